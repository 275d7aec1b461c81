// The slot round trip of a short APDU (client -> slot socket -> slot thread -> file cache and
// channel -> HID framing -> virtual token and back) side by side with a bare Unix-socket echo of
// the same sizes, in one run; the ratio of the two is printed at the end, together with the
// APDUs the token sees per READ BINARY that the cache can answer.
#include <benchmark/benchmark.h>

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CDataManager.h"
#include "qlbtest/privatens.h"
#include "vtoken/ControlClient.h"

namespace {

// Measures a short APDU's round trip through the daemon's slot socket, next to a local Unix-socket
// echo server that gives a reply of the same size. It also counts the token APDUs each cached READ
// BINARY causes. main re-executes itself with the virtual USB library path, enters private
// namespaces and plugs a virtual token through an external tool. It then appends the device as
// slot 1 and runs the benchmarks. Any wrong reply sets g_outputsDiffer, so the process exits with
// 1. CRatioReporter stores per-benchmark times and the APDU counter for the closing summary.
typedef std::vector<uint8_t> Bytes;

const Bytes kSelect = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x11};
const Bytes kRead = {0x00, 0xB0, 0x00, 0x00, 0x10};
constexpr const char* kToken = "bench";
constexpr const char* kTokenName = "2f91-0101-1-2-1-1";

// Set by any benchmark that sees a wrong reply; main returns it as the exit status.
bool g_outputsDiffer = false;
VToken::Control::CControlClient g_control;

