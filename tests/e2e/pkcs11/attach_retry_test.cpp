// A token whose first answers are lost when the program first lists it (the
// device information refused, or cut to nothing): the listings leave it out
// only while its answers fail, and the slot information with them (no slot
// shows a token, none has token information).  A listing a second or more after the failed
// try attaches it, announces it and it works, in a program that started
// afresh as in one that finalised and initialised again; a dead token costs
// at most one try a second however often the program lists.
//
// Nothing here is timed against a figure: a listing is only held to "no
// try" when it ended within the second after the failed try began, and to
// "tried" when it began a second or more after that try ended, which holds
// however slowly a loaded machine runs the steps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_frame.h"
#include "tests/support/vtoken_control.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using vtokentest::TracedCommands;

std::string Field(const CK_UTF8CHAR* p, size_t n)
{
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct LostAnswer {
    const char* name;
    const char* kind;  // vtoken fault kind
    const char* arg;
};

void PrintTo(const LostAnswer& a, std::ostream* os) { *os << a.name; }

class AttachRetry : public testing::Test {
protected:
    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        ASSERT_TRUE(link.ok());
    }
    void TearDown() override
    {
        if (initialised) C_Finalize(nullptr);
    }
    void Initialise()
    {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        initialised = true;
    }
    void Finalise()
    {
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
        initialised = false;
    }
    std::vector<CK_SLOT_ID> Listed()
    {
        CK_SLOT_ID ids[32];
        CK_ULONG n = 32;
        EXPECT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
        return std::vector<CK_SLOT_ID>(ids, ids + std::min<CK_ULONG>(n, 32));
    }
    std::vector<CK_SLOT_ID> AllSlots()
    {
        CK_SLOT_ID ids[32];
        CK_ULONG n = 32;
        EXPECT_EQ(C_GetSlotList(CK_FALSE, ids, &n), CKR_OK);
        return std::vector<CK_SLOT_ID>(ids, ids + std::min<CK_ULONG>(n, 32));
    }
    bool ShowsToken(CK_SLOT_ID slot)
    {
        CK_SLOT_INFO si;
        EXPECT_EQ(C_GetSlotInfo(slot, &si), CKR_OK);
        return (si.flags & CKF_TOKEN_PRESENT) != 0;
    }
    // The token of the one listed slot answers as itself, and a session on
    // it works.
    void Works(CK_SLOT_ID slot)
    {
        CK_TOKEN_INFO ti;
        ASSERT_EQ(C_GetTokenInfo(slot, &ti), CKR_OK);
        EXPECT_EQ(Field(ti.serialNumber, 16), serial.substr(0, 16));
        EXPECT_EQ(Field(ti.label, 32), "vtoken");
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        CK_BYTE random[8];
        EXPECT_EQ(C_GenerateRandom(h, random, sizeof random), CKR_OK);
        EXPECT_EQ(C_CloseSession(h), CKR_OK);
    }

    vtokentest::Vtoken vt;
    vtokentest::VtControl link{vt.socket};
    std::string serial;
    bool initialised = false;
};

class AttachAfterALostAnswer : public AttachRetry, public testing::WithParamInterface<LostAnswer> {};

TEST_P(AttachAfterALostAnswer, IsMissedOnlyWhileItsAnswersFail)
{
    const LostAnswer& lost = GetParam();
    for (const char* round : {"a fresh start", "a start after C_Finalize"}) {
        SCOPED_TRACE(round);
        link.Trace(serial);
        ASSERT_TRUE(link.Fault(serial, lost.kind, lost.arg));
        ASSERT_NO_FATAL_FAILURE(Initialise());
        const auto begun = Clock::now();
        EXPECT_TRUE(Listed().empty()) << "listed though its device information was lost";
        const auto failed = Clock::now();
        EXPECT_GE(TracedCommands(link.Trace(serial), "80", "04"), 1) << "the listing tried it";

        // Within the second after the try: no card command, still missing,
        // and no slot's information shows a token the list leaves out.
        const long transfers = link.Counter(serial, "usb_transfers");
        const std::vector<CK_SLOT_ID> all = AllSlots();
        std::vector<CK_SLOT_ID> shown, tokenInfo;
        for (CK_SLOT_ID slot : all) {
            if (ShowsToken(slot)) shown.push_back(slot);
            CK_TOKEN_INFO ti;
            if (C_GetTokenInfo(slot, &ti) != CKR_TOKEN_NOT_PRESENT) tokenInfo.push_back(slot);
        }
        const std::vector<CK_SLOT_ID> soon = Listed();
        if (Clock::now() - begun < std::chrono::milliseconds(950)) {
            EXPECT_TRUE(soon.empty());
            EXPECT_TRUE(shown.empty()) << "slot " << shown[0] << " shows a token the list leaves out";
            EXPECT_TRUE(tokenInfo.empty()) << "slot " << tokenInfo[0] << " has token information";
            EXPECT_EQ(link.Counter(serial, "usb_transfers"), transfers) << "tried again within the second";
        }

        // A second after it: tried again, listed, announced, and used.
        std::this_thread::sleep_until(failed + std::chrono::milliseconds(1050));
        const std::vector<CK_SLOT_ID> later = Listed();
        ASSERT_EQ(later.size(), 1u) << "not listed a second after its failed try";
        EXPECT_NE(std::find(all.begin(), all.end(), later[0]), all.end()) << "its slot was not looked at";
        EXPECT_TRUE(ShowsToken(later[0])) << "listed, and its slot shows no token";
        if (soon.empty()) {
            CK_SLOT_ID seen = 0;
            EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &seen, nullptr), CKR_OK) << "its arrival is no event";
            EXPECT_EQ(seen, later[0]);
        }
        ASSERT_NO_FATAL_FAILURE(Works(later[0]));
        EXPECT_EQ(Listed(), later);
        ASSERT_NO_FATAL_FAILURE(Finalise());
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, AttachAfterALostAnswer,
                         testing::Values(LostAnswer{"Refused", "fail-command", "04=6F00"},
                                         LostAnswer{"CutToNothing", "cut-command", "04=0"}),
                         [](const testing::TestParamInfo<LostAnswer>& info) { return std::string(info.param.name); });

TEST_F(AttachRetry, ADeadTokenCostsATryASecondAtMostAndIsListedOnceItAnswers)
{
    constexpr int kRefusals = 5;
    for (int i = 0; i < kRefusals; ++i) ASSERT_TRUE(link.Fault(serial, "fail-command", "04=6F00"));
    link.Trace(serial);
    ASSERT_NO_FATAL_FAILURE(Initialise());

    // Many quick listings over a few seconds: the tries they cost are
    // bounded by the seconds the run took, whatever that was.
    const auto begun = Clock::now();
    int listings = 0;
    while (listings < 50 || Clock::now() - begun < std::chrono::milliseconds(2500)) {
        Listed();
        ++listings;
    }
    const double took = Seconds(Clock::now() - begun);
    const int tries = TracedCommands(link.Trace(serial), "80", "04");
    EXPECT_GE(tries, 1);
    EXPECT_LE(tries, static_cast<int>(std::ceil(took)) + 1) << listings << " listings in " << took << " s";

    // Once its refusals are spent it answers, and a listing takes it.
    std::vector<CK_SLOT_ID> listed;
    for (int round = 0; round <= kRefusals && listed.empty(); ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1050));
        listed = Listed();
    }
    ASSERT_EQ(listed.size(), 1u) << "not listed once it answers";
    ASSERT_NO_FATAL_FAILURE(Works(listed[0]));
}

}  // namespace
