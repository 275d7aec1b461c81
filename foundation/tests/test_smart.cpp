/*
 * Tests intrusive reference counting. CSmartObject<CNode>::CreateInstance makes a CNode whose
 * count starts at 1 and hands it to a CSmartPtr. g_deleted counts destructor runs and is reset in
 * SetUp before each test. Counts are read through the value AddRef returns, and each such AddRef
 * is undone with Release, so the checks leave the counts as they were.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "QLB30/qlbcoll.h"

using namespace QLB;

namespace {

std::atomic<int> g_deleted{0};

struct CNode : ISmartObject {
    ~CNode() override { ++g_deleted; }
    int value = 0;
};
typedef CSmartObject<CNode> CCountedNode;

class SmartObject : public ::testing::Test {
protected:
    void SetUp() override { g_deleted = 0; }
};

}  // namespace

TEST_F(SmartObject, LastHolderDeletesExactlyOnce)
{
    {
        CSmartPtr<CNode> a;
        ASSERT_EQ(CCountedNode::CreateInstance(&a), S_OK);
        ASSERT_NE(a.Get(), nullptr);
        EXPECT_EQ(a->AddRef(), 2u);  // count was 1
        EXPECT_EQ(a->Release(), 1u);
        {
            CSmartPtr<CNode> b;
            b = a;
            // The copy into b added one reference, so the count is 3 while b lives.
            EXPECT_EQ(a->AddRef(), 3u);
            a->Release();
        }
        EXPECT_EQ(g_deleted, 0);
        // Converting to a raw pointer adds no reference. The manual AddRef keeps the object alive
        // after Reset, and the final Release returns 0 and deletes it.
        CNode* raw = a;
        raw->AddRef();
        a.Reset();
        EXPECT_EQ(g_deleted, 0);
        EXPECT_EQ(raw->Release(), 0u);
    }
    EXPECT_EQ(g_deleted, 1);
}

TEST_F(SmartObject, AssignmentsKeepOrDropReferencesCorrectly)
{
    CSmartPtr<CNode> a;
    CCountedNode::CreateInstance(&a);
    const CSmartPtr<CNode>& itself = a;
    // Self-assignment and assigning the held raw pointer must not release the object before
    // re-adding it, and the count stays 1.
    a = itself;
    EXPECT_EQ(g_deleted, 0);
    a = static_cast<CNode*>(a);
    EXPECT_EQ(g_deleted, 0);
    ASSERT_EQ(a->AddRef(), 2u);
    a->Release();

    CSmartPtr<CNode> empty;
    // Assigning an empty pointer releases the only reference, which deletes the object.
    a = empty;
    EXPECT_EQ(g_deleted, 1);
    EXPECT_EQ(a.Get(), nullptr);
}

TEST_F(SmartObject, CountsStayExactAcrossThreads)
{
    CSmartPtr<CNode> shared;
    CCountedNode::CreateInstance(&shared);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Eight threads each copy and drop 20000 references. If any increment or decrement were
        // lost, the count would not return to 1 or the object would be deleted early.
        threads.emplace_back([&shared] {
            for (int i = 0; i < 20000; ++i) {
                CSmartPtr<CNode> copy;
                copy = shared;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(g_deleted, 0);
    EXPECT_EQ(shared->AddRef(), 2u);
    shared->Release();
}

TEST_F(SmartObject, MapOfSmartPointersHoldsOneReferencePerEntry)
{
    {
        CMapToSmartPtr<unsigned long, CNode> cache(17);
        for (unsigned long handle = 1; handle <= 50; ++handle) {
            CSmartPtr<CNode> node;
            CCountedNode::CreateInstance(&node);
            node->value = static_cast<int>(handle);
            // The map holds its own reference, so the object survives when node is released at the
            // end of each iteration.
            cache.SetAt(handle, node);
        }
        EXPECT_EQ(g_deleted, 0);
        CNode* found = nullptr;
        ASSERT_TRUE(cache.Lookup(7, found));
        EXPECT_EQ(found->value, 7);
        EXPECT_EQ(found->AddRef(), 2u);  // the lookup added nothing
        found->Release();

        // Removing the entry releases the map's only reference, which deletes that node at once.
        EXPECT_TRUE(cache.RemoveKey(7));
        EXPECT_EQ(g_deleted, 1);

        int visited = 0;
        for (POSITION pos = cache.GetStartPosition(); pos != nullptr;) {
            unsigned long key;
            CNode* node;
            cache.GetNextAssoc(pos, key, node);
            EXPECT_EQ(static_cast<unsigned long>(node->value), key);
            ++visited;
        }
        EXPECT_EQ(visited, 49);
    }
    // Destroying the map releases the remaining 49, for 50 deletions in all.
    EXPECT_EQ(g_deleted, 50);
}
