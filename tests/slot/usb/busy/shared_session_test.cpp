// Many processes on one token: the token keeps eight secure sessions and
// drops the least recently used for a new one, so processes of one user
// that each set up their own would push each other's out.  They share one
// set-up instead; vtoken's set-up counter shows how many the token made.
// Every probe stays alive (the library open) until the test ends it, as
// long-running applications do.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/slot/usb/busy/probe_child.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using probetest::Child;

constexpr int kTokenSessions = 8;
constexpr const char* kRounds = "4";
constexpr const char* kRoundDone = "done 4 0 00000000";

class SharedSession : public testing::Test {
protected:
    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
    }
    long Setups() { return vt.Counter(serial, "secure_setups"); }

    // n probes of the user whose settings file is given ("" the fixture's).
    void Start(int n, const std::string& settings = "")
    {
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> argv;
            if (!settings.empty()) argv = {"/usr/bin/env", "TOKENP11_SETTINGS=" + settings};
            argv.insert(argv.end(), {BUSY_PROBE, "secure", kRounds});
            probes.push_back(std::make_unique<Child>(argv));
        }
    }
    // Every probe has sent its commands of this round, all of them answered.
    void ExpectRoundDone()
    {
        for (size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(probes[i]->Line(), kRoundDone) << "probe " << i;
    }
    void Again()
    {
        for (auto& p : probes) p->Say("again");
    }
    void End()
    {
        for (auto& p : probes) p->Say("end");
        for (auto& p : probes) EXPECT_EQ(p->Wait(), 0);
        probes.clear();
    }

    vtokentest::Vtoken vt;
    std::string serial;
    std::vector<std::unique_ptr<Child>> probes;
};

// More processes than the token keeps sessions: one set-up serves them all,
// where a session of each would have cost at least one set-up per process
// and, in turns, one at nearly every command.  When the token loses its
// sessions (a reset, say), the first process to meet the loss sets up again
// and the others take the new session from it.
TEST_F(SharedSession, ProcessesOfOneUserShareOneSetUp)
{
    Start(kTokenSessions + 1);
    ExpectRoundDone();
    EXPECT_EQ(Setups(), 1);
    Again();
    ExpectRoundDone();
    EXPECT_EQ(Setups(), 1) << "a process set up again while the shared session was alive";

    vt.Ctl({"fault", "--serial", serial, "lose-session"});
    Again();
    ExpectRoundDone();
    EXPECT_EQ(Setups(), 2) << "the lost session was not set up once for all";
    End();
    EXPECT_EQ(vt.Counter(serial, "interleaved"), 0);
}

// Two users (each with an IPC directory of its own) never share a session:
// one set-up each, however many processes each runs.
TEST_F(SharedSession, EachUserSetsUpOnce)
{
    const std::string other = vt.dir + "/settings-other";
    std::ofstream(other) << "virtual_bus.socket = " << vt.socket << "\n"
                         << "ipc.dir = " << vt.dir << "/ipc-other\n"
                         << "news.dir = " << vt.news << "\n";
    Start(5);
    Start(5, other);
    ExpectRoundDone();
    EXPECT_EQ(Setups(), 2);
    Again();
    ExpectRoundDone();
    EXPECT_EQ(Setups(), 2);
    End();
    EXPECT_EQ(vt.Counter(serial, "interleaved"), 0);
}

}  // namespace
