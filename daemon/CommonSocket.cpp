/*
 * The daemon's local-socket server: it accepts client connections on a libevent loop, treats each
 * read as one message whose first byte picks a handler, and answers with framed replies.
 * Connections are kept by descriptor. Output a client does not take at once is queued per
 * connection and flushed when the socket turns writable, and a connection whose queue passes a
 * bound is dropped. Arrival and removal notices are taken only from the daemon's own process; they
 * add or remove slots and broadcast a plug event. Event requests are answered from the event
 * storage, or, when waiting, later by Broadcast; closing a connection also removes its waits.
 */
#include "CommonSocket.h"

#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "CDataManager.h"
#include "CEventStorage.h"
#include "ClientSocket.h"
#include "TokvarDevName.h"
#include "TokvarDevTrace.h"
#include "TokvarLog.h"
#include "TokvarSocketUtil.h"

namespace {

// Returns before any formatting unless level 7 is enabled and the trace goes to a file, so hex
// dumps cost nothing in normal runs.
void X_TraceHex(const char* title, const u8* data, size_t length)
{
    if (!g_DevSockTrace.IsEnabled(7) || !g_DevSockTrace.WritesFile())
        return;
    QLB_TRACE(g_DevSockTrace, 7, "%s\n", title);
    QLB::CTraceFileAndLineInfo::TraceHex(g_DevSockTrace, data, static_cast<int>(length));
}

}  // namespace

// Accepts 1 to TOKVAR_DEVNAME_MAX bytes drawn only from digits, lowercase a-f, '-' and '.'. For
// example, "1-2.3" passes, while "1-2/3" and "1-2.A" fail. Callers then build a string of exactly
// this length, so no terminator is needed.
bool IsValidDevName(const u8* name, size_t length)
{
    if (name == nullptr || length == 0 || length > static_cast<size_t>(TOKVAR_DEVNAME_MAX))
        return false;
    for (size_t i = 0; i < length; ++i) {
        const u8 c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-' || c == '.'))
            return false;
    }
    return true;
}

CCommonServer::CCommonServer(event_base* base, CEventStorage& events, CDevStorage& devices)
    : m_base(base), m_events(events), m_devices(devices), m_listenFd(-1), m_listenEvent(nullptr),
      m_resumeEvent(nullptr)
{
}

// Each connection goes through CloseConnection, so its events are freed and its waits unlisted,
// before the listener's timer, event and socket are released.
CCommonServer::~CCommonServer()
{
    while (!m_connections.empty())
        CloseConnection(m_connections.begin()->first);
    if (m_resumeEvent != nullptr)
        event_free(m_resumeEvent);
    if (m_listenEvent != nullptr)
        event_free(m_listenEvent);
    if (m_listenFd >= 0)
        close(m_listenFd);
}

// Returns -1 when the socket or its persistent read event cannot be set up; whatever was made is
// left for the destructor to free.
int CCommonServer::Listen(const char* path)
{
    m_listenFd = Tokvar::CreateListenSocket(path, true);
    if (m_listenFd < 0)
        return -1;
    m_listenEvent = event_new(m_base, m_listenFd, EV_READ | EV_PERSIST, on_accept, this);
    if (m_listenEvent == nullptr || event_add(m_listenEvent, nullptr) != 0)
        return -1;
    return 0;
}

CCommonServer::SConnection* CCommonServer::Find(int fd)
{
    auto it = m_connections.find(fd);
    return it == m_connections.end() ? nullptr : it->second.get();
}

