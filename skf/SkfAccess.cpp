// Access control: device authentication and its key, the application PINs
// and the vendor fingerprint functions.  The checks themselves are the
// token's; the provider maps the interface's PIN types to the Slot layer's
// and turns the card's answers into retry counts.
#include <cstdio>
#include <cstring>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "crypto/QvSymm.h"
#include "slot/QvSkfBlob.h"
#include "skf/SkfExports.h"
#include "skf/SkfFrame.h"
#include "skf/SkfModelHooks.h"
#include "slot/SlotClient.h"
#include "slot/SlotFp.h"
#include "slot/SlotPin.h"
#include "slot/SlotTokenInfo.h"

namespace {

// The interface's PIN types.
constexpr ULONG kAdminType = 0;
constexpr ULONG kUserType = 1;

constexpr u32 kFingerMax = 9;
constexpr u32 kFingerAll = 255;  // unregistering 255 removes every finger
constexpr u32 kFingerListSize = 10;
constexpr u32 kFingerQuery = 32;  // finger numbers asked of the Slot layer at most

constexpr u32 kDevKeyMin = 6, kDevKeyMax = 16;
constexpr u32 kDevKeyBlock = 36;  // a cryptogram and its MAC, built by the caller
constexpr u32 kDevKeyPadded = 16;

bool PinTypeOk(ULONG type) { return type == kAdminType || type == kUserType; }
u32 SlotPinType(ULONG type) { return type == kUserType ? kPinUser : kPinSo; }
u32 SlotFpType(ULONG type) { return type == kUserType ? kPinFpUser : kPinFpSo; }

u32 PinLen(const char* pin) { return pin ? static_cast<u32>(strlen(pin)) : 0; }
const u8* PinBytes(const char* pin) { return reinterpret_cast<const u8*>(pin); }

// The optional PIN check of the hook table: a non-zero answer refuses.
u32 CheckPin(u32 type, const char* pin)
{
    const auto check = SkfModelHooks()->pfnCheckPin;
    return check ? check(type, pin) : 0;
}

// ---- the device key under secure messaging ----------------------------------------------------

constexpr u32 kChangeKeyAlgSsf33 = 256, kChangeKeyAlgSm1 = 512, kChangeKeyAlgSm4 = 1024;
constexpr u32 kKeyForCipher = 0, kKeyForMac = 4;  // the import description's usage word
constexpr u32 kMacLen = 4;
constexpr u32 kChallengeLen = 8;
constexpr u32 kHeaderLen = 7;
constexpr u32 kCipherMax = 64;

// P2 of the change command by algorithm and the token's major hardware
// version; false for an algorithm the command has no form for.
bool ChangeKeyP2(u32 alg, u32 major, u8* p2)
{
    switch (alg) {
    case kChangeKeyAlgSsf33: *p2 = 1; return true;
    case kChangeKeyAlgSm1: *p2 = major <= 1 ? 0 : 2; return true;
    case kChangeKeyAlgSm4: *p2 = major <= 1 ? 2 : 0; return true;
    default: return false;
    }
}

// A session key on the token holding the current device key, destroyed on
// every way out.
struct TokenKey {
    u64 handle = 0;
    ~TokenKey() { Destroy(); }
    void Destroy()
    {
        if (handle) XSlotSKeyDestroy(handle);
        handle = 0;
    }
    u32 Import(u32 slot, u32 alg, u32 usage, const u8* key, u32 keyLen)
    {
        Destroy();
        BlkSKeyDescTag desc;
        memset(&desc, 0, sizeof desc);
        desc.length = sizeof desc;
        desc.mode = 1;  // the plain key value
        desc.symmAlg = alg;
        memcpy(desc.driverData, &usage, sizeof usage);
        return XSlotSKeyImport(slot, static_cast<const BlkSKeyDescTag*>(&desc), key, keyLen, &handle);
    }
    // One whole operation over in into out (at most outMax bytes).
    u32 Run(const BlkSymmParamTag& param, const u8* in, u32 inLen, u8* out, u32 outMax, u32* outLen) const
    {
        if (u32 rc = XSlotSKeyOperationInit(handle, &param)) return rc;
        u32 n = outMax;
        if (u32 rc = XSlotSKeyOperationUpdate(handle, in, inLen, out, &n)) return rc;
        if (n > outMax) return QV_ERR_BUFFER_TOO_SMALL;
        u32 m = outMax - n;
        if (u32 rc = XSlotSKeyOperationFinal(handle, out + n, &m)) return rc;
        if (m > outMax - n) return QV_ERR_BUFFER_TOO_SMALL;
        *outLen = n + m;
        return 0;
    }
};

struct Wiped {
    u8* p;
    size_t n;
    ~Wiped() { QvMemSafeClear(p, n); }
};

u32 ChangeDevKeySecure(u32 slot, const u8* oldKey, const u8* newKey)
{
    BlkTokenInfoTag info;
    SlotTokenInfoPrepare(&info);
    if (u32 rc = XSlotGetTokenInfo(slot, &info)) return rc;
    if (info.tokenType != QV_TOKEN_TYPE_GM) return SAR_NOTSUPPORTYETERR;
    const u32 alg = info.devAuthAlg >> 8;
    u32 checked = 0, block = 0, keyLen = 0;
    if (SkfCheckSymmAlgId(alg, &checked) != 0) return SAR_NOTSUPPORTYETERR;
    if (QvSymmGetInfo(alg, &block, &keyLen) != 0 || block == 0 || block > 16) return SAR_NOTSUPPORTYETERR;
    if (keyLen != kDevKeyPadded) return SAR_PIN_LEN_RANGE;
    u8 p2 = 0;
    if (!ChangeKeyP2(alg, info.hwVersion >> 16, &p2)) return SAR_INVALIDPARAMERR;

    u8 plain[kCipherMax];
    u8 command[kHeaderLen + kCipherMax + 16];
    u8 mac[kHeaderLen + kCipherMax + 16];
    Wiped w1{plain, sizeof plain}, w2{command, sizeof command}, w3{mac, sizeof mac};
    // The new key behind its length, low byte first, bit-padded.
    plain[0] = static_cast<u8>(kDevKeyPadded);
    plain[1] = 0;
    memcpy(plain + 2, newKey, kDevKeyPadded);
    u32 plainLen = sizeof plain;
    if (u32 rc = QvPadding(plain, 2 + kDevKeyPadded, QV_PAD_80, block, plain, &plainLen)) return rc;

    TokenKey key;
    if (u32 rc = key.Import(slot, alg, kKeyForCipher, oldKey, kDevKeyPadded)) return rc;
    BlkSymmParamTag param;
    memset(&param, 0, sizeof param);
    param.symmAlg = alg;
    param.encrypt = 1;
    u32 h = 0;
    if (u32 rc = key.Run(param, plain, plainLen, command + kHeaderLen, kCipherMax, &h)) return rc;
    if (h == 0 || h % block != 0) return QV_ERR_INVALID_LENGTH;

    // The MAC over the command's header and the cryptogram, chained from a
    // challenge of the token's.
    if (u32 rc = key.Import(slot, alg, kKeyForMac, oldKey, kDevKeyPadded)) return rc;
    u8 challenge[kChallengeLen];
    if (u32 rc = XSlotGenRand(slot, challenge, kChallengeLen)) return rc;
    const u8 header[kHeaderLen] = {0x84, 0x12, 0x00, p2, 0x00, 0x00, static_cast<u8>(h + kMacLen)};
    memcpy(command, header, kHeaderLen);
    u32 macIn = sizeof command;
    if (u32 rc = QvPadding(command, kHeaderLen + h, QV_PAD_80, block, command, &macIn)) return rc;
    memset(&param, 0, sizeof param);
    param.symmAlg = alg;
    param.encrypt = 1;
    param.mode = 4;  // MAC
    param.ivLen = block;
    memcpy(param.iv, challenge, kChallengeLen);
    u32 macLen = 0;
    if (u32 rc = key.Run(param, command, macIn, mac, sizeof mac, &macLen)) return rc;
    if (macLen < kMacLen) return QV_ERR_INVALID_LENGTH;
    key.Destroy();

    // The block the token takes: the cryptogram, then the MAC.
    u8* out = command + kHeaderLen;
    memcpy(out + h, mac, kMacLen);
    return XSlotChangePin(slot, kPinDevAuth, static_cast<const u8*>(nullptr), 0u, static_cast<const u8*>(out),
                          h + kMacLen);
}

// ---- fingerprint verification result ---------------------------------------------------------

// Tries left after a finger the card did not take.  A read that finds the
// token gone passes on for the common mapping to answer its removal; any
// other failed read still counts as a wrong finger.
u32 AfterWrongFinger(u32 app, u32 type, ULONG* retryCount)
{
    u32 remaining = 0;
    if (u32 rc = XSlotGetPinInfo(app, type, static_cast<u32*>(nullptr), &remaining, static_cast<u32*>(nullptr)))
        return QvIsDeviceGone(rc) ? rc : SAR_PIN_INCORRECT;
    *retryCount = remaining;
    return remaining == 0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT;
}

// The fingerprint match's result as the interface reports it.  Only the
// card's PIN answers read as a wrong or blocked finger; every other code,
// device failures among them, goes through the common mapping.
u32 FpVerifyResult(u32 code, u32 app, u32 type, ULONG* retryCount)
{
    if (QvIsPinRetry(code)) return AfterWrongFinger(app, type, retryCount);
    if (code == QV_SW_BLOCKED) {
        *retryCount = 0;
        return SAR_PIN_LOCKED;
    }
    if ((code & 0xFFFF) == 0x6300) return SAR_PIN_INCORRECT;
    return code;
}

}  // namespace

