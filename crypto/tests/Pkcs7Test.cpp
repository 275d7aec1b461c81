// The hand-built SignedData, the OpenSSL-built one and the certificate pick from a P7B.
#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/pkcs7.h>

#include "OsslCipher.h"
#include "TestSupport.h"

using namespace TestSupport;

namespace {

// Empty content is passed as a null pointer. The output is allocated by the library, copied into a
// vector, and then released with Ossl_PKCS7_free.
Bytes Sign(OSSL_HASHTYPE type, const Bytes& content, const Bytes& sig, const Bytes& cert) {
    unsigned char* p7 = nullptr;
    int len = 0;
    EXPECT_EQ(Ossl_PKCS7_Sign(type, content.empty() ? nullptr : content.data(), int(content.size()), sig.data(),
                              int(sig.size()), cert.data(), int(cert.size()), &p7, &len),
              1);
    Bytes out(p7, p7 + len);
    Ossl_PKCS7_free(p7);
    return out;
}

// Two calls are made. The first, with a null output, returns the needed length in len. The second
// writes into a buffer of that size, and len is then the written size.
Bytes PackP7(const Bytes& cert, const Bytes& sig, const Bytes& content) {
    unsigned int len = 0;
    EXPECT_EQ(Ossl_PackP7(cert.data(), int(cert.size()), sig.data(), int(sig.size()), nullptr, &len,
                          content.empty() ? nullptr : content.data(), unsigned(content.size())),
              1);
    Bytes out(len);
    EXPECT_EQ(Ossl_PackP7(cert.data(), int(cert.size()), sig.data(), int(sig.size()), out.data(), &len,
                          content.empty() ? nullptr : content.data(), unsigned(content.size())),
              1);
    out.resize(len);
    return out;
}

bool Contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Members initialise in declaration order: key, then a certificate for it, then the certificate's
// DER.
struct tagSigner {
    PkeyPtr key = NewRsaKey(1024);
    X509Ptr cert = NewCert(key.get(), "signer", nullptr, nullptr, false);
    Bytes der = Der(cert.get());
};

// A function-local static, so the RSA key is generated once and shared by every test that calls
// Rsa().
const tagSigner& Rsa() {
    static tagSigner s;
    return s;
}

// Appends the SHA-256 digest of content to the fixed DigestInfo header. That is 19 + 32 = 51
// bytes, the block an RSA PKCS#1 type 1 signature covers.
Bytes Sha256Info(const Bytes& content) {
    Bytes digest(32);
    unsigned int len = 0;
    EVP_Digest(content.data(), content.size(), digest.data(), &len, EVP_sha256(), nullptr);
    Bytes info = Hex("3031300D060960864801650304020105000420");
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

}  // namespace

TEST(Pkcs7Sign, Sm2SignatureIsMinimalDer) {
    PkeyPtr key = NewSm2Key();
    const Bytes cert = Der(NewCert(key.get(), "sm2", nullptr, nullptr, false).get());
    const Bytes content = Text("package");
    Bytes sig(64, 0x11);
    sig[0] = 0x80;  // r needs a leading zero, s does not
    // Worked lengths for this case. r is 02 21 00 plus 32 bytes, which is 35. s is 02 20 plus 32,
    // which is 34. The SEQUENCE holds 69 (0x45), and the OCTET STRING around it holds 71 (0x47).
    Bytes expected = Hex("0447 3045 022100");
    expected.insert(expected.end(), sig.begin(), sig.begin() + 32);
    expected.push_back(0x02);
    expected.push_back(0x20);
    expected.insert(expected.end(), sig.begin() + 32, sig.end());
    Bytes p7 = Sign(OSSL_HASH_SM3, content, sig, cert);
    EXPECT_TRUE(Contains(p7, expected));
    EXPECT_TRUE(Contains(p7, Hex("300C06082A811CCF5501822D0500")));  // SM2 algorithm

    // A leading zero byte of r is not kept: strict DER readers refuse it.
    sig[0] = 0x00;
    sig[1] = 0x05;
    p7 = Sign(OSSL_HASH_SM3, content, sig, cert);
    // r loses its zero byte and becomes 31 bytes (021F 05...). The SEQUENCE holds 33 + 34 = 67
    // (0x43), and the OCTET STRING holds 69 (0x45).
    Bytes minimal = Hex("0445 3043 021F 05");
    EXPECT_TRUE(Contains(p7, minimal));
    // The whole message is parsed back, and then the signature octets alone. d2i_ECDSA_SIG must
    // accept the minimal integers.
    const unsigned char* p = p7.data();
    PKCS7* parsed = d2i_PKCS7(nullptr, &p, long(p7.size()));
    ASSERT_NE(parsed, nullptr);
    const ASN1_OCTET_STRING* enc = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(parsed), 0)->enc_digest;
    const unsigned char* q = ASN1_STRING_get0_data(enc);
    ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &q, ASN1_STRING_length(enc));
    EXPECT_NE(ecdsa, nullptr);
    ECDSA_SIG_free(ecdsa);
    PKCS7_free(parsed);
}