// Takes ownership of fd: every failure path closes it, so the caller never does. A descriptor
// already in the map is refused. The write event is created but not added; on_write arms it only
// once output is queued.
int CCommonServer::AddConnection(int fd)
{
    if (fd < 0)
        return -1;
    // Outside scripts must not inherit clients' connections; a client that stops reading must
    // not stop the loop.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (setnonblock(fd) != 0 || m_connections.count(fd) != 0) {
        close(fd);
        return -1;
    }
    std::unique_ptr<SConnection> conn(new (std::nothrow) SConnection);
    if (!conn) {
        std::printf("malloc failed!!\n");
        close(fd);
        return -1;
    }
    conn->fd = fd;
    struct ucred cred;
    socklen_t len = sizeof(cred);
    // When SO_PEERCRED cannot be read, pid is not set here, and the plug-message check in
    // HandleMessage compares whatever SConnection holds.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        conn->pid = cred.pid;
    conn->readEvent = event_new(m_base, fd, EV_READ | EV_PERSIST, on_read, this);
    conn->writeEvent = event_new(m_base, fd, EV_WRITE | EV_PERSIST, on_writable, this);
    if (conn->readEvent == nullptr || conn->writeEvent == nullptr || event_add(conn->readEvent, nullptr) != 0) {
        if (conn->readEvent != nullptr)
            event_free(conn->readEvent);
        if (conn->writeEvent != nullptr)
            event_free(conn->writeEvent);
        close(fd);
        return -1;
    }
    m_connections[fd] = std::move(conn);
    return 0;
}

// An unknown descriptor is ignored, so a second call for the same fd does nothing. The events are
// freed before close so that libevent no longer watches the descriptor.
void CCommonServer::CloseConnection(int fd)
{
    auto it = m_connections.find(fd);
    if (it == m_connections.end())
        return;
    SConnection* conn = it->second.get();
    event_free(conn->readEvent);
    event_free(conn->writeEvent);
    close(fd);
    // A later connection may get the same descriptor: it must not inherit this one's waits.
    m_events.RemoveBlockAllEvent(static_cast<u32>(fd));
    m_events.RemoveBlockPlugEvent(static_cast<u32>(fd));
    m_connections.erase(it);
    QLB_TRACE(g_DevSockTrace, 7, "Server Socket %d Disconnected\n", fd);
}

void CCommonServer::on_accept(int fd, short, void* server)
{
    CCommonServer* self = static_cast<CCommonServer*>(server);
    // One accept per readiness; the new descriptor already has close-on-exec and non-blocking set,
    // and AddConnection sets them again.
    const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            std::printf("accept failed!! errno:%d,%s\n", errno, strerror(errno));
        // Out of descriptors the waiting connection stays readable: pause instead of spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            self->PauseAccepting();
        return;
    }
    self->AddConnection(client);
}

// The one-shot timer is made once and reused on later pauses. If it cannot be made, the listener
// stays registered and accepting is not paused.
void CCommonServer::PauseAccepting()
{
    if (m_listenEvent == nullptr)
        return;
    if (m_resumeEvent == nullptr)
        m_resumeEvent = evtimer_new(m_base, on_resume, this);
    if (m_resumeEvent == nullptr)
        return;
    event_del(m_listenEvent);
    const struct timeval pause = {0, ACCEPT_PAUSE_MS * 1000};
    evtimer_add(m_resumeEvent, &pause);
}

// Re-arms the listener; a connection still pending makes it readable again, so accept is retried.
void CCommonServer::on_resume(int, short, void* server)
{
    CCommonServer* self = static_cast<CCommonServer*>(server);
    event_add(self->m_listenEvent, nullptr);
}

// Each read is handled as one whole message. A request split over two reads, or longer than
// TOKVAR_MSG_MAX_REQUEST, reaches HandleMessage in pieces. A read of 0 bytes (peer closed) or a
// hard error closes the connection.
void CCommonServer::on_read(int fd, short, void* server)
{
    CCommonServer* self = static_cast<CCommonServer*>(server);
    u8 buffer[TOKVAR_MSG_MAX_REQUEST];
    std::memset(buffer, 0, sizeof(buffer));
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        self->CloseConnection(fd);
        return;
    }
    self->HandleMessage(fd, buffer, static_cast<size_t>(n));
}

void CCommonServer::on_writable(int fd, short, void* server)
{
    static_cast<CCommonServer*>(server)->FlushPending(fd);
}

// Sends as much queued output as the socket takes and drops those bytes from the front. Once the
// queue is empty, the write event is removed so the loop stops waking on writability. A send error
// closes the connection.
void CCommonServer::FlushPending(int fd)
{
    SConnection* conn = Find(fd);
    if (conn == nullptr)
        return;
    size_t sent = 0;
    if (Tokvar::SendWithoutWaiting(fd, reinterpret_cast<const u8*>(conn->pending.data()), conn->pending.size(),
                                   &sent) != 0) {
        CloseConnection(fd);
        return;
    }
    conn->pending.erase(0, sent);
    if (conn->pending.empty())
        event_del(conn->writeEvent);
}

