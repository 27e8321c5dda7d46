// The seven handle tables, their one mutex, and the cascade close.
#include "skf/SkfHandles.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvList.h"
#include "common/QvMutex.h"
#include "skf/SkfFrame.h"
#include "slot/SlotClient.h"

namespace {

// Handles to devices, applications, containers, hashes, keys, MACs and agreements are kept as
// records in one list per type, and a handle carries its type number so that a lookup goes
// straight to the right list. One mutex guards the lists; its presence also tells whether the
// provider runs. A typical call resolves the handle to its slot, takes the slot lock and then
// fetches the record, so the mutex is taken under a slot lock and not the other way round. Closing
// an ancestor first notes the Slot objects held beneath it, then drops the records from the leaves
// up, and releases those objects once the mutex is free.
template <typename T>
void* CopyRecord(void* item)
{
    T* copy = static_cast<T*>(malloc(sizeof(T)));
    if (copy) memcpy(copy, item, sizeof(T));
    return copy;
}

// Wipes and frees the memory only. A Slot hash or key named by the record is not released here, so
// whoever removes records must note those objects beforehand, as CollectHeld does.
template <typename T>
void FreeRecord(void* item)
{
    // Session-key records may hold a key value.
    QvMemSafeClear(item, sizeof(T));
    free(item);
}

// Follows the list's convention that 0 means a match. It reads the first 8 bytes of the item, so
// each record type must keep its own handle as its first field.
int CompareHandle(void* item, void* key)
{
    u64 a = 0, b = 0;
    memcpy(&a, item, sizeof a);
    memcpy(&b, key, sizeof b);
    return a == b ? 0 : 1;
}

struct TableRow {
    QvListCopyFunc copy;
    QvListFreeFunc free;
};
// Indexed by the handle type number, so the rows must stand in the order of those numbers; a row
// out of place would copy and wipe the wrong size.
constexpr TableRow kTables[kSkfHandleTypes] = {
    {&CopyRecord<BlkSkfDevTag>, &FreeRecord<BlkSkfDevTag>},
    {&CopyRecord<BlkSkfAppTag>, &FreeRecord<BlkSkfAppTag>},
    {&CopyRecord<BlkSkfCntTag>, &FreeRecord<BlkSkfCntTag>},
    {&CopyRecord<BlkSkfHashTag>, &FreeRecord<BlkSkfHashTag>},
    {&CopyRecord<BlkSkfKeyTag>, &FreeRecord<BlkSkfKeyTag>},
    {&CopyRecord<BlkSkfMacTag>, &FreeRecord<BlkSkfMacTag>},
    {&CopyRecord<BlkSkfAgreementTag>, &FreeRecord<BlkSkfAgreementTag>},
};

BlkListTag* g_lists[kSkfHandleTypes];
// Null while the provider is stopped. SkfTablesExist and SkfTablesLock both judge by this word,
// which is why it is atomic and read without any lock.
std::atomic<QvMutexHandle> g_mutex{nullptr};

// The device handle a record hangs on: a device is its own; a MAC keeps it
// in its third field, every other record in its second.
u64 DevHandleOf(u32 type, const void* record)
{
    u64 v = 0;
    // These are byte offsets written by hand: a change to the leading fields of a record type must
    // be repeated here, while the offsetof comparisons below follow by themselves.
    const size_t at = type == kSkfDev ? 0 : type == kSkfMac ? 16 : 8;
    memcpy(&v, static_cast<const u8*>(record) + at, sizeof v);
    return v;
}

// The default branch takes whatever is left for an agreement, so the caller must have checked the
// type against kSkfHandleTypes first.
u32 SlotIdOf(u32 type, const void* record)
{
    switch (type) {
    case kSkfDev: return static_cast<const BlkSkfDevTag*>(record)->slotId;
    case kSkfApp: return static_cast<const BlkSkfAppTag*>(record)->slotId;
    case kSkfCnt: return static_cast<const BlkSkfCntTag*>(record)->slotId;
    case kSkfHash: return static_cast<const BlkSkfHashTag*>(record)->slotId;
    case kSkfKey: return static_cast<const BlkSkfKeyTag*>(record)->slotId;
    case kSkfMac: return static_cast<const BlkSkfMacTag*>(record)->slotId;
    default: return static_cast<const BlkSkfAgreementTag*>(record)->slotId;
    }
}

// A held mutex for the scope; the flag form of SkfTablesLock.
struct TablesGuard {
    // The flag must stay declared before rc: members are initialised in that order, and the lock
    // call writes the flag. When locking fails the flag stays 0 and the destructor does nothing,
    // so users test rc before touching a list.
    u32 flag = 0;
    u32 rc = SkfTablesLock(&flag);
    ~TablesGuard() { SkfTablesUnlock(&flag); }
};

template <typename T>
u32 NewHandle(u32 type, T* rec)
{
    if (!rec) return QV_ERR_INVALID_PARAM;
    TablesGuard g;
    if (g.rc) return g.rc;
    u32 serial = 0;
    if (u32 rc = QvListGenId(g_lists[type], &serial)) return rc;
    // The type sits from bit 24 up with the list's serial below it: type 2 with serial 5 gives
    // 0x02000005. The handle is written into the caller's record before the insert, so it is set
    // there even when the insert fails.
    rec->handle = (static_cast<u64>(type) << 24) | serial;
    return QvListPrepend(g_lists[type], rec);
}

// The Slot objects that records being removed still hold: released after the
// table mutex, never under it.
struct HeldObjects {
    std::vector<u32> hashes;
    std::vector<u64> keys;

