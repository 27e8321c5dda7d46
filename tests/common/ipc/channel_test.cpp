// The shared-memory channel: many request/answer pairs between real
// processes, references within a process, prompt disconnect, answers that do
// not fit, and a server that dies in the middle of a request.
#include <dirent.h>
#include <dlfcn.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "common/LinuxGlobalApi.h"
#include "common/QvCommunication.h"
#include "common/QvScopedOverride.h"
#include "common/UnixIpc.h"
#include "ipc_test_util.h"

using ipctest::IpcTest;
using ipctest::Peer;

namespace {

BlkCommInitParamTag Param(const char* name, u32 capacity = 4096)
{
    BlkCommInitParamTag p;
    memset(&p, 0, sizeof p);
    p.type = 1;
    snprintf(p.shm.name, sizeof p.shm.name, "%s", name);
    p.shm.capacity = capacity;
    return p;
}

std::string Reverse(const std::string& s) { return std::string(s.rbegin(), s.rend()); }

// A server in this process: answers each request with its reverse; a request
// "big:N" is answered with N bytes.
class Server {
public:
    explicit Server(const char* name, u32 capacity = 4096) : buf_(capacity)
    {
        const BlkCommInitParamTag p = Param(name, capacity);
        rc_ = QvCommConnectAsServer(&p, &h_);
        if (rc_ == QV_OK) thread_ = std::thread([this] { Run(); });
    }
    ~Server() { Stop(); }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (h_) {
            EXPECT_EQ(QvCommDisconnect(h_), QV_OK);
        }
        h_ = nullptr;
    }
    QvErrorCode rc() const { return rc_; }
    QvCommHandle handle() const { return h_; }
    std::multiset<std::string>& seen() { return seen_; }
    QvErrorCode lastNotify() const { return lastNotify_; }
    QvErrorCode lastListen() const { return lastListen_; }
    void Limit(u32 listenBuffer) { limit_ = listenBuffer; }

private:
    void Run()
    {
        while (!stop_) {
            const u32 limit = limit_;
            u32 len = limit ? limit : static_cast<u32>(buf_.size());
            const QvErrorCode rc = QvCommListen(h_, buf_.data(), &len);
            if (rc == QV_ERR_TIMEOUT) continue;
            lastListen_ = rc;
            if (rc != QV_OK) continue;
            const std::string req(reinterpret_cast<char*>(buf_.data()), len);
            seen_.insert(req);
            std::string ans = Reverse(req);
            if (req.rfind("big:", 0) == 0) ans.assign(std::stoul(req.substr(4)), 'B');
            BlkCommNotifyDataTag n = {QV_COMM_SIGNAL_PAYLOAD, reinterpret_cast<const u8*>(ans.data()),
                                      static_cast<u32>(ans.size())};
            lastNotify_ = QvCommNotify(h_, &n);
        }
    }

    QvCommHandle h_ = nullptr;
    QvErrorCode rc_ = QV_OK;
    std::vector<u8> buf_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::multiset<std::string> seen_;
    std::atomic<QvErrorCode> lastNotify_{QV_OK}, lastListen_{QV_OK};
    std::atomic<u32> limit_{0};
};

QvErrorCode Ask(QvCommHandle h, const std::string& req, std::string* answer, u32 capacity = 4096)
{
    std::vector<u8> reply(capacity ? capacity : 1, 0);
    const QvErrorCode rc = QvCommCommit(h, reinterpret_cast<const u8*>(req.data()), static_cast<u32>(req.size()),
                                        capacity ? reply.data() : nullptr, capacity);
    if (answer) answer->assign(reinterpret_cast<char*>(reply.data()), strnlen(reinterpret_cast<char*>(reply.data()), reply.size()));
    return rc;
}

