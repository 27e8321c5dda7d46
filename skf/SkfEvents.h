// Device events of the smart-token interface: the Slot layer's arrivals and
// removals, queued in a ring of 128 entries that SKF_WaitForDevEvent drains.
// A full ring drops its oldest event.
#pragma once
#include <cstddef>

#include "common/QvMutex.h"
#include "common/QvTypes.h"

constexpr u32 kSkfEventRingEntries = 128;
constexpr u32 kSkfEventArrived = 1;
constexpr u32 kSkfEventRemoved = 2;

struct BlkSkfDevEventTag {
    u32 slotId;
    u32 event;  // 1 arrived, 2 removed, 0 empty
    u64 stamp;  // clock() when queued
};

struct BlkSkfEventRingTag {
    QvMutexHandle mutex;
    u32 waiters;
    u32 cancels;
    BlkSkfDevEventTag entries[kSkfEventRingEntries];
    u32 readIndex;
    u32 writeIndex;  // the entry written last
};
static_assert(sizeof(BlkSkfEventRingTag) == 2072, "the event ring is 2072 bytes");

// Queue / take one event; the caller holds the ring's mutex.  Take answers
// false when the entry at the read index is empty.
void SkfRingPut(BlkSkfEventRingTag* ring, u32 slotId, u32 event);
bool SkfRingTake(BlkSkfEventRingTag* ring, u32* slotId, u32* event);

// The provider's ring, made at start and destroyed at stop.
u32 SkfRingCreate();
void SkfRingDestroy();

// Cancels every wait for a device event in progress (each returns
// SAR_NOT_EVENTERR at its next round); the provider runs.
void SkfRingCancelWaiters();

// The Slot layer's device-event callback (index 5).
void SkfOnSlotEvent(u32 slotId, u32 eventCode);

// The device name of a slot: "ZUZORAR" and the id as 8 hex digits.
constexpr char kSkfDevNamePrefix[] = "ZUZORAR";
constexpr u32 kSkfDevNameLen = 15;