    // The results are dropped: by now the records are gone, and nothing could be retried through
    // them.
    void Release() const
    {
        for (u32 h : hashes) XSlotHashRelease(h);
        for (u64 k : keys) XSlotSKeyDestroy(k);
    }
};

// Comparisons on one ancestor field: key points to the u64 ancestor handle.
template <size_t Offset>
int AncestorIs(void* item, void* key)
{
    u64 a = 0, b = 0;
    memcpy(&a, static_cast<u8*>(item) + Offset, sizeof a);
    memcpy(&b, key, sizeof b);
    return a == b ? 0 : 1;
}

// Visits the records of a list whose field at Offset holds the ancestor.
template <typename T, size_t Offset, typename Fn>
void ForEachBelow(u32 type, u64 ancestor, Fn fn)
{
    // A null item starts the walk, and each item found is the cursor for the next step. The
    // callback therefore must not remove the record it is given.
    void* item = nullptr;
    while (QvListGetNext(g_lists[type], item, &item) == 0) {
        if (AncestorIs<Offset>(item, &ancestor) == 0) fn(static_cast<T*>(item));
    }
}

// Must run before the records are removed, since they hold the only note of these Slot ids used
// here. Hashes are looked up only for a device; the container and application closes pass false
// with a placeholder offset of 0 that is then not used.
template <size_t HashOffset, size_t KeyOffset>
void CollectHeld(u64 ancestor, bool withHashes, HeldObjects* held)
{
    ForEachBelow<BlkSkfKeyTag, KeyOffset>(kSkfKey, ancestor, [&](BlkSkfKeyTag* k) {
        if (k->slotKey) held->keys.push_back(k->slotKey);
    });
    if (withHashes)
        ForEachBelow<BlkSkfHashTag, HashOffset>(kSkfHash, ancestor, [&](BlkSkfHashTag* h) {
            if (h->slotHash) held->hashes.push_back(h->slotHash);
        });
}

u32 RemoveBelow(u32 type, u64 ancestor, QvListCompareFunc cmp)
{
    return QvListRemoveAll(g_lists[type], &ancestor, cmp);
}

}  // namespace

// ---- tables -----------------------------------------------------------------------------------

