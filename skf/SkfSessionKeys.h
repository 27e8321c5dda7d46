// The interface's symmetric algorithm identifiers (SGD ids: an algorithm
// family in the high bytes, the mode in the low byte) as the Slot layer and
// the crypto layer name them, and what the session-key functions share with
// the other families of the provider.
#pragma once
#include "common/QvTypes.h"

// Slot mode codes of a session key and of its operations.
constexpr u32 kSkfSlotModeEcb = 0;
constexpr u32 kSkfSlotModeCbc = 1;
constexpr u32 kSkfSlotModeCfb = 2;
constexpr u32 kSkfSlotModeMac = 4;
constexpr u32 kSkfSlotModeOfb = 8;

// The largest IV the interface's BLOCKCIPHERPARAM holds.
constexpr u32 kSkfMaxIvLen = 32;

// SGD id -> Slot algorithm code (a QvSymmAlgId) and Slot mode code;
// SAR_NOTSUPPORTYETERR for a family or a mode the table does not hold.
// Either output may be null.
u32 SkfSymmAlgToSlot(u32 sgdId, u32* slotAlg, u32* slotMode);
// The same family table for the crypto layer (QvSymmGetInfo); its mode
// output names the MAC mode 8.
u32 SkfSymmAlgToInternal(u32 sgdId, u32* alg, u32* mode);

// Block and key length of a Slot algorithm code, for the algorithms the
// session keys of a token may use; SAR_NOTSUPPORTYETERR for the others.
u32 SkfSymmBlock(u32 slotAlg, u32* blockLen, u32* keyLen);

