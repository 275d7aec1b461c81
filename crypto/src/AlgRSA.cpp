// RSA with keys given as plain big-endian numbers, RSA key DER and the soft key blob. The
// low-level RSA API (deprecated in OpenSSL 3) is kept to this file: it is the only way to run a
// private operation from the modulus and private exponent alone without blinding.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include "AlgRSA.h"
#include "ExportGuard.h"
#include "OsslCipher.h"
#include "OsslPtr.h"

using namespace OpenAlg;

namespace {

// BIGNUMs are freed with BN_clear_free, which wipes them first, since they may hold private
// numbers.
typedef COsslPtr<RSA, RSA_free> CRsaPtr;
typedef COsslPtr<BIGNUM, BN_clear_free> CBnPtr;

// Largest number handed out by the DER readers (a 4096-bit modulus).
constexpr int kMaxNumberBytes = 512;

// e and d are each either absent (null pointer with a length of 0 or less) or present (non-null
// with a positive length). A mixed pair, a missing n or any allocation failure gives null.
CRsaPtr X_MakeRsa(const unsigned char* n, int nLen, const unsigned char* e, int eLen,
                  const unsigned char* d, int dLen) {
    if (n == nullptr || nLen <= 0 || (e == nullptr) != (eLen <= 0) || (d == nullptr) != (dLen <= 0))
        return nullptr;
    CRsaPtr rsa(RSA_new());
    CBnPtr bn(BN_bin2bn(n, nLen, nullptr));
    CBnPtr be(e != nullptr ? BN_bin2bn(e, eLen, nullptr) : BN_new());
    CBnPtr bd(d != nullptr ? BN_bin2bn(d, dLen, nullptr) : nullptr);
    if (!rsa || !bn || !be || (d != nullptr && !bd)) return nullptr;
    // A private operation from (n, d) never reads e once blinding is off, but OpenSSL will not
    // hold a key without one.
    if (e == nullptr && !BN_set_word(be.get(), RSA_F4)) return nullptr;
    // RSA_set0_key takes the three numbers only when it returns 1. So the guards let go of them
    // only after that, and until then they free them on every early return.
    if (RSA_set0_key(rsa.get(), bn.get(), be.get(), bd.get()) != 1) return nullptr;
    bn.release();
    be.release();
    bd.release();
    return rsa;
}

// The low 16 bits of the word are an OpenSSL padding number, with 0 meaning RSA_NO_PADDING; higher
// bits carry flags such as OSSL_RSA_DECRYPT. A word whose low half is 1 picks RSA_PKCS1_PADDING.
int X_PaddingMode(unsigned int word) {
    int mode = int(word & 0xFFFF);
    return mode == 0 ? RSA_NO_PADDING : mode;
}

uint32_t X_ReadU32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void X_WriteU32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

namespace OpenAlg {

// Reorders a blob laid out by Ossl_RsaPrivate_d2me (slots 4 p, 5 q, 6 dmp1, 7 dmq1, 8 coefficient,
// lengths at 4 * slot number) so that p is not below q. Returns 1 when done, already ordered, or
// when the blob has no ME9 tag. Returns 0, with the blob unchanged, for a short or uneven blob, a
// length larger than a slot, or a bignum failure.
int Ossl_CriterionPrivateKey(unsigned char* blob, unsigned int blobLen) {
    return X_NoThrow(0, [&] {
        if (blob == nullptr || blobLen < sizeof(tagSoftKeyHeader)) return 0;
        if (X_ReadU32(blob) != SOFTKEY_TAG_ME9) return 1;
        const unsigned int s = blobLen / SOFTKEY_SLOTS_ME9;
        if (blobLen % SOFTKEY_SLOTS_ME9 != 0 || s < sizeof(tagSoftKeyHeader)) return 0;
        auto lenAt = [&](int number) { return blob + 4 * number; };
        // Each of the eight lengths must fit in one slot, or BN_bin2bn and the swaps would go past
        // it.
        for (int i = 1; i <= 8; ++i)
            if (X_ReadU32(lenAt(i)) > s) return 0;
        auto slot = [&](int i) { return blob + size_t(i) * s; };
        CBnPtr p(BN_bin2bn(slot(4), int(X_ReadU32(lenAt(4))), nullptr));
        CBnPtr q(BN_bin2bn(slot(5), int(X_ReadU32(lenAt(5))), nullptr));
        if (!p || !q) return 0;
        if (BN_cmp(p.get(), q.get()) >= 0) return 1;
        auto swapSlots = [&](int a, int b) {
            for (unsigned int i = 0; i < s; ++i) std::swap(slot(a)[i], slot(b)[i]);
            uint32_t la = X_ReadU32(lenAt(a));
            X_WriteU32(lenAt(a), X_ReadU32(lenAt(b)));
            X_WriteU32(lenAt(b), la);
        };
        COsslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
        CBnPtr qInv(BN_new());
        // After the swap p is the old q and q the old p.
        if (!ctx || !qInv || BN_mod_inverse(qInv.get(), p.get(), q.get(), ctx.get()) == nullptr) return 0;
        // The new coefficient (new q inverse mod new p) is old p inverse mod old q. It is computed
        // before any change, so a failure leaves the blob whole. With p = 5 and q = 7, the slots
        // swap to p = 7 and q = 5, and 5 * 3 = 15 = 1 mod 7 gives 3.
        swapSlots(4, 5);
        swapSlots(6, 7);
        // Cleared first because the new coefficient may be shorter than the old one.
        std::memset(slot(8), 0, s);
        int n = BN_bn2bin(qInv.get(), slot(8));
        X_WriteU32(lenAt(8), uint32_t(n));
        return 1;
    });
}

}  // namespace OpenAlg

extern "C" {

// Returns the output length or -1. The OSSL_RSA_DECRYPT bit chooses RSA_public_decrypt over
// RSA_public_encrypt. out needs room for the modulus size.
int Ossl_RsaPublic_crypt(const unsigned char* n, int nLen, const unsigned char* e, int eLen,
                         const unsigned char* in, int inLen, unsigned char* out, unsigned int padding) {
    return X_NoThrow(-1, [&] {
        if (e == nullptr || eLen <= 0 || in == nullptr || inLen < 0 || out == nullptr) return -1;
        CRsaPtr rsa = X_MakeRsa(n, nLen, e, eLen, nullptr, 0);
        if (!rsa) return -1;
        int mode = X_PaddingMode(padding);
        int r = (padding & OSSL_RSA_DECRYPT) ? RSA_public_decrypt(inLen, in, out, rsa.get(), mode)
                                             : RSA_public_encrypt(inLen, in, out, rsa.get(), mode);
        return r < 0 ? -1 : r;
    });
}

// Private operation from n and d alone. X_MakeRsa fills e with 65537 only so that OpenSSL will
// hold the key.
int Ossl_RsaPrivate_crypt(const unsigned char* n, int nLen, const unsigned char* d, int dLen,
                          const unsigned char* in, int inLen, unsigned char* out, unsigned int padding) {
    return X_NoThrow(-1, [&] {
        if (d == nullptr || dLen <= 0 || in == nullptr || inLen < 0 || out == nullptr) return -1;
        CRsaPtr rsa = X_MakeRsa(n, nLen, nullptr, 0, d, dLen);
        if (!rsa) return -1;
        // Blinding needs the true public exponent, which we do not have: with it on, the result
        // would be silently wrong.
        RSA_blinding_off(rsa.get());
        RSA_set_flags(rsa.get(), RSA_FLAG_NO_BLINDING);
        int mode = X_PaddingMode(padding);
        int r = (padding & OSSL_RSA_DECRYPT) ? RSA_private_decrypt(inLen, in, out, rsa.get(), mode)
                                             : RSA_private_encrypt(inLen, in, out, rsa.get(), mode);
        return r < 0 ? -1 : r;
    });
}

// Parses a PKCS#1 RSAPublicKey. n and e each need room for 512 bytes, and nothing is written when
// either number is longer.
int Ossl_RsaPublic_d2i(const unsigned char* der, int derLen, unsigned char* n, int* nLen,
                       unsigned char* e, int* eLen) {
    return X_NoThrow(0, [&] {
        if (der == nullptr || derLen <= 0 || n == nullptr || nLen == nullptr || e == nullptr || eLen == nullptr)
            return 0;
        const unsigned char* p = der;
        CRsaPtr rsa(d2i_RSAPublicKey(nullptr, &p, derLen));
        if (!rsa) return 0;
        const BIGNUM *bn = nullptr, *be = nullptr;
        RSA_get0_key(rsa.get(), &bn, &be, nullptr);
        if (BN_num_bytes(bn) > kMaxNumberBytes || BN_num_bytes(be) > kMaxNumberBytes) return 0;
        *nLen = BN_bn2bin(bn, n);
        *eLen = BN_bn2bin(be, e);
        return 1;
    });
}

int Ossl_RsaPublic_i2d(const unsigned char* n, int nLen, const unsigned char* e, int eLen,
                       unsigned char* der, int* derLen) {
    return X_NoThrow(0, [&] {
        if (derLen == nullptr) return 0;
        CRsaPtr rsa = X_MakeRsa(n, nLen, e, eLen, nullptr, 0);
        if (!rsa || e == nullptr) return 0;
        unsigned char* p = der;
        int len = i2d_RSAPublicKey(rsa.get(), der != nullptr ? &p : nullptr);
        if (len <= 0) return 0;
        *derLen = len;
        return 1;
    });
}

// Lays a PKCS#1 private key out in equal slots of s bytes, s being the modulus length (256 for a
// 2048-bit key). All eight numbers must be present and none may be longer than the modulus.
int Ossl_RsaPrivate_d2me(const unsigned char* der, int derLen, unsigned char* blob, unsigned int* blobLen) {
    return X_NoThrow(0, [&] {
        if (der == nullptr || derLen <= 0 || blob == nullptr || blobLen == nullptr) return 0;
        const unsigned char* p = der;
        CRsaPtr rsa(d2i_RSAPrivateKey(nullptr, &p, derLen));
        if (!rsa) return 0;
        const BIGNUM* numbers[8] = {};
        RSA_get0_key(rsa.get(), &numbers[0], &numbers[1], &numbers[2]);
        RSA_get0_factors(rsa.get(), &numbers[3], &numbers[4]);
        RSA_get0_crt_params(rsa.get(), &numbers[5], &numbers[6], &numbers[7]);
        // The callers' areas hold 9 slots of 256 bytes; the header needs 36 bytes of slot 0.
        const int s = BN_num_bytes(numbers[0]);
        if (s > SOFTKEY_MAX_SLOT || s < int(sizeof(tagSoftKeyHeader))) return 0;
        for (const BIGNUM* bn : numbers)
            if (bn == nullptr || BN_num_bytes(bn) > s) return 0;
        std::memset(blob, 0, size_t(s) * SOFTKEY_SLOTS_ME9);
        X_WriteU32(blob, SOFTKEY_TAG_ME9);
        for (int i = 0; i < 8; ++i) {
            // Numbers go left-aligned into slots 1 to 8 in the order n, e, d, p, q, dmp1, dmq1,
            // coefficient. Each has its byte length in header word i + 1, and the memset leaves
            // the rest of every slot zero.
            int len = BN_bn2bin(numbers[i], blob + size_t(i + 1) * s);
            X_WriteU32(blob + 4 * (i + 1), uint32_t(len));
        }
        *blobLen = unsigned(s) * SOFTKEY_SLOTS_ME9;
        return 1;
    });
}

}  // extern "C"
