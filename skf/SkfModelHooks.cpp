// The provider's hook table of this build and the key-use checks.
#include "skf/SkfModelHooks.h"

#include <cstring>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvScopedOverride.h"
#include "skf/SkfTypes.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "slot/SlotModelHooks.h"
#include "slot/SlotTokenInfo.h"

namespace {

// Slot device parameter 0 is a 512-byte block; its byte 5 switches the
// key-generation mode by container name.
constexpr u32 kDevParamSize = 512;
constexpr u32 kDevParamNamedModes = 5;

constexpr u32 kKeyTypeRsa = 1;
constexpr u32 kSlotHashPlainData = 1;  // the hash object was fed the data itself
constexpr u32 kPolicySignData = 3;
constexpr u32 kPolicySignHash = 4;

// Container-name prefixes and the mode each selects.
struct NamedMode {
    // Two characters and the terminating zero; the comparison looks at the two characters only.
    char prefix[3];
    u32 mode;
};
constexpr NamedMode kNamedModes[] = {{"@1", kSkfKeyGenMode5}, {"@2", kSkfKeyGenMode6}, {"@3", kSkfKeyGenMode7}};

// RSA keys get mode 7 and every other key type mode 5, unless the device block and the container
// name choose otherwise.
u32 DefaultMode(u32 keyType) { return keyType == kKeyTypeRsa ? kSkfKeyGenMode7 : kSkfKeyGenMode5; }

}  // namespace

// Members left empty are decisions this product does not take.
const BlkSkfModelHooksTag gs_blkSkfModelHooks = [] {
    BlkSkfModelHooksTag t{};
    t.size = kSkfModelHooksSize;
    t.pfnGetKeyGenMode = &SkfHookGetKeyGenMode;
    t.pfnCheckSignData = &SkfHookCheckSign;
    t.pfnCheckSignHash = &SkfHookCheckSign;
    t.pfnVerifyCachedPin = &SkfHookVerifyCachedPin;
    t.pfnPrepareWrappedKey = &SkfHookPrepareWrappedKey;
    return t;
}();

namespace {
QvOverridable<const BlkSkfModelHooksTag*> g_hooks{&gs_blkSkfModelHooks};
}  // namespace

const BlkSkfModelHooksTag* SkfModelHooks() { return g_hooks.Current(); }
const BlkSkfModelHooksTag* SkfModelHooksInstall(const BlkSkfModelHooksTag* hooks) { return g_hooks.Install(hooks); }

// Passes the request to the table's pfnVerifyCachedPin. The member is required: with a table that
// leaves it null, the use is refused.
u32 SkfCheckPrivKeyUse(u32 slotId, u32 slotAppId, u32 kind)
{
    const auto verify = SkfModelHooks()->pfnVerifyCachedPin;
    if (!verify) return QV_ERR_INVALID_DATA;
    return verify(slotId, slotAppId, kind);
}

// Asks the slot's own hook table whether the policy is enforced for this kind of use, and only
// then reads the token's flags. Returns 0 when the key may be used, kSkfErrPinMustChange when the
// user PIN has to be changed first, or the code of the call that failed.
u32 SkfCheckKeyUse(u32 slotId, u32 policyKind)
{
    const auto policy = SlotModelHooks()->pfnGetKeyUsePolicy;
    if (!policy) return QV_ERR_INVALID_DATA;
    u32 need = 0, enforced = 1;
    if (u32 rc = policy(slotId, policyKind, &need, &enforced, static_cast<u32*>(nullptr))) return rc;
    if (enforced != 1) return 0;
    BlkTokenInfoTag info;
    SlotTokenInfoPrepare(&info);
    if (u32 rc = XSlotGetTokenInfo(slotId, &info)) return rc;
    // The product asks for a changed PIN before the key may be used.
    return (info.flags & kTokenFlagUserPinToBeChanged) ? kSkfErrPinMustChange : 0;
}

