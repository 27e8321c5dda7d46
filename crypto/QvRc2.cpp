// RC2 (RFC 2268).  The expanded key is 64 16-bit words, each held in a u32
// entry of a 256-byte table.
#include <cstring>

#include "QvCipher.h"
#include "QvCommon.h"

namespace {

constexpr u8 kPiTable[256] = {
    0xD9, 0x78, 0xF9, 0xC4, 0x19, 0xDD, 0xB5, 0xED, 0x28, 0xE9, 0xFD, 0x79, 0x4A, 0xA0, 0xD8, 0x9D, 0xC6, 0x7E, 0x37,
    0x83, 0x2B, 0x76, 0x53, 0x8E, 0x62, 0x4C, 0x64, 0x88, 0x44, 0x8B, 0xFB, 0xA2, 0x17, 0x9A, 0x59, 0xF5, 0x87, 0xB3,
    0x4F, 0x13, 0x61, 0x45, 0x6D, 0x8D, 0x09, 0x81, 0x7D, 0x32, 0xBD, 0x8F, 0x40, 0xEB, 0x86, 0xB7, 0x7B, 0x0B, 0xF0,
    0x95, 0x21, 0x22, 0x5C, 0x6B, 0x4E, 0x82, 0x54, 0xD6, 0x65, 0x93, 0xCE, 0x60, 0xB2, 0x1C, 0x73, 0x56, 0xC0, 0x14,
    0xA7, 0x8C, 0xF1, 0xDC, 0x12, 0x75, 0xCA, 0x1F, 0x3B, 0xBE, 0xE4, 0xD1, 0x42, 0x3D, 0xD4, 0x30, 0xA3, 0x3C, 0xB6,
    0x26, 0x6F, 0xBF, 0x0E, 0xDA, 0x46, 0x69, 0x07, 0x57, 0x27, 0xF2, 0x1D, 0x9B, 0xBC, 0x94, 0x43, 0x03, 0xF8, 0x11,
    0xC7, 0xF6, 0x90, 0xEF, 0x3E, 0xE7, 0x06, 0xC3, 0xD5, 0x2F, 0xC8, 0x66, 0x1E, 0xD7, 0x08, 0xE8, 0xEA, 0xDE, 0x80,
    0x52, 0xEE, 0xF7, 0x84, 0xAA, 0x72, 0xAC, 0x35, 0x4D, 0x6A, 0x2A, 0x96, 0x1A, 0xD2, 0x71, 0x5A, 0x15, 0x49, 0x74,
    0x4B, 0x9F, 0xD0, 0x5E, 0x04, 0x18, 0xA4, 0xEC, 0xC2, 0xE0, 0x41, 0x6E, 0x0F, 0x51, 0xCB, 0xCC, 0x24, 0x91, 0xAF,
    0x50, 0xA1, 0xF4, 0x70, 0x39, 0x99, 0x7C, 0x3A, 0x85, 0x23, 0xB8, 0xB4, 0x7A, 0xFC, 0x02, 0x36, 0x5B, 0x25, 0x55,
    0x97, 0x31, 0x2D, 0x5D, 0xFA, 0x98, 0xE3, 0x8A, 0x92, 0xAE, 0x05, 0xDF, 0x29, 0x10, 0x67, 0x6C, 0xBA, 0xC9, 0xD3,
    0x00, 0xE6, 0xCF, 0xE1, 0x9E, 0xA8, 0x2C, 0x63, 0x16, 0x01, 0x3F, 0x58, 0xE2, 0x89, 0xA9, 0x0D, 0x38, 0x34, 0x1B,
    0xAB, 0x33, 0xFF, 0xB0, 0xBB, 0x48, 0x0C, 0x5F, 0xB9, 0xB1, 0xCD, 0x2E, 0xC5, 0xF3, 0xDB, 0x47, 0xE5, 0xA5, 0x9C,
    0x77, 0x0A, 0xA6, 0x20, 0x68, 0xFE, 0x7F, 0xC1, 0xAD};

// n must lie in 1..15. The u16 widens to int before the shift, so the cast drops the excess:
// Rol16(0x8001, 1) makes 0x10003 and returns 0x0003.
inline u16 Rol16(u16 x, int n) { return static_cast<u16>((x << n) | (x >> (16 - n))); }
inline u16 Ror16(u16 x, int n) { return static_cast<u16>((x >> n) | (x << (16 - n))); }

constexpr int kShift[4] = {1, 2, 3, 5};

// The modes here add no padding: a length of 0 or one that is not a multiple of 8 is refused. The
// IV is not tested because null is allowed for it.
bool ValidCall(const u32* table, const u8* in, u32 length, const u8* out) {
    return table != nullptr && in != nullptr && out != nullptr && length != 0 && length % 8 == 0;
}

// A block as four 16-bit words R[0..3] inside two little-endian 32-bit words.
void Split(const u32* d, u16 r[4]) {
    r[0] = static_cast<u16>(d[0]), r[1] = static_cast<u16>(d[0] >> 16);
    r[2] = static_cast<u16>(d[1]), r[3] = static_cast<u16>(d[1] >> 16);
}
void Join(const u16 r[4], u32* d) {
    d[0] = r[0] | static_cast<u32>(r[1]) << 16;
    d[1] = r[2] | static_cast<u32>(r[3]) << 16;
}

u32 Load32Le(const u8* p) { return p[0] | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 | static_cast<u32>(p[3]) << 24; }
void Store32Le(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i, v >>= 8) p[i] = static_cast<u8>(v);
}

}  // namespace

