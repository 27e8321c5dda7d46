// Tokens the library cannot drive, Open retries, and the start and stop of
// the library, against vtoken with the stand-in GM driver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "slot/QvDevSlot.h"
#include "slot/QvProductCfg.h"
#include "slot/TokenDrvReg.h"
#include "slot_layer_fixture.h"

namespace {

using slottest::Event;
using slottest::List;
using slottest::Recorder;
using slottest::SlotLayer;
using Events = std::vector<Event>;

constexpr u32 kNoToken = 0xE0603000;
constexpr u32 kUnusable = 0xE0603001;
constexpr const char* kOtherFamilyPid = "1234";  // a maker product of the FAT family (device class 1)

// The built-in profile with the other family's product let through the
// device filter, as a deployment that ships both kinds of token would have.
u32 ProfileWithBothFamilies(const BlkProductCfgTag** out)
{
    static BlkProductCfgTag profile;
    static const bool made = [] {
        const BlkProductCfgTag* builtIn = nullptr;
        if (GetProductConfig(&builtIn) != 0) return false;
        profile = *builtIn;
        BlkVidPidListTag& hid = profile.devCfg.allow[0];
        hid.entries[hid.count++] = 0x3A591234;
        return true;
    }();
    *out = made ? &profile : nullptr;
    return made ? 0 : QV_ERR_INVALID_DATA;
}

class TwoFamilies : public SlotLayer {
protected:
    void BeforeInit() override { TokenDrvRegSetTestProductConfig(ProfileWithBothFamilies); }
    std::string InsertOtherFamily()
    {
        return vt.Ctl({"insert", "--transport", "hid", "--product", kOtherFamilyPid});
    }
};

std::atomic<u32> g_fatOpens{0};
u32 FatOpenFails(u32, BlkTokenHeaderTag*, BlkTokenDevInfoTag*)
{
    ++g_fatOpens;
    return 0xE0616A82;
}
u32 FillFailingFat(BlkTokenFunListTag* list)
{
    memcpy(reinterpret_cast<u8*>(list) + 8, reinterpret_cast<const u8*>(&faketoken::St().ops) + 8,
           QV_TOKEN_FUNLIST_SIZE - 8);
    list->Open = FatOpenFails;
    return 0;
}

TEST_F(TwoFamilies, TokenWithoutADriverIsListedUnusableBesideTheGmToken)
{
    const u32 gm = InsertAndList();
    ASSERT_GE(gm, 1u);
    Recorder::Get().Take();
    InsertOtherFamily();

    // The list comes back whole, with the GM token and without the other.
    u32 rc = 0;
    EXPECT_EQ(List(1, &rc), (std::vector<u32>{gm}));
    EXPECT_EQ(rc, 0u);
    EXPECT_TRUE(Recorder::Get().Take().empty()) << "nothing was attached";

    // The other token holds a slot of its own, and says why it cannot be used.
    u32 other = 0;
    for (u32 s = 1; s <= 32 && !other; ++s) {
        u32 devClass = 0, size = 4;
        if (s != gm && QvDevGetAttr(s, QV_ATTR_CLASS, &devClass, &size) == 0 && devClass == QV_TOKEN_TYPE_FAT)
            other = s;
    }
    ASSERT_NE(other, 0u);
    BlkSlotInfoTag info;
    EXPECT_EQ(SlotGetInfo(other, &info), kUnusable);
    BlkSlotCtxTag* ctx = nullptr;
    EXPECT_EQ(SlotCtxAcquire(other, &ctx), kNoToken);

    // The GM token next to it works as before, and later scans leave both be.
    EXPECT_EQ(SlotGetInfo(gm, &info), 0u);
    EXPECT_EQ(SlotLock(gm), 0u);
    EXPECT_EQ(SlotUnlock(gm), 0u);
    EXPECT_EQ(List(), (std::vector<u32>{gm}));
    EXPECT_EQ(drv.state().opens, 1u);
    EXPECT_TRUE(Recorder::Get().Take().empty());
}

// Many quick listings from several threads at once, for at least minSeconds:
// how long they took.
double ListFromThreads(int threads, double minSeconds)
{
    using Clock = std::chrono::steady_clock;
    const auto begun = Clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - begun).count(); };
    std::vector<std::thread> listers;
    for (int t = 0; t < threads; ++t)
        listers.emplace_back([&] {
            for (int n = 0; n < 30 || elapsed() < minSeconds; ++n) List();
        });
    for (std::thread& t : listers) t.join();
    return elapsed();
}

