// The window layer's parts that no window of the tool uses, made on the
// test's own display and driven once: the combo box and tooltips on the
// fingerprint description's widgets, the tray icon and its menu, a
// replaced window timer, and the wide-to-narrow text conversion.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstring>
#include <string>

#include "tests/support/gtk_loop.h"
#include "tests/support/tokenui_real.h"
#include "tokenmanager/Window.h"

namespace {

using gtktest::RunUntil;
using tokenuitest::Xdotool;

// The tests that need a window on screen call ShowFingerprintWindow first. The others leave the
// shared window uncreated.
class Wrappers : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        int argc = 0;
        ASSERT_TRUE(gtk_init_check(&argc, nullptr)) << "a display";
        // The pictures of the program's directory.
        snprintf(g_szExePath, sizeof g_szExePath, "%s/tokenmanager/", TOKENP11_BINARY_DIR);
    }

    void TearDown() override
    {
        // Tests that never created the window have no widget here, hence the check.
        if (window.WindowWidget()) gtk_widget_destroy(window.WindowWidget());
    }

    // The fingerprint manager's description, shown.
    void ShowFingerprintWindow()
    {
        ASSERT_EQ(window.Create(2, nullptr), 1);
        // DoModal(0) has to return while the window is still open, since the wait for the mapping
        // comes after it. Mapping is finished by the main loop, and pointer input from xdotool
        // only reaches a window that is on the screen.
        ASSERT_EQ(window.DoModal(0), 1);
        ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(window.WindowWidget()) != 0; }));
    }

    // Sends a real pointer click through the X server, so the widget must already be mapped. The
    // click takes effect only when the main loop runs next, which is why callers follow it with
    // RunUntil.
    static void Click(GtkWidget* w)
    {
        const auto at = gtktest::ScreenCentre(w);
        Xdotool({"mousemove", at.first, at.second, "click", "1"});
    }

    CWindow window;
};

// A signal handler that counts its calls in the int passed as user data. That int must outlive the
// connection's last signal.
void Count(GtkWidget*, gpointer n) { ++*static_cast<int*>(n); }

TEST_F(Wrappers, ComboBoxListsItsItemsAndFollowsTheUser)
{
    // The combo box is bound to a widget of the window's builder, so the window has to exist
    // first.
    ShowFingerprintWindow();
    CComboBox combo;
    EXPECT_EQ(combo.InsertItem("User", 1), 0) << "nothing bound yet";
    EXPECT_EQ(combo.Create(window.GetBuilder(), "MAX_RETRY_LABEL"), 0) << "not a combo box";
    ASSERT_EQ(combo.Create(window.GetBuilder(), "USER_TYPE_COMBOBX"), 1);
    ASSERT_EQ(combo.InsertItem("User", 1), 1);
    ASSERT_EQ(combo.InsertItem("Administrator", 2), 1);
    u32 id = 0;
    ASSERT_EQ(combo.GetSelectedItemId(&id), 1);
    EXPECT_EQ(id, 1u) << "the first row is selected";
    int changes = 0;
    // Connected only after both items are in, so a change raised while the list was filled is not
    // counted.
    ASSERT_EQ(combo.SetChangeEnvent(G_CALLBACK(Count), &changes), 1);
    // Selecting from code raises the change signal too, which brings the count to 1 before the
    // user does anything.
    ASSERT_EQ(combo.SetSelectItem(2), 1);
    ASSERT_EQ(combo.GetSelectedItemId(&id), 1);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(combo.SetSelectItem(7), 0) << "no such row";
    EXPECT_EQ(combo.SetFont("Sans", 10), 1);

    // The user opens the list and takes the row above.
    Click(GTK_WIDGET(combo.Combo()));
    // The popup opens and closes in the main loop, so its state is read from the widget's property
    // each time and not assumed from the click.
    auto shown = [&] {
        gboolean up = FALSE;
        g_object_get(combo.Combo(), "popup-shown", &up, nullptr);
        return up != 0;
    };
    ASSERT_TRUE(RunUntil(shown)) << "the list never opened";
    gtktest::Shot("combo-open");
    // "Administrator" is selected when the list opens, so one step up lands on "User" and Return
    // accepts it.
    Xdotool({"key", "Up", "Return"});
    // The second change is the user's, after the one from SetSelectItem. Waiting for the popup to
    // close as well keeps it out of the last picture.
    ASSERT_TRUE(RunUntil([&] { return changes == 2 && !shown(); }));
    ASSERT_EQ(combo.GetSelectedItemId(&id), 1);
    EXPECT_EQ(id, 1u);
    gtktest::Shot("combo-closed");
}

