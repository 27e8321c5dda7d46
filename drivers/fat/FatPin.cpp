// The FAT driver's PIN operations, device authentication and token
// initialisation.
#include "drivers/fat/FatPin.h"

#include <cstring>
#include <ctime>

#include "common/QvCommon.h"
#include "drivers/CardDevice.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatCosBuild.h"
#include "drivers/fat/FatErrors.h"
#include "drivers/fat/FatFs.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/fat/FatMaps.h"
#include "drivers/fat/FatToken.h"
#include "slot/SlotPin.h"
#include "slot/TokenDrvReg.h"
#include "slot/ui/QvUiRecords.h"
#include "slot/ui/QvUiRequest.h"

namespace {

// ---- PIN types -------------------------------------------------------------------------------

// Slot PIN type -> card reference; types 4 and 5 have operations of their own.
QvErrorCode RefOfType(u32 type, u32* ref)
{
    // Types without a case of their own, 1 among them, mean the user PIN. Types 4 and 5 are
    // refused and leave ref unset.
    switch (type) {
    case 2: *ref = FAT_PIN_REF_SO; return 0;
    case 3: *ref = FAT_PIN_REF_DEVICE_KEY; return 0;
    case 4: case 5: return SLOT_ERR_PARAM;
    default: *ref = FAT_PIN_REF_USER; return 0;
    }
}

// Unlike RefOfType this refuses nothing: types 4 and 5 give the user PIN's reference, as other
// types without an entry do.
u32 PinInfoRef(u32 type) { return type == 2 ? FAT_PIN_REF_SO : type == 3 ? FAT_PIN_REF_DEVICE_KEY : FAT_PIN_REF_USER; }

// Both bounds belong to the range. The card-status test comes first so that a host error code is
// not mistaken for a status word.
bool InRange(QvErrorCode rc, u16 low, u16 high)
{
    return QvIsCardStatus(rc) && QvStatusWord(rc) >= low && QvStatusWord(rc) <= high;
}

// Translates the one status that means the user declined; other results pass unchanged.
QvErrorCode Cancelled(QvErrorCode rc) { return rc == FAT_SW_USER_CANCELLED ? SLOT_ERR_CANCELLED : rc; }

// The offset counts bytes and is not checked here, so offset + 4 must lie within the buffer.
void PutWord(u8* p, u32 at, u32 v) { std::memcpy(p + at, &v, 4); }

using Dialog = FatConfirmDialog;

// The change-display flag of the device policy (flag word 284).
u32 ChangeDisplayFlag(u32 slot)
{
    void* blob = nullptr;
    u32 size = 0, v = 0;
    // The flag ends at byte 284 + 4 = 288, so a shorter policy is not read. A missing or short
    // policy gives 0, the same as a flag that is off.
    if (CardDevGetBlob(slot, QV_ATTR_POLICY, &blob, &size) == 0 && size >= 288)
        std::memcpy(&v, static_cast<u8*>(blob) + 284, 4);
    return v;
}

// NULL when no product profile can be had; callers must check for that.
const BlkProductCfgTag* Profile()
{
    const BlkProductCfgTag* p = nullptr;
    return TokenDrvGetProductConfig(&p) == 0 ? p : nullptr;
}

void SetCachedRemaining(BlkFatTokenCtxTag* ctx, u32 remaining)
{
    // pinInfo holds the maximum at 0, the remaining tries at 1 and the state at 2, as
    // FatTokenReadPinCounters fills it. Updating the cached count after a PIN command saves asking
    // the card again; without an image there is nothing to update.
    if (ctx->image) FatImageHead(ctx)->pinInfo[1] = remaining;
}
void SetCachedFull(BlkFatTokenCtxTag* ctx)
{
    // The card resets its counter after a correct PIN, so the cached remaining tries go back to
    // the cached maximum.
    if (ctx->image) FatImageHead(ctx)->pinInfo[1] = FatImageHead(ctx)->pinInfo[0];
}

}  // namespace

// ---- the confirmation dialog of one operation --------------------------------------------------

FatConfirmDialog::FatConfirmDialog(u32 slot, u32 app) : slot_(slot), app_(app)
{
    std::memset(payload_, 0, sizeof payload_);
}

// Builds the payload from scratch, so it must come before Set and Deadline, whose words it would
// wipe. It may be called again for a second pass of the same dialog object.
QvErrorCode FatConfirmDialog::Prepare(u32 kind, u32 value, bool readSettings)
{
    // Reset first: when the settings are not read the timeout stays 0, and Deadline then writes
    // nothing.
    timeout_ = flag_ = 0;
    if (readSettings) {
        const FatHookConfirmSettings settings = FatTokenGetHooks()->GetConfirmSettings;
        if (!settings) return QV_ERR_INVALID_DATA;
        if (QvErrorCode rc = settings(slot_, kind, &timeout_, &flag_)) return rc;
    }
    const u32 policyWord = CardDevPolicyWord(slot_, 1);
    std::memset(payload_, 0, sizeof payload_);
    PutWord(payload_, FAT_PAYLOAD_KIND, kind);
    PutWord(payload_, FAT_PAYLOAD_FLAG, flag_);
    PutWord(payload_, FAT_PAYLOAD_VALUE, value);
    PutWord(payload_, FAT_PAYLOAD_POLICY, policyWord);
    return 0;
}

