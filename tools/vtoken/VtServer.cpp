/*
 * Runs the virtual USB bus as a Unix socket server. Run loads the maker keys, lets Listen take the
 * socket path, then accepts clients and gives each a thread in Serve, which reads one message, has
 * Handle answer it and writes the reply before reading the next. Handle sends test requests
 * (insert, remove, faults, counters) to Control and USB-like requests to BusRequest, which passes
 * transfers to a Token. The threads share the maps of tokens and cards and the connections' queues
 * and handles under mu_, while transfers run on a token without that lock, so a slow one holds up
 * only its own connection.
 */
#include "VtServer.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "VtDevice.h"

namespace vt {
namespace {

constexpr size_t kMaxNotices = 4096;
constexpr uint32_t kMaxEventWaitMs = 10000;
// The highest port number Insert hands out; it must fit the uint8_t in which ports are kept.
constexpr int kMaxPorts = 127;

// Accepts 1 to 32 hex digits in either case. Digits alone keep slashes and dots out of the serial
// that Card::Open gets together with the state directory.
bool SerialOk(const std::string& s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Serials are map keys in upper case, so "ab01" and "AB01" name one token. The cast to unsigned
// char matters because toupper is undefined for negative char values.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// One client. Its thread alone reads requests from fd, but hotplug, notices, handles and done are
// touched by other code paths too and are used under the server's mu_. cv is waited on with that
// same mutex.
struct Connection {
    int fd = -1;
    // Forms the upper 32 bits of the owner number that tokens see, so equal handle numbers on two
    // connections stay apart.
    uint32_t id = 0;
    bool hotplug = false;
    std::deque<Bytes> notices;  // event byte + device record
    std::condition_variable cv;
    std::map<uint32_t, std::shared_ptr<Token>> handles;
    // Starts at 1, so handle 0 is not given out first and handles of one connection are not reused
    // after a close.
    uint32_t nextHandle = 1;
    std::thread thread;
    // Set as the last act of Serve, under mu_; Run joins and erases the connection only once it
    // reads true.
    bool done = false;
};

// The bus and its clients. mu_ is held for short map and queue work and let go before a transfer,
// a release of claims or a wait for the wire.
class Server {
public:
    explicit Server(const ServerOptions& o) : opt_(o), latencyUs_(o.latencyUs) {}
    int Run();

private:
    bool Listen();
    void Serve(Connection* c);
    Bytes Handle(Connection* c, Reader& r, uint8_t op, bool* stop);
    Bytes Control(Reader& r, uint8_t op, bool* stop);
    Bytes BusRequest(Connection* c, Reader& r, uint8_t op);
    Bytes Text(uint8_t op, int32_t status, const std::string& text);

    bool Insert(Transport t, uint16_t product, Family family, std::string serial, std::string* out);
    bool Remove(const std::string& serial, std::string* err);
    void Notify(uint8_t event, const Token& t);  // caller holds mu_
    std::shared_ptr<Token> Find(const std::string& serial);
    void AfterTransfer(const std::shared_ptr<Token>& t);
    // The simulated wire: a transfer takes the set latency from the moment
    // it arrives, the token's own work included, so a busy token does not
    // stretch it.  An absolute deadline keeps sleep overruns from adding up.
    struct Deadline {
        timespec at{};
        bool on = false;
    };
    Deadline Latency() const
    {
        Deadline d;
        const uint32_t us = latencyUs_.load();
        if (us == 0) return d;
        clock_gettime(CLOCK_MONOTONIC, &d.at);
        // With us = 1500000 and a clock at 10 s 700000000 ns, this gives 1200000000 ns; the next
        // line adds 1 s for the latency and 1 s for the carry, and the remainder leaves 12 s
        // 200000000 ns. The seconds must be raised before the remainder is taken, or the carry is
        // lost.
        d.at.tv_nsec += static_cast<long>(us % 1000000) * 1000;
        d.at.tv_sec += us / 1000000 + d.at.tv_nsec / 1000000000;
        d.at.tv_nsec %= 1000000000;
        d.on = true;
        return d;
    }
    // A slowed transfer's answer waits on the connection that asked for it:
    // once its program is gone (killed, as the tests do inside the slow
    // transfer) nobody hears the answer, and the wait ends, as a real
    // device's interface is free again when its program dies.
    static void SlowDown(Token& t, int fd)
    {
        const unsigned ms = t.SlowMs();
        if (ms == 0) return;
        timespec end{};
        clock_gettime(CLOCK_MONOTONIC, &end);
        end.tv_sec += ms / 1000;
        end.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
        if (end.tv_nsec >= 1000000000) {
            end.tv_sec += 1;
            end.tv_nsec -= 1000000000;
        }
        // The time left is worked out anew each round, so an interrupted poll neither shortens nor
        // restarts the wait. With the end at 12.1 s and now at 11.9 s it is 1000 - 800 = 200 ms.
        for (;;) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long left = (end.tv_sec - now.tv_sec) * 1000 + (end.tv_nsec - now.tv_nsec) / 1000000;
            if (left <= 0) return;
            // POLLIN is left out on purpose: a further request waiting in the socket must not end
            // the delay, only the peer's hangup or a socket error may.
            pollfd p = {fd, POLLRDHUP, 0};
            const int n = poll(&p, 1, static_cast<int>(left));
            if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return;
            // Without a working poll the hangup can't be seen, so the rest of the delay is simply
            // slept through.
            if (n < 0 && errno != EINTR) {
                usleep(static_cast<useconds_t>(left) * 1000u);
                return;
            }
        }
    }
    static void WaitFor(const Deadline& d)
    {
        if (!d.on) return;
        // The deadline is absolute, so a sleep cut short by a signal is started again with the
        // same argument. A deadline already past returns at once: with 5 ms of latency, a token
        // that worked 3 ms leaves 2 ms to wait, one that worked 8 ms leaves none.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &d.at, nullptr) == EINTR) {
        }
    }

