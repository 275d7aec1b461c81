/*
 * Picks a table size from a fixed ascending table that ends in a 0xFFFFFFFF sentinel. It also
 * allocates header-prefixed blocks and pushes each onto a singly linked list whose head the caller
 * owns; FreeDataChain walks that list and hands every block back to the module memory manager.
 */
#include "QLB30/qlbcoll.h"

namespace QLB {

const uint32_t s_anPrimes[61] = {
    17,      23,      29,      37,      41,      53,      67,       83,       103,      131,      163,     211,
    257,     331,     409,     521,     647,     821,     1031,     1291,     1627,     2053,     2591,    3251,
    4099,    5167,    6521,    8209,    10331,   13007,   16411,    20663,    26017,    32771,    41299,   52021,
    65537,   82571,   104033,  131101,  165161,  208067,  262147,   330287,   416147,   524309,   660563,  832291,
    1048583, 1321139, 1664543, 2097169, 2642257, 3329023, 4194319, 5284493,  6658049,  8388617,  10568993, 13316089,
    0xFFFFFFFFu};

// Returns the first table entry not below value: 100 gives 103 and 17 gives 17. A value above the
// last real entry comes back unchanged.
uint32_t QlbPickPrimeAtLeast(uint32_t value)
{
    for (const uint32_t* p = s_anPrimes; *p != 0xFFFFFFFFu; ++p) {
        if (*p >= value)
            return *p;
    }
    return value;
}

CQlbPlex* CQlbPlex::Create(CQlbPlex*& pHead, size_t nMax, size_t cbElement)
{
    // Refuses zero counts, and any nMax * cbElement that would overflow size_t once the header is
    // added.
    if (nMax == 0 || cbElement == 0 || nMax > (SIZE_MAX - sizeof(CQlbPlex)) / cbElement)
        return nullptr;
    CQlbPlex* block = static_cast<CQlbPlex*>(_qlbMemoryManager->Allocate(nMax * cbElement + sizeof(CQlbPlex)));
    if (block == nullptr)
        return nullptr;
    block->pNext = pHead;
    pHead = block;
    return block;
}

void CQlbPlex::FreeDataChain()
{
    CQlbPlex* block = this;
    while (block != nullptr) {
        CQlbPlex* next = block->pNext;
        _qlbMemoryManager->Free(block);
        block = next;
    }
}

}  // namespace QLB
