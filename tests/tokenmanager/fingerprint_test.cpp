// The device's fingerprint operations against vtoken's sensor: the finger
// events the token is told to see (press, a given finger, a wrong one, a
// time-out, a cancel on the key), the tokenui stand-in answering the PIN
// verification, the sensor's confirmation and the result messages, and the
// fingers the token then holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "slot/QvTokenFunList.h"
#include "slot/SlotPin.h"
#include "tm_fixture.h"

namespace {

using namespace quorvex;
using tmtest::ManagerTest;

constexpr u32 kCfgDefaultUserPin = 0x00000012;
constexpr u32 kUserPin = 1, kUserFinger = 6;
constexpr u32 kFirstButton = 0x60600002;
constexpr u32 kCancelled = 0xE0603007;
constexpr u32 kNotRecognised = 0xE06163CF;
constexpr u32 kNotBlocked = 0xE0603015;
const char kPrompt[] = "10003";
const char kVerifyDialog[] = "10001";

class Fingerprints : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        device = InsertDevice();
        ASSERT_TRUE(device);
        Ref<IApplication> def(device->GetDefaultApp());
        ASSERT_TRUE(def);
        app = def->GetAppHandle();
        userPin = DefaultPin(kCfgDefaultUserPin);
        ASSERT_FALSE(userPin.empty());
        const std::string list = vt.Ctl({"list"});
        serial = list.substr(0, list.find_first_of(" \n\t"));
        // The PIN dialog gets the user PIN, the sensor's confirmation stays
        // up until the token answers, a result message gets its first button.
        Script("0x10001 pin " + userPin + "\n0x10004 delay=60000 ok\n0x10003 choose 1\n* ok\n");
    }

    void Finger(const std::string& event)
    {
        int status = 0;
        const std::string text = vt.Ctl({"fault", "--serial", serial, "finger", event}, &status);
        ASSERT_EQ(status, 0) << text;
    }

    // The fingers the token holds, with their aliases.
    std::vector<std::pair<u32, std::string>> Fingers()
    {
        BlkFpEnumInfoTag info{};
        info.size = sizeof info;
        std::vector<std::pair<u32, std::string>> out;
        const u32 rc = device->EnumFingerPrintInfo(app, kUserFinger, &info);
        if (rc != 0) return out;
        for (u32 i = 0; i < info.count && i < 10; ++i)
            out.emplace_back(info.entries[i].fingerId,
                             std::string(info.entries[i].alias, strnlen(info.entries[i].alias, 17)));
        return out;
    }

    // A verification of the finger by the sensor itself (the Slot layer's,
    // one attempt).
    u32 SensorVerify() { return SlotVerifyPin(app, kUserFinger, nullptr, 0u); }

    u32 Remaining()
    {
        u32 remaining = 99;
        EXPECT_EQ(device->GetPinInfo(app, kUserFinger, nullptr, &remaining, nullptr), 0u);
        return remaining;
    }

    Ref<ICryptDevice> device;
    u32 app = 0;
    std::string userPin, serial;
};

using FingerList = std::vector<std::pair<u32, std::string>>;

