// A login the card forgot (another host's program closed the application),
// proved again from the kept PIN when the card refuses a signature for want
// of it: where that proof fails on its way, the signature's answer and the
// session's login agree.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/p11_token_session.h"

namespace {

using p11test::Bytes;

class KeptPinProof : public p11test::TokenSession {
protected:
    void SetUp() override
    {
        TokenSession::SetUp();
        if (HasFatalFailure()) return;
        CK_OBJECT_HANDLE pubKey = 0;
        ASSERT_EQ(p11test::GenerateSm2Pair(session, "R", "R#1", &pubKey, &key), CKR_OK);
    }

    CK_RV SignOnce()
    {
        CK_RV rv = CKR_OK;
        Sign(gs_blkP11VendorNumbers.sm2Sign, key, Bytes(32, 0x5A), &rv);
        return rv;
    }

    CK_OBJECT_HANDLE key = 0;
};

// The card refuses its count of tries (80 14), which the proof reads before
// it presents the PIN: the proof failed on its way and ends nothing.  The
// signature answers the device's error, not "not logged in" beside a login
// the session still shows and a C_Login refused as made already; the next
// signature proves the login and signs.  No PIN was presented meanwhile.
TEST_F(KeptPinProof, ACountOfTriesTheCardRefusesIsADeviceErrorAndTheLoginStays)
{
    for (const char* refusal : {"14=6A80", "14=6F00", "14=6982"}) {
        SCOPED_TRACE(std::string("80 ") + refusal);
        ASSERT_EQ(vt.Ctl({"fault", "--serial", serial, "logout"}), "");
        ASSERT_EQ(vt.Ctl({"fault", "--serial", serial, "fail-command", refusal}), "");
        vt.Ctl({"trace", "--serial", serial});
        EXPECT_EQ(SignOnce(), CKR_DEVICE_ERROR);
        EXPECT_EQ(vtokentest::TracedCommands(vt.Ctl({"trace", "--serial", serial}), "80", "18"), 0)
            << "a PIN was presented";
        CK_SESSION_INFO info;
        ASSERT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
        EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
        EXPECT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_USER_ALREADY_LOGGED_IN);
        EXPECT_EQ(SignOnce(), CKR_OK) << "the login proved again at the next signature";
    }
}

}  // namespace
