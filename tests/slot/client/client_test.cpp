// The Slot client: binding by reference count, the unbound and missing-entry
// answers, the argument adjustments, the process lock across fork, the
// monitor thread a binder with a callback gets, and the common-runtime
// reference each init holds.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "crypto/QvCommonLib.h"
#include "slot/SlotClient.h"

namespace {

int g_inits, g_finals;
u32 g_initResult, g_finalResult;
u32 g_lastArgs[4];
u8 g_tokenInfoHeader[8];

u32 FakeInit() { ++g_inits; return g_initResult; }
u32 FakeFinal() { ++g_finals; return g_finalResult; }
u32 FakeVerifyPin(u32 handle, u32 type, const char* pin, u32 len)
{
    g_lastArgs[0] = handle;
    g_lastArgs[1] = type;
    g_lastArgs[2] = len;
    return pin && strlen(pin) == len ? 0 : 1;
}
u32 FakeGetTokenInfo(u32, void* info)
{
    memcpy(g_tokenInfoHeader, info, 8);
    return 0;
}
// A narrow argument arrives at its own width, whatever the caller passed.
u32 FakeFileFind(u32 slot, u16 id, void*)
{
    g_lastArgs[0] = slot;
    g_lastArgs[1] = id;
    return 0;
}
u32 FakeFpGetAlias(u32, u32, u8 finger, char*, u32*)
{
    g_lastArgs[2] = finger;
    return 0;
}
u32 FakeUiVerifyPin(u32, u32, const u32* mode)
{
    g_lastArgs[0] = mode[0];
    g_lastArgs[1] = mode[1];
    return 0;
}

// The monitor's side of the list: who registered where, and how often the
// slots were listed and their events fetched.
struct Registration {
    u32 index, on;
    SlotDevEventCallback callback;
};
std::vector<Registration> g_registrations;
u32 g_registerResult;
std::atomic<int> g_lists{0}, g_events{0};
u32 FakeRegister(u32 index, u32 on, SlotDevEventCallback callback)
{
    g_registrations.push_back({index, on, callback});
    return g_registerResult;
}
u32 FakeList(u32 flags, u32* ids, u32* count)
{
    if (flags != 1 || !count || *count < 2) return 1;
    ids[0] = 0x0100;
    ids[1] = 0x0200;
    *count = 2;
    ++g_lists;
    return 0;
}
u32 FakeGetEvent(u32, u32* bits)
{
    if (bits) return 1;  // the monitor asks for no bits
    ++g_events;
    return 0;
}
void IgnoreEvent(u32, u32) {}

u32 FakeGetList(BlkSlotFunListTag* list)
{
    EXPECT_EQ(list->size, kSlotFunListSize);
    EXPECT_EQ(list->version, kSlotFunListVersion);
    memset(list->entries, 0, sizeof list->entries);
    list->entries[kXEntry_SlotLibInit - 1] = reinterpret_cast<void*>(&FakeInit);
    list->entries[kXEntry_SlotLibFinal - 1] = reinterpret_cast<void*>(&FakeFinal);
    list->entries[kXEntry_SlotVerifyPin - 1] = reinterpret_cast<void*>(&FakeVerifyPin);
    list->entries[kXEntry_SlotGetTokenInfo - 1] = reinterpret_cast<void*>(&FakeGetTokenInfo);
    list->entries[kXEntry_SlotFileFind - 1] = reinterpret_cast<void*>(&FakeFileFind);
    list->entries[kXEntry_SlotFpGetAlias - 1] = reinterpret_cast<void*>(&FakeFpGetAlias);
    list->entries[kXEntry_SlotUiVerifyPin - 1] = reinterpret_cast<void*>(&FakeUiVerifyPin);
    list->entries[kXEntry_SlotRegDevEventCallback - 1] = reinterpret_cast<void*>(&FakeRegister);
    list->entries[kXEntry_SlotList - 1] = reinterpret_cast<void*>(&FakeList);
    list->entries[kXEntry_SlotGetEvent - 1] = reinterpret_cast<void*>(&FakeGetEvent);
    return 0;
}

XSlotSource WithCallback()
{
    XSlotSource source{&FakeGetList};
    source.callback = &IgnoreEvent;
    source.callbackIndex = 4;
    return source;
}

// The number of common-runtime references the test can give back before
// the runtime reports there is none.
int ReleasableReferences()
{
    int n = 0;
    while (n < 16 && QvCommonLibRelease() == 0) ++n;
    return n;
}

u32 FailingGetList(BlkSlotFunListTag*) { return 0xE0603004; }

class SlotClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_inits = g_finals = 0;
        g_initResult = g_finalResult = g_registerResult = 0;
        g_registrations.clear();
        g_lists = g_events = 0;
        // Leave the client unbound whatever an earlier test did.
        while (XSlotBoundList()) ASSERT_EQ(XSlotLibFinal(), 0u);
    }
    void TearDown() override
    {
        g_finalResult = 0;
        while (XSlotBoundList()) XSlotLibFinal();
    }
};

