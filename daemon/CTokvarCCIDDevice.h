// CCID transport (interface class 11): PC_to_RDR_XfrBlock out, RDR_to_PC_DataBlock back.
#ifndef ZANB_DAEMON_CTOKVARCCIDDEVICE_H
#define ZANB_DAEMON_CTOKVARCCIDDEVICE_H

#include "CTokvarDeviceBase.h"

class CTokvarCCIDDevice : public CTokvarDeviceBase {
public:
    CTokvarCCIDDevice();
    int Connect(libusb_device* device, libusb_context* ctx) override;
    int Transmit(u8* cmd, u32 len, u8* rsp, u32* rspLen) override;

    static constexpr u32 kHeader = 10;
    static constexpr u32 kMaxData = 8096;
    static constexpr u32 kTimeoutMs = 500;
    // Read time-outs an exchange may ride out before it fails.
    static constexpr u32 kTimeoutRetries = 3;

private:
    _UKEY_DEVICE_ITEM m_deviceItem;
};

#endif  // ZANB_DAEMON_CTOKVARCCIDDEVICE_H
