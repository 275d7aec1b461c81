// The library's chief header: strings, buffers, reference-counted objects and the collections
// (a growable array, a chained hash map with automatic rehashing and a doubly linked list).
// No collection locks anything; the code that owns one serialises its use.
#ifndef QLB30_QLBCOLL_H
#define QLB30_QLBCOLL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "QLB30/qlbdef.h"
#include "QLB30/qlbmem.h"
#include "QLB30/qlbsmart.h"
#include "QLB30/qlbstr.h"
#include "QLB30/qlbtrace.h"

#pragma GCC visibility push(hidden)

namespace QLB {

// Opaque iteration position of lists and maps: the node, null for none or the end.
struct __POSITION {};
// A position is a node pointer of the list or map that produced it, cast to this type; it means
// nothing to another collection and becomes invalid when its node is removed.
typedef __POSITION* POSITION;

template <typename T>
struct CElementTraitsBase {
    // Moves n elements from src to dst; the ranges may overlap. Plain types move bytewise.
    static void RelocateElements(T* dst, T* src, size_t n)
    {
        if (n == 0 || dst == src)
            return;
        // Trivially copyable types move in one memmove, which handles overlap itself; other types
        // are move-constructed one by one and each source is destroyed.
        if (std::is_trivially_copyable<T>::value) {
            API::memmove(static_cast<void*>(dst), static_cast<const void*>(src), n * sizeof(T));
        } else if (dst < src) {
            for (size_t i = 0; i < n; ++i) {
                new (dst + i) T(std::move(src[i]));
                src[i].~T();
            }
        } else {
            for (size_t i = n; i-- > 0;) {
                new (dst + i) T(std::move(src[i]));
                src[i].~T();
            }
        }
    }
};

template <typename T>
struct CDefaultHashTraits {
    // The low 32 bits of the value.
    static uint32_t Hash(const T& value)
    {
        // Pointers hash by address and integers by value, both cut to 32 bits; keys that differ
        // only above bit 31 share a hash and are told apart by CompareElements.
        if constexpr (std::is_pointer<T>::value)
            return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
        else
            return static_cast<uint32_t>(value);
    }
};

template <typename T>
struct CDefaultCompareTraits {
    static bool CompareElements(const T& a, const T& b) { return a == b; }
};

template <typename T>
struct CElementTraits : CElementTraitsBase<T>, CDefaultHashTraits<T>, CDefaultCompareTraits<T> {};

// Values of smart-pointer maps: holding a value holds a reference to its object.
template <typename T>
struct CSmartPtrElementTraits : CElementTraitsBase<CSmartPtr<T> > {};

// One block of collection nodes; the nodes follow the link to the next block.
struct CQlbPlex {
    CQlbPlex* pNext;

    // Nodes begin right after the 8-byte header, as the static_assert below checks.
    void* data() { return this + 1; }
    // A block of nMax nodes of cbElement bytes linked at the front of the chain; null when out
    // of memory.
    static CQlbPlex* Create(CQlbPlex*& pHead, size_t nMax, size_t cbElement);
    // Frees this block and every block after it.
    void FreeDataChain();
};
static_assert(sizeof(CQlbPlex) == 8, "nodes start 8 bytes into a block");

// Bin counts of the hash map: for k = 12 to 71 the smallest prime above 2^(k/3), then an end
// marker.
extern const uint32_t s_anPrimes[61];
uint32_t QlbPickPrimeAtLeast(uint32_t value);

template <typename E, class ETraits = CElementTraits<E> >
class CQlbArray {
public:
    // No storage until the first growth.
    CQlbArray() : m_pData(nullptr), m_nSize(0), m_nMaxSize(0), m_nGrowBy(0) {}
    // Count 0 destroys every element and frees the storage.
    ~CQlbArray() { SetCount(0, -1); }
    CQlbArray(const CQlbArray&) = delete;
    CQlbArray& operator=(const CQlbArray&) = delete;

    size_t GetCount() const { return m_nSize; }
    bool IsEmpty() const { return m_nSize == 0; }
    E* GetData() { return m_pData; }
    const E* GetData() const { return m_pData; }

