// The card's own compression functions: SHA-1 and SHA-2 (FIPS 180-4), SM3
// (GB/T 32905).  Only the display signing uses them, to go on from the
// host's mid-state; every other hash of the card is OpenSSL's.
#include "VtFatHash.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace vt {
namespace {

uint32_t Rotl(uint32_t x, unsigned n) { return n % 32 ? (x << (n % 32)) | (x >> (32 - n % 32)) : x; }
uint32_t Rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
uint64_t Rotr64(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }
uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t Load64(const uint8_t* p) { return static_cast<uint64_t>(Load32(p)) << 32 | Load32(p + 4); }
void Store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void Store64(uint8_t* p, uint64_t v) {
    Store32(p, static_cast<uint32_t>(v >> 32));
    Store32(p + 4, static_cast<uint32_t>(v));
}

const uint32_t kSha1Iv[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
const uint32_t kSha256Iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                               0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
const uint32_t kSm3Iv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                            0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};
const uint64_t kSha384Iv[8] = {0xCBBB9D5DC1059ED8, 0x629A292A367CD507, 0x9159015A3070DD17, 0x152FECD8F70E5939,
                               0x67332667FFC00B31, 0x8EB44A8768581511, 0xDB0C2E0D64F98FA7, 0x47B5481DBEFA4FA4};
const uint64_t kSha512Iv[8] = {0x6A09E667F3BCC908, 0xBB67AE8584CAA73B, 0x3C6EF372FE94F82B, 0xA54FF53A5F1D36F1,
                               0x510E527FADE682D1, 0x9B05688C2B3E6C1F, 0x1F83D9ABFB41BD6B, 0x5BE0CD19137E2179};

const uint32_t kSha256K[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};

const uint64_t kSha512K[80] = {
    0x428A2F98D728AE22, 0x7137449123EF65CD, 0xB5C0FBCFEC4D3B2F, 0xE9B5DBA58189DBBC, 0x3956C25BF348B538,
    0x59F111F1B605D019, 0x923F82A4AF194F9B, 0xAB1C5ED5DA6D8118, 0xD807AA98A3030242, 0x12835B0145706FBE,
    0x243185BE4EE4B28C, 0x550C7DC3D5FFB4E2, 0x72BE5D74F27B896F, 0x80DEB1FE3B1696B1, 0x9BDC06A725C71235,
    0xC19BF174CF692694, 0xE49B69C19EF14AD2, 0xEFBE4786384F25E3, 0x0FC19DC68B8CD5B5, 0x240CA1CC77AC9C65,
    0x2DE92C6F592B0275, 0x4A7484AA6EA6E483, 0x5CB0A9DCBD41FBD4, 0x76F988DA831153B5, 0x983E5152EE66DFAB,
    0xA831C66D2DB43210, 0xB00327C898FB213F, 0xBF597FC7BEEF0EE4, 0xC6E00BF33DA88FC2, 0xD5A79147930AA725,
    0x06CA6351E003826F, 0x142929670A0E6E70, 0x27B70A8546D22FFC, 0x2E1B21385C26C926, 0x4D2C6DFC5AC42AED,
    0x53380D139D95B3DF, 0x650A73548BAF63DE, 0x766A0ABB3C77B2A8, 0x81C2C92E47EDAEE6, 0x92722C851482353B,
    0xA2BFE8A14CF10364, 0xA81A664BBC423001, 0xC24B8B70D0F89791, 0xC76C51A30654BE30, 0xD192E819D6EF5218,
    0xD69906245565A910, 0xF40E35855771202A, 0x106AA07032BBD1B8, 0x19A4C116B8D2D0C8, 0x1E376C085141AB53,
    0x2748774CDF8EEB99, 0x34B0BCB5E19B48A8, 0x391C0CB3C5C95A63, 0x4ED8AA4AE3418ACB, 0x5B9CCA4F7763E373,
    0x682E6FF3D6B2B8A3, 0x748F82EE5DEFB2FC, 0x78A5636F43172F60, 0x84C87814A1F0AB72, 0x8CC702081A6439EC,
    0x90BEFFFA23631E28, 0xA4506CEBDE82BDE9, 0xBEF9A3F7B2C67915, 0xC67178F2E372532B, 0xCA273ECEEA26619C,
    0xD186B8C721C0C207, 0xEADA7DD6CDE0EB1E, 0xF57D4F7FEE6ED178, 0x06F067AA72176FBA, 0x0A637DC5A2C898A6,
    0x113F9804BEF90DAE, 0x1B710B35131C471B, 0x28DB77F523047D84, 0x32CAAB7B40C72493, 0x3C9EBE0A15C9BEBC,
    0x431D67C49C100D4C, 0x4CC5D4BECB3E42B6, 0x597F299CFC657E2A, 0x5FCB6FAB3AD6FAEC, 0x6C44198C4A475817};

void Sha1Block(uint32_t h[5], const uint8_t* p) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++) w[i] = Load32(p + 4 * i);
    for (int i = 16; i < 80; i++) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
        else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
        else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
        else f = b ^ c ^ d, k = 0xCA62C1D6;
        const uint32_t t = Rotl(a, 5) + f + e + k + w[i];
        e = d, d = c, c = Rotl(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    OPENSSL_cleanse(w, sizeof w);
}

