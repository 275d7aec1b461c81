/*
 * Builds a PKCS#10 certification request as raw DER from DN text and token key bytes.
 * Ossl_PackageP10 splits the DN with X_ParseZANBDN and hands the parts and the key to CPkcs10,
 * which stores the subject and public key in a CPkcs10_CertRequstInfo. When a signature is given,
 * CPkcs10 also adds the signature algorithm and a BIT STRING. Encode joins the pieces only at
 * output time. When the algorithm or the signature is missing it returns the bare request info,
 * which is the part that gets signed. SetSignData reads the key type and modulus length that
 * SetCertRequestInfo recorded, so it must be called after it.
 */
#include "OsslPkcs10.h"

#include <cstring>

#include "AlgTables.h"
#include "ExportGuard.h"
#include "OsslCipher.h"

namespace OpenAlg {
namespace {

// These are the sizes of the cn and ou/o buffers that Ossl_PackageP10 allocates; X_ParseZANBDN
// cuts values so that each fits with its NUL.
enum { kCnSize = 1024, kPartSize = 256 };

// Copies the value that starts at start (up to the next comma) into out, cut to cut bytes when
// it has at least limit bytes, and NUL-terminates it.
void X_TakeValue(const char* start, const char* end, char* out, size_t limit, size_t cut) {
    // The value ends at the first comma after start, or at end. Example with limit 255 and cut
    // 255: a 300-byte OU keeps 255 bytes, and the NUL lands at index 255, the last byte of a
    // 256-byte buffer.
    const char* stop = static_cast<const char*>(std::memchr(start, ',', size_t(end - start)));
    size_t n = size_t((stop != nullptr ? stop : end) - start);
    if (n >= limit) n = cut;
    std::memcpy(out, start, n);
    out[n] = '\0';
}

// The search is bounded by end rather than by a NUL, so the text need not be terminated; it
// returns the first occurrence anywhere from text on, or null.
const char* X_Find(const char* text, const char* end, const char* marker) {
    const size_t m = std::strlen(marker);
    for (const char* p = text; p + m <= end; ++p)
        if (std::memcmp(p, marker, m) == 0) return p;
    return nullptr;
}

// Makes one RDN, SET { SEQUENCE { type, UTF8String } }; the type bytes are already encoded and are
// copied as they are.
CDer X_Rdn(const unsigned char (&oid)[5], const char* text, int len) {
    CDer attr(oid, oid + 5);
    X_DerAppendHeader(attr, 0x0C, size_t(len));  // UTF8String
    X_DerAppend(attr, text, size_t(len));
    CDer seq = X_DerWrap(0x30, {&attr});
    return X_DerWrap(0x31, {&seq});
}

const unsigned char kOidCn[5] = {0x06, 0x03, 0x55, 0x04, 0x03};
const unsigned char kOidOu[5] = {0x06, 0x03, 0x55, 0x04, 0x0B};
const unsigned char kOidO[5] = {0x06, 0x03, 0x55, 0x04, 0x0A};

}  // namespace

// Each marker is searched from the start of dn on its own, so the order of the parts in the text
// does not matter.
void X_ParseZANBDN(const char* dn, int len, char* cn, char* ou, char* o) {
    if (dn == nullptr || len <= 0) return;
    const char* end = dn + len;
    const char* cnAt = X_Find(dn, end, "CN=");
    if (cnAt == nullptr) {
        // The whole text is the common name, commas included.
        size_t n = size_t(len) >= kCnSize ? kCnSize - 2 : size_t(len);
        std::memcpy(cn, dn, n);
        cn[n] = '\0';
        return;
    }
    // The CN uses limit 1024 and cut 1022, so a value of 1024 or more bytes keeps 1022.
    X_TakeValue(cnAt + 3, end, cn, kCnSize, kCnSize - 2);
    if (const char* ouAt = X_Find(dn, end, "OU=")) X_TakeValue(ouAt + 3, end, ou, kPartSize - 1, kPartSize - 1);
    if (const char* oAt = X_Find(dn, end, "O=")) X_TakeValue(oAt + 2, end, o, kPartSize - 1, kPartSize - 1);
}

// ---- request info ---------------------------------------------------------------------------

bool CPkcs10_CertRequstInfo::Init(int keyType, const char* cn, int cnLen, const char* ou, int ouLen,
                                  const char* o, int oLen, const unsigned char* key1, int key1Len,
                                  const unsigned char* key2, int key2Len) {
    // Clearing first keeps an earlier subject or key from surviving. Clearing again on failure
    // leaves nothing half set. m_version and m_attributes are untouched by Final and keep their
    // fixed values.
    Final();
    if (!SetSubject_CN(cn, cnLen, ou, ouLen, o, oLen) || !SetPubKey(keyType, key1, key1Len, key2, key2Len)) {
        Final();
        return false;
    }
    return true;
}

void CPkcs10_CertRequstInfo::Final() {
    m_subject.clear();
    m_publicKey.clear();
    m_keyType = 0;
    m_modulusLen = 0;
}

bool CPkcs10_CertRequstInfo::SetSubject_CN(const char* cn, int cnLen, const char* ou, int ouLen,
                                           const char* o, int oLen) {
    // Each part that is present adds one RDN, in the order CN, OU, O; when none is present the
    // subject is an empty SEQUENCE. This method always succeeds.
    CDer rdns;
    if (cn != nullptr && cnLen > 0) X_DerAppend(rdns, X_Rdn(kOidCn, cn, cnLen));
    if (ou != nullptr && ouLen > 0) X_DerAppend(rdns, X_Rdn(kOidOu, ou, ouLen));
    if (o != nullptr && oLen > 0) X_DerAppend(rdns, X_Rdn(kOidO, o, oLen));
    m_subject = X_DerWrap(0x30, {&rdns});
    return true;
}

bool CPkcs10_CertRequstInfo::SetPubKey(int keyType, const unsigned char* key1, int key1Len,
                                       const unsigned char* key2, int key2Len) {
    static const unsigned char kSm2Head[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE,
                                             0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55,
                                             0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};
    static const unsigned char kRsa1024Head[] = {0x03, 0x81, 0x8D, 0x00, 0x30, 0x81, 0x89, 0x02, 0x81, 0x81, 0x00};
    static const unsigned char kRsa2048Head[] = {0x03, 0x82, 0x01, 0x0F, 0x00, 0x30, 0x82,
                                                 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00};
    static const unsigned char kExponent[] = {0x02, 0x03, 0x01, 0x00, 0x01};
    // key2 is optional: an SM2 key may be split across key1 and key2 in any way, for example 32 +
    // 32 or 64 + 0 bytes, while RSA reads only key1.
    if (key1 == nullptr || key1Len <= 0 || key2Len < 0 || (key2Len > 0 && key2 == nullptr)) return false;
    if (keyType == KEYPAIR_SM2) {
        if (key1Len + key2Len != 64) return false;
        // For SM2, the fixed prefix followed by the 64 key bytes is stored as the whole public key
        // field; m_modulusLen stays as Final left it.
        m_publicKey.assign(kSm2Head, kSm2Head + sizeof kSm2Head);
        X_DerAppend(m_publicKey, key1, size_t(key1Len));
        if (key2Len > 0) X_DerAppend(m_publicKey, key2, size_t(key2Len));
    } else if (keyType == KEYPAIR_RSA) {
        // The public exponent is always 65537; key part 2 is not read.
        CDer bits;
        // key1Len picks the prefix: 128 bytes take the 1024 prefix and 256 bytes the 2048 one, and
        // the exponent bytes follow the modulus.
        if (key1Len == 128)
            bits.assign(kRsa1024Head, kRsa1024Head + sizeof kRsa1024Head);
        else if (key1Len == 256)
            bits.assign(kRsa2048Head, kRsa2048Head + sizeof kRsa2048Head);
        else
            return false;
        X_DerAppend(bits, key1, size_t(key1Len));
        X_DerAppend(bits, kExponent, sizeof kExponent);
        CDer alg(kDerRsaEncryption, kDerRsaEncryption + sizeof kDerRsaEncryption);
        // The algorithm identifier and the bit string are wrapped in a SEQUENCE. The modulus
        // length is kept so that SetSignData can require a signature of exactly that length.
        m_publicKey = X_DerWrap(0x30, {&alg, &bits});
        m_modulusLen = key1Len;
    } else {
        return false;
    }
    // The key type is set only on success, so after a failure KeyType stays 0 and SetSignData
    // refuses every signature.
    m_keyType = keyType;
    return true;
}

CDer CPkcs10_CertRequstInfo::GetBytes() const {
    // Fields go in the order version, subject, public key, attributes; the bytes are rebuilt on
    // every call.
    return X_DerWrap(0x30, {&m_version, &m_subject, &m_publicKey, &m_attributes});
}

// ---- request --------------------------------------------------------------------------------

bool CPkcs10::SetCertRequestInfo(int keyType, const char* cn, int cnLen, const char* ou, int ouLen,
                                 const char* o, int oLen, const unsigned char* key1, int key1Len,
                                 const unsigned char* key2, int key2Len) {
    return m_info.Init(keyType, cn, cnLen, ou, ouLen, o, oLen, key1, key1Len, key2, key2Len);
}

bool CPkcs10::SetSignAlg(unsigned int hashFlag) {
    // Copies the table's signature algorithm identifier; an unknown flag keeps the previous value.
    const tagHashInfo* info = X_HashByTokenFlag(hashFlag);
    if (info == nullptr) return false;
    m_signAlg.assign(info->sigAlgId, info->sigAlgId + info->sigAlgIdLen);
    return true;
}

bool CPkcs10::SetSignData(unsigned int hashFlag, const unsigned char* sig, int sigLen) {
    if (sig == nullptr) return false;
    CDer value{0x00};  // no unused bits
    // With the SM3 flag, the first 32 bytes go to X_DerSm2Signature as r and the next 32 as s. Any
    // other flag takes the bytes as they are, for example 256 bytes for a 2048-bit key.
    if (hashFlag == OSSL_TOKHASH_SM3) {
        if (m_info.KeyType() != KEYPAIR_SM2 || sigLen != 64) return false;
        X_DerAppend(value, X_DerSm2Signature(sig, sig + sigLen / 2, 32));
    } else {
        if (m_info.KeyType() != KEYPAIR_RSA || sigLen != m_info.ModulusLength()) return false;
        X_DerAppend(value, sig, size_t(sigLen));
    }
    // The signature is replaced only after every check passes, so a refused one leaves the
    // previous signature in place.
    m_signature.clear();
    X_DerAppendHeader(m_signature, 0x03, value.size());
    X_DerAppend(m_signature, value);
    return true;
}

CDer CPkcs10::Encode() const {
    CDer info = m_info.GetBytes();
    // With either part missing, only the request info is returned.
    if (m_signAlg.empty() || m_signature.empty()) return info;
    return X_DerWrap(0x30, {&info, &m_signAlg, &m_signature});
}

// Measures by encoding the whole request, so it costs as much as GetBytes.
int CPkcs10::GetBytesLength() const { return int(Encode().size()); }

// out must hold GetBytesLength() bytes, because no capacity is passed in.
int CPkcs10::GetBytes(unsigned char* out) const {
    CDer der = Encode();
    std::memcpy(out, der.data(), der.size());
    return int(der.size());
}

}  // namespace OpenAlg

