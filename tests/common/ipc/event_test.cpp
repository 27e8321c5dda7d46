// Named and unnamed events, within a process and between real processes.
#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "common/QvEvent.h"
#include "common/UnixIpc.h"
#include "ipc_test_util.h"
#include "tests/support/sem_table_full.h"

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
    EXPECT_FALSE(Exists(ipcDir + "/sem.ev")) << "and the record that named it";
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
    const u32 key = UnixEventKey("held");
    EXPECT_EQ(QvEventClose(h), QV_OK);
    EXPECT_LT(semget(static_cast<key_t>(key), 0, 0), 0) << "the last survivor's close removes the set";
    EXPECT_FALSE(Exists(ipcDir + "/sem.held"));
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

// Processes making, opening and closing one name at once: the record and
// its set come and go together, and a process holding the event always
// finds the same set by name (never a record naming a set just removed, or
// written after a closer removed it).  Nothing is left at the end.
TEST_F(IpcTest, ManyProcessesMakingAndClosingOneNameMeetOnOneSet)
{
    constexpr int kPeers = 4;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.emplace_back(new Peer);
        ASSERT_TRUE(peers.back()->Start({"event-churn", "churn", "1000"}));
        ASSERT_EQ(peers.back()->ReadLine(), "ready");
    }
    for (auto& p : peers) p->WriteLine("go");
    for (auto& p : peers) {
        EXPECT_EQ(p->ReadLine(60000), "ok");
        EXPECT_EQ(p->Wait(60000), 0);
    }
    EXPECT_FALSE(Exists(ipcDir + "/sem.churn")) << "the last close took the record";
}

// What holders that were killed leave (a set nobody holds and its record),
// and a record whose maker died before writing a key, or whose set was
// removed by hand, are removed by the next process that starts.  Records in
// use, and entries that are not records of ours, are left alone.
TEST_F(IpcTest, RecordsAndSetsOfKilledHoldersAreSweptAtTheNextStart)
{
    Peer maker;
    ASSERT_TRUE(maker.Start({"event-wait", "orphan", "60000"}));
    ASSERT_EQ(maker.ReadLine(), "ready");
    const u32 orphanKey = UnixEventKey("orphan");
    maker.Kill();
    maker.Wait();
    ASSERT_TRUE(SetExists("orphan")) << "nothing ran at the kill";

    // A key with no set under it.
    const int scratch = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    ASSERT_GE(scratch, 0);
    key_t noSet = 0;
    for (key_t k = 0x3C000001; noSet == 0; ++k)
        if (semget(k, 0, 0) < 0 && errno == ENOENT) noSet = k;
    semctl(scratch, 0, IPC_RMID);
    const auto writeRecord = [&](const std::string& name, const void* bytes, size_t n) {
        std::ofstream(ipcDir + "/" + name, std::ios::binary).write(static_cast<const char*>(bytes), n);
        chmod((ipcDir + "/" + name).c_str(), 0600);
    };
    writeRecord("sem.removed", &noSet, sizeof noSet);
    writeRecord("sem.unfinished", "", 0);
    ASSERT_EQ(mkfifo((ipcDir + "/sem.fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink((base + "/elsewhere").c_str(), (ipcDir + "/sem.link").c_str()), 0);
    QvEventHandle live = nullptr;
    ASSERT_EQ(QvEventCreate("live", &live), QV_OK);

    Peer next;
    ASSERT_TRUE(next.Start({"victim"}));
    std::string said;
    for (std::string l; !(l = next.ReadLine()).empty();) said += l + "\n";
    ASSERT_EQ(next.Wait(), 0) << said;

    EXPECT_FALSE(Exists(ipcDir + "/sem.orphan"));
    EXPECT_LT(semget(static_cast<key_t>(orphanKey), 0, 0), 0) << "the abandoned set went with its record";
    EXPECT_FALSE(Exists(ipcDir + "/sem.removed"));
    EXPECT_FALSE(Exists(ipcDir + "/sem.unfinished"));
    EXPECT_TRUE(Exists(ipcDir + "/sem.fifo"));
    EXPECT_TRUE(Exists(ipcDir + "/sem.link"));
    EXPECT_FALSE(Exists(base + "/elsewhere"));
    ASSERT_TRUE(Exists(ipcDir + "/sem.live"));
    EXPECT_EQ(UnixEventKey("live"), UnixEventKeyOf(live));
    EXPECT_EQ(QvEventSet(live), QV_OK) << "the set in use is intact";
    EXPECT_EQ(QvEventWait(live, 0), QV_OK);
    EXPECT_EQ(QvEventClose(live), QV_OK);
}

// A FIFO under a record's name (only the user or root can put one in the
// private directory) gives no event, at once: it is never opened to wait
// for a writer.
TEST_F(IpcTest, FifoUnderARecordNameGivesNoEventAndNoHang)
{
    ASSERT_EQ(UnixIpcDir(nullptr), QV_OK);
    ASSERT_EQ(mkfifo((ipcDir + "/sem.fifo").c_str(), 0600), 0);
    QvEventHandle h = nullptr;
    EXPECT_EQ(QvEventOpen("fifo", &h), QV_ERR_IPC_CREATE);
    EXPECT_EQ(QvEventCreate("fifo", &h), QV_ERR_IPC_CREATE);
    EXPECT_EQ(UnixEventKey("fifo"), 0u);
    struct stat st;
    ASSERT_EQ(lstat((ipcDir + "/sem.fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

using semtest::TableFull;

TEST_F(IpcTest, NoSetToBeHadFailsNewEventsAtOnceAndLeavesNoRecord)
{
    QvEventHandle before = nullptr;
    ASSERT_EQ(QvEventCreate("before", &before), QV_OK);
    ASSERT_EQ(QvEventCanCreate(), QV_OK);
    {
        TableFull full;
        EXPECT_EQ(QvEventCanCreate(), QV_ERR_IPC_CREATE);
        QvEventHandle h = nullptr;
        u32 created = 9;
        EXPECT_EQ(QvEventCreateEx("new", &created, &h), QV_ERR_IPC_CREATE);
        EXPECT_FALSE(Exists(ipcDir + "/sem.new")) << "no record stays behind the failure";
        EXPECT_EQ(QvEventCreateEx(nullptr, &created, &h), QV_ERR_IPC_CREATE);
        // An event that exists takes no new set: it is still joined and works.
        ASSERT_EQ(QvEventCreateEx("before", &created, &h), QV_OK);
        EXPECT_EQ(created, 0u);
        EXPECT_EQ(QvEventSet(h), QV_OK);
        EXPECT_EQ(QvEventWait(before, 0), QV_OK);
        EXPECT_EQ(QvEventClose(h), QV_OK);
    }
    EXPECT_EQ(QvEventCanCreate(), QV_OK) << "room again once sets are freed";
    QvEventHandle h = nullptr;
    EXPECT_EQ(QvEventCreate("new", &h), QV_OK);
    EXPECT_EQ(QvEventClose(h), QV_OK);
    EXPECT_EQ(QvEventClose(before), QV_OK);
}
