// A file write of 5,000 bytes (SKF_WriteFile, through a shadow) cut by the
// token pulled at points across it, the token put back, and the file then
// used by another home (shadow_home with another settings file and IPC
// directory, as a program on another machine: no mark of the writer's
// reaches it) and by the writer's own home, whose mark names the shadow.
// The other home reads one write's bytes whole, never a mix, and its later
// write stands: the writer's home, settling after it, never writes the
// shadow back over it.  Nor over bytes a program without this library
// wrote past every settle: the file is left as that program left it.
//
// Each run starts from the same card (vtoken's state file of it, put back
// before each run).  The points: the transfer that brings the call's first
// command that changes the card (the shadow made; the writer's mark is
// left, nothing on the card changed), and the transfer just after each of
// those commands (the shadow made, its three pieces, the file's three, the
// shadow deleted: each ran, its answer lost).  A pull anywhere else leaves
// the card and the mark as one of these does.  The writer's program stays
// loaded and, once the other home is done, reads the file again itself:
// the writer's home.
#include <dirent.h>
#include <string.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/QvHash.h"
#include "tests/e2e/pull/shadow_home.h"
#include "tests/slot/usb/busy/probe_child.h"
#include "tests/support/hex.h"
#include "tests/support/product_pins.h"
#include "tests/support/vtoken_control.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using probetest::Child;
using shadowhome::kPatch;
using shadowhome::kSize;
using shadowhome::Pattern;
using vtokentest::VtControl;
using Bytes = std::vector<u8>;

// What the other home does once the token is back.
enum class Other {
    kUses,  // reads, writes the later bytes at 0 and reads again, through SKF
    kRaw,   // writes the later bytes at the row's offset past every settle
};
struct Row {
    const char* what;
    Other other;
    u32 offset;  // kRaw: where
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.what; }

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// As shadow_home prints it.
std::string Digest(const Bytes& b)
{
    u8 d[64];
    const u32 n = QvHashData(QV_HASH_SHA256, b.data(), static_cast<u32>(b.size()), d);
    return testhex::ToHex(d, std::min<u32>(n, 8));
}

// The file with the later bytes written over it at offset.
Bytes Later(Bytes b, u32 offset)
{
    const Bytes later = Pattern(kPatch, shadowhome::kLater);
    std::copy(later.begin(), later.end(), b.begin() + offset);
    return b;
}

class ShadowHomes : public testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        pin = testpins::DefaultUserPin();
        ASSERT_FALSE(pin.empty());
        // The other home: the same token, another IPC directory.
        otherSettings = vt.dir + "/settings-other";
        otherIpc = vt.dir + "/ipc-other";
        std::ofstream(otherSettings) << "virtual_bus.socket = " << vt.socket << "\n"
                                     << "ipc.dir = " << otherIpc << "\n"
                                     << "news.dir = " << vt.news << "\n";
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        statePath = vt.state + "/" + serial + ".state";
        ASSERT_EQ(Run(vt.settings, {"make"}), std::vector<std::string>({"make 0"}));
        // The card as the write finds it: the state file vtoken keeps, read
        // again at each run's insertion.
        link = std::make_unique<VtControl>(vt.socket);
        ASSERT_TRUE(link->Remove(serial));
        start = ReadAll(statePath);
        ASSERT_FALSE(start.empty());
        for (const Bytes& b : {Pattern(kSize, shadowhome::kOld), Pattern(kSize, shadowhome::kNew)}) {
            const std::string name = b[0] == Pattern(1, shadowhome::kOld)[0] ? "old" : "new";
            names[Digest(b)] = "the " + name + " bytes";
            names[Digest(Later(b, 0))] = "the " + name + " bytes, the later ones at 0";
        }
    }

    // shadow_home's lines, run with those settings until it ends.
    std::vector<std::string> Run(const std::string& settings, std::vector<std::string> actions)
    {
        std::vector<std::string> argv = {SHADOW_HOME, settings, pin};
        argv.insert(argv.end(), actions.begin(), actions.end());
        Child home(argv);
        std::vector<std::string> lines;
        for (std::string l = home.Line(); !l.empty(); l = home.Line()) lines.push_back(l);
        EXPECT_EQ(home.Wait(), 0) << argv[3];
        return lines;
    }

    std::string Name(const std::string& digest)
    {
        const auto it = names.find(digest);
        return it == names.end() ? "other bytes (" + digest + ")" : it->second;
    }

    // The card put back as the write finds it; the homes' marks of
    // unfinished work of the run before go with it.
    void Restore()
    {
        ASSERT_TRUE(link->Remove(serial, true));
        std::ofstream(statePath, std::ios::binary | std::ios::trunc) << start;
        for (const std::string& dir : {vt.ipc, otherIpc})
            for (const std::string& m : Marks(dir)) unlink((dir + "/" + m).c_str());
        ASSERT_EQ(link->Insert("hid", serial), serial);
    }

    static std::vector<std::string> Marks(const std::string& dir)
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (const dirent* e = readdir(d))
                if (strncmp(e->d_name, "mark.", 5) == 0) names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }

    // Whether the card holds a shadow: its name ("QVOBJW...") in the
    // state file's hex.
    bool CardHoldsAShadow()
    {
        std::string state = ReadAll(statePath);
        for (char& c : state) c = static_cast<char>(toupper(c));
        return state.find(testhex::ToHex(reinterpret_cast<const u8*>("QVOBJW"), 6)) != std::string::npos;
    }

    // The writer in the writer's home, ready to write; pulled after `at`
    // more USB transfers, or traced when at < 0.
    std::unique_ptr<Child> Writer(long at, long* before)
    {
        auto writer = std::make_unique<Child>(std::vector<std::string>{SHADOW_HOME, vt.settings, pin, "await-write"});
        EXPECT_EQ(writer->Line(), "ready");
        *before = link->Counter(serial, "usb_transfers");
        if (at >= 0) {
            EXPECT_TRUE(link->Fault(serial, "remove-after", std::to_string(at)));
        } else {
            EXPECT_TRUE(link->Fault(serial, "trace-transfers", "on"));
            link->Trace(serial);
        }
        writer->Say("go");
        return writer;
    }

    // The points to pull at (see above), from a whole run's trace.
    std::set<long> Points()
    {
        Restore();
        long before = 0;
        auto writer = Writer(-1, &before);
        EXPECT_EQ(writer->Line(), "write 0");
        writer->Say("read");
        EXPECT_EQ(writer->Line(), "read 0 " + Digest(Pattern(kSize, shadowhome::kNew)));
        std::set<long> points;
        // "KIND CLA INS P1 P2 lc=N @TRANSFER"
        std::istringstream trace(link->Trace(serial));
        for (std::string line; std::getline(trace, line);) {
            std::istringstream words(line);
            std::string kind, cla, ins;
            words >> kind >> cla >> ins;
            const size_t at = line.rfind(" @");
            if (cla != "80" || (ins != "30" && ins != "3A" && ins != "32") || at == std::string::npos) continue;
            const long n = atol(line.c_str() + at + 2) - before;
            if (points.empty()) points.insert(n - 1);
            points.insert(n);
        }
        return points;
    }

    vtokentest::Vtoken vt;
    std::unique_ptr<VtControl> link;
    std::string pin, serial, statePath, start, otherSettings, otherIpc;
    std::map<std::string, std::string> names;
};