TEST_F(SlotClient, WrappersAnswerUnboundBeforeInitAndAfterLastFinal)
{
    EXPECT_EQ(XSlotVerifyPin(1u, 1u, "1234", 4u), QV_ERR_NOT_INITIALIZED);
    ASSERT_EQ(XSlotLibInitFrom(&FakeGetList), 0u);
    EXPECT_EQ(XSlotVerifyPin(0x0201u, 1u, "1234", 4u), 0u);
    EXPECT_EQ(g_lastArgs[0], 0x0201u);
    EXPECT_EQ(g_lastArgs[2], 4u);
    // Bound, but the list has no function there.
    EXPECT_EQ(XSlotGenRand(1u, static_cast<u8*>(nullptr), 0u), SLOT_ERR_NO_FUNCTION);
    ASSERT_EQ(XSlotLibFinal(), 0u);
    EXPECT_EQ(XSlotVerifyPin(1u, 1u, "1234", 4u), QV_ERR_NOT_INITIALIZED);
}

TEST_F(SlotClient, FirstInitAndLastFinalStartAndStopTheSlotLayer)
{
    ASSERT_EQ(XSlotLibInitFrom(&FakeGetList), 0u);
    ASSERT_EQ(XSlotLibInitFrom(&FakeGetList), 0u);
    EXPECT_EQ(g_inits, 1);
    ASSERT_EQ(XSlotLibFinal(), 0u);
    EXPECT_EQ(g_finals, 0);
    EXPECT_NE(XSlotBoundList(), nullptr);
    ASSERT_EQ(XSlotLibFinal(), 0u);
    EXPECT_EQ(g_finals, 1);
    EXPECT_EQ(XSlotBoundList(), nullptr);
    // A final without an init has nothing to stop.
    EXPECT_EQ(XSlotLibFinal(), 0u);
    EXPECT_EQ(g_finals, 1);
}

TEST_F(SlotClient, FailuresKeepTheCountInStep)
{
    EXPECT_EQ(XSlotLibInitFrom(&FailingGetList), 0xE0603004u);
    EXPECT_EQ(XSlotBoundList(), nullptr);

    g_initResult = 0xE0600013;
    EXPECT_EQ(XSlotLibInitFrom(&FakeGetList), 0xE0600013u);
    g_initResult = 0;
    ASSERT_EQ(XSlotLibInitFrom(&FakeGetList), 0u);
    EXPECT_EQ(g_inits, 2);

    // A failing last final leaves one user, so the next final retries it.
    g_finalResult = 0xE0603004;
    EXPECT_EQ(XSlotLibFinal(), 0xE0603004u);
    EXPECT_NE(XSlotBoundList(), nullptr);
    g_finalResult = 0;
    EXPECT_EQ(XSlotLibFinal(), 0u);
    EXPECT_EQ(g_finals, 2);
    EXPECT_EQ(XSlotBoundList(), nullptr);
}

TEST_F(SlotClient, AdjustedArguments)
{
    ASSERT_EQ(XSlotLibInitFrom(&FakeGetList), 0u);

    u8 info[588] = {};
    ASSERT_EQ(XSlotGetTokenInfo(1u, static_cast<void*>(info)), 0u);
    const u8 header[8] = {0x4C, 0x02, 0, 0, 2, 0, 0, 0};  // 588, version 2
    EXPECT_EQ(memcmp(g_tokenInfoHeader, header, 8), 0);
    EXPECT_EQ(memcmp(info, header, 8), 0);

    // The caller's wide value is cut to the entry's width.
    ASSERT_EQ(XSlotFileFind(3u, 0x12345678u, static_cast<void*>(info)), 0u);
    EXPECT_EQ(g_lastArgs[1], 0x5678u);
    ASSERT_EQ(XSlotFpGetAlias(3u, 6u, 0x1FFu, static_cast<char*>(nullptr), static_cast<u32*>(nullptr)), 0u);
    EXPECT_EQ(g_lastArgs[2], 0xFFu);

    ASSERT_EQ(XSlotUiVerifyPinDefaultMode(3u, 1u, 77u), 0u);
    EXPECT_EQ(g_lastArgs[0], 0u);
    EXPECT_EQ(g_lastArgs[1], 77u);
}

TEST_F(SlotClient, InitsFromManyThreadsStartTheLayerOnce)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { EXPECT_EQ(XSlotLibInitFrom(&FakeGetList), 0u); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_inits, 1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(XSlotLibFinal(), 0u);
    EXPECT_EQ(g_finals, 1);
    EXPECT_EQ(XSlotBoundList(), nullptr);
}

