// The driver frame and the token cache against a scripted card: the context
// and its lifecycle, the device information record, the device policy, the
// binding rules of the shared image (fresh, stale, foreign, corrupt) and the
// change events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "common/LinuxGlobalApi.h"
#include "common/QvCommon.h"
#include "common/QvSettings.h"
#include "common/QvShareMem.h"
#include "drivers/gm/GmToken.h"
#include "slot/TokenDrvReg.h"
#include "fake_card.h"
#include "token_fixture.h"
#include "slot/QvDevPolicy.h"

using namespace gmtest;

namespace {

constexpr u32 kSlot = kTokenSlot;

class GmTokenCache : public TokenFixture {
protected:
    static void QueueOpen(const Bytes& devInfo = FakeCard::DevInfo(256)) { FakeCard::Get().Queue(devInfo); }
    // The stamp was taken since the clock reading `before` (and not ahead of
    // the clock): the image is fresh as written, however long the machine
    // keeps the test waiting afterwards.
    static bool StampedSince(u64 before, u64 stamp) { return stamp >= before && stamp <= QvOsGetTickCount64(); }
};

TEST_F(GmTokenCache, OpenMakesTheContextAndTheImage)
{
    QueueOpen();
    BlkTokenHeaderTag header;
    BlkTokenDevInfoTag info;
    std::memset(&info, 0xCC, sizeof info);
    const u64 before = QvOsGetTickCount64();
    ASSERT_EQ(GmTokenOpen(kSlot, &header, &info), 0u);
    EXPECT_EQ(header.size, GM_CACHE_SIZE);
    EXPECT_EQ(header.tokenType, QV_TOKEN_TYPE_GM);
    EXPECT_EQ(header.flags, 1u);
    EXPECT_EQ(header.device, kSlot);
    EXPECT_EQ(info.first, 0u);
    EXPECT_EQ(info.chipSerial[0], 0u);
    EXPECT_EQ(info.last, 1u);
    ASSERT_EQ(FakeCard::Get().sent.size(), 1u) << "one read of the device information";
    EXPECT_EQ(FakeCard::Get().sent[0].bytes, Hex("80 04 00 00 00 00 00"));

    BlkGmTokenCtxTag* ctx = nullptr;
    ASSERT_EQ(GmTokenCtxGetBound(kSlot, &ctx), 0u);
    EXPECT_EQ(ctx->device, kSlot);
    EXPECT_EQ(ctx->cfgTag, 0x00584B54u);
    EXPECT_NE(ctx->fileList, nullptr);
    EXPECT_NE(ctx->skeyList, nullptr);
    EXPECT_NE(ctx->sm2KeyList, nullptr);
    ASSERT_NE(ctx->image, nullptr);
    EXPECT_EQ(ctx->attrArea, &ctx->image->attrArea);
    EXPECT_EQ(ctx->image->attrOffset, GM_CACHE_SCRATCH_SIZE);
    EXPECT_EQ(ctx->image->devInfoFlags & 1, 1u);
    EXPECT_EQ(ctx->image->pid, static_cast<u64>(getpid()));
    EXPECT_TRUE(StampedSince(before, ctx->image->stamp));
    const BlkGmDevInfoTag& d = ctx->image->devInfo;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.serial), d.serialLen), "0123456789ABCDEF");
    EXPECT_EQ(std::string(d.manufacturer, d.manufacturerLen), "Quorv");
    EXPECT_EQ(std::string(d.label, d.labelLen), "TOKEN");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.mediaId), d.mediaIdLen), "0123456789ABCDEF")
        << "the media id is the serial-number text of the hook";
    EXPECT_EQ(d.cosMajor, 2u);
    EXPECT_EQ(d.maxCommandData, 256u);
    EXPECT_EQ(d.deviceKind, 1u);

    // The device policy of a kind-1 device.
    void* blob = nullptr;
    u32 size = 0;
    ASSERT_EQ(CardDevGetBlob(kSlot, QV_ATTR_POLICY, &blob, &size), 0u);
    ASSERT_EQ(size, sizeof(BlkDevPolicyTag));
    const auto* policy = static_cast<const BlkDevPolicyTag*>(blob);
    EXPECT_EQ(policy->pinEntryModes[0], 1u);
    EXPECT_EQ(policy->pinEntryModes[1], 2u);
    EXPECT_EQ(policy->pinEntryModes[2], 4u);
    EXPECT_EQ(policy->flags, 1u);
    EXPECT_EQ(policy->dataForm, 0u);
}

