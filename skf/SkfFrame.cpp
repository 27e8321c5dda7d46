// Start and stop of the provider, the per-call slot lock and device check,
// and the mapping of every result to the interface's codes.
#include "skf/SkfFrame.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/LinuxGlobalApi.h"
#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvMutex.h"
#include "skf/SkfEvents.h"
#include "skf/SkfModelHooks.h"
#include "slot/QvSgd.h"
#include "slot/SlotClient.h"
#include "slot/SlotLib.h"
#include "slot/SlotTokenInfo.h"
#include "slot/TokenDrvReg.h"

namespace {

constexpr u32 kSkfCallbackIndex = 5;  // the Slot layer's device-event callback of this provider
constexpr u32 kProfileHostCipher = 0x140030;
constexpr u32 kErrNoProfile = SLOT_ERR_PARAM;

u32 g_initWord = 0;                // 0, or the process id of the holder
// The two words load and unload look at are kept among the initialised
// data, whose pages the loader writes anyway: recording the loading process
// and checking for a running provider at unload touch no page of their own.
__attribute__((section(".data"))) std::atomic<u32> g_loadedPid{0};  // the process that loaded the library
// This provider holds a Slot client reference: set when a start binds the
// Slot layer, cleared when the provider stops; changed under the start lock.
__attribute__((section(".data"))) bool g_slotReference = false;
// Exported calls inside the provider now, and whether the unload has begun
// (no call goes in after that).  Both are sequentially consistent: a call
// either sees the unload begun, or the unload sees the call inside.
__attribute__((section(".data"))) std::atomic<u32> g_callsInside{0};
__attribute__((section(".data"))) std::atomic<bool> g_unloading{false};
// How long the unload waits for the calls inside to leave (each turns back
// at its next step, a waiter for a device event within its next round).
constexpr u32 kUnloadWaitMs = 1000;
constexpr u32 kUnloadPollMs = 10;
BlkSkfHostCipherTag g_hostCipher{};

u32 StartLocked()
{
    // A failed init holds no client reference; a successful one is given
    // back by the stop that follows any later failure.
    if (u32 rc = XSlotLibInit()) return rc;
    g_slotReference = true;
    if (u32 rc = SkfTablesCreate()) return rc;
    if (u32 rc = SkfRingCreate()) return rc;
    if (u32 rc = XSlotRegDevEventCallback(kSkfCallbackIndex, 1u, static_cast<SlotDevEventCallback>(&SkfOnSlotEvent)))
        return rc;
    if (!g_blkTokenDrvReg.GetProductConfig) return QV_ERR_INVALID_DATA;
    const BlkProductCfgTag* profile = nullptr;
    if (u32 rc = TokenDrvGetProductConfig(&profile)) return rc;
    if (!profile) return kErrNoProfile;
    static_assert(kProfileHostCipher == 0x140030, "the host-cipher algorithm is profile item 0x140030");
    g_hostCipher.size = sizeof g_hostCipher;
    g_hostCipher.softAlgId = profile->hostCipherAlg;
    g_hostCipher.softAlgAllowed = (profile->hostCipherAlg & (SGD_SM1 | SGD_SSF33)) == 0 ? 1 : 0;
    return 0;
}

// A child made by fork inherits the parent's tables and event ring, whose
// records name Slot objects of the parent's binding; the Slot client's own
// fork handler has already let that binding go.  They are dropped here
// without a Slot call, so that the child's first call starts the provider
// afresh and a handle it inherited answers SAR_INVALIDHANDLEERR.
void ForgetAfterFork()
{
    SkfRingDestroy();
    SkfTablesDestroy(false);
    g_hostCipher = BlkSkfHostCipherTag{};
    g_slotReference = false;
    __atomic_store_n(&g_initWord, 0u, __ATOMIC_SEQ_CST);
}

__attribute__((constructor)) void LoadAction()
{
    SkfOnLoad();
    pthread_atfork(nullptr, nullptr, &ForgetAfterFork);
}
__attribute__((destructor)) void UnloadAction() { SkfOnUnload(); }

}  // namespace

