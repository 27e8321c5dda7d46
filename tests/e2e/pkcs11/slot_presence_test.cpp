// A client that keeps the library loaded and only polls C_GetSlotInfo (as
// NSS's PK11_IsPresent does; many programs have no slot-event thread): a
// token pulled shows gone and a token put back shows present within about a
// second, without a card command and without a listing, and the token put
// back is used as any token is.  The slot information looks at the bus at
// most once a second per slot, so a tight loop of it stays cheap.
//
// Nothing here is timed against a figure: each check is that no call begun
// a second or more after the token moved still showed the old state (the
// look a second after the previous one sees it), which holds however slowly
// a loaded machine runs the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/forwarding_bus.h"
#include "tests/support/p11_token_session.h"
#include "tests/support/vtoken_control.h"

namespace {

using p11test::Bytes;
using p11test::Str;
using p11test::Tmpl;
using Clock = std::chrono::steady_clock;

// The library's bus, counting how often it is looked at (its notices
// fetched, a device asked for) and the transfers the library tries, also
// to a token that is gone.
class CountingBus final : public bustest::ForwardingBus {
public:
    using ForwardingBus::ForwardingBus;
    int ControlTransfer(QvUsb::UsbHandleRef h, u8 type, u8 request, u16 value, u16 index, u8* data, u16 length,
                        u32 timeoutMs) override
    {
        ++Transfers();
        return ForwardingBus::ControlTransfer(h, type, request, value, index, data, length, timeoutMs);
    }
    int BulkTransfer(QvUsb::UsbHandleRef h, u8 endpoint, u8* data, int length, int* transferred,
                     u32 timeoutMs) override
    {
        ++Transfers();
        return ForwardingBus::BulkTransfer(h, endpoint, data, length, transferred, timeoutMs);
    }
    void HandleEvents() override
    {
        ++Looks();
        ForwardingBus::HandleEvents();
    }
    int DeviceListed(QvUsb::UsbDeviceRef d) override
    {
        ++Looks();
        return ForwardingBus::DeviceListed(d);
    }
    static std::atomic<long>& Looks()
    {
        static std::atomic<long> looks{0};
        return looks;
    }
    static std::atomic<long>& Transfers()
    {
        static std::atomic<long> transfers{0};
        return transfers;
    }
    static std::unique_ptr<QvUsb::IUsbBackend> Make() { return std::make_unique<CountingBus>(QvUsb::QvUsbCreateBackend()); }
};

// What a run of C_GetSlotInfo saw: whether the last call showed a token, the
// calls made, and those begun a second or more after `since` that still
// showed the state before it.
struct Poll {
    bool present = false;
    long calls = 0;
    long lateCalls = 0;
    double seconds = 0;
    double shownAfter = -1;  // seconds from `since` to the first call that showed the state wanted
};

class SlotPresence : public p11test::TokenSession {
protected:
    void BeforeInitialize() override
    {
        CountingBus::Looks() = 0;
        CountingBus::Transfers() = 0;
        QvUsb::QvUsbSetBackendFactory(&CountingBus::Make);
    }
    void SetUp() override
    {
        TokenSession::SetUp();
        if (HasFatalFailure()) return;
        CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
        ASSERT_EQ(p11test::GenerateSm2Pair(session, "N", "N#1", &pubKey, &privKey), CKR_OK);
    }
    void TearDown() override
    {
        TokenSession::TearDown();
        QvUsb::QvUsbSetBackendFactory(nullptr);
    }

    bool Present()
    {
        CK_SLOT_INFO info;
        EXPECT_EQ(C_GetSlotInfo(slot, &info), CKR_OK);
        return (info.flags & CKF_TOKEN_PRESENT) != 0;
    }

    // Polls until the slot shows `want` (and a little longer, so that the
    // loop also shows it does not flip back), or for `atLeast` seconds when
    // the state is not to change; gives up after a minute.
    Poll PollUntil(bool want, Clock::time_point since, double atLeast = 0)
    {
        Poll p;
        const auto start = Clock::now();
        const auto limit = start + std::chrono::seconds(60);
        for (;;) {
            const auto begun = Clock::now();
            p.present = Present();
            ++p.calls;
            if (p.present == want && p.shownAfter < 0)
                p.shownAfter = std::chrono::duration<double>(Clock::now() - since).count();
            if (p.present != want && begun - since >= std::chrono::milliseconds(1050)) ++p.lateCalls;
            p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (Clock::now() > limit || (p.present == want && p.seconds >= atLeast)) return p;
        }
    }