void FatConfirmDialog::Set(u32 at, u32 value) { PutWord(payload_, at, value); }

QvErrorCode FatConfirmDialog::Open()
{
    // A second call does nothing, so an operation can open the dialog early and still go through
    // Wait, which calls this too.
    if (open_) return 0;
    BlkUiContextTag ui;
    if (QvErrorCode rc = FatTokenUiGetContext(slot_, static_cast<u8>(app_), 4, &ui)) return rc;
    if (UiReqOpenConfirm(&ui, payload_, &record_) != 0) return SLOT_ERR_UI_FAILED;
    // Set only once the record exists, so after a failure Close has nothing to release.
    open_ = true;
    return 0;
}

void FatConfirmDialog::Deadline()
{
    // A timeout of 0 means no deadline, and the two payload words keep the zeros from Prepare.
    if (!timeout_) return;
    // The deadline counts from this call, which is why callers make it after the card has
    // answered. It is worked out in 64 bits as milliseconds and then cut to the low 32 bits: a
    // clock of 1000000 seconds with a timeout of 30 gives 1000030000.
    PutWord(payload_, FAT_PAYLOAD_DEADLINE, static_cast<u32>((static_cast<u64>(time(nullptr)) + timeout_) * 1000));
    PutWord(payload_, FAT_PAYLOAD_TIMEOUT, timeout_);
}

QvErrorCode FatConfirmDialog::Wait(u8* answer, u32* answerLen)
{
    // Opens the dialog if that has not happened yet. FatTokenVerifyPin relies on this when enough
    // tries are left and it skips the early opening.
    if (QvErrorCode rc = Open()) return rc;
    return FatTokenConfirmWait(slot_, record_, payload_, answer, answerLen);
}

void FatConfirmDialog::Close()
{
    // May be called repeatedly. Resetting the record and the mark also lets a later Open create a
    // new dialog, as the second pass in RunConfirmed needs.
    if (open_ && record_) UiReqClose(&record_);
    record_ = nullptr;
    open_ = false;
}

// ---- the one application ---------------------------------------------------------------------------

namespace {
QvErrorCode FsAccessor(u32 slot)
{
    // Serves the application functions as a check that the token's file-system context can be had;
    // the context itself is dropped.
    BlkFatTokenCtxTag* ctx = nullptr;
    return FatTokenGetFsCtx(slot, &ctx);
}
}  // namespace

// Creates nothing: the token has a single application, numbered 0, so the name, PINs and rights
// are not looked at and the caller just gets that number.
QvErrorCode FatTokenAppCreate(u32 slot, const char*, const u8*, u32, u32, const u8*, u32, u32, u32, u32* app)
{
    if (!app) return SLOT_ERR_PARAM;
    if (QvErrorCode rc = FsAccessor(slot)) return rc;
    *app = 0;
    return 0;
}

QvErrorCode FatTokenAppEnum(u32 slot, char*, u32*) { return FsAccessor(slot); }

// Removes nothing; the result only tells whether the context is available.
QvErrorCode FatTokenAppDelete(u32 slot, const char*) { return FsAccessor(slot); }

QvErrorCode FatTokenAppOpen(u32 slot, const char*, u32* app)
{
    if (!app) return SLOT_ERR_PARAM;
    if (QvErrorCode rc = FsAccessor(slot)) return rc;
    *app = 0;
    return 0;
}

QvErrorCode FatTokenAppGetId(u32 slot, u8 app, u32* id)
{
    // Both 0 and 255 are accepted as the one application, and either gives id 0.
    if (app != 0 && app != 255) return QV_ERR_INVALID_PARAM;
    if (!id) return SLOT_ERR_PARAM;
    if (QvErrorCode rc = FsAccessor(slot)) return rc;
    *id = 0;
    return 0;
}

QvErrorCode FatTokenAppClose(u32 slot, u8 app)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    return FsAccessor(slot);
}

// ---- encoding and the cached PINs ----------------------------------------------------------------

