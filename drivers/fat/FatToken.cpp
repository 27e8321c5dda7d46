// The FAT driver's frame and operations table.
#include "drivers/fat/FatToken.h"

#include <cstring>
#include <ctime>

#include "common/LinuxGlobalApi.h"
#include "common/QvCommon.h"
#include "common/QvTime.h"
#include "drivers/CardDevice.h"
#include "drivers/fat/FatCnt.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatCosBuild.h"
#include "drivers/fat/FatDisplay.h"
#include "drivers/fat/FatDriver.h"
#include "drivers/fat/FatErrors.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/fat/FatImage.h"
#include "drivers/fat/FatMaps.h"
#include "drivers/fat/FatTokenInfo.h"
#include "drivers/fat/FatPin.h"
#include "drivers/fat/FatSKey.h"
#include "slot/TokenDrvReg.h"
#include "slot/ui/QvUiRecords.h"
#include "slot/ui/QvUiRequest.h"

namespace {

// Used for rows whose function already has the field's exact type, so a handler with the wrong
// signature fails to compile rather than being cast.
template <class P>
P OpPointer(P function)
{
    return function;
}
// Picked for an argument-less function such as FatTokenNotSupported. The function itself is not
// stored: the field gets a stub with its own parameter list, so a call through the table matches
// the type of the function it reaches.
template <class P>
P OpPointer(QvErrorCode (*)())
{
    return &FatTokenStub<P>::NotSupported;
}

}  // namespace

QvErrorCode FatTokenNotSupported() { return SLOT_ERR_NOT_SUPPORTED; }

QvErrorCode FatTokenGetFunctionList(BlkTokenFunListTag* list)
{
    // The table is filled by including the rows of FatTokenOps.h once, with each macro turning a
    // row into one assignment: a driver function, a stub answering "not supported", or null.
    // Callers have to test the null fields before calling them.
    if (!list) return SLOT_ERR_PARAM;
#define FAT_TOKEN_OP(n, field, function) list->field = OpPointer<decltype(list->field)>(function);
#define FAT_TOKEN_NS(n, field) list->field = OpPointer<decltype(list->field)>(FatTokenNotSupported);
#define FAT_TOKEN_NULL(n, field) list->field = nullptr;
#include "drivers/fat/FatTokenOps.h"
#undef FAT_TOKEN_OP
#undef FAT_TOKEN_NS
#undef FAT_TOKEN_NULL
    return 0;
}

QvErrorCode FatTokenCheckApp(u32 app) { return app == 0 || app == 255 ? 0 : SLOT_ERR_RANGE; }

// Fails with all bits set and leaves the record unwritten.
QvErrorCode FatTokenAppGetInfo(u32, u8, u8*) { return 0xFFFFFFFFu; }

// ---- open, close, release ------------------------------------------------------------------------

QvErrorCode FatTokenOpen(u32 slot, BlkTokenHeaderTag* header, BlkTokenDevInfoTag* info)
{
    // The context has to be opened before FatTokenGetCtx can hand it out, and both output records
    // are optional.
    if (QvErrorCode rc = FatTokenCtxOpen(slot)) return rc;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    if (header) {
        std::memset(header, 0, sizeof *header);
        std::memcpy(header, ctx->image, sizeof *header);
    }
    if (info) {
        std::memset(info, 0, sizeof *info);
        info->first = ctx->cosVersion;
        std::memcpy(info->chipSerial, ctx->serial, sizeof info->chipSerial);
        info->chipSerialLen = ctx->serialLen;
        std::memcpy(info->cfcaId, ctx->deviceId, sizeof info->cfcaId);
        info->cfcaIdLen = ctx->deviceIdLen;
        // cosInfo is a copy that starts at byte FAT_COS_INFO_COPY_AT of the card's information, so
        // byte 32 of that information is found at 32 minus this start.
        std::memcpy(&info->last, ctx->cosInfo + (32 - FAT_COS_INFO_COPY_AT), 4);
    }
    return 0;
}

