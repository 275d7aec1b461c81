/*
 * Builds definite-length DER into byte vectors. X_DerWrap first sums its pieces, then writes tag
 * and length through X_DerAppendHeader, which uses the pointer-based X_asn1_put_length, and then
 * appends the pieces. The integer helpers feed it minimal unsigned INTEGERs, as SM2 signatures
 * need.
 */
#include "DerWriter.h"

namespace OpenAlg {

// Below 0x80 the length takes one octet; otherwise it is 0x80 | count followed by the length
// big-endian. For example, 300 gives 82 01 2C and returns 303.
int X_asn1_put_length(unsigned char** pp, int length) {
    unsigned char* p = *pp;
    int octets = 0;
    if (length < 0x80) {
        p[octets++] = static_cast<unsigned char>(length);
    } else {
        int n = 0;
        for (unsigned v = static_cast<unsigned>(length); v != 0; v >>= 8) ++n;
        p[octets++] = static_cast<unsigned char>(0x80 | n);
        for (int i = n - 1; i >= 0; --i) p[octets++] = static_cast<unsigned char>(unsigned(length) >> (8 * i));
    }
    *pp = p + octets;
    return length + octets;
}

void X_DerAppend(CDer& out, const void* bytes, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    out.insert(out.end(), p, p + n);
}

void X_DerAppend(CDer& out, const CDer& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void X_DerAppendHeader(CDer& out, unsigned char tag, size_t contentLen) {
    unsigned char head[8];
    unsigned char* p = head;
    *p++ = tag;
    X_asn1_put_length(&p, static_cast<int>(contentLen));
    out.insert(out.end(), head, p);
}

CDer X_DerWrap(unsigned char tag, std::initializer_list<const CDer*> pieces) {
    size_t len = 0;
    for (const CDer* piece : pieces) len += piece->size();
    CDer out;
    out.reserve(len + 6);
    X_DerAppendHeader(out, tag, len);
    for (const CDer* piece : pieces) X_DerAppend(out, *piece);
    return out;
}

// Leading zeros are dropped down to the last byte, and a 0 is put back when the top bit is set so
// the number stays positive. For example, 00 00 80 01 becomes 02 03 00 80 01.
CDer X_DerUnsignedInteger(const unsigned char* bigEndian, size_t n) {
    while (n > 1 && bigEndian[0] == 0) {
        ++bigEndian;
        --n;
    }
    CDer content;
    if (n == 0 || (bigEndian[0] & 0x80)) content.push_back(0);
    X_DerAppend(content, bigEndian, n);
    if (content.empty()) content.push_back(0);
    return X_DerWrap(0x02, {&content});
}

CDer X_DerSm2Signature(const unsigned char* r, const unsigned char* s, size_t n) {
    CDer ri = X_DerUnsignedInteger(r, n);
    CDer si = X_DerUnsignedInteger(s, n);
    return X_DerWrap(0x30, {&ri, &si});
}

}  // namespace OpenAlg
