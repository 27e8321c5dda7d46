// Table-driven CRC engine over a fixed catalogue of published models
// (width 8, 16, 32 and 64).  Pick a model by id, feed data in pieces, read the
// final value; or use the one-shot QvCrc.
//
// All ones (0xFFFFFFFFFFFFFFFF) is the failure value of the u64 results.  It
// is also a possible CRC-64 result: callers that must tell the two apart check
// their arguments first.
#pragma once
#include "QvErrors.h"
#include "QvTypes.h"

// Model ids of the catalogue.
enum : u32 {
    QV_CRC_8_NORMAL = 0x01,
    QV_CRC_8_I_CODE = 0x02,
    QV_CRC_8_ITU = 0x03,
    QV_CRC_8_ROHC = 0x04,
    QV_CRC_8_MAXIM = 0x05,
    QV_CRC_16_NORMAL = 0x11,
    QV_CRC_16_MAXIM = 0x12,
    QV_CRC_16_USB = 0x13,
    QV_CRC_16_MODBUS = 0x14,
    QV_CRC_16_CCITT = 0x15,
    QV_CRC_16_CCITT_FALSE = 0x16,
    QV_CRC_16_X25 = 0x17,
    QV_CRC_16_XMODEM = 0x18,
    QV_CRC_16_DNP = 0x19,
    QV_CRC_32_NORMAL = 0x21,
    QV_CRC_32_MPEG2 = 0x22,
    QV_CRC_32_BZIP2 = 0x23,
    QV_CRC_32_POSIX = 0x24,
    QV_CRC_32_JAMCRC = 0x27,
    QV_CRC_32_XFER = 0x28,
    QV_CRC_32_C = 0x29,
    QV_CRC_32_D = 0x2A,
    QV_CRC_32_Q = 0x2B,
    QV_CRC_64_ECMA_182 = 0x31,
    QV_CRC_64_GO_ISO = 0x32,
    QV_CRC_64_WE = 0x33,
    QV_CRC_64_XZ = 0x34,
};

constexpr u64 QV_CRC_FAILED = 0xFFFFFFFFFFFFFFFFull;

// One catalogue entry.  The polynomial is in normal (non-reflected) form; the
// initial value is the register's start value as published.
struct BlkCrcModelTag {
    const char* name;
    u32 id;
    u16 width;   // bits: 8, 16, 32 or 64
    u64 poly;
    u64 init;
    u64 xorOut;
    u16 reflect; // non-zero: input and output reflected
};

// A running computation (heap record, released by QvCrcFinal).
struct BlkCrcCtxTag {
    BlkCrcModelTag model;
    u64 value;
    u64* table;  // 256 entries
};
static_assert(sizeof(BlkCrcCtxTag) == 64, "one 64-byte record per computation");

// The whole catalogue, in id order; *count receives the number of models.
const BlkCrcModelTag* QvCrcCatalogue(u32* count);

// Copies the model record.  Unknown id or null out: QV_ERR_INVALID_PARAM.
QvErrorCode QvCrcGetModel(u32 id, BlkCrcModelTag* out);
// Starts a computation.  Null out or unknown id: QV_ERR_INVALID_PARAM.
QvErrorCode QvCrcInit(u32 id, BlkCrcCtxTag** out);
// Feeds data; returns the CRC of everything fed so far (final XOR applied).
// Null context, null data, zero length: QV_CRC_FAILED, nothing changes.
u64 QvCrcUpdate(BlkCrcCtxTag* ctx, const void* data, u32 len);
// Returns the CRC, releases the context and clears *ctx.
u64 QvCrcFinal(BlkCrcCtxTag** ctx);
// One shot.  An unknown id gives QV_CRC_FAILED.
u64 QvCrc(const void* data, u32 len, u32 id);
