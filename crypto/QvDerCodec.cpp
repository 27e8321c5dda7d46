// DER elements on byte buffers: header reading, skipping, INTEGER reading and
// the one-call element writer.
#include <cstring>

#include "QvCommon.h"
#include "QvDer.h"
#include "QvDerPriv.h"

QvErrorCode QvDerGetTagAndLen(const u8* data, u32 dataLen, u16* tag, u32* contentLen, u32* headLen)
{
    if (!data || !dataLen) return QV_ERR_INVALID_PARAM;
    BlkBerTag h{};
    QvErrorCode rc = QvBerParse(data, dataLen, &h);
    if (rc != QV_OK) return rc;
    // Each output may be NULL, and none is written unless the header parsed.
    if (tag) *tag = h.tag;
    if (contentLen) *contentLen = h.length;
    if (headLen) *headLen = h.headLen;
    return QV_OK;
}

// Position and remaining length move together, and only when the tag matches. After a failure both
// are unchanged, so the caller can test for another tag at the same place.
QvErrorCode QvDerSkipTlv(const u8** data, u32* remain, u16 tag)
{
    if (!data || !*data || !remain) return QV_ERR_INVALID_PARAM;
    u16 t = 0;
    u32 c = 0, h = 0;
    QvErrorCode rc = QvDerGetTagAndLen(*data, *remain, &t, &c, &h);
    if (rc != QV_OK) return rc;
    if (t != tag) return QV_ERR_INVALID_DATA;
    *data += h + c;
    *remain -= h + c;
    return QV_OK;
}

// Takes no length, so the caller must know that the header bytes are readable. For 30 82 01 00 the
// identifier has 1 byte, n is 2 and the content 256 bytes, which gives a total of 1 + 1 + 2 + 256
// = 260 and 3 length octets.
u32 QvDerGetElementLen(const u8* data, u32* lenOctets)
{
    if (!data) return 0;
    const u32 idLen = (data[0] & 0x1F) == 0x1F ? 2 : 1;
    const u8 first = data[idLen];
    if (first < 0x80) {
        if (lenOctets) *lenOctets = 1;
        return idLen + 1 + first;
    }
    if (first == 0x80) {
        // An indefinite length does not tell the size.
        if (lenOctets) *lenOctets = 1;
        return 0;
    }
    const u32 n = first & 0x7F;
    u32 k = 0;
    while (k < n && data[idLen + 1 + k] == 0) ++k;
    // Leading zero octets were passed over because they add nothing to the value. More than four
    // significant ones cannot fit a 32-bit size.
    if (n - k > 4) return 0;
    u64 len = 0;
    for (; k < n; ++k) len = (len << 8) | data[idLen + 1 + k];
    // Summed in 64 bits, so a content length close to 2^32 is caught by the next test instead of
    // wrapping to a small total.
    const u64 total = idLen + 1 + n + len;
    if (total > 0xFFFFFFFFu) return 0;
    if (lenOctets) *lenOctets = n + 1;
    return static_cast<u32>(total);
}

QvErrorCode QvDerDecodeBigInt(const u8** data, u32* remain, u8* out, u32* outLen)
{
    if (!data || !*data || !remain || !outLen) return QV_ERR_INVALID_PARAM;
    u16 t = 0;
    u32 c = 0, h = 0;
    QvErrorCode rc = QvDerGetTagAndLen(*data, *remain, &t, &c, &h);
    if (rc != QV_OK) return rc;
    if (t != QV_TAG_INTEGER) return QV_ERR_INVALID_DATA;
    // The position moves before out is looked at, so a size query consumes the element too. A
    // caller that asks for the length first must keep the old position for the second call.
    const u8* v = *data + h;
    *data += h + c;
    *remain -= h + c;
    while (c && *v == 0) ++v, --c;
    // A zero value has lost all its bytes by now and is reported with length 0, not as one 00
    // byte.
    if (!out) {
        *outLen = c;
        return QV_OK;
    }
    if (*outLen < c) return QV_ERR_BUFFER_TOO_SMALL;
    if (c) memcpy(out, v, c);
    *outLen = c;
    return QV_OK;
}

