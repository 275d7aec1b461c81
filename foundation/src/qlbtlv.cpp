/*
 * Splits a byte buffer into tag-length-value items, and converts text between character sets with
 * iconv. The finder walks 8-byte headers, a 4-byte tag followed by a 4-byte length, and stores
 * each item with a pointer into the input, so the input must outlive the items. CodeVonvert
 * replaces a buffer's contents with their converted form, doubling the output room whenever iconv
 * runs out of space.
 */
#include "QLB30/qlbtlv.h"

#include <errno.h>
#include <iconv.h>

#include "QLB30/qlbtrace.h"

namespace QLB {

CTLVFinderT<TLVITEM>::CTLVFinderT(const CSimpleBufferT<unsigned char>& input)
{
    if (!TryParse(input.GetCBuffer(), static_cast<uint32_t>(input.GetLength())))
        QlbThrow(E_INVALIDDATA);
}

bool CTLVFinderT<TLVITEM>::TryParse(const uint8_t* data, uint32_t length)
{
    if (data == nullptr)
        return false;
    // Positions are 64-bit so that adding a 32-bit length to them cannot wrap.
    const uint64_t n = length;
    uint64_t p = 0;
    while (p < n) {
        if (n - p < 8)
            return false;
        TLVITEM item;
        item.tag = TLVITEM::ConvertTag(data + p);
        item.length = TLVITEM::ConvertLength(data + p + 4);
        p += 8;
        // The length is compared with what remains rather than added to p. For n 20, p 8 and
        // length 16 this fails, since only 12 bytes remain.
        if (item.length > n - p)
            return false;
        item.value = data + p;
        m_items.Append(&item, 1);
        p += item.length;
    }
    // An empty input counts as a failure, so the constructor throws E_INVALIDDATA on it.
    return n != 0;
}

namespace EncodingBaseOS {

namespace {

class X_Converter {
public:
    X_Converter(const char* from, const char* to)
        : m_cd(from && to ? iconv_open(to, from) : reinterpret_cast<iconv_t>(-1))
    {
    }
    ~X_Converter()
    {
        if (IsOpen())
            iconv_close(m_cd);
    }
    X_Converter(const X_Converter&) = delete;
    X_Converter& operator=(const X_Converter&) = delete;

    bool IsOpen() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return m_cd; }

private:
    iconv_t m_cd;
};

}  // namespace

uint32_t CodeVonvert(const char* fromCode, const char* toCode, CBufferT<unsigned char>& buffer)
{
    X_Converter converter(fromCode, toCode);
    if (!converter.IsOpen())
        return 0xFFFFFFFFu;
    const int n = buffer.GetLength();
    if (n == 0)
        return 0;
    // The current bytes are taken into input before buffer is reused for output, so iconv reads
    // from input while it writes into buffer.
    const CBufferT<unsigned char> input(buffer.GetCBuffer(), n);

    char* in = const_cast<char*>(reinterpret_cast<const char*>(input.GetCBuffer()));
    size_t inLeft = static_cast<size_t>(n);
    // Room starts at twice the input, capped at QLB_BUFFER_MAX_ELEMENTS; 10 input bytes give 20
    // bytes of room.
    int room = n > QLB_BUFFER_MAX_ELEMENTS / 2 ? QLB_BUFFER_MAX_ELEMENTS : 2 * n;
    char* out = reinterpret_cast<char*>(buffer.GetBuffer(room, 0));
    size_t outLeft = static_cast<size_t>(room);
    int produced = 0;
    for (;;) {
        const size_t rc = iconv(converter.Get(), &in, &inLeft, &out, &outLeft);
        produced = room - static_cast<int>(outLeft);
        if (rc != static_cast<size_t>(-1)) {
            // Stateful code sets end with their reset sequence.
            iconv(converter.Get(), nullptr, nullptr, &out, &outLeft);
            produced = room - static_cast<int>(outLeft);
            break;
        }
        const int e = errno;
        if (e == E2BIG && room < QLB_BUFFER_MAX_ELEMENTS) {
            // More output than twice the input: grow rather than drop the rest.
            buffer.ReleaseBufferSetLength(produced, 0);
            room = room > QLB_BUFFER_MAX_ELEMENTS / 2 ? QLB_BUFFER_MAX_ELEMENTS : 2 * room;
            char* base = reinterpret_cast<char*>(buffer.GetBuffer(room, 0));
            out = base + produced;
            outLeft = static_cast<size_t>(room - produced);
            continue;
        }
        QLB_TRACE(qlbTraceGeneral, 3, "CodeVonvert %s to %s: stopped at byte %d of %d, errno %d\n", fromCode, toCode,
                  n - static_cast<int>(inLeft), n, e);
        break;
    }
    buffer.ReleaseBufferSetLength(produced, 0);
    return static_cast<uint32_t>(produced);
}

}  // namespace EncodingBaseOS
}  // namespace QLB
