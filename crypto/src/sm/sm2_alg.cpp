// SM2 signatures per GM/T 0003.2. OpenSSL 3 dropped the ECDSA method record; the SM2 method
// is an EC_KEY_METHOD (deprecated API, kept to this file) attached to every SM2 key.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sm/sm2_alg.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "sm/sm2_nonce.h"
#include "OsslPtr.h"
#include "sm/sm_openssl.h"

namespace OpenAlg {

// The user ID hashed into Z by the PKCS#7 SM2 check, and the ID set on SM2-signed certificates
// before chain checks.
const char SM2_DEFAULT_USER_ID[] = "1234567812345678";

namespace {

// The recommended 256-bit curve of GM/T 0003.5 as DER ECParameters in explicit form.
const unsigned char kSm2Parameters[250] = {
    0x30, 0x81, 0xF7, 0x02, 0x01, 0x01, 0x30, 0x2C, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x01,
    0x01, 0x02, 0x21, 0x00,
    // p
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x30, 0x5B, 0x04, 0x20,
    // a
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x04, 0x20,
    // b
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x03, 0x15, 0x00,
    // seed
    0x30, 0x45, 0xAE, 0x6F, 0xC8, 0x42, 0x2F, 0x64, 0xED, 0x57, 0x95, 0x28, 0xD3, 0x81, 0x20, 0xEA,
    0xE1, 0x21, 0x96, 0xD5,
    0x04, 0x41, 0x04,
    // Gx, Gy
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0,
    0x02, 0x21, 0x00,
    // n
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23,
    0x02, 0x01, 0x01,
};

// Text OID of the curve; SM2_get_curve_name_const looks it up or registers it to get a NID.
const char kSm2CurveOid[] = "1.2.156.10197.1.301";
// Bytes per field element in the Z input; a curve wider than 256 bits is rejected before anything
// is written.
constexpr int kFieldBytes = 32;

typedef COsslPtr<BN_CTX, BN_CTX_free> CBnCtxPtr;
typedef COsslPtr<EC_POINT, EC_POINT_free> CPointPtr;
typedef COsslPtr<EC_KEY, EC_KEY_free> CEcKeyPtr;
typedef COsslPtr<ECDSA_SIG, ECDSA_SIG_free> CSigPtr;
typedef COsslPtr<EVP_PKEY, EVP_PKEY_free> CPkeyPtr;

// Null means BN_priv_rand_range. It is read once when each signature starts, so a change applies
// from the next signature on.
std::atomic<SM2_NONCE_SOURCE> g_nonceSource{nullptr};

// Decoded once; every SM2 key gets a copy.
const EC_GROUP* X_Sm2Group() {
    // A function-local static is set up once, even across threads, and never freed. If decoding
    // fails it stays null and SM2_KEY_new always returns null. Naming the curve lets the group
    // match the SM2 NID.
    static const EC_GROUP* group = [] {
        const unsigned char* p = kSm2Parameters;
        EC_GROUP* g = d2i_ECPKParameters(nullptr, &p, sizeof kSm2Parameters);
        if (g != nullptr) EC_GROUP_set_curve_name(g, SM2_get_curve_name_const());
        return static_cast<const EC_GROUP*>(g);
    }();
    return group;
}

// Adapter to the EC_KEY_METHOD signing slot: the type and the precomputed kinv and r arguments are
// ignored, and a negative length fails instead of wrapping to unsigned.
int X_MethodSign(int, const unsigned char* dgst, int dlen, unsigned char* sig, unsigned int* siglen,
                 const BIGNUM*, const BIGNUM*, EC_KEY* key) {
    return dlen < 0 ? 0 : SM2_sign(0, dgst, unsigned(dlen), sig, siglen, key);
}

// Verification adapter: negative lengths give 0, anything else gets SM2_verify's result.
int X_MethodVerify(int, const unsigned char* dgst, int dlen, const unsigned char* sig, int siglen, EC_KEY* key) {
    return dlen < 0 || siglen < 0 ? 0 : SM2_verify(0, dgst, unsigned(dlen), sig, unsigned(siglen), key);
}

// ex_data free callback: drops the certificate's reference to the cached key when the certificate
// itself is freed.
void X_FreeCachedKey(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(ptr));
}

// Allocated once; a negative index turns caching off in X509_get_pubkey_sm.
int X_CertKeyIndex() {
    static const int index = X509_get_ex_new_index(0, nullptr, nullptr, nullptr, X_FreeCachedKey);
    return index;
}

// Serialises the read and the store of the cached key so that two threads cannot both store one.
std::mutex g_certKeyLock;

}  // namespace