    ServerOptions opt_;
    // Card::Open gets the address of these keys, so they are loaded before the first client can
    // insert a card, and being declared above cards_ they are destroyed after it.
    MakerKeys maker_;
    int listenFd_ = -1;
    // Inode of the socket file this server made. Run compares it to tell its own file from one
    // that another server has put on the same path.
    ino_t socketIno_ = 0;
    // Atomic because transfers read it without mu_ while a control request may change it.
    std::atomic<uint32_t> latencyUs_;
    std::atomic<bool> stop_{false};

    // Guards the maps and counters below as well as the shared fields of each Connection.
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<Token>> tokens_;  // present tokens by serial
    std::map<std::string, std::shared_ptr<Card>> cards_;    // every card seen, by serial
    // The port a serial last had, kept after removal so that Insert can give it back.
    std::map<std::string, uint8_t> portOf_;
    uint32_t nextDevId_ = 1;
    uint8_t nextAddress_ = 1;
    std::list<std::unique_ptr<Connection>> conns_;
    uint32_t nextConn_ = 1;
};

bool Server::Listen() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string tmp = opt_.socketPath + "." + std::to_string(getpid()) + ".tmp";
    // The temporary name is longer than the final one, so this one check covers both copies into
    // sun_path. Equality is refused too: the zeroed structure must keep one byte to end the
    // string.
    if (tmp.size() >= sizeof a.sun_path) {
        fprintf(stderr, "vtoken: socket path too long: %s\n", opt_.socketPath.c_str());
        return false;
    }
    // A live server on the path is left alone; a stale socket file is replaced.
    struct stat st;
    // lstat does not follow links, so a symbolic link on the path counts as something other than a
    // socket and is refused.
    if (lstat(opt_.socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "vtoken: %s exists and is not a socket\n", opt_.socketPath.c_str());
            return false;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un p{};
        p.sun_family = AF_UNIX;
        memcpy(p.sun_path, opt_.socketPath.c_str(), opt_.socketPath.size());
        // Only a listening server accepts the connection; a file left by a dead one refuses it,
        // and the rename further down then replaces that file.
        bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&p), sizeof p) == 0;
        if (probe >= 0) close(probe);
        if (live) {
            fprintf(stderr, "vtoken: a server already listens on %s\n", opt_.socketPath.c_str());
            return false;
        }
    }
    memcpy(a.sun_path, tmp.c_str(), tmp.size());
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A leftover file of the same name, from an earlier process with this pid, would make bind
    // fail.
    unlink(tmp.c_str());
    // bind creates the socket file under this mask, with no access for group and others. The mask
    // belongs to the whole process, so it is put back at once, and no client threads run yet.
    mode_t old = umask(077);
    bool ok = listenFd_ >= 0 && bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    umask(old);
    // Bound under a temporary name and renamed once listening, so a client
    // that sees the path can connect at once.
    ok = ok && listen(listenFd_, 64) == 0 && rename(tmp.c_str(), opt_.socketPath.c_str()) == 0 &&
         stat(opt_.socketPath.c_str(), &st) == 0;
    if (!ok) {
        fprintf(stderr, "vtoken: cannot listen on %s: %s\n", opt_.socketPath.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    // The rename kept the inode, so this is the one bound above.
    socketIno_ = st.st_ino;
    return true;
}

// Returns 1 when the keys, the state directory or the socket can't be used, 0 after a stop. All
// three are settled before the first accept.
int Server::Run() {
    // Writing to a client that has gone would otherwise kill the whole process; now the write
    // fails and only that connection ends.
    signal(SIGPIPE, SIG_IGN);
    for (auto key : {std::make_pair(&maker_.sm2, "maker_sm2.pem"), std::make_pair(&maker_.rsa1024, "maker_rsa1024.pem")}) {
        *key.first = LoadPrivatePem(opt_.keysDir + "/" + key.second);
        if (!*key.first) {
            fprintf(stderr, "vtoken: cannot read the maker key %s/%s\n", opt_.keysDir.c_str(), key.second);
            return 1;
        }
    }
    struct stat st;
    if (stat(opt_.stateDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "vtoken: state directory %s does not exist\n", opt_.stateDir.c_str());
        return 1;
    }
    CardState::CleanTemporaries(opt_.stateDir);
    if (!Listen()) return 1;

    // When the parent dies the process gets a new one, so a changed getppid tells of its death.
    const pid_t parent = getppid();
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 200 ms limit bounds how long a stop request, a removed socket file or a dead parent
        // goes unseen while no client connects.
        int n = poll(&p, 1, 200);
        // Removing the socket file stops the server.
        if (stat(opt_.socketPath.c_str(), &st) != 0 || st.st_ino != socketIno_) break;
        if (opt_.exitWithParent && getppid() != parent) break;
        if (n <= 0) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Held until the thread object is stored: the new thread needs mu_ to set done, so no
        // connection can look finished before it has a thread to join.
        std::lock_guard<std::mutex> lk(mu_);
        for (auto it = conns_.begin(); it != conns_.end();) {  // reap finished connections
            // done is seen only after Serve has let go of mu_ for the last time, so joining here
            // with mu_ held can't deadlock.
            if ((*it)->done) {
                (*it)->thread.join();
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
        conns_.push_back(std::make_unique<Connection>());
        Connection* c = conns_.back().get();
        c->fd = fd;
        c->id = nextConn_++;
        c->thread = std::thread(&Server::Serve, this, c);
    }
    // Set before the condition variables are notified below, since a waiting event request checks
    // it to decide whether to return.
    stop_ = true;
    close(listenFd_);
    // The file is removed only if it is still this server's own; a successor may have renamed its
    // socket over the path.
    if (stat(opt_.socketPath.c_str(), &st) == 0 && st.st_ino == socketIno_) unlink(opt_.socketPath.c_str());
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto& t : tokens_) t.second->Leave();  // wakes transfers that wait
        for (auto& c : conns_) {
            // Ends a blocking read in Serve, which then leaves its loop.
            shutdown(c->fd, SHUT_RDWR);
            c->cv.notify_all();
        }
    }
    // Joined without mu_, because each Serve thread takes it on its way out. The list can't change
    // meanwhile, as only this thread adds or erases connections.
    for (auto& c : conns_) c->thread.join();
    return 0;
}