TEST_F(TwoFamilies, FailedAttachIsTriedAgainAtMostOnceASecondAndNotForTheNextDevice)
{
    TokenDrvRegSetTestFiller(QV_TOKEN_TYPE_FAT, FillFailingFat);
    g_fatOpens = 0;
    const std::string serial = InsertOtherFamily();
    u32 rc = 0;
    EXPECT_TRUE(List(1, &rc).empty());
    EXPECT_EQ(rc, 0u) << "the list is returned even though the attach failed";
    EXPECT_EQ(g_fatOpens, 1u);

    // Listed from several threads at once while it keeps failing: the tries
    // are bounded by the seconds the listings took, whatever that was.
    const double took = ListFromThreads(4, 2.5);
    const u32 tries = g_fatOpens - 1;
    EXPECT_LE(tries, static_cast<u32>(std::ceil(took)) + 1) << "in " << took << " s";
    // A listing a second after the last try makes one more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(g_fatOpens, tries + 2);
    EXPECT_TRUE(Recorder::Get().Take().empty());

    // Removed and plugged again, it is a new device and gets a new try at
    // once: nothing of the old one's failures waits for it.  Its removal is
    // not announced, since its arrival never was.
    const u32 closes = drv.state().closes;
    vt.Ctl({"remove", "--serial", serial});
    List();
    EXPECT_EQ(drv.state().closes, closes + 1) << "the driver may drop what its failed Open left";
    EXPECT_TRUE(Recorder::Get().Take().empty());
    vt.Ctl({"insert", "--transport", "hid", "--product", kOtherFamilyPid, "--serial", serial});
    const u32 before = g_fatOpens;
    List();
    EXPECT_EQ(g_fatOpens, before + 1);
}

// No driver for its family (its table cannot be had): nothing to try again.
std::atomic<u32> g_fatTableAsks{0};
u32 NoFatDriver(BlkTokenFunListTag*)
{
    ++g_fatTableAsks;
    return QV_ERR_NOT_SUPPORTED;
}