QvErrorCode FatTokenEncodePin(u32 slot, u32* type, const u8* pin, u32 len, u8* out, u32* outLen)
{
    if (!type || !outLen) return SLOT_ERR_PARAM;
    if (len > QV_TOKEN_PINVALUE_SIZE) return SLOT_ERR_PARAM;
    // A NULL PIN is accepted as long as its length is 0.
    if (!pin && len) return SLOT_ERR_PARAM;
    FatHookPin hook = nullptr;
    switch (*type) {
    // The user and SO PINs go through the token's encoding hook and type 3 through a hook of its
    // own. A missing hook ends in QV_ERR_INVALID_DATA instead of passing the PIN on unencoded.
    case 1: case 2: hook = FatTokenGetHooks()->EncodePinHook; break;
    case 3: hook = FatTokenGetHooks()->CopyPinHook; break;
    // Types 17 and 18 are 16 + 1 and 16 + 2: the PIN is taken as it stands, without the hook, and
    // the type is rewritten to 1 or 2 so that the caller goes on with the plain type.
    case 17: *type = 1; return fat::SizedCopy(pin, len, out, outLen);
    case 18: *type = 2; return fat::SizedCopy(pin, len, out, outLen);
    default: return fat::SizedCopy(pin, len, out, outLen);
    }
    if (!hook) return QV_ERR_INVALID_DATA;
    return hook(slot, pin, len, out, outLen);
}

QvErrorCode FatTokenCachePinGet(u32 slot, u8 app, u32 type, u32 where, BlkCachedPinTag* out)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if (!out) return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    (void)type;
    // The numbers match the profile's pinCacheMode in FatTokenCachePinSet: 1 is the copy in the
    // context, 2 the copy in the cached image. Another value means no PIN is kept and gives
    // SLOT_ERR_NO_LOGIN.
    if (where == 1) {
        std::memcpy(out->data, ctx->cachedPin, sizeof out->data);
    } else if (where == 2) {
        std::memcpy(out->data, FatImageHead(ctx)->cachedPin, sizeof out->data);
    } else {
        return SLOT_ERR_NO_LOGIN;
    }
    return 0;
}

QvErrorCode FatTokenCachePinSet(u32 slot, u8 app, u32 type, const BlkCachedPinTag* value)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if (!value) return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    // The profile is needed before the type is looked at, so a missing one is an error even for
    // PIN types that are not cached.
    const BlkProductCfgTag* profile = Profile();
    if (!profile) return QV_ERR_INVALID_DATA;
    if (type != 1) return 0;  // only the user PIN is cached
    // With a mode other than 1 or 2 nothing is stored and the call still succeeds.
    if (profile->pinCacheMode == 1)
        std::memcpy(ctx->cachedPin, value->data, sizeof ctx->cachedPin);
    else if (profile->pinCacheMode == 2)
        std::memcpy(FatImageHead(ctx)->cachedPin, value->data, sizeof ctx->cachedPin);
    return 0;
}

QvErrorCode FatTokenCachePinClr(u32 slot, u8 app, u32 type)
{
    // Clearing means storing a zeroed record, so it reaches only the copy that the profile's cache
    // mode names. FatTokenClearPinState wipes both.
    BlkCachedPinTag zero;
    std::memset(&zero, 0, sizeof zero);
    return FatTokenCachePinSet(slot, app, type, &zero);
}

QvErrorCode FatTokenCachePinClrAll(u32 slot, u32 type, u32 mode)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    if (type != 1) return 0;
    // Mode 0 clears the copy the profile says is in use. Mode 1 clears the context's copy and
    // needs no profile. Other modes change nothing and succeed.
    if (mode == 0) {
        const BlkProductCfgTag* profile = Profile();
        if (!profile) return QV_ERR_INVALID_DATA;
        if (profile->pinCacheMode == 1) QvMemSafeClear(ctx->cachedPin, sizeof ctx->cachedPin);
        if (profile->pinCacheMode == 2) QvMemSafeClear(FatImageHead(ctx)->cachedPin, sizeof ctx->cachedPin);
    } else if (mode == 1) {
        QvMemSafeClear(ctx->cachedPin, sizeof ctx->cachedPin);
    }
    return 0;
}

QvErrorCode FatTokenClearPinState(u32 slot, u8 app, u32 type)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    if (type != 1) return 0;
    BlkFatTokenCacheTag* head = FatImageHead(ctx);
    // Drops the cached counters as well, so the next query asks the card. Both PIN copies are then
    // wiped without regard to the cache mode.
    head->cacheFlags &= ~FAT_CACHE_PIN_INFO;
    QvMemSafeClear(head->cachedPin, sizeof head->cachedPin);
    QvMemSafeClear(ctx->cachedPin, sizeof ctx->cachedPin);
    return 0;
}

QvErrorCode FatTokenClearSecureState(u32 slot, u8 app) { return FatTokenCachePinClr(slot, app, 1); }

// ---- counters and the to-be-changed mark ---------------------------------------------------------

