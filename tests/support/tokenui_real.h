// The real tokenui in tests: where the build put it, the tokenui processes a
// test's library started (found by their settings file, never by name
// alone), and xdotool on the test's own display.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "spawn.h"
#include "uistub_standin.h"

namespace tokenuitest {

inline std::string TokenUiPath() { return std::string(TOKENP11_BINARY_DIR) + "/tokenui/tokenui"; }

// The settings lines that make the build's tokenui the one the library
// starts, waited for as the stand-in is.
inline std::string TokenUiSettings()
{
    return "tokenui.path = " + TokenUiPath() + "\n" + uistubtest::kStartWaitSetting;
}

// The TOKENP11_SETTINGS a process runs under ("" when none or unreadable).
inline std::string SettingsOf(int pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string env;
    char buf[4096];
    ssize_t n;
    while (env.size() < (1u << 20) && (n = read(fd, buf, sizeof buf)) > 0) env.append(buf, static_cast<size_t>(n));
    close(fd);
    const std::string key = "TOKENP11_SETTINGS=";
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, key.size(), key) == 0) return env.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return "";
}

// tokenui processes running the build's program under this settings file.
inline std::vector<int> Running(const std::string& settings)
{
    std::vector<int> pids;
    DIR* d = opendir("/proc");
    if (d == nullptr) return pids;
    const std::string exe = TokenUiPath();
    while (dirent* e = readdir(d)) {
        const int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        char target[4096] = {};
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == exe && SettingsOf(pid) == settings)
            pids.push_back(pid);
    }
    closedir(d);
    return pids;
}

// Asks each to end and waits for it (3 s at most, then it is killed).
inline void StopAll(const std::string& settings)
{
    for (int pid : Running(settings)) {
        kill(pid, SIGTERM);
        for (int i = 0; i < 300 && kill(pid, 0) == 0; ++i) usleep(10000);
        kill(pid, SIGKILL);
    }
}

// xdotool with the given arguments; its output without the final newline.
inline std::string Xdotool(const std::vector<std::string>& args, int* rc = nullptr, int timeoutMs = 30000)
{
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int status = testspawn::Run(argv, &out, {}, timeoutMs);
    if (rc) *rc = status;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The first visible window whose name matches the pattern, waited for (up
// to timeoutMs); "" when none came.  Searched again and again rather than
// with "--sync": a window that closes while xdotool walks the tree makes
// that search fail outright.
inline std::string WaitWindow(const std::string& pattern, int timeoutMs = 30000)
{
    for (int waited = 0; waited < timeoutMs; waited += 100) {
        int rc = 0;
        const std::string ids = Xdotool({"search", "--onlyvisible", "--name", pattern}, &rc, 10000);
        if (rc == 0 && !ids.empty()) return ids.substr(0, ids.find('\n'));
        usleep(100000);
    }
    return "";
}

// Whether a visible window matches the pattern now.
inline bool WindowShown(const std::string& pattern)
{
    int rc = 0;
    const std::string out = Xdotool({"search", "--onlyvisible", "--name", pattern}, &rc);
    return rc == 0 && !out.empty();
}

}  // namespace tokenuitest
