// The device-event ring and the two exports that wait on it.
#include "skf/SkfEvents.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "skf/SkfExports.h"
#include "skf/SkfFrame.h"
#include "skf/SkfModelHooks.h"
#include "slot/SlotClient.h"
#include "slot/SlotLib.h"

namespace {

// Carries device arrivals and removals from the Slot layer's callback to callers waiting in
// QvSKF_WaitForDevEvent. SkfOnSlotEvent puts them into one process-wide ring, and the waiter polls
// it: each round looks for a cancel, rescans the slots, tries to take one event, then sleeps. The
// same ring holds the counts of waiters and of pending cancels, and its mutex guards all of it.
// SkfRingCreate must run before anything can be queued or waited for; without a mutex the lock
// fails and callers give up.
BlkSkfEventRingTag g_ring;

// Answers false when there is no ring or the wait fails. RingUnlock may be called only after a
// true answer, and a caller that gets false must leave g_ring alone.
bool RingLock()
{
    // The null test comes first because the mutex is null before SkfRingCreate and again after
    // SkfRingDestroy, which zeroes the ring.
    return g_ring.mutex != nullptr && QvMutexWait(g_ring.mutex, kSkfForever) == 0;
}
void RingUnlock() { QvMutexRelease(g_ring.mutex); }

}  // namespace

// writeIndex names the entry written last, not the next free one, so the slot to fill depends on
// whether that entry is still occupied. The event must be nonzero, since 0 marks an empty entry.
void SkfRingPut(BlkSkfEventRingTag* ring, u32 slotId, u32 event)
{
    u32 at = ring->writeIndex;
    // An empty entry at writeIndex means the whole ring is empty, and the event goes there without
    // moving, which keeps readIndex and writeIndex equal. Otherwise the next entry is used: with
    // one event queued at 0, the second goes to 1.
    if (ring->entries[at].event != 0) {
        // The index wraps at the end: from 127 the next is (127 + 1) % 128 = 0. If readIndex is 0
        // at that moment, the ring is full, so readIndex moves to 1 and entry 0 is overwritten.
        at = (at + 1) % kSkfEventRingEntries;
        // Full: the oldest event makes room.
        if (at == ring->readIndex) ring->readIndex = (ring->readIndex + 1) % kSkfEventRingEntries;
    }
    ring->entries[at].slotId = slotId;
    ring->entries[at].event = event;
    // A count of clock() ticks, not a calendar time; SkfRingTake does not hand it out.
    ring->entries[at].stamp = static_cast<u64>(clock());
    // Moved last, so that writeIndex again names the newest entry, which the next put tests for
    // being empty.
    ring->writeIndex = at;
}

// Removes the oldest event. On false the outputs are left untouched, so the caller may read them
// only after true.
bool SkfRingTake(BlkSkfEventRingTag* ring, u32* slotId, u32* event)
{
    // A reference, not a copy: clearing e below clears the entry in the ring itself.
    BlkSkfDevEventTag& e = ring->entries[ring->readIndex];
    if (e.event == 0) return false;
    *slotId = e.slotId;
    *event = e.event;
    // Zeroing event is what marks the entry free. Without it the same event would be taken again
    // once the ring is down to its last entry, because readIndex then stays where it is.
    e = BlkSkfDevEventTag{};
    // readIndex never passes writeIndex. With events at 0 and 1, the first take moves readIndex to
    // 1; the second empties entry 1 and leaves both indexes at 1, where the next put writes.
    if (ring->readIndex != ring->writeIndex) ring->readIndex = (ring->readIndex + 1) % kSkfEventRingEntries;
    return true;
}

// Returns 0 on success. The mutex goes into g_ring only once it exists, so after a failure
// RingLock keeps answering false.
u32 SkfRingCreate()
{
    // Zeroing makes every entry empty, sets both indexes to 0 and clears the waiter and cancel
    // counts. It also overwrites the mutex handle, so a ring that is already live has to be
    // destroyed first.
    memset(&g_ring, 0, sizeof g_ring);
    QvMutexHandle m = nullptr;
    if (u32 rc = QvMutexCreate(nullptr, &m)) return rc;
    // A creation that reports success but yields no handle is treated as a failure too, since a
    // null mutex stands for no ring.
    if (!m) return QV_ERR_GENERAL;
    g_ring.mutex = m;
    return 0;
}

// Can be called when creation failed or never ran, as the mutex is destroyed only if there is one.
void SkfRingDestroy()
{
    if (g_ring.mutex) QvMutexDestroy(g_ring.mutex);
    // Sets the mutex handle back to null, so a later RingLock fails instead of waiting on a
    // destroyed mutex. Queued events and both counts are dropped with it.
    memset(&g_ring, 0, sizeof g_ring);
}

// Only posts the cancels and returns; it does not wait for the waiters to leave.
void SkfRingCancelWaiters()
{
    if (!RingLock()) return;
    // Assigned rather than added, so there is one cancel for each waiter whatever was pending
    // before. With three waiters and one cancel already posted, the count becomes 3, not 4.
    g_ring.cancels = g_ring.waiters;
    RingUnlock();
}

