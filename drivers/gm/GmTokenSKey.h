// Session keys of the GM driver: keys the card holds inside a container,
// addressed by the u16 key id the card gives out, and the symmetric
// encryption, decryption and MAC the card runs with them in init / update /
// final steps.  The card takes whole blocks only, so the driver keeps the
// bytes of an unfinished block and the operation's settings per process
// (BlkGmSKeyTag records of the context's skeyList).
#pragma once
#include "common/QvTypes.h"
#include "drivers/gm/GmToken.h"

// Usage values of a session key; they pick the card's mode number too.
constexpr u32 GM_SKEY_USAGE_ECB = 0;
constexpr u32 GM_SKEY_USAGE_CBC = 1;
constexpr u32 GM_SKEY_USAGE_MAC = 4;

// Where the driver reads the usage of an import description: the first
// word after the five the Slot layer reads (BlkSKeyDescTag::driverData).
constexpr u32 GM_SKEY_DESC_USAGE = 20;

// Bytes of data per update command for a card whose largest command data is
// maxData and a block of b bytes: whole blocks only; 0 when the card's
// figure leaves no room for one block (the update then refuses instead of
// looping).
u32 GmTokenSKeyChunk(u32 maxData, u32 b);

// What an update sends now and keeps back, from the held and new byte
// count: whole blocks go, the rest waits; a MAC and a decryption that strips
// padding also keep a whole last block for the final.
struct GmSKeySplit {
    u32 send;
    u32 keep;
};
GmSKeySplit GmTokenSKeySplit(u32 total, u32 b, bool keepLastBlock);
