// Another local user trying to switch the IPC layer off for a victim: by
// making the victim's default directory first, or by taking the victim's
// semaphore keys first.  The victim must keep working.  The users are real:
// one made for the test with useradd (removed afterwards), one the system's
// uid 65534.
#include <sys/ipc.h>
#include <sys/sem.h>

#include <fstream>

#include "common/QvCommunication.h"
#include "common/QvEvent.h"
#include "common/UnixIpc.h"
#include "ipc_test_util.h"
#include "tests/support/temp_user.h"

using ipctest::IpcTest;
using ipctest::Peer;

namespace {

std::string ReadAll(Peer& p)
{
    std::string all;
    for (std::string l; !(l = p.ReadLine(20000)).empty();) all += l + "\n";
    return all;
}

}  // namespace

// Where the directory lands without the setting, seen from this process.
class DefaultDir : public IpcTest {
protected:
    void SetUp() override
    {
        IpcTest::SetUp();
        WriteSettings("# no ipc.dir\n");
        const char* xdg = getenv("XDG_RUNTIME_DIR");
        if (xdg) savedXdg_ = xdg, hadXdg_ = true;
    }
    void TearDown() override
    {
        if (hadXdg_) setenv("XDG_RUNTIME_DIR", savedXdg_.c_str(), 1);
        else unsetenv("XDG_RUNTIME_DIR");
        IpcTest::TearDown();
    }
    std::string savedXdg_;
    bool hadXdg_ = false;
};

