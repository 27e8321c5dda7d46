// PIN verification, change and unblock.  The caller's PIN is turned into the
// card's form by the driver's EncodePin, handed to the driver's PIN
// operation, and wiped; the cached PINs follow the outcome.
#include "slot/SlotPin.h"

#include "common/QvCommon.h"
#include "slot/QvDevPolicy.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotCtx.h"
#include "slot/TokenDrvReg.h"

namespace {

// An encoded PIN on the stack, wiped on every way out.
struct PinValue {
    u8 v[QV_TOKEN_PINVALUE_SIZE];
    // Holds the capacity on the way into a driver call and the number of bytes written on the way
    // out, so it has to be back at the full size before the buffer is used again.
    u32 len = sizeof v;
    PinValue() { QvMemSafeClear(v, sizeof v); }
    ~PinValue() { QvMemSafeClear(v, sizeof v); }
    PinValue(const PinValue&) = delete;
    PinValue& operator=(const PinValue&) = delete;
};

// Runs the driver's EncodePin into out. type goes by pointer and the driver may rewrite it, so
// callers pass a copy of their own and, where the operation depends on the type, go by the value
// that comes back. Resetting the length first lets the driver see the whole room even if out was
// used before.
u32 Encode(BlkSlotCtxTag* ctx, u32 slot, u32* type, const u8* pin, u32 len, PinValue* out)
{
    out->len = sizeof out->v;
    return SlotOp(ctx->ops.EncodePin, slot, type, pin, len, out->v, &out->len);
}

// Drops the cached user PIN and fingerprint value of an application.
void ClearCachedPins(BlkSlotCtxTag* ctx, u32 slot, u32 app)
{
    // Neither result is looked at: a failed clear does not change the outcome reported for the PIN
    // operation that led here.
    SlotOp(ctx->ops.CachePinClr, slot, static_cast<u8>(app), 1u);
    SlotOp(ctx->ops.CachePinClr, slot, static_cast<u8>(app), 6u);
}

// PIN types that belong to the token as a whole rather than to one of its applications.
bool DeviceLevel(u32 type) { return type == kPinDevAuth || type == kPinDevice; }

// Takes the slot and application index out of a handle according to the PIN type. For an
// application PIN, 0x00050203 gives slot 3 and application 2, and the container bits are dropped.
// For a device-level type the whole value is the slot, unmasked, so the caller must pass a bare
// slot id; 255 then stands in for the application.
void SplitHandle(u32 handle, u32 type, u32* slot, u32* app)
{
    if (DeviceLevel(type)) {
        *slot = handle;
        *app = 255;
    } else {
        *slot = handle & 0xFF;
        *app = (handle >> 8) & 0xFF;
    }
}

// Reads how the slot's PIN is entered for one operation: this code uses index 1 for verifying and
// 2 for changing. A slot without a policy record gets mode 0; a failed policy lookup is returned
// and leaves mode unset.
u32 PinEntryMode(u32 slot, u32 which, u32* mode)
{
    BlkDevPolicyTag* policy = nullptr;
    if (u32 rc = SlotGetDevPolicy(slot, &policy)) return rc;
    *mode = policy ? policy->pinEntryModes[which] : 0;
    return 0;
}

}  // namespace

