#include "drivers/gm/GmHooks.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/QvCommon.h"
#include "common/QvScopedOverride.h"
#include "crypto/QvSymm.h"
#include "drivers/CardDevice.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmApduBuild.h"
#include "drivers/gm/GmToken.h"
#include "drivers/gm/GmTokenApp.h"
#include "drivers/gm/GmTokenFp.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotPin.h"
#include "slot/SlotTokenInfo.h"
#include "slot/ui/QvUiRecords.h"
#include "slot/ui/QvUiRequest.h"

namespace {

const BlkGmTokenHooksTag kLibraryHooks = {
    sizeof(BlkGmTokenHooksTag),
    GmTokenTransmit,
    GmTokenGetDevInfo,
    GmTokenGetRandom,
    GmTokenEncodePinHook,
    GmTokenBuildPinCmd,
    GmTokenBuildPinCmdEx,
    GmTokenInitTokenHook,
    GetTokenInfoBlob,
    GmTokenGetAppCreateExtra,
    GmTokenGetConfigPair,
    GmTokenUiNotify,
    nullptr,  // GetInitDefaults: the driver's built-in defaults
};

QvOverridable<const BlkGmTokenHooksTag*> g_hooks{&kLibraryHooks};

}  // namespace

const BlkGmTokenHooksTag* GmTokenGetHooks() { return g_hooks.Current(); }
const BlkGmTokenHooksTag* GmTokenInstallHooks(const BlkGmTokenHooksTag* hooks) { return g_hooks.Install(hooks); }

u32 GmTokenTransmit(u32 slot, const u8* command, u32 length, u8* answer, u32* answerLength)
{
    return CardDevTransmit(slot, CARD_DEV_MODE_SECURE_SM2, command, length, answer, answerLength);
}

u32 GmTokenTransmitMode3(u32 slot, const u8* command, u32 length, u8* answer, u32* answerLength)
{
    return CardDevTransmit(slot, 3, command, length, answer, answerLength);
}

u32 GmTokenGetDevInfo(u32 slot, u8* out, u32* length)
{
    u8 record[GM_DEVINFO_SIZE];
    const u32 rc = GmDevInfoCopy(slot, record);
    if (rc != 0)
        return rc;
    const u8* serial = record + GM_DEVINFO_SERIAL;
    // A full 32-byte field has no terminating zero.
    u32 n = 32;
    if (serial[31] == 0) {
        n = 0;
        while (n < 32 && serial[n] != 0)
            ++n;
    }
    return QvGetReturnData(serial, n, out, length);
}

u32 GmTokenGetRandom(u32 slot, u32 flag, u8* buffer, u32 count)
{
    return flag != 0 ? GmApduGenRandomHook(slot, buffer, count) : GmApduGenRandom(slot, buffer, count);
}

u32 GmTokenEncodePinHook(u32, const u8* pin, u32 length, u8* out, u32* outLength)
{
    return QvGetReturnData(pin, length, out, outLength);
}

u32 GmTokenGetAppCreateExtra(u32, const char*, u32* first, u32* second)
{
    if (first != nullptr)
        *first = 0;
    if (second != nullptr)
        *second = 0x00010103;
    return 0;
}

// ---- PIN proofs ------------------------------------------------------------------------------
namespace {

// The card id of application index app (255: the device level).  The index
// is this process's own, while the token cache keeps an application's shared
// record wherever a record was free when some process first opened it: the
// record is found by the application's name, as every driver operation
// finds it.
QvErrorCode PinAppId(u32 slot, u32 app, u16* appId)
{
    const GmAppScope scope(slot, app);
    if (scope.rc != 0)
        return scope.rc;
    *appId = static_cast<u16>(scope.app->appId);
    return 0;
}

// PIN types with a proof: the user, SO and device PINs.
bool PinTypeOk(u32 pinType) { return pinType == kPinUser || pinType == kPinSo || pinType == kPinDevice; }

// A wiped scratch area for PIN keys and blocks, with the application's card id.
struct PinScratch {
    u16 appId = 0;
    u8 key[16] = {};
    u8 plain[64] = {};
    ~PinScratch()
    {
        QvMemSafeClear(key, sizeof(key));
        QvMemSafeClear(plain, sizeof(plain));
    }
    // The card id of application index app and the key of the (old) PIN.
    QvErrorCode Start(u32 slot, u32 app, const u8* pin, u32 pinLen)
    {
        const QvErrorCode rc = PinAppId(slot, app, &appId);
        return rc != 0 ? rc : GmPinKeyDerive(pin, pinLen, key);
    }
};

}  // namespace

