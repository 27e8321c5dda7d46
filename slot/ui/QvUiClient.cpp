#include "slot/ui/QvUiClient.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/LinuxGlobalApi.h"
#include "common/QvCommon.h"
#include "common/QvEvent.h"
#include "common/QvFile.h"
#include "common/QvScopedOverride.h"
#include "common/QvSettings.h"
#include "crypto/QvSafeCommunication.h"

namespace {

constexpr u32 kRetrySleepMs = 500;
constexpr u32 kRetries = 10;
constexpr u32 kAwaitStepMs = 25;  // between looks for a tokenui just started
// A dialog waits for a tokenui it has just started to open its channel by
// default as long as the sleeps of ConnectMainRetry(kRetries) last.
static_assert(kUiStartWaitDefaultMs == kRetries * kRetrySleepMs, "the start wait is the retries' sleeps");
constexpr u32 kMaxClientName = 128;
// The build names the installed program from its install prefix.
#ifndef TOKENP11_TOKENUI_PROGRAM
#define TOKENP11_TOKENUI_PROGRAM "/usr/libexec/tokenp11/tokenui"
#endif
constexpr const char* kDefaultProgram = TOKENP11_TOKENUI_PROGRAM;

// The pauses between the client's looks for tokenui or for a display.
QvOverridable<UiPauseProc> g_pause(&Sleep);
void Pause(u32 ms) { g_pause.Current()(ms); }

bool IsConnected(QvCommHandle h)
{
    EnBool connected = 0;
    return h != nullptr && QvCommIsConnected(h, &connected) == QV_OK && connected == 1;
}

// A new session is a channel of three new semaphore sets (and a tokenui
// that starts needs three more for its main channel).  When the system's
// table of sets is full, which any local user can bring about, none of that
// can be made: the request fails now, rather than after the start waits, and
// nothing is started.
bool NoSemaphoreSetToBeHad() { return QvEventCanCreate() != QV_OK; }

// Marks every descriptor above stderr close-on-exec; async-signal-safe, for
// the child between fork and exec.
void CloseOnExecAll()
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

// ---- helpers --------------------------------------------------------------------------------

u32 UiCurrentThreadId() { return static_cast<u32>(syscall(SYS_gettid)); }

UiPauseProc UiClientPauseInstall(UiPauseProc proc) { return g_pause.Install(proc); }

namespace {

// The part of the main channel name after the login: "@" and the caller's
// DISPLAY, empty without one.  The display is part of the name: a tokenui
// shows its dialogs on the display it was started on, so a caller on
// another display needs its own.  The name becomes file names: only safe
// characters are kept.
std::string DisplaySuffix()
{
    std::string display;
    const char* d = secure_getenv("DISPLAY");
    if (d != nullptr && d[0] != 0) {
        display = "@";
        for (const char* p = d; *p; ++p)
            display += (isalnum(static_cast<unsigned char>(*p)) || strchr(":._-", *p)) ? *p : '_';
    }
    return display;
}

bool ComposeMainName(const char* tableName, const std::string& display, char* out, u32 size)
{
    if (tableName == nullptr || out == nullptr || size == 0) return false;
    std::string login;
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name[0])
        login = found->pw_name;
    else
        login = std::to_string(getuid());
    const int n = snprintf(out, size, "%s%s%s", tableName, login.c_str(), display.c_str());
    return n >= 0 && static_cast<u32>(n) < size;
}

}  // namespace

bool UiMainChannelName(const char* tableName, char* out, u32 size)
{
    return ComposeMainName(tableName, DisplaySuffix(), out, size);
}

bool UiCallerHasDisplay()
{
    const char* x = secure_getenv("DISPLAY");
    return x != nullptr && x[0] != 0;
}

