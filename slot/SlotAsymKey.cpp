// Slot functions on the key pairs of a container: generation, reading and
// writing public and private keys, temporary key pairs, enveloped key
// import, and encryption and decryption with a container key.
//
// Two recoveries live here.  A decryption or an envelope import that the
// token refuses is tried once more with the SM2 ciphertext in the other
// component order, after the cached PIN has been proved again; and an RSA
// decryption's PKCS#1 padding is removed on the host unless the caller asks
// for the raw block.  Public-key reads, key writes, generations, imports,
// encryptions and decryptions the card refuses for want of a login (another
// process's logout) run through SlotWithLogin.
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "common/QvCommon.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvEcc.h"
#include "crypto/QvSymm.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotApi.h"
#include "slot/SlotCtx.h"
#include "slot/SlotKeys.h"
#include "slot/SlotModelHooks.h"
#include "slot/SlotPin.h"

namespace {

constexpr u32 kTokenInfoSize = 588;
constexpr u32 kTokenInfoVerifyMethod = 572;
constexpr u32 kVerifyFingerprint = 5;

// Modes of SlotCntAccessKeyPair.
constexpr u32 kAccessRead = 1;
constexpr u32 kAccessWritePublic = 2;
constexpr u32 kAccessWritePair = 3;

constexpr u32 kRawFlag = 0x80000000;
constexpr u32 kSm2CipherMin = 96;

bool SpecOk(u32 spec) { return spec == 1 || spec == 2; }
u8 App(u32 h) { return static_cast<u8>(SlotHandleAppIndex(h)); }
u16 Cnt(u32 h) { return static_cast<u16>(SlotHandleContainerId(h)); }

// The ciphertext order the fallback produces, from the driver's device
// information: 1 means the token takes C1 C3 C2.
u32 ToC1C3C2(const BlkSlotCtxTag* ctx) { return ctx->devInfo.last == 1 ? 1 : 0; }

// Zeroed heap buffer, wiped and freed at scope end (it may hold plaintext).
struct ScratchBuf {
    u8* p = nullptr;
    u32 n = 0;
    explicit ScratchBuf(u32 size) : p(static_cast<u8*>(std::calloc(size ? size : 1, 1))), n(size) {}
    ~ScratchBuf()
    {
        if (p) {
            QvMemSafeClear(p, n);
            std::free(p);
        }
    }
    ScratchBuf(const ScratchBuf&) = delete;
    ScratchBuf& operator=(const ScratchBuf&) = delete;
};

// The cached PIN is proved again before a retry.  For an envelope import a
// token that verifies fingerprints may ask for the finger instead.
u32 ReproveForEnvelope(BlkSlotCtxTag* ctx, u32 slotApp)
{
    u32 rc = SlotCachePinVerifyEx(slotApp, 1);
    if (rc != SLOT_ERR_NO_LOGIN)
        return rc;
    const BlkProductCfgTag* cfg = nullptr;
    if (GetProductConfig(&cfg) != 0 || cfg == nullptr)
        return SLOT_ERR_NO_LOGIN;
    const u32 fpPolicy = cfg->keyUse[6].enabled;
    if (fpPolicy == 0 || fpPolicy == 3)
        return SLOT_ERR_NO_LOGIN;
    u8 info[kTokenInfoSize];
    std::memset(info, 0, sizeof(info));
    const u32 size = kTokenInfoSize, version = 2;
    std::memcpy(info, &size, 4);
    std::memcpy(info + 4, &version, 4);
    if (SlotOp(ctx->ops.GetTokenInfo, ctx->slotId, reinterpret_cast<BlkTokenInfoTag*>(info)) != 0)
        return SLOT_ERR_NO_LOGIN;
    u32 method;
    std::memcpy(&method, info + kTokenInfoVerifyMethod, 4);
    if (method != kVerifyFingerprint)
        return SLOT_ERR_NO_LOGIN;
    return SlotVerifyPin(slotApp, kPinFpUser, nullptr, 0);
}

}  // namespace

// ---- record conversions ------------------------------------------------------------