    E& GetAt(size_t i)
    {
        // Out of range raises E_INVALIDARG through QlbThrow; operator[] and SetAt go through the
        // same check.
        if (i >= m_nSize)
            QlbThrow(E_INVALIDARG);
        return m_pData[i];
    }
    const E& GetAt(size_t i) const
    {
        if (i >= m_nSize)
            QlbThrow(E_INVALIDARG);
        return m_pData[i];
    }
    E& operator[](size_t i) { return GetAt(i); }
    const E& operator[](size_t i) const { return GetAt(i); }

    void SetAt(size_t i, const E& value) { GetAt(i) = value; }

    // Stores the value at the end and returns its index. value may be an element of this array.
    size_t Add(const E& value)
    {
        if (m_nSize == m_nMaxSize) {
            // When full, value is copied first: it may be an element of this array, which
            // GrowBuffer moves to new storage.
            E copy(value);
            if (!GrowBuffer(m_nSize + 1))
                QlbThrow(E_OUTOFMEMORY);
            new (m_pData + m_nSize) E(std::move(copy));
        } else {
            new (m_pData + m_nSize) E(value);
        }
        // The index of the new element is the count before the add.
        return m_nSize++;
    }

    // A step other than -1 becomes the growth step (0 or less: automatic). New elements are
    // value-initialised (zero for plain types). The storage shrinks only at 0.
    bool SetCount(size_t n, int step = -1)
    {
        if (step != -1)
            m_nGrowBy = step;
        // Only count 0 frees the storage; smaller counts keep the capacity that GetAllocCount
        // reports.
        if (n == 0) {
            DestroyElements(0, m_nSize);
            _qlbMemoryManager->Free(m_pData);
            m_pData = nullptr;
            m_nSize = m_nMaxSize = 0;
            return true;
        }
        // A failed growth returns false, leaving the count and the elements unchanged.
        if (n > m_nMaxSize && !GrowBuffer(n))
            return false;
        if (n > m_nSize) {
            for (size_t i = m_nSize; i < n; ++i)
                new (m_pData + i) E();
        } else {
            DestroyElements(n, m_nSize);
        }
        m_nSize = n;
        return true;
    }

    // n copies of value at index i; past the end the array is first extended to i with
    // value-initialised elements. value may be an element of this array.
    void InsertAt(size_t i, const E& value, size_t n = 1)
    {
        if (n == 0)
            return;
        // Copied first because value may be an element that the shift below moves.
        const E copy(value);
        if (i < m_nSize) {
            // A count that would overflow is refused before any growth.
            if (n > SIZE_MAX - m_nSize || !GrowBuffer(m_nSize + n))
                QlbThrow(E_OUTOFMEMORY);
            // Shifts the tail up by n; with size 4, i 1 and n 2, elements 1 to 3 move to 3 to 5.
            ETraits::RelocateElements(m_pData + i + n, m_pData + i, m_nSize - i);
            size_t made = 0;
            try {
                for (; made < n; ++made)
                    new (m_pData + i + made) E(copy);
            } catch (...) {
                // A throwing copy leaves the array as before: the copies made so far are destroyed
                // and the tail moves back.
                DestroyElements(i, i + made);
                ETraits::RelocateElements(m_pData + i, m_pData + i + n, m_nSize - i);
                throw;
            }
            m_nSize += n;
        } else {
            // With size 2, i 5 and n 2, SetCount(7) value-initialises indices 2 to 6, and then 5
            // and 6 are assigned the copy.
            if (i > SIZE_MAX - n || !SetCount(i + n))
                QlbThrow(E_OUTOFMEMORY);
            for (size_t k = i; k < i + n; ++k)
                m_pData[k] = copy;
        }
    }

    void RemoveAt(size_t i, size_t n = 1)
    {
        // Written so that i + n cannot overflow; i equal to the count with n 0 passes and removes
        // nothing.
        if (i > m_nSize || n > m_nSize - i)
            QlbThrow(E_INVALIDARG);
        DestroyElements(i, i + n);
        // The tail moves down into the gap the removed elements left.
        ETraits::RelocateElements(m_pData + i, m_pData + i + n, m_nSize - i - n);
        m_nSize -= n;
    }

