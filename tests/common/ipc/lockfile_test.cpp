// Names, the private IPC directory, lock files and the per-process registry.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "common/QvEvent.h"
#include "common/QvShareMem.h"
#include "common/UnixIpc.h"
#include "ipc_test_util.h"

using ipctest::IpcTest;
using ipctest::RuntimeCopy;

// Checks how names become keys and paths, which IPC directories are accepted, how lock files are
// opened, shared and removed, and how runtime copies in one process find one registry. The fixture
// points the settings at a fresh directory, and the calls look that directory up again after each
// reload, so paths and event keys follow the settings in force. FileOpen and FileClose work on
// counted records held in the process's registry, which outlives a single test. Tests that stop
// the runtime therefore call UnixIpcInit again as their last step, or later tests would run
// without it.
TEST(IpcNames, KeyHashKnownValues)
{
    EXPECT_EQ(UnixName2Key(QV_IPC_KEY_EVENT, "abc"), 0x732C78C1u);
    EXPECT_EQ(UnixName2Key(0, "abc"), 0x001998F2u);
    // Empty and null names both give 0, the value UnixEventKey also returns when there is no key.
    EXPECT_EQ(UnixName2Key(QV_IPC_KEY_EVENT, ""), 0u);
    EXPECT_EQ(UnixName2Key(QV_IPC_KEY_EVENT, nullptr), 0u);
}

TEST_F(IpcTest, KeysAreDrawnPerNameAndRecordedInTheDirectory)
{
    EXPECT_EQ(UnixEventKey("abc"), 0u) << "no key before a set is made";
    QvEventHandle abc = nullptr, abd = nullptr;
    ASSERT_EQ(QvEventCreate("abc", &abc), QV_OK);
    ASSERT_EQ(QvEventCreate("abd", &abd), QV_OK);
    const u32 a = UnixEventKey("abc");
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, UnixEventKey("abd"));
    EXPECT_NE(a, UnixName2Key(QV_IPC_KEY_EVENT, "abc")) << "nothing anyone could compute";
    EXPECT_EQ(UnixEventKey(""), 0u);
    // Only the directory changes here, not the name, so a different key must come from what the
    // new directory records.
    WriteSettings("ipc.dir = " + base + "/other\n");
    QvEventHandle other = nullptr;
    ASSERT_EQ(QvEventCreate("abc", &other), QV_OK);
    EXPECT_NE(a, UnixEventKey("abc")) << "a test run with its own directory never meets ours";
    EXPECT_EQ(QvEventClose(other), QV_OK);
    // The handle from the other directory is closed before switching back. "abc" is still open in
    // the first directory, so the key recorded there is read back unchanged.
    WriteSettings("ipc.dir = " + ipcDir + "\n");
    EXPECT_EQ(UnixEventKey("abc"), a);
    EXPECT_EQ(QvEventClose(abd), QV_OK);
    EXPECT_EQ(QvEventClose(abc), QV_OK);
}

