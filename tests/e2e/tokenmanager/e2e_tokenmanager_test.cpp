// tokenmanager as a user meets it: the real program on the test's own
// display against the real library, a private vtoken and the real tokenui,
// with a private HOME, settings file and IPC directory.  The test clicks
// where the rows and buttons are and types with xdotool; it learns where
// they are, and what the windows show, from the text trace the program
// writes when TOKENMANAGER_TRACE names a file.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/openssl_peer.h"
#include "tests/support/signing_cert.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_user.h"
#include "tests/support/tokenui_real.h"
#include "tests/support/vtoken_fixture.h"
#include "slot/SlotKeys.h"
#include "tokenmanager/CryptDevice.h"
#include "tokenmanager/DeviceManager.h"

namespace {

using namespace quorvex;
using tokenuitest::Xdotool;

constexpr int kWaitMs = 30000;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) out.push_back(part);
    return out;
}

bool WaitUntil(const std::function<bool()>& done, int ms = kWaitMs)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (done()) return true;
        usleep(50000);
    }
    return done();
}

struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
};

Geometry WindowGeometry(const std::string& id)
{
    std::string out;
    testspawn::Run({"/usr/bin/xwininfo", "-id", id}, &out);
    Geometry g;
    for (const std::string& line : Lines(out)) {
        auto value = [&](const char* key, int* v) {
            const size_t at = line.find(key);
            if (at != std::string::npos) *v = atoi(line.c_str() + at + strlen(key));
        };
        value("Absolute upper-left X:", &g.x);
        value("Absolute upper-left Y:", &g.y);
        value("Width:", &g.width);
        value("Height:", &g.height);
    }
    return g;
}

// Asks a window to close as a window manager's close box does.
void CloseBox(const std::string& id)
{
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = static_cast<Window>(std::stoul(id));
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
    XCloseDisplay(d);
}

// Children of pid that have ended and were not reaped.
int Zombies(pid_t parent)
{
    int n = 0;
    DIR* d = opendir("/proc");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        const int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        const std::string stat = testtmp::ReadText("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        const char state = stat[close + 2];
        const int ppid = atoi(stat.c_str() + close + 4);
        n += ppid == parent && state == 'Z';
    }
    closedir(d);
    return n;
}

class ManagerE2E : public testing::Test {
protected:
    // Declared first: the settings name files in it.
    std::string dir = testtmp::MakeTempDir("tme2e");
    vtokentest::Vtoken vt{tokenuitest::TokenUiSettings() + "manager.library = " + std::string(TOKENP11_LIB_PATH) +
                          "\nmanager.browser = " + dir + "/browser\nmanager.language = 1\n"};
    std::string home = dir + "/home";
    std::string trace = dir + "/trace";
    std::string browserLog = dir + "/browser.log";
    std::string savedHome;
    std::string serial;  // the token with the certificate, not inserted
    pid_t manager = -1;
    std::string main;  // its window

    static std::string ManagerPath() { return std::string(TOKENP11_BINARY_DIR) + "/tokenmanager/tokenmanager"; }
    static std::string TmCertPath() { return std::string(TOKENP11_BINARY_DIR) + "/tools/tmcert/tmcert"; }

    void SetUp() override
    {
        ASSERT_FALSE(dir.empty());
        mkdir(home.c_str(), 0700);
        if (const char* h = getenv("HOME")) savedHome = h;
        setenv("HOME", home.c_str(), 1);
        setenv("TOKENMANAGER_TRACE", trace.c_str(), 1);
        setenv("TZ", "UTC", 1);
        // The browser stub logs its arguments, one a line, then "end".
        std::ofstream(dir + "/browser") << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done >> "
                                        << browserLog << "\necho end >> " << browserLog << "\n";
        chmod((dir + "/browser").c_str(), 0700);
        // A token with a certificate, made while the tool is not running.
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        ASSERT_NO_FATAL_FAILURE(testcert::WriteSigningCertificate(dir, TmCertPath(), &der));
        vt.Ctl({"remove", "--serial", serial});
    }

    void TearDown() override
    {
        Stop();
        tokenuitest::StopAll(vt.settings);
        if (!savedHome.empty()) setenv("HOME", savedHome.c_str(), 1);
        unsetenv("TOKENMANAGER_TRACE");
        testtmp::RemoveTempDir(dir);
    }