    void RemoveAll() { SetCount(0, -1); }

    size_t GetAllocCount() const { return m_nMaxSize; }

private:
    void DestroyElements(size_t from, size_t to)
    {
        for (size_t i = from; i < to; ++i)
            m_pData[i].~E();
    }

    bool GrowBuffer(size_t n)
    {
        if (n <= m_nMaxSize)
            return true;
        size_t wanted;
        // First storage: the growth step when it is larger than n, otherwise exactly n.
        if (m_pData == nullptr) {
            wanted = m_nGrowBy > 0 && static_cast<size_t>(m_nGrowBy) > n ? static_cast<size_t>(m_nGrowBy) : n;
        } else {
            size_t step = static_cast<size_t>(m_nGrowBy);
            if (m_nGrowBy <= 0) {
                // Automatic step: an eighth of the count, kept between 4 and 1024; 100 elements at
                // capacity 100 grow to 112, and 16000 elements grow by 1024.
                step = m_nSize / 8;
                step = step < 4 ? 4 : (step > 1024 ? 1024 : step);
            }
            // Saturates at SIZE_MAX and never gives less than n.
            wanted = m_nMaxSize > SIZE_MAX - step ? SIZE_MAX : m_nMaxSize + step;
            if (wanted < n)
                wanted = n;
        }
        // A byte size that would overflow fails instead of wrapping.
        if (wanted > SIZE_MAX / sizeof(E))
            return false;
        E* data = static_cast<E*>(_qlbMemoryManager->Allocate(wanted * sizeof(E)));
        if (data == nullptr)
            return false;
        // The elements move before the old storage is freed; every failure above returns with the
        // old storage untouched.
        ETraits::RelocateElements(data, m_pData, m_nSize);
        _qlbMemoryManager->Free(m_pData);
        m_pData = data;
        m_nMaxSize = wanted;
        return true;
    }

    E* m_pData;
    size_t m_nSize;
    size_t m_nMaxSize;
    // Positive values are a fixed step; 0 or less selects the automatic step.
    int32_t m_nGrowBy;
};

// Chained hash map over a prime number of bins. The map rehashes itself when the count leaves
// the band [bins x low load, bins x high load], to about count / optimal load bins.
template <typename K, typename V, class KTraits = CElementTraits<K>, class VTraits = CElementTraits<V> >
class CQlbMap {
protected:
    // Each node keeps its key's hash, so rehashing and chain walks never call Hash again, and a
    // differing hash skips CompareElements.
    struct CNode {
        CNode(const K& key, uint32_t hash) : m_key(key), m_value(), m_pNext(nullptr), m_nHash(hash) {}
        K m_key;
        V m_value;
        CNode* m_pNext;
        uint32_t m_nHash;
    };
    // A free node's storage reused as a link of the free list.
    struct CFreeNode {
        CFreeNode* m_pNext;
    };
    static_assert(alignof(CNode) <= alignof(CQlbPlex), "nodes sit 8 bytes into a block");

public:
    // Bins are allocated on the first insertion, not here; 0 bins becomes 17 and a block size of 0
    // becomes 1. With the defaults the thresholds are 38 high (17 x 2.25, cut down) and 0 low, so
    // the 39th element triggers growth.
    explicit CQlbMap(uint32_t nBins = 17, float fOptimalLoad = 0.75f, float fLoThreshold = 0.25f,
                     float fHiThreshold = 2.25f, uint32_t nBlockSize = 10)
        : m_ppBins(nullptr), m_nElements(0), m_nBins(nBins ? nBins : 17), m_fOptimalLoad(fOptimalLoad),
          m_fLoThreshold(fLoThreshold), m_fHiThreshold(fHiThreshold), m_nHiRehashThreshold(0),
          m_nLoRehashThreshold(0), m_nLockCount(0), m_nBlockSize(nBlockSize ? nBlockSize : 1), m_pBlocks(nullptr),
          m_pFree(nullptr)
    {
        // Only computes the thresholds: false asks for no rehash, and there are no bins yet
        // anyway.
        SetOptimalLoad(fOptimalLoad, fLoThreshold, fHiThreshold, false);
    }
    ~CQlbMap() { RemoveAll(); }
    CQlbMap(const CQlbMap&) = delete;
    CQlbMap& operator=(const CQlbMap&) = delete;