// Hands out the built-in explicit parameters and their length, 250 bytes.
const unsigned char* SM2_BuiltInParameters(size_t* len) {
    *len = sizeof kSm2Parameters;
    return kSm2Parameters;
}

// An atomic store, so it may change while other threads sign; a signature already running keeps
// the source it loaded.
void SM2_SetNonceSource(SM2_NONCE_SOURCE source) { g_nonceSource.store(source); }

// Reuses the NID if OpenSSL already knows the OID, otherwise creates one; whatever results is
// cached for every later call.
int SM2_get_curve_name_const() {
    static const int nid = [] {
        int n = OBJ_txt2nid(kSm2CurveOid);
        return n != NID_undef ? n : OBJ_create(kSm2CurveOid, "SM2", "sm2");
    }();
    return nid;
}

const EC_KEY_METHOD* SM2_OpenSSL() {
    // Copies the default EC method and replaces only signing and verification, so everything else
    // stays OpenSSL's. Built once and never freed.
    static const EC_KEY_METHOD* method = [] {
        EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
        if (m != nullptr) {
            EC_KEY_METHOD_set_sign(m, X_MethodSign, nullptr, sm2_do_sign);
            EC_KEY_METHOD_set_verify(m, X_MethodVerify, sm2_do_verify);
        }
        return static_cast<const EC_KEY_METHOD*>(m);
    }();
    return method;
}

// Returns a new key on the SM2 group with the SM2 method, with no public or private part yet, or
// null. The owning pointer frees it on any failure, and release() hands it to the caller.
EC_KEY* SM2_KEY_new() {
    const EC_GROUP* group = X_Sm2Group();
    if (group == nullptr || SM2_OpenSSL() == nullptr) return nullptr;
    CEcKeyPtr key(EC_KEY_new());
    if (!key || EC_KEY_set_group(key.get(), group) != 1 || EC_KEY_set_method(key.get(), SM2_OpenSSL()) != 1)
        return nullptr;
    return key.release();
}

// Decodes a SubjectPublicKeyInfo. Non-EC keys go to OpenSSL unchanged. An EC key on the SM2 curve,
// given as the exact built-in explicit parameters or as the SM2 curve OID, gets an SM2_KEY_new key
// so its signatures use this file's method.
EVP_PKEY* X509_PUBKEY_get_sm(X509_PUBKEY* pub) {
    if (pub == nullptr) return nullptr;
    ASN1_OBJECT* algOid = nullptr;
    const unsigned char* bits = nullptr;
    int bitsLen = 0;
    X509_ALGOR* alg = nullptr;
    if (X509_PUBKEY_get0_param(&algOid, &bits, &bitsLen, &alg, pub) != 1 || bits == nullptr || bitsLen <= 0)
        return nullptr;
    if (OBJ_obj2nid(algOid) != NID_X9_62_id_ecPublicKey) return X509_PUBKEY_get(pub);

    int paramType = 0;
    const void* param = nullptr;
    X509_ALGOR_get0(nullptr, &paramType, &param, alg);
    CEcKeyPtr key;
    // Explicit parameters that differ from the built-in bytes in length or in any byte are decoded
    // as a generic curve.
    if (paramType == V_ASN1_SEQUENCE) {
        const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(param);
        const unsigned char* p = ASN1_STRING_get0_data(seq);
        const int len = ASN1_STRING_length(seq);
        if (len == int(sizeof kSm2Parameters) && std::memcmp(p, kSm2Parameters, sizeof kSm2Parameters) == 0)
            key.reset(SM2_KEY_new());
        else
            key.reset(d2i_ECParameters(nullptr, &p, len));
    } else if (paramType == V_ASN1_OBJECT) {
        int nid = OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(param));
        if (nid != NID_undef && nid == SM2_get_curve_name_const()) {
            key.reset(SM2_KEY_new());
        } else if (nid != NID_undef) {
            key.reset(EC_KEY_new_by_curve_name(nid));
            // The named-curve flag makes the key encode its curve as an OID again.
            if (key) EC_KEY_set_asn1_flag(key.get(), OPENSSL_EC_NAMED_CURVE);
        }
    }
    // Parameters of any other type leave key null, and the call fails.
    if (!key) return nullptr;
    EC_KEY* raw = key.get();
    // o2i_ECPublicKey needs the group already set and writes the point into the existing key
    // through raw.
    if (o2i_ECPublicKey(&raw, &bits, bitsLen) == nullptr) return nullptr;
    EVP_PKEY* pkey = EVP_PKEY_new();
    // On success the EVP_PKEY owns the EC key, so release() stops the owning pointer from freeing
    // it; on failure that pointer still frees it.
    if (pkey == nullptr || EVP_PKEY_assign_EC_KEY(pkey, key.get()) != 1) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    key.release();
    return pkey;
}

