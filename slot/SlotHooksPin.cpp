// The UI-driven PIN hooks: ask for a PIN (or a finger) and verify it, ask
// for the old and new PIN and change it.  Plain PINs live only in the UI
// fields and the encoded buffers here, and both are wiped on every path.
#include <cstring>

#include "common/QvCommon.h"
#include "slot/QvPinProtect.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotCtx.h"
#include "slot/SlotHooks.h"
#include "slot/SlotPin.h"
#include "slot/SlotUi.h"
#include "slot/TokenDrvReg.h"
#include "slot/ui/QvUiRequest.h"

namespace {

// A UI PIN field on the stack, wiped on every way out.
struct PinField {
    u8 f[kUiPinFieldSize];
    PinField() { memset(f, 0, sizeof f); }
    ~PinField() { QvMemSafeClear(f, sizeof f); }
    // Copying is ruled out so that no second plain PIN comes into being outside the field that
    // gets wiped.
    PinField(const PinField&) = delete;
    PinField& operator=(const PinField&) = delete;
};

// The finger is read by the token itself: each round asks it once more,
// until it answers something other than "no match yet" or runs out of tries.
u32 VerifyFinger(u32 handle, u32 pinType)
{
    const BlkProductCfgTag* cfg = nullptr;
    if (TokenDrvGetProductConfig(&cfg) != 0 || !cfg) return QV_ERR_INVALID_DATA;
    BlkSlotCtxTag* ctx = nullptr;
    // The reference is held across all rounds and given back once after the loop, so the loop must
    // leave by break, not by return.
    if (u32 rc = SlotCtxAcquire(SlotHandleSlotId(handle), &ctx)) return rc;
    // At least one round: without one the finger would pass unread.
    const u32 rounds = cfg->pinPromptRetries ? cfg->pinPromptRetries : 1;
    u32 rc = QV_SW_FP_NO_MATCH;
    for (u32 i = 0; i < rounds; ++i) {
        // A null PIN of length 0 goes down because the host has no value to pass. With
        // pinPromptRetries at 3 this runs at most three times; at 0 it runs once.
        rc = SlotVerifyPin(handle, pinType, nullptr, 0);
        if (rc != QV_SW_FP_NO_MATCH) break;
        u32 remaining = 0;
        // A failed query ends the rounds just as an exhausted counter does. rc still holds the
        // no-match answer, so the caller sees that and not the query's error.
        if (SlotGetPinInfo(handle, pinType, nullptr, &remaining, nullptr) != 0 || remaining == 0) break;
    }
    SlotCtxRelease(ctx);
    return rc;
}

// Asks for the old and the new PIN with the dialog of that request number,
// then changes the PIN of type changeType.
u32 ChangeThroughDialog(u32 handle, u32 dialogType, u32 request, u32 changeType)
{
    const u32 slot = SlotHandleSlotId(handle), app = SlotHandleAppIndex(handle);
    BlkUiContextTag uiCtx;
    if (u32 rc = SlotGetUiContext(slot, app, request, &uiCtx)) return rc;
    PinField oldPin, newPin;
    // The request number picks both the UI context above and the dialog here, so the two stay in
    // step. dialogType may carry flag bits that the change itself must not see, hence the separate
    // changeType.
    const u32 rc = request == kUiCtxChangeDefaultPin ? UiReqChangePinEx(&uiCtx, dialogType, oldPin.f, newPin.f)
                                                     : UiReqChangePin(&uiCtx, dialogType, oldPin.f, newPin.f);
    if (rc) return rc;
    return SlotChangePinByRecords(static_cast<u8>(slot), static_cast<u8>(app), changeType, oldPin.f, newPin.f);
}

}  // namespace

SlotEncodedPin::SlotEncodedPin() { memset(v, 0, sizeof v); }
SlotEncodedPin::~SlotEncodedPin() { QvMemSafeClear(v, sizeof v); }

u32 SlotEncodePinField(BlkSlotCtxTag* ctx, u32 slot, u32* type, const u8* field, SlotEncodedPin* out)
{
    // len goes in as the room in v and comes back as the encoded length, so it has to be set again
    // before each encoding.
    out->len = sizeof out->v;
    return SlotOp(ctx->ops.EncodePin, slot, type, field, SlotPinFieldLength(field), out->v, &out->len);
}

