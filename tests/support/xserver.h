// Xvfb as a display of a test's own, for tests that show dialogs (or check
// that a display answers) without touching the display they run on.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "spawn.h"

namespace testx {

constexpr int kAnyNumber = -1;

// An X server of the test's own: on a number it picks (-displayfd), or on
// the number given; stopped when it goes.
struct Xserver {
    pid_t pid = -1;
    int number = -1;
    // When set before the start: the cookie file the server takes its
    // clients' cookies from (-auth), so that it refuses a client without one.
    std::string authFile;

    Xserver() = default;
    Xserver(const Xserver&) = delete;
    Xserver& operator=(const Xserver&) = delete;

    // A number of its own, drawn from a range that the servers other tests
    // start with -displayfd alone (the lowest free number) do not reach, so
    // that no other test takes it while this one restarts its server.
    bool Start()
    {
        std::mt19937 draw(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
        for (int attempt = 0; attempt < 20; ++attempt)
            if (Start(300 + static_cast<int>(draw() % 600))) return true;
        return false;
    }
    // wanted: the number, or kAnyNumber for the lowest free one.
    bool Start(int wanted)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        testspawn::Stdio io;
        io.out = fds[1];
        io.err = testspawn::kDevNull;
        std::vector<std::string> argv = {"/usr/bin/Xvfb"};
        if (wanted >= 0) argv.push_back(":" + std::to_string(wanted));
        for (const char* a : {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"})
            argv.push_back(a);
        if (!authFile.empty()) {
            argv.push_back("-auth");
            argv.push_back(authFile);
        }
        pid = testspawn::Spawn(argv, io);
        close(fds[1]);
        std::string text;
        char buf[32];
        ssize_t n;
        // The server writes its number once it accepts connections.
        while (text.find('\n') == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        if (pid <= 0 || text.empty()) {
            Stop();  // a server that could not take the number has ended: reap it
            return false;
        }
        number = atoi(text.c_str());
        return wanted < 0 || number == wanted;
    }
    void Stop()
    {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        testspawn::Wait(pid);
        pid = -1;
    }
    std::string Name() const { return ":" + std::to_string(number); }
    ~Xserver() { Stop(); }
};

}  // namespace testx
