// Public face of the Slot interface: the function list record, the by-name
// row, and the two exported entry points that hand them out.
#pragma once
#include <cstddef>

#include "../common/QvTypes.h"
#include "SlotFunctionTable.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

constexpr u32 kSlotFunListSize = 1168;
constexpr u32 kSlotFunListVersion = 0x60300;

// The function list exactly as callers lay it out in memory.
struct BlkSlotFunListTag {
    u32 size;
    u32 version;
    void* entries[kSlotFunctionCount];
    void* reserved[3];
};
static_assert(sizeof(void*) == 8, "the Slot function list is laid out for 64-bit pointers");
static_assert(sizeof(BlkSlotFunListTag) == kSlotFunListSize, "BlkSlotFunListTag is 1168 bytes");
static_assert(offsetof(BlkSlotFunListTag, entries) == 8, "entry n sits at 8 * n");
static_assert(offsetof(BlkSlotFunListTag, reserved) == 1144, "reserved pointers at 1144");

constexpr size_t kSlotFunNameLen = 72;
struct BlkSlotNamedFunTag {
    void* pfn;
    char name[kSlotFunNameLen];
};
static_assert(sizeof(BlkSlotNamedFunTag) == 80, "a named-function row is a pointer and 72 characters");

QV_EXPORT u32 SlotGetFunctionList(BlkSlotFunListTag* list);
QV_EXPORT void* SlotGetFunction(const char* name);

// The entry guard of the guarded frame; a fixed 0 in this build.
u32 SlotCallGuard();

// What the table says of entry n (1-based); null outside 1..142.
// The name is held in place, not pointed at: the table is then constant
// data with nothing to relocate when the library is loaded.
struct SlotFunInfo {
    u32 entry;
    char name[kSlotFunNameLen];
    SlotFrameKind frame;
};
const SlotFunInfo* SlotFunctionInfo(u32 entry);
