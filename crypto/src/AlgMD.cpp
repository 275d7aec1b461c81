// The only place that touches OpenSSL's low-level digest contexts (deprecated in OpenSSL 3, but
// still the only way to the running state the token continues from).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "RunningDigest.h"
#include "sm/sm_openssl.h"

namespace OpenAlg {

// Only the member matching m_info->selector is live. Create initialises it, and Update, Final and
// ExportState switch on the same selector. SHA-384 shares SHA512_CTX.
struct CRunningDigest::tagState {
    union {
        MD5_CTX md5;
        SHA_CTX sha1;
        SHA256_CTX sha256;
        SHA512_CTX sha512;
        SM3_CTX sm3;
    } u;
};

namespace {

// Writes each word most significant byte first and returns the bytes written. The word 0x01234567
// becomes 01 23 45 67, and eight 64-bit words take 64 bytes.
template <typename TWord>
size_t X_PutWordsBigEndian(unsigned char* out, const TWord* words, size_t count) {
    for (size_t i = 0; i < count; ++i)
        for (size_t b = 0; b < sizeof(TWord); ++b)
            out[i * sizeof(TWord) + b] = static_cast<unsigned char>(words[i] >> (8 * (sizeof(TWord) - 1 - b)));
    return count * sizeof(TWord);
}

}  // namespace

CRunningDigest::CRunningDigest(const tagHashInfo* info) : m_info(info), m_state(new tagState) {}

// Null for a selector the table lacks. Any table selector other than the five named here runs as
// SM3.
std::unique_ptr<CRunningDigest> CRunningDigest::Create(OSSL_HASHTYPE selector) {
    const tagHashInfo* info = X_HashBySelector(selector);
    if (info == nullptr) return nullptr;
    std::unique_ptr<CRunningDigest> d(new CRunningDigest(info));
    auto& u = d->m_state->u;
    switch (selector) {
    case OSSL_HASH_MD5: MD5_Init(&u.md5); break;
    case OSSL_HASH_SHA1: SHA1_Init(&u.sha1); break;
    case OSSL_HASH_SHA256: SHA256_Init(&u.sha256); break;
    case OSSL_HASH_SHA384: SHA384_Init(&u.sha512); break;
    case OSSL_HASH_SHA512: SHA512_Init(&u.sha512); break;
    default: SM3_Init(&u.sm3); break;
    }
    return d;
}

// The state is derived from the hashed data, so it is wiped before the memory goes.
CRunningDigest::~CRunningDigest() { OPENSSL_cleanse(m_state.get(), sizeof(tagState)); }

void CRunningDigest::Update(const void* data, size_t len) {
    if (len == 0) return;
    auto& u = m_state->u;
    switch (m_info->selector) {
    case OSSL_HASH_MD5: MD5_Update(&u.md5, data, len); break;
    case OSSL_HASH_SHA1: SHA1_Update(&u.sha1, data, len); break;
    case OSSL_HASH_SHA256: SHA256_Update(&u.sha256, data, len); break;
    case OSSL_HASH_SHA384: SHA384_Update(&u.sha512, data, len); break;
    case OSSL_HASH_SHA512: SHA512_Update(&u.sha512, data, len); break;
    // SM3_UpdateN takes the size_t length whole, while SM3_Update would need an int.
    default: SM3_UpdateN(&u.sm3, data, len); break;
    }
}

void CRunningDigest::Final(unsigned char* out) {
    auto& u = m_state->u;
    switch (m_info->selector) {
    case OSSL_HASH_MD5: MD5_Final(out, &u.md5); break;
    case OSSL_HASH_SHA1: SHA1_Final(out, &u.sha1); break;
    case OSSL_HASH_SHA256: SHA256_Final(out, &u.sha256); break;
    case OSSL_HASH_SHA384: SHA384_Final(out, &u.sha512); break;
    case OSSL_HASH_SHA512: SHA512_Final(out, &u.sha512); break;
    default: SM3_Final(out, &u.sm3); break;
    }
}

// Exports only the chaining words, without the byte count or the unprocessed tail. That is 16
// bytes for MD5, 20 for SHA-1, 32 for SHA-256 and SM3, and 64 for both SHA-384 and SHA-512, since
// SHA-384 is not cut to 48 here.
size_t CRunningDigest::ExportState(unsigned char* out) const {
    const auto& u = m_state->u;
    switch (m_info->selector) {
    case OSSL_HASH_MD5: {
        const MD5_LONG words[4] = {u.md5.A, u.md5.B, u.md5.C, u.md5.D};
        return X_PutWordsBigEndian(out, words, 4);
    }
    case OSSL_HASH_SHA1: {
        const SHA_LONG words[5] = {u.sha1.h0, u.sha1.h1, u.sha1.h2, u.sha1.h3, u.sha1.h4};
        return X_PutWordsBigEndian(out, words, 5);
    }
    case OSSL_HASH_SHA256: return X_PutWordsBigEndian(out, u.sha256.h, 8);
    case OSSL_HASH_SHA384:
    case OSSL_HASH_SHA512: return X_PutWordsBigEndian(out, u.sha512.h, 8);
    default: return X_PutWordsBigEndian(out, u.sm3.digest, 8);
    }
}

}  // namespace OpenAlg