u32 SlotChangePinByRecords(u8 slot, u8 app, u32 pinType, u8* oldField, u8* newField)
{
    SlotEncodedPin oldPin, newPin;
    u32 rc = 0;
    BlkSlotCtxTag* ctx = nullptr;
    // One null field is enough to refuse the change, yet the other field, if given, is still wiped
    // at the end.
    if (!oldField || !newField) {
        rc = SLOT_ERR_PARAM;
    } else if ((rc = SlotCtxAcquire(slot, &ctx)) == 0) {
        // The driver may turn the type into the one its encoded form goes by.
        u32 type = pinType, newType = pinType;
        // Each encoding gets its own copy of the type, since the driver may rewrite it. The change
        // below goes by the type that came back with the old PIN; newType is dropped.
        rc = SlotEncodePinField(ctx, slot, &type, oldField, &oldPin);
        if (rc == 0) rc = SlotEncodePinField(ctx, slot, &newType, newField, &newPin);
        // The plain fields go before the card is asked, so they don't stay in memory during the
        // exchange. The wipes at the end serve the paths that never get here: a null field or a
        // context that could not be acquired.
        QvMemSafeClear(oldField, kUiPinFieldSize);
        QvMemSafeClear(newField, kUiPinFieldSize);
        if (rc == 0) rc = SlotOp(ctx->ops.ChangePin, slot, app, type, oldPin.v, oldPin.len, newPin.v, newPin.len);
        SlotCtxRelease(ctx);
    }
    if (oldField) QvMemSafeClear(oldField, kUiPinFieldSize);
    if (newField) QvMemSafeClear(newField, kUiPinFieldSize);
    return rc;
}

u32 SlotHookUiVerifyPinPlain(u32 handle, u32 pinType, u32 mode)
{
    BlkUiContextTag uiCtx;
    if (u32 rc = SlotGetUiContext(SlotHandleSlotId(handle), SlotHandleAppIndex(handle), kUiCtxVerifyPin, &uiCtx))
        return rc;
    PinField pin;
    if (u32 rc = UiReqVerifyPin(&uiCtx, pinType, mode == 2 ? 1 : 0, pin.f)) return rc;
    return SlotVerifyPin(handle, pinType, pin.f, SlotPinFieldLength(pin.f));
}

extern "C" u32 SlotHookUiVerifyPin(u32 handle, u32 pinType, u32 mode)
{
    if (pinType == kPinFpUser || pinType == kPinFpSo) return VerifyFinger(handle, pinType);
    return SlotHookUiVerifyPinPlain(handle, pinType, mode);
}

extern "C" u32 SlotHookUiChangePin(u32 handle, u32 pinType)
{
    return ChangeThroughDialog(handle, pinType, kUiCtxChangePin, pinType);
}

u32 SlotHookUiChangePinUser(u32 handle, u32 pinType)
{
    u32 isDefault = 0;
    if (u32 rc = SlotGetPinInfo(handle, pinType, nullptr, nullptr, &isDefault)) return rc;
    // The whole type is compared here, so a type with kPinTypeOfferDefault set gets the ordinary
    // dialog.
    const bool offerDefault = isDefault == 1 && pinType == kPinUser;
    return ChangeThroughDialog(handle, pinType, offerDefault ? kUiCtxChangeDefaultPin : kUiCtxChangePin, pinType);
}

u32 SlotHookUiChangePinAuto(u32 handle, u32 pinType)
{
    // The low byte alone decides, which lets kPinUser combined with 0x8000 through. The dialog
    // receives the type with its flags, the change plain kPinUser.
    if ((pinType & 0xFF) != kPinUser) return SLOT_ERR_PARAM;
    u32 isDefault = 0;
    if (u32 rc = SlotGetPinInfo(handle, kPinUser, nullptr, nullptr, &isDefault)) return rc;
    const bool offerDefault = isDefault == 1 && (pinType & kPinTypeOfferDefault) != 0;
    return ChangeThroughDialog(handle, pinType, offerDefault ? kUiCtxChangeDefaultPin : kUiCtxChangePin, kPinUser);
}

u32 SlotHookVerifyEmptyPin(u32 handle, u32 pinType)
{
    // A real pointer with length 0 states an empty PIN, unlike the null pointer VerifyFinger
    // passes.
    static const u8 kEmpty[1] = {0};
    return SlotVerifyPin(handle, pinType, kEmpty, 0);
}

u32 SlotHookChangeEmptyPins(u32 handle, u32 pinType)
{
    static const u8 kEmpty[1] = {0};
    return SlotChangePin(handle, pinType, kEmpty, 0, kEmpty, 0);
}