// ---- start and stop ---------------------------------------------------------------------

void SkfInitLock() { QvSpinLock(&g_initWord); }

void SkfInitUnlock() { QvSpinUnlock(&g_initWord); }

u32 SkfLibInit()
{
    SkfInitLock();
    if (SkfTablesExist()) {
        SkfInitUnlock();
        return 0;
    }
    const u32 rc = StartLocked();
    if (rc) SkfLibFinal();
    SkfInitUnlock();
    return rc;
}

u32 SkfLibFinal()
{
    const bool bound = XSlotBoundList() != nullptr;
    if (bound) XSlotRegDevEventCallback(kSkfCallbackIndex, 0u, static_cast<SlotDevEventCallback>(nullptr));
    SkfRingDestroy();
    // The Slot objects the records still hold are given back while the list
    // is bound; afterwards nobody could.
    SkfTablesDestroy(bound);
    g_hostCipher = BlkSkfHostCipherTag{};
    if (g_slotReference) {
        g_slotReference = false;
        XSlotLibFinal();
    }
    return 0;
}

u32 SkfLibFinalLocked()
{
    SkfInitLock();
    const u32 rc = SkfTablesExist() ? SkfLibFinal() : 0;
    SkfInitUnlock();
    return rc;
}

bool SkfProviderRunning() { return SkfTablesExist(); }

// Run once per load and unload: kept with the library's other start-up code
// (cold), not among the functions of the calls.
__attribute__((cold)) void SkfOnLoad() { g_loadedPid.store(static_cast<u32>(getpid())); }

__attribute__((cold)) void SkfOnUnload()
{
    // At process exit the application's other threads may still be in the
    // provider, waiting for a device event or in the middle of a call: they
    // are turned back from here on, the waiters cancelled, and those inside
    // given a moment to leave.  One that stays keeps everything it uses: the
    // provider is then not stopped, and ends with the process.  A provider
    // that never started has nothing to stop: the start lock is taken only
    // when it runs, and once no call is inside none can start it.
    g_unloading.store(true);
    if (g_slotReference && g_loadedPid.load() == static_cast<u32>(getpid())) {
        SkfInitLock();
        if (SkfTablesExist()) SkfRingCancelWaiters();
        SkfInitUnlock();
        for (u32 waited = 0; g_callsInside.load() != 0 && waited < kUnloadWaitMs; waited += kUnloadPollMs)
            QvOsSleep(kUnloadPollMs);
        if (g_callsInside.load() == 0) SkfLibFinalLocked();
    }
    g_loadedPid.store(0);
}

SkfCallScope::SkfCallScope()
{
    g_callsInside.fetch_add(1);
    refused_ = g_unloading.load();
}

SkfCallScope::~SkfCallScope() { g_callsInside.fetch_sub(1); }

const BlkSkfHostCipherTag* SkfHostCipher() { return &g_hostCipher; }

// ---- slot lock and device check -------------------------------------------------------------

u32 SkfLockSlot(u32 slotId, u32 timeoutMs, u32* lockWord)
{
    if (*lockWord & 1) return 0;
    if (u32 rc = XSlotLockTimeout(slotId, timeoutMs)) return rc;
    *lockWord = (slotId << 24) | 1;
    return 0;
}

u32 SkfUnlockSlot(u32* lockWord)
{
    if (!(*lockWord & 1)) {
        *lockWord = 0;
        return 0;
    }
    const u32 rc = XSlotUnlock(*lockWord >> 24);
    if (rc == 0) *lockWord = 0;
    return rc;
}

u32 SkfGetDevIdentity(u32 slotId, u8 identity[8])
{
    u32 length = 8;
    return XSlotGetParamEx(slotId, kParamExAttachId, identity, &length, 0u);
}

