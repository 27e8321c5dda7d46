// Tests of the virtual token against a small client of its bus protocol
// written here from tools/vtoken/PROTOCOL.md.  Every test starts its own
// vtoken on a private socket in a private temporary directory.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/hex.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vtoken_server.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes H(const std::string& hex) { return testhex::Hex(hex); }

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The status word is the last two bytes, high byte first: 33 90 00 gives 9000. An answer too short
// to hold one gives 0, which differs from the status words the tests expect.
uint16_t SwOf(const Bytes& a) { return a.size() < 2 ? 0 : static_cast<uint16_t>(a[a.size() - 2] << 8 | a.back()); }
Bytes DataOf(const Bytes& a) { return a.size() < 2 ? Bytes() : Bytes(a.begin(), a.end() - 2); }

// ---- the vtoken process

struct CliRun {
    int status = -1;
    std::string out;
};

// Runs the program to its end and returns its exit status and standard output; standard error is
// thrown away.
CliRun RunVtoken(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VTOKEN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    testspawn::Stdio io;
    io.err = testspawn::kDevNull;
    CliRun r;
    r.status = testspawn::Run(argv, &r.out, io);
    return r;
}

// Owns one server process with its directory. The destructor kills the process before it removes
// the directory, so no server is left writing into it.
class Vtoken {
public:
    Vtoken() {
        dir_ = vtokentest::MakeServerDir("vtoken-test", &socket_, &state_);
        if (dir_.empty()) return;  // no server: the test fails at its first request
        Start();
    }
    ~Vtoken() {
        Kill();
        testtmp::RemoveTempDir(dir_);
    }
    // Uses the same socket path and state directory on each call, so a second Start after an exit
    // or a kill brings back the cards stored by the first.
    void Start() {
        testspawn::Stdio io;
        io.err = testspawn::kDevNull;
        pid_ = vtokentest::StartServer(socket_, state_, {"--keys", VTOKEN_KEYS}, io);
    }
    void Kill(int sig = SIGKILL) {
        // pid_ is -1 while no server runs, and kill with -1 would signal every process this user
        // may signal. The guard also makes a second Kill harmless after WaitExit has reaped the
        // server.
        if (pid_ <= 0) return;
        kill(pid_, sig);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        // A process ended by SIGKILL cannot remove its own socket file, so that is done here.
        unlink(socket_.c_str());
    }
    // Waits for a clean exit (after stop or socket removal); false on time-out.
    bool WaitExit(int* code) {
        // Polls 500 times at 10 ms, about 5 seconds. After success pid_ is -1 and the destructor
        // has nothing to kill; after a time-out pid_ is kept, so the destructor still ends the
        // server.
        for (int i = 0; i < 500; i++) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return true;
            }
            usleep(10000);
        }
        return false;
    }
    CliRun Cli(std::vector<std::string> args) {
        // The socket option goes in front of the subcommand, so callers pass only the subcommand
        // and its own arguments.
        args.insert(args.begin(), {"--socket", socket_});
        return RunVtoken(args);
    }
    // Splits extra at white space into separate arguments, so a value cannot contain a blank. The
    // serial is the first line of the output; the exit status is checked here, and a failed insert
    // is recorded without ending the test.
    std::string Insert(const std::string& extra = "") {
        std::vector<std::string> a{"insert"};
        std::istringstream is(extra);
        for (std::string w; is >> w;) a.push_back(w);
        CliRun r = Cli(a);
        EXPECT_EQ(r.status, 0);
        return r.out.substr(0, r.out.find('\n'));
    }
    // Reads name and number pairs until one does not parse. Tests look a counter up with [], so a
    // name that was not printed reads as 0.
    std::map<std::string, uint64_t> Counters(const std::string& serial) {
        std::map<std::string, uint64_t> m;
        std::istringstream is(Cli({"counters", "--serial", serial}).out);
        std::string k;
        uint64_t v;
        while (is >> k >> v) m[k] = v;
        return m;
    }
    const std::string& socket() const { return socket_; }
    const std::string& state() const { return state_; }

private:
    std::string dir_, socket_, state_;
    pid_t pid_ = -1;
};

// ---- a bus client written from PROTOCOL.md

constexpr int kIo = -1, kNoDevice = -4, kNotFound = -5, kBusy = -6, kTimeout = -7, kPipe = -9;

// The body of one reply with a read position, taken field by field in wire order. A status of
// -1000 means that no well-formed reply came, and is none of the values the tests expect.
struct Reply {
    int32_t status = -1000;
    Bytes rest;
    size_t off = 0;
    // Little-endian: 34 12 00 00 gives 0x1234. It stops at the end of the body, so an empty reply
    // reads as 0; List and Events rely on this to return no records after a failed call.
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4 && off < rest.size(); i++) v |= static_cast<uint32_t>(rest[off++]) << (8 * i);
        return v;
    }
    // This one, U8 and Take read without a length check, so the caller must know from the count or
    // status before them that the bytes are there.
    uint16_t U16() {
        uint16_t v = static_cast<uint16_t>(rest[off] | rest[off + 1] << 8);
        off += 2;
        return v;
    }
    uint8_t U8() { return rest[off++]; }
    Bytes Take(size_t n) {
        Bytes b(rest.begin() + off, rest.begin() + off + n);
        off += n;
        return b;
    }
};

// Builds a request in place. The four zero bytes in front keep room for the length, which Call
// fills in once the fields are complete; byte 4 is the opcode. Each adder returns the message so
// that calls can be chained.
struct Msg {
    Bytes b;
    explicit Msg(uint8_t op) : b{0, 0, 0, 0, op} {}
    Msg& u8(uint8_t v) { b.push_back(v); return *this; }
    Msg& u16(uint16_t v) { b.push_back(static_cast<uint8_t>(v)); b.push_back(static_cast<uint8_t>(v >> 8)); return *this; }
    Msg& u32(uint32_t v) { for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i))); return *this; }
    Msg& raw(const Bytes& d) { b.insert(b.end(), d.begin(), d.end()); return *this; }
};

struct DeviceRecord {
    uint32_t id = 0;
    uint8_t bus = 0, address = 0;
    Bytes ports;
    uint16_t vendor = 0, product = 0;
    Bytes config;
    std::string serial;
};

// Reads one device record; the order of the reads is the wire layout, so none may be moved or left
// out, or the following records in the same reply shift.
DeviceRecord ReadRecord(Reply& r) {
    DeviceRecord d;
    d.id = r.U32();
    d.bus = r.U8();
    d.address = r.U8();
    uint8_t n = r.U8();
    // The port path is a fixed field of 7 bytes of which the first n are in use. All 7 are taken
    // so that the position is right for the descriptor.
    Bytes ports = r.Take(7);
    d.ports.assign(ports.begin(), ports.begin() + n);
    // The 18 bytes are the USB device descriptor, with the vendor at offset 8 and the product at
    // 10, low byte first: 59 3A is 0x3A59.
    Bytes dd = r.Take(18);
    d.vendor = static_cast<uint16_t>(dd[8] | dd[9] << 8);
    d.product = static_cast<uint16_t>(dd[10] | dd[11] << 8);
    EXPECT_EQ(r.U8(), 1);
    d.config = r.Take(r.U16());
    Bytes s = r.Take(r.U16());
    d.serial.assign(s.begin(), s.end());
    return d;
}

