/*
 * Runs one server thread per registered token slot and keeps the table of slots. Each
 * CThreadDevSocket listens on its slot's socket, accepts one client at a time, reads a request,
 * hands it to its CTokenStorage's Transmit, sends the reply and wipes both buffers, until the
 * client goes or the close flag is set. An eventfd is polled next to every socket so SetCloseFlag
 * wakes any wait and Stop can join promptly. CDevStorage fills the first free table entry in
 * AppendDev, and RemoveDev takes an entry out under the lock before stopping and deleting it
 * outside the lock.
 */
#include "CDataManager.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "TokvarDevTrace.h"
#include "TokvarSocketUtil.h"
#include "TokvarTmpPath.h"

namespace {

// Requests and replies can carry PINs and PIN records: only their size and command header
// are ever traced.
void X_TraceFrame(const char* what, u32 slot, const u8* data, u32 length)
{
    // A private command's data starts right after its three header bytes.
    const bool isPrivate = length >= 2 && data[0] == TOKVAR_SRV_CLA && data[1] == TOKVAR_SRV_INS;
    // A private frame's fourth byte is already PIN data, so only three header bytes are copied and
    // head[3] stays zero.
    const u32 header = isPrivate ? 3 : 4;
    // Short frames copy only what exists: a 2-byte ordinary frame gives n = 2 and head = {b0, b1,
    // 0, 0}.
    const u32 n = length < header ? length : header;
    u8 head[4] = {0, 0, 0, 0};
    std::memcpy(head, data, n);
    QLB_TRACE(g_DevSockTrace, 7, "Device Socket Slot:%u %s %u bytes, header %02X %02X %02X %02X\n", slot, what,
              length, head[0], head[1], head[2], head[3]);
}

// Callers create or unlink the socket only when this returns true.
bool X_SocketPath(u32 slot, char* out, size_t size)
{
    return Tokvar::GetSocketPath(out, size, slot);
}

}  // namespace

// ---------------------------------------------------------------- CThreadDevSocket

CThreadDevSocket::CThreadDevSocket()
    : m_slot(0), m_listenFd(-1), m_i32CommSocketID(-1), m_bClose(0),
      m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

CThreadDevSocket::~CThreadDevSocket()
{
    // The storage may only go once the thread that uses it has ended.
    Stop();
    // The sockets close only after Stop has joined the thread, so the thread never polls a
    // descriptor that is already closed.
    DevCloseCommSock();
    DevCloseListenSock();
    m_tokenStorage.Destroy();
    if (m_wakeFd >= 0)
        close(m_wakeFd);
    // Both frame buffers can hold PINs, so they are wiped once more as the object goes.
    OPENSSL_cleanse(m_request, sizeof(m_request));
    OPENSSL_cleanse(m_reply, sizeof(m_reply));
}

u32 CThreadDevSocket::PrepareDevice(const QLB::CStringA& devName, u32 slot, char* serial, u8* pinChanged)
{
    // m_slot is set first so that every trace from this slot's thread names the right slot.
    m_slot = slot;
    char path[Tokvar::TOKVAR_PATH_MAX];
    // A path or socket failure is not reported: the token is still opened, and DevSocListen then
    // polls only the wake descriptor.
    if (X_SocketPath(slot, path, sizeof(path)))
        DevSocInit(path);
    return m_tokenStorage.PrepareDevice(devName, serial, pinChanged);
}

int CThreadDevSocket::DevSocInit(const char* path)
{
    // Any earlier listening socket is closed first, so a second call does not leak a descriptor.
    DevCloseListenSock();
    m_listenFd = Tokvar::CreateListenSocket(path, false);
    if (m_listenFd < 0) {
        printf("slot socket %s failed!!\n", path);
        return -1;
    }
    return 0;
}

void CThreadDevSocket::SetCloseFlag()
{
    // The flag is set before the wake write, so a thread woken by the eventfd already sees it.
    m_bClose.store(1);
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        // The counter is never read back, so after one write every later poll returns at once; a
        // failed write (EAGAIN on this nonblocking descriptor) still leaves it readable.
        const ssize_t n = write(m_wakeFd, &one, sizeof(one));
        (void)n;
    }
}

