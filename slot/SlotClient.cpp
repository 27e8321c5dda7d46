// The Slot client's binding, reference count, process lock and monitor
// thread.  Built into the library (which binds its own list) and into the
// manager (which binds the list of the library it loads).
#include "slot/SlotClient.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/LinuxGlobalApi.h"
#include "common/QvErrors.h"
#include "common/QvCommon.h"
#include "common/QvFile.h"
#include "common/QvMutex.h"
#include "crypto/QvCommonLib.h"

// The Slot layer below the client where the client is part of the library.
// The manager, which only loads the library, has none of its own (the
// loaded library's own copy of this client forgets its layer there), so the
// reference is weak and null in the manager.
void SlotForgetAfterFork() __attribute__((weak));

namespace {

// Size word 0 while unbound.  Wrappers read it without the lock, as they
// may: binding and unbinding happen under the lock and only at the first
// init and the last final, which callers must not overlap with calls.
BlkSlotFunListTag gs_blkSlotFunList;
// The library the list came from, when the client loaded one.
void* volatile gs_hSlotModule;
u32 gs_u4LibRefCount;
u32 gs_u4LibIsHandling;  // pid of the holder, 0 when free
BlkThreadTag* volatile gs_hMonitorThread;
std::atomic<bool> gs_bStopMonitor{false};
// Up to 30 s for the monitor's last scan before it is ended by force.
constexpr int kMonitorStopWaits = 3000;

// The process whose state the fork handler last forgot, so that it forgets
// once per child however many handlers call it; 0 before any fork (no
// process has id 0, so the first child always forgets).
u32 gs_u4OwnerPid;

void Sleep10ms() { QvOsSleep(10); }

struct LockHold {
    LockHold() { _SlotLibGetLock(); }
    ~LockHold() { _SlotLibReleaseLock(); }
};

u32 CallEntry(u32 entry)
{
    auto fn = reinterpret_cast<u32 (*)()>(gs_blkSlotFunList.entries[entry - 1]);
    return fn ? fn() : SLOT_ERR_NO_FUNCTION;
}

// Lets the list go, and the library it came from.
void Unbind()
{
    __atomic_store_n(&gs_blkSlotFunList.size, 0u, __ATOMIC_RELEASE);
    if (void* module = gs_hSlotModule) {
        gs_hSlotModule = nullptr;
        dlclose(module);
    }
}

// The getter of the source: the one given, or the one the library at its
// path exports (loaded here, once, and unloaded again when it has none).
u32 FindGetter(const XSlotSource& source, PFN_SlotGetFunctionList* getList)
{
    *getList = source.getList;
    if (!source.library) return *getList ? 0 : SLOT_ERR_NO_FUNCTION;
    // dlopen would open a FIFO named as the library and wait for a writer
    // for good: anything but a regular file is a library that is not there.
    // (Whoever can swap the entry in between could replace the library.)
    if (!gs_hSlotModule && !QvFileIsRegularA(source.library)) return QV_ERR_NOT_FOUND;
    if (!gs_hSlotModule) gs_hSlotModule = dlopen(source.library, RTLD_NOW | RTLD_LOCAL);
    if (!gs_hSlotModule) return QV_ERR_NOT_FOUND;
    *getList = reinterpret_cast<PFN_SlotGetFunctionList>(dlsym(gs_hSlotModule, "SlotGetFunctionList"));
    return *getList ? 0 : QV_ERR_NOT_FOUND;
}

// Fills the list once.
u32 Bind(const XSlotSource& source)
{
    if (gs_blkSlotFunList.size != 0) return 0;
    PFN_SlotGetFunctionList getList = nullptr;
    u32 rc = FindGetter(source, &getList);
    BlkSlotFunListTag fresh;
    memset(&fresh, 0, sizeof fresh);
    fresh.size = kSlotFunListSize;
    fresh.version = kSlotFunListVersion;
    if (rc == 0) rc = getList(&fresh);
    if (rc) {
        Unbind();
        return rc;
    }
    // Whatever size the getter wrote back, only our own record is read; a
    // list shorter than ours (an older library) still binds, its missing
    // entries reading as null and answering "no entry".
    fresh.size = 0;
    memcpy(&gs_blkSlotFunList, &fresh, sizeof fresh);
    __atomic_store_n(&gs_blkSlotFunList.size, kSlotFunListSize, __ATOMIC_RELEASE);
    return 0;
}

// Registers the callback and starts the monitor thread.
u32 StartMonitor(const XSlotSource& source)
{
    if (u32 rc = XSlotRegDevEventCallback(source.callbackIndex, 1u, source.callback)) return rc;
    BlkThreadTag* thread = nullptr;
    gs_bStopMonitor = false;
    if (u32 rc = QvThreadBegin(&ThreadMonitorProc, const_cast<BlkThreadTag**>(&gs_hMonitorThread), &thread))
        return rc;
    gs_hMonitorThread = thread;
    return 0;
}

// Asks the monitor to stop and gives a slow scan its time: a scan on a
// loaded machine can outlast QvThreadEnd's grace, and a thread cancelled
// inside the library leaves the locks it holds taken, so QvThreadEnd only
// joins a thread that has ended.  The handle is cleared only then: the
// thread reads its own handle from there when it starts.
void StopMonitor()
{
    BlkThreadTag* monitor = gs_hMonitorThread;
    if (!monitor) return;
    gs_bStopMonitor = true;
    for (int i = 0; i < kMonitorStopWaits && QvThreadGetState(monitor) != QV_THREAD_ENDED; ++i) Sleep10ms();
    QvThreadEnd(monitor);
    gs_hMonitorThread = nullptr;
}

u32 InitLocked(const XSlotSource& source)
{
    u32 rc = Bind(source);
    if (rc == 0 && gs_u4LibRefCount > 0) {
        ++gs_u4LibRefCount;
        return 0;
    }
    if (rc == 0) rc = CallEntry(kXEntry_SlotLibInit);
    if (rc == 0 && source.callback) {
        rc = StartMonitor(source);
        if (rc) CallEntry(kXEntry_SlotLibFinal);  // a missing entry is skipped; the start's failure stands
    }
    if (rc == 0) {
        gs_u4LibRefCount = 1;
        return 0;
    }
    // The list stays bound after a failed start of the layer, so a later
    // call retries it.
    if (source.callback) XSlotRegDevEventCallback(source.callbackIndex, 0u, source.callback);
    return rc;
}

}  // namespace

