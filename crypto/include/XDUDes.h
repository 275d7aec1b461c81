// The library's own table-driven DES, kept apart from OpenSSL. It serves one purpose: the
// triple-DES decryption of the user PIN data in the bank's device-initialisation information.
#ifndef ZANB_CRYPTO_XDUDES_H
#define ZANB_CRYPTO_XDUDES_H

namespace OpenAlg {

class CXDUDes {
public:
    // The key schedule is per thread: a key set-up followed by block operations on the same
    // thread never sees another thread's key.
    static int DES_SetKey(unsigned char unused, unsigned char decrypt, const unsigned char* key);
    static void DES_DES(const unsigned char* in, unsigned char* out);
    static void DES_DEA(const unsigned char* in, unsigned char* out, const unsigned char* key);
    static void DES_UDEA(const unsigned char* in, unsigned char* out, const unsigned char* key);
    // Two-key triple-DES decryption of one block: D(K1, E(K2, D(K1, in))).
    static void DES_3UDEA(const unsigned char* in, unsigned char* out, const unsigned char* key);
    static void Pack8(unsigned char* bytes, const unsigned char* bits);
    static void Unpack8(unsigned char* bits, const unsigned char* bytes);

    // Decrypts the initialisation data (ECB under the bank's initialisation-data key, in and out
    // may be the same buffer) and strips its padding: *outLen = length - last byte. False, with
    // *outLen = 0 and nothing decrypted left behind, when length is not a nonzero multiple of 8
    // or the padding count exceeds the data.
    static bool ZANB_3DesDec(const unsigned char* in, unsigned int length, unsigned char* out,
                             unsigned int* outLen);
};

}  // namespace OpenAlg

#endif
