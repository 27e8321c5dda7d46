// Marks of unfinished work in the private IPC directory.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/QvErrors.h"
#include "common/QvMark.h"
#include "ipc_test_util.h"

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

    QvMarkClear("work.1");
    EXPECT_FALSE(QvMarkGet("work.1", &text));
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
