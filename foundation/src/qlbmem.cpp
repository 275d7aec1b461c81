#include "QLB30/qlbmem.h"

#include <malloc.h>
#include <string.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace QLB {

void* CCRTHeap::Allocate(size_t bytes)
{
    return std::malloc(bytes);
}

void CCRTHeap::Free(void* p)
{
    std::free(p);
}

void* CCRTHeap::Reallocate(void* p, size_t bytes)
{
    return std::realloc(p, bytes);
}

size_t CCRTHeap::GetSize(void* p)
{
    return p ? malloc_usable_size(p) : 0;
}

void CBufferData::Release()
{
    const int64_t left = nRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left < 1 && !IsNil()) {
        Wipe();
        std::free(this);
    }
}

void CBufferData::Wipe()
{
    // Blocks come from the C heap; what they held (keys, PINs) must not outlive them.
    explicit_bzero(this, malloc_usable_size(this));
}

namespace {

// Bytes of a block for nElements elements: the header and QlbAlignUp(n + 1, 8) elements, the
// trailing zero element included. 0 when the request is out of range.
size_t X_BlockBytes(int nElements, int nElementSize, int* capacity)
{
    if (nElements < 0 || nElements > QLB_BUFFER_MAX_ELEMENTS || nElementSize <= 0)
        return 0;
    const int slots = QlbAlignUp(nElements + 1, 8);
    *capacity = slots - 1;
    return sizeof(CBufferData) + static_cast<size_t>(slots) * static_cast<size_t>(nElementSize);
}

}  // namespace

CBufferData* CQlbBufferMgr::Allocate(int nElements, int nElementSize)
{
    int capacity = 0;
    const size_t bytes = X_BlockBytes(nElements, nElementSize, &capacity);
    if (bytes == 0)
        return nullptr;
    void* p = m_pMemMgr->Allocate(bytes);
    if (p == nullptr)
        return nullptr;
    return new (p) CBufferData(this, 0, capacity, 1);
}

void CQlbBufferMgr::Free(CBufferData* p)
{
    m_pMemMgr->Free(p);
}

CBufferData* CQlbBufferMgr::Reallocate(CBufferData* p, int nElements, int nElementSize)
{
    int capacity = 0;
    const size_t bytes = X_BlockBytes(nElements, nElementSize, &capacity);
    if (bytes == 0 || p->IsNil())
        return nullptr;
    // Moved by hand rather than with realloc, so that the old block is wiped before it goes.
    // The header holds only plain data and a lock-free counter, so it moves bytewise.
    void* room = m_pMemMgr->Allocate(bytes);
    if (room == nullptr)
        return nullptr;
    const size_t oldBytes = sizeof(CBufferData) + (static_cast<size_t>(p->nAllocLength) + 1) * static_cast<size_t>(nElementSize);
    std::memcpy(room, static_cast<void*>(p), oldBytes < bytes ? oldBytes : bytes);
    explicit_bzero(static_cast<void*>(p), oldBytes);
    m_pMemMgr->Free(p);
    CBufferData* moved = static_cast<CBufferData*>(room);
    moved->nAllocLength = capacity;
    return moved;
}

CBufferData* CQlbBufferMgr::GetNilBuffer()
{
    m_nil.header.AddRef();
    return &m_nil.header;
}

}  // namespace QLB
