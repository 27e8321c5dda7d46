// A write cut short in one home, and the token used in another before the
// first home opens it again.  A home is a program's IPC folder (and news
// folder): another machine, a sandbox, another user's programs.  The first
// home keeps the entry of its cut write; the other knows nothing of it.
//
// LaterWrite: a data object made again under its id (a new value, label or
// id) or copied, cut by a pull at each card command of the call (or by a
// kill at some), then the other home gives every data object a newer
// value, destroys them, destroys them and makes one again, or makes one of
// its own and is pulled before the card gave it an id.  Then each home
// opens the token: the first one's open changes nothing of what the other
// wrote (a later write stands), and what the other home left is what it
// wrote: the newer values, none, the one made again; or, where its own
// making was cut, the first home's object once, as before its write or
// after it, once the first home opened.  What the other home found is what
// the card held before the cut write or after it: nothing of it is lost
// before anyone looks.  A program of the other home may also have been
// loaded, and found the objects, before the write: it destroys them by the
// handles it holds, meeting what the cut left without a listing first, and
// they stay destroyed.
//
// The same for a key's record written again and a private key imported
// (an SM2 key into a container its label names, an RSA key under an id of
// the client's own), the other home renaming, destroying or making again
// the private keys; and, for an import whose card made the signature pair
// for its envelope, writing a certificate into that pair's half or making
// a new pair there through SKF (no record beside either): the first home's
// open deletes no pair it cannot prove to be the one its write made.
//
// RecoveryReadError: the first home's open meets a record read the card
// answers badly (a status, or a short answer): nothing is deleted, the
// entry stays, and the next open puts the write right.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/pull/pull_bench.h"
#include "tests/support/hex.h"

