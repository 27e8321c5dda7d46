// A private key imported by a client (an RSA key under an id of its own,
// "03", and the label "K3", as pkcs11-tool --write-object writes one), cut
// by a pull at every USB transfer of the call, or by a kill at some: once
// the token is back, the writer's home finds what the token held before
// the call (no such key) or the key whole, both halves under its label and
// id, and finds the same again on its next look; the call answered success
// only where the key is whole; and the client's retry of the import leaves
// one key.
//
// The import makes a container of a fresh name, a signature pair for the
// envelope, the key in its half, and the records of both halves: a cut
// anywhere among them must come back old or new, but for one whose pair the
// card made and the write never read: that pair stays in its container.
// Each row runs on an empty token and on one that holds a key pair, a data
// object and another container; the cuts of a row are shared among a few
// test cases.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "tests/e2e/pull/pull_bench.h"
#include "tests/support/hex.h"
#include "tests/support/openssl_peer.h"

namespace {

using pullbench::Bench;
using pullbench::Show;

struct Row {
    const char* kind;  // pull_probe's write
    Bench::How how;
    // The cuts this case takes: every `every`th transfer from `first`.
    int first, every;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.kind; }

// A look's PKCS#11 lines (the token's label and its objects), as a look of
// the objects alone shows them.
std::multiset<std::string> Objects(const std::multiset<std::string>& look)
{
    std::multiset<std::string> out;
    for (const std::string& l : look)
        if (l.rfind("object ", 0) == 0 || l.rfind("label ", 0) == 0 || l.rfind("pin ", 0) == 0) out.insert(l);
    return out;
}

// What a cut while the card made the signature pair for the envelope
// leaves, beside what the card held before, once the writer's home opened:
// that pair, in the container of a made-up name the write made for it, its
// two objects under the container's name.  Nothing names the pair the
// write's own (it was never read), and another home may have made the one
// there since: it stays.  Its two object lines; none where the look shows
// anything else.
std::multiset<std::string> PairLeftBeside(const std::multiset<std::string>& look,
                                          const std::multiset<std::string>& before)
{
    std::multiset<std::string> rest = look, objects;
    for (const std::string& l : before) {
        const auto at = rest.find(l);
        if (at == rest.end()) return {};
        rest.erase(at);
    }
    // The look reads an RSA pair as no SM2 key.
    bool container = false;
    for (const std::string& l : rest) {
        if (!container && l == "container <uuid> nokey nocert nokey nocert") container = true;
        else if (l.rfind("object 2 ", 0) == 0 || l.rfind("object 3 ", 0) == 0) objects.insert(l);
        else return {};
    }
    if (!container || objects.size() != 2) return {};
    // Both halves alike (label, id, value), and not under the import's label.
    const std::string one = objects.begin()->substr(9), two = std::next(objects.begin())->substr(9);
    if (one != two || one.rfind(testhex::ToHex(reinterpret_cast<const u8*>("K3"), 2) + " ", 0) == 0) return {};
    return objects;
}

class PulledImport : public testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        pullbench::MakeRsaKey(b.vt.dir, strstr(GetParam().kind, "2048") ? 2048 : 1024);
        pullbench::MakeCertificates(b.vt.dir);
        b.SetUp(GetParam().kind);
    }

    Bench b;
};

