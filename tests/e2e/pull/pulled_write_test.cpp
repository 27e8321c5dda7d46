// A token pulled in the middle of a writing call, or its writer killed
// there: once the token is back, a fresh process finds what the token held
// before the call or what the call made of it, never both, neither or a
// part; and the call answered success only where the token holds what it
// made.
//
// Each write of the table starts from the same card (vtoken's state file of
// it, put back before each run).  The writer, a process of its own, is
// pulled from at each card command of the call in turn, before the command
// and after it; the writer stays loaded while a fresh process looks:
// nothing may wait for it to end.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/slot/usb/busy/probe_child.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/p11_token_session.h"
#include "tests/support/product_pins.h"
#include "tests/support/uistub_standin.h"
#include "tests/support/vtoken_control.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using probetest::Child;
using vtokentest::VtControl;

struct Row {
    const char* kind;
    // The write makes a key pair of its own: its public values differ from
    // run to run and are not compared.
    bool newKey;
    // The write changes the user PIN (to the PIN followed by "9").
    bool newPin;
};

const Row kRows[] = {
    {"create-data", false, false},     {"create-private-data", false, false}, {"set-value", false, false},
    {"set-label", false, false},       {"copy", false, false},                {"destroy-data", false, false},
    {"generate", true, false},         {"set-key-label", false, false},       {"set-key-id", false, false},
    {"destroy-key", false, false},     {"create-cert", false, false},         {"renew-cert", false, false},
    {"set-cert-id", false, false},     {"destroy-cert", false, false},        {"import-key", false, false},
    {"set-pin", false, true},          {"init-pin", false, true},          {"skf-write-file", false, false},      {"skf-import-cert", false, false},
    {"skf-import-key", false, false},  {"skf-create-container", false, false}, {"skf-delete-container", false, false},
    {"skf-change-pin", false, true},   {"skf-set-label", false, false},
};

// The row's name in the test's name and in CTest's listing.
void PrintTo(const Row& row, std::ostream* os) { *os << row.kind; }

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A key's public values (PKCS#11 objects' last word, SKF's "key:" words)
// left out of a look.
std::string WithoutKeyValues(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.size() == 5 && words[0] == "object" && (words[1] == "2" || words[1] == "3")) words[4] = "*";
    for (std::string& w : words)
        if (w.rfind("key:", 0) == 0) w = "key:*";
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