QvErrorCode FatTokenClose(u32 slot, u32)
{
    // Session keys end with the context: their host contexts are freed and
    // their key bytes wiped before the context's memory goes.
    BlkFatTokenCtxTag* ctx = nullptr;
    // Handles count from 1. A context that cannot be had only skips the wiping; the close below
    // still runs and gives the result.
    if (FatTokenGetCtx(slot, &ctx) == 0)
        for (u32 h = 1; h <= FAT_SKEY_RECORDS; ++h) FatSKeyWipe(FatSKeyRecordOf(ctx, h));
    return FatTokenCtxClose(slot);
}

// Release, SetEvent and GetEvent work on a token without a file system too:
// the Slot layer asks GetEvent at every acquisition of the slot, so a
// failure there would lock an unformatted token out of every operation,
// its initialisation included.  The image head (stamp, counters) exists
// for every token.
QvErrorCode FatTokenRelease(u32 slot)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    if (!ctx->image) return SLOT_ERR_NO_CACHE;
    FatTokenStampCache(FatImageHead(ctx));
    return 0;
}

// ---- change events ----------------------------------------------------------------------------------

QvErrorCode FatTokenSetEvent(u32 slot, u32 bits)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    if (!ctx->image) return SLOT_ERR_NO_CACHE;
    if (bits & SLOT_EVENT_WRITE_UNSURE) {
        // A write the card may have done or not: the user's image is read
        // again from the card (the count of object changes moves with it),
        // and the other processes hear of changed data.  Where the card
        // cannot be read now (the token gone), the image is stale for the
        // next process that binds it.
        if (FatFsReloadImage(ctx) != 0) FatImageHead(ctx)->stamp = ~0ull;
        // Both bits are added whether or not the reload worked, and before the counters are
        // bumped, so other processes notice the change in either case.
        bits |= SLOT_EVENT_DATA_CHANGED | SLOT_EVENT_OBJECTS_CHANGED;
    }
    FatFsBumpCounters(ctx, bits);
    return 0;
}

QvErrorCode FatTokenGetEvent(u32 slot, u32 onlyReinit, u32* bits)
{
    // The answer is made by comparing the counters in the image head with this context's own
    // snapshot of them. No queue of events exists: two changes of one kind between two calls show
    // up as a single bit.
    if (!bits) return SLOT_ERR_PARAM;
    *bits = 0;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    if (!ctx->image) return SLOT_ERR_NO_CACHE;
    const BlkProductCfgTag* profile = nullptr;
    if (TokenDrvGetProductConfig(&profile) != 0 || !profile) return QV_ERR_INVALID_DATA;
    BlkFatTokenCacheTag* head = FatImageHead(ctx);
    // In these two modes bits carries a raw change count, not a mask. The snapshot stays as it is,
    // so asking for a count does not use up pending events.
    if (onlyReinit == SLOT_EVENT_MODE_OBJECTS || onlyReinit == SLOT_EVENT_MODE_LOGINS) {
        *bits = onlyReinit == SLOT_EVENT_MODE_OBJECTS ? head->objectChanges : head->loginChanges;
        return 0;
    }
    // The device-state query always answers 0 in this system, so bit 4
    // never comes from it; it is not asked.
    if (onlyReinit) return 0;
    // The total is a quick exit: unless it has passed the snapshot, the single counters are not
    // looked at. A change that raised its own counter but not the total would go unreported.
    if (head->counters[FAT_COUNTER_TOTAL] <= ctx->counters[FAT_COUNTER_TOTAL]) return 0;
    for (u32 i = 0; i < 5; ++i) {
        if (head->counters[i] <= ctx->counters[i]) continue;
        *bits |= FAT_EVENT_BITS[i];
        // Event 8 makes this context bind the image again. If that fails, the function returns
        // before the snapshot is updated, so the same events are found again at the next call.
        if (FAT_EVENT_BITS[i] == 8) {
            if (QvErrorCode rc = FatFsRebindImage(ctx)) return rc;
        }
    }
    std::memcpy(ctx->counters, head->counters, sizeof ctx->counters);
    return 0;
}

