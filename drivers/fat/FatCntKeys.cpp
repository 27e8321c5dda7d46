// Key pairs and certificates of FAT containers: key numbers in the key map,
// generation and key writes into card key files, public keys read back and
// cached in the image, host-side encryption and verification, decryption and
// signing on the card, certificates in the unit store, and the deletion of a
// container's contents.
#include <cstring>
#include <initializer_list>

#include "common/QvCommon.h"
#include "common/QvSettings.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "drivers/fat/FatAnswers.h"
#include "drivers/fat/FatCnt.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatErrors.h"
#include "drivers/fat/FatFs.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/fat/FatMaps.h"
#include "drivers/fat/FatToken.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotKeys.h"
#include "slot/TokenDrvReg.h"

namespace {

using Ctx = BlkFatTokenCtxTag;

constexpr u16 kPubFile = 0x8000, kPriFile = 0x9000;
constexpr u32 kEventData = 0x10;
constexpr u32 kConfirmSign = 1, kConfirmDelete = 5, kConfirmGenKey = 12;

// Products of the maker's vendor id whose key area is always split.
constexpr u16 kSplitProducts[] = {0xC025, 0xD025, 0xD03D};

// The card's key-generation code of an algorithm; RSA sizes other than
// 1024, 2048 and 4096 are refused rather than quietly made 2048 bits.
QvErrorCode GenCode(u32 keyType, u32 bits, u8* code, u8* sizeCode)
{
    if (keyType != 1) {
        *code = 1, *sizeCode = 1;
        return 0;
    }
    switch (bits) {
    case 1024: *code = 16, *sizeCode = 1; return 0;
    case 2048: *code = 48, *sizeCode = 2; return 0;
    case 4096: *code = 56, *sizeCode = 4; return 0;
    default: return SLOT_ERR_PARAM;
    }
}

u32 KeyCount(Ctx* ctx)
{
    const u32 n = ctx->geo.keyCount;  // a copy: the context is packed
    return n < FAT_MAX_KEYS ? n : FAT_MAX_KEYS;
}

bool KeyTaken(Ctx* ctx, u32 k) { return (ctx->keyArea[k / 8] >> (k % 8)) & 1; }

// The product profile's single-key switch: its containers hold one key
// pair, in the signature slot, and every usage becomes 2.  An exchange pair
// asked for there would take the signature pair's place while its caller
// looks for it in the exchange slot, and a container whose one pair sits in
// its exchange slot (written before the switch) has no room for a second:
// both are refused before the card is touched.
QvErrorCode SingleKeyUsage(const BlkFatCntRecTag& r, u32* usage)
{
    const BlkProductCfgTag* profile = nullptr;
    if (TokenDrvGetProductConfig(&profile) != 0) return QV_ERR_INVALID_DATA;
    if (!profile) return SLOT_ERR_PARAM;
    if (profile->singleKeyUsage != 1) return 0;
    const BlkFatKeyRecTag& exchange = r.exch;
    if (*usage == 1 || exchange.number || exchange.pub || exchange.pri) return SLOT_ERR_ONE_KEY_PAIR;
    *usage = 2;
    return 0;
}

// A free key number for usage; the number the slot holds now counts as free
// (it is given up once the new key is in place).
QvErrorCode AllocKey(Ctx* ctx, u32 usage, u32 givingUp, u32* k)
{
    const u32 n = KeyCount(ctx);
    bool shared = ctx->featureBit7 != 0;
    u16 vendor = 0, product = 0;
    if (shared && FatCosGetUsbIds(ctx->slot, &vendor, &product) == 0 &&
        vendor == QvSettingMakerVid())
        for (u16 p : kSplitProducts) shared = shared && product != p;
    const u32 from = shared || usage == 2 ? 0 : n / 2;
    const u32 to = shared || usage != 2 ? n : n / 2;
    for (u32 i = from; i < to; ++i)
        if (!KeyTaken(ctx, i) || i + 1 == givingUp) {
            *k = i;
            return 0;
        }
    return SLOT_ERR_NO_FREE;
}

// After a new key is in place: take its number, give up the old one.
QvErrorCode TakeKey(Ctx* ctx, u32 k, u32 old)
{
    if (QvErrorCode rc = FatFsTakeKeyNumber(ctx, k)) return rc;
    if (old && old != k + 1) {
        FatImageDropPubKey(ctx, old);
        return FatFsFreeKeyNumber(ctx, old - 1);
    }
    return 0;
}

// The public key of a key slot: from the image when cached, else from the
// card's public-key file (then cached).
QvErrorCode ReadPub(Ctx* ctx, const BlkFatKeyRecTag& ks, BlkAsymKeyTag* out)
{
    if (!ks.pub) return SLOT_ERR_MISSING;
    if (ks.number == 0 || ks.number > KeyCount(ctx)) return SLOT_ERR_NO_CACHE;
    if (FatImageGetPubKey(ctx, ks.number, reinterpret_cast<u8*>(out)) == 0) return 0;
    u32 len = 32;
    if (ks.sm2 == 0) {
        if (ks.sizeCode != 1 && ks.sizeCode != 2 && ks.sizeCode != 4) return QV_ERR_INVALID_DATA;
        len = ks.sizeCode * 128u;
    }
    if (QvErrorCode rc = FatFsSelectCtx(ctx, static_cast<u16>(kPubFile + ks.number - 1))) return rc;
    if (QvErrorCode rc = FatCosReadPublicKey(ctx->slot, len, out)) return rc;
    return FatImagePutPubKey(ctx, ks.number, reinterpret_cast<const u8*>(out));
}

// The SM2 stream states of the context's reserved area (per container and
// usage), copied in and out: the area is not aligned for their words.
struct Sm2States {
    BlkSm2EncCtxTag enc[16];
    BlkFatSm2DecStateTag dec[16];
};
constexpr u32 kSm2StatesAt = 0;
static_assert(sizeof(Sm2States) <= sizeof(BlkFatTokenCtxTag::reserved2) - kSm2StatesAt,
              "the SM2 stream states fit the context's reserved area");

u8* StatePlace(Ctx* ctx, bool enc, u32 entry)
{
    u8* base = ctx->reserved2 + kSm2StatesAt;
    return enc ? base + offsetof(Sm2States, enc) + entry * sizeof(BlkSm2EncCtxTag)
               : base + offsetof(Sm2States, dec) + entry * sizeof(BlkFatSm2DecStateTag);
}

u32 StateEntry(u32 index, u32 usage) { return (2 * index + usage - 1) % 16; }

u32 CosInfoWord32(Ctx* ctx)
{
    u32 v = 0;
    std::memcpy(&v, ctx->cosInfo + (32 - FAT_COS_INFO_COPY_AT), 4);
    return v;
}

QvErrorCode Small(u32 needed, u8* out, u32* outLen)
{
    const bool query = out == nullptr;
    *outLen = needed;
    return query ? 0 : SLOT_ERR_OUTPUT_SMALL;
}

// ---- confirmation sends --------------------------------------------------------------------------

struct GenArgs {
    u16 pub, pri;
    u8 code;
    u16 param;
    BlkAsymKeyTag* out;
};
QvErrorCode SendGen(u32 slot, void* arg)
{
    auto* a = static_cast<GenArgs*>(arg);
    return FatCosGenKeyPair(slot, a->pub, a->pri, a->code, a->param, a->out);
}

// The card already answered with its confirmation status: the frame only
// opens the dialog and waits.
QvErrorCode Answered(u32, void* arg) { return *static_cast<QvErrorCode*>(arg); }

struct WipeArgs {
    u16 publicFile, privateFile;  // the key files to delete, 0 for none
    const u16* ranges;
    u32 count;
};
QvErrorCode SendWipe(u32 slot, void* arg)
{
    auto* w = static_cast<WipeArgs*>(arg);
    return FatCosSendRangeList(slot, w->publicFile, w->privateFile, w->ranges, w->count);
}

}  // namespace