class PulledWrite : public testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        pin = testpins::DefaultUserPin();
        ASSERT_FALSE(pin.empty());
        // An import is confirmed with the PIN in a dialog, which the tokenui
        // stand-in answers.
        p11test::StandInAnswersWithPin(vt, pin);
        // Two certificates of one SM2 key, as a renewal brings them.
        const std::string key = vt.dir + "/cert.key";
        ASSERT_EQ(openssltest::Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2", "-out", key}),
                  0);
        for (const char* n : {"1", "2"})
            ASSERT_EQ(openssltest::Openssl({"req", "-x509", "-key", key, "-sm3", "-subj",
                                            std::string("/CN=pulled ") + n, "-days", "40", "-outform", "DER", "-out",
                                            vt.dir + "/cert" + n + ".der"}),
                      0);
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        statePath = vt.state + "/" + serial + ".state";
        Child setup({PULL_PROBE, "setup", GetParam().kind, pin, vt.dir});
        ASSERT_EQ(setup.Line(), "done 0");
        ASSERT_EQ(setup.Wait(), 0);
        // The card as the write finds it: the state file vtoken keeps, read
        // again at each run's insertion.
        ASSERT_EQ(vt.Ctl({"remove", "--serial", serial}), "");
        start = ReadAll(statePath);
        ASSERT_FALSE(start.empty());
    }

    bool UserHasMarks()
    {
        bool any = false;
        if (DIR* d = opendir(vt.ipc.c_str())) {
            while (const dirent* e = readdir(d)) any = any || strncmp(e->d_name, "mark.", 5) == 0;
            closedir(d);
        }
        return any;
    }

    // The card put back as the write finds it; the user's marks of
    // unfinished work of the run before go with it.
    void Restore()
    {
        if (!link) link = std::make_unique<VtControl>(vt.socket);
        ASSERT_TRUE(link->Remove(serial, true));
        std::ofstream(statePath, std::ios::binary | std::ios::trunc) << start;
        if (DIR* d = opendir(vt.ipc.c_str())) {
            while (const dirent* e = readdir(d))
                if (strncmp(e->d_name, "mark.", 5) == 0) unlink((vt.ipc + "/" + e->d_name).c_str());
            closedir(d);
        }
        ASSERT_TRUE(link->Insert("hid", serial) == serial);
    }

    // What a fresh process finds on the token, one line a thing.
    std::multiset<std::string> Look()
    {
        Child look({PULL_PROBE, "look", pin, pin + "9"});
        std::multiset<std::string> lines;
        for (std::string line = look.Line(); line != "end"; line = look.Line()) {
            if (line.empty() || line.rfind("failed", 0) == 0) {
                ADD_FAILURE() << "the look failed: " << line;
                break;
            }
            lines.insert(GetParam().newKey ? WithoutKeyValues(line) : line);
        }
        look.Wait();
        return lines;
    }

    // One run of the write on the card put back: whole, the token pulled
    // after a count of the call's USB transfers, or the writer killed
    // inside the transfer after that count.
    enum class How { kWhole, kPull, kKill };
    struct Run {
        std::string rc;
        long transfers = 0;
        // Not pulled: the transfer counts to pull after, two for each card
        // command of the call (before it went, and once it ran).
        std::set<long> pulls;
        std::string card;  // pulled: the card's state file as it left
    };
    Run Write(How how, long at = 0)
    {
        // How long the transfer a kill lands in takes.
        constexpr unsigned kSlowMs = 200;
        Run r;
        Restore();
        Child writer({PULL_PROBE, "write", GetParam().kind, pin, vt.dir});
        EXPECT_EQ(writer.Line(), "ready");
        const long before = link->Counter(serial, "usb_transfers");
        if (how == How::kPull) {
            EXPECT_TRUE(link->Fault(serial, "remove-after", std::to_string(at)));
        } else if (how == How::kKill) {
            EXPECT_TRUE(link->Fault(serial, "slow-after", std::to_string(at) + ":" + std::to_string(kSlowMs)));
        } else {
            EXPECT_TRUE(link->Fault(serial, "trace-transfers", "on"));
            link->Trace(serial);
        }
        writer.Say("go");
        if (how == How::kKill) {
            // Killed inside the slow transfer (or after the call, when it
            // took no more transfers); the card runs what reached it.
            usleep(kSlowMs * 1000 / 2);
            writer.Kill();
            usleep(kSlowMs * 1000);
            EXPECT_TRUE(link->Fault(serial, "clear", ""));
            r.rc = "killed";
            r.card = ReadAll(statePath);
            looked = Look();
            return r;
        }
        const std::string answer = writer.Line();
        EXPECT_EQ(answer.rfind("rc ", 0), 0u) << answer;
        r.rc = answer.size() > 3 ? answer.substr(3) : answer;
        if (how == How::kWhole) {
            r.transfers = link->Counter(serial, "usb_transfers") - before;
            // "KIND CLA INS P1 P2 lc=N [tag=T] @TRANSFER"; collections of
            // an answer are no commands.
            std::istringstream trace(link->Trace(serial));
            for (std::string line; std::getline(trace, line);) {
                const size_t at = line.rfind(" @");
                if (line.rfind("control", 0) == 0 || at == std::string::npos) continue;
                const long n = atol(line.c_str() + at + 2) - before;
                r.pulls.insert(n - 1);
                r.pulls.insert(n);
            }
        } else {
            r.card = ReadAll(statePath);
            // Back on the bus, as the card was when it left.
            EXPECT_TRUE(link->Insert("hid", serial) == serial);
            // A card as it was, with no mark of the user's left to put it
            // right from, is what the first look found.
            if (r.card == start && r.rc != "0" && !UserHasMarks()) {
                looked = lookedAtStart;
                return r;
            }
        }
        // The writer is still loaded while the look is made.
        looked = Look();
        return r;
    }

    void Walk(How how, int every);

    vtokentest::Vtoken vt;
    std::unique_ptr<VtControl> link;
    std::string pin, serial, statePath, start;
    std::multiset<std::string> looked, lookedAtStart;
};