    void Start()
    {
        unlink(trace.c_str());
        testspawn::Stdio io;
        io.out = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        manager = testspawn::Spawn({ManagerPath()}, io);
        close(io.out);
        ASSERT_GT(manager, 0);
        ASSERT_TRUE(WaitFor("^button ")) << "the window never showed";
        main = Windows().empty() ? "" : Windows().front();
        ASSERT_FALSE(main.empty());
    }

    void Stop()
    {
        if (manager <= 0) return;
        kill(manager, SIGTERM);
        testspawn::Wait(manager);
        manager = -1;
    }

    // The visible windows of the manager, the main window first.
    std::vector<std::string> Windows()
    {
        int rc = 0;
        std::vector<std::string> ids =
            Lines(Xdotool({"search", "--onlyvisible", "--pid", std::to_string(manager)}, &rc));
        std::vector<std::string> out;
        for (const std::string& id : ids)
            if (id == main) out.insert(out.begin(), id);
            else if (!id.empty()) out.push_back(id);
        return out;
    }

    // The window of the manager other than the main window, waited for.
    std::string OtherWindow()
    {
        std::string found;
        WaitUntil([&] {
            for (const std::string& id : Windows())
                if (id != main) found = id;
            return !found.empty();
        });
        return found;
    }

    std::vector<std::string> TraceLines() { return Lines(testtmp::ReadText(trace)); }

    // A line of the trace that starts with prefix ("" when none).
    std::string Line(const std::string& prefix)
    {
        for (const std::string& l : TraceLines())
            if (l.rfind(prefix, 0) == 0) return l;
        return "";
    }

    bool WaitFor(const std::string& pattern, int ms = kWaitMs)
    {
        const bool anchored = pattern[0] == '^';
        const std::string p = anchored ? pattern.substr(1) : pattern;
        return WaitUntil(
            [&] {
                for (const std::string& l : TraceLines())
                    if (anchored ? l.rfind(p, 0) == 0 : l.find(p) != std::string::npos) return true;
                return false;
            },
            ms);
    }

    bool WaitGone(const std::string& prefix) { return WaitUntil([&] { return Line(prefix).empty(); }); }

    int Count(const std::string& prefix)
    {
        int n = 0;
        for (const std::string& l : TraceLines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }

    void Click(const std::string& window, int x, int y)
    {
        int rc = 0;
        Xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"}, &rc);
        EXPECT_EQ(rc, 0);
    }

    // Clicks the centre of a row ("device" or "cert") or a button.
    void ClickRow(const std::string& kind)
    {
        // A click that lands while the tree is being rebuilt for an event
        // of the token (its rows replaced under the pointer) may select
        // nothing; a user clicks again, and so does the test, a few times.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::vector<std::string> f = Split(Line(kind + " "), ' ');
            ASSERT_GE(f.size(), 3u) << "no " << kind << " row";
            Click(main, atoi(f[1].c_str()), atoi(f[2].c_str()));
            if (WaitFor("^" + kind + " " + f[1] + " " + f[2] + " selected", 5000)) return;
        }
        FAIL() << kind << " row not selected\n" << testtmp::ReadText(trace);
    }

    void ClickButton(const std::string& id)
    {
        const std::vector<std::string> f = Split(Line("button " + id + " "), ' ');
        ASSERT_GE(f.size(), 5u) << "no button " << id;
        ASSERT_EQ(f[4], "enabled") << id;
        Click(main, atoi(f[2].c_str()), atoi(f[3].c_str()));
    }

    // "enabled" or "disabled" for the five buttons, in table order.
    std::vector<std::string> ButtonStates()
    {
        std::vector<std::string> out;
        for (const std::string& l : TraceLines()) {
            const std::vector<std::string> f = Split(l, ' ');
            if (f.size() >= 5 && f[0] == "button") out.push_back(f[4]);
        }
        return out;
    }

    void Insert() { ASSERT_EQ(vt.Ctl({"insert", "--transport", "hid", "--serial", serial}), serial); }
    void Remove() { vt.Ctl({"remove", "--serial", serial}); }

