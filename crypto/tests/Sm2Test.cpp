// SM2 keys, Z, signatures and verification; the GM/T 0003.2 example and OpenSSL as the oracle.
#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY: the SM2 method lives on EC keys
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "TestSupport.h"
#include "sm/sm2_alg.h"
#include "sm/sm2_nonce.h"
#include "sm/sm_openssl.h"

using namespace TestSupport;
using namespace OpenAlg;

namespace {

BIGNUM* Bn(const char* hex) {
    Bytes b = Hex(hex);
    return BN_bin2bn(b.data(), int(b.size()), nullptr);
}

// GM/T 0003.2 Annex A: the 256-bit example curve over Fp, key and nonce.
const char kP[] = "8542D69E 4C044F18 E8B92435 BF6FF7DE 45728391 5C45517D 722EDB8B 08F1DFC3";
const char kA[] = "787968B4 FA32C3FD 2417842E 73BBFEFF 2F3C848B 6831D7E0 EC65228B 3937E498";
const char kB[] = "63E4C6D3 B23B0C84 9CF84241 484BFE48 F61D59A5 B16BA06E 6E12D1DA 27C5249A";
const char kGx[] = "421DEBD6 1B62EAB6 746434EB C3CC315E 32220B3B ADD50BDC 4C4E6C14 7FEDD43D";
const char kGy[] = "0680512B CBB42C07 D47349D2 153B70C4 E5D7FDFC BFA36EA1 A85841B9 E46E09A2";
const char kN[] = "8542D69E 4C044F18 E8B92435 BF6FF7DD 29772063 0485628D 5AE74EE7 C32E79B7";
const char kD[] = "128B2FA8 BD433C6C 068C8D80 3DFF7979 2A519A55 171B1B65 0C23661D 15897263";
const char kK[] = "6CB28D99 385C175C 94F94E93 4817663F C176D925 DD72B727 260DBAAE 1FB2F96F";

// Nonce source in the shape SM2_SetNonceSource takes. It ignores its second argument, copies kK
// into k and returns 1, or 0 if BN_copy fails. While it is installed, signing is deterministic and
// reproduces the annex r and s.
int FixedNonce(BIGNUM* k, const BIGNUM*) {
    BIGNUM* v = Bn(kK);
    int ok = BN_copy(k, v) != nullptr;
    BN_free(v);
    return ok;
}

// Builds an SM2-method EC key on the annex curve rather than the standard one: generator (kGx,
// kGy) of order kN with cofactor 1, private key kD, and public key kD·G computed here. The key
// keeps its own copies of the group and scalars, so every local is freed before returning. The
// caller owns the result.
EcKeyPtr AnnexKey() {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *p = Bn(kP), *a = Bn(kA), *b = Bn(kB), *gx = Bn(kGx), *gy = Bn(kGy), *n = Bn(kN), *d = Bn(kD);
    EC_GROUP* group = EC_GROUP_new_curve_GFp(p, a, b, ctx);
    EC_POINT* g = EC_POINT_new(group);
    EC_POINT_set_affine_coordinates(group, g, gx, gy, ctx);
    EC_GROUP_set_generator(group, g, n, BN_value_one());
    EcKeyPtr key(EC_KEY_new());
    EC_KEY_set_group(key.get(), group);
    EC_KEY_set_method(key.get(), SM2_OpenSSL());
    EC_KEY_set_private_key(key.get(), d);
    EC_POINT* pub = EC_POINT_new(group);
    // Q = d·G: d is passed as the generator multiplier, and no other point is added.
    EC_POINT_mul(group, pub, d, nullptr, nullptr, ctx);
    EC_KEY_set_public_key(key.get(), pub);
    EC_POINT_free(pub);
    EC_POINT_free(g);
    EC_GROUP_free(group);
    for (BIGNUM* x : {p, a, b, gx, gy, n, d}) BN_free(x);
    BN_CTX_free(ctx);
    return key;
}

// Forwards to OurSm2Key; with withPrivate false the key can verify but not sign.
EcKeyPtr OurKey(EVP_PKEY* pkey, bool withPrivate) { return OurSm2Key(pkey, withPrivate); }

// Signs the digest e and returns the DER signature trimmed to the reported length. Eighty bytes
// exceed the largest DER of two 256-bit integers, 2 + 2·(2 + 33) = 72. A failed sign is recorded
// as a test failure and yields an empty vector, since len stays 0.
Bytes SignDer(EC_KEY* key, const Bytes& e) {
    Bytes sig(80);
    unsigned int len = 0;
    EXPECT_EQ(SM2_sign(0, e.data(), unsigned(e.size()), sig.data(), &len, key), 1);
    sig.resize(len);
    return sig;
}

// Encodes any r and s as a DER ECDSA-Sig-Value, including values SM2_sign never produces, so
// verification can be fed them. ECDSA_SIG_set0 takes ownership, hence the BN_dup copies; the
// caller's numbers stay its own.
Bytes SigDer(const BIGNUM* r, const BIGNUM* s) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_dup(r), BN_dup(s));
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

}  // namespace

