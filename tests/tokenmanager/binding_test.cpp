// The manager's binding of the token library: loading, reference counting,
// the monitor thread and the common-runtime reference each call holds.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "tests/support/bounded_child.h"
#include "tests/support/vtoken_fixture.h"
#include "crypto/QvCommonLib.h"
#include "slot/SlotTokenInfo.h"
#include "tokenmanager/SlotLibBinding.h"

namespace {

constexpr u32 kNotFound = 0xE0600008;
constexpr u32 kNoEntry = 0xE0603FFF;
constexpr u32 kUnbound = 0xE060001D;

std::atomic<int> g_events{0};
void CountEvent(u32, u32) { ++g_events; }

bool Mapped(const char* path)
{
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// The number of common-runtime references the test itself can give back
// before the runtime reports there is none (it holds `held` of its own).
int ReleasableReferences()
{
    int n = 0;
    while (n < 16 && QvCommonLibRelease() == 0) ++n;
    return n;
}

class Binding : public testing::Test {
protected:
    void TearDown() override
    {
        while (XSlotLibRefCount() > 0 && XSlotLibFinal() == 0) {
        }
    }
    vtokentest::Vtoken vt;  // the real library runs against a private virtual bus
};

TEST_F(Binding, MissingLibraryOrSymbolGivesNotFoundAndStartsNothing)
{
    EXPECT_EQ(SlotLibInitA("/nonexistent/libtokenp11.so", &CountEvent), kNotFound);
    EXPECT_EQ(SlotLibInitW(L"/nonexistent/libtokenp11.so", &CountEvent), kNotFound);
    EXPECT_EQ(XSlotBoundList(), nullptr);
    EXPECT_FALSE(XSlotMonitorRunning());
    EXPECT_EQ(SlotLibInitA(TM_STUB4, &CountEvent), kNotFound);
    EXPECT_FALSE(Mapped(TM_STUB4)) << "a library without the list is unloaded again";
    EXPECT_EQ(SlotLibInitA(TM_STUB3, &CountEvent), 0xE0603004u) << "the list getter's own failure";
    EXPECT_FALSE(Mapped(TM_STUB3));
    EXPECT_EQ(XSlotLibRefCount(), 0u);
    BlkTokenInfoTag info;
    EXPECT_EQ(SlotGetTokenInfo(1u, &info), kUnbound);
}

// A FIFO (dlopen would open it and wait for a writer for good) or a
// directory named as the library, also through the manager.library setting:
// a library that is not there, at once.  Each load runs in a child with an
// alarm, so one that waits fails by that bound.
TEST_F(Binding, LibraryThatIsNoRegularFileIsNotFoundAtOnce)
{
    const std::string fifo = vt.dir + "/fifo.so", dir = vt.dir + "/dir.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const std::string& path : {fifo, dir}) {
        EXPECT_EQ(testbound::InChild([&] { return testbound::Code(SlotLibInitA(path.c_str(), &CountEvent)); }),
                  testbound::Code(kNotFound))
            << path;
        std::ofstream(vt.settings, std::ios::app) << "manager.library = " << path << "\n";
        QvSettingsReload();
        EXPECT_EQ(testbound::InChild([] {
                      const u32 rc = SlotLibInitA(TmLibraryPath().c_str(), &CountEvent);
                      return testbound::Code(rc) + (XSlotBoundList() || XSlotMonitorRunning() ? " started" : "");
                  }),
                  testbound::Code(kNotFound))
            << "manager.library = " << path;
    }
}

TEST_F(Binding, RelativeLibraryPathIsRefused)
{
    EXPECT_EQ(SlotLibInitA("libtokenp11.so", &CountEvent), 0xE0600007u);
    EXPECT_EQ(SlotLibInitA("./libtokenp11.so", &CountEvent), 0xE0600007u);
    EXPECT_EQ(SlotLibInitA(nullptr, &CountEvent), 0xE0600007u);
    EXPECT_EQ(SlotLibInitW(L"lib/libtokenp11.so", &CountEvent), 0xE0600007u);
    EXPECT_EQ(XSlotBoundList(), nullptr);
}

TEST_F(Binding, LibraryPathComesFromTheSettings)
{
    EXPECT_EQ(TmLibraryPath(), std::string(kTmDefaultLibraryPath));
    std::ofstream(vt.settings, std::ios::app) << "manager.library = " << TOKENP11_LIB_PATH << "\n";
    QvSettingsReload();
    EXPECT_EQ(TmLibraryPath(), std::string(TOKENP11_LIB_PATH));
}

TEST_F(Binding, TwoInitsOneFinalKeepTheLibraryTheSecondUnloadsIt)
{
    ASSERT_EQ(SlotLibInitA(TOKENP11_LIB_PATH, &CountEvent), 0u);
    ASSERT_EQ(XSlotLibInit(TOKENP11_LIB_PATH, kTmCallbackIndex, &CountEvent), 0u);
    EXPECT_EQ(XSlotLibRefCount(), 2u);
    EXPECT_TRUE(XSlotMonitorRunning());
    EXPECT_EQ(XSlotLibFinal(), 0u);
    EXPECT_TRUE(Mapped(TOKENP11_LIB_PATH));
    EXPECT_TRUE(XSlotMonitorRunning());
    EXPECT_NE(XSlotBoundList(), nullptr);

    // The monitor still makes the library report what the bus shows.
    g_events = 0;
    ASSERT_FALSE(vt.Insert("hid").empty());
    for (int i = 0; i < 500 && g_events == 0; ++i) usleep(10000);
    EXPECT_GT(g_events.load(), 0) << "the arrival reached the callback through the monitor";

    EXPECT_EQ(SlotLibFinal(), 0u);
    EXPECT_FALSE(XSlotMonitorRunning());
    EXPECT_EQ(XSlotBoundList(), nullptr);
    EXPECT_FALSE(Mapped(TOKENP11_LIB_PATH));
    u32 ids[32], count = 32;
    EXPECT_EQ(XSlotList(1u, ids, &count), kUnbound);
}

TEST_F(Binding, CommonRuntimeReferenceGoesBackExactlyOnce)
{
    ASSERT_EQ(QvCommonLibInit(), 0u);  // the test's own reference
    // A final at count 0 takes nothing, and changes nothing.
    EXPECT_EQ(XSlotLibFinal(), 0u);
    EXPECT_EQ(XSlotLibRefCount(), 0u);
    // A failed init holds nothing.
    EXPECT_EQ(SlotLibInitA("/nonexistent/lib.so", nullptr), kNotFound);
    EXPECT_EQ(SlotLibInitA(TM_STUB3, nullptr), 0xE0603004u);
    EXPECT_EQ(ReleasableReferences(), 1) << "only the test's own reference is left";

    // A successful init holds one until its final.
    ASSERT_EQ(QvCommonLibInit(), 0u);
    ASSERT_EQ(SlotLibInitA(TOKENP11_LIB_PATH, nullptr), 0u);
    EXPECT_FALSE(XSlotMonitorRunning()) << "no callback, no monitor";
    EXPECT_EQ(SlotLibFinal(), 0u);
    EXPECT_EQ(ReleasableReferences(), 1);
}

// The stand-in libraries stay bound after these cases, so each runs in a
// child process of its own.
TEST(BindingDeath, FailingLibraryInitLeavesTheListBoundForARetry)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            int bad = 0;
            if (QvCommonLibInit() != 0) bad |= 1;
            if (SlotLibInitA(TM_STUB1, &CountEvent) != 0xE0603001u) bad |= 2;
            if (XSlotLibRefCount() != 0 || XSlotMonitorRunning()) bad |= 4;  // no thread
            if (!Mapped(TM_STUB1) || !XSlotBoundList()) bad |= 8;
            if (SlotLibInitA(TM_STUB1, &CountEvent) != 0xE0603001u) bad |= 16;  // retried
            if (ReleasableReferences() != 1) bad |= 32;  // failed inits hold none
            _exit(bad);
        },
        testing::ExitedWithCode(0), "");
}

TEST(BindingDeath, MissingFinalEntryKeepsTheCountAndTheLibrary)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            int bad = 0;
            if (SlotLibInitA(TM_STUB2, &CountEvent) != 0) bad |= 1;
            if (!XSlotMonitorRunning()) bad |= 2;
            if (XSlotLibFinal() != kNoEntry) bad |= 4;
            if (XSlotLibRefCount() != 1 || !XSlotBoundList() || !Mapped(TM_STUB2)) bad |= 8;
            if (ReleasableReferences() != 1) bad |= 16;  // the binding still holds its one
            _exit(bad);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace

// The library's initialisation allocates a few records (184 bytes) that its
// finalisation keeps in static storage; once the binding unloads the library
// that storage is gone and the records look leaked.  They belong to the
// library, allocated under the binding's call of its entry 1, not to the
// binding.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:CallEntry\n";
}
