// Two local users on one token: what one user's programs write through the
// library, a program of the other user that stays loaded sees at its next
// search, logged in or after a logout and login, and never keeps a stale
// copy of.  Its login outlives the other user's programs, which log every
// process out when they end (the card's logins are per application and end
// when a program closes it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/users/user_program.h"
#include "tests/slot/usb/busy/probe_child.h"
#include "tests/support/mounted_dir.h"
#include "tests/support/other_user.h"
#include "tests/support/product_pins.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using probetest::Child;
using userprobe::User;

class TwoUsersTest : public testing::Test {
protected:
    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        pin = testpins::DefaultUserPin();
        soPin = testpins::DefaultSoPin();
        ASSERT_FALSE(pin.empty() || soPin.empty());
        haveOther = other.Make(vt, {USER_PROBE, SKF_WRITER, TOKENP11_LIB_PATH}, &whyNot);
    }
    std::vector<std::string> Program(bool otherUser, const std::vector<std::string>& argv) const
    {
        return otherUser ? other.As(argv) : argv;
    }
    long Commands() { return vt.Counter(serial, "commands"); }
    // The card commands since the last look, forgotten.
    std::string Trace() { return vt.Ctl({"trace", "--serial", serial}); }

    // Short programs of the other user, each ended before the caller goes
    // on.  A run of user_probe logs in, answers its commands and ends; what
    // it answered comes back, the login's answer first.
    std::string OtherRun(const std::vector<std::string>& commands, const std::string& userPin)
    {
        std::vector<std::string> argv = {USER_PROBE, "once", "login " + userPin};
        argv.insert(argv.end(), commands.begin(), commands.end());
        std::string out;
        EXPECT_EQ(testspawn::Run(other.As(argv), &out), 0) << out;
        return out;
    }
    // pkcs11-tool as the other user, logged in, ending well.
    void OtherTool(const std::vector<std::string>& args, const std::string& userPin)
    {
        std::vector<std::string> argv = vtokentest::SanitizerPreload();
        argv.insert(argv.end(), {"/usr/bin/pkcs11-tool", "--module", TOKENP11_LIB_PATH, "--login", "--pin", userPin});
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        EXPECT_EQ(testspawn::Run(other.As(argv), &out), 0) << out;
    }
    // A file the other user can read, holding text.
    std::string OtherReadable(const std::string& name, const std::string& text)
    {
        const std::string path = vt.dir + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), 0644);
        return path;
    }
    // pkcs11-tool as the other user writes a data object.
    void OtherToolPut(const std::string& label, const std::string& value, bool isPrivate)
    {
        std::vector<std::string> args = {"--write-object", OtherReadable(label, value), "--type", "data", "--label",
                                         label};
        if (isPrivate) args.push_back("--private");
        OtherTool(args, pin);
    }
    // An SKF key pair the other user makes in container name (skf_writer).
    void OtherSkfKey(const std::string& name)
    {
        Child maker(other.As({SKF_WRITER, "genkey", pin, name}));
        const std::string made = maker.Line();
        EXPECT_EQ(made.rfind("made ", 0), 0u) << made;
        EXPECT_EQ(maker.Wait(), 0);
    }

    // The first user's loaded program of the tests of a login outliving the
    // other user's writes, and what the token holds: data objects by label
    // with their values, the labels of key objects (a pair is two) and the
    // content of its private SKF file (the same length at each write).
    std::unique_ptr<User> reader;
    std::map<std::string, std::string> data;
    std::vector<std::string> keys;
    std::string file;
    size_t firstLook = 0;

    // Logged in, with a key pair, a private object of its own and a handle
    // to it, one of the other user's and a handle to that, and a private
    // SKF file.
    void StartReader()
    {
        reader.reset(new User({USER_PROBE, "serve"}));
        ASSERT_TRUE(reader->ready());
        User& a = *reader;
        ASSERT_EQ(a.Do("login " + pin), "0");
        ASSERT_EQ(a.Do("keygen akey"), "0");
        ASSERT_EQ(a.Do("put mine m1 1"), "0");
        ASSERT_EQ(OtherRun({"put theirs t1 1"}, pin), "rc 0\nrc 0\n");
        ASSERT_EQ(a.Do("hold mine"), "0");
        ASSERT_EQ(a.Do("hold theirs"), "0");
        file = "f0";
        ASSERT_EQ(a.Do("fput afile " + file), "0");
        data = {{"mine", "m1"}, {"theirs", "t1"}};
        keys = {"akey", "akey"};
    }

    // After the other user's write, the loaded program, logged in all
    // along, finds everything (see LookAround).  A writer that ended before
    // the program looks closed the application on the card, which logged
    // every process out.
    void AfterWrite(bool writerEnded, const std::function<void()>& write)
    {
        Trace();
        write();
        if (writerEnded) {
            EXPECT_GT(vtokentest::TracedCommands(Trace(), "80", "28"), 0)
                << "the writer's end did not close the application: nothing to outlive";
        }
        LookAround();
    }

    // The loaded program lists its own and the other user's private objects
    // by an empty template and by label, reads values through handles it
    // took before, signs, and reads and writes its private SKF file, each of
    // these the first thing it does in turn.  The card's count of user-PIN
    // tries never drops, and a search again on the unchanged token sends no
    // card command.
    void LookAround()
    {
        User& a = *reader;
        const std::function<void()> looks[] = {
            [&] {
                std::vector<std::string> all = keys;
                for (const auto& d : data) all.push_back(d.first);
                std::sort(all.begin(), all.end());
                EXPECT_EQ(a.List(), all) << "an empty template";
            },
            [&] {
                for (const auto& d : data) EXPECT_EQ(a.Ask("get " + d.first), "value " + d.second) << "by label";
            },
            [&] {
                EXPECT_EQ(a.Ask("read mine"), "value " + data["mine"]) << "a handle held from before";
                EXPECT_EQ(a.Ask("read theirs"), "value " + data["theirs"]) << "a handle held from before";
            },
            [&] { EXPECT_EQ(a.Do("sign akey"), "0") << "a signature"; },
            [&] { EXPECT_EQ(a.Ask("fget afile"), "value " + file) << "a private file read through SKF"; },
            [&] {
                file = "f" + std::to_string((file[1] - '0' + 1) % 10);
                EXPECT_EQ(a.Do("fput afile " + file), "0") << "a private file written through SKF";
            },
        };
        const size_t n = sizeof looks / sizeof *looks;
        for (size_t i = 0; i < n; ++i) looks[(firstLook + i) % n]();
        firstLook = (firstLook + 1) % n;
        EXPECT_EQ(a.Ask("pininfo"), "pin 0") << "a user-PIN try was spent";
        a.List();  // after the program's own SKF write
        const long before = Commands();
        a.List();
        EXPECT_EQ(Commands(), before) << "a search on an unchanged token went to the card";
    }

    // Dialogs off: a login the card no longer takes is answered, never asked.
    vtokentest::Vtoken vt{"pkcs11.dialogs = off\n"};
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
    OtherSkfKey("Theirs");
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> listed = a.List();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "Theirs"), 2) << "the other user's key pair is not listed";

    // The other user initialises the token (its application deleted and
    // made again, with new PINs) and writes to the new application: the
    // loaded program's login, to the application that went, is over; it
    // sees no private object until it logs in to the new one.
    ASSERT_EQ(b.Do("init " + soPin + " Again"), "0");
    ASSERT_EQ(b.Do("login " + pin), "0");
    ASSERT_EQ(b.Do("put fresh f1 1"), "0");
    EXPECT_EQ(a.Ask("get fresh"), "none") << "a private object seen after the login ended";
    EXPECT_EQ(a.Ask("get mine"), "none") << "an object of the deleted application";
    EXPECT_EQ(a.Do("logout"), "101") << "CKR_USER_NOT_LOGGED_IN: the login ended with the initialisation";
    ASSERT_EQ(a.Do("login " + pin), "0");
    EXPECT_EQ(a.Ask("get fresh"), "value f1");
    EXPECT_EQ(a.List(), std::vector<std::string>{"fresh"});
}

