// The three transports that carry command APDUs to a token: USB HID
// feature reports (type 1), CCID bulk messages (type 2) and mass-storage
// bulk-only transfers with vendor command blocks (type 4).  Each fills one
// operations table; the device slot manager calls nothing else below it.
#pragma once
#include "common/QvErrors.h"
#include "slot/QvDevCfg.h"

constexpr u32 QV_DEV_TYPE_HID = 1;
constexpr u32 QV_DEV_TYPE_CCID = 2;
constexpr u32 QV_DEV_TYPE_SCSI = 4;
constexpr u32 QV_DEV_TYPE_VIRTUAL = 128;
constexpr u32 QV_DEV_TYPE_ANY = 256;

// The control command: FF FF FF FF and a u32 time limit in milliseconds
// (native order).  It is never sent; the transport reads the pending
// answer, waiting out busy statuses for at most that long.
constexpr u32 kControlCommandLength = 8;
bool QvDevIsControlCommand(const u8* command, u32 length, u32* timeLimitMs);

// Keeps the device of an open transport handle (any of the three types)
// claimed from its first exchange until the matching release: the device
// slot manager holds it for as long as it holds the slot's device lock, so
// that no other program (another user's process) gets its commands between
// the commands of one operation.
void QvDevTransportHold(void* handle, bool hold);

// Whether the bus has reported the device of an open transport handle gone
// (its hot-plug notice), and how many such notices this process has had: the
// device slot manager looks at its handles only when the count moved.  Both
// are atomic reads, nothing is asked of the bus.
bool QvDevTransportLeft(void* handle);
u32 QvDevTransportDepartures();

// Whether the bus shows a device of that full name on a transport (type 1,
// 2 or 4) now: its pending hot-plug notices are taken in first.  Nothing is
// opened, claimed or sent.
bool QvDevTransportListed(u32 transportType, const char* name);

// In a child of fork: the transports let go of the parent's device manager
// and its connection (no I/O: see QvUsbForgetAfterFork); handles opened
// before the fork are left behind by their owner and never used again.
void QvDevTransportForgetAfterFork();

// Ordinary commands may keep the token busy (key generation, a button
// press); their wait is bounded too, so a hung token never holds the
// device mutex forever.
constexpr u32 kDefaultBusyLimitMs = 120000;

// The largest answer any transport delivers.
constexpr u32 kMaxTransportAnswer = 65536;

typedef u32 (*QvDevFoundFn)(const char* name, const char* description, u32 deviceId, u32 transportType);

struct BlkDevTransportOpsTag {
    u32 (*Init)(const BlkDevCfgTag* cfg);
    u32 (*Final)();
    u32 (*Enumerate)(QvDevFoundFn found);
    u32 (*Open)(const char* name, u32 deviceClass, void** handle);
    u32 (*IsPresent)(void* handle);
    u32 (*Close)(void* handle);
    // *responseLength: the capacity of response in, the answer's length
    // out.  A status word other than 9000 comes back as 0xE061SSSS.
    u32 (*Transmit)(void* handle, u32 modeWord, const u8* command, u32 length, u8* response,
                    u32* responseLength);
    u32 (*PowerOn)(void* handle, u8* buffer, u32* length);
};

// Fills ops for transport types 1, 2 and 4; any other type -> QV_DEV_ERR_BAD_ARG.
u32 QvDevGetTransportOps(u32 transportType, BlkDevTransportOpsTag* ops);

// "vid_XXXX" and "pid_XXXX" in a device name, case-insensitive.
bool QvDevParseVidPid(const char* name, u16* vid, u16* pid);
