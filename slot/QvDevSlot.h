// The device slot manager: which tokens are attached, and in which of the 32
// slots.  The slot table lives in shared memory so that every process of
// the user sees a device in the same slot; each process opens the device
// once and guards it with a cross-process mutex.
#pragma once
#include <cstddef>

#include "common/QvMark.h"
#include "common/QvMutex.h"
#include "common/QvErrors.h"
#include "slot/QvDevApdu.h"
#include "slot/QvDevAttr.h"
#include "slot/QvDevCfg.h"

constexpr u32 kDevSlotCount = 32;

// Shared flags of a slot record.
constexpr u32 QV_SLOT_IN_USE = 0x1;
constexpr u32 QV_SLOT_PRESENT = 0x2;
constexpr u32 QV_SLOT_ENVELOPE = 0x4;

// One record of the shared slot table (native byte order).
struct BlkDevSlotTag {
    u32 transportType;
    u32 flags;
    char name[4096];
    char description[4096];
    u32 deviceId;  // vendor id << 16 | product id
};
static_assert(sizeof(BlkDevSlotTag) == 8204, "a slot record is 8204 bytes");
static_assert(offsetof(BlkDevSlotTag, description) == 4104, "description at 4104");
static_assert(offsetof(BlkDevSlotTag, deviceId) == 8200, "device id at 8200");
constexpr u32 kDevSlotTableSize = kDevSlotCount * sizeof(BlkDevSlotTag);
static_assert(kDevSlotTableSize == 262528, "the slot table is 262,528 bytes");

// Device attribute ids: slot/QvDevAttr.h.

// What this process keeps of a slot.
struct BlkDevSlotLocalTag {
    u32 slot;  // 1..32, 0 = none
    u32 deviceClass;
    void* transport;  // open transport handle, null when not open here
    QvMutexHandle mutex;
    // Why the device mutex could not be had (0: it was).  The device stays
    // open and listed without it, and every lock of it answers this.
    u32 refused;
    BlkDevSecureSessionTag session;
    void* blobs[8];  // attributes 256..263
    u32 blobSizes[8];
    u64 sessionStamp;
};

