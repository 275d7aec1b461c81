// Client of the stand-in's control socket.
#pragma once

#include "vtoken/ControlProtocol.h"

#include <cstdint>
#include <string>

namespace VToken::Control {

class CControlClient {
public:
    CControlClient() = default;
    ~CControlClient() { Close(); }
    CControlClient(const CControlClient&) = delete;
    CControlClient& operator=(const CControlClient&) = delete;

    bool Connect(const std::string& path, std::string* error = nullptr);
    void Close();
    bool IsConnected() const { return m_fd >= 0; }

    // Sends one request line (no newline) and reads its whole reply; a broken connection gives
    // an error reply.
    SReply Call(const std::string& request);

    // Shorthands over Call.
    SReply Plug(const std::string& id, const std::string& args) { return Call("plug id=" + id + " " + args); }
    SReply Unplug(const std::string& id) { return Call("unplug id=" + id); }
    SReply Fault(const std::string& id, const std::string& args) { return Call("fault id=" + id + " " + args); }
    // A counter of the bus (id empty) or of one token; -1 when it cannot be read.
    long long Counter(const std::string& name, const std::string& id = "");
    // Waits inside the stand-in until the counter compares true against value.
    bool Wait(const std::string& name, long long value, const std::string& op = "ge",
              const std::string& id = "", unsigned timeoutMs = 10000);

private:
    bool ReadLine(std::string& line);
    int m_fd = -1;
    std::string m_buffer;
};

}  // namespace VToken::Control
