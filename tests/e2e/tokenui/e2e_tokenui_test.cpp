// The Slot UI functions end to end: the library, the real tokenui and a
// private vtoken, with the PINs and labels typed by xdotool as a user types
// them (keyboard only, the pointer resting on another window), the wrong-PIN
// question, and the confirmation shown while the token waits for a finger.
// Every outcome is checked on the token afterwards.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/attached_slot.h"
#include "tests/support/tokenui_real.h"
#include "tests/support/vtoken_fixture.h"
#include "common/LinuxGlobalApi.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotClient.h"
#include "slot/SlotPin.h"
#include "slot/SlotUi.h"

namespace {

constexpr u32 kCancelled = 0xE0603007;
constexpr u32 kNoLogin = 0xE0616982;
constexpr u32 kEnglish = 1;
constexpr u32 kFpUser = 6;
constexpr u32 kNotRecognised = 0xE06163CF;

const u8* Bytes(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
u32 Len(const std::string& s) { return static_cast<u32>(s.size()); }
void* NoArg() { return nullptr; }

// A plain window of another client, with the pointer resting on it: keys
// that followed the pointer would land here.
class OtherWindow {
public:
    OtherWindow()
    {
        dpy_ = XOpenDisplay(nullptr);
        if (dpy_ == nullptr) return;
        const int screen = DefaultScreen(dpy_);
        win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), 0, 0, 1280, 1024, 0, BlackPixel(dpy_, screen),
                                   WhitePixel(dpy_, screen));
        XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XStoreName(dpy_, win_, "other window");
        XMapWindow(dpy_, win_);
        XEvent e;
        do XWindowEvent(dpy_, win_, StructureNotifyMask, &e);
        while (e.type != MapNotify);
        XWarpPointer(dpy_, 0, win_, 0, 0, 0, 0, 40, 40);
        XSync(dpy_, False);
    }
    ~OtherWindow()
    {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool Ok() const { return dpy_ != nullptr; }
    // Key presses this window received so far.  (The release of the key
    // that closed the dialog may come here: the dialog is gone by then.)
    int KeysReceived()
    {
        XSync(dpy_, False);
        int n = 0;
        XEvent e;
        while (XCheckWindowEvent(dpy_, win_, KeyPressMask | KeyReleaseMask, &e)) n += e.type == KeyPress;
        return n;
    }

private:
    Display* dpy_ = nullptr;
    Window win_ = 0;
};

int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// What the dialogs publish on their windows (their text and picture), as a
// program that reads windows sees it: every top-level window mapped while
// it watches, and every change of the two properties, read at once (a
// dialog may show for a moment only).
class DialogWatcher {
public:
    struct Seen {
        unsigned long window;
        std::string text, picture;
    };

    DialogWatcher()
    {
        dpy_ = XOpenDisplay(nullptr);
        if (dpy_ == nullptr) return;
        XSetErrorHandler(IgnoreXErrors);  // a window may be gone before it is read
        text_ = XInternAtom(dpy_, "_QV_DIALOG_TEXT", False);
        picture_ = XInternAtom(dpy_, "_QV_DIALOG_PICTURE", False);
        utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
        XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
        XSync(dpy_, False);
        thread_ = std::thread([this] { Loop(); });
    }
    ~DialogWatcher()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool Ok() const { return dpy_ != nullptr; }

    std::vector<Seen> All()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Waits (bounded) for a window that showed this text; its record.
    bool WaitText(const std::string& text, Seen* out = nullptr, int timeoutMs = 60000)
    {
        for (int waited = 0; waited < timeoutMs; waited += 50) {
            for (const Seen& s : All())
                if (s.text == text) {
                    if (out) *out = s;
                    return true;
                }
            usleep(50000);
        }
        return false;
    }

private:
    Display* dpy_ = nullptr;
    Atom text_ = 0, picture_ = 0, utf8_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Seen> seen_;

    std::string Property(Window w, Atom a)
    {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::string value;
        if (XGetWindowProperty(dpy_, w, a, 0, 4096, False, utf8_, &type, &format, &n, &after, &data) == Success &&
            data != nullptr && format == 8)
            value.assign(reinterpret_cast<const char*>(data), n);
        if (data) XFree(data);
        return value;
    }

