// Locks: the named cross-process mutex on a System V semaphore and the in-process critical
// section.
#ifndef QLB30_UNIX_QLBUNIX_SYNC_H
#define QLB30_UNIX_QLBUNIX_SYNC_H

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>

#include <cerrno>

#include <cstdint>

#include "QLB30/qlbdef.h"
#include "QLB30/qlbos.h"

#pragma GCC visibility push(hidden)

namespace QLB {

template <typename BaseType>
struct SyncTraits;

// Semaphore sets are keyed by the CRC-16 of a name. Only sets created by this process's
// effective user are used: the sets are made owner-only, and a set of another user found
// under a key is not joined (see SCreateSemaphore).
template <>
struct SyncTraits<char> {
    static constexpr key_t KEY_BASE = 0x2F910000;

    // CRC-16/ARC of the name's bytes (initial 0, reflected polynomial 0xA001, no final XOR).
    static uint16_t CalcCRC16(const char* name);
    static key_t KeyOf(const char* name) { return KEY_BASE + CalcCRC16(name); }

    // Creates the set of the name's key, or joins one this user made; the id, or -1.
    static int SCreateSemaphore(void* attributes, int initial, int count, const char* name);
    // Joins an existing set of this user; the id, or -1.
    static int SOpenSemaphore(uint32_t access, bool inherit, const char* name);
    static int SCreateMutex(void* attributes, bool initiallyOwned, const char* name)
    {
        (void)initiallyOwned;
        return SCreateSemaphore(attributes, 1, 1, name);
    }
    static int SOpenMutex(uint32_t access, bool inherit, const char* name) { return SOpenSemaphore(access, inherit, name); }
    // One semop on semaphore 0; 0 or the errno as a code.
    static HRESULT SetSemaphoreValue(int id, int operation, int flags);

    // The creation algorithm with its waiting made explicit: a set that exists but was never
    // operated on is checked `tries` times, `pauseMs` apart, before it is reset to `initial`.
    static int CreateSemaphoreKey(key_t key, int initial, int count, unsigned tries, unsigned pauseMs);
};

// A named mutex shared by every process that knows the name: semaphore 0 of a one-semaphore
// set, 1 when free and 0 when held. Takes and releases are undone by the kernel when the
// process ends. It counts and does not know its holder.
template <typename BaseType, typename Traits = SyncTraits<BaseType> >
class CMutexT {
public:
    CMutexT() : m_nId(-1) {}
    // The semaphore set stays in the system.
    ~CMutexT() { m_handle.Close(); }
    CMutexT(const CMutexT&) = delete;
    CMutexT& operator=(const CMutexT&) = delete;

    HRESULT Create(void* attributes, bool initiallyOwned, const BaseType* name)
    {
        return Attach(Traits::SCreateMutex(attributes, initiallyOwned, name));
    }
    HRESULT Open(uint32_t access, bool inherit, const BaseType* name)
    {
        return Attach(Traits::SOpenMutex(access, inherit, name));
    }
    // Never blocks: 0 when taken, 0x8000000B while another holder has it. The time-out is not
    // used; callers retry by themselves.
    HRESULT TryWait(uint32_t timeout = 0xFFFFFFFFu)
    {
        (void)timeout;
        return Traits::SetSemaphoreValue(m_nId, -1, IPC_NOWAIT | SEM_UNDO);
    }
    HRESULT Release() { return Traits::SetSemaphoreValue(m_nId, 1, SEM_UNDO); }
    // Removes the set from the system; the object is closed afterwards.
    HRESULT Destroy()
    {
        if (semctl(m_nId, 0, IPC_RMID) != 0)
            return API::HResultFromError(errno);
        m_handle.Close();
        m_nId = -1;
        return S_OK;
    }
    int GetId() const { return m_nId; }
    bool IsOpen() const { return m_handle.IsOpen(); }

private:
    HRESULT Attach(int id)
    {
        if (id == -1)
            return E_FAIL;
        m_nId = id;
        m_handle.Attach(&m_nId);
        return S_OK;
    }

    CHandle m_handle;
    int32_t m_nId;
};

// In-process mutex (default attributes, not recursive).
class CCriticalSection {
public:
    // Failure raises CQlbException with the pthread error as a code.
    CCriticalSection();
    ~CCriticalSection();
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Enter() { pthread_mutex_lock(&m_mutex); }
    void Leave() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

// Holds a lock (anything with Enter and Leave) for one scope.
template <typename Lock>
class CAutoLock {
public:
    explicit CAutoLock(Lock& lock) : m_lock(lock) { m_lock.Enter(); }
    ~CAutoLock() { m_lock.Leave(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    Lock& m_lock;
};

}  // namespace QLB

#pragma GCC visibility pop

#endif  // QLB30_UNIX_QLBUNIX_SYNC_H