namespace {

using pullbench::Bench;
using pullbench::Home;
using pullbench::Show;

// The objects of a class in a look ("object CLASS LABEL ID VALUE"): data
// objects by default.
std::multiset<std::string> DataLines(const std::multiset<std::string>& look, CK_OBJECT_CLASS cls = CKO_DATA)
{
    const std::string prefix = "object " + std::to_string(cls) + " ";
    std::multiset<std::string> out;
    for (const std::string& l : look)
        if (l.rfind(prefix, 0) == 0) out.insert(l);
    return out;
}

std::string Word(const std::string& line, size_t index)
{
    size_t at = 0;
    for (size_t i = 0; i < index && at != std::string::npos; ++i) {
        at = line.find(' ', at);
        if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) return "";
    return line.substr(at, line.find(' ', at) - at);
}

struct Row {
    const char* kind;
    // The later write goes to the private keys (else to the data objects).
    bool keys;
    Bench::How how;
    // Every action after every cut (else the actions take the cuts in turn).
    bool everyAction;
    // Every `every`th cut (the writes that take the same way as another
    // row's are sampled).
    int every;
    // The other home's program was loaded, and found the objects, before
    // the write: it acts by the handles it holds (kHeldActions), and meets
    // what the cut left without a listing first.
    bool held = false;
    // The cuts from the first card command with this header on (else all).
    const char* from = nullptr;
    // The other home's actions (else kActions, or kHeldActions where held).
    const std::vector<const char*>* actions = nullptr;
    // Of a row that takes every action after every cut, the one action of
    // this case (each is a case of its own, which CTest runs beside the
    // others; the cuts are the row's, whole).
    const char* action = nullptr;
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.kind << (row.held ? " held" : "") << (row.action ? std::string(", ") + row.action : "");
}

const std::vector<const char*> kActions = {"newer", "destroy", "remake", "create"};
const std::vector<const char*> kHeldActions = {"newer", "destroy"};
// To an import's envelope pair, in the signature half of the container the
// import made: a record written to it (a new label of every private key),
// destroyed, made again with its records, made again through SKF without
// them ("regen"), or a certificate written beside it through SKF
// ("certify").
const std::vector<const char*> kPairActions = {"newer", "destroy", "remake", "regen", "certify"};

const std::vector<const char*>& ActionsOf(const Row& row)
{
    return row.actions ? *row.actions : row.held ? kHeldActions : kActions;
}

class LaterWrite : public testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        other = b.OtherHome("other");
        pullbench::MakeRsaKey(b.vt.dir, 1024);
        pullbench::MakeCertificates(b.vt.dir);
        b.SetUp(GetParam().kind);
    }

    // The other home's later write after a cut at `at`, then both homes'
    // looks; false once a check failed.
    bool Check(long at, const char* action, const std::multiset<std::string>& before,
               const std::multiset<std::string>& after)
    {
        const Row& row = GetParam();
        const std::string cut = std::string(row.kind) + (row.how == Bench::How::kPull ? " pulled" : " killed") +
                                " after " + std::to_string(at) + ", then " + action + (row.held ? " (held)" : "");
        std::vector<std::string> argv = {PULL_PROBE, "later", action, b.pin, row.keys ? "keys" : "data",
                                         "dir=" + b.vt.dir};
        if (row.held) argv.push_back("held");
        if (strstr(row.kind, "rsa")) argv.push_back("rsa");
        std::unique_ptr<probetest::Child> later, writer;
        std::string found;
        auto load = [&] {
            later = Bench::Start(other, argv);
            found = later->Line();
            if (row.held) {
                EXPECT_EQ(later->Line(), "ready") << cut;
            }
        };
        b.Write(row.kind, row.how, at, b.home, {b.home, other}, &writer,
                row.held ? std::function<void()>(load) : nullptr);
        if (!row.held) load();
        else later->Say("go");
        const bool create = std::string(action) == "create";
        EXPECT_EQ(found.rfind("found ", 0), 0u) << cut << ": " << found;
        if (create) {
            EXPECT_EQ(later->Line(), "ready") << cut;
            // Pulled before the card gives the object an id.
            EXPECT_TRUE(b.link->Fault(b.serial, "remove-after", "1"));
            later->Say("go");
        }
        const std::string rc = later->Line(), value = later->Line();
        // What the other home left, as its process shows it after its write.
        std::multiset<std::string> seenByOther;
        for (std::string line = later->Line(); line != "end"; line = later->Line()) {
            if (line.empty()) {
                ADD_FAILURE() << cut << ": the other home's look ended early";
                break;
            }
            seenByOther.insert(line);
        }
        later->Wait();
        EXPECT_EQ(rc, create ? "rc 32" : "rc 0") << cut;
        if (create) {
            EXPECT_TRUE(b.link->Insert("hid", b.serial) == b.serial);
        }
        const size_t acted = static_cast<size_t>(atol(found.c_str() + 6));
        const std::string newer = value.size() > 6 ? value.substr(6) : value;
        const CK_OBJECT_CLASS cls = row.keys ? CKO_PRIVATE_KEY : CKO_DATA;
        // The other home found what the card held before the cut write or
        // after it: an object lost before it looked fails, whatever it did
        // to the ones it found.
        // (An import cut once the card made the signature pair for its
        // envelope shows that pair beside the key, as README says, until the
        // first home finishes the import.)
        const bool pairShows = row.actions == &kPairActions && acted == DataLines(after, cls).size() + 1;
        EXPECT_TRUE(acted == DataLines(before, cls).size() || acted == DataLines(after, cls).size() || pairShows)
            << cut << ": the other home found " << acted << " objects, where the card held "
            << DataLines(before, cls).size() << " before the write and " << DataLines(after, cls).size()
            << " after it";

        const std::multiset<std::string> seenByFirst = b.Look(b.home, false, true);
        // Where the other home wrote to what the cut write left, the first
        // home's open changes nothing of it.  (Where it made something of its
        // own, the first home may still finish its write: only the first
        // home can, from its entry, where no copy on the card holds it.)
        // A certificate written beside the import's key describes neither of
        // its halves: the first home may finish the import's records there
        // (the key then reads as after the write), and changes nothing else.
        auto keyLines = [](const std::multiset<std::string>& look) {
            std::multiset<std::string> keys = DataLines(look, CKO_PUBLIC_KEY), priv = DataLines(look, CKO_PRIVATE_KEY);
            keys.insert(priv.begin(), priv.end());
            return keys;
        };
        auto withoutKeys = [&keyLines](std::multiset<std::string> look) {
            for (const std::string& l : keyLines(look)) look.erase(l);
            return look;
        };
        const bool finishedBeside = std::string(action) == "certify" && keyLines(seenByFirst) == keyLines(after) &&
                                    withoutKeys(seenByFirst) == withoutKeys(seenByOther);
        if (!create) {
            EXPECT_TRUE(seenByFirst == seenByOther || finishedBeside)
                << cut << ": the first home's open changed the later write:\n"
                << Show(seenByFirst) << "where the other home left:\n"
                << Show(seenByOther);
        }
        const std::multiset<std::string> data = DataLines(seenByOther, cls);
        if (std::string(action) == "newer") {
            EXPECT_EQ(data.size(), acted) << cut << ":\n" << Show(seenByOther);
            for (const std::string& l : data) {
                if (row.keys) {
                    EXPECT_EQ(Word(l, 2), testhex::ToHex(reinterpret_cast<const u8*>("Z"), 1)) << cut << ": " << l;
                } else {
                    EXPECT_EQ(Word(l, 4), newer) << cut << ": " << l;
                }
            }
        } else if (std::string(action) == "destroy") {
            EXPECT_TRUE(data.empty()) << cut << ":\n" << Show(seenByOther);
        } else if (std::string(action) == "remake") {
            // (The import's key and the pair beside it, both under the
            // container's name, are made again as one pair.)
            EXPECT_EQ(data.size(), !row.keys ? 1u : pairShows ? acted - 1 : acted) << cut << ":\n"
                                                                                   << Show(seenByOther);
            for (const std::string& l : data) {
                if (row.keys) continue;
                EXPECT_TRUE(Word(l, 2) == testhex::ToHex(reinterpret_cast<const u8*>("N"), 1) && Word(l, 4) == newer)
                    << cut << ": " << l;
            }
        } else if (create) {
            const std::multiset<std::string> first = DataLines(seenByFirst, cls);
            EXPECT_TRUE(first == DataLines(before, cls) || first == DataLines(after, cls))
                << cut << " leaves:\n"
                << Show(seenByFirst) << "before:\n"
                << Show(before) << "after:\n"
                << Show(after);
        }
        // Nothing of either home's cut writes is left on the card.
        EXPECT_EQ(b.ObjectFiles(), static_cast<long>(DataLines(seenByFirst).size())) << cut;
        return !HasFailure();
    }

    Bench b;
    Home other;
};