QvErrorCode FatTokenAllocKeyNumber(Ctx* ctx, u32 usage, u32* keyNumber)
{
    if (!ctx || !ctx->keyArea || !keyNumber) return QV_ERR_INVALID_PARAM;
    return AllocKey(ctx, usage, 0, keyNumber);
}

// ---- generation and key writes ----------------------------------------------------------------------

QvErrorCode FatTokenCntGenKey(u32 slot, u8 app, u16 cnt, u32 usage, u32 keyType, u32 keyBits, u32 param)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    u8 code = 0, sizeCode = 0;
    if (QvErrorCode rc = GenCode(keyType, keyBits, &code, &sizeCode)) return rc;
    Ctx* ctx = nullptr;
    u32 index = 0;
    BlkFatCntRecTag r;
    if (QvErrorCode rc = FatTokenGetContainer(slot, &ctx, &r, cnt, &index)) return rc;
    // The usage is settled before the slot is chosen, so that with the
    // single-key switch every key lands in the signature slot.
    if (QvErrorCode rc = SingleKeyUsage(r, &usage)) return rc;
    const FatHookKeyGenPrecheck precheck =
        FatTokenGetHooks()->KeyGenPrecheck ? FatTokenGetHooks()->KeyGenPrecheck : FatTokenHookKeyGenPrecheck;
    if (QvErrorCode rc = precheck(slot, cnt, keyType, keyBits, param, &usage)) return rc;
    if (QvErrorCode rc = FatTokenGetContainer(slot, nullptr, &r, cnt, nullptr)) return rc;
    BlkFatKeyRecTag& ks = FatCntKey(r, usage);
    const u32 old = ks.number;
    u32 k = 0;
    if (QvErrorCode rc = AllocKey(ctx, usage, old, &k)) return rc;
    BlkAsymKeyTag pub;
    std::memset(&pub, 0, sizeof pub);
    GenArgs args{static_cast<u16>(kPubFile + k), static_cast<u16>(kPriFile + k), code, static_cast<u16>(param), &pub};
    QvErrorCode rc = FatTokenConfirm(slot, app, kConfirmGenKey, 0, SendGen, &args);
    if (rc == 0) {
        FatImageDropPubKey(ctx, k + 1);
        ks.pub = 1, ks.pri = 1, ks.sizeCode = sizeCode, ks.sm2 = keyType == 1 ? 0 : 1;
        ks.number = static_cast<u8>(k + 1);
        rc = FatTokenWriteContainer(ctx, index, &r);
        if (rc == 0) rc = TakeKey(ctx, k, old);
        FatFsBumpCounters(ctx, kEventData);
        // Only a whole key record of the right kind is kept (the private
        // part never is).
        const bool fits = keyType == 1 ? pub.keyType == QV_ASYM_RSA && pub.keyLen == sizeCode * 128u
                                       : pub.keyType == QV_ASYM_SM2 && pub.keyLen == 32;
        if (rc == 0 && fits) {
            std::memset(keyType == 1 ? pub.rsa.privateExponent : pub.sm2.d, 0,
                        keyType == 1 ? sizeof pub - offsetof(BlkAsymKeyTag, rsa.privateExponent) : 32);
            FatImagePutPubKey(ctx, k + 1, reinterpret_cast<const u8*>(&pub));
        }
    }
    QvMemSafeClear(&pub, sizeof pub);
    return rc;
}

