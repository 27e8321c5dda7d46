// Token cryptography: hash objects of the Slot layer, signatures,
// verification, decryption and encryption with a container's key pair, the
// whole-block symmetric cipher, and the key-use checks the model hooks share.
#include "p11_tokencrypto.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "p11_hooks.h"
#include "p11_keyref.h"
#include "p11_token.h"
#include "slot/SlotClient.h"
#include "slot/SlotHooks.h"
#include "slot/SlotKeys.h"
#include "slot/SlotModelHooks.h"
#include "slot/SlotTokenInfo.h"

namespace {

constexpr u32 kRawBlockFlag = 0x80000000;  // SlotCntDec: the whole block, padding left in place
constexpr u32 kU32Max = 0xFFFFFFFFu;

struct KeyPlace {
    u32 container = 0, keySpec = 0, app = 0;
};

u32 Resolve(u32 slot, CK_OBJECT_HANDLE key, KeyPlace* p)
{
    if (P11KeyResolveToken(slot, key, &p->container, &p->keySpec, &p->app) != 0) return CKR_KEY_HANDLE_INVALID;
    return 0;
}

u32 Clamp(u64 n) { return n > kU32Max ? kU32Max : static_cast<u32>(n); }

}  // namespace

// ---- hashes on the token ------------------------------------------------------------------------

u32 P11TokenMechToHashAlg(CK_MECHANISM_TYPE m, u32* hashId)
{
    *hashId = 0;
    const CK_MECHANISM_TYPE sm3 = gs_blkP11VendorNumbers.sm3;
    if (sm3 != 0 && m == sm3) *hashId = QV_HASH_SM3;
    else if (m == CKM_MD5) *hashId = QV_HASH_MD5;
    else if (m == CKM_SHA_1) *hashId = QV_HASH_SHA1;
    else if (m == CKM_SHA256) *hashId = QV_HASH_SHA256;
    else if (m == CKM_SHA384) *hashId = QV_HASH_SHA384;
    else if (m == CKM_SHA512) *hashId = QV_HASH_SHA512;
    else if (m == kP11HashKindBlock) *hashId = QV_HASH_RAW;
    else if (m == kP11HashKindMd5Sha1) *hashId = QV_HASH_MD5_SHA1;
    else return CKR_MECHANISM_INVALID;
    return 0;
}

u32 P11TokenDigestInit(u32 slot, CK_MECHANISM_TYPE mechanism, u32* hashHandle)
{
    u32 id = 0;
    if (u32 rc = P11TokenMechToHashAlg(mechanism, &id)) return rc;
    u32 handle = 0;
    if (u32 rc = XSlotHashInit(slot, id, &handle)) return rc;
    *hashHandle = handle;
    return 0;
}

u32 P11TokenDigestUpdate(u32 hashHandle, const u8* data, CK_ULONG length)
{
    for (CK_ULONG done = 0; done < length;) {
        const u32 n = static_cast<u32>(std::min<CK_ULONG>(length - done, 1u << 30));
        if (u32 rc = XSlotHashData(hashHandle, data + done, n, 0u)) return rc;
        done += n;
    }
    return 0;
}

u32 P11TokenDigestFinal(u32 hashHandle, u8* out, CK_ULONG* length)
{
    if (u32 rc = XSlotHashData(hashHandle, static_cast<const u8*>(nullptr), 0u, 1u)) return rc;
    if (!length) return 0;
    u32 n = Clamp(*length);
    const u32 rc = XSlotHashGetValue(hashHandle, out, &n);
    *length = n;
    return rc;
}

u32 P11TokenDigestSetValue(u32 hashHandle, const u8* value) { return XSlotHashSetValue(hashHandle, value); }
u32 P11TokenDigestRelease(u32 hashHandle) { return XSlotHashRelease(hashHandle); }

// ---- signatures, verification, decryption, encryption ------------------------------------------

u32 P11TokenSign(CK_MECHANISM_TYPE mechanism, u32 slot, CK_OBJECT_HANDLE key, u32 hashHandle, u8* out,
                 CK_ULONG* length)
{
    KeyPlace p;
    if (u32 rc = Resolve(slot, key, &p)) return rc;
    u32 n = Clamp(*length);
    if (u32 rc = XSlotCntSignHash(p.container, p.keySpec, hashHandle, static_cast<u8*>(nullptr), &n,
                                  static_cast<void*>(nullptr), static_cast<void*>(nullptr)))
        return rc;
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = XSlotCntGetInfo(p.container, &info)) return rc;
    u32 hashId = 0;
    P11TokenMechToHashAlg(mechanism, &hashId);  // an unknown kind signs with id 0
    const auto hook = P11Hooks().pfnSignHash;
    if (!hook) return kP11HookMissing;
    n = Clamp(*length);
    const u32 rc = hook(slot, p.app, p.container, p.keySpec, hashId, hashHandle, out, &n);
    if (rc == 0 || rc == QV_ERR_BUFFER_TOO_SMALL) *length = n;
    return rc;
}

