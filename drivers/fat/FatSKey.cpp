// Session keys on the FAT token.
#include "drivers/fat/FatSKey.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/QvCommon.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvEcc.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatCnt.h"
#include "drivers/fat/FatCosBuild.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/fat/FatMaps.h"
#include "drivers/fat/FatToken.h"

namespace {

// The first record SKeyCreate may take: record 0 is kept for a card-held key.
constexpr u32 kFirstHostRecord = 1;
// With this container index FatTokenSKeyImport skips the private-key lookup and hands key
// reference 0 to the import hook.
constexpr u16 kNoContainer = 0xFFFF;
// The card keeps the key of its last SM2 agreement under this reference.
constexpr u32 kAgreedKeyRef = 0xFF;

bool InUse(const FatSKeyRecord* r) { return r->flags & FAT_SKEY_IN_USE; }

// Marks a record as taken by an application's container for an algorithm.
void Claim(FatSKeyRecord* r, u8 app, u32 owner, u32 alg)
{
    // The flags are assigned, not or-ed, so a started mark goes too. Key, card handle and pending
    // bytes are left alone, so callers wipe the record before they claim it.
    r->flags = FAT_SKEY_IN_USE;
    r->app = app;
    r->owner = owner;
    r->alg = alg;
}

// The record of a handle that is in use by this application and container.
QvErrorCode Lookup(u32 slot, u8 app, u16 cnt, u32 handle, BlkFatTokenCtxTag** ctx, FatSKeyRecord** rec)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if (handle < 1 || handle > FAT_SKEY_RECORDS) return SLOT_ERR_RANGE;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, ctx)) return rc;
    FatSKeyRecord* r = FatSKeyRecordOf(*ctx, handle);
    // A free record and one that belongs to another application or container get the same answer,
    // and *rec is written only on success.
    if (!r || !InUse(r) || r->app != app || r->owner != cnt) return SLOT_ERR_NOT_FOUND;
    *rec = r;
    return 0;
}

void DropHost(FatSKeyRecord* r)
{
    // Clearing the pointer afterwards lets this run again on the same record without a second
    // free.
    if (r->host) QvSymmCtxFree(r->host);
    r->host = nullptr;
}

// Ends the operation of a record, keeping its key.
void EndOperation(FatSKeyRecord* r)
{
    // The in-use mark, owner, algorithm, key and card handle survive, so the same handle can be
    // initialised again.
    DropHost(r);
    r->flags &= ~FAT_SKEY_STARTED;
    r->mac = r->encrypt = r->padding = 0;
    QvMemSafeClear(r->pendingData, sizeof r->pendingData);
    r->pending = 0;
}

// A host key wrapped under a public key: RSA PKCS#1 type 2, or SM2 in the
// C1 C3 C2 order that the GM driver and the SKF cipher blob read.
QvErrorCode FatTokenWrapKey(const BlkAsymKeyTag* k, const u8* key, u32 keyLen, u8* out, u32* outLen)
{
    // The length pointer is required even for a size query, since the needed size is returned
    // through it.
    if (!outLen) return SLOT_ERR_PARAM;
    u32 need;
    if (k->keyType == QV_ASYM_RSA && (k->keyLen == 128 || k->keyLen == 256 || k->keyLen == 512))
        need = k->keyLen;
    else if (k->keyType == QV_ASYM_SM2)
        need = keyLen + QV_SM2_CIPHER_OVERHEAD;  // the room the Slot layer's size query answers
    else
        return SLOT_ERR_PARAM;
    // A null buffer and a short one are answered alike: the needed size together with an error,
    // not 0 as in the operation calls. An RSA key of 256 bytes asks for 256, whatever the length
    // of the wrapped key.
    if (!out || *outLen < need) {
        *outLen = need;
        return SLOT_ERR_OUTPUT_SMALL;
    }
    if (k->keyType == QV_ASYM_SM2) {
        // The local length keeps *outLen unchanged when the encryption fails.
        u32 n = *outLen;
        if (QvErrorCode rc = QvSm2Enc(k->sm2.x, k->sm2.y, key, keyLen, out, &n)) return rc;
        *outLen = n;
        return 0;
    }
    // 512 bytes is the largest RSA length accepted above, so the padded block fits. It contains
    // the key in clear, so it is wiped whether or not the encryption succeeded.
    u8 block[512];
    u32 n = k->keyLen;
    QvErrorCode rc = QvPadding(key, keyLen, QV_PAD_PKCS1_TYPE2, k->keyLen, block, &n);
    if (rc == 0) rc = QvRsaEnc(k->keyLen, k->rsa.modulus, k->rsa.exponent, k->rsa.exponentLen, block, out);
    QvMemSafeClear(block, sizeof block);
    if (rc == 0) *outLen = k->keyLen;
    return rc;
}