TEST_F(Wrappers, ToolTipShowsWhileThePointerRestsOnItsWidget)
{
    ShowFingerprintWindow();
    CToolTips tips;
    EXPECT_EQ(tips.SetTip(window.GetBuilder(), "NO_SUCH_WIDGET", "x"), 0);
    ASSERT_EQ(tips.SetTip(window.GetBuilder(), "BUTTON_FP1", "Enrol the left little finger"), 1);
    GtkWidget* button = window.GetWidget("BUTTON_FP1");
    gchar* text = gtk_widget_get_tooltip_text(button);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "Enrol the left little finger");
    g_free(text);

    // The pointer is parked in the corner first, so that the next move enters the button even if
    // the pointer already happened to rest there.
    Xdotool({"mousemove", "1", "1"});
    const auto at = gtktest::ScreenCentre(button);
    Xdotool({"mousemove", at.first, at.second});
    auto tooltipShown = [] {
        bool shown = false;
        // GTK 2 shows a tooltip in a toplevel window of its own named "gtk-tooltip". Visibility is
        // checked too, because GTK can keep that window hidden for reuse. Only the list is freed,
        // as the windows belong to GTK.
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
            GtkWidget* w = GTK_WIDGET(l->data);
            if (gtk_widget_get_visible(w) && strcmp(gtk_widget_get_name(w), "gtk-tooltip") == 0) shown = true;
        }
        g_list_free(all);
        return shown;
    };
    ASSERT_TRUE(RunUntil(tooltipShown)) << "no tooltip came";
    gtktest::Shot("tooltip");
}

// One counter for each handler, so a test can tell which item ran and that the other one did not.
struct TrayCalls {
    int activate = 0, show = 0, exit = 0;
};
void OnActivate(GtkStatusIcon*, gpointer c) { ++static_cast<TrayCalls*>(c)->activate; }
void OnShow(GtkMenuItem*, gpointer c) { ++static_cast<TrayCalls*>(c)->show; }
void OnExit(GtkMenuItem*, gpointer c) { ++static_cast<TrayCalls*>(c)->exit; }

TEST_F(Wrappers, TrayIconMenuPopsUpAndRunsTheChosenItem)
{
    CTrayIcon tray;
    // An item needs an icon to belong to, so adding one before Creat must be refused.
    EXPECT_EQ(tray.AddMenuItem("Show", G_CALLBACK(OnShow), nullptr), 0) << "no icon yet";
    EXPECT_EQ(tray.SetTip("x"), 0);
    ASSERT_EQ(tray.Creat("res/ManagerTool.ico"), 1);
    GtkStatusIcon* icon = tray.Icon();
    ASSERT_EQ(tray.Creat("res/ManagerTool.ico"), 1);
    EXPECT_EQ(tray.Icon(), icon) << "one icon";
    ASSERT_EQ(tray.SetTip("Token manager"), 1);
    gchar* tip = gtk_status_icon_get_tooltip_text(icon);
    EXPECT_STREQ(tip, "Token manager");
    g_free(tip);

    TrayCalls calls;
    ASSERT_EQ(tray.SetEnvent("activate", G_CALLBACK(OnActivate), &calls), 1);
    // The signal is emitted by hand because there is no tray in which the icon could be clicked.
    g_signal_emit_by_name(icon, "activate");
    EXPECT_EQ(calls.activate, 1);

    ASSERT_EQ(tray.AddMenuItem("Show", G_CALLBACK(OnShow), &calls), 1);
    ASSERT_EQ(tray.AddMenuItem("Exit", G_CALLBACK(OnExit), &calls), 1);
    // The returned list is a copy that the caller frees, while the items stay owned by the menu.
    // The two pointers taken from it therefore remain valid after g_list_free.
    GList* items = gtk_container_get_children(GTK_CONTAINER(tray.Menu()));
    ASSERT_EQ(g_list_length(items), 2u);
    GtkWidget* first = GTK_WIDGET(items->data);
    GtkWidget* second = GTK_WIDGET(items->next->data);
    g_list_free(items);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(first)))), "Exit") << "the newest on top";
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(second)))), "Show");

    // The icon asks for its menu, as a tray does on a right click; no tray
    // runs here, so the menu comes where the pointer is.
    Xdotool({"mousemove", "300", "300"});
    // Gives the pointer's move time to arrive before the menu is placed by it.
    gtktest::RunFor(100);
    // The arguments are variadic and the signal's handler expects a guint time. GDK_CURRENT_TIME
    // is a long constant, so it is cast. The 3 is the right mouse button.
    g_signal_emit_by_name(icon, "popup-menu", 3u, static_cast<guint>(GDK_CURRENT_TIME));
    ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(tray.Menu())) != 0; })) << "no menu";
    gtktest::Shot("tray-menu");
    // "Show" was added first and so sits second, below "Exit".
    Click(second);
    ASSERT_TRUE(RunUntil([&] { return calls.show == 1; })) << "the chosen item never ran";
    EXPECT_EQ(calls.exit, 0);
    EXPECT_TRUE(RunUntil([&] { return !gtk_widget_get_mapped(GTK_WIDGET(tray.Menu())); }));
}

