/*
 * Wraps OpenSSL for the token: ECB ciphers for the channel, random bytes, RSA key generation,
 * PKCS#1 v1.5 decryption, the public key's parts, and PEM round trips. All of them use one
 * process-wide library context, loaded with both the default and the legacy provider so that DES
 * is found. Failure shows as false, a null key or an empty string. EcbCrypt and the RSA decryption
 * change their output only on success, and wipe its old contents first.
 */
#include "vtoken/Crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <mutex>

namespace VToken {

void SPKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

struct SProviders {
    OSSL_LIB_CTX* ctx = nullptr;
    EVP_CIPHER* des = nullptr;
    EVP_CIPHER* des3 = nullptr;
    EVP_CIPHER* aes = nullptr;
};

// Built once and kept for the life of the process: the fetched ciphers are shared by every
// token and every thread, and freeing them from a static destructor races OpenSSL's own exit.
const SProviders& X_Providers()
{
    static SProviders* s_p = [] {
        auto* p = new SProviders;
        p->ctx = OSSL_LIB_CTX_new();
        // If the context cannot be made, every cipher pointer stays null and EcbCrypt fails for
        // all algorithms.
        if (p->ctx) {
            OSSL_PROVIDER_load(p->ctx, "default");
            // DES-ECB comes from the legacy provider; if it cannot be fetched, only the DES
            // algorithms fail.
            OSSL_PROVIDER_load(p->ctx, "legacy");
            p->des = EVP_CIPHER_fetch(p->ctx, "DES-ECB", nullptr);
            p->des3 = EVP_CIPHER_fetch(p->ctx, "DES-EDE-ECB", nullptr);
            p->aes = EVP_CIPHER_fetch(p->ctx, "AES-128-ECB", nullptr);
        }
        return p;
    }();
    return *s_p;
}

struct SCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct SPKeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

bool EcbCrypt(EEcb alg, bool encrypt, bool padding, const uint8_t* key, const Bytes& in, Bytes& out)
{
    const SProviders& p = X_Providers();
    // Any EEcb other than kDes and kDes3TwoKey is treated as AES-128.
    const EVP_CIPHER* cipher = alg == EEcb::kDes ? p.des : alg == EEcb::kDes3TwoKey ? p.des3 : p.aes;
    if (!cipher)
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, SCipherCtxFree> c(EVP_CIPHER_CTX_new());
    if (!c || EVP_CipherInit_ex2(c.get(), cipher, key, nullptr, encrypt ? 1 : 0, nullptr) != 1)
        return false;
    // With padding off, the input must be a whole number of blocks or the final step fails. Set-up
    // enciphers a 16-byte key this way.
    EVP_CIPHER_CTX_set_padding(c.get(), padding ? 1 : 0);
    // The 32 spare bytes exceed the one extra block that padding can add, whether blocks are 8 or
    // 16 bytes.
    Bytes buf(in.size() + 32);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(c.get(), buf.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(c.get(), buf.data() + n1, &n2) != 1) {
        Wipe(buf);
        return false;
    }
    buf.resize(static_cast<size_t>(n1 + n2));
    Wipe(out);
    out.swap(buf);
    return true;
}

bool RandomBytes(uint8_t* out, size_t len)
{
    return RAND_bytes_ex(X_Providers().ctx, out, len, 0) == 1;
}

PKeyPtr GenerateRsa(int bits)
{
    std::unique_ptr<EVP_PKEY_CTX, SPKeyCtxFree> c(
        EVP_PKEY_CTX_new_from_name(X_Providers().ctx, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!c || EVP_PKEY_keygen_init(c.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(c.get(), bits) != 1 ||
        EVP_PKEY_generate(c.get(), &key) != 1)
        return PKeyPtr();
    return PKeyPtr(key);
}

bool RsaPrivateDecryptPkcs1(EVP_PKEY* key, const Bytes& in, Bytes& out)
{
    std::unique_ptr<EVP_PKEY_CTX, SPKeyCtxFree> c(
        EVP_PKEY_CTX_new_from_pkey(X_Providers().ctx, key, nullptr));
    if (!c || EVP_PKEY_decrypt_init(c.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) != 1)
        return false;
    size_t len = 0;
    // The first call, with no buffer, only reports the largest plaintext size. The second call
    // fills the buffer and sets len to the real size, e.g. 16 for a channel local key.
    if (EVP_PKEY_decrypt(c.get(), nullptr, &len, in.data(), in.size()) != 1)
        return false;
    Bytes buf(len);
    if (EVP_PKEY_decrypt(c.get(), buf.data(), &len, in.data(), in.size()) != 1) {
        Wipe(buf);
        return false;
    }
    buf.resize(len);
    Wipe(out);
    out.swap(buf);
    return true;
}

static bool X_BnParam(EVP_PKEY* key, const char* name, Bytes& out)
{
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return false;
    // BN_bn2bin writes big-endian with no leading zeros, so the exponent 65537 comes out as the
    // three bytes 01 00 01.
    out.assign(static_cast<size_t>(BN_num_bytes(bn)), 0);
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return true;
}

bool RsaPublicParts(EVP_PKEY* key, Bytes& modulus, Bytes& exponent)
{
    return X_BnParam(key, OSSL_PKEY_PARAM_RSA_N, modulus) && X_BnParam(key, OSSL_PKEY_PARAM_RSA_E, exponent);
}

std::string RsaToPem(EVP_PKEY* key)
{
    // A secure-heap memory BIO holds the private key text, written unencrypted with no cipher and
    // no pass phrase. Any failure gives an empty string.
    BIO* bio = BIO_new(BIO_s_secmem());
    if (!bio)
        return {};
    std::string pem;
    if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        pem.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
    return pem;
}

PKeyPtr RsaFromPem(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
        return PKeyPtr();
    // Read in the shared context without a pass phrase. Text that does not parse gives a null
    // pointer.
    EVP_PKEY* key = PEM_read_bio_PrivateKey_ex(bio, nullptr, nullptr, nullptr, X_Providers().ctx, nullptr);
    BIO_free(bio);
    return PKeyPtr(key);
}

}  // namespace VToken
