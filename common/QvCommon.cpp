#include "QvCommon.h"

#include "LinuxGlobalApi.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// ---- size-query convention -------------------------------------------------

QvErrorCode QvGetReturnCount(const void* src, u32 count, void* buf, u32* pCount, u32 elemSize)
{
    if (!pCount) return QV_ERR_INVALID_PARAM;
    if (!buf) {
        *pCount = count;
        return QV_OK;
    }
    if (*pCount < count) {
        *pCount = count;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    size_t bytes = static_cast<size_t>(count) * elemSize;
    if (bytes) {
        if (!src) return QV_ERR_INVALID_PARAM;
        memmove(buf, src, bytes);
    }
    *pCount = count;
    return QV_OK;
}

QvErrorCode QvGetReturnData(const void* src, u32 len, void* buf, u32* pLen)
{
    return QvGetReturnCount(src, len, buf, pLen, 1);
}

QvErrorCode QvGetReturnString(const void* src, u32 len, char* buf, u32* pLen)
{
    if (!pLen) return QV_ERR_INVALID_PARAM;
    if (len == UINT32_MAX) return QV_ERR_INVALID_LENGTH;
    const u32 need = len + 1;
    if (!buf) {
        *pLen = need;
        return QV_OK;
    }
    if (*pLen < need) {
        *pLen = need;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    if (len) {
        if (!src) return QV_ERR_INVALID_PARAM;
        memmove(buf, src, len);
    }
    buf[len] = '\0';
    *pLen = need;
    return QV_OK;
}

// ---- memory ----------------------------------------------------------------

QvErrorCode QvMemAlloc(void** out, const void* init, u32 size)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    // malloc(0) may answer null; callers treat every successful result as a
    // block they can free, so always hand out at least one byte.
    void* p = malloc(size ? size : 1);
    if (!p) {
        *out = nullptr;
        return QV_ERR_NO_MEMORY;
    }
    if (init && size)
        memcpy(p, init, size);
    else
        memset(p, 0, size ? size : 1);
    *out = p;
    return QV_OK;
}

QvErrorCode QvMemRealloc(void** block, u32* capacity, u32 size)
{
    if (!block || !capacity || size == 0) return QV_ERR_INVALID_PARAM;
    if (!*block) {
        QvErrorCode rc = QvMemAlloc(block, nullptr, size);
        if (rc == QV_OK) *capacity = size;
        return rc;
    }
    if (*capacity >= size) return QV_OK;
    // Callers grow buffers they are filling; keep what they already wrote
    // and hand out zeroed room beyond it.
    void* p = realloc(*block, size);
    if (!p) return QV_ERR_NO_MEMORY;
    memset(static_cast<u8*>(p) + *capacity, 0, size - *capacity);
    *block = p;
    *capacity = size;
    return QV_OK;
}

void QvMemFree(void** block)
{
    if (!block || !*block) return;
    free(*block);
    *block = nullptr;
}

void QvMemSafeClear(void* buf, u32 len)
{
    if (!buf || !len) return;
    OPENSSL_cleanse(buf, len);
}

void QvMemSet(void* buf, int value, size_t len)
{
    if (!buf || !len) return;
    volatile u8* p = static_cast<volatile u8*>(buf);
    const u8 v = static_cast<u8>(value);
    for (size_t i = 0; i < len; ++i) p[i] = v;
}

QvErrorCode QvMemCpy(void* dst, size_t dstLen, const void* src, size_t srcLen)
{
    if (srcLen == 0) return QV_OK;
    if (!dst) return QV_ERR_INVALID_PARAM;
    if (!src) {
        memset(dst, 0, dstLen);
        return QV_ERR_INVALID_DATA;
    }
    if (dstLen < srcLen) {
        memset(dst, 0, dstLen);
        return QV_ERR_INVALID_LENGTH;
    }
    memmove(dst, src, srcLen);
    return QV_OK;
}

u32 QvMemCmpValue(const void* data, int value, u32 len)
{
    if (!len) return 0;
    if (!data) return 0xFFFFFFFFu;
    const u8* p = static_cast<const u8*>(data);
    const u8 v = static_cast<u8>(value);
    for (u32 i = 0; i < len; ++i)
        if (p[i] != v) return 0xFFFFFFFFu;
    return 0;
}

void QvMemRev(void* buf, u32 len)
{
    if (!buf || len < 2) return;
    u8* p = static_cast<u8*>(buf);
    for (u32 i = 0, j = len - 1; i < j; ++i, --j) {
        u8 t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

void QvMemRevCpy(const void* src, void* dst, u32 len)
{
    if (!src || !dst || !len) return;
    if (src == dst) {
        QvMemRev(dst, len);
        return;
    }
    const u8* s = static_cast<const u8*>(src);
    u8* d = static_cast<u8*>(dst);
    for (u32 i = 0; i < len; ++i) d[i] = s[len - 1 - i];
}

void QvMemXor(const void* src, void* dst, u32 len)
{
    if (!src || !dst) return;
    const u8* s = static_cast<const u8*>(src);
    u8* d = static_cast<u8*>(dst);
    for (u32 i = 0; i < len; ++i) d[i] ^= s[i];
}

void QvMemNeg(void* buf, u32 len)
{
    if (!buf) return;
    u8* p = static_cast<u8*>(buf);
    for (u32 i = 0; i < len; ++i) p[i] = static_cast<u8>(~p[i]);
}

void* QvEndianConvert(void* buf, u16 width, u32 len)
{
    if (!buf || width == 0 || len == 0 || len % width) return nullptr;
    if (width == 1) return buf;
    u8* p = static_cast<u8*>(buf);
    for (u32 off = 0; off < len; off += width) QvMemRev(p + off, width);
    return p + len;
}

void QvStringReplaceChar(const char* src, char* dst)
{
    if (!src || !dst) return;
    for (; *src; ++src, ++dst) *dst = (*src == '/' || *src == '\\') ? 'A' : *src;
    *dst = '\0';
}

const char* QvCommonVersion() { return "6.4.0.2"; }

QvErrorCode QvOsSleep(u32 ms)
{
    Sleep(ms);
    return QV_OK;
}

// ---- atomics -------------------------------------------------------------------

u32 QvAtomicCASVal32(volatile u32* target, u32 expected, u32 desired)
{
    if (!target) return 0;
    __atomic_compare_exchange_n(target, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;  // on failure the builtin stored the value it found
}

u32 QvAtomicCAS32(volatile u32* target, u32 expected, u32 desired)
{
    if (!target) return 0;
    return __atomic_compare_exchange_n(target, &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 1
               : 0;
}

u32 QvAtomicAdd32(volatile u32* target, u32 n)
{
    return target ? __atomic_fetch_add(target, n, __ATOMIC_SEQ_CST) : 0;
}

u32 QvAtomicSub32(volatile u32* target, u32 n)
{
    return target ? __atomic_fetch_sub(target, n, __ATOMIC_SEQ_CST) : 0;
}

u32 QvAtomicGetLock(volatile u32* lock)
{
    if (!lock) return 0;
    while (!QvAtomicCAS32(lock, 0, 1)) QvOsSleep(10);
    return 1;
}

u32 QvAtomicReleaseLock(volatile u32* lock)
{
    if (!lock) return 0;
    return QvAtomicCAS32(lock, 1, 0);
}

// ---- random --------------------------------------------------------------------

namespace {

// libcrypto frees its locks and its random generator in an exit handler of
// its own, which it registers at its first start.  An application may end
// with exit() while its other threads are still inside the library, drawing
// random bytes or signing: under them that handler would pull the state
// away.  So libcrypto is started here, when the module is loaded and before
// anything else of it touches libcrypto, without that handler: its state
// then lives until the process is gone (the library's own objects are still
// released by its final calls).  libcrypto honours the request only at its
// first start in the process: an application that started it before it
// loaded the module keeps libcrypto's exit handler, and ending with threads
// inside libcrypto is then the application's own affair, as for any other
// user of its OpenSSL.
__attribute__((constructor(101))) void StartLibcryptoWithoutExitHandler()
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// RAND_bytes takes an int length; larger requests go in two calls.
bool FillFromPool(u8* p, u32 len)
{
    while (len) {
        const u32 n = len > 0x7FFFFFFFu ? 0x7FFFFFFFu : len;
        if (RAND_bytes(p, static_cast<int>(n)) != 1) return false;
        p += n;
        len -= n;
    }
    return true;
}

void PutBe32(u8* p, u32 v)
{
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

}  // namespace

QvErrorCode tinyRandBytes(void* buf, u32 len)
{
    if (!buf || !len) return QV_ERR_INVALID_PARAM;
    memset(buf, 0, len);
    return FillFromPool(static_cast<u8*>(buf), len) ? QV_OK : QV_ERR_RANDOM;
}

QvErrorCode tinyRandBytesEx(void* buf, u32 len)
{
    if (!buf || !len) return QV_ERR_INVALID_PARAM;
    memset(buf, 0, len);
    // Fresh process data mixed in before every draw: tick count, process id,
    // thread id and 32 bytes of the pool itself.
    u8 seed[48] = {};
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    PutBe32(seed, static_cast<u32>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000));
    PutBe32(seed + 4, static_cast<u32>(getpid()));
    PutBe32(seed + 8, static_cast<u32>(syscall(SYS_gettid)));
    (void)RAND_bytes(seed + 16, 32);
    RAND_seed(seed, sizeof seed);
    OPENSSL_cleanse(seed, sizeof seed);
    return FillFromPool(static_cast<u8*>(buf), len) ? QV_OK : QV_ERR_RANDOM;
}

QvErrorCode tinyRandSeed(const void* data, u32 len)
{
    if (!data || !len) return QV_ERR_INVALID_PARAM;
    RAND_seed(data, static_cast<int>(len > 0x7FFFFFFFu ? 0x7FFFFFFFu : len));
    return QV_OK;
}

void QvGetRand(void* buf, u32 len)
{
    if (!buf || !len) return;
    (void)tinyRandBytesEx(buf, len);
}

void QvGetRandNoZero(void* buf, u32 len)
{
    if (!buf || !len) return;
    u8* p = static_cast<u8*>(buf);
    (void)tinyRandBytesEx(p, len);
    for (u32 i = 0; i < len; ++i) {
        while (p[i] == 0) {
            if (tinyRandBytes(p + i, 1) != QV_OK) p[i] = 1;  // never hand back a zero
        }
    }
}

void QvGetRandCount(u8* buf, u32 count)
{
    count &= 0xFF;
    if (!buf || !count) return;
    u8 seed[16];
    if (tinyRandBytesEx(seed, sizeof seed) == QV_OK) tinyRandSeed(seed, sizeof seed);
    for (u32 i = 0; i < count; ++i) buf[i] = static_cast<u8>(i + 1);
    // Fisher-Yates with rejection sampling: "byte mod i" alone would favour
    // the low values whenever i does not divide 256.
    for (u32 i = count; i >= 2; --i) {
        const u32 limit = 256 - (256 % i);
        u8 r = 0;
        do {
            if (tinyRandBytes(&r, 1) != QV_OK) return;
        } while (r >= limit);
        const u32 j = r % i;
        if (j != i - 1) {
            u8 t = buf[i - 1];
            buf[i - 1] = buf[j];
            buf[j] = t;
        }
    }
}

// ---- hooks, logging, debug -----------------------------------------------------------
// Logging writes nothing in this build: the entry points exist so callers
// need no conditional code, and no secret can reach a log.

void QvCommonHookEnter() {}
void QvCommonHookLeave() {}
void QvLogInit() {}
void QvLogFinal() {}
void QvLogEx(u32, const char*, ...) {}
void QvLogExW(u32, const wchar_t*, ...) {}
void QvLogByteArrayEx(u32, const char*, const void*, u32) {}
u32 QvLogSetParam(u32, u32) { return 0; }

void QvDebugPrint(const char* text)
{
    if (text) fputs(text, stdout);
}

void QvDebugPrintCode(const char* text, u32 code)
{
    printf("%s%08X", text ? text : "", code);
}

void QvDebugDumpBytes(const char* caption, const void* bytes, u32 count)
{
    printf("%s\n", caption ? caption : "");
    if (!bytes) return;
    const u8* p = static_cast<const u8*>(bytes);
    char line[512];
    for (u32 off = 0; off < count; off += 32) {
        const u32 n = count - off < 32 ? count - off : 32;
        for (u32 i = 0; i < n; ++i) snprintf(line + 2 * i, 3, "%02X", p[off + i]);
        line[2 * n] = '\0';
        printf("%s\n", line);
    }
}
