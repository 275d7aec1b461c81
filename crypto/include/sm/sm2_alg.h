// SM2 (GM/T 0003) signatures and keys on top of OpenSSL's elliptic curves.
#ifndef ZANB_CRYPTO_SM2_ALG_H
#define ZANB_CRYPTO_SM2_ALG_H

#include <cstddef>

#include <openssl/ec.h>
#include <openssl/x509.h>

namespace OpenAlg {

// The default user ID of GM/T 0009 that every caller of the system passes.
extern const char SM2_DEFAULT_USER_ID[];
enum { SM2_DEFAULT_USER_ID_LEN = 16 };
// The longest ID whose bit length fits the 16-bit ENTL field of Z.
enum { SM2_MAX_USER_ID_LEN = 8191 };

// Object number of the SM2 curve 1.2.156.10197.1.301 (created only when OpenSSL lacks it).
int SM2_get_curve_name_const();
// The curve's DER ECParameters in explicit form (250 bytes), as certificates may carry them.
const unsigned char* SM2_BuiltInParameters(size_t* len);
// A new EC key on the SM2 curve with the SM2 signing method attached, without key values.
EC_KEY* SM2_KEY_new();
// The SM2 method: ECDSA_do_sign/ECDSA_do_verify on a key that carries it run SM2.
const EC_KEY_METHOD* SM2_OpenSSL();

// The certificate's public key with one reference for the caller; an SM2 key comes back with
// the SM2 method. The same certificate always gives the same key.
EVP_PKEY* X509_get_pubkey_sm(X509* cert);
EVP_PKEY* X509_PUBKEY_get_sm(X509_PUBKEY* pub);

// Z = SM3(ENTL || ID || a || b || Gx || Gy || Px || Py); 32, or 0 when the ID is longer than
// SM2_MAX_USER_ID_LEN or the key's field elements do not fit 32 bytes.
int SM2_do_sm3_id(const char* id, int idLen, unsigned char* z, EC_KEY* pub);
// Z of a public key given as a SEC 1 point on the SM2 curve; 32 or 0.
int SM2_do_sm3_id_point(const unsigned char* point, int pointLen, const char* id, int idLen, unsigned char* z);
// e = SM3(Z || message); 32 or 0.
int SM2_do_sm3(const char* id, int idLen, const unsigned char* msg, int msgLen, unsigned char* e, EC_KEY* pub);
// Lays the Z input out in out (2 + idLen + 192 bytes); its length, or 0.
int sm2_key_get_param_for_sm3(EC_KEY* pub, const char* id, unsigned int idLen, unsigned char* out);

// DER ECDSA-Sig-Value signatures over a digest e. SM2_sign: 1 or 0. SM2_verify: 1 valid,
// 0 invalid or not DER, -1 error.
int SM2_sign(int type, const unsigned char* dgst, unsigned int dlen, unsigned char* sig,
             unsigned int* siglen, EC_KEY* key);
int SM2_verify(int type, const unsigned char* dgst, unsigned int dlen, const unsigned char* sig,
               unsigned int siglen, EC_KEY* key);
ECDSA_SIG* sm2_do_sign(const unsigned char* dgst, int dlen, const BIGNUM* kinv, const BIGNUM* rp, EC_KEY* key);
int sm2_do_verify(const unsigned char* dgst, int dlen, const ECDSA_SIG* sig, EC_KEY* key);

// Verifies a DER signature over SM3(Z || message) with the certificate's EC public key and the
// given user ID: 1 valid, 0 otherwise (no EC key, bad signature).
int SM2_verify_message(X509* cert, const char* id, int idLen, const unsigned char* msg, int msgLen,
                       const unsigned char* sig, unsigned int siglen);

}  // namespace OpenAlg

#endif