void CThreadDevSocket::Stop()
{
    SetCloseFlag();
    // Wait runs only for a started thread, so stopping a slot whose Start was never reached only
    // sets the flag.
    if (IsStarted())
        Wait();
}

int CThreadDevSocket::DevSocListen()
{
    // The wake descriptor comes first so it can be polled alone by passing a count of 1.
    struct pollfd pfd[2] = {{m_wakeFd, POLLIN, 0}, {m_listenFd, POLLIN, 0}};
    // Without a socket the thread only waits to be closed.
    const int rc = poll(pfd, m_listenFd >= 0 ? 2 : 1, WaitSliceMs());
    if (rc < 0) {
        if (errno == EINTR)
            return LISTEN_INTERRUPTED;
        QLB_TRACE(g_DevSockTrace, 5, "Select returns with failure 55: %s\n", strerror(errno));
        return LISTEN_FAILED;
    }
    // A set close flag wins over a pending connection, which is then left unaccepted.
    if (IsClosing() || !(pfd[1].revents & POLLIN))
        return LISTEN_IDLE;
    // An accept failure counts as LISTEN_FAILED; OnRun just polls again.
    return DevSocAccept() == 0 ? LISTEN_ACCEPTED : LISTEN_FAILED;
}

int CThreadDevSocket::DevSocAccept()
{
    // The client descriptor is nonblocking: reads wait in poll first, and sends are bounded by
    // SEND_TIMEOUT_MS.
    const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        QLB_TRACE(g_DevSockTrace, 5, "Accept on common socket: %s\n", strerror(errno));
        return -1;
    }
    // The parked PIN record is answered only to the user who stored it.
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        // A connection whose peer cannot be identified is dropped rather than served without a
        // uid.
        close(fd);
        return -1;
    }
    // The uid is set before any request is served, so every request on this connection is checked
    // against this peer.
    m_tokenStorage.SetPeerUid(cred.uid);
    m_i32CommSocketID = fd;
    QLB_TRACE(g_DevSockTrace, 7, "DevSocAccept m_i32CommSocketID:%d \n", fd);
    return 0;
}

int CThreadDevSocket::DevSocRecvMsg(u8* buffer, u32* length)
{
    // On entry *length is the buffer's capacity; on success it becomes the byte count read, and on
    // any failure it stays 0.
    const u32 capacity = *length;
    *length = 0;
    for (;;) {
        // The wake descriptor is polled with the client so that SetCloseFlag ends an idle wait for
        // the next request.
        struct pollfd pfd[2] = {{m_wakeFd, POLLIN, 0}, {m_i32CommSocketID, POLLIN, 0}};
        const int rc = poll(pfd, 2, WaitSliceMs());
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            QLB_TRACE(g_DevSockTrace, 5, "select returns with failure 77: %s\n", strerror(errno));
            return -1;
        }
        // A slot being removed does not wait for an idle client's next request.
        if (IsClosing())
            return -1;
        // A zero result happens only with the one-second slice used when there is no wake
        // descriptor.
        if (rc == 0)
            continue;
        // Each successful read is taken as one whole request.
        const ssize_t n = read(m_i32CommSocketID, buffer, capacity);
        if (n > 0) {
            *length = static_cast<u32>(n);
            return 0;
        }
        // Zero bytes means the client closed; EINTR and EAGAIN only lead back to poll.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return -1;
    }
}

int CThreadDevSocket::DevSocSendMsg(const u8* buffer, u32 length)
{
    return Tokvar::SendAllBounded(m_i32CommSocketID, buffer, length, SEND_TIMEOUT_MS, m_wakeFd);
}

void CThreadDevSocket::DevCloseCommSock()
{
    // Guarded and reset to -1, so the repeated calls from ServeClient, OnRun and the destructor
    // close the descriptor only once.
    if (m_i32CommSocketID >= 0) {
        QLB_TRACE(g_DevSockTrace, 7, "Device Socket Slot:%u Close sock:%d\n", m_slot, m_i32CommSocketID);
        close(m_i32CommSocketID);
        m_i32CommSocketID = -1;
    }
}