TEST_F(GmTokenCache, DeviceInformationRecord)
{
    struct KindCase {
        u16 cardKind;
        u32 kind;
        u32 modes[3];
    };
    for (const KindCase& k : {KindCase{1, 1, {1, 2, 4}}, KindCase{2, 2, {0, 0, 0}}, KindCase{3, 4, {5, 5, 5}},
                              KindCase{9, 0, {0, 0, 0}}}) {
        SCOPED_TRACE(k.cardKind);
        Bytes card = FakeCard::DevInfo(512, "KIND" + std::to_string(k.cardKind));
        card[227] = static_cast<u8>(k.cardKind);
        BlkGmTokenCtxTag* ctx = Open(kSlot, card);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->image->devInfo.deviceKind, k.kind);
        void* blob = nullptr;
        u32 size = 0;
        ASSERT_EQ(CardDevGetBlob(kSlot, QV_ATTR_POLICY, &blob, &size), 0u);
        const auto* policy = static_cast<const BlkDevPolicyTag*>(blob);
        for (u32 i = 0; i < 3; ++i)
            EXPECT_EQ(policy->pinEntryModes[i], k.modes[i]) << i;
        ASSERT_EQ(GmTokenClose(kSlot, 1), 0u);
        CardDevSetBlob(kSlot, QV_ATTR_DRIVER_INFO, nullptr, 0);
    }

    // Capability words: the card's bits and the driver's.
    struct CapCase {
        u32 at;      // card word offset
        u32 card;    // its value
        u32 field;   // offset in the driver's record
        u32 driver;  // expected value
    };
    const CapCase caps[] = {
        {200, 0x0000001E, 224, 0x0000000F},  // bits 1..4 -> 1, 2, 8, 4
        {200, 0x00000100, 224, 0x00020100},  // bit 8
        {200, 0x00000600, 224, 0x00050600},  // bits 9, 10
        {200, 0x80000000, 224, 0x00000700},  // bit 31 alone
        {204, 0x00010F00, 228, 0x00000001},  // bits 8..11 ignored without bit 17
        {204, 0x00030F00, 228, 0x0000000F},
        {208, 0x00000037, 232, 0x0000003E},  // 0, 1, 2, 4, 5
        {212, 0x0000000E, 236, 0x00000001},  // bit 1 wins over 3 and 2
        {212, 0x0000000C, 236, 0x00000008},  // bit 3 over bit 2
        {212, 0x00000001, 236, 0x00020000},  // bit 0: no algorithm, 0x20000
        {212, 0x00000405, 236, 0x00040000},  // bit 10 instead of 0x20000
        {216, 0x00012345, 240, 0x00012345},
        {220, 0x00000042, 244, 0x00000042},
    };
    for (const CapCase& c : caps) {
        SCOPED_TRACE(c.card);
        Bytes card = FakeCard::DevInfo(512, "CAPS");
        for (u32 i = 0; i < 4; ++i)
            card[c.at + i] = static_cast<u8>(c.card >> (24 - 8 * i));
        BlkGmTokenCtxTag* ctx = Open(kSlot, card);
        ASSERT_NE(ctx, nullptr);
        u32 value = 0;
        std::memcpy(&value, reinterpret_cast<const u8*>(&ctx->image->devInfo) + c.field, 4);
        EXPECT_EQ(value, c.driver) << std::hex;
        ASSERT_EQ(GmTokenClose(kSlot, 1), 0u);
        CardDevSetBlob(kSlot, QV_ATTR_DRIVER_INFO, nullptr, 0);
    }

    // Zero bytes 230, 231 and u16 232 read as all ones; others as they are.
    Bytes card = FakeCard::DevInfo(512, "WORDS");
    card[231] = 7;
    BlkGmTokenCtxTag* ctx = Open(kSlot, card);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->image->devInfo.word260, 0xFFFFFFFFu);
    EXPECT_EQ(ctx->image->devInfo.word264, 7u);
    EXPECT_EQ(ctx->image->devInfo.word268, 0xFFFFFFFFu);
}

