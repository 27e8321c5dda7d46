// A token pulled in the middle of a writing call, or its writer killed
// there: once the token is back, a fresh process finds what the token held
// before the call or what the call made of it, never both, neither or a
// part; and the call answered success only where the token holds what it
// made.
//
// Each write of the table starts from the same card (vtoken's state file of
// it, put back before each run).  The writer, a process of its own, is
// pulled from after each USB transfer of the call in turn, from its last
// transfer down to the first that changes the card and a few more; the
// reads before those are sampled.  The writer stays loaded while a fresh
// process looks: nothing may wait for it to end.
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

constexpr uint8_t kHid = 1;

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
    {"set-pin", false, true},          {"skf-write-file", false, false},      {"skf-import-cert", false, false},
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
        // back by a server started afresh before each run.
        ASSERT_EQ(vt.Ctl({"remove", "--serial", serial}), "");
        vt.Stop();
        start = ReadAll(statePath);
        ASSERT_FALSE(start.empty());
    }

    // The card put back as the write finds it, on a server of its own.
    void Restore()
    {
        vt.Stop();
        std::ofstream(statePath, std::ios::binary | std::ios::trunc) << start;
        vt.Start();
        link = std::make_unique<VtControl>(vt.socket, serial);
        ASSERT_TRUE(link->ok());
        ASSERT_TRUE(link->Insert(kHid));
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

    // One run of the write on the card put back; pullAfter < 0: not pulled.
    // The call's answer, its USB transfers, and whether the card changed.
    struct Run {
        std::string rc;
        long transfers = 0;
        std::string card;  // the state file after the run
    };
    Run Write(long pullAfter)
    {
        Run r;
        Restore();
        Child writer({PULL_PROBE, "write", GetParam().kind, pin, vt.dir});
        EXPECT_EQ(writer.Line(), "ready");
        const long before = link->Counter("usb_transfers");
        if (pullAfter >= 0) {
            EXPECT_TRUE(link->Fault("remove-after", std::to_string(pullAfter)));
        }
        writer.Say("go");
        const std::string answer = writer.Line();
        EXPECT_EQ(answer.rfind("rc ", 0), 0u) << answer;
        r.rc = answer.size() > 3 ? answer.substr(3) : answer;
        if (pullAfter < 0) {
            r.transfers = link->Counter("usb_transfers") - before;
        } else {
            // Back on the bus, as the card was when it left.
            EXPECT_TRUE(link->Insert(kHid));
        }
        r.card = ReadAll(statePath);
        // The writer is still loaded while the look is made.
        looked = Look();
        writer.Say("exit");
        writer.Wait();
        return r;
    }

    vtokentest::Vtoken vt;
    std::unique_ptr<VtControl> link;
    std::string pin, serial, statePath, start;
    std::multiset<std::string> looked;
};

std::string Show(const std::multiset<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines) out += "  " + l + "\n";
    return out;
}

TEST_P(PulledWrite, LeavesTheCardBeforeOrAfterTheCall)
{
    const Row& row = GetParam();
    Restore();
    const std::multiset<std::string> before = Look();
    const Run whole = Write(-1);
    ASSERT_EQ(whole.rc, "0") << row.kind << " without a pull";
    const std::multiset<std::string> after = looked;
    ASSERT_NE(before, after) << row.kind << " changes nothing the look shows:\n" << Show(before);
    ASSERT_GT(whole.transfers, 0);

    // A pull within one card command's transfers leaves what a pull before
    // it leaves, so the transfers are walked from the last down in growing
    // steps while the card (its state file) stays as the last run left it;
    // where it changed between two runs, the step is searched for the first
    // transfer that left it so, which is run with its two neighbours.
    auto check = [&](long n) {
        const Run r = Write(n);
        const bool isBefore = looked == before, isAfter = looked == after;
        EXPECT_TRUE(isBefore || isAfter) << row.kind << " pulled after " << n << " of " << whole.transfers
                                         << " transfers (answer " << r.rc << ") leaves:\n"
                                         << Show(looked) << "before:\n"
                                         << Show(before) << "after:\n"
                                         << Show(after);
        if (r.rc == "0") {
            EXPECT_TRUE(isAfter) << row.kind << " pulled after " << n << " answered success";
        }
        // A new key pair is new in every run: what the look shows of the
        // card stands for it there.
        return (row.newKey ? Show(looked) : r.card) + "|" + r.rc;
    };
    std::string card = check(whole.transfers - 1);
    for (long n = whole.transfers - 1, step = 1; n > 0 && !HasFailure();) {
        const long m = std::max(0L, n - step);
        const std::string there = check(m);
        if (there == card) {
            step = std::min(step * 2, 32L);
        } else {
            // The card changed in (m, n]: find the first transfer after
            // which it is as at n.
            long low = m, high = n;
            while (high - low > 1 && !HasFailure()) {
                const long mid = (low + high) / 2;
                (check(mid) == card ? high : low) = mid;
            }
            for (long k : {high - 1, high + 1})
                if (k > m && k < n) check(k);
            card = there;
            step = 1;
        }
        n = m;
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, PulledWrite, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                             std::string name;
                             for (const char* c = info.param.kind; *c; ++c) name += *c == '-' ? '_' : *c;
                             return name;
                         });

}  // namespace
