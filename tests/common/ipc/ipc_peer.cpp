// A peer process for the IPC tests: one command per run, results on stdout.
// Some commands are the moves of another local user trying to reach the
// objects of the user who runs the tests.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/QvCommunication.h"
#include "common/QvEvent.h"
#include "common/QvMutex.h"
#include "common/QvShareMem.h"
#include "common/UnixIpc.h"

namespace {

void Say(const std::string& s)
{
    std::cout << s << std::endl;
}

std::string Hex(u32 v)
{
    char b[16];
    snprintf(b, sizeof b, "%08X", v);
    return b;
}

// Blocks until the test closes our stdin (or writes a line).
std::string Line()
{
    std::string l;
    std::getline(std::cin, l);
    return l;
}

int MutexHold(const char* name)
{
    QvMutexHandle h = nullptr;
    if (QvMutexCreate(name, &h) != QV_OK || QvMutexWait(h, 0xFFFFFFFF) != QV_OK) return 2;
    Say("held");
    for (;;) pause();
}

int MutexTry(const char* name, u32 ms)
{
    QvMutexHandle h = nullptr;
    if (QvMutexCreate(name, &h) != QV_OK) return 2;
    const QvErrorCode rc = QvMutexWait(h, ms);
    Say(Hex(rc));
    if (rc == QV_OK) QvMutexRelease(h);
    QvMutexDestroy(h);
    return 0;
}

int EventWait(const char* name, u32 ms)
{
    QvEventHandle h = nullptr;
    if (QvEventCreate(name, &h) != QV_OK) return 2;
    Say("ready");
    const QvErrorCode rc = QvEventWait(h, ms);
    Say(Hex(rc));
    QvEventClose(h);
    return rc == QV_OK ? 0 : 1;
}

int EventSet(const char* name)
{
    QvEventHandle h = nullptr;
    if (QvEventOpen(name, &h) != QV_OK) return 2;
    const QvErrorCode rc = QvEventSet(h);
    QvEventClose(h);
    return rc == QV_OK ? 0 : 1;
}

int EventHold(const char* name)
{
    QvEventHandle h = nullptr;
    if (QvEventOpen(name, &h) != QV_OK) return 2;
    Say("ready");
    for (;;) pause();
}

// Makes and closes the event n times while other processes do the same
// (all begin at the test's cue): whenever this process holds a handle from
// a create, an open of the name must reach the very same set.  Says "ok" or
// the first round that failed.
int EventChurn(const char* name, u32 rounds)
{
    Say("ready");
    if (Line() != "go") return 100;
    for (u32 i = 0; i < rounds; ++i) {
        QvEventHandle made = nullptr, opened = nullptr;
        if (QvEventCreate(name, &made) != QV_OK) {
            Say("bad create " + std::to_string(i));
            return 1;
        }
        const QvErrorCode rc = QvEventOpen(name, &opened);
        const bool same = rc == QV_OK && UnixEventKeyOf(opened) == UnixEventKeyOf(made);
        if (opened) QvEventClose(opened);
        if (QvEventClose(made) != QV_OK || !same) {
            Say("bad open " + std::to_string(i) + " " + Hex(rc));
            return 1;
        }
    }
    Say("ok");
    return 0;
}

int ShmWrite(const char* name, u32 size, const char* text)
{
    QvShareMemHandle h = nullptr;
    if (QvShareMemOpen(name, size, &h) != QV_OK) return 2;
    if (QvShareMemWrite(h, 0, text, static_cast<u32>(strlen(text) + 1)) != QV_OK) return 3;
    Say("written");
    // Each line asks for the block's text again; EOF closes.
    while (!Line().empty()) {
        char buf[256] = {};
        QvShareMemRead(h, 0, buf, sizeof buf - 1 < size ? sizeof buf - 1 : size);
        Say(buf);
    }
    return QvShareMemClose(h) == QV_OK ? 0 : 4;
}

int ShmRead(const char* name)
{
    QvShareMemHandle h = nullptr;
    const QvErrorCode rc = QvShareMemOpen(name, 0, &h);
    if (rc != QV_OK) {
        Say(Hex(rc));
        return 1;
    }
    u32 size = 0;
    QvShareMemGetSize(h, &size);
    char buf[256] = {};
    QvShareMemRead(h, 0, buf, size < sizeof buf - 1 ? size : sizeof buf - 1);
    Say(std::to_string(size) + " " + buf);
    QvShareMemClose(h);
    return 0;
}

// ---- moves of another user ----------------------------------------------------
// Each prints "refused <what>" or "GOT <what>"; the exit code is the number of
// moves that succeeded.

int Try(bool got, const char* what)
{
    Say(std::string(got ? "GOT " : "refused ") + what);
    return got ? 1 : 0;
}

int AttackFiles(const std::string& dir, const std::string& object)
{
    int got = 0;
    const std::string path = dir + "/" + object;
    int fd = open(path.c_str(), O_RDONLY);
    got += Try(fd >= 0, "read");
    if (fd >= 0) close(fd);
    fd = open(path.c_str(), O_RDWR);
    got += Try(fd >= 0, "write");
    if (fd >= 0) {
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_start = 2;
        fl.l_len = 1;
        got += Try(fcntl(fd, F_SETLK, &fl) == 0, "lock");
        close(fd);
    }
    const std::string planted = dir + "/mtx.planted";
    fd = open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    got += Try(fd >= 0, "create");
    if (fd >= 0) close(fd);
    got += Try(symlink("/etc/passwd", (dir + "/shm.planted").c_str()) == 0, "link");
    got += Try(access(dir.c_str(), R_OK) == 0, "list");
    return got;
}

int AttackApi(const char* mutexName, const char* shmName, const char* eventName)
{
    int got = 0;
    QvMutexHandle m = nullptr;
    got += Try(QvMutexOpen(mutexName, &m) == QV_OK, "mutex-open");
    QvShareMemHandle s = nullptr;
    got += Try(QvShareMemOpen(shmName, 0, &s) == QV_OK, "shm-open");
    got += Try(QvShareMemOpen(shmName, 64, &s) == QV_OK, "shm-create");
    QvEventHandle e = nullptr;
    got += Try(QvEventOpen(eventName, &e) == QV_OK, "event-open");
    return got;
}

// Finding the id of a set is not access: the moves are reading, forging,
// consuming and removing its state.
int AttackSem(key_t key)
{
    const int id = semget(key, 0, 0);
    if (id < 0) return Try(false, "semget");
    int got = 0;
    got += Try(semctl(id, 0, GETVAL) >= 0, "read");
    got += Try(semctl(id, 0, SETVAL, 1) == 0, "forge");
    struct sembuf take = {0, -1, IPC_NOWAIT};
    got += Try(semop(id, &take, 1) == 0 || errno == EAGAIN, "consume");
    got += Try(semctl(id, 0, IPC_RMID) == 0, "remove");
    return got;
}

// Makes a set under each of the victim's keys, as legitimate-looking as it
// can, and keeps them until stdin closes; then reports, one line a set,
// whether anyone touched them.
int PrecreateSems(const std::vector<key_t>& keys, int mode)
{
    std::vector<int> ids;
    for (key_t key : keys) {
        const int id = semget(key, 2, IPC_CREAT | IPC_EXCL | mode);
        if (id < 0) {
            Say("cannot");
            for (int made : ids) semctl(made, 0, IPC_RMID);
            return 2;
        }
        struct sembuf ready[2] = {{0, 0, 0}, {1, 1, SEM_UNDO}};
        semop(id, ready, 2);
        ids.push_back(id);
    }
    Say("made");
    Line();
    for (int id : ids) {
        const int state = semctl(id, 0, GETVAL);
        const int count = semctl(id, 1, GETVAL);
        Say("state " + std::to_string(state) + " count " + std::to_string(count));
        semctl(id, 0, IPC_RMID);
    }
    return 0;
}

// What a user of the library needs of the IPC layer, run as that user: the
// directory it lands in, then start-up, a mutex, a shared memory and an
// event made and opened again.  Exit 0 when every step worked.
int Victim()
{
    std::string dir;
    const QvErrorCode dirRc = UnixIpcDir(&dir);
    Say("dir " + Hex(dirRc) + " " + dir);
    int failed = dirRc != QV_OK;
    const QvErrorCode init = QvOsCommonLibInit();
    Say("init " + Hex(init));
    failed += init != QV_OK;
    QvMutexHandle m = nullptr;
    QvShareMemHandle s = nullptr;
    QvEventHandle e = nullptr, e2 = nullptr;
    const QvErrorCode steps[] = {QvMutexCreate("victim", &m), QvShareMemOpen("victim", 64, &s),
                                 QvEventCreate("victim", &e), QvEventOpen("victim", &e2)};
    for (QvErrorCode rc : steps) {
        Say("step " + Hex(rc));
        failed += rc != QV_OK;
    }
    if (e && e2 && (QvEventSet(e2) != QV_OK || QvEventWait(e, 0) != QV_OK)) ++failed;
    if (e2) QvEventClose(e2);
    if (e) QvEventClose(e);
    if (s) QvShareMemClose(s);
    if (m) QvMutexDestroy(m);
    if (init == QV_OK) QvOsCommonLibFinal();
    return failed ? 1 : 0;
}

// Says its pid, and once a line comes runs the victim's steps: the test
// puts something in its way first.
int VictimOnCue()
{
    Say("pid " + std::to_string(getpid()));
    if (Line() != "go") return 100;
    return Victim();
}

// Starts the runtime, says "started" and its record's name, and stops it
// when its input ends (or is killed before, leaving what a crash leaves).
int RuntimeHold()
{
    if (QvOsCommonLibInit() != QV_OK) return 2;
    char record[4096];
    Say(std::string("started ") + (GetSHDataName(record, sizeof record) ? record : "?"));
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    const QvErrorCode rc = QvOsCommonLibFinal();
    Say("stopped " + Hex(rc));
    return rc == QV_OK ? 0 : 1;
}

// ---- channel ------------------------------------------------------------------------

// What the test server answers: the request reversed.
std::string Reverse(const std::string& s) { return std::string(s.rbegin(), s.rend()); }

BlkCommInitParamTag ChannelParam(const char* name, u32 capacity)
{
    BlkCommInitParamTag p;
    memset(&p, 0, sizeof p);
    p.type = 1;
    snprintf(p.shm.name, sizeof p.shm.name, "%s", name);
    p.shm.capacity = capacity;
    return p;
}

// The i-th request of a client: unique text, lengths from 1 to 3000 bytes.
std::string NthRequest(const std::string& seed, u32 i)
{
    std::string r = seed + ":" + std::to_string(i) + ":";
    r.append(i * 7 % 3000, static_cast<char>('a' + i % 26));
    return r;
}

int ChanClient(const char* name, u32 count, const std::string& seed)
{
    const BlkCommInitParamTag p = ChannelParam(name, 4096);
    QvCommHandle h = nullptr;
    QvErrorCode rc = QvCommConnect(&p, 5000, &h);
    if (rc != QV_OK) {
        Say("connect " + Hex(rc));
        return 2;
    }
    std::vector<u8> reply(4096);
    for (u32 i = 0; i < count; ++i) {
        const std::string req = NthRequest(seed, i);
        memset(reply.data(), 0, reply.size());
        rc = QvCommCommit(h, reinterpret_cast<const u8*>(req.data()), static_cast<u32>(req.size()), reply.data(),
                          static_cast<u32>(reply.size()));
        const std::string want = Reverse(req);
        if (rc != QV_OK || memcmp(reply.data(), want.data(), want.size()) != 0 ||
            (want.size() < reply.size() && reply[want.size()] != 0)) {
            Say("bad " + std::to_string(i) + " " + Hex(rc));
            return 1;
        }
    }
    Say("ok " + std::to_string(count));
    return QvCommDisconnect(h) == QV_OK ? 0 : 3;
}

// Serves the channel until stdin closes, handing each request to answer.
int ServeUntilInputCloses(const char* name, const std::function<void(QvCommHandle, const std::string&)>& answer)
{
    const BlkCommInitParamTag p = ChannelParam(name, 4096);
    QvCommHandle h = nullptr;
    if (QvCommConnectAsServer(&p, &h) != QV_OK) return 2;
    std::atomic<bool> stop{false};
    std::thread input([&] {
        Line();
        stop = true;
    });
    Say("serving");
    std::vector<u8> buf(4096);
    while (!stop) {
        u32 len = static_cast<u32>(buf.size());
        if (QvCommListen(h, buf.data(), &len) != QV_OK) continue;
        answer(h, std::string(reinterpret_cast<char*>(buf.data()), len));
    }
    input.join();
    return QvCommDisconnect(h) == QV_OK ? 0 : 3;
}

// Answers each request with its reverse.  The request "hold" is received
// and never answered (the test then kills this server).
int ChanServer(const char* name)
{
    return ServeUntilInputCloses(name, [](QvCommHandle h, const std::string& req) {
        if (req == "hold") {
            Say("holding");
            return;
        }
        const std::string ans = Reverse(req);
        BlkCommNotifyDataTag n = {QV_COMM_SIGNAL_PAYLOAD, reinterpret_cast<const u8*>(ans.data()),
                                  static_cast<u32>(ans.size())};
        QvCommNotify(h, &n);
    });
}

// Answers every request by its kind with the manager's default response;
// reports "answered N RC" for each.
int ChanDefault(const char* name)
{
    return ServeUntilInputCloses(name, [](QvCommHandle h, const std::string&) {
        u32 answered = 9;
        const QvErrorCode rc = QvCommDefaultResponse(h, &answered);
        Say("answered " + std::to_string(answered) + " " + Hex(rc));
    });
}

// Sends one request and reports the result code (for the server that dies).
int ChanAsk(const char* name, const char* text)
{
    const BlkCommInitParamTag p = ChannelParam(name, 4096);
    QvCommHandle h = nullptr;
    QvErrorCode rc = QvCommConnect(&p, 5000, &h);
    if (rc == QV_OK) {
        u8 reply[4096];
        rc = QvCommCommit(h, reinterpret_cast<const u8*>(text), static_cast<u32>(strlen(text)), reply, sizeof reply);
        QvCommDisconnect(h);
    }
    Say(Hex(rc));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 100;
    const std::string cmd = argv[1];
    auto arg = [&](int i) -> const char* { return i < argc ? argv[i] : ""; };
    auto num = [&](int i) { return static_cast<u32>(strtoul(arg(i), nullptr, 0)); };
    if (cmd == "mutex-hold") return MutexHold(arg(2));
    if (cmd == "mutex-try") return MutexTry(arg(2), num(3));
    if (cmd == "event-wait") return EventWait(arg(2), num(3));
    if (cmd == "event-set") return EventSet(arg(2));
    if (cmd == "event-hold") return EventHold(arg(2));
    if (cmd == "shm-write") return ShmWrite(arg(2), num(3), arg(4));
    if (cmd == "shm-read") return ShmRead(arg(2));
    if (cmd == "attack-files") return AttackFiles(arg(2), arg(3));
    if (cmd == "attack-api") return AttackApi(arg(2), arg(3), arg(4));
    if (cmd == "attack-sem") return AttackSem(static_cast<key_t>(num(2)));
    // Sets open to all (which we can inspect) or closed to all but their
    // maker (which we cannot even look at).
    if (cmd == "precreate-sem" || cmd == "precreate-sem-private") {
        std::vector<key_t> keys;
        for (int i = 2; i < argc; ++i) keys.push_back(static_cast<key_t>(num(i)));
        return PrecreateSems(keys, cmd == "precreate-sem" ? 0666 : 0600);
    }
    if (cmd == "event-churn") return EventChurn(arg(2), num(3));
    if (cmd == "victim") return Victim();
    if (cmd == "victim-on-cue") return VictimOnCue();
    if (cmd == "runtime-hold") return RuntimeHold();
    if (cmd == "chan-client") return ChanClient(arg(2), num(3), arg(4));
    if (cmd == "chan-server") return ChanServer(arg(2));
    if (cmd == "chan-ask") return ChanAsk(arg(2), arg(3));
    if (cmd == "chan-default") return ChanDefault(arg(2));
    if (cmd == "mkdir") return mkdir(arg(2), 0777) == 0 ? 0 : 1;
    if (cmd == "symlink") return symlink(arg(2), arg(3)) == 0 ? 0 : 1;
    return 100;
}