namespace {

constexpr const char* kXSocketPrefix = "/tmp/.X11-unix/X";
constexpr unsigned long kXTcpBase = 6000;
constexpr u32 kFullQueuePauseMs = 20;  // between tries while a display's queue is full

// A display number with an optional screen ("0", "10.0"); false when the
// text is anything else.
bool ParseDisplayNumber(const std::string& text, unsigned long* number)
{
    size_t at = 0;
    *number = 0;
    while (at < text.size() && isdigit(static_cast<unsigned char>(text[at])) && *number <= 0xFFFF)
        *number = *number * 10 + static_cast<unsigned long>(text[at++] - '0');
    if (at == 0 || *number > 0xFFFF) return false;
    if (at == text.size()) return true;
    if (text[at++] != '.' || at == text.size()) return false;
    for (; at < text.size(); ++at)
        if (!isdigit(static_cast<unsigned char>(text[at]))) return false;
    return true;
}

// DISPLAY as Xlib reads it: [protocol/][host]:number[.screen], where a
// local host is empty or "unix".
bool XDisplaySockets(const std::string& display, std::vector<UiDisplaySocket>* out)
{
    const size_t colon = display.rfind(':');
    unsigned long number = 0;
    const bool numbered = colon != std::string::npos && ParseDisplayNumber(display.substr(colon + 1), &number);
    // A socket path of its own, as some X servers name theirs.
    if (display[0] == '/') {
        out->push_back(
            {UiDisplaySocket::kPath, numbered ? display.substr(0, colon) : display, 0, static_cast<u16>(number)});
        return true;
    }
    if (!numbered) return false;
    std::string host = display.substr(0, colon);
    std::string protocol;
    const size_t slash = host.find('/');
    if (slash != std::string::npos) {
        protocol = host.substr(0, slash);
        host.erase(0, slash + 1);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (!host.empty() && host.back() == ':') {
        return false;  // "node::N", DECnet
    }
    const u16 n = static_cast<u16>(number);
    if (protocol == "unix" || (protocol.empty() && (host.empty() || host == "unix"))) {
        const std::string path = kXSocketPrefix + std::to_string(number);
        out->push_back({UiDisplaySocket::kAbstract, path, 0, n});
        out->push_back({UiDisplaySocket::kPath, path, 0, n});
        return true;
    }
    if (number > 0xFFFF - kXTcpBase) return false;
    out->push_back(
        {UiDisplaySocket::kTcp, host.empty() ? "localhost" : host, static_cast<u16>(kXTcpBase + number), n});
    return true;
}

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Whether fd is ready for events before the deadline.
bool AwaitReady(int fd, short events, Clock::time_point deadline)
{
    pollfd p = {fd, events, 0};
    int ready;
    do
        ready = poll(&p, 1, RemainingMs(deadline));
    while (ready < 0 && errno == EINTR);
    return ready == 1;
}

// A socket whose connection is under way: whether it completes in time.
bool AwaitConnected(int fd, Clock::time_point deadline)
{
    int error = 0;
    socklen_t length = sizeof error;
    return AwaitReady(fd, POLLOUT, deadline) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
           error == 0;
}

// One non-blocking connection, made before the deadline: its descriptor, or
// -1.  A full queue (the server takes no one now) is tried again until the
// deadline.
int ConnectBefore(int family, const sockaddr* address, socklen_t length, Clock::time_point deadline)
{
    for (;;) {
        const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        bool ok = connect(fd, address, length) == 0;
        const int error = ok ? 0 : errno;
        if (error == EINPROGRESS) ok = AwaitConnected(fd, deadline);
        if (ok) return fd;
        close(fd);
        if (error != EAGAIN && error != EINTR) return -1;
        const int left = RemainingMs(deadline);
        if (left == 0) return -1;
        if (error == EAGAIN) Pause(std::min<u32>(kFullQueuePauseMs, static_cast<u32>(left)));
    }
}

// ---- the X cookie: what Xlib sends, from the user's cookie file -------------------------------

// Address families of the cookie file.
constexpr u16 kFamilyInternet = 0, kFamilyInternet6 = 6, kFamilyLocal = 256, kFamilyWild = 65535;
constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";
constexpr u32 kMaxCookieFile = 1 << 20;

// Where a connection went, as the cookie file files it: this host's name
// for a local connection (a socket, or the loopback address), else the
// server's address.  An empty address has no cookie.
struct XAuthAddress {
    u16 family = kFamilyLocal;
    std::string address;
};

XAuthAddress LocalAddress()
{
    XAuthAddress a;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) a.address = host;
    return a;
}

XAuthAddress InternetAddress(const in_addr& v4)
{
    if (v4.s_addr == htonl(INADDR_LOOPBACK)) return LocalAddress();
    return {kFamilyInternet, std::string(reinterpret_cast<const char*>(&v4), sizeof v4)};
}

XAuthAddress PeerAddress(const sockaddr* a)
{
    if (a->sa_family == AF_INET) return InternetAddress(reinterpret_cast<const sockaddr_in*>(a)->sin_addr);
    if (a->sa_family != AF_INET6) return LocalAddress();
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        in_addr v4;
        memcpy(&v4, v6.s6_addr + 12, sizeof v4);
        return InternetAddress(v4);
    }
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return LocalAddress();
    return {kFamilyInternet6, std::string(reinterpret_cast<const char*>(v6.s6_addr), sizeof v6.s6_addr)};
}

