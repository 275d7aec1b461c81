// Memory managers and the copy-on-write buffer that strings, byte buffers and item lists share.
#ifndef QLB30_QLBMEM_H
#define QLB30_QLBMEM_H

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QLB30/qlbdef.h"

#pragma GCC visibility push(hidden)

namespace QLB {

class IQlbBufferMgr;

// Raw memory. Blocks released by a reference count are handed to free(), so every manager
// must take its memory from the C heap.
class IQlbMemMgr {
public:
    constexpr IQlbMemMgr() = default;
    virtual ~IQlbMemMgr() {}
    virtual void* Allocate(size_t bytes) = 0;
    virtual void Free(void* p) = 0;
    // On failure returns null and the old block stays valid.
    virtual void* Reallocate(void* p, size_t bytes) = 0;
    virtual size_t GetSize(void* p) = 0;

    IQlbMemMgr(const IQlbMemMgr&) = delete;
    IQlbMemMgr& operator=(const IQlbMemMgr&) = delete;
};

class CCRTHeap : public IQlbMemMgr {
public:
    constexpr CCRTHeap() = default;
    void* Allocate(size_t bytes) override;
    void Free(void* p) override;
    void* Reallocate(void* p, size_t bytes) override;
    // The usable size the C heap reports for the block (0 for null).
    size_t GetSize(void* p) override;
};

// Header in front of the elements of every block; the elements follow it directly, and one
// more zero element always follows the data.
struct CBufferData {
    IQlbBufferMgr* pBufferMgr;
    int32_t nDataLength;   // elements in use
    int32_t nAllocLength;  // elements that fit, without the trailing zero element
    // 1 after allocation, above 1 while shared, below 0 for a locked block. Atomic because
    // every empty buffer of a module shares one empty block, whatever thread holds it.
    std::atomic<int64_t> nRefs;

    constexpr CBufferData(IQlbBufferMgr* mgr, int32_t length, int32_t capacity, int64_t refs)
        : pBufferMgr(mgr), nDataLength(length), nAllocLength(capacity), nRefs(refs)
    {
    }

    void* data() { return this + 1; }
    const void* data() const { return this + 1; }
    void AddRef() { nRefs.fetch_add(1, std::memory_order_relaxed); }
    // Wipes the block and frees it with free() once unreferenced. A manager's empty block (the
    // only block with no room) lives inside the manager and is never freed.
    void Release();
    // Zeroes the whole heap block, header included.
    void Wipe();
    bool IsShared() const { return nRefs.load(std::memory_order_acquire) > 1; }
    bool IsLocked() const { return nRefs.load(std::memory_order_acquire) < 0; }
    bool IsNil() const { return nAllocLength == 0; }
};
static_assert(sizeof(CBufferData) == 24, "CBufferData layout");
static_assert(offsetof(CBufferData, nDataLength) == 8 && offsetof(CBufferData, nAllocLength) == 12 &&
                  offsetof(CBufferData, nRefs) == 16,
              "CBufferData field offsets");
static_assert(sizeof(std::atomic<int64_t>) == 8 && std::atomic<int64_t>::is_always_lock_free,
              "reference count is a plain lock-free 64-bit word");

// Largest element count a block may hold; keeps every size computation inside 32 bits.
constexpr int QLB_BUFFER_MAX_ELEMENTS = 0x7FFFFFF0;

// The shared empty block of a manager: the header and a zero element wide enough for every
// element type a buffer may hold.
struct CNilBufferData {
    CBufferData header;
    uint64_t zero[2];

    constexpr explicit CNilBufferData(IQlbBufferMgr* mgr) : header(mgr, 0, 0, 2), zero{0, 0} {}
};
static_assert(offsetof(CNilBufferData, zero) == sizeof(CBufferData), "zero element follows the header");
constexpr size_t QLB_NIL_ELEMENT_MAX = sizeof(CNilBufferData::zero);

class IQlbBufferMgr {
public:
    constexpr IQlbBufferMgr() = default;
    virtual ~IQlbBufferMgr() {}
    virtual CBufferData* Allocate(int nElements, int nElementSize) = 0;
    virtual void Free(CBufferData* p) = 0;
    virtual CBufferData* Reallocate(CBufferData* p, int nElements, int nElementSize) = 0;
    virtual CBufferData* GetNilBuffer() = 0;  // with one reference added
    virtual IQlbBufferMgr* Clone() = 0;

