// The UI client and request builders against the scripted tokenui stand-in
// over real channels: start on demand, sessions per thread, answers,
// cancels, bad answers, a killed tokenui, the record on the wire, and who
// may reach the channel.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/LinuxGlobalApi.h"
#include "common/QvEvent.h"
#include "common/QvScopedOverride.h"
#include "common/QvSettings.h"
#include "crypto/QvSafeCommunication.h"
#include "crypto/QvSymm.h"
#include "slot/ui/QvUiClient.h"
#include "slot/ui/QvUiRequest.h"
#include "tests/support/display_socket.h"
#include "tests/support/sem_table_full.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uistub_standin.h"
#include "tests/support/xserver.h"
#include "ui_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

const std::string kStub = std::string(TOKENP11_BINARY_DIR) + "/tools/uistub/uistub";

// The pauses the client asks for while it looks for tokenui, recorded (and
// still made) for the life of a Pauses.
std::mutex g_pauseLock;
std::vector<u32> g_pauses;
void RecordedPause(u32 ms)
{
    {
        std::lock_guard<std::mutex> g(g_pauseLock);
        g_pauses.push_back(ms);
    }
    Sleep(ms);
}
class Pauses {
public:
    Pauses() { Clear(); }
    ~Pauses() { Clear(); }
    size_t Count() const
    {
        std::lock_guard<std::mutex> g(g_pauseLock);
        return g_pauses.size();
    }
    u64 TotalMs() const
    {
        std::lock_guard<std::mutex> g(g_pauseLock);
        u64 total = 0;
        for (u32 ms : g_pauses) total += ms;
        return total;
    }

private:
    static void Clear()
    {
        std::lock_guard<std::mutex> g(g_pauseLock);
        g_pauses.clear();
    }
    ScopedOverride<UiClientPauseInstall> recording_{&RecordedPause};
};

std::string LoginName()
{
    const passwd* pw = getpwuid(getuid());
    return pw && pw->pw_name[0] ? pw->pw_name : std::to_string(getuid());
}

class UiClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/uitestXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        mkdir((dir_ + "/cap").c_str(), 0700);
        static std::atomic<u32> counter{0};
        tableId_ = ((static_cast<u32>(getpid()) << 6) | (counter++ & 63)) & 0x0FFFFFFF;
        WriteSettings(kStub);
        Script("* ok");
        // Dialogs are asked for only by callers with a display; the stand-in
        // draws nothing, so any name will do.
        for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"})
            if (const char* v = getenv(var)) savedEnv_[var] = v;
        setenv("DISPLAY", ":0", 0);
    }

    void TearDown() override
    {
        for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
            auto it = savedEnv_.find(var);
            if (it == savedEnv_.end())
                unsetenv(var);
            else
                setenv(var, it->second.c_str(), 1);
        }
        UiClientFinal();
        StopStubs();
        UiSetDevStateProc(nullptr);
        UiTest::Run("rm -rf " + dir_);
        unsetenv("TOKENP11_SETTINGS");
        QvSettingsReload();
    }

    // Asks every stand-in of this test to end (it then closes its channels,
    // so their named objects go with it); one that does not is killed.
    void StopStubs()
    {
        // The stand-ins this case's settings started (their log), still
        // running the stand-in and serving a channel of our table id,
        // whatever display the case gave them: a logged pid may belong to
        // someone else by now.
        char table[16];
        snprintf(table, sizeof table, "%X", tableId_);
        const std::string ours = std::string("tokenui") + '\0' + table;
        std::vector<int> pids;
        for (int pid : uistubtest::RunningStandIns(dir_ + "/log"))
            if (ProcFile(pid, "cmdline").rfind(ours, 0) == 0) pids.push_back(pid);
        for (int pid : pids) kill(pid, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            bool running = false;
            for (int pid : pids) running = running || Running(pid);
            if (!running) return;
            usleep(10 * 1000);
        }
        for (int pid : pids) kill(pid, SIGKILL);
    }

    // A file of /proc/<pid>, empty when the process is gone (even while it
    // is being read: plain reads, no stream that throws).
    static std::string ProcFile(int pid, const char* file)
    {
        const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {};
        std::string out;
        char buf[1024];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        close(fd);
        return n < 0 ? std::string() : out;
    }

    // Alive and not yet a zombie (the stand-in is not our child).
    static bool Running(int pid)
    {
        const std::string line = ProcFile(pid, "stat");
        if (line.empty()) return false;
        const size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
               line[close + 2] != 'X';
    }

    // The stand-in's start is waited for (uistubtest::kStartWaitSetting);
    // another program gets the library's own wait.
    void WriteSettings(const std::string& program)
    {
        std::ofstream s(dir_ + "/settings");
        s << "ipc.dir = " << dir_ << "/ipc\n"
          << "tokenui.path = " << program << "\n"
          << "uistub.script = " << dir_ << "/script\n"
          << "uistub.capture = " << dir_ << "/cap\n"
          << "uistub.log = " << dir_ << "/log\n"
          << "uistub.idle_ms = 60000\n";
        if (program == kStub) s << uistubtest::kStartWaitSetting;
        s.close();
        setenv("TOKENP11_SETTINGS", (dir_ + "/settings").c_str(), 1);
        QvSettingsReload();
    }

    void Script(const std::string& text) { std::ofstream(dir_ + "/script") << text << "\n"; }

    std::vector<std::string> LogLines(const std::string& prefix)
    {
        std::vector<std::string> out;
        std::ifstream in(dir_ + "/log");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
        return out;
    }

    std::vector<int> StubPids()
    {
        std::vector<int> pids;
        for (const std::string& p : LogLines("pid ")) pids.push_back(atoi(p.c_str()));
        return pids;
    }

    // Processes serving our main channel, by an exact look at their
    // arguments; anyDisplay: a main channel of our table on any display.
    std::vector<int> ServerPids(bool anyDisplay = false)
    {
        std::vector<int> pids;
        char table[16];
        snprintf(table, sizeof table, "%X", tableId_);
        const std::string mine = anyDisplay ? std::string(table) + LoginName() : MainName();
        if (DIR* d = opendir("/proc")) {
            while (dirent* e = readdir(d)) {
                const int pid = atoi(e->d_name);
                if (pid <= 0) continue;
                std::vector<std::string> args;
                const std::string cmd = ProcFile(pid, "cmdline");
                for (size_t at = 0; at < cmd.size(); at = cmd.find('\0', at) + 1) {
                    args.push_back(cmd.c_str() + at);
                    if (cmd.find('\0', at) == std::string::npos) break;
                }
                if (args.size() != 3 || args[0] != "tokenui" || args[2] != "--sync") continue;
                const std::string& name = args[1];
                const bool match = anyDisplay ? name.rfind(mine, 0) == 0 &&
                                                    (name.size() == mine.size() || name[mine.size()] == '@')
                                              : name == mine;
                if (match) pids.push_back(pid);
            }
            closedir(d);
        }
        return pids;
    }

    std::string MainName()
    {
        char name[16], full[256];
        snprintf(name, sizeof name, "%X", tableId_);
        EXPECT_TRUE(UiMainChannelName(name, full, sizeof full));
        return full;
    }

    BlkUiContextTag Context(u32 dialogMode = 0)
    {
        BlkUiContextTag c;
        memset(&c, 0, sizeof c);
        c.slotId = 1;
        c.dialogMode = dialogMode;
        c.waitFlag = 1;
        const char* text = "Token 0001";
        memcpy(c.text, text, strlen(text));
        c.textLength = static_cast<u16>(strlen(text));
        c.userPinMin = 6;
        c.userPinMax = 16;
        c.soPinMin = 8;
        c.soPinMax = 32;
        c.labelMin = 1;
        c.labelMax = 32;
        return c;
    }

    // The PIN text of a 37-byte PIN field, checked against its length word.
    static std::string PinText(const u8* field)
    {
        u32 len;
        memcpy(&len, field + 33, 4);
        EXPECT_EQ(len, strlen(reinterpret_cast<const char*>(field)));
        return reinterpret_cast<const char*>(field);
    }

    std::vector<std::string> Captures(const std::string& typePrefix)
    {
        std::vector<std::string> out;
        if (DIR* d = opendir((dir_ + "/cap").c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).rfind(typePrefix, 0) == 0) out.push_back(dir_ + "/cap/" + e->d_name);
            closedir(d);
        }
        return out;
    }

    std::string dir_;
    u32 tableId_ = 0;
    std::map<std::string, std::string> savedEnv_;
};

TEST_F(UiClientTest, MainChannelName)
{
    char out[256];
    ASSERT_TRUE(UiMainChannelName("584B54", out, sizeof out));
    EXPECT_EQ(std::string(out).rfind("584B54", 0), 0u);
    EXPECT_GT(strlen(out), 6u);
    CUIManagementClient c;
    EXPECT_FALSE(c.Init(std::string(129, 'A').c_str(), nullptr));
    EXPECT_TRUE(c.Init(std::string(128, 'A').c_str(), nullptr));
    EXPECT_TRUE(c.Init("A", nullptr));
    EXPECT_EQ(std::string(c.MainChannelName()).rfind("A", 0), 0u);
    EXPECT_EQ(std::string(c.ProgramPath()), kStub);
}

TEST_F(UiClientTest, MainChannelNameCarriesTheCallersDisplay)
{
    // Without a display the name is the table id and the login name, exactly.
    const struct {
        const char* display;  // null: unset
        std::string suffix;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {":1", "@:1"},
        {":12.0", "@:12.0"},
        {"remote-host.example:10.0", "@remote-host.example:10.0"},
        {"/tmp/launch x/org.x:0", "@_tmp_launch_x_org.x:0"},
    };
    unsetenv("WAYLAND_DISPLAY");
    for (const auto& c : cases) {
        if (c.display)
            setenv("DISPLAY", c.display, 1);
        else
            unsetenv("DISPLAY");
        char out[256];
        ASSERT_TRUE(UiMainChannelName("584B54", out, sizeof out)) << (c.display ? c.display : "(unset)");
        EXPECT_EQ(std::string(out), "584B54" + LoginName() + c.suffix) << (c.display ? c.display : "(unset)");
    }
    setenv("DISPLAY", std::string(300, 'x').c_str(), 1);
    char out[256];
    EXPECT_FALSE(UiMainChannelName("584B54", out, sizeof out)) << "a name that does not fit is refused";
}