    size_t GetCount() const { return m_nElements; }
    bool IsEmpty() const { return m_nElements == 0; }
    uint32_t GetHashTableSize() const { return m_nBins; }
    size_t GetHighRehashThreshold() const { return m_nHiRehashThreshold; }
    size_t GetLowRehashThreshold() const { return m_nLoRehashThreshold; }
    bool HasBins() const { return m_ppBins != nullptr; }

    bool Lookup(const K& key, V& value) const
    {
        uint32_t bin, hash;
        CNode* prev;
        const CNode* node = GetNode(key, bin, hash, prev);
        if (node == nullptr)
            return false;
        // The value is copied out; a missing key leaves value untouched.
        value = node->m_value;
        return true;
    }

    // The key's value, assigned to a new node when the key is absent. When assigning to a new
    // node throws, the node is removed again.
    POSITION SetAt(const K& key, const V& value)
    {
        uint32_t bin, hash;
        CNode* prev;
        CNode* node = GetNode(key, bin, hash, prev);
        if (node != nullptr) {
            node->m_value = value;
        } else {
            // CreateNode may rehash, but that relinks nodes without moving them, so node stays
            // valid for the assignment.
            node = CreateNode(key, bin, hash);
            try {
                node->m_value = value;
            } catch (...) {
                RemoveAtPos(reinterpret_cast<POSITION>(node));
                throw;
            }
        }
        return reinterpret_cast<POSITION>(node);
    }

    bool RemoveKey(const K& key)
    {
        uint32_t bin, hash;
        CNode* prev;
        CNode* node = GetNode(key, bin, hash, prev);
        if (node == nullptr)
            return false;
        Unlink(node, bin, prev);
        FreeNode(node);
        return true;
    }

    void RemoveAtPos(POSITION pos)
    {
        CNode* node = reinterpret_cast<CNode*>(pos);
        // The bin comes from the cached hash, and its chain is walked for the predecessor, so pos
        // must be a live node of this map.
        const uint32_t bin = node->m_nHash % m_nBins;
        CNode* prev = nullptr;
        for (CNode* walk = m_ppBins[bin]; walk != node; walk = walk->m_pNext)
            prev = walk;
        Unlink(node, bin, prev);
        FreeNode(node);
    }

    // Frees every node and the bin array; the bin count stays for the next insertion.
    void RemoveAll()
    {
        // Auto-rehash is held off so FreeNode's low-load check cannot rebuild the bins during the
        // walk.
        DisableAutoRehash();
        if (m_ppBins != nullptr) {
            for (uint32_t bin = 0; bin < m_nBins; ++bin) {
                CNode* node = m_ppBins[bin];
                while (node != nullptr) {
                    CNode* next = node->m_pNext;
                    FreeNode(node);
                    node = next;
                }
            }
            std::free(m_ppBins);
            m_ppBins = nullptr;
        }
        m_nElements = 0;
        // Frees the blocks even when no FreeNode call brought the count to 0.
        FreeBlocks();
        EnableAutoRehash();
    }

    POSITION GetStartPosition() const
    {
        if (m_nElements == 0 || m_ppBins == nullptr)
            return nullptr;
        return reinterpret_cast<POSITION>(FirstNodeFrom(0));
    }

    // Nodes come bin by bin, not in insertion order, and pos becomes null after the last one; an
    // insertion or removal during the walk can rehash and reorder it.
    void GetNextAssoc(POSITION& pos, K& key, V& value) const
    {
        const CNode* node = reinterpret_cast<const CNode*>(pos);
        key = node->m_key;
        value = node->m_value;
        pos = reinterpret_cast<POSITION>(NextNode(node));
    }

    const K& GetKeyAt(POSITION pos) const { return reinterpret_cast<const CNode*>(pos)->m_key; }
    V& GetValueAt(POSITION pos) { return reinterpret_cast<CNode*>(pos)->m_value; }
    const V& GetValueAt(POSITION pos) const { return reinterpret_cast<const CNode*>(pos)->m_value; }
    void SetValueAt(POSITION pos, const V& value) { reinterpret_cast<CNode*>(pos)->m_value = value; }

