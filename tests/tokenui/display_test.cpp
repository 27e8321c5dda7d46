// tokenui as the desktop meets it: a main channel whose objects were
// removed, an X server that stops and starts again on the same display
// number, and two displays with a caller on each.  The real tokenui, the
// library's UI client in a process of its own (tools/uiclient), and X
// servers of the test's own beside the one the test runs on.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would break its templates.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/QvCommunication.h"
#include "common/QvSettings.h"
#include "common/UnixIpc.h"
#include "slot/ui/QvUiClient.h"
#include "slot/ui/QvUiRecords.h"
#include "tests/support/display_socket.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tokenui_real.h"
#include "tests/support/xserver.h"
#include "tokenui/UiServer.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kTable = "D15A";
std::string ClientPath() { return std::string(TOKENP11_BINARY_DIR) + "/tools/uiclient/uiclient"; }

using testx::Xserver;

// Whether a process runs (and is not a zombie).
bool Alive(int pid) { return UiProcessStartTime(static_cast<u32>(pid)) != 0; }

class TokenUiDisplays : public testing::Test {
protected:
    std::string dir = testtmp::MakeTempDir("tokenuidsp");
    std::string settings = dir + "/settings";
    std::string ownDisplay;

    void SetUp() override
    {
        ASSERT_FALSE(dir.empty());
        WriteSettings("");
        setenv("TOKENP11_SETTINGS", settings.c_str(), 1);
        QvSettingsReload();
        const char* d = getenv("DISPLAY");
        ASSERT_NE(d, nullptr) << "runs on a display of its own";
        ownDisplay = d;
    }

    void TearDown() override
    {
        setenv("DISPLAY", ownDisplay.c_str(), 1);
        tokenuitest::StopAll(settings);
        testtmp::RemoveTempDir(dir);
        unsetenv("TOKENP11_SETTINGS");
        QvSettingsReload();
    }

    // The settings of the build's tokenui, and more lines after them (the
    // last of a name counts).  Read by each caller and tokenui at its start.
    void WriteSettings(const std::string& more)
    {
        std::ofstream(settings) << tokenuitest::TokenUiSettings() << "ipc.dir = " << dir << "/ipc\n" << more;
    }

    // A caller on display: asks for a verify-PIN dialog in English.
    pid_t Caller(const std::string& display)
    {
        setenv("DISPLAY", display.c_str(), 1);
        testspawn::Stdio io;
        io.out = testspawn::kDevNull;
        return testspawn::Spawn({ClientPath(), kTable, "0x10001", "0", "1"}, io);
    }

    // The verify dialog on display, waited for; "" when none came.
    std::string Dialog(const std::string& display, int timeoutMs = 30000)
    {
        setenv("DISPLAY", display.c_str(), 1);
        return tokenuitest::WaitWindow("^Verify EKey PIN$", timeoutMs);
    }

    // Answers the dialog on display as a user does (a PIN typed into it,
    // Enter) and gives the caller's exit code.
    int Answer(const std::string& display, const std::string& window, pid_t caller)
    {
        setenv("DISPLAY", display.c_str(), 1);
        std::string focus;
        for (int i = 0; i < 100 && focus != window; ++i) {
            focus = tokenuitest::Xdotool({"getwindowfocus"});
            if (focus != window) usleep(50000);
        }
        EXPECT_EQ(focus, window) << "the dialog has the keyboard";
        tokenuitest::Xdotool({"type", "--delay", "30", "k7m2p9q4"});
        usleep(200000);  // the counters catch up, OK becomes sensitive
        tokenuitest::Xdotool({"key", "Return"});
        return testspawn::Wait(caller);
    }

    // The tokenui processes of this test, and the display each was started on.
    std::vector<std::pair<int, std::string>> Servers()
    {
        std::vector<std::pair<int, std::string>> out;
        for (int pid : tokenuitest::Running(settings)) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
            std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string display;
            for (size_t at = 0; at < env.size();) {
                size_t end = env.find('\0', at);
                if (end == std::string::npos) end = env.size();
                if (env.compare(at, 8, "DISPLAY=") == 0) display = env.substr(at + 8, end - at - 8);
                at = end + 1;
            }
            out.emplace_back(pid, display);
        }
        return out;
    }
};

// ---- the main channel lost and made again ----------------------------------------------

std::string ShmPath(const std::string& name)
{
    char path[4096];
    return FileName2PathEx(name.c_str(), QV_IPC_FILE_SHM, path, sizeof path) == QV_OK ? path : "";
}

