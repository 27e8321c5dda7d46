// Slot functions on enrolled fingerprints.  Fingers are kept per application,
// separately for the user (PIN type 6) and the SO (PIN type 7); verification
// by finger goes through SlotVerifyPin.
#pragma once
#include <cstddef>

#include "common/QvTypes.h"
#include "slot/QvTokenFunList.h"
#include "slot/SlotApi.h"

constexpr u32 kSlotFpMaxFinger = 9;
constexpr u32 kSlotFpAllFingers = 255;
constexpr u32 kSlotFpAliasMax = 16;     // characters
constexpr u32 kSlotFpListMax = 16;      // finger ids SlotFpEnum hands out at most

// hookArg1/hookArg2 reach only the pre-call hook.
QV_EXPORT u32 SlotFpRegister(u32 appHandle, u32 pinType, u32 fingerId, u32 value, const char* alias,
                             void* hookArg1, void* hookArg2);
// fingerId 255 removes every finger.
QV_EXPORT u32 SlotFpUnregister(u32 appHandle, u32 pinType, u32 fingerId);
// One byte per enrolled finger; ids NULL: the count only.
QV_EXPORT u32 SlotFpEnum(u32 appHandle, u32 pinType, u8* ids, u32* count);
QV_EXPORT u32 SlotFpEnumAlias(u32 appHandle, u32 pinType, BlkFpEnumInfoTag* info);
// NUL-terminated alias; alias NULL: *length := 17.
QV_EXPORT u32 SlotFpGetAlias(u32 appHandle, u32 pinType, u32 fingerId, char* alias, u32* length);
