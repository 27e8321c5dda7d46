// Two local users on one token: what one user's programs write through the
// library, a program of the other user that stays loaded sees at its next
// search, logged in or after a logout and login, and never keeps a stale
// copy of.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/slot/usb/busy/probe_child.h"
#include "tests/support/other_user.h"
#include "tests/support/product_pins.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using probetest::Child;

// One program of a user on the token (user_probe serve).
class User {
public:
    explicit User(const std::vector<std::string>& argv) : child_(argv) { ready_ = child_.Line() == "ready"; }
    bool ready() const { return ready_; }
    std::string Ask(const std::string& line)
    {
        child_.Say(line);
        return child_.Line();
    }
    // A command whose answer is "rc RC": RC.
    std::string Do(const std::string& line)
    {
        const std::string answer = Ask(line);
        return answer.rfind("rc ", 0) == 0 ? answer.substr(3) : answer;
    }
    std::vector<std::string> List()
    {
        std::istringstream in(Ask("list"));
        std::vector<std::string> labels;
        std::string word;
        in >> word;
        while (in >> word) labels.push_back(word);
        return labels;
    }

private:
    Child child_;
    bool ready_ = false;
};

class TwoUsersTest : public testing::Test {
protected:
    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        pin = testpins::DefaultUserPin();
        soPin = testpins::DefaultSoPin();
        ASSERT_FALSE(pin.empty() || soPin.empty());
        haveOther = other.Make(vt, {USER_PROBE, SKF_WRITER}, &whyNot);
    }
    std::vector<std::string> Program(bool otherUser, const std::vector<std::string>& argv) const
    {
        return otherUser ? other.As(argv) : argv;
    }
    long Commands() { return vt.Counter(serial, "commands"); }

    vtokentest::Vtoken vt;
    testuser::OtherUser other;
    bool haveOther = false;
    std::string serial, pin, soPin, whyNot;
};

// The other user creates a private data object, changes its value, deletes
// it and makes an SKF key, some while the loaded program is logged in and
// some while it is logged out.  The loaded program's next search after each
// shows it; logged out it lists no private object; a search again on the
// unchanged token sends no card command.
TEST_F(TwoUsersTest, ALoadedProgramSeesEveryChangeOfTheOtherUser)
{
    if (!haveOther) GTEST_SKIP() << whyNot;
    User a({USER_PROBE, "serve"}), b(other.As({USER_PROBE, "serve"}));
    ASSERT_TRUE(a.ready());
    ASSERT_TRUE(b.ready());
    ASSERT_EQ(b.Do("login " + pin), "0");
    ASSERT_EQ(a.Do("login " + pin), "0");
    ASSERT_EQ(a.Do("put mine m1 1"), "0");
    // The loaded program has read the token and keeps what it read.
    EXPECT_EQ(a.Ask("get mine"), "value m1");
    ASSERT_EQ(a.List(), std::vector<std::string>{"mine"});

    struct Step {
        const char* what;
        std::function<void()> change;
        const char* label;     // the object the step is about
        const char* expected;  // what a logged-in search by label answers
    };
    const Step steps[] = {
        {"a private object made", [&] { EXPECT_EQ(b.Do("put theirs t1 1"), "0"); }, "theirs", "value t1"},
        {"its value changed", [&] { EXPECT_EQ(b.Do("set theirs t2"), "0"); }, "theirs", "value t2"},
        {"my own object's value changed", [&] { EXPECT_EQ(b.Do("set mine m2"), "0"); }, "mine", "value m2"},
        {"an object deleted", [&] { EXPECT_EQ(b.Do("del theirs"), "0"); }, "theirs", "none"},
        {"a private object made again", [&] { EXPECT_EQ(b.Do("put again g1 1"), "0"); }, "again", "value g1"},
    };
    // Every other change comes while the loaded program is logged out.
    bool out = false;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.what) + (out ? ", while logged out" : ", while logged in"));
        if (out) {
            ASSERT_EQ(a.Do("logout"), "0");
        }
        s.change();
        if (out) {
            // Logged out, the program lists no private object, new or old.
            EXPECT_EQ(a.Ask(std::string("get ") + s.label), "none");
            EXPECT_TRUE(a.List().empty());
            ASSERT_EQ(a.Do("login " + pin), "0");
        }
        EXPECT_EQ(a.Ask(std::string("get ") + s.label), s.expected);
        // The search again, on a token nobody changed: no card command.
        const long before = Commands();
        EXPECT_EQ(a.Ask(std::string("get ") + s.label), s.expected);
        EXPECT_EQ(Commands(), before) << "a search on an unchanged token went to the card";
        out = !out;
    }

    // A key pair the other user makes through SKF, in a container of its own.
    Child maker(other.As({SKF_WRITER, "genkey", pin, "Theirs"}));
    const std::string made = maker.Line();
    ASSERT_EQ(made.rfind("made ", 0), 0u) << made;
    EXPECT_EQ(maker.Wait(), 0);
    const std::vector<std::string> listed = a.List();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "Theirs"), 2) << "the other user's key pair is not listed";

    // The other user initialises the token (its application deleted and
    // made again) and writes to the new application: the loaded program
    // reads the new one, and logs in to it again.
    ASSERT_EQ(b.Do("init " + soPin + " Again"), "0");
    ASSERT_EQ(b.Do("login " + pin), "0");
    ASSERT_EQ(b.Do("put fresh f1 1"), "0");
    EXPECT_EQ(a.Ask("get fresh"), "value f1");
    EXPECT_EQ(a.Ask("get mine"), "none") << "an object of the deleted application";
    ASSERT_EQ(a.Do("logout"), "0");
    ASSERT_EQ(a.Do("login " + pin), "0");
    EXPECT_EQ(a.List(), std::vector<std::string>{"fresh"});
}

