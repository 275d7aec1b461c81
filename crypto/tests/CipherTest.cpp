// Cipher contexts, the own AES context and the one-call helpers.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "AlgMD.h"
#include "OsslCipher.h"
#include "TestSupport.h"

using namespace TestSupport;
using namespace OpenAlg;

namespace {

// Encrypts with the wrapper interface in one update and the final call.
Bytes Encrypt(OSSL_KEYTYPE type, const Bytes& key, const Bytes& iv, const Bytes& plain, int padding) {
    // An empty IV is passed as null, which is what the ECB modes and RC4 get.
    void* ctx = nullptr;
    EXPECT_EQ(Ossl_EncryptInitEx(&ctx, type, key.data(), iv.empty() ? nullptr : iv.data(), padding), 1) << type;
    // Sixteen spare bytes leave room for the padding the final call adds, which is at most one
    // block.
    Bytes out(plain.size() + 16);
    int n = 0, m = 0;
    EXPECT_EQ(Ossl_EncryptUpdate(ctx, out.data(), &n, plain.data(), int(plain.size())), 1);
    EXPECT_EQ(Ossl_EncryptFinal(ctx, out.data() + n, &m), 1);
    // n counts the bytes from the update and m those from the final call; for 45 bytes of DES-CBC
    // with padding the two add up to 48.
    out.resize(size_t(n + m));
    return out;
}

Bytes Decrypt(OSSL_KEYTYPE type, const Bytes& key, const Bytes& iv, const Bytes& cipher, int padding) {
    void* ctx = nullptr;
    EXPECT_EQ(Ossl_DecryptInitEx(&ctx, type, key.data(), iv.empty() ? nullptr : iv.data(), padding), 1) << type;
    Bytes out(cipher.size() + 16);
    int n = 0;
    EXPECT_EQ(Ossl_DecryptUpdate(ctx, out.data(), &n, cipher.data(), int(cipher.size())), 1);
    // Unlike Encrypt, m is preset to the room left after the update, because the decrypt final
    // call reads *m as the space it may write into.
    int m = int(out.size()) - n;
    EXPECT_EQ(Ossl_DecryptFinal(ctx, out.data() + n, &m), 1);
    out.resize(size_t(n + m));
    return out;
}

// Supplies keys, IVs and messages; the result of RAND_bytes is not checked.
Bytes Random(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), int(n));
    return b;
}

// Wraps the own AES context for one init, update and final run; Final clears ctx so the object is
// not reused after finishing.
struct tagAes {
    void* ctx = nullptr;
    int Update(const Bytes& in, Bytes& out) {
        // Each update can release at most the input length plus one block; the count n is returned
        // so callers can add up what each piece released.
        Bytes buf(in.size() + 16);
        int n = 0;
        EXPECT_EQ(Ossl_CipherUpdate_AES(ctx, buf.data(), &n, in.data(), int(in.size())), 1);
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        return n;
    }
    int Final(Bytes& out) {
        Bytes buf(16);
        int n = 0;
        // The result is passed back so tests can see padding failures; ctx is cleared whatever the
        // result.
        int r = Ossl_CipherFinal_AES(ctx, buf.data(), &n);
        ctx = nullptr;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        return r;
    }
};

}  // namespace