TEST_F(TokenUiDisplays, KeepAlivePassMakesARemovedMainChannelAgain)
{
    const std::string name = "KA" + std::to_string(getpid());
    CUiServer server(name.c_str());
    ASSERT_EQ(server.CreateMainSession(), QV_OK);
    const std::string path = ShmPath(name);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    server.KeepAlivePass();
    struct stat same;
    ASSERT_EQ(stat(path.c_str(), &same), 0);
    EXPECT_EQ(same.st_ino, before.st_ino) << "a channel that callers reach is left alone";

    // The file callers open is removed: the server's own record of the
    // channel still works, but no caller elsewhere can find it.
    ASSERT_EQ(unlink(path.c_str()), 0);
    server.KeepAlivePass();
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0) << "the keep-alive made the channel again";
    const BlkCommInitParamTag p = UiChannelParam(name.c_str());
    QvCommHandle h = nullptr;
    ASSERT_EQ(QvCommConnect(&p, kUiConnectMs, &h), QV_OK) << "its heartbeat runs";
    QvCommDisconnect(h);
    server.Disconnect();
}

TEST_F(TokenUiDisplays, AfterTheMainChannelIsRemovedTheNextDialogComesWithinTheKeepAlivePeriod)
{
    // A period of a second (the default is a minute), read by tokenui at
    // its start.
    WriteSettings("tokenui.keep_alive_ms = 1000\n");
    pid_t caller = Caller(ownDisplay);
    std::string w = Dialog(ownDisplay);
    ASSERT_FALSE(w.empty()) << "the first dialog";
    EXPECT_EQ(Answer(ownDisplay, w, caller), 0);
    const std::vector<int> ui = tokenuitest::Running(settings);
    ASSERT_EQ(ui.size(), 1u);

    char name[256];
    setenv("DISPLAY", ownDisplay.c_str(), 1);
    ASSERT_TRUE(UiMainChannelName(kTable.c_str(), name, sizeof name));
    const std::string path = ShmPath(name);
    ASSERT_EQ(unlink(path.c_str()), 0) << path;

    // Callers keep asking, one after the other, until one is served: the
    // keep-alive makes the channel again, and nothing else can, as no second
    // tokenui starts while this one runs.  Without it no caller would ever
    // be served; the wait gives up after many periods, however loaded the
    // machine.
    bool served = false;
    caller = -1;
    const auto giveUp = Clock::now() + std::chrono::seconds(120);
    while (!served && Clock::now() < giveUp) {
        int status = 0;
        if (caller <= 0 || waitpid(caller, &status, WNOHANG) == caller) caller = Caller(ownDisplay);
        setenv("DISPLAY", ownDisplay.c_str(), 1);
        if (tokenuitest::WindowShown("^Verify EKey PIN$")) {
            w = Dialog(ownDisplay);
            EXPECT_EQ(Answer(ownDisplay, w, caller), 0);
            served = true;
        } else {
            usleep(200000);
        }
    }
    if (!served && caller > 0) {
        kill(caller, SIGKILL);
        testspawn::Wait(caller);
    }
    ASSERT_TRUE(served) << "no dialog after the channel was removed";
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << "the channel is there again";
    EXPECT_EQ(tokenuitest::Running(settings), ui) << "the same tokenui serves it; no second one was started";
}

// ---- an X server that stops and starts again ---------------------------------------------

TEST_F(TokenUiDisplays, AfterTheXServerRestartsTheOldTokenuiHasEndedAndTheFirstRequestIsServed)
{
    Xserver x;
    ASSERT_TRUE(x.Start());
    pid_t caller = Caller(x.Name());
    std::string w = Dialog(x.Name());
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(Answer(x.Name(), w, caller), 0);
    const std::vector<int> old = tokenuitest::Running(settings);
    ASSERT_EQ(old.size(), 1u);

    // As when the user logs out and in again: the server stops, and one
    // starts on the same number.
    const int number = x.number;
    x.Stop();
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        ended = !Alive(old[0]);
        if (!ended) usleep(100000);
    }
    EXPECT_TRUE(ended) << "tokenui ends when its X connection closes";
    ASSERT_TRUE(x.Start(number));

    // The very next request is served, on the new server.
    caller = Caller(x.Name());
    w = Dialog(x.Name());
    ASSERT_FALSE(w.empty()) << "the first request after the restart shows its dialog";
    EXPECT_EQ(Answer(x.Name(), w, caller), 0) << "and is answered";
    const std::vector<int> now = tokenuitest::Running(settings);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], old[0]);
}

