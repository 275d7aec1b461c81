/*
 * Decrypts the bank's initialisation data with two-key triple DES under a 16-byte key fixed at
 * build time. The DES itself is written out from the standard tables and holds one byte per bit.
 * DES_SetKey expands a key into the thread-local schedule KS, in forward or reversed order, and
 * DES_DES runs one block through that schedule, so every single-DES step must set its key first.
 * DES_DEA encrypts, DES_UDEA decrypts, and DES_3UDEA chains decrypt, encrypt, decrypt.
 * ZANB_3DesDec applies that chain to each 8-byte block and then drops the number of bytes given by
 * the last plaintext byte.
 */
#include "XDUDes.h"

#include <cstring>

#include <openssl/crypto.h>


#ifndef ZANB_INIT_DATA_KEY_HEX
#error "ZANB_INIT_DATA_KEY_HEX comes from the build setting ZANB_INIT_DATA_KEY"
#endif

namespace OpenAlg {
namespace {

// FIPS 46-3 tables, 1-based bit positions.
const unsigned char kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// Selects the 48 bits of each round subkey from the 56-bit C and D halves.
const unsigned char kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so each 28-bit half turns exactly once over the 16 rounds.
const unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const unsigned char kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                               62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                               57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                               61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// IP^-1 applied to L16 followed by R16: the rounds leave the halves unswapped at the end.
const unsigned char kRFP[64] = {8,  40, 16, 48, 24, 56, 32, 64, 7,  39, 15, 47, 23, 55, 31, 63,
                                6,  38, 14, 46, 22, 54, 30, 62, 5,  37, 13, 45, 21, 53, 29, 61,
                                4,  36, 12, 44, 20, 52, 28, 60, 3,  35, 11, 43, 19, 51, 27, 59,
                                2,  34, 10, 42, 18, 50, 26, 58, 1,  33, 9,  41, 17, 49, 25, 57};
// Widens the 32-bit right half to 48 bits by repeating the edge bits of each 4-bit group.
const unsigned char kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                              12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                              22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
// Permutes the 32 S-box output bits before they are XORed into the left half.
const unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                              2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Eight S-boxes, each with 4 rows of 16 entries, indexed row * 16 + col.
const unsigned char kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7, 0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3, 14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0, 5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9,  10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7, 12,
     9,  5,  6,  1,  13, 14, 0,  11, 3, 8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4, 10,
     1,  13, 11, 6,  4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6,  1,  13, 0, 11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1, 4,  11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9, 3,  14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2, 7,  11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// The schedule of the last key set-up, per thread.
thread_local unsigned char KS[16][48];

// Returns -1 for a character that is not a hex digit.
int X_HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bank's initialisation-data key: a build setting, part of that data's format.
void X_InitDataKey(unsigned char (&key)[16]) {
    // The static_assert requires 32 hex digits plus the terminator, which is two digits for each
    // of the 16 key bytes.
    static const char kHex[] = ZANB_INIT_DATA_KEY_HEX;
    static_assert(sizeof kHex == 33, "the initialisation-data key is 16 bytes");
    // Two digits per byte, high nibble first: "A5" gives 0xA5.
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(X_HexValue(kHex[2 * i]) << 4 | X_HexValue(kHex[2 * i + 1]));
}

}  // namespace

// One byte per bit, most significant bit first. bits[0] is therefore FIPS bit 1, and the tables
// index bits[pos - 1].
void CXDUDes::Unpack8(unsigned char* bits, const unsigned char* bytes) {
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 8; ++b) bits[8 * i + b] = (bytes[i] >> (7 - b)) & 1;
}

// The inverse of Unpack8: each run of eight bit-bytes becomes one byte, with the first bit as its
// top bit.
void CXDUDes::Pack8(unsigned char* bytes, const unsigned char* bits) {
    for (int i = 0; i < 8; ++i) {
        unsigned char v = 0;
        for (int b = 0; b < 8; ++b) v = static_cast<unsigned char>(v << 1 | bits[8 * i + b]);
        bytes[i] = v;
    }
}

// The first parameter is ignored, and the function always returns 1. PC-1 keeps 56 bits, dropping
// the parity bits at positions 8, 16 and so on up to 64.
int CXDUDes::DES_SetKey(unsigned char, unsigned char decrypt, const unsigned char* key) {
    unsigned char bits[64], cd[56];
    Unpack8(bits, key);
    for (int i = 0; i < 56; ++i) cd[i] = bits[kPC1[i] - 1];
    for (int round = 0; round < 16; ++round) {
        // C (cd[0..27]) and D (cd[28..55]) rotate left separately; one rotation over all 56 bytes
        // would carry D's first bit into C.
        for (int s = 0; s < kShifts[round]; ++s) {
            unsigned char c0 = cd[0], d0 = cd[28];
            std::memmove(cd, cd + 1, 27);
            cd[27] = c0;
            std::memmove(cd + 28, cd + 29, 27);
            cd[55] = d0;
        }
        // For decryption the subkeys are stored last to first, so DES_DES runs the same loop in
        // both directions.
        unsigned char* subkey = KS[decrypt ? 15 - round : round];
        for (int i = 0; i < 48; ++i) subkey[i] = cd[kPC2[i] - 1];
    }
    // Wipes the expanded key bits so they do not stay on the stack after return.
    OPENSSL_cleanse(bits, sizeof bits);
    OPENSSL_cleanse(cd, sizeof cd);
    return 1;
}

