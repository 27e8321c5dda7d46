// The bench of the tests that cut a write short: a token made once for a
// write (pull_probe setup), put back as it was before each run, the write
// made by pull_probe in a process of its own and cut by a pull after a
// count of its USB transfers or by a kill inside the transfer after that
// count, and fresh processes that look at the token (pull_probe look).
// Programs run in a home: a settings file with an IPC folder (and a news
// folder) of its own, as a program on another machine or in a sandbox has.
#pragma once
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/slot/usb/busy/probe_child.h"
#include "tests/support/p11_token_session.h"
#include "tests/support/product_pins.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uistub_standin.h"
#include "tests/support/vtoken_control.h"
#include "tests/support/vtoken_fixture.h"

namespace pullbench {

using probetest::Child;
using vtokentest::VtControl;

inline std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A home: its settings file and its IPC folder.
struct Home {
    std::string settings, ipc;
};

// A key's public values (PKCS#11 objects' last word, SKF's "key:" words)
// left out of a look.
inline std::string WithoutKeyValues(const std::string& line)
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

// A container's line with a name the library made up (a UUID: an object
// placed by its key gets a container of a fresh name) says "<uuid>" in
// its place, so that runs of one write compare.
inline std::string WithoutMadeUpNames(const std::string& line)
{
    const std::string prefix = "container ";
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 36) return line;
    const std::string name = line.substr(prefix.size(), 36);
    for (size_t i = 0; i < name.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? name[i] != '-' : !isxdigit(static_cast<unsigned char>(name[i]))) return line;
    }
    return prefix + "<uuid>" + line.substr(prefix.size() + 36);
}

inline std::string Show(const std::multiset<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines) out += "  " + l + "\n";
    return out;
}

// The stored objects' files (data objects, secret keys, their pending
// copies and the files' shadows: what no listing shows, a leftover's card
// space) a card's state file holds: their names in its model's bytes.
inline long CountObjectFiles(const std::string& state)
{
    // "QVOBJ" as the state file writes the model's bytes: in hex, on a
    // byte's boundary of the "gm.model = " line's value.
    const std::string key = "\ngm.model = ", name = "51564F424A";
    const size_t from = state.find(key);
    if (from == std::string::npos) return 0;
    const size_t begin = from + key.size(), end = std::min(state.find('\n', begin), state.size());
    long n = 0;
    for (size_t at = state.find(name, begin); at != std::string::npos && at < end; at = state.find(name, at + 1))
        n += (at - begin) % 2 == 0;
    return n;
}

// The certificates the writes of certificates use, in dir: two of one SM2
// key ("cert1.der", "cert2.der"), as a renewal brings them.
inline void MakeCertificates(const std::string& dir)
{
    const std::string key = dir + "/cert.key";
    ASSERT_EQ(openssltest::Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2", "-out", key}),
              0);
    for (const char* n : {"1", "2"})
        ASSERT_EQ(openssltest::Openssl({"req", "-x509", "-key", key, "-sm3", "-subj", std::string("/CN=pulled ") + n,
                                        "-days", "40", "-outform", "DER", "-out", dir + "/cert" + n + ".der"}),
                  0);
}

// An RSA private key of that size for the imports, in dir ("rsa1024.pem",
// "rsa2048.pem").
inline void MakeRsaKey(const std::string& dir, int bits)
{
    const std::string n = std::to_string(bits);
    ASSERT_EQ(openssltest::Openssl({"genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + n,
                                    "-out", dir + "/rsa" + n + ".pem"}),
              0);
}

class Bench {
public:
    vtokentest::Vtoken vt;
    std::unique_ptr<VtControl> link;
    std::string pin, serial, statePath, start;
    // The home of the test's own settings (vt's), and others made on demand.
    Home home{vt.settings, vt.ipc};

    // The card the write of kind starts from, made once and kept as its
    // state file.
    void SetUp(const std::string& kind)
    {
        pin = testpins::DefaultUserPin();
        ASSERT_FALSE(pin.empty());
        // An import is confirmed with the PIN in a dialog, which the tokenui
        // stand-in answers.
        p11test::StandInAnswersWithPin(vt, pin);
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        statePath = vt.state + "/" + serial + ".state";
        Child setup({PULL_PROBE, "setup", kind, pin, vt.dir});
        ASSERT_EQ(setup.Line(), "done 0");
        ASSERT_EQ(setup.Wait(), 0);
        ASSERT_EQ(vt.Ctl({"remove", "--serial", serial}), "");
        start = ReadAll(statePath);
        ASSERT_FALSE(start.empty());
    }

