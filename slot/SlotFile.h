// Slot functions on token files: plain forwarders to the driver's file
// operations with the argument checks and the copy-out of lists and names.
// Files are addressed by a u16/u32 file id at slot level, or by name within
// an application (an application handle: slot id | application index << 8).
#pragma once
#include "common/QvTypes.h"
#include "slot/SlotApi.h"

// Longest file name the Slot layer passes on (characters, without the NUL).
constexpr u32 kSlotFileNameMax = 32;

QV_EXPORT u32 SlotFileCreate(u32 slotId, const void* attributes, u32 value);
QV_EXPORT u32 SlotFileDelete(u32 appHandle, u32 file);
QV_EXPORT u32 SlotFileFind(u32 slotId, u16 fileId, u32* file);
QV_EXPORT u32 SlotFileGetAttr(u32 slotId, u32 file, u8* attributes /* 176 */);
QV_EXPORT u32 SlotFileRead(u32 appHandle, u32 file, u8* buffer, u32 offset, u32 length);
QV_EXPORT u32 SlotFileWrite(u32 appHandle, u32 file, const u8* data, u32 offset, u32 length);
// kind 1 or 2.
QV_EXPORT u32 SlotFileCreateViaName(u32 slotId, const char* name, u32 size, u32 kind, u32* file);
// ids NULL: the number of files into *count.
QV_EXPORT u32 SlotFileEnum(u32 slotId, u32 kind, u32* ids, u32* count);
// The name without a terminating NUL; *length: capacity in, length out.
QV_EXPORT u32 SlotFileGetName(u32 appHandle, u32 file, char* name, u32* length);
QV_EXPORT u32 SlotFileCreateViaNameEx(u32 appHandle, const char* name, u32 size, u32 readRights,
                                      u32 writeRights, u32* file);
QV_EXPORT u32 SlotFileGetAttrEx(u32 appHandle, u32 file, u8* attributes /* 176 */);
QV_EXPORT u32 SlotFileFindEx(u32 appHandle, const char* name, u32* file);
// NUL-separated names with a final NUL.
QV_EXPORT u32 SlotFileEnumName(u32 appHandle, char* names, u32* length);
