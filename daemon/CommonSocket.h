// The daemon's common socket /tmp/.VRX_ZANB.sock on the main thread's event loop: accepting
// client connections, one message per read, the handlers of every message type, and replies
// that never block the loop (what a slow client does not take is queued, up to a bound).
#ifndef ZANB_DAEMON_COMMONSOCKET_H
#define ZANB_DAEMON_COMMONSOCKET_H

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "TokvarDaemonDefs.h"
#include "TokvarSocketProto.h"

struct event;
struct event_base;
class CEventStorage;
class CDevStorage;

class CCommonServer {
public:
    // A client that leaves this much of its replies unread is dropped.
    static constexpr size_t MAX_PENDING_OUTPUT = 64 * 1024;
    // How long accepting pauses when the daemon has no descriptor left for a new connection.
    static constexpr int ACCEPT_PAUSE_MS = 100;

    CCommonServer(event_base* base, CEventStorage& events, CDevStorage& devices);
    ~CCommonServer();
    CCommonServer(const CCommonServer&) = delete;
    CCommonServer& operator=(const CCommonServer&) = delete;

    // Creates the listening socket at path and its persistent read event; 0 or -1.
    int Listen(const char* path);

    // Takes an accepted connection under the loop's care (close-on-exec and non-blocking are
    // set here); 0, or -1 with the descriptor closed.
    int AddConnection(int fd);
    // The one way a connection ends: its events, its descriptor, its place in both waiting lists.
    void CloseConnection(int fd);
    size_t ConnectionCount() const { return m_connections.size(); }

    // One message as read from a connection (at most TOKVAR_MSG_MAX_REQUEST bytes are looked at;
    // bytes not received read as zero).
    void HandleMessage(int fd, const u8* data, size_t length);

    // Frames and sends one reply; 0, or -1 when the connection was closed for it.
    int SendMsgToClient(int fd, MESSAGE_TYPE type, const u8* payload, u32 length);

    // libevent callbacks; the argument is the server.
    static void on_accept(int fd, short events, void* server);
    static void on_read(int fd, short events, void* server);
    static void on_writable(int fd, short events, void* server);
    static void on_resume(int fd, short events, void* server);

private:
    struct SConnection {
        int fd = -1;
        event* readEvent = nullptr;
        event* writeEvent = nullptr;
        pid_t pid = 0;
        std::string pending;
    };

    SConnection* Find(int fd);
    void PauseAccepting();
    // Sends or queues bytes; 0, or -1 when the connection was closed.
    int on_write(int fd, const u8* data, u32 length);
    void FlushPending(int fd);
    // Records an event and sends it to the waiting connections.
    void Broadcast(_TOKVAR_EVENT_INFO& record, bool plugEvent);
    // The daemon's own record of an arrival or a removal.
    void RecordPlugEvent(u32 type, u32 slot);

    void OnDeviceEnum(int fd);
    void OnDeviceExist(int fd, const u8* message);
    void OnDeviceArrived(int fd, const u8* name, size_t length);
    void OnDeviceRemoved(int fd, const u8* name, size_t length);
    void OnEventRequest(int fd, const u8* message);
    void OnAppend(int fd, const u8* message);
    void OnGetOffset(int fd);

    event_base* m_base;
    CEventStorage& m_events;
    CDevStorage& m_devices;
    int m_listenFd;
    event* m_listenEvent;
    event* m_resumeEvent;
    std::map<int, std::unique_ptr<SConnection>> m_connections;
};

// Whether bytes can be a device name the hot-plug thread builds: ids, bus position and port
// path in lower-case hexadecimal and decimal digits, dashes and dots.
bool IsValidDevName(const u8* name, size_t length);

#endif  // ZANB_DAEMON_COMMONSOCKET_H
