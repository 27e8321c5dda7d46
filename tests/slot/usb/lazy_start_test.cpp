// The device slot manager starts the USB side (the transports and the back
// end under them) at the first call that looks for devices, once, and stops
// only what it started.  Over an in-process fake bus that counts its starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_bus.h"
#include "tests/support/temp_dir.h"
#include "common/QvSettings.h"
#include "slot/QvDevSlot.h"
#include "slot/usb/QvDevTransport.h"
#include "slot/usb/QvUsb.h"

namespace {

std::atomic<int> g_made{0}, g_starts{0}, g_stops{0};

struct CountingBus : fakebus::Bus {
    int Start(QvUsb::HotplugFn cb, void* ctx) override
    {
        ++g_starts;
        return Bus::Start(cb, ctx);
    }
    void Stop() override
    {
        ++g_stops;
        Bus::Stop();
    }
};

std::unique_ptr<QvUsb::IUsbBackend> MakeCountingBus()
{
    ++g_made;
    auto bus = std::make_unique<CountingBus>();
    auto d = std::make_shared<fakebus::Device>();
    d->desc.vendorId = 0x3A59;
    d->desc.productId = 0xC11F;
    d->desc.busNumber = 1;
    d->desc.portNumbers = {2};
    d->desc.configs.push_back({{{0, 3, {{0x81, 3}}}}});
    bus->devices = {d};
    return bus;
}

class LazyStart : public testing::Test {
protected:
    void SetUp() override
    {
        dir = testtmp::MakeTempDir("lazystart");
        ASSERT_FALSE(dir.empty());
        std::ofstream(dir + "/settings") << "ipc.dir = " << dir << "/ipc\n";
        setenv("TOKENP11_SETTINGS", (dir + "/settings").c_str(), 1);
        QvSettingsReload();
        QvUsb::QvUsbSetBackendFactory(&MakeCountingBus);
        g_made = g_starts = g_stops = 0;
        cfg.transports = QV_TRANSPORT_HID;
        cfg.tableId = 0x4C5A5354;
        cfg.allow[0].count = 1;
        cfg.allow[0].entries[0] = 0x3A59C11F;
    }
    void TearDown() override
    {
        QvDevFinal();
        QvUsb::QvUsbSetBackendFactory(nullptr);
        unsetenv("TOKENP11_SETTINGS");
        QvSettingsReload();
        testtmp::RemoveTempDir(dir);
    }
    // Whether the shared slot table is mapped (its file exists while any
    // process holds it).
    bool TableFileExists()
    {
        char name[128];
        snprintf(name, sizeof name, "%s/ipc/shm.D872B902-F0DD-46a8-94E5-ABD1FA179F3F_%08X", dir.c_str(), cfg.tableId);
        return access(name, F_OK) == 0;
    }
    u32 Enumerate()
    {
        u32 slots[32], n = 32;
        EXPECT_EQ(QvDevEnum(slots, &n), 0u);
        return n;
    }

