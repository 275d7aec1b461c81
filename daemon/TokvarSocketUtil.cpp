/*
 * Socket, signal and process helpers the daemon shares: an fcntl whole-file lock and the opener
 * for its lock file, the listening Unix socket, SIGPIPE and SIGCHLD handling, thread creation, two
 * send loops that never wait without a bound, and detached spawning of the outside script, whose
 * path is kept in a file-scope string. SendAllBounded builds on SendWithoutWaiting, adding a
 * deadline and an optional wake descriptor that cuts the wait short.
 */
#include "TokvarSocketUtil.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ClientSocket.h"
#include "TokvarDevTrace.h"
#include "TokvarTmpPath.h"

extern char** environ;

namespace FL {

CFileLock g_Filelock;

int CFileLock::Lock_Set(int fd, int type)
{
    struct flock lock;
    std::memset(&lock, 0, sizeof(lock));
    lock.l_type = static_cast<short>(type);
    lock.l_whence = SEEK_SET;
    // l_start and l_len are zero, so the lock covers the whole file; F_SETLK never waits, and a
    // lock held elsewhere or any other failure gives 1.
    return fcntl(fd, F_SETLK, &lock) == 0 ? 0 : 1;
}

// Probes with a write lock: F_GETLK sets l_type to F_UNLCK when the lock could be placed, so 3
// means another process holds a write lock, 4 a read lock, and 0 neither.
int CFileLock::Lock_Get(int fd, int* pid)
{
    struct flock lock;
    std::memset(&lock, 0, sizeof(lock));
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    fcntl(fd, F_GETLK, &lock);
    if (lock.l_type == F_RDLCK || lock.l_type == F_WRLCK) {
        if (pid != nullptr)
            *pid = lock.l_pid;
        return lock.l_type == F_RDLCK ? 4 : 3;
    }
    return 0;
}

int OpenLockFile(const char* path)
{
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
    // hanging on a FIFO before fstat rejects anything that is not a regular file.
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
        QLB_TRACE(g_DevSockTrace, 5, "Open File Err!!!:%d errinfo:%s!!!\n", errno, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        QLB_TRACE(g_DevSockTrace, 5, "Open File Err!!!: %s is not a plain file\n", path);
        close(fd);
        return -1;
    }
    // A daemon of another user must be able to open the file for its lock; the owner's mode
    // change is enough, others' attempts fail harmlessly.
    if (st.st_uid == geteuid())
        fchmod(fd, 0666);
    return fd;
}

}  // namespace FL

namespace Tokvar {

namespace {

// The default is the script name under TOKVAR_APP_DIR, until SetOutsideScriptPath replaces it.
std::string g_outsideScript = std::string(TOKVAR_APP_DIR) + TOKVAR_OUTSIDE_SCRIPT;

}  // namespace

bool CreateServerSocket(char* path, size_t size)
{
    // Only fills path with slot 0's socket path; no socket is made here.
    return GetSocketPath(path, size, 0);
}

int CreateListenSocket(const char* path, bool reuseAddress)
{
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    const size_t n = path != nullptr ? std::strlen(path) : 0;
    // The path must be shorter than sun_path so that the zeroed last byte stays a terminator.
    if (n == 0 || n >= sizeof(addr.sun_path))
        return -1;
    std::memcpy(addr.sun_path, path, n);

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QLB_TRACE(g_DevSockTrace, 7, "socket listen_fd:%d\n", fd);
    if (fd < 0) {
        QLB_TRACE(g_DevSockTrace, 5, "socket:%d errinfo:%s!!!\n", errno, strerror(errno));
        return -1;
    }
    const int on = reuseAddress ? 1 : 0;
    const char* failed = nullptr;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        failed = "setsockopt failed!!\n";
    } else {
        // A socket file left by an earlier run goes; bind makes a fresh one.
        unlink(path);
        QLB_TRACE(g_DevSockTrace, 7, "CreateServerSocket socketPath: %s\n", path);
        // The address length counts only the path's bytes after the family field.
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n)) != 0)
            failed = "bind failed!!\n";
        else if (listen(fd, 5) != 0)
            failed = "listen failed!!\n";
        else if (setnonblock(fd) != 0)
            failed = "failed to set server socket to non-blocking!!\n";
        else if (chmod(path, 0666) != 0)
            failed = "chmod failed!!\n";
    }
    if (failed != nullptr) {
        QLB_TRACE(g_DevSockTrace, 5, "%s: %s errno: %d\n", failed, strerror(errno), errno);
        close(fd);
        return -1;
    }
    return fd;
}