    IQlbBufferMgr(const IQlbBufferMgr&) = delete;
    IQlbBufferMgr& operator=(const IQlbBufferMgr&) = delete;
};

class CQlbBufferMgr : public IQlbBufferMgr {
public:
    constexpr explicit CQlbBufferMgr(IQlbMemMgr* mem) : m_pMemMgr(mem), m_nil(this) {}

    // Room for QlbAlignUp(n + 1, 8) elements (the zero element included), or null.
    CBufferData* Allocate(int nElements, int nElementSize) override;
    void Free(CBufferData* p) override;
    // Null when the block cannot be resized; the block then stays as it was. A block that moves
    // is wiped before it is given back.
    CBufferData* Reallocate(CBufferData* p, int nElements, int nElementSize) override;
    CBufferData* GetNilBuffer() override;
    IQlbBufferMgr* Clone() override { return this; }

private:
    IQlbMemMgr* m_pMemMgr;
    CNilBufferData m_nil;
};

// The module's own managers. Each deliverable that links the foundation carries its own pair;
// both are constant-initialised, so they work before any constructor of the module runs.
extern CCRTHeap g_heapmgr;
extern CQlbBufferMgr g_bufmgr;
extern IQlbMemMgr* _qlbMemoryManager;
extern IQlbBufferMgr* _qlbBufferManager;

// Flag of GetBuffer/ReleaseBufferSetLength: zero the elements made available.
constexpr uint32_t QLB_BUFFER_ZEROFILL = 0x40;

// Copy-on-write array of plain elements kept in one reference-counted block. Copies share the
// block; the first write to a shared block gives the writer a block of its own. The element at
// index GetLength() always exists and is zero.
template <typename T>
class CSimpleBufferT {
    static_assert(std::is_trivially_copyable<T>::value, "elements are copied bytewise");
    static_assert(sizeof(T) <= QLB_NIL_ELEMENT_MAX, "the empty block's zero element must cover T");

public:
    explicit CSimpleBufferT(IQlbBufferMgr* mgr)
    {
        if (mgr == nullptr)
            QlbThrow(E_INVALIDARG);
        Attach(mgr->GetNilBuffer());
    }

    CSimpleBufferT(const T* src, int n, IQlbBufferMgr* mgr)
    {
        if (mgr == nullptr || n < 0 || (src == nullptr && n != 0))
            QlbThrow(E_INVALIDARG);
        if (n == 0) {
            Attach(mgr->GetNilBuffer());
            return;
        }
        CBufferData* d = mgr->Allocate(n, sizeof(T));
        if (d == nullptr)
            QlbThrow(E_OUTOFMEMORY);
        Attach(d);
        API::memcpy(m_pData, src, static_cast<size_t>(n) * sizeof(T));
        d->nDataLength = n;
        ZeroAt(n);
    }

    CSimpleBufferT(const CSimpleBufferT& other) { Attach(CloneData(other.GetData())); }

    ~CSimpleBufferT() { GetData()->Release(); }

    CSimpleBufferT& operator=(const CSimpleBufferT& other)
    {
        CBufferData* mine = GetData();
        CBufferData* theirs = other.GetData();
        if (mine == theirs)
            return *this;
        if (mine->IsLocked() || mine->pBufferMgr != theirs->pBufferMgr) {
            SetCBuffer(other.GetCBuffer(), other.GetLength());
        } else {
            CBufferData* shared = CloneData(theirs);
            mine->Release();
            Attach(shared);
        }
        return *this;
    }

    CBufferData* GetData() const { return reinterpret_cast<CBufferData*>(m_pData) - 1; }
    const T* GetCBuffer() const { return m_pData; }
    operator const T*() const { return m_pData; }
    int GetLength() const { return GetData()->nDataLength; }
    int GetAllocLength() const { return GetData()->nAllocLength; }
    bool IsEmpty() const { return GetData()->nDataLength == 0; }

