// Start and stop of the runtime's IPC as other processes see them: the
// marker file, the per-process registry record, what a killed process leaves
// and who clears it, a child of fork, and the directory checked again for
// every object made after the start.
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "common/QvShareMem.h"
#include "common/UnixIpc.h"
#include "ipc_test_util.h"

using ipctest::IpcTest;
using ipctest::RuntimeCopy;
using ipctest::Peer;

namespace {

constexpr const char* kMarker = "{8A2004A0-F603-4236-A2AB-66-MXProject}";

// "started <record path>" from a runtime-hold peer: the record path.
std::string StartedRecord(Peer& peer)
{
    const std::string line = peer.ReadLine();
    return line.rfind("started /", 0) == 0 ? line.substr(8) : "";
}

// What a process that opens the marker without a size gets: "1 " while some
// process has the runtime started (it holds the one-byte block), an error
// code when none has.
std::string MarkerSeenByAnotherProcess()
{
    Peer reader;
    if (!reader.Start({"shm-read", kMarker})) return "no peer";
    const std::string line = reader.ReadLine();
    reader.Wait();
    return line;
}

}  // namespace

TEST_F(IpcTest, MarkerStaysWhileAnyProcessHasTheRuntimeStarted)
{
    const std::string marker = ipcDir + "/shm." + kMarker;
    Peer holder;
    ASSERT_TRUE(holder.Start({"runtime-hold"}));
    const std::string record = StartedRecord(holder);
    ASSERT_FALSE(record.empty());
    EXPECT_TRUE(Exists(record));
    EXPECT_TRUE(Exists(marker));
    EXPECT_EQ(MarkerSeenByAnotherProcess(), "1 ") << "a third process finds the marker held";

    // This process starts and stops too: the marker stays for the other one.
    ASSERT_EQ(QvOsCommonLibInit(), QV_OK);
    EXPECT_EQ(QvOsCommonLibFinal(), QV_OK);
    EXPECT_TRUE(Exists(marker));
    EXPECT_EQ(MarkerSeenByAnotherProcess(), "1 ");

    holder.CloseInput();
    EXPECT_EQ(holder.ReadLine(), "stopped 00000000");
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_FALSE(Exists(marker)) << "the last stop removes the marker";
    EXPECT_FALSE(Exists(record));
    EXPECT_NE(MarkerSeenByAnotherProcess(), "1 ");
    ASSERT_EQ(UnixIpcInit(), QV_OK) << "started again for the tests after this one";
}

// A process killed while started leaves its record and an abandoned marker;
// the next process that starts sweeps the record, takes the marker over and,
// being the last, removes it at its stop.
TEST_F(IpcTest, WhatAKilledProcessLeftIsClearedByTheNextStart)
{
    const std::string marker = ipcDir + "/shm." + kMarker;
    Peer killed;
    ASSERT_TRUE(killed.Start({"runtime-hold"}));
    const std::string record = StartedRecord(killed);
    ASSERT_FALSE(record.empty());
    killed.Kill();
    EXPECT_EQ(killed.Wait(), 128 + SIGKILL);
    EXPECT_TRUE(Exists(record)) << "nothing ran at the kill";
    EXPECT_TRUE(Exists(marker));
    EXPECT_NE(MarkerSeenByAnotherProcess(), "1 ") << "an abandoned marker is not held";

    Peer next;
    ASSERT_TRUE(next.Start({"victim"}));
    std::string said;
    for (std::string l; !(l = next.ReadLine()).empty();) said += l + "\n";
    ASSERT_EQ(next.Wait(), 0) << said;
    EXPECT_FALSE(Exists(record));
    EXPECT_FALSE(Exists(marker));
}

