// The Slot UI functions driving the scripted token through the answers of
// the tokenui stand-in: right PIN, wrong PIN with retries, cancel, and the
// messages between the tries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "slot/SlotHooks.h"
#include "slot/SlotCtx.h"
#include "slot/SlotUi.h"
#include "slotui_fixture.h"

namespace {

constexpr u32 kCancelled = 0xE0603007;
constexpr u32 kBlocked = 0xE06163C0;
constexpr u32 kParam = 0xE0603004;
constexpr u32 kTooSmall = 0xE060300C;

// Verify() passes the token's first application. In these tests type 1 is the user PIN and type 2
// the SO PIN. The policy holds a class and then an operation kind: {0, 1} has the key-use policy
// for kind 1 decide whether a PIN is needed.
class UiFunctions : public slotui::TokenSlot {
protected:
    // Policy class 1: straight to the PIN dialog.
    u32 Verify(u32 type = 1, BlkUiVerifyPolicyTag policy = {1, 0}) { return SlotUiVerifyPin(app, type, &policy, nullptr); }
};

TEST_F(UiFunctions, VerifyPinWithTheRightPin)
{
    Script("0x10001 pin 123456");
    EXPECT_EQ(Verify(), 0u);
    const scripted::Token t = Token();
    ASSERT_EQ(t.verified.size(), 1u);
    EXPECT_EQ(t.verified[0], "E:123456") << "the PIN reaches the card encoded";
    // A full counter is 3 tries; a right PIN leaves it there.
    EXPECT_EQ(t.remaining, 3u);
    EXPECT_EQ(Requests(UI_REQ_VERIFY_PIN), 1u);
    EXPECT_EQ(Requests(UI_REQ_PROMPT), 0u);
}

// The counter goes 3, 2, 1, 0. The first two refusals each show a message whose button 1 reopens
// the PIN dialog; the third leaves no try, so the call ends with kBlocked and no message. That
// makes three dialogs but two prompts.
TEST_F(UiFunctions, WrongPinAskedAgainUntilTheTokenBlocks)
{
    // The first button of each wrong-PIN message asks again.
    Script("0x10001 pin 000000\n0x10003 choose 1");
    EXPECT_EQ(Verify(), kBlocked);
    const scripted::Token t = Token();
    EXPECT_EQ(t.verified.size(), 3u);
    EXPECT_EQ(t.remaining, 0u);
    EXPECT_EQ(Requests(UI_REQ_VERIFY_PIN), 3u);
    EXPECT_EQ(Requests(UI_REQ_PROMPT), 2u) << "a message after each wrong PIN the token still counts";
    // A blocked PIN is refused before any dialog.
    EXPECT_EQ(Verify(), kBlocked);
    // The count is still 3, so the second Verify() opened no dialog.
    EXPECT_EQ(Requests(UI_REQ_VERIFY_PIN), 3u);
}

// The times=1 rule answers one request and then gives way to the next rule for 0x10001, so the
// same dialog yields 000000 first and 123456 after it.
TEST_F(UiFunctions, WrongPinThenTheRightOne)
{
    // The user types a wrong PIN, asks to try again, and types the right one.
    Script("0x10001 times=1 pin 000000\n0x10001 pin 123456\n0x10003 choose 1");
    const u32 rc = Verify();
    EXPECT_EQ(rc, 0u);
    const scripted::Token t = Token();
    ASSERT_EQ(t.verified.size(), 2u);
    EXPECT_EQ(t.verified[0], "E:000000");
    EXPECT_EQ(t.verified[1], "E:123456");
    EXPECT_EQ(t.remaining, 3u) << "the right PIN resets the counter";
}

TEST_F(UiFunctions, EndingsOfTheWrongPinMessage)
{
    // The low digit of 0xE06163C2 is the number of tries left: one wrong PIN takes the counter
    // from 3 to 2. An answer that matches no button hands this code back, while buttons 2 and 3
    // and a closed message turn it into kCancelled.
    const struct {
        const char* answer;
        u32 result;
    } cases[] = {
        {"choose 2", kCancelled},    // second button
        {"choose 3", kCancelled},    // third button
        {"cancel", kCancelled},      // closed as cancelled
        {"choose 0", 0xE06163C2},    // none of the buttons: the PIN stays unverified
        {"choose 9", 0xE06163C2},
    };
    for (const auto& c : cases) {
        // Each case uses up one try. Without this reset the third case would start with one try
        // left and end in kBlocked, and the list of verified PINs would grow past the one entry
        // expected below.
        scripted::With(slot, [](scripted::Token& t) { t.remaining = 3; t.verified.clear(); });
        Script(std::string("0x10001 pin 000000\n0x10003 ") + c.answer);
        EXPECT_EQ(Verify(), c.result) << c.answer;
        EXPECT_EQ(Token().verified.size(), 1u) << c.answer;
    }
}

// The dialog comes before the card is asked, so a cancel costs no try and the counter stays at 3.
TEST_F(UiFunctions, CancelledPinDialogNeverReachesTheToken)
{
    Script("0x10001 cancel");
    EXPECT_EQ(Verify(), kCancelled);
    EXPECT_TRUE(Token().verified.empty());
    EXPECT_EQ(Token().remaining, 3u);
}

TEST_F(UiFunctions, KeyUsePolicyDecidesWhetherToAsk)
{
    // Choosing 0 at the wrong-PIN message ends the call with the token's own code instead of
    // opening the PIN dialog again.
    Script("0x10001 pin 123456\n0x10003 choose 0");
    // Kind 1 on a token of another family: no verification needed.
    scripted::With(slot, [](scripted::Token& t) { t.tokenType = QV_TOKEN_TYPE_FAT; });
    // For kind 1 the key-use policy of this family says that no PIN is needed, so the call
    // succeeds without a dialog or a verification.
    EXPECT_EQ(Verify(1, {0, 1}), 0u);
    EXPECT_EQ(Requests(UI_REQ_VERIFY_PIN), 0u);
    EXPECT_TRUE(Token().verified.empty());
    // The SO PIN is never waived by a key-use policy.
    EXPECT_EQ(Verify(2, {0, 1}), 0xE06163C2);
    // On a GM token the cached PIN is tried first; without one, the dialog.
    scripted::With(slot, [](scripted::Token& t) { t.tokenType = QV_TOKEN_TYPE_GM; });
    EXPECT_EQ(Verify(1, {0, 1}), 0u);
    // One dialog came from the SO PIN, where 123456 was refused, and one from the GM token. The
    // waived call added none.
    EXPECT_EQ(Requests(UI_REQ_VERIFY_PIN), 2u);
    EXPECT_EQ(SlotUiVerifyPin(app, 1u, nullptr, nullptr), kParam);
}

// A pins rule gives the old PIN and then the new one. The token changes its PIN only when the old
// one matches, so the refused and the cancelled call both leave 654321 in place.
TEST_F(UiFunctions, ChangePin)
{
    Script("0x10005 pins 123456 654321");
    EXPECT_EQ(SlotUiChangePin(app, 1u, nullptr), 0u);
    EXPECT_EQ(Token().pin, "654321");
    // Kept as a baseline, because the refused change below has to raise the count further.
    const u32 clears = Token().cacheClears;
    EXPECT_GE(clears, 2u) << "the cached user PIN and finger value go";

    Script("0x10005 pins 000000 111111");
    EXPECT_EQ(SlotUiChangePin(app, 1u, nullptr), 0xE06163C2);
    EXPECT_EQ(Token().pin, "654321");
    EXPECT_GT(Token().cacheClears, clears) << "a refused old PIN clears the cache too";

    Script("0x10005 cancel");
    EXPECT_EQ(SlotUiChangePin(app, 1u, nullptr), kCancelled);
    EXPECT_EQ(Token().pin, "654321");

    // Type 2 changes the SO PIN, which is still 12345678 at this point.
    Script("0x10005 pins 12345678 87654321");
    EXPECT_EQ(SlotUiChangePin(app, 2u, nullptr), 0u);
    EXPECT_EQ(Token().soPin, "87654321");
}

// Here the pins rule gives the SO PIN and then the new user PIN. The counter starts at 0 and
// returns to 3 only when the SO PIN is right.
TEST_F(UiFunctions, UnblockPin)
{
    scripted::With(slot, [](scripted::Token& t) { t.remaining = 0; });
    Script("0x10007 pins 00000000 111111");
    EXPECT_EQ(SlotUiUnblockPin(app, nullptr), 0xE06163C2) << "wrong SO PIN";
    EXPECT_EQ(Token().remaining, 0u);

    Script("0x10007 cancel");
    EXPECT_EQ(SlotUiUnblockPin(app, nullptr), kCancelled);
    // The one unblock counted is the refused attempt above; the cancelled dialog sent nothing to
    // the token.
    EXPECT_EQ(Token().unblocks, 1u);

    Script("0x10007 pins 12345678 111111");
    EXPECT_EQ(SlotUiUnblockPin(app, nullptr), 0u);
    EXPECT_EQ(Token().pin, "111111");
    EXPECT_EQ(Token().remaining, 3u);

    Script("0x10001 pin 111111");
    // A blocked PIN would be refused before the dialog, so success here also shows that the block
    // is gone.
    EXPECT_EQ(Verify(), 0u) << "the new user PIN works";
}

// The label belongs to the token and not to an application, so these calls take the slot number
// instead of an application handle.
TEST_F(UiFunctions, ChangeLabel)
{
    Script("0x10008 label Bob");
    EXPECT_EQ(SlotUiChangeLabel(slot, nullptr), 0u);
    scripted::Token t = Token();
    EXPECT_EQ(t.changedLabel, "Bob");
    EXPECT_EQ(t.labelChanges, 1u);
    EXPECT_EQ(t.uiRequests.back(), kUiCtxChangeLabel);
    ASSERT_FALSE(t.events.empty());
    EXPECT_EQ(t.events.back(), 0x10u) << "the change is announced to every process";

    Script("0x10008 cancel");
    EXPECT_EQ(SlotUiChangeLabel(slot, nullptr), kCancelled);
    // Still the one change made for Bob: a cancel writes no label.
    EXPECT_EQ(Token().labelChanges, 1u);
    EXPECT_EQ(SlotUiChangeLabel(31u, nullptr), SLOT_ERR_NO_TOKEN);
}

TEST_F(UiFunctions, GetPinHandsOutTheTextWithinTheCallersBuffer)
{
    Script("0x10001 pin 12345678\n0x10002 pin 4321");
    u8 buf[16];
    // The PIN has 8 characters and the room is 6. The length is both input and output, so it is
    // set again before the calls that follow.
    u32 len = 6;
    EXPECT_EQ(SlotUiGetPin(app, 1u, 0u, buf, &len, nullptr), kTooSmall);
    len = sizeof buf;
    // The fill makes a write past the PIN visible: 8 characters occupy bytes 0 to 7, and byte 8
    // must still hold 0xEE.
    memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(SlotUiGetPin(app, 1u, 0u, buf, &len, nullptr), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "12345678");
    EXPECT_EQ(buf[8], 0xEE) << "no terminator is written";
    len = sizeof buf;
    // These arguments raise request 0x10002 in place of 0x10001, so the answer is 4321 and the
    // token is asked for its new-PIN context.
    ASSERT_EQ(SlotUiGetPin(app, 2u, 1u, buf, &len, nullptr), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "4321");
    EXPECT_EQ(Token().uiRequests.back(), kUiCtxNewPin);
    EXPECT_EQ(SlotUiGetPin(app, 3u, 0u, buf, &len, nullptr), kParam);
    EXPECT_EQ(SlotUiGetPin(app, 1u, 0u, nullptr, &len, nullptr), kParam);
    EXPECT_EQ(SlotUiGetPin(app, 1u, 0u, buf, nullptr, nullptr), kParam);
    EXPECT_TRUE(Token().verified.empty()) << "getting a PIN does not verify it";
}

// The rule asks for 16 bytes of data, each the letter d, and the PIN 4321. PIN and data have
// separate buffers, each with its own in and out length.
TEST_F(UiFunctions, RemoteUnblockPinAndItsData)
{
    Script("0x1000C remote 16 4321");
    u8 pin[8], data[64];
    u32 pinLen = sizeof pin, dataLen = sizeof data;
    ASSERT_EQ(SlotUiGetRemoteUnblockPin(app, pin, &pinLen, data, &dataLen, nullptr), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pin), pinLen), "4321");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), dataLen), std::string(16, 'd'));
    EXPECT_EQ(Token().uiRequests.back(), kUiCtxRemoteUnblock);
    // Three bytes cannot hold the four-character PIN; the call fails although the data buffer is
    // large enough.
    pinLen = 3;
    dataLen = sizeof data;
    EXPECT_EQ(SlotUiGetRemoteUnblockPin(app, pin, &pinLen, data, &dataLen, nullptr), kTooSmall);
    EXPECT_EQ(SlotUiGetRemoteUnblockPin(app, pin, &pinLen, nullptr, &dataLen, nullptr), kParam);
    Script("0x1000C cancel");
    // Both lengths are restored, so that a short buffer cannot be the reason for the failure
    // expected next.
    pinLen = sizeof pin;
    dataLen = sizeof data;
    EXPECT_EQ(SlotUiGetRemoteUnblockPin(app, pin, &pinLen, data, &dataLen, nullptr), kCancelled);
}

