#include "CTokvarBOTDevice.h"

#include <cstring>

#include "QLB30/qlbdef.h"

namespace {

constexpr u8 kSendApdu = 0xF1;
constexpr u8 kReadReply = 0xF2;
constexpr u8 kDataIn = 0x80;
constexpr u32 kCswReadSize = 20;
// The data phase of a reply starts with two bytes that are not part of it.
constexpr u32 kReplyPrefix = 2;

}  // namespace

CTokvarBotDevice::CTokvarBotDevice() : CTokvarDeviceBase(&m_deviceItem) {}

int CTokvarBotDevice::Connect(libusb_device* device, libusb_context* ctx)
{
    return ConnectInterface(device, ctx, LIBUSB_CLASS_MASS_STORAGE, true, 0);
}

int CTokvarBotDevice::SendCbw(u8 opcode, bool dataIn, u32 dataLen)
{
    u8 cbw[kCbwSize] = {'U', 'S', 'B', 'C'};
    QLB::Helper::LittleEndian::UInt32ToBytes(m_item->sequence, cbw + 4);
    QLB::Helper::LittleEndian::UInt32ToBytes(dataLen & 0xFFFF, cbw + 8);
    cbw[12] = dataIn ? kDataIn : 0;
    cbw[13] = 0;  // LUN
    cbw[14] = 6;  // command block length
    cbw[15] = opcode;
    return WriteAll(cbw, kCbwSize);
}

int CTokvarBotDevice::ReadCsw()
{
    u8 csw[kCswReadSize] = {};
    int n = 0;
    int rc = ReadSome(csw, kCswReadSize, &n);
    if (rc != 0)
        return rc;
    if (n != static_cast<int>(kCswSize) || std::memcmp(csw, "USBS", 4) != 0 || csw[12] != 0)
        return LIBUSB_ERROR_OTHER;
    return 0;
}

int CTokvarBotDevice::Transmit(u8* cmd, u32 len, u8* rsp, u32* rspLen)
{
    if (m_item->handle == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;
    if (rsp == nullptr || rspLen == nullptr || (cmd == nullptr && len != 0) || len > 0xFFFF)
        return LIBUSB_ERROR_INVALID_PARAM;
    ++m_item->sequence;

    int rc = SendCbw(kSendApdu, false, len);
    if (rc == 0 && len != 0)
        rc = WriteAll(cmd, len);
    if (rc == 0)
        rc = ReadCsw();
    if (rc != 0)
        return rc;

    const u32 cap = *rspLen > 0xFFFF ? 0xFFFF : *rspLen;
    rc = SendCbw(kReadReply, true, cap);
    if (rc != 0)
        return rc;
    int got = 0;
    rc = ReadSome(rsp, cap, &got);
    if (rc != 0)
        return rc;
    // The status wrapper is read in every case, so the next exchange starts in step.
    rc = ReadCsw();
    if (rc != 0)
        return rc;
    if (got <= static_cast<int>(kReplyPrefix))
        return LIBUSB_ERROR_OTHER;  // no room for even a status word
    std::memmove(rsp, rsp + kReplyPrefix, static_cast<size_t>(got) - kReplyPrefix);
    *rspLen = static_cast<u32>(got) - kReplyPrefix;
    return 0;
}
