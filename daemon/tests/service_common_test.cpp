/*
 * Drives a CCommonServer over its own libevent loop, feeding it requests through socket pairs and
 * checking the exact bytes it sends back and what it leaves in the shared event ring and device
 * store. Each test adds connections with Connect, writes a request and runs Pump, which turns the
 * single-threaded loop a few times so any reply is already in the client's socket when Available
 * reads it. The ring also holds the lists of waiting connections, so tests read its all-event and
 * plug-event lists to see who is waiting. TearDown closes the client ends, then destroys the
 * server before freeing the loop it was built on.
 */
#include <gtest/gtest.h>

#include <event2/event.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CDataManager.h"
#include "CEventStorage.h"
#include "CommonSocket.h"
#include "TokvarSocketUtil.h"
#include "qlbtest/bytes.h"
#include "qlbtest/privatens.h"
#include "qlbtest/wait.h"

namespace {

using QLBTest::B;
using QLBTest::Bytes;

bool WaitFor(const std::function<bool()>& done, int ms = 10000)
{
    return QLBTest::WaitUntil(done, ms);
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CommonSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLBTEST_REQUIRE_PRIVATE_NS();
        m_base = event_base_new();
        ASSERT_NE(nullptr, m_base);
        m_server.reset(new CCommonServer(m_base, m_ring, m_devices));
        // An empty script path, so no test starts an outside script unless it sets its own, as
        // PlugMessagesAreCheckedAndRunTheScript does.
        Tokvar::SetOutsideScriptPath("");
    }
    void TearDown() override
    {
        for (int fd : m_clients)
            close(fd);
        // The server goes before the loop because it was created on m_base.
        m_server.reset();
        if (m_base != nullptr)
            event_base_free(m_base);
    }

    // A client connection: the test's end of a socket pair whose other end the server serves.
    int Connect()
    {
        // Only the server end is handed over; the test keeps sv[0], which TearDown closes through
        // m_clients.
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        EXPECT_EQ(0, m_server->AddConnection(sv[1]));
        m_clients.push_back(sv[0]);
        return sv[0];
    }

    // Runs the loop until it has nothing left to do at once.
    void Pump()
    {
        // Each non-blocking pass handles only the events ready at its start, so work that one
        // callback queues, such as a reply to write or a waiter to wake, runs in a later pass;
        // eight passes leave room for such chains.
        for (int i = 0; i < 8; ++i)
            event_base_loop(m_base, EVLOOP_NONBLOCK);
    }

    // Writes the whole request in one call and returns whatever the server sent back; an empty
    // result means no reply at all.
    Bytes Exchange(int client, const Bytes& request)
    {
        EXPECT_EQ(static_cast<ssize_t>(request.size()), write(client, request.data(), request.size()));
        Pump();
        return Available(client);
    }