// The cookie Xlib sends to display number at where: the first
// MIT-MAGIC-COOKIE-1 entry of the user's cookie file (XAUTHORITY, else
// ~/.Xauthority) for that address or any, and that number or any.  Empty
// when there is none.
std::string XCookie(const XAuthAddress& where, u16 number)
{
    if (where.address.empty()) return std::string();
    std::string path;
    if (const char* file = secure_getenv("XAUTHORITY")) {
        path = file;
    } else if (const char* home = secure_getenv("HOME")) {
        path = std::string(home) + "/.Xauthority";
    }
    if (path.empty()) return std::string();
    std::string text = QvFileReadTextUpToA(path.c_str(), kMaxCookieFile);
    const std::string display = std::to_string(number);
    // Entries: u16 family, then four counted strings (address, display
    // number, name, data), every length a big-endian u16.
    size_t at = 0;
    auto take16 = [&](u16* v) {
        if (text.size() - at < 2) return false;
        *v = static_cast<u16>(static_cast<u8>(text[at]) << 8 | static_cast<u8>(text[at + 1]));
        at += 2;
        return true;
    };
    auto takeField = [&](std::string* out) {
        u16 n = 0;
        if (!take16(&n) || text.size() - at < n) return false;
        out->assign(text, at, n);
        at += n;
        return true;
    };
    std::string cookie;
    u16 family = 0;
    std::string address, entryNumber, name, data;
    while (take16(&family) && takeField(&address) && takeField(&entryNumber) && takeField(&name) &&
           takeField(&data)) {
        if ((family == kFamilyWild || (family == where.family && address == where.address)) &&
            (entryNumber.empty() || entryNumber == display) && name == kCookieName) {
            cookie = data;
            break;
        }
    }
    QvMemSafeClear(&text[0], static_cast<u32>(text.size()));
    QvMemSafeClear(&data[0], static_cast<u32>(data.size()));
    return cookie;
}

size_t Pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

constexpr u8 kXSetUpSuccess = 1;  // the first byte of an X server's answer that takes the client

// The X connection set-up (least significant byte first, protocol 11.0,
// the cookie when there is one) sent on fd, and whether the X server takes
// it before the deadline.  The answer's first byte is 0 (failed), 1
// (success) or 2 (authenticate): only a success is a display tokenui can
// open.  A refusal (a stale or missing cookie after su, an XAUTHORITY that
// names the wrong file) and a request for more authentication, which Xlib
// does not answer, end tokenui at its start.
bool XServerAccepts(int fd, const std::string& cookie, Clock::time_point deadline)
{
    const size_t nameLength = cookie.empty() ? 0 : sizeof kCookieName - 1;
    std::string request(12, '\0');
    request[0] = 'l';
    request[2] = 11;
    request[6] = static_cast<char>(nameLength);
    request[8] = static_cast<char>(cookie.size() & 0xFF);
    request[9] = static_cast<char>(cookie.size() >> 8);
    request.append(kCookieName, nameLength).resize(Pad4(request.size()), '\0');
    request.append(cookie).resize(Pad4(request.size()), '\0');
    bool ok = true;
    for (size_t sent = 0; ok && sent < request.size();) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else
            ok = n < 0 && (errno == EAGAIN || errno == EINTR) && AwaitReady(fd, POLLOUT, deadline);
    }
    QvMemSafeClear(&request[0], static_cast<u32>(request.size()));
    while (ok) {
        u8 first = 0;
        const ssize_t n = recv(fd, &first, 1, 0);
        if (n == 1) return first == kXSetUpSuccess;
        ok = n < 0 && (errno == EAGAIN || errno == EINTR) && AwaitReady(fd, POLLIN, deadline);
    }
    return false;
}

// A connection to one of the display's sockets, made before the deadline:
// its descriptor (-1 when nothing there took it), and where it went.
int ConnectDisplaySocket(const UiDisplaySocket& s, Clock::time_point deadline, XAuthAddress* peer)
{
    if (s.kind == UiDisplaySocket::kTcp) {
        // The host is looked up by the system's resolver, whose own time
        // limits hold there; the bound covers the connection.  X over TCP
        // names a numeric address or a host of /etc/hosts (ssh's forwarded
        // "localhost:10") in practice.
        addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(s.where.c_str(), std::to_string(s.port).c_str(), &hints, &found) != 0) return -1;
        int fd = -1;
        for (const addrinfo* a = found; a != nullptr && fd < 0 && RemainingMs(deadline) > 0; a = a->ai_next) {
            fd = ConnectBefore(a->ai_family, a->ai_addr, a->ai_addrlen, deadline);
            if (fd >= 0) *peer = PeerAddress(a->ai_addr);
        }
        freeaddrinfo(found);
        return fd;
    }
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const size_t at = s.kind == UiDisplaySocket::kAbstract ? 1 : 0;  // an abstract name starts with a NUL
    if (s.where.empty() || at + s.where.size() >= sizeof address.sun_path) return -1;
    memcpy(address.sun_path + at, s.where.data(), s.where.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + s.where.size());
    *peer = LocalAddress();
    return ConnectBefore(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length, deadline);
}

}  // namespace

std::vector<UiDisplaySocket> UiDisplaySockets(const char* display)
{
    std::vector<UiDisplaySocket> out;
    if (display != nullptr && display[0] != 0 && !XDisplaySockets(display, &out)) out.clear();
    return out;
}

