// The Slot UI PIN functions end to end: the library, the real tokenui and a
// private vtoken, with the PINs typed by xdotool as a user types them
// (keyboard only, the pointer resting on another window).  Every outcome
// is checked on the token afterwards.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/support/attached_slot.h"
#include "tests/support/tokenui_real.h"
#include "tests/support/vtoken_fixture.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotClient.h"
#include "slot/SlotPin.h"
#include "slot/SlotUi.h"

namespace {

constexpr u32 kCancelled = 0xE0603007;
constexpr u32 kNoLogin = 0xE0616982;
constexpr u32 kEnglish = 1;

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

class TokenUiE2E : public testing::Test {
protected:
    vtokentest::Vtoken vt{"tokenui.path = " + tokenuitest::TokenUiPath() + "\n"};
    u32 slot = 0;
    u32 app = 0;
    std::string userPin, soPin;
    bool started = false;

    void SetUp() override
    {
        ASSERT_FALSE(vt.Insert("hid").empty());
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

}  // namespace
