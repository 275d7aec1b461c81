#include "QLB30/qlbmem.h"

#include <malloc.h>

#include <cstdlib>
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
    if (left < 1 && !IsNil())
        std::free(this);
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
    // The header holds only plain data and a lock-free counter, so it moves bytewise.
    CBufferData* moved = static_cast<CBufferData*>(m_pMemMgr->Reallocate(p, bytes));
    if (moved == nullptr)
        return nullptr;
    moved->nAllocLength = capacity;
    return moved;
}

CBufferData* CQlbBufferMgr::GetNilBuffer()
{
    m_nil.header.AddRef();
    return &m_nil.header;
}

}  // namespace QLB