// ---- device authentication -------------------------------------------------------------------------

ULONG QvSKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen)
{
    if (!pbAuthData || ulLen == 0) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    if (rc == 0) rc = XSlotVerifyPin(dev->slotId, kPinDevAuth, static_cast<const u8*>(pbAuthData), ulLen);
    return SkfFinishCall("QvSKF_DevAuth", rc, &lock);
}

ULONG QvSKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen)
{
    if (!pbKeyValue) return SAR_INVALIDPARAMERR;
    if ((ulKeyLen < kDevKeyMin || ulKeyLen > kDevKeyMax) && ulKeyLen != kDevKeyBlock) return SAR_PIN_LEN_RANGE;
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    if (rc == 0) {
        // A short key goes zero-padded to 16 bytes; the 36-byte block as it is.
        u8 key[kDevKeyBlock];
        memset(key, 0, sizeof key);
        memcpy(key, pbKeyValue, ulKeyLen);
        const u32 length = ulKeyLen < kDevKeyPadded ? kDevKeyPadded : ulKeyLen;
        rc = XSlotChangePin(dev->slotId, kPinDevAuth, static_cast<const u8*>(nullptr), 0u,
                            static_cast<const u8*>(key), length);
        QvMemSafeClear(key, sizeof key);
    }
    return SkfFinishCall("QvSKF_ChangeDevAuthKey", rc, &lock);
}

