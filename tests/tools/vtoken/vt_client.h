// A small independent client of vtoken for its own tests: it starts a
// private vtoken (own socket and state directory), speaks the virtual bus
// protocol directly and exchanges APDUs with a CCID token, GET RESPONSE and
// pending-answer collection included.  The card-side PIN proofs are built
// here with OpenSSL, as a host would, so the tests check the card against
// an outside reading of the command set.
#pragma once
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/hex.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vtoken_server.h"

namespace vtc {

using Bytes = std::vector<uint8_t>;

inline Bytes H(const std::string& hex) { return testhex::Hex(hex); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}
inline Bytes B16(unsigned v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes B32(uint32_t v) { return Cat({B16(v >> 16), B16(v & 0xFFFF)}); }
inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// An extended-length command: CLA INS P1 P2 00 Lc-high Lc-low data.
inline Bytes Ext(const std::string& head, const Bytes& data) {
    return Cat({H(head), {0x00, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())}, data});
}

// Plain SM4 / SHA-1 for the host side of the PIN proofs.
inline Bytes Sm4(bool enc, const Bytes& key, const Bytes& in, bool cbc = false, const Bytes& iv = {}) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex(c, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(), cbc ? iv.data() : nullptr, enc);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_CipherUpdate(c, out.data(), &n1, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}
inline Bytes PinKey(const std::string& pin) {
    Bytes d(20);
    unsigned n = 0;
    EVP_Digest(pin.data(), pin.size(), d.data(), &n, EVP_sha1(), nullptr);
    d.resize(16);
    return d;
}
inline Bytes Mac4(const Bytes& key, const Bytes& challenge8, Bytes data) {
    data.push_back(0x80);
    while (data.size() % 16) data.push_back(0);
    Bytes iv(challenge8.begin(), challenge8.begin() + 8);
    iv.resize(16, 0);
    Bytes c = Sm4(true, key, data, true, iv);
    return Bytes(c.end() - 16, c.end() - 12);
}

// A command's whole answer: its data and its status word.
struct Answer {
    Bytes data;
    uint16_t sw;
};

class Vtoken {
public:
    std::string dir, socketPath, state;
    pid_t server = -1;
    int fd = -1;
    uint32_t handle = 0;
    std::string serial;

    Vtoken() {
        dir = vtokentest::MakeServerDir("vtgm", &socketPath, &state);
        if (dir.empty()) return;  // no server: the test fails at its first request
        Start();
    }
    ~Vtoken() {
        Stop();
        testtmp::RemoveTempDir(dir);
    }

    void Start() {
        testspawn::Stdio io;
        io.out = testspawn::kDevNull;
        if (!getenv("VTGM_STDERR")) io.err = testspawn::kDevNull;  // the token's command log, when asked
        server = vtokentest::StartServer(socketPath, state, {}, io);
        Connect();
    }

    void Stop() {
        if (server <= 0) return;
        Request(0x43, {});
        close(fd);
        fd = -1;
        vtokentest::AwaitServerExit(&server);
    }

    // Stops the server and starts a new one on the same state: a restart.
    void Restart() {
        Stop();
        unlink(socketPath.c_str());
        Start();
        InsertCcid(serial);
    }

    // One request/reply; the reply body after its opcode.
    Bytes Request(uint8_t op, const Bytes& fields) {
        Bytes m(4);
        uint32_t n = static_cast<uint32_t>(fields.size() + 1);
        memcpy(m.data(), &n, 4);
        m.push_back(op);
        m.insert(m.end(), fields.begin(), fields.end());
        if (write(fd, m.data(), m.size()) != static_cast<ssize_t>(m.size())) return {};
        uint32_t len = 0;
        if (!ReadAll(&len, 4) || len == 0) return {};
        Bytes body(len);
        if (!ReadAll(body.data(), len)) return {};
        return Bytes(body.begin() + 1, body.end());
    }

