// Where a token's state lives on disk so that it outlives the process that runs the token:
//   <dir>/token.conf      where and how it is plugged
//   <dir>/token.profile   the variant it was made from
//   <dir>/files/XXXX.bin  one file per token file id
//   <dir>/keys/...        its keys (owner-only)
// A bus folder holds one such folder per token, named by the token's id.
#pragma once

#include "vtoken/Bytes.h"

#include <map>
#include <string>
#include <vector>

namespace VToken {

enum class ETransport : uint8_t { kHid, kCcid, kBot };

const char* TransportName(ETransport t);
bool ParseTransport(const std::string& name, ETransport& out);
uint8_t TransportClass(ETransport t);   // USB interface class: 3, 11 or 8

// Where a token sits on the bus and how it speaks.
struct SPlugSpec {
    ETransport transport = ETransport::kHid;
    uint8_t bus = 1;
    std::vector<uint8_t> ports{1};   // port path from the root hub, 1 to 7 numbers
    uint16_t vendorId = 0x2F91;      // other makers' devices share the bus too
    uint16_t productId = 0x0001;
    bool plugged = true;

    // Keys: transport, bus, ports (dotted), vid and pid (hex), plugged (0/1).
    bool Set(const std::string& key, const std::string& value);
    std::string ToText() const;
    bool FromText(const std::string& text, std::string& error);
};

// Token ids name folders: letters, digits, '-' and '_', at most 32.
bool ValidTokenId(const std::string& id);

class CTokenFolder {
public:
    CTokenFolder() = default;
    explicit CTokenFolder(std::string dir) : m_dir(std::move(dir)) {}

    bool Enabled() const { return !m_dir.empty(); }
    const std::string& Dir() const { return m_dir; }
    bool Create() const;

    bool ReadText(const char* name, std::string& out) const;
    bool WriteText(const char* name, const std::string& text, bool secret = false) const;
    bool HasFiles() const;
    bool LoadFiles(std::map<uint16_t, Bytes>& files) const;
    bool SaveFile(uint16_t id, const Bytes& content) const;

private:
    std::string m_dir;
};

class CBusFolder {
public:
    explicit CBusFolder(std::string root) : m_root(std::move(root)) {}
    // Ids of the tokens kept here, sorted, whether plugged or not.
    std::vector<std::string> TokenIds() const;
    CTokenFolder Token(const std::string& id) const { return CTokenFolder(m_root + "/" + id); }
    const std::string& Root() const { return m_root; }

private:
    std::string m_root;
};

// Writes a whole file by renaming a finished temporary over it.
bool WriteFileAtomic(const std::string& path, const void* data, size_t len, unsigned mode);
bool MakeDirs(const std::string& path, unsigned mode);

}  // namespace VToken

namespace VToken {
class CTokenProfile;
// Writes where and how a token is plugged and the variant it is made from; a folder that
// already holds a token keeps its profile and files unless reset is asked for.
bool PrepareTokenFolder(const CTokenFolder& folder, const SPlugSpec& spec, const CTokenProfile* profile,
                        bool reset, std::string& error);
bool LoadTokenFolder(const CTokenFolder& folder, SPlugSpec& spec, CTokenProfile& profile, std::string& error);
}  // namespace VToken
