/*
 * Wraps a POSIX thread and a stdio file stream in handle-holding classes. CThread::Start spawns a
 * joinable thread that runs the virtual OnRun and passes its exit code back through the thread's
 * result pointer. Wait joins once and stores that code, and the destructor detaches a thread that
 * was started but never joined. CFile::Create opens an existing file read-write or creates it,
 * then wraps the descriptor in a FILE stream that CloseSelf closes.
 */
#include "QLB30/qlbos.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace QLB {

// ---- CThread ----------------------------------------------------------------------------

CThread::CThread() : m_bJoined(false), m_dwExitCode(0)
{
    std::memset(static_cast<void*>(&m_id), 0xFF, sizeof(m_id));
}

CThread::~CThread()
{
    // Detaching lets the system reclaim the thread's resources when it exits, since nobody will
    // join it.
    if (m_handle.IsOpen() && !m_bJoined)
        pthread_detach(m_id);
    m_handle.Close();
}

HRESULT CThread::Start(int)
{
    if (m_handle.IsOpen())
        return E_ALREADY_STARTED;
    // Default attributes: joinable, and cancellation stays deferred (nothing here cancels).
    const int rc = pthread_create(&m_id, nullptr, &CThread::_ThreadProc, this);
    if (rc != 0)
        return API::HResultFromError(rc);
    m_handle.Attach(&m_id);
    return S_OK;
}

void* CThread::_ThreadProc(void* self)
{
    // The 32-bit exit code travels as the thread's void* result, and Wait converts it back.
    const uint32_t result = static_cast<CThread*>(self)->OnRun();
    return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

HRESULT CThread::Wait(uint32_t)
{
    if (!m_handle.IsOpen())
        return API::HResultFromError(ESRCH);
    // A second Wait returns at once, because a thread may be joined only once.
    if (m_bJoined)
        return S_OK;
    void* result = nullptr;
    const int rc = pthread_join(m_id, &result);
    if (rc != 0)
        return API::HResultFromError(rc);
    m_bJoined = true;
    m_dwExitCode = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
    return S_OK;
}

// ---- CFile -------------------------------------------------------------------------------

HRESULT CFile::Create(const char* path, uint32_t, uint32_t, uint32_t disposition, uint32_t, void*, void*)
{
    CloseSelf();
    if (path == nullptr)
        return E_FAIL;
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT && !(disposition & QLB_FILE_NO_CREATE)) {
        // O_EXCL: a file that appeared meanwhile is not truncated, and a dangling link is not
        // followed to create a file elsewhere.
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        // EEXIST means the file was created between the two opens, so it is opened as an existing
        // file.
        if (fd < 0 && errno == EEXIST)
            fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0)
        return E_FAIL;
    FILE* stream = fdopen(fd, "r+b");
    if (stream == nullptr) {
        // fdopen failed, so the descriptor is still this function's to close.
        close(fd);
        return E_FAIL;
    }
    Attach(stream);
    return S_OK;
}

HRESULT CFile::CloseSelf()
{
    if (m_h != nullptr) {
        fclose(static_cast<FILE*>(m_h));
        Close();
    }
    return S_OK;
}

}  // namespace QLB
