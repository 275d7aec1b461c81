// The two small ciphers of the device-initialisation data.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "MatrixCrypt.h"
#include "TestSupport.h"
#include "XDUDes.h"

using namespace TestSupport;
using OpenAlg::CMatrixCrypt;
using OpenAlg::CXDUDes;

namespace {

// Draws fresh bytes from RAND_bytes, so each run tries different keys and blocks. Assertions print
// the key so that a mismatch can be repeated by hand.
Bytes Random(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), int(n));
    return b;
}

// OpenSSL as the oracle: DES-EDE-ECB with key K1 K2 decrypts exactly as D(K1, E(K2, D(K1, x))).
Bytes OpenSslEcb(const char* cipher, const Bytes& key, const Bytes& in, int enc) {
    // Both providers are loaded into a private library context. OpenSSL 3 keeps single DES in the
    // legacy provider, so this lets both DES-ECB and DES-EDE-ECB be fetched without changing the
    // process-wide default context.
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(lib, "legacy");
    OSSL_PROVIDER* def = OSSL_PROVIDER_load(lib, "default");
    EVP_CIPHER* c = EVP_CIPHER_fetch(lib, cipher, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, c, key.data(), nullptr, enc, nullptr);
    // Padding is off, so EVP_CipherUpdate alone turns every whole 8-byte block into output and no
    // final call is needed. Inputs must therefore be a multiple of 8 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(in.size());
    int n = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(def);
    OSSL_LIB_CTX_free(lib);
    return out;
}

// Ciphertext for ZANB_3DesDec is produced by OpenSSL under this key, so the tests tie the function
// to the key without restating its bytes.
const Bytes kInitKey = Hex(ZANB_INIT_DATA_KEY_HEX);

}  // namespace

TEST(OwnDes, KnownAnswerAndOpensslAgreement) {
    Bytes out(8);
    // Argument order is input, output, key. DES_DEA encrypts one 8-byte block and DES_UDEA
    // decrypts it.
    CXDUDes::DES_DEA(Hex("0123456789ABCDEF").data(), out.data(), Hex("133457799BBCDFF1").data());
    EXPECT_EQ(ToHex(out), "85E813540F0AB405");
    // Input and output are the same buffer here, so the decryption must also work in place.
    CXDUDes::DES_UDEA(out.data(), out.data(), Hex("133457799BBCDFF1").data());
    EXPECT_EQ(ToHex(out), "0123456789ABCDEF");
    // Every table entry is exercised by enough random keys and blocks.
    for (int i = 0; i < 64; ++i) {
        const Bytes key = Random(8), block = Random(8);
        CXDUDes::DES_DEA(block.data(), out.data(), key.data());
        ASSERT_EQ(ToHex(out), ToHex(OpenSslEcb("DES-ECB", key, block, 1))) << ToHex(key);
        const Bytes key2 = Random(16);
        // The 16-byte key is compared against OpenSSL with enc = 0, so DES_3UDEA is the decryption
        // direction of two-key EDE.
        CXDUDes::DES_3UDEA(block.data(), out.data(), key2.data());
        ASSERT_EQ(ToHex(out), ToHex(OpenSslEcb("DES-EDE-ECB", key2, block, 0))) << ToHex(key2);
    }
    // K1 = K2 collapses to single DES decryption.
    const Bytes k = Random(8), block = Random(8);
    // Builds K || K, 16 bytes. With K1 = K2, D(K, E(K, D(K, x))) reduces to D(K, x).
    Bytes k1k1 = k;
    k1k1.insert(k1k1.end(), k.begin(), k.end());
    Bytes single(8);
    CXDUDes::DES_3UDEA(block.data(), out.data(), k1k1.data());
    CXDUDes::DES_UDEA(block.data(), single.data(), k.data());
    EXPECT_EQ(out, single);
}

TEST(OwnDes, InitialisationDataStripsItsPadding) {
    // Pad 8 is a whole final block of padding and pad 1 is the smallest. The last pad bytes of
    // plain are set to the pad value, so pad 8 writes bytes 8 to 15 as 8 and the expected length
    // is 16 - 8 = 8.
    for (unsigned char pad : {8, 1}) {
        Bytes plain = Random(16);
        for (int i = 16 - pad; i < 16; ++i) plain[size_t(i)] = pad;
        const Bytes cipher = OpenSslEcb("DES-EDE-ECB", kInitKey, plain, 1);
        Bytes out(16);
        unsigned int outLen = 0;
        ASSERT_TRUE(CXDUDes::ZANB_3DesDec(cipher.data(), 16, out.data(), &outLen));
        EXPECT_EQ(outLen, 16u - pad);
        EXPECT_EQ(ToHex(out.data(), outLen), ToHex(plain.data(), outLen));
        Bytes inPlace = cipher;
        // Decrypting in place must give exactly the same bytes and length as the separate-buffer
        // call.
        ASSERT_TRUE(CXDUDes::ZANB_3DesDec(inPlace.data(), 16, inPlace.data(), &outLen));
        EXPECT_EQ(inPlace, out);
    }
}