void CThreadDevSocket::DevCloseListenSock()
{
    if (m_listenFd >= 0) {
        close(m_listenFd);
        m_listenFd = -1;
    }
}

void CThreadDevSocket::ServeClient()
{
    while (!IsClosing()) {
        // Reset each round because DevSocRecvMsg replaces the capacity with the count read.
        u32 length = sizeof(m_request);
        if (DevSocRecvMsg(m_request, &length) != 0) {
            QLB_TRACE(g_DevSockTrace, 7, "Device Socket Close Slot:%u Socket Read Error\n", m_slot);
            break;
        }
        X_TraceFrame("Socket Recv", m_slot, m_request, length);
        u32 replyLength = sizeof(m_reply);
        // Transmit's return code is not used here; the reply bytes alone go back to the client.
        m_tokenStorage.Transmit(m_request, length, m_reply, &replyLength);
        // Clamped so that the trace, send and wipe stay inside m_reply whatever length Transmit
        // reports.
        if (replyLength > sizeof(m_reply))
            replyLength = sizeof(m_reply);
        X_TraceFrame("Socket Send", m_slot, m_reply, replyLength);
        const int sent = DevSocSendMsg(m_reply, replyLength);
        // Only the bytes used are wiped, after the send so the reply leaves intact, and before a
        // send error ends the loop.
        OPENSSL_cleanse(m_request, length);
        OPENSSL_cleanse(m_reply, replyLength);
        if (sent != 0) {
            QLB_TRACE(g_DevSockTrace, 7, "Device Socket Close Slot:%u Socket Send Error\n", m_slot);
            break;
        }
    }
    DevCloseCommSock();
}

uint32_t CThreadDevSocket::OnRun()
{
    while (!IsClosing()) {
        // Idle, interrupted and failed listens all go straight back to the close check and poll
        // again.
        if (DevSocListen() != LISTEN_ACCEPTED)
            continue;
        ServeClient();
    }
    QLB_TRACE(g_DevSockTrace, 7, "Device Socket Slot:%u m_bClose:%u\n", m_slot, m_bClose.load());
    DevCloseCommSock();
    return 0;
}

// ---------------------------------------------------------------- CDevStorage

CDevStorage& CDevStorage::Instance()
{
    // A function-local static, built on first use; its destructor removes every remaining slot at
    // exit.
    static CDevStorage storage;
    return storage;
}

CDevStorage::~CDevStorage()
{
    RemoveAll();
}

u32 CDevStorage::AppendDev(const QLB::CStringA& devName, u32* slot, char* serial16, u8* pinChanged)
{
    // Only this (main) thread changes the table, so the free entry stays free while the token
    // is opened outside the lock.
    size_t index = 0;
    {
        QLB::CAutoLock<QLB::CCriticalSection> lock(m_lock);
        // The first null entry is reused, so a slot number freed by RemoveDev comes back; with no
        // gap, index equals the count and the table grows.
        while (index < m_devArray.GetCount() && m_devArray[index] != nullptr)
            ++index;
    }
    // Slots count from 1 and entry i always holds slot i + 1: with slots 1 and 3 taken, free entry
    // 1 gives slot 2.
    const u32 newSlot = static_cast<u32>(index + 1);
    // Owned here until the table takes it, so a throwing step leaves nothing behind.
    std::unique_ptr<ST_DEV_SOCKET> record(new ST_DEV_SOCKET);
    record->slot = newSlot;
    record->devName = devName;
    char serial[17] = {0};
    u8 changed = 0;
    // Socket creation and the token open run outside the lock; on failure the unique_ptr deletes
    // the record, whose thread was never started.
    const u32 rc = record->thread.PrepareDevice(devName, newSlot, serial, &changed);
    if (rc != 0)
        return rc;
    // The local buffer has 17 bytes, so 16 serial bytes are read with a zero after them.
    record->serial = QLB::CStringA(serial, 16);
    record->serial = QLB::CStringA(record->serial.GetString());  // up to the first zero byte
    // The thread runs before the table holds the record, so no reader can find a slot that is not
    // yet serving.
    record->thread.Start();
    {
        QLB::CAutoLock<QLB::CCriticalSection> lock(m_lock);
        if (index < m_devArray.GetCount())
            m_devArray[index] = record.get();
        else
            m_devArray.Add(record.get());
    }
    // Released only after the table holds the pointer; from here RemoveDev owns the deletion.
    record.release();
    if (slot != nullptr)
        *slot = newSlot;
    if (serial16 != nullptr)
        std::memcpy(serial16, serial, 16);
    if (pinChanged != nullptr)
        *pinChanged = changed;
    return 0;
}

