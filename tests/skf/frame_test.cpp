// The provider's frame from the inside: the result map, the event ring, the
// handle tables with their cascade close, the start lock across fork, and
// the Slot objects the tables give back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/attached_slot.h"
#include "tests/support/vtoken_fixture.h"
#include "common/QvScopedOverride.h"
#include "skf/SkfEvents.h"
#include "skf/SkfExports.h"
#include "skf/SkfFrame.h"
#include "skf/SkfModelHooks.h"
#include "slot/SlotClient.h"

namespace {

// ---- the result map ----------------------------------------------------------------------------

TEST(SkfResultMap, InternalCodesBecomeInterfaceCodes)
{
    struct Case {
        u32 internal;
        u32 sar;
    };
    // Codes of the form 0x0A...... pass unchanged. For 0xE06163Cx the low digit counts the tries
    // left, so C0 is a locked PIN, C1 to CF a wrong one, and D0 lies outside the range. Codes
    // without a meaning of their own end as SAR_FAIL.
    const Case cases[] = {
        {0, SAR_OK},
        {0x0A000020, 0x0A000020},  // already an interface code
        {0x0A100016, 0x0A100016},
        {0x0AFFFFFF, 0x0AFFFFFF},
        {0xE0616983, SAR_PIN_LOCKED},
        {0xE06163C0, SAR_PIN_LOCKED},
        {0xE06163C1, SAR_PIN_INCORRECT},
        {0xE06163C9, SAR_PIN_INCORRECT},
        {0xE06163CF, SAR_PIN_INCORRECT},
        {0xE06163D0, SAR_FAIL},
        {0xE0616982, 0x0A100016},  // the card's security status is not met
        {0xE0603001, SAR_NOTSUPPORTYETERR},
        {0xE0603005, SAR_INVALIDHANDLEERR},
        {0xE0603004, SAR_INVALIDPARAMERR},
        {0xE060310F, 0x0A00000A},  // SAR_KEYUSAGEERR: a one-pair product's container refuses the pair
        {0xE0601000, SAR_NOTINITIALIZEERR},
        {0xE0603002, SAR_MEMORYERR},
        {0xE0603008, SAR_TIMEOUTERR},
        {0xE0600004, SAR_INDATALENERR},
        {0xE0600003, SAR_INDATAERR},
        {0xE0600005, SAR_BUFFER_TOO_SMALL},
        {0xE0603000, SAR_FAIL},  // a lock time-out or an empty slot
        {0xE0600007, SAR_FAIL},
        {0x60606001, SAR_FAIL},  // the PIN must be changed first
        {0x0B000001, SAR_FAIL},
    };
    for (const Case& c : cases) {
        // The map is checked alone and through SkfFinishCall, which has to agree with it as long
        // as no hook is set. A lock of 0 means there is no slot lock to give back.
        EXPECT_EQ(SkfMapCode(c.internal), c.sar) << std::hex << c.internal;
        u32 lock = 0;
        EXPECT_EQ(SkfFinishCall("test", c.internal, &lock), c.sar) << std::hex << c.internal;
    }
}

u32 g_hookCalls;
// Returning 0 leaves the code to the built-in map and out untouched; returning 1 makes the value
// in out final.
u32 MapHook(const char* name, u32 code, u32* out)
{
    ++g_hookCalls;
    if (strcmp(name, "QvSKF_Special") != 0) return 0;
    *out = code == 0xE0600005 ? 0x0A00FFFF : code;
    return 1;
}

TEST(SkfResultMap, MappingHookDecidesWhenItSaysSo)
{
    {
        // The patch lasts until the inner block closes, so the last check of the test runs against
        // the unpatched table.
        ScopedPatch<SkfModelHooksInstall> hooks(*SkfModelHooks(),
                                                [](BlkSkfModelHooksTag& t) { t.pfnMapReturnCode = &MapHook; });
        g_hookCalls = 0;
        EXPECT_EQ(SkfFinishCall("QvSKF_Special", 0xE0600005, nullptr), 0x0A00FFFFu);
        EXPECT_EQ(SkfFinishCall("QvSKF_Other", 0xE0600005, nullptr), SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(g_hookCalls, 2u);
    }
    EXPECT_EQ(SkfFinishCall("QvSKF_Special", 0xE0600005, nullptr), SAR_BUFFER_TOO_SMALL);
}

// ---- the event ring ------------------------------------------------------------------------------

TEST(SkfEventRing, FullRingDropsTheOldest)
{
    BlkSkfEventRingTag ring;
    memset(&ring, 0, sizeof ring);
    // One put more than the ring keeps: event 1 is lost, and the 128 from 2 to 129 come out in
    // order. Odd numbers go with event 1 and even ones with 2, so a slot paired with another's
    // event would show.
    for (u32 i = 1; i <= 129; ++i) SkfRingPut(&ring, i, i % 2 ? 1 : 2);
    for (u32 i = 2; i <= 129; ++i) {
        u32 slot = 0, event = 0;
        ASSERT_TRUE(SkfRingTake(&ring, &slot, &event)) << i;
        EXPECT_EQ(slot, i);
        EXPECT_EQ(event, i % 2 ? 1u : 2u);
    }
    u32 slot = 0, event = 0;
    EXPECT_FALSE(SkfRingTake(&ring, &slot, &event));
}

TEST(SkfEventRing, EventsInterleavedWithTakesKeepTheirOrder)
{
    BlkSkfEventRingTag ring;
    memset(&ring, 0, sizeof ring);
    // next is the number of the coming put and expected the number of the coming take; the ring is
    // empty exactly when they are equal.
    u32 next = 1, expected = 1;
    for (int round = 0; round < 300; ++round) {
        // A round puts 0 to 2 events and tries to take 0 to 3, so the ring runs empty again and
        // again and never fills, while the 300 puts go round its 128 places more than twice.
        for (int k = 0; k < round % 3; ++k) SkfRingPut(&ring, next++, 1);
        for (int k = 0; k < round % 4; ++k) {
            u32 slot = 0, event = 0;
            if (!SkfRingTake(&ring, &slot, &event)) {
                // A take may fail only once everything put has come out.
                EXPECT_EQ(expected, next);
                break;
            }
            EXPECT_EQ(slot, expected++);
        }
    }
    u32 slot = 0, event = 0;
    while (SkfRingTake(&ring, &slot, &event)) EXPECT_EQ(slot, expected++);
    EXPECT_EQ(expected, next);
}

// ---- handle tables (no token) ---------------------------------------------------------------------

class SkfTables : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SkfTablesCreate(), 0u); }
    void TearDown() override { SkfTablesDestroy(false); }

    // The new handle comes back in the record's own handle field. The helpers use EXPECT, since a
    // function that returns a value cannot use ASSERT.
    u64 Dev(u32 slot)
    {
        BlkSkfDevTag r{};
        r.slotId = slot;
        EXPECT_EQ(SkfNewDevHandle(&r), 0u);
        return r.handle;
    }
    u64 App(u64 dev, u32 slot)
    {
        BlkSkfAppTag r{};
        r.devHandle = dev;
        r.slotId = slot;
        strcpy(r.name, "app");
        EXPECT_EQ(SkfNewAppHandle(&r), 0u);
        return r.handle;
    }
    u64 Cnt(u64 dev, u64 app, u32 slot, u32 slotCnt)
    {
        BlkSkfCntTag r{};
        r.devHandle = dev;
        r.appHandle = app;
        r.slotId = slot;
        r.slotCntId = slotCnt;
        EXPECT_EQ(SkfNewCntHandle(&r), 0u);
        return r.handle;
    }
    u64 Hash(u64 dev, u32 slot)
    {
        BlkSkfHashTag r{};
        r.devHandle = dev;
        r.slotId = slot;
        EXPECT_EQ(SkfNewHashHandle(&r), 0u);
        return r.handle;
    }
    u64 Key(u64 dev, u64 app, u64 cnt, u32 slot)
    {
        BlkSkfKeyTag r{};
        r.devHandle = dev;
        r.appHandle = app;
        r.cntHandle = cnt;
        r.slotId = slot;
        EXPECT_EQ(SkfNewKeyHandle(&r), 0u);
        return r.handle;
    }
    u64 Mac(u64 key, u64 dev, u64 app, u64 cnt, u32 slot)
    {
        BlkSkfMacTag r{};
        r.keyHandle = key;
        r.devHandle = dev;
        r.appHandle = app;
        r.cntHandle = cnt;
        r.slotId = slot;
        EXPECT_EQ(SkfNewMacHandle(&r), 0u);
        return r.handle;
    }
    u64 Agreement(u64 dev, u64 app, u64 cnt, u32 slot)
    {
        BlkSkfAgreementTag r{};
        r.devHandle = dev;
        r.appHandle = app;
        r.cntHandle = cnt;
        r.slotId = slot;
        EXPECT_EQ(SkfNewAgreementHandle(&r), 0u);
        return r.handle;
    }
    // Both outputs may be null when only the existence of the handle is asked.
    static bool Known(u64 h) { return SkfResolveHandle(h, nullptr, nullptr) == 0; }
};