TEST_F(UiFunctions, PromptAnswersAndRecords)
{
    // Buttons 1, 2 and 3 answer ANSWER2, ANSWER3 and ANSWER4. ANSWER1 stands for no button, and a
    // cancelled message counts as the second button.
    const struct {
        const char* rule;
        u32 answer;
    } cases[] = {{"choose 1", QV_UI_PROMPT_ANSWER2}, {"choose 2", QV_UI_PROMPT_ANSWER3},
                 {"choose 3", QV_UI_PROMPT_ANSWER4}, {"choose 0", QV_UI_PROMPT_ANSWER1},
                 {"cancel", QV_UI_PROMPT_ANSWER3}};
    const char text[] = "certificate expires soon";
    for (const auto& c : cases) {
        Script(std::string("0x10003 ") + c.rule);
        EXPECT_EQ(SlotUiPrompt(0xE0603020u, 5u, text, sizeof text), c.answer) << c.rule;
    }
    Script("0x10003 choose 1");
    // Data beyond the message record is left out; the message still shows.
    std::string big(1025, 'x');
    EXPECT_EQ(SlotUiPrompt(0xE0603020u, 0u, big.data(), static_cast<u32>(big.size())), QV_UI_PROMPT_ANSWER2);
    // A message about a token takes the token's dialog context.
    BlkUiPromptInputTag in;
    memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.kind = kUiPromptAboutToken;
    in.slotId = slot;
    in.code = 0xE06163C2;
    EXPECT_EQ(SlotUiPrompt(SLOT_ERR_UI_PROMPT, 0u, &in, sizeof in), QV_UI_PROMPT_ANSWER2);
    EXPECT_EQ(Token().uiRequests.back(), kUiCtxMessage);
    in.slotId = 31;
    EXPECT_EQ(SlotUiPrompt(SLOT_ERR_UI_PROMPT, 0u, &in, sizeof in), SLOT_ERR_NO_TOKEN);
    EXPECT_EQ(SlotUiPrompt(SLOT_ERR_UI_PROMPT, 0u, nullptr, 40u), kParam);
    EXPECT_EQ(SlotUiPrompt(SLOT_ERR_UI_PROMPT, 0u, &in, 20u), kParam) << "a short record is not read";
    // Five table cases, the oversized text and the message about the token make seven. The calls
    // that returned an error sent no request.
    EXPECT_EQ(Requests(UI_REQ_PROMPT), 7u);
}

