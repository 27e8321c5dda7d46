// Another local user trying to switch the IPC layer off for a victim: by
// making the victim's default directory first, or by taking the victim's
// semaphore keys first.  The victim must keep working.  The users are real:
// one made for the test with useradd (removed afterwards), one the system's
// uid 65534.
#include <sys/ipc.h>
#include <sys/sem.h>

#include <algorithm>
#include <fstream>
#include <sstream>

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
    // The squatter takes keys with sets closed to everyone else.
    bool Squat(Peer& p, const std::vector<u32>& keys)
    {
        std::vector<std::string> args = {"precreate-sem-private"};
        for (u32 k : keys) args.push_back(std::to_string(k));
        return p.StartWith(Peer::AsUser(squatter.uid(), squatter.gid()), args) && p.ReadLine() == "made";
    }
    // One exchange on channel name between a server and a client process
    // of ours; the keys of our sets the system's table shows meanwhile.
    void Dialog(const std::string& name, std::vector<u32>* seen = nullptr)
    {
        Peer server;
        ASSERT_TRUE(server.Start({"chan-server", name}));
        ASSERT_EQ(server.ReadLine(), "serving");
        Peer client;
        ASSERT_TRUE(client.Start({"chan-client", name, "5", "squat"}));
        EXPECT_EQ(client.ReadLine(), "ok 5");
        EXPECT_EQ(client.Wait(), 0);
        if (seen) *seen = OurKeysInTable(name);
        server.CloseInput();
        EXPECT_EQ(server.Wait(), 0);
    }
    // What any user reads in /proc/sysvipc/sem: every set's key and owner.
    // Only the sets of this channel's events are kept (tests beside this
    // one have sets of the same uid).
    std::vector<u32> OurKeysInTable(const std::string& name)
    {
        std::vector<u32> mine;
        for (const char* ev : {"_Event_Request", "_Event_Response", "_Event_Connected"})
            mine.push_back(UnixEventKey((name + ev).c_str()));
        std::vector<u32> seen;
        std::ifstream table("/proc/sysvipc/sem");
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            long long key = 0, semid = 0, perms = 0, nsems = 0, uid = 0;
            if (!(fields >> key >> semid >> perms >> nsems >> uid) || uid != static_cast<long long>(geteuid()))
                continue;
            for (u32 k : mine)
                if (k != 0 && static_cast<long long>(k) == key) seen.push_back(k);
        }
        return seen;
    }
    testuser::TempUser squatter;
};

