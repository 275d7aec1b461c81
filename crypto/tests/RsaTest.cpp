// Raw RSA with plain numbers, RSA key DER, the soft key blob, DigestInfo and hash numbers.
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include "AlgRSA.h"
#include "OsslCipher.h"
#include "TestSupport.h"

using namespace TestSupport;

namespace {

// DER RSAPrivateKey of a key.
Bytes PrivateDer(EVP_PKEY* key) {
    // -traditional makes openssl write a PKCS#1 RSAPrivateKey rather than PKCS#8, which is the DER
    // form Ossl_RsaPrivate_d2me reads.
    CTempDir dir;
    Bytes pem = Text(PrivatePem(key));
    WriteFile(dir.File("k.pem"), pem);
    tagRun r = RunCommand("openssl rsa -in " + dir.File("k.pem") + " -traditional -outform DER -out " + dir.File("k.der"));
    EXPECT_EQ(r.status, 0) << r.output;
    return ReadFile(dir.File("k.der"));
}

// Generated once on first call and shared, so tests that use it see the same key.
const PkeyPtr& Key1024() {
    static PkeyPtr key = NewRsaKey(1024);
    return key;
}

// memcpy reads the 4 bytes in host byte order, the same way the blob's header words are compared
// with the tag constants.
uint32_t U32(const Bytes& blob, size_t at) {
    uint32_t v;
    std::memcpy(&v, &blob[at], 4);
    return v;
}

// Slot i starts at byte s * i. Its used length is the 32-bit word at byte 4 * i of slot 0. For
// example, with s = 128 and i = 3, slot 3 runs from byte 384 for the length stored at byte 12.
Bytes Slot(const Bytes& blob, size_t s, int i) {
    return Bytes(blob.begin() + long(s * size_t(i)), blob.begin() + long(s * size_t(i) + U32(blob, size_t(4 * i))));
}

}  // namespace

TEST(OsslRsa, PrivateOperationFromModulusAndExponentAlone) {
    EVP_PKEY* key = Key1024().get();
    const Bytes n = BnParam(key, OSSL_PKEY_PARAM_RSA_N), e = BnParam(key, OSSL_PKEY_PARAM_RSA_E),
                d = BnParam(key, OSSL_PKEY_PARAM_RSA_D);
    // A PKCS#1 type 1 signature: deterministic, so OpenSSL's own private operation is the oracle.
    const Bytes digestInfo = Hex("3021300906052B0E03021A05000414 5A5A5A5A5A5A5A5A5A5A 5A5A5A5A5A5A5A5A5A5A");
    // Padding word 1 selects PKCS#1 type 1, and the result is the full 128-byte modulus length.
    // The signature is deterministic, so it must equal OpenSSL's own.
    Bytes sig(128);
    ASSERT_EQ(Ossl_RsaPrivate_crypt(n.data(), int(n.size()), d.data(), int(d.size()), digestInfo.data(),
                                    int(digestInfo.size()), sig.data(), 1),
              128);
    EXPECT_EQ(ToHex(sig), ToHex(RsaSignBlock(key, digestInfo)));
    Bytes recovered(128);
    // OSSL_RSA_DECRYPT | 1 runs the public operation and strips type 1 padding. The 15 header
    // bytes plus 20 digest bytes give 35.
    ASSERT_EQ(Ossl_RsaPublic_crypt(n.data(), int(n.size()), e.data(), int(e.size()), sig.data(), 128,
                                   recovered.data(), OSSL_RSA_DECRYPT | 1),
              int(digestInfo.size()));
    EXPECT_EQ(ToHex(recovered.data(), digestInfo.size()), ToHex(digestInfo));

    // Raw RSA (padding word 0) both ways; PKCS#1 encryption decrypts with the private exponent.
    Bytes block(128, 0x33);
    // A zero top byte keeps the block numerically below the modulus, as raw RSA needs.
    block[0] = 0x00;
    Bytes raw(128), back(128);
    ASSERT_EQ(Ossl_RsaPublic_crypt(n.data(), int(n.size()), e.data(), int(e.size()), block.data(), 128, raw.data(), 0), 128);
    ASSERT_EQ(Ossl_RsaPrivate_crypt(n.data(), int(n.size()), d.data(), int(d.size()), raw.data(), 128, back.data(),
                                    OSSL_RSA_DECRYPT),
              128);
    EXPECT_EQ(ToHex(back), ToHex(block));
    // Type 1 on the public side pads the 3-byte "pin" out to 128. The private decryption with the
    // same word returns just 3.
    ASSERT_EQ(Ossl_RsaPublic_crypt(n.data(), int(n.size()), e.data(), int(e.size()), Text("pin").data(), 3, raw.data(), 1), 128);
    ASSERT_EQ(Ossl_RsaPrivate_crypt(n.data(), int(n.size()), d.data(), int(d.size()), raw.data(), 128, back.data(),
                                    OSSL_RSA_DECRYPT | 1),
              3);
    EXPECT_EQ(std::string(back.begin(), back.begin() + 3), "pin");

    // Failures: input longer than the modulus, a tampered signature, no exponent.
    EXPECT_EQ(Ossl_RsaPublic_crypt(n.data(), int(n.size()), e.data(), int(e.size()), Bytes(129, 1).data(), 129, raw.data(), 0), -1);
    sig[5] ^= 1;
    EXPECT_EQ(Ossl_RsaPublic_crypt(n.data(), int(n.size()), e.data(), int(e.size()), sig.data(), 128, recovered.data(),
                                   OSSL_RSA_DECRYPT | 1),
              -1);
    EXPECT_EQ(Ossl_RsaPublic_crypt(n.data(), int(n.size()), nullptr, 0, block.data(), 128, raw.data(), 0), -1);
}