    // Runs fn on the token's device object and default application, through
    // the model in this process (the tool itself not running meanwhile).
    void WithToken(const std::function<void(ICryptDevice*, u32 app)>& fn)
    {
        Ref<IConfig> config(IManagerFactory::GetInstance()->CreateConfig(1));
        Ref<IDeviceManager> devices(IManagerFactory::GetInstance()->GetSingletonDeviceManager(config.get()));
        ASSERT_EQ(devices->Init(TOKENP11_LIB_PATH), 0u);
        Ref<ICryptDevice> device;
        Ref<IApplication> app;
        const bool found = WaitUntil([&] {
            u32 pos = 0;
            device = Ref<ICryptDevice>(devices->EnumDevice(&pos));
            if (device) app = Ref<IApplication>(device->GetDefaultApp());
            return bool(app);
        });
        EXPECT_TRUE(found);
        if (found) fn(device.get(), app->GetAppHandle());
        app = Ref<IApplication>();
        device = Ref<ICryptDevice>();
        devices->Final();
    }

    void WriteSettings(const std::string& text) { std::ofstream(home + "/.TKXInfo.ini") << text; }
    std::string Settings() { return testtmp::ReadText(home + "/.TKXInfo.ini"); }

    std::string der;
};

const std::vector<std::string> kAllDisabled(5, "disabled");
const std::vector<std::string> kAllEnabled(5, "enabled");
// BUTTON_CHANGE_USER_PASSWORD, BUTTON_VIEW_USBKEY_INFO, BUTTON_CHANGE_LABEL,
// BUTTON_VIEW_CERTIFICATE, BUTTON_SETURL.
const std::vector<std::string> kDeviceRow = {"enabled", "enabled", "enabled", "disabled", "enabled"};

TEST_F(ManagerE2E, EmptyThenTheInsertedTokenThenItsRemoval)
{
    WriteSettings("bAutoOpenURL=0\nWEBURL=https://a.example/\nbCloseURL=1\n");
    Start();
    ASSERT_TRUE(WaitFor("^scrollbars never"));
    EXPECT_EQ(Count("device "), 0);
    EXPECT_EQ(ButtonStates(), kAllDisabled);
    const Geometry g = WindowGeometry(main);
    EXPECT_EQ(g.width, 490);
    EXPECT_EQ(g.height, 500);

    Insert();
    ASSERT_TRUE(WaitFor("^cert ")) << testtmp::ReadText(trace);
    EXPECT_EQ(Count("device "), 1);
    EXPECT_EQ(Count("cert "), 1);
    EXPECT_NE(Line("cert ").find("Zhang Wei("), std::string::npos) << Line("cert ");
    EXPECT_FALSE(Line("scrollbars auto").empty());
    // An idle tool leaves the tree alone (a rebuild would drop clicks).
    const std::string rebuilds = Line("rebuilds ");
    usleep(1000000);
    EXPECT_EQ(Line("rebuilds "), rebuilds);

    ClickRow("device");
    ASSERT_TRUE(WaitUntil([&] { return ButtonStates() == kDeviceRow; })) << testtmp::ReadText(trace);
    ClickRow("cert");
    ASSERT_TRUE(WaitUntil([&] { return ButtonStates() == kAllEnabled; })) << testtmp::ReadText(trace);

    Remove();
    ASSERT_TRUE(WaitGone("device ")) << testtmp::ReadText(trace);
    EXPECT_TRUE(WaitUntil([&] { return ButtonStates() == kAllDisabled; }));
    ASSERT_TRUE(WaitFor("^msgwindow")) << "the reminder to close the browser";
    const std::string reminder = OtherWindow();
    ASSERT_FALSE(reminder.empty());
    const Geometry r = WindowGeometry(reminder);
    EXPECT_EQ(r.width, 350);
    EXPECT_EQ(r.height, 160);
    Click(reminder, 170, 124);  // its OK button
    EXPECT_TRUE(WaitGone("msgwindow"));

    Insert();
    EXPECT_TRUE(WaitFor("^cert ")) << "the token is shown again";
}

