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
#include "spawn.h"
#include "temp_dir.h"
#include "vtoken_server.h"

namespace vtokentest {

using testspawn::Run;

class Vtoken {
public:
    std::string dir, socket, state, ipc, settings, news;
    pid_t server = -1;

    explicit Vtoken(const std::string& extraSettings = "")
    {
        dir = MakeServerDir("vtokentest", &socket, &state);
        if (dir.empty()) return;  // no server: the test fails at its first request
        ipc = dir + "/ipc";
        news = testtmp::MakeNewsDir(dir);
        settings = dir + "/settings";
        std::ofstream(settings) << "virtual_bus.socket = " << socket << "\n"
                                << "ipc.dir = " << ipc << "\n"
                                << "news.dir = " << news << "\n"
                                << extraSettings;
        setenv("TOKENP11_SETTINGS", settings.c_str(), 1);
        QvSettingsReload();
        Start();
    }

    ~Vtoken()
    {
        Stop();
        testtmp::RemoveTempDir(dir);
        unsetenv("TOKENP11_SETTINGS");
        QvSettingsReload();
    }

    void Start()
    {
        testspawn::Stdio io;
        io.out = testspawn::kDevNull;
        server = StartServer(socket, state, {"--exit-with-parent"}, io);
    }

    void Stop()
    {
        if (server <= 0) return;
        Ctl({"stop"});
        AwaitServerExit(&server);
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

    // Application app of a token holds n containers, those missing made by
    // vtoken in one step (its `containers` setting), with an SM2 signing pair
    // each when asked.  vtoken's exit status: 0 when it did.
    int FillContainers(const std::string& serial, const std::string& app, unsigned n, bool withKeys = false)
    {
        int status = -1;
        Ctl({"fault", "--serial", serial, "containers", app + "=" + std::to_string(n) + (withKeys ? ",sm2" : "")},
            &status);
        return status;
    }

    // One of the GM card's aimed faults (fail-command, cut-command) armed
    // for a token, its trace emptied first so that the next trace shows what
    // came after.  vtoken's exit status: 0 when it took the fault.
    int ArmAimed(const std::string& serial, const std::string& kind, const std::string& arg)
    {
        Ctl({"trace", "--serial", serial});
        int status = -1;
        Ctl({"fault", "--serial", serial, kind, arg}, &status);
        return status;
    }

    // One counter of a token, -1 when absent.
    long Counter(const std::string& serial, const std::string& name) { return Counters(serial, {name})[0]; }

    // Several counters of a token read at one instant, in the order asked;
    // -1 for one that is absent.  One vtoken call, however many are asked.
    std::vector<long> Counters(const std::string& serial, std::initializer_list<std::string> names)
    {
        const std::string text = Ctl({"counters", "--serial", serial});
        std::vector<long> out;
        for (const std::string& name : names) {
            long value = -1;
            for (size_t at = 0; at < text.size();) {
                size_t end = text.find('\n', at);
                if (end == std::string::npos) end = text.size();
                if (text.compare(at, name.size() + 1, name + " ") == 0) {
                    value = atol(text.c_str() + at + name.size() + 1);
                    break;
                }
                at = end + 1;
            }
            out.push_back(value);
        }
        return out;
    }
};

// How many commands of a class and instruction (hex as the trace writes
// them: "80", "46") a trace as Ctl returns it (vtoken trace) holds; with a
// tag, only those whose first data byte it is (the tags of 80 33: "E6").
inline int TracedCommands(const std::string& trace, const std::string& cla, const std::string& ins,
                          const std::string& tag = "")
{
    int n = 0;
    for (size_t at = 0; at < trace.size();) {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        // "KIND CLA INS P1 P2 lc=N", and " tag=TAG" where the command has data
        const size_t cl = trace.find(' ', at);
        const std::string line = trace.substr(at, end - at);
        if (cl < end && trace.compare(cl + 1, cla.size() + ins.size() + 2, cla + " " + ins + " ") == 0 &&
            (tag.empty() || line.find(" tag=" + tag) != std::string::npos))
            ++n;
        at = end + 1;
    }
    return n;
}

// The newest line of a trace as Ctl returns it (vtoken trace): the last
// command the card saw.
inline std::string LastTraceLine(const std::string& trace)
{
    const size_t newline = trace.rfind('\n');
    return newline == std::string::npos ? trace : trace.substr(newline + 1);
}

// What an outside program (pkcs11-tool) needs in its environment to load the
// library of a sanitised build: the sanitiser runtimes first.  Empty for
// other builds.
inline std::vector<std::string> SanitizerPreload()
{
#if defined(__SANITIZE_ADDRESS__)
    std::string asan, ubsan;
    Run({"/usr/bin/gcc", "-print-file-name=libasan.so"}, &asan);
    Run({"/usr/bin/gcc", "-print-file-name=libubsan.so"}, &ubsan);
    while (!asan.empty() && asan.back() == '\n') asan.pop_back();
    while (!ubsan.empty() && ubsan.back() == '\n') ubsan.pop_back();
    return {"LD_PRELOAD=" + asan + " " + ubsan, "ASAN_OPTIONS=detect_leaks=0"};
#else
    return {};
#endif
}

// pkcs11-tool, a second process, on a library with these arguments: its
// exit status, its output in *out.
inline int Pkcs11Tool(const std::string& library, const std::vector<std::string>& args, std::string* out)
{
    std::vector<std::string> argv = {"/usr/bin/env"};
    const std::vector<std::string> preload = SanitizerPreload();
    argv.insert(argv.end(), preload.begin(), preload.end());
    argv.insert(argv.end(), {"/usr/bin/pkcs11-tool", "--module", library});
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, out);
}

}  // namespace vtokentest
