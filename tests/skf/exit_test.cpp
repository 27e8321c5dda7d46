// A program that uses the smart-token interface and then ends the ordinary
// way: the provider stops in the library's unload, after the program's own
// static objects are gone, and that stop must touch nothing they owned.  The
// peer is built with the sanitizers of this build, so a read of freed memory
// at exit shows as its report and a failed exit status.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/spawn.h"
#include "skf_e2e.h"

namespace {

class SkfExit : public skftest::SkfE2e {};

// The peer connects the token, takes and gives back the device lock, opens
// an application (which the provider's stop closes on the card), and
// returns from main, with the device disconnected or still connected.
class SkfExitAfter : public SkfExit, public testing::WithParamInterface<const char*> {};

TEST_P(SkfExitAfter, NormalExitAfterUseIsClean)
{
    vt.Insert("hid");
    ASSERT_EQ(WaitForDevices(1).size(), 1u);
    const std::string input = vt.dir + "/peer.in", errors = vt.dir + "/peer.err";
    std::ofstream(input) << "lock 1000\napp\n" << GetParam() << "\n";
    testspawn::Stdio io;
    io.in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    io.err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(io.in, 0);
    ASSERT_GE(io.err, 0);
    std::string out;
    const int rc = testspawn::Run({SKF_PEER, TOKENP11_LIB_PATH}, &out, io, 60000);
    close(io.in);
    close(io.err);
    std::stringstream text;
    text << std::ifstream(errors).rdbuf();
    EXPECT_EQ(rc, 0) << out << text.str();
    EXPECT_NE(out.find("rc=00000000"), std::string::npos) << out;
    EXPECT_NE(out.find("app=00000000"), std::string::npos) << out;
    EXPECT_EQ(text.str().find("Sanitizer"), std::string::npos) << text.str();
}

INSTANTIATE_TEST_SUITE_P(DisconnectedOrNot, SkfExitAfter, testing::Values("quit", "exit"));

}  // namespace
