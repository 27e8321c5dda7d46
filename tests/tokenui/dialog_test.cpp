// The four PIN dialogs in this process, on the test's own display, driven
// from a GLib timer inside the dialog's main loop with GTK's test helpers:
// what the user may type, what OK does, and the answer each writes.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "common/LinuxGlobalApi.h"
#include "tokenui/LsanGtk.h"
#include "tokenui/GUIDialogs.h"
#include "tests/tokenui/dialog_driver.h"

namespace {

using namespace dialogtest;

// Request clears the whole record first, so every field not set here is zero, including the caller
// text and its length. The default pinType of 1 gives the user PIN title; 2 gives the admin one.
tagBlkUiParam VerifyRequest(u32 min, u32 max, u32 pinType = 1)
{
    tagBlkUiParam r = Request(UI_REQ_VERIFY_PIN);
    UiPut32(&r, UiOff::VerifyMin, min);
    UiPut32(&r, UiOff::VerifyMax, max);
    UiPut32(&r, UiOff::VerifyPinType, pinType);
    return r;
}

// ---- verify ----------------------------------------------------------------------------

TEST(Dialogs, VerifyBelowTheMinimumIgnoresOkAndEnter)
{
    // With a minimum of 6, "abc12" is one character short, and the "x" typed later makes exactly
    // six, so both sides of the limit are tested.
    const tagBlkUiParam r = VerifyRequest(6, 16);
    // Allocated with new because RunDialog deletes the dialog before it returns. After that call d
    // is dangling, and only the returned answer may be read.
    GUIverify* d = new GUIverify(&r, new CConfig);
    const std::string five = UiFormatText(Cfg(0x00210085), "5");
    // Steps that act return true at once and so run a single time. Steps that return a condition
    // are polled every 30 ms until it holds, and the driver gives up after 15 s. The first step
    // waits for the focus, since a key sent earlier might not reach the entry.
    const tagBlkUiParam a = RunDialog(d, {
        [d] { return gtk_window_get_focus(GTK_WINDOW(d->Window())) == d->Entry(0); },
        [d] { Type(d->Entry(0), "abc12"); return true; },
        [d, five] { return Text(d->Entry(0)) == "abc12" && HasLabel(d->Window(), five) && !Sensitive(d->OkButton()); },
        [d] { gtk_test_widget_send_key(d->Entry(0), GDK_Return, GdkModifierType(0)); return true; },
        [d] { gtk_test_widget_click(d->OkButton(), 1, GdkModifierType(0)); return true; },
        Ticks(3),
        [d] { EXPECT_EQ(d->IsFinished(), 0u) << "Enter and OK did nothing"; Type(d->Entry(0), "x"); return true; },
        [d] { return Sensitive(d->OkButton()); },
        [d] { gtk_test_widget_send_key(d->Entry(0), GDK_Return, GdkModifierType(0)); return true; },
    });
    // Status 2 is the answer of a dialog ended by OK or Enter. Cancel, a destroyed window and
    // stop() all give 5 in the tests below.
    EXPECT_EQ(a.status, 2u);
    EXPECT_EQ(Field(a, UiOff::VerifyPin), "abc12x");
    EXPECT_EQ(UiGet32(&a, UiOff::VerifyMin), 6u) << "the request's fields stay";
}

TEST(Dialogs, VerifyCounterShowsTheTypedLength)
{
    const tagBlkUiParam r = VerifyRequest(6, 16);
    GUIverify* d = new GUIverify(&r, new CConfig);
    // The label is looked up in language 1, which must match the language given to RunDialog at
    // the end of the call; otherwise HasLabel, which compares whole texts, would wait for a label
    // that does not come.
    const std::string eight = UiFormatText(Cfg(0x00210085, 1), "8");
    const tagBlkUiParam a = RunDialog(
        d,
        {
            [d] { Type(d->Entry(0), "abcd1234"); return true; },
            [d, eight] { return HasLabel(d->Window(), eight); },
            [d] { gtk_test_widget_click(d->CancelButton(), 1, GdkModifierType(0)); return true; },
        },
        1);
    // Pins the wording itself. The step above compares the label with the same string table, so it
    // would still pass if the table's text were wrong.
    EXPECT_EQ(eight, "8 char(s) input");
    EXPECT_EQ(a.status, 5u) << "Cancel";
    EXPECT_EQ(Field(a, UiOff::VerifyPin), "") << "nothing written on Cancel";
}

TEST(Dialogs, VerifyTakesNoMoreThanItsMaximumNorMoreThan32Bytes)
{
    // The first case drops the 17th letter. The second asks for up to 100 but the field holds 32
    // bytes. The third types 27 characters, below its maximum of 32, yet they take 20 + 7 * 2 = 34
    // bytes; the last two-byte character is dropped whole, leaving 20 + 6 * 2 = 32.
    const struct {
        u32 max;
        std::string typed, kept;
    } cases[] = {
        {16, "abcdefghijklmnopq", "abcdefghijklmnop"},
        {100, std::string(40, 'k'), std::string(32, 'k')},  // clamped to the PIN field
        {32, std::string(20, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         std::string(20, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},  // 32 bytes, 26 characters
    };
    for (const auto& c : cases) {
        const tagBlkUiParam r = VerifyRequest(6, c.max);
        GUIverify* d = new GUIverify(&r, new CConfig);
        const std::string typed = c.typed, kept = c.kept;
        // Type inserts one character at a time, so the limit is met in the middle of the text and
        // what was accepted before it stays.
        const tagBlkUiParam a = RunDialog(d, {
            [d, typed] { Type(d->Entry(0), typed); return true; },
            [d] { return Sensitive(d->OkButton()); },
            [d, kept] { EXPECT_EQ(Text(d->Entry(0)), kept); return true; },
            [d] { gtk_test_widget_click(d->OkButton(), 1, GdkModifierType(0)); return true; },
        });
        // The maximum is printed on failure to tell which case of the loop went wrong.
        EXPECT_EQ(a.status, 2u) << c.max;
        EXPECT_EQ(Field(a, UiOff::VerifyPin), c.kept) << c.max;
    }
}

// Covers the ways GTK offers to paste into an entry: Ctrl+V and Shift+Insert from the clipboard,
// the middle button from the primary selection, and the menu of the right button. Real key presses
// follow, to show that refusing these does not also block typing.
TEST(Dialogs, PasteContextMenuAndSpacesAreRefused)
{
    const tagBlkUiParam r = VerifyRequest(3, 16);
    GUIverify* d = new GUIverify(&r, new CConfig);
    const tagBlkUiParam a = RunDialog(d, {
        [] {
            // The two selections hold different digits, so a failure shows by its text which of
            // them got through.
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "999999", -1);
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), "888888", -1);
            return true;
        },
        [d] { gtk_test_widget_send_key(d->Entry(0), GDK_v, GDK_CONTROL_MASK); return true; },
        [d] { gtk_test_widget_send_key(d->Entry(0), GDK_Insert, GDK_SHIFT_MASK); return true; },
        [d] { gtk_test_widget_click(d->Entry(0), 2, GdkModifierType(0)); return true; },
        [d] { gtk_test_widget_click(d->Entry(0), 3, GdkModifierType(0)); return true; },
        Ticks(5),
        [d] {
            // GTK delivers pasted text from a later turn of the main loop. Without the five ticks
            // before this step, about 150 ms, the entry could still be empty although a paste had
            // been accepted.
            EXPECT_EQ(Text(d->Entry(0)), "") << "nothing pasted";
            EXPECT_FALSE(PopupMenuShown()) << "no context menu";
            return true;
        },
        [d] { gtk_test_widget_send_key(d->Entry(0), GDK_a, GdkModifierType(0)); return true; },
        [d] { gtk_test_widget_send_key(d->Entry(0), GDK_b, GdkModifierType(0)); return true; },
        [d] { gtk_test_widget_send_key(d->Entry(0), GDK_space, GdkModifierType(0)); return true; },
        [d] { gtk_test_widget_send_key(d->Entry(0), GDK_c, GdkModifierType(0)); return true; },
        [d] {
            // The key presses before this leave "abc". Type adds "d" and "e" in separate
            // insertions, giving "abcde".
            Type(d->Entry(0), "d e");  // key by key: the space alone is dropped
            gint pos = gtk_editable_get_position(GTK_EDITABLE(d->Entry(0)));
            // A single insertion of three bytes is judged as a whole: the space makes it fail, so
            // neither "x" nor "y" may appear in the final "abcde".
            gtk_editable_insert_text(GTK_EDITABLE(d->Entry(0)), "x y", 3, &pos);  // at once: all refused
            return true;
        },
        [d] { return Text(d->Entry(0)) == "abcde" && Sensitive(d->OkButton()); },
        [d] { gtk_test_widget_send_key(d->Entry(0), GDK_Return, GdkModifierType(0)); return true; },
    });
    EXPECT_EQ(a.status, 2u);
    EXPECT_EQ(Field(a, UiOff::VerifyPin), "abcde") << "typed keys reach the entry, spaces do not";
}

