/*
 * Turns bytes into hex text and back, scans and matches text, searches id tables and converts text
 * between character sets. The narrow and wide entry points are thin calls into shared templates,
 * so a change in a template changes both forms. Functions that take pLen use it both ways,
 * capacity going in and length coming out, with a null output asking only for the size. The code
 * page functions look up charset names, bound the output and hand the work to iconv_convert, which
 * opens and closes its own descriptor. Nothing is kept between calls.
 */
#include "QvString.h"

#include <iconv.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwctype>
#include <type_traits>

#include "QvCommon.h"
#include "QvSafeStr.h"

static_assert(sizeof(wchar_t) == 4, "wide text is 32-bit");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "wide text is converted as UTF-32LE");
static_assert(sizeof(BlkIdNameTag) == 36 && sizeof(BlkIdValueTag) == 8, "lookup table layout");

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

int HexValue(u32 c)
{
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Writes the high nibble first, so 0x3C becomes '3' then 'C'. The caller must have room for 2 *
// len + 1 units; nothing is checked here.
template <typename C>
void WriteHex(const u8* bytes, u32 len, C* out)
{
    for (u32 i = 0; i < len; ++i) {
        out[2 * i] = static_cast<C>(kHexDigits[bytes[i] >> 4]);
        out[2 * i + 1] = static_cast<C>(kHexDigits[bytes[i] & 0xF]);
    }
    out[2 * static_cast<size_t>(len)] = 0;
}

// Three bytes need 7 characters, NUL included; *pLen receives that number for a null out, for a
// short buffer and on success.
template <typename C>
QvErrorCode HexToAsc(const u8* bytes, u32 len, C* out, u32* pLen)
{
    // The upper limit keeps 2 * len + 1 within 32 bits: the largest accepted len, 2147483647,
    // needs exactly 4294967295.
    if (!bytes || !len || !pLen || len > (UINT32_MAX - 1) / 2) return QV_ERR_INVALID_PARAM;
    const u32 need = 2 * len + 1;
    if (!out) {
        *pLen = need;
        return QV_OK;
    }
    if (*pLen < need) {
        *pLen = need;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    WriteHex(bytes, len, out);
    *pLen = need;
    return QV_OK;
}

template <typename C>
size_t TextLength(const C* s);
template <>
size_t TextLength<char>(const char* s) { return strlen(s); }
template <>
size_t TextLength<wchar_t>(const wchar_t* s) { return wcslen(s); }

// Plain char may be signed, so byte 0xE4 would widen to 0xFFFFFFE4; going through the unsigned
// type of the same width gives 0xE4.
template <typename C>
u32 Unit(C c)
{
    return static_cast<u32>(static_cast<typename std::make_unsigned<C>::type>(c));
}

// Unlike QvAsc2Hex, this refuses bad text. A negative len measures up to the NUL; a positive one
// is taken as given, so a NUL inside the range fails as a non-hex character.
template <typename C>
QvErrorCode AscToHex(const C* text, int len, u8* out, u32* count)
{
    if (!text || len == 0 || !count) return QV_ERR_INVALID_PARAM;
    size_t n = len < 0 ? TextLength(text) : static_cast<size_t>(len);
    if (n > UINT32_MAX) return QV_ERR_INVALID_LENGTH;
    if (n % 2) return QV_ERR_INVALID_DATA;
    if (!out) {
        *count = static_cast<u32>(n / 2);
        return QV_OK;
    }
    u32 done = 0;
    for (size_t i = 0; i < n; i += 2) {
        const int hi = HexValue(Unit(text[i]));
        const int lo = HexValue(Unit(text[i + 1]));
        // *count tells how much was decoded before the bad pair: "12G4" leaves 0x12 in out and a
        // count of 1.
        if (hi < 0 || lo < 0) {
            *count = done;
            return QV_ERR_INVALID_DATA;
        }
        out[done++] = static_cast<u8>(hi << 4 | lo);
    }
    *count = done;
    return QV_OK;
}

// Parity is not looked at, so "ABC" passes here and still fails in AscToHex. An empty text with a
// negative len yields 1, since no character contradicts it.
template <typename C>
int IsHex(const C* text, int len)
{
    if (!text || len == 0) return 0;
    for (size_t i = 0; len < 0 ? text[i] != 0 : i < static_cast<size_t>(len); ++i)
        if (HexValue(Unit(text[i])) < 0) return 0;
    return 1;
}

// A NUL has code 0, outside the range skipped, so an all-blank text gives a pointer to its NUL.
template <typename C>
const C* TrimLeft(const C* text)
{
    if (!text) return nullptr;
    while (Unit(*text) >= 1 && Unit(*text) <= 32) ++text;
    return text;
}

// The outer loop walks the text, so the hit is the earliest position in text, whatever the order
// of set.
template <typename C>
const C* FindOneOf(const C* text, const C* set)
{
    if (!text || !set || !*set) return nullptr;
    for (; *text; ++text)
        for (const C* s = set; *s; ++s)
            if (*s == *text) return text;
    return nullptr;
}

template <typename C>
u32 LineLength(const C* text)
{
    if (!text) return 0;
    u32 n = 0;
    while (text[n] && text[n] != '\n' && text[n] != '\r') ++n;
    return n;
}

// ---- wildcard matching --------------------------------------------------------

struct Matcher {
    bool ignoreCase;

    // Takes the byte as unsigned because tolower is defined only for unsigned char values and EOF.
    // It folds single bytes, so a multi-byte character is not folded as a unit.
    int Fold(u8 c) const { return ignoreCase ? tolower(c) : c; }

    // Star backtracking remembers only the last star: a later star can
    // absorb anything an earlier one could, so this is linear per star
    // position instead of exponential in the number of stars.
    bool Match(const u8* p, int pn, const u8* t, int tn) const
    {
        // Trace of pattern *ab on text aab: the star sets starP 1 and starT 0; 'a' matches, then
        // 'b' fails against the second 'a', so pi and ti both return to 1; 'a' and 'b' then match
        // and both indexes reach the end.
        int pi = 0, ti = 0;
        int starP = -1, starT = 0;
        while (ti < tn) {
            if (pi < pn && p[pi] == '*') {
                while (pi < pn && p[pi] == '*') ++pi;
                if (pi == pn) return true;  // a final star takes the rest
                starP = pi;
                starT = ti;
                continue;
            }
            // MatchOne can move the index it is given even when the character does not match, so
            // it works on a copy and pi advances only on success.
            int next = pi;
            if (pi < pn && MatchOne(p, pn, &next, t[ti])) {
                pi = next;
                ++ti;
                continue;
            }
            if (starP < 0) return false;
            pi = starP;
            ti = ++starT;
        }
        while (pi < pn && p[pi] == '*') ++pi;
        return pi == pn;
    }

    // One pattern element at *pi against one text character; advances *pi.
    bool MatchOne(const u8* p, int pn, int* pi, u8 tc) const
    {
        if (p[*pi] == '?') {
            ++*pi;
            return true;
        }
        if (p[*pi] == '[') return MatchClass(p, pn, pi, tc);
        u8 c = p[*pi];
        if (c == '\\' && *pi + 1 < pn) c = p[++*pi];  // a final '\' is literal
        ++*pi;
        return Fold(c) == Fold(tc);
    }

    // *pi is at '['; leaves it after the closing ']' (or at the end).
    bool MatchClass(const u8* p, int pn, int* pi, u8 tc) const
    {
        int i = *pi + 1;
        bool negate = false;
        if (i < pn && p[i] == '^') {
            negate = true;
            ++i;
        }
        bool hit = false;
        // Since a closing bracket ends the class at once, [] matches nothing and [^] matches any
        // one character.
        while (i < pn && p[i] != ']') {
            if (p[i] == '\\' && i + 1 < pn) {  // escaped: compared exactly
                hit = hit || p[i + 1] == tc;
                i += 2;
            } else if (i + 2 < pn && p[i + 1] == '-' && p[i + 2] != ']') {
                // A '-' right before the closing bracket does not get here and counts as a
                // literal. Reversed bounds are swapped, so [9-0] equals [0-9].
                int lo = Fold(p[i]), hi = Fold(p[i + 2]);
                if (lo > hi) {
                    const int x = lo;
                    lo = hi;
                    hi = x;
                }
                const int c = Fold(tc);
                hit = hit || (c >= lo && c <= hi);
                i += 3;
            } else {
                hit = hit || Fold(p[i]) == Fold(tc);
                ++i;
            }
        }
        if (i < pn) ++i;
        *pi = i;
        return hit != negate;
    }
};

// ---- iconv ----------------------------------------------------------------------

struct CodePageName {
    u32 cp;
    const char* name;
};
const CodePageName kCodePages[] = {
    {QV_CP_DEFAULT, "UTF-8"},
    {QV_CP_GB18030, "GB18030"},
    {QV_CP_BIG5, "CP950"},
    {QV_CP_UTF8, "UTF-8"},
};
// The byte order is spelled out so that iconv adds no byte order mark, which would put an extra
// character in front and exceed the size bound in QvMultiByteToWideChar.
const char kWideCharset[] = "UTF-32LE";

const char* CharsetOf(u32 cp)
{
    for (const CodePageName& e : kCodePages)
        if (e.cp == cp) return e.name;
    return nullptr;
}

// 4 bytes per input character and one NUL of 4 bytes bound every target.
bool Estimate(size_t units, u32* out)
{
    // Keeps 4 * units + 4 within 32 bits; the largest accepted count, 1073741822, gives
    // 4294967292.
    if (units > (UINT32_MAX - 4) / 4) return false;
    *out = static_cast<u32>(4 * units + 4);
    return true;
}

}  // namespace

// ---- hex --------------------------------------------------------------------------

u32 QvAsc2Hex(const char* text, u8* out)
{
    if (!text || !out) return 0;
    u32 n = 0;
    for (; text[0]; text += 2) {
        const int hi = HexValue(Unit(text[0]));
        // A lone last digit has no partner, and stepping on by two would pass the NUL: "ABC" gives
        // 0xAB, 0xC0.
        if (!text[1]) {
            out[n++] = static_cast<u8>((hi < 0 ? 0 : hi) << 4);
            break;
        }
        const int lo = HexValue(Unit(text[1]));
        out[n++] = static_cast<u8>((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
    }
    return n;
}

u32 QvHex2Asc(const u8* bytes, u32 len, char* out)
{
    if (!out) return 0;
    if (!bytes) len = 0;
    WriteHex(bytes, len, out);
    return 2 * len;
}

// Skips whole zero bytes, not digits: bytes 00 0A give "0A", which keeps its leading 0. All-zero
// or null input leaves an empty text and returns 0.
u32 QvHex2AscNoZeroLeading(const u8* bytes, int len, char* out)
{
    if (!bytes || len < 0) len = 0;
    int skip = 0;
    while (skip < len && bytes[skip] == 0) ++skip;
    return QvHex2Asc(bytes ? bytes + skip : nullptr, static_cast<u32>(len - skip), out);
}

QvErrorCode QvHexToAscA(const u8* bytes, u32 len, char* out, u32* pLen) { return HexToAsc(bytes, len, out, pLen); }
QvErrorCode QvHexToAscW(const u8* bytes, u32 len, wchar_t* out, u32* pLen) { return HexToAsc(bytes, len, out, pLen); }
QvErrorCode QvAscToHexA(const char* text, int len, u8* out, u32* count) { return AscToHex(text, len, out, count); }
QvErrorCode QvAscToHexW(const wchar_t* text, int len, u8* out, u32* count) { return AscToHex(text, len, out, count); }
int QvIsHexrStringA(const char* text, int len) { return IsHex(text, len); }
int QvIsHexStringW(const wchar_t* text, int len) { return IsHex(text, len); }

// ---- searching ----------------------------------------------------------------------

// Only codes 1..32 count as blanks: bytes 0x80..0xFF start GB18030 or UTF-8
// characters and are kept.
const char* QvStrTrimLeftA(const char* text) { return TrimLeft(text); }
const wchar_t* QvStrTrimLeftW(const wchar_t* text) { return TrimLeft(text); }
const char* QvStrFindOneOfCharA(const char* text, const char* set) { return FindOneOf(text, set); }
const wchar_t* QvStrFindOneOfCharW(const wchar_t* text, const wchar_t* set) { return FindOneOf(text, set); }
u32 QvStrGetOneLineLengthA(const char* text) { return LineLength(text); }
u32 QvStrGetOneLineLengthW(const wchar_t* text) { return LineLength(text); }

// The result points into the table, so it lasts only as long as the table does. Among duplicate
// ids the first entry wins.
const char* QvFindNameViaId(u32 id, const BlkIdNameTag* table)
{
    for (; table && table->name[0]; ++table)
        if (table->id == id) return table->name;
    return nullptr;
}

u32 QvFindIdViaName(const char* name, const BlkIdNameTag* table)
{
    if (!name) return 0xFFFFFFFFu;
    // strncmp stops at the 32 bytes of the field; the length test then rejects a longer name that
    // merely starts with a full field.
    for (; table && table->name[0]; ++table)
        if (strncmp(table->name, name, sizeof table->name) == 0 && strlen(name) < sizeof table->name)
            return table->id;
    return 0xFFFFFFFFu;
}

namespace {
// Both fields must hold 0xFFFFFFFF; an entry with just one such field is ordinary data and the
// search goes on past it.
bool IsEnd(const BlkIdValueTag* e) { return e->id == 0xFFFFFFFFu && e->value == 0xFFFFFFFFu; }
}  // namespace

u32 QvFindValueViaId(u32 id, const BlkIdValueTag* table)
{
    for (; table && !IsEnd(table); ++table)
        if (table->id == id) return table->value;
    return 0xFFFFFFFFu;
}

u32 QvFindIdViaValue(u32 value, const BlkIdValueTag* table)
{
    for (; table && !IsEnd(table); ++table)
        if (table->value == value) return table->id;
    return 0xFFFFFFFFu;
}

int QvStrMatch(const char* pattern, const char* text, int ignoreCase)
{
    if (!pattern || !text) return 0;
    const size_t pn = strlen(pattern), tn = strlen(text);
    // The matcher indexes with int, so a longer text counts as no match instead of being cut.
    if (pn > INT_MAX || tn > INT_MAX) return 0;
    return QvStrMatchLen(pattern, static_cast<int>(pn), text, static_cast<int>(tn), ignoreCase);
}

int QvStrMatchLen(const char* pattern, int patternLen, const char* text, int textLen, int ignoreCase)
{
    if (!pattern || !text || patternLen < 0 || textLen < 0) return 0;
    Matcher m{ignoreCase != 0};
    return m.Match(reinterpret_cast<const u8*>(pattern), patternLen, reinterpret_cast<const u8*>(text), textLen)
               ? 1
               : 0;
}

QvErrorCode QvChar2Char(const char* text, char* out, u32* pLen)
{
    if (!text || !pLen) return QV_ERR_INVALID_PARAM;
    const size_t n = strlen(text);
    if (n >= UINT32_MAX) return QV_ERR_INVALID_LENGTH;
    return QvGetReturnString(text, static_cast<u32>(n), out, pLen);
}

QvErrorCode QvGetCurrentPath(char* out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    char path[4096];
    // readlink adds no NUL, so the length is checked before one is stored; a result that fills the
    // buffer may have been cut and is refused as well.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    if (n < 0 || n >= 4095) return QV_ERR_NO_MEMORY;
    path[n] = '\0';
    char* slash = strrchr(path, '/');
    if (slash) slash[1] = '\0';
    QvStrCopy(out, 4096, path);
    return QV_OK;
}

int QvGetVidPidFromName(const char* name, u32* out)
{
    if (!name || !out) return 0;
    char text[4096];
    QvStrCopy(text, sizeof text, name);
    QvStrLower(text, sizeof text);
    // Reads exactly four digits, shifting in one nibble at a time: 1a2b goes 0x1, 0x1a, 0x1a2,
    // 0x1a2b. *v is written only when all four were digits.
    auto readId = [](const char* p, u32* v) {
        u32 x = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = HexValue(static_cast<u8>(p[i]));
            if (d < 0) return false;  // also stops at the NUL
            x = x << 4 | static_cast<u32>(d);
        }
        *v = x;
        return true;
    };
    const char* v = strstr(text, "vid_");
    u32 vid = 0, pid = 0;
    if (!v || !readId(v + 4, &vid)) return 0;
    const char* p = strstr(v + 8, "pid_");
    if (!p || !readId(p + 4, &pid)) {
        *out = vid;
        return 0;
    }
    *out = vid << 16 | pid;
    return 1;
}

// ---- character sets -------------------------------------------------------------

QvErrorCode iconv_convert(const char* fromCharset, const char* toCharset, const void* in, u32 inLen, void* out,
                          u32 outCap, u32* outUsed)
{
    // Zeroed before the checks, so a caller sees 0 on failure even when part of the output was
    // already written.
    if (outUsed) *outUsed = 0;
    if (!fromCharset || !toCharset || (!in && inLen) || (!out && outCap)) return QV_ERR_INVALID_PARAM;
    iconv_t cd = iconv_open(toCharset, fromCharset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return QV_ERR_INVALID_PARAM;
    char* src = const_cast<char*>(static_cast<const char*>(in));  // iconv does not write it
    size_t srcLeft = inLen;
    char* dst = static_cast<char*>(out);
    size_t dstLeft = outCap;
    QvErrorCode rc = QV_OK;
    // iconv reports failure as -1 with the reason in errno, which is read before iconv_close can
    // change it. The second call, with null input, flushes any shift sequence the target charset
    // still needs.
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1))
        rc = errno == E2BIG ? QV_ERR_BUFFER_TOO_SMALL : QV_ERR_INVALID_DATA;
    else if (iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1))
        rc = errno == E2BIG ? QV_ERR_BUFFER_TOO_SMALL : QV_ERR_INVALID_DATA;
    else if (srcLeft)
        rc = QV_ERR_INVALID_DATA;
    iconv_close(cd);
    if (rc == QV_OK && outUsed) *outUsed = static_cast<u32>(outCap - dstLeft);
    return rc;
}