// ---- a display that takes the connection and never answers -------------------------------------

// Xlib waits for the answer to its connection set-up without a bound, and
// any local user can hold a display's socket (the abstract name Xlib tries
// first, or the file it tries next) that takes connections and says
// nothing.  The tokenui started there ends once its caller has stopped
// waiting for it, the caller's request fails, and when the display is good
// again the next request starts a tokenui afresh and is served.
TEST_F(TokenUiDisplays, OnADisplayThatNeverAnswersTokenuiEndsAndTheNextRequestStartsAfresh)
{
    using At = testdisplay::DisplaySocket::At;
    for (At at : {At::kAbstract, At::kFile}) {
        SCOPED_TRACE(at == At::kAbstract ? "abstract socket" : "socket file");
        // A short start wait (the default is 5 s), which tokenui keeps as well.
        WriteSettings("tokenui.start_wait_ms = 2000\n");
        testdisplay::DisplaySocket silent(testdisplay::Peer::kSilent);
        int number = -1;
        ASSERT_TRUE(silent.Display(at, &number));
        const std::string display = ":" + std::to_string(number);

        // The tokenui processes seen while the caller waits.
        pid_t caller = Caller(display);
        std::vector<int> seen;
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 1200 && !ended; ++i) {
            for (int pid : tokenuitest::Running(settings))
                if (std::find(seen.begin(), seen.end(), pid) == seen.end()) seen.push_back(pid);
            ended = waitpid(caller, &status, WNOHANG) == caller;
            if (!ended) usleep(100000);
        }
        if (!ended) {
            kill(caller, SIGKILL);
            testspawn::Wait(caller);
        }
        ASSERT_TRUE(ended) << "the request ends";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "and fails";
        EXPECT_GE(silent.Taken(), 1) << "tokenui reached the silent display";
        EXPECT_EQ(seen.size(), 1u) << "one tokenui was started";
        bool gone = false;
        for (int i = 0; i < 300 && !gone; ++i) {
            gone = tokenuitest::Running(settings).empty();
            if (!gone) usleep(100000);
        }
        EXPECT_TRUE(gone) << "no tokenui is left waiting on the display";

        // The display is good again: an X server on that number.
        silent.Close();
        Xserver x;
        ASSERT_TRUE(x.Start(number));
        WriteSettings("");
        caller = Caller(display);
        const std::string w = Dialog(display);
        ASSERT_FALSE(w.empty()) << "the next request shows its dialog";
        EXPECT_EQ(Answer(display, w, caller), 0) << "and is answered";
        const std::vector<int> now = tokenuitest::Running(settings);
        ASSERT_EQ(now.size(), 1u);
        EXPECT_EQ(std::find(seen.begin(), seen.end(), now[0]), seen.end()) << "by a tokenui started afresh";
        tokenuitest::StopAll(settings);
    }
}

// ---- two displays, a caller on each --------------------------------------------------------

TEST_F(TokenUiDisplays, EachCallersDialogAppearsOnItsOwnDisplay)
{
    Xserver a, b;
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    const pid_t callerA = Caller(a.Name());
    const std::string wa = Dialog(a.Name());
    const pid_t callerB = Caller(b.Name());
    const std::string wb = Dialog(b.Name());
    ASSERT_FALSE(wa.empty()) << "the dialog of the caller on " << a.Name();
    ASSERT_FALSE(wb.empty()) << "the dialog of the caller on " << b.Name();
    // Both are up at once: each display has a tokenui of its own.
    setenv("DISPLAY", a.Name().c_str(), 1);
    EXPECT_TRUE(tokenuitest::WindowShown("^Verify EKey PIN$"));
    setenv("DISPLAY", ownDisplay.c_str(), 1);
    EXPECT_FALSE(tokenuitest::WindowShown("^Verify EKey PIN$")) << "nothing on the display the test runs on";
    std::vector<std::string> displays;
    for (const auto& s : Servers()) displays.push_back(s.second);
    std::sort(displays.begin(), displays.end());
    std::vector<std::string> want = {a.Name(), b.Name()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(displays, want);
    EXPECT_EQ(Answer(a.Name(), wa, callerA), 0);
    EXPECT_EQ(Answer(b.Name(), wb, callerB), 0);
}

}  // namespace