// Every call returns a new reference that the caller frees. The first call also stores an extra
// reference in the certificate's ex_data, and later calls reuse it under the lock.
EVP_PKEY* X509_get_pubkey_sm(X509* cert) {
    if (cert == nullptr) return nullptr;
    const int index = X_CertKeyIndex();
    std::lock_guard<std::mutex> lock(g_certKeyLock);
    if (index >= 0) {
        if (auto* cached = static_cast<EVP_PKEY*>(X509_get_ex_data(cert, index))) {
            EVP_PKEY_up_ref(cached);
            return cached;
        }
    }
    EVP_PKEY* pkey = X509_PUBKEY_get_sm(X509_get_X509_PUBKEY(cert));
    // The extra reference belongs to the cache; if storing fails it is dropped again, and the
    // caller still holds its own.
    if (pkey != nullptr && index >= 0 && EVP_PKEY_up_ref(pkey) == 1 && X509_set_ex_data(cert, index, pkey) != 1)
        EVP_PKEY_free(pkey);
    return pkey;
}

// Writes ENTL || ID || a || b || xG || yG || xA || yA into out and returns the byte count, or 0.
// ENTL is the ID length in bits as two big-endian bytes: a 16-byte ID gives 128, so 0x00 0x80, and
// 2 + 16 + 6 * 32 = 210 bytes in all.
int sm2_key_get_param_for_sm3(EC_KEY* pub, const char* id, unsigned int idLen, unsigned char* out) {
    if (pub == nullptr || out == nullptr || (id == nullptr && idLen > 0) || idLen > SM2_MAX_USER_ID_LEN)
        return 0;
    const EC_GROUP* group = EC_KEY_get0_group(pub);
    const EC_POINT* point = EC_KEY_get0_public_key(pub);
    // The degree check makes every element fit in kFieldBytes, so each BN_bn2binpad below can pad
    // to exactly 32 bytes.
    if (group == nullptr || point == nullptr || EC_GROUP_get_degree(group) > 8 * kFieldBytes) return 0;
    CBnCtxPtr ctx(BN_CTX_new());
    if (!ctx) return 0;
    BN_CTX_start(ctx.get());
    BIGNUM* a = BN_CTX_get(ctx.get());
    BIGNUM* b = BN_CTX_get(ctx.get());
    BIGNUM* gx = BN_CTX_get(ctx.get());
    BIGNUM* gy = BN_CTX_get(ctx.get());
    BIGNUM* px = BN_CTX_get(ctx.get());
    // After one BN_CTX_get fails, later calls also return null, so testing the last of the six
    // covers them all.
    BIGNUM* py = BN_CTX_get(ctx.get());
    int len = 0;
    if (py != nullptr && EC_GROUP_get_curve(group, nullptr, a, b, ctx.get()) == 1 &&
        EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx, gy, ctx.get()) == 1 &&
        EC_POINT_get_affine_coordinates(group, point, px, py, ctx.get()) == 1) {
        unsigned char* p = out;
        *p++ = static_cast<unsigned char>(idLen >> 5);
        *p++ = static_cast<unsigned char>(idLen * 8);
        if (idLen > 0) std::memcpy(p, id, idLen);
        p += idLen;
        bool ok = true;
        // Every element is written to its full 32 bytes, zero-padded in front.
        for (const BIGNUM* bn : {a, b, gx, gy, px, py}) {
            ok = ok && BN_bn2binpad(bn, p, kFieldBytes) == kFieldBytes;
            p += kFieldBytes;
        }
        // len stays 0 if any element failed to encode.
        if (ok) len = int(p - out);
    }
    BN_CTX_end(ctx.get());
    return len;
}

