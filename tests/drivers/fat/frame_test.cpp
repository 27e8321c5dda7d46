// The driver's frame: its operations table, and the change counters by
// which two contexts of one token learn of each other's changes.
#include <cstring>

#include "drivers/fat/FatDriver.h"
#include "drivers/fat/FatErrors.h"
#include "fat_fixture.h"

using namespace fattest;

namespace {

TEST(FatTable, EveryOperationButSlot94IsSetAndTheHeaderWordsAreKept)
{
    BlkTokenFunListTag list;
    std::memset(&list, 0, sizeof list);
    list.u4Size = 1024;
    list.u4Version = 0x01000000;
    ASSERT_EQ(FatTokenGetFunctionList(&list), 0u);
    EXPECT_EQ(list.u4Size, 1024u);
    EXPECT_EQ(list.u4Version, 0x01000000u);
    const u8* raw = reinterpret_cast<const u8*>(&list);
    for (u32 n = 0; n < QV_TOKEN_FUNLIST_SLOTS; ++n) {
        void* p = nullptr;
        std::memcpy(&p, raw + 8 + 8 * n, sizeof p);
        EXPECT_EQ(p == nullptr, n == 94) << "slot " << n;
    }
    EXPECT_EQ(list.AppGetInfo(1, 0, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(list.FileRead != nullptr, true);
    EXPECT_EQ(FatTokenGetFunctionList(nullptr), SLOT_ERR_PARAM);
    EXPECT_EQ(FatTokenCheckApp(0), 0u);
    EXPECT_EQ(FatTokenCheckApp(255), 0u);
    EXPECT_EQ(FatTokenCheckApp(3), SLOT_ERR_RANGE);
}

class FatFrameTest : public FatFixture {};

TEST_F(FatFrameTest, EventsReachTheOtherContextOnceAndCountersSurviveARebuild)
{
    card.Format(Geometry());
    BlkFatTokenCtxTag* ctx = Open();
    ASSERT_NE(ctx, nullptr);
    u32 bits = 1;
    EXPECT_EQ(FatTokenGetEvent(kFatSlot, 0, &bits), 0u);
    EXPECT_EQ(bits, 0u);

    // Another process's SetEvent: the shared counters grow, not ours.
    const u32 before[6] = {ctx->counters[0], ctx->counters[1], ctx->counters[2],
                           ctx->counters[3], ctx->counters[4], ctx->counters[5]};
    EXPECT_EQ(FatTokenSetEvent(kFatSlot, 0x10 | 8), 0u);
    const BlkFatTokenCacheTag* head = FatImageHead(ctx);
    EXPECT_EQ(Val(head->counters[0]), before[0] + 1);
    EXPECT_EQ(Val(head->counters[1]), before[1] + 1);
    EXPECT_EQ(Val(head->counters[5]), before[5] + 2);
    EXPECT_EQ(FatTokenGetEvent(kFatSlot, 0, &bits), 0u);
    EXPECT_EQ(bits, 0x18u) << "the caller sees its own change too";
    EXPECT_EQ(FatTokenGetEvent(kFatSlot, 0, &bits), 0u);
    EXPECT_EQ(bits, 0u) << "once";

    // Re-initialised: rebuilt from the card, counters kept, no spurious event.
    EXPECT_EQ(FatTokenHandleEvent(kFatSlot, 4), 0u);
    EXPECT_EQ(Val(FatImageHead(ctx)->counters[5]), before[5] + 2);
    EXPECT_EQ(FatTokenGetEvent(kFatSlot, 0, &bits), 0u);
    EXPECT_EQ(bits, 0u);

    // Release stamps the image with this process.
    FatImageHead(ctx)->stamp = 0;
    EXPECT_EQ(FatTokenRelease(kFatSlot), 0u);
    EXPECT_NE(Val(FatImageHead(ctx)->stamp), 0u);
}

TEST_F(FatFrameTest, AFreshImageIsBoundWithoutReadingTheFileSystem)
{
    card.Format(Geometry());
    BlkFatTokenCtxTag* ctx = Open();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(FatFsCreate(ctx, 0x0101, 10, 1, nullptr, 0), 0u);
    // A second context of the token while the first still holds the image:
    // bound from the image, only the identification items are read again.
    EXPECT_EQ(FatTokenRelease(kFatSlot), 0u);  // stamped now
    QvShareMemHandle keep = ctx->shm;
    ctx->shm = nullptr;  // the first holder stays mapped
    CardDevSetBlob(kFatSlot, QV_ATTR_FAT_CONTEXT, nullptr, 0);
    CardDevSetBlob(kFatSlot, QV_ATTR_DRIVER_INFO, nullptr, 0);
    card.Mark();
    ctx = Open();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(card.Count(0xB0), 0u) << "no READ BINARY";
    EXPECT_EQ(card.Count(0xA4), 0u) << "no select";
    EXPECT_EQ(FatFsFind(ctx, 0x0101, nullptr, 0, 1, nullptr), 0u);
    QvShareMemClose(keep);
}

TEST_F(FatFrameTest, AnImageOutOfShapeIsRebuiltNotFollowed)
{
    card.Format(Geometry());
    BlkFatTokenCtxTag* ctx = Open();
    ASSERT_NE(ctx, nullptr);
    QvShareMemHandle keep = ctx->shm;
    ctx->shm = nullptr;
    BlkFatTokenCacheTag* head = FatImageHead(ctx);
    head->offRegion2 = 0x7FFFFFF0;  // another process wrote nonsense
    CardDevSetBlob(kFatSlot, QV_ATTR_FAT_CONTEXT, nullptr, 0);
    ctx = Open();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(Val(FatImageHead(ctx)->offRegion2), Val(ctx->geo.offRegion2));
    EXPECT_EQ(FatFsCreate(ctx, 0xAC00, 10, 2, nullptr, 0), 0u);
    QvShareMemClose(keep);
}

}  // namespace
