// Verification of a PKCS#7 SignedData over a transaction-data package. The signer's chain is
// checked against the trust store without exceptions, and every signature form is checked in
// full: SM2 over SM3(Z || package), the RSA double digest as a PKCS#1 type 1 block holding the
// DigestInfo prefix, H1 and H2, and OpenSSL's standard SignerInfo check for the rest.
#include "function.h"

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "AlgTables.h"
#include "ExportGuard.h"
#include "OsslCipher.h"
#include "OsslPtr.h"
#include "RunningDigest.h"
#include "TransData.h"
#include "sm/sm2_alg.h"
#include "sm/sm_openssl.h"

namespace OpenAlg {
namespace {

// Frees only the stack, not the certificates in it, which stay owned by the PKCS7; it serves as
// the deleter of the signer list.
void X_FreeX509Stack(STACK_OF(X509)* s) { sk_X509_free(s); }

// The package inside the content, parsed in the form its first byte announces.
class CPackage {
public:
    // The first byte selects the form: 0x11 means binary and the two characters '1' '1' mean text.
    // Any other start returns early, so the parser is never called and Ok() stays false.
    CPackage(const unsigned char* data, unsigned int len) : m_data(data), m_len(len) {
        if (len >= 1 && data[0] == 0x11)
            m_binary = true;
        else if (len >= 2 && data[0] == '1' && data[1] == '1')
            m_binary = false;
        else
            return;
        // outForm and prefix are out-parameters the parser needs; their values are not used here.
        int outForm = 0;
        unsigned int prefix = 0;
        // Ok() is true only when the parser returns exactly 1; on success it fills m_xml and
        // m_keyItem, which the destructor frees.
        m_ok = Tkvr::ZANBTransDataParse(m_binary ? Tkvr::TRANSDATA_BINARY : 0, data, len, &outForm, &m_xml,
                                        &m_xmlLen, &m_keyItem, &m_keyItemLen, &prefix) == 1;
    }
    // Also runs when the parser was never called; both pointers are then still null.
    ~CPackage() {
        Tkvr::ZANBTransDataFree(m_xml);
        Tkvr::ZANBTransDataFree(m_keyItem);
    }
    // Copying is deleted because two copies would free the same parser buffers twice.
    CPackage(const CPackage&) = delete;
    CPackage& operator=(const CPackage&) = delete;

    bool Ok() const { return m_ok; }
    bool Binary() const { return m_binary; }
    const unsigned char* Data() const { return m_data; }
    unsigned int Length() const { return m_len; }
    // Skips the fixed head of the key item, whose size depends on the form; KeyValueLength()
    // subtracts the same amount, so the pair always describes the same bytes.
    const unsigned char* KeyValue() const { return m_keyItem + Head(); }
    unsigned int KeyValueLength() const { return m_keyItemLen - Head(); }
    // Each output is written only when both its buffer and its length pointer are given, and each
    // gets a NUL after the reported length.
    void WriteOutputs(char* xml, int* xmlLen, char* keyInfo, int* keyInfoLen) const {
        if (xml != nullptr && xmlLen != nullptr) {
            std::memcpy(xml, m_xml, m_xmlLen);
            xml[m_xmlLen] = '\0';
            *xmlLen = int(m_xmlLen);
        }
        if (keyInfo != nullptr && keyInfoLen != nullptr) {
            std::memcpy(keyInfo, KeyValue(), KeyValueLength());
            keyInfo[KeyValueLength()] = '\0';
            *keyInfoLen = int(KeyValueLength());
        }
    }

private:
    unsigned int Head() const { return m_binary ? Tkvr::TLV_BINARY_HEAD : Tkvr::TLV_ASCII_HEAD; }