TEST_F(IpcTest, PathFlattensNameIntoPrivateDirectory)
{
    char buf[4096];
    // The space, the slash and the backslash each become one underscore, so "a b/c\d" ends as
    // "a_b_c_d" and cannot name a subdirectory.
    ASSERT_NE(FileName2Path("a b/c\\d", QV_IPC_FILE_MUTEX, buf, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), ipcDir + "/mtx.a_b_c_d");
    ASSERT_NE(FileName2Path("x", QV_IPC_FILE_SHM, buf, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), ipcDir + "/shm.x");
    // A kind without a prefix of its own, here 7, gives the bare name and not an error.
    ASSERT_NE(FileName2Path("x", 7, buf, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), ipcDir + "/x");

    // The fixture only writes the setting and never makes ipcDir, so its existence and its 0700
    // mode come from the calls above.
    struct stat st;
    ASSERT_EQ(lstat(ipcDir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(FileName2Path("", QV_IPC_FILE_MUTEX, buf, sizeof buf), nullptr);
    EXPECT_EQ(FileName2Path(nullptr, QV_IPC_FILE_MUTEX, buf, sizeof buf), nullptr);
    // The size includes the terminating null: "/mtx.x" is 6 characters, so the buffer needs
    // ipcDir.size() + 7. One byte less gives null, not a shortened path that could name another
    // file.
    const u32 exact = static_cast<u32>(ipcDir.size() + strlen("/mtx.x") + 1);
    EXPECT_NE(FileName2Path("x", QV_IPC_FILE_MUTEX, buf, exact), nullptr);
    EXPECT_EQ(FileName2Path("x", QV_IPC_FILE_MUTEX, buf, exact - 1), nullptr);
}

TEST_F(IpcTest, DirectoryRefusedWhenLinkForeignOrNotADirectory)
{
    // A link to a directory of ours is refused all the same.
    ASSERT_EQ(mkdir((base + "/real").c_str(), 0700), 0);
    // The target is a real directory with the right owner and mode, so being a link is the one
    // possible reason for refusal. Each case removes its entry to free the name for the next.
    ASSERT_EQ(symlink((base + "/real").c_str(), ipcDir.c_str()), 0);
    EXPECT_EQ(UnixIpcDir(nullptr), QV_ERR_IPC_CREATE);
    char buf[4096];
    EXPECT_EQ(FileName2Path("x", QV_IPC_FILE_MUTEX, buf, sizeof buf), nullptr);
    unlink(ipcDir.c_str());

    ASSERT_EQ(mkdir(ipcDir.c_str(), 0700), 0);
    // Giving a directory away needs root or CAP_CHOWN; without it the test stops here. The mode
    // stays 0700, so only the owner is wrong.
    ASSERT_EQ(chown(ipcDir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(UnixIpcDir(nullptr), QV_ERR_IPC_CREATE);
    rmdir(ipcDir.c_str());

    std::ofstream(ipcDir) << "file";
    EXPECT_EQ(UnixIpcDir(nullptr), QV_ERR_IPC_CREATE);
    unlink(ipcDir.c_str());

    // Ours but too open: narrowed to 0700.
    ASSERT_EQ(mkdir(ipcDir.c_str(), 0777), 0);
    // mkdir applies the umask to its mode, so the chmod is what really opens the directory to
    // everyone.
    chmod(ipcDir.c_str(), 0777);
    EXPECT_EQ(UnixIpcDir(nullptr), QV_OK);
    struct stat st;
    ASSERT_EQ(stat(ipcDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

class LockFile : public IpcTest {
protected:
    std::string Path(const char* name)
    {
        char buf[4096];
        // ASSERT_NE would not compile here, because gtest's fatal assertions return without a
        // value and this method returns a string.
        EXPECT_NE(FileName2Path(name, QV_IPC_FILE_MUTEX, buf, sizeof buf), nullptr);
        return buf;
    }
};

TEST_F(LockFile, CreateShareCloseRemoves)
{
    const std::string path = Path("one");
    // Starts at neither 0 nor 1, so the 1 checked below must have been written by FileOpen.
    u32 created = 9;
    EXPECT_EQ(FileOpen(path.c_str(), 0, false, &created), nullptr) << "nothing to open yet";

    BlkFileInfoTag* a = FileOpen(path.c_str(), 3, false, &created);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(created, 1u);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 3);

    // Size 0 asks only to join a file already in use. It failed above when there was none, and
    // succeeds now without creating anything.
    BlkFileInfoTag* b = FileOpen(path.c_str(), 0, false, &created);
    EXPECT_EQ(b, a) << "one record per path in the process";
    EXPECT_EQ(created, 0u);
    EXPECT_EQ(a->refCount, 2u);

    // The count goes from 2 to 1, so the file has to stay; the second close takes it to 0.
    EXPECT_EQ(FileClose(b), QV_OK);
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(FileClose(a), QV_OK);
    EXPECT_FALSE(Exists(path)) << "the last close of the last process removes the file";
}

TEST_F(LockFile, AbandonedFileIsTakenOverAndZeroFilled)
{
    const std::string path = Path("left");
    {
        std::ofstream f(path);
        f << "stale content";
    }
    chmod(path.c_str(), 0600);
    u32 created = 0;
    EXPECT_EQ(FileOpen(path.c_str(), 0, false, &created), nullptr) << "nobody holds it";
    // A non-zero size may take over a file nobody holds, and reports it as created. The old text
    // is 13 bytes long, so the 16 zero bytes read below cover both the overwritten part and the
    // extension.
    BlkFileInfoTag* info = FileOpen(path.c_str(), 16, true, &created);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(created, 1u);
    char buf[16];
    ASSERT_EQ(pread(info->fd, buf, sizeof buf, 0), 16);
    for (char c : buf) EXPECT_EQ(c, 0);
    EXPECT_EQ(FileClose(info), QV_OK);
}

TEST_F(LockFile, LargerSecondOpenInProcessIsRefused)
{
    const std::string path = Path("sized");
    u32 created = 0;
    BlkFileInfoTag* info = FileOpen(path.c_str(), 16, false, &created);
    ASSERT_NE(info, nullptr);
    QvErrorCode rc = QV_OK;
    // 17 bytes exceed the 16 the record was opened with. The refusal must leave the count at 1, or
    // the file would outlive its last close.
    EXPECT_EQ(FileOpen(path.c_str(), 17, false, &created, &rc), nullptr);
    EXPECT_EQ(rc, QV_ERR_INVALID_LENGTH);
    EXPECT_EQ(info->refCount, 1u);
    // A smaller size joins the same record and raises the count to 2, hence the two closes.
    EXPECT_EQ(FileOpen(path.c_str(), 8, false, &created), info);
    EXPECT_EQ(FileClose(info), QV_OK);
    EXPECT_EQ(FileClose(info), QV_OK);
}

TEST_F(LockFile, PlantedLinkIsRefusedAndItsTargetUntouched)
{
    const std::string target = base + "/target";
    std::ofstream(target) << "precious";
    const std::string path = Path("trap");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    u32 created = 0;
    QvErrorCode rc = QV_OK;
    // If the link were followed, a size of 64 would change the target's length; it must still be
    // the 8 bytes of "precious" at the end.
    EXPECT_EQ(FileOpen(path.c_str(), 64, true, &created, &rc), nullptr);
    EXPECT_EQ(rc, QV_ERR_IPC_CREATE);
    EXPECT_EQ(FileOpen(path.c_str(), 0, true, &created), nullptr);
    std::ifstream in(target);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "precious");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8);
}

TEST_F(LockFile, ZeroMillisecondLockMakesOneAttempt)
{
    const std::string path = Path("busy");
    // Another process holds byte 2: a child that locks it and waits.
    u32 created = 0;
    BlkFileInfoTag* info = FileOpen(path.c_str(), 3, false, &created);
    ASSERT_NE(info, nullptr);
    // The child writes one byte once it holds the lock, so the parent never tries before there is
    // a conflict.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // A separate process is needed because fcntl locks never conflict within the process that owns
    // them. They are not inherited over fork either, so the child takes its own.
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(path.c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_start = 2;
        fl.l_len = 1;
        // _exit keeps the child from running the parent's exit handlers or flushing its copied
        // output buffers.
        if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(FileRecordLockGet(info->fd, F_WRLCK, 2, 0), QV_ERR_TIMEOUT);
    EXPECT_EQ(FileRecordLockGet(info->fd, F_WRLCK, 2, 20), QV_ERR_TIMEOUT);
    // The byte is still held here, yet a bad lock type is reported as a bad parameter and not as a
    // time-out.
    EXPECT_EQ(FileRecordLockGet(info->fd, 99, 2, 0), QV_ERR_INVALID_PARAM);
    kill(child, SIGKILL);
    // The kernel drops the child's locks when it ends, so after this wait a single attempt must
    // succeed.
    waitpid(child, nullptr, 0);
    EXPECT_EQ(FileRecordLockGet(info->fd, F_WRLCK, 2, 0), QV_OK);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(FileClose(info), QV_OK);
}

// Two copies of the runtime in one process share one record per path, so
// the process keeps one descriptor (and one set of fcntl locks) per file.
TEST_F(LockFile, SecondRuntimeCopySharesRecords)
{
    RuntimeCopy copy;
    ASSERT_TRUE(copy.Loaded()) << dlerror();
    EXPECT_NE(reinterpret_cast<void*>(copy.open), reinterpret_cast<void*>(&FileOpen)) << "really a second copy";

    // The registry that earlier tests of this process started lives in their
    // directories: this test starts its own.
    ASSERT_EQ(UnixIpcDeinit(), QV_OK);
    ASSERT_EQ(UnixIpcInit(), QV_OK);
    ASSERT_EQ(copy.init(), QV_OK);
    const std::string path = Path("shared");
    u32 created = 0;
    BlkFileInfoTag* mine = FileOpen(path.c_str(), 3, false, &created);
    ASSERT_NE(mine, nullptr);
    void* theirs = copy.open(path.c_str(), 0, &created);
    // The same pointer matters because closing any descriptor of a file drops all of the process's
    // fcntl locks on it. With a record and descriptor per copy, the first close would release the
    // other copy's lock.
    EXPECT_EQ(theirs, mine);
    EXPECT_EQ(mine->refCount, 2u);
    EXPECT_EQ(copy.close(theirs), QV_OK);
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(FileClose(mine), QV_OK);
    EXPECT_FALSE(Exists(path));

    // The registry record lives in the private directory until the last copy
    // detaches.
    auto registryFiles = [&] {
        int n = 0;
        DIR* d = opendir(ipcDir.c_str());
        // When the directory cannot be opened, the loop ends at once and the count stays 0.
        while (dirent* e = d ? readdir(d) : nullptr)
            if (strncmp(e->d_name, "qv.", 3) == 0) ++n;
        if (d) closedir(d);
        return n;
    };
    EXPECT_EQ(registryFiles(), 1);
    EXPECT_EQ(copy.deinit(), QV_OK);
    // The main copy is still attached, so the other copy's leaving must not remove the record.
    EXPECT_EQ(registryFiles(), 1);
    EXPECT_EQ(UnixIpcDeinit(), QV_OK);
    EXPECT_EQ(registryFiles(), 0);
    // Unloading comes after the copy has detached and its last function has been called; the
    // destructor then finds nothing left to close.
    copy.Unload();
    ASSERT_EQ(UnixIpcInit(), QV_OK) << "a new start builds the registry again";
}

// An entry that is not a plain file of ours under the record's name (here a
// FIFO) is stepped around: the record takes the next name, and a second
// copy finds it there, even once the entry has gone.  The entry is left as
// it was.
TEST_F(LockFile, RecordPastAStrayEntryIsFoundByTheSecondCopy)
{
    RuntimeCopy copy;
    ASSERT_TRUE(copy.Loaded()) << dlerror();
    ASSERT_EQ(UnixIpcDeinit(), QV_OK) << "the registry of earlier tests goes first";
    char name[4096];
    // The name can be asked for while the runtime is stopped, which lets the test occupy it before
    // the next start.
    ASSERT_NE(GetSHDataName(name, sizeof name), nullptr);
    const std::string stray = name, next = stray + ".1";
    ASSERT_EQ(mkfifo(stray.c_str(), 0600), 0);
    ASSERT_EQ(UnixIpcInit(), QV_OK);
    EXPECT_TRUE(Exists(next)) << "the record took the next name";
    // In the second pass the first name is free, so a copy that simply took the first free name
    // would start a second registry. The main copy stays attached through both passes, which keeps
    // the record in place.
    for (bool strayGone : {false, true}) {
        SCOPED_TRACE(strayGone ? "the stray entry removed meanwhile" : "the stray entry still there");
        if (strayGone) {
            ASSERT_EQ(unlink(stray.c_str()), 0);
        }
        ASSERT_EQ(copy.init(), QV_OK);
        const std::string path = Path("shared");
        u32 created = 0;
        BlkFileInfoTag* mine = FileOpen(path.c_str(), 3, false, &created);
        ASSERT_NE(mine, nullptr);
        EXPECT_EQ(copy.open(path.c_str(), 0, &created), mine) << "one registry for the process";
        EXPECT_EQ(mine->refCount, 2u);
        EXPECT_EQ(copy.close(mine), QV_OK);
        EXPECT_EQ(FileClose(mine), QV_OK);
        EXPECT_EQ(copy.deinit(), QV_OK);
        EXPECT_TRUE(Exists(next));
        EXPECT_EQ(Exists(stray), !strayGone) << "no record made under the first name";
    }
    EXPECT_EQ(UnixIpcDeinit(), QV_OK);
    EXPECT_FALSE(Exists(next)) << "the last copy removes the record";
    copy.Unload();
    ASSERT_EQ(UnixIpcInit(), QV_OK) << "started again for the tests after this one";
}

// A registry record left by a crashed process whose pid we now carry must be
// taken over, not followed.
TEST_F(LockFile, StaleRegistryRecordIsTakenOver)
{
    char name[4096];
    ASSERT_NE(GetSHDataName(name, sizeof name), nullptr);
    struct {
        u32 tag, state, count, lock;
        u64 registry;
        // The pid is set to this process's own, so comparing pids alone would accept the record.
        i32 pid;
        u32 incarnation;
    } stale = {0x53484400, 1, 3, 0x1234567, 0xDEADBEEFull, static_cast<i32>(getpid()), 0x99};
    ASSERT_EQ(UnixIpcDeinit(), QV_OK) << "the registry of earlier tests goes first";
    // O_EXCL makes the test fail if a record is already there, so what the next start finds is
    // certainly the planted one.
    const int fd = open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, &stale, sizeof stale), static_cast<ssize_t>(sizeof stale));
    close(fd);
    ASSERT_EQ(UnixIpcInit(), QV_OK);
    const std::string path = Path("after");
    u32 created = 0;
    // Opening a file uses the registry, so a start that had kept the planted registry value would
    // show here.
    BlkFileInfoTag* info = FileOpen(path.c_str(), 3, false, &created);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(FileClose(info), QV_OK);
    EXPECT_EQ(UnixIpcDeinit(), QV_OK);
    EXPECT_FALSE(Exists(name));
    ASSERT_EQ(UnixIpcInit(), QV_OK) << "started again for the tests after this one";
}

TEST_F(IpcTest, OsStartReportsFailureAndVersion)
{
    EXPECT_EQ(QvCommonVersionNumber(), 0x06040002u);
    ASSERT_EQ(symlink("/tmp", ipcDir.c_str()), 0);
    EXPECT_NE(QvOsCommonLibInit(), QV_OK) << "a refused directory is reported";
    unlink(ipcDir.c_str());
    // The earlier failure must leave nothing behind that blocks a later start in the same process.
    ASSERT_EQ(QvOsCommonLibInit(), QV_OK);
    bool marker = false;
    DIR* d = opendir(ipcDir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (strncmp(e->d_name, "shm.{8A2004A0", 13) == 0) marker = true;
    if (d) closedir(d);
    EXPECT_TRUE(marker);
    EXPECT_EQ(QvOsCommonLibFinal(), QV_OK);
    // A second start and stop shows that the first stop left the library able to start again.
    EXPECT_EQ(QvOsCommonLibInit(), QV_OK);
    EXPECT_EQ(QvOsCommonLibFinal(), QV_OK);
    ASSERT_EQ(UnixIpcInit(), QV_OK) << "started again for the tests after this one";
}

// A narrow umask must not lock the user out of the objects just made.
TEST_F(LockFile, NarrowUmaskStillGivesUsableObjects)
{
    // This mask takes away the owner's write bit as well: 0700 would become 0500 and 0600 would
    // become 0400, so the exact modes checked below cannot come from the create calls alone.
    const mode_t old = umask(0277);
    ASSERT_EQ(UnixIpcInit(), QV_OK);
    const std::string path = Path("masked");
    u32 created = 0;
    BlkFileInfoTag* info = FileOpen(path.c_str(), 3, false, &created);
    // Restored before the first check on the result, since a failing ASSERT returns at once and
    // would leave the narrow mask to later tests.
    umask(old);
    ASSERT_NE(info, nullptr);
    struct stat st;
    ASSERT_EQ(stat(ipcDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(FileClose(info), QV_OK);
    EXPECT_EQ(UnixIpcDeinit(), QV_OK);
    ASSERT_EQ(UnixIpcInit(), QV_OK) << "started again for the tests after this one";
}
