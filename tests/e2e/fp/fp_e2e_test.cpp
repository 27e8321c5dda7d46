// Fingerprints end to end: the Slot function list, the Slot layer, the GM
// driver and a private vtoken whose sensor follows scripted finger events,
// with the scripted tokenui stand-in showing the confirmation dialog.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/attached_slot.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uistub_standin.h"
#include "tests/support/vtoken_fixture.h"
#include "drivers/gm/GmToken.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotClient.h"
#include "slot/SlotCtx.h"
#include "slot/SlotFp.h"
#include "slot/SlotModelHooks.h"
#include "slot/SlotTokenInfo.h"
#include "slot/SlotUi.h"
#include "slot/TokenDrvReg.h"

namespace {

constexpr u32 kUser = 6, kSecond = 7;
constexpr u32 kCancelled = 0xE0603007;
constexpr u32 kTimedOut = 0xE0603008;
constexpr u32 kNotRecognised = 0xE06163CF;
constexpr u32 kParam = 0xE0603004;
constexpr u32 kExists = 0xE0603109;
constexpr u32 kNotFound = 0xE0603107;
constexpr u32 kTooSmall = 0xE060300C;
constexpr u32 kBufferTooSmall = 0xE0600005;

// The stand-in's files: its script, what it captured and its log.
struct UiFiles {
    std::string dir = testtmp::MakeTempDir("fpe2e");
    std::string Settings() const { return uistubtest::StandInSettings(dir, 5000); }
};

// The built-in profile under a table id of this process's own.  The library
// recognises a running tokenui by its channel name alone, which the table id
// makes; tests running side by side (each with its own IPC directory) would
// otherwise find one another's stand-in and never start their own.
BlkProductCfgTag g_profile;
u32 TestProfile(const BlkProductCfgTag** out)
{
    *out = &g_profile;
    return 0;
}
void InstallProfile()
{
    const BlkProductCfgTag* builtIn = nullptr;
    ASSERT_EQ(GetProductConfig(&builtIn), 0u);
    g_profile = *builtIn;
    g_profile.devCfg.tableId = 0x0F000000u | (static_cast<u32>(getpid()) & 0x00FFFFFFu);
    TokenDrvRegSetTestProductConfig(TestProfile);
}

class FpE2E : public testing::Test {
protected:
    FpE2E() : vt(ui.Settings()) {}

    void SetUp() override
    {
        // The dialog stays up while the card works; the card ends the wait.
        Script("0x10004 delay=60000 ok");
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        ASSERT_NO_FATAL_FAILURE(InstallProfile());
        ASSERT_EQ(XSlotLibInit(), 0u);
        slot = e2etest::AttachedSlot();
        ASSERT_NE(slot, 0u);
        ASSERT_EQ(XSlotAppOpen(slot, static_cast<const char*>(g_profile.defaultAppName), &app), 0u);
        // The stand-in starts with the first request; on a busy machine its
        // start can outlast the client's retries, so it is started here.
        u32 rc = 1;
        for (int i = 0; i < 6 && rc != 0; ++i) rc = XSlotUiSetLang(1u, static_cast<void*>(nullptr));
        ASSERT_EQ(rc, 0u) << "the tokenui stand-in did not start";
    }

    void TearDown() override
    {
        XSlotLibFinal();
        TokenDrvRegClearTestOverrides();
        StopStandIns();
        testtmp::RemoveTempDir(ui.dir);
    }

    void StopStandIns() { uistubtest::StopStandIns(ui.dir + "/log"); }

    // The confirmation's rule; every other dialog is answered OK.
    void Script(const std::string& text) { std::ofstream(ui.dir + "/script") << text << "\n* ok\n"; }

    // Progress updates with this value the stand-in received so far.
    size_t Updates(const std::string& value)
    {
        std::ifstream in(ui.dir + "/log");
        std::string line;
        size_t n = 0;
        while (std::getline(in, line)) n += line == "update " + value;
        return n;
    }

    // Confirmation dialogs the stand-in was asked to show so far.
    size_t Dialogs()
    {
        size_t n = 0;
        if (DIR* d = opendir((ui.dir + "/cap").c_str())) {
            while (dirent* e = readdir(d)) n += std::string(e->d_name).rfind("10004-", 0) == 0;
            closedir(d);
        }
        return n;
    }