QvErrorCode FatTokenCntWriteAsymKey(u32 slot, u8 app, u16 cnt, u32 usage, const BlkAsymKeyTag* key, u32 privatePart)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if (!key) return SLOT_ERR_PARAM;
    u8 sizeCode = 1;
    if (key->keyType == QV_ASYM_RSA) {
        if (key->keyLen != 128 && key->keyLen != 256 && key->keyLen != 512) return SLOT_ERR_PARAM;
        sizeCode = static_cast<u8>(key->keyLen / 128);
    } else if (key->keyType != QV_ASYM_SM2 || key->keyLen != 32) {
        return SLOT_ERR_PARAM;
    }
    Ctx* ctx = nullptr;
    u32 index = 0;
    BlkFatCntRecTag r;
    if (QvErrorCode rc = FatTokenGetContainer(slot, &ctx, &r, cnt, &index)) return rc;
    if (QvErrorCode rc = SingleKeyUsage(r, &usage)) return rc;
    BlkFatKeyRecTag& ks = FatCntKey(r, usage);
    const u32 old = ks.number;
    u32 k = 0;
    if (QvErrorCode rc = AllocKey(ctx, usage, old, &k)) return rc;
    FatImageDropPubKey(ctx, k + 1);
    // A key pair is written whole: its public half into the public-key file
    // too, so that the record names one key number for both.
    if (QvErrorCode rc = FatCosWritePublicKey(slot, static_cast<u16>(kPubFile + k), key)) return rc;
    ks.pub = 1;
    ks.pri = 0;
    if (privatePart) {
        if (QvErrorCode rc = FatCosWritePrivateKey(slot, static_cast<u16>(kPriFile + k), key)) return rc;
        ks.pri = 1;
    }
    ks.number = static_cast<u8>(k + 1);
    ks.sizeCode = sizeCode;
    ks.sm2 = key->keyType == QV_ASYM_SM2 ? 1 : 0;
    if (QvErrorCode rc = FatTokenWriteContainer(ctx, index, &r)) return rc;
    return TakeKey(ctx, k, old);
}

QvErrorCode FatTokenGenTempAsymKey(u32 slot, u32 keyType, u32 keyBits, BlkAsymKeyTag* key)
{
    if (!key) return SLOT_ERR_PARAM;
    u8 code = 0, sizeCode = 0;
    if (QvErrorCode rc = GenCode(keyType, keyBits, &code, &sizeCode)) return rc;
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    return FatCosGenKeyPair(slot, 0, 0, code, 0, key);
}

QvErrorCode FatTokenCntEnvImportAsymKey(u32 slot, u8 app, u16 cnt, u32 usage, u32 wrapUsage,
                                        const BlkSkfEnvelopedKeyTag* envelope, const BlkAsymKeyTag* pubKey)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if (!envelope || wrapUsage > 2) return SLOT_ERR_PARAM;
    // What the Slot layer hands over is its own envelope record.
    BlkSlotEnvelopeTag given;
    std::memcpy(&given, envelope, sizeof given);
    u8 sizeCode = 0, sm2 = 0;
    switch (given.keyKind) {
    case 0: sizeCode = 1; break;
    case 1: sizeCode = 2; break;
    case 2: sizeCode = 4; break;
    case kFatEnvelopeSm2: sizeCode = 1, sm2 = 1; break;
    default: return SLOT_ERR_PARAM;
    }
    Ctx* ctx = nullptr;
    BlkFatCntRecTag r;
    u32 index = 0;
    if (QvErrorCode rc = FatTokenGetContainer(slot, &ctx, &r, cnt, &index)) return rc;
    u16 wrapFile = 0;
    u32 wrapNumber = 0;
    if (wrapUsage) {
        const BlkFatKeyRecTag& w = FatCntKey(r, wrapUsage);
        if (!w.pri || w.number == 0) return SLOT_ERR_NOT_FOUND;
        wrapNumber = w.number;
        wrapFile = static_cast<u16>(kPriFile + w.number - 1);
    }
    BlkFatKeyRecTag& ks = FatCntKey(r, usage);
    const u32 old = ks.number;
    // The key that unwraps the envelope is not overwritten by its own import.
    u32 k = 0;
    if (QvErrorCode rc = AllocKey(ctx, usage, old == wrapNumber ? 0 : old, &k)) return rc;
    BlkFatEnvelopeTag env{given.algorithm & 0x7FFFFFFFu, given.keyKind, given.wrappedKey, given.wrappedKeyLen,
                          given.encryptedPriKey, given.encryptedPriKeyLen};
    if (QvErrorCode rc = FatCosImportEnvelopedKey(slot, wrapFile, static_cast<u16>(kPubFile + k),
                                                  static_cast<u16>(kPriFile + k), &env, pubKey))
        return rc;
    FatImageDropPubKey(ctx, k + 1);
    ks.pub = 1, ks.pri = 1, ks.sizeCode = sizeCode, ks.sm2 = sm2, ks.number = static_cast<u8>(k + 1);
    QvErrorCode rc = FatTokenWriteContainer(ctx, index, &r);
    if (rc == 0) rc = TakeKey(ctx, k, old);
    FatFsBumpCounters(ctx, kEventData);
    return rc;
}

