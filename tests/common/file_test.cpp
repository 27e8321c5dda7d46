// File helpers in a private directory: reads, writes, partial rewrites,
// creation along a path, modes, and the wildcard search.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvFile.h"
#include "peer_util.h"
#include "tests/support/bounded_child.h"

namespace {

// Returns the permission bits together with set-id and sticky bits, following links. A path that
// cannot be examined gives 0, the same as a file with no permissions.
mode_t ModeOf(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Collects what a search without a pattern yields. The strings are full paths, not bare names, so
// tests compare them with d / "name". A search that cannot start gives an empty set.
std::set<std::string> Entries(const std::string& dir)
{
    std::set<std::string> names;
    BlkFileSearchTag* s = nullptr;
    if (QvFileSearchInitA(dir.c_str(), nullptr, &s) != QV_OK) return names;
    for (const char* p = QvFileSearchFirstA(s); p; p = QvFileSearchNextA(s)) names.insert(p);
    QvFileSearchReleaseA(&s);
    return names;
}

}  // namespace

TEST(File, ReadWholeAndPart)
{
    peer::TempDir d;
    const std::string f = d / "data.bin";
    u8* buf = nullptr;
    // Starts at a value no read here produces, so the 0 expected for the empty file must have been
    // stored by the call.
    u32 len = 99;
    EXPECT_EQ(QvFileReadA(f.c_str(), &buf, &len), QV_ERR_IPC_CREATE);

    peer::WriteFile(f, "");
    ASSERT_EQ(QvFileReadA(f.c_str(), &buf, &len), QV_OK);
    EXPECT_EQ(len, 0u);
    // An empty file still yields an allocated buffer, holding just the terminator, and the caller
    // has to free it.
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf[0], 0);
    QvMemFree(&buf);

    peer::WriteFile(f, std::string("ab\0cd", 5));
    ASSERT_EQ(QvFileReadA(f.c_str(), &buf, &len), QV_OK);
    EXPECT_EQ(len, 5u);
    // Compares six bytes although the length is 5: the sixth is the terminator added after the
    // data. The zero inside the data must not end the read early.
    EXPECT_EQ(memcmp(buf, "ab\0cd\0", 6), 0);
    QvMemFree(&buf);

    EXPECT_EQ(QvFileReadA(d.path().c_str(), &buf, &len), QV_ERR_INVALID_PARAM) << "a directory is no file";
    EXPECT_EQ(buf, nullptr);

    char part[3];
    // Offset 2 plus 3 bytes ends exactly at the file's end, 5. From offset 3 only two bytes
    // remain, so the same request fails as a short read.
    ASSERT_EQ(QvFileReadPartA(f.c_str(), 2, part, 3), QV_OK);
    EXPECT_EQ(memcmp(part, "\0cd", 3), 0);
    EXPECT_EQ(QvFileReadPartA(f.c_str(), 3, part, 3), QV_ERR_INVALID_DATA) << "short read";
    EXPECT_EQ(QvFileReadPartA(f.c_str(), 0, nullptr, 3), QV_ERR_INVALID_PARAM);
}

TEST(File, WriteAppendReplaceAndModes)
{
    peer::TempDir d;
    const std::string f = d / "w.txt";
    // The umask belongs to the whole process, so it is fixed for the mode checks, where 0666 &
    // ~022 = 0644, and put back afterwards.
    const mode_t old = umask(022);
    // The last argument selects appending with 1 and replacing with 0. Appending also creates a
    // file that does not exist yet.
    ASSERT_EQ(QvFileWriteA(f.c_str(), "one", 3, 1), QV_OK);
    ASSERT_EQ(QvFileWriteA(f.c_str(), "two", 3, 1), QV_OK);
    EXPECT_EQ(peer::ReadFile(f), "onetwo");
    EXPECT_EQ(ModeOf(f), 0644u) << "0666 filtered by the umask";
    ASSERT_EQ(QvFileWriteA(f.c_str(), "3", 1, 0), QV_OK);
    EXPECT_EQ(peer::ReadFile(f), "3");
    EXPECT_EQ(QvFileWriteA(f.c_str(), "3", 0, 0), QV_ERR_INVALID_PARAM);

    const std::string made = d / "made";
    ASSERT_EQ(QvFileCreateA(made.c_str(), 0), 0u);
    EXPECT_EQ(ModeOf(made), 0644u) << "created files are never executable";
    umask(old);

    FILE* h = nullptr;
    EXPECT_EQ(QvFileOpenA(&h, (d / "missing/x").c_str(), "rb"), QV_ERR_IPC_CREATE);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(QvFileOpenA(&h, f.c_str(), "r+b"), QV_OK);
    // The file holds "3". With 1 the write goes to the end, giving "3AB"; with 0 it goes to the
    // start and overwrites in place, giving "ZAB". The open handle does not truncate the file.
    EXPECT_EQ(qvFileWrite(h, "AB", 2, 1), QV_OK);
    EXPECT_EQ(qvFileWrite(h, "Z", 1, 0), QV_OK);
    EXPECT_EQ(QvFileClose(&h), QV_OK);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(peer::ReadFile(f), "ZAB");
}

