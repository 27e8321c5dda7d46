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
    EXPECT_EQ(QvTokenFunListSlot(&list, 2), reinterpret_cast<PFN_TokenAnyOp>(Stub));
    EXPECT_EQ(QvTokenFunListSlot(&list, 115), reinterpret_cast<PFN_TokenAnyOp>(Stub));
    EXPECT_EQ(QvTokenFunListSlot(&list, 127), nullptr);
    EXPECT_EQ(QvTokenFunListSlot(nullptr, 2), nullptr);
}

}  // namespace

// The GM driver fills every slot: its own operations, and the not-supported
// answer of the slot's own signature elsewhere.
#include "drivers/gm/GmToken.h"

namespace {

TEST(GmTokenFunList, EverySlotIsFilled)
{
    BlkTokenFunListTag list = {};
    list.u4Size = 77;
    list.u4Version = 5;
    ASSERT_EQ(GmTokenGetFunctionList(&list), 0u);
    EXPECT_EQ(list.u4Size, 77u);  // the header words are the caller's
    EXPECT_EQ(list.u4Version, 5u);
    for (u32 n = 0; n < QV_TOKEN_FUNLIST_SLOTS; ++n)
        EXPECT_NE(QvTokenFunListSlot(&list, n), nullptr) << "slot " << n;
    EXPECT_EQ(list.Open, &GmTokenOpen);
    EXPECT_EQ(list.HandleEvent, &GmTokenHandleEvent);
    EXPECT_EQ(GmTokenGetFunctionList(nullptr), SLOT_ERR_PARAM);
}

TEST(GmTokenFunList, UnofferedSlotsAnswerNotSupported)
{
    BlkTokenFunListTag list = {};
    ASSERT_EQ(GmTokenGetFunctionList(&list), 0u);
    u32 offered = 0;
    u32 unoffered = 0;
#define GM_TOKEN_OP(n, field, function) ++offered;
#define GM_TOKEN_NS(n, field)                                                             \
    ++unoffered;                                                                          \
    EXPECT_EQ(list.field, &GmTokenStub<decltype(list.field)>::NotSupported) << "slot " << n;
#include "drivers/gm/GmTokenOps.h"
#undef GM_TOKEN_OP
#undef GM_TOKEN_NS
    EXPECT_EQ(offered, 98u);
    EXPECT_EQ(unoffered, 29u);
    // A few of them called with their own arguments.
    EXPECT_EQ(list.InitTokenRemote(1, nullptr, nullptr, 0, 0), SLOT_ERR_NOT_SUPPORTED);
    u32 charSet = 7;
    EXPECT_EQ(list.GetCharSet(1, &charSet), SLOT_ERR_NOT_SUPPORTED);
    EXPECT_EQ(charSet, 7u);
    EXPECT_EQ(list.GetDrvParam(1, 0, nullptr, 0), SLOT_ERR_NOT_SUPPORTED);
    EXPECT_EQ(list.GenTempAsymKey(1, 1, 1024, nullptr), QV_ERR_NOT_SUPPORTED);
}

}  // namespace