TEST_P(PulledImport, ComesBackOldOrNewAndARetryLeavesOneKey)
{
    const Row& row = GetParam();
    b.Restore({b.home});
    const std::multiset<std::string> before = b.Look(b.home);
    std::unique_ptr<probetest::Child> writer;
    const Bench::Run whole = b.Write(row.kind, Bench::How::kWhole, 0, b.home, {b.home}, &writer);
    writer.reset();
    ASSERT_EQ(whole.rc, "0");
    const std::multiset<std::string> after = b.Look(b.home);
    ASSERT_NE(before, after);
    // Both halves of the key, under its label and id.
    size_t halves = 0;
    const std::string named = testhex::ToHex(reinterpret_cast<const u8*>("K3"), 2) + " 03 ";
    for (const std::string& l : after)
        halves += (l.rfind("object 2 ", 0) == 0 || l.rfind("object 3 ", 0) == 0) && l.find(named) != std::string::npos;
    ASSERT_EQ(halves, 2u) << Show(after);
    ASSERT_GT(whole.transfers, 0);
    // The cuts at which the envelope's signature pair stays beside what the
    // card held: from the one just after the card made it (its command
    // ran: `made`) up to, not including, the one just before the next
    // command went (`read`): by then the import has read the pair from the
    // answer, and its entry names it.  Elsewhere the pair goes.  A kill
    // lands inside the transfer after its count or, the writer being slow,
    // earlier: from the cut before the making on, it may leave the pair.
    long made = -1, read = -1;
    for (size_t i = 0; i + 1 < whole.commands.size() && made < 0; ++i)
        if (whole.commands[i].first.rfind("80 54", 0) == 0 || whole.commands[i].first.rfind("80 70", 0) == 0) {
            made = whole.commands[i].second;
            read = whole.commands[i + 1].second - 1;
        }
    ASSERT_GE(made, 0) << "the import made no signature pair";
    ASSERT_GT(read, made);

    const char* cut = row.how == Bench::How::kPull ? "pulled" : "killed";
    for (long n = row.first; n < whole.transfers && !HasFailure(); n += row.every) {
        const Bench::Run r = b.Write(row.kind, row.how, n, b.home, {b.home}, &writer);
        const std::string at = std::string(row.kind) + " " + cut + " after " + std::to_string(n) + " of " +
                               std::to_string(whole.transfers) + " transfers (answer " + r.rc + ")";
        // A card as it was, with no entry of the user's left to put it right
        // from, is what the look before the write found.  Elsewhere the
        // writer stays loaded (after a pull) while its home looks twice,
        // each time with a fresh program.
        const bool untouched = r.card == b.start && r.rc != "0" && !Bench::HasMarks(b.home);
        const std::multiset<std::string> first = untouched ? before : b.Look(b.home);
        const bool isBefore = first == before, isAfter = first == after;
        const bool pairWindow = row.how == Bench::How::kPull ? n >= made && n < read : n + 1 >= made;
        const std::multiset<std::string> pairLeft =
            r.rc != "0" && pairWindow ? PairLeftBeside(first, before) : std::multiset<std::string>();
        EXPECT_TRUE(isBefore || isAfter || !pairLeft.empty())
            << at << " leaves" << (pairWindow ? "" : " (the pair the import made may not stay at this cut)") << ":\n"
            << Show(first) << "before:\n"
            << Show(before) << "after:\n"
            << Show(after);
        // A pull inside the window leaves the pair: nothing names it the
        // import's.
        if (row.how == Bench::How::kPull && pairWindow) {
            EXPECT_FALSE(pairLeft.empty()) << at << ": the pair the import never read went:\n" << Show(first);
        }
        if (!untouched) {
            EXPECT_EQ(b.Look(b.home, false, true), Objects(first)) << at << ": the next look finds other objects";
        }
        if (r.rc == "0") {
            EXPECT_TRUE(isAfter) << at << " answered success";
        } else if (row.how == Bench::How::kPull) {
            EXPECT_EQ(r.rc, "32") << at;
        }
        writer.reset();
        // The client, told the import failed, tries again: where the key is
        // whole already, that leaves it as it is (elsewhere a retry is an
        // import like the first).
        if (!isAfter || r.rc == "0") continue;
        EXPECT_EQ(b.Again(row.kind, b.home), "0") << at << ", then retried";
        const std::multiset<std::string> retried = b.Look(b.home, false, true);
        std::multiset<std::string> expected = Objects(after);
        expected.insert(pairLeft.begin(), pairLeft.end());
        EXPECT_EQ(retried, expected) << at << ", then retried, leaves:\n" << Show(retried);
    }
}

std::string RowName(const testing::TestParamInfo<Row>& info)
{
    std::string name;
    for (const char* c = info.param.kind; *c; ++c) name += *c == '-' ? '_' : *c;
    return name + (info.param.how == Bench::How::kKill ? "_killed" : "") + "_" + std::to_string(info.param.first);
}

// A pull at every transfer, each row's cuts in three cases; a kill at every
// seventh transfer.
constexpr Bench::How kPull = Bench::How::kPull, kKill = Bench::How::kKill;
const Row kRows[] = {
    {"import-rsa1024", kPull, 0, 3},         {"import-rsa1024", kPull, 1, 3},
    {"import-rsa1024", kPull, 2, 3},         {"import-rsa2048", kPull, 0, 3},
    {"import-rsa2048", kPull, 1, 3},         {"import-rsa2048", kPull, 2, 3},
    {"import-rsa1024-beside", kPull, 0, 3},  {"import-rsa1024-beside", kPull, 1, 3},
    {"import-rsa1024-beside", kPull, 2, 3},  {"import-rsa2048-beside", kPull, 0, 3},
    {"import-rsa2048-beside", kPull, 1, 3},  {"import-rsa2048-beside", kPull, 2, 3},
    {"import-rsa1024", kKill, 3, 7},         {"import-rsa2048-beside", kKill, 5, 7},
};
INSTANTIATE_TEST_SUITE_P(Cut, PulledImport, testing::ValuesIn(kRows), RowName);

