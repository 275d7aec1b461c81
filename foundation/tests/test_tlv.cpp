/*
 * Tests two parts of QLB. CTLVFinderT splits a byte buffer into tag-length-value items whose
 * values point back into that buffer. EncodingBaseOS::CodeVonvert converts a CBufferT between
 * character sets in place. The helpers in the anonymous namespace build CBytes from vectors or
 * strings, copy them back into vectors for comparison, and turn a parse exception into its
 * HRESULT. The conversion tests check the returned length, the resulting bytes and the zero byte
 * written after them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QLB30/qlbtlv.h"

using namespace QLB;

namespace {

typedef CBufferT<unsigned char> CBytes;

CBytes Bytes(const std::vector<unsigned char>& v)
{
    return CBytes(v.data(), static_cast<int>(v.size()));
}

CBytes Text(const std::string& s)
{
    return CBytes(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
}

std::vector<unsigned char> Vec(const CBytes& b)
{
    return std::vector<unsigned char>(b.GetCBuffer(), b.GetCBuffer() + b.GetLength());
}

// The finder parses in its constructor, so constructing it is the whole test of the input: a
// CQlbException yields its code, and a clean parse yields S_OK.
HRESULT ParseCode(const CBytes& input)
{
    try {
        CTLVFinderT<TLVITEM> finder(input);
    } catch (const CQlbException& e) {
        return e.GetCode();
    }
    return S_OK;
}

// "中文" in UTF-8, and in GB18030/GBK (code points 0xD6D0 and 0xCEC4 of GB 2312).
const std::string kChineseUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";
const std::vector<unsigned char> kChineseGb = {0xD6, 0xD0, 0xCE, 0xC4};

}  // namespace

TEST(Tlv, ItemsPointIntoTheInputInOrder)
{
    // Each item is a 4-byte little-endian tag, a 4-byte little-endian length, then that many value
    // bytes. Here a zero length still gives one item, whose value points just past the 8-byte
    // header.
    const CBytes empty_value = Bytes({0x01, 0, 0, 0, 0, 0, 0, 0});
    CTLVFinderT<TLVITEM> one(empty_value);
    ASSERT_EQ(one.GetCount(), 1);
    EXPECT_EQ(one.GetItems().GetCBuffer()[0].tag, 1u);
    EXPECT_EQ(one.GetItems().GetCBuffer()[0].length, 0u);
    EXPECT_EQ(one.GetItems().GetCBuffer()[0].value, empty_value.GetCBuffer() + 8);

    const CBytes two = Bytes({0x03, 0, 0, 0, 0x04, 0, 0, 0, 0x41, 0x42, 0x43, 0x44,  //
                              0x10, 0x20, 0, 0, 0x01, 0, 0, 0, 0x7F});
    CTLVFinderT<TLVITEM> finder(two);
    ASSERT_EQ(finder.GetCount(), 2);
    const TLVITEM* items = finder.GetItems().GetCBuffer();
    EXPECT_EQ(items[0].tag, 3u);
    EXPECT_EQ(items[0].length, 4u);
    EXPECT_EQ(items[0].value, two.GetCBuffer() + 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(items[0].value), 4), "ABCD");
    // Tag bytes 10 20 00 00, read little-endian, give 0x2010.
    EXPECT_EQ(items[1].tag, 0x2010u);
    EXPECT_EQ(items[1].length, 1u);
    EXPECT_EQ(items[1].value[0], 0x7F);
}

TEST(Tlv, MalformedInputIsInvalidData)
{
    // Every case must raise E_INVALIDDATA rather than yield items. 0xFFFFFFF8 plus the 8-byte
    // header is exactly 2^32, which is 0 in 32-bit arithmetic, and 0xFFFFFFFF far exceeds the
    // single byte left.
    const std::vector<std::pair<const char*, std::vector<unsigned char>>> cases = {
        {"empty", {}},
        {"seven bytes", {1, 0, 0, 0, 0, 0, 0}},
        {"one byte short", {1, 0, 0, 0, 2, 0, 0, 0, 0xAA}},
        {"truncated second header", {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}},
        {"length 0xFFFFFFFF", {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}},
        {"length 0xFFFFFFF8", {1, 0, 0, 0, 0xF8, 0xFF, 0xFF, 0xFF, 0xAA}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseCode(Bytes(c.second)), E_INVALIDDATA) << c.first;
}

TEST(CodeConversion, ChineseTextConvertsBetweenUtf8AndGb)
{
    for (const char* target : {"GB18030", "GBK"}) {
        CBytes b = Text(kChineseUtf8);
        // CodeVonvert returns the converted length, writes the result back into the same buffer
        // and leaves a zero byte right after it.
        EXPECT_EQ(EncodingBaseOS::CodeVonvert("UTF-8", target, b), 4u) << target;
        EXPECT_EQ(Vec(b), kChineseGb) << target;
        EXPECT_EQ(b.GetCBuffer()[4], 0);
    }
    CBytes back = Bytes(kChineseGb);
    EXPECT_EQ(EncodingBaseOS::CodeVonvert("GB18030", "UTF-8", back), 6u);
    EXPECT_EQ(Vec(back), Vec(Text(kChineseUtf8)));
}

TEST(CodeConversion, EmptyAndUnknownLeaveTheBufferAlone)
{
    CBytes empty;
    // An empty buffer converts to length 0 and stays empty.
    EXPECT_EQ(EncodingBaseOS::CodeVonvert("UTF-8", "GB18030", empty), 0u);
    EXPECT_TRUE(empty.IsEmpty());

    CBytes text = Text(kChineseUtf8);
    // An unknown codeset on either side returns 0xFFFFFFFF and leaves the bytes unchanged.
    EXPECT_EQ(EncodingBaseOS::CodeVonvert("UTF-8", "NO-SUCH-CODESET", text), 0xFFFFFFFFu);
    EXPECT_EQ(EncodingBaseOS::CodeVonvert("NO-SUCH-CODESET", "UTF-8", text), 0xFFFFFFFFu);
    EXPECT_EQ(Vec(text), Vec(Text(kChineseUtf8)));
}

TEST(CodeConversion, InvalidOrIncompleteInputKeepsWhatCameBefore)
{
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"invalid byte", "\xE4\xB8\xAD\xFF\xE6\x96\x87"},
        {"incomplete end", "\xE4\xB8\xAD\xE6\x96"},
    };
    for (const auto& c : cases) {
        CBytes b = Text(c.second);
        // Conversion stops at the first bad or cut-off sequence but keeps what it had already
        // converted, here the first character's 2 bytes, still followed by a zero byte.
        EXPECT_EQ(EncodingBaseOS::CodeVonvert("UTF-8", "GB18030", b), 2u) << c.first;
        EXPECT_EQ(Vec(b), (std::vector<unsigned char>{0xD6, 0xD0})) << c.first;
        EXPECT_EQ(b.GetCBuffer()[2], 0) << c.first;
    }
}

TEST(CodeConversion, OutputLongerThanTwiceTheInputIsKeptWhole)
{
    CBytes b = Text("abc");
    // Three ASCII bytes become 12 in UTF-32LE, four times the input, so the output room must not
    // be capped at twice the input size.
    EXPECT_EQ(EncodingBaseOS::CodeVonvert("UTF-8", "UTF-32LE", b), 12u);
    EXPECT_EQ(Vec(b), (std::vector<unsigned char>{'a', 0, 0, 0, 'b', 0, 0, 0, 'c', 0, 0, 0}));
}

TEST(CodeConversion, ASharedCopyKeepsTheOriginalBytes)
{
    CBytes b = Text(kChineseUtf8);
    const CBytes copy(b);
    // Converting b must not change the bytes seen through copy, which was made before the
    // conversion.
    EncodingBaseOS::CodeVonvert("UTF-8", "GB18030", b);
    EXPECT_EQ(Vec(b), kChineseGb);
    EXPECT_EQ(Vec(copy), Vec(Text(kChineseUtf8)));
}