// ---- public keys and host-side operations ---------------------------------------------------------------

QvErrorCode FatTokenCntReadPubKey(u32 slot, u8 app, u16 cnt, u32 usage, BlkAsymKeyTag* key)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if (!key) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    BlkFatCntRecTag r;
    if (QvErrorCode rc = FatTokenGetContainer(slot, &ctx, &r, cnt, nullptr)) return rc;
    return ReadPub(ctx, FatCntKey(r, usage), key);
}

QvErrorCode FatTokenCntEnc(u32 slot, u8 app, u16 cnt, u32 usage, u8 final, u32 raw, const u8* in, u32 inLen, u8* out,
                           u32* outLen)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if ((usage != 1 && usage != 2) || !outLen || (!in && inLen) || inLen > 0x7FFFFFFF) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    BlkFatCntRecTag r;
    u32 index = 0;
    if (QvErrorCode rc = FatTokenGetContainer(slot, &ctx, &r, cnt, &index)) return rc;
    BlkAsymKeyTag key;
    if (QvErrorCode rc = ReadPub(ctx, FatCntKey(r, usage), &key)) return rc;
    if (key.keyType == QV_ASYM_RSA) {
        const u32 m = key.keyLen;
        if (!out || *outLen < m) return Small(m, out, outLen);
        u8 block[512];
        u32 len = sizeof block;
        if (raw) {
            if (inLen != m) return SLOT_ERR_PARAM;
            std::memcpy(block, in, m);
        } else if (QvErrorCode rc = QvPadding(in, inLen, QV_PAD_PKCS1_TYPE2, m, block, &len)) {
            return rc;
        }
        const QvErrorCode rc = QvRsaEnc(m, key.rsa.modulus, key.rsa.exponent, key.rsa.exponentLen, block, out);
        QvMemSafeClear(block, sizeof block);
        if (rc) return rc;
        *outLen = m;
        return 0;
    }
    if (key.keyType != QV_ASYM_SM2) return SLOT_ERR_NOT_SUPPORTED;
    u8* place = StatePlace(ctx, true, StateEntry(index, usage));
    BlkSm2EncCtxTag st;
    std::memcpy(&st, place, sizeof st);
    const u32 needed = inLen + ((st.started & 1) ? 0 : 64) + (final ? 32 : 0);
    if (!out || *outLen < needed) {
        QvMemSafeClear(&st, sizeof st);
        return Small(needed, out, outLen);
    }
    u32 len = *outLen;
    QvErrorCode rc = QvSm2EncEx(key.sm2.x, key.sm2.y, final ? 1 : 0, &st, in, inLen, out, &len);
    if (final || rc) std::memset(&st, 0, sizeof st);
    std::memcpy(place, &st, sizeof st);
    QvMemSafeClear(&st, sizeof st);
    if (rc) return rc;
    if (final && CosInfoWord32(ctx) != 0) {
        // This card takes C1 C3 C2, which only a whole message in one call can give.
        if (len != inLen + 96) return QV_ERR_BAD_CIPHERTEXT;
        u8* copy = nullptr;
        if (QvMemAlloc(reinterpret_cast<void**>(&copy), out, len) != 0 || !copy) return QV_ERR_NO_MEMORY;
        SlotSm2CipherReorder(copy, len, 1, out);
        QvMemFree(&copy);
    }
    *outLen = len;
    return 0;
}

QvErrorCode FatTokenVerifySignHash(u32, const BlkAsymKeyTag* key, u32, const u8* hash, u32 hashLen, const u8* sig,
                                   u32 sigLen)
{
    if (!key || !hash || !sig) return SLOT_ERR_PARAM;
    if (key->keyType == QV_ASYM_RSA) {
        if (key->keyLen != 128 && key->keyLen != 256 && key->keyLen != 512) return SLOT_ERR_PARAM;
        return QvRsaVerify(key->keyLen, key->rsa.modulus, key->rsa.exponent, key->rsa.exponentLen, hash, hashLen, sig,
                           sigLen);
    }
    if (key->keyType == QV_ASYM_SM2) {
        if (hashLen != 32 || sigLen != 64) return QV_ERR_SIGNATURE;
        return QvSm2Verify(key->sm2.x, key->sm2.y, hash, sig, sig + 32) == 0 ? 0 : QV_ERR_SIGNATURE;
    }
    return SLOT_ERR_NOT_SUPPORTED;
}

// ---- private-key operations on the card ------------------------------------------------------------------

QvErrorCode FatTokenCntDec(u32 slot, u8 app, u16 cnt, u32 usage, u8 final, const u8* in, u32 inLen, u8* out,
                           u32* outLen)
{
    if ((usage != 1 && usage != 2) || !outLen || (!in && inLen)) return SLOT_ERR_PARAM;
    u16 keyRef = 0;
    u32 keyType = 0;
    if (QvErrorCode rc = FatTokenGetKeyRef(slot, app, cnt, usage, &keyRef, &keyType)) return rc;
    if (keyType == 0) return FatCosDecrypt(slot, keyRef, in, inLen, out, outLen);
    Ctx* ctx = nullptr;
    u32 index = 0;
    if (QvErrorCode rc = FatTokenGetContainer(slot, &ctx, nullptr, cnt, &index)) return rc;
    u8* place = StatePlace(ctx, false, StateEntry(index, usage));
    BlkFatSm2DecStateTag st;
    std::memcpy(&st, place, sizeof st);
    const QvErrorCode rc = FatCosSm2Decrypt(slot, keyRef, final ? 1 : 0, &st, in, inLen, out, outLen);
    // A failed piece ends the stream: the next call starts a new message.
    if (rc && rc != QV_APDU_ERR_SMALL) std::memset(&st, 0, sizeof st);
    std::memcpy(place, &st, sizeof st);
    QvMemSafeClear(&st, sizeof st);
    return rc;
}

