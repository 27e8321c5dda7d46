// The GM driver frame and token cache against vtoken: Open reads the token
// through the device slot manager, random numbers come plain and through
// the secure channel, and two processes share one token cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "drivers/CardDevice.h"
#include "tests/support/vtoken_fixture.h"
#include "common/LinuxGlobalApi.h"
#include "common/QvErrors.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmHooks.h"
#include "drivers/gm/GmToken.h"
#include "slot/QvDevSlot.h"
#include "slot/QvProductCfg.h"

namespace {

constexpr const char* kChildEnv = "GM_TOKEN_TEST_CHILD";

// A field of a packed cache record, copied out (gtest would bind a
// reference to it, which may be misaligned).
template <class T>
T Val(T v)
{
    return v;
}

u32 StartManager()
{
    const BlkProductCfgTag* profile = nullptr;
    EXPECT_EQ(GetProductConfig(&profile), 0u);
    return profile != nullptr ? QvDevInit(&profile->devCfg) : 1;
}

u32 FirstSlot()
{
    u32 slots[kDevSlotCount];
    u32 count = kDevSlotCount;
    if (QvDevEnum(slots, &count) != 0 || count == 0)
        return 0;
    return slots[0];
}

u32 OpenToken(u32 slot)
{
    BlkTokenHeaderTag header;
    BlkTokenDevInfoTag info;
    return GmTokenOpen(slot, &header, &info);
}

class GmTokenVtoken : public ::testing::Test {
protected:
    vtokentest::Vtoken vt;
    std::string serial;
    u32 slot = 0;

    void SetUp() override
    {
        ASSERT_EQ(StartManager(), 0u);
        serial = vt.Insert("hid");
        u32 removed[32], added[32];
        u32 nr = 32, na = 32;
        ASSERT_EQ(QvDevRefresh(removed, &nr, added, &na), 0u);
        ASSERT_EQ(na, 1u);
        slot = added[0];
    }

    void TearDown() override
    {
        GmTokenClose(slot, 0);
        QvDevFinal();
    }

    // The card commands (GET RESPONSE included) of one device-information read.
    long DevInfoReadCost()
    {
        CardDevSetBlob(slot, QV_ATTR_DRIVER_INFO, nullptr, 0);
        const long before = vt.Counter(serial, "commands");
        const u8* record = nullptr;
        EXPECT_EQ(GmApduGetDevInfo(slot, &record), 0u);
        const long cost = vt.Counter(serial, "commands") - before;
        EXPECT_GE(cost, 1);
        return cost;
    }

    // Runs this test program again as a second process that opens the token.
    int RunChild(const char* mode)
    {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return -1;
        self[n] = 0;
        setenv(kChildEnv, mode, 1);
        std::string out;
        const int rc = vtokentest::Run({self, "--gtest_filter=GmTokenChild.OpensTheToken"}, &out);
        unsetenv(kChildEnv);
        if (rc != 0)
            ADD_FAILURE() << out;
        return rc;
    }
};

TEST_F(GmTokenVtoken, OpenReadsTheTokenAndRandomNumbers)
{
    const long before = vt.Counter(serial, "commands");
    BlkTokenHeaderTag header;
    BlkTokenDevInfoTag info;
    ASSERT_EQ(GmTokenOpen(slot, &header, &info), 0u);
    EXPECT_EQ(header.tokenType, QV_TOKEN_TYPE_GM);
    EXPECT_EQ(header.device, slot);
    EXPECT_EQ(info.last, 1u);

    BlkGmTokenCtxTag* ctx = nullptr;
    ASSERT_EQ(GmTokenCtxGetBound(slot, &ctx), 0u);
    const BlkGmDevInfoTag& d = ctx->image->devInfo;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.serial), d.serialLen), serial);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.mediaId), d.mediaIdLen), serial);
    EXPECT_EQ(d.cosMajor, 2u);
    EXPECT_EQ(d.maxCommandData, 2048u);
    // What Open sent is one read of the device information and nothing else.
    const long opened = vt.Counter(serial, "commands") - before;
    EXPECT_EQ(opened, DevInfoReadCost());

    // Random numbers, plain and through the secure channel, in one piece and
    // in several.
    const BlkGmTokenHooksTag* hooks = GmTokenGetHooks();
    ASSERT_NE(hooks->GetRandom, nullptr);
    for (u32 flag : {0u, 1u}) {
        SCOPED_TRACE(flag);
        const long setups = vt.Counter(serial, "secure_setups");
        const long wrapped = vt.Counter(serial, "wrapped_commands");
        for (u32 length : {1u, 16u, 5000u}) {
            std::string a(length, '\0'), b(length, '\0');
            ASSERT_EQ(hooks->GetRandom(slot, flag, reinterpret_cast<u8*>(&a[0]), length), 0u);
            ASSERT_EQ(hooks->GetRandom(slot, flag, reinterpret_cast<u8*>(&b[0]), length), 0u);
            if (length >= 16) {
                EXPECT_NE(a, b);
            }
        }
        u8 none[1];
        EXPECT_EQ(hooks->GetRandom(slot, flag, none, 0), QV_APDU_ERR_ARG) << "0 bytes would ask for 65536";
        if (flag == 0) {
            EXPECT_EQ(vt.Counter(serial, "wrapped_commands"), wrapped);
        } else {
            EXPECT_LE(vt.Counter(serial, "secure_setups") - setups, 1);
            EXPECT_GT(vt.Counter(serial, "wrapped_commands"), wrapped);
        }
    }
    EXPECT_EQ(vt.Counter(serial, "plain_secrets"), 0);

    ASSERT_EQ(GmTokenRelease(slot), 0u);
    ASSERT_EQ(GmTokenClose(slot, 0), 0u);
    EXPECT_EQ(GmTokenCtxGetBound(slot, &ctx), SLOT_ERR_NO_CACHE);
}

