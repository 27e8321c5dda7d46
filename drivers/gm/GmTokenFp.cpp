// Fingerprints of the GM driver: finger lists and aliases, removal, and the
// two operations that need the user at the key (enrolment, verification).
#include "drivers/gm/GmTokenFp.h"

#include <cstring>
#include <ctime>

#include "common/QvCommon.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmApduBuild.h"
#include "drivers/gm/GmHooks.h"
#include "drivers/gm/GmTokenApp.h"
#include "drivers/gm/GmTokenPin.h"
#include "slot/QvDevPolicy.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotFp.h"
#include "slot/TokenDrvReg.h"
#include "slot/ui/QvUiRequest.h"

namespace {

constexpr u32 kListMax = 10;  // fingers the card keeps per group
constexpr u32 kDialogContextFlags = 4;
constexpr u32 kValueSize = 24;     // the card's value for PIN caching
constexpr u32 kRunBuffer = 64;     // what the verification worker fills
constexpr u32 kAnswerBuffer = 2048;  // the wait step's answer (the poll's own size)
constexpr u32 kRegisterDataSize = 29;

// Results of the card while it waits for a finger.
bool WaitingToVerify(QvErrorCode rc)
{
    const u32 sw = rc & 0xFFFF;
    return sw >= 0x90E0 && sw <= 0x90E9;
}

bool TypeOk(u32 type) { return type == GM_FP_TYPE_USER || type == GM_FP_TYPE_SECOND; }
u32 GroupOf(u32 type) { return type == GM_FP_TYPE_USER ? 1 : 0; }

bool SameName(const char* cached, const char* name)
{
    return cached[0] != 0 && std::strncmp(cached, name, 33) == 0;
}

void Put32(u8* record, u32 at, u32 v) { std::memcpy(record + at, &v, 4); }

// The context and both records of an application, after the type check.
struct FpCall {
    BlkGmTokenCtxTag* ctx = nullptr;
    BlkGmAppSharedTag* app = nullptr;
    QvErrorCode Begin(u32 slot, u8 index, u32 type)
    {
        if (!TypeOk(type)) return SLOT_ERR_PARAM;
        const GmAppScope scope(slot, index);
        ctx = scope.ctx;
        app = scope.app;
        return scope.rc;
    }
    QvErrorCode List(u32 type, BlkGmFpListTag* list) const
    {
        return GmTokenFpListRead(ctx, app, GroupOf(type), list);
    }
};

// The confirmation dialog of one wait; closed when it goes out of scope.
struct Dialog {
    tagBlkUiParam* record = nullptr;
    bool open = false;
    QvErrorCode Open(u32 slot, u32 index, const u8* payload)
    {
        BlkUiContextTag context;
        std::memset(&context, 0, sizeof(context));
        if (QvErrorCode rc = GmTokenUiGetContext(slot, static_cast<u8>(index), kDialogContextFlags, &context))
            return rc;
        if (QvErrorCode rc = UiReqOpenConfirm(&context, payload, &record)) return rc;
        open = true;  // with the UI switched off the record stays NULL: no dialog
        return 0;
    }
    void Close()
    {
        if (open && record != nullptr) UiReqClose(&record);
        record = nullptr;
        open = false;
    }
    ~Dialog() { Close(); }
};

// The wait loop's step and cancel hook over the driver's own members.
u32 WaitStep(u32 slot, tagBlkUiParam* record, void* answer, u32* length, u32* more)
{
    return GmTokenWaitUserStep(slot, record, static_cast<u8*>(answer), length, more);
}
void CancelWait(u32 slot) { GmTokenFpPoll(slot); }

// Polls the card until the finger operation ends, the dialog showing.  Only
// the sensor's own answer ends it with success: a dialog closing first
// stops the sensor and the wait ends as a cancel.
QvErrorCode RunWait(u32 slot, const Dialog& dialog, u8 (&answer)[kAnswerBuffer], u32* answerLen)
{
    *answerLen = sizeof(answer);
    return UiReqRunSteps(slot, dialog.record, WaitStep, CancelWait, answer, answerLen);
}

QvErrorCode ConfigPair(u32 slot, u32 kind, u32* timeout, u32* value)
{
    const BlkGmTokenHooksTag* hooks = GmTokenGetHooks();
    if (hooks == nullptr || hooks->GetConfigPair == nullptr) return QV_ERR_INVALID_DATA;
    return hooks->GetConfigPair(slot, kind, timeout, value);
}

}  // namespace

