// DES (FIPS 46-3) and triple DES EDE (SP 800-67).  The standard's tables are
// kept as data; the lookup tables the cipher runs on (the initial and final
// permutations by byte, and S-boxes merged with P) are generated from them
// at compile time.  Bits are numbered as in the standard: bit 1 is the most
// significant bit of the first byte.
#include <cstring>

#include "QvCipher.h"
#include "QvCommon.h"

namespace {

// Encrypts and decrypts 8-byte blocks with single or triple DES. The constructors below turn the
// standard's tables into lookup tables during compilation, so at run time a block passes through
// Permute, sixteen rounds of F and Permute again. GenSubKey must fill a schedule before Crypt can
// use it; CryptBuffer and DesEncDec do so on the stack for each call and wipe it afterwards.
// CryptBuffer treats blocks independently and zero-fills a short last one, while DesEncDec adds
// triple DES and CBC and takes whole blocks only.
constexpr u8 kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22,
                        14, 6,  64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
                        27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr u8 kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
                       2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6, 22, 11, 4,  25};
// The first 28 entries select C and the other 28 select D. Key bits 8, 16, .. 64 do not appear, so
// parity bits have no effect on the subkeys.
constexpr u8 kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                         35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                         46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// Bits 1 to 28 are C and 29 to 56 are D; the first 24 entries draw on C alone and the last 24 on D
// alone.
constexpr u8 kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                         26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                         51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so C and D are back at their starting values after the last round.
constexpr u8 kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr u8 kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7, 0, 15, 7,  4,  14, 2,  13, 1,  10, 6, 12, 11,
     9,  5,  3,  8, 4,  1,  14, 8,  13, 6,  2,  11, 15, 12, 9, 7, 3, 10, 5,  0,  15, 12, 8,  2,  4,  9, 1,  7,
     5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5, 10, 3, 13, 4,  7,  15, 2,  8,  14, 12, 0, 1, 10,
     6,  9,  11, 5,  0,  14, 7,  11, 10, 4, 13, 1,  5,  8, 12, 6, 9, 3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,
     11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2, 8, 13, 7, 0,  9,  3,  4,  6,  10, 2,  8, 5, 14,
     12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0,  11, 1, 2, 12, 5, 10, 14, 7,  1,  10, 13, 0,  6,  9, 8, 7,
     4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2,  8, 5,  11, 12, 4,  15, 13, 8, 11, 5,  6,  15, 0,  3,  4,  7, 2, 12,
     1,  10, 14, 9,  10, 6,  9,  0,  12, 11, 7, 13, 15, 1,  3,  14, 5,  2, 8,  4,  3,  15, 0,  6,  10, 1, 13, 8,
     9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0,  14, 9, 14, 11, 2, 12, 4,  7,  13, 1,  5,  0, 15, 10,
     3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5, 6,  3,  0, 14, 11, 8,  12, 7,  1,  14, 2, 13,
     6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3, 4,  14, 7,  5,  11, 10, 15, 4, 2,  7,  12, 9,  5,  6,  1, 13, 14,
     0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3, 7,  0,  4,  10, 1,  13, 11, 6, 4,  3,  2,  12, 9,  5, 15, 10,
     11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8, 13, 3,  12, 9,  7,  5,  10, 6, 1, 13, 0,  11, 7,  4,  9,  1,  10, 14, 3, 5, 12,
     2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7, 14, 10, 15, 6, 8, 0,  5,  9,  2,  6,  11, 13, 8,  1,  4, 10, 7,
     9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7, 1,  15, 13, 8,  10, 3,  7,  4,  12, 5, 6, 11,
     0,  14, 9,  2, 7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13, 15, 3, 5,  8,  2,  1,  14, 7,  4,  10, 8, 13,
     15, 12, 9,  0, 3,  5,  6,  11},
};

