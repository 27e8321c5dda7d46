// Attach and detach of tokens, the slot list, library start and stop, and
// the device events.
#include "SlotLib.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "common/LinuxGlobalApi.h"
#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "crypto/QvCommonLib.h"
#include "slot/QvDevSlot.h"
#include "slot/SlotCtx.h"
#include "slot/SlotModelHooks.h"
#include "slot/TokenDrvReg.h"
#include "slot/usb/QvDevTransport.h"
#include "slot/usb/QvUsb.h"
#include "slot/ui/QvUiRequest.h"

namespace {

constexpr u32 kForever = 0xFFFFFFFF;
constexpr u32 kOpenRetryDelayMs = 200;

bool ValidSlot(u32 slotId) { return slotId >= 1 && slotId <= kDevSlotCount; }

// Library reference count; init and final are serialised with this lock.
std::mutex g_libLock;
u32 g_libRefs = 0;

std::atomic<SlotDevEventCallback> g_callbacks[kSlotEventCallbacks];

// What this process knows of the attach of each slot's device.  Read
// without a lock; changed together, under g_markLock, so that an attach
// that ran for a device that has left since never marks the next one.
//
// Why a present device could not be attached in this process (0: it can).
std::atomic<u32> g_unusable[kDevSlotCount + 1];
// A present token that another program kept busy through the whole attach:
// it stays in the list and the attach is tried again at the next scan.
std::atomic<bool> g_attachPending[kDevSlotCount + 1];
// A device whose attach failed is tried again by a listing from this time
// on (QvOsGetTickCount64); 0: no try is due (nothing failed, or this
// process has no driver for the device).  Nothing built on a lost answer is
// kept: a token whose first answers failed is listed once it answers, and a
// dead one costs at most one try a second, however many threads list.
std::atomic<u64> g_retryAtMs[kDevSlotCount + 1];
constexpr u64 kRetryEveryMs = 1000;
// Moves each time the slot's device is let go.
u32 g_attachEra[kDevSlotCount + 1];
std::mutex g_markLock;

// One device-layer refresh at a time per process: its enumeration keeps
// process-wide state.  Each refresh reports a change once, so the attach and
// detach that follow need no lock of their own beyond the slot's, and run
// outside this one: a thread that holds a slot and lists the slots must not
// wait for a scan that waits for its slot.  Callbacks are told after all.
std::mutex g_refreshLock;

struct PendingEvents {
    u32 slot[2 * kDevSlotCount];
    u32 bits[2 * kDevSlotCount];
    u32 count = 0;
    void Add(u32 s, u32 b)
    {
        if (count < 2 * kDevSlotCount) slot[count] = s, bits[count++] = b;
    }
    void Deliver() const
    {
        for (u32 i = 0; i < count; ++i) SlotNotifyDevEvent(slot[i], bits[i]);
    }
};

u32 ReadU32Attr(u32 slotId, u32 attr, u32* value)
{
    u32 size = sizeof *value;
    return QvDevGetAttr(slotId, attr, value, &size);
}

// The device answered that it is busy or not ready: worth one more try.
bool OpenWorthRetryLater(u32 rc)
{
    switch (rc) {
    case QV_DEV_ERR_PIPE: case QV_DEV_ERR_SCSI_EXCHANGE: case QV_DEV_ERR_WRITE: case QV_DEV_ERR_READ:
    case QV_DEV_ERR_USB_TIMEOUT: return true;
    default: return false;
    }
}

// Makes the context of a new slot.  Returns 0 or why the token cannot be
// used (*noDriver: this process has no driver for it, so that trying again
// cannot help); the caller tells the callbacks of a successful attach.
u32 AttachSlot(u32 slotId, bool* noDriver)
{
    *noDriver = false;
    BlkSlotCtxTag ctx;
    memset(&ctx, 0, sizeof ctx);
    u32 rc = QvListCreate(&ctx.hashHandles, SlotHashRecordCopy, SlotHashRecordFree, SlotHashRecordCompare);
    if (rc) return rc;
    ctx.slotId = slotId;
    bool locked = false;
    auto run = [&]() -> u32 {
        if ((rc = QvDevLock(slotId, kForever))) return rc;
        locked = true;
        u32 deviceType = 0;
        if ((rc = ReadU32Attr(slotId, QV_ATTR_CLASS, &deviceType))) return rc;
        ctx.ops.u4Size = QV_TOKEN_FUNLIST_SIZE;
        ctx.ops.u4Version = QV_TOKEN_FUNLIST_VERSION;
        rc = TokenGetFunctionList(deviceType, &ctx.ops);
        if (rc == 0 && (!ctx.ops.Open || !ctx.ops.Release || !ctx.ops.GetEvent || !ctx.ops.HandleEvent))
            rc = SLOT_ERR_NOT_SUPPORTED;
        if (rc) {
            *noDriver = true;
            return rc;
        }
        SlotCtxCountChanges(&ctx);

        BlkTokenHeaderTag header;
        memset(&header, 0, sizeof header);
        rc = SlotOp(ctx.ops.Open, slotId, &header, &ctx.devInfo);
        if (OpenWorthRetryLater(rc)) {
            QvOsSleep(kOpenRetryDelayMs);
            rc = SlotOp(ctx.ops.Open, slotId, &header, &ctx.devInfo);
        } else if (rc && (rc & 0xFFFF) == 0x6FFA) {
            rc = SlotOp(ctx.ops.Open, slotId, &header, &ctx.devInfo);  // the secure session was lost: set it up again
        }
        // Busy is not unusable: another program held the token all the
        // time; nor is a token refused here.
        if (rc == QV_DEV_ERR_BUSY_TIMEOUT || SlotRefusedHere(rc)) return rc;
        if (rc || header.tokenType != deviceType) return SLOT_ERR_NOT_SUPPORTED;

        u32 bits = 0;
        if (SlotOp(ctx.ops.GetEvent, slotId, 1, &bits) == 0 && bits == SLOT_EVENT_TOKEN_CHANGED)
            SlotOp(ctx.ops.HandleEvent, slotId, bits);
        ctx.tokenType = header.tokenType;
        QvGetRandNoZero(ctx.attachId, sizeof ctx.attachId);
        u32 lang = 0;
        if (QvOsGetLanguage(&lang) == 0) SlotOp(ctx.ops.SetLangId, slotId, lang <= 2 ? lang : 1u);
        // The attribute keeps its own copy; from here on that copy is the context.
        return QvDevSetAttr(slotId, QV_ATTR_SLOT_CONTEXT, &ctx, sizeof ctx);
    };
    rc = run();
    if (rc == 0) {
        SlotOp(ctx.ops.Release, slotId);
        QvDevUnlock(slotId);
        return 0;
    }
    if (locked) QvDevUnlock(slotId);
    QvListDestroy(ctx.hashHandles);
    return rc;
}

// The slot's token is refused here: listed, not attached.
bool Refused(u32 slotId) { return SlotRefusedHere(g_unusable[slotId].load()); }

u32 AttachEra(u32 slotId)
{
    std::lock_guard<std::mutex> marks(g_markLock);
    return g_attachEra[slotId];
}

// Takes in how an attach of the slot's device ended, unless the device left
// since era was read.  A busy token is pending (one refused here stays
// refused); a failure is tried again a second after this, where a driver
// could take the token.  Whether it was taken in.
bool MarkAttach(u32 slotId, u32 era, u32 rc, bool noDriver)
{
    std::lock_guard<std::mutex> marks(g_markLock);
    if (g_attachEra[slotId] != era) return false;
    if (rc == QV_DEV_ERR_BUSY_TIMEOUT) {
        if (!Refused(slotId)) {
            g_attachPending[slotId].store(true);
            g_unusable[slotId].store(0);
            g_retryAtMs[slotId].store(0);
        }
        return true;
    }
    g_attachPending[slotId].store(false);
    g_unusable[slotId].store(rc);
    const bool again = rc != 0 && !noDriver && !SlotRefusedHere(rc);
    g_retryAtMs[slotId].store(again ? QvOsGetTickCount64() + kRetryEveryMs : 0);
    return true;
}

// The slot's device is let go: nothing known of it stays for the next one.
// Whether its token had been announced.
bool ForgetAttach(u32 slotId)
{
    std::lock_guard<std::mutex> marks(g_markLock);
    const bool announced = g_unusable[slotId].load() == 0;
    g_unusable[slotId].store(0);
    g_attachPending[slotId].store(false);
    g_retryAtMs[slotId].store(0);
    ++g_attachEra[slotId];
    return announced;
}

void ForgetAllAttaches()
{
    for (u32 slot = 1; slot <= kDevSlotCount; ++slot) ForgetAttach(slot);
}

// A device whose attach failed and whose time for another try has come:
// this caller takes the try, and no other caller before a second has passed.
bool TakeRetry(u32 slotId, u64 now)
{
    u64 at = g_retryAtMs[slotId].load();
    return at != 0 && now >= at && g_retryAtMs[slotId].compare_exchange_strong(at, now + kRetryEveryMs);
}

// A device whose attach failed, while no listing would try it again: before
// its next try is due, or for good where no driver here takes it.  A listing
// leaves it out meanwhile, and so does the look at the bus.
bool AttachStandsFailed(u32 slotId, u64 now)
{
    std::lock_guard<std::mutex> marks(g_markLock);
    if (g_unusable[slotId].load() == 0 || Refused(slotId)) return false;
    const u64 at = g_retryAtMs[slotId].load();
    return at == 0 || now < at;
}

// Attaches a token that another program kept busy at an earlier attempt,
// that was refused here, or (retry: a try taken with TakeRetry) whose attach
// failed, unless another thread did meanwhile (the device lock orders
// them).  The pending mark stays while the token is still busy, the refusal
// while it is still refused.  *attached: this call attached it.
u32 AttachAgain(u32 slotId, bool retry, bool* attached)
{
    *attached = false;
    if (u32 rc = QvDevLock(slotId, kForever)) return SlotRefusedHere(rc) ? rc : SLOT_ERR_NO_TOKEN;
    u32 era = 0;
    bool due = false;
    {
        std::lock_guard<std::mutex> marks(g_markLock);
        era = g_attachEra[slotId];
        due = g_attachPending[slotId].load() || Refused(slotId) ||
              (retry && g_unusable[slotId].load() != 0 && g_retryAtMs[slotId].load() != 0);
    }
    u32 rc = 0;
    if (due) {
        bool noDriver = false;
        rc = AttachSlot(slotId, &noDriver);
        *attached = MarkAttach(slotId, era, rc, noDriver) && rc == 0;
    }
    QvDevUnlock(slotId);
    return rc;
}

// The scan and the hide detach with notify 0 and announce the detaches
// themselves once every slot of the pass is done (and only for tokens that
// were announced: *announced); the library's final call announces nothing.
u32 DetachDevice(u32 slotId, u32 notify, u32 deviceGone, bool* announced)
{
    if (announced) *announced = false;
    if (!ValidSlot(slotId)) return 0;
    const bool wasAnnounced = ForgetAttach(slotId);
    if (announced) *announced = wasAnnounced;
    // No event poll: the token is going, and a failing poll must not keep
    // the context (and its hash records) from being freed.
    BlkSlotCtxTag* ctx = nullptr;
    u32 holds = 0;
    if (SlotCtxAcquireEx(slotId, 0, &ctx, kForever) == 0) {
        if (ctx->hashHandles && QvListDestroy(ctx->hashHandles) == 0) ctx->hashHandles = nullptr;
        SlotOp(ctx->ops.Close, slotId, deviceGone);
        // Every hold of the context is a hold of the device lock by this
        // thread (an outer SlotLock included); they all end with the context.
        holds = ctx->refCount;
    } else {
        // The token never attached in this process: the driver of its type
        // may still hold state from a failed Open.
        if (QvDevLock(slotId, kForever) == 0) holds = 1;
        u32 deviceType = 0;
        const bool known = ReadU32Attr(slotId, QV_ATTR_CLASS, &deviceType) == 0;
        for (u32 type : {QV_TOKEN_TYPE_FAT, QV_TOKEN_TYPE_GM}) {
            if (known && type != deviceType) continue;
            BlkTokenFunListTag table;
            memset(&table, 0, sizeof table);
            table.u4Size = QV_TOKEN_FUNLIST_SIZE;
            table.u4Version = QV_TOKEN_FUNLIST_VERSION;
            if (TokenGetFunctionList(type, &table) == 0 && table.Close) table.Close(slotId, deviceGone);
        }
    }
    QvDevSetAttr(slotId, QV_ATTR_DRIVER_INFO, nullptr, 0);
    QvDevSetAttr(slotId, QV_ATTR_SLOT_CONTEXT, nullptr, 0);
    while (holds--) QvDevUnlock(slotId);
    if (notify) SlotNotifyDevEvent(slotId, SLOT_EVENT_DETACHED);
    return 0;
}

u32 Scan(PendingEvents* events)
{
    u32 removed[kDevSlotCount], added[kDevSlotCount];
    u32 removedCount = kDevSlotCount, addedCount = kDevSlotCount;
    {
        std::lock_guard<std::mutex> refresh(g_refreshLock);
        if (u32 rc = QvDevRefresh(removed, &removedCount, added, &addedCount)) return rc;
    }
    for (u32 i = 0; i < removedCount; ++i) {
        const u32 slot = removed[i];
        // A device that was never usable was never announced either.
        bool announced = false;
        DetachDevice(slot, 0, 1, &announced);
        if (announced) events->Add(slot, SLOT_EVENT_DETACHED);
    }
    // A listing never waits for a token that another program holds: the
    // claim is tried once, a busy token stays listed, and the first
    // operation on it waits (SlotAttachAtUse).
    QvUsb::QvUsbClaimNoWait noWait;
    // Tokens that were busy at an earlier scan, and those whose attach
    // failed a second ago or more, come first, then new ones.
    const u64 now = QvOsGetTickCount64();
    for (u32 slot = 1; slot <= kDevSlotCount; ++slot) {
        const bool pending = g_attachPending[slot].load();
        if (!pending && !TakeRetry(slot, now)) continue;
        bool attached = false;
        const u32 rc = AttachAgain(slot, !pending, &attached);
        if (attached) {
            events->Add(slot, SLOT_EVENT_ATTACHED);
            if (!pending) QvLogEx(1, "slot %u: token attached at a later try", slot);
        } else if (rc == QV_DEV_ERR_BUSY_TIMEOUT && !pending) {
            QvLogEx(1, "slot %u: token busy with another program, attached at its first use", slot);
        }
    }
    for (u32 i = 0; i < addedCount; ++i) {
        const u32 slot = added[i];
        if (!ValidSlot(slot)) continue;
        const u32 era = AttachEra(slot);
        bool noDriver = false;
        const u32 rc = AttachSlot(slot, &noDriver);
        // The device stays open at the device layer whatever the attach
        // met, so that the next scans do not find it new again: one whose
        // attach failed is tried again a second later or more, and a token
        // refused here stays listed; either is announced once it attaches.
        if (!MarkAttach(slot, era, rc, noDriver)) continue;  // it left meanwhile
        if (rc == 0)
            events->Add(slot, SLOT_EVENT_ATTACHED);
        else if (rc == QV_DEV_ERR_BUSY_TIMEOUT)
            QvLogEx(1, "slot %u: token busy with another program, attached at its first use", slot);
        else if (SlotRefusedHere(rc))
            QvLogEx(1, "slot %u: token refused (0x%08X): an IPC object of its own cannot be had (is its name taken?)",
                    slot, rc);
        else if (noDriver)
            QvLogEx(1, "slot %u: token cannot be used (0x%08X)", slot, rc);
        else
            QvLogEx(1, "slot %u: token cannot be used now (0x%08X): tried again at a listing a second later", slot,
                    rc);
    }
    return 0;
}

// Hides every token: detach with notification and close at the device layer.
u32 HideAll(u32 hookResult, u32* count)
{
    PendingEvents events;
    u32 slots[kDevSlotCount];
    u32 n = kDevSlotCount;
    if (QvDevList(1, slots, &n) != 0) return hookResult;
    for (u32 i = 0; i < n; ++i) {
        bool announced = false;
        DetachDevice(slots[i], 0, 0, &announced);
        if (announced) events.Add(slots[i], SLOT_EVENT_DETACHED);
        QvDevClose(slots[i]);
    }
    events.Deliver();
    if (count) *count = 0;
    return 0;
}

}  // namespace

