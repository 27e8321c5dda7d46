// Sockets that stand for an X display in the display-check tests, at a
// path, an abstract name (Xlib's "/tmp/.X11-unix/XN" with no file) or a
// port of 127.0.0.1: a peer that takes connections and never says a word
// (any local user can hold one), one whose queue is full, or one that
// answers each X connection set-up with given bytes and keeps the requests.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace testdisplay {

enum class Peer {
    kSilent,     // takes every connection (the kernel completes it) and never answers
    kFullQueue,  // room for none, one already waiting: takes no one
    kAnswers,    // reads each connection set-up, answers it with the given bytes, closes
};

// An X server's refusal of a connection set-up, least significant byte
// first: "failed", the reason's length, protocol 11.0, the reason in words.
inline std::string XRefusal(const std::string& reason = "no way")
{
    std::string padded = reason;
    padded.resize((reason.size() + 3) / 4 * 4, '\0');
    std::string a(8, '\0');
    a[1] = static_cast<char>(reason.size());
    a[2] = 11;
    a[6] = static_cast<char>(padded.size() / 4);
    return a + padded;
}

// An X server's acceptance of a connection set-up: "success", protocol
// 11.0 (what a server then says about itself is left out: nothing here
// reads it).
inline std::string XAcceptance() { return std::string("\x01\x00\x0b\x00\x00\x00\x00\x00", 8); }

// An X server asking for more authentication: "authenticate", five unused
// bytes, the reason's length in words, the reason.
inline std::string XAuthenticate(const std::string& reason = "say more")
{
    std::string padded = reason;
    padded.resize((reason.size() + 3) / 4 * 4, '\0');
    std::string a(8, '\0');
    a[0] = 2;
    a[6] = static_cast<char>(padded.size() / 4);
    return a + padded;
}

class DisplaySocket {
public:
    explicit DisplaySocket(Peer peer, std::string answer = XRefusal()) : peer_(peer), answer_(std::move(answer)) {}
    ~DisplaySocket() { Close(); }
    DisplaySocket(const DisplaySocket&) = delete;
    DisplaySocket& operator=(const DisplaySocket&) = delete;

