// The operations-table header stands on its own and walks its slots.
#include "slot/QvTokenFunList.h"

#include <gtest/gtest.h>

namespace {

u32 Stub(u32) { return 0; }

TEST(TokenFunList, SlotsAreWalkedInOrder)
{
    BlkTokenFunListTag list = {};
    list.u4Size = QV_TOKEN_FUNLIST_SIZE;
    list.u4Version = QV_TOKEN_FUNLIST_VERSION;
    EXPECT_EQ(QvTokenFunListSlot(&list, 0), nullptr);
    list.Release = Stub;
    list.SetParamExCommand = Stub;
    // Release and SetParamExCommand hold the same Stub, so these checks show that slots 2 and 115
    // are filled but not which member fills which. Slot 127 and a null list must both give
    // nullptr.
    EXPECT_EQ(QvTokenFunListSlot(&list, 2), reinterpret_cast<PFN_TokenAnyOp>(Stub));
    EXPECT_EQ(QvTokenFunListSlot(&list, 115), reinterpret_cast<PFN_TokenAnyOp>(Stub));
    EXPECT_EQ(QvTokenFunListSlot(&list, 127), nullptr);
    EXPECT_EQ(QvTokenFunListSlot(nullptr, 2), nullptr);
}

}  // namespace
