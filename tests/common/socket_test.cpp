// Socket modules: the client and server helpers talking to each other over
// loopback TCP and UDP, receives that wait, partial and oversized data, time-
// outs and argument errors.  Ephemeral ports only; every wait is bounded by a
// socket time-out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/QvSocket.h"

namespace {

// Drives the client and server socket helpers against each other inside one process over loopback.
// The Tcp fixture opens a listener on port 0, reads the port the kernel chose with LocalPort,
// connects a client to it and accepts the other end; the order matters, since the client needs
// that port. LocalPort gives 0 when getsockname fails. Bound then puts time-outs on a socket, so
// an exchange that goes wrong ends in an error instead of a hang. The plain Socket tests build
// their own sockets for UDP, busy ports and bad arguments.
u16 LocalPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// The flag picks which family of helpers sets the time-outs, so both get used. A failed ASSERT
// here returns only from this function; the calling test carries on with the failure recorded.
void Bound(int fd, bool server, u32 seconds = 10)
{
    const u32 s = seconds;
    if (server) {
        ASSERT_EQ(QvSockServerSetTimeout(fd, QV_SOCK_RECV_TIMEOUT, &s), QV_OK);
        ASSERT_EQ(QvSockServerSetTimeout(fd, QV_SOCK_SEND_TIMEOUT, &s), QV_OK);
    } else {
        ASSERT_EQ(QvSockClientSetTimeout(fd, QV_SOCK_RECV_TIMEOUT, &s), QV_OK);
        ASSERT_EQ(QvSockClientSetTimeout(fd, QV_SOCK_SEND_TIMEOUT, &s), QV_OK);
    }
}

// A listening server, a connected client and the accepted server side.
class Tcp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QvSockServerInit(), QV_OK);
        ASSERT_EQ(QvSockClientInit(), QV_OK);
        // Port 0 asks the kernel for a free port. A server may leave the address null, which a
        // client open refuses.
        BlkSockParamTag sp = {nullptr, 0, 4};
        ASSERT_EQ(QvSockServerOpen(QV_SOCK_STREAM, &sp, &listen_), QV_OK);
        port_ = LocalPort(listen_);
        ASSERT_NE(port_, 0);
        BlkSockParamTag cp = {"127.0.0.1", port_, 0};
        // The kernel completes the connection from the listen queue, so connect can return before
        // accept is called and one thread can do both.
        ASSERT_EQ(QvSockClientOpen(QV_SOCK_STREAM, &cp, &client_), QV_OK);
        ASSERT_EQ(QvSockServerAccept(listen_, &server_), QV_OK);
        Bound(client_, false);
        Bound(server_, true);
    }
    void TearDown() override
    {
        // A value of -1 marks a socket that was never opened, or that a test has closed itself.
        for (int fd : {client_, server_, listen_})
            if (fd > 0) close(fd);
    }

    int listen_ = -1, client_ = -1, server_ = -1;
    u16 port_ = 0;
};

}  // namespace

TEST_F(Tcp, ExchangeBothWaysWithLargeData)
{
    std::vector<u8> big(300000);
    // The byte pattern repeats only after 256 bytes, so lost or reordered data shows up unless it
    // is displaced by a multiple of 256.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 31 + 7);

    // The server needs its own thread: once the socket buffers fill, its large send blocks until
    // the client reads, and a single thread would never reach that read.
    std::thread server([&] {
        char hello[5];
        u32 len = sizeof hello;
        EXPECT_EQ(QvSockServerRecv(server_, hello, &len), QV_OK);
        EXPECT_EQ(len, 5u);
        EXPECT_EQ(memcmp(hello, "hello", 5), 0);
        EXPECT_EQ(QvSockServerSend(server_, big.data(), static_cast<u32>(big.size())), QV_OK);
    });
    ASSERT_EQ(QvSockClientSend(client_, "hello", 5), QV_OK);
    std::vector<u8> got(big.size());
    u32 len = static_cast<u32>(got.size());
    EXPECT_EQ(QvSockClientRecv(client_, got.data(), &len), QV_OK);
    server.join();
    EXPECT_EQ(len, big.size());
    EXPECT_EQ(got, big);
}

