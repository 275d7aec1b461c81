// The system's own small cipher for device-initialisation data: every byte becomes a 4-byte
// column of masked 2-bit slices mixed with the AES column transform. The 8-byte key comes
// with the bank's initialisation information.
#ifndef ZANB_CRYPTO_MATRIXCRYPT_H
#define ZANB_CRYPTO_MATRIXCRYPT_H

namespace OpenAlg {

class CMatrixCrypt {
public:
    // 4 x length bytes written; -1 for a negative length.
    static int Encrypt(const unsigned char* key, const unsigned char* in, int length, unsigned char* out);
    // count / 4 bytes written; -1 when count is negative or not a multiple of 4.
    static int Decrypt(const unsigned char* key, const unsigned char* in, int count, unsigned char* out);
    static void EncryptByte(unsigned char b, const unsigned char* key, unsigned char* out);
    static unsigned char DecryptByte(const unsigned char* in, const unsigned char* key);
    static void GMix_Column(unsigned char* column);
    static void Inv_Mix_Column(unsigned char* column);
    static unsigned char GMul(unsigned char a, unsigned char b);
};

}  // namespace OpenAlg

#endif