TEST_F(GmTokenCache, OpenFailures)
{
    BlkTokenHeaderTag header;
    BlkTokenDevInfoTag info;
    EXPECT_EQ(GmTokenOpen(kSlot, nullptr, &info), SLOT_ERR_PARAM);
    EXPECT_TRUE(FakeCard::Get().sent.empty());

    // The card refuses the device information: nothing is bound, the next
    // open reads it again.
    FakeCard::Get().Queue(0x6F00);
    EXPECT_EQ(GmTokenOpen(kSlot, &header, &info), QvCardStatus(0x6F00));
    BlkGmTokenCtxTag* ctx = nullptr;
    ASSERT_EQ(GmTokenCtxGet(kSlot, &ctx), 0u) << "the attribute stays allocated";
    EXPECT_EQ(ctx->cache, nullptr);
    EXPECT_EQ(ctx->fileList, nullptr);
    EXPECT_EQ(GmTokenCtxGetBound(kSlot, &ctx), SLOT_ERR_NO_CACHE);
    u32 bits = 0;
    EXPECT_EQ(GmTokenGetEvent(kSlot, 0, &bits), SLOT_ERR_NO_CACHE);

    // A short record is no device information.
    FakeCard::Get().Queue(Bytes(100, 0));
    EXPECT_EQ(GmTokenOpen(kSlot, &header, &info), QV_APDU_ERR_ANSWER);
    // A record without a serial number names no cache.
    FakeCard::Get().Queue(FakeCard::DevInfo(256, ""));
    EXPECT_EQ(GmTokenOpen(kSlot, &header, &info), QV_ERR_INVALID_PARAM);
    CardDevSetBlob(kSlot, QV_ATTR_DRIVER_INFO, nullptr, 0);  // the slot keeps the record it read

    EXPECT_NE(Open(), nullptr) << "a good answer opens after all";
    EXPECT_NE(GmTokenCtxGet(kSlot + 2, &ctx), 0u) << "no context on a slot never opened";
}

TEST_F(GmTokenCache, CloseKeepsAZeroContext)
{
    BlkGmTokenCtxTag* ctx = Open();
    ASSERT_NE(ctx, nullptr);
    ctx->apps[3].index = 3;
    std::strcpy(ctx->apps[3].name, "APP3");
    ctx->apps[3].openCount = 2;
    std::memset(&ctx->apps[3].userPinCache, 0x5A, sizeof(BlkCachedPinTag));
    FakeCard::Get().sent.clear();

    ASSERT_EQ(GmTokenClose(kSlot, 1), 0u);
    EXPECT_TRUE(FakeCard::Get().sent.empty()) << "a device that is gone gets no command";
    BlkGmTokenCtxTag* after = nullptr;
    ASSERT_EQ(GmTokenCtxGet(kSlot, &after), 0u);
    const u8* raw = reinterpret_cast<const u8*>(after);
    EXPECT_EQ(QvMemCmpValue(raw, 0, sizeof(BlkGmTokenCtxTag)), 0u) << "zero-filled, cached PINs wiped";
    u32 bits = 7;
    EXPECT_EQ(GmTokenGetEvent(kSlot, 0, &bits), SLOT_ERR_NO_CACHE);
    EXPECT_EQ(GmTokenSetEvent(kSlot, 0x10), SLOT_ERR_NO_CACHE);
    EXPECT_EQ(GmTokenRelease(kSlot), 0u);
    EXPECT_EQ(GmTokenHandleEvent(kSlot, 0xFFFFFFFF), 0u);
    EXPECT_EQ(GmTokenClose(kSlot, 0), 0u) << "closing twice is harmless";
    EXPECT_EQ(GmTokenCtxFree(nullptr, 0), SLOT_ERR_PARAM);
    EXPECT_NE(GmTokenClose(kSlot + 2, 0), 0u) << "no attribute: its error";
}