// The client takes the caller's display when it starts and its login name
// when the channel is first needed: a display changed in between does not
// move the client to another tokenui.
TEST_F(UiClientTest, MainChannelNameKeepsTheDisplayOfTheStart)
{
    unsetenv("WAYLAND_DISPLAY");
    setenv("DISPLAY", ":1", 1);
    CUIManagementClient c;
    ASSERT_TRUE(c.Init("A", nullptr));
    setenv("DISPLAY", ":2", 1);
    EXPECT_EQ(std::string(c.MainChannelName()), "A" + LoginName() + "@:1");
    EXPECT_EQ(std::string(c.MainChannelName()), "A" + LoginName() + "@:1") << "built once, asked again";

    setenv("DISPLAY", std::string(300, 'x').c_str(), 1);
    CUIManagementClient tooLong;
    EXPECT_FALSE(tooLong.Init("A", nullptr)) << "a name that cannot fit is refused at the start";
    EXPECT_FALSE(tooLong.StartUI());
    EXPECT_FALSE(tooLong.ConnectMain());
}

TEST_F(UiClientTest, ACallerWithoutADisplayGetsNoDialogAndStartsNothing)
{
    Script("0x10001 echo");
    BlkUiContextTag ctx = Context();
    u8 pin[37];
    memset(pin, 0, sizeof pin);
    // None at all, and a Wayland session alone: tokenui draws through Xlib,
    // so it could open neither.
    for (const char* wayland : {static_cast<const char*>(nullptr), "wayland-0"}) {
        unsetenv("DISPLAY");
        if (wayland)
            setenv("WAYLAND_DISPLAY", wayland, 1);
        else
            unsetenv("WAYLAND_DISPLAY");
        EXPECT_FALSE(UiCallerHasDisplay());
        UiClientInit(0, tableId_, nullptr);
        EXPECT_EQ(UiReqVerifyPin(&ctx, 1, 1, pin), 0xE060300Au);
        EXPECT_TRUE(StubPids().empty()) << "no tokenui was started";
        EXPECT_TRUE(ServerPids().empty());
        UiClientFinal();
    }

    // An X display beside it is one: the dialog comes.
    setenv("DISPLAY", ":0", 1);
    EXPECT_TRUE(UiCallerHasDisplay());
    UiClientInit(0, tableId_, nullptr);
    ASSERT_EQ(UiReqVerifyPin(&ctx, 1, 2, pin), 0u);
    EXPECT_EQ(PinText(pin), "pin2");
    EXPECT_EQ(ServerPids().size(), 1u);
}

// Where a display is reached, as Xlib reaches it.
TEST(UiDisplaySockets, FromDisplay)
{
    const struct {
        const char* display;  // null: unset
        const char* sockets;
    } cases[] = {
        {":0", "@/tmp/.X11-unix/X0 /tmp/.X11-unix/X0"},
        {":12.3", "@/tmp/.X11-unix/X12 /tmp/.X11-unix/X12"},
        {"unix:4", "@/tmp/.X11-unix/X4 /tmp/.X11-unix/X4"},
        {"unix/:5", "@/tmp/.X11-unix/X5 /tmp/.X11-unix/X5"},
        {"localhost:10.0", "tcp localhost 6010"},
        {"remote-host.example:2", "tcp remote-host.example 6002"},
        {"tcp/127.0.0.1:3", "tcp 127.0.0.1 6003"},
        {"[::1]:1", "tcp ::1 6001"},
        {"/tmp/launch-x/org.x:0", "/tmp/launch-x/org.x"},
        {"/run/x-socket", "/run/x-socket"},
        // Nothing that can be reached: no socket is tried.
        {nullptr, ""},
        {"", ""},
        {"nonsense", ""},
        {"wayland-0", ""},
        {":", ""},
        {":x", ""},
        {":0.", ""},
        {":70000", ""},
        {"host:60000", ""},
        {"node::0", ""},
    };
    for (const auto& c : cases) {
        std::string seen;
        for (const UiDisplaySocket& s : UiDisplaySockets(c.display)) {
            if (!seen.empty()) seen += ' ';
            if (s.kind == UiDisplaySocket::kTcp)
                seen += "tcp " + s.where + " " + std::to_string(s.port);
            else
                seen += (s.kind == UiDisplaySocket::kAbstract ? "@" : "") + s.where;
        }
        EXPECT_EQ(seen, c.sockets) << (c.display ? c.display : "(unset)");
    }
}

// ---- whether an X server answers on the caller's display ----------------------------------------

// DISPLAY, XAUTHORITY and HOME as a case sets them, given back afterwards.
class DisplayCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testtmp::MakeTempDir("uidisplay");
        ASSERT_FALSE(dir_.empty());
        for (const char* var : kVars)
            if (const char* v = getenv(var)) saved_[var] = v;
        unsetenv("XAUTHORITY");
        setenv("HOME", dir_.c_str(), 1);  // no cookie file unless a case writes one
    }
    void TearDown() override
    {
        for (const char* var : kVars) {
            auto it = saved_.find(var);
            if (it == saved_.end())
                unsetenv(var);
            else
                setenv(var, it->second.c_str(), 1);
        }
        testtmp::RemoveTempDir(dir_);
    }
    // A file of the test's own.  The check keeps its answer while DISPLAY,
    // XAUTHORITY and HOME keep their values: a case that looks at another
    // display with the same values changes one of them.
    std::string Path(const std::string& name) { return dir_ + "/" + name; }
    bool Answers(const std::string& display)
    {
        setenv("DISPLAY", display.c_str(), 1);
        return UiDisplayAnswers(500);
    }

    std::string dir_;

private:
    static constexpr const char* kVars[] = {"DISPLAY", "XAUTHORITY", "HOME"};
    std::map<std::string, std::string> saved_;
};

// Only an X server that takes the client is a display tokenui can open: one
// that refuses the set-up (a stale cookie after su) or asks for more
// authentication ends tokenui at its start, a socket that takes the
// connection and says nothing would hold it for good, and one that says
// something else or hangs up is no X server.
TEST_F(DisplayCheckTest, OnlyAnXServerThatTakesUsAnswers)
{
    using testdisplay::Peer;
    const struct {
        const char* name;
        Peer peer;
        std::string answer;
        bool answers;
    } cases[] = {
        {"silent", Peer::kSilent, "", false},
        {"full_queue", Peer::kFullQueue, "", false},
        {"hangs_up", Peer::kAnswers, "", false},
        {"speaks_http", Peer::kAnswers, "HTTP/1.0 400\r\n", false},
        {"refuses", Peer::kAnswers, testdisplay::XRefusal(), false},
        {"asks_more", Peer::kAnswers, testdisplay::XAuthenticate(), false},
        {"accepts", Peer::kAnswers, testdisplay::XAcceptance(), true},
    };
    using At = testdisplay::DisplaySocket::At;
    for (const auto& c : cases) {
        for (At at : {At::kAbstract, At::kFile}) {
            const std::string where = std::string(c.name) + (at == At::kAbstract ? "_abstract" : "_file");
            SCOPED_TRACE(where);
            testdisplay::DisplaySocket display(c.peer, c.answer);
            int number = -1;
            ASSERT_TRUE(display.Display(at, &number));
            const std::string name = ":" + std::to_string(number);
            setenv("XAUTHORITY", Path(where).c_str(), 1);  // none there; an answer of the case's own
            EXPECT_EQ(Answers(name), c.answers);
            EXPECT_EQ(Answers(name), c.answers) << "kept";
            // A full queue takes no one; every other socket was asked once.
            EXPECT_EQ(display.Taken(), c.peer == Peer::kFullQueue ? 0 : 1);
        }
    }
}

// Xlib keeps the first socket that takes its connection, the abstract one
// before the file: the check asks the same socket.
TEST_F(DisplayCheckTest, TheSocketXlibTakesDecides)
{
    testdisplay::DisplaySocket silent(testdisplay::Peer::kSilent);
    int number = -1;
    ASSERT_TRUE(silent.Display(testdisplay::DisplaySocket::At::kAbstract, &number));
    const std::string file = "/tmp/.X11-unix/X" + std::to_string(number);
    testdisplay::DisplaySocket server(testdisplay::Peer::kAnswers, testdisplay::XAcceptance());
    ASSERT_TRUE(server.Path(file));
    EXPECT_FALSE(Answers(":" + std::to_string(number))) << "the silent abstract socket is the one Xlib takes";
    EXPECT_EQ(server.Taken(), 0);
    silent.Close();

    // Nothing bound at the abstract name: the file is taken.
    EXPECT_TRUE(Answers("unix:" + std::to_string(number)));
    EXPECT_EQ(server.Taken(), 1);
}

// The X11 connection set-up, as the protocol writes it: byte order 'l',
// protocol 11.0, the authorisation's name and data, each padded to words.
std::string XSetUp(const std::string& name, const std::string& data)
{
    std::string r = {'l', 0, 11, 0, 0, 0, static_cast<char>(name.size()), 0, static_cast<char>(data.size()), 0, 0, 0};
    r += name;
    r.resize((r.size() + 3) / 4 * 4, '\0');
    r += data;
    r.resize((r.size() + 3) / 4 * 4, '\0');
    return r;
}

// An entry of a cookie file: the family, then the address, the display
// number, the name and the data, each after its big-endian length.
std::string XauthEntry(unsigned family, const std::string& address, const std::string& number,
                       const std::string& name, const std::string& data)
{
    auto counted = [](const std::string& s) {
        return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)} + s;
    };
    return std::string{static_cast<char>(family >> 8), static_cast<char>(family & 0xFF)} + counted(address) +
           counted(number) + counted(name) + counted(data);
}