TEST_F(DefaultDir, RuntimeDirectoryOfOurOwnIsUsed)
{
    const std::string run = base + "/run";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", (run + "/").c_str(), 1);
    EXPECT_EQ(UnixIpcDefaultDir(), run + "/com.quorv.ipc/");
    char buf[4096];
    ASSERT_NE(FileName2Path("x", QV_IPC_FILE_MUTEX, buf, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), run + "/com.quorv.ipc/mtx.x");
    struct stat st;
    ASSERT_EQ(lstat((run + "/com.quorv.ipc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DefaultDir, RuntimeDirectoryThatIsNotPrivatelyOursIsPassedOver)
{
    // Open to others, another user's, a link to our own, relative: none is
    // a place that no one else could have prepared.
    const std::string open = base + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    chmod(open.c_str(), 0755);
    const std::string theirs = base + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    const std::string mine = base + "/mine";
    ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
    const std::string link = base + "/link";
    ASSERT_EQ(symlink(mine.c_str(), link.c_str()), 0);
    for (const std::string& bad : {open, theirs, link, std::string("relative")}) {
        setenv("XDG_RUNTIME_DIR", bad.c_str(), 1);
        const std::string got = UnixIpcDefaultDir();
        EXPECT_EQ(got.rfind(bad, 0), std::string::npos) << bad << " gave " << got;
        if (geteuid() == 0) {
            EXPECT_EQ(got.rfind("/dev/shm/", 0), std::string::npos) << "root has a closed place of its own: " << got;
        }
    }
}

// The victim is a user made for the test; the squatter is uid 65534.
class SquattedDir : public IpcTest {
protected:
    void SetUp() override
    {
        if (!testuser::CanMakeUsers()) GTEST_SKIP() << "needs root, useradd and setpriv to act as other users";
        IpcTest::SetUp();
        home = base + "/home";
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_TRUE(victim.Make(home)) << "useradd failed";
        ASSERT_EQ(chown(home.c_str(), victim.uid(), victim.gid()), 0);
        run = base + "/run";
        ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
        ASSERT_EQ(chown(run.c_str(), victim.uid(), victim.gid()), 0);
        // The victim's settings name no directory.
        victimSettings = base + "/victim-settings";
        std::ofstream(victimSettings) << "# defaults\n";
        chmod(victimSettings.c_str(), 0644);
        squat = "/dev/shm/com.quorv.ipc-" + std::to_string(victim.uid());
    }
    void TearDown() override
    {
        // The squatter's directory and link go whatever the test saw.
        if (!squat.empty()) {
            unlink(squat.c_str());
            rmdir(squat.c_str());
        }
        victim.Remove();
        IpcTest::TearDown();
    }

    // Runs the victim's IPC steps as the victim; xdg "" leaves the variable out.
    int RunVictim(const std::string& xdg, std::string* said)
    {
        std::vector<std::string> launcher = {"/usr/bin/env", "-u", "XDG_RUNTIME_DIR",
                                             "TOKENP11_SETTINGS=" + victimSettings};
        if (!xdg.empty()) launcher.push_back("XDG_RUNTIME_DIR=" + xdg);
        for (const std::string& a : Peer::AsUser(victim.uid(), victim.gid())) launcher.push_back(a);
        Peer p;
        if (!p.StartWith(launcher, {"victim"})) return -1;
        *said = ReadAll(p);
        return p.Wait();
    }

    testuser::TempUser victim;
    std::string home, run, victimSettings, squat;
};

TEST_F(SquattedDir, VictimStillWorksWithAndWithoutRuntimeDirectory)
{
    // The old default, made first by another user, and a link beside it.
    {
        Peer maker;
        ASSERT_TRUE(maker.StartWith(Peer::AsUser(65534, 65534), {"mkdir", squat}));
        ASSERT_EQ(maker.Wait(), 0);
    }
    struct stat st;
    ASSERT_EQ(lstat(squat.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 65534u);

    std::string said;
    EXPECT_EQ(RunVictim(run, &said), 0) << said;
    EXPECT_NE(said.find("dir 00000000 " + run + "/com.quorv.ipc/"), std::string::npos) << said;

    // No runtime directory (cron, su): the home directory, never the
    // squatted name.
    EXPECT_EQ(RunVictim("", &said), 0) << said;
    EXPECT_NE(said.find("dir 00000000 " + home + "/.cache/com.quorv.ipc/"), std::string::npos) << said;

    // A runtime directory that the squatter made and pointed us at.
    const std::string foreignRun = base + "/foreign-run";
    ASSERT_EQ(mkdir(foreignRun.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreignRun.c_str(), 65534, 65534), 0);
    EXPECT_EQ(RunVictim(foreignRun, &said), 0) << said;
    EXPECT_NE(said.find("dir 00000000 " + home + "/.cache/com.quorv.ipc/"), std::string::npos) << said;

    ASSERT_EQ(lstat((home + "/.cache/com.quorv.ipc").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, victim.uid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The squatter is a user made for the test; the victim is this process.
class SquattedKeys : public IpcTest {
protected:
    void SetUp() override
    {
        if (!testuser::CanMakeUsers()) GTEST_SKIP() << "needs root, useradd and setpriv to act as another user";
        IpcTest::SetUp();
        ASSERT_TRUE(squatter.Make(base)) << "useradd failed";
    }
    void TearDown() override
    {
        squatter.Remove();
        IpcTest::TearDown();
    }
    bool Squat(Peer& p, const std::vector<u32>& keys)
    {
        std::vector<std::string> args = {"precreate-sem"};
        for (u32 k : keys) args.push_back(std::to_string(k));
        return p.StartWith(Peer::AsUser(squatter.uid(), squatter.gid()), args) && p.ReadLine() == "made";
    }
    testuser::TempUser squatter;
};

TEST_F(SquattedKeys, SaltIsPrivateAndKeysFollowIt)
{
    const u32 k0 = UnixIpcKey(QV_IPC_KEY_EVENT, "bait");
    ASSERT_NE(k0, 0u);
    EXPECT_EQ(UnixIpcKey(QV_IPC_KEY_EVENT, "bait"), k0) << "stable within one directory";
    EXPECT_NE(UnixIpcKey(QV_IPC_KEY_EVENT, "bait", 1), k0);
    EXPECT_EQ(UnixIpcKey(QV_IPC_KEY_EVENT, "bait", QV_IPC_KEY_CANDIDATES), 0u);
    EXPECT_EQ(UnixIpcKey(QV_IPC_KEY_EVENT, ""), 0u);
    struct stat st;
    ASSERT_EQ(lstat((ipcDir + "/ipc.salt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    // Another directory has another salt, hence other keys.
    WriteSettings("ipc.dir = " + base + "/other\n");
    EXPECT_NE(UnixIpcKey(QV_IPC_KEY_EVENT, "bait"), k0);

    // A salt file that is not what we wrote gives no key at all rather
    // than a guessable one.
    WriteSettings("ipc.dir = " + ipcDir + "\n");
    ASSERT_EQ(truncate((ipcDir + "/ipc.salt").c_str(), 4), 0);
    EXPECT_EQ(UnixIpcKey(QV_IPC_KEY_EVENT, "bait"), 0u);
    QvEventHandle e = nullptr;
    EXPECT_EQ(QvEventCreate("bait", &e), QV_ERR_IPC_CREATE);
}

TEST_F(SquattedKeys, VictimPassesOverLearnedKeysAndLeavesThemAlone)
{
    // A squatter who read our first keys from the system's table takes them
    // while the sets are gone.
    const std::string name = "chan_Event_Request";
    Peer attacker;
    ASSERT_TRUE(Squat(attacker, {UnixIpcKey(QV_IPC_KEY_EVENT, name.c_str(), 0),
                                 UnixIpcKey(QV_IPC_KEY_EVENT, name.c_str(), 1)}));

    QvEventHandle made = nullptr, opened = nullptr;
    u32 created = 0;
    ASSERT_EQ(QvEventCreateEx(name.c_str(), &created, &made), QV_OK);
    EXPECT_EQ(created, 1u);
    ASSERT_EQ(QvEventOpen(name.c_str(), &opened), QV_OK);
    ASSERT_EQ(QvEventSet(opened), QV_OK);
    EXPECT_EQ(QvEventWait(made, 0), QV_OK);
    const int id = semget(static_cast<key_t>(UnixIpcKey(QV_IPC_KEY_EVENT, name.c_str(), 2)), 0, 0);
    ASSERT_GE(id, 0) << "made under the third key";
    struct semid_ds ds;
    ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.uid, geteuid());
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);

    // A whole channel (three events and a shared memory) comes up too.
    std::string said;
    Peer server;
    ASSERT_TRUE(server.Start({"chan-server", "chan"}));
    ASSERT_EQ(server.ReadLine(), "serving");
    Peer client;
    ASSERT_TRUE(client.Start({"chan-client", "chan", "20", "squat"}));
    EXPECT_EQ(client.ReadLine(), "ok 20");
    EXPECT_EQ(client.Wait(), 0);
    server.CloseInput();
    EXPECT_EQ(server.Wait(), 0);

    EXPECT_EQ(QvEventClose(opened), QV_OK);
    EXPECT_EQ(QvEventClose(made), QV_OK);
    attacker.CloseInput();
    EXPECT_EQ(attacker.ReadLine(), "state 0 count 1") << "the foreign sets were left alone";
    EXPECT_EQ(attacker.ReadLine(), "state 0 count 1");
    EXPECT_EQ(attacker.Wait(), 0);
}

TEST_F(SquattedKeys, EveryKeyTakenGivesAClearErrorNotAHang)
{
    std::vector<u32> keys;
    for (u32 i = 0; i < QV_IPC_KEY_CANDIDATES; ++i) keys.push_back(UnixIpcKey(QV_IPC_KEY_EVENT, "all", i));
    Peer attacker;
    ASSERT_TRUE(Squat(attacker, keys));
    QvEventHandle e = nullptr;
    EXPECT_EQ(QvEventCreate("all", &e), QV_ERR_IPC_CREATE);
    EXPECT_EQ(QvEventOpen("all", &e), QV_ERR_IPC_CREATE);
    attacker.CloseInput();
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(attacker.ReadLine(), "state 0 count 1");
    EXPECT_EQ(attacker.Wait(), 0);
}