// ---- the finger list ------------------------------------------------------------------

QvErrorCode GmTokenFpListRead(BlkGmTokenCtxTag* ctx, const BlkGmAppSharedTag* app, u32 fpUser, BlkGmFpListTag* out)
{
    if (ctx == nullptr || app == nullptr || out == nullptr) return SLOT_ERR_PARAM;
    BlkGmTokenCacheTag* image = ctx->image;
    if (fpUser && image != nullptr)
        for (BlkGmFpListTag& r : image->fpLists)
            if (SameName(r.name, app->name)) {
                // Every process writes the image: a count beyond the list
                // is not a list and would send its readers past it.  It is
                // dropped and the card asked again.
                if (r.count > kListMax) {
                    std::memset(&r, 0, sizeof(r));
                    break;
                }
                std::memcpy(out, &r, sizeof(r));
                return 0;
            }
    // The card answers the one group asked; room for two keeps a card that
    // adds the other group from being refused.  Zeroed: a card with nothing
    // enrolled fills only the first record.
    BlkGmFpGroupTag groups[2];
    std::memset(groups, 0, sizeof(groups));
    u32 count = 2;
    const u8 group = fpUser ? 1 : 0;
    if (QvErrorCode rc = GmApduFpList(ctx->device, static_cast<u16>(app->appId), group, 1, groups, &count))
        return rc;
    const BlkGmFpGroupTag* found = nullptr;
    for (u32 i = 0; i < count && i < 2 && found == nullptr; ++i)
        if (groups[i].groupId == group) found = &groups[i];

    BlkGmFpListTag rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.appId = app->appId;
    std::memcpy(rec.name, app->name, strnlen(app->name, 32));
    rec.fpPin = group;
    if (found != nullptr) {
        rec.count = found->count <= kListMax ? found->count : kListMax;
        for (u32 i = 0; i < rec.count; ++i) {
            rec.entries[i].index = found->entries[i].id;
            std::memcpy(rec.entries[i].alias, found->entries[i].alias, GM_FP_ALIAS_MAX);
        }
    }
    if (fpUser && image != nullptr)
        for (BlkGmFpListTag& r : image->fpLists)
            if (r.name[0] == 0) {
                std::memcpy(&r, &rec, sizeof(rec));
                break;
            }
    std::memcpy(out, &rec, sizeof(rec));
    return 0;
}

void GmTokenFpListDrop(BlkGmTokenCtxTag* ctx, const BlkGmAppSharedTag* app)
{
    if (ctx == nullptr || ctx->image == nullptr || app == nullptr || app->name[0] == 0) return;
    for (BlkGmFpListTag& r : ctx->image->fpLists)
        if (SameName(r.name, app->name)) std::memset(&r, 0, sizeof(r));
}

QvErrorCode GmTokenFpEnum(u32 slot, u8 app, u32 pinType, u8* fingerIds, u32* count)
{
    FpCall call;
    if (QvErrorCode rc = call.Begin(slot, app, pinType)) return rc;
    if (count == nullptr) return SLOT_ERR_PARAM;
    BlkGmFpListTag list;
    if (QvErrorCode rc = call.List(pinType, &list)) return rc;
    if (fingerIds == nullptr) {  // a size query
        *count = list.count;
        return 0;
    }
    if (list.count > *count) {
        *count = list.count;
        return SLOT_ERR_OUTPUT_SMALL;
    }
    for (u32 i = 0; i < list.count; ++i) fingerIds[i] = list.entries[i].index;
    *count = list.count;
    return 0;
}

