// The USB transports of the token: one APDU out, one reply (data and the two status bytes) back,
// over libusb-1.0 synchronous bulk transfers. Results are libusb error codes (0 = success).
#ifndef ZANB_DAEMON_CTOKVARDEVICEBASE_H
#define ZANB_DAEMON_CTOKVARDEVICEBASE_H

#include <libusb-1.0/libusb.h>

#include <cstddef>

#include "TokvarDaemonDefs.h"

// What a connected transport holds. Zeroed at construction, after a failed Connect and at the
// end of Disconnect; a transport is connected exactly while handle is set.
struct _UKEY_DEVICE_ITEM {
    libusb_device_handle* handle;
    libusb_device* device;    // referenced while connected
    libusb_context* context;  // exited by Disconnect (null: the caller's context)
    u32 sequence;             // incremented before each exchange
    u32 timeout;              // milliseconds, 0 = no limit
    u32 inEndpoint;
    u32 outEndpoint;
    u32 interfaceNumber;
    u32 inPacketSize;
    u32 outPacketSize;
};
static_assert(offsetof(_UKEY_DEVICE_ITEM, sequence) == 24 && offsetof(_UKEY_DEVICE_ITEM, outPacketSize) == 48 &&
                  sizeof(_UKEY_DEVICE_ITEM) == 56,
              "_UKEY_DEVICE_ITEM layout");

class CTokvarDeviceBase {
public:
    virtual ~CTokvarDeviceBase() = default;
    CTokvarDeviceBase(const CTokvarDeviceBase&) = delete;
    CTokvarDeviceBase& operator=(const CTokvarDeviceBase&) = delete;

    // Opens and claims the interface of this transport's class. The transport takes its own
    // reference on device and, on success only, owns ctx (exited by Disconnect).
    virtual int Connect(libusb_device* device, libusb_context* ctx);
    // *rspLen: capacity of rsp in, reply length out.
    virtual int Transmit(u8* cmd, u32 len, u8* rsp, u32* rspLen);

    // Releases the interface, closes the handle, drops the device reference, exits the context
    // and zeroes the item; the result of releasing the interface (0 when not connected).
    int Disconnect();
    bool isConnected() const { return m_item->handle != nullptr; }

protected:
    explicit CTokvarDeviceBase(_UKEY_DEVICE_ITEM* item);

    // The Connect of every transport: the first interface of class interfaceClass, its first
    // two endpoints, four attempts to open and claim it.
    int ConnectInterface(libusb_device* device, libusb_context* ctx, u8 interfaceClass, bool detachKernelDriver,
                         u32 timeoutMs);
    // One bulk transfer of the whole buffer; a short write is an I/O error.
    int WriteAll(const u8* data, u32 len);
    // One bulk read into data; *got receives the bytes read.
    int ReadSome(u8* data, u32 cap, int* got);

    _UKEY_DEVICE_ITEM* m_item;
};

#endif  // ZANB_DAEMON_CTOKVARDEVICEBASE_H