// The client's socket is blocking after connect: a receive waits for data
// that is sent later instead of failing at once.
TEST_F(Tcp, ClientReceiveWaitsForLateData)
{
    std::thread server([&] {
        // The pause makes it likely that the client is already waiting. The second pause splits
        // the data, so the receive has to join "ab" and "cd" to fill its 4 bytes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(QvSockServerSend(server_, "ab", 2), QV_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(QvSockServerSend(server_, "cd", 2), QV_OK);
    });
    char buf[4];
    u32 len = 4;
    // EXPECT and not ASSERT: returning while the thread is still joinable would end the process
    // through std::terminate.
    EXPECT_EQ(QvSockClientRecv(client_, buf, &len), QV_OK);
    server.join();
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
}

TEST_F(Tcp, PeerClosingPartWayGivesThePartialCount)
{
    ASSERT_EQ(QvSockServerSend(server_, "12345", 5), QV_OK);
    close(server_);
    // Keeps TearDown from closing the same number twice, when it might already belong to another
    // descriptor.
    server_ = -1;
    char buf[10];
    u32 len = 10;
    // Ten bytes are asked for and five arrive before the stream ends, so the call succeeds and len
    // tells how much of buf is valid.
    EXPECT_EQ(QvSockClientRecv(client_, buf, &len), QV_OK);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(memcmp(buf, "12345", 5), 0);
    // Nothing more will come: that is not a success with zero bytes.
    len = 10;
    EXPECT_EQ(QvSockClientRecv(client_, buf, &len), QV_ERR_NOT_CONNECTED);
    EXPECT_EQ(len, 0u);
    // Sending to the closed peer reports an error instead of raising SIGPIPE.
    QvErrorCode rc = QV_OK;
    // The first send can still succeed, because the peer's reset comes back only in answer to it.
    // The loop repeats until an error shows, at most 50 times.
    for (int i = 0; i < 50 && rc == QV_OK; ++i) rc = QvSockClientSend(client_, "x", 1);
    EXPECT_NE(rc, QV_OK);
}

TEST_F(Tcp, ReceiveTimeOutReturnsTheSystemError)
{
    const u32 one = 1;
    ASSERT_EQ(QvSockClientSetTimeout(client_, QV_SOCK_RECV_TIMEOUT, &one), QV_OK);
    // The kernel, which times the receive, holds the 1 s asked for in place
    // of the fixture's 10 s.
    timeval held{};
    socklen_t size = sizeof held;
    ASSERT_EQ(getsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &held, &size), 0);
    EXPECT_EQ(held.tv_sec, 1);
    EXPECT_EQ(held.tv_usec, 0);
    char buf[4];
    u32 len = 4;
    const QvErrorCode rc = QvSockClientRecv(client_, buf, &len);
    // The errno value is passed through as the return code. POSIX lets the two names have
    // different values, so either is accepted.
    EXPECT_TRUE(rc == static_cast<QvErrorCode>(EAGAIN) || rc == static_cast<QvErrorCode>(EWOULDBLOCK)) << rc;
}