// The buffer holds the largest output of sm2_key_get_param_for_sm3 for this ID; Z is the SM3 of
// that input, 32 bytes.
int SM2_do_sm3_id(const char* id, int idLen, unsigned char* z, EC_KEY* pub) {
    if (idLen < 0 || idLen > SM2_MAX_USER_ID_LEN || z == nullptr) return 0;
    std::vector<unsigned char> input(size_t(idLen) + 2 + 6 * kFieldBytes);
    int len = sm2_key_get_param_for_sm3(pub, id, unsigned(idLen), input.data());
    if (len == 0) return 0;
    SM3(input.data(), len, z);
    return SM3_DIGEST_LENGTH;
}

// The same Z, computed from an encoded public point that is decoded onto the SM2 curve.
int SM2_do_sm3_id_point(const unsigned char* point, int pointLen, const char* id, int idLen, unsigned char* z) {
    if (point == nullptr || pointLen <= 0) return 0;
    CEcKeyPtr key(SM2_KEY_new());
    EC_KEY* raw = key.get();
    const unsigned char* p = point;
    if (raw == nullptr || o2i_ECPublicKey(&raw, &p, pointLen) == nullptr) return 0;
    return SM2_do_sm3_id(id, idLen, z, raw);
}

// e = SM3(Z || msg); an empty message may be passed as a null pointer with length 0.
int SM2_do_sm3(const char* id, int idLen, const unsigned char* msg, int msgLen, unsigned char* e, EC_KEY* pub) {
    unsigned char z[SM3_DIGEST_LENGTH];
    if (msgLen < 0 || (msg == nullptr && msgLen > 0) || e == nullptr || SM2_do_sm3_id(id, idLen, z, pub) == 0)
        return 0;
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, z, sizeof z);
    SM3_Update(&ctx, msg, msgLen);
    SM3_Final(e, &ctx);
    return SM3_DIGEST_LENGTH;
}

