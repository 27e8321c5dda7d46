// Container key pairs: generation on the token, public-key export, and the
// import of an encryption key pair delivered in a digital envelope.  The
// token does the key work; the provider converts between the interface's
// blobs and the Slot layer's records, and holds every length word a caller
// hands in to the field or buffer it describes before using it.
#include "skf/SkfKeys.h"

#include <cstring>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "crypto/QvAsymKey.h"
#include "drivers/gm/GmSkfBlob.h"
#include "skf/SkfExports.h"
#include "skf/SkfFrame.h"
#include "skf/SkfModelHooks.h"
#include "skf/SkfObjects.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"

namespace {

constexpr u32 kKeyTypeRsa = 1;  // XSlotCntGenKey's key types
constexpr u32 kKeyTypeSm2 = 2;
constexpr u32 kCntKeyEcc = 1;   // a container half's key type: 0 RSA, 1 ECC

// The envelope's session key is wrapped for the signature pair (the
// import's usage word).
constexpr u32 kWrapBySignKey = 2;

// Key kinds of the Slot layer's envelope record: an SM2 pair, or an RSA pair
// of 1024 or 2048 bits told apart by the length of its enciphered key.
constexpr u32 kEnvRsa1024 = 0;
constexpr u32 kEnvRsa2048 = 1;
constexpr u32 kEnvRsaLargeFrom = 872;  // an enciphered 1024-bit key is shorter

// A wrapped session key is at most 32 bytes, so its SM2 cipher text carries
// no more; the private scalar sits in a 64-byte field.
constexpr u32 kEnvCipherMax = 64;
constexpr u32 kEnvPriKeyField = sizeof(ENVELOPEDKEYBLOB::cbEncryptedPriKey);

const u8* RightPart(const u8* field, u32 width, u32 n) { return field + (width - n); }

bool RsaBitsOk(u32 bits) { return bits == 1024 || bits == 2048; }

bool EccAlgOk(u32 alg)
{
    return alg == 0x00020100 || alg == 0x00020200 || alg == 0x00020400 || alg == 0x00020800;
}

// Generation common to both key types, after the arguments were checked.
u32 GenerateOnToken(const BlkSkfCntTag& cnt, u32 keySpec, u32 keyType, u32 bits, void* blob)
{
    const SkfHookFn modeHook = SkfModelHooks()->pfnGetKeyGenMode;
    if (!modeHook) return QV_ERR_INVALID_DATA;
    u32 mode = 0;
    if (u32 rc = modeHook(cnt.slotId, cnt.slotAppId, cnt.slotCntId, keySpec, keyType, bits, &mode)) return rc;
    if (u32 rc = SkfCheckPrivKeyUse(cnt.slotId, cnt.slotAppId, kSkfUseGenKey)) return rc;
    if (u32 rc = XSlotCntGenKey(cnt.slotCntId, keySpec, keyType, bits, mode, static_cast<void*>(nullptr))) return rc;
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof key);
    if (u32 rc = XSlotCntReadPubKey2(cnt.slotCntId, keySpec, &key)) return rc;
    return SkfKeyToBlob(&key, keyType == kKeyTypeRsa ? SGD_RSA : SGD_SM2_1, 0, blob);
}

}  // namespace

// ---- shared conversions -----------------------------------------------------------------------------

