// Byte strings in tests: written and compared as hexadecimal text.
#ifndef QLBTEST_BYTES_H
#define QLBTEST_BYTES_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace QLBTest {

typedef std::vector<uint8_t> Bytes;

// Bytes written as small integers: B({0x90, 0x00}).
inline Bytes B(std::initializer_list<int> values)
{
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Hexadecimal digits in pairs; everything else (spaces, separators) is skipped.
inline Bytes FromHex(const std::string& text)
{
    Bytes out;
    int high = -1;
    for (char c : text) {
        const int v = (c >= '0' && c <= '9')   ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                               : -1;
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// Upper-case digits, with the separator (if any) between bytes.
inline std::string ToHex(const uint8_t* p, size_t n, const char* separator = "")
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i != 0)
            s += separator;
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

inline std::string ToHex(const Bytes& b, const char* separator = "")
{
    return ToHex(b.data(), b.size(), separator);
}

}  // namespace QLBTest

#endif  // QLBTEST_BYTES_H