// Example: with 10 bytes already queued and a 30-byte reply, no send is tried and sent stays 0.
// The check is then 10 + 30 against MAX_PENDING_OUTPUT, and all 30 bytes join the queue. A -1
// return can mean the connection is already closed and gone from the map.
int CCommonServer::on_write(int fd, const u8* data, u32 length)
{
    SConnection* conn = Find(fd);
    if (conn == nullptr)
        return -1;
    size_t sent = 0;
    // Behind queued bytes the new ones must wait their turn.
    if (conn->pending.empty() && Tokvar::SendWithoutWaiting(fd, data, length, &sent) != 0) {
        CloseConnection(fd);
        return -1;
    }
    if (sent == length)
        return 0;
    if (conn->pending.size() + (length - sent) > MAX_PENDING_OUTPUT) {
        QLB_TRACE(g_DevSockTrace, 5, "Server Socket %d does not read its replies: dropped\n", fd);
        CloseConnection(fd);
        return -1;
    }
    conn->pending.append(reinterpret_cast<const char*>(data + sent), length - sent);
    event_add(conn->writeEvent, nullptr);
    return 0;
}

int CCommonServer::SendMsgToClient(int fd, MESSAGE_TYPE type, const u8* payload, u32 length)
{
    // The frame is sized for payload, header and trailer. FrameReply returning 0 means no frame
    // was built, and nothing is sent.
    std::vector<u8> frame(length + TOKVAR_MSG_HEADER_SIZE + TOKVAR_MSG_TRAILER_SIZE);
    const size_t n = Tokvar::FrameReply(type, payload, length, frame.data(), frame.size());
    if (n == 0)
        return -1;
    X_TraceHex("Server Socket Send Data: ", frame.data(), n);
    return on_write(fd, frame.data(), static_cast<u32>(n));
}

// Anything a handler throws (a library exception or out of memory) is traced and swallowed. The
// request then gets no reply, but the loop and the other connections go on.
void CCommonServer::HandleMessage(int fd, const u8* data, size_t length)
{
    if (data == nullptr || length == 0)
        return;
    // Handlers read fixed offsets: what the client did not send reads as zero.
    u8 message[TOKVAR_MSG_MAX_REQUEST];
    std::memset(message, 0, sizeof(message));
    if (length > sizeof(message))
        length = sizeof(message);
    std::memcpy(message, data, length);
    X_TraceHex("Server Socket Read Data:", message, length);
    // A message no longer than the header has an empty payload; payload still points into the
    // zeroed buffer, so fixed-offset reads stay inside it.
    const size_t payloadLength = length > TOKVAR_MSG_HEADER_SIZE ? length - TOKVAR_MSG_HEADER_SIZE : 0;
    const u8* payload = message + TOKVAR_MSG_HEADER_SIZE;
    try {
        switch (message[0]) {
        case TOKVAR_MSG_DEVICE_ENUM:
            OnDeviceEnum(fd);
            break;
        case TOKVAR_MSG_DEVICE_EXIST:
            OnDeviceExist(fd, message);
            break;
        case TOKVAR_MSG_UKEYCOMMING:
        case TOKVAR_MSG_UKEYREMOVE: {
            // Arrivals and removals come from the daemon's own hot-plug thread only: another
            // process must not make the daemon open devices or tear down a slot.
            const SConnection* conn = Find(fd);
            if (conn == nullptr || conn->pid != getpid()) {
                QLB_TRACE(g_DevSockTrace, 3, "on_read plug message from pid %d ignored\n", conn ? conn->pid : 0);
                break;
            }
            if (message[0] == TOKVAR_MSG_UKEYCOMMING)
                OnDeviceArrived(fd, payload, payloadLength);
            else
                OnDeviceRemoved(fd, payload, payloadLength);
            break;
        }
        case TOKVAR_MSG_REQUEST:
            OnEventRequest(fd, message);
            break;
        case TOKVAR_MSG_APPEND:
            OnAppend(fd, message);
            break;
        case TOKVAR_MSG_GETOFFSET:
            OnGetOffset(fd);
            break;
        case TOKVAR_MSG_TEST1:
        case TOKVAR_MSG_TEST2:
            X_TraceHex(message[0] == TOKVAR_MSG_TEST1 ? "TOKVAR_MSG_TEST1 Recv Data:" : "TOKVAR_MSG_TEST2 Recv Data:",
                       message, length);
            SendMsgToClient(fd, TOKVAR_MSG_EVENT, nullptr, 0);
            break;
        default:
            QLB_TRACE(g_DevSockTrace, 5, "on_read Unknow Message!!!\n");
            break;
        }
    } catch (const QLB::CQlbException& e) {
        QLB_TRACE(g_DevSockTrace, 3, "on_read message %u failed: 0x%x\n", message[0], e.GetCode());
    } catch (const std::bad_alloc&) {
        QLB_TRACE(g_DevSockTrace, 3, "on_read message %u: out of memory\n", message[0]);
    }
}

