// Starting helper programs from tests.  The tests that need them often have
// threads of their own running (a keeper thread, the library's monitor), and
// a plain fork() copies whatever lock another thread holds at that instant:
// a child that then allocates (building its argv, say) can wait forever for
// the allocator.  posix_spawn builds nothing in the child, so all the child
// gets is prepared here, before it exists.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace testspawn {

// What the child's standard descriptors become: the parent's own, /dev/null,
// or a descriptor of the parent (a pipe end, opened with O_CLOEXEC so that
// only the copy on 0, 1 or 2 survives the exec).
constexpr int kInherit = -1;
constexpr int kDevNull = -2;
struct Stdio {
    int in = kInherit;
    int out = kInherit;
    int err = kInherit;
};

// Starts argv[0] (a path, no shell) and returns its pid, -1 when it could not.
inline pid_t Spawn(const std::vector<std::string>& argv, Stdio io = {})
{
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) return -1;
    const int fds[3] = {io.in, io.out, io.err};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] == kDevNull)
            posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        else if (fds[target] >= 0)
            posix_spawn_file_actions_adddup2(&fa, fds[target], target);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Waits for a child and gives its exit code, -1 when it did not exit.
inline int Wait(pid_t pid)
{
    if (pid <= 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program to its end and returns its exit code, with its standard
// output in *out.  A program still running after timeoutMs is killed and
// counts as failed, so a stuck helper fails its test with what it printed
// instead of holding the whole run until the harness gives up.
inline int Run(const std::vector<std::string>& argv, std::string* out = nullptr, Stdio io = {},
               int timeoutMs = 120000)
{
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    io.out = pipefd[1];
    const pid_t pid = Spawn(argv, io);
    close(pipefd[1]);
    if (pid < 0) {
        close(pipefd[0]);
        return -1;
    }
    std::string text;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool timedOut = false;
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= timeoutMs) {
            timedOut = true;
            break;
        }
        pollfd p = {pipefd[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(timeoutMs - elapsed));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buf[4096];
        const ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    if (timedOut) {
        kill(pid, SIGKILL);
        text += "\n[" + argv[0] + " killed after " + std::to_string(timeoutMs / 1000) + " s]\n";
    }
    const int rc = Wait(pid);
    if (out) *out = text;
    return timedOut ? -1 : rc;
}

}  // namespace testspawn