ULONG QvSKF_Ex_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbOldKey, ULONG ulOldKeyLen, BYTE* pbNewKey,
                                ULONG ulNewKeyLen)
{
    if (!pbOldKey || !pbNewKey) return SAR_INVALIDPARAMERR;
    if (ulOldKeyLen != kDevKeyPadded || ulNewKeyLen != kDevKeyPadded) return SAR_PIN_LEN_RANGE;
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    if (rc == 0) rc = ChangeDevKeySecure(dev->slotId, pbOldKey, pbNewKey);
    return SkfFinishCall("QvSKF_Ex_ChangeDevAuthKey", rc, &lock);
}

// ---- application PINs ------------------------------------------------------------------------------

namespace {

// The tries left of a PIN the card has just taken (verified, changed or
// unblocked with it), read for the caller.  The card's yes is the call's
// answer: a count it then refuses or answers badly leaves the count
// untouched rather than fail a call that a client would repeat, spending a
// try of a PIN that no longer holds.
void TriesAfterSuccess(u32 slotApp, u32 type, ULONG* retryCount)
{
    u32 left = 0;
    if (XSlotGetPinInfo(slotApp, type, static_cast<u32*>(nullptr), &left, static_cast<u32*>(nullptr)) == 0)
        *retryCount = left;
}

}  // namespace

ULONG QvSKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount)
{
    if (!PinTypeOk(ulPINType)) return SAR_USER_TYPE_INVALID;
    // No PIN at all is refused here: the Slot layer would take it as a
    // logout and answer success.
    if (!pulRetryCount || !szPIN || !*szPIN) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    const u32 type = SlotPinType(ulPINType);
    if (rc == 0) {
        if (const auto verify = SkfModelHooks()->pfnVerifyPin) {
            rc = verify(app->slotId, app->slotAppId, type, static_cast<const char*>(szPIN));
        } else {
            rc = CheckPin(ulPINType, szPIN);
            if (rc == 0) rc = XSlotVerifyPin(app->slotAppId, type, PinBytes(szPIN), PinLen(szPIN));
        }
    }
    if (rc == 0) TriesAfterSuccess(app->slotAppId, type, pulRetryCount);
    return SkfFinishCall("QvSKF_VerifyPIN", SkfPinResult(rc, pulRetryCount), &lock);
}