TEST(Dialogs, TitleByPinTypeAndTheCallerTextOnlyAsText)
{
    // Types 0 and 1 must both give the user PIN title; 2 gives the admin title.
    for (u32 type : {0u, 1u, 2u}) {
        tagBlkUiParam r = VerifyRequest(6, 16, type);
        // Conversions in the caller text are shown, never acted on; a length
        // beyond the field is bounded.
        const std::string caller = "Token %s%n%d";
        // Copied without a terminator, which is fine here because the record was cleared and the
        // byte after the text is already NUL.
        memcpy(r.text, caller.data(), caller.size());
        // The text is 12 bytes long while the length claims 600. HasLabel wants an exact match, so
        // the label has to end where the text does.
        r.textLength = 600;
        GUIverify* d = new GUIverify(&r, new CConfig);
        const std::string title = Cfg(type == 2 ? 0x00210106 : 0x0021007a, 1);
        const std::string tips = UiFormatText(Cfg(0x0021007e, 1), caller);
        const tagBlkUiParam a = RunDialog(
            d,
            {
                [d, title] { EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(d->Window())), title); return true; },
                [d, tips] {
                    EXPECT_TRUE(HasLabel(d->Window(), tips)) << tips;
                    // Checks the expected string too. If UiFormatText had acted on the
                    // conversions, the label and tips could be wrong in the same way and still
                    // match.
                    EXPECT_NE(tips.find("Token %s%n%d"), std::string::npos);
                    return true;
                },
                [d] { gtk_widget_destroy(d->Window()); return true; },
            },
            1);
        EXPECT_EQ(a.status, 5u) << "closed without OK";
    }
    EXPECT_EQ(Cfg(0x00210106, 1), "Verify EKey Admin PIN");
    EXPECT_EQ(Cfg(0x0021007a, 1), "Verify EKey PIN");
}

