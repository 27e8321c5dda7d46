// A token pulled in the middle of a writing call, or its writer killed
// there: once the token is back, a fresh process finds what the token held
// before the call or what the call made of it, never both, neither or a
// part (but for the leftovers a row names); and the call answered success
// only where the token holds what it made.
//
// Each write of the table starts from the same card (vtoken's state file of
// it, put back before each run).  The writer, a process of its own, is
// pulled from at each card command of the call in turn, before the command
// and after it; the writer stays loaded while a fresh process looks:
// nothing may wait for it to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/pull/pull_bench.h"

namespace {

using pullbench::Bench;
using pullbench::Show;

struct Row {
    const char* kind;
    // The write makes a key pair of its own: its public values differ from
    // run to run and are not compared.
    bool newKey;
    // The write changes the user PIN (to the PIN followed by "9").
    bool newPin;
    // What a cut may leave beside the card after the call (the beginnings
    // of a look's lines): nothing else.
    std::vector<const char*> leftovers = {};
};

// An import cut while the card made the signature pair for its envelope,
// before the write read that pair, leaves it (and the container the write
// made for it): nothing names it the write's own, and another home may have
// made the one there since.
const std::vector<const char*> kImportPairLeft = {"container I key:", "object 2 49 492331 ", "object 3 49 492331 "};

const Row kRows[] = {
    {"create-data", false, false},     {"create-private-data", false, false}, {"set-value", false, false},
    {"set-label", false, false},       {"copy", false, false},                {"destroy-data", false, false},
    {"generate", true, false},         {"set-key-label", false, false},       {"set-key-id", false, false},
    {"destroy-key", false, false},     {"create-cert", false, false},         {"renew-cert", false, false},
    {"set-cert-id", false, false},     {"destroy-cert", false, false},
    {"import-key", false, false, kImportPairLeft},
    // An import of an exchange key, whose envelope's signature pair goes
    // once the key is in (and stays, as above, where its making was cut).
    {"import-exchange-key", false, false, {"container X key:", "object 2 58 582331 ", "object 3 58 582331 "}},
    // A certificate kept in files beside a container, a write that keeps no
    // entry: a cut between the files and the container may leave the
    // container, empty, as README says; and one between the certificate's
    // file and its record's leaves the record file alone, which no listing
    // shows as an object.
    {"destroy-cert-files", false, false, {"container C nokey nocert nokey nocert", "file CCertA0 "}},
    {"destroy-cert-files-beside-key", false, false, {"file CCertA0 "}},
    {"set-pin", false, true},          {"init-pin", false, true},             {"skf-write-file", false, false},
    {"skf-import-cert", false, false}, {"skf-import-key", false, false},      {"skf-create-container", false, false},
    {"skf-delete-container", false, false}, {"skf-change-pin", false, true},  {"skf-set-label", false, false},
};

// The row's name in the test's name and in CTest's listing.
void PrintTo(const Row& row, std::ostream* os) { *os << row.kind; }

// Whether a look shows what the card held before the call or after it
// (base) and, beside it, only lines that begin as one of the leftovers does.
bool LeavesOnly(const std::multiset<std::string>& looked, const std::multiset<std::string>& base,
                const std::vector<const char*>& leftovers)
{
    if (leftovers.empty()) return false;
    std::multiset<std::string> rest = looked;
    for (const std::string& l : base) {
        const auto at = rest.find(l);
        if (at == rest.end()) return false;
        rest.erase(at);
    }
    for (const std::string& l : rest)
        if (std::none_of(leftovers.begin(), leftovers.end(), [&l](const char* p) { return l.rfind(p, 0) == 0; }))
            return false;
    return true;
}

class PulledWrite : public testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        pullbench::MakeCertificates(b.vt.dir);
        b.SetUp(GetParam().kind);
    }

    // One run of the write on the card put back, then a fresh process's
    // look while the writer is still loaded (nothing may wait for it to end).
    Bench::Run Write(Bench::How how, long at = 0)
    {
        std::unique_ptr<probetest::Child> writer;
        const Bench::Run r = b.Write(GetParam().kind, how, at, b.home, {b.home}, &writer);
        // A card as it was, with no mark of the user's left to put it right
        // from, is what the first look found.
        if (how == Bench::How::kPull && r.card == b.start && r.rc != "0" && !Bench::HasMarks(b.home)) {
            looked = lookedAtStart;
            return r;
        }
        looked = b.Look(b.home, GetParam().newKey);
        return r;
    }

    void Walk(Bench::How how, int every);

    Bench b;
    std::multiset<std::string> looked, lookedAtStart;
};