QvErrorCode FatTokenReadPinCounters(BlkFatTokenCtxTag* ctx, u32 ref, u32* remaining, u32* maximum, u32* state)
{
    if (!ctx) return SLOT_ERR_PARAM;
    BlkFatTokenCacheTag* head = ctx->image ? FatImageHead(ctx) : nullptr;
    // Only the user PIN's counters are cached. The SO PIN and the device key are asked from the
    // card each time, as is the user PIN when there is no image.
    if (ref == FAT_PIN_REF_USER && head && (head->cacheFlags & FAT_CACHE_PIN_INFO)) {
        if (maximum) *maximum = head->pinInfo[0];
        if (remaining) *remaining = head->pinInfo[1];
        if (state) *state = head->pinInfo[2];
        return 0;
    }
    // Read into locals, so a failed query leaves both the caller's values and the cache as they
    // were.
    u32 m = 0, r = 0, s = 0;
    if (QvErrorCode rc = FatCosGetPinInfo(ctx->slot, ref, &m, &r, &s)) return rc;
    if (ref == FAT_PIN_REF_USER && head) {
        head->pinInfo[0] = m, head->pinInfo[1] = r, head->pinInfo[2] = s;
        // Set after the three words are filled in, so the flag does not vouch for counters not yet
        // written.
        head->cacheFlags |= FAT_CACHE_PIN_INFO;
    }
    if (maximum) *maximum = m;
    if (remaining) *remaining = r;
    if (state) *state = s;
    return 0;
}

QvErrorCode FatTokenClearPinChangeMark(BlkFatTokenCtxTag* ctx)
{
    if (!ctx || !ctx->image) return SLOT_ERR_NO_CACHE;
    if (QvErrorCode rc = FatFsSelectCtx(ctx, FAT_FILE_HEADER)) return rc;
    // Makes the token information file current; the read and write below give only offsets and
    // depend on it.
    if (QvErrorCode rc = FatFsFind(ctx, FAT_FILE_TOKEN_INFO, nullptr, 0, 1, nullptr)) return rc;
    u8 word[4];
    // The word is read from the file, not taken from the cache, so the other flags in it go back
    // with their present values.
    if (QvErrorCode rc = FatFsFileRead(ctx, FAT_TOKEN_FLAGS_AT, 4, word)) return rc;
    u32 flags = 0;
    std::memcpy(&flags, word, 4);
    flags &= ~FAT_FLAG_PIN_TO_BE_CHANGED;
    std::memcpy(word, &flags, 4);
    BlkFatTokenCacheTag* head = FatImageHead(ctx);
    std::memcpy(head->tokenInfo + FAT_TOKEN_FLAGS_AT, word, 4);
    if (QvErrorCode rc = FatFsFileWrite(ctx, FAT_TOKEN_FLAGS_AT, 4, word)) return rc;
    // Both cached views are marked stale, so the next use loads the token information and the PIN
    // counters again.
    head->cacheFlags &= ~(FAT_CACHE_TOKEN_INFO | FAT_CACHE_PIN_INFO);
    FatFsBumpCounters(ctx, 0x10);
    ++head->counters[2];  // bit 0x20 once more: other processes drop their cached user PIN
    return 0;
}

// ---- verify, change, unblock ----------------------------------------------------------------------

QvErrorCode FatTokenVerifyPin(u32 slot, u8 app, u32 type, const u8* pin, u32 len)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    u32 ref = 0;
    if (QvErrorCode rc = RefOfType(type, &ref)) return rc;
    Dialog dialog(slot, 0);
    u32 remaining = 0;
    // The tries left are needed before the PIN is sent: they are shown in the dialog and decide
    // whether it opens early.
    if (QvErrorCode rc = FatTokenReadPinCounters(ctx, ref, &remaining, nullptr, nullptr)) return rc;
    if (QvErrorCode rc = dialog.Prepare(3, remaining)) return rc;
    // With two tries or fewer the dialog is on screen before the PIN goes to the card. Otherwise
    // it appears only if the card asks for a confirmation.
    if (remaining <= 2)
        if (QvErrorCode rc = dialog.Open()) return rc;
    QvErrorCode rc = FatCosPinCommand(slot, ref, pin, len);
    dialog.Deadline();
    // These statuses carry a number in their low four bits, which replaces the count from before
    // the command: 0x9093 shows 3.
    if (InRange(rc, 0x9090, 0x909F)) dialog.Set(FAT_PAYLOAD_VALUE, QvStatusWord(rc) & 0x0F);
    // The answer of the wait takes the place of the card's first status, so the counter update
    // below works with the final result. For 0x90B1 the dialog keeps the count it was prepared
    // with.
    if (InRange(rc, 0x9090, 0x909F) || rc == QvCardStatus(0x90B1)) rc = dialog.Wait();
    dialog.Close();
    if (ref == FAT_PIN_REF_USER) {
        // A refused PIN tells the tries left in the low four bits of its status, and that number
        // goes straight into the cache. Other errors leave the cached count alone.
        if (QvIsPinRetry(rc))
            SetCachedRemaining(ctx, QvStatusWord(rc) & 0x0F);
        else if (rc == 0)
            SetCachedFull(ctx);
    }
    // Translated only at the end, because the checks above need the card's own status.
    return Cancelled(rc);
}

