// A FAT card on vtoken is the same card after vtoken restarts: the token
// is listed again and describes itself as before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fat_e2e_support.h"
#include "slot/SlotClient.h"
#include "slot/SlotTokenInfo.h"
#include "tests/support/vtoken_fixture.h"

namespace {

// Describes the token, restarts vtoken, inserts the card again and compares the second description
// with the first. SetUp works in a fixed order: library, profile, formatted card, attach. Describe
// serves both sides of the restart; it polls, so a token that is not listed yet is given time to
// appear.
class FatRestartE2e : public fate2e::FatCardTest {
protected:
    FatRestartE2e() : FatCardTest("") {}

    void SetUp() override
    {
        ASSERT_EQ(XSlotLibInit(), 0u);
        ASSERT_NO_FATAL_FAILURE(UseProfile([](BlkProductCfgTag& p) { p.customerTag = 0x5A51424B; }));
        ASSERT_NO_FATAL_FAILURE(InsertFormatted());
        ASSERT_NO_FATAL_FAILURE(Attach());
    }

    // The token information of the one listed token that answers (20 s).
    bool Describe(BlkTokenInfoTag* info)
    {
        for (int attempt = 0; attempt < 200; ++attempt) {
            u32 ids[32] = {};
            u32 count = 0;
            // A listing of no token or of several counts as not ready, so ids[0] is used only when
            // it is the sole entry.
            if (XSlotList(1u, ids, &count) == 0 && count == 1) {
                SlotTokenInfoPrepare(info);
                if (XSlotGetTokenInfo(ids[0], info) == 0) return true;
            }
            usleep(100000);
        }
        return false;
    }
};

TEST_F(FatRestartE2e, TheCardAnswersTheSameAfterARestart)
{
    BlkTokenInfoTag before;
    ASSERT_TRUE(Describe(&before));
    ASSERT_EQ(before.flags & kTokenFlagInitialized, kTokenFlagInitialized);

    vt.Stop();
    vt.Start();
    // The card goes in again under the serial it had before, and the command must answer with that
    // same serial. Without this step Describe would depend on the restart alone to bring the card
    // back.
    ASSERT_EQ(vt.Ctl({"insert", "--transport", "hid", "--card", "fat", "--serial", serial}), serial);

    BlkTokenInfoTag after;
    ASSERT_TRUE(Describe(&after)) << "the restarted card is listed and answers";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.label), after.labelLen),
              std::string(reinterpret_cast<const char*>(before.label), before.labelLen));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.serial), after.serialLen),
              std::string(reinterpret_cast<const char*>(before.serial), before.serialLen));
    EXPECT_EQ(after.flags, before.flags);
    EXPECT_EQ(after.totalMemory, before.totalMemory);
    EXPECT_EQ(after.freeMemory, before.freeMemory);
}

}  // namespace