QV_EXPORT u32 SlotVerifyPin(u32 handle, u32 type, const u8* pin, u32 len)
{
    u32 slot, app;
    SplitHandle(handle, type, &slot, &app);
    if (u32 rc = SlotGuardedEnter(handle, type, pin, len)) return rc;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    u32 verifyMode = 0;
    if (u32 rc = PinEntryMode(slot, 1, &verifyMode)) return rc;

    // Unknown types are turned away before the hook or the driver sees them. kPinDevice passes on
    // GM tokens only.
    switch (type) {
    case kPinUser: case kPinSo: case kPinPassOn: case kPinDevAuth: case kPinFpUser: case kPinFpSo:
    case kPinUserEncoded: case kPinSoEncoded: break;
    case kPinDevice:
        if (g->tokenType == QV_TOKEN_TYPE_GM) break;
        return SLOT_ERR_PARAM;
    default: return SLOT_ERR_PARAM;
    }
    // An installed override replaces everything below: it gets the caller's PIN unencoded, and its
    // result is returned with no cache update here. The build's own table leaves this member null,
    // so the step is normally skipped.
    if (SlotModelHooks()->pfnVerifyPinOverride)
        return SlotModelHooks()->pfnVerifyPinOverride(slot, app, type, pin, len);

    // Fingerprints take nothing from the caller, so pin and len are ignored and the driver fills
    // in the value. Only the user's value is cached. A retry answer drops that entry alone and
    // leaves a cached user PIN in place, and a success with an empty value caches nothing.
    if (type == kPinFpUser || type == kPinFpSo) {
        PinValue value;
        const u32 rc = SlotOp(g->ops.FpVerify, slot, static_cast<u8>(app), type, 1u, value.v, &value.len);
        if (type == kPinFpUser) {
            if (QvIsPinRetry(rc))
                SlotOp(g->ops.CachePinClr, slot, static_cast<u8>(app), kPinFpUser);
            else if (rc == 0 && value.len > 0)
                SlotCtxCachePin(g.ctx, app, kPinFpUser, value.v, value.len);
        }
        return rc;
    }

    // When the PIN is typed on the token, an empty PIN is a normal request and goes on to the
    // driver. Otherwise null with length 0 means log out, which ends here without a VerifyPin, and
    // only one of the two missing is a parameter error.
    if (verifyMode != kPinEntryByToken) {
        if (len == 0 && pin == nullptr) {  // log out
            ClearCachedPins(g.ctx, slot, app);
            return 0;
        }
        if (len == 0 || pin == nullptr) return SLOT_ERR_PARAM;
    }

    PinValue value;
    u32 encodedType = type;
    if (u32 rc = Encode(g.ctx, slot, &encodedType, pin, len, &value)) return rc;
    // The operation follows the type EncodePin gave back, not the one the caller passed. DevAuth
    // concerns the whole device and so takes no application index.
    const u32 rc = encodedType == kPinDevAuth
                       ? SlotOp(g->ops.DevAuth, slot, static_cast<const u8*>(value.v), value.len)
                       : SlotOp(g->ops.VerifyPin, slot, static_cast<u8>(app), encodedType,
                                static_cast<const u8*>(value.v), value.len);
    // The cache keeps the encoded bytes under kPinUserEncoded, not the caller's text. With a null
    // pin the token took the entry itself and nothing is stored. A retry answer drops both cached
    // values; other failures leave them alone.
    if (encodedType == kPinUser) {
        if (QvIsPinRetry(rc))
            ClearCachedPins(g.ctx, slot, app);
        else if (rc == 0 && pin != nullptr)
            SlotCtxCachePin(g.ctx, app, kPinUserEncoded, value.v, value.len);
    }
    return rc;
}

