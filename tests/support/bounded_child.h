// Runs a piece of a test in a child process that an alarm ends: a call that
// would wait for good (an open or a dlopen of a FIFO) fails its case by this
// bound, with a clear message, instead of hanging the test program until
// CTest's time-out.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

namespace testbound {

// What body returned in a child of this process, or "<still waiting after N
// s>" when the alarm ended it, "<signal N>" for another end.
inline std::string InChild(const std::function<std::string()>& body, unsigned seconds = 20)
{
    int out[2];
    if (pipe(out) != 0) return "<no pipe>";
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return "<no fork>";
    }
    if (pid == 0) {
        close(out[0]);
        alarm(seconds);
        const std::string said = body();
        for (size_t done = 0; done < said.size();) {
            const ssize_t w = write(out[1], said.data() + done, said.size() - done);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        _exit(0);
    }
    close(out[1]);
    std::string said;
    char buf[256];
    for (;;) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGALRM ? "<still waiting after " + std::to_string(seconds) + " s>"
                                           : "<signal " + std::to_string(WTERMSIG(status)) + ">";
    return said;
}

// A result code as the bounded child hands it back.
inline std::string Code(unsigned long rc)
{
    char text[32];
    snprintf(text, sizeof text, "0x%08lX", rc);
    return text;
}

}  // namespace testbound
