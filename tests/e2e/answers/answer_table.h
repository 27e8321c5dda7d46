// The table of one bad card answer per command of a call.  A call is run
// once in a fresh program with no fault, and vtoken's trace of it gives the
// card commands it sends, in order; then, for each of those commands and
// each fault (refused with 6F00, refused with 6581, its answer cut to 0
// bytes, cut one byte short and, for a list of names, cut inside its last
// name), the call runs again in a fresh program with that one command hit
// (vtoken's aimed faults with a skip count: `36=6F00@2` refuses the third
// 80 36 of the call; an 80 33 of any tag is counted among all 80 33).  It
// must answer an error or exactly what the token holds, never success with
// a cut or missing result; and the same program's next call, the card
// answering well again, answers what the token holds: nothing built on the
// bad answer was kept.  A call that writes must answer success only where
// the token holds what it wrote, as a fresh program reads it back after the
// writer's next call; after an error the write may be done or not, but
// nothing is left half-made.
//
// A write whose answer is lost may have run.  The rows of kind kLook hold
// the writer to what it reads next: each command of the write refused
// once, its answer's data cut to 0 bytes or one byte short, or its answer
// lost on the way back after the card did the command, the write answers
// success or an error, and the same program's look at what it wrote (the
// container's type and key, the file list, the PIN information, the
// objects with their values) answers exactly what a fresh program's look
// reads; a success leaves the new state.
//
// A fresh program is a child process that has not started the library, with
// an IPC directory of its own: programs of a user share what the driver
// read of the token (device information, applications, containers) through
// that directory, and a program that found it there would send fewer
// commands than the traced one.  Before each run the token is pulled, its
// card state put back as the table's base token left it, and plugged in
// again: every run meets the same card, also after a run that wrote, and
// no login or PIN try of an earlier run carries over.
#pragma once
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/QvEvent.h"
#include "common/QvSettings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uistub_standin.h"
#include "tests/support/vtoken_control.h"
#include "tests/support/vtoken_fixture.h"

namespace answers {

// ---- the card commands of a call --------------------------------------------------------------

// One card command as the trace shows it, and how many commands of its
// instruction came before it in the call: the skip count that aims a fault
// at it.
struct Command {
    std::string line;
    unsigned ins = 0;
    unsigned nth = 0;
};

// The GM card commands of a trace: what reached the command set, plain or
// inside the secure channel (not the channel's set-up, a GET RESPONSE or a
// collection of a pending answer).
inline std::vector<Command> CommandsOf(const std::string& trace)
{
    std::vector<Command> out;
    unsigned seen[256] = {};
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        char kind[16] = {};
        unsigned cla = 0, ins = 0;
        if (sscanf(line.c_str(), "%15s %x %x", kind, &cla, &ins) != 3) continue;
        if ((strcmp(kind, "plain") != 0 && strcmp(kind, "wrapped") != 0) || (cla != 0x80 && cla != 0x84)) continue;
        out.push_back({line, ins & 0xFF, seen[ins & 0xFF]++});
    }
    return out;
}

// The lists of names, whose every name ends with 00 and the list with one
// more.
inline bool NameList(unsigned ins) { return ins == 0x22 || ins == 0x34 || ins == 0x46; }

// A fault aimed at the command that is the nth (from 0) of its instruction
// in the call: vtoken's fault kind and its argument.
struct Fault {
    std::string kind, arg, what;
    unsigned ins = 0, nth = 0;
};