bool UiDisplayAnswers(u32 waitMs)
{
    std::string key;  // what the answer depends on
    for (const char* name : {"DISPLAY", "XAUTHORITY", "HOME"}) {
        const char* v = secure_getenv(name);
        (key += v ? std::string("=") + v : std::string()) += '\n';
    }
    static std::mutex lock;
    // The variables of the last answer, kept in place (nothing to destroy at
    // exit); longer ones are asked about each time.
    static char askedFor[4096];
    static bool answered = false;
    {
        std::lock_guard<std::mutex> g(lock);
        if (key == askedFor) return answered;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    bool answers = false;
    // Xlib keeps the first socket that takes its connection and waits there
    // for the answer, however long: that socket alone decides.
    for (const UiDisplaySocket& s : UiDisplaySockets(secure_getenv("DISPLAY"))) {
        XAuthAddress peer;
        const int fd = ConnectDisplaySocket(s, deadline, &peer);
        if (fd >= 0) {
            std::string cookie = XCookie(peer, s.number);
            answers = XServerAccepts(fd, cookie, deadline);
            QvMemSafeClear(&cookie[0], static_cast<u32>(cookie.size()));
            close(fd);
            break;
        }
        if (RemainingMs(deadline) == 0) break;
    }
    std::lock_guard<std::mutex> g(lock);
    snprintf(askedFor, sizeof askedFor, "%s", key.size() < sizeof askedFor ? key.c_str() : "");
    answered = answers;
    return answers;
}

bool UiProgramRunnable() { return QvFileIsProgramA(UiProgramPath().c_str()); }

u64 UiProcessStartTime(u32 pid)
{
    if (pid == 0) return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%u", pid);
    struct stat st;
    if (stat(path, &st) != 0 || st.st_uid != getuid()) return 0;
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[1024];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    // "pid (name) state ...": the name may hold anything, so the fields
    // are counted from its last ')'; state is field 3, the start time 22.
    const char* p = strrchr(text, ')');
    char state = 0;
    unsigned long long start = 0;
    if (p == nullptr ||
        sscanf(p + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
               &start) != 2)
        return 0;
    if (state == 'Z' || state == 'X' || state == 'x' || start == 0) return 0;
    return start;
}

std::string UiProgramPath() { return QvSettingString("tokenui.path", kDefaultProgram); }

// The settings file a process runs under: its TOKENP11_SETTINGS, empty when
// it has none.  A tokenui started under other settings serves the channels of
// another IPC directory, so it is not the one this caller needs.
std::string SettingsOfProcess(long pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/environ", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string env;
    char buf[4096];
    ssize_t n;
    while (env.size() < (1u << 20) && (n = read(fd, buf, sizeof buf)) > 0) env.append(buf, static_cast<size_t>(n));
    close(fd);
    static const char kKey[] = "TOKENP11_SETTINGS=";
    for (size_t at = 0; at < env.size();) {
        const size_t end = env.find('\0', at);
        const size_t len = (end == std::string::npos ? env.size() : end) - at;
        if (env.compare(at, sizeof kKey - 1, kKey) == 0 && len >= sizeof kKey - 1)
            return env.substr(at + sizeof kKey - 1, len - (sizeof kKey - 1));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return std::string();
}

bool UiIsServerRunning(const char* mainName)
{
    if (mainName == nullptr || mainName[0] == 0) return false;
    DIR* d = opendir("/proc");
    if (d == nullptr) return false;
    const uid_t me = getuid();
    const char* settings = secure_getenv("TOKENP11_SETTINGS");
    const std::string mySettings = settings ? settings : "";
    bool running = false;
    while (!running) {
        struct dirent* e = readdir(d);
        if (e == nullptr) break;
        char* end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != 0) continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%ld", pid);
        struct stat st;
        if (stat(path, &st) != 0 || st.st_uid != me) continue;
        snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char cmd[1024];
        const ssize_t len = read(fd, cmd, sizeof cmd - 1);
        close(fd);
        if (len <= 0) continue;
        cmd[len] = 0;
        // argv[0] NUL argv[1] NUL argv[2] NUL: the channel name and "--sync", exactly.
        std::vector<std::string> args;
        for (ssize_t i = 0; i < len; i += static_cast<ssize_t>(strlen(cmd + i)) + 1) args.emplace_back(cmd + i);
        running = args.size() >= 3 && args[1] == mainName && args[2] == "--sync" &&
                  SettingsOfProcess(pid) == mySettings;
    }
    closedir(d);
    return running;
}

// ---- CUIManagementClient -------------------------------------------------------------------------

CUIManagementClient::~CUIManagementClient()
{
    DisconnectMain();
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto& s : sessions_) QvCommDisconnect(s.second);
    sessions_.clear();
}

bool CUIManagementClient::Lock()
{
    lock_.lock();
    return true;
}

bool CUIManagementClient::Unlock()
{
    lock_.unlock();
    return true;
}