// ---- new PIN ------------------------------------------------------------------------------

TEST(Dialogs, NewPinMismatchEmptiesBothEntriesAndShapesAreNotEnforced)
{
    // Both first entries have six characters, the minimum, so OK becomes sensitive although they
    // differ; the comparison happens when OK is pressed. "111111" is then accepted, as this dialog
    // puts no rule on the shape of a PIN.
    tagBlkUiParam r = Request(UI_REQ_NEW_PIN);
    UiPut32(&r, UiOff::NewMin, 6);
    UiPut32(&r, UiOff::NewMax, 16);
    GUIgetpinconfirm* d = new GUIgetpinconfirm(&r, new CConfig);
    const std::string mismatch = Cfg(0x00210093);
    const tagBlkUiParam a = RunDialog(d, {
        [d] { Type(d->Entry(0), "a1b2c3"); Type(d->Entry(1), "a1b2c4"); return true; },
        [d] { return Sensitive(d->OkButton()); },
        [d] { gtk_test_widget_click(d->OkButton(), 1, GdkModifierType(0)); return true; },
        [d, mismatch] {
            // The message, the two emptied entries and the focus must hold in the same tick. The
            // step is retried until they do, so a missing one shows up as a stuck step and not as
            // a failed comparison.
            return Text(d->ErrorLabel()) == mismatch && Text(d->Entry(0)).empty() && Text(d->Entry(1)).empty() &&
                   gtk_window_get_focus(GTK_WINDOW(d->Window())) == d->Entry(0);
        },
        [d] { Type(d->Entry(0), "111111"); Type(d->Entry(1), "111111"); return true; },
        [d] { return Sensitive(d->OkButton()); },
        [d] { gtk_test_widget_send_key(d->Entry(1), GDK_Return, GdkModifierType(0)); return true; },
    });
    EXPECT_EQ(a.status, 2u);
    EXPECT_EQ(Field(a, UiOff::NewPin), "111111");
}

// ---- change PIN ---------------------------------------------------------------------------

tagBlkUiParam ChangeRequest(u32 type, u32 pinType = 1)
{
    // type chooses between the plain and the EX request, while pinType affects the title. The
    // limits are the same for both, so the tests can share their PINs.
    tagBlkUiParam r = Request(type);
    UiPut32(&r, UiOff::ChangeType, pinType);
    UiPut32(&r, UiOff::ChangeMin, 6);
    UiPut32(&r, UiOff::ChangeMax, 16);
    return r;
}