    // Another home for the same token: its own IPC and news folders (no
    // mark and no news of the test's home reaches it).
    Home OtherHome(const std::string& name)
    {
        const std::string dir = vt.dir + "/" + name;
        mkdir(dir.c_str(), 0700);
        Home h{dir + "/settings", dir + "/ipc"};
        std::ofstream(h.settings) << "virtual_bus.socket = " << vt.socket << "\n"
                                  << "ipc.dir = " << h.ipc << "\n"
                                  << "news.dir = " << testtmp::MakeNewsDir(dir) << "\n"
                                  << "pkcs11.dialogs = off\n";
        return h;
    }

    // A program of the probe's in a home.
    static std::unique_ptr<Child> Start(const Home& h, const std::vector<std::string>& argv)
    {
        const char* was = getenv("TOKENP11_SETTINGS");
        const std::string saved = was ? was : "";
        setenv("TOKENP11_SETTINGS", h.settings.c_str(), 1);
        auto child = std::make_unique<Child>(argv);
        if (was) setenv("TOKENP11_SETTINGS", saved.c_str(), 1);
        else unsetenv("TOKENP11_SETTINGS");
        return child;
    }

    static bool HasMarks(const Home& h)
    {
        bool any = false;
        if (DIR* d = opendir(h.ipc.c_str())) {
            while (const dirent* e = readdir(d)) any = any || strncmp(e->d_name, "mark.", 5) == 0;
            closedir(d);
        }
        return any;
    }

    // The card put back as the write finds it; the marks of unfinished
    // work of the run before go with it, in every home given.
    void Restore(const std::vector<Home>& homes)
    {
        if (!link) link = std::make_unique<VtControl>(vt.socket);
        ASSERT_TRUE(link->Remove(serial, true));
        std::ofstream(statePath, std::ios::binary | std::ios::trunc) << start;
        for (const Home& h : homes)
            if (DIR* d = opendir(h.ipc.c_str())) {
                while (const dirent* e = readdir(d))
                    if (strncmp(e->d_name, "mark.", 5) == 0) unlink((h.ipc + "/" + e->d_name).c_str());
                closedir(d);
            }
        ASSERT_TRUE(link->Insert("hid", serial) == serial);
    }

    // What a fresh process of a home finds on the token, one line a thing
    // (newKey: without the keys' public values; objectsOnly: the PKCS#11
    // objects alone, not what SKF shows).
    std::multiset<std::string> Look(const Home& h, bool newKey = false, bool objectsOnly = false)
    {
        auto look = Start(h, {PULL_PROBE, "look", pin, pin + "9", objectsOnly ? "objects" : "all"});
        std::multiset<std::string> lines;
        for (std::string line = look->Line(); line != "end"; line = look->Line()) {
            if (line.empty() || line.rfind("failed", 0) == 0) {
                ADD_FAILURE() << "the look failed: " << line;
                break;
            }
            lines.insert(WithoutMadeUpNames(newKey ? WithoutKeyValues(line) : line));
        }
        look->Wait();
        return lines;
    }

    // The stored objects' files the card holds now.
    long ObjectFiles() { return CountObjectFiles(ReadAll(statePath)); }

    // The write of kind made once more in home h on the card as it is (a
    // client's retry), whole; its answer.
    std::string Again(const std::string& kind, const Home& h)
    {
        auto w = Start(h, {PULL_PROBE, "write", kind, pin, vt.dir});
        EXPECT_EQ(w->Line(), "ready");
        w->Say("go");
        const std::string answer = w->Line();
        w->Say("end");
        w->Wait();
        return answer.rfind("rc ", 0) == 0 ? answer.substr(3) : answer;
    }

