// The transaction-data package that a bank transaction is signed as: an outer item "11" around
// the XML information ("21"), the key information ("22") and a file package ("23"), in an ASCII
// form (two-character tags, ten-digit decimal lengths) or a binary form (tag byte, four zero
// bytes, 32-bit big-endian length; order 0x21, 0x23, 0x22). One reader and writer for every
// library that builds or checks packages.
#ifndef ZANB_CRYPTO_TRANSDATA_H
#define ZANB_CRYPTO_TRANSDATA_H

namespace Tkvr {

enum { TRANSDATA_BINARY = 1 };  // form argument: 1 binary, anything else ASCII
enum { TRANSDATA_OUT_ASCII = 1, TRANSDATA_OUT_BINARY = 2 };
enum { TLV_ASCII_HEAD = 12, TLV_BINARY_HEAD = 9 };

// Returns the bytes written: 12 + length (only the head with "0000000000" when the value is
// empty or null).
int ZANB_TLVConstruct(const char* tag, const unsigned char* value, unsigned int length, unsigned char* out);
// Returns length + 9; bytes 1..4 are left as they are (callers pass a zeroed buffer).
int ZANB_TLVConstruct_hex(unsigned char tag, const unsigned char* value, unsigned int length,
                          unsigned char* out);
// out must hold the three lengths plus 48 bytes, zeroed for the binary form.
void ZANB_TransData(int form, const unsigned char* xml, unsigned int xmlLen, const unsigned char* keyInfo,
                    unsigned int keyInfoLen, const unsigned char* file, unsigned int fileLen, unsigned char* out,
                    unsigned int* outLen);

// Splits a package of the given form. On success (1): the out form (2 binary, 1 ASCII), a copy
// of the XML value (two zero bytes after it), a copy of the whole key-information item with its
// head and its length, and for the binary form the offset of that item. On failure (0) the
// copies are null, the out form and XML length 0, the key-information length 9 or 12.
// Release the copies with ZANBTransDataFree.
int ZANBTransDataParse(int form, const unsigned char* data, unsigned int length, int* outForm,
                       unsigned char** xml, unsigned int* xmlLen, unsigned char** keyInfo,
                       unsigned int* keyInfoLen, unsigned int* prefixLen);
void ZANBTransDataFree(unsigned char* copy);

}  // namespace Tkvr

#endif
