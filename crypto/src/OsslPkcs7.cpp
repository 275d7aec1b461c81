/*
 * Builds and reads PKCS#7 SignedData around a signature made elsewhere. CPkcs7 in FORM_SIGNEDDATA
 * assembles the DER by hand: MakeSignedData runs SetSignMdAlg, SetSignContent, SetSignCert and
 * SetSignerInfo in that order, and each stores one encoded field. SignedDataContent joins those
 * fields at output time. SetSignerInfo parses the signer certificate through CCert to take its
 * issuer name and serial number. Ossl_PackP7 builds a similar structure through OpenSSL's PKCS7
 * objects instead. GetCertFromP7B_DER walks the certificates of a PKCS#7, or a lone certificate,
 * looking for one whose public key bytes equal the caller's key.
 */
#include "OsslPkcs7.h"

#include <cstring>
#include <memory>

#include <openssl/pkcs7.h>

#include "AlgTables.h"
#include "ExportGuard.h"
#include "OsslCipher.h"
#include "OsslPtr.h"

namespace OpenAlg {
namespace {

// Copies n bytes from p into a new buffer.
CDer X_Bytes(const unsigned char* p, size_t n) { return CDer(p, p + n); }

// i2d allocates buf itself; on failure the result is empty, and freeing a null buf is allowed.
CDer X_ToDer(const X509_NAME* name) {
    unsigned char* buf = nullptr;
    int len = i2d_X509_NAME(name, &buf);
    CDer out;
    if (len > 0) out.assign(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}

// True only when the issuer and subject encode to the same bytes; an issuer that fails to encode
// counts as not self-issued.
bool X_SelfIssued(X509* cert) {
    CDer issuer = X_ToDer(X509_get_issuer_name(cert));
    return !issuer.empty() && issuer == X_ToDer(X509_get_subject_name(cert));
}

}  // namespace

// ---- CCert ----------------------------------------------------------------------------------

CCert::CCert(const unsigned char* der, int len) : m_cert(nullptr) {
    // m_cert stays null for empty input or bad DER, and the getters then return -1.
    if (der != nullptr && len > 0) {
        const unsigned char* p = der;
        m_cert = d2i_X509(nullptr, &p, len);
    }
}

CCert::~CCert() { X509_free(m_cert); }

// Returns only the content octets of the INTEGER, so SetSignerInfo can add its own header.
// Example: 02 01 05 gives 05; with a long length such as 02 81 81, the tag and two length octets
// are skipped, 3 bytes in all.
int CCert::GetSerialNumber(CDer& out) const {
    if (m_cert == nullptr) return -1;
    unsigned char* buf = nullptr;
    int len = i2d_ASN1_INTEGER(X509_get0_serialNumber(m_cert), &buf);
    if (len <= 0) return -1;
    // Skip the tag and the length octets.
    const unsigned char* p = buf + 1;
    // This counts the length octets: one in the short form, or one plus the count held in the low
    // seven bits in the long form.
    size_t content = (*p & 0x80) ? 1 + (*p & 0x7F) : 1;
    out.assign(buf + 1 + content, buf + len);
    OPENSSL_free(buf);
    return int(out.size());
}

// Returns the issuer Name's DER as it is, or -1 when it cannot be encoded.
int CCert::GetIssuer(CDer& out) const {
    if (m_cert == nullptr) return -1;
    out = X_ToDer(X509_get_issuer_name(m_cert));
    return out.empty() ? -1 : int(out.size());
}

// Compares fixed prefixes in the subject key bit string. It yields a 128- or 256-byte modulus
// after the matching RSA prefix, or the 64 bytes after a leading 0x04; any other form leaves key
// null and the length 0. key points into cert, so it is valid only while cert lives.
void X_RawPublicKey(X509* cert, const unsigned char** key, size_t* keyLen) {
    static const unsigned char kRsa1024[] = {0x30, 0x81, 0x89, 0x02, 0x81, 0x81, 0x00};
    static const unsigned char kRsa2048[] = {0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00};
    *key = nullptr;
    *keyLen = 0;
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
    if (bits == nullptr) return;
    const unsigned char* p = ASN1_STRING_get0_data(bits);
    const size_t n = size_t(ASN1_STRING_length(bits));
    // Every prefix and key is looked at only when the bit string really holds it.
    if (n >= sizeof kRsa1024 + 128 && std::memcmp(p, kRsa1024, sizeof kRsa1024) == 0) {
        *key = p + sizeof kRsa1024;
        *keyLen = 128;
    } else if (n >= sizeof kRsa2048 + 256 && std::memcmp(p, kRsa2048, sizeof kRsa2048) == 0) {
        *key = p + sizeof kRsa2048;
        *keyLen = 256;
    } else if (n >= 65 && p[0] == 0x04) {
        *key = p + 1;
        *keyLen = 64;
    }
}

// ---- CPkcs7 ---------------------------------------------------------------------------------

CPkcs7::CPkcs7(int form) : m_form(form) {
    // Other forms leave every field empty, so GetLength gives 0 and GetBytes gives false for them.
    if (form == FORM_SIGNEDDATA) {
        m_outerType = X_Bytes(kDerOidSignedData, sizeof kDerOidSignedData);
        m_version = {0x02, 0x01, 0x01};
        m_innerType = X_Bytes(kDerOidData, sizeof kDerOidData);
    }
}

bool CPkcs7::MakeSignedData(unsigned int hash, const unsigned char* content, int contentLen,
                            const unsigned char* cert, int certLen, const unsigned char* sig, int sigLen) {
    // && stops at the first failing step, and fields set before it keep their new values.
    return SetSignMdAlg(hash) && SetSignContent(content, contentLen) && SetSignCert(cert, certLen) &&
           SetSignerInfo(hash, cert, certLen, sig, sigLen);
}

bool CPkcs7::SetSignMdAlg(unsigned int hash) {
    const tagHashInfo* info = X_HashByPkcs7Type(hash);
    if (info == nullptr) return false;
    CDer alg = X_Bytes(info->algId, info->algIdLen);
    m_digestAlgorithms = X_DerWrap(0x31, {&alg});
    return true;
}

bool CPkcs7::SetSignContent(const unsigned char* content, int contentLen) {
    // With content, an OCTET STRING under an explicit [0] sits inside the ContentInfo; null or
    // empty content leaves only the content type, making the data detached.
    if (content != nullptr && contentLen >= 1) {
        CDer octets;
        X_DerAppendHeader(octets, 0x04, size_t(contentLen));
        X_DerAppend(octets, content, size_t(contentLen));
        CDer explicitContent = X_DerWrap(0xA0, {&octets});
        m_contentInfo = X_DerWrap(0x30, {&m_innerType, &explicitContent});
    } else {
        m_contentInfo = X_DerWrap(0x30, {&m_innerType});
    }
    return true;
}

// The certificate bytes are copied under the [0] tag without being parsed; SetSignerInfo parses
// the same bytes later.
bool CPkcs7::SetSignCert(const unsigned char* cert, int certLen) {
    if (cert == nullptr || certLen <= 0) return false;
    m_certificates.clear();
    X_DerAppendHeader(m_certificates, 0xA0, size_t(certLen));
    X_DerAppend(m_certificates, cert, size_t(certLen));
    return true;
}

bool CPkcs7::SetSignerInfo(unsigned int hash, const unsigned char* cert, int certLen,
                           const unsigned char* sig, int sigLen) {
    // Parsing the same certificate again here means bad DER makes GetIssuer fail, which returns
    // false.
    CCert parsed(cert, certLen);
    const tagHashInfo* info = X_HashByPkcs7Type(hash);
    CDer issuer, serial;
    if (info == nullptr || sig == nullptr || sigLen <= 0 || parsed.GetIssuer(issuer) < 0 ||
        parsed.GetSerialNumber(serial) < 0)
        return false;
    // The serial content gets its INTEGER header back, so it matches the certificate's own
    // encoding.
    CDer serialInteger;
    X_DerAppendHeader(serialInteger, 0x02, serial.size());
    X_DerAppend(serialInteger, serial);
    m_issuerAndSerial = X_DerWrap(0x30, {&issuer, &serialInteger});
    m_digestAlgorithm = X_Bytes(info->algId, info->algIdLen);

    CDer signatureValue;
    // The SM2 identifier is used only for SM3 with exactly 64 bytes; any other hash or length
    // takes the RSA identifier and copies sig as it is.
    if (sigLen == 64 && hash == SM3) {
        // r and s as minimal INTEGERs: strict DER readers refuse the fixed-width form.
        m_digestEncryptionAlgorithm = X_Bytes(kDerSm2Algorithm, sizeof kDerSm2Algorithm);
        signatureValue = X_DerSm2Signature(sig, sig + 32, 32);
    } else {
        m_digestEncryptionAlgorithm = X_Bytes(kDerRsaEncryption, sizeof kDerRsaEncryption);
        signatureValue = X_Bytes(sig, size_t(sigLen));
    }
    m_encryptedDigest.clear();
    X_DerAppendHeader(m_encryptedDigest, 0x04, signatureValue.size());
    X_DerAppend(m_encryptedDigest, signatureValue);

    // SignerInfo reuses m_version, so it carries version 1, the same as SignedData.
    CDer signerInfo = X_DerWrap(0x30, {&m_version, &m_issuerAndSerial, &m_digestAlgorithm,
                                       &m_digestEncryptionAlgorithm, &m_encryptedDigest});
    m_signerInfos = X_DerWrap(0x31, {&signerInfo});
    return true;
}

// Fields go in the order version, digestAlgorithms, contentInfo, certificates, signerInfos;
// m_certificates already carries its [0] tag.
CDer CPkcs7::SignedDataContent() const {
    CDer signedData = X_DerWrap(0x30, {&m_version, &m_digestAlgorithms, &m_contentInfo,
                                       &m_certificates, &m_signerInfos});
    CDer explicitContent = X_DerWrap(0xA0, {&signedData});
    return X_DerWrap(0x30, {&m_outerType, &explicitContent});
}

int CPkcs7::GetLength() const {
    // Builds the whole structure just to measure it.
    return m_form == FORM_SIGNEDDATA ? int(SignedDataContent().size()) : 0;
}

// A null out only reports the length and returns true, and a capacity of 0 skips the size check;
// Ossl_PKCS7_Sign relies on both.
bool CPkcs7::GetBytes(unsigned char* out, int* len, int capacity) const {
    if (len == nullptr || m_form != FORM_SIGNEDDATA) return false;
    CDer der = SignedDataContent();
    *len = int(der.size());
    if (out == nullptr) return true;
    if (capacity != 0 && capacity < *len) return false;
    std::memcpy(out, der.data(), der.size());
    return !der.empty();
}

// *outLen carries the capacity in and the needed length out; a null out asks for the size and
// still counts as found. A PKCS#7 is tried first, and a lone certificate only if that parse fails.
uint32_t CPkcs7::GetCertFromP7B_DER(const unsigned char* der, int derLen, const unsigned char* key,
                                    int keyLen, unsigned char* out, unsigned int* outLen) const {
    if (der == nullptr || derLen <= 0 || key == nullptr || keyLen <= 0 || outLen == nullptr)
        return P7_NOT_FOUND;
    auto matches = [&](X509* cert) {
        const unsigned char* raw = nullptr;
        size_t rawLen = 0;
        X_RawPublicKey(cert, &raw, &rawLen);
        return rawLen != 0 && rawLen == size_t(keyLen) && std::memcmp(raw, key, rawLen) == 0;
    };
    auto hand = [&](const unsigned char* bytes, unsigned int len) {
        const unsigned int capacity = *outLen;
        *outLen = len;
        if (out == nullptr) return P7_FOUND;
        if (capacity < len) return P7_BUFFER_TOO_SMALL;
        std::memcpy(out, bytes, len);
        return P7_FOUND;
    };

    const unsigned char* p = der;
    COsslPtr<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &p, derLen));
    if (p7) {
        STACK_OF(X509)* certs = nullptr;
        if (PKCS7_type_is_signed(p7.get()) && p7->d.sign != nullptr)
            certs = p7->d.sign->cert;
        else if (PKCS7_type_is_signedAndEnveloped(p7.get()) && p7->d.signed_and_enveloped != nullptr)
            certs = p7->d.signed_and_enveloped->cert;
        // sk_X509_num returns -1 for a null stack, so a PKCS#7 of another type, or one without
        // certificates, gives not found.
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            X509* cert = sk_X509_value(certs, i);
            // Self-issued certificates are skipped even when their key matches; the first match is
            // returned and the rest are never looked at.
            if (X_SelfIssued(cert) || !matches(cert)) continue;
            unsigned char* buf = nullptr;
            int len = i2d_X509(cert, &buf);
            uint32_t r = len > 0 ? hand(buf, unsigned(len)) : P7_NOT_FOUND;
            OPENSSL_free(buf);
            return r;
        }
        return P7_NOT_FOUND;
    }
    p = der;
    COsslPtr<X509, X509_free> single(d2i_X509(nullptr, &p, derLen));
    // For a lone certificate the caller's bytes are handed back as they came, all derLen of them.
    if (single && matches(single.get())) return hand(der, unsigned(derLen));
    return P7_NOT_FOUND;
}

}  // namespace OpenAlg

