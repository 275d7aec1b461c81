/*
 * Client side of the control socket: Connect opens a Unix stream socket, Call sends one request
 * line and reads one reply, and Counter and Wait build particular requests on top of Call.
 * ReadLine keeps bytes received past a newline in m_buffer, so that buffer belongs to the current
 * connection and Close clears it together with the descriptor. A failed send or receive, or a head
 * line that is neither OK nor ERR, closes the connection; Call then answers "not connected" until
 * Connect succeeds again.
 */
#include "vtoken/ControlClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace VToken::Control {

bool CControlClient::Connect(const std::string& path, std::string* error)
{
    // Drops any earlier connection and its buffered bytes first.
    Close();
    sockaddr_un addr{};
    // sun_path must also hold the terminating zero, hence >= rather than >.
    if (path.size() >= sizeof addr.sun_path) {
        if (error)
            *error = "socket path too long";
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error)
            *error = std::strerror(errno);
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (error)
            *error = std::string("cannot connect to ") + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void CControlClient::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    // Leftover bytes from an old connection must never be read as replies on a new one.
    m_buffer.clear();
}

bool CControlClient::ReadLine(std::string& line)
{
    while (true) {
        size_t nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return true;
        }
        // Gives up once more than 1 MiB has arrived without a newline.
        if (m_buffer.size() > 1 << 20)
            return false;
        char buf[4096];
        ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        m_buffer.append(buf, static_cast<size_t>(n));
    }
}

SReply CControlClient::Call(const std::string& request)
{
    if (m_fd < 0)
        return SReply::Err("not connected");
    std::string line = request + "\n";
    size_t done = 0;
    while (done < line.size()) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE; after a partial
        // send the loop sends the rest.
        ssize_t n = send(m_fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            Close();
            return SReply::Err("connection lost");
        }
        done += static_cast<size_t>(n);
    }
    std::string head;
    if (!ReadLine(head)) {
        Close();
        return SReply::Err("connection lost");
    }
    // An ERR reply keeps the connection open, since no lines follow it.
    if (head.compare(0, 4, "ERR ") == 0)
        return SReply::Err(head.substr(4));
    if (head.compare(0, 3, "OK ") != 0) {
        Close();
        return SReply::Err("bad reply: " + head);
    }
    char* end = nullptr;
    // The number after "OK " says how many lines follow; text that is not a number gives 0 lines.
    unsigned long n = std::strtoul(head.c_str() + 3, &end, 10);
    SReply r = SReply::Ok();
    for (unsigned long i = 0; i < n; ++i) {
        std::string l;
        if (!ReadLine(l)) {
            Close();
            return SReply::Err("connection lost");
        }
        r.lines.push_back(std::move(l));
    }
    return r;
}

long long CControlClient::Counter(const std::string& name, const std::string& id)
{
    // Bus counters come from "counters" and a token's from "state id=..."; only the first reply
    // line is searched.
    SReply r = Call(id.empty() ? "counters" : "state id=" + id);
    if (!r.ok)
        return -1;
    auto f = r.Fields();
    auto it = f.find(name);
    // A name missing from the line gives -1, the same as a failed call.
    return it == f.end() ? -1 : std::strtoll(it->second.c_str(), nullptr, 10);
}

bool CControlClient::Wait(const std::string& name, long long value, const std::string& op,
                          const std::string& id, unsigned timeoutMs)
{
    std::string req = "wait what=" + name + " value=" + std::to_string(value) + " op=" + op +
                      " timeout=" + std::to_string(timeoutMs);
    if (!id.empty())
        req += " id=" + id;
    // Only OK versus ERR counts; any reply lines are ignored.
    return Call(req).ok;
}

}  // namespace VToken::Control