u32 SlotDetachDevice(u32 slotId, u32 notify, u32 deviceGone)
{
    return DetachDevice(slotId, notify, deviceGone, nullptr);
}

u32 SlotScanDevices()
{
    PendingEvents events;
    const u32 rc = Scan(&events);
    events.Deliver();
    return rc;
}

u32 SlotLookAtBus(u32 slotId, u32* present)
{
    if (u32 rc = QvDevLookAtBus(slotId, present)) return rc;
    if (*present && AttachStandsFailed(slotId, QvOsGetTickCount64())) *present = 0;
    return 0;
}

u32 SlotAttachAtUse(u32 slotId)
{
    if (!ValidSlot(slotId) || !(g_attachPending[slotId].load() || Refused(slotId))) return SLOT_ERR_NO_TOKEN;
    bool attached = false;
    const u32 rc = AttachAgain(slotId, false, &attached);
    if (attached) SlotNotifyDevEvent(slotId, SLOT_EVENT_ATTACHED);
    return rc;
}

void SlotNotifyDevEvent(u32 slotId, u32 bits)
{
    if (bits == 0) return;
    // Change bits in delivery order (0x400 ahead of 0x200); higher bits are
    // not delivered.
    static constexpr u32 kChangeOrder[] = {0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x400, 0x200};
    for (std::atomic<SlotDevEventCallback>& entry : g_callbacks) {
        const SlotDevEventCallback cb = entry.load();
        if (!cb) continue;
        if (bits & SLOT_EVENT_DETACHED) cb(slotId, SLOT_EVENT_DETACHED);
        if (bits & SLOT_EVENT_ATTACHED) cb(slotId, SLOT_EVENT_ATTACHED);
        if (bits & (SLOT_EVENT_DETACHED | SLOT_EVENT_ATTACHED)) continue;
        for (u32 code : kChangeOrder)
            if (bits & code) cb(slotId, code);
    }
}

