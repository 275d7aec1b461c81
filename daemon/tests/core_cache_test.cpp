// The byte-range cache of one token file: which pieces a read misses and in what order, how
// writes merge, how the image grows.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "CTokenStorage.h"

namespace {

typedef std::vector<std::pair<u32, u32> > Pairs;

Pairs X_Ranges(const CFileData& f)
{
    Pairs out;
    for (size_t i = 0; i < f.GetRanges().GetCount(); ++i)
        out.emplace_back(f.GetRanges()[i].first, f.GetRanges()[i].last);
    return out;
}

Pairs X_Missing(CFileData& f, u32 offset, u32 length, const u8** hit = nullptr)
{
    CFileData::DataArray missing;
    const u8* p = f.ReadFile(offset, length, missing);
    if (hit)
        *hit = p;
    Pairs out;
    for (size_t i = 0; i < missing.GetCount(); ++i)
        out.emplace_back(missing[i].offset, missing[i].length);
    return out;
}

// Writes bytes whose value is their offset's low byte, so a read can tell where bytes came from.
void X_Write(CFileData& f, u32 first, u32 last)
{
    std::vector<u8> bytes(last - first + 1);
    for (u32 i = first; i <= last; ++i)
        bytes[i - first] = static_cast<u8>(i);
    ASSERT_TRUE(f.WriteFile(bytes.data(), first, static_cast<u32>(bytes.size())));
}

}  // namespace

TEST(FileCache, WritesMergeWhenTheyOverlapOrTouchAndStayApartOtherwise)
{
    CFileData f;
    X_Write(f, 10, 19);
    X_Write(f, 20, 29);
    EXPECT_EQ(X_Ranges(f), (Pairs{{10, 29}}));
    X_Write(f, 0, 8);  // one byte short of touching
    EXPECT_EQ(X_Ranges(f), (Pairs{{0, 8}, {10, 29}}));
    X_Write(f, 0, 9);
    EXPECT_EQ(X_Ranges(f), (Pairs{{0, 29}}));

    // A write spanning several ranges swallows them all, wherever it starts.
    CFileData g;
    X_Write(g, 100, 109);
    X_Write(g, 50, 59);
    X_Write(g, 10, 19);
    X_Write(g, 200, 209);
    EXPECT_EQ(X_Ranges(g), (Pairs{{10, 19}, {50, 59}, {100, 109}, {200, 209}}));
    X_Write(g, 55, 150);
    EXPECT_EQ(X_Ranges(g), (Pairs{{10, 19}, {50, 150}, {200, 209}}));
    X_Write(g, 5, 5);
    X_Write(g, 300, 300);
    EXPECT_EQ(X_Ranges(g), (Pairs{{5, 5}, {10, 19}, {50, 150}, {200, 209}, {300, 300}}));
}

TEST(FileCache, MissingPiecesComeBetweenThenBeforeThenAfter)
{
    CFileData f;
    X_Write(f, 10, 19);
    X_Write(f, 30, 39);
    // Gaps between the cached ranges first, then before the first, then after the last.
    EXPECT_EQ(X_Missing(f, 0, 100), (Pairs{{20, 10}, {0, 10}, {40, 60}}));

    struct {
        u32 offset, length;
        Pairs missing;
    } cases[] = {
        {12, 5, {}},                  // inside one range
        {10, 30, {{20, 10}}},         // exactly spanning both
        {5, 10, {{5, 5}}},            // runs into the first
        {35, 10, {{40, 5}}},          // runs out of the last
        {20, 10, {{20, 10}}},         // the hole alone, touching both
        {50, 5, {{50, 5}}},           // sharing nothing
        {15, 30, {{20, 10}, {40, 5}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(X_Missing(f, c.offset, c.length), c.missing) << c.offset << "+" << c.length;

    // Missing pieces are appended to what the caller's list held.
    CFileData::DataArray missing;
    missing.Add(CFileData::DATA{7, 7});
    EXPECT_EQ(f.ReadFile(0, 5, missing), nullptr);
    ASSERT_EQ(missing.GetCount(), 2u);
    EXPECT_EQ(missing[1].offset, 0u);
    EXPECT_EQ(missing[1].length, 5u);
}

TEST(FileCache, AFullHitAnswersTheCachedBytes)
{
    CFileData f;
    X_Write(f, 100, 199);
    const u8* hit = nullptr;
    EXPECT_TRUE(X_Missing(f, 150, 20, &hit).empty());
    ASSERT_NE(hit, nullptr);
    for (u32 i = 0; i < 20; ++i)
        EXPECT_EQ(hit[i], static_cast<u8>(150 + i));

    // A rewrite replaces the bytes it covers and keeps the rest.
    const u8 fresh[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    ASSERT_TRUE(f.WriteFile(fresh, 160, 4));
    EXPECT_TRUE(X_Missing(f, 158, 8, &hit).empty());
    EXPECT_EQ(std::vector<u8>(hit, hit + 8), (std::vector<u8>{158, 159, 0xAA, 0xBB, 0xCC, 0xDD, 164, 165}));

    // A length of 0 is never a hit and reports nothing missing.
    EXPECT_TRUE(X_Missing(f, 150, 0, &hit).empty());
    EXPECT_EQ(hit, nullptr);
}

TEST(FileCache, TheImageGrowsToTheNextKibibyteStrictlyAboveTheEnd)
{
    struct {
        u32 offset, length, size;
    } cases[] = {{1000, 24, 2048}, {0, 1000, 1024}, {0, 1024, 2048}, {0, 1, 1024}, {65535, 1, 66560}};
    for (const auto& c : cases) {
        CFileData f;
        std::vector<u8> bytes(c.length, 0x5A);
        ASSERT_TRUE(f.WriteFile(bytes.data(), c.offset, c.length));
        EXPECT_EQ(f.GetImageSize(), c.size) << c.offset << "+" << c.length;
    }

    // Growing keeps what was cached; refused writes change nothing.
    CFileData f;
    X_Write(f, 0, 9);
    X_Write(f, 3000, 3009);
    const u8* hit = nullptr;
    EXPECT_TRUE(X_Missing(f, 0, 10, &hit).empty());
    EXPECT_EQ(hit[9], 9);
    const u8 one = 1;
    EXPECT_FALSE(f.WriteFile(nullptr, 0, 1));
    EXPECT_FALSE(f.WriteFile(&one, 50, 0));
    EXPECT_EQ(X_Ranges(f), (Pairs{{0, 9}, {3000, 3009}}));
}
