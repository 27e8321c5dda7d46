// Keccak-f[1600] sponge for SHA-3 and Keccak.  The permutation runs its 24
// rounds in pairs: the first of a pair reads the state lanes and writes a
// second set, the second reads that set and writes the first, so no round
// copies the state back.  Whole blocks are absorbed straight from the
// caller's buffer.
#include "QvSha3.h"

#include <cstring>

#include "QvCommon.h"

namespace {

// One constant per round, XORed into lane (0, 0) as that round ends. The first half of the loop
// takes the even entries and the second half the odd ones, so their order matters.
constexpr u64 kIotas[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// The zero case is needed because shifting a 64-bit value by 64 is undefined in C++, and
// KeccakF1600 does ask for a rotation by 0 for lane (0, 0).
inline u64 Rol(u64 v, unsigned n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

inline u64 Load64Le(const u8* p) {
    u64 v;
    // Copying through memcpy lets p have any alignment, since it may point anywhere into the
    // caller's message. The swap gives a big-endian host the same lane values.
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

}  // namespace

void KeccakF1600(u64 A[5][5]) {
    // Lanes in locals for all 24 rounds; each pass runs two rounds, the
    // first from a.. into e.., the second back into a...
    u64 a00 = A[0][0], a01 = A[0][1], a02 = A[0][2], a03 = A[0][3], a04 = A[0][4], a10 = A[1][0], a11 = A[1][1], a12 = A[1][2], a13 = A[1][3], a14 = A[1][4], a20 = A[2][0], a21 = A[2][1], a22 = A[2][2], a23 = A[2][3], a24 = A[2][4], a30 = A[3][0], a31 = A[3][1], a32 = A[3][2], a33 = A[3][3], a34 = A[3][4], a40 = A[4][0], a41 = A[4][1], a42 = A[4][2], a43 = A[4][3], a44 = A[4][4];
    u64 e00, e01, e02, e03, e04, e10, e11, e12, e13, e14, e20, e21, e22, e23, e24, e30, e31, e32, e33, e34, e40, e41, e42, e43, e44;
    u64 c0, c1, c2, c3, c4, d0, d1, d2, d3, d4, b0, b1, b2, b3, b4;
    for (size_t i = 0; i < 24; i += 2) {
        // Column parities: c0 to c4 each XOR the five lanes that share a second digit. Each of d0
        // to d4 then joins the parities of the two neighbouring columns, the right-hand one
        // rotated by 1, and is XORed into every lane of its own column as the lanes are read
        // below.
        c0 = a00 ^ a10 ^ a20 ^ a30 ^ a40;
        c1 = a01 ^ a11 ^ a21 ^ a31 ^ a41;
        c2 = a02 ^ a12 ^ a22 ^ a32 ^ a42;
        c3 = a03 ^ a13 ^ a23 ^ a33 ^ a43;
        c4 = a04 ^ a14 ^ a24 ^ a34 ^ a44;
        d0 = c4 ^ Rol(c1, 1);
        d1 = c0 ^ Rol(c2, 1);
        d2 = c1 ^ Rol(c3, 1);
        d3 = c2 ^ Rol(c4, 1);
        d4 = c3 ^ Rol(c0, 1);
        // Each group of five b values takes one lane from every row and every column, rotated by
        // its own offset, and forms one new row. All five must be ready before the row is written,
        // because each output lane mixes three of them: e03 needs b3, b4 and b0.
        b0 = Rol(a00 ^ d0, 0);
        b1 = Rol(a11 ^ d1, 44);
        b2 = Rol(a22 ^ d2, 43);
        b3 = Rol(a33 ^ d3, 21);
        b4 = Rol(a44 ^ d4, 14);
        e00 = b0 ^ (~b1 & b2) ^ kIotas[i];
        e01 = b1 ^ (~b2 & b3);
        e02 = b2 ^ (~b3 & b4);
        e03 = b3 ^ (~b4 & b0);
        e04 = b4 ^ (~b0 & b1);
        b0 = Rol(a03 ^ d3, 28);
        b1 = Rol(a14 ^ d4, 20);
        b2 = Rol(a20 ^ d0, 3);
        b3 = Rol(a31 ^ d1, 45);
        b4 = Rol(a42 ^ d2, 61);
        e10 = b0 ^ (~b1 & b2);
        e11 = b1 ^ (~b2 & b3);
        e12 = b2 ^ (~b3 & b4);
        e13 = b3 ^ (~b4 & b0);
        e14 = b4 ^ (~b0 & b1);
        b0 = Rol(a01 ^ d1, 1);
        b1 = Rol(a12 ^ d2, 6);
        b2 = Rol(a23 ^ d3, 25);
        b3 = Rol(a34 ^ d4, 8);
        b4 = Rol(a40 ^ d0, 18);
        e20 = b0 ^ (~b1 & b2);
        e21 = b1 ^ (~b2 & b3);
        e22 = b2 ^ (~b3 & b4);
        e23 = b3 ^ (~b4 & b0);
        e24 = b4 ^ (~b0 & b1);
        b0 = Rol(a04 ^ d4, 27);
        b1 = Rol(a10 ^ d0, 36);
        b2 = Rol(a21 ^ d1, 10);
        b3 = Rol(a32 ^ d2, 15);
        b4 = Rol(a43 ^ d3, 56);
        e30 = b0 ^ (~b1 & b2);
        e31 = b1 ^ (~b2 & b3);
        e32 = b2 ^ (~b3 & b4);
        e33 = b3 ^ (~b4 & b0);
        e34 = b4 ^ (~b0 & b1);
        b0 = Rol(a02 ^ d2, 62);
        b1 = Rol(a13 ^ d3, 55);
        b2 = Rol(a24 ^ d4, 39);
        b3 = Rol(a30 ^ d0, 41);
        b4 = Rol(a41 ^ d1, 2);
        e40 = b0 ^ (~b1 & b2);
        e41 = b1 ^ (~b2 & b3);
        e42 = b2 ^ (~b3 & b4);
        e43 = b3 ^ (~b4 & b0);
        e44 = b4 ^ (~b0 & b1);
        // Second round of the pair, with the roles of a and e swapped. It can overwrite the a
        // lanes at once because it reads only e, but the parities have to be taken afresh from e.
        c0 = e00 ^ e10 ^ e20 ^ e30 ^ e40;
        c1 = e01 ^ e11 ^ e21 ^ e31 ^ e41;
        c2 = e02 ^ e12 ^ e22 ^ e32 ^ e42;
        c3 = e03 ^ e13 ^ e23 ^ e33 ^ e43;
        c4 = e04 ^ e14 ^ e24 ^ e34 ^ e44;
        d0 = c4 ^ Rol(c1, 1);
        d1 = c0 ^ Rol(c2, 1);
        d2 = c1 ^ Rol(c3, 1);
        d3 = c2 ^ Rol(c4, 1);
        d4 = c3 ^ Rol(c0, 1);
        b0 = Rol(e00 ^ d0, 0);
        b1 = Rol(e11 ^ d1, 44);
        b2 = Rol(e22 ^ d2, 43);
        b3 = Rol(e33 ^ d3, 21);
        b4 = Rol(e44 ^ d4, 14);
        a00 = b0 ^ (~b1 & b2) ^ kIotas[i + 1];
        a01 = b1 ^ (~b2 & b3);
        a02 = b2 ^ (~b3 & b4);
        a03 = b3 ^ (~b4 & b0);
        a04 = b4 ^ (~b0 & b1);
        b0 = Rol(e03 ^ d3, 28);
        b1 = Rol(e14 ^ d4, 20);
        b2 = Rol(e20 ^ d0, 3);
        b3 = Rol(e31 ^ d1, 45);
        b4 = Rol(e42 ^ d2, 61);
        a10 = b0 ^ (~b1 & b2);
        a11 = b1 ^ (~b2 & b3);
        a12 = b2 ^ (~b3 & b4);
        a13 = b3 ^ (~b4 & b0);
        a14 = b4 ^ (~b0 & b1);
        b0 = Rol(e01 ^ d1, 1);
        b1 = Rol(e12 ^ d2, 6);
        b2 = Rol(e23 ^ d3, 25);
        b3 = Rol(e34 ^ d4, 8);
        b4 = Rol(e40 ^ d0, 18);
        a20 = b0 ^ (~b1 & b2);
        a21 = b1 ^ (~b2 & b3);
        a22 = b2 ^ (~b3 & b4);
        a23 = b3 ^ (~b4 & b0);
        a24 = b4 ^ (~b0 & b1);
        b0 = Rol(e04 ^ d4, 27);
        b1 = Rol(e10 ^ d0, 36);
        b2 = Rol(e21 ^ d1, 10);
        b3 = Rol(e32 ^ d2, 15);
        b4 = Rol(e43 ^ d3, 56);
        a30 = b0 ^ (~b1 & b2);
        a31 = b1 ^ (~b2 & b3);
        a32 = b2 ^ (~b3 & b4);
        a33 = b3 ^ (~b4 & b0);
        a34 = b4 ^ (~b0 & b1);
        b0 = Rol(e02 ^ d2, 62);
        b1 = Rol(e13 ^ d3, 55);
        b2 = Rol(e24 ^ d4, 39);
        b3 = Rol(e30 ^ d0, 41);
        b4 = Rol(e41 ^ d1, 2);
        a40 = b0 ^ (~b1 & b2);
        a41 = b1 ^ (~b2 & b3);
        a42 = b2 ^ (~b3 & b4);
        a43 = b3 ^ (~b4 & b0);
        a44 = b4 ^ (~b0 & b1);
    }
    A[0][0] = a00;
    A[0][1] = a01;
    A[0][2] = a02;
    A[0][3] = a03;
    A[0][4] = a04;
    A[1][0] = a10;
    A[1][1] = a11;
    A[1][2] = a12;
    A[1][3] = a13;
    A[1][4] = a14;
    A[2][0] = a20;
    A[2][1] = a21;
    A[2][2] = a22;
    A[2][3] = a23;
    A[2][4] = a24;
    A[3][0] = a30;
    A[3][1] = a31;
    A[3][2] = a32;
    A[3][3] = a33;
    A[3][4] = a34;
    A[4][0] = a40;
    A[4][1] = a41;
    A[4][2] = a42;
    A[4][3] = a43;
    A[4][4] = a44;
}

// Takes in whole blocks only and leaves the remainder to the caller: 300 bytes at a rate of 136
// make two blocks and return 28.
size_t SHA3_absorb(u64 A[5][5], const u8* data, size_t len, size_t rate) {
    u64* lanes = &A[0][0];
    const size_t words = rate / 8;
    while (len >= rate) {
        // The flat index runs along the rows, so lane i is A[i / 5][i % 5]. At a rate of 136 the
        // first 17 lanes take message bytes and the last 8 change only through the permutation.
        for (size_t i = 0; i < words; ++i) lanes[i] ^= Load64Le(data + 8 * i);
        KeccakF1600(A);
        data += rate;
        len -= rate;
    }
    return len;
}

// Expects a state that has just been permuted, as SHA3_absorb leaves it, and reads lanes before it
// permutes again.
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
                // A length that is no multiple of 8 ends inside a lane: a 28-byte digest takes
                // three full lanes and the low 4 bytes of the fourth. The temporary keeps the
                // store from running past the end of out.
                u8 last[8];
                Store64Le(last, lanes[i]);
                std::memcpy(out, last, len);
                return;
            }
        }
        // Needed only when the digest is longer than the rate: for 68 bytes the rate is 64, so the
        // last 4 come from a second permuted state.
        if (len != 0) KeccakF1600(A);
    }
}

