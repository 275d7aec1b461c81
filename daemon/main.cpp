// MonitorApp_ZANB: the one process on the machine that owns the USB tokens. It takes the
// single-instance lock, serves the common socket on the main thread's event loop and leaves
// USB hot-plug to a detached thread. It runs until a signal ends it.
#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "CDataManager.h"
#include "CEventStorage.h"
#include "ClientSocket.h"
#include "CommonSocket.h"
#include "HotPlug.h"
#include "TokvarDevTrace.h"
#include "TokvarSocketUtil.h"
#include "TokvarTmpPath.h"

namespace {

// 0 to go on (with or without the lock), or the exit status of a daemon that must not run.
int X_TakeSingleInstanceLock()
{
    const int fd = FL::OpenLockFile(Tokvar::TOKVAR_LOCK_FILE);
    if (FL::g_Filelock.Lock_Set(fd, F_WRLCK) == 0)
        return 0;  // the descriptor stays open for the life of the process: it holds the lock
    QLB_TRACE(g_DevSockTrace, 5, "Set write lock filed errno =%d!!!", errno);
    int pid = 0;
    const int held = FL::g_Filelock.Lock_Get(fd, &pid);
    if (held == 3) {
        QLB_TRACE(g_DevSockTrace, 5, "Write lock already set by Pid = %d !!!", pid);
        if (fd >= 0)
            close(fd);
        return Tokvar::TOKVAR_EXIT_ALREADY_RUNNING;
    }
    QLB_TRACE(g_DevSockTrace, 5, "Get write lock  GetLock ret = %d !!!", held);
    return 0;
}

}  // namespace

int main(int, char**)
{
    const int refused = X_TakeSingleInstanceLock();
    if (refused != 0)
        return refused;
    Tokvar::InstallSignalHandlers();
    ClientSocket::SetTraceCategory(&g_DevSockTrace);

    char path[Tokvar::TOKVAR_PATH_MAX];
    if (!Tokvar::CreateServerSocket(path, sizeof(path)))
        return -1;
    event_base* base = event_base_new();
    if (base == nullptr)
        return -1;
    CCommonServer server(base, CEventStorage::Instance(), CDevStorage::Instance());
    if (server.Listen(path) != 0)
        return -1;

    pthread_t thread;
    if (Tokvar::ThreadCreate(&thread, 1, devicePlugThread, nullptr) != 0)
        QLB_TRACE(g_DevSockTrace, 3, "hot-plug thread not started: no token will be registered\n");
    event_base_dispatch(base);
    // The detached hot-plug thread still uses the slot table: no static destructor may run.
    _exit(0);
}
