// Runs an outside peer program (python3, lz4) for cross-checks: argv[0] is an
// absolute path, no shell is involved, stdin is fed from `input`, stdout is
// collected.  Returns the exit status, or -1 when the program could not run.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

extern char** environ;

namespace peer {

inline int Run(const std::vector<std::string>& args, const std::string& input, std::string* output)
{
    // A peer that exits before reading all its input must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return -1;
    }

    // Feed stdin and drain stdout together so neither side can block on a
    // full pipe.
    size_t sent = 0;
    int inFd = in[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    char buf[65536];
    for (;;) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (poll(fds, inFd >= 0 ? 2 : 1, 30000) <= 0) break;  // a peer silent for 30 s is broken
        if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = write(inFd, input.data() + sent, input.size() - sent);
            if (n > 0) sent += static_cast<size_t>(n);
            if (n < 0 || sent == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            output->append(buf, static_cast<size_t>(n));
        }
    }
    if (inFd >= 0) close(inFd);
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a Python snippet with Debian's interpreter.
inline int Python(const std::string& script, const std::string& input, std::string* output,
                  const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args = {"/usr/bin/python3", "-c", script};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, input, output);
}

}  // namespace peer
