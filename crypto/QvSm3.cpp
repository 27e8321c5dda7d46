// SM3 engine (GB/T 32905).  The compression keeps the eight working words in
// locals and runs all 64 rounds inline: each round writes its two new words
// into the slots of the words that leave, and the callers rotate the roles
// of the slots instead of moving eight words per round.
#include "QvSm3.h"

#include <cstring>

#include "QvCommon.h"

namespace {

constexpr u32 kSm3Iv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                           0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

constexpr u32 Rotl(u32 x, unsigned n) { return n == 0 ? x : (x << n) | (x >> (32 - n)); }

// Tj rotated left by j mod 32, one per round.
struct RoundConstants {
    u32 t[64];
    constexpr RoundConstants() : t() {
        for (unsigned j = 0; j < 64; ++j) t[j] = Rotl(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j % 32);
    }
};
constexpr RoundConstants kT;

inline u32 Load32Be(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline void Store32Be(u8* p, u32 v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline u32 P0(u32 x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline u32 P1(u32 x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define SM3_GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

// One round; the new A lands in D's slot and the new E in H's slot.  The
// sums are ordered so that the words of the previous round (A, E) enter
// last and the rest is added while they are still being computed.
#define SM3_ROUND(FF, GG, A, B, C, D, E, F, G, H, j)             \
    do {                                                         \
        const u32 a12 = Rotl(A, 12);                             \
        const u32 ss1 = Rotl((a12 + kT.t[j]) + E, 7);            \
        const u32 ss2 = ss1 ^ a12;                               \
        const u32 tt1 = (D + (W[(j) % 16] ^ W[((j) + 4) % 16]) + FF(A, B, C)) + ss2; \
        const u32 tt2 = (H + W[(j) % 16] + GG(E, F, G)) + ss1;   \
        B = Rotl(B, 9);                                          \
        D = tt1;                                                 \
        F = Rotl(F, 19);                                         \
        H = P0(tt2);                                             \
    } while (0)

// The message words live in a ring of 16: once round j has used W[j], its
// slot receives W[j + 16].
#define SM3_EXPAND(j)                                                                                    \
    W[(j) % 16] = P1(W[(j) % 16] ^ W[((j) + 7) % 16] ^ Rotl(W[((j) + 13) % 16], 15)) ^                   \
                  Rotl(W[((j) + 3) % 16], 7) ^ W[((j) + 10) % 16]

#define SM3_STEP(FF, GG, A, B, C, D, E, F, G, H, j) \
    SM3_ROUND(FF, GG, A, B, C, D, E, F, G, H, j);     \
    if ((j) <= 51) SM3_EXPAND(j)

#define SM3_FOUR(FF, GG, j)                                  \
    SM3_STEP(FF, GG, a, b, c, d, e, f, g, h, (j));           \
    SM3_STEP(FF, GG, d, a, b, c, h, e, f, g, (j) + 1);       \
    SM3_STEP(FF, GG, c, d, a, b, g, h, e, f, (j) + 2);       \
    SM3_STEP(FF, GG, b, c, d, a, f, g, h, e, (j) + 3)

void Compress(u32 digest[8], const u8* p, size_t blocks) {
    while (blocks--) {
        u32 W[16];
        for (int j = 0; j < 16; ++j) W[j] = Load32Be(p + 4 * j);

        u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3];
        u32 e = digest[4], f = digest[5], g = digest[6], h = digest[7];
        SM3_FOUR(SM3_FF0, SM3_GG0, 0);
        SM3_FOUR(SM3_FF0, SM3_GG0, 4);
        SM3_FOUR(SM3_FF0, SM3_GG0, 8);
        SM3_FOUR(SM3_FF0, SM3_GG0, 12);
        SM3_FOUR(SM3_FF1, SM3_GG1, 16);
        SM3_FOUR(SM3_FF1, SM3_GG1, 20);
        SM3_FOUR(SM3_FF1, SM3_GG1, 24);
        SM3_FOUR(SM3_FF1, SM3_GG1, 28);
        SM3_FOUR(SM3_FF1, SM3_GG1, 32);
        SM3_FOUR(SM3_FF1, SM3_GG1, 36);
        SM3_FOUR(SM3_FF1, SM3_GG1, 40);
        SM3_FOUR(SM3_FF1, SM3_GG1, 44);
        SM3_FOUR(SM3_FF1, SM3_GG1, 48);
        SM3_FOUR(SM3_FF1, SM3_GG1, 52);
        SM3_FOUR(SM3_FF1, SM3_GG1, 56);
        SM3_FOUR(SM3_FF1, SM3_GG1, 60);
        digest[0] ^= a;
        digest[1] ^= b;
        digest[2] ^= c;
        digest[3] ^= d;
        digest[4] ^= e;
        digest[5] ^= f;
        digest[6] ^= g;
        digest[7] ^= h;
        p += 64;
    }
}

}  // namespace

int SM3_Init(SM3_CTX* c) {
    std::memset(c, 0, sizeof(*c));
    std::memcpy(c->digest, kSm3Iv, sizeof(kSm3Iv));
    return 1;
}

void SM3_Transform(SM3_CTX* c, const u8* block) { Compress(c->digest, block, 1); }

void sm3_block_data_order(SM3_CTX* c, const void* data, size_t n) {
    Compress(c->digest, static_cast<const u8*>(data), n);
}

int SM3_Update(SM3_CTX* c, const void* data, size_t len) {
    if (len == 0) return 1;
    const u8* p = static_cast<const u8*>(data);
    if (c->num != 0) {
        const size_t room = SM3_CBLOCK - c->num;
        if (len < room) {
            std::memcpy(c->data + c->num, p, len);
            c->num += static_cast<u32>(len);
            return 1;
        }
        std::memcpy(c->data + c->num, p, room);
        Compress(c->digest, c->data, 1);
        ++c->blockCount;
        std::memset(c->data, 0, sizeof(c->data));
        c->num = 0;
        p += room;
        len -= room;
    }
    const size_t blocks = len / SM3_CBLOCK;
    if (blocks != 0) {
        Compress(c->digest, p, blocks);
        c->blockCount += blocks;
        p += blocks * SM3_CBLOCK;
        len -= blocks * SM3_CBLOCK;
    }
    if (len != 0) {
        std::memcpy(c->data, p, len);
        c->num = static_cast<u32>(len);
    }
    return 1;
}

int SM3_Final(SM3_CTX* c, u8* out) {
    // The message length in bits is a 64-bit field; the count of whole blocks
    // is kept in 64 bits so messages beyond 4 GiB are hashed correctly too.
    const u64 bits = (c->blockCount * SM3_CBLOCK + c->num) * 8;
    u32 n = c->num;
    c->data[n++] = 0x80;
    if (n > 56) {
        std::memset(c->data + n, 0, SM3_CBLOCK - n);
        Compress(c->digest, c->data, 1);
        n = 0;
    }
    std::memset(c->data + n, 0, 56 - n);
    Store32Be(c->data + 56, static_cast<u32>(bits >> 32));
    Store32Be(c->data + 60, static_cast<u32>(bits));
    Compress(c->digest, c->data, 1);
    c->num = 0;
    QvMemSafeClear(c->data, sizeof(c->data));
    for (int i = 0; i < 8; ++i) Store32Be(out + 4 * i, c->digest[i]);
    return 1;
}

void SM3_GetIv(SM3_CTX* c, u8* out, u64* count) {
    for (int i = 0; i < 8; ++i) Store32Be(out + 4 * i, c->digest[i]);
    if (count) *count = c->blockCount * SM3_CBLOCK;
    SM3_Init(c);
}

void SM3_SetIv(SM3_CTX* c, const u8* in, u64 count) {
    std::memset(c->data, 0, sizeof(c->data));
    c->num = 0;
    c->blockCount = count / SM3_CBLOCK;
    for (int i = 0; i < 8; ++i) c->digest[i] = Load32Be(in + 4 * i);
}
