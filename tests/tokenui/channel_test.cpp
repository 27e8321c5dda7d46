// The real tokenui on its real channels, driven by a test client: the
// library's own UI client starts it and reads its answers, and raw
// requests check the records byte for byte.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tokenui_real.h"
#include "common/QvCommunication.h"
#include "common/QvSettings.h"
#include "crypto/QvSafeCommunication.h"
#include "slot/ui/QvUiClient.h"
#include "slot/ui/QvUiRecords.h"
#include "tokenui/GUIDialogs.h"

namespace {

// Fills reply buffers before a request, so that bytes the channel never wrote can be told from
// zeros it did write.
constexpr u8 kSentinel = 0xA5;

// Checks the 8-4-4-4-12 layout with hex digits of either case. The version and variant digits are
// not looked at. The text must end in a NUL.
bool IsUuid(const char* s)
{
    if (strlen(s) != 36) return false;
    for (int i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

std::string ClientPath() { return std::string(TOKENP11_BINARY_DIR) + "/tools/uiclient/uiclient"; }

// Each test gets its own tokenui and channel directory. Two connections to the main channel are
// kept: the library client's, and the raw handle "main", which carries records built by hand. The
// member dir must stay declared before settings, whose initial value uses it.
class TokenUiChannels : public testing::Test {
protected:
    std::string dir = testtmp::MakeTempDir("tokenuich");
    std::string settings = dir + "/settings";
    CUIManagementClient client;
    QvCommHandle main = nullptr;

    void SetUp() override
    {
        ASSERT_FALSE(dir.empty());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the variable names it and the reload reads it. All of that has to come before the
        // client starts tokenui, or the channels would not be in the private directory.
        std::ofstream(settings) << tokenuitest::TokenUiSettings() << "ipc.dir = " << dir << "/ipc\n";
        setenv("TOKENP11_SETTINGS", settings.c_str(), 1);
        QvSettingsReload();
        ASSERT_TRUE(client.Init("7E57", nullptr));
        ASSERT_TRUE(client.StartUI());
        ASSERT_TRUE(client.ConnectMainRetry(40)) << "tokenui did not open its main channel";
        const BlkCommInitParamTag p = UiChannelParam(client.MainChannelName());
        ASSERT_EQ(QvCommConnect(&p, kUiConnectMs, &main), QV_OK);
    }

    void TearDown() override
    {
        // This also runs when SetUp stopped halfway, so the handle may still be null. Both
        // connections are dropped before tokenui is stopped, and the directory goes only after
        // that because StopAll is given the settings file's path. The final reload drops the
        // private settings for later tests.
        if (main) QvCommDisconnect(main);
        client.DisconnectMain();
        tokenuitest::StopAll(settings);
        testtmp::RemoveTempDir(dir);
        unsetenv("TOKENP11_SETTINGS");
        QvSettingsReload();
    }

    // One main-channel message; the answer with the bytes the channel
    // carried (the rest of the 4096-byte buffer keeps the sentinel).
    BlkUiSessionMsgTag MainRequest(u32 command, u32 id, u32* answerBytes)
    {
        // Cleared as a whole, so the fields not set below go out as zero and a nonzero value in
        // the answer must come from tokenui.
        BlkUiSessionMsgTag m;
        memset(&m, 0, sizeof m);
        m.command = command;
        m.sessionId = id;
        m.clientPid = static_cast<u32>(getpid());
        u8 reply[4096];
        memset(reply, kSentinel, sizeof reply);
        EXPECT_EQ(QvCommCommit(main, reinterpret_cast<const u8*>(&m), sizeof m, reply, sizeof reply), QV_OK);
        // Counts back over the untouched tail. A record that itself ended in the sentinel value
        // would be counted too short, so the result is a lower bound on the bytes written.
        u32 n = sizeof reply;
        while (n > 0 && reply[n - 1] == kSentinel) --n;
        *answerBytes = n;
        memcpy(&m, reply, sizeof m);
        return m;
    }

    // A session channel of our own, opened from a start answer.
    QvCommHandle OpenSession(u32 id)
    {
        // The start answer carries the name of the new session's channel, which is then connected
        // like the main one. The checks are EXPECT because a fatal assertion cannot be used in a
        // function that returns a value. Callers therefore test the handle for null, and they must
        // disconnect it.
        u32 bytes = 0;
        const BlkUiSessionMsgTag a = MainRequest(UI_SESSION_START, id, &bytes);
        EXPECT_EQ(a.status, 2u);
        const BlkCommInitParamTag p = UiChannelParam(a.name);
        QvCommHandle h = nullptr;
        EXPECT_EQ(QvCommConnect(&p, kUiConnectMs, &h), QV_OK);
        return h;
    }

    // Sends one whole record and returns the one that comes back. The request is left unchanged,
    // so a polling test can send the same record again and again.
    tagBlkUiParam Exchange(QvCommHandle h, const tagBlkUiParam& request)
    {
        tagBlkUiParam answer;
        memset(&answer, 0, sizeof answer);
        EXPECT_EQ(QvCommCommit(h, reinterpret_cast<const u8*>(&request), sizeof request,
                               reinterpret_cast<u8*>(&answer), sizeof answer),
                  QV_OK);
        return answer;
    }
};

bool AllZero(const u8* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

TEST_F(TokenUiChannels, MainChannelAnswersAreTheirFixedRecord)
{
    // Command 7 is neither a start nor a finish. It still gets a full record that repeats its
    // command and id, but with status 0 and no channel name.
    const struct {
        u32 command, id, status;
    } cases[] = {{UI_SESSION_START, 77, 2}, {UI_SESSION_FINISH, 12345, 2}, {7, 99, 0}};
    for (const auto& c : cases) {
        u32 bytes = 0;
        const BlkUiSessionMsgTag a = MainRequest(c.command, c.id, &bytes);
        EXPECT_GE(bytes, 1037u) << c.command;
        EXPECT_LE(bytes, 1044u) << "the answer is one 1044-byte record";
        EXPECT_EQ(a.command, c.command);
        EXPECT_EQ(a.status, c.status) << c.command;
        EXPECT_EQ(a.sessionId, c.id);
        // The request carried this process's pid, so a zero here shows that the field is cleared
        // and not echoed.
        EXPECT_EQ(a.clientPid, 0u);
        EXPECT_TRUE(AllZero(a.reserved, sizeof a.reserved));
        // readlink does not add a NUL. The zeroed buffer and the one byte held back make sure the
        // path ends in one.
        char exe[4096] = {};
        const std::string link = "/proc/" + std::to_string(a.uiPid) + "/exe";
        ASSERT_GT(readlink(link.c_str(), exe, sizeof exe - 1), 0);
        EXPECT_EQ(std::string(exe), tokenuitest::TokenUiPath()) << "tokenui names its own pid";
        if (c.command == UI_SESSION_START)
            EXPECT_TRUE(IsUuid(a.name)) << a.name;
        else
            EXPECT_TRUE(AllZero(reinterpret_cast<const u8*>(a.name), sizeof a.name));
    }
}

TEST_F(TokenUiChannels, TwoSessionsGetTwoChannels)
{
    u32 bytes = 0;
    const BlkUiSessionMsgTag a = MainRequest(UI_SESSION_START, 1, &bytes);
    // The first session is left open, so the names must differ while both are in use.
    const BlkUiSessionMsgTag b = MainRequest(UI_SESSION_START, 2, &bytes);
    ASSERT_EQ(a.status, 2u);
    ASSERT_EQ(b.status, 2u);
    EXPECT_TRUE(IsUuid(a.name));
    EXPECT_TRUE(IsUuid(b.name));
    EXPECT_STRNE(a.name, b.name);
    // Both are served: a plain status request is answered on each.
    for (const char* name : {a.name, b.name}) {
        const BlkCommInitParamTag p = UiChannelParam(name);
        QvCommHandle h = nullptr;
        ASSERT_EQ(QvCommConnect(&p, kUiConnectMs, &h), QV_OK);
        tagBlkUiParam r;
        memset(&r, 0, sizeof r);
        r.requestType = UI_CTRL_GET_STATUS;
        // With no dialog open a status request is returned as it came. The nonzero mark tells such
        // an echo from an answer that was merely zeroed.
        r.status = 0x33;
        const tagBlkUiParam ans = Exchange(h, r);
        EXPECT_EQ(ans.status, 0x33u) << "no dialog: the request comes back as it was";
        QvCommDisconnect(h);
    }
}

TEST_F(TokenUiChannels, EncipheredRequestsComeBackEncipheredUnderTheirSeed)
{
    QvCommHandle h = OpenSession(5);
    ASSERT_NE(h, nullptr);
    // The status request is echoed with its status, while the other two types are answered with
    // status 0. All three must bring the payload back intact.
    for (u32 type : {u32{UI_CTRL_GET_STATUS}, u32{UI_REQ_KEYGEN_PROGRESS}, u32{0x20000}}) {
        tagBlkUiParam r;
        memset(&r, 0, sizeof r);
        r.requestType = type;
        r.status = 0x44;
        ASSERT_TRUE(SafeCommunication::GenRand(r.keySeed, sizeof r.keySeed));
        // The pattern wraps at a byte, for example 37 * 7 = 259 is stored as 3. It repeats only
        // after 256 bytes, so data moved by a few places would not compare equal.
        for (u32 i = 0; i < kUiPayloadSize; ++i) r.payload[i] = static_cast<u8>(i * 7);
        // Copied before EncryptPayload changes the record in place, to keep the seed and the clear
        // payload for the comparisons.
        const tagBlkUiParam plain = r;
        ASSERT_TRUE(client.EncryptPayload(&r));
        tagBlkUiParam ans = Exchange(h, r);
        EXPECT_EQ(ans.encrypted, 1u) << std::hex << type;
        EXPECT_EQ(memcmp(ans.keySeed, plain.keySeed, sizeof ans.keySeed), 0);
        // Must come before DecryptPayload, which turns the same answer back into clear text in
        // place.
        EXPECT_NE(memcmp(ans.payload, plain.payload, kUiPayloadSize), 0) << "not in clear";
        ASSERT_TRUE(client.DecryptPayload(&ans)) << "the library's decoder reads it";
        EXPECT_EQ(memcmp(ans.payload, plain.payload, kUiPayloadSize), 0) << std::hex << type;
        EXPECT_EQ(ans.status, type == UI_CTRL_GET_STATUS ? 0x44u : 0u) << std::hex << type;
        EXPECT_EQ(ans.requestType, type);
    }
    // In plain, answered in plain.
    tagBlkUiParam r;
    memset(&r, 0, sizeof r);
    r.requestType = UI_REQ_REMOTE_UNBLOCK;
    r.payload[0] = 0x5A;
    const tagBlkUiParam ans = Exchange(h, r);
    EXPECT_EQ(ans.encrypted, 0u);
    EXPECT_EQ(ans.status, 0u) << "remote unblock is not served";
    EXPECT_EQ(ans.payload[0], 0x5A);
    QvCommDisconnect(h);
}

// A request shorter than the record is still answered. Since the buffer starts out full of
// sentinel bytes, the zeros prove that all 4096 bytes were written.
TEST_F(TokenUiChannels, AShortRequestGetsAZeroAnswer)
{
    QvCommHandle h = OpenSession(6);
    ASSERT_NE(h, nullptr);
    u8 shortRequest[100];
    memset(shortRequest, 0x11, sizeof shortRequest);
    u8 answer[4096];
    memset(answer, kSentinel, sizeof answer);
    ASSERT_EQ(QvCommCommit(h, shortRequest, sizeof shortRequest, answer, sizeof answer), QV_OK);
    EXPECT_TRUE(AllZero(answer, sizeof answer));
    QvCommDisconnect(h);
}

TEST_F(TokenUiChannels, AKilledClientFreesTheDialogForTheNext)
{
    // Another client asks for a change-PIN dialog (Simplified Chinese) and
    // waits for it; it dies with the dialog open.
    testspawn::Stdio io;
    io.out = testspawn::kDevNull;
    const pid_t other = testspawn::Spawn({ClientPath(), "7E57", "0x10005"}, io);
    ASSERT_GT(other, 0);
    const std::string changeTitle = "^修改";
    ASSERT_FALSE(tokenuitest::WaitWindow(changeTitle).empty()) << "the other client's dialog";
    // SIGKILL leaves the other client no chance to end its session, so tokenui has to notice by
    // itself that the client is gone. The wait then reaps the child.
    kill(other, SIGKILL);
    testspawn::Wait(other);

    // Ours, in English, in dialog mode 1: it shows once the lock is free.
    QvCommHandle h = OpenSession(8);
    ASSERT_NE(h, nullptr);
    tagBlkUiParam r;
    memset(&r, 0, sizeof r);
    r.requestType = UI_REQ_SET_LANGUAGE;
    // Sets English for this session before any dialog is asked for, because the window is looked
    // up below by its English title.
    UiPut32(&r, UiOff::Language, 1);
    EXPECT_EQ(Exchange(h, r).status, 2u);
    memset(&r, 0, sizeof r);
    r.requestType = UI_REQ_VERIFY_PIN;
    // In this mode the answer comes as soon as the dialog is started, with status 4, and the
    // outcome is fetched by status requests. That leaves the channel free for the polls and the
    // terminate below.
    r.dialogMode = 1;
    UiPut32(&r, UiOff::VerifyMin, 6);
    UiPut32(&r, UiOff::VerifyMax, 16);
    EXPECT_EQ(Exchange(h, r).status, 4u) << "started";
    EXPECT_FALSE(tokenuitest::WaitWindow("^Verify EKey PIN$").empty()) << "the lock was freed";
    EXPECT_FALSE(tokenuitest::WindowShown(changeTitle)) << "the dead client's dialog is closed";

    memset(&r, 0, sizeof r);
    r.requestType = UI_CTRL_GET_STATUS;
    EXPECT_EQ(Exchange(h, r).status, 4u) << "still open";
    memset(&r, 0, sizeof r);
    r.requestType = UI_CTRL_TERMINATE;
    EXPECT_EQ(Exchange(h, r).status, 2u);
    memset(&r, 0, sizeof r);
    r.requestType = UI_CTRL_GET_STATUS;
    // An echoed mark shows that no dialog is current. Had one still been open, the answer would
    // have been its own status, 4.
    r.status = 0x21;
    EXPECT_EQ(Exchange(h, r).status, 0x21u) << "no current dialog any more";
    QvCommDisconnect(h);
}

// ---- the confirmation on its own thread -------------------------------------------------

// A window property as xprop prints it ("" when the window has none).
std::string Xprop(const std::string& window, const char* property)
{
    std::string out;
    testspawn::Run({"/usr/bin/xprop", "-id", window, property}, &out, {}, 10000);
    return out;
}

// The words of a 32-bit property ("NAME(TYPE) = 0x1, 0x4, ...").
std::vector<unsigned long> Words(const std::string& xprop)
{
    std::vector<unsigned long> words;
    // Splits what follows " = " at the commas. For example "X(X) = 0x2, 0x4" gives 2 and 4, as
    // base 0 accepts the 0x prefix and stoul skips the blank. A property that is not set has no "
    // = " and gives an empty list, so callers check the size before indexing.
    const size_t eq = xprop.find(" = ");
    if (eq == std::string::npos) return words;
    std::stringstream in(xprop.substr(eq + 3));
    std::string w;
    while (std::getline(in, w, ',')) words.push_back(std::stoul(w, nullptr, 0));
    return words;
}

// What a window manager sends when the user clicks the close box.
void CloseLikeAWindowManager(const std::string& window)
{
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    // The window id comes from xdotool as decimal text.
    e.xclient.window = std::stoul(window);
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server sends the event to the client that created the window,
    // here tokenui.
    XSendEvent(dpy, e.xclient.window, False, NoEventMask, &e);
    // Makes sure the server has taken the event before the connection is closed.
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

// Looks up to 300 times, 100 ms apart, so it gives up after 30 seconds plus the time the lookups
// take.
bool WaitGone(const std::string& pattern)
{
    for (int i = 0; i < 300; ++i) {
        if (!tokenuitest::WindowShown(pattern)) return true;
        usleep(100000);
    }
    return false;
}

// Bits of the Motif window hints. In the first word, bit 1 says that the functions word counts. In
// the second, 0x4 allows moving and 0x20 closing, so a movable and closable window has 0x24.
constexpr unsigned long kMwmFunctions = 1, kMwmMove = 0x4, kMwmClose = 0x20;

TEST_F(TokenUiChannels, ConfirmRunsOnItsOwnAndIsPolledUntilTerminated)
{
    QvCommHandle h = OpenSession(9);
    ASSERT_NE(h, nullptr);
    tagBlkUiParam r;
    memset(&r, 0, sizeof r);
    r.requestType = UI_REQ_SET_LANGUAGE;
    UiPut32(&r, UiOff::Language, 1);
    ASSERT_EQ(Exchange(h, r).status, 2u);

    // Not closable: the window manager may only move it.
    memset(&r, 0, sizeof r);
    r.requestType = UI_REQ_CONFIRM;
    r.dialogMode = 1;
    UiPut32(&r, UiConfirmOff::Kind, 3);
    // This number must turn up in the message text as "2 time(s) left", which is checked below
    // through the window's text property.
    UiPut32(&r, UiConfirmOff::Number, 2);
    UiPut32(&r, UiConfirmOff::Seconds, 30);
    EXPECT_EQ(Exchange(h, r).status, 4u) << "answered at once";
    const std::string id = tokenuitest::WaitWindow("^Message$");
    ASSERT_FALSE(id.empty());
    std::string focus;
    // The focus can arrive some time after the window appears, so it is polled for up to 100
    // rounds of 50 ms, about 5 seconds.
    for (int i = 0; i < 100 && focus != id; ++i) {
        focus = tokenuitest::Xdotool({"getwindowfocus"});
        if (focus != id) usleep(50000);
    }
    EXPECT_EQ(focus, id) << "the confirmation has the keyboard";
    const std::vector<unsigned long> hints = Words(Xprop(id, "_MOTIF_WM_HINTS"));
    ASSERT_GE(hints.size(), 2u) << Xprop(id, "_MOTIF_WM_HINTS");
    EXPECT_TRUE(hints[0] & kMwmFunctions);
    EXPECT_EQ(hints[1], kMwmMove) << "move only";
    EXPECT_NE(Xprop(id, kUiTextProperty).find("PIN verification confirmation, 2 time(s) left before EKey being locked."),
              std::string::npos);
    memset(&r, 0, sizeof r);
    r.requestType = UI_CTRL_GET_STATUS;
    // Asked three times to show that a poll neither ends the dialog nor uses up its status.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange(h, r).status, 4u) << "still open";
    memset(&r, 0, sizeof r);
    r.requestType = UI_CTRL_TERMINATE;
    EXPECT_EQ(Exchange(h, r).status, 2u);
    EXPECT_TRUE(WaitGone("^Message$")) << "xdotool finds no window after the terminate";

    // Closable: the close box ends it, and the status turns to 5.
    memset(&r, 0, sizeof r);
    r.requestType = UI_REQ_CONFIRM;
    r.dialogMode = 1;
    UiPut32(&r, UiConfirmOff::Kind, 7);
    UiPut32(&r, UiConfirmOff::Closable, 1);
    UiPut32(&r, UiConfirmOff::Seconds, 30);
    EXPECT_EQ(Exchange(h, r).status, 4u);
    const std::string closable = tokenuitest::WaitWindow("^Message$");
    ASSERT_FALSE(closable.empty());
    const std::vector<unsigned long> closeHints = Words(Xprop(closable, "_MOTIF_WM_HINTS"));
    ASSERT_GE(closeHints.size(), 2u);
    EXPECT_EQ(closeHints[1], kMwmMove | kMwmClose);
    memset(&r, 0, sizeof r);
    r.requestType = UI_CTRL_GET_STATUS;
    EXPECT_EQ(Exchange(h, r).status, 4u);
    CloseLikeAWindowManager(closable);
    // Starts at the "still open" value so that the loop is entered. The loop ends on any other
    // status or after 300 rounds of 100 ms, and the check after it accepts only 5.
    u32 status = 4;
    for (int i = 0; i < 300 && status == 4; ++i) {
        status = Exchange(h, r).status;
        if (status == 4) usleep(100000);
    }
    EXPECT_EQ(status, 5u) << "closed by the user";
    EXPECT_TRUE(WaitGone("^Message$"));
    memset(&r, 0, sizeof r);
    // A terminate is still answered with status 2 when the user has already closed the dialog, so
    // a client may send it in either case.
    r.requestType = UI_CTRL_TERMINATE;
    EXPECT_EQ(Exchange(h, r).status, 2u);
    QvCommDisconnect(h);
}

}  // namespace
