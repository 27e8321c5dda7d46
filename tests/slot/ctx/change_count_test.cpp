// The operations that may change a token announce it once they ran, in the
// Slot layer's one copy of the driver table: the driver counts the
// announcement in its shared image (every process's caches of the objects
// key on the count of object changes), it reaches no event caller, and
// reading operations announce nothing.  Operations that change only the
// card's login state announce a login change instead, counted apart: a
// login anywhere must leave every process's copy of the objects in place.
// Those that may write to the token also move the device's write tally,
// which logins leave alone and which outlives the processes that moved it.
#include <atomic>
#include <vector>

#include "slot_layer_fixture.h"
#include "slot/SlotTokenInfo.h"

namespace {

using slottest::List;
using slottest::Recorder;
using slottest::SlotLayer;

std::atomic<u32> g_objects{0}, g_logins{0};

u32 CountingSetEvent(u32 slot, u32 bits)
{
    if (bits & SLOT_EVENT_OBJECTS_CHANGED) ++g_objects;
    if (bits & SLOT_EVENT_LOGINS_CHANGED) ++g_logins;
    return faketoken::SetEvent(slot, bits);
}

u32 FileWriteOk(u32, u8, u32, const u8*, u32, u32) { return 0; }
u32 FileReadOk(u32, u8, u32, u8*, u32, u32) { return 0; }

u64 WriteTally(u32 slot)
{
    QvMarkTallyTag tally{};
    u32 length = sizeof tally;
    EXPECT_EQ(SlotGetParamEx(slot, kParamExWriteTally, reinterpret_cast<u8*>(&tally), &length, 0), 0u);
    EXPECT_EQ(length, sizeof tally);
    return tally.count;
}

TEST_F(SlotLayer, ChangingOperationsAnnounceAnObjectOrALoginChangeThatIsNoEvent)
{
    drv.ops.SetEvent = CountingSetEvent;
    drv.ops.FileWrite = FileWriteOk;
    drv.ops.FileRead = FileReadOk;
    const u32 slot = InsertAndList();
    ASSERT_GE(slot, 1u);
    Recorder::Get().Take();

    const u8 pin[4] = {1, 2, 3, 4};
    u8 buffer[4] = {};
    // The fake driver refuses all but the file calls: an operation is
    // counted whatever its result.
    struct Case {
        const char* what;
        void (*call)(BlkSlotCtxTag* ctx, u32 slot, const u8* pin, u8* buffer);
        u32 objects, logins;
        u64 tallied;
    };
    const Case cases[] = {
        {"a file write", [](BlkSlotCtxTag* c, u32 s, const u8* p, u8*) { c->ops.FileWrite(s, 0, 1, p, 0, 4); }, 1, 0, 1},
        {"an object deletion", [](BlkSlotCtxTag* c, u32 s, const u8*, u8*) { c->ops.ObjectDelete(s, 0, 7); }, 1, 0, 1},
        {"a PIN verification", [](BlkSlotCtxTag* c, u32 s, const u8* p, u8*) { c->ops.VerifyPin(s, 0, 1, p, 4); }, 0,
         1, 0},
        {"a cleared security state (a logout on the card)",
         [](BlkSlotCtxTag* c, u32 s, const u8*, u8*) { c->ops.ClearSecureState(s, 0); }, 0, 1, 0},
        {"a PIN change", [](BlkSlotCtxTag* c, u32 s, const u8* p, u8*) { c->ops.ChangePin(s, 0, 1, p, 4, p, 4); }, 0,
         1, 0},
        {"a verification from the cached PIN",
         [](BlkSlotCtxTag* c, u32 s, const u8* p, u8*) { c->ops.CachePinVerifyEx(s, 0, 1, p, 4); }, 0, 1, 0},
        {"a raw command (it may be either)",
         [](BlkSlotCtxTag* c, u32 s, const u8* p, u8* b) {
             u32 n = 4;
             c->ops.SendApdu(s, 0, p, 4, b, &n);
         },
         1, 1, 1},
        {"a file read", [](BlkSlotCtxTag* c, u32 s, const u8*, u8* b) { c->ops.FileRead(s, 0, 1, b, 0, 4); }, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const u64 tally = WriteTally(slot);
        {
            SlotCtxGuard g(slot);
            ASSERT_EQ(g.rc, 0u);
            const u32 objects = g_objects, logins = g_logins;
            c.call(g.ctx, slot, pin, buffer);
            EXPECT_EQ(g_objects - objects, c.objects) << c.what;
            EXPECT_EQ(g_logins - logins, c.logins) << c.what;
        }
        EXPECT_EQ(WriteTally(slot) - tally, c.tallied) << c.what;
    }
    {
        SlotCtxGuard g(slot);
        ASSERT_EQ(g.rc, 0u);
        EXPECT_EQ(g->driverOps.FileWrite, &FileWriteOk) << "the driver's own table is kept beside";
        EXPECT_NE(g->ops.FileWrite, &FileWriteOk) << "and wrapped where the Slot layer calls it";
        EXPECT_EQ(g->ops.FileRead, &FileReadOk) << "a reading operation is called as it stands";
    }

    // The fake driver reports every bit it was told: the Slot layer keeps
    // these from event callers.
    u32 bits = 0xFFFF;
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits & SLOT_EVENT_COUNTED_ONLY, 0u);
    List();
    for (const auto& e : Recorder::Get().Take()) EXPECT_EQ(e.second & SLOT_EVENT_COUNTED_ONLY, 0u);

    // The library stopped and started again, as the next process finds the
    // token: the tally is where the writes left it.
    const u64 kept = WriteTally(slot);
    SlotLibFinal();
    started = false;
    ASSERT_EQ(SlotLibInit(), 0u);
    started = true;
    const std::vector<u32> listed = List();
    ASSERT_NE(std::find(listed.begin(), listed.end(), slot), listed.end());
    EXPECT_EQ(WriteTally(slot), kept);
}

}  // namespace