bool CUIManagementClient::Init(const char* name, const void*)
{
    initialised_ = 0;
    if (name == nullptr || strlen(name) > kMaxClientName) return false;
    snprintf(programPath_, sizeof programPath_, "%s", UiProgramPath().c_str());
    // A site (or a test) whose tokenui starts slowly, on a loaded machine or
    // as a sanitised build, gives it longer; the wait keeps a bound.
    startWaitMs_ = UiStartWaitMs();
    // The display is the caller's at start-up; the login name is looked up
    // when the first dialog needs the channel (MainChannelName): most
    // programs never show one, and a read of the password database at every
    // start of the library is slow.
    std::lock_guard<std::mutex> g(nameLock_);
    tableName_ = name;
    display_ = DisplaySuffix();
    mainName_[0] = 0;
    if (tableName_.size() + display_.size() >= sizeof mainName_) return false;
    initialised_ = 1;
    return true;
}

const char* CUIManagementClient::MainChannelName()
{
    std::lock_guard<std::mutex> g(nameLock_);
    if (mainName_[0] == 0 && initialised_ &&
        !ComposeMainName(tableName_.c_str(), display_, mainName_, sizeof mainName_))
        mainName_[0] = 0;
    return mainName_;
}

bool CUIManagementClient::StartUI()
{
    if (!initialised_ || MainChannelName()[0] == 0) return false;
    // Only an absolute path is started (a relative one would depend on the
    // caller's working directory), and only a regular file: a FIFO there is
    // a program that is not there.
    if (!QvFileIsProgramA(programPath_)) return false;
    std::lock_guard<std::mutex> g(startLock_);
    if (UiIsServerRunning(mainName_)) return true;

    char arg0[] = "tokenui";
    char sync[] = "--sync";
    char* const argv[] = {arg0, mainName_, sync, nullptr};
    const char* path = programPath_;
    // Two forks: the grandchild becomes tokenui, the child ends at once and is
    // reaped here, so no zombie stays behind whatever tokenui does.
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        const pid_t ui = fork();
        if (ui != 0) _exit(ui < 0 ? 1 : 0);
        setsid();
        // tokenui outlives the request: it must not hold the caller's
        // terminal or pipes open (a "prog | tail" would never end).
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2) close(null);
        }
        CloseOnExecAll();
        execv(path, argv);
        _exit(127);
    }
    int status = 0;
    pid_t r;
    do {
        r = waitpid(child, &status, 0);
    } while (r < 0 && errno == EINTR);
    // A host that ignores SIGCHLD has its children reaped by the kernel.
    if (r < 0 && errno == ECHILD) return true;
    return r == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool CUIManagementClient::ConnectMain()
{
    if (!initialised_) return false;
    std::lock_guard<std::recursive_mutex> g(mainLock_);
    if (main_ != nullptr) {
        if (IsConnected(main_)) return true;
        QvCommDisconnect(main_);
        main_ = nullptr;
    }
    if (MainChannelName()[0] == 0) return false;
    const BlkCommInitParamTag p = UiChannelParam(mainName_);
    QvCommHandle h = nullptr;
    if (QvCommConnect(&p, kUiConnectMs, &h) != QV_OK) return false;
    main_ = h;
    return true;
}

bool CUIManagementClient::ConnectMainRetry(u32 tries)
{
    for (u32 i = 0; i < tries; ++i) {
        if (ConnectMain()) return true;
        Pause(kRetrySleepMs);
    }
    return false;
}

bool CUIManagementClient::AwaitMain()
{
    // A tokenui just started opens its channel within a few hundred
    // milliseconds: it is looked for often, for the start wait (by default
    // as long as the sleeps of ConnectMainRetry(kRetries) last), so that the
    // first dialog waits for the program's start and little more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startWaitMs_);
    for (;;) {
        if (ConnectMain()) return true;
        if (std::chrono::steady_clock::now() >= deadline || NoSemaphoreSetToBeHad()) return false;
        Pause(kAwaitStepMs);
    }
}

bool CUIManagementClient::DisconnectMain()
{
    std::lock_guard<std::recursive_mutex> g(mainLock_);
    if (main_ == nullptr) return false;
    const bool ok = QvCommDisconnect(main_) == QV_OK;
    main_ = nullptr;
    return ok;
}

bool CUIManagementClient::MainRequest(BlkUiSessionMsgTag* message)
{
    if (message == nullptr) return false;
    std::lock_guard<std::recursive_mutex> g(mainLock_);
    if (main_ == nullptr) return false;
    u8* m = reinterpret_cast<u8*>(message);
    if (QvCommCommit(main_, m, sizeof *message, m, sizeof *message) != QV_OK) return false;
    NoteServer(message->uiPid);
    return true;
}

void CUIManagementClient::NoteServer(u32 pid)
{
    std::lock_guard<std::recursive_mutex> g(mainLock_);
    if (pid == 0 || pid == serverPid_) return;
    const u64 start = UiProcessStartTime(pid);
    serverPid_ = start ? pid : 0;
    serverStart_ = start;
}

