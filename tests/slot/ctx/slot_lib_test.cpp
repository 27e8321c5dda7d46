// Attach, slot list, library start and stop and device events, against
// vtoken with the stand-in GM driver.
#include <gtest/gtest.h>

#include <cstring>

#include "slot/QvDevSlot.h"
#include "slot/QvProductCfg.h"
#include "slot_layer_fixture.h"

namespace {

using slottest::Event;
using slottest::List;
using slottest::Recorder;
using slottest::SlotLayer;
using Events = std::vector<Event>;

constexpr u32 kNoToken = 0xE0603000;
constexpr u32 kBadArg = 0xE0603004;

TEST_F(SlotLayer, InsertRemoveInsertAttachesAndTellsTheCallbacks)
{
    EXPECT_TRUE(List().empty());
    std::string serial;
    const u32 slot = InsertAndList("hid", &serial);
    ASSERT_GE(slot, 1u);
    EXPECT_EQ(Recorder::Get().Take(), (Events{{slot, SLOT_EVENT_ATTACHED}}));

    // Kept outside the guard's block, because the last line of the test compares it with the
    // identity given after the second insertion.
    u8 firstAttach[8];
    {
        SlotCtxGuard g(slot);
        ASSERT_EQ(g.rc, 0u);
        EXPECT_EQ(g->slotId, slot);
        EXPECT_EQ(g->tokenType, QV_TOKEN_TYPE_GM);
        EXPECT_EQ(g->ops.Open, &faketoken::Open) << "the family's operations table";
        EXPECT_EQ(g->ops.u4Size, QV_TOKEN_FUNLIST_SIZE);
        EXPECT_EQ(memcmp(g->devInfo.chipSerial, "FAKECHIP", 8), 0) << "device information from Open";
        EXPECT_NE(g->hashHandles, nullptr);
        // Each byte must be non-zero by itself, so an id maker that lets a single zero byte
        // through would fail here from time to time.
        for (u8 b : g->attachId) EXPECT_NE(b, 0);
        memcpy(firstAttach, g->attachId, 8);
    }
    EXPECT_EQ(drv.state().opens, 1u);
    EXPECT_EQ(drv.state().setLangIds, 1u);
    BlkSlotInfoTag info;
    ASSERT_EQ(SlotGetInfo(slot, &info), 0u);
    EXPECT_EQ(info.reserved, 0u);
    EXPECT_EQ(info.flags & 3, 3u) << "in use and present";
    EXPECT_NE(info.name[0], 0);

    // A second list finds nothing new.
    EXPECT_EQ(List(), (std::vector<u32>{slot}));
    EXPECT_TRUE(Recorder::Get().Take().empty());

    vt.Ctl({"remove", "--serial", serial});
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(Recorder::Get().Take(), (Events{{slot, SLOT_EVENT_DETACHED}}));
    EXPECT_EQ(drv.state().closes, 1u);
    EXPECT_EQ(drv.state().lastCloseGone, 1u) << "the driver is told the device has gone";
    // Starts as null, so the check after the refused acquire holds only if the call leaves no
    // context behind.
    BlkSlotCtxTag* ctx = nullptr;
    EXPECT_EQ(SlotCtxAcquire(slot, &ctx), kNoToken) << "the slot is freed";
    EXPECT_EQ(ctx, nullptr);

    // The same serial goes in again, which is what lets the device be recognised and given its
    // earlier slot.
    vt.Insert("hid", serial);
    EXPECT_EQ(List(), (std::vector<u32>{slot})) << "it comes back in its slot";
    EXPECT_EQ(Recorder::Get().Take(), (Events{{slot, SLOT_EVENT_ATTACHED}}));
    SlotCtxGuard g(slot);
    ASSERT_EQ(g.rc, 0u);
    EXPECT_NE(memcmp(g->attachId, firstAttach, 8), 0) << "a new attach has a new identity";
}

TEST_F(SlotLayer, ListModesAndArguments)
{
    const u32 slot = InsertAndList();
    ASSERT_GE(slot, 1u);
    // Mode 0 gives all the slot numbers, 1 to 32, although only one holds a token; mode 1 gives
    // just the occupied one.
    const std::vector<u32> all = List(0);
    ASSERT_EQ(all.size(), 32u);
    for (u32 i = 0; i < 32; ++i) EXPECT_EQ(all[i], i + 1);

    u32 ids[32];
    EXPECT_EQ(SlotList(1, ids, nullptr), kBadArg);
    u32 n = 99;
    EXPECT_EQ(SlotList(1, nullptr, &n), kBadArg) << "the id array is required: no count-only form";
    ASSERT_EQ(SlotList(1, ids, &n), 0u);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(SlotGetInfo(slot, nullptr), kBadArg);
    BlkSlotInfoTag info;
    EXPECT_EQ(SlotGetInfo(0, &info), kNoToken);
    EXPECT_EQ(SlotGetInfo(33, &info), kNoToken);
    EXPECT_EQ(SlotGetInfo(slot == 1 ? 2 : 1, &info), kNoToken) << "a slot without a token";
}

// A detach the caller asks for: the driver is closed with the caller's
// gone flag, the context freed, and the callbacks told only with notify.
TEST_F(SlotLayer, DetachOnRequest)
{
    // The two flags differ in each row, so swapped arguments would show up in both the event and
    // the gone flag the driver saw.
    const struct {
        u32 notify, gone;
    } cases[] = {{1, 0}, {0, 1}};
    u32 closes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "notify " << c.notify << " gone " << c.gone);
        const u32 slot = InsertAndList();
        ASSERT_GE(slot, 1u);
        // Drops the attach event left by InsertAndList, so that only the detach can appear below.
        Recorder::Get().Take();
        EXPECT_EQ(SlotDetachDevice(slot, c.notify, c.gone), 0u);
        EXPECT_EQ(drv.state().closes, ++closes);
        EXPECT_EQ(drv.state().lastCloseGone, c.gone);
        BlkSlotCtxTag* ctx = nullptr;
        EXPECT_EQ(SlotCtxAcquire(slot, &ctx), kNoToken);
        const Events expected = c.notify ? Events{{slot, SLOT_EVENT_DETACHED}} : Events{};
        EXPECT_EQ(Recorder::Get().Take(), expected);
    }
    // These are the numbers just outside 1 to 32. The call answers 0 for them too, so the missing
    // event and the unchanged close count are the real evidence.
    for (u32 bad : {0u, 33u}) {
        EXPECT_EQ(SlotDetachDevice(bad, 1, 0), 0u);
        EXPECT_TRUE(Recorder::Get().Take().empty()) << "no event for a slot that does not exist: " << bad;
    }
    EXPECT_EQ(drv.state().closes, closes);
}

TEST_F(SlotLayer, TwoTokensTwoSlots)
{
    const u32 a = InsertAndList("hid");
    const u32 b = InsertAndList("hid");
    ASSERT_GE(a, 1u);
    ASSERT_GE(b, 1u);
    EXPECT_NE(a, b);
    EXPECT_EQ(List().size(), 2u);
}

}  // namespace
