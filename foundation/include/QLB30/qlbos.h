// Small owners of operating-system resources: handle holder, thread, file, loaded module.
#ifndef QLB30_QLBOS_H
#define QLB30_QLBOS_H

#include <pthread.h>

#include <cstdint>
#include <cstdio>

#include "QLB30/qlbdef.h"

#pragma GCC visibility push(hidden)

namespace QLB {

// Marks whether its owner holds an open resource; closing releases nothing by itself.
class CHandle {
public:
    CHandle() : m_h(nullptr) {}
    ~CHandle()
    {
        if (m_h != nullptr)
            Close();
    }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;

    void Close()
    {
        if (m_h != nullptr) {
            API::CloseHandle(m_h);
            m_h = nullptr;
        }
    }
    void Attach(void* h) { m_h = h; }
    void* Get() const { return m_h; }
    bool IsOpen() const { return m_h != nullptr; }

protected:
    void* m_h;
};

// A joinable thread whose body a subclass supplies. It runs once; the owner joins it with
// Wait before destroying the object.
class CThread {
public:
    CThread();
    // A thread still unjoined is detached, so its resources are not lost.
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    virtual uint32_t OnRun() = 0;

    // 0, E_ALREADY_STARTED for a second start (even after the thread ended), or the pthread
    // error as a code. Flags are not used.
    HRESULT Start(int flags = 0);
    // Blocks until the thread has ended; 0 at once when it was already joined, an error code
    // for a thread never started. The time-out is not used.
    HRESULT Wait(uint32_t timeout = 0xFFFFFFFFu);
    bool IsStarted() const { return m_handle.IsOpen(); }
    // The value OnRun returned, once Wait succeeded.
    uint32_t GetExitCode() const { return m_dwExitCode; }

private:
    static void* _ThreadProc(void* self);

    CHandle m_handle;
    pthread_t m_id;
    bool m_bJoined;
    uint32_t m_dwExitCode;
};

// A read/write stdio stream on a file that is opened, or created when missing.
class CFile : public CHandle {
public:
    static constexpr uint32_t QLB_FILE_NO_CREATE = 0x20000;

    CFile() {}
    ~CFile() { CloseSelf(); }

    // Opens path for reading and writing without truncating it; when it does not exist and the
    // disposition lacks QLB_FILE_NO_CREATE, creates it empty. 0 or E_FAIL. The stream is
    // close-on-exec; the other arguments are not used.
    HRESULT Create(const char* path, uint32_t access = 0, uint32_t share = 0, uint32_t disposition = 0,
                   uint32_t attributes = 0, void* security = nullptr, void* templ = nullptr);
    HRESULT CloseSelf();
    FILE* GetStream() const { return static_cast<FILE*>(m_h); }
};

// Holder of a loaded library's handle. It never unloads by itself: the owner decides when the
// code it looked up may go away.
template <typename BaseType>
class CLoadModuleT {
public:
    CLoadModuleT() : m_hModule(nullptr) {}
    ~CLoadModuleT() {}
    CLoadModuleT(const CLoadModuleT&) = delete;
    CLoadModuleT& operator=(const CLoadModuleT&) = delete;

    void* m_hModule;
};

}  // namespace QLB

#pragma GCC visibility pop

#endif  // QLB30_QLBOS_H