// The reply holds each slot id as a 4-byte value, so its length is the number of slots times 4.
void CCommonServer::OnDeviceEnum(int fd)
{
    QLB::CBufferT<u32> slots;
    m_devices.GetAllSlotID(slots);
    // Slot numbers travel in host byte order.
    SendMsgToClient(fd, TOKVAR_MSG_DEVICE_ENUM, reinterpret_cast<const u8*>(slots.GetCBuffer()),
                    static_cast<u32>(slots.GetLength()) * sizeof(u32));
}

// The slot number is read big-endian from bytes 3 to 6, and the answer is the single byte 1 or 0.
void CCommonServer::OnDeviceExist(int fd, const u8* message)
{
    const u8 exists = m_devices.IsExistSlot(QLB::Helper::BigEndian::UInt32FromBytes(message + 3)) ? 1 : 0;
    SendMsgToClient(fd, TOKVAR_MSG_DEVICE_EXIST, &exists, 1);
}

// The record is appended first, then stamped with the storage's maximum offset so each receiver
// learns its position. Plug events go to the plug list and to the all-events list.
void CCommonServer::Broadcast(_TOKVAR_EVENT_INFO& record, bool plugEvent)
{
    m_events.AppendEvent(&record);
    record.offset = m_events.GetMaxOffset();
    // Each waiter gets one record and leaves its list; the lists are taken whole first, since a
    // failed send closes (and so unlists) a connection.
    std::vector<u32> waiters;
    if (plugEvent) {
        CEventStorage::CWaitList& plug = m_events.GetPlugEventList();
        for (QLB::POSITION pos = plug.GetHeadPosition(); pos != nullptr;)
            waiters.push_back(plug.GetNext(pos));
        m_events.RemoveBlockPlugEvent();
    }
    CEventStorage::CWaitList& all = m_events.GetAllEventList();
    for (QLB::POSITION pos = all.GetHeadPosition(); pos != nullptr;)
        waiters.push_back(all.GetNext(pos));
    m_events.RemoveBlockAllEvent();
    for (u32 waiter : waiters)
        SendMsgToClient(static_cast<int>(waiter), TOKVAR_MSG_EVENT, reinterpret_cast<const u8*>(&record),
                        sizeof(record));
}

// The record is zeroed so fields other than type and slot go out as zeros.
void CCommonServer::RecordPlugEvent(u32 type, u32 slot)
{
    _TOKVAR_EVENT_INFO record;
    std::memset(&record, 0, sizeof(record));
    record.type = type;
    record.slot = slot;
    Broadcast(record, true);
}