class Bus {
public:
    explicit Bus(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Every connection opens with this request before any other. A refusal is recorded here,
        // so that a later failure can be told from a bad start.
        Reply r = Call(Msg(0x01).u32(0x4E4B5456).u16(1));
        EXPECT_EQ(r.status, 0);
    }
    ~Bus() { close(fd_); }
    Reply Call(Msg m) {
        // The length counts the opcode and the fields but not its own four bytes: a bare Msg(0x02)
        // has 5 bytes and sends n = 1.
        uint32_t n = static_cast<uint32_t>(m.b.size() - 4);
        memcpy(m.b.data(), &n, 4);  // little-endian host
        Reply r;
        if (write(fd_, m.b.data(), m.b.size()) != static_cast<ssize_t>(m.b.size())) return r;
        uint8_t len[4];
        if (!ReadAll(len, 4)) return r;
        uint32_t k;
        memcpy(&k, len, 4);
        Bytes body(k);
        // A reply repeats the opcode with its top bit set, so 0x21 is answered by 0xA1, followed
        // by a four-byte status. Hence 5 bytes at least; anything else leaves status at -1000 and
        // the body empty.
        if (!ReadAll(body.data(), k) || k < 5 || body[0] != (m.b[4] | 0x80)) return r;
        memcpy(&r.status, &body[1], 4);
        r.rest.assign(body.begin() + 5, body.end());
        return r;
    }
    // The reply holds a count and then that many records. The status is not looked at: after a
    // broken exchange the count reads as 0 and the list is empty.
    std::vector<DeviceRecord> List() {
        Reply r = Call(Msg(0x02));
        std::vector<DeviceRecord> v;
        for (uint32_t n = r.U32(); n > 0; n--) v.push_back(ReadRecord(r));
        return v;
    }
    // Each notice is a kind byte, 1 for an arrival and 2 for a departure, followed by the whole
    // device record. The tests pass 0 to take what is already queued and 2000 to allow the server
    // time to deliver.
    std::vector<std::pair<uint8_t, DeviceRecord>> Events(uint32_t waitMs) {
        Reply r = Call(Msg(0x04).u32(waitMs));
        std::vector<std::pair<uint8_t, DeviceRecord>> v;
        for (uint32_t n = r.U32(); n > 0; n--) {
            uint8_t e = r.U8();
            v.push_back({e, ReadRecord(r)});
        }
        return v;
    }
    // A refused open gives 0, which the tests treat as no handle.
    uint32_t Open(uint32_t dev) {
        Reply r = Call(Msg(0x10).u32(dev));
        return r.status == 0 ? r.U32() : 0;
    }
    // For requests that carry just a handle and an interface number. The tests use 0x12 to ask for
    // a bound kernel driver, 0x13 to detach and 0x14 to re-attach it, 0x15 to claim and 0x16 to
    // release.
    int32_t Simple(uint8_t op, uint32_t h, uint8_t iface = 0) { return Call(Msg(op).u32(h).u8(iface)).status; }
    // Open, detach the kernel driver when one is bound, claim interface 0.
    uint32_t OpenClaim(uint32_t dev) {
        uint32_t h = Open(dev);
        // A claim is refused as busy while the kernel driver is bound, so the detach has to come
        // first; it is left out when none is bound, since it would then fail with not found.
        if (Simple(0x12, h) == 1) {
            EXPECT_EQ(Simple(0x13, h), 0);
        }
        EXPECT_EQ(Simple(0x15, h), 0);
        return h;
    }
    int32_t SetReport(uint32_t h, const Bytes& rep) {
        // A HID SET_REPORT: 0x21 is a class request to the interface, 0x09 the request, and 0x0321
        // means feature report (3) with id 0x21. Control transfers return the number of bytes
        // moved, so success is 64 and not 0.
        return Call(Msg(0x20).u32(h).u8(0x21).u8(0x09).u16(0x0321).u16(0).u16(64).u32(3000).raw(rep)).status;
    }
    int32_t GetReport(uint32_t h, Bytes* rep) {
        // The matching GET_REPORT, 0xA1 being the direction from device to host. The result is
        // again 64 for a full report; on failure rep holds whatever followed the status, so
        // callers check the result before they index it.
        Reply r = Call(Msg(0x20).u32(h).u8(0xA1).u8(0x01).u16(0x0321).u16(0).u16(64).u32(3000));
        *rep = r.rest;
        return r.status;
    }
    int32_t BulkOut(uint32_t h, const Bytes& d) {
        // Endpoint 01 is the OUT pipe. Unlike the control transfers above, a bulk transfer returns
        // 0 on success.
        return Call(Msg(0x21).u32(h).u8(0x01).u32(static_cast<uint32_t>(d.size())).u32(5000).raw(d)).status;
    }
    int32_t BulkIn(uint32_t h, uint32_t len, Bytes* d, uint32_t timeout = 5000) {
        Reply r = Call(Msg(0x21).u32(h).u8(0x82).u32(len).u32(timeout));
        // The number of bytes received precedes the data. It may be less than len, and it reads as
        // 0 when the reply has no body, which leaves d empty.
        uint32_t n = r.U32();
        *d = r.Take(n);
        return r.status;
    }

private:
    bool ReadAll(uint8_t* p, size_t n) {
        // A stream socket may deliver a message in pieces, so the read goes on until n bytes are
        // there; a closed or failed connection ends it with false.
        while (n) {
            ssize_t k = read(fd_, p, n);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    int fd_;
};

// ---- host side of HID framing B, written here from the frame layout

struct HidExchange {
    std::vector<std::pair<uint8_t, uint8_t>> sent;  // (counter byte, length) of each report
    std::vector<uint8_t> kinds;                     // byte 1 of each report read
    Bytes answer;
    // The last progress code seen, or -1 when the exchange ended without one.
    int progress = -1;
    // The result of the last control transfer: 64 after a whole report, a negative status when it
    // failed. A value other than 0 is therefore no failure by itself.
    int32_t error = 0;
};

// Sends a command in reports of up to 61 bytes, then reads reports until the answer is complete, a
// progress code comes or a transfer fails. With send false it only reads, which is how a pending
// answer is collected.
HidExchange HidSend(Bus& bus, uint32_t h, const Bytes& cmd, bool send = true) {
    HidExchange x;
    if (send) {
        size_t off = 0;
        unsigned counter = 0;
        // The loop body runs once even for an empty command. That sends a report of length 0,
        // which the token answers with its power-on bytes.
        do {
            size_t n = std::min<size_t>(61, cmd.size() - off);
            Bytes rep(64, 0);
            rep[0] = 0x21;
            // The low four bits count the reports and 0x20 says that more follow. With 122 bytes,
            // 122 are left at first, giving 0x20 and 61 bytes; then 61 are left, giving 0x01. At
            // 62 bytes the second report carries a single byte.
            rep[1] = static_cast<uint8_t>((counter & 15) | (cmd.size() - off >= 62 ? 0x20 : 0));
            rep[2] = static_cast<uint8_t>(n);
            std::copy(cmd.begin() + off, cmd.begin() + off + n, rep.begin() + 3);
            // Recorded before the transfer, so a report that the token refuses or does not live to
            // receive is still counted in sent.
            x.sent.push_back({rep[1], rep[2]});
            if ((x.error = bus.SetReport(h, rep)) != 64) return x;
            off += n;
            counter++;
        } while (off < cmd.size());
    }
    // The limit keeps a token that never finishes from hanging the test: 2000 busy reports at 5 ms
    // are some 10 seconds.
    for (int i = 0; i < 2000; i++) {
        Bytes rep;
        if ((x.error = bus.GetReport(h, &rep)) != 64) return x;
        x.kinds.push_back(rep[1]);
        if (rep[0] != 0x21) return x;
        // C3 with length 0 means still busy: wait briefly and ask again.
        if (rep[1] == 0xC3 && rep[2] == 0) {
            usleep(5000);
            continue;
        }
        // C3 with length 1 carries a progress code in byte 3. The function returns at once, so the
        // caller must call again with send false to get what follows.
        if (rep[1] == 0xC3 && rep[2] == 1) {
            x.progress = rep[3];
            return x;
        }
        // C4 asks the host for an empty report before the token goes on. It carries no answer
        // data, so it is acknowledged and the reading continues.
        if (rep[1] == 0xC4) {
            Bytes empty(64, 0);
            empty[0] = 0x21;
            bus.SetReport(h, empty);
            continue;
        }
        x.answer.insert(x.answer.end(), rep.begin() + 3, rep.begin() + 3 + rep[2]);
        // A kind byte below 0x10 marks the last chunk: for the kinds 0x20, 0x01 the first has the
        // more flag and the second ends the answer.
        if ((rep[1] & 0xF0) == 0) return x;
    }
    return x;
}

Bytes HidApdu(Bus& bus, uint32_t h, const Bytes& cmd) { return HidSend(bus, h, cmd).answer; }

// An answer through 61xx continuation, as the host's engine collects it.
Bytes HidApduAll(Bus& bus, uint32_t h, const Bytes& cmd) {
    // 61xx says that more data waits, xx being the size to ask for, with 00 for 256 or more. Each
    // round keeps the data, drops the interim status and repeats xx as the length: 61B8 leads to
    // 00 C0 00 00 B8. The final status stays at the end.
    Bytes a = HidApdu(bus, h, cmd), data;
    while ((SwOf(a) & 0xFF00) == 0x6100) {
        data = Cat(data, DataOf(a));
        a = HidApdu(bus, h, {0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(SwOf(a))});
    }
    return Cat(data, a);
}

struct Fixture : ::testing::Test {
    // Declared before bus, so it is constructed first and destroyed last: the server runs before
    // the client connects and outlives the connection.
    Vtoken vt;
    std::unique_ptr<Bus> bus;
    void SetUp() override { bus = std::make_unique<Bus>(vt.socket()); }
    // Inserts a token and opens it with interface 0 claimed.
    uint32_t Plug(std::string* serial, const std::string& extra = "") {
        *serial = vt.Insert(extra);
        // The device id is given by the server at each insertion, so the token is found by its
        // serial. On failure 0 is returned and recorded; the test itself runs on.
        for (const DeviceRecord& d : bus->List())
            if (d.serial == *serial) return bus->OpenClaim(d.id);
        ADD_FAILURE() << "token " << *serial << " not on the bus";
        return 0;
    }
};

// ---- enumeration, hot-plug, claims

TEST_F(Fixture, EnumerationCarriesDescriptorsAndHotplugNotices) {
    // Notices are asked for before anything is inserted, so both insertions below must show up in
    // the queue.
    EXPECT_EQ(bus->Call(Msg(0x03).u8(1)).status, 0);
    std::string s = vt.Insert("--serial 00ab12");
    // Serials are folded to upper case, which is why later lookups use the printed form and not
    // the one passed in.
    EXPECT_EQ(s, "00AB12");
    std::string s2 = vt.Insert("--transport scsi --product 1234");
    auto list = bus->List();
    ASSERT_EQ(list.size(), 2u);
    // The order of the list is not assumed; each record is picked by its serial.
    const DeviceRecord& d = list[0].serial == s ? list[0] : list[1];
    EXPECT_EQ(d.vendor, 0x3A59);
    EXPECT_EQ(d.product, 0xC11F);
    EXPECT_EQ(d.bus, 1);
    ASSERT_EQ(d.ports.size(), 1u);
    // Configuration: 9-byte header, interface 0 of class 3, one endpoint.
    ASSERT_GE(d.config.size(), 18u + 9 + 7);
    // In each descriptor byte 1 is the type, 2 for a configuration and 4 for an interface, and in
    // an interface byte 5 is the class, 3 for HID and 8 for mass storage. The interface starts at
    // 9, right after the header.
    EXPECT_EQ(d.config[1], 2);
    EXPECT_EQ(d.config[2] | d.config[3] << 8, static_cast<int>(d.config.size()));
    EXPECT_EQ(d.config[9 + 1], 4);
    EXPECT_EQ(d.config[9 + 5], 3);
    const DeviceRecord& m = list[0].serial == s ? list[1] : list[0];
    EXPECT_EQ(m.product, 0x1234);
    EXPECT_EQ(m.config[9 + 5], 8);
    // Both endpoints of the mass-storage interface, OUT 01 and IN 82.
    EXPECT_EQ(m.config[18 + 2], 0x01);
    // Here the endpoints follow the interface directly and take 7 bytes each, so they start at 18
    // and 25; the address is at offset 2.
    EXPECT_EQ(m.config[25 + 2], 0x82);

    auto ev = bus->Events(0);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].first, 1);
    EXPECT_EQ(vt.Cli({"remove", "--serial", s}).status, 0);
    ev = bus->Events(2000);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, 2);
    // The departure notice still carries the old record, so a host can match it to the device it
    // knew.
    EXPECT_EQ(ev[0].second.id, d.id);
    // Back on its old port, as a new device.
    EXPECT_EQ(vt.Insert("--serial 00AB12"), s);
    ev = bus->Events(2000);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].second.ports, d.ports);
    EXPECT_NE(ev[0].second.id, d.id);
    EXPECT_EQ(bus->Open(d.id), 0u) << "a departed device cannot be opened";

    CliRun l = vt.Cli({"list"});
    EXPECT_NE(l.out.find("00AB12 hid 3A59:C11F"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find(s2 + " scsi 3A59:1234"), std::string::npos) << l.out;
}