TEST_P(LaterWrite, StandsWhenTheFirstHomeOpens)
{
    const Row& row = GetParam();
    b.Restore({b.home, other});
    const std::multiset<std::string> before = b.Look(b.home, false, true);
    std::unique_ptr<probetest::Child> writer;
    const Bench::Run whole = b.Write(row.kind, Bench::How::kWhole, 0, b.home, {b.home, other}, &writer);
    ASSERT_EQ(whole.rc, "0");
    writer.reset();
    const std::multiset<std::string> after = b.Look(b.home, false, true);
    ASSERT_NE(before, after);
    const std::vector<const char*>& actions = ActionsOf(row);
    long first = 0;
    for (const auto& c : whole.commands)
        if (row.from && !first && c.first.rfind(row.from, 0) == 0) first = c.second;
    ASSERT_TRUE(!row.from || first) << "no " << row.from << " in " << row.kind;
    size_t turn = 0;
    int skip = 0;
    for (auto n = whole.cuts.rbegin(); n != whole.cuts.rend() && *n >= first; ++n) {
        if (skip++ % row.every != 0) continue;
        if (row.everyAction) {
            for (const char* action : actions)
                if ((!row.action || strcmp(action, row.action) == 0) && !Check(*n, action, before, after)) return;
        } else if (!Check(*n, actions[turn++ % actions.size()], before, after)) {
            return;
        }
    }
}

std::string RowName(const testing::TestParamInfo<Row>& info)
{
    std::string name;
    for (const char* c = info.param.kind; *c; ++c) name += *c == '-' ? '_' : *c;
    return name + (info.param.how == Bench::How::kKill ? "_killed" : "") + (info.param.held ? "_held" : "") +
           (info.param.actions == &kPairActions ? "_pair" : "") +
           (info.param.action ? std::string("_") + info.param.action : "");
}

