// News of writes between users: a user's own announcements never count for
// it, every announcement of another user moves the value, and nothing
// another user can do makes the value come back to what it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "common/QvErrors.h"
#include "common/QvNews.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uid_t kOther = 54321, kThird = 54322;

// Runs fn in a child of fork under another uid; its result is the child's.
bool AsUser(uid_t uid, const std::function<bool()>& fn)
{
    const pid_t pid = fork();
    if (pid == 0) _exit(setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0 && fn() ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class NewsTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "other users' files need root";
        dir = testtmp::MakeTempDir("news");
        ASSERT_FALSE(dir.empty());
        // As the system's directory is: root's, sticky, open to all.
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        key = QvNewsKey(2, reinterpret_cast<const u8*>("SERIAL01"), 8);
    }
    void TearDown() override
    {
        if (!dir.empty()) testtmp::RemoveTempDir(dir);
    }
    u64 Others()
    {
        u64 v = 0;
        EXPECT_EQ(QvNewsOthersIn(dir.c_str(), key, &v), QV_OK);
        return v;
    }
    bool AnnounceAs(uid_t uid)
    {
        const std::string d = dir, k = key;
        return AsUser(uid, [d, k] { return QvNewsAnnounceIn(d.c_str(), k) == QV_OK; });
    }
    std::string dir, key;
};

TEST_F(NewsTest, KeysAreHexOfTheTokenAndDifferPerToken)
{
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(key, QvNewsKey(2, reinterpret_cast<const u8*>("SERIAL01"), 8));
    EXPECT_NE(key, QvNewsKey(2, reinterpret_cast<const u8*>("SERIAL02"), 8));
    EXPECT_NE(key, QvNewsKey(1, reinterpret_cast<const u8*>("SERIAL01"), 8));
    EXPECT_EQ(key.find("SERIAL"), std::string::npos);
}

