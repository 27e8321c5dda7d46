// Another local user (uid 65534, started through setpriv) against the
// objects of the user who runs the tests: nothing can be opened, read,
// locked, planted or pre-created.
#include <sys/ipc.h>
#include <sys/sem.h>

#include "common/QvEvent.h"
#include "common/QvMutex.h"
#include "common/QvShareMem.h"
#include "common/UnixIpc.h"
#include "ipc_test_util.h"

using ipctest::IpcTest;
using ipctest::Peer;

class OtherUser : public IpcTest {
protected:
    void SetUp() override
    {
        if (!ipctest::HaveSetpriv()) GTEST_SKIP() << "setpriv is missing: cannot act as another user";
        if (geteuid() != 0) GTEST_SKIP() << "only root can start a process as another user";
        IpcTest::SetUp();
    }

    // Runs the peer as uid 65534 and gives its exit code (the number of
    // moves that succeeded) and what it printed.
    int Attack(const std::vector<std::string>& args, std::string* said = nullptr)
    {
        Peer p;
        if (!p.Start(args, true)) return -1;
        std::string all;
        for (std::string l; !(l = p.ReadLine(10000)).empty();) all += l + "\n";
        if (said) *said = all;
        return p.Wait();
    }
};

TEST_F(OtherUser, CannotOpenReadLockOrPlantInTheDirectory)
{
    QvMutexHandle m = nullptr;
    QvShareMemHandle s = nullptr;
    QvEventHandle e = nullptr;
    ASSERT_EQ(QvMutexCreate("victim", &m), QV_OK);
    ASSERT_EQ(QvShareMemOpen("victim", 64, &s), QV_OK);
    ASSERT_EQ(QvShareMemWrite(s, 0, "secret", 6), QV_OK);
    ASSERT_EQ(QvEventCreate("victim", &e), QV_OK);

    std::string said;
    EXPECT_EQ(Attack({"attack-files", ipcDir, "shm.victim"}, &said), 0) << said;
    EXPECT_NE(said.find("refused read"), std::string::npos) << said;
    EXPECT_EQ(Attack({"attack-files", ipcDir, "mtx.victim"}, &said), 0) << said;
    EXPECT_EQ(Attack({"attack-api", "victim", "victim", "victim"}, &said), 0) << said;
    const u32 key = UnixEventKey("victim");
    EXPECT_EQ(Attack({"attack-sem", std::to_string(key)}, &said), 0) << said;
    EXPECT_FALSE(Exists(ipcDir + "/mtx.planted"));
    EXPECT_FALSE(Exists(ipcDir + "/shm.planted"));

    // Our objects are intact and still ours alone.
    ASSERT_EQ(QvMutexWait(m, 0), QV_OK);
    EXPECT_EQ(QvMutexRelease(m), QV_OK);
    char text[7] = {};
    EXPECT_EQ(QvShareMemRead(s, 0, text, 6), QV_OK);
    EXPECT_STREQ(text, "secret");
    EXPECT_EQ(QvEventClose(e), QV_OK);
    EXPECT_EQ(QvShareMemClose(s), QV_OK);
    EXPECT_EQ(QvMutexDestroy(m), QV_OK);
}

TEST_F(OtherUser, PrecreatedDirectoryOrLinkIsRefused)
{
    // The parent is open to everyone, as /dev/shm is.
    const std::string parent = base + "/open";
    ASSERT_EQ(mkdir(parent.c_str(), 01777), 0);
    chmod(parent.c_str(), 01777);
    const std::string dir = parent + "/ipc";
    WriteSettings("ipc.dir = " + dir + "\n");
    ASSERT_EQ(UnixIpcDeinit(), QV_OK) << "no registry of an earlier test of this process";

    ASSERT_EQ(Attack({"mkdir", dir}), 0);
    QvMutexHandle m = nullptr;
    EXPECT_EQ(QvMutexCreate("x", &m), QV_ERR_IPC_CREATE);
    QvShareMemHandle s = nullptr;
    EXPECT_EQ(QvShareMemOpen("x", 16, &s), QV_ERR_IPC_CREATE);
    EXPECT_EQ(QvOsCommonLibInit(), QV_ERR_NOT_INITIALIZED);
    ASSERT_EQ(rmdir(dir.c_str()), 0);

    const std::string theirs = parent + "/theirs";
    ASSERT_EQ(Attack({"mkdir", theirs}), 0);
    ASSERT_EQ(Attack({"symlink", theirs, dir}), 0);
    EXPECT_EQ(QvMutexCreate("x", &m), QV_ERR_IPC_CREATE);
    EXPECT_EQ(QvShareMemOpen("x", 16, &s), QV_ERR_IPC_CREATE);
    EXPECT_FALSE(Exists(theirs + "/mtx.x")) << "nothing made through the link";
    EXPECT_FALSE(Exists(theirs + "/shm.x"));
    WriteSettings("ipc.dir = " + ipcDir + "\n");
    ASSERT_EQ(UnixIpcInit(), QV_OK) << "started again for the tests after this one";
}

TEST_F(OtherUser, PrecreatedSemaphoreIsPassedOverAndLeftAlone)
{
    // A key learned from an earlier set of ours, taken while it was gone.
    QvEventHandle e = nullptr;
    ASSERT_EQ(QvEventCreate("bait", &e), QV_OK);
    const u32 key = UnixEventKey("bait");
    ASSERT_EQ(QvEventClose(e), QV_OK);
    Peer attacker;
    ASSERT_TRUE(attacker.Start({"precreate-sem", std::to_string(key)}, true));
    ASSERT_EQ(attacker.ReadLine(), "made");

    // The foreign set is never joined: the event lives under a fresh key.
    ASSERT_EQ(QvEventCreate("bait", &e), QV_OK);
    EXPECT_NE(UnixEventKey("bait"), key);
    const int id = semget(static_cast<key_t>(UnixEventKey("bait")), 0, 0);
    ASSERT_GE(id, 0);
    struct semid_ds ds;
    ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.sem_perm.uid, geteuid());
    EXPECT_EQ(QvEventClose(e), QV_OK);
    attacker.CloseInput();
    EXPECT_EQ(attacker.ReadLine(), "state 0 count 1") << "the foreign set was left alone";
    EXPECT_EQ(attacker.Wait(), 0);
}
