// Keccak-f[1600] sponge for SHA-3 and Keccak.  The permutation runs its 24
// rounds in pairs: the first of a pair reads the state and writes a
// temporary lane array, the second reads that array and writes the state, so
// no round copies the state back.  Whole blocks are absorbed straight from
// the caller's buffer.
#include "QvSha3.h"

#include <cstring>

#include "QvCommon.h"

namespace {

constexpr u64 kIotas[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

inline u64 Rol(u64 v, unsigned n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

inline u64 Load64Le(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

inline void Store64Le(u8* p, u64 v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    std::memcpy(p, &v, 8);
}

// One row of rho, pi and chi: the five lanes that pi brings into row y are
// given with their theta column and rho offset; iota is applied by the caller.
#define KECCAK_ROW(R, y, a0, d0, r0, a1, d1, r1, a2, d2, r2, a3, d3, r3, a4, d4, r4) \
    do {                                                                           \
        const u64 b0 = Rol(a0 ^ D[d0], r0);                                        \
        const u64 b1 = Rol(a1 ^ D[d1], r1);                                        \
        const u64 b2 = Rol(a2 ^ D[d2], r2);                                        \
        const u64 b3 = Rol(a3 ^ D[d3], r3);                                        \
        const u64 b4 = Rol(a4 ^ D[d4], r4);                                        \
        R[y][0] = b0 ^ (~b1 & b2);                                                 \
        R[y][1] = b1 ^ (~b2 & b3);                                                 \
        R[y][2] = b2 ^ (~b3 & b4);                                                 \
        R[y][3] = b3 ^ (~b4 & b0);                                                 \
        R[y][4] = b4 ^ (~b0 & b1);                                                 \
    } while (0)

// One round from A into R.
inline void Round(u64 R[5][5], const u64 A[5][5], size_t i) {
    u64 C[5], D[5];
    for (int x = 0; x < 5; ++x) C[x] = A[0][x] ^ A[1][x] ^ A[2][x] ^ A[3][x] ^ A[4][x];
    D[0] = C[4] ^ Rol(C[1], 1);
    D[1] = C[0] ^ Rol(C[2], 1);
    D[2] = C[1] ^ Rol(C[3], 1);
    D[3] = C[2] ^ Rol(C[4], 1);
    D[4] = C[3] ^ Rol(C[0], 1);

    KECCAK_ROW(R, 0, A[0][0], 0, 0, A[1][1], 1, 44, A[2][2], 2, 43, A[3][3], 3, 21, A[4][4], 4, 14);
    R[0][0] ^= kIotas[i];
    KECCAK_ROW(R, 1, A[0][3], 3, 28, A[1][4], 4, 20, A[2][0], 0, 3, A[3][1], 1, 45, A[4][2], 2, 61);
    KECCAK_ROW(R, 2, A[0][1], 1, 1, A[1][2], 2, 6, A[2][3], 3, 25, A[3][4], 4, 8, A[4][0], 0, 18);
    KECCAK_ROW(R, 3, A[0][4], 4, 27, A[1][0], 0, 36, A[2][1], 1, 10, A[3][2], 2, 15, A[4][3], 3, 56);
    KECCAK_ROW(R, 4, A[0][2], 2, 62, A[1][3], 3, 55, A[2][4], 4, 39, A[3][0], 0, 41, A[4][1], 1, 2);
}

}  // namespace

void KeccakF1600(u64 A[5][5]) {
    u64 T[5][5];
    for (size_t i = 0; i < 24; i += 2) {
        Round(T, A, i);
        Round(A, T, i + 1);
    }
}

size_t SHA3_absorb(u64 A[5][5], const u8* data, size_t len, size_t rate) {
    u64* lanes = &A[0][0];
    const size_t words = rate / 8;
    while (len >= rate) {
        for (size_t i = 0; i < words; ++i) lanes[i] ^= Load64Le(data + 8 * i);
        KeccakF1600(A);
        data += rate;
        len -= rate;
    }
    return len;
}

void SHA3_squeeze(u64 A[5][5], u8* out, size_t len, size_t rate) {
    const u64* lanes = &A[0][0];
    const size_t words = rate / 8;
    while (len != 0) {
        for (size_t i = 0; i < words && len != 0; ++i) {
            if (len >= 8) {
                Store64Le(out, lanes[i]);
                out += 8;
                len -= 8;
            } else {
                u8 last[8];
                Store64Le(last, lanes[i]);
                std::memcpy(out, last, len);
                return;
            }
        }
        if (len != 0) KeccakF1600(A);
    }
}

int SHA3_Init(KECCAK1600_CTX* c, u32 mdLen, u8 pad) {
    // The rate must fit the pending buffer and be a whole number of lanes;
    // other lengths would overrun the buffer or silently skip message bytes.
    if (mdLen > 100 || mdLen < 16 || mdLen % 4 != 0) return 0;
    std::memset(c, 0, sizeof(*c));
    c->rate = 200 - 2 * static_cast<u64>(mdLen);
    c->mdLen = mdLen;
    c->pad = pad;
    return 1;
}

int SHA3_Update(KECCAK1600_CTX* c, const void* data, size_t len) {
    if (len == 0) return 1;
    const u8* p = static_cast<const u8*>(data);
    const u64 add = static_cast<u64>(len) << 3;
    c->bitsLow += add;
    if (c->bitsLow < add) ++c->bitsHigh;
    c->bitsHigh += static_cast<u64>(len) >> 61;

    const size_t rate = c->rate;
    if (c->num != 0) {
        const size_t room = rate - c->num;
        if (len < room) {
            std::memcpy(c->buf + c->num, p, len);
            c->num += len;
            return 1;
        }
        std::memcpy(c->buf + c->num, p, room);
        SHA3_absorb(c->A, c->buf, rate, rate);
        c->num = 0;
        p += room;
        len -= room;
    }
    const size_t rest = len >= rate ? SHA3_absorb(c->A, p, len, rate) : len;
    if (rest != 0) {
        std::memcpy(c->buf, p + len - rest, rest);
        c->num = rest;
    }
    return 1;
}

int SHA3_Final(KECCAK1600_CTX* c, u8* out) {
    const size_t rate = c->rate;
    const size_t num = c->num;
    std::memset(c->buf + num, 0, rate - num);
    c->buf[num] = c->pad;
    c->buf[rate - 1] |= 0x80;
    SHA3_absorb(c->A, c->buf, rate, rate);
    SHA3_squeeze(c->A, out, c->mdLen, rate);
    return 1;
}

void SHA3_GetIv(KECCAK1600_CTX* c, u8* out, u64* count) {
    if (out) {
        const u64* lanes = &c->A[0][0];
        for (int i = 0; i < 25; ++i) Store64Le(out + 8 * i, lanes[i]);
    }
    // The state covers the absorbed bytes only, not those still pending.
    if (count) *count = (c->bitsLow >> 3 | c->bitsHigh << 61) - c->num;
    SHA3_Init(c, static_cast<u32>(c->mdLen), c->pad);
}

void SHA3_SetIv(KECCAK1600_CTX* c, const u8* in, u64 count) {
    c->num = 0;
    std::memset(c->buf, 0, sizeof(c->buf));
    c->bitsLow = count << 3;
    c->bitsHigh = count >> 61;
    u64* lanes = &c->A[0][0];
    for (int i = 0; i < 25; ++i) lanes[i] = Load64Le(in + 8 * i);
}