TEST_F(TwoFamilies, TokenWithoutADriverIsNotTriedAgain)
{
    TokenDrvRegSetTestFiller(QV_TOKEN_TYPE_FAT, NoFatDriver);
    g_fatTableAsks = 0;
    InsertOtherFamily();
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(g_fatTableAsks, 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(g_fatTableAsks, 1u);
    EXPECT_TRUE(Recorder::Get().Take().empty());
}

// ---- Open retries -------------------------------------------------------------------

std::atomic<u32> g_openCalls{0};
std::atomic<u32> g_openFailures{0};
std::atomic<u32> g_openError{0};
u32 OpenFailingFirst(u32 slot, BlkTokenHeaderTag* header, BlkTokenDevInfoTag* info)
{
    ++g_openCalls;
    if (g_openFailures > 0) {
        --g_openFailures;
        return g_openError;
    }
    return faketoken::Open(slot, header, info);
}
u32 OpenWrongType(u32 slot, BlkTokenHeaderTag* header, BlkTokenDevInfoTag* info)
{
    ++g_openCalls;
    const u32 rc = faketoken::Open(slot, header, info);
    header->tokenType = QV_TOKEN_TYPE_FAT;
    return rc;
}

struct OpenCase {
    u32 error;     // what Open answers while it fails
    u32 failures;  // how many times it fails
    u32 calls;     // Open calls the attach makes
    bool attached;
};

class OpenRetry : public SlotLayer, public testing::WithParamInterface<OpenCase> {};

TEST_P(OpenRetry, OneMoreTryForTransientAnswers)
{
    const OpenCase c = GetParam();
    g_openCalls = 0;
    g_openFailures = c.failures;
    g_openError = c.error;
    drv.ops.Open = OpenFailingFirst;
    vt.Insert("hid");
    const std::vector<u32> listed = List();
    EXPECT_EQ(g_openCalls, c.calls);
    EXPECT_EQ(listed.size(), c.attached ? 1u : 0u);
    EXPECT_EQ(Recorder::Get().Take().size(), c.attached ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, OpenRetry,
                         testing::Values(OpenCase{0xE060100B, 1, 2, true},   // busy: again after a pause
                                         OpenCase{0xE0601008, 1, 2, true},
                                         OpenCase{0xE060100D, 2, 2, false},  // busy twice: unusable
                                         OpenCase{0xE0616FFA, 1, 2, true},   // secure session lost
                                         OpenCase{0xE0616A82, 1, 1, false},  // a card refusal is final
                                         OpenCase{0xE0601001, 1, 1, false}));

// An Open that fails once on what the card answered: the token stays out of
// the list until a listing a second later or more, which attaches and
// announces it once, however many threads list at that moment.
TEST_F(SlotLayer, TokenWhoseOpenFailedOnceIsAttachedByAListingASecondLater)
{
    g_openCalls = 0;
    g_openFailures = 1;
    g_openError = 0xE0616F00;
    drv.ops.Open = OpenFailingFirst;
    vt.Insert("hid");
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(List().empty());
    const auto failed = std::chrono::steady_clock::now();
    EXPECT_EQ(g_openCalls, 1u);
    EXPECT_TRUE(Recorder::Get().Take().empty());
    const bool missed = List().empty();
    if (std::chrono::steady_clock::now() - begun < std::chrono::milliseconds(950)) {
        EXPECT_TRUE(missed);
        EXPECT_EQ(g_openCalls, 1u) << "tried again within the second";
    }

    std::this_thread::sleep_until(failed + std::chrono::milliseconds(1050));
    std::vector<std::thread> listers;
    for (int t = 0; t < 4; ++t) listers.emplace_back([] { List(); });
    for (std::thread& t : listers) t.join();
    const std::vector<u32> listed = List();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(g_openCalls, 2u) << "one try for all the threads";
    const Events events = Recorder::Get().Take();
    EXPECT_EQ(events, (Events{{listed[0], SLOT_EVENT_ATTACHED}}));
    BlkSlotInfoTag info;
    EXPECT_EQ(SlotGetInfo(listed[0], &info), 0u);
}

TEST_F(SlotLayer, TokenReportingAnotherTypeIsNotAttached)
{
    g_openCalls = 0;
    drv.ops.Open = OpenWrongType;
    vt.Insert("hid");
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(g_openCalls, 1u);
    EXPECT_TRUE(Recorder::Get().Take().empty());
}

// ---- start and stop -----------------------------------------------------------------

u32 FailingClose(u32, u32) { return 0xE0603099; }

TEST_F(SlotLayer, LibraryCountsItsStartsAndStops)
{
    const u32 slot = InsertAndList();
    ASSERT_GE(slot, 1u);
    Recorder::Get().Take();
    ASSERT_EQ(SlotLibInit(), 0u);
    EXPECT_EQ(SlotLibFinal(), 0u);
    BlkSlotCtxTag* ctx = nullptr;
    ASSERT_EQ(SlotCtxAcquire(slot, &ctx), 0u) << "one final of two inits detaches nothing";
    SlotCtxRelease(ctx);
    EXPECT_EQ(drv.state().closes, 0u);

    EXPECT_EQ(SlotLibFinal(), 0u);
    started = false;
    EXPECT_EQ(drv.state().closes, 1u) << "the last final detaches every token";
    EXPECT_EQ(drv.state().lastCloseGone, 0u);
    EXPECT_TRUE(Recorder::Get().Take().empty()) << "silently";
    EXPECT_EQ(SlotLibFinal(), 0xFFFFFFFFu);
    u32 ids[32], n = 32;
    EXPECT_NE(QvDevList(1, ids, &n), 0u) << "the device layer is stopped";
}

TEST_F(SlotLayer, FailingDriverCloseStillStopsTheLibrary)
{
    drv.ops.Close = FailingClose;
    ASSERT_GE(InsertAndList(), 1u);
    EXPECT_EQ(SlotLibFinal(), 0u);
    started = false;
    u32 ids[32], n = 32;
    EXPECT_NE(QvDevList(1, ids, &n), 0u);
    // And it starts again from nothing.
    ASSERT_EQ(SlotLibInit(), 0u);
    started = true;
    EXPECT_EQ(List().size(), 1u);
}

// ---- callbacks ----------------------------------------------------------------------

TEST_F(SlotLayer, RegistrationIndexes)
{
    EXPECT_EQ(SlotRegDevEventCallback(0, 1, Recorder::Callback), 0xE0603004u);
    EXPECT_EQ(SlotRegDevEventCallback(9, 1, Recorder::Callback), 0xE0603004u);
    SlotNotifyDevEvent(5, 0x10);
    EXPECT_EQ(Recorder::Get().Take(), (Events{{5, 0x10}})) << "index 1 only";

    ASSERT_EQ(SlotRegDevEventCallback(8, 1, Recorder::Callback), 0u);
    SlotNotifyDevEvent(5, 0x10);
    EXPECT_EQ(Recorder::Get().Take(), (Events{{5, 0x10}, {5, 0x10}})) << "entries 1 and 8";
    ASSERT_EQ(SlotRegDevEventCallback(8, 0, Recorder::Callback), 0u);
    SlotNotifyDevEvent(5, 0x10);
    EXPECT_EQ(Recorder::Get().Take(), (Events{{5, 0x10}})) << "entry 8 cleared";
}

TEST_F(SlotLayer, OneCallPerBitInDeliveryOrder)
{
    struct Case {
        u32 bits;
        std::vector<u32> codes;
    } cases[] = {
        {0x3, {0x2, 0x1}},
        {0x600, {0x400, 0x200}},
        {0x804, {0x4}},
        {0x13, {0x2, 0x1}},
        {0x7FC, {0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x400, 0x200}},
        {0, {}},
    };
    for (const Case& c : cases) {
        SlotNotifyDevEvent(7, c.bits);
        std::vector<u32> codes;
        for (const Event& e : Recorder::Get().Take()) {
            EXPECT_EQ(e.first, 7u);
            codes.push_back(e.second);
        }
        EXPECT_EQ(codes, c.codes) << std::hex << c.bits;
    }
}

TEST_F(SlotLayer, GetEventWithoutAnOutputStillDeliversAndClears)
{
    const u32 slot = InsertAndList();
    ASSERT_GE(slot, 1u);
    Recorder::Get().Take();
    drv.Raise(slot, 0x600);
    ASSERT_EQ(SlotGetEvent(slot, nullptr), 0u);
    EXPECT_EQ(Recorder::Get().Take(), (Events{{slot, 0x400}, {slot, 0x200}}));
    u32 bits = 1;
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(SlotGetEvent(slot == 1 ? 2 : 1, &bits), kNoToken);
}

// A callback may call Slot functions: it runs after the slot is released.
u32 g_reentrantSlot = 0;
u32 g_reentrantRc = 1;
void ReentrantCallback(u32 slot, u32)
{
    BlkSlotInfoTag info;
    std::thread other([&] {
        g_reentrantRc = SlotLockTimeout(slot, 0);
        if (g_reentrantRc == 0) SlotUnlock(slot);
    });
    other.join();
    g_reentrantSlot = SlotGetInfo(slot, &info) == 0 ? slot : 0;
}

TEST_F(SlotLayer, CallbacksRunWithTheSlotReleased)
{
    ASSERT_EQ(SlotRegDevEventCallback(2, 1, ReentrantCallback), 0u);
    const u32 slot = InsertAndList();
    ASSERT_GE(slot, 1u);
    EXPECT_EQ(g_reentrantSlot, slot);
    EXPECT_EQ(g_reentrantRc, 0u) << "another thread could take the slot during the attach callback";
}

}  // namespace