u32 CDevStorage::RemoveDev(const QLB::CStringA& devName, u32* slot, QLB::CStringA& serial)
{
    // rc becomes 0 after the first removal and the loop repeats until no entry carries the name,
    // so *slot and serial describe the last slot removed.
    u32 rc = TOKVAR_ERR_NO_DEVICE;
    for (;;) {
        ST_DEV_SOCKET* record = nullptr;
        {
            QLB::CAutoLock<QLB::CCriticalSection> lock(m_lock);
            for (size_t i = 0; i < m_devArray.GetCount() && record == nullptr; ++i) {
                if (m_devArray[i] != nullptr && m_devArray[i]->devName == devName) {
                    record = m_devArray[i];
                    // Nulling the entry under the lock hides it from other readers before its
                    // thread is stopped.
                    m_devArray[i] = nullptr;
                }
            }
        }
        if (record == nullptr)
            return rc;
        // The join runs outside the lock, because the table lock is never held across a join.
        record->thread.Stop();
        // The listening socket closes only after the thread has ended, so the thread never polls
        // it closed.
        record->thread.DevCloseListenSock();
        if (slot != nullptr)
            *slot = record->slot;
        serial = record->serial;
        char path[Tokvar::TOKVAR_PATH_MAX];
        // The socket file goes too, so nothing remains on disk for a removed slot.
        if (X_SocketPath(record->slot, path, sizeof(path)))
            unlink(path);
        // Deleting the record runs the thread's destructor, which closes the wake descriptor and
        // destroys the token storage.
        delete record;
        rc = 0;
    }
}

int CDevStorage::IsExistDev(const QLB::CStringA& devName)
{
    QLB::CAutoLock<QLB::CCriticalSection> lock(m_lock);
    for (size_t i = 0; i < m_devArray.GetCount(); ++i) {
        if (m_devArray[i] != nullptr && m_devArray[i]->devName == devName)
            return 1;
    }
    return 0;
}

int CDevStorage::IsExistSlot(u32 slot)
{
    QLB::CAutoLock<QLB::CCriticalSection> lock(m_lock);
    for (size_t i = 0; i < m_devArray.GetCount(); ++i) {
        if (m_devArray[i] != nullptr && m_devArray[i]->slot == slot)
            return 1;
    }
    return 0;
}

// Appends without clearing slots; table order is slot order, so the numbers come out ascending.
// Always returns 0.
u32 CDevStorage::GetAllSlotID(QLB::CBufferT<u32>& slots)
{
    QLB::CAutoLock<QLB::CCriticalSection> lock(m_lock);
    for (size_t i = 0; i < m_devArray.GetCount(); ++i) {
        if (m_devArray[i] != nullptr)
            slots.Append(m_devArray[i]->slot, 1);
    }
    return 0;
}

void CDevStorage::RemoveAll()
{
    for (;;) {
        QLB::CStringA name;
        {
            QLB::CAutoLock<QLB::CCriticalSection> lock(m_lock);
            // Only one name is taken per round, under the lock; the slow removal then runs outside
            // it.
            for (size_t i = 0; i < m_devArray.GetCount() && name.GetLength() == 0; ++i) {
                if (m_devArray[i] != nullptr)
                    name = m_devArray[i]->devName;
            }
        }
        if (name.GetLength() == 0)
            return;
        QLB::CStringA serial;
        // RemoveDev removes every entry with this name, so each round shrinks the table and the
        // loop ends once all entries are null.
        RemoveDev(name, nullptr, serial);
    }
}