TEST_F(SlotClient, ChildForkedWhileParentHeldTheLockTakesItOver)
{
    _SlotLibGetLock();
    pid_t pid = fork();
    if (pid == 0) {
        // The lock word names the parent; the child must not wait for it.
        alarm(5);
        _SlotLibGetLock();
        _SlotLibReleaseLock();
        _exit(XSlotLibInitFrom(&FakeGetList) == 0 && XSlotLibFinal() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    _SlotLibReleaseLock();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SlotClient, MonitorRunsOnlyForABinderWithACallback)
{
    // The library's own binding starts no thread and registers nothing.
    ASSERT_EQ(XSlotLibInitFrom(&FakeGetList), 0u);
    EXPECT_FALSE(XSlotMonitorRunning());
    ASSERT_EQ(XSlotLibFinal(), 0u);
    EXPECT_TRUE(g_registrations.empty());
    EXPECT_EQ(g_lists.load(), 0);

    ASSERT_EQ(XSlotLibInitFrom(WithCallback()), 0u);
    ASSERT_EQ(g_registrations.size(), 1u);
    EXPECT_EQ(g_registrations[0].index, 4u);
    EXPECT_EQ(g_registrations[0].on, 1u);
    EXPECT_EQ(g_registrations[0].callback, &IgnoreEvent);
    EXPECT_TRUE(XSlotMonitorRunning());
    // A second user shares the running thread.
    ASSERT_EQ(XSlotLibInitFrom(WithCallback()), 0u);
    EXPECT_EQ(g_registrations.size(), 1u);
    for (int i = 0; i < 500 && g_events < 2; ++i) usleep(10000);
    EXPECT_GE(g_lists.load(), 1) << "the monitor lists the present slots";
    EXPECT_GE(g_events.load(), 2) << "and fetches the events of each";
    ASSERT_EQ(XSlotLibFinal(), 0u);
    EXPECT_TRUE(XSlotMonitorRunning());
    ASSERT_EQ(XSlotLibFinal(), 0u);
    EXPECT_FALSE(XSlotMonitorRunning());
    const int lists = g_lists.load();
    usleep(300000);
    EXPECT_EQ(g_lists.load(), lists) << "no scan after the last final";
}

TEST_F(SlotClient, FailedRegistrationStopsTheLayerAgainAndStartsNoThread)
{
    g_registerResult = 0xE0603004;
    EXPECT_EQ(XSlotLibInitFrom(WithCallback()), 0xE0603004u);
    EXPECT_EQ(g_inits, 1);
    EXPECT_EQ(g_finals, 1) << "the layer started for this init is stopped again";
    EXPECT_FALSE(XSlotMonitorRunning());
    EXPECT_EQ(XSlotLibRefCount(), 0u);
    ASSERT_EQ(g_registrations.size(), 2u);
    EXPECT_EQ(g_registrations[1].on, 0u) << "the callback is unregistered";
    // The list stays bound, so the next init retries.
    EXPECT_NE(XSlotBoundList(), nullptr);
    g_registerResult = 0;
    ASSERT_EQ(XSlotLibInitFrom(WithCallback()), 0u);
    EXPECT_TRUE(XSlotMonitorRunning());
    EXPECT_EQ(XSlotLibFinal(), 0u);
}

TEST_F(SlotClient, CommonRuntimeReferenceGoesBackExactlyOnce)
{
    ASSERT_EQ(QvCommonLibInit(), 0u);  // the test's own reference
    // A final at count 0 takes no reference of another user.
    EXPECT_EQ(XSlotLibFinal(), 0u);
    // Failed inits hold none.
    EXPECT_EQ(XSlotLibInitFrom(&FailingGetList), 0xE0603004u);
    g_initResult = 0xE0600013;
    EXPECT_EQ(XSlotLibInitFrom(&FakeGetList), 0xE0600013u);
    g_initResult = 0;
    EXPECT_EQ(ReleasableReferences(), 1) << "only the test's own reference is left";

    // A successful init holds one until its final, and a failing final
    // keeps it for the retry, which gives it back once.
    ASSERT_EQ(QvCommonLibInit(), 0u);
    ASSERT_EQ(XSlotLibInitFrom(&FakeGetList), 0u);
    g_finalResult = 0xE0603004;
    EXPECT_EQ(XSlotLibFinal(), 0xE0603004u);
    g_finalResult = 0;
    EXPECT_EQ(XSlotLibFinal(), 0u);
    EXPECT_EQ(ReleasableReferences(), 1);
}

TEST_F(SlotClient, RelativeLibraryPathLoadsNothing)
{
    for (const char* path : {"libtokenp11.so", "./libtokenp11.so", ""}) {
        XSlotSource source;
        source.library = path;
        EXPECT_EQ(XSlotLibInitFrom(source), QV_ERR_INVALID_PARAM) << path;
    }
    EXPECT_EQ(XSlotLibInit(static_cast<const char*>(nullptr), 4u, &IgnoreEvent), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(XSlotBoundList(), nullptr);
}

// The table's client column: every entry has a wrapper but the two the
// binding calls and the eight whose extended forms callers use.
TEST(SlotClientTable, WrappersFollowTheClientColumn)
{
    const std::set<u32> without = {1, 2, 28, 30, 31, 35, 39, 61, 62, 98};
    u32 wrapped = 0;
    for (u32 entry = 1; entry <= kSlotFunctionCount; ++entry) {
        EXPECT_EQ(XSlotHasWrapper(entry), without.count(entry) == 0) << entry;
        wrapped += XSlotHasWrapper(entry);
    }
    EXPECT_EQ(wrapped, 132u);
    EXPECT_FALSE(XSlotHasWrapper(0));
    EXPECT_FALSE(XSlotHasWrapper(kSlotFunctionCount + 1));
}

}  // namespace