// The card's mode bits of a Slot-layer mode: ECB 0/1, CBC 2/3, MAC 4.
QvErrorCode CardMode(u32 mode, u32 encrypt, u8* bits)
{
    // The direction does not matter for a MAC. Other modes fail here, which
    // FatTokenSKeyOperationInit relies on to refuse them before it drops a running operation.
    switch (mode) {
    case 0: *bits = encrypt ? 0 : 1; return 0;
    case 1: *bits = encrypt ? 2 : 3; return 0;
    case 4: *bits = 4; return 0;
    default: return SLOT_ERR_PARAM;
    }
}

}  // namespace

FatSKeyRecord* FatSKeyRecordOf(BlkFatTokenCtxTag* ctx, u32 handle)
{
    if (!ctx || handle < 1 || handle > FAT_SKEY_RECORDS) return nullptr;
    // Handles count from 1 and records from 0: handle 3 lies at byte 2 * 304 = 608. The record is
    // packed, so it may start at any byte offset.
    return reinterpret_cast<FatSKeyRecord*>(ctx->sessionKeys + (handle - 1) * sizeof(FatSKeyRecord));
}

void FatSKeyWipe(FatSKeyRecord* record)
{
    if (!record) return;
    // The host context must go first: clearing the record erases the only pointer to it held here.
    // The zeroed flags then mark the record as free.
    DropHost(record);
    QvMemSafeClear(record, sizeof *record);
}

QvErrorCode FatTokenSKeyCreate(u32 slot, u8 app, u16 cnt, u32 alg, u32, const BlkAsymKeyTag* wrapKey, u8* wrapped,
                               u32* wrappedLen, u32* handle)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if (!handle) return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    u32 keyLen = 0;
    if (QvErrorCode rc = FatSymmAlgToCard(alg, nullptr, nullptr, &keyLen)) return rc;
    FatSKeyRecord* free = nullptr;
    u32 index = 0;
    // The index runs from 1 to 15 and stops at the first free record; the handle is index + 1, so
    // this method gives out 2 to 16.
    for (u32 i = kFirstHostRecord; i < FAT_SKEY_RECORDS && !free; ++i) {
        FatSKeyRecord* r = FatSKeyRecordOf(ctx, i + 1);
        if (!InUse(r)) free = r, index = i;
    }
    if (!free) return SLOT_ERR_NO_FREE;
    // The key stays in this buffer until wrapping has succeeded, so a failed wrap or a size query
    // takes no record. The call that follows a size query draws a new random key.
    u8 key[32];
    QvGetRand(key, keyLen);
    // Without a wrapping key nothing is written to wrapped or wrappedLen, and the key exists only
    // in the record.
    if (wrapKey) {
        if (QvErrorCode rc = FatTokenWrapKey(wrapKey, key, keyLen, wrapped, wrappedLen)) {
            QvMemSafeClear(key, sizeof key);
            return rc;
        }
    }
    // The wipe also sets the card handle and pending count to 0, which Claim would leave as they
    // were.
    FatSKeyWipe(free);
    Claim(free, app, cnt, alg);
    free->keyLen = keyLen;
    std::memcpy(free->key, key, keyLen);
    QvMemSafeClear(key, sizeof key);
    *handle = index + 1;
    return 0;
}