QV_EXPORT u32 SlotRegDevEventCallback(u32 index, u32 enable, SlotDevEventCallback callback)
{
    if (index < 1 || index > kSlotEventCallbacks) return SLOT_ERR_PARAM;
    g_callbacks[index - 1].store(enable ? callback : nullptr);
    return 0;
}

QV_EXPORT u32 SlotGetEvent(u32 slotId, u32* bits)
{
    BlkSlotCtxTag* ctx = nullptr;
    if (u32 rc = SlotCtxAcquireEx(slotId, 0, &ctx, kForever)) return rc;
    u32 fresh = 0;
    u32 rc = SlotOp(ctx->ops.GetEvent, slotId, 0, &fresh);
    fresh &= ~SLOT_EVENT_COUNTED_ONLY;  // counted, never an event
    if (rc == 0 && fresh) {
        rc = SlotOp(ctx->ops.HandleEvent, slotId, fresh);
        if (rc == 0) ctx->pendingEvents |= fresh;
    }
    if (rc) {
        SlotCtxRelease(ctx);
        return rc;
    }
    const u32 handed = ctx->pendingEvents;
    ctx->pendingEvents = 0;
    if (bits) *bits = handed;
    SlotCtxRelease(ctx);
    SlotNotifyDevEvent(slotId, handed);
    return 0;
}

