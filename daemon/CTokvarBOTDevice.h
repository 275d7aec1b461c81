// Bulk-only mass-storage transport (interface class 8): the APDU goes out in vendor command F1
// and the reply comes back in vendor command F2, each inside command and status wrappers.
#ifndef ZANB_DAEMON_CTOKVARBOTDEVICE_H
#define ZANB_DAEMON_CTOKVARBOTDEVICE_H

#include "CTokvarDeviceBase.h"

class CTokvarBotDevice : public CTokvarDeviceBase {
public:
    CTokvarBotDevice();
    int Connect(libusb_device* device, libusb_context* ctx) override;
    int Transmit(u8* cmd, u32 len, u8* rsp, u32* rspLen) override;

    static constexpr u32 kCbwSize = 31;
    static constexpr u32 kCswSize = 13;

private:
    int SendCbw(u8 opcode, bool dataIn, u32 dataLen);
    int ReadCsw();

    _UKEY_DEVICE_ITEM m_deviceItem;
};

#endif  // ZANB_DAEMON_CTOKVARBOTDEVICE_H
