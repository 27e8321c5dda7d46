// The device configuration the product profile hands to the device slot
// manager and the USB layer: which transports are on and which USB ids they
// accept or refuse.
#pragma once
#include <cstddef>

#include "common/QvTypes.h"

constexpr u32 kVidPidListMax = 32;

// Up to 32 entries of (vendor id << 16 | product id); 0xFFFF in either half
// is a wildcard.
struct BlkVidPidListTag {
    u32 count;
    u32 entries[kVidPidListMax];
};
static_assert(sizeof(BlkVidPidListTag) == 132, "a VID/PID list is a count and 32 words");

constexpr u32 QV_TRANSPORT_HID = 0x1;
constexpr u32 QV_TRANSPORT_CCID = 0x2;
constexpr u32 QV_TRANSPORT_SCSI = 0x4;
constexpr u32 QV_TRANSPORT_VIRTUAL = 0x80;
constexpr u32 QV_TRANSPORT_ANY = 0x100;

struct BlkDevCfgTag {
    u32 tableId;  // names the shared device table and the device mutexes
    u8 reserved[64];
    u32 transports;             // QV_TRANSPORT_* bits
    BlkVidPidListTag allow[3];  // HID, CCID, SCSI
    BlkVidPidListTag deny[3];
};
static_assert(sizeof(BlkDevCfgTag) == 864, "BlkDevCfgTag is 864 bytes");
static_assert(offsetof(BlkDevCfgTag, allow) == 72, "allow lists follow the enable bits");

// An entry matches a device id when both halves match or are wildcards.
inline bool QvVidPidMatch(u32 entry, u32 deviceId)
{
    const bool vid = entry >= 0xFFFF0000u || (entry >> 16) == (deviceId >> 16);
    const bool pid = (entry & 0xFFFF) == 0xFFFF || (entry & 0xFFFF) == (deviceId & 0xFFFF);
    return vid && pid;
}
