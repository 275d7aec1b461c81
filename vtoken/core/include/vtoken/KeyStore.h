// The token's keys by key number. A key is made on first use and, for a token kept in a folder,
// stored there (owner-only) so that it keeps its keys across restarts.
#pragma once

#include "vtoken/Crypto.h"
#include "vtoken/TokenFolder.h"

#include <map>

namespace VToken {

class CKeyStore {
public:
    void SetFolder(CTokenFolder folder) { m_folder = std::move(folder); }
    // Null when the key cannot be made or the stored one cannot be read.
    EVP_PKEY* Rsa(uint8_t id, int bits);
    bool HasRsa(uint8_t id) const { return m_rsa.count(id) != 0; }

private:
    std::map<uint8_t, PKeyPtr> m_rsa;
    CTokenFolder m_folder;
};

}  // namespace VToken