// The set-up carries the cookie Xlib would send: the first
// MIT-MAGIC-COOKIE-1 entry for this host (or any host) and the display's
// number (or any number), from XAUTHORITY, else ~/.Xauthority.
TEST_F(DisplayCheckTest, TheSetUpCarriesTheCookieXlibWouldSend)
{
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string mit = "MIT-MAGIC-COOKIE-1";
    const std::string cookie = "0123456789abcdef";
    const std::string other = "fedcba9876543210";
    constexpr unsigned kLocal = 256, kWild = 65535, kInternet = 0;
    enum Number { kAny, kThis, kAnother };
    struct Entry {
        unsigned family;
        std::string address;
        Number number;
        std::string name, data;
    };
    enum Where { kXauthority, kHome, kFifo };
    const std::string loopback("\x7f\x00\x00\x01", 4);
    const struct {
        const char* name;
        Where where;
        std::vector<Entry> entries;
        size_t cut;        // the file's length, when it ends early
        std::string sent;  // the cookie in the set-up, "" none
    } cases[] = {
        {"this_host", kXauthority, {{kLocal, host, kThis, mit, cookie}}, 0, cookie},
        {"from_home", kHome, {{kLocal, host, kThis, mit, cookie}}, 0, cookie},
        {"any_host_any_number", kXauthority, {{kWild, "", kAny, mit, cookie}}, 0, cookie},
        {"other_host", kXauthority, {{kLocal, "elsewhere", kThis, mit, cookie}}, 0, ""},
        {"other_number", kXauthority, {{kLocal, host, kAnother, mit, cookie}}, 0, ""},
        {"by_address", kXauthority, {{kInternet, loopback, kThis, mit, cookie}}, 0, ""},
        {"another_kind_first",
         kXauthority,
         {{kLocal, host, kThis, "XDM-AUTHORIZATION-1", other}, {kLocal, host, kThis, mit, cookie}},
         0,
         cookie},
        {"the_first_that_fits",
         kXauthority,
         {{kLocal, host, kAnother, mit, other}, {kLocal, host, kThis, mit, cookie}, {kWild, "", kAny, mit, other}},
         0,
         cookie},
        {"cut_short", kXauthority, {{kLocal, host, kThis, mit, cookie}}, 30, ""},
        // A FIFO is not read (it would hold the check): no cookie, and the
        // server that takes the client without one still counts.
        {"fifo", kFifo, {}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testdisplay::DisplaySocket display(testdisplay::Peer::kAnswers, testdisplay::XAcceptance());
        int number = -1;
        ASSERT_TRUE(display.Display(testdisplay::DisplaySocket::At::kAbstract, &number));
        std::string text;
        for (const Entry& e : c.entries) {
            const std::string n = e.number == kAny ? "" : std::to_string(e.number == kThis ? number : number + 1);
            text += XauthEntry(e.family, e.address, n, e.name, e.data);
        }
        if (c.cut) text.resize(c.cut);
        const std::string file = c.where == kHome ? dir_ + "/.Xauthority" : Path(std::string(c.name) + ".xauth");
        if (c.where == kFifo)
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        else
            std::ofstream(file, std::ios::binary) << text;
        if (c.where == kHome)
            unsetenv("XAUTHORITY");
        else
            setenv("XAUTHORITY", file.c_str(), 1);
        EXPECT_TRUE(Answers(":" + std::to_string(number)));
        const std::vector<std::string> requests = display.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0], c.sent.empty() ? XSetUp("", "") : XSetUp(mit, c.sent));
        unlink(file.c_str());
    }
}

// A real X server answers the set-up as sent.
TEST_F(DisplayCheckTest, AnXServerOfItsOwnAnswers)
{
    testx::Xserver x;
    ASSERT_TRUE(x.Start(testx::kAnyNumber));
    EXPECT_TRUE(Answers(x.Name()));
}