// The faults of the table for one command.  6581 is no "none" status of any
// command.  A list of names is cut before its last 00 and inside its last
// name.  A write (kind kLook) meets a refusal, the two cuts and the loss
// of its answer.
inline std::vector<Fault> FaultsFor(const Command& c, bool write = false)
{
    char ins[4];
    snprintf(ins, sizeof ins, "%02X", c.ins);
    const std::string at = "@" + std::to_string(c.nth);
    const std::string in = ins;
    std::vector<Fault> faults = {
        {"fail-command", in + "=6F00" + at, "refused with 6F00", c.ins, c.nth},
        {"fail-command", in + "=6581" + at, "refused with 6581", c.ins, c.nth},
        {"cut-command", in + "=0" + at, "cut to 0 bytes", c.ins, c.nth},
        {"cut-command", in + "=-1" + at,
         NameList(c.ins) ? "cut one byte short (the list's last 00)" : "cut one byte short", c.ins, c.nth}};
    if (write) {
        // No 6581; and the answer lost on its way back after the card did
        // the command (its frame broken).
        faults.erase(faults.begin() + 1);
        faults.push_back({"lose-answer", in + at, "its answer lost on the way back", c.ins, c.nth});
        return faults;
    }
    if (NameList(c.ins))
        faults.push_back({"cut-command", in + "=-3" + at, "cut inside a name (3 bytes short)", c.ins, c.nth});
    return faults;
}

// ---- what a call answered ------------------------------------------------------------------

// A call's code and what it gave back, as text that compares whole (the
// labels found, the bytes read, "verifies" for a signature checked here).
struct Answer {
    unsigned long rv = 0;
    std::string value;
};

inline std::string Show(const Answer& a)
{
    char rv[24];
    snprintf(rv, sizeof rv, "0x%lX", a.rv);
    std::string v = a.value.size() > 160 ? a.value.substr(0, 160) + "..." : a.value;
    return a.rv == 0 ? std::string("OK ") + v : std::string(rv) + (v.empty() ? "" : " " + v);
}

// An answer whole, to compare; and such a text shown as Show does.
inline std::string Whole(const Answer& a)
{
    char rv[24];
    snprintf(rv, sizeof rv, "0x%lX ", a.rv);
    return rv + a.value;
}
inline std::string Shown(const std::string& whole)
{
    return whole.size() > 170 ? whole.substr(0, 170) + "..." : whole;
}

// How a row's answers are held to the fault-free run's.
enum class Kind {
    kRead,     // the first call: an error, or what the fault-free call answered; the next: that answer
    kListing,  // as kRead, and the first listing may leave out a token that did not answer; after a
               // listing that did not answer it whole, the next comes a second later and lists it
    kWrite,    // the first call: success or an error; the next: success; a fresh program reads the token
    kLook,     // the first call: success or an error; then the same program's look answers exactly what a
               // fresh program's look reads, and the fresh program reads the token
};

// One call of the table: how a fresh program gets ready for it, the call,
// the same program's next call (the call again where none is given) and,
// for a write, what a fresh program must find afterwards.
template <class Program>
struct Row {
    std::string name;
    Kind kind = Kind::kRead;
    // "" when ready, else what went wrong.
    std::function<std::string(Program&)> ready;
    std::function<Answer(Program&)> run;
    std::function<Answer(Program&)> next;
    // A fresh program after the first and the next call: what it finds
    // wrong ("" when nothing), knowing whether the first call answered
    // success.
    std::function<std::string(Program&, bool firstDone)> readBack;
    // Kind kLook: what a program reads of what the write touched, as text
    // that compares whole.
    std::function<Answer(Program&)> look = nullptr;
    // The row's commands are walked in this many test cases, each taking
    // every parts-th command (a long row in cases that run side by side).
    unsigned parts = 1;
    // The fault is armed, and the trace begun, before the program starts:
    // the commands of its start and of its ready steps are the call's too,
    // which comes after them (C_GetTokenInfo in a program whose first
    // listing met the bad answer).
    bool armAtStart = false;
};

// ---- a child process ---------------------------------------------------------------------

