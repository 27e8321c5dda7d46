// A data object left standing in its whole pending copy alone (its new
// value's write pulled after the take-down of the object and before its
// remake), read from the copy by a program that may not write (the user
// logged in on a read-only session) and that holds the object's handle
// from before the write; then a program that may write finds the object,
// which settles the copy, and gives it a newer value: a second program of
// the reader's user, or a program of another user, that stays loaded or
// has ended when the reader looks.
//
// The reader sees what the writer did: its search and its read by the
// held handle answer the newer value, as a fresh program reads it, and a
// program without the login of its home lists it too; all along the reader
// stays logged in and reads its own private object (after another user's
// program ended and closed the application, through the login proved again
// from the kept PIN).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/pull/pull_bench.h"
#include "tests/support/other_user.h"
#include "tests/support/spawn.h"

namespace {

using pullbench::Bench;
using pullbench::Home;
using probetest::Child;

struct Row {
    const char* name;
    bool otherUser;  // the writer is another user's program
    bool ended;      // the writer has ended when the reader looks
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// A reader's answer "CALL RC DIGEST...": RC and the digests.
std::vector<std::string> Answer(const std::string& line, const std::string& call, std::string* rc)
{
    std::istringstream in(line);
    std::string word;
    in >> word;
    *rc = word == call ? "" : "no answer: " + line;
    std::vector<std::string> values;
    if (!rc->empty()) return values;
    in >> *rc;
    for (std::string v; in >> v;) values.push_back(v);
    return values;
}

class CopySharers : public testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        if (GetParam().otherUser) {
            std::string why;
            if (!other.Make(b.vt, {PULL_PROBE, USER_PROBE}, &why)) GTEST_SKIP() << why;
        }
        b.SetUp("set-value");
        ASSERT_FALSE(HasFatalFailure());
        // The reader's home hears the news of writes, as every program of
        // the machine does; its IPC folder is its own, so that it knows
        // nothing of the cut write but what the card holds.
        const std::string dir = b.vt.dir + "/reader";
        mkdir(dir.c_str(), 0700);
        readers = {dir + "/settings", dir + "/ipc"};
        std::ofstream(readers.settings) << "virtual_bus.socket = " << b.vt.socket << "\n"
                                        << "ipc.dir = " << readers.ipc << "\n"
                                        << "news.dir = " << b.vt.news << "\n"
                                        << "pkcs11.dialogs = off\n";
        // The user's private object, on the card every run starts from.
        b.link = std::make_unique<vtokentest::VtControl>(b.vt.socket);
        ASSERT_TRUE(b.link->Insert("hid", b.serial) == b.serial);
        std::string out;
        ASSERT_EQ(testspawn::Run({USER_PROBE, "once", "login " + b.pin, "put mine m1 1"}, &out), 0) << out;
        ASSERT_EQ(out, "rc 0\nrc 0\n");
        ASSERT_TRUE(b.link->Remove(b.serial, false));
        b.start = pullbench::ReadAll(b.statePath);
    }

    // One call of the reader; its digests, its answer CKR_OK.
    std::vector<std::string> Call(Child& r, const std::string& call, const std::string& what)
    {
        r.Say(call);
        std::string rc;
        const std::vector<std::string> values = Answer(r.Line(), call, &rc);
        EXPECT_EQ(rc, "0") << what << ": " << call;
        return values;
    }

    // The data object's value as a fresh program of the reader's home
    // reads it, with the user logged in or without.
    std::vector<std::string> Fresh(const std::string& who)
    {
        auto r = Bench::Start(readers, {PULL_PROBE, "reader", b.pin, who});
        EXPECT_EQ(r->Line(), "found 0");
        EXPECT_EQ(r->Line(), "ready");
        const std::vector<std::string> values = Call(*r, "search", "a fresh " + who + " program");
        r->Say("end");
        r->Wait();
        return values;
    }