    void SetOptimalLoad(float fOptimalLoad, float fLoThreshold, float fHiThreshold, bool bRehashNow)
    {
        m_fOptimalLoad = fOptimalLoad;
        m_fLoThreshold = fLoThreshold;
        m_fHiThreshold = fHiThreshold;
        UpdateRehashThresholds();
        // Rehashes at once only when asked and when the count lies outside the new band.
        if (bRehashNow && (m_nElements > m_nHiRehashThreshold || m_nElements < m_nLoRehashThreshold))
            Rehash(PickSize(m_nElements));
    }

    // A counter, so disable and enable calls nest; auto-rehash runs only at zero.
    void DisableAutoRehash() { ++m_nLockCount; }
    void EnableAutoRehash() { --m_nLockCount; }
    bool IsLocked() const { return m_nLockCount != 0; }

    // Moves every node into nBins bins (0: the size that suits the count). Out of memory
    // raises E_OUTOFMEMORY and leaves the map as it was.
    void Rehash(uint32_t nBins = 0)
    {
        if (nBins == 0)
            nBins = PickSize(m_nElements);
        if (nBins == m_nBins)
            return;
        QLB_TRACE(qlbTraceGeneral, 7, "CQlbMap::Rehash: %u bins\n", nBins);
        // Before the first insertion only the bin count and thresholds change.
        if (m_ppBins == nullptr) {
            m_nBins = nBins;
            UpdateRehashThresholds();
            return;
        }
        // The new bins are allocated before any node moves, so a failure leaves the map intact.
        CNode** bins = static_cast<CNode**>(std::calloc(nBins, sizeof(CNode*)));
        if (bins == nullptr)
            QlbThrow(E_OUTOFMEMORY);
        for (uint32_t bin = 0; bin < m_nBins; ++bin) {
            CNode* node = m_ppBins[bin];
            while (node != nullptr) {
                CNode* next = node->m_pNext;
                // Nodes are relinked by their cached hash; none is copied or moved in memory.
                const uint32_t to = node->m_nHash % nBins;
                node->m_pNext = bins[to];
                bins[to] = node;
                node = next;
            }
        }
        std::free(m_ppBins);
        m_ppBins = bins;
        m_nBins = nBins;
        UpdateRehashThresholds();
    }

    uint32_t PickSize(size_t nElements) const
    {
        // 30 elements at load 0.75 want 40 bins, which QlbPickPrimeAtLeast rounds up to a prime.
        const float wanted = static_cast<float>(nElements) / m_fOptimalLoad;
        // Counts too large for 32 bits, and the infinity or NaN that a zero load gives, clamp to
        // the largest value.
        const uint32_t size = !(wanted < 4294967295.0f) ? 0xFFFFFFFFu : static_cast<uint32_t>(wanted);
        return QlbPickPrimeAtLeast(size);
    }

protected:
    CNode* GetNode(const K& key, uint32_t& bin, uint32_t& hash, CNode*& prev) const
    {
        // bin and hash are set even when there are no bins yet, so CreateNode can use them after
        // allocating m_nBins bins.
        hash = KTraits::Hash(key);
        bin = hash % m_nBins;
        prev = nullptr;
        if (m_ppBins == nullptr)
            return nullptr;
        for (CNode* node = m_ppBins[bin]; node != nullptr; prev = node, node = node->m_pNext) {
            if (node->m_nHash == hash && KTraits::CompareElements(node->m_key, key))
                return node;
        }
        // prev is reset so a miss never hands a stale predecessor to Unlink.
        prev = nullptr;
        return nullptr;
    }

