// A stand-in deliverable: a shared object linking the foundation that exports one function.
#include "QLB30/qlbcoll.h"

extern "C" __attribute__((visibility("default"))) void ProbeModule(void** heap, void** bufmgr, void** trace,
                                                                    void** emptyBlock)
{
    *heap = QLB::_qlbMemoryManager;
    *bufmgr = QLB::_qlbBufferManager;
    *trace = &QLB::qlbTraceGeneral;
    QLB::CStringA empty;
    *emptyBlock = empty.GetData();
}
