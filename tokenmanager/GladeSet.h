// The seven window descriptions the tool is built with (GtkBuilder texts,
// NUL-terminated).  Every one names its top-level window "WINDOW_MAIN".
//   0 main window            4 blocker (empty transparent pop-up)
//   1 system and token info  5 web-page settings
//   2 fingerprints (unused)  6 reminder to close the browser
//   3 certificate
#pragma once

constexpr int g_GtkGladeSetNum = 7;
extern const char* const g_GtkGladeSet[];
