// Per-process registry records ("qv.<hash>.<pid>") left behind by processes
// that ended without detaching are swept when a process starts its registry:
// by pid and start time, never the record of a live process.  An entry under
// a record's name that is not a record of ours is stepped around.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "tests/support/spawn.h"
#include "common/UnixIpc.h"
#include "ipc_test_util.h"

using ipctest::IpcTest;
using ipctest::Peer;

namespace {

// A record as the registry writes it: tag, state (1 in use), count, lock
// word, registry address, pid, incarnation.
void WriteRecord(const std::string& path, i32 pid, u32 incarnation)
{
    u8 rec[32] = {};
    const u32 tag = 0x53484400, state = 1, count = 1;
    memcpy(rec + 0, &tag, 4);
    memcpy(rec + 4, &state, 4);
    memcpy(rec + 8, &count, 4);
    memcpy(rec + 24, &pid, 4);
    memcpy(rec + 28, &incarnation, 4);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(rec), sizeof rec);
    chmod(path.c_str(), 0600);
}

pid_t DeadPid()
{
    const pid_t pid = testspawn::Spawn({"/bin/true"});
    testspawn::Wait(pid);
    return pid;
}

std::vector<std::string> Records(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (strncmp(e->d_name, "qv.", 3) == 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST_F(IpcTest, StaleRecordsAreSweptLiveOnesKept)
{
    ASSERT_EQ(UnixIpcDir(nullptr), QV_OK);
    // A live process of ours with its own record.
    Peer live;
    ASSERT_TRUE(live.Start({"mutex-hold", "keep"}));
    ASSERT_EQ(live.ReadLine(), "held");
    const std::vector<std::string> before = Records(ipcDir);

    const std::string dead = "qv.0badc0de." + std::to_string(DeadPid());
    WriteRecord(ipcDir + "/" + dead, 0, 7);
    // One that took a later name (past an entry that was not its own).
    const std::string deadLater = "qv.0badc0de." + std::to_string(DeadPid()) + ".1";
    WriteRecord(ipcDir + "/" + deadLater, 0, 7);
    // Not a record's name, though it begins as one.
    const std::string notAName = "qv.0badc0de." + std::to_string(DeadPid()) + ".x";
    WriteRecord(ipcDir + "/" + notAName, 0, 7);
    // The live peer's pid, but another incarnation: an earlier process that
    // had the same pid.
    const std::string reused = "qv.0badc0de." + std::to_string(live.pid());
    WriteRecord(ipcDir + "/" + reused, live.pid(), 12345);
    // Being written by a live process (no tag yet): left alone.
    const std::string young = "qv.00000001." + std::to_string(live.pid());
    std::ofstream(ipcDir + "/" + young) << "";
    // Not a record name at all.
    std::ofstream(ipcDir + "/qv.notes") << "x";

    Peer starter;
    ASSERT_TRUE(starter.Start({"victim"}));
    std::string said;
    for (std::string l; !(l = starter.ReadLine()).empty();) said += l + "\n";
    ASSERT_EQ(starter.Wait(), 0) << said;

    const std::vector<std::string> after = Records(ipcDir);
    auto has = [&](const std::string& n) { return std::find(after.begin(), after.end(), n) != after.end(); };
    EXPECT_FALSE(has(dead));
    EXPECT_FALSE(has(deadLater));
    EXPECT_TRUE(has(notAName));
    EXPECT_FALSE(has(reused));
    EXPECT_TRUE(has(young));
    EXPECT_TRUE(has("qv.notes"));
    for (const std::string& n : before) EXPECT_TRUE(has(n)) << n << " belongs to a live process";
    EXPECT_FALSE(before.empty());
}

// What only the user or root can put in the private directory under the
// name of a process's registry record: a link, a FIFO, a directory, another
// owner's file.  The process still starts (its record takes another name),
// and neither it nor the sweep of a later process touches the entry, or
// what a link points to.
TEST_F(IpcTest, EntryThatIsNotOursAtTheNextProcessesRecordNameIsSteppedAround)
{
    ASSERT_EQ(UnixIpcDir(nullptr), QV_OK);
    const std::string target = base + "/target";
    const std::string kept = "kept as it was";
    auto content = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const struct {
        const char* what;
        bool rootOnly;
        std::function<bool(const std::string&)> plant;
        std::function<bool(const std::string&)> intact;
    } cases[] = {
        {"a link", false, [&](const std::string& p) { return symlink(target.c_str(), p.c_str()) == 0; },
         [&](const std::string& p) {
             char to[4096] = {};
             return readlink(p.c_str(), to, sizeof to - 1) > 0 && target == to && content(target) == kept;
         }},
        {"a FIFO", false, [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; },
         [](const std::string& p) {
             struct stat st;
             return lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
         }},
        {"a directory", false,
         [&](const std::string& p) {
             if (mkdir(p.c_str(), 0700) != 0) return false;
             std::ofstream(p + "/inside") << kept;
             return true;
         },
         [&](const std::string& p) { return content(p + "/inside") == kept; }},
        {"another owner's file", true,
         [&](const std::string& p) {
             std::ofstream(p) << kept;
             return chown(p.c_str(), 65534, 65534) == 0;
         },
         [&](const std::string& p) {
             struct stat st;
             return lstat(p.c_str(), &st) == 0 && st.st_uid == 65534 && content(p) == kept;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rootOnly && geteuid() != 0) continue;  // only root can give a file away
        std::ofstream(target) << kept;
        Peer victim;
        ASSERT_TRUE(victim.Start({"victim-on-cue"}));
        const std::string said = victim.ReadLine();
        ASSERT_EQ(said.rfind("pid ", 0), 0u) << said;
        const std::string pid = said.substr(4);
        char exe[4096] = {};
        ASSERT_GT(readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1), 0);
        char name[64];
        snprintf(name, sizeof name, "qv.%08x.%s", UnixName2Key(0, exe), pid.c_str());
        const std::string entry = ipcDir + "/" + name;
        ASSERT_TRUE(c.plant(entry));
        victim.WriteLine("go");
        std::string all;
        for (std::string l; !(l = victim.ReadLine()).empty();) all += l + "\n";
        EXPECT_EQ(victim.Wait(), 0) << all;
        EXPECT_NE(all.find("init 00000000"), std::string::npos) << all;
        EXPECT_TRUE(c.intact(entry));
        const std::vector<std::string> left = Records(ipcDir);
        EXPECT_EQ(std::count_if(left.begin(), left.end(),
                                [&](const std::string& n) { return n.rfind(std::string(name) + ".", 0) == 0; }),
                  0)
            << "the record it used went at its stop";

        // A later start sweeps what dead processes left: not this.
        Peer next;
        ASSERT_TRUE(next.Start({"victim"}));
        all.clear();
        for (std::string l; !(l = next.ReadLine()).empty();) all += l + "\n";
        EXPECT_EQ(next.Wait(), 0) << all;
        EXPECT_TRUE(c.intact(entry));
        // Cleared by the test (unlink, rmdir: never recursively).
        unlink((entry + "/inside").c_str());
        if (unlink(entry.c_str()) != 0) rmdir(entry.c_str());
        unlink(target.c_str());
    }
}
