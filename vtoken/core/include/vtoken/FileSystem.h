// The token's transparent files, read and written by offset through the current file.
#pragma once

#include "vtoken/Apdu.h"

#include <functional>
#include <map>

namespace VToken {

class CTokenFileSystem {
public:
    using FSaved = std::function<void(uint16_t id, const Bytes& content)>;

    void Reset(std::map<uint16_t, Bytes> files);
    // Called after every change so that a token kept in a folder survives a restart.
    void OnChange(FSaved saved) { m_saved = std::move(saved); }

    uint16_t Select(uint16_t id);   // status word
    void Deselect() { m_current = 0; m_currentDir = FileId_None; }
    void ReadBinary(uint32_t offset, uint32_t le, SReply& reply) const;
    uint16_t UpdateBinary(uint32_t offset, const Bytes& data);

    uint16_t Current() const { return m_current; }          // 0: none
    uint16_t CurrentDir() const { return m_currentDir; }
    const Bytes* Find(uint16_t id) const;
    bool Write(uint16_t id, uint32_t offset, const Bytes& data);   // for later commands
    const std::map<uint16_t, Bytes>& All() const { return m_files; }

    static constexpr uint16_t FileId_None = 0;

private:
    std::map<uint16_t, Bytes> m_files;
    uint16_t m_current = 0;
    uint16_t m_currentDir = 0;
    FSaved m_saved;
};

}  // namespace VToken
