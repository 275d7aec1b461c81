// A memory manager for tests: counts requests and fails on demand.
#ifndef QLB_TESTS_TESTHEAP_H
#define QLB_TESTS_TESTHEAP_H

#include <cstdlib>

#include "QLB30/qlbmem.h"

class CTestHeap : public QLB::IQlbMemMgr {
public:
    int allocations = 0;
    int reallocations = 0;
    size_t lastRequest = 0;
    int failAfter = -1;  // requests still granted before every later one fails; -1: never fail

    void* Allocate(size_t bytes) override
    {
        if (Refuse())
            return nullptr;
        ++allocations;
        lastRequest = bytes;
        return std::malloc(bytes);
    }
    void Free(void* p) override { std::free(p); }
    void* Reallocate(void* p, size_t bytes) override
    {
        if (Refuse())
            return nullptr;
        ++reallocations;
        lastRequest = bytes;
        return std::realloc(p, bytes);
    }
    size_t GetSize(void*) override { return 0; }

private:
    bool Refuse()
    {
        if (failAfter == 0)
            return true;
        if (failAfter > 0)
            --failAfter;
        return false;
    }
};

#endif  // QLB_TESTS_TESTHEAP_H
