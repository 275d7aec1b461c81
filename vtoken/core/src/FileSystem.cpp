/*
 * Keeps the token's files as a map from 16-bit id to bytes, with a current directory and a current
 * file that Select sets and ReadBinary and UpdateBinary act on.
 */
#include "vtoken/FileSystem.h"

#include "vtoken/TokenFiles.h"

namespace VToken {

void CTokenFileSystem::Reset(std::map<uint16_t, Bytes> files)
{
    m_files = std::move(files);
    m_current = 0;
    m_currentDir = 0;
}

uint16_t CTokenFileSystem::Select(uint16_t id)
{
    // Selecting either directory clears the current file, so reads and updates fail with
    // kNotAllowed until a file is selected.
    if (id == FileId::kAppDirAlias)
        id = FileId::kAppDir;
    if (id == FileId::kAppDir || id == FileId::kMaster) {
        m_currentDir = id;
        m_current = 0;
        return Sw::kOk;
    }
    if (m_files.find(id) == m_files.end())
        return Sw::kFileNotFound;   // the current file stays as it was
    m_current = id;
    return Sw::kOk;
}

const Bytes* CTokenFileSystem::Find(uint16_t id) const
{
    auto it = m_files.find(id);
    return it == m_files.end() ? nullptr : &it->second;
}

void CTokenFileSystem::ReadBinary(uint32_t offset, uint32_t le, SReply& reply) const
{
    const Bytes* f = m_current ? Find(m_current) : nullptr;
    if (!f)
        return reply.Fail(Sw::kNotAllowed);
    if (offset >= f->size())
        return reply.Fail(Sw::kOffsetOutside);
    // A 10-byte file read at offset 8 with le 4 returns 2 bytes and kEndOfFile, while le 0 returns
    // no data and kOk.
    size_t n = std::min<size_t>(le, f->size() - offset);
    reply.data.assign(f->begin() + offset, f->begin() + offset + n);
    reply.sw = n < le ? Sw::kEndOfFile : Sw::kOk;
}

uint16_t CTokenFileSystem::UpdateBinary(uint32_t offset, const Bytes& data)
{
    if (!m_current)
        return Sw::kNotAllowed;
    return Write(m_current, offset, data) ? Sw::kOk : Sw::kNoSpace;
}

bool CTokenFileSystem::Write(uint16_t id, uint32_t offset, const Bytes& data)
{
    auto it = m_files.find(id);
    // A write never grows a file: for a 10-byte file, 3 bytes at offset 8 fail and UpdateBinary
    // reports kNoSpace. Each successful write is passed to the change callback.
    if (it == m_files.end() || offset > it->second.size() || data.size() > it->second.size() - offset)
        return false;
    std::copy(data.begin(), data.end(), it->second.begin() + offset);
    if (m_saved)
        m_saved(id, it->second);
    return true;
}

}  // namespace VToken
