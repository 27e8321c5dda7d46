// The shared-memory message channel: a request/answer channel between the
// processes of one user.  A server creates a named channel and serves it
// (Listen / Notify); clients open it by name and send requests (Commit),
// one at a time across all clients.  A channel is a named shared memory (a
// 256-byte header, then the payload), a named mutex and three named events
// (request, response, connected); the server's heartbeat sets the connected
// event every 10 ms, and clients judge liveness by it.
//
// Within one process every Connect and ConnectAsServer of a channel is one
// reference: the channel stays open until the matching number of
// Disconnects, so a liveness probe or a second user never closes a channel
// that others use.
#pragma once
#include <cstddef>

#include "LinuxGlobalApi.h"
#include "QvErrors.h"
#include "QvShareMem.h"
#include "QvTypes.h"

typedef u32 EnBool;

// The signal of an answer.
typedef u32 EN_COMMUNICATION_SIGNAL;
enum : u32 {
    QV_COMM_SIGNAL_DEFAULT = 2,  // default answer without payload
    QV_COMM_SIGNAL_PAYLOAD = 3,  // answer with payload
};

// The request kind of a request header.
enum : u32 {
    QV_COMM_REQUEST_NOTICE = 1,  // only wants the response event set
    QV_COMM_REQUEST_ANSWER = 2,  // expects an answer (the only kind QvCommCommit writes)
};

// The header at byte 0 of a channel's shared memory; all words little-endian.
struct BlkShmCommHeaderTag {
    u32 kind;           // 0 request, 1 answer
    u32 signal;         // of an answer
    u32 requestKind;    // 2 expects an answer, 1 only wants the response event
    u32 reserved;
    u32 payloadLength;
    u32 payloadOffset;  // 256 when the payload is in the block; an answer with
                        // a length but no offset is one that did not fit
    u8 reserved2[232];
};
static_assert(sizeof(BlkShmCommHeaderTag) == 256, "channel header is 256 bytes");
static_assert(offsetof(BlkShmCommHeaderTag, payloadLength) == 16, "payload length at 16");
static_assert(offsetof(BlkShmCommHeaderTag, payloadOffset) == 20, "payload offset at 20");

struct BlkCommShmInitParamTag {
    char reserved[264];
    char name[260];  // base name, NUL-terminated
    u32 capacity;    // payload bytes
};
static_assert(sizeof(BlkCommShmInitParamTag) == 528, "channel description is 528 bytes");
static_assert(offsetof(BlkCommShmInitParamTag, name) == 264, "name at 264");
static_assert(offsetof(BlkCommShmInitParamTag, capacity) == 524, "capacity at 524");

struct BlkCommInitParamTag {
    u32 type;  // 1 plain; 2 also passes the namespace flag and string
    BlkCommShmInitParamTag shm;
    u32 namespaceFlag;  // not offered here: non-zero gives QV_ERR_NOT_SUPPORTED
    char namespaceName[256];
};
static_assert(sizeof(BlkCommInitParamTag) == 792, "channel parameters are 792 bytes");
static_assert(offsetof(BlkCommInitParamTag, shm) == 4, "description at 4");
static_assert(offsetof(BlkCommInitParamTag, namespaceFlag) == 532, "namespace flag at 532");

// An answer to send.
struct BlkCommNotifyDataTag {
    EN_COMMUNICATION_SIGNAL signal;
    const u8* data;
    u32 length;
};

// A channel as callers see it: the handle of its shared memory.
typedef QvShareMemHandle QvCommHandle;

// Creates the channel's objects and starts its heartbeat.  A heartbeat that
// cannot start fails the call with the thread's error, and nothing of the
// channel stays open.
QvErrorCode QvCommConnectAsServer(const BlkCommInitParamTag* param, QvCommHandle* out);
// How a server channel starts its heartbeat thread: QvThreadBegin, unless a
// test installed another (ScopedOverride) to make the start fail or to learn
// which thread it began.  A replacement that succeeds must have begun the
// thread it is given.  Null puts QvThreadBegin back; the replaced one is
// returned.
typedef QvErrorCode (*QvCommHeartbeatBeginProc)(QvThreadProc proc, void* arg, BlkThreadTag** out);
QvCommHeartbeatBeginProc QvCommHeartbeatBeginInstall(QvCommHeartbeatBeginProc proc);
// Opens a channel whose server's heartbeat is seen within ms.
QvErrorCode QvCommConnect(const BlkCommInitParamTag* param, u32 ms, QvCommHandle* out);
QvErrorCode QvCommDisconnect(QvCommHandle h);
// Server: waits up to 20 ms for a request (QV_ERR_TIMEOUT) and copies its
// payload; *length: in the capacity, out the request's length.  A request
// that does not fit is refused to its sender as well, so no client waits on
// it forever.
QvErrorCode QvCommListen(QvCommHandle h, u8* buffer, u32* length);
// Server: sends the answer.  One too large for the channel reaches the
// client as an error (and QV_ERR_INVALID_LENGTH is returned here).
QvErrorCode QvCommNotify(QvCommHandle h, const BlkCommNotifyDataTag* answer);
// Client: sends a request and waits for its answer while the server lives
// (QV_ERR_NOT_CONNECTED once it is gone).  An answer larger than the reply
// buffer gives QV_ERR_BUFFER_TOO_SMALL; reply may be NULL to ignore it.
QvErrorCode QvCommCommit(QvCommHandle h, const u8* request, u32 length, u8* reply, u32 replyCapacity);
QvErrorCode QvCommIsConnected(QvCommHandle h, EnBool* connected);
QvErrorCode QvCommWaitForSignal(QvCommHandle h, EN_COMMUNICATION_SIGNAL signal, u32 ms, u8* buffer,
                                u32 capacity);
// ---- the manager's raw steps, open for tests ----------------------------------------------
// Neither is used by the channel's own operations (a client's request is
// QvCommCommit, a server's answer QvCommNotify).
//
// Client: writes header as given at byte 0 (and payload at byte 256 when
// both it and a length are given), wakes the server and waits up to ms for
// the response event; QV_ERR_TIMEOUT when none came.  Nothing is read back.
// Another client's exchange in progress is waited for first, up to ms too.
QvErrorCode QvCommInnerCommit(QvCommHandle h, const BlkShmCommHeaderTag* header, const u8* payload, u32 length,
                              u32 ms);
// Server: answers the request in the channel by its kind: a notice gets the
// response event set, a request expecting an answer gets the default answer
// (signal QV_COMM_SIGNAL_DEFAULT, no payload) and *answered = 1; any other
// kind is left alone.  *answered is 0 unless a default answer was sent.
QvErrorCode QvCommDefaultResponse(QvCommHandle h, u32* answered);

// The runtime's final: the process's table of channels is freed when no
// channel is open any more (the next use makes a new one).  A module that is
// unloaded after its final thus leaves nothing on the heap; one with channels
// still open keeps the table.
void QvCommReleaseIfIdle();