    const unsigned char* m_data;
    unsigned int m_len;
    bool m_binary = false;
    bool m_ok = false;
    unsigned char* m_xml = nullptr;
    unsigned int m_xmlLen = 0;
    unsigned char* m_keyItem = nullptr;
    unsigned int m_keyItemLen = 0;
};

// Maps the SignerInfo digest algorithm to a hash table entry; any other algorithm gives null.
const tagHashInfo* X_HashOfAlgorithm(const X509_ALGOR* alg) {
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    const int nid = OBJ_obj2nid(oid);
    // SM3's NID is not a compile-time constant, so it is tested before the switch; the NID_undef
    // guard keeps an unknown OID from matching when SM3 has no NID.
    if (nid != NID_undef && nid == SM3_nid()) return X_HashBySelector(OSSL_HASH_SM3);
    switch (nid) {
    case NID_md5: return X_HashBySelector(OSSL_HASH_MD5);
    case NID_sha1: return X_HashBySelector(OSSL_HASH_SHA1);
    case NID_sha256: return X_HashBySelector(OSSL_HASH_SHA256);
    case NID_sha384: return X_HashBySelector(OSSL_HASH_SHA384);
    case NID_sha512: return X_HashBySelector(OSSL_HASH_SHA512);
    default: return nullptr;
    }
}

// One-shot digest: the vector is sized to the hash length before Final writes into it.
std::vector<unsigned char> X_Digest(const tagHashInfo& hash, const unsigned char* data, size_t len) {
    std::vector<unsigned char> out(hash.size);
    auto digest = CRunningDigest::Create(hash.selector);
    digest->Update(data, len);
    digest->Final(out.data());
    return out;
}

// An RSA signature over two digests: the token signs DigestInfo-prefix || H1 || H2 with
// PKCS#1 type 1 padding, H1 the digest of the whole package, H2 that of the key information.
int PKCS7_signatureVerify_doublehash(PKCS7_SIGNER_INFO* si, X509* cert, const CPackage& package) {
    // Only a known non-SM3 digest together with an RSA key takes this path; anything else returns
    // 0.
    const tagHashInfo* hash = X_HashOfAlgorithm(si->digest_alg);
    EVP_PKEY* pkey = X509_get0_pubkey(cert);
    if (hash == nullptr || hash->selector == OSSL_HASH_SM3 || pkey == nullptr ||
        EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA)
        return 0;
    // The DigestInfo prefix is the encoding of a digest of this size, less the digest itself.
    std::vector<unsigned char> expected(hash->size + 64);
    // Encoding a placeholder digest of the right length yields a full DigestInfo, and cutting off
    // its last hash->size bytes leaves the prefix. For SHA-256 the 51-byte encoding leaves 19
    // bytes.
    int infoLen = 0;
    std::vector<unsigned char> zero(hash->size);
    if (!Ossl_DigestEncode(hash->selector, expected.data(), &infoLen, zero.data(), int(hash->size))) return 0;
    expected.resize(size_t(infoLen) - hash->size);
    // H1 covers all package bytes and H2 only the key value after its head; with SHA-256, expected
    // grows to 19 + 32 + 32 = 83 bytes.
    for (const auto& d : {X_Digest(*hash, package.Data(), package.Length()),
                          X_Digest(*hash, package.KeyValue(), package.KeyValueLength())})
        expected.insert(expected.end(), d.begin(), d.end());

    COsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    // The recovered data can be no longer than the modulus, so the key size bounds the buffer.
    std::vector<unsigned char> block(size_t(EVP_PKEY_get_size(pkey)));
    size_t blockLen = block.size();
    const ASN1_OCTET_STRING* sig = si->enc_digest;
    // verify_recover with PKCS#1 padding checks the type 1 block and returns only the bytes after
    // the padding, so the comparison below sees prefix || H1 || H2 directly.
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_verify_recover(ctx.get(), block.data(), &blockLen, ASN1_STRING_get0_data(sig),
                                size_t(ASN1_STRING_length(sig))) != 1)
        return 0;
    // Length and bytes must both match exactly; a longer or shorter payload fails.
    return blockLen == expected.size() && std::memcmp(block.data(), expected.data(), blockLen) == 0 ? 1 : 0;
}

// PKCS7_dataInit returns a BIO chain over the embedded content with a digest BIO for each digest
// algorithm.
int X_StandardSignerVerify(PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* cert) {
    BIO* chain = PKCS7_dataInit(p7, nullptr);
    if (chain == nullptr) return 0;
    char buf[4096];
    // Reading to the end pushes every content byte through the digest BIOs. PKCS7_signatureVerify
    // then takes the finished digest from the chain, so without this loop it would see a digest of
    // no data.
    while (BIO_read(chain, buf, sizeof buf) > 0) {
    }
    int ok = PKCS7_signatureVerify(chain, p7, si, cert) == 1 ? 1 : 0;
    BIO_free_all(chain);
    return ok;
}

int PKCS7_signatureVerify_vrx(PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* cert, const CPackage& package,
                              char* xml, int* xmlLen, char* keyInfo, int* keyInfoLen) {
    if (!PKCS7_type_is_signed(p7) && !PKCS7_type_is_signedAndEnveloped(p7)) return 0;
    if (!package.Ok()) return 0;
    package.WriteOutputs(xml, xmlLen, keyInfo, keyInfoLen);
    // Dispatch: an SM3 digest means SM2 over the raw package. Otherwise a text package takes the
    // double-hash RSA form and a binary one the standard SignerInfo check, so an unknown digest
    // fails for text but still reaches the standard check for binary.
    const tagHashInfo* hash = X_HashOfAlgorithm(si->digest_alg);
    if (hash != nullptr && hash->selector == OSSL_HASH_SM3) {
        const ASN1_OCTET_STRING* sig = si->enc_digest;
        // The SM2 signature is checked over the package bytes themselves with the default ID, not
        // over any signed attributes.
        return SM2_verify_message(cert, SM2_DEFAULT_USER_ID, SM2_DEFAULT_USER_ID_LEN, package.Data(),
                                  int(package.Length()), ASN1_STRING_get0_data(sig),
                                  unsigned(ASN1_STRING_length(sig)));
    }
    if (!package.Binary()) return PKCS7_signatureVerify_doublehash(si, cert, package);
    return X_StandardSignerVerify(p7, si, cert);
}

// A fresh store context per signer; the message's own certificates serve as untrusted
// intermediates for path building.
bool X_ChainTrusted(X509_STORE* store, X509* signer, STACK_OF(X509)* untrusted, STACK_OF(X509_CRL)* crls) {
    COsslPtr<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, signer, untrusted) != 1) return false;
    // Applies the verification parameters of the S/MIME signing purpose.
    X509_STORE_CTX_set_default(ctx.get(), "smime_sign");
    // CRLs are handed over only when the message carries them.
    if (crls != nullptr) X509_STORE_CTX_set0_crls(ctx.get(), crls);
    return X509_verify_cert(ctx.get()) == 1;
}