// The other user writes each kind of thing through programs that end before
// the loaded program looks (pkcs11-tool, runs of user_probe, skf_writer),
// and the loaded program's login outlives each write (see AfterWrite).
TEST_F(TwoUsersTest, ALoginOutlivesWritesOfTheOtherUsersProgramsThatEnd)
{
    if (!haveOther) GTEST_SKIP() << whyNot;
    StartReader();
    ASSERT_FALSE(HasFatalFailure());
    auto run = [&](const std::string& command) { EXPECT_EQ(OtherRun({command}, pin), "rc 0\nrc 0\n"); };
    struct Row {
        const char* what;
        std::function<void()> write;
    };
    const Row rows[] = {
        {"a public object by pkcs11-tool",
         [&] {
             OtherToolPut("pub1", "p1", false);
             data["pub1"] = "p1";
         }},
        {"a private object by pkcs11-tool",
         [&] {
             OtherToolPut("priv1", "q1", true);
             data["priv1"] = "q1";
         }},
        {"a deletion by pkcs11-tool",
         [&] {
             OtherTool({"--delete-object", "--type", "data", "--label", "priv1"}, pin);
             data.erase("priv1");
         }},
        {"a public object by a run of user_probe",
         [&] {
             run("put pub2 p2 0");
             data["pub2"] = "p2";
         }},
        {"a private object by a run of user_probe",
         [&] {
             run("put priv2 q2 1");
             data["priv2"] = "q2";
         }},
        {"a value changed by a run of user_probe",
         [&] {
             run("set theirs t2");
             data["theirs"] = "t2";
         }},
        {"the loaded program's own value changed by a run of user_probe",
         [&] {
             run("set mine m2");
             data["mine"] = "m2";
         }},
        {"a deletion by a run of user_probe",
         [&] {
             run("del priv2");
             data.erase("priv2");
         }},
        {"an SKF key by skf_writer",
         [&] {
             OtherSkfKey("K1");
             keys.insert(keys.end(), {"K1", "K1"});
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        AfterWrite(true, r.write);
    }
}

// The same writes through a program of the other user that stays loaded and
// logged in (the card's login stays), and an SKF key made meanwhile.
TEST_F(TwoUsersTest, ALoginOutlivesWritesOfTheOtherUsersLoadedProgram)
{
    if (!haveOther) GTEST_SKIP() << whyNot;
    StartReader();
    ASSERT_FALSE(HasFatalFailure());
    User b(other.As({USER_PROBE, "serve"}));
    ASSERT_TRUE(b.ready());
    ASSERT_EQ(b.Do("login " + pin), "0");
    struct Row {
        const char* what;
        std::string command;  // of the loaded program; none: an SKF key by skf_writer
        const char* label;
        const char* value;  // what the label holds afterwards; none: nothing
    };
    const Row rows[] = {
        {"a public object", "put pub3 p3 0", "pub3", "p3"},
        {"a private object", "put priv3 q3 1", "priv3", "q3"},
        {"a value changed", "set theirs t3", "theirs", "t3"},
        {"a deletion", "del priv3", "priv3", nullptr},
        {"an SKF key by skf_writer meanwhile", "", "K2", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        AfterWrite(false, [&] {
            if (r.command.empty()) {
                OtherSkfKey(r.label);
                keys.insert(keys.end(), {r.label, r.label});
                return;
            }
            EXPECT_EQ(b.Do(r.command), "0");
            if (r.value)
                data[r.label] = r.value;
            else
                data.erase(r.label);
        });
    }
}

// The other user changes the PIN, by a program that ends and by one that
// stays loaded: the loaded program's session is told it is not logged in
// (no PIN dialog: dialogs are off), the old PIN is never presented to the
// card again, and a login with the new PIN finds everything as before.
TEST_F(TwoUsersTest, AfterTheOtherUsersPinChangeTheNewPinLogsIn)
{
    if (!haveOther) GTEST_SKIP() << whyNot;
    StartReader();
    ASSERT_FALSE(HasFatalFailure());
    User& a = *reader;
    // The other user's program that changes the PIN: one that ends at once,
    // or one that stays loaded while the first user's program looks.
    enum class Changer { kTool, kRun, kLoaded };
    struct Row {
        const char* what;
        Changer by;
    };
    const Row rows[] = {{"by pkcs11-tool", Changer::kTool},
                        {"by a run of user_probe", Changer::kRun},
                        {"by a loaded program", Changer::kLoaded}};
    std::string current = pin;
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string next = "Np" + std::to_string(++n) + "x4567";
        std::unique_ptr<User> b;
        if (r.by == Changer::kLoaded) {
            b.reset(new User(other.As({USER_PROBE, "serve"})));
            ASSERT_TRUE(b->ready());
            ASSERT_EQ(b->Do("setpin " + current + " " + next), "0");
        } else if (r.by == Changer::kRun) {
            ASSERT_EQ(OtherRun({"setpin " + current + " " + next}, current), "rc 0\nrc 0\n");
        } else {
            OtherTool({"--change-pin", "--new-pin", next}, current);
        }
        current = next;
        // The first call after the change ends the login; the session is a
        // public one from then on, whose searches find no private key.
        EXPECT_EQ(a.Ask("read mine"), "rc 101") << "CKR_USER_NOT_LOGGED_IN";
        EXPECT_EQ(a.Do("sign akey"), "82") << "a private key found after the login ended";
        EXPECT_EQ(a.Ask("pininfo"), "pin 0") << "the old PIN was presented";
        ASSERT_EQ(a.Do("login " + current), "0");
        LookAround();
    }
}

// The user PIN is changed where the loaded programs cannot hear of it: by a
// program of the user with IPC and news directories of its own (as a
// sandboxed program has), and on the card behind the library (as another
// machine changes it); and, beside them, by a program of the user through
// the library.  Five loaded, logged-in programs of the user and one of the
// other user kept the old PIN; each signs.  The card's count of tries drops
// once at most, only where no news came (the first program that presents
// the old PIN finds it changed, and tells the others), and none of the
// programs keeps a login the card refuses: each reports a public session,
// takes a login with the new PIN and signs.  Through SKF the same: a
// private file is refused until SKF_VerifyPIN with the new PIN.
//
// Two guards keep the old PIN from being presented twice, and each row of
// the first three passes with either alone; each of the last two needs one:
// - a loaded program of the user in a third domain (IPC and news
//   directories of its own) hears neither the refusal nor its news: only
//   the card's count of tries, read before a kept PIN is presented and
//   found lower, keeps it from presenting the old PIN;
// - a run of the user with directories of its own logs in with the new PIN
//   after the first refusal, which fills the count again: only the refusal
//   told to every program of the user (and, as a PIN change, to the other
//   user's) keeps the others from presenting the old PIN at a full count.
TEST_F(TwoUsersTest, APinChangedWhereNoNewsReachesCostsOneTryAtMost)
{
    if (!haveOther) GTEST_SKIP() << whyNot;
    const std::string app = testpins::DefaultAppName();
    ASSERT_FALSE(app.empty());
    {
        User w({USER_PROBE, "serve"});
        ASSERT_TRUE(w.ready());
        ASSERT_EQ(w.Do("login " + pin), "0");
        ASSERT_EQ(w.Do("keygen akey"), "0");
        ASSERT_EQ(w.Do("fput afile f0"), "0");
    }
    // The settings of a program of the user whose IPC and news directories
    // are its own.
    auto ownDomain = [&](const std::string& name) {
        const std::string dir = vt.dir + "/" + name;
        EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
        const std::string news = testtmp::MakeNewsDir(dir);
        std::ofstream(dir + "/settings") << "virtual_bus.socket = " << vt.socket << "\nipc.dir = " << dir
                                         << "/ipc\nnews.dir = " << news << "\npkcs11.dialogs = off\n";
        return dir + "/settings";
    };
    const std::string asideSettings = ownDomain("aside"), deafSettings = ownDomain("deaf");
    ASSERT_FALSE(HasFailure());

    enum class Changer { kAside, kOnTheCard, kThroughTheLibrary };
    struct Row {
        const char* what;
        Changer by;
        int triesLost;      // once every program signed
        bool deaf;          // one more loaded program of the user, in a domain of its own, signs last
        bool loginBetween;  // a run of the user, in a domain of its own, logs in with the new PIN after the
                            // first program signed
    };
    const Row rows[] = {
        {"by a program with directories of its own", Changer::kAside, 1, false, false},
        {"on the card behind the library", Changer::kOnTheCard, 1, false, false},
        {"by a program through the library", Changer::kThroughTheLibrary, 0, false, false},
        {"by a program with directories of its own, a program in a third domain among them", Changer::kAside, 1,
         true, false},
        {"on the card behind the library, the new PIN logged in elsewhere after the first refusal",
         Changer::kOnTheCard, 0, false, true},
    };
    std::string current = pin;
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The other user's program stands among the user's: the first to
        // present the old PIN is one of the user's, the news of it reaches
        // the other user.
        std::vector<std::unique_ptr<User>> programs;
        for (int i = 0; i < 6; ++i)
            programs.emplace_back(new User(Program(i == 2, {USER_PROBE, "serve"})));
        if (r.deaf)
            programs.emplace_back(
                new User({"/usr/bin/env", "TOKENP11_SETTINGS=" + deafSettings, USER_PROBE, "serve"}));
        for (auto& p : programs) {
            ASSERT_TRUE(p->ready());
            ASSERT_EQ(p->Do("login " + current), "0");
            ASSERT_EQ(p->Do("sign akey"), "0");
        }
        User& first = *programs[0];
        const std::string full = first.Ask("tries");
        ASSERT_EQ(full.rfind("tries ", 0), 0u) << full;
        const int fullTries = std::stoi(full.substr(6));

        const std::string next = "Nw" + std::to_string(++n) + "x4567";
        if (r.by == Changer::kAside) {
            std::string out;
            ASSERT_EQ(testspawn::Run({"/usr/bin/env", "TOKENP11_SETTINGS=" + asideSettings, USER_PROBE, "once",
                                      "login " + current, "setpin " + current + " " + next},
                                     &out),
                      0);
            ASSERT_EQ(out, "rc 0\nrc 0\n");
        } else if (r.by == Changer::kOnTheCard) {
            int status = -1;
            vt.Ctl({"fault", "--serial", serial, "user-pin", app + "=" + next}, &status);
            ASSERT_EQ(status, 0);
        } else {
            ASSERT_EQ(OtherRun({"setpin " + current + " " + next}, current), "rc 0\nrc 0\n");
        }
        current = next;

        // Each program signs once, with the login it believes it has: the
        // card refuses it (CKR_USER_NOT_LOGGED_IN), or, where the news ended
        // the login first, the search finds no private key.  The other
        // user's program of the row where that user changed the PIN keeps
        // its login: its user's programs stay on the card, which holds the
        // login for them.
        auto keeps = [&](size_t i) { return r.by == Changer::kThroughTheLibrary && i == 2; };
        for (size_t i = 0; i < programs.size(); ++i) {
            const std::string answer = programs[i]->Do("sign akey");
            if (keeps(i))
                EXPECT_EQ(answer, "0") << "program " << i;
            else
                EXPECT_TRUE(answer == "101" || answer == "82") << "program " << i << " signed: " << answer;
            if (i == 0 && r.loginBetween) {
                // The first program presented the old PIN once.  A run with
                // directories of its own logs in with the new PIN, which
                // fills the count again, and ends: the last program of its
                // domain, it closes the application, and the card forgets
                // the login.
                EXPECT_EQ(first.Ask("tries"), "tries " + std::to_string(fullTries - 1));
                std::string out;
                EXPECT_EQ(testspawn::Run({"/usr/bin/env", "TOKENP11_SETTINGS=" + asideSettings, USER_PROBE, "once",
                                          "login " + current},
                                         &out),
                          0);
                EXPECT_EQ(out, "rc 0\n");
                EXPECT_EQ(first.Ask("tries"), "tries " + std::to_string(fullTries));
            }
        }
        EXPECT_EQ(first.Ask("tries"), "tries " + std::to_string(fullTries - r.triesLost))
            << "the old PIN was presented more than once";
        // Through SKF, before any program logs in again: the private file
        // is refused, the new PIN opens it (where no login stayed on the
        // card).
        if (r.by != Changer::kThroughTheLibrary) {
            EXPECT_NE(first.Ask("fget afile"), "value f0");
        }
        EXPECT_EQ(first.Do("skfpin " + current), "0");
        EXPECT_EQ(first.Ask("fget afile"), "value f0");
        for (size_t i = 0; i < programs.size(); ++i) {
            SCOPED_TRACE("program " + std::to_string(i));
            User& p = *programs[i];
            if (keeps(i)) {
                EXPECT_EQ(p.Ask("session"), "state 3") << "CKS_RW_USER_FUNCTIONS";
            } else {
                EXPECT_EQ(p.Ask("session"), "state 2") << "CKS_RW_PUBLIC_SESSION";
                EXPECT_EQ(p.Do("login " + current), "0");
            }
            EXPECT_EQ(p.Do("sign akey"), "0");
        }
        EXPECT_EQ(first.Ask("tries"), "tries " + std::to_string(fullTries));
    }
}

// Programs of the user (some logged in, some not), one of the other user
// logged in, and two of the user in a third domain (IPC and news
// directories of its own, one logged in) are loaded; the token holds
// private objects and a public one.  The user PIN is changed where none of
// them hears of it, and the card forgets its login.  Then each program in
// turn searches first, while the card refuses the description of the
// first file (a private one) for want of a login, as some cards do: where
// the user's programs proved a login, the program takes that refusal for a
// login lost, not for a private file, and its kept PIN is tried at most as
// a refusal of the private objects would have it tried.  The card's count
// of tries drops once at most, whichever program searches first; every
// search answers the objects the program may see or an error (a session
// without the login is never told to log in), the program's next search
// answers them, and the programs that were logged in take the new PIN and
// list everything.
TEST_F(TwoUsersTest, ASearchThatMeetsALoginLostBehindItsBackCostsOneTryAtMost)
{
    const std::string app = testpins::DefaultAppName();
    ASSERT_FALSE(app.empty());
    {
        User w({USER_PROBE, "serve"});
        ASSERT_TRUE(w.ready());
        ASSERT_EQ(w.Do("login " + pin), "0");
        // The card lists its files as they were made: the private one first.
        for (const char* put : {"put p1 v1 1", "put pub u1 0", "put p2 v2 1"}) ASSERT_EQ(w.Do(put), "0");
    }
    const std::vector<std::string> all = {"p1", "p2", "pub"}, open = {"pub"};
    // Domains of the user with IPC and news directories of their own.
    auto domain = [&](const std::string& name) {
        const std::string dir = vt.dir + "/" + name;
        EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
        std::ofstream(dir + "/settings") << "virtual_bus.socket = " << vt.socket << "\nipc.dir = " << dir
                                         << "/ipc\nnews.dir = " << testtmp::MakeNewsDir(dir)
                                         << "\npkcs11.dialogs = off\n";
        return dir;
    };
    const std::string aside = domain("aside");
    const std::vector<std::string> third = {"/usr/bin/env", "TOKENP11_SETTINGS=" + domain("third") + "/settings",
                                            USER_PROBE, "serve"};
    ASSERT_FALSE(HasFailure());

    struct Kind {
        const char* what;
        bool loggedIn, otherUser, thirdDomain;
    };
    const Kind kinds[] = {{"a logged-in program", true, false, false},
                          {"a program without the login", false, false, false},
                          {"the other user's logged-in program", true, true, false},
                          {"a logged-in program of the third domain", true, false, true},
                          {"a program of the third domain without the login", false, false, true}};
    struct Row {
        const char* what;
        std::vector<size_t> order;  // of the programs' first searches
        bool onTheCard;             // the PIN changed on the card behind the library, else by a program aside
    };
    const Row rows[] = {{"the program without the login first", {1, 0, 2, 3, 4}, false},
                        {"a logged-in program first", {0, 1, 2, 4, 3}, false},
                        {"the third domain first, the PIN changed on the card", {4, 3, 1, 0, 2}, true}};
    std::string current = pin;
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::unique_ptr<User>> programs;
        for (const Kind& k : kinds) {
            if (k.otherUser && !haveOther) {
                programs.emplace_back();
                continue;
            }
            programs.emplace_back(new User(k.thirdDomain ? third : Program(k.otherUser, {USER_PROBE, "serve"})));
            ASSERT_TRUE(programs.back()->ready()) << k.what;
            // A login proved, nothing listed yet (a program keeps what the
            // card described to it while the token is unchanged).
            if (k.loggedIn) {
                ASSERT_EQ(programs.back()->Do("login " + current), "0") << k.what;
            }
        }
        User& first = *programs[0];
        const std::string full = first.Ask("tries");
        ASSERT_EQ(full.rfind("tries ", 0), 0u) << full;
        const int fullTries = std::stoi(full.substr(6));

        const std::string next = "Nl" + std::to_string(++n) + "x4567";
        if (r.onTheCard) {
            int status = -1;
            vt.Ctl({"fault", "--serial", serial, "user-pin", app + "=" + next}, &status);
            ASSERT_EQ(status, 0);
        } else {
            // A program of the user with directories of its own, which ends:
            // it closes the application, and the card forgets the login.
            std::string out;
            ASSERT_EQ(testspawn::Run({"/usr/bin/env", "TOKENP11_SETTINGS=" + aside + "/settings", USER_PROBE, "once",
                                      "login " + current, "setpin " + current + " " + next},
                                     &out),
                      0);
            ASSERT_EQ(out, "rc 0\nrc 0\n");
        }
        current = next;

        for (size_t i : r.order) {
            if (!programs[i]) continue;
            SCOPED_TRACE(kinds[i].what);
            User& p = *programs[i];
            ASSERT_EQ(vt.Ctl({"fault", "--serial", serial, "fail-command", "36=6982"}), "");
            const std::string answer = p.Ask("list");
            vt.Ctl({"fault", "--serial", serial, "clear"});
            // CKR_USER_NOT_LOGGED_IN for the login lost, where the program
            // still holds it; a session without the login (a program's that
            // never logged in, or heard its login end) is not sent to log
            // in: CKR_DEVICE_ERROR.
            EXPECT_TRUE(answer == "list pub" || answer == "rc 30" || (kinds[i].loggedIn && answer == "rc 101"))
                << answer;
            EXPECT_EQ(p.List(), open) << "the next search";
            const std::string left = first.Ask("tries");
            ASSERT_EQ(left.rfind("tries ", 0), 0u) << left;
            EXPECT_GE(std::stoi(left.substr(6)), fullTries - 1) << "the old PIN was presented twice";
        }
        for (size_t i = 0; i < programs.size(); ++i) {
            if (!programs[i] || !kinds[i].loggedIn) continue;
            SCOPED_TRACE(kinds[i].what);
            User& p = *programs[i];
            EXPECT_EQ(p.Ask("session"), "state 2") << "CKS_RW_PUBLIC_SESSION";
            EXPECT_EQ(p.Do("login " + current), "0");
            EXPECT_EQ(p.List(), all);
        }
        EXPECT_EQ(first.Ask("tries"), "tries " + std::to_string(fullTries));
    }
}