void Sha256Block(uint32_t h[8], const uint8_t* p) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) w[i] = Load32(p + 4 * i);
    for (int i = 16; i < 64; i++) {
        const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t v[8];
    memcpy(v, h, sizeof v);
    for (int i = 0; i < 64; i++) {
        const uint32_t S1 = Rotr(v[4], 6) ^ Rotr(v[4], 11) ^ Rotr(v[4], 25);
        const uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const uint32_t t1 = v[7] + S1 + ch + kSha256K[i] + w[i];
        const uint32_t S0 = Rotr(v[0], 2) ^ Rotr(v[0], 13) ^ Rotr(v[0], 22);
        const uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        memmove(v + 1, v, 7 * sizeof v[0]);
        v[4] += t1;
        v[0] = t1 + S0 + maj;
    }
    for (int i = 0; i < 8; i++) h[i] += v[i];
    OPENSSL_cleanse(w, sizeof w);
}

void Sha512Block(uint64_t h[8], const uint8_t* p) {
    uint64_t w[80];
    for (int i = 0; i < 16; i++) w[i] = Load64(p + 8 * i);
    for (int i = 16; i < 80; i++) {
        const uint64_t s0 = Rotr64(w[i - 15], 1) ^ Rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
        const uint64_t s1 = Rotr64(w[i - 2], 19) ^ Rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint64_t v[8];
    memcpy(v, h, sizeof v);
    for (int i = 0; i < 80; i++) {
        const uint64_t S1 = Rotr64(v[4], 14) ^ Rotr64(v[4], 18) ^ Rotr64(v[4], 41);
        const uint64_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const uint64_t t1 = v[7] + S1 + ch + kSha512K[i] + w[i];
        const uint64_t S0 = Rotr64(v[0], 28) ^ Rotr64(v[0], 34) ^ Rotr64(v[0], 39);
        const uint64_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        memmove(v + 1, v, 7 * sizeof v[0]);
        v[4] += t1;
        v[0] = t1 + S0 + maj;
    }
    for (int i = 0; i < 8; i++) h[i] += v[i];
    OPENSSL_cleanse(w, sizeof w);
}

uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

void Sm3Block(uint32_t h[8], const uint8_t* p) {
    uint32_t w[68], w1[64];
    for (int j = 0; j < 16; j++) w[j] = Load32(p + 4 * j);
    for (int j = 16; j < 68; j++)
        w[j] = P1(w[j - 16] ^ w[j - 9] ^ Rotl(w[j - 3], 15)) ^ Rotl(w[j - 13], 7) ^ w[j - 6];
    for (int j = 0; j < 64; j++) w1[j] = w[j] ^ w[j + 4];
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (unsigned j = 0; j < 64; j++) {
        const uint32_t t = j < 16 ? 0x79CC4519 : 0x7A879D8A;
        const uint32_t ss1 = Rotl(Rotl(a, 12) + e + Rotl(t, j), 7);
        const uint32_t ss2 = ss1 ^ Rotl(a, 12);
        const uint32_t ff = j < 16 ? a ^ b ^ c : (a & b) | (a & c) | (b & c);
        const uint32_t gg = j < 16 ? e ^ f ^ g : (e & f) | (~e & g);
        const uint32_t tt1 = ff + d + ss2 + w1[j];
        const uint32_t tt2 = gg + hh + ss1 + w[j];
        d = c, c = Rotl(b, 9), b = a, a = tt1;
        hh = g, g = Rotl(f, 19), f = e, e = P0(tt2);
    }
    h[0] ^= a, h[1] ^= b, h[2] ^= c, h[3] ^= d, h[4] ^= e, h[5] ^= f, h[6] ^= g, h[7] ^= hh;
    OPENSSL_cleanse(w, sizeof w);
    OPENSSL_cleanse(w1, sizeof w1);
}

}  // namespace

