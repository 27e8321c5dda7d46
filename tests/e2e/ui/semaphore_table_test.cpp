// Dialogs while the system's table of semaphore sets is full (any local user
// can fill it): a call that needs a new dialog session fails at once, through
// PKCS#11 and SKF alike, with no tokenui started and nothing sent to the
// token.  The full table is played by a seam that refuses every new set as
// the kernel does; the real table of the host is never filled.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "PKCS11/newpkcs11/interface/p11_frame.h"
#include "PKCS11/newpkcs11/interface/p11_types.h"
#include "common/QvEvent.h"
#include "skf/SkfExports.h"
#include "skf/SkfFrame.h"
#include "slot/QvProductCfg.h"
#include "slot/QvSkfBlob.h"
#include "tests/support/p11_token_session.h"
#include "tests/support/sem_table_full.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uistub_captures.h"
#include "tests/support/uistub_standin.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using semtest::TableFull;

class FullSemaphoreTable : public testing::Test {
protected:
    std::string dir = testtmp::MakeTempDir("e2esem");
    // Dialogs on whatever the display: the stand-in draws nothing.
    vtokentest::Vtoken vt{uistubtest::StandInSettings(dir, 30000) + "pkcs11.dialogs = on\n"};
    const BlkProductCfgTag* profile = nullptr;
    std::string userPin, serial;
    bool initialised = false;

    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        ASSERT_EQ(GetProductConfig(&profile), 0u);
        userPin.assign(reinterpret_cast<const char*>(profile->defaultUserPin.data), profile->defaultUserPin.length);
        std::ofstream(dir + "/script") << "0x10001 pin " << userPin << "\n* ok\n";
    }
    void TearDown() override
    {
        UnixEventSetTestSemGet(nullptr);
        if (initialised) C_Finalize(nullptr);
        // The smart-token provider starts at its first call and runs until
        // stopped: stopped here, so the next test starts on its own token.
        SkfLibFinalLocked();
        uistubtest::StopStandIns(dir + "/log");
        testtmp::RemoveTempDir(dir);
    }

    // No tokenui was started: the stand-in logs its pid first thing.
    bool NoneStarted()
    {
        std::ifstream log(dir + "/log");
        return !log.good() && uistubtest::RunningStandIns(dir + "/log").empty();
    }
};

TEST_F(FullSemaphoreTable, PkcsLoginThatNeedsADialogFailsAtOnceAndWorksOnceSetsAreFree)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    initialised = true;
    const CK_SLOT_ID slot = p11test::TokenSlot();
    ASSERT_NE(slot, 0u);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    // The placeholder PIN asks for the PIN in the dialog.
    std::string placeholder(reinterpret_cast<const char*>(profile->pinFormValue.data), profile->pinFormValue.length);
    ASSERT_FALSE(placeholder.empty());
    const auto login = [&] {
        return C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&placeholder[0]), placeholder.size());
    };
    CK_TOKEN_INFO before;
    ASSERT_EQ(C_GetTokenInfo(slot, &before), CKR_OK);
    {
        TableFull full;
        EXPECT_EQ(login(), CKR_FUNCTION_FAILED);
        EXPECT_TRUE(NoneStarted());
    }
    CK_SESSION_INFO info;
    ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION) << "nobody logged in";
    CK_TOKEN_INFO after;
    ASSERT_EQ(C_GetTokenInfo(slot, &after), CKR_OK);
    EXPECT_EQ(after.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED),
              before.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED))
        << "no PIN reached the token";

    EXPECT_EQ(login(), CKR_OK) << "with sets to be had the dialog comes and the PIN typed there logs in";
    ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
}

TEST_F(FullSemaphoreTable, SkfFingerprintConfirmationFailsAtOnce)
{
    char names[256] = {};
    ULONG size = sizeof names;
    DEVHANDLE dev = nullptr;
    for (int i = 0; i < 200 && dev == nullptr; ++i) {
        size = sizeof names;
        if (SKF_EnumDev(1, names, &size) != SAR_OK || names[0] == 0 || SKF_ConnectDev(names, &dev) != SAR_OK) {
            dev = nullptr;
            usleep(50000);
        }
    }
    ASSERT_NE(dev, nullptr) << "the token was not listed";
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_OpenApplication(dev, const_cast<char*>(static_cast<const char*>(profile->defaultAppName)), &app),
              SAR_OK);
    {
        TableFull full;
        EXPECT_EQ(SKF_Ex_FpRegister(app, 1, 3), SAR_FAIL) << "the confirmation cannot be shown";
        EXPECT_TRUE(NoneStarted());
    }
    BYTE fingers[10];
    memset(fingers, 0xEE, sizeof fingers);
    ASSERT_EQ(SKF_Ex_FpEnum(app, 1, fingers), SAR_OK);
    for (BYTE f : fingers) EXPECT_EQ(f, 0) << "no finger was registered";
    // The same call with sets to be had: the confirmation is shown (and
    // cancelled here), so the failure above was the dialog's.
    std::ofstream(dir + "/script") << "0x10004 cancel\n";
    EXPECT_NE(SKF_Ex_FpRegister(app, 1, 3), SAR_OK);
    EXPECT_EQ(uistubtest::Captured(dir + "/cap", UI_REQ_CONFIRM).size(), 1u);
    EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
    EXPECT_EQ(SKF_DisConnectDev(dev), SAR_OK);
}

}  // namespace