u32 SkfTablesCreate()
{
    // A failure part way leaves the lists made so far in place; SkfLibInit answers it with
    // SkfLibFinal, whose SkfTablesDestroy skips the null entries.
    for (u32 t = 0; t < kSkfHandleTypes; ++t) {
        g_lists[t] = nullptr;
        if (u32 rc = QvListCreate(&g_lists[t], kTables[t].copy, kTables[t].free, &CompareHandle)) return rc;
    }
    QvMutexHandle m = nullptr;
    if (u32 rc = QvMutexCreate(nullptr, &m)) return rc;
    if (!m) return QV_ERR_GENERAL;
    // Stored last, so that a thread that sees the provider as running finds all its lists built.
    g_mutex.store(m);
    return 0;
}

// With release false no Slot object is touched, which is what a forked child needs: its records
// name objects of the parent's binding. With release true the ids are gathered before the lists go
// and released at the very end.
void SkfTablesDestroy(bool release)
{
    HeldObjects held;
    for (u32 t = 0; t < kSkfHandleTypes; ++t) {
        if (!g_lists[t]) continue;
        void* item = nullptr;
        while (release && QvListGetNext(g_lists[t], item, &item) == 0) {
            if (t == kSkfHash && static_cast<BlkSkfHashTag*>(item)->slotHash)
                held.hashes.push_back(static_cast<BlkSkfHashTag*>(item)->slotHash);
            if (t == kSkfKey && static_cast<BlkSkfKeyTag*>(item)->slotKey)
                held.keys.push_back(static_cast<BlkSkfKeyTag*>(item)->slotKey);
        }
        QvListDestroy(g_lists[t]);
        g_lists[t] = nullptr;
    }
    if (QvMutexHandle m = g_mutex.exchange(nullptr)) QvMutexDestroy(m);
    // A removed token's errors change nothing: the provider stops either way.
    if (release) held.Release();
}

bool SkfTablesExist() { return g_mutex.load() != nullptr; }

u32 SkfTablesLock(u32* flag)
{
    // The flag belongs to the call, not to the thread: locking again with the same flag is a
    // no-op, while a second flag would go to the mutex once more.
    if (*flag == 1) return 0;
    const QvMutexHandle m = g_mutex.load();
    if (!m) return QV_ERR_INVALID_PARAM;  // the provider is stopped
    if (u32 rc = QvMutexWait(m, kSkfForever)) return rc;
    *flag = 1;
    return 0;
}

void SkfTablesUnlock(u32* flag)
{
    if (*flag != 1) return;
    if (const QvMutexHandle m = g_mutex.load()) QvMutexRelease(m);
    *flag = 0;
}

u32 SkfNewDevHandle(BlkSkfDevTag* rec) { return NewHandle(kSkfDev, rec); }
u32 SkfNewAppHandle(BlkSkfAppTag* rec) { return NewHandle(kSkfApp, rec); }
u32 SkfNewCntHandle(BlkSkfCntTag* rec) { return NewHandle(kSkfCnt, rec); }
u32 SkfNewHashHandle(BlkSkfHashTag* rec) { return NewHandle(kSkfHash, rec); }
u32 SkfNewKeyHandle(BlkSkfKeyTag* rec) { return NewHandle(kSkfKey, rec); }
u32 SkfNewMacHandle(BlkSkfMacTag* rec) { return NewHandle(kSkfMac, rec); }
u32 SkfNewAgreementHandle(BlkSkfAgreementTag* rec) { return NewHandle(kSkfAgreement, rec); }

// ---- resolution ---------------------------------------------------------------------------------

u32 SkfResolveHandle(u64 handle, u32* slotId, u64* devHandle)
{
    // The outputs are cleared first, so a failed lookup leaves 0 in them and not an old slot
    // number.
    if (slotId) *slotId = 0;
    if (devHandle) *devHandle = 0;
    if (handle == 0) return SAR_INVALIDHANDLEERR;
    TablesGuard g;
    if (g.rc) return g.rc;
    const u32 type = SkfHandleTypeOf(handle);
    // A handle fits in 32 bits, so set upper bits mark a foreign value; the type test keeps the
    // index into g_lists in range.
    if (type >= kSkfHandleTypes || (handle >> 32) != 0) return SAR_INVALIDHANDLEERR;
    void* rec = nullptr;
    const u32 rc = QvListFind(g_lists[type], &handle, &rec);
    if (rc == QV_ERR_NOT_FOUND) return SAR_INVALIDHANDLEERR;
    if (rc) return rc;
    // Both values are copied out while the mutex is held. The slot lock is not held yet, so the
    // record itself may go once the guard ends, and SkfAcquireObject looks it up again after
    // locking.
    if (slotId) *slotId = SlotIdOf(type, rec);
    if (devHandle) *devHandle = DevHandleOf(type, rec);
    return 0;
}