TEST(Sm2, CurveIsTheStandardOne) {
    EXPECT_EQ(SM2_get_curve_name_const(), NID_sm2);
    EXPECT_EQ(SM2_get_curve_name_const(), SM2_get_curve_name_const());
    // EC_GROUP_cmp returns 0 only for equal groups, so a fresh SM2_KEY_new key must carry exactly
    // OpenSSL's NID_sm2 curve.
    EcKeyPtr key(SM2_KEY_new());
    ASSERT_TRUE(key);
    EC_GROUP* standard = EC_GROUP_new_by_curve_name(NID_sm2);
    EXPECT_EQ(EC_GROUP_cmp(EC_KEY_get0_group(key.get()), standard, nullptr), 0);
    EC_GROUP_free(standard);
    EXPECT_EQ(EC_KEY_get_method(key.get()), SM2_OpenSSL());
}

TEST(Sm2, StandardExampleOnItsTestCurve) {
    EcKeyPtr key = AnnexKey();
    const char id[] = "ALICE123@YAHOO.COM";
    Bytes z(32), e(32);
    // Z for the 18-byte ID on the annex curve; 32 is the SM3 output length.
    ASSERT_EQ(SM2_do_sm3_id(id, 18, z.data(), key.get()), 32);
    EXPECT_EQ(ToHex(z), ToHex(Hex("F4A38489 E32B45B6 F876E3AC 2168CA39 2362DC8F 23459C1D 1146FC3D BFB7BC9A")));
    const Bytes msg = Text("message digest");
    // e = SM3(Z || M): SM2_do_sm3 takes the ID and key again and hashes the message behind Z.
    ASSERT_EQ(SM2_do_sm3(id, 18, msg.data(), int(msg.size()), e.data(), key.get()), 32);
    EXPECT_EQ(ToHex(e), ToHex(Hex("B524F552 CD82B8B0 28476E00 5C377FB1 9A87E6FC 682D48BB 5D42E3D9 B9EFFE76")));

    // The fixed nonce is installed for this one signature only and cleared right after, so later
    // signatures draw random nonces again.
    SM2_SetNonceSource(FixedNonce);
    ECDSA_SIG* sig = sm2_do_sign(e.data(), 32, nullptr, nullptr, key.get());
    SM2_SetNonceSource(nullptr);
    ASSERT_NE(sig, nullptr);
    Bytes r(32), s(32);
    // bn2binpad left-pads to 32 bytes, so a value with leading zero bytes still matches the
    // 32-byte expected hex.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), r.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), s.data(), 32);
    EXPECT_EQ(ToHex(r), ToHex(Hex("40F1EC59 F793D9F4 9E09DCEF 49130D41 94F79FB1 EED2CAA5 5BACDB49 C4E755D1")));
    EXPECT_EQ(ToHex(s), ToHex(Hex("6FC6DAC3 2C5D5CF1 0C77DFB2 0F7C2EB6 67A45787 2FB09EC5 6327A67E C7DEEBE7")));
    EXPECT_EQ(sm2_do_verify(e.data(), 32, sig, key.get()), 1);
    ECDSA_SIG_free(sig);
}

TEST(Sm2, ZInputLayout) {
    PkeyPtr pkey = NewSm2Key();
    EcKeyPtr key = OurKey(pkey.get(), false);
    // The Z input is ENTL (2 bytes) || ID (16) || a || b || Gx || Gy || xA || yA. The last six
    // values are 32 bytes each, so 2 + 16 + 192 = 210.
    Bytes input(2 + 16 + 192);
    ASSERT_EQ(sm2_key_get_param_for_sm3(key.get(), SM2_DEFAULT_USER_ID, 16, input.data()), 210);
    // ENTL is the ID length in bits, big-endian: 16 bytes × 8 = 128 = 0x0080.
    EXPECT_EQ(input[0], 0x00);
    EXPECT_EQ(input[1], 0x80);
    // The public point follows the four curve values, at offset 2 + 16 + 128 = 146, and spans 64
    // bytes.
    EXPECT_EQ(ToHex(input.data() + 2 + 16 + 128, 64), ToHex(Sm2PointXY(pkey.get())));
    // ENTL is 16 bits: a longer ID cannot be described and is refused.
    std::string longId(SM2_MAX_USER_ID_LEN + 1, 'x');
    Bytes z(32);
    EXPECT_EQ(SM2_do_sm3_id(longId.data(), int(longId.size()), z.data(), key.get()), 0);
    // The limit itself is still accepted, so SM2_MAX_USER_ID_LEN is inclusive.
    EXPECT_EQ(SM2_do_sm3_id(longId.data(), SM2_MAX_USER_ID_LEN, z.data(), key.get()), 32);
}

