// SM3 core. It is on the signing path (the running state of a large transaction is exported to
// the token), so the compression is unrolled and keeps the eight words in registers.
#include "sm/sm_openssl.h"

#include <cstring>

#include <openssl/crypto.h>

namespace OpenAlg {
namespace {

// The & 31 keeps the right shift below 32 when n is 0, where a shift by 32 would be undefined;
// rotating by 0 then returns x.
inline uint32_t X_Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> ((32 - n) & 31)); }
inline uint32_t X_P0(uint32_t x) { return x ^ X_Rotl(x, 9) ^ X_Rotl(x, 17); }
inline uint32_t X_P1(uint32_t x) { return x ^ X_Rotl(x, 15) ^ X_Rotl(x, 23); }
// Big-endian: the first byte becomes the most significant.
inline uint32_t X_Load32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void X_Store32(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// T_j rotated left by j mod 32, for every round.
struct tagSM3Constants {
    // Filled at compile time. Rounds 0 to 15 use the first base rotated by j, later rounds the
    // second base. At j = 32 the rotation wraps to 0, so t[32] is 0x7A879D8A itself.
    uint32_t t[64];
    constexpr tagSM3Constants() : t() {
        for (unsigned j = 0; j < 64; ++j) {
            uint32_t base = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
            unsigned n = j % 32;
            // The n == 0 branch avoids a shift by 32.
            t[j] = n == 0 ? base : ((base << n) | (base >> (32 - n)));
        }
    }
};
constexpr tagSM3Constants kSM3T;

#define X_FF0(x, y, z) ((x) ^ (y) ^ (z))
// Bitwise majority of x, y and z, equal to (x&y)|(x&z)|(y&z).
#define X_FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define X_GG0(x, y, z) ((x) ^ (y) ^ (z))
// Takes y where x has a 1 bit and z where it has a 0, equal to (x&y)|(~x&z).
#define X_GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))

// One round. The message words live in a 16-word window W: after round j the slot of w[j]
// receives w[j + 16]. The caller rotates the roles of the eight state variables instead of
// moving values.
#define X_ROUND(j, A, B, C, D, E, F, G, H, FF, GG)                                              \
    do {                                                                                        \
        const uint32_t wj = W[(j) & 15];                                                        \
        const uint32_t a12 = X_Rotl(A, 12);                                                     \
        const uint32_t ss1 = X_Rotl(a12 + (E + kSM3T.t[j]), 7);                                   \
        const uint32_t tt1 = (ss1 ^ a12) + (FF(A, B, C) + (D + (wj ^ W[((j) + 4) & 15])));          \
        const uint32_t tt2 = ss1 + (GG(E, F, G) + (H + wj));                                        \
        B = X_Rotl(B, 9);                                                                       \
        F = X_Rotl(F, 19);                                                                      \
        D = tt1;                                                                                \
        H = X_P0(tt2);                                                                          \
        if ((j) < 52)                                                                           \
            W[(j) & 15] = X_P1(wj ^ W[((j) + 7) & 15] ^ X_Rotl(W[((j) + 13) & 15], 15)) ^       \
                          X_Rotl(W[((j) + 3) & 15], 7) ^ W[((j) + 10) & 15];                    \
    } while (0)

// Each round writes the new A into D's slot and the new E into H's, while B and F rotate in place
// to become C and G. Four rounds bring the roles back, so at each X_ROUND8 boundary a and e hold A
// and E again.
#define X_ROUND8(j, FF, GG)                              \
    X_ROUND(j + 0, a, b, c, d, e, f, g, h, FF, GG);      \
    X_ROUND(j + 1, d, a, b, c, h, e, f, g, FF, GG);      \
    X_ROUND(j + 2, c, d, a, b, g, h, e, f, FF, GG);      \
    X_ROUND(j + 3, b, c, d, a, f, g, h, e, FF, GG);      \
    X_ROUND(j + 4, a, b, c, d, e, f, g, h, FF, GG);      \
    X_ROUND(j + 5, d, a, b, c, h, e, f, g, FF, GG);      \
    X_ROUND(j + 6, c, d, a, b, g, h, e, f, FF, GG);      \
    X_ROUND(j + 7, b, c, d, a, f, g, h, e, FF, GG)

// Compresses blocks consecutive 64-byte blocks, each starting from the state the previous one
// left.
void X_SM3_Compress(uint32_t state[8], const unsigned char* p, size_t blocks) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    while (blocks--) {
        uint32_t W[16];
        for (int j = 0; j < 16; ++j) W[j] = X_Load32(p + 4 * j);
        // W[j] ^ W[j + 4] is formed on the fly. Expansion stops after round 51 because round 63
        // reads w[67], the last word, which round 51 produced.
        X_ROUND8(0, X_FF0, X_GG0);
        X_ROUND8(8, X_FF0, X_GG0);
        X_ROUND8(16, X_FF1, X_GG1);
        X_ROUND8(24, X_FF1, X_GG1);
        X_ROUND8(32, X_FF1, X_GG1);
        X_ROUND8(40, X_FF1, X_GG1);
        X_ROUND8(48, X_FF1, X_GG1);
        X_ROUND8(56, X_FF1, X_GG1);
        // Feed-forward: the state becomes old XOR new, and the working variables restart from it
        // for the next block.
        a = state[0] ^= a;
        b = state[1] ^= b;
        c = state[2] ^= c;
        d = state[3] ^= d;
        e = state[4] ^= e;
        f = state[5] ^= f;
        g = state[6] ^= g;
        h = state[7] ^= h;
        p += SM3_BLOCK_SIZE;
    }
}

}  // namespace

