/*
 * Guards around C library string and memory calls; nothing is kept between calls. Where there is
 * real logic, the byte and character variants share one body: the two memory comparisons go
 * through CompareRanges, and the narrow and wide copies through CopyString. Concatenation finds
 * the end of the destination and then is a copy into the room left. The wide memory functions turn
 * character counts into byte counts and hand on to the byte versions.
 */
#include "QvSafeStr.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "QvCommon.h"

namespace {

template <typename Eq>
int CompareRanges(const void* a, int aLen, const void* b, int bLen, Eq upper)
{
    // Null and negative lengths become 0 here, so the loop below never reads through a null
    // pointer. With both lengths positive, aLen - bLen cannot overflow either.
    if (!a || aLen < 0) aLen = 0;
    if (!b || bLen < 0) bLen = 0;
    if (aLen == 0 && bLen == 0) return 0;
    if (aLen == 0) return -1;
    if (bLen == 0) return 1;
    const u8* pa = static_cast<const u8*>(a);
    const u8* pb = static_cast<const u8*>(b);
    const int n = aLen < bLen ? aLen : bLen;
    for (int i = 0; i < n; ++i)
        if (upper(pa[i]) != upper(pb[i])) return static_cast<int>(pa[i]) - static_cast<int>(pb[i]);
    return aLen - bLen;
}

// The C library's case tables cover EOF and -128..255; leave the rest alone.
template <typename F>
wchar_t MapWide(wchar_t c, F map)
{
    // Widened to a signed type first, so the range test works whether wchar_t is signed or
    // unsigned.
    const long long v = static_cast<long long>(c);
    if (v < -128 || v > 255) return c;
    return static_cast<wchar_t>(map(static_cast<int>(v)));
}

}  // namespace

int QvMemCmp(const void* a, int aLen, const void* b, int bLen)
{
    return CompareRanges(a, aLen, b, bLen, [](u8 c) { return c; });
}

// The lambda takes a u8, so toupper sees 0 to 255 and never a negative value.
int QvMemICmp(const void* a, int aLen, const void* b, int bLen)
{
    return CompareRanges(a, aLen, b, bLen, [](u8 c) { return toupper(c); });
}

size_t QvStrlen(const char* s) { return s ? strlen(s) : 0; }
size_t QvWcslen(const wchar_t* s) { return s ? wcslen(s) : 0; }
u32 QvStrnlen(const char* s, u32 max) { return (s && max) ? static_cast<u32>(strnlen(s, max)) : 0; }
u32 QvWcsnlen(const wchar_t* s, u32 max) { return (s && max) ? static_cast<u32>(wcsnlen(s, max)) : 0; }

// The first call passes s, later ones pass null and continue from *context. *context is read only
// when s is null, so it need not be set before the first call; null in both is refused because
// there is nothing to continue. strtok_r writes zero bytes into s.
char* QvStrTok(char* s, const char* delims, char** context)
{
    if (!context || !delims) return nullptr;
    if (!s && !*context) return nullptr;
    return strtok_r(s, delims, context);
}

int QvMemMove(void* dst, size_t capacity, const void* src, size_t len)
{
    // Tested before the pointers: moving nothing succeeds even with null arguments. A destination
    // that is too small is left untouched, not partly filled.
    if (len == 0) return 1;
    if (!dst || !src || capacity < len) return 0;
    memmove(dst, src, len);
    return 1;
}

int QvWMemMove(wchar_t* dst, size_t capacity, const wchar_t* src, size_t count)
{
    // Keeps the byte counts from wrapping. With a 4-byte wchar_t and 64-bit size_t, a count of
    // 2^62 would become 0 bytes and be reported as a success.
    if (capacity > SIZE_MAX / sizeof(wchar_t) || count > SIZE_MAX / sizeof(wchar_t)) return 0;
    return QvMemMove(dst, capacity * sizeof(wchar_t), src, count * sizeof(wchar_t));
}

int QvMemCopy(void* dst, size_t capacity, const void* src, size_t len)
{
    return QvMemCpy(dst, capacity, src, len) == QV_OK ? 1 : 0;
}

int QvWMemCopy(wchar_t* dst, size_t capacity, const wchar_t* src, size_t count)
{
    if (capacity > SIZE_MAX / sizeof(wchar_t) || count > SIZE_MAX / sizeof(wchar_t)) return 0;
    return QvMemCopy(dst, capacity * sizeof(wchar_t), src, count * sizeof(wchar_t));
}

char* QvStrUpper(char* s, size_t capacity)
{
    if (!s || !capacity) return s;
    // Bounded by capacity, so an unterminated buffer is converted up to its end and no further.
    // The u8 cast matters because toupper is undefined for negative char values other than EOF.
    const size_t n = strnlen(s, capacity);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(toupper(static_cast<u8>(s[i])));
    return s;
}