TEST_F(GmTokenCache, ReopenKeepsAFreshImageOfTheDevice)
{
    BlkGmTokenCtxTag* ctx = Open();
    ASSERT_NE(ctx, nullptr);
    // What a process keeps in the image: application state and counters.
    BlkGmAppSharedTag& app = ctx->image->apps[1];
    app.appId = 0x11;
    std::strcpy(app.name, "APP");
    app.flags = GM_APP_USER_PIN_INFO;
    app.userPinInfo.remaining = 5;
    std::memset(&app.userPin, 0x77, sizeof(BlkCachedPinTag));
    GmTokenCountEvent(ctx, SLOT_EVENT_DATA_CHANGED);

    // A second holder of the block (another process) keeps it alive while
    // this context is rebuilt.
    QvShareMemHandle other = nullptr;
    ASSERT_EQ(QvShareMemOpen(CacheName("0123456789ABCDEF").c_str(), 0, &other), 0u);
    CardDevSetBlob(kSlot, QV_ATTR_DRIVER_INFO, nullptr, 0);
    ctx = Open();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(Val(ctx->image->apps[1].flags), GM_APP_USER_PIN_INFO) << "kept as it stood";
    EXPECT_EQ(Val(ctx->image->apps[1].userPinInfo.remaining), 5u);
    EXPECT_EQ(ctx->image->apps[1].userPin.data[0], 0x77);
    EXPECT_EQ(ctx->image->counters[GM_COUNTER_CONTENT], 1u);
    EXPECT_EQ(ctx->seenCounters[GM_COUNTER_TOTAL], 1u);

    // Stale: the applications stay known but must be opened again; PINs,
    // containers and the attribute area go; counters survive.
    ctx->image->stamp = QvOsGetTickCount64() - 801;
    std::strcpy(ctx->image->cnts[0].name, "CNT");
    ctx->image->attrArea.length = 3;
    CardDevSetBlob(kSlot, QV_ATTR_DRIVER_INFO, nullptr, 0);
    const u64 beforeReopen = QvOsGetTickCount64();
    ctx = Open();
    ASSERT_NE(ctx, nullptr);
    const BlkGmAppSharedTag& again = ctx->image->apps[1];
    EXPECT_STREQ(again.name, "APP");
    EXPECT_EQ(again.appId, 0x11u);
    EXPECT_EQ(Val(again.flags), GM_APP_STALE);
    EXPECT_EQ(Val(again.userPinInfo.remaining), 0u);
    EXPECT_EQ(QvMemCmpValue(&again.userPin, 0, sizeof(BlkCachedPinTag)), 0u);
    EXPECT_EQ(ctx->image->cnts[0].name[0], 0);
    EXPECT_EQ(ctx->image->attrArea.length, 0u);
    EXPECT_EQ(ctx->image->counters[GM_COUNTER_CONTENT], 1u);
    EXPECT_EQ(ctx->image->counters[GM_COUNTER_TOTAL], 1u);
    EXPECT_TRUE(StampedSince(beforeReopen, ctx->image->stamp));
    QvShareMemClose(other);
}

