// The digest contexts of the wrapper interface and the export of their running state.
#define OPENSSL_SUPPRESS_DEPRECATED  // low-level contexts rebuild a digest from exported state
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "AlgMD.h"
#include "OsslCipher.h"
#include "TestSupport.h"
#include "sm/sm_openssl.h"

using namespace TestSupport;

namespace {

// Output size and block size are in bytes; SHA-384 exports 64 bytes, all eight 64-bit chaining
// words, though its digest is only 48.
struct tagDigestCase {
    OSSL_HASHTYPE type;
    const char* name;
    unsigned int size;
    unsigned int block;
    unsigned int stateLen;
};
const tagDigestCase kDigests[] = {
    {OSSL_HASH_MD5, "MD5", 16, 64, 16},       {OSSL_HASH_SHA1, "SHA1", 20, 64, 20},
    {OSSL_HASH_SHA256, "SHA256", 32, 64, 32}, {OSSL_HASH_SHA384, "SHA384", 48, 128, 64},
    {OSSL_HASH_SHA512, "SHA512", 64, 128, 64}, {OSSL_HASH_SM3, "SM3", 32, 64, 32},
};

// Reference digest from the implementation OpenSSL fetches by name, so "SM3" here is OpenSSL's own
// SM3.
Bytes EvpDigest(const char* name, const Bytes& data) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    Bytes out(size_t(EVP_MD_get_size(md)));
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    EVP_MD_free(md);
    return out;
}

// A fixed pattern, i*13+5 mod 256, so failures can be reproduced.
Bytes Message(size_t n) {
    Bytes m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i * 13 + 5);
    return m;
}

// Reads width bytes, most significant first: 01 02 03 04 gives 0x01020304, so the export must hold
// big-endian words.
uint64_t Word(const unsigned char* p, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = v << 8 | p[i];
    return v;
}

// Finishes a digest from an exported running state with an independent low-level context: the
// result only matches when the export holds the right words in the right byte order.
Bytes FinishFromState(OSSL_HASHTYPE type, const Bytes& state, const Bytes& tail, size_t hashed) {
    // 64 bytes cover the largest digest, SHA-512; each case trims the result to its size.
    Bytes out(64);
    switch (type) {
    case OSSL_HASH_MD5: {
        MD5_CTX c;
        MD5_Init(&c);
        // MD5 words are read big-endian here as well, so the export must use that order even for
        // MD5.
        c.A = static_cast<MD5_LONG>(Word(&state[0], 4));
        c.B = static_cast<MD5_LONG>(Word(&state[4], 4));
        c.C = static_cast<MD5_LONG>(Word(&state[8], 4));
        c.D = static_cast<MD5_LONG>(Word(&state[12], 4));
        // Only the low length word is set: a few hundred bytes fit in 32 bits of bit count, and Nh
        // stays 0 from init; hashed is a whole number of blocks, so no buffered bytes need
        // restoring.
        c.Nl = static_cast<SHA_LONG>(hashed << 3);
        MD5_Update(&c, tail.data(), tail.size());
        MD5_Final(out.data(), &c);
        out.resize(16);
        break;
    }
    case OSSL_HASH_SHA1: {
        SHA_CTX c;
        SHA1_Init(&c);
        SHA_LONG* h[] = {&c.h0, &c.h1, &c.h2, &c.h3, &c.h4};
        for (int i = 0; i < 5; ++i) *h[i] = static_cast<SHA_LONG>(Word(&state[4 * i], 4));
        c.Nl = static_cast<SHA_LONG>(hashed << 3);
        SHA1_Update(&c, tail.data(), tail.size());
        SHA1_Final(out.data(), &c);
        out.resize(20);
        break;
    }
    case OSSL_HASH_SHA256: {
        SHA256_CTX c;
        SHA256_Init(&c);
        for (int i = 0; i < 8; ++i) c.h[i] = static_cast<SHA_LONG>(Word(&state[4 * i], 4));
        c.Nl = static_cast<SHA_LONG>(hashed << 3);
        SHA256_Update(&c, tail.data(), tail.size());
        SHA256_Final(out.data(), &c);
        out.resize(32);
        break;
    }
    case OSSL_HASH_SHA384:
    case OSSL_HASH_SHA512: {
        SHA512_CTX c;
        if (type == OSSL_HASH_SHA384) SHA384_Init(&c); else SHA512_Init(&c);
        for (int i = 0; i < 8; ++i) c.h[i] = Word(&state[8 * i], 8);
        c.Nl = hashed << 3;
        if (type == OSSL_HASH_SHA384) {
            SHA384_Update(&c, tail.data(), tail.size());
            SHA384_Final(out.data(), &c);
            out.resize(48);
        } else {
            SHA512_Update(&c, tail.data(), tail.size());
            SHA512_Final(out.data(), &c);
        }
        break;
    }
    default: {
        OpenAlg::SM3_CTX c;
        OpenAlg::SM3_Init(&c);
        for (int i = 0; i < 8; ++i) c.digest[i] = uint32_t(Word(&state[4 * i], 4));
        // The own SM3 context takes the byte count unshifted, unlike the OpenSSL contexts above.
        c.nl = uint32_t(hashed);
        OpenAlg::SM3_Update(&c, tail.data(), int(tail.size()));
        OpenAlg::SM3_Final(out.data(), &c);
        out.resize(32);
        break;
    }
    }
    return out;
}

}  // namespace