    void Read(Window w)
    {
        Seen s{w, Property(w, text_), Property(w, picture_)};
        if (s.text.empty() && s.picture.empty()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Seen& o : seen_)
            if (o.window == s.window && o.text == s.text && o.picture == s.picture) return;
        seen_.push_back(s);
    }

    void Loop()
    {
        while (!stop_) {
            while (XPending(dpy_)) {
                XEvent e;
                XNextEvent(dpy_, &e);
                if (e.type == MapNotify) {
                    XSelectInput(dpy_, e.xmap.window, PropertyChangeMask);
                    Read(e.xmap.window);
                } else if (e.type == PropertyNotify &&
                           (e.xproperty.atom == text_ || e.xproperty.atom == picture_)) {
                    Read(e.xproperty.window);
                }
            }
            usleep(5000);
        }
    }
};

// What a window manager sends when the user clicks the close box.
void CloseLikeAWindowManager(unsigned long window)
{
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, window, False, NoEventMask, &e);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

class TokenUiE2E : public testing::Test {
protected:
    vtokentest::Vtoken vt{tokenuitest::TokenUiSettings()};
    u32 slot = 0;
    u32 app = 0;
    std::string userPin, soPin;
    std::string serial;
    bool started = false;

    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        ASSERT_EQ(XSlotLibInit(), 0u);
        started = true;
        slot = e2etest::AttachedSlot();
        ASSERT_NE(slot, 0u);
        const BlkProductCfgTag* cfg = nullptr;
        ASSERT_EQ(GetProductConfig(&cfg), 0u);
        userPin.assign(reinterpret_cast<const char*>(cfg->defaultUserPin.data), cfg->defaultUserPin.length);
        soPin.assign(reinterpret_cast<const char*>(cfg->defaultSoPin.data), cfg->defaultSoPin.length);
        ASSERT_EQ(XSlotAppOpen(slot, static_cast<const char*>(cfg->defaultAppName), &app), 0u);
        ASSERT_EQ(XSlotClearSecureState(app), 0u);
    }

    void TearDown() override
    {
        if (started) XSlotLibFinal();
        tokenuitest::StopAll(vt.settings);
    }

    // Runs a UI call on a thread of its own (its own UI session, in
    // English), as an application thread would.
    std::future<u32> Async(std::function<u32()> call)
    {
        return std::async(std::launch::async, [call] {
            u32 rc = 1;
            // The first request starts tokenui; the library retries a while.
            for (int i = 0; i < 6 && rc != 0; ++i) rc = XSlotUiSetLang(kEnglish, NoArg());
            return rc != 0 ? rc : call();
        });
    }

    // Waits for the dialog, checks it holds the keyboard, then types.
    void TypeInto(const std::string& title, const std::vector<std::vector<std::string>>& actions)
    {
        const std::string id = tokenuitest::WaitWindow(title, 60000);
        ASSERT_FALSE(id.empty()) << "no window " << title;
        std::string focus;
        for (int i = 0; i < 100 && focus != id; ++i) {
            focus = tokenuitest::Xdotool({"getwindowfocus"});
            if (focus != id) usleep(50000);
        }
        EXPECT_EQ(focus, id) << "the dialog has the keyboard";
        for (const auto& a : actions) {
            int rc = 0;
            tokenuitest::Xdotool(a, &rc);
            EXPECT_EQ(rc, 0);
        }
    }

    static std::vector<std::string> Type(const std::string& text) { return {"type", "--delay", "30", text}; }
    static std::vector<std::string> Key(const std::string& key) { return {"key", "--delay", "30", key}; }

    u32 UiVerify()
    {
        BlkUiVerifyPolicyTag policy{1, 0};
        return XSlotUiVerifyPin(app, 1u, &policy, NoArg());
    }

    u32 CreateContainer(const char* name)
    {
        u32 cnt = 0;
        return XSlotCntCreate(app, name, &cnt);
    }

    std::string Label()
    {
        BlkTokenInfoTag info;
        SlotTokenInfoPrepare(&info);
        EXPECT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
        return std::string(reinterpret_cast<const char*>(info.label), info.labelLen <= 64 ? info.labelLen : 64);
    }

    void Finger(const std::string& event) { vt.Ctl({"fault", "--serial", serial, "finger", event}); }

