// HID transport (interface class 3): APDUs in 64-byte reports.
#ifndef ZANB_DAEMON_CTOKVARHIDDEVICE_H
#define ZANB_DAEMON_CTOKVARHIDDEVICE_H

#include "CTokvarDeviceBase.h"

class CTokvarHIDDevice : public CTokvarDeviceBase {
public:
    CTokvarHIDDevice();
    int Connect(libusb_device* device, libusb_context* ctx) override;
    int Transmit(u8* cmd, u32 len, u8* rsp, u32* rspLen) override;

    static constexpr u32 kReportSize = 64;
    static constexpr u32 kReportData = 60;
    // 13 bits carry a request's length.
    static constexpr u32 kMaxRequest = 0x1FFF;

private:
    int SendRequest(const u8* cmd, u32 len);
    int ReadReply(u8* rsp, u32 cap, u32* got);

    _UKEY_DEVICE_ITEM m_deviceItem;
};

#endif  // ZANB_DAEMON_CTOKVARHIDDEVICE_H