QV_EXPORT u32 SlotList(u32 mode, u32* ids, u32* count)
{
    const auto preCall = SlotModelHooks()->pfnPreCall;
    const u32 hook = preCall ? preCall(mode, ids, count) : QV_ERR_INVALID_DATA;
    if (hook) return HideAll(hook, count);

    // The id array must have room for all 32 slots: there is no count-only
    // form of the call.
    if (!count || !ids) return SLOT_ERR_PARAM;
    *count = 0;
    if (u32 rc = SlotScanDevices()) return rc;

    u32 slots[kDevSlotCount];
    u32 n = kDevSlotCount;
    if (u32 rc = QvDevList(mode, slots, &n)) return rc;
    u32 listed = 0;
    for (u32 i = 0; i < n; ++i) {
        // A device that cannot be used holds no attached token; one refused
        // here holds a token all the same.
        if (mode == 1 && g_unusable[slots[i]].load() != 0 && !Refused(slots[i])) continue;
        ids[listed] = slots[i];
        ++listed;
    }
    *count = listed;
    return 0;
}

QV_EXPORT u32 SlotGetInfo(u32 slotId, BlkSlotInfoTag* out)
{
    if (ValidSlot(slotId) && g_unusable[slotId].load() != 0 && !Refused(slotId)) return SLOT_ERR_NOT_SUPPORTED;
    SlotCtxGuard g(slotId);
    if (g.rc) return g.rc;
    u32 flags = 0;
    if (u32 rc = ReadU32Attr(slotId, QV_ATTR_FLAGS, &flags)) return rc;
    if (!out) return SLOT_ERR_PARAM;
    u32 size = sizeof out->name;
    if (u32 rc = QvDevGetAttr(slotId, QV_ATTR_NAME, out->name, &size)) return rc;
    out->reserved = 0;
    out->flags = flags;
    return 0;
}

