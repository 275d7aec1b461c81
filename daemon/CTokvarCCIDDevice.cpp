#include "CTokvarCCIDDevice.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "QLB30/qlbdef.h"

namespace {

constexpr u8 kXfrBlock = 0x6F;
constexpr u32 kBufferSize = CTokvarCCIDDevice::kHeader + CTokvarCCIDDevice::kMaxData;

// A heap block wiped before it is freed: the messages carry APDUs in clear while the channel
// is off.
struct SWipedBlock {
    explicit SWipedBlock(size_t n) : data(new u8[n]()), size(n) {}
    ~SWipedBlock() { OPENSSL_cleanse(data.get(), size); }
    std::unique_ptr<u8[]> data;
    size_t size;
};

}  // namespace

CTokvarCCIDDevice::CTokvarCCIDDevice() : CTokvarDeviceBase(&m_deviceItem) {}

int CTokvarCCIDDevice::Connect(libusb_device* device, libusb_context* ctx)
{
    return ConnectInterface(device, ctx, LIBUSB_CLASS_SMART_CARD, false, kTimeoutMs);
}

int CTokvarCCIDDevice::Transmit(u8* cmd, u32 len, u8* rsp, u32* rspLen)
{
    if (m_item->handle == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;
    if (rsp == nullptr || rspLen == nullptr || (cmd == nullptr && len != 0) || len > kMaxData)
        return LIBUSB_ERROR_INVALID_PARAM;

    ++m_item->sequence;
    SWipedBlock request(kHeader + len);
    u8* out = request.data.get();
    out[0] = kXfrBlock;
    QLB::Helper::LittleEndian::UInt32ToBytes(len, out + 1);
    out[6] = static_cast<u8>(m_item->sequence);
    if (len != 0)
        std::memcpy(out + kHeader, cmd, len);
    for (u32 sent = 0; sent < kHeader + len;) {
        int n = 0;
        int rc = libusb_bulk_transfer(m_item->handle, static_cast<unsigned char>(m_item->outEndpoint), out + sent,
                                      static_cast<int>(kHeader + len - sent), &n, m_item->timeout);
        if (rc != 0)
            return rc;
        if (n <= 0)
            return LIBUSB_ERROR_IO;
        sent += static_cast<u32>(n);
    }

    SWipedBlock reply(kBufferSize);
    u8* in = reply.data.get();
    u32 fill = 0;
    u32 timeoutsLeft = kTimeoutRetries;
    u32 dataLen = 0;
    for (;;) {
        int n = 0;
        // Never past the end of the message buffer, whatever the token announces.
        int rc = ReadSome(in + fill, kBufferSize - fill, &n);
        if (rc == LIBUSB_ERROR_TIMEOUT && timeoutsLeft > 0) {
            --timeoutsLeft;
            continue;
        }
        if (rc != 0)
            return rc;
        if (n <= 0) {
            // An empty read carries nothing; a token that keeps sending them is given up on
            // like one that keeps timing out.
            if (timeoutsLeft == 0)
                return LIBUSB_ERROR_IO;
            --timeoutsLeft;
            continue;
        }
        fill += static_cast<u32>(n);
        if (fill < kHeader)
            continue;
        dataLen = QLB::Helper::LittleEndian::UInt32FromBytes(in + 1);
        if (dataLen == 0) {
            // A wait indication: the token needs more time.
            fill = 0;
            continue;
        }
        if (dataLen > kMaxData || dataLen > *rspLen)
            return LIBUSB_ERROR_NO_MEM;
        if (fill >= kHeader + dataLen)
            break;
    }
    std::memcpy(rsp, in + kHeader, dataLen);
    *rspLen = dataLen;
    return 0;
}