void CUIManagementClient::ForgetEndedServer()
{
    {
        std::lock_guard<std::recursive_mutex> g(mainLock_);
        if (serverPid_ == 0 || UiProcessStartTime(serverPid_) == serverStart_) return;
        serverPid_ = 0;
        serverStart_ = 0;
        if (main_ != nullptr) QvCommDisconnect(main_);
        main_ = nullptr;
    }
    std::map<u32, QvCommHandle> ended;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        ended.swap(sessions_);
    }
    for (auto& s : ended) QvCommDisconnect(s.second);
}

bool CUIManagementClient::FindSession(u32 id, QvCommHandle* h)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    *h = it->second;
    return true;
}

void CUIManagementClient::DropSession(u32 id, QvCommHandle h)
{
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        auto it = sessions_.find(id);
        if (it == sessions_.end() || it->second != h) return;
        sessions_.erase(it);
    }
    QvCommDisconnect(h);
}

bool CUIManagementClient::StartSession(u32 id)
{
    {
        std::lock_guard<std::recursive_mutex> g(mainLock_);
        if (!IsConnected(main_)) return false;
    }
    QvCommHandle h = nullptr;
    if (FindSession(id, &h)) {
        if (IsConnected(h)) return true;
        DropSession(id, h);
    }
    BlkUiSessionMsgTag msg;
    memset(&msg, 0, sizeof msg);
    msg.command = UI_SESSION_START;
    msg.sessionId = id;
    msg.clientPid = static_cast<u32>(getpid());
    // The answer must be the one to this start (command and id echoed).
    if (!MainRequest(&msg) || msg.status != 2 || msg.command != UI_SESSION_START || msg.sessionId != id)
        return false;
    // The name comes from another process: bounded before use.
    msg.name[sizeof msg.name - 1] = 0;
    if (msg.name[0] == 0) return false;
    const BlkCommInitParamTag p = UiChannelParam(msg.name);
    h = nullptr;
    if (QvCommConnect(&p, kUiConnectMs, &h) != QV_OK) return false;
    bool inserted;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        inserted = sessions_.emplace(id, h).second;
    }
    if (!inserted) QvCommDisconnect(h);
    return true;
}

bool CUIManagementClient::CheckSession(u32 id)
{
    QvCommHandle h = nullptr;
    if (!FindSession(id, &h)) return false;
    if (IsConnected(h)) return true;
    DropSession(id, h);
    return false;
}

bool CUIManagementClient::FinishSession(u32 id)
{
    QvCommHandle h = nullptr;
    if (!FindSession(id, &h)) return false;
    BlkUiSessionMsgTag msg;
    memset(&msg, 0, sizeof msg);
    msg.command = UI_SESSION_FINISH;
    msg.sessionId = id;
    return MainRequest(&msg);
}

bool CUIManagementClient::EncryptPayload(tagBlkUiParam* record)
{
    if (!SafeCommunication::CipherPayload(record->keySeed, sizeof record->keySeed, record->payload, kUiPayloadSize,
                                          true))
        return false;
    record->encrypted = 1;
    return true;
}

bool CUIManagementClient::DecryptPayload(tagBlkUiParam* record)
{
    if (!SafeCommunication::CipherPayload(record->keySeed, sizeof record->keySeed, record->payload, kUiPayloadSize,
                                          false))
        return false;
    record->encrypted = 0;
    return true;
}

bool CUIManagementClient::SendBlock(u32 id, tagBlkUiParam* record)
{
    QvCommHandle h = nullptr;
    if (record == nullptr || !FindSession(id, &h)) return false;
    tagBlkUiParam copy;
    memcpy(&copy, record, sizeof copy);
    bool ok = true;
    bool zeroSeed = true;
    for (u8 b : copy.keySeed) zeroSeed = zeroSeed && b == 0;
    if (zeroSeed)
        ok = SafeCommunication::GenRand(copy.keySeed, sizeof copy.keySeed);
    if (ok) {
        u8 authData[kUiAuthDataLength];
        int blobLength = sizeof copy.authBlob;
        ok = SafeCommunication::GenRand(authData, sizeof authData) &&
             SafeCommunication::SetAuthenticationParam(authData, sizeof authData, copy.authBlob, blobLength);
    }
    // A record that cannot be enciphered is never sent: it may carry a PIN.
    ok = ok && EncryptPayload(&copy);
    if (ok) {
        u8* c = reinterpret_cast<u8*>(&copy);
        const QvErrorCode rc = QvCommCommit(h, c, sizeof copy, c, sizeof copy);
        if (rc == QV_ERR_NOT_CONNECTED) DropSession(id, h);
        ok = rc == QV_OK && copy.status != UI_STATUS_NOT_SERVED;
    }
    if (ok) {
        memcpy(record, &copy, sizeof copy);
        if (record->encrypted == 1 && !DecryptPayload(record)) {
            QvMemSafeClear(record->payload, sizeof record->payload);
            record->encrypted = 0;
            ok = false;
        }
    }
    QvMemSafeClear(&copy, sizeof copy);
    return ok && FindSession(id, &h);
}