    u32 Remaining(u32 type = 1)
    {
        u32 maxTries = 0, remaining = 0, isDefault = 0;
        EXPECT_EQ(XSlotGetPinInfo(app, type, &maxTries, &remaining, &isDefault), 0u);
        return remaining;
    }
};

TEST_F(TokenUiE2E, VerifyPinTypedWithThePointerOnAnotherWindow)
{
    OtherWindow other;
    ASSERT_TRUE(other.Ok());
    ASSERT_EQ(CreateContainer("before"), kNoLogin);
    auto result = Async([this] { return UiVerify(); });
    TypeInto("^Verify EKey PIN$", {Type(userPin), Key("Return")});
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0u);
    EXPECT_EQ(other.KeysReceived(), 0) << "no key followed the pointer";
    EXPECT_EQ(CreateContainer("after"), 0u) << "the card took the typed PIN";
}

TEST_F(TokenUiE2E, VerifyPinCancelledFromTheKeyboard)
{
    const u32 before = Remaining();
    auto result = Async([this] { return UiVerify(); });
    // Below the minimum OK is insensitive: Tab skips it to Cancel.
    TypeInto("^Verify EKey PIN$", {Type("12"), Key("Tab"), Key("space")});
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), kCancelled);
    EXPECT_EQ(Remaining(), before) << "nothing reached the card";
    EXPECT_EQ(CreateContainer("no"), kNoLogin);
}

TEST_F(TokenUiE2E, ChangePinTypedIntoTheDialog)
{
    const std::string next = "k7m2p9q4";
    auto result = Async([this] { return XSlotUiChangePin(app, 1u, NoArg()); });
    TypeInto("^Change EKey User PIN$",
             {Type(userPin), Key("Tab"), Type(next), Key("Tab"), Type(next), Key("Return")});
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0u);
    EXPECT_EQ(XSlotVerifyPin(app, 1u, Bytes(next), Len(next)), 0u) << "the token takes the new PIN";
}

TEST_F(TokenUiE2E, ChangePinCancelled)
{
    auto result = Async([this] { return XSlotUiChangePin(app, 1u, NoArg()); });
    TypeInto("^Change EKey User PIN$", {Type(userPin), Key("Tab"), Key("Tab"), Key("Tab"), Key("space")});
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), kCancelled);
    EXPECT_EQ(XSlotVerifyPin(app, 1u, Bytes(userPin), Len(userPin)), 0u) << "the PIN is unchanged";
}

TEST_F(TokenUiE2E, UnblockTypedIntoTheDialog)
{
    u32 maxTries = 0, remaining = 0, isDefault = 0;
    ASSERT_EQ(XSlotGetPinInfo(app, 1u, &maxTries, &remaining, &isDefault), 0u);
    for (u32 i = 0; i < maxTries; ++i) XSlotVerifyPin(app, 1u, Bytes("00000000"), 8u);
    ASSERT_EQ(Remaining(), 0u);
    const std::string next = "r5t8w2z6";
    auto result = Async([this] { return XSlotUiUnblockPin(app, NoArg()); });
    TypeInto("^Unblock User PIN$", {Type(soPin), Key("Tab"), Type(next), Key("Return")});
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0u);
    EXPECT_EQ(Remaining(), maxTries);
    EXPECT_EQ(XSlotVerifyPin(app, 1u, Bytes(next), Len(next)), 0u);
}

// ---- change label -----------------------------------------------------------------------------

TEST_F(TokenUiE2E, ChangeLabelTypedIntoTheDialog)
{
    const std::string before = Label();
    auto result = Async([this] { return XSlotUiChangeLabel(slot, NoArg()); });
    // A space typed at the end is refused: it goes in between the words.
    TypeInto("^Change Device Name$", {Type("QuorvKey 7"), Key("Left"), Type(" "), Key("Return")});
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0u);
    EXPECT_EQ(Label(), "QuorvKey 7") << "was " << before;
}

TEST_F(TokenUiE2E, ChangeLabelCancelledLeavesTheLabel)
{
    const std::string before = Label();
    auto result = Async([this] { return XSlotUiChangeLabel(slot, NoArg()); });
    TypeInto("^Change Device Name$", {Type("Other"), Key("Tab"), Key("Tab"), Key("space")});
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), kCancelled);
    EXPECT_EQ(Label(), before);
}