void Server::Serve(Connection* c) {
    Bytes body;
    bool hello = false, stop = false;
    while (!stop && !stop_ && ReadMessage(c->fd, &body)) {
        Reader r(body.data() + 1, body.size() - 1);
        uint8_t op = body[0];
        // The first message must be a hello; any other drops the connection without a reply.
        if (!hello && op != kOpHello) break;
        hello = true;
        Bytes reply = Handle(c, r, op, &stop);
        if (!WriteMessage(c->fd, reply)) break;
    }
    // The handles are moved out under mu_ and released after it is let go, so other connections
    // can go on meanwhile.
    std::map<uint32_t, std::shared_ptr<Token>> handles;
    {
        std::lock_guard<std::mutex> lk(mu_);
        handles.swap(c->handles);
        c->hotplug = false;
    }
    // Must build the same owner number as BusRequest: connection 3 with handle 2 is 0x300000002.
    // Otherwise claims of a client that died would stay on the token.
    uint64_t base = static_cast<uint64_t>(c->id) << 32;
    for (auto& h : handles) h.second->ReleaseAll(base | h.first);
    shutdown(c->fd, SHUT_RDWR);
    close(c->fd);
    // Only now, after the reply to the stop request has been written, does the whole server stop.
    if (stop) stop_ = true;
    std::lock_guard<std::mutex> lk(mu_);
    c->done = true;
}

