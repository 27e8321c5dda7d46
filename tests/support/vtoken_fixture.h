// Runs a private vtoken for one test: its own socket, state directory,
// IPC directory and settings file, so tests run side by side.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/QvSettings.h"

namespace vtokentest {

inline std::string VtokenPath() { return std::string(TOKENP11_BINARY_DIR) + "/tools/vtoken/vtoken"; }

// Runs a program with arguments (no shell) and returns its standard output.
inline int Run(const std::vector<std::string>& argv, std::string* out = nullptr)
{
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipefd[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Vtoken {
public:
    std::string dir, socket, state, ipc, settings;
    pid_t server = -1;

    explicit Vtoken(const std::string& extraSettings = "")
    {
        char tmpl[] = "/tmp/vtokentest-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        socket = dir + "/bus";
        state = dir + "/state";
        ipc = dir + "/ipc";
        settings = dir + "/settings";
        mkdir(state.c_str(), 0700);
        std::ofstream(settings) << "virtual_bus.socket = " << socket << "\n"
                                << "ipc.dir = " << ipc << "\n"
                                << extraSettings;
        setenv("TOKENP11_SETTINGS", settings.c_str(), 1);
        QvSettingsReload();
        Start();
    }

    ~Vtoken()
    {
        Stop();
        Run({"/bin/rm", "-rf", dir});
        unsetenv("TOKENP11_SETTINGS");
        QvSettingsReload();
    }

    void Start()
    {
        server = fork();
        if (server == 0) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 1);
            execl(VtokenPath().c_str(), "vtoken", "serve", "--socket", socket.c_str(), "--state", state.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        struct stat st;
        for (int i = 0; i < 500 && stat(socket.c_str(), &st) != 0; ++i) usleep(10000);
    }

    void Stop()
    {
        if (server <= 0) return;
        Ctl({"stop"});
        for (int i = 0; i < 300; ++i) {
            if (waitpid(server, nullptr, WNOHANG) == server) {
                server = -1;
                return;
            }
            usleep(10000);
        }
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        server = -1;
    }

    // The client form: vtoken --socket PATH <args>; returns its output.
    std::string Ctl(std::initializer_list<std::string> args, int* status = nullptr)
    {
        std::vector<std::string> argv = {VtokenPath(), "--socket", socket};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int rc = Run(argv, &out);
        if (status) *status = rc;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

    std::string Insert(const std::string& transport = "hid", const std::string& serial = "")
    {
        if (serial.empty()) return Ctl({"insert", "--transport", transport});
        return Ctl({"insert", "--transport", transport, "--serial", serial});
    }

    // One counter of a token, -1 when absent.
    long Counter(const std::string& serial, const std::string& name)
    {
        const std::string text = Ctl({"counters", "--serial", serial});
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            if (line.rfind(name + " ", 0) == 0) return atol(line.c_str() + name.size() + 1);
            at = end + 1;
        }
        return -1;
    }
};

}  // namespace vtokentest
