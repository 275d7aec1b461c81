/*
 * Expands each byte into four and back. EncryptByte puts one 2-bit field of the byte, in place,
 * into each of four bytes, XORs two key bytes into each and passes the group through the inverse
 * AES column mix. DecryptByte applies the forward mix, XORs the same key bytes off and adds the
 * four fields. Because the fields occupy different bits, the sum rebuilds the byte.
 */
#include "MatrixCrypt.h"

namespace OpenAlg {

// Multiplication in GF(2^8) with the AES reduction 0x1B; for example, GMul(0x57, 0x83) is 0xC1.
unsigned char CMatrixCrypt::GMul(unsigned char a, unsigned char b) {
    unsigned char p = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1) p ^= a;
        bool high = (a & 0x80) != 0;
        a = static_cast<unsigned char>(a << 1);
        if (high) a ^= 0x1B;
        b >>= 1;
    }
    return p;
}

namespace {

// One row of a column transform: r_i = f0*c_i + f1*c_(i+1) + f2*c_(i+2) + f3*c_(i+3).
void X_MixColumn(unsigned char* c, const unsigned char (&f)[4]) {
    unsigned char in[4] = {c[0], c[1], c[2], c[3]};
    for (int i = 0; i < 4; ++i) {
        unsigned char r = 0;
        for (int j = 0; j < 4; ++j) r ^= CMatrixCrypt::GMul(f[j], in[(i + j) % 4]);
        c[i] = r;
    }
}

}  // namespace

// The rows {2,3,1,1} and {14,11,13,9} are the AES MixColumns matrix and its inverse, so each mix
// undoes the other.
void CMatrixCrypt::GMix_Column(unsigned char* column) { X_MixColumn(column, {2, 3, 1, 1}); }

void CMatrixCrypt::Inv_Mix_Column(unsigned char* column) { X_MixColumn(column, {14, 11, 13, 9}); }

void CMatrixCrypt::EncryptByte(unsigned char b, const unsigned char* k, unsigned char* out) {
    out[0] = static_cast<unsigned char>(k[3] ^ (b & 0x03) ^ k[5]);
    out[1] = static_cast<unsigned char>(k[7] ^ (b & 0x0C) ^ k[0]);
    out[2] = static_cast<unsigned char>(k[4] ^ (b & 0x30) ^ k[2]);
    out[3] = static_cast<unsigned char>(k[6] ^ (b & 0xC0) ^ k[1]);
    Inv_Mix_Column(out);
}

unsigned char CMatrixCrypt::DecryptByte(const unsigned char* in, const unsigned char* k) {
    unsigned char c[4] = {in[0], in[1], in[2], in[3]};
    GMix_Column(c);
    return static_cast<unsigned char>((c[0] ^ k[3] ^ k[5]) + (c[1] ^ k[7] ^ k[0]) + (c[2] ^ k[4] ^ k[2]) +
                                      (c[3] ^ k[6] ^ k[1]));
}

int CMatrixCrypt::Encrypt(const unsigned char* key, const unsigned char* in, int length, unsigned char* out) {
    // The cap keeps 4 * length within an int.
    if (length < 0 || length > 0x1FFFFFFF) return -1;
    for (int i = 0; i < length; ++i) EncryptByte(in[i], key, out + 4 * i);
    return 4 * length;
}

int CMatrixCrypt::Decrypt(const unsigned char* key, const unsigned char* in, int count, unsigned char* out) {
    // Only whole groups: a partial one would be read past the end of the input.
    if (count < 0 || count % 4 != 0) return -1;
    for (int i = 0; 4 * i < count; ++i) out[i] = DecryptByte(in + 4 * i, key);
    return count / 4;
}

}  // namespace OpenAlg