u32 SkfBlobToKey(const void* blob, u32 sgdAlg, u32 priv, BlkAsymKeyTag* key)
{
    if (!blob || !key) return SAR_INVALIDPARAMERR;
    memset(key, 0, sizeof *key);
    if (sgdAlg == SGD_RSA) {
        // The public part lies where the private blob begins too.
        const auto* b = static_cast<const RSAPRIVATEKEYBLOB*>(blob);
        const u32 bits = b->BitLen;
        if (bits == 0 || bits % 16 != 0 || bits / 8 > sizeof b->Modulus) return SAR_INVALIDPARAMERR;
        const u32 n = bits / 8, h = n / 2;
        key->keyType = QV_ASYM_RSA;
        key->keyLen = n;
        memcpy(key->rsa.modulus, RightPart(b->Modulus, sizeof b->Modulus, n), n);
        // The exponent's last three bytes carry 65537; a wider one keeps all four.
        const u32 eLen = b->PublicExponent[0] ? 4 : 3;
        key->rsa.exponentLen = eLen;
        memcpy(key->rsa.exponent, b->PublicExponent + 4 - eLen, eLen);
        if (priv) {
            memcpy(key->rsa.privateExponent, RightPart(b->PrivateExponent, sizeof b->PrivateExponent, n), n);
            memcpy(key->rsa.prime1, RightPart(b->Prime1, sizeof b->Prime1, h), h);
            memcpy(key->rsa.prime2, RightPart(b->Prime2, sizeof b->Prime2, h), h);
            memcpy(key->rsa.exponent1, RightPart(b->Prime1Exponent, sizeof b->Prime1Exponent, h), h);
            memcpy(key->rsa.exponent2, RightPart(b->Prime2Exponent, sizeof b->Prime2Exponent, h), h);
            memcpy(key->rsa.coefficient, RightPart(b->Coefficient, sizeof b->Coefficient, h), h);
        }
        return 0;
    }
    if (sgdAlg == SGD_SM2_1) {
        key->keyType = QV_ASYM_SM2;
        key->keyLen = 32;
        if (priv) {
            const auto* b = static_cast<const ECCPRIVATEKEYBLOB*>(blob);
            if (b->BitLen != 256) return SAR_INVALIDPARAMERR;
            memcpy(key->sm2.d, RightPart(b->PrivateKey, sizeof b->PrivateKey, 32), 32);
        } else {
            const auto* b = static_cast<const ECCPUBLICKEYBLOB*>(blob);
            if (b->BitLen != 256) return SAR_INVALIDPARAMERR;
            memcpy(key->sm2.x, RightPart(b->XCoordinate, sizeof b->XCoordinate, 32), 32);
            memcpy(key->sm2.y, RightPart(b->YCoordinate, sizeof b->YCoordinate, 32), 32);
        }
        return 0;
    }
    return SAR_INVALIDPARAMERR;
}

u32 SkfEnvAlgToSlot(u32 sgdAlg, u32* code)
{
    static const struct {
        u32 family, code;
    } kFamilies[] = {
        {0x00000100, 4}, {0x00000200, 3}, {0x00000400, 8}, {0x80000200, 2},
        {0x80000400, 1}, {0x80000800, 5}, {0x80001000, 6}, {0x80002000, 7},
    };
    constexpr u32 kModeEcb = 0x01, kModeCbc = 0x02, kCbcFlag = 0x80000000;
    const u32 family = sgdAlg & ~0xFFu, mode = sgdAlg & 0xFF;
    for (const auto& f : kFamilies) {
        if (f.family != family) continue;
        if (mode == kModeEcb) *code = f.code;
        else if (mode == kModeCbc) *code = f.code | kCbcFlag;
        else return SAR_NOTSUPPORTYETERR;
        return 0;
    }
    return SAR_NOTSUPPORTYETERR;
}

u32 SkfEccBlobToRawAlloc(const ECCCIPHERBLOB* blob, u8** raw, u32* rawLen)
{
    *raw = nullptr;
    *rawLen = 0;
    const ULONG cipherLen = blob->CipherLen;
    if (cipherLen > kSkfEccCipherMax) return SAR_INVALIDPARAMERR;
    u32 n = cipherLen + SKF_SM2_RAW_HEAD;
    u8* buf = nullptr;
    if (QvMemAlloc(reinterpret_cast<void**>(&buf), nullptr, n) != 0 || !buf) return QV_ERR_NO_MEMORY;
    const u32 rc = SkfEccBlobToRawCipher(reinterpret_cast<const BlkSkfEccCipherTag*>(blob), buf, &n);
    if (rc) {
        QvMemFree(&buf);
        return rc;
    }
    *raw = buf;
    *rawLen = n;
    return 0;
}

const BlkSlotCntHalfTag* SkfCntHalf(const BlkSlotCntInfoTag& info, u32 keySpec)
{
    return keySpec == kSkfSignSpec ? &info.sign : &info.exchange;
}

