// The token's own cryptography, on OpenSSL in a library context of its own. Single DES needs the
// legacy provider, which must not leak into the rest of a process that loads the stand-in.
#pragma once

#include "vtoken/Bytes.h"

#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace VToken {

enum class EEcb { kDes, kDes3TwoKey, kAes128 };

struct SPKeyFree {
    void operator()(EVP_PKEY* k) const;
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, SPKeyFree>;

// ECB with a zero IV; padding is PKCS#7 to the cipher's block. False on a bad length or padding.
bool EcbCrypt(EEcb alg, bool encrypt, bool padding, const uint8_t* key, const Bytes& in, Bytes& out);
bool RandomBytes(uint8_t* out, size_t len);

PKeyPtr GenerateRsa(int bits);
bool RsaPrivateDecryptPkcs1(EVP_PKEY* key, const Bytes& in, Bytes& out);
bool RsaPublicParts(EVP_PKEY* key, Bytes& modulus, Bytes& exponent);
std::string RsaToPem(EVP_PKEY* key);   // private key, PKCS#8 PEM
PKeyPtr RsaFromPem(const std::string& pem);

}  // namespace VToken