void SM3_Init(SM3_CTX* ctx) {
    static const uint32_t kIV[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                    0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};
    std::memcpy(ctx->digest, kIV, sizeof kIV);
    // nl and nh count bytes, not bits, as the low and high halves of a 64-bit total.
    ctx->nl = ctx->nh = 0;
}

void SM3_UpdateN(SM3_CTX* ctx, const void* data, size_t length) {
    if (length == 0) return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // used is the number of bytes already waiting in ctx->block.
    size_t used = ctx->nl % SM3_BLOCK_SIZE;
    uint64_t total = (uint64_t(ctx->nh) << 32 | ctx->nl) + length;
    ctx->nl = uint32_t(total);
    ctx->nh = uint32_t(total >> 32);
    // With 60 bytes buffered and 10 added, 4 complete the block, which is compressed, and the
    // remaining 6 are buffered below.
    if (used) {
        size_t take = SM3_BLOCK_SIZE - used;
        if (length < take) {
            std::memcpy(ctx->block + used, p, length);
            return;
        }
        std::memcpy(ctx->block + used, p, take);
        X_SM3_Compress(ctx->digest, ctx->block, 1);
        p += take;
        length -= take;
    }
    size_t blocks = length / SM3_BLOCK_SIZE;
    if (blocks) {
        X_SM3_Compress(ctx->digest, p, blocks);
        p += blocks * SM3_BLOCK_SIZE;
        length -= blocks * SM3_BLOCK_SIZE;
    }
    // Fewer than 64 bytes remain here; they start a new partial block.
    if (length) std::memcpy(ctx->block, p, length);
}

void SM3_Update(SM3_CTX* ctx, const void* data, int length) {
    // Zero or negative lengths are ignored.
    if (length < 1) return;
    SM3_UpdateN(ctx, data, size_t(length));
}

void SM3_Final(unsigned char* digest, SM3_CTX* ctx) {
    size_t used = ctx->nl % SM3_BLOCK_SIZE;
    // The length in bits, from the byte count.
    uint64_t bits = (uint64_t(ctx->nh) << 32 | ctx->nl) << 3;
    ctx->block[used++] = 0x80;
    // If fewer than 8 bytes remain after the 0x80 byte, the length goes into an extra block: 56
    // buffered bytes make used 57 and take two blocks, while 55 make used 56 and fit in one.
    if (used > SM3_BLOCK_SIZE - 8) {
        std::memset(ctx->block + used, 0, SM3_BLOCK_SIZE - used);
        X_SM3_Compress(ctx->digest, ctx->block, 1);
        used = 0;
    }
    std::memset(ctx->block + used, 0, SM3_BLOCK_SIZE - 8 - used);
    X_Store32(ctx->block + 56, uint32_t(bits >> 32));
    X_Store32(ctx->block + 60, uint32_t(bits));
    X_SM3_Compress(ctx->digest, ctx->block, 1);
    // The context is not wiped here; SM3 below wipes its own.
    for (int i = 0; i < 8; ++i) X_Store32(digest + 4 * i, ctx->digest[i]);
}

void SM3(const void* data, int length, unsigned char* digest) {
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, data, length);
    SM3_Final(digest, &ctx);
    // Clears the chaining state and buffered input from the stack.
    OPENSSL_cleanse(&ctx, sizeof ctx);
}

}  // namespace OpenAlg