    void Finger(const std::string& event) { vt.Ctl({"fault", "--serial", serial, "finger", event}); }

    u32 Enrol(u32 type, u32 finger, const char* alias, u32 value = 0)
    {
        return XSlotFpRegister(app, type, finger, value, alias, nullptr, nullptr);
    }

    std::vector<u8> Enrolled(u32 type)
    {
        u8 ids[16] = {};
        u32 count = sizeof ids;
        EXPECT_EQ(XSlotFpEnum(app, type, ids, &count), 0u);
        return std::vector<u8>(ids, ids + (count <= 16 ? count : 0));
    }

    std::string Alias(u32 type, u32 finger, u32* rc = nullptr)
    {
        char alias[17] = {};
        u32 len = sizeof alias;
        const u32 r = XSlotFpGetAlias(app, type, finger, alias, &len);
        if (rc) *rc = r;
        if (r != 0) return std::string();
        EXPECT_EQ(len, strlen(alias) + 1) << "the length counts the NUL";
        return alias;
    }

    u32 Remaining(u32 type)
    {
        u32 maxTries = 0, remaining = 99, isDefault = 0;
        EXPECT_EQ(XSlotGetPinInfo(app, type, &maxTries, &remaining, &isDefault), 0u);
        return remaining;
    }

    u32 MaxTries(u32 type)
    {
        u32 maxTries = 0, remaining = 0, isDefault = 0;
        EXPECT_EQ(XSlotGetPinInfo(app, type, &maxTries, &remaining, &isDefault), 0u);
        return maxTries;
    }

