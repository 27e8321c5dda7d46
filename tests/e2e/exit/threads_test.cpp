// exit() while other threads of the application are inside the library:
// eight threads sign and search through PKCS#11, or draw random bytes and
// hash through SKF beside a thread waiting for device events, while the
// main thread ends the process.  What runs at exit (libcrypto's exit
// handler, the library's unload) runs under those threads; the process must
// end with the main thread's status, never a fault, whatever state each
// thread was caught in.  Each run catches the threads somewhere else, so a
// case runs the program many times.  The peer is built with this build's
// sanitizers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/product_pins.h"
#include "tests/support/spawn.h"
#include "tests/support/vtoken_fixture.h"

namespace {

constexpr int kRuns = 20;

class ExitWithThreads : public testing::TestWithParam<const char*> {
protected:
    vtokentest::Vtoken vt;
};

TEST_P(ExitWithThreads, EveryRunEndsWithTheMainThreadsStatus)
{
    ASSERT_FALSE(vt.Insert("hid").empty());
    std::vector<std::string> argv = {EXIT_THREADS, TOKENP11_LIB_PATH, GetParam()};
    if (std::string(GetParam()) == "pkcs11") argv.push_back(testpins::DefaultUserPin());
    const std::string errors = vt.dir + "/peer.err";
    for (int run = 0; run < kRuns; ++run) {
        testspawn::Stdio io;
        io.err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(io.err, 0);
        std::string out;
        const int rc = testspawn::Run(argv, &out, io, 120000);
        close(io.err);
        std::stringstream text;
        text << std::ifstream(errors).rdbuf();
        // A thread's fault shows as a status other than 0 (the signal), or,
        // when the exit ends the process before the sanitizer's report does,
        // as the start of that report.
        ASSERT_EQ(rc, 0) << "run " << run << ": " << out << text.str();
        ASSERT_NE(out.find("exiting\n"), std::string::npos) << "run " << run << ": " << out << text.str();
        ASSERT_EQ(text.str().find("Sanitizer"), std::string::npos) << "run " << run << ": " << text.str();
        ASSERT_EQ(text.str().find("runtime error"), std::string::npos) << "run " << run << ": " << text.str();
    }
}

INSTANTIATE_TEST_SUITE_P(Interfaces, ExitWithThreads, testing::Values("pkcs11", "skf"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