TEST(OsslRsa, PublicKeyDerBothWays) {
    EVP_PKEY* key = Key1024().get();
    CTempDir dir;
    WriteFile(dir.File("k.pem"), Text(PrivatePem(key)));
    // OpenSSL's PKCS#1 RSAPublicKey DER is the oracle. Parsing it must give n and e, and
    // rebuilding from them must give identical bytes.
    tagRun r = RunCommand("openssl rsa -in " + dir.File("k.pem") + " -RSAPublicKey_out -outform DER -out " + dir.File("pub.der"));
    ASSERT_EQ(r.status, 0) << r.output;
    const Bytes oracle = ReadFile(dir.File("pub.der"));
    Bytes n(512), e(512);
    int nLen = 0, eLen = 0;
    ASSERT_EQ(Ossl_RsaPublic_d2i(oracle.data(), int(oracle.size()), n.data(), &nLen, e.data(), &eLen), 1);
    EXPECT_EQ(ToHex(n.data(), size_t(nLen)), ToHex(BnParam(key, OSSL_PKEY_PARAM_RSA_N)));
    EXPECT_EQ(ToHex(e.data(), size_t(eLen)), "010001");
    Bytes der(600);
    int derLen = 0;
    ASSERT_EQ(Ossl_RsaPublic_i2d(n.data(), nLen, e.data(), eLen, der.data(), &derLen), 1);
    EXPECT_EQ(ToHex(der.data(), size_t(derLen)), ToHex(oracle));
    // Cutting one byte off the DER makes the parse fail with 0.
    EXPECT_EQ(Ossl_RsaPublic_d2i(oracle.data(), int(oracle.size()) - 1, n.data(), &nLen, e.data(), &eLen), 0);
}

