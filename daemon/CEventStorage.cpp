/*
 * Keeps the event ring: AppendEvent overwrites the record at m_u32MaxOffset and moves it on modulo
 * RING_SIZE, while each reader keeps its own offset and GetEvent walks from it toward the write
 * offset. A reader that finds nothing is parked by descriptor in the all-events or plug-events
 * wait list, where X_Append ignores duplicates and X_Remove ignores absent descriptors.
 */
#include "CEventStorage.h"

#include <cstring>

CEventStorage& CEventStorage::Instance()
{
    static CEventStorage storage;
    return storage;
}

CEventStorage::CEventStorage() : m_u32MaxOffset(0), m_AllEventList(10), m_PlugEventList(10)
{
    std::memset(m_EventInfo, 0, sizeof(m_EventInfo));
}

u32 CEventStorage::AppendEvent(const _TOKVAR_EVENT_INFO* record)
{
    if (record == nullptr)
        return TOKVAR_ERR_INVALID_PARAM;
    m_EventInfo[m_u32MaxOffset] = *record;
    m_u32MaxOffset = (m_u32MaxOffset + 1) % RING_SIZE;
    return 0;
}

u32 CEventStorage::GetEvent(u8 noWait, u32 filter, u32 fd, _TOKVAR_EVENT_INFO* record, u32& offset)
{
    // The offset comes from a client: it must not index outside the ring.
    if (record == nullptr || offset >= RING_SIZE)
        return TOKVAR_ERR_INVALID_PARAM;
    if (noWait != 0 || filter != TOKVAR_EVENT_FILTER_PLUG) {
        // Equal offsets mean the reader has caught up with every record written.
        if (offset != m_u32MaxOffset) {
            *record = m_EventInfo[offset];
            offset = (offset + 1) % RING_SIZE;
            return 0;
        }
        if (noWait == 0)
            AppendBlockAllEvent(fd);
        return TOKVAR_ERR_GENERAL;
    }
    // Non-plug records on the way are skipped; the reader's offset moves only when a plug record
    // is found, to just past it.
    for (u32 i = offset; i != m_u32MaxOffset; i = (i + 1) % RING_SIZE) {
        if (IsPlugEvent(m_EventInfo[i].type)) {
            *record = m_EventInfo[i];
            offset = (i + 1) % RING_SIZE;
            return 0;
        }
    }
    AppendBlockPlugEvent(fd);
    return TOKVAR_ERR_GENERAL;
}

u32 CEventStorage::X_Append(CWaitList& list, u32 fd)
{
    if (list.Find(fd) == nullptr)
        list.AddTail(fd);
    return 0;
}

u32 CEventStorage::X_Remove(CWaitList& list, u32 fd)
{
    QLB::POSITION pos = list.Find(fd);
    if (pos != nullptr)
        list.RemoveAt(pos);
    return 0;
}