TEST(OsslDigest, EveryDigestMatchesOpenSsl) {
    for (const auto& d : kDigests) {
        // Lengths 0, 3 (less than one block), 200 and 100000, the last spanning many blocks.
        for (size_t len : {size_t(0), size_t(3), size_t(200), size_t(100000)}) {
            const Bytes data = Message(len);
            void* ctx = nullptr;
            ASSERT_EQ(Ossl_DigestInit(&ctx, d.type), 1) << d.name;
            // Fed in uneven pieces.
            for (size_t at = 0; at < len; at += 777)
                ASSERT_EQ(Ossl_DigestUpdate(ctx, data.data() + at, unsigned(std::min<size_t>(777, len - at))), 1);
            Bytes out(64);
            unsigned int outLen = 0;
            ASSERT_EQ(Ossl_DigestFinal(ctx, out.data(), &outLen), 1);
            ASSERT_EQ(outLen, d.size) << d.name;
            out.resize(outLen);
            EXPECT_EQ(ToHex(out), ToHex(EvpDigest(d.name, data))) << d.name << " of " << len;
        }
    }
}

TEST(OsslDigest, ExportedStateContinuesTheDigest) {
    for (const auto& d : kDigests) {
        const Bytes data = Message(3 * d.block + 17);
        // The export is taken on a block boundary, three blocks in, so the chaining words hold all
        // the hashed input and the 17-byte tail finishes it.
        const size_t whole = 3 * d.block;
        void* ctx = nullptr;
        ASSERT_EQ(Ossl_DigestInit(&ctx, d.type), 1);
        Bytes state(64);
        unsigned int stateLen = 0;
        // The update both takes the data and writes the running state.
        ASSERT_EQ(Ossl_DigestUpdateEx(ctx, data.data(), unsigned(whole), state.data(), &stateLen), 1);
        ASSERT_EQ(stateLen, d.stateLen) << d.name;
        const Bytes tail(data.begin() + long(whole), data.end());
        EXPECT_EQ(ToHex(FinishFromState(d.type, state, tail, whole)), ToHex(EvpDigest(d.name, data))) << d.name;
        // The context stays usable after the export.
        ASSERT_EQ(Ossl_DigestUpdate(ctx, tail.data(), unsigned(tail.size())), 1);
        Bytes out(64);
        unsigned int outLen = 0;
        ASSERT_EQ(Ossl_DigestFinal(ctx, out.data(), &outLen), 1);
        out.resize(outLen);
        EXPECT_EQ(ToHex(out), ToHex(EvpDigest(d.name, data))) << d.name;
    }
}

TEST(OsslDigest, Sha256StateAfterOneBlockOfA) {
    // The chaining value after one block of 64 'a' bytes, most significant byte first.
    void* ctx = nullptr;
    ASSERT_EQ(Ossl_DigestInit(&ctx, OSSL_HASH_SHA256), 1);
    const Bytes block(64, 0x61);
    Bytes state(64);
    unsigned int stateLen = 0;
    ASSERT_EQ(Ossl_DigestUpdateEx(ctx, block.data(), 64, state.data(), &stateLen), 1);
    ASSERT_EQ(stateLen, 32u);
    state.resize(32);
    EXPECT_EQ(ToHex(FinishFromState(OSSL_HASH_SHA256, state, {}, 64)), ToHex(EvpDigest("SHA256", block)));
    // Null output makes the final call drop the context without writing.
    EXPECT_EQ(Ossl_DigestFinal(ctx, nullptr, nullptr), 1);
}

TEST(OsslDigest, AbandonAndUnknownSelectors) {
    void* ctx = nullptr;
    ASSERT_EQ(Ossl_DigestInit(&ctx, OSSL_HASH_SHA1), 1);
    EXPECT_EQ(Ossl_DigestFinal(ctx, nullptr, nullptr), 1);  // abandoned: released, nothing written

    for (OSSL_HASHTYPE bad : {0u, 1u, 7u, 9u, 0x10000u}) {
        void* unknown = nullptr;
        EXPECT_EQ(Ossl_DigestInit(&unknown, bad), 0) << bad;
        ASSERT_NE(unknown, nullptr);
        EXPECT_EQ(Ossl_DigestUpdate(unknown, reinterpret_cast<const unsigned char*>("x"), 1), 0);
        Bytes state(64);
        unsigned int len = 99;
        EXPECT_EQ(Ossl_DigestUpdateEx(unknown, nullptr, 0, state.data(), &len), 0);
        EXPECT_EQ(Ossl_DigestFinal(unknown, state.data(), &len), 0);
        // Every failed call leaves the preset 99 in len.
        EXPECT_EQ(len, 99u);
    }
}

TEST(AlgDigest, FlagsChooseTheDigest) {
    const struct {
        unsigned int flags;
        const char* name;
    } cases[] = {{0, "MD5"},    {1, "MD5"},       {0x2, "SHA1"},   {0x6, "SHA1"},
                 {0x4, "SHA256"}, {0x8, "SHA384"}, {0x10, "SHA512"}, {0x20, "MD5"}};
    const Bytes data = Message(100);
    for (const auto& c : cases) {
        Bytes inPlace = data;
        // The digest is written over the start of the input, so the buffer must hold both the 100
        // input bytes and the digest.
        inPlace.resize(100 > 64 ? 100 : 64);
        int n = OpenAlg::ALG_Digest(inPlace.data(), 100, inPlace.data(), c.flags);
        const Bytes expected = EvpDigest(c.name, data);
        ASSERT_EQ(size_t(n), expected.size()) << c.flags;
        EXPECT_EQ(ToHex(inPlace.data(), size_t(n)), ToHex(expected)) << c.flags;
    }
}