TEST_F(GmTokenCache, ForeignOrCorruptImagesAreRebuilt)
{
    BlkGmTokenCtxTag* ctx = Open();
    ASSERT_NE(ctx, nullptr);
    QvShareMemHandle other = nullptr;
    ASSERT_EQ(QvShareMemOpen(CacheName("0123456789ABCDEF").c_str(), 0, &other), 0u);
    void* data = nullptr;
    ASSERT_EQ(QvShareMemGetData(other, &data), 0u);
    auto* image = static_cast<BlkGmTokenCacheTag*>(data);

    struct Damage {
        const char* what;
        std::function<void(BlkGmTokenCacheTag*)> apply;
    };
    const Damage damages[] = {
        {"another slot", [](BlkGmTokenCacheTag* i) { i->device = kSlot + 1; }},
        {"another token type", [](BlkGmTokenCacheTag* i) { i->tokenType = 1; }},
        {"size word", [](BlkGmTokenCacheTag* i) { i->size = 0x1000; }},
        {"attribute offset", [](BlkGmTokenCacheTag* i) { i->attrOffset = 0x77000; }},
        {"attribute length", [](BlkGmTokenCacheTag* i) { i->attrArea.length = 0xFFFFFFF0; }},
        {"label length", [](BlkGmTokenCacheTag* i) { i->devInfo.labelLen = 4000; }},
        {"container name", [](BlkGmTokenCacheTag* i) { std::memset(i->cnts[9].name, 'C', 65); }},
        {"fingerprint count", [](BlkGmTokenCacheTag* i) { i->fpLists[2].count = 200; }},
        {"stamp from the far future", [](BlkGmTokenCacheTag* i) { i->stamp = QvOsGetTickCount64() + 60000; }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        BlkGmTokenCtxTag stamper{};
        stamper.image = image;
        GmTokenCacheStamp(&stamper);
        image->counters[GM_COUNTER_SECURITY] = 9;
        d.apply(image);
        CardDevSetBlob(kSlot, QV_ATTR_DRIVER_INFO, nullptr, 0);
        const u64 before = QvOsGetTickCount64();
        ctx = Open();
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(image->size, GM_CACHE_SIZE);
        EXPECT_EQ(image->tokenType, QV_TOKEN_TYPE_GM);
        EXPECT_EQ(image->device, kSlot);
        EXPECT_EQ(image->attrOffset, GM_CACHE_SCRATCH_SIZE);
        EXPECT_EQ(image->attrArea.length, 0u);
        EXPECT_EQ(image->devInfo.labelLen, 5u);
        EXPECT_EQ(image->cnts[9].name[0], 0);
        EXPECT_EQ(image->fpLists[2].count, 0u);
        EXPECT_EQ(image->counters[GM_COUNTER_SECURITY], 9u) << "counters survive a rebuild";
        EXPECT_TRUE(StampedSince(before, image->stamp));
    }

    // An application name without its terminating zero is dropped, the
    // well-formed ones are kept.
    std::strcpy(image->apps[0].name, "GOOD");
    std::memset(image->apps[1].name, 'X', sizeof(image->apps[1].name));
    CardDevSetBlob(kSlot, QV_ATTR_DRIVER_INFO, nullptr, 0);
    ctx = Open();
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(image->apps[0].name, "GOOD");
    EXPECT_EQ(Val(image->apps[0].flags), GM_APP_STALE);
    EXPECT_EQ(image->apps[1].name[0], 0);
    QvShareMemClose(other);
}

TEST_F(GmTokenCache, EventsBetweenContexts)
{
    // Two contexts on one image stand for two processes: the second reads
    // the first one's announcements once.
    BlkGmTokenCtxTag* ctx = Open();
    ASSERT_NE(ctx, nullptr);
    BlkGmTokenCtxTag reader = *ctx;  // a second process's copies of the counters

    ASSERT_EQ(GmTokenSetEvent(kSlot, 0x30), 0u);
    EXPECT_EQ(ctx->image->counters[GM_COUNTER_CONTENT], 1u);
    EXPECT_EQ(ctx->image->counters[GM_COUNTER_SECURITY], 1u);
    EXPECT_EQ(ctx->image->counters[GM_COUNTER_TOTAL], 2u);
    EXPECT_EQ(ctx->image->devInfoFlags & 1, 0u) << "a content change forgets the device information";

    u32 bits = 0;
    // Mode 1 never reports counters nor takes them in.
    ASSERT_EQ(GmTokenGetEvent(kSlot, 1, &bits), 0u);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(ctx->image->deviceState, 1u);
    ASSERT_EQ(GmTokenGetEvent(kSlot, 0, &bits), 0u);
    EXPECT_EQ(bits, 0x30u);
    ASSERT_EQ(GmTokenGetEvent(kSlot, 0, &bits), 0u);
    EXPECT_EQ(bits, 0u);

    // Every bit and its counter, and bits the cache does not count.
    ASSERT_EQ(GmTokenSetEvent(kSlot, 0x608 | 0x1 | 0x40), 0u);
    ASSERT_EQ(GmTokenGetEvent(kSlot, 0, &bits), 0u);
    EXPECT_EQ(bits, 0x608u);
    EXPECT_EQ(ctx->image->counters[GM_COUNTER_TOTAL], 5u);

    // The copy taken before saw none of it: it learns all at once.
    reader.seenCounters[GM_COUNTER_TOTAL] = 0;
    BlkGmTokenCtxTag* live = ctx;
    std::memcpy(live->seenCounters, reader.seenCounters, sizeof(reader.seenCounters));
    ASSERT_EQ(GmTokenGetEvent(kSlot, 0, &bits), 0u);
    EXPECT_EQ(bits, 0x638u);

    // A PIN change raises the security counter twice.
    BlkGmAppSharedTag& app = ctx->image->apps[2];
    std::strcpy(app.name, "A");
    app.flags = GM_APP_USER_PIN_INFO | GM_APP_FP_PIN_INFO;
    GmTokenSecurityChanged(ctx, &app);
    EXPECT_EQ(Val(app.flags), GM_APP_FP_PIN_INFO);
    EXPECT_EQ(ctx->image->counters[GM_COUNTER_SECURITY], 3u);
    EXPECT_EQ(ctx->image->counters[GM_COUNTER_CONTENT], 2u);
    EXPECT_EQ(ctx->image->counters[GM_COUNTER_TOTAL], 7u);
    ASSERT_EQ(GmTokenGetEvent(kSlot, 0, &bits), 0u);
    EXPECT_EQ(bits, 0x30u);

    // Counters wrap as u32 and the total decides.
    ctx->image->counters[GM_COUNTER_TOTAL] = 0xFFFFFFFF;
    ctx->seenCounters[GM_COUNTER_TOTAL] = 0xFFFFFFFF;
    GmTokenCountEvent(ctx, SLOT_EVENT_APP_DELETED);
    ASSERT_EQ(GmTokenGetEvent(kSlot, 0, &bits), 0u);
    EXPECT_EQ(bits, 0u) << "the total wrapped below the copy: no change reported";
}

// The count of object changes and, apart from it, the count of login
// changes: advanced by SLOT_EVENT_OBJECTS_CHANGED and
// SLOT_EVENT_LOGINS_CHANGED in any process, each read by its GetEvent mode
// with no card command, never reported as an event, and never back to a
// value a process keyed a cache on when the image is rebuilt; nor does the
// rebuild move the count of the other users' PIN changes.
TEST_F(GmTokenCache, ObjectAndLoginChangesAreCountedApartAndOutliveARebuild)
{
    BlkGmTokenCtxTag* ctx = Open();
    ASSERT_NE(ctx, nullptr);
    QvShareMemHandle other = nullptr;
    ASSERT_EQ(QvShareMemOpen(CacheName("0123456789ABCDEF").c_str(), 0, &other), 0u);
    auto count = [](u32 mode) {
        u32 n = 0xDEAD;
        EXPECT_EQ(GmTokenGetEvent(kSlot, mode, &n), 0u);
        return n;
    };
    const u32 objects = count(SLOT_EVENT_MODE_OBJECTS), logins = count(SLOT_EVENT_MODE_LOGINS);
    const size_t sent = FakeCard::Get().sent.size();
    ASSERT_EQ(GmTokenSetEvent(kSlot, SLOT_EVENT_OBJECTS_CHANGED), 0u);
    ASSERT_EQ(GmTokenSetEvent(kSlot, SLOT_EVENT_OBJECTS_CHANGED | SLOT_EVENT_PIN_CHANGED), 0u);
    ASSERT_EQ(GmTokenSetEvent(kSlot, SLOT_EVENT_LOGINS_CHANGED), 0u);
    EXPECT_EQ(count(SLOT_EVENT_MODE_OBJECTS), objects + 2) << "a login is no object change";
    EXPECT_EQ(count(SLOT_EVENT_MODE_LOGINS), logins + 1) << "nor an object change a login";
    EXPECT_EQ(Val(ctx->image->objectChanges), objects + 2);
    EXPECT_EQ(Val(ctx->image->loginChanges), logins + 1);
    EXPECT_EQ(ctx->image->counters[GM_COUNTER_TOTAL], 1u) << "only the PIN change is an event";
    u32 bits = 0;
    ASSERT_EQ(GmTokenGetEvent(kSlot, 0, &bits), 0u);
    EXPECT_EQ(bits, SLOT_EVENT_PIN_CHANGED);
    EXPECT_EQ(FakeCard::Get().sent.size(), sent) << "no card command";

    // A stale image is rebuilt: the counts go on (and move: the cached
    // content and PINs are gone); the count of the other users' PIN
    // changes taken in stays, since a move would end the logins.
    ctx->image->pinNewsTaken = 3;
    ctx->image->stamp = QvOsGetTickCount64() - 801;
    CardDevSetBlob(kSlot, QV_ATTR_DRIVER_INFO, nullptr, 0);
    ctx = Open();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(count(SLOT_EVENT_MODE_OBJECTS), objects + 3);
    EXPECT_EQ(count(SLOT_EVENT_MODE_LOGINS), logins + 2);
    EXPECT_EQ(count(SLOT_EVENT_MODE_PIN_NEWS), 3u) << "a rebuild taken for another user's PIN change";
    QvShareMemClose(other);
}

TEST_F(GmTokenCache, HandleEventClearsWhatTheBitsSay)
{
    BlkGmTokenCtxTag* ctx = Open();
    ASSERT_NE(ctx, nullptr);
    auto fill = [ctx]() {
        std::strcpy(ctx->apps[4].name, "APP");
        std::memset(&ctx->apps[4].userPinCache, 1, sizeof(BlkCachedPinTag));
        std::memset(&ctx->apps[4].fpPinCache, 2, sizeof(BlkCachedPinTag));
        BlkGmAppSharedTag& shared = ctx->image->apps[4];
        std::strcpy(shared.name, "APP");
        shared.flags = GM_APP_USER_PIN_INFO;
        std::memset(&shared.userPin, 3, sizeof(BlkCachedPinTag));
        std::strcpy(ctx->image->cnts[1].name, "CNT");
        ctx->image->attrArea.length = 10;
        ctx->image->attrArea.data[0] = 0xAB;
        BlkGmFileTag file = {};
        file.handle = 7;
        std::strcpy(file.name, "F");
        QvListAppend(ctx->fileList, &file);
        // A container past the shared records, kept by this process.
        BlkGmCntSharedTag far = {};
        std::strcpy(far.name, "FAR");
        QvListAppend(ctx->cntLocal, &far);
    };

    fill();
    ASSERT_EQ(GmTokenHandleEvent(kSlot, 0x20), 0u);
    EXPECT_EQ(ctx->apps[4].userPinCache.data[0], 0) << "local cached PINs go";
    EXPECT_EQ(ctx->apps[4].fpPinCache.data[0], 0);
    EXPECT_EQ(ctx->image->apps[4].userPin.data[0], 3) << "shared ones stay";
    EXPECT_EQ(ctx->image->cnts[1].name[0], 'C');
    EXPECT_EQ(ctx->cntLocal->count, 1u) << "and so do the containers kept here";
    EXPECT_EQ(ctx->fileList->count, 0u) << "the file list is emptied by every event";

    fill();
    ASSERT_EQ(GmTokenHandleEvent(kSlot, 0x10), 0u);
    EXPECT_EQ(ctx->apps[4].userPinCache.data[0], 1) << "0x10 alone keeps cached PINs";

    fill();
    ASSERT_EQ(GmTokenHandleEvent(kSlot, SLOT_EVENT_TOKEN_CHANGED), 0u);
    EXPECT_EQ(ctx->image->apps[4].userPin.data[0], 0);
    EXPECT_EQ(Val(ctx->image->apps[4].flags), GM_APP_STALE);
    EXPECT_EQ(ctx->image->cnts[1].name[0], 0);
    EXPECT_EQ(ctx->cntLocal->count, 0u) << "the token changed: the containers kept here go too";
    EXPECT_EQ(ctx->image->attrArea.length, 0u);
    EXPECT_EQ(ctx->image->attrArea.data[0], 0);
    EXPECT_EQ(ctx->image->devInfoFlags & 1, 0u);

    // Clearing one PIN kind in one placement.
    fill();
    GmTokenClearPinCaches(ctx, 6, 2);
    EXPECT_EQ(ctx->image->apps[4].userPin.data[0], 3);
    GmTokenClearPinCaches(ctx, 1, 2);
    EXPECT_EQ(ctx->image->apps[4].userPin.data[0], 0);
    GmTokenClearPinCaches(ctx, 2, 1);
    EXPECT_EQ(ctx->apps[4].userPinCache.data[0], 1) << "other PIN types: nothing";
}

TEST_F(GmTokenCache, ListsFindTheirRecords)
{
    BlkGmTokenCtxTag* ctx = Open();
    ASSERT_NE(ctx, nullptr);
    BlkGmFileTag file = {};
    file.handle = 0x42;
    std::strcpy(file.name, "data");
    ASSERT_EQ(QvListAppend(ctx->fileList, &file), 0u);
    BlkGmFileTag key = {};
    std::strcpy(key.name, "data");
    void* found = nullptr;
    ASSERT_EQ(QvListFind(ctx->fileList, &key, &found), 0u);
    EXPECT_EQ(static_cast<BlkGmFileTag*>(found)->handle, 0x42u);
    EXPECT_NE(found, &file) << "the list keeps its own copy";
    BlkGmFileTag byHandle = {};
    byHandle.handle = 0x42;
    // A record with a name is found by name only.
    EXPECT_NE(QvListFind(ctx->fileList, &byHandle, &found), 0u);

    BlkGmSKeyTag skey = {};
    skey.keyId = 1;
    skey.container = 0x8001;
    skey.app = 2;
    ASSERT_EQ(QvListAppend(ctx->skeyList, &skey), 0u);
    BlkGmSKeyTag skeyKey = skey;
    skeyKey.buffered = 9;
    EXPECT_EQ(QvListFind(ctx->skeyList, &skeyKey, &found), 0u);
    skeyKey.app = 3;
    EXPECT_NE(QvListFind(ctx->skeyList, &skeyKey, &found), 0u);

    BlkGmSm2KeyTag sm2 = {};
    sm2.app = 2;
    sm2.container = 0x8003;
    sm2.keySpec = 1;
    ASSERT_EQ(QvListAppend(ctx->sm2KeyList, &sm2), 0u);
    BlkGmSm2KeyTag sm2Key = {};
    sm2Key.app = 2;
    sm2Key.container = 0x8003;
    EXPECT_EQ(QvListFind(ctx->sm2KeyList, &sm2Key, &found), 0u);
}

TEST(GmTokenCacheNaming, StampsTheImage)
{
    const u64 now = QvOsGetTickCount64();
    BlkGmTokenCacheTag* image = nullptr;
    ASSERT_EQ(QvMemAlloc(reinterpret_cast<void**>(&image), nullptr, sizeof(BlkGmTokenCacheTag)), 0u);
    BlkGmTokenCtxTag ctx{};
    ctx.image = image;
    image->stamp = now - 5000;
    GmTokenCacheStamp(&ctx);
    EXPECT_GE(image->stamp, now);
    EXPECT_EQ(image->pid, static_cast<u64>(getpid()));
    image->stamp = ~0ull;
    GmTokenCacheStamp(&ctx);
    EXPECT_NE(image->stamp, ~0ull);
    // A process that found its token gone vouches for the image no more.
    ctx.tokenGone = 1;
    image->stamp = ~0ull;
    GmTokenCacheStamp(&ctx);
    EXPECT_EQ(image->stamp, ~0ull);
    QvMemFree(&image);
}

}  // namespace