// The server thread records its own result just after the client sees the
// answer: give it a moment.
QvErrorCode Settled(const std::function<QvErrorCode()>& get, QvErrorCode want)
{
    for (int i = 0; i < 200 && get() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return get();
}

// A server process serving the channel name (command: the peer's way of
// serving it), and this process as its client.
void ConnectToServerProcess(Peer* server, const char* command, const char* name, QvCommHandle* h)
{
    ASSERT_TRUE(server->Start({command, name}));
    ASSERT_EQ(server->ReadLine(), "serving");
    const BlkCommInitParamTag p = Param(name);
    ASSERT_EQ(QvCommConnect(&p, 5000, h), QV_OK);
}

// The client goes, then the server process ends on its own.
void DisconnectFromServerProcess(Peer* server, QvCommHandle h)
{
    EXPECT_EQ(QvCommDisconnect(h), QV_OK);
    server->CloseInput();
    EXPECT_EQ(server->Wait(), 0);
}

int OpenFds()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) ++n;
    if (d) closedir(d);
    return n;
}

}  // namespace

TEST_F(IpcTest, TenThousandPairsBetweenProcessesNothingLostOrMixed)
{
    Server server("chan");
    ASSERT_EQ(server.rc(), QV_OK);
    // Two client processes at once: their requests interleave on the channel.
    Peer a, b;
    ASSERT_TRUE(a.Start({"chan-client", "chan", "5000", "A"}));
    ASSERT_TRUE(b.Start({"chan-client", "chan", "5000", "B"}));
    EXPECT_EQ(a.ReadLine(240000), "ok 5000");
    EXPECT_EQ(b.ReadLine(240000), "ok 5000");
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);
    server.Stop();
    EXPECT_EQ(server.seen().size(), 10000u);
    std::set<std::string> distinct(server.seen().begin(), server.seen().end());
    EXPECT_EQ(distinct.size(), 10000u) << "every request arrived exactly once";
}

TEST_F(IpcTest, ChannelClientInProcessAgainstServerProcess)
{
    Peer server;
    QvCommHandle h = nullptr;
    ASSERT_NO_FATAL_FAILURE(ConnectToServerProcess(&server, "chan-server", "remote", &h));
    std::string answer;
    EXPECT_EQ(Ask(h, "hello", &answer), QV_OK);
    EXPECT_EQ(answer, "olleh");
    EnBool connected = 0;
    EXPECT_EQ(QvCommIsConnected(h, &connected), QV_OK);
    EXPECT_EQ(connected, 1u);
    // An answer of exactly the capacity.
    const std::string full(4096, 'x');
    EXPECT_EQ(Ask(h, full, &answer, 4096), QV_OK);
    DisconnectFromServerProcess(&server, h);
}

// The tokenui pattern: the server process probes its own channel as a client
// and lets the probe go again; the channel must survive for its clients.
TEST_F(IpcTest, ProbeInTheServerProcessKeepsTheChannel)
{
    Server server("probed");
    ASSERT_EQ(server.rc(), QV_OK);
    const BlkCommInitParamTag p = Param("probed");
    QvCommHandle probe = nullptr;
    ASSERT_EQ(QvCommConnect(&p, 500, &probe), QV_OK);
    EXPECT_EQ(probe, server.handle()) << "one record per channel in the process";
    EXPECT_EQ(QvCommDisconnect(probe), QV_OK);

    QvCommHandle again = nullptr;
    const BlkCommInitParamTag same = Param("probed");
    ASSERT_EQ(QvCommConnectAsServer(&same, &again), QV_OK);
    EXPECT_EQ(again, server.handle());
    EXPECT_EQ(QvCommDisconnect(again), QV_OK);

    Peer client;
    ASSERT_TRUE(client.Start({"chan-client", "probed", "20", "P"}));
    EXPECT_EQ(client.ReadLine(), "ok 20") << "the server is still there for others";
    EXPECT_EQ(client.Wait(), 0);

    server.Stop();
    Peer late;
    ASSERT_TRUE(late.Start({"chan-ask", "probed", "x"}));
    const std::string rc = late.ReadLine();
    EXPECT_TRUE(rc == "E060000B" || rc == "E0600017") << rc;  // no heartbeat, or nothing left to open
    late.Wait();
}

