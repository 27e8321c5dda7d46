// The Slot client: binding by reference count, the unbound and missing-entry
// answers, the argument adjustments, and the process lock across fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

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
    return 0;
}

u32 FailingGetList(BlkSlotFunListTag*) { return 0xE0603004; }

class SlotClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_inits = g_finals = 0;
        g_initResult = g_finalResult = 0;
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

}  // namespace
