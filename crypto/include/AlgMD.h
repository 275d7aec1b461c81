// Crypto helpers of the command layer and the software cipher engine (not exported).
#ifndef ZANB_CRYPTO_ALGMD_H
#define ZANB_CRYPTO_ALGMD_H

#include <openssl/types.h>

#include "OsslCipher.h"

namespace OpenAlg {

// Digest and cipher of a selector, fetched once from the library's private context; null for
// a value outside the tables (22 and 23 included: AES has its own context below).
const EVP_MD* X_EVP_md(OSSL_HASHTYPE type);
const EVP_CIPHER* X_EVP_enc(OSSL_KEYTYPE type);

// Flags of ALG_Digest, tested in this order; none of them means MD5.
enum { ALG_DIGEST_SHA1 = 0x2, ALG_DIGEST_SHA256 = 0x4, ALG_DIGEST_SHA384 = 0x8, ALG_DIGEST_SHA512 = 0x10 };
// Type word of ALG_Encrypt/ALG_Decrypt: OSSL_KEYTYPE in the low 16 bits, this bit = no padding.
enum : unsigned int { ALG_NO_PADDING = 0x80000000u };

// Hashes len bytes into out (which may be the input); returns the digest length.
int ALG_Digest(const unsigned char* data, unsigned int len, unsigned char* out, unsigned int flags);
// In place, zero IV; data must have room for len plus one block. New length, or -1 with the
// data unchanged.
int ALG_Encrypt(unsigned char* data, int len, const unsigned char* key, unsigned int type);
int ALG_Decrypt(unsigned char* data, int len, const unsigned char* key, unsigned int type);

// The library's own AES context (type 23 ECB, anything else CBC; direction 1 encrypts). It is
// released by Ossl_CipherFinal_AES whatever the result; Ossl_Cipher_SetPadding works on it.
// Returns 0 for a key that is not 16, 24 or 32 bytes (nothing is handed out then).
int Ossl_CipherInit_AES(void** ctx, OSSL_KEYTYPE type, const unsigned char* key, int keyLen,
                        const unsigned char* iv, int ivLen, int direction);
int Ossl_CipherUpdate_AES(void* ctx, unsigned char* out, int* outLen, const unsigned char* in,
                          int inLen);
int Ossl_CipherFinal_AES(void* ctx, unsigned char* out, int* outLen);

}  // namespace OpenAlg

#endif
