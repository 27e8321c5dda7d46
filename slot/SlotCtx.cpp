// Acquire and release of a slot's context, and the lock family of the Slot
// interface built on them.
#include "SlotCtx.h"

#include <cstring>

#include "common/LinuxGlobalApi.h"
#include "common/QvErrors.h"
#include "common/QvNews.h"
#include "slot/QvDevSlot.h"
#include "slot/SlotLib.h"

namespace {

bool ValidSlot(u32 slotId) { return slotId >= 1 && slotId <= kDevSlotCount; }

// The context of an attached slot: the device attribute hands out the
// address of this process's copy, not a copy of it.
BlkSlotCtxTag* ContextOf(u32 slotId, u32* rc)
{
    BlkSlotCtxTag* ctx = nullptr;
    u32 size = sizeof ctx;
    *rc = QvDevGetAttr(slotId, QV_ATTR_SLOT_CONTEXT, &ctx, &size);
    if (*rc == 0 && (!ctx || size < sizeof(BlkSlotCtxTag))) *rc = SLOT_ERR_NO_TOKEN;
    return *rc ? nullptr : ctx;
}

u64 Self() { return GetCurrentThreadId(); }

// The owner word is read by threads that do not hold the slot (to refuse
// their unlock), so it moves atomically; the holder alone writes it.
u64 OwnerOf(const BlkSlotCtxTag* ctx) { return __atomic_load_n(&ctx->owner, __ATOMIC_ACQUIRE); }
void SetOwner(BlkSlotCtxTag* ctx, u64 owner) { __atomic_store_n(&ctx->owner, owner, __ATOMIC_RELEASE); }

}  // namespace

u32 SlotCtxAcquireEx(u32 slotId, u32 mode, BlkSlotCtxTag** out, u32 timeoutMs)
{
    if (out) *out = nullptr;
    if (!out || !ValidSlot(slotId)) return SLOT_ERR_NO_TOKEN;
    // A token this process found gone answers so until the listing detaches
    // it: nothing this process keeps of it (its information, its objects) is
    // served any more, and nobody waits for its lock.  The detach and the
    // event poll (mode 0) still reach the context.
    if (mode == 1 && QvDevIsGone(slotId)) return QV_DEV_ERR_NOT_OPEN;
    // Whatever kept the lock from us (a time-out included), the caller learns
    // only that the slot has no usable token now, unless the token is there
    // and refused here: then why.
    u32 rc = QvDevLock(slotId, timeoutMs);
    if (rc) return SlotRefusedHere(rc) ? rc : SLOT_ERR_NO_TOKEN;
    BlkSlotCtxTag* ctx = ContextOf(slotId, &rc);
    if (!ctx) {
        QvDevUnlock(slotId);
        // A token listed while another program held it, or refused here, is
        // attached now; it answers busy or refused, never absent, while it
        // stays so.
        if ((rc = SlotAttachAtUse(slotId)) != 0) return rc;
        if (QvDevLock(slotId, timeoutMs) != 0) return SLOT_ERR_NO_TOKEN;
        if (!(ctx = ContextOf(slotId, &rc))) {
            QvDevUnlock(slotId);
            return SLOT_ERR_NO_TOKEN;
        }
    }
    // Changes made by other processes become visible here, once per
    // outermost acquisition.
    if (mode == 1 && ctx->refCount == 0) {
        u32 bits = 0;
        if ((rc = SlotOp(ctx->ops.GetEvent, slotId, 0, &bits)) != 0) {
            QvDevUnlock(slotId);
            return rc;
        }
        bits &= ~SLOT_EVENT_COUNTED_ONLY;  // counted, never an event
        if (bits) {
            ctx->pendingEvents |= bits;
            SlotOp(ctx->ops.HandleEvent, slotId, bits);
        }
    }
    if (ctx->refCount++ == 0) SetOwner(ctx, Self());
    *out = ctx;
    return 0;
}

u32 SlotCtxAcquire(u32 slotId, BlkSlotCtxTag** ctx) { return SlotCtxAcquireEx(slotId, 1, ctx, 0xFFFFFFFF); }

