/*
 * Packs an XML document, a key-information block and a file into one nested length-prefixed
 * envelope, and takes such an envelope apart again. There are two encodings. In the ASCII form an
 * item head is a two-character tag followed by a ten-digit zero-padded decimal length. In the
 * binary form the head holds a one-byte tag and a big-endian 32-bit length at offset 5. The outer
 * item 11 wraps items 21 (XML), 22 (key information) and 23 (file); the ASCII form orders them 21,
 * 22, 23 and the binary form 21, 23, 22. ZANBTransDataParse hands back heap copies that the caller
 * releases with ZANBTransDataFree.
 */
#include "TransData.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace Tkvr {
namespace {

// Where one parsed item's value lies in the input. Both fields are 64-bit because a ten-digit
// ASCII length can reach 9,999,999,999, beyond 32 bits, and so that position plus length cannot
// wrap.
struct tagItem {
    uint64_t valueAt;  // offset of the value
    uint64_t length;   // value length
};

// Reads the item head at pos; false when the tag differs, a length field is not decimal or the
// item runs past the end of the data.
bool X_ReadAsciiItem(const unsigned char* data, uint64_t size, uint64_t pos, const char* tag, tagItem* item) {
    // The bounds test runs before the tag compare, so a head cut short by the end of the data is
    // never read.
    if (pos + TLV_ASCII_HEAD > size || std::memcmp(data + pos, tag, 2) != 0) return false;
    uint64_t len = 0;
    // Exactly ten decimal digits with no sign or spaces: "0000000003" gives 3.
    for (int i = 0; i < 10; ++i) {
        unsigned char c = data[pos + 2 + i];
        if (c < '0' || c > '9') return false;
        len = len * 10 + (c - '0');
    }
    item->valueAt = pos + TLV_ASCII_HEAD;
    item->length = len;
    // Rejects a declared length that would run past the end of the data.
    return item->valueAt + len <= size;
}

// The binary counterpart: the tag byte is at pos and the length is big-endian in head bytes 5 to
// 8, while bytes 1 to 4 are not examined. Example: 00 00 01 04 gives 260.
bool X_ReadBinaryItem(const unsigned char* data, uint64_t size, uint64_t pos, unsigned char tag, tagItem* item) {
    if (pos + TLV_BINARY_HEAD > size || data[pos] != tag) return false;
    const unsigned char* p = data + pos + 5;
    item->length = uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
    item->valueAt = pos + TLV_BINARY_HEAD;
    return item->valueAt + item->length <= size;
}

// Heap copy of n bytes inside a zero-filled block of room bytes, so the bytes beyond n read as
// zero. Callers pass room larger than n, and the block is released with delete[], which
// ZANBTransDataFree does.
unsigned char* X_Copy(const unsigned char* from, uint64_t n, uint64_t room) {
    unsigned char* copy = new unsigned char[room]();
    std::memcpy(copy, from, n);
    return copy;
}

}  // namespace

// A null value writes a zero length and no value bytes. Example: tag "21" with value "abc" writes
// "210000000003abc". out must hold the head plus length bytes, and that total is returned.
int ZANB_TLVConstruct(const char* tag, const unsigned char* value, unsigned int length, unsigned char* out) {
    if (value == nullptr) length = 0;
    char head[TLV_ASCII_HEAD + 1];
    std::snprintf(head, sizeof head, "%c%c%010u", tag[0], tag[1], length);
    std::memcpy(out, head, TLV_ASCII_HEAD);
    if (length > 0) std::memcpy(out + TLV_ASCII_HEAD, value, length);
    return int(TLV_ASCII_HEAD + length);
}

// Head bytes 1 to 4 keep whatever the caller's buffer held; ZANB_TransData builds into a
// zero-filled buffer, so they are zero there.
int ZANB_TLVConstruct_hex(unsigned char tag, const unsigned char* value, unsigned int length, unsigned char* out) {
    out[0] = tag;
    out[5] = static_cast<unsigned char>(length >> 24);
    out[6] = static_cast<unsigned char>(length >> 16);
    out[7] = static_cast<unsigned char>(length >> 8);
    out[8] = static_cast<unsigned char>(length);
    if (value != nullptr && length > 0) std::memcpy(out + TLV_BINARY_HEAD, value, length);
    return int(TLV_BINARY_HEAD + length);
}

