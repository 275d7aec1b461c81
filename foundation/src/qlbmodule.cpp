// The module's default managers. Every deliverable that links the foundation gets its own
// copy of these objects (they are hidden), all constant-initialised.
#include "QLB30/qlbmem.h"

namespace QLB {

CCRTHeap g_heapmgr;
CQlbBufferMgr g_bufmgr(&g_heapmgr);
IQlbMemMgr* _qlbMemoryManager = &g_heapmgr;
IQlbBufferMgr* _qlbBufferManager = &g_bufmgr;

}  // namespace QLB