bool CUIManagementClient::EnsureSession(u32 id)
{
    // No display, no dialog: nothing is started and nothing waited for.
    if (!UiCallerHasDisplay()) return false;
    ForgetEndedServer();
    if (CheckSession(id)) return true;
    if (NoSemaphoreSetToBeHad()) return false;
    if (StartSession(id)) return true;
    // The first dialog of the process reaches tokenui here (the library's
    // start does not): a running one answers on its channel, and only when
    // none does is the process list read and the program started.
    if (!ConnectMain()) {
        // A tokenui that cannot be started (tokenui.path names no
        // executable file: a FIFO, a directory, a device, nothing) never
        // opens its channel: the request fails now, not after the waits.
        if (!StartUI()) return false;
        AwaitMain();
    }
    for (u32 i = 0; i < kRetries; ++i) {
        // A main channel that comes back meanwhile (tokenui makes a lost
        // one again) is taken up at once.
        if (ConnectMain() && StartSession(id)) return true;
        if (NoSemaphoreSetToBeHad()) return false;
        Pause(kRetrySleepMs);
    }
    return false;
}

bool CUIManagementClient::UiRequest(tagBlkUiParam* record)
{
    if (!initialised_ || record == nullptr) return false;
    if (!EnsureSession(record->sessionId)) return false;
    return SendBlock(record->sessionId, record) && record->status != UI_STATUS_NOT_SERVED;
}

bool CUIManagementClient::UiOpen(tagBlkUiParam* record)
{
    if (!initialised_ || record == nullptr) return false;
    const bool ok = EnsureSession(record->sessionId);
    record->status = ok ? UI_STATUS_READY : UI_STATUS_FAILED;
    return ok;
}

bool CUIManagementClient::UiRequestOpened(tagBlkUiParam* record)
{
    if (record == nullptr || record->status != UI_STATUS_READY) return false;
    return UiRequest(record);
}

bool CUIManagementClient::UiGetStatus(tagBlkUiParam* record, u32)
{
    if (!initialised_ || record == nullptr) return false;
    if (record->status == UI_STATUS_READY) return true;
    QvCommHandle h = nullptr;
    if (!FindSession(record->sessionId, &h)) {
        record->status = UI_STATUS_NO_SESSION;
        return false;
    }
    record->requestType = UI_CTRL_GET_STATUS;
    record->dialogMode = 1;
    record->status = 0;
    return SendBlock(record->sessionId, record);
}

bool CUIManagementClient::UiUpdate(tagBlkUiParam* record)
{
    if (record == nullptr) return false;
    tagBlkUiParam copy;
    memcpy(&copy, record, sizeof copy);
    copy.requestType = UI_CTRL_UPDATE;
    const bool ok = SendBlock(copy.sessionId, &copy);
    QvMemSafeClear(&copy, sizeof copy);
    return ok;
}

bool CUIManagementClient::UiTerminate(tagBlkUiParam* record)
{
    if (!initialised_ || record == nullptr) return false;
    QvCommHandle h = nullptr;
    if (!FindSession(record->sessionId, &h)) return false;
    record->requestType = UI_CTRL_TERMINATE;
    record->dialogMode = 1;
    SendBlock(record->sessionId, record);
    return true;
}

bool CUIManagementClient::Ping()
{
    tagBlkUiParam record;
    memset(&record, 0, sizeof record);
    return UiRequest(&record);
}

// ---- CUIInterProcess ---------------------------------------------------------------------------

bool CUIInterProcess::Init(const char* name, const void* reserved)
{
    ready_ = 0;
    if (name == nullptr) return false;
    snprintf(name_, sizeof name_, "%s", name);
    delete client_;
    client_ = new (std::nothrow) CUIManagementClient();
    if (client_ == nullptr) return false;
    // Nothing is reached yet: tokenui is found or started by the first
    // dialog (EnsureSession).  Most programs that load the library never
    // show one, and their start should not pay for a process-list scan
    // and a launch.
    ready_ = client_->Init(name, reserved) ? 1 : 0;
    return ready_ == 1;
}

bool CUIInterProcess::Release()
{
    delete client_;
    client_ = nullptr;
    ready_ = 0;
    return true;
}