QvErrorCode FatTokenCntSignHash(u32 slot, u8 app, u16 cnt, u32 usage, u32 hashAlg, const u8* hash, u32 hashLen,
                                u32 rawData, u8* sig, u32* sigLen)
{
    if (!hash || hashLen == 0 || !sigLen) return SLOT_ERR_PARAM;
    u16 keyRef = 0;
    u32 keyType = 0, needed = 0;
    if (QvErrorCode rc = FatTokenGetSignKey(slot, app, cnt, usage, &keyRef, &keyType, &needed)) return rc;
    if (!sig || *sigLen < needed) return Small(needed, sig, sigLen);
    u8 p2 = 0;
    if (QvErrorCode rc = FatHashAlgToCard(keyType, hashAlg, &p2)) return rc;
    if (rawData == 1) p2 |= 0x80;
    // The signature is as long as the key's: the sign command's answer is
    // held to that, or to nothing (the card keeps it for the fetch).
    u32 n = needed;
    // An edition's signer (hook slot 27) takes the place of the card's sign
    // command; what it answers is handled as the card's answer.
    const FatHookSignHash signer = FatTokenGetHooks()->SignHash;
    QvErrorCode rc = signer ? signer(slot, keyRef, p2, hash, hashLen, sig, &n)
                            : FatCosSignHash(slot, keyRef, p2, hash, hashLen, sig, &n);
    if (signer) rc = FatCheckAnswer(FatCmd::Sign, rc, sig, n, needed);
    if (FatIsPressStatus(rc)) {
        // The card holds the signature until the user presses its key.
        rc = FatTokenConfirm(slot, app, kConfirmSign, 0, Answered, &rc);
        n = 0;
    }
    if (rc == 0 && n == 0) {
        n = needed;
        rc = FatCosGetSignResult(slot, sig, &n);
    }
    if (rc == 0) *sigLen = n;
    return rc;
}

QvErrorCode FatTokenCntGetSignMode(u32 slot, u8 app, u16 cnt, u32 usage, u32* mode)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    Ctx* ctx = nullptr;
    BlkFatCntRecTag r;
    if (QvErrorCode rc = FatTokenGetContainer(slot, &ctx, &r, cnt, nullptr)) return rc;
    const BlkFatKeyRecTag& ks = FatCntKey(r, usage);
    if (!ks.pub) return SLOT_ERR_MISSING;
    if (ks.number == 0 || ks.number > KeyCount(ctx)) return SLOT_ERR_NO_CACHE;
    if (!ctx->featureBit7) return SLOT_ERR_NOT_SUPPORTED;
    u8 high = 0, low = 0;
    if (QvErrorCode rc = FatCosGetSignMode(slot, static_cast<u16>(kPubFile + ks.number - 1), &high, &low)) return rc;
    if (mode) *mode = static_cast<u32>(high) << 8 | low;
    return 0;
}

QvErrorCode FatTokenCntCheckKeypairMatch(u32 slot, u8 app, u16 cnt, u32 usage, const BlkAsymKeyTag*)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    Ctx* ctx = nullptr;
    BlkFatCntRecTag r;
    if (QvErrorCode rc = FatTokenGetContainer(slot, &ctx, &r, cnt, nullptr)) return rc;
    const BlkFatKeyRecTag& ks = FatCntKey(r, usage);
    if (!ks.pub) return SLOT_ERR_MISSING;
    if (ks.number == 0 || ks.number > KeyCount(ctx)) return SLOT_ERR_NO_CACHE;
    const u32 k = ks.number - 1u;
    return FatCosCheckKeyPair(slot, static_cast<u16>(kPubFile + k), static_cast<u16>(kPriFile + k));
}

// ---- device signatures and the encrypted public-key export ---------------------------------------------