    std::string dir;
    BlkDevCfgTag cfg{};
};

TEST_F(LazyStart, InitAndFinalStartNothing)
{
    ASSERT_EQ(QvDevInit(&cfg), 0u);
    EXPECT_FALSE(TableFileExists());
    // Calls that need no device leave the USB side alone.
    u32 slots[32], n = 32;
    EXPECT_EQ(QvDevList(0, slots, &n), 0u);
    EXPECT_EQ(n, 32u);
    n = 32;
    EXPECT_EQ(QvDevList(1, slots, &n), 0u);
    EXPECT_EQ(n, 0u);
    u32 state = 0;
    EXPECT_EQ(QvDevGetState(1, &state), 0u);
    EXPECT_EQ(state, 8u);
    EXPECT_EQ(QvDevClose(1), QV_DEV_ERR_NOT_OPEN);
    EXPECT_FALSE(TableFileExists()) << "no call so far needed a slot record";
    EXPECT_EQ(QvDevFinal(), 0u);
    EXPECT_EQ(g_made.load(), 0);
    EXPECT_EQ(g_starts.load(), 0);
    EXPECT_EQ(g_stops.load(), 0);
}

TEST_F(LazyStart, TheFirstLookForDevicesStartsOnceAndFinalStopsIt)
{
    ASSERT_EQ(QvDevInit(&cfg), 0u);
    EXPECT_EQ(Enumerate(), 1u);
    EXPECT_EQ(g_starts.load(), 1);
    EXPECT_TRUE(TableFileExists());
    u32 removed[32], added[32], nr = 32, na = 32;
    EXPECT_EQ(QvDevRefresh(removed, &nr, added, &na), 0u);
    EXPECT_EQ(nr + na, 0u) << "the device is known already";
    EXPECT_EQ(g_starts.load(), 1);
    EXPECT_EQ(QvDevFinal(), 0u);
    EXPECT_EQ(g_stops.load(), 1);

    // A new start that looks for nothing starts and stops nothing.
    ASSERT_EQ(QvDevInit(&cfg), 0u);
    EXPECT_EQ(QvDevFinal(), 0u);
    EXPECT_EQ(g_made.load(), 1);
    EXPECT_EQ(g_starts.load(), 1);
    EXPECT_EQ(g_stops.load(), 1);

    // And one that looks again starts afresh.
    ASSERT_EQ(QvDevInit(&cfg), 0u);
    EXPECT_EQ(Enumerate(), 1u);
    EXPECT_EQ(g_starts.load(), 2);
}

TEST_F(LazyStart, ASlotRecordMapsTheTableButStartsNoDevice)
{
    ASSERT_EQ(QvDevInit(&cfg), 0u);
    BlkDevSlotLocalTag* local = nullptr;
    BlkDevSlotTag* shared = nullptr;
    ASSERT_EQ(QvDevGetSlot(3, &local, &shared), 0u);
    EXPECT_EQ(local->transport, nullptr);
    EXPECT_TRUE(TableFileExists());
    EXPECT_EQ(QvDevGetSlotRecord(2), shared);
    EXPECT_EQ(QvDevLock(3, 0), QV_DEV_ERR_NOT_OPEN);
    EXPECT_EQ(g_made.load(), 0);
    EXPECT_EQ(QvDevFinal(), 0u);
    EXPECT_FALSE(TableFileExists()) << "the last holder's final removes it";
    EXPECT_EQ(g_stops.load(), 0);
}

TEST_F(LazyStart, ThreadsThatNeedDevicesAtOnceStartThemOnce)
{
    ASSERT_EQ(QvDevInit(&cfg), 0u);
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    // Opening a slot that holds no device still needs the transports first.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            while (go.load() == 0) std::this_thread::yield();
            EXPECT_NE(QvDevOpenSlot(7, 2), 0u);
        });
    go = 1;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(g_made.load(), 1);
    EXPECT_EQ(g_starts.load(), 1);
    EXPECT_EQ(Enumerate(), 1u);
    EXPECT_EQ(g_starts.load(), 1);
}

TEST_F(LazyStart, AFailedStartIsTheCallersResultAndIsTriedAgain)
{
    cfg.allow[0].count = 0;  // no device could pass: the transport refuses to start
    ASSERT_EQ(QvDevInit(&cfg), 0u) << "nothing is started here to fail";
    u32 slots[32], n = 32;
    EXPECT_EQ(QvDevEnum(slots, &n), QV_DEV_ERR_NOT_INIT);
    n = 32;
    EXPECT_EQ(QvDevEnum(slots, &n), QV_DEV_ERR_NOT_INIT);
    EXPECT_EQ(g_made.load(), 2) << "each look tries again";
    EXPECT_EQ(g_starts.load(), 0);
    EXPECT_EQ(QvDevFinal(), 0u);
    EXPECT_EQ(g_stops.load(), 0);
}

}  // namespace