u32 SlotHookCheckCachedPin(u32 slot, u32 app, u32 pinType, const u8* pin, u32 length)
{
    BlkSlotCtxTag* ctx = nullptr;
    // This context comes without lock or reference: the caller must already hold the slot, and no
    // return below has anything to release.
    if (u32 rc = SlotHookGetSlotCtx(static_cast<u8>(slot), &ctx)) return rc;
    const BlkProductCfgTag* cfg = nullptr;
    if (TokenDrvGetProductConfig(&cfg) != 0 || !cfg) return QV_ERR_INVALID_DATA;
    u8 param[QV_TOKEN_PARAMEX_SIZE];
    memset(param, 0, sizeof param);
    if (u32 rc = SlotOp(ctx->ops.GetParamEx, slot, param)) return rc;

    SlotEncodedPin given;
    u32 type = pinType;
    // Keeps the reason the cache gave no usable PIN. It is returned when the call brings no PIN;
    // otherwise a cache failure merely leads on to the card.
    u32 cacheOutcome = 0;
    u32 cacheOn = 0;
    // Copied bytewise because offset 28 of a byte array need not be aligned for a u32.
    memcpy(&cacheOn, param + kParamExPinCacheOn, sizeof cacheOn);
    if (cacheOn) {
        // The same value as the cache holds needs no trip to the card.
        BlkCachedPinRecTag cached;
        memset(&cached, 0, sizeof cached);
        SlotEncodedPin plain;
        cacheOutcome = SlotOp(ctx->ops.CachePinGet, slot, static_cast<u8>(0), pinType, cfg->pinCacheMode,
                              reinterpret_cast<BlkCachedPinTag*>(&cached));
        if (cacheOutcome == 0 && cached.length == 0) cacheOutcome = SLOT_ERR_NO_LOGIN;
        // The length must be bounded before the decryption reads that many bytes of cached.value.
        if (cacheOutcome == 0 && cached.length > sizeof cached.value) cacheOutcome = SLOT_ERR_OUTPUT_SMALL;
        if (cacheOutcome == 0) {
            plain.len = sizeof plain.v;
            cacheOutcome = P11PinProtectDecrypt(slot, cached.value, cached.length, plain.v, &plain.len);
            if (cacheOutcome == 0 && (plain.len == 0 || plain.len > sizeof plain.v)) cacheOutcome = SLOT_ERR_NO_LOGIN;
        }
        QvMemSafeClear(&cached, sizeof cached);
        if (cacheOutcome == 0 && pin && length) {
            given.len = sizeof given.v;
            // Encoded forms are compared, since that is what gets cached after a successful
            // verification. Checking the lengths first keeps memcmp within both values.
            if (SlotOp(ctx->ops.EncodePin, slot, &type, pin, length, given.v, &given.len) == 0 &&
                given.len == plain.len && memcmp(given.v, plain.v, plain.len) == 0)
                return 0;
            // The trial encoding may have changed the type, so the real one below starts again
            // from the caller's.
            type = pinType;
        }
    }

    // No PIN and no length means a query, not a verification: both user entries are dropped and
    // the cache's outcome is the answer, 0 if the cache is off.
    if (!pin && length == 0) {
        SlotOp(ctx->ops.CachePinClr, slot, static_cast<u8>(app), kPinUser);
        SlotOp(ctx->ops.CachePinClr, slot, static_cast<u8>(app), kPinFpUser);
        return cacheOutcome;
    }
    if (!pin || length == 0) return SLOT_ERR_PARAM;

    given.len = sizeof given.v;
    if (u32 rc = SlotOp(ctx->ops.EncodePin, slot, &type, pin, length, given.v, &given.len)) return rc;
    const u32 rc = type == kPinDevAuth ? SlotOp(ctx->ops.DevAuth, slot, static_cast<const u8*>(given.v), given.len)
                                       : SlotOp(ctx->ops.VerifyPin, slot, static_cast<u8>(app), type,
                                                static_cast<const u8*>(given.v), given.len);
    if (pinType == kPinUser) {
        // Just a wrong-PIN answer drops the cached entries, for PIN and finger alike; other
        // failures leave them in place.
        if (QvIsPinRetry(rc)) {
            SlotOp(ctx->ops.CachePinClr, slot, static_cast<u8>(app), kPinUser);
            SlotOp(ctx->ops.CachePinClr, slot, static_cast<u8>(app), kPinFpUser);
        } else if (rc == 0) {
            SlotCtxCachePin(ctx, app, kPinUserEncoded, given.v, given.len);
        }
    }
    return rc;
}
