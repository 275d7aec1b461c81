// Certificate fields, the RSA modulus of a certificate and the SM2 user hash export.
#include "AlgCert.h"

#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "ExportGuard.h"
#include "OsslCipher.h"
#include "OsslPtr.h"
#include "sm/sm2_alg.h"

namespace Tokvar {

// m_cert stays null when der is null or empty, when len could not stay positive as a long, or when
// parsing fails. Every other member checks for that first.
CAlgCert::CAlgCert(const unsigned char* der, unsigned int len) : m_cert(nullptr) {
    if (der != nullptr && len > 0 && len <= 0x7FFFFFFF) {
        const unsigned char* p = der;
        m_cert = d2i_X509(nullptr, &p, long(len));
    }
}

CAlgCert::~CAlgCert() { X509_free(m_cert); }

// Re-encodes the chosen field as DER into buffer: the serial as an INTEGER, and the issuer or
// subject as a Name. i2d allocates der because der starts null, so it is freed here. Returns 0,
// with buffer untouched, when there is no certificate, the type is unknown or encoding fails.
int CAlgCert::GetField(unsigned int type, std::vector<unsigned char>& buffer) const {
    if (m_cert == nullptr) return 0;
    unsigned char* der = nullptr;
    int len = 0;
    switch (type) {
    case FIELD_SERIAL: len = i2d_ASN1_INTEGER(X509_get0_serialNumber(m_cert), &der); break;
    case FIELD_ISSUER: len = i2d_X509_NAME(X509_get_issuer_name(m_cert), &der); break;
    case FIELD_SUBJECT: len = i2d_X509_NAME(X509_get_subject_name(m_cert), &der); break;
    default: return 0;
    }
    if (len <= 0) return 0;
    buffer.assign(der, der + len);
    OPENSSL_free(der);
    return 1;
}

}  // namespace Tokvar

using namespace OpenAlg;

extern "C" {

// Writes the RSA modulus as unsigned big-endian bytes. Returns 0 for bad input, a non-RSA key or a
// modulus over 512 bytes, and *outLen is then left untouched. The key from X509_get0_pubkey
// belongs to the certificate, so it is not freed.
int Ossl_GetCertPublicKeyN(const unsigned char* cert, int certLen, unsigned char* out, int* outLen) {
    return X_NoThrow(0, [&] {
        if (cert == nullptr || certLen <= 0 || out == nullptr || outLen == nullptr) return 0;
        const unsigned char* p = cert;
        OpenAlg::COsslPtr<X509, X509_free> x509(d2i_X509(nullptr, &p, certLen));
        if (!x509) return 0;
        const EVP_PKEY* key = X509_get0_pubkey(x509.get());
        if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return 0;
        BIGNUM* n = nullptr;
        if (EVP_PKEY_get_bn_param(key, "n", &n) != 1) return 0;
        int ok = BN_num_bytes(n) <= 512;  // the callers' room, a 4096-bit modulus
        if (ok) *outLen = BN_bn2bin(n, out);
        BN_free(n);
        return ok;
    });
}

int Ossl_GetCert_PubKey(void) { return 0; }

void Ossl_Z_SM3(const unsigned char* key, int keyLen, const unsigned char* id, int idLen, unsigned char* z,
                int* zLen) {
    // Z goes into a local digest first, so z and *zLen are written only when all 32 bytes were
    // computed. On any failure both keep their old values. id may be null only when idLen is 0.
    X_NoThrowVoid([&] {
        if (key == nullptr || keyLen <= 0 || z == nullptr || zLen == nullptr || idLen < 0 ||
            idLen > SM2_MAX_USER_ID_LEN || (id == nullptr && idLen > 0))
            return;
        unsigned char digest[32];
        int n = SM2_do_sm3_id_point(key, keyLen, reinterpret_cast<const char*>(id), idLen, digest);
        if (n != 32) return;
        std::memcpy(z, digest, sizeof digest);
        *zLen = n;
    });
}

}  // extern "C"