// A real X server that asks for a cookie takes the caller only with it: a
// cookie file that holds another cookie (a stale one, after su) or none at
// all (XAUTHORITY naming the wrong file) is refused, and the display then
// does not count.
TEST_F(DisplayCheckTest, AnXServerThatWantsACookieCountsOnlyWithIt)
{
    const std::string mit = "MIT-MAGIC-COOKIE-1";
    const std::string cookie = "0123456789abcdef", stale = "fedcba9876543210";
    const std::string right = Path("right.xauth"), wrong = Path("stale.xauth");
    constexpr unsigned kWild = 65535;
    std::ofstream(right, std::ios::binary) << XauthEntry(kWild, "", "", mit, cookie);
    std::ofstream(wrong, std::ios::binary) << XauthEntry(kWild, "", "", mit, stale);
    testx::Xserver x;
    x.authFile = right;
    ASSERT_TRUE(x.Start(testx::kAnyNumber));
    const struct {
        const char* name;
        std::string xauthority;
        bool answers;
    } cases[] = {
        {"its_cookie", right, true},
        {"a_stale_cookie", wrong, false},
        {"no_cookie_file", Path("missing.xauth"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("XAUTHORITY", c.xauthority.c_str(), 1);  // each case asks afresh
        EXPECT_EQ(Answers(x.Name()), c.answers);
    }
}

TEST_F(UiClientTest, ATokenuiThatEndedBetweenRequestsIsReplacedAtTheNextOne)
{
    UiClientInit(0, tableId_, nullptr);
    BlkUiContextTag ctx = Context();
    u8 pin[37];
    Script("0x10001 echo");
    ASSERT_EQ(UiReqVerifyPin(&ctx, 1, 1, pin), 0u);
    const std::vector<int> first = ServerPids();
    ASSERT_EQ(first.size(), 1u);
    kill(first[0], SIGKILL);
    for (int i = 0; i < 300 && Running(first[0]); ++i) usleep(10000);
    // The process that answered is gone: the next request starts another
    // at once and is answered, with no failed request in between.
    ASSERT_EQ(UiReqVerifyPin(&ctx, 1, 2, pin), 0u);
    EXPECT_EQ(PinText(pin), "pin2");
    const std::vector<int> second = ServerPids();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    EXPECT_EQ(UiProcessStartTime(static_cast<u32>(first[0])), 0u) << "an ended process has no start time";
    EXPECT_NE(UiProcessStartTime(static_cast<u32>(second[0])), 0u);
}

TEST_F(UiClientTest, NoProxyAnswers)
{
    tagBlkUiParam r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(UiProxyOpen(&r), 1u);
    EXPECT_EQ(UiProxyRequest(&r), 0u);
    EXPECT_EQ(UiProxyGetStatus(&r, 0), 0u);
    EXPECT_EQ(UiProxyUpdate(&r), 0u);
    EXPECT_EQ(UiProxyOpen(nullptr), 0u);
    u32 result = 0;
    EXPECT_EQ(UiProxyRun(&r, nullptr, nullptr, &result), 0xE0603004u);
}

// A proxy built with its type is the proxy Init would have made of a fresh
// one: the in-process types answer nothing, the inter-process type has its
// client (named for the table) and is live at once, without starting
// tokenui; without a name it has none.
TEST_F(UiClientTest, ProxyBuiltWithItsTypeIsBroughtUpAtOnce)
{
    struct Case {
        u32 type;
        const char* name;
        bool client;
        bool status;  // a record opened but not sent: answered without a word to tokenui
    };
    const Case cases[] = {
        {kUiProxyInner, "5A", false, false},
        {kUiProxyOuter, "5A", false, false},
        {kUiProxyInterProcess, "5A", true, true},
        {kUiProxyInterProcess, nullptr, false, false},
        {7, "5A", true, true},  // any other type is inter-process too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        CUIProxy built(c.type, c.name, nullptr);
        CUIProxy initialised;
        initialised.Init(c.type, c.name, nullptr);
        for (CUIProxy* p : {&built, &initialised}) {
            CUIManagementClient* client = p->InterProcess()->Client();
            EXPECT_EQ(client != nullptr, c.client);
            if (client) {
                EXPECT_EQ(std::string(client->MainChannelName()).rfind("5A", 0), 0u);
            }
            tagBlkUiParam r;
            memset(&r, 0, sizeof r);
            r.status = UI_STATUS_READY;
            EXPECT_EQ(p->UiGetStatus(&r, 0), c.status);
        }
    }
    EXPECT_TRUE(StubPids().empty()) << "bringing a proxy up starts no tokenui";
}

TEST_F(UiClientTest, StartsOnDemandAndAnswersPin)
{
    EXPECT_FALSE(UiIsServerRunning(MainName().c_str()));
    Script("0x10001 echo");
    // The library's start reaches no tokenui: the first dialog starts it.
    // The stand-in's environment tells which of the two launched it.
    setenv("UI_CLIENT_TEST_PHASE", "start", 1);
    UiClientInit(0, tableId_, nullptr);
    setenv("UI_CLIENT_TEST_PHASE", "dialog", 1);
    BlkUiContextTag ctx = Context();
    u8 pin[37];
    memset(pin, 0, sizeof pin);
    ASSERT_EQ(UiReqVerifyPin(&ctx, 1, 4321, pin), 0u);
    unsetenv("UI_CLIENT_TEST_PHASE");
    EXPECT_EQ(PinText(pin), "pin4321");
    EXPECT_TRUE(UiIsServerRunning(MainName().c_str()));
    ASSERT_EQ(StubPids().size(), 1u);
    const std::string env = ProcFile(StubPids()[0], "environ");
    EXPECT_NE(env.find(std::string("UI_CLIENT_TEST_PHASE=dialog") + '\0'), std::string::npos)
        << "started by the first dialog, not by the library's start";
    // The same channel name under other settings (another IPC directory) is
    // another tokenui's to serve.
    const std::string mine = getenv("TOKENP11_SETTINGS");
    setenv("TOKENP11_SETTINGS", (dir_ + "/other-settings").c_str(), 1);
    EXPECT_FALSE(UiIsServerRunning(MainName().c_str()));
    setenv("TOKENP11_SETTINGS", mine.c_str(), 1);
    // A second start decision finds it running and starts nothing.
    EXPECT_TRUE(UiProxyClient()->StartUI());
    usleep(200 * 1000);
    EXPECT_EQ(StubPids().size(), 1u);
}

TEST_F(UiClientTest, DialogOutcomes)
{
    UiClientInit(0, tableId_, nullptr);
    BlkUiContextTag ctx = Context();
    u8 a[37], b[37], label[69];
    struct Case {
        const char* script;
        u32 rc;
        const char* pin;
    } cases[] = {
        {"0x10001 cancel", 0xE0603007, nullptr},
        {"0x10001 pin 000000", 0, "000000"},  // a wrong PIN goes to the card as typed
        {"0x10001 badlen", 0xE0600004, nullptr},
        {"0x10001 status 8", 0xE0603014, nullptr},
        {"0x10001 status 4", 0xE060300A, nullptr},
        {"0x10001 notserved", 0xE060300A, nullptr},
    };
    // tokenui runs and this thread's session is open; every outcome is then
    // the answer to one request, sent once, with no pause to retry it.
    Script("0x10001 echo");
    ASSERT_EQ(UiReqVerifyPin(&ctx, 2, 1, a), 0u);
    Pauses pauses;
    for (const Case& c : cases) {
        Script(c.script);
        memset(a, 0x55, sizeof a);
        const size_t sent = Captures("10001-").size();
        EXPECT_EQ(UiReqVerifyPin(&ctx, 2, 1, a), c.rc) << c.script;
        EXPECT_EQ(Captures("10001-").size(), sent + 1) << c.script;
        EXPECT_EQ(pauses.Count(), 0u) << c.script;
        if (c.pin) EXPECT_EQ(PinText(a), c.pin);
        else EXPECT_EQ(a[0], 0x55) << "nothing copied out on failure: " << c.script;
    }
    EXPECT_EQ(LogLines("start ").size(), 1u) << "one session heard every outcome";
    EXPECT_EQ(StubPids().size(), 1u) << "no tokenui was started again";

    Script("0x10005 pins 111111 222222\n0x10007 pins 87654321 333333\n0x10008 label MyToken 444444\n"
           "0x10002 pin 555555");
    ASSERT_EQ(UiReqChangePin(&ctx, 1, a, b), 0u);
    EXPECT_EQ(PinText(a), "111111");
    EXPECT_EQ(PinText(b), "222222");
    ASSERT_EQ(UiReqUnblockPin(&ctx, a, b), 0u);
    EXPECT_EQ(PinText(a), "87654321");
    EXPECT_EQ(PinText(b), "333333");
    ASSERT_EQ(UiReqChangeLabelWithPin(&ctx, a, label), 0u);
    EXPECT_STREQ(reinterpret_cast<char*>(label), "MyToken");
    EXPECT_EQ(PinText(a), "444444");
    memset(label, 0, sizeof label);
    ASSERT_EQ(UiReqChangeLabel(&ctx, label), 0u);
    EXPECT_STREQ(reinterpret_cast<char*>(label), "MyToken") << "the label field is read without a PIN";
    ASSERT_EQ(UiReqNewPin(&ctx, a), 0u);
    EXPECT_EQ(PinText(a), "555555");
}

TEST_F(UiClientTest, AnswersFromOtherProcessesAreBounded)
{
    UiClientInit(0, tableId_, nullptr);
    BlkUiContextTag ctx = Context();
    u8 pin[37], label[69];
    memset(label, 0x55, sizeof label);
    Script("0x10008 badlen");
    EXPECT_EQ(UiReqChangeLabel(&ctx, label), 0xE0600004u);
    EXPECT_EQ(label[0], 0x55);

    // Token selection: the chosen line comes back at 2048, at most 260 bytes.
    u8 select[2308] = {};
    memcpy(select, "Token A\0Token B\0", 16);
    Script("0x10009 select Token_B");
    ASSERT_EQ(UiReqSelectToken(select), 0u);
    EXPECT_STREQ(reinterpret_cast<char*>(select + 2048), "Token_B");
    Script("0x10009 select " + std::string(400, 'L'));
    ASSERT_EQ(UiReqSelectToken(select), 0u);
    EXPECT_EQ(strlen(reinterpret_cast<char*>(select + 2048)), 259u);
    Script("0x10009 cancel\n0x1000A cancel");
    EXPECT_EQ(UiReqSelectToken(select), 0xE0603007u);
    EXPECT_EQ(UiReqSetLanguage(1), 0xE0603007u);

    // Remote unblock: the data length is checked against its field and the
    // caller's buffer before anything is copied.
    u8 data[100];
    struct Case {
        const char* script;
        u32 capacity, rc, length;
    } cases[] = {
        {"0x1000C remote 64 246810", 100, 0, 64},
        {"0x1000C remote 101 246810", 100, 0xE0600005, 101},
        {"0x1000C remote 2049 246810", 100, 0xE0600004, 100},
        {"0x1000C remote 0 246810", 0, 0, 0},
    };
    for (const Case& c : cases) {
        Script(c.script);
        memset(data, 0, sizeof data);
        memset(pin, 0, sizeof pin);
        u32 length = c.capacity;
        EXPECT_EQ(UiReqRemoteUnblock(&ctx, pin, c.capacity ? data : nullptr, &length), c.rc) << c.script;
        EXPECT_EQ(length, c.length) << c.script;
        if (c.rc == 0) {
            EXPECT_EQ(PinText(pin), "246810");
            if (c.length) {
                EXPECT_EQ(data[c.length - 1], 'd');
            }
        } else {
            EXPECT_EQ(pin[0], 0) << "nothing copied on failure";
        }
    }
}

TEST_F(UiClientTest, PromptAnswers)
{
    UiClientInit(0, tableId_, nullptr);
    BlkUiContextTag ctx = Context();
    u8 message[1040] = {};
    const std::pair<const char*, u32> cases[] = {
        {"0x10003 choose 0", 0x60600001}, {"0x10003 choose 1", 0x60600002}, {"0x10003 choose 2", 0x60600003},
        {"0x10003 choose 3", 0x60600004}, {"0x10003 choose 4", 0x60600001}, {"0x10003 cancel", 0x60600003},
    };
    for (const auto& c : cases) {
        Script(c.first);
        EXPECT_EQ(UiReqPrompt(&ctx, message), c.second) << c.first;
    }
}

TEST_F(UiClientTest, EightThreadsAtOnceEachInItsOwnSession)
{
    // Each request is answered only once the requests of all eight threads
    // wait in the stand-in together: requests served one after another
    // would never get their answers (a hang the test's own time-out catches).
    Script("0x10001 together=8 echo");
    UiClientInit(0, tableId_, nullptr);
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::vector<std::string> got(kThreads * 2);
    std::vector<u32> tids(kThreads);
    std::vector<u32> rcs(kThreads * 2, 1);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            tids[i] = UiCurrentThreadId();
            BlkUiContextTag ctx = Context();
            for (int k = 0; k < 2; ++k) {
                u8 pin[37] = {};
                const u32 value = 1000 * (k + 1) + i;
                rcs[2 * i + k] = UiReqVerifyPin(&ctx, 1, value, pin);
                got[2 * i + k] = reinterpret_cast<char*>(pin);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(rcs[2 * i + k], 0u);
            EXPECT_EQ(got[2 * i + k], "pin" + std::to_string(1000 * (k + 1) + i));
        }
    }
    // One session per thread, reused for its second request.
    std::map<u32, int> starts;
    for (const std::string& s : LogLines("start ")) ++starts[static_cast<u32>(strtoul(s.c_str(), nullptr, 10))];
    EXPECT_EQ(starts.size(), static_cast<size_t>(kThreads));
    for (u32 tid : tids) EXPECT_EQ(starts[tid], 1) << tid;
}

// tokenui gone after a request reached it and before it answered, in either
// dialog mode: the request notices the dead server and fails at once (nothing
// retried, no tokenui started for it), and the next request starts tokenui
// again.  One that never noticed would wait for good, which the test's own
// time-out catches: in dialog mode 1 the record still read "ready to send",
// and a poll of a dialog that never started never ended.
TEST_F(UiClientTest, KilledTokenuiFailsTheRequestAndIsStartedAgain)
{
    UiClientInit(0, tableId_, nullptr);
    u8 pin[37];
    u32 value = 1;
    BlkUiContextTag first = Context();
    Script("0x10001 echo");
    ASSERT_EQ(UiReqVerifyPin(&first, 1, value, pin), 0u);
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        BlkUiContextTag ctx = Context(mode);
        const size_t started = StubPids().size();
        Script("0x10001 die");
        {
            Pauses pauses;
            EXPECT_EQ(UiReqVerifyPin(&ctx, 1, ++value, pin), 0xE060300Au);
            EXPECT_EQ(pauses.Count(), 0u) << "the request was retried";
            EXPECT_EQ(StubPids().size(), started);
        }
        Script("0x10001 echo");
        ASSERT_EQ(UiReqVerifyPin(&ctx, 1, ++value, pin), 0u);
        EXPECT_EQ(PinText(pin), "pin" + std::to_string(value));
        EXPECT_EQ(StubPids().size(), started + 1);
    }
}

// tokenui killed from outside while a dialog-mode-1 request is being polled.
TEST_F(UiClientTest, KilledWhilePolledFailsTheRequest)
{
    UiClientInit(0, tableId_, nullptr);
    BlkUiContextTag ctx = Context(1);
    u8 pin[37];
    Script("0x10001 delay=60000 pin 1234");
    Pauses pauses;
    size_t pausesBeforeTheKill = 0;
    std::thread killer([&] {
        // Once the dialog runs: its request has reached the stand-in.
        while (Captures("10001-").empty()) usleep(10 * 1000);
        pausesBeforeTheKill = pauses.Count();
        for (int pid : ServerPids()) kill(pid, SIGKILL);
    });
    EXPECT_EQ(UiReqVerifyPin(&ctx, 1, 1, pin), 0xE060300Au);
    killer.join();
    // A poll noticed the kill, long before the dialog's minute: nothing was
    // retried or started again after it.
    EXPECT_EQ(pauses.Count(), pausesBeforeTheKill);
    EXPECT_EQ(StubPids().size(), 1u);
}