// The user's own writes are its own business; each write of another user,
// however quick after the last, moves the value.
TEST_F(NewsTest, OnlyOtherUsersWritesMoveTheValue)
{
    EXPECT_EQ(Others(), 0u);
    ASSERT_EQ(QvNewsAnnounceIn(dir.c_str(), key), QV_OK);
    EXPECT_EQ(Others(), 0u) << "the user's own news counted";

    std::set<u64> seen = {0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(AnnounceAs(kOther));
        const u64 v = Others();
        EXPECT_TRUE(seen.insert(v).second) << "write " << i << " of the other user left the value as it was";
        EXPECT_EQ(Others(), v) << "the value moved with nothing written";
    }
    ASSERT_TRUE(AnnounceAs(kThird));
    EXPECT_TRUE(seen.insert(Others()).second) << "a third user's write";
    // The file is the writer's own and nobody else's to read.
    struct stat st;
    ASSERT_EQ(stat((dir + "/com.quorv.news." + key + "." + std::to_string(kOther)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Another token's news is another value.
    const std::string otherKey = QvNewsKey(2, reinterpret_cast<const u8*>("SERIAL02"), 8);
    u64 v = 1;
    EXPECT_EQ(QvNewsOthersIn(dir.c_str(), otherKey, &v), QV_OK);
    EXPECT_EQ(v, 0u);
}

// What another user can do with files of its own: take the writer's name
// first, or put files of any kind under the token's names.  The writer's
// news still moves the value, and none of it brings an earlier value back.
TEST_F(NewsTest, AnotherUsersFilesNeverBringAnEarlierValueBack)
{
    const std::string taken = dir + "/com.quorv.news." + key + "." + std::to_string(kOther);
    ASSERT_TRUE(AsUser(kThird, [taken] {
        const int fd = open(taken.c_str(), O_CREAT | O_WRONLY, 0666);
        return fd >= 0 && close(fd) == 0;
    }));
    const u64 before = Others();
    ASSERT_TRUE(AnnounceAs(kOther)) << "the writer found its name taken and gave up";
    const u64 after = Others();
    EXPECT_NE(after, before);
    // The squatter touching its file is news, never the old value.
    ASSERT_TRUE(AsUser(kThird, [taken] {
        const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
        return utimensat(AT_FDCWD, taken.c_str(), times, 0) == 0;
    }));
    const u64 touched = Others();
    EXPECT_NE(touched, after);
    EXPECT_NE(touched, before);
    // A link or a directory under the token's names is looked at, never followed.
    const std::string link = dir + "/com.quorv.news." + key + ".link";
    ASSERT_TRUE(AsUser(kThird, [link] { return symlink("/etc/passwd", link.c_str()) == 0; }));
    EXPECT_NE(Others(), touched);
}

// A reader reads the directory again only when files were made or removed
// there; once it has stood unchanged for a while, the other users' files
// it found are looked at one by one.  Every kind of change still shows.
TEST_F(NewsTest, EveryChangeShowsOnceTheDirectoryHasStoodUnchanged)
{
    ASSERT_TRUE(AnnounceAs(kOther));
    ASSERT_EQ(QvNewsAnnounceIn(dir.c_str(), key), QV_OK);
    // Past the margin the reader leaves for the coarse clock of the
    // directory's times (the wait is for the times, not for the reader).
    auto settle = [] { usleep(2100 * 1000); };
    settle();
    std::set<u64> seen = {0};
    u64 last = Others();
    ASSERT_TRUE(seen.insert(last).second);
    EXPECT_EQ(Others(), last) << "the value moved with nothing written";

    const std::string third = dir + "/com.quorv.news." + key + "." + std::to_string(kThird);
    const struct {
        const char* what;
        std::function<bool()> change;
    } rows[] = {
        {"the other user writes", [this] { return AnnounceAs(kOther); }},
        {"a third user's first write", [this] { return AnnounceAs(kThird); }},
        {"the third user writes again", [this] { return AnnounceAs(kThird); }},
        {"the third user's file removed",
         [third] { return AsUser(kThird, [third] { return unlink(third.c_str()) == 0; }); }},
        {"the user's own write (no news)", [this] { return QvNewsAnnounceIn(dir.c_str(), key) == QV_OK; }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        settle();
        EXPECT_EQ(Others(), last) << "the value moved with nothing written";
        ASSERT_TRUE(r.change());
        const u64 now = Others();
        const std::string what = r.what;
        if (what.find("own") != std::string::npos) {
            EXPECT_EQ(now, last);
        } else if (what.find("removed") != std::string::npos) {
            // The files are as they were before the third user came: the
            // value may be one it had, never the last one.
            EXPECT_NE(now, last);
        } else {
            EXPECT_TRUE(seen.insert(now).second) << "the change left the value at one it had";
        }
        last = now;
    }
}

TEST_F(NewsTest, MoreFilesThanAreLookedAtAreNewsAtEveryCall)
{
    const std::string d = dir, prefix = "/com.quorv.news." + key + ".x";
    ASSERT_TRUE(AsUser(kOther, [d, prefix] {
        for (u32 i = 0; i <= kQvNewsFilesMax; ++i) {
            const int fd = open((d + prefix + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
            if (fd < 0 || close(fd) != 0) return false;
        }
        return true;
    }));
    EXPECT_NE(Others(), Others());
}

// A directory another user could take things from, or one a link leads
// to, is no place for news: nothing is left or read there.
TEST_F(NewsTest, OnlyARootStickyDirectoryIsUsed)
{
    struct Row {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    const Row rows[] = {
        {"not sticky", [](const std::string& d) { chmod(d.c_str(), 0777); }},
        {"another user's", [](const std::string& d) { ASSERT_EQ(chown(d.c_str(), kOther, kOther), 0); }},
        {"missing", [](const std::string& d) { testtmp::RemoveTempDir(d); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string d = testtmp::MakeTempDir("newsdir");
        ASSERT_EQ(chmod(d.c_str(), 01777), 0);
        r.make(d);
        u64 v = 7;
        EXPECT_EQ(QvNewsAnnounceIn(d.c_str(), key), QV_ERR_NOT_SUPPORTED);
        EXPECT_EQ(QvNewsOthersIn(d.c_str(), key, &v), QV_ERR_NOT_SUPPORTED);
        testtmp::RemoveTempDir(d);
    }
    u64 v = 0;
    EXPECT_EQ(QvNewsOthersIn(dir.c_str(), "../etc", &v), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvNewsAnnounceIn(dir.c_str(), ""), QV_ERR_INVALID_PARAM);
}

}  // namespace
