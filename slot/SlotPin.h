// PIN verification, change and unblock, and the cached PINs of the Slot
// layer.
#pragma once
#include <cstddef>

#include "common/QvErrors.h"
#include "common/QvTypes.h"
#include "slot/QvTokenFunList.h"
#include "slot/SlotApi.h"

struct BlkSlotCtxTag;

// PIN types passed by callers and to the drivers.
constexpr u32 kPinUser = 1;
constexpr u32 kPinSo = 2;
constexpr u32 kPinPassOn = 3;
constexpr u32 kPinDevAuth = 4;
constexpr u32 kPinDevice = 5;
constexpr u32 kPinFpUser = 6;
constexpr u32 kPinFpSo = 7;
constexpr u32 kPinUserEncoded = 17;
constexpr u32 kPinSoEncoded = 18;
// Added to a PIN type, asks GetPinInfo (and SlotGetPinInfo) for the card's
// own count of tries rather than the copy the user's processes share, which
// does not see the tries another user or another machine spent.
constexpr u32 kPinInfoFromCard = 0x100;

// A cached PIN as the Slot layer hands it to the driver's CachePinSet and
// gets it back from CachePinGet: the card-form PIN under the PIN-protection
// cipher (keyed by the slot id) and its deadline.
struct BlkCachedPinRecTag {
    u32 length;     // of the protected value
    u8 value[64];   // protected value
    u32 deadline;   // monotonic seconds; 0 never expires
};
static_assert(sizeof(BlkCachedPinRecTag) == sizeof(BlkCachedPinTag), "a cached PIN record is 72 bytes");
static_assert(offsetof(BlkCachedPinRecTag, value) == 4, "BlkCachedPinRecTag layout");
static_assert(offsetof(BlkCachedPinRecTag, deadline) == 68, "BlkCachedPinRecTag layout");

// Customer whose cached PIN always lives in the token cache shared by all
// processes.
constexpr u32 kCustomerSharedPinCache = 0x5A51424B;

QV_EXPORT u32 SlotVerifyPin(u32 handle, u32 pinType, const u8* pin, u32 length);
QV_EXPORT u32 SlotChangePin(u32 handle, u32 pinType, const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen);
QV_EXPORT u32 SlotUnblockPinEx(u32 handle, u32 plain, const u8* soPin, u32 soLen, const u8* newPin, u32 newLen);
QV_EXPORT u32 SlotUnblockPin(u32 handle, const u8* soPin, u32 soLen, const u8* newPin, u32 newLen);
QV_EXPORT u32 SlotUnblockPinRemote(u32 handle, const BlkRemoteAuthTag* auth, u32 plain, const u8* newPin, u32 newLen,
                                   void* extra);
QV_EXPORT u32 SlotGetPinInfo(u32 handle, u32 pinType, u32* maxTries, u32* remaining, u32* isDefault);
QV_EXPORT u32 SlotClearSecureState(u32 handle);

QV_EXPORT u32 SlotCachePinSetEx(u32 handle, u32 form, const u8* pin, u32 length);
QV_EXPORT u32 SlotCachePinSet(u32 handle, const u8* pin, u32 length);
QV_EXPORT u32 SlotCachePinVerifyEx(u32 handle, u32 flags);
QV_EXPORT u32 SlotCachePinVerify(u32 handle);
QV_EXPORT u32 SlotCachePinClr(u32 handle);

// The cache writer used with an acquired context: types 1 (plain user PIN),
// 6 (fingerprint value) and 17 (card-form user PIN, stored as type 1).
u32 SlotCtxCachePin(BlkSlotCtxTag* ctx, u32 app, u32 pinType, const u8* value, u32 length);

// The card keeps one login per application for every process on the machine,
// so another user's last process closing the application logs this process
// out too.  When a command on the application's private objects, files or
// keys was refused for want of a login (refused, the card's answer) and this
// process has the user's PIN cached (the PIN-cache setting allows it), the
// login is proved again from the cache: 0 when the caller may send its
// command once more.  Otherwise what the caller answers: the proof's own
// failure where it failed on its way at the device or the card (the token
// pulled during it, a device error, a bad answer to the count of tries):
// the login stays, and the caller is told why nothing was done; else the
// card's refusal (where no kept PIN proves the login any more, the login
// is over).  A cached PIN the card
// refuses is dropped, so it never costs the user a second try.
u32 SlotReproveAfterLogout(u32 refused, u32 slot, u32 app);

// Runs op, a driver operation on application app of the slot, and once more
// when SlotReproveAfterLogout proved the login it lacked.
template <typename Op>
u32 SlotWithLogin(u32 slot, u32 app, Op op)
{
    const u32 rc = op();
    if (rc != QV_SW_NOT_VERIFIED) return rc;
    const u32 proved = SlotReproveAfterLogout(rc, slot, app);
    return proved == 0 ? op() : proved;
}