TEST_F(Tcp, PeerQueryAndTimeouts)
{
    char text[QV_SOCK_ADDR_BUF];
    BlkSockPeerTag peer = {text, 0};
    ASSERT_EQ(QvSockClientGetPeer(client_, &peer), QV_OK);
    EXPECT_STREQ(text, "127.0.0.1");
    // An accepted socket keeps the listener's port, so the client sees port_, while the server
    // sees the client's ephemeral port.
    EXPECT_EQ(peer.port, port_);
    ASSERT_EQ(QvSockServerGetPeer(server_, &peer), QV_OK);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(peer.port, LocalPort(client_));
    EXPECT_EQ(QvSockServerGetPeer(server_, nullptr), QV_ERR_INVALID_PARAM);
    // A listening socket has no peer, and the system's ENOTCONN comes back unchanged.
    EXPECT_EQ(QvSockServerGetPeer(listen_, &peer), static_cast<QvErrorCode>(ENOTCONN));

    struct Case {
        i32 set;
        u32 expect;
    };
    // -5 is passed as 0xFFFFFFFB but reads back as 0, so negative values are not taken as huge
    // unsigned ones. For these socket options 0 means no time-out.
    for (const Case c : {Case{-5, 0}, Case{0, 0}, Case{3, 3}, Case{120, 120}})
        for (u32 kind : {QV_SOCK_RECV_TIMEOUT, QV_SOCK_SEND_TIMEOUT}) {
            SCOPED_TRACE(c.set);
            const u32 v = static_cast<u32>(c.set);
            // Starts at a value no case expects, so a getter that writes nothing cannot pass.
            u32 got = 99;
            ASSERT_EQ(QvSockClientSetTimeout(client_, kind, &v), QV_OK);
            ASSERT_EQ(QvSockClientGetTimeout(client_, kind, &got), QV_OK);
            EXPECT_EQ(got, c.expect);
            ASSERT_EQ(QvSockServerSetTimeout(server_, kind, &v), QV_OK);
            ASSERT_EQ(QvSockServerGetTimeout(server_, kind, &got), QV_OK);
            EXPECT_EQ(got, c.expect);
        }
    u32 v = 1;
    EXPECT_EQ(QvSockClientSetTimeout(client_, 3, &v), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSockServerGetTimeout(server_, 0, &v), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSockClientSetTimeout(client_, QV_SOCK_RECV_TIMEOUT, nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSockClientGetTimeout(0, QV_SOCK_RECV_TIMEOUT, &v), QV_ERR_INVALID_PARAM);
}

TEST(Socket, BadArgumentsAndRefusedConnect)
{
    char buf[8];
    u32 len = 8;
    // The pointer check has to answer whether or not descriptor 5 is open; a system call on a
    // closed one would give EBADF instead.
    for (auto send : {QvSockClientSend, QvSockServerSend}) EXPECT_EQ(send(5, nullptr, 4), QV_ERR_INVALID_PARAM);
    for (auto recv : {QvSockClientRecv, QvSockServerRecv}) {
        EXPECT_EQ(recv(0, buf, &len), QV_ERR_INVALID_PARAM);
        EXPECT_EQ(recv(5, nullptr, &len), QV_ERR_INVALID_PARAM);
        EXPECT_EQ(recv(5, buf, nullptr), QV_ERR_INVALID_PARAM);
    }

    int fd = -1;
    BlkSockParamTag p = {"127.0.0.1", 1, 1};
    // 2 is SOCK_DGRAM on Linux and is still refused, so the helpers take their own type codes, not
    // the system's.
    EXPECT_EQ(QvSockClientOpen(2, &p, &fd), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSockServerOpen(7, &p, &fd), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSockClientOpen(QV_SOCK_STREAM, nullptr, &fd), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSockServerOpen(QV_SOCK_STREAM, &p, nullptr), QV_ERR_INVALID_PARAM);
    BlkSockParamTag bad = {"127.0.0.300", 1, 1};
    EXPECT_EQ(QvSockClientOpen(QV_SOCK_STREAM, &bad, &fd), QV_ERR_INVALID_PARAM);
    BlkSockParamTag none = {nullptr, 1, 1};
    EXPECT_EQ(QvSockClientOpen(QV_SOCK_STREAM, &none, &fd), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSockServerAccept(0, &fd), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSockClientJoinGroup(0, "239.1.2.3"), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSockClientJoinGroup(5, nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSockClientJoinGroup(5, "not an address"), QV_ERR_INVALID_PARAM);

    // A port nobody listens on: the connect does not complete.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The port must be read before the probe closes. The probe was bound but never listened, so
    // the number was free a moment ago.
    BlkSockParamTag closed = {"127.0.0.1", LocalPort(probe), 0};
    close(probe);
    fd = -1;
    // A refused connect is reported as QV_ERR_TIMEOUT and not as ECONNREFUSED, and fd is left
    // untouched.
    EXPECT_EQ(QvSockClientOpen(QV_SOCK_STREAM, &closed, &fd), QV_ERR_TIMEOUT);
    EXPECT_EQ(fd, -1);
}

TEST(Socket, ServerOpenOnABusyPortGivesTheBindError)
{
    int first = -1, second = -1;
    BlkSockParamTag p = {nullptr, 0, 1};
    ASSERT_EQ(QvSockServerOpen(QV_SOCK_STREAM, &p, &first), QV_OK);
    p.port = LocalPort(first);
    EXPECT_EQ(QvSockServerOpen(QV_SOCK_STREAM, &p, &second), static_cast<QvErrorCode>(EADDRINUSE));
    EXPECT_EQ(second, -1);
    close(first);
}

// UDP: the server sends to the client's port, the client answers the sender.
TEST(Socket, DatagramsBothWays)
{
    int client = -1, server = -1;
    BlkSockParamTag cp = {"127.0.0.1", 0, 0};
    ASSERT_EQ(QvSockClientOpen(QV_SOCK_DGRAM, &cp, &client), QV_OK);
    Bound(client, false);
    // For datagrams the client is the side whose port is known first: the kernel picks it at open,
    // and the server is then aimed at it.
    BlkSockParamTag sp = {"127.0.0.1", LocalPort(client), 0};
    ASSERT_EQ(QvSockServerOpen(QV_SOCK_DGRAM, &sp, &server), QV_OK);

    ASSERT_EQ(QvSockServerSend(server, "ping", 4), QV_OK);
    Bound(server, true);
    char buf[64];
    u32 len = sizeof buf;
    // The client has to receive before it sends, since it answers whoever sent the last datagram.
    ASSERT_EQ(QvSockClientRecv(client, buf, &len), QV_OK);
    EXPECT_EQ(std::string(buf, len), "ping");

    ASSERT_EQ(QvSockClientSend(client, "pong!", 5), QV_OK);
    // len now holds the size of the previous message, so it must be set back to the full capacity.
    len = sizeof buf;
    ASSERT_EQ(QvSockServerRecv(server, buf, &len), QV_OK);
    EXPECT_EQ(std::string(buf, len), "pong!");

    // The server's remembered peer is now the client's address.
    ASSERT_EQ(QvSockServerSend(server, "again", 5), QV_OK);
    len = sizeof buf;
    ASSERT_EQ(QvSockClientRecv(client, buf, &len), QV_OK);
    EXPECT_EQ(std::string(buf, len), "again");

    char text[QV_SOCK_ADDR_BUF];
    BlkSockPeerTag peer = {text, 0};
    // The UDP socket itself is not connected, so the peer query fails even after an exchange.
    EXPECT_EQ(QvSockClientGetPeer(client, &peer), static_cast<QvErrorCode>(ENOTCONN));
    close(client);
    close(server);
}

// A datagram larger than the caller's buffer is never copied past it: the
// caller learns the size and the datagram waits for a bigger buffer.
TEST(Socket, OversizedDatagramIsNotCopiedPastTheBuffer)
{
    int client = -1, server = -1;
    BlkSockParamTag cp = {"127.0.0.1", 0, 0};
    ASSERT_EQ(QvSockClientOpen(QV_SOCK_DGRAM, &cp, &client), QV_OK);
    Bound(client, false);
    BlkSockParamTag sp = {"127.0.0.1", LocalPort(client), 0};
    ASSERT_EQ(QvSockServerOpen(QV_SOCK_DGRAM, &sp, &server), QV_OK);
    std::vector<u8> big(40000, 0x77);
    ASSERT_EQ(QvSockServerSend(server, big.data(), static_cast<u32>(big.size())), QV_OK);

    std::vector<u8> small(10, 0);  // exactly 10 bytes: ASan sees any overrun
    u32 len = 10;
    EXPECT_EQ(QvSockClientRecv(client, small.data(), &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, big.size());
    EXPECT_EQ(small, std::vector<u8>(10, 0));

    // len came back as 40000, so the retry has room for the datagram that is still queued.
    std::vector<u8> got(len);
    ASSERT_EQ(QvSockClientRecv(client, got.data(), &len), QV_OK);
    EXPECT_EQ(got, big);
    close(client);
    close(server);
}
