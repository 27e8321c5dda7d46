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
#include "crypto/QvEcc.h"
#include "crypto/QvSymm.h"
#include "slot/QvSgd.h"
#include "slot/QvSkfBlob.h"
#include "skf/SkfExports.h"
#include "skf/SkfFrame.h"
#include "skf/SkfModelHooks.h"
#include "skf/SkfObjects.h"
#include "skf/SkfSessionKeys.h"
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
    return alg == SGD_SM2 || alg == SGD_SM2_1 || alg == SGD_SM2_2 || alg == SGD_SM2_3;
}

// Generation common to both key types, after the arguments were checked.
u32 GenerateOnToken(const BlkSkfCntTag& cnt, u32 keySpec, u32 keyType, u32 bits, void* blob)
{
    const auto modeHook = SkfModelHooks()->pfnGetKeyGenMode;
    if (!modeHook) return QV_ERR_INVALID_DATA;
    u32 mode = 0;
    if (u32 rc = modeHook(cnt.slotId, cnt.slotAppId, cnt.slotCntId, keySpec, keyType, bits, &mode)) return rc;
    if (u32 rc = SkfCheckPrivKeyUse(cnt.slotId, cnt.slotAppId, kSkfUseGenKey)) return rc;
    if (u32 rc = XSlotCntGenKey(cnt.slotCntId, keySpec, keyType, bits, mode, static_cast<void*>(nullptr))) return rc;
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof key);
    if (u32 rc = XSlotCntReadPubKey2(cnt.slotCntId, keySpec, &key)) return rc;
    return SkfKeyToBlob(&key, keyType == kKeyTypeRsa ? SGD_RSA : SGD_SM2, 0, blob);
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
    if (sgdAlg == SGD_SM2) {
        key->keyType = QV_ASYM_SM2;
        key->keyLen = 32;
        if (priv) {
            const auto* b = static_cast<const ECCPRIVATEKEYBLOB*>(blob);
            if (b->BitLen != 256) return SAR_INVALIDPARAMERR;
            const u8* d = nullptr;
            if (u32 rc = SkfSm2PrivateValue(b->PrivateKey, sizeof b->PrivateKey, &d)) return rc;
            memcpy(key->sm2.d, d, 32);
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

u32 SkfSm2PrivateValue(const u8* field, u32 width, const u8** d)
{
    constexpr u32 kLen = 32;
    if (!field || width < kLen || QvMemCmpValue(field, 0, width - kLen) != 0) return SAR_INVALIDPARAMERR;
    if (QvSm2CheckPrivateKey(field + (width - kLen)) != QV_OK) return SAR_INVALIDPARAMERR;
    if (d) *d = field + (width - kLen);
    return 0;
}

u32 SkfEnvAlgToSlot(u32 sgdAlg, u32* code)
{
    static const struct {
        u32 family, code;
    } kFamilies[] = {
        {SGD_SM1, 4},          {SGD_SSF33, 3},     {SGD_SMS4, 8},      {SGD_QV_3DES_2KEY, 2},
        {SGD_QV_3DES_3KEY, 1}, {SGD_QV_AES128, 5}, {SGD_QV_AES192, 6}, {SGD_QV_AES256, 7},
    };
    constexpr u32 kCbcFlag = 0x80000000;
    const u32 family = sgdAlg & ~SGD_MODE_MASK, mode = sgdAlg & SGD_MODE_MASK;
    for (const auto& f : kFamilies) {
        if (f.family != family) continue;
        if (mode == SGD_ECB) *code = f.code;
        else if (mode == SGD_CBC) *code = f.code | kCbcFlag;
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
    if (const auto hook = SkfModelHooks()->pfnGenEccKeyPair) {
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
        if (rc == 0) rc = SkfKeyToBlob(&key, ecc ? SGD_SM2 : SGD_RSA, 0, pbBlob);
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
    if (u32 rc = SkfBlobToKey(&blob.PubKey, SGD_SM2, 0, &pub)) return rc;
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
// A file-based token takes an envelope only in its own form: the provider
// opens the caller's envelope with Slot session keys and the container's
// signature key, and wraps the private key again under a fresh key of its
// own.  Every host copy of a key or of the plain private key is wiped.

namespace {

constexpr u32 kPlainKeyKind = 1;           // a session key given in plain
constexpr u32 kSessionKeyMax = 32;
constexpr u32 kRsaDerMax = 1420;           // the longest plain RSA key the route takes
constexpr u32 kEnvSm4Ecb = 8;              // the envelope codes of the re-wrapping ciphers
constexpr u32 kEnv3DesEcb = 1;
constexpr u32 kNewSm4KeyLen = 16;
constexpr u32 kNew3DesKeyLen = 24;

// A buffer wiped and freed when it goes.
struct Secret {
    u8* p = nullptr;
    u32 n = 0;
    explicit Secret(u32 size) : n(size)
    {
        if (QvMemAlloc(reinterpret_cast<void**>(&p), nullptr, size) != 0) p = nullptr;
    }
    ~Secret()
    {
        if (p) {
            QvMemSafeClear(p, n);
            QvMemFree(&p);
        }
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
};

// One whole cipher operation of a plain Slot session key (zero IV in CBC),
// the key destroyed on every path.
u32 RunPlainKey(u32 slotId, u32 symmAlg, u32 slotMode, const u8* key, u32 keyLen, u32 encrypt, u32 padding,
                const u8* in, u32 inLen, u8* out, u32* outLen)
{
    BlkSKeyDescTag desc{};
    desc.length = sizeof desc;
    desc.mode = kPlainKeyKind;
    desc.symmAlg = symmAlg;
    u64 handle = 0;
    if (u32 rc = XSlotSKeyImport(slotId, static_cast<const BlkSKeyDescTag*>(&desc), key, keyLen, &handle)) return rc;
    u32 block = 0;
    u32 rc = QvSymmGetInfo(symmAlg, &block, nullptr);
    BlkSymmParamTag param{};
    param.symmAlg = symmAlg;
    param.encrypt = encrypt;
    param.mode = slotMode;
    param.padding = padding;
    param.ivLen = slotMode == kSkfSlotModeCbc ? block : 0;
    if (rc == 0) rc = XSlotSKeyOperationInit(handle, static_cast<const BlkSymmParamTag*>(&param));
    u32 n = *outLen;
    if (rc == 0) rc = XSlotSKeyOperationUpdate(handle, in, inLen, out, &n);
    u32 m = rc == 0 && n <= *outLen ? *outLen - n : 0;
    if (rc == 0) rc = XSlotSKeyOperationFinal(handle, out + n, &m);
    if (rc == 0) *outLen = n + m;
    XSlotSKeyDestroy(handle);
    return rc;
}

// The envelope cipher's Slot algorithm and operation mode (ECB or CBC).
u32 EnvCipher(u32 sgdAlg, u32* symmAlg, u32* slotMode)
{
    if (u32 rc = SkfSymmAlgToSlot(sgdAlg, symmAlg, slotMode)) return rc;
    return *slotMode == kSkfSlotModeEcb || *slotMode == kSkfSlotModeCbc ? 0 : SAR_NOTSUPPORTYETERR;
}

// The session key of an envelope, opened by the container's signature key.
u32 OpenSessionKey(const BlkSkfCntTag& cnt, const u8* wrapped, u32 wrappedLen, u8* key, u32* keyLen)
{
    if (u32 rc = SkfCheckPrivKeyUse(cnt.slotId, cnt.slotAppId, kSkfUseDecrypt)) return rc;
    return XSlotCntDec(cnt.slotCntId, kSkfSignSpec, 1u, wrapped, wrappedLen, key, keyLen);
}

}  // namespace

u32 SkfImportEccFamily1(const BlkSkfCntTag& cnt, const ENVELOPEDKEYBLOB& blob, const u8* raw, u32 rawLen)
{
    if (blob.ulSymmAlgID == 0) {
        // The private key itself is SM2-encrypted: C1 || C2 || C3.
        Secret c1c2c3(rawLen);
        if (!c1c2c3.p) return QV_ERR_NO_MEMORY;
        memcpy(c1c2c3.p, raw, 64);
        memcpy(c1c2c3.p + 64, raw + SKF_SM2_RAW_HEAD, rawLen - SKF_SM2_RAW_HEAD);
        memcpy(c1c2c3.p + rawLen - 32, raw + 64, 32);
        BlkSlotEnvelopeTag env{};
        env.keyKind = kEnvKeyKindSm2;
        env.encryptedPriKey = c1c2c3.p;
        env.encryptedPriKeyLen = rawLen;
        return ImportEnvelope(cnt, env, nullptr);
    }
    u32 symmAlg = 0, slotMode = 0;
    if (u32 rc = EnvCipher(blob.ulSymmAlgID, &symmAlg, &slotMode)) return rc;
    Secret session(kSessionKeyMax), priv(kEnvPriKeyField + 32), fresh(kNewSm4KeyLen), rewrapped(kEnvPriKeyField + 32);
    if (!session.p || !priv.p || !fresh.p || !rewrapped.p) return QV_ERR_NO_MEMORY;
    u32 keyLen = session.n;
    if (u32 rc = OpenSessionKey(cnt, raw, rawLen, session.p, &keyLen)) return rc;
    const u32 priLen = blob.ulBits / 8;
    u32 plainLen = priv.n;
    if (u32 rc = RunPlainKey(cnt.slotId, symmAlg, slotMode, session.p, keyLen, 0, 0,
                             RightPart(blob.cbEncryptedPriKey, kEnvPriKeyField, priLen), priLen, priv.p, &plainLen))
        return rc;
    // The private value is in the clear here: one no card could use goes no
    // further.
    if (u32 rc = SkfSm2PrivateValue(priv.p, plainLen, nullptr)) return rc;
    QvGetRand(fresh.p, fresh.n);
    u32 rewrappedLen = rewrapped.n;
    if (u32 rc = RunPlainKey(cnt.slotId, QV_SYMM_SM4, kSkfSlotModeEcb, fresh.p, fresh.n, 1, 0, priv.p, plainLen,
                             rewrapped.p, &rewrappedLen))
        return rc;
    u8 wrapped[SKF_SM2_RAW_HEAD + kNewSm4KeyLen + 64];
    u32 wrappedLen = sizeof wrapped;
    if (u32 rc = XSlotCntEnc(cnt.slotCntId, kSkfSignSpec, 1u, static_cast<const u8*>(fresh.p), fresh.n,
                             static_cast<u8*>(wrapped), &wrappedLen))
        return rc;
    BlkSlotEnvelopeTag env{};
    env.algorithm = kEnvSm4Ecb;
    env.keyKind = kEnvKeyKindSm2;
    env.wrappedKey = wrapped;
    env.wrappedKeyLen = wrappedLen;
    env.encryptedPriKey = rewrapped.p;
    env.encryptedPriKeyLen = rewrappedLen;
    BlkAsymKeyTag pub;
    if (u32 rc = SkfBlobToKey(&blob.PubKey, SGD_SM2, 0, &pub)) return rc;
    return ImportEnvelope(cnt, env, &pub);
}

u32 SkfImportRsaFamily1(const BlkSkfCntTag& cnt, u32 sgdAlg, const u8* wrapped, u32 wrappedLen, const u8* data,
                        u32 dataLen)
{
    u32 symmAlg = 0, slotMode = 0, block = 0, keyLen = 0;
    if (u32 rc = EnvCipher(sgdAlg, &symmAlg, &slotMode)) return rc;
    if (u32 rc = QvSymmGetInfo(symmAlg, &block, &keyLen)) return rc;
    // The plain key is read into a buffer of fixed size: what would not fit
    // is refused, not cut.
    if (dataLen > kRsaDerMax || block == 0 || dataLen % block != 0) return SAR_INVALIDPARAMERR;
    Secret session(kSessionKeyMax), plain(kRsaDerMax), fresh(kNew3DesKeyLen), rewrapped(kRsaDerMax + 8);
    if (!session.p || !plain.p || !fresh.p || !rewrapped.p) return QV_ERR_NO_MEMORY;
    u32 n = session.n;
    if (u32 rc = OpenSessionKey(cnt, wrapped, wrappedLen, session.p, &n)) return rc;
    if (n != keyLen) return SAR_INVALIDPARAMERR;
    u32 plainLen = plain.n;
    if (u32 rc = RunPlainKey(cnt.slotId, symmAlg, slotMode, session.p, n, 0, 0, data, dataLen, plain.p, &plainLen))
        return rc;
    // The DER length of the key, checked against what was deciphered: a
    // length word of the caller's data never reaches past it.
    const u8* der = plain.p;
    u32 derLen = 0;
    if (plainLen >= 4 && der[0] == 0x30) {
        if (der[1] == 0x82) derLen = 256u * der[2] + der[3] + 4;
        else if (der[1] == 0x81) derLen = der[2] + 3u;
        else if (der[1] < 0x80) derLen = der[1] + 2u;
    }
    if (derLen == 0 || derLen > plainLen) return QV_ERR_INVALID_DATA;
    QvGetRand(fresh.p, fresh.n);
    u8 wrapped3des[512];
    u32 wrapped3desLen = sizeof wrapped3des;
    if (u32 rc = XSlotCntEnc(cnt.slotCntId, kSkfSignSpec, 1u, static_cast<const u8*>(fresh.p), fresh.n,
                             static_cast<u8*>(wrapped3des), &wrapped3desLen))
        return rc;
    u32 rewrappedLen = rewrapped.n;
    if (u32 rc = RunPlainKey(cnt.slotId, QV_SYMM_3DES_3KEY, kSkfSlotModeEcb, fresh.p, fresh.n, 1, 1, der, derLen,
                             rewrapped.p, &rewrappedLen))
        return rc;
    BlkSlotEnvelopeTag env{};
    env.algorithm = kEnv3DesEcb;
    env.keyKind = rewrappedLen > kEnvRsaLargeFrom ? kEnvRsa2048 : kEnvRsa1024;
    env.wrappedKey = wrapped3des;
    env.wrappedKeyLen = wrapped3desLen;
    env.encryptedPriKey = rewrapped.p;
    env.encryptedPriKeyLen = rewrappedLen;
    return ImportEnvelope(cnt, env, nullptr);
}