void _SlotLibGetLock() { QvSpinLock(&gs_u4LibIsHandling); }

void _SlotLibReleaseLock() { QvSpinUnlock(&gs_u4LibIsHandling); }

void XSlotForgetAfterFork()
{
    const u32 self = static_cast<u32>(getpid());
    if (__atomic_load_n(&gs_u4OwnerPid, __ATOMIC_ACQUIRE) == self) return;  // forgotten already
    // The parent's mapping of a loaded library is the child's too: it stays
    // mapped, unreferenced, rather than be unloaded under a fork handler.
    gs_hSlotModule = nullptr;
    Unbind();
    gs_u4LibRefCount = 0;
    gs_u4LibIsHandling = 0;
    // A monitor thread ran in the parent: no thread of it exists here.
    gs_hMonitorThread = nullptr;
    if (SlotForgetAfterFork) SlotForgetAfterFork();
    __atomic_store_n(&gs_u4OwnerPid, self, __ATOMIC_RELEASE);
}

namespace {
struct ForkHandler {
    ForkHandler() { pthread_atfork(nullptr, nullptr, XSlotForgetAfterFork); }
} gs_forkHandler;
}  // namespace

const BlkSlotFunListTag* XSlotBoundList()
{
    return __atomic_load_n(&gs_blkSlotFunList.size, __ATOMIC_ACQUIRE) ? &gs_blkSlotFunList : nullptr;
}

u32 XSlotLibRefCount() { return __atomic_load_n(&gs_u4LibRefCount, __ATOMIC_ACQUIRE); }

bool XSlotMonitorRunning() { return gs_hMonitorThread != nullptr; }

u32 XSlotLibInitFrom(const XSlotSource& source)
{
    if (source.library && source.library[0] != '/') return QV_ERR_INVALID_PARAM;
    if (u32 rc = QvCommonLibInit()) return rc;
    u32 rc;
    {
        LockHold hold;
        rc = InitLocked(source);
    }
    if (rc) QvCommonLibRelease();  // a failed init keeps no reference
    return rc;
}

u32 XSlotLibInit(const char* path, u32 callbackIndex, SlotDevEventCallback callback)
{
    // A missing path is refused as a relative one is.
    XSlotSource source;
    source.library = path ? path : "";
    source.callback = callback;
    source.callbackIndex = callbackIndex;
    return XSlotLibInitFrom(source);
}

u32 XSlotLibFinal()
{
    u32 rc = 0;
    bool released = false;
    {
        LockHold hold;
        if (gs_u4LibRefCount > 1) {
            --gs_u4LibRefCount;
            released = true;
        } else if (gs_u4LibRefCount == 1) {
            StopMonitor();
            rc = CallEntry(kXEntry_SlotLibFinal);
            if (rc == 0) {
                gs_u4LibRefCount = 0;
                Unbind();
                released = true;
            }
        }
    }
    // Only the reference of the init this final matches goes back: a final
    // at count 0 must not take the runtime reference of another user.
    if (released) QvCommonLibRelease();
    return rc;
}

long ThreadMonitorProc(void* handleSlot)
{
    // The starter stores our handle after QvThreadBegin returns.
    auto slot = static_cast<BlkThreadTag* volatile*>(handleSlot);
    BlkThreadTag* self = nullptr;
    while (!(self = *slot)) Sleep10ms();
    QvThreadSetState(self, QV_THREAD_RUNNING);
    while (!gs_bStopMonitor && !QvThreadShouldExit(self)) {
        u32 ids[32];
        u32 count = 32;
        if (XSlotList(1u, ids, &count) == 0)
            for (u32 i = 0; i < count && i < 32; ++i) XSlotGetEvent(ids[i], static_cast<u32*>(nullptr));
        for (int i = 0; i < 20 && !gs_bStopMonitor && !QvThreadShouldExit(self); ++i) Sleep10ms();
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