QV_EXPORT u32 SlotLibInit()
{
    if (u32 rc = SlotCallGuard()) {
        QvDevFinal();
        return rc;
    }
    std::lock_guard<std::mutex> lib(g_libLock);
    if (g_libRefs) {
        ++g_libRefs;
        return 0;
    }
    u32 rc = QvCommonLibInit();
    if (rc) {
        QvDevFinal();
        return rc;
    }
    const BlkProductCfgTag* profile = nullptr;
    if ((rc = TokenDrvGetProductConfig(&profile)) || !profile) {
        QvDevFinal();
        QvCommonLibRelease();
        return rc ? rc : QV_ERR_INVALID_DATA;
    }
    u32 uiMode = profile->uiMode;
    if (const auto over = SlotModelHooks()->pfnUiModeOverride) {
        u32 copy = uiMode;
        if (over(&copy) == 0) uiMode = copy;
    }
    UiClientInit(uiMode, profile->devCfg.tableId, nullptr);
    if ((rc = QvDevInit(&profile->devCfg))) {
        QvDevFinal();
        QvCommonLibRelease();
        return rc;
    }
    if (const auto done = SlotModelHooks()->pfnLibInitDone) {
        if ((rc = done())) {
            QvDevFinal();
            QvCommonLibRelease();
            return rc;
        }
    }
    ForgetAllAttaches();
    g_libRefs = 1;
    return 0;
}

