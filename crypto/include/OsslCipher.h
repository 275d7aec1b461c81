/*
 * The Ossl_ crypto wrapper interface of libQ7Token_ZANB.
 *
 * Plain C: byte buffers, 32-bit lengths and small selectors, so that no caller handles an
 * OpenSSL type. Unless a function says otherwise the result is 1 for success and 0 for failure;
 * where a caller buffer's capacity is passed it travels in the length argument, and a null
 * output pointer asks for the length only.
 */
#ifndef ZANB_CRYPTO_OSSLCIPHER_H
#define ZANB_CRYPTO_OSSLCIPHER_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define OSSL_API __attribute__((visibility("default")))
#else
#define OSSL_API
#endif

/* Digest selector. */
typedef unsigned int OSSL_HASHTYPE;
enum {
    OSSL_HASH_MD5 = 2,
    OSSL_HASH_SHA1 = 3,
    OSSL_HASH_SHA256 = 4,
    OSSL_HASH_SHA384 = 5,
    OSSL_HASH_SHA512 = 6,
    OSSL_HASH_SM3 = 8
};

/* Cipher selector. 22 and 23 exist only in the library's own AES context. */
typedef unsigned int OSSL_KEYTYPE;
enum {
    OSSL_KEY_DES_CBC = 1,
    OSSL_KEY_DES_ECB = 2,
    OSSL_KEY_DES_OFB = 3,
    OSSL_KEY_DES_CFB64 = 4,
    OSSL_KEY_DES_EDE_CBC = 5,
    OSSL_KEY_DES_EDE_ECB = 6,
    OSSL_KEY_DES_EDE_OFB = 7,
    OSSL_KEY_DES_EDE_CFB64 = 8,
    OSSL_KEY_DES_EDE3_CBC = 9,
    OSSL_KEY_DES_EDE3_ECB = 10,
    OSSL_KEY_DES_EDE3_OFB = 11,
    OSSL_KEY_DES_EDE3_CFB64 = 12,
    OSSL_KEY_RC2_CBC = 13,
    OSSL_KEY_RC2_ECB = 14,
    OSSL_KEY_RC2_OFB = 15,
    OSSL_KEY_RC2_CFB64 = 16,
    OSSL_KEY_RC4 = 17,
    OSSL_KEY_AES_CBC = 22,
    OSSL_KEY_AES_ECB = 23
};

/* Token hash flags, shared with the command layer. */
enum {
    OSSL_TOKHASH_MD5 = 0x10000,
    OSSL_TOKHASH_SHA1 = 0x20000,
    OSSL_TOKHASH_SHA256 = 0x40000,
    OSSL_TOKHASH_SHA384 = 0x80000,
    OSSL_TOKHASH_SHA512 = 0x100000,
    OSSL_TOKHASH_SM3 = 0x400000
};

/* RSA padding word: low 16 bits the OpenSSL padding mode (0 = none), this bit the decrypt
 * direction (public: recover a signature block; private: decrypt). */
#define OSSL_RSA_DECRYPT 0x80000000u

/* ---- Digests -------------------------------------------------------------------------------
 * A digest context is made by Ossl_DigestInit and released only by Ossl_DigestFinal. An
 * unknown selector gives 0 and a context that refuses data; Ossl_DigestFinal releases it. */
OSSL_API int Ossl_DigestInit(void** ctx, OSSL_HASHTYPE type);
OSSL_API int Ossl_DigestUpdate(void* ctx, const unsigned char* data, unsigned int len);
/* Writes the digest only when both out and outLen are given; always releases the context. */
OSSL_API int Ossl_DigestFinal(void* ctx, unsigned char* out, unsigned int* outLen);
/* Feeds data, then exports the running chaining value, every word most significant byte
 * first (SHA-384 exports its whole 64-byte state). The caller feeds whole blocks. */
OSSL_API int Ossl_DigestUpdateEx(void* ctx, const unsigned char* data, unsigned int len,
                                 unsigned char* state, unsigned int* stateLen);

/* ---- Ciphers -------------------------------------------------------------------------------
 * A cipher context is released only by the matching final call (null out and length abandon
 * it). An unknown selector gives 0 with a context that must still be released. */
OSSL_API int Ossl_EncryptInit(void** ctx, OSSL_KEYTYPE type, const unsigned char* key,
                              const unsigned char* iv);
OSSL_API int Ossl_EncryptInitEx(void** ctx, OSSL_KEYTYPE type, const unsigned char* key,
                                const unsigned char* iv, int padding);
OSSL_API int Ossl_EncryptUpdate(void* ctx, unsigned char* out, int* outLen,
                                const unsigned char* in, int inLen);
OSSL_API int Ossl_EncryptFinal(void* ctx, unsigned char* out, int* outLen);
OSSL_API int Ossl_DecryptInit(void** ctx, OSSL_KEYTYPE type, const unsigned char* key,
                              const unsigned char* iv);
OSSL_API int Ossl_DecryptInitEx(void** ctx, OSSL_KEYTYPE type, const unsigned char* key,
                                const unsigned char* iv, int padding);
OSSL_API int Ossl_DecryptUpdate(void* ctx, unsigned char* out, int* outLen,
                                const unsigned char* in, int inLen);
