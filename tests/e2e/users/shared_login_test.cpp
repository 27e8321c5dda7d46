// What the driver keeps of the card's login is shared by the user's
// programs: a program that logged in, and another one of the user (or of
// another user) that did not, both loaded, while the card forgets the login
// behind their backs.  The card here describes its private file only to a
// login (its description refused for want of one), as cards do that keep a
// file's rights to themselves; vtoken describes every file, so its refusals
// are armed where such a card would refuse.
//
// Neither program ever answers CKR_OK without an object the token holds, the
// program without the login is never told to log in for a search of public
// objects, and nothing sticks: the next searches of both answer everything,
// the logged-in program reading its private object by label and by a handle
// held from before, with its login proved again from the kept PIN.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/users/user_program.h"
#include "tests/support/other_user.h"
#include "tests/support/product_pins.h"
#include "tests/support/spawn.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using userprobe::User;

// How the card comes to forget the login.
enum class Loss {
    kLoadedWriter,  // the logged-in program writes, then the card forgets (vtoken fault logout)
    kEndedWriter,   // a short run of the user writes and ends, then the card forgets
    kOtherUserRun,  // a short run of another user writes and ends: its end closes the application
};

struct Row {
    const char* name;
    Loss loss;
    bool publicFirst;     // the program without the login searches first
    bool publicIsOther;   // that program is another user's
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class SharedLogin : public testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        pin = testpins::DefaultUserPin();
        ASSERT_FALSE(pin.empty());
        const Row& r = GetParam();
        if (r.publicIsOther || r.loss == Loss::kOtherUserRun) {
            std::string why;
            if (!other.Make(vt, {USER_PROBE}, &why)) GTEST_SKIP() << why;
        }
    }

    // The card refuses a description of the private file, the token's first
    // file, whose description each listing asks first: the next description
    // from now, or with skip the one after skip more.
    void RefuseDescription(int skip = 0)
    {
        const std::string arm = "36=6982" + (skip ? "@" + std::to_string(skip) : std::string());
        ASSERT_EQ(vt.Ctl({"fault", "--serial", serial, "fail-command", arm}), "");
    }
    // Armings no command met, dropped: the card describes every file again.
    void DropRefusals() { vt.Ctl({"fault", "--serial", serial, "fail-command", "none"}); }

    // A short run of a user's program: logs in, answers its commands, ends.
    void Run(bool otherUser, const std::vector<std::string>& commands)
    {
        std::vector<std::string> argv = {USER_PROBE, "once", "login " + pin};
        argv.insert(argv.end(), commands.begin(), commands.end());
        std::string out;
        EXPECT_EQ(testspawn::Run(otherUser ? other.As(argv) : argv, &out), 0) << out;
        std::string answers;
        for (size_t i = 0; i <= commands.size(); ++i) answers += "rc 0\n";
        EXPECT_EQ(out, answers);
    }

    vtokentest::Vtoken vt{"pkcs11.dialogs = off\n"};
    testuser::OtherUser other;
    std::string serial, pin;
};

TEST_P(SharedLogin, NeitherProgramMissesAnObjectAndNothingSticks)
{
    const Row& r = GetParam();
    // The private file first, so that its description is the first of a
    // listing.
    User a({USER_PROBE, "serve"});
    ASSERT_TRUE(a.ready());
    ASSERT_EQ(a.Do("login " + pin), "0");
    ASSERT_EQ(a.Do("put mine m1 1"), "0");
    ASSERT_EQ(a.Do("put pub1 p1 0"), "0");
    ASSERT_EQ(a.Do("hold mine"), "0");
    std::unique_ptr<User> b(new User(r.publicIsOther ? other.As({USER_PROBE, "serve"})
                                                     : std::vector<std::string>{USER_PROBE, "serve"}));
    ASSERT_TRUE(b->ready());
    std::vector<std::string> everything = {"mine", "pub1"}, shown = {"pub1"};
    ASSERT_EQ(a.List(), everything);
    ASSERT_EQ(b->List(), shown);

    // A write, so that both programs read the token again, and the login
    // lost.
    switch (r.loss) {
    case Loss::kLoadedWriter:
        ASSERT_EQ(a.Do("put pub2 p2 0"), "0");
        ASSERT_EQ(vt.Ctl({"fault", "--serial", serial, "logout"}), "");
        break;
    case Loss::kEndedWriter:
        Run(false, {"put pub2 p2 0"});
        ASSERT_EQ(vt.Ctl({"fault", "--serial", serial, "logout"}), "");
        break;
    case Loss::kOtherUserRun:
        Run(true, {"put pub2 p2 0"});
        break;
    }
    everything = {"mine", "pub1", "pub2"};
    shown = {"pub1", "pub2"};

    // The card holds no login now.  A program of the user without the
    // login meets the refusal where the driver holds the login for proved,
    // and lists again; another user's program holds nothing of it.  The
    // logged-in program proves its login again from the kept PIN and the
    // card describes every file from then on.
    const bool twoLooks = r.publicFirst && !r.publicIsOther;
    if (r.publicFirst) {
        RefuseDescription();
        if (twoLooks) RefuseDescription(1);
        EXPECT_EQ(b->List(), shown) << "the program without the login, first";
        DropRefusals();
        // Still no login on the card: the logged-in program's public
        // listing meets the refusal too, and its private reads prove the
        // login again.
        RefuseDescription();
        EXPECT_EQ(a.List(), everything) << "the logged-in program, second";
        DropRefusals();
    } else {
        RefuseDescription();
        EXPECT_EQ(a.List(), everything) << "the logged-in program, first";
        DropRefusals();
        EXPECT_EQ(b->List(), shown) << "the program without the login, second";
    }

    // Nothing sticks: both again, and the logged-in program reads its own.
    EXPECT_EQ(b->List(), shown);
    EXPECT_EQ(b->Ask("get pub2"), "value p2");
    EXPECT_EQ(b->Ask("get mine"), "none") << "a private object shown without the login";
    EXPECT_EQ(b->Ask("session"), "state 2") << "CKS_RW_PUBLIC_SESSION";
    EXPECT_EQ(a.List(), everything);
    EXPECT_EQ(a.Ask("get mine"), "value m1");
    EXPECT_EQ(a.Ask("read mine"), "value m1") << "a handle held from before";
    EXPECT_EQ(a.Ask("session"), "state 3") << "CKS_RW_USER_FUNCTIONS";
    EXPECT_EQ(a.Ask("pininfo"), "pin 0") << "a user-PIN try was spent";
}

const Row kRows[] = {
    {"LoadedWriter_PublicFirst", Loss::kLoadedWriter, true, false},
    {"LoadedWriter_LoggedInFirst", Loss::kLoadedWriter, false, false},
    {"EndedWriter_PublicFirst", Loss::kEndedWriter, true, false},
    {"EndedWriter_LoggedInFirst", Loss::kEndedWriter, false, false},
    {"OtherUsersRun_PublicFirst", Loss::kOtherUserRun, true, false},
    {"OtherUsersRun_LoggedInFirst", Loss::kOtherUserRun, false, false},
    {"LoadedWriter_OtherUsersPublicFirst", Loss::kLoadedWriter, true, true},
    {"LoadedWriter_OtherUsersPublicSecond", Loss::kLoadedWriter, false, true},
};
INSTANTIATE_TEST_SUITE_P(Losses, SharedLogin, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
