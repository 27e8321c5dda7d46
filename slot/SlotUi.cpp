// The Slot UI functions.  Each asks the driver for the slot's dialog context,
// hands it to a UI request, and acts on the answer with the slot taken again
// for the card commands; the slot is never held while a dialog is showing.
#include "slot/SlotUi.h"

#include <cstdio>
#include <cstring>

#include "common/QvCommon.h"
#include "slot/QvDevSlot.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotCtx.h"
#include "slot/SlotFp.h"
#include "slot/SlotHooks.h"
#include "slot/SlotLib.h"
#include "slot/SlotPin.h"
#include "slot/SlotTokenInfo.h"
#include "slot/TokenDrvReg.h"
#include "slot/ui/QvUiRequest.h"

namespace {
// The answer of SlotUiSelToken when the dialog's choice matches none of the tokens.
constexpr u32 kErrGeneric = 0xE0FFFFFF;

// A refusal with no tries left does not count as a wrong PIN, so SlotUiVerifyPin returns it
// instead of offering another attempt.
bool WrongPin(u32 rc) { return QvIsPinRetry(rc) && QvPinTriesLeft(rc) != 0; }

// A zeroed buffer that wipes itself when it goes out of scope, so typed PINs do not stay on the
// stack after an early return. It cannot be copied, which keeps the text in one place.
template <size_t N>
struct Wiped {
    u8 b[N];
    Wiped() { memset(b, 0, N); }
    ~Wiped() { QvMemSafeClear(b, N); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
};
using PinField = Wiped<kUiPinFieldSize>;
using LabelField = Wiped<kUiLabelFieldSize>;

// Copies a PIN field's text into the caller's buffer (no NUL).
u32 HandOutPin(const u8* field, u8* out, u32* length)
{
    const u32 n = SlotPinFieldLength(field);
    // On entry *length is the room the caller has. When the PIN does not fit, nothing is written
    // and *length stays as it was.
    if (n > *length) return SLOT_ERR_OUTPUT_SMALL;
    memcpy(out, field, n);
    *length = n;
    return 0;
}

// One candidate of SlotUiSelToken: its texts copied by their lengths, since
// the token's fields are not terminated when they are full.
struct Candidate {
    u32 slotId;
    char serial[33];
    char label[33];
};

void CopyText(char (&dst)[33], const u8* src, u32 len)
{
    // A length of 40 is cut to 32, which leaves dst[32] for the terminator.
    if (len > 32) len = 32;
    memcpy(dst, src, len);
    dst[len] = 0;
}

int FormatLine(const Candidate& c, char* out, size_t size)
{
    // The result is the length the full line would have, or negative on failure, so callers that
    // store the line must check it.
    return snprintf(out, size, kUiTokenLineFormat, c.serial, c.label);
}

// Adds up to 76 bytes, enough for the longest serial and label that CopyText lets through.
constexpr size_t kLineMax = 4 + 32 + 7 + 32 + 1;  // "SN: " serial " Name: " label NUL

// A message about a token names it as the token's PIN dialog does.  A
// context without a text (a message after a PIN check has none; a driver
// may describe the token for its PIN dialogs only) takes the PIN dialog's.
void NameAsThePinDialog(u32 slotId, BlkUiContextTag* ctx)
{
    // Slot 0 means the message is about no token, and a text already present is never replaced.
    if (slotId == 0 || ctx->textLength != 0) return;
    BlkUiContextTag named;
    // A failure is not passed on: the message is then shown without a token name rather than not
    // at all.
    if (SlotGetUiContextDefault(slotId, kUiCtxVerifyPin, &named) != 0) return;
    ctx->slotId = slotId;
    ctx->textLength = named.textLength;
    memcpy(ctx->text, named.text, sizeof ctx->text);
}

}  // namespace

u32 SlotGetUiContext(u32 slotId, u32 app, u32 request, BlkUiContextTag* out)
{
    if (!out) return SLOT_ERR_PARAM;
    // Cleared before the slot is taken, so the caller has an empty context, not stray bytes, if
    // acquiring the slot fails.
    memset(out, 0, sizeof *out);
    SlotCtxGuard g(slotId);
    if (g.rc) return g.rc;
    return SlotOp(g->ops.UiGetContext, slotId, static_cast<u8>(app), request, out);
}

u32 SlotGetUiContextDefault(u32 slotId, u32 request, BlkUiContextTag* out)
{
    // Asks for application 0, for requests that concern the token as a whole.
    return SlotGetUiContext(slotId, 0, request, out);
}

QV_EXPORT u32 SlotUiGetPin(u32 handle, u32 pinType, u32 mode, u8* pin, u32* length, void* reserved)
{
    if (u32 rc = SlotGuardedEnter(handle, pinType, mode, pin, length, reserved)) return rc;
    if (!pin || !length || (pinType != kPinUser && pinType != kPinSo)) return SLOT_ERR_PARAM;
    BlkUiContextTag ctx;
    // Mode 1 asks for a new PIN; every other value asks for the existing one, and only then does
    // pinType reach the dialog.
    const u32 request = mode == 1 ? kUiCtxNewPin : kUiCtxVerifyPin;
    // The guard inside SlotGetUiContext is gone when it returns, which is what leaves the slot
    // free while the dialog shows.
    if (u32 rc = SlotGetUiContext(SlotHandleSlotId(handle), SlotHandleAppIndex(handle), request, &ctx)) return rc;
    PinField field;
    const u32 rc = mode == 1 ? UiReqNewPin(&ctx, field.b) : UiReqVerifyPin(&ctx, pinType, 0, field.b);
    if (rc) return rc;
    return HandOutPin(field.b, pin, length);
}

QV_EXPORT u32 SlotUiGetRemoteUnblockPin(u32 handle, u8* pin, u32* pinLength, u8* data, u32* dataLength,
                                        void* reserved)
{
    if (u32 rc = SlotGuardedEnter(handle, pin, pinLength, data, dataLength, reserved)) return rc;
    if (!pin || !pinLength || !data || !dataLength) return SLOT_ERR_PARAM;
    BlkUiContextTag ctx;
    if (u32 rc = SlotGetUiContext(SlotHandleSlotId(handle), SlotHandleAppIndex(handle), kUiCtxRemoteUnblock, &ctx))
        return rc;
    PinField field;
    if (u32 rc = UiReqRemoteUnblock(&ctx, field.b, data, dataLength)) return rc;
    // The room for the PIN is checked only now, so a short buffer is reported after the user has
    // already typed.
    return HandOutPin(field.b, pin, pinLength);
}

QV_EXPORT u32 SlotUiUnblockPin(u32 handle, void* hookArg)
{
    if (u32 rc = SlotGuardedEnter(handle, hookArg)) return rc;
    const u32 slot = SlotHandleSlotId(handle);
    BlkUiContextTag ctx;
    if (u32 rc = SlotGetUiContext(slot, SlotHandleAppIndex(handle), kUiCtxUnblockPin, &ctx)) return rc;
    PinField soPin, userPin;
    if (u32 rc = UiReqUnblockPin(&ctx, soPin.b, userPin.b)) return rc;

    // The slot was free during the dialog, so the context must be acquired afresh; nothing from
    // before may be assumed to hold.
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    SlotEncodedPin so, user;
    u32 soType = kPinSo, userType = kPinUser;
    u32 rc = SlotEncodePinField(g.ctx, slot, &soType, soPin.b, &so);
    if (rc == 0) rc = SlotEncodePinField(g.ctx, slot, &userType, userPin.b, &user);
    // The typed texts are wiped as soon as the encoded forms exist, before the card command and
    // also when encoding failed.
    QvMemSafeClear(soPin.b, sizeof soPin.b);
    QvMemSafeClear(userPin.b, sizeof userPin.b);
    if (rc) return rc;
    // Called with g still held, so that the slot is not given up between encoding the PINs and
    // using them.
    return SlotUnblockPinEx(handle, 0, so.v, so.len, user.v, user.len);
}

QV_EXPORT u32 SlotUiChangePin(u32 handle, u32 pinType, void* hookArg)
{
    u32 rc = SlotGuardedEnter(handle, pinType, hookArg);
    if (rc == 0) {
        if (!SlotModelHooks()->pfnUiChangePin) return QV_ERR_INVALID_DATA;
        // The hook runs the whole change, dialog included, and no guard is held here while it
        // does.
        rc = SlotModelHooks()->pfnUiChangePin(handle, pinType);
        if (rc == 0) {
            // The cached user PIN is the old one after a successful change and would be refused at
            // its next use.
            if (pinType == kPinUser) SlotCachePinClr(handle);
            return 0;
        }
    }
    // A refused old PIN leaves no cached copy that would be refused again.
    if (QvIsPinRetry(rc)) SlotCachePinClr(handle);
    return rc;
}

QV_EXPORT u32 SlotUiChangeLabel(u32 slotId, void* hookArg)
{
    if (u32 rc = SlotGuardedEnter(slotId, hookArg)) return rc;
    u32 tokenType = 0;
    BlkUiContextTag ctx;
    {
        SlotCtxGuard g(slotId);
        if (g.rc) return g.rc;
        // Copied out because the context may not be used once this guard ends.
        tokenType = g->tokenType;
        // Takes the slot a second time inside the guard above, so this relies on one thread being
        // able to enter a slot it already holds.
        if (u32 rc = SlotGetUiContextDefault(slotId, kUiCtxChangeLabel, &ctx)) return rc;
    }  // the dialog runs with the slot free

    LabelField label;
    PinField pin;
    SlotEncodedPin encoded;
    // Only on a FAT token does the dialog ask for the user PIN too, which is verified before the
    // label is written.
    const bool withPin = tokenType == QV_TOKEN_TYPE_FAT;
    if (u32 rc = withPin ? UiReqChangeLabelWithPin(&ctx, pin.b, label.b) : UiReqChangeLabel(&ctx, label.b))
        return rc;
    SlotCtxGuard g(slotId);
    if (g.rc) return g.rc;
    if (withPin) {
        u32 type = kPinUser;
        u32 rc = SlotEncodePinField(g.ctx, slotId, &type, pin.b, &encoded);
        QvMemSafeClear(pin.b, sizeof pin.b);
        // Verified under the same guard as the label change below, since releasing the slot in
        // between would separate the change from the login it needs.
        if (rc == 0) rc = SlotOp(g->ops.VerifyPin, slotId, static_cast<u8>(0), kPinUser, encoded.v, encoded.len);
        if (rc) return rc;
    }
    // The label goes to the driver by its length, bounded by kUiLabelMax, and not as a terminated
    // string.
    const u32 rc = SlotOp(g->ops.ChangeLabel, slotId, reinterpret_cast<const char*>(label.b),
                          SlotUiFieldLength(label.b, kUiLabelMax));
    if (rc) return rc;
    SlotOp(g->ops.SetEvent, slotId, SLOT_EVENT_DATA_CHANGED);
    return 0;
}

// Serves two kinds of call. With an ordinary code, value and data are shown as given. With
// SLOT_ERR_UI_PROMPT, data is a prompt record that says which token and dialog mode to use.
QV_EXPORT u32 SlotUiPrompt(u32 code, u32 value, const void* data, u32 length)
{
    if (u32 rc = SlotGuardedEnter(code, value, data, length)) return rc;
    BlkUiContextTag ctx;
    memset(&ctx, 0, sizeof ctx);
    BlkUiMessageTag msg;
    memset(&msg, 0, sizeof msg);
    msg.code = code;
    msg.value = value;
    const void* shown = data;
    u32 shownLen = length;
    if (code == SLOT_ERR_UI_PROMPT) {
        if (!data || length < sizeof(BlkUiPromptInputTag)) return SLOT_ERR_PARAM;
        BlkUiPromptInputTag in;
        // Copied to a local record because data is an untyped pointer that need not be aligned.
        memcpy(&in, data, sizeof in);
        // For a message about a token, the record's own code, value and extra data take the place
        // of the outer ones.
        if (in.kind == kUiPromptAboutToken) {
            if (u32 rc = SlotGetUiContextDefault(in.slotId, kUiCtxMessage, &ctx)) return rc;
            msg.code = in.code;
            msg.value = in.value;
            shown = in.extra;
            shownLen = in.extraLen;
            ctx.dialogMode = 1;
            ctx.waitFlag = 0;
        } else {
            // Any other kind is itself the dialog mode. The message keeps the outer code and
            // carries the whole prompt record as its data; SlotUiVerifyPin calls it this way.
            ctx.dialogMode = in.kind;
        }
        NameAsThePinDialog(in.slotId, &ctx);
    }
    // Data the record cannot hold is left out rather than cut.
    if (shown && shownLen && shownLen <= kUiMessageDataMax) {
        memcpy(msg.data, shown, shownLen);
        msg.dataLen = shownLen;
    }
    return UiReqPrompt(&ctx, reinterpret_cast<const u8*>(&msg));
}

QV_EXPORT u32 SlotUiSetLang(u32 language, void* reserved)
{
    if (u32 rc = SlotGuardedEnter(language, reserved)) return rc;
    return UiReqSetLanguage(language);
}

QV_EXPORT u32 SlotUiSelToken(u32* slotId, void* hookArg)
{
    if (u32 rc = SlotGuardedEnter(slotId, hookArg)) return rc;
    if (!slotId) return SLOT_ERR_PARAM;
    u32 ids[kDevSlotCount];
    // Goes in as the room in ids and comes back as the number of slots listed.
    u32 count = kDevSlotCount;
    if (SlotList(1, ids, &count) != 0 || count == 0) return QV_DEV_ERR_NOT_OPEN;
    // Both arrays hold kDevSlotCount entries, so the loops below must not trust a larger count.
    if (count > kDevSlotCount) count = kDevSlotCount;

    Candidate cands[kDevSlotCount];
    u32 n = 0;
    for (u32 i = 0; i < count; ++i) {
        // The lock is only an attempt: the token is read even if it fails, and the matching unlock
        // is done only if it succeeded.
        const bool locked = SlotLock(ids[i]) == 0;
        BlkTokenInfoTag info;
        SlotTokenInfoPrepare(&info);
        // Tokens that cannot be read or are not initialised are passed over without an error.
        if (SlotGetTokenInfo(ids[i], &info) == 0 && (info.flags & kTokenFlagInitialized)) {
            Candidate& c = cands[n++];
            c.slotId = ids[i];
            CopyText(c.serial, info.serial, info.serialLen);
            CopyText(c.label, info.label, info.labelLen);
        }
        if (locked) SlotUnlock(ids[i]);
    }
    if (n == 0) return QV_DEV_ERR_NOT_OPEN;
    // A single candidate is chosen without showing a dialog.
    if (n == 1) {
        *slotId = cands[0].slotId;
        return 0;
    }

    // The lines, NUL-separated, and an empty line to end them; a token whose
    // line no longer fits is not offered (the dialog cannot show it).
    u8 buffer[kUiSelectBufferSize];
    memset(buffer, 0, sizeof buffer);
    size_t used = 0;
    for (u32 i = 0; i < n; ++i) {
        char line[kLineMax];
        const int len = FormatLine(cands[i], line, sizeof line);
        // Using >= keeps at least one zero byte after the last line, which is the empty line that
        // ends the list. A 75-character line uses 76 bytes with its NUL. The first line that does
        // not fit ends the list, even if a later one would.
        if (len < 0 || used + static_cast<size_t>(len) + 1 >= kUiSelectLines) break;
        memcpy(buffer + used, line, static_cast<size_t>(len) + 1);
        used += static_cast<size_t>(len) + 1;
    }
    if (u32 rc = UiReqSelectToken(buffer)) return rc;
    char chosen[kUiSelectChoice];
    // The dialog puts the chosen line in the same buffer, from offset kUiSelectLines on. The
    // terminator forced below keeps strcmp inside the array.
    memcpy(chosen, buffer + kUiSelectLines, sizeof chosen);
    chosen[sizeof chosen - 1] = 0;
    for (u32 i = 0; i < n; ++i) {
        char line[kLineMax];
        // The choice comes back as text, so each line is built again with the same format and
        // compared. If two tokens give the same line, the first one listed is taken.
        FormatLine(cands[i], line, sizeof line);
        if (strcmp(line, chosen) == 0) {
            *slotId = cands[i].slotId;
            return 0;
        }
    }
    return kErrGeneric;
}

// Settles which type to verify, lets the key use policy skip the dialog, then repeats dialog and
// message until the PIN is verified, the user gives up or an error ends it.
QV_EXPORT u32 SlotUiVerifyPin(u32 handle, u32 pinType, const BlkUiVerifyPolicyTag* policy, void* hookArg)
{
    if (u32 rc = SlotGuardedEnter(handle, pinType, policy, hookArg)) return rc;
    if (!policy) return SLOT_ERR_PARAM;
    const u32 slot = SlotHandleSlotId(handle);
    const BlkProductCfgTag* cfg = nullptr;
    if (TokenDrvGetProductConfig(&cfg) != 0 || !cfg) return QV_ERR_INVALID_DATA;
    BlkTokenInfoTag info;
    SlotTokenInfoPrepare(&info);
    if (u32 rc = SlotGetTokenInfo(slot, &info)) return rc;

    // The type the token verifies: fingerprint types stay only on a token
    // that matches fingers and has some enrolled.
    u32 type = pinType;
    // Taken from the type the caller asked for, before a fingerprint type may be turned into its
    // PIN type.
    const bool user = pinType == kPinUser || pinType == kPinFpUser;
    bool finger = false;
    if (type == kPinFpUser || type == kPinFpSo) {
        if (info.verifyMethod == kTokenVerifyFingerprint) {
            u8 fingers[kSlotFpListMax];
            u32 enrolled = kSlotFpListMax;
            if (u32 rc = SlotFpEnum(handle, type, fingers, &enrolled)) return rc;
            finger = enrolled > 0;
        }
        // Without usable fingers the matching PIN is asked for instead: user for user, SO for SO.
        if (!finger) type = type == kPinFpUser ? kPinUser : kPinSo;
    }
    const u32 policyClass = policy->policyClass;
    const u32 kind = policy->operationKind;

    // The policy is consulted only for the user types with class 0 or 2; every other combination
    // goes straight to the dialog.
    if (user && (policyClass == 0 || policyClass == 2)) {
        if (!SlotModelHooks()->pfnGetKeyUsePolicy) return QV_ERR_INVALID_DATA;
        // Asking for the PIN is the default, so a hook that leaves need unset leads to the dialog
        // and not past it.
        u32 need = kKeyUseAskPin, enabled = 0, third = 0;
        SlotModelHooks()->pfnGetKeyUsePolicy(slot, kind, &need, &enabled, &third);
        if (need == kKeyUseNoPin) return 0;
        if (need == kKeyUseCachedPin) {
            const u32 rc = SlotCachePinVerifyEx(handle, finger ? 1 : 0);
            // Only a missing login falls through to the dialog. Success and all other errors are
            // final.
            if (rc != SLOT_ERR_NO_LOGIN) return rc;
        }
    }

    for (;;) {
        u32 before = 0;
        // Read anew on each pass, both to stop when no tries are left and to count below what a
        // fingerprint dialog used up.
        if (u32 rc = SlotGetPinInfo(handle, type, nullptr, &before, nullptr)) return rc;
        if (before == 0) return QV_SW_PIN_RETRY;  // no tries left
        if (!SlotModelHooks()->pfnUiVerifyPin) return QV_ERR_INVALID_DATA;
        const u32 r = SlotModelHooks()->pfnUiVerifyPin(handle, type, policyClass);
        if (!WrongPin(r)) return r;  // verified, cancelled, timed out, blocked or failed

        BlkUiPromptInputTag prompt;
        memset(&prompt, 0, sizeof prompt);
        prompt.size = sizeof prompt;
        prompt.kind = cfg->dialogMode;
        prompt.slotId = slot;
        prompt.code = r;
        if (finger) {
            u32 after = before;
            SlotGetPinInfo(handle, type, nullptr, &after, nullptr);
            // One fingerprint dialog can spend several tries: 5 before and 3 after gives 2. If the
            // count did not fall or could not be read again, 1 is reported. The cap keeps the
            // number within the product's limit.
            u32 used = before > after ? before - after : 1;
            if (used > cfg->pinPromptRetries) used = cfg->pinPromptRetries;
            prompt.value = kUiPromptFingerMark | used;
        }
        const u32 answer = SlotUiPrompt(SLOT_ERR_UI_PROMPT, 0, &prompt, sizeof prompt);
        if (answer == QV_UI_PROMPT_ANSWER2) continue;  // try again
        if (answer == QV_UI_PROMPT_ANSWER3) {
            // On a finger token the second button may switch to the PIN.
            if (!finger || !SlotModelHooks()->pfnGetKeyUsePolicy) return SLOT_ERR_CANCELLED;
            u32 need = 0, enabled = 0, third = 0;
            SlotModelHooks()->pfnGetKeyUsePolicy(slot, kind, &need, &enabled, &third);
            // The policy's third value must be 2 for the switch to the PIN to be allowed;
            // otherwise this button cancels.
            if (third != 2) return SLOT_ERR_CANCELLED;
            // The change lasts for the rest of the loop, and the next pass reads the tries of the
            // PIN instead of those of the finger.
            type = type == kPinFpUser ? kPinUser : kPinSo;
            finger = false;
            continue;
        }
        if (answer == QV_UI_PROMPT_ANSWER4) return SLOT_ERR_CANCELLED;
        // Returns the refusal from the last attempt, so the caller still learns how many tries are
        // left.
        if (answer == QV_UI_PROMPT_ANSWER1) return r;  // closed otherwise: the PIN stays unverified
        return answer;                                 // the message could not be shown
    }
}
