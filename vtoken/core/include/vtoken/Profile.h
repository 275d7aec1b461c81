// A token variant: what the token says about itself and what its files hold when new.
// Text form, one "key = value" a line, '#' starts a comment:
//   customer, model, serial, unit, keytype, label, manufacturer, token-model, flags, pin-min,
//   pin-max, mem-public, mem-private, file.XXXX = hex | none, size.XXXX = bytes,
//   patch.XXXX.OFFSET = hex  (XXXX a file id in hex, OFFSET in decimal)
#pragma once

#include "vtoken/Bytes.h"

#include <cstdint>
#include <map>
#include <string>

namespace VToken {

class CTokenProfile {
public:
    std::string customer = "5277";          // A310 bytes 4-7
    std::string model = "VT01";             // device information bytes 4-7
    std::string serial = "VT00000000000001";  // 16 characters, device information bytes 52-67
    uint32_t unit = 8;                      // transfer unit in steps of 128 bytes
    uint32_t keyType = 1;                   // 0: triple-DES set-up, single-DES wrapping; else AES-128
    std::string label = "Virtual Token";
    std::string manufacturer = "VToken";
    std::string tokenModel = "VT-1";
    uint32_t flags = 0x0000040D;            // token information flags (A311 bytes 100-103)
    uint32_t pinMin = 6, pinMax = 16;
    uint32_t memPublic = 0x3000, memPrivate = 0x3000;

    // False with a message naming the line on a bad key or value.
    bool Parse(const std::string& text, std::string& error);
    bool LoadFile(const std::string& path, std::string& error);
    const std::string& Text() const { return m_text; }

    // The token's files when new, by file id (directories are not files).
    std::map<uint16_t, Bytes> InitialFiles() const;

private:
    struct SFileRule {
        bool removed = false;
        bool hasContent = false;
        Bytes content;
        uint32_t size = 0;
        std::map<uint32_t, Bytes> patches;
    };
    bool Apply(const std::string& key, const std::string& value);

    std::map<uint16_t, SFileRule> m_rules;
    std::string m_text;
};

}  // namespace VToken