// A fresh program's first search of private objects, logged in, while the
// card refuses some of its commands for want of a login (as after another
// program closed the application): refused once, the kept PIN proves the
// login again and the search lists everything; refused again after that,
// the search answers CKR_USER_NOT_LOGGED_IN, never a shorter list.
TEST_F(TwoUsersTest, ASearchTheCardRefusesForWantOfALoginIsNeverShorter)
{
    {
        User w({USER_PROBE, "serve"});
        ASSERT_TRUE(w.ready());
        ASSERT_EQ(w.Do("login " + pin), "0");
        for (const char* put : {"put p1 v1 1", "put p2 v2 1"}) ASSERT_EQ(w.Do(put), "0");
    }
    const std::vector<std::string> all = {"p1", "p2"};
    struct Row {
        const char* command;  // the instruction refused: file information, file content
        int refusals;         // the information the public listing asks first: logged in, a refusal
        bool listed;
    };
    const Row rows[] = {{"36", 1, true}, {"36", 2, false}, {"38", 1, true}, {"38", 4, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("80 ") + r.command + " refused " + std::to_string(r.refusals) + " times");
        User a({USER_PROBE, "serve"});
        ASSERT_TRUE(a.ready());
        ASSERT_EQ(a.Do("login " + pin), "0");
        Trace();
        for (int i = 0; i < r.refusals; ++i)
            vt.Ctl({"fault", "--serial", serial, "fail-command", std::string(r.command) + "=6982"});
        if (r.listed) {
            EXPECT_EQ(a.List(), all);
            EXPECT_NE(Trace().find("80 18"), std::string::npos) << "no login proved again";
        } else {
            EXPECT_EQ(a.Ask("list"), "rc 101") << "CKR_USER_NOT_LOGGED_IN";
        }
        vt.Ctl({"fault", "--serial", serial, "clear"});
    }
}

