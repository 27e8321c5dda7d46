// kill -9 inside a writing call: what the token holds afterwards, as a
// fresh process (the next user of the token) sees it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/QvMark.h"
#include "tests/support/hex.h"
#include "tests/support/mounted_dir.h"
#include "tests/slot/usb/busy/probe_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/other_user.h"
#include "tests/support/product_pins.h"
#include "tests/support/vtoken_control.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using probetest::Child;
using vtokentest::VtControl;

std::string HexOf(const std::string& text)
{
    return testhex::ToHex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

class KillTest : public testing::Test {
protected:
    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        pin = testpins::DefaultUserPin();
        ASSERT_FALSE(pin.empty());
    }
    vtokentest::Vtoken vt;
    std::string serial, pin;
};

// Key pairs: each run of the generator is killed at a random moment of one
// of its generations; the pairs it finished are not the question, whatever
// it was in the middle of must be whole or gone.
TEST_F(KillTest, KeyPairGenerationLeavesWholePairsOrNothing)
{
    std::mt19937 random(static_cast<unsigned>(getpid()));
    int next = 0, killedInside = 0;
    for (int run = 0; run < 12; ++run) {
        Child gen({KILL_PROBE, "keygen", pin, std::to_string(next)});
        // Let it finish a random number of pairs (0..1), then kill it a
        // random time into the next one.
        const int skip = static_cast<int>(random() % 2);
        std::string line;
        int started = -1;
        for (int seen = 0; seen <= skip; ++seen) {
            line = gen.Line();
            if (sscanf(line.c_str(), "start %d", &started) != 1) break;
            if (seen < skip) {
                line = gen.Line();
                ASSERT_EQ(line.rfind("done", 0), 0u) << line;
            }
        }
        ASSERT_GE(started, 0) << line;
        usleep(static_cast<useconds_t>(random() % 60000));
        gen.Kill();
        const std::string after = gen.Line(2000);
        if (after.empty()) ++killedInside;
        next = started + 1;
    }
    // Most kills should land inside a generation; the check below holds for all.
    EXPECT_GT(killedInside, 0);

    Child lister({KILL_PROBE, "list", pin});
    std::map<std::string, std::set<std::string>> keys;  // label -> "public"/"private"
    std::set<std::string> containers;
    for (std::string line = lister.Line(); line != "end"; line = lister.Line()) {
        ASSERT_FALSE(line.empty()) << "the listing stopped";
        std::istringstream in(line);
        std::string what, a, b, c;
        in >> what >> a >> b >> c;
        if (what == "key") {
            EXPECT_TRUE(keys[b].insert(a).second) << "twice: " << line;
            EXPECT_EQ(c, b + HexOf("#1")) << line;
        } else if (what == "container") {
            containers.insert(HexOf(a));
        }
    }
    EXPECT_EQ(lister.Wait(), 0);
    for (const auto& k : keys) EXPECT_EQ(k.second.size(), 2u) << "half a pair in " << k.first;
    for (const std::string& c : containers) EXPECT_EQ(keys.count(c), 1u) << "container " << c << " holds no pair";
}

// ---- kills at chosen points of a key-pair generation --------------------------------------------

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// The card commands of a generation after which a kill leaves the token in
// a state of its own: the container made, the pair generated (RSA, SM2
// signature, or through the extension command), a key record made, then
// written.  A generation also deletes a half's earlier records, which
// changes nothing where there are none.  vtoken's trace lines read
// "plain 80 33 00 00 lc=8 tag=E5".
bool ChangesTheToken(const std::string& line)
{
    std::istringstream in(line);
    std::string kind, cla, ins, word, tag;
    in >> kind >> cla >> ins;
    while (in >> word)
        if (word.rfind("tag=", 0) == 0) tag = word.substr(4);
    if (ins == "40" || ins == "54" || ins == "70") return true;
    return ins == "33" && (tag == "EA" || tag == "E5" || tag == "E8");
}

// What a fresh process lists (kill_probe's listing).
struct Listing {
    struct Key {
        std::string cls, label, id, value;
    };
    std::vector<Key> keys;
    std::map<std::string, bool> containers;  // name -> a half holds a key
    bool complete = false;
};

// One kill_probe serving the test: a user of the token, fresh when made.
class Probe {
public:
    explicit Probe(const std::string& pin) : child_({KILL_PROBE, "serve", pin}) { ready_ = child_.Line() == "ready"; }
    bool ready() const { return ready_; }
    Child& child() { return child_; }
    std::string Gen(const std::string& args)
    {
        child_.Say("gen " + args);
        return child_.Line();
    }
    Listing List()
    {
        Listing l;
        child_.Say("list");
        std::string line = child_.Line();
        for (; !line.empty() && line != "end"; line = child_.Line()) {
            std::istringstream in(line);
            std::string what;
            in >> what;
            if (what == "key") {
                Listing::Key k;
                in >> k.cls >> k.label >> k.id >> k.value;
                l.keys.push_back(k);
            } else if (what == "container") {
                std::string name;
                int sign = 0, exchange = 0;
                in >> name >> sign >> exchange;
                l.containers[name] = sign || exchange;
            }
        }
        l.complete = line == "end";
        return l;
    }
    int Clear()
    {
        child_.Say("clear");
        int n = -1;
        sscanf(child_.Line().c_str(), "cleared %d", &n);
        return n;
    }

private:
    Child child_;
    bool ready_ = false;
};