// Encodes the content of an OID without tag and length. "1.2.840.10045" becomes 2A 86 48 CE 3D: 1
// and 2 join to 42, 840 splits into the 7-bit groups 6 and 72, and 10045 into 78 and 61.
bool DerOidTextToContent(const char* text, size_t maxChars, u8* out, u32 capacity, u32* contentLen)
{
    if (!text || !out || !contentLen) return false;
    const size_t n = strnlen(text, maxChars + 1);
    if (n == 0 || n > maxChars) return false;
    u64 arcs[2] = {0, 0};
    u32 arcCount = 0, pos = 0;
    size_t i = 0;
    while (i <= n) {
        // One decimal arc, then '.' or the end.
        u64 v = 0;
        size_t digits = 0;
        while (i < n && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + static_cast<u64>(text[i] - '0');
            // Tested at each digit, so v cannot overflow. Even the largest joined value, 2 * 40 +
            // 0x7FFFFFFF, needs five 7-bit groups and fits tmp.
            if (v > 0x7FFFFFFF) return false;
            ++i, ++digits;
        }
        // Refuses an empty arc, any character other than a digit or dot, and a dot at the end of
        // the text.
        if (!digits || (i < n && text[i] != '.') || (i + 1 == n && text[i] == '.')) return false;
        ++i;  // past '.' (or the end)
        if (arcCount < 2) {
            arcs[arcCount++] = v;
            if (arcCount < 2) continue;
            // The first two arcs share one number. Under roots 0 and 1 the second must stay below
            // 40, or 0.40 and 1.0 would encode alike.
            if (arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return false;
            v = arcs[0] * 40 + arcs[1];
        }
        // Base 128, most significant group first, high bit on all but the last.
        u8 tmp[6];
        u32 t = 0;
        do {
            tmp[t++] = static_cast<u8>(v & 0x7F);
            v >>= 7;
        } while (v);
        if (pos + t > capacity) return false;
        // The groups were collected lowest first, so they are written from the back. The one at
        // index 0 comes last and goes without the continuation bit.
        while (t) {
            --t;
            out[pos++] = static_cast<u8>(tmp[t] | (t ? 0x80 : 0));
        }
    }
    if (arcCount < 2) return false;
    *contentLen = pos;
    return true;
}

u32 QvDerEncode(u16 tag, const void* data, u32 dataLen, u8* out)
{
    if (!out) return 0;
    // A tag above 255 stands for a two-byte identifier, which the first byte must announce with
    // its low five bits all set.
    if (tag >= 256 && ((tag >> 8) & 0x1F) != 0x1F) return 0;
    u8 oid[128];
    const u8* src = static_cast<const u8*>(data);
    u32 len = dataLen;
    u8 prefix = 0;
    bool hasPrefix = false;
    if (tag == QV_TAG_OID) {
        if (!data) return 0;
        if (!DerOidTextToContent(static_cast<const char*>(data), 255, oid, 127, &len)) return 0;
        src = oid;
    } else if (!data) {
        // NULL data with length 0 writes an empty element, while a non-NULL pointer with length 0
        // is refused below.
        if (dataLen) return 0;
    } else {
        if (!dataLen) return 0;
        if (tag == QV_TAG_INTEGER) {
            while (len > 1 && *src == 0) ++src, --len;
            if (*src & 0x80) hasPrefix = true;
        } else if (tag == QV_TAG_BIT_STRING) {
            hasPrefix = true;
        }
    }
    const u64 content = static_cast<u64>(len) + (hasPrefix ? 1 : 0);
    if (content > 0xFFFF) return 0;
    u32 w = QvBerEncodeTag(tag, out);
    // The shortest length form is chosen, as DER demands: 100 is written as 64, 200 as 81 C8 and
    // 300 as 82 01 2C.
    if (content < 0x80) {
        out[w++] = static_cast<u8>(content);
    } else if (content < 0x100) {
        out[w++] = 0x81;
        out[w++] = static_cast<u8>(content);
    } else {
        out[w++] = 0x82;
        out[w++] = static_cast<u8>(content >> 8);
        out[w++] = static_cast<u8>(content);
    }
    if (hasPrefix) out[w++] = prefix;
    if (len) memmove(out + w, src, len);
    return w + len;
}