// Certificates signed with SM2 are checked with the GM/T 0009 default ID, which OpenSSL 3.0
// does not assume by itself.
void X_SetSm2Ids(STACK_OF(X509)* certs) {
    // Only certificates signed with SM2-with-SM3 that have no distinguishing ID yet are changed,
    // so repeated calls add nothing. A null stack counts below zero and skips the loop.
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509* cert = sk_X509_value(certs, i);
        if (X509_get_signature_nid(cert) != SM2_SM3_nid() || X509_get0_distinguishing_id(cert) != nullptr) continue;
        ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
        if (id == nullptr) continue;
        // On success set0 hands the octet string to the certificate; on failure it is freed here.
        if (ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(SM2_DEFAULT_USER_ID),
                                  SM2_DEFAULT_USER_ID_LEN) == 1)
            X509_set0_distinguishing_id(cert, id);
        else
            ASN1_OCTET_STRING_free(id);
    }
}

}  // namespace

// The caller owns the store; null if allocation or loading the default paths fails.
X509_STORE* create_store() {
    X509_STORE* store = X509_STORE_new();
    if (store != nullptr && X509_STORE_set_default_paths(store) != 1) {
        X509_STORE_free(store);
        store = nullptr;
    }
    return store;
}

int PKCS7_verify_zanb(PKCS7* p7, X509_STORE* store, char* xml, int* xmlLen, char* keyInfo, int* keyInfoLen) {
    // Only attached SignedData is accepted; a detached signature fails at once.
    if (p7 == nullptr || store == nullptr || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr ||
        PKCS7_get_detached(p7))
        return 0;
    PKCS7* inner = p7->d.sign->contents;
    // The signed content must be a plain data object with an octet string.
    if (inner == nullptr || !PKCS7_type_is_data(inner) || inner->d.data == nullptr) return 0;
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
    if (sk_PKCS7_SIGNER_INFO_num(infos) <= 0) return 0;
    // Signer certificates are found among the message's own certificates, with no extra stack and
    // no flags, in SignerInfo order. The stack is owned here, but its certificates stay in p7.
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
    if (signers == nullptr) return 0;
    COsslPtr<STACK_OF(X509), X_FreeX509Stack> signersOwner(signers);
    STACK_OF(X509)* bag = p7->d.sign->cert;
    // IDs are set before chain building so that SM2-signed certificates in the chain verify with
    // the default ID.
    X_SetSm2Ids(bag);
    // Every signer chain must verify before any signature is checked; the first failure returns 0.
    for (int i = 0; i < sk_X509_num(signers); ++i)
        if (!X_ChainTrusted(store, sk_X509_value(signers, i), bag, p7->d.sign->crl)) return 0;

    const ASN1_OCTET_STRING* content = inner->d.data;
    // The package points into the content octet string, so p7 must outlive it.
    CPackage package(ASN1_STRING_get0_data(content), unsigned(ASN1_STRING_length(content)));
    // SignerInfo i is paired with signer certificate i, and every one must verify; the outputs are
    // rewritten on each pass from the same package.
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i)
        if (!PKCS7_signatureVerify_vrx(p7, sk_PKCS7_SIGNER_INFO_value(infos, i), sk_X509_value(signers, i),
                                       package, xml, xmlLen, keyInfo, keyInfoLen))
            return 0;
    return 1;
}

