// A digest whose running chaining value can be read out between blocks. EVP no longer exposes
// it, so this sits on OpenSSL's low-level MD5/SHA contexts and on our own SM3 core.
#ifndef ZANB_CRYPTO_RUNNINGDIGEST_H
#define ZANB_CRYPTO_RUNNINGDIGEST_H

#include <cstddef>
#include <memory>

#include "AlgTables.h"

namespace OpenAlg {

class CRunningDigest {
public:
    // Null for a selector outside the table.
    static std::unique_ptr<CRunningDigest> Create(OSSL_HASHTYPE selector);
    ~CRunningDigest();
    CRunningDigest(const CRunningDigest&) = delete;
    CRunningDigest& operator=(const CRunningDigest&) = delete;

    const tagHashInfo& Info() const { return *m_info; }
    void Update(const void* data, size_t len);
    // Writes Info().size bytes; the digest is finished afterwards.
    void Final(unsigned char* out);
    // The chaining value, every word most significant byte first; returns its length
    // (SHA-384 gives its whole 64-byte state).
    size_t ExportState(unsigned char* out) const;

private:
    explicit CRunningDigest(const tagHashInfo* info);
    struct tagState;
    const tagHashInfo* m_info;
    std::unique_ptr<tagState> m_state;
};

}  // namespace OpenAlg

#endif
