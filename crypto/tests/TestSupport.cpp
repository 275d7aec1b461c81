/*
 * Implements the test helpers: scratch folders, file and shell I/O, and keys and certificates made
 * through OpenSSL's EVP interface. Keys come from EVP_PKEY_Q_keygen. OurSm2Key and the Sm2 helpers
 * read the public point and private scalar back out to build or feed the EC_KEY our SM2 code works
 * on. NewCert picks SM2 with SM3 or RSA with SHA-256 by the signer's type, so certificates of both
 * kinds can chain to one another.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY: our SM2 works on EC keys
#include "TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <sys/wait.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "sm/sm2_alg.h"

namespace TestSupport {

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// mkdtemp rewrites the trailing XXXXXX in place, so the template goes into a writable
// NUL-terminated buffer. On failure the constructor throws, and no object is left to clean up.
CTempDir::CTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/zanb-crypto-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = buf.data();
}

CTempDir::~CTempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(m_path, ec);
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened reads as an empty vector.
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

tagRun RunCommand(const std::string& command) {
    tagRun r{-1, ""};
    // stderr is merged into the pipe, so output holds both streams as the command wrote them.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int status = pclose(p);
    // status is −1 when popen fails or the child did not exit normally, for example when killed by
    // a signal; otherwise it is the exit code.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

PkeyPtr NewRsaKey(int bits) { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits))); }

PkeyPtr NewSm2Key() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

X509Ptr NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                const Bytes& serial) {
    X509Ptr cert(X509_new());
    // Version value 2 is X.509 v3, which the basic constraints extension requires.
    X509_set_version(cert.get(), 2);
    BIGNUM* sn = BN_bin2bn(serial.data(), int(serial.size()), nullptr);
    BN_to_ASN1_INTEGER(sn, X509_get_serialNumber(cert.get()));
    BN_free(sn);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // With no issuer, the subject name is also the issuer name and the certificate is self-signed.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    // Valid from one hour ago to ten years on: 3600 × 24 × 365 × 10 = 315,360,000 seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365 * 10);
    X509_set_pubkey(cert.get(), key);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    X509_add_ext(cert.get(), bc, -1);
    X509_EXTENSION_free(bc);
    EVP_PKEY* signer = issuerKey != nullptr ? issuerKey : key;
    if (EVP_PKEY_is_a(signer, "SM2")) {
        EVP_MD_CTX* mctx = EVP_MD_CTX_new();
        // SM2 signing reads the user ID from the key context. The context is attached to mctx
        // before EVP_DigestSignInit so the init uses it and its ID.
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, signer, nullptr);
        EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
        EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
        EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, signer);
        X509_sign_ctx(cert.get(), mctx);
        EVP_MD_CTX_free(mctx);
        EVP_PKEY_CTX_free(pctx);
    } else {
        X509_sign(cert.get(), signer, EVP_sha256());
    }
    return cert;
}

Bytes Der(X509* cert) {
    unsigned char* buf = nullptr;
    int len = i2d_X509(cert, &buf);
    // A negative length from i2d_X509 gives an empty result instead of a negative range.
    Bytes out(buf, buf + (len > 0 ? len : 0));
    OPENSSL_free(buf);
    return out;
}

Bytes BnParam(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    // BN_num_bytes has no leading zeros, so the length varies with the value.
    Bytes out(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
}

Bytes RsaModulus(EVP_PKEY* key) { return BnParam(key, OSSL_PKEY_PARAM_RSA_N); }

void EcKeyFree::operator()(EC_KEY* k) const { EC_KEY_free(k); }

EcKeyPtr OurSm2Key(EVP_PKEY* pkey, bool withPrivate) {
    EC_KEY* key = OpenAlg::SM2_KEY_new();
    unsigned char pub[65];
    size_t len = 0;
    // The public key comes out as 65 bytes, 0x04 || X || Y. o2i_ECPublicKey needs the key to carry
    // a group already, which SM2_KEY_new supplies.
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len);
    const unsigned char* p = pub;
    o2i_ECPublicKey(&key, &p, long(len));
    if (withPrivate) {
        BIGNUM* d = nullptr;
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
        EC_KEY_set_private_key(key, d);
        // EC_KEY_set_private_key keeps its own copy, so d is wiped and freed here.
        BN_clear_free(d);
    }
    return EcKeyPtr(key);
}

Bytes Sm2SignRS(EC_KEY* key, const Bytes& e) {
    // Each half is left-padded to 32 bytes, so r || s is always 64 bytes.
    ECDSA_SIG* sig = OpenAlg::sm2_do_sign(e.data(), int(e.size()), nullptr, nullptr, key);
    Bytes rs(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return rs;
}

Bytes Sm2PointXY(EVP_PKEY* key) {
    unsigned char buf[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len);
    // Drops the leading form byte of the uncompressed point, leaving X || Y.
    return Bytes(buf + 1, buf + len);
}

Bytes Sm2Private(EVP_PKEY* key) {
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    Bytes out(32);
    BN_bn2binpad(d, out.data(), 32);
    BN_clear_free(d);
    return out;
}

std::string Pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // Memory-BIO data carries no terminating NUL, so the returned length bounds the copy.
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, size_t(len));
    BIO_free(bio);
    return out;
}

std::string PrivatePem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, size_t(len));
    BIO_free(bio);
    return out;
}

Bytes RsaSignBlock(EVP_PKEY* key, const Bytes& block) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    // With PKCS#1 padding and no digest set, the block is padded and signed as given, so the
    // caller supplies any DigestInfo itself.
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    size_t len = size_t(EVP_PKEY_get_size(key));
    Bytes out(len);
    // A failed sign sets len to 0, so an empty vector comes back.
    if (EVP_PKEY_sign(ctx, out.data(), &len, block.data(), block.size()) != 1) len = 0;
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

}  // namespace TestSupport
