#include "CTokvarHIDDevice.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

constexpr u8 kLastReport = 0x80;
// A reply of this one byte says the token is still working; the real reply follows.
constexpr u8 kBusy = 0x60;

}  // namespace

CTokvarHIDDevice::CTokvarHIDDevice() : CTokvarDeviceBase(&m_deviceItem) {}

int CTokvarHIDDevice::Connect(libusb_device* device, libusb_context* ctx)
{
    return ConnectInterface(device, ctx, LIBUSB_CLASS_HID, true, 0);
}

int CTokvarHIDDevice::SendRequest(const u8* cmd, u32 len)
{
    u8 report[kReportSize];
    int rc = 0;
    u32 pos = 0;
    for (u32 index = 0; pos < len && rc == 0; ++index) {
        const u32 n = len - pos < kReportData ? len - pos : kReportData;
        const bool last = pos + n >= len;
        std::memset(report, 0, sizeof report);
        report[0] = static_cast<u8>(((len >> 8) & 0x1F) | (last ? kLastReport : 0));
        report[1] = static_cast<u8>(len);
        report[2] = static_cast<u8>(index);
        report[3] = static_cast<u8>(n);
        std::memcpy(report + 4, cmd + pos, n);
        rc = WriteAll(report, kReportSize);
        pos += n;
    }
    OPENSSL_cleanse(report, sizeof report);
    return rc;
}

// One reply, busy or not: the first report announces the length, every report carries up to
// 60 bytes of it.
int CTokvarHIDDevice::ReadReply(u8* rsp, u32 cap, u32* got)
{
    u8 report[kReportSize];
    u32 announced = 0;
    *got = 0;
    int rc = 0;
    for (;;) {
        int n = 0;
        rc = ReadSome(report, kReportSize, &n);
        if (rc != 0)
            break;
        if (n < 4) {
            rc = LIBUSB_ERROR_OTHER;
            break;
        }
        if (report[2] == 0) {
            announced = (static_cast<u32>(report[0] & 0x7F) << 8) + report[1];
            *got = 0;
            if (announced > cap) {
                rc = LIBUSB_ERROR_NO_MEM;
                break;
            }
        }
        const u32 count = report[3];
        // A count the report cannot hold, or more bytes than announced, is never copied.
        if (count > kReportData || count > static_cast<u32>(n) - 4 || *got + count > announced) {
            rc = LIBUSB_ERROR_NO_MEM;
            break;
        }
        std::memcpy(rsp + *got, report + 4, count);
        *got += count;
        if ((report[0] & kLastReport) || *got == announced)
            break;
    }
    OPENSSL_cleanse(report, sizeof report);
    if (rc == 0 && *got != announced)
        rc = LIBUSB_ERROR_OTHER;
    return rc;
}

int CTokvarHIDDevice::Transmit(u8* cmd, u32 len, u8* rsp, u32* rspLen)
{
    if (m_item->handle == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;
    // An empty request sends no report, and its reply would be waited for without end.
    if (rsp == nullptr || rspLen == nullptr || cmd == nullptr || len == 0 || len > kMaxRequest)
        return LIBUSB_ERROR_INVALID_PARAM;
    int rc = SendRequest(cmd, len);
    if (rc != 0)
        return rc;
    u32 got = 0;
    do {
        rc = ReadReply(rsp, *rspLen, &got);
    } while (rc == 0 && got == 1 && rsp[0] == kBusy);
    if (rc != 0)
        return rc;
    *rspLen = got;
    return 0;
}
