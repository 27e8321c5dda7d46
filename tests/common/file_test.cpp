// File helpers in a private directory: reads, writes, partial rewrites,
// creation along a path, modes, and the wildcard search.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvFile.h"
#include "peer_util.h"

namespace {

mode_t ModeOf(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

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
    u32 len = 99;
    EXPECT_EQ(QvFileReadA(f.c_str(), &buf, &len), QV_ERR_IPC_CREATE);

    peer::WriteFile(f, "");
    ASSERT_EQ(QvFileReadA(f.c_str(), &buf, &len), QV_OK);
    EXPECT_EQ(len, 0u);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf[0], 0);
    QvMemFree(&buf);

    peer::WriteFile(f, std::string("ab\0cd", 5));
    ASSERT_EQ(QvFileReadA(f.c_str(), &buf, &len), QV_OK);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(memcmp(buf, "ab\0cd\0", 6), 0);
    QvMemFree(&buf);

    EXPECT_EQ(QvFileReadA(d.path().c_str(), &buf, &len), QV_ERR_INVALID_PARAM) << "a directory is no file";
    EXPECT_EQ(buf, nullptr);

    char part[3];
    ASSERT_EQ(QvFileReadPartA(f.c_str(), 2, part, 3), QV_OK);
    EXPECT_EQ(memcmp(part, "\0cd", 3), 0);
    EXPECT_EQ(QvFileReadPartA(f.c_str(), 3, part, 3), QV_ERR_INVALID_DATA) << "short read";
    EXPECT_EQ(QvFileReadPartA(f.c_str(), 0, nullptr, 3), QV_ERR_INVALID_PARAM);
}

TEST(File, WriteAppendReplaceAndModes)
{
    peer::TempDir d;
    const std::string f = d / "w.txt";
    const mode_t old = umask(022);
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
    chmod(f.c_str(), 0640);
    struct stat before;
    ASSERT_EQ(stat(f.c_str(), &before), 0);

    ASSERT_EQ(QvFileWritePartA(f.c_str(), 2, "ab", 2), QV_OK);
    EXPECT_EQ(peer::ReadFile(f), "01ab456789");
    struct stat after;
    ASSERT_EQ(stat(f.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file took the old one's place";
    ASSERT_EQ(QvFileWritePartA(f.c_str(), 14, "xy", 2), QV_OK);
    EXPECT_EQ(peer::ReadFile(f), std::string("01ab456789\0\0\0\0xy", 16)) << "zeros between the old end and the offset";
    EXPECT_EQ(ModeOf(f), 0640u);
    EXPECT_EQ(Entries(d.path()), (std::set<std::string>{f})) << "no temporary file is left behind";

    // Through a link the target changes and the link stays.
    const std::string link = d / "link";
    ASSERT_EQ(symlink(f.c_str(), link.c_str()), 0);
    ASSERT_EQ(QvFileWritePartA(link.c_str(), 0, "Q", 1), QV_OK);
    struct stat ls;
    ASSERT_EQ(lstat(link.c_str(), &ls), 0);
    EXPECT_TRUE(S_ISLNK(ls.st_mode));
    EXPECT_EQ(peer::ReadFile(f)[0], 'Q');

    EXPECT_EQ(QvFileWritePartA((d / "absent").c_str(), 0, "Q", 1), QV_ERR_IPC_CREATE);
    EXPECT_EQ(QvFileWritePartA(f.c_str(), 0, nullptr, 1), QV_ERR_INVALID_PARAM);
}

TEST(File, CreateAlongAPath)
{
    peer::TempDir d;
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
    EXPECT_EQ(qv_create_dirA((d / "y").c_str()), static_cast<u32>(EEXIST));
}

TEST(File, SearchWithPattern)
{
    peer::TempDir d;
    for (const char* n : {"a.cer", "b.CER", "c.cer.bak", "d.cer"}) peer::WriteFile(d / n, "x");
    BlkFileSearchTag* s = nullptr;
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
    EXPECT_EQ(QvFileSearchInitA(std::string(5000, 'a').c_str(), nullptr, &s), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(QvFileSearchFirstA(nullptr), nullptr);
}
