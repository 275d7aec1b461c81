/*
 * Implements the ClientSocket calls over a Unix stream socket. ClientInitSession makes the
 * descriptor, ClientSetupSession makes it non-blocking and connects, and then ClientSendData or
 * ClientSendMessage writes and ClientRecvData reads, each one waiting in poll. The value 0 in m_fd
 * means "no connection", so a socket is kept off descriptor 0 and ClientCloseSession resets m_fd
 * to 0. Cancal only sets a flag, which a receive without time limit checks after each empty
 * one-second poll.
 */
#include "ClientSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "QLB30/unix/qlbunix.sync.h"
#include "TokvarTmpPath.h"

namespace {

// Shared by every ClientSocket of the process; SetTraceCategory swaps it, and null restores the
// general category.
const QLB::CTraceCategory* g_clientTrace = &QLB::qlbTraceGeneral;

// Length of one poll wait in a receive without limit, so a Cancal from another thread is noticed
// within about this time.
constexpr int X_CANCEL_SLICE_MS = 1000;

// 0 stands for "no connection", so a socket must never be descriptor 0.
int X_AwayFromZero(int fd)
{
    if (fd != 0)
        return fd;
    // Example: socket() returned 0 because standard input was closed. The duplicate lands on 3 or
    // above with close-on-exec, and 0 is freed again. A failed duplicate, like a failed socket()
    // result of -1, comes back as -1.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

}  // namespace

void ClientSocket::SetTraceCategory(const QLB::CTraceCategory* category)
{
    g_clientTrace = category != nullptr ? category : &QLB::qlbTraceGeneral;
}

int setnonblock(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return flags;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    return 0;
}

int ClientSocket::ClientInitSession()
{
    // Any earlier connection is closed first, so calling this again never leaks a descriptor.
    ClientCloseSession();
    const int fd = X_AwayFromZero(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd < 0) {
        QLB_TRACE(*g_clientTrace, 3, "TokvarTools Error: client socket %d: %s\n", errno, strerror(errno));
        return 1;
    }
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        close(fd);
        return 1;
    }
    m_fd = fd;
    return 0;
}

int ClientSocket::ClientSetupSession(const char* path)
{
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    const size_t n = path != nullptr ? std::strlen(path) : 0;
    // The length handed to connect counts the family, the path and its terminating zero byte.
    if (m_fd <= 0 || n == 0 || n >= sizeof(addr.sun_path)) {
        QLB_TRACE(*g_clientTrace, 3, "TokvarTools Error: connect to %s client socket %d: %s\n", path ? path : "",
                  EINVAL, strerror(EINVAL));
        ClientCloseSession();
        return 1;
    }
    std::memcpy(addr.sun_path, path, n);
    // The socket is made non-blocking before connect, so connect returns at once instead of
    // waiting on a full listen queue. It stays non-blocking for sends and reads, which wait in
    // poll instead.
    if (setnonblock(m_fd) != 0) {
        QLB_TRACE(*g_clientTrace, 3, "TokvarTools Error: connect to %s setnonblock socket %d: %s\n", path, errno,
                  strerror(errno));
        ClientCloseSession();
        return 1;
    }
    // Example: for "/tmp/.VRX_ZANB.sock", 19 characters, len is the sun_path offset plus 20.
    const socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n + 1);
    if (connect(m_fd, reinterpret_cast<struct sockaddr*>(&addr), len) != 0) {
        QLB_TRACE(*g_clientTrace, 3, "TokvarTools Error: connect to %s client socket %d: %s\n", path, errno,
                  strerror(errno));
        ClientCloseSession();
        return 1;
    }
    return 0;
}