TEST_F(Fixture, EnumerateFlagReportsTokensAlreadyPresent) {
    std::string s = vt.Insert();
    // With flag 1 the server also queues an arrival for a token inserted before the request. The
    // second client passes 0 and gets nothing for the same token.
    EXPECT_EQ(bus->Call(Msg(0x03).u8(1)).status, 0);
    auto ev = bus->Events(0);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].second.serial, s);
    Bus other(vt.socket());
    EXPECT_EQ(other.Call(Msg(0x03).u8(0)).status, 0);
    EXPECT_TRUE(other.Events(0).empty());
}

TEST_F(Fixture, ClaimNeedsTheKernelDriverDetachedAndIsExclusive) {
    std::string s = vt.Insert();
    uint32_t dev = bus->List()[0].id;
    uint32_t h = bus->Open(dev);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(bus->Simple(0x12, h), 1);
    // The bound kernel driver blocks the claim, and without a claim the transfer below is refused
    // with the same code.
    EXPECT_EQ(bus->Simple(0x15, h), kBusy);
    Bytes rep(64, 0);
    rep[0] = 0x21;
    EXPECT_EQ(bus->SetReport(h, rep), kBusy) << "transfer without a claim";
    EXPECT_EQ(bus->Simple(0x13, h), 0);
    // The driver is already gone, so a second detach finds nothing.
    EXPECT_EQ(bus->Simple(0x13, h), kNotFound);
    EXPECT_EQ(bus->Simple(0x15, h), 0);
    EXPECT_EQ(bus->Simple(0x15, h, 1), kNotFound);

    Bus other(vt.socket());
    uint32_t h2 = other.Open(dev);
    EXPECT_EQ(other.Simple(0x15, h2), kBusy);
    EXPECT_EQ(other.Simple(0x16, h2), kNotFound);
    // Only the refusal to the second client counts as a conflict. The earlier one, caused by the
    // kernel driver, does not, or the count would be 2.
    EXPECT_EQ(vt.Counters(s)["claim_conflicts"], 1u);
    EXPECT_EQ(other.Call(Msg(0x11).u32(h + 1000)).status, -2) << "unknown handle";
    EXPECT_EQ(bus->Call(Msg(0x11).u32(h)).status, 0);  // close releases the claim
    // The first client never released its interface; closing the handle was enough for this claim
    // to succeed.
    EXPECT_EQ(other.Simple(0x15, h2), 0);
    EXPECT_EQ(other.Simple(0x14, h2), kBusy) << "no re-attach while claimed";
    EXPECT_EQ(other.Simple(0x16, h2), 0);
    EXPECT_EQ(other.Simple(0x14, h2), 0);
    EXPECT_EQ(other.Simple(0x12, h2), 1);
}

// ---- HID framing B

TEST_F(Fixture, HidPowerOnAndChunkedCommandsUseTheMinimumOfReports) {
    std::string s;
    uint32_t h = Plug(&s);
    // An empty command powers the card on. The answer is the bare power-on string, without a
    // status word.
    HidExchange atr = HidSend(*bus, h, {});
    EXPECT_EQ(atr.answer, H("3B 0A 51 56 47 4D 54 4F 4B 45 4E 01"));

    // 122-byte echo command: (0x20, 61), (0x01, 61); its 119 + 2 answer
    // bytes come back as (0x20, 61), (0x01, 60).
    Bytes cmd = H("E0010000 75");
    // The header's 0x75 announces these 117 bytes; with the 5 header bytes the command fills two
    // reports of 61 exactly.
    for (int i = 0; i < 117; i++) cmd.push_back(static_cast<uint8_t>(i));
    ASSERT_EQ(cmd.size(), 122u);
    auto before = vt.Counters(s);
    HidExchange x = HidSend(*bus, h, cmd);
    EXPECT_EQ(x.sent, (std::vector<std::pair<uint8_t, uint8_t>>{{0x20, 61}, {0x01, 61}}));
    EXPECT_EQ(x.kinds, (std::vector<uint8_t>{0x20, 0x01}));
    // The echo returns 117 data bytes and a 2-byte status, 119 in all, so the second report
    // carries 58.
    EXPECT_EQ(x.answer, Cat(Bytes(cmd.begin() + 5, cmd.end()), {0x90, 0x00}));
    auto after = vt.Counters(s);
    // Two reports out and two in. One needless report in either direction, such as an empty one
    // after a full chunk, would raise the count.
    EXPECT_EQ(after["usb_transfers"] - before["usb_transfers"], 4u);
    EXPECT_EQ(after["commands"] - before["commands"], 1u);

    // A status-only answer is one chunk 00 of length 2.
    x = HidSend(*bus, h, H("E003 6A 82"));
    // The test command E003 answers with its two parameter bytes as the status word, here 6A82.
    EXPECT_EQ(x.kinds, std::vector<uint8_t>{0x00});
    EXPECT_EQ(x.answer, H("6A82"));
    EXPECT_EQ(HidApdu(*bus, h, H("80FE0000")), H("6D00"));
    EXPECT_EQ(HidApdu(*bus, h, H("12340000")), H("6E00"));
}

