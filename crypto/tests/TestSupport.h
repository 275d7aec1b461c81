// Helpers of the crypto tests: hex, scratch folders, the openssl command line as an outside
// oracle, and keys and certificates made on the fly.
#ifndef ZANB_CRYPTO_TESTS_TESTSUPPORT_H
#define ZANB_CRYPTO_TESTS_TESTSUPPORT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "qlbtest/bytes.h"

namespace TestSupport {

using QLBTest::Bytes;

inline Bytes Hex(const std::string& text) { return QLBTest::FromHex(text); }  // spaces are ignored
inline std::string ToHex(const unsigned char* p, size_t n) { return QLBTest::ToHex(p, n); }
inline std::string ToHex(const Bytes& b) { return QLBTest::ToHex(b); }
Bytes Text(const std::string& s);

// A private folder under TMPDIR (or /tmp), removed with everything in it.
class CTempDir {
public:
    CTempDir();
    ~CTempDir();
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);

struct tagRun {
    int status;
    std::string output;
};
// Runs a shell command line (stdout and stderr captured together).
tagRun RunCommand(const std::string& command);

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
typedef std::unique_ptr<EVP_PKEY, PkeyFree> PkeyPtr;
typedef std::unique_ptr<X509, X509Free> X509Ptr;

PkeyPtr NewRsaKey(int bits);
PkeyPtr NewSm2Key();
// A certificate for key, signed by issuerKey (self-signed when issuer is null). SM2 issuers sign
// with SM3 and the default user ID; others with SHA-256.
X509Ptr NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                const Bytes& serial = {0x01});
Bytes Der(X509* cert);
// A big-number parameter of a key ("n", "d", "priv", ...), big-endian without leading zeros.
Bytes BnParam(EVP_PKEY* key, const char* name);
struct EcKeyFree {
    void operator()(EC_KEY* k) const;
};
typedef std::unique_ptr<EC_KEY, EcKeyFree> EcKeyPtr;
// Our SM2 key (SM2 method attached) for an OpenSSL SM2 key pair.
EcKeyPtr OurSm2Key(EVP_PKEY* pkey, bool withPrivate);
// r || s (32 bytes each) of our SM2 signature over the digest e.
Bytes Sm2SignRS(EC_KEY* key, const Bytes& e);
Bytes RsaModulus(EVP_PKEY* key);
Bytes Sm2PointXY(EVP_PKEY* key);  // X || Y, 64 bytes
Bytes Sm2Private(EVP_PKEY* key);  // d, 32 bytes
std::string Pem(X509* cert);
std::string PrivatePem(EVP_PKEY* key);
// PKCS#1 v1.5 signature of a DigestInfo block with the private key (raw RSA with type 1 pad).
Bytes RsaSignBlock(EVP_PKEY* key, const Bytes& block);

}  // namespace TestSupport

#endif