// Reads whatever schedule the last DES_SetKey on this thread left in KS.
void CXDUDes::DES_DES(const unsigned char* in, unsigned char* out) {
    unsigned char bits[64], lr[64], er[48], fr[32];
    Unpack8(bits, in);
    for (int i = 0; i < 64; ++i) lr[i] = bits[kIP[i] - 1];
    unsigned char* l = lr;
    unsigned char* r = lr + 32;
    for (int round = 0; round < 16; ++round) {
        // Expands R and XORs in this round's subkey, giving eight 6-bit S-box inputs.
        for (int i = 0; i < 48; ++i) er[i] = r[kE[i] - 1] ^ KS[round][i];
        unsigned char sOut[32];
        for (int s = 0; s < 8; ++s) {
            const unsigned char* b = er + 6 * s;
            // The row comes from the outer bits and the column from the inner four. Example: 1 0 1
            // 1 0 1 gives row 3 and column 6, so the entry is kS[s][54].
            int row = b[0] << 1 | b[5];
            int col = b[1] << 3 | b[2] << 2 | b[3] << 1 | b[4];
            unsigned char v = kS[s][row * 16 + col];
            for (int k = 0; k < 4; ++k) sOut[4 * s + k] = (v >> (3 - k)) & 1;
        }
        // The new R is L XOR P(S-box output); L then takes the old R.
        for (int i = 0; i < 32; ++i) fr[i] = l[i] ^ sOut[kP[i] - 1];
        std::memcpy(l, r, 32);
        std::memcpy(r, fr, 32);
    }
    // kRFP reads lr directly, so no final swap of the halves is needed.
    for (int i = 0; i < 64; ++i) bits[i] = lr[kRFP[i] - 1];
    Pack8(out, bits);
    OPENSSL_cleanse(bits, sizeof bits);
    OPENSSL_cleanse(lr, sizeof lr);
    OPENSSL_cleanse(er, sizeof er);
    OPENSSL_cleanse(fr, sizeof fr);
}

void CXDUDes::DES_DEA(const unsigned char* in, unsigned char* out, const unsigned char* key) {
    // Forward subkey order, so this encrypts one block.
    DES_SetKey(0, 0, key);
    DES_DES(in, out);
}

void CXDUDes::DES_UDEA(const unsigned char* in, unsigned char* out, const unsigned char* key) {
    // Reversed subkey order, so this decrypts one block.
    DES_SetKey(0, 1, key);
    DES_DES(in, out);
}

// x = D_K1(in), y = E_K2(x), out = D_K1(y), with K1 as key[0..7] and K2 as key[8..15]. The
// schedule is rebuilt for each of the three steps.
void CXDUDes::DES_3UDEA(const unsigned char* in, unsigned char* out, const unsigned char* key) {
    unsigned char x[8], y[8];
    DES_UDEA(in, x, key);
    DES_DEA(x, y, key + 8);
    DES_UDEA(y, out, key);
    OPENSSL_cleanse(x, sizeof x);
    OPENSSL_cleanse(y, sizeof y);
}

// length must be a positive nonzero multiple of 8, and out must hold length bytes.
bool CXDUDes::ZANB_3DesDec(const unsigned char* in, unsigned int length, unsigned char* out,
                           unsigned int* outLen) {
    if (outLen == nullptr) return false;
    *outLen = 0;
    // *outLen is already zero here, so every rejected call reports a length of zero.
    if (in == nullptr || out == nullptr || length == 0 || length % 8 != 0) return false;
    unsigned char key[16];
    X_InitDataKey(key);
    for (unsigned int i = 0; i < length; i += 8) DES_3UDEA(in + i, out + i, key);
    OPENSSL_cleanse(key, sizeof key);
    // Clears KS, which still holds the subkeys of the last DES_UDEA call.
    OPENSSL_cleanse(KS, sizeof KS);
    // Example: 16 bytes ending in 0x03 give *outLen 13. A zero last byte keeps all 16, and only a
    // count above length is rejected, which also wipes out.
    const unsigned int pad = out[length - 1];
    if (pad > length) {
        OPENSSL_cleanse(out, length);
        return false;
    }
    *outLen = length - pad;
    return true;
}

}  // namespace OpenAlg
