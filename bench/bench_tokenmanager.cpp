// How fast tokenmanager shows what is on the bus: from the program's start to
// its main window showing an inserted token's device and certificate rows,
// and, with the program running, from a `vtoken insert` to the token's rows.
// The real program against the real library and a private vtoken, with a
// private HOME; runs on a display of its own:
//   scripts/with-xvfb.sh build/bench/bench_tokenmanager
// The program writes what its window shows into the file TOKENMANAGER_TRACE
// names, in the same main-loop turn that changes the tree, so the first trace
// holding a row marks the moment the row is there.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "../tests/support/openssl_peer.h"
#include "../tests/support/spawn.h"
#include "../tests/support/temp_dir.h"
#include "../tests/support/tokenui_real.h"
#include "../tests/support/vtoken_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The token with a certificate (made once, then taken off the bus), the
// private HOME and the trace file.
struct World {
    std::string dir = testtmp::MakeTempDir("tmbench");
    std::unique_ptr<vtokentest::Vtoken> vt;
    std::string trace = dir + "/trace";
    std::string serial;
    pid_t manager = -1;
    bool ok = false;

    World()
    {
        vt.reset(new vtokentest::Vtoken("tokenui.path = " + tokenuitest::TokenUiPath() +
                                        "\nmanager.library = " + std::string(TOKENP11_BINARY_DIR) +
                                        "/libtokenp11.so\nmanager.language = 1\n"));
        const std::string home = dir + "/home";
        mkdir(home.c_str(), 0700);
        setenv("HOME", home.c_str(), 1);
        setenv("TOKENMANAGER_TRACE", trace.c_str(), 1);
        std::ofstream(home + "/.TKXInfo.ini") << "bAutoOpenURL=0\nWEBURL=https://a.example/\nbCloseURL=0\n";
        serial = vt->Insert("hid");
        const std::string key = dir + "/user.key", der = dir + "/user.der";
        if (serial.empty() ||
            openssltest::Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2", "-out", key}) ||
            openssltest::Openssl({"req", "-x509", "-key", key, "-sm3", "-subj", "/C=CN/O=Quorv Bench/CN=Li Na",
                                  "-days", "40", "-outform", "DER", "-out", der}))
            return;
        std::string out;
        if (testspawn::Run({std::string(TOKENP11_BINARY_DIR) + "/tools/tmcert/tmcert", "signing", der}, &out) != 0)
            return;
        Remove();
        ok = true;
    }
    ~World()
    {
        Stop();
        tokenuitest::StopAll(vt->settings);
        vt.reset();
        testtmp::RemoveTempDir(dir);
    }

    void Start()
    {
        unlink(trace.c_str());
        testspawn::Stdio io;
        io.out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        manager = testspawn::Spawn({std::string(TOKENP11_BINARY_DIR) + "/tokenmanager/tokenmanager"}, io);
        close(io.out);
    }
    void Stop()
    {
        if (manager <= 0) return;
        kill(manager, SIGTERM);
        testspawn::Wait(manager);
        manager = -1;
    }
    bool Insert() { return vt->Ctl({"insert", "--transport", "hid", "--serial", serial}) == serial; }
    void Remove() { vt->Ctl({"remove", "--serial", serial}); }

    // Waits (at most 30 s) until the trace holds, or no longer holds, a line
    // starting with prefix; the moment it was seen.
    bool WaitTrace(const std::string& prefix, bool present, Clock::time_point* seen)
    {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end) {
            const std::string text = "\n" + Slurp(trace);
            if ((text.find("\n" + prefix) != std::string::npos) == present) {
                *seen = Clock::now();
                return true;
            }
            usleep(2000);
        }
        return false;
    }
};

World& TheWorld()
{
    static World w;
    return w;
}

double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// Start with the token on the bus: to the window showing its certificate row.
void BM_StartToRows(benchmark::State& state)
{
    World& w = TheWorld();
    if (!w.ok) return state.SkipWithError("no token or certificate");
    if (!w.Insert()) return state.SkipWithError("vtoken would not insert the token");
    for (auto _ : state) {
        const auto start = Clock::now();
        w.Start();
        Clock::time_point seen;
        if (!w.WaitTrace("cert ", true, &seen)) return state.SkipWithError("the rows never showed");
        state.SetIterationTime(Seconds(start, seen));
        w.Stop();
    }
    w.Remove();
}

// The program running with no token: from `vtoken insert` to the device row
// (range 0) or to the certificate row below it (range 1).
void BM_InsertToRow(benchmark::State& state)
{
    World& w = TheWorld();
    if (!w.ok) return state.SkipWithError("no token or certificate");
    const std::string row = state.range(0) ? "cert " : "device ";
    w.Start();
    Clock::time_point seen;
    if (!w.WaitTrace("button ", true, &seen)) return state.SkipWithError("the window never showed");
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!w.Insert()) return state.SkipWithError("vtoken would not insert the token");
        if (!w.WaitTrace(row, true, &seen)) return state.SkipWithError("the row never showed");
        state.SetIterationTime(Seconds(start, seen));
        w.Remove();
        if (!w.WaitTrace("device ", false, &seen)) return state.SkipWithError("the row stayed after removal");
    }
    w.Stop();
}

BENCHMARK(BM_StartToRows)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertToRow)->Arg(0)->Arg(1)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
