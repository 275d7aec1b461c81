/*
 * Exercises the QLB collection templates: growable arrays, hashed maps with prime bin counts, and
 * linked lists whose nodes come from blocks. Each test builds its container as a local, drives it
 * through its public calls, and checks only observable state: counts, capacities, bin counts,
 * rehash thresholds, positions and the reference counts of shared strings. Failing calls are
 * wrapped in lambdas and checked through CodeOf against the expected error code. The two helpers
 * at the top recheck, by brute force, the prime table that the maps take their bin counts from.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "QLB30/qlbcoll.h"
#include "testutil.h"

using namespace QLB;

namespace {

// Trial division up to the square root. Testing d * d <= n avoids floating point, and 0 and 1 are
// not prime. For example, n = 17 tries d = 2, 3 and 4 (16 <= 17), none divides it, so the result
// is true.
bool IsPrime(uint64_t n)
{
    if (n < 2)
        return false;
    for (uint64_t d = 2; d * d <= n; ++d) {
        if (n % d == 0)
            return false;
    }
    return true;
}

// p > 2^(k/3), compared exactly as p^3 > 2^k.
bool AboveCubeRootOfPowerOfTwo(uint64_t p, int k)
{
    // This needs 128 bits because table primes above 2^21 have cubes past 2^64, and 2^k for k up
    // to 71 also overflows 64 bits.
    const unsigned __int128 cube = static_cast<unsigned __int128>(p) * p * p;
    return cube > (static_cast<unsigned __int128>(1) << k);
}

typedef CQlbMap<unsigned int, unsigned int> CUIntMap;

}  // namespace

// ---- arrays -------------------------------------------------------------------------------

TEST(Array, AutomaticGrowthStartsExactThenStepsByAnEighthWithinFourAndAKilo)
{
    // The first Add allocates exactly one slot. The second grows by the minimum step of 4, because
    // 1 / 8 is 0, which gives capacities 1, 5 and 5. At six elements the array has grown again by
    // 4, to 9.
    CQlbArray<int> a;
    std::vector<size_t> capacities;
    for (int i = 0; i < 3; ++i) {
        a.Add(i);
        capacities.push_back(a.GetAllocCount());
    }
    EXPECT_EQ(capacities, (std::vector<size_t>{1, 5, 5}));
    a.Add(3);
    a.Add(4);
    a.Add(5);
    EXPECT_EQ(a.GetAllocCount(), 9u);

    size_t last = a.GetAllocCount();
    // From here on, each growth step is count / 8 clamped to the range 4..1024. For example,
    // growing at count 80 adds 10 slots, and once count / 8 passes 1024 (count 8192 and above) the
    // step stays at 1024.
    for (int i = 6; i < 40000; ++i) {
        a.Add(i);
        if (a.GetAllocCount() != last) {
            const size_t step = a.GetAllocCount() - last;
            const size_t count = a.GetCount() - 1;  // the count when it grew
            const size_t expected = count / 8 < 4 ? 4 : (count / 8 > 1024 ? 1024 : count / 8);
            ASSERT_EQ(step, expected) << "growing at count " << count;
            last = a.GetAllocCount();
        }
    }
    // The last value is still there after hundreds of reallocations.
    EXPECT_EQ(a.GetAt(39999), 39999);
}

TEST(Array, NewElementsAreValueInitialised)
{
    CQlbArray<void*> pointers;
    pointers.Add(&pointers);
    // Inserting at 5 in a one-element array first extends it to five elements with
    // value-initialised slots 1..4, then puts two copies at 5 and 6, for 7 in all.
    pointers.InsertAt(5, &pointers, 2);
    ASSERT_EQ(pointers.GetCount(), 7u);
    EXPECT_EQ(pointers[3], nullptr);
    EXPECT_EQ(pointers[4], nullptr);
    EXPECT_EQ(pointers[5], &pointers);
    EXPECT_EQ(pointers[6], &pointers);

    CQlbArray<unsigned int> values;
    values.Add(0xDEADBEEF);
    values.RemoveAt(0);  // storage kept, now holding an old value
    // SetCount reuses the slot that still holds the removed value, so that slot must be zeroed
    // along with the 39 new ones.
    ASSERT_TRUE(values.SetCount(40));
    for (size_t i = 0; i < values.GetCount(); ++i)
        ASSERT_EQ(values[i], 0u) << i;
}

TEST(Array, InsertAddAndRemoveKeepOrder)
{
    CQlbArray<int> a;
    for (int v : {1, 2, 3})
        a.Add(v);
    a.InsertAt(1, 9, 2);  // 1 9 9 2 3
    a.InsertAt(0, 0);     // 0 1 9 9 2 3
    a.RemoveAt(2, 2);     // 0 1 2 3
    ASSERT_EQ(a.GetCount(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(a[i], i);

    // Adding an element of the array itself while the storage moves.
    CQlbArray<int> self;
    self.Add(42);
    // self[0] refers into storage that Add may reallocate. Twenty additions cross several growths
    // (1, 5, 9, 13, 17, 21), so each Add must take the value before the old buffer goes.
    for (int i = 0; i < 20; ++i)
        self.Add(self[0]);
    for (size_t i = 0; i < self.GetCount(); ++i)
        ASSERT_EQ(self[i], 42);
}

TEST(Array, RangeErrorsChangeNothingAndWholeRemovalKeepsStorage)
{
    CQlbArray<int> a;
    for (int v : {1, 2, 3})
        a.Add(v);
    EXPECT_EQ(CodeOf([&] { a.GetAt(3); }), E_INVALIDARG);
    EXPECT_EQ(CodeOf([&] { a.SetAt(3, 0); }), E_INVALIDARG);
    // Removing two elements from index 2 of three would run past the end.
    EXPECT_EQ(CodeOf([&] { a.RemoveAt(2, 2); }), E_INVALIDARG);
    // 1 + SIZE_MAX wraps to 0 in size_t, so the range check must catch the wraparound as well as a
    // plain overrun.
    EXPECT_EQ(CodeOf([&] { a.RemoveAt(1, SIZE_MAX); }), E_INVALIDARG);
    // None of the four failures changed the array.
    EXPECT_EQ(a.GetCount(), 3u);

    const int* storage = a.GetData();
    // Removing every element through RemoveAt keeps the buffer. Only RemoveAll frees it and resets
    // the capacity to 0.
    a.RemoveAt(0, 3);
    EXPECT_EQ(a.GetCount(), 0u);
    EXPECT_EQ(a.GetData(), storage);
    a.RemoveAll();
    EXPECT_EQ(a.GetData(), nullptr);
    EXPECT_EQ(a.GetAllocCount(), 0u);
}

TEST(Array, ElementsWithOwnersMoveWithoutLosingReferences)
{
    CQlbArray<CStringA> a;
    CStringA shared("shared");
    for (int i = 0; i < 12; ++i)
        a.InsertAt(0, shared);
    a.RemoveAt(3, 4);
    EXPECT_EQ(a.GetCount(), 8u);
    // Eight copies remain in the array plus shared itself, which gives 9. A move that dropped or
    // duplicated a reference would change this number.
    EXPECT_EQ(shared.GetData()->nRefs.load(), 9);
    a.RemoveAll();
    EXPECT_EQ(shared.GetData()->nRefs.load(), 1);
}

// ---- maps ---------------------------------------------------------------------------------

TEST(Map, BinCountsAreTheSmallestPrimesAboveCubeRootsOfTwo)
{
    // Entry k - 12 must be the smallest prime p with p^3 > 2^k. For k = 12 that is 17, because
    // 16^3 = 4096 is not above 2^12 and 17^3 = 4913 is.
    for (int k = 12; k <= 71; ++k) {
        const uint64_t p = s_anPrimes[k - 12];
        ASSERT_TRUE(IsPrime(p)) << p;
        ASSERT_TRUE(AboveCubeRootOfPowerOfTwo(p, k)) << p;
        // This walks down from p - 1 while still above the cube root and fails on any prime found.
        // For k = 12, q = 16 is already not above it, so the loop body never runs.
        for (uint64_t q = p - 1; AboveCubeRootOfPowerOfTwo(q, k); --q)
            ASSERT_FALSE(IsPrime(q)) << "smaller prime " << q << " for k=" << k;
    }
    EXPECT_EQ(s_anPrimes[60], 0xFFFFFFFFu);
    // A request for 0 gets the first table entry.
    EXPECT_EQ(QlbPickPrimeAtLeast(0), 17u);
    EXPECT_EQ(QlbPickPrimeAtLeast(13316090), 13316090u);
}

TEST(Map, NothingIsAllocatedBeforeTheFirstInsertion)
{
    // A default map holds no bins. Lookup, RemoveKey and GetStartPosition must handle that case
    // without allocating, and the first SetAt creates the bins.
    CUIntMap m;
    unsigned int v = 0;
    EXPECT_FALSE(m.HasBins());
    EXPECT_FALSE(m.Lookup(1, v));
    EXPECT_EQ(m.GetStartPosition(), nullptr);
    EXPECT_FALSE(m.RemoveKey(1));
    m.SetAt(1, 10);
    EXPECT_TRUE(m.HasBins());
    EXPECT_TRUE(m.Lookup(1, v));
    EXPECT_EQ(v, 10u);
}

TEST(Map, RehashesUpAndDownAtTheThresholds)
{
    CUIntMap m;
    // This checks that every key below upTo maps to three times itself, which proves that
    // rehashing kept every pair.
    auto allThere = [&m](unsigned int upTo) {
        for (unsigned int k = 0; k < upTo; ++k) {
            unsigned int v = 0;
            if (!m.Lookup(k, v) || v != k * 3)
                return false;
        }
        return true;
    };
    EXPECT_EQ(m.GetHighRehashThreshold(), 38u);
    EXPECT_EQ(m.GetLowRehashThreshold(), 0u);
    for (unsigned int k = 0; k < 38; ++k)
        m.SetAt(k, k * 3);
    EXPECT_EQ(m.GetHashTableSize(), 17u);
    // The count passes the high threshold of 38, so the map rehashes from 17 bins to 53 and the
    // thresholds are recomputed.
    m.SetAt(38, 38 * 3);  // the 39th key
    EXPECT_EQ(m.GetHashTableSize(), 53u);
    EXPECT_EQ(m.GetHighRehashThreshold(), 119u);
    EXPECT_EQ(m.GetLowRehashThreshold(), 0u);
    EXPECT_TRUE(allThere(39));

    for (unsigned int k = 39; k < 119; ++k)
        m.SetAt(k, k * 3);
    EXPECT_EQ(m.GetHashTableSize(), 53u);
    // Passing 119 moves the map to 163 bins. Only at this size does the low threshold become
    // nonzero, at 40.
    m.SetAt(119, 119 * 3);  // the 120th key
    EXPECT_EQ(m.GetHashTableSize(), 163u);
    EXPECT_EQ(m.GetHighRehashThreshold(), 366u);
    EXPECT_EQ(m.GetLowRehashThreshold(), 40u);
    EXPECT_TRUE(allThere(120));

    // Removing keys 119 down to 40 leaves exactly 40. A count equal to the low threshold does not
    // shrink the table; only dropping to 39 brings it back to 53 bins.
    for (unsigned int k = 119; k >= 40; --k)
        ASSERT_TRUE(m.RemoveKey(k));
    EXPECT_EQ(m.GetCount(), 40u);
    EXPECT_EQ(m.GetHashTableSize(), 163u);
    ASSERT_TRUE(m.RemoveKey(39));
    EXPECT_EQ(m.GetHashTableSize(), 53u);
    EXPECT_TRUE(allThere(39));
}

TEST(Map, RemoveAllKeepsTheBinCountForTheNextInsertion)
{
    CUIntMap m;
    for (unsigned int k = 0; k < 120; ++k)
        m.SetAt(k, k);
    // 120 keys have passed both earlier thresholds.
    ASSERT_EQ(m.GetHashTableSize(), 163u);
    // RemoveAll frees the bins but remembers 163, so the next SetAt allocates 163 bins at once
    // instead of starting again from 17.
    m.RemoveAll();
    EXPECT_EQ(m.GetCount(), 0u);
    EXPECT_FALSE(m.HasBins());
    EXPECT_EQ(m.GetHashTableSize(), 163u);
    m.SetAt(5, 6);
    EXPECT_TRUE(m.HasBins());
    EXPECT_EQ(m.GetHashTableSize(), 163u);
    unsigned int v = 0;
    EXPECT_TRUE(m.Lookup(5, v));
    EXPECT_FALSE(m.Lookup(6, v));
}

TEST(Map, KeysDifferingAboveTheLow32BitsShareABinButStayApart)
{
    CQlbMap<unsigned long, int> m;
    // unsigned long is 64 bits here. high is 4294967303, which equals low in its low 32 bits, so
    // the lookup has to compare whole keys and not only the bin.
    const unsigned long low = 7, high = (1UL << 32) | 7;
    m.SetAt(low, 1);
    m.SetAt(high, 2);
    int v = 0;
    EXPECT_EQ(m.GetCount(), 2u);
    EXPECT_TRUE(m.Lookup(low, v));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(m.Lookup(high, v));
    EXPECT_EQ(v, 2);
    EXPECT_TRUE(m.RemoveKey(high));
    EXPECT_FALSE(m.Lookup(high, v));
    EXPECT_TRUE(m.Lookup(low, v));
    EXPECT_EQ(v, 1);
}

TEST(Map, IterationVisitsEveryPairOnceAndPositionsEdit)
{
    CUIntMap m;
    for (unsigned int k = 0; k < 200; ++k)
        m.SetAt(k * 17, k);  // many keys per bin
    std::set<unsigned int> seen;
    // pos is advanced only by GetNextAssoc, so SetValueAt acts on the pair about to be read.
    for (POSITION pos = m.GetStartPosition(); pos != nullptr;) {
        if (m.GetKeyAt(pos) == 34)
            m.SetValueAt(pos, 999);
        unsigned int key, value;
        m.GetNextAssoc(pos, key, value);
        // insert returns false for a key already seen, which would show a pair visited twice.
        EXPECT_TRUE(seen.insert(key).second) << key;
    }
    EXPECT_EQ(seen.size(), 200u);
    unsigned int v = 0;
    ASSERT_TRUE(m.Lookup(34, v));
    EXPECT_EQ(v, 999u);

    // Key 51 (3 * 17) already exists, so SetAt overwrites it and returns its position. RemoveAtPos
    // then drops the count from 200 to 199.
    POSITION pos = m.SetAt(51, 0);
    m.RemoveAtPos(pos);
    EXPECT_FALSE(m.Lookup(51, v));
    EXPECT_EQ(m.GetCount(), 199u);
}

TEST(Map, FailedAssignmentOfANewNodeRemovesIt)
{
    // Copy assignment throws whenever the source has refuse set. This lets SetAt fail after it has
    // made the node for a new key.
    struct Picky {
        bool refuse = false;
        Picky& operator=(const Picky& other)
        {
            if (other.refuse)
                QlbThrow(E_INVALIDARG);
            refuse = other.refuse;
            return *this;
        }
    };
    CQlbMap<unsigned int, Picky> m;
    m.SetAt(1, Picky());
    Picky bad;
    bad.refuse = true;
    // The node made for key 2 must be unlinked when the assignment throws, leaving only key 1 and
    // a count of 1.
    EXPECT_EQ(CodeOf([&] { m.SetAt(2, bad); }), E_INVALIDARG);
    Picky out;
    EXPECT_FALSE(m.Lookup(2, out));
    EXPECT_TRUE(m.Lookup(1, out));
    EXPECT_EQ(m.GetCount(), 1u);
}

// ---- lists --------------------------------------------------------------------------------

TEST(List, KeepsOrderBothWaysThroughRemovals)
{
    // 25 values with a block argument of 10. Removing the head, the tail and a middle node must
    // relink both directions.
    CQlbList<unsigned int> l(10);
    for (unsigned int v = 1; v <= 25; ++v)
        l.AddTail(v);
    l.RemoveAt(l.Find(1));   // head
    l.RemoveAt(l.Find(25));  // tail
    l.RemoveAt(l.Find(13));  // middle
    std::vector<unsigned int> forward, backward;
    for (POSITION pos = l.GetHeadPosition(); pos != nullptr;)
        forward.push_back(l.GetNext(pos));
    for (POSITION pos = l.GetTailPosition(); pos != nullptr;)
        backward.insert(backward.begin(), l.GetPrev(pos));
    std::vector<unsigned int> expected;
    for (unsigned int v = 2; v <= 24; ++v) {
        if (v != 13)
            expected.push_back(v);
    }
    EXPECT_EQ(forward, expected);
    EXPECT_EQ(backward, expected);
    EXPECT_EQ(l.GetCount(), expected.size());
}

TEST(List, FindStartsAfterTheGivenPosition)
{
    CQlbList<unsigned int> l;
    const POSITION first = l.AddTail(5);
    l.AddTail(6);
    const POSITION second = l.AddTail(5);
    EXPECT_EQ(l.Find(5), first);
    // The search starts after the given position and skips the first 5 found. Searching after the
    // last match finds nothing.
    EXPECT_EQ(l.Find(5, first), second);
    EXPECT_EQ(l.Find(5, second), nullptr);
    EXPECT_EQ(l.Find(7), nullptr);
}

TEST(List, LastRemovalFreesAllBlocks)
{
    CQlbList<unsigned int> l(10);
    EXPECT_FALSE(l.HasBlocks());
    std::vector<POSITION> positions;
    // With a block argument of 10, the 15 nodes span the two blocks noted here.
    for (unsigned int v = 0; v < 15; ++v)  // two blocks
        positions.push_back(l.AddTail(v));
    EXPECT_TRUE(l.HasBlocks());
    for (size_t i = 0; i + 1 < positions.size(); ++i)
        l.RemoveAt(positions[i]);
    // Blocks stay allocated while any node lives, and removing the last node frees them all.
    EXPECT_TRUE(l.HasBlocks());
    l.RemoveAt(positions.back());
    EXPECT_FALSE(l.HasBlocks());
    EXPECT_TRUE(l.IsEmpty());
    EXPECT_EQ(l.GetHeadPosition(), nullptr);

    l.AddTail(1);
    EXPECT_EQ(l.RemoveHead(), 1u);
    // RemoveHead on an empty list raises E_INVALIDARG.
    EXPECT_EQ(CodeOf([&] { l.RemoveHead(); }), E_INVALIDARG);
}