void ZANB_TransData(int form, const unsigned char* xml, unsigned int xmlLen, const unsigned char* keyInfo,
                    unsigned int keyInfoLen, const unsigned char* file, unsigned int fileLen, unsigned char* out,
                    unsigned int* outLen) {
    // Zero-filled scratch space for the three inner items; the 100 spare bytes leave room for
    // their heads.
    std::unique_ptr<unsigned char[]> work(new unsigned char[size_t(xmlLen) + keyInfoLen + fileLen + 100]());
    unsigned int n = 0;
    // The binary form puts the file before the key information, and the binary parse expects that
    // same order.
    if (form == TRANSDATA_BINARY) {
        n += ZANB_TLVConstruct_hex(0x21, xml, xmlLen, work.get() + n);
        n += ZANB_TLVConstruct_hex(0x23, file, fileLen, work.get() + n);
        n += ZANB_TLVConstruct_hex(0x22, keyInfo, keyInfoLen, work.get() + n);
        *outLen = unsigned(ZANB_TLVConstruct_hex(0x11, work.get(), n, out));
    } else {
        // The ASCII form keeps the tag order 21, 22, 23, which the ASCII parse expects.
        n += ZANB_TLVConstruct("21", xml, xmlLen, work.get() + n);
        n += ZANB_TLVConstruct("22", keyInfo, keyInfoLen, work.get() + n);
        n += ZANB_TLVConstruct("23", file, fileLen, work.get() + n);
        *outLen = unsigned(ZANB_TLVConstruct("11", work.get(), n, out));
    }
}

int ZANBTransDataParse(int form, const unsigned char* data, unsigned int length, int* outForm,
                       unsigned char** xml, unsigned int* xmlLen, unsigned char** keyInfo,
                       unsigned int* keyInfoLen, unsigned int* prefixLen) {
    // Every output is reset before validation. A failed parse therefore leaves null pointers and
    // zero lengths, except *keyInfoLen, which holds the head size of the chosen form.
    const bool binary = form == TRANSDATA_BINARY;
    *outForm = 0;
    *xml = nullptr;
    *xmlLen = 0;
    *keyInfo = nullptr;
    *keyInfoLen = binary ? TLV_BINARY_HEAD : TLV_ASCII_HEAD;
    if (prefixLen != nullptr) *prefixLen = 0;
    if (data == nullptr) return 0;
    const uint64_t size = length;
    tagItem outer{}, x{}, k{}, f{};
    if (binary) {
        // The outer item must cover the data exactly, the three inner items must follow one
        // another inside it, and their heads plus values must add up to the outer length.
        if (!X_ReadBinaryItem(data, size, 0, 0x11, &outer) || size != outer.length + TLV_BINARY_HEAD ||
            !X_ReadBinaryItem(data, size, outer.valueAt, 0x21, &x) ||
            !X_ReadBinaryItem(data, size, x.valueAt + x.length, 0x23, &f) ||
            !X_ReadBinaryItem(data, size, f.valueAt + f.length, 0x22, &k) ||
            outer.length != x.length + f.length + k.length + 3 * TLV_BINARY_HEAD)
            return 0;
    } else {
        // Four heads are the minimum size: the outer one and three inner ones, even when all
        // values are empty.
        if (size < 4 * TLV_ASCII_HEAD || !X_ReadAsciiItem(data, size, 0, "11", &outer) ||
            size != outer.length + TLV_ASCII_HEAD || !X_ReadAsciiItem(data, size, outer.valueAt, "21", &x) ||
            !X_ReadAsciiItem(data, size, x.valueAt + x.length, "22", &k) ||
            !X_ReadAsciiItem(data, size, k.valueAt + k.length, "23", &f) ||
            outer.length != x.length + k.length + f.length + 3 * TLV_ASCII_HEAD)
            return 0;
    }
    const uint64_t head = binary ? TLV_BINARY_HEAD : TLV_ASCII_HEAD;
    // The XML copy stays owned by a unique_ptr until the key copy is allocated, so a throwing
    // allocation does not leak it. The XML copy gets two trailing zero bytes, and the
    // key-information copy keeps its own item head in front of the value.
    std::unique_ptr<unsigned char[]> xmlCopy(X_Copy(data + x.valueAt, x.length, x.length + 2));
    *keyInfo = X_Copy(data + k.valueAt - head, k.length + head, k.length + 14);
    *xml = xmlCopy.release();
    *xmlLen = unsigned(x.length);
    *keyInfoLen = unsigned(k.length + head);
    *outForm = binary ? TRANSDATA_OUT_BINARY : TRANSDATA_OUT_ASCII;
    // Binary form only: the offset of the key-information head. Since that item comes last, this
    // equals the bytes of the outer head, the XML item and the file item before it.
    if (binary && prefixLen != nullptr) *prefixLen = unsigned(k.valueAt - head);
    return 1;
}

// Releases a copy returned by ZANBTransDataParse; a null pointer is a no-op under delete[].
void ZANBTransDataFree(unsigned char* copy) { delete[] copy; }

}  // namespace Tkvr