    // What the server has sent to a client so far (the loop is single-threaded: it is all there).
    static Bytes Available(int client)
    {
        Bytes out(4096);
        // MSG_DONTWAIT makes a connection without a reply return at once; a failed or empty read
        // yields an empty buffer rather than a negative size, and a reply over 4096 bytes would be
        // cut off.
        const ssize_t n = recv(client, out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

    // A type 6 request carrying a zeroed record with the given type and slot, offset 0x55 and a
    // marker byte at data[315]; replies later show offset 1, not 0x55, so the stored record gets
    // its offset from the ring.
    static Bytes AppendRequest(u32 type, u32 slot, u8 marker)
    {
        _TOKVAR_EVENT_INFO r;
        std::memset(&r, 0, sizeof(r));
        r.type = type;
        r.slot = slot;
        r.offset = 0x55;
        r.data[315] = marker;
        Bytes out = B({6, 1, 0x4C});
        out.insert(out.end(), reinterpret_cast<u8*>(&r), reinterpret_cast<u8*>(&r) + sizeof(r));
        return out;
    }

    // A 337-byte reply is three header bytes, the record and two closing bytes; any other length
    // gives an all-zero record, so field checks fail instead of reading past the reply.
    static _TOKVAR_EVENT_INFO EventOf(const Bytes& reply)
    {
        _TOKVAR_EVENT_INFO r;
        std::memset(&r, 0, sizeof(r));
        if (reply.size() == 337)
            std::memcpy(&r, reply.data() + 3, sizeof(r));
        return r;
    }

    event_base* m_base = nullptr;
    CEventStorage m_ring;
    CDevStorage m_devices;
    std::unique_ptr<CCommonServer> m_server;
    std::vector<int> m_clients;
};

// The five-byte reply carrying no record that many request types get, from test requests to
// refused plug messages.
const Bytes kEmptyEvent = {0x05, 0x00, 0x02, 0x90, 0x00};

}  // namespace

TEST_F(CommonSocketTest, RepliesToEveryRequestType)
{
    const int c = Connect();
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    // Requests are a type byte, a high and a low length byte and the payload; for type 4 the
    // payload is read here as a four-byte filter, a no-wait byte and a four-byte offset. An empty
    // expected reply means the server must stay silent. All cases share one connection, so a case
    // that dropped it would make every later case fail too.
    const Case cases[] = {
        {"slot list, none", B({0, 0, 2, 0xFF, 0xFF}), B({0x00, 0x00, 0x02, 0x90, 0x00})},
        {"slot exists", B({1, 0, 4, 0, 0, 0, 1}), B({0x01, 0x00, 0x03, 0x00, 0x90, 0x00})},
        {"short exist reads zeros", B({1}), B({0x01, 0x00, 0x03, 0x00, 0x90, 0x00})},
        {"offset", B({7, 0, 2, 0xFF, 0xFF}), B({0x07, 0x00, 0x06, 0, 0, 0, 0, 0x90, 0x00})},
        {"test 1", B({9, 0, 1, 0xAB}), kEmptyEvent},
        {"test 2", B({16}), kEmptyEvent},
        {"no-wait, nothing new", B({4, 0, 9, 0, 0, 0, 0, 1, 0, 0, 0, 0}), B({0x08, 0x00, 0x03, 0x00, 0x90, 0x00})},
        {"other no-wait flag", B({4, 0, 9, 0, 0, 0, 0, 2, 0, 0, 0, 0}), B({0x08, 0x00, 0x03, 0x00, 0x90, 0x00})},
        {"offset outside the ring", B({4, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 64}), B({0x08, 0x00, 0x03, 0x00, 0x90, 0x00})},
        {"removal of an unknown name", B({3, 0, 4, '2', 'f', '9', '1'}), kEmptyEvent},
        {"arrival without a name", B({2}), kEmptyEvent},
        {"reply type 5", B({5, 0, 0}), Bytes()},
        {"reply type 8", B({8, 0, 0}), Bytes()},
        {"unknown 10", B({10}), Bytes()},
        {"unknown 255", B({255, 1, 2, 3}), Bytes()},
    };
    for (const Case& k : cases)
        EXPECT_EQ(k.reply, Exchange(c, k.request)) << k.what;
    // None of them recorded an event, and the connection survived all.
    EXPECT_EQ(0u, m_ring.GetMaxOffset());
    EXPECT_EQ(1u, m_server->ConnectionCount());
}

// One connection waits with filter 0 and one with the plug filter, set in the last filter byte; a
// CERTADD record then wakes only the first, since the plug filter skips client records.
TEST_F(CommonSocketTest, AppendedRecordReachesAllEventWaitersOnly)
{
    const int all = Connect();
    const int plug = Connect();
    const int sender = Connect();
    // A waiting request sends nothing back yet; its answer comes when a record is appended.
    EXPECT_TRUE(Exchange(all, B({4, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0})).empty());
    EXPECT_TRUE(Exchange(plug, B({4, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0})).empty());

    // The sender itself gets the empty-event reply; the record goes to the waiter.
    EXPECT_EQ(kEmptyEvent, Exchange(sender, AppendRequest(TOKVAR_EVENT_CERTADD, 4, 0xA5)));
    const Bytes got = Available(all);
    ASSERT_EQ(337u, got.size());
    EXPECT_EQ(B({0x05, 0x01, 0x4E}), Bytes(got.begin(), got.begin() + 3));
    EXPECT_EQ(B({0x90, 0x00}), Bytes(got.end() - 2, got.end()));
    const _TOKVAR_EVENT_INFO r = EventOf(got);
    EXPECT_EQ(TOKVAR_EVENT_CERTADD, r.type);
    EXPECT_EQ(4u, r.slot);
    // Offset 1, not the 0x55 of the request: the ring's position after this first record.
    EXPECT_EQ(1u, r.offset);
    EXPECT_EQ(0xA5, r.data[315]);
    EXPECT_TRUE(Available(plug).empty());

    // A waiter gets one record and then waits no more; the plug waiter still does.
    Exchange(sender, AppendRequest(TOKVAR_EVENT_CERTDEL, 4, 0));
    EXPECT_TRUE(Available(all).empty());
    EXPECT_TRUE(m_ring.GetAllEventList().IsEmpty());
    EXPECT_EQ(1u, m_ring.GetPlugEventList().GetCount());

    // Reading behind with the offset each record names.
    const Bytes first = Exchange(all, B({4, 0, 9, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(1u, EventOf(first).offset);
    // Sending the offset the first record carried, 1, returns the second record, whose offset 2
    // would in turn fetch a third.
    const Bytes second = Exchange(all, B({4, 0, 9, 0, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(TOKVAR_EVENT_CERTDEL, EventOf(second).type);
    EXPECT_EQ(2u, EventOf(second).offset);
}

TEST_F(CommonSocketTest, ClosedConnectionLeavesTheWaitingLists)
{
    const int waiter = Connect();
    Exchange(waiter, B({4, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    Exchange(waiter, B({4, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
    ASSERT_EQ(1u, m_ring.GetAllEventList().GetCount());
    ASSERT_EQ(1u, m_ring.GetPlugEventList().GetCount());
    // Closing the client end is how the server sees the hang-up; the descriptor leaves m_clients
    // so TearDown does not close a number that is reused below.
    close(waiter);
    m_clients.erase(std::find(m_clients.begin(), m_clients.end(), waiter));
    // The pump lets the server read end of file and drop the connection together with both of its
    // waits.
    Pump();
    EXPECT_EQ(0u, m_server->ConnectionCount());
    EXPECT_TRUE(m_ring.GetAllEventList().IsEmpty());
    EXPECT_TRUE(m_ring.GetPlugEventList().IsEmpty());

    // The next connection very likely reuses the descriptor: it must not receive the old wait.
    const int next = Connect();
    const int sender = Connect();
    Exchange(sender, AppendRequest(TOKVAR_EVENT_CERTADD, 1, 0));
    // The append could reach next only if the closed connection's wait had passed to the new
    // connection on the same descriptor.
    EXPECT_TRUE(Available(next).empty());
}

TEST_F(CommonSocketTest, ClientThatNeverReadsIsDroppedWithoutStallingTheLoop)
{
    const int slow = Connect();
    const int size = 4096;
    // A small receive buffer, so the server's unread replies fill the socket after fewer requests.
    setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    const int other = Connect();
    const Bytes offsetRequest = B({7, 0, 2, 0xFF, 0xFF});
    const int fill = 20000;
    // Sends requests without ever reading, running the loop after each so the server keeps trying
    // to reply, until slow is dropped or 20000 requests have gone.
    for (int i = 0; i < fill && m_server->ConnectionCount() == 2; ++i) {
        ASSERT_EQ(static_cast<ssize_t>(offsetRequest.size()), write(slow, offsetRequest.data(), offsetRequest.size()));
        Pump();
    }
    EXPECT_EQ(1u, m_server->ConnectionCount());
    // The other connection is still answered at once, so the full socket did not block the loop.
    EXPECT_EQ(B({0x07, 0x00, 0x06, 0, 0, 0, 0, 0x90, 0x00}), Exchange(other, offsetRequest));
}

TEST_F(CommonSocketTest, PlugMessagesAreCheckedAndRunTheScript)
{
    // The script lists its own descriptors into a temporary file and renames it, so the test never
    // reads a half-written list.
    std::ofstream("/tmp/script.sh") << "#!/bin/sh\nls /proc/self/fd > /tmp/script-fds.tmp\n"
                                       "mv /tmp/script-fds.tmp /tmp/script-fds\n";
    chmod("/tmp/script.sh", 0755);
    Tokvar::SetOutsideScriptPath("/tmp/script.sh");
    const int hotplug = Connect();

    const std::string tooLong(100, '1');
    // Empty, 100 characters long, path-like, upper-case, with a space and with a slash: each gets
    // the empty-event reply and must start nothing.
    const std::vector<std::string> badNames = {"", tooLong, "../../etc", "2F91-0101", "2f91 0101", "2f91/x"};
    for (const std::string& name : badNames) {
        Bytes request = B({2, 0, static_cast<int>(name.size())});
        request.insert(request.end(), name.begin(), name.end());
        EXPECT_EQ(kEmptyEvent, Exchange(hotplug, request)) << name;
    }
    struct stat st;
    EXPECT_NE(0, stat("/tmp/script-fds", &st)) << "refused names start nothing";

    // A well-formed name of a device that is not on the bus: answered, nothing recorded, and the
    // script runs all the same, inheriting none of the daemon's descriptors.
    const std::string name = "2f91-0101-1-9-4-2.4";
    Bytes request = B({2, 0, static_cast<int>(name.size())});
    request.insert(request.end(), name.begin(), name.end());
    EXPECT_EQ(kEmptyEvent, Exchange(hotplug, request));
    EXPECT_EQ(0u, m_ring.GetMaxOffset());
    EXPECT_EQ(0, m_devices.IsExistDev(QLB::CStringA(name.c_str())));
    // The test polls for the result file, up to the ten seconds WaitFor allows by default.
    ASSERT_TRUE(WaitFor([] { return access("/tmp/script-fds", F_OK) == 0; }));
    std::istringstream fds(ReadText("/tmp/script-fds"));
    std::vector<int> open;
    for (int fd; fds >> fd;)
        open.push_back(fd);
    // 0-2 on /dev/null, plus the one ls uses for the listing itself.
    ASSERT_GE(open.size(), 3u);
    EXPECT_LE(open.size(), 4u);
    // Any number above 3 would be a daemon descriptor that leaked into the script.
    for (int fd : open)
        EXPECT_LE(fd, 3) << "inherited descriptor";
}

TEST_F(CommonSocketTest, PlugMessagesOfOtherProcessesAreIgnored)
{
    // A connection whose peer is another process: that process makes the socket pair and hands
    // both ends over, so the peer credentials name it.
    int channel[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel));
    // The child creates the pair and sends both ends back over channel in one SCM_RIGHTS message
    // with a single data byte, then exits with a status naming the step that failed.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            _exit(1);
        char byte = 0;
        struct iovec iov = {&byte, 1};
        char control[CMSG_SPACE(sizeof(sv))] = {};
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(sv));
        std::memcpy(CMSG_DATA(c), sv, sizeof(sv));
        _exit(sendmsg(channel[1], &msg, 0) == 1 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // Status 0 means sendmsg sent the byte together with both descriptors.
    ASSERT_EQ(0, WEXITSTATUS(status));
    char byte;
    struct iovec iov = {&byte, 1};
    int sv[2];
    char control[CMSG_SPACE(sizeof(sv))] = {};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // MSG_CMSG_CLOEXEC marks both received descriptors close-on-exec, like the pairs made with
    // SOCK_CLOEXEC elsewhere.
    ASSERT_EQ(1, recvmsg(channel[0], &msg, MSG_CMSG_CLOEXEC));
    std::memcpy(sv, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof(sv));
    close(channel[0]);
    close(channel[1]);
    // The server end now belongs to the server, while its peer credentials still name the child
    // that created the pair.
    ASSERT_EQ(0, m_server->AddConnection(sv[1]));
    m_clients.push_back(sv[0]);

    const std::string name = "2f91-0101-1-9-4-2.4";
    for (int type : {TOKVAR_MSG_UKEYCOMMING, TOKVAR_MSG_UKEYREMOVE}) {
        Bytes request = B({type, 0, static_cast<int>(name.size())});
        request.insert(request.end(), name.begin(), name.end());
        // Both plug message types get no reply at all, and the check after the loop shows no
        // record was appended.
        EXPECT_TRUE(Exchange(sv[0], request).empty()) << type;
    }
    EXPECT_EQ(0u, m_ring.GetMaxOffset());
    // Everything else is served to it as to anyone.
    EXPECT_EQ(B({0x07, 0x00, 0x06, 0, 0, 0, 0, 0x90, 0x00}), Exchange(sv[0], B({7, 0, 2, 0xFF, 0xFF})));
}

TEST_F(CommonSocketTest, AcceptingResumesAfterRunningOutOfDescriptors)
{
    // The server listens on a real path here, so the client below goes through accept.
    ASSERT_EQ(0, m_server->Listen("/tmp/.accept-test.sock"));
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/tmp/.accept-test.sock");
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    m_clients.push_back(client);

    // No descriptor number left below the limit: the accept fails with EMFILE.
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    struct rlimit tight = saved;
    // With the soft limit equal to that number no descriptor is free below it, so the next accept
    // fails with EMFILE.
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    Pump();
    // The limit is restored right after one pump so the rest of the test does not run short of
    // descriptors.
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_EQ(0u, m_server->ConnectionCount());

    // Once descriptors are free again the waiting client is taken after the pause.
    EXPECT_TRUE(WaitFor([this] {
        event_base_loop(m_base, EVLOOP_NONBLOCK);
        return m_server->ConnectionCount() == 1;
    }));
    EXPECT_EQ(B({0x07, 0x00, 0x06, 0, 0, 0, 0, 0x90, 0x00}), Exchange(client, B({7, 0, 2, 0xFF, 0xFF})));
}