u32 SkfResolveHandleSlot(u64 handle, u32* slotId) { return SkfResolveHandle(handle, slotId, nullptr); }

// The caller holds the record's slot lock, and records are removed only
// under their slot's lock, so the record stays valid after the mutex.  The
// lookup itself takes the mutex: the list is shared by every slot.
u32 SkfFindRecord(u64 handle, void** record)
{
    *record = nullptr;
    const u32 type = SkfHandleTypeOf(handle);
    if (handle == 0 || type >= kSkfHandleTypes || (handle >> 32) != 0) return SAR_INVALIDHANDLEERR;
    TablesGuard g;
    if (g.rc) return g.rc;
    const u32 rc = QvListFind(g_lists[type], &handle, record);
    return rc == QV_ERR_NOT_FOUND ? SAR_INVALIDHANDLEERR : rc;
}

// Gives out a copy, so the caller needs no slot lock to read it; the removed flag in it is as of
// this moment.
u32 SkfGetDevRecord(u64 devHandle, BlkSkfDevTag* out)
{
    if (SkfHandleTypeOf(devHandle) != kSkfDev) return SAR_INVALIDHANDLEERR;
    TablesGuard g;
    if (g.rc) return g.rc;
    void* rec = nullptr;
    const u32 rc = QvListFind(g_lists[kSkfDev], &devHandle, &rec);
    if (rc) return rc == QV_ERR_NOT_FOUND ? SAR_INVALIDHANDLEERR : rc;
    memcpy(out, rec, sizeof *out);
    return 0;
}

void SkfMarkSlotRemoved(u32 slotId)
{
    TablesGuard g;
    if (g.rc) return;
    void* item = nullptr;
    // The walk goes on after a match, because several device records may name the same slot. Only
    // device records are marked: handles below them learn of the removal through their device
    // handle when they are acquired.
    while (QvListGetNext(g_lists[kSkfDev], item, &item) == 0) {
        auto* d = static_cast<BlkSkfDevTag*>(item);
        if (d->slotId == slotId) d->removed = true;
    }
}

// Finding nothing is not an error: the result is 0 with *handle 0, so callers must look at the
// handle as well as the code.
u32 SkfFindAppHandle(u32 slotId, const char* name, u64* handle)
{
    *handle = 0;
    if (!name) return QV_ERR_INVALID_PARAM;
    TablesGuard g;
    if (g.rc) return g.rc;
    void* item = nullptr;
    while (QvListGetNext(g_lists[kSkfApp], item, &item) == 0) {
        const BlkSkfAppTag* a = static_cast<const BlkSkfAppTag*>(item);
        if (a->slotId == slotId && strcmp(a->name, name) == 0) {
            *handle = a->handle;
            break;
        }
    }
    return 0;
}

u32 SkfFindCntHandle(u32 slotCntId, u64* handle)
{
    *handle = 0;
    TablesGuard g;
    if (g.rc) return g.rc;
    void* item = nullptr;
    while (QvListGetNext(g_lists[kSkfCnt], item, &item) == 0) {
        const BlkSkfCntTag* c = static_cast<const BlkSkfCntTag*>(item);
        if (c->slotCntId == slotCntId) {
            *handle = c->handle;
            break;
        }
    }
    return 0;
}