QvErrorCode FatTokenSKeyExport(u32 slot, u8 app, u16 cnt, u32 handle, u32 alg, const BlkAsymKeyTag* wrapKey,
                               u8* wrapped, u32* wrappedLen)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    FatSKeyRecord* r = nullptr;
    if (QvErrorCode rc = Lookup(slot, app, cnt, handle, &ctx, &r)) return rc;
    // The caller must name the algorithm the record was claimed with; another one is treated as an
    // unknown handle.
    if (r->alg != alg) return SLOT_ERR_NOT_FOUND;
    if (r->keyLen == 0) return SLOT_ERR_NOT_SUPPORTED;  // the card keeps it
    if (!wrapKey) return SLOT_ERR_PARAM;
    // The record is only read, so the key stays usable and a running operation is not disturbed.
    return FatTokenWrapKey(wrapKey, r->key, r->keyLen, wrapped, wrappedLen);
}

QvErrorCode FatTokenSKeyImport(u32 slot, u8 app, u16 cnt, const BlkSKeyDescTag* desc, const u8* key, u32 length,
                               u32* handle)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if (!desc || !handle) return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    // Here mode is the kind of import, not a cipher mode: 1 brings a plain key, 3 a wrapped one.
    if (desc->mode != 1 && desc->mode != 3) return SLOT_ERR_PARAM;
    // A container names the private key the key belongs under.
    u16 keyRef = 0;
    if (cnt != kNoContainer) {
        if (desc->keySpec != 1 && desc->keySpec != 2) return SLOT_ERR_PARAM;
        // For a plain key the reference is not used later, so this lookup serves only to refuse a
        // container that lacks the key.
        if (QvErrorCode rc = FatTokenGetKeyRef(slot, app, cnt, desc->keySpec, &keyRef, nullptr)) return rc;
    }
    u32 keyLen = 0;
    if (QvErrorCode rc = FatSymmAlgToCard(desc->symmAlg, nullptr, nullptr, &keyLen)) return rc;
    FatSKeyRecord* r = nullptr;
    u32 index = 0;
    if (desc->mode == 1) {
        // The length must match the algorithm's key length exactly, because keyLen bytes are
        // copied from the input below.
        if (!key || length != keyLen) return SLOT_ERR_PARAM;
        for (u32 i = kFirstHostRecord; i < FAT_SKEY_RECORDS && !r; ++i)
            if (!InUse(FatSKeyRecordOf(ctx, i + 1))) r = FatSKeyRecordOf(ctx, i + 1), index = i;
        if (!r) return SLOT_ERR_NO_FREE;
        FatSKeyWipe(r);
        r->keyLen = keyLen;
        std::memcpy(r->key, key, keyLen);
    } else {
        // Wrapped for the card: the card unwraps and keeps it, record 0 names it.
        const FatHookImportSKey import = FatTokenGetHooks()->ImportWrappedSKey;
        if (!import) return QV_ERR_INVALID_DATA;
        if (!key || !length) return SLOT_ERR_PARAM;
        r = FatSKeyRecordOf(ctx, 1);
        // Record 0 is emptied before the hook is called, whatever it held, so a failed import
        // leaves handle 1 free.
        FatSKeyWipe(r);
        u32 cardHandle = 0;
        if (QvErrorCode rc = import(slot, keyRef, desc->symmAlg, key, length, &cardHandle)) return rc;
        // The key length remains 0 from the wipe, which is how the other methods recognise a key
        // held by the card.
        r->cardHandle = cardHandle;
    }
    // Claiming comes last, so an import that failed earlier leaves no record marked as in use.
    Claim(r, app, cnt, desc->symmAlg);
    *handle = index + 1;
    return 0;
}

QvErrorCode FatTokenSKeyFind(u32 slot, u8 app, u16 cnt, const BlkSKeyDescTag* desc, u32* handle)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if (!desc || !handle) return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    if (desc->mode != 3) return SLOT_ERR_PARAM;
    const FatHookFindSKey find = FatTokenGetHooks()->FindSKey;
    if (!find) return QV_ERR_INVALID_DATA;
    u32 cardHandle = 0;
    if (QvErrorCode rc = find(slot, app, cnt, desc->symmAlg, &cardHandle)) return rc;
    // Record 0 holds one card key at a time: the same key is found again; an
    // idle other one gives way; one whose operation runs stays.
    FatSKeyRecord* r = FatSKeyRecordOf(ctx, 1);
    // A match returns without touching the record, so an operation running on the same key
    // continues. If record 0 holds card handle 5 and the hook finds 5 for the same algorithm, it
    // is kept; if it finds 6, the checks below decide.
    if (InUse(r) && r->cardHandle == cardHandle && r->keyLen == 0 && r->alg == desc->symmAlg) {
        *handle = 1;
        return 0;
    }
    // This comes before the wipe, which would otherwise discard the pending bytes of the running
    // operation.
    if (InUse(r) && (r->flags & FAT_SKEY_STARTED)) return SLOT_ERR_RANGE;
    FatSKeyWipe(r);
    Claim(r, app, cnt, desc->symmAlg);
    r->cardHandle = cardHandle;
    *handle = 1;
    return 0;
}

