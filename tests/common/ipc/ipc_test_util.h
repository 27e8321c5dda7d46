// Shared pieces of the IPC tests: a private IPC directory per test, and real
// peer processes started from the ipc_peer helper, optionally as another user.
#pragma once
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/QvSettings.h"

extern char** environ;

namespace ipctest {

inline bool HaveSetpriv() { return access("/usr/bin/setpriv", X_OK) == 0; }

// One peer process with a pipe to its stdin and one from its stdout.
class Peer {
public:
    Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
    }

    // Starts the helper with args; asNobody runs it as uid 65534 through setpriv.
    bool Start(const std::vector<std::string>& args, bool asNobody = false)
    {
        std::vector<std::string> launcher;
        if (asNobody) launcher = AsUser(65534, 65534);
        return StartWith(launcher, args);
    }

    // The launcher that runs the helper as another user.
    static std::vector<std::string> AsUser(uid_t uid, gid_t gid)
    {
        return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                "--clear-groups"};
    }

    // Starts the helper behind a launcher (absolute paths, no shell).
    bool StartWith(const std::vector<std::string>& launcher, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = launcher;
        argv.push_back(IPC_PEER_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0) return false;
        if (pipe2(fromChild, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
        const int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    // The next line the peer prints, without its newline; "" on time-out/EOF.
    std::string ReadLine(int timeoutMs = 20000)
    {
        std::string line;
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            struct pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return "";
            char tmp[256];
            const ssize_t n = read(out_, tmp, sizeof tmp);
            if (n <= 0) return "";
            buf_.append(tmp, n);
        }
    }

    void WriteLine(const std::string& s)
    {
        const std::string l = s + "\n";
        ASSERT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void CloseInput()
    {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    void Kill()
    {
        if (pid_ > 0) kill(pid_, SIGKILL);
    }
    // The exit status, or -1 when it did not end within the time.
    int Wait(int timeoutMs = 20000)
    {
        for (int waited = 0; pid_ > 0; waited += 5) {
            int st = 0;
            const pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (waited >= timeoutMs) return -1;
            usleep(5000);
        }
        return -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buf_;
};

// Each test gets its own base directory (readable and traversable by other
// users, so that their failures come from the IPC directory's own rights),
// its settings file and its IPC directory.
class IpcTest : public testing::Test {
protected:
    std::string base, ipcDir, settings;

    void SetUp() override
    {
        char tmpl[] = "/tmp/qvipc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        chmod(base.c_str(), 0755);
        ipcDir = base + "/ipc";
        settings = base + "/settings";
        WriteSettings("ipc.dir = " + ipcDir + "\n");
    }
    void TearDown() override
    {
        unsetenv("TOKENP11_SETTINGS");
        QvSettingsReload();
        const std::string cmd = "rm -rf '" + base + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << base;
    }
    void WriteSettings(const std::string& text)
    {
        std::ofstream(settings) << text;
        chmod(settings.c_str(), 0644);
        setenv("TOKENP11_SETTINGS", settings.c_str(), 1);
        QvSettingsReload();
    }
    bool Exists(const std::string& path) const
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
};

// The second copy of the IPC runtime (a tool and the token library it loads
// each carry one), loaded from its own shared object.
struct RuntimeCopy {
    void* lib = dlopen(IPC_COPY_PATH, RTLD_NOW | RTLD_LOCAL);
    void* (*open)(const char*, u32, u32*) = reinterpret_cast<void* (*)(const char*, u32, u32*)>(Sym("CopyFileOpen"));
    u32 (*close)(void*) = reinterpret_cast<u32 (*)(void*)>(Sym("CopyFileClose"));
    u32 (*init)() = reinterpret_cast<u32 (*)()>(Sym("CopyIpcInit"));
    u32 (*deinit)() = reinterpret_cast<u32 (*)()>(Sym("CopyIpcDeinit"));
    bool Loaded() const { return lib && open && close && init && deinit; }
    void Unload()
    {
        if (lib) dlclose(lib);
        lib = nullptr;
    }
    ~RuntimeCopy() { Unload(); }

private:
    void* Sym(const char* name) const { return lib ? dlsym(lib, name) : nullptr; }
};

}  // namespace ipctest