namespace {

// The change and unblock commands: the dialog opened at once, the card's
// confirmation statuses waited on, and a second pass when the card asks
// for a second confirmation (secondPass).
using PinSend = QvErrorCode (*)(u32 slot, const void* arg);
// One flow for the PIN change and both unblocks. Each passes its own dialog kind, second-pass
// status and a function that sends the command, with arg handed to that function untouched.
QvErrorCode RunConfirmed(u32 slot, u32 app, u32 kind, u32 remaining, u16 secondPass, bool displayKinds, PinSend send,
                         const void* arg)
{
    Dialog dialog(slot, app);
    if (QvErrorCode rc = dialog.Prepare(kind, remaining)) return rc;
    if (QvErrorCode rc = dialog.Open()) return rc;
    QvErrorCode rc = send(slot, arg);
    dialog.Deadline();
    // Takes in more than FatTokenVerifyPin does: the range runs up to 0x90AF, and 0x90B2 and the
    // command's own second-pass status count as well. Any other result, success included, needs no
    // user action and ends the operation.
    const bool confirm = rc == QvCardStatus(secondPass) || InRange(rc, 0x9090, 0x90AF) || rc == QvCardStatus(0x90B2);
    if (!confirm) return Cancelled(rc);
    // Only the PIN change alters the shown kind. With kind 4 and a status of 0x9095, the dialog
    // shows kind 8 if the policy flag is 1 and stays at 4 otherwise; 0x90B2 shows kind 10.
    if (displayKinds) {
        if (rc == QvCardStatus(0x90B2))
            dialog.Set(FAT_PAYLOAD_KIND, 10);
        else if (InRange(rc, 0x9090, 0x90AF))
            dialog.Set(FAT_PAYLOAD_KIND, ChangeDisplayFlag(slot) == 1 ? 8 : kind);
    }
    rc = dialog.Wait();
    // Here the status comes from the wait, not from the command: the user has confirmed once and
    // the card wants it again. The command is not sent a second time.
    if (rc == QvCardStatus(secondPass)) {
        dialog.Close();
        // Rebuilds the payload, which also undoes a changed display kind. As the first dialog is
        // closed, the next Wait opens a new one.
        if ((rc = dialog.Prepare(kind, remaining))) return rc;
        dialog.Deadline();
        rc = dialog.Wait();
    }
    return Cancelled(rc);
}

// Holds borrowed pointers, not copies, so the PIN buffers must stay valid until RunConfirmed
// returns. The unblock uses it too, with the SO PIN in the old PIN's fields.
struct ChangeArgs {
    u32 ref;
    const u8* oldPin;
    u32 oldLen;
    const u8* newPin;
    u32 newLen;
};
QvErrorCode SendChange(u32 slot, const void* arg)
{
    const ChangeArgs* a = static_cast<const ChangeArgs*>(arg);
    return FatCosChangePinCommand(slot, a->ref, a->oldPin, a->oldLen, a->newPin, a->newLen);
}
QvErrorCode SendUnblock(u32 slot, const void* arg)
{
    const ChangeArgs* a = static_cast<const ChangeArgs*>(arg);
    // The reference in the arguments is not passed on; the unblock command takes only the two
    // PINs.
    return FatCosUnblockPinCommand(slot, a->oldPin, a->oldLen, a->newPin, a->newLen);
}

// After an unblock: the mark goes and the user counters are read afresh.
void AfterUnblock(BlkFatTokenCtxTag* ctx)
{
    // The result is not looked at, because the unblock has already happened on the card and must
    // not be reported as failed.
    FatTokenClearPinChangeMark(ctx);
    // Cleared here once more, since the call above may have returned before it got to its own
    // clearing, and old counters would then be served below.
    FatImageHead(ctx)->cacheFlags &= ~FAT_CACHE_PIN_INFO;
    // The remaining tries are raised to the maximum only after a successful read; without one the
    // cached maximum could be out of date.
    if (FatTokenReadPinCounters(ctx, FAT_PIN_REF_USER, nullptr, nullptr, nullptr) == 0) SetCachedFull(ctx);
}

}  // namespace