ULONG QvSKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                      ULONG* pulRetryCount)
{
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    if (rc == 0 && !PinTypeOk(ulPINType)) rc = SAR_USER_TYPE_INVALID;
    if (rc == 0 && !pulRetryCount) rc = SAR_INVALIDPARAMERR;
    if (rc == 0) rc = CheckPin(ulPINType, szOldPin);
    if (rc == 0) rc = CheckPin(ulPINType, szNewPin);
    const u32 type = SlotPinType(ulPINType);
    if (rc == 0)
        rc = XSlotChangePin(app->slotAppId, type, PinBytes(szOldPin), PinLen(szOldPin), PinBytes(szNewPin),
                            PinLen(szNewPin));
    if (rc == 0) TriesAfterSuccess(app->slotAppId, type, pulRetryCount);
    return SkfFinishCall("QvSKF_ChangePIN", SkfPinResult(rc, pulRetryCount), &lock);
}

ULONG QvSKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount)
{
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    if (rc == 0 && (!szAdminPIN || !szNewUserPIN || !pulRetryCount)) rc = SAR_INVALIDPARAMERR;
    if (rc == 0) rc = CheckPin(kAdminType, szAdminPIN);
    if (rc == 0) rc = CheckPin(kUserType, szNewUserPIN);
    if (rc == 0)
        rc = XSlotUnblockPin(app->slotAppId, PinBytes(szAdminPIN), PinLen(szAdminPIN), PinBytes(szNewUserPIN),
                             PinLen(szNewUserPIN));
    // The tries reported are the administrator PIN's.
    if (rc == 0) TriesAfterSuccess(app->slotAppId, kPinSo, pulRetryCount);
    return SkfFinishCall("QvSKF_UnblockPIN", SkfPinResult(rc, pulRetryCount), &lock);
}

ULONG QvSKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                       ULONG* pulRemainRetryCount, BOOL* pbDefaultPin)
{
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    if (rc == 0 && !PinTypeOk(ulPINType)) rc = SAR_USER_TYPE_INVALID;
    if (rc == 0 && (!pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin)) rc = SAR_INVALIDPARAMERR;
    u32 isDefault = 0;
    if (rc == 0)
        // The card's own count: tries spent where this user's processes
        // could not see them (another user, another machine) show only there.
        rc = XSlotGetPinInfo(app->slotAppId, SlotPinType(ulPINType) | kPinInfoFromCard, pulMaxRetryCount,
                             pulRemainRetryCount, &isDefault);
    if (rc == 0) *pbDefaultPin = isDefault ? 1 : 0;
    return SkfFinishCall("QvSKF_GetPINInfo", rc, &lock);
}

ULONG QvSKF_ClearSecureState(HAPPLICATION hApplication)
{
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    if (rc == 0) rc = XSlotClearSecureState(app->slotAppId);
    return SkfFinishCall("QvSKF_ClearSecureState", rc, &lock);
}

// ---- fingerprints ---------------------------------------------------------------------------------

ULONG QvSKF_Ex_FpRegister(HAPPLICATION hApplication, ULONG ulPINType, ULONG ulFinger)
{
    const u32 finger = ulFinger & 0xFF;
    if (finger > kFingerMax) return SAR_INVALIDPARAMERR;
    if (!PinTypeOk(ulPINType)) return SAR_USER_TYPE_INVALID;
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    if (rc == 0) {
        char alias[16];
        snprintf(alias, sizeof alias, "FP%u", finger);
        rc = XSlotFpRegister(app->slotAppId, SlotFpType(ulPINType), finger, 1u, static_cast<const char*>(alias),
                             static_cast<void*>(nullptr), static_cast<void*>(nullptr));
    }
    return SkfFinishCall("QvSKF_Ex_FpRegister", rc, &lock);
}

