// The confirmation-on-the-token frame without dialogs (UI mode 1): a test
// command that asks for a press, the wait that polls the card for its final
// answer, and the codes every path ends with.
#include <cstring>

#include "common/QvScopedOverride.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatErrors.h"
#include "drivers/fat/FatHooks.h"
#include "fat_fixture.h"
#include "slot/ui/QvUiRequest.h"

using namespace fattest;

namespace {

// The test command: one APDU through the hook transmit that the card holds
// until the user presses the key.
QvErrorCode AskForAPress(u32 slot, void*)
{
    static const u8 cmd[] = {0x80, 0x38, 0x01, 0x00, 0x00};
    u8 answer[64];
    u32 n = sizeof answer;
    return FatTokenGetHooks()->Transmit(slot, cmd, sizeof cmd, answer, &n);
}

class FatConfirmTest : public FatFixture {
protected:
    void SetUp() override
    {
        FatFixture::SetUp();
        UiClientInit(1, 0, nullptr);
        card.Format(Geometry());
        ASSERT_NE(Open(), nullptr);
        // The dialog's wait flag (card parameter E1) is read once and kept.
        u8 wait = 0;
        ASSERT_EQ(FatCosGetParamE1(kFatSlot, &wait), 0u);
    }
    void TearDown() override
    {
        UiClientFinal();
        FatFixture::TearDown();
    }
};

TEST_F(FatConfirmTest, EveryPathEndsWithItsCode)
{
    struct Case {
        const char* name;
        std::vector<Reply> replies;  // the command's answer, then the polls'
        QvErrorCode rc;
        size_t commands;
    };
    const Case cases[] = {
        {"no press needed", {Ok()}, 0, 1},
        {"pressed after a wait", {Sw(0x9081), Sw(0x90F0), Ok(Hex("0102"))}, 0, 3},
        {"cancelled on the token", {Sw(0x9081), Sw(0x6FF8)}, SLOT_ERR_CANCELLED, 2},
        {"cancelled at once", {Sw(0x6FF8)}, SLOT_ERR_CANCELLED, 1},
        {"the card's time-out", {Sw(0x9081), Sw(0x6FF9)}, SLOT_ERR_TIMEOUT, 2},
        {"a card error", {Sw(0x6A80)}, QvCardStatus(0x6A80), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card.Script(c.replies);
        EXPECT_EQ(FatTokenConfirm(kFatSlot, 0, 3, 0, AskForAPress, nullptr), c.rc) << std::hex;
        ASSERT_GE(card.sent.size(), 1u);
        EXPECT_EQ(card.sent.size(), c.commands);
        for (const Sent& s : card.sent) EXPECT_EQ(s.mode, 4u) << "through the hook transmit";
    }
}

TEST_F(FatConfirmTest, AnEmptySettingsHookFailsUnsent)
{
    ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(),
                                            [](BlkFatTokenHooksTag& t) { t.GetConfirmSettings = nullptr; });
    card.Script({});
    EXPECT_EQ(FatTokenConfirm(kFatSlot, 0, 3, 0, AskForAPress, nullptr), QV_ERR_INVALID_DATA);
    EXPECT_TRUE(card.sent.empty());
}

}  // namespace
