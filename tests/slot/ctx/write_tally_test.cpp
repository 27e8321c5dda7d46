// The device's write tally: advanced by every operation that may write to
// the token, left alone by logins and reads, and kept when the processes
// that advanced it have ended (a count in the shared image starts again).
#include "slot_layer_fixture.h"
#include "slot/SlotTokenInfo.h"

namespace {

using slottest::SlotLayer;

u32 FileWriteOk(u32, u8, u32, const u8*, u32, u32) { return 0; }
u32 FileReadOk(u32, u8, u32, u8*, u32, u32) { return 0; }
u32 VerifyPinRefused(u32, u8, u32, const u8*, u32) { return 0x63C2; }

u64 Tally(u32 slot)
{
    u64 tally = 0;
    u32 length = sizeof tally;
    EXPECT_EQ(SlotGetParamEx(slot, kParamExWriteTally, reinterpret_cast<u8*>(&tally), &length, 0), 0u);
    EXPECT_EQ(length, sizeof tally);
    return tally;
}

TEST_F(SlotLayer, WritesMoveTheWriteTallyLoginsAndReadsDoNot)
{
    drv.ops.FileWrite = FileWriteOk;
    drv.ops.FileRead = FileReadOk;
    drv.ops.VerifyPin = VerifyPinRefused;
    const u32 slot = InsertAndList();
    ASSERT_GE(slot, 1u);

    const u8 pin[4] = {1, 2, 3, 4};
    u8 buffer[4] = {};
    struct Case {
        const char* what;
        u32 (*call)(BlkSlotCtxTag* ctx, u32 slot, const u8* pin, u8* buffer);
        u64 moved;
    };
    const Case cases[] = {
        {"a file write", [](BlkSlotCtxTag* c, u32 s, const u8* p, u8*) { return c->ops.FileWrite(s, 0, 1, p, 0, 4); },
         1},
        {"a PIN verification",
         [](BlkSlotCtxTag* c, u32 s, const u8* p, u8*) { return c->ops.VerifyPin(s, 0, 1, p, 4) == 0 ? 1u : 0u; }, 0},
        {"a file read", [](BlkSlotCtxTag* c, u32 s, const u8*, u8* b) { return c->ops.FileRead(s, 0, 1, b, 0, 4); },
         0},
    };
    for (const Case& c : cases) {
        const u64 before = Tally(slot);
        {
            SlotCtxGuard g(slot);
            ASSERT_EQ(g.rc, 0u);
            EXPECT_EQ(c.call(g.ctx, slot, pin, buffer), 0u) << c.what;
        }
        EXPECT_EQ(Tally(slot) - before, c.moved) << c.what;
    }

    // The library stopped and started again, as the next process finds it.
    const u64 kept = Tally(slot);
    SlotLibFinal();
    started = false;
    ASSERT_EQ(SlotLibInit(), 0u);
    started = true;
    const std::vector<u32> listed = slottest::List();
    ASSERT_NE(std::find(listed.begin(), listed.end(), slot), listed.end());
    EXPECT_EQ(Tally(slot), kept);
}

}  // namespace