// Works on the container table alone, without the cascade of SkfCloseCntHandles. The key is a u32
// Slot id and not a u64 handle, hence the comparison of its own.
u32 SkfRemoveCntById(u32 slotCntId)
{
    TablesGuard g;
    if (g.rc) return g.rc;
    return QvListRemoveAll(g_lists[kSkfCnt], &slotCntId, [](void* item, void* key) -> int {
        u32 want = 0;
        memcpy(&want, key, sizeof want);
        return static_cast<BlkSkfCntTag*>(item)->slotCntId == want ? 0 : 1;
    });
}

u32 SkfTableCount(u32 type)
{
    TablesGuard g;
    // A stopped provider and an unknown type both count as 0, so the answer cannot tell them from
    // an empty table.
    if (g.rc || type >= kSkfHandleTypes || !g_lists[type]) return 0;
    return g_lists[type]->count;
}

// ---- cascade close ------------------------------------------------------------------------------

u32 SkfCloseCntHandles(u64 cntHandle)
{
    HeldObjects held;
    u32 rc = 0;
    {
        TablesGuard g;
        if (g.rc) return g.rc;
        CollectHeld<0, offsetof(BlkSkfKeyTag, cntHandle)>(cntHandle, false, &held);
        // Leaves go first and the container last. The first error ends the chain, so the
        // container's record stays and its handle can still be found. Hashes are left alone, as
        // they hang on the device.
        rc = RemoveBelow(kSkfAgreement, cntHandle, &AncestorIs<offsetof(BlkSkfAgreementTag, cntHandle)>);
        if (rc == 0) rc = RemoveBelow(kSkfMac, cntHandle, &AncestorIs<offsetof(BlkSkfMacTag, cntHandle)>);
        if (rc == 0) rc = RemoveBelow(kSkfKey, cntHandle, &AncestorIs<offsetof(BlkSkfKeyTag, cntHandle)>);
        if (rc == 0) rc = QvListRemove(g_lists[kSkfCnt], &cntHandle);
    }
    held.Release();
    return rc;
}

u32 SkfCloseAppHandles(u64 appHandle)
{
    HeldObjects held;
    u32 rc = 0;
    {
        TablesGuard g;
        if (g.rc) return g.rc;
        // Keys are matched by their application handle directly, so those of all containers of the
        // application are gathered in one pass.
        CollectHeld<0, offsetof(BlkSkfKeyTag, appHandle)>(appHandle, false, &held);
        rc = RemoveBelow(kSkfAgreement, appHandle, &AncestorIs<offsetof(BlkSkfAgreementTag, appHandle)>);
        if (rc == 0) rc = RemoveBelow(kSkfMac, appHandle, &AncestorIs<offsetof(BlkSkfMacTag, appHandle)>);
        if (rc == 0) rc = RemoveBelow(kSkfKey, appHandle, &AncestorIs<offsetof(BlkSkfKeyTag, appHandle)>);
        if (rc == 0) rc = RemoveBelow(kSkfCnt, appHandle, &AncestorIs<offsetof(BlkSkfCntTag, appHandle)>);
        if (rc == 0) rc = QvListRemove(g_lists[kSkfApp], &appHandle);
    }
    held.Release();
    return rc;
}

u32 SkfCloseDevHandles(u64 devHandle, bool sameToken)
{
    HeldObjects held;
    u32 rc = 0;
    {
        TablesGuard g;
        if (g.rc) return g.rc;
        // When the slot no longer holds the token these records were made on, nothing is gathered:
        // the records are dropped and no Slot call is made for their old ids.
        if (sameToken)
            CollectHeld<offsetof(BlkSkfHashTag, devHandle), offsetof(BlkSkfKeyTag, devHandle)>(devHandle, true,
                                                                                                &held);
        rc = RemoveBelow(kSkfAgreement, devHandle, &AncestorIs<offsetof(BlkSkfAgreementTag, devHandle)>);
        if (rc == 0) rc = RemoveBelow(kSkfMac, devHandle, &AncestorIs<offsetof(BlkSkfMacTag, devHandle)>);
        if (rc == 0) rc = RemoveBelow(kSkfKey, devHandle, &AncestorIs<offsetof(BlkSkfKeyTag, devHandle)>);
        if (rc == 0) rc = RemoveBelow(kSkfHash, devHandle, &AncestorIs<offsetof(BlkSkfHashTag, devHandle)>);
        if (rc == 0) rc = RemoveBelow(kSkfCnt, devHandle, &AncestorIs<offsetof(BlkSkfCntTag, devHandle)>);
        if (rc == 0) rc = RemoveBelow(kSkfApp, devHandle, &AncestorIs<offsetof(BlkSkfAppTag, devHandle)>);
        if (rc == 0) rc = QvListRemove(g_lists[kSkfDev], &devHandle);
    }
    held.Release();
    return rc;
}