TEST_F(UiFunctions, SelectTokenAmongInitialisedOnes)
{
    // No token has this name, so an unexpected dialog would make the call fail instead of quietly
    // picking the right slot.
    Script("0x10009 select nobody");
    // One initialised token: chosen without a dialog.
    u32 chosen = 0;
    EXPECT_EQ(SlotUiSelToken(&chosen, nullptr), 0u);
    EXPECT_EQ(chosen, slot);
    // A blank token does not count.
    const u32 blank = Insert();
    ASSERT_NE(blank, 0u);
    scripted::With(blank, [](scripted::Token& t) { t.flags = 0; t.serial = "SN0002"; });
    // Cleared so that the slot stored by the first call cannot satisfy the check after the second.
    chosen = 0;
    EXPECT_EQ(SlotUiSelToken(&chosen, nullptr), 0u);
    EXPECT_EQ(chosen, slot);
    EXPECT_EQ(Requests(UI_REQ_SELECT_TOKEN), 0u);
    // Two initialised tokens: the dialog; a choice that names neither fails.
    scripted::With(blank, [](scripted::Token& t) { t.flags = kTokenFlagInitialized; });
    EXPECT_EQ(SlotUiSelToken(&chosen, nullptr), 0xE0FFFFFFu);
    EXPECT_EQ(Requests(UI_REQ_SELECT_TOKEN), 1u);
    Script("0x10009 cancel");
    EXPECT_EQ(SlotUiSelToken(&chosen, nullptr), kCancelled);
    EXPECT_EQ(SlotUiSelToken(nullptr, nullptr), kParam);
    // No initialised token at all.
    scripted::With(slot, [](scripted::Token& t) { t.flags = 0; });
    scripted::With(blank, [](scripted::Token& t) { t.flags = 0; });
    // The cancel rule is still in force, so a dialog would have ended in kCancelled; this code
    // shows that the search for initialised tokens failed first.
    EXPECT_EQ(SlotUiSelToken(&chosen, nullptr), 0xE0601001u);
}

TEST_F(UiFunctions, FullLabelAndSerialAreReadByLength)
{
    // Fields that fill their 32 bytes carry no terminator; a one-token
    // choice reads them without running past them.
    scripted::With(slot, [](scripted::Token& t) {
        t.label = std::string(32, 'L');
        t.serial = std::string(32, 'S');
    });
    u32 chosen = 0;
    EXPECT_EQ(SlotUiSelToken(&chosen, nullptr), 0u);
    EXPECT_EQ(chosen, slot);
}

TEST_F(UiFunctions, SetLanguage)
{
    Script("0x1000A ok");
    const u32 before = Requests(UI_REQ_SET_LANGUAGE);
    EXPECT_EQ(SlotUiSetLang(1u, nullptr), 0u);
    EXPECT_EQ(Requests(UI_REQ_SET_LANGUAGE), before + 1);
    Script("0x1000A cancel");
    EXPECT_EQ(SlotUiSetLang(1u, nullptr), kCancelled);
}

}  // namespace
