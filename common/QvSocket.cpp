/*
 * Wraps IPv4 stream and datagram sockets for a client side and a server side, which share the same
 * helpers and differ in the SockModule they pass. Opening a socket stores the mode in that module,
 * and later receives and sends look there, not at the descriptor, to choose between stream and
 * datagram handling. For datagrams the module also holds the destination: open sets or clears it,
 * each IPv4 datagram received replaces it with its sender, and joining a group points it at the
 * group. Failures come back as the system's error number or a QV_ERR code.
 */
#include "QvSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "LinuxGlobalApi.h"
#include "QvCommon.h"

namespace {

constexpr int kConnectWaitMs = 5000;

// The process-wide state of one socket module: its mode word and the peer
// that datagram sends go to.
struct SockModule {
    // Shared by every socket of the module: the latest open decides how all of them are treated.
    // Atomic, so it is read without the lock.
    std::atomic<u32> mode{QV_SOCK_STREAM};
    // Guards havePeer and peer together, so a send never picks up a half-written address.
    std::mutex lock;
    bool havePeer = false;
    sockaddr_in peer{};

    void SetPeer(const sockaddr_in& a)
    {
        std::lock_guard<std::mutex> g(lock);
        peer = a;
        havePeer = true;
    }
    void ClearPeer()
    {
        std::lock_guard<std::mutex> g(lock);
        // The old address stays in peer; havePeer alone says whether it counts.
        havePeer = false;
    }
    // Copies the address out even when it returns false, so the caller must test the result before
    // using it.
    bool GetPeer(sockaddr_in* a)
    {
        std::lock_guard<std::mutex> g(lock);
        *a = peer;
        return havePeer;
    }
};

// Client and server keep separate state, so a process that is both does not send one side's
// datagrams to the other's peer.
SockModule g_client;
SockModule g_server;

// The system's error number; a failing call that left errno at 0 still fails.
QvErrorCode SysError()
{
    const u32 e = GetLastError();
    return e ? e : QV_ERR_SYSCALL;
}

// The caller has already worked out rc when close runs, so an errno set by close cannot replace
// the real error.
QvErrorCode CloseWith(int fd, QvErrorCode rc)
{
    close(fd);
    return rc;
}

// Takes dotted IPv4 text only, no host names. NULL and malformed text both give false, so a caller
// for which the address is optional must test the pointer itself.
bool ParseAddr(const char* text, u16 port, sockaddr_in* out)
{
    if (!text) return false;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    return inet_pton(AF_INET, text, &out->sin_addr) == 1;
}

QvErrorCode BindAny(int fd, u16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? QV_OK : SysError();
}

// Has to run before the bind: the option lets a port be bound again while old connections on it
// are still in TIME_WAIT.
QvErrorCode ReuseAddr(int fd)
{
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? QV_OK : SysError();
}

// Connects without blocking for more than kConnectWaitMs, then hands the
// socket back in blocking mode so that receives wait for their data.
QvErrorCode ConnectBounded(int fd, const sockaddr_in& to)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return SysError();
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect. After EINTR the attempt also
        // goes on in the background, so both wait below instead of calling connect again. Other
        // failures, a refusal included, are reported as a timeout.
        if (errno != EINPROGRESS && errno != EINTR) return QV_ERR_TIMEOUT;
        // poll, not select: a descriptor above FD_SETSIZE must not overrun an fd_set.
        const u64 deadline = GetTickCount64() + kConnectWaitMs;
        for (;;) {
            // The time left is worked out anew on each pass, so signals cannot stretch the wait:
            // interrupted after 2000 ms, the next poll gets 3000 ms.
            const u64 now = GetTickCount64();
            if (now >= deadline) return QV_ERR_TIMEOUT;
            const u64 left = deadline - now;
            pollfd p = {fd, POLLOUT, 0};
            const int n = poll(&p, 1, static_cast<int>(left));
            if (n > 0) break;
            if (n == 0) return QV_ERR_TIMEOUT;
            if (errno != EINTR) return QV_ERR_TIMEOUT;
        }
        // poll also wakes up when the attempt has failed; SO_ERROR tells whether the connection
        // really stands.
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return QV_ERR_TIMEOUT;
    }
    // Clears the bit outright, so the socket ends up blocking even if it was non-blocking on
    // entry.
    if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return SysError();
    return QV_OK;
}