namespace {

// The public key of the pair a key handle names, as the container holds it.
u32 ReadPublicKey(u32 slot, CK_OBJECT_HANDLE key, BlkAsymKeyTag* pub)
{
    KeyPlace p;
    if (u32 rc = Resolve(slot, key, &p)) return rc;
    memset(pub, 0, sizeof *pub);
    return XSlotCntReadPubKey2(p.container, p.keySpec, pub);
}

// One coordinate of a point, with the size-query rule.
u32 CopyCoordinate(const u8* from, u32 n, u8* out, u32* outLen)
{
    if (!outLen) return CKR_ARGUMENTS_BAD;
    if (out && *outLen < n) {
        *outLen = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (out) memcpy(out, from, n);
    *outLen = n;
    return 0;
}

}  // namespace

u32 P11TokenVerify(u32 slot, CK_OBJECT_HANDLE key, u32 hashHandle, const u8* sig, CK_ULONG sigLen)
{
    P11SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    BlkAsymKeyTag pub;
    if (u32 rc = ReadPublicKey(slot, key, &pub)) return rc;
    return P11TokenVerifyWithKey(slot, &pub, hashHandle, sig, sigLen);
}

u32 P11TokenReadPublicPoint(u32 slot, CK_OBJECT_HANDLE key, u8* x, u32* xLen, u8* y, u32* yLen)
{
    P11SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    BlkAsymKeyTag pub;
    if (u32 rc = ReadPublicKey(slot, key, &pub)) return rc;
    // An RSA key has no point: the key is of the wrong type for the request.
    if (pub.keyType != QV_ASYM_SM2) return CKR_KEY_TYPE_INCONSISTENT;
    const u32 n = pub.keyLen;
    if (n == 0 || n > sizeof pub.sm2.x) return CKR_DEVICE_ERROR;
    const u32 rcX = CopyCoordinate(pub.sm2.x, n, x, xLen);
    const u32 rcY = CopyCoordinate(pub.sm2.y, n, y, yLen);
    return rcX ? rcX : rcY;
}

// The Slot layer verifies on the host with the key it is given: a public
// key needs neither the card nor a login.
u32 P11TokenVerifyWithKey(u32 slot, const BlkAsymKeyTag* publicKey, u32 hashHandle, const u8* sig, CK_ULONG sigLen)
{
    P11SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    return XSlotVerifySignHash2(slot, publicKey, hashHandle, sig, Clamp(sigLen));
}

u32 P11TokenDecrypt(u32 slot, CK_OBJECT_HANDLE key, u8* out, u64* length, const u8* in, CK_ULONG inLen, bool last,
                    bool raw)
{
    P11SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    KeyPlace p;
    if (u32 rc = Resolve(slot, key, &p)) return rc;
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = XSlotCntGetInfo(p.container, &info)) return rc;
    if (out) {
        const auto check = P11Hooks().pfnCheckDecrypt;
        if (!check) return kP11HookMissing;
        if (u32 rc = check(slot, p.app, p.container, p.keySpec)) return rc;
    }
    const u32 alg = (last ? 1u : 0u) | (raw ? kRawBlockFlag : 0u);
    u32 n = Clamp(*length);
    const u32 rc = XSlotCntDec(p.container, p.keySpec, alg, in, Clamp(inLen), out, &n);
    if (rc == 0) *length = n;
    if (rc == QV_ERR_BUFFER_TOO_SMALL) {
        *length = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    return rc;
}

u32 P11TokenEncrypt(u32 slot, CK_OBJECT_HANDLE key, u8* out, u64* length, const u8* in, CK_ULONG inLen, bool last)
{
    P11SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    KeyPlace p;
    if (u32 rc = Resolve(slot, key, &p)) return rc;
    u32 n = Clamp(*length);
    const u32 rc = XSlotCntEnc(p.container, p.keySpec, last ? 1u : 0u, in, Clamp(inLen), out, &n);
    if (rc == 0) *length = n;
    if (rc == QV_ERR_BUFFER_TOO_SMALL) {
        *length = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    return rc;
}

// ---- the whole-block symmetric cipher -------------------------------------------------------------

namespace {

u32 SymmAlgOf(u8 cipherCode, u32 keyLen, u32* alg)
{
    *alg = 0;
    switch (cipherCode) {
    case kP11CipherB16: *alg = kP11TokenCipherAlg; break;
    case kP11CipherAes:
        if (keyLen == 16) *alg = QV_SYMM_AES128;
        if (keyLen == 24) *alg = QV_SYMM_AES192;
        if (keyLen == 32) *alg = QV_SYMM_AES256;
        break;
    case kP11CipherDes:
        if (keyLen == 8) *alg = QV_SYMM_DES;
        if (keyLen == 16) *alg = QV_SYMM_3DES_2KEY;
        if (keyLen == 24) *alg = QV_SYMM_3DES_3KEY;
        break;
    default: return CKR_MECHANISM_INVALID;  // the 32-byte vendor cipher has no implementation
    }
    return *alg ? 0 : CKR_KEY_SIZE_RANGE;
}

// The vendor cipher runs on the token: the key is imported for the one
// operation and destroyed on every way out.
u32 TokenCipher(u32 slot, bool encrypt, bool cbc, const u8* key, u32 keyLen, const u8* iv, u32 ivLen, u8* out,
                u64* outLen, const u8* in, u32 inLen)
{
    P11SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    BlkSKeyDescTag desc;
    memset(&desc, 0, sizeof desc);
    desc.driverWord = 1;
    desc.length = sizeof desc;
    desc.mode = 1;
    desc.keySpec = 0;
    desc.symmAlg = kP11TokenCipherAlg;
    const u32 usage = cbc ? 1 : 0;
    memcpy(desc.driverData, &usage, sizeof usage);
    u64 keyHandle = 0;
    if (u32 rc = XSlotSKeyImport(slot, static_cast<const BlkSKeyDescTag*>(&desc), key, keyLen, &keyHandle))
        return rc;
    BlkSymmParamTag param;
    memset(&param, 0, sizeof param);
    param.symmAlg = kP11TokenCipherAlg;
    param.encrypt = encrypt ? 1 : 0;
    param.mode = cbc ? 1 : 0;
    param.padding = 0;
    param.ivLen = std::min<u32>(ivLen, sizeof param.iv);
    if (iv && param.ivLen) memcpy(param.iv, iv, param.ivLen);
    const u32 capacity = Clamp(*outLen);
    u32 n = capacity;
    u32 rc = XSlotSKeyOperationInit(keyHandle, static_cast<const BlkSymmParamTag*>(&param));
    if (rc == 0) rc = XSlotSKeyOperationUpdate(keyHandle, in, inLen, out, &n);
    // The final step asks room for a whole block even when nothing is held
    // (whole blocks without padding leave nothing): it writes into a block
    // of its own, and what it gives must fit what the update left.
    u8 tail[64];
    u32 m = sizeof tail;
    if (rc == 0) rc = XSlotSKeyOperationFinal(keyHandle, tail, &m);
    if (rc == 0 && m > sizeof tail) rc = CKR_DEVICE_ERROR;
    if (rc == 0) {
        const u32 room = capacity - std::min(n, capacity);
        if (m <= room) {
            if (m) memcpy(out + n, tail, m);
        } else {
            rc = QV_ERR_BUFFER_TOO_SMALL;
        }
        n += m;
    }
    // A buffer too small is the standard's answer, with the size needed, so
    // that the operation stays for the retry.
    if (rc == QV_ERR_BUFFER_TOO_SMALL || rc == SLOT_ERR_OUTPUT_SMALL) rc = CKR_BUFFER_TOO_SMALL;
    if (rc == 0 || rc == CKR_BUFFER_TOO_SMALL) *outLen = n;
    XSlotSKeyDestroy(keyHandle);
    OPENSSL_cleanse(&param, sizeof param);
    OPENSSL_cleanse(tail, sizeof tail);
    return rc;
}

u32 SymmRun(bool encrypt, u32 slot, u8 cipherCode, u8 modeIndex, const u8* key, u32 keyLen, const u8* iv,
            u32 ivLen, u8* out, u64* outLen, const u8* in, u32 inLen)
{
    u32 alg = 0;
    if (u32 rc = SymmAlgOf(cipherCode, keyLen, &alg)) return rc;
    const bool cbc = modeIndex == 2;
    if (alg == kP11TokenCipherAlg) return TokenCipher(slot, encrypt, cbc, key, keyLen, iv, ivLen, out, outLen, in, inLen);
    // DES and AES run on the host: no token is involved, so no slot lock.
    u32 n = Clamp(*outLen);
    QvErrorCode rc;
    if (cbc) rc = encrypt ? QvSymmEncCbc(alg, key, iv, in, inLen, out, &n) : QvSymmDecCbc(alg, key, iv, in, inLen, out, &n);
    else rc = encrypt ? QvSymmEncEcb(alg, key, in, inLen, out, &n) : QvSymmDecEcb(alg, key, in, inLen, out, &n);
    *outLen = n;
    return rc;
}

}  // namespace

u32 P11TokenSymmEncrypt(u32 slot, u8 cipherCode, u8 modeIndex, const u8* key, u32 keyLen, const u8* iv, u32 ivLen,
                        u8* out, u64* outLen, const u8* in, u32 inLen)
{
    return SymmRun(true, slot, cipherCode, modeIndex, key, keyLen, iv, ivLen, out, outLen, in, inLen);
}

u32 P11TokenSymmDecrypt(u32 slot, u8 cipherCode, u8 modeIndex, const u8* key, u32 keyLen, const u8* iv, u32 ivLen,
                        u8* out, u64* outLen, const u8* in, u32 inLen)
{
    return SymmRun(false, slot, cipherCode, modeIndex, key, keyLen, iv, ivLen, out, outLen, in, inLen);
}

u32 HashAlgGetSizes(u32 hashId, u32* blockSize, u32* stateSize, u32* digestSize)
{
    if (hashId < QV_HASH_MD5 || hashId > QV_HASH_MD5_SHA1) return 0xFFFFFFFE;
    u32 state = 32, digest = 32;
    if (hashId == QV_HASH_MD5) state = digest = 16;
    else if (hashId == QV_HASH_SHA1) state = digest = 20;
    else if (hashId == QV_HASH_SHA384) state = 64, digest = 48;
    else if (hashId == QV_HASH_SHA512) state = digest = 64;
    else if (hashId == QV_HASH_MD5_SHA1) state = digest = 36;
    if (blockSize) *blockSize = hashId == QV_HASH_SHA384 || hashId == QV_HASH_SHA512 ? 128 : 64;
    if (stateSize) *stateSize = state;
    if (digestSize) *digestSize = digest;
    return 0;
}

// ---- key-use policy ------------------------------------------------------------------------------------

namespace {

u32 AskPolicy(u32 slot, u32 kind, u32* first, u32* second)
{
    const BlkSlotModelHooksTag* hooks = SlotModelHooks();
    if (!hooks || !hooks->pfnGetKeyUsePolicy) return kP11HookMissing;
    u32 third = 0;
    return hooks->pfnGetKeyUsePolicy(slot, kind, first, second, &third);
}

}  // namespace

u32 P11CheckKeyUse(u32 slot, u32 app, u32 kind)
{
    u32 first = 1, second = 0;
    if (u32 rc = AskPolicy(slot, kind, &first, &second)) return rc;
    if (second != 1) return 0;
    // The policy asks that the factory PIN be changed first.
    BlkTokenInfoTag info;
    if (u32 rc = P11TokenReadInfo(slot, &info)) return rc;
    if (info.tokenType == 1) return (info.flags & CKF_USER_PIN_TO_BE_CHANGED) ? kP11KeyUseRefused : 0;
    u32 maxTries = 0, remaining = 0, isDefault = 0;
    if (XSlotGetPinInfo(app, 1u, &maxTries, &remaining, &isDefault) == 0 && isDefault) return kP11KeyUseRefused;
    return 0;
}

u32 P11CheckKeyUseWithCachedPin(u32 slot, u32 app, u32 kind)
{
    u32 first = 2, second = 1;
    if (u32 rc = AskPolicy(slot, kind, &first, &second)) return rc;
    if (u32 rc = P11CheckKeyUse(slot, app, kind)) return rc;
    if (first == 1) XSlotCachePinVerifyEx(slot, 1u);  // presented again; the outcome stands
    return 0;
}

// ---- default hook members of token cryptography ----------------------------------------------------

// Signing and decryption do not present the cached PIN ahead of the card:
// the Slot layer proves it again from the cache when the card refuses the
// command for want of a login (another process closed the application),
// and sends the command once more.  The policy's other checks stand.
u32 P11HookCheckSign(u32 slot, u32 app, u32, u32, u32, u32 hashHandle)
{
    u32 type = 0;
    XSlotHashGetDataType(hashHandle, &type);
    return P11CheckKeyUse(slot, app, type == 1 ? kP11KeyUseSignTyped : kP11KeyUseSign);
}

u32 P11HookCheckDecrypt(u32 slot, u32 app, u32, u32) { return P11CheckKeyUse(slot, app, kP11KeyUseDecrypt); }

u32 P11HookSignHash(u32 slot, u32 app, u32 container, u32 keySpec, u32 hashId, u32 hashHandle, u8* signature,
                    u32* length)
{
    if (signature) {
        if (const auto check = P11Hooks().pfnCheckSign)
            if (u32 rc = check(slot, app, container, keySpec, hashId, hashHandle)) return rc;
    }
    return XSlotCntSignHash(container, keySpec, hashHandle, signature, length, static_cast<void*>(nullptr),
                            static_cast<void*>(nullptr));
}