u32 GmTokenBuildPinCmd(u32 slot, u32 app, u32 pinType, const u8* pin, u32 pinLen, u8* command, u32* length)
{
    if (!PinTypeOk(pinType) || (pin == nullptr && pinLen != 0) || command == nullptr || length == nullptr)
        return QV_APDU_ERR_ARG;
    PinScratch s;
    QvErrorCode rc = s.Start(slot, app, pin, pinLen);
    if (rc != 0)
        return rc;
    u8 random[8];
    if ((rc = GmApduGenRandom(slot, random, sizeof(random))) != 0)
        return rc;
    // The proof enciphers the card random: for the device PIN as it is, else
    // framed as a length, a zero byte, the random and the padding byte.
    if (pinType == kPinDevice) {
        std::memcpy(s.plain, random, 8);
    } else {
        s.plain[0] = 0x08;
        std::memcpy(s.plain + 2, random, 8);
        s.plain[10] = 0x80;
    }
    u8 proof[16];
    u32 outLen = sizeof(proof);
    rc = QvSymmEncEcb(QV_SYMM_SM4, s.key, s.plain, 16, proof, &outLen);
    if (rc == 0)
        rc = GmApduVerifyPinCmd(s.appId, pinType, proof, sizeof(proof), command, length);
    QvMemSafeClear(proof, sizeof(proof));
    return rc;
}

u32 GmTokenBuildPinCmdEx(u32 slot, u32 app, u32 pinType, const u8* oldPin, u32 oldLen, const u8* newPin,
                         u32 newLen, u8* command, u32* length)
{
    // The plaintext block holds a new PIN of at most 32 bytes.
    if (!PinTypeOk(pinType) || (oldPin == nullptr && oldLen != 0) || (newPin == nullptr && newLen != 0) ||
        command == nullptr || length == nullptr || (pinType != kPinDevice && newLen > 32))
        return QV_APDU_ERR_ARG;
    PinScratch s;
    QvErrorCode rc = s.Start(slot, app, oldPin, oldLen);
    if (rc != 0)
        return rc;
    // The new PIN goes enciphered under the old PIN's key: for the device PIN
    // its own key, else framed as its length, a zero byte, the PIN and the
    // padding byte, in whole blocks.
    u32 plainLen = 16;
    if (pinType == kPinDevice) {
        if ((rc = GmPinKeyDerive(newPin, newLen, s.plain)) != 0)
            return rc;
    } else {
        s.plain[0] = static_cast<u8>(newLen);
        std::memcpy(s.plain + 2, newPin, newLen);
        s.plain[2 + newLen] = 0x80;
        plainLen = (newLen + 3 + 15) / 16 * 16;
    }
    u8 cipher[64];
    u32 cipherLen = plainLen;
    rc = QvSymmEncEcb(QV_SYMM_SM4, s.key, s.plain, plainLen, cipher, &cipherLen);
    if (rc == 0 && cipherLen != plainLen)
        rc = QV_APDU_ERR_ARG;
    if (rc == 0)
        rc = GmApduChangePinCmd(slot, s.appId, pinType, s.key, cipher, cipherLen, command, length);
    QvMemSafeClear(cipher, sizeof(cipher));
    return rc;
}

// ---- product values and token initialisation --------------------------------------------------
u32 GmTokenGetConfigPair(u32, u32 kind, u32* first, u32* second)
{
    const BlkProductCfgTag* cfg = nullptr;
    if (const u32 rc = GetProductConfig(&cfg))
        return rc;
    u32 a = 0, b = 0;
    if (kind == 15 || kind == 16) {
        const BlkCfgPairTag& pair = cfg->pairs86[kind - 15];
        a = pair.value;
        b = pair.enabled;
    }
    if (first != nullptr)
        *first = a;
    if (second != nullptr)
        *second = b;
    return 0;
}

u32 GmTokenUiNotify(u32, u32 value, void* uiRecord)
{
    if (uiRecord == nullptr)
        return SLOT_ERR_PARAM;
    // The dialog's own record stays as it is: the update goes out on a copy.
    tagBlkUiParam copy;
    std::memcpy(&copy, uiRecord, sizeof(copy));
    const u32 kind = UiGet32(&copy, UiOff::Payload + GM_FP_PAYLOAD_KIND);
    if (copy.requestType == UI_REQ_CONFIRM ||
        (copy.requestType == UI_CTRL_UPDATE && (kind == GM_FP_DIALOG_REGISTER || kind == GM_FP_DIALOG_VERIFY))) {
        const u32 timeout = UiGet32(&copy, UiOff::Payload + GM_FP_PAYLOAD_TIMEOUT);
        UiPut32(&copy, UiOff::Payload + GM_FP_PAYLOAD_DEADLINE, GmTokenFpDeadline(timeout));
        UiPut32(&copy, UiOff::Payload + GM_FP_PAYLOAD_STATUS, value);
        UiReqSendUpdate(&copy);  // a dialog that went away changes nothing for the card
    }
    QvMemSafeClear(&copy, sizeof(copy));
    return 0;
}

