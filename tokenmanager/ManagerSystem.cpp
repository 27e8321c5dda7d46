/*
 * Finds the tool's language, the home directory and the system's description, keeps the web-page
 * settings in a small text file, and runs browsers as child processes. The home directory leads to
 * the settings path, which callers hand to the reader and the writer. Addresses pass through
 * TmCleanUrl when read, written or opened, so they stay on one line. Started pids wait in a list
 * under one lock until TmReapChildren collects them, so that has to be called from time to time.
 */
#include "tokenmanager/ManagerSystem.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "common/LinuxGlobalApi.h"
#include "common/QvErrors.h"
#include "common/QvFile.h"
#include "common/QvSettings.h"

namespace quorvex {

namespace {

std::mutex g_childLock;
std::vector<pid_t> g_children;

// Appends to lines without clearing it, and most counts what is already there. An empty file still
// gives true; only a failed open gives false.
bool ReadFirstLines(const char* path, std::vector<std::string>* lines, size_t most)
{
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (lines->size() < most && std::getline(in, line)) lines->push_back(line);
    return true;
}

// strchr also finds the terminator of its list, so NUL bytes at the end are dropped along with
// white space.
std::string TrimRight(std::string s)
{
    while (!s.empty() && strchr(" \t\r\n", s.back())) s.pop_back();
    return s;
}

std::string TrimLeft(const std::string& s)
{
    size_t at = 0;
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
    return s.substr(at);
}

// An os-release value: quoted with " or ', backslash escapes inside.
std::string OsReleaseValue(const std::string& raw)
{
    std::string v = TrimRight(raw);
    // The length test keeps a lone quote from serving as both the opening and the closing one.
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
        std::string out;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            // Backslashes count only within double quotes, and the bound keeps the skip off the
            // closing quote: "a\"b" gives a"b, while in "a\" the backslash stays.
            if (v[0] == '"' && v[i] == '\\' && i + 2 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    return v;
}

}  // namespace

u32 TmLanguage()
{
    u32 language = 0;
    QvOsGetLanguage(&language);
    language = QvSettingU32("manager.language", language);
    return language <= 2 ? language : 0;
}

std::string TmHomePath()
{
    const char* home = getenv("HOME");
    if (home && *home) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "";
}

std::string TmOsVersion(const char* osRelease, const char* issue)
{
    std::vector<std::string> lines;
    if (osRelease && ReadFirstLines(osRelease, &lines, 256)) {
        for (const std::string& line : lines) {
            if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
            const std::string v = OsReleaseValue(line.substr(12));
            // An empty value does not end the search: later lines, then issue, are still tried.
            if (!v.empty()) return v;
        }
    }
    // Lines left from os-release would use up the limit of 1, and lines[0] would be one of them.
    lines.clear();
    if (issue && ReadFirstLines(issue, &lines, 1) && !lines.empty()) {
        std::string v = TrimRight(TrimLeft(lines[0]));
        // Only the getty escape goes: a name that ends in the letter l keeps it.
        if (v.size() >= 2 && v.compare(v.size() - 2, 2, "\\l") == 0) v = TrimRight(v.substr(0, v.size() - 2));
        return v;
    }
    return "";
}

std::string TmSettingsFile()
{
    const std::string home = TmHomePath();
    return home.empty() ? "" : home + "/.TKXInfo.ini";
}

std::string TmCleanUrl(const std::string& text)
{
    // The length 3 is needed to put the NUL into the set; without it the literal would end before
    // it.
    std::string url = text.substr(0, text.find_first_of(std::string("\r\n\0", 3)));
    if (url.size() > kTmWebUrlMax) url.resize(kTmWebUrlMax);
    return url;
}

u32 TmReadWebSettings(const std::string& path, TmWebSettings* s)
{
    if (path.empty()) return QV_ERR_NOT_FOUND;
    std::ifstream in(path);
    if (!in) return 1;
    std::string line;
    while (std::getline(in, line)) {
        // getline took the line end; a CR before it is part of the end too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find("bAutoOpenURL=") != std::string::npos) {
            // atoi gives 0 for a value that is no number, so an empty value switches the option
            // off. A key that is missing leaves its field as it was.
            if (line.rfind("bAutoOpenURL=", 0) == 0) s->autoOpen = atoi(line.c_str() + 13);
        } else if (line.find("WEBURL=") != std::string::npos) {
            s->url = line.size() > 7 ? TmCleanUrl(line.substr(7)) : "";
        } else if (line.find("bCloseURL=") != std::string::npos) {
            if (line.rfind("bCloseURL=", 0) == 0) s->closeReminder = atoi(line.c_str() + 10);
        }
    }
    return 0;
}

u32 TmWriteWebSettings(const std::string& path, const TmWebSettings& s)
{
    if (path.empty()) return QV_ERR_NOT_FOUND;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The mode
    // counts only when the file is created.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    FILE* f = fdopen(fd, "w");
    if (!f) {
        // A failed fdopen leaves the descriptor with us; after a good one fclose closes it.
        close(fd);
        return 1;
    }
    fprintf(f, "bAutoOpenURL=%d\n", s.autoOpen);
    fprintf(f, "WEBURL=%s\n", TmCleanUrl(s.url).c_str());
    fprintf(f, "bCloseURL=%d\n", s.closeReminder);
    // The lines may still be in the buffer until fclose, so its result is what tells of a full
    // disk.
    return fclose(f) == 0 ? 0 : 1;
}

std::string TmBrowserPath()
{
    const std::string path = QvSettingString("manager.browser", kTmDefaultBrowser);
    return !path.empty() && path[0] == '/' ? path : kTmDefaultBrowser;
}

pid_t TmStartBrowser(const std::string& browser, const std::string& url)
{
    // Never a relative path, nor anything but a regular executable file
    // (a FIFO there is a browser that is not there).
    if (!QvFileIsProgramA(browser.c_str())) return -1;
    // Everything the child needs is made before fork: after it only
    // async-signal-safe calls are allowed (other threads may hold locks).
    std::string prog = browser, page = TmCleanUrl(url);
    char sync[] = "--sync";
    char dashes[] = "--";
    char* argv[] = {prog.data(), sync, dashes, page.data(), nullptr};
    // Held across fork so that TmReapChildren cannot look at the list before the new pid is in it.
    std::lock_guard<std::mutex> g(g_childLock);
    // Room is made before fork: if memory runs out, the exception comes while there is no child
    // yet, and the push_back below cannot fail.
    g_children.reserve(g_children.size() + 1);
    const pid_t pid = fork();
    if (pid == 0) {
#ifdef SYS_close_range
        // The loop after the #endif is the body of this if: it runs when the kernel refuses
        // close_range, or alone where the call is not defined.
        if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
            for (int fd = 3; fd < 65536; ++fd) close(fd);
        execv(argv[0], argv);
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    if (pid > 0) g_children.push_back(pid);
    return pid;
}

int TmReapChildren()
{
    std::lock_guard<std::mutex> g(g_childLock);
    int n = 0;
    for (size_t i = 0; i < g_children.size();) {
        // Asks for each pid by itself, so that other children of the process are not taken. 0
        // means still running.
        const pid_t done = waitpid(g_children[i], nullptr, WNOHANG);
        // -1: someone else reaped it already (ECHILD).
        if (done == g_children[i] || (done < 0 && errno == ECHILD)) {
            // The index stays put after an erase, because the next pid moves into this place.
            g_children.erase(g_children.begin() + static_cast<long>(i));
            ++n;
        } else {
            ++i;
        }
    }
    return n;
}

int TmChildrenRunning()
{
    std::lock_guard<std::mutex> g(g_childLock);
    return static_cast<int>(g_children.size());
}

}  // namespace quorvex