// The label of the token information, by the size-query convention.
TEST_F(GmTokenVtoken, LabelOfTheTokenInformation)
{
    ASSERT_EQ(OpenToken(slot), 0u);
    u32 len = 0;
    ASSERT_EQ(GmTokenGetLabel(slot, nullptr, &len), 0u);
    EXPECT_EQ(len, 6u);
    u8 small[3];
    len = sizeof small;
    EXPECT_EQ(GmTokenGetLabel(slot, small, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 6u);
    u8 label[32];
    len = sizeof label;
    ASSERT_EQ(GmTokenGetLabel(slot, label, &len), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(label), len), "vtoken") << "a blank card's label";
    EXPECT_EQ(GmTokenGetLabel(slot, label, nullptr), QV_ERR_INVALID_PARAM);
}

TEST_F(GmTokenVtoken, TwoProcessesShareTheCache)
{
    ASSERT_EQ(OpenToken(slot), 0u);
    BlkGmTokenCtxTag* ctx = nullptr;
    ASSERT_EQ(GmTokenCtxGetBound(slot, &ctx), 0u);
    BlkGmTokenCacheTag* image = ctx->image;
    // State only this process has learnt so far.
    BlkGmAppSharedTag& app = image->apps[1];
    app.appId = 0x21;
    std::strcpy(app.name, "SHARED");
    app.flags = GM_APP_USER_PIN_INFO;
    app.userPinInfo.remaining = 6;
    std::memset(&app.userPin, 0x3C, sizeof(BlkCachedPinTag));
    ASSERT_EQ(GmTokenSetEvent(slot, SLOT_EVENT_DATA_CHANGED), 0u);
    u32 bits = 0;
    ASSERT_EQ(GmTokenGetEvent(slot, 0, &bits), 0u);
    EXPECT_EQ(bits, SLOT_EVENT_DATA_CHANGED);

    // This process stays alive: it stamps the image after every call, here
    // every 100 ms while the second process opens the token.
    std::atomic<bool> stamping{true};
    std::thread stamper([&] {
        while (stamping) {
            GmTokenRelease(slot);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    long commands = vt.Counter(serial, "commands");
    const int child = RunChild("fresh");
    stamping = false;
    stamper.join();
    ASSERT_EQ(child, 0);
    const long readCost = DevInfoReadCost();
    EXPECT_EQ(vt.Counter(serial, "commands") - commands - readCost, readCost)
        << "the second process reads only the device information that names the cache";
    EXPECT_EQ(Val(app.flags), GM_APP_USER_PIN_INFO) << "the image was kept as it stood";
    EXPECT_EQ(Val(app.userPinInfo.remaining), 6u);
    EXPECT_EQ(app.userPin.data[0], 0x3C);
    EXPECT_EQ(image->device, slot);
    // The second process announced a security change; this one learns it.
    ASSERT_EQ(GmTokenGetEvent(slot, 0, &bits), 0u);
    EXPECT_EQ(bits, SLOT_EVENT_PIN_CHANGED);
    ASSERT_EQ(GmTokenGetEvent(slot, 0, &bits), 0u);
    EXPECT_EQ(bits, 0u);

    // Nobody stamped the image for a while: the next process rebuilds it.
    image->stamp = QvOsGetTickCount64() - 1000;
    const u32 total = image->counters[GM_COUNTER_TOTAL];
    commands = vt.Counter(serial, "commands");
    ASSERT_EQ(RunChild("stale"), 0);
    EXPECT_EQ(vt.Counter(serial, "commands") - commands, readCost);
    EXPECT_STREQ(app.name, "SHARED") << "the application stays known";
    EXPECT_EQ(app.appId, 0x21u);
    EXPECT_EQ(Val(app.flags), GM_APP_STALE) << "and must be opened again";
    EXPECT_EQ(Val(app.userPinInfo.remaining), 0u);
    EXPECT_EQ(app.userPin.data[0], 0) << "cached PINs are gone";
    EXPECT_EQ(image->counters[GM_COUNTER_TOTAL], total + 1) << "counters survive; the child counted one more";
    EXPECT_EQ(image->devInfoFlags & 1, 1u);
}

// The second process of TwoProcessesShareTheCache (skipped when run alone).
TEST(GmTokenChild, OpensTheToken)
{
    const char* mode = getenv(kChildEnv);
    if (mode == nullptr)
        GTEST_SKIP() << "runs as the second process of a cache test";
    ASSERT_EQ(StartManager(), 0u);
    const u32 slot = FirstSlot();
    ASSERT_NE(slot, 0u);
    ASSERT_EQ(OpenToken(slot), 0u);
    BlkGmTokenCtxTag* ctx = nullptr;
    ASSERT_EQ(GmTokenCtxGetBound(slot, &ctx), 0u);
    u32 bits = 0;
    ASSERT_EQ(GmTokenGetEvent(slot, 0, &bits), 0u);
    EXPECT_EQ(bits, 0u) << "an open takes in the counters as they stand";
    if (std::strcmp(mode, "fresh") == 0) {
        EXPECT_EQ(ctx->image->apps[1].userPin.data[0], 0x3C);
        ASSERT_EQ(GmTokenSetEvent(slot, SLOT_EVENT_PIN_CHANGED), 0u);
    } else {
        EXPECT_EQ(Val(ctx->image->apps[1].flags), GM_APP_STALE);
        ASSERT_EQ(GmTokenSetEvent(slot, SLOT_EVENT_DRIVER_CHANGE), 0u);
    }
    EXPECT_EQ(GmTokenClose(slot, 0), 0u);
    QvDevFinal();
}

}  // namespace