u32 GmTokenGetInitDefaults(u32, void* out)
{
    if (out == nullptr)
        return SLOT_ERR_PARAM;
    const BlkProductCfgTag* cfg = nullptr;
    if (const u32 rc = GetProductConfig(&cfg))
        return rc;
    BlkGmInitRecordTag r;
    std::memset(&r, 0, sizeof(r));
    std::memcpy(r.appName, cfg->defaultAppName, strnlen(cfg->defaultAppName, sizeof(r.appName) - 1));
    const u32 userLen = cfg->defaultUserPin.length <= 64 ? cfg->defaultUserPin.length : 64;
    std::memcpy(r.userPin, cfg->defaultUserPin.data, userLen);
    r.userPinLen = userLen;
    r.userPinMin = cfg->userPinMin;
    r.userPinMax = cfg->userPinMax;
    r.userPinRetries = 6;
    const u32 soLen = cfg->defaultSoPin.length <= 64 ? cfg->defaultSoPin.length : 64;
    std::memcpy(r.soPin, cfg->defaultSoPin.data, soLen);
    r.soPinLen = soLen;
    r.soPinMin = cfg->soPinMin;
    r.soPinMax = cfg->soPinMax;
    r.soPinRetries = 14;
    r.fileRights = 0x11;
    std::memcpy(out, &r, sizeof(r));
    QvMemSafeClear(&r, sizeof(r));
    return 0;
}

u32 GmTokenInitTokenHook(u32 slot, const void* block)
{
    const BlkProductCfgTag* cfg = nullptr;
    if (const u32 rc = GetProductConfig(&cfg))
        return rc;
    BlkGmInitRecordTag r;
    const BlkGmTokenHooksTag* hooks = GmTokenGetHooks();
    u32 rc = hooks->GetInitDefaults != nullptr ? hooks->GetInitDefaults(slot, &r) : GmTokenGetInitDefaults(slot, &r);
    if (rc != 0) {
        QvMemSafeClear(&r, sizeof(r));
        return rc;
    }
    r.appName[sizeof(r.appName) - 1] = 0;
    const char* label = cfg->defaultLabel;
    const char* name = r.appName;
    const u8* soPin = r.soPin;
    u32 soLen = r.soPinLen <= 64 ? r.soPinLen : 64;
    u32 soRetries = r.soPinRetries;
    const u8* userPin = r.userPin;
    u32 userLen = r.userPinLen <= 64 ? r.userPinLen : 64;
    u32 userRetries = r.userPinRetries;
    BlkGmInitBlockTag b;
    if (block != nullptr) {
        std::memcpy(&b, block, sizeof(b));
        if (b.kind == 3) {
            if (b.label != nullptr)
                label = b.label;
            if (b.appName != nullptr)
                name = b.appName;
            if (b.soPin != nullptr) {
                soPin = b.soPin;
                soLen = b.soPinLen;
                soRetries = b.soPinRetries;
            }
            if (b.userPin != nullptr) {
                userPin = b.userPin;
                userLen = b.userPinLen;
                userRetries = b.userPinRetries;
            }
        }
    }
    BlkTokenFunListTag ops = {};
    GmTokenGetFunctionList(&ops);
    rc = ops.AppDelete(slot, name);
    if (rc == 0 || rc == QvCardStatus(0x6A8B)) {
        ops.ChangeLabel(slot, label, static_cast<u32>(strnlen(label, 4096)));
        u32 app = 0;
        rc = ops.AppCreate(slot, name, soPin, soLen, soRetries, userPin, userLen, userRetries, r.fileRights, &app);
    }
    QvMemSafeClear(&r, sizeof(r));
    return rc;
}

