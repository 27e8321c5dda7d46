// Token information, initialisation and parameters: the records the Slot
// layer shares with the token drivers and the providers, and the Slot
// functions of the family.
#pragma once
#include <cstddef>
#include <cstring>

#include "common/QvTypes.h"
#include "slot/QvTokenFunList.h"
#include "slot/SlotApi.h"

struct BlkSlotCtxTag;

// The earlier, shorter token information layout: the same fields up to the
// device name.
constexpr u32 kTokenInfoSizeShort = 392;


// Extended parameter ids.
constexpr u32 kParamExClearCache = 3;
constexpr u32 kParamExValue = 4;
constexpr u32 kParamExCommand = 5;
constexpr u32 kParamExData = 6;
constexpr u32 kParamExClearPinState = 7;
constexpr u32 kParamExFpMatch = 8;
constexpr u32 kParamExDrv9 = 9;
constexpr u32 kParamExDrv10 = 10;
constexpr u32 kParamExDataChanged = 11;
constexpr u32 kParamExRecord = 0;
constexpr u32 kParamExHashData = 2;
constexpr u32 kParamExAttachId = 12;
// The token's change key (BlkSlotChangeKeyTag): what a process keys its
// caches of the token's objects on.  No card command.
constexpr u32 kParamExChangeKey = 13;
#pragma pack(push, 1)
struct BlkSlotChangeKeyTag {
    u8 attachId[8];     // made anew at each attachment
    u32 objectChanges;  // advanced by every process's changes to the token
};
#pragma pack(pop)
static_assert(sizeof(BlkSlotChangeKeyTag) == 12, "the change key is 12 bytes");
// The token's count of login changes (u32), advanced by every process's
// logins, logouts and PIN changes, apart from the change key.  No card command.
constexpr u32 kParamExLoginCount = 14;
// The device's write tally (QvMarkTallyTag, see QvDevTallyRead): unlike the
// change key it outlives every process, and logins leave it as it is.  No
// card command.
constexpr u32 kParamExWriteTally = 15;
// What the other users of the machine have announced of their writes to the
// token (u64, QvNewsOthers): a value that moves with each of them.  Fails
// where no news can be read.  No card command.
constexpr u32 kParamExOthersNews = 16;
// How often (u32) the login to an application ended behind the caller's
// back: the other users' PIN changes this user's processes have taken in
// (each one ends their logins: the PINs they kept are dropped), and the
// logins this process lost to the card that no kept PIN could prove again.
// The extra argument is the application's handle.  No card command.
constexpr u32 kParamExLoginEnds = 17;
// What this process knows of tokens that left (BlkSlotDeparturesTag): a
// count that moves each time it finds a slot's token gone (a card command
// that found no device, or the bus's notice), and the slots found gone and
// not detached since, bit n - 1 for slot n.  The slot argument is not looked
// at.  No card command and no lock: the providers ask at each call.
constexpr u32 kParamExDepartures = 18;
struct BlkSlotDeparturesTag {
    u32 count;
    u32 goneSlots;
};
// Whether the slot's token is on the bus now (u32: 1 there, 0 not), as the
// bus says: its notices taken in and the slot's device looked for by its
// name (SlotLookAtBus: a device whose attach failed shows none until a
// listing would try it again).  A token of the slot found gone counts among
// the departures above.  No card command, no device lock and no claim: a token
// another program holds is there.  For the slot information.
constexpr u32 kParamExBusLook = 19;

QV_EXPORT u32 SlotGetTokenInfo(u32 slot, BlkTokenInfoTag* info);
QV_EXPORT u32 SlotInitToken(u32 slot, const BlkInitTokenParamTag* param);
QV_EXPORT u32 SlotInitTokenRemote(u32 slot, const BlkRemoteAuthTag* auth, const BlkInitTokenParamTag* param, u32 extra1,
                                  u32 extra2);
QV_EXPORT u32 SlotGetRemoteAuthParamEx(u32 handle, u32 kind, u8* buffer, u32 inLen, u32* outLen, void* extra);
QV_EXPORT u32 SlotGetRemoteAuthParam(u32 handle, u32 kind, u8* buffer, u32* outLen, void* extra);
QV_EXPORT u32 SlotChangeLabel(u32 slot, const char* label);
QV_EXPORT u32 SlotGetParam(u32 slot, void* record);
QV_EXPORT u32 SlotSetParam(u32 slot, const void* record);
QV_EXPORT u32 SlotGetParamEx(u32 slot, u32 id, u8* out, u32* length, u32 extra);
QV_EXPORT u32 SlotSetParamEx(u32 handle, u32 id, const u8* data, u32 length, u32 extra, void* further);

// Acquire, the driver's SetDrvParam, release.
u32 SlotCtxSetDrvParam(u32 slot, u32 id, const u8* data, u32 length, u32 extra);

// The raw data a hash handle keeps for signing, for SlotGetParamEx id 2.  The
// hash family defines it; until it does, every handle is unknown.
u32 SlotHashKeptData(BlkSlotCtxTag* ctx, u32 hashHandle, const u8** data, u32* length);
