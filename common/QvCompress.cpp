/*
 * Compresses and decompresses single LZ4 blocks. A context is one heap record, a small header
 * followed at once by the working state LZ4 needs; QvLz4New makes it, QvLz4Compress can reuse it
 * for block after block, and QvLz4Free wipes and releases it. LZ4 sets the state up afresh in each
 * compress call, so blocks do not depend on one another, but two threads must not compress with
 * the same context at once. Decompression needs no context.
 */
#include "QvCompress.h"

#include <lz4.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#include "QvCommon.h"

namespace {

// Room for the header, the state and the slack the record has always carried.
constexpr u32 kRecordExtra = 12;
constexpr size_t kStateOffset = sizeof(BlkLz4CtxTag);
static_assert(kStateOffset % 8 == 0, "LZ4 needs its state aligned on 8 bytes");

u8* StateOf(BlkLz4CtxTag* ctx) { return reinterpret_cast<u8*>(ctx) + kStateOffset; }

// LZ4 reads its input while writing its output; the two must not share bytes.
bool Overlap(const void* a, size_t aLen, const void* b, size_t bLen)
{
    const uintptr_t pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    if (pa == pb) return true;
    // The block that starts lower must end at or before the other's start: 50 bytes at 100 and a
    // block at 150 give 50 < 50, false, so neighbours may touch.
    return pa < pb ? pb - pa < aLen : pa - pb < bLen;
}

}  // namespace

QvErrorCode QvLz4New(BlkLz4CtxTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    const int stateSize = LZ4_sizeofState();
    if (stateSize <= 0) return QV_ERR_INVALID_DATA;
    void* block = nullptr;
    if (QvMemAlloc(&block, nullptr, static_cast<u32>(stateSize) + kRecordExtra) != QV_OK)
        return QV_ERR_NO_MEMORY;
    BlkLz4CtxTag* ctx = static_cast<BlkLz4CtxTag*>(block);
    ctx->magic = QV_LZ4_MAGIC;
    ctx->stateSize = static_cast<u32>(stateSize);
    *out = ctx;
    return QV_OK;
}

QvErrorCode QvLz4Free(BlkLz4CtxTag** ctx)
{
    if (!ctx || !*ctx) return QV_OK;
    BlkLz4CtxTag* c = *ctx;
    if (c->magic != QV_LZ4_MAGIC) return QV_ERR_INVALID_PARAM;
    // The state's tables hold pieces of what was compressed.
    QvMemSafeClear(c, c->stateSize + kRecordExtra);
    QvMemFree(ctx);
    return QV_OK;
}

QvErrorCode QvLz4Compress(BlkLz4CtxTag* ctx, int acceleration, const void* src, u32 srcLen, void* dst,
                          u32* dstLen)
{
    if (!ctx || !src || ctx->magic != QV_LZ4_MAGIC || srcLen == 0 || srcLen > QV_LZ4_MAX_INPUT || !dstLen)
        return QV_ERR_INVALID_PARAM;
    // LZ4's worst case is srcLen + srcLen / 255 + 16, so 1000 bytes need 1019; even the largest
    // source allowed stays below INT_MAX.
    const u32 bound = static_cast<u32>(LZ4_compressBound(static_cast<int>(srcLen)));
    if (!dst) {
        *dstLen = bound;
        return QV_OK;
    }
    if (*dstLen < bound) {
        *dstLen = bound;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    // The whole stated capacity counts, so a source lying in the unused tail of dst is refused
    // too.
    if (Overlap(src, srcLen, dst, *dstLen)) return QV_ERR_INVALID_PARAM;
    const int cap = *dstLen > static_cast<u32>(INT_MAX) ? INT_MAX : static_cast<int>(*dstLen);
    const int n = LZ4_compress_fast_extState(StateOf(ctx), static_cast<const char*>(src), static_cast<char*>(dst),
                                             static_cast<int>(srcLen), cap, acceleration);
    if (n <= 0) return QV_ERR_INVALID_DATA;
    *dstLen = static_cast<u32>(n);
    return QV_OK;
}

QvErrorCode QvLz4Decompress(const void* src, u32 srcLen, void* dst, u32* dstLen)
{
    // LZ4 takes int lengths: anything above INT_MAX would turn negative.
    if (!src || srcLen == 0 || srcLen > static_cast<u32>(INT_MAX) || !dstLen || !dst) return QV_ERR_INVALID_PARAM;
    const u32 cap = *dstLen > static_cast<u32>(INT_MAX) ? static_cast<u32>(INT_MAX) : *dstLen;
    if (Overlap(src, srcLen, dst, cap)) return QV_ERR_INVALID_PARAM;
    const int n = LZ4_decompress_safe(static_cast<const char*>(src), static_cast<char*>(dst), static_cast<int>(srcLen),
                                      static_cast<int>(cap));
    // Zero is a valid result here: the one-byte block 00 decodes to nothing. On failure *dstLen
    // stays as it was.
    if (n < 0) return QV_ERR_INVALID_DATA;
    *dstLen = static_cast<u32>(n);
    return QV_OK;
}