QvErrorCode GmTokenFpGetAlias(u32 slot, u8 app, u32 pinType, u8 fingerId, char* alias, u32* length)
{
    FpCall call;
    if (QvErrorCode rc = call.Begin(slot, app, pinType)) return rc;
    if (length == nullptr) return SLOT_ERR_PARAM;
    if (fingerId > GM_FP_MAX_FINGER) return SLOT_ERR_NOT_FOUND;
    BlkGmFpListTag list;
    if (QvErrorCode rc = call.List(pinType, &list)) return rc;
    for (u32 i = 0; i < list.count && i < kListMax; ++i) {
        const auto& e = list.entries[i];
        if (e.index == fingerId && e.alias[0] != 0)
            return QvGetReturnString(e.alias, static_cast<u32>(strnlen(e.alias, GM_FP_ALIAS_MAX)), alias, length);
    }
    return SLOT_ERR_NOT_FOUND;
}

QvErrorCode GmTokenFpEnumAlias(u32 slot, u8 app, u32 pinType, BlkFpEnumInfoTag* info)
{
    FpCall call;
    if (QvErrorCode rc = call.Begin(slot, app, pinType)) return rc;
    if (info == nullptr) return SLOT_ERR_PARAM;
    BlkGmFpListTag list;
    if (QvErrorCode rc = call.List(pinType, &list)) return rc;
    if (list.count > kListMax) return SLOT_ERR_OUTPUT_SMALL;
    // The first four bytes of each entry and the record's first eight are the
    // caller's and stay as they are.
    for (u32 i = 0; i < list.count; ++i) {
        info->entries[i].fingerId = list.entries[i].index;
        std::memcpy(info->entries[i].alias, list.entries[i].alias, GM_FP_ALIAS_MAX);
        info->entries[i].alias[GM_FP_ALIAS_MAX] = 0;
    }
    std::memcpy(reinterpret_cast<u8*>(info) + offsetof(BlkFpEnumInfoTag, pinType), &pinType, 4);
    info->count = list.count;
    return 0;
}

QvErrorCode GmTokenFpSetAlias(u32 slot, u8 app, u32 pinType, u32 fingerId, const char* alias)
{
    FpCall call;
    if (QvErrorCode rc = call.Begin(slot, app, pinType)) return rc;
    if (alias == nullptr || strnlen(alias, GM_FP_ALIAS_MAX + 1) > GM_FP_ALIAS_MAX) return SLOT_ERR_PARAM;
    const QvErrorCode rc =
        GmApduFpSetAlias(slot, static_cast<u16>(call.app->appId), static_cast<u8>(fingerId & 0xFF), alias);
    // The command names no group, so a card may rename the finger of that id
    // in both: the cached list is dropped whichever type was asked.
    if (rc == 0) GmTokenFpListDrop(call.ctx, call.app);
    return rc;
}

QvErrorCode GmTokenFpUnregister(u32 slot, u8 app, u32 pinType, u8 fingerId)
{
    FpCall call;
    if (QvErrorCode rc = call.Begin(slot, app, pinType)) return rc;
    const QvErrorCode rc =
        GmApduFpDelete(slot, static_cast<u16>(call.app->appId), static_cast<u8>(GroupOf(pinType)), fingerId);
    if (rc == 0 && pinType == GM_FP_TYPE_USER) {
        call.app->flags &= ~GM_APP_FP_PIN_INFO;
        GmTokenFpListDrop(call.ctx, call.app);
        GmTokenCachePinClr(slot, app, GM_FP_TYPE_USER);
    }
    return rc;
}

// ---- the user at the key ------------------------------------------------------------------

u32 GmTokenFpDeadline(u32 timeoutSeconds)
{
    const u64 end = static_cast<u64>(time(nullptr)) + timeoutSeconds;
    return static_cast<u32>(end * 1000u);
}

QvErrorCode GmTokenFpPoll(u32 slot)
{
    const QvErrorCode rc = GmApduFpCancel(slot);
    return rc == QvCardStatus(0x6FF8) || rc == QvCardStatus(0x6FFA) ? 0 : rc;
}

