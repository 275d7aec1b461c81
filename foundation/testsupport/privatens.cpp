/*
 * Moves the process into new mount and IPC namespaces with a fresh tmpfs on /tmp, creating a user
 * namespace first when the plain unshare is refused. The outcome is kept in file-level state:
 * g_private marks success, g_userns the user-namespace route, and g_error the last failure, which
 * the query functions return.
 */
#include "qlbtest/privatens.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace QlbTest {

namespace {

bool g_private = false;
bool g_userns = false;
// PrivateNamespaceError reports this text until a call succeeds and clears it.
std::string g_error = "EnterPrivateNamespaces was not called";

bool WriteFile(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

bool Fail(std::string* error, const char* what)
{
    g_error = std::string(what) + ": " + std::strerror(errno);
    if (error)
        *error = g_error;
    return false;
}

}  // namespace

bool EnterPrivateNamespaces(std::string* error)
{
    // Calls after a success do nothing.
    if (g_private)
        return true;
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
        // Without privileges: a user namespace of our own grants them inside it.
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC) != 0)
            return Fail(error, "unshare");
        // The kernel lets an unprivileged process write gid_map only after setgroups is denied.
        // This write's result is not checked.
        WriteFile("/proc/self/setgroups", "deny");
        // Maps id 0 inside to the caller's effective ids, one id each, so the process is root
        // inside and may mount.
        if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return Fail(error, "id maps");
        g_userns = true;
    }
    // Making every mount private keeps the tmpfs below from propagating to the outer mount
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail(error, "mount --make-rprivate /");
    if (mount("qlbtest", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return Fail(error, "mount tmpfs /tmp");
    g_private = true;
    g_error.clear();
    return true;
}

bool InPrivateNamespaces()
{
    return g_private;
}

const std::string& PrivateNamespaceError()
{
    return g_error;
}

bool CanSwitchUser()
{
    // Root inside a user namespace created here cannot switch to other real users, so it does not
    // count.
    return geteuid() == 0 && !g_userns;
}

}  // namespace QlbTest