TEST_F(SkfTables, HandlesCarryTheirTypeAndResolveToSlotAndDevice)
{
    const u64 dev = Dev(3);
    const u64 app = App(dev, 3);
    const u64 cnt = Cnt(dev, app, 3, 0x10203);
    const u64 key = Key(dev, app, cnt, 3);
    const u64 mac = Mac(key, dev, app, cnt, 3);
    const struct {
        u64 handle;
        u32 type;
    } rows[] = {{dev, kSkfDev}, {app, kSkfApp}, {cnt, kSkfCnt}, {Hash(dev, 3), kSkfHash},
                {key, kSkfKey}, {mac, kSkfMac}, {Agreement(dev, app, cnt, 3), kSkfAgreement}};
    for (const auto& r : rows) {
        // The low 24 bits are the serial, the byte above them is the type, and the upper half is
        // zero. Type 3 with serial 0x123 would be 0x3000123. The serials 0 and 0xFFFFFF must not
        // turn up.
        EXPECT_EQ(SkfHandleTypeOf(r.handle), r.type);
        EXPECT_EQ(r.handle >> 32, 0u);
        const u32 serial = r.handle & 0xFFFFFF;
        EXPECT_NE(serial, 0u);
        EXPECT_NE(serial, 0xFFFFFFu);
        u32 slot = 0;
        u64 owner = 0;
        ASSERT_EQ(SkfResolveHandle(r.handle, &slot, &owner), 0u);
        EXPECT_EQ(slot, 3u);
        EXPECT_EQ(owner, dev);
    }
    // A device handle is its serial; a type byte of 7 or more, or a handle
    // of another type's serial, resolves to nothing.
    EXPECT_EQ(dev >> 24, 0u);
    EXPECT_EQ(SkfResolveHandle(0, nullptr, nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SkfResolveHandle((7ull << 24) | (dev & 0xFFFFFF), nullptr, nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SkfResolveHandle((0xFFull << 24) | 1, nullptr, nullptr), SAR_INVALIDHANDLEERR);
    // The handle is looked at in all 64 bits; cut to 32 it would be dev and resolve.
    EXPECT_EQ(SkfResolveHandle((1ull << 32) | dev, nullptr, nullptr), SAR_INVALIDHANDLEERR);

    u64 found = 0;
    EXPECT_EQ(SkfFindAppHandle(3, "app", &found), 0u);
    EXPECT_EQ(found, app);
    EXPECT_EQ(SkfFindAppHandle(4, "app", &found), 0u);
    // Finding nothing is no error: the call returns 0, and the handle 0 is what says so.
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(SkfFindCntHandle(0x10203, &found), 0u);
    EXPECT_EQ(found, cnt);
}

TEST_F(SkfTables, ClosingAContainerOrApplicationClosesWhatHangsOnIt)
{
    const u64 dev = Dev(1);
    const u64 app = App(dev, 1);
    const u64 cntA = Cnt(dev, app, 1, 0x10101);
    const u64 cntB = Cnt(dev, app, 1, 0x10101);  // the same container opened twice
    ASSERT_NE(cntA, cntB);
    const u64 keyA = Key(dev, app, cntA, 1);
    const u64 macA = Mac(keyA, dev, app, cntA, 1);
    const u64 agrA = Agreement(dev, app, cntA, 1);
    const u64 keyB = Key(dev, app, cntB, 1);
    const u64 hash = Hash(dev, 1);
    const u64 hostKey = Key(dev, 0, 0, 1);  // a key of SKF_SetSymmKey hangs on the device only

    // The close goes down only the branch of cntA: its key, the MAC under that key and its
    // agreement go, while the application above and the sibling cntB stay.
    EXPECT_EQ(SkfCloseCntHandles(cntA), 0u);
    for (u64 h : {cntA, keyA, macA, agrA}) EXPECT_FALSE(Known(h)) << std::hex << h;
    for (u64 h : {cntB, keyB, app, hash, hostKey, dev}) EXPECT_TRUE(Known(h)) << std::hex << h;

    // cntB and its key hang on the application and go with it; the hash and the host key were made
    // without an application and wait for the device.
    EXPECT_EQ(SkfCloseAppHandles(app), 0u);
    for (u64 h : {cntB, keyB, app}) EXPECT_FALSE(Known(h)) << std::hex << h;
    for (u64 h : {hash, hostKey, dev}) EXPECT_TRUE(Known(h)) << std::hex << h;

    EXPECT_EQ(SkfCloseDevHandles(dev, false), 0u);
    for (u64 h : {hash, hostKey, dev}) EXPECT_FALSE(Known(h)) << std::hex << h;
    for (u32 t = 0; t < kSkfHandleTypes; ++t) EXPECT_EQ(SkfTableCount(t), 0u) << t;
}

// Every container record of one Slot container goes, however often it was
// opened; records of other containers and what hangs on them stay.
TEST_F(SkfTables, RemovingAContainerByItsSlotIdTakesEveryRecordOfIt)
{
    const u64 dev = Dev(2);
    const u64 app = App(dev, 2);
    const u64 first = Cnt(dev, app, 2, 0x20101);
    const u64 again = Cnt(dev, app, 2, 0x20101);
    const u64 other = Cnt(dev, app, 2, 0x20102);
    const u64 key = Key(dev, app, first, 2);
    // key hangs on first, whose record goes here, yet it still resolves below: unlike
    // SkfCloseCntHandles, removal by Slot id takes the container records alone and does not
    // cascade.
    EXPECT_EQ(SkfRemoveCntById(0x20101), 0u);
    for (u64 h : {first, again}) EXPECT_FALSE(Known(h)) << std::hex << h;
    for (u64 h : {other, key, app, dev}) EXPECT_TRUE(Known(h)) << std::hex << h;
    u64 found = 1;
    EXPECT_EQ(SkfFindCntHandle(0x20101, &found), 0u);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(SkfRemoveCntById(0x20101), 0u) << "nothing left to remove is no error";
    EXPECT_EQ(SkfTableCount(kSkfCnt), 1u);
}

TEST_F(SkfTables, DeviceCloseLeavesOtherDevicesAlone)
{
    const u64 a = Dev(1), b = Dev(2);
    const u64 appA = App(a, 1), appB = App(b, 2);
    const u64 hashB = Hash(b, 2);
    EXPECT_EQ(SkfCloseDevHandles(a, false), 0u);
    EXPECT_FALSE(Known(a));
    EXPECT_FALSE(Known(appA));
    EXPECT_TRUE(Known(b));
    EXPECT_TRUE(Known(appB));
    EXPECT_TRUE(Known(hashB));
}

TEST(SkfStopped, HandlesWhileTheProviderIsStopped)
{
    ASSERT_FALSE(SkfProviderRunning());
    // Handle 0 is refused as invalid even now, while 0x123 gets a code that maps to SAR_FAIL, as
    // nothing can be looked up.
    EXPECT_EQ(SkfMapCode(SkfResolveHandle(0, nullptr, nullptr)), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SkfMapCode(SkfResolveHandle(0x123, nullptr, nullptr)), SAR_FAIL);
    EXPECT_EQ(QvSKF_CloseHandle(reinterpret_cast<HANDLE>(0x3000123)), SAR_FAIL);
    EXPECT_EQ(SKF_GetDevInfo(nullptr, nullptr), SAR_INVALIDHANDLEERR);
}

// ---- with a token --------------------------------------------------------------------------------

class SkfProvider : public ::testing::Test {
protected:
    vtokentest::Vtoken vt;
    void SetUp() override { ASSERT_GT(vt.server, 0); }
    void TearDown() override { SkfLibFinalLocked(); }

    DEVHANDLE ConnectFirst()
    {
        u32 slot = 0;
        // Polls at most 500 times 10 ms, about 5 seconds, until the token is listed. QvSKF_EnumDev
        // is asked first because it starts the provider.
        for (int i = 0; i < 500 && !slot; ++i) {
            u32 ids[32];
            u32 count = 0;
            ULONG size = 0;
            if (QvSKF_EnumDev(1, nullptr, &size) == SAR_OK && XSlotList(1u, ids, &count) == 0 && count) slot = ids[0];
            else usleep(10000);
        }
        char name[16];
        // The 16 bytes are just enough: seven letters, eight hex digits and the terminator. Slot 1
        // gives a name that ends in 00000001.
        snprintf(name, sizeof name, "ZUZORAR%08X", slot);
        DEVHANDLE h = nullptr;
        EXPECT_EQ(QvSKF_ConnectDev(name, &h), SAR_OK);
        return h;
    }
};

constexpr u32 kSm3 = 0x80000006;

TEST_F(SkfProvider, DisconnectAndStopGiveBackTheTokensHashObjects)
{
    ASSERT_FALSE(vt.Insert().empty());
    ASSERT_EQ(XSlotLibInit(), 0u);  // the test's own reference keeps the list bound after the stop
    DEVHANDLE dev = ConnectFirst();
    ASSERT_NE(dev, nullptr);
    u32 slot = 0;
    ASSERT_EQ(SkfResolveHandleSlot(SkfHandleValue(dev), &slot), 0u);

    // Builds a real Slot hash object and a provider record that holds its id. The id is returned
    // so that the test can later try a release of its own.
    auto hashOnToken = [&](u64 devHandle) {
        u32 slotHash = 0;
        EXPECT_EQ(XSlotHashInit(slot, kSm3, &slotHash), 0u);
        BlkSkfHashTag rec{};
        rec.devHandle = devHandle;
        rec.slotId = slot;
        rec.slotHash = slotHash;
        rec.hashAlg = kSm3;
        EXPECT_EQ(SkfNewHashHandle(&rec), 0u);
        return slotHash;
    };

    // Disconnect: the record goes, and so does the Slot hash object it held.
    const u32 first = hashOnToken(SkfHandleValue(dev));
    ASSERT_EQ(QvSKF_DisConnectDev(dev), SAR_OK);
    // The release must fail: success would mean that the disconnect had left the object with the
    // token.
    EXPECT_NE(XSlotHashRelease(first), 0u) << "already given back";

    // Stop: the same for every record still held.
    DEVHANDLE again = ConnectFirst();
    const u32 second = hashOnToken(SkfHandleValue(again));
    ASSERT_EQ(SkfLibFinalLocked(), 0u);
    EXPECT_FALSE(SkfProviderRunning());
    EXPECT_NE(XSlotHashRelease(second), 0u) << "already given back";

    XSlotLibFinal();
}

TEST_F(SkfProvider, CloseHandleReleasesAHashAndRefusesContainersOfObjects)
{
    ASSERT_FALSE(vt.Insert().empty());
    DEVHANDLE dev = ConnectFirst();
    ASSERT_NE(dev, nullptr);
    u32 slot = 0;
    ASSERT_EQ(SkfResolveHandleSlot(SkfHandleValue(dev), &slot), 0u);
    u32 slotHash = 0;
    ASSERT_EQ(XSlotHashInit(slot, kSm3, &slotHash), 0u);
    BlkSkfHashTag rec{};
    rec.devHandle = SkfHandleValue(dev);
    rec.slotId = slot;
    rec.slotHash = slotHash;
    ASSERT_EQ(SkfNewHashHandle(&rec), 0u);
    // A device has other handles hanging on it and is closed through QvSKF_DisConnectDev.
    // QvSKF_CloseHandle turns it down and leaves it open, as the disconnect at the end shows.
    EXPECT_EQ(QvSKF_CloseHandle(dev), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(QvSKF_CloseHandle(SkfHandleOf(rec.handle)), SAR_OK);
    EXPECT_NE(XSlotHashRelease(slotHash), 0u) << "already given back";
    EXPECT_EQ(QvSKF_CloseHandle(SkfHandleOf(rec.handle)), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(QvSKF_DisConnectDev(dev), SAR_OK);
}

TEST_F(SkfProvider, DisconnectOfASwappedTokenClosesEverythingBelowIt)
{
    const std::string serial = vt.Insert();
    ASSERT_FALSE(serial.empty());
    DEVHANDLE dev = ConnectFirst();
    ASSERT_NE(dev, nullptr);
    u32 slot = 0;
    ASSERT_EQ(SkfResolveHandleSlot(SkfHandleValue(dev), &slot), 0u);
    BlkSkfAppTag app{};
    app.devHandle = SkfHandleValue(dev);
    app.slotId = slot;
    ASSERT_EQ(SkfNewAppHandle(&app), 0u);
    BlkSkfCntTag cnt{};
    cnt.devHandle = SkfHandleValue(dev);
    cnt.appHandle = app.handle;
    cnt.slotId = slot;
    ASSERT_EQ(SkfNewCntHandle(&cnt), 0u);
    BlkSkfHashTag hash{};
    hash.devHandle = SkfHandleValue(dev);
    hash.slotId = slot;
    hash.slotHash = 0x7777;  // held on the old token: nobody may release it on the new one
    ASSERT_EQ(SkfNewHashHandle(&hash), 0u);

    // The serial is the first line of what Insert returned; without a line break find gives npos
    // and substr takes the whole string.
    vt.Ctl({"remove", "--serial", serial.substr(0, serial.find('\n'))});
    ASSERT_FALSE(vt.Insert().empty());
    u32 ids[32], count = 0;
    bool back = false;
    // Waits at most 1000 times 10 ms, about 10 seconds, for exactly one listed token whose
    // identity can be read at the old slot number.
    for (int i = 0; i < 1000 && !back; ++i) {
        u8 identity[8];
        back = XSlotList(1u, ids, &count) == 0 && count == 1 && SkfGetDevIdentity(slot, identity) == 0;
        if (!back) usleep(10000);
    }
    ASSERT_TRUE(back);

    DEVINFO info;
    // The slot is filled again, but the handle stands for the token it was opened on, so it is
    // refused and not served by the new one.
    EXPECT_EQ(QvSKF_GetDevInfo(dev, &info), SAR_DEVICE_REMOVED);
    void* rec = nullptr;
    u32 lock = 0;
    EXPECT_EQ(SkfAcquireObject(cnt.handle, 1, &rec, &lock), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SkfFinishCall("test", 0, &lock), 0u);
    EXPECT_EQ(lock, 0u) << "the slot lock is given back on the failing path too";

    EXPECT_EQ(QvSKF_DisConnectDev(dev), SAR_OK);
    for (u64 h : {SkfHandleValue(dev), app.handle, cnt.handle, hash.handle})
        EXPECT_EQ(SkfResolveHandle(h, nullptr, nullptr), SAR_INVALIDHANDLEERR) << std::hex << h;
}

TEST_F(SkfProvider, ForkedChildStartsTheProviderPastTheParentsStartLock)
{
    ASSERT_FALSE(vt.Insert().empty());
    // The child inherits the lock in its held state, with nobody there to open it. Its
    // QvSKF_EnumDev would wait forever unless the lock is made usable again in the child.
    SkfInitLock();  // held by the parent at the moment of the fork
    // Output still buffered would otherwise exist in both processes and could be written twice.
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        ULONG size = 0;
        const ULONG rc = QvSKF_EnumDev(1, nullptr, &size);
        // Exit code 1 says that the start failed, 2 that the unload stopped the provider. _exit
        // skips the exit handlers and stream buffers copied from the parent.
        if (rc != SAR_OK || !SkfProviderRunning()) _exit(1);
        SkfOnUnload();  // an unload in the child stops nothing
        _exit(SkfProviderRunning() ? 0 : 2);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    // Polled, so a child that hangs costs at most 3000 times 10 ms, about 30 seconds. Until the
    // child ends status stays -1, which WIFEXITED reads as not exited: its low seven bits are
    // 0x7F, not 0.
    for (int i = 0; i < 3000 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (!WIFEXITED(status)) {
        kill(child, SIGKILL);
        // Reaps the killed child; status then names a signal, so the check below still fails.
        waitpid(child, &status, 0);
    }
    // Comes before the ASSERT, which would otherwise return with the lock held; the start in the
    // parent below needs it open too.
    SkfInitUnlock();
    ASSERT_TRUE(WIFEXITED(status)) << "the child stayed behind the parent's start lock";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent starts its own provider as usual.
    ULONG size = 0;
    EXPECT_EQ(QvSKF_EnumDev(1, nullptr, &size), SAR_OK);
}

}  // namespace