u32 SlotCtxRelease(BlkSlotCtxTag* ctx)
{
    if (!ctx) return 0;
    // The driver's end-of-call hook.
    SlotOp(ctx->ops.Release, ctx->slotId);
    if (ctx->refCount != 0) {
        if (--ctx->refCount == 0) {
            SetOwner(ctx, 0);
            // The machine's other users hear of the writes once the
            // operations are done, still under the device lock and before
            // the unlock lets go of the token's interface.  The lock is the
            // user's own: the user's processes leave their news one at a
            // time (no file lock, so none that another user could hold).
            // The interface, claimed from the first card command on, keeps
            // every other program off the token until the news is out; a
            // call of another user that looked for news before it waited
            // for the token hears of it at its next call.
            if (const u32 kinds = ctx->newsPending) {
                ctx->newsPending = 0;
                QvDevNewsAnnounce(ctx->slotId, kinds);
            }
        }
        QvDevUnlock(ctx->slotId);
    }
    return 0;
}

// ---- counting the changes to the token -------------------------------------------------
// Every Slot function reaches a driver operation through ctx->ops; the
// wrappers below stand in for the operations that change what a process
// may have cached of the token, or the card's login state, so that no
// writer, in any process, is missed.

namespace {

template <typename T, T BlkTokenFunListTag::*F, u32 Bits, u32 News>
struct CountingOp;

template <typename... A, u32 (*BlkTokenFunListTag::*F)(u32, A...), u32 Bits, u32 News>
struct CountingOp<u32 (*)(u32, A...), F, Bits, News> {
    static u32 Call(u32 slotId, A... args)
    {
        u32 rc;
        BlkSlotCtxTag* ctx = ContextOf(slotId, &rc);
        if (!ctx) return rc;
        // A write whose news the other users could not get would leave
        // them reading their old copy: refused before it reaches the card.
        if (News && (rc = QvDevNewsReady(slotId)) != 0) return rc;
        rc = SlotOp(ctx->driverOps.*F, slotId, args...);
        // Counted whatever the result: an operation that failed half way
        // may still have changed the card.  Where an answer did not come
        // back whole, what the driver keeps of the token is read again.
        const bool unsure = QvIsAnswerLost(rc);
        SlotOp(ctx->driverOps.SetEvent, slotId, unsure ? Bits | SLOT_EVENT_WRITE_UNSURE : Bits);
        // The device's write tally, which outlives every process, leaves the
        // logins out as the object count does: they write nothing to the token.
        if (Bits & SLOT_EVENT_OBJECTS_CHANGED) QvDevTallyAdd(slotId);
        // A PIN the card refused to change is no news: the other users'
        // logins stand.
        const bool refused = QvIsCardRefusal(rc);
        ctx->newsPending |= refused ? News & ~kQvNewsPin : News;
        return rc;
    }
};

using CountingInstaller = void (*)(BlkTokenFunListTag* ops);

template <typename T, T BlkTokenFunListTag::*F, u32 Bits, u32 News>
void InstallCounting(BlkTokenFunListTag* ops)
{
    if (ops->*F) ops->*F = &CountingOp<T, F, Bits, News>::Call;
}

#define SLOT_COUNTED(field, bits, news) \
    &InstallCounting<decltype(BlkTokenFunListTag::field), &BlkTokenFunListTag::field, bits, news>

constexpr u32 kObjects = SLOT_EVENT_OBJECTS_CHANGED, kLogins = SLOT_EVENT_LOGINS_CHANGED;
constexpr u32 kWrite = kQvNewsWrite, kPin = kQvNewsWrite | kQvNewsPin;

// The operations that create, write or delete applications, containers,
// keys, certificates, files and objects; the label, which changes the
// device information every process reads; and apart from them those that
// change the card's login state (logins, logouts, PIN changes and
// unblocks), which leave the objects as they are.  A raw command may be
// anything.  The writes, and the PIN changes apart from other writes, are
// the machine's other users' news.
const CountingInstaller kChangingOps[] = {
    SLOT_COUNTED(InitToken, kObjects, kPin),
    SLOT_COUNTED(InitTokenRemote, kObjects, kPin),
    SLOT_COUNTED(SendApdu, kObjects | kLogins, kWrite),
    SLOT_COUNTED(AppCreate, kObjects, kWrite),
    SLOT_COUNTED(AppDelete, kObjects, kPin),
    SLOT_COUNTED(CntCreate, kObjects, kWrite),
    SLOT_COUNTED(CntDelete, kObjects, kWrite),
    SLOT_COUNTED(CntGenKey, kObjects, kWrite),
    SLOT_COUNTED(CntWriteCert, kObjects, kWrite),
    SLOT_COUNTED(CntWriteAsymKey, kObjects, kWrite),
    SLOT_COUNTED(CntEnvImportAsymKey, kObjects, kWrite),
    SLOT_COUNTED(FileCreate, kObjects, kWrite),
    SLOT_COUNTED(FileDelete, kObjects, kWrite),
    SLOT_COUNTED(FileWrite, kObjects, kWrite),
    SLOT_COUNTED(FileCreateViaName, kObjects, kWrite),
    SLOT_COUNTED(FileCreateViaNameEx, kObjects, kWrite),
    SLOT_COUNTED(ObjectWrite, kObjects, kWrite),
    SLOT_COUNTED(ObjectCreate, kObjects, kWrite),
    SLOT_COUNTED(ObjectDelete, kObjects, kWrite),
    SLOT_COUNTED(SetParamExCommand, kObjects, kWrite),
    SLOT_COUNTED(SetDrvParam, kObjects, kWrite),
    SLOT_COUNTED(ChangeLabel, SLOT_EVENT_DATA_CHANGED, kWrite),
    SLOT_COUNTED(VerifyPin, kLogins, 0),
    SLOT_COUNTED(ClearPinState, kLogins, 0),
    SLOT_COUNTED(FpVerify, kLogins, 0),
    SLOT_COUNTED(CachePinVerifyEx, kLogins, 0),
    SLOT_COUNTED(ClearSecureState, kLogins, 0),
    SLOT_COUNTED(ChangePin, kLogins, kPin),
    SLOT_COUNTED(UnblockPin, kLogins, kPin),
    SLOT_COUNTED(UnblockPinRemote, kLogins, kPin),
};

#undef SLOT_COUNTED

}  // namespace