QV_EXPORT u32 SlotChangePin(u32 handle, u32 type, const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen)
{
    u32 slot, app;
    SplitHandle(handle, type, &slot, &app);
    if (u32 rc = SlotGuardedEnter(handle, type, oldPin, oldLen, newPin, newLen)) return rc;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    u32 changeMode = 0;
    if (u32 rc = PinEntryMode(slot, 2, &changeMode)) return rc;

    // a takes the old PIN and b the new one; both are wiped on every return below.
    PinValue a, b;
    u32 rc;
    switch (type) {
    case kPinUser: case kPinSo: case kPinDevice: case kPinUserEncoded: case kPinSoEncoded: {
        // Both PINs may be missing only when the token collects them itself.
        if (changeMode != kPinEntryByToken && (!oldPin || !oldLen || !newPin || !newLen)) return SLOT_ERR_PARAM;
        // Each Encode gets its own copy, since the first call may rewrite the type before the
        // second one needs it. Only the new PIN's resulting type goes on to ChangePin.
        u32 typeA = type, typeB = type;
        rc = Encode(g.ctx, slot, &typeA, oldPin, oldLen, &a);
        if (rc == 0) rc = Encode(g.ctx, slot, &typeB, newPin, newLen, &b);
        if (rc != 0) return rc;
        rc = SlotOp(g->ops.ChangePin, slot, static_cast<u8>(app), typeB, static_cast<const u8*>(a.v), a.len,
                    static_cast<const u8*>(b.v), b.len);
        // A user PIN changed, or whose change the card may have made (its
        // answer lost), is no longer the PIN kept.
        if ((typeB == kPinUser && (rc == 0 || QvIsAnswerLost(rc))) || QvIsPinRetry(rc))
            ClearCachedPins(g.ctx, slot, app);
        return rc;
    }
    case kPinDevAuth: {
        // The device authentication key is replaced without presenting the old one, so passing an
        // old value is an error. The new one must be 1 to 36 bytes: 36 passes, 37 is refused.
        if (oldPin || oldLen || !newPin || newLen < 1 || newLen > 36) return SLOT_ERR_PARAM;
        u32 typeB = kPinDevAuth;
        rc = Encode(g.ctx, slot, &typeB, newPin, newLen, &b);
        if (rc == 0) rc = SlotOp(g->ops.ChangeDevAuthKey, slot, static_cast<const u8*>(b.v), b.len, 0u);
        if (QvIsPinRetry(rc)) ClearCachedPins(g.ctx, slot, app);
        return rc;
    }
    default: return SLOT_ERR_PARAM;
    }
}

// Sets a new user PIN on the authority of the SO PIN. plain selects the type for both PINs
// together, so one cannot be plain while the other is already encoded. Unlike verify and change,
// there is no exception for entry on the token: both must be given.
QV_EXPORT u32 SlotUnblockPinEx(u32 handle, u32 plain, const u8* soPin, u32 soLen, const u8* newPin, u32 newLen)
{
    if (u32 rc = SlotGuardedEnter(handle, plain, soPin, soLen, newPin, newLen)) return rc;
    const u32 slot = handle & 0xFF, app = (handle >> 8) & 0xFF;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (!soLen || !soPin || !newLen || !newPin) return SLOT_ERR_PARAM;

    PinValue a, b;
    u32 typeA = plain ? kPinSo : kPinSoEncoded, typeB = plain ? kPinUser : kPinUserEncoded;
    if (u32 rc = Encode(g.ctx, slot, &typeA, soPin, soLen, &a)) return rc;
    if (u32 rc = Encode(g.ctx, slot, &typeB, newPin, newLen, &b)) return rc;
    const u32 rc = SlotOp(g->ops.UnblockPin, slot, static_cast<u8>(app), static_cast<const u8*>(a.v), a.len,
                          static_cast<const u8*>(b.v), b.len);
    // After a success, or a lost answer that may hide one, the cached user PIN may no longer match
    // the card. Other failures keep the cache.
    if (rc == 0 || QvIsAnswerLost(rc)) ClearCachedPins(g.ctx, slot, app);
    return rc;
}

QV_EXPORT u32 SlotUnblockPin(u32 handle, const u8* soPin, u32 soLen, const u8* newPin, u32 newLen)
{
    return SlotUnblockPinEx(handle, 1, soPin, soLen, newPin, newLen);
}