// Every path answers the sender with an empty event reply. The log line and plug event follow only
// a successful AppendDev, but the outside script is spawned for every valid, new name, whatever
// AppendDev returned.
void CCommonServer::OnDeviceArrived(int fd, const u8* name, size_t length)
{
    if (!IsValidDevName(name, length)) {
        QLB_TRACE(g_DevSockTrace, 3, "on_read arrival with a bad device name (%zu bytes) refused\n", length);
        SendMsgToClient(fd, TOKVAR_MSG_EVENT, nullptr, 0);
        return;
    }
    const QLB::CStringA devName(reinterpret_cast<const char*>(name), static_cast<int>(length));
    // A notice repeated after a lost answer must not give one token a second slot.
    if (m_devices.IsExistDev(devName)) {
        QLB_TRACE(g_DevSockTrace, 5, "on_read %s is already registered\n", devName.GetString());
        SendMsgToClient(fd, TOKVAR_MSG_EVENT, nullptr, 0);
        return;
    }
    u32 slot = 0;
    // Holds the 16-byte serial AppendDev fills plus a terminator, so it can be logged as a C
    // string.
    char serial[17] = {0};
    u8 pinChanged = 0;
    const u32 rc = m_devices.AppendDev(devName, &slot, serial, &pinChanged);
    QLB_TRACE(g_DevSockTrace, 5, "on_read AppendDev %s: 0x%x slot %u\n", devName.GetString(), rc, slot);
    if (rc == 0) {
        OS::CTokvarLog::WriteLog(OS::TOKVAR_LOG_INSERT, serial);
        RecordPlugEvent(TOKVAR_EVENT_PLUGIN, slot);
    }
    SendMsgToClient(fd, TOKVAR_MSG_EVENT, nullptr, 0);
    Tokvar::SpawnDetached(Tokvar::GetOutsideScriptPath());
}

// An invalid name is skipped without a trace, but the sender is still answered.
void CCommonServer::OnDeviceRemoved(int fd, const u8* name, size_t length)
{
    if (IsValidDevName(name, length)) {
        const QLB::CStringA devName(reinterpret_cast<const char*>(name), static_cast<int>(length));
        u32 slot = 0;
        QLB::CStringA serial;
        const u32 rc = m_devices.RemoveDev(devName, &slot, serial);
        QLB_TRACE(g_DevSockTrace, 5, "on_read RemoveDev %x\n", rc);
        // A name no slot carries removed nothing: no log line, no event.
        if (rc == 0) {
            OS::CTokvarLog::WriteLog(OS::TOKVAR_LOG_REMOVE, serial.GetString());
            RecordPlugEvent(TOKVAR_EVENT_REMOVE, slot);
        }
    }
    SendMsgToClient(fd, TOKVAR_MSG_EVENT, nullptr, 0);
}

// Request layout: filter big-endian at bytes 3 to 6, no-wait flag at byte 7, start offset
// big-endian at bytes 8 to 11. GetEvent may move offset, and the value it leaves is sent back in
// the record so the client can continue from there. A waiting request that finds nothing gets no
// reply now; Broadcast answers it later.
void CCommonServer::OnEventRequest(int fd, const u8* message)
{
    const u32 filter = QLB::Helper::BigEndian::UInt32FromBytes(message + 3);
    const u8 noWait = message[7];
    u32 offset = QLB::Helper::BigEndian::UInt32FromBytes(message + 8);
    _TOKVAR_EVENT_INFO record;
    std::memset(&record, 0, sizeof(record));
    const u32 rc = m_events.GetEvent(noWait, filter, static_cast<u32>(fd), &record, offset);
    if (rc == 0) {
        record.offset = offset;
        SendMsgToClient(fd, TOKVAR_MSG_EVENT, reinterpret_cast<const u8*>(&record), sizeof(record));
        return;
    }
    // Every no-wait request is answered, whatever non-zero flag it carries; so is an offset that
    // lies outside the ring.
    if (noWait != 0 || rc == TOKVAR_ERR_INVALID_PARAM) {
        const u8 none = 0;
        SendMsgToClient(fd, TOKVAR_MSG_NOEVENT, &none, 1);
    }
}

void CCommonServer::OnAppend(int fd, const u8* message)
{
    _TOKVAR_EVENT_INFO record;
    // Bytes the client did not send read as zero, because the message buffer was zeroed before the
    // copy; the offset field is overwritten by Broadcast.
    std::memcpy(&record, message + TOKVAR_MSG_HEADER_SIZE, sizeof(record));
    // Clients' records reach only those waiting for every event.
    Broadcast(record, false);
    SendMsgToClient(fd, TOKVAR_MSG_EVENT, nullptr, 0);
}

// The offset goes out as 4 big-endian bytes, unlike the slot list, which is sent in host order.
void CCommonServer::OnGetOffset(int fd)
{
    u8 offset[4];
    QLB::Helper::BigEndian::UInt32ToBytes(m_events.GetMaxOffset(), offset);
    SendMsgToClient(fd, TOKVAR_MSG_GETOFFSET, offset, sizeof(offset));
}