    Bench b;
    testuser::OtherUser other;
    Home readers;
};

TEST_P(CopySharers, TheReaderSeesTheWritersValueAndKeepsItsLogin)
{
    const Row& row = GetParam();
    std::unique_ptr<Child> writer;
    const Bench::Run whole = b.Write("set-value", Bench::How::kWhole, 0, b.home, {b.home, readers}, &writer);
    ASSERT_EQ(whole.rc, "0");
    writer.reset();
    // Pulled once the object's take-down (the first deletion of the write)
    // ran: the object stands in its pending copy alone.
    long cut = -1;
    for (const auto& c : whole.commands)
        if (cut < 0 && c.first.rfind("80 32", 0) == 0) cut = c.second;
    ASSERT_GE(cut, 0) << "no deletion in the write";

    std::unique_ptr<Child> reader;
    std::vector<std::string> mine;
    b.Write("set-value", Bench::How::kPull, cut, b.home, {b.home, readers}, &writer, [&] {
        reader = Bench::Start(readers, {PULL_PROBE, "reader", b.pin, "user-ro", "held"});
        EXPECT_EQ(reader->Line(), "found 1");
        EXPECT_EQ(reader->Line(), "ready");
        mine = Call(*reader, "private", "before the write");
        EXPECT_EQ(mine.size(), 1u);
    });
    ASSERT_TRUE(reader);
    reader->Say("open");
    ASSERT_EQ(reader->Line(), "open 0");
    const long files = b.ObjectFiles();
    const std::vector<std::string> fromCopy = Call(*reader, "search", "from the copy");
    ASSERT_EQ(fromCopy.size(), 1u) << "the object is missing";
    EXPECT_EQ(Call(*reader, "read", "from the copy"), fromCopy) << "the held handle";
    EXPECT_EQ(b.ObjectFiles(), files) << "the reader, which may not write, wrote";

    // The writer finds the object (and settles its copy) and gives it a
    // newer value.
    const std::vector<std::string> argv = {USER_PROBE, row.ended ? "once" : "serve"};
    const std::vector<std::string> commands = {"login " + b.pin, "set D newer"};
    std::unique_ptr<Child> loaded;
    if (row.ended) {
        std::vector<std::string> run = argv;
        run.insert(run.end(), commands.begin(), commands.end());
        std::unique_ptr<Child> w = row.otherUser ? std::make_unique<Child>(other.As(run)) : Bench::Start(readers, run);
        EXPECT_EQ(w->Line(), "rc 0");
        EXPECT_EQ(w->Line(), "rc 0") << "the writer's new value";
        EXPECT_EQ(w->Wait(), 0);
    } else {
        loaded = row.otherUser ? std::make_unique<Child>(other.As(argv)) : Bench::Start(readers, argv);
        ASSERT_EQ(loaded->Line(), "ready");
        for (const std::string& c : commands) {
            loaded->Say(c);
            EXPECT_EQ(loaded->Line(), "rc 0") << c;
        }
    }
    writer.reset();

    const std::vector<std::string> newer = Fresh("user");
    ASSERT_EQ(newer.size(), 1u);
    EXPECT_NE(newer, fromCopy) << "the writer's value did not reach the card";
    EXPECT_EQ(Call(*reader, "search", "after the write"), newer);
    EXPECT_EQ(Call(*reader, "read", "after the write"), newer) << "the held handle";
    EXPECT_EQ(Call(*reader, "private", "after the write"), mine) << "the reader's own private object";
    EXPECT_EQ(Fresh("public"), newer) << "a program without the login";
    reader->Say("end");
    reader->Wait();
}

const Row kRows[] = {
    {"TheUsersLoadedProgram", false, false},
    {"TheUsersProgramThatEnded", false, true},
    {"AnotherUsersLoadedProgram", true, false},
    {"AnotherUsersProgramThatEnded", true, true},
};
INSTANTIATE_TEST_SUITE_P(Writers, CopySharers, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
