/*
 * Handlers are keyed by class and instruction packed into 16 bits, class high.
 */
#include "vtoken/CommandTable.h"

namespace VToken {

void CCommandTable::Add(uint8_t cla, uint8_t ins, FCommandHandler handler)
{
    // Adding the same pair again replaces the earlier handler.
    m_handlers[static_cast<uint16_t>((cla << 8) | ins)] = std::move(handler);
}

const FCommandHandler* CCommandTable::Find(uint8_t cla, uint8_t ins) const
{
    auto it = m_handlers.find(static_cast<uint16_t>((cla << 8) | ins));
    return it == m_handlers.end() ? nullptr : &it->second;
}

bool CCommandTable::KnowsClass(uint8_t cla) const
{
    // Scans every entry, so the cost grows with the table.
    for (const auto& [key, handler] : m_handlers)
        if ((key >> 8) == cla)
            return true;
    return false;
}

}  // namespace VToken