TEST_P(ShadowHomes, ALaterWriteStandsAndNoReadMixesTwoWrites)
{
    const Row& row = GetParam();
    const std::set<long> points = Points();
    ASSERT_EQ(points.size(), 9u) << "the write's commands were not found";
    const std::string oldBytes = Digest(Pattern(kSize, shadowhome::kOld));
    const std::string newBytes = Digest(Pattern(kSize, shadowhome::kNew));
    for (long at : points) {
        SCOPED_TRACE("pulled after " + std::to_string(at) + " transfers of the write");
        Restore();
        long before = 0;
        auto writer = Writer(at, &before);
        const std::string wrote = writer->Line();
        ASSERT_EQ(wrote.rfind("write ", 0), 0u) << wrote;
        ASSERT_EQ(link->Insert("hid", serial), serial);

        std::string last;  // what the other home left the file holding
        if (row.other == Other::kUses) {
            const std::vector<std::string> seen = Run(otherSettings, {"read", "patch", "read"});
            ASSERT_EQ(seen.size(), 3u);
            std::istringstream first(seen[0]), then(seen[2]);
            std::string word, rc, held, rc2;
            first >> word >> rc >> held;
            then >> word >> rc2 >> last;
            ASSERT_EQ(rc, "0") << "the other home's read";
            EXPECT_TRUE(held == oldBytes || held == newBytes) << "the other home read " << Name(held);
            if (wrote == "write 0") {
                EXPECT_EQ(held, newBytes) << "the write answered success";
            }
            EXPECT_EQ(seen[1], "patch 0");
            EXPECT_EQ(rc2, "0");
            const Bytes whole = Pattern(kSize, held == oldBytes ? shadowhome::kOld : shadowhome::kNew);
            EXPECT_EQ(last, Digest(Later(whole, 0))) << "after its write the other home read " << Name(last);
        } else {
            const std::vector<std::string> seen = Run(otherSettings, {"raw", std::to_string(row.offset)});
            ASSERT_EQ(seen.size(), 1u);
            std::istringstream raw(seen[0]);
            std::string word, rc;
            raw >> word >> rc >> last;
            ASSERT_EQ(rc, "0") << seen[0];
        }
        // The writer's home, its mark naming the shadow where one was made.
        writer->Say("read");
        EXPECT_EQ(writer->Line(), "read 0 " + last) << "the writer's home, after the other home left " << Name(last);
        EXPECT_FALSE(CardHoldsAShadow());
        EXPECT_TRUE(Marks(vt.ipc).empty()) << "the writer's mark is left";
        if (HasFatalFailure()) return;
    }
}

const Row kRows[] = {
    {"another_home_reads_and_writes", Other::kUses, 0},
    {"a_raw_write_into_the_first_piece", Other::kRaw, 0},
    {"a_raw_write_into_the_last_piece", Other::kRaw, kSize - kPatch},
};
INSTANTIATE_TEST_SUITE_P(Cuts, ShadowHomes, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.what); });

}  // namespace