// A certificate's write cut just after it made its container: the next
// look of the writer's home takes the container back, empty as it is, but
// only once the card said that no certificate file stands beside it
// ("CCert0": another home may have written one since).  Where the card
// refuses that look, the container stays and so does the entry, for the
// look after.
TEST(PulledRollBack, KeepsTheContainerWhereTheCardRefusesItsFileLook)
{
    Bench b;
    pullbench::MakeCertificates(b.vt.dir);
    const std::string kind = "create-cert";
    b.SetUp(kind);
    b.Restore({b.home});
    const std::multiset<std::string> before = b.Look(b.home);
    std::unique_ptr<probetest::Child> writer;
    const Bench::Run whole = b.Write(kind, Bench::How::kWhole, 0, b.home, {b.home}, &writer);
    writer.reset();
    ASSERT_EQ(whole.rc, "0");
    auto containers = [](const std::multiset<std::string>& look) {
        size_t n = 0;
        for (const std::string& l : look) n += l.rfind("container ", 0) == 0;
        return n;
    };
    // The first cut after which the card holds the new container alone.
    for (long n : whole.cuts) {
        const Bench::Run r = b.Write(kind, Bench::How::kPull, n, b.home, {b.home}, &writer);
        if (r.card == b.start) continue;
        ASSERT_TRUE(Bench::HasMarks(b.home)) << "cut after " << n;
        // The look for the certificate file (a file-information read).
        ASSERT_TRUE(b.link->Fault(b.serial, "fail-command", "36=6F00"));
        const std::multiset<std::string> refused = b.Look(b.home);
        EXPECT_EQ(containers(refused), containers(before) + 1) << "cut after " << n << ":\n" << Show(refused);
        EXPECT_TRUE(Bench::HasMarks(b.home)) << "cut after " << n << ": the entry went with a refused look";
        const std::multiset<std::string> next = b.Look(b.home);
        EXPECT_EQ(next, before) << "cut after " << n << ":\n" << Show(next);
        EXPECT_FALSE(Bench::HasMarks(b.home)) << "cut after " << n;
        return;
    }
    FAIL() << "no cut leaves the container alone";
}

// ---- a read the card answers badly while the import is put right ---------------------------------

struct Fault {
    const char* name;
    const char* kind;  // vtoken's fault
    const char* arg;
};
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

// The read of the half's public key (80 88), which alone shows the key to be
// the import's.
const Fault kFaults[] = {{"6F00", "fail-command", "88=6F00"},
                         {"6581", "fail-command", "88=6581"},
                         {"6A80", "fail-command", "88=6A80"},
                         {"short", "cut-command", "88=10"}};

class ImportRecoveryReadError : public testing::TestWithParam<Fault> {};