TEST(OsslRsa, SoftKeyBlobSlotsFollowTheModulus) {
    for (int bits : {1024, 2048}) {
        PkeyPtr key = bits == 1024 ? PkeyPtr(EVP_PKEY_dup(Key1024().get())) : NewRsaKey(bits);
        const Bytes der = PrivateDer(key.get());
        const size_t s = size_t(bits / 8);
        // The blob is filled with 0xCC and has room past 9 * s. The byte right after the blob must
        // stay 0xCC. s is 128 for 1024 bits and 256 for 2048 bits.
        Bytes blob(9 * 256 + 16, 0xCC);
        unsigned int blobLen = 0;
        ASSERT_EQ(Ossl_RsaPrivate_d2me(der.data(), int(der.size()), blob.data(), &blobLen), 1);
        // Nine slots: slot 0 is the header (tag and lengths), followed by eight numbers.
        ASSERT_EQ(blobLen, 9 * s) << bits;
        EXPECT_EQ(U32(blob, 0), OpenAlg::SOFTKEY_TAG_ME9);
        EXPECT_EQ(blob[9 * s], 0xCC) << "nothing is written past the blob";
        // The slot order checked is 1 n, 2 e, 3 d, 4 p, 5 q, 6 dP, 7 dQ, 8 qInv.
        const char* names[] = {OSSL_PKEY_PARAM_RSA_N,        OSSL_PKEY_PARAM_RSA_E,        OSSL_PKEY_PARAM_RSA_D,
                               OSSL_PKEY_PARAM_RSA_FACTOR1,  OSSL_PKEY_PARAM_RSA_FACTOR2,  OSSL_PKEY_PARAM_RSA_EXPONENT1,
                               OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
        for (int i = 1; i <= 8; ++i)
            EXPECT_EQ(ToHex(Slot(blob, s, i)), ToHex(BnParam(key.get(), names[i - 1]))) << bits << " number " << i;
    }
}

TEST(OsslRsa, SoftKeyBlobRefusesWhatTheCallersCannotHold) {
    // 9 slots of 384 bytes would run past the 2304-byte areas of the callers.
    PkeyPtr big = NewRsaKey(3072);
    const Bytes der = PrivateDer(big.get());
    // At 3072 bits, s is 384 and 9 * 384 = 3456. The call refuses, leaving blobLen at 7 and every
    // byte 0xCC.
    Bytes blob(9 * 384, 0xCC);
    unsigned int blobLen = 7;
    EXPECT_EQ(Ossl_RsaPrivate_d2me(der.data(), int(der.size()), blob.data(), &blobLen), 0);
    EXPECT_EQ(blobLen, 7u);
    EXPECT_EQ(blob, Bytes(9 * 384, 0xCC));
    const Bytes garbage = Hex("3003020101");
    EXPECT_EQ(Ossl_RsaPrivate_d2me(garbage.data(), int(garbage.size()), blob.data(), &blobLen), 0);
}

TEST(OsslRsa, CriterionPutsTheLargerPrimeFirst) {
    const Bytes der = PrivateDer(Key1024().get());
    Bytes blob(9 * 128);
    unsigned int len = 0;
    ASSERT_EQ(Ossl_RsaPrivate_d2me(der.data(), int(der.size()), blob.data(), &len), 1);
    const size_t s = 128;
    auto bn = [&](const Bytes& b, int i) {
        Bytes v = Slot(b, s, i);
        return BN_bin2bn(v.data(), int(v.size()), nullptr);
    };
    // Arrange p < q first (OpenSSL may give either order).
    BIGNUM *p = bn(blob, 4), *q = bn(blob, 5);
    if (BN_cmp(p, q) > 0) {
        Bytes swapped = blob;
        for (int pair : {4, 6}) {
            std::swap_ranges(swapped.begin() + long(pair * s), swapped.begin() + long((pair + 1) * s),
                             swapped.begin() + long((pair + 1) * s));
            uint32_t a = U32(blob, size_t(4 * pair)), b = U32(blob, size_t(4 * (pair + 1)));
            std::memcpy(&swapped[size_t(4 * pair)], &b, 4);
            std::memcpy(&swapped[size_t(4 * (pair + 1))], &a, 4);
        }
        blob = swapped;
    }
    BN_free(p);
    BN_free(q);
    const Bytes smallFirst = blob;
    // The larger prime must move to slot 4 with its exponent in slot 6, and qInv * q must equal 1
    // mod the new p.
    ASSERT_EQ(OpenAlg::Ossl_CriterionPrivateKey(blob.data(), unsigned(blob.size())), 1);
    EXPECT_EQ(ToHex(Slot(blob, s, 4)), ToHex(Slot(smallFirst, s, 5)));
    EXPECT_EQ(ToHex(Slot(blob, s, 6)), ToHex(Slot(smallFirst, s, 7)));
    BIGNUM *np = bn(blob, 4), *nq = bn(blob, 5), *qinv = bn(blob, 8), *one = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    EXPECT_GT(BN_cmp(np, nq), 0);
    BN_mod_mul(one, qinv, nq, np, ctx);
    EXPECT_TRUE(BN_is_one(one)) << "qInv * q = 1 mod p";
    for (BIGNUM* x : {np, nq, qinv, one}) BN_free(x);
    BN_CTX_free(ctx);

    // Already ordered, or not an "ME 9" blob: unchanged.
    const Bytes ordered = blob;
    // A blob already in order is left byte-for-byte as it was.
    EXPECT_EQ(OpenAlg::Ossl_CriterionPrivateKey(blob.data(), unsigned(blob.size())), 1);
    EXPECT_EQ(blob, ordered);
    Bytes me3 = smallFirst;
    const uint32_t tag = OpenAlg::SOFTKEY_TAG_ME3;
    // With the ME3 tag, the call still returns 1 and changes nothing.
    std::memcpy(me3.data(), &tag, 4);
    const Bytes me3Before = me3;
    EXPECT_EQ(OpenAlg::Ossl_CriterionPrivateKey(me3.data(), unsigned(me3.size())), 1);
    EXPECT_EQ(me3, me3Before);
}

TEST(OsslDigestInfo, EncodeDecodeAndObjectNumbers) {
    const Bytes digest(32, 0xAB);
    Bytes der(100);
    int len = 0;
    // The DER is the fixed SHA-256 header followed by the 32 digest bytes. SM3's header is checked
    // by its first 16 bytes. Selector 7 is refused.
    ASSERT_EQ(Ossl_DigestEncode(OSSL_HASH_SHA256, der.data(), &len, digest.data(), 32), 1);
    EXPECT_EQ(ToHex(der.data(), size_t(len)), "3031300D060960864801650304020105000420" + ToHex(digest));
    ASSERT_EQ(Ossl_DigestEncode(OSSL_HASH_SM3, der.data(), &len, digest.data(), 32), 1);
    EXPECT_EQ(ToHex(der.data(), 16), "3030300C06082A811CCF550183110500");
    EXPECT_EQ(Ossl_DigestEncode(7, der.data(), &len, digest.data(), 32), 0);

    Bytes out(64);
    unsigned int outLen = 0;
    // Decoding the SM3 DigestInfo with selector 0 returns the 32-byte digest.
    ASSERT_EQ(Ossl_DigestDecode(0, out.data(), &outLen, der.data(), len), 1);
    EXPECT_EQ(ToHex(out.data(), outLen), ToHex(digest));
    const Bytes tooLong(65, 1);
    // A 65-byte digest encodes, but decoding it is refused. A 5-byte prefix of the DER is also
    // refused.
    ASSERT_EQ(Ossl_DigestEncode(OSSL_HASH_SHA512, der.data(), &len, tooLong.data(), 65), 1);
    EXPECT_EQ(Ossl_DigestDecode(0, out.data(), &outLen, der.data(), len), 0);
    EXPECT_EQ(Ossl_DigestDecode(0, out.data(), &outLen, der.data(), 5), 0);

    // Maps each hash flag to its signature NID. Flag 0 gives the same NID as the SM2 flag
    // 0x400000.
    const struct {
        unsigned int flag;
        int nid;
    } nids[] = {{0x10000, NID_md5WithRSAEncryption},     {0x20000, NID_sha1WithRSAEncryption},
                {0x40000, NID_sha256WithRSAEncryption},  {0x80000, NID_sha384WithRSAEncryption},
                {0x100000, NID_sha512WithRSAEncryption}, {0x400000, OBJ_txt2nid("1.2.156.10197.1.501")},
                {0, OBJ_txt2nid("1.2.156.10197.1.501")}};
    for (const auto& c : nids) EXPECT_EQ(Ossl_GetHashNID(c.flag), c.nid) << std::hex << c.flag;
    EXPECT_NE(Ossl_GetHashNID(0), NID_undef);
}

TEST(OsslRandom, BytesSeedAndNothingAsked) {
    Bytes a(32, 0), b(32, 0);
    // With a seed and without one, both calls succeed, and the two results differ from zeros and
    // from each other.
    EXPECT_EQ(Ossl_GetBytes(Text("seed").data(), 4, a.data(), 32), 1);
    EXPECT_EQ(Ossl_GetBytes(nullptr, 0, b.data(), 32), 1);
    EXPECT_NE(a, Bytes(32, 0));
    EXPECT_NE(a, b);
    // Asking for 0 bytes with a null output still returns 1.
    EXPECT_EQ(Ossl_GetBytes(nullptr, 0, nullptr, 0), 1);
}