QvErrorCode FatTokenHandleEvent(u32 slot, u32 bits)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    void* blob = nullptr;
    u32 size = 0;
    if (QvErrorCode rc = CardDevGetBlob(slot, QV_ATTR_FAT_CONTEXT, &blob, &size)) return rc;
    ctx = static_cast<BlkFatTokenCtxTag*>(blob);
    // Either bit ends the use of the PIN cached in this process; other bits leave it in place.
    if (bits & (8 | 0x20)) QvMemSafeClear(ctx->cachedPin, sizeof ctx->cachedPin);  // the local cached user PIN
    if (bits & 4) {
        // The version and the selection mark are dropped before the reload, so it does not start
        // from values that belong to the earlier state of the card.
        ctx->cosVersion = 0;
        if (ctx->image) FatImageHead(ctx)->selected = 0;
        return FatFsReloadImage(ctx);
    }
    return 0;
}

// ---- dialogs ------------------------------------------------------------------------------------------

QvErrorCode FatTokenUiGetContext(u32 slot, u8 app, u32 flags, BlkUiContextTag* ui)
{
    if (!ui) return SLOT_ERR_PARAM;
    const BlkProductCfgTag* profile = nullptr;
    if (TokenDrvGetProductConfig(&profile) != 0 || !profile) return QV_ERR_INVALID_DATA;
    std::memset(ui, 0, sizeof *ui);
    ui->slotId = slot;
    ui->dialogMode = profile->dialogMode;
    u8 wait = 1;
    // A card without the parameter waits (1); a failed read is no value.
    if (QvErrorCode rc = FatCosGetParamE1(slot, &wait); rc != 0 && !FatItemUnknown(rc)) return rc;
    ui->waitFlag = wait;
    u16 textLen = 0;
    if (const FatHookDevInfoText text = FatTokenGetHooks()->GetDevInfoTlv) {
        // The hook receives the capacity in textLen and writes straight into ui->text. After a
        // failure or an oversized length only the length is reset, so readers must go by
        // textLength and not by the bytes.
        textLen = kUiTextMax;
        if (text(slot, app, flags, reinterpret_cast<u8*>(ui->text), &textLen) != 0 || textLen > kUiTextMax) textLen = 0;
    }
    ui->textLength = textLen;
    ui->userPinMin = profile->userPinMin;
    ui->userPinMax = profile->userPinMax;
    ui->soPinMin = profile->soPinMin;
    ui->soPinMax = profile->soPinMax;
    ui->labelMin = profile->labelMin;
    ui->labelMax = profile->labelMax;
    return 0;
}

namespace {

constexpr u32 kPayloadKind = FAT_PAYLOAD_KIND, kPayloadFlag = FAT_PAYLOAD_FLAG, kPayloadDeadline = FAT_PAYLOAD_DEADLINE,
              kPayloadValue = FAT_PAYLOAD_VALUE, kPayloadPolicy = FAT_PAYLOAD_POLICY, kPayloadTimeout = FAT_PAYLOAD_TIMEOUT;

// The payload is a plain byte buffer, so words are copied in rather than stored through a cast
// pointer.
void PutWord(u8* payload, u32 at, u32 v) { std::memcpy(payload + at, &v, 4); }

struct WaitData {
    u8 answer[1024];
};

u32 WaitStep(u32 slot, tagBlkUiParam* record, void* data, u32* length, u32* more)
{
    // One poll of the card, called repeatedly by UiReqRunSteps. A press status without done
    // returns 0 with more set, which asks for another round; any other error clears more and ends
    // the wait with that error.
    u32 done = 0;
    u32 n = sizeof(static_cast<WaitData*>(data)->answer);
    const QvErrorCode rc = FatConfirmWaitStep(slot, record, static_cast<WaitData*>(data)->answer, &n, &done);
    if (length) *length = n;
    *more = done ? 0 : 1;
    if (!done && FatIsPressStatus(rc)) return 0;  // keep waiting
    if (rc != 0) *more = 0;
    return rc;
}

void CancelStep(u32 slot) { FatConfirmCancelStep(slot); }

}  // namespace

