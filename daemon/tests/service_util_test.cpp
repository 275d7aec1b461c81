/*
 * Checks three daemon helpers against the real system: FL::OpenLockFile with the FL::g_Filelock
 * record lock, Tokvar::CreateListenSocket and Tokvar::SendAllBounded. The lock and socket tests
 * use fixed paths under /tmp and start with QLBTEST_REQUIRE_PRIVATE_NS, and the lock and send
 * tests fork a child to act as a second process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "TokvarSocketUtil.h"
#include "qlbtest/privatens.h"

namespace {

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(LockFile, RefusesLinksAndOtherFileKinds)
{
    QLBTEST_REQUIRE_PRIVATE_NS();
    std::ofstream("/tmp/victim") << "precious";
    chmod("/tmp/victim", 0600);
    // A lock path that is a symbolic link must be refused without touching the file it points to;
    // the mode and contents are checked afterwards.
    ASSERT_EQ(0, symlink("/tmp/victim", "/tmp/lock-link"));
    EXPECT_EQ(-1, FL::OpenLockFile("/tmp/lock-link"));
    struct stat st;
    ASSERT_EQ(0, stat("/tmp/victim", &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ("precious", ReadText("/tmp/victim"));

    ASSERT_EQ(0, mkfifo("/tmp/lock-fifo", 0600));
    EXPECT_EQ(-1, FL::OpenLockFile("/tmp/lock-fifo"));
    ASSERT_EQ(0, mkdir("/tmp/lock-dir", 0700));
    EXPECT_EQ(-1, FL::OpenLockFile("/tmp/lock-dir"));
}

TEST(LockFile, OneWriterAtATime)
{
    QLBTEST_REQUIRE_PRIVATE_NS();
    // A tight umask around the open, so the 0666 mode checked below shows that OpenLockFile sets
    // the mode itself.
    const mode_t old = umask(077);
    const int fd = FL::OpenLockFile("/tmp/test.lock");
    umask(old);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(0666u, st.st_mode & 07777) << "every user's daemon must be able to open it";
    ASSERT_EQ(0, FL::g_Filelock.Lock_Set(fd, F_WRLCK));

    // Another process sees the lock and its holder.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int mine = FL::OpenLockFile("/tmp/test.lock");
        int pid = 0;
        // In the child, Lock_Set returns 1 for a lock held elsewhere, and Lock_Get returns 3 with
        // the holder's pid, which must be the parent's.
        const bool refused = FL::g_Filelock.Lock_Set(mine, F_WRLCK) == 1;
        const bool held = FL::g_Filelock.Lock_Get(mine, &pid) == 3;
        _exit(refused && held && pid == getppid() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // A descriptor that could not be opened: the probe fails and reads as held.
    int pid = -1;
    EXPECT_EQ(3, FL::g_Filelock.Lock_Get(-1, &pid));
    close(fd);
}

TEST(ListenSocket, ReplacesStaleFileWithAnOpenSocket)
{
    QLBTEST_REQUIRE_PRIVATE_NS();
    std::ofstream("/tmp/.test.sock") << "stale";
    // A regular file left at the path is replaced by the socket, which must be 0666, close-on-exec
    // and non-blocking.
    const int fd = Tokvar::CreateListenSocket("/tmp/.test.sock", true);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(0, lstat("/tmp/.test.sock", &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0666u, st.st_mode & 0777);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);

    // A path longer than sockaddr_un can hold and one in a missing directory both fail with -1.
    EXPECT_EQ(-1, Tokvar::CreateListenSocket(("/tmp/" + std::string(120, 's')).c_str(), true));
    EXPECT_EQ(-1, Tokvar::CreateListenSocket("/tmp/no-such-folder/x.sock", true));
}

TEST(BoundedSend, GivesUpOnAPeerThatDoesNotRead)
{
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    const std::vector<uint8_t> big(4 << 20, 0x5A);
    // Nobody reads sv[1], so 4 MiB cannot all fit, and the send gives up with -1 once its bound of
    // 50 runs out.
    EXPECT_EQ(-1, Tokvar::SendAllBounded(sv[0], big.data(), big.size(), 50, -1));

    // A set wake descriptor ends the wait at once.
    const int wake = eventfd(1, EFD_CLOEXEC);
    EXPECT_EQ(-1, Tokvar::SendAllBounded(sv[0], big.data(), big.size(), 60000, wake));
    close(wake);

    // A reading peer gets everything.
    int drain[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, drain));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child closes its copy of drain[0] so its read loop sees end of file once the parent
        // closes its own copy after sending.
        close(drain[0]);
        size_t total = 0;
        std::vector<uint8_t> buf(65536);
        for (ssize_t n; (n = read(drain[1], buf.data(), buf.size())) > 0;)
            total += static_cast<size_t>(n);
        _exit(total == big.size() ? 0 : 1);
    }
    close(drain[1]);
    EXPECT_EQ(0, Tokvar::SendAllBounded(drain[0], big.data(), big.size(), 60000, -1));
    close(drain[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(0, WEXITSTATUS(status));
    close(sv[0]);
    close(sv[1]);
}