// ---- waiting for the user at the token ----------------------------------------------------------
u32 GmTokenPollStatus(u32 slot, u32* state, u8* answer, u32* answerLength)
{
    if (state == nullptr)
        return SLOT_ERR_PARAM;
    *state = 0;
    const BlkGmTokenHooksTag* hooks = GmTokenGetHooks();
    if (hooks->Transmit == nullptr)
        return QV_ERR_INVALID_DATA;
    // The device control command that collects the token's pending answer,
    // allowing the transport 1300 ms of busy time.
    u8 command[8] = {0xFF, 0xFF, 0xFF, 0xFF};
    const u32 busyMs = 1300;
    std::memcpy(command + 4, &busyMs, 4);
    u8 buffer[2048];
    u32 got = sizeof(buffer);
    const u32 rc = hooks->Transmit(slot, command, sizeof(command), buffer, &got);
    switch (rc) {
    case QV_DEV_ERR_BUSY_TIMEOUT: *state = 1; break;
    case GM_SW_USER_TIMEOUT: *state = 2; break;
    case 0: *state = 3; break;
    case GM_SW_USER_CANCELLED: *state = 4; break;
    default:
        *state = QvIsPinRetry(rc) ? 3 : 0;
        return rc;
    }
    if (got > sizeof(buffer))
        got = 0;
    if (answerLength != nullptr) {
        if (answer != nullptr && *answerLength < got)
            return QV_APDU_ERR_SMALL;
        if (answer != nullptr)
            std::memcpy(answer, buffer, got);
        *answerLength = got;
    }
    return 0;
}

u32 GmTokenWaitUserStep(u32 slot, void* dialog, u8* answer, u32* answerLength, u32* keepWaiting)
{
    if (keepWaiting == nullptr)
        return SLOT_ERR_PARAM;
    *keepWaiting = 0;
    u32 state = 1;
    u32 rc = GmTokenPollStatus(slot, &state, answer, answerLength);
    if (rc == 0 && answer != nullptr && answerLength != nullptr && *answerLength > 0 && answer[0] != 0) {
        // The token reports a failed check; bytes 1-2 tell whether tries remain.
        const u32 left = *answerLength >= 3 ? gm::GetBe16(answer + 1) : 0;
        rc = left != 0 ? QV_SW_FP_NO_MATCH : QV_SW_PIN_RETRY;
    }
    const BlkGmTokenHooksTag* hooks = GmTokenGetHooks();
    if ((rc & 0xFFFFFF00u) == QV_DEV_ERR_TOKEN) {
        *keepWaiting = 1;
        if (hooks->UiNotify != nullptr)
            hooks->UiNotify(slot, rc & 0xFF, dialog);
        return 0;
    }
    if (rc == QV_SW_FP_NO_MATCH) {
        if (hooks->UiNotify != nullptr)
            hooks->UiNotify(slot, rc, dialog);
        usleep(300 * 1000);
        return rc;
    }
    switch (state) {
    case 1: *keepWaiting = 1; return rc;
    case 2: return SLOT_ERR_TIMEOUT;
    case 3: return rc;
    default: return SLOT_ERR_CANCELLED;
    }
}

// ---- members with no caller in the library ------------------------------------------------------
u32 GmTokenReadTagD1(u32 slot, u8* out, u32* length) { return GmApduReadTagD1(slot, 33, out, length); }

// Tag E0 with no data resets the parameters: the parameter command.
u32 GmTokenSendParamReset(u32 slot) { return GmApduSetParamCommand(slot); }

u32 GmTokenGetPinInfoFwd(u32 slot, u8 app, u32 pinType, u32* maxRetries, u32* remaining, u32* defaultPin)
{
    BlkTokenFunListTag ops = {};
    GmTokenGetFunctionList(&ops);
    return ops.GetPinInfo(slot, app, pinType, maxRetries, remaining, defaultPin);
}

u32 GmTokenGetLabel(u32 slot, u8* out, u32* length)
{
    if (length == nullptr)
        return QV_ERR_INVALID_PARAM;
    BlkTokenInfoTag info;
    std::memset(&info, 0, sizeof(info));
    info.size = kTokenInfoSize;
    info.version = kTokenInfoVersion;
    if (const u32 rc = GmTokenGetTokenInfo(slot, &info))
        return rc;
    return QvGetReturnData(info.label, std::min<u32>(info.labelLen, sizeof(info.label)), out, length);
}

u32 GmTokenGetHwVersion(u32 slot, u16* out)
{
    if (out == nullptr)
        return SLOT_ERR_PARAM;
    u8 record[GM_DEVINFO_SIZE];
    const u32 rc = GmDevInfoCopy(slot, record);
    if (rc == 0)
        *out = static_cast<u16>(gm::GetBe16(record + GM_DEVINFO_HWVERSION));
    return rc;
}