bool CUIInterProcess::UiRequest(tagBlkUiParam* r) { return ready_ && client_ && client_->UiRequest(r); }
bool CUIInterProcess::UiOpen(tagBlkUiParam* r) { return ready_ && client_ && client_->UiOpen(r); }
bool CUIInterProcess::UiRequestOpened(tagBlkUiParam* r) { return ready_ && client_ && client_->UiRequestOpened(r); }
bool CUIInterProcess::UiGetStatus(tagBlkUiParam* r, u32 ms) { return client_ && client_->UiGetStatus(r, ms); }
bool CUIInterProcess::UiUpdate(tagBlkUiParam* r) { return ready_ && client_ && client_->UiUpdate(r); }
bool CUIInterProcess::UiTerminate(tagBlkUiParam* r) { return ready_ && client_ && client_->UiTerminate(r); }

// ---- CUIProxy ------------------------------------------------------------------------------

u32 CUIProxy::Init(u32 type, const char* name, const void* reserved)
{
    type_ = type;
    if (type == kUiProxyInner) {
        current_ = &inner_;
        return 1;
    }
    if (type == kUiProxyOuter) {
        current_ = &outer_;
        return 1;
    }
    if (name == nullptr) return 0;
    const bool ok = interProcess_.Init(name, reserved);
    current_ = &interProcess_;
    return ok ? 1 : 0;
}

void CUIProxy::Reset()
{
    if (type_ == kUiProxyInner || type_ == kUiProxyOuter) return;
    interProcess_.Release();
    current_ = nullptr;
}

bool CUIProxy::UiRequest(tagBlkUiParam* r) { return type_ != kUiProxyNone && current_ && current_->UiRequest(r); }
bool CUIProxy::UiOpen(tagBlkUiParam* r) { return current_ && current_->UiOpen(r); }
bool CUIProxy::UiRequestOpened(tagBlkUiParam* r) { return current_ && current_->UiRequestOpened(r); }
bool CUIProxy::UiGetStatus(tagBlkUiParam* r, u32 ms) { return current_ && current_->UiGetStatus(r, ms); }
bool CUIProxy::UiUpdate(tagBlkUiParam* r) { return current_ && current_->UiUpdate(r); }
bool CUIProxy::UiTerminate(tagBlkUiParam* r) { return type_ != kUiProxyNone && current_ && current_->UiTerminate(r); }

// ---- plain entry points ----------------------------------------------------------------------

namespace {
std::mutex g_proxyLock;
CUIProxy* g_proxy = nullptr;
CUIProxy* g_forgottenProxy = nullptr;  // left by a forked child: kept reachable, never used
}  // namespace

void UiProxyForgetAfterFork()
{
    new (&g_proxyLock) std::mutex();
    if (g_proxy) g_forgottenProxy = g_proxy;
    g_proxy = nullptr;
}

u32 UiProxyCreate(u32 tableId, const void* reserved)
{
    char name[16];
    snprintf(name, sizeof name, "%X", tableId);
    std::lock_guard<std::mutex> g(g_proxyLock);
    if (g_proxy == nullptr) g_proxy = new (std::nothrow) CUIProxy(kUiProxyInterProcess, name, reserved);
    else g_proxy->Init(kUiProxyInterProcess, name, reserved);
    return 1;
}

u32 UiProxyDestroy()
{
    std::lock_guard<std::mutex> g(g_proxyLock);
    if (g_proxy == nullptr) return 1;
    g_proxy->Reset();
    delete g_proxy;
    g_proxy = nullptr;
    return 1;
}

u32 UiProxyOpen(tagBlkUiParam* record)
{
    if (record == nullptr) return 0;
    if (g_proxy == nullptr) return 1;
    return g_proxy->UiOpen(record) ? 1 : 0;
}

u32 UiProxyRequest(tagBlkUiParam* record)
{
    if (record == nullptr || g_proxy == nullptr) return 0;
    const bool ok = record->dialogMode == 1 ? g_proxy->UiRequestOpened(record) : g_proxy->UiRequest(record);
    return ok ? 1 : 0;
}

u32 UiProxyGetStatus(tagBlkUiParam* record, u32 waitMs)
{
    if (record == nullptr || g_proxy == nullptr) return 0;
    return g_proxy->UiGetStatus(record, waitMs) ? 1 : 0;
}

u32 UiProxyUpdate(tagBlkUiParam* record)
{
    if (record == nullptr || g_proxy == nullptr) return 0;
    return g_proxy->UiUpdate(record) ? 1 : 0;
}

u32 UiProxyTerminate(tagBlkUiParam* record)
{
    if (record == nullptr || g_proxy == nullptr) return 0;
    return g_proxy->UiTerminate(record) ? 1 : 0;
}

u32 UiProxyRun(tagBlkUiParam* record, UiProxyRunProc procedure, void* parameters, u32* result)
{
    if (procedure == nullptr || record == nullptr || result == nullptr) return SLOT_ERR_PARAM;
    *result = procedure(parameters);
    return 0;
}

CUIManagementClient* UiProxyClient()
{
    std::lock_guard<std::mutex> g(g_proxyLock);
    return g_proxy ? g_proxy->InterProcess()->Client() : nullptr;
}