TEST_F(ManagerE2E, AFatTokenWithoutAFileSystemIsListedAndAPinChangeOnItSaysSo)
{
    // The FAT test library registers the FAT driver; a new FAT card has no
    // file system, so it reports no label.
    std::ofstream(vt.settings, std::ios::app) << "manager.library = " << TOKENP11_BINARY_DIR << "/libtokenp11_fattest.so\n";
    ASSERT_FALSE(vt.Ctl({"insert", "--transport", "hid", "--card", "fat"}).empty());
    Start();
    ASSERT_TRUE(WaitFor("^device ")) << testtmp::ReadText(trace);
    const std::vector<std::string> row = Split(Line("device "), ' ');
    ASSERT_GE(row.size(), 5u) << "the row shows a name: " << Line("device ");
    ClickRow("device");
    ASSERT_TRUE(WaitUntil([&] { return Line("device ").find(" selected ") != std::string::npos; })) << testtmp::ReadText(trace);
    ClickButton("BUTTON_CHANGE_USER_PASSWORD");
    ASSERT_TRUE(WaitFor("^msgwindow Device not initialized!")) << testtmp::ReadText(trace);
    EXPECT_NE(testtmp::ReadText(dir + "/stdout").find("request 1: 0xe0603100"), std::string::npos) << "the log keeps the result";
    Click(OtherWindow(), 170, 124);  // its OK button
    EXPECT_TRUE(WaitGone("msgwindow"));
}

TEST_F(ManagerE2E, NoReminderWhenTheSettingsSayNo)
{
    WriteSettings("bAutoOpenURL=0\nWEBURL=https://a.example/\nbCloseURL=0\n");
    Insert();
    Start();
    ASSERT_TRUE(WaitFor("^cert "));
    Remove();
    ASSERT_TRUE(WaitGone("device "));
    usleep(500000);  // several timer ticks in which a reminder would show
    EXPECT_TRUE(Line("msgwindow").empty());
    std::ifstream log(browserLog);
    EXPECT_FALSE(log.good()) << "no browser either";
}

TEST_F(ManagerE2E, CertificateWindowShowsWhatOpensslReadsAndHidesOnRemoval)
{
    Insert();
    Start();
    ASSERT_TRUE(WaitFor("^cert "));
    ClickRow("cert");
    ClickButton("BUTTON_VIEW_CERTIFICATE");
    ASSERT_TRUE(WaitFor("^certwindow ")) << testtmp::ReadText(trace);
    const std::string window = OtherWindow();
    const Geometry g = WindowGeometry(window);
    EXPECT_EQ(g.width, 460);
    EXPECT_EQ(g.height, 420);

    // openssl's view of the same certificate: subject, issuer and dates.
    std::string subject, dates;
    ASSERT_EQ(testspawn::Run({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", der, "-noout", "-subject",
                              "-issuer", "-nameopt", "multiline"},
                             &subject),
              0);
    EXPECT_NE(subject.find("commonName                = Zhang Wei"), std::string::npos) << subject;
    ASSERT_EQ(testspawn::Run({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", der, "-noout", "-dates",
                              "-dateopt", "iso_8601"},
                             &dates),
              0);
    // notBefore=2026-12-14 21:00:00Z -> 2026/12/14 (the tool shows local
    // dates, and runs with TZ=UTC here).
    auto day = [&](const char* key) {
        const size_t at = dates.find(key);
        if (at == std::string::npos) return std::string();
        const std::string d = dates.substr(at + strlen(key), 10);
        return d.substr(0, 4) + "/" + d.substr(5, 2) + "/" + d.substr(8, 2);
    };
    const std::vector<std::string> f = Split(Line("certwindow ").substr(11), '\t');
    ASSERT_EQ(f.size(), 3u) << Line("certwindow ");
    EXPECT_EQ(f[0], "Zhang Wei") << "subject common name";
    EXPECT_EQ(f[1], "Zhang Wei") << "issuer common name (self-signed)";
    EXPECT_EQ(f[2], day("notBefore=") + "-" + day("notAfter=")) << dates;

    // The close box only hides it; it comes back for the next view.
    CloseBox(window);
    ASSERT_TRUE(WaitGone("certwindow"));
    ClickButton("BUTTON_VIEW_CERTIFICATE");
    ASSERT_TRUE(WaitFor("^certwindow "));

    Remove();
    EXPECT_TRUE(WaitGone("certwindow")) << "hidden when the token goes";
    EXPECT_NE(testtmp::ReadText(dir + "/stdout").find("CertInfoDlg::HandleEvent remove"), std::string::npos);
}

