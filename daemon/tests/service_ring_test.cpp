/*
 * Exercises CEventStorage on its own: AppendEvent writes records into a ring of 64 slots, and
 * GetEvent reads one record from a given offset and moves the offset past it. A read that finds
 * nothing ahead, or nothing its filter passes, either fails at once when its no-wait flag is set
 * or leaves the reader's id once in the all-event or plug-event wait list. ListOf turns those
 * lists into vectors so the tests can compare who is waiting.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CEventStorage.h"

namespace {

_TOKVAR_EVENT_INFO Record(u32 type, u32 slot = 0)
{
    _TOKVAR_EVENT_INFO r;
    std::memset(&r, 0, sizeof(r));
    r.type = type;
    r.slot = slot;
    return r;
}

// Fails the calling test through ASSERT_EQ when the append does not return 0.
void Add(CEventStorage& ring, u32 type, u32 slot = 0)
{
    const _TOKVAR_EVENT_INFO r = Record(type, slot);
    ASSERT_EQ(0u, ring.AppendEvent(&r));
}

// Waiter ids in list order, head first.
std::vector<u32> ListOf(CEventStorage::CWaitList& list)
{
    std::vector<u32> out;
    for (QLB::POSITION pos = list.GetHeadPosition(); pos != nullptr;)
        out.push_back(list.GetNext(pos));
    return out;
}

}  // namespace

TEST(EventRing, ReaderFollowsOffsetsAndWaitsAtTheEnd)
{
    CEventStorage ring;
    for (u32 i = 0; i < 7; ++i)
        Add(ring, TOKVAR_EVENT_CERTADD, i);
    ASSERT_EQ(7u, ring.GetMaxOffset());

    // Up to date: a waiting reader is listed once, a no-wait reader never.
    _TOKVAR_EVENT_INFO out;
    u32 offset = 7;
    // Offset 7 equals the max offset, so nothing lies ahead; reader 41 fails and is listed.
    EXPECT_EQ(TOKVAR_ERR_GENERAL, ring.GetEvent(0, 0, 41, &out, offset));
    EXPECT_EQ(TOKVAR_ERR_GENERAL, ring.GetEvent(0, 0, 41, &out, offset));
    // The first argument, 1 here, is the no-wait flag: reader 42 fails without being listed.
    EXPECT_EQ(TOKVAR_ERR_GENERAL, ring.GetEvent(1, 0, 42, &out, offset));
    EXPECT_EQ(std::vector<u32>{41}, ListOf(ring.GetAllEventList()));
    EXPECT_TRUE(ring.GetPlugEventList().IsEmpty());
    EXPECT_EQ(7u, offset);

    Add(ring, TOKVAR_EVENT_PLUGIN, 3);
    // The new record at index 7 is returned, and the offset moves to 8.
    ASSERT_EQ(0u, ring.GetEvent(0, 0, 41, &out, offset));
    EXPECT_EQ(8u, offset);
    EXPECT_EQ(TOKVAR_EVENT_PLUGIN, out.type);
    EXPECT_EQ(3u, out.slot);

    // Reading behind: one record per request, in order; the no-wait flag ignores the filter.
    offset = 5;
    // From offset 5 the record with slot 5 is returned although it is a client record, and the
    // offset moves to 6.
    ASSERT_EQ(0u, ring.GetEvent(1, 1, 43, &out, offset));
    EXPECT_EQ(TOKVAR_EVENT_CERTADD, out.type);
    EXPECT_EQ(5u, out.slot);
    EXPECT_EQ(6u, offset);

    EXPECT_EQ(TOKVAR_ERR_INVALID_PARAM, ring.GetEvent(0, 0, 41, nullptr, offset));
    EXPECT_EQ(TOKVAR_ERR_INVALID_PARAM, ring.AppendEvent(nullptr));
}

TEST(EventRing, PlugFilterSkipsClientRecords)
{
    CEventStorage ring;
    Add(ring, TOKVAR_EVENT_CERTADD);
    Add(ring, TOKVAR_EVENT_CERTDEL);
    Add(ring, TOKVAR_EVENT_REMOVE, 2);
    Add(ring, TOKVAR_EVENT_CERTADD);

    _TOKVAR_EVENT_INFO out;
    u32 offset = 0;
    // From offset 0 the plug filter passes over the two client records and returns REMOVE at index
    // 2, leaving the offset at 3 for the next read.
    ASSERT_EQ(0u, ring.GetEvent(0, TOKVAR_EVENT_FILTER_PLUG, 50, &out, offset));
    EXPECT_EQ(TOKVAR_EVENT_REMOVE, out.type);
    EXPECT_EQ(2u, out.slot);
    EXPECT_EQ(3u, offset);

    // Only client records ahead: the reader waits in the plug list, not in the other.
    EXPECT_EQ(TOKVAR_ERR_GENERAL, ring.GetEvent(0, TOKVAR_EVENT_FILTER_PLUG, 50, &out, offset));
    EXPECT_EQ(3u, offset);
    EXPECT_EQ(std::vector<u32>{50}, ListOf(ring.GetPlugEventList()));
    EXPECT_TRUE(ring.GetAllEventList().IsEmpty());

    // Removing the same id a second time does no harm.
    ring.RemoveBlockPlugEvent(50);
    ring.RemoveBlockPlugEvent(50);
    EXPECT_TRUE(ring.GetPlugEventList().IsEmpty());
}

TEST(EventRing, WrapsAfter64AndRefusesOffsetsOutsideIt)
{
    CEventStorage ring;
    for (u32 i = 0; i < 63; ++i)
        Add(ring, TOKVAR_EVENT_CERTADD, i);
    EXPECT_EQ(63u, ring.GetMaxOffset());
    Add(ring, TOKVAR_EVENT_PLUGIN, 63);
    // The 64th record fills index 63 and the max offset wraps to 0.
    EXPECT_EQ(0u, ring.GetMaxOffset());

    _TOKVAR_EVENT_INFO out;
    u32 offset = 63;
    ASSERT_EQ(0u, ring.GetEvent(0, 0, 9, &out, offset));
    EXPECT_EQ(63u, out.slot);
    EXPECT_EQ(0u, offset);

    // The 65th record overwrites the oldest.
    Add(ring, TOKVAR_EVENT_REMOVE, 64);
    offset = 0;
    ASSERT_EQ(0u, ring.GetEvent(1, 0, 9, &out, offset));
    // Index 0 now holds the 65th record, the one with slot 64.
    EXPECT_EQ(64u, out.slot);

    // Offsets of 64 and above are refused with either filter, the offset stays as sent, and no
    // reader is listed.
    for (u32 bad : {64u, 65u, 0xFFFFFFFFu}) {
        u32 o = bad;
        EXPECT_EQ(TOKVAR_ERR_INVALID_PARAM, ring.GetEvent(0, 0, 9, &out, o)) << bad;
        EXPECT_EQ(TOKVAR_ERR_INVALID_PARAM, ring.GetEvent(0, TOKVAR_EVENT_FILTER_PLUG, 9, &out, o)) << bad;
        EXPECT_EQ(bad, o);
    }
    EXPECT_TRUE(ring.GetAllEventList().IsEmpty());
    EXPECT_TRUE(ring.GetPlugEventList().IsEmpty());
}
