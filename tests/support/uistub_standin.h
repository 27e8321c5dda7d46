// The tokenui stand-in a test's library started: its log names its pid,
// and only a process that still runs the stand-in's binary is stopped (a
// pid from the log may have been reused since).
#pragma once
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace uistubtest {

inline std::string StandInPath() { return std::string(TOKENP11_BINARY_DIR) + "/tools/uistub/uistub"; }

// The dialog program's start, waited for: the library gives a tokenui it
// started a few seconds to open its channel, which a sanitised build on a
// loaded machine may not meet, so every test that lets the library start
// one (the stand-in or the real program) gives it this long instead.
constexpr const char kStartWaitSetting[] = "tokenui.start_wait_ms = 60000\n";

// The settings that make the stand-in the tokenui the library starts, with
// its script, request captures and log in dir (a directory of the test's
// own); it ends after idleMs without a request, and the library waits up to
// a minute for its start.
inline std::string StandInSettings(const std::string& dir, unsigned idleMs)
{
    // The library asks for no dialog without an X display: the stand-in's
    // callers get a display name (the stand-in draws nothing).
    setenv("DISPLAY", ":0", 0);
    if (!dir.empty()) mkdir((dir + "/cap").c_str(), 0700);
    return "tokenui.path = " + StandInPath() + "\n" + "uistub.script = " + dir + "/script\n" +
           "uistub.capture = " + dir + "/cap\n" + "uistub.log = " + dir + "/log\n" +
           "uistub.idle_ms = " + std::to_string(idleMs) + "\n" + kStartWaitSetting;
}

// Stand-ins named in the log at logPath that are still running.
inline std::vector<int> RunningStandIns(const std::string& logPath)
{
    std::vector<int> pids;
    std::ifstream in(logPath);
    std::string line;
    const std::string exe = StandInPath();
    while (std::getline(in, line)) {
        if (line.rfind("pid ", 0) != 0) continue;
        const int pid = atoi(line.c_str() + 4);
        char target[4096] = {};
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (pid > 0 && n > 0 && std::string(target, static_cast<size_t>(n)) == exe) pids.push_back(pid);
    }
    return pids;
}

// Whether a process has ended: gone, or a zombie that its parent (not
// this test: the library starts the stand-in detached) has yet to reap.
inline bool Ended(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
           stat[close + 2] == 'X';
}

// Asks each to end and waits for it (2 s at most, then it is killed).
inline void StopStandIns(const std::string& logPath)
{
    for (int pid : RunningStandIns(logPath)) {
        kill(pid, SIGTERM);
        for (int i = 0; i < 200 && !Ended(pid); ++i) usleep(10000);
        if (!Ended(pid)) kill(pid, SIGKILL);
    }
}

}  // namespace uistubtest