namespace {

// The device check: the connected device's record still names this slot,
// and the slot still holds the token it held at connect time.
u32 CheckDevice(u64 devHandle, u32 slotId)
{
    BlkSkfDevTag dev;
    if (SkfGetDevRecord(devHandle, &dev) != 0 || dev.slotId != slotId) return SAR_INVALIDHANDLEERR;
    u8 now[8];
    if (u32 rc = SkfGetDevIdentity(slotId, now)) return rc;
    return memcmp(now, dev.identity, sizeof now) == 0 ? 0 : SAR_DEVICE_REMOVED;
}

// A handle of a token known gone answers its removal without the slot lock,
// and still hands out its record to the calls that close it.
u32 Removed(u64 handle, void** record)
{
    SkfFindRecord(handle, record);
    return SAR_DEVICE_REMOVED;
}

bool DeviceRemoved(u64 devHandle)
{
    BlkSkfDevTag dev;
    return SkfGetDevRecord(devHandle, &dev) == 0 && dev.removed;
}

u32 Acquire(u64 handle, u32 checkDevice, u32 timeoutMs, void** record, u32* lockWord)
{
    u32 slotId = 0;
    u64 devHandle = 0;
    if (u32 rc = SkfResolveHandle(handle, &slotId, &devHandle)) return rc;
    if (DeviceRemoved(devHandle)) return Removed(handle, record);
    if (u32 rc = SkfLockSlot(slotId, timeoutMs, lockWord)) {
        // The Slot layer found the token gone (a card command found no
        // device, or the bus said it left): every handle of its devices
        // answers so from now on.
        if (!QvIsDeviceGone(rc)) return rc;
        SkfMarkSlotRemoved(slotId);
        return Removed(handle, record);
    }
    if (u32 rc = SkfFindRecord(handle, record)) return rc;
    return checkDevice ? CheckDevice(devHandle, slotId) : 0;
}

}  // namespace

u32 SkfResolveDevice(u64 devHandle, u32* slotId)
{
    if (u32 rc = SkfResolveHandleSlot(devHandle, slotId)) return rc;
    if (SkfHandleTypeOf(devHandle) != kSkfDev) return SAR_INVALIDHANDLEERR;
    return DeviceRemoved(devHandle) ? SAR_DEVICE_REMOVED : 0;
}

u32 SkfAcquireObject(u64 handle, u32 checkDevice, void** record, u32* lockWord)
{
    return Acquire(handle, checkDevice, kSkfForever, record, lockWord);
}

u32 SkfAcquireDevice(u64 devHandle, u32 checkDevice, u32 timeoutMs, BlkSkfDevTag** record, u32* lockWord)
{
    if (SkfHandleTypeOf(devHandle) != kSkfDev) return SAR_INVALIDHANDLEERR;
    void* found = nullptr;
    const u32 rc = Acquire(devHandle, checkDevice, timeoutMs, &found, lockWord);
    // A removed device still hands out the record: its disconnect closes it.
    if (record) *record = rc == 0 || rc == SAR_DEVICE_REMOVED ? static_cast<BlkSkfDevTag*>(found) : nullptr;
    return rc;
}

namespace {

template <typename T>
u32 AcquireTyped(u64 handle, u32 type, u32 checkDevice, T** record, u32* lockWord)
{
    *record = nullptr;
    if (SkfHandleTypeOf(handle) != type) return SAR_INVALIDHANDLEERR;
    void* found = nullptr;
    const u32 rc = Acquire(handle, checkDevice, kSkfForever, &found, lockWord);
    // A removed device still hands out the record: some callers close it.
    *record = static_cast<T*>(found);
    return rc;
}

}  // namespace

u32 SkfAcquireApp(u64 appHandle, u32 checkDevice, BlkSkfAppTag** record, u32* lockWord)
{
    return AcquireTyped(appHandle, kSkfApp, checkDevice, record, lockWord);
}

u32 SkfAcquireCnt(u64 cntHandle, u32 checkDevice, BlkSkfCntTag** record, u32* lockWord)
{
    return AcquireTyped(cntHandle, kSkfCnt, checkDevice, record, lockWord);
}

