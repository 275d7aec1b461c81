/*
 * Checks the SM3 routines against the standard examples and against OpenSSL's SM3 as an oracle,
 * over lengths that cross padding boundaries and over data fed in pieces through SM3_Init,
 * SM3_Update and SM3_Final. It also checks that registering our SM3 as an EVP digest can be
 * repeated and leaves OpenSSL's own SM3 behind the digest names.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/objects.h>

#include "TestSupport.h"
#include "sm/sm_openssl.h"

using namespace TestSupport;
using namespace OpenAlg;

namespace {

Bytes OurSm3(const Bytes& data) {
    Bytes out(32);
    SM3(data.data(), int(data.size()), out.data());
    return out;
}

// Fetches the SM3 that OpenSSL's providers supply by name and releases it after one digest, so the
// comparison is against OpenSSL's own code.
Bytes OpenSslSm3(const Bytes& data) {
    Bytes out(32);
    unsigned int len = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    EVP_MD_free(md);
    return out;
}

}  // namespace

TEST(Sm3, StandardExamples) {
    struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"abc", "66c7f0f4 62eeedd9 d1f2d46b dc10e4e2 4167c487 5cf2f7a2 297da02b 8f4ba8e0"},
        {std::string(16 * 4, ' '), "debe9ff9 2275b8a1 38604889 c18e5a4d 6fdb70e5 387e5765 293dcba3 9c0c5732"},
    };
    // Writes "abcd" into each 4-byte slot of the blank 64-character string, giving the second
    // example: exactly one block.
    for (int i = 0; i < 16; ++i) cases[1].message.replace(size_t(4 * i), 4, "abcd");
    for (const auto& c : cases) EXPECT_EQ(ToHex(OurSm3(Text(c.message))), ToHex(Hex(c.digest))) << c.message;
}

TEST(Sm3, MatchesOpenSslAcrossPaddingBoundaries) {
    // 55 bytes still fit the length into the last block, 56 need another one.
    Bytes data;
    // Each length is hashed before the next byte is appended, so lengths 0 to 200 are all covered.
    // That crosses the 55/56 boundary in each of the first three blocks: 55/56, 119/120 and
    // 183/184.
    for (int len = 0; len <= 200; ++len) {
        ASSERT_EQ(ToHex(OurSm3(data)), ToHex(OpenSslSm3(data))) << "length " << len;
        data.push_back(static_cast<unsigned char>(len * 7 + 1));
    }
}

TEST(Sm3, PiecewiseEqualsOneCall) {
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31);
    const Bytes whole = OurSm3(data);
    // Pieces of 63, 64 and 65 bytes straddle the 64-byte block. With 64, the last of the 1000
    // bytes is a 40-byte rest, cut by min.
    for (int piece : {1, 63, 64, 65}) {
        SM3_CTX ctx;
        SM3_Init(&ctx);
        for (size_t at = 0; at < data.size(); at += size_t(piece))
            SM3_Update(&ctx, data.data() + at, int(std::min(size_t(piece), data.size() - at)));
        Bytes out(32);
        SM3_Final(out.data(), &ctx);
        EXPECT_EQ(ToHex(out), ToHex(whole)) << "pieces of " << piece;
    }
}

TEST(Sm3, EmptyAndNegativeUpdatesChangeNothing) {
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, "abc", 3);
    SM3_Update(&ctx, "zzz", 0);
    // Both the zero and the negative count must be ignored, leaving SM3 of "abc".
    SM3_Update(&ctx, "zzz", -5);
    Bytes out(32);
    SM3_Final(out.data(), &ctx);
    EXPECT_EQ(ToHex(out), ToHex(OurSm3(Text("abc"))));
}

TEST(Sm3, RegistrationKeepsOpenSslsOwnDigest) {
    const EVP_MD* ours = OpenAlg::EVP_sm3();
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(OpenSSL_add_sm3_digest(), 1);
    EXPECT_EQ(OpenSSL_add_sm3_digest(), 1);  // a second call creates nothing new
    EXPECT_EQ(OpenAlg::EVP_sm3(), ours);
    // Our NIDs must be the ones OpenSSL's object table gives for these OIDs.
    EXPECT_EQ(SM3_nid(), OBJ_txt2nid("1.2.156.10197.1.401"));
    EXPECT_EQ(SM2_SM3_nid(), OBJ_txt2nid("1.2.156.10197.1.501"));
    EXPECT_EQ(EVP_MD_get_type(ours), SM3_nid());
    for (const char* name : {"SM3", "sm3"}) {
        const EVP_MD* found = EVP_get_digestbyname(name);
        ASSERT_NE(found, nullptr) << name;
        EXPECT_NE(found, ours) << "OpenSSL's own SM3 must stay in charge of " << name;
    }
    EXPECT_NE(EVP_get_digestbynid(SM3_nid()), nullptr);

    // Our record hashes through EVP like any digest.
    Bytes out(32);
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest("abc", 3, out.data(), &len, ours, nullptr), 1);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(ToHex(out), ToHex(OurSm3(Text("abc"))));
}