// A token with more containers than the tool once listed (128), each with
// a certificate: the tree shows every one (a record once kept 64), and the
// rows past those bounds open their own certificates.
TEST_F(ManagerE2E, EveryCertificateOfMoreThan128ContainersIsShown)
{
    constexpr u32 kContainers = 130;
    // Beside SetUp's "signing" container (Zhang Wei), vtoken's fillers with
    // one shared certificate, the last of them with a certificate of its own.
    auto selfSigned = [&](const std::string& name, const std::string& subject) {
        const std::string key = dir + "/" + name + ".key", out = dir + "/" + name + ".der";
        EXPECT_EQ(openssltest::Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2", "-out",
                                        key}),
                  0);
        EXPECT_EQ(openssltest::Openssl({"req", "-x509", "-key", key, "-sm3", "-subj", subject, "-days", "40",
                                        "-outform", "DER", "-out", out}),
                  0);
        return openssltest::ReadFile(out);
    };
    const openssltest::Bytes shared = selfSigned("shared", "/CN=Filler"), last = selfSigned("last", "/CN=Last One");
    Insert();
    WithToken([&](ICryptDevice* device, u32 app) {
        Ref<IConfig> config(IManagerFactory::GetInstance()->CreateConfig(1));
        u8 pin[64] = {};
        u32 length = sizeof pin - 1;
        ASSERT_EQ(config->GetValue(0x00000012, pin, &length), 0u);
        ASSERT_EQ(device->VerifyPin(app, 1, reinterpret_cast<char*>(pin)), 0u);
        Ref<IApplication> def(device->GetDefaultApp());
        char name[33] = {};
        length = sizeof name - 1;
        ASSERT_EQ(def->GetAppName(reinterpret_cast<u8*>(name), &length), 0u);
        ASSERT_EQ(vt.FillContainers(serial, name, kContainers, true), 0) << "vtoken could not fill the application";
        std::vector<u32> all(kContainers + 1);
        u32 n = static_cast<u32>(all.size());
        ASSERT_EQ(SlotCntList(app, all.data(), &n), 0u);
        ASSERT_EQ(n, kContainers);
        for (u32 i = 1; i < n; ++i) {  // the first is "signing"
            const openssltest::Bytes& cert = i + 1 == n ? last : shared;
            ASSERT_EQ(SlotCntWriteCert(all[i], 2, cert.data(), static_cast<u32>(cert.size())), 0u) << i;
        }
    });

    Start();
    // Each row's name and dates are read from the token: more time than
    // one row takes.
    EXPECT_TRUE(WaitUntil([&] { return Count("cert ") == static_cast<int>(kContainers); }, 2 * kWaitMs))
        << testtmp::ReadText(trace);
    std::vector<std::string> rows;
    for (const std::string& l : TraceLines())
        if (l.rfind("cert ", 0) == 0) rows.push_back(l);
    ASSERT_EQ(rows.size(), kContainers);
    // The tool shows the card's last container first.
    EXPECT_NE(rows.front().find("Last One("), std::string::npos) << rows.front();
    EXPECT_NE(rows.back().find("Zhang Wei("), std::string::npos) << rows.back();
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [](const std::string& l) { return l.find(" Filler(") != std::string::npos; }),
              static_cast<long>(kContainers - 2));

    // The top row opens the last container's certificate; the bottom row
    // (reached with the mouse wheel, as a user scrolls there) opens the
    // first one's.
    auto bottomRow = [&] {
        std::string bottom;
        for (const std::string& l : TraceLines())
            if (l.rfind("cert ", 0) == 0) bottom = l;
        return Split(bottom, ' ');
    };
    for (const bool scroll : {false, true}) {
        const char* subject = scroll ? "Zhang Wei" : "Last One";
        SCOPED_TRACE(subject);
        ClickRow("cert");
        if (scroll) {
            const std::vector<std::string> top = Split(Line("cert "), ' ');
            const int device = atoi(Split(Line("device "), ' ')[2].c_str());
            int rc = 0;
            Xdotool({"mousemove", "--window", main, top[1], top[2], "click", "--repeat", "80", "--delay", "10", "5"},
                    &rc);
            // The scrolling ends with the bottom row inside the tree's
            // view (320 pixels high, from just above where the device row was).
            int seen = -1, still = 0;
            ASSERT_TRUE(WaitUntil([&] {
                const std::vector<std::string> row = bottomRow();
                const int y = row.size() > 2 ? atoi(row[2].c_str()) : -1;
                still = y == seen ? still + 1 : 0;
                seen = y;
                return still >= 10 && y > device && y < device + 300;
            })) << testtmp::ReadText(trace);
            const std::vector<std::string> row = bottomRow();
            Click(main, atoi(row[1].c_str()), atoi(row[2].c_str()));
            ASSERT_TRUE(WaitUntil([&] { return bottomRow().size() > 3 && bottomRow()[3] == "selected"; }))
                << testtmp::ReadText(trace);
        }
        ClickButton("BUTTON_VIEW_CERTIFICATE");
        ASSERT_TRUE(WaitFor("^certwindow ")) << testtmp::ReadText(trace);
        EXPECT_EQ(Split(Line("certwindow ").substr(11), '\t').front(), subject);
        CloseBox(OtherWindow());
        ASSERT_TRUE(WaitGone("certwindow"));
    }
}

