/*
 * Checks the base64 wrapper three ways: encoding against the openssl base64 command, piecewise
 * file encoding against one-call encoding, and decoding by round trip and rejection. Encode and
 * Decode size their buffers generously and trim them to the reported length; Encode expects 0 from
 * the encoder, while Decode hands the decoder's result back to the test.
 */
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include "OsslCipher.h"
#include "TestSupport.h"

using namespace TestSupport;

namespace {

std::string Encode(const Bytes& in) {
    std::string out(in.size() * 2 + 16, '\0');
    // The odd preset shows that the encoder overwrites the length.
    unsigned int len = 12345;
    EXPECT_EQ(Ossl_Base64Encode(in.data(), int(in.size()), out.data(), &len), 0);
    out.resize(len);
    return out;
}

int Decode(const std::string& text, Bytes& out) {
    out.assign(text.size() + 3, 0);
    int len = -1;
    int r = Ossl_Base64Decode(text.data(), int(text.size()), out.data(), &len);
    out.resize(size_t(len));
    return r;
}

Bytes Random(size_t n) {
    Bytes b(n);
    if (n) RAND_bytes(b.data(), int(n));
    return b;
}

}  // namespace

TEST(OsslBase64, LinesOfSixtyFourMatchTheCommandLine) {
    // 48 bytes become 64 characters plus a newline (65); 49 bytes become a 64-character line and a
    // 4-character line, each with a newline (70).
    EXPECT_EQ(Encode(Bytes(48, 1)).size(), 65u);
    EXPECT_EQ(Encode(Bytes(49, 1)).size(), 70u);
    EXPECT_EQ(Encode({}).size(), 0u);
    CTempDir dir;
    const Bytes data = Random(1000);
    WriteFile(dir.File("in"), data);
    tagRun r = RunCommand("openssl base64 -in " + dir.File("in"));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(Encode(data), r.output);
    // A NUL follows the text without being counted.
    std::string out(64, 'x');
    unsigned int len = 0;
    Ossl_Base64Encode(Text("abc").data(), 3, out.data(), &len);
    // "abc" becomes "YWJj" plus a newline, 5 characters, with a NUL after them.
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(out.substr(0, 6), std::string("YWJj\n\0", 6));
}

TEST(OsslBase64, FileDataEncodesPiecewiseToTheSameText) {
    const Bytes data = Random(200000);
    std::string piecewise(300000, '\0');
    int len = 77;
    Ossl_Base64_P7_FileData(data.data(), int(data.size()), piecewise.data(), &len);
    piecewise.resize(size_t(len));
    EXPECT_EQ(piecewise, Encode(data));
}

TEST(OsslBase64, DecodeRoundTripsAndLineRule) {
    for (size_t n : {0, 1, 2, 3, 47, 48, 49, 100, 4096}) {
        const Bytes data = Random(n);
        Bytes back;
        ASSERT_EQ(Decode(Encode(data), back), 1) << n;
        EXPECT_EQ(back, data) << n;
    }
    // Lines longer than 80 characters are refused; up to 80 without a line break decode.
    std::string text = Encode(Random(90));  // 120 characters in two lines
    std::string joined;
    for (char c : text)
        if (c != '\n') joined += c;
    Bytes out;
    EXPECT_EQ(Decode(joined, out), 0);
    EXPECT_TRUE(out.empty());
    // 80 characters decode to 80 / 4 * 3 = 60 bytes.
    EXPECT_EQ(Decode(joined.substr(0, 80), out), 1);
    EXPECT_EQ(out.size(), 60u);
    // The CR, LF and space inside the text are skipped.
    EXPECT_EQ(Decode("YWJj\r\n ZGVm", out), 1);
    EXPECT_EQ(std::string(out.begin(), out.end()), "abcdef");
    EXPECT_EQ(Decode("YQ==", out), 1);
    EXPECT_EQ(std::string(out.begin(), out.end()), "a");
    // '*' is not in the alphabet, and "Y" and "YWJjZ" end on an incomplete 4-character group.
    for (const char* bad : {"YW*j", "Y", "YWJjZ"}) EXPECT_EQ(Decode(bad, out), 0) << bad;
}