QV_EXPORT u32 SlotLibFinal()
{
    if (u32 rc = SlotCallGuard()) {
        QvCommonHookLeave();
        return rc;
    }
    QvCommonHookEnter();
    u32 rc = 0;
    {
        std::lock_guard<std::mutex> lib(g_libLock);
        if (g_libRefs == 0) {
            rc = 0xFFFFFFFF;
        } else if (--g_libRefs == 0) {
            // A failing hook or slot list is reported, but what the library
            // holds is let go all the same: nothing could release it later.
            u32 hookRc = 0;
            if (const auto fin = SlotModelHooks()->pfnLibFinal) hookRc = fin();
            u32 slots[kDevSlotCount];
            u32 n = kDevSlotCount;
            const u32 listRc = QvDevList(1, slots, &n);
            if (listRc == 0)
                for (u32 i = 0; i < n; ++i) SlotDetachDevice(slots[i], 0, 0);
            UiClientFinal();
            rc = QvDevFinal();
            QvCommonLibRelease();
            ForgetAllAttaches();
            if (hookRc) rc = hookRc;
            else if (listRc) rc = listRc;
        }
    }
    QvCommonHookLeave();
    return rc;
}

void SlotForgetAfterFork()
{
    // Locks copied while a parent thread held them start afresh; the
    // forking thread is the only thread of the child.
    new (&g_libLock) std::mutex();
    new (&g_refreshLock) std::mutex();
    new (&g_markLock) std::mutex();
    g_libRefs = 0;
    for (std::atomic<SlotDevEventCallback>& cb : g_callbacks) cb.store(nullptr);
    ForgetAllAttaches();
    UiClientForgetAfterFork();
    QvDevForgetAfterFork();
}

u32 SlotLangIdToIndex(u32 langId)
{
    if (langId == 1028) return 2;
    if (langId == 1033) return 1;
    return 0;
}

u32 SlotIndexToLangId(u8 index)
{
    switch (index) {
    case 1: return 1033;
    case 2: return 1028;
    default: return 2052;
    }
}
