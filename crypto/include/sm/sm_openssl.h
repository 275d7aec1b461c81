// SM3 (GM/T 0004) and its presentation to OpenSSL as a message-digest object.
#ifndef ZANB_CRYPTO_SM_OPENSSL_H
#define ZANB_CRYPTO_SM_OPENSSL_H

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

namespace OpenAlg {

enum { SM3_DIGEST_LENGTH = 32, SM3_BLOCK_SIZE = 64 };

struct tagSM3_CTX {
    uint32_t digest[8];  // chaining value
    uint32_t nl;         // bytes hashed, low part
    uint32_t nh;         // bytes hashed, high part (takes the carry)
    unsigned char block[SM3_BLOCK_SIZE];
};
typedef tagSM3_CTX SM3_CTX;

void SM3_Init(SM3_CTX* ctx);
// A length below 1 changes nothing.
void SM3_Update(SM3_CTX* ctx, const void* data, int length);
// The same without the 2 GiB limit of one call.
void SM3_UpdateN(SM3_CTX* ctx, const void* data, size_t length);
void SM3_Final(unsigned char* digest, SM3_CTX* ctx);
void SM3(const void* data, int length, unsigned char* digest);

// Our SM3 as an EVP_MD record (one per process). OpenSSL's own "SM3" is never replaced: the
// record is added to OpenSSL's digest table only when OpenSSL has no SM3 of its own.
const EVP_MD* EVP_sm3();
// Looks the SM3 and SM2-with-SM3 object identifiers up (creating them only when OpenSSL lacks
// them) and makes SM3 findable by name; safe to call more than once. 1 ok.
int OpenSSL_add_sm3_digest();
// Object numbers of 1.2.156.10197.1.401 and 1.2.156.10197.1.501 (created when missing).
int SM3_nid();
int SM2_SM3_nid();

}  // namespace OpenAlg

#endif