// The reply form shared by all control requests: op with the reply bit, status, text length, text.
// On failure the text is the error message.
Bytes Server::Text(uint8_t op, int32_t status, const std::string& text) {
    Writer w(static_cast<uint8_t>(op | kOpReply));
    w.I32(status).U32(static_cast<uint32_t>(text.size())).Raw(text.data(), text.size());
    return w.Done();
}

Bytes Server::Handle(Connection* c, Reader& r, uint8_t op, bool* stop) {
    if (op == kOpHello) {
        uint32_t magic = r.U32();
        uint16_t version = r.U16();
        Writer w(kOpHello | kOpReply);
        if (!r.AtEnd() || magic != kHelloMagic || version == 0) return w.I32(kErrIo).U16(kProtocolVersion).Done();
        return w.I32(0).U16(kProtocolVersion).Done();
    }
    // A range test, so the control op codes must stay contiguous; whatever lies outside is left to
    // BusRequest.
    if (op >= kOpInsert && op <= kOpTrace) return Control(r, op, stop);
    return BusRequest(c, r, op);
}

// ---- control requests

Bytes Server::Control(Reader& r, uint8_t op, bool* stop) {
    std::string err, out;
    switch (op) {
    case kOpInsert: {
        uint8_t t = r.U8();
        uint16_t product = r.U16();
        std::string serial = r.Str16();
        // An optional last byte names the card family (0 auto, 1 FAT, 2 GM).
        uint8_t family = r.Left() == 1 ? r.U8() : 0;
        if (!r.AtEnd() || (t != 1 && t != 2 && t != 4) || family > 2)
            return Text(op, kErrInvalidParam, "bad insert request");
        // Insert fills out in both cases, with the serial on success and the reason on failure.
        if (!Insert(static_cast<Transport>(t), product, static_cast<Family>(family), serial, &out))
            return Text(op, kErrInvalidParam, out);
        return Text(op, 0, out);
    }
    case kOpRemove: {
        std::string serial = Upper(r.Str16());
        // An optional last byte of flags: bit 0 forgets the card, so that
        // its next insertion reads it from its state file again.
        const uint8_t flags = r.Left() == 1 ? r.U8() : 0;
        if (!r.AtEnd() || flags > 1) return Text(op, kErrIo, "bad request");
        const bool removed = Remove(serial, &err);
        // Forgetting a card counts as success even if its token was not inserted. The token map is
        // checked again because another connection may have inserted the serial since Remove let
        // go of mu_, and a card in use must stay.
        if (flags & 1) {
            std::lock_guard<std::mutex> lk(mu_);
            if (!tokens_.count(serial) && cards_.erase(serial)) return Text(op, 0, "");
        }
        if (!removed) return Text(op, kErrNotFound, err);
        return Text(op, 0, "");
    }
    case kOpList: {
        std::ostringstream os;
        std::lock_guard<std::mutex> lk(mu_);
        for (auto& kv : tokens_) {
            const DeviceIdentity& id = kv.second->identity();
            char line[160];
            snprintf(line, sizeof line, "%s %s %04X:%04X bus 1 port %u address %u device %u\n", kv.first.c_str(),
                     TransportName(id.transport), id.vendor, id.product, id.port, id.address, id.devId);
            os << line;
        }
        return Text(op, 0, os.str());
    }
    case kOpStop:
        *stop = true;
        return Text(op, 0, "");
    case kOpLatency: {
        uint32_t us = r.U32();
        if (!r.AtEnd() || us > 10000000) return Text(op, kErrInvalidParam, "bad latency");
        // Takes effect for transfers that start from now on; one under way has already fixed its
        // deadline.
        latencyUs_ = us;
        return Text(op, 0, "");
    }
    case kOpCounters: {
        std::string serial = Upper(r.Str16());
        std::shared_ptr<Token> t = Find(serial);
        if (!r.AtEnd() || !t) return Text(op, kErrNotFound, "no token " + serial);
        return Text(op, 0, t->CountersText());
    }
    case kOpFault: {
        std::string serial = Upper(r.Str16());
        std::string kind = r.Str16();
        std::string arg = r.Str16();
        std::shared_ptr<Token> t = Find(serial);
        if (!r.AtEnd() || !t) return Text(op, kErrNotFound, "no token " + serial);
        if (!t->Fault(kind, arg, &err)) return Text(op, kErrInvalidParam, err);
        return Text(op, 0, "");
    }
    case kOpTrace: {
        std::string serial = Upper(r.Str16());
        std::shared_ptr<Token> t = Find(serial);
        if (!r.AtEnd() || !t) return Text(op, kErrNotFound, "no token " + serial);
        return Text(op, 0, t->TakeTrace());
    }
    }
    return Text(op, kErrNotSupported, "unknown request");
}

