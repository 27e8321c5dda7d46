// A login, a PIN change, an unblock and the clearing of security state reach
// the application the caller named, whatever another process of the user
// opened, closed, deleted or re-created before: each process numbers the
// applications it opens in its own order, while the token cache that names
// their card ids is shared.
#include <memory>
#include <sstream>

#include "QvCfgItems.h"
#include "common/QvCfg.h"
#include "skf_token.h"
#include "tests/skf/skf_peer.h"

namespace skfe2e {
namespace {

constexpr char kUserPin[] = "87654321";  // the PINs CreateApp and the peer's "create" give
constexpr char kSoPin[] = "12345678";

// The default application's user PIN (PKCS#11 logs in there).
std::string DefaultUserPin()
{
    BlkCfgTag* cfg = nullptr;
    if (QvCfgInitBuiltin(&cfg) != 0) return "";
    char pin[65] = {};
    u32 len = sizeof pin - 1;
    const bool ok = QvCfgGetValue(cfg, CFG_DEFAULT_USER_PIN, pin, &len) == 0;
    QvCfgRelease(cfg);
    return ok ? std::string(pin, len) : "";
}

class SkfAppLogins : public SkfToken {
protected:
    std::unique_ptr<skftest::Peer> peer;
    std::vector<HAPPLICATION> mine;  // this process's open applications; the last is the current one

    void TearDown() override
    {
        for (HAPPLICATION h : mine) skf.SKF_CloseApplication(h);
        peer.reset();
        SkfToken::TearDown();
    }

    // A step of this process, in the peer's words: open NAME, create NAME
    // [USER PIN], login [PIN], close, delete NAME, container NAME; and file
    // (makes a file in the current application that only its user writes)
    // and write (writes it: the login state shows).
    ULONG Mine(const std::string& command)
    {
        std::istringstream in(command);
        std::string verb, arg, extra;
        in >> verb >> arg >> extra;
        char* name = const_cast<char*>(arg.c_str());
        HAPPLICATION h = nullptr;
        if (verb == "open" || verb == "create") {
            char* userPin = const_cast<char*>(extra.empty() ? kUserPin : extra.c_str());
            const ULONG rc = verb == "open" ? skf.SKF_OpenApplication(dev, name, &h)
                                            : skf.SKF_CreateApplication(dev, name, const_cast<char*>(kSoPin), 6,
                                                                        userPin, 6, 0x11, &h);
            if (rc == SAR_OK) mine.push_back(h);
            return rc;
        }
        if (verb == "delete") {
            const ULONG rc = skf.SKF_DeleteApplication(dev, name);
            // The deletion closed this process's handles of it.
            if (rc == SAR_OK) mine.clear();
            return rc;
        }
        if (mine.empty()) return SAR_INVALIDHANDLEERR;
        char file[] = "userdata";
        BYTE data[4] = {1, 2, 3, 4};
        if (verb == "login") return LoginUser(mine.back(), arg.empty() ? kUserPin : arg.c_str());
        if (verb == "file") return skf.SKF_CreateFile(mine.back(), file, sizeof data, 0xFF, 0x10);
        if (verb == "write") return skf.SKF_WriteFile(mine.back(), file, 0, data, sizeof data);
        if (verb == "close") {
            const ULONG rc = skf.SKF_CloseApplication(mine.back());
            mine.pop_back();
            return rc;
        }
        if (verb == "container") {
            HCONTAINER c = nullptr;
            const ULONG rc = skf.SKF_CreateContainer(mine.back(), name, &c);
            if (rc == SAR_OK) skf.SKF_CloseContainer(c);
            return rc;
        }
        ADD_FAILURE() << "unknown step " << command;
        return SAR_FAIL;
    }

    // A step of the other process, started when it has none; "quit" ends it
    // (SAR_FAIL when it did not exit cleanly).
    ULONG Theirs(const std::string& command)
    {
        if (command == "quit") {
            const bool clean = !peer || peer->Quit();
            peer.reset();
            return clean ? SAR_OK : SAR_FAIL;
        }
        if (!peer) {
            peer = std::make_unique<skftest::Peer>();
            EXPECT_EQ(peer->Line(), "ready");
        }
        return peer->Call(command);
    }

    // "A step" runs here, "B step" in the other process; "X" and "Y" stand
    // for application names of the row's own, and a login without a PIN
    // gives the one the applications are made with.
    ULONG Step(const std::string& step, const std::string& prefix)
    {
        std::istringstream in(step.substr(2));
        std::string command;
        for (std::string word; in >> word;) {
            if (word == "X" || word == "Y") word = prefix + word;
            command += (command.empty() ? "" : " ") + word;
        }
        if (command == "login") command += std::string(" ") + kUserPin;
        return step[0] == 'A' ? Mine(command) : Theirs(command);
    }

    // Runs a row's steps, each of which must answer SAR_OK.
    void Steps(const std::vector<std::string>& steps, const std::string& prefix)
    {
        for (const std::string& step : steps) ASSERT_EQ(Step(step, prefix), SAR_OK) << step;
    }

