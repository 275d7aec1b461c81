/*
 * Builds /tmp names from one pattern, "/tmp/.<base>.<suffix>", and empties out on any failure so a
 * caller never sees a partial path.
 */
#include "TokvarTmpPath.h"

#include <cstdio>

namespace Tokvar {

namespace {

constexpr const char* X_TMP_FOLDER = "/tmp";
constexpr const char* X_BASE_FIRST = "VRX";
constexpr const char* X_BASE_SECOND = "ZANB";

bool X_Fits(int n, size_t size)
{
    return n >= 0 && static_cast<size_t>(n) < size;
}

}  // namespace

bool GetTmpPath(char* out, size_t size, const char* base, const char* suffix)
{
    if (out == nullptr || size == 0)
        return false;
    // snprintf's wanted length must be below size, so a path that had to be cut counts as a
    // failure.
    if (base == nullptr || suffix == nullptr || !X_Fits(std::snprintf(out, size, "%s/.%s.%s", X_TMP_FOLDER, base, suffix), size)) {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool GetSocketPath(char* out, size_t size, uint32_t slot)
{
    char base[64];
    // Example: slot 0 gives base VRX_ZANB and /tmp/.VRX_ZANB.sock; slot 3 gives
    // /tmp/.VRX_ZANB_3.sock.
    const int n = slot == 0 ? std::snprintf(base, sizeof(base), "%s_%s", X_BASE_FIRST, X_BASE_SECOND)
                            : std::snprintf(base, sizeof(base), "%s_%s_%u", X_BASE_FIRST, X_BASE_SECOND, slot);
    if (!X_Fits(n, sizeof(base))) {
        if (out != nullptr && size != 0)
            out[0] = '\0';
        return false;
    }
    return GetTmpPath(out, size, base, TOKVAR_SUFFIX_SOCKET);
}

bool GetSemaphorePath(char* out, size_t size, const char* devName)
{
    return GetTmpPath(out, size, devName, TOKVAR_SUFFIX_SEMAPHORE);
}

}  // namespace Tokvar
