/*
 * Tests CStringA. Null and empty input share a nil data block, counted construction takes an exact
 * number of characters, and Format grows its buffer and may read the string's own text. Compare
 * works in byte order, and copies share one reference-counted buffer until one of them is written.
 * Invalid arguments raise CQlbException with E_INVALIDARG.
 */
#include <gtest/gtest.h>

#include <string>

#include "QLB30/qlbstr.h"

using namespace QLB;

TEST(String, NullAndEmptyTextsGiveTheEmptyString)
{
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        CStringA s(text);
        EXPECT_TRUE(s.IsEmpty());
        ASSERT_NE(s.GetString(), nullptr);
        EXPECT_STREQ(s.GetString(), "");
        // Both null and "" give the nil data block rather than a new allocation.
        EXPECT_TRUE(s.GetData()->IsNil());
    }
    CStringA assigned("x");
    assigned = static_cast<const char*>(nullptr);
    EXPECT_STREQ(assigned.GetString(), "");
}

TEST(String, CountedConstructorTakesExactlyThatManyCharacters)
{
    CStringA s("abc", 2);
    EXPECT_EQ(s.GetLength(), 2);
    EXPECT_STREQ(s.GetString(), "ab");
    try {
        // A null pointer with a nonzero count is refused with an exception.
        CStringA bad(nullptr, 1);
        FAIL() << "no exception";
    } catch (const CQlbException& e) {
        EXPECT_EQ(e.GetCode(), E_INVALIDARG);
    }
}

TEST(String, FormatReservesRoomAndGrowsForLongResults)
{
    CStringA s;
    s.Format("%d", 5);
    EXPECT_EQ(s.GetLength(), 1);
    EXPECT_STREQ(s.GetString(), "5");
    // Even a one-character result leaves at least 1024 characters allocated.
    EXPECT_GE(s.GetAllocLength(), 1024);

    const std::string longText(3000, 'q');
    // 3000 characters plus the two brackets give 3002, which is past the initial room, so Format
    // must grow the buffer.
    s.Format("<%s>", longText.c_str());
    EXPECT_EQ(s.GetLength(), 3002);
    EXPECT_EQ(std::string(s.GetString()), "<" + longText + ">");
}

TEST(String, FormatMayReadItsOwnText)
{
    CStringA s("abc");
    // Both arguments point into the buffer that Format replaces, so they must be read before the
    // old text is released.
    s.Format("%s-%s", s.GetString(), s.GetString());
    EXPECT_STREQ(s.GetString(), "abc-abc");

    CStringA big(std::string(2000, 'z').c_str());
    big.Format("%s!", big.GetString());
    EXPECT_EQ(big.GetLength(), 2001);
}

TEST(String, NullFormatIsRefusedAndKeepsTheText)
{
    CStringA s("keep");
    const char* format = nullptr;
    try {
        // A null format is refused before the text is touched.
        s.FormatV(format, nullptr);
        FAIL() << "no exception";
    } catch (const CQlbException& e) {
        EXPECT_EQ(e.GetCode(), E_INVALIDARG);
    }
    EXPECT_STREQ(s.GetString(), "keep");
}

TEST(String, CompareIsPlainByteOrder)
{
    struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {{"abc", "abc", 0}, {"abc", "abd", -1}, {"abd", "abc", 1}, {"B", "a", -1}, {"", "a", -1}, {"a", "", 1}};
    for (const auto& c : cases) {
        const int r = CStringA(c.a).Compare(c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    EXPECT_TRUE(CStringA("x") == "x");
    EXPECT_TRUE("y" != CStringA("x"));
}

TEST(String, CopiesShareUntilWrittenAndSelfAssignmentChangesNothing)
{
    CStringA a("first");
    CStringA b(a);
    EXPECT_EQ(a.GetData(), b.GetData());
    const CStringA& itself = a;
    a = itself;
    a = b;
    // After a = b both names hold the same buffer, so its count is 2 and not 3.
    EXPECT_EQ(a.GetData()->nRefs.load(), 2);
    EXPECT_STREQ(a.GetString(), "first");

    // Writing through Format gives b its own buffer, so a keeps "first".
    b.Format("%s+", "second");
    EXPECT_STREQ(a.GetString(), "first");
    EXPECT_STREQ(b.GetString(), "second+");

    a.SetString(a.GetString() + 2);  // a text inside the string itself
    EXPECT_STREQ(a.GetString(), "rst");
    // GetBuffer(10) gives room for at least 10 characters. Writing index 3 and then setting the
    // length to 4 makes the string "rst!".
    a.GetBuffer(10)[3] = '!';
    a.ReleaseBufferSetLength(4);
    EXPECT_STREQ(a.GetString(), "rst!");
}