extern "C" u32 SkfHookVerifyCachedPin(u32, u32 slotAppId, u32)
{
    return XSlotCachePinVerifyEx(slotAppId, 1u);
}

extern "C" u32 SkfHookCheckSign(u32 slotId, u32, u32, u32, u32, u32 slotHash)
{
    u32 dataType = 0;
    if (u32 rc = XSlotHashGetDataType(slotHash, &dataType)) return rc;
    return SkfCheckKeyUse(slotId, dataType == kSlotHashPlainData ? kPolicySignData : kPolicySignHash);
}

// Starts from the default for the key type and lets the container name override it, but only on
// devices whose parameter block has byte 5 equal to 1. An RSA key in a container named @1test gets
// mode 5 there and mode 7 elsewhere.
extern "C" u32 SkfHookGetKeyGenMode(u32 slotId, u32, u32 slotCntId, u32, u32 keyType, u32, u32* mode)
{
    if (!mode) return QV_ERR_INVALID_PARAM;
    u8 param[kDevParamSize];
    memset(param, 0, sizeof param);
    u32 length = sizeof param;
    // A device that cannot give the block is treated as one with the switch off; the buffer is
    // cleared again because a failed call may have written part of it.
    if (XSlotGetParamEx(slotId, kParamExRecord, param, &length, 0u) != 0) memset(param, 0, sizeof param);
    *mode = DefaultMode(keyType);
    if (param[kDevParamNamedModes] != 1) return 0;
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = XSlotCntGetInfo(slotCntId, &info)) return rc;
    for (const NamedMode& m : kNamedModes)
        if (strncmp(info.name, m.prefix, 2) == 0) *mode = m.mode;
    return 0;
}

// Copies an RSA-wrapped key unchanged, or turns an SM2 cipher blob into the raw form, in a new
// buffer that the caller frees. The container half chosen by keySpec decides which form applies.
extern "C" u32 SkfHookPrepareWrappedKey(u32, u32, u32 slotCntId, const BlkSKeyDescTag* params, const u8* wrapped,
                                        u32 length, u8** out, u32* outLen)
{
    if (!params || !wrapped || !out || !outLen || length == 0) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = XSlotCntGetInfo(slotCntId, &info)) return rc;
    u8* buffer = nullptr;
    if (QvMemAlloc(reinterpret_cast<void**>(&buffer), nullptr, length) != 0 || !buffer) return QV_ERR_NO_MEMORY;
    const BlkSlotCntHalfTag& half = params->keySpec == 2 ? info.sign : info.exchange;
    u32 rc = 0;
    u32 produced = length;
    // The container information gives RSA as 0, while the keyType argument of key generation gives
    // it as 1.
    if (half.keyType == 0) {
        memcpy(buffer, wrapped, length);  // RSA: the token takes the wrapped key as it is
    } else if (length < sizeof(ECCCIPHERBLOB) - 1) {
        rc = QV_ERR_INVALID_LENGTH;
    } else {
        // The blob's own cipher length must lie within what the caller gave.
        u32 cipherLen = 0;
        // Copied out bytewise because wrapped has no promised alignment.
        memcpy(&cipherLen, wrapped + offsetof(ECCCIPHERBLOB, CipherLen), sizeof cipherLen);
        // The first test bounds cipherLen by the bytes after the fixed part; the second makes sure
        // that head plus cipher fits the buffer of length bytes.
        if (cipherLen > length - (sizeof(ECCCIPHERBLOB) - 1) || cipherLen + SKF_SM2_RAW_HEAD > length)
            rc = QV_ERR_INVALID_LENGTH;
        else
            rc = SkfEccBlobToRawCipher(reinterpret_cast<const BlkSkfEccCipherTag*>(wrapped), buffer, &produced);
    }
    if (rc) {
        QvMemFree(&buffer);
        return rc;
    }
    *out = buffer;
    *outLen = produced;
    return 0;
}
