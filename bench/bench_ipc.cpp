// Cost of the IPC primitives, each next to a plain pipe round trip measured
// in the same run: the channel's request/answer round trip between two
// processes, and an uncontended named mutex lock and unlock.
//
// Runs in a private IPC directory of its own; peers are forked before the
// measuring process touches any IPC object.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/QvCommunication.h"
#include "common/QvMutex.h"
#include "common/QvSettings.h"

namespace {

// The main function points the library at a private directory, then forks two children: a channel
// server and a pipe echo. The benchmarks in the parent send each of them messages of the same
// sizes and time the full trip, while the mutex cases run in the parent alone. Afterwards the
// parent ends the server with a "quit" request and the echo by closing its pipe, waits for both
// and removes the directory.
constexpr const char* kChannel = "bench.channel";
constexpr u32 kCapacity = 4096;
// The parent's ends of the two pipes, set by main before any benchmark runs.
int g_toEcho = -1, g_fromEcho = -1;

// Server and clients both connect with this one description, so the channel name and capacity
// agree on both sides. Fields not named here are zero.
BlkCommInitParamTag Param()
{
    BlkCommInitParamTag p;
    memset(&p, 0, sizeof p);
    p.type = 1;
    snprintf(p.shm.name, sizeof p.shm.name, "%s", kChannel);
    p.shm.capacity = kCapacity;
    return p;
}

// Child: echoes every request until the request "quit".
[[noreturn]] void ChannelServer(int readyFd)
{
    const BlkCommInitParamTag p = Param();
    QvCommHandle h = nullptr;
    if (QvCommConnectAsServer(&p, &h) != QV_OK) _exit(1);
    // Sent only once the channel exists, so the parent does not go on to its benchmarks before
    // there is a server to reach.
    if (write(readyFd, "r", 1) != 1) _exit(1);
    std::vector<u8> buf(kCapacity);
    for (;;) {
        // Goes in as the buffer's size and comes back as the request's length, so it must be reset
        // for each request.
        u32 len = kCapacity;
        if (QvCommListen(h, buf.data(), &len) != QV_OK) continue;
        BlkCommNotifyDataTag n = {QV_COMM_SIGNAL_PAYLOAD, buf.data(), len};
        QvCommNotify(h, &n);
        // Tested after the answer has been sent, so the parent's "quit" gets its reply too. The
        // benchmark messages are 64 or 4096 bytes long and cannot match.
        if (len == 4 && memcmp(buf.data(), "quit", 4) == 0) break;
    }
    QvCommDisconnect(h);
    // Ends the child without running exit handlers or flushing output buffers inherited from the
    // parent.
    _exit(0);
}

// Child: echoes what arrives on one pipe back on the other.
[[noreturn]] void PipeEcho(int in, int out)
{
    std::vector<char> buf(kCapacity);
    for (;;) {
        u32 len = 0;
        // A message is its length followed by that many bytes. When the write ends are all closed,
        // read returns 0 and the child exits; that is how main stops it.
        if (read(in, &len, sizeof len) != sizeof len || len > kCapacity) _exit(0);
        size_t got = 0;
        // A pipe may deliver a message in pieces, so reading goes on until all len bytes are in.
        while (got < len) {
            const ssize_t n = read(in, buf.data() + got, len - got);
            if (n <= 0) _exit(0);
            got += n;
        }
        if (write(out, buf.data(), len) != static_cast<ssize_t>(len)) _exit(0);
    }
}

void BM_PipeRoundTrip(benchmark::State& state)
{
    const u32 len = static_cast<u32>(state.range(0));
    std::vector<char> msg(len, 'p'), back(len);
    for (auto _ : state) {
        if (write(g_toEcho, &len, sizeof len) != sizeof len || write(g_toEcho, msg.data(), len) != static_cast<ssize_t>(len)) {
            state.SkipWithError("pipe write");
            break;
        }
        size_t got = 0;
        while (got < len) {
            const ssize_t n = read(g_fromEcho, back.data() + got, len - got);
            if (n <= 0) break;
            got += n;
        }
        benchmark::DoNotOptimize(back.data());
    }
    // Each message travels both ways, so a round with len 64 counts as 128 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len * 2);
}
BENCHMARK(BM_PipeRoundTrip)->Arg(64)->Arg(4096);

void BM_ChannelRoundTrip(benchmark::State& state)
{
    const u32 len = static_cast<u32>(state.range(0));
    const BlkCommInitParamTag p = Param();
    QvCommHandle h = nullptr;
    if (QvCommConnect(&p, 5000, &h) != QV_OK) {
        state.SkipWithError("no channel server");
        return;
    }
    std::vector<u8> msg(len, 'c'), back(kCapacity);
    for (auto _ : state) {
        if (QvCommCommit(h, msg.data(), len, back.data(), kCapacity) != QV_OK) {
            state.SkipWithError("commit failed");
            break;
        }
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len * 2);
    QvCommDisconnect(h);
}
BENCHMARK(BM_ChannelRoundTrip)->Arg(64)->Arg(4096);

void BM_NamedMutexLockUnlock(benchmark::State& state)
{
    QvMutexHandle m = nullptr;
    if (QvMutexCreate("bench.mutex", &m) != QV_OK) {
        state.SkipWithError("no mutex");
        return;
    }
    for (auto _ : state) {
        QvMutexWait(m, 0xFFFFFFFF);
        QvMutexRelease(m);
    }
    QvMutexDestroy(m);
}
BENCHMARK(BM_NamedMutexLockUnlock);

void BM_NamedMutexRecursiveRelock(benchmark::State& state)
{
    QvMutexHandle m = nullptr;
    // This outer lock is held throughout the loop, so each timed wait is a nested one by the same
    // owner. The release after the loop balances it.
    if (QvMutexCreate("bench.mutex2", &m) != QV_OK || QvMutexWait(m, 0xFFFFFFFF) != QV_OK) {
        state.SkipWithError("no mutex");
        return;
    }
    for (auto _ : state) {
        QvMutexWait(m, 0xFFFFFFFF);
        QvMutexRelease(m);
    }
    QvMutexRelease(m);
    QvMutexDestroy(m);
}
BENCHMARK(BM_NamedMutexRecursiveRelock);

}  // namespace

