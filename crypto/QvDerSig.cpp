// ECC and SM2 signatures between the raw form r || s (fixed halves) that the
// engines and tokens use and DER SEQUENCE { INTEGER r, INTEGER s }.
#include <cstring>

#include "QvCommon.h"
#include "QvDer.h"

namespace {

// Converts signatures between fixed-width r || s and DER, in both directions. Decoding runs Split,
// which leaves pointers into the caller's DER, and then WritePadded, which right-aligns both
// numbers in equal halves; the decoders differ in how they choose the half width. Encoding wraps
// each half as an INTEGER in a stack buffer and then wraps the pair in a SEQUENCE. No state is
// kept between calls.
constexpr u32 kSm2Half = 32;
// Largest half that still encodes within the 1024-byte INTEGER area of the
// encoder (two INTEGERs of 507 bytes, a 00 each and their headers).
constexpr u32 kMaxEncodeHalf = 507;

// r and s point into the caller's buffer and own nothing, so that buffer must outlive this struct.
struct RawParts {
    const u8* r;
    u32 rLen;
    const u8* s;
    u32 sLen;
};

// Locates r and s inside SEQUENCE { INTEGER, INTEGER }.
QvErrorCode Split(const u8* der, u32 derLen, RawParts* parts)
{
    u16 tag = 0;
    u32 c = 0, h = 0;
    if (!der || QvDerGetTagAndLen(der, derLen, &tag, &c, &h) != QV_OK || tag != QV_TAG_SEQUENCE)
        return QV_ERR_INVALID_DATA;
    const u8* p = der + h;
    u32 remain = c;
    const u8* vals[2];
    u32 lens[2];
    for (int i = 0; i < 2; ++i) {
        u16 t = 0;
        u32 ic = 0, ih = 0;
        if (!remain || QvDerGetTagAndLen(p, remain, &t, &ic, &ih) != QV_OK) return QV_ERR_INVALID_DATA;
        if (t != QV_TAG_INTEGER || ic < 1 || ic > 257) return QV_ERR_INVALID_DATA;
        const u8* v = p + ih;
        u32 l = ic;
        // Drops one leading zero byte: 00 80 .. becomes 80 .., while a lone 00 stays, so the value
        // zero keeps a length of 1.
        if (l > 1 && v[0] == 0) ++v, --l;
        vals[i] = v;
        lens[i] = l;
        p += ih + ic;
        remain -= ih + ic;
    }
    if (remain) return QV_ERR_INVALID_DATA;  // nothing may follow s
    *parts = {vals[0], lens[0], vals[1], lens[1]};
    return QV_OK;
}

// Fills out with two right-aligned halves, or just reports the size when out is null. out must not
// overlap the parts, since it is cleared before they are copied.
QvErrorCode WritePadded(const RawParts& parts, u32 half, u8* out, u32* length)
{
    if (parts.rLen > half || parts.sLen > half) return QV_ERR_INVALID_DATA;
    const u32 need = 2 * half;
    if (!out) {
        *length = need;
        return QV_OK;
    }
    if (*length < need) {
        *length = need;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    memset(out, 0, need);
    memcpy(out + half - parts.rLen, parts.r, parts.rLen);
    // With half 32 and sLen 31, s starts at out + 33 and out[32] keeps its zero.
    memcpy(out + need - parts.sLen, parts.s, parts.sLen);
    *length = need;
    return QV_OK;
}

}  // namespace

QvErrorCode innerPaddingEccSignature(u32 half, const u8* raw, u32 rawLen, u8* out, u32* length)
{
    if (!raw || !half || !length) return QV_ERR_INVALID_PARAM;
    if (!rawLen || rawLen % 2 || rawLen / 2 > half) return QV_ERR_INVALID_DATA;
    const u32 h = rawLen / 2;
    return WritePadded({raw, h, raw + h, h}, half, out, length);
}

QvErrorCode QvDerDecodeEccSignature(const u8* der, u32 derLen, u8* out, u32* length)
{
    if (!length) return QV_ERR_INVALID_PARAM;
    RawParts parts{};
    QvErrorCode rc = Split(der, derLen, &parts);
    if (rc != QV_OK) return rc;
    // The longer number sets the half width, so the output can shrink with the values: 31 and 30
    // bytes give 62, not 64.
    const u32 w = parts.rLen > parts.sLen ? parts.rLen : parts.sLen;
    return WritePadded(parts, w, out, length);
}

QvErrorCode QvDerDecodeEccSignatureEx(const u8* der, u32 derLen, u32 half, u8* out, u32* length)
{
    if (!length || !half) return QV_ERR_INVALID_PARAM;
    RawParts parts{};
    QvErrorCode rc = Split(der, derLen, &parts);
    if (rc != QV_OK) return rc;
    return WritePadded(parts, half, out, length);
}

QvErrorCode QvDerDecodeSm2Signature(const u8* der, u32 derLen, u8* out, u32* length)
{
    return QvDerDecodeEccSignatureEx(der, derLen, kSm2Half, out, length);
}

QvErrorCode QvDerEncodeEccSignature(const u8* raw, u32 rawLen, u8* out, u32* length)
{
    if (!raw || !rawLen || rawLen % 2 || rawLen / 2 > kMaxEncodeHalf) return QV_ERR_INVALID_DATA;
    if (!length) return QV_ERR_INVALID_PARAM;
    const u32 h = rawLen / 2;
    u8 ints[1024];
    u32 n = QvDerEncode(QV_TAG_INTEGER, raw, h, ints);
    const u32 rn = n;
    n += QvDerEncode(QV_TAG_INTEGER, raw + h, h, ints + n);
    // A zero from QvDerEncode counts as failure: rn is 0 for r, and n stays equal to rn for s.
    if (!rn || n == rn) return QV_ERR_INVALID_DATA;
    u8 seq[1100];
    const u32 total = QvDerEncode(QV_TAG_SEQUENCE, ints, n, seq);
    if (!total) return QV_ERR_INVALID_DATA;
    return QvGetReturnData(seq, total, out, length);
}

QvErrorCode QvDerEncodeSm2Signature(const u8* raw, u32 rawLen, u8* out, u32* length)
{
    return QvDerEncodeEccSignature(raw, rawLen, out, length);
}