QvErrorCode FatTokenChangePin(u32 slot, u8 app, u32 type, const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    u32 ref = 0;
    if (QvErrorCode rc = RefOfType(type, &ref)) return rc;
    u32 remaining = 0;
    if (QvErrorCode rc = FatTokenReadPinCounters(ctx, ref, &remaining, nullptr, nullptr)) return rc;
    const ChangeArgs args{ref, oldPin, oldLen, newPin, newLen};
    // Kind 4 is the change dialog and 0x9082 the status that asks for a second confirmation. This
    // is the one caller that turns on the changed display kinds.
    const QvErrorCode rc = RunConfirmed(slot, 0, 4, remaining, 0x9082, true, SendChange, &args);
    // The other PINs have no cached counters, so there is nothing more to do for them.
    if (ref != FAT_PIN_REF_USER) return rc;
    if (QvIsPinRetry(rc)) {
        // The old PIN was wrong: the cache takes over the tries left from the status, such as 2
        // when its low four bits are 2.
        SetCachedRemaining(ctx, QvStatusWord(rc) & 0x0F);
        return rc;
    }
    if (rc) return rc;
    SetCachedFull(ctx);
    // The card holds the new PIN now: a mark that cannot be cleared must not
    // make the caller believe the old PIN still holds.
    FatTokenClearPinChangeMark(ctx);
    return 0;
}

QvErrorCode FatTokenUnblockPin(u32 slot, u8 app, const u8* soPin, u32 soLen, const u8* newPin, u32 newLen)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    u32 remaining = 0;
    // The SO PIN is what the card verifies in this command, so its tries are the ones shown.
    if (QvErrorCode rc = FatTokenReadPinCounters(ctx, FAT_PIN_REF_SO, &remaining, nullptr, nullptr)) return rc;
    const ChangeArgs args{FAT_PIN_REF_SO, soPin, soLen, newPin, newLen};
    const QvErrorCode rc = RunConfirmed(slot, app, 11, remaining, 0x908D, false, SendUnblock, &args);
    // Only success needs follow-up work. A wrong SO PIN leaves no stale count behind, because the
    // SO counters are not cached.
    if (rc == 0) AfterUnblock(ctx);
    return rc;
}

namespace {

// The remote unblock command: built by hook slot 22 (the operation checked
// it is there) and sent through hook slot 0.
struct RemoteUnblockArgs {
    // The hash code is worked out before the dialog opens and carried along, so the send step need
    // not check the block again. The pointers are borrowed and must outlast RunConfirmed.
    u8 hashCode;
    const BlkRemoteAuthTag* block;
    const u8* value;
    u32 valueLen;
    const u8* newPin;
    u32 newLen;
};
constexpr u32 kRemoteUnblockCmdMax = 1152;
QvErrorCode SendRemoteUnblock(u32 slot, const void* arg)
{
    const RemoteUnblockArgs* a = static_cast<const RemoteUnblockArgs*>(arg);
    const FatHookRemoteUnblockCmd build = FatTokenGetHooks()->BuildRemoteUnblockCmd;
    if (!build) return QV_ERR_INVALID_DATA;
    u8 cmd[kRemoteUnblockCmdMax];
    // Goes to the hook as the room in the buffer and comes back as the length of the command.
    u32 len = sizeof cmd;
    QvErrorCode rc = build(slot, FAT_PIN_REF_USER, a->hashCode, a->block, a->value, a->valueLen, a->newPin,
                           a->newLen, cmd, &len);
    // A member that claims more than the buffer, or less than a header, built no command.
    if (rc == 0 && (len < 4 || len > sizeof cmd)) rc = QV_APDU_ERR_ANSWER;
    // The steps are chained on rc instead of returning early, so the wipe below is reached whether
    // building or sending fails.
    if (rc == 0) rc = fat::SendBytes(slot, FatRoute::Hook, cmd, len, nullptr, 0, nullptr, FatCmd::Unblock);
    QvMemSafeClear(cmd, sizeof cmd);  // it carries the new PIN
    return rc;
}

}  // namespace

QvErrorCode FatTokenUnblockPinRemote(u32 slot, u8 app, const BlkRemoteAuthTag* auth, const u8* value, u32 length,
                                     const u8* newPin, u32 newLen)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    // A block the card could not take is refused before anything is sent.
    u8 hashCode = 0;
    if (QvErrorCode rc = FatRemoteAuthHashCode(auth, &hashCode)) return rc;
    // The new PIN is required, while the value may be left out if its length is 0.
    if (!newPin || !newLen || (length && !value)) return SLOT_ERR_PARAM;
    // Without a member for the command nothing can be sent: the answer comes
    // before the counters are read and before any dialog, rather than
    // opening a dialog only to close it.
    if (!FatTokenGetHooks()->BuildRemoteUnblockCmd) return QV_ERR_INVALID_DATA;
    // The user PIN's own tries are what the remote unblock restores.
    u32 remaining = 0;
    if (QvErrorCode rc = FatTokenReadPinCounters(ctx, FAT_PIN_REF_USER, &remaining, nullptr, nullptr)) return rc;
    const RemoteUnblockArgs args{hashCode, auth, value, length, newPin, newLen};
    // Same dialog kind and second-pass status as the local unblock; only the send step differs.
    const QvErrorCode rc = RunConfirmed(slot, app, 11, remaining, 0x908D, false, SendRemoteUnblock, &args);
    if (rc == 0) AfterUnblock(ctx);
    return rc;
}

