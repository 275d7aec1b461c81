// The one table of command handlers: class and instruction byte select a handler.
#pragma once

#include "vtoken/Apdu.h"

#include <functional>
#include <unordered_map>

namespace VToken {

class CVirtualToken;
using FCommandHandler = std::function<void(CVirtualToken& token, const SApdu& apdu, SReply& reply)>;

class CCommandTable {
public:
    // A later registration for the same class and instruction replaces the earlier one.
    void Add(uint8_t cla, uint8_t ins, FCommandHandler handler);
    const FCommandHandler* Find(uint8_t cla, uint8_t ins) const;
    bool KnowsClass(uint8_t cla) const;

private:
    std::unordered_map<uint16_t, FCommandHandler> m_handlers;
};

// Handler families; each registers its commands into the table.
void RegisterFileCommands(CCommandTable& table);      // SELECT, READ BINARY, UPDATE BINARY
void RegisterDeviceCommands(CCommandTable& table);    // device information
void RegisterChannelCommands(CCommandTable& table);   // E0 B4, E0 FD, E0 FE

}  // namespace VToken