// Signs the digest e: r = (e + x1) mod n with (x1, y1) = kG, and s as below. The two BIGNUM
// parameters are ignored. Returns a new ECDSA_SIG the caller owns, or null.
ECDSA_SIG* sm2_do_sign(const unsigned char* dgst, int dlen, const BIGNUM*, const BIGNUM*, EC_KEY* key) {
    if (key == nullptr || dgst == nullptr || dlen < 0) return nullptr;
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const BIGNUM* d = EC_KEY_get0_private_key(key);
    if (group == nullptr || d == nullptr) return nullptr;
    const BIGNUM* n = EC_GROUP_get0_order(group);
    BN_MONT_CTX* montN = EC_GROUP_get_mont_data(group);
    // A digest with more bits than the order is refused; a 32-byte digest passes when the order
    // has at least 256 bits.
    if (n == nullptr || montN == nullptr || 8 * dlen > BN_num_bits(n)) return nullptr;
    CBnCtxPtr ctx(BN_CTX_new());
    CPointPtr kG(EC_POINT_new(group));
    if (!ctx || !kG) return nullptr;
    BN_CTX_start(ctx.get());
    BIGNUM* e = BN_CTX_get(ctx.get());
    BIGNUM* k = BN_CTX_get(ctx.get());
    BIGNUM* x1 = BN_CTX_get(ctx.get());
    BIGNUM* rk = BN_CTX_get(ctx.get());
    BIGNUM* inv = BN_CTX_get(ctx.get());
    BIGNUM* nMinus2 = BN_CTX_get(ctx.get());
    BIGNUM* tmp = BN_CTX_get(ctx.get());
    BIGNUM* r = BN_new();
    BIGNUM* s = BN_new();
    ECDSA_SIG* result = nullptr;
    // r and s are separate BIGNUMs because the signature takes them over; the rest live in the
    // context.
    bool ok = tmp != nullptr && r != nullptr && s != nullptr && BN_bin2bn(dgst, dlen, e) != nullptr;
    // (1 + d)^-1 by Fermat's little theorem, in constant time.
    ok = ok && BN_add(inv, d, BN_value_one()) && BN_copy(nMinus2, n) && BN_sub_word(nMinus2, 2) &&
         BN_mod_exp_mont_consttime(inv, inv, nMinus2, n, ctx.get(), montN);
    const SM2_NONCE_SOURCE source = g_nonceSource.load();
    // Each pass draws a fresh k. The degenerate cases k = 0, r = 0, r + k = n and s = 0 start over
    // with a new k, and any error ends the loop with a null result.
    while (ok) {
        ok = source != nullptr ? source(k, n) == 1 : BN_priv_rand_range(k, n) == 1;
        if (!ok) break;
        if (BN_is_zero(k)) continue;
        // Marks the secret nonce for constant-time handling in the scalar multiplication.
        BN_set_flags(k, BN_FLG_CONSTTIME);
        ok = EC_POINT_mul(group, kG.get(), k, nullptr, nullptr, ctx.get()) == 1 &&
             EC_POINT_get_affine_coordinates(group, kG.get(), x1, nullptr, ctx.get()) == 1 &&
             BN_mod_add(r, e, x1, n, ctx.get()) == 1 && BN_add(rk, r, k) == 1;
        if (!ok) break;
        // r + k = n is tested on the unreduced sum rk.
        if (BN_is_zero(r) || BN_cmp(rk, n) == 0) continue;
        // s = (1 + d)^-1 * (k - r*d) mod n
        ok = BN_mod_mul(tmp, d, r, n, ctx.get()) == 1 && BN_mod_sub(tmp, k, tmp, n, ctx.get()) == 1 &&
             BN_mod_mul(s, inv, tmp, n, ctx.get()) == 1;
        if (!ok) break;
        if (BN_is_zero(s)) continue;
        result = ECDSA_SIG_new();
        // set0 hands r and s to the signature; setting them to null keeps the frees below from
        // releasing them.
        if (result != nullptr && ECDSA_SIG_set0(result, r, s) == 1) {
            r = s = nullptr;
        } else {
            ECDSA_SIG_free(result);
            result = nullptr;
        }
        break;
    }
    // k and (1 + d)^-1 are secret, so they are wiped before the context is ended.
    BN_clear(k);
    BN_clear(inv);
    BN_CTX_end(ctx.get());
    BN_free(r);
    BN_free(s);
    return result;
}