// keyLen and effectiveBits are independent: the first says how many key bytes are read (those past
// 128 are ignored), the second caps the strength at 1 to 1024 bits. The resulting table serves
// both directions.
QvErrorCode QvRC2SetKeyBits(const u8* key, int keyLen, u32 effectiveBits, u32* table) {
    if (key == nullptr || table == nullptr || keyLen <= 0 || effectiveBits == 0 || effectiveBits > 1024)
        return QV_ERR_INVALID_PARAM;
    const int t = keyLen > 128 ? 128 : keyLen;
    u8 l[128];
    std::memcpy(l, key, static_cast<size_t>(t));
    // Stretches the key to 128 bytes, each new byte taken from the one before it and the one t
    // places back. With t = 128 nothing is left to fill.
    for (int i = t; i < 128; ++i) l[i] = kPiTable[(l[i - 1] + l[i - t]) & 0xFF];
    const int t8 = static_cast<int>((effectiveBits + 7) / 8);
    // Keeps the valid bits of the top partial byte: 63 effective bits give t8 = 8 and tm = 0xFF >>
    // 1 = 0x7F, while 64 give 0xFF.
    const u8 tm = static_cast<u8>(0xFF >> (8 * t8 - static_cast<int>(effectiveBits)));
    l[128 - t8] = kPiTable[l[128 - t8] & tm];
    // Going downwards, each byte depends only on bytes above it, so the whole table follows from
    // the last t8 bytes. That is what enforces effectiveBits. At 1024 bits t8 is 128 and the loop
    // does not run.
    for (int i = 127 - t8; i >= 0; --i) l[i] = kPiTable[l[i + 1] ^ l[i + t8]];
    for (int i = 0; i < 64; ++i) table[i] = l[2 * i] | static_cast<u32>(l[2 * i + 1]) << 8;
    QvMemSafeClear(l, sizeof(l));
    return QV_OK;
}

QvErrorCode QvRC2SetKey(const u8* key, int keyLen, u32* table) {
    if (key == nullptr || table == nullptr || keyLen <= 0) return QV_ERR_INVALID_PARAM;
    const int used = keyLen > 128 ? 128 : keyLen;
    return QvRC2SetKeyBits(key, keyLen, static_cast<u32>(8 * used), table);
}

// Sixteen mixing rounds take four table words each, using all 64 once; j runs on from round to
// round. The mashing steps after rounds 5 and 11 pick words by data and leave j alone.
void RC2_encrypt(u32* data, const u32* table) {
    u16 r[4];
    Split(data, r);
    int j = 0;
    auto mix = [&] {
        for (int i = 0; i < 4; ++i) {
            // Indices wrap modulo 4: for i = 0 the three neighbours are r[3], r[2] and r[1]. Where
            // a bit of r[3] is set the bit of r[2] is added, elsewhere that of r[1]. Later words
            // see the earlier ones already updated.
            r[i] = static_cast<u16>(r[i] + table[j++] + (r[(i + 3) & 3] & r[(i + 2) & 3]) +
                                    (static_cast<u16>(~r[(i + 3) & 3]) & r[(i + 1) & 3]));
            r[i] = Rol16(r[i], kShift[i]);
        }
    };
    auto mash = [&] {
        for (int i = 0; i < 4; ++i) r[i] = static_cast<u16>(r[i] + table[r[(i + 3) & 3] & 63]);
    };
    for (int k = 0; k < 5; ++k) mix();
    mash();
    for (int k = 0; k < 6; ++k) mix();
    mash();
    for (int k = 0; k < 5; ++k) mix();
    Join(r, data);
}

