// A token whose device information is lost when a program first lists it
// through SKF_EnumDev: it is missing from the list only while its answers
// fail (and SKF_GetDevState says so of its name meanwhile), a listing a
// second or more after the failed try lists it and it works, and a dead
// token costs at most one try a second however often the program lists.
// Each case runs in a child, a program that starts the library afresh, with
// the faults armed before its first listing.
//
// Nothing is timed against a figure: a listing is only held to "no try"
// when it ended within the second after the failed try began, and to
// "tried" when it began a second or more after that try ended.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "skf_token.h"
#include "tests/support/vtoken_control.h"
#include "tests/support/vtoken_fixture.h"

namespace skfe2e {
namespace {

using Clock = std::chrono::steady_clock;

class SkfAttachRetry : public SkfToken {
protected:
    // The names SKF_EnumDev lists; fills *ok with whether it answered SAR_OK.
    std::vector<std::string> Listed(bool* ok, BOOL present = 1)
    {
        char list[1024];
        ULONG size = sizeof list;
        *ok = skf.SKF_EnumDev(present, list, &size) == SAR_OK;
        return *ok ? skftest::Names(list, size) : std::vector<std::string>();
    }
    // SKF_GetDevState of a device name: 1 present, 0 absent, -1 failed.
    int State(const std::string& name)
    {
        ULONG state = 0;
        if (skf.SKF_GetDevState(const_cast<char*>(name.c_str()), &state) != SAR_OK) return -1;
        return static_cast<int>(state);
    }
    // The listed token connects and answers as the token of the case: 0, or
    // the failing step.
    int Works(const std::string& name)
    {
        DEVHANDLE d = nullptr;
        if (skf.SKF_ConnectDev(const_cast<char*>(name.c_str()), &d) != SAR_OK) return 1;
        DEVINFO info{};
        const ULONG rc = skf.SKF_GetDevInfo(d, &info);
        skf.SKF_DisConnectDev(d);
        if (rc != SAR_OK) return 2;
        return std::string(info.SerialNumber, strnlen(info.SerialNumber, sizeof info.SerialNumber))
                       .compare(0, 16, serial.substr(0, 16)) == 0
                   ? 0
                   : 3;
    }
};

TEST_F(SkfAttachRetry, ATokenWhoseFirstAnswerIsLostIsListedASecondLater)
{
    const struct {
        const char* kind;
        const char* arg;
    } lost[] = {{"fail-command", "04=6F00"}, {"cut-command", "04=0"}};
    for (const auto& l : lost) {
        SCOPED_TRACE(l.arg);
        vtokentest::VtControl link{vt.socket};
        ASSERT_TRUE(link.Fault(serial, l.kind, l.arg));
        link.Trace(serial);
        const int status = InChild([&] {
            vtokentest::VtControl mine{vt.socket};
            bool ok = false;
            const auto begun = Clock::now();
            if (!Listed(&ok).empty() || !ok) return 10;
            const auto failed = Clock::now();
            if (vtokentest::TracedCommands(mine.Trace(serial), "80", "04") < 1) return 11;
            // Within the second after the try: no card command, still missing,
            // and the state of no device shows it present.
            const long transfers = mine.Counter(serial, "usb_transfers");
            const std::vector<std::string> all = Listed(&ok, 0);
            if (!ok) return 12;
            bool stateShows = false;
            for (const std::string& name : all) stateShows = stateShows || State(name) != 0;
            const bool missed = Listed(&ok).empty();
            if (!ok) return 12;
            if (Clock::now() - begun < std::chrono::milliseconds(950) &&
                (!missed || mine.Counter(serial, "usb_transfers") != transfers))
                return 13;
            if (Clock::now() - begun < std::chrono::milliseconds(950) && stateShows) return 15;
            // A second after it: listed, its state present, and it works.
            std::this_thread::sleep_until(failed + std::chrono::milliseconds(1050));
            const std::vector<std::string> names = Listed(&ok);
            if (!ok || names.size() != 1) return 14;
            if (std::find(all.begin(), all.end(), names[0]) == all.end()) return 16;
            if (State(names[0]) != 1) return 17;
            if (int step = Works(names[0])) return 20 + step;
            return 0;
        });
        EXPECT_EQ(status, 0) << "10-14: a listing answered otherwise; 15: a state showed it while it was missing; "
                                "16: its name was not among all the devices; 17: listed, its state not present; "
                                "20 + n: step n of its use failed; 1000 + n: killed by signal n";
    }
}

TEST_F(SkfAttachRetry, ADeadTokenCostsATryASecondAtMostAndIsListedOnceItAnswers)
{
    constexpr int kRefusals = 4;
    vtokentest::VtControl link{vt.socket};
    for (int i = 0; i < kRefusals; ++i) ASSERT_TRUE(link.Fault(serial, "fail-command", "04=6F00"));
    link.Trace(serial);
    const int status = InChild([&] {
        vtokentest::VtControl mine{vt.socket};
        // Many quick listings over a few seconds: the tries they cost are
        // bounded by the seconds the run took, whatever that was.
        const auto begun = Clock::now();
        bool ok = false;
        for (int n = 0; n < 50 || Clock::now() - begun < std::chrono::milliseconds(2500); ++n) {
            Listed(&ok);
            if (!ok) return 10;
        }
        const double took = std::chrono::duration<double>(Clock::now() - begun).count();
        const int tries = vtokentest::TracedCommands(mine.Trace(serial), "80", "04");
        if (tries < 1 || tries > static_cast<int>(std::ceil(took)) + 1) return 11;
        // Once its refusals are spent it answers, and a listing takes it.
        std::vector<std::string> names;
        for (int round = 0; round <= kRefusals && names.size() != 1; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1050));
            names = Listed(&ok);
        }
        if (names.size() != 1) return 12;
        if (int step = Works(names[0])) return 20 + step;
        return 0;
    });
    EXPECT_EQ(status, 0) << "10: a listing failed; 11: more tries than seconds; 12: never listed; 20 + n: step n "
                            "of its use failed; 1000 + n: killed by signal n";
}

}  // namespace
}  // namespace skfe2e
