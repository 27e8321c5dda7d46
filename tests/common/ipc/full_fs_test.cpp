// Named shared memory on a file system that fills up.  A block's file is
// sized sparse, and a store through the mapping into a page that the file
// system then has no room for kills the process (SIGBUS).  So every page
// gets real blocks before the open answers: a full file system refuses the
// open, or the growth, of a block with an error, and a block opened before
// the file system filled takes a store on every page.  The IPC directory
// lies on a small tmpfs of the test's own (mounting needs root: skipped
// otherwise), filled by one file that takes every page left.
#include <errno.h>
#include <sys/statvfs.h>

#include <cstring>

#include "common/QvShareMem.h"
#include "common/UnixIpc.h"
#include "ipc_test_util.h"
#include "tests/support/mounted_dir.h"

namespace {

using ipctest::Peer;

constexpr u32 kKiB = 1024;
const char kPeerText[] = "the peer's text";

int NoFallocate(int, int, off_t, off_t)
{
    errno = EOPNOTSUPP;
    return -1;
}

class FullFileSystem : public ipctest::IpcTest {
protected:
    testmount::MountedDir fs{testmount::MountedDir::kFewInodes, 64};  // a tmpfs of 1 MiB

    void SetUp() override
    {
        IpcTest::SetUp();
        if (!fs.Made()) GTEST_SKIP() << fs.why();
        ipcDir = fs.dir + "/ipc";
        WriteSettings("ipc.dir = " + ipcDir + "\n");
        // The directory, and the process's registry record that the first
        // open makes there, are made before any fill.
        QvShareMemHandle h = nullptr;
        ASSERT_EQ(QvShareMemOpen("first", 1, &h), QV_OK);
        ASSERT_EQ(QvShareMemClose(h), QV_OK);
    }
    void TearDown() override
    {
        UnixIpcSetTestFallocate(nullptr);
        if (fs.Made()) unlink(Filler().c_str());
        IpcTest::TearDown();
    }

    std::string Filler() const { return fs.dir + "/fill"; }