    vtokentest::VtControl link{vt.socket};
};

TEST_F(SlotPresence, APollingClientSeesAPullAndAPutBackWithoutACardCommand)
{
    ASSERT_TRUE(link.ok());
    // A tight loop while the token stays: no card command, and the bus
    // looked at once a second at most.
    long transfers = CountingBus::Transfers();
    long looks = CountingBus::Looks();
    long seenByToken = link.Counter(serial, "usb_transfers");
    Poll p = PollUntil(true, Clock::now(), 1.5);
    EXPECT_TRUE(p.present);
    EXPECT_EQ(CountingBus::Transfers(), transfers) << "C_GetSlotInfo reached the token";
    EXPECT_EQ(link.Counter(serial, "usb_transfers"), seenByToken) << "as the token counts";
    EXPECT_LE(CountingBus::Looks() - looks, static_cast<long>(p.seconds) + 2)
        << p.calls << " calls in " << p.seconds << " s";
    EXPECT_GT(p.calls, 100) << "the loop is too slow to show anything";

    // Pulled: nothing tells the library but its look at the bus.
    const auto pulled = Clock::now();
    ASSERT_TRUE(link.Remove(serial));
    p = PollUntil(false, pulled);
    ASSERT_FALSE(p.present) << "the slot still shows the token after a minute";
    RecordProperty("pull_shown_after_ms", static_cast<int>(p.shownAfter * 1000));
    EXPECT_EQ(p.lateCalls, 0) << "calls begun a second after the pull that showed the token";
    EXPECT_EQ(CountingBus::Transfers(), transfers) << "a card command was tried";
    CK_SESSION_INFO si;
    EXPECT_EQ(C_GetSessionInfo(session, &si), CKR_SESSION_HANDLE_INVALID) << "the token's sessions closed";
    // A slot without a token has no mechanisms, no token information and
    // takes no session.
    CK_ULONG n = 0;
    CK_MECHANISM_INFO mi;
    CK_TOKEN_INFO ti;
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_GetMechanismList(slot, nullptr, &n), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(C_GetMechanismInfo(slot, CKM_SHA256_RSA_PKCS, &mi), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(C_GetTokenInfo(slot, &ti), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);

    // Put back: shown in its slot, still without a card command.
    const auto back = Clock::now();
    ASSERT_EQ(link.Insert("hid", serial), serial);
    transfers = CountingBus::Transfers();
    looks = CountingBus::Looks();
    seenByToken = link.Counter(serial, "usb_transfers");
    p = PollUntil(true, back, 1.5);
    ASSERT_TRUE(p.present) << "the slot does not show the token put back after a minute";
    RecordProperty("put_back_shown_after_ms", static_cast<int>(p.shownAfter * 1000));
    EXPECT_EQ(p.lateCalls, 0) << "calls begun a second after the put-back that showed no token";
    EXPECT_EQ(CountingBus::Transfers(), transfers) << "C_GetSlotInfo reached the token";
    EXPECT_EQ(link.Counter(serial, "usb_transfers"), seenByToken) << "as the token counts";
    EXPECT_LE(CountingBus::Looks() - looks, static_cast<long>(p.seconds) + 2);

    // And used: a new session, a login, a signature with the key made before.
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(C_GetSessionInfo(session, &si), CKR_OK);
    EXPECT_EQ(si.state, CKS_RW_PUBLIC_SESSION) << "a token put back is a new token: no login";
    ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> keys = Find(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_ID, "N#1"));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_FALSE(Sign(gs_blkP11VendorNumbers.sm2Sign, keys[0], Bytes(32, 0x33)).empty());
    EXPECT_EQ(C_GetMechanismList(slot, nullptr, &n), CKR_OK);
    EXPECT_GT(n, 0u);
}

// The token put back answers its first device information badly (the
// card refuses it once): the slot shows the token as the bus does; the
// client, which opens a session whenever the slot shows a token, meets the
// failed attach once (the slot may show no token while that attach stands
// failed).  The attach is tried again a second later or more: a session
// the client opens from then on is had, the device information asked once
// more, and the token is used.  Nothing of the failed attach keeps the
// token out.
TEST_F(SlotPresence, ATokenPutBackWhoseFirstAnswerFailsIsTakenUpAtALaterTry)
{
    ASSERT_TRUE(link.ok());
    ASSERT_TRUE(link.Remove(serial));
    ASSERT_FALSE(PollUntil(false, Clock::now()).present);
    // Armed before the library has a word with the token put back.
    ASSERT_EQ(link.Insert("hid", serial), serial);
    ASSERT_TRUE(link.Fault(serial, "fail-command", "04=6F00"));
    link.Trace(serial);
    const auto back = Clock::now();
    Poll p = PollUntil(true, back, 1.5);
    ASSERT_TRUE(p.present) << "the slot does not show the token put back after a minute";
    EXPECT_EQ(p.lateCalls, 0) << "calls begun a second after the put-back that showed no token";

    CK_RV rv = CKR_TOKEN_NOT_PRESENT;
    std::vector<CK_RV> failures;
    Clock::time_point failed{};
    int lateTries = 0;
    for (const auto limit = Clock::now() + std::chrono::seconds(60); Clock::now() < limit;) {
        if (!Present()) continue;
        const auto begun = Clock::now();
        rv = C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        if (rv == CKR_OK) break;
        failures.push_back(rv);
        if (failures.size() == 1) failed = Clock::now();
        else lateTries += begun - failed >= std::chrono::milliseconds(1050);
    }
    ASSERT_EQ(rv, CKR_OK) << "no session within a minute of the put-back";
    ASSERT_FALSE(failures.empty()) << "the refused answer was never met";
    EXPECT_EQ(lateTries, 0) << "tries begun a second after the failed one that found no token";
    for (CK_RV f : failures)
        EXPECT_TRUE(f == CKR_TOKEN_NOT_PRESENT || f == CKR_DEVICE_ERROR) << "a try answered 0x" << std::hex << f;
    const std::string sent = link.Trace(serial);
    EXPECT_EQ(vtokentest::TracedCommands(sent, "80", "04"), 2) << "one attach that failed, one that held:\n" << sent;
    EXPECT_TRUE(Present());
    ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> keys = Find(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_ID, "N#1"));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_FALSE(Sign(gs_blkP11VendorNumbers.sm2Sign, keys[0], Bytes(32, 0x33)).empty());
}

