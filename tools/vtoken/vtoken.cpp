// vtoken: a virtual USB token for machines without USB.
//   vtoken serve --socket PATH --state DIR [--vendor HEX] [--keys DIR] [--latency US] [--exit-with-parent]
//   vtoken --socket PATH insert [--serial HEX] [--transport hid|ccid|scsi] [--product HEX] [--card fat|gm]
//   vtoken --socket PATH remove --serial HEX | list | stop | latency US
//   vtoken --socket PATH counters --serial HEX | trace --serial HEX | fault --serial HEX KIND [ARG]
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VtServer.h"
#include "VtWire.h"

#ifndef VTOKEN_KEYS_DIR
// Fallback for builds that do not define the directory; --keys overrides either value at run time.
#define VTOKEN_KEYS_DIR "."
#endif

namespace {

// Returns 2 so main can pass it on as the exit code, distinct from the 1 that Call returns for
// failed requests.
int Usage() {
    fprintf(stderr,
            "usage: vtoken serve --socket PATH --state DIR [--vendor HEX] [--keys DIR] [--latency US] [--exit-with-parent]\n"
            "       vtoken --socket PATH insert [--serial HEX] [--transport hid|ccid|scsi] [--product HEX]\n"
            "                                   [--card fat|gm]\n"
            "       vtoken --socket PATH remove --serial HEX\n"
            "       vtoken --socket PATH list | stop\n"
            "       vtoken --socket PATH latency MICROSECONDS\n"
            "       vtoken --socket PATH counters --serial HEX\n"
            "       vtoken --socket PATH trace --serial HEX\n"
            "       vtoken --socket PATH fault --serial HEX KIND [ARG]\n");
    return 2;
}

// Accepts a whole string in the given base, up to max. The minus sign is refused up front because
// strtoul would accept it and wrap the value. *v may be overwritten even when the result is false,
// so use it only after success.
bool ParseNumber(const std::string& s, int base, unsigned long max, unsigned long* v) {
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    // strtoul reports overflow only through errno, so it has to be cleared first.
    errno = 0;
    *v = strtoul(s.c_str(), &end, base);
    // *end must be the terminator: "12ab" in base 10 stops at 'a' and is refused.
    return errno == 0 && *end == 0 && *v <= max;
}

// Sends one control request and prints the reply's text.
int Call(const std::string& path, const vt::Bytes& request) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Using >= leaves room for the terminating zero, which the zero-initialised address already
    // supplies.
    if (path.size() >= sizeof a.sun_path) {
        fprintf(stderr, "vtoken: socket path too long\n");
        return 1;
    }
    memcpy(a.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        fprintf(stderr, "vtoken: cannot connect to %s: %s\n", path.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return 1;
    }
    vt::Writer hello(vt::kOpHello);
    hello.U32(vt::kHelloMagic).U16(vt::kProtocolVersion);
    vt::Bytes reply;
    // The steps run in order and stop at the first failure. The hello must be answered before the
    // request goes out; its reply is then overwritten by the reply to the request.
    bool ok = vt::WriteMessage(fd, hello.Done()) && vt::ReadMessage(fd, &reply) && vt::WriteMessage(fd, request) &&
              vt::ReadMessage(fd, &reply);
    close(fd);
    if (!ok) {
        fprintf(stderr, "vtoken: the server closed the connection\n");
        return 1;
    }
    // Skips the opcode byte. ReadMessage refuses empty bodies, so reply holds at least one byte
    // here and the subtraction cannot wrap.
    vt::Reader r(reply.data() + 1, reply.size() - 1);
    int32_t status = r.I32();
    // A text length larger than the rest of the body makes Take fail, which the ok() check below
    // catches along with a missing status.
    vt::Bytes text = r.Take(r.U32());
    if (!r.ok()) {
        fprintf(stderr, "vtoken: malformed reply\n");
        return 1;
    }
    std::string s(text.begin(), text.end());
    // A negative status marks an error and the text is then its message, so it goes to stderr and
    // stdout carries only results.
    if (status < 0) {
        fprintf(stderr, "vtoken: %s\n", s.c_str());
        return 1;
    }
    fputs(s.c_str(), stdout);
    return 0;
}

}  // namespace

