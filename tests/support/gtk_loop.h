// For tests that run GTK windows in their own process: the main loop run
// until a condition holds (bounded), where a widget sits on the screen, and
// pictures of the screen for a person to look at.
#pragma once
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "tests/support/spawn.h"

namespace gtktest {

// Runs the GTK main loop's iterations until done() holds or ms have
// passed; whether it held.
inline bool RunUntil(const std::function<bool()>& done, int ms = 20000)
{
    for (int waited = 0; waited <= ms; waited += 5) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        if (done()) return true;
        usleep(5000);
    }
    return done();
}

// The loop's iterations for a while, for what should not happen.
inline void RunFor(int ms)
{
    RunUntil([] { return false; }, ms);
}

// The centre of a widget on the screen, as "x y" words for xdotool.
inline std::pair<std::string, std::string> ScreenCentre(GtkWidget* w)
{
    gint ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(w), &ox, &oy);
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    // A widget without a window of its own is placed in its parent's.
    if (!gtk_widget_get_has_window(w)) {
        ox += a.x;
        oy += a.y;
    }
    return {std::to_string(ox + a.width / 2), std::to_string(oy + a.height / 2)};
}

// A picture of the whole screen as NAME.png in the directory the
// environment variable TOKENP11_TEST_SHOTS names; nothing when it is unset.
inline void Shot(const std::string& name)
{
    const char* dir = getenv("TOKENP11_TEST_SHOTS");
    if (!dir || !*dir) return;
    gdk_flush();
    RunFor(200);  // what was asked for is drawn
    testspawn::Run({"/usr/bin/import", "-window", "root", std::string(dir) + "/" + name + ".png"});
}

}  // namespace gtktest