namespace {
// The threads QvThreadEnd had to cancel after its wait.
std::atomic<int> g_threadsCancelled{0};
void CountedGiveUp(u64 tid)
{
    ++g_threadsCancelled;
    QvThreadCancelAndJoin(tid);
}
}  // namespace

TEST_F(IpcTest, DisconnectStopsTheHeartbeatPromptly)
{
    const BlkCommInitParamTag p = Param("quick");
    g_threadsCancelled = 0;
    ScopedOverride<QvThreadGiveUpInstall> counting(&CountedGiveUp);
    for (int i = 0; i < 5; ++i) {
        QvCommHandle h = nullptr;
        ASSERT_EQ(QvCommConnectAsServer(&p, &h), QV_OK);
        EXPECT_EQ(QvCommDisconnect(h), QV_OK);
        // The heartbeat stops when told to: never the 2.9 s wait of a thread
        // that has to be cancelled.
        EXPECT_EQ(g_threadsCancelled.load(), 0);
        EXPECT_EQ(QvCommDisconnect(h), QV_ERR_NOT_CONNECTED);
    }
    EXPECT_EQ(QvCommDisconnect(nullptr), QV_ERR_NOT_CONNECTED);
}

namespace {
// The heartbeat a server channel began through NotingBegin: it runs the
// channel's own procedure and notes when that has returned.
struct NotedHeartbeat {
    QvThreadProc proc = nullptr;
    void* arg = nullptr;
    std::atomic<bool> ended{false};
};
NotedHeartbeat g_heartbeat;
long NotedHeartbeatProc(void*)
{
    const long r = g_heartbeat.proc(g_heartbeat.arg);
    g_heartbeat.ended = true;
    return r;
}
QvErrorCode NotingBegin(QvThreadProc proc, void* arg, BlkThreadTag** out)
{
    g_heartbeat.proc = proc;
    g_heartbeat.arg = arg;
    g_heartbeat.ended = false;
    return QvThreadBegin(&NotedHeartbeatProc, nullptr, out);
}
QvErrorCode NoThreadToBeHad(QvThreadProc, void*, BlkThreadTag**) { return QV_ERR_NO_MEMORY; }
}  // namespace

// A server channel's heartbeat is kept in the channel's record: the last
// Disconnect ends that very thread, and has waited for it when it returns.
// A heartbeat that cannot begin fails the start with the thread's error and
// leaves nothing behind: no object open, no record (the name then starts
// afresh, and one Disconnect ends it).
TEST_F(IpcTest, TheHeartbeatIsKeptInTheChannelsRecord)
{
    const BlkCommInitParamTag p = Param("beatkept");
    {
        ScopedOverride<QvCommHeartbeatBeginInstall> noting(&NotingBegin);
        QvCommHandle h = nullptr;
        ASSERT_EQ(QvCommConnectAsServer(&p, &h), QV_OK);
        QvCommHandle probe = nullptr;
        ASSERT_EQ(QvCommConnect(&p, 2000, &probe), QV_OK) << "the heartbeat runs";
        EXPECT_EQ(QvCommDisconnect(probe), QV_OK);
        EXPECT_FALSE(g_heartbeat.ended.load()) << "a probe going ends no heartbeat";
        EXPECT_EQ(QvCommDisconnect(h), QV_OK);
        EXPECT_TRUE(g_heartbeat.ended.load()) << "the last Disconnect ended the heartbeat the start began";
    }
    const int fds = OpenFds();
    {
        ScopedOverride<QvCommHeartbeatBeginInstall> failing(&NoThreadToBeHad);
        QvCommHandle h = nullptr;
        EXPECT_EQ(QvCommConnectAsServer(&p, &h), QV_ERR_NO_MEMORY);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(OpenFds(), fds) << "the failed start closed what it made";
        Peer client;
        ASSERT_TRUE(client.Start({"chan-ask", "beatkept", "x"}));
        const std::string rc = client.ReadLine();
        EXPECT_TRUE(rc == "E060000B" || rc == "E0600017") << rc;  // no heartbeat, or nothing left to open
        client.Wait();
    }
    QvCommHandle h = nullptr;
    ASSERT_EQ(QvCommConnectAsServer(&p, &h), QV_OK);
    EXPECT_EQ(QvCommDisconnect(h), QV_OK);
    EXPECT_EQ(QvCommDisconnect(h), QV_ERR_NOT_CONNECTED) << "the failed start left a record behind";
}