// Fills the buffer as far as it can, since a stream may deliver in pieces. With 100 wanted and 60
// received before the peer closes, the result is QV_OK with *len 60; the next call then gives
// QV_ERR_NOT_CONNECTED with *len 0. A receive timeout part-way also hands over what came.
QvErrorCode StreamRecv(int fd, u8* buf, u32* len)
{
    const u32 want = *len;
    u32 got = 0;
    *len = 0;
    while (got < want) {
        const ssize_t n = recv(fd, buf + got, want - got, 0);
        if (n > 0) {
            got += static_cast<u32>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (got) break;  // the peer stopped part-way: hand over what came
        return n == 0 ? QV_ERR_NOT_CONNECTED : SysError();
    }
    *len = got;
    return QV_OK;
}

// One datagram.  Its size is looked at first, so one that does not fit the
// caller's buffer stays queued and the caller learns the size it needs.
QvErrorCode DatagramRecv(SockModule& m, int fd, u8* buf, u32* len)
{
    ssize_t size;
    do {
        // MSG_PEEK leaves the datagram in the queue and MSG_TRUNC makes recv return its full size
        // although no buffer is given. A datagram of 800 bytes for a 512-byte buffer sets *len to
        // 800.
        size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    } while (size < 0 && errno == EINTR);
    if (size < 0) return SysError();
    if (static_cast<size_t>(size) > *len) {
        *len = static_cast<u32>(size);
        return QV_ERR_BUFFER_TOO_SMALL;
    }

    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n;
    do {
        // MSG_TRUNC again reports the real length, so a datagram cut to fit can be told from one
        // that fitted.
        n = recvfrom(fd, buf, *len, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return SysError();
    if (static_cast<size_t>(n) > *len) {  // another reader changed the queue head
        *len = static_cast<u32>(n);
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    *len = static_cast<u32>(n);
    // The sender becomes the destination of the module's next send, which is how a reply finds its
    // way back.
    if (from.sin_family == AF_INET) m.SetPeer(from);
    return QV_OK;
}

// Common entry for both sides. Descriptor 0 is refused along with negative ones.
QvErrorCode Recv(SockModule& m, int fd, void* buf, u32* len)
{
    if (fd <= 0 || !buf || !len) return QV_ERR_INVALID_PARAM;
    if (m.mode.load() == QV_SOCK_DGRAM) return DatagramRecv(m, fd, static_cast<u8*>(buf), len);
    // An empty stream request succeeds at once. In datagram mode a length of 0 goes through and
    // can be used to ask for the size of the next datagram.
    if (*len == 0) return QV_OK;
    return StreamRecv(fd, static_cast<u8*>(buf), len);
}

QvErrorCode Send(SockModule& m, int fd, const void* data, u32 len)
{
    if (fd <= 0 || !data) return QV_ERR_INVALID_PARAM;
    const u8* p = static_cast<const u8*>(data);
    if (m.mode.load() == QV_SOCK_DGRAM) {
        sockaddr_in to;
        // Without a destination from open, a received datagram or a joined group there is nowhere
        // to send.
        if (!m.GetPeer(&to)) return QV_ERR_INVALID_PARAM;
        ssize_t n;
        do {
            n = sendto(fd, p, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } while (n < 0 && errno == EINTR);
        return n < 0 ? SysError() : QV_OK;
    }
    u32 sent = 0;
    // send may take only part of the data: if 600 of 1000 bytes go out, the next pass sends 400
    // from offset 600. An error part-way does not tell the caller how much was sent.
    while (sent < len) {
        // MSG_NOSIGNAL: a peer that went away gives EPIPE, not a SIGPIPE that
        // would end the host application.
        const ssize_t n = send(fd, p + sent, len - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<u32>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return SysError();
    }
    return QV_OK;
}

// Maps the module's timeout kind to the socket option; -1 marks an unknown kind, which both
// callers refuse.
int TimeoutOption(u32 kind)
{
    return kind == QV_SOCK_RECV_TIMEOUT ? SO_RCVTIMEO : kind == QV_SOCK_SEND_TIMEOUT ? SO_SNDTIMEO : -1;
}

// Reports whole seconds and drops any fraction. On a socket with no timeout set the answer is 0.
QvErrorCode GetTimeout(int fd, u32 kind, u32* seconds)
{
    const int opt = TimeoutOption(kind);
    if (fd <= 0 || opt < 0 || !seconds) return QV_ERR_INVALID_PARAM;
    timeval tv{};
    socklen_t len = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, opt, &tv, &len) != 0) return SysError();
    *seconds = tv.tv_sec < 0 ? 0 : static_cast<u32>(tv.tv_sec);
    return QV_OK;
}

QvErrorCode SetTimeout(int fd, u32 kind, const u32* seconds)
{
    const int opt = TimeoutOption(kind);
    if (fd <= 0 || opt < 0 || !seconds) return QV_ERR_INVALID_PARAM;
    // Read as signed, so values from 0x80000000 up count as negative and become 0: 0xFFFFFFFF is
    // -1 and gives 0. To the kernel a timeout of 0 means wait without limit.
    const i32 v = static_cast<i32>(*seconds);
    timeval tv{};
    tv.tv_sec = v < 0 ? 0 : v;
    return setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) == 0 ? QV_OK : SysError();
}

// The caller supplies the text buffer behind pszAddr, which must hold at least QV_SOCK_ADDR_BUF
// bytes. Nothing is written to peer unless the address was read and converted.
QvErrorCode GetPeer(int fd, BlkSockPeerTag* peer)
{
    if (fd <= 0 || !peer || !peer->pszAddr) return QV_ERR_INVALID_PARAM;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return SysError();
    char text[INET_ADDRSTRLEN] = {};
    if (a.sin_family != AF_INET || !inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return QV_ERR_INVALID_DATA;
    static_assert(sizeof text <= QV_SOCK_ADDR_BUF, "address text fits the caller buffer");
    memcpy(peer->pszAddr, text, strlen(text) + 1);
    peer->port = ntohs(a.sin_port);
    return QV_OK;
}

}  // namespace

// ---- client ---------------------------------------------------------------------

QvErrorCode QvSockClientInit() { return QV_OK; }

// Opens a client socket: a connected one for streams, a bound one for datagrams. *sock is written
// only on success.
QvErrorCode QvSockClientOpen(u32 mode, const BlkSockParamTag* param, int* sock)
{
    if (!param || !sock || (mode != QV_SOCK_STREAM && mode != QV_SOCK_DGRAM)) return QV_ERR_INVALID_PARAM;
    sockaddr_in addr;
    const bool haveAddr = ParseAddr(param->pszAddr, param->port, &addr);
    // A missing address is allowed at this point, a malformed one is not; this comes before the
    // module's state is touched.
    if (param->pszAddr && !haveAddr) return QV_ERR_INVALID_PARAM;
    g_client.mode.store(mode);

    if (mode == QV_SOCK_DGRAM) {
        if (haveAddr)
            g_client.SetPeer(addr);
        else
            g_client.ClearPeer();
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return SysError();
        QvErrorCode rc = ReuseAddr(fd);
        // The one port serves twice for datagrams: it is bound locally and is also the port of the
        // destination set above.
        if (rc == QV_OK) rc = BindAny(fd, param->port);
        if (rc != QV_OK) return CloseWith(fd, rc);
        *sock = fd;
        return QV_OK;
    }

    // A stream needs someone to connect to, so here the address is no longer optional.
    if (!haveAddr) return QV_ERR_INVALID_PARAM;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SysError();
    const QvErrorCode rc = ConnectBounded(fd, addr);
    if (rc != QV_OK) return CloseWith(fd, rc);
    *sock = fd;
    return QV_OK;
}

QvErrorCode QvSockClientRecv(int sock, void* buf, u32* len) { return Recv(g_client, sock, buf, len); }
QvErrorCode QvSockClientSend(int sock, const void* data, u32 len) { return Send(g_client, sock, data, len); }
QvErrorCode QvSockClientGetTimeout(int sock, u32 kind, u32* seconds) { return GetTimeout(sock, kind, seconds); }
QvErrorCode QvSockClientSetTimeout(int sock, u32 kind, const u32* seconds) { return SetTimeout(sock, kind, seconds); }
QvErrorCode QvSockClientGetPeer(int sock, BlkSockPeerTag* peer) { return GetPeer(sock, peer); }

// Joins an IPv4 multicast group on the interface the system picks, and aims the client's later
// datagram sends at that group.
QvErrorCode QvSockClientJoinGroup(int sock, const char* group)
{
    if (sock <= 0 || !group) return QV_ERR_INVALID_PARAM;
    ip_mreq req{};
    if (inet_pton(AF_INET, group, &req.imr_multiaddr) != 1) return QV_ERR_INVALID_PARAM;
    req.imr_interface.s_addr = htonl(INADDR_ANY);
    const u8 loop = 1;
    // With loopback on, members of the group on this same host also receive what the socket sends.
    if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) return SysError();
    if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) return SysError();
    sockaddr_in peer;
    const bool had = g_client.GetPeer(&peer);
    if (!had) {
        // GetPeer filled the record with an address that no longer counts, so it is wiped first;
        // the port is then 0.
        memset(&peer, 0, sizeof peer);
        peer.sin_family = AF_INET;
    }
    peer.sin_addr = req.imr_multiaddr;  // the port stays the one given at open
    g_client.SetPeer(peer);
    return QV_OK;
}

// ---- server ---------------------------------------------------------------------

QvErrorCode QvSockServerInit() { return QV_OK; }

// For streams, binds the port on all interfaces and listens. For datagrams the port matters only
// together with an address, as part of the destination.
QvErrorCode QvSockServerOpen(u32 mode, const BlkSockParamTag* param, int* sock)
{
    if (!param || !sock || (mode != QV_SOCK_STREAM && mode != QV_SOCK_DGRAM)) return QV_ERR_INVALID_PARAM;
    g_server.mode.store(mode);

    if (mode == QV_SOCK_DGRAM) {
        sockaddr_in addr;
        if (param->pszAddr) {
            if (!ParseAddr(param->pszAddr, param->port, &addr)) return QV_ERR_INVALID_PARAM;
            g_server.SetPeer(addr);
        } else {
            g_server.ClearPeer();
        }
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return SysError();
        *sock = fd;
        return QV_OK;
    }

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SysError();
    QvErrorCode rc = ReuseAddr(fd);
    if (rc == QV_OK) rc = BindAny(fd, param->port);
    // listen takes an int, so a larger value is capped: 0x80000000 becomes INT_MAX and not a
    // negative number.
    const int backlog = param->backlog > static_cast<u32>(INT_MAX) ? INT_MAX : static_cast<int>(param->backlog);
    // Each step runs only if the one before succeeded, so rc keeps the first error and the socket
    // is closed in one place.
    if (rc == QV_OK && listen(fd, backlog) != 0) rc = SysError();
    if (rc != QV_OK) return CloseWith(fd, rc);
    *sock = fd;
    return QV_OK;
}

// Blocks until a client connects, unless the listening socket was made non-blocking. The caller
// owns the new descriptor, and the listening one stays open for more.
QvErrorCode QvSockServerAccept(int listenSock, int* sock)
{
    if (listenSock <= 0 || !sock) return QV_ERR_INVALID_PARAM;
    int fd;
    do {
        // SOCK_CLOEXEC is set in the same call, so a program started by another thread at that
        // moment cannot inherit the connection.
        fd = accept4(listenSock, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return SysError();
    *sock = fd;
    return QV_OK;
}

QvErrorCode QvSockServerRecv(int sock, void* buf, u32* len) { return Recv(g_server, sock, buf, len); }
QvErrorCode QvSockServerSend(int sock, const void* data, u32 len) { return Send(g_server, sock, data, len); }
QvErrorCode QvSockServerGetTimeout(int sock, u32 kind, u32* seconds) { return GetTimeout(sock, kind, seconds); }
QvErrorCode QvSockServerSetTimeout(int sock, u32 kind, const u32* seconds) { return SetTimeout(sock, kind, seconds); }
QvErrorCode QvSockServerGetPeer(int sock, BlkSockPeerTag* peer) { return GetPeer(sock, peer); }
