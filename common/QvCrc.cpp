/*
 * Computes CRCs one byte at a time through a 256-entry table built for the chosen model. QvCrcInit
 * copies the model, loads the start value and builds the table; QvCrcUpdate advances the raw
 * register; QvCrcFinal applies the last XOR and frees everything. The register is kept without
 * that XOR, so data can be fed in pieces and the interim results read on the way. QvCrc runs the
 * whole sequence for one buffer.
 */
#include "QvCrc.h"

#include <cstring>

#include "QvCommon.h"

namespace {

constexpr u64 ALL_ONES = 0xFFFFFFFFFFFFFFFFull;

// The catalogue: the published Rocksoft-style models, in id order.
const BlkCrcModelTag kModels[] = {
    {"CRC_8_NORMAL", QV_CRC_8_NORMAL, 8, 0x07, 0x00, 0x00, 0},
    {"CRC_8_I_CODE", QV_CRC_8_I_CODE, 8, 0x1D, 0xFD, 0x00, 0},
    {"CRC_8_ITU", QV_CRC_8_ITU, 8, 0x07, 0x00, 0x55, 0},
    {"CRC_8_ROHC", QV_CRC_8_ROHC, 8, 0x07, 0xFF, 0x00, 3},
    {"CRC_8_MAXIM", QV_CRC_8_MAXIM, 8, 0x31, 0x00, 0x00, 3},
    {"CRC_16_NORMAL", QV_CRC_16_NORMAL, 16, 0x8005, 0x0000, 0x0000, 3},
    {"CRC_16_MAXIM", QV_CRC_16_MAXIM, 16, 0x8005, 0x0000, 0xFFFF, 3},
    {"CRC_16_USB", QV_CRC_16_USB, 16, 0x8005, 0xFFFF, 0xFFFF, 3},
    {"CRC_16_MODBUS", QV_CRC_16_MODBUS, 16, 0x8005, 0xFFFF, 0x0000, 3},
    {"CRC_16_CCITT", QV_CRC_16_CCITT, 16, 0x1021, 0x0000, 0x0000, 3},
    {"CRC_16_CCITT_FALSE", QV_CRC_16_CCITT_FALSE, 16, 0x1021, 0xFFFF, 0x0000, 0},
    {"CRC_16_X25", QV_CRC_16_X25, 16, 0x1021, 0xFFFF, 0xFFFF, 3},
    {"CRC_16_XMODEM", QV_CRC_16_XMODEM, 16, 0x1021, 0x0000, 0x0000, 0},
    {"CRC_16_DNP", QV_CRC_16_DNP, 16, 0x3D65, 0x0000, 0xFFFF, 3},
    {"CRC_32_NORMAL", QV_CRC_32_NORMAL, 32, 0x04C11DB7, 0xFFFFFFFF, 0xFFFFFFFF, 3},
    {"CRC_32_MPEG2", QV_CRC_32_MPEG2, 32, 0x04C11DB7, 0xFFFFFFFF, 0x00000000, 0},
    {"CRC_32_BZIP2", QV_CRC_32_BZIP2, 32, 0x04C11DB7, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    {"CRC_32_POSIX", QV_CRC_32_POSIX, 32, 0x04C11DB7, 0x00000000, 0xFFFFFFFF, 0},
    {"CRC_32_JAMCRC", QV_CRC_32_JAMCRC, 32, 0x04C11DB7, 0xFFFFFFFF, 0x00000000, 3},
    {"CRC_32_XFER", QV_CRC_32_XFER, 32, 0x000000AF, 0x00000000, 0x00000000, 0},
    {"CRC_32_C", QV_CRC_32_C, 32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, 3},
    {"CRC_32_D", QV_CRC_32_D, 32, 0xA833982B, 0xFFFFFFFF, 0xFFFFFFFF, 3},
    {"CRC_32_Q", QV_CRC_32_Q, 32, 0x814141AB, 0x00000000, 0x00000000, 0},
    {"CRC_64_ECMA_182", QV_CRC_64_ECMA_182, 64, 0x42F0E1EBA9EA3693ull, 0, 0, 0},
    {"CRC_64_GO_ISO", QV_CRC_64_GO_ISO, 64, 0x000000000000001Bull, ALL_ONES, ALL_ONES, 3},
    {"CRC_64_WE", QV_CRC_64_WE, 64, 0x42F0E1EBA9EA3693ull, ALL_ONES, ALL_ONES, 0},
    {"CRC_64_XZ", QV_CRC_64_XZ, 64, 0x42F0E1EBA9EA3693ull, ALL_ONES, ALL_ONES, 3},
};
constexpr u32 kModelCount = sizeof kModels / sizeof kModels[0];
static_assert(kModelCount == 27, "the catalogue holds 27 models");

const BlkCrcModelTag* FindModel(u32 id)
{
    for (const BlkCrcModelTag& m : kModels)
        if (m.id == id) return &m;
    return nullptr;
}

// Width 64 is set apart because shifting a 64-bit value by 64 is undefined.
constexpr u64 WidthMask(u16 width) { return width >= 64 ? ALL_ONES : ((1ull << width) - 1); }

u64 Reflect(u64 v, u16 bits)
{
    u64 r = 0;
    for (u16 i = 0; i < bits; ++i, v >>= 1) r = (r << 1) | (v & 1);
    return r;
}

// Each entry is the register after one byte has gone through it, top bit first. Reflected models
// use the same loop and normal polynomial, with the index mirrored before and the result after.
// For CRC_8_NORMAL, index 1 shifts up to 0x80 in seven steps and the eighth gives 0x07; for
// CRC_8_ROHC, index 0x80 mirrors to 1, and 0x07 mirrors back to 0xE0.
void BuildTable(const BlkCrcModelTag& m, u64* table)
{
    const u16 w = m.width;
    const u64 mask = WidthMask(w);
    const u64 top = 1ull << (w - 1);
    for (u32 i = 0; i < 256; ++i) {
        // Reflect returns u64, which makes the whole conditional u64; a u32 could not take the
        // shift by 56 that 64-bit models need.
        u64 v = (m.reflect ? Reflect(i, 8) : i) << (w - 8);
        for (int bit = 0; bit < 8; ++bit) v = ((v & top) ? (v << 1) ^ m.poly : v << 1) & mask;
        table[i] = m.reflect ? Reflect(v, w) : v;
    }
}

}  // namespace

const BlkCrcModelTag* QvCrcCatalogue(u32* count)
{
    if (count) *count = kModelCount;
    return kModels;
}

QvErrorCode QvCrcGetModel(u32 id, BlkCrcModelTag* out)
{
    const BlkCrcModelTag* m = FindModel(id);
    if (!m || !out) return QV_ERR_INVALID_PARAM;
    *out = *m;
    return QV_OK;
}

QvErrorCode QvCrcInit(u32 id, BlkCrcCtxTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    const BlkCrcModelTag* m = FindModel(id);
    if (!m) return QV_ERR_INVALID_PARAM;

    BlkCrcCtxTag* ctx = nullptr;
    if (QvMemAlloc(reinterpret_cast<void**>(&ctx), nullptr, sizeof *ctx) != QV_OK) return QV_ERR_NO_MEMORY;
    if (QvMemAlloc(reinterpret_cast<void**>(&ctx->table), nullptr, 256 * sizeof(u64)) != QV_OK) {
        QvMemFree(&ctx);
        return QV_ERR_NO_MEMORY;
    }
    ctx->model = *m;
    // The start value is loaded unmirrored even for reflected models, whose register runs
    // mirrored. That holds because each reflected model in the catalogue starts at all zeros or
    // all ones; one with any other start value would need it reflected here.
    ctx->value = m->init;
    BuildTable(*m, ctx->table);
    *out = ctx;
    return QV_OK;
}

u64 QvCrcUpdate(BlkCrcCtxTag* ctx, const void* data, u32 len)
{
    if (!ctx || !data || !len || !ctx->table) return ALL_ONES;
    const u64* table = ctx->table;
    const u16 w = ctx->model.width;
    const u64 mask = WidthMask(w);
    const u8* p = static_cast<const u8*>(data);
    u64 v = ctx->value;

    // An 8-bit register is wholly replaced by each byte, so nothing is left to shift and both
    // directions share this form.
    if (w == 8) {
        for (u32 i = 0; i < len; ++i) v = table[(v ^ p[i]) & 0xFF];
    } else if (ctx->model.reflect) {
        for (u32 i = 0; i < len; ++i) v = (v >> 8) ^ table[(v ^ p[i]) & 0xFF];
    } else {
        // Unreflected registers consume their top byte, and the mask drops what the left shift
        // pushes past the width. For CRC_16_XMODEM, a register of 0 and the byte 0x01 select entry
        // 1, giving 0x1021.
        const u16 shift = w - 8;
        for (u32 i = 0; i < len; ++i) v = ((v << 8) ^ table[((v >> shift) ^ p[i]) & 0xFF]) & mask;
    }
    ctx->value = v;
    return (v ^ ctx->model.xorOut) & mask;
}

u64 QvCrcFinal(BlkCrcCtxTag** ctx)
{
    if (!ctx || !*ctx) return ALL_ONES;
    BlkCrcCtxTag* c = *ctx;
    const u64 crc = (c->value ^ c->model.xorOut) & WidthMask(c->model.width);
    QvMemFree(&c->table);
    QvMemFree(ctx);
    return crc;
}

u64 QvCrc(const void* data, u32 len, u32 id)
{
    BlkCrcCtxTag* ctx = nullptr;
    if (QvCrcInit(id, &ctx) != QV_OK) return ALL_ONES;
    if (len && !data) {
        QvCrcFinal(&ctx);
        return ALL_ONES;
    }
    // Empty input skips the update, which would report failure, and yields the start value XORed
    // with xorOut: 0x55 for CRC_8_ITU.
    if (len) QvCrcUpdate(ctx, data, len);
    return QvCrcFinal(&ctx);
}