TEST(Pkcs7Sign, RsaFormAndContentInfo) {
    const tagSigner& s = Rsa();
    // SM3 with a 128-byte signature is the RSA form: rsaEncryption and the plain bytes.
    const Bytes sig(128, 0x5C);
    Bytes p7 = Sign(OSSL_HASH_SM3, Text("x"), sig, s.der);
    Bytes rsaForm = Hex("300D06092A864886F70D0101010500 048180");
    rsaForm.insert(rsaForm.end(), sig.begin(), sig.end());
    EXPECT_TRUE(Contains(p7, rsaForm));
    EXPECT_TRUE(Contains(p7, Hex("300C06082A811CCF550183110500")));
    // Empty content: a detached ContentInfo.
    p7 = Sign(OSSL_HASH_SHA1, {}, sig, s.der);
    // The data ContentInfo's length 0x0B covers only its type, so no content is carried inside it.
    EXPECT_TRUE(Contains(p7, Hex("300B06092A864886F70D010701 A0")));
    // 200 bytes of content: a two-octet length.
    p7 = Sign(OSSL_HASH_SHA256, Bytes(200, 'c'), sig, s.der);
    // 200 is 0xC8, above 127, so the OCTET STRING length takes the 81 C8 form.
    EXPECT_TRUE(Contains(p7, Hex("0481C8 6363")));
    // An unknown selector means SHA-1; a certificate that does not parse fails.
    p7 = Sign(7, Text("x"), sig, s.der);
    // The output carries SHA-1's AlgorithmIdentifier even though selector 7 is not one of the
    // named hash types.
    EXPECT_TRUE(Contains(p7, Hex("300906052B0E03021A0500")));
    unsigned char* out = nullptr;
    int len = 0;
    // A 50-byte "certificate" cut from the signature bytes does not parse. The call returns 0 and
    // leaves the output pointer null.
    EXPECT_EQ(Ossl_PKCS7_Sign(3, sig.data(), 1, sig.data(), 128, sig.data(), 50, &out, &len), 0);
    EXPECT_EQ(out, nullptr);
}

TEST(Pkcs7Sign, SameBytesAsTheOpensslBuiltForm) {
    const tagSigner& s = Rsa();
    const Bytes sig(128, 0x77);
    for (const Bytes& content : {Text("transaction"), Bytes()}) {
        // The hand-built SignedData and the one from Ossl_PackP7 must match byte for byte, both
        // with content and with empty content. The content size is printed to show which case
        // failed.
        EXPECT_EQ(ToHex(Sign(OSSL_HASH_SHA1, content, sig, s.der)), ToHex(PackP7(s.der, sig, content)))
            << content.size();
    }
    // Size query, and a room one byte short.
    unsigned int len = 0;
    ASSERT_EQ(Ossl_PackP7(s.der.data(), int(s.der.size()), sig.data(), 128, nullptr, &len, nullptr, 0), 1);
    const unsigned int needed = len;
    Bytes out(needed);
    // With room one byte short, the call returns 0 and len is set back to the needed size, so the
    // caller can allocate and retry.
    len = needed - 1;
    EXPECT_EQ(Ossl_PackP7(s.der.data(), int(s.der.size()), sig.data(), 128, out.data(), &len, nullptr, 0), 0);
    EXPECT_EQ(len, needed);
    // Twenty signature bytes are not a certificate, so even the size query fails.
    EXPECT_EQ(Ossl_PackP7(sig.data(), 20, sig.data(), 128, nullptr, &len, nullptr, 0), 0);
}