// ---- SM2 key agreement on the card -----------------------------------------------------------------

namespace {

// The container's SM2 private key of a usage and the card code of alg.
QvErrorCode AgreementKey(u32 slot, u8 app, u16 cnt, u32 usage, u32 alg, u16* keyRef, u8* code)
{
    u32 keyType = 0;
    if (QvErrorCode rc = FatTokenGetKeyRef(slot, app, cnt, usage, keyRef, &keyType)) return rc;
    // Key type 1 is the only one accepted, so a container with another kind of key fails before
    // any agreement command is sent.
    if (keyType != 1) return SLOT_ERR_MISSING;
    return FatSymmAlgToCard(alg, code, nullptr, nullptr);
}

// A free record among 1..15 for an agreed key, or null.
FatSKeyRecord* FreeHostRecord(BlkFatTokenCtxTag* ctx, u32* index)
{
    // The index handed back is zero-based and callers add 1 for the handle. Nothing is reserved
    // here: the record stays free until TakeAgreedKey claims it.
    for (u32 i = kFirstHostRecord; i < FAT_SKEY_RECORDS; ++i) {
        FatSKeyRecord* r = FatSKeyRecordOf(ctx, i + 1);
        if (!InUse(r)) {
            *index = i;
            return r;
        }
    }
    return nullptr;
}

// The agreed key stays on the card (reference kAgreedKeyRef).
void TakeAgreedKey(FatSKeyRecord* r, u8 app, u32 owner, u32 alg)
{
    // The wipe leaves the key length at 0, so FatTokenSKeyOperationInit passes no key bytes and
    // names the key by its card reference.
    FatSKeyWipe(r);
    Claim(r, app, owner, alg);
    r->cardHandle = kAgreedKeyRef;
}

}  // namespace

QvErrorCode FatTokenSm2KeyAgreeGenData(u32 slot, u8 app, u16 cnt, u32 usage, u32 alg, u32, const u8* id, u32 idLen,
                                       BlkAsymKeyTag* tempKey, u32* agreement)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    // An empty identity may be null, but a null identity with a length is refused.
    if (!tempKey || !agreement || (!id && idLen)) return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    u16 keyRef = 0;
    u8 code = 0;
    if (QvErrorCode rc = AgreementKey(slot, app, cnt, usage, alg, &keyRef, &code)) return rc;
    // This step takes no session-key record; that happens in FatTokenSm2KeyAgreeGenKey once the
    // peer's data is there.
    if (QvErrorCode rc = FatCosSm2AgreeGenData(slot, keyRef, code, id, idLen, tempKey)) return rc;
    *agreement = alg;  // the second step names the agreement by its algorithm
    return 0;
}

QvErrorCode FatTokenSm2KeyAgreeGenDataAndKey(u32 slot, u8 app, u16 cnt, u32 usage, u32 alg, u32, const u8* id,
                                             u32 idLen, const BlkAsymKeyTag* sponsorKey,
                                             const BlkAsymKeyTag* sponsorTempKey, BlkAsymKeyTag* tempKey,
                                             const u8* sponsorId, const u32* sponsorIdLen, void*, u32* handle)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if (!sponsorKey || !sponsorTempKey || !tempKey || !handle || (!id && idLen) || !sponsorIdLen ||
        (!sponsorId && *sponsorIdLen))
        return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    u16 keyRef = 0;
    u8 code = 0;
    if (QvErrorCode rc = AgreementKey(slot, app, cnt, usage, alg, &keyRef, &code)) return rc;
    u32 index = 0;
    // The record is sought before the card command, so a full table fails before the card computes
    // a key that no handle could name.
    FatSKeyRecord* r = FreeHostRecord(ctx, &index);
    if (!r) return SLOT_ERR_NO_FREE;
    if (QvErrorCode rc = FatCosSm2AgreeGenDataAndKey(slot, keyRef, code, id, idLen, sponsorId, *sponsorIdLen,
                                                     sponsorKey, sponsorTempKey, tempKey))
        return rc;
    // The record is claimed only after the card has succeeded; a failed agreement leaves it free.
    TakeAgreedKey(r, app, cnt, alg);
    *handle = index + 1;
    return 0;
}

