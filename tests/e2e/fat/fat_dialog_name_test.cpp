// The FAT token's dialogs name it by the label it reports, end to end: the
// driver's description of the token travels in every PIN dialog and in the
// messages about the token to the tokenui stand-in, and the caller text read
// from each record as tokenui reads it is the label vtoken's card holds.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fat_e2e_support.h"
#include "slot/SlotPin.h"
#include "slot/SlotTokenInfo.h"
#include "slot/SlotUi.h"
#include "slot/ui/QvUiRecords.h"
#include "tests/support/uistub_captures.h"
#include "tokenui/GUIBase.h"

namespace {

class FatDialogNameE2e : public fate2e::FatCardTest {
protected:
    FatDialogNameE2e() : FatCardTest("fatname") {}

    void SetUp() override
    {
        ASSERT_EQ(XSlotLibInit(), 0u);
        ASSERT_NO_FATAL_FAILURE(UseProfile([](BlkProductCfgTag& p) {
            p.devCfg.tableId = fate2e::OwnTableId(0x0B000000u);
        }));
        ASSERT_NO_FATAL_FAILURE(InsertFormatted());
        ASSERT_NO_FATAL_FAILURE(Attach());
        ASSERT_NO_FATAL_FAILURE(StartStandIn());
    }

    // The user's answers, read again by the stand-in at every request.
    void Script(const std::string& text) { std::ofstream(ui.dir + "/script") << text << "\n"; }

    // The name shown in the last dialog of this type: the record's caller
    // text as tokenui reads it.
    std::string Shown(u32 type)
    {
        const std::vector<tagBlkUiParam> got = uistubtest::Captured(ui.dir + "/cap", type);
        if (got.empty()) return "(no request)";
        return UiCallerText(got.back());
    }

    // The label the token reports, without the blanks that pad it.
    std::string Label()
    {
        BlkTokenInfoTag info;
        std::memset(&info, 0, sizeof info);
        EXPECT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
        const u32 n = info.labelLen < sizeof info.label ? info.labelLen : sizeof info.label;
        std::string label(reinterpret_cast<const char*>(info.label), strnlen(reinterpret_cast<const char*>(info.label), n));
        while (!label.empty() && label.back() == ' ') label.pop_back();
        return label;
    }

    // A message about the token, as the manager sends one.
    u32 PromptAboutToken(u32 code)
    {
        BlkUiPromptInputTag in;
        std::memset(&in, 0, sizeof in);
        in.size = sizeof in;
        in.kind = kUiPromptAboutToken;
        in.slotId = slot;
        in.code = code;
        return XSlotUiPrompt(SLOT_ERR_UI_PROMPT, 0u, &in, static_cast<u32>(sizeof in));
    }
};

TEST_F(FatDialogNameE2e, PinDialogsNameTheTokenByItsLabel)
{
    const std::string label = Label();
    ASSERT_FALSE(label.empty()) << "a formatted card reports a label";
    const BlkUiVerifyPolicyTag straightToTheDialog{1, 0};
    const struct {
        const char* what;
        u32 type;
        u32 (*open)(u32 slot, const BlkUiVerifyPolicyTag* policy);
    } cases[] = {
        {"verify", UI_REQ_VERIFY_PIN,
         [](u32 s, const BlkUiVerifyPolicyTag* p) { return XSlotUiVerifyPin(s, 1u, p, static_cast<void*>(nullptr)); }},
        {"change", UI_REQ_CHANGE_PIN,
         [](u32 s, const BlkUiVerifyPolicyTag*) { return XSlotUiChangePin(s, 1u, static_cast<void*>(nullptr)); }},
        {"unblock", UI_REQ_UNBLOCK_PIN,
         [](u32 s, const BlkUiVerifyPolicyTag*) { return XSlotUiUnblockPin(s, static_cast<void*>(nullptr)); }},
        {"change label", UI_REQ_CHANGE_LABEL,
         [](u32 s, const BlkUiVerifyPolicyTag*) { return XSlotUiChangeLabel(s, static_cast<void*>(nullptr)); }},
    };
    // Each dialog is cancelled: the name is all the case looks at.
    Script("* cancel");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.open(slot, &straightToTheDialog), SLOT_ERR_CANCELLED);
        EXPECT_EQ(Shown(c.type), label);
    }
}

TEST_F(FatDialogNameE2e, MessagesAfterAPinCheckAndAboutTheTokenNameIt)
{
    const std::string label = Label();
    ASSERT_FALSE(label.empty());
    // A wrong PIN, then the message's second button: the message after the
    // check names the token as the PIN dialog before it did.
    Script("0x10001 pin 00000000\n0x10003 choose 2");
    const BlkUiVerifyPolicyTag policy{1, 0};
    EXPECT_EQ(XSlotUiVerifyPin(slot, 1u, &policy, static_cast<void*>(nullptr)), SLOT_ERR_CANCELLED);
    EXPECT_EQ(Shown(UI_REQ_PROMPT), label);
    // The locked-PIN message the manager shows about a token (its text
    // is "Your <name> PIN has been locked").
    Script("0x10003 choose 1");
    EXPECT_EQ(PromptAboutToken(QV_SW_BLOCKED), QV_UI_PROMPT_ANSWER2);
    EXPECT_EQ(Shown(UI_REQ_PROMPT), label);
    EXPECT_EQ(uistubtest::Captured(ui.dir + "/cap", UI_REQ_PROMPT).size(), 2u);
}

}  // namespace