void RC2_decrypt(u32* data, const u32* table) {
    u16 r[4];
    Split(data, r);
    // Starts at the last word the encryption used and counts down, as the rounds are undone in
    // reverse; 5, 6, 5 reads the same both ways.
    int j = 63;
    auto rmix = [&] {
        for (int i = 3; i >= 0; --i) {
            // The rotation came last, so it is undone first. Running i from 3 to 0 means the
            // neighbours hold the very values they had when r[i] was mixed.
            r[i] = Ror16(r[i], kShift[i]);
            r[i] = static_cast<u16>(r[i] - table[j--] - (r[(i + 3) & 3] & r[(i + 2) & 3]) -
                                    (static_cast<u16>(~r[(i + 3) & 3]) & r[(i + 1) & 3]));
        }
    };
    auto rmash = [&] {
        for (int i = 3; i >= 0; --i) r[i] = static_cast<u16>(r[i] - table[r[(i + 3) & 3] & 63]);
    };
    for (int k = 0; k < 5; ++k) rmix();
    rmash();
    for (int k = 0; k < 6; ++k) rmix();
    rmash();
    for (int k = 0; k < 5; ++k) rmix();
    Join(r, data);
}

void RC2_ecb_cipher(const u8* in, u8* out, const u32* table, void (*block)(u32*, const u32*)) {
    // Both words are read before anything is written, so in and out may be the same block.
    u32 d[2] = {Load32Le(in), Load32Le(in + 4)};
    block(d, table);
    Store32Le(out, d[0]);
    Store32Le(out + 4, d[1]);
}

QvErrorCode QvRC2EncEcb(const u32* table, const u8* in, u32 length, u8* out) {
    if (!ValidCall(table, in, length, out)) return QV_ERR_INVALID_PARAM;
    for (u32 off = 0; off < length; off += 8) RC2_ecb_cipher(in + off, out + off, table, RC2_encrypt);
    return QV_OK;
}

QvErrorCode QvRC2DecEcb(const u32* table, const u8* in, u32 length, u8* out) {
    if (!ValidCall(table, in, length, out)) return QV_ERR_INVALID_PARAM;
    for (u32 off = 0; off < length; off += 8) RC2_ecb_cipher(in + off, out + off, table, RC2_decrypt);
    return QV_OK;
}

// iv is 8 bytes and is not updated: to continue a message in another call, pass the last
// ciphertext block as the next iv. A null iv counts as eight zero bytes.
QvErrorCode QvRC2EncCbc(const u32* table, const u8* in, u32 length, const u8* iv, u8* out) {
    if (!ValidCall(table, in, length, out)) return QV_ERR_INVALID_PARAM;
    u8 chain[8] = {0};
    if (iv) std::memcpy(chain, iv, 8);
    for (u32 off = 0; off < length; off += 8) {
        u8 x[8];
        for (int i = 0; i < 8; ++i) x[i] = in[off + i] ^ chain[i];
        RC2_ecb_cipher(x, out + off, table, RC2_encrypt);
        std::memcpy(chain, out + off, 8);
    }
    return QV_OK;
}

QvErrorCode QvRC2DecCbc(const u32* table, const u8* in, u32 length, const u8* iv, u8* out) {
    if (!ValidCall(table, in, length, out)) return QV_ERR_INVALID_PARAM;
    u8 chain[8] = {0};
    if (iv) std::memcpy(chain, iv, 8);
    for (u32 off = 0; off < length; off += 8) {
        u8 c[8], p[8];
        std::memcpy(c, in + off, 8);  // before out (maybe the same bytes) is written
        RC2_ecb_cipher(c, p, table, RC2_decrypt);
        for (int i = 0; i < 8; ++i) out[off + i] = p[i] ^ chain[i];
        std::memcpy(chain, c, 8);
    }
    return QV_OK;
}