QvErrorCode FatTokenSm2KeyAgreeGenKey(u32 slot, u8 app, u16 cnt, u32 agreement, const u8* peer, u32 peerLen,
                                      const u8* id, u32 idLen, u32* handle)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    // The peer data must hold two whole key records; bytes beyond them are ignored.
    if (!peer || peerLen < 2 * sizeof(BlkAsymKeyTag) || !handle || (!id && idLen)) return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    // The agreement value is the algorithm from the first step, so this only checks that it is one
    // the card mapping knows.
    if (QvErrorCode rc = FatSymmAlgToCard(agreement, nullptr, nullptr, nullptr)) return rc;
    u32 index = 0;
    FatSKeyRecord* r = FreeHostRecord(ctx, &index);
    if (!r) return SLOT_ERR_NO_FREE;
    // The two key records may sit at any alignment in the caller's bytes.
    std::unique_ptr<BlkAsymKeyTag[]> keys(new (std::nothrow) BlkAsymKeyTag[2]);
    if (!keys) return QV_ERR_NO_MEMORY;
    std::memcpy(keys.get(), peer, 2 * sizeof(BlkAsymKeyTag));
    // The result is held back so that the copied key records are cleared on failure as well.
    const QvErrorCode rc = FatCosSm2AgreeGenKey(slot, id, idLen, &keys[0], &keys[1]);
    QvMemSafeClear(keys.get(), 2 * sizeof(BlkAsymKeyTag));
    if (rc) return rc;
    TakeAgreedKey(r, app, cnt, agreement);
    *handle = index + 1;
    return 0;
}

QvErrorCode FatTokenSKeyDestroy(u32 slot, u8 app, u16 cnt, u32 handle)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    FatSKeyRecord* r = nullptr;
    if (QvErrorCode rc = Lookup(slot, app, cnt, handle, &ctx, &r)) return rc;
    // This clears the host's record only; for a card-held key no delete command is sent from here.
    FatSKeyWipe(r);
    return 0;
}

QvErrorCode FatTokenSKeyOperationInit(u32 slot, u8 app, u16 cnt, u32 handle, const BlkSymmParamTag* param)
{
    if (!param || param->ivLen > sizeof param->iv || param->padding > 1) return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    FatSKeyRecord* r = nullptr;
    if (QvErrorCode rc = Lookup(slot, app, cnt, handle, &ctx, &r)) return rc;
    if (r->alg != param->symmAlg) return SLOT_ERR_NOT_FOUND;
    u8 code = 0, bits = 0;
    u32 block = 0;
    if (QvErrorCode rc = FatSymmAlgToCard(param->symmAlg, &code, &block, nullptr)) return rc;
    // All parameter checks up to here run before EndOperation, so a call they refuse leaves an
    // operation already under way intact.
    if (QvErrorCode rc = CardMode(param->mode, param->encrypt, &bits)) return rc;
    // A second init starts over with its own parameters: whatever ran before
    // (its host context, its pending bytes) is dropped.
    EndOperation(r);
    r->mac = param->mode == 4 ? 1 : 0;
    // A MAC is forced to encrypt and to no padding, whatever the caller passed, so the later steps
    // need to test only the record.
    r->encrypt = r->mac || param->encrypt ? 1 : 0;
    r->padding = r->mac ? 0 : param->padding;
    // ECB ignores any IV the caller supplied; CBC and MAC pass it on.
    const u32 ivLen = param->mode == 0 ? 0 : param->ivLen;
    // Only a key the host holds can run here. A card-held key of this algorithm has length 0 and
    // takes the card path below.
    if (param->symmAlg == QV_SYMM_3DES_3KEY && r->keyLen) {
        // The card's three-key triple DES is not used: the host runs it.
        if (r->mac) return SLOT_ERR_PARAM;
        BlkSymmCtxTag* host = nullptr;
        // MAC was refused just above and CardMode let through only 0, 1 and 4, so anything but 1
        // is ECB here.
        const u32 mode = param->mode == 1 ? QV_SYMM_MODE_CBC : QV_SYMM_MODE_ECB;
        if (QvErrorCode rc = QvSymmCtxNew(0, param->symmAlg, block, r->key, r->keyLen, ivLen ? param->iv : nullptr,
                                          ivLen, mode, r->padding, &host))
            return rc;
        r->host = host;
    } else {
        // The cast keeps the low byte of the card handle as the reference: 0x1FF would become
        // 0xFF. For a host-held key the handle is 0 and the key bytes go along.
        if (QvErrorCode rc = FatCosSKeyInit(slot, code, static_cast<u8>(r->cardHandle), r->keyLen ? r->key : nullptr,
                                            r->keyLen, bits, ivLen ? param->iv : nullptr, ivLen))
            return rc;
    }
    // The mark is set last, so after a failed init update and final refuse the record, while its
    // key remains.
    r->flags |= FAT_SKEY_STARTED;
    return 0;
}

