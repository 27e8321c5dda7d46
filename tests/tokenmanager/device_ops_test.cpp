// The device's token operations, seen from outside: what the tokenui
// stand-in was asked (its captured requests) and what vtoken did (its
// counters and state).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "slot/SlotApp.h"
#include "slot/SlotPin.h"
#include "slot/SlotTokenInfo.h"
#include "tm_fixture.h"

namespace {

using namespace quorvex;
using tmtest::ManagerTest;

constexpr u32 kCfgDefaultUserPin = 0x00000012;
constexpr u32 kCfgDefaultSoPin = 0x00000015;
// Request types as Requests takes them, without the 0x that the script rules carry: the rule
// "0x10003 choose 1" answers what Requests(kPrompt) counts.
const char kPrompt[] = "10003";
const char kVerifyDialog[] = "10001";
const char kChangeDialog[] = "10005";

class DeviceOps : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        device = InsertDevice();
        ASSERT_TRUE(device);
        slot = device->GetSlotId();
        userPin = DefaultPin(kCfgDefaultUserPin);
        soPin = DefaultPin(kCfgDefaultSoPin);
        ASSERT_FALSE(userPin.empty());
        // The first word of the listing is the serial. It names the token to the vtoken control
        // commands and counters.
        serial = vt.Ctl({"list"}).substr(0, vt.Ctl({"list"}).find_first_of(" \n\t"));
    }

    // Goes past the device object and its dialogs, so it checks the token's own PIN state and adds
    // no request. It reads slot at the time of the call, so a test that gets a new device must
    // update slot first.
    u32 VerifyUser(const std::string& pin)
    {
        return SlotVerifyPin(slot, 1u, reinterpret_cast<const u8*>(pin.c_str()), static_cast<u32>(pin.size()));
    }

    Ref<ICryptDevice> device;
    u32 slot = 0;
    std::string userPin, soPin, serial;
};

TEST_F(DeviceOps, BlockedPinAlertsOnceAndOpensNoDialog)
{
    // Starts at 1 so that the loop is entered. The bound of 20 ends the test with a failure, not a
    // hang, if the counter does not fall.
    u32 remaining = 1;
    for (int i = 0; i < 20 && remaining != 0; ++i) {
        VerifyUser("00000000");
        ASSERT_EQ(device->GetPinInfo(1u, nullptr, &remaining, nullptr), 0u);
    }
    ASSERT_EQ(remaining, 0u);
    Script("0x10003 choose 1\n");
    // The blocked code comes back although the message was answered with a button: the answer does
    // not replace the error.
    EXPECT_EQ(device->ChangePin(1u, nullptr, nullptr), 0xE060300Fu);
    EXPECT_EQ(Requests(kPrompt), 1) << "the blocked-PIN message, once";
    EXPECT_EQ(Requests(kChangeDialog), 0);
    EXPECT_EQ(Requests(kVerifyDialog), 0);
}

TEST_F(DeviceOps, CancelledChangeReturnsCancelAndShowsNoMessage)
{
    Script("0x10005 cancel\n");
    EXPECT_EQ(device->ChangePin(1u, nullptr, nullptr), 0xE0603007u);
    EXPECT_EQ(Requests(kChangeDialog), 1);
    EXPECT_EQ(Requests(kPrompt), 0);
    EXPECT_EQ(VerifyUser(userPin), 0u) << "the PIN is unchanged";
}

// Label change and unblock report a cancel as a cancel, not as success.
TEST_F(DeviceOps, CancelledLabelAndUnblockReturnCancel)
{
    // One rule for each request type, so both calls find their answer in the same script.
    Script("0x10008 cancel\n0x10007 cancel\n");
    EXPECT_EQ(device->ChangeLabel(nullptr), 0xE0603007u);
    EXPECT_EQ(device->UnblockUserPin(nullptr, nullptr), 0xE0603007u);
    EXPECT_EQ(Requests("10008"), 1);
    EXPECT_EQ(Requests("10007"), 1);
    EXPECT_EQ(Requests(kPrompt), 0);
}