// Returns a shared pointer, so the caller can use the token without mu_ even if it is removed
// meanwhile. Null when no such token is present.
std::shared_ptr<Token> Server::Find(const std::string& serial) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = tokens_.find(serial);
    return it == tokens_.end() ? nullptr : it->second;
}

// Finds or opens the card, chooses a port, then publishes the token and its notice, all under one
// hold of mu_, so two inserts can't take the same serial or port. On success out is the serial and
// a newline.
bool Server::Insert(Transport t, uint16_t product, Family family, std::string serial, std::string* out) {
    std::lock_guard<std::mutex> lk(mu_);
    if (serial.empty()) {
        // Drawn again if any card seen so far has the serial, since reusing it would bring back
        // that card instead of a new one.
        do {
            uint8_t b[8];
            RandomBytes(b, sizeof b);
            serial = Hex(b, sizeof b);
        } while (cards_.count(serial) || tokens_.count(serial));
    }
    serial = Upper(serial);
    if (!SerialOk(serial)) {
        *out = "a serial is 1 to 32 hex digits";
        return false;
    }
    if (tokens_.count(serial)) {
        *out = "token " + serial + " is already inserted";
        return false;
    }
    // A reference into the map, which creates an empty entry for a new serial. If opening fails
    // the entry must be erased, and the reference not used after that.
    std::shared_ptr<Card>& card = cards_[serial];
    // A card seen before keeps its command set; auto accepts whichever it has.
    if (card && family != Family::kAuto && family != card->family()) {
        *out = "card " + serial + " speaks the other command set";
        return false;
    }
    if (!card) {
        std::string err;
        std::unique_ptr<Card> c = Card::Open(opt_.stateDir, serial, &maker_, family, opt_.vendor, product, &err);
        if (!c) {
            cards_.erase(serial);
            *out = err;
            return false;
        }
        card = std::move(c);
    }
    // The old port when it is free, so the host sees the same device path.
    std::map<uint8_t, bool> used;
    for (auto& kv : tokens_) used[kv.second->identity().port] = true;
    uint8_t port = 0;
    auto old = portOf_.find(serial);
    if (old != portOf_.end() && !used.count(old->second)) port = old->second;
    // The first pass also avoids ports remembered for absent tokens. With A on port 1 and B on
    // port 2, removing A and inserting C puts C on 3, and A gets 1 back later.
    for (int p = 1; !port && p <= kMaxPorts; p++)
        if (!used.count(static_cast<uint8_t>(p))) {
            bool reserved = false;
            for (auto& kv : portOf_) reserved |= kv.second == p && !tokens_.count(kv.first);
            if (!reserved) port = static_cast<uint8_t>(p);
        }
    // When each free port is remembered by some absent token, the lowest free one is taken after
    // all.
    for (int p = 1; !port && p <= kMaxPorts; p++)
        if (!used.count(static_cast<uint8_t>(p))) port = static_cast<uint8_t>(p);
    if (!port) {
        *out = "the bus is full";
        return false;
    }
    portOf_[serial] = port;
    DeviceIdentity id{nextDevId_++, opt_.vendor, product, port, nextAddress_, t};
    // Runs from 1 to 127 and back: 126 gives 127, and 127 gives 127 % 127 + 1 = 1, so 0 is never
    // used.
    nextAddress_ = static_cast<uint8_t>(nextAddress_ % 127 + 1);
    auto token = std::make_shared<Token>(card, id);
    tokens_[serial] = token;
    Notify(1, *token);
    *out = serial + "\n";
    return true;
}

