// The two-pass PKCS#10 request and its subject.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>


#include "OsslCipher.h"
#include "OsslPkcs10.h"
#include "TestSupport.h"
#include "sm/sm2_alg.h"

using namespace TestSupport;

namespace {

// With no signature, Ossl_PackageP10 returns the to-be-signed request info (first pass). With a
// signature, it returns the whole request (second pass). On any result other than 1, out is
// emptied so that later searches never see stale buffer bytes.
int Package(const std::string& dn, const Bytes& key, const Bytes* sig, unsigned int flag, Bytes& out) {
    out.assign(4096, 0);
    int len = 0;
    int r = Ossl_PackageP10(dn.data(), int(dn.size()), key.data(), int(key.size()), sig ? sig->data() : nullptr,
                            sig ? int(sig->size()) : 0, flag, out.data(), &len);
    out.resize(r == 1 ? size_t(len) : 0);
    return r;
}

bool Contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(Pkcs10, SubjectFromTheBanksText) {
    const Bytes modulus(128, 0xC1);
    Bytes req;
    // Flag 0x20000 is the one Ossl_GetHashNID maps to sha1WithRSAEncryption, and 128 bytes is a
    // 1024-bit modulus. The expected subject holds CN, OU and O, each in its own set, in that
    // order.
    ASSERT_EQ(Package("CN=Li Lei,OU=Retail,O=Bank", modulus, nullptr, 0x20000, req), 1);
    const Bytes subject = Concat({Hex("3031 310F300D0603550403 0C06"), Text("Li Lei"), Hex("310F300D060355040B 0C06"),
                                  Text("Retail"), Hex("310D300B060355040A 0C04"), Text("Bank")});
    EXPECT_TRUE(Contains(req, subject));

    // The text gives O before CN, yet the subject still starts with CN. The order is fixed by the
    // code, not by the input.
    ASSERT_EQ(Package("O=Bank,CN=Li", modulus, nullptr, 0x20000, req), 1);
    EXPECT_TRUE(Contains(req, Concat({Hex("301C 310B30090603550403 0C02"), Text("Li"), Hex("310D300B060355040A 0C04"), Text("Bank")})));
    // Text with no "=" is taken whole as the CN, and nothing else follows inside the subject.
    ASSERT_EQ(Package("Li Lei", modulus, nullptr, 0x20000, req), 1);
    EXPECT_TRUE(Contains(req, Concat({Hex("3011 310F300D0603550403 0C06"), Text("Li Lei"), Hex("30819F")})));

    // Limits of the three parts: CN is cut to 1022 bytes from 1024 on, OU and O to 255.
    char cn[1024], ou[256], o[256];
    // The buffers are zeroed so strlen finds where the parser stopped. CN gets 1024 'c' and keeps
    // 1022. OU gets 300 'u' and keeps 255. O has 254, which is under its limit, so it is kept
    // whole.
    std::memset(cn, 0, sizeof cn);
    std::memset(ou, 0, sizeof ou);
    std::memset(o, 0, sizeof o);
    const std::string dn = "CN=" + std::string(1024, 'c') + ",OU=" + std::string(300, 'u') + ",O=" + std::string(254, 'o');
    OpenAlg::X_ParseZANBDN(dn.data(), int(dn.size()), cn, ou, o);
    EXPECT_EQ(std::strlen(cn), 1022u);
    EXPECT_EQ(std::strlen(ou), 255u);
    EXPECT_EQ(std::strlen(o), 254u);
}

TEST(Pkcs10, TwoPassesForRsa) {
    PkeyPtr key = NewRsaKey(1024);
    const Bytes modulus = RsaModulus(key.get());
    Bytes info;
    // Flag 0x40000 maps to sha256WithRSAEncryption in the NID table of the RSA tests. The info
    // starts 30 81, a DER SEQUENCE whose length fits in one octet (128 to 255).
    ASSERT_EQ(Package("CN=Li,O=Bank", modulus, nullptr, 0x40000, info), 1);
    EXPECT_EQ(info[0], 0x30);
    EXPECT_EQ(info[1], 0x81);
    // The token would sign SHA-256 of the request info.
    Bytes digest(32);
    unsigned int dlen = 0;
    EVP_Digest(info.data(), info.size(), digest.data(), &dlen, EVP_sha256(), nullptr);
    // The DigestInfo header for SHA-256 followed by the digest is the block a PKCS#1 type 1 signer
    // signs.
    const Bytes sig = RsaSignBlock(key.get(), Concat({Hex("3031300D060960864801650304020105000420"), digest}));
    Bytes req;
    ASSERT_EQ(Package("CN=Li,O=Bank", modulus, &sig, 0x40000, req), 1);
    EXPECT_EQ(req[0], 0x30);
    // With the 128-byte signature added, the request passes 255 bytes and needs the two-octet 30
    // 82 length form.
    EXPECT_EQ(req[1], 0x82);
    // The last 132 bytes are the signature BIT STRING: tag 03, length 81 81 (129), 00 unused bits,
    // then the 128 signature bytes, so 4 + 128 = 132.
    EXPECT_EQ(ToHex(Bytes(req.end() - 132, req.end())), ToHex(Concat({Hex("03818100"), sig})));

    CTempDir dir;
    WriteFile(dir.File("req.der"), req);
    // An independent parser checks the request's signature against the key embedded in it.
    tagRun r = RunCommand("openssl req -verify -noout -inform DER -in " + dir.File("req.der"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("verify OK"), std::string::npos) << r.output;
}

TEST(Pkcs10, RefusedInputs) {
    Bytes req;
    // Each refused case returns 0. The SM2 key must be the bare 64-byte X || Y, and an SM2
    // signature must be exactly 64 bytes.
    const Bytes sig128(128, 1), sig100(100, 1);
    EXPECT_EQ(Package("CN=x", Bytes(192, 0xC1), nullptr, 0x20000, req), 0);   // 1536-bit modulus
    EXPECT_EQ(Package("CN=x", Bytes(65, 0x04), nullptr, 0x400000, req), 0);   // SM2 point with its 04
    EXPECT_EQ(Package("CN=x", Bytes(128, 0xC1), &sig128, 0x1234, req), 0);    // unknown hash flag
    EXPECT_EQ(Package("CN=x", Bytes(128, 0xC1), &sig100, 0x20000, req), 0);   // signature of the wrong length
    EXPECT_EQ(Package("CN=x", Bytes(256, 0xC1), &sig128, 0x20000, req), 0);   // not the modulus length
    EXPECT_EQ(Package("CN=x", Bytes(64, 0x11), &sig100, 0x400000, req), 0);   // SM2 signature is r || s
}

TEST(Pkcs10, Sm2RequestVerifiesWithOpenssl) {
    PkeyPtr pkey = NewSm2Key();
    const Bytes xy = Sm2PointXY(pkey.get());
    Bytes info;
    // 0x400000 is the SM2 flag. In the info, the 64 bytes passed appear with a 04 byte put in
    // front of them.
    ASSERT_EQ(Package("CN=SM2 User,OU=Retail,O=Bank", xy, nullptr, 0x400000, info), 1);
    EXPECT_TRUE(Contains(info, Concat({Hex("3059301306072A8648CE3D020106082A811CCF5501822D034200 04"), xy})));

    // Sign as the token would: e = SM3(Z || info) with the default ID.
    EcKeyPtr key = OurSm2Key(pkey.get(), true);
    Bytes e(32);
    // Z is computed from the 16-byte default ID. The verify command below is given a
    // distinguishing ID, and it must match the one used here or the signature check fails.
    ASSERT_EQ(OpenAlg::SM2_do_sm3(OpenAlg::SM2_DEFAULT_USER_ID, 16, info.data(), int(info.size()), e.data(), key.get()), 32);
    // Signed again until r has its top bit set, to see the leading zero of the minimal form.
    Bytes rs = Sm2SignRS(key.get(), e);
    // Each signature has roughly even odds of a top bit in r, so 200 tries almost surely hit one;
    // the assertion catches the rare miss.
    for (int i = 0; i < 200 && rs[0] < 0x80; ++i) rs = Sm2SignRS(key.get(), e);
    ASSERT_GE(rs[0], 0x80);
    Bytes req;
    ASSERT_EQ(Package("CN=SM2 User,OU=Retail,O=Bank", xy, &rs, 0x400000, req), 1);
    EXPECT_TRUE(Contains(req, Hex("300C06082A811CCF550183750500")));
    // 02 21 00 is an INTEGER of 33 bytes: a zero byte keeps r, whose top bit is set, from reading
    // as negative.
    EXPECT_TRUE(Contains(req, Concat({Hex("022100"), Bytes(rs.begin(), rs.begin() + 32)})));

    CTempDir dir;
    WriteFile(dir.File("req.der"), req);
    tagRun r = RunCommand("openssl req -verify -noout -inform DER -in " + dir.File("req.der") +
                          " -vfyopt distid:1234567812345678");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("verify OK"), std::string::npos) << r.output;
}

TEST(Pkcs10, Sm2IntegersAreMinimal) {
    // r is 00 01 followed by 0x22 bytes. Its leading zero is dropped, giving 31 bytes (021F). s is
    // 32 bytes of 0x22 with the top bit clear, so it takes no pad (0220).
    Bytes rs(64, 0x22);
    rs[0] = 0x00;
    rs[1] = 0x01;
    Bytes req;
    ASSERT_EQ(Package("CN=x", Bytes(64, 0x11), &rs, 0x400000, req), 1);
    EXPECT_TRUE(Contains(req, Concat({Hex("021F 01"), Bytes(30, 0x22), Hex("0220"), Bytes(32, 0x22)})));
}
