// Named and unnamed events, within a process and between real processes.
#include <sys/ipc.h>
#include <sys/sem.h>

#include <chrono>
#include <thread>

#include "common/QvEvent.h"
#include "common/UnixIpc.h"
#include "ipc_test_util.h"

using ipctest::IpcTest;
using ipctest::Peer;

namespace {

bool SetExists(const char* name)
{
    const u32 key = UnixEventKey(name);
    return key != 0 && semget(static_cast<key_t>(key), 0, 0) >= 0;
}

}  // namespace

TEST_F(IpcTest, EventCreateTwiceSharesState)
{
    QvEventHandle a = nullptr, b = nullptr;
    u32 created = 0;
    ASSERT_EQ(QvEventCreateEx("ev", &created, &a), QV_OK);
    EXPECT_EQ(created, 1u);
    ASSERT_EQ(QvEventCreateEx("ev", &created, &b), QV_OK);
    EXPECT_EQ(created, 0u);

    EXPECT_EQ(QvEventWait(b, 0), QV_ERR_TIMEOUT) << "starts not signalled";
    EXPECT_EQ(QvEventSet(a), QV_OK);
    EXPECT_EQ(QvEventSet(a), QV_OK);
    EXPECT_EQ(QvEventWait(b, 0), QV_OK);
    EXPECT_EQ(QvEventWait(b, 0), QV_ERR_TIMEOUT) << "two sets still give one signal";
    EXPECT_EQ(QvEventSet(a), QV_OK);
    EXPECT_EQ(QvEventReset(b), QV_OK);
    EXPECT_EQ(QvEventWait(a, 0), QV_ERR_TIMEOUT);

    EXPECT_EQ(QvEventClose(a), QV_OK);
    EXPECT_TRUE(SetExists("ev"));
    EXPECT_EQ(QvEventClose(b), QV_OK);
    EXPECT_FALSE(SetExists("ev")) << "closing the last handle removes the set";
    QvEventHandle c = nullptr;
    EXPECT_EQ(QvEventOpen("ev", &c), QV_ERR_IPC_CREATE);
}

TEST_F(IpcTest, EventOpenAndHandleErrors)
{
    QvEventHandle h = nullptr;
    EXPECT_EQ(QvEventOpen("nobody-made-this", &h), QV_ERR_IPC_CREATE);
    EXPECT_EQ(QvEventOpen("", &h), QV_ERR_NOT_FOUND);
    EXPECT_EQ(QvEventOpen(nullptr, &h), QV_ERR_NOT_FOUND);
    EXPECT_EQ(QvEventOpen("x", nullptr), QV_ERR_INVALID_PARAM);
    u32 created = 0;
    EXPECT_EQ(QvEventCreate2(1, "x", &created, &h), QV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(QvEventOpen2(1, "x", &h), QV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(QvEventSet(nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvEventWait(nullptr, 0), QV_ERR_INVALID_PARAM);
    u32 notAnEvent[4] = {0x004D5458, 0, 0, 0};
    EXPECT_EQ(QvEventClose(reinterpret_cast<QvEventHandle>(notAnEvent)), QV_ERR_INVALID_HANDLE);
    EXPECT_EQ(QvEventSet(reinterpret_cast<QvEventHandle>(notAnEvent)), QV_ERR_INVALID_HANDLE);
}

TEST_F(IpcTest, UnnamedEventAndTimedWait)
{
    QvEventHandle h = nullptr;
    u32 created = 0;
    ASSERT_EQ(QvEventCreateEx(nullptr, &created, &h), QV_OK);
    EXPECT_EQ(created, 1u);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(QvEventWait(h, 50), QV_ERR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
    std::thread setter([h] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        QvEventSet(h);
    });
    EXPECT_EQ(QvEventWait(h, 10000), QV_OK);
    setter.join();
    EXPECT_EQ(QvEventClose(h), QV_OK);
}

TEST_F(IpcTest, WaitOnRemovedSetGivesResultCodeNotErrno)
{
    QvEventHandle h = nullptr;
    ASSERT_EQ(QvEventCreate("gone", &h), QV_OK);
    ASSERT_EQ(semctl(semget(static_cast<key_t>(UnixEventKey("gone")), 0, 0), 0, IPC_RMID), 0);
    EXPECT_EQ(QvEventWait(h, 100), QV_ERR_IPC_MISSING);
    EXPECT_EQ(QvEventWait(h, 0xFFFFFFFF), QV_ERR_IPC_MISSING);
    EXPECT_EQ(QvEventSet(h), QV_ERR_SYSCALL);
    EXPECT_EQ(QvEventClose(h), QV_OK);
}

TEST_F(IpcTest, EventWakesWaiterInAnotherProcess)
{
    QvEventHandle h = nullptr;
    ASSERT_EQ(QvEventCreate("wake", &h), QV_OK);
    Peer waiter;
    ASSERT_TRUE(waiter.Start({"event-wait", "wake", "20000"}));
    ASSERT_EQ(waiter.ReadLine(), "ready");
    EXPECT_EQ(QvEventSet(h), QV_OK);
    EXPECT_EQ(waiter.ReadLine(), "00000000");
    EXPECT_EQ(waiter.Wait(), 0);

    // And the other way round.
    Peer setter;
    ASSERT_TRUE(setter.Start({"event-set", "wake"}));
    EXPECT_EQ(QvEventWait(h, 20000), QV_OK);
    EXPECT_EQ(setter.Wait(), 0);
    EXPECT_EQ(QvEventClose(h), QV_OK);
}

TEST_F(IpcTest, KilledHolderGivesItsCountBack)
{
    QvEventHandle h = nullptr;
    ASSERT_EQ(QvEventCreate("held", &h), QV_OK);
    Peer holder;
    ASSERT_TRUE(holder.Start({"event-hold", "held"}));
    ASSERT_EQ(holder.ReadLine(), "ready");
    const int id = semget(static_cast<key_t>(UnixEventKey("held")), 0, 0);
    EXPECT_EQ(semctl(id, 1, GETVAL), 2);
    holder.Kill();
    holder.Wait();
    EXPECT_EQ(semctl(id, 1, GETVAL), 1);
    EXPECT_EQ(QvEventClose(h), QV_OK);
    EXPECT_FALSE(SetExists("held")) << "the last survivor's close removes the set";
}

TEST_F(IpcTest, AbandonedSetIsReplacedOnCreate)
{
    // Every holder died: the set remains with an open count of 0.
    Peer maker;
    ASSERT_TRUE(maker.Start({"event-wait", "orphan", "60000"}));
    ASSERT_EQ(maker.ReadLine(), "ready");
    maker.Kill();
    maker.Wait();
    ASSERT_TRUE(SetExists("orphan"));
    QvEventHandle h = nullptr;
    u32 created = 0;
    ASSERT_EQ(QvEventCreateEx("orphan", &created, &h), QV_OK);
    EXPECT_EQ(created, 1u);
    EXPECT_EQ(QvEventClose(h), QV_OK);
    EXPECT_FALSE(SetExists("orphan"));
}