void sigroutine(int sig)
{
    if (sig != SIGPIPE)
        return;
    // Only async-signal-safe calls here, and errno as the interrupted code left it.
    const int saved = errno;
    static const char text[] = "Get a signal -- SIGPIPE\n";
    const ssize_t n = write(STDOUT_FILENO, text, sizeof(text) - 1);
    (void)n;
    errno = saved;
}

void InstallSignalHandlers()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    // SA_RESTART makes calls interrupted by SIGPIPE resume instead of failing with EINTR.
    sa.sa_handler = sigroutine;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
    // Outside scripts are never waited for: let the kernel reap them.
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &sa, nullptr);
}

int ThreadCreate(pthread_t* thread, int flags, void* (*start)(void*), void* arg)
{
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return rc;
    // Only bit 0 of flags is read, and it selects a detached thread; the result is a pthread error
    // number, and the attributes are destroyed either way.
    rc = pthread_attr_setdetachstate(&attr, (flags & 1) ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    if (rc == 0)
        rc = pthread_create(thread, &attr, start, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

int SendWithoutWaiting(int fd, const uint8_t* data, size_t length, size_t* sent)
{
    *sent = 0;
    while (*sent < length) {
        const ssize_t n = send(fd, data + *sent, length - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return -1;
    }
    return 0;
}

int SendAllBounded(int fd, const uint8_t* data, size_t length, int timeoutMs, int wakeFd)
{
    // For example, with timeoutMs 500 and 300 ms already spent blocked, the next poll waits at
    // most 200 ms.
    const int64_t deadline = QLB::API::MonotonicMs() + timeoutMs;
    size_t done = 0;
    while (done < length) {
        size_t sent = 0;
        if (SendWithoutWaiting(fd, data + done, length - done, &sent) != 0)
            return -1;
        done += sent;
        if (done == length)
            break;
        const int64_t left = deadline - QLB::API::MonotonicMs();
        if (left <= 0)
            return -1;
        struct pollfd pfd[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        // Without a wake descriptor, only fd is polled; a poll timeout loops back to one more
        // send, and then the deadline check ends it.
        const int rc = poll(pfd, wakeFd >= 0 ? 2 : 1, static_cast<int>(left));
        if (rc < 0 && errno != EINTR)
            return -1;
        // Readable data on wakeFd aborts the send with -1, whatever part was already sent.
        if (wakeFd >= 0 && (pfd[1].revents & POLLIN))
            return -1;
    }
    return 0;
}

pid_t SpawnDetached(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    // The child gets /dev/null as stdin and stdout, and stderr as a copy of stdout.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Whatever the daemon itself inherited stays behind too.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The script must not inherit the daemon's ignored or caught signals, nor its blocked ones.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    // POSIX_SPAWN_SETSID starts the child in a session of its own.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    char* const argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid = -1;
    // posix_spawn returns an error number rather than setting errno, so that number is what is
    // traced; the child is never waited for.
    const int rc = posix_spawn(&pid, path, &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        QLB_TRACE(g_DevSockTrace, 5, "spawn %s failed: %s\n", path, strerror(rc));
        return -1;
    }
    return pid;
}

void SetOutsideScriptPath(const char* path)
{
    // A null path becomes empty, which SpawnDetached refuses with -1.
    g_outsideScript = path != nullptr ? path : "";
}

const char* GetOutsideScriptPath()
{
    // The pointer stays valid only until the next SetOutsideScriptPath.
    return g_outsideScript.c_str();
}

}  // namespace Tokvar
