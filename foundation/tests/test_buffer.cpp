/*
 * Unit tests of the reference-counted element buffers: sharing of the nil block, block sizing and
 * growth, copy-on-write, assignment across modules, sources inside the buffer itself,
 * zero-filling, argument checks, allocation failure, wiping, and counting under concurrency. Tests
 * that watch allocations use OtherModule, a buffer manager over a CTestHeap whose counters and
 * failure point the test sets.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "QLB30/qlbmem.h"
#include "testutil.h"

using namespace QLB;

typedef CBufferT<unsigned char> CBytes;
typedef CSimpleBufferT<unsigned char> CSimpleBytes;

namespace {

const unsigned char* U(const char* s)
{
    return reinterpret_cast<const unsigned char*>(s);
}

std::string Text(const CSimpleBytes& b)
{
    return std::string(reinterpret_cast<const char*>(b.GetCBuffer()), static_cast<size_t>(b.GetLength()));
}

// A buffer manager of "another module", over a heap the test controls.
struct OtherModule {
    CTestHeap heap;
    CQlbBufferMgr mgr{&heap};
};

}  // namespace

TEST(Buffer, EmptyBufferSharesTheNilBlockUntilFirstWrite)
{
    OtherModule module;
    CSimpleBytes a(&module.mgr), b(&module.mgr);
    EXPECT_EQ(a.GetData(), b.GetData());
    EXPECT_TRUE(a.GetData()->IsNil());
    EXPECT_EQ(a.GetLength(), 0);
    EXPECT_EQ(a.GetAllocLength(), 0);
    EXPECT_EQ(a.GetCBuffer()[0], 0);
    EXPECT_EQ(module.heap.allocations, 0);

    a.GetBuffer();  // the nil block is always shared, so even this write allocates
    EXPECT_EQ(module.heap.allocations, 1);
    EXPECT_FALSE(a.GetData()->IsNil());
    // The empty request rounds to 8 slots: 7 elements plus the zero element.
    EXPECT_EQ(a.GetAllocLength(), 7);
    EXPECT_EQ(b.GetData()->IsNil(), true);
}

TEST(Buffer, BlockSizesRoundUpToEightElementsWithTheZeroElement)
{
    struct {
        int request;
        int capacity;
    } cases[] = {{0, 7}, {1, 7}, {7, 7}, {8, 15}, {15, 15}, {16, 23}, {100, 103}};
    for (const auto& c : cases) {
        OtherModule module;
        CSimpleBufferT<unsigned int> b(&module.mgr);
        b.Preallocate(c.request);
        EXPECT_EQ(b.GetAllocLength(), c.capacity) << c.request;
        // The heap sees the header plus capacity + 1 elements, the extra one being the terminating
        // zero.
        EXPECT_EQ(module.heap.lastRequest, sizeof(CBufferData) + (c.capacity + 1) * sizeof(unsigned int)) << c.request;
    }
}

TEST(Buffer, GrowthDoublesSmallBlocksAndAddsAKiloAboveThat)
{
    OtherModule module;
    CSimpleBytes small(&module.mgr);
    small.Preallocate(0);
    ASSERT_EQ(small.GetAllocLength(), 7);
    // Twice 7 is 14, and 15 slots round to 16, leaving capacity 15.
    small.Preallocate(9);  // wanted 14, rounded
    EXPECT_EQ(small.GetAllocLength(), 15);
    EXPECT_EQ(module.heap.allocations, 2);

    CSimpleBytes big(&module.mgr);
    big.Preallocate(2047);
    ASSERT_EQ(big.GetAllocLength(), 2047);
    big.Preallocate(2048);  // 2047 + 1024, rounded
    // Above the threshold 1024 is added instead: 3071 needs 3072 slots, already a multiple of 8,
    // so the capacity stays 3071.
    EXPECT_EQ(big.GetAllocLength(), 3071);

    // Appending byte by byte resizes rarely.
    OtherModule bytewise;
    CSimpleBytes grown(&bytewise.mgr);
    for (int i = 0; i < 20000; ++i) {
        const unsigned char c = static_cast<unsigned char>(i);
        grown.Append(&c, 1);
    }
    EXPECT_EQ(grown.GetLength(), 20000);
    EXPECT_EQ(grown.GetCBuffer()[19999], static_cast<unsigned char>(19999));
    // Geometric growth keeps 20000 one-byte appends under 30 heap calls.
    EXPECT_LT(bytewise.heap.allocations + bytewise.heap.reallocations, 30);
}

TEST(Buffer, WritingEitherCopyUnsharesItAndLeavesTheOther)
{
    for (int writer = 0; writer < 2; ++writer) {
        CBytes a(U("abc"), 3);
        CBytes b(a);
        ASSERT_EQ(a.GetData(), b.GetData());
        EXPECT_EQ(a.GetData()->nRefs.load(), 2);

        CBytes& written = writer == 0 ? a : b;
        const CBytes& other = writer == 0 ? b : a;
        // Writing through GetBuffer unshares: the writer gets its own copy, and the old block's
        // count drops to 1.
        written.GetBuffer()[0] = 'X';
        EXPECT_EQ(Text(written), "Xbc");
        EXPECT_EQ(Text(other), "abc");
        EXPECT_NE(a.GetData(), b.GetData());
        EXPECT_EQ(a.GetData()->nRefs.load(), 1);
        EXPECT_EQ(b.GetData()->nRefs.load(), 1);
    }
}

TEST(Buffer, SetLengthOnASharedBlockLeavesTheOtherSharers)
{
    CBytes a(U("abcdef"), 6);
    CBytes b;
    b = a;
    b.SetLength(2);
    EXPECT_EQ(Text(a), "abcdef");
    // Shortening a shared block must leave the sharer's contents and terminator intact.
    EXPECT_EQ(a.GetCBuffer()[6], 0);
    EXPECT_EQ(Text(b), "ab");
    EXPECT_EQ(b.GetCBuffer()[2], 0);
}

TEST(Buffer, AssignmentSharesWithinAModuleAndCopiesAcrossModules)
{
    OtherModule module;
    CSimpleBytes foreign(U("payload"), 7, &module.mgr);

    CBytes mine;
    // A block of another manager is copied into this module's manager instead of shared, so the
    // foreign count stays 1.
    static_cast<CSimpleBytes&>(mine) = foreign;
    EXPECT_NE(mine.GetData(), foreign.GetData());
    EXPECT_EQ(mine.GetData()->pBufferMgr, _qlbBufferManager);
    EXPECT_EQ(Text(mine), "payload");
    EXPECT_EQ(foreign.GetData()->nRefs.load(), 1);

    CBytes same;
    same = mine;
    EXPECT_EQ(same.GetData(), mine.GetData());
    const CBytes& itself = same;
    // Self-assignment must not drop the block before re-adding it, so the count stays 2.
    same = itself;
    EXPECT_EQ(mine.GetData()->nRefs.load(), 2);
}

TEST(Buffer, OwnContentsAsSourceSurviveUnsharingAndGrowth)
{
    for (bool shared : {false, true}) {
        CBytes a(U("abcdefg"), 7);  // exactly full: appending must move the block
        CBytes keep;
        if (shared)
            keep = a;
        // The source points into a's own block, which the append moves or unshares; the result
        // shows the bytes were kept until they were copied.
        a.Append(a.GetCBuffer(), a.GetLength());
        EXPECT_EQ(Text(a), "abcdefgabcdefg") << shared;

        CBytes t(U("0123456"), 7);
        if (shared)
            keep = t;
        // An overlapping range of its own contents, two elements in, shifts the data down to
        // "23456".
        t.SetCBuffer(t.GetCBuffer() + 2, t.GetLength() - 2);
        EXPECT_EQ(Text(t), "23456") << shared;
        EXPECT_EQ(t.GetCBuffer()[5], 0);
        if (shared) {
            EXPECT_EQ(Text(keep), "0123456");
        }
    }
    CBytes self(U("xy"), 2);
    self.Append(self);
    EXPECT_EQ(Text(self), "xyxy");
}

TEST(Buffer, OwnRangeRunningPastTheContentsIsRefused)
{
    CBytes a(U("abcd"), 4);
    // Start 2 plus 5 elements ends at 7, past the length 4, so the call throws E_INVALIDARG.
    EXPECT_EQ(CodeOf([&] { a.SetCBuffer(a.GetCBuffer() + 2, 5); }), E_INVALIDARG);
    EXPECT_EQ(CodeOf([&] { a.Append(a.GetCBuffer() + 1, 4); }), E_INVALIDARG);
    EXPECT_EQ(Text(a), "abcd");
}

TEST(Buffer, EmptyReturnsToTheNilBlock)
{
    CBytes none;
    CBufferData* nil = none.GetData();
    none.Empty();
    EXPECT_EQ(none.GetData(), nil);

    CBytes filled(U("abc"), 3);
    CBytes sharer(filled);
    filled.Empty();
    EXPECT_EQ(filled.GetData(), nil);
    EXPECT_EQ(filled.GetLength(), 0);
    EXPECT_EQ(Text(sharer), "abc");
}

TEST(Buffer, ZeroFillFlagClearsTheElementsMadeAvailable)
{
    CBytes a;
    unsigned char* p = a.GetBuffer(8, 0);
    std::memset(p, 0xAA, 9);
    // Setting the length to 2 and then 5 zero-fills indexes 2 to 5, the three new elements and the
    // terminator, while the 0xAA bytes before them stay.
    a.ReleaseBufferSetLength(2);
    a.ReleaseBufferSetLength(5, QLB_BUFFER_ZEROFILL);
    ASSERT_EQ(a.GetLength(), 5);
    EXPECT_EQ(a.GetCBuffer()[0], 0xAA);
    EXPECT_EQ(a.GetCBuffer()[1], 0xAA);
    for (int i = 2; i <= 5; ++i)
        EXPECT_EQ(a.GetCBuffer()[i], 0) << i;

    CBytes b(U("ab"), 2);
    unsigned char* q = b.GetBuffer(10, QLB_BUFFER_ZEROFILL);
    // Zero-fill on GetBuffer clears from the current length through the capacity, the terminator
    // slot included.
    for (int i = 2; i <= b.GetAllocLength(); ++i)
        EXPECT_EQ(q[i], 0) << i;
    EXPECT_EQ(Text(b), "ab");
}

TEST(Buffer, InvalidArgumentsAreRefusedAndChangeNothing)
{
    CBytes a(U("abc"), 3);
    const int capacity = a.GetAllocLength();
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"null source", [] { CBytes x(nullptr, 3); }},
        {"negative count", [] { CBytes x(U("a"), -1); }},
        {"SetLength(-1)", [&] { a.SetLength(-1); }},
        {"SetLength past capacity", [&] { a.SetLength(capacity + 1); }},
        {"ReleaseBufferSetLength past capacity", [&] { a.ReleaseBufferSetLength(capacity + 1, QLB_BUFFER_ZEROFILL); }},
        {"SetCBuffer(null)", [&] { a.SetCBuffer(nullptr, 2); }},
        {"Append(null)", [&] { a.Append(static_cast<const unsigned char*>(nullptr), 2); }},
        {"Append negative", [&] { a.Append(U("x"), -1); }},
        {"GetBuffer negative", [&] { a.GetBuffer(-1, 0); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CodeOf(c.second), E_INVALIDARG) << c.first;
        EXPECT_EQ(Text(a), "abc") << c.first;
    }
    EXPECT_EQ(CodeOf([] { CBytes x(nullptr, 0); }), S_OK);
}

TEST(Buffer, AllocationFailureKeepsThePreviousBlock)
{
    OtherModule module;
    CSimpleBytes a(U("abc"), 3, &module.mgr);
    CSimpleBytes b(a);
    module.heap.failAfter = 0;
    // With failAfter 0 the unsharing allocation fails, and a must still share b's block.
    EXPECT_EQ(CodeOf([&] { a.GetBuffer(); }), E_OUTOFMEMORY);
    EXPECT_EQ(a.GetData(), b.GetData());
    EXPECT_EQ(Text(a), "abc");

    module.heap.failAfter = -1;
    CSimpleBytes c(U("xyz"), 3, &module.mgr);
    CBufferData* before = c.GetData();
    module.heap.failAfter = 0;
    EXPECT_EQ(CodeOf([&] { c.Preallocate(100); }), E_OUTOFMEMORY);
    EXPECT_EQ(c.GetData(), before);
    EXPECT_EQ(Text(c), "xyz");

    // Sizes that would overflow are refused, not wrapped.
    module.heap.failAfter = -1;
    // The size check refuses INT_MAX elements before the heap is reached, and the manager's
    // Allocate returns null for it, as for a negative count.
    EXPECT_EQ(CodeOf([&] { c.Preallocate(INT_MAX); }), E_OUTOFMEMORY);
    EXPECT_EQ(module.mgr.Allocate(INT_MAX, 16), nullptr);
    EXPECT_EQ(module.mgr.Allocate(-1, 1), nullptr);
    EXPECT_EQ(Text(c), "xyz");
}

TEST(Buffer, BlocksAreWipedWhenTheyMoveOrGo)
{
    OtherModule module;
    const char* secret = CTestHeap::kSecret;
    CSimpleBytes pin(reinterpret_cast<const unsigned char*>(secret), static_cast<int>(std::strlen(secret)), &module.mgr);
    // freedWithSecret staying 0 shows that the old block was wiped before it was freed.
    pin.Preallocate(5000);  // moves the block
    EXPECT_EQ(module.heap.freedWithSecret, 0);
    EXPECT_EQ(Text(pin), secret);

    // Released blocks go to free(); check the wipe that precedes it on a live block.
    CBufferData* block = module.mgr.Allocate(64, 1);
    ASSERT_NE(block, nullptr);
    std::memset(block->data(), 0x5A, 65);
    block->Wipe();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(block);
    for (size_t i = 0; i < sizeof(CBufferData) + 65; ++i)
        ASSERT_EQ(bytes[i], 0) << i;
    // Wipe clears bytes only, so the block is still freed with std::free, as Release does.
    std::free(block);
}

TEST(Buffer, NilBlockCountSurvivesConcurrentCopies)
{
    CBytes empty;
    // Every empty construct, copy and assignment adds and drops a nil-block reference, so with 8
    // threads the atomic count must return to its starting value.
    const int64_t before = empty.GetData()->nRefs.load();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 20000; ++i) {
                CBytes a;
                CBytes b(a);
                CBytes c;
                c = b;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(empty.GetData()->nRefs.load(), before);
    EXPECT_GE(before, 2);
}

TEST(Buffer, AppendRepeatsA32BitValue)
{
    CBufferT<unsigned int> u;
    u.Append(7u, 3);
    u.Append(9u, 0);
    // Zero and negative repeat counts append nothing, so the length stays 3 and element 3 is the
    // terminator.
    u.Append(9u, -2);
    ASSERT_EQ(u.GetLength(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(u.GetCBuffer()[i], 7u);
    EXPECT_EQ(u.GetCBuffer()[3], 0u);
}