TEST(Pkcs7Sign, LongIssuerAndSerialStillParse) {
    // An issuer Name past 255 bytes and a serial number past 127 octets need multi-octet lengths.
    PkeyPtr key = NewRsaKey(1024);
    // A 130-byte serial exceeds 127, so its INTEGER needs the 81 length form. A 300-character
    // issuer name exceeds 255, so its Name needs the 82 form.
    Bytes serial(130, 0x21);
    X509Ptr cert = NewCert(key.get(), std::string(300, 'N'), nullptr, nullptr, false, serial);
    const Bytes der = Der(cert.get());
    const Bytes content = Text("content");
    const Bytes p7 = Sign(OSSL_HASH_SHA256, content, RsaSignBlock(key.get(), Sha256Info(content)), der);
    const unsigned char* p = p7.data();
    PKCS7* parsed = d2i_PKCS7(nullptr, &p, long(p7.size()));
    ASSERT_NE(parsed, nullptr);
    // The signer is found by matching the signer info's issuer and serial against the embedded
    // certificates. Finding exactly this one certificate shows those long lengths were written
    // correctly.
    STACK_OF(X509)* signers = PKCS7_get0_signers(parsed, nullptr, 0);
    ASSERT_NE(signers, nullptr);
    EXPECT_EQ(sk_X509_num(signers), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(signers, 0), cert.get()), 0);
    sk_X509_free(signers);
    PKCS7_free(parsed);
}