// A user comes to the token when the news directory can take no new file
// (a third user took every inode): its writes could not be heard of, so
// they are refused before they reach the card, and nothing is written; its
// logins and reads go on.
TEST_F(TwoUsersTest, AWriteWhoseNewsCannotBeLeftIsRefusedWithNothingWritten)
{
    testmount::MountedDir news(testmount::MountedDir::kFewInodes, 16, vt.news);
    if (!news.Made()) GTEST_SKIP() << news.why();
    ASSERT_TRUE(news.FillAs(54399)) << "the news directory could not be filled";
    User a({USER_PROBE, "serve"});
    ASSERT_TRUE(a.ready());
    ASSERT_EQ(a.Do("login " + pin), "0");
    EXPECT_TRUE(a.List().empty());
    Trace();
    EXPECT_EQ(a.Do("put refused r1 0"), "6") << "CKR_FUNCTION_FAILED";
    const std::string sent = Trace();
    for (const char* write : {"80 30", "80 3A"})
        EXPECT_EQ(sent.find(write), std::string::npos) << "a write reached the card:\n" << sent;
    User fresh({USER_PROBE, "serve"});
    ASSERT_TRUE(fresh.ready());
    EXPECT_TRUE(fresh.List().empty()) << "something of the refused write is on the token";
}