    UiFiles ui;
    vtokentest::Vtoken vt;
    std::string serial;
    u32 slot = 0;
    u32 app = 0;
};

// ---- enrol, list, aliases, remove ------------------------------------------------------------

TEST_F(FpE2E, EnrolListAndRemoveFingers)
{
    EXPECT_TRUE(Enrolled(kUser).empty());
    Finger("press");
    ASSERT_EQ(Enrol(kUser, 2, "left thumb"), 0u);
    EXPECT_EQ(Dialogs(), 1u) << "the confirmation shows while the card waits for the finger";
    Finger("press");
    ASSERT_EQ(Enrol(kUser, 5, "right index", 1), 0u) << "the enrolment form with the extra word";
    Finger("press");
    ASSERT_EQ(Enrol(kSecond, 5, "so finger"), 0u);

    EXPECT_EQ(Enrolled(kUser), (std::vector<u8>{2, 5}));
    EXPECT_EQ(Enrolled(kSecond), (std::vector<u8>{5}));
    EXPECT_EQ(Alias(kUser, 5), "right index") << "the alias stored with finger 5, not finger 2's";
    EXPECT_EQ(Alias(kUser, 2), "left thumb");
    EXPECT_EQ(Alias(kSecond, 5), "so finger") << "each group keeps its own fingers";

    // An id already enrolled is refused before the sensor is asked.
    const size_t dialogs = Dialogs();
    EXPECT_EQ(Enrol(kUser, 2, "again"), kExists);
    EXPECT_EQ(Dialogs(), dialogs);
    EXPECT_EQ(Enrol(kUser, 10, "ten"), kParam);
    EXPECT_EQ(Enrol(kUser, 3, "seventeen chars!!"), kParam);

    // Aliases: size query, a short buffer, a finger that is not there.
    u32 len = 0;
    EXPECT_EQ(XSlotFpGetAlias(app, kUser, 2u, static_cast<char*>(nullptr), &len), 0u);
    EXPECT_EQ(len, 17u);
    char shortBuf[4];
    len = sizeof shortBuf;
    EXPECT_EQ(XSlotFpGetAlias(app, kUser, 2u, shortBuf, &len), kBufferTooSmall);
    EXPECT_EQ(len, 11u) << "the alias and its NUL";
    u32 rc = 0;
    Alias(kUser, 7, &rc);
    EXPECT_EQ(rc, kNotFound);
    Alias(kUser, 12, &rc);
    EXPECT_EQ(rc, kNotFound);

    // The finger and alias record.
    BlkFpEnumInfoTag info;
    memset(&info, 0xA5, sizeof info);
    info.size = 232;
    EXPECT_EQ(XSlotFpEnumAlias(app, kUser, &info), kTooSmall);
    info.size = sizeof info;
    ASSERT_EQ(XSlotFpEnumAlias(app, kUser, &info), 0u);
    EXPECT_EQ(info.size, 233u);
    EXPECT_EQ(info.pinType, kUser);
    ASSERT_EQ(info.count, 2);
    EXPECT_EQ(info.entries[0].fingerId, 2);
    EXPECT_STREQ(info.entries[0].alias, "left thumb");
    EXPECT_EQ(info.entries[1].fingerId, 5);
    EXPECT_STREQ(info.entries[1].alias, "right index");

    // Counting with a small buffer.
    u8 ids[1];
    u32 count = 1;
    EXPECT_EQ(XSlotFpEnum(app, kUser, ids, &count), kBufferTooSmall);
    EXPECT_EQ(count, 2u);

    // Removal: one finger, one that is not there, then all of them.
    ASSERT_EQ(XSlotFpUnregister(app, kUser, 2u), 0u);
    EXPECT_EQ(Enrolled(kUser), (std::vector<u8>{5}));
    EXPECT_EQ(XSlotFpUnregister(app, kUser, 3u), 0u) << "nothing to remove";
    EXPECT_EQ(XSlotFpUnregister(app, kUser, 11u), kParam);
    ASSERT_EQ(XSlotFpUnregister(app, kUser, 255u), 0u);
    EXPECT_TRUE(Enrolled(kUser).empty());
    EXPECT_EQ(XSlotFpUnregister(app, kUser, 255u), 0u) << "nothing enrolled";
    EXPECT_EQ(Enrolled(kSecond), (std::vector<u8>{5})) << "the other group is untouched";
}

// What the token keeps survives the library going away and coming back
// (the cached list of one library run never stands in for the card's).
TEST_F(FpE2E, FingersAreTheTokens)
{
    Finger("press");
    ASSERT_EQ(Enrol(kUser, 4, "ring"), 0u);
    EXPECT_EQ(Enrolled(kUser), (std::vector<u8>{4}));
    XSlotLibFinal();
    ASSERT_EQ(XSlotLibInit(), 0u);
    slot = e2etest::AttachedSlot();
    ASSERT_NE(slot, 0u);
    ASSERT_EQ(XSlotAppOpen(slot, static_cast<const char*>(g_profile.defaultAppName), &app), 0u);
    EXPECT_EQ(Enrolled(kUser), (std::vector<u8>{4}));
    EXPECT_EQ(Alias(kUser, 4), "ring");
}

// ---- verification ---------------------------------------------------------------------------------

TEST_F(FpE2E, VerifyByFinger)
{
    Finger("press");
    ASSERT_EQ(Enrol(kUser, 3, "middle"), 0u);
    const u32 maxTries = MaxTries(kUser);
    ASSERT_GT(maxTries, 2u);

    Finger("finger=3");
    EXPECT_EQ(XSlotVerifyPin(app, kUser, static_cast<const u8*>(nullptr), 0u), 0u);
    EXPECT_EQ(Remaining(kUser), maxTries);

    // A finger that was never enrolled is not recognised and costs a try.
    Finger("finger=4");
    EXPECT_EQ(XSlotVerifyPin(app, kUser, static_cast<const u8*>(nullptr), 0u), kNotRecognised);
    EXPECT_EQ(Remaining(kUser), maxTries - 1) << "the tries the card reported";
    Finger("wrong");
    EXPECT_EQ(XSlotVerifyPin(app, kUser, static_cast<const u8*>(nullptr), 0u), kNotRecognised);
    EXPECT_EQ(Remaining(kUser), maxTries - 2);

    Finger("finger=3");
    EXPECT_EQ(XSlotVerifyPin(app, kUser, static_cast<const u8*>(nullptr), 0u), 0u);
    EXPECT_EQ(Remaining(kUser), maxTries) << "a recognised finger restores the tries";

    // The second kind has fingers of its own: finger 3 of the user's is not one.
    Finger("finger=3");
    EXPECT_EQ(XSlotVerifyPin(app, kSecond, static_cast<const u8*>(nullptr), 0u), kNotRecognised);
    Finger("press");
    ASSERT_EQ(Enrol(kSecond, 3, "so middle"), 0u);
    Finger("finger=3");
    EXPECT_EQ(XSlotVerifyPin(app, kSecond, static_cast<const u8*>(nullptr), 0u), 0u);
}

// The driver's attempt loop: each unrecognised finger closes its dialog and
// the next attempt opens a new one.
TEST_F(FpE2E, VerifyWithThreeAttempts)
{
    Finger("press");
    ASSERT_EQ(Enrol(kUser, 1, "one"), 0u);
    const size_t before = Dialogs();
    for (int i = 0; i < 3; ++i) Finger("wrong");
    u8 value[64];
    u32 len = sizeof value;
    {
        SlotCtxGuard g(slot);
        ASSERT_EQ(g.rc, 0u);
        EXPECT_EQ(g->ops.FpVerify(slot, static_cast<u8>(SlotHandleAppIndex(app)), kUser, 3, value, &len),
                  kNotRecognised);
    }
    EXPECT_EQ(Dialogs() - before, 3u);
    // Each finger the card did not recognise, with tries left, is shown in the
    // open dialog before it closes.
    EXPECT_EQ(Updates("E06163CF"), 3u);

    // Two wrong fingers, then the right one: the value for PIN caching comes back.
    Finger("finger=1");
    ASSERT_EQ(XSlotVerifyPin(app, kUser, static_cast<const u8*>(nullptr), 0u), 0u);
    Finger("wrong");
    Finger("wrong");
    Finger("finger=1");
    len = sizeof value;
    {
        SlotCtxGuard g(slot);
        ASSERT_EQ(g.rc, 0u);
        EXPECT_EQ(g->ops.FpVerify(slot, static_cast<u8>(SlotHandleAppIndex(app)), kUser, 3, value, &len), 0u);
    }
    EXPECT_EQ(len, 24u);
    EXPECT_EQ(Remaining(kUser), MaxTries(kUser));
}

TEST_F(FpE2E, WrongFingersBlockTheFingerprintPin)
{
    Finger("press");
    ASSERT_EQ(Enrol(kUser, 0, "zero"), 0u);
    const u32 maxTries = MaxTries(kUser);
    for (u32 left = maxTries; left-- > 1;) {
        Finger("wrong");
        EXPECT_EQ(XSlotVerifyPin(app, kUser, static_cast<const u8*>(nullptr), 0u), kNotRecognised);
        EXPECT_EQ(Remaining(kUser), left);
    }
    Finger("wrong");
    EXPECT_EQ(XSlotVerifyPin(app, kUser, static_cast<const u8*>(nullptr), 0u), 0xE06163C0u) << "the last try";
    EXPECT_EQ(Remaining(kUser), 0u);
    Finger("finger=0");
    EXPECT_EQ(XSlotVerifyPin(app, kUser, static_cast<const u8*>(nullptr), 0u), 0xE0616983u)
        << "blocked: even the right finger is refused";
    EXPECT_EQ(Remaining(kUser), 0u);
}

// ---- cancel and time-out --------------------------------------------------------------------------

TEST_F(FpE2E, UserCancelsTheDialog)
{
    // No finger comes; the user cancels the confirmation.  The sensor is
    // told to stop, so the next operation finds it idle.
    Script("0x10004 delay=300 cancel");
    vt.Ctl({"trace", "--serial", serial});  // read: the trace starts empty
    EXPECT_EQ(Enrol(kUser, 6, "pinky"), kCancelled);
    // Ended by the dialog, not by the sensor's two minutes (which answer a
    // time-out): the cancel was the last the sensor was asked.
    EXPECT_EQ(vtokentest::LastTraceLine(vt.Ctl({"trace", "--serial", serial})), "plain 80 57 05 00 lc=0");
    EXPECT_TRUE(Enrolled(kUser).empty());

    Script("0x10004 delay=60000 ok");
    Finger("press");
    ASSERT_EQ(Enrol(kUser, 6, "pinky"), 0u) << "the sensor was left idle";

    Script("0x10004 delay=300 cancel");
    EXPECT_EQ(XSlotVerifyPin(app, kUser, static_cast<const u8*>(nullptr), 0u), kCancelled);
    EXPECT_EQ(Remaining(kUser), MaxTries(kUser)) << "a cancel costs no try";
}

// The confirmation closing with OK is not the sensor's answer: while no
// finger has come, every road of the check fails as cancelled, spends no
// try, caches no value, and leaves the sensor idle for the next finger.
// Enrolment likewise stores nothing.
TEST_F(FpE2E, ADialogClosedWithOkIsNoFinger)
{
    Finger("press");
    ASSERT_EQ(Enrol(kUser, 2, "two"), 0u);
    Finger("press");
    ASSERT_EQ(Enrol(kSecond, 2, "so two"), 0u);
    const u32 tries = Remaining(kUser);
    const u8 index = static_cast<u8>(SlotHandleAppIndex(app));
    std::vector<u8> value(64);  // what the driver operation gave
    const struct {
        const char* road;
        std::function<u32()> verify;
    } roads[] = {
        {"user PIN type", [&] { return XSlotVerifyPin(app, kUser, static_cast<const u8*>(nullptr), 0u); }},
        {"second type", [&] { return XSlotVerifyPin(app, kSecond, static_cast<const u8*>(nullptr), 0u); }},
        {"driver operation",
         [&] {
             u32 len = static_cast<u32>(value.size());
             SlotCtxGuard g(slot);
             return g.rc ? g.rc : g->ops.FpVerify(slot, index, kUser, 1, value.data(), &len);
         }},
        {"finger match parameter",
         [&] {
             return XSlotSetParamEx(app, 8u, static_cast<const u8*>(nullptr), 0u, kUser << 24 | 1u,
                                    static_cast<void*>(nullptr));
         }},
        // The dialog road of a token that says it matches fingers, its
        // policy class taking no cached PIN.
        {"verification with dialogs",
         [&] {
             const BlkUiVerifyPolicyTag policy = {1, 0};
             return XSlotUiVerifyPin(app, kUser, &policy, static_cast<void*>(nullptr));
         }},
    };
    BlkTokenInfoTag info;
    SlotTokenInfoPrepare(&info);
    ASSERT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
    ASSERT_EQ(info.verifyMethod, kTokenVerifyFingerprint);
    for (const auto& r : roads) {
        SCOPED_TRACE(r.road);
        Script("0x10004 delay=300 ok");
        vt.Ctl({"trace", "--serial", serial});
        std::fill(value.begin(), value.end(), 0xA5);
        EXPECT_EQ(r.verify(), kCancelled) << "no finger was presented";
        EXPECT_EQ(value, std::vector<u8>(64, 0xA5)) << "no value without a finger";
        EXPECT_EQ(vtokentest::LastTraceLine(vt.Ctl({"trace", "--serial", serial})), "plain 80 57 05 00 lc=0")
            << "the sensor was told to stop, and asked nothing after";
        EXPECT_EQ(Remaining(kUser), tries);
        // The next finger reaches a sensor that was told to stop waiting.
        Script("0x10004 delay=60000 ok");
        Finger("finger=2");
        EXPECT_EQ(r.verify(), 0u) << "the sensor was left idle";
    }

    Script("0x10004 delay=300 ok");
    EXPECT_EQ(Enrol(kUser, 5, "five"), kCancelled);
    EXPECT_EQ(Enrolled(kUser), (std::vector<u8>{2}));
    Script("0x10004 delay=60000 ok");
    Finger("press");
    ASSERT_EQ(Enrol(kUser, 5, "five"), 0u) << "the sensor was left idle";
    EXPECT_EQ(Enrolled(kUser), (std::vector<u8>{2, 5}));
}

TEST_F(FpE2E, CancelOnTheKeyAndTimeOut)
{
    Finger("cancel");
    EXPECT_EQ(Enrol(kUser, 8, "eight"), kCancelled);
    Finger("timeout");
    EXPECT_EQ(Enrol(kUser, 8, "eight"), kTimedOut);
    EXPECT_TRUE(Enrolled(kUser).empty());

    Finger("press");
    ASSERT_EQ(Enrol(kUser, 8, "eight"), 0u);
    Finger("cancel");
    EXPECT_EQ(XSlotVerifyPin(app, kUser, static_cast<const u8*>(nullptr), 0u), kCancelled);
    Finger("timeout");
    EXPECT_EQ(XSlotVerifyPin(app, kUser, static_cast<const u8*>(nullptr), 0u), kTimedOut);
}

}  // namespace
