// Digest and cipher contexts of the Ossl_ interface, the library's own AES context and the
// one-call helpers of the command layer.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "AlgMD.h"
#include "ExportGuard.h"
#include "OsslContext.h"
#include "RunningDigest.h"
#include "SecureBuffer.h"
#include "sm/sm_openssl.h"

namespace OpenAlg {
namespace {

// ---- fetched algorithms ---------------------------------------------------------------------

const char* const kCipherNames[] = {
    nullptr,        "DES-CBC",      "DES-ECB",      "DES-OFB",      "DES-CFB",
    "DES-EDE-CBC",  "DES-EDE-ECB",  "DES-EDE-OFB",  "DES-EDE-CFB",  "DES-EDE3-CBC",
    "DES-EDE3-ECB", "DES-EDE3-OFB", "DES-EDE3-CFB", "RC2-CBC",      "RC2-ECB",
    "RC2-OFB",      "RC2-CFB",      "RC4",
};
// The cipher type is the index into kCipherNames. Entry 0 means no cipher, so X_EVP_enc refuses 0
// and any type from kCipherCount up.
constexpr size_t kCipherCount = sizeof(kCipherNames) / sizeof(kCipherNames[0]);
// Three ECB names, then three CBC names, each group in key length order 16, 24, 32. For example, a
// 24-byte CBC key picks index 3 + 1 = 4, AES-192-CBC.
const char* const kAesNames[] = {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB",
                                 "AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
// Same order as tagFetched::digests, which X_EVP_md indexes by position.
const OSSL_HASHTYPE kDigestSelectors[] = {OSSL_HASH_MD5, OSSL_HASH_SHA1, OSSL_HASH_SHA256,
                                          OSSL_HASH_SHA384, OSSL_HASH_SHA512, OSSL_HASH_SM3};

// Fetched once and kept for the life of the process, like the context they come from.
struct tagFetched {
    std::array<EVP_CIPHER*, kCipherCount> ciphers{};
    std::array<EVP_CIPHER*, 6> aes{};
    std::array<const EVP_MD*, 6> digests{};
};

// Built once, on first use, as a function-local static. A failed fetch leaves its entry null, and
// a missing library context leaves every entry null; callers see either case as an unknown
// algorithm. Nothing fetched is ever freed.
const tagFetched& X_Fetched() {
    static const tagFetched fetched = [] {
        tagFetched f;
        OSSL_LIB_CTX* ctx = X_LibCtx();
        if (ctx == nullptr) return f;
        for (size_t i = 1; i < kCipherCount; ++i) f.ciphers[i] = EVP_CIPHER_fetch(ctx, kCipherNames[i], nullptr);
        for (size_t i = 0; i < f.aes.size(); ++i) f.aes[i] = EVP_CIPHER_fetch(ctx, kAesNames[i], nullptr);
        for (size_t i = 0; i < f.digests.size(); ++i) {
            const tagHashInfo* info = X_HashBySelector(kDigestSelectors[i]);
            const EVP_MD* md = EVP_MD_fetch(ctx, info->name, nullptr);
            // An OpenSSL built without SM3 still gets ours.
            if (md == nullptr && kDigestSelectors[i] == OSSL_HASH_SM3) md = EVP_sm3();
            f.digests[i] = md;
        }
        return f;
    }();
    return fetched;
}

const EVP_CIPHER* X_AesCipher(bool ecb, int keyLen) {
    int index = keyLen == 16 ? 0 : keyLen == 24 ? 1 : keyLen == 32 ? 2 : -1;
    if (index < 0) return nullptr;
    return X_Fetched().aes[(ecb ? 0 : 3) + index];
}

// ---- handles --------------------------------------------------------------------------------

struct CDigestHandle {
    std::unique_ptr<CRunningDigest> digest;  // null for an unknown selector: refuses data
};

enum { kAesBlock = 16 };

// Both kinds of cipher context share one handle type, so that Ossl_Cipher_SetPadding can
// serve either.
struct CCipherHandle {
    enum Kind { kEvp, kAes };
    // evp is allocated for both kinds and may be null when allocation fails. Each init checks it
    // before use.
    explicit CCipherHandle(Kind k) : kind(k), evp(EVP_CIPHER_CTX_new()) {}
    ~CCipherHandle() {
        EVP_CIPHER_CTX_free(evp);
        // block may hold buffered plaintext, so it is wiped.
        OPENSSL_cleanse(block, sizeof block);
    }
    CCipherHandle(const CCipherHandle&) = delete;
    CCipherHandle& operator=(const CCipherHandle&) = delete;

    Kind kind;
    EVP_CIPHER_CTX* evp;
    bool ready = false;  // a cipher and key are set
    // Own AES context only.
    bool encrypt = false;
    bool padding = true;
    // Bytes waiting in block, from 0 to 16. It holds a whole block only while decrypting with
    // padding, waiting for the final call.
    int buffered = 0;
    unsigned char block[kAesBlock] = {};
};

CCipherHandle* X_Cipher(void* ctx) { return static_cast<CCipherHandle*>(ctx); }

// Once the handle exists, it is handed out even when the cipher is unknown or refuses the key,
// with 0 returned. It must then still go through the matching final call. Only when the EVP
// context cannot be allocated is nothing handed out.
int X_CipherInit(void** ctx, OSSL_KEYTYPE type, const unsigned char* key, const unsigned char* iv,
                 int padding, int enc) {
    if (ctx == nullptr) return 0;
    auto handle = std::make_unique<CCipherHandle>(CCipherHandle::kEvp);
    if (handle->evp == nullptr) return 0;
    const EVP_CIPHER* cipher = X_EVP_enc(type);
    int ok = 0;
    if (cipher != nullptr && EVP_CipherInit_ex2(handle->evp, cipher, key, iv, enc, nullptr) == 1) {
        EVP_CIPHER_CTX_set_padding(handle->evp, padding != 0 ? 1 : 0);
        handle->ready = true;
        ok = 1;
    }
    // The caller releases it through the final call even when no cipher was found.
    *ctx = handle.release();
    return ok;
}

int X_CipherUpdate(void* ctx, unsigned char* out, int* outLen, const unsigned char* in, int inLen) {
    CCipherHandle* h = X_Cipher(ctx);
    if (h == nullptr || h->kind != CCipherHandle::kEvp || !h->ready || outLen == nullptr || inLen < 0)
        return 0;
    if (inLen > 0 && (in == nullptr || out == nullptr)) return 0;
    return EVP_CipherUpdate(h->evp, out, outLen, in, inLen) == 1 ? 1 : 0;
}

// ---- own AES context ------------------------------------------------------------------------

bool X_AesRun(CCipherHandle* h, unsigned char* out, const unsigned char* in, int len) {
    int produced = 0;
    return EVP_CipherUpdate(h->evp, out, &produced, in, len) == 1 && produced == len;
}

}  // namespace

const EVP_MD* X_EVP_md(OSSL_HASHTYPE type) {
    for (size_t i = 0; i < sizeof kDigestSelectors / sizeof kDigestSelectors[0]; ++i)
        if (kDigestSelectors[i] == type) return X_Fetched().digests[i];
    return nullptr;
}

const EVP_CIPHER* X_EVP_enc(OSSL_KEYTYPE type) {
    if (type == 0 || type >= kCipherCount) return nullptr;
    return X_Fetched().ciphers[type];
}

// Any type other than OSSL_KEY_AES_ECB runs CBC. The IV is copied into a zeroed block and cut at
// 16 bytes, so a short or missing IV is filled with zeros. direction 1 encrypts and any other
// value decrypts. Padding starts on, and on failure *ctx is not set.
int Ossl_CipherInit_AES(void** ctx, OSSL_KEYTYPE type, const unsigned char* key, int keyLen,
                        const unsigned char* iv, int ivLen, int direction) {
    return X_NoThrow(0, [&] {
        if (ctx == nullptr || key == nullptr) return 0;
        bool ecb = type == OSSL_KEY_AES_ECB;
        const EVP_CIPHER* cipher = X_AesCipher(ecb, keyLen);
        if (cipher == nullptr) return 0;
        auto h = std::make_unique<CCipherHandle>(CCipherHandle::kAes);
        h->encrypt = direction == 1;
        unsigned char ivBlock[kAesBlock] = {};
        if (iv != nullptr && ivLen > 0) std::memcpy(ivBlock, iv, std::min(ivLen, int(kAesBlock)));
        if (h->evp == nullptr ||
            EVP_CipherInit_ex2(h->evp, cipher, key, ecb ? nullptr : ivBlock, h->encrypt ? 1 : 0, nullptr) != 1)
            return 0;
        // Padding is ours: the EVP context only ever sees whole blocks.
        EVP_CIPHER_CTX_set_padding(h->evp, 0);
        h->ready = true;
        *ctx = h.release();
        return 1;
    });
}

// Passes the cipher only whole blocks and keeps the rest in block. When decrypting with padding,
// calls of 10 then 22 bytes give 0 then 16 bytes out, with the last 16 held back for the final
// call. When encrypting, 20 bytes give 16 out and 4 kept. out needs room for inLen plus one block.
int Ossl_CipherUpdate_AES(void* ctx, unsigned char* out, int* outLen, const unsigned char* in,
                          int inLen) {
    CCipherHandle* h = X_Cipher(ctx);
    if (h == nullptr || h->kind != CCipherHandle::kAes || outLen == nullptr || inLen < 0) return 0;
    *outLen = 0;
    if (inLen > 0 && (in == nullptr || out == nullptr)) return 0;
    // Decrypting with padding keeps the last whole block back for the final call.
    const bool holdBack = !h->encrypt && h->padding;
    int written = 0;
    if (h->buffered > 0) {
        if (h->buffered + inLen < kAesBlock) {
            std::memcpy(h->block + h->buffered, in, size_t(inLen));
            h->buffered += inLen;
            return 1;
        }
        int take = kAesBlock - h->buffered;
        std::memcpy(h->block + h->buffered, in, size_t(take));
        in += take;
        inLen -= take;
        h->buffered = kAesBlock;
        // When the input exactly tops up the buffer, that block may be the last one, so it stays
        // held.
        if (!(holdBack && inLen == 0)) {
            if (!X_AesRun(h, out, h->block, kAesBlock)) return 0;
            written += kAesBlock;
            h->buffered = 0;
        }
    }
    int whole = inLen - inLen % kAesBlock;
    int rest = inLen - whole;
    // Block-aligned input keeps its last whole block back for the padding check.
    if (holdBack && rest == 0 && whole > 0) {
        whole -= kAesBlock;
        rest = kAesBlock;
    }
    if (whole > 0) {
        if (!X_AesRun(h, out + written, in, whole)) return 0;
        written += whole;
    }
    if (rest > 0) {
        std::memcpy(h->block, in + whole, size_t(rest));
        h->buffered = rest;
    }
    *outLen = written;
    return 1;
}

// Frees the handle on every path except a handle of the wrong kind, so a call with null outLen
// serves as cleanup. Without padding, it succeeds only when no bytes are left over.
int Ossl_CipherFinal_AES(void* ctx, unsigned char* out, int* outLen) {
    std::unique_ptr<CCipherHandle> h(X_Cipher(ctx));
    if (h == nullptr) return 0;
    if (h->kind != CCipherHandle::kAes) {
        h.release();  // not ours to free
        return 0;
    }
    if (outLen == nullptr) return 0;
    *outLen = 0;
    if (!h->padding) return h->buffered == 0 ? 1 : 0;
    if (out == nullptr) return 0;
    if (h->encrypt) {
        // Appends PKCS#7 padding. With 4 bytes buffered, twelve 0x0C bytes are added; an empty
        // buffer gets a whole block of 0x10.
        unsigned char pad = static_cast<unsigned char>(kAesBlock - h->buffered);
        std::memset(h->block + h->buffered, pad, pad);
        if (!X_AesRun(h.get(), out, h->block, kAesBlock)) return 0;
        *outLen = kAesBlock;
        return 1;
    }
    // The held block's last byte v must be 1 to 16, and the last v bytes must all equal v; then 16
    // - v bytes come out.
    if (h->buffered != kAesBlock) return 0;
    unsigned char plain[kAesBlock];
    int ok = 0;
    if (X_AesRun(h.get(), plain, h->block, kAesBlock)) {
        unsigned v = plain[kAesBlock - 1];
        ok = v >= 1 && v <= kAesBlock;
        for (unsigned i = kAesBlock - v; ok && i < kAesBlock; ++i) ok = plain[i] == v;
        if (ok) {
            std::memcpy(out, plain, kAesBlock - v);
            *outLen = int(kAesBlock - v);
        }
    }
    OPENSSL_cleanse(plain, sizeof plain);
    return ok;
}

// ---- one-call helpers -----------------------------------------------------------------------

int ALG_Digest(const unsigned char* data, unsigned int len, unsigned char* out, unsigned int flags) {
    return X_NoThrow(0, [&] {
        // Flags are tested in the order SHA-1, SHA-256, SHA-384, SHA-512, and MD5 is used when
        // none is set. out needs room for the returned digest size.
        OSSL_HASHTYPE type = (flags & ALG_DIGEST_SHA1)     ? OSSL_HASH_SHA1
                             : (flags & ALG_DIGEST_SHA256) ? OSSL_HASH_SHA256
                             : (flags & ALG_DIGEST_SHA384) ? OSSL_HASH_SHA384
                             : (flags & ALG_DIGEST_SHA512) ? OSSL_HASH_SHA512
                                                           : OSSL_HASH_MD5;
        auto digest = CRunningDigest::Create(type);
        if (len > 0) digest->Update(data, len);
        digest->Final(out);
        return int(digest->Info().size);
    });
}

namespace {

// Encrypts or decrypts data in place with an all-zero IV and, for AES, a 16-byte key. The result
// goes to scratch, one block longer than the input to hold padding, and is then copied back, so
// data needs room for the padded length. The cap keeps len plus two blocks within an int.
int X_AlgCrypt(unsigned char* data, int len, const unsigned char* key, unsigned int type, bool encrypt) {
    if (data == nullptr || key == nullptr || len < 0 || len > 0x7FFFFFFF - 2 * kAesBlock) return -1;
    // The low 16 bits are the key type, and ALG_NO_PADDING turns padding off.
    const OSSL_KEYTYPE keyType = type & 0xFFFF;
    const bool padding = (type & ALG_NO_PADDING) == 0;
    const unsigned char zeroIv[kAesBlock] = {};
    CSecureBuffer scratch(size_t(len) + kAesBlock);
    int updated = 0;
    int finished = 0;
    void* ctx = nullptr;
    if (keyType == OSSL_KEY_AES_CBC || keyType == OSSL_KEY_AES_ECB) {
        if (!Ossl_CipherInit_AES(&ctx, keyType, key, 16, zeroIv, kAesBlock, encrypt ? 1 : 0)) return -1;
        Ossl_Cipher_SetPadding(ctx, padding ? 1 : 0);
        if (!Ossl_CipherUpdate_AES(ctx, scratch.data(), &updated, data, len)) {
            // Every final call frees its handle, so the failure paths call it with null output
            // only to release the context.
            Ossl_CipherFinal_AES(ctx, nullptr, nullptr);
            return -1;
        }
        if (!Ossl_CipherFinal_AES(ctx, scratch.data() + updated, &finished)) return -1;
    } else if (encrypt) {
        if (!Ossl_EncryptInitEx(&ctx, keyType, key, zeroIv, padding ? 1 : 0) ||
            !Ossl_EncryptUpdate(ctx, scratch.data(), &updated, data, len)) {
            Ossl_EncryptFinal(ctx, nullptr, nullptr);
            return -1;
        }
        if (!Ossl_EncryptFinal(ctx, scratch.data() + updated, &finished)) return -1;
    } else {
        if (!Ossl_DecryptInitEx(&ctx, keyType, key, zeroIv, padding ? 1 : 0) ||
            !Ossl_DecryptUpdate(ctx, scratch.data(), &updated, data, len)) {
            Ossl_DecryptFinal(ctx, nullptr, nullptr);
            return -1;
        }
        // Ossl_DecryptFinal reads *outLen as the room left, so it is given everything scratch has
        // after the update.
        finished = int(scratch.size()) - updated;
        if (!Ossl_DecryptFinal(ctx, scratch.data() + updated, &finished)) return -1;
    }
    std::memcpy(data, scratch.data(), size_t(updated + finished));
    return updated + finished;
}

}  // namespace

int ALG_Encrypt(unsigned char* data, int len, const unsigned char* key, unsigned int type) {
    return X_NoThrow(-1, [&] { return X_AlgCrypt(data, len, key, type, true); });
}

int ALG_Decrypt(unsigned char* data, int len, const unsigned char* key, unsigned int type) {
    return X_NoThrow(-1, [&] { return X_AlgCrypt(data, len, key, type, false); });
}

}  // namespace OpenAlg

// ---- exports --------------------------------------------------------------------------------

using namespace OpenAlg;

extern "C" {

// An unknown selector still gets a handle, with a null digest that refuses data, and 0 is
// returned. That handle must still be released through Ossl_DigestFinal.
int Ossl_DigestInit(void** ctx, OSSL_HASHTYPE type) {
    return X_NoThrow(0, [&] {
        if (ctx == nullptr) return 0;
        auto handle = std::make_unique<CDigestHandle>();
        handle->digest = CRunningDigest::Create(type);
        int ok = handle->digest ? 1 : 0;
        *ctx = handle.release();
        return ok;
    });
}

int Ossl_DigestUpdate(void* ctx, const unsigned char* data, unsigned int len) {
    auto* h = static_cast<CDigestHandle*>(ctx);
    if (h == nullptr || !h->digest || (data == nullptr && len > 0)) return 0;
    h->digest->Update(data, len);
    return 1;
}

// Frees the handle in every case. A null out or outLen abandons the digest and returns 1.
int Ossl_DigestFinal(void* ctx, unsigned char* out, unsigned int* outLen) {
    std::unique_ptr<CDigestHandle> h(static_cast<CDigestHandle*>(ctx));
    if (h == nullptr) return 0;
    if (out == nullptr || outLen == nullptr) return 1;  // abandoned
    if (!h->digest) return 0;
    h->digest->Final(out);
    *outLen = h->digest->Info().size;
    return 1;
}

// Returns 0 for a null state or stateLen even though the data has already been hashed. The
// exported chaining words cover only complete blocks: after 100 bytes of SHA-256, the 32 bytes
// reflect the first 64 bytes only.
int Ossl_DigestUpdateEx(void* ctx, const unsigned char* data, unsigned int len,
                        unsigned char* state, unsigned int* stateLen) {
    if (!Ossl_DigestUpdate(ctx, data, len) || state == nullptr || stateLen == nullptr) return 0;
    *stateLen = static_cast<unsigned int>(static_cast<CDigestHandle*>(ctx)->digest->ExportState(state));
    return 1;
}

// Same as the Ex form with padding off.
int Ossl_EncryptInit(void** ctx, OSSL_KEYTYPE type, const unsigned char* key, const unsigned char* iv) {
    return Ossl_EncryptInitEx(ctx, type, key, iv, 0);
}

int Ossl_EncryptInitEx(void** ctx, OSSL_KEYTYPE type, const unsigned char* key,
                       const unsigned char* iv, int padding) {
    return X_NoThrow(0, [&] { return X_CipherInit(ctx, type, key, iv, padding, 1); });
}

int Ossl_EncryptUpdate(void* ctx, unsigned char* out, int* outLen, const unsigned char* in, int inLen) {
    return X_CipherUpdate(ctx, out, outLen, in, inLen);
}

// Frees the handle, and a null out or outLen abandons it with 1. With padding on, out needs room
// for one block.
int Ossl_EncryptFinal(void* ctx, unsigned char* out, int* outLen) {
    std::unique_ptr<CCipherHandle> h(X_Cipher(ctx));
    if (h == nullptr) return 0;
    if (out == nullptr || outLen == nullptr) return 1;
    if (h->kind != CCipherHandle::kEvp || !h->ready) return 0;
    return EVP_CipherFinal_ex(h->evp, out, outLen) == 1 ? 1 : 0;
}

int Ossl_DecryptInit(void** ctx, OSSL_KEYTYPE type, const unsigned char* key, const unsigned char* iv) {
    return Ossl_DecryptInitEx(ctx, type, key, iv, 0);
}

int Ossl_DecryptInitEx(void** ctx, OSSL_KEYTYPE type, const unsigned char* key,
                       const unsigned char* iv, int padding) {
    return X_NoThrow(0, [&] { return X_CipherInit(ctx, type, key, iv, padding, 0); });
}

int Ossl_DecryptUpdate(void* ctx, unsigned char* out, int* outLen, const unsigned char* in, int inLen) {
    return X_CipherUpdate(ctx, out, outLen, in, inLen);
}

// *outLen comes in as the room in out and goes back as the bytes written. A room of 0, like a null
// pointer, abandons the context and returns 1. A 12-byte last block with room for only 8 gives 0.
int Ossl_DecryptFinal(void* ctx, unsigned char* out, int* outLen) {
    std::unique_ptr<CCipherHandle> h(X_Cipher(ctx));
    if (h == nullptr) return 0;
    if (out == nullptr || outLen == nullptr || *outLen == 0) return 1;
    if (h->kind != CCipherHandle::kEvp || !h->ready) return 0;
    // The last block goes through a block of our own, so that it never runs past the room the
    // caller has left.
    unsigned char last[EVP_MAX_BLOCK_LENGTH];
    int lastLen = 0;
    int ok = EVP_CipherFinal_ex(h->evp, last, &lastLen) == 1 && lastLen <= *outLen;
    if (ok) {
        std::memcpy(out, last, size_t(lastLen));
        *outLen = lastLen;
    }
    OPENSSL_cleanse(last, sizeof last);
    return ok;
}

// Re-keys an RC2 handle. The key length and effective key bits are set before the key is supplied,
// and direction -1 keeps the direction chosen at init.
int Ossl_RC2_SetKey(void* ctx, int keyLen, const unsigned char* key, int effectiveBits) {
    CCipherHandle* h = X_Cipher(ctx);
    if (h == nullptr || h->kind != CCipherHandle::kEvp || !h->ready || key == nullptr || keyLen <= 0)
        return 0;
    if (EVP_CIPHER_CTX_set_key_length(h->evp, keyLen) != 1 ||
        EVP_CIPHER_CTX_ctrl(h->evp, EVP_CTRL_SET_RC2_KEY_BITS, effectiveBits, nullptr) != 1 ||
        EVP_CipherInit_ex2(h->evp, nullptr, key, nullptr, -1, nullptr) != 1)
        return 0;
    return 1;
}

// The AES flag is read by every later update and by the final call, so it should be set before any
// data. An EVP handle passes the setting on to its context.
int Ossl_Cipher_SetPadding(void* ctx, int padding) {
    CCipherHandle* h = X_Cipher(ctx);
    if (h == nullptr) return 0;
    if (h->kind == CCipherHandle::kAes)
        h->padding = padding != 0;
    else
        EVP_CIPHER_CTX_set_padding(h->evp, padding != 0 ? 1 : 0);
    return 1;
}

// Derives key and IV from data with MD5, no salt and one round. Returns the result of
// EVP_BytesToKey: the key length on success, 0 on failure.
int Ossl_BytesToKey(OSSL_KEYTYPE type, const unsigned char* data, int dataLen, unsigned char* key,
                    unsigned char* iv) {
    return X_NoThrow(0, [&] {
        const EVP_CIPHER* cipher = X_EVP_enc(type);
        const EVP_MD* md5 = X_EVP_md(OSSL_HASH_MD5);
        if (cipher == nullptr || md5 == nullptr || key == nullptr || dataLen < 0 ||
            (data == nullptr && dataLen > 0))
            return 0;
        return EVP_BytesToKey(cipher, md5, nullptr, data, dataLen, 1, key, iv);
    });
}

}  // extern "C"