ULONG QvSKF_Ex_FpUnregister(HAPPLICATION hApplication, ULONG ulPINType, ULONG ulFinger)
{
    const u32 finger = ulFinger & 0xFF;
    if (finger > kFingerMax && finger != kFingerAll) return SAR_INVALIDPARAMERR;
    if (!PinTypeOk(ulPINType)) return SAR_USER_TYPE_INVALID;
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    if (rc == 0) rc = XSlotFpUnregister(app->slotAppId, SlotFpType(ulPINType), finger);
    return SkfFinishCall("QvSKF_Ex_FpUnregister", rc, &lock);
}

ULONG QvSKF_Ex_FpVerify(HAPPLICATION hApplication, ULONG ulPINType, ULONG ulFinger, ULONG* pulRetryCount)
{
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    if (rc == 0 && !PinTypeOk(ulPINType)) rc = SAR_USER_TYPE_INVALID;
    if (rc == 0 && !pulRetryCount) rc = SAR_INVALIDPARAMERR;
    const u32 type = SlotFpType(ulPINType);
    if (rc == 0)
        rc = XSlotGetPinInfo(app->slotAppId, type, static_cast<u32*>(nullptr), pulRetryCount,
                             static_cast<u32*>(nullptr));
    if (rc == 0 && *pulRetryCount == 0) rc = SAR_PIN_LOCKED;
    if (rc == 0) {
        // The low byte, 0 read as 1, is what the Slot layer takes as its
        // count of attempts on the sensor.
        const u32 attempts = (ulFinger & 0xFF) ? (ulFinger & 0xFF) : 1;
        rc = XSlotSetParamEx(app->slotAppId, kParamExFpMatch, static_cast<const u8*>(nullptr), 0u,
                             (type << 24) | attempts, static_cast<void*>(nullptr));
        rc = FpVerifyResult(rc, app->slotAppId, type, pulRetryCount);
    }
    return SkfFinishCall("QvSKF_Ex_FpVerify", rc, &lock);
}

ULONG QvSKF_Ex_FpGetInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                         ULONG* pulRemainRetryCount)
{
    if (!PinTypeOk(ulPINType)) return SAR_USER_TYPE_INVALID;
    if (!pulMaxRetryCount || !pulRemainRetryCount) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    u32 unused = 0;
    if (rc == 0)
        rc = XSlotGetPinInfo(app->slotAppId, SlotFpType(ulPINType), pulMaxRetryCount, pulRemainRetryCount, &unused);
    return SkfFinishCall("QvSKF_Ex_FpGetInfo", rc, &lock);
}

namespace {

// The registered finger numbers of a group.
u32 EnumFingers(HAPPLICATION hApplication, ULONG ulPINType, u8 (&ids)[kFingerQuery], u32* count, u32* lock)
{
    *count = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, lock);
    if (rc) return rc;
    u32 n = kFingerQuery;
    rc = XSlotFpEnum(app->slotAppId, SlotFpType(ulPINType), static_cast<u8*>(ids), &n);
    if (rc == 0) *count = n < kFingerQuery ? n : kFingerQuery;
    return rc;
}

}  // namespace

ULONG QvSKF_Ex_HasFingerprint(HAPPLICATION hApplication, ULONG ulPINType, BOOL* pbHas)
{
    if (!pbHas) return SAR_INVALIDPARAMERR;
    if (!PinTypeOk(ulPINType)) return SAR_USER_TYPE_INVALID;
    u32 lock = 0;
    u8 ids[kFingerQuery];
    u32 count = 0;
    const u32 rc = EnumFingers(hApplication, ulPINType, ids, &count, &lock);
    if (rc == 0) *pbHas = count != 0 ? 1 : 0;
    return SkfFinishCall("QvSKF_Ex_HasFingerprint", rc, &lock);
}

ULONG QvSKF_Ex_FpEnum(HAPPLICATION hApplication, ULONG ulPINType, BYTE* pbList)
{
    if (!pbList) return SAR_INVALIDPARAMERR;
    if (!PinTypeOk(ulPINType)) return SAR_USER_TYPE_INVALID;
    u32 lock = 0;
    u8 ids[kFingerQuery];
    u32 count = 0;
    const u32 rc = EnumFingers(hApplication, ulPINType, ids, &count, &lock);
    if (rc == 0) {
        memset(pbList, 0, kFingerListSize);
        for (u32 i = 0; i < count; ++i)
            if (ids[i] <= kFingerMax) pbList[ids[i]] = 1;
    }
    return SkfFinishCall("QvSKF_Ex_FpEnum", rc, &lock);
}