TEST_F(Fixture, HidRejectsBrokenReports) {
    std::string s;
    uint32_t h = Plug(&s);
    Bytes rep(64, 0);
    rep[0] = 0x20;  // wrong report id
    EXPECT_EQ(bus->SetReport(h, rep), kPipe);
    rep[0] = 0x21;
    // A report has 64 bytes, of which three are id, kind and length, so 61 is the largest chunk.
    rep[2] = 62;  // chunk too long
    EXPECT_EQ(bus->SetReport(h, rep), kPipe);
    rep[1] = 0x21;  // first chunk with counter 1
    rep[2] = 1;
    EXPECT_EQ(bus->SetReport(h, rep), kPipe);
    // The control transfer announces and carries only 8 bytes instead of the full 64.
    Reply r = bus->Call(Msg(0x20).u32(h).u8(0x21).u8(0x09).u16(0x0321).u16(0).u16(8).u32(100).raw(Bytes(8)));
    EXPECT_EQ(r.status, kPipe) << "a short report";
    // A well-formed command still works afterwards.
    EXPECT_EQ(HidApdu(*bus, h, H("E0010000 01 AA")), H("AA9000"));
}

TEST_F(Fixture, LatencyDelaysEveryTransfer) {
    std::string s;
    uint32_t h = Plug(&s);
    // The value is in microseconds: one report out and one in at 200000 each must take 400 ms or
    // more.
    ASSERT_EQ(vt.Cli({"latency", "200000"}).status, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(HidApdu(*bus, h, H("E0010000 01 33")), H("339000"));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400)) << "two transfers";
    ASSERT_EQ(vt.Cli({"latency", "0"}).status, 0);
}

TEST_F(Fixture, LongAnswersComeThrough61xxContinuation) {
    std::string s;
    uint32_t h = Plug(&s);
    // The parameter bytes of E002 are the number of bytes wanted, 0x0BB8 = 3000. The first piece
    // has 256 of them and the status, hence 258; 00 in 6100 stands for at least 256 still waiting.
    Bytes first = HidApdu(*bus, h, H("E002 0BB8"));  // 3000 bytes
    ASSERT_EQ(first.size(), 258u);
    EXPECT_EQ(SwOf(first), 0x6100);
    // Sent while most of the previous answer is still uncollected. The new command must start from
    // byte 0 and not continue the old answer.
    Bytes all = HidApduAll(*bus, h, H("E002 0BB8"));
    ASSERT_EQ(all.size(), 3002u);
    for (size_t i = 0; i < 3000; i++) ASSERT_EQ(all[i], static_cast<uint8_t>(i));
    EXPECT_EQ(SwOf(all), 0x9000);
    // The last piece announces its exact size: 3000 - 11 * 256 = 184.
    Bytes a = HidApdu(*bus, h, H("E002 0BB8"));
    for (int i = 0; i < 10; i++) a = HidApdu(*bus, h, H("00C0000000"));
    EXPECT_EQ(SwOf(a), 0x61B8);
    a = HidApdu(*bus, h, H("00C00000B8"));
    EXPECT_EQ(a.size(), 186u);
    EXPECT_EQ(SwOf(a), 0x9000);
}

TEST_F(Fixture, PendingAnswerIsCollectedByTheControlCommand) {
    std::string s;
    uint32_t h = Plug(&s);
    // Nothing pending.
    EXPECT_EQ(HidSend(*bus, h, {}, false).answer, H("6985"));
    // Two progress codes a second apart, then the final answer.
    EXPECT_EQ(HidApdu(*bus, h, H("E0040000 06 0000E3 03E8E4")), H("9000"));
    // The data of E004 is a list of three-byte steps, a delay in milliseconds and a code: 0000 E3
    // is due at once, 03E8 E4 1000 ms later.
    HidExchange p = HidSend(*bus, h, {}, false);
    EXPECT_EQ(p.progress, 0xE3);
    Bytes rep;
    // Read as a single raw report, because HidSend would wait through the busy reports and never
    // show one.
    EXPECT_EQ(bus->GetReport(h, &rep), 64);
    EXPECT_EQ(rep[1], 0xC3) << "busy while the next step is not due";
    EXPECT_EQ(rep[2], 0);
    // This call sits out the remaining second by polling and returns when E4 arrives.
    p = HidSend(*bus, h, {}, false);
    EXPECT_EQ(p.progress, 0xE4);
    EXPECT_EQ(HidSend(*bus, h, {}, false).answer, H("9000"));
    // Once the final answer has been collected nothing is pending, and the token answers as it did
    // at the start.
    EXPECT_EQ(HidSend(*bus, h, {}, false).answer, H("6985"));
}

// ---- faults

TEST_F(Fixture, FaultsShapeTheNextAnswer) {
    std::string s;
    uint32_t h = Plug(&s);
    // Arms a fault for this token and returns the exit status of the command line: 0 when
    // accepted, 1 when the server refuses it.
    auto fault = [&](std::vector<std::string> a) {
        a.insert(a.begin(), {"fault", "--serial", s});
        return vt.Cli(a).status;
    };
    ASSERT_EQ(fault({"busy", "3"}), 0);
    HidExchange x = HidSend(*bus, h, H("E0010000 02 1122"));
    // Three busy reports and then the answer: the argument is the number of polls that are put
    // off.
    EXPECT_EQ(x.kinds, (std::vector<uint8_t>{0xC3, 0xC3, 0xC3, 0x00}));
    EXPECT_EQ(x.answer, H("11229000"));

    ASSERT_EQ(fault({"wait", "1"}), 0);
    x = HidSend(*bus, h, H("E0010000 01 33"));
    EXPECT_EQ(x.kinds, (std::vector<uint8_t>{0xC4, 0x00}));
    EXPECT_EQ(x.answer, H("339000"));

    ASSERT_EQ(fault({"status", "6A88"}), 0);
    EXPECT_EQ(HidApdu(*bus, h, H("E0010000 01 33")), H("6A88"));
    EXPECT_EQ(HidApdu(*bus, h, H("E0010000 01 33")), H("339000")) << "only the next command";

    // A refusal after a given command: the commands before it and the one
    // named run, the one after answers the word.
    ASSERT_EQ(fault({"status-after", "E003:6A80"}), 0);
    EXPECT_EQ(HidApdu(*bus, h, H("E0010000 01 33")), H("339000")) << "not the named command";
    EXPECT_EQ(HidApdu(*bus, h, H("E0039000")), H("9000")) << "the named command runs";
    EXPECT_EQ(HidApdu(*bus, h, H("E0010000 01 33")), H("6A80"));
    EXPECT_EQ(HidApdu(*bus, h, H("E0010000 01 33")), H("339000")) << "once";
    ASSERT_EQ(fault({"status-after", "E003:6A80"}), 0);
    // The same fault is armed and cleared, then the same sequence is run; only the clearing can
    // explain that the second command now succeeds.
    ASSERT_EQ(fault({"clear"}), 0);
    EXPECT_EQ(HidApdu(*bus, h, H("E0039000")), H("9000"));
    EXPECT_EQ(HidApdu(*bus, h, H("E0010000 01 33")), H("339000")) << "cleared";

    ASSERT_EQ(fault({"truncate", "1"}), 0);
    // The argument is the number of bytes kept: from 33 90 00 only 33 is left, and the status word
    // is lost.
    EXPECT_EQ(HidApdu(*bus, h, H("E0010000 01 33")), H("33"));

    ASSERT_EQ(fault({"malformed"}), 0);
    Bytes rep;
    // Builds the report for E0039000 by hand; its last 00 comes from the zero fill. The answer is
    // then read raw to show the wrong id 0x20, on which HidSend would just stop.
    EXPECT_EQ(bus->SetReport(h, [] { Bytes r(64, 0); r[0] = 0x21; r[2] = 4; r[3] = 0xE0; r[4] = 3; r[5] = 0x90; return r; }()), 64);
    EXPECT_EQ(bus->GetReport(h, &rep), 64);
    EXPECT_EQ(rep[0], 0x20);

    ASSERT_EQ(fault({"stall"}), 0);
    EXPECT_EQ(bus->GetReport(h, &rep), kPipe);
    EXPECT_EQ(vt.Counters(s)["stalls"], 1u);

    EXPECT_EQ(fault({"bogus"}), 1);
    EXPECT_EQ(fault({"busy", "x"}), 1);
    EXPECT_EQ(fault({"status"}), 1);
    // Each string breaks the form of four hex digits, a colon and four hex digits in its own way:
    // a part missing, a digit too many, a sign, or something after the end.
    for (const char* bad : {"", "8054", "8054:", ":6A80", "18054:6A80", "8054:-1", "8054:6A80x"})
        EXPECT_EQ(fault({"status-after", bad}), 1) << bad;
    EXPECT_EQ(vt.Cli({"fault", "--serial", "FFFF", "stall"}).status, 1);
}