    // Writable elements of a block of this buffer's own; the length stays.
    T* GetBuffer()
    {
        if (GetData()->IsShared())
            Fork(GetLength());
        return m_pData;
    }

    // Room for n elements in a block of this buffer's own; the length stays.
    T* GetBuffer(int n, uint32_t flags = 0)
    {
        PrepareWrite(n);
        if (flags & QLB_BUFFER_ZEROFILL) {
            const CBufferData* d = GetData();
            API::memzero(m_pData + d->nDataLength,
                         static_cast<size_t>(d->nAllocLength - d->nDataLength + 1) * sizeof(T));
        }
        return m_pData;
    }

    T* GetBufferSetLength(int n, uint32_t flags = 0)
    {
        GetBuffer(n, flags);
        SetLength(n);
        return m_pData;
    }

    void ReleaseBufferSetLength(int n, uint32_t flags = 0)
    {
        const int old = GetLength();
        SetLength(n);
        if ((flags & QLB_BUFFER_ZEROFILL) && n > old)
            API::memzero(m_pData + old, static_cast<size_t>(n - old) * sizeof(T));
    }

    void Preallocate(int n) { PrepareWrite(n); }

    // A shared block is unshared first, so the other holders keep their length.
    void SetLength(int n)
    {
        CBufferData* d = GetData();
        if (n < 0 || n > d->nAllocLength)
            QlbThrow(E_INVALIDARG);
        if (d->IsShared()) {
            if (n == d->nDataLength)
                return;
            Fork(n);
            d = GetData();
        }
        d->nDataLength = n;
        ZeroAt(n);
    }

    // Replaces the contents; src may point into this buffer's own contents.
    void SetCBuffer(const T* src, int n)
    {
        if (n == 0) {
            Empty();
            return;
        }
        if (n < 0 || src == nullptr)
            QlbThrow(E_INVALIDARG);
        size_t inside = 0;
        const bool own = IsOwnRange(src, n, &inside);
        GetBuffer(n, 0);
        if (own)
            API::memmove(m_pData, reinterpret_cast<const uint8_t*>(m_pData) + inside,
                         static_cast<size_t>(n) * sizeof(T));
        else
            API::memcpy(m_pData, src, static_cast<size_t>(n) * sizeof(T));
        ReleaseBufferSetLength(n, 0);
    }

    // Appends n elements; src may point into this buffer's own contents.
    void Append(const T* src, int n)
    {
        const int length = GetLength();
        if (n < 0 || (src == nullptr && n != 0))
            QlbThrow(E_INVALIDARG);
        if (n > QLB_BUFFER_MAX_ELEMENTS - length)
            QlbThrow(E_OUTOFMEMORY);
        size_t inside = 0;
        const bool own = n != 0 && IsOwnRange(src, n, &inside);
        GetBuffer(length + n, 0);
        if (own)
            API::memmove(m_pData + length, reinterpret_cast<const uint8_t*>(m_pData) + inside,
                         static_cast<size_t>(n) * sizeof(T));
        else
            API::memcpy(m_pData + length, src, static_cast<size_t>(n) * sizeof(T));
        ReleaseBufferSetLength(length + n, 0);
    }

    void Empty()
    {
        CBufferData* d = GetData();
        if (d->nDataLength == 0)
            return;
        if (d->IsLocked()) {
            d->nDataLength = 0;
            ZeroAt(0);
            return;
        }
        IQlbBufferMgr* mgr = d->pBufferMgr;
        d->Release();
        Attach(mgr->GetNilBuffer());
    }

protected:
    void Attach(CBufferData* d) { m_pData = static_cast<T*>(d->data()); }
    void ZeroAt(int i) { API::memzero(m_pData + i, sizeof(T)); }