// The token leaves the map and the notices go out under mu_; Leave is called after it. Handles
// still open keep the token object alive.
bool Server::Remove(const std::string& serial, std::string* err) {
    std::shared_ptr<Token> t;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = tokens_.find(serial);
        if (it == tokens_.end()) {
            *err = "no token " + serial;
            return false;
        }
        t = it->second;
        tokens_.erase(it);
        Notify(2, *t);
    }
    t->Leave();
    return true;
}

void Server::Notify(uint8_t event, const Token& t) {
    Bytes n{event};
    Bytes rec = t.Record();
    n.insert(n.end(), rec.begin(), rec.end());
    for (auto& c : conns_) {
        if (!c->hotplug) continue;
        // Bounds the memory of a client that doesn't collect its notices: at 4096 the oldest makes
        // way for the new one.
        if (c->notices.size() >= kMaxNotices) c->notices.pop_front();
        c->notices.push_back(n);
        c->cv.notify_all();
    }
}

// A remove-after fault makes the token leave inside a transfer; the bus
// learns of it here, outside the token's lock.
void Server::AfterTransfer(const std::shared_ptr<Token>& t) {
    if (!t->TakeLeaveRequest()) return;
    std::lock_guard<std::mutex> lk(mu_);
    auto it = tokens_.find(t->serial());
    // Between the transfer and this lock the serial may have been removed and inserted again. The
    // comparison keeps that newer token on the bus.
    if (it != tokens_.end() && it->second == t) {
        tokens_.erase(it);
        Notify(2, *t);
    }
}

// ---- bus requests