TEST_F(Fixture, RemovalInTheMiddleOfACommand) {
    EXPECT_EQ(bus->Call(Msg(0x03).u8(0)).status, 0);
    std::string s;
    uint32_t h = Plug(&s);
    // Takes the arrival out of the queue, so the departure is the only notice left to find further
    // down.
    ASSERT_EQ(bus->Events(0).size(), 1u);  // its arrival
    ASSERT_EQ(vt.Cli({"fault", "--serial", s, "remove-after", "1"}).status, 0);
    // 5 header and 95 data bytes need two reports, 61 and 39. The token leaves after the first
    // transfer, so the second is recorded as sent but fails.
    Bytes cmd(100, 0x55);
    cmd[0] = 0xE0;
    cmd[1] = 0x01;
    cmd[4] = 95;
    HidExchange x = HidSend(*bus, h, cmd);
    EXPECT_EQ(x.sent.size(), 2u);
    EXPECT_EQ(x.error, kNoDevice);
    auto ev = bus->Events(2000);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, 2);
    EXPECT_TRUE(bus->List().empty());
    Bytes rep;
    EXPECT_EQ(bus->GetReport(h, &rep), kNoDevice);
    EXPECT_EQ(bus->Call(Msg(0x11).u32(h)).status, 0) << "the handle stays until closed";
    // A remove from outside wakes a read that waits.
    std::string c;
    uint32_t hc = Plug(&c, "--transport ccid");
    // The remover waits 200 ms so that the read below is already waiting. If the removal did not
    // wake it, the read would end after 10 seconds with a time-out instead of no device.
    std::thread remover([&] {
        usleep(200000);
        vt.Cli({"remove", "--serial", c});
    });
    Bytes in;
    EXPECT_EQ(bus->BulkIn(hc, 4112, &in, 10000), kNoDevice);
    remover.join();
}

TEST_F(Fixture, InterleavedExchangesAreDetected) {
    std::string s;
    uint32_t h = Plug(&s);
    uint32_t dev = bus->List()[0].id;
    // The first chunk of a two-chunk command, then the claim is given up.
    Bytes rep(64, 0x11);
    rep[0] = 0x21;
    rep[1] = 0x20;
    rep[2] = 61;
    EXPECT_EQ(bus->SetReport(h, rep), 64);
    // The command is half sent when its owner lets go. The next client's command must get its own
    // answer, without the 61 bytes left behind, and the break is counted.
    EXPECT_EQ(bus->Simple(0x16, h), 0);
    Bus other(vt.socket());
    uint32_t h2 = other.OpenClaim(dev);
    EXPECT_EQ(HidApdu(other, h2, H("E0010000 01 77")), H("779000"));
    EXPECT_EQ(vt.Counters(s)["interleaved"], 1u);
    // Orderly turns are not interleaving.
    EXPECT_EQ(other.Simple(0x16, h2), 0);
    EXPECT_EQ(bus->Simple(0x15, h), 0);
    EXPECT_EQ(HidApdu(*bus, h, H("E0010000 01 78")), H("789000"));
    EXPECT_EQ(vt.Counters(s)["interleaved"], 1u);
}

// ---- CCID

Bytes Xfr(uint8_t type, const Bytes& data, uint8_t seq = 0) {
    // Builds a CCID message: the type, the data length in four bytes low byte first, slot 0, the
    // sequence number and three bytes that depend on the type. Power-on (0x62) sets the first of
    // those to 1.
    Bytes m{type};
    for (int i = 0; i < 4; i++) m.push_back(static_cast<uint8_t>(data.size() >> (8 * i)));
    m.insert(m.end(), {0, seq, type == 0x62 ? uint8_t(1) : uint8_t(0), 0, 0});
    return Cat(m, data);
}

TEST_F(Fixture, CcidDataBlocksBusyAndMalformedAnswers) {
    std::string s;
    uint32_t h = Plug(&s, "--transport ccid");
    Bytes in;
    EXPECT_EQ(bus->BulkIn(h, 4112, &in, 100), kTimeout) << "nothing queued";
    ASSERT_EQ(bus->BulkOut(h, Xfr(0x62, {})), 0);
    ASSERT_EQ(bus->BulkIn(h, 4112, &in), 0);
    // Type 0x80 is a data block; its length 0C covers the 12 power-on bytes behind the 10-byte
    // header.
    EXPECT_EQ(in, Cat(H("80 0C000000 00 00 000000"), H("3B0A5156474D544F4B454E01")));
    ASSERT_EQ(bus->BulkOut(h, Xfr(0x6F, H("E0010000 02 ABCD"), 7)), 0);
    ASSERT_EQ(bus->BulkIn(h, 4112, &in), 0);
    // The answer repeats the sequence number 7 of the command, which lets a host match the two.
    EXPECT_EQ(in, H("80 04000000 00 07 000000 ABCD9000"));
    ASSERT_EQ(bus->BulkOut(h, Xfr(0x65, {})), 0);  // GetSlotStatus: not supported
    ASSERT_EQ(bus->BulkIn(h, 4112, &in), 0);
    EXPECT_EQ(in[0], 0x81);

    ASSERT_EQ(vt.Cli({"fault", "--serial", s, "busy", "1"}).status, 0);
    ASSERT_EQ(bus->BulkOut(h, Xfr(0x6F, H("E0010000 01 01"))), 0);
    ASSERT_EQ(bus->BulkIn(h, 4112, &in), 0);
    // Over CCID a busy card shows as the status word 9060 in an ordinary block, and GET RESPONSE
    // fetches the real answer later. The first 10 bytes skipped here are the header.
    EXPECT_EQ(Bytes(in.begin() + 10, in.end()), H("9060"));
    ASSERT_EQ(bus->BulkOut(h, Xfr(0x6F, H("00C0000000"))), 0);
    ASSERT_EQ(bus->BulkIn(h, 4112, &in), 0);
    EXPECT_EQ(Bytes(in.begin() + 10, in.end()), H("019000"));

    ASSERT_EQ(vt.Cli({"fault", "--serial", s, "malformed"}).status, 0);
    ASSERT_EQ(bus->BulkOut(h, Xfr(0x6F, H("E0010000 01 01"))), 0);
    ASSERT_EQ(bus->BulkIn(h, 4112, &in), 0);
    EXPECT_EQ(in[0], 0x81);
    // A short read of a long block overflows; a broken header stalls.
    ASSERT_EQ(bus->BulkOut(h, Xfr(0x6F, H("E0010000 01 01"))), 0);
    // The waiting answer has 10 header and 3 data bytes; 13 do not fit into 8, so the read fails
    // as an overflow.
    EXPECT_EQ(bus->BulkIn(h, 8, &in), -8);
    // The header announces 5 data bytes and only one follows.
    EXPECT_EQ(bus->BulkOut(h, H("6F 05000000 00 00 00 0000 01")), kPipe);
    EXPECT_EQ(bus->BulkOut(h, Xfr(0x62, {})), kPipe) << "halted until cleared";
    // Each endpoint is cleared by a request of its own, the OUT pipe 01 and the IN pipe 82.
    EXPECT_EQ(bus->Call(Msg(0x22).u32(h).u8(0x01)).status, 0);
    EXPECT_EQ(bus->Call(Msg(0x22).u32(h).u8(0x82)).status, 0);
    ASSERT_EQ(bus->BulkOut(h, Xfr(0x62, {})), 0);
    ASSERT_EQ(bus->BulkIn(h, 4112, &in), 0);
    EXPECT_EQ(in[0], 0x80);
}

// ---- mass storage

