// Marks of unfinished work in the private IPC directory.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/LinuxGlobalApi.h"
#include "common/QvErrors.h"
#include "common/QvMark.h"
#include "ipc_test_util.h"
#include "tests/support/spawn.h"

using ipctest::IpcTest;

TEST_F(IpcTest, MarkIsThereWithItsTextUntilCleared)
{
    std::string text = "untouched";
    EXPECT_FALSE(QvMarkGet("work.1", &text));
    EXPECT_EQ(text, "untouched");
    ASSERT_EQ(QvMarkSet("work.1", "0 2048"), QV_OK);
    ASSERT_TRUE(QvMarkGet("work.1", &text));
    EXPECT_EQ(text, "0 2048");
    ASSERT_EQ(QvMarkSet("work.1", "10 20"), QV_OK) << "a mark is replaced whole";
    ASSERT_TRUE(QvMarkGet("work.1", &text));
    EXPECT_EQ(text, "10 20");
    EXPECT_FALSE(QvMarkGet("work.2", &text)) << "marks of other names are apart";

    struct stat st;
    ASSERT_EQ(lstat((ipcDir + "/mark.work.1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A writer killed before its rename leaves the temporary file: the
    // clear takes it too.
    std::ofstream(ipcDir + "/mark.work.1.new") << "half wri";
    QvMarkClear("work.1");
    EXPECT_FALSE(QvMarkGet("work.1", &text));
    EXPECT_NE(access((ipcDir + "/mark.work.1.new").c_str(), F_OK), 0) << "the half-written mark is left";
    QvMarkClear("work.1");  // clearing twice is harmless
}

TEST_F(IpcTest, MarkNamesStayInTheDirectory)
{
    const struct {
        const char* name;
        const char* file;
    } cases[] = {
        {"../x", "mark..._x"}, {"a/b", "mark.a_b"}, {"x y", "mark.x_y"}, {"a\\b", "mark.a_b"},
        // Beyond the lock-file rule: every byte outside the portable set.
        {"a:b\n", "mark.a_b_"}, {"\xc3\xa9", "mark.__"}, {"keygen.0A-z_9", "mark.keygen.0A-z_9"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(QvMarkSet(c.name, "t"), QV_OK) << c.name;
        EXPECT_EQ(access((ipcDir + "/" + c.file).c_str(), F_OK), 0) << c.name;
        QvMarkClear(c.name);
        EXPECT_NE(access((ipcDir + "/" + c.file).c_str(), F_OK), 0) << c.name;
    }
    EXPECT_EQ(QvMarkSet("", "t"), QV_ERR_INVALID_PARAM);
    // The longest name still leaves room for the temporary file's ".new"
    // within one file name.
    const std::string longest(240, 'a');
    ASSERT_EQ(QvMarkSet(longest, "t"), QV_OK);
    EXPECT_TRUE(QvMarkGet(longest, nullptr));
    QvMarkClear(longest);
    EXPECT_EQ(QvMarkSet(longest + "a", "t"), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvMarkSet(std::string(300, 'a'), "t"), QV_ERR_INVALID_PARAM);
    // Hex parts never meet: "ab"+"c" and "a"+"bc" are different names.
    EXPECT_NE(QvMarkHex("ab", 2) + "." + QvMarkHex("c", 1), QvMarkHex("a", 1) + "." + QvMarkHex("bc", 2));
    EXPECT_EQ(QvMarkHex("\x01\xff", 2), "01FF");
}

// Marks live in the one checked IPC directory: a directory that is a link
// gives the directory's own error, and no mark is read through it.
TEST_F(IpcTest, MarkRefusedWhenTheDirectoryIsRefused)
{
    ASSERT_EQ(mkdir((base + "/real").c_str(), 0700), 0);
    std::ofstream(base + "/real/mark.seen") << "planted";
    ASSERT_EQ(symlink((base + "/real").c_str(), ipcDir.c_str()), 0);
    EXPECT_EQ(QvMarkSet("work", "t"), QV_ERR_IPC_CREATE);
    EXPECT_NE(access((base + "/real/mark.work").c_str(), F_OK), 0) << "nothing written through the link";
    std::string text = "untouched";
    EXPECT_FALSE(QvMarkGet("seen", &text));
    EXPECT_EQ(text, "untouched");
    QvMarkClear("seen");
    EXPECT_EQ(access((base + "/real/mark.seen").c_str(), F_OK), 0) << "nothing cleared through the link";
}

// A mark is a file of ours: a link put in its place is not followed, and a
// mark that is a link does not count.
TEST_F(IpcTest, MarkThatIsALinkIsNotFollowed)
{
    ASSERT_EQ(QvMarkSet("seed", "x"), QV_OK);  // makes the directory
    const std::string target = base + "/target";
    std::ofstream(target) << "secret";
    ASSERT_EQ(symlink(target.c_str(), (ipcDir + "/mark.linked").c_str()), 0);
    std::string text;
    EXPECT_FALSE(QvMarkGet("linked", &text));
    ASSERT_EQ(symlink(target.c_str(), (ipcDir + "/mark.written.new").c_str()), 0);
    EXPECT_EQ(QvMarkSet("written", "y"), QV_ERR_SYSCALL);
    std::ifstream in(target);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "secret") << "the link's target was written";
}

// Marks are found by the start of their names; a mark still being written,
// a link or a directory is none.
TEST_F(IpcTest, MarksAreListedByTheStartOfTheirNames)
{
    for (const char* name : {"keygen.AB.1.5", "keygen.AB.2.5", "keygen.ABCD.1.5", "filewrite.AB"})
        ASSERT_EQ(QvMarkSet(name, "t"), QV_OK) << name;
    std::ofstream(ipcDir + "/mark.keygen.AB.3.5.new") << "half written";
    std::ofstream(base + "/target") << "elsewhere";
    ASSERT_EQ(symlink((base + "/target").c_str(), (ipcDir + "/mark.keygen.AB.4.5").c_str()), 0);
    ASSERT_EQ(mkdir((ipcDir + "/mark.keygen.AB.6.5").c_str(), 0700), 0);

    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(QvMarkList("keygen.AB.")), (std::vector<std::string>{"keygen.AB.1.5", "keygen.AB.2.5"}));
    EXPECT_EQ(QvMarkList("keygen.AB").size(), 3u) << "a longer serial begins alike";
    EXPECT_TRUE(QvMarkList("keygen.EF").empty());
}

// An owner part names one process: this one runs; one that has ended, reaped
// or not, does not, and neither does a name with the pid but another start.
TEST_F(IpcTest, AMarksOwnerRunsUntilItEnds)
{
    const std::string self = QvMarkOwner();
    EXPECT_TRUE(QvMarkOwnerRuns(self)) << self;
    const std::string pid = self.substr(0, self.find('.'));
    EXPECT_FALSE(QvMarkOwnerRuns(pid + "." + std::to_string(std::stoull(self.substr(pid.size() + 1)) + 1)));
    for (const char* bad : {"", "12", "x.y", "12.", ".12", "0.5", "1.2.3", "99999999999.1"})
        EXPECT_FALSE(QvMarkOwnerRuns(bad)) << bad;

    const pid_t child = testspawn::Spawn({"/bin/sleep", "30"});
    ASSERT_GT(child, 0);
    u64 start = 0;
    ASSERT_TRUE(QvOsProcStat(static_cast<u32>(child), nullptr, &start));
    const std::string owner = std::to_string(child) + "." + std::to_string(start);
    EXPECT_TRUE(QvMarkOwnerRuns(owner));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    // Ended, not reaped yet.
    char state = 0;
    for (int i = 0; i < 500 && QvOsProcStat(static_cast<u32>(child), &state, nullptr) && state != 'Z'; ++i)
        usleep(10000);
    ASSERT_EQ(state, 'Z');
    EXPECT_FALSE(QvMarkOwnerRuns(owner));
    testspawn::Wait(child);
    EXPECT_FALSE(QvMarkOwnerRuns(owner));
}

// A mark carries what its work was to write (up to 128 KiB), read back whole
// past the reader's own pieces; a longer text is refused.  A mark left to
// the others keeps its text under a name whose owner part names no running
// process, and the owner's own name is free again.
TEST_F(IpcTest, AMarkLeftToTheOthersKeepsItsTextUnderAnOwnerThatNeverRuns)
{
    std::string big(128 * 1024, 'a');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('0' + i / 4096 % 10);
    const std::string name = "write.AB." + QvMarkOwner();
    ASSERT_EQ(QvMarkSet(name, big), QV_OK);
    std::string text;
    ASSERT_TRUE(QvMarkGet(name, &text));
    EXPECT_EQ(text, big);
    EXPECT_EQ(QvMarkSet(name, big + "a"), QV_ERR_INVALID_PARAM);

    ASSERT_EQ(QvMarkLeave(name), QV_OK);
    EXPECT_FALSE(QvMarkGet(name, &text));
    const std::vector<std::string> left = QvMarkList("write.AB.");
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(QvMarkGet(left[0], &text));
    EXPECT_EQ(text, big);
    EXPECT_FALSE(QvMarkOwnerRuns(left[0].substr(sizeof "write.AB." - 1))) << left[0];
    EXPECT_EQ(QvMarkLeave(name), QV_ERR_NOT_FOUND);
    QvMarkClear(left[0]);
}

// A tally outlives every process that advances it: its figure is in its own
// file, one more at each add, with the process whose adds came last.  A
// tally made again (its file removed or cut short meanwhile) starts
// elsewhere, so no earlier figure comes back; a link in its place is neither
// followed nor written through.
TEST_F(IpcTest, TallyKeepsItsFigureAndItsLastWriter)
{
    QvMarkTallyTag first, now;
    ASSERT_EQ(QvMarkTallyRead("writes.1", &first), QV_OK);
    EXPECT_STREQ(first.writer, "") << "nobody has added yet";
    const std::string file = ipcDir + "/tally.writes.1";
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(QvMarkTallyRead("writes.1", &now), QV_OK);
    EXPECT_EQ(now.count, first.count) << "reading moves nothing";

    // This process adds twice, another one once, this one again.
    const std::string self = QvMarkOwner();
    ASSERT_EQ(QvMarkTallyAdd("writes.1"), QV_OK);
    ASSERT_EQ(QvMarkTallyAdd("writes.1"), QV_OK);
    ASSERT_EQ(QvMarkTallyRead("writes.1", &now), QV_OK);
    EXPECT_EQ(now.count, first.count + 2);
    EXPECT_EQ(now.writer, self);
    EXPECT_TRUE(QvMarkTallyOnlyBy(now, first.count, self)) << "both adds are this process's";
    EXPECT_TRUE(QvMarkTallyOnlyBy(now, now.count, "1.1")) << "nobody added since";
    EXPECT_FALSE(QvMarkTallyOnlyBy(now, first.count, "1.1"));
    EXPECT_FALSE(QvMarkTallyOnlyBy(now, first.count, ""));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(QvMarkTallyAdd("writes.1") == QV_OK && QvMarkOwner() != self ? 0 : 1);
    EXPECT_EQ(testspawn::Wait(child), 0);
    const u64 before = now.count;
    ASSERT_EQ(QvMarkTallyAdd("writes.1"), QV_OK);
    ASSERT_EQ(QvMarkTallyRead("writes.1", &now), QV_OK);
    EXPECT_EQ(now.count, before + 2);
    EXPECT_TRUE(QvMarkTallyOnlyBy(now, before + 1, self)) << "the add after the other process's";
    EXPECT_FALSE(QvMarkTallyOnlyBy(now, before, self)) << "another process added between";
    ASSERT_EQ(QvMarkTallyAdd("writes.2"), QV_OK) << "an add makes a missing tally";
    EXPECT_TRUE(QvMarkList("").empty()) << "a tally is no mark";

    const u64 last = now.count;
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(QvMarkTallyRead("writes.1", &now), QV_OK);
    EXPECT_NE(now.count, last) << "made again";
    ASSERT_EQ(truncate(file.c_str(), 3), 0);
    const u64 made = now.count;
    ASSERT_EQ(QvMarkTallyRead("writes.1", &now), QV_OK);
    EXPECT_NE(now.count, made) << "cut short";
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(sizeof(QvMarkTallyTag)));

    const std::string target = base + "/target";
    std::ofstream(target) << "secret";
    ASSERT_EQ(symlink(target.c_str(), (ipcDir + "/tally.linked").c_str()), 0);
    EXPECT_EQ(QvMarkTallyRead("linked", &now), QV_ERR_SYSCALL);
    EXPECT_EQ(QvMarkTallyAdd("linked"), QV_ERR_SYSCALL);
    std::ifstream in(target);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "secret") << "the link's target was written";
}