    bool Path(const std::string& path)
    {
        sockaddr_un a;
        if (!UnixAddress(path, 0, &a)) return false;
        path_ = path;
        return Listen(AF_UNIX, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // name: without the leading NUL.
    bool Abstract(const std::string& name)
    {
        sockaddr_un a;
        if (!UnixAddress(name, 1, &a)) return false;
        return Listen(AF_UNIX, reinterpret_cast<sockaddr*>(&a),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
    }
    // Where Xlib looks for display ":N": the abstract socket
    // "/tmp/.X11-unix/XN" first, the file of that name when nothing is bound
    // there.
    enum class At { kAbstract, kFile };
    // One of them for a display number no X server of this machine has
    // (none holds its lock file, its socket file or its abstract name),
    // drawn from a range the tests' own X servers do not use: DISPLAY
    // ":number" reaches this socket.
    bool Display(At at, int* number)
    {
        std::random_device draw;
        if (mkdir(kXDir, 0700) == 0) chmod(kXDir, 01777);  // where no X server ran yet, as one makes it
        for (int attempt = 0; attempt < 50; ++attempt) {
            const int n = 2000 + static_cast<int>(draw() % 3000);
            const std::string name = kXDir + std::string("/X") + std::to_string(n);
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            struct stat st;
            if (stat(lock.c_str(), &st) == 0 || stat(name.c_str(), &st) == 0) continue;
            if (at == At::kAbstract ? Abstract(name) : AbstractFree(name) && Path(name)) {
                *number = n;
                return true;
            }
        }
        return false;
    }
    // On 127.0.0.1, a port the system picks (port).
    bool Tcp()
    {
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!Listen(AF_INET, reinterpret_cast<sockaddr*>(&a), sizeof a)) return false;
        port = ntohs(a.sin_port);
        return true;
    }
    // Stops listening and drops every connection: the name is free again
    // (a path is removed).
    void Close()
    {
        if (thread_.joinable()) {
            const char stop = 1;
            const ssize_t w = write(stop_[1], &stop, 1);
            (void)w;
            thread_.join();
        }
        for (int& fd : stop_) Drop(&fd);
        for (int& fd : held_) Drop(&fd);
        held_.clear();
        Drop(&waiting_);
        Drop(&fd_);
        if (!path_.empty()) unlink(path_.c_str());
        path_.clear();
    }
    // Connections made to it so far.  A silent peer takes them now and keeps
    // them open, still silent.
    int Taken()
    {
        if (peer_ == Peer::kSilent)
            for (int c; fd_ >= 0 && (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) held_.push_back(c);
        return peer_ == Peer::kSilent ? static_cast<int>(held_.size()) : taken_.load();
    }
    // The set-up requests an answering peer read, in order.
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }
    unsigned port = 0;

private:
    static constexpr const char* kXDir = "/tmp/.X11-unix";

    // Whether nothing is bound at the abstract name now.
    static bool AbstractFree(const std::string& name)
    {
        DisplaySocket probe(Peer::kSilent);
        return probe.Abstract(name);
    }
    static bool UnixAddress(const std::string& name, size_t at, sockaddr_un* a)
    {
        memset(a, 0, sizeof *a);
        a->sun_family = AF_UNIX;
        if (name.empty() || at + name.size() >= sizeof a->sun_path) return false;
        memcpy(a->sun_path + at, name.data(), name.size());
        return true;
    }
    static void Drop(int* fd)
    {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    bool Listen(int family, sockaddr* a, socklen_t n)
    {
        fd_ = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const bool full = peer_ == Peer::kFullQueue;
        if (fd_ < 0 || bind(fd_, a, n) != 0 || listen(fd_, full ? 0 : 16) != 0 || getsockname(fd_, a, &n) != 0) {
            Drop(&fd_);
            path_.clear();  // not ours to remove
            return false;
        }
        if (full) {
            waiting_ = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            return waiting_ >= 0 && (connect(waiting_, a, n) == 0 || errno == EINPROGRESS);
        }
        if (peer_ == Peer::kAnswers) {
            if (pipe2(stop_, O_CLOEXEC) != 0) return false;
            thread_ = std::thread([this] { Serve(); });
        }
        return true;
    }
    // Reads exactly n bytes within 5 s; false when they do not come.
    static bool ReadExactly(int fd, std::string* out, size_t n)
    {
        while (n > 0) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) return false;
            char buf[512];
            const ssize_t got = recv(fd, buf, std::min(n, sizeof buf), MSG_DONTWAIT);
            if (got <= 0) return false;
            out->append(buf, static_cast<size_t>(got));
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    static size_t Word16(const std::string& s, size_t at, bool msbFirst)
    {
        const unsigned char a = static_cast<unsigned char>(s[at]), b = static_cast<unsigned char>(s[at + 1]);
        return msbFirst ? (a << 8 | b) : (b << 8 | a);
    }
    void Serve()
    {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) return;
            if (p[1].revents) return;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++taken_;
            // The set-up: byte order, a pad, the version, the lengths of the
            // authorisation's name and data, a pad; both padded to words.
            std::string request;
            if (ReadExactly(c, &request, 12)) {
                const bool msb = request[0] == 'B';
                const size_t name = Word16(request, 6, msb), data = Word16(request, 8, msb);
                ReadExactly(c, &request, (name + 3) / 4 * 4 + (data + 3) / 4 * 4);
            }
            {
                std::lock_guard<std::mutex> g(lock_);
                requests_.push_back(request);
            }
            if (!answer_.empty()) {
                const ssize_t w = send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                (void)w;
            }
            close(c);
        }
    }

    const Peer peer_;
    const std::string answer_;  // empty: closed without a word
    std::string path_;
    int fd_ = -1, waiting_ = -1;
    int stop_[2] = {-1, -1};
    std::vector<int> held_;
    std::atomic<int> taken_{0};
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace testdisplay