struct Bot {
    // The host side of USB bulk-only transport: each SCSI command is a command wrapper, a data
    // phase and a status wrapper, in that order.
    Bus& bus;
    uint32_t h;
    uint32_t tag = 0x1000;
    // Makes the 31-byte command wrapper: signature, tag, data length, direction (0x80 towards the
    // host), unit, block length and the command padded to 16 bytes. The tag is new each time, so a
    // status left from an earlier command cannot match.
    Bytes Cbw(uint32_t len, bool in, const Bytes& cb) {
        Bytes c{'U', 'S', 'B', 'C'};
        ++tag;
        for (int i = 0; i < 4; i++) c.push_back(static_cast<uint8_t>(tag >> (8 * i)));
        for (int i = 0; i < 4; i++) c.push_back(static_cast<uint8_t>(len >> (8 * i)));
        c.push_back(in ? 0x80 : 0x00);
        c.push_back(0);
        c.push_back(16);
        Bytes b = cb;
        b.resize(16, 0);
        return Cat(c, b);
    }
    bool Csw() {
        Bytes in;
        // The status wrapper must be 13 bytes long, start with its signature and repeat the tag of
        // the last Cbw.
        if (bus.BulkIn(h, 13, &in) != 0 || in.size() != 13 || memcmp(in.data(), "USBS", 4) != 0) return false;
        uint32_t t;
        memcpy(&t, &in[4], 4);
        return t == tag;
    }
    bool Out(const Bytes& cb, const Bytes& data) {
        // The && chain keeps the phases in order and stops at the first one that fails.
        return bus.BulkOut(h, Cbw(static_cast<uint32_t>(data.size()), false, cb)) == 0 && bus.BulkOut(h, data) == 0 && Csw();
    }
    Bytes In(const Bytes& cb, uint32_t len) {
        Bytes in;
        // A failure gives the single byte EE, which none of the expected answers equals, so it
        // cannot pass for an empty one.
        if (bus.BulkOut(h, Cbw(len, true, cb)) != 0 || bus.BulkIn(h, len, &in) != 0 || !Csw()) return {0xEE};
        return in;
    }
};

const Bytes kTaggedOut = Cat(H("FE01"), Bytes{'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'});
const Bytes kTaggedIn = Cat(H("FE02"), Bytes{'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'});
Bytes Keyword(uint8_t op, uint16_t len) {
    // The length goes high byte first, unlike the one in the command wrapper: 4096 is sent as 10
    // 00.
    return Bytes{0xFF, 'Q', 'V', 'K', 'E', 'Y', op, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
}

TEST_F(Fixture, MassStorageTaggedExchange) {
    std::string s;
    uint32_t h = Plug(&s, "--transport scsi");
    Bot bot{*bus, h};
    // Each block is framed as 12, a two-byte length and the payload, here 000C for the 12 power-on
    // bytes. That makes the 15 bytes expected again at the end.
    EXPECT_EQ(bot.In(H("FEFF"), 65536), H("12 000C 3B0A5156474D544F4B454E01"));
    ASSERT_TRUE(bot.Out(kTaggedOut, H("12 0007 E0010000 02 5566")));
    EXPECT_EQ(bot.In(kTaggedIn, 65536), H("12 0004 55669000"));
    // Control command: FE 02 alone collects; the read waits for the pending answer.
    ASSERT_TRUE(bot.Out(kTaggedOut, H("12 0008 E0040000 03 0064E5")));
    // Three reads follow one command: its own 9000, then code E5 as 90E5 once its delay of 0064,
    // 100 ms, is over, then the final 9000.
    EXPECT_EQ(bot.In(kTaggedIn, 65536), H("12 0002 9000"));
    EXPECT_EQ(bot.In(kTaggedIn, 65536), H("12 0002 90E5"));
    EXPECT_EQ(bot.In(kTaggedIn, 65536), H("12 0002 9000"));
    ASSERT_EQ(vt.Cli({"fault", "--serial", s, "truncate", "1"}).status, 0);
    ASSERT_TRUE(bot.Out(kTaggedOut, H("12 0006 E0010000 01 01")));
    // The frame's length counts what is left after the cut, so only the missing status word gives
    // the fault away.
    EXPECT_EQ(bot.In(kTaggedIn, 65536), H("12 0001 01"));
    // A broken CBW stalls both pipes until cleared.
    EXPECT_EQ(bus->BulkOut(h, H("555342")), kPipe);
    Bytes in;
    EXPECT_EQ(bus->BulkIn(h, 13, &in), kPipe);
    EXPECT_EQ(bus->Call(Msg(0x22).u32(h).u8(0x01)).status, 0);
    EXPECT_EQ(bus->Call(Msg(0x22).u32(h).u8(0x82)).status, 0);
    EXPECT_EQ(bot.In(H("FEFF"), 65536).size(), 15u);
}

TEST_F(Fixture, MassStorageKeywordExchange) {
    std::string s;
    uint32_t h = Plug(&s, "--transport scsi --product 1234");
    Bot bot{*bus, h};
    EXPECT_EQ(bot.In(Keyword(8, 0), 4096), H("3B0A5156474D544F4B454E01"));
    ASSERT_TRUE(bot.Out(Keyword(4, 7), H("E0010000 02 A1A2")));
    // This dialect puts only a two-byte length before the answer, without the leading 12.
    EXPECT_EQ(bot.In(Keyword(0xC0, 4096), 4096), H("0004 A1A29000"));
    ASSERT_EQ(vt.Cli({"fault", "--serial", s, "busy", "1"}).status, 0);
    ASSERT_TRUE(bot.Out(Keyword(4, 5), H("E003 6A82")));
    // The busy card answers with this block in place of a length and data; the same read repeated
    // then gives the real answer.
    EXPECT_EQ(bot.In(Keyword(0xC0, 4096), 4096), H("0100 0000 00 03 0A 60 0000"));
    EXPECT_EQ(bot.In(Keyword(0xC0, 4096), 4096), H("0002 6A82"));
    ASSERT_EQ(vt.Cli({"fault", "--serial", s, "malformed"}).status, 0);
    ASSERT_TRUE(bot.Out(Keyword(4, 5), H("E003 9000")));
    // The length says 0x66, 102 bytes, while only the two status bytes follow.
    EXPECT_EQ(bot.In(Keyword(0xC0, 4096), 4096), H("0066 9000"));
}

// ---- secure channel (mode 4)

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKeyPtr Sm2Public(const Bytes& xy) {
    // The leading 04 marks an uncompressed point. A point that OpenSSL refuses leaves k null, and
    // the pointer returned is then empty.
    Bytes pt = Cat({0x04}, xy);
    char group[] = "SM2";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size()),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_fromdata_init(c);
    EVP_PKEY_fromdata(c, &k, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(c);
    return PKeyPtr(k, EVP_PKEY_free);
}

Bytes Sm3(const Bytes& d) {
    Bytes o(32);
    unsigned n;
    EVP_Digest(d.data(), d.size(), o.data(), &n, EVP_sm3(), nullptr);
    return o;
}

Bytes DerInt(const uint8_t* p, size_t n) {
    // Leading zeros go, but one byte always stays, so n must be at least 1. A 00 is put back
    // before a high top bit, or the number would read as negative: 00 8F becomes 02 02 00 8F.
    while (n > 1 && *p == 0) { p++; n--; }
    Bytes v(p, p + n);
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    return Cat({0x02, static_cast<uint8_t>(v.size())}, v);
}

Bytes DerSeq(const Bytes& body) {
    Bytes h{0x30};
    // Bodies under 128 bytes use one length byte; longer ones use 81 and one byte more, as 81 80
    // for 128. That covers bodies up to 255 bytes, and the ones built here are shorter.
    if (body.size() < 128) h.push_back(static_cast<uint8_t>(body.size()));
    else { h.push_back(0x81); h.push_back(static_cast<uint8_t>(body.size())); }
    return Cat(h, body);
}

// SM2 verification of a plain digest, r and s 32 bytes each.
bool Sm2Verify(EVP_PKEY* key, const Bytes& digest, const uint8_t* rs) {
    Bytes sig = DerSeq(Cat(DerInt(rs, 32), DerInt(rs + 32, 32)));
    // EVP_PKEY_verify takes the digest as it is, with no hashing and no SM2 user id mixed in, so
    // the caller supplies the finished SM3 value.
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = c && EVP_PKEY_verify_init(c) == 1 && EVP_PKEY_verify(c, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

Bytes Sm4(bool enc, const Bytes& key, const Bytes& in) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr, enc);
    // Without padding the input must be whole blocks of 16 bytes; Wrap pads beforehand and Unwrap
    // checks the length.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_CipherUpdate(c, out.data(), &n1, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

std::string MakerPublic(const std::string& key) {
    // The file has lines of the form "name = value"; the 3 skips the blanks and the equals sign.
    // An absent name gives an empty string.
    std::ifstream f(std::string(VTOKEN_KEYS) + "/maker_public.txt");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key + " = ", 0) == 0) return line.substr(key.size() + 3);
    return "";
}