// ---- generation ------------------------------------------------------------------------------------

ULONG QvSKF_Ex_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob)
{
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    if (rc == 0 && ((ulKeySpec != kSkfExchangeSpec && ulKeySpec != kSkfSignSpec) || !RsaBitsOk(ulBitsLen) || !pBlob))
        rc = SAR_INVALIDPARAMERR;
    if (rc == 0) rc = GenerateOnToken(*cnt, ulKeySpec, kKeyTypeRsa, ulBitsLen, pBlob);
    return SkfFinishCall("QvSKF_Ex_GenRSAKeyPair", rc, &lock);
}

ULONG QvSKF_Ex_GenECCKeyPair(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob)
{
    static const char kName[] = "QvSKF_Ex_GenECCKeyPair";
    if (const SkfHookFn hook = SkfModelHooks()->pfnGenEccKeyPair) {
        if (u32 rc = hook(hContainer, ulKeySpec, ulAlgId, pBlob)) return SkfFinishCall(kName, rc, nullptr);
    }
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    if (rc == 0 && ((ulKeySpec != kSkfExchangeSpec && ulKeySpec != kSkfSignSpec) || !EccAlgOk(ulAlgId) || !pBlob))
        rc = SAR_INVALIDPARAMERR;
    if (rc == 0) rc = GenerateOnToken(*cnt, ulKeySpec, kKeyTypeSm2, 256, pBlob);
    return SkfFinishCall(kName, rc, &lock);
}

// ---- export -----------------------------------------------------------------------------------------

ULONG QvSKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen)
{
    if (!pulBlobLen) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (rc == 0) rc = XSlotCntGetInfo(cnt->slotCntId, &info);
    // Only a low byte of 1 names the signature pair.
    const u32 spec = (static_cast<u32>(bSignFlag) & 0xFF) == 1 ? kSkfSignSpec : kSkfExchangeSpec;
    const BlkSlotCntHalfTag* half = SkfCntHalf(info, spec);
    if (rc == 0 && !(half->flags & kCntHalfKeyPresent)) rc = SAR_KEYNOTFOUNTERR;
    const bool ecc = half->keyType == kCntKeyEcc;
    const u32 size = ecc ? sizeof(ECCPUBLICKEYBLOB) : sizeof(RSAPUBLICKEYBLOB);
    if (rc == 0 && !pbBlob) {
        *pulBlobLen = size;
    } else if (rc == 0 && *pulBlobLen < size) {
        rc = SAR_BUFFER_TOO_SMALL;
    } else if (rc == 0) {
        BlkAsymKeyTag key;
        memset(&key, 0, sizeof key);
        rc = XSlotCntReadPubKey2(cnt->slotCntId, spec, &key);
        if (rc == 0) rc = SkfKeyToBlob(&key, ecc ? SGD_SM2_1 : SGD_RSA, 0, pbBlob);
        if (rc == 0) *pulBlobLen = size;
    }
    return SkfFinishCall("QvSKF_ExportPublicKey", rc, &lock);
}

// ---- import -----------------------------------------------------------------------------------------

namespace {

// The import itself, for every family: the caller's check of kind 8, then
// the token.
u32 ImportEnvelope(const BlkSkfCntTag& cnt, const BlkSlotEnvelopeTag& env, const BlkAsymKeyTag* pub)
{
    if (u32 rc = SkfCheckPrivKeyUse(cnt.slotId, cnt.slotAppId, kSkfUseImportKey)) return rc;
    return XSlotCntEnvImportAsymKey2(cnt.slotCntId, kSkfExchangeSpec, kWrapBySignKey,
                                     static_cast<const BlkSlotEnvelopeTag*>(&env), pub);
}

u32 ImportEccFamily2(const BlkSkfCntTag& cnt, const ENVELOPEDKEYBLOB& blob, const u8* raw, u32 rawLen)
{
    BlkSlotEnvelopeTag env{};
    if (u32 rc = SkfEnvAlgToSlot(blob.ulSymmAlgID, &env.algorithm)) return rc;
    const u32 priLen = blob.ulBits / 8;
    env.keyKind = kEnvKeyKindSm2;
    env.wrappedKey = raw;
    env.wrappedKeyLen = rawLen;
    env.encryptedPriKey = RightPart(blob.cbEncryptedPriKey, kEnvPriKeyField, priLen);
    env.encryptedPriKeyLen = priLen;
    BlkAsymKeyTag pub;
    if (u32 rc = SkfBlobToKey(&blob.PubKey, SGD_SM2_1, 0, &pub)) return rc;
    return ImportEnvelope(cnt, env, &pub);
}

}  // namespace

