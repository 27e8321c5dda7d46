// The test side of skf_peer: a second process of the user that loads the
// library itself and runs the commands the test sends it, one a line.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/spawn.h"

namespace skftest {

class Peer {
public:
    // Starts the peer; it connects the first present device and says "ready".
    // Connect it before taking the device lock (a process that first meets
    // the token must attach it, which waits for that lock).
    explicit Peer(const std::string& program = SKF_PEER)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        testspawn::Stdio io;
        io.in = in[0];
        io.out = out[1];
        pid_ = testspawn::Spawn({program, TOKENP11_LIB_PATH}, io);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { Quit(); }

    // One line of the peer's output, waiting at most 60 s.
    std::string Line()
    {
        std::string line;
        char c;
        while (line.size() < 256) {
            struct pollfd p = {from_, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0 || read(from_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }
    void Send(const std::string& text) { ASSERT_EQ(write(to_, text.data(), text.size()), ssize_t(text.size())); }

    // A command that answers "rc=XXXXXXXX": its result, 0xFFFFFFFF when the
    // peer did not answer.
    unsigned Call(const std::string& command)
    {
        Send(command + "\n");
        const std::string line = Line();
        unsigned rc = 0xFFFFFFFF;
        EXPECT_EQ(sscanf(line.c_str(), "rc=%X", &rc), 1) << command << ": " << line;
        return rc;
    }

    // Ends the peer (disconnecting its device) and waits for it to exit;
    // true when it exited of itself with status 0.
    bool Quit()
    {
        if (to_ >= 0) {
            (void)!write(to_, "quit\n", 5);
            close(to_);
            to_ = -1;
        }
        if (from_ >= 0) {
            close(from_);
            from_ = -1;
        }
        if (pid_ <= 0) return false;
        int status = 0;
        for (int i = 0; i < 3000 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
        bool clean = false;
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        } else {
            clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        pid_ = -1;
        return clean;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

}  // namespace skftest
