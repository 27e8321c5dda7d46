// The Slot client's binding, reference count and process lock.
#include "slot/SlotClient.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "common/LinuxGlobalApi.h"
#include "common/QvErrors.h"
#include "common/QvMutex.h"
#include "crypto/QvCommonLib.h"
#include "slot/SlotLib.h"

namespace {

// Size word 0 while unbound.  Wrappers read it without the lock, as they
// may: binding and unbinding happen under the lock and only at the first
// init and the last final, which callers must not overlap with calls.
BlkSlotFunListTag gs_blkSlotFunList;
u32 gs_u4LibRefCount;
u32 gs_u4LibIsHandling;  // pid of the holder, 0 when free
// The library never starts the monitor; a final still ends one that a
// caller started through this handle.
BlkThreadTag* volatile gs_hMonitorThread;

void Sleep10ms()
{
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

void Unbind() { __atomic_store_n(&gs_blkSlotFunList.size, 0u, __ATOMIC_RELEASE); }

// The process whose state the client holds; a fork handler compares it.
u32 gs_u4OwnerPid;

struct LockHold {
    LockHold() { _SlotLibGetLock(); }
    ~LockHold() { _SlotLibReleaseLock(); }
};

}  // namespace

void _SlotLibGetLock() { QvSpinLock(&gs_u4LibIsHandling); }

void _SlotLibReleaseLock() { QvSpinUnlock(&gs_u4LibIsHandling); }

void XSlotForgetAfterFork()
{
    const u32 self = static_cast<u32>(getpid());
    if (__atomic_load_n(&gs_u4OwnerPid, __ATOMIC_ACQUIRE) == self) return;  // forgotten already
    Unbind();
    gs_u4LibRefCount = 0;
    gs_u4LibIsHandling = 0;
    // A monitor a caller started ran in the parent: no thread of it exists here.
    gs_hMonitorThread = nullptr;
    SlotForgetAfterFork();
    __atomic_store_n(&gs_u4OwnerPid, self, __ATOMIC_RELEASE);
}

namespace {
struct ForkHandler {
    ForkHandler()
    {
        gs_u4OwnerPid = static_cast<u32>(getpid());
        pthread_atfork(nullptr, nullptr, XSlotForgetAfterFork);
    }
} gs_forkHandler;
}  // namespace

const BlkSlotFunListTag* XSlotBoundList()
{
    return __atomic_load_n(&gs_blkSlotFunList.size, __ATOMIC_ACQUIRE) ? &gs_blkSlotFunList : nullptr;
}

u32 XSlotLibInitFrom(PFN_SlotGetFunctionList getList)
{
    QvCommonLibInit();  // one reference per call, returned by each final
    LockHold hold;
    if (gs_blkSlotFunList.size == 0) {
        BlkSlotFunListTag fresh;
        memset(&fresh, 0, sizeof fresh);
        fresh.size = kSlotFunListSize;
        fresh.version = kSlotFunListVersion;
        if (!getList) return SLOT_ERR_NO_FUNCTION;
        if (u32 rc = getList(&fresh)) return rc;
        const u32 size = fresh.size;
        fresh.size = 0;
        memcpy(&gs_blkSlotFunList, &fresh, sizeof fresh);
        // A list shorter than ours (an older library) still binds: its missing
        // entries read as null and answer "no entry".
        __atomic_store_n(&gs_blkSlotFunList.size, size ? size : kSlotFunListSize, __ATOMIC_RELEASE);
    }
    if (gs_u4LibRefCount > 0) {
        ++gs_u4LibRefCount;
        return 0;
    }
    auto init = reinterpret_cast<u32 (*)()>(gs_blkSlotFunList.entries[kXEntry_SlotLibInit - 1]);
    if (!init) return SLOT_ERR_NO_FUNCTION;
    if (u32 rc = init()) return rc;
    gs_hMonitorThread = nullptr;
    gs_u4LibRefCount = 1;
    return 0;
}

u32 XSlotLibInit() { return XSlotLibInitFrom(&SlotGetFunctionList); }

u32 XSlotLibFinal()
{
    u32 rc = 0;
    {
        LockHold hold;
        if (gs_u4LibRefCount > 1) {
            --gs_u4LibRefCount;
        } else if (gs_u4LibRefCount == 1) {
            auto fin = reinterpret_cast<u32 (*)()>(gs_blkSlotFunList.entries[kXEntry_SlotLibFinal - 1]);
            if (BlkThreadTag* monitor = gs_hMonitorThread) {
                gs_hMonitorThread = nullptr;
                QvThreadEnd(monitor);
            }
            rc = fin ? fin() : SLOT_ERR_NO_FUNCTION;
            // A failing final keeps the client bound with one user, so a later
            // final retries it.
            if (rc == 0) {
                gs_u4LibRefCount = 0;
                Unbind();
            }
        }
    }
    QvCommonLibRelease();
    return rc;
}

long ThreadMonitorProc(void* handleSlot)
{
    // The handle is stored by whoever started us, possibly after we run.
    auto slot = static_cast<BlkThreadTag* volatile*>(handleSlot);
    BlkThreadTag* self = nullptr;
    while (!(self = *slot)) Sleep10ms();
    QvThreadSetState(self, QV_THREAD_RUNNING);
    while (!QvThreadShouldExit(self)) {
        u32 slots[32];
        u32 count = 32;
        if (XSlotList(1u, slots, &count) == 0)
            for (u32 i = 0; i < count && i < 32; ++i) XSlotGetEvent(slots[i], static_cast<u32*>(nullptr));
        for (int i = 0; i < 20 && !QvThreadShouldExit(self); ++i) Sleep10ms();
    }
    QvThreadSetState(self, QV_THREAD_ENDED);
    return 0;
}

void xslot_detail::WriteTokenInfoHeader(void* info)
{
    const u32 header[2] = {588, 2};
    memcpy(info, header, sizeof header);
}

u32 XSlotUiVerifyPinDefaultMode(u32 slotId, u32 pinType, u32 value)
{
    const u32 mode[2] = {0, value};
    return XSlotUiVerifyPin(slotId, pinType, mode);
}