    // Ends the other process and closes this one's applications.
    void EndRow()
    {
        EXPECT_EQ(Theirs("quit"), SAR_OK);
        while (!mine.empty()) EXPECT_EQ(Mine("close"), SAR_OK);
    }
};

TEST_F(SkfAppLogins, PinCallsReachTheApplicationNamedAfterAnotherProcessOpenedOthers)
{
    const std::string p11Pin = DefaultUserPin();
    ASSERT_FALSE(p11Pin.empty());
    struct Row {
        const char* what;
        std::vector<std::string> steps;  // each must answer SAR_OK; the current application of A is the target
        const char* other;               // an application the target's calls must leave alone
    };
    const Row rows[] = {
        {"closed here while the other process, disconnected, still holds it; a new one made",
         {"A create X", "A login", "B open X", "B login", "B disconnect", "A close", "A create Y"},
         "X"},
        {"the same with the other process ended",
         {"A create X", "A login", "B open X", "B login", "B quit", "A close", "A create Y"},
         "X"},
        {"the other process opened another application first",
         {"A create X", "A close", "A create Y", "A close", "B open X", "A open Y"},
         "X"},
        {"deleted and made again under the same name while the other process holds another",
         {"A create X", "A close", "B open X", "A create Y", "A login", "A delete Y", "A create Y"},
         "X"},
        {"beside a PKCS#11 login in the other process",
         {"A create X", "A login", "B p11login " + p11Pin, "B open X", "B login", "A close", "A create Y"},
         "X"},
    };
    // Each row's steps, then the target's calls while the other process is
    // still as the steps left it; a fresh process reads the result back.
    const auto run = [&](const Row& row, const std::string& prefix) {
        ASSERT_NO_FATAL_FAILURE(Steps(row.steps, prefix));
        const std::string target = prefix + "Y", other = prefix + row.other;
        HAPPLICATION app = mine.back();
        ULONG retry = 0;

        ASSERT_EQ(Mine("login"), SAR_OK);
        EXPECT_EQ(Mine("container C1"), SAR_OK) << "the login reached " << target;
        ASSERT_EQ(Mine("file"), SAR_OK);
        ASSERT_EQ(skf.SKF_ChangePIN(app, 1, const_cast<char*>(kUserPin), const_cast<char*>("11223344"), &retry),
                  SAR_OK);
        ASSERT_EQ(skf.SKF_ClearSecureState(app), SAR_OK);
        EXPECT_EQ(Mine("write"), kSecurityStatus) << "the cleared state is " << target << "'s";
        EXPECT_EQ(Mine("login 11223344"), SAR_OK) << "the changed PIN is " << target << "'s";
        EXPECT_EQ(Mine("write"), SAR_OK);
        ASSERT_EQ(skf.SKF_UnblockPIN(app, const_cast<char*>(kSoPin), const_cast<char*>("13572468"), &retry),
                  SAR_OK);
        ASSERT_EQ(skf.SKF_ClearSecureState(app), SAR_OK);
        EXPECT_EQ(Mine("login 13572468"), SAR_OK) << "the unblocked PIN is " << target << "'s";

        EXPECT_EQ(Theirs("quit"), SAR_OK) << "the other process ends cleanly";
        EXPECT_EQ(Theirs("open " + target), SAR_OK);
        EXPECT_EQ(Theirs("findcnt C1"), SAR_OK) << "another process finds the container";
        EXPECT_EQ(Theirs("login 13572468"), SAR_OK) << "and the target's PIN";
        EXPECT_EQ(Theirs("open " + other), SAR_OK);
        EXPECT_EQ(Theirs("login " + std::string(kUserPin)), SAR_OK) << other << " kept its PIN";
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        run(row, "R" + std::to_string(++n));
        EndRow();
    }
}

// An application another process deleted and made again under the same name
// is another application: letting go of the old one (a close, the end of the
// process) does not close the new one on the card, which would end its login;
// an old handle that reaches the new one by its name holds it like any other.
TEST_F(SkfAppLogins, LettingGoOfAnApplicationMadeAgainElsewhereEndsNoLoginThere)
{
    const std::vector<std::string> made = {"A create X", "A close"};
    struct Row {
        const char* what;
        std::vector<std::string> steps;  // each must answer SAR_OK; this process is logged in at the end
    };
    const Row rows[] = {
        {"made again here, the old one closed there",
         {"B open X", "A delete X", "A create X", "A login", "A file", "B close"}},
        {"made again here, the process holding the old one ended",
         {"B open X", "A delete X", "A create X", "A login", "A file", "B quit"}},
        {"made again there, reached here through the old handle, closed there",
         {"A open X", "B delete X", "B create X", "A login", "A file", "B close"}},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string prefix = "D" + std::to_string(++n);
        [&] {
            ASSERT_NO_FATAL_FAILURE(Steps(made, prefix));
            ASSERT_NO_FATAL_FAILURE(Steps(row.steps, prefix));
            EXPECT_EQ(Mine("write"), SAR_OK) << "still logged in";
        }();
        EndRow();
    }
}

// A PIN another process cached for an application is never tried on
// another one made under the same name since: a wrong PIN would count the
// new application's tries down.
TEST_F(SkfAppLogins, ACachedPinOfADeletedApplicationIsNotTriedOnItsSuccessor)
{
    ASSERT_NO_FATAL_FAILURE(
        Steps({"A create X", "A close", "B open X", "B login", "A delete X", "A create X 24681357"}, "C"));
    EXPECT_NE(Theirs("container C1"), SAR_OK) << "not logged in there";
    ULONG maxTries = 0, remaining = 0;
    BOOL isDefault = 0;
    ASSERT_EQ(skf.SKF_GetPINInfo(mine.back(), 1, &maxTries, &remaining, &isDefault), SAR_OK);
    EXPECT_EQ(remaining, maxTries) << "no try spent";
    EXPECT_EQ(Mine("login 24681357"), SAR_OK);
}

}  // namespace
}  // namespace skfe2e