// What a child program tells the test: records of a key and a text.
class Notes {
public:
    explicit Notes(int fd) : fd_(fd) {}
    void Put(const std::string& key, const std::string& text)
    {
        const std::string rec = key + " " + std::to_string(text.size()) + "\n" + text;
        for (size_t at = 0; at < rec.size();) {
            const ssize_t n = write(fd_, rec.data() + at, rec.size() - at);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }

private:
    int fd_;
};

struct Heard {
    int status = -1;
    std::vector<std::pair<std::string, std::string>> notes;
    std::vector<std::string> All(const std::string& key) const
    {
        std::vector<std::string> out;
        for (const auto& n : notes)
            if (n.first == key) out.push_back(n.second);
        return out;
    }
    std::string One(const std::string& key) const
    {
        const std::vector<std::string> all = All(key);
        return all.empty() ? "" : all.front();
    }
};

// Runs body in a forked child, which must end within the limit (it is then
// killed); what it put in its notes, and its exit status (1000 and the
// signal when one ended it).
inline Heard InChild(const std::function<void(Notes&)>& body, unsigned limitSeconds = 180)
{
    Heard h;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return h;
    const pid_t pid = fork();
    if (pid < 0) return h;
    if (pid == 0) {
        close(fds[0]);
        alarm(limitSeconds);
        Notes notes(fds[1]);
        body(notes);
        _exit(0);
    }
    close(fds[1]);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) all.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    h.status = WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    for (size_t at = 0; at < all.size();) {
        const size_t space = all.find(' ', at), newline = all.find('\n', at);
        if (space == std::string::npos || newline == std::string::npos || space > newline) break;
        const size_t len = std::stoul(all.substr(space + 1, newline - space - 1));
        h.notes.emplace_back(all.substr(at, space - at), all.substr(newline + 1, len));
        at = newline + 1 + len;
    }
    return h;
}

// ---- the bench: a private vtoken, the base token, fresh programs --------------------------

class Bench {
public:
    vtokentest::Vtoken vt;
    vtokentest::VtControl link{vt.socket};
    std::string serial;
    std::string dialogPin;
    unsigned runs = 0;

    Bench() { serial = vt.Insert("hid"); }

    std::string StateFile() const { return vt.state + "/" + serial + ".state"; }
    std::string BaseFile() const { return vt.dir + "/base.state"; }

    // The card as it stands becomes the base every run starts from.
    bool KeepAsBase()
    {
        if (!link.Remove(serial, true)) return false;
        const bool kept = Copy(StateFile(), BaseFile());
        return link.Insert("hid", serial) == serial && kept;
    }

    // The token pulled, its card put back as the base left it, plugged in.
    bool Reset()
    {
        if (!link.Remove(serial, true) || !Copy(BaseFile(), StateFile())) return false;
        return link.Insert("hid", serial) == serial;
    }

    // A place of a fresh program: its settings file (naming an IPC
    // directory and a news directory of its own), under a directory made
    // for it.  The dialog an import asks for (the user's PIN) is answered
    // by the tokenui stand-in with dialogPin; no login asks for one.
    std::string NewPlace()
    {
        const std::string dir = vt.dir + "/run" + std::to_string(++runs);
        mkdir(dir.c_str(), 0700);
        const std::string news = testtmp::MakeNewsDir(dir);
        std::ofstream(dir + "/settings") << "virtual_bus.socket = " << vt.socket << "\n"
                                         << "ipc.dir = " << dir << "/ipc\n"
                                         << "news.dir = " << news << "\n"
                                         << "pkcs11.dialogs = off\n"
                                         << uistubtest::StandInSettings(dir, 20000);
        std::ofstream(dir + "/script") << "* pin " << dialogPin << "\n";
        return dir;
    }

    // A place's programs are over: a stand-in one of them started, and the
    // semaphore sets they left (a program that did not end its use of the
    // library) go, then the place.
    void DropPlace(const std::string& dir)
    {
        uistubtest::StopStandIns(dir + "/log");
        const std::string ipc = dir + "/ipc/";
        if (DIR* d = opendir(ipc.c_str())) {
            while (const dirent* e = readdir(d))
                if (strncmp(e->d_name, "sem.", 4) == 0) UnixEventSweepRecord((ipc + e->d_name).c_str());
            closedir(d);
        }
        testtmp::RemoveTempDir(dir);
    }

    // In a child: the program's settings are the place's.
    static void EnterPlace(const std::string& dir)
    {
        setenv("TOKENP11_SETTINGS", (dir + "/settings").c_str(), 1);
        QvSettingsReload();
    }

private:
    static bool Copy(const std::string& from, const std::string& to)
    {
        std::ifstream in(from, std::ios::binary);
        if (!in) return false;
        std::ofstream out(to + ".part", std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        out.close();
        return out && rename((to + ".part").c_str(), to.c_str()) == 0;
    }
};

// ---- the walk ----------------------------------------------------------------------------

// One run of a row: a fresh program, the fault (where one is given) armed
// once the program is ready, then the call.
struct Run {
    bool ready = false;
    std::string trace;     // the commands the call sent
    Answer first;
    std::vector<std::string> complaints;
};

// The accepted error of a program's interface, and how it ends.
//   Program::kDeviceError, std::string Program::Start(), void Program::Finish()
template <class Program>
class Table {
public:
    explicit Table(Bench& bench) : bench_(bench) {}