QvErrorCode GmTokenFpRegisterRun(BlkGmTokenCtxTag* ctx, u32 index, u32 fpUser, u8 fingerId, u32 value,
                                 const char* alias)
{
    if (ctx == nullptr || alias == nullptr) return SLOT_ERR_PARAM;
    const u32 slot = ctx->device;
    const BlkProductCfgTag* cfg = nullptr;
    if (QvErrorCode rc = TokenDrvGetProductConfig(&cfg)) return rc;
    u32 timeout = 0, dialogValue = 0;
    if (QvErrorCode rc = ConfigPair(slot, GM_FP_DIALOG_REGISTER, &timeout, &dialogValue)) return rc;
    BlkGmAppSharedTag* app = nullptr;
    BlkGmAppLocalTag* local = nullptr;
    if (QvErrorCode rc = GmTokenAppAcquire(ctx, index, 1, &local, &app)) return rc;
    if (app == nullptr) return SLOT_ERR_NOT_FOUND;

    u8 payload[kUiPayloadSize] = {};
    Put32(payload, GM_FP_PAYLOAD_KIND, GM_FP_DIALOG_REGISTER);
    Put32(payload, GM_FP_PAYLOAD_VALUE, dialogValue);
    Dialog dialog;
    if (QvErrorCode rc = dialog.Open(slot, index, payload)) return rc;

    u8 data[kRegisterDataSize] = {};
    std::memcpy(data, alias, strnlen(alias, GM_FP_ALIAS_MAX));
    const u16 poll84 = static_cast<u16>(cfg->pollInterval84);
    const u16 seconds = static_cast<u16>(timeout);
    std::memcpy(data + 17, &poll84, 2);
    std::memcpy(data + 19, &seconds, 2);
    std::memcpy(data + 21, &value, 4);
    std::memcpy(data + 25, &cfg->pollInterval85, 4);
    QvErrorCode rc = GmApduFpRegister(slot, static_cast<u16>(app->appId), static_cast<u8>(fpUser ? 1 : 0), fingerId,
                                      data);
    if (GmIsFpWaiting(rc)) {
        if (timeout != 0) Put32(payload, GM_FP_PAYLOAD_DEADLINE, GmTokenFpDeadline(timeout));
        Put32(payload, GM_FP_PAYLOAD_TIMEOUT, timeout);
        // An update the UI refused shows in the poll below, which cancels.
        if (dialog.record != nullptr) UiReqUpdateConfirm(dialog.record, payload);
        u8 answer[kAnswerBuffer] = {};
        u32 answerLen = 0;
        rc = RunWait(slot, dialog, answer, &answerLen);
    }
    dialog.Close();
    return rc;
}