/* *outLen holds the room left in out; 0 there (or a null out) skips the final step. A final
 * block that does not fit that room fails and writes nothing. */
OSSL_API int Ossl_DecryptFinal(void* ctx, unsigned char* out, int* outLen);
OSSL_API int Ossl_RC2_SetKey(void* ctx, int keyLen, const unsigned char* key, int effectiveBits);
OSSL_API int Ossl_Cipher_SetPadding(void* ctx, int padding);
/* Key and IV derivation with MD5, no salt, one iteration; returns the key length or 0. */
OSSL_API int Ossl_BytesToKey(OSSL_KEYTYPE type, const unsigned char* data, int dataLen,
                             unsigned char* key, unsigned char* iv);

/* ---- Random numbers, RSA, DigestInfo, Base64 ---------------------------------------------- */
OSSL_API int Ossl_GetBytes(const unsigned char* seed, int seedLen, unsigned char* out, int outLen);
/* Numbers come back big-endian without leading zeros; each output must hold 512 bytes. */
OSSL_API int Ossl_RsaPublic_d2i(const unsigned char* der, int derLen, unsigned char* n, int* nLen,
                                unsigned char* e, int* eLen);
OSSL_API int Ossl_RsaPublic_i2d(const unsigned char* n, int nLen, const unsigned char* e, int eLen,
                                unsigned char* der, int* derLen);
/* Return the output length or -1; out must hold the modulus length. */
OSSL_API int Ossl_RsaPublic_crypt(const unsigned char* n, int nLen, const unsigned char* e,
                                  int eLen, const unsigned char* in, int inLen, unsigned char* out,
                                  unsigned int padding);
OSSL_API int Ossl_RsaPrivate_crypt(const unsigned char* n, int nLen, const unsigned char* d,
                                   int dLen, const unsigned char* in, int inLen,
                                   unsigned char* out, unsigned int padding);
/* DER RSAPrivateKey to an "ME 9" soft key blob of 9 x (modulus bytes); moduli above 2048 bits
 * (the 2304-byte areas of the callers) are refused. */
OSSL_API int Ossl_RsaPrivate_d2me(const unsigned char* der, int derLen, unsigned char* blob,
                                  unsigned int* blobLen);
OSSL_API int Ossl_DigestEncode(OSSL_HASHTYPE type, unsigned char* out, int* outLen,
                               const unsigned char* digest, int digestLen);
/* The selector is not read; out must hold 64 bytes (longer digests are refused). */
OSSL_API int Ossl_DigestDecode(OSSL_HASHTYPE type, unsigned char* out, unsigned int* outLen,
                               const unsigned char* der, int derLen);
OSSL_API int Ossl_GetHashNID(unsigned int tokenHashFlag);
/* Lines of 64 characters, each followed by a line feed; a NUL follows a nonempty text.
 * Returns 0. */
OSSL_API int Ossl_Base64Encode(const unsigned char* in, int inLen, char* out, unsigned int* outLen);
OSSL_API int Ossl_Base64Decode(const char* in, int inLen, unsigned char* out, int* outLen);
OSSL_API void Ossl_Base64_P7_FileData(const unsigned char* in, int inLen, char* out, int* outLen);

/* ---- PKCS#7, PKCS#10, certificates ---------------------------------------------------------- */
OSSL_API int Ossl_PKCS7_Sign(OSSL_HASHTYPE type, const unsigned char* content, int contentLen,
                             const unsigned char* sig, int sigLen, const unsigned char* cert,
                             int certLen, unsigned char** p7, int* p7Len);
OSSL_API void Ossl_PKCS7_free(unsigned char* p7);
/* *outLen: capacity in, DER length out; a null out asks for the length. */
OSSL_API int Ossl_PackP7(const unsigned char* cert, int certLen, const unsigned char* sig,
                         int sigLen, unsigned char* out, unsigned int* outLen,
                         const unsigned char* content, unsigned int contentLen);
/* *certLen: capacity in, length out; a null cert asks for the length. */
OSSL_API int Ossl_GetCertFromP7(const unsigned char* der, int derLen, const unsigned char* key,
                                int keyLen, unsigned char* cert, unsigned int* certLen);
/* out must hold 512 bytes. */
OSSL_API int Ossl_GetCertPublicKeyN(const unsigned char* cert, int certLen, unsigned char* out,
                                    int* outLen);
OSSL_API int Ossl_GetCert_PubKey(void);
OSSL_API int Ossl_PackageP10(const char* dn, int dnLen, const unsigned char* key, int keyLen,
                             const unsigned char* sig, int sigLen, unsigned int tokenHashFlag,
                             unsigned char* out, int* outLen);
/* SM2 user hash Z of a public key (04 X Y); *zLen becomes 32, or stays as the caller set it
 * when the key or the ID is refused. */
OSSL_API void Ossl_Z_SM3(const unsigned char* key, int keyLen, const unsigned char* id, int idLen,
                         unsigned char* z, int* zLen);
/* -1 for an empty text, else 1 verified, 0 not. Each output must hold strlen(b64) + 1 bytes. */
OSSL_API int Ossl_PKCS7_Verify(const char* b64, char* xml, int* xmlLen, char* keyInfo,
                               int* keyInfoLen);

#ifdef __cplusplus
}
#endif

#endif /* ZANB_CRYPTO_OSSLCIPHER_H */