// ---- exports --------------------------------------------------------------------------------

using namespace OpenAlg;

extern "C" {

int Ossl_PKCS7_Sign(OSSL_HASHTYPE type, const unsigned char* content, int contentLen,
                    const unsigned char* sig, int sigLen, const unsigned char* cert, int certLen,
                    unsigned char** p7, int* p7Len) {
    return X_NoThrow(0, [&] {
        if (p7 == nullptr || p7Len == nullptr) return 0;
        const tagHashInfo* info = X_HashBySelector(type);
        // An unknown selector falls back to SHA1.
        const unsigned int hash = info != nullptr ? info->pkcs7Type : unsigned(CPkcs7::SHA1);
        CPkcs7 builder(CPkcs7::FORM_SIGNEDDATA);
        if (!builder.MakeSignedData(hash, content, contentLen, cert, certLen, sig, sigLen)) return 0;
        int len = 0;
        // The first call only measures; the second fills a buffer of exactly that size.
        if (!builder.GetBytes(nullptr, &len, 0) || len <= 0) return 0;
        std::unique_ptr<unsigned char[]> buf(new unsigned char[size_t(len)]);
        if (!builder.GetBytes(buf.get(), &len, len)) return 0;
        *p7 = buf.release();
        *p7Len = len;
        return 1;
    });
}

void Ossl_PKCS7_free(unsigned char* p7) { delete[] p7; }

int Ossl_PackP7(const unsigned char* cert, int certLen, const unsigned char* sig, int sigLen,
                unsigned char* out, unsigned int* outLen, const unsigned char* content,
                unsigned int contentLen) {
    return X_NoThrow(0, [&] {
        if (cert == nullptr || certLen <= 0 || sig == nullptr || sigLen < 0 || outLen == nullptr) return 0;
        CCert parsed(cert, certLen);
        COsslPtr<PKCS7, PKCS7_free> p7(PKCS7_new());
        // Setting the signed type creates d.sign, which the later steps write into; its version is
        // set to 1.
        if (!parsed.Ok() || !p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed) ||
            !ASN1_INTEGER_set(p7->d.sign->version, 1) || !PKCS7_add_certificate(p7.get(), parsed.Get()))
            return 0;

        PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
        if (si == nullptr) return 0;
        // siOwner frees si on every early return until PKCS7_add_signer succeeds.
        COsslPtr<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free> siOwner(si);
        ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(parsed.Get()));
        if (serial == nullptr) return 0;
        // The default serial is freed and replaced by a copy of the certificate's serial.
        ASN1_INTEGER_free(si->issuer_and_serial->serial);
        si->issuer_and_serial->serial = serial;
        // The algorithm identifiers are always SHA-1 and rsaEncryption whatever sig is; sig is
        // stored unchanged as the encrypted digest.
        if (!ASN1_INTEGER_set(si->version, 1) ||
            !X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(parsed.Get())) ||
            !X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(NID_sha1), V_ASN1_NULL, nullptr) ||
            !X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr) ||
            !ASN1_STRING_set(si->enc_digest, sig, sigLen) || !PKCS7_add_signer(p7.get(), si))
            return 0;
        siOwner.release();  // the PKCS#7 owns it now

        // The content type is data; non-empty content is stored, otherwise the data is removed so
        // that the content is detached.
        if (!PKCS7_content_new(p7.get(), NID_pkcs7_data)) return 0;
        if (content != nullptr && contentLen != 0) {
            ASN1_OCTET_STRING* data = p7->d.sign->contents->d.data;
            if (data == nullptr) {
                data = ASN1_OCTET_STRING_new();
                p7->d.sign->contents->d.data = data;
            }
            if (data == nullptr || !ASN1_OCTET_STRING_set(data, content, int(contentLen))) return 0;
        } else {
            ASN1_OCTET_STRING_free(p7->d.sign->contents->d.data);
            p7->d.sign->contents->d.data = nullptr;
        }

        // The first i2d only measures. *outLen carries the capacity in and the length out, and a
        // null out makes the call a size query that returns 1.
        const int len = i2d_PKCS7(p7.get(), nullptr);
        if (len <= 0) return 0;
        const unsigned int capacity = *outLen;
        *outLen = unsigned(len);
        if (out == nullptr) return 1;
        if (capacity < unsigned(len)) return 0;
        unsigned char* p = out;
        return i2d_PKCS7(p7.get(), &p) == len ? 1 : 0;
    });
}

int Ossl_GetCertFromP7(const unsigned char* der, int derLen, const unsigned char* key, int keyLen,
                       unsigned char* cert, unsigned int* certLen) {
    return X_NoThrow(0, [&] {
        CPkcs7 parser(CPkcs7::FORM_PARSE);
        // Any result other than P7_FOUND gives 0, including a buffer that is too small, in which
        // case *certLen already holds the size needed.
        return parser.GetCertFromP7B_DER(der, derLen, key, keyLen, cert, certLen) == CPkcs7::P7_FOUND ? 1 : 0;
    });
}

}  // extern "C"