    // Walks a row: its fault-free run, then every command of it (of part
    // `part` of the row's parts: every parts-th command from the part-th)
    // with each fault.  Each run that answered wrongly is one failure of
    // the test, naming the call, the command, the fault and the answers.
    void Walk(const Row<Program>& row, unsigned part = 0)
    {
        const auto start = std::chrono::steady_clock::now();
        const Run ref = Once(row, nullptr, nullptr);
        ASSERT_TRUE(ref.ready) << row.name << ": " << Joined(ref.complaints);
        ASSERT_EQ(ref.first.rv, 0u) << row.name << " without a fault: " << Show(ref.first);
        ASSERT_TRUE(ref.complaints.empty()) << row.name << " without a fault: " << Joined(ref.complaints);
        ASSERT_EQ(ref.trace.find("dropped"), std::string::npos) << "the trace lost commands";
        const std::vector<Command> commands = CommandsOf(ref.trace);
        EXPECT_FALSE(commands.empty()) << row.name << " sent no card command";
        // ANSWER_TABLE_LIST=1: the commands of the call alone, no fault.
        if (const char* only = getenv("ANSWER_TABLE_LIST"); only && *only == '1') {
            std::cout << "ROW | " << row.name << " | " << Show(ref.first) << "\n" << ref.trace;
            return;
        }
        // ANSWER_TABLE_FAULT=ARG (as "34=-3@0"): that fault alone, each run shown.
        const char* one = getenv("ANSWER_TABLE_FAULT");
        unsigned runs = 0, failed = 0, index = 0;
        for (const Command& c : commands) {
            if (index++ % row.parts != part) continue;
            for (const Fault& f : FaultsFor(c, row.kind == Kind::kLook)) {
                if (one && *one && f.arg != one) continue;
                const Run r = Once(row, &f, &ref.first);
                ++runs;
                if (one && *one)
                    std::cout << "RUN | " << row.name << " | " << f.kind << " " << f.arg << " | first " << Show(r.first)
                              << " | " << Joined(r.complaints) << "\n" << r.trace;
                if (r.complaints.empty()) continue;
                ++failed;
                ADD_FAILURE() << row.name << ": " << c.line << " (command " << c.nth + 1 << " of its instruction), "
                              << f.what << " [" << f.kind << " " << f.arg << "]: " << Joined(r.complaints);
                std::cout << "ROW-FAIL | " << row.name << " | " << c.line << " #" << c.nth + 1 << " | " << f.what
                          << " | " << Joined(r.complaints) << "\n";
            }
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cout << "ROW | " << row.name << " | " << commands.size() << " commands | " << runs << " runs | "
                  << failed << " failed | " << secs << " s\n";
        for (const Command& c : commands) std::cout << "  " << c.line << "\n";
    }

private:
    static std::string Joined(const std::vector<std::string>& v)
    {
        std::string s;
        for (const std::string& x : v) s += (s.empty() ? "" : "; ") + x;
        return s;
    }

    // A first call's answer held to the fault-free one's.
    static std::string JudgeFirst(Kind kind, const Answer& ref, const Answer& got)
    {
        if (got.rv == Program::kDeviceError) return "";
        if (kind == Kind::kWrite) return got.rv == 0 ? "" : "answered " + Show(got);
        if (got.rv != 0) return "answered " + Show(got);
        if (got.value == ref.value) return "";
        if (kind == Kind::kListing && got.value == Program::kNothingListed) return "";
        return "answered " + Show(got) + " where the token holds " + Show(ref);
    }

    Run Once(const Row<Program>& row, const Fault* fault, const Answer* ref)
    {
        Run r;
        if (!bench_.Reset()) {
            r.complaints.push_back("the token could not be put back as the base");
            return r;
        }
        const std::string place = bench_.NewPlace();
        const std::string serial = bench_.serial, socket = bench_.vt.socket;
        const Kind kind = row.kind;
        const Heard h = InChild([&](Notes& notes) {
            Bench::EnterPlace(place);
            vtokentest::VtControl link(socket);
            auto arm = [&] {
                link.Trace(serial);
                if (fault && !link.Fault(serial, fault->kind, fault->arg))
                    notes.Put("complaint", "vtoken took no fault");
            };
            if (row.armAtStart) arm();
            Program p;
            std::string err = p.Start();
            if (err.empty()) err = row.ready(p);
            if (!err.empty()) {
                notes.Put("unready", err);
                return;
            }
            notes.Put("ready", "");
            if (!row.armAtStart) arm();
            const Answer first = row.run(p);
            const std::string trace = link.Trace(serial);
            notes.Put("trace", trace);
            notes.Put("first", Show(first));
            notes.Put("rv", std::to_string(first.rv));
            notes.Put("value", first.value);
            if (fault) {
                // A call that did not come to the command leaves the fault
                // to no later call.
                unsigned sent = 0;
                for (const Command& c : CommandsOf(trace)) sent += c.ins == fault->ins;
                if (sent <= fault->nth) {
                    link.Fault(serial, fault->kind, "none");
                    notes.Put("complaint", "the call never sent the command (it sent " + std::to_string(sent) +
                                               " of that instruction)");
                }
            }
            if (ref) {
                const std::string c = JudgeFirst(kind, *ref, first);
                if (!c.empty()) notes.Put("complaint", c);
            }
            if (kind == Kind::kLook) {
                notes.Put("look", Whole(row.look(p)));
                p.Finish();
                return;
            }
            // A token whose attach failed is tried again at a listing a
            // second later, not before.
            if (kind == Kind::kListing && (first.rv != 0 || (ref && first.value != ref->value)))
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            const Answer next = (row.next ? row.next : row.run)(p);
            const Answer& want = ref ? *ref : first;
            if (kind == Kind::kWrite ? next.rv != 0 : (next.rv != 0 || next.value != want.value))
                notes.Put("complaint", "the next call answered " + Show(next) +
                                           (kind == Kind::kWrite ? "" : " where the token holds " + Show(want)));
            p.Finish();
        });
        r.ready = !h.All("ready").empty();
        r.trace = h.One("trace");
        r.first.rv = std::stoul(h.One("rv").empty() ? "0" : h.One("rv"));
        r.first.value = h.One("value");
        if (!r.ready) r.complaints.push_back("not ready: " + h.One("unready"));
        for (const std::string& c : h.All("complaint")) r.complaints.push_back(c);
        if (h.status != 0) r.complaints.push_back("the program ended with status " + std::to_string(h.status));
        bench_.DropPlace(place);
        if (r.ready && h.status == 0 && row.readBack) {
            // A fresh program of its own reads what the card holds, with
            // nothing of the writer's shared with it.
            const bool done = r.first.rv == 0;
            const std::string fresh = bench_.NewPlace();
            const Heard later = InChild([&](Notes& notes) {
                Bench::EnterPlace(fresh);
                Program p;
                if (fault) p.faulted = *fault;
                std::string err = p.Start();
                if (err.empty() && kind == Kind::kLook) notes.Put("look", Whole(row.look(p)));
                if (err.empty()) err = row.readBack(p, done);
                if (!err.empty()) notes.Put("complaint", "a later program: " + err);
                p.Finish();
            });
            if (kind == Kind::kLook && later.One("look") != h.One("look"))
                r.complaints.push_back("the writer's next look read " + Shown(h.One("look")) +
                                       " where a fresh program reads " + Shown(later.One("look")));
            for (const std::string& c : later.All("complaint")) r.complaints.push_back(c);
            if (later.status != 0)
                r.complaints.push_back("the later program ended with status " + std::to_string(later.status));
            bench_.DropPlace(fresh);
        }
        return r;
    }

    Bench& bench_;
};

}  // namespace answers
