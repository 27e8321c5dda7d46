// A program of the busy-token tests run as a child, with a pipe to its
// standard input and one from its output.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/spawn.h"

namespace probetest {

class Child {
public:
    explicit Child(const std::vector<std::string>& argv)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        testspawn::Stdio io;
        io.in = in[0];
        io.out = out[1];
        pid_ = testspawn::Spawn(argv, io);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Child()
    {
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            testspawn::Wait(pid_);
        }
        if (out_ >= 0) close(out_);
    }
    // The next line, "" at end of output or after timeoutMs.
    std::string Line(int timeoutMs = 60000)
    {
        for (;;) {
            const size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return "";
            char tmp[256];
            const ssize_t n = read(out_, tmp, sizeof tmp);
            if (n <= 0) return "";
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }
    void Say(const std::string& s) { ASSERT_EQ(write(in_, (s + "\n").data(), s.size() + 1), static_cast<ssize_t>(s.size() + 1)); }
    // kill -9, then reaped; what it printed before stays readable.
    void Kill()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        testspawn::Wait(pid_);
        pid_ = -1;
    }
    int Wait()
    {
        const int rc = testspawn::Wait(pid_);
        pid_ = -1;
        return rc;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buf_;
};

}  // namespace probetest