int main(int argc, char** argv)
{
    char tmpl[] = "/tmp/qvbench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string base = tmpl, settings = base + "/settings";
    if (FILE* f = fopen(settings.c_str(), "w")) {
        fprintf(f, "ipc.dir = %s/ipc\n", base.c_str());
        fclose(f);
    }
    setenv("TOKENP11_SETTINGS", settings.c_str(), 1);
    // Done before the forks, so both children start with the same private directory settings as
    // the parent.
    QvSettingsReload();

    int ready[2], toEcho[2], fromEcho[2];
    if (pipe(ready) != 0 || pipe(toEcho) != 0 || pipe(fromEcho) != 0) return 1;
    const pid_t server = fork();
    // ChannelServer never returns, so the child cannot run on into the parent's code.
    if (server == 0) ChannelServer(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) return 1;
    const pid_t echo = fork();
    if (echo == 0) {
        // The child must drop its own copy of the write end; while it held one, its read could
        // never see end of file.
        close(toEcho[1]);
        close(fromEcho[0]);
        PipeEcho(toEcho[0], fromEcho[1]);
    }
    close(toEcho[0]);
    close(fromEcho[1]);
    g_toEcho = toEcho[1];
    g_fromEcho = fromEcho[0];

    // Both children exist by now, so neither inherits any state of the benchmark library.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const BlkCommInitParamTag p = Param();
    QvCommHandle h = nullptr;
    if (QvCommConnect(&p, 5000, &h) == QV_OK) {
        u8 back[8];
        QvCommCommit(h, reinterpret_cast<const u8*>("quit"), 4, back, sizeof back);
        QvCommDisconnect(h);
    }
    // Closing the write end gives the echo child its end of file. The server inherited a copy of
    // that end at its fork, so it must have exited as well, which is why "quit" goes out first.
    // Both steps must come before the waits, or waiting for the echo would not end.
    close(g_toEcho);
    close(g_fromEcho);
    waitpid(server, nullptr, 0);
    waitpid(echo, nullptr, 0);
    const std::string cmd = "rm -rf '" + base + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
