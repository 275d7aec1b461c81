// Test seam of the SM2 signer: the known-answer examples of GM/T 0003 fix the nonce k. Not part
// of any exported interface; only tests link against it.
#ifndef ZANB_CRYPTO_SM2_NONCE_H
#define ZANB_CRYPTO_SM2_NONCE_H

#include <openssl/bn.h>

namespace OpenAlg {

// Fills k with a value in [1, order - 1]; 1 ok, 0 failure.
typedef int (*SM2_NONCE_SOURCE)(BIGNUM* k, const BIGNUM* order);
// Null restores the random generator.
void SM2_SetNonceSource(SM2_NONCE_SOURCE source);

}  // namespace OpenAlg

#endif