QvErrorCode FatTokenSKeyOperationUpdate(u32 slot, u8 app, u16 cnt, u32 handle, const u8* in, u32 inLen, u8* out,
                                        u32* outLen)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    FatSKeyRecord* r = nullptr;
    if (QvErrorCode rc = Lookup(slot, app, cnt, handle, &ctx, &r)) return rc;
    if (!(r->flags & FAT_SKEY_STARTED)) return SLOT_ERR_NOT_FOUND;
    // Only a MAC may omit the length pointer, since its updates produce no output.
    if (!outLen && !r->mac) return SLOT_ERR_PARAM;
    if (!in || inLen == 0) {
        if (outLen) *outLen = 0;
        return 0;
    }
    // The host context does its own buffering, so the record's pending bytes stay unused on this
    // path.
    if (r->host) {
        u32 need = 0;
        if (QvErrorCode rc = r->encrypt ? QvSymmCtxEncryptLen(r->host, &need, inLen, 0)
                                        : QvSymmCtxDecryptLen(r->host, &need, inLen, 0))
            return rc;
        // A null buffer is a size query and succeeds; a short one is an error. Neither consumes
        // the input, so the caller repeats it.
        if (!out || *outLen < need) {
            *outLen = need;
            return out ? SLOT_ERR_OUTPUT_SMALL : 0;
        }
        return QvSymmCtxUpdate(r->host, r->encrypt, out, outLen, in, inLen);
    }
    u8 code = 0;
    u32 block = 0;
    if (QvErrorCode rc = FatSymmAlgToCard(r->alg, &code, &block, nullptr)) return rc;
    // The second test keeps the 32-bit sum below from wrapping round.
    if (r->pending > block || inLen > 0xFFFFFFFFu - r->pending) return SLOT_ERR_PARAM;
    const u32 total = r->pending + inLen;
    u32 keep = total % block;
    // The final call needs a last block to strip padding from or to close the MAC with. With
    // 16-byte blocks, 5 pending and 27 new bytes make 32: encryption sends all 32, but a padded
    // decryption or a MAC sends 16 and keeps 16. With 15 new bytes the total is 20, so 16 go and 4
    // stay.
    if ((r->mac || (!r->encrypt && r->padding)) && keep == 0) keep = block;  // the last block waits for the final
    const u32 send = total - keep;
    const u32 produce = r->mac ? 0 : send;
    // A MAC update gives nothing back, so it is never a size query: it always
    // takes its data.
    if (outLen && !r->mac) {
        // The size query returns before anything is stored, so the same input must be passed again
        // with a buffer.
        if (!out) {
            *outLen = produce;
            return 0;
        }
        if (*outLen < produce) {
            *outLen = produce;
            return SLOT_ERR_OUTPUT_SMALL;
        }
    }
    // Joining old and new bytes gives the card one run of whole blocks. It also means the input
    // has been copied before any output is written.
    std::unique_ptr<u8[]> joined(new (std::nothrow) u8[total]);
    if (!joined) return QV_ERR_NO_MEMORY;
    std::memcpy(joined.get(), r->pendingData, r->pending);
    std::memcpy(joined.get() + r->pending, in, inLen);
    QvErrorCode rc = 0;
    u32 got = 0;
    // When less than a block can go out there is no card command, and the reported output length
    // is 0.
    if (send) {
        u8 none[1];
        got = r->mac ? 0 : *outLen;
        rc = FatCosSKeyCipher(slot, code, 0, joined.get(), send, r->mac ? none : out, &got);
    }
    // Pending bytes move on only after success; on failure they and *outLen keep their former
    // values.
    if (rc == 0) {
        std::memcpy(r->pendingData, joined.get() + send, keep);
        r->pending = keep;
        if (outLen) *outLen = r->mac ? 0 : got;
    }
    QvMemSafeClear(joined.get(), total);
    return rc;
}