const Row kRows[] = {
    {"set-value", false, Bench::How::kPull, true, 1},       {"set-private-value", false, Bench::How::kPull, false, 1},
    {"set-label", false, Bench::How::kPull, false, 2},      {"set-id", false, Bench::How::kPull, false, 2},
    {"copy", false, Bench::How::kPull, false, 1},           {"set-value", false, Bench::How::kKill, false, 3},
    {"copy", false, Bench::How::kKill, false, 3},           {"set-key-label", true, Bench::How::kPull, false, 1},
    {"import-key", true, Bench::How::kPull, false, 3},      {"import-rsa1024", true, Bench::How::kPull, false, 3},
    // From the pending copy's making on, every other cut, each held action:
    // the copy never finished, whole beside the old object, beside none,
    // beside one never finished, beside the new one, and gone.
    {"set-value", false, Bench::How::kPull, true, 2, true, "80 30"},
    // Every action after every cut of an import whose card made the
    // signature pair for its envelope: before the pair was made, once it was
    // made (before the import read it, and after), once the key was in (an
    // RSA key in its place, in the signature half; an SM2 exchange key beside
    // it), and once the pair went.
    {"import-rsa1024", true, Bench::How::kPull, true, 1, false, nullptr, &kPairActions},
    {"import-exchange-key", true, Bench::How::kPull, true, 1, false, nullptr, &kPairActions},
};
// The cases: a row each, but a row that takes every action after every cut
// gives one case for each action.
std::vector<Row> Cases()
{
    std::vector<Row> cases;
    for (const Row& row : kRows) {
        if (!row.everyAction) {
            cases.push_back(row);
            continue;
        }
        for (const char* action : ActionsOf(row)) {
            cases.push_back(row);
            cases.back().action = action;
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cut, LaterWrite, testing::ValuesIn(Cases()), RowName);

// ---- a record read the card answers badly during the recovery ------------------------------------

struct Fault {
    const char* name;
    const char* kind;  // vtoken's fault
    const char* arg;
};
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

const Fault kFaults[] = {
    {"6F00", "fail-command", "38=6F00"}, {"6581", "fail-command", "38=6581"}, {"6A80", "fail-command", "38=6A80"},
    {"6700", "fail-command", "38=6700"}, {"6B00", "fail-command", "38=6B00"}, {"short", "cut-command", "38=10"},
};

class RecoveryReadError : public testing::TestWithParam<Fault> {
protected:
    // The write of kind cut by a pull after `at` transfers (the first
    // command of that header when at is negative: just after it ran), then
    // the first home's open meets the fault at its first record read, and
    // the next open none.
    void Run(const std::string& kind, const std::string& header, long at)
    {
        b.SetUp(kind);
        b.Restore({b.home});
        std::unique_ptr<probetest::Child> writer;
        const Bench::Run whole = b.Write(kind, Bench::How::kWhole, 0, b.home, {b.home}, &writer);
        ASSERT_EQ(whole.rc, "0");
        writer.reset();
        const std::multiset<std::string> after = b.Look(b.home);
        for (const auto& c : whole.commands)
            if (at < 0 && c.first.rfind(header, 0) == 0) at = c.second;
        ASSERT_GE(at, 0) << "no " << header << " in " << kind;
        const Bench::Run cut = b.Write(kind, Bench::How::kPull, at, b.home, {b.home}, &writer);
        ASSERT_EQ(cut.rc, "32");
        ASSERT_TRUE(Bench::HasMarks(b.home));
        const long files = b.ObjectFiles();
        ASSERT_TRUE(b.link->Fault(b.serial, GetParam().kind, GetParam().arg));
        const std::multiset<std::string> faulty = b.Look(b.home);
        // Nothing deleted, and the entry kept for a later try.
        EXPECT_EQ(b.ObjectFiles(), files) << kind << ": the open deleted an object its read failed on:\n"
                                          << Show(faulty);
        EXPECT_TRUE(Bench::HasMarks(b.home)) << kind << ": the entry went with a read the card answered badly";
        const std::multiset<std::string> next = b.Look(b.home);
        EXPECT_FALSE(Bench::HasMarks(b.home)) << kind;
        if (kind == "set-value") {
            EXPECT_EQ(next, after) << Show(next);
        } else {
            EXPECT_EQ(DataLines(next).size(), 1u) << Show(next);
        }
    }
    Bench b;
};

// A creation whose card id was lost: the open reads the objects of the
// record's length, one of which another made.
TEST_P(RecoveryReadError, DeletesNothingOfANewObjectsLeftovers) { Run("create-data-again", "", 1); }
// An object taken down, its copy whole: the open reads the copy.
TEST_P(RecoveryReadError, DeletesNothingOfAnObjectMadeAgain) { Run("set-value", "80 32", -1); }

INSTANTIATE_TEST_SUITE_P(Answers, RecoveryReadError, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

}  // namespace