// An import cut once the key is in its half and before its records: the
// writer's home opens and the card answers the public key's read badly.
// Nothing is deleted (another home, which holds no entry, still finds the
// key), the entry stays, and the next open finishes the records.
TEST_P(ImportRecoveryReadError, DeletesNothingAndFinishesLater)
{
    Bench b;
    const pullbench::Home other = b.OtherHome("other");
    pullbench::MakeCertificates(b.vt.dir);
    pullbench::MakeRsaKey(b.vt.dir, 1024);
    const std::string kind = "import-rsa1024";
    b.SetUp(kind);
    b.Restore({b.home, other});
    std::unique_ptr<probetest::Child> writer;
    const Bench::Run whole = b.Write(kind, Bench::How::kWhole, 0, b.home, {b.home, other}, &writer);
    writer.reset();
    ASSERT_EQ(whole.rc, "0");
    const std::multiset<std::string> after = b.Look(b.home, false, true);
    // The imported key (by its modulus, a look's last word) read without
    // its record (under the container's name), as a home without the entry
    // sees it.
    std::string value;
    for (const std::string& l : after)
        if (l.rfind("object 3 ", 0) == 0) value = l.substr(l.rfind(' '));
    ASSERT_FALSE(value.empty()) << Show(after);
    auto unrecorded = [&value](const std::multiset<std::string>& look) {
        for (const std::string& l : look)
            if (l.rfind("object 3 ", 0) == 0 && l.find(" 4b33 03 ") == std::string::npos &&
                l.substr(l.rfind(' ')) == value)
                return true;
        return false;
    };
    for (long n : whole.cuts) {
        b.Write(kind, Bench::How::kPull, n, b.home, {b.home, other}, &writer);
        writer.reset();
        if (!unrecorded(b.Look(other, false, true))) continue;
        ASSERT_TRUE(Bench::HasMarks(b.home)) << "cut after " << n;
        ASSERT_TRUE(b.link->Fault(b.serial, GetParam().kind, GetParam().arg));
        b.Look(b.home, false, true);
        EXPECT_TRUE(unrecorded(b.Look(other, false, true))) << "cut after " << n << ": the key went with a bad read";
        EXPECT_TRUE(Bench::HasMarks(b.home)) << "cut after " << n << ": the entry went with a bad read";
        const std::multiset<std::string> next = b.Look(b.home, false, true);
        EXPECT_EQ(next, after) << "cut after " << n << ":\n" << Show(next);
        EXPECT_FALSE(Bench::HasMarks(b.home)) << "cut after " << n;
        return;
    }
    FAIL() << "no cut leaves the key without its records";
}

INSTANTIATE_TEST_SUITE_P(Answers, ImportRecoveryReadError, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// ---- a bad answer while the envelope's signature pair goes ----------------------------------------

// The open's first public-key read (80 88 of the signature half, the
// pair's), and the pair's deletion (80 33 EB) once the key's records are
// finished.
const Fault kPairFaults[] = {{"read_6F00", "fail-command", "88=6F00"},
                             {"read_short", "cut-command", "88=10"},
                             {"delete_6F00", "fail-command", "33.EB=6F00"},
                             {"delete_6581", "fail-command", "33.EB=6581"}};

class ImportPairRecoveryError : public testing::TestWithParam<Fault> {};

// An exchange key's import cut once the key is in, before the signature
// pair the card made for its envelope went: the writer's home opens and
// meets a bad answer to the pair's read, or finishes the key's records and
// meets a bad answer to the pair's deletion.  The pair stays (another home, which holds no entry,
// still finds it beside the key), and so does the entry; the next open
// takes the pair, and the token holds what the import leaves.
TEST_P(ImportPairRecoveryError, KeepsThePairAndTakesItLater)
{
    Bench b;
    const pullbench::Home other = b.OtherHome("other");
    const std::string kind = "import-exchange-key";
    b.SetUp(kind);
    b.Restore({b.home, other});
    std::unique_ptr<probetest::Child> writer;
    const Bench::Run whole = b.Write(kind, Bench::How::kWhole, 0, b.home, {b.home, other}, &writer);
    writer.reset();
    ASSERT_EQ(whole.rc, "0");
    const std::multiset<std::string> after = b.Look(b.home);
    // Just after the import (80 72) ran: the key in, the pair beside it.
    long at = -1;
    for (const auto& c : whole.commands)
        if (at < 0 && c.first.rfind("80 72", 0) == 0) at = c.second;
    ASSERT_GE(at, 0) << "no 80 72 in the import";
    b.Write(kind, Bench::How::kPull, at, b.home, {b.home, other}, &writer);
    writer.reset();
    const std::multiset<std::string> cut = b.Look(other);
    ASSERT_NE(cut, after) << "the pair went with the import's command:\n" << Show(cut);
    ASSERT_TRUE(Bench::HasMarks(b.home));
    ASSERT_TRUE(b.link->Fault(b.serial, GetParam().kind, GetParam().arg));
    b.Look(b.home);
    EXPECT_EQ(b.Look(other), cut) << "the pair went with a bad answer";
    EXPECT_TRUE(Bench::HasMarks(b.home)) << "the entry went with a bad answer";
    const std::multiset<std::string> next = b.Look(b.home);
    EXPECT_EQ(next, after) << Show(next);
    EXPECT_FALSE(Bench::HasMarks(b.home));
}

INSTANTIATE_TEST_SUITE_P(Answers, ImportPairRecoveryError, testing::ValuesIn(kPairFaults),
                         [](const testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

}  // namespace