// A 64-bit permutation as eight byte-indexed tables: out = OR of table[i][byte i].
struct Perm64 {
    u64 t[8][256];
    // dest bit k (1-based, from the top) takes source bit from[k-1].
    constexpr explicit Perm64(const u8* from) : t() {
        for (int k = 0; k < 64; ++k) {
            // For kIp and k = 0, from[0] is 58, so src is 57: byte 7, mask 0x40. Every v with that
            // bit set in t[7] then sets output bit 63, the top one.
            const int src = from[k] - 1;
            for (int v = 0; v < 256; ++v)
                if (v & (0x80 >> (src % 8))) t[src / 8][v] |= u64(1) << (63 - k);
        }
    }
};

// Inverts kIp by swapping index and value: kIp[0] = 58 gives fp[57] = 1.
struct InverseIp {
    u8 fp[64];
    constexpr InverseIp() : fp() {
        for (int k = 0; k < 64; ++k) fp[kIp[k] - 1] = static_cast<u8>(k + 1);
    }
};
constexpr InverseIp kFpTable;
constexpr Perm64 kIpPerm(kIp);
// kFpTable has to be defined before this line, because its contents are read while this constant
// is evaluated.
constexpr Perm64 kFpPerm(kFpTable.fp);

// S-box i merged with P: the 32-bit f output contributed by six input bits.
struct SpTables {
    u32 sp[8][64];
    constexpr SpTables() : sp() {
        for (int i = 0; i < 8; ++i)
            for (int x = 0; x < 64; ++x) {
                // The outer two bits of x pick the row and the inner four the column. x = 35
                // (100011) gives row 3, column 1, so box 0 yields entry 49, which is 12, and s is
                // 0xC0000000.
                const int row = ((x >> 4) & 2) | (x & 1);
                const int col = (x >> 1) & 15;
                const u32 s = static_cast<u32>(kSbox[i][16 * row + col]) << (28 - 4 * i);  // S output, bits 4i+1..4i+4
                u32 p = 0;
                // Destination bit k + 1 takes source bit kP[k]. Each box fills its own four source
                // bits, so the eight results never collide and F can simply OR them.
                for (int k = 0; k < 32; ++k)
                    if (s & (u32(1) << (32 - kP[k]))) p |= u32(1) << (31 - k);
                sp[i][x] = p;
            }
    }
};
constexpr SpTables kSp;

u64 Permute(const Perm64& p, u64 v) {
    u64 r = 0;
    for (int i = 0; i < 8; ++i) r |= p.t[i][(v >> (56 - 8 * i)) & 0xFF];
    return r;
}

// n must be 1 to 31, as n = 0 would shift by 32, which is undefined. The counts F passes are 5, 9,
// .. 29 and, for i = 7, 33 & 31 = 1.
inline u32 Rotl32(u32 x, int n) { return (x << n) | (x >> (32 - n)); }

// E expands R into eight 6-bit groups: group i is bits 4i..4i+5 of R taken
// circularly (bit 0 being bit 32), which is R rotated left by 4i + 5.
inline u32 F(u32 r, const u8* k) {
    u32 out = 0;
    for (int i = 0; i < 8; ++i) out |= kSp.sp[i][(Rotl32(r, (4 * i + 5) & 31) & 0x3F) ^ k[i]];
    return out;
}

u64 Load64Be(const u8* p) {
    u64 v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

void Store64Be(u8* p, u64 v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<u8>(v);
}

// Decryption is the same network with the subkeys taken from 15 down to 0. The halves are joined
// as r, l at the end because the last round must not swap them; without that, reversing the
// subkeys would not undo encryption.
u64 Crypt(u64 block, const DesKeySchedule* ks, bool decrypt) {
    const u64 x = Permute(kIpPerm, block);
    u32 l = static_cast<u32>(x >> 32), r = static_cast<u32>(x);
    for (int round = 0; round < 16; ++round) {
        const u32 t = l ^ F(r, ks->k[decrypt ? 15 - round : round]);
        l = r;
        r = t;
    }
    return Permute(kFpPerm, static_cast<u64>(r) << 32 | l);
}

// Handles each block on its own, with no chaining. A short tail is zero-filled but written as a
// full block, so length 10 writes 16 bytes and out needs room for the rounded-up size. Each block
// is copied before it is stored, so in == out works.
void CryptBuffer(const u8* key, const u8* in, u32 length, u8* out, bool decrypt) {
    DesKeySchedule ks;
    GenSubKey(key, &ks);
    for (u32 off = 0; off < length; off += 8) {
        u8 block[8] = {0};
        std::memcpy(block, in + off, length - off < 8 ? length - off : 8);
        Store64Be(out + off, Crypt(Load64Be(block), &ks, decrypt));
    }
    QvMemSafeClear(&ks, sizeof(ks));
}

}  // namespace