// Returns 1 for a valid signature, 0 for an invalid one or an out-of-range r or s, and -1 for bad
// arguments or an internal failure.
int sm2_do_verify(const unsigned char* dgst, int dlen, const ECDSA_SIG* sig, EC_KEY* key) {
    if (key == nullptr || sig == nullptr || dgst == nullptr || dlen < 0) return -1;
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const EC_POINT* pub = EC_KEY_get0_public_key(key);
    const BIGNUM* n = group != nullptr ? EC_GROUP_get0_order(group) : nullptr;
    if (pub == nullptr || n == nullptr || BN_is_zero(n)) return -1;
    if (8 * dlen > BN_num_bits(n)) return 0;
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    if (r == nullptr || s == nullptr) return -1;
    if (BN_is_zero(r) || BN_is_negative(r) || BN_cmp(r, n) >= 0) return 0;
    if (BN_is_zero(s) || BN_is_negative(s) || BN_cmp(s, n) >= 0) return 0;
    CBnCtxPtr ctx(BN_CTX_new());
    CPointPtr pt(EC_POINT_new(group));
    if (!ctx || !pt) return -1;
    BN_CTX_start(ctx.get());
    BIGNUM* t = BN_CTX_get(ctx.get());
    BIGNUM* e = BN_CTX_get(ctx.get());
    BIGNUM* x1 = BN_CTX_get(ctx.get());
    int result = -1;
    // t = (r + s) mod n, and t = 0 is rejected.
    if (x1 != nullptr && BN_mod_add(t, r, s, n, ctx.get()) == 1) {
        if (BN_is_zero(t)) {
            result = 0;
        } else if (BN_bin2bn(dgst, dlen, e) != nullptr &&
                   EC_POINT_mul(group, pt.get(), s, pub, t, ctx.get()) == 1 &&
                   EC_POINT_get_affine_coordinates(group, pt.get(), x1, nullptr, ctx.get()) == 1 &&
                   BN_mod_add(e, e, x1, n, ctx.get()) == 1) {
            result = BN_cmp(e, r) == 0 ? 1 : 0;
        }
    }
    BN_CTX_end(ctx.get());
    return result;
}

// sig must have room for the DER signature, and on success siglen receives its length; the first
// argument is ignored.
int SM2_sign(int, const unsigned char* dgst, unsigned int dlen, unsigned char* sig, unsigned int* siglen,
             EC_KEY* key) {
    // A dlen above INT_MAX would turn negative in the int parameter of sm2_do_sign.
    if (sig == nullptr || siglen == nullptr || dlen > 0x7FFFFFFF) return 0;
    CSigPtr s(sm2_do_sign(dgst, int(dlen), nullptr, nullptr, key));
    if (!s) return 0;
    unsigned char* p = sig;
    int len = i2d_ECDSA_SIG(s.get(), &p);
    if (len <= 0) return 0;
    *siglen = unsigned(len);
    return 1;
}

int SM2_verify(int, const unsigned char* dgst, unsigned int dlen, const unsigned char* sig, unsigned int siglen,
               EC_KEY* key) {
    if (sig == nullptr || siglen == 0 || siglen > 0x7FFFFFFF || dlen > 0x7FFFFFFF) return 0;
    const unsigned char* p = sig;
    CSigPtr s(d2i_ECDSA_SIG(nullptr, &p, long(siglen)));
    if (!s) return 0;
    // Only the exact DER form counts: no trailing bytes, no other encoding of the same numbers.
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(s.get(), &der);
    bool exact = derLen == int(siglen) && std::memcmp(der, sig, siglen) == 0;
    OPENSSL_free(der);
    if (!exact) return 0;
    // A -1 from sm2_do_verify passes through; callers that test for 1 count it as failure.
    return sm2_do_verify(dgst, int(dlen), s.get(), key);
}

// Checks sig over e = SM3(Z || msg), with Z taken from the certificate's key and id. The key comes
// through X509_get_pubkey_sm, so SM2-curve keys carry the SM2 method.
int SM2_verify_message(X509* cert, const char* id, int idLen, const unsigned char* msg, int msgLen,
                       const unsigned char* sig, unsigned int siglen) {
    CPkeyPtr pkey(X509_get_pubkey_sm(cert));
    const EC_KEY* ec = pkey ? EVP_PKEY_get0_EC_KEY(pkey.get()) : nullptr;
    if (ec == nullptr) return 0;
    unsigned char e[SM3_DIGEST_LENGTH];
    // The cast is needed for the non-const parameters; the digest and verification steps only read
    // the key.
    EC_KEY* key = const_cast<EC_KEY*>(ec);
    if (SM2_do_sm3(id, idLen, msg, msgLen, e, key) != SM3_DIGEST_LENGTH) return 0;
    return SM2_verify(0, e, sizeof e, sig, siglen, key) == 1 ? 1 : 0;
}

}  // namespace OpenAlg
