// The slot context: acquire, release and the lock family, against vtoken
// with the stand-in GM driver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/QvErrors.h"
#include "slot_layer_fixture.h"

namespace {

using slottest::Event;
using slottest::Recorder;
using slottest::SlotLayer;
using Events = std::vector<Event>;

// Slot calls answer this both for an id outside the slot range and for a slot that another thread
// holds, so the code alone does not tell the two apart.
constexpr u32 kNoToken = 0xE0603000;

// Whether another thread can take the slot right now.
u32 LockFromOtherThread(u32 slot)
{
    u32 rc = 0;
    // The try needs a thread of its own: the lock nests for its holder, so the calling thread
    // would get it even while holding it. The timeout of 0 makes a held slot answer at once.
    std::thread t([&] {
        rc = SlotLockTimeout(slot, 0);
        // The thread that took the slot has to give it back, since an unlock from another thread
        // is refused.
        if (rc == 0) SlotUnlock(slot);
    });
    t.join();
    return rc;
}

// Reads the count through the device attribute instead of acquiring the slot, since an acquisition
// would itself change the count. 0xFFFFFFFF means that no context could be read, so it cannot pass
// for a free slot's 0.
u32 RefCount(u32 slot)
{
    BlkSlotCtxTag* ctx = nullptr;
    u32 size = sizeof ctx;
    if (QvDevGetAttr(slot, QV_ATTR_SLOT_CONTEXT, &ctx, &size) != 0 || !ctx) return 0xFFFFFFFF;
    return ctx->refCount;
}

TEST_F(SlotLayer, BadSlotIdsTouchNoLock)
{
    for (u32 id : {0u, 33u, 0xFFFFFFFFu}) {
        // Starts as a non-null dummy, never dereferenced, so that the null check below proves the
        // failed call wrote to it.
        BlkSlotCtxTag* ctx = reinterpret_cast<BlkSlotCtxTag*>(1);
        EXPECT_EQ(SlotCtxAcquire(id, &ctx), kNoToken);
        EXPECT_EQ(ctx, nullptr) << "the output is cleared";
        EXPECT_EQ(SlotLock(id), kNoToken);
        EXPECT_EQ(SlotUnlock(id), kNoToken);
    }
    EXPECT_EQ(SlotCtxRelease(nullptr), 0u);
}

TEST_F(SlotLayer, LockNestsForItsHolderAndExcludesOthers)
{
    const u32 slot = InsertAndList();
    ASSERT_GE(slot, 1u);
    ASSERT_EQ(SlotLock(slot), 0u);
    EXPECT_EQ(RefCount(slot), 1u);
    BlkSlotInfoTag info;
    EXPECT_EQ(SlotGetInfo(slot, &info), 0u) << "an inner call nests without blocking";
    EXPECT_EQ(RefCount(slot), 1u);
    EXPECT_EQ(LockFromOtherThread(slot), kNoToken) << "held by this thread";
    // From here the count goes 1, 2, 1, 0, and other threads get in only at 0.
    ASSERT_EQ(SlotLock(slot), 0u);
    EXPECT_EQ(RefCount(slot), 2u);
    EXPECT_EQ(SlotUnlock(slot), 0u);
    EXPECT_EQ(LockFromOtherThread(slot), kNoToken) << "still held once";
    EXPECT_EQ(SlotUnlock(slot), 0u);
    EXPECT_EQ(RefCount(slot), 0u);
    EXPECT_EQ(LockFromOtherThread(slot), 0u) << "free after the last unlock";
}

TEST_F(SlotLayer, UnlockWithoutLockRunsOnlyTheReleaseHook)
{
    const u32 slot = InsertAndList();
    ASSERT_GE(slot, 1u);
    // Taken after the listing, so that only the unlock below is measured. With no hold to end, the
    // count has to stay 0 and not wrap round.
    const u32 releases = drv.state().releases;
    EXPECT_EQ(SlotUnlock(slot), 0u);
    EXPECT_EQ(drv.state().releases, releases + 1);
    EXPECT_EQ(RefCount(slot), 0u);
    EXPECT_EQ(LockFromOtherThread(slot), 0u);
}

TEST_F(SlotLayer, UnlockFromAnotherThreadIsRefused)
{
    const u32 slot = InsertAndList();
    ASSERT_GE(slot, 1u);
    ASSERT_EQ(SlotLock(slot), 0u);
    u32 rc = 0;
    // Joined within the statement, so rc is written before it is read.
    std::thread([&] { rc = SlotUnlock(slot); }).join();
    EXPECT_EQ(rc, QV_ERR_MUTEX_NOT_OWNED);
    EXPECT_EQ(RefCount(slot), 1u) << "the count stays with the lock";
    EXPECT_EQ(LockFromOtherThread(slot), kNoToken);
    EXPECT_EQ(SlotUnlock(slot), 0u);
    EXPECT_EQ(RefCount(slot), 0u);
    EXPECT_EQ(LockFromOtherThread(slot), 0u);
}

TEST_F(SlotLayer, EventPollOncePerOutermostAcquisition)
{
    const u32 slot = InsertAndList();
    ASSERT_GE(slot, 1u);
    // Drops the attach event, so that the later checks see only the bits raised here.
    Recorder::Get().Take();
    const u32 polls = drv.state().getEvents;
    ASSERT_EQ(SlotLock(slot), 0u);
    EXPECT_EQ(drv.state().getEvents, polls + 1);
    // Raised after the outer poll, so 0x10 stays in the driver through the nested acquisition. The
    // next outermost one fetches it into pendingEvents.
    drv.Raise(slot, 0x10);
    {
        SlotCtxGuard inner(slot);
        ASSERT_EQ(inner.rc, 0u);
        EXPECT_EQ(drv.state().getEvents, polls + 1) << "a nested acquisition does not poll";
    }
    ASSERT_EQ(SlotUnlock(slot), 0u);

    // Bits reported during a successful call stay pending until SlotGetEvent.
    {
        SlotCtxGuard g(slot);
        ASSERT_EQ(g.rc, 0u);
        EXPECT_EQ(g->pendingEvents, 0x10u);
    }
    EXPECT_TRUE(Recorder::Get().Take().empty());
    drv.Raise(slot, 0x20);
    u32 bits = 0;
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    // SlotGetEvent joins the pending 0x10 with the newly polled 0x20, giving 0x30, and only then
    // do the callbacks run, one for each bit.
    EXPECT_EQ(bits, 0x30u);
    EXPECT_EQ(Recorder::Get().Take(), (Events{{slot, 0x10}, {slot, 0x20}}));
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits, 0u) << "handed out once";
}

