// Verification of a signed transaction-data package.
#include <gtest/gtest.h>

#include <openssl/core_names.h>

#include "OsslCipher.h"
#include "TestSupport.h"
#include "TransData.h"
#include "function.h"
#include "sm/sm2_alg.h"

using namespace TestSupport;

namespace {

// A package without a file item (null, 0). 48 spare bytes cover the headers.
Bytes Package(int form, const std::string& xml, const std::string& key) {
    Bytes out(xml.size() + key.size() + 48, 0);
    unsigned int len = 0;
    Tkvr::ZANB_TransData(form, Text(xml).data(), unsigned(xml.size()), Text(key).data(), unsigned(key.size()),
                         nullptr, 0, out.data(), &len);
    out.resize(len);
    return out;
}

Bytes Digest(const EVP_MD* md, const Bytes& data) {
    Bytes out(size_t(EVP_MD_get_size(md)));
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Wraps the content, a ready-made raw signature and the signer's DER certificate as PKCS#7
// SignedData. A failed call is a test failure and yields an empty result.
Bytes SignedData(OSSL_HASHTYPE type, const Bytes& content, const Bytes& sig, const Bytes& cert) {
    unsigned char* p7 = nullptr;
    int len = 0;
    EXPECT_EQ(Ossl_PKCS7_Sign(type, content.data(), int(content.size()), sig.data(), int(sig.size()), cert.data(),
                              int(cert.size()), &p7, &len),
              1);
    Bytes out(p7, p7 + len);
    Ossl_PKCS7_free(p7);
    return out;
}

// An RSA CA plus two end-entity certificates with serials 2 and 3. The CA key is RSA, so NewCert
// signs both with SHA-256.
struct tagPki {
    PkeyPtr caKey = NewRsaKey(1024);
    X509Ptr ca = NewCert(caKey.get(), "Bank Root", nullptr, nullptr, true);
    PkeyPtr rsaKey = NewRsaKey(1024);
    X509Ptr rsaCert = NewCert(rsaKey.get(), "Li Lei", ca.get(), caKey.get(), false, {0x02});
    PkeyPtr sm2Key = NewSm2Key();
    X509Ptr sm2Cert = NewCert(sm2Key.get(), "Li Lei SM2", ca.get(), caKey.get(), false, {0x03});
};

// The function-local static builds the 1024-bit keys and the certificates once per process, on
// first use, and every test shares them.
const tagPki& Pki() {
    static tagPki pki;
    return pki;
}

struct tagResult {
    int verified;
    std::string xml, key;
};

// Runs P7_verify against a store holding the test CA, or nothing when trustCa is false. Buffers of
// der + 1 bytes can hold any piece taken from the DER. The −1 lengths mark outputs left unwritten,
// which then stay empty strings.
tagResult Verify(const Bytes& der, bool trustCa = true) {
    X509_STORE* store = X509_STORE_new();
    if (trustCa) X509_STORE_add_cert(store, Pki().ca.get());
    std::string xml(der.size() + 1, '\0'), key(der.size() + 1, '\0');
    int xmlLen = -1, keyLen = -1;
    tagResult r;
    r.verified = OpenAlg::P7_verify(der.data(), int(der.size()), store, xml.data(), &xmlLen, key.data(), &keyLen);
    if (xmlLen >= 0) r.xml = xml.substr(0, size_t(xmlLen));
    if (keyLen >= 0) r.key = key.substr(0, size_t(keyLen));
    X509_STORE_free(store);
    return r;
}

const std::string kXml = "<TradeData><Amount>100.00</Amount></TradeData>";
const std::string kKeyInfo = "<KeyInfo>container-1</KeyInfo>";

// The token's double signature: DigestInfo prefix, H1 of the package, H2 of the key information.
Bytes DoubleHashBlock(const Bytes& package, const std::string& keyInfo) {
    // A 15-byte prefix, then two 20-byte SHA-1 digests: a 55-byte block, which RsaSignBlock pads
    // as a PKCS#1 type 1 block.
    return Cat({Hex("3021300906052B0E03021A05000414"), Digest(EVP_sha1(), package), Digest(EVP_sha1(), Text(keyInfo))});
}

// Returns our raw r || s. With withZ, e = SM3(Z || M) under the default ID. Without it, e is plain
// SM3 of the message, which the verifier must refuse.
Bytes Sm2Sign(const Bytes& message, bool withZ) {
    EcKeyPtr key = OurSm2Key(Pki().sm2Key.get(), true);
    Bytes e(32);
    if (withZ)
        OpenAlg::SM2_do_sm3(OpenAlg::SM2_DEFAULT_USER_ID, 16, message.data(), int(message.size()), e.data(), key.get());
    else
        e = Digest(EVP_get_digestbyname("SM3"), message);
    const Bytes rs = Sm2SignRS(key.get(), e);
    return rs;
}

}  // namespace

TEST(Pkcs7Verify, RsaDoubleDigestOverAnAsciiPackage) {
    const Bytes package = Package(0, kXml, kKeyInfo);
    const Bytes cert = Der(Pki().rsaCert.get());
    const Bytes sig = RsaSignBlock(Pki().rsaKey.get(), DoubleHashBlock(package, kKeyInfo));
    // Both the package and the key information are hashed into the signed block, so the verifier
    // must recompute both digests from what it parses.
    tagResult r = Verify(SignedData(OSSL_HASH_SHA1, package, sig, cert));
    EXPECT_EQ(r.verified, 1);
    EXPECT_EQ(r.xml, kXml);
    EXPECT_EQ(r.key, kKeyInfo);

    // One byte of the key information changed: refused, the outputs still filled.
    std::string changed = kKeyInfo;
    // Index 10 lies inside the element text of the key information.
    changed[10] = 'X';
    const Bytes other = Package(0, kXml, changed);
    r = Verify(SignedData(OSSL_HASH_SHA1, other, sig, cert));
    EXPECT_EQ(r.verified, 0);
    EXPECT_EQ(r.xml, kXml);
    EXPECT_EQ(r.key, changed);
}

TEST(Pkcs7Verify, DoubleDigestNeedsTheFullPkcs1Block) {
    // A raw block that merely ends with H1 || H2 (no type 1 padding, no DigestInfo): with a small
    // public exponent such blocks can be forged without the key.
    const Bytes package = Package(0, kXml, kKeyInfo);
    const Bytes hashes = Cat({Digest(EVP_sha1(), package), Digest(EVP_sha1(), Text(kKeyInfo))});
    // 128 bytes for a 1024-bit modulus: all zeros except H1 || H2 in the last 40 bytes.
    Bytes block(128, 0x00);
    std::copy(hashes.begin(), hashes.end(), block.end() - long(hashes.size()));
    const Bytes n = BnParam(Pki().rsaKey.get(), OSSL_PKEY_PARAM_RSA_N), d = BnParam(Pki().rsaKey.get(), OSSL_PKEY_PARAM_RSA_D);
    Bytes sig(128);
    // Ossl_RsaPrivate_crypt applies d to the block directly, so this is a genuine private-key
    // result that must still be refused.
    ASSERT_EQ(Ossl_RsaPrivate_crypt(n.data(), int(n.size()), d.data(), int(d.size()), block.data(), 128, sig.data(), 3), 128);
    EXPECT_EQ(Verify(SignedData(OSSL_HASH_SHA1, package, sig, Der(Pki().rsaCert.get()))).verified, 0);
    // Right padding and hashes, but the DigestInfo of another digest: refused too.
    const Bytes wrongPrefix = Cat({Hex("3020300C06082A864886F70D020505000410"), hashes});
    EXPECT_EQ(Verify(SignedData(OSSL_HASH_SHA1, package, RsaSignBlock(Pki().rsaKey.get(), wrongPrefix),
                                Der(Pki().rsaCert.get())))
                  .verified,
              0);
}

TEST(Pkcs7Verify, StandardRsaSignatureOverABinaryPackage) {
    const Bytes package = Package(Tkvr::TRANSDATA_BINARY, kXml, kKeyInfo);
    // A 19-byte prefix plus a 32-byte SHA-256 digest. Here only the package is hashed, with no
    // separate key-information digest.
    const Bytes info = Cat({Hex("3031300D060960864801650304020105000420"), Digest(EVP_sha256(), package)});
    const Bytes cert = Der(Pki().rsaCert.get());
    tagResult r = Verify(SignedData(OSSL_HASH_SHA256, package, RsaSignBlock(Pki().rsaKey.get(), info), cert));
    EXPECT_EQ(r.verified, 1);
    EXPECT_EQ(r.xml, kXml);
    EXPECT_EQ(r.key, kKeyInfo);
    // Content that is not a package is refused even with a correct signature.
    const Bytes text = Text("plain text, not a package");
    const Bytes textInfo = Cat({Hex("3031300D060960864801650304020105000420"), Digest(EVP_sha256(), text)});
    // This signature over the text is correct, so the refusal comes from the content not parsing
    // as a package.
    EXPECT_EQ(Verify(SignedData(OSSL_HASH_SHA256, text, RsaSignBlock(Pki().rsaKey.get(), textInfo), cert)).verified, 0);
}

TEST(Pkcs7Verify, Sm2SignatureCoversTheUserHash) {
    const Bytes package = Package(Tkvr::TRANSDATA_BINARY, kXml, kKeyInfo);
    const Bytes cert = Der(Pki().sm2Cert.get());
    tagResult r = Verify(SignedData(OSSL_HASH_SM3, package, Sm2Sign(package, true), cert));
    EXPECT_EQ(r.verified, 1);
    EXPECT_EQ(r.key, kKeyInfo);
    // Same key and package, but e computed without Z: must fail, which shows the verifier hashes Z
    // in.
    EXPECT_EQ(Verify(SignedData(OSSL_HASH_SM3, package, Sm2Sign(package, false), cert)).verified, 0);
    const Bytes ascii = Package(0, kXml, kKeyInfo);
    // The ASCII form verifies under SM2 as well.
    EXPECT_EQ(Verify(SignedData(OSSL_HASH_SM3, ascii, Sm2Sign(ascii, true), cert)).verified, 1);
}

TEST(Pkcs7Verify, SignerMustChainToTheTrustStore) {
    const Bytes package = Package(0, kXml, kKeyInfo);
    const Bytes der = SignedData(OSSL_HASH_SHA1, package, RsaSignBlock(Pki().rsaKey.get(), DoubleHashBlock(package, kKeyInfo)),
                                 Der(Pki().rsaCert.get()));
    EXPECT_EQ(Verify(der, true).verified, 1);
    // The identical signature fails once the CA is missing from the store.
    EXPECT_EQ(Verify(der, false).verified, 0);

    // The export checks against this machine's trust store, which does not know our test CA.
    std::string text(der.size() * 2 + 16, '\0');
    unsigned int textLen = 0;
    Ossl_Base64Encode(der.data(), int(der.size()), text.data(), &textLen);
    text.resize(textLen);
    std::string xml(text.size() + 1, '\0'), key(text.size() + 1, '\0');
    int xmlLen = 0, keyLen = 0;
    // The valid package gives 0 here. Empty input gives −1, which sets it apart from undecodable
    // text, which gives 0.
    EXPECT_EQ(Ossl_PKCS7_Verify(text.c_str(), xml.data(), &xmlLen, key.data(), &keyLen), 0);
    EXPECT_EQ(Ossl_PKCS7_Verify("", xml.data(), &xmlLen, key.data(), &keyLen), -1);
    EXPECT_EQ(Ossl_PKCS7_Verify("not*base64", xml.data(), &xmlLen, key.data(), &keyLen), 0);
}

TEST(Pkcs7Verify, ChainSignedWithSm2) {
    // Certificates signed with SM2 are checked with the default user ID of GM/T 0009.
    PkeyPtr caKey = NewSm2Key();
    X509Ptr ca = NewCert(caKey.get(), "SM2 Root", nullptr, nullptr, true);
    // The shared SM2 key gets a second certificate, serial 7, issued by the new SM2 root; only
    // that root is put in the store.
    X509Ptr user = NewCert(Pki().sm2Key.get(), "Li Lei SM2", ca.get(), caKey.get(), false, {0x07});
    const Bytes package = Package(Tkvr::TRANSDATA_BINARY, kXml, kKeyInfo);
    const Bytes der = SignedData(OSSL_HASH_SM3, package, Sm2Sign(package, true), Der(user.get()));
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca.get());
    std::string xml(der.size() + 1, '\0'), key(der.size() + 1, '\0');
    int xmlLen = 0, keyLen = 0;
    // A 1 requires both the SM2-signed chain and the package's SM2 signature to verify.
    EXPECT_EQ(OpenAlg::P7_verify(der.data(), int(der.size()), store, xml.data(), &xmlLen, key.data(), &keyLen), 1);
    X509_STORE_free(store);
}