QvErrorCode FatTokenGetPinInfo(u32 slot, u8 app, u32 type, u32* maximum, u32* remaining, u32* isInitial)
{
    const bool fromCard = (type & kPinInfoFromCard) != 0;
    // The flag must come off before the type is mapped. Type 2 with the flag still set would match
    // neither 2 nor 3 in PinInfoRef and read the user PIN's counters.
    type &= ~kPinInfoFromCard;
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    // The shared copy is read again from the card, for every process.
    if (fromCard && ctx->image) FatImageHead(ctx)->cacheFlags &= ~FAT_CACHE_PIN_INFO;
    u32 m = 0, r = 0, s = 0;
    // Mind the order: the helper takes the remaining tries before the maximum, the reverse of this
    // function's own parameters.
    if (QvErrorCode rc = FatTokenReadPinCounters(ctx, PinInfoRef(type), &r, &m, &s)) return rc;
    if (maximum) *maximum = m;
    if (remaining) *remaining = r;
    // Bit 0 of the state is set once the PIN is no longer the initial one, so the answer is its
    // opposite: state 1 gives 0, state 0 gives 1.
    if (isInitial) *isInitial = (s & 1) ? 0 : 1;
    return 0;
}

// ---- device authentication --------------------------------------------------------------------------

QvErrorCode FatTokenDevAuth(u32 slot, const u8* data, u32 len)
{
    if (!data || !len) return SLOT_ERR_PARAM;
    // Uses the ordinary PIN command under a reference of its own, without a confirmation dialog
    // and without touching the cached user PIN counters.
    return FatCosPinCommand(slot, FAT_PIN_REF_DEV_AUTH, data, len);
}

QvErrorCode FatTokenChangeDevAuthKey(u32 slot, const u8* key, u32 len, u32)
{
    if (!key || !len) return SLOT_ERR_PARAM;
    // The command goes out with an empty old value; only the new key is passed.
    return FatCosChangePinCommand(slot, FAT_PIN_REF_DEV_AUTH, nullptr, 0, key, len);
}

// The operation's kind only chooses the application on tokens that have
// several; the member gets the three arguments that carry data.
QvErrorCode FatTokenGetRemoteAuthParam(u32 slot, u8 app, u32, u8* buffer, u32 inLen, u32* outLen)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    const FatHookRemoteAuthParam member = FatTokenGetHooks()->RemoteAuthParamHook;
    if (!member) return QV_ERR_INVALID_DATA;
    // Checked after the hook, so a token without the hook answers QV_ERR_INVALID_DATA whatever the
    // arguments are. The buffer holds the input and is NULL only if there is none.
    if (!outLen || (inLen && !buffer)) return SLOT_ERR_PARAM;
    return member(slot, buffer, inLen, outLen);
}

// ---- initialisation ------------------------------------------------------------------------------------

QvErrorCode FatTokenReloadAfterFormat(BlkFatTokenCtxTag* ctx)
{
    if (!ctx->image) return SLOT_ERR_NO_CACHE;
    // The selection noted before the format refers to a file system that is gone, so it is reset
    // before the image is loaded again.
    FatImageHead(ctx)->selected = 0;
    if (QvErrorCode rc = FatFsReloadImage(ctx)) return rc;
    BlkFatTokenCacheTag* head = FatImageHead(ctx);
    // The cached PIN and counters belong to the token before the format. The flag is cleared along
    // with them, so the zeroed counters are not taken for real ones.
    QvMemSafeClear(head->cachedPin, sizeof head->cachedPin);
    std::memset(head->pinInfo, 0, sizeof head->pinInfo);
    head->cacheFlags &= ~FAT_CACHE_PIN_INFO;
    return 0;
}