QvErrorCode GmTokenFpVerifyRun(BlkGmTokenCtxTag* ctx, u32 index, u32 fpUser, u32 attempts, u8* value,
                               u32* valueLen)
{
    if (ctx == nullptr) return SLOT_ERR_PARAM;
    const u32 slot = ctx->device;
    const BlkProductCfgTag* cfg = nullptr;
    if (QvErrorCode rc = TokenDrvGetProductConfig(&cfg)) return rc;
    // Field 17 of the profile: the product caches PINs, so the card's value is wanted.
    const bool wanted = value != nullptr && valueLen != nullptr && cfg->pinCacheMode != 0;
    const u32 capacity = valueLen != nullptr ? *valueLen : 0;
    if (valueLen != nullptr) *valueLen = 0;
    BlkGmAppSharedTag* app = nullptr;
    BlkGmAppLocalTag* local = nullptr;
    if (QvErrorCode rc = GmTokenAppAcquire(ctx, index, 1, &local, &app)) return rc;
    if (app == nullptr) return SLOT_ERR_NOT_FOUND;
    // The policy's flags only inform the dialog: a device without one shows 0.
    BlkDevPolicyTag* policy = nullptr;
    const u32 policyFlags = SlotGetDevPolicy(slot, &policy) == 0 && policy != nullptr ? policy->flags : 0;
    u32 timeout = 0, dialogValue = 0;
    if (QvErrorCode rc = ConfigPair(slot, GM_FP_DIALOG_VERIFY, &timeout, &dialogValue)) return rc;

    u8 answer[kAnswerBuffer] = {};
    u32 answerLen = 0;
    u32 triesFromCard = 0;
    u32 maximum = 0;
    QvErrorCode rc = 0;
    Dialog dialog;
    for (u32 attempt = 0;; ++attempt) {
        u32 remaining = 0;
        if ((rc = GmTokenFpPinInfoRead(slot, app, fpUser, &remaining, &maximum, nullptr)) != 0) break;
        u8 payload[kUiPayloadSize] = {};
        Put32(payload, GM_FP_PAYLOAD_KIND, GM_FP_DIALOG_VERIFY);
        Put32(payload, GM_FP_PAYLOAD_VALUE, dialogValue);
        Put32(payload, GM_FP_PAYLOAD_POLICY, policyFlags);
        Put32(payload, GM_FP_PAYLOAD_TIMEOUT, timeout);
        if (dialog.Open(slot, index, payload) != 0) {
            rc = SLOT_ERR_UI_FAILED;
            break;
        }
        rc = GmApduFpVerify(slot, static_cast<u16>(app->appId), static_cast<u8>(fpUser ? 1 : 0), wanted ? 1 : 0);
        if (timeout != 0) Put32(payload, GM_FP_PAYLOAD_DEADLINE, GmTokenFpDeadline(timeout));
        answerLen = 0;
        if (WaitingToVerify(rc)) {
            Put32(payload, GM_FP_PAYLOAD_STATUS, rc & 0xFFFF);
            Put32(payload, GM_FP_PAYLOAD_REMAINING, remaining & 0xFFFF);
            Put32(payload, GM_FP_PAYLOAD_ATTEMPT, attempt);
            if (dialog.record != nullptr) UiReqUpdateConfirm(dialog.record, payload);
            rc = RunWait(slot, dialog, answer, &answerLen);
        }
        if (rc != QV_SW_FP_NO_MATCH) break;
        triesFromCard = answerLen >= 3 ? gm::GetBe16(answer + 1) : 0;
        if (fpUser) app->fpPinInfo.remaining = triesFromCard;
        dialog.Close();
        if (attempt + 1 >= attempts) break;
    }
    if (rc == 0 && wanted && answerLen > 26) {
        if (capacity >= kValueSize) {
            std::memcpy(value, answer + 3, kValueSize);
            *valueLen = kValueSize;
        }
    }
    if (rc == 0 && fpUser) app->flags |= GM_APP_LOGGED_IN;
    if (fpUser) {
        if (rc == 0)
            app->fpPinInfo.remaining = maximum;
        else if (rc == QV_SW_PIN_RETRY || rc == QV_SW_BLOCKED)
            app->fpPinInfo.remaining = 0;
        else if (rc == QV_SW_FP_NO_MATCH)
            app->fpPinInfo.remaining = triesFromCard;
    }
    QvMemSafeClear(answer, sizeof(answer));
    dialog.Close();
    return rc;
}

// ---- the two operations behind them -------------------------------------------------------------

QvErrorCode GmTokenFpRegister(u32 slot, u8 app, u32 pinType, u8 fingerId, u32 value, const char* alias)
{
    FpCall call;
    if (QvErrorCode rc = call.Begin(slot, app, pinType)) return rc;
    if (alias == nullptr || strnlen(alias, GM_FP_ALIAS_MAX + 1) > GM_FP_ALIAS_MAX || fingerId > GM_FP_MAX_FINGER)
        return SLOT_ERR_PARAM;
    const QvErrorCode rc = GmTokenFpRegisterRun(call.ctx, app, GroupOf(pinType), fingerId, value, alias);
    if (rc == 0 && pinType == GM_FP_TYPE_USER) {
        call.app->flags &= ~GM_APP_FP_PIN_INFO;
        GmTokenFpListDrop(call.ctx, call.app);
    }
    return rc;
}

QvErrorCode GmTokenFpVerify(u32 slot, u8 app, u32 pinType, u32 attempts, u8* value, u32* valueLen)
{
    FpCall call;
    if (QvErrorCode rc = call.Begin(slot, app, pinType)) return rc;
    u8 run[kRunBuffer] = {};
    u32 runLen = sizeof(run);
    const QvErrorCode rc =
        GmTokenFpVerifyRun(call.ctx, app, GroupOf(pinType), attempts, run, valueLen ? &runLen : nullptr);
    // A value the caller cannot take is dropped: the check itself passed.
    if (rc == 0 && valueLen != nullptr && QvGetReturnData(run, runLen, value, valueLen) != 0) *valueLen = 0;
    QvMemSafeClear(run, sizeof(run));
    return rc;
}