QvErrorCode FatTokenSKeyOperationFinal(u32 slot, u8 app, u16 cnt, u32 handle, u8* out, u32* outLen)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    FatSKeyRecord* r = nullptr;
    if (QvErrorCode rc = Lookup(slot, app, cnt, handle, &ctx, &r)) return rc;
    if (!(r->flags & FAT_SKEY_STARTED)) return SLOT_ERR_NOT_FOUND;
    if (!outLen) return SLOT_ERR_PARAM;
    u8 code = 0;
    u32 block = 0;
    if (QvErrorCode rc = FatSymmAlgToCard(r->alg, &code, &block, nullptr)) return rc;
    // The query answers one block whatever the mode, an upper bound for the card path, and leaves
    // the operation running.
    if (!out) {
        *outLen = block;
        return 0;
    }
    u8 result[256];
    u32 n = sizeof result;
    QvErrorCode rc = 0;
    if (r->host) {
        rc = QvSymmCtxFinal(r->host, r->encrypt, result, &n);
    } else if (r->mac) {
        // The update step holds back a full block, so anything else means the data was empty or
        // not a multiple of the block: 20 bytes with 16-byte blocks leave 4 and fail.
        if (r->pending != block) rc = SLOT_ERR_PARAM;
        if (rc == 0) rc = FatCosSKeyCipher(slot, code, 1, r->pendingData, block, result, &n);
    } else if (!r->padding) {
        // Without padding the whole blocks were already sent by the updates, so there is no
        // output, and a leftover partial block is an error.
        n = 0;
        if (r->pending) rc = SLOT_ERR_PARAM;
    } else {
        u8 last[32];
        u32 lastLen = sizeof last;
        if (r->encrypt) {
            // Encryption leaves less than a block pending, so padding fills exactly one: with
            // 16-byte blocks, 5 pending bytes get 11 more, and 0 pending bytes give a full block
            // of padding.
            rc = QvPadding(r->pendingData, r->pending, QV_PAD_PKCS5, block, last, &lastLen);
        } else if (r->pending != block) {
            rc = SLOT_ERR_PARAM;
        } else {
            std::memcpy(last, r->pendingData, block);
            lastLen = block;
        }
        if (rc == 0 && lastLen != block) rc = SLOT_ERR_PARAM;
        if (rc == 0) rc = FatCosSKeyCipher(slot, code, 1, last, block, result, &n);
        if (rc == 0 && !r->encrypt) {
            u32 plain = n;
            // The padding is removed in place, and only if the card answered exactly one block.
            rc = n == block ? QvPaddingRemove(result, n, QV_PAD_PKCS5, block, result, &plain) : QV_APDU_ERR_ANSWER;
            n = plain;
        }
        QvMemSafeClear(last, sizeof last);
    }
    // The operation ends on success and failure alike, even if the copy below finds the caller's
    // buffer too small. A new init is then needed; the key is still there.
    EndOperation(r);
    if (rc == 0) rc = fat::SizedCopy(result, n <= sizeof result ? n : 0, out, outLen);
    QvMemSafeClear(result, sizeof result);
    // The too-small status is translated so that callers see the same code as from an update.
    return rc == QV_APDU_ERR_SMALL ? SLOT_ERR_OUTPUT_SMALL : rc;
}