// Whole pairs or nothing: the two halves of every key (paired by the key's
// public value) listed once each, with one label and one id, and no
// container without a key.  Gives the pairs, by value.
std::map<std::string, Listing::Key> ExpectWholePairs(const Listing& l, const std::string& when)
{
    EXPECT_TRUE(l.complete) << when << ": the listing stopped";
    std::map<std::string, std::vector<Listing::Key>> halves;
    for (const Listing::Key& k : l.keys) halves[k.value].push_back(k);
    std::map<std::string, Listing::Key> pairs;
    for (const auto& h : halves) {
        const auto& v = h.second;
        const bool whole = v.size() == 2 && v[0].cls != v[1].cls && v[0].label == v[1].label && v[0].id == v[1].id;
        EXPECT_TRUE(whole) << when << ": half a pair (key " << h.first << ", " << v.size() << " object(s), id "
                           << v[0].id << ")";
        if (whole) pairs[h.first] = v[0];
    }
    for (const auto& c : l.containers) EXPECT_TRUE(c.second) << when << ": container " << c.first << " is empty";
    return pairs;
}

// A generation road: the template a client gives.
struct Road {
    const char* what;
    const char* alg;    // "rsa" or "sm2"
    const char* label;  // '%' stands for the window's tag; "-": none
    const char* id;     // text with '%', or "0x" and raw hex; "-": none
    bool existing;      // the container already holds the other pair
};

std::string Fill(const char* pattern, const std::string& tag)
{
    std::string out = pattern;
    const size_t at = out.find('%');
    if (at != std::string::npos) out.replace(at, 1, tag);
    return out;
}

std::string IdHex(const Road& r, const std::string& tag)
{
    const std::string id = r.id;
    // A pair made without an id gets its key's own (a SHA-1), which the
    // test does not know: "" stands for any such id.
    if (id == "-") return "";
    if (id.rfind("0x", 0) == 0) return id.substr(2);
    return HexOf(Fill(r.id, tag));
}

std::string GenArgs(const Road& r, const std::string& tag)
{
    return std::string(r.alg) + " " + Fill(r.label, tag) + " " + (std::string(r.id) == "-" ? "-" : IdHex(r, tag));
}

// The container of an existing-container road, with its signature pair.
std::string ExistingName(const std::string& tag) { return "E" + tag; }

// vtoken holds every USB transfer this long once the fault is on: the test
// sees the command it waits for within two of them.
constexpr unsigned kHoldMs = 40;
// How many transfers fewer than the last kill's count (corrected by the
// commands in between) the hold starts: room for a command or two that one
// run makes and another does not (a cache refreshed), and for the answer
// transfers the last kill may have let pass.
constexpr long kSlack = 6;

struct Landing {
    int changes = 0;     // changing commands the card ran
    long transfers = 0;  // USB transfers of the generation at the kill
    bool finished = false;
};

// Starts the victim's work (the line `say` to it) with every USB transfer
// after the first `lead` held `holdMs` by vtoken, and kills the victim as
// soon as the token's trace shows the `target`-th command that `changes`
// picks: the card has run it, and the next can come no sooner than two held
// transfers later.
Landing KillAtChange(VtControl& link, const std::string& serial, Child& victim, const std::string& say, bool (*changes)(const std::string&),
                     int target, long lead, unsigned holdMs)
{
    Landing at;
    const long before = link.Counter(serial, "usb_transfers");
    EXPECT_TRUE(link.Fault(serial, "slow-after", std::to_string(lead) + ":" + std::to_string(holdMs)));
    link.Trace(serial);
    victim.Say(say);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (at.changes < target && std::chrono::steady_clock::now() < giveUp) {
        for (const std::string& line : Lines(link.Trace(serial))) at.changes += changes(line);
        if (at.changes >= target) break;
        // The victim's answer, if any, is the work's end.
        if (!victim.Line(2).empty()) {
            at.finished = true;
            break;
        }
    }
    victim.Kill();
    for (const std::string& line : Lines(link.Trace(serial))) at.changes += changes(line);
    at.transfers = link.Counter(serial, "usb_transfers") - before;
    EXPECT_TRUE(link.Fault(serial, "clear", ""));
    return at;
}

// The same for a generation in the probe.
Landing KillAt(VtControl& link, const std::string& serial, Probe& victim, const std::string& args, int target, long lead, unsigned holdMs)
{
    return KillAtChange(link, serial, victim.child(), "gen " + args, ChangesTheToken, target, lead, holdMs);
}