QV_EXPORT u32 SlotUnblockPinRemote(u32 handle, const BlkRemoteAuthTag* auth, u32 plain, const u8* newPin, u32 newLen,
                                   void* extra)
{
    if (u32 rc = SlotGuardedEnter(handle, auth, plain, newPin, newLen, extra)) return rc;
    const u32 slot = handle & 0xFF, app = (handle >> 8) & 0xFF;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (!newPin || !auth || !newLen) return SLOT_ERR_PARAM;

    const BlkProductCfgTag* cfg = nullptr;
    u32 rc;
    // Kind 1 needs dataA only and sends no first PIN. The new PIN skips Encode, so its length is
    // held to the product's userPinMax here, and plain has no effect.
    if (auth->kind == 1) {
        if (!auth->dataA) return SLOT_ERR_PARAM;
        if ((rc = TokenDrvGetProductConfig(&cfg))) return rc;
        if (newLen > cfg->userPinMax) return SLOT_ERR_PARAM;
        // The new PIN travels to the driver as given: it enciphers it for the
        // remote authority itself.
        rc = SlotOp(g->ops.UnblockPinRemote, slot, static_cast<u8>(app), auth, static_cast<const u8*>(nullptr), 0u,
                    newPin, newLen);
    } else if (auth->kind == 0) {
        if (!auth->dataA || !auth->dataB) return SLOT_ERR_PARAM;
        if ((rc = TokenDrvGetProductConfig(&cfg))) return rc;
        PinValue a, b;
        u32 typeA = kPinUser, typeB = plain ? kPinUser : kPinUserEncoded;
        // Kind 0 sends the product's default user PIN, encoded, as the first value and the
        // caller's new PIN as the second.
        if ((rc = Encode(g.ctx, slot, &typeA, cfg->defaultUserPin.data, cfg->defaultUserPin.length, &a))) return rc;
        if ((rc = Encode(g.ctx, slot, &typeB, newPin, newLen, &b))) return rc;
        rc = SlotOp(g->ops.UnblockPinRemote, slot, static_cast<u8>(app), auth, static_cast<const u8*>(a.v), a.len,
                    static_cast<const u8*>(b.v), b.len);
    } else {
        return SLOT_ERR_PARAM;
    }
    if (rc == 0) ClearCachedPins(g.ctx, slot, app);
    return rc;
}

QV_EXPORT u32 SlotGetPinInfo(u32 handle, u32 type, u32* maxTries, u32* remaining, u32* isDefault)
{
    if (u32 rc = SlotGuardedEnter(handle, type, maxTries, remaining, isDefault)) return rc;
    const u32 slot = handle & 0xFF, app = (handle >> 8) & 0xFF;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    // The kPinInfoFromCard bit is masked off only to check the type; the driver still receives
    // type with the bit in it.
    switch (type & ~kPinInfoFromCard) {
    case kPinUser: case kPinSo: case kPinDevice: case kPinFpUser: case kPinFpSo: break;
    default: return SLOT_ERR_PARAM;
    }
    // Read into locals so that the caller's outputs, each of which may be null, stay untouched on
    // failure.
    u32 m = 0, r = 0, d = 0;
    // A card that forgot the login may refuse an application's PIN
    // information as it refuses any other read.
    const auto read = [&] { return SlotOp(g->ops.GetPinInfo, slot, static_cast<u8>(app), type, &m, &r, &d); };
    // The device PIN belongs to no application, so its information is read directly, without the
    // login handling.
    const u32 rc = (type & ~kPinInfoFromCard) == kPinDevice ? read() : SlotWithLogin(slot, app, read);
    if (rc) return rc;
    if (maxTries) *maxTries = m;
    if (remaining) *remaining = r;
    if (isDefault) *isDefault = d;
    return 0;
}

// Acts on one application of the slot: handle 0x0203 reaches application 2 on slot 3.
QV_EXPORT u32 SlotClearSecureState(u32 handle)
{
    if (u32 rc = SlotGuardedEnter(handle)) return rc;
    const u32 slot = handle & 0xFF;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    return SlotOp(g->ops.ClearSecureState, slot, static_cast<u8>((handle >> 8) & 0xFF));
}
