// SM4 (GB/T 32907-2016).  The round function's S-box layer and linear
// transform L are merged into four 256-entry tables generated at compile
// time from the S-box; four independent blocks are interleaved where the
// mode allows it (ECB, CBC decryption) to hide the table latency.
#include <cstring>

#include "QvCipher.h"
#include "QvCommon.h"

namespace {

// Read both by the compile-time tables and directly by the key schedule, so the two always
// substitute alike.
constexpr u8 kSbox[256] = {
    0xD6, 0x90, 0xE9, 0xFE, 0xCC, 0xE1, 0x3D, 0xB7, 0x16, 0xB6, 0x14, 0xC2, 0x28, 0xFB, 0x2C, 0x05, 0x2B, 0x67, 0x9A,
    0x76, 0x2A, 0xBE, 0x04, 0xC3, 0xAA, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99, 0x9C, 0x42, 0x50, 0xF4, 0x91, 0xEF,
    0x98, 0x7A, 0x33, 0x54, 0x0B, 0x43, 0xED, 0xCF, 0xAC, 0x62, 0xE4, 0xB3, 0x1C, 0xA9, 0xC9, 0x08, 0xE8, 0x95, 0x80,
    0xDF, 0x94, 0xFA, 0x75, 0x8F, 0x3F, 0xA6, 0x47, 0x07, 0xA7, 0xFC, 0xF3, 0x73, 0x17, 0xBA, 0x83, 0x59, 0x3C, 0x19,
    0xE6, 0x85, 0x4F, 0xA8, 0x68, 0x6B, 0x81, 0xB2, 0x71, 0x64, 0xDA, 0x8B, 0xF8, 0xEB, 0x0F, 0x4B, 0x70, 0x56, 0x9D,
    0x35, 0x1E, 0x24, 0x0E, 0x5E, 0x63, 0x58, 0xD1, 0xA2, 0x25, 0x22, 0x7C, 0x3B, 0x01, 0x21, 0x78, 0x87, 0xD4, 0x00,
    0x46, 0x57, 0x9F, 0xD3, 0x27, 0x52, 0x4C, 0x36, 0x02, 0xE7, 0xA0, 0xC4, 0xC8, 0x9E, 0xEA, 0xBF, 0x8A, 0xD2, 0x40,
    0xC7, 0x38, 0xB5, 0xA3, 0xF7, 0xF2, 0xCE, 0xF9, 0x61, 0x15, 0xA1, 0xE0, 0xAE, 0x5D, 0xA4, 0x9B, 0x34, 0x1A, 0x55,
    0xAD, 0x93, 0x32, 0x30, 0xF5, 0x8C, 0xB1, 0xE3, 0x1D, 0xF6, 0xE2, 0x2E, 0x82, 0x66, 0xCA, 0x60, 0xC0, 0x29, 0x23,
    0xAB, 0x0D, 0x53, 0x4E, 0x6F, 0xD5, 0xDB, 0x37, 0x45, 0xDE, 0xFD, 0x8E, 0x2F, 0x03, 0xFF, 0x6A, 0x72, 0x6D, 0x6C,
    0x5B, 0x51, 0x8D, 0x1B, 0xAF, 0x92, 0xBB, 0xDD, 0xBC, 0x7F, 0x11, 0xD9, 0x5C, 0x41, 0x1F, 0x10, 0x5A, 0xD8, 0x0A,
    0xC1, 0x31, 0x88, 0xA5, 0xCD, 0x7B, 0xBD, 0x2D, 0x74, 0xD0, 0x12, 0xB8, 0xE5, 0xB4, 0xB0, 0x89, 0x69, 0x97, 0x4A,
    0x0C, 0x96, 0x77, 0x7E, 0x65, 0xB9, 0xF1, 0x09, 0xC5, 0x6E, 0xC6, 0x84, 0x18, 0xF0, 0x7D, 0xEC, 0x3A, 0xDC, 0x4D,
    0x20, 0x79, 0xEE, 0x5F, 0x3E, 0xD7, 0xCB, 0x39, 0x48};

constexpr u32 kFk[4] = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

// The zero case avoids a shift by 32, which is undefined; the table constructor does rotate by 0
// when k is 0.
constexpr u32 Rotl(u32 x, int n) { return n == 0 ? x : (x << n) | (x >> (32 - n)); }

// Built by the compiler, so nothing has to be initialised at run time and the tables are constant
// data shared by all calls.
struct Tables {
    u32 t[4][256];  // L(S(byte) placed at byte k)
    u32 ck[32];
    constexpr Tables() : t(), ck() {
        for (int x = 0; x < 256; ++x) {
            const u32 b = static_cast<u32>(kSbox[x]) << 24;
            const u32 l = b ^ Rotl(b, 2) ^ Rotl(b, 10) ^ Rotl(b, 18) ^ Rotl(b, 24);
            // Place 0 is the top byte. The linear transform consists of rotations and XORs, so
            // moving the input byte down by k places just rotates the result right by 8k bits: for
            // k = 1 that is a left rotation by 24.
            for (int k = 0; k < 4; ++k) t[k][x] = Rotl(l, (32 - 8 * k) % 32);
        }
        for (int i = 0; i < 32; ++i) {
            u32 v = 0;
            // Byte j of constant i is (4i + j) x 7 modulo 256, first byte on top. For i = 0 the
            // bytes are 0, 7, 14 and 21, giving 0x00070E15; for i = 1 the word is 0x1C232A31.
            for (int j = 0; j < 4; ++j) v = v << 8 | static_cast<u32>(((4 * i + j) * 7) & 0xFF);
            ck[i] = v;
        }
    }
};
constexpr Tables kT;

// Paired so the four look-ups meet in a two-level XOR tree.
inline u32 T(u32 x) {
    // The transform is linear over XOR, so the four bytes can be looked up separately and joined,
    // with the same result as substituting the whole word first.
    return (kT.t[0][x >> 24] ^ kT.t[1][(x >> 16) & 0xFF]) ^ (kT.t[2][(x >> 8) & 0xFF] ^ kT.t[3][x & 0xFF]);
}

inline u32 Load32Be(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline void Store32Be(u8* p, u32 v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// Produces round keys in the order the rounds consume them. Decryption uses the same rounds with
// the keys reversed, so this flag is the only difference between the directions outside the
// chaining.
void KeySchedule(const u8* key, u32 rk[32], bool decrypt) {
    u32 k[4];
    for (int i = 0; i < 4; ++i) k[i] = Load32Be(key + 4 * i) ^ kFk[i];
    for (int i = 0; i < 32; ++i) {
        // k is a ring of four words: slot i & 3 holds the oldest, the other three feed the
        // substitution, and the result replaces the oldest. For i = 5, slots 2, 3 and 0 are mixed
        // and slot 1 is updated.
        const u32 x = k[(i + 1) & 3] ^ k[(i + 2) & 3] ^ k[(i + 3) & 3] ^ kT.ck[i];
        const u32 b = static_cast<u32>(kSbox[x >> 24]) << 24 | static_cast<u32>(kSbox[(x >> 16) & 0xFF]) << 16 |
                      static_cast<u32>(kSbox[(x >> 8) & 0xFF]) << 8 | kSbox[x & 0xFF];
        // The key schedule has its own linear transform, with rotations 13 and 23, so the tables
        // in kT cannot be used here.
        k[i & 3] ^= b ^ Rotl(b, 13) ^ Rotl(b, 23);
        rk[decrypt ? 31 - i : i] = k[i & 3];
    }
    // The last four round keys are still in k and would allow the schedule to be run backwards to
    // the key.
    QvMemSafeClear(k, sizeof(k));
}

struct Block {
    u32 x0, x1, x2, x3;
};

inline Block LoadBlock(const u8* p) { return {Load32Be(p), Load32Be(p + 4), Load32Be(p + 8), Load32Be(p + 12)}; }
inline void StoreBlock(u8* p, const Block& b) {  // reversed word order R(A)
    // After 32 rounds x0 to x3 hold the last four words in order of creation, and the cipher
    // outputs the newest first. Without this reversal, running the rounds with reversed keys would
    // not undo an encryption.
    Store32Be(p, b.x3);
    Store32Be(p + 4, b.x2);
    Store32Be(p + 8, b.x1);
    Store32Be(p + 12, b.x0);
}

// Each round's newest word enters last, so only one XOR stands between a
// round's result and the next round's table look-ups.
#define SM4_ROUNDS4(b, i)                                  \
    b.x0 ^= T((b.x1 ^ b.x2 ^ rk[i]) ^ b.x3);               \
    b.x1 ^= T((b.x2 ^ b.x3 ^ rk[(i) + 1]) ^ b.x0);         \
    b.x2 ^= T((b.x3 ^ b.x0 ^ rk[(i) + 2]) ^ b.x1);         \
    b.x3 ^= T((b.x0 ^ b.x1 ^ rk[(i) + 3]) ^ b.x2)

inline void Crypt1(const u32* rk, Block& b) {
    // Four rounds update each word once, so the words are back in their starting roles after each
    // pass and nothing has to be moved. Eight passes make the 32 rounds.
    for (int i = 0; i < 32; i += 4) {
        SM4_ROUNDS4(b, i);
    }
}

// Four independent blocks, round by round, so their table look-ups overlap.
inline void Crypt4(const u32* rk, Block& a, Block& b, Block& c, Block& d) {
    for (int i = 0; i < 32; i += 4) {
        SM4_ROUNDS4(a, i);
        SM4_ROUNDS4(b, i);
        SM4_ROUNDS4(c, i);
        SM4_ROUNDS4(d, i);
    }
}

void XorBlock(u8* out, const u8* a, const u8* b) {
    for (int i = 0; i < 16; ++i) out[i] = a[i] ^ b[i];
}

void Ecb(const u32* rk, const u8* in, u8* out, size_t blocks) {
    for (; blocks >= 4; blocks -= 4, in += 64, out += 64) {
        // All four blocks are loaded before the first store, so in and out may be the same buffer.
        // Seven blocks take one pass here and three through the single-block loop.
        Block a = LoadBlock(in), b = LoadBlock(in + 16), c = LoadBlock(in + 32), d = LoadBlock(in + 48);
        Crypt4(rk, a, b, c, d);
        StoreBlock(out, a);
        StoreBlock(out + 16, b);
        StoreBlock(out + 32, c);
        StoreBlock(out + 48, d);
    }
    for (; blocks; --blocks, in += 16, out += 16) {
        Block a = LoadBlock(in);
        Crypt1(rk, a);
        StoreBlock(out, a);
    }
}

// Each block needs the previous cipher block as input, so blocks cannot be interleaved here. The
// chain array is updated in place and ends up holding the last cipher block.
void CbcEncrypt(const u32* rk, u8* chain, const u8* in, u8* out, size_t blocks) {
    for (; blocks; --blocks, in += 16, out += 16) {
        u8 x[16];
        XorBlock(x, in, chain);
        Block a = LoadBlock(x);
        Crypt1(rk, a);
        StoreBlock(out, a);
        std::memcpy(chain, out, 16);
    }
}

// Forwards, four blocks at a time; cipher blocks are copied before their
// outputs are written, so in == out is safe.
void CbcDecrypt(const u32* rk, u8* chain, const u8* in, u8* out, size_t blocks) {
    for (; blocks >= 4; blocks -= 4, in += 64, out += 64) {
        u8 c[64];
        std::memcpy(c, in, 64);
        Block a = LoadBlock(c), b = LoadBlock(c + 16), cc = LoadBlock(c + 32), d = LoadBlock(c + 48);
        Crypt4(rk, a, b, cc, d);
        u8 p[64];
        StoreBlock(p, a);
        StoreBlock(p + 16, b);
        StoreBlock(p + 32, cc);
        StoreBlock(p + 48, d);
        // Only the first block of the group uses the incoming chain; the other three use the
        // cipher block before them from the copy c. The chain may be replaced only after this.
        XorBlock(out, p, chain);
        XorBlock(out + 16, p + 16, c);
        XorBlock(out + 32, p + 32, c + 16);
        XorBlock(out + 48, p + 48, c + 32);
        std::memcpy(chain, c + 48, 16);
    }
    // Handles the up to three blocks left over, carrying on from the chain value of the last
    // group.
    for (; blocks; --blocks, in += 16, out += 16) {
        u8 c[16], p[16];
        std::memcpy(c, in, 16);
        Block a = LoadBlock(c);
        Crypt1(rk, a);
        StoreBlock(p, a);
        XorBlock(out, p, chain);
        std::memcpy(chain, c, 16);
    }
}

}  // namespace

// Length must be a non-zero multiple of 16, as no padding is added or removed. A rejected call
// writes neither out nor outLen.
QvErrorCode SM4EncDec(int cbc, int decrypt, const u8* key, const u8* iv, const u8* in, u32 length, u8* out,
                      u32* outLen) {
    if (out == nullptr || in == nullptr || key == nullptr || outLen == nullptr || length == 0 || length % 16 != 0)
        return QV_ERR_INVALID_PARAM;
    u32 rk[32];
    KeySchedule(key, rk, decrypt != 0);
    const size_t blocks = length / 16;
    if (!cbc) {
        // Serves both directions, because the round keys are already in the right order.
        Ecb(rk, in, out, blocks);
    } else {
        u8 chain[16] = {0};
        // Works on a copy, so the caller's iv stays unchanged; to continue a message in a further
        // call, the caller has to pass the last cipher block itself. A null iv starts the chain at
        // zero.
        if (iv) std::memcpy(chain, iv, 16);
        if (decrypt)
            CbcDecrypt(rk, chain, in, out, blocks);
        else
            CbcEncrypt(rk, chain, in, out, blocks);
    }
    QvMemSafeClear(rk, sizeof(rk));
    *outLen = length;
    return QV_OK;
}
