// Definite-length DER writing shared by the PKCS#7 and PKCS#10 builders.
#ifndef ZANB_CRYPTO_DERWRITER_H
#define ZANB_CRYPTO_DERWRITER_H

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace OpenAlg {

typedef std::vector<unsigned char> CDer;

// Writes the DER length octets of length at *pp, advances *pp past them and returns length plus
// the number of length octets.
int X_asn1_put_length(unsigned char** pp, int length);

void X_DerAppend(CDer& out, const void* bytes, size_t n);
void X_DerAppend(CDer& out, const CDer& bytes);
void X_DerAppendHeader(CDer& out, unsigned char tag, size_t contentLen);
// tag, length, then the pieces one after the other.
CDer X_DerWrap(unsigned char tag, std::initializer_list<const CDer*> pieces);
// INTEGER of an unsigned big-endian number in its minimal form.
CDer X_DerUnsignedInteger(const unsigned char* bigEndian, size_t n);
// SEQUENCE { INTEGER r, INTEGER s } of two unsigned big-endian numbers of n bytes each.
CDer X_DerSm2Signature(const unsigned char* r, const unsigned char* s, size_t n);

}  // namespace OpenAlg

#endif
