// SM3 hash engine (GB/T 32905) with an exportable chaining value.
//
// The context lives in caller memory and never allocates.  Besides Init,
// Update and Final it can export its chaining value together with the number
// of message bytes it covers (SM3_GetIv) and load such a pair back
// (SM3_SetIv), so that a digest begun on the host can be finished elsewhere.
#pragma once
#include "QvTypes.h"

constexpr u32 SM3_DIGEST_LENGTH = 32;
constexpr u32 SM3_CBLOCK = 64;

struct SM3state_st {
    u32 digest[8];   // chaining value, words A to H
    u64 blockCount;  // 64-byte blocks compressed so far (64 bits: no wrap at 4 GiB)
    u8 data[64];     // bytes received but not yet compressed
    u32 num;         // valid bytes in data, 0 to 63
};
typedef SM3state_st SM3_CTX;

int SM3_Init(SM3_CTX* c);
int SM3_Update(SM3_CTX* c, const void* data, size_t len);
// Writes the 32-byte digest.  The context must be initialised again before reuse.
int SM3_Final(SM3_CTX* c, u8* out);
// Compresses one 64-byte block into the chaining value; no counter changes.
void SM3_Transform(SM3_CTX* c, const u8* block);
// Compresses n consecutive 64-byte blocks; no counter changes.
void sm3_block_data_order(SM3_CTX* c, const void* data, size_t n);

// Writes the 32-byte chaining value (big-endian words) and, when count is not
// NULL, the number of message bytes it covers (whole blocks only); then the
// context is re-initialised.
void SM3_GetIv(SM3_CTX* c, u8* out, u64* count);
// Loads a chaining value and the byte count it covers into an initialised
// context; pending bytes are discarded.
void SM3_SetIv(SM3_CTX* c, const u8* in, u64 count);