void GenSubKey(const u8* key, DesKeySchedule* ks) {
    const u64 k = Load64Be(key);
    u32 c = 0, d = 0;  // 28-bit halves after PC-1
    for (int i = 0; i < 28; ++i) {
        c = c << 1 | static_cast<u32>(k >> (64 - kPc1[i]) & 1);
        d = d << 1 | static_cast<u32>(k >> (64 - kPc1[28 + i]) & 1);
    }
    for (int round = 0; round < 16; ++round) {
        const int s = kShifts[round];
        // The mask drops the bits shifted above bit 28; the right shift has already brought them
        // back at the bottom.
        c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFF;
        d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFF;
        const u64 cd = static_cast<u64>(c) << 28 | d;  // bits 1..56 of C||D
        for (int g = 0; g < 8; ++g) {
            u8 v = 0;
            // Bit n of the 56 sits at shift 56 - n, so entry 14 reads shift 42. Each group ends up
            // in the low six bits of its byte, ready to be XORed with F's group.
            for (int b = 0; b < 6; ++b) v = static_cast<u8>(v << 1 | (cd >> (56 - kPc2[6 * g + b]) & 1));
            ks->k[round][g] = v;
        }
    }
}

void Des_Encrypt(const u8* key, const u8* in, u32 length, u8* out) { CryptBuffer(key, in, length, out, false); }
void Des_Decrypt(const u8* key, const u8* in, u32 length, u8* out) { CryptBuffer(key, in, length, out, true); }

// id 1 reads 8 key bytes, id 2 reads 16 and reuses the first key as the third, and other values
// read 24. No padding is added or removed; a length of 0 succeeds with *outLen 0.
QvErrorCode DesEncDec(u32 id, int cbc, int decrypt, const u8* key, const u8* iv, const u8* in, u32 length, u8* out,
                      u32* outLen) {
    if (key == nullptr || in == nullptr || out == nullptr || outLen == nullptr || length % 8 != 0)
        return QV_ERR_INVALID_PARAM;
    DesKeySchedule ks[3];
    const bool triple = id != 1;
    GenSubKey(key, &ks[0]);
    if (triple) {
        GenSubKey(key + 8, &ks[1]);
        GenSubKey(id == 2 ? key : key + 16, &ks[2]);
    }
    auto encrypt = [&](u64 x) {
        if (!triple) return Crypt(x, &ks[0], false);
        return Crypt(Crypt(Crypt(x, &ks[0], false), &ks[1], true), &ks[2], false);
    };
    // Undoes encrypt step by step, so both the key order and the direction of each stage are
    // reversed.
    auto decryptBlock = [&](u64 y) {
        if (!triple) return Crypt(y, &ks[0], true);
        return Crypt(Crypt(Crypt(y, &ks[2], true), &ks[1], false), &ks[0], true);
    };
    // A null iv in CBC mode means a chain of zero.
    u64 chain = cbc && iv ? Load64Be(iv) : 0;
    if (!decrypt) {
        for (u32 off = 0; off < length; off += 8) {
            u64 x = Load64Be(in + off);
            if (cbc) x ^= chain;
            chain = encrypt(x);
            Store64Be(out + off, chain);
        }
    } else {
        // Backwards, so each preceding cipher block is still intact when in == out.
        for (u32 off = length; off != 0; off -= 8) {
            const u64 y = Load64Be(in + off - 8);
            u64 x = decryptBlock(y);
            // With length 24 the blocks are XORed with in + 8, then in + 0, and the first one with
            // the IV still held in chain.
            if (cbc) x ^= off >= 16 ? Load64Be(in + off - 16) : chain;
            Store64Be(out + off - 8, x);
        }
    }
    QvMemSafeClear(ks, sizeof(ks));
    *outLen = length;
    return QV_OK;
}