TEST_F(ManagerE2E, StatusWindowShowsSystemSerialAndTriesAndStaysWhenAnotherTokenGoes)
{
    Insert();
    // Three wrong PINs leave three of the six tries.
    WithToken([&](ICryptDevice* device, u32 app) {
        for (int i = 0; i < 3; ++i) EXPECT_NE(device->VerifyPin(app, 1, "00000000"), 0u);
    });
    Start();
    ASSERT_TRUE(WaitFor("^cert "));
    ClickRow("device");
    ClickButton("BUTTON_VIEW_USBKEY_INFO");
    ASSERT_TRUE(WaitFor("^statuswindow")) << testtmp::ReadText(trace);
    const Geometry g = WindowGeometry(OtherWindow());
    EXPECT_EQ(g.width, 560);
    EXPECT_EQ(g.height, 290);
    const std::vector<std::string> f = Split(Line("statuswindow"), '\t');
    ASSERT_EQ(f.size(), 7u) << Line("statuswindow");
    std::string pretty;
    for (const std::string& l : Lines(testtmp::ReadText("/etc/os-release")))
        if (l.rfind("PRETTY_NAME=", 0) == 0) pretty = l.substr(12);
    if (pretty.size() >= 2 && pretty.front() == '"') pretty = pretty.substr(1, pretty.size() - 2);
    EXPECT_EQ(f[1], pretty) << "the operating system";
    EXPECT_EQ(f[2], "6.3.1.0");
    EXPECT_EQ(f[3], "Connected");
    EXPECT_EQ(f[4], "USBKey");
    EXPECT_EQ(f[5], serial);
    EXPECT_EQ(f[6], "3") << "user PIN tries left";

    // Another token comes and goes: the window stays.
    const std::string other = vt.Insert("hid");
    ASSERT_TRUE(WaitUntil([&] { return Count("device ") == 2; }));
    vt.Ctl({"remove", "--serial", other});
    ASSERT_TRUE(WaitUntil([&] { return Count("device ") == 1; }));
    usleep(500000);
    EXPECT_FALSE(Line("statuswindow").empty()) << "the shown token is still there";
    Remove();
    EXPECT_TRUE(WaitGone("statuswindow"));
}

