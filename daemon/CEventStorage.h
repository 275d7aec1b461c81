// The event ring: the 64 most recent event records, the offset the next record takes, and the
// client connections waiting for the next record. Used on the main thread only.
#ifndef ZANB_DAEMON_CEVENTSTORAGE_H
#define ZANB_DAEMON_CEVENTSTORAGE_H

#include <cstdint>

#include "QLB30/qlbcoll.h"
#include "TokvarDaemonDefs.h"
#include "TokvarSocketProto.h"

class CEventStorage {
public:
    static constexpr u32 RING_SIZE = 64;
    typedef QLB::CQlbList<u32> CWaitList;

    // The daemon's ring. Tests make rings of their own.
    static CEventStorage& Instance();
    CEventStorage();
    CEventStorage(const CEventStorage&) = delete;
    CEventStorage& operator=(const CEventStorage&) = delete;

    // Stores a copy at the current offset and moves the offset on (the oldest record goes).
    // 0, or TOKVAR_ERR_INVALID_PARAM for a null record.
    u32 AppendEvent(const _TOKVAR_EVENT_INFO* record);
    u32 GetMaxOffset() const { return m_u32MaxOffset; }

    // The next record at or after offset for a reader (offset moves past it): 0 with the record
    // copied out; TOKVAR_ERR_GENERAL when none is available (the descriptor then waits in the
    // list of its filter, unless noWait); TOKVAR_ERR_INVALID_PARAM for a null record or an
    // offset outside the ring (nothing registered).
    u32 GetEvent(u8 noWait, u32 filter, u32 fd, _TOKVAR_EVENT_INFO* record, u32& offset);

    u32 AppendBlockAllEvent(u32 fd) { return X_Append(m_AllEventList, fd); }
    u32 AppendBlockPlugEvent(u32 fd) { return X_Append(m_PlugEventList, fd); }
    u32 RemoveBlockAllEvent(u32 fd) { return X_Remove(m_AllEventList, fd); }
    u32 RemoveBlockPlugEvent(u32 fd) { return X_Remove(m_PlugEventList, fd); }
    u32 RemoveBlockAllEvent()
    {
        m_AllEventList.RemoveAll();
        return 0;
    }
    u32 RemoveBlockPlugEvent()
    {
        m_PlugEventList.RemoveAll();
        return 0;
    }
    CWaitList& GetAllEventList() { return m_AllEventList; }
    CWaitList& GetPlugEventList() { return m_PlugEventList; }

    static bool IsPlugEvent(u32 type) { return type == TOKVAR_EVENT_PLUGIN || type == TOKVAR_EVENT_REMOVE; }

private:
    static u32 X_Append(CWaitList& list, u32 fd);
    static u32 X_Remove(CWaitList& list, u32 fd);

    _TOKVAR_EVENT_INFO m_EventInfo[RING_SIZE];
    u32 m_u32MaxOffset;
    CWaitList m_AllEventList;
    CWaitList m_PlugEventList;
};

#endif  // ZANB_DAEMON_CEVENTSTORAGE_H
