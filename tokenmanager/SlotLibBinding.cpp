// Loading, binding and unloading the token library; the monitor thread.
#include "tokenmanager/SlotLibBinding.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "common/LinuxGlobalApi.h"
#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvMutex.h"
#include "common/QvSettings.h"
#include "common/QvString.h"
#include "crypto/QvCommonLib.h"

namespace {

// Size word 0 while unbound.  Binding and unbinding happen under the spin
// lock; the wrappers read the list without it (see XSlotBoundList).
BlkSlotFunListTag gs_blkSlotFunList;
void* volatile gs_hSlotModule;
u32 gs_u4LibRefCount;
u32 gs_u4LibIsHandling;  // pid of the holder, 0 when free
BlkThreadTag* volatile gs_hMonitorThread;
std::atomic<bool> gs_bStopMonitor{false};
// Up to 30 s for the monitor's last scan before it is ended by force.
constexpr int kMonitorStopWaits = 3000;

struct LockHold {
    LockHold() { _SlotLibGetLock(); }
    ~LockHold() { _SlotLibReleaseLock(); }
};

u32 CallEntry(u32 entry)
{
    auto fn = reinterpret_cast<u32 (*)()>(gs_blkSlotFunList.entries[entry - 1]);
    return fn ? fn() : SLOT_ERR_NO_FUNCTION;
}

void Unload()
{
    __atomic_store_n(&gs_blkSlotFunList.size, 0u, __ATOMIC_RELEASE);
    if (void* module = gs_hSlotModule) {
        gs_hSlotModule = nullptr;
        dlclose(module);
    }
}

// Step 3 of an init: load the library and fill the list, once.
u32 Bind(const char* path)
{
    if (gs_blkSlotFunList.size != 0) return 0;
    if (!gs_hSlotModule) gs_hSlotModule = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!gs_hSlotModule) return QV_ERR_NOT_FOUND;
    auto getList = reinterpret_cast<PFN_SlotGetFunctionList>(dlsym(gs_hSlotModule, "SlotGetFunctionList"));
    if (!getList) {
        Unload();
        return QV_ERR_NOT_FOUND;
    }
    BlkSlotFunListTag fresh;
    memset(&fresh, 0, sizeof fresh);
    fresh.size = kSlotFunListSize;
    fresh.version = kSlotFunListVersion;
    if (u32 rc = getList(&fresh)) {
        Unload();
        return rc;
    }
    // Whatever size the library wrote back, only our own record is read.
    fresh.size = 0;
    memcpy(&gs_blkSlotFunList, &fresh, sizeof fresh);
    __atomic_store_n(&gs_blkSlotFunList.size, kSlotFunListSize, __ATOMIC_RELEASE);
    return 0;
}

u32 InitLocked(const char* path, u32 index, SlotDevEventCallback callback)
{
    u32 rc = Bind(path);
    if (rc == 0 && gs_u4LibRefCount > 0) {
        ++gs_u4LibRefCount;
        return 0;
    }
    if (rc == 0) rc = CallEntry(kXEntry_SlotLibInit);
    if (rc == 0 && !callback) {
        gs_hMonitorThread = nullptr;
        gs_u4LibRefCount = 1;
        return 0;
    }
    if (rc == 0) {
        rc = XSlotRegDevEventCallback(index, 1u, callback);
        BlkThreadTag* thread = nullptr;
        gs_bStopMonitor = false;
        if (rc == 0) rc = QvThreadBegin(&ThreadMonitorProc, const_cast<BlkThreadTag**>(&gs_hMonitorThread), &thread);
        if (rc == 0) {
            gs_hMonitorThread = thread;
            gs_u4LibRefCount = 1;
            return 0;
        }
        if (gs_blkSlotFunList.entries[kXEntry_SlotLibFinal - 1]) CallEntry(kXEntry_SlotLibFinal);
    }
    // The list stays bound after a failed library init, so a later call
    // retries it.
    if (callback) XSlotRegDevEventCallback(index, 0u, callback);
    return rc;
}

void Sleep10ms() { QvOsSleep(10); }

}  // namespace

std::string TmLibraryPath() { return QvSettingString("manager.library", kTmDefaultLibraryPath); }

void _SlotLibGetLock() { QvSpinLock(&gs_u4LibIsHandling); }

void _SlotLibReleaseLock() { QvSpinUnlock(&gs_u4LibIsHandling); }

const BlkSlotFunListTag* XSlotBoundList()
{
    if (!__atomic_load_n(&gs_blkSlotFunList.size, __ATOMIC_ACQUIRE) || !gs_hSlotModule) return nullptr;
    return &gs_blkSlotFunList;
}

void xslot_detail::WriteTokenInfoHeader(void* info)
{
    const u32 header[2] = {588, 2};
    memcpy(info, header, sizeof header);
}

u32 XSlotLibInit(const char* path, u32 callbackIndex, SlotDevEventCallback callback)
{
    // A relative path would load whatever the current directory offers.
    if (!path || path[0] != '/') return QV_ERR_INVALID_PARAM;
    if (u32 rc = QvCommonLibInit()) return rc;
    u32 rc;
    {
        LockHold hold;
        rc = InitLocked(path, callbackIndex, callback);
    }
    if (rc) QvCommonLibRelease();  // a failed init keeps no reference
    return rc;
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
            // The handle is cleared only once the thread has ended: it reads
            // its own handle from there when it starts.
            if (BlkThreadTag* monitor = gs_hMonitorThread) {
                // A scan on a loaded machine can outlast QvThreadEnd's grace,
                // and a thread cancelled inside the library leaves the locks
                // it holds taken: ask first and give a slow scan its time,
                // so that QvThreadEnd only joins a thread that has ended.
                gs_bStopMonitor = true;
                for (int i = 0; i < kMonitorStopWaits && QvThreadGetState(monitor) != QV_THREAD_ENDED; ++i)
                    Sleep10ms();
                QvThreadEnd(monitor);
                gs_hMonitorThread = nullptr;
            }
            rc = CallEntry(kXEntry_SlotLibFinal);
            // A failing final keeps the binding and its user, so a later
            // final retries it.
            if (rc == 0) {
                gs_u4LibRefCount = 0;
                Unload();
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

bool TmSlotLibLoaded() { return XSlotBoundList() != nullptr; }
bool TmSlotMonitorRunning() { return gs_hMonitorThread != nullptr; }
u32 TmSlotLibRefCount() { return __atomic_load_n(&gs_u4LibRefCount, __ATOMIC_ACQUIRE); }

extern "C" u32 SlotLibInitA(const char* path, SlotDevEventCallback callback)
{
    const u32 rc = XSlotLibInit(path, kTmCallbackIndex, callback);
    if (rc) XSlotRegDevEventCallback(kTmCallbackIndex, 0u, static_cast<SlotDevEventCallback>(nullptr));
    return rc;
}

extern "C" u32 SlotLibInitW(const wchar_t* path, SlotDevEventCallback callback)
{
    char narrow[8192];
    memset(narrow, 0, sizeof narrow);
    u32 length = sizeof narrow;
    if (QvErrorCode rc = QvWideCharToMultiByte(path, 65001, narrow, &length)) return rc;
    narrow[sizeof narrow - 1] = '\0';
    return SlotLibInitA(narrow, callback);
}

extern "C" u32 SlotLibFinal()
{
    XSlotRegDevEventCallback(kTmCallbackIndex, 0u, static_cast<SlotDevEventCallback>(nullptr));
    return XSlotLibFinal();
}
