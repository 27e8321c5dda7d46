// Two small IPv4 socket modules, a client side and a server side, each in
// stream (TCP) or datagram (UDP) mode.  Each module keeps its own process-wide
// mode word and remembered peer, set by its open function; the two share no
// state.  A module is meant for one mode at a time.
//
// Results: 0, QV_ERR_INVALID_PARAM for bad arguments, QV_ERR_TIMEOUT for a
// connect that did not complete, QV_ERR_NOT_CONNECTED when a stream peer
// closed before sending anything, QV_ERR_BUFFER_TOO_SMALL (with the needed
// length) for a datagram larger than the caller's buffer, otherwise the
// system's error number (errno).
#pragma once
#include "QvErrors.h"
#include "QvTypes.h"

enum : u32 {
    QV_SOCK_STREAM = 0,
    QV_SOCK_DGRAM = 1,
};
enum : u32 {
    QV_SOCK_RECV_TIMEOUT = 1,
    QV_SOCK_SEND_TIMEOUT = 2,
};
// Size of the caller buffer that receives a peer's address text.
constexpr u32 QV_SOCK_ADDR_BUF = 4096;

struct BlkSockParamTag {
    const char* pszAddr;  // dotted IPv4 text
    u16 port;             // host order
    u32 backlog;          // server stream mode: listen backlog
};

struct BlkSockPeerTag {
    char* pszAddr;  // caller buffer of QV_SOCK_ADDR_BUF bytes
    u16 port;       // host order
};

QvErrorCode QvSockClientInit();
// Stream: connects to address:port (at most 5 s) and hands back a blocking
// socket.  Datagram: remembers address:port as the peer and binds to any
// address at that port.
QvErrorCode QvSockClientOpen(u32 mode, const BlkSockParamTag* param, int* sock);
// Stream: receives until *len bytes arrived (a peer that closes part-way ends
// the receive with the partial count).  Datagram: one datagram, whose sender
// becomes the remembered peer.  *len: in wanted/capacity, out received.
QvErrorCode QvSockClientRecv(int sock, void* buf, u32* len);
// Stream: sends everything.  Datagram: one datagram to the remembered peer.
QvErrorCode QvSockClientSend(int sock, const void* data, u32 len);
QvErrorCode QvSockClientGetTimeout(int sock, u32 kind, u32* seconds);
// *seconds is read as signed: a negative value means no time-out (0).
QvErrorCode QvSockClientSetTimeout(int sock, u32 kind, const u32* seconds);
QvErrorCode QvSockClientGetPeer(int sock, BlkSockPeerTag* peer);
// Joins an IPv4 multicast group (with loop-back) and remembers it as the peer.
QvErrorCode QvSockClientJoinGroup(int sock, const char* group);

QvErrorCode QvSockServerInit();
// Stream: binds to any address at the port and listens.  Datagram: remembers
// address:port as the peer; the socket is not bound.
QvErrorCode QvSockServerOpen(u32 mode, const BlkSockParamTag* param, int* sock);
QvErrorCode QvSockServerAccept(int listenSock, int* sock);
QvErrorCode QvSockServerRecv(int sock, void* buf, u32* len);
QvErrorCode QvSockServerSend(int sock, const void* data, u32 len);
QvErrorCode QvSockServerGetTimeout(int sock, u32 kind, u32* seconds);
QvErrorCode QvSockServerSetTimeout(int sock, u32 kind, const u32* seconds);
QvErrorCode QvSockServerGetPeer(int sock, BlkSockPeerTag* peer);
