// Clean-up from an application's exit handler: the handler runs after the
// objects the library registered for destruction at exit (all of them when
// it was registered before the library was loaded, those made at the first
// calls when it was registered right after), and after it the library's own
// unload action.  Whatever the final calls reach must still be there: the
// program ends with status 0 and its IPC registry record is gone.  The peer
// is built with this build's sanitizers; a path that was freed before it was
// handed to a system call escapes them, and shows as the record left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "slot/QvProductCfg.h"
#include "tests/support/spawn.h"
#include "tests/support/vtoken_fixture.h"

namespace {

struct ExitCase {
    const char* order;  // the handler registered before or after the library's load
    const char* work;   // the peer's case: what it does and what its handler calls
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.order << " " << c.work; }

std::string Name(const testing::TestParamInfo<ExitCase>& info)
{
    std::string name = std::string(info.param.order) + "_" + info.param.work;
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

// The registry records ("qv.<key>.<pid>", perhaps ".<n>" after it) of the
// process pid left in dir.
std::vector<std::string> RecordsOf(const std::string& dir, long pid)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d)) {
        unsigned key = 0;
        long owner = 0;
        int used = 0;
        if (sscanf(e->d_name, "qv.%8x.%ld%n", &key, &owner, &used) == 2 && owner == pid &&
            (e->d_name[used] == '\0' || e->d_name[used] == '.'))
            names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

class ExitHandler : public testing::TestWithParam<ExitCase> {
protected:
    // Runs the peer on the case and holds it to a clean end; its output.
    std::string RunPeer(const ExitCase& c)
    {
        const BlkProductCfgTag* cfg = nullptr;
        EXPECT_EQ(GetProductConfig(&cfg), 0u);
        if (!cfg) return "";
        const std::string pin(reinterpret_cast<const char*>(cfg->defaultUserPin.data), cfg->defaultUserPin.length);
        const std::string errors = vt.dir + "/peer.err";
        testspawn::Stdio io;
        io.err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(io.err, 0);
        std::string out;
        const int rc = testspawn::Run({EXIT_PEER, TOKENP11_LIB_PATH, c.order, c.work, pin}, &out, io, 120000);
        close(io.err);
        std::stringstream text;
        text << std::ifstream(errors).rdbuf();
        EXPECT_EQ(rc, 0) << out << text.str();
        EXPECT_NE(out.find("ready\n"), std::string::npos) << out << text.str();
        if (strcmp(c.work, "skf-plain") != 0) {
            EXPECT_NE(out.find("handler rc=00000000\n"), std::string::npos) << out << text.str();
        }
        EXPECT_EQ(text.str().find("Sanitizer"), std::string::npos) << text.str();
        EXPECT_EQ(text.str().find("runtime error"), std::string::npos) << text.str();
        long pid = 0;
        EXPECT_EQ(sscanf(out.c_str(), "pid=%ld", &pid), 1) << out;
        EXPECT_TRUE(RecordsOf(vt.ipc, pid).empty()) << "the peer's registry record is left in " << vt.ipc;
        return out;
    }

    vtokentest::Vtoken vt;
};

TEST_P(ExitHandler, FinalCallsFromTheHandlerEndCleanly)
{
    ASSERT_FALSE(vt.Insert("hid").empty());
    RunPeer(GetParam());
}

// PKCS#11 with no session, a logged-in one, and a second one in the middle
// of a search; the handler finalises (strongSwan's library_deinit), or closes
// the sessions, finalises and unloads the module (libp11's unload, run by
// OpenSSL's engine clean-up).  SKF: the handler disconnects the device, or
// there is no handler and the provider stops in the library's unload.  The
// Slot interface: the handler calls its final function.
const ExitCase kCases[] = {
    {"before", "p11-finalize-0"}, {"before", "p11-finalize-1"}, {"before", "p11-finalize-2"},
    {"before", "p11-closeall-0"}, {"before", "p11-closeall-1"}, {"before", "p11-closeall-2"},
    {"after", "p11-finalize-0"},  {"after", "p11-finalize-1"},  {"after", "p11-finalize-2"},
    {"after", "p11-closeall-0"},  {"after", "p11-closeall-1"},  {"after", "p11-closeall-2"},
    {"before", "skf-disconnect"}, {"after", "skf-disconnect"},  {"before", "skf-plain"},
    {"before", "slot-final"},     {"after", "slot-final"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ExitHandler, testing::ValuesIn(kCases), Name);

}  // namespace

namespace {

// A token whose attach failed at both listings of the program (the card
// refused its device information each time), so that the program ends with
// another try due: the handler's final call lets go of the device and of
// what the program knew of its attach, and the program ends cleanly.  The
// token was left as it was: a program started after it lists the token.
class ExitWithRetryDue : public ExitHandler {};

TEST_P(ExitWithRetryDue, TheFinalCallLetsGoOfTheTokenItCouldNotAttach)
{
    const std::string serial = vt.Insert("hid");
    ASSERT_FALSE(serial.empty());
    for (int i = 0; i < 2; ++i) ASSERT_EQ(vt.ArmAimed(serial, "fail-command", "04=6F00"), 0);
    const std::string out = RunPeer(GetParam());
    EXPECT_NE(out.find("listed 0\nlisted 0\n"), std::string::npos) << "the token was attached: no try was due\n"
                                                                       << out;
    EXPECT_EQ(vtokentest::TracedCommands(vt.Ctl({"trace", "--serial", serial}), "80", "04"), 2)
        << "a try at each listing, none more";
    std::string listed;
    EXPECT_EQ(vtokentest::Pkcs11Tool(TOKENP11_LIB_PATH, {"-L"}, &listed), 0) << listed;
    EXPECT_NE(listed.find("token label"), std::string::npos) << "a new program does not list the token\n" << listed;
}

const ExitCase kRetryCases[] = {
    {"before", "p11-retry"},
    {"after", "p11-retry"},
    {"before", "slot-retry"},
    {"after", "slot-retry"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ExitWithRetryDue, testing::ValuesIn(kRetryCases), Name);

}  // namespace
