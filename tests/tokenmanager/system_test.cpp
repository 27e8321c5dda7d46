// What the manager asks of the system: the web-page settings file, the
// operating-system description, the home directory and the browser start.
// Files are private temporary ones; the browser is a stub script that logs
// its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/QvSettings.h"
#include "tests/support/temp_dir.h"
#include "tokenmanager/ManagerSystem.h"

namespace {

using namespace quorvex;

// Returns the file's bytes with line ends untouched. A file that cannot be opened gives an empty
// string, so a missing log shows up as a failed comparison.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ManagerSystem : public testing::Test {
protected:
    // Declared before file, whose initialiser uses it. Each test runs on a fresh fixture object
    // and so gets its own directory.
    std::string dir = testtmp::MakeTempDir("tmsys");
    std::string file = dir + "/.TKXInfo.ini";
    void TearDown() override { testtmp::RemoveTempDir(dir); }
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // closed before the code under test opens the file. Earlier content is replaced.
    void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
};

TEST_F(ManagerSystem, SettingsAreWrittenAsThreeLinesInOrder)
{
    TmWebSettings s;
    // The two flags get different values so that swapping them, in the file or on reading back,
    // would be noticed.
    s.autoOpen = 0;
    s.closeReminder = 1;
    s.url = "https://bank.example/login";
    ASSERT_EQ(TmWriteWebSettings(file, s), 0u);
    EXPECT_EQ(Slurp(file), "bAutoOpenURL=0\nWEBURL=https://bank.example/login\nbCloseURL=1\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the page a user visits is theirs alone";
    TmWebSettings back;
    ASSERT_EQ(TmReadWebSettings(file, &back), 0u);
    EXPECT_EQ(back.autoOpen, 0);
    EXPECT_EQ(back.closeReminder, 1);
    EXPECT_EQ(back.url, s.url);
}

// A key that is absent leaves its field as it was, while a key with nothing after it does set the
// field: "WEBURL=\n" empties the address but leaves both flags at their default of 1.
TEST_F(ManagerSystem, SettingsFileCases)
{
    struct Case {
        const char* name;
        std::string text;
        int autoOpen, closeReminder;
        std::string url;
    } cases[] = {
        {"terminated", "bAutoOpenURL=1\nWEBURL=https://a.example/x\nbCloseURL=0\n", 1, 0, "https://a.example/x"},
        // Only a real line end is taken off: the last character stays.
        {"unterminated last line", "bAutoOpenURL=0\nbCloseURL=1\nWEBURL=https://a.example/xyz", 0, 1,
         "https://a.example/xyz"},
        {"CRLF line ends", "bAutoOpenURL=0\r\nWEBURL=https://a.example/\r\nbCloseURL=0\r\n", 0, 0,
         "https://a.example/"},
        {"empty address", "WEBURL=\n", 1, 1, ""},
        {"other lines ignored", "# note\nfoo=bar\nbCloseURL=0\n", 1, 0, "default"},
        {"address kept to 255", "WEBURL=" + std::string(300, 'a') + "\n", 1, 1, std::string(255, 'a')},
        {"a page that starts with a dash", "WEBURL=-remote=x\n", 1, 1, "-remote=x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(file, c.text);
        TmWebSettings s;
        // A marker that tells an address left alone ("default") from one read as empty.
        s.url = "default";
        ASSERT_EQ(TmReadWebSettings(file, &s), 0u);
        EXPECT_EQ(s.autoOpen, c.autoOpen);
        EXPECT_EQ(s.closeReminder, c.closeReminder);
        EXPECT_EQ(s.url, c.url);
    }
}

TEST_F(ManagerSystem, MissingFileKeepsTheDefaults)
{
    TmWebSettings s;
    s.url = "https://default.example/";
    // The result 1 reports the missing file, and the caller's structure is left as it was, so
    // defaults can be filled in before the call.
    EXPECT_EQ(TmReadWebSettings(dir + "/none", &s), 1u);
    EXPECT_EQ(s.autoOpen, 1);
    EXPECT_EQ(s.closeReminder, 1);
    EXPECT_EQ(s.url, "https://default.example/");
}

// The second text is shorter than the first: writing over the old file without truncating it would
// leave the tail of the earlier contents after the new lines.
TEST_F(ManagerSystem, ALongerOldAddressLeavesNothingBehind)
{
    TmWebSettings s;
    s.url = "abcdef";
    ASSERT_EQ(TmWriteWebSettings(file, s), 0u);
    s.url = "xy";
    ASSERT_EQ(TmWriteWebSettings(file, s), 0u);
    TmWebSettings back;
    ASSERT_EQ(TmReadWebSettings(file, &back), 0u);
    EXPECT_EQ(back.url, "xy");
    EXPECT_EQ(TmCleanUrl(std::string(300, 'b')).size(), 255u);
    // The settings are read line by line, so a line break inside an address would turn its
    // remainder into a second WEBURL entry. Everything from the break on is dropped.
    EXPECT_EQ(TmCleanUrl("a\nWEBURL=evil"), "a") << "an address cannot add a line";
}

// PRETTY_NAME wins when present, with its quotes and backslash escapes removed. Otherwise the
// issue text is used, without surrounding blanks and the closing "\l" escape: "Debian GNU/Linux 12
// \n \l" becomes "Debian GNU/Linux 12 \n". The "Hel" row shows that a plain final l is not
// mistaken for that escape.
TEST_F(ManagerSystem, OsVersionFromOsReleaseThenIssue)
{
    const std::string osr = dir + "/os-release", issue = dir + "/issue";
    struct Case {
        const char* name;
        const char* osRelease;  // nullptr: no file
        const char* issue;
        const char* want;
    } cases[] = {
        {"pretty name, quoted", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "ignored\n", "Debian GNU/Linux 12 (bookworm)"},
        {"pretty name, plain", "PRETTY_NAME=Quorv\n", nullptr, "Quorv"},
        {"escaped quote", "PRETTY_NAME=\"A \\\"B\\\" C\"\n", nullptr, "A \"B\" C"},
        {"no pretty name: issue", "NAME=x\n", "Debian GNU/Linux 12 \\n \\l\n\n", "Debian GNU/Linux 12 \\n"},
        {"issue name ending in l keeps it", nullptr, "  Oracle Linux Hel\n", "Oracle Linux Hel"},
        {"nothing", nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files go first, because a null entry means "no file" and one left by the previous
        // case would be read instead.
        unlink(osr.c_str());
        unlink(issue.c_str());
        if (c.osRelease) Write(osr, c.osRelease);
        if (c.issue) Write(issue, c.issue);
        EXPECT_EQ(TmOsVersion(osr.c_str(), issue.c_str()), c.want);
    }
}

TEST_F(ManagerSystem, HomeFromTheEnvironmentElseThePasswordDatabase)
{
    const char* saved = getenv("HOME");
    // Copied because setenv and unsetenv may invalidate the pointer getenv returned.
    const std::string keep = saved ? saved : "";
    // This directory is never created: the path is taken from the variable as text.
    const std::string longHome = dir + "/" + std::string(150, 'h');
    setenv("HOME", longHome.c_str(), 1);
    EXPECT_EQ(TmHomePath(), longHome) << "not cut at 99 characters";
    EXPECT_EQ(TmSettingsFile(), longHome + "/.TKXInfo.ini");
    unsetenv("HOME");
    EXPECT_FALSE(TmHomePath().empty());
    // HOME is put back for the tests that follow in this process; if it was unset at the start, it
    // stays unset.
    if (saved) setenv("HOME", keep.c_str(), 1);
}

TEST_F(ManagerSystem, BrowserGetsTheAddressAloneAfterTheDashes)
{
    const std::string log = dir + "/argv.log";
    const std::string stub = dir + "/browser";
    // The stub writes one line per argument, starting with its own path, so an address split in
    // two would give an extra line. It then lists its open descriptors through /proc, which ties
    // this test to Linux.
    Write(stub, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > " + log +
                    "\nls /proc/$$/fd > " + dir + "/fds.log\n");
    chmod(stub.c_str(), 0700);
    // The addresses hold shell metacharacters, a leading dash that could pass for an option, and a
    // command substitution that would create the file x if a shell expanded it.
    for (const std::string& url :
         {std::string("https://a.example/?q=1&r=2"), std::string("-new-instance"), "$(touch " + dir + "/x)"}) {
        SCOPED_TRACE(url);
        // Without this, the log of the previous round could stand in for a stub that never ran.
        unlink(log.c_str());
        const pid_t pid = TmStartBrowser(stub, url);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(Slurp(log), stub + "\n--sync\n--\n" + url + "\n");
        TmReapChildren();
    }
    struct stat st;
    EXPECT_NE(stat((dir + "/x").c_str(), &st), 0) << "no shell ever read the address";
    // The stub's shell opens its own script and the listing; nothing of ours
    // beyond 0-2 came along.
    std::istringstream fds(Slurp(dir + "/fds.log"));
    // Each run overwrites fds.log, so the count below covers the last start only.
    std::string fd;
    int above2 = 0;
    while (fds >> fd) above2 += atoi(fd.c_str()) > 2;
    EXPECT_LE(above2, 2);
}

// Only an absolute path of a regular executable file is started: anything
// else is a browser that is not there, and no child is made for it.
TEST_F(ManagerSystem, BrowserThatIsNoProgramIsNeverStarted)
{
    // Each path breaks one condition. The fifo and the directory have mode 0700, so only their
    // type can rule them out; plain is a regular file and lacks just the execute bit.
    const std::string fifo = dir + "/fifo", subdir = dir + "/sub", plain = dir + "/plain";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
    Write(plain, "#!/bin/sh\n");
    chmod(plain.c_str(), 0600);
    for (const std::string& browser : {std::string("relative/firefox"), dir + "/missing", fifo, subdir, plain}) {
        EXPECT_EQ(TmStartBrowser(browser, "x"), -1) << browser;
        EXPECT_EQ(TmChildrenRunning(), 0) << browser;
    }
}

TEST_F(ManagerSystem, BrowserThatCannotStartIsReapedAndNoZombieStays)
{
    // A program whose exec fails: its interpreter is missing.
    const std::string broken = dir + "/broken";
    // The file itself is executable and regular, so it passes the checks and a child is made; the
    // exec then fails in that child. That is why a positive pid is expected here and not -1.
    Write(broken, "#!" + dir + "/no-such-interpreter\n");
    chmod(broken.c_str(), 0700);
    const pid_t pid = TmStartBrowser(broken, "https://a.example/");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(TmChildrenRunning(), 1);
    // Reaping is polled, for at most 500 rounds of 10 ms, or about 5 seconds, since the child
    // needs some time to fail and exit.
    for (int i = 0; i < 500 && TmChildrenRunning() > 0; ++i) {
        TmReapChildren();
        usleep(10000);
    }
    EXPECT_EQ(TmChildrenRunning(), 0);
    // waitpid gives -1 for a pid that is no longer a child of this process; a zombie would have
    // returned its pid.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
}

TEST_F(ManagerSystem, BrowserPathSetting)
{
    const std::string settings = dir + "/settings";
    Write(settings, "manager.browser = /opt/browser/run\n");
    setenv("TOKENP11_SETTINGS", settings.c_str(), 1);
    // Changes to the variable or to the file are followed by a reload before the path is read
    // again.
    QvSettingsReload();
    EXPECT_EQ(TmBrowserPath(), "/opt/browser/run");
    Write(settings, "manager.browser = firefox\n");
    QvSettingsReload();
    EXPECT_EQ(TmBrowserPath(), kTmDefaultBrowser) << "a relative path is never searched for";
    // Unset and reloaded so that later tests do not depend on a settings file that TearDown
    // deletes.
    unsetenv("TOKENP11_SETTINGS");
    QvSettingsReload();
    EXPECT_EQ(TmBrowserPath(), kTmDefaultBrowser);
}

}  // namespace