int SHA3_Init(KECCAK1600_CTX* c, u32 mdLen, u8 pad) {
    // The rate must fit the pending buffer and be a whole number of lanes;
    // other lengths would overrun the buffer or silently skip message bytes.
    if (mdLen > 100 || mdLen < 16 || mdLen % 4 != 0) return 0;
    std::memset(c, 0, sizeof(*c));
    // Every 4 digest bytes take 8 from the rate, which is why a multiple of 4 keeps it in whole
    // lanes. A 32-byte digest gives 136, or 17 lanes; the shortest, 16 bytes, gives 168, exactly
    // the size of buf.
    c->rate = 200 - 2 * static_cast<u64>(mdLen);
    c->mdLen = mdLen;
    c->pad = pad;
    return 1;
}

// On return num is below the rate, since a buffer that becomes full is absorbed at once.
// SHA3_Final relies on this to have room for the pad byte.
int SHA3_Update(KECCAK1600_CTX* c, const void* data, size_t len) {
    if (len == 0) return 1;
    const u8* p = static_cast<const u8*>(data);
    const u64 add = static_cast<u64>(len) << 3;
    // An unsigned sum smaller than its addend has wrapped, which gives the carry. The top three
    // bits of len, lost in the shift by 3, are added to the high word separately.
    c->bitsLow += add;
    if (c->bitsLow < add) ++c->bitsHigh;
    c->bitsHigh += static_cast<u64>(len) >> 61;

    const size_t rate = c->rate;
    if (c->num != 0) {
        // Pending bytes come earlier in the message, so their block is completed before anything
        // is absorbed directly. At a rate of 136 with 100 pending, 200 new bytes put 36 into the
        // buffer, 136 straight into the sponge and the last 28 into the buffer again.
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
    // Bytes of an earlier block may still lie beyond num, so the tail is cleared before the
    // padding goes in.
    std::memset(c->buf + num, 0, rate - num);
    c->buf[num] = c->pad;
    // This must be an OR: when num is rate - 1 both padding marks share one byte, and 0x06 becomes
    // 0x86.
    c->buf[rate - 1] |= 0x80;
    SHA3_absorb(c->A, c->buf, rate, rate);
    SHA3_squeeze(c->A, out, c->mdLen, rate);
    return 1;
}

// Pending bytes are dropped, and count is how the caller learns of it. After 300 bytes at a rate
// of 136, 28 are pending and count is 272, so whoever continues has to be given the message again
// from offset 272.
void SHA3_GetIv(KECCAK1600_CTX* c, u8* out, u64* count) {
    if (out) {
        const u64* lanes = &c->A[0][0];
        for (int i = 0; i < 25; ++i) Store64Le(out + 8 * i, lanes[i]);
    }
    // The state covers the absorbed bytes only, not those still pending.
    if (count) *count = (c->bitsLow >> 3 | c->bitsHigh << 61) - c->num;
    SHA3_Init(c, static_cast<u32>(c->mdLen), c->pad);
}

// Rate, digest length and pad byte are not part of the exported state, so c must already be
// initialised for the same algorithm. The count only restores the counters for a later SHA3_GetIv;
// the padding carries no length, so the digest does not depend on it.
void SHA3_SetIv(KECCAK1600_CTX* c, const u8* in, u64 count) {
    c->num = 0;
    std::memset(c->buf, 0, sizeof(c->buf));
    c->bitsLow = count << 3;
    c->bitsHigh = count >> 61;
    u64* lanes = &c->A[0][0];
    for (int i = 0; i < 25; ++i) lanes[i] = Load64Le(in + 8 * i);
}
