/*
 * Moves length-prefixed messages over a stream socket and converts between bytes and hex text.
 * ReadMessage builds on RecvAll, which loops until the full count has arrived, since a stream may
 * deliver a message in pieces.
 */
#include "VtWire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vt {

bool SendAll(int fd, const void* p, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(p);
    while (n > 0) {
        // MSG_NOSIGNAL turns a vanished peer into a false return instead of a SIGPIPE that would
        // end the process.
        ssize_t w = send(fd, s, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        s += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool RecvAll(int fd, void* p, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(p);
    while (n > 0) {
        ssize_t r = recv(fd, d, n, 0);
        if (r < 0 && errno == EINTR) continue;
        // Zero means the peer closed, even in the middle of a message.
        if (r <= 0) return false;
        d += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool ReadMessage(int fd, Bytes* body) {
    uint8_t len[4];
    if (!RecvAll(fd, len, 4)) return false;
    uint32_t n = static_cast<uint32_t>(len[0]) | static_cast<uint32_t>(len[1]) << 8 |
                 static_cast<uint32_t>(len[2]) << 16 | static_cast<uint32_t>(len[3]) << 24;
    // The length is checked before resize, so a bad prefix cannot force a huge allocation.
    // Refusing zero guarantees callers an opcode byte.
    if (n == 0 || n > kMaxMessage) return false;
    body->resize(n);
    return RecvAll(fd, body->data(), n);
}

std::string Hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

bool FromHex(const std::string& s, Bytes* out) {
    auto val = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (s.size() % 2) return false;
    // On a bad digit, out keeps the bytes decoded so far.
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int h = val(s[i]), l = val(s[i + 1]);
        if (h < 0 || l < 0) return false;
        out->push_back(static_cast<uint8_t>(h << 4 | l));
    }
    return true;
}

}  // namespace vt