int ClientSocket::ClientSendData(const uint8_t* data, uint32_t length)
{
    uint32_t sent = 0;
    // A short send only advances sent, and the loop polls for room again until every byte is out.
    // A length of 0 returns 0 without touching the socket.
    while (sent < length) {
        struct pollfd pfd = {m_fd, POLLOUT, 0};
        const int rc = poll(&pfd, 1, -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (rc == 0) {
            QLB_TRACE(*g_clientTrace, 3, "TokvarTools ClientSendData  timeout!! errno:%d,%s\n", errno, strerror(errno));
            return -3;
        }
        if (!(pfd.revents & POLLOUT))
            return -2;
        // MSG_NOSIGNAL turns a send to a closed peer into an error result instead of a SIGPIPE.
        const ssize_t n = send(m_fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<uint32_t>(n);
            continue;
        }
        if (n == 0) {
            QLB_TRACE(*g_clientTrace, 3, "TokvarTools ClientSendData  peer closed the socket!! errno:%d,%s\n", errno,
                      strerror(errno));
            return -1;
        }
        if (errno == EINTR || errno == EAGAIN)
            continue;
        QLB_TRACE(*g_clientTrace, 3, "TokvarTools ClientSendData  ignore the signals!! errno:%d,%s\n", errno,
                  strerror(errno));
        return -2;
    }
    return 0;
}

int ClientSocket::ClientSendMessage(MESSAGE_TYPE type, const uint8_t* data, uint32_t length)
{
    if (length > 0xFFFFu || (length != 0 && data == nullptr))
        return -1;
    // Example: type 2 with payload "abc" gives the six bytes 02 00 03 61 62 63.
    std::vector<uint8_t> frame(length + TOKVAR_MSG_HEADER_SIZE);
    const size_t n = Tokvar::FrameRequest(type, data, length, frame.data(), frame.size());
    return ClientSendData(frame.data(), static_cast<uint32_t>(n));
}

int ClientSocket::ClientRecvData(uint8_t* buffer, uint32_t* length, uint32_t timeoutMs)
{
    // On entry *length is the capacity. It is zeroed first, so every failure reports no bytes.
    const uint32_t capacity = length != nullptr ? *length : 0;
    if (length != nullptr)
        *length = 0;
    if (buffer == nullptr || capacity == 0)
        return -1;
    const uint64_t start = QLB::API::MonotonicMs();
    for (;;) {
        // With a limit, each wait is the time left, so the pass after the limit runs out returns
        // -2.
        int waitMs = X_CANCEL_SLICE_MS;
        if (timeoutMs != NO_TIME_LIMIT) {
            const uint64_t elapsed = QLB::API::MonotonicMs() - start;
            if (elapsed > timeoutMs)
                return -2;
            waitMs = static_cast<int>(timeoutMs - elapsed);
        }
        struct pollfd pfd = {m_fd, POLLIN, 0};
        const int rc = poll(&pfd, 1, waitMs);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (rc == 0) {
            // The cancel flag is checked only on an empty slice of a receive without limit, and
            // nothing here clears it.
            if (timeoutMs == NO_TIME_LIMIT && m_cancel.load())
                return -1;
            continue;
        }
        if (!(pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
            QLB_TRACE(*g_clientTrace, 3, "TokvarTools ClientRecvData  very strange situation!! errno:%d,%s\n", errno,
                      strerror(errno));
            return -2;
        }
        // Only one read is made: a reply larger than capacity leaves the rest queued for the next
        // call.
        const ssize_t n = read(m_fd, buffer, capacity);
        if (n > 0) {
            *length = static_cast<uint32_t>(n);
            return 0;
        }
        if (n == 0) {
            QLB_TRACE(*g_clientTrace, 3, "TokvarTools ClientRecvData  peer closed the socket!! errno:%d,%s\n", errno,
                      strerror(errno));
            return -1;
        }
        if (errno == EINTR || errno == EAGAIN)
            continue;
        QLB_TRACE(*g_clientTrace, 3, "TokvarTools ClientRecvData  ignore the signals!! errno:%d,%s\n", errno,
                  strerror(errno));
        return -1;
    }
}

int ClientSocket::ClientCloseSession()
{
    if (m_fd != 0) {
        close(m_fd);
        m_fd = 0;
    }
    return 0;
}

int ClientSocket::Cancal()
{
    m_cancel.store(1);
    return 0;
}

uint32_t RemoveSemFile(const char* devName)
{
    char name[Tokvar::TOKVAR_PATH_MAX];
    if (devName == nullptr || !Tokvar::GetSemaphorePath(name, sizeof(name), devName))
        return QLB::E_INVALIDARG;
    // The mutex is opened by its /tmp name, released once and destroyed. The first step that fails
    // returns its code.
    QLB::CMutexT<char> mutex;
    QLB::HRESULT hr = mutex.Open(0, true, name);
    if (hr != QLB::S_OK)
        return hr;
    hr = mutex.Release();
    if (hr != QLB::S_OK)
        return hr;
    return mutex.Destroy();
}
