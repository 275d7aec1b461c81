// The module-wide lock of reference counts. This object file joins a module only when the
// module uses reference-counted objects.
#include "QLB30/qlbsmart.h"

namespace QLB {

CCriticalSection g_csTheadSafe;

void QlbTheadSafe_Enter()
{
    g_csTheadSafe.Enter();
}

void QlbTheadSafe_Leave()
{
    g_csTheadSafe.Leave();
}

namespace API {

uint32_t SafeIncrement(uint32_t* count)
{
    CAutoLock<CCriticalSection> lock(g_csTheadSafe);
    return ++*count;
}

uint32_t SafeDecrement(uint32_t* count)
{
    CAutoLock<CCriticalSection> lock(g_csTheadSafe);
    return --*count;
}

}  // namespace API
}  // namespace QLB
