/*
 * Unit tests of the base helpers: error-code mapping, the layout of the thrown exception,
 * trailing-blank trimming, big- and little-endian byte access, the alignment and string-length
 * wrappers, and local time checked against localtime_r.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <cstring>

#include "QLB30/qlbdef.h"

using namespace QLB;

TEST(ResultCodes, HResultFromErrorKeepsNonPositiveAndFlagsErrno)
{
    struct {
        int e;
        HRESULT expected;
    } cases[] = {{0, 0}, {-5, 0xFFFFFFFBu}, {11, 0x8000000Bu}, {2, 0x80000002u}, {22, 0x80000016u}};
    for (const auto& c : cases)
        EXPECT_EQ(API::HResultFromError(c.e), c.expected) << c.e;
}

TEST(ResultCodes, ThrownExceptionCarriesCodeAsFirstMember)
{
    try {
        QlbThrow(E_INVALIDARG);
        FAIL() << "QlbThrow returned";
    } catch (const CQlbException& e) {
        EXPECT_EQ(static_cast<int>(e), static_cast<int>(0x80070057u));
        EXPECT_EQ(e.GetCode(), E_INVALIDARG);
        // Other modules read the code straight from the object.
        int32_t first;
        // memcpy reads the first four bytes of the object, which checks the layout without relying
        // on member names.
        std::memcpy(&first, &e, sizeof(first));
        EXPECT_EQ(static_cast<uint32_t>(first), E_INVALIDARG);
    }
}

TEST(PlatformHelpers, RSpaceToZeroClearsOnlyTrailingBlanks)
{
    uint8_t mixed[7] = {'A', 'B', ' ', ' ', 'C', ' ', ' '};
    // Only the two blanks after 'C' are cleared; the inner ones stay, so the length is 5.
    EXPECT_EQ(API::rspacetozero(mixed, 7), 5u);
    const uint8_t mixedAfter[7] = {'A', 'B', ' ', ' ', 'C', 0, 0};
    EXPECT_EQ(std::memcmp(mixed, mixedAfter, 7), 0);

    uint8_t blanks[7];
    std::memset(blanks, ' ', 7);
    EXPECT_EQ(API::rspacetozero(blanks, 7), 0u);
    for (uint8_t b : blanks)
        EXPECT_EQ(b, 0);

    uint8_t untouched[1] = {' '};
    // With n 0 nothing is read or written, even though the byte is a blank.
    EXPECT_EQ(API::rspacetozero(untouched, 0), 0u);
    EXPECT_EQ(untouched[0], ' ');
}

TEST(PlatformHelpers, ByteOrderReadsAndWritesExactBytes)
{
    const uint8_t bytes[4] = {0x0A, 0x1B, 0x2C, 0x3D};
    EXPECT_EQ(Helper::BigEndian::UInt32FromBytes(bytes), 0x0A1B2C3Du);
    EXPECT_EQ(Helper::LittleEndian::UInt32FromBytes(bytes), 0x3D2C1B0Au);
    const uint8_t ff01[2] = {0xFF, 0x01};
    EXPECT_EQ(Helper::BigEndian::UInt16FromBytes(ff01), 0xFF01);

    // Writers touch exactly their bytes, at any alignment.
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof(out));
    Helper::BigEndian::UInt32ToBytes(0x0A1B2C3Du, out + 1);
    const uint8_t be[8] = {0xEE, 0x0A, 0x1B, 0x2C, 0x3D, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(out, be, 8), 0);
    // The little-endian write at offset 3 overwrites the last two big-endian bytes, while indexes
    // 1 and 2 keep 0x0A and 0x1B from the first write.
    Helper::LittleEndian::UInt32ToBytes(0x0A1B2C3Du, out + 3);
    const uint8_t le[8] = {0xEE, 0x0A, 0x1B, 0x3D, 0x2C, 0x1B, 0x0A, 0xEE};
    EXPECT_EQ(std::memcmp(out, le, 8), 0);
    Helper::BigEndian::UInt16ToBytes(0xFF01, out + 6);
    EXPECT_EQ(out[6], 0xFF);
    EXPECT_EQ(out[7], 0x01);
    EXPECT_EQ(out[5], 0x1B);  // untouched

    EXPECT_EQ(Helper::IsLittleEndian(), __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
}

TEST(PlatformHelpers, SmallWrappers)
{
    EXPECT_EQ(API::SafeStringLength(nullptr), 0u);
    EXPECT_EQ(API::SafeStringLength("abc"), 3u);
    EXPECT_EQ(QlbAlignUp(9, 8), 16);
    EXPECT_EQ(QlbAlignUp(8, 8), 8);
    EXPECT_EQ(QlbAlignUp(1, 8), 8);
    // Zero stays zero rather than rounding up to a full step.
    EXPECT_EQ(QlbAlignUp(0, 8), 0);
}

TEST(PlatformHelpers, LocalTimeMatchesTheCalendar)
{
    _SYSTEMTIME t;
    struct tm expected;
    time_t before, after;
    // time() is read before and after the call, and the loop repeats until both agree, so the
    // expected calendar comes from the same second.
    do {  // retry if the second changed under us
        before = time(nullptr);
        API::GetLocalTime(&t);
        after = time(nullptr);
    } while (before != after);
    localtime_r(&before, &expected);
    EXPECT_EQ(t.wYear, expected.tm_year + 1900);
    EXPECT_EQ(t.wMonth, expected.tm_mon + 1);
    EXPECT_EQ(t.wDay, expected.tm_mday);
    EXPECT_EQ(t.wDayOfWeek, expected.tm_wday);
    EXPECT_EQ(t.wHour, expected.tm_hour);
    EXPECT_EQ(t.wMinute, expected.tm_min);
    EXPECT_EQ(t.wSecond, expected.tm_sec);
    EXPECT_EQ(t.wMilliseconds, 0);
}
