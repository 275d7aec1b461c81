// Whole-system test harness: the installed daemon binary on the stand-in libusb, inside the
// test's own mount, IPC and PID namespaces with tmpfs on /tmp and /opt, and a small client of
// the daemon's sockets written here (independent of the project's own client).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qlbtest/bytes.h"
#include "qlbtest/wait.h"
#include "vtoken/ControlClient.h"

namespace E2E {

using QLBTest::Bytes;

using QLBTest::B;
inline Bytes Hex(const std::string& hex) { return QLBTest::FromHex(hex); }
inline std::string ToHex(const Bytes& b) { return QLBTest::ToHex(b, " "); }
Bytes Concat(const Bytes& a, const Bytes& b);

constexpr const char* kAppDir = "/opt/apps/com.vrx.uoszanb/files/bin";
constexpr const char* kDaemon = "/opt/apps/com.vrx.uoszanb/files/bin/MonitorApp_ZANB";
constexpr const char* kCommonSocket = "/tmp/.VRX_ZANB.sock";
constexpr const char* kControlSocket = "/tmp/vusb.sock";
constexpr const char* kBusFolder = "/tmp/bus";
constexpr const char* kScriptTrace = "/tmp/.openBrowser.0/trace";
constexpr int kDeadlineMs = 15000;

std::string SlotSocket(uint32_t slot);
std::string Profile(const std::string& name);

// Polls done every few milliseconds until it holds or the deadline passes.
inline bool WaitUntil(const std::function<bool()>& done, int ms = kDeadlineMs) { return QLBTest::WaitUntil(done, ms); }

// One client connection to a daemon socket.
class CConn {
public:
    CConn() = default;
    explicit CConn(const std::string& path) { Connect(path); }
    ~CConn() { Close(); }
    CConn(const CConn&) = delete;
    CConn& operator=(const CConn&) = delete;

    bool Connect(const std::string& path);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    bool Send(const Bytes& data);
    // One read, waiting up to ms for it; empty on time-out or end of stream.
    Bytes Recv(int ms = kDeadlineMs);
    // Reads until n bytes came (or the deadline).
    Bytes RecvExactly(size_t n, int ms = kDeadlineMs);
    // What has arrived so far, without waiting.
    Bytes Pending();
    // True once the daemon closed this connection.
    bool WaitClosed(int ms = kDeadlineMs);
    Bytes Exchange(const Bytes& request, int ms = kDeadlineMs)
    {
        return Send(request) ? Recv(ms) : Bytes();
    }

private:
    int m_fd = -1;
};

// A common-socket request on a connection of its own; the reply.
Bytes CommonRequest(const Bytes& request);
std::vector<uint32_t> SlotList();
uint32_t EventOffset();

struct SEvent {
    uint32_t type = 0;
    uint32_t offset = 0;
    uint32_t slot = 0;
    Bytes raw;
};
bool ParseEvent(const Bytes& reply, SEvent& out);
Bytes EventRequest(uint32_t filter, uint8_t noWait, uint32_t offset);
Bytes AppendRequest(uint32_t type, uint32_t slot, uint8_t marker);

// The decoded lines of the plug and signing log (file 1).
std::vector<std::string> PlugLogLines();
std::vector<std::string> ScriptTraceLines();

class CDaemonTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Prepares a token in the bus folder before the daemon starts.
    void PlugOffline(const std::string& id, const std::string& transport, int bus, const std::string& ports,
                     const std::string& profile, const std::string& pid = "0101");
    void StartDaemon();
    // Runs a second daemon to its end; its exit status (-1 if it did not end by itself).
    int RunSecondDaemon();
    void KillDaemon(int sig);
    bool DaemonAlive();

    // Plugs a token on the running bus; its device name.
    std::string Plug(const std::string& id, const std::string& transport, int bus, const std::string& ports,
                     const std::string& profile, const std::string& pid = "0101");
    void Unplug(const std::string& id);
    std::map<std::string, std::string> TokenState(const std::string& id);
    long long TokenCounter(const std::string& id, const std::string& name);
    // Waits until the daemon lists exactly these slots.
    bool WaitSlots(const std::vector<uint32_t>& slots);

    VToken::Control::CControlClient m_control;
    pid_t m_daemon = -1;
};

}  // namespace E2E
