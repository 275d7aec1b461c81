/*
 * Tests the transaction-data packages: single items in the ASCII and binary forms, whole packages
 * built by ZANB_TransData and read back by ZANBTransDataParse, and malformed packages the parser
 * must refuse. Parse copies the XML and key-information outputs into strings and returns both
 * buffers to ZANBTransDataFree, so each test deals in plain values.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"
#include "TransData.h"

using namespace TestSupport;

namespace {

struct tagParsed {
    int result, form;
    std::string xml, keyItem;
    unsigned int keyLen, prefix;
};

tagParsed Parse(int form, const Bytes& data) {
    tagParsed p{};
    unsigned char *xml = nullptr, *key = nullptr;
    unsigned int xmlLen = 0;
    p.result = Tkvr::ZANBTransDataParse(form, data.data(), unsigned(data.size()), &p.form, &xml, &xmlLen, &key,
                                        &p.keyLen, &p.prefix);
    if (xml != nullptr) p.xml.assign(reinterpret_cast<char*>(xml), xmlLen);
    if (key != nullptr) p.keyItem.assign(reinterpret_cast<char*>(key), p.keyLen);
    Tkvr::ZANBTransDataFree(xml);
    Tkvr::ZANBTransDataFree(key);
    return p;
}

Bytes Package(int form, const std::string& xml, const std::string& key, const std::string& file) {
    // 48 spare bytes cover the outer header and three item headers at the ASCII size of 12 each: 4
    // × 12 = 48.
    Bytes out(xml.size() + key.size() + file.size() + 48, 0);
    unsigned int len = 0;
    Tkvr::ZANB_TransData(form, reinterpret_cast<const unsigned char*>(xml.data()), unsigned(xml.size()),
                         reinterpret_cast<const unsigned char*>(key.data()), unsigned(key.size()),
                         reinterpret_cast<const unsigned char*>(file.data()), unsigned(file.size()), out.data(), &len);
    out.resize(len);
    return out;
}

}  // namespace

TEST(TransData, Items) {
    Bytes out(32, 0);
    // An ASCII item is a 2-character tag, a 10-digit decimal length and the value: 2 + 10 + 2 =
    // 14.
    EXPECT_EQ(Tkvr::ZANB_TLVConstruct("21", Text("ab").data(), 2, out.data()), 14);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 14), "210000000002ab");
    EXPECT_EQ(Tkvr::ZANB_TLVConstruct("21", nullptr, 0, out.data()), 12);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 12), "210000000000");
    std::fill(out.begin(), out.end(), 0);
    // A binary item is one tag byte, an 8-byte big-endian length and the value: 1 + 8 + 3 = 12.
    EXPECT_EQ(Tkvr::ZANB_TLVConstruct_hex(0x22, Text("xyz").data(), 3, out.data()), 12);
    EXPECT_EQ(ToHex(out.data(), 12), "220000000000000003" + ToHex(Text("xyz")));
}

TEST(TransData, BothFormsParse) {
    const Bytes empty = Package(0, "", "", "");
    // Outer tag "11" with length 36: three empty 12-byte items tagged 21, 22 and 23.
    EXPECT_EQ(std::string(empty.begin(), empty.end()), "110000000036210000000000220000000000230000000000");
    tagParsed p = Parse(0, empty);
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.form, Tkvr::TRANSDATA_OUT_ASCII);

    p = Parse(0, Package(0, "<x/>", "KEY", "file"));
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.xml, "<x/>");
    // The key output is the whole key item, header included, not just its value.
    EXPECT_EQ(p.keyItem, "220000000003KEY");
    EXPECT_EQ(p.prefix, 0u);

    const Bytes binary = Package(Tkvr::TRANSDATA_BINARY, std::string(50, 'x'), "KEY", std::string(23, 'f'));
    p = Parse(Tkvr::TRANSDATA_BINARY, binary);
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.form, Tkvr::TRANSDATA_OUT_BINARY);
    // 100 = the outer 9-byte header, plus the XML item (9 + 50), plus the file item (9 + 23). In
    // this form the key item follows the file item.
    EXPECT_EQ(p.prefix, 50u + 23u + 27u);  // where the key-information item starts
    EXPECT_EQ(binary[p.prefix], 0x22);
    // 9-byte header plus the 3 bytes of "KEY".
    EXPECT_EQ(p.keyLen, 12u);
}

TEST(TransData, MalformedPackagesFail) {
    const Bytes ascii = Package(0, "<x/>", "KEY", "");
    const Bytes binary = Package(Tkvr::TRANSDATA_BINARY, "<x/>", "KEY", "");
    Bytes truncated(ascii.begin(), ascii.end() - 1);
    Bytes longer = ascii;
    longer.push_back('!');
    Bytes nonDigit = ascii;
    // The outer header fills bytes 0–11, tag "21" sits at 12–13 and its length digits at 14–23.
    nonDigit[20] = 'z';  // inside the "21" length field
    Bytes lying = binary;
    // After the 9-byte outer header and the tag byte at 9, byte 17 is the last of the XML item's 8
    // length bytes. 0x40 = 64 claims far more than the 4 bytes present.
    lying[9 + 8] = 0x40;  // the XML item claims more than there is
    const struct {
        int form;
        Bytes data;
    } cases[] = {{Tkvr::TRANSDATA_BINARY, ascii}, {0, binary}, {0, truncated}, {0, longer},
                 {0, nonDigit}, {Tkvr::TRANSDATA_BINARY, lying}, {0, Bytes()}};
    for (const auto& c : cases) {
        tagParsed p = Parse(c.form, c.data);
        EXPECT_EQ(p.result, 0) << ToHex(c.data);
        EXPECT_EQ(p.form, 0);
        // Even on failure, form is reset to 0 and keyLen reports the key-item header size of the
        // requested form: 9 binary, 12 ASCII.
        EXPECT_EQ(p.keyLen, c.form == Tkvr::TRANSDATA_BINARY ? 9u : 12u);
    }
}
