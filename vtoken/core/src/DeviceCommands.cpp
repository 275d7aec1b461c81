/*
 * Answers the device-information command F0 F6 00 00 with the 92-byte block filled from the
 * profile. The fault plan may replace the transfer unit.
 */
#include "vtoken/CommandTable.h"
#include "vtoken/TokenFiles.h"
#include "vtoken/VirtualToken.h"

namespace VToken {

static void X_DeviceInfo(CVirtualToken& t, const SApdu& a, SReply& r)
{
    if (a.p1 != 0 || a.p2 != 0 || !a.data.empty())
        return r.Fail(Sw::kWrongP1P2);
    const CTokenProfile& p = t.Profile();
    Bytes info(DeviceInfo::kSize, 0);
    info[0] = 0x01;   // layout version of this reply
    for (size_t i = 0; i < 4; ++i)
        info[DeviceInfo::kModel + i] = static_cast<uint8_t>(p.model[i]);
    // A serial shorter than 16 characters is padded with spaces; a longer one is cut.
    for (size_t i = 0; i < 16; ++i)
        info[DeviceInfo::kSerial + i] = i < p.serial.size() ? static_cast<uint8_t>(p.serial[i]) : ' ';
    int unit = t.Faults().unitOverride;
    // A unitOverride of -1 keeps the profile's unit.
    info[DeviceInfo::kUnit] = static_cast<uint8_t>(unit >= 0 ? unit : static_cast<int>(p.unit));
    // An Le below 92 cuts the reply, e.g. Le 20 returns bytes 0-19. An Le byte of 0 was parsed as
    // 256 and gets all 92.
    if (a.hasLe && a.le < info.size())
        info.resize(a.le);
    r.data.swap(info);
    r.sw = Sw::kOk;
}

void RegisterDeviceCommands(CCommandTable& table)
{
    table.Add(0xF0, 0xF6, X_DeviceInfo);
}

}  // namespace VToken
