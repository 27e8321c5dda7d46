// Session keys of the GM driver and SM2 key agreement.
#include "drivers/gm/GmTokenSKey.h"

#include <cstring>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvList.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvSymm.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmApduBuild.h"
#include "slot/QvSkfBlob.h"
#include "drivers/gm/GmTokenApp.h"
#include "drivers/gm/GmTokenCnt.h"
#include "slot/SlotSKey.h"

namespace {

constexpr u32 kMaxBlock = 16;  // the largest block of the card's ciphers
constexpr u32 kCmdHead = 6;    // AppId, CntId, KeyId before the data
constexpr u32 kAnswerData = GM_APDU_BUFFER - 2;
constexpr u32 kSm2Head = SKF_SM2_RAW_HEAD;  // x, y, hash of a raw SM2 ciphertext
constexpr u32 kBlobRoom = GM_APDU_BUFFER + 168;  // an ECC cipher record as the card answers it
constexpr u32 kCardKeyHalfSm2 = 1;               // BlkGmCntKeyTag::keyType of an SM2 key

bool UsageOk(u32 usage)
{
    return usage == GM_SKEY_USAGE_ECB || usage == GM_SKEY_USAGE_CBC || usage == GM_SKEY_USAGE_MAC;
}

// ---- the context's session-key records --------------------------------------------------------------
// The list compares records by their first three words: (keyId, container, app).
struct KeyOf {
    u32 keyId, container, app;
};

// What every session-key operation starts from: the context, the
// application's shared record and the container record.
struct SKeyCall {
    BlkGmTokenCtxTag* ctx = nullptr;
    BlkGmAppSharedTag* app = nullptr;
    BlkGmCntSharedTag* cnt = nullptr;
    u32 index = 0;   // application index
    u32 handle = 0;  // container handle
    u16 AppId() const { return static_cast<u16>(app->appId); }
    u16 CntId() const { return static_cast<u16>(cnt->cntId); }
    KeyOf Key(u32 keyId) const { return {keyId, handle, index}; }
};

QvErrorCode Begin(u32 slot, u8 app, u16 cnt, SKeyCall* call)
{
    const GmAppScope scope(slot, app);
    if (scope.rc) return scope.rc;
    call->ctx = scope.ctx;
    call->app = scope.app;
    if (QvErrorCode rc = GmTokenCntResolve(call->ctx, call->app, cnt, &call->cnt)) return rc;
    if (call->cnt == nullptr) return SLOT_ERR_NOT_FOUND;
    if (call->ctx->skeyList == nullptr) return SLOT_ERR_NO_CACHE;
    call->index = app;
    call->handle = cnt;
    return 0;
}

BlkGmSKeyTag* Find(const SKeyCall& call, u32 keyId)
{
    KeyOf k = call.Key(keyId);
    void* item = nullptr;
    return QvListFind(call.ctx->skeyList, &k, &item) == 0 ? static_cast<BlkGmSKeyTag*>(item) : nullptr;
}

void Forget(const SKeyCall& call, u32 keyId)
{
    KeyOf k = call.Key(keyId);
    QvListRemoveAll(call.ctx->skeyList, &k, nullptr);
}

// A fresh record (nothing running) for a key, in place of any earlier one.
QvErrorCode Register(const SKeyCall& call, u32 keyId, u32 macMode, BlkGmSKeyTag** out = nullptr)
{
    BlkGmSKeyTag r;
    std::memset(&r, 0, sizeof(r));
    r.keyId = keyId;
    r.container = call.handle;
    r.app = call.index;
    r.macMode = macMode;
    Forget(call, keyId);
    if (QvErrorCode rc = QvListAppend(call.ctx->skeyList, &r)) return rc;  // the list keeps a copy
    if (out) *out = Find(call, keyId);
    return 0;
}

// A key the card just made or took: registered here, or destroyed on the
// card again when this process cannot keep its record.
QvErrorCode Keep(u32 slot, const SKeyCall& call, u16 id, u32 usage, u32* keyId)
{
    if (QvErrorCode rc = Register(call, id, usage == GM_SKEY_USAGE_MAC ? 1 : 0)) {
        GmApduDestroySessionKey(slot, call.AppId(), call.CntId(), id);
        return rc;
    }
    *keyId = id;
    return 0;
}

// Everything after the first three words: the key stays registered, its
// operation is over.
void ClearState(BlkGmSKeyTag* r) { QvMemSafeClear(reinterpret_cast<u8*>(r) + 12, sizeof(*r) - 12); }

QvErrorCode BlockOf(u32 alg, u32* b)
{
    if (u32 rc = SkfCheckSymmAlgId(alg, nullptr)) return rc;
    if (QvSymmGetInfo(alg, b, nullptr) != 0 || *b == 0 || *b > kMaxBlock || (*b & (*b - 1)) != 0)
        return SLOT_ERR_PARAM;
    return 0;
}

QvErrorCode DevInfo(const SKeyCall& call, BlkGmDevInfoTag** di)
{
    return GmTokenLoadDevInfo(call.ctx->device, call.ctx->image, di);
}

// The ECC cipher record the card answers (x and y right-aligned in 64-byte
// fields, hash, host-order cipher length, cipher) as the raw form callers
// use: x || y || hash || cipher.  *outLen: capacity in, length out; a short
// buffer gets the needed length and QV_ERR_BUFFER_TOO_SMALL.
QvErrorCode BlobToRaw(const u8* blob, u8* out, u32* outLen)
{
    u32 cipherLen;
    std::memcpy(&cipherLen, blob + offsetof(BlkSkfEccCipherTag, CipherLen), 4);
    if (cipherLen > kBlobRoom - offsetof(BlkSkfEccCipherTag, Cipher)) return QV_APDU_ERR_ANSWER;
    const u32 need = cipherLen + kSm2Head;
    if (out == nullptr || *outLen < need) {
        *outLen = need;
        return out == nullptr ? 0 : QV_ERR_BUFFER_TOO_SMALL;
    }
    u32 len = *outLen;
    if (SkfEccBlobToRawCipher(reinterpret_cast<const BlkSkfEccCipherTag*>(blob), out, &len) != 0)
        return QV_APDU_ERR_ANSWER;
    *outLen = len;
    return 0;
}

// A heap buffer wiped and freed on scope exit.
struct Scratch {
    u8* p = nullptr;
    u32 n = 0;
    explicit Scratch(u32 size)
    {
        if (QvMemAlloc(reinterpret_cast<void**>(&p), nullptr, size) == 0) n = size;
    }
    ~Scratch()
    {
        if (p) QvMemSafeClear(p, n);
        QvMemFree(&p);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

}  // namespace

u32 GmTokenSKeyChunk(u32 maxData, u32 b)
{
    if (b == 0 || maxData <= 32) return 0;
    u32 room = maxData - 32;
    // One command and one answer buffer bound it too.
    if (room > GM_APDU_MAX_DATA - kCmdHead) room = GM_APDU_MAX_DATA - kCmdHead;
    if (room > kAnswerData) room = kAnswerData;
    return room / b * b;
}

GmSKeySplit GmTokenSKeySplit(u32 total, u32 b, bool keepLastBlock)
{
    u32 keep = total & (b - 1);
    if (keep == 0 && keepLastBlock) keep = total < b ? total : b;
    return {total - keep, keep};
}

// Called when an application goes away from this process: the SM2
// encryption states of its containers go with it.
void GmTokenSm2KeysForgetApp(BlkGmTokenCtxTag* ctx, u32 index)
{
    if (ctx == nullptr || ctx->sm2KeyList == nullptr) return;
    QvListRemoveAll(ctx->sm2KeyList, &index, [](void* item, void* key) {
        u32 app, wanted;
        std::memcpy(&app, item, 4);  // BlkGmSm2KeyTag begins with the application index
        std::memcpy(&wanted, key, 4);
        return app == wanted ? 0 : 1;
    });
}

QvErrorCode GmTokenSKeyCreate(u32 slot, u8 app, u16 cnt, u32 symmAlg, u32 usage, const BlkAsymKeyTag* protectKey,
                              u8* wrapped, u32* wrappedLen, u32* keyId)
{
    u32 keyLen = 0;
    if (!UsageOk(usage) || keyId == nullptr || SlotSKeyAlgKeyLen(symmAlg, &keyLen) != 0) return SLOT_ERR_PARAM;
    if (protectKey != nullptr && (wrapped == nullptr || wrappedLen == nullptr)) return SLOT_ERR_PARAM;
    SKeyCall call;
    if (QvErrorCode rc = Begin(slot, app, cnt, &call)) return rc;
    u16 id = 0;
    QvErrorCode rc;
    if (protectKey != nullptr && protectKey->keyType == QV_ASYM_RSA) {
        // The card makes the key before it answers: it is asked only when
        // the wrapped form has room, so a short buffer leaves nothing behind.
        if (*wrappedLen < protectKey->keyLen) {
            *wrappedLen = protectKey->keyLen;
            return QV_ERR_BUFFER_TOO_SMALL;
        }
        const u32 room = *wrappedLen;
        u32 got = room;
        rc = GmApduRsaGenSessionKey(slot, call.AppId(), call.CntId(), symmAlg, usage, protectKey, &id, wrapped, &got);
        if (rc == 0 && got > room) {  // made, but its wrapped form did not fit after all
            GmApduDestroySessionKey(slot, call.AppId(), call.CntId(), id);
            *wrappedLen = got;
            return QV_ERR_BUFFER_TOO_SMALL;
        }
        if (rc == 0) *wrappedLen = got;
    } else if (protectKey != nullptr && protectKey->keyType == QV_ASYM_SM2) {
        if (*wrappedLen < keyLen + kSm2Head) {
            *wrappedLen = keyLen + kSm2Head;
            return QV_ERR_BUFFER_TOO_SMALL;
        }
        Scratch blob(kBlobRoom);
        if (blob.p == nullptr) return QV_ERR_NO_MEMORY;
        rc = GmApduEccGenSessionKey(slot, call.AppId(), call.CntId(), symmAlg, usage, protectKey, blob.p, blob.n,
                                    &id);
        if (rc == 0) {
            rc = BlobToRaw(blob.p, wrapped, wrappedLen);
            if (rc != 0) GmApduDestroySessionKey(slot, call.AppId(), call.CntId(), id);
        }
    } else if (protectKey == nullptr) {
        // A key that never leaves the card: made there and wrapped to a
        // throw-away SM2 key whose private half is forgotten at once.
        Scratch temp(sizeof(BlkAsymKeyTag));
        Scratch blob(kBlobRoom);
        if (temp.p == nullptr || blob.p == nullptr) return QV_ERR_NO_MEMORY;
        auto* key = reinterpret_cast<BlkAsymKeyTag*>(temp.p);
        key->keyType = QV_ASYM_SM2;
        key->keyLen = 32;
        rc = QvAsymGenKeyPair(key);
        if (rc == 0)
            rc = GmApduEccGenSessionKey(slot, call.AppId(), call.CntId(), symmAlg, usage, key, blob.p, blob.n, &id);
    } else {
        return SLOT_ERR_PARAM;
    }
    if (rc != 0) return rc;
    return Keep(slot, call, id, usage, keyId);
}

QvErrorCode GmTokenSKeyCreateHandle(u32 slot, u8 app, u16 cnt, u32, u32 usage, u32 keyId)
{
    if (!UsageOk(usage)) return SLOT_ERR_PARAM;
    SKeyCall call;
    if (QvErrorCode rc = Begin(slot, app, cnt, &call)) return rc;
    if (Find(call, keyId) != nullptr) return QV_ERR_ALREADY_EXISTS;
    return Register(call, keyId, usage == GM_SKEY_USAGE_MAC ? 1 : 0);
}

QvErrorCode GmTokenSKeyExport(u32 slot, u8 app, u16 cnt, u32 keyId, u32 symmAlg, const BlkAsymKeyTag* protectKey,
                              u8* out, u32* outLen)
{
    if (protectKey == nullptr || outLen == nullptr) return SLOT_ERR_PARAM;
    if (protectKey->keyType != QV_ASYM_RSA && protectKey->keyType != QV_ASYM_SM2) return SLOT_ERR_PARAM;
    SKeyCall call;
    if (QvErrorCode rc = Begin(slot, app, cnt, &call)) return rc;
    const u16 id = static_cast<u16>(keyId);
    if (protectKey->keyType == QV_ASYM_RSA) {
        const u32 need = protectKey->keyLen;
        if (out == nullptr || *outLen < need) {
            *outLen = need;
            return out == nullptr ? 0 : QV_ERR_BUFFER_TOO_SMALL;
        }
        const u32 room = *outLen;
        if (QvErrorCode rc = GmApduRsaExportSessionKey(slot, call.AppId(), call.CntId(), id, protectKey, out, outLen))
            return rc;
        return *outLen > room ? QV_ERR_BUFFER_TOO_SMALL : 0;
    }
    // SM2: the raw x || y || hash || cipher, as the creation gives it and
    // the import takes it.
    u32 keyLen = 0;
    if (out == nullptr) {
        if (SlotSKeyAlgKeyLen(symmAlg, &keyLen) != 0) return SLOT_ERR_PARAM;
        *outLen = keyLen + kSm2Head;
        return 0;
    }
    if (SlotSKeyAlgKeyLen(symmAlg, &keyLen) == 0 && *outLen < keyLen + kSm2Head) {
        *outLen = keyLen + kSm2Head;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    Scratch blob(kBlobRoom);
    if (blob.p == nullptr) return QV_ERR_NO_MEMORY;
    u32 blobLen = blob.n;
    if (QvErrorCode rc = GmApduEccExportSessionKey(slot, call.AppId(), call.CntId(), id, protectKey, blob.p,
                                                   &blobLen))
        return rc;
    return BlobToRaw(blob.p, out, outLen);
}

QvErrorCode GmTokenSKeyImport(u32 slot, u8 app, u16 cnt, const BlkSKeyDescTag* desc, const u8* data, u32 length,
                              u32* keyId)
{
    if (desc == nullptr || data == nullptr || length == 0 || keyId == nullptr) return SLOT_ERR_PARAM;
    if (desc->mode != 1 && desc->mode != 2) return SLOT_ERR_NOT_SUPPORTED;
    u32 usage;
    std::memcpy(&usage, reinterpret_cast<const u8*>(desc) + GM_SKEY_DESC_USAGE, 4);
    // Checked before the card holds a key that nobody could use.
    if (!UsageOk(usage)) return SLOT_ERR_PARAM;
    SKeyCall call;
    if (QvErrorCode rc = Begin(slot, app, cnt, &call)) return rc;
    u16 id = 0;
    QvErrorCode rc;
    if (desc->mode == 1) {
        BlkGmDevInfoTag* di = nullptr;
        if ((rc = DevInfo(call, &di)) != 0) return rc;
        rc = di->cosMajor < 2
                 ? GmApduSetSymmKey(slot, call.AppId(), call.CntId(), desc->symmAlg, usage, data, length, &id)
                 : GmApduImportSessionKeyTlv(slot, call.AppId(), call.CntId(), desc->symmAlg, usage, data, length,
                                             &id);
    } else {
        const BlkGmCntKeyTag& half = desc->keySpec == 1 ? call.cnt->exchKey : call.cnt->signKey;
        if (half.keyType == kCardKeyHalfSm2) {
            // x, y, hash, cipher -> u32 bits, x, y, hash, u32 cipher length, cipher.
            const u32 n = half.keyLen ? half.keyLen : 32;
            if (length <= 2 * n + 32) return SLOT_ERR_PARAM;
            const u32 cipherLen = length - 2 * n - 32;
            if (cipherLen > GM_APDU_MAX_DATA) return SLOT_ERR_PARAM;
            Scratch buf(2 * n + 32 + cipherLen + 8);
            if (buf.p == nullptr) return QV_ERR_NO_MEMORY;
            gm::PutBe32(buf.p, n * 8);
            std::memcpy(buf.p + 4, data, 2 * n + 32);
            gm::PutBe32(buf.p + 4 + 2 * n + 32, cipherLen);
            std::memcpy(buf.p + 8 + 2 * n + 32, data + 2 * n + 32, cipherLen);
            rc = GmApduImportSessionKey(slot, call.AppId(), call.CntId(), desc->symmAlg, usage, buf.p, buf.n, &id);
        } else {
            rc = GmApduImportSessionKey(slot, call.AppId(), call.CntId(), desc->symmAlg, usage, data, length, &id);
        }
    }
    if (rc != 0) return rc;
    return Keep(slot, call, id, usage, keyId);
}

QvErrorCode GmTokenSKeyDestroy(u32 slot, u8 app, u16 cnt, u32 keyId)
{
    SKeyCall call;
    if (QvErrorCode rc = Begin(slot, app, cnt, &call)) return rc;
    if (QvErrorCode rc = GmApduDestroySessionKey(slot, call.AppId(), call.CntId(), static_cast<u16>(keyId)))
        return rc;
    // Keys made by key agreement have no record; they are gone all the same.
    Forget(call, keyId);
    return 0;
}

QvErrorCode GmTokenSKeyOperationInit(u32 slot, u8 app, u16 cnt, u32 keyId, const BlkSymmParamTag* param)
{
    if (param == nullptr || param->ivLen > sizeof(param->iv) || param->padding > 1) return SLOT_ERR_PARAM;
    if (param->mode != 0 && param->mode != 1 && param->mode != 4) return SLOT_ERR_PARAM;
    SKeyCall call;
    if (QvErrorCode rc = Begin(slot, app, cnt, &call)) return rc;
    BlkGmSymmParamTag rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.symmAlg = param->symmAlg;
    rec.mode = param->mode;
    rec.ivLen = param->mode == 0 ? 0 : param->ivLen;
    std::memcpy(rec.iv, param->iv, rec.ivLen);
    // The driver pads at the encryption final and strips at the decryption
    // final itself; a card asked to pad as well would add a second block.
    rec.padding = 0;
    const u16 id = static_cast<u16>(keyId);
    QvErrorCode rc;
    if (param->mode == 4)
        rc = GmApduMacInit(slot, call.AppId(), call.CntId(), id, &rec);
    else if (param->encrypt)
        rc = GmApduEncryptInit(slot, call.AppId(), call.CntId(), id, &rec);
    else
        rc = GmApduDecryptInit(slot, call.AppId(), call.CntId(), id, &rec);
    QvMemSafeClear(&rec, sizeof(rec));
    if (rc != 0) return rc;
    BlkGmSKeyTag* r = nullptr;
    if (QvErrorCode e = Register(call, keyId, param->mode == 4 ? 1 : 0, &r)) return e;
    if (r == nullptr) return QV_ERR_NOT_FOUND;
    r->encrypt = param->mode != 4 && param->encrypt ? 1 : 0;
    r->alg = param->symmAlg;
    r->padding = param->padding;
    return 0;
}

QvErrorCode GmTokenSKeyOperationUpdate(u32 slot, u8 app, u16 cnt, u32 keyId, const u8* in, u32 inLen, u8* out,
                                       u32* outLen)
{
    if ((in == nullptr && inLen != 0) || outLen == nullptr) return SLOT_ERR_PARAM;
    SKeyCall call;
    if (QvErrorCode rc = Begin(slot, app, cnt, &call)) return rc;
    BlkGmDevInfoTag* di = nullptr;
    if (QvErrorCode rc = DevInfo(call, &di)) return rc;
    BlkGmSKeyTag* r = Find(call, keyId);
    if (r == nullptr) return QV_ERR_NOT_FOUND;
    u32 b = 0;
    if (QvErrorCode rc = BlockOf(r->alg, &b)) return rc;
    if (r->buffered > b || inLen > 0xFFFFFFFFu - r->buffered) return SLOT_ERR_PARAM;
    const bool mac = r->macMode != 0;
    const GmSKeySplit s = GmTokenSKeySplit(r->buffered + inLen, b, mac || (!r->encrypt && r->padding));
    if (!mac) {
        if (out == nullptr) {
            *outLen = s.send;
            return 0;
        }
        if (*outLen < s.send) {
            *outLen = s.send;
            return SLOT_ERR_OUTPUT_SMALL;
        }
    }
    // A card too small for one block per command is refused, not looped on.
    const u32 chunk = GmTokenSKeyChunk(di->maxCommandData, b);
    if (chunk == 0) return SLOT_ERR_PARAM;
    const u16 appId = call.AppId(), cntId = call.CntId(), id = static_cast<u16>(keyId);
    Scratch work(chunk);
    if (work.p == nullptr) return QV_ERR_NO_MEMORY;
    // The stream is the held bytes, then the input.
    auto at = [&](u32 pos) { return pos < r->buffered ? r->buffer[pos] : in[pos - r->buffered]; };
    u32 produced = 0;
    u32 sent = 0;
    QvErrorCode rc = 0;
    do {  // one command even when nothing whole is there to send
        const u32 n = s.send - sent < chunk ? s.send - sent : chunk;
        for (u32 i = 0; i < n; ++i) work.p[i] = at(sent + i);
        if (mac) {
            rc = GmApduMacUpdate(slot, appId, cntId, id, work.p, n);
        } else {
            u32 room = *outLen - produced;
            rc = r->encrypt ? GmApduEncryptUpdate(slot, appId, cntId, id, work.p, n, out + produced, &room)
                            : GmApduDecryptUpdate(slot, appId, cntId, id, work.p, n, out + produced, &room);
            if (rc == 0) produced += room;
        }
        sent += n;
    } while (rc == 0 && sent < s.send);
    if (rc != 0) return rc;
    u8 keep[kMaxBlock];
    for (u32 i = 0; i < s.keep; ++i) keep[i] = at(s.send + i);
    QvMemSafeClear(r->buffer, sizeof(r->buffer));
    std::memcpy(r->buffer, keep, s.keep);
    QvMemSafeClear(keep, sizeof(keep));
    r->buffered = s.keep;
    *outLen = mac ? 0 : produced;
    return 0;
}

QvErrorCode GmTokenSKeyOperationFinal(u32 slot, u8 app, u16 cnt, u32 keyId, u8* out, u32* outLen)
{
    if (outLen == nullptr) return SLOT_ERR_PARAM;
    SKeyCall call;
    if (QvErrorCode rc = Begin(slot, app, cnt, &call)) return rc;
    BlkGmSKeyTag* r = Find(call, keyId);
    if (r == nullptr) return QV_ERR_NOT_FOUND;
    u32 b = 0;
    if (QvErrorCode rc = BlockOf(r->alg, &b)) return rc;
    if (out == nullptr) {
        *outLen = b;
        return 0;
    }
    if (r->buffered > b) return SLOT_ERR_PARAM;
    const bool mac = r->macMode != 0;
    u8 held[2 * kMaxBlock] = {};
    u32 heldLen = r->buffered;
    std::memcpy(held, r->buffer, heldLen);
    if (!mac && r->encrypt && r->padding) {
        u32 padded = sizeof(held);
        if (QvErrorCode rc = QvPadding(held, heldLen, QV_PAD_PKCS5, b, held, &padded)) return rc;
        heldLen = padded;
    }
    const u16 appId = call.AppId(), cntId = call.CntId(), id = static_cast<u16>(keyId);
    u8 result[GM_APDU_BUFFER];
    u32 resultLen = sizeof(result);
    if (heldLen % b != 0) {
        if (!mac && !r->encrypt) {  // ends the card's operation as well
            const u32 whole = (heldLen / b + 1) * b;
            GmApduDecryptFinal(slot, appId, cntId, id, held, whole, whole, result, &resultLen);
        }
        ClearState(r);
        QvMemSafeClear(held, sizeof(held));
        QvMemSafeClear(result, sizeof(result));
        return SLOT_ERR_PARAM;
    }
    // The final ends the card's operation, so its result must have room
    // before it is asked for.
    const u32 most = mac ? b : heldLen;
    if (*outLen < most) {
        *outLen = most;
        QvMemSafeClear(held, sizeof(held));
        return SLOT_ERR_OUTPUT_SMALL;
    }
    QvErrorCode rc;
    // The host pads: the card gives as many bytes as it is given, and a MAC
    // of one block.
    if (mac)
        rc = GmApduMacFinal(slot, appId, cntId, id, held, heldLen, b, result, &resultLen);
    else if (r->encrypt)
        rc = GmApduEncryptFinal(slot, appId, cntId, id, held, heldLen, heldLen, result, &resultLen);
    else
        rc = GmApduDecryptFinal(slot, appId, cntId, id, held, heldLen, heldLen, result, &resultLen);
    QvMemSafeClear(held, sizeof(held));
    if (rc != 0) {  // the record stays as it was
        QvMemSafeClear(result, sizeof(result));
        return rc;
    }
    const bool strip = !mac && !r->encrypt && r->padding && resultLen != 0;
    ClearState(r);  // the card's operation is over whatever follows
    if (strip) {
        u32 stripped = resultLen;
        rc = QvPaddingRemove(result, resultLen, QV_PAD_PKCS5, b, result, &stripped);
        if (rc == 0) resultLen = stripped;
    }
    if (rc == 0) {
        rc = QvGetReturnData(result, resultLen, out, outLen);
        if (rc == QV_ERR_BUFFER_TOO_SMALL) rc = SLOT_ERR_OUTPUT_SMALL;
    }
    QvMemSafeClear(result, sizeof(result));
    return rc;
}

QvErrorCode GmTokenSm2KeyAgreeGenData(u32 slot, u8 app, u16 cnt, u32, u32 symmAlg, u32 value2, const u8* id,
                                      u32 idLen, BlkAsymKeyTag* tempKey, u32* keyId)
{
    SKeyCall call;
    if (QvErrorCode rc = Begin(slot, app, cnt, &call)) return rc;
    return GmApduGenAgreementData(slot, call.AppId(), call.CntId(), symmAlg, value2, id, idLen, tempKey, keyId);
}

QvErrorCode GmTokenSm2KeyAgreeGenDataAndKey(u32 slot, u8 app, u16 cnt, u32, u32 symmAlg, u32 value2,
                                            const u8* id, u32 idLen, const BlkAsymKeyTag* sponsorKey,
                                            const BlkAsymKeyTag* sponsorTempKey, BlkAsymKeyTag* tempKey,
                                            const u8* sponsorId, const u32* sponsorIdLen, void*, u32* keyId)
{
    if (sponsorIdLen == nullptr) return SLOT_ERR_PARAM;
    SKeyCall call;
    if (QvErrorCode rc = Begin(slot, app, cnt, &call)) return rc;
    // The two ids go in the operation's order: the own one, then the sponsor's.
    return GmApduGenAgreementDataAndKey(slot, call.AppId(), call.CntId(), symmAlg, value2, sponsorKey,
                                        sponsorTempKey, id, idLen, sponsorId, *sponsorIdLen, tempKey, keyId);
}

QvErrorCode GmTokenSm2KeyAgreeGenKey(u32 slot, u8 app, u16 cnt, u32 agreementId, const u8* peer, u32 peerLen,
                                     const u8* id, u32 idLen, u32* keyId)
{
    if (peer == nullptr || peerLen < 2 * sizeof(BlkAsymKeyTag)) return SLOT_ERR_PARAM;
    SKeyCall call;
    if (QvErrorCode rc = Begin(slot, app, cnt, &call)) return rc;
    // The two key records may sit at any alignment in the caller's bytes.
    Scratch keys(2 * sizeof(BlkAsymKeyTag));
    if (keys.p == nullptr) return QV_ERR_NO_MEMORY;
    std::memcpy(keys.p, peer, keys.n);
    const auto* k = reinterpret_cast<const BlkAsymKeyTag*>(keys.p);
    return GmApduGenKeyWithEcc(slot, call.AppId(), call.CntId(), agreementId, &k[0], &k[1], id, idLen, keyId);
}