int Connect(const std::string& path)
{
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // The memset plus copying at most sizeof(sun_path) - 1 bytes keeps the path NUL-terminated
    // even when it is too long.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Returns -1 when the connect fails, and also the failed socket's -1 when socket itself fails.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request, one read of the reply.
size_t RoundTrip(int fd, const Bytes& request, uint8_t* reply, size_t capacity)
{
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A short send, an
    // error or end of file all give 0, which never equals an expected reply.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return 0;
    const ssize_t n = read(fd, reply, capacity);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// A server that answers every read with a fixed reply of the slot's reply size.
class CEchoServer {
public:
    CEchoServer(const std::string& path, size_t replySize) : m_path(path), m_reply(replySize, 0x5A)
    {
        struct sockaddr_un addr;
        std::memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        // Removes a socket file left by an earlier run, so bind does not fail on an existing path.
        unlink(path.c_str());
        m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(m_listen, 5);
        // Serves exactly one connection: every read, whatever its length, is answered with m_reply
        // until the client closes.
        m_thread = std::thread([this] {
            const int fd = accept(m_listen, nullptr, nullptr);
            uint8_t buffer[2048];
            for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;)
                send(fd, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
            close(fd);
        });
    }
    ~CEchoServer()
    {
        // Blocks until the client has closed its end, so the client's fd must be closed before
        // this object is destroyed.
        m_thread.join();
        close(m_listen);
        unlink(m_path.c_str());
    }
    const Bytes& Reply() const { return m_reply; }

private:
    std::string m_path;
    Bytes m_reply;
    int m_listen = -1;
    std::thread m_thread;
};

void BM_SlotRoundTrip(benchmark::State& state)
{
    const int fd = Connect("/tmp/.VRX_ZANB_1.sock");
    uint8_t reply[2048];
    // 90 00 is the ISO 7816 success status word, the whole reply expected to the select.
    const Bytes ok = {0x90, 0x00};
    for (auto _ : state) {
        const size_t n = RoundTrip(fd, kSelect, reply, sizeof(reply));
        if (Bytes(reply, reply + n) != ok) {
            g_outputsDiffer = true;
            state.SkipWithError("unexpected slot reply");
            break;
        }
    }
    close(fd);
}

void BM_EchoRoundTrip(benchmark::State& state)
{
    // A 2-byte reply matches the slot's 90 00, so both paths move the same bytes.
    CEchoServer echo("/tmp/bench-echo.sock", 2);
    const int fd = Connect("/tmp/bench-echo.sock");
    uint8_t reply[2048];
    for (auto _ : state) {
        const size_t n = RoundTrip(fd, kSelect, reply, sizeof(reply));
        if (Bytes(reply, reply + n) != echo.Reply()) {
            g_outputsDiffer = true;
            state.SkipWithError("unexpected echo reply");
            break;
        }
    }
    // Closing here ends the server thread's read loop before echo's destructor joins it.
    close(fd);
}

void BM_SlotCachedRead(benchmark::State& state)
{
    const int fd = Connect("/tmp/.VRX_ZANB_1.sock");
    uint8_t reply[2048];
    // The first select and read are not timed; they fill the file cache, and their reply becomes
    // the reference.
    RoundTrip(fd, kSelect, reply, sizeof(reply));
    const size_t first = RoundTrip(fd, kRead, reply, sizeof(reply));
    const Bytes expected(reply, reply + first);
    // Read after the priming APDUs, so only token APDUs caused by the timed reads are counted.
    const long long before = g_control.Counter("apdus", kToken);
    long long reads = 0;
    for (auto _ : state) {
        const size_t n = RoundTrip(fd, kRead, reply, sizeof(reply));
        // 18 bytes are the 16 bytes requested in kRead plus the 2-byte status word.
        if (expected.size() != 18 || Bytes(reply, reply + n) != expected) {
            g_outputsDiffer = true;
            state.SkipWithError("cached read differs from the first read");
            break;
        }
        ++reads;
    }
    const long long after = g_control.Counter("apdus", kToken);
    // Stays -1 when no read completed, so the summary shows an impossible value instead of
    // dividing by zero.
    state.counters["token_apdus_per_read"] = reads > 0 ? double(after - before) / double(reads) : -1;
    close(fd);
}

// Real time is measured because the work runs in the slot thread and the token, not in the
// benchmark thread's CPU time.
BENCHMARK(BM_SlotRoundTrip)->UseRealTime();
BENCHMARK(BM_EchoRoundTrip)->UseRealTime();
BENCHMARK(BM_SlotCachedRead)->UseRealTime();

// Remembers each benchmark's time per iteration for the closing ratio.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // Single runs, or the means of repeated ones.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean")
                continue;
            // Keyed by function name only; a later entry with the same name overwrites an earlier
            // one.
            m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
            auto it = run.counters.find("token_apdus_per_read");
            if (it != run.counters.end())
                m_apdusPerRead = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Summary() const
    {
        auto slot = m_times.find("BM_SlotRoundTrip");
        auto echo = m_times.find("BM_EchoRoundTrip");
        if (slot != m_times.end() && echo != m_times.end() && echo->second > 0)
            std::printf("slot round trip / bare echo round trip = %.2f (goal: at most 3)\n", slot->second / echo->second);
        std::printf("token APDUs per cached READ BINARY = %.3f (goal: 0)\n", m_apdusPerRead);
    }

private:
    std::map<std::string, double> m_times;
    // -1 until a run reports the counter, so a skipped cached-read benchmark shows up in the
    // summary.
    double m_apdusPerRead = -1;
};

bool PrepareToken()
{
    // The child runs the token control tool to plug the virtual HID token. _exit(127) covers a
    // failed exec without running the parent's exit handlers in the child.
    const pid_t pid = fork();
    if (pid == 0) {
        execl(ZANB_BENCH_VTOKENCTL, ZANB_BENCH_VTOKENCTL, "--state", "/tmp/bench-bus", "plug", "id=bench",
              "transport=hid", "bus=1", "ports=1", "pid=0101",
              "profile=" ZANB_BENCH_PROFILES "/standard-5277-aes.profile", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    // Succeeds only when the tool exits normally with status 0.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The daemon's slot code runs in this process, on the stand-in bus, in a /tmp of its own.
    const char* path = std::getenv("LD_LIBRARY_PATH");
    // Re-executes this binary with LD_LIBRARY_PATH replaced by the virtual USB directory, unless
    // the variable already starts with it. execv returns only on failure.
    if (path == nullptr || std::string(path).find(ZANB_BENCH_VUSB_DIR) != 0) {
        setenv("LD_LIBRARY_PATH", ZANB_BENCH_VUSB_DIR, 1);
        execv("/proc/self/exe", argv);
        return 2;
    }
    std::string error;
    if (!QlbTest::EnterPrivateNamespaces(&error)) {
        std::fprintf(stderr, "no private namespaces: %s\n", error.c_str());
        return 2;
    }
    // These paths must match the tool's --state argument and g_control's socket. They are set
    // before PrepareToken so the forked tool inherits them.
    setenv("VUSB_STATE", "/tmp/bench-bus", 1);
    setenv("VUSB_CONTROL", "/tmp/bench-vusb.sock", 1);
    if (!PrepareToken()) {
        std::fprintf(stderr, "the virtual token could not be prepared\n");
        return 2;
    }
    u32 slot = 0;
    char serial[17] = {0};
    u8 pinChanged = 0;
    // Requires the device to come up as slot 1 and the control socket to connect before anything
    // is timed.
    if (CDevStorage::Instance().AppendDev(QLB::CStringA(kTokenName), &slot, serial, &pinChanged) != 0 || slot != 1 ||
        !g_control.Connect("/tmp/bench-vusb.sock")) {
        std::fprintf(stderr, "the slot did not come up\n");
        return 2;
    }
    // Unlike the crypto benchmark, benchmark flags are parsed only after the setup above.
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Summary();
    // The device is removed before exit; the exit status reports only reply mismatches, not the
    // summary's goals.
    CDevStorage::Instance().RemoveAll();
    return g_outputsDiffer ? 1 : 0;
}
