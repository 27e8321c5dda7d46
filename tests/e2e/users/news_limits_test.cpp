// The news between users at its limits, on a token of the virtual bus: where
// more users than the reader counts have left news of the token (accounts
// made to fill the news directory), a program of the user reads the token
// again at every call but keeps its login: loaded or fresh, it lists its
// private keys and signs, and spends no PIN try.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/QvNews.h"
#include "slot/TokenDrvReg.h"
#include "tests/e2e/users/user_program.h"
#include "tests/support/news_files.h"
#include "tests/support/product_pins.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using userprobe::User;

// The token's news key, off the name of the user's own news file, which
// the user's first program made when it opened the token.
std::string NewsKeyIn(const std::string& dir)
{
    const std::string lead = "com.quorv.news.", tail = "." + std::to_string(geteuid());
    std::string key;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.compare(0, lead.size(), lead) == 0 && name.size() > lead.size() + tail.size() &&
                name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
                key = name.substr(lead.size(), name.size() - lead.size() - tail.size());
        }
        closedir(d);
    }
    return key;
}

class NewsLimitsTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "other users' news files need root";
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        pin = testpins::DefaultUserPin();
        ASSERT_FALSE(pin.empty());
    }
    long Commands() { return vt.Counter(serial, "commands"); }

    vtokentest::Vtoken vt{"pkcs11.dialogs = off\n"};
    std::string serial, pin;
};

// At the limit of counted files (every hundredth with PIN changes in it) a
// search again on the unchanged token stays in the copy; one user more and
// every call is news of a write, never of a PIN change: the loaded
// program, logged in before, still lists its key pair and signs, and fresh
// programs (a run of user_probe, pkcs11-tool) log in, sign and list the
// private key.  They come once the loaded program has left the token cache
// unstamped for longer than it counts as fresh, so that the first of them
// builds it again: the count of PIN changes the loaded program's login
// keyed on stays.
TEST_F(NewsLimitsTest, PastTheLimitOfCountedFilesALoginStaysAndSigns)
{
    User a({USER_PROBE, "serve"});
    ASSERT_TRUE(a.ready());
    const std::string key = NewsKeyIn(vt.news);
    ASSERT_FALSE(key.empty()) << "the user's news file is not in " << vt.news;
    constexpr uid_t kCrowd = 300000;
    ASSERT_TRUE(testnews::MakeFilesOfUsers(vt.news, key, kCrowd, kQvNewsFilesMax));
    ASSERT_EQ(a.Ask("login " + pin), "rc 0");
    ASSERT_EQ(a.Ask("keygen akey"), "rc 0");
    struct Row {
        const char* what;
        unsigned more;  // users whose files are made now
        bool kept;      // whether a search again stays in the copy
    };
    const Row rows[] = {{"at the limit", 0, true}, {"one user past it", 1, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(testnews::MakeFilesOfUsers(vt.news, key, kCrowd + kQvNewsFilesMax, r.more));
        EXPECT_EQ(a.Ask("sign akey"), "rc 0") << "the loaded program's login ended";
        EXPECT_EQ(a.Ask("list"), "list akey akey");
        const long before = Commands();
        EXPECT_EQ(a.Ask("list"), "list akey akey");
        if (r.kept)
            EXPECT_EQ(Commands(), before) << "a search on an unchanged token went to the card";
        else
            EXPECT_GT(Commands(), before) << "a search kept a copy while other users' news went unseen";
        EXPECT_EQ(a.Ask("pininfo"), "pin 0") << "a user-PIN try was spent";

        usleep(static_cast<useconds_t>(kTokenCacheFreshMs + 100) * 1000);
        std::string out;
        EXPECT_EQ(testspawn::Run({USER_PROBE, "once", "login " + pin, "sign akey", "list"}, &out), 0);
        EXPECT_EQ(out, "rc 0\nrc 0\nlist akey akey\n") << "a fresh program";
        out.clear();
        EXPECT_EQ(vtokentest::Pkcs11Tool(TOKENP11_LIB_PATH, {"--login", "--pin", pin, "-O"}, &out), 0) << out;
        EXPECT_NE(out.find("Private Key Object"), std::string::npos) << "pkcs11-tool lists no private key:\n" << out;
    }
}

}  // namespace