// A child of fork names its record after its own pid and incarnation, not
// the parent's it inherited, and removes only its own at its stop.
TEST_F(IpcTest, ChildOfForkStartsUnderItsOwnRecord)
{
    ASSERT_EQ(UnixIpcDeinit(), QV_OK) << "the registry of earlier tests goes first";
    ASSERT_EQ(UnixIpcInit(), QV_OK);
    char parentRecord[4096];
    ASSERT_NE(GetSHDataName(parentRecord, sizeof parentRecord), nullptr);
    ASSERT_TRUE(Exists(parentRecord));
    char path[4096];
    ASSERT_NE(FileName2Path("forked", QV_IPC_FILE_SHM, path, sizeof path), nullptr);

    // The child _exits with the number of the first step that failed.
    const pid_t child = fork();
    if (child == 0) {
        u32 created = 0;
        BlkFileInfoTag* info = FileOpen(path, 8, false, &created);
        if (!info) _exit(1);
        char own[4096];
        if (!GetSHDataName(own, sizeof own)) _exit(2);
        const std::string suffix = "." + std::to_string(getpid());
        const std::string name = own;
        if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            _exit(3);
        struct stat st;
        if (lstat(own, &st) != 0) _exit(4);
        if (FileClose(info) != QV_OK) _exit(5);
        if (UnixIpcDeinit() != QV_OK) _exit(6);
        if (lstat(own, &st) == 0) _exit(7);
        if (lstat(parentRecord, &st) != 0) _exit(8);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step of the child that failed";
    EXPECT_TRUE(Exists(parentRecord)) << "the parent's record is the parent's";
    EXPECT_EQ(UnixIpcDeinit(), QV_OK);
    EXPECT_FALSE(Exists(parentRecord));
    ASSERT_EQ(UnixIpcInit(), QV_OK) << "started again for the tests after this one";
}

// The directory is looked at again for every object: one that became too
// open is narrowed, one that was replaced by a link is refused, one that
// was removed is made again.
TEST_F(IpcTest, DirectoryChangedAfterTheStartIsCheckedAgain)
{
    ASSERT_EQ(QvOsCommonLibInit(), QV_OK);
    QvShareMemHandle a = nullptr;
    ASSERT_EQ(QvShareMemOpen("a", 8, &a), QV_OK);
    ASSERT_EQ(QvShareMemClose(a), QV_OK);

    ASSERT_EQ(chmod(ipcDir.c_str(), 0755), 0);
    ASSERT_EQ(QvShareMemOpen("a", 8, &a), QV_OK);
    struct stat st;
    ASSERT_EQ(lstat(ipcDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(QvShareMemClose(a), QV_OK);

    const std::string real = base + "/real";
    ASSERT_EQ(rename(ipcDir.c_str(), real.c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), ipcDir.c_str()), 0);
    EXPECT_EQ(QvShareMemOpen("b", 8, &a), QV_ERR_IPC_CREATE);
    EXPECT_FALSE(Exists(real + "/shm.b")) << "nothing is made through the link";
    ASSERT_EQ(unlink(ipcDir.c_str()), 0);
    ASSERT_EQ(rename(real.c_str(), ipcDir.c_str()), 0);

    // Made again when gone (the registry's own files go with it; the runtime
    // still works on its in-process records).
    ASSERT_EQ(system(("rm -rf '" + ipcDir + "'").c_str()), 0);
    ASSERT_EQ(QvShareMemOpen("c", 8, &a), QV_OK);
    ASSERT_EQ(lstat(ipcDir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(Exists(ipcDir + "/shm.c"));
    ASSERT_EQ(QvShareMemClose(a), QV_OK);
    EXPECT_EQ(QvOsCommonLibFinal(), QV_OK);
    ASSERT_EQ(UnixIpcInit(), QV_OK) << "started again for the tests after this one";
}

// Copies of the runtime in one process (a tool and the token library it
// loads) that start and stop at the same moment still meet on one registry,
// so the process keeps one descriptor per lock file, and the last stop
// removes the record.
TEST_F(IpcTest, RuntimeCopiesStartingAtOnceShareOneRegistry)
{
    RuntimeCopy copy;
    ASSERT_TRUE(copy.Loaded()) << dlerror();
    ASSERT_EQ(UnixIpcDeinit(), QV_OK) << "the registry of earlier tests goes first";
    char record[4096], path[4096];
    ASSERT_NE(GetSHDataName(record, sizeof record), nullptr);
    ASSERT_NE(FileName2Path("met", QV_IPC_FILE_SHM, path, sizeof path), nullptr);

    for (int round = 0; round < 30; ++round) {
        QvErrorCode mineRc = QV_ERR_GENERIC, theirsRc = QV_ERR_GENERIC;
        std::thread a([&] { mineRc = UnixIpcInit(); });
        std::thread b([&] { theirsRc = copy.init(); });
        a.join();
        b.join();
        ASSERT_EQ(mineRc, QV_OK) << round;
        ASSERT_EQ(theirsRc, QV_OK) << round;
        EXPECT_TRUE(Exists(record)) << round;
        u32 created = 0;
        BlkFileInfoTag* mine = FileOpen(path, 3, false, &created);
        ASSERT_NE(mine, nullptr) << round;
        void* theirs = copy.open(path, 0, &created);
        EXPECT_EQ(theirs, mine) << "one registry, round " << round;
        if (theirs) {
            EXPECT_EQ(copy.close(theirs), QV_OK);
        }
        EXPECT_EQ(FileClose(mine), QV_OK);

        std::thread c([&] { mineRc = UnixIpcDeinit(); });
        std::thread d([&] { theirsRc = copy.deinit(); });
        c.join();
        d.join();
        EXPECT_EQ(mineRc, QV_OK) << round;
        EXPECT_EQ(theirsRc, QV_OK) << round;
        EXPECT_FALSE(Exists(record)) << "the last stop removes it, round " << round;
    }
    copy.Unload();
    ASSERT_EQ(UnixIpcInit(), QV_OK) << "started again for the tests after this one";
}