// A client that asks for the token of a slot shown empty (its information,
// a session), with no listing and no slot-information poll: the bus is
// looked at for it, and a token put back is taken up and used.
TEST_F(SlotPresence, ASessionOnASlotShownEmptyFindsTheTokenPutBack)
{
    ASSERT_TRUE(link.ok());
    ASSERT_TRUE(link.Remove(serial));
    ASSERT_FALSE(PollUntil(false, Clock::now()).present);
    const auto back = Clock::now();
    ASSERT_EQ(link.Insert("hid", serial), serial);
    CK_TOKEN_INFO ti;
    CK_RV rv = CKR_TOKEN_NOT_PRESENT;
    bool late = false;
    for (const auto limit = back + std::chrono::seconds(60); rv == CKR_TOKEN_NOT_PRESENT && Clock::now() < limit;) {
        const auto begun = Clock::now();
        rv = C_GetTokenInfo(slot, &ti);
        late = late || (rv == CKR_TOKEN_NOT_PRESENT && begun - back >= std::chrono::milliseconds(1050));
    }
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_FALSE(late) << "C_GetTokenInfo begun a second after the put-back found no token";
    std::string seen(reinterpret_cast<const char*>(ti.serialNumber), sizeof ti.serialNumber);
    seen.erase(seen.find_last_not_of(' ') + 1);
    EXPECT_EQ(seen, serial.substr(0, sizeof ti.serialNumber));
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
}

}  // namespace
