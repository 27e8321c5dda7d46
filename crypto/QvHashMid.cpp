// Mid-state export and import over OpenSSL's public hash contexts.  The
// exported count is the number of bytes the chaining words cover: bytes
// still pending in a partial block are not part of it, so a mid value and
// its count always describe the same state.
#include "QvHashMid.h"

#include <cstring>

namespace {

// Converts between OpenSSL hash contexts and a portable pair of chaining bytes and covered byte
// count. The GetIv functions write the chaining words, work out the count and then reinitialise
// the context, so a caller that wants to go on hashing must pass a copy. The SetIv functions drop
// pending bytes, set the bit counter and load the words, but expect an already initialised
// context. MD5 and RIPEMD-160 words are little-endian, SHA words big-endian.
void PutWords32(u8* out, const u32* w, int n, bool bigEndian) {
    for (int i = 0; i < n; ++i) {
        const u32 v = w[i];
        for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<u8>(bigEndian ? v >> (24 - 8 * k) : v >> (8 * k));
    }
}

void GetWords32(u32* w, const u8* in, int n, bool bigEndian) {
    for (int i = 0; i < n; ++i) {
        u32 v = 0;
        for (int k = 0; k < 4; ++k) v |= static_cast<u32>(in[4 * i + k]) << (bigEndian ? 24 - 8 * k : 8 * k);
        w[i] = v;
    }
}

// Bytes covered by the chaining words of a 64-byte-block engine.
u64 Covered32(u32 nl, u32 nh, unsigned num) { return ((static_cast<u64>(nh) << 32 | nl) >> 3) - num; }

// OpenSSL counts bits in two 32-bit halves: a count of 2^29 bytes is 2^32 bits, stored as nl = 0
// and nh = 1.
void SetCounter32(u32* nl, u32* nh, u64 count) {
    const u64 bits = count << 3;
    *nl = static_cast<u32>(bits);
    *nh = static_cast<u32>(bits >> 32);
}

// With num at 0 the next byte starts a new block, so the count loaded alongside should be a
// multiple of the block length.
template <typename Ctx> void ClearPending(Ctx* c) {
    std::memset(c->data, 0, sizeof(c->data));
    c->num = 0;
}

}  // namespace

void MD5_GetIv(MD5_CTX* c, u8* out, u64* count) {
    const u32 w[4] = {c->A, c->B, c->C, c->D};
    PutWords32(out, w, 4, false);
    // After 100 bytes Nl is 800 and num is 36, so the count is 800 / 8 - 36 = 64.
    if (count) *count = Covered32(c->Nl, c->Nh, c->num);
    MD5_Init(c);
}

void MD5_SetIv(MD5_CTX* c, const u8* in, u64 count) {
    ClearPending(c);
    SetCounter32(&c->Nl, &c->Nh, count);
    u32 w[4];
    GetWords32(w, in, 4, false);
    c->A = w[0], c->B = w[1], c->C = w[2], c->D = w[3];
}

void SHA1_GetIv(SHA_CTX* c, u8* out, u64* count) {
    const u32 w[5] = {c->h0, c->h1, c->h2, c->h3, c->h4};
    PutWords32(out, w, 5, true);
    if (count) *count = Covered32(c->Nl, c->Nh, c->num);
    SHA1_Init(c);
}

void SHA1_SetIv(SHA_CTX* c, const u8* in, u64 count) {
    ClearPending(c);
    SetCounter32(&c->Nl, &c->Nh, count);
    u32 w[5];
    GetWords32(w, in, 5, true);
    c->h0 = w[0], c->h1 = w[1], c->h2 = w[2], c->h3 = w[3], c->h4 = w[4];
}

void SHA256_GetIv(SHA256_CTX* c, u8* out, u64* count) {
    PutWords32(out, c->h, 8, true);
    if (count) *count = Covered32(c->Nl, c->Nh, c->num);
    SHA256_Init(c);
}

void SHA256_SetIv(SHA256_CTX* c, const u8* in, u64 count) {
    ClearPending(c);
    SetCounter32(&c->Nl, &c->Nh, count);
    GetWords32(c->h, in, 8, true);
}

namespace {

void Sha512Export(const SHA512_CTX* c, u8* out, u64* count) {
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 8; ++k) out[8 * i + k] = static_cast<u8>(c->h[i] >> (56 - 8 * k));
    // The bit count is 128 bits wide, so the low three bits of Nh become the top bits of the byte
    // count. After 200 bytes, 1600 / 8 - 72 = 128.
    if (count) *count = (c->Nl >> 3 | c->Nh << 61) - c->num;
}

}  // namespace

void SHA384_GetIv(SHA512_CTX* c, u8* out, u64* count) {
    // SHA-384 exports all eight words, 64 bytes, since its cut to 48 happens at the final output.
    Sha512Export(c, out, count);
    SHA384_Init(c);
}

void SHA512_GetIv(SHA512_CTX* c, u8* out, u64* count) {
    Sha512Export(c, out, count);
    SHA512_Init(c);
}

// Serves both variants, because md_len, set by the earlier init, still tells them apart.
void SHA384512_SetIv(SHA512_CTX* c, const u8* in, u64 count) {
    std::memset(c->u.p, 0, sizeof(c->u.p));
    c->num = 0;
    c->Nl = count << 3;
    // Keeps the three bits that the shift by 3 pushes out of Nl.
    c->Nh = count >> 61;
    for (int i = 0; i < 8; ++i) {
        u64 v = 0;
        for (int k = 0; k < 8; ++k) v = v << 8 | in[8 * i + k];
        c->h[i] = v;
    }
}

void SHA384_SetIv(SHA512_CTX* c, const u8* in, u64 count) { SHA384512_SetIv(c, in, count); }
void SHA512_SetIv(SHA512_CTX* c, const u8* in, u64 count) { SHA384512_SetIv(c, in, count); }

void RIPEMD160_GetIv(RIPEMD160_CTX* c, u8* out, u64* count) {
    const u32 w[5] = {c->A, c->B, c->C, c->D, c->E};
    PutWords32(out, w, 5, false);
    if (count) *count = Covered32(c->Nl, c->Nh, c->num);
    RIPEMD160_Init(c);
}

void RIPEMD160_SetIv(RIPEMD160_CTX* c, const u8* in, u64 count) {
    ClearPending(c);
    SetCounter32(&c->Nl, &c->Nh, count);
    u32 w[5];
    GetWords32(w, in, 5, false);
    c->A = w[0], c->B = w[1], c->C = w[2], c->D = w[3], c->E = w[4];
}