u32 FailingGetEvent(u32, u32, u32*) { return 0xE0603077; }

TEST_F(SlotLayer, FailingEventPollFailsTheAcquisitionAndFreesTheLock)
{
    drv.ops.GetEvent = FailingGetEvent;  // copied into the context at attach
    const u32 slot = InsertAndList();
    ASSERT_GE(slot, 1u);
    BlkSlotCtxTag* ctx = nullptr;
    // The driver's own error code comes through unchanged, and the hold taken before the poll is
    // undone.
    EXPECT_EQ(SlotCtxAcquire(slot, &ctx), 0xE0603077u);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(RefCount(slot), 0u);
    // Mode 0 does not poll, so it shows the lock is free.
    ASSERT_EQ(SlotCtxAcquireEx(slot, 0, &ctx, 0), 0u);
    SlotCtxRelease(ctx);
}

TEST_F(SlotLayer, TokenRemovedWhileLockedLeavesTheDeviceLockFree)
{
    std::string serial;
    const u32 slot = InsertAndList("hid", &serial);
    ASSERT_GE(slot, 1u);
    ASSERT_EQ(SlotLock(slot), 0u);
    // Two holds, so a detach that gave back just one would leave the device lock taken and fail
    // the check below.
    ASSERT_EQ(SlotLock(slot), 0u);
    vt.Ctl({"remove", "--serial", serial});
    EXPECT_TRUE(slottest::List().empty()) << "the holder's own scan detaches the token";

    // Every hold ended with the context: no other thread or process is
    // kept from the slot by a lock nobody can give back.
    u32 rc = 1;
    std::thread([&] {
        // Asks the device layer directly: with the token gone, a Slot call could fail for want of
        // a context and would say nothing about the lock. The starting rc of 1 keeps a lock that
        // was never tried from passing.
        rc = QvDevLock(slot, 0);
        if (rc == 0) QvDevUnlock(slot);
    }).join();
    EXPECT_EQ(rc, 0u);
    EXPECT_NE(SlotUnlock(slot), 0u) << "nothing left to unlock";

    // The same serial comes back under the same slot id, so a hold left over from the old token
    // would block the new one here.
    vt.Insert("hid", serial);
    EXPECT_EQ(slottest::List(), (std::vector<u32>{slot}));
    EXPECT_EQ(LockFromOtherThread(slot), 0u);
}

TEST_F(SlotLayer, HolderListingWhileAnotherThreadDetachesItsSlot)
{
    std::string serial;
    const u32 slot = InsertAndList("hid", &serial);
    ASSERT_GE(slot, 1u);
    Recorder::Get().Take();
    ASSERT_EQ(SlotLock(slot), 0u);
    vt.Ctl({"remove", "--serial", serial});

    // The other thread's scan finds the token gone and waits for the slot;
    // the holder's own list must not wait for that scan in turn.
    std::vector<u32> theirs{99};
    std::thread scanner([&] { theirs = slottest::List(); });
    // Gives the scanner time to find the removal and block on the slot. If the holder's listing
    // then waited for that scan, neither thread could go on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(slottest::List().empty());
    SlotUnlock(slot);
    scanner.join();
    EXPECT_TRUE(theirs.empty());
    // Both threads listed after the removal, yet the detach is announced once.
    EXPECT_EQ(Recorder::Get().Take(), (Events{{slot, SLOT_EVENT_DETACHED}}));
    u32 rc = 1;
    std::thread([&] {
        rc = QvDevLock(slot, 0);
        if (rc == 0) QvDevUnlock(slot);
    }).join();
    EXPECT_EQ(rc, 0u);
}

}  // namespace