    // Takes every page the file system has left.
    bool Fill() const
    {
        const int fd = open(Filler().c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        static const char chunk[65536] = {};
        while (write(fd, chunk, sizeof chunk) >= 0) {
        }
        const bool full = errno == ENOSPC;
        close(fd);
        struct statvfs st;
        return full && statvfs(fs.dir.c_str(), &st) == 0 && st.f_bfree == 0;
    }

    // A store into every page of the block, made by a child: "stored", or
    // how the child ended.
    static std::string StoreEveryPage(QvShareMemHandle h)
    {
        u32 size = 0;
        void* data = nullptr;
        if (QvShareMemGetSize(h, &size) != QV_OK || QvShareMemGetData(h, &data) != QV_OK) return "no block";
        const long page = sysconf(_SC_PAGESIZE);
        const pid_t pid = fork();
        if (pid == 0) {
            signal(SIGBUS, SIG_DFL);  // the sanitizer's report would hide the signal
            // The last byte of each page: a peer's text at offset 0 stays.
            for (u32 end = static_cast<u32>(page); end - page < size; end += page)
                static_cast<volatile u8*>(data)[(end < size ? end : size) - 1] = 0x5A;
            _exit(0);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return "no child";
        if (WIFSIGNALED(status)) return std::string("died of ") + strsignal(WTERMSIG(status));
        return WEXITSTATUS(status) == 0 ? "stored" : "exit " + std::to_string(WEXITSTATUS(status));
    }
};

struct Case {
    const char* what;
    u32 peerSize;    // a peer holds the block at this size first; 0 none
    u32 openSize;
    bool fillFirst;  // the file system fills before the open, else after it
    bool opens;      // else QV_ERR_IPC_CREATE, and the block stays as it was
};

const Case kCases[] = {
    {"a new block, filled after the open", 0, 256 * kKiB, false, true},
    {"a new block, filled before the open", 0, 64 * kKiB, true, false},
    {"a peer's block grown, filled after the open", 16 * kKiB, 256 * kKiB, false, true},
    {"a peer's block grown, filled before the open", 16 * kKiB, 256 * kKiB, true, false},
    {"a peer's block joined, filled before the open", 64 * kKiB, 64 * kKiB, true, true},
};

TEST_F(FullFileSystem, BlockOpensWithEveryPageBackedOrFailsWithAnError)
{
    int n = 0;
    for (const bool fallocates : {true, false}) {
        // Without fallocate (some file systems) the pages are written out,
        // never where a peer maps them.
        UnixIpcSetTestFallocate(fallocates ? nullptr : NoFallocate);
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.what) + (fallocates ? "" : ", without fallocate"));
            const std::string name = "blk" + std::to_string(n++);
            Peer peer;
            if (c.peerSize) {
                ASSERT_TRUE(peer.Start({"shm-write", name, std::to_string(c.peerSize), kPeerText}));
                ASSERT_EQ(peer.ReadLine(), "written");
            }
            if (c.fillFirst) {
                ASSERT_TRUE(Fill());
            }
            QvShareMemHandle h = nullptr;
            const QvErrorCode rc = QvShareMemOpen(name.c_str(), c.openSize, &h);
            if (!c.fillFirst) {
                ASSERT_TRUE(Fill());
            }
            if (c.opens) {
                ASSERT_EQ(rc, QV_OK);
                if (c.peerSize) {
                    char text[sizeof kPeerText] = {};
                    EXPECT_EQ(QvShareMemRead(h, 0, text, sizeof text), QV_OK);
                    EXPECT_STREQ(text, kPeerText) << "the open wrote over the peer's bytes";
                }
                EXPECT_EQ(StoreEveryPage(h), "stored");
                EXPECT_EQ(QvShareMemClose(h), QV_OK);
            } else {
                EXPECT_EQ(rc, QV_ERR_IPC_CREATE);
                if (rc == QV_OK) QvShareMemClose(h);
                struct stat st;
                const bool there = stat((ipcDir + "/shm." + name).c_str(), &st) == 0;
                EXPECT_EQ(there, c.peerSize != 0);
                if (there) {
                    EXPECT_EQ(st.st_size, static_cast<off_t>(c.peerSize)) << "the block keeps its size";
                }
            }
            if (c.peerSize) {
                peer.WriteLine("read");
                EXPECT_EQ(peer.ReadLine(), kPeerText);
                peer.CloseInput();
                EXPECT_EQ(peer.Wait(), 0);
            }
            ASSERT_EQ(unlink(Filler().c_str()), 0);
        }
    }
}

// A process of another runtime that made a block's file sparse (sized
// only) and holds it open, with the holders' shared lock on byte 1, until
// the object goes.
class SparseHolder {
public:
    SparseHolder(const std::string& path, off_t size)
    {
        int ready[2], release[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        if (pipe2(release, O_CLOEXEC) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            struct flock fl = {};
            fl.l_type = F_RDLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = 1;
            fl.l_len = 1;
            char c = fd >= 0 && ftruncate(fd, size) == 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
            if (write(ready[1], &c, 1) == 1) {
                while (read(release[0], &c, 1) > 0) {
                }
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char c = 0;
        holding_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~SparseHolder()
    {
        if (release_ >= 0) close(release_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    SparseHolder(const SparseHolder&) = delete;
    SparseHolder& operator=(const SparseHolder&) = delete;

    bool Holding() const { return holding_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool holding_ = false;
};

// Joining a block that another runtime made sparse backs its pages too, and
// fails while the file system has no room for them.
TEST_F(FullFileSystem, SparseBlockOfAnotherRuntimeIsBackedWhenJoined)
{
    constexpr u32 kSize = 64 * kKiB;
    SparseHolder holder(ipcDir + "/shm.sparse", kSize);
    ASSERT_TRUE(holder.Holding());
    ASSERT_TRUE(Fill());
    QvShareMemHandle h = nullptr;
    EXPECT_EQ(QvShareMemOpen("sparse", kSize, &h), QV_ERR_IPC_CREATE);
    if (h) QvShareMemClose(h);
    ASSERT_EQ(unlink(Filler().c_str()), 0);
    ASSERT_EQ(QvShareMemOpen("sparse", kSize, &h), QV_OK);
    ASSERT_TRUE(Fill());
    EXPECT_EQ(StoreEveryPage(h), "stored");
    EXPECT_EQ(QvShareMemClose(h), QV_OK);
}

}  // namespace