QvErrorCode QvMultiByteToMultiByte(const char* text, u32 srcCp, u32 dstCp, char* out, u32* pLen)
{
    const char* from = CharsetOf(srcCp);
    const char* to = CharsetOf(dstCp);
    if (!text || !*text || !pLen || !from || !to) return QV_ERR_INVALID_PARAM;
    const size_t len = strlen(text);
    // Equal numbers take the plain copy; 0 and 65001 are different numbers and go through iconv
    // although both name UTF-8.
    if (srcCp == dstCp) {
        if (len >= UINT32_MAX) return QV_ERR_INVALID_LENGTH;
        return QvGetReturnData(text, static_cast<u32>(len + 1), out, pLen);
    }
    u32 estimate;
    if (!Estimate(len, &estimate)) return QV_ERR_INVALID_LENGTH;
    if (!out) {
        *pLen = estimate;
        return QV_OK;
    }
    u32 used = 0;
    // Converting len + 1 bytes takes the NUL along, so the output needs no separate terminator.
    const QvErrorCode rc = iconv_convert(from, to, text, static_cast<u32>(len + 1), out, *pLen, &used);
    if (rc == QV_ERR_BUFFER_TOO_SMALL) *pLen = estimate;
    if (rc == QV_OK) *pLen = used;  // the terminating NUL included
    return rc;
}