TEST(Pkcs7Sign, RsaSignedDataVerifiesWithOpensslCms) {
    const tagSigner& s = Rsa();
    CTempDir dir;
    const Bytes content = Text("<TradeData>pay 100</TradeData>");
    WriteFile(dir.File("p7.der"), Sign(OSSL_HASH_SHA256, content, RsaSignBlock(s.key.get(), Sha256Info(content)), s.der));
    WriteFile(dir.File("ca.pem"), Text(Pem(s.cert.get())));
    // The signer's own certificate is the trust anchor. -purpose any stops its key usage from
    // mattering. The extracted content must equal what was signed.
    tagRun r = RunCommand("openssl cms -verify -inform DER -in " + dir.File("p7.der") + " -CAfile " + dir.File("ca.pem") +
                          " -purpose any -out " + dir.File("content"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(ReadFile(dir.File("content")), content);
    // A signature over other content does not verify.
    WriteFile(dir.File("bad.der"), Sign(OSSL_HASH_SHA256, content, RsaSignBlock(s.key.get(), Sha256Info(Text("x"))), s.der));
    EXPECT_NE(RunCommand("openssl cms -verify -inform DER -in " + dir.File("bad.der") + " -CAfile " + dir.File("ca.pem") +
                         " -purpose any -out /dev/null").status,
              0);
}

TEST(Pkcs7CertPick, UserCertificateOutOfABag) {
    PkeyPtr key = NewRsaKey(1024);
    X509Ptr root = NewCert(key.get(), "root", nullptr, nullptr, true);
    PkeyPtr userKey = NewRsaKey(1024);
    X509Ptr user = NewCert(userKey.get(), "user", root.get(), key.get(), false);
    // The root holds the same modulus as the one asked for, but it is self-issued.
    X509Ptr sameModulus = NewCert(userKey.get(), "self", nullptr, nullptr, true);
    // Builds a certificates-only SignedData with empty data content, holding the given
    // certificates in order.
    auto bag = [](std::initializer_list<X509*> certs) {
        PKCS7* p7 = PKCS7_new();
        PKCS7_set_type(p7, NID_pkcs7_signed);
        PKCS7_content_new(p7, NID_pkcs7_data);
        for (X509* c : certs) PKCS7_add_certificate(p7, c);
        unsigned char* der = nullptr;
        int len = i2d_PKCS7(p7, &der);
        Bytes out(der, der + len);
        OPENSSL_free(der);
        PKCS7_free(p7);
        return out;
    };
    const Bytes modulus = RsaModulus(userKey.get());
    const Bytes both = bag({sameModulus.get(), user.get()});
    unsigned int len = 4096;
    Bytes out(4096);
    // Both certificates carry the same 128-byte modulus. Only the one issued by root is returned,
    // so a self-issued certificate is passed over.
    ASSERT_EQ(Ossl_GetCertFromP7(both.data(), int(both.size()), modulus.data(), 128, out.data(), &len), 1);
    EXPECT_EQ(ToHex(out.data(), len), ToHex(Der(user.get())));
    // Size query and a room too small.
    len = 0;
    // A null output with len 0 acts as a size query, returns 1 and sets len. One byte less room
    // then returns 0.
    EXPECT_EQ(Ossl_GetCertFromP7(both.data(), int(both.size()), modulus.data(), 128, nullptr, &len), 1);
    const unsigned int needed = len;
    len = needed - 1;
    EXPECT_EQ(Ossl_GetCertFromP7(both.data(), int(both.size()), modulus.data(), 128, out.data(), &len), 0);
    // Only the self-issued one: nothing found. A single certificate is taken as it is.
    const Bytes rootOnly = bag({sameModulus.get()});
    len = 4096;
    EXPECT_EQ(Ossl_GetCertFromP7(rootOnly.data(), int(rootOnly.size()), modulus.data(), 128, out.data(), &len), 0);
    // Bare certificate DER, not wrapped in a P7, is accepted when its modulus matches. The len it
    // reports is the full DER size. A modulus length of 127 does not match and returns 0.
    const Bytes single = Der(user.get());
    len = 4096;
    ASSERT_EQ(Ossl_GetCertFromP7(single.data(), int(single.size()), modulus.data(), 128, out.data(), &len), 1);
    EXPECT_EQ(len, single.size());
    EXPECT_EQ(Ossl_GetCertFromP7(single.data(), int(single.size()), modulus.data(), 127, out.data(), &len), 0);
}

TEST(Pkcs7CertPick, ShortKeysAreNeverReadPastTheirEnd) {
    // A P-192 point starts with 04 but holds 48 bytes, not the 64 of an SM2 point.
    PkeyPtr p192(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime192v1"));
    X509Ptr cert = NewCert(p192.get(), "short", nullptr, nullptr, false);
    const Bytes der = Der(cert.get());
    // An uncompressed P-192 point is 04 followed by two 24-byte coordinates, 49 bytes in all.
    unsigned char point[49];
    size_t pointLen = 0;
    EVP_PKEY_get_octet_string_param(p192.get(), "pub", point, sizeof point, &pointLen);
    ASSERT_EQ(pointLen, 49u);
    // The 48 coordinate bytes are zero-padded to 64. Matching must compare key lengths, not just
    // the first 64 bytes asked for.
    Bytes asked(point + 1, point + 49);
    asked.resize(64, 0);
    unsigned int len = 4096;
    Bytes out(4096);
    EXPECT_EQ(Ossl_GetCertFromP7(der.data(), int(der.size()), asked.data(), 64, out.data(), &len), 0);
    // The right 64-byte key of an SM2 certificate is found.
    PkeyPtr sm2 = NewSm2Key();
    const Bytes sm2Der = Der(NewCert(sm2.get(), "sm2", nullptr, nullptr, false).get());
    const Bytes xy = Sm2PointXY(sm2.get());
    EXPECT_EQ(Ossl_GetCertFromP7(sm2Der.data(), int(sm2Der.size()), xy.data(), 64, out.data(), &len), 1);
}