    CNode* CreateNode(const K& key, uint32_t bin, uint32_t hash)
    {
        if (m_ppBins == nullptr) {
            m_ppBins = static_cast<CNode**>(std::calloc(m_nBins, sizeof(CNode*)));
            if (m_ppBins == nullptr)
                QlbThrow(E_OUTOFMEMORY);
        }
        if (m_pFree == nullptr) {
            // With the free list empty, a new block of m_nBlockSize nodes joins m_pBlocks and all
            // its nodes go onto the free list.
            CQlbPlex* block = CQlbPlex::Create(m_pBlocks, m_nBlockSize, sizeof(CNode));
            if (block == nullptr)
                QlbThrow(E_OUTOFMEMORY);
            // Last to first, so the block's first node is used first.
            CNode* nodes = static_cast<CNode*>(block->data());
            for (uint32_t i = m_nBlockSize; i-- > 0;)
                PushFree(nodes + i);
        }
        CFreeNode* raw = m_pFree;
        m_pFree = raw->m_pNext;
        CNode* node;
        try {
            node = new (static_cast<void*>(raw)) CNode(key, hash);
        } catch (...) {
            // A throwing key copy returns the storage to the free list, leaving the bins and the
            // count unchanged.
            PushFree(reinterpret_cast<CNode*>(raw));
            throw;
        }
        // New nodes go to the front of their bin's chain.
        node->m_pNext = m_ppBins[bin];
        m_ppBins[bin] = node;
        ++m_nElements;
        // Growth runs after linking, so the new node is relinked with the rest; a failed growth is
        // swallowed by AutoRehash.
        if (m_nElements > m_nHiRehashThreshold && !IsLocked())
            AutoRehash();
        return node;
    }

    void Unlink(CNode* node, uint32_t bin, CNode* prev)
    {
        if (prev == nullptr)
            m_ppBins[bin] = node->m_pNext;
        else
            prev->m_pNext = node->m_pNext;
    }

    void FreeNode(CNode* node)
    {
        node->~CNode();
        PushFree(node);
        --m_nElements;
        // Shrinking can run only when the low threshold is not 0, which UpdateRehashThresholds
        // allows from 17 upward.
        if (m_nElements < m_nLoRehashThreshold && !IsLocked())
            AutoRehash();
        // The last node freed releases every block, and the free list that pointed into them is
        // reset.
        if (m_nElements == 0)
            FreeBlocks();
    }

    void PushFree(CNode* node)
    {
        // The free-list link overlays the destroyed node's storage.
        CFreeNode* free = new (static_cast<void*>(node)) CFreeNode;
        free->m_pNext = m_pFree;
        m_pFree = free;
    }

    void FreeBlocks()
    {
        if (m_pBlocks != nullptr)
            m_pBlocks->FreeDataChain();
        m_pBlocks = nullptr;
        m_pFree = nullptr;
    }

    // A map that cannot get its new bins simply stays at its load.
    void AutoRehash()
    {
        try {
            Rehash(PickSize(m_nElements));
        } catch (const CQlbException&) {
        }
    }

    void UpdateRehashThresholds()
    {
        // Thresholds are the bin count times the load factors, cut down; 53 bins at 2.25 give 119
        // high and 13 low, which becomes 0.
        m_nHiRehashThreshold = static_cast<size_t>(static_cast<float>(m_nBins) * m_fHiThreshold);
        m_nLoRehashThreshold = static_cast<size_t>(static_cast<float>(m_nBins) * m_fLoThreshold);
        if (m_nLoRehashThreshold < 17)
            m_nLoRehashThreshold = 0;
    }

    CNode* FirstNodeFrom(uint32_t bin) const
    {
        for (; bin < m_nBins; ++bin) {
            if (m_ppBins[bin] != nullptr)
                return m_ppBins[bin];
        }
        return nullptr;
    }

    CNode* NextNode(const CNode* node) const
    {
        if (node->m_pNext != nullptr)
            return node->m_pNext;
        // At the end of a chain the walk continues at the first non-empty bin after this node's
        // own bin.
        return FirstNodeFrom(node->m_nHash % m_nBins + 1);
    }