TEST(Sm2, SignVerifyAndRejections) {
    PkeyPtr pkey = NewSm2Key();
    EcKeyPtr key = OurKey(pkey.get(), true);
    Bytes e(32, 0x42);
    const Bytes sig = SignDer(key.get(), e);
    EXPECT_EQ(SM2_verify(0, e.data(), 32, sig.data(), unsigned(sig.size()), key.get()), 1);
    Bytes flipped = e;
    // Flipping one bit of the digest must turn verification to 0.
    flipped[31] ^= 1;
    EXPECT_EQ(SM2_verify(0, flipped.data(), 32, sig.data(), unsigned(sig.size()), key.get()), 0);
    // The method is attached: OpenSSL's ECDSA entry points run SM2 on this key.
    ECDSA_SIG* viaMethod = ECDSA_do_sign(e.data(), 32, key.get());
    ASSERT_NE(viaMethod, nullptr);
    EXPECT_EQ(sm2_do_verify(e.data(), 32, viaMethod, key.get()), 1);
    EXPECT_EQ(ECDSA_do_verify(e.data(), 32, viaMethod, key.get()), 1);

    // s = n − r makes (r + s) mod n = 0, which SM2 verification rejects. r = 0 and s = n fall
    // outside 1..n−1.
    const BIGNUM* n = EC_GROUP_get0_order(EC_KEY_get0_group(key.get()));
    const BIGNUM *r = ECDSA_SIG_get0_r(viaMethod), *s = ECDSA_SIG_get0_s(viaMethod);
    BIGNUM* zero = BN_new();
    BN_zero(zero);
    BIGNUM* nMinusR = BN_new();
    BN_sub(nMinusR, n, r);
    const struct {
        const char* what;
        Bytes der;
        size_t digestLen;
    } bad[] = {
        {"r = 0", SigDer(zero, s), 32},
        {"s = n", SigDer(r, n), 32},
        {"r + s = n", SigDer(r, nMinusR), 32},
        {"33-byte digest", sig, 33},
        {"not DER", Bytes{0x30, 0x03, 0x02, 0x01}, 32},
        {"trailing byte", [&] { Bytes b = sig; b.push_back(0); return b; }(), 32},
    };
    // All cases were signed over 32 bytes of 0x42, like this buffer, so each rejection comes from
    // the signature defect alone. The 33-byte length reads only memory this buffer owns. Each case
    // must give exactly 0, not an error code.
    Bytes digest(33, 0x42);
    for (const auto& c : bad)
        EXPECT_EQ(SM2_verify(0, digest.data(), unsigned(c.digestLen), c.der.data(), unsigned(c.der.size()), key.get()), 0)
            << c.what;
    BN_free(zero);
    BN_free(nMinusR);
    ECDSA_SIG_free(viaMethod);
}

