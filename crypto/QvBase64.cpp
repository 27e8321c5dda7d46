// Base64 (RFC 4648 alphabet, '=' padding, no line breaks) and Base58 (the
// Bitcoin alphabet) text encodings.
#include <cstring>

#include "QvCommon.h"
#include "QvDer.h"

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

// An index outside 0 to 63 yields the padding character instead of reading past the table.
char GetB64Char(u32 index)
{
    return index < 64 ? kB64[index] : '=';
}

// The -1 also covers '=' and white space, which lets the second pass of QvBase64Decode skip both
// with one test.
int GetB64Index(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

u32 QvBase64Encode(const u8* data, u32 length, char* out, u32 capacity)
{
    if (!data || !length || !out || !capacity) return 0;
    // Four characters per started group of three bytes, plus the terminator: 4 bytes need 4 * 2 +
    // 1 = 9. The 64-bit sum keeps a length near the u32 limit from wrapping to a small value.
    const u64 need = 4 * ((static_cast<u64>(length) + 2) / 3) + 1;
    if (capacity < need) {
        out[0] = '\0';
        return 0;
    }
    u32 w = 0;
    for (u32 i = 0; i < length; i += 3) {
        const u32 left = length - i;
        const u32 v = (static_cast<u32>(data[i]) << 16) | (left > 1 ? static_cast<u32>(data[i + 1]) << 8 : 0) |
                      (left > 2 ? data[i + 2] : 0);
        out[w++] = kB64[(v >> 18) & 63];
        out[w++] = kB64[(v >> 12) & 63];
        out[w++] = left > 1 ? kB64[(v >> 6) & 63] : '=';
        out[w++] = left > 2 ? kB64[v & 63] : '=';
    }
    out[w] = '\0';
    return w;
}

u32 QvBase64Decode(const char* text, u32 length, u8* out, u32 capacity)
{
    if (!text || !length || !out) return 0;
    // First pass: validate and count.  White space (PEM line breaks) is
    // skipped; padding may only close the text, at most two characters.
    u32 symbols = 0, pads = 0;
    for (u32 i = 0; i < length; ++i) {
        const char c = text[i];
        if (IsBlank(c)) continue;
        if (c == '=') {
            ++pads;
        } else if (GetB64Index(c) >= 0 && !pads) {
            ++symbols;
        } else {
            return 0;
        }
    }
    const u32 total = symbols + pads;
    if (!total || pads > 2) return 0;
    u32 lastGroup = total % 4 ? total % 4 : 4;
    // Both tests are needed because the subtraction is unsigned: "QQQ==" has five characters, so
    // lastGroup is 1 and 1 - 2 wraps to a huge value that only the second test catches. Text
    // without padding skips this check and is accepted.
    if (pads && (lastGroup - pads < 2 || pads >= lastGroup)) return 0;
    const u32 lastData = lastGroup - pads;  // alphabet characters of the last group
    // Full groups before the last give three bytes each, the last one gives lastData - 1. "QQ=="
    // and "QQ" both come to 0 + 1 = 1 byte.
    const u64 size = 3 * static_cast<u64>(total / 4 - (total % 4 ? 0 : 1)) + (lastData > 1 ? lastData - 1 : 0);
    // The extra byte is for the zero written after the data.
    if (size + 1 > capacity) return 0;

    u32 w = 0, acc = 0, n = 0;
    for (u32 i = 0; i < length; ++i) {
        const int v = GetB64Index(text[i]);
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<u32>(v);
        if (++n == 4) {
            out[w++] = static_cast<u8>(acc >> 16);
            out[w++] = static_cast<u8>(acc >> 8);
            out[w++] = static_cast<u8>(acc);
            acc = n = 0;
        }
    }
    // A trailing group of two or three characters gives one or two bytes; a
    // lone character carries no whole byte.
    if (n == 2) {
        // Two characters hold 12 bits, of which the low 4 are dropped: "QQ" gives 16 * 64 + 16 =
        // 1040, and 1040 >> 4 is 65.
        out[w++] = static_cast<u8>(acc >> 4);
    } else if (n == 3) {
        out[w++] = static_cast<u8>(acc >> 10);
        out[w++] = static_cast<u8>(acc >> 2);
    }
    out[w] = 0;
    return w;
}

QvErrorCode QvBase58Encode(const u8* data, u32 length, char* out, u32* outLen)
{
    if (!data || !length || !out || !outLen) return QV_ERR_INVALID_PARAM;
    u32 z = 0;
    while (z < length && data[z] == 0) ++z;
    // A byte takes about 1.37 base 58 digits, so 138/100 rounds up slightly; the one extra digit
    // allocated below covers the truncated division.
    const u32 n = static_cast<u32>((static_cast<u64>(length - z) * 138) / 100);
    void* area = nullptr;
    // The digits are read before they are first written, so this relies on zeroed memory when no
    // source is passed.
    QvErrorCode rc = QvMemAlloc(&area, nullptr, n + 1);
    if (rc != QV_OK) return rc;
    u8* digits = static_cast<u8*>(area);
    const u32 size = n + 1;
    u32 high = size - 1;  // lowest index holding a non-zero digit so far
    for (u32 i = z; i < length; ++i) {
        u32 carry = data[i];
        u32 j = size - 1;
        for (;; --j) {
            carry += 256u * digits[j];
            digits[j] = static_cast<u8>(carry % 58);
            carry /= 58;
            // A spent carry alone is not enough to stop: every digit down to high must still be
            // multiplied by 256.
            if ((carry == 0 && j <= high) || j == 0) break;
        }
        high = j;
    }
    u32 k = 0;
    while (k < size && digits[k] == 0) ++k;
    // The check uses the estimate, not the final size. Bytes 00 01 give z = 1 and n = 1, so 4 is
    // demanded, although "12" with its terminator then reports 3.
    if (static_cast<u64>(*outLen) < static_cast<u64>(z) + n + 2) {
        QvMemFree(&area);
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    u32 w = 0;
    for (u32 i = 0; i < z; ++i) out[w++] = '1';
    for (; k < size; ++k) out[w++] = kB58[digits[k]];
    out[w] = '\0';
    *outLen = w + 1;
    QvMemFree(&area);
    return QV_OK;
}