namespace {

// Mode 1: the caller names the key it expects; the card signs fresh device
// data with that container's pair only when it is the same key.
QvErrorCode DevSignPublic(Ctx* ctx, u32 slot, const BlkFatKeyRecTag& ks, BlkFatDevSigRecTag* rec)
{
    BlkAsymKeyTag pub;
    std::memset(&pub, 0, sizeof pub);
    QvErrorCode rc = ReadPub(ctx, ks, &pub);
    const bool sm2 = pub.keyType == QV_ASYM_SM2;
    const u32 pubLength = pub.keyLen;
    if (rc == 0) {
        const bool same = sm2 ? rec->publicKeyLen == 64 && std::memcmp(rec->publicKey, pub.sm2.x, 32) == 0 &&
                                    std::memcmp(rec->publicKey + 32, pub.sm2.y, 32) == 0
                              : pub.keyType == QV_ASYM_RSA && rec->publicKeyLen == pub.keyLen &&
                                    std::memcmp(rec->publicKey, pub.rsa.modulus, pub.keyLen) == 0;
        if (!same) rc = SLOT_ERR_PARAM;
    }
    QvMemSafeClear(&pub, sizeof pub);
    if (rc) return rc;
    rec->sigLen = rec->sig2Len = rec->deviceDataLen = 0;
    // The device data's signature is as long as the key's.
    u32 dataLen = sizeof rec->deviceData, sigLen = sm2 ? 64 : pubLength;
    if (sigLen > sizeof rec->sig) return SLOT_ERR_PARAM;
    if ((rc = FatCosGetDeviceData(slot, sm2 ? 1 : 0, rec->deviceData, &dataLen))) return rc;
    rec->deviceDataLen = dataLen;
    const u16 file = static_cast<u16>(kPubFile + ks.number - 1);
    if ((rc = FatCosSignDeviceData(slot, sm2 ? 1 : 0, file, sm2 ? 6 : 1, rec->sig, &sigLen))) return rc;
    rec->sigLen = sigLen;
    rec->hashAlg = sm2 ? QV_HASH_SM3 : QV_HASH_SHA256;
    return 0;
}

// Modes 0 and 0x7000: one card command over device data and the caller's
// two items, with the card codes of the record's hashes for the key type.
QvErrorCode DevSignCard(u32 slot, u8 app, u16 cnt, u32 usage, BlkFatDevSigRecTag* rec)
{
    u16 keyRef = 0;
    u32 keyType = 0;
    if (QvErrorCode rc = FatTokenGetKeyRef(slot, app, cnt, usage, &keyRef, &keyType)) return rc;
    u8 code1 = 0, code2 = 0;
    if (QvErrorCode rc = FatHashAlgToCard(keyType, rec->hashAlg, &code1)) return rc;
    if (rec->mode == FAT_DEVSIG_MODE_TWO)
        if (QvErrorCode rc = FatHashAlgToCard(keyType, rec->hashAlg2, &code2)) return rc;
    const BlkFatDevSignReqTag req{keyRef, code1, code2, rec->byte4, rec->word2, rec->data1, rec->data1Len,
                                  rec->data2, rec->data2Len};
    BlkFatDevSignOutTag out{rec->sig, sizeof rec->sig, rec->sig2, sizeof rec->sig2, rec->deviceData,
                            sizeof rec->deviceData};
    const QvErrorCode rc = FatCosDeviceSign(slot, &req, &out);
    // Lengths go back on success and with a too-small answer alike.
    if (rc == 0 || rc == QV_APDU_ERR_SMALL)
        rec->sigLen = out.c0Len, rec->sig2Len = out.c1Len, rec->deviceDataLen = out.c2Len;
    return rc;
}

}  // namespace

QvErrorCode FatTokenCntGetDevSignature(u32 slot, u8 app, u16 cnt, u32 usage, void* record)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    auto* rec = static_cast<BlkFatDevSigRecTag*>(record);
    if (!rec) return SLOT_ERR_PARAM;
    if (rec->mode == FAT_DEVSIG_MODE_CARD || rec->mode == FAT_DEVSIG_MODE_TWO)
        return DevSignCard(slot, app, cnt, usage, rec);
    if (rec->mode != FAT_DEVSIG_MODE_PUBLIC) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    BlkFatCntRecTag r;
    if (QvErrorCode rc = FatTokenGetContainer(slot, &ctx, &r, cnt, nullptr)) return rc;
    return DevSignPublic(ctx, slot, FatCntKey(r, usage), rec);
}

QvErrorCode FatTokenCntReadEncryptedPubKey(u32 slot, u8 app, const void* record, u32 size, u8* out, u32* length)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    const auto* list = static_cast<const BlkFatEncPubKeyListTag*>(record);
    if (!list || size < sizeof *list || !length || list->count == 0 || list->count > FAT_ENC_PUBKEY_MAX)
        return SLOT_ERR_PARAM;
    u16 ids[FAT_ENC_PUBKEY_MAX];
    for (u32 i = 0; i < list->count; ++i) {
        Ctx* ctx = nullptr;
        BlkFatCntRecTag r;
        if (QvErrorCode rc = FatTokenGetContainer(slot, &ctx, &r, list->entries[i].container, nullptr)) return rc;
        const BlkFatKeyRecTag& ks = FatCntKey(r, list->entries[i].usage);
        if (!ks.pub) return SLOT_ERR_MISSING;
        if (ks.number == 0 || ks.number > KeyCount(ctx)) return SLOT_ERR_NO_CACHE;
        ids[i] = static_cast<u16>(kPubFile + ks.number - 1);
    }
    BlkFatEncPubKeyReqTag req;
    req.mode = list->mode;
    req.word = list->word;
    std::memcpy(req.extra, list->extra, sizeof req.extra);
    return FatCosReadEncryptedPubKey(slot, list->count, ids, &req, out, length);
}

// ---- certificates ------------------------------------------------------------------------------------------

