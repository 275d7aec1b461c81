/*
 * Returns the RSA key for a one-byte id and caches it after the first success. It loads the key
 * from keys/rsa-1A.pem for id 0x1A when the folder is enabled; otherwise it generates a key of the
 * given size and saves it as a secret file.
 */
#include "vtoken/KeyStore.h"

#include <openssl/crypto.h>

#include <cstdio>

namespace VToken {

EVP_PKEY* CKeyStore::Rsa(uint8_t id, int bits)
{
    auto it = m_rsa.find(id);
    if (it != m_rsa.end())
        return it->second.get();
    char name[32];
    std::snprintf(name, sizeof name, "keys/rsa-%02X.pem", id);
    PKeyPtr key;
    std::string pem;
    if (m_folder.Enabled() && m_folder.ReadText(name, pem)) {
        key = RsaFromPem(pem);
    } else {
        key = GenerateRsa(bits);
        if (key && m_folder.Enabled()) {
            pem = RsaToPem(key.get());
            m_folder.WriteText(name, pem, true);
        }
    }
    if (!pem.empty())
        OPENSSL_cleanse(&pem[0], pem.size());
    if (!key)
        return nullptr;
    return (m_rsa[id] = std::move(key)).get();
}

}  // namespace VToken
