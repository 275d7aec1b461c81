// Client end of the daemon's Unix sockets: one connection, one request at a time, each read
// taken as one whole reply. Used by the token access library for every call and by the daemon
// for the notices its hot-plug thread sends to its own common socket.
#ifndef TOKVAR_CLIENT_SOCKET_H
#define TOKVAR_CLIENT_SOCKET_H

#include <atomic>
#include <cstdint>

#include "QLB30/qlbtrace.h"
#include "TokvarSocketProto.h"

class ClientSocket {
public:
    static constexpr uint32_t NO_TIME_LIMIT = 0xFFFFFFFFu;

    ClientSocket() : m_fd(0), m_cancel(0) {}
    // Talks over a descriptor it was handed; the owner closes it.
    explicit ClientSocket(int fd) : m_fd(fd), m_cancel(0) {}
    // The descriptor is left open: its owner closes it with ClientCloseSession.
    ~ClientSocket() {}
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    // 0, or 1 when no socket could be made.
    int ClientInitSession();
    // 0 connected, 1 failure (the socket is closed again). The connect never waits: a daemon
    // that is absent or whose queue is full is a failure at once.
    int ClientSetupSession(const char* path);
    // 0 all sent; -1 peer closed or a wait failed; -2 the socket failed.
    int ClientSendData(const uint8_t* data, uint32_t length);
    // Frames one common-socket request and sends it; the ClientSendData result, or -1 when the
    // payload does not fit one message.
    int ClientSendMessage(MESSAGE_TYPE type, const uint8_t* data, uint32_t length);
    // One read of at most *length bytes; *length becomes the count read (0 on failure).
    // 0 received; -1 peer closed, cancelled or failed; -2 time-out. timeoutMs NO_TIME_LIMIT waits
    // until the peer answers or Cancal is called (noticed within one second).
    int ClientRecvData(uint8_t* buffer, uint32_t* length, uint32_t timeoutMs);
    int ClientCloseSession();
    int GetClientID() const { return m_fd; }
    // Ends a receive without time limit that another thread is blocked in.
    int Cancal();

    // Category of the traces of every ClientSocket of the process (general category by default).
    static void SetTraceCategory(const QLB::CTraceCategory* category);

private:
    int m_fd;
    std::atomic<int> m_cancel;
};

// Adds O_NONBLOCK to a descriptor: 0, or -1 / the failed F_GETFL result.
int setnonblock(int fd);

// Opens the cross-process mutex of a device name, releases it once and removes it from the
// system; 0 or the first failing step's code.
uint32_t RemoveSemFile(const char* devName);

#endif  // TOKVAR_CLIENT_SOCKET_H
