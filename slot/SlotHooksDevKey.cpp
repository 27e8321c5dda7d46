// The device-authentication key changed through the PIN dialog.  The new
// key never travels in clear: the token itself enciphers it under the old
// key (imported as a session key) and MACs the change command, so the host
// needs no cipher of the token's own algorithm.
#include <cstring>

#include "common/QvCommon.h"
#include "crypto/QvSymm.h"
#include "slot/SlotCtx.h"
#include "slot/SlotDevice.h"
#include "slot/SlotHooks.h"
#include "slot/SlotPin.h"
#include "slot/SlotSKey.h"
#include "slot/SlotTokenInfo.h"
#include "slot/SlotUi.h"
#include "slot/ui/QvUiRequest.h"

namespace {

constexpr u32 kSsf33 = 256, kSm1 = 512, kSm4 = 1024;
constexpr u32 kImportForCipher = 0, kImportForMac = 4;  // the description's driver word
constexpr u32 kOpPlain = 0, kOpMac = 4;
constexpr u32 kMacLen = 4;
constexpr u32 kChallengeLen = 8;
constexpr u32 kCryptogramMax = 64;  // a 32-byte key with its length, padded

// Fields of the dialog, wiped on every way out.
struct Fields {
    u8 oldKey[kUiPinFieldSize];
    u8 newKey[kUiPinFieldSize];
    Fields()
    {
        memset(oldKey, 0, sizeof oldKey);
        memset(newKey, 0, sizeof newKey);
    }
    ~Fields()
    {
        QvMemSafeClear(oldKey, sizeof oldKey);
        QvMemSafeClear(newKey, sizeof newKey);
    }
    Fields(const Fields&) = delete;
    Fields& operator=(const Fields&) = delete;
};

// A session key on the token, destroyed on every way out.
struct SessionKey {
    u64 handle = 0;
    bool live = false;
    ~SessionKey() { Destroy(); }
    void Destroy()
    {
        if (live) SlotSKeyDestroy(handle);
        live = false;
    }
};

u32 ImportOldKey(u32 slot, u32 alg, u32 purpose, const u8* key, u32 keyLen, SessionKey* out)
{
    BlkSKeyDescTag desc;
    memset(&desc, 0, sizeof desc);
    desc.length = sizeof desc;
    desc.mode = 1;  // the plain key value
    desc.keySpec = 0;
    desc.symmAlg = alg;
    memcpy(desc.driverData, &purpose, sizeof purpose);
    out->Destroy();
    if (u32 rc = SlotSKeyImport(slot, &desc, key, keyLen, &out->handle)) return rc;
    out->live = true;
    return 0;
}

// One whole operation of a session key over in; the output of the update
// and the final together.
u32 RunOperation(const SessionKey& key, const BlkSymmParamTag& param, const u8* in, u32 inLen, u8* out, u32 outMax,
                 u32* outLen)
{
    if (u32 rc = SlotSKeyOperationInit(key.handle, &param)) return rc;
    u32 n = outMax;
    if (u32 rc = SlotSKeyOperationUpdate(key.handle, in, inLen, out, &n)) return rc;
    if (n > outMax) return SLOT_ERR_PARAM;
    u32 m = outMax - n;
    if (u32 rc = SlotSKeyOperationFinal(key.handle, out + n, &m)) return rc;
    if (m > outMax - n) return SLOT_ERR_PARAM;
    *outLen = n + m;
    return 0;
}

// P2 of the change command by algorithm and the card's major version.
bool ChangeKeyP2(u32 alg, u32 major, u8* p2)
{
    switch (alg) {
    case kSsf33: *p2 = 1; return true;
    case kSm1: *p2 = major <= 1 ? 0 : 2; return true;
    case kSm4: *p2 = major <= 1 ? 2 : 0; return true;
    default: return false;
    }
}

u32 ChangeDevKey(u32 slot, const u8* oldKey, u32 oldLen, const u8* newKey, u32 newLen)
{
    BlkTokenInfoTag info;
    SlotTokenInfoPrepare(&info);
    if (u32 rc = SlotGetTokenInfo(slot, &info)) return rc;
    if (info.tokenType != QV_TOKEN_TYPE_GM) return 0;  // other families keep their key this way
    const u32 alg = info.devAuthAlg >> 8;
    if (alg != 1 && alg != 2 && alg != 4 && alg != kSsf33 && alg != kSm1 && alg != kSm4) return SLOT_ERR_PARAM;
    u32 block = 0, keyLen = 0;
    if (QvSymmGetInfo(alg, &block, &keyLen) != 0 || block == 0 || block > 16) return SLOT_ERR_PARAM;
    if (oldLen != keyLen || newLen == 0) return SLOT_ERR_PARAM;
    u8 p2 = 0;
    if (!ChangeKeyP2(alg, info.hwVersion >> 16, &p2)) return SLOT_ERR_PARAM;

    // The new key with its length (low byte first), bit-padded.
    u8 plain[kCryptogramMax];
    u8 work[7 + kCryptogramMax + 16];
    u8 cryptogram[kCryptogramMax + kMacLen];
    struct Wipe {
        u8* p;
        size_t n;
        ~Wipe() { QvMemSafeClear(p, n); }
    } w1{plain, sizeof plain}, w2{work, sizeof work}, w3{cryptogram, sizeof cryptogram};
    if (2 + newLen > sizeof plain - block) return SLOT_ERR_PARAM;
    plain[0] = static_cast<u8>(newLen);
    plain[1] = static_cast<u8>(newLen >> 8);
    memcpy(plain + 2, newKey, newLen);
    u32 plainLen = sizeof plain;
    if (u32 rc = QvPadding(plain, 2 + newLen, QV_PAD_80, block, plain, &plainLen)) return rc;

    SessionKey key;
    if (u32 rc = ImportOldKey(slot, alg, kImportForCipher, oldKey, oldLen, &key)) return rc;
    BlkSymmParamTag param;
    memset(&param, 0, sizeof param);
    param.symmAlg = alg;
    param.encrypt = 1;
    param.mode = kOpPlain;
    u32 f = 0;
    if (u32 rc = RunOperation(key, param, plain, plainLen, cryptogram, kCryptogramMax, &f)) return rc;
    if (f == 0 || f % block != 0) return SLOT_ERR_PARAM;

    // The MAC over the command's header and the cryptogram, chained from
    // the token's challenge.
    if (u32 rc = ImportOldKey(slot, alg, kImportForMac, oldKey, oldLen, &key)) return rc;
    u8 challenge[kChallengeLen];
    if (u32 rc = SlotGenRand(slot, challenge, sizeof challenge)) return rc;
    const u8 header[7] = {0x84, 0x12, 0x00, p2, 0x00, 0x00, static_cast<u8>(f + kMacLen)};
    memcpy(work, header, sizeof header);
    memcpy(work + sizeof header, cryptogram, f);
    u32 macInLen = sizeof work;
    if (u32 rc = QvPadding(work, sizeof header + f, QV_PAD_80, block, work, &macInLen)) return rc;
    memset(&param, 0, sizeof param);
    param.symmAlg = alg;
    param.encrypt = 1;
    param.mode = kOpMac;
    param.ivLen = block;
    memcpy(param.iv, challenge, sizeof challenge);
    u8 mac[sizeof work];
    u32 macLen = 0;
    if (u32 rc = RunOperation(key, param, work, macInLen, mac, sizeof mac, &macLen)) return rc;
    if (macLen < kMacLen) return SLOT_ERR_PARAM;
    key.Destroy();
    memcpy(cryptogram + f, mac, kMacLen);
    return SlotChangePin(slot, kPinDevAuth, nullptr, 0, cryptogram, f + kMacLen);
}

}  // namespace

u32 SlotHookUiChangeDevKey(u32 handle, u32 pinType)
{
    const u32 slot = SlotHandleSlotId(handle), app = SlotHandleAppIndex(handle);
    BlkUiContextTag uiCtx;
    if (u32 rc = SlotGetUiContext(slot, app, kUiCtxChangePin, &uiCtx)) return rc;
    Fields fields;
    if (u32 rc = UiReqChangePin(&uiCtx, pinType, fields.oldKey, fields.newKey)) return rc;
    if (pinType != kPinDevAuth)
        return SlotChangePinByRecords(static_cast<u8>(slot), static_cast<u8>(app), pinType, fields.oldKey,
                                      fields.newKey);
    return ChangeDevKey(slot, fields.oldKey, SlotPinFieldLength(fields.oldKey), fields.newKey,
                        SlotPinFieldLength(fields.newKey));
}