TEST_F(ManagerE2E, WebPageSettingsAreWrittenOnOkAndKeptOnCancel)
{
    WriteSettings("bAutoOpenURL=1\nWEBURL=abcdef\nbCloseURL=1\n");
    Insert();
    // The insertion at start opens the page; the stub logs it.
    Start();
    ASSERT_TRUE(WaitFor("^cert "));
    ClickRow("device");

    auto edit = [&](const std::string& text, bool ok) {
        ClickButton("BUTTON_SETURL");
        ASSERT_TRUE(WaitFor("^urlwindow"));
        const std::string window = OtherWindow();
        const Geometry g = WindowGeometry(window);
        EXPECT_EQ(g.width, 350);
        EXPECT_EQ(g.height, 180);
        int rc = 0;
        Xdotool({"mousemove", "--window", window, "160", "62", "click", "1"}, &rc);  // the entry
        Xdotool({"key", "--delay", "20", "ctrl+a", "BackSpace"}, &rc);
        Xdotool({"type", "--delay", "5", text}, &rc);
        Xdotool({"mousemove", "--window", window, ok ? "92" : "258", "149", "click", "1"}, &rc);
        ASSERT_TRUE(WaitGone("urlwindow"));
    };
    edit("xy", true);
    ASSERT_TRUE(WaitUntil([&] { return Settings() == "bAutoOpenURL=1\nWEBURL=xy\nbCloseURL=1\n"; })) << Settings();
    edit(std::string(300, 'w'), true);
    ASSERT_TRUE(WaitUntil([&] { return Settings().find("WEBURL=" + std::string(255, 'w') + "\n") != std::string::npos; }))
        << Settings();
    EXPECT_EQ(Settings().find(std::string(256, 'w')), std::string::npos);
    edit("cancelled", false);
    usleep(300000);
    EXPECT_NE(Settings().find("WEBURL=" + std::string(255, 'w') + "\n"), std::string::npos) << "Cancel keeps all";
}

TEST_F(ManagerE2E, InsertionOpensThePageOnceWithTheAddressAloneAfterTheDashes)
{
    // An unterminated last line keeps its whole address; one that starts
    // with "-" must never become an option of the browser.
    WriteSettings("bAutoOpenURL=1\nbCloseURL=0\nWEBURL=-remote-page.example/x");
    Start();
    ASSERT_TRUE(WaitFor("^scrollbars never"));
    Insert();
    ASSERT_TRUE(WaitFor("^cert "));
    ASSERT_TRUE(WaitUntil([&] { return testtmp::ReadText(browserLog).find("end\n") != std::string::npos; }));
    usleep(500000);  // a second start would have come by now
    EXPECT_EQ(testtmp::ReadText(browserLog), dir + "/browser\n--sync\n--\n-remote-page.example/x\nend\n");
    EXPECT_TRUE(WaitUntil([&] { return Zombies(manager) == 0; })) << "the browser was reaped";
}

TEST_F(ManagerE2E, SecondStartExitsAndRaisesTheFirst)
{
    Start();
    int rc = 0;
    Xdotool({"windowmove", main, "0", "0"}, &rc);
    ASSERT_TRUE(WaitUntil([&] { return WindowGeometry(main).x == 0; }));
    std::string out;
    EXPECT_EQ(testspawn::Run({ManagerPath()}, &out, {}, 60000), 0) << out;
    // The first copy centres a 490x500 window on the 1280x1024 screen.
    EXPECT_TRUE(WaitUntil([&] {
        const Geometry g = WindowGeometry(main);
        return g.x == 1280 / 2 - 245 && g.y == 1024 / 2 - 250;
    })) << "raised";
    EXPECT_EQ(Windows().size(), 1u) << "no second window";
}

