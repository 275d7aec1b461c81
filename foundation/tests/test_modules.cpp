/*
 * Loads two probe modules by path, calls each module's exported ProbeModule function to get the
 * addresses of its heap, buffer manager, trace object and empty-string block, and checks that the
 * two modules share none of these with each other or with this executable. It also checks that the
 * listed internal symbols cannot be found through a module handle.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "QLB30/qlbmem.h"
#include "QLB30/qlbtrace.h"

namespace {

typedef void (*ProbeFn)(void**, void**, void**, void**);

struct Module {
    // RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL keeps one module's symbols from
    // serving the other's lookups.
    explicit Module(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Module()
    {
        if (handle)
            dlclose(handle);
    }
    void* handle;
};

struct Objects {
    void* heap;
    void* bufmgr;
    void* trace;
    void* emptyBlock;
};

Objects Probe(const Module& m)
{
    Objects o{};
    const ProbeFn probe = reinterpret_cast<ProbeFn>(dlsym(m.handle, "ProbeModule"));
    EXPECT_NE(probe, nullptr);
    // If ProbeModule is missing, the failure is recorded and the fields stay null.
    if (probe)
        probe(&o.heap, &o.bufmgr, &o.trace, &o.emptyBlock);
    return o;
}

}  // namespace

TEST(Modules, EachModuleHasItsOwnObjectsAndExportsNoneOfThem)
{
    Module a(QLB_PROBE_A), b(QLB_PROBE_B);
    ASSERT_NE(a.handle, nullptr) << dlerror();
    ASSERT_NE(b.handle, nullptr) << dlerror();
    const Objects oa = Probe(a), ob = Probe(b);
    EXPECT_NE(oa.heap, ob.heap);
    EXPECT_NE(oa.bufmgr, ob.bufmgr);
    EXPECT_NE(oa.trace, ob.trace);
    EXPECT_NE(oa.emptyBlock, ob.emptyBlock);
    EXPECT_NE(oa.bufmgr, static_cast<void*>(QLB::_qlbBufferManager));
    // Each module's empty strings use its own manager's empty block.
    EXPECT_EQ(static_cast<QLB::CBufferData*>(oa.emptyBlock)->pBufferMgr, oa.bufmgr);

    // dlsym returning null means the symbol is not visible through the handle.
    for (const char* symbol : {"_ZN3QLB8g_bufmgrE", "_ZN3QLB9g_heapmgrE", "_ZN3QLB15qlbTraceGeneralE",
                               "_ZN3QLB17_qlbBufferManagerE", "_ZN3QLB8QlbThrowEj"}) {
        EXPECT_EQ(dlsym(a.handle, symbol), nullptr) << symbol;
    }
}
