// What the manager asks of the system besides the token: the user's home
// directory, the operating-system description, the per-user web-page
// settings file, and starting the browser.  No shell is ever run: files are
// read directly and the browser is started with execv on an absolute path.
#pragma once
#include <sys/types.h>

#include <string>

#include "common/QvTypes.h"

namespace quorvex {

// The browser when the settings name none.
constexpr char kTmDefaultBrowser[] = "/usr/bin/firefox";
// Longest web address kept (the settings window's entry and the file).
constexpr u32 kTmWebUrlMax = 255;

// The tool's language: the setting "manager.language" (0 Simplified
// Chinese, 1 English, 2 Traditional Chinese), else the system's.
u32 TmLanguage();

// The user's home: $HOME when set and not empty, else the password
// database's entry of the calling user; "" when neither is known.
std::string TmHomePath();

// The operating-system description: PRETTY_NAME of osRelease (quotes and
// escapes of the os-release format removed), else the first line of issue
// without a trailing "\l" escape and white space; "" when neither gives one.
std::string TmOsVersion(const char* osRelease = "/etc/os-release", const char* issue = "/etc/issue");

// The web-page settings of $HOME/.TKXInfo.ini.
struct TmWebSettings {
    i32 autoOpen = 1;      // open the page when a token is inserted
    i32 closeReminder = 1; // remind the user to close the browser on removal
    std::string url;       // at most kTmWebUrlMax bytes
};
// "<home>/.TKXInfo.ini"; "" without a home.
std::string TmSettingsFile();
// Reads the three lines into s; a missing file leaves s as it was and
// returns 1, no home gives QV_ERR_NOT_FOUND, else 0.  Only a real line end
// ends an address: an unterminated last line keeps its last character.
u32 TmReadWebSettings(const std::string& path, TmWebSettings* s);
// Writes "bAutoOpenURL=%d", "WEBURL=%s" and "bCloseURL=%d", one a line, in
// this order (mode 0600, replaced whole); 1 when it cannot be written.
u32 TmWriteWebSettings(const std::string& path, const TmWebSettings& s);
// An address as the settings keep it: cut at its first line end or NUL and
// at kTmWebUrlMax bytes.
std::string TmCleanUrl(const std::string& text);

// The browser: the setting "manager.browser" when it is an absolute path,
// else the default.
std::string TmBrowserPath();
// Starts browser with argv browser, "--sync", "--", url (so an address
// that starts with "-" is never taken as an option).  The child closes
// every descriptor above 2 and leaves with _exit(127) when execv fails.
// The child's pid, or -1 (nothing started: browser is not an absolute path
// of a regular executable file).  Reap it with TmReapChildren.
pid_t TmStartBrowser(const std::string& browser, const std::string& url);
// Reaps the browsers that ended (never blocks).  Number reaped.
int TmReapChildren();
// Browsers started and not yet reaped.
int TmChildrenRunning();

}  // namespace quorvex