// ---- the wrong-PIN question ----------------------------------------------------------------------

TEST_F(TokenUiE2E, WrongPinAsksAgainWithTheTokensCountAndYesRetries)
{
    DialogWatcher watcher;
    ASSERT_TRUE(watcher.Ok());
    const u32 before = Remaining();
    ASSERT_GT(before, 2u);
    auto result = Async([this] { return UiVerify(); });
    TypeInto("^Verify EKey PIN$", {Type("13572468"), Key("Return")});
    const std::string question = "Your PIN is wrong,you have " + std::to_string(before - 1) +
                                 " chance(s) left to retry, continue?";
    EXPECT_TRUE(watcher.WaitText(question)) << "the tries vtoken has left";
    TypeInto("^Message$", {Key("Return")});  // Yes has the keyboard
    TypeInto("^Verify EKey PIN$", {Type(userPin), Key("Return")});
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0u);
    EXPECT_EQ(Remaining(), before) << "the right PIN restored the tries";
    EXPECT_EQ(CreateContainer("after"), 0u);
}

TEST_F(TokenUiE2E, WrongPinAndNoEndsCancelled)
{
    const u32 before = Remaining();
    auto result = Async([this] { return UiVerify(); });
    TypeInto("^Verify EKey PIN$", {Type("13572468"), Key("Return")});
    TypeInto("^Message$", {Key("Tab"), Key("Return")});  // No
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), kCancelled);
    EXPECT_EQ(Remaining(), before - 1);
    EXPECT_EQ(CreateContainer("no"), kNoLogin);
}

// ---- fingerprints: the confirmation while the token waits ---------------------------------------------

TEST_F(TokenUiE2E, EnrolmentShowsTheFingerprintPictureAndTheStartText)
{
    DialogWatcher watcher;
    ASSERT_TRUE(watcher.Ok());
    // No finger comes: the token waits until the user closes the dialog.
    auto result = Async([this] { return XSlotFpRegister(app, kFpUser, 2u, 0u, "left thumb", nullptr, nullptr); });
    DialogWatcher::Seen seen;
    EXPECT_TRUE(watcher.WaitText("Please place your finger in the fingerprint identification area gently and "
                                 "register your fingerprint by the prompts on the interface.",
                                 &seen));
    EXPECT_EQ(seen.picture, "USBKey_Fingerprint_Confirm.gif");
    EXPECT_EQ(tokenuitest::WaitWindow("^Message$"), std::to_string(seen.window));
    CloseLikeAWindowManager(seen.window);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), kCancelled);
    u8 ids[16] = {};
    u32 count = sizeof ids;
    XSlotFpEnum(app, kFpUser, ids, &count);
    EXPECT_EQ(count, 0u) << "nothing enrolled";
}

TEST_F(TokenUiE2E, AWrongFingerShowsTheFailedVerification)
{
    Finger("press");
    auto enrolled = Async([this] { return XSlotFpRegister(app, kFpUser, 3u, 0u, "middle", nullptr, nullptr); });
    ASSERT_EQ(enrolled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(enrolled.get(), 0u);
    DialogWatcher watcher;
    ASSERT_TRUE(watcher.Ok());
    // A slow token (half a second a transfer), so that the dialog, which
    // waits half a second before it shows, is up well before the card
    // answers; the driver keeps the failed text up for a moment after.
    vt.Ctl({"latency", "500000"});
    Finger("wrong");
    auto result = Async([this] { return XSlotVerifyPin(app, kFpUser, static_cast<const u8*>(nullptr), 0u); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(result.get(), kNotRecognised);
    vt.Ctl({"latency", "0"});
    DialogWatcher::Seen start, failed;
    EXPECT_TRUE(watcher.WaitText("Please place your finger in the fingerprint identification area gently to verify "
                                 "your fingerprint.",
                                 &start, 5000));
    EXPECT_TRUE(watcher.WaitText("Fail to verify fingerprint", &failed, 5000));
    EXPECT_EQ(failed.window, start.window) << "the same dialog, updated";
    EXPECT_EQ(failed.picture, "USBKey_Fingerprint_Confirm.gif");
}

}  // namespace