// Collects all options first, then picks the command from the remaining words, so options may
// stand before or after it. Every command except serve builds one request and hands it to Call,
// whose result becomes the exit code.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string socketPath, stateDir, keysDir = VTOKEN_KEYS_DIR, serial, transport = "hid";
    std::string vendor, product, latency, cardFamily;
    bool exitWithParent = false;
    // Unknown options land here too, so "list --foo" counts as two words and ends in the usage
    // text.
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // Takes the next argument and advances the loop's own index, so the value is not parsed
        // again as an option. It is taken as it stands, even if it begins with a dash.
        auto value = [&](std::string* v) {
            if (i + 1 >= args.size()) return false;
            *v = args[++i];
            return true;
        };
        bool ok = true;
        if (a == "--socket") ok = value(&socketPath);
        else if (a == "--state") ok = value(&stateDir);
        else if (a == "--keys") ok = value(&keysDir);
        else if (a == "--vendor") ok = value(&vendor);
        else if (a == "--latency") ok = value(&latency);
        else if (a == "--serial") ok = value(&serial);
        else if (a == "--transport") ok = value(&transport);
        else if (a == "--product") ok = value(&product);
        else if (a == "--card") ok = value(&cardFamily);
        else if (a == "--exit-with-parent") exitWithParent = true;
        else if (a == "--help" || a == "-h") return Usage();
        else words.push_back(a);
        if (!ok) return Usage();
    }
    if (words.empty() || socketPath.empty()) return Usage();
    const std::string& cmd = words[0];
    unsigned long v = 0;

    if (cmd == "serve") {
        if (stateDir.empty() || words.size() != 1) return Usage();
        vt::ServerOptions o;
        o.socketPath = socketPath;
        o.stateDir = stateDir;
        o.keysDir = keysDir;
        o.exitWithParent = exitWithParent;
        // An omitted --vendor or --latency leaves the default from ServerOptions in place.
        if (!vendor.empty()) {
            if (!ParseNumber(vendor, 16, 0xFFFF, &v)) return Usage();
            o.vendor = static_cast<uint16_t>(v);
        }
        if (!latency.empty()) {
            // The upper limit is ten seconds, the same as for the latency command below.
            if (!ParseNumber(latency, 10, 10000000, &v)) return Usage();
            o.latencyUs = static_cast<uint32_t>(v);
        }
        // The simulated latency sleeps for milliseconds at a time: the
        // default 50 us timer slack would be part of every transfer.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        return vt::RunServer(o);
    }

    using vt::Writer;
    if (cmd == "insert" && words.size() == 1) {
        // 0 stands for an unknown transport name and is refused below; without --transport the
        // preset "hid" gives 1.
        uint8_t t = transport == "hid" ? 1 : transport == "ccid" ? 2 : transport == "scsi" ? 4 : 0;
        // 0 means --card was not given and 0xFF means its name is unknown; only the latter is an
        // error.
        uint8_t family = cardFamily.empty() ? 0 : cardFamily == "fat" ? 1 : cardFamily == "gm" ? 2 : 0xFF;
        // A FAT card shows a product id of device class 1 unless told otherwise.
        unsigned long pid = family == 1 ? 0xD015 : 0xC11F;
        // pid keeps its default unless --product is present, because only then does ParseNumber
        // run and overwrite it.
        if (!t || family == 0xFF || (!product.empty() && !ParseNumber(product, 16, 0xFFFF, &pid))) return Usage();
        Writer w(vt::kOpInsert);
        // Unlike the other commands that take a serial, insert also sends an empty one.
        w.U8(t).U16(static_cast<uint16_t>(pid)).Str16(serial);
        // The family byte is optional and comes last, so without --card the message simply ends
        // after the serial.
        if (family) w.U8(family);
        return Call(socketPath, w.Done());
    }
    if (cmd == "remove" && words.size() == 1 && !serial.empty()) {
        Writer w(vt::kOpRemove);
        return Call(socketPath, w.Str16(serial).Done());
    }
    if ((cmd == "list" || cmd == "stop") && words.size() == 1) {
        Writer w(cmd == "list" ? vt::kOpList : vt::kOpStop);
        return Call(socketPath, w.Done());
    }
    // The value is a positional word here, while serve takes it from --latency. A number that does
    // not parse falls through to the usage text.
    if (cmd == "latency" && words.size() == 2 && ParseNumber(words[1], 10, 10000000, &v)) {
        Writer w(vt::kOpLatency);
        return Call(socketPath, w.U32(static_cast<uint32_t>(v)).Done());
    }
    if (cmd == "counters" && words.size() == 1 && !serial.empty()) {
        Writer w(vt::kOpCounters);
        return Call(socketPath, w.Str16(serial).Done());
    }
    if (cmd == "trace" && words.size() == 1 && !serial.empty()) {
        Writer w(vt::kOpTrace);
        return Call(socketPath, w.Str16(serial).Done());
    }
    if (cmd == "fault" && (words.size() == 2 || words.size() == 3) && !serial.empty()) {
        Writer w(vt::kOpFault);
        // A missing ARG is sent as an empty string, so the request always carries three strings.
        w.Str16(serial).Str16(words[1]).Str16(words.size() == 3 ? words[2] : "");
        return Call(socketPath, w.Done());
    }
    // Reached by unknown commands, wrong word counts and a missing --serial.
    return Usage();
}
