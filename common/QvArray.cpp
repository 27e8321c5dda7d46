/*
 * Keeps appended pieces back to back in one heap block and counts them, without recording where
 * each piece begins; callers that remove a piece must know its length. Appending replaces the
 * block when room runs out, so pointers from QvArrayGetData hold only until the next append or
 * release. Removal closes the gap in place, and each change to the contents writes the zero guard
 * again behind the used bytes.
 */
#include "QvArray.h"

#include <climits>
#include <cstring>

#include "QvCommon.h"

namespace {
constexpr u32 kGuard = 2;      // zero bytes kept after the used ones
constexpr u32 kBigStep = 4096;
}  // namespace

// Sets no field itself: the empty array relies on QvMemAlloc handing back zeroed memory.
QvErrorCode QvArrayInit(BlkArrayTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    return QvMemAlloc(reinterpret_cast<void**>(out), nullptr, sizeof(BlkArrayTag));
}

QvErrorCode QvArrayAssureInit(BlkArrayTag** pp)
{
    if (!pp) return QV_ERR_INVALID_PARAM;
    return *pp ? QV_OK : QvArrayInit(pp);
}

// data must not point into this array, since growing frees the old block before data is copied. An
// empty piece still counts, and on a new array it allocates a block holding just the guard.
QvErrorCode QvArrayAppend(BlkArrayTag* a, const void* data, u32 len)
{
    if (!a || (!data && len)) return QV_ERR_INVALID_PARAM;
    if (static_cast<u64>(a->capacity) - a->used < static_cast<u64>(len) + kGuard) {
        // The step is ten times the piece, capped at 4096, and does not shrink below the
        // remembered one. A first piece of 5 bytes gives capacity 50; one of 410 gives 4096; one
        // of 5000 exceeds the step, so the growth is 5000.
        u32 step = a->growStep;
        if (len > kBigStep - 1 || 10ull * len > kBigStep - 1)
            step = kBigStep;
        else if (10 * len > step)
            step = 10 * len;
        const u32 growth = step > len ? step : len;
        const u64 newCap = static_cast<u64>(a->capacity) + growth;
        if (newCap + kGuard > UINT32_MAX) return QV_ERR_NO_MEMORY;
        void* block = nullptr;
        if (QvMemAlloc(&block, nullptr, static_cast<u32>(newCap + kGuard)) != QV_OK) return QV_ERR_NO_MEMORY;
        if (a->used) memcpy(block, a->data, a->used);
        QvMemFree(&a->data);
        a->data = static_cast<u8*>(block);
        a->capacity = static_cast<u32>(newCap);
        a->growStep = step;
    }
    if (len) memcpy(a->data + a->used, data, len);
    a->used += len;
    a->data[a->used] = 0;
    a->data[a->used + 1] = 0;
    a->count++;
    return QV_OK;
}

u8* QvArrayGetData(BlkArrayTag* a) { return a ? a->data : nullptr; }
u32 QvArrayGetSize(BlkArrayTag* a) { return a ? a->used : 0; }
u32 QvArrayGetCount(BlkArrayTag* a) { return a ? a->count : 0; }

QvErrorCode QvArrayRemoveData(BlkArrayTag* a, u32 pos, u32 len)
{
    // Comparing with used - pos instead of adding pos + len keeps a huge len from wrapping round.
    if (!a || pos >= a->used || a->used - pos < len) return QV_ERR_INVALID_PARAM;
    const u32 tail = a->used - pos - len;
    memmove(a->data + pos, a->data + pos + len, tail);
    a->used -= len;
    // Wipes the vacated tail together with the old guard: removing 3 of 10 bytes clears offsets 7
    // to 11.
    memset(a->data + a->used, 0, len + kGuard);
    if (a->count) a->count--;
    return QV_OK;
}

QvErrorCode QvArrayRemoveElement(BlkArrayTag* a, const void* at, u32 len)
{
    if (!a) return QV_ERR_INVALID_HANDLE;
    if (!a->count) return QV_ERR_NOT_FOUND;
    const u8* p = static_cast<const u8*>(at);
    // The element is named by its address inside the block, which becomes an offset below.
    if (!p || !a->data || p < a->data || p >= a->data + a->used) return QV_ERR_INVALID_PARAM;
    return QvArrayRemoveData(a, static_cast<u32>(p - a->data), len);
}

QvErrorCode QvArrayRemoveHead(BlkArrayTag* a, void* dst, u32 len)
{
    if (!a) return QV_ERR_INVALID_HANDLE;
    if (!a->count) return QV_ERR_NOT_FOUND;
    if (len > a->used) return QV_ERR_INVALID_PARAM;
    // Returns before the removal, which would otherwise lower the count for nothing taken.
    if (!len) return QV_OK;
    if (dst) memcpy(dst, a->data, len);
    return QvArrayRemoveData(a, 0, len);
}

QvErrorCode QvArrayClear(BlkArrayTag* a)
{
    if (!a) return QV_ERR_INVALID_PARAM;
    // The block, its capacity and the growth step stay for reuse.
    if (a->data) memset(a->data, 0, static_cast<size_t>(a->used) + kGuard);
    a->used = 0;
    a->count = 0;
    return QV_OK;
}

QvErrorCode QvArrayRelease(BlkArrayTag* a)
{
    if (!a) return QV_OK;
    // Covers the whole capacity, not just the used bytes.
    if (a->data) QvMemSafeClear(a->data, a->capacity + kGuard);  // may have held PINs or names
    QvMemFree(&a->data);
    QvMemSafeClear(a, sizeof *a);
    QvMemFree(&a);
    return QV_OK;
}

QvErrorCode QvArrayReleaseEx(BlkArrayTag** pp)
{
    if (!pp) return QV_OK;
    // QvArrayRelease gets only a copy of the pointer, so the caller's own is nulled here.
    QvArrayRelease(*pp);
    *pp = nullptr;
    return QV_OK;
}
