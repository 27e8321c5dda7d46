// Start and stop of the Slot interface, the slot list with the scan that
// attaches new tokens and detaches vanished ones, and the device events that
// reach the registered callbacks.
//
// A caller's usual cycle: SlotLibInit; SlotRegDevEventCallback; then
// repeatedly SlotList (which attaches and detaches) and SlotGetEvent for each
// listed slot; finally SlotLibFinal.  Callbacks run on the thread that called
// SlotList, SlotGetEvent or SlotLibFinal, never while a slot lock or the scan
// is held, so they may call Slot functions.
#pragma once
#include <cstddef>

#include "common/QvErrors.h"
#include "slot/QvTokenFunList.h"
#include "slot/SlotApi.h"

// Event codes (SLOT_EVENT_*, one bit each) are in slot/QvTokenFunList.h: the
// drivers report them; a callback is called once per bit.
constexpr u32 kSlotEventCallbacks = 8;  // index 4: tokenmanager, 5: the SKF provider
typedef void (*SlotDevEventCallback)(u32 slotId, u32 eventCode);

// Output of SlotGetInfo.
struct BlkSlotInfoTag {
    u32 reserved;  // written 0
    u32 flags;     // the slot's shared flag word (bit 0: in use, bit 1: present)
    char name[260];
};
static_assert(sizeof(BlkSlotInfoTag) == 268, "the slot information record is 268 bytes");
static_assert(offsetof(BlkSlotInfoTag, name) == 8, "BlkSlotInfoTag layout");

// A slot that holds a device this process cannot drive (no driver for its
// family, a type check or an Open that failed): the device stays known so
// that it is not found new at every scan, it is left out of the
// attached-token list, and SlotGetInfo answers SLOT_ERR_NOT_SUPPORTED for
// it.  An attach that failed on what the token answered (or did not) is
// tried again by a listing a second after it or later, whichever thread
// lists, at most once a second while it keeps failing; once it succeeds the
// token is listed and announced.  A device without a driver here is not
// tried again.  Nothing of a failed attach stays for the next device that
// takes the slot.
//
// A token refused here is another matter: it is there, but a named IPC
// object of the user that it needs (its device mutex, its token cache) cannot
// be had, typically because an entry of the wrong kind (a FIFO, a directory,
// a link) holds the name.  Every process of the user meets on those names,
// so none may step around them: the token stays listed (never "no token"),
// and each call on it answers the refusal's code until it attaches (its
// next use tries again) or leaves.
constexpr bool SlotRefusedHere(u32 rc) { return rc == QV_ERR_IPC_CREATE; }

QV_EXPORT u32 SlotLibInit();
QV_EXPORT u32 SlotLibFinal();
// mode 1: the slots holding an attached token; any other mode: all 32.  ids
// must hold 32; *count is the number written (ids NULL: the count only).
QV_EXPORT u32 SlotList(u32 mode, u32* ids, u32* count);
QV_EXPORT u32 SlotGetInfo(u32 slotId, BlkSlotInfoTag* out);
// index 1..8; enable 0 clears the entry.
QV_EXPORT u32 SlotRegDevEventCallback(u32 index, u32 enable, SlotDevEventCallback callback);
// Polls the driver and hands out (and clears) the slot's pending event bits;
// bits may be NULL.  The callbacks are told after the slot is released.
QV_EXPORT u32 SlotGetEvent(u32 slotId, u32* bits);

// Internal steps, open to the other Slot families and to tests.
u32 SlotScanDevices();
u32 SlotDetachDevice(u32 slotId, u32 notify, u32 deviceGone);
// Whether the slot shows a token on the bus (*present 1) as a listing would
// take it: the bus's answer (QvDevLookAtBus), but a device whose attach
// failed shows none while no listing would try it again, so that the slot
// information and the list agree.  No card command, no device lock.
u32 SlotLookAtBus(u32 slotId, u32* present);
// A listed token that could not be attached when it was listed is attached
// at its use: one that another program held, waiting for its interface at
// most usb.claim_wait_ms, and one refused here.  0 once attached,
// QV_DEV_ERR_BUSY_TIMEOUT while it stays busy, the refusal's code while it is
// refused (either way it stays listed), SLOT_ERR_NO_TOKEN when the slot holds
// no such token.
u32 SlotAttachAtUse(u32 slotId);
void SlotNotifyDevEvent(u32 slotId, u32 bits);

// In a child of fork: forgets what this process's Slot layer holds of the
// parent (its reference count, callbacks, slot contexts, device connections,
// the UI client) without any I/O on the parent's resources: descriptors are
// closed locally, nothing is sent and no lock is waited for.  The next
// SlotLibInit starts the layer afresh.  Runs from the Slot client's fork
// handler (XSlotForgetAfterFork).
void SlotForgetAfterFork();

// Language ids and the token's language index (nothing in the library calls
// them; kept for callers of the driver's language slots).
u32 SlotLangIdToIndex(u32 langId);
u32 SlotIndexToLangId(u8 index);
