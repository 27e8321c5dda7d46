// kill -9 inside a writing call: what the token holds afterwards, as a
// fresh process (the next user of the token) sees it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "slot/QvProductCfg.h"
#include "tests/slot/usb/busy/probe_child.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using probetest::Child;

class KillTest : public testing::Test {
protected:
    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        const BlkProductCfgTag* cfg = nullptr;
        ASSERT_EQ(GetProductConfig(&cfg), 0u);
        pin.assign(reinterpret_cast<const char*>(cfg->defaultUserPin.data), cfg->defaultUserPin.length);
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
            EXPECT_EQ(c, b + "#1") << line;
        } else if (what == "container") {
            containers.insert(a);
        }
    }
    EXPECT_EQ(lister.Wait(), 0);
    for (const auto& k : keys) EXPECT_EQ(k.second.size(), 2u) << "half a pair in " << k.first;
    for (const std::string& c : containers) EXPECT_EQ(keys.count(c), 1u) << "container " << c << " holds no pair";
}

// A file written whole again and again, each write two card commands: every
// later read gives one write's bytes, or says the bytes are torn; never a
// mix of two writes as if it were the file.
TEST_F(KillTest, FileWriteCutShortIsReportedNotReadAsData)
{
    std::mt19937 random(static_cast<unsigned>(getpid()));
    long next = 1;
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
        next = started + 1;

        Child reader({SKF_WRITER, "read", pin});
        const std::string seen = reader.Line();
        EXPECT_NE(seen, "mixed") << "run " << run << ": a torn file read as data";
        EXPECT_EQ(reader.Wait(), 0);
        if (seen.rfind("refused", 0) == 0) ++torn;
        if (seen.rfind("same", 0) == 0) ++whole;
    }
    EXPECT_EQ(torn + whole, 10);

    // A write that completes makes the file readable again.
    Child writer({SKF_WRITER, "write", pin, std::to_string(next), "1"});
    ASSERT_EQ(writer.Line(), "start " + std::to_string(next));
    EXPECT_EQ(writer.Line(), "done " + std::to_string(next) + " 00000000");
    EXPECT_EQ(writer.Wait(), 0);
    Child reader({SKF_WRITER, "read", pin});
    const std::string seen = reader.Line();
    EXPECT_TRUE(seen.rfind("same", 0) == 0) << seen;
}

}  // namespace