char* QvStrLower(char* s, size_t capacity)
{
    if (!s || !capacity) return s;
    const size_t n = strnlen(s, capacity);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(tolower(static_cast<u8>(s[i])));
    return s;
}

wchar_t* QvWcsUpper(wchar_t* s, size_t capacity)
{
    if (!s || !capacity) return s;
    const size_t n = wcsnlen(s, capacity);
    // MapWide leaves characters above 255 as they are, so only the low range changes case.
    for (size_t i = 0; i < n; ++i) s[i] = MapWide(s[i], [](int c) { return toupper(c); });
    return s;
}

wchar_t* QvWcsLower(wchar_t* s, size_t capacity)
{
    if (!s || !capacity) return s;
    const size_t n = wcsnlen(s, capacity);
    for (size_t i = 0; i < n; ++i) s[i] = MapWide(s[i], [](int c) { return tolower(c); });
    return s;
}

int QvStrCmp(const char* a, const char* b) { return strcmp(a ? a : "", b ? b : ""); }
int QvWcsCmp(const wchar_t* a, const wchar_t* b) { return wcscmp(a ? a : L"", b ? b : L""); }
int QvStrICmp(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }
int QvWcsICmp(const wchar_t* a, const wchar_t* b) { return wcscasecmp(a ? a : L"", b ? b : L""); }

namespace {

// Picks strnlen or wcsnlen by character type, which lets the copy and concatenate templates be
// written once.
template <typename C>
size_t Length(const C* s, size_t max);
template <>
size_t Length<char>(const char* s, size_t max) { return strnlen(s, max); }
template <>
size_t Length<wchar_t>(const wchar_t* s, size_t max) { return wcsnlen(s, max); }

// Copies what fits and always terminates once the arguments pass. With capacity 4, "abc" has len
// 3, is copied whole and returns 1; "abcdef" measures 4, so n is 3, dst becomes "abc" and the
// result is 0. memmove allows the two to overlap.
template <typename C>
int CopyString(C* dst, size_t capacity, const C* src)
{
    if (!dst || !src || !capacity) return 0;
    const size_t len = Length(src, capacity);  // stops at capacity: src may be longer
    const size_t n = len < capacity ? len : capacity - 1;
    memmove(dst, src, n * sizeof(C));
    dst[n] = 0;
    return n == len ? 1 : 0;
}

template <typename C>
int CatString(C* dst, size_t capacity, const C* src)
{
    if (!dst || !src || !capacity) return 0;
    if (src[0] == 0) return 1;
    // Leaves at least one character of room for CopyString's terminator. With capacity 8 and
    // "hello" in dst, used is 5 and 3 remain: appending "abc" stores "ab" and returns 0.
    const size_t used = Length(dst, capacity);
    if (used >= capacity) return 0;  // not terminated inside its capacity
    return CopyString(dst + used, capacity - used, src);
}

}  // namespace

int QvStrCopy(char* dst, size_t capacity, const char* src) { return CopyString(dst, capacity, src); }
int QvWcsCopy(wchar_t* dst, size_t capacity, const wchar_t* src) { return CopyString(dst, capacity, src); }
int QvStrCat(char* dst, size_t capacity, const char* src) { return CatString(dst, capacity, src); }
int QvWcsCat(wchar_t* dst, size_t capacity, const wchar_t* src) { return CatString(dst, capacity, src); }

int QvStrVPrintf(char* buf, size_t capacity, const char* fmt, va_list ap)
{
    if (!buf || !fmt || !capacity) return 0;
    const int n = vsnprintf(buf, capacity, fmt, ap);
    // vsnprintf returns the length the full text needs, so n equal to capacity is already
    // truncation. "12345" into 4 bytes gives n = 5, leaves "123" and returns 0; a format error
    // leaves an empty string.
    if (n < 0 || static_cast<size_t>(n) >= capacity) {
        buf[capacity - 1] = '\0';
        if (n < 0) buf[0] = '\0';
        return 0;
    }
    return 1;
}

int QvStrPrintf(char* buf, size_t capacity, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int r = QvStrVPrintf(buf, capacity, fmt, ap);
    va_end(ap);
    return r;
}

int QvWcsVPrintf(wchar_t* buf, size_t capacity, const wchar_t* fmt, va_list ap)
{
    if (!buf || !fmt || !capacity) return 0;
    // Set beforehand so that a call failing before it writes anything still leaves an empty
    // string.
    buf[0] = L'\0';
    const int n = vswprintf(buf, capacity, fmt, ap);
    // vswprintf reports truncation as -1; what it wrote is kept, terminated.
    if (n < 0) buf[capacity - 1] = L'\0';
    return 1;
}

int QvWcsPrintf(wchar_t* buf, size_t capacity, const wchar_t* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int r = QvWcsVPrintf(buf, capacity, fmt, ap);
    va_end(ap);
    return r;
}