int P7_verify(const unsigned char* der, int len, X509_STORE* store, char* xml, int* xmlLen, char* keyInfo,
              int* keyInfoLen) {
    // Null data or a non-positive length fails before parsing.
    if (der == nullptr || len <= 0) return 0;
    const unsigned char* p = der;
    // d2i advances p, which is why a copy of der is passed; the PKCS7 is freed on return.
    COsslPtr<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &p, len));
    if (!p7) return 0;
    return PKCS7_verify_zanb(p7.get(), store, xml, xmlLen, keyInfo, keyInfoLen);
}

}  // namespace OpenAlg

using namespace OpenAlg;

// Returns -1 when the text is null or empty, 0 on any other failure, and otherwise the result of
// P7_verify.
extern "C" int Ossl_PKCS7_Verify(const char* b64, char* xml, int* xmlLen, char* keyInfo, int* keyInfoLen) {
    return X_NoThrow(0, [&] {
        const size_t textLen = b64 != nullptr ? std::strlen(b64) : 0;
        if (textLen == 0) return -1;
        // Longer text could not be passed through the int length of the decoder.
        if (textLen > 0x7FFFFFFF) return 0;
        // Base64 decoding never yields more bytes than characters, so textLen bytes are enough.
        std::vector<unsigned char> der(textLen);
        int derLen = 0;
        if (!Ossl_Base64Decode(b64, int(textLen), der.data(), &derLen)) return 0;
        // A fresh trust store is loaded for each call and freed when it returns.
        COsslPtr<X509_STORE, X509_STORE_free> store(create_store());
        if (!store) return 0;
        return P7_verify(der.data(), derLen, store.get(), xml, xmlLen, keyInfo, keyInfoLen);
    });
}