u32 SkfPinResult(u32 code, ULONG* retryCount)
{
    if (code == QV_SW_BLOCKED || code == QV_SW_PIN_RETRY) {
        if (retryCount) *retryCount = 0;
        return SAR_PIN_LOCKED;
    }
    if (QvIsPinRetry(code)) {
        if (retryCount) *retryCount = QvPinTriesLeft(code);
        return SAR_PIN_INCORRECT;
    }
    return code;
}

// ---- results ----------------------------------------------------------------------------------

const SkfCodeMapRow kSkfCodeMap[] = {
    {QV_SW_BLOCKED, QV_SW_BLOCKED, SAR_PIN_LOCKED},  // card: authentication method blocked
    {QV_SW_PIN_RETRY, QV_SW_PIN_RETRY, SAR_PIN_LOCKED},  // card: no tries left
    {QV_SW_PIN_RETRY + 1, QV_SW_PIN_RETRY + 0xF, SAR_PIN_INCORRECT},
    {QV_SW_NOT_VERIFIED, QV_SW_NOT_VERIFIED, SAR_VENDOR_SECURITY_STATUS},
    {SLOT_ERR_NOT_SUPPORTED, SLOT_ERR_NOT_SUPPORTED, SAR_NOTSUPPORTYETERR},
    {SLOT_ERR_RANGE, SLOT_ERR_RANGE, SAR_INVALIDHANDLEERR},
    {SLOT_ERR_PARAM, SLOT_ERR_PARAM, SAR_INVALIDPARAMERR},
    {SLOT_ERR_ONE_KEY_PAIR, SLOT_ERR_ONE_KEY_PAIR, SAR_KEYUSAGEERR},
    {QV_DEV_ERR_NOT_INIT, QV_DEV_ERR_NOT_INIT, SAR_NOTINITIALIZEERR},
    {SLOT_ERR_NO_CACHE, SLOT_ERR_NO_CACHE, SAR_MEMORYERR},
    {SLOT_ERR_TIMEOUT, SLOT_ERR_TIMEOUT, SAR_TIMEOUTERR},
    {QV_ERR_INVALID_LENGTH, QV_ERR_INVALID_LENGTH, SAR_INDATALENERR},
    {QV_ERR_INVALID_DATA, QV_ERR_INVALID_DATA, SAR_INDATAERR},
    {QV_ERR_BUFFER_TOO_SMALL, QV_ERR_BUFFER_TOO_SMALL, SAR_BUFFER_TOO_SMALL},
    // The Slot layer's own word for a short output buffer (hash values,
    // cipher steps): a size query, not a failure.
    {SLOT_ERR_OUTPUT_SMALL, SLOT_ERR_OUTPUT_SMALL, SAR_BUFFER_TOO_SMALL},
    // The device is not there any more (a command found none): the
    // removal, in the interface's words.
    {QV_DEV_ERR_NOT_OPEN, QV_DEV_ERR_NOT_OPEN, SAR_DEVICE_REMOVED},
    {QV_DEV_ERR_GONE, QV_DEV_ERR_GONE, SAR_DEVICE_REMOVED},
};
const u32 kSkfCodeMapRows = sizeof kSkfCodeMap / sizeof kSkfCodeMap[0];

u32 SkfMapCode(u32 code)
{
    if (SkfIsSarCode(code)) return code;
    for (const SkfCodeMapRow& row : kSkfCodeMap)
        if (code >= row.first && code <= row.last) return row.sar;
    return SAR_FAIL;
}

u32 SkfFinishCall(const char* name, u32 code, u32* lockWord)
{
    if (lockWord) SkfUnlockSlot(lockWord);
    if (const auto map = SkfModelHooks()->pfnMapReturnCode) {
        u32 copy = code;
        if (map(name, code, &copy) == 1) return copy;
    }
    return SkfMapCode(code);
}