TEST(File, WritePartReplacesAtomically)
{
    peer::TempDir d;
    const std::string f = d / "ten";
    peer::WriteFile(f, "0123456789");
    // A mode that differs from the usual default, so the check further down shows that the
    // replacement file takes over the old one's permissions.
    chmod(f.c_str(), 0640);
    struct stat before;
    ASSERT_EQ(stat(f.c_str(), &before), 0);

    ASSERT_EQ(QvFileWritePartA(f.c_str(), 2, "ab", 2), QV_OK);
    EXPECT_EQ(peer::ReadFile(f), "01ab456789");
    struct stat after;
    ASSERT_EQ(stat(f.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file took the old one's place";
    // The file is 10 bytes long, so writing at 14 leaves positions 10 to 13 to be filled with
    // zeros, and the result is 16 bytes.
    ASSERT_EQ(QvFileWritePartA(f.c_str(), 14, "xy", 2), QV_OK);
    EXPECT_EQ(peer::ReadFile(f), std::string("01ab456789\0\0\0\0xy", 16)) << "zeros between the old end and the offset";
    EXPECT_EQ(ModeOf(f), 0640u);
    EXPECT_EQ(Entries(d.path()), (std::set<std::string>{f})) << "no temporary file is left behind";

    // Through a link the target changes and the link stays.
    const std::string link = d / "link";
    // Replacing the path by a new file would turn the link itself into a regular file, so the link
    // has to be resolved first. lstat below looks at the link, not its target.
    ASSERT_EQ(symlink(f.c_str(), link.c_str()), 0);
    ASSERT_EQ(QvFileWritePartA(link.c_str(), 0, "Q", 1), QV_OK);
    struct stat ls;
    ASSERT_EQ(lstat(link.c_str(), &ls), 0);
    EXPECT_TRUE(S_ISLNK(ls.st_mode));
    EXPECT_EQ(peer::ReadFile(f)[0], 'Q');

    // A partial rewrite needs an existing file and does not create one, unlike a plain write.
    EXPECT_EQ(QvFileWritePartA((d / "absent").c_str(), 0, "Q", 1), QV_ERR_IPC_CREATE);
    EXPECT_EQ(QvFileWritePartA(f.c_str(), 0, nullptr, 1), QV_ERR_INVALID_PARAM);
}

TEST(File, CreateAlongAPath)
{
    peer::TempDir d;
    // Backslashes count as separators. With 0 as second argument the last component becomes a file
    // and the missing ones before it become directories.
    const std::string rel = d.path() + "\\a\\b\\c";
    ASSERT_EQ(QvFileCreateA(rel.c_str(), 0), 0u);
    u32 isDir = 9;
    ASSERT_EQ(QvFileIsDirectoryA((d / "a/b").c_str(), &isDir), QV_OK);
    EXPECT_EQ(isDir, 1u);
    ASSERT_EQ(QvFileIsDirectoryA((d / "a/b/c").c_str(), &isDir), QV_OK);
    EXPECT_EQ(isDir, 0u);
    EXPECT_EQ(QvFileCreateA(rel.c_str(), 0), 0u) << "an existing path is fine";

    const std::string x = d / "x/";
    ASSERT_EQ(QvFileCreateA(x.c_str(), 1), 0u);
    ASSERT_EQ(QvFileIsDirectoryA((d / "x").c_str(), &isDir), QV_OK);
    EXPECT_EQ(isDir, 1u);
    ASSERT_EQ(QvFileCreateA((d / "y").c_str(), 1), 0u);
    EXPECT_EQ(QvFileIsExistA((d / "y").c_str()), 1u);

    // A file in the way of a directory: the system's error comes back.
    EXPECT_EQ(QvFileCreateA((d / "a/b/c/d").c_str(), 0), static_cast<u32>(ENOTDIR));
    EXPECT_EQ(QvFileCreateA(nullptr, 0), QV_ERR_INVALID_PARAM);
    const std::string tooLong(5000, 'n');
    EXPECT_EQ(QvFileCreateA((d.path() + "/" + tooLong).c_str(), 0), QV_ERR_INVALID_PARAM);

    ASSERT_EQ(symlink((d / "x").c_str(), (d / "dirlink").c_str()), 0);
    ASSERT_EQ(QvFileIsDirectoryA((d / "dirlink").c_str(), &isDir), QV_OK);
    EXPECT_EQ(isDir, 0u) << "a link to a directory is not followed";
    EXPECT_EQ(QvFileIsDirectoryA((d / "nothing").c_str(), &isDir), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvFileIsDirectoryA("", &isDir), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvFileIsExistA(nullptr), 0u);
    // The lower-level call reports an existing entry as EEXIST, whereas QvFileCreateA above treats
    // an existing path as success.
    EXPECT_EQ(qv_create_dirA((d / "y").c_str()), static_cast<u32>(EEXIST));
}

TEST(File, SearchWithPattern)
{
    peer::TempDir d;
    // The names probe the pattern's edges: b.CER differs in case, and c.cer.bak has text after the
    // suffix, so "*.cer" must match neither.
    for (const char* n : {"a.cer", "b.CER", "c.cer.bak", "d.cer"}) peer::WriteFile(d / n, "x");
    BlkFileSearchTag* s = nullptr;
    // The trailing backslash must not show up in the results, which are expected as the directory,
    // one slash and the name.
    const std::string backslashed = d.path() + "\\";
    ASSERT_EQ(QvFileSearchInitA(backslashed.c_str(), "*.cer", &s), QV_OK);
    std::set<std::string> found;
    for (const char* p = QvFileSearchFirstA(s); p; p = QvFileSearchNextA(s)) found.insert(p);
    EXPECT_EQ(found, (std::set<std::string>{d / "a.cer", d / "d.cer"}));
    EXPECT_EQ(QvFileSearchNextA(s), nullptr);
    EXPECT_EQ(QvFileSearchReleaseA(&s), QV_OK);
    EXPECT_EQ(s, nullptr);

    std::set<std::string> all = Entries(d.path());
    EXPECT_EQ(all.size(), 4u) << "never . or ..";

    EXPECT_EQ(QvFileSearchInitA((d / "none").c_str(), nullptr, &s), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvFileSearchInitA("", nullptr, &s), QV_ERR_INVALID_PARAM);
    // A directory name that is too long is reported as a short buffer here, while QvFileCreateA
    // reports a bad parameter.
    EXPECT_EQ(QvFileSearchInitA(std::string(5000, 'a').c_str(), nullptr, &s), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(QvFileSearchFirstA(nullptr), nullptr);
}

// What is named where a file belongs but is no regular file: a FIFO (also
// behind a link), a directory and devices.  Every read and write refuses it
// with QV_ERR_INVALID_PARAM, at once: each call runs in a child with an
// alarm, so one that waits on the FIFO fails by that bound.  A FIFO that has
// a reader takes no byte, and a device none either.
TEST(File, OnlyRegularFilesAreReadOrWrittenAndNothingWaits)
{
    peer::TempDir d;
    const std::string fifo = d / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(fifo.c_str(), (d / "to-fifo").c_str()), 0);
    ASSERT_EQ(mkdir((d / "dir").c_str(), 0700), 0);
    // Reading this device never reaches an end, so a reader that followed the link and looped
    // until end of file would not return.
    ASSERT_EQ(symlink("/dev/zero", (d / "to-zero").c_str()), 0);
    // A reader on the FIFO: a write that opened it would not wait, and
    // would put its bytes there.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    struct Op {
        const char* name;
        std::function<QvErrorCode(const char*)> call;
    };
    const Op ops[] = {
        {"read", [](const char* p) {
             u8* buf = nullptr;
             u32 len = 0;
             const QvErrorCode rc = QvFileReadA(p, &buf, &len);
             // Runs after a refused read too, when buf is still null, which QvMemFree accepts.
             QvMemFree(&buf);
             return rc;
         }},
        {"read part", [](const char* p) {
             char part[4];
             return QvFileReadPartA(p, 0, part, sizeof part);
         }},
        {"append", [](const char* p) { return QvFileWriteA(p, "ab", 2, 1); }},
        {"replace", [](const char* p) { return QvFileWriteA(p, "ab", 2, 0); }},
        {"rewrite part", [](const char* p) { return QvFileWritePartA(p, 0, "ab", 2); }},
    };
    for (const std::string& path : {fifo, d / "to-fifo", d / "dir", d / "to-zero", std::string("/dev/null")}) {
        for (const Op& op : ops) {
            // Both sides pass through testbound::Code, so the child's result and the expected one
            // are compared in the same form.
            EXPECT_EQ(testbound::InChild([&] { return testbound::Code(op.call(path.c_str())); }),
                      testbound::Code(QV_ERR_INVALID_PARAM))
                << op.name << " " << path;
        }
        EXPECT_FALSE(QvFileIsRegularA(path.c_str())) << path;
        EXPECT_FALSE(QvFileIsProgramA(path.c_str())) << path;
    }
    char got[8];
    // With no writer left and nothing buffered, read reports end of file as 0. A positive count
    // would mean that one of the write operations had reached the FIFO.
    EXPECT_EQ(read(reader, got, sizeof got), 0) << "bytes went into the FIFO";
    close(reader);
    struct stat st;
    // lstat examines the entry itself, so a FIFO that had been swapped for a regular file by a
    // replacing write would show up.
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the entry is left as it is";

    // A regular file behind a link is a file; a program must be executable
    // and named by an absolute path.
    const std::string f = d / "file";
    peer::WriteFile(f, "0123456789");
    ASSERT_EQ(symlink(f.c_str(), (d / "to-file").c_str()), 0);
    EXPECT_TRUE(QvFileIsRegularA((d / "to-file").c_str()));
    EXPECT_FALSE(QvFileIsProgramA(f.c_str()));
    // The same path is refused before and accepted after this, so the execute permission alone
    // makes the difference.
    chmod(f.c_str(), 0700);
    EXPECT_TRUE(QvFileIsProgramA(f.c_str()));
    EXPECT_FALSE(QvFileIsProgramA("file"));
    EXPECT_FALSE(QvFileIsRegularA((d / "missing").c_str()));
}

TEST(File, ReadUpToALimit)
{
    peer::TempDir d;
    const std::string f = d / "ten";
    peer::WriteFile(f, "0123456789");
    u8* buf = nullptr;
    u32 len = 0;
    // The limit is inclusive: a file of 10 bytes fails with 9 and is read whole with 10, and is
    // not cut down to fit.
    EXPECT_EQ(QvFileReadUpToA(f.c_str(), 9, &buf, &len), QV_ERR_INVALID_LENGTH);
    EXPECT_EQ(buf, nullptr) << "nothing read of a file over the limit";
    ASSERT_EQ(QvFileReadUpToA(f.c_str(), 10, &buf, &len), QV_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "0123456789");
    QvMemFree(&buf);
    EXPECT_EQ(QvFileReadUpToA((d / "missing").c_str(), 10, &buf, &len), QV_ERR_IPC_CREATE);
    // The terminator needs one byte beyond the limit, and 0xFFFFFFFF + 1 wraps to 0 in 32 bits, so
    // this limit is refused whatever the file's size.
    EXPECT_EQ(QvFileReadUpToA(f.c_str(), 0xFFFFFFFF, &buf, &len), QV_ERR_INVALID_PARAM) << "no room for the terminator";
}
