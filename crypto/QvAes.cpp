// AES (FIPS 197): key schedules, the portable T-table cipher, the mode
// drivers that pick the AES instructions at run time, and the two CBC-MACs.
// Every table is generated at compile time from the field arithmetic.
#include <atomic>
#include <cstring>

#include "QvAesNi.h"
#include "QvCipher.h"
#include "QvCommon.h"

namespace {

// Turns key bytes into round-key schedules and runs 16-byte blocks through AES for ECB, CBC and a
// CBC-MAC. A caller's key first passes through a schedule function, then a block run hands the
// whole buffer either to the AES-NI code or to the one-block portable cipher. Encryption and
// decryption need different schedules, so the direction chosen at key setup must match the one
// used on the data. Both ciphers take the same schedule layout, which lets the choice be made per
// run. The lookup tables are constant, and the only mutable shared state is the atomic hardware
// switch.
constexpr u8 XTime(u8 x) { return static_cast<u8>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Shift-and-add product in GF(2^8): each set bit of b adds (XORs) the current doubling of a.
// GfMul(0x80, 3) takes 0x80, doubles it to 0x1B, and returns 0x80 ^ 0x1B = 0x9B.
constexpr u8 GfMul(u8 a, u8 b) {
    u8 r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = XTime(a);
        b >>= 1;
    }
    return r;
}

// x^254 by square-and-multiply (0 maps to 0).  Fifteen products instead of
// 254 keep the compile-time evaluation within every compiler's step limit.
constexpr u8 GfInverse(u8 x) {
    u8 r = 1;
    // 254 is 11111110 in binary, so base runs through x, x^2, x^4 up to x^128, and all but the
    // first are multiplied into r. With x = 0 those factors are zero, which gives the 0 the S-box
    // needs.
    for (unsigned e = 254, base = x; e; e >>= 1, base = GfMul(static_cast<u8>(base), static_cast<u8>(base)))
        if (e & 1) r = GfMul(r, static_cast<u8>(base));
    return r;
}

constexpr u8 Rotl8(u8 x, int n) { return static_cast<u8>((x << n) | (x >> (8 - n))); }
// n must be 1 to 31: n = 0 would shift left by 32, which is undefined for a 32-bit value. The
// table constructor therefore handles k = 0 separately.
constexpr u32 Rotr32(u32 x, int n) { return (x >> n) | (x << (32 - n)); }

// Each te entry combines SubBytes with one MixColumns column, and each td entry combines the
// inverse S-box with InvMixColumns. Table k is table 0 rotated right by k bytes, one for each byte
// position in a word.
struct Tables {
    u8 sbox[256];
    u8 inv[256];
    u32 te[4][256];
    u32 td[4][256];
    constexpr Tables() : sbox(), inv(), te(), td() {
        for (int x = 0; x < 256; ++x) {
            const u8 b = GfInverse(static_cast<u8>(x));
            // Affine step of the S-box. x = 0 gives 0x63; x = 1 gives 0x1F ^ 0x63 = 0x7C.
            const u8 s = static_cast<u8>(b ^ Rotl8(b, 1) ^ Rotl8(b, 2) ^ Rotl8(b, 3) ^ Rotl8(b, 4) ^ 0x63);
            sbox[x] = s;
            inv[s] = static_cast<u8>(x);
        }
        // Needs a second pass: inv is filled in the order of S-box outputs, so inv[x] is only
        // certain to be set once the first loop has finished.
        for (int x = 0; x < 256; ++x) {
            const u8 s = sbox[x], i = inv[x];
            // Coefficients 2, 1, 1, 3 from the top byte down. For x = 0, s is 0x63 and the entry
            // is 0xC66363A5.
            const u32 e = static_cast<u32>(GfMul(s, 2)) << 24 | static_cast<u32>(s) << 16 | static_cast<u32>(s) << 8 |
                          GfMul(s, 3);
            const u32 d = static_cast<u32>(GfMul(i, 14)) << 24 | static_cast<u32>(GfMul(i, 9)) << 16 |
                          static_cast<u32>(GfMul(i, 13)) << 8 | GfMul(i, 11);
            for (int k = 0; k < 4; ++k) {
                te[k][x] = k == 0 ? e : Rotr32(e, 8 * k);
                td[k][x] = k == 0 ? d : Rotr32(d, 8 * k);
            }
        }
    }
};
constexpr Tables kT;

// memcpy permits unaligned input. The unconditional byte swap gives the big-endian value on a
// little-endian host, and Store32Be relies on the same byte order.
inline u32 Load32Be(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline void Store32Be(u8* p, u32 v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline u32 SubWord(u32 w) {
    return static_cast<u32>(kT.sbox[w >> 24]) << 24 | static_cast<u32>(kT.sbox[(w >> 16) & 0xFF]) << 16 |
           static_cast<u32>(kT.sbox[(w >> 8) & 0xFF]) << 8 | kT.sbox[w & 0xFF];
}

// Relaxed ordering is enough because the flag publishes no other data; a change simply takes
// effect at a later check.
std::atomic<bool> g_hwEnabled{true};

// The processor is queried once, on first use, while the switch is read again on every call. Both
// must agree before the instructions are used.
bool UseHardware() {
    static const bool available = AesNiSupported();
    return available && g_hwEnabled.load(std::memory_order_relaxed);
}

// Works byte by byte at equal offsets, so dst may be the same buffer as a or b; AesMac uses it
// that way on its state.
void Xor16(u8* dst, const u8* a, const u8* b) {
    for (int i = 0; i < 16; ++i) dst[i] = a[i] ^ b[i];
}

// ---- block runs: hardware when present, else the portable cipher --------------------------
void EcbEncryptRun(const AesKeySchedule* ks, const u8* in, u8* out, size_t blocks) {
    if (UseHardware()) return AesNiEcbEncrypt(ks, in, out, blocks);
    for (; blocks; --blocks, in += 16, out += 16) AesEncrypt(in, out, ks);
}

void EcbDecryptRun(const AesKeySchedule* dks, const u8* in, u8* out, size_t blocks) {
    if (UseHardware()) return AesNiEcbDecrypt(dks, in, out, blocks);
    for (; blocks; --blocks, in += 16, out += 16) AesDecrypt(in, out, dks);
}

// On return iv holds the last cipher block, so another call with the same iv buffer continues the
// chain. With no blocks it stays unchanged.
void CbcEncryptRun(const AesKeySchedule* ks, u8* iv, const u8* in, u8* out, size_t blocks) {
    if (UseHardware()) return AesNiCbcEncrypt(ks, iv, in, out, blocks);
    for (; blocks; --blocks, in += 16, out += 16) {
        u8 x[16];
        Xor16(x, iv, in);
        AesEncrypt(x, out, ks);
        std::memcpy(iv, out, 16);
    }
}

void CbcDecryptRun(const AesKeySchedule* dks, u8* iv, const u8* in, u8* out, size_t blocks) {
    if (UseHardware()) return AesNiCbcDecrypt(dks, iv, in, out, blocks);
    for (; blocks; --blocks, in += 16, out += 16) {
        u8 c[16], p[16];
        std::memcpy(c, in, 16);  // read before out (possibly the same block) is written
        AesDecrypt(c, p, dks);
        Xor16(out, p, iv);
        // The saved copy is the next chaining value; after an in-place step the input block
        // already holds plaintext.
        std::memcpy(iv, c, 16);
    }
}

bool ValidBits(u32 bits) { return bits == 128 || bits == 192 || bits == 256; }

}  // namespace

// Reports what the processor offers, whatever AesSetHardwareEnabled last stored.
bool AesHardwareAvailable() { return AesNiSupported(); }
void AesSetHardwareEnabled(bool enabled) { g_hwEnabled.store(enabled, std::memory_order_relaxed); }

// ---- key schedules ------------------------------------------------------------------------------

void AesSetEncryptKey(const u8* key, u32 bits, AesKeySchedule* ks) {
    // Any other size returns with ks unwritten, so callers must pass 128, 192 or 256.
    if (!ValidBits(bits)) return;
    const u32 nk = bits / 32;
    const u32 rounds = nk + 6;
    // One four-word round key more than there are rounds: 44, 52 or 60 words for 10, 12 or 14
    // rounds.
    const u32 total = 4 * (rounds + 1);
    u32* w = ks->rk;
    for (u32 i = 0; i < nk; ++i) w[i] = Load32Be(key + 4 * i);
    u8 rcon = 1;
    for (u32 i = nk; i < total; ++i) {
        u32 t = w[i - 1];
        if (i % nk == 0) {
            // Rotates the word left by one byte, substitutes it, and adds the round constant to
            // the top byte. For a 128-bit key the constants run 01, 02, 04 up to 80, then 1B and
            // 36 as XTime wraps.
            t = SubWord(t << 8 | t >> 24) ^ static_cast<u32>(rcon) << 24;
            rcon = XTime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // Only 256-bit keys (nk = 8) get here: the word halfway through each group of eight is
            // substituted without rotation or constant.
            t = SubWord(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    // Clears the words a shorter key leaves unused, 44 to 59 for 128 bits, so the schedule has no
    // indeterminate words.
    for (u32 i = total; i < 60; ++i) w[i] = 0;
    ks->rounds = rounds;
}

void AesSetDecryptKey(const u8* key, u32 bits, AesKeySchedule* ks) {
    if (!ValidBits(bits)) return;
    AesKeySchedule enc;
    AesSetEncryptKey(key, bits, &enc);
    const u32 rounds = enc.rounds;
    // Decryption applies round keys last to first: for a 128-bit key, words 0 to 3 come from words
    // 40 to 43.
    for (u32 r = 0; r <= rounds; ++r)
        for (int k = 0; k < 4; ++k) ks->rk[4 * r + k] = enc.rk[4 * (rounds - r) + k];
    // Applies InvMixColumns to the inner round keys so decryption can use the same round shape as
    // encryption. td starts with the inverse S-box, so looking up sbox first cancels it. The first
    // and last round keys are excluded because no InvMixColumns goes with them.
    for (u32 i = 4; i < 4 * rounds; ++i) {
        const u32 w = ks->rk[i];
        ks->rk[i] = kT.td[0][kT.sbox[w >> 24]] ^ kT.td[1][kT.sbox[(w >> 16) & 0xFF]] ^
                    kT.td[2][kT.sbox[(w >> 8) & 0xFF]] ^ kT.td[3][kT.sbox[w & 0xFF]];
    }
    for (u32 i = 4 * (rounds + 1); i < 60; ++i) ks->rk[i] = 0;
    ks->rounds = rounds;
    // The temporary schedule begins with the raw key words, so it is wiped before the stack frame
    // is released.
    QvMemSafeClear(&enc, sizeof(enc));
}

void vAesSetKey(const u8* key, AesKeySchedule* ks, u32 bits, int decrypt) {
    if (decrypt)
        AesSetDecryptKey(key, bits, ks);
    else
        AesSetEncryptKey(key, bits, ks);
}

// ---- one block, portable ---------------------------------------------------------------------------

void AesEncrypt(const u8* in, u8* out, const AesKeySchedule* ks) {
    const u32* rk = ks->rk;
    // All four words are read before anything is stored, so in and out may be the same block, as
    // in AesMac.
    u32 s0 = Load32Be(in) ^ rk[0], s1 = Load32Be(in + 4) ^ rk[1];
    u32 s2 = Load32Be(in + 8) ^ rk[2], s3 = Load32Be(in + 12) ^ rk[3];
    const auto& T = kT.te;
    for (u32 r = 1; r < ks->rounds; ++r) {
        rk += 4;
        // Taking successive bytes from s0, s1, s2 and s3 performs ShiftRows; the tables do the
        // rest of the round. Results go to t0 to t3 because all four columns still need the old
        // state.
        const u32 t0 = T[0][s0 >> 24] ^ T[1][(s1 >> 16) & 0xFF] ^ T[2][(s2 >> 8) & 0xFF] ^ T[3][s3 & 0xFF] ^ rk[0];
        const u32 t1 = T[0][s1 >> 24] ^ T[1][(s2 >> 16) & 0xFF] ^ T[2][(s3 >> 8) & 0xFF] ^ T[3][s0 & 0xFF] ^ rk[1];
        const u32 t2 = T[0][s2 >> 24] ^ T[1][(s3 >> 16) & 0xFF] ^ T[2][(s0 >> 8) & 0xFF] ^ T[3][s1 & 0xFF] ^ rk[2];
        const u32 t3 = T[0][s3 >> 24] ^ T[1][(s0 >> 16) & 0xFF] ^ T[2][(s1 >> 8) & 0xFF] ^ T[3][s2 & 0xFF] ^ rk[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    const u8* S = kT.sbox;
    // The last round has no MixColumns, so it uses the plain S-box instead of the T-tables.
    auto last = [S](u32 a, u32 b, u32 c, u32 d) {
        return static_cast<u32>(S[a >> 24]) << 24 | static_cast<u32>(S[(b >> 16) & 0xFF]) << 16 |
               static_cast<u32>(S[(c >> 8) & 0xFF]) << 8 | S[d & 0xFF];
    };
    Store32Be(out, last(s0, s1, s2, s3) ^ rk[0]);
    Store32Be(out + 4, last(s1, s2, s3, s0) ^ rk[1]);
    Store32Be(out + 8, last(s2, s3, s0, s1) ^ rk[2]);
    Store32Be(out + 12, last(s3, s0, s1, s2) ^ rk[3]);
}

// Expects the schedule from AesSetDecryptKey; the encryption schedule has neither the reversed
// order nor the transformed inner keys.
void AesDecrypt(const u8* in, u8* out, const AesKeySchedule* ks) {
    const u32* rk = ks->rk;
    u32 s0 = Load32Be(in) ^ rk[0], s1 = Load32Be(in + 4) ^ rk[1];
    u32 s2 = Load32Be(in + 8) ^ rk[2], s3 = Load32Be(in + 12) ^ rk[3];
    const auto& T = kT.td;
    for (u32 r = 1; r < ks->rounds; ++r) {
        rk += 4;
        // The source words step backwards (s0, s3, s2, s1), which is the inverse of ShiftRows.
        const u32 t0 = T[0][s0 >> 24] ^ T[1][(s3 >> 16) & 0xFF] ^ T[2][(s2 >> 8) & 0xFF] ^ T[3][s1 & 0xFF] ^ rk[0];
        const u32 t1 = T[0][s1 >> 24] ^ T[1][(s0 >> 16) & 0xFF] ^ T[2][(s3 >> 8) & 0xFF] ^ T[3][s2 & 0xFF] ^ rk[1];
        const u32 t2 = T[0][s2 >> 24] ^ T[1][(s1 >> 16) & 0xFF] ^ T[2][(s0 >> 8) & 0xFF] ^ T[3][s3 & 0xFF] ^ rk[2];
        const u32 t3 = T[0][s3 >> 24] ^ T[1][(s2 >> 16) & 0xFF] ^ T[2][(s1 >> 8) & 0xFF] ^ T[3][s0 & 0xFF] ^ rk[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    const u8* S = kT.inv;
    auto last = [S](u32 a, u32 b, u32 c, u32 d) {
        return static_cast<u32>(S[a >> 24]) << 24 | static_cast<u32>(S[(b >> 16) & 0xFF]) << 16 |
               static_cast<u32>(S[(c >> 8) & 0xFF]) << 8 | S[d & 0xFF];
    };
    Store32Be(out, last(s0, s3, s2, s1) ^ rk[0]);
    Store32Be(out + 4, last(s1, s0, s3, s2) ^ rk[1]);
    Store32Be(out + 8, last(s2, s1, s0, s3) ^ rk[2]);
    Store32Be(out + 12, last(s3, s2, s1, s0) ^ rk[3]);
}

void vAesEncDec(u8* out, const u8* in, const AesKeySchedule* ks, int decrypt) {
    if (decrypt)
        AesDecrypt(in, out, ks);
    else
        AesEncrypt(in, out, ks);
}

// ---- mode drivers ----------------------------------------------------------------------------------

void AesEncEcb(u8* out, const u8* in, u32 length, const u8* key, u32 bits) {
    AesKeySchedule ks;
    AesSetEncryptKey(key, bits, &ks);
    // Only whole blocks are processed: a length of 40 handles 32 bytes and leaves the last 8
    // unread and unwritten.
    EcbEncryptRun(&ks, in, out, length / 16);
    QvMemSafeClear(&ks, sizeof(ks));
}

void AesDecEcb(u8* out, const u8* in, u32 length, const u8* key, u32 bits) {
    AesKeySchedule ks;
    AesSetDecryptKey(key, bits, &ks);
    EcbDecryptRun(&ks, in, out, length / 16);
    QvMemSafeClear(&ks, sizeof(ks));
}

void AesEncCbc(u8* out, const u8* in, u32 length, u8* iv, const u8* key, u32 bits) {
    AesKeySchedule ks;
    AesSetEncryptKey(key, bits, &ks);
    // Advances the caller's iv to the last cipher block, so a long message can be passed in
    // consecutive pieces.
    CbcEncryptRun(&ks, iv, in, out, length / 16);
    QvMemSafeClear(&ks, sizeof(ks));
}

void AesDecCbc(u8* out, const u8* in, u32 length, u8* iv, const u8* key, u32 bits) {
    AesKeySchedule ks;
    AesSetDecryptKey(key, bits, &ks);
    CbcDecryptRun(&ks, iv, in, out, length / 16);
    QvMemSafeClear(&ks, sizeof(ks));
}

QvErrorCode AesEncDec(u32 id, int cbc, int decrypt, const u8* key, const u8* iv, const u8* in, u32 length, u8* out,
                      u32* outLen) {
    if (in == nullptr || key == nullptr || out == nullptr || outLen == nullptr || length == 0 || length % 16 != 0)
        return QV_ERR_INVALID_PARAM;
    // id selects the key size: 8, 16 and 32 give 128, 192 and 256 bits; any other value is
    // refused.
    const u32 bits = id == 8 ? 128 : id == 16 ? 192 : id == 32 ? 256 : 0;
    if (bits == 0) return QV_ERR_INVALID_PARAM;
    if (!cbc) {
        if (decrypt)
            AesDecEcb(out, in, length, key, bits);
        else
            AesEncEcb(out, in, length, key, bits);
    } else {
        // The CBC drivers modify their iv, so they get a local copy and the caller's stays intact.
        // A null iv means a zero one.
        u8 chain[16] = {0};
        if (iv) std::memcpy(chain, iv, 16);
        if (decrypt)
            AesDecCbc(out, in, length, chain, key, bits);
        else
            AesEncCbc(out, in, length, chain, key, bits);
    }
    *outLen = length;
    return QV_OK;
}

// ---- MACs --------------------------------------------------------------------------------------------

void AesMac(u8* state, const u8* data, u32 length, const u8* key, int final, u32 bits) {
    AesKeySchedule ks;
    AesSetEncryptKey(key, bits, &ks);
    u32 off = 0;
    // Comparing the remaining length avoids the u32 overflow that off + 16 could cause near the
    // maximum length.
    for (; length - off >= 16; off += 16) {
        Xor16(state, state, data + off);
        AesEncrypt(state, state, &ks);
    }
    if (final == 1) {
        const u32 r = length - off;
        for (u32 i = 0; i < r; ++i) state[i] ^= data[off + i];
        // r is 0 to 15. The zero bytes after 0x80 need no XOR, and a message of whole blocks still
        // gets an extra padding block.
        state[r] ^= 0x80;
        AesEncrypt(state, state, &ks);
    }
    QvMemSafeClear(&ks, sizeof(ks));
}

// Mode 0 always pads and finishes. Other modes pad only a partial last block, except that mode 2
// refuses one with 0xFFFFFFFF before touching state.
u32 AesMacExtend(u8* state, const u8* data, u32 length, const u8* key, u32 bits, u32 mode) {
    if (mode == 0) {
        AesMac(state, data, length, key, 1, bits);
        return 0;
    }
    const u32 r = length % 16;
    if (mode == 2 && r != 0) return 0xFFFFFFFF;
    AesMac(state, data, length - r, key, 0, bits);
    if (r != 0) {
        // For length 20, 16 bytes are chained first, then a block of the last 4 bytes, 0x80 and 11
        // zeros. It is passed as a full block with final 0, so no second padding is added.
        u8 last[16] = {0};
        std::memcpy(last, data + length - r, r);
        last[r] = 0x80;
        AesMac(state, last, 16, key, 0, bits);
    }
    return 0;
}
