// The adapter's two helpers around a token's user PIN, against a private
// vtoken: the lock probe, and the change-PIN dialog opened only while the
// token says its user PIN must be changed (a fresh token keeps the
// factory PIN).  The dialog is the tokenui stand-in's; the new PIN is then
// what the token takes, read back from a second process.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "PKCS11/newpkcs11/interface/p11_frame.h"
#include "PKCS11/newpkcs11/interface/p11_token.h"
#include "slot/SlotClient.h"
#include "slot/ui/QvUiRecords.h"
#include "tests/support/p11_token_session.h"
#include "tests/support/uistub_captures.h"
#include "tests/support/uistub_standin.h"

namespace {

constexpr char kNewPin[] = "24681357";

class P11PinChangeRequired : public p11test::TokenSession {
protected:
    P11PinChangeRequired() { loginAtSetUp = false; }
    void BeforeInitialize() override
    {
        std::ofstream(vt.settings, std::ios::app) << uistubtest::StandInSettings(vt.dir, 20000);
        std::ofstream(vt.dir + "/script") << "0x10005 pins " << userPin << " " << kNewPin << "\n";
        QvSettingsReload();
    }
    void TearDown() override
    {
        TokenSession::TearDown();
        uistubtest::StopStandIns(vt.dir + "/log");
    }

    // What the token says now (read from it, not from a listing).
    bool MustChange()
    {
        P11CallLock lock;
        BlkTokenInfoTag info;
        EXPECT_EQ(P11TokenReadInfo(static_cast<u32>(slot), &info), 0u);
        return (info.flags & CKF_USER_PIN_TO_BE_CHANGED) != 0;
    }
    u32 ChangeIfRequired()
    {
        P11CallLock lock;
        return P11TokenUiChangePinIfRequired(static_cast<u32>(slot));
    }
    u32 Probe(CK_SLOT_ID id)
    {
        P11CallLock lock;
        return P11TokenLockProbe(static_cast<u32>(id));
    }
    size_t Dialogs() { return uistubtest::CapturedCount(vt.dir + "/cap", UI_REQ_CHANGE_PIN); }

    // The probe gave the slot lock back: another thread takes it at once.
    void ExpectLockFree()
    {
        u32 rc = ~0u;
        std::thread other([&] {
            rc = XSlotLockTimeout(static_cast<u32>(slot), 5000u);
            if (rc == 0) XSlotUnlock(static_cast<u32>(slot));
        });
        other.join();
        EXPECT_EQ(rc, 0u) << "the probe left the slot locked";
    }
};

// A token whose user PIN must be changed: the probe finds the slot free,
// the dialog comes once, and the token then holds the PIN the user gave.
TEST_F(P11PinChangeRequired, APinThatMustChangeIsChangedThroughTheDialog)
{
    EXPECT_EQ(Probe(slot), 0u);
    ExpectLockFree();
    EXPECT_NE(Probe(0), 0u) << "slot 0 names no slot";
    EXPECT_NE(Probe(slot == 32 ? 31 : slot + 1), 0u) << "a slot without a token";

    ASSERT_TRUE(MustChange()) << "a fresh token keeps the factory PIN";
    ASSERT_EQ(Dialogs(), 0u);
    ASSERT_EQ(ChangeIfRequired(), 0u);
    EXPECT_EQ(Dialogs(), 1u);
    EXPECT_FALSE(MustChange());

    // The new PIN opens the token in another process; the old one does not.
    const std::string oldPin = userPin;
    userPin = kNewPin;
    EXPECT_TRUE(InAnotherProcess([](CK_SESSION_HANDLE) { return true; }));
    userPin = oldPin;
    EXPECT_EQ(StatusInAnotherProcess([](CK_SESSION_HANDLE) { return 0; }), 92) << "the old PIN is refused";

    // Now the PIN need not change: nothing is asked.
    EXPECT_EQ(ChangeIfRequired(), 0u);
    EXPECT_EQ(Dialogs(), 1u);
    EXPECT_EQ(Probe(slot), 0u);
    ExpectLockFree();
}

// A token whose user PIN was changed already: no dialog, no tokenui.
TEST_F(P11PinChangeRequired, APinThatNeedNotChangeAsksNothing)
{
    ASSERT_EQ(C_SetPIN(session, Pin(), userPin.size(), reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kNewPin)),
                       sizeof kNewPin - 1),
              CKR_OK);
    ASSERT_FALSE(MustChange());
    EXPECT_EQ(ChangeIfRequired(), 0u);
    EXPECT_EQ(Dialogs(), 0u);
    EXPECT_TRUE(uistubtest::RunningStandIns(vt.dir + "/log").empty()) << "no tokenui was started";
    EXPECT_EQ(Probe(slot), 0u);
    ExpectLockFree();
}

}  // namespace