using namespace OpenAlg;

extern "C" int Ossl_PackageP10(const char* dn, int dnLen, const unsigned char* key, int keyLen,
                               const unsigned char* sig, int sigLen, unsigned int tokenHashFlag,
                               unsigned char* out, int* outLen) {
    return X_NoThrow(0, [&] {
        if (out == nullptr || outLen == nullptr) return 0;
        // Zero-initialised so that parts absent from the DN read as empty strings; their strlen is
        // 0, which leaves them out of the subject.
        char cn[kCnSize] = {}, ou[kPartSize] = {}, o[kPartSize] = {};
        X_ParseZANBDN(dn, dnLen, cn, ou, o);
        // The key type comes from the hash flag alone: the SM3 flag means SM2 and any other flag
        // means RSA.
        const int keyType = tokenHashFlag == OSSL_TOKHASH_SM3 ? KEYPAIR_SM2 : KEYPAIR_RSA;
        CPkcs10 request;
        if (!request.SetCertRequestInfo(keyType, cn, int(std::strlen(cn)), ou, int(std::strlen(ou)), o,
                                        int(std::strlen(o)), key, keyLen, nullptr, 0))
            return 0;
        // Without sig the output is the unsigned request info; with sig, both the algorithm and
        // the signature must be accepted.
        if (sig != nullptr &&
            (!request.SetSignAlg(tokenHashFlag) || !request.SetSignData(tokenHashFlag, sig, sigLen)))
            return 0;
        *outLen = request.GetBytes(out);
        return 1;
    });
}
