/*
 * Tests ClientSocket against a real listening Unix socket in a fresh temporary folder for each
 * test. The cases cover connecting, request framing, one-read replies, time-outs, a closed peer,
 * the path length limit, a missing daemon and cancellation, plus removal of a device mutex.
 * CListener is the server side, and Connect chains ClientInitSession, ClientSetupSession and
 * Accept so a test starts from an accepted connection.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ClientSocket.h"
#include "QLB30/unix/qlbunix.sync.h"
#include "TokvarTmpPath.h"
#include "qlbtest/privatens.h"

namespace {

// A listening Unix socket at a path of the test's choosing.
class CListener {
public:
    explicit CListener(const std::string& path) : m_path(path)
    {
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr;
        std::memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        // A socket file left from an earlier run would make bind fail.
        unlink(path.c_str());
        // A failed bind or listen leaves m_fd at -1, which Ok reports.
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_fd, 5) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~CListener()
    {
        if (m_peer >= 0)
            close(m_peer);
        if (m_fd >= 0)
            close(m_fd);
        unlink(m_path.c_str());
    }
    bool Ok() const { return m_fd >= 0; }
    int Accept()
    {
        m_peer = accept(m_fd, nullptr, nullptr);
        return m_peer;
    }
    void ClosePeer()
    {
        close(m_peer);
        m_peer = -1;
    }
    std::string ReadAll(size_t n)
    {
        std::string out(n, '\0');
        size_t got = 0;
        // Reads until n bytes have arrived or the peer closes or fails; the string is cut to what
        // arrived.
        while (got < n) {
            const ssize_t r = read(m_peer, &out[got], n - got);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }
    int Peer() const { return m_peer; }

private:
    std::string m_path;
    int m_fd = -1;
    int m_peer = -1;
};

class ClientSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/csockXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        m_dir = dir;
    }
    // rmdir succeeds only on an empty folder, so each listener's destructor must already have
    // unlinked its socket file.
    void TearDown() override { rmdir(m_dir.c_str()); }

    // A client connected to server, which has accepted it.
    void Connect(CListener& server, ClientSocket& client)
    {
        ASSERT_TRUE(server.Ok());
        ASSERT_EQ(0, client.ClientInitSession());
        ASSERT_EQ(0, client.ClientSetupSession((m_dir + "/s").c_str()));
        ASSERT_GE(server.Accept(), 0);
    }

    std::string m_dir;
};

}  // namespace

TEST_F(ClientSocketTest, ConnectsSendsFramesAndReceivesOneRead)
{
    CListener server(m_dir + "/s");
    ClientSocket client;
    Connect(server, client);
    // Both flags come from ClientSocket itself: close-on-exec from socket creation, and
    // non-blocking from ClientSetupSession.
    EXPECT_TRUE(fcntl(client.GetClientID(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(client.GetClientID(), F_GETFL) & O_NONBLOCK);

    const uint8_t name[] = {'a', 'b', 'c'};
    ASSERT_EQ(0, client.ClientSendMessage(TOKVAR_MSG_UKEYCOMMING, name, sizeof(name)));
    // The request header is the type, then the payload length as two big-endian bytes.
    EXPECT_EQ(std::string("\x02\x00\x03" "abc", 6), server.ReadAll(6));

    // A reply longer than the buffer: the first read takes what fits, the rest waits.
    const std::string reply = "0123456789";
    ASSERT_EQ(10, write(server.Peer(), reply.data(), reply.size()));
    uint8_t buffer[4];
    uint32_t length = sizeof(buffer);
    ASSERT_EQ(0, client.ClientRecvData(buffer, &length, 1000));
    EXPECT_EQ(4u, length);
    EXPECT_EQ(0, std::memcmp(buffer, "0123", 4));
    uint8_t rest[32];
    length = sizeof(rest);
    ASSERT_EQ(0, client.ClientRecvData(rest, &length, 1000));
    EXPECT_EQ("456789", std::string(reinterpret_cast<char*>(rest), length));

    // Nothing comes: the time-out result, no bytes.
    length = sizeof(rest);
    // Nothing is written, so the 20 ms limit runs out and no bytes are counted.
    EXPECT_EQ(-2, client.ClientRecvData(rest, &length, 20));
    EXPECT_EQ(0u, length);

    server.ClosePeer();
    length = sizeof(rest);
    // The closed peer makes the read return 0, which ends even a receive without limit.
    EXPECT_EQ(-1, client.ClientRecvData(rest, &length, ClientSocket::NO_TIME_LIMIT));
    // The send to the closed peer returns an error instead of raising SIGPIPE.
    EXPECT_NE(0, client.ClientSendData(name, sizeof(name)));
    EXPECT_EQ(0, client.ClientCloseSession());
    EXPECT_EQ(0, client.GetClientID());
    // The second close finds m_fd already 0 and does nothing.
    EXPECT_EQ(0, client.ClientCloseSession());
}

TEST_F(ClientSocketTest, PathLengthLimit)
{
    // sun_path holds 108 bytes: 107 characters and the terminating zero fit, 108 do not.
    std::string path = m_dir + "/";
    // Pads the path to exactly 107 characters.
    path += std::string(107 - path.size(), 'p');
    ASSERT_EQ(107u, path.size());
    {
        CListener server(path);
        ASSERT_TRUE(server.Ok());
        ClientSocket client;
        ASSERT_EQ(0, client.ClientInitSession());
        EXPECT_EQ(0, client.ClientSetupSession(path.c_str()));
        client.ClientCloseSession();
    }
    ClientSocket client;
    ASSERT_EQ(0, client.ClientInitSession());
    // 108 characters fail the length check before connect, and the descriptor is closed.
    EXPECT_EQ(1, client.ClientSetupSession((path + "q").c_str()));
    EXPECT_EQ(0, client.GetClientID());
}

TEST_F(ClientSocketTest, NoDaemonFailsAtOnceAndLeavesNoDescriptor)
{
    ClientSocket client;
    ASSERT_EQ(0, client.ClientInitSession());
    // Nothing listens at this path, so connect fails at once without waiting.
    EXPECT_EQ(1, client.ClientSetupSession((m_dir + "/absent").c_str()));
    EXPECT_EQ(0, client.GetClientID());
}

TEST_F(ClientSocketTest, CancelEndsReceiveWithoutLimit)
{
    CListener server(m_dir + "/s");
    ClientSocket client;
    Connect(server, client);
    int result = 1;
    std::thread waiter([&] {
        uint8_t buffer[8];
        uint32_t length = sizeof(buffer);
        result = client.ClientRecvData(buffer, &length, ClientSocket::NO_TIME_LIMIT);
    });
    // The flag may be set before or after the thread starts polling; either way the next empty
    // one-second slice returns -1.
    client.Cancal();
    waiter.join();  // ends within one slice of the flag, though the peer never writes
    EXPECT_EQ(-1, result);
    client.ClientCloseSession();
}

TEST(RemoveSemFile, ReleasesAndRemovesTheDeviceMutex)
{
    QLBTEST_REQUIRE_PRIVATE_NS();
    const char* dev = "2f91-0101-1-9-4-2.4";
    char name[Tokvar::TOKVAR_PATH_MAX];
    ASSERT_TRUE(Tokvar::GetSemaphorePath(name, sizeof(name), dev));
    {
        QLB::CMutexT<char> mutex;
        ASSERT_EQ(QLB::S_OK, mutex.Create(nullptr, false, name));
        // The named mutex is created and taken here, so RemoveSemFile has a held mutex to release.
        ASSERT_EQ(QLB::S_OK, mutex.TryWait());
    }
    EXPECT_EQ(0u, RemoveSemFile(dev));
    QLB::CMutexT<char> again;
    // After removal the name can no longer be opened, so a second RemoveSemFile fails at its first
    // step.
    EXPECT_NE(QLB::S_OK, again.Open(0, true, name));
    EXPECT_NE(0u, RemoveSemFile(dev));
}