// ---- the typed acquire ----------------------------------------------------------------------

u32 SkfAcquireTyped(u64 handle, u32 type, void** record, u32* lockWord)
{
    *record = nullptr;
    // Refuses a wrong type before any lock is taken; the acquire then also checks the device's
    // identity.
    if (SkfHandleTypeOf(handle) != type) return SAR_INVALIDHANDLEERR;
    return SkfAcquireObject(handle, 1, record, lockWord);
}

// ---- SKF_CloseHandle ----------------------------------------------------------------------------

u32 SkfCloseHandle(u64 handle)
{
    u32 lock = 0;
    void* rec = nullptr;
    // Passes 0 for checkDevice, so the token's identity is not compared. A token already marked as
    // removed still fails here, and the record then stays until a cascade close or the stop drops
    // it.
    u32 rc = SkfAcquireObject(handle, 0, &rec, &lock);
    // Declared outside the switch so that the one unlock after it serves each case; it does
    // nothing where the mutex was not taken.
    u32 tables = 0;
    if (rc == 0) {
        switch (SkfHandleTypeOf(handle)) {
        case kSkfHash: {
            BlkSkfHashTag* h = static_cast<BlkSkfHashTag*>(rec);
            if (h->slotHash) {
                XSlotHashRelease(h->slotHash);
                // Cleared at once, so that if the removal below fails, a later cascade close does
                // not release the same hash twice.
                h->slotHash = 0;
            }
            if ((rc = SkfTablesLock(&tables)) == 0) rc = QvListRemove(g_lists[kSkfHash], &handle);
            break;
        }
        case kSkfKey: {
            BlkSkfKeyTag* k = static_cast<BlkSkfKeyTag*>(rec);
            // Unlike a hash, a key that the Slot layer fails to destroy keeps its record and its
            // id, so the close can be tried again. The call is made before the table mutex is
            // taken.
            if (k->slotKey && (rc = XSlotSKeyDestroy(k->slotKey)) != 0) break;
            k->slotKey = 0;
            if ((rc = SkfTablesLock(&tables)) == 0)
                rc = RemoveBelow(kSkfMac, handle, &AncestorIs<offsetof(BlkSkfMacTag, keyHandle)>);
            if (rc == 0) rc = QvListRemove(g_lists[kSkfKey], &handle);
            break;
        }
        case kSkfMac:
        case kSkfAgreement:
            if ((rc = SkfTablesLock(&tables)) == 0) rc = QvListRemove(g_lists[SkfHandleTypeOf(handle)], &handle);
            break;
        default:
            // Devices, applications and containers have their own close.
            rc = SAR_INVALIDHANDLEERR;
        }
    }
    // The table mutex is given back before SkfFinishCall releases the slot lock, the reverse of
    // the order in which they were taken.
    SkfTablesUnlock(&tables);
    return SkfFinishCall("SkfCloseHandle", rc, &lock);
}

// The inner call has already released its lock and mapped its result, hence the null lock word.
// The second pass lets the model hook see the exported name, and interface codes go through
// SkfMapCode unchanged.
ULONG QvSKF_CloseHandle(HANDLE hHandle) { return SkfFinishCall("QvSKF_CloseHandle", SkfCloseHandle(SkfHandleValue(hHandle)), nullptr); }