struct SecureHost {
    // What a set-up yields: a 4-byte session id sent in clear with every wrapped command, the
    // 16-byte SM4 key, and the token's 64-byte public key.
    Bytes sid, key, tokenKey;
    // Runs the set-up over HID and checks every part of the answer.
    static SecureHost Setup(Bus& bus, uint32_t h) {
        SecureHost s;
        EVP_PKEY_CTX* gc = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
        EVP_PKEY* hk = nullptr;
        EVP_PKEY_keygen_init(gc);
        EVP_PKEY_generate(gc, &hk);
        EVP_PKEY_CTX_free(gc);
        PKeyPtr host(hk, EVP_PKEY_free);
        uint8_t pt[65];
        size_t n = 0;
        EVP_PKEY_get_octet_string_param(hk, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &n);
        // Skips the 04 byte of the point. 4 bytes of header and 64 of key are 68, the 0x44 in the
        // command's length byte.
        Bytes data = Cat(H("02000008"), Bytes(pt + 1, pt + 65));
        Bytes r = HidApduAll(bus, h, Cat(H("80334B4E44"), data));
        EXPECT_EQ(SwOf(r), 0x9000);
        r = DataOf(r);
        // The parts are 4 header, 64 token key, 64 maker signature, 64 C1, 32 C3, 20 C2 and 64
        // token signature, starting at 0, 4, 68, 132, 196, 228 and 248.
        EXPECT_EQ(r.size(), 312u);
        // The fixed offsets below need the full length. After this return key is empty, which a
        // caller can test.
        if (r.size() != 312) return s;
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), H("02000008"));
        PKeyPtr maker = Sm2Public(H(MakerPublic("sm2.public")));
        EXPECT_TRUE(maker);
        // The maker signs the header and the token key, the first 68 bytes, which ties that key to
        // the maker.
        EXPECT_TRUE(Sm2Verify(maker.get(), Sm3(Bytes(r.begin(), r.begin() + 68)), &r[68])) << "maker signature";
        s.tokenKey.assign(r.begin() + 4, r.begin() + 68);
        PKeyPtr token = Sm2Public(s.tokenKey);
        // The token signs the host's request followed by all that precedes the signature, so an
        // answer to another request would not verify.
        EXPECT_TRUE(Sm2Verify(token.get(), Sm3(Cat(data, Bytes(r.begin(), r.begin() + 248))), &r[248]))
            << "token signature";
        // C1 at 132, C3 at 196, C2 at 228: OpenSSL's DER form for decryption.
        Bytes der = DerSeq(Cat(Cat(DerInt(&r[132], 32), DerInt(&r[164], 32)),
                               Cat(Cat(H("0420"), Bytes(r.begin() + 196, r.begin() + 228)),
                                   Cat(H("0414"), Bytes(r.begin() + 228, r.begin() + 248)))));
        // The ciphertext is made for the host key generated above. Its 20 bytes of plain text are
        // the session id and then the SM4 key. pn goes in as the buffer size and comes out as the
        // length.
        EVP_PKEY_CTX* dc = EVP_PKEY_CTX_new_from_pkey(nullptr, hk, nullptr);
        Bytes plain(64);
        size_t pn = plain.size();
        EXPECT_EQ(EVP_PKEY_decrypt_init(dc), 1);
        EXPECT_EQ(EVP_PKEY_decrypt(dc, plain.data(), &pn, der.data(), der.size()), 1);
        EVP_PKEY_CTX_free(dc);
        EXPECT_EQ(pn, 20u);
        s.sid.assign(plain.begin(), plain.begin() + 4);
        s.key.assign(plain.begin() + 4, plain.begin() + 20);
        return s;
    }
    Bytes Wrap(const Bytes& cmd, uint8_t padOverride = 0xFF) const {
        // The number of padding bytes: 9 command bytes give 7, and 16 give 0, in which case
        // nothing is added. Padding is one 80 and then zeros.
        size_t g = (16 - cmd.size() % 16) % 16;
        Bytes p = cmd;
        if (g) {
            p.push_back(0x80);
            p.resize(cmd.size() + g, 0);
        }
        // The count travels in clear before the session id, because 80 alone could also be command
        // data. padOverride replaces it to make a wrong wrapping; 0xFF means the true count.
        Bytes body = Cat(Cat({0, 0, 0, static_cast<uint8_t>(padOverride == 0xFF ? g : padOverride)}, sid), Sm4(true, key, p));
        Bytes apdu = H("80 33 53 4D");
        if (body.size() <= 255) apdu.push_back(static_cast<uint8_t>(body.size()));
        else apdu = Cat(apdu, {0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())});
        return Cat(apdu, body);
    }
    // The inner answer (data and SW) of a wrapped answer.
    Bytes Unwrap(const Bytes& outer) const {
        // A refusal such as 6FFB comes unwrapped and is returned unchanged for the test to
        // compare. The status is tested first, so the subtraction never meets an answer shorter
        // than 2.
        if (SwOf(outer) != 0x9000 || (outer.size() - 2) % 16) return outer;
        Bytes p = Sm4(false, key, DataOf(outer));
        // The first plain byte is the number of padding bytes at the end. A 6-byte inner answer
        // makes 7 with it, so the count is 9 and the block 16.
        size_t pad = p[0];
        if (p.size() < 3 + pad) return {};
        return Bytes(p.begin() + 1, p.end() - pad);
    }
};

TEST_F(Fixture, SecureChannelSetupVerifiesWithOpenSsl) {
    std::string s;
    uint32_t h = Plug(&s);
    SecureHost sec = SecureHost::Setup(*bus, h);
    ASSERT_EQ(sec.key.size(), 16u);
    EXPECT_EQ(vt.Counters(s)["secure_setups"], 1u);

    // Wrapped commands: 9 bytes need 7 padding bytes; 16 bytes none; a long
    // answer comes back through 61xx continuation outside the wrapping.
    EXPECT_EQ(sec.Unwrap(HidApduAll(*bus, h, sec.Wrap(H("E0010000 04 01020304")))), H("010203049000"));
    Bytes sixteen = Cat(H("E0010000 0B"), Bytes(11, 0x5A));
    EXPECT_EQ(sec.Unwrap(HidApduAll(*bus, h, sec.Wrap(sixteen))), Cat(Bytes(11, 0x5A), H("9000")));
    Bytes big = sec.Unwrap(HidApduAll(*bus, h, sec.Wrap(H("E002 0400"))));
    ASSERT_EQ(big.size(), 1026u);
    // The filler bytes count up modulo 256, so byte 1023 is FF; a lost or doubled piece would
    // change it.
    EXPECT_EQ(big[1023], 0xFF);
    EXPECT_EQ(SwOf(big), 0x9000);
    EXPECT_EQ(sec.Unwrap(HidApduAll(*bus, h, sec.Wrap(H("E003 6A82")))), H("6A82"));
    // Four commands were wrapped. The plain GET RESPONSE commands that fetched the long answer in
    // pieces do not count.
    EXPECT_EQ(vt.Counters(s)["wrapped_commands"], 4u);

    // Broken wrappings.
    EXPECT_EQ(HidApdu(*bus, h, sec.Wrap(H("E0010000 01 01"), 3)), H("6988")) << "bad padding";
    // A copy with one bit of the session id changed: the key is right, but the card knows no such
    // session.
    SecureHost wrong = sec;
    wrong.sid[0] ^= 1;
    EXPECT_EQ(HidApdu(*bus, h, wrong.Wrap(H("E0010000 01 01"))), H("6FFB"));
    EXPECT_EQ(HidApdu(*bus, h, H("80334B4E 04 07000000")), H("6A86")) << "an unknown set-up";
    EXPECT_EQ(HidApdu(*bus, h, H("80334B4E 04 01010000")), H("6985")) << "the RSA second step alone";

    // A second host process holds its own session beside the first.
    SecureHost other = SecureHost::Setup(*bus, h);
    // The older session is used after the newer one was set up, which shows that the second did
    // not replace it.
    EXPECT_EQ(sec.Unwrap(HidApdu(*bus, h, sec.Wrap(H("E0010000 01 42")))), H("429000"));
    EXPECT_EQ(other.Unwrap(HidApdu(*bus, h, other.Wrap(H("E0010000 01 43")))), H("439000"));

    // Session lost on request: 6FFB, and a new set-up works again.
    ASSERT_EQ(vt.Cli({"fault", "--serial", s, "lose-session"}).status, 0);
    EXPECT_EQ(HidApdu(*bus, h, sec.Wrap(H("E0010000 01 01"))), H("6FFB"));
    SecureHost again = SecureHost::Setup(*bus, h);
    EXPECT_EQ(again.Unwrap(HidApdu(*bus, h, again.Wrap(H("E0010000 01 44")))), H("449000"));
    // The status fault reaches the card inside the wrapping.
    ASSERT_EQ(vt.Cli({"fault", "--serial", s, "status", "6983"}).status, 0);
    EXPECT_EQ(again.Unwrap(HidApdu(*bus, h, again.Wrap(H("E0010000 01 44")))), H("6983"));
}