TEST(OwnDes, InitialisationDataOfInvalidLengthIsRefused) {
    // outLen starts at 99 and out is filled with 0xEE. A refused call must reset the length to 0,
    // and for a bad length it must leave the buffer untouched. Twelve bytes is not a multiple of
    // 8, and 0 bytes is also refused.
    unsigned int outLen = 99;
    Bytes out(24, 0xEE);
    const Bytes twelve = Random(12);
    EXPECT_FALSE(CXDUDes::ZANB_3DesDec(twelve.data(), 12, out.data(), &outLen));
    EXPECT_EQ(outLen, 0u);
    EXPECT_FALSE(CXDUDes::ZANB_3DesDec(twelve.data(), 0, out.data(), &outLen));
    EXPECT_EQ(out, Bytes(24, 0xEE));
    // A padding count larger than the data would make the length wrap.
    Bytes plain = Random(8);
    // A last byte of 9 on an 8-byte block would give 8 - 9 as the plain length.
    plain[7] = 9;
    const Bytes cipher = OpenSslEcb("DES-EDE-ECB", kInitKey, plain, 1);
    outLen = 99;
    EXPECT_FALSE(CXDUDes::ZANB_3DesDec(cipher.data(), 8, out.data(), &outLen));
    EXPECT_EQ(outLen, 0u);
    EXPECT_EQ(ToHex(out.data(), 8), ToHex(Bytes(8, 0)));  // the decrypted bytes are wiped
}

TEST(MatrixCrypt, EveryByteRoundTripsUnderAnyKey) {
    Bytes all(256);
    // All 256 byte values are used, so every entry of the byte transform is round-tripped under
    // each random key.
    for (int i = 0; i < 256; ++i) all[size_t(i)] = static_cast<unsigned char>(i);
    for (int round = 0; round < 8; ++round) {
        const Bytes key = Random(8);
        Bytes cipher(1024), back(256);
        // Each plain byte becomes 4 cipher bytes: 256 in gives 1024 out, and Decrypt maps each 4
        // back to 1.
        ASSERT_EQ(CMatrixCrypt::Encrypt(key.data(), all.data(), 256, cipher.data()), 1024);
        ASSERT_EQ(CMatrixCrypt::Decrypt(key.data(), cipher.data(), 1024, back.data()), 256);
        EXPECT_EQ(back, all) << ToHex(key);
    }
}

TEST(MatrixCrypt, ColumnTransformAndLengths) {
    Bytes column = Hex("DB135345");
    // GMix_Column transforms a 4-byte column in place, and Inv_Mix_Column must restore it exactly.
    CMatrixCrypt::GMix_Column(column.data());
    EXPECT_EQ(ToHex(column), "8E4DA1BC");
    CMatrixCrypt::Inv_Mix_Column(column.data());
    EXPECT_EQ(ToHex(column), "DB135345");

    const Bytes zeroKey(8, 0);
    Bytes out(4, 0xEE);
    // A zero byte under an all-zero key encrypts to four zero bytes. This also shows that all four
    // bytes of out, preset to 0xEE, are written.
    CMatrixCrypt::EncryptByte(0x00, zeroKey.data(), out.data());
    EXPECT_EQ(ToHex(out), "00000000");
    // A length of 0 returns 0 without reading the null input.
    EXPECT_EQ(CMatrixCrypt::Encrypt(zeroKey.data(), nullptr, 0, out.data()), 0);
    Bytes plain(8);
    // 32 cipher bytes are 8 groups of 4, so 8 plain bytes come back.
    EXPECT_EQ(CMatrixCrypt::Decrypt(zeroKey.data(), Bytes(32).data(), 32, plain.data()), 8);
    // Only whole groups: a partial one would be read past the input.
    for (int bad : {30, 31, -4}) EXPECT_EQ(CMatrixCrypt::Decrypt(zeroKey.data(), Bytes(32).data(), bad, plain.data()), -1) << bad;
    // A negative length is refused with -1 rather than treated as a large count.
    EXPECT_EQ(CMatrixCrypt::Encrypt(zeroKey.data(), plain.data(), -1, out.data()), -1);
}