    static Bytes Le16(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
    static Bytes Le32(uint32_t v) { return Cat({Le16(v & 0xFFFF), Le16(v >> 16)}); }
    static Bytes Text16(const std::string& s) { return Cat({Le16(static_cast<uint32_t>(s.size())), Str(s)}); }
    static int32_t Status(const Bytes& r) {
        int32_t s = -1;
        if (r.size() >= 4) memcpy(&s, r.data(), 4);
        return s;
    }
    static std::string TextOf(const Bytes& r) { return r.size() >= 8 ? std::string(r.begin() + 8, r.end()) : ""; }

    // What Restart inserts again: transport, product id, card family
    // (0 the server's choice, 1 FAT, 2 GM).
    uint8_t transport = 2, family = 0;
    uint16_t product = 0xC11F;

    // Inserts a FAT card (a fresh serial when empty), opens and claims it.
    bool InsertFat(uint8_t t = 2, uint16_t pid = 0xD015, const std::string& want = "") {
        transport = t;
        product = pid;
        family = 1;
        return InsertCcid(want);
    }

    // Inserts a token (CCID GM unless set otherwise; a fresh serial when
    // empty), opens and claims it.
    bool InsertCcid(const std::string& want = "") {
        Bytes fields = Cat({{transport}, Le16(product), Text16(want)});
        if (family) fields.push_back(family);
        Bytes r = Request(0x40, fields);
        if (Status(r) != 0) return false;
        serial = TextOf(r);
        while (!serial.empty() && (serial.back() == '\n' || serial.back() == ' ')) serial.pop_back();
        r = Request(0x02, {});
        if (Status(r) != 0 || r.size() < 12) return false;
        uint32_t id;
        memcpy(&id, &r[8], 4);
        r = Request(0x10, Le32(id));
        if (Status(r) != 0 || r.size() < 8) return false;
        memcpy(&handle, &r[4], 4);
        if (transport != 2) Request(0x13, Cat({Le32(handle), {0}}));  // HID and mass storage: the kernel's driver goes
        r = Request(0x15, Cat({Le32(handle), {0}}));
        return Status(r) == 0;
    }

    std::string Fault(const std::string& kind, const std::string& arg = "") {
        Bytes r = Request(0x46, Cat({Text16(serial), Text16(kind), Text16(arg)}));
        return Status(r) == 0 ? "" : TextOf(r);
    }

    long Counter(const std::string& name) {
        std::string text = TextOf(Request(0x45, Text16(serial)));
        size_t at = text.find(name + " ");
        return at == std::string::npos ? -1 : atol(text.c_str() + at + name.size() + 1);
    }

    // One CCID exchange: XfrBlock out, DataBlock in.
    Bytes Xfr(const Bytes& apdu) {
        Bytes msg = Cat({{0x6F}, Le32(static_cast<uint32_t>(apdu.size())), {0, seq_++, 0, 0, 0}, apdu});
        Bytes r = Request(0x21, Cat({Le32(handle), {0x01}, Le32(static_cast<uint32_t>(msg.size())), Le32(5000), msg}));
        if (Status(r) != 0) return {};
        r = Request(0x21, Cat({Le32(handle), {0x82}, Le32(70000), Le32(5000)}));
        if (Status(r) != 0 || r.size() < 8 + 10) return {};
        return Bytes(r.begin() + 8 + 10, r.end());
    }

    // One control transfer; IN transfers give the bytes received, OUT ones
    // nothing; status gets the libusb result.
    Bytes Control(uint8_t type, uint8_t req, uint16_t value, uint16_t length, const Bytes& out, int32_t* status) {
        Bytes r = Request(0x20, Cat({Le32(handle), {type, req}, Le16(value), Le16(0), Le16(length), Le32(3000), out}));
        *status = Status(r);
        return r.size() > 4 ? Bytes(r.begin() + 4, r.end()) : Bytes();
    }

    // A command with its whole answer (61xx pieces joined); sw gets the status word.
    Bytes Send(const Bytes& apdu, uint16_t* sw) {
        Bytes r = Xfr(apdu), data;
        for (;;) {
            if (r.size() < 2) {
                *sw = 0;
                return {};
            }
            uint16_t s = static_cast<uint16_t>(r[r.size() - 2] << 8 | r[r.size() - 1]);
            data.insert(data.end(), r.begin(), r.end() - 2);
            if ((s >> 8) != 0x61) {
                *sw = s;
                return data;
            }
            r = Xfr(H("00C0000000"));
        }
    }

    Answer Exchange(const Bytes& apdu) {
        Answer a;
        a.data = Send(apdu, &a.sw);
        return a;
    }

    // Collects a pending answer: busy (9060) and progress (90xx) are skipped.
    Bytes Collect(uint16_t* sw, std::vector<uint8_t>* progress = nullptr) {
        for (int i = 0; i < 2000; i++) {
            Bytes r = Send(H("00C0000000"), sw);
            if (*sw == 0x9060) {
                usleep(5000);
                continue;
            }
            if ((*sw >> 8) == 0x90 && (*sw & 0xFF) != 0x00) {
                if (progress) progress->push_back(static_cast<uint8_t>(*sw));
                continue;
            }
            return r;
        }
        *sw = 0;
        return {};
    }

private:
    bool ReadAll(void* p, size_t n) {
        uint8_t* d = static_cast<uint8_t*>(p);
        while (n) {
            ssize_t k = read(fd, d, n);
            if (k <= 0) return false;
            d += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    void Connect() {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        Request(0x01, Cat({Le32(0x4E4B5456), Le16(1)}));
    }
    uint8_t seq_ = 0;
};

}  // namespace vtc
