// Core functions every other module stands on: the size-query convention,
// memory and byte-buffer helpers, 32-bit atomics and a spin lock, the random
// source, and the (silent) logging entry points.
#pragma once
#include <new>
#include <type_traits>
#include <utility>

#include "QvErrors.h"
#include "QvTypes.h"

// ---- size-query convention -------------------------------------------------
// Output buffer absent: the needed length is stored and 0 returned.  Capacity
// too small: the needed length is stored and QV_ERR_BUFFER_TOO_SMALL returned,
// the buffer untouched.  Otherwise the data is copied.
QvErrorCode QvGetReturnCount(const void* src, u32 count, void* buf, u32* pCount, u32 elemSize);
QvErrorCode QvGetReturnData(const void* src, u32 len, void* buf, u32* pLen);
// Needs len + 1 bytes: the text and a terminating NUL.
QvErrorCode QvGetReturnString(const void* src, u32 len, char* buf, u32* pLen);

// ---- memory ----------------------------------------------------------------
QvErrorCode QvMemAlloc(void** out, const void* init, u32 size);
// Grows *block to at least size bytes, keeping its content; new bytes are zero.
QvErrorCode QvMemRealloc(void** block, u32* capacity, u32 size);
void QvMemFree(void** block);
template <typename T> inline void QvMemFree(T** block) { QvMemFree(reinterpret_cast<void**>(block)); }
// Wipes in a way the compiler cannot drop (for PINs, keys, plaintext).
void QvMemSafeClear(void* buf, u32 len);
void QvMemSet(void* buf, int value, size_t len);
QvErrorCode QvMemCpy(void* dst, size_t dstLen, const void* src, size_t srcLen);
u32 QvMemCmpValue(const void* data, int value, u32 len);
void QvMemRev(void* buf, u32 len);
void QvMemRevCpy(const void* src, void* dst, u32 len);
void QvMemXor(const void* src, void* dst, u32 len);
void QvMemNeg(void* buf, u32 len);
void* QvEndianConvert(void* buf, u16 width, u32 len);
void QvStringReplaceChar(const char* src, char* dst);
const char* QvCommonVersion();
QvErrorCode QvOsSleep(u32 ms);

// A process-wide object of the library that static destruction at exit
// leaves alone.  An application may call the library's final functions
// (C_Finalize, C_CloseAllSessions, SlotLibFinal, SKF_DisConnectDev) from its
// own exit handler, and the library's unload action runs after every exit
// handler.  Both may come after the destructors the library registered for
// exit: all of them when the handler was registered before the library was
// loaded, those of objects made at the first calls when it was registered
// after.  An object they can reach is therefore built in place at its first
// use and never destroyed; the final function that ends its use releases
// what it holds (wiping what is secret), so that a library unloaded after
// its final leaves nothing behind.
template <class T>
class QvNoDestroy {
    static_assert(!std::is_array_v<T>, "hold a std::array: placement new of an array may need more room");

public:
    template <class... Args>
    explicit QvNoDestroy(Args&&... args)
    {
        new (storage_) T(std::forward<Args>(args)...);
    }
    QvNoDestroy(const QvNoDestroy&) = delete;
    QvNoDestroy& operator=(const QvNoDestroy&) = delete;

    T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() { return &**this; }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};
namespace qv_no_destroy_check {
struct Owner {
    ~Owner();
};
static_assert(std::is_trivially_destructible_v<QvNoDestroy<Owner>>, "nothing held is registered to run at exit");
}  // namespace qv_no_destroy_check

// Empties a container and gives back the room it kept (clear() keeps it).
template <class Container>
void QvReleaseStorage(Container& c)
{
    Container().swap(c);
}

// ---- atomics (full barrier) ------------------------------------------------
u32 QvAtomicCASVal32(volatile u32* target, u32 expected, u32 desired);
u32 QvAtomicCAS32(volatile u32* target, u32 expected, u32 desired);
u32 QvAtomicAdd32(volatile u32* target, u32 n);
u32 QvAtomicSub32(volatile u32* target, u32 n);
u32 QvAtomicGetLock(volatile u32* lock);
u32 QvAtomicReleaseLock(volatile u32* lock);

// ---- random ------------------------------------------------------------------
QvErrorCode tinyRandBytes(void* buf, u32 len);
QvErrorCode tinyRandBytesEx(void* buf, u32 len);
QvErrorCode tinyRandSeed(const void* data, u32 len);
void QvGetRand(void* buf, u32 len);
void QvGetRandNoZero(void* buf, u32 len);
// A uniformly random permutation of 1..(count & 0xFF), one byte each.
void QvGetRandCount(u8* buf, u32 count);

// ---- hooks, logging, debug ------------------------------------------------------
void QvCommonHookEnter();
void QvCommonHookLeave();
void QvLogInit();
void QvLogFinal();
void QvLogEx(u32 level, const char* fmt, ...);
void QvLogExW(u32 level, const wchar_t* fmt, ...);
void QvLogByteArrayEx(u32 level, const char* caption, const void* data, u32 len);
u32 QvLogSetParam(u32 param, u32 value);
void QvDebugPrint(const char* text);
void QvDebugPrintCode(const char* text, u32 code);
void QvDebugDumpBytes(const char* caption, const void* bytes, u32 count);