QvErrorCode QvMultiByteToWideChar(const char* text, u32 srcCp, wchar_t* out, u32* pLen)
{
    const char* from = CharsetOf(srcCp);
    if (!text || !*text || !pLen || !from) return QV_ERR_INVALID_PARAM;
    const size_t len = strlen(text);
    if (len >= UINT32_MAX / sizeof(wchar_t)) return QV_ERR_INVALID_LENGTH;
    const u32 need = static_cast<u32>(len + 1);  // never more characters than bytes
    if (!out) {
        *pLen = need;
        return QV_OK;
    }
    // Clamped so that cap * sizeof(wchar_t) fits 32 bits; a capacity above 1073741823 characters
    // is lowered, not refused.
    const u32 cap = *pLen > UINT32_MAX / sizeof(wchar_t) ? UINT32_MAX / sizeof(wchar_t) : *pLen;
    u32 used = 0;
    const QvErrorCode rc =
        iconv_convert(from, kWideCharset, text, need, out, static_cast<u32>(cap * sizeof(wchar_t)), &used);
    if (rc == QV_ERR_BUFFER_TOO_SMALL) *pLen = need;
    if (rc == QV_OK) *pLen = used / static_cast<u32>(sizeof(wchar_t));
    return rc;
}

QvErrorCode QvWideCharToMultiByte(const wchar_t* text, u32 dstCp, char* out, u32* pLen)
{
    const char* to = CharsetOf(dstCp);
    if (!text || !*text || !pLen || !to) return QV_ERR_INVALID_PARAM;
    const size_t len = wcslen(text);
    u32 estimate;
    if (!Estimate(len, &estimate)) return QV_ERR_INVALID_LENGTH;
    if (!out) {
        *pLen = estimate;
        return QV_OK;
    }
    u32 used = 0;
    // The Estimate test above also covers this product: (len + 1) * 4 is the same number as 4 *
    // len + 4.
    const QvErrorCode rc = iconv_convert(kWideCharset, to, text, static_cast<u32>((len + 1) * sizeof(wchar_t)),
                                         out, *pLen, &used);
    if (rc == QV_ERR_BUFFER_TOO_SMALL) *pLen = estimate;
    if (rc == QV_OK) *pLen = used;
    return rc;
}