std::string Show(const std::multiset<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines) out += "  " + l + "\n";
    return out;
}

// The card before and after a whole run of the write, then the runs cut
// short at each card command of the call: pulled (or killed) at the
// transfer that brings it (it never runs) and just after it (it ran, its
// answer is lost).  A cut anywhere else leaves the card as one of these
// does.  The commands before the first that changes the card (three runs
// in a row that leave it as it was) are sampled, and so is every `every`th
// of the rest.
void PulledWrite::Walk(How how, int every)
{
    const Row& row = GetParam();
    Restore();
    const std::multiset<std::string> before = lookedAtStart = Look();
    const Run whole = Write(How::kWhole);
    ASSERT_EQ(whole.rc, "0") << row.kind << " without a pull";
    const std::multiset<std::string> after = looked;
    ASSERT_NE(before, after) << row.kind << " changes nothing the look shows:\n" << Show(before);
    ASSERT_GT(whole.transfers, 0);
    const char* cut = how == How::kPull ? "pulled" : "killed";
    int unchanged = 0, skip = 0;
    for (auto n = whole.pulls.rbegin(); n != whole.pulls.rend() && !HasFailure(); ++n) {
        if (skip++ % (unchanged >= 3 ? 3 : every) != 0) continue;
        const Run r = Write(how, *n);
        unchanged = r.card == start && r.rc != "0" ? unchanged + 1 : 0;
        const bool isBefore = looked == before, isAfter = looked == after;
        EXPECT_TRUE(isBefore || isAfter) << row.kind << " " << cut << " after " << *n << " of " << whole.transfers
                                         << " transfers (answer " << r.rc << ") leaves:\n"
                                         << Show(looked) << "before:\n"
                                         << Show(before) << "after:\n"
                                         << Show(after);
        if (r.rc == "0") {
            EXPECT_TRUE(isAfter) << row.kind << " " << cut << " after " << *n << " answered success";
        } else if (how == How::kPull) {
            // A call that met the pull says so (CKR_DEVICE_REMOVED,
            // SAR_DEVICE_REMOVED).
            const bool skf = std::string(row.kind).rfind("skf-", 0) == 0;
            EXPECT_EQ(r.rc, skf ? "A000023" : "32")
                << row.kind << " pulled after " << *n << " answered " << r.rc;
        }
    }
}

TEST_P(PulledWrite, LeavesTheCardBeforeOrAfterTheCall) { Walk(How::kPull, 1); }

// The writer killed instead, at every third cut of a few writes: the
// next process puts right what it left, as it does after a pull.
class KilledWrite : public PulledWrite {};
TEST_P(KilledWrite, LeavesTheCardBeforeOrAfterTheCall) { Walk(How::kKill, 3); }

std::string RowName(const testing::TestParamInfo<Row>& info)
{
    std::string name;
    for (const char* c = info.param.kind; *c; ++c) name += *c == '-' ? '_' : *c;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Writes, PulledWrite, testing::ValuesIn(kRows), RowName);

const Row kKilledRows[] = {{"set-value", false, false}, {"create-cert", false, false}, {"import-key", false, false}};
INSTANTIATE_TEST_SUITE_P(Writes, KilledWrite, testing::ValuesIn(kKilledRows), RowName);

}  // namespace