TEST_F(DeviceOps, FormatAnsweredWithTheSecondButtonSendsNoCardCommand)
{
    Script("0x10003 choose 2\n");
    // Read after the insertion, so that what SetUp cost is not counted. The check for a negative
    // value matters because two equal negative readings would satisfy the comparison below without
    // a real count.
    const long before = vt.Counter(serial, "commands");
    ASSERT_GE(before, 0);
    EXPECT_EQ(device->Format(1u), 0x60600003u);
    EXPECT_EQ(vt.Counter(serial, "commands"), before);
    EXPECT_EQ(Requests(kPrompt), 1);
}

// The steps build on each other: the change sets 24681357, the unblock replaces it with 13572468,
// and the label dialog then has to be given that last PIN.
TEST_F(DeviceOps, PinChangeUnblockAndLabelPersistInTheToken)
{
    // Change through the dialog; the success message is answered too.
    Script("0x10005 pins " + userPin + " 24681357\n0x10003 choose 1\n");
    EXPECT_EQ(device->ChangePin(1u, nullptr, nullptr), 0u);
    EXPECT_EQ(VerifyUser("24681357"), 0u);
    EXPECT_NE(VerifyUser(userPin), 0u);
    EXPECT_EQ(device->IsUserPinOriginal(), 0u);

    // Unblock with the SO PIN: the user PIN becomes the new one.
    Script("0x10007 pins " + soPin + " 13572468\n0x10003 choose 2\n");
    EXPECT_EQ(device->UnblockUserPin(nullptr, nullptr), 0x60600003u) << "the answer to the result message";
    EXPECT_EQ(VerifyUser("13572468"), 0u);

    // The label through its dialog.
    Script("0x10008 label NewLabel 13572468\n0x10003 choose 2\n");
    EXPECT_EQ(device->ChangeLabel(nullptr), 0x60600003u);
    char label[65] = {};
    ASSERT_EQ(device->GetLabel(label, sizeof label), 0u);
    EXPECT_STREQ(label, "NewLabel");

    // What the token keeps survives a restart of vtoken.
    const std::string sn = serial;
    // Inserting the same serial after the restart brings back the same token, so the label and PIN
    // read below come from what vtoken stored.
    vt.Ctl({"remove", "--serial", sn});
    recorder->Take(2);
    vt.Stop();
    vt.Start();
    vt.Insert("hid", sn);
    recorder->Take(1);
    Ref<ICryptDevice> again = WaitForDevice(sn);
    ASSERT_TRUE(again);
    // VerifyUser uses this member, so it must follow the new device before the last check.
    slot = again->GetSlotId();
    ASSERT_EQ(again->GetLabel(label, sizeof label), 0u);
    EXPECT_STREQ(label, "NewLabel");
    EXPECT_EQ(VerifyUser("13572468"), 0u);
}

// With the PINs and the label passed as arguments no script is needed. The unblock uses the SO
// PIN, so it does not depend on the 11223344 set just before.
TEST_F(DeviceOps, TextFormsCallTheTokenDirectly)
{
    EXPECT_EQ(device->VerifyPin(1u, userPin.c_str()), 0u);
    EXPECT_EQ(device->ChangePin(1u, userPin.c_str(), "11223344"), 0u);
    EXPECT_EQ(device->ChangeLabel("Direct"), 0u);
    EXPECT_EQ(device->UnblockUserPin(soPin.c_str(), "55667788"), 0u);
    EXPECT_EQ(VerifyUser("55667788"), 0u);
    // Counts are not negative, so a sum of zero means that none of the three was requested.
    EXPECT_EQ(Requests(kPrompt) + Requests(kChangeDialog) + Requests(kVerifyDialog), 0);
    EXPECT_EQ(device->IsSupportMultiApp(), 1u);
    EXPECT_EQ(device->GetAppCount(), 1u);
    Ref<IApplication> app(device->GetDefaultApp());
    ASSERT_TRUE(app);
    u8 name[64] = {};
    u32 length = sizeof name;
    EXPECT_EQ(app->GetAppName(name, &length), 0u);
    EXPECT_GT(length, 0u);
}

