// Certificate fields, the modulus of a certificate and the SM2 user hash export.
#include <gtest/gtest.h>

#include "AlgCert.h"
#include "OsslCipher.h"
#include "TestSupport.h"
#include "sm/sm2_alg.h"

using namespace TestSupport;

namespace {

// Returns the DER encoding of a name as OpenSSL writes it, so the test can compare it byte for
// byte with the issuer and subject fields the holder returns.
Bytes NameDer(const X509_NAME* name) {
    unsigned char* der = nullptr;
    int len = i2d_X509_NAME(name, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

}  // namespace

TEST(AlgCert, Fields) {
    PkeyPtr key = NewRsaKey(1024);
    PkeyPtr caKey = NewRsaKey(1024);
    X509Ptr ca = NewCert(caKey.get(), "Bank CA", nullptr, nullptr, true);
    // The certificate is signed by the CA key and carries serial 009A, so its issuer name must
    // equal the CA's subject name.
    X509Ptr cert = NewCert(key.get(), "Li Lei", ca.get(), caKey.get(), false, Hex("009A"));
    const Bytes der = Der(cert.get());
    Tokvar::CAlgCert holder(der.data(), unsigned(der.size()));
    std::vector<unsigned char> field;
    ASSERT_EQ(holder.GetField(Tokvar::CAlgCert::FIELD_SERIAL, field), 1);
    // The serial field comes back as the whole DER INTEGER: tag 02, length 02, then the content
    // bytes 00 9A.
    EXPECT_EQ(ToHex(field), "0202009A");
    ASSERT_EQ(holder.GetField(Tokvar::CAlgCert::FIELD_ISSUER, field), 1);
    EXPECT_EQ(field, NameDer(X509_get_subject_name(ca.get())));
    ASSERT_EQ(holder.GetField(Tokvar::CAlgCert::FIELD_SUBJECT, field), 1);
    EXPECT_EQ(field, NameDer(X509_get_subject_name(cert.get())));
    const std::vector<unsigned char> before = field;
    // Selector 4 is refused with 0, and the vector must still hold the subject from the previous
    // call.
    EXPECT_EQ(holder.GetField(4, field), 0);
    EXPECT_EQ(field, before);

    // Only the first 10 bytes of the certificate are passed, so the holder reports itself empty
    // and refuses the serial without touching the output.
    Tokvar::CAlgCert empty(der.data(), 10);
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.GetField(Tokvar::CAlgCert::FIELD_SERIAL, field), 0);
    EXPECT_EQ(field, before);
}

TEST(AlgCert, ModulusOfRsaCertificatesOnly) {
    PkeyPtr key = NewRsaKey(2048);
    const Bytes der = Der(NewCert(key.get(), "rsa", nullptr, nullptr, false).get());
    Bytes n(512);
    int len = 0;
    ASSERT_EQ(Ossl_GetCertPublicKeyN(der.data(), int(der.size()), n.data(), &len), 1);
    EXPECT_EQ(ToHex(n.data(), size_t(len)), ToHex(RsaModulus(key.get())));

    PkeyPtr sm2 = NewSm2Key();
    const Bytes sm2Der = Der(NewCert(sm2.get(), "sm2", nullptr, nullptr, false).get());
    // len is preset to 7 so the last check can show that both failed calls leave it alone.
    len = 7;
    EXPECT_EQ(Ossl_GetCertPublicKeyN(sm2Der.data(), int(sm2Der.size()), n.data(), &len), 0);
    // The first 100 bytes of the RSA certificate are truncated input, so this call must fail too.
    EXPECT_EQ(Ossl_GetCertPublicKeyN(der.data(), 100, n.data(), &len), 0);
    EXPECT_EQ(len, 7);
    EXPECT_EQ(Ossl_GetCert_PubKey(), 0);
}

TEST(SmUserHash, ZOfAPublicKey) {
    PkeyPtr pkey = NewSm2Key();
    // Uncompressed point form: 0x04 followed by X and Y, 65 bytes for 32-byte coordinates.
    Bytes point = Hex("04");
    const Bytes xy = Sm2PointXY(pkey.get());
    point.insert(point.end(), xy.begin(), xy.end());
    const Bytes id = Text(OpenAlg::SM2_DEFAULT_USER_ID);
    Bytes z(32), expected(32);
    int zLen = 0;
    Ossl_Z_SM3(point.data(), 65, id.data(), 16, z.data(), &zLen);
    ASSERT_EQ(zLen, 32);
    ASSERT_EQ(OpenAlg::SM2_do_sm3_id_point(point.data(), 65, OpenAlg::SM2_DEFAULT_USER_ID, 16, expected.data()), 32);
    EXPECT_EQ(z, expected);

    // Refused: a point not on the curve, an ID whose bit length does not fit ENTL.
    Bytes offCurve = point;
    // Flipping the lowest bit of Y's last byte moves the point off the curve.
    offCurve[64] ^= 1;
    zLen = 0;
    Ossl_Z_SM3(offCurve.data(), 65, id.data(), 16, z.data(), &zLen);
    EXPECT_EQ(zLen, 0);
    // 8192 bytes are 65536 bits, one more than the two-byte ENTL field can hold, so zLen must stay
    // 0.
    const std::string longId(8192, 'i');
    Ossl_Z_SM3(point.data(), 65, reinterpret_cast<const unsigned char*>(longId.data()), 8192, z.data(), &zLen);
    EXPECT_EQ(zLen, 0);
}