    CNode** m_ppBins;
    size_t m_nElements;
    uint32_t m_nBins;
    float m_fOptimalLoad;
    float m_fLoThreshold;
    float m_fHiThreshold;
    size_t m_nHiRehashThreshold;
    size_t m_nLoRehashThreshold;
    uint32_t m_nLockCount;
    uint32_t m_nBlockSize;
    CQlbPlex* m_pBlocks;
    CFreeNode* m_pFree;
};

// Map of reference-counted objects: the map holds one reference per entry. Lookups hand out
// the object pointer without adding a reference.
template <typename K, typename T, class KTraits = CElementTraits<K> >
class CMapToSmartPtr : public CQlbMap<K, CSmartPtr<T>, KTraits, CSmartPtrElementTraits<T> > {
    typedef CQlbMap<K, CSmartPtr<T>, KTraits, CSmartPtrElementTraits<T> > Base;

public:
    explicit CMapToSmartPtr(uint32_t nBins = 17) : Base(nBins, 0.75f, 0.25f, 2.25f, 10) {}
    ~CMapToSmartPtr() { this->RemoveAll(); }

    bool Lookup(const K& key, T*& object) const
    {
        uint32_t bin, hash;
        typename Base::CNode* prev;
        const typename Base::CNode* node = this->GetNode(key, bin, hash, prev);
        // object is set to null on a miss.
        object = node ? node->m_value.Get() : nullptr;
        return node != nullptr;
    }

    void GetNextAssoc(POSITION& pos, K& key, T*& object) const
    {
        key = this->GetKeyAt(pos);
        object = this->GetValueAt(pos).Get();
        pos = reinterpret_cast<POSITION>(this->NextNode(reinterpret_cast<const typename Base::CNode*>(pos)));
    }

    // The CSmartPtr for the entry is built from object before Base::SetAt assigns it.
    POSITION SetAt(const K& key, T* object) { return Base::SetAt(key, CSmartPtr<T>(object)); }
};

// Doubly linked list with nodes taken from blocks; a list that becomes empty frees its blocks.
template <typename E, class ETraits = CElementTraits<E> >
class CQlbList {
    struct CNode {
        explicit CNode(const E& value) : m_pNext(nullptr), m_pPrev(nullptr), m_element(value) {}
        CNode* m_pNext;
        CNode* m_pPrev;
        E m_element;
    };
    struct CFreeNode {
        CFreeNode* m_pNext;
    };
    static_assert(alignof(CNode) <= alignof(CQlbPlex), "nodes sit 8 bytes into a block");

public:
    explicit CQlbList(uint32_t nBlockSize = 10)
        : m_pHead(nullptr), m_pTail(nullptr), m_nElements(0), m_pBlocks(nullptr), m_pFree(nullptr),
          m_nBlockSize(nBlockSize ? nBlockSize : 1)
    {
    }
    ~CQlbList() { RemoveAll(); }
    CQlbList(const CQlbList&) = delete;
    CQlbList& operator=(const CQlbList&) = delete;

    size_t GetCount() const { return m_nElements; }
    bool IsEmpty() const { return m_nElements == 0; }
    bool HasBlocks() const { return m_pBlocks != nullptr; }

    POSITION AddTail(const E& value)
    {
        // The node is built before any link changes, so an out-of-memory block or a throwing copy
        // leaves the list as it was.
        CNode* node = NewNode(value);
        node->m_pPrev = m_pTail;
        if (m_pTail != nullptr)
            m_pTail->m_pNext = node;
        else
            m_pHead = node;
        m_pTail = node;
        return reinterpret_cast<POSITION>(node);
    }

    void RemoveAt(POSITION pos)
    {
        // pos must be a live node of this list; the freed node joins the free list, and removing
        // the last node frees every block through RemoveAll.
        CNode* node = reinterpret_cast<CNode*>(pos);
        if (node->m_pPrev != nullptr)
            node->m_pPrev->m_pNext = node->m_pNext;
        else
            m_pHead = node->m_pNext;
        if (node->m_pNext != nullptr)
            node->m_pNext->m_pPrev = node->m_pPrev;
        else
            m_pTail = node->m_pPrev;
        node->~CNode();
        CFreeNode* free = new (static_cast<void*>(node)) CFreeNode;
        free->m_pNext = m_pFree;
        m_pFree = free;
        if (--m_nElements == 0)
            RemoveAll();
    }