TEST_F(DeviceOps, RemoteUnblockThatIsNotADerSequenceIsRefused)
{
    // The stand-in answers plain bytes, not a SEQUENCE of two OCTET STRINGs.
    Script("0x1000C remote 40 24681357\n");
    EXPECT_EQ(device->RemoteUnblockUserPin(), 0xE0600003u);
    EXPECT_EQ(Requests("1000C"), 1);
}

// ---- remote-unblock responses ------------------------------------------------------

using Bytes = std::vector<u8>;

// Encodes tag, length and content with the shortest length form: 24 bytes give 18, 200 give 81 C8,
// 1025 give 82 04 01. Content must stay below 65536 bytes, as the length keeps two bytes at most.
Bytes Der(u8 tag, const Bytes& content)
{
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<u8>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<u8>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<u8>(n >> 8));
        out.push_back(static_cast<u8>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Cat(const Bytes& a, const Bytes& b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(RemoteUnblockResponse, Table)
{
    // 24 bytes is the shortest first string accepted; the row with 23 is refused.
    const Bytes first(24, 0x11), proof(32, 0x22);
    struct Case {
        const char* name;
        Bytes response;
        u32 rc;
    };
    // The two strings encode to 26 and 34 bytes, so the SEQUENCE claims 60. Cutting 5 of the 62
    // bytes leaves 55 of content behind that claim.
    Bytes truncated = Der(0x30, Cat(Der(0x04, first), Der(0x04, proof)));
    truncated.resize(truncated.size() - 5);
    Bytes lyingLength = Der(0x30, Cat(Der(0x04, first), Der(0x04, proof)));
    // Index 1 is the whole length field, because 60 fits the short form. 0x7F is the largest short
    // form, so the field stays well formed and claims 127 bytes where 60 follow.
    lyingLength[1] = 0x7F;  // the SEQUENCE claims more than there is
    const Case cases[] = {
        {"valid", Der(0x30, Cat(Der(0x04, first), Der(0x04, proof))), 0},
        {"valid, longest strings", Der(0x30, Cat(Der(0x04, Bytes(1024, 1)), Der(0x04, Bytes(1024, 2)))), 0},
        {"outer not a SEQUENCE", Der(0x31, Cat(Der(0x04, first), Der(0x04, proof))), 0xE0600003},
        {"first not an OCTET STRING", Der(0x30, Cat(Der(0x02, first), Der(0x04, proof))), 0xE0600003},
        {"second not an OCTET STRING", Der(0x30, Cat(Der(0x04, first), Der(0x03, proof))), 0xE0600003},
        {"second missing", Der(0x30, Der(0x04, first)), 0xE0600003},
        {"first over 1024", Der(0x30, Cat(Der(0x04, Bytes(1025, 1)), Der(0x04, proof))), 0xE0600003},
        {"second over 1024", Der(0x30, Cat(Der(0x04, first), Der(0x04, Bytes(1025, 2)))), 0xE0600003},
        {"first under 24", Der(0x30, Cat(Der(0x04, Bytes(23, 1)), Der(0x04, proof))), 0xE0600003},
        {"truncated", truncated, 0xE0600003},
        {"length beyond the data", lyingLength, 0xE0600003},
        {"empty", Bytes{}, 0xE0600003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly-sized buffers: ASan sees any read or write past them.
        std::vector<u8> response(c.response);
        auto* outFirst = new u8[kRemoteStringMax];
        auto* outSecond = new u8[kRemoteStringMax];
        u32 firstLen = 0, secondLen = 0;
        // In the empty row data() may be null with a length of 0, so the parser must check the
        // length before it reads. EXPECT, not ASSERT, lets a failing row still free its buffers
        // and the next rows run.
        EXPECT_EQ(ParseRemoteUnblockResponse(response.data(), static_cast<u32>(response.size()), outFirst, &firstLen,
                                             outSecond, &secondLen),
                  c.rc);
        // The lengths are checked on success alone; a refusal promises nothing about them here.
        if (c.rc == 0) {
            EXPECT_GE(firstLen, 24u);
            EXPECT_GT(secondLen, 0u);
        }
        delete[] outFirst;
        delete[] outSecond;
    }
}

}  // namespace
