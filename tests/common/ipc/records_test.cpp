// Per-process registry records ("qv.<hash>.<pid>") left behind by processes
// that ended without detaching are swept when a process starts its registry:
// by pid and start time, never the record of a live process.
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>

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
    EXPECT_FALSE(has(reused));
    EXPECT_TRUE(has(young));
    EXPECT_TRUE(has("qv.notes"));
    for (const std::string& n : before) EXPECT_TRUE(has(n)) << n << " belongs to a live process";
    EXPECT_FALSE(before.empty());
}
