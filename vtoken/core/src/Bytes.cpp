/*
 * Converts bytes to hex text and back, and clears secret buffers before they are dropped.
 */
#include "vtoken/Bytes.h"

#include <openssl/crypto.h>

namespace VToken {

std::string ToHex(const uint8_t* data, size_t len)
{
    // Always upper-case: the byte 0x3A gives "3A".
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        s.push_back(kDigits[data[i] >> 4]);
        s.push_back(kDigits[data[i] & 0x0F]);
    }
    return s;
}

static int X_Nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool FromHex(std::string_view text, Bytes& out)
{
    // Odd length fails and empty text succeeds with an empty out. Either case of digit is
    // accepted. out is swapped in only after every pair has decoded, so a bad digit leaves it
    // untouched.
    if (text.size() % 2 != 0)
        return false;
    Bytes b;
    b.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = X_Nibble(text[i]);
        int lo = X_Nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        b.push_back(static_cast<uint8_t>((hi << 4) | lo));
    }
    out.swap(b);
    return true;
}

void Wipe(Bytes& b)
{
    // clear() only drops the size, so this overwrite is what removes the old contents from the
    // buffer it keeps.
    if (!b.empty())
        OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

}  // namespace VToken
