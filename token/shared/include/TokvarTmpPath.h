// Names under /tmp: one rule, "/tmp/.<base>.<suffix>", for the daemon's sockets and the
// per-device cross-process mutexes.
#ifndef TOKVAR_TMP_PATH_H
#define TOKVAR_TMP_PATH_H

#include <cstddef>
#include <cstdint>

namespace Tokvar {

constexpr size_t TOKVAR_PATH_MAX = 1024;  // room of every path built here, NUL included

constexpr const char* TOKVAR_SUFFIX_SOCKET = "sock";
constexpr const char* TOKVAR_SUFFIX_SEMAPHORE = "sem";

// "/tmp/.<base>.<suffix>" into out; false (out emptied) when it does not fit or an argument is null.
bool GetTmpPath(char* out, size_t size, const char* base, const char* suffix);

// The daemon's socket of a slot: /tmp/.VRX_ZANB.sock for slot 0 (the common socket),
// /tmp/.VRX_ZANB_<slot>.sock for a token's slot.
bool GetSocketPath(char* out, size_t size, uint32_t slot);

// The name of a device's cross-process mutex: /tmp/.<device name>.sem.
bool GetSemaphorePath(char* out, size_t size, const char* devName);

}  // namespace Tokvar

#endif  // TOKVAR_TMP_PATH_H