namespace {

// The compact and the full key record name their fields alike and differ
// only in field widths; copy each field at the narrower of the two.
template <class In, class Out>
void CopyKeyFields(const In& in, Out& out)
{
#define QV_COPY_KEY_FIELD(f) std::memcpy(out.f, in.f, std::min(sizeof(in.f), sizeof(out.f)))
    out.keyType = in.keyType;
    out.keyLen = in.keyLen;
    if (in.keyType == 1) {
        out.rsa.exponentLen = in.rsa.exponentLen;
        QV_COPY_KEY_FIELD(rsa.exponent);
        QV_COPY_KEY_FIELD(rsa.modulus);
        QV_COPY_KEY_FIELD(rsa.privateExponent);
        QV_COPY_KEY_FIELD(rsa.prime1);
        QV_COPY_KEY_FIELD(rsa.prime2);
        QV_COPY_KEY_FIELD(rsa.exponent1);
        QV_COPY_KEY_FIELD(rsa.exponent2);
        QV_COPY_KEY_FIELD(rsa.coefficient);
    } else {
        QV_COPY_KEY_FIELD(sm2.x);
        QV_COPY_KEY_FIELD(sm2.y);
        QV_COPY_KEY_FIELD(sm2.d);
    }
#undef QV_COPY_KEY_FIELD
}

}  // namespace

u32 SlotKeyPairToAsymKey(const BlkSlotKeyPairTag* in, BlkAsymKeyTag* out)
{
    if (in == nullptr || out == nullptr)
        return SLOT_ERR_PARAM;
    if (in->keyType == 1 && (in->keyLen > 256 || in->rsa.exponentLen > sizeof(in->rsa.exponent)))
        return SLOT_ERR_PARAM;
    if (in->keyType == 1 || in->keyType == 2)
        CopyKeyFields(*in, *out);
    return 0;
}

u32 SlotAsymKeyToKeyPair(const BlkAsymKeyTag* in, BlkSlotKeyPairTag* out)
{
    if (in == nullptr || out == nullptr)
        return SLOT_ERR_PARAM;
    if (in->keyType == 1 && in->keyLen > 256)
        return SLOT_ERR_PARAM;
    if (in->keyType == 1 || in->keyType == 2)
        CopyKeyFields(*in, *out);
    return 0;
}

u32 SlotSm2CipherReorder(const u8* in, u32 n, u32 toC1C3C2, u8* out)
{
    if (in == nullptr || out == nullptr || n < kSm2CipherMin || (out < in + n && in < out + n))
        return SLOT_ERR_PARAM;
    const u32 c2 = n - kSm2CipherMin;
    std::memcpy(out, in, 64);
    if (toC1C3C2) {  // C1 C2 C3 -> C1 C3 C2
        std::memcpy(out + 64, in + 64 + c2, 32);
        std::memcpy(out + 96, in + 64, c2);
    } else {  // C1 C3 C2 -> C1 C2 C3
        std::memcpy(out + 64, in + 96, c2);
        std::memcpy(out + 64 + c2, in + 64, 32);
    }
    return 0;
}

// ---- key pairs of a container -------------------------------------------------------------

u32 SlotCntAccessKeyPair(u32 cntHandle, u32 spec, BlkAsymKeyTag* key, u32 mode)
{
    if (u32 rc = SlotGuardedEnter(cntHandle, spec, key, mode))
        return rc;
    SlotCtxGuard g(SlotHandleSlotId(cntHandle));
    if (g.rc)
        return g.rc;
    if (!SpecOk(spec) || key == nullptr)
        return SLOT_ERR_PARAM;
    // An SM2 private value outside 1..n-2 is no key a card can use.
    if (mode == kAccessWritePair && key->keyType == QV_ASYM_SM2 && QvSm2CheckPrivateKey(key->sm2.d) != QV_OK)
        return SLOT_ERR_PARAM;
    if (mode == kAccessRead) {
        return SlotWithLogin(g->slotId, App(cntHandle), [&] {
            std::memset(key, 0, sizeof(*key));
            return SlotOp(g->ops.CntReadPubKey, g->slotId, App(cntHandle), Cnt(cntHandle), spec, key);
        });
    }
    return SlotWithLogin(g->slotId, App(cntHandle), [&] {
        return SlotOp(g->ops.CntWriteAsymKey, g->slotId, App(cntHandle), Cnt(cntHandle), spec, key,
                      mode != kAccessWritePublic ? 1 : 0);
    });
}

