// The Slot model hook table as the Slot functions read it.
#include <gtest/gtest.h>

#include <cstring>

#include "slot/SlotModelHooks.h"

namespace {

TEST(SlotModelHooks, SizeWordAndPreCallMember)
{
    // The expected value is a literal, so the test fails if the size word stored in the table
    // changes, whatever the struct itself has become.
    EXPECT_EQ(gs_blkSlotModelHooks.size, 176u);
    ASSERT_NE(gs_blkSlotModelHooks.pfnPreCall, nullptr);
    EXPECT_EQ(gs_blkSlotModelHooks.pfnPreCall, &SlotHookPreCallDefault);
}

TEST(SlotModelHooks, UnfilledDecisionsReadNull)
{
    const BlkSlotModelHooksTag& t = gs_blkSlotModelHooks;
    // Each row pairs a member's name with its null test, evaluated here, so that one loop can
    // check them and a failure prints which member was filled.
    const struct {
        const char* member;
        bool null;
    } unfilled[] = {
        {"pfnLibInitDone", t.pfnLibInitDone == nullptr},
        {"pfnLibFinal", t.pfnLibFinal == nullptr},
        {"pfnInitTokenBegin", t.pfnInitTokenBegin == nullptr},
        {"pfnInitTokenEnd", t.pfnInitTokenEnd == nullptr},
        {"pfnCntDelete", t.pfnCntDelete == nullptr},
        {"pfnCertWriteBegin", t.pfnCertWriteBegin == nullptr},
        {"pfnCertWriteEnd", t.pfnCertWriteEnd == nullptr},
        {"pfnCntSignHash", t.pfnCntSignHash == nullptr},
        {"pfnVerifySignHash", t.pfnVerifySignHash == nullptr},
        {"reserved16", t.reserved16 == nullptr},
        {"pfnCntCreated", t.pfnCntCreated == nullptr},
        {"pfnUiModeOverride", t.pfnUiModeOverride == nullptr},
        {"pfnVerifyPinOverride", t.pfnVerifyPinOverride == nullptr},
    };
    for (const auto& u : unfilled) EXPECT_TRUE(u.null) << u.member;
}

TEST(SlotModelHooks, PreCallLetsEveryCallGoOn)
{
    // Whatever the calling Slot function passes, the default neither reads
    // it nor refuses.
    u32 count = 7;
    char buf[4] = {1, 2, 3, 4};
    // The same pointer is called with no arguments, then three, then four of differing types, so
    // the member has to keep a variadic signature.
    EXPECT_EQ(gs_blkSlotModelHooks.pfnPreCall(), 0u);
    EXPECT_EQ(gs_blkSlotModelHooks.pfnPreCall(0u, buf, &count), 0u);
    EXPECT_EQ(gs_blkSlotModelHooks.pfnPreCall(nullptr, nullptr, 0u, 0xFFFFFFFFu), 0u);
    // The second call passed both objects by pointer, so their unchanged contents show that the
    // default wrote through neither.
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(std::memcmp(buf, "\1\2\3\4", 4), 0);
}

TEST(SlotModelHooks, SlotHandlePacking)
{
    // The three parts differ, so a swapped field would show: 0xBEEF goes to the upper 16 bits,
    // 0x34 to bits 8 to 15 and 0x12 to the low byte, giving 0xBEEF3412.
    const u32 h = SlotHandlePack(0x12, 0x34, 0xBEEF);
    EXPECT_EQ(h, 0xBEEF3412u);
    EXPECT_EQ(SlotHandleSlotId(h), 0x12u);
    EXPECT_EQ(SlotHandleAppIndex(h), 0x34u);
    EXPECT_EQ(SlotHandleContainerId(h), 0xBEEFu);
}

} // namespace