// The marks of key-pair generations in an IPC directory.  A mark's
// temporary file (".new", renamed once written) is none yet: a test that
// took it for one would kill its writer before the mark is there.
std::vector<std::string> KeyGenMarks(const std::string& dir)
{
    static const std::string kTemp = ".new";
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            const bool temp =
                name.size() > kTemp.size() && name.compare(name.size() - kTemp.size(), kTemp.size(), kTemp) == 0;
            if (name.rfind("mark.keygen.", 0) == 0 && !temp) names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

class KeyGenKillTest : public KillTest {
protected:
    void SetUp() override
    {
        KillTest::SetUp();
        link = std::make_unique<VtControl>(vt.socket);
        ASSERT_TRUE(link->ok());
    }

    // What the window's generation starts from: the other pair of an
    // existing container.
    void Prepare(Probe& p, const Road& r, const std::string& tag)
    {
        if (!r.existing) return;
        ASSERT_EQ(p.Gen(std::string(r.alg) + " " + ExistingName(tag) + " " + HexOf(ExistingName(tag) + "#1")),
                  "done 0");
    }

    // A fresh process after the kill: whole pairs or nothing, the mark
    // gone, the pair a container had before still there; and a generation
    // with the same template then works.  The token is left empty.
    void CheckAfterKill(Probe& p, const Road& r, const std::string& tag, bool lastChange)
    {
        const auto pairs = ExpectWholePairs(p.List(), "after the kill");
        EXPECT_TRUE(KeyGenMarks(vt.ipc).empty()) << "the killed generation's mark is left";
        // The killed generation's pair is there only where its last record
        // was written; before that, nothing of it is.
        const size_t before = r.existing ? 1 : 0;
        EXPECT_EQ(pairs.size(), before + (lastChange ? 1 : 0));
        if (r.existing) {
            bool kept = false;
            for (const auto& pair : pairs) kept |= pair.second.id == HexOf(ExistingName(tag) + "#1");
            EXPECT_TRUE(kept) << "the container's other pair is gone";
        }
        ASSERT_EQ(p.Gen(GenArgs(r, tag)), "done 0") << "a later generation with the same template";
        const auto after = ExpectWholePairs(p.List(), "after a later generation");
        bool made = false;
        for (const auto& pair : after)
            made |= (IdHex(r, tag).empty() ? pair.second.id.size() == 40 : pair.second.id == IdHex(r, tag)) &&
                    (std::string(r.label) == "-" || pair.second.label == HexOf(Fill(r.label, tag)));
        EXPECT_TRUE(made) << "no pair of the later generation";
        EXPECT_GT(p.Clear(), 0);
        const Listing empty = p.List();
        EXPECT_TRUE(empty.complete && empty.keys.empty() && empty.containers.empty()) << "the token was not cleared";
    }

    std::unique_ptr<VtControl> link;
};

// Each road of a key-pair generation is killed once after each command that
// changes the token, reached through vtoken's hold on its USB transfers, and
// looked at by the next process.  A 20-byte id of the client's own is what
// NSS gives (a hash of the key).
TEST_F(KeyGenKillTest, KilledAfterEachChangeLeavesWholePairsOrNothing)
{
    const Road roads[] = {
        {"a label naming a new container, RSA signature pair", "rsa", "L%", "L%#1", false},
        {"a label naming a container with the other pair, SM2 exchange pair", "sm2", "E%", "E%#2", true},
        {"a 20-byte id of the client's own, RSA", "rsa", "N%", "0x8a1c03f5e2d94b7760aa19c3e4f00b5d62718e9a", false},
        {"a label alone, SM2", "sm2", "O%", "-", false},
        {"neither label nor id (a container under a UUID), RSA", "rsa", "-", "-", false},
    };
    for (const Road& r : roads) {
        SCOPED_TRACE(r.what);
        auto probe = std::make_unique<Probe>(pin);
        ASSERT_TRUE(probe->ready());
        // The generation at full speed: where its changing commands are
        // among all its commands.
        Prepare(*probe, r, "c");
        link->Trace(serial);
        ASSERT_EQ(probe->Gen(GenArgs(r, "c")), "done 0");
        std::vector<long> at;
        std::vector<std::string> command;
        long index = 0;
        for (const std::string& line : Lines(link->Trace(serial))) {
            if (ChangesTheToken(line)) {
                at.push_back(index);
                command.push_back(line);
            }
            ++index;
        }
        ASSERT_GE(at.size(), r.existing ? 5u : 6u);
        ASSERT_GT(probe->Clear(), 0);

        // Every command takes two transfers at least (its command and its
        // answer); the hold starts that many transfers before the next
        // target, plus what the last kill counted beyond it.
        long excess = 0;
        for (size_t w = 0; w < at.size(); ++w) {
            const std::string tag = std::to_string(w + 1);
            const int target = static_cast<int>(w + 1);
            SCOPED_TRACE("killed after change " + tag + " of " + std::to_string(at.size()) + ": " + command[w]);
            long lead = std::max(0L, excess + 2 * at[w] - kSlack);
            unsigned hold = kHoldMs;
            for (int attempt = 0; attempt < 2; ++attempt) {
                Prepare(*probe, r, tag);
                const Landing landed = KillAt(*link, serial, *probe, GenArgs(r, tag), target, lead, hold);
                ASSERT_FALSE(landed.finished) << "the generation ended before change " << target;
                probe = std::make_unique<Probe>(pin);
                ASSERT_TRUE(probe->ready());
                CheckAfterKill(*probe, r, tag, landed.changes == static_cast<int>(at.size()));
                if (HasFatalFailure()) return;
                if (landed.changes == target) {
                    excess = landed.transfers - 2 * at[w];
                    break;
                }
                // Killed later than meant (a machine too busy to look in
                // time): once more, held from the first transfer on, longer.
                ASSERT_EQ(attempt, 0) << "killed after change " << landed.changes << ", twice";
                lead = 0;
                hold = 3 * kHoldMs;
            }
        }
    }
}

// A generation's mark names its process.  While that process runs, another
// one leaves what the mark covers alone (the process may still be at it);
// once it has ended, the next user of the token takes it back.
TEST_F(KeyGenKillTest, WorkOfAProcessThatStillRunsIsLeftToIt)
{
    const Road r = {"a label naming a new container", "rsa", "L%", "L%#1", false};
    {
        Probe victim(pin);
        ASSERT_TRUE(victim.ready());
        ASSERT_EQ(KillAt(*link, serial, victim, GenArgs(r, "1"), 1, 0, kHoldMs).changes, 1) << "killed after the container";
    }
    const auto marks = KeyGenMarks(vt.ipc);
    ASSERT_EQ(marks.size(), 1u);
    // The mark made over to this test's own process, which runs: the owner
    // part is the name's last two fields.
    const std::string& name = marks[0];
    const size_t ownerAt = name.rfind('.', name.rfind('.') - 1) + 1;
    const std::string ended = vt.ipc + "/" + name, running = vt.ipc + "/" + name.substr(0, ownerAt) + QvMarkOwner();
    ASSERT_NE(ended, running);
    ASSERT_EQ(rename(ended.c_str(), running.c_str()), 0);
    {
        Probe p(pin);
        ASSERT_TRUE(p.ready());
        const Listing l = p.List();
        EXPECT_EQ(l.containers.count("L1"), 1u) << "the container of a running process's generation was taken";
        EXPECT_EQ(KeyGenMarks(vt.ipc).size(), 1u);
    }
    ASSERT_EQ(rename(running.c_str(), ended.c_str()), 0);
    Probe p(pin);
    ASSERT_TRUE(p.ready());
    const Listing l = p.List();
    EXPECT_TRUE(l.complete && l.containers.empty()) << "the ended generation's container is left";
    EXPECT_TRUE(KeyGenMarks(vt.ipc).empty());
}

// Two programs generate on the token at once: the second waits while the
// first holds the token, and neither takes back the other's pair.
TEST_F(KeyGenKillTest, TwoProcessesGeneratingAtOnceBothKeepTheirPairs)
{
    Probe a(pin), b(pin);
    ASSERT_TRUE(a.ready());
    ASSERT_TRUE(b.ready());
    // Every transfer held a little: the first generation is still under way
    // when the second is asked for, once the first's container is made.
    ASSERT_TRUE(link->Fault(serial, "slow-after", "0:10"));
    link->Trace(serial);
    a.child().Say("gen rsa A " + HexOf("A#1"));
    int changes = 0;
    std::string early;
    while (changes < 1 && early.empty()) {
        for (const std::string& line : Lines(link->Trace(serial))) changes += ChangesTheToken(line);
        if (changes < 1) early = a.child().Line(2);
    }
    ASSERT_TRUE(early.empty()) << "the first generation ended first: " << early;
    b.child().Say("gen sm2 - -");
    EXPECT_EQ(a.child().Line(), "done 0");
    EXPECT_EQ(b.child().Line(), "done 0");
    EXPECT_TRUE(link->Fault(serial, "clear", ""));
    Probe c(pin);
    ASSERT_TRUE(c.ready());
    EXPECT_EQ(ExpectWholePairs(c.List(), "after both").size(), 2u);
    EXPECT_TRUE(KeyGenMarks(vt.ipc).empty());
}

// ---- keys another program makes after the kill ----------------------------------------------------

// The stage a generation's mark shows ("v3 MSS ..."): '\0' for no mark, '?'
// for more than one or another form.
char MarkStage(const std::string& ipc)
{
    const std::vector<std::string> names = KeyGenMarks(ipc);
    if (names.empty()) return '\0';
    if (names.size() != 1) return '?';
    FILE* f = fopen((ipc + "/" + names[0]).c_str(), "r");
    if (!f) return '\0';  // gone meanwhile
    char text[16] = {};
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    return n > 5 && std::string(text, 3) == "v3 " ? text[5] : '?';
}

// Moves the one generation mark there is on to another stage, as its
// program would have written it next.
bool RestageMark(const std::string& ipc, char stage)
{
    const std::vector<std::string> names = KeyGenMarks(ipc);
    if (names.size() != 1) return false;
    const std::string path = ipc + "/" + names[0];
    std::string text;
    {
        std::ifstream in(path);
        std::getline(in, text, '\0');
    }
    if (text.size() < 6 || text.compare(0, 3, "v3 ") != 0) return false;
    text[5] = stage;
    std::ofstream(path, std::ios::trunc) << text;
    return MarkStage(ipc) == stage;
}

// Starts the generation with every USB transfer held and kills the probe as
// soon as the generation's mark shows `stage`.  Gives the stage the mark
// shows after the kill.
char KillAtStage(VtControl& link, const std::string& serial, Probe& victim, const std::string& args, char stage, const std::string& ipc)
{
    EXPECT_TRUE(link.Fault(serial, "slow-after", "0:" + std::to_string(kHoldMs)));
    victim.child().Say("gen " + args);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (MarkStage(ipc) != stage && std::chrono::steady_clock::now() < giveUp)
        if (!victim.child().Line(1).empty()) break;  // the generation ended
    victim.child().Kill();
    EXPECT_TRUE(link.Fault(serial, "clear", ""));
    return MarkStage(ipc);
}

// A generation killed at each stage its mark records; then another
// program, of the same user or of another one, makes a key where the
// generation was to make its own: under the container's name (on this token
// creating a name that is there opens it) or in the free half of the
// container it had found.  The next logged-in listing through PKCS#11
// leaves that key where it is, and the program signs with it afterwards.
// The columns run side by side, each on a token of its own: the same user,
// another user, and another user when the news directory can take no new
// file (a third user took every inode after both users first opened the
// token).
enum class KeyMaker { kSameUser, kOtherUser, kOtherUserNewsFull };
const char* NameOf(KeyMaker m)
{
    switch (m) {
    case KeyMaker::kSameUser: return "the_same_user";
    case KeyMaker::kOtherUser: return "another_user";
    default: return "another_user_the_news_directory_full";
    }
}
void PrintTo(KeyMaker m, std::ostream* os) { *os << NameOf(m); }

class KeyGenKillColumn : public KeyGenKillTest, public testing::WithParamInterface<KeyMaker> {};

TEST_P(KeyGenKillColumn, AKeyAnotherProgramMakesAfterTheKillStays)
{
    // The stages of a generation into a new container, and of one into the
    // free half of a container that holds an exchange pair (which makes no
    // container).
    const std::string newStages = "cmgkr", freeHalfStages = "pgkr";
    const bool otherUser = GetParam() != KeyMaker::kSameUser;
    testuser::OtherUser other;
    std::string whyNot;
    if (otherUser && !other.Make(vt, {SKF_WRITER, KILL_PROBE}, &whyNot)) GTEST_SKIP() << whyNot;
    std::unique_ptr<testmount::MountedDir> fullNews;
    if (GetParam() == KeyMaker::kOtherUserNewsFull) {
        fullNews = std::make_unique<testmount::MountedDir>(testmount::MountedDir::kFewInodes, 16, vt.news);
        if (!fullNews->Made()) GTEST_SKIP() << fullNews->why();
        for (const bool asOther : {false, true}) {
            const std::vector<std::string> login = {SKF_WRITER, "login", pin};
            Child opener(asOther ? other.As(login) : login);
            while (!opener.Line().empty()) {
            }
            ASSERT_EQ(opener.Wait(), 0);
        }
        ASSERT_TRUE(fullNews->FillAs(54399)) << "the news directory could not be filled";
    }
    auto program = [&](const std::vector<std::string>& argv) { return otherUser ? other.As(argv) : argv; };
    int n = 0;
    for (const bool existing : {false, true}) {
        for (const char stage : existing ? freeHalfStages : newStages) {
            SCOPED_TRACE(std::string(existing ? "the free half of an existing container" : "a new container's name") +
                         ", killed at stage " + stage);
            const std::string name = (existing ? "F" : "N") + std::to_string(++n);
            {
                Probe victim(pin);
                ASSERT_TRUE(victim.ready());
                if (existing) {
                    ASSERT_EQ(victim.Gen("sm2 " + name + " " + HexOf(name + "#2")), "done 0");
                }
                // Nothing goes to the card between the pair made and its
                // value read (the generation's answer holds it): a kill
                // there is one inside the generation, with the mark
                // moved on as the generation would have moved it.
                const char at = stage == 'k' ? 'g' : stage;
                ASSERT_EQ(KillAtStage(*link, serial, victim, "sm2 " + name + " " + HexOf(name + "#1"), at, vt.ipc), at);
                if (stage != at) {
                    ASSERT_TRUE(RestageMark(vt.ipc, stage));
                }
            }
            Child maker(program({SKF_WRITER, "genkey", pin, name}));
            const std::string made = maker.Line();
            ASSERT_EQ(made.rfind("made ", 0), 0u) << made;
            EXPECT_EQ(maker.Wait(), 0);
            const std::string point = made.substr(5);

            Probe p(pin);
            ASSERT_TRUE(p.ready());
            const Listing l = p.List();
            for (const std::string& mark : KeyGenMarks(vt.ipc))
                ADD_FAILURE() << "the killed generation's mark is left: " << mark << ": "
                              << testtmp::ReadText(vt.ipc + "/" + mark);
            const auto pairs = ExpectWholePairs(l, "after the other program's key");
            EXPECT_EQ(pairs.count(point.substr(0, 32)), 1u) << "the other program's key is not listed";
            EXPECT_EQ(pairs.size(), existing ? 2u : 1u);
            EXPECT_EQ(l.containers.count(name), 1u) << "the container is gone";

            Child signer(program({SKF_WRITER, "sign", pin, name}));
            EXPECT_EQ(signer.Line(), "signed " + point);
            EXPECT_EQ(signer.Wait(), 0);
            // Another user's login ended this one's on the card: a fresh
            // program clears.
            Probe clearer(pin);
            ASSERT_TRUE(clearer.ready());
            EXPECT_GT(clearer.Clear(), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Makers, KeyGenKillColumn,
                         testing::Values(KeyMaker::kSameUser, KeyMaker::kOtherUser, KeyMaker::kOtherUserNewsFull),
                         [](const testing::TestParamInfo<KeyMaker>& info) { return std::string(NameOf(info.param)); });

// A generation killed inside its card commands, the key made on the card
// and its process gone before it learnt of it; then the token's next user.
// Where nothing has written to the token meanwhile (a login is no write)
// the pair and its container go, as at every kill point above; where
// another program of the user wrote, the generation cannot tell its key
// from one that program made, and leaves it.
TEST_F(KeyGenKillTest, AfterAKillInsideTheGenerationOnlyWritesMeanwhileKeepTheKey)
{
    // What runs between the kill and the listing: programs that log in and
    // end, or one that writes a file.
    const auto skf = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {SKF_WRITER};
        argv.insert(argv.end(), args.begin(), args.end());
        Child c(argv);
        while (!c.Line().empty()) {
        }
        EXPECT_EQ(c.Wait(), 0);
    };
    struct Row {
        const char* what;
        std::function<void()> meanwhile;
        bool kept;
    };
    const Row rows[] = {
        {"nothing", [] {}, false},
        {"an SKF program's login", [&] { skf({"login", pin}); }, false},
        {"a PKCS#11 program's login", [&] { EXPECT_TRUE(Probe(pin).ready()); }, false},
        {"an SKF program's file write", [&] { skf({"write", pin, "1", "1"}); }, true},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string name = "K" + std::to_string(++n);
        {
            Probe victim(pin);
            ASSERT_TRUE(victim.ready());
            // Change 1 makes the container, change 2 generates the pair.
            const Landing landed = KillAt(*link, serial, victim, "rsa " + name + " " + HexOf(name + "#1"), 2, 0, kHoldMs);
            ASSERT_FALSE(landed.finished);
            ASSERT_EQ(landed.changes, 2) << "killed elsewhere than inside the generation";
            ASSERT_EQ(MarkStage(vt.ipc), 'g');
        }
        r.meanwhile();
        Probe p(pin);
        ASSERT_TRUE(p.ready());
        const Listing l = p.List();
        EXPECT_TRUE(KeyGenMarks(vt.ipc).empty()) << "the killed generation's mark is left";
        const auto pairs = ExpectWholePairs(l, "after the kill");
        EXPECT_EQ(pairs.size(), r.kept ? 1u : 0u);
        EXPECT_EQ(l.containers.count(name), r.kept ? 1u : 0u);
        if (r.kept) {
            EXPECT_GT(p.Clear(), 0);
        }
    }
}

// A mark written before marks carried their stage, tally and public value
// ("MADE SPEC NAME") shows nothing of the key: the next user takes back
// the records that describe no whole pair, and leaves the key and the
// container it cannot tell from another program's.
TEST_F(KeyGenKillTest, AMarkOfTheEarlierFormTakesBackOnlyRecords)
{
    {
        Probe victim(pin);
        ASSERT_TRUE(victim.ready());
        // Change 3 makes the public key's record, still empty.
        const Landing landed = KillAt(*link, serial, victim, "rsa V1 " + HexOf("V1#1"), 3, 0, kHoldMs);
        ASSERT_EQ(landed.changes, 3) << "killed elsewhere than after the first record was made";
    }
    const std::vector<std::string> marks = KeyGenMarks(vt.ipc);
    ASSERT_EQ(marks.size(), 1u);
    std::ofstream(vt.ipc + "/" + marks[0], std::ios::trunc) << "0 2 V1";
    Probe p(pin);
    ASSERT_TRUE(p.ready());
    const Listing l = p.List();
    EXPECT_TRUE(KeyGenMarks(vt.ipc).empty()) << "the earlier form's mark is left";
    // Whole: the torn record went, the key shows with what the card holds.
    const auto pairs = ExpectWholePairs(l, "after the earlier form's mark");
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs.begin()->second.label, HexOf("V1"));
    EXPECT_EQ(pairs.begin()->second.id, HexOf("V1#1"));
    EXPECT_EQ(l.containers.count("V1"), 1u);
    EXPECT_GT(p.Clear(), 0);
}

// ---- kills inside a file write ------------------------------------------------------------------

// The commands of a file write that change the card: a file made (the
// shadow), written, deleted.
bool ChangesTheFiles(const std::string& line)
{
    std::istringstream in(line);
    std::string kind, cla, ins;
    in >> kind >> cla >> ins;
    return cla == "80" && (ins == "30" || ins == "3A" || ins == "32");
}

// The file marks in an IPC directory.
std::vector<std::string> FileMarks(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name).rfind("mark.filewrite.", 0) == 0) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// skf_writer's file "torn" (2048 bytes, two write commands) on a card with
// room for a write's shadow, and on one without: there the write goes
// straight to the file and a cut-off write is reported as such.
struct Room {
    const char* what;
    bool full;
};
void PrintTo(const Room& r, std::ostream* os) { *os << r.what; }

class FileKill : public KillTest {
protected:
    // The file made and written once (write 1), the card's room taken when full.
    void Start(bool full)
    {
        link = std::make_unique<VtControl>(vt.socket);
        ASSERT_TRUE(link->ok());
        Child first({SKF_WRITER, "write", pin, "1", "1"});
        ASSERT_EQ(first.Line(), "start 1");
        ASSERT_EQ(first.Line(), "done 1 00000000");
        ASSERT_EQ(first.Wait(), 0);
        if (full) {
            // vtoken's card holds 1 MiB of files: 1000 bytes stay free, too
            // few for the shadow.  Its state file is not written meanwhile.
            ASSERT_TRUE(link->Fault(serial, "defer-writes", "on"));
            Child filler({SKF_WRITER, "fill", pin, std::to_string(0x100000 - 2048 - 1000)});
            ASSERT_EQ(filler.Line(), "filled");
            ASSERT_EQ(filler.Wait(), 0);
        }
    }
    std::string Read()
    {
        Child reader({SKF_WRITER, "read", pin});
        const std::string seen = reader.Line();
        EXPECT_EQ(reader.Wait(), 0);
        return seen;
    }
    std::string Same(long n) { return "same " + std::to_string(n & 0xFF); }
    std::unique_ptr<VtControl> link;
};

class FileWriteKill : public FileKill, public testing::WithParamInterface<Room> {
protected:
    void SetUp() override
    {
        KillTest::SetUp();
        Start(GetParam().full);
    }
};

// A file written whole again and again, each write killed a random time in:
// every later read gives one write's bytes (where the card had no room for
// a shadow: or says the bytes are torn); never a mix of two writes as if it
// were the file.
TEST_P(FileWriteKill, FileWriteCutShortIsReportedNotReadAsData)
{
    std::mt19937 random(static_cast<unsigned>(getpid()));
    long next = 2, last = 1;  // last: the write the file was seen to hold, -1 after a torn read
    int torn = 0, whole = 0;
    for (int run = 0; run < 10; ++run) {
        Child writer({SKF_WRITER, "write", pin, std::to_string(next)});
        long started = -1;
        const std::string line = writer.Line();
        ASSERT_EQ(sscanf(line.c_str(), "start %ld", &started), 1) << line;
        usleep(static_cast<useconds_t>(random() % 40000));
        writer.Kill();
        for (std::string rest = writer.Line(500); !rest.empty(); rest = writer.Line(500))
            sscanf(rest.c_str(), "start %ld", &started);

        const std::string seen = Read();
        EXPECT_NE(seen, "mixed") << "run " << run << ": a torn file read as data";
        if (seen.rfind("refused", 0) == 0) {
            ++torn;
            last = -1;
        }
        if (seen.rfind("same", 0) == 0) {
            ++whole;
            // The file holds the last write it was seen to hold, or one
            // that the killed writer made.
            long held = last >= 0 && seen == Same(last) ? last : -1;
            for (long k = next; k <= started; ++k)
                if (seen == Same(k)) held = k;
            EXPECT_GE(held, 0) << "run " << run << ": " << seen << " after writes " << next << " to " << started;
            last = held;
        }
        next = started + 1;
    }
    EXPECT_EQ(torn + whole, 10);
    if (!GetParam().full) {
        EXPECT_EQ(torn, 0) << "a write with room for its shadow is never torn";
    }

    // A write that completes makes the file readable again.
    Child writer({SKF_WRITER, "write", pin, std::to_string(next), "1"});
    ASSERT_EQ(writer.Line(), "start " + std::to_string(next));
    EXPECT_EQ(writer.Line(), "done " + std::to_string(next) + " 00000000");
    EXPECT_EQ(writer.Wait(), 0);
    EXPECT_EQ(Read(), Same(next));
    EXPECT_TRUE(FileMarks(vt.ipc).empty());
}

// The writer killed after each command of a write that changes the card: a
// fresh reader finds the write's bytes once the shadow is whole (its head
// written), the earlier ones before, and nothing of the shadow or the mark
// is left after it.  Without room for a shadow, the bytes a kill leaves
// torn are reported.
TEST_P(FileWriteKill, KilledAfterEachChangeAFreshReaderFindsOneWritesBytes)
{
    // The write at full speed: its changing commands.
    long n = 2;
    {
        Child writer({SKF_WRITER, "await", pin, std::to_string(n)});
        ASSERT_EQ(writer.Line(), "ready");
        link->Trace(serial);
        writer.Say("go");
        ASSERT_EQ(writer.Line(), "done 2 00000000");
        EXPECT_EQ(writer.Wait(), 0);
    }
    std::vector<std::string> changes;
    for (const std::string& line : Lines(link->Trace(serial)))
        if (ChangesTheFiles(line)) changes.push_back(line);
    // The shadow made, its two pieces (the head in the second), the file's
    // two, the shadow deleted; without room, the refused shadow and the
    // file's two pieces.
    const size_t whole = GetParam().full ? 3 : 6, commit = GetParam().full ? 0 : 3;
    ASSERT_EQ(changes.size(), whole);
    EXPECT_EQ(Read(), Same(n));
    long held = n;  // the write the file holds

    for (size_t w = 1; w <= changes.size(); ++w) {
        SCOPED_TRACE("killed after change " + std::to_string(w) + " of " + std::to_string(changes.size()) + ": " +
                     changes[w - 1]);
        ++n;
        Child writer({SKF_WRITER, "await", pin, std::to_string(n)});
        ASSERT_EQ(writer.Line(), "ready");
        const Landing landed = KillAtChange(*link, serial, writer, "go", ChangesTheFiles, static_cast<int>(w), 0, kHoldMs);
        ASSERT_FALSE(landed.finished) << "the write ended before change " << w;
        ASSERT_EQ(landed.changes, static_cast<int>(w)) << "killed elsewhere";
        const std::string seen = Read();
        if (commit != 0) {
            if (w >= commit) held = n;
            EXPECT_EQ(seen, Same(held));
            EXPECT_TRUE(FileMarks(vt.ipc).empty()) << "the mark is left";
        } else if (w == 1) {
            // Only the refused shadow: the file untouched, or its range
            // marked as the first write command was about to go.
            EXPECT_TRUE(seen == Same(n - 1) || seen.rfind("refused", 0) == 0) << seen;
        } else {
            EXPECT_EQ(seen.rfind("refused", 0), 0u) << seen;
        }
        if (HasFatalFailure()) return;
    }
    // What the kills left costs the next write nothing: it makes the same
    // commands as the first, and its bytes read back.
    ++n;
    Child writer({SKF_WRITER, "await", pin, std::to_string(n)});
    ASSERT_EQ(writer.Line(), "ready");
    link->Trace(serial);
    writer.Say("go");
    ASSERT_EQ(writer.Line(), "done " + std::to_string(n) + " 00000000");
    EXPECT_EQ(writer.Wait(), 0);
    std::vector<std::string> again;
    for (const std::string& line : Lines(link->Trace(serial)))
        if (ChangesTheFiles(line)) again.push_back(line);
    EXPECT_EQ(again, changes);
    EXPECT_EQ(Read(), Same(n));
    EXPECT_TRUE(FileMarks(vt.ipc).empty());
}

// The mark is the writer's user's alone; another user's program that lists
// the application's files puts right what the kill left all the same (here
// the file torn: the shadow whole, one of the file's two pieces written),
// and reads the write's bytes; the writer's user's next read finds them
// too, and its mark goes.
class FileKillOtherUser : public FileKill {
protected:
    void SetUp() override
    {
        KillTest::SetUp();
        Start(false);
    }
};

TEST_F(FileKillOtherUser, AnotherUsersListingPutsRightWhatTheKillLeft)
{
    testuser::OtherUser other;
    std::string whyNot;
    if (!other.Make(vt, {SKF_WRITER}, &whyNot)) GTEST_SKIP() << whyNot;
    Child writer({SKF_WRITER, "await", pin, "2"});
    ASSERT_EQ(writer.Line(), "ready");
    const Landing landed = KillAtChange(*link, serial, writer, "go", ChangesTheFiles, 4, 0, kHoldMs);
    ASSERT_EQ(landed.changes, 4) << "killed elsewhere than after the file's first piece";
    ASSERT_EQ(FileMarks(vt.ipc).size(), 1u);

    Child lister(other.As({SKF_WRITER, "list", pin}));
    EXPECT_EQ(lister.Line(), "files torn");
    EXPECT_EQ(lister.Wait(), 0);
    Child reader(other.As({SKF_WRITER, "read", pin}));
    EXPECT_EQ(reader.Line(), Same(2));
    EXPECT_EQ(reader.Wait(), 0);
    EXPECT_EQ(FileMarks(vt.ipc).size(), 1u) << "another user's program took the writer's user's mark";
    EXPECT_EQ(Read(), Same(2));
    EXPECT_TRUE(FileMarks(vt.ipc).empty());
}

// A program of another user that read the file before the write was
// killed in the middle (the shadow whole, one of the file's two pieces
// written) hears of the write at its next call, though the killed writer
// never ended its call: its next read settles the shadow and gives the
// write's bytes, never the two writes mixed.
TEST_F(FileKillOtherUser, AnotherUsersProgramThatReadTheFileBeforeFindsWhatTheKillLeft)
{
    testuser::OtherUser other;
    std::string whyNot;
    if (!other.Make(vt, {SKF_WRITER}, &whyNot)) GTEST_SKIP() << whyNot;
    Child reader(other.As({SKF_WRITER, "reads", pin}));
    ASSERT_EQ(reader.Line(), Same(1));
    Child writer({SKF_WRITER, "await", pin, "2"});
    ASSERT_EQ(writer.Line(), "ready");
    const Landing landed = KillAtChange(*link, serial, writer, "go", ChangesTheFiles, 4, 0, kHoldMs);
    ASSERT_EQ(landed.changes, 4) << "killed elsewhere than after the file's first piece";
    reader.Say("again");
    EXPECT_EQ(reader.Line(), Same(2));
}

INSTANTIATE_TEST_SUITE_P(Rooms, FileWriteKill,
                         testing::Values(Room{"room_for_the_shadow", false}, Room{"a_full_card", true}),
                         [](const testing::TestParamInfo<Room>& info) { return std::string(info.param.what); });

}  // namespace
