// Guarded front end to LZ4 block compression: a context that owns one LZ4
// compression state, a compress call with an explicit output bound (and a
// size query), and a safe decompress call.
#pragma once
#include "QvErrors.h"
#include "QvTypes.h"

// Marks a live context; the bytes 00 4C 5A 34 in memory.
constexpr u32 QV_LZ4_MAGIC = 0x345A4C00;
// Largest source the compressor takes.
constexpr u32 QV_LZ4_MAX_INPUT = 0x7DFFFFFF;

// Header of the heap record; the LZ4 state follows at offset 8.
struct BlkLz4CtxTag {
    u32 magic;
    u32 stateSize;
};
static_assert(sizeof(BlkLz4CtxTag) == 8, "the LZ4 state starts at offset 8");

QvErrorCode QvLz4New(BlkLz4CtxTag** out);
// Null pointer or null context: 0.  A record without the magic is refused
// (QV_ERR_INVALID_PARAM) and left alone.
QvErrorCode QvLz4Free(BlkLz4CtxTag** ctx);
// Compresses src into dst.  dst null: *dstLen := the bound, 0.  *dstLen below
// the bound: *dstLen := the bound, QV_ERR_BUFFER_TOO_SMALL, nothing written.
// Otherwise *dstLen := the compressed length.
QvErrorCode QvLz4Compress(BlkLz4CtxTag* ctx, int acceleration, const void* src, u32 srcLen, void* dst,
                          u32* dstLen);
// Decompresses one block into dst (capacity *dstLen); *dstLen := the
// decompressed length.  Corrupt input or a destination too small:
// QV_ERR_INVALID_DATA.
QvErrorCode QvLz4Decompress(const void* src, u32 srcLen, void* dst, u32* dstLen);
