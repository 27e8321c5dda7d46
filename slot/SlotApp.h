// Applications: the top level of a token's object model.  GM tokens keep
// applications themselves.  A FAT token holds one real application; the Slot
// layer shows it either as the product's default application alone, or as
// named applications, each kept as a small record file on the token.
#pragma once
#include <cstddef>

#include "common/QvTypes.h"
#include "slot/SlotApi.h"

constexpr u32 kAppNameMax = 32;
constexpr u32 kAppListWork = 8449;

// An application handle: slot id in bits 0-7, application index in 8-15.
constexpr u32 SlotAppHandle(u32 slot, u32 index) { return ((index << 8) & 0xFF00) | (slot & 0xFF); }

// How a FAT token shows its application (the profile's mapping word).
constexpr u32 kAppMappingRecordFiles = 0;  // named applications, one record file each
constexpr u32 kAppMappingSingleApp = 2;    // the default application alone

// The record file of a named application on a FAT token: a kind-1 token file
// named profile prefix + application name (32 characters at most together).
// Written by this layer, read back from whatever the card holds.
constexpr u32 kAppRecordFileKind = 1;
constexpr u8 kAppRecordVersion = 1;
constexpr u8 kAppRecordDeleted = 0x01;  // flags bit 0: the application was deleted
struct BlkAppRecordTag {
    u8 soRetries;  // the SO PIN retry count given at creation
    u8 version;    // kAppRecordVersion
    u8 flags;
    u8 zero[29];
};
static_assert(sizeof(BlkAppRecordTag) == 32, "an application record is 32 bytes");
static_assert(offsetof(BlkAppRecordTag, version) == 1, "BlkAppRecordTag layout");
static_assert(offsetof(BlkAppRecordTag, flags) == 2, "the deleted flag is byte 2");

QV_EXPORT u32 SlotAppCreate(u32 slot, const char* name, const u8* soPin, u32 soPinLen, u32 soRetries,
                            const u8* userPin, u32 userPinLen, u32 userRetries, u32 fileRights, u32* handle);
QV_EXPORT u32 SlotAppEnum(u32 slot, char* list, u32* length);
QV_EXPORT u32 SlotAppDelete(u32 slot, const char* name);
QV_EXPORT u32 SlotAppOpen(u32 slot, const char* name, u32* handle);
QV_EXPORT u32 SlotAppClose(u32 handle);
QV_EXPORT u32 SlotAppGetInfo(u32 handle, u8* record /* 49 bytes */);

// 0 when name is 1..32 characters; creating on a FAT token with named
// applications also accepts NULL.
u32 SlotAppCheckName(u32 tokenType, const char* name, u32 creating);

// The first kind-1 file of the slot whose name is exactly fileName (1..32
// characters): its file id and 0; none: SLOT_ERR_MISSING.  Files whose name
// cannot be read are passed over; an enumeration error is returned.
u32 SlotAppFileFind(u32 slot, const char* fileName, u32* fileId);