    // Whether [src, src + n) starts inside the current contents (the zero element counts, as an
    // empty tail). Such a range must lie wholly inside them: it is re-read from the same offset
    // after the block moved.
    bool IsOwnRange(const T* src, int n, size_t* offset) const
    {
        const size_t bytes = static_cast<size_t>(GetLength()) * sizeof(T);
        const size_t off = reinterpret_cast<uintptr_t>(src) - reinterpret_cast<uintptr_t>(m_pData);
        if (off > bytes)
            return false;
        if (static_cast<size_t>(n) * sizeof(T) > bytes - off)
            QlbThrow(E_INVALIDARG);
        *offset = off;
        return true;
    }

    T* PrepareWrite(int n)
    {
        if (n < 0)
            QlbThrow(E_INVALIDARG);
        const CBufferData* d = GetData();
        if (d->IsShared() || d->nAllocLength < n)
            PrepareWrite2(n);
        return m_pData;
    }

    void PrepareWrite2(int n)
    {
        const CBufferData* d = GetData();
        if (n < d->nDataLength)
            n = d->nDataLength;
        if (d->IsShared()) {
            Fork(n);
            return;
        }
        if (d->nAllocLength >= n)
            return;
        // Geometric growth while small, linear above 1024 elements.
        int64_t wanted = d->nAllocLength <= 1024 ? int64_t(d->nAllocLength) * 2 : int64_t(d->nAllocLength) + 1024;
        if (wanted < n)
            wanted = n;
        if (wanted > QLB_BUFFER_MAX_ELEMENTS)
            wanted = n;
        Reallocate(static_cast<int>(wanted));
    }

    // Gives this buffer a block of its own with room for n elements (at least the length).
    void Fork(int n)
    {
        CBufferData* old = GetData();
        const int length = old->nDataLength;
        if (n < length)
            n = length;
        CBufferData* d = old->pBufferMgr->Clone()->Allocate(n, sizeof(T));
        if (d == nullptr)
            QlbThrow(E_OUTOFMEMORY);
        API::memcpy(d->data(), old->data(), static_cast<size_t>(length + 1) * sizeof(T));
        d->nDataLength = length;
        old->Release();
        Attach(d);
    }

    void Reallocate(int n)
    {
        CBufferData* old = GetData();
        CBufferData* d = old->pBufferMgr->Reallocate(old, n, sizeof(T));
        if (d == nullptr)
            QlbThrow(E_OUTOFMEMORY);
        Attach(d);
    }

    static CBufferData* CloneData(CBufferData* block)
    {
        IQlbBufferMgr* mgr = block->pBufferMgr->Clone();
        if (!block->IsLocked() && mgr == block->pBufferMgr) {
            block->AddRef();
            return block;
        }
        const int length = block->nDataLength;
        CBufferData* d = mgr->Allocate(length, sizeof(T));
        if (d == nullptr)
            QlbThrow(E_OUTOFMEMORY);
        API::memcpy(d->data(), block->data(), static_cast<size_t>(length + 1) * sizeof(T));
        d->nDataLength = length;
        return d;
    }

    T* m_pData;
};

// A buffer on the module's default buffer manager.
template <typename T>
class CBufferT : public CSimpleBufferT<T> {
    typedef CSimpleBufferT<T> Base;

public:
    CBufferT() : Base(_qlbBufferManager) {}
    CBufferT(const T* src, int n) : Base(src, n, _qlbBufferManager) {}
    CBufferT(const CBufferT&) = default;
    CBufferT& operator=(const CBufferT&) = default;

    using Base::Append;
    void Append(const CSimpleBufferT<T>& other) { Base::Append(other.GetCBuffer(), other.GetLength()); }

    // n copies of value, for lists of 32-bit values; nothing for n <= 0.
    template <typename U = T, typename = typename std::enable_if<std::is_same<U, unsigned int>::value>::type>
    void Append(unsigned int value, int n)
    {
        if (n <= 0)
            return;
        const int length = this->GetLength();
        if (n > QLB_BUFFER_MAX_ELEMENTS - length)
            QlbThrow(E_OUTOFMEMORY);
        unsigned int* p = this->GetBuffer(length + n, 0);
        for (int i = 0; i < n; ++i)
            p[length + i] = value;
        this->ReleaseBufferSetLength(length + n, 0);
    }
};

}  // namespace QLB

#pragma GCC visibility pop

#endif  // QLB30_QLBMEM_H
