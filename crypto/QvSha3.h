// SHA-3 (FIPS 202) and Keccak (pad byte 0x01) sponge engine with an
// exportable state.  One context type serves all eight sizes; the digest
// length picks the rate and the pad byte picks the flavour.
#pragma once
#include "QvTypes.h"

constexpr u8 SHA3_PAD = 0x06;
constexpr u8 KECCAK_PAD = 0x01;
constexpr u32 SHA3_STATE_BYTES = 200;

struct KECCAK1600_CTX {
    u64 A[5][5];     // lane (x, y) is A[y][x]
    u64 bitsLow;     // message bits taken in, low and high 64 bits
    u64 bitsHigh;
    u64 rate;        // block size in bytes: 200 - 2 x digest length
    u64 mdLen;       // digest length in bytes
    u64 num;         // valid bytes in buf
    u8 buf[168];     // bytes taken in but not yet absorbed
    u8 pad;          // 0x06 for SHA-3, 0x01 for Keccak
};

// 1, or 0 (context untouched) for a digest length above 100.
int SHA3_Init(KECCAK1600_CTX* c, u32 mdLen, u8 pad);
int SHA3_Update(KECCAK1600_CTX* c, const void* data, size_t len);
// Writes mdLen bytes; the context must be initialised again before reuse.
int SHA3_Final(KECCAK1600_CTX* c, u8* out);
// Writes the 200 state bytes (lanes in memory order, each little-endian) when
// out is given and the count of absorbed bytes when count is given, then
// re-initialises the context for the same algorithm.
void SHA3_GetIv(KECCAK1600_CTX* c, u8* out, u64* count);
// Loads 200 state bytes and the byte count they cover; pending bytes are discarded.
void SHA3_SetIv(KECCAK1600_CTX* c, const u8* in, u64 count);

// Sponge primitives: absorb returns the trailing bytes (fewer than rate) left over.
size_t SHA3_absorb(u64 A[5][5], const u8* data, size_t len, size_t rate);
void SHA3_squeeze(u64 A[5][5], u8* out, size_t len, size_t rate);
void KeccakF1600(u64 A[5][5]);
