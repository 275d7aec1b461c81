// Format helpers: the little-endian TLV splitter and character-set conversion.
#ifndef QLB30_QLBTLV_H
#define QLB30_QLBTLV_H

#include <cstdint>

#include "QLB30/qlbdef.h"
#include "QLB30/qlbmem.h"

#pragma GCC visibility push(hidden)

namespace QLB {

// One item: 4-byte tag, 4-byte length (both little-endian), then the value. The value points
// into the parsed input, which must outlive the item.
struct TLVITEM {
    uint32_t tag;
    uint32_t length;
    const uint8_t* value;

    static uint32_t ConvertTag(const uint8_t* p) { return Helper::LittleEndian::UInt32FromBytes(p); }
    static uint32_t ConvertLength(const uint8_t* p) { return Helper::LittleEndian::UInt32FromBytes(p); }
};
static_assert(sizeof(TLVITEM) == 16 && offsetof(TLVITEM, length) == 4 && offsetof(TLVITEM, value) == 8,
              "TLVITEM layout");

template <typename Item>
class CTLVFinderT;

// Splits a run of TLV items. Construction fails with E_INVALIDDATA unless the whole input
// parses, so a finder only ever holds a complete list.
template <>
class CTLVFinderT<TLVITEM> {
public:
    explicit CTLVFinderT(const CSimpleBufferT<unsigned char>& input);
    virtual ~CTLVFinderT() {}

    // Appends the items of data; false for an empty input, a truncated header or a length
    // running past the end.
    virtual bool TryParse(const uint8_t* data, uint32_t length);

    const CBufferT<TLVITEM>& GetItems() const { return m_items; }
    int GetCount() const { return m_items.GetLength(); }

protected:
    CBufferT<TLVITEM> m_items;
};

namespace EncodingBaseOS {
// Converts the buffer in place from one code set to another (iconv names: "UTF-8", "GB18030",
// "GBK", ...). Returns the bytes it now holds, or 0xFFFFFFFF with the buffer untouched when no
// converter exists. Conversion stops at an invalid or incomplete sequence (traced); what was
// converted before it is kept.
uint32_t CodeVonvert(const char* fromCode, const char* toCode, CBufferT<unsigned char>& buffer);
}  // namespace EncodingBaseOS

}  // namespace QLB

#pragma GCC visibility pop

#endif  // QLB30_QLBTLV_H
