// Helpers shared by the foundation tests.
#ifndef QLB_TESTS_TESTUTIL_H
#define QLB_TESTS_TESTUTIL_H

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "QLB30/qlbmem.h"

// The code of the CQlbException that f raises, S_OK when it raises none.
inline QLB::HRESULT CodeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const QLB::CQlbException& e) {
        return e.GetCode();
    }
    return QLB::S_OK;
}

// A memory manager that counts requests and fails on demand.
class CTestHeap : public QLB::IQlbMemMgr {
public:
    int allocations = 0;
    int reallocations = 0;
    size_t lastRequest = 0;
    int failAfter = -1;  // requests still granted before every later one fails; -1: never fail
    int freedWithSecret = 0;  // blocks handed back still holding kSecret
    static constexpr const char* kSecret = "SECRET-PIN";

    void* Allocate(size_t bytes) override
    {
        if (Refuse())
            return nullptr;
        ++allocations;
        lastRequest = bytes;
        return std::malloc(bytes);
    }
    void Free(void* p) override
    {
        if (p != nullptr && memmem(p, malloc_usable_size(p), kSecret, std::strlen(kSecret)) != nullptr)
            ++freedWithSecret;
        std::free(p);
    }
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

#endif  // QLB_TESTS_TESTUTIL_H