ULONG QvSKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob)
{
    static const char kName[] = "QvSKF_ImportECCKeyPair";
    if (!pEnvelopedKeyBlob) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    const ENVELOPEDKEYBLOB& blob = *pEnvelopedKeyBlob;
    // The enciphered private key lies in a 64-byte field and the wrapped
    // session key is short: lengths that claim more are refused before
    // anything is copied.
    const ULONG bits = blob.ulBits;
    const ULONG cipherLen = blob.ECCCipherBlob.CipherLen;
    if (rc == 0 && (bits == 0 || bits % 8 != 0 || bits / 8 > kEnvPriKeyField || cipherLen == 0 ||
                    cipherLen > kEnvCipherMax))
        rc = SAR_INVALIDPARAMERR;
    u32 family = 0;
    if (rc == 0) rc = SkfTokenFamily(cnt->slotId, &family);
    u8* raw = nullptr;
    u32 rawLen = 0;
    if (rc == 0) rc = SkfEccBlobToRawAlloc(&blob.ECCCipherBlob, &raw, &rawLen);
    if (rc == 0) {
        if (family == QV_TOKEN_TYPE_GM) rc = ImportEccFamily2(*cnt, blob, raw, rawLen);
        else if (family == QV_TOKEN_TYPE_FAT) rc = SkfImportEccFamily1(*cnt, blob, raw, rawLen);
        else rc = SAR_INVALIDPARAMERR;
    }
    if (raw) {
        QvMemSafeClear(raw, rawLen);
        QvMemFree(&raw);
    }
    return SkfFinishCall(kName, rc, &lock);
}

ULONG QvSKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                             BYTE* pbEncryptedData, ULONG ulEncryptedDataLen)
{
    if (!pbWrappedKey || (ulWrappedKeyLen != 128 && ulWrappedKeyLen != 256) || !pbEncryptedData ||
        ulEncryptedDataLen == 0)
        return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    u32 family = 0;
    if (rc == 0) rc = SkfTokenFamily(cnt->slotId, &family);
    if (rc == 0) {
        if (family == QV_TOKEN_TYPE_GM) {
            BlkSlotEnvelopeTag env{};
            rc = SkfEnvAlgToSlot(ulSymAlgId, &env.algorithm);
            env.keyKind = ulEncryptedDataLen > kEnvRsaLargeFrom ? kEnvRsa2048 : kEnvRsa1024;
            env.wrappedKey = pbWrappedKey;
            env.wrappedKeyLen = ulWrappedKeyLen;
            env.encryptedPriKey = pbEncryptedData;
            env.encryptedPriKeyLen = ulEncryptedDataLen;
            if (rc == 0) rc = ImportEnvelope(*cnt, env, nullptr);
        } else if (family == QV_TOKEN_TYPE_FAT) {
            rc = SkfImportRsaFamily1(*cnt, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                                     ulEncryptedDataLen);
        } else {
            rc = SAR_INVALIDPARAMERR;
        }
    }
    return SkfFinishCall("QvSKF_ImportRSAKeyPair", rc, &lock);
}

// ---- file-based tokens ---------------------------------------------------------------------------

u32 SkfImportEccFamily1(const BlkSkfCntTag&, const ENVELOPEDKEYBLOB&, const u8*, u32) { return SAR_NOTSUPPORTYETERR; }

u32 SkfImportRsaFamily1(const BlkSkfCntTag&, u32, const u8*, u32, const u8*, u32) { return SAR_NOTSUPPORTYETERR; }