QvErrorCode FatTokenCntWriteCert(u32 slot, u8 app, u16 cnt, u32 usage, const u8* cert, u32 length)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if (!cert || length == 0) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    BlkFatCntRecTag r;
    u32 index = 0;
    if (QvErrorCode rc = FatTokenGetContainer(slot, &ctx, &r, cnt, &index)) return rc;
    BlkFatKeyRecTag& ks = FatCntKey(r, usage);
    if (ks.cert & 1) return SLOT_ERR_EXISTS;
    u8 table[FAT_UNIT_TABLE_SIZE];
    std::memcpy(table, ctx->header + FAT_HDR_UNITS, sizeof table);
    const u32 entries = table[0] < 8 ? table[0] : 8, unitSize = ctx->geo.unitSize;
    const u32 units = ctx->geo.unitCount < 32 ? ctx->geo.unitCount : 32;
    u32 used = 0;
    std::memcpy(&used, table + FAT_UNITS_USED_AT, 4);
    u32 entry = 0;
    for (u32 e = 0; e < entries && !entry; ++e) {
        u32 size = 0;
        std::memcpy(&size, FatFsUnitEntryAt(table, e + 1) + FAT_UNIT_ENTRY_SIZE_AT, 4);
        if (size == 0) entry = e + 1;
    }
    if (!entry || unitSize == 0) return SLOT_ERR_NO_FREE;
    u32 mask = 0, covered = 0;
    for (u32 u = 0; u < units && covered < length; ++u)
        if (!((used >> u) & 1)) mask |= 1u << u, covered += unitSize;
    if (covered < length) return SLOT_ERR_NO_FREE;
    used |= mask;
    std::memcpy(table + FAT_UNITS_USED_AT, &used, 4);
    std::memcpy(FatFsUnitEntryAt(table, entry), &mask, 4);
    std::memcpy(FatFsUnitEntryAt(table, entry) + FAT_UNIT_ENTRY_SIZE_AT, &length, 4);
    if (QvErrorCode rc = FatFsUnitWrite(ctx, table, entry, cert, length)) return rc;
    ks.cert |= 1;
    ks.certEntry = static_cast<u8>(entry);
    ks.certLen = length;
    QvErrorCode rc = FatTokenWriteContainer(ctx, index, &r);
    FatFsBumpCounters(ctx, kEventData);
    return rc;
}

// ---- deleting a container's contents ------------------------------------------------------------------------

