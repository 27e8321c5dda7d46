// What the object functions (applications, containers, files) share.
#pragma once
#include "common/QvTypes.h"

// The access rights the interface accepts: 0 never, 0x01 administrator,
// 0x10 user, 0x11 either, 0xFF anyone.
bool SkfRightsValid(u32 rights);

// The token family of a slot (1 file-based, 2 GM), from its information.
u32 SkfTokenFamily(u32 slotId, u32* family);

// On a file-based token, the names the driver keeps for its own objects
// (the product's application-name prefix); none when the product profile
// cannot be had.
bool SkfIsProtectedFileName(const char* name);

// Close every handle of this process on an application (by slot and name)
// or a container (by Slot container id), with what hangs on them.
u32 SkfCloseAllAppHandles(u32 slotId, const char* name);
u32 SkfCloseAllCntHandles(u32 slotCntId);
