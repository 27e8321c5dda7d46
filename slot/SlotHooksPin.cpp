// The UI-driven PIN hooks: ask for a PIN (or a finger) and verify it, ask
// for the old and new PIN and change it.  Plain PINs live only in the UI
// fields and the encoded buffers here, and both are wiped on every path.
#include <cstring>

#include "common/QvCommon.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotCtx.h"
#include "slot/SlotHooks.h"
#include "slot/SlotPin.h"
#include "slot/SlotResult.h"
#include "slot/SlotUi.h"
#include "slot/TokenDrvReg.h"
#include "slot/ui/QvUiRequest.h"

namespace {

constexpr u32 kFingerRetry = 0xE06163CF;  // the card read no matching finger yet

// A UI PIN field on the stack, wiped on every way out.
struct PinField {
    u8 f[kUiPinFieldSize];
    PinField() { memset(f, 0, sizeof f); }
    ~PinField() { QvMemSafeClear(f, sizeof f); }
    PinField(const PinField&) = delete;
    PinField& operator=(const PinField&) = delete;
};

// A PIN in the card's form, wiped on every way out.
struct EncodedPin {
    u8 v[QV_TOKEN_PINVALUE_SIZE];
    u32 len = 0;
    EncodedPin() { memset(v, 0, sizeof v); }
    ~EncodedPin() { QvMemSafeClear(v, sizeof v); }
    EncodedPin(const EncodedPin&) = delete;
    EncodedPin& operator=(const EncodedPin&) = delete;
};

u32 EncodeField(BlkSlotCtxTag* ctx, u32 slot, u32* type, const u8* field, EncodedPin* out)
{
    out->len = sizeof out->v;
    return SlotOp(ctx->ops.EncodePin, slot, type, field, SlotPinFieldLength(field), out->v, &out->len);
}

// The finger is read by the token itself: each round asks it once more,
// until it answers something other than "no match yet" or runs out of tries.
u32 VerifyFinger(u32 handle, u32 pinType)
{
    const BlkProductCfgTag* cfg = nullptr;
    if (TokenDrvGetProductConfig(&cfg) != 0 || !cfg) return SLOT_ERR_ABSENT;
    BlkSlotCtxTag* ctx = nullptr;
    if (u32 rc = SlotCtxAcquire(SlotHandleSlotId(handle), &ctx)) return rc;
    // At least one round: without one the finger would pass unread.
    const u32 rounds = cfg->pinPromptRetries ? cfg->pinPromptRetries : 1;
    u32 rc = kFingerRetry;
    for (u32 i = 0; i < rounds; ++i) {
        rc = SlotVerifyPin(handle, pinType, nullptr, 0);
        if (rc != kFingerRetry) break;
        u32 remaining = 0;
        if (SlotGetPinInfo(handle, pinType, nullptr, &remaining, nullptr) != 0 || remaining == 0) break;
    }
    SlotCtxRelease(ctx);
    return rc;
}

}  // namespace

u32 SlotChangePinByRecords(u8 slot, u8 app, u32 pinType, u8* oldField, u8* newField)
{
    EncodedPin oldPin, newPin;
    u32 rc = 0;
    BlkSlotCtxTag* ctx = nullptr;
    if (!oldField || !newField) {
        rc = SLOT_ERR_PARAM;
    } else if ((rc = SlotCtxAcquire(slot, &ctx)) == 0) {
        // The driver may turn the type into the one its encoded form goes by.
        u32 type = pinType, newType = pinType;
        rc = EncodeField(ctx, slot, &type, oldField, &oldPin);
        if (rc == 0) rc = EncodeField(ctx, slot, &newType, newField, &newPin);
        QvMemSafeClear(oldField, kUiPinFieldSize);
        QvMemSafeClear(newField, kUiPinFieldSize);
        if (rc == 0) rc = SlotOp(ctx->ops.ChangePin, slot, app, type, oldPin.v, oldPin.len, newPin.v, newPin.len);
        SlotCtxRelease(ctx);
    }
    if (oldField) QvMemSafeClear(oldField, kUiPinFieldSize);
    if (newField) QvMemSafeClear(newField, kUiPinFieldSize);
    return rc;
}

extern "C" u32 SlotHookUiVerifyPin(u32 handle, u32 pinType, u32 mode)
{
    if (pinType == kPinFpUser || pinType == kPinFpSo) return VerifyFinger(handle, pinType);
    BlkUiContextTag uiCtx;
    if (u32 rc = SlotGetUiContext(SlotHandleSlotId(handle), SlotHandleAppIndex(handle), kUiCtxVerifyPin, &uiCtx))
        return rc;
    PinField pin;
    if (u32 rc = UiReqVerifyPin(&uiCtx, pinType, mode == 2 ? 1 : 0, pin.f)) return rc;
    return SlotVerifyPin(handle, pinType, pin.f, SlotPinFieldLength(pin.f));
}

extern "C" u32 SlotHookUiChangePin(u32 handle, u32 pinType)
{
    const u32 slot = SlotHandleSlotId(handle), app = SlotHandleAppIndex(handle);
    BlkUiContextTag uiCtx;
    if (u32 rc = SlotGetUiContext(slot, app, kUiCtxChangePin, &uiCtx)) return rc;
    PinField oldPin, newPin;
    if (u32 rc = UiReqChangePin(&uiCtx, pinType, oldPin.f, newPin.f)) return rc;
    return SlotChangePinByRecords(static_cast<u8>(slot), static_cast<u8>(app), pinType, oldPin.f, newPin.f);
}
