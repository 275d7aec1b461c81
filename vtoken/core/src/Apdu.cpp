/*
 * Turns raw command bytes into an SApdu, telling the ISO 7816 short and extended encodings apart
 * by the length alone, and turns a reply back into its data followed by the status word.
 */
#include "vtoken/Apdu.h"

namespace VToken {

bool ParseApdu(const uint8_t* cmd, size_t len, SApdu& out)
{
    // Fewer than four bytes cannot hold the header. Every failure returns before out is assigned,
    // so out keeps what it held.
    if (len < 4)
        return false;
    SApdu a;
    a.cla = cmd[0];
    a.ins = cmd[1];
    a.p1 = cmd[2];
    a.p2 = cmd[3];
    if (len == 4) {
        out = std::move(a);
        return true;
    }
    const uint8_t* body = cmd + 4;
    size_t rest = len - 4;
    if (rest == 1) {   // short Le only
        a.hasLe = true;
        // A zero Le byte stands for 256, so 80 CA 00 00 00 (rest 1) asks for up to 256 bytes.
        a.le = body[0] ? body[0] : 256;
    } else if (body[0] != 0) {   // short Lc
        size_t lc = body[0];
        if (rest == 1 + lc) {
            a.data.assign(body + 1, body + 1 + lc);
        } else if (rest == 2 + lc) {
            a.data.assign(body + 1, body + 1 + lc);
            a.hasLe = true;
            a.le = body[1 + lc] ? body[1 + lc] : 256;
        } else {
            // A length that fits neither Lc alone nor Lc plus one Le byte is refused.
            return false;
        }
    } else {   // extended form: 00 hi lo
        if (rest < 3)
            return false;
        size_t n = GetBE16(body + 1);
        if (rest == 3) {
            a.hasLe = true;
            // Example: 00 B0 00 00 00 00 00 has rest 3 and asks for 65536 bytes.
            a.le = n ? static_cast<uint32_t>(n) : 65536u;
        } else if (n != 0 && rest == 3 + n) {
            a.data.assign(body + 3, body + 3 + n);
        } else if (n != 0 && rest == 5 + n) {
            a.data.assign(body + 3, body + 3 + n);
            size_t le = GetBE16(body + 3 + n);
            a.hasLe = true;
            a.le = le ? static_cast<uint32_t>(le) : 65536u;
        } else {
            return false;
        }
    }
    out = std::move(a);
    return true;
}

Bytes SReply::Serialize() const
{
    Bytes r;
    r.reserve(data.size() + 2);
    r.insert(r.end(), data.begin(), data.end());
    // The status word goes out high byte first, so 0x9000 ends the reply with 90 00.
    r.push_back(static_cast<uint8_t>(sw >> 8));
    r.push_back(static_cast<uint8_t>(sw));
    return r;
}

}  // namespace VToken