// Cross-checks with the openssl binary in both directions. With -rawin and -digest sm3, OpenSSL
// derives Z and e itself from distid and the message file. Our e therefore only agrees when both
// sides hash the same 16-byte ID.
TEST(Sm2, InteroperatesWithTheOpensslCommandLine) {
    PkeyPtr pkey = NewSm2Key();
    EcKeyPtr key = OurKey(pkey.get(), true);
    CTempDir dir;
    const Bytes msg = Text("transaction to sign");
    WriteFile(dir.File("msg"), msg);
    WriteFile(dir.File("key.pem"), Text(PrivatePem(pkey.get())));
    // The command line needs a public-key PEM, derived here from the private-key file.
    ASSERT_EQ(RunCommand("openssl pkey -in " + dir.File("key.pem") + " -pubout -out " + dir.File("pub.pem")).status, 0);
    const std::string sm2opts = " -rawin -digest sm3 -pkeyopt distid:1234567812345678";
    // Both sides draw random nonces, so each of the eight rounds checks a new pair of signatures.
    for (int round = 0; round < 8; ++round) {
        // Ours, verified by OpenSSL.
        Bytes e(32);
        ASSERT_EQ(SM2_do_sm3(SM2_DEFAULT_USER_ID, 16, msg.data(), int(msg.size()), e.data(), key.get()), 32);
        WriteFile(dir.File("sig"), SignDer(key.get(), e));
        tagRun r = RunCommand("openssl pkeyutl -verify -pubin -inkey " + dir.File("pub.pem") + sm2opts + " -in " +
                              dir.File("msg") + " -sigfile " + dir.File("sig"));
        ASSERT_EQ(r.status, 0) << r.output;
        // OpenSSL's, verified by ours.
        r = RunCommand("openssl pkeyutl -sign -inkey " + dir.File("key.pem") + sm2opts + " -in " + dir.File("msg") +
                       " -out " + dir.File("theirs"));
        ASSERT_EQ(r.status, 0) << r.output;
        const Bytes theirs = ReadFile(dir.File("theirs"));
        // OpenSSL's DER signature is checked against the e we computed, not against the message
        // itself.
        EXPECT_EQ(SM2_verify(0, e.data(), 32, theirs.data(), unsigned(theirs.size()), key.get()), 1);
    }
}

TEST(Sm2, CertificateKeys) {
    PkeyPtr sm2 = NewSm2Key();
    X509Ptr cert = NewCert(sm2.get(), "sm2 user", nullptr, nullptr, false);
    // Two lookups on one certificate must hand back the same EVP_PKEY, each adding a reference, so
    // both pointers are freed.
    EVP_PKEY* first = X509_get_pubkey_sm(cert.get());
    ASSERT_NE(first, nullptr);
    EVP_PKEY* second = X509_get_pubkey_sm(cert.get());
    EXPECT_EQ(first, second);  // the same key, one more reference
    const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(first);
    ASSERT_NE(ec, nullptr);
    EXPECT_EQ(EC_KEY_get_method(ec), SM2_OpenSSL());
    EVP_PKEY_free(first);
    EVP_PKEY_free(second);

    // A non-SM2 certificate comes back as the key type it holds, here RSA.
    PkeyPtr rsa = NewRsaKey(1024);
    X509Ptr rsaCert = NewCert(rsa.get(), "rsa user", nullptr, nullptr, false);
    EVP_PKEY* rsaKey = X509_get_pubkey_sm(rsaCert.get());
    ASSERT_NE(rsaKey, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(rsaKey), EVP_PKEY_RSA);
    EVP_PKEY_free(rsaKey);

    // Explicit parameters: the built-in bytes give an SM2 key, any other byte (the seed
    // included) a plain EC key.
    size_t paramsLen = 0;
    // The 250 built-in bytes go, as a SEQUENCE, into the algorithm parameters of a hand-built
    // X509_PUBKEY with the uncompressed point 0x04 || X || Y (65 bytes).
    const unsigned char* params = SM2_BuiltInParameters(&paramsLen);
    ASSERT_EQ(paramsLen, 250u);
    Bytes point = Hex("04");
    const Bytes xy = Sm2PointXY(sm2.get());
    point.insert(point.end(), xy.begin(), xy.end());
    // −1 leaves the parameters untouched; 120 and 249 flip one bit in a middle byte and in the
    // last byte.
    for (int changed : {-1, 120, 249}) {
        Bytes p(params, params + paramsLen);
        if (changed >= 0) p[size_t(changed)] ^= 1;
        X509_PUBKEY* pub = X509_PUBKEY_new();
        ASN1_STRING* seq = ASN1_STRING_new();
        ASN1_STRING_set(seq, p.data(), int(p.size()));
        // set0 hands seq and the duplicated point to pub, and X509_PUBKEY_free releases them.
        X509_PUBKEY_set0_param(pub, OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_SEQUENCE, seq,
                               static_cast<unsigned char*>(OPENSSL_memdup(point.data(), point.size())), int(point.size()));
        // A changed byte may make parsing fail (k null) or still yield a key. Only a key that does
        // come back is checked, and it must not carry the SM2 method.
        EVP_PKEY* k = X509_PUBKEY_get_sm(pub);
        const EC_KEY* e = k != nullptr ? EVP_PKEY_get0_EC_KEY(k) : nullptr;
        if (changed < 0) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(EC_KEY_get_method(e), SM2_OpenSSL());
        } else if (e != nullptr) {
            EXPECT_NE(EC_KEY_get_method(e), SM2_OpenSSL()) << changed;
        }
        EVP_PKEY_free(k);
        X509_PUBKEY_free(pub);
    }
}