// Runs on the thread that scans the slots, which can be a waiter inside its own XSlotList call. It
// takes the ring mutex itself, so it must not be entered with that mutex held.
void SkfOnSlotEvent(u32 slotId, u32 eventCode)
{
    // Token re-initialisation and the change bits leave no entry.
    if (eventCode != kSkfEventArrived && eventCode != kSkfEventRemoved) return;
    // The handles of the token that left answer its removal, also once
    // another token takes the slot.
    if (eventCode == kSkfEventRemoved) SkfMarkSlotRemoved(slotId);
    // Taken only after the handles are marked, so a waiter that receives a removal finds them
    // already marked. If the lock fails, the event is not queued but the marking stands.
    if (!RingLock()) return;
    SkfRingPut(&g_ring, slotId, eventCode);
    RingUnlock();
}

// Blocks until an event is taken, a cancel is consumed or the ring lock fails; there is no
// timeout. A null szDevName turns the call into a size query that returns at once. Each event goes
// to one waiter only, because taking it removes it from the ring.
ULONG QvSKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent)
{
    static const char kName[] = "QvSKF_WaitForDevEvent";
    if (u32 rc = SkfLibInit()) return SkfFinishCall(kName, rc, nullptr);
    // The model's hook sees the arguments before they are checked here. A nonzero answer from it
    // ends the call; on 0 the common path below carries on.
    if (const auto hook = SkfModelHooks()->pfnWaitForDevEvent)
        if (u32 rc = hook(szDevName, pulDevNameLen, pulEvent)) return rc;
    // Both pointers are needed in either mode, as the size query writes through them as well.
    if (!pulEvent || !pulDevNameLen) return SAR_INVALIDPARAMERR;
    if (!szDevName) {
        *pulDevNameLen = kSkfDevNameLen + 1;
        *pulEvent = 0;
        // Reports 15 + 1 = 16 bytes, the terminator included, without waiting or taking an event
        // from the ring.
        return SAR_OK;
    }
    // Checked before waiting, so a buffer that is too short does not cost the caller an event: 15
    // is refused, 16 is enough.
    if (*pulDevNameLen < kSkfDevNameLen + 1) return SAR_BUFFER_TOO_SMALL;

    if (!RingLock()) return SAR_NOT_EVENTERR;
    // Counted before the first round, because both ways of cancelling look at this count and would
    // otherwise pass this call by.
    ++g_ring.waiters;
    RingUnlock();
    for (;;) {
        if (!RingLock()) return SAR_NOT_EVENTERR;
        // Tested ahead of the ring, so a pending cancel wins over a queued event, which stays for
        // a later call. The waiter uses up one cancel and takes itself off the count in the same
        // locked step.
        if (g_ring.cancels) {
            --g_ring.cancels;
            --g_ring.waiters;
            RingUnlock();
            return SAR_NOT_EVENTERR;
        }
        RingUnlock();
        // The rescan reports arrivals and removals through SkfOnSlotEvent;
        // it runs without the ring mutex, which the scanning thread takes.
        u32 ids[32];
        u32 count = 0;
        XSlotList(1u, ids, &count);
        if (!RingLock()) return SAR_NOT_EVENTERR;
        u32 slotId = 0, event = 0;
        if (SkfRingTake(&g_ring, &slotId, &event)) {
            // Taking the event and leaving the waiter count happen under one lock, so a cancel
            // posted afterwards no longer counts this call.
            --g_ring.waiters;
            RingUnlock();
            // The slot id and event are local copies by now, so the name can be formatted without
            // the mutex. Slot 0x1f gives "ZUZORAR0000001f": 7 + 8 = 15 characters, so n is 15 and
            // the reported length is 16 with the terminator.
            const int n = snprintf(szDevName, *pulDevNameLen, "%s%08x", kSkfDevNamePrefix, slotId);
            *pulDevNameLen = static_cast<ULONG>(n) + 1;
            *pulEvent = event;
            return SAR_OK;
        }
        RingUnlock();
        // Sleeps with the mutex released, so that other threads can queue events or post cancels
        // between rounds.
        QvOsSleep(10);
    }
}

// Ends at most one wait: the single cancel goes to whichever waiter locks the ring first.
// SkfRingCancelWaiters is the one that posts a cancel for every waiter.
ULONG QvSKF_CancelWaitForDevEvent()
{
    if (u32 rc = SkfLibInit()) return SkfFinishCall("QvSKF_CancelWaitForDevEvent", rc, nullptr);
    if (RingLock()) {
        // With nobody waiting no cancel is posted, so this call does not end a wait that starts
        // later.
        if (g_ring.waiters) ++g_ring.cancels;
        RingUnlock();
    }
    // Also the answer when nobody was waiting or the ring could not be locked; the caller cannot
    // tell these cases apart.
    return SAR_OK;
}