TEST(OsslCipher, KnownAnswers) {
    // FIPS 46-3 DES; RFC 2268 RC2 (key length and effective bits set afterwards); RFC 6229 RC4.
    EXPECT_EQ(ToHex(Encrypt(OSSL_KEY_DES_ECB, Hex("133457799BBCDFF1"), {}, Hex("0123456789ABCDEF"), 0)),
              "85E813540F0AB405");
    // Each RC2 vector pairs a key of 1 to 16 bytes with an effective key length in bits; the 63/64
    // and 64/128 pairs show that both values reach the cipher.
    const struct {
        const char* key;
        int bits;
        const char* plain;
        const char* cipher;
    } rc2[] = {
        {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
        {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
        {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
        {"88", 64, "0000000000000000", "61a8a244adacccf0"},
        {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
        {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
        {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
    };
    for (const auto& v : rc2) {
        const Bytes key = Hex(v.key), plain = Hex(v.plain);
        void* ctx = nullptr;
        const Bytes initial(16, 0);
        ASSERT_EQ(Ossl_EncryptInit(&ctx, OSSL_KEY_RC2_ECB, initial.data(), nullptr), 1);
        // The vector's key and its effective bits are set after init and before the first update.
        ASSERT_EQ(Ossl_RC2_SetKey(ctx, int(key.size()), key.data(), v.bits), 1) << v.key;
        Bytes out(16);
        int n = 0;
        ASSERT_EQ(Ossl_EncryptUpdate(ctx, out.data(), &n, plain.data(), 8), 1);
        // The cipher text comes from the update alone; final gets null pointers and must still
        // report success.
        EXPECT_EQ(Ossl_EncryptFinal(ctx, nullptr, nullptr), 1);
        ASSERT_EQ(n, 8);
        EXPECT_EQ(ToHex(out.data(), 8), ToHex(Hex(v.cipher))) << v.key << "/" << v.bits;
    }
    const Bytes rc4Key = Hex("0102030405060708090a0b0c0d0e0f10");
    // Encrypting 16 zero bytes yields the first 16 keystream bytes, the values RFC 6229 lists for
    // this 128-bit key.
    EXPECT_EQ(ToHex(Encrypt(OSSL_KEY_RC4, rc4Key, {}, Bytes(16, 0), 0)), ToHex(Hex("9ac7cc9a609d1ef7b2932899cde41b97")));
}

TEST(OsslCipher, EveryTypeMatchesTheOpensslCommandLine) {
    // Indexed by type value, with index 0 unused, so names[type] and keyLen[type] match the
    // selectors 1 to 17 the loop walks.
    const char* names[] = {nullptr,        "des-cbc",      "des-ecb",      "des-ofb",      "des-cfb",
                           "des-ede-cbc",  "des-ede",      "des-ede-ofb",  "des-ede-cfb",  "des-ede3-cbc",
                           "des-ede3",     "des-ede3-ofb", "des-ede3-cfb", "rc2-cbc",      "rc2-ecb",
                           "rc2-ofb",      "rc2-cfb",      "rc4"};
    // Key bytes: 8 for single DES, 16 for two-key and 24 for three-key triple DES, 16 for RC2 and
    // RC4.
    const size_t keyLen[] = {0, 8, 8, 8, 8, 16, 16, 16, 16, 24, 24, 24, 24, 16, 16, 16, 16, 16};
    CTempDir dir;
    // 45 bytes are not a multiple of 8, so block modes must pad and the feedback modes must end on
    // a partial block.
    const Bytes plain = Random(45);
    WriteFile(dir.File("plain"), plain);
    for (OSSL_KEYTYPE type = 1; type <= 17; ++type) {
        const Bytes key = Random(keyLen[type]);
        const Bytes iv = Random(8);
        const Bytes ours = Encrypt(type, key, iv, plain, 1);
        // The legacy provider supplies these old ciphers; the ECB types (2, 6, 10 and 14 in the
        // names table) and RC4 take no IV, so -iv is left out for them.
        std::string cmd = "openssl enc -provider legacy -provider default -" + std::string(names[type]) + " -K " +
                          ToHex(key) + (type == OSSL_KEY_RC4 || type == 2 || type == 6 || type == 10 || type == 14
                                            ? std::string()
                                            : " -iv " + ToHex(iv)) +
                          " -in " + dir.File("plain") + " -out " + dir.File("oracle");
        tagRun r = RunCommand(cmd);
        ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
        EXPECT_EQ(ToHex(ours), ToHex(ReadFile(dir.File("oracle")))) << names[type];
        // The same IV is passed back for decryption; the ECB types and RC4 get it too, since
        // Decrypt only drops an empty IV.
        EXPECT_EQ(ToHex(Decrypt(type, key, iv, ours, 1)), ToHex(plain)) << names[type];
    }
}

TEST(OsslCipher, FinalCallsAndTheirRoom) {
    const Bytes key = Hex("0123456789ABCDEF"), iv(8, 0);
    // Without padding, 4 bytes left over cannot be finished.
    void* ctx = nullptr;
    ASSERT_EQ(Ossl_EncryptInit(&ctx, OSSL_KEY_DES_CBC, key.data(), iv.data()), 1);
    Bytes out(32);
    int n = 0;
    // 12 = 8 + 4: one DES block comes out of the update, and the 4 bytes left over make the final
    // call fail.
    ASSERT_EQ(Ossl_EncryptUpdate(ctx, out.data(), &n, Bytes(12, 1).data(), 12), 1);
    EXPECT_EQ(n, 8);
    int m = 0;
    EXPECT_EQ(Ossl_EncryptFinal(ctx, out.data() + n, &m), 0);

    // A room of 0 skips the final step; a room smaller than the last block fails and writes nothing.
    const Bytes cipher = Encrypt(OSSL_KEY_DES_CBC, key, iv, Text("hello"), 1);
    for (int room : {0, 4}) {
        ASSERT_EQ(Ossl_DecryptInitEx(&ctx, OSSL_KEY_DES_CBC, key.data(), iv.data(), 1), 1);
        // Filled with 0xEE so the check after the final call proves that nothing was written in
        // either case.
        Bytes plain(16, 0xEE);
        ASSERT_EQ(Ossl_DecryptUpdate(ctx, plain.data(), &n, cipher.data(), int(cipher.size())), 1);
        EXPECT_EQ(n, 0);  // the last block is held back for the padding check
        m = room;
        EXPECT_EQ(Ossl_DecryptFinal(ctx, plain.data(), &m), room == 0 ? 1 : 0);
        EXPECT_EQ(plain, Bytes(16, 0xEE)) << room;
    }
    // A full decrypt with enough room shows that the cipher text itself was sound.
    EXPECT_EQ(ToHex(Decrypt(OSSL_KEY_DES_CBC, key, iv, cipher, 1)), ToHex(Text("hello")));
}

TEST(OsslCipher, UnknownTypeHandsOutAContextToRelease) {
    // Each unknown selector fails init yet still sets ctx, and update and final on that context
    // return 0.
    for (OSSL_KEYTYPE bad : {0u, 18u, 22u, 23u}) {
        void* ctx = nullptr;
        EXPECT_EQ(Ossl_EncryptInitEx(&ctx, bad, Bytes(24, 1).data(), Bytes(8, 0).data(), 1), 0) << bad;
        ASSERT_NE(ctx, nullptr);
        Bytes out(16);
        int n = 0;
        EXPECT_EQ(Ossl_EncryptUpdate(ctx, out.data(), &n, out.data(), 8), 0);
        EXPECT_EQ(Ossl_EncryptFinal(ctx, out.data(), &n), 0);
    }
    // The key derivation refuses the unknown type 99 with 0.
    EXPECT_EQ(Ossl_BytesToKey(99, Text("pw").data(), 2, Bytes(32).data(), Bytes(16).data()), 0);
}

TEST(OsslCipher, BytesToKeyMatchesTheCommandLine) {
    Bytes key(32), iv(16);
    // The return value is the 24-byte key length of three-key triple DES; the command line with
    // MD5 and no salt derives the reference.
    ASSERT_EQ(Ossl_BytesToKey(OSSL_KEY_DES_EDE3_CBC, Text("secret").data(), 6, key.data(), iv.data()), 24);
    tagRun r = RunCommand("openssl enc -des-ede3-cbc -md md5 -nosalt -pass pass:secret -P");
    ASSERT_EQ(r.status, 0) << r.output;
    // Only the first 8 IV bytes are compared, the DES block size.
    EXPECT_NE(r.output.find("key=" + ToHex(key.data(), 24)), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("iv =" + ToHex(iv.data(), 8)), std::string::npos) << r.output;
}

TEST(OwnAes, KnownAnswersAndOpensslAgreement) {
    const Bytes plain = Hex("00112233445566778899aabbccddeeff");
    const struct {
        const char* key;
        const char* cipher;
    } fips197[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    // FIPS 197 appendix C vectors: one plain text under 128, 192 and 256-bit keys.
    for (const auto& v : fips197) {
        const Bytes key = Hex(v.key);
        tagAes aes;
        // The last argument 1 encrypts and 0 decrypts further down; ECB takes no IV, so null and
        // length 0.
        ASSERT_EQ(Ossl_CipherInit_AES(&aes.ctx, OSSL_KEY_AES_ECB, key.data(), int(key.size()), nullptr, 0, 1), 1);
        // Padding off, so 16 bytes in give exactly 16 bytes out.
        Ossl_Cipher_SetPadding(aes.ctx, 0);
        Bytes out;
        aes.Update(plain, out);
        EXPECT_EQ(aes.Final(out), 1);
        EXPECT_EQ(ToHex(out), ToHex(Hex(v.cipher)));
    }
    // CBC with padding against OpenSSL's AES-128-CBC; the IV is clamped to 16 bytes.
    const Bytes key = Random(16), iv = Random(32), data = Random(37);
    tagAes aes;
    ASSERT_EQ(Ossl_CipherInit_AES(&aes.ctx, OSSL_KEY_AES_CBC, key.data(), 16, iv.data(), 32, 1), 1);
    Bytes ours;
    // Splitting the data into 5 and 32 bytes makes the context carry a partial block across
    // updates.
    aes.Update(Bytes(data.begin(), data.begin() + 5), ours);
    aes.Update(Bytes(data.begin() + 5, data.end()), ours);
    ASSERT_EQ(aes.Final(ours), 1);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // OpenSSL gets the same 32-byte IV buffer but reads only its first 16 bytes, which keeps both
    // sides on one IV.
    EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    Bytes theirs(64);
    int n = 0, m = 0;
    EVP_EncryptUpdate(c, theirs.data(), &n, data.data(), int(data.size()));
    EVP_EncryptFinal_ex(c, theirs.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    theirs.resize(size_t(n + m));
    EXPECT_EQ(ToHex(ours), ToHex(theirs));
    // 15 bytes is not an AES key length, so init returns 0.
    EXPECT_EQ(Ossl_CipherInit_AES(&aes.ctx, OSSL_KEY_AES_CBC, key.data(), 15, iv.data(), 16, 1), 0);
}

TEST(OwnAes, DecryptionKeepsTheLastBlockForThePaddingCheck) {
    // 20 bytes pad to 32, two AES blocks.
    const Bytes key = Random(16), iv = Random(16), data = Random(20);  // 32 bytes of cipher text
    tagAes enc;
    ASSERT_EQ(Ossl_CipherInit_AES(&enc.ctx, OSSL_KEY_AES_CBC, key.data(), 16, iv.data(), 16, 1), 1);
    Bytes cipher;
    enc.Update(data, cipher);
    ASSERT_EQ(enc.Final(cipher), 1);
    ASSERT_EQ(cipher.size(), 32u);
    // An 8-byte first piece ends inside the first block; a 16-byte one ends on the block boundary.
    for (size_t first : {size_t(8), size_t(16)}) {
        tagAes dec;
        ASSERT_EQ(Ossl_CipherInit_AES(&dec.ctx, OSSL_KEY_AES_CBC, key.data(), 16, iv.data(), 16, 0), 1);
        Bytes plain;
        int a = dec.Update(Bytes(cipher.begin(), cipher.begin() + long(first)), plain);
        int b = dec.Update(Bytes(cipher.begin() + long(first), cipher.end()), plain);
        EXPECT_EQ(a + b, 16) << first;  // the second block waits for the final call
        ASSERT_EQ(dec.Final(plain), 1);
        EXPECT_EQ(ToHex(plain), ToHex(data)) << first;
    }
}

TEST(OwnAes, BadPaddingFails) {
    const Bytes key = Random(16);
    // PKCS#7 padding on a 16-byte block needs a last byte of 1 to 16; 0x00, 0x11 and 0xFF are all
    // outside that range, whatever the random bytes before them.
    for (unsigned char last : {0x00, 0x11, 0xFF}) {
        Bytes block = Random(16);
        block[15] = last;
        tagAes enc;
        ASSERT_EQ(Ossl_CipherInit_AES(&enc.ctx, OSSL_KEY_AES_ECB, key.data(), 16, nullptr, 0, 1), 1);
        // Padding is off here so the chosen block goes into the cipher text unchanged.
        Ossl_Cipher_SetPadding(enc.ctx, 0);
        Bytes cipher;
        enc.Update(block, cipher);
        ASSERT_EQ(enc.Final(cipher), 1);
        tagAes dec;
        ASSERT_EQ(Ossl_CipherInit_AES(&dec.ctx, OSSL_KEY_AES_ECB, key.data(), 16, nullptr, 0, 0), 1);
        Bytes plain;
        dec.Update(cipher, plain);
        EXPECT_EQ(dec.Final(plain), 0) << int(last);
        // A failed padding check appends nothing, not even the held-back block.
        EXPECT_TRUE(plain.empty());
    }
}

TEST(AlgCrypt, TypeWordsOfTheCommandLayer) {
    const Bytes key = Hex("0123456789ABCDEFFEDCBA9876543210");
    const struct {
        unsigned int type;
        size_t len;
        int expected;
    } cases[] = {
        {0x80000006, 8, 8},    // two-key triple DES ECB, no padding
        {5, 18, 24},           // two-key triple DES CBC with padding, zero IV
        {0x80000005, 32, 32},  // the PIN block of the command layer
        {0x80000002, 16, 16},  // DES ECB, no padding
        {22, 20, 32},          // own AES-128 CBC with padding
        {0x80000017, 32, 32},  // own AES-128 ECB without padding
    };
    for (const auto& c : cases) {
        const Bytes data = Random(c.len);
        Bytes buf = data;
        // The buffer works in place and is grown by 16 bytes to hold padding growth.
        buf.resize(c.len + 16);
        // For example, 18 bytes with DES padding become 24 (three 8-byte blocks), and 20 bytes
        // with AES padding become 32.
        const int n = ALG_Encrypt(buf.data(), int(c.len), key.data(), c.type);
        ASSERT_EQ(n, c.expected) << std::hex << c.type;
        EXPECT_EQ(ALG_Decrypt(buf.data(), n, key.data(), c.type), int(c.len)) << std::hex << c.type;
        EXPECT_EQ(ToHex(buf.data(), c.len), ToHex(data)) << std::hex << c.type;
    }
    // Zero IV: CBC with padding equals OpenSSL's DES-EDE-CBC under an all-zero IV.
    Bytes buf = Text("eighteen bytes!!!!");
    buf.resize(40);
    ASSERT_EQ(ALG_Encrypt(buf.data(), 18, key.data(), 5), 24);
    EXPECT_EQ(ToHex(buf.data(), 24), ToHex(Encrypt(OSSL_KEY_DES_EDE_CBC, key, Bytes(8, 0), Text("eighteen bytes!!!!"), 1)));

    // Failures leave the caller's data as it was.
    Bytes twelve = Random(12);
    const Bytes before = twelve;
    twelve.resize(28);
    // 12 bytes without padding are not a whole number of 8-byte blocks, so encryption returns -1.
    EXPECT_EQ(ALG_Encrypt(twelve.data(), 12, key.data(), 0x80000006), -1);
    EXPECT_EQ(ALG_Decrypt(twelve.data(), 16, key.data(), 6), -1);  // not a padded block
    // The first 12 bytes are compared to show that neither failed call changed them.
    EXPECT_EQ(ToHex(twelve.data(), 12), ToHex(before));
}