// A tokenui that starts but never opens its channel (it ends at once, as one
// does that cannot open its display) is waited for, within a bound.
TEST_F(UiClientTest, AProgramThatNeverServesFailsWithinTheRetryBudget)
{
    const std::string quits = dir_ + "/quits";
    std::ofstream(quits) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(chmod(quits.c_str(), 0700), 0);
    WriteSettings(quits);
    UiClientInit(0, tableId_, nullptr);
    BlkUiContextTag ctx = Context();
    u8 pin[37];
    Pauses pauses;
    EXPECT_EQ(UiReqVerifyPin(&ctx, 1, 1, pin), 0xE060300Au);
    // The budget: the start wait (5 s by default) in short steps, the last
    // begun before its end, then 10 tries 500 ms apart.  Endless tries would
    // hang, which the test's own time-out catches.
    EXPECT_GE(pauses.TotalMs(), 10u * 500) << "the tries after the start wait";
    EXPECT_LE(pauses.TotalMs(), 5000u + 100 + 10 * 500);
}

// ---- the semaphore sets of the channels ---------------------------------------------------

// The key records of the channels' events in the IPC directory.
std::vector<std::string> KeyRecords(const std::string& ipcDir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(ipcDir.c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, "sem.", 4) == 0) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Waits (for the stand-in to notice its clients ended) until at most n key
// records are left; the records left then.
std::vector<std::string> AwaitKeyRecordsAtMost(const std::string& ipcDir, size_t n)
{
    std::vector<std::string> names = KeyRecords(ipcDir);
    for (int i = 0; i < 3000 && names.size() > n; ++i) {
        usleep(10 * 1000);
        names = KeyRecords(ipcDir);
    }
    return names;
}

// Each dialog is a process of its own with a session of its own (three
// events).  A session's sets and records go when it ends: what stays while
// tokenui runs is its main channel's three, and nothing once it has ended.
TEST_F(UiClientTest, DialogsLeaveNoKeyRecordsBehind)
{
    Script("0x10001 echo");
    char table[16];
    snprintf(table, sizeof table, "%X", tableId_);
    const std::string client = std::string(TOKENP11_BINARY_DIR) + "/tools/uiclient/uiclient";
    constexpr int kDialogs = 10;
    for (int i = 0; i < kDialogs; ++i) {
        std::string out;
        ASSERT_EQ(testspawn::Run({client, table, "0x10001"}, &out), 0) << "dialog " << i << ": " << out;
    }
    EXPECT_EQ(LogLines("start ").size(), static_cast<size_t>(kDialogs)) << "a session per dialog";
    const std::vector<std::string> left = AwaitKeyRecordsAtMost(dir_ + "/ipc", 3);
    ASSERT_EQ(left.size(), 3u) << "the main channel's events while tokenui runs";
    for (const std::string& name : left) EXPECT_EQ(name.rfind("sem." + MainName() + "_Event_", 0), 0u) << name;
    StopStubs();
    EXPECT_TRUE(AwaitKeyRecordsAtMost(dir_ + "/ipc", 0).empty()) << "nothing once tokenui has ended";
}

using semtest::TableFull;

// With no set to be had no session can be made: a request that needs one
// fails at once, with nothing started and no session asked of a running
// tokenui.  A session already open needs no new set and goes on.
TEST_F(UiClientTest, NoSemaphoreSetToBeHadFailsANewSessionAtOnce)
{
    UiClientInit(0, tableId_, nullptr);
    BlkUiContextTag ctx = Context();
    u8 pin[37];
    Script("0x10001 echo");
    {
        TableFull full;
        EXPECT_EQ(UiReqVerifyPin(&ctx, 1, 1, pin), 0xE060300Au);
        EXPECT_TRUE(StubPids().empty()) << "no tokenui was started";
        EXPECT_TRUE(ServerPids().empty());
    }
    ASSERT_EQ(UiReqVerifyPin(&ctx, 1, 2, pin), 0u) << "sets to be had again: the dialog comes";
    EXPECT_EQ(PinText(pin), "pin2");
    ASSERT_EQ(LogLines("start ").size(), 1u);
    {
        TableFull full;
        EXPECT_EQ(UiReqVerifyPin(&ctx, 1, 3, pin), 0u) << "this thread's session goes on";
        EXPECT_EQ(PinText(pin), "pin3");
        u32 rc = 0;
        std::thread([&] { rc = UiReqVerifyPin(&ctx, 1, 4, pin); }).join();
        EXPECT_EQ(rc, 0xE060300Au) << "another thread needs a session of its own";
        EXPECT_EQ(LogLines("start ").size(), 1u) << "none was asked of tokenui";
        EXPECT_EQ(StubPids().size(), 1u);
    }
}

// A tokenui that opens its channel only after the library's own wait (the
// look for the channel and the session tries, about 10 s) has run out is
// still answered when the start wait setting covers its start.
TEST_F(UiClientTest, TheStartWaitSettingCoversASlowStart)
{
    const std::string slow = dir_ + "/slow-tokenui";
    std::ofstream(slow) << "#!/bin/bash\nsleep 12\nexec -a tokenui " << kStub << " \"$@\"\n";
    ASSERT_EQ(chmod(slow.c_str(), 0700), 0);
    WriteSettings(slow);
    std::ofstream(dir_ + "/settings", std::ios::app) << uistubtest::kStartWaitSetting;
    QvSettingsReload();
    UiClientInit(0, tableId_, nullptr);
    BlkUiContextTag ctx = Context();
    u8 pin[37];
    Script("0x10001 echo");
    ASSERT_EQ(UiReqVerifyPin(&ctx, 1, 7, pin), 0u);
    EXPECT_EQ(PinText(pin), "pin7");
    EXPECT_EQ(StubPids().size(), 1u);
}

// Only an absolute path of a regular executable file is started: a relative
// path, a FIFO, a directory, a device and a missing file are a tokenui that
// is not there, nothing is run for them, and a dialog fails at once, with
// no wait for a tokenui that cannot come.
TEST_F(UiClientTest, OnlyARegularProgramIsEverStarted)
{
    const std::string fifo = dir_ + "/fifo", subdir = dir_ + "/sub";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
    for (const std::string& program :
         {std::string("uistub"), fifo, subdir, std::string("/dev/null"), dir_ + "/missing"}) {
        WriteSettings(program);
        CUIManagementClient c;
        ASSERT_TRUE(c.Init("7", nullptr));
        EXPECT_FALSE(c.StartUI()) << program;
        EXPECT_FALSE(UiProgramRunnable()) << program;
        tagBlkUiParam record;
        memset(&record, 0, sizeof record);
        record.sessionId = UiCurrentThreadId();
        Pauses pauses;
        EXPECT_FALSE(c.UiOpen(&record)) << program;
        EXPECT_EQ(record.status, static_cast<u32>(UI_STATUS_FAILED)) << program;
        EXPECT_EQ(pauses.Count(), 0u) << program << ": the dialog waited for a tokenui that cannot start";
    }
    WriteSettings(kStub);
    EXPECT_TRUE(UiProgramRunnable());
}