TEST_F(Fixture, PendingAnswerOfAWrappedCommandIsWrapped) {
    std::string s;
    uint32_t h = Plug(&s);
    SecureHost sec = SecureHost::Setup(*bus, h);
    EXPECT_EQ(sec.Unwrap(HidApdu(*bus, h, sec.Wrap(H("E0040000 03 0000E7")))), H("9000"));
    // The progress code itself comes as a plain report; only the final answer below is encrypted,
    // under the session of the command that started the work.
    EXPECT_EQ(HidSend(*bus, h, {}, false).progress, 0xE7);
    EXPECT_EQ(sec.Unwrap(HidSend(*bus, h, {}, false).answer), H("9000"));
}

TEST_F(Fixture, TokenKeyIsKeptAcrossRestarts) {
    std::string s;
    uint32_t h = Plug(&s, "--serial 5EC0");
    EXPECT_EQ(HidApdu(*bus, h, Cat(H("80334B4E44 02000008"), Bytes(64, 0))), H("6A80")) << "host key off the curve";
    SecureHost a = SecureHost::Setup(*bus, h);
    // Closes the client's connection before the server is told to stop; a new one is made after
    // Start.
    bus.reset();
    ASSERT_EQ(vt.Cli({"stop"}).status, 0);
    int code = -1;
    ASSERT_TRUE(vt.WaitExit(&code));
    vt.Start();
    bus = std::make_unique<Bus>(vt.socket());
    h = Plug(&s, "--serial 5EC0");
    SecureHost b = SecureHost::Setup(*bus, h);
    EXPECT_EQ(a.tokenKey.size(), 64u);
    // The token's own key pair belongs to the stored card and must stay the same, while each
    // set-up makes a new session key.
    EXPECT_EQ(a.tokenKey, b.tokenKey);
    EXPECT_NE(a.key, b.key);
}

// ---- card state

TEST_F(Fixture, StateSurvivesRestartAndKillDuringAWrite) {
    std::string s;
    uint32_t h = Plug(&s, "--serial 0BADCAFE");
    // The test commands E005 and E006 write and read an item whose number is in the parameter
    // bytes; reading a number never written gives 6A88.
    EXPECT_EQ(HidApdu(*bus, h, H("E0050001 03 010203")), H("9000"));
    EXPECT_EQ(HidApdu(*bus, h, H("E0060001")), H("0102039000"));
    EXPECT_EQ(HidApdu(*bus, h, H("E0060002")), H("6A88"));

    // Restart: the card comes back with its item.
    bus.reset();
    EXPECT_EQ(vt.Cli({"stop"}).status, 0);
    int code = -1;
    ASSERT_TRUE(vt.WaitExit(&code));
    EXPECT_EQ(code, 0);
    vt.Start();
    bus = std::make_unique<Bus>(vt.socket());
    h = Plug(&s, "--serial 0badcafe");
    EXPECT_EQ(s, "0BADCAFE");
    EXPECT_EQ(HidApdu(*bus, h, H("E0060001")), H("0102039000"));

    // kill -9 halfway through a slow write: the old state stays whole.
    ASSERT_EQ(vt.Cli({"fault", "--serial", s, "slow-write", "3000"}).status, 0);
    // Runs in a thread of its own because the command does not return during the slow write. Its
    // result is ignored, as the server is killed before it can answer.
    std::thread writer([&] { HidSend(*bus, h, H("E0050001 03 040506")); });
    // Wait until the temporary file exists, then kill.
    bool seen = false;
    // Looks every 10 ms for up to about 3 seconds. The temporary file shows that the write has
    // begun but has not yet replaced the old state.
    for (int i = 0; i < 300 && !seen; i++) {
        DIR* d = opendir(vt.state().c_str());
        while (dirent* e = d ? readdir(d) : nullptr)
            if (strncmp(e->d_name, ".tmp-", 5) == 0) seen = true;
        if (d) closedir(d);
        usleep(10000);
    }
    EXPECT_TRUE(seen);
    vt.Kill(SIGKILL);
    // The writer uses bus, so it must have ended before the connection is dropped; the death of
    // the server is what ends its call.
    writer.join();
    bus.reset();
    vt.Start();
    bus = std::make_unique<Bus>(vt.socket());
    h = Plug(&s, "--serial 0BADCAFE");
    EXPECT_EQ(HidApdu(*bus, h, H("E0060001")), H("0102039000"));
    DIR* d = opendir(vt.state().c_str());
    int temps = 0;
    while (dirent* e = readdir(d)) temps += strncmp(e->d_name, ".tmp-", 5) == 0;
    closedir(d);
    EXPECT_EQ(temps, 0) << "left-over temporary files are removed at start";
    // And a completed write is kept.
    EXPECT_EQ(HidApdu(*bus, h, H("E0050001 03 070809")), H("9000"));
    // Taking the token out and inserting it again makes the card come back from its stored state
    // within the same server.
    EXPECT_EQ(vt.Cli({"remove", "--serial", s}).status, 0);
    h = Plug(&s, "--serial 0BADCAFE");
    EXPECT_EQ(HidApdu(*bus, h, H("E0060001")), H("0708099000"));
}

TEST_F(Fixture, CorruptStateFileRefusesTheToken) {
    // The state of a card is kept under its serial with the ending .state, so this file is what
    // the insert below finds. It must be refused, and not replaced by a new card.
    std::ofstream(vt.state() + "/ABCD.state") << "something else\n";
    CliRun r = vt.Cli({"insert", "--serial", "ABCD"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(bus->List().empty());
}

// ---- command line

TEST_F(Fixture, CommandLineChecksItsArguments) {
    // The serial becomes part of a file name in the state directory, so path characters must not
    // get through. Here status 1 is a request that was refused and 2 a command line that is
    // malformed.
    EXPECT_EQ(vt.Cli({"insert", "--serial", "../etc"}).status, 1);
    EXPECT_EQ(vt.Cli({"insert", "--serial", std::string(33, 'A')}).status, 1);
    EXPECT_EQ(vt.Cli({"insert", "--transport", "usb"}).status, 2);
    EXPECT_EQ(vt.Cli({"insert", "--product", "12345"}).status, 2);
    EXPECT_EQ(vt.Cli({"remove", "--serial", "AB"}).status, 1);
    EXPECT_EQ(vt.Cli({"latency", "-5"}).status, 2);
    EXPECT_EQ(vt.Cli({"latency", "1000"}).status, 0);
    EXPECT_EQ(vt.Cli({"frobnicate"}).status, 2);
    std::string s = vt.Insert("--serial AB");
    EXPECT_EQ(vt.Cli({"insert", "--serial", "ab"}).status, 1) << "already inserted";
    EXPECT_EQ(RunVtoken({"--socket", vt.socket() + "-none", "list"}).status, 1);
    // Bad requests on the socket get an error, not a crash.
    EXPECT_EQ(bus->Call(Msg(0x10)).status, kIo);
    // An unknown opcode gets a status of its own, and the list command after it shows that the
    // server still runs.
    EXPECT_EQ(bus->Call(Msg(0x7F)).status, -12);
    EXPECT_EQ(vt.Cli({"list"}).status, 0);
}

TEST(VtokenServer, StopsWhenItsSocketIsRemoved) {
    Vtoken vt;
    Bus bus(vt.socket());
    // Nothing tells the server to stop; it has to notice by itself that its path is gone, within
    // the 5 seconds WaitExit allows, and leave with status 0.
    ASSERT_EQ(unlink(vt.socket().c_str()), 0);
    int code = -1;
    ASSERT_TRUE(vt.WaitExit(&code));
    EXPECT_EQ(code, 0);
}

TEST(VtokenServer, RefusesASecondServerOnALiveSocket) {
    Vtoken vt;
    // RunVtoken returns only when the second server has ended. It must give up without taking over
    // the socket, so the first one still answers the list command.
    CliRun r = RunVtoken({"serve", "--socket", vt.socket(), "--state", vt.state()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(vt.Cli({"list"}).status, 0);
}

}  // namespace
