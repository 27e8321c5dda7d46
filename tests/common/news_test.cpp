// News of writes between users: a user's own announcements never count for
// it, every announcement of another user moves the value (a PIN change
// apart from the others), and nothing another user can do makes the value
// come back to what it was, keeps a writer waiting, touches a file that is
// not the writer's news, or makes every call news.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "common/QvErrors.h"
#include "common/QvNews.h"
#include "tests/support/mounted_dir.h"
#include "tests/support/news_files.h"
#include "tests/support/temp_dir.h"

// Found by the assertions' lookup in the type's own (global) namespace.
static bool operator==(const QvNewsSeen& a, const QvNewsSeen& b) { return a.writes == b.writes && a.pins == b.pins; }
static void PrintTo(const QvNewsSeen& v, std::ostream* os) { *os << std::hex << v.writes << "/" << v.pins; }

namespace {

constexpr uid_t kOther = 54321, kThird = 54322;

// Runs fn in a child of fork under another uid; its result is the child's.
// A child still waiting after 60 s is stopped and fails (a writer must
// never wait on another user).
bool AsUser(uid_t uid, const std::function<bool()>& fn)
{
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        _exit(setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0 && fn() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child process under uid that takes requests on one pipe and answers on
// another (*ask and *answers: this process's ends; -1 where none could be
// made); child runs there with its ends, and the child exits after it.
pid_t ForkAs(uid_t uid, int* ask, int* answers, const std::function<void(int in, int out)>& child)
{
    int in[2], out[2];
    if (pipe(in) != 0) return -1;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        return -1;
    }
    if (pid == 0) {
        close(in[1]);
        close(out[0]);
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
        child(in[0], out[1]);
        _exit(0);
    }
    close(in[0]);
    close(out[1]);
    *ask = in[1];
    *answers = out[0];
    return pid;
}

// A reader in a process of its own, under a uid of its own: with the
// kernel's queue of the directory's changes, or (every queue the uid may
// have taken by other programs) without one.
class Reader {
public:
    Reader(const std::string& dir, const std::string& key, uid_t uid, bool withQueue)
    {
        int answers = -1;
        pid_ = ForkAs(uid, &ask_, &answers, [&](int in, int out) {
            // Room for more descriptors than the uid may have queues, so that
            // the queues run out first and the reader can still open files.
            rlimit files{};
            if (getrlimit(RLIMIT_NOFILE, &files) != 0) _exit(1);
            files.rlim_cur = files.rlim_max;
            if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(1);
            if (!withQueue)
                while (inotify_init1(IN_CLOEXEC) >= 0) {
                }
            FILE* replies = fdopen(out, "w");
            char c;
            while (read(in, &c, 1) == 1) {
                QvNewsSeen v{};
                const QvErrorCode rc = QvNewsOthersIn(dir.c_str(), key.c_str(), &v);
                fprintf(replies, "%08X %016llX %016llX\n", rc, static_cast<unsigned long long>(v.writes),
                        static_cast<unsigned long long>(v.pins));
                fflush(replies);
            }
        });
        if (answers >= 0) answers_ = fdopen(answers, "r");
    }
    ~Reader()
    {
        if (ask_ >= 0) close(ask_);
        if (answers_) fclose(answers_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    QvNewsSeen Look()
    {
        unsigned rc = 1;
        unsigned long long w = 0, p = 0;
        EXPECT_EQ(write(ask_, "?", 1), 1);
        EXPECT_TRUE(answers_ && fscanf(answers_, "%X %llX %llX", &rc, &w, &p) == 3);
        EXPECT_EQ(rc, QV_OK);
        return {w, p};
    }

private:
    pid_t pid_ = -1;
    int ask_ = -1;
    FILE* answers_ = nullptr;
};

// A loaded program of a user that writes to the token: its news file had
// when it first looks at the token (QvNewsReadyIn) and kept, a write
// announced at each request.
class Writer {
public:
    Writer(const std::string& dir, const std::string& key, uid_t uid)
    {
        pid_ = ForkAs(uid, &ask_, &answers_, [&](int in, int out) {
            char done = QvNewsReadyIn(dir.c_str(), key.c_str()) == QV_OK ? 'y' : 'n';
            for (char c; write(out, &done, 1) == 1 && read(in, &c, 1) == 1;)
                done = QvNewsAnnounceIn(dir.c_str(), key.c_str()) == QV_OK ? 'y' : 'n';
        });
        if (answers_ >= 0) ready_ = Answer();
    }
    ~Writer()
    {
        if (ask_ >= 0) close(ask_);
        if (answers_ >= 0) close(answers_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }
    bool Write() { return write(ask_, "w", 1) == 1 && Answer(); }

private:
    bool Answer()
    {
        char c = 0;
        return read(answers_, &c, 1) == 1 && c == 'y';
    }
    pid_t pid_ = -1;
    int ask_ = -1, answers_ = -1;
    bool ready_ = false;
};

// Users may link files they do not own (fs.protected_hardlinks off, as on
// some systems and in some containers) for as long as the object lives;
// the setting is put back as it was on every way out.
class HardLinksOfOthersAllowed {
public:
    HardLinksOfOthersAllowed()
    {
        was_ = testtmp::ReadText(kPath);
        if (was_.empty()) {
            why_ = std::string(kPath) + " cannot be read here";
        } else if (!Set("0")) {
            was_.clear();
            why_ = std::string(kPath) + " cannot be written here";
        }
    }
    ~HardLinksOfOthersAllowed()
    {
        if (!was_.empty()) Set(was_);
    }
    HardLinksOfOthersAllowed(const HardLinksOfOthersAllowed&) = delete;
    HardLinksOfOthersAllowed& operator=(const HardLinksOfOthersAllowed&) = delete;
    bool Made() const { return why_.empty(); }
    const std::string& why() const { return why_; }

private:
    static constexpr const char* kPath = "/proc/sys/fs/protected_hardlinks";
    static bool Set(const std::string& value)
    {
        const int fd = open(kPath, O_WRONLY | O_CLOEXEC);
        const bool done = fd >= 0 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        if (fd >= 0) close(fd);
        return done && testtmp::ReadText(kPath).compare(0, value.size(), value) == 0;
    }
    std::string was_, why_;
};

class NewsTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "other users' files need root";
        base = testtmp::MakeTempDir("news");
        ASSERT_FALSE(base.empty());
        ASSERT_EQ(chmod(base.c_str(), 0755), 0);
        dir = testtmp::MakeNewsDir(base);
        key = QvNewsKey(2, reinterpret_cast<const u8*>("SERIAL01"), 8);
    }
    void TearDown() override { testtmp::RemoveTempDir(base); }
    QvNewsSeen Others() { return OthersIn(dir); }
    QvNewsSeen OthersIn(const std::string& d)
    {
        QvNewsSeen v{};
        EXPECT_EQ(QvNewsOthersIn(d.c_str(), key.c_str(), &v), QV_OK);
        return v;
    }
    bool AnnounceAs(uid_t uid, u32 kinds = kQvNewsWrite) { return AnnounceIn(dir, uid, kinds); }
    bool AnnounceIn(const std::string& d, uid_t uid, u32 kinds = kQvNewsWrite)
    {
        const std::string k = key;
        return AsUser(uid, [d, k, kinds] { return QvNewsAnnounceIn(d.c_str(), k.c_str(), kinds) == QV_OK; });
    }
    std::string NameOf(uid_t uid) const { return dir + "/com.quorv.news." + key + "." + std::to_string(uid); }
    std::string base, dir, key;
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
// however quick after the last, moves the value; a PIN change moves the
// PIN value too, and nothing else does: not a user's first look at the
// token, nor its other writes.  With the kernel's queue and without.
TEST_F(NewsTest, OnlyOtherUsersWritesMoveTheValueAndPinChangesAreToldApart)
{
    for (const bool withQueue : {true, false}) {
        SCOPED_TRACE(withQueue ? "with the kernel's queue" : "without it");
        const std::string d = testtmp::MakeNewsDir(testtmp::MakeTempDir("newsq"));
        ASSERT_FALSE(d.empty());
        ASSERT_EQ(chmod(d.substr(0, d.rfind('/')).c_str(), 0755), 0);
        Reader reader(d, key, kThird, withQueue);
        EXPECT_EQ(reader.Look(), (QvNewsSeen{0, 0}));
        ASSERT_TRUE(AnnounceIn(d, kThird));
        EXPECT_EQ(reader.Look(), (QvNewsSeen{0, 0})) << "the reader's own news counted";

        std::set<u64> writes = {0};
        QvNewsSeen last{};
        const std::string kd = key;
        ASSERT_TRUE(AsUser(kOther, [d, kd] { return QvNewsReadyIn(d.c_str(), kd.c_str()) == QV_OK; }));
        const QvNewsSeen ready = reader.Look();
        EXPECT_EQ(ready.pins, 0u) << "a user who came to the token is news of a PIN change";
        last = ready;
        for (int i = 0; i < 6; ++i) {
            const bool pin = i % 3 == 2;
            ASSERT_TRUE(AnnounceIn(d, kOther, pin ? kQvNewsWrite | kQvNewsPin : kQvNewsWrite));
            const QvNewsSeen v = reader.Look();
            EXPECT_TRUE(writes.insert(v.writes).second) << "write " << i << " left the value as it was";
            if (pin)
                EXPECT_NE(v.pins, last.pins) << "a PIN change " << i << " not told apart";
            else
                EXPECT_EQ(v.pins, last.pins) << "write " << i << " taken for a PIN change";
            EXPECT_EQ(reader.Look(), v) << "the value moved with nothing written";
            last = v;
        }
        testtmp::RemoveTempDir(d.substr(0, d.rfind('/')));
    }
    // The file is the writer's own, made by it, and nobody else's to read.
    ASSERT_TRUE(AnnounceAs(kOther));
    struct stat st;
    ASSERT_EQ(stat(NameOf(kOther).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    // Another token's news is another value.
    QvNewsSeen v{7, 7};
    EXPECT_EQ(QvNewsOthersIn(dir.c_str(), QvNewsKey(2, reinterpret_cast<const u8*>("SERIAL02"), 8).c_str(), &v), QV_OK);
    EXPECT_EQ(v, (QvNewsSeen{0, 0}));
}

// What another user can do with files of its own: take the writer's name
// first, put files of any kind under the token's names, or touch them.
// The writer's news still moves the value; the others' files are none of
// its news, and none of it brings an earlier value back.
TEST_F(NewsTest, AnotherUsersFilesAreNoneOfTheWritersNews)
{
    const std::string taken = NameOf(kOther);
    ASSERT_TRUE(AsUser(kThird, [taken] {
        const int fd = open(taken.c_str(), O_CREAT | O_WRONLY, 0666);
        return fd >= 0 && close(fd) == 0;
    }));
    const QvNewsSeen before = Others();
    ASSERT_TRUE(AnnounceAs(kOther)) << "the writer found its name taken and gave up";
    const QvNewsSeen after = Others();
    EXPECT_NE(after.writes, before.writes);
    // The squatter touching the file it put under the writer's name as the
    // library's writer touches its own (both times, which the kernel's
    // queue tells of), or making links and directories under the token's
    // names: no news.
    ASSERT_TRUE(AsUser(kThird, [taken] {
        struct stat st;
        const int fd = open(taken.c_str(), O_WRONLY);
        if (fd < 0 || fstat(fd, &st) != 0) return false;
        const timespec later = {st.st_mtim.tv_sec + 10, 0}, times[2] = {later, later};
        return futimens(fd, times) == 0 && close(fd) == 0;
    }));
    EXPECT_EQ(Others(), after);
    const std::string lead = dir + "/com.quorv.news." + key + ".";
    ASSERT_TRUE(AsUser(kThird, [lead] {
        return symlink("/etc/passwd", (lead + std::to_string(kThird) + ".link").c_str()) == 0 &&
               mkdir((lead + std::to_string(kThird) + ".dir").c_str(), 0700) == 0;
    }));
    EXPECT_EQ(Others(), after);
    ASSERT_TRUE(AnnounceAs(kOther)) << "the writer's next write";
    const QvNewsSeen next = Others();
    EXPECT_NE(next.writes, after.writes);
    EXPECT_NE(next.writes, before.writes);
}

// Many files of one account count as one user's news: neither names that
// name no user, nor more files than a user has; a call with nothing
// written is no news, and the account's own writes still are.
TEST_F(NewsTest, ManyFilesOfOneAccountAreOneUsersNews)
{
    const std::string lead = dir + "/com.quorv.news." + key + ".";
    ASSERT_TRUE(AnnounceAs(kOther));
    ASSERT_TRUE(AsUser(kOther, [lead] {
        for (u32 i = 0; i <= 256; ++i)
            for (const std::string& name : {lead + "x" + std::to_string(i),
                                            lead + std::to_string(kOther) + "." + std::to_string(i)}) {
                const int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0600);
                if (fd < 0 || close(fd) != 0) return false;
            }
        return true;
    }));
    const QvNewsSeen v = Others();
    EXPECT_EQ(Others(), v) << "news at a call with nothing written";
    EXPECT_EQ(Others(), v);
    ASSERT_TRUE(AnnounceAs(kOther));
    EXPECT_NE(Others().writes, v.writes) << "the account's own write is no longer news";
}

// A user's names beyond the ones it fell back to last: one written before
// them is no news at a call with nothing written, and news each time the
// kernel's queue tells of a write to it (the queue of the test's process).
// Where the four names held were linked elsewhere since (which the kernel
// tells the directory's watchers nothing of), they count no more: the new
// name takes their room, and a PIN change its writer leaves there is news
// of a PIN change.
TEST_F(NewsTest, ANameThatFindsNoRoomAmongItsUsersIsNewsWhenWritten)
{
    struct Row {
        const char* what;
        bool linkedElsewhere;  // the four names held, each linked into a folder of the directory
    };
    const Row rows[] = {{"the four names count", false}, {"the four names linked elsewhere since", true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string d = testtmp::MakeNewsDir(testtmp::MakeTempDir("newsr"));
        ASSERT_FALSE(d.empty());
        ASSERT_EQ(chmod(d.substr(0, d.rfind('/')).c_str(), 0755), 0);
        const std::string own = d + "/com.quorv.news." + key + "." + std::to_string(kOther), lead = own + ".";
        // A third user stands at the writer's own name: the writer falls
        // back to names of its own.
        ASSERT_TRUE(AsUser(kThird, [own] {
            const int fd = open(own.c_str(), O_CREAT | O_WRONLY, 0600);
            return fd >= 0 && close(fd) == 0;
        }));
        // Four names written later than the fifth ever is (their owner set
        // their times ahead), none of them one the writer takes for its own.
        for (int i = 1; i <= 4; ++i)
            ASSERT_TRUE(AsUser(kOther, [lead, i] {
                const int fd = open((lead + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
                timespec now{};
                clock_gettime(CLOCK_REALTIME, &now);
                const timespec at = {now.tv_sec + 3600 + i, now.tv_nsec}, times[2] = {at, at};
                return fd >= 0 && futimens(fd, times) == 0 && close(fd) == 0;
            }));
        const QvNewsSeen first = OthersIn(d);
        if (r.linkedElsewhere) {
            // Root may link any file, as users may where they can link each
            // other's.
            const std::string folder = d + "/elsewhere";
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            for (int i = 1; i <= 4; ++i) {
                const std::string name = "com.quorv.news." + key + "." + std::to_string(kOther) + "." +
                                         std::to_string(i);
                ASSERT_EQ(link((d + "/" + name).c_str(), (folder + "/" + name).c_str()), 0);
            }
            EXPECT_EQ(OthersIn(d), first) << "links made elsewhere were news";
        }
        // The fifth: the writer's own, each write a PIN change.
        std::set<u64> writes = {first.writes}, pins = {first.pins};
        for (int n = 0; n < 3; ++n) {
            ASSERT_TRUE(AnnounceIn(d, kOther, kQvNewsWrite | kQvNewsPin));
            const QvNewsSeen v = OthersIn(d);
            EXPECT_TRUE(writes.insert(v.writes).second) << "write " << n << " to the fifth name unheard";
            if (r.linkedElsewhere) {
                EXPECT_TRUE(pins.insert(v.pins).second) << "PIN change " << n << " in the fifth name unheard";
            }
            EXPECT_EQ(OthersIn(d), v) << "news at a call with nothing written";
        }
        testtmp::RemoveTempDir(d.substr(0, d.rfind('/')));
    }
}

// A reader reads the directory again only when files were made or removed
// there; without the kernel's queue it trusts the directory's times once
// they have stood for a while, and looks at the other users' files it found
// one by one meanwhile.  Every kind of change still shows, in both ways.
TEST_F(NewsTest, EveryChangeShowsWithAndWithoutTheKernelsQueue)
{
    for (const bool withQueue : {true, false}) {
        SCOPED_TRACE(withQueue ? "with the kernel's queue" : "without it");
        const uid_t third = kThird + (withQueue ? 0 : 1);
        const std::string thirdName = NameOf(third);
        unlink(thirdName.c_str());
        const uid_t readerUid = kThird + (withQueue ? 10 : 11);
        Reader reader(dir, key, readerUid, withQueue);
        ASSERT_TRUE(AnnounceAs(kOther));
        // Past the margin a reader without the queue leaves for the coarse
        // clock of the directory's times (the wait is for the times, not
        // for the reader).
        auto settle = [withQueue] {
            if (!withQueue) usleep(2100 * 1000);
        };
        settle();
        std::set<u64> seen = {0};
        u64 last = reader.Look().writes;
        ASSERT_TRUE(seen.insert(last).second);
        const struct {
            const char* what;
            std::function<bool()> change;
            bool news;
        } rows[] = {
            {"the other user writes", [this] { return AnnounceAs(kOther); }, true},
            {"a third user's first write", [this, third] { return AnnounceAs(third); }, true},
            {"the third user writes again", [this, third] { return AnnounceAs(third); }, true},
            {"the third user's file removed",
             [thirdName, third] { return AsUser(third, [thirdName] { return unlink(thirdName.c_str()) == 0; }); },
             true},
            {"the reader's own write", [this, readerUid] { return AnnounceAs(readerUid); }, false},
        };
        for (const auto& r : rows) {
            SCOPED_TRACE(r.what);
            settle();
            EXPECT_EQ(reader.Look().writes, last) << "the value moved with nothing written";
            ASSERT_TRUE(r.change());
            const u64 now = reader.Look().writes;
            if (!r.news) {
                EXPECT_EQ(now, last);
            } else if (std::string(r.what).find("removed") != std::string::npos) {
                // The files are as they were before the third user came:
                // the value may be one it had, never the last one.
                EXPECT_NE(now, last);
            } else {
                EXPECT_TRUE(seen.insert(now).second) << "the change left the value at one it had";
            }
            last = now;
        }
    }
}

// A child of fork shares its parent's kernel queue: it must take its own,
// so that the parent still hears of the writes made while the child looked.
TEST_F(NewsTest, AForkedChildTakesNoNewsFromItsParent)
{
    const QvNewsSeen before = Others();
    const std::string d = dir, k = key;
    const pid_t pid = fork();
    if (pid == 0) {
        QvNewsSeen first{}, then{};
        const bool ok = QvNewsOthersIn(d.c_str(), k.c_str(), &first) == QV_OK &&
                        AsUser(kOther, [d, k] { return QvNewsAnnounceIn(d.c_str(), k.c_str()) == QV_OK; }) &&
                        QvNewsOthersIn(d.c_str(), k.c_str(), &then) == QV_OK && then.writes != first.writes;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(Others().writes, before.writes) << "the child took the parent's news";
}

// Another user hard-links a file of the writer's, one it may write, at
// the writer's name before the writer's first write, and holds a lock on
// it or not.  The writer waits for nothing, never touches that file, and
// its news still reaches the readers.
TEST_F(NewsTest, AFileLinkedAtTheWritersNameIsLeftAlone)
{
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "a lock held on the link" : "no lock");
        const std::string mine = dir + "/writers-own-file", name = NameOf(kOther);
        unlink(name.c_str());
        unlink(mine.c_str());
        ASSERT_TRUE(AsUser(kOther, [mine] {
            const int fd = open(mine.c_str(), O_CREAT | O_WRONLY, 0666);
            return fd >= 0 && fchmod(fd, 0666) == 0 && write(fd, "data", 4) == 4 && close(fd) == 0;
        }));
        ASSERT_TRUE(AsUser(kThird, [mine, name] { return link(mine.c_str(), name.c_str()) == 0; }));
        struct stat was;
        ASSERT_EQ(stat(mine.c_str(), &was), 0);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t holder = -1;
        if (locked) {
            holder = fork();
            if (holder == 0) {
                close(ready[0]);
                const int fd = setresgid(kThird, kThird, kThird) == 0 && setresuid(kThird, kThird, kThird) == 0
                                   ? open(name.c_str(), O_RDWR)
                                   : -1;
                if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "l", 1) != 1) _exit(1);
                pause();
                _exit(0);
            }
            char c;
            ASSERT_EQ(read(ready[0], &c, 1), 1) << "the other user could not take the lock";
        }
        close(ready[0]);
        close(ready[1]);
        const QvNewsSeen before = Others();
        EXPECT_TRUE(AnnounceAs(kOther)) << "the writer failed or waited";
        const QvNewsSeen after = Others();
        EXPECT_NE(after.writes, before.writes) << "the writer's news did not reach the reader";
        struct stat is;
        ASSERT_EQ(stat(mine.c_str(), &is), 0);
        EXPECT_EQ(is.st_size, was.st_size);
        EXPECT_EQ(is.st_mtim.tv_sec, was.st_mtim.tv_sec);
        EXPECT_EQ(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
        EXPECT_EQ(testtmp::ReadText(mine), "data");
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
    }
}

// A directory that takes no new file: a writer whose news file was made
// before it filled still leaves its news; one that comes after has none to
// leave, and says so.
TEST_F(NewsTest, AFullDirectoryKeepsTheNewsOfWritersThatCameBefore)
{
    testmount::MountedDir fs(testmount::MountedDir::kFewInodes, 8);
    if (!fs.Made()) GTEST_SKIP() << fs.why();
    const std::string d = fs.dir, k = key;
    ASSERT_TRUE(AsUser(kOther, [d, k] { return QvNewsReadyIn(d.c_str(), k.c_str()) == QV_OK; }));
    ASSERT_TRUE(fs.FillAs(kThird + 5)) << "a third user could not take every inode left";
    const QvNewsSeen before = OthersIn(d);
    // The writer's next process finds its file and leaves its news there.
    ASSERT_TRUE(AnnounceIn(d, kOther));
    EXPECT_NE(OthersIn(d).writes, before.writes);
    ASSERT_TRUE(AnnounceIn(d, kOther, kQvNewsWrite | kQvNewsPin)) << "a PIN change needs no new file either";
    // A user who comes now has no file and can leave no news.
    EXPECT_TRUE(AsUser(kThird, [d, k] {
        return QvNewsReadyIn(d.c_str(), k.c_str()) == QV_ERR_SYSCALL && errno == ENOSPC &&
               QvNewsAnnounceIn(d.c_str(), k.c_str()) == QV_ERR_SYSCALL;
    }));
}

// Where the file system keeps times in whole seconds, two writes within
// one second are two pieces of news.
TEST_F(NewsTest, WritesWithinOneSecondOnAFileSystemOfWholeSeconds)
{
    testmount::MountedDir fs(testmount::MountedDir::kWholeSeconds);
    if (!fs.Made()) GTEST_SKIP() << fs.why();
    const std::string d = fs.dir, k = key;
    for (const bool withQueue : {true, false}) {
        SCOPED_TRACE(withQueue ? "with the kernel's queue" : "without it");
        Reader reader(d, key, kThird + (withQueue ? 20 : 21), withQueue);
        std::set<u64> seen = {reader.Look().writes};
        // One process of the writer, as a program that writes again and again.
        Writer writer(d, k, kOther);
        ASSERT_TRUE(writer.ready());
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(writer.Write());
            EXPECT_TRUE(seen.insert(reader.Look().writes).second) << "write " << i << " lost";
        }
    }
}

// Where users may link each other's files, another user links each of the
// writer's news files into a folder of its own in the directory before each
// write (the kernel tells the directory's watchers nothing of it): the
// writer leaves each write's news under a new name, the old ones having two
// links, and a loaded reader of a third user hears of every write.
TEST_F(NewsTest, LinksOfTheWritersFilesMadeElsewhereHideNoWrite)
{
    HardLinksOfOthersAllowed links;
    if (!links.Made()) GTEST_SKIP() << "users cannot be let link each other's files: " << links.why();
    for (const bool withQueue : {true, false}) {
        SCOPED_TRACE(withQueue ? "with the kernel's queue" : "without it");
        const std::string base = testtmp::MakeTempDir("newsl");
        ASSERT_FALSE(base.empty());
        ASSERT_EQ(chmod(base.c_str(), 0755), 0);
        const std::string d = testtmp::MakeNewsDir(base), folder = d + "/elsewhere";
        ASSERT_TRUE(AsUser(kThird, [folder] { return mkdir(folder.c_str(), 0700) == 0; }));
        Reader reader(d, key, kThird + (withQueue ? 30 : 31), withQueue);
        std::set<u64> seen = {reader.Look().writes};
        Writer writer(d, key, kOther);
        ASSERT_TRUE(writer.ready());
        const std::string lead = "com.quorv.news." + key + "." + std::to_string(kOther);
        // The writer's files now: each linked into the folder.
        auto linkAll = [d, folder, lead] {
            DIR* dir = opendir(d.c_str());
            int linked = 0;
            while (const dirent* e = dir ? readdir(dir) : nullptr) {
                if (std::string(e->d_name).compare(0, lead.size(), lead) != 0) continue;
                if (link((d + "/" + e->d_name).c_str(), (folder + "/" + e->d_name).c_str()) == 0)
                    ++linked;
                else if (errno != EEXIST)
                    linked = -1000;
            }
            if (dir) closedir(dir);
            return linked == 1;
        };
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(AsUser(kThird, linkAll)) << "the writer's file of write " << i << " not linked";
            ASSERT_TRUE(writer.Write());
            const u64 v = reader.Look().writes;
            EXPECT_TRUE(seen.insert(v).second) << "write " << i << " lost";
            EXPECT_EQ(reader.Look().writes, v) << "the value moved with nothing written";
        }
        testtmp::RemoveTempDir(base);
    }
}

// Past the limit of counted files (more accounts than a machine has users
// fill the directory) each call may be news of a write, never of a PIN
// change: the reader reads the token again and keeps its login.  A PIN
// change is still news of one, in a file that was not taken in too.  At
// the limit a call with nothing written is no news.  With the kernel's
// queue and without.
TEST_F(NewsTest, PastTheLimitOfCountedFilesEveryCallIsNewsOfAWriteNeverOfAPinChange)
{
    for (const bool withQueue : {true, false}) {
        SCOPED_TRACE(withQueue ? "with the kernel's queue" : "without it");
        const std::string base = testtmp::MakeTempDir("newsf");
        ASSERT_FALSE(base.empty());
        ASSERT_EQ(chmod(base.c_str(), 0755), 0);
        const std::string d = testtmp::MakeNewsDir(base);
        Reader reader(d, key, kThird + (withQueue ? 40 : 41), withQueue);
        EXPECT_EQ(reader.Look(), (QvNewsSeen{0, 0}));
        constexpr uid_t kCrowd = 200000;
        ASSERT_TRUE(testnews::MakeFilesOfUsers(d, key, kCrowd, kQvNewsFilesMax));
        const QvNewsSeen full = reader.Look();
        EXPECT_NE(full.writes, 0u);
        EXPECT_NE(full.pins, 0u) << "the files' PIN changes not counted";
        EXPECT_EQ(reader.Look(), full) << "news at a call with nothing written, at the limit";
        // One more user, first in name order, with no PIN change.
        ASSERT_TRUE(testnews::MakeFilesOfUsers(d, key, kCrowd - 1, 1));
        std::set<u64> writes = {full.writes};
        for (int i = 0; i < 3; ++i) {
            const QvNewsSeen v = reader.Look();
            EXPECT_TRUE(writes.insert(v.writes).second) << "look " << i << " past the limit is no news";
            EXPECT_EQ(v.pins, full.pins) << "look " << i << " past the limit taken for a PIN change";
        }
        // The PIN change of a user last in name order, whose file found no
        // room, made as its writer makes one.
        ASSERT_TRUE(AsUser(kCrowd + kQvNewsFilesMax - 1, [d, k = key, n = kCrowd + kQvNewsFilesMax - 1] {
            const std::string name = d + "/com.quorv.news." + k + "." + std::to_string(n);
            struct stat st;
            const int fd = open(name.c_str(), O_WRONLY);
            if (fd < 0 || fstat(fd, &st) != 0 || ftruncate(fd, st.st_size + 1) != 0) return false;
            const timespec later = {st.st_mtim.tv_sec + 1, 0}, times[2] = {later, later};
            return futimens(fd, times) == 0 && close(fd) == 0;
        }));
        const QvNewsSeen changed = reader.Look();
        EXPECT_NE(changed.pins, full.pins) << "a PIN change past the limit not heard";
        EXPECT_EQ(reader.Look().pins, changed.pins);
        testtmp::RemoveTempDir(base);
    }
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
        QvNewsSeen v{7, 7};
        EXPECT_EQ(QvNewsReadyIn(d.c_str(), key.c_str()), QV_ERR_NOT_SUPPORTED);
        EXPECT_EQ(QvNewsAnnounceIn(d.c_str(), key.c_str()), QV_ERR_NOT_SUPPORTED);
        EXPECT_EQ(QvNewsOthersIn(d.c_str(), key.c_str(), &v), QV_ERR_NOT_SUPPORTED);
        testtmp::RemoveTempDir(d);
    }
    QvNewsSeen v{};
    EXPECT_EQ(QvNewsOthersIn(dir.c_str(), "../etc", &v), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvNewsAnnounceIn(dir.c_str(), ""), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvNewsAnnounceIn(dir.c_str(), key.c_str(), 4), QV_ERR_INVALID_PARAM);
}

}  // namespace