// The record on the wire, deciphered from its seed by python3's SHA-1 and
// the openssl command line.
TEST_F(UiClientTest, CapturedRecordDeciphersWithOpenssl)
{
    Script("0x10001 echo");
    UiClientInit(0, tableId_, nullptr);
    BlkUiContextTag ctx = Context();
    memset(ctx.text, 'T', sizeof ctx.text);
    ctx.textLength = 512;
    u8 pin[37];
    ASSERT_EQ(UiReqVerifyPin(&ctx, 2, 0xCAFE, pin), 0u);
    const std::vector<std::string> files = Captures("10001-");
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0], std::ios::binary);
    std::vector<u8> rec((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(rec.size(), 4096u);
    auto get32 = [&](u32 off) {
        u32 v;
        memcpy(&v, &rec[off], 4);
        return v;
    };
    EXPECT_EQ(get32(4), 0x10001u);
    EXPECT_EQ(get32(12), get32(16));
    EXPECT_EQ(get32(20), 1u);
    EXPECT_EQ(get32(296), 1u) << "enciphered";
    EXPECT_EQ(get32(40), 17u) << "authentication blob";
    EXPECT_EQ(get32(44), 16u);
    u16 textLen;
    memcpy(&textLen, &rec[3582], 2);
    EXPECT_EQ(textLen, 512);
    EXPECT_EQ(rec[3584], 'T');
    EXPECT_EQ(rec[4095], 'T');
    {
        std::ofstream p(dir_ + "/payload", std::ios::binary);
        p.write(reinterpret_cast<const char*>(&rec[312]), 3104);
    }
    const std::string key = UiTest::PythonDeriveKey(UiTest::Hex(&rec[24], 16));
    ASSERT_EQ(key.size(), 48u);
    UiTest::Run("openssl enc -d -des-ede3 -nopad -K " + key + " -in " + dir_ + "/payload -out " + dir_ + "/plain");
    std::ifstream pin_(dir_ + "/plain", std::ios::binary);
    std::vector<u8> plain((std::istreambuf_iterator<char>(pin_)), std::istreambuf_iterator<char>());
    ASSERT_EQ(plain.size(), 3104u);
    auto p32 = [&](u32 off) {
        u32 v;
        memcpy(&v, &plain[off - 312], 4);
        return v;
    };
    EXPECT_EQ(p32(312), 8u) << "SO minimum";
    EXPECT_EQ(p32(316), 32u) << "SO maximum";
    EXPECT_EQ(p32(357), 0xCAFEu);
    EXPECT_EQ(p32(361), 2u);
}

TEST_F(UiClientTest, TextLimits)
{
    UiClientInit(0, tableId_, nullptr);
    BlkUiContextTag ctx = Context();
    ctx.textLength = 513;
    u8 pin[37];
    EXPECT_EQ(UiReqVerifyPin(&ctx, 1, 1, pin), 0xE0600004u);
    EXPECT_TRUE(Captures("10001-").empty()) << "nothing sent";
}

std::atomic<int> g_deviceLooks{0};

TEST_F(UiClientTest, DialogModeOnePollsUntilTheEnd)
{
    UiClientInit(0, tableId_, nullptr);
    BlkUiContextTag ctx = Context(1);
    u8 pin[37];
    Script("0x10001 delay=300 pin 121212");
    auto t0 = Clock::now();
    ASSERT_EQ(UiReqVerifyPin(&ctx, 1, 1, pin), 0u);
    EXPECT_GE(MsSince(t0), 300);
    EXPECT_EQ(PinText(pin), "121212");
    Script("0x10001 delay=200 cancel");
    EXPECT_EQ(UiReqVerifyPin(&ctx, 1, 1, pin), 0xE0603007u);
    // The device pulled while the dialog shows: the wait ends at the first
    // look that finds it gone, not with the dialog's minute.
    Script("0x10001 delay=60000 ok");
    g_deviceLooks = 0;
    UiSetDevStateProc([](u32, u32* state) -> u32 {
        ++g_deviceLooks;
        *state = 8;
        return 0;
    });
    EXPECT_EQ(UiReqVerifyPin(&ctx, 1, 1, pin), 0xE0603007u);
    EXPECT_EQ(g_deviceLooks.load(), 1);
}

TEST_F(UiClientTest, KeptOpenDialogs)
{
    UiClientInit(0, tableId_, nullptr);
    BlkUiContextTag ctx = Context(1);
    u8 payload[3104] = {1, 2, 3};
    tagBlkUiParam* confirm = nullptr;
    ASSERT_EQ(UiReqOpenConfirm(&ctx, payload, &confirm), 0u);
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->status, 3u);
    EXPECT_EQ(confirm->sessionId, UiCurrentThreadId());
    EXPECT_EQ(UiReqPollStatus(confirm, 0), 0u) << "opened, not yet sent";
    Script("0x10004 delay=100 ok");
    EXPECT_EQ(UiReqUpdateConfirm(confirm, payload), 0u);
    EXPECT_EQ(confirm->status, 4u);
    EXPECT_EQ(UiReqClose(&confirm), 0u);
    EXPECT_EQ(confirm, nullptr);

    // Progress dialogs get sessions of their own, apart from the thread's.
    const u8 value[4] = {50, 0, 0, 0};
    tagBlkUiParam* p1 = nullptr;
    tagBlkUiParam* p2 = nullptr;
    ASSERT_EQ(UiReqOpenKeygenProgress(&ctx, value, &p1), 0u);
    ASSERT_EQ(UiReqOpenKeygenProgress(&ctx, value, &p2), 0u);
    EXPECT_EQ(p1->sessionId, p2->sessionId) << "one progress session per thread";
    EXPECT_EQ(p1->sessionId, p1->threadId);
    EXPECT_NE(p1->sessionId, UiCurrentThreadId());
    EXPECT_NE(p1->sessionId, UiCurrentThreadId() + 1);
    EXPECT_EQ(UiGet32(p1, 312), 50u);
    u32 otherThreads = 0;
    std::thread([&] {
        tagBlkUiParam* p3 = nullptr;
        ASSERT_EQ(UiReqOpenKeygenProgress(&ctx, value, &p3), 0u);
        otherThreads = p3->sessionId;
        EXPECT_EQ(UiReqCloseKeygenProgress(&p3), 0u);
    }).join();
    EXPECT_NE(otherThreads, p1->sessionId) << "another thread's progress runs in its own session";
    EXPECT_EQ(UiReqCloseKeygenProgress(&p1), 0u);
    EXPECT_EQ(UiReqCloseKeygenProgress(&p2), 0u);
    EXPECT_EQ(p1, nullptr);

    tagBlkUiParam* allOnes = reinterpret_cast<tagBlkUiParam*>(~static_cast<uintptr_t>(0));
    EXPECT_EQ(UiReqClose(&allOnes), 0xE0603005u);
    tagBlkUiParam* none = nullptr;
    EXPECT_EQ(UiReqClose(&none), 0xE0603005u);
}

TEST_F(UiClientTest, UiSwitchedOff)
{
    UiClientInit(1, tableId_, nullptr);
    BlkUiContextTag ctx = Context();
    u8 pin[37];
    EXPECT_EQ(UiReqVerifyPin(&ctx, 1, 1, pin), 0xE0FFFFFFu);
    EXPECT_EQ(UiReqSetLanguage(1), 0u);
    u8 payload[3104] = {};
    tagBlkUiParam* r = reinterpret_cast<tagBlkUiParam*>(0x1);
    EXPECT_EQ(UiReqOpenConfirm(&ctx, payload, &r), 0u);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(UiReqUpdateConfirm(r, payload), 0u);
    EXPECT_EQ(UiReqPollStatus(r, 0), 0u);
    const u8 value[4] = {50, 0, 0, 0};
    EXPECT_EQ(UiReqUpdateKeygenProgress(r, value), 0u);
    EXPECT_EQ(UiReqTerminate(r), 0u);
    EXPECT_EQ(UiReqClose(&r), 0u);
    usleep(100 * 1000);
    EXPECT_TRUE(StubPids().empty()) << "no tokenui when the UI is off";
}

TEST(UiRecords, HeaderWaitFlag)
{
    BlkUiContextTag ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.waitFlag = 1;
    ctx.dialogMode = 7;
    for (u32 n = 1; n <= 12; ++n) {
        tagBlkUiParam r;
        memset(&r, 0, sizeof r);
        ASSERT_EQ(UiReqInitHeader(n, &ctx, &r), 0u);
        EXPECT_EQ(r.requestType, 0x10000 + n);
        EXPECT_EQ(r.dialogMode, 7u);
        EXPECT_EQ(r.waitFlag, ((0x8F3u >> (n - 1)) & 1)) << n;
    }
    tagBlkUiParam r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(UiReqInitHeader(13, &ctx, &r), 0xE060300Au);
    EXPECT_EQ(UiReqInitHeader(0, &ctx, &r), 0xE060300Au);
    EXPECT_EQ(r.sessionId, UiCurrentThreadId());
    EXPECT_EQ(UiReqMapStatus(2), 0u);
    EXPECT_EQ(UiReqMapStatus(5), 0xE0603007u);
    EXPECT_EQ(UiReqMapStatus(8), 0xE0603014u);
    EXPECT_EQ(UiReqMapStatus(0), 0xE060300Au);
}