// Writers of one or two users change values that readers of the first user
// read, in a random order of single steps: every read after a write shows
// that write, and every search finds the object that is there.
TEST_F(TwoUsersTest, ReadersNeverReadAStaleValue)
{
    struct Row {
        const char* what;
        bool otherWriter;
    };
    const Row rows[] = {{"writers of one user", false}, {"writers of two users", true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.otherWriter && !haveOther) continue;
        std::vector<std::unique_ptr<User>> writers, readers;
        writers.emplace_back(new User({USER_PROBE, "serve"}));
        writers.emplace_back(new User(Program(r.otherWriter, {USER_PROBE, "serve"})));
        for (int i = 0; i < 2; ++i) readers.emplace_back(new User({USER_PROBE, "serve"}));
        for (auto* group : {&writers, &readers})
            for (auto& u : *group) {
                ASSERT_TRUE(u->ready());
                ASSERT_EQ(u->Do("login " + pin), "0");
            }
        const std::string tag = r.otherWriter ? "two" : "one";
        std::vector<std::string> labels, values;
        for (int i = 0; i < 3; ++i) {
            labels.push_back(tag + std::to_string(i));
            values.push_back("v0");
            ASSERT_EQ(writers[static_cast<size_t>(i) % 2]->Do("put " + labels.back() + " v0 1"), "0");
        }
        std::mt19937 random(static_cast<unsigned>(getpid()));
        int stale = 0, missed = 0;
        for (int step = 1; step <= 60; ++step) {
            const size_t which = random() % labels.size();
            values[which] = "v" + std::to_string(step);
            ASSERT_EQ(writers[random() % writers.size()]->Do("set " + labels[which] + " " + values[which]), "0");
            for (size_t look = 0; look < 2; ++look) {
                const size_t at = look == 0 ? which : random() % labels.size();
                const std::string seen = readers[random() % readers.size()]->Ask("get " + labels[at]);
                missed += seen == "none";
                stale += seen != "none" && seen != "value " + values[at];
            }
        }
        EXPECT_EQ(stale, 0) << "stale reads";
        EXPECT_EQ(missed, 0) << "searches that missed an object that is there";
        for (const std::string& l : labels) EXPECT_EQ(writers[0]->Do("del " + l), "0");
    }
    if (!haveOther) GTEST_SKIP() << "the row of two users not run: " << whyNot;
}

}  // namespace
