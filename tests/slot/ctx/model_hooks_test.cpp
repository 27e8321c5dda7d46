// The Slot model hook table as the Slot functions read it.
#include <gtest/gtest.h>

#include <cstring>

#include "slot/SlotModelHooks.h"

namespace {

TEST(SlotModelHooks, SizeWordAndPreCallMember)
{
    EXPECT_EQ(gs_blkSlotModelHooks.size, 176u);
    ASSERT_NE(gs_blkSlotModelHooks.pfnPreCall, nullptr);
    EXPECT_EQ(gs_blkSlotModelHooks.pfnPreCall, &SlotHookPreCallDefault);
}

TEST(SlotModelHooks, UnfilledDecisionsReadNull)
{
    const SlotHookFn unfilled[] = {
        gs_blkSlotModelHooks.pfnLibInitDone,    gs_blkSlotModelHooks.pfnLibFinal,
        gs_blkSlotModelHooks.pfnInitTokenBegin, gs_blkSlotModelHooks.pfnInitTokenEnd,
        gs_blkSlotModelHooks.pfnCntDelete,      gs_blkSlotModelHooks.pfnCertWriteBegin,
        gs_blkSlotModelHooks.pfnCertWriteEnd,   gs_blkSlotModelHooks.pfnCntSignHash,
        gs_blkSlotModelHooks.pfnVerifySignHash, gs_blkSlotModelHooks.reserved16,
        gs_blkSlotModelHooks.pfnCntCreated,     gs_blkSlotModelHooks.pfnUiModeOverride,
        gs_blkSlotModelHooks.pfnVerifyPinOverride,
    };
    for (SlotHookFn fn : unfilled) EXPECT_EQ(fn, nullptr);
}

TEST(SlotModelHooks, PreCallLetsEveryCallGoOn)
{
    // Whatever the calling Slot function passes, the default neither reads
    // it nor refuses.
    u32 count = 7;
    char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(gs_blkSlotModelHooks.pfnPreCall(), 0u);
    EXPECT_EQ(gs_blkSlotModelHooks.pfnPreCall(0u, buf, &count), 0u);
    EXPECT_EQ(gs_blkSlotModelHooks.pfnPreCall(nullptr, nullptr, 0u, 0xFFFFFFFFu), 0u);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(std::memcmp(buf, "\1\2\3\4", 4), 0);
}

TEST(SlotModelHooks, SlotHandlePacking)
{
    const u32 h = SlotHandlePack(0x12, 0x34, 0xBEEF);
    EXPECT_EQ(h, 0xBEEF3412u);
    EXPECT_EQ(SlotHandleSlotId(h), 0x12u);
    EXPECT_EQ(SlotHandleAppIndex(h), 0x34u);
    EXPECT_EQ(SlotHandleContainerId(h), 0xBEEFu);
}

} // namespace