    // How a write is cut: not at all, by a pull after a count of its USB
    // transfers, or by a kill of its writer inside the transfer after that
    // count.
    enum class How { kWhole, kPull, kKill };
    struct Run {
        std::string rc;  // "killed" for a kill
        long transfers = 0;
        // Whole: the transfer counts to cut after, two for each card command
        // of the call (before it went, and once it ran); and each command's
        // header ("CLA INS P1 P2") with the count once it ran.
        std::set<long> cuts;
        std::vector<std::pair<std::string, long>> commands;
        std::string card;  // cut: the card's state file as it left
    };
    // One run of the write of kind in home h on the card put back (homes:
    // whose marks go first).  The writer stays loaded after a pull (in
    // *writer) until the caller lets it go; a pulled token is put back.
    // first: what another program does on the card put back before the
    // write goes (its transfers are not counted to the cut).
    Run Write(const std::string& kind, How how, long at, const Home& h, const std::vector<Home>& homes,
              std::unique_ptr<Child>* writer, const std::function<void()>& first = nullptr)
    {
        // How much longer every transfer takes from the one a kill lands in
        // on: the time the test has to see the card run that transfer and
        // kill the writer before it hears the answer (vtoken stops waiting
        // once the writer is gone).
        constexpr long kSlowMs = 2000;
        Run r;
        long before = 0;
        for (int tries = 1;; ++tries) {
            Restore(homes);
            *writer = Start(h, {PULL_PROBE, "write", kind, pin, vt.dir});
            Child& w = **writer;
            EXPECT_EQ(w.Line(), "ready");
            if (first) first();
            before = link->Counter(serial, "usb_transfers");
            if (how == How::kPull) {
                EXPECT_TRUE(link->Fault(serial, "remove-after", std::to_string(at)));
            } else if (how == How::kKill) {
                EXPECT_TRUE(link->Fault(serial, "slow-after", std::to_string(at) + ":" + std::to_string(kSlowMs)));
            } else {
                EXPECT_TRUE(link->Fault(serial, "trace-transfers", "on"));
                link->Trace(serial);
            }
            w.Say("go");
            if (how != How::kKill) break;
            // Killed inside the slow transfer, once vtoken counts it: vtoken
            // counts a transfer and has the card run it in one step, and
            // answers it kSlowMs later.  Or after the call, when it took no
            // more transfers.  The card has run what reached it.
            const long target = before + at + 1;
            auto now = [] { return std::chrono::steady_clock::now(); };
            auto below = now();
            const auto giveUp = below + std::chrono::seconds(120);
            bool ended = false;
            while (now() < giveUp) {
                // The transfer came after a look that counted fewer: its
                // answer comes no sooner than kSlowMs after that look asked.
                const auto asked = now();
                const long n = link->Counter(serial, "usb_transfers");
                if (n < 0 || n >= target) break;
                below = asked;
                // The writer's answer: the call ended short of that transfer.
                if (!w.Line(1).empty()) {
                    ended = true;
                    break;
                }
            }
            w.Kill();
            EXPECT_TRUE(link->Fault(serial, "clear", ""));
            r.rc = "killed";
            r.card = ReadAll(statePath);
            // Where the test looked too late to be sure that the writer still
            // waited for that answer (it may have sent the next transfer),
            // the run is made again.
            if (ended || now() - below < std::chrono::milliseconds(kSlowMs) || tries == 5) return r;
        }
        Child& w = **writer;
        const std::string answer = w.Line();
        EXPECT_EQ(answer.rfind("rc ", 0), 0u) << answer;
        r.rc = answer.size() > 3 ? answer.substr(3) : answer;
        if (how == How::kWhole) {
            r.transfers = link->Counter(serial, "usb_transfers") - before;
            // "KIND CLA INS P1 P2 lc=N [tag=T] @TRANSFER"; collections of
            // an answer are no commands.
            std::istringstream trace(link->Trace(serial));
            for (std::string line; std::getline(trace, line);) {
                const size_t pos = line.rfind(" @");
                if (line.rfind("control", 0) == 0 || pos == std::string::npos) continue;
                const long n = atol(line.c_str() + pos + 2) - before;
                r.cuts.insert(n - 1);
                r.cuts.insert(n);
                const size_t head = line.find(' ');
                r.commands.emplace_back(head == std::string::npos ? line : line.substr(head + 1, 11), n);
            }
            EXPECT_TRUE(link->Fault(serial, "trace-transfers", "off"));
        } else {
            r.card = ReadAll(statePath);
            // Back on the bus, as the card was when it left.
            EXPECT_TRUE(link->Insert("hid", serial) == serial);
        }
        return r;
    }
};

}  // namespace pullbench