// Types a new PIN twice and presses OK; then expects the message, the new
// entries emptied, the old one kept and the focus on the new PIN.
std::vector<Step> Refused(GUIBase* d, const std::string& pin, const std::string& message)
{
    // The old PIN "a1b2c3d4" must already be in the first entry. The new entries must be empty at
    // the start, and the last step waits until they are again, so several of these lists can be
    // run one after the other.
    return {
        [d, pin] { Type(d->Entry(1), pin); Type(d->Entry(2), pin); return true; },
        [d] { return Sensitive(d->OkButton()); },
        [d] { gtk_test_widget_click(d->OkButton(), 1, GdkModifierType(0)); return true; },
        [d, message] {
            return Text(d->ErrorLabel()) == message && Text(d->Entry(1)).empty() && Text(d->Entry(2)).empty() &&
                   Text(d->Entry(0)) == "a1b2c3d4" && gtk_window_get_focus(GTK_WINDOW(d->Window())) == d->Entry(1);
        },
    };
}

// One dialog goes through four refusals and then a success, which also shows that a refusal leaves
// it usable with the old PIN typed just once.
TEST(Dialogs, ChangePinEnforcesTheRulesWithTheirMessages)
{
    const tagBlkUiParam r = ChangeRequest(UI_REQ_CHANGE_PIN);
    GUIchangepin* d = new GUIchangepin(&r, new CConfig);
    std::vector<Step> steps = {[d] { Type(d->Entry(0), "a1b2c3d4"); return true; }};
    // All four PINs have at least six characters, so OK is enabled and the refusal comes from the
    // rules, not the length. The second repeats the old PIN. The last expects an empty error
    // label: it is refused without a message, and the one before it must be gone.
    for (const auto& refused : {Refused(d, "abcdef1", Cfg(0x0021008a)), Refused(d, "a1b2c3d4", Cfg(0x00210092)),
                                Refused(d, "qwerty", Cfg(0x00210091)), Refused(d, "ab112233", "")})
        steps.insert(steps.end(), refused.begin(), refused.end());
    steps.push_back([d] { Type(d->Entry(1), "k7m2p9q4"); Type(d->Entry(2), "k7m2p9q4"); return true; });
    steps.push_back([d] { return Sensitive(d->OkButton()); });
    steps.push_back([d] { gtk_test_widget_send_key(d->Entry(2), GDK_Return, GdkModifierType(0)); return true; });
    // The list holds 1 + 4 * 4 + 3 = 20 steps, and RunDialog fails the test if any of them did not
    // run.
    const tagBlkUiParam a = RunDialog(d, steps);
    EXPECT_EQ(a.status, 2u);
    EXPECT_EQ(Field(a, UiOff::ChangeOld), "a1b2c3d4");
    EXPECT_EQ(Field(a, UiOff::ChangeNew), "k7m2p9q4");
}

TEST(Dialogs, ChangePinTitles)
{
    for (u32 type : {1u, 2u}) {
        const tagBlkUiParam r = ChangeRequest(UI_REQ_CHANGE_PIN, type);
        GUIchangepin* d = new GUIchangepin(&r, new CConfig);
        const std::string title = Cfg(type == 2 ? 0x0021007d : 0x0021007c, 1);
        const tagBlkUiParam a = RunDialog(
            d,
            {
                [d, title] { EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(d->Window())), title); return true; },
                [d] { EXPECT_TRUE(gtk_widget_get_visible(d->CancelButton())); return true; },
                [d] { gtk_test_widget_click(d->CancelButton(), 1, GdkModifierType(0)); return true; },
            },
            1);
        EXPECT_EQ(a.status, 5u);
    }
    // The loop takes its expected titles from the string table, so the table's own wording is
    // checked here.
    EXPECT_EQ(Cfg(0x0021007d, 1), "Change Admin PIN");
    EXPECT_EQ(Cfg(0x0021007c, 1), "Change EKey User PIN");
}