// Keeps the configuration; no device is looked at.  The shared slot table
// is mapped at the first call that reads a slot record (QvDevGetSlot...),
// and the transports with the USB back end under them start at the first
// call that needs devices (QvDevEnum, QvDevRefresh, QvDevOpenSlot); each
// once, and a failure is that call's result (the next one tries again).
u32 QvDevInit(const BlkDevCfgTag* cfg);
// Closes this process's devices and stops only what was started.
u32 QvDevFinal();
// In a child of fork: forgets the slot manager's state without I/O.  The
// parent's device handles, device mutexes and slot-table mapping are left
// behind unused (their owners in the parent still use the devices and the
// files), secure-session keys and driver records are wiped and freed, and
// the next QvDevInit starts afresh: the child's first look for devices maps
// the table, opens them and sets up secure sessions of its own.
void QvDevForgetAfterFork();
u32 QvDevEnum(u32* slots, u32* count);
u32 QvDevRefresh(u32* removed, u32* removedCount, u32* added, u32* addedCount);
// mode 1: slots in use and open in this process; any other mode: all 32.
// The list must hold 32 entries.
u32 QvDevList(u32 mode, u32* slots, u32* count);
// 1 present, 8 absent.
u32 QvDevGetState(u32 slot, u32* state);
u32 QvDevClose(u32 slot);
u32 QvDevGetSlot(u32 slot, BlkDevSlotLocalTag** local, BlkDevSlotTag** shared);
// *size: capacity in (and the size out, for the attributes that have one).
u32 QvDevGetAttr(u32 slot, u32 attr, void* buffer, u32* size);
u32 QvDevSetAttr(u32 slot, u32 attr, const void* data, u32 size);
u32 QvDevLock(u32 slot, u32 ms);
void QvDevUnlock(u32 slot);
// The write tally of a slot's device (QvMarkTallyTag): a count that every
// process of the user advances, under the device lock, after each operation
// that may have written to the token, and that outlives them all (a count
// kept in shared memory starts again once every process holding it has
// ended).  Called under the device lock.
u32 QvDevTallyRead(u32 slot, QvMarkTallyTag* tally);
void QvDevTallyAdd(u32 slot);
// The other users' news of writes to the slot's token (QvNewsOthers under
// the key its driver gave, device attribute QV_ATTR_NEWS_KEY): the value
// that moves with each of their writes.
u32 QvDevOthersNews(u32 slot, u64* news);
// Before a write: 0 where this user's news of it can be left (or where the
// token has no news, or the news directory is not one to be used), else
// SLOT_ERR_NO_NEWS, with a line in the system log.
u32 QvDevNewsReady(u32 slot);
// After writes (kinds: kQvNewsWrite, kQvNewsPin), under the device lock.
u32 QvDevNewsAnnounce(u32 slot, u32 kinds);
u32 QvDevPowerOn(u32 slot, u8* buffer, u32* length);
// What this process knows of tokens that left: a count that moves each time
// it finds a slot's device gone (a transfer that found no device, answered
// QV_DEV_ERR_NOT_OPEN or QV_DEV_ERR_GONE; or the bus's notice that the
// device left, on whichever thread handles the bus's events), and in
// *goneSlots (optional) the slots, bit n - 1 for slot n, found gone and not
// closed since.  From then on the slot's transfers answer
// QV_DEV_ERR_NOT_OPEN at once, and the next refresh closes it and reports it
// removed.  Without a new notice of the bus this reads two words of the
// process: no lock, no call to the bus.
u32 QvDevDepartures(u32* goneSlots);
bool QvDevIsGone(u32 slot);
// Looks at the bus for the slot's device, with no card command and without
// opening or claiming anything (a token another program holds is there):
// the bus's pending notices are taken in, then the slot's device is looked
// for by its name (transport, product, bus and port, where a token put back
// in its port comes again).  A device open here that the bus no longer
// shows, or shows anew (pulled and put back between two looks), is found
// gone as a transfer that met no device finds it.  *present: 1 a device is
// there, 0 none.  For the slot information, which asks at most once a
// second per slot.
u32 QvDevLookAtBus(u32 slot, u32* present);
u32 QvDevFilter(u32 deviceId, u32 transportType);
u32 QvDevGetClass(u32 deviceId);
u32 QvDevOnDeviceFound(const char* name, const char* description, u32 deviceId, u32 transportType);
u32 QvDevOpenSlot(u32 slot, u32 deviceClass);
BlkDevSlotTag* QvDevGetSlotRecord(u32 index);
u32 QvDevGetSessionId();
u32 QvDevSessionChanged(u64* stamp);
void* QvDevPassThrough(void* p);

// One command to the token in a slot and its answer.  mode 0/1 plain, 2 and
// 3 secure with an RSA set-up, 4 secure with an SM2 set-up.
// *responseLength: capacity of response in, the answer's length out.
u32 QvDevTransmit(u32 slot, u32 mode, const u8* command, u32 length, u8* response, u32* responseLength);
u32 QvDevSecureTransmit(BlkDevSlotLocalTag* local, BlkDevSlotTag* shared, u32 mode, const u8* command, u32 length,
                        u8* response, u32* responseLength);

// The secure session the processes of this user share per slot: a block in
// the user's IPC directory, opened when the transports start (without it
// each process keeps a session of its own), closed when they stop,
// forgotten after fork.
u32 QvDevSessionShareOpen(u32 tableId);
void QvDevSessionShareClose();
void QvDevSessionShareForget();
// Withdraws the slot's published session: the one this entry holds (a
// session the token lost), or any of the device (the device left).
void QvDevSessionShareDrop(const BlkDevSlotLocalTag* local, const BlkDevSlotTag* shared, bool anySession);

// The maker's public keys that vouch for a token in the secure set-up.
u32 QvDevGetChannelPubKey(u32 selector, u8* buffer, u32* length);
// Offset of the message after a PKCS#1 type-1 block's padding; 0 = invalid.
u32 QvDevCheckPkcs1Type1(const u8* block, u32 length);