// Another user cannot reach the user's UI channel: the probe runs as
// nobody with the same settings, and as ourselves for contrast.
TEST_F(UiClientTest, AnotherUidCannotConnect)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    if (UiTest::Run("command -v setpriv").empty()) GTEST_SKIP() << "setpriv missing";
    UiClientInit(0, tableId_, nullptr);
    BlkUiContextTag ctx = Context();
    u8 pin[37];
    ASSERT_EQ(UiReqVerifyPin(&ctx, 1, 1, pin), 0u);
    // The probe binary and the settings, readable by nobody.
    chmod(dir_.c_str(), 0755);
    chmod((dir_ + "/settings").c_str(), 0644);
    UiTest::Run("cp " + kStub + " " + dir_ + "/probe && chmod 755 " + dir_ + "/probe");
    const std::string probe = dir_ + "/probe --probe " + MainName();
    const std::string env = "TOKENP11_SETTINGS=" + dir_ + "/settings ";
    EXPECT_EQ(system((env + probe).c_str()), 0) << "our own uid connects";
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const int rc = system((nobody + "env " + env + probe).c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_NE(WEXITSTATUS(rc), 0) << "nobody must not connect";
    // Nor read or write the channel's objects directly, without our code.
    std::string files;
    if (DIR* d = opendir((dir_ + "/ipc").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') files += " " + dir_ + "/ipc/" + e->d_name;
        closedir(d);
    }
    ASSERT_FALSE(files.empty());
    const std::string py =
        "import sys\n"
        "n=0\n"
        "for f in sys.argv[1:]:\n"
        "  try:\n"
        "    open(f,'rb').close(); n+=1\n"
        "  except OSError: pass\n"
        "print(n)\n";
    EXPECT_EQ(UiTest::Run(nobody + "/usr/bin/python3 -c \"" + py + "\"" + files), "0");
}


// ---- the records on the wire ----------------------------------------------------------------

// The record a builder sent, as the stand-in received it, deciphered from
// its own seed.
class UiWireTest : public UiClientTest {
protected:
    void ClearCaptures() { UiTest::Run("rm -f " + dir_ + "/cap/*"); }

    std::vector<u8> ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The only captured record of a type, with its payload deciphered.
    std::vector<u8> Sent(u32 type)
    {
        char prefix[16];
        snprintf(prefix, sizeof prefix, "%05X-", type);
        const std::vector<std::string> files = Captures(prefix);
        EXPECT_EQ(files.size(), 1u) << prefix;
        if (files.size() != 1) return {};
        std::vector<u8> rec = ReadFile(files[0]);
        EXPECT_EQ(rec.size(), 4096u);
        if (rec.size() != 4096) return {};
        u8 key[24];
        int keyLength = sizeof key;
        EXPECT_TRUE(SafeCommunication::TripleDes168GenKey(&rec[24], 16, key, keyLength));
        std::vector<u8> plain(3104);
        u32 len = 3104;
        EXPECT_EQ(QvSymmDecEcb(4, key, &rec[312], 3104, plain.data(), &len), 0u);
        std::copy(plain.begin(), plain.end(), rec.begin() + 312);
        return rec;
    }

    static u32 Get32(const std::vector<u8>& r, u32 off)
    {
        u32 v;
        memcpy(&v, &r[off], 4);
        return v;
    }

    static bool Zero(const std::vector<u8>& r, u32 from, u32 to)
    {
        for (u32 i = from; i < to; ++i)
            if (r[i] != 0) return false;
        return true;
    }
};

TEST_F(UiWireTest, EveryBuilderPutsItsFieldsAtTheirOffsets)
{
    UiClientInit(0, tableId_, nullptr);
    const BlkUiContextTag ctx = Context();
    u8 a[37], b[37], label[69], data[64];
    u8 message[1040];
    for (u32 i = 0; i < sizeof message; ++i) message[i] = static_cast<u8>(i * 13 + 1);
    u8 select[2308] = {};
    memcpy(select, "Token A\0Token B\0", 16);
    u32 dataLength = sizeof data;

    struct Case {
        const char* name;
        u32 type;
        u32 waitFlag;
        std::function<u32()> call;
        std::vector<std::pair<u32, u32>> words;  // offset, value
        u32 rc;
    };
    const std::vector<Case> cases = {
        {"verify user", 0x10001, 1, [&] { return UiReqVerifyPin(&ctx, 1, 77, a); },
         {{312, 6}, {316, 16}, {357, 77}, {361, 1}}, 0},
        {"verify SO", 0x10001, 1, [&] { return UiReqVerifyPin(&ctx, 2, 78, a); },
         {{312, 8}, {316, 32}, {357, 78}, {361, 2}}, 0},
        {"new PIN", 0x10002, 1, [&] { return UiReqNewPin(&ctx, a); }, {{312, 6}, {316, 16}, {361, 1}}, 0},
        {"prompt", 0x10003, 0, [&] { return UiReqPrompt(&ctx, message); }, {}, 0x60600001},
        {"change SO PIN", 0x10005, 1, [&] { return UiReqChangePin(&ctx, 2, a, b); },
         {{312, 2}, {316, 8}, {320, 32}}, 0},
        {"change PIN ex", 0x10006, 1, [&] { return UiReqChangePinEx(&ctx, 1, a, b); },
         {{312, 1}, {316, 6}, {320, 16}}, 0},
        {"unblock", 0x10007, 1, [&] { return UiReqUnblockPin(&ctx, a, b); },
         {{312, 6}, {316, 16}, {394, 8}, {398, 32}}, 0},
        {"label with PIN", 0x10008, 1, [&] { return UiReqChangeLabelWithPin(&ctx, a, label); },
         {{312, 6}, {316, 16}, {320, 1}, {324, 32}}, 0},
        {"label", 0x10008, 1, [&] { return UiReqChangeLabel(&ctx, label); },
         {{312, 0}, {316, 0}, {320, 1}, {324, 32}}, 0},
        {"select", 0x10009, 0, [&] { return UiReqSelectToken(select); }, {}, 0},
        {"language", 0x1000A, 0, [&] { return UiReqSetLanguage(2); }, {{312, 2}}, 0},
        {"remote unblock", 0x1000C, 1, [&] { return UiReqRemoteUnblock(&ctx, a, data, &dataLength); },
         {{316, 6}, {320, 16}}, 0xE060300A},  // not served by tokenui
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearCaptures();
        EXPECT_EQ(c.call(), c.rc);
        const std::vector<u8> r = Sent(c.type);
        if (r.empty()) continue;
        const bool zeroContext = c.type == 0x10009 || c.type == 0x1000A;
        EXPECT_EQ(Get32(r, 0), 0u) << "status";
        EXPECT_EQ(Get32(r, 4), c.type);
        EXPECT_EQ(Get32(r, 8), 0u) << "dialog mode";
        EXPECT_EQ(Get32(r, 12), UiCurrentThreadId()) << "session id";
        EXPECT_EQ(Get32(r, 16), UiCurrentThreadId()) << "thread id";
        EXPECT_EQ(Get32(r, 20), zeroContext ? 0u : c.waitFlag) << "wait flag";
        EXPECT_FALSE(Zero(r, 24, 40)) << "a fresh seed";
        EXPECT_EQ(Get32(r, 40), 17u);
        EXPECT_EQ(Get32(r, 44), 16u);
        EXPECT_EQ(Get32(r, 64), 34u);
        EXPECT_EQ(Get32(r, 68), 48u);
        EXPECT_TRUE(SafeCommunication::VerifyAuthenticationParam(&r[40], 80)) << "a fresh authentication blob";
        EXPECT_TRUE(Zero(r, 120, 296)) << "reserved";
        EXPECT_EQ(Get32(r, 296), 1u) << "enciphered";
        EXPECT_TRUE(Zero(r, 300, 312)) << "reserved";
        EXPECT_TRUE(Zero(r, 3416, 3582)) << "reserved";
        u16 textLength;
        memcpy(&textLength, &r[3582], 2);
        if (zeroContext) {
            EXPECT_EQ(textLength, 0);
        } else {
            EXPECT_EQ(textLength, 10);
            EXPECT_EQ(0, memcmp(&r[3584], "Token 0001", 10));
        }
        for (const auto& w : c.words) EXPECT_EQ(Get32(r, w.first), w.second) << "offset " << w.first;
        if (c.type == 0x10003) {
            EXPECT_EQ(0, memcmp(&r[312], message, sizeof message));
        }
        if (c.type == 0x10009) {
            EXPECT_EQ(0, memcmp(&r[312], select, sizeof select));
        }
    }
}

TEST_F(UiWireTest, SessionStartMessage)
{
    UiClientInit(0, tableId_, nullptr);
    const BlkUiContextTag ctx = Context();
    u8 pin[37];
    ClearCaptures();
    ASSERT_EQ(UiReqVerifyPin(&ctx, 1, 1, pin), 0u);
    const std::vector<std::string> files = Captures("main-");
    ASSERT_EQ(files.size(), 1u) << "one session start for the thread";
    const std::vector<u8> m = ReadFile(files[0]);
    ASSERT_EQ(m.size(), 1044u);
    EXPECT_EQ(Get32(m, 0), 1u) << "UI_SESSION_START";
    EXPECT_EQ(Get32(m, 4), 0u);
    EXPECT_EQ(Get32(m, 8), UiCurrentThreadId());
    EXPECT_TRUE(Zero(m, 12, 1036)) << "name and reserved bytes";
    EXPECT_EQ(Get32(m, 1036), 0u);
    EXPECT_EQ(Get32(m, 1040), static_cast<u32>(getpid()));
    // The second request of the thread reuses its session.
    ASSERT_EQ(UiReqVerifyPin(&ctx, 1, 2, pin), 0u);
    EXPECT_EQ(Captures("main-").size(), 1u);
}

// A kept-open progress dialog: the update carries the new value to tokenui
// in the dialog's own session, and the terminate ends it there without
// freeing the caller's record.
TEST_F(UiWireTest, KeygenProgressUpdateAndTerminate)
{
    UiClientInit(0, tableId_, nullptr);
    const BlkUiContextTag ctx = Context(1);
    const u8 start[4] = {10, 0, 0, 0}, later[4] = {75, 0, 0, 0};
    tagBlkUiParam* p = nullptr;
    ASSERT_EQ(UiReqOpenKeygenProgress(&ctx, start, &p), 0u);
    ASSERT_NE(p, nullptr);
    const u32 session = p->sessionId;
    Script("0x1000B delay=5000 ok");
    ClearCaptures();
    EXPECT_EQ(UiReqUpdateKeygenProgress(p, later), 0u);
    const std::vector<u8> r = Sent(0x1000B);
    if (!r.empty()) {
        EXPECT_EQ(Get32(r, 312), 75u) << "the new value";
        EXPECT_EQ(Get32(r, 8), 1u) << "dialog mode";
        EXPECT_EQ(Get32(r, 12), session);
    }
    EXPECT_EQ(UiReqUpdateKeygenProgress(p, nullptr), SLOT_ERR_PARAM);
    EXPECT_EQ(UiReqUpdateKeygenProgress(nullptr, later), SLOT_ERR_PARAM);

    EXPECT_EQ(UiReqTerminate(p), 0u);
    EXPECT_EQ(Captures("00002-").size(), 1u) << "one terminate on the wire";
    EXPECT_EQ(p->requestType, static_cast<u32>(UI_CTRL_TERMINATE));
    EXPECT_EQ(p->sessionId, session) << "the record stays the caller's";
    tagBlkUiParam* allOnes = reinterpret_cast<tagBlkUiParam*>(~static_cast<uintptr_t>(0));
    EXPECT_EQ(UiReqTerminate(allOnes), SLOT_ERR_RANGE);
    EXPECT_EQ(UiReqTerminate(nullptr), SLOT_ERR_RANGE);
    EXPECT_EQ(UiReqClose(&p), 0u);
    EXPECT_EQ(p, nullptr);
}

// The record as the captured bytes hold it, deciphered by the openssl
// command line with a key computed outside (python3's SHA-1) from its seed.
TEST_F(UiWireTest, CapturedAnswerFieldsDecipherWithOpenssl)
{
    Script("0x10005 pins 111111 222222");
    UiClientInit(0, tableId_, nullptr);
    const BlkUiContextTag ctx = Context();
    u8 a[37], b[37];
    ClearCaptures();
    ASSERT_EQ(UiReqChangePin(&ctx, 2, a, b), 0u);
    const std::vector<std::string> files = Captures("10005-");
    ASSERT_EQ(files.size(), 1u);
    const std::vector<u8> rec = ReadFile(files[0]);
    ASSERT_EQ(rec.size(), 4096u);
    const std::string key = UiTest::PythonDeriveKey(UiTest::Hex(&rec[24], 16));
    ASSERT_EQ(key.size(), 48u);
    UiTest::Run("dd if=" + files[0] + " of=" + dir_ + "/p bs=1 skip=312 count=3104 2>/dev/null");
    UiTest::Run("openssl enc -d -des-ede3 -nopad -K " + key + " -in " + dir_ + "/p -out " + dir_ + "/q");
    const std::vector<u8> plain = ReadFile(dir_ + "/q");
    ASSERT_EQ(plain.size(), 3104u);
    u32 v[3];
    memcpy(v, plain.data(), sizeof v);
    EXPECT_EQ(v[0], 2u);
    EXPECT_EQ(v[1], 8u);
    EXPECT_EQ(v[2], 32u);
    // What came back was the stand-in's enciphering, opened by the client.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a)), "111111");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b)), "222222");
}

// ---- how tokenui is started ----------------------------------------------------------------

TEST_F(UiClientTest, LaunchedProgramGetsNoneOfOurDescriptorsAndLeavesNoChild)
{
    const std::string marker = dir_ + "/marker";
    const int fd = open(marker.c_str(), O_RDWR | O_CREAT, 0600);  // deliberately inheritable
    ASSERT_GE(fd, 0);
    UiClientInit(0, tableId_, nullptr);
    BlkUiContextTag ctx = Context();
    u8 pin[37];
    ASSERT_EQ(UiReqVerifyPin(&ctx, 1, 1, pin), 0u);
    const std::vector<int> pids = ServerPids();
    ASSERT_EQ(pids.size(), 1u);
    const std::string proc = "/proc/" + std::to_string(pids[0]);
    for (const char* std : {"0", "1", "2"}) {
        char link[256] = {};
        ASSERT_GT(readlink((proc + "/fd/" + std).c_str(), link, sizeof link - 1), 0);
        EXPECT_STREQ(link, "/dev/null") << "descriptor " << std;
    }
    if (DIR* d = opendir((proc + "/fd").c_str())) {
        while (dirent* e = readdir(d)) {
            char link[512] = {};
            if (readlink((proc + "/fd/" + e->d_name).c_str(), link, sizeof link - 1) > 0) {
                EXPECT_NE(std::string(link), marker) << "descriptor " << e->d_name << " leaked";
            }
        }
        closedir(d);
    }
    close(fd);
    // Not our child, and no child of ours is left unreaped.
    const std::string statLine = ProcFile(pids[0], "stat");
    ASSERT_FALSE(statLine.empty());
    int ppid = 0;
    sscanf(statLine.c_str() + statLine.rfind(')') + 2, "%*c %d", &ppid);
    EXPECT_NE(ppid, getpid());
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(UiClientTest, StartsUnderAHostThatIgnoresChildren)
{
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &old);
    CUIManagementClient c;
    char name[16];
    snprintf(name, sizeof name, "%X", tableId_);
    ASSERT_TRUE(c.Init(name, nullptr));
    EXPECT_TRUE(c.StartUI());
    EXPECT_TRUE(c.ConnectMainRetry(10));
    sigaction(SIGCHLD, &old, nullptr);
}

TEST(UiDevice, AFailingStateQueryCountsAsPresent)
{
    UiSetDevStateProc(nullptr);
    EXPECT_TRUE(UiDevStillPresent(1)) << "no slot manager: the query fails";
    UiSetDevStateProc([](u32 slot, u32* state) -> u32 {
        *state = slot == 2 ? 8 : 1;
        return 0;
    });
    EXPECT_TRUE(UiDevStillPresent(1));
    EXPECT_FALSE(UiDevStillPresent(2));
    UiSetDevStateProc(nullptr);
}


// ---- the client's own edge cases --------------------------------------------------------------

TEST_F(UiClientTest, StatusOfAThreadWithoutSessionAndSeeds)
{
    Script("* ok");
    UiClientInit(0, tableId_, nullptr);
    CUIManagementClient* c = UiProxyClient();
    ASSERT_NE(c, nullptr);
    tagBlkUiParam r;
    memset(&r, 0, sizeof r);
    r.sessionId = 0x7FFFFFF0;  // no session has this id
    r.requestType = UI_REQ_CONFIRM;
    EXPECT_FALSE(c->UiGetStatus(&r, 0));
    EXPECT_EQ(r.status, 7u);
    r.status = 3;
    EXPECT_TRUE(c->UiGetStatus(&r, 0)) << "opened, not yet sent: nothing to ask";
    EXPECT_EQ(r.status, 3u);

    // A seed given by the caller is kept; a zero seed is replaced and the
    // caller's record carries the new one after the exchange.
    memset(&r, 0, sizeof r);
    r.sessionId = r.threadId = UiCurrentThreadId();
    r.requestType = UI_REQ_SET_LANGUAGE;
    for (int i = 0; i < 16; ++i) r.keySeed[i] = static_cast<u8>(0xC0 + i);
    u8 given[16];
    memcpy(given, r.keySeed, 16);
    ASSERT_EQ(UiProxyRequest(&r), 1u);
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(0, memcmp(r.keySeed, given, 16));
    EXPECT_EQ(r.encrypted, 0u) << "the answer is deciphered";
    memset(&r, 0, sizeof r);
    r.sessionId = r.threadId = UiCurrentThreadId();
    r.requestType = UI_REQ_SET_LANGUAGE;
    ASSERT_EQ(UiProxyRequest(&r), 1u);
    const u8 zero[16] = {};
    EXPECT_NE(0, memcmp(r.keySeed, zero, 16));
    // An answer "not served" leaves the record as sent.
    Script("* notserved");
    memset(&r, 0, sizeof r);
    r.sessionId = r.threadId = UiCurrentThreadId();
    r.requestType = UI_REQ_SET_LANGUAGE;
    UiPut32(&r, 312, 0xABCD);
    EXPECT_EQ(UiProxyRequest(&r), 0u);
    EXPECT_EQ(UiGet32(&r, 312), 0xABCDu);
    EXPECT_EQ(0, memcmp(r.keySeed, zero, 16));
}

// ---- step runners --------------------------------------------------------------------------------

struct StepLog {
    int calls = 0;
    int until = 3;  // the call that stops asking for more
    u32 fail = 0;
    std::vector<bool> sawRecord;
};

u32 CountingStep(u32, tagBlkUiParam* record, void* data, u32* length, u32* more)
{
    StepLog* log = static_cast<StepLog*>(data);
    ++log->calls;
    log->sawRecord.push_back(record != nullptr);
    if (log->fail && log->calls == log->until) return log->fail;
    *length += 10;
    *more = log->calls < log->until ? 1 : 0;
    return 0;
}

std::atomic<int> g_cancelCalls{0};
void CancelHook(u32) { ++g_cancelCalls; }

TEST(UiSteps, WithoutDialog)
{
    StepLog log;
    u32 length = 5;
    EXPECT_EQ(UiRunSteps(1, nullptr, nullptr, &log, &length), 0xE0603004u);
    EXPECT_EQ(UiRunSteps(1, nullptr, CountingStep, &log, &length), 0u);
    EXPECT_EQ(log.calls, 3);
    EXPECT_EQ(length, 15u) << "each call starts again from the caller's length; the last one counts";
    StepLog failing;
    failing.fail = 0xE0601234;
    failing.until = 2;
    length = 0;
    EXPECT_EQ(UiRunStepsNoDialog(1, nullptr, CountingStep, &failing, &length), 0xE0601234u);
    EXPECT_EQ(failing.calls, 2);
    EXPECT_EQ(length, 0u) << "a failed run leaves the length";
}

TEST_F(UiClientTest, StepsWhileTheConfirmationShows)
{
    UiClientInit(0, tableId_, nullptr);
    BlkUiContextTag ctx = Context(1);
    u8 payload[3104] = {};
    tagBlkUiParam* confirm = nullptr;
    Script("0x10004 delay=60000 ok");
    ASSERT_EQ(UiReqOpenConfirm(&ctx, payload, &confirm), 0u);
    ASSERT_EQ(UiReqUpdateConfirm(confirm, payload), 0u);
    StepLog log;
    u32 length = 1;
    EXPECT_EQ(UiReqRunSteps(1, confirm, CountingStep, CancelHook, &log, &length), 0u);
    EXPECT_EQ(log.calls, 3);
    EXPECT_EQ(length, 11u);
    for (bool saw : log.sawRecord) EXPECT_TRUE(saw);
    EXPECT_EQ(UiReqRunSteps(1, nullptr, CountingStep, CancelHook, &log, &length), 0xE0603004u);
    EXPECT_EQ(UiReqClose(&confirm), 0u);

    // The user cancels the dialog: the hook runs, the steps stop.
    Script("0x10004 delay=200 cancel");
    ASSERT_EQ(UiReqOpenConfirm(&ctx, payload, &confirm), 0u);
    ASSERT_EQ(UiReqUpdateConfirm(confirm, payload), 0u);
    StepLog forever;
    forever.until = 1 << 30;
    g_cancelCalls = 0;
    length = 0;
    EXPECT_EQ(UiReqRunSteps(1, confirm, CountingStep, CancelHook, &forever, &length), 0xE0603007u);
    EXPECT_LT(forever.calls, forever.until) << "the dialog ended the steps";
    EXPECT_EQ(g_cancelCalls.load(), 1);
    EXPECT_EQ(UiReqClose(&confirm), 0u);

    // The dialog closes with OK while the steps still ask for more: only the
    // last step ends the wait well, so the hook stops the card and the wait
    // is a cancel that leaves the length as it was.
    Script("0x10004 delay=200 ok");
    ASSERT_EQ(UiReqOpenConfirm(&ctx, payload, &confirm), 0u);
    ASSERT_EQ(UiReqUpdateConfirm(confirm, payload), 0u);
    StepLog unanswered;
    unanswered.until = 1 << 30;
    g_cancelCalls = 0;
    length = 7;
    EXPECT_EQ(UiReqRunSteps(1, confirm, CountingStep, CancelHook, &unanswered, &length), 0xE0603007u);
    EXPECT_LT(unanswered.calls, unanswered.until) << "the dialog ended the steps";
    EXPECT_EQ(g_cancelCalls.load(), 1);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(UiReqClose(&confirm), 0u);
}

TEST_F(UiClientTest, StepsRunWithoutDialogWhenTheUiIsOff)
{
    UiClientInit(1, tableId_, nullptr);
    StepLog log;
    u32 length = 0;
    tagBlkUiParam* none = nullptr;
    EXPECT_EQ(UiReqRunSteps(1, none, CountingStep, CancelHook, &log, &length), 0u);
    EXPECT_EQ(log.calls, 3);
    for (bool saw : log.sawRecord) EXPECT_FALSE(saw);
}

}  // namespace