void SlotCtxCountChanges(BlkSlotCtxTag* ctx)
{
    ctx->driverOps = ctx->ops;
    for (CountingInstaller install : kChangingOps) install(&ctx->ops);
}

u32 SlotCtxObjectChanges(BlkSlotCtxTag* ctx, u32* count)
{
    *count = 0;
    return SlotOp(ctx->ops.GetEvent, ctx->slotId, SLOT_EVENT_MODE_OBJECTS, count);
}

u32 SlotCtxLoginEnds(BlkSlotCtxTag* ctx, u32 app, u32* count)
{
    *count = 0;
    if (u32 rc = SlotOp(ctx->ops.GetEvent, ctx->slotId, SLOT_EVENT_MODE_PIN_NEWS, count)) return rc;
    *count += ctx->loginsLost[app & 0xFF];
    return 0;
}

void SlotCtxLoginLost(BlkSlotCtxTag* ctx, u32 app) { ++ctx->loginsLost[app & 0xFF]; }

u32 SlotCtxLoginChanges(BlkSlotCtxTag* ctx, u32* count)
{
    *count = 0;
    return SlotOp(ctx->ops.GetEvent, ctx->slotId, SLOT_EVENT_MODE_LOGINS, count);
}

QV_EXPORT u32 SlotLockTimeout(u32 slotId, u32 timeoutMs)
{
    BlkSlotCtxTag* ctx = nullptr;
    return SlotCtxAcquireEx(slotId, 1, &ctx, timeoutMs);
}

QV_EXPORT u32 SlotLock(u32 slotId) { return SlotLockTimeout(slotId, 0xFFFFFFFF); }

QV_EXPORT u32 SlotUnlock(u32 slotId)
{
    if (!ValidSlot(slotId)) return SLOT_ERR_NO_TOKEN;
    u32 rc;
    BlkSlotCtxTag* ctx = ContextOf(slotId, &rc);
    if (!ctx) return rc;
    // Only the holder may give the lock back: another thread's unlock would
    // lower the count while the device lock stays with its holder.
    const u64 owner = OwnerOf(ctx);
    if (owner == Self()) return SlotCtxRelease(ctx);
    if (owner != 0) return QV_ERR_MUTEX_NOT_OWNED;
    // Nobody holds the slot: only the driver's end-of-call hook runs; the
    // count is not touched, since a thread may take the slot meanwhile.
    SlotOp(ctx->ops.Release, slotId);
    return 0;
}

// ---- hash-handle list -------------------------------------------------------------

int SlotHashRecordCompare(void* record, void* key)
{
    if (!record || !key) return record == key ? 0 : 1;
    u32 a, b;
    memcpy(&a, record, 4);
    memcpy(&b, key, 4);
    return a < b ? -1 : a > b ? 1 : 0;
}

