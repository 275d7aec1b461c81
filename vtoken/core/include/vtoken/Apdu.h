// Command APDUs as the token receives them and the replies it gives.
#pragma once

#include "vtoken/Bytes.h"

namespace VToken {

namespace Sw {
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kEndOfFile = 0x6282;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kSecureMessaging = 0x6988;   // wrapped command without a usable channel key
constexpr uint16_t kNotAllowed = 0x6986;        // no current elementary file
constexpr uint16_t kConditions = 0x6985;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kNoSpace = 0x6A84;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kDataNotFound = 0x6A88;
constexpr uint16_t kOffsetOutside = 0x6B00;
constexpr uint16_t kInsNotSupported = 0x6D00;
constexpr uint16_t kClaNotSupported = 0x6E00;
}  // namespace Sw

// One command in ISO 7816-4 form; short and extended lengths both arrive here decoded.
struct SApdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    bool hasLe = false;
    uint32_t le = 0;   // decoded: a short 00 is 256, an extended 00 00 is 65536
};

// False when the length bytes do not describe the command's size.
bool ParseApdu(const uint8_t* cmd, size_t len, SApdu& out);

struct SReply {
    Bytes data;
    uint16_t sw = Sw::kOk;

    void Fail(uint16_t status)
    {
        data.clear();
        sw = status;
    }
    // Data followed by the status word, high byte first.
    Bytes Serialize() const;
};

}  // namespace VToken