// The card before and after a whole run of the write, then the runs cut
// short at each card command of the call: pulled (or killed) at the
// transfer that brings it (it never runs) and just after it (it ran, its
// answer is lost).  A cut anywhere else leaves the card as one of these
// does.  The commands before the first that changes the card (three runs
// in a row that leave it as it was) are sampled, and so is every `every`th
// of the rest.
void PulledWrite::Walk(Bench::How how, int every)
{
    const Row& row = GetParam();
    b.Restore({b.home});
    const std::multiset<std::string> before = lookedAtStart = b.Look(b.home, row.newKey);
    const Bench::Run whole = Write(Bench::How::kWhole);
    ASSERT_EQ(whole.rc, "0") << row.kind << " without a pull";
    const std::multiset<std::string> after = looked;
    ASSERT_NE(before, after) << row.kind << " changes nothing the look shows:\n" << Show(before);
    // The stored objects' files, which the look counts no leftover among
    // (a record never finished, a copy no one will finish).
    const long filesBefore = pullbench::CountObjectFiles(b.start), filesAfter = b.ObjectFiles();
    ASSERT_GT(whole.transfers, 0);
    const char* cut = how == Bench::How::kPull ? "pulled" : "killed";
    int unchanged = 0, skip = 0;
    for (auto n = whole.cuts.rbegin(); n != whole.cuts.rend() && !HasFailure(); ++n) {
        if (skip++ % (unchanged >= 3 ? 3 : every) != 0) continue;
        const Bench::Run r = Write(how, *n);
        unchanged = r.card == b.start && r.rc != "0" ? unchanged + 1 : 0;
        const bool isBefore = looked == before, isAfter = looked == after,
                   leftBeside = r.rc != "0" && LeavesOnly(looked, before, row.leftovers),
                   leftAfter = r.rc != "0" && LeavesOnly(looked, after, row.leftovers),
                   leftOver = leftBeside || leftAfter;
        EXPECT_TRUE(isBefore || isAfter || leftOver)
            << row.kind << " " << cut << " after " << *n << " of " << whole.transfers << " transfers (answer " << r.rc
            << ") leaves:\n"
            << Show(looked) << "before:\n"
            << Show(before) << "after:\n"
            << Show(after);
        EXPECT_EQ(b.ObjectFiles(), isAfter || leftAfter ? filesAfter : filesBefore)
            << row.kind << " " << cut << " after " << *n << " leaves the card space of a leftover";
        if (r.rc == "0") {
            EXPECT_TRUE(isAfter) << row.kind << " " << cut << " after " << *n << " answered success";
        } else if (how == Bench::How::kPull) {
            // A call that met the pull says so (CKR_DEVICE_REMOVED,
            // SAR_DEVICE_REMOVED).
            const bool skf = std::string(row.kind).rfind("skf-", 0) == 0;
            EXPECT_EQ(r.rc, skf ? "A000023" : "32")
                << row.kind << " pulled after " << *n << " answered " << r.rc;
        }
    }
}

TEST_P(PulledWrite, LeavesTheCardBeforeOrAfterTheCall) { Walk(Bench::How::kPull, 1); }

// The writer killed instead, at every third cut of a few writes: the
// next process puts right what it left, as it does after a pull.
class KilledWrite : public PulledWrite {};
TEST_P(KilledWrite, LeavesTheCardBeforeOrAfterTheCall) { Walk(Bench::How::kKill, 3); }

std::string RowName(const testing::TestParamInfo<Row>& info)
{
    std::string name;
    for (const char* c = info.param.kind; *c; ++c) name += *c == '-' ? '_' : *c;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Writes, PulledWrite, testing::ValuesIn(kRows), RowName);

const Row kKilledRows[] = {
    {"set-value", false, false}, {"create-cert", false, false}, {"import-key", false, false, kImportPairLeft}};
INSTANTIATE_TEST_SUITE_P(Writes, KilledWrite, testing::ValuesIn(kKilledRows), RowName);

}  // namespace
