// A token that another program holds (a process of another user, any libusb
// program) is busy, not gone.  The listing and the slot information answer
// from what the listing found: they do not wait for the token's interface
// and send the card nothing.  The calls that need the token wait
// usb.claim_wait_ms and answer CKR_DEVICE_ERROR, and use the token once the
// other program lets it go.  The other program is busy_probe holding the
// token's interface on the virtual bus; vtoken counts the claims it refused
// and the commands the card received.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "PKCS11/newpkcs11/interface/p11_frame.h"
#include "PKCS11/newpkcs11/interface/p11_types.h"
#include "tests/slot/usb/busy/probe_child.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using probetest::Child;

class P11BusyToken : public testing::Test {
protected:
    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        holder = std::make_unique<Child>(std::vector<std::string>{BUSY_PROBE, "hold"});
        ASSERT_EQ(holder->Line(), "held");
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        initialised = true;
    }
    void TearDown() override
    {
        if (initialised) C_Finalize(nullptr);
        Release();
    }
    void Release()
    {
        if (!holder) return;
        holder->Say("go");
        EXPECT_EQ(holder->Line(), "released");
        EXPECT_EQ(holder->Wait(), 0);
        holder.reset();
    }
    long Claims() { return vt.Counter(serial, "claim_conflicts"); }
    long Commands() { return vt.Counter(serial, "commands"); }

    // The waits are short, so that the calls that wait are cheap; none is timed.
    vtokentest::Vtoken vt{"usb.claim_wait_ms = 300\n"};
    std::string serial;
    std::unique_ptr<Child> holder;
    bool initialised = false;
};

// How far a call goes for a token whose interface is held.
enum class Reach {
    kNothing,  // not at all
    kOneLook,  // a listing: one try at the claim, to attach a token let go meanwhile; no wait
    kWaits,    // tries again and again until usb.claim_wait_ms has passed
};

TEST_F(P11BusyToken, ListingAndSlotInformationAnswerFromTheListingAndTheTokensCallsWait)
{
    CK_SLOT_ID ids[32];
    CK_ULONG n = 32;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
    ASSERT_EQ(n, 1u) << "a busy token stays listed";
    const CK_SLOT_ID slot = ids[0];
    const CK_SLOT_ID empty = slot == 32 ? 31 : slot + 1;
    constexpr CK_FLAGS kReader = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;

    CK_SLOT_INFO si;
    CK_TOKEN_INFO ti;
    CK_SESSION_HANDLE h = 0;
    const struct {
        const char* name;
        std::function<CK_RV()> call;
        CK_RV rv;
        Reach reach;
        std::function<void()> check;
    } rows[] = {
        {"C_GetSlotList(CK_TRUE)", [&] { n = 32; return C_GetSlotList(CK_TRUE, ids, &n); }, CKR_OK, Reach::kOneLook,
         [&] { EXPECT_TRUE(n == 1 && ids[0] == slot) << "count " << n; }},
        {"C_GetSlotList(CK_FALSE)", [&] { n = 32; return C_GetSlotList(CK_FALSE, ids, &n); }, CKR_OK, Reach::kOneLook,
         [&] { EXPECT_EQ(n, 32u); }},
        {"C_GetSlotInfo of its slot", [&] { return C_GetSlotInfo(slot, &si); }, CKR_OK, Reach::kNothing,
         [&] { EXPECT_EQ(si.flags, kReader | CKF_TOKEN_PRESENT); }},
        {"C_GetSlotInfo of an empty slot", [&] { return C_GetSlotInfo(empty, &si); }, CKR_OK, Reach::kNothing,
         [&] { EXPECT_EQ(si.flags, kReader); }},
        {"C_GetTokenInfo", [&] { return C_GetTokenInfo(slot, &ti); }, CKR_DEVICE_ERROR, Reach::kWaits, [] {}},
        {"C_OpenSession", [&] { return C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h); },
         CKR_DEVICE_ERROR, Reach::kWaits, [] {}},
        {"C_GetSlotInfo after those waits", [&] { return C_GetSlotInfo(slot, &si); }, CKR_OK, Reach::kNothing,
         [&] { EXPECT_EQ(si.flags, kReader | CKF_TOKEN_PRESENT); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const long claims = Claims(), commands = Commands();
        ASSERT_EQ(row.call(), row.rv);
        row.check();
        const long tries = Claims() - claims;
        switch (row.reach) {
        case Reach::kNothing: EXPECT_EQ(tries, 0) << "the token's interface was asked for"; break;
        case Reach::kOneLook: EXPECT_LE(tries, 1) << "the listing waited for the token"; break;
        case Reach::kWaits: EXPECT_GT(tries, 1) << "the call did not wait for the token"; break;
        }
        EXPECT_EQ(Commands(), commands) << "a card command reached a token another program holds";
    }

    // Let go, the same token is used at its first call, in the same slot.
    ASSERT_NO_FATAL_FAILURE(Release());
    ASSERT_EQ(C_GetSlotInfo(slot, &si), CKR_OK);
    EXPECT_EQ(si.flags, kReader | CKF_TOKEN_PRESENT);
    ASSERT_EQ(C_GetTokenInfo(slot, &ti), CKR_OK);
    std::string seen(reinterpret_cast<const char*>(ti.serialNumber), sizeof ti.serialNumber);
    seen.erase(seen.find_last_not_of(' ') + 1);
    EXPECT_EQ(seen, serial.substr(0, sizeof ti.serialNumber));
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    EXPECT_EQ(C_CloseSession(h), CKR_OK);
}

}  // namespace
