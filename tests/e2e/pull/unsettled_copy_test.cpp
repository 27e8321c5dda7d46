// A data object's new value (C_SetAttributeValue of CKA_VALUE) cut by a
// pull at each card command of the call, which may leave the object in its
// whole pending copy alone (taken down, or made again and never finished),
// then a program of another home (one that knows nothing of the cut write)
// that meets one refused record read: the first the card gets after the
// fault is armed, the copy's where the object stands in it.
//
// Each call answers an error (CKR_DEVICE_ERROR) or the object, never CKR_OK
// without it and never CKR_OBJECT_HANDLE_INVALID; the same call again, the
// card answering well, answers the object: nothing of the refused read was
// kept.  The object is its value before the write or after it.
//
//  - a search by a program with the user logged in (it may write: it makes
//    the object again from its copy);
//  - a read by a handle a program with the user logged in held from before
//    the write, and a newer value written by it.  The write first reads the
//    object, which makes it again from its copy; where the card refuses
//    that making (a read then gives the object from its copy), the write
//    settles the copy itself, and the refused read is aimed at that
//    settling: at each read of the call in turn, until the call reaches
//    the making;
//  - a program without the login, and one with the user logged in on a
//    read-only session, which held the handle from before: its read by
//    that handle, then its searches.  Neither may write: each reads the
//    object from its copy, and the card is left as the cut left it;
//  - a program without the login that starts after the cut, in another
//    home and in the writer's: its searches, which write nothing either.
//
// The cuts: before each card command of the write and just after it,
// from the first command that changes the card (the pending copy's
// making) on, and one before it.  A pull inside a command's transfers
// leaves the card as one of these does (the command ran or it did not).
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/pull/pull_bench.h"

namespace {

using pullbench::Bench;
using pullbench::Home;

constexpr char kCkrOk[] = "0", kCkrDeviceError[] = "30";

struct Row {
    const char* name;
    // "user": the user logged in on a read-write session; "user-ro": on a
    // read-only one; "public": a read-write session alone.
    const char* who;
    bool held;  // loaded before the write, holding the object's handle
    // The calls, in turn: "read" by the held handle, "write" a newer value
    // by it, or "search".
    std::vector<const char*> calls;
    // A program of the writer's home (which keeps the cut write's entry),
    // else of another home.
    bool writersHome = false;
    // Its write's refused read aimed past the card's refusal to make the
    // object again (see above).
    bool aimed = false;
    // The cuts this case takes: every `every`th, from the `share`th.
    int share = 0, every = 1;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A reader's answer: "CALL RC DIGEST...".
struct Answer {
    std::string rc;
    std::vector<std::string> values;
};
Answer Parse(const std::string& line, const std::string& call)
{
    Answer a;
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word != call) {
        a.rc = "no answer: " + line;
        return a;
    }
    in >> a.rc;
    for (std::string v; in >> v;) a.values.push_back(v);
    return a;
}

class UnsettledCopy : public testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        other = b.OtherHome("other");
        b.SetUp("set-value");
    }

    std::unique_ptr<probetest::Child> Reader(const std::string& who, bool held, bool writersHome = false)
    {
        std::vector<std::string> argv = {PULL_PROBE, "reader", b.pin, who};
        if (held) argv.push_back("held");
        auto r = Bench::Start(writersHome ? b.home : other, argv);
        EXPECT_EQ(r->Line().rfind("found ", 0), 0u);
        EXPECT_EQ(r->Line(), "ready");
        return r;
    }

    // The one data object's value a program with the user logged in finds.
    std::string Value()
    {
        auto r = Reader("user", false);
        r->Say("search");
        const Answer a = Parse(r->Line(), "search");
        r->Say("end");
        r->Wait();
        EXPECT_EQ(a.rc, kCkrOk);
        EXPECT_EQ(a.values.size(), 1u);
        return a.values.empty() ? std::string() : a.values[0];
    }

    // One call of the reader, the card refusing the first record read after
    // the fault is armed where `refused` says so; the answer must be the
    // object as it was before the write or after it (or, with the refusal,
    // CKR_DEVICE_ERROR).
    void Call(probetest::Child& r, const char* call, bool refused, const std::string& cut)
    {
        if (refused) {
            ASSERT_TRUE(b.link->Fault(b.serial, "fail-command", "38=6F00"));
        }
        r.Say(call);
        const Answer a = Parse(r.Line(), call);
        ASSERT_TRUE(b.link->Fault(b.serial, "clear"));
        const std::string what = cut + ", " + call + (refused ? " with a refused record read" : "");
        if (refused && a.rc == kCkrDeviceError) return;
        EXPECT_EQ(a.rc, kCkrOk) << what;
        if (std::string(call) == "write") {
            // The value written, then the value read back.
            ASSERT_EQ(a.values.size(), 2u) << what;
            EXPECT_EQ(a.values[1], a.values[0]) << what << ": the object reads another value than written";
            return;
        }
        ASSERT_EQ(a.values.size(), 1u) << what << ": " << (a.values.empty() ? "without the object" : "twice");
        EXPECT_TRUE(a.values[0] == before || a.values[0] == after)
            << what << ": a value of neither before nor after the write: " << a.values[0];
    }

    // The held handle's write where the card refuses the first making of
    // a file (80 30) and one record read (80 38), the Kth of the call, for
    // K from 0 until the call reaches the making: before it, the refused
    // read is one of the object's or its copy's that the read before the
    // write makes, which changes nothing.  Once the making is reached, it
    // is either the object's making again from its copy (the object stood
    // in its copy alone), after which the write settles the copy itself
    // and meets the refused read; or, the object whole, the making of the
    // write's own pending copy.  Each answers the refusal, CKR_DEVICE_ERROR
    // (never CKR_OBJECT_HANDLE_INVALID).  *settled: the write met the
    // refused read while it settled the copy itself.
    void AimedWrite(probetest::Child& r, const std::string& cut, bool* settled)
    {
        *settled = false;
        for (int k = 0;; ++k) {
            ASSERT_LT(k, 10) << cut << ": the write makes no file";
            const std::string what = cut + ", write with the making refused and the record read " + std::to_string(k);
            b.link->Trace(b.serial);
            ASSERT_TRUE(b.link->Fault(b.serial, "fail-command", "30=6F00"));
            ASSERT_TRUE(b.link->Fault(b.serial, "fail-command", "38=6F00@" + std::to_string(k)));
            r.Say("write");
            const Answer a = Parse(r.Line(), "write");
            const std::string trace = b.link->Trace(b.serial);
            // The arming the call did not reach goes (a clear leaves it).
            ASSERT_TRUE(b.link->Fault(b.serial, "fail-command", "none"));
            EXPECT_EQ(a.rc, kCkrDeviceError) << what;
            const size_t making = trace.find(" 80 30 ");
            if (making == std::string::npos) {
                ASSERT_EQ(vtokentest::TracedCommands(trace, "80", "38"), k + 1) << what << ": " << trace;
                continue;
            }
            *settled = vtokentest::TracedCommands(trace.substr(making), "80", "38") == 1;
            return;
        }
    }

    Bench b;
    Home other;
    std::string before, after;
};