QvErrorCode FatTokenConfirm(u32 slot, u32 app, u32 kind, u32 value, FatConfirmSend send, void* arg)
{
    if (!send) return SLOT_ERR_PARAM;
    const FatHookConfirmSettings settings = FatTokenGetHooks()->GetConfirmSettings;
    if (!settings) return QV_ERR_INVALID_DATA;  // nothing is sent
    u32 timeout = 0, flag = 0;
    if (QvErrorCode rc = settings(slot, kind, &timeout, &flag)) return rc;
    // Settings, policy and UI context are all gathered before the dialog opens, so a failure in
    // them leaves no dialog to close and nothing sent.
    const u32 policyWord = CardDevPolicyWord(slot, 1);
    BlkUiContextTag ui;
    if (QvErrorCode rc = FatTokenUiGetContext(slot, static_cast<u8>(app), 4, &ui)) return rc;
    static thread_local u8 payload[kUiPayloadSize];
    // The buffer is kept per thread and survives the call, so the words of the previous
    // confirmation must be cleared first.
    std::memset(payload, 0, sizeof payload);
    PutWord(payload, kPayloadKind, kind);
    PutWord(payload, kPayloadFlag, flag);
    PutWord(payload, kPayloadValue, value);
    PutWord(payload, kPayloadPolicy, policyWord);
    tagBlkUiParam* record = nullptr;
    if (UiReqOpenConfirm(&ui, payload, &record) != 0) return SLOT_ERR_UI_FAILED;

    QvErrorCode rc = send(slot, arg);
    if (timeout) {
        // The time-out runs from the return of send, not from the opening of the dialog. The
        // milliseconds are computed in 64 bits and then cut to the low 32: 1700000030 seconds
        // become 1700000030000, stored as 3487948080.
        PutWord(payload, kPayloadDeadline, static_cast<u32>((static_cast<u64>(time(nullptr)) + timeout) * 1000));
        PutWord(payload, kPayloadTimeout, timeout);
    }
    // Only a press status leads to the wait. Success or another error from send goes straight to
    // closing the dialog.
    if (FatIsPressStatus(rc))
        rc = FatTokenConfirmWait(slot, record, payload, nullptr, nullptr);
    if (record) UiReqClose(&record);
    return rc == FAT_SW_USER_CANCELLED ? SLOT_ERR_CANCELLED : rc;
}

QvErrorCode FatTokenConfirmWait(u32 slot, tagBlkUiParam* record, const u8* payload, u8* answer, u32* answerLen)
{
    // This brings the deadline and other words set since the opening into the dialog before
    // polling starts.
    if (record && payload) UiReqUpdateConfirm(record, payload);
    WaitData data;
    u32 n = sizeof data.answer;
    const QvErrorCode rc = UiReqRunSteps(slot, record, WaitStep, CancelStep, &data, &n);
    if (answerLen) {
        // Data is handed out only after success and with a length that fits the buffer; otherwise
        // the copy gets length 0.
        const u32 got = rc == 0 && n <= sizeof data.answer ? n : 0;
        const QvErrorCode copied = fat::SizedCopy(data.answer, got, answer, answerLen);
        QvMemSafeClear(data.answer, sizeof data.answer);
        // The result of the copy counts only if the wait succeeded, so a short caller buffer
        // cannot hide the card's own error.
        if (rc == 0) return copied;
    }
    QvMemSafeClear(data.answer, sizeof data.answer);
    return rc;
}