extern "C" {

QV_EXPORT u32 SlotCntReadPubKey2(u32 cntHandle, u32 spec, BlkAsymKeyTag* key)
{
    return SlotCntAccessKeyPair(cntHandle, spec, key, kAccessRead);
}

QV_EXPORT u32 SlotCntReadPubKey(u32 cntHandle, u32 spec, BlkSlotKeyPairTag* key)
{
    BlkAsymKeyTag wide;
    std::memset(&wide, 0, sizeof(wide));
    u32 rc = SlotCntAccessKeyPair(cntHandle, spec, &wide, kAccessRead);
    if (rc == 0)
        rc = SlotAsymKeyToKeyPair(&wide, key);
    return rc;
}

QV_EXPORT u32 SlotCntWriteAsymKey(u32 cntHandle, u32 spec, u32 publicOnly, const BlkAsymKeyTag* key)
{
    if (key == nullptr)
        return SLOT_ERR_PARAM;
    BlkAsymKeyTag copy;
    std::memcpy(&copy, key, sizeof(copy));
    const u32 rc =
        SlotCntAccessKeyPair(cntHandle, spec, &copy, publicOnly == 1 ? kAccessWritePublic : kAccessWritePair);
    QvMemSafeClear(&copy, sizeof(copy));
    return rc;
}

static u32 WriteCompact(u32 cntHandle, u32 spec, const BlkSlotKeyPairTag* key, u32 publicOnly)
{
    BlkAsymKeyTag wide;
    std::memset(&wide, 0, sizeof(wide));
    u32 rc = SlotKeyPairToAsymKey(key, &wide);
    if (rc == 0)
        rc = SlotCntWriteAsymKey(cntHandle, spec, publicOnly, &wide);
    QvMemSafeClear(&wide, sizeof(wide));
    return rc;
}

QV_EXPORT u32 SlotCntWritePubKey(u32 cntHandle, u32 spec, const BlkSlotKeyPairTag* key)
{
    return WriteCompact(cntHandle, spec, key, 1);
}

QV_EXPORT u32 SlotCntWritePriKey(u32 cntHandle, u32 spec, const BlkSlotKeyPairTag* key)
{
    return WriteCompact(cntHandle, spec, key, 0);
}

QV_EXPORT u32 SlotCntGenKey(u32 cntHandle, u32 spec, u32 keyType, u32 keyBits, u32 flags, void* extra)
{
    if (u32 rc = SlotGuardedEnter(cntHandle, spec, keyType, keyBits, flags, extra))
        return rc;
    const BlkProductCfgTag* cfg = nullptr;
    if (u32 rc = GetProductConfig(&cfg))
        return rc;
    SlotCtxGuard g(SlotHandleSlotId(cntHandle));
    if (g.rc)
        return g.rc;
    const bool rsaOk = keyType == 1 && (keyBits == 1024 || keyBits == 2048 || keyBits == 4096);
    const bool sm2Ok = keyType == 2 && keyBits == 256;
    if (!(rsaOk || sm2Ok) || !SpecOk(spec))
        return SLOT_ERR_PARAM;
    SlotOp(g->ops.SetEvent, g->slotId, SLOT_EVENT_KEYGEN_STARTED);
    // The key-generation progress dialog: the product switch is cleared when
    // the profile is loaded, and this library opens no such dialog.
    if (cfg != nullptr && (cfg->word74 & 1))
        return SLOT_ERR_UI_FAILED;
    return SlotWithLogin(g->slotId, App(cntHandle), [&] {
        return SlotOp(g->ops.CntGenKey, g->slotId, App(cntHandle), Cnt(cntHandle), spec, keyType, keyBits, flags);
    });
}

QV_EXPORT u32 SlotGenTempAsymKey2(u32 slot, u32 keyType, u32 keyBits, BlkAsymKeyTag* key)
{
    if (u32 rc = SlotGuardedEnter(slot, keyType, keyBits, key))
        return rc;
    if (key == nullptr)
        return SLOT_ERR_PARAM;
    SlotCtxGuard g(slot);
    if (g.rc)
        return g.rc;
    return SlotOp(g->ops.GenTempAsymKey, slot, keyType, keyBits, key);
}

QV_EXPORT u32 SlotGenTempAsymKey(u32 slot, u32 keyType, u32 keyBits, BlkSlotKeyPairTag* key)
{
    if (key == nullptr || (keyType == 1 && keyBits > 2048))
        return SLOT_ERR_PARAM;
    BlkAsymKeyTag wide;
    std::memset(&wide, 0, sizeof(wide));
    wide.keyType = keyType;
    wide.keyLen = keyBits / 8;
    u32 rc = SlotGenTempAsymKey2(slot, keyType, keyBits, &wide);
    if (rc == 0)
        rc = SlotAsymKeyToKeyPair(&wide, key);
    QvMemSafeClear(&wide, sizeof(wide));
    return rc;
}

QV_EXPORT u32 SlotCntEnvImportAsymKey2(u32 cntHandle, u32 spec, u32 usage, const BlkSlotEnvelopeTag* env,
                                       const BlkAsymKeyTag* pubKey)
{
    if (u32 rc = SlotGuardedEnter(cntHandle, spec, usage, env, pubKey))
        return rc;
    SlotCtxGuard g(SlotHandleSlotId(cntHandle));
    if (g.rc)
        return g.rc;
    if (env == nullptr || !SpecOk(spec) || usage >= 3)
        return SLOT_ERR_PARAM;
    const u32 slot = g->slotId;
    const auto* skfEnv = reinterpret_cast<const BlkSkfEnvelopedKeyTag*>(env);
    u32 rc = SlotWithLogin(slot, App(cntHandle), [&] {
        return SlotOp(g->ops.CntEnvImportAsymKey, slot, App(cntHandle), Cnt(cntHandle), spec, usage, skfEnv, pubKey);
    });
    if (rc == 0 || rc == QV_SW_NOT_VERIFIED || env->keyKind != kEnvKeyKindSm2)
        return rc;

    // The token may take the other SM2 ciphertext order.
    const bool wrapped = env->algorithm != 0;
    const u8* selected = wrapped ? env->wrappedKey : env->encryptedPriKey;
    const u32 selectedLen = wrapped ? env->wrappedKeyLen : env->encryptedPriKeyLen;
    if (selected == nullptr || selectedLen < kSm2CipherMin)
        return rc;
    ScratchBuf other(selectedLen);
    if (other.p == nullptr)
        return SLOT_ERR_LIST_FULL;
    SlotSm2CipherReorder(selected, selectedLen, ToC1C3C2(g.ctx), other.p);
    BlkSlotEnvelopeTag copy = *env;
    if (wrapped)
        copy.wrappedKey = other.p;
    else
        copy.encryptedPriKey = other.p;
    if (u32 prove = ReproveForEnvelope(g.ctx, slot | (App(cntHandle) << 8)))
        return prove;
    return SlotOp(g->ops.CntEnvImportAsymKey, slot, App(cntHandle), Cnt(cntHandle), spec, usage,
                                      reinterpret_cast<const BlkSkfEnvelopedKeyTag*>(&copy), pubKey);
}

QV_EXPORT u32 SlotCntEnvImportAsymKeyWithKeySpec(u32 cntHandle, u32 spec, u32 usage, const BlkSlotEnvelopeTag* env,
                                                 const BlkSlotKeyPairTag* pubKey)
{
    if (pubKey == nullptr)
        return SlotCntEnvImportAsymKey2(cntHandle, spec, usage, env, nullptr);
    BlkAsymKeyTag wide;
    std::memset(&wide, 0, sizeof(wide));
    if (u32 rc = SlotKeyPairToAsymKey(pubKey, &wide))
        return rc;
    return SlotCntEnvImportAsymKey2(cntHandle, spec, usage, env, &wide);
}

QV_EXPORT u32 SlotCntEnvImportAsymKey(u32 cntHandle, u32 usage, const BlkSlotEnvelopeTag* env,
                                      const BlkSlotKeyPairTag* pubKey)
{
    return SlotCntEnvImportAsymKeyWithKeySpec(cntHandle, 1, usage, env, pubKey);
}

QV_EXPORT u32 SlotCntReadEncryptedPubKey(u32 appHandle, const void* record, u32 value, u8* out, u32* length)
{
    SlotCtxGuard g(SlotHandleSlotId(appHandle));
    if (g.rc)
        return g.rc;
    if (record == nullptr || value == 0 || length == nullptr)
        return SLOT_ERR_PARAM;
    u32 kind;
    std::memcpy(&kind, record, sizeof(kind));
    if (kind > 12)
        return SLOT_ERR_PARAM;
    return SlotOp(g->ops.CntReadEncryptedPubKey, g->slotId, App(appHandle), record, value, out, length);
}

QV_EXPORT u32 SlotCntEnc(u32 cntHandle, u32 spec, u32 alg, const u8* in, u32 inLen, u8* out, u32* outLen)
{
    SlotCtxGuard g(SlotHandleSlotId(cntHandle));
    if (g.rc)
        return g.rc;
    if (inLen == 0 || in == nullptr || outLen == nullptr || !SpecOk(spec))
        return SLOT_ERR_PARAM;
    if (alg >= 256 && (alg & kRawFlag) == 0)
        return SLOT_ERR_PARAM;
    const u32 room = *outLen;
    return SlotWithLogin(g->slotId, App(cntHandle), [&] {
        *outLen = room;
        return SlotOp(g->ops.CntEnc, g->slotId, App(cntHandle), Cnt(cntHandle), spec, static_cast<u8>(alg & 0xFF),
                      (alg & kRawFlag) ? 1 : 0, in, inLen, out, outLen);
    });
}

QV_EXPORT u32 SlotCntDec(u32 cntHandle, u32 spec, u32 alg, const u8* in, u32 inLen, u8* out, u32* outLen)
{
    if (u32 rc = SlotGuardedEnter(cntHandle, spec, alg, in, inLen, out, outLen))
        return rc;
    SlotCtxGuard g(SlotHandleSlotId(cntHandle));
    if (g.rc)
        return g.rc;
    if (outLen == nullptr || !SpecOk(spec))
        return SLOT_ERR_PARAM;
    u32 raw = 0;
    if (alg & kRawFlag)
        raw = 1;
    else if (alg & ~0xFFu)
        return SLOT_ERR_PARAM;
    const u32 slot = g->slotId;
    const u8 app = App(cntHandle);
    const u16 cnt = Cnt(cntHandle);

    BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof(key));
    if (u32 rc = SlotWithLogin(slot, app, [&] { return SlotOp(g->ops.CntReadPubKey, slot, app, cnt, spec, &key); }))
        return rc;

    ScratchBuf work(*outLen > 512 ? *outLen : 512);
    if (work.p == nullptr)
        return SLOT_ERR_LIST_FULL;
    u32 len = work.n;
    u32 rc = SlotWithLogin(slot, app, [&] {
        len = work.n;
        return SlotOp(g->ops.CntDec, slot, app, cnt, spec, static_cast<u8>(alg & 0xFF), in, inLen, work.p, &len);
    });
    if (rc != 0 && rc != QV_SW_NOT_VERIFIED && inLen >= kSm2CipherMin && key.keyType == 2 && (alg & 0xFF) == 1 &&
        in != nullptr) {
        ScratchBuf other(inLen);
        if (other.p == nullptr)
            return SLOT_ERR_LIST_FULL;
        SlotSm2CipherReorder(in, inLen, ToC1C3C2(g.ctx), other.p);
        if (u32 prove = SlotCachePinVerifyEx(slot | (static_cast<u32>(app) << 8), 1))
            return prove;
        len = work.n;
        rc = SlotOp(g->ops.CntDec, slot, app, cnt, spec, 1, other.p, inLen, work.p, &len);
    }
    if (rc)
        return rc;
    if (len > work.n)
        return SLOT_ERR_PARAM;  // a driver may not claim more than the room it was given
    if (key.keyType == 1 && raw == 0) {
        // Every malformed block gives the same answer, so the result tells a
        // caller nothing about where the padding went wrong.
        u32 plainLen = work.n;
        if (len != key.keyLen || QvPaddingRemove(work.p, len, QV_PAD_PKCS1_TYPE2, key.keyLen, work.p, &plainLen) != 0)
            return QV_ERR_BAD_CIPHERTEXT;
        len = plainLen;
    }
    return QvGetReturnData(work.p, len, out, outLen);
}

}  // extern "C"