TEST_P(UnsettledCopy, EachCallAnswersTheObjectOrAnError)
{
    const Row& row = GetParam();
    b.Restore({b.home, other});
    before = Value();
    std::unique_ptr<probetest::Child> writer;
    const Bench::Run whole = b.Write("set-value", Bench::How::kWhole, 0, b.home, {b.home, other}, &writer);
    ASSERT_EQ(whole.rc, "0");
    writer.reset();
    after = Value();
    ASSERT_NE(before, after);
    // The pending copy's making: the first command that changes the card.
    long first = -1;
    for (const auto& c : whole.commands)
        if (first < 0 && c.first.rfind("80 30", 0) == 0) first = c.second;
    ASSERT_GE(first, 0) << "no 80 30 in the write";
    // The cuts whose aimed write met its refused read while it settled
    // the copy itself.
    int settling = 0;
    // From the cut just before the copy's making (the card as it was) on.
    int at = 0;
    for (auto n = whole.cuts.rbegin(); n != whole.cuts.rend() && *n >= first - 1 && !HasFailure(); ++n) {
        if (at++ % row.every != row.share) continue;
        const std::string cut = "pulled after " + std::to_string(*n) + " of " + std::to_string(whole.transfers);
        std::unique_ptr<probetest::Child> reader;
        b.Write("set-value", Bench::How::kPull, *n, b.home, {b.home, other}, &writer,
                row.held ? std::function<void()>([&] { reader = Reader(row.who, true, row.writersHome); })
                         : nullptr);
        if (row.held) {
            reader->Say("open");
            ASSERT_EQ(reader->Line(), "open 0") << cut;
        } else {
            reader = Reader(row.who, false, row.writersHome);
        }
        const long files = b.ObjectFiles();
        for (const char* call : row.calls) {
            if (row.aimed) {
                bool settled = false;
                ASSERT_NO_FATAL_FAILURE(AimedWrite(*reader, cut, &settled));
                settling += settled;
            } else {
                ASSERT_NO_FATAL_FAILURE(Call(*reader, call, true, cut));
            }
            ASSERT_NO_FATAL_FAILURE(Call(*reader, call, false, cut));
        }
        reader->Say("end");
        reader->Wait();
        // A program that may not write leaves the card as the cut left it.
        if (std::string(row.who) != "user") {
            EXPECT_EQ(b.ObjectFiles(), files) << cut << ": a program that may not write wrote";
        }
        writer.reset();
    }
    if (row.aimed && !HasFailure()) {
        EXPECT_GT(settling, 0) << "no cut left the object in its copy alone for the write to settle";
    }
}

const Row kRows[] = {
    {"search", "user", false, {"search"}},
    {"held_read", "user", true, {"read"}},
    // Its cuts shared between two cases (the aimed write tries each read).
    {"held_write_0", "user", true, {"write"}, false, true, 0, 2},
    {"held_write_1", "user", true, {"write"}, false, true, 1, 2},
    {"public", "public", true, {"read", "search"}},
    {"read_only", "user-ro", true, {"read", "search"}},
    // A program without the login that starts after the cut: its first
    // search, in another home and in the writer's own (whose entry it may
    // not act on: it may not write).
    {"public_fresh", "public", false, {"search"}},
    {"public_fresh_writers_home", "public", false, {"search"}, true},
};
INSTANTIATE_TEST_SUITE_P(Cut, UnsettledCopy, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
