// The Slot context: how every Slot function reaches an attached token.
//
// Each process keeps one context per attached slot (device attribute 258 of
// the device slot manager owns it).  A Slot function acquires it, which takes
// the slot's cross-process device lock, calls driver operations through the
// context's private copy of the operations table, and releases it.  The lock
// is recursive for its holder, so a Slot function may call other Slot
// functions for the same slot, and a caller may hold a slot across calls with
// SlotLock ... SlotUnlock.
#pragma once
#include <cstddef>

#include "common/QvList.h"
#include "common/QvErrors.h"
#include "slot/QvTokenFunList.h"
#include "slot/SlotApi.h"
#include "slot/SlotModelHooks.h"

struct BlkSlotCtxTag {
    u32 slotId;          // 1 .. 32
    u32 reserved;        // zero
    u8 attachId[8];      // random, non-zero bytes made anew at each attach
    u32 tokenType;       // QV_TOKEN_TYPE_* reported at attach (= device attribute 7)
    u32 refCount;        // acquisitions by this process not yet released
    u32 pendingEvents;   // change bits gathered by acquisitions, delivered by SlotGetEvent
    BlkTokenDevInfoTag devInfo;  // filled by the driver's Open
    BlkListTag* hashHandles;     // the slot's software hash records
    BlkTokenFunListTag ops;      // the driver's table as it was at attach
    // The thread that holds the slot while refCount is above 0, so that an
    // unlock from any other thread can be refused (0: nobody).
    u64 owner;
    // The driver's own table.  In ops, the operations that may change the
    // token are wrapped so that every process learns of the change
    // (SlotCtxCountChanges); the wrappers call these.
    BlkTokenFunListTag driverOps;
    // The news of writes (kQvNewsWrite, kQvNewsPin) this process's
    // operations owe the machine's other users, left as the outermost
    // acquisition is released.
    u32 newsPending;
    // Per application: the logins this process lost to the card, a command
    // refused for want of a login that no kept PIN could prove again.
    u32 loginsLost[256];
    // Per application, for the kept user PIN [0] and fingerprint value [1]:
    // 0 when the value was kept as it proved the login (the card's count of
    // tries stood full), else 1 + the count when it was put in the cache
    // unproved.  A kept value is presented only while the count stands
    // there (SlotCachePinVerifyEx).
    u8 keptAtTries[256][2];
};
static_assert(offsetof(BlkSlotCtxTag, devInfo) == 28, "BlkSlotCtxTag layout");
static_assert(offsetof(BlkSlotCtxTag, ops) % 8 == 0, "the operations table is pointer aligned");

// Mode 1 polls the driver for change events on the outermost acquisition,
// and answers QV_DEV_ERR_NOT_OPEN at once for a slot whose device this
// process found gone (QvDevIsGone); timeoutMs 0xFFFFFFFF waits forever.
u32 SlotCtxAcquireEx(u32 slotId, u32 mode, BlkSlotCtxTag** ctx, u32 timeoutMs);
u32 SlotCtxAcquire(u32 slotId, BlkSlotCtxTag** ctx);
// NULL is accepted; always 0.
u32 SlotCtxRelease(BlkSlotCtxTag* ctx);

// Keeps the driver's table in driverOps and points the entries of ops that
// may change the token's objects, containers or files at wrappers that,
// after the driver's operation, announce SLOT_EVENT_OBJECTS_CHANGED, and
// those that change the login state at wrappers that announce
// SLOT_EVENT_LOGINS_CHANGED.  Called once at attach, before the context is
// stored.
void SlotCtxCountChanges(BlkSlotCtxTag* ctx);
// The token's count of object changes, and its count of login changes, read
// from the driver's shared image without a card command (the caller holds
// the slot).
u32 SlotCtxObjectChanges(BlkSlotCtxTag* ctx, u32* count);
u32 SlotCtxLoginChanges(BlkSlotCtxTag* ctx, u32* count);
// How often the user's login to an application (app: its index, as in an
// application handle's second byte) ended behind the caller's back: the
// other users' PIN changes the user's processes have taken in
// (SLOT_EVENT_MODE_PIN_NEWS), and the logins this process lost to the card
// (SlotCtxLoginLost).  A caller that kept the count at its login learns
// from a change that the login is over.
u32 SlotCtxLoginEnds(BlkSlotCtxTag* ctx, u32 app, u32* count);
// The card refused a command for want of a login, and no PIN kept in this
// process could prove it again: the application's login is over here.
void SlotCtxLoginLost(BlkSlotCtxTag* ctx, u32 app);

// The Slot functions of the lock family.  SlotUnlock releases one
// acquisition of SlotLock/SlotLockTimeout; a thread that does not hold the
// slot gets QV_ERR_MUTEX_NOT_OWNED and changes nothing.
QV_EXPORT u32 SlotLock(u32 slotId);
QV_EXPORT u32 SlotLockTimeout(u32 slotId, u32 timeoutMs);
QV_EXPORT u32 SlotUnlock(u32 slotId);

// The hash-handle list of a context: records begin with their u32 handle;
// the list copies a record on insertion and frees it on removal.  The key of
// a lookup points to the u32 handle.
void* SlotHashRecordCopy(void* record);
void SlotHashRecordFree(void* record);
int SlotHashRecordCompare(void* record, void* key);

// The one way the Slot layer calls a driver operation: through the context's
// copy of the table, answering QV_ERR_INVALID_DATA for an empty slot (a
// driver may leave operations out; the FAT driver does).
//     return SlotOp(g->ops.GenRand, slotId, buf, len);
template <typename F, typename... A>
inline u32 SlotOp(F op, A... args)
{
    return op ? op(args...) : QV_ERR_INVALID_DATA;
}

// Holds a context for the length of a scope; the usual shape of a Slot
// function is
//     SlotCtxGuard g(slotId);
//     if (g.rc) return g.rc;
//     return SlotOp(g->ops.GenRand, slotId, buf, len);
struct SlotCtxGuard {
    BlkSlotCtxTag* ctx = nullptr;
    u32 rc;
    explicit SlotCtxGuard(u32 slotId) : rc(SlotCtxAcquire(slotId, &ctx)) {}
    ~SlotCtxGuard() { SlotCtxRelease(ctx); }
    SlotCtxGuard(const SlotCtxGuard&) = delete;
    SlotCtxGuard& operator=(const SlotCtxGuard&) = delete;
    BlkSlotCtxTag* operator->() const { return ctx; }
};

// The first steps of the guarded frame: the entry guard, then the product's
// pre-call hook with the function's own arguments.  A non-zero result is the
// Slot function's answer; 0 lets it go on to its argument checks and acquire.
template <typename... Args>
u32 SlotGuardedEnter(Args... args)
{
    if (u32 rc = SlotCallGuard()) return rc;
    if (!SlotModelHooks()->pfnPreCall) return QV_ERR_INVALID_DATA;
    return SlotModelHooks()->pfnPreCall(args...);
}
