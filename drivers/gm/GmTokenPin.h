// PIN information and the local unblock of the GM driver, for the operation
// families that need them (fingerprints read the fingerprint PIN
// information, the device family generates random numbers for proofs).
#pragma once
#include "common/QvTypes.h"
#include "drivers/gm/GmToken.h"

// Type 1 from the shared record when it holds it, else the card (and cached
// for type 1); type 2 always from the card.
QvErrorCode GmTokenPinInfoRead(u32 slot, BlkGmAppSharedTag* shared, u32 type, u32* remaining, u32* maxRetries,
                               u32* flag);
// The fingerprint PIN (fpUser 1: type 6, cached; 0: type 7).
QvErrorCode GmTokenFpPinInfoRead(u32 slot, BlkGmAppSharedTag* shared, u32 fpUser, u32* remaining, u32* maxRetries,
                                 u32* flag);
// The secure-messaging unblock (84 1A) of an application's user PIN.
QvErrorCode GmTokenUnblockSecure(u32 slot, u32 appId, const u8* soPin, u32 soLen, const u8* newPin, u32 newLen);