Bytes Server::BusRequest(Connection* c, Reader& r, uint8_t op) {
    // Each request is parsed to its end before it acts, and extra bytes give kErrIo. The status
    // comes first in each answer.
    Writer w(static_cast<uint8_t>(op | kOpReply));
    switch (op) {
    case kOpGetDeviceList: {
        if (!r.AtEnd()) return w.I32(kErrIo).Done();
        std::lock_guard<std::mutex> lk(mu_);
        w.I32(0).U32(static_cast<uint32_t>(tokens_.size()));
        for (auto& kv : tokens_) w.Raw(kv.second->Record());
        return w.Done();
    }
    case kOpHotplugRegister: {
        uint8_t flags = r.U8();
        if (!r.AtEnd()) return w.I32(kErrIo).Done();
        // Registration and the list of present tokens share one hold of mu_, so a token inserted
        // at this moment is reported once, neither missed nor doubled.
        std::lock_guard<std::mutex> lk(mu_);
        c->hotplug = true;
        c->notices.clear();
        if (flags & 1)
            for (auto& kv : tokens_) {
                Bytes n{1};
                Bytes rec = kv.second->Record();
                n.insert(n.end(), rec.begin(), rec.end());
                c->notices.push_back(n);
            }
        return w.I32(0).Done();
    }
    case kOpHotplugDeregister: {
        if (!r.AtEnd()) return w.I32(kErrIo).Done();
        std::lock_guard<std::mutex> lk(mu_);
        c->hotplug = false;
        c->notices.clear();
        return w.I32(0).Done();
    }
    case kOpHandleEvents: {
        uint32_t ms = std::min(r.U32(), kMaxEventWaitMs);
        if (!r.AtEnd()) return w.I32(kErrIo).Done();
        // wait_for lets go of mu_ while it waits, so Notify can add to the queue. A time of 0 only
        // collects what is there, and a stop ends the wait with a count that may be 0.
        std::unique_lock<std::mutex> lk(mu_);
        if (c->notices.empty() && ms)
            c->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return !c->notices.empty() || stop_; });
        w.I32(0).U32(static_cast<uint32_t>(c->notices.size()));
        for (const Bytes& n : c->notices) w.Raw(n);
        c->notices.clear();
        return w.Done();
    }
    case kOpOpen: {
        uint32_t devId = r.U32();
        if (!r.AtEnd()) return w.I32(kErrIo).Done();
        std::lock_guard<std::mutex> lk(mu_);
        // Looked up by devId, which each insertion draws anew, so an id from before a removal
        // finds nothing even if the same card is back.
        for (auto& kv : tokens_)
            if (kv.second->identity().devId == devId) {
                uint32_t h = c->nextHandle++;
                c->handles[h] = kv.second;
                return w.I32(0).U32(h).Done();
            }
        return w.I32(kErrNoDevice).U32(0).Done();
    }
    default:
        break;
    }

    // Requests on a handle.
    uint32_t h = r.U32();
    // Copied out under mu_, so the token lives through the request even if it is removed. It stays
    // null for an unknown handle, which is answered only after the request's form has been
    // checked.
    std::shared_ptr<Token> t;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = c->handles.find(h);
        if (it != c->handles.end()) t = it->second;
    }
    uint64_t who = static_cast<uint64_t>(c->id) << 32 | h;
    if (op == kOpClose) {
        if (!r.AtEnd()) return w.I32(kErrIo).Done();
        if (!t) return w.I32(kErrInvalidParam).Done();
        t->ReleaseAll(who);
        std::lock_guard<std::mutex> lk(mu_);
        c->handles.erase(h);
        return w.I32(0).Done();
    }
    // Another range test: these five op codes must be contiguous, with release as the one left
    // over in the chain below.
    if (op >= kOpKernelDriverActive && op <= kOpReleaseInterface) {
        uint8_t iface = r.U8();
        if (!r.AtEnd()) return w.I32(kErrIo).Done();
        if (!t) return w.I32(kErrInvalidParam).Done();
        int32_t s = op == kOpKernelDriverActive   ? t->KernelDriverActive(iface)
                    : op == kOpDetachKernelDriver ? t->DetachKernelDriver(iface)
                    : op == kOpAttachKernelDriver ? t->AttachKernelDriver(iface)
                    : op == kOpClaimInterface     ? t->Claim(who, iface)
                                                  : t->Release(who, iface);
        return w.I32(s).Done();
    }
    if (op == kOpControlTransfer) {
        uint8_t type = r.U8(), req = r.U8();
        uint16_t value = r.U16(), index = r.U16(), length = r.U16();
        uint32_t timeout = r.U32();
        bool in = (type & 0x80) != 0;
        Bytes out = in ? Bytes() : r.Take(length);
        if (!r.AtEnd()) return w.I32(kErrIo).Done();
        if (!t) return w.I32(kErrInvalidParam).Done();
        // Taken before the token starts, so its own working time counts towards the latency.
        const Deadline wire = Latency();
        Bytes data;
        int32_t s = t->Control(who, type, req, value, index, length, timeout, out, &data);
        // Comes before the waits, so clients hear of a token that left without the added delay.
        AfterTransfer(t);
        WaitFor(wire);
        SlowDown(*t, c->fd);
        w.I32(s);
        // s is the byte count when positive; an error or an empty answer carries no data.
        if (in && s > 0) w.Raw(data.data(), static_cast<size_t>(s));
        return w.Done();
    }
    if (op == kOpBulkTransfer) {
        uint8_t ep = r.U8();
        uint32_t length = r.U32(), timeout = r.U32();
        bool in = (ep & 0x80) != 0;
        // The 64 bytes kept back leave room for the op, status and count in front of the data in
        // the answer. Errors here carry a zero count too, so bulk answers keep one shape.
        if (length > kMaxMessage - 64) return w.I32(kErrIo).U32(0).Done();
        Bytes out = in ? Bytes() : r.Take(length);
        if (!r.AtEnd()) return w.I32(kErrIo).U32(0).Done();
        if (!t) return w.I32(kErrInvalidParam).U32(0).Done();
        const Deadline wire = Latency();
        Bytes data;
        uint32_t done = 0;
        int32_t s = t->Bulk(who, ep, length, timeout, out, &data, &done);
        AfterTransfer(t);
        WaitFor(wire);
        SlowDown(*t, c->fd);
        w.I32(s).U32(done);
        // Sent by the count and not by the status, so bytes that arrived before an error still
        // reach the client.
        if (in) w.Raw(data.data(), done);
        return w.Done();
    }
    if (op == kOpClearHalt) {
        uint8_t ep = r.U8();
        if (!r.AtEnd()) return w.I32(kErrIo).Done();
        if (!t) return w.I32(kErrInvalidParam).Done();
        return w.I32(t->ClearHalt(who, ep)).Done();
    }
    return w.I32(kErrNotSupported).Done();
}

}  // namespace

// Blocks until the server has stopped and its client threads are joined; the result is Run's, 0 or
// 1.
int RunServer(const ServerOptions& opt) {
    Server s(opt);
    return s.Run();
}

}  // namespace vt