TEST(Dialogs, ChangePinExCannotBeCancelledOrClosed)
{
    const tagBlkUiParam r = ChangeRequest(UI_REQ_CHANGE_PIN_EX);
    GUIchangepin* d = new GUIchangepin(&r, new CConfig);
    const tagBlkUiParam a = RunDialog(d, {
        [d] {
            // Three ways out are tried in this step: the missing Cancel button, a close request
            // and Escape.
            EXPECT_FALSE(gtk_widget_get_visible(d->CancelButton())) << "no Cancel";
            EXPECT_FALSE(gtk_window_get_deletable(GTK_WINDOW(d->Window()))) << "no close box";
            GdkEvent* e = gdk_event_new(GDK_DELETE);
            // gdk_event_free releases the event's window, so the event needs a reference of its
            // own; without it the dialog's window would lose one it still depends on.
            e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(d->Window())));
            e->any.send_event = TRUE;
            // GTK destroys a window when no handler stops its delete event, so the dialog has to
            // handle this event to stay open.
            gtk_main_do_event(e);  // what the window manager's close sends
            gdk_event_free(e);
            gtk_test_widget_send_key(d->Entry(0), GDK_Escape, GdkModifierType(0));
            return true;
        },
        Ticks(3),
        [d] {
            // The driver stops running steps once the dialog has finished. Had a close or Escape
            // ended it, RunDialog would report the steps left over.
            EXPECT_EQ(d->IsFinished(), 0u) << "still open";
            Type(d->Entry(0), "a1b2c3d4");
            Type(d->Entry(1), "k7m2p9q4");
            Type(d->Entry(2), "k7m2p9q4");
            return true;
        },
        [d] { return Sensitive(d->OkButton()); },
        [d] { gtk_test_widget_click(d->OkButton(), 1, GdkModifierType(0)); return true; },
    });
    EXPECT_EQ(a.status, 2u);
    EXPECT_EQ(Field(a, UiOff::ChangeOld), "a1b2c3d4");
    EXPECT_EQ(Field(a, UiOff::ChangeNew), "k7m2p9q4");
}

// ---- unblock --------------------------------------------------------------------------------

TEST(Dialogs, UnblockChecksEachEntryAgainstItsOwnMinimum)
{
    // The two ranges differ on purpose. Entry 0 takes the SO PIN, 6 to 10, and entry 1 the new
    // user PIN, 8 to 16. "1234567" would satisfy the SO minimum, so a dialog using one minimum for
    // both would enable OK too early.
    tagBlkUiParam r = Request(UI_REQ_UNBLOCK_PIN);
    UiPut32(&r, UiOff::UnblockUserMin, 8);
    UiPut32(&r, UiOff::UnblockUserMax, 16);
    UiPut32(&r, UiOff::UnblockSoMin, 6);
    UiPut32(&r, UiOff::UnblockSoMax, 10);
    GUIunblock* d = new GUIunblock(&r, new CConfig);
    const tagBlkUiParam a = RunDialog(d, {
        [d] { return gtk_window_get_focus(GTK_WINDOW(d->Window())) == d->Entry(0); },
        [d] { Type(d->Entry(0), "s0s0s0s0s0s0"); Type(d->Entry(1), "1234567"); return true; },
        Ticks(4),
        [d] {
            // Twelve characters were typed and the SO maximum keeps ten.
            EXPECT_EQ(Text(d->Entry(0)), "s0s0s0s0s0") << "the SO maximum";
            EXPECT_FALSE(Sensitive(d->OkButton())) << "the user PIN is one short";
            gtk_test_widget_send_key(d->Entry(1), GDK_Return, GdkModifierType(0));
            return true;
        },
        Ticks(2),
        [d] { EXPECT_EQ(d->IsFinished(), 0u); Type(d->Entry(1), "8"); return true; },
        [d] { return Sensitive(d->OkButton()); },
        [d] { gtk_test_widget_click(d->OkButton(), 1, GdkModifierType(0)); return true; },
    });
    EXPECT_EQ(a.status, 2u);
    EXPECT_EQ(Field(a, UiOff::UnblockSo), "s0s0s0s0s0");
    EXPECT_EQ(Field(a, UiOff::UnblockUser), "12345678") << "no PIN rule on the new user PIN";
}

TEST(Dialogs, StopEndsARunningDialogAsCancelled)
{
    // RunDialog normally does this. Here the dialog runs on a second thread, so GTK and its
    // locking must be set up before that thread starts.
    InitGtk();
    const tagBlkUiParam r = VerifyRequest(6, 16);
    GUIverify* d = new GUIverify(&r, new CConfig);
    std::atomic<bool> done{false};
    // The thread uses d and done by reference, so it must be joined before either goes away.
    std::thread t([&] {
        d->run();
        done = true;
    });
    // Waits up to 1500 * 10 ms = 15 s for the window to be mapped, so that stop() meets a dialog
    // that is really running.
    for (int i = 0; i < 1500; ++i) {
        // The other thread is inside GTK's main loop, so the window may be looked at only with the
        // GDK lock held. It is released before the sleep to let the dialog make progress.
        gdk_threads_enter();
        const bool mapped = d->Window() && gtk_widget_get_mapped(d->Window());
        gdk_threads_leave();
        if (mapped) break;
        usleep(10000);
    }
    d->stop();
    // Returns when run() does; a stop() that failed to end the dialog would hang the test here.
    // The state read below is no longer shared once the thread is gone.
    t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(d->IsFinished(), 1u);
    EXPECT_EQ(d->Record().status, 5u);
    delete d;
}

}  // namespace