namespace {

constexpr u32 kInitAnswerMax = 1024;

// The card was formatted: every cached view of it is rebuilt, and the cached
// PINs of the old card go.
QvErrorCode Reread(BlkFatTokenCtxTag* ctx)
{
    // The cached card information has to be dropped before it is copied, or the context would get
    // the data from before the format.
    if (QvErrorCode rc = FatCosInvalidate(ctx->slot)) return rc;
    if (QvErrorCode rc = FatCosCopyInfo(ctx->slot, ctx->cosInfo)) return rc;
    if (QvErrorCode rc = FatTokenReloadAfterFormat(ctx)) return rc;
    // FatTokenReloadAfterFormat wipes the PIN in the image; this is the other copy, in the
    // context.
    QvMemSafeClear(ctx->cachedPin, sizeof ctx->cachedPin);
    return 0;
}

// The card step of an initialisation (local or remote): the card's answer
// into out (capacity in *outLen, length out).
using InitStep = QvErrorCode (*)(u32 slot, const void* arg, u8* out, u32* outLen);

// What every initialisation does around its card step: the kind-2 dialog
// opened at once, the card's confirmation (9083 shown as kind 5, 9085)
// waited on with the final answer delivered into the buffer, the dialog
// closed, an answer that does not end with 90 00 refused, and the token
// read again.
QvErrorCode RunInit(BlkFatTokenCtxTag* ctx, InitStep step, const void* arg)
{
    const u32 slot = ctx->slot;
    Dialog dialog(slot, 0);
    if (QvErrorCode rc = dialog.Prepare(2, 0)) return rc;
    if (QvErrorCode rc = dialog.Open()) return rc;
    u8 answer[kInitAnswerMax];
    u32 n = sizeof answer;
    QvErrorCode rc = step(slot, arg, answer, &n);
    // A step that reports more than the buffer holds is treated as having given no answer, which
    // keeps the look at the last two bytes inside the buffer.
    if (n > sizeof answer) n = 0;
    dialog.Deadline();
    if (rc == QvCardStatus(0x9083) || rc == QvCardStatus(0x9085)) {
        // Only 0x9083 changes what is shown; with 0x9085 the dialog stays at kind 2.
        if (rc == QvCardStatus(0x9083)) dialog.Set(FAT_PAYLOAD_KIND, 5);
        // The step has overwritten n with its own length, so it is set back to the full room
        // before the wait fills the buffer.
        n = sizeof answer;
        rc = dialog.Wait(answer, &n);
    }
    dialog.Close();
    rc = Cancelled(rc);
    if (rc) return rc;
    // Checked only for answers longer than two bytes: 01 02 90 00 passes, while 01 02 6A 80 gives
    // SLOT_ERR_INIT_STATUS and the cached views are not rebuilt.
    if (n > 2 && (answer[n - 2] != 0x90 || answer[n - 1] != 0x00)) return SLOT_ERR_INIT_STATUS;
    return Reread(ctx);
}

QvErrorCode FormatStep(u32 slot, const void* arg, u8* out, u32* outLen)
{
    const FatHookFormat format = FatTokenGetHooks()->FormatToken;
    if (!format) return QV_ERR_INVALID_DATA;
    // The argument is the parameter record itself, as FatTokenInitToken passes it, not a wrapper
    // like the one RemoteFormatStep unpacks.
    return format(slot, static_cast<const BlkInitTokenParamTag*>(arg), out, outLen);
}

// Lives on the caller's stack while RunInit runs and only borrows the block and the parameters.
struct RemoteInitArgs {
    u8 hashCode;
    const BlkRemoteAuthTag* block;
    const BlkInitTokenParamTag* param;
};
QvErrorCode RemoteFormatStep(u32 slot, const void* arg, u8* out, u32* outLen)
{
    const RemoteInitArgs* a = static_cast<const RemoteInitArgs*>(arg);
    const FatHookInitTokenRemote member = FatTokenGetHooks()->InitTokenRemoteHook;
    if (!member) return QV_ERR_INVALID_DATA;
    return member(slot, a->hashCode, a->block, a->param, out, outLen);
}

}  // namespace

QvErrorCode FatTokenInitToken(u32 slot, const BlkInitTokenParamTag* param)
{
    if (!param) return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    // Takes the plain context, not the file-system one most operations here ask for, since a token
    // about to be initialised need not be formatted yet.
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    return RunInit(ctx, FormatStep, param);
}

// The Slot interface gives this operation (slot, block, parameters, two
// words): no buffer travels for the card's answer, so the answer is only
// checked (it must end with 90 00, as a local initialisation's) and goes no
// further; the two words carry nothing this card uses and are not passed on.
QvErrorCode FatTokenInitTokenRemote(u32 slot, const BlkRemoteAuthTag* auth, const BlkInitTokenParamTag* param, u32,
                                    u32)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    if (!param) return SLOT_ERR_PARAM;
    u8 hashCode = 0;
    // An unusable block is turned away here, before RunInit opens a dialog or sends anything to
    // the card.
    if (QvErrorCode rc = FatRemoteAuthHashCode(auth, &hashCode)) return rc;
    // Without a card step nothing can be sent: the answer comes before any
    // dialog, rather than opening one only to close it.
    if (!FatTokenGetHooks()->InitTokenRemoteHook) return QV_ERR_INVALID_DATA;
    const RemoteInitArgs args{hashCode, auth, param};
    return RunInit(ctx, RemoteFormatStep, &args);
}