    E RemoveHead()
    {
        if (m_pHead == nullptr)
            QlbThrow(E_INVALIDARG);
        // Copied before removal because RemoveAt destroys the node; an empty list raises
        // E_INVALIDARG.
        E value(m_pHead->m_element);
        RemoveAt(reinterpret_cast<POSITION>(m_pHead));
        return value;
    }

    void RemoveAll()
    {
        // Only linked nodes hold elements to destroy; the blocks, free nodes included, then go in
        // one pass.
        for (CNode* node = m_pHead; node != nullptr;) {
            CNode* next = node->m_pNext;
            node->~CNode();
            node = next;
        }
        m_pHead = m_pTail = nullptr;
        m_nElements = 0;
        if (m_pBlocks != nullptr)
            m_pBlocks->FreeDataChain();
        m_pBlocks = nullptr;
        m_pFree = nullptr;
    }

    // The first node equal to value, from the head or from the node after `after`.
    POSITION Find(const E& value, POSITION after = nullptr) const
    {
        // Passing the last position found lets a caller step through every further match.
        const CNode* node = after ? reinterpret_cast<const CNode*>(after)->m_pNext : m_pHead;
        for (; node != nullptr; node = node->m_pNext) {
            if (ETraits::CompareElements(node->m_element, value))
                return reinterpret_cast<POSITION>(const_cast<CNode*>(node));
        }
        return nullptr;
    }

    POSITION GetHeadPosition() const { return reinterpret_cast<POSITION>(m_pHead); }
    POSITION GetTailPosition() const { return reinterpret_cast<POSITION>(m_pTail); }

    E& GetNext(POSITION& pos)
    {
        // Returns the element at pos and moves pos to the next node, null after the tail.
        CNode* node = reinterpret_cast<CNode*>(pos);
        pos = reinterpret_cast<POSITION>(node->m_pNext);
        return node->m_element;
    }
    const E& GetNext(POSITION& pos) const
    {
        const CNode* node = reinterpret_cast<const CNode*>(pos);
        pos = reinterpret_cast<POSITION>(node->m_pNext);
        return node->m_element;
    }
    E& GetPrev(POSITION& pos)
    {
        // Returns the element at pos and moves pos to the previous node, null before the head.
        CNode* node = reinterpret_cast<CNode*>(pos);
        pos = reinterpret_cast<POSITION>(node->m_pPrev);
        return node->m_element;
    }
    E& GetAt(POSITION pos) { return reinterpret_cast<CNode*>(pos)->m_element; }
    const E& GetAt(POSITION pos) const { return reinterpret_cast<const CNode*>(pos)->m_element; }

private:
    CNode* NewNode(const E& value)
    {
        if (m_pFree == nullptr) {
            CQlbPlex* block = CQlbPlex::Create(m_pBlocks, m_nBlockSize, sizeof(CNode));
            if (block == nullptr)
                QlbThrow(E_OUTOFMEMORY);
            CNode* nodes = static_cast<CNode*>(block->data());
            // Pushed last to first so the block's first node is taken first.
            for (uint32_t i = m_nBlockSize; i-- > 0;) {
                CFreeNode* free = new (static_cast<void*>(nodes + i)) CFreeNode;
                free->m_pNext = m_pFree;
                m_pFree = free;
            }
        }
        CFreeNode* raw = m_pFree;
        // The next link is read before construction, since building the node overwrites it.
        CFreeNode* next = raw->m_pNext;
        CNode* node;
        try {
            node = new (static_cast<void*>(raw)) CNode(value);
        } catch (...) {
            // A throwing construction restores the free-node header, so the free list stays as it
            // was.
            raw = new (static_cast<void*>(raw)) CFreeNode;
            raw->m_pNext = next;
            throw;
        }
        // m_pFree advances only once the node is built.
        m_pFree = next;
        ++m_nElements;
        return node;
    }

    CNode* m_pHead;
    CNode* m_pTail;
    size_t m_nElements;
    CQlbPlex* m_pBlocks;
    CFreeNode* m_pFree;
    uint32_t m_nBlockSize;
};

}  // namespace QLB

#pragma GCC visibility pop

#endif  // QLB30_QLBCOLL_H
