// Runs a tokenui dialog in this process on the test's own display, driven
// from a GLib timer inside the dialog's main loop with GTK's test helpers,
// and the small actions and checks the steps use.
#pragma once
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/LinuxGlobalApi.h"
#include "tokenui/GUIDialogs.h"

namespace dialogtest {

constexpr u64 kStepLimitMs = 15000;

inline void InitGtk()
{
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        gdk_threads_init();
        gtk_init(nullptr, nullptr);
    });
}

// A step runs on the dialog's thread with the GDK lock held; it returns
// false to be tried again at the next tick.
using Step = std::function<bool()>;

struct Driver {
    GUIBase* dialog = nullptr;
    std::vector<Step> steps;
    size_t next = 0;
    u64 since = 0;
    bool alive = true;
    std::string stuck;

    static gboolean Tick(gpointer p)
    {
        Driver* d = static_cast<Driver*>(p);
        GtkWidget* w = d->dialog->Window();
        if (d->dialog->IsFinished()) {
            d->alive = false;
            return FALSE;
        }
        if (w == nullptr || !gtk_widget_get_mapped(w)) return TRUE;
        const u64 now = GetTickCount64();
        if (d->since == 0) d->since = now;
        if (d->next < d->steps.size()) {
            if (d->steps[d->next]()) {
                ++d->next;
                d->since = now;
                return TRUE;
            }
        }
        if (now - d->since > kStepLimitMs) {
            d->stuck = "step " + std::to_string(d->next) + " never completed";
            if (d->dialog->Window()) gtk_widget_destroy(d->dialog->Window());
        }
        return TRUE;
    }
};

inline tagBlkUiParam Request(u32 type)
{
    tagBlkUiParam r;
    memset(&r, 0, sizeof r);
    r.requestType = type;
    return r;
}

// Runs the dialog to its end with the steps and gives its answer.
inline tagBlkUiParam RunDialog(GUIBase* dialog, std::vector<Step> steps, u32 language = 0)
{
    InitGtk();
    dialog->Config()->SetLanguage(language);
    Driver driver;
    driver.dialog = dialog;
    driver.steps = std::move(steps);
    const guint id = gdk_threads_add_timeout(30, Driver::Tick, &driver);
    EXPECT_EQ(dialog->run(), 0u);
    if (driver.alive) g_source_remove(id);
    EXPECT_EQ(driver.stuck, "");
    EXPECT_EQ(driver.next, driver.steps.size()) << "every step ran";
    EXPECT_EQ(dialog->IsFinished(), 1u);
    tagBlkUiParam answer;
    u32 len = sizeof answer;
    EXPECT_EQ(dialog->GetResponse(reinterpret_cast<u8*>(&answer), &len), 0u);
    EXPECT_EQ(len, sizeof answer);
    delete dialog;
    return answer;
}

// ---- actions and checks, for use inside steps -------------------------------------

inline void Type(GtkWidget* entry, const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        const char* at = text.c_str() + i;
        const size_t n = static_cast<size_t>(g_utf8_next_char(at) - at);
        gint pos = gtk_editable_get_position(GTK_EDITABLE(entry));
        gtk_editable_insert_text(GTK_EDITABLE(entry), at, static_cast<gint>(n), &pos);
        gtk_editable_set_position(GTK_EDITABLE(entry), pos);
        i += n;
    }
}

inline std::string Text(GtkWidget* w)
{
    if (GTK_IS_ENTRY(w)) return gtk_entry_get_text(GTK_ENTRY(w));
    if (GTK_IS_LABEL(w)) return gtk_label_get_text(GTK_LABEL(w));
    return "";
}

// Whether a label under top shows exactly this text.
inline bool HasLabel(GtkWidget* top, const std::string& text)
{
    if (top == nullptr) return false;
    if (GTK_IS_LABEL(top)) return Text(top) == text;
    bool found = false;
    if (GTK_IS_CONTAINER(top)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(top));
        for (GList* i = kids; i && !found; i = i->next) found = HasLabel(GTK_WIDGET(i->data), text);
        g_list_free(kids);
    }
    return found;
}

inline bool Sensitive(GtkWidget* w) { return gtk_widget_is_sensitive(w) != 0; }

inline bool PopupMenuShown()
{
    bool shown = false;
    GList* tops = gtk_window_list_toplevels();
    for (GList* i = tops; i; i = i->next) {
        GtkWidget* w = GTK_WIDGET(i->data);
        GtkWidget* child = GTK_IS_BIN(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
        if (gtk_widget_get_visible(w) && child && GTK_IS_MENU(child)) shown = true;
    }
    g_list_free(tops);
    return shown;
}

inline std::string Field(const tagBlkUiParam& r, u32 off)
{
    const u8* f = UiAt(&r, off);
    const u32 len = UiGet32(&r, off + kUiPinMax + 1);
    EXPECT_LE(len, kUiPinMax);
    EXPECT_EQ(f[len < kUiPinMax ? len : kUiPinMax], 0) << "NUL-terminated";
    for (u32 i = len; i <= kUiPinMax; ++i) EXPECT_EQ(f[i], 0) << "nothing after the text";
    return std::string(reinterpret_cast<const char*>(f), len < kUiPinMax ? len : kUiPinMax);
}

inline std::string Cfg(u32 id, u32 language = 0)
{
    CConfig cfg;
    cfg.SetLanguage(language);
    return cfg.GetString(id, "");
}

// A step that waits n ticks (for what a tick or two of the loop delivers).
inline Step Ticks(int n)
{
    auto left = std::make_shared<int>(n);
    return [left] { return --*left <= 0; };
}

}  // namespace dialogtest