TEST_F(IpcTest, RequestAndAnswerSizes)
{
    Server server("sizes", 64);
    ASSERT_EQ(server.rc(), QV_OK);
    const BlkCommInitParamTag p = Param("sizes", 64);
    QvCommHandle h = nullptr;
    ASSERT_EQ(QvCommConnect(&p, 2000, &h), QV_OK);
    std::string answer;
    EXPECT_EQ(Ask(h, std::string(64, 'r'), &answer), QV_OK) << "exactly the capacity";
    EXPECT_EQ(Ask(h, std::string(65, 'r'), &answer), QV_ERR_INVALID_LENGTH);
    EXPECT_EQ(QvCommCommit(h, nullptr, 4, nullptr, 0), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvCommCommit(h, reinterpret_cast<const u8*>("x"), 0, nullptr, 0), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(Ask(h, "no reply wanted", nullptr, 0), QV_OK);

    // An answer too large for the channel is an error on both sides, never
    // an empty success.
    EXPECT_EQ(Ask(h, "big:65", &answer), QV_ERR_INVALID_LENGTH);
    EXPECT_EQ(Settled([&] { return server.lastNotify(); }, QV_ERR_INVALID_LENGTH), QV_ERR_INVALID_LENGTH);
    // One that fits the channel but not the caller's buffer.
    EXPECT_EQ(Ask(h, "big:40", &answer, 39), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(Ask(h, "big:40", &answer, 40), QV_OK);
    EXPECT_EQ(answer, std::string(40, 'B'));

    // A request larger than the server's own buffer is refused to its sender.
    server.Limit(8);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // its next Listen sees the limit
    EXPECT_EQ(Ask(h, "123456789", &answer), QV_ERR_INVALID_LENGTH);
    EXPECT_EQ(Settled([&] { return server.lastListen(); }, QV_ERR_BUFFER_TOO_SMALL), QV_ERR_BUFFER_TOO_SMALL);
    server.Limit(0);
    EXPECT_EQ(Ask(h, "abc", &answer), QV_OK);
    EXPECT_EQ(answer, "cba");
    EXPECT_EQ(QvCommDisconnect(h), QV_OK);
}

TEST_F(IpcTest, ServerDyingDuringARequestEndsIt)
{
    Peer server;
    QvCommHandle h = nullptr;
    ASSERT_NO_FATAL_FAILURE(ConnectToServerProcess(&server, "chan-server", "dying", &h));
    std::atomic<QvErrorCode> rc{0};
    std::atomic<bool> done{false};
    std::thread asker([&] {
        rc = Ask(h, "hold", nullptr);
        done = true;
    });
    ASSERT_EQ(server.ReadLine(), "holding");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load()) << "a live server is waited for";
    server.Kill();
    // The request ends: a client that never noticed the death would wait
    // here for good, which the test's own time-out catches.
    asker.join();
    EXPECT_EQ(rc.load(), QV_ERR_NOT_CONNECTED);
    server.Wait();
    EXPECT_EQ(QvCommDisconnect(h), QV_OK);
}

TEST_F(IpcTest, ConnectToAGoneServerTimesOutAndLeavesNothingOpen)
{
    Peer server;
    ASSERT_TRUE(server.Start({"chan-server", "gone"}));
    ASSERT_EQ(server.ReadLine(), "serving");
    server.Kill();  // its objects stay behind, its heartbeat is gone
    server.Wait();
    // A second process still holds the block so that it can be opened.
    Peer holder;
    ASSERT_TRUE(holder.Start({"shm-write", "gone", "4352", "x"}));
    ASSERT_EQ(holder.ReadLine(), "written");

    const int fds = OpenFds();
    const BlkCommInitParamTag p = Param("gone");
    QvCommHandle h = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(QvCommConnect(&p, 200, &h), QV_ERR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
    EXPECT_EQ(OpenFds(), fds) << "a failed connect closes what it opened";
    holder.CloseInput();
    holder.Wait();
}

TEST_F(IpcTest, ChannelParameterErrors)
{
    QvCommHandle h = nullptr;
    EXPECT_EQ(QvCommConnectAsServer(nullptr, &h), QV_ERR_INVALID_PARAM);
    BlkCommInitParamTag p = Param("");
    EXPECT_EQ(QvCommConnectAsServer(&p, &h), QV_ERR_INVALID_DATA);
    EXPECT_EQ(QvCommConnect(&p, 10, &h), QV_ERR_INVALID_DATA);
    memset(p.shm.name, 'n', sizeof p.shm.name);
    EXPECT_EQ(QvCommConnectAsServer(&p, &h), QV_ERR_INVALID_PARAM) << "an unterminated name";
    p = Param("ns");
    p.type = 2;
    p.namespaceFlag = 1;
    EXPECT_EQ(QvCommConnectAsServer(&p, &h), QV_ERR_NOT_SUPPORTED);
    p.type = 1;  // the flag only counts with type 2
    ASSERT_EQ(QvCommConnectAsServer(&p, &h), QV_OK);
    EXPECT_EQ(QvCommDisconnect(h), QV_OK);
    EXPECT_EQ(QvCommListen(h, nullptr, nullptr), QV_ERR_NOT_CONNECTED);
    BlkCommNotifyDataTag n = {QV_COMM_SIGNAL_DEFAULT, nullptr, 0};
    EXPECT_EQ(QvCommNotify(h, &n), QV_ERR_NOT_CONNECTED);
    EnBool c = 1;
    EXPECT_EQ(QvCommIsConnected(h, &c), QV_ERR_NOT_CONNECTED);
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(QvCommWaitForSignal(h, QV_COMM_SIGNAL_PAYLOAD, 10, nullptr, 0), QV_ERR_NOT_CONNECTED);
    EXPECT_EQ(Ask(h, "x", nullptr), QV_ERR_NOT_CONNECTED);
}

// The runtime's final frees the table of channels once none is open, and a
// later channel makes a new one; while one is open the table stays.
TEST_F(IpcTest, FinalFreesTheChannelTableOnlyWhenNoChannelIsOpen)
{
    auto ask = [](const char* name, const char* text) {
        Peer client;
        if (!client.Start({"chan-ask", name, text})) return std::string("not started");
        const std::string rc = client.ReadLine();
        client.Wait();
        return rc;
    };
    Server s("tablekept");
    ASSERT_EQ(s.rc(), QV_OK);
    QvCommReleaseIfIdle();
    EXPECT_EQ(ask("tablekept", "still"), "00000000") << "an open channel keeps the table";
    EXPECT_EQ(s.seen().count("still"), 1u);
    s.Stop();
    QvCommReleaseIfIdle();
    Server again("tablenew");
    ASSERT_EQ(again.rc(), QV_OK);
    EXPECT_EQ(ask("tablenew", "new"), "00000000") << "a table made anew serves";
    EXPECT_EQ(again.seen().count("new"), 1u);
}

// A module holding the runtime (the token library in a host program) is
// unloaded after its final: nothing it allocated may stay behind on the heap
// with no pointer left to it.  The leak checker looks at once.
TEST_F(IpcTest, RuntimeCopyUnloadedAfterItsFinalLeavesNothingBehind)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak checker comes with the sanitizer build";
#else
    void* lib = dlopen(IPC_COPY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto init = reinterpret_cast<u32 (*)()>(dlsym(lib, "CopyRuntimeInit"));
    auto final = reinterpret_cast<u32 (*)()>(dlsym(lib, "CopyRuntimeFinal"));
    auto serve = reinterpret_cast<u32 (*)(const char*)>(dlsym(lib, "CopyServeAndClose"));
    ASSERT_TRUE(init && final && serve);
    // The copy meets this test's registry, not one an earlier test started elsewhere.
    ASSERT_EQ(UnixIpcDeinit(), QV_OK);
    ASSERT_EQ(UnixIpcInit(), QV_OK);
    ASSERT_EQ(init(), QV_OK);
    EXPECT_EQ(serve("unloaded"), QV_OK);
    EXPECT_EQ(final(), QV_OK);
    dlclose(lib);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the leak report above names what stayed behind";
#endif
}

namespace {

// The header the channel block holds now, decoded from its little-endian
// words.
BlkShmCommHeaderTag HeaderOf(QvCommHandle h)
{
    u8 raw[sizeof(BlkShmCommHeaderTag)] = {};
    EXPECT_EQ(QvShareMemLock(h), QV_OK);
    EXPECT_EQ(QvShareMemRead(h, 0, raw, sizeof raw), QV_OK);
    QvShareMemUnlock(h);
    auto word = [&](size_t at) {
        return static_cast<u32>(raw[at]) | static_cast<u32>(raw[at + 1]) << 8 | static_cast<u32>(raw[at + 2]) << 16 |
               static_cast<u32>(raw[at + 3]) << 24;
    };
    BlkShmCommHeaderTag hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.kind = word(offsetof(BlkShmCommHeaderTag, kind));
    hdr.signal = word(offsetof(BlkShmCommHeaderTag, signal));
    hdr.requestKind = word(offsetof(BlkShmCommHeaderTag, requestKind));
    hdr.payloadLength = word(offsetof(BlkShmCommHeaderTag, payloadLength));
    hdr.payloadOffset = word(offsetof(BlkShmCommHeaderTag, payloadOffset));
    return hdr;
}

BlkShmCommHeaderTag RequestHeader(u32 requestKind, u32 length)
{
    BlkShmCommHeaderTag hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.requestKind = requestKind;
    hdr.payloadLength = length;
    hdr.payloadOffset = length ? 256 : 0;
    return hdr;
}

QvErrorCode RawCommit(QvCommHandle h, u32 requestKind, const std::string& text, u32 ms)
{
    const BlkShmCommHeaderTag hdr = RequestHeader(requestKind, static_cast<u32>(text.size()));
    return QvCommInnerCommit(h, &hdr, reinterpret_cast<const u8*>(text.data()), static_cast<u32>(text.size()), ms);
}

}  // namespace

// The raw request step from this process against a server process that
// answers by the request kind with the default response: each kind gets
// what the server's rule gives, and the block shows what was answered.
TEST_F(IpcTest, RawCommitAgainstTheDefaultResponseOfAServerProcess)
{
    Peer server;
    QvCommHandle h = nullptr;
    ASSERT_NO_FATAL_FAILURE(ConnectToServerProcess(&server, "chan-default", "rawdefault", &h));

    struct Case {
        u32 requestKind;
        QvErrorCode commit;  // what the raw step returns
        const char* served;  // what the server says of its answer
        u32 kindAfter;       // the block's header afterwards
        u32 signalAfter;
        u32 lengthAfter;
    };
    const Case cases[] = {
        // an answer expected: the default answer, signal 2 and no payload
        {QV_COMM_REQUEST_ANSWER, QV_OK, "answered 1 00000000", 1, QV_COMM_SIGNAL_DEFAULT, 0},
        // a notice: only the response event, the request stays in the block
        {QV_COMM_REQUEST_NOTICE, QV_OK, "answered 0 00000000", 0, 0, 4},
        // any other kind is left alone: the raw step times out
        {7, QV_ERR_TIMEOUT, "answered 0 00000000", 0, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestKind);
        EXPECT_EQ(RawCommit(h, c.requestKind, "ping", 300), c.commit);
        EXPECT_EQ(server.ReadLine(), c.served);
        const BlkShmCommHeaderTag after = HeaderOf(h);
        EXPECT_EQ(after.kind, c.kindAfter);
        EXPECT_EQ(after.signal, c.signalAfter);
        EXPECT_EQ(after.payloadLength, c.lengthAfter);
    }

    // The channel's own client meets the default response as an empty answer.
    std::string answer = "unchanged";
    EXPECT_EQ(Ask(h, "plain", &answer), QV_OK);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(server.ReadLine(), "answered 1 00000000");

    // Refused before anything is written: the server sees nothing of them.
    const BlkShmCommHeaderTag hdr = RequestHeader(QV_COMM_REQUEST_ANSWER, 4097);
    const std::string tooLong(4097, 'x');
    EXPECT_EQ(QvCommInnerCommit(h, &hdr, reinterpret_cast<const u8*>(tooLong.data()), 4097, 300),
              QV_ERR_INVALID_LENGTH);
    EXPECT_EQ(QvCommInnerCommit(h, nullptr, nullptr, 0, 300), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(RawCommit(h, QV_COMM_REQUEST_ANSWER, "after", 2000), QV_OK) << "the next request is the first seen";
    EXPECT_EQ(server.ReadLine(), "answered 1 00000000");

    DisconnectFromServerProcess(&server, h);
}

// The raw request step is a request like any other to a server of the
// channel's own operations, and the default response answers the channel's
// own client; neither reaches a channel this process has not opened.
TEST_F(IpcTest, RawStepsMeetTheChannelsOwnOperations)
{
    Peer server;
    QvCommHandle h = nullptr;
    ASSERT_NO_FATAL_FAILURE(ConnectToServerProcess(&server, "chan-server", "rawplain", &h));
    ASSERT_EQ(RawCommit(h, QV_COMM_REQUEST_ANSWER, "hello", 5000), QV_OK);
    const BlkShmCommHeaderTag after = HeaderOf(h);
    EXPECT_EQ(after.kind, 1u);
    EXPECT_EQ(after.signal, static_cast<u32>(QV_COMM_SIGNAL_PAYLOAD));
    ASSERT_EQ(after.payloadLength, 5u);
    char reply[5] = {};
    ASSERT_EQ(QvShareMemRead(h, 256, reply, sizeof reply), QV_OK);
    EXPECT_EQ(std::string(reply, sizeof reply), "olleh");
    DisconnectFromServerProcess(&server, h);

    // A server here that answers with the default response; the client is
    // another process using QvCommCommit.
    const BlkCommInitParamTag own = Param("rawown");
    QvCommHandle s = nullptr;
    ASSERT_EQ(QvCommConnectAsServer(&own, &s), QV_OK);
    std::atomic<u32> answered{9};
    std::atomic<QvErrorCode> rc{0xFFFFFFFF};
    std::thread serve([&] {
        u8 buf[64];
        for (int i = 0; i < 500; ++i) {
            u32 len = sizeof buf;
            if (QvCommListen(s, buf, &len) != QV_OK) continue;
            u32 a = 9;
            rc = QvCommDefaultResponse(s, &a);
            answered = a;
            return;
        }
    });
    Peer client;
    ASSERT_TRUE(client.Start({"chan-ask", "rawown", "question"}));
    EXPECT_EQ(client.ReadLine(), "00000000");
    client.Wait();
    serve.join();
    EXPECT_EQ(rc.load(), QV_OK);
    EXPECT_EQ(answered.load(), 1u);
    EXPECT_EQ(QvCommDisconnect(s), QV_OK);

    u32 a = 9;
    EXPECT_EQ(QvCommDefaultResponse(s, &a), QV_ERR_NOT_CONNECTED);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(RawCommit(s, QV_COMM_REQUEST_ANSWER, "x", 10), QV_ERR_NOT_CONNECTED);
}