void MidHash::Start(Kind kind) {
    Wipe();
    kind_ = kind;
    switch (kind) {
    case kSha1: memcpy(h32_, kSha1Iv, sizeof kSha1Iv); break;
    case kSha256: memcpy(h32_, kSha256Iv, sizeof kSha256Iv); break;
    case kSm3: memcpy(h32_, kSm3Iv, sizeof kSm3Iv); break;
    case kSha384: memcpy(h64_, kSha384Iv, sizeof kSha384Iv); break;
    case kSha512: memcpy(h64_, kSha512Iv, sizeof kSha512Iv); break;
    }
}

bool MidHash::Resume(Kind kind, const Bytes& chain, uint64_t count) {
    Start(kind);
    if (chain.size() != ChainSize(kind) || count % BlockSize(kind)) return false;
    for (size_t i = 0; i < chain.size() / (kind == kSha384 || kind == kSha512 ? 8 : 4); i++) {
        if (kind == kSha384 || kind == kSha512)
            h64_[i] = Load64(&chain[8 * i]);
        else
            h32_[i] = Load32(&chain[4 * i]);
    }
    count_ = count;
    return true;
}

void MidHash::Compress(const uint8_t* block) {
    switch (kind_) {
    case kSha1: Sha1Block(h32_, block); break;
    case kSha256: Sha256Block(h32_, block); break;
    case kSm3: Sm3Block(h32_, block); break;
    case kSha384:
    case kSha512: Sha512Block(h64_, block); break;
    }
}

void MidHash::Update(const uint8_t* p, size_t n) {
    const size_t block = BlockSize(kind_);
    count_ += n;
    while (n) {
        const size_t take = std::min(n, block - used_);
        memcpy(pending_ + used_, p, take);
        used_ += take, p += take, n -= take;
        if (used_ == block) {
            Compress(pending_);
            used_ = 0;
        }
    }
}

// 80, zeros, then the message length in bits (64 bits; 128 for SHA-384 and
// SHA-512), big-endian, in the last block.
Bytes MidHash::Final() {
    const size_t block = BlockSize(kind_);
    const size_t lengthField = block == 128 ? 16 : 8;
    const uint64_t bits = count_ << 3, high = count_ >> 61;
    pending_[used_++] = 0x80;
    if (used_ > block - lengthField) {
        memset(pending_ + used_, 0, block - used_);
        Compress(pending_);
        used_ = 0;
    }
    memset(pending_ + used_, 0, block - used_);
    if (lengthField == 16) Store64(pending_ + block - 16, high);
    Store64(pending_ + block - 8, bits);
    Compress(pending_);
    Bytes out;
    switch (kind_) {
    case kSha1:
    case kSha256:
    case kSm3:
        out.resize(kind_ == kSha1 ? 20 : 32);
        for (size_t i = 0; i < out.size() / 4; i++) Store32(&out[4 * i], h32_[i]);
        break;
    case kSha384:
    case kSha512:
        out.resize(64);
        for (size_t i = 0; i < 8; i++) Store64(&out[8 * i], h64_[i]);
        if (kind_ == kSha384) out.resize(48);
        break;
    }
    Wipe();
    return out;
}

void MidHash::Wipe() {
    OPENSSL_cleanse(h32_, sizeof h32_);
    OPENSSL_cleanse(h64_, sizeof h64_);
    OPENSSL_cleanse(pending_, sizeof pending_);
    used_ = 0;
    count_ = 0;
}

}  // namespace vt
