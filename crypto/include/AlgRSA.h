// The soft RSA key blob CK_SOFTKEY_BLOB: the in-memory RSA key record that passes between the
// command layer, the token object store and the software cipher engine.
//
// The record is cut into equal slots of S bytes. Slot 0 is the header below; slot i (1..8) holds
// number i big-endian from the slot's first byte, its length in the header. "ME 3" and "ME 4"
// blobs use S = 256; an "ME 9" blob has S = blob length / 9.
#ifndef ZANB_CRYPTO_ALGRSA_H
#define ZANB_CRYPTO_ALGRSA_H

#include <cstddef>
#include <cstdint>

namespace OpenAlg {

enum : uint32_t {
    SOFTKEY_TAG_ME3 = 0x3320454D,  // "ME 3": n, e
    SOFTKEY_TAG_ME4 = 0x3420454D,  // "ME 4": n, e, d
    SOFTKEY_TAG_ME9 = 0x3920454D,  // "ME 9": n, e, d, p, q, dP, dQ, qInv
};
enum { SOFTKEY_SLOT_ME34 = 256, SOFTKEY_SLOTS_ME9 = 9, SOFTKEY_MAX_SLOT = 256 };

// Slot 0 of CK_SOFTKEY_BLOB (host byte order).
struct tagSoftKeyHeader {
    uint32_t tag;
    uint32_t length[8];  // length[i] is the length of number i + 1
};
static_assert(sizeof(tagSoftKeyHeader) == 36, "CK_SOFTKEY_BLOB header is 36 bytes");
static_assert(offsetof(tagSoftKeyHeader, length) == 4, "number lengths follow the tag");

// Normalises an "ME 9" blob so that p is the larger prime (swapping p/q and dP/dQ and
// recomputing qInv). Other blobs are left as they are. 0 for a malformed "ME 9" blob.
int Ossl_CriterionPrivateKey(unsigned char* blob, unsigned int blobLen);

}  // namespace OpenAlg

#endif