namespace {

constexpr u32 kDelUsage1 = 1, kDelUsage2 = 2, kDelCert = 0x10, kDelKeys = 0x20, kDelPubOnly = 0x1000,
              kDelPriOnly = 0x2000, kDelWhole = 0x33;

struct Deleting {
    Ctx* ctx;
    u32 slot, app, index;
    BlkFatCntRecTag* r;
    u8* table;
    u8 certsGone[16];
    u32 certsGoneCount = 0;
    bool changed = false;
};

// An object file of the container; one that is not there is gone already.
QvErrorCode DropObject(Ctx* ctx, u32 id)
{
    const QvErrorCode rc = FatFsDelete(ctx, static_cast<u16>(id), 1);
    return rc == SLOT_ERR_MISSING ? 0 : rc;
}

QvErrorCode DeleteInSlot(Deleting& d, u32 usage, u32 flags)
{
    Ctx* ctx = d.ctx;
    BlkFatKeyRecTag& ks = FatCntKey(*d.r, usage);
    BlkFatObjLensTag& lens = FatCntLens(*d.r, usage);
    u16 ranges[64];
    u32 nRanges = 0, certEntry = 0;
    const u32 unitSize = ctx->geo.unitSize;
    // 1. The certificate's units.
    if ((flags & kDelCert) && ks.certLen != 0) {
        const u32 e = ks.certEntry;
        u32 mask = 0, size = 0, used = 0;
        if (e == 0 || e > d.table[0] || e > 8) return SLOT_ERR_NO_CERT;
        std::memcpy(&mask, FatFsUnitEntryAt(d.table, e), 4);
        std::memcpy(&size, FatFsUnitEntryAt(d.table, e) + FAT_UNIT_ENTRY_SIZE_AT, 4);
        if (size == 0) return SLOT_ERR_NO_CERT;
        for (u32 u = 0; u < 32; ++u) {
            if (!((mask >> u) & 1)) continue;
            if (u * unitSize + unitSize > 0x10000 || nRanges + 2 > sizeof ranges / sizeof ranges[0])
                return QV_ERR_INVALID_DATA;
            ranges[nRanges++] = static_cast<u16>(u * unitSize);
            ranges[nRanges++] = static_cast<u16>(unitSize);
        }
        std::memcpy(&used, d.table + FAT_UNITS_USED_AT, 4);
        used &= ~mask;
        std::memcpy(d.table + FAT_UNITS_USED_AT, &used, 4);
        std::memset(FatFsUnitEntryAt(d.table, e), 0, sizeof(FatFsUnitEntry));
        FatImageHead(ctx)->unitCached &= ~mask;
        certEntry = e;
    }
    // 2. The key pair's files.
    u32 k = 0;
    if ((flags & kDelKeys) && ks.number != 0) k = ks.number;
    // 3. The card forgets them.  The key files are wiped on every card OS
    // version: a record that forgets a private key the card still holds
    // would leave the key usable to whoever finds the file.
    BlkFatCosInfoTag* cos = nullptr;
    const bool newCos = FatCosGetInfo(d.slot, &cos) == 0 && cos->cosVersion > 513;
    if (k || (nRanges && newCos)) {
        WipeArgs w{static_cast<u16>(k ? kPubFile + k - 1 : 0), static_cast<u16>(k ? kPriFile + k - 1 : 0), ranges,
                   nRanges / 2};
        if (QvErrorCode rc = FatFsSelectCtx(ctx, FAT_FILE_UNITS)) return rc;
        if (QvErrorCode rc = FatTokenConfirm(d.slot, d.app, kConfirmDelete, 2, SendWipe, &w)) return rc;
    }
    if (certEntry) {
        ks.cert &= ~1u, ks.certEntry = 0, ks.certLen = 0;
        if (d.certsGoneCount < sizeof d.certsGone) d.certsGone[d.certsGoneCount++] = static_cast<u8>(certEntry);
        d.changed = true;
    }
    if (k) {
        ks.pub &= ~1u, ks.pri &= ~1u, ks.sizeCode = 0, ks.sm2 = 0, ks.number = 0;
        FatImageDropPubKey(ctx, k);
        d.changed = true;
    }
    // 4. Object files, with the caller's flags widened.
    const u32 b = usage == 2 ? 0x200 : 0x100, c = d.index;
    u32 f = flags;
    if (f & kDelPubOnly) {
        if (!ks.pri) {
            f |= ks.cert ? kDelKeys : kDelKeys | kDelCert;
        } else if (ks.pub) {
            if (QvErrorCode rc = DropObject(ctx, FAT_OBJ_PUB_BASE + b + c)) return rc;
            ks.pub = 0, lens.pub = 0, d.changed = true;
        }
    }
    if (f & kDelPriOnly) {
        if (!ks.pub) {
            f |= ks.cert ? kDelKeys : kDelKeys | kDelCert;
        } else if (ks.pri) {
            if (QvErrorCode rc = DropObject(ctx, FAT_OBJ_PRI_BASE + b + c)) return rc;
            ks.pri = 0, lens.pri = 0, d.changed = true;
        }
    }
    u32 forgotten = 0;  // a number the widened flags drop without a wipe (no private key: nothing secret)
    if (f & kDelKeys) {
        if (!k) forgotten = ks.number;
        if (lens.pub || (ks.pub & 2))
            if (QvErrorCode rc = DropObject(ctx, FAT_OBJ_PUB_BASE + b + c)) return rc;
        if (lens.pri || (ks.pri & 2))
            if (QvErrorCode rc = DropObject(ctx, FAT_OBJ_PRI_BASE + b + c)) return rc;
        const BlkFatKeyRecTag keep = ks;
        std::memset(&ks, 0, offsetof(BlkFatKeyRecTag, certEntry));
        ks.cert = keep.cert;
        lens.pub = 0, lens.pri = 0, d.changed = true;
    }
    if (f & kDelCert) {
        if (lens.cert || (ks.cert & 2))
            if (QvErrorCode rc = DropObject(ctx, FAT_OBJ_CERT_BASE + b + c)) return rc;
        ks.cert = 0, ks.certEntry = 0, ks.certLen = 0, lens.cert = 0, d.changed = true;
    }
    // 5. The key number is free again.
    if (k) return FatFsFreeKeyNumber(ctx, k - 1);
    if (forgotten) {
        FatImageDropPubKey(ctx, forgotten);
        return FatFsFreeKeyNumber(ctx, forgotten - 1);
    }
    return 0;
}

QvErrorCode StoreDeleted(Deleting& d)
{
    if (QvErrorCode rc = FatTokenWriteContainer(d.ctx, d.index, d.r)) return rc;
    return FatFsWriteUnitTable(d.ctx, d.table);
}

// Every customer's list drops the entries of deleted certificates: a
// reused unit entry would otherwise keep an old certificate's dates, and
// the list would fill up.
QvErrorCode DropCertInfo(Deleting& d)
{
    if (d.certsGoneCount == 0 || !d.ctx->certList) return 0;
    u8 list[FAT_CERTLIST_SIZE];
    std::memcpy(list, d.ctx->certList, sizeof list);
    u32 at = 1;
    while (at + 3 <= sizeof list && list[at] != 0) {
        const u32 len = 2 + list[at + 1];
        if (at + len > sizeof list) break;
        bool gone = false;
        for (u32 i = 0; i < d.certsGoneCount; ++i) gone = gone || list[at] == d.certsGone[i];
        if (!gone) {
            at += len;
            continue;
        }
        std::memmove(list + at, list + at + len, sizeof list - at - len);
        std::memset(list + sizeof list - len, 0, len);
    }
    return FatFsWriteCertList(d.ctx, list);
}

}  // namespace

QvErrorCode FatTokenCntDelete(u32 slot, u8 app, u16 cnt, u32 flags)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    Ctx* ctx = nullptr;
    BlkFatCntRecTag r;
    u32 index = 0;
    if (QvErrorCode rc = FatTokenGetContainer(slot, &ctx, &r, cnt, &index)) return rc;
    u8 table[FAT_UNIT_TABLE_SIZE];
    std::memcpy(table, ctx->header + FAT_HDR_UNITS, sizeof table);
    Deleting d{ctx, slot, app, index, &r, table, {}, 0, false};
    QvErrorCode rc = 0;
    for (u32 usage : {2u, 1u}) {
        if (rc || !(flags & (usage == 2 ? kDelUsage2 : kDelUsage1))) continue;
        rc = DeleteInSlot(d, usage, flags);
        if (rc == 0) rc = StoreDeleted(d);
    }
    if (rc == 0 && flags == kDelWhole) {
        std::memset(&r, 0, sizeof r);
        d.changed = true;
        rc = StoreDeleted(d);
    }
    if (rc == 0) rc = DropCertInfo(d);
    if (rc == 0 || d.changed) FatFsBumpCounters(ctx, kEventData);
    return rc;
}
