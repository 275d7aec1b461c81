// The daemon's process and socket helpers: the single-instance lock, signals, listening
// sockets, bounded sends and the outside script.
#ifndef ZANB_DAEMON_TOKVARSOCKETUTIL_H
#define ZANB_DAEMON_TOKVARSOCKETUTIL_H

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace FL {

// The whole-file record lock that keeps a second daemon from starting.
class CFileLock {
public:
    CFileLock() {}
    ~CFileLock() {}
    // 0 when the lock was placed, 1 when it was refused.
    int Lock_Set(int fd, int type);
    // 3 a write lock is held (or the probe failed), 4 a read lock, 0 none; *pid gets the holder.
    int Lock_Get(int fd, int* pid);
};

extern CFileLock g_Filelock;

// Opens or creates the lock file without following a link and only when it is a plain file,
// and makes it writable by every user's daemon; the descriptor (close-on-exec) or -1.
int OpenLockFile(const char* path);

}  // namespace FL

namespace Tokvar {

constexpr const char* TOKVAR_LOCK_FILE = "/tmp/MonitorApp_ZANB.lock";
constexpr const char* TOKVAR_APP_DIR = "/opt/apps/com.vrx.uoszanb/files/bin/";
constexpr const char* TOKVAR_OUTSIDE_SCRIPT = "openBrowser.sh";

// Exit status of a daemon that finds another one running (or cannot open its lock file).
constexpr int TOKVAR_EXIT_ALREADY_RUNNING = 2;

// Writes the common socket's path, /tmp/.VRX_ZANB.sock, into path (size bytes); false when it
// does not fit.
bool CreateServerSocket(char* path, size_t size);

// A listening Unix socket at path (any old file there is removed first): close-on-exec,
// non-blocking, backlog 5, file mode 0666. The descriptor, or -1 with nothing left open.
int CreateListenSocket(const char* path, bool reuseAddress);

// The SIGPIPE handler: a write to a closed connection must not end the daemon.
void sigroutine(int sig);
void InstallSignalHandlers();

// pthread_create with the detach state flags & 1; 0 or the pthread error.
int ThreadCreate(pthread_t* thread, int flags, void* (*start)(void*), void* arg);

// Sends what the socket takes now without waiting; *sent counts the bytes out (less than length
// when the socket is full). 0, or -1 when the connection failed.
int SendWithoutWaiting(int fd, const uint8_t* data, size_t length, size_t* sent);

// Sends every byte, waiting at most timeoutMs in all for the peer to take them, and giving up
// at once when wakeFd (if not -1) becomes readable. 0 sent; -1 failed, timed out or woken.
int SendAllBounded(int fd, const uint8_t* data, size_t length, int timeoutMs, int wakeFd);

// Starts the program at path in the background with no arguments, its input and output on
// /dev/null and default signal dispositions; the daemon does not wait for it. The child's pid,
// or -1.
pid_t SpawnDetached(const char* path);

// The outside script of the application folder, started for every arrival notice. Tests point
// it elsewhere or switch it off with an empty path.
void SetOutsideScriptPath(const char* path);
const char* GetOutsideScriptPath();

}  // namespace Tokvar

#endif  // ZANB_DAEMON_TOKVARSOCKETUTIL_H