TEST_F(ManagerE2E, ChangePinTypedIntoTokenui)
{
    Insert();
    Start();
    ASSERT_TRUE(WaitFor("^cert "));
    ClickRow("device");
    Ref<IConfig> config(IManagerFactory::GetInstance()->CreateConfig(1));
    u8 pin[64] = {};
    u32 length = sizeof pin - 1;
    ASSERT_EQ(config->GetValue(0x00000012, pin, &length), 0u);
    const std::string oldPin(reinterpret_cast<char*>(pin), strnlen(reinterpret_cast<char*>(pin), length));
    const std::string next = "k7m2p9q4";
    int rc = 0;
    auto typeInto = [&](const std::string& window, const std::vector<std::vector<std::string>>& actions) {
        Xdotool({"windowfocus", "--sync", window}, &rc);
        for (const std::vector<std::string>& a : actions) Xdotool(a, &rc);
    };
    ClickButton("BUTTON_CHANGE_USER_PASSWORD");
    const std::string window = tokenuitest::WaitWindow("^Change EKey User PIN$", 60000);
    ASSERT_FALSE(window.empty()) << "tokenui's dialog, in the tool's language";
    EXPECT_FALSE(Line("blocker shown").empty()) << "the main window is blocked meanwhile";
    typeInto(window, {{"type", "--delay", "30", oldPin}, {"key", "Tab"}, {"type", "--delay", "30", next}, {"key", "Tab"},
                      {"type", "--delay", "30", next}, {"key", "Return"}});
    // tokenui reports the result in a message of its own; its OK (Return)
    // ends the operation and the blocker goes.
    bool answered = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
            if (!Line("blocker hidden").empty()) return true;
            if (!answered) {
                const std::string message = tokenuitest::WaitWindow("^Message$", 200);
                if (!message.empty()) {
                    Xdotool({"windowfocus", "--sync", message}, &rc);
                    Xdotool({"key", "Return"}, &rc);
                    answered = true;
                }
            }
            return false;
        },
        60000))
        << "the operation ended";
    ASSERT_TRUE(WaitFor("^blocker hidden", 60000)) << "the operation ended";
    Stop();
    tokenuitest::StopAll(vt.settings);

    // The token itself holds the new PIN.
    WithToken([&](ICryptDevice* device, u32 app) {
        EXPECT_EQ(device->VerifyPin(app, 1, next.c_str()), 0u) << "the new PIN";
    });
}

// A second account on the same display: its copy of the tool meets its own
// single-instance events (in its own IPC directory), so it opens its window
// beside the first user's instead of raising it or being refused.
TEST_F(ManagerE2E, TwoUsersRunAtOnce)
{
    if (!testuser::CanMakeUsers()) GTEST_SKIP() << "a second user needs root, useradd, userdel and setpriv";
    // The second user runs the programs of this build: every folder above
    // them must let other users through (a checkout under a 0700 folder,
    // such as one mktemp -d made, does not).
    for (std::string dir = TOKENP11_LIB_PATH; dir.size() > 1;) {
        dir = dir.substr(0, std::max<size_t>(dir.rfind('/'), 1));
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            GTEST_SKIP() << "another user cannot reach the build below " << dir;
    }
    Start();
    char tmpl[] = "/tmp/tmuserXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string other = tmpl;
    testuser::TempUser user;
    ASSERT_TRUE(user.Make(other));
    ASSERT_EQ(chown(other.c_str(), user.uid(), user.gid()), 0);
    const std::string otherTrace = other + "/trace";
    // No virtual bus for the second user: only its window matters here.
    const std::string otherSettings = other + "/settings";
    std::ofstream(otherSettings) << "manager.library = " << TOKENP11_LIB_PATH << "\nmanager.language = 1\n";
    ASSERT_EQ(chown(otherSettings.c_str(), user.uid(), user.gid()), 0);
    testspawn::Stdio quiet;
    quiet.out = quiet.err = testspawn::kDevNull;
    const pid_t second = testspawn::Spawn(
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid()), "--regid=" + std::to_string(user.gid()),
         "--clear-groups", "/usr/bin/env", "-u", "XDG_RUNTIME_DIR", "HOME=" + other,
         "TOKENMANAGER_TRACE=" + otherTrace, "TOKENP11_SETTINGS=" + otherSettings, ManagerPath()},
        quiet);
    ASSERT_GT(second, 0);
    EXPECT_TRUE(WaitUntil([&] { return testtmp::ReadText(otherTrace).find("button ") != std::string::npos; }))
        << "the second user's window never showed";
    int rc = 0;
    EXPECT_EQ(Lines(Xdotool({"search", "--onlyvisible", "--pid", std::to_string(second)}, &rc)).size(), 1u);
    EXPECT_EQ(Windows().size(), 1u) << "the first user's window is still there, alone in its process";
    kill(second, SIGTERM);
    testspawn::Wait(second);
    user.Remove();
    testtmp::RemoveTempDir(other);
}

}  // namespace

// The library's initialisation allocates a few records (184 bytes) that its
// finalisation keeps in static storage; once the binding unloads the library
// (after the PIN check above) they look leaked.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:CallEntry\n";
}
