// A PKCS#11 login with no PIN on a desktop: the module, the real tokenui and
// a private vtoken, on the display of the test's own.  Where a dialog can be
// shown, a token with a fingerprint sensor keeps its protected
// authentication path, and the PIN typed into the dialog logs the session in.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <utility>

#include "common/QvSettings.h"
#include "tests/support/p11_token_session.h"
#include "tests/support/tokenui_real.h"

namespace {

class P11LoginOnADisplay : public p11test::TokenSession {
protected:
    P11LoginOnADisplay() { loginAtSetUp = false; }
    // The real tokenui, and the dialogs left to the default: shown where a
    // display is named, as it is here.
    void BeforeInitialize() override
    {
        ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs on a display of its own";
        std::ofstream(vt.settings, std::ios::app) << tokenuitest::TokenUiSettings();
        QvSettingsReload();
    }
    void TearDown() override
    {
        p11test::TokenSession::TearDown();
        tokenuitest::StopAll(vt.settings);
    }
};

// vtoken's default GM token has a fingerprint sensor.
TEST_F(P11LoginOnADisplay, LoginWithNoPinShowsThePinDialogAndTheTypedPinLogsIn)
{
    CK_TOKEN_INFO info;
    ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
    ASSERT_NE(info.flags & CKF_PROTECTED_AUTHENTICATION_PATH, 0u) << "the protected path is claimed";

    // As NSS and OpenSSH log in on such a token: no PIN, on a thread of the
    // application, while the user answers the dialog.
    auto login = std::async(std::launch::async, [this] { return C_Login(session, CKU_USER, nullptr, 0); });
    // The dialog speaks the product's language (Chinese for vtoken's GM
    // token) unless the application chose one.
    const std::string window = tokenuitest::WaitWindow("^(Verify EKey PIN|验证智能密码钥匙PIN码)$", 60000);
    if (window.empty()) tokenuitest::StopAll(vt.settings);  // the login then ends, and so does the test
    ASSERT_FALSE(window.empty()) << "the PIN dialog is shown";
    std::string focus;
    for (int i = 0; i < 100 && focus != window; ++i) {
        focus = tokenuitest::Xdotool({"getwindowfocus"});
        if (focus != window) usleep(50000);
    }
    EXPECT_EQ(focus, window) << "the dialog has the keyboard";
    int rc = 0;
    tokenuitest::Xdotool({"type", "--delay", "30", userPin}, &rc);
    EXPECT_EQ(rc, 0);
    tokenuitest::Xdotool({"key", "--delay", "30", "Return"}, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(login.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the login returned";
    EXPECT_EQ(login.get(), CKR_OK);

    // The session is the user's, and the card took the PIN: it stores an
    // object only the user may write, and gives it back.
    CK_SESSION_INFO state;
    ASSERT_EQ(C_GetSessionInfo(session, &state), CKR_OK);
    EXPECT_EQ(state.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
    p11test::Tmpl t;
    t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Text(CKA_LABEL, "after the dialog");
    t.Text(CKA_VALUE, "only the user");
    auto v = t.Get();
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(C_CreateObject(session, v.data(), v.size(), &h), CKR_OK);
    const auto found = Find(std::move(p11test::Tmpl().Ulong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "after the dialog")));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(Text(found[0], CKA_VALUE), "only the user");
    EXPECT_EQ(C_DestroyObject(session, found[0]), CKR_OK);
}

}  // namespace