// Writers of one or two users change values that readers of the first user
// read, in a random order of single steps: every read after a write shows
// that write, and every search finds the object that is there.  The other
// user writes through a loaded program, or through runs that each end at
// once and so log the readers out on the card (no program of that user
// keeps the application open meanwhile).
TEST_F(TwoUsersTest, ReadersNeverReadAStaleValue)
{
    enum class Second { kSameUser, kOtherUserLoaded, kOtherUserRuns };
    struct Row {
        const char* what;
        Second second;  // the second writer
        int steps;
    };
    const Row rows[] = {{"writers of one user", Second::kSameUser, 60},
                        {"writers of two users", Second::kOtherUserLoaded, 60},
                        {"writers of two users, the other user's ending at once", Second::kOtherUserRuns, 30}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const bool runs = r.second == Second::kOtherUserRuns;
        if (r.second != Second::kSameUser && !haveOther) continue;
        std::vector<std::unique_ptr<User>> writers, readers;
        writers.emplace_back(new User({USER_PROBE, "serve"}));
        if (!runs)
            writers.emplace_back(
                new User(Program(r.second == Second::kOtherUserLoaded, {USER_PROBE, "serve"})));
        for (int i = 0; i < 2; ++i) readers.emplace_back(new User({USER_PROBE, "serve"}));
        for (auto* group : {&writers, &readers})
            for (auto& u : *group) {
                ASSERT_TRUE(u->ready());
                ASSERT_EQ(u->Do("login " + pin), "0");
            }
        // The writer of a step: the first user's or the second one.
        auto write = [&](bool second, const std::string& command) {
            if (second && runs)
                EXPECT_EQ(OtherRun({command}, pin), "rc 0\nrc 0\n");
            else
                EXPECT_EQ(writers[second ? 1 : 0]->Do(command), "0");
        };
        const std::string tag = "r" + std::to_string(&r - rows);
        std::vector<std::string> labels, values;
        for (int i = 0; i < 3; ++i) {
            labels.push_back(tag + std::to_string(i));
            values.push_back("v0");
            write(i % 2 == 1, "put " + labels.back() + " v0 1");
        }
        Trace();
        std::mt19937 random(static_cast<unsigned>(getpid()));
        int stale = 0, missed = 0;
        for (int step = 1; step <= r.steps; ++step) {
            const size_t which = random() % labels.size();
            values[which] = "v" + std::to_string(step);
            write(random() % 2 == 1, "set " + labels[which] + " " + values[which]);
            for (size_t look = 0; look < 2; ++look) {
                const size_t at = look == 0 ? which : random() % labels.size();
                const std::string seen = readers[random() % readers.size()]->Ask("get " + labels[at]);
                missed += seen == "none";
                stale += seen != "none" && seen != "value " + values[at];
            }
        }
        EXPECT_EQ(stale, 0) << "stale reads";
        EXPECT_EQ(missed, 0) << "searches that missed an object that is there";
        if (runs) {
            EXPECT_GT(vtokentest::TracedCommands(Trace(), "80", "28"), 0)
                << "no run closed the application: the readers were never logged out";
        }
        for (const std::string& l : labels) EXPECT_EQ(writers[0]->Do("del " + l), "0");
    }
    if (!haveOther) GTEST_SKIP() << "the rows of two users not run: " << whyNot;
}

}  // namespace
