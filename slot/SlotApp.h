// Applications: the top level of a token's object model.  GM tokens keep
// applications themselves; for FAT tokens the Slot layer shows the product's
// default application.
#pragma once
#include "common/QvTypes.h"
#include "slot/SlotApi.h"

constexpr u32 kAppNameMax = 32;
constexpr u32 kAppListWork = 8449;

// An application handle: slot id in bits 0-7, application index in 8-15.
constexpr u32 SlotAppHandle(u32 slot, u32 index) { return ((index << 8) & 0xFF00) | (slot & 0xFF); }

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