// A window whose own ticks are counted.
class Ticking : public CWindow {
public:
    // Replaces the base's tick handler with one that only counts. The test waits for a second
    // tick, so it relies on the return value of 1 keeping the timer running.
    int DoTimer() override
    {
        ++ticks;
        return 1;
    }
    // Opens the base's source id to the test. 0 stands for no timer.
    guint TimerSource() const { return m_u4Timer; }
    int ticks = 0;
};

// Returns TRUE on calls one and two and FALSE on the third, at which point GLib removes the source
// itself.
gboolean CountToThree(gpointer n)
{
    return ++*static_cast<int*>(n) < 3 ? TRUE : FALSE;
}

TEST_F(Wrappers, SetTimerReplacesTheWindowsTick)
{
    // Criticals would mean a source removed twice.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    Ticking w;
    ASSERT_EQ(w.Create(6, nullptr), 1);
    ASSERT_TRUE(RunUntil([&] { return w.ticks >= 2; })) << "the window's own 100 ms tick";
    EXPECT_EQ(w.SetTimer(nullptr, 10, nullptr), 0);
    int calls = 0;
    ASSERT_EQ(w.SetTimer(CountToThree, 10, &calls), 1);
    // Taken after the replacement, so a single further tick of the window would make the later
    // comparison fail.
    const int ticks = w.ticks;
    ASSERT_TRUE(RunUntil([&] { return calls == 3; }));
    // 300 ms would be enough for about three of the window's 100 ms ticks or thirty of the 10 ms
    // ones, so a timer still running would be noticed.
    gtktest::RunFor(300);
    EXPECT_EQ(calls, 3) << "FALSE ended the timer";
    EXPECT_EQ(w.ticks, ticks) << "the window's tick was replaced";
    // The id must be cleared once the callback has returned FALSE. Otherwise destroying the window
    // would remove a source that is already gone, and GLib's critical message would abort the
    // test.
    EXPECT_EQ(w.TimerSource(), 0u) << "no source left to remove";
    gtk_widget_destroy(w.WindowWidget());
}

TEST(WcharToChar, ConvertsWhatTheLocaleCanSay)
{
    // The expected bytes are UTF-8, so the process locale is set first. The assertion stops the
    // test where that locale is not installed.
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    // The length counts wide characters, not bytes: the four Chinese characters give twelve bytes.
    // In the last case a lone surrogate has no UTF-8 form, so the call must return 0 and leave the
    // output string as it was.
    const struct {
        const char* name;
        const wchar_t* text;
        size_t length;
        int ok;
        const char* out;
    } cases[] = {
        {"ascii", L"EKey", 4, 1, "EKey"},
        {"Chinese", L"令牌管理", 4, 1, "\xe4\xbb\xa4\xe7\x89\x8c\xe7\xae\xa1\xe7\x90\x86"},
        {"cut at the length", L"EKey", 2, 1, "EK"},
        {"cut at a NUL", L"ab\0cd", 5, 1, "ab"},
        {"empty", L"", 0, 1, ""},
        {"no form in UTF-8", L"a\xD800", 2, 0, "unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "unchanged";
        EXPECT_EQ(CWindow::WcharToChar(c.text, c.length, &out), c.ok);
        EXPECT_EQ(out, c.out);
    }
    std::string out;
    EXPECT_EQ(CWindow::WcharToChar(nullptr, 1, &out), 0);
    // Every character in its longest form fits the room it is given.
    const std::wstring longest(300, L'\U0001F511');
    // U+1F511 takes four bytes in UTF-8, so 300 characters must give 300 * 4 = 1200 bytes.
    ASSERT_EQ(CWindow::WcharToChar(longest.c_str(), longest.size(), &out), 1);
    EXPECT_EQ(out.size(), 1200u);
}

}  // namespace