TEST_F(SquattedKeys, KeyRecordIsPrivateAndRefusedWhenNotOurs)
{
    QvEventHandle e = nullptr;
    ASSERT_EQ(QvEventCreate("bait", &e), QV_OK);
    const u32 k0 = UnixEventKey("bait");
    ASSERT_NE(k0, 0u);
    QvEventHandle again = nullptr;
    ASSERT_EQ(QvEventCreate("bait", &again), QV_OK);
    EXPECT_EQ(UnixEventKey("bait"), k0) << "a set in use keeps its key";
    EXPECT_EQ(QvEventClose(again), QV_OK);
    struct stat st;
    ASSERT_EQ(lstat((ipcDir + "/sem.bait").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(QvEventClose(e), QV_OK);
    EXPECT_FALSE(Exists(ipcDir + "/sem.bait")) << "the record goes with its set";

    // A record that another user could have prepared (a link, or a file
    // open to others) gives no event rather than one under a planted key.
    ASSERT_EQ(symlink((base + "/planted").c_str(), (ipcDir + "/sem.bait").c_str()), 0);
    EXPECT_EQ(QvEventCreate("bait", &e), QV_ERR_IPC_CREATE);
    EXPECT_EQ(QvEventOpen("bait", &e), QV_ERR_IPC_CREATE);
    ASSERT_EQ(unlink((ipcDir + "/sem.bait").c_str()), 0);
    std::ofstream(ipcDir + "/sem.bait") << "abcd";
    ASSERT_EQ(chmod((ipcDir + "/sem.bait").c_str(), 0644), 0);
    EXPECT_EQ(QvEventCreate("bait", &e), QV_ERR_IPC_CREATE);
    struct stat planted;
    EXPECT_NE(lstat((base + "/planted").c_str(), &planted), 0) << "nothing made through the link";
}

// The attack of record: another user watches the system's table during one
// dialog, and once our sets are gone takes every key it saw with sets that
// we may not even inspect.  It need not stay: its sets outlive it.
TEST_F(SquattedKeys, LearnedKeysSquattedClosedDoNotStopLaterDialogs)
{
    const std::string name = "chan";
    std::vector<u32> learned;
    ASSERT_NO_FATAL_FAILURE(Dialog(name, &learned));
    ASSERT_EQ(learned.size(), 3u) << "the three events of the channel are in the table";
    Peer attacker;
    ASSERT_TRUE(Squat(attacker, learned));

    for (int round = 0; round < 3; ++round) {
        std::vector<u32> now;
        ASSERT_NO_FATAL_FAILURE(Dialog(name, &now));
        ASSERT_EQ(now.size(), 3u);
        for (u32 k : now)
            EXPECT_EQ(std::count(learned.begin(), learned.end(), k), 0) << "a squatted key in use: " << k;
    }

    // Events made and opened in this process pass the squatted keys too.
    QvEventHandle made = nullptr, opened = nullptr;
    ASSERT_EQ(QvEventCreate((name + "_Event_Request").c_str(), &made), QV_OK);
    ASSERT_EQ(QvEventOpen((name + "_Event_Request").c_str(), &opened), QV_OK);
    ASSERT_EQ(QvEventSet(opened), QV_OK);
    EXPECT_EQ(QvEventWait(made, 0), QV_OK);
    EXPECT_EQ(QvEventClose(opened), QV_OK);
    EXPECT_EQ(QvEventClose(made), QV_OK);

    attacker.CloseInput();
    for (size_t i = 0; i < learned.size(); ++i)
        EXPECT_EQ(attacker.ReadLine(), "state 0 count 1") << "the foreign sets were left alone";
    EXPECT_EQ(attacker.Wait(), 0);
}

TEST_F(SquattedKeys, KeyTakenWhileOurSetIsInUseIsNeverJoined)
{
    // The squatter cannot take a key while our set holds it; the record of a
    // set of ours that another process removed behind our back points at a
    // key the squatter took meanwhile: a new event is made elsewhere.
    QvEventHandle e = nullptr;
    ASSERT_EQ(QvEventCreate("all", &e), QV_OK);
    const u32 key = UnixEventKey("all");
    Peer early;
    ASSERT_TRUE(early.StartWith(Peer::AsUser(squatter.uid(), squatter.gid()),
                                {"precreate-sem-private", std::to_string(key)}));
    EXPECT_EQ(early.ReadLine(), "cannot");
    EXPECT_EQ(early.Wait(), 2);
    ASSERT_EQ(semctl(semget(static_cast<key_t>(key), 0, 0), 0, IPC_RMID), 0);
    Peer attacker;
    ASSERT_TRUE(Squat(attacker, {key}));
    QvEventHandle e2 = nullptr;
    EXPECT_EQ(QvEventOpen("all", &e2), QV_ERR_IPC_CREATE) << "the squatter's set is not ours to open";
    ASSERT_EQ(QvEventCreate("all", &e2), QV_OK);
    EXPECT_NE(UnixEventKey("all"), key);
    EXPECT_EQ(QvEventClose(e2), QV_OK);
    EXPECT_EQ(QvEventClose(e), QV_OK);
    attacker.CloseInput();
    EXPECT_EQ(attacker.ReadLine(), "state 0 count 1");
    EXPECT_EQ(attacker.Wait(), 0);
}
