/*
 * Implements the end-to-end harness. It has builders and parsers for the daemon's common-socket
 * messages, a blocking client connection (CConn), and the CDaemonTest fixture. The fixture
 * installs the daemon binary and script under the application folder, starts, checks and kills the
 * daemon, and drives the virtual USB bus through the control client. main first re-executes the
 * test binary under unshare and mounts tmpfs on /tmp and /opt, and SetUp refuses to run outside
 * that setup. StartDaemon must succeed before tests use the sockets, and TearDown then resets the
 * bus and checks that nothing the daemon took from it is still held.
 */
#include "E2eHarness.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace E2E {

namespace {

// Set before re-executing under unshare; its presence tells main and SetUp that the process
// already runs inside the private namespaces.
constexpr const char* kInsideMarker = "ZANB_E2E_INSIDE";

std::string ReadText(const std::string& path)
{
    // A missing or unreadable file yields an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool CopyFile(const std::string& from, const std::string& to, mode_t mode)
{
    const std::string data = ReadText(from);
    // An empty source counts as failure, so a missing build artefact stops SetUp instead of
    // installing an empty program.
    if (data.empty())
        return false;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << data;
    out.close();
    // The mode is set after writing, which is what makes the copied daemon and script executable
    // (0755 in SetUp).
    return chmod(to.c_str(), mode) == 0;
}

// Runs a program to its end; its exit status or -1.
int RunProgram(const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Only stdout is discarded; stderr stays on the test output, so a failing helper can still
        // explain itself.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        // execv does no PATH search, so args[0] must be an absolute path such as "/bin/mkdir".
        execv(argv[0], argv.data());
        // 127 marks a failed exec; _exit keeps the child from running the parent's exit handlers.
        _exit(127);
    }
    int status = 0;
    // A failed fork, a failed wait or an end by signal all give -1, which the ASSERT_EQ(0, ...)
    // callers reject.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

pid_t SpawnDaemon()
{
    const pid_t pid = fork();
    if (pid == 0) {
        // LD_LIBRARY_PATH makes the dynamic loader take libraries from ZANB_E2E_VUSB_DIR first;
        // VUSB_STATE and VUSB_CONTROL put the bus folder and the control socket paths into the
        // daemon's environment.
        setenv("LD_LIBRARY_PATH", ZANB_E2E_VUSB_DIR, 1);
        setenv("VUSB_STATE", kBusFolder, 1);
        setenv("VUSB_CONTROL", kControlSocket, 1);
        setenv("USER", "e2e", 1);
        // stdin and stdout go to /dev/null while stderr is inherited, so the daemon's diagnostics
        // reach the test log.
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        execl(kDaemon, kDaemon, static_cast<char*>(nullptr));
        _exit(127);
    }
    // Returns without waiting; the child is reaped later by KillDaemon, DaemonAlive or
    // RunSecondDaemon.
    return pid;
}

std::string Args(const std::string& id, const std::string& transport, int bus, const std::string& ports,
                 const std::string& profile, const std::string& pid)
{
    // One key=value word per field, shared by the control command "plug" and vtokenctl's
    // arguments; e.g. ("a","hid",1,"1","p","0101") gives "id=a transport=hid bus=1 ports=1
    // pid=0101 profile=" followed by ZANB_E2E_PROFILES + "/p.profile".
    return "id=" + id + " transport=" + transport + " bus=" + std::to_string(bus) + " ports=" + ports + " pid=" + pid +
           " profile=" + Profile(profile);
}

}  // namespace

Bytes Concat(const Bytes& a, const Bytes& b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::string SlotSocket(uint32_t slot)
{
    // For example, slot 3 gives "/tmp/.VRX_ZANB_3.sock".
    return "/tmp/.VRX_ZANB_" + std::to_string(slot) + ".sock";
}

std::string Profile(const std::string& name)
{
    return std::string(ZANB_E2E_PROFILES) + "/" + name + ".profile";
}

// ---------------------------------------------------------------- CConn

bool CConn::Connect(const std::string& path)
{
    // Any earlier connection is dropped first, so one CConn can be reconnected, as StartDaemon's
    // retry loop does with m_control.
    Close();
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // The memset leaves a terminating zero only if the path is shorter than sun_path, so a path of
    // sizeof(sun_path) bytes or more is refused.
    if (path.size() >= sizeof(addr.sun_path))
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // SOCK_CLOEXEC keeps this descriptor out of programs the test later forks and execs.
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Close sets m_fd back to -1, so IsOpen reports false after a failed connect.
        Close();
        return false;
    }
    return true;
}

void CConn::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

bool CConn::Send(const Bytes& data)
{
    size_t done = 0;
    while (m_fd >= 0 && done < data.size()) {
        // MSG_NOSIGNAL makes a send to a peer that has closed return an error instead of raising
        // SIGPIPE in the test process.
        const ssize_t n = send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // Interrupted sends are retried; any other error, or a send of zero bytes, fails the whole
        // call.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    // Sending an empty buffer on an open connection counts as success.
    return m_fd >= 0;
}

Bytes CConn::Recv(int ms)
{
    if (m_fd < 0)
        return Bytes();
    struct pollfd pfd = {m_fd, POLLIN, 0};
    // A time-out and a poll error both give an empty result, just as end of stream does.
    if (poll(&pfd, 1, ms) <= 0)
        return Bytes();
    // At most 8192 bytes are taken in one read; a longer reply needs further reads or RecvExactly.
    Bytes out(8192);
    // MSG_DONTWAIT is used because poll has already reported data or end of stream; recv returns 0
    // at end of stream, and the buffer is then cut to zero length.
    const ssize_t n = recv(m_fd, out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

Bytes CConn::RecvExactly(size_t n, int ms)
{
    Bytes out;
    // The deadline covers the whole loop: each Recv waits only for the time left. For example,
    // with ms 15000 and a first piece after 4000 ms, the next Recv waits at most about 11000 ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const Bytes piece = Recv(static_cast<int>(left.count()));
        // End of stream or a time-out stops early, so the result can be shorter than n; since Recv
        // takes up to 8192 bytes, it can also be longer.
        if (piece.empty())
            break;
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

Bytes CConn::Pending()
{
    return Recv(0);
}

bool CConn::WaitClosed(int ms)
{
    struct pollfd pfd = {m_fd, POLLIN, 0};
    if (m_fd < 0 || poll(&pfd, 1, ms) <= 0)
        return false;
    uint8_t byte;
    // MSG_PEEK leaves pending data unread; readable data (n > 0) gives false, and only end of
    // stream or a reset gives true.
    const ssize_t n = recv(m_fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    // A connection still waiting in a listen queue that goes away is reset rather than ended.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// ---------------------------------------------------------------- common socket

Bytes CommonRequest(const Bytes& request)
{
    // Each request uses a new connection, closed by the destructor on return; if connecting fails,
    // Send fails and the result is empty.
    CConn c(kCommonSocket);
    return c.Exchange(request);
}

std::vector<uint32_t> SlotList()
{
    // The header is a type byte and a two-byte big-endian length, the layout NameMessage builds;
    // here it is type 0 with the two-byte body FF FF.
    const Bytes reply = CommonRequest(B({0, 0, 2, 0xFF, 0xFF}));
    std::vector<uint32_t> slots;
    if (reply.size() < 5 || reply[0] != 0)
        return {0xFFFFFFFFu};
    // Slots are 4-byte values from offset 3 up to the 2-byte status. For example, a 13-byte reply
    // (header, two slots, 90 00) reads i = 3 and i = 7, since 11 <= 11. The 5-byte empty reply
    // reads none.
    for (size_t i = 3; i + 4 <= reply.size() - 2; i += 4) {
        uint32_t slot;
        std::memcpy(&slot, reply.data() + i, 4);  // host byte order on the wire
        slots.push_back(slot);
    }
    return slots;
}

uint32_t EventOffset()
{
    const Bytes reply = CommonRequest(B({7, 0, 2, 0xFF, 0xFF}));
    // 0xFFFFFFFF marks a failed or malformed reply.
    if (reply.size() != 9 || reply[0] != 7)
        return 0xFFFFFFFFu;
    // Unlike slot numbers, the offset is big-endian; e.g. 07 00 06 00 00 00 01 90 00 gives 1.
    return (uint32_t(reply[3]) << 24) | (uint32_t(reply[4]) << 16) | (uint32_t(reply[5]) << 8) | reply[6];
}

bool ParseEvent(const Bytes& reply, SEvent& out)
{
    // An event reply is 337 bytes: the header 05 01 4E (length 0x014E = 334), a 332-byte record,
    // and the status 90 00.
    if (reply.size() != 337 || reply[0] != 5 || reply[1] != 0x01 || reply[2] != 0x4E || reply[335] != 0x90 ||
        reply[336] != 0x00)
        return false;
    // Record fields are in host byte order: type at record offset 0, offset at 8, slot at 12. raw
    // keeps the whole record, so raw[331] is the marker byte AppendRequest writes.
    std::memcpy(&out.type, reply.data() + 3, 4);
    std::memcpy(&out.offset, reply.data() + 11, 4);
    std::memcpy(&out.slot, reply.data() + 15, 4);
    out.raw.assign(reply.begin() + 3, reply.begin() + 335);
    return true;
}

Bytes EventRequest(uint32_t filter, uint8_t noWait, uint32_t offset)
{
    // The 9-byte body holds the filter and the offset big-endian with noWait between them; e.g.
    // filter 1, noWait 0, offset 5 gives 04 00 09 00 00 00 01 00 00 00 00 05.
    return B({4, 0, 9, int(filter >> 24), int((filter >> 16) & 0xFF), int((filter >> 8) & 0xFF), int(filter & 0xFF),
              noWait, int(offset >> 24), int((offset >> 16) & 0xFF), int((offset >> 8) & 0xFF), int(offset & 0xFF)});
}

Bytes AppendRequest(uint32_t type, uint32_t slot, uint8_t marker)
{
    // Uses the same 332-byte record layout ParseEvent reads, with the header 06 01 4C (length
    // 332). The marker lets a test recognise its own record when it comes back.
    Bytes record(332, 0);
    std::memcpy(record.data(), &type, 4);
    std::memcpy(record.data() + 12, &slot, 4);
    record[331] = marker;
    return Concat(B({6, 0x01, 0x4C}), record);
}

std::vector<std::string> PlugLogLines()
{
    std::vector<std::string> lines;
    std::istringstream in(ReadText("/tmp/.ZANBUkeyLog/zanb_vrxkey_1.uklog"));
    for (std::string line; std::getline(in, line);) {
        // A trailing CR is removed first because it is not a base64 character.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Base64 yields 3 bytes per 4 characters, so line.size() + 4 bytes is ample.
        Bytes plain(line.size() + 4);
        const int n = EVP_DecodeBlock(plain.data(), reinterpret_cast<const unsigned char*>(line.data()),
                                      static_cast<int>(line.size()));
        if (n < 0) {
            // An undecodable line still adds an entry, so the line count matches the file.
            lines.push_back("<bad base64>");
            continue;
        }
        std::string text(reinterpret_cast<char*>(plain.data()), static_cast<size_t>(n));
        // EVP_DecodeBlock counts '=' padding as zero bytes of output; e.g. "QQ==" decodes to 'A'
        // followed by two zeros, trimmed here to "A".
        while (!text.empty() && text.back() == '\0')
            text.pop_back();
        lines.push_back(text);
    }
    return lines;
}

std::vector<std::string> ScriptTraceLines()
{
    std::vector<std::string> lines;
    std::istringstream in(ReadText(kScriptTrace));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------- fixture

void CDaemonTest::SetUp()
{
    // The re-execution in main sets the marker; run without it, the fixture would touch the real
    // /tmp and /opt.
    ASSERT_NE(nullptr, getenv(kInsideMarker)) << "the test must run in its own namespaces";
    // An external mkdir -p is used because the application folder lies several levels deep on the
    // fresh /opt.
    ASSERT_EQ(0, RunProgram({"/bin/mkdir", "-p", kAppDir}));
    ASSERT_TRUE(CopyFile(ZANB_E2E_DAEMON, kDaemon, 0755));
    ASSERT_TRUE(CopyFile(ZANB_E2E_SCRIPT, std::string(kAppDir) + "/openBrowser.sh", 0755));
    // Fails if the bus folder already exists, so each test starts with an empty one.
    ASSERT_EQ(0, mkdir(kBusFolder, 0700));
}

void CDaemonTest::TearDown()
{
    // With no daemon started (or one already killed), the leak checks and the kill are skipped.
    if (m_daemon <= 0)
        return;
    EXPECT_TRUE(DaemonAlive()) << "the daemon ended during the test";
    if (DaemonAlive() && m_control.IsConnected()) {
        // Every token leaves; then nothing of the bus may still be held.
        EXPECT_TRUE(m_control.Call("reset").ok);
        // reset removes every token; the empty slot list shows the daemon has seen all the
        // removals.
        EXPECT_TRUE(WaitSlots({}));
        EXPECT_TRUE(m_control.Wait("handles", 0, "eq")) << "leaked device handles";
        EXPECT_TRUE(m_control.Wait("claims", 0, "eq")) << "leaked interface claims";
        EXPECT_TRUE(m_control.Wait("devrefs", 0, "eq")) << "leaked device references";
        EXPECT_TRUE(m_control.Wait("contexts", 1, "eq")) << "only the hot-plug context may stay";
    }
    // Always SIGKILL, once the checks are done.
    KillDaemon(SIGKILL);
}

void CDaemonTest::PlugOffline(const std::string& id, const std::string& transport, int bus, const std::string& ports,
                              const std::string& profile, const std::string& pid)
{
    // vtokenctl writes the token straight into the state folder, so it is present when the daemon
    // first looks at the bus.
    std::vector<std::string> args = {ZANB_E2E_VTOKENCTL, "--state", kBusFolder, "plug"};
    std::istringstream words(Args(id, transport, bus, ports, profile, pid));
    // The Args string is split at spaces into separate argv words, so no value, the profile path
    // included, may contain a space.
    for (std::string w; words >> w;)
        args.push_back(w);
    ASSERT_EQ(0, RunProgram(args)) << "vtokenctl plug " << id;
}

void CDaemonTest::StartDaemon()
{
    m_daemon = SpawnDaemon();
    ASSERT_GT(m_daemon, 0);
    // Readiness means the common socket accepts a connection; the throwaway CConn closes again at
    // once.
    ASSERT_TRUE(WaitUntil([] {
        CConn c;
        return c.Connect(kCommonSocket);
    })) << "no common socket";
    // Dropped before reconnecting, so a connection kept from an earlier daemon cannot pass the
    // check.
    m_control.Close();
    ASSERT_TRUE(WaitUntil([this] { return m_control.Connect(kControlSocket); })) << "no bus control socket";
}

int CDaemonTest::RunSecondDaemon()
{
    const pid_t pid = SpawnDaemon();
    int status = 0;
    // Polled with WNOHANG until the deadline; a second daemon still running then is killed and
    // reaped, and the result is -1.
    if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void CDaemonTest::KillDaemon(int sig)
{
    if (m_daemon <= 0)
        return;
    // The control connection is closed first, while the daemon still exists.
    m_control.Close();
    kill(m_daemon, sig);
    // Reaping here removes the zombie; m_daemon = -1 makes TearDown and later calls do nothing.
    waitpid(m_daemon, nullptr, 0);
    m_daemon = -1;
}

bool CDaemonTest::DaemonAlive()
{
    // waitpid with WNOHANG returns 0 only for a child still running; a child that has ended is
    // reaped by this call, and later calls then get -1 and report false.
    return m_daemon > 0 && waitpid(m_daemon, nullptr, WNOHANG) == 0;
}

std::string CDaemonTest::Plug(const std::string& id, const std::string& transport, int bus, const std::string& ports,
                              const std::string& profile, const std::string& pid)
{
    const VToken::Control::SReply r = m_control.Call("plug " + Args(id, transport, bus, ports, profile, pid));
    EXPECT_TRUE(r.ok) << r.error;
    // On failure the non-fatal EXPECT is recorded and the name is empty.
    return r.ok ? r.Fields()["name"] : std::string();
}

void CDaemonTest::Unplug(const std::string& id)
{
    const VToken::Control::SReply r = m_control.Unplug(id);
    EXPECT_TRUE(r.ok) << r.error;
}

std::map<std::string, std::string> CDaemonTest::TokenState(const std::string& id)
{
    const VToken::Control::SReply r = m_control.Call("state id=" + id);
    // An unknown token or a failed call gives an empty map.
    return r.ok ? r.Fields() : std::map<std::string, std::string>();
}

long long CDaemonTest::TokenCounter(const std::string& id, const std::string& name)
{
    const auto state = TokenState(id);
    auto it = state.find(name);
    // -1 when the field is missing; std::stoll throws on a value that is not a number.
    return it == state.end() ? -1 : std::stoll(it->second);
}

bool CDaemonTest::WaitSlots(const std::vector<uint32_t>& slots)
{
    // The lists must be equal, order included.
    return WaitUntil([&] { return SlotList() == slots; });
}

}  // namespace E2E

// Each test process enters private mount, IPC and PID namespaces first (through unshare), so
// that fixed names under /tmp, the application folder, System V keys and every process it starts
// stay inside; then /tmp and /opt become empty tmpfs.
int main(int argc, char** argv)
{
    // Test listing runs directly, with no re-execution and no mounts.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    if (!listing && getenv(E2E::kInsideMarker) == nullptr) {
        char self[4096];
        // /proc/self/exe names this binary whatever argv[0] says; size - 1 leaves room for the
        // zero that readlink does not write.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0)
            return 1;
        self[n] = '\0';
        // Set before exec so the re-executed process inherits it and skips this branch.
        setenv(E2E::kInsideMarker, "1", 1);
        // --fork makes the test the first process of the new PID namespace, --mount-proc gives it
        // a matching /proc, and --propagation private keeps the tmpfs mounts below from reaching
        // the outer system.
        std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--mount"),
                                   const_cast<char*>("--ipc"), const_cast<char*>("--pid"),
                                   const_cast<char*>("--fork"), const_cast<char*>("--mount-proc"),
                                   const_cast<char*>("--propagation"), const_cast<char*>("private"), self};
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        // Returns only if exec failed.
        execvp("unshare", args.data());
        std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
        return 1;
    }
    if (!listing) {
        // mode=1777 makes /tmp writable by every user and sticky, so the test child that switches
        // to uid 65534 can still reach the sockets; /opt is 755.
        if (mount("e2e-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0 ||
            mount("e2e-opt", "/opt", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) {
            std::fprintf(stderr, "tmpfs: %s\n", std::strerror(errno));
            return 1;
        }
        // The daemon's children are reaped here: this process is the namespace's init.
        signal(SIGCHLD, SIG_DFL);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