TEST_F(Fingerprints, RegisterVerifyAndUnregisterAFingerOnTheToken)
{
    Finger("press");
    EXPECT_EQ(device->RegisterFingerPrint(app, kUserPin, kUserFinger, 3, "middle"), kFirstButton)
        << "the answer to the result message";
    EXPECT_EQ(Requests(kVerifyDialog), 1) << "the user PIN first";
    EXPECT_EQ(Requests(kPrompt), 1);
    EXPECT_EQ(Fingers(), (FingerList{{3, "middle"}}));

    // The sensor knows the finger: it passes, one never enrolled does not.
    const u32 tries = Remaining();
    ASSERT_GT(tries, 1u);
    Finger("finger=3");
    EXPECT_EQ(SensorVerify(), 0u);
    Finger("finger=4");
    EXPECT_EQ(SensorVerify(), kNotRecognised);
    EXPECT_EQ(Remaining(), tries - 1);
    Finger("finger=3");
    EXPECT_EQ(SensorVerify(), 0u);
    EXPECT_EQ(Remaining(), tries) << "a recognised finger restores the tries";

    // The device's verification goes through the Slot layer's UI
    // verification: vtoken's GM card says it verifies by finger and holds
    // one, and no PIN is cached, so the sensor is asked, with no PIN dialog.
    // The finger passes and is reported.
    const int prompts = Requests(kPrompt), pinDialogs = Requests(kVerifyDialog);
    Finger("finger=3");
    EXPECT_EQ(device->VerifyFingerPrint(app, kUserFinger), 0u);
    EXPECT_EQ(Requests(kPrompt), prompts + 1);
    EXPECT_EQ(Requests(kVerifyDialog), pinDialogs);
    EXPECT_EQ(Remaining(), tries);
    // No finger: the sensor's confirmation closing with OK is not one.  The
    // check ends as cancelled, which is not reported, and costs no try.
    Script("0x10001 pin " + userPin + "\n0x10004 delay=300 ok\n0x10003 choose 1\n* ok\n");
    EXPECT_EQ(device->VerifyFingerPrint(app, kUserFinger), kCancelled);
    EXPECT_EQ(Requests(kPrompt), prompts + 1);
    EXPECT_EQ(Requests(kVerifyDialog), pinDialogs);
    EXPECT_EQ(Remaining(), tries);
    Script("0x10001 pin " + userPin + "\n0x10004 delay=60000 ok\n0x10003 choose 1\n* ok\n");

    // Not blocked: the unblock says so and changes nothing.
    EXPECT_EQ(device->UnblockFingerPrint(app, kUserPin, kUserFinger), kNotBlocked);

    EXPECT_EQ(device->UnregFingerPrint(app, kUserPin, kUserFinger, 3), kFirstButton);
    EXPECT_TRUE(Fingers().empty()) << "the token holds no finger";
    Finger("finger=3");
    EXPECT_NE(SensorVerify(), 0u) << "the removed finger no longer passes";
}

// A cancel on the key ends the enrolment silently; a sensor time-out is
// reported; neither leaves a finger on the token.
TEST_F(Fingerprints, CancelAndTimeOutOnTheKeyEnrolNothing)
{
    Finger("cancel");
    EXPECT_EQ(device->RegisterFingerPrint(app, kUserPin, kUserFinger, 1, "index"), kCancelled);
    EXPECT_EQ(Requests(kPrompt), 0) << "a cancel is never reported";
    Finger("timeout");
    EXPECT_EQ(device->RegisterFingerPrint(app, kUserPin, kUserFinger, 1, "index"), kFirstButton);
    EXPECT_EQ(Requests(kPrompt), 1) << "the time-out is reported";
    EXPECT_TRUE(Fingers().empty());

    // The sensor is idle again: the next enrolment takes the finger.
    Finger("press");
    EXPECT_EQ(device->RegisterFingerPrint(app, kUserPin, kUserFinger, 1, "index"), kFirstButton);
    EXPECT_EQ(Fingers(), (FingerList{{1, "index"}}));
}

// The PIN dialog cancelled before an enrolment or a removal leaves the
// sensor and the token's fingers alone, and is not reported.
TEST_F(Fingerprints, ACancelledPinDialogTouchesNoFinger)
{
    Finger("press");
    ASSERT_EQ(device->RegisterFingerPrint(app, kUserPin, kUserFinger, 2, "ring"), kFirstButton);
    const int prompts = Requests(kPrompt);
    Script("0x10001 cancel\n* ok\n");
    const long commands = vt.Counter(serial, "commands");
    EXPECT_EQ(device->RegisterFingerPrint(app, kUserPin, kUserFinger, 5, "thumb"), kCancelled);
    EXPECT_EQ(device->UnregFingerPrint(app, kUserPin, kUserFinger, 2), kCancelled);
    EXPECT_EQ(Requests(kPrompt), prompts);
    EXPECT_EQ(Fingers(), (FingerList{{2, "ring"}}));
    EXPECT_LE(vt.Counter(serial, "commands") - commands, 2) << "at most the PIN counters were read";
}

// An enumeration record too small for the list is refused before the
// token is asked.
TEST_F(Fingerprints, TheListNeedsItsWholeRecord)
{
    BlkFpEnumInfoTag info{};
    info.size = sizeof info - 1;
    EXPECT_EQ(device->EnumFingerPrintInfo(app, kUserFinger, &info), 0xE0600005u);
}

}  // namespace
