// Message digests through Slot hash objects (so that a hash handle can feed
// a later signature), with the SM2 pre-hash Z when the caller names a public
// key and a user id; and the three steps of the SM2 key agreement, whose
// session keys stay on the token.
#include <cstring>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "slot/QvSgd.h"
#include "slot/QvSkfBlob.h"
#include "skf/SkfExports.h"
#include "skf/SkfFrame.h"
#include "skf/SkfKeys.h"
#include "skf/SkfSessionKeys.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "slot/SlotSKey.h"

namespace {

// The interface's digest ids and the crypto layer's.
struct DigestRow {
    u32 sgd;
    u32 hash;
};
constexpr DigestRow kDigests[] = {
    {SGD_SM3, QV_HASH_SM3},
    {SGD_SHA1, QV_HASH_SHA1},
    {SGD_SHA256, QV_HASH_SHA256},
    {SGD_QV_SHA384, QV_HASH_SHA384},
    {SGD_QV_SHA512, QV_HASH_SHA512},
};

// Returns 0 for an id that is not in the table, which QvSKF_DigestInit turns into a parameter
// error; a new row must therefore not have 0 as its hash.
u32 HashOf(u32 sgd)
{
    for (const DigestRow& r : kDigests)
        if (r.sgd == sgd) return r.hash;
    return 0;
}

// Both of the sponsor's key blobs must state this bit length in
// QvSKF_GenerateAgreementDataAndKeyWithECC.
constexpr u32 kSm2Bits = 256;
constexpr u32 kSm2Len = 32;
constexpr u32 kMaxIdLen = 32;    // the agreement's user ids
// A signer's id in Z: its length enters as 16 bits of bit length (ENTL).
constexpr u32 kMaxSignerIdLen = 0xFFFF / 8;
constexpr u32 kKeyAgreeSponsor = 1;

// The last 32 bytes of a 64-byte coordinate field.
const u8* Right32(const BYTE* field) { return field + 64 - kSm2Len; }

// A buffer too small for the digest is answered before the hash is
// finished, so that the caller can ask again with room.
u32 CheckRoom(const BlkSkfHashTag* rec, const BYTE* out, ULONG* outLen)
{
    // A null out is a question for the length, which the caller's later XSlotHashGetValue answers,
    // so there is no room to check.
    if (!out || !outLen) return 0;
    u32 need = 0;
    if (u32 rc = XSlotHashGetValue(rec->slotHash, static_cast<u8*>(nullptr), &need)) return rc;
    // For SM3 the need is 32: a caller offering 20 gets 32 back in *outLen and the too-small
    // error, with the hash still open for another try.
    if (*outLen >= need) return 0;
    *outLen = need;
    return SAR_BUFFER_TOO_SMALL;
}

// Z goes into the hash before the first data (not as its final piece).
u32 FeedPendingZ(BlkSkfHashTag* rec)
{
    if (!rec->zPending) return 0;
    // The flag is dropped only after this succeeds, so after a failure Z is still pending and the
    // next call offers it again ahead of any data.
    if (u32 rc = XSlotHashData(rec->slotHash, static_cast<const u8*>(rec->z), kSm2Len, 0u)) return rc;
    rec->zPending = 0;
    QvMemSafeClear(rec->z, sizeof rec->z);
    return 0;
}

// Unlike the signer's id in QvSKF_DigestInit, an agreement id may not be empty: 1 to 32 bytes
// pass.
bool IdLenOk(ULONG len) { return len > 0 && len <= kMaxIdLen; }

}  // namespace

// ---- digests --------------------------------------------------------------------------------------

ULONG QvSKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID, ULONG ulIDLen,
                       HANDLE* phHash)
{
    // Opens a Slot hash object and puts it under a new handle. For SM3 with a public key, Z is
    // computed here but only stored in the record as pending; the later calls feed it, because
    // only they know whether any data follows.
    static const char kName[] = "QvSKF_DigestInit";
    if (!phHash) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    BlkSkfHashTag rec;
    // The zeroed record also means no pending Z, which is what a plain digest needs.
    memset(&rec, 0, sizeof rec);
    rec.hashAlg = HashOf(ulAlgID);
    if (rc == 0 && rec.hashAlg == 0) rc = SAR_INVALIDPARAMERR;
    // With any other digest the public key and the id are ignored, and the result is a plain hash.
    if (rc == 0 && rec.hashAlg == QV_HASH_SM3 && pPubKey) {
        // Z of the signer's key and id; the id is the caller's bytes, ended.
        if (!pucID || ulIDLen > kMaxSignerIdLen) rc = SAR_INVALIDPARAMERR;
        char* id = nullptr;
        // QvSm2GetZa receives the id without a length, so a copy with one extra byte is made to
        // hold the closing NUL. The length check before it caps the id at 65535 / 8 = 8191 bytes,
        // or 65528 bits, which fits into the 16-bit field.
        if (rc == 0 && QvMemAlloc(reinterpret_cast<void**>(&id), nullptr, ulIDLen + 1) != 0) rc = SAR_INVALIDPARAMERR;
        if (rc == 0) {
            memcpy(id, pucID, ulIDLen);
            id[ulIDLen] = 0;
            // The coordinates are 64-byte fields with the 256-bit value at the end, so Right32
            // skips the first 32 bytes of each.
            rc = QvSm2GetZa(id, Right32(pPubKey->XCoordinate), Right32(pPubKey->YCoordinate), rec.z);
            rec.zPending = rc == 0 ? 1 : 0;
            QvMemFree(&id);
        }
    }
    // Created only once Z has succeeded, so the failures above leave no Slot hash object behind to
    // release.
    if (rc == 0) rc = XSlotHashInit(dev->slotId, rec.hashAlg, &rec.slotHash);
    if (rc == 0) {
        rec.devHandle = dev->handle;
        rec.slotId = dev->slotId;
        // Without a handle nothing could reach the Slot hash object again, so it is released if
        // this fails.
        rc = SkfNewHashHandle(&rec);
        if (rc) {
            XSlotHashRelease(rec.slotHash);
        } else {
            *phHash = SkfHandleOf(rec.handle);
        }
    }
    // The local record may still hold Z, so it is wiped on success and on failure alike.
    QvMemSafeClear(&rec, sizeof rec);
    return SkfFinishCall(kName, rc, &lock);
}

// Adds one more piece of the message, and may be called repeatedly before QvSKF_DigestFinal. A
// pending Z goes in first, since it has to precede the whole message.
ULONG QvSKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen)
{
    u32 lock = 0;
    BlkSkfHashTag* rec = nullptr;
    u32 rc = SkfAcquire(SkfHandleValue(hHash), &rec, &lock);
    if (rc == 0) rc = FeedPendingZ(rec);
    if (rc == 0) rc = XSlotHashData(rec->slotHash, static_cast<const u8*>(pbData), ulDataLen, 0u);
    return SkfFinishCall("QvSKF_DigestUpdate", rc, &lock);
}

// Hashes the message, or its last piece, and finishes in one call. With a null pbHashData it only
// reports the length and takes in no data, so the caller repeats the call with the same data.
ULONG QvSKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen)
{
    u32 lock = 0;
    BlkSkfHashTag* rec = nullptr;
    u32 rc = SkfAcquire(SkfHandleValue(hHash), &rec, &lock);
    // pbData is required even when only the length is asked for.
    if (rc == 0 && (!pulHashLen || !pbData)) rc = SAR_INVALIDPARAMERR;
    // Runs for a length question as well. That does no harm to the repeated call, because Z is
    // then no longer pending and is not fed twice.
    if (rc == 0) rc = FeedPendingZ(rec);
    if (rc == 0) rc = CheckRoom(rec, pbHashData, pulHashLen);
    // The closing 1 marks the final piece, so no data can follow it.
    if (rc == 0 && pbHashData) rc = XSlotHashData(rec->slotHash, static_cast<const u8*>(pbData), ulDataLen, 1u);
    if (rc == 0) rc = XSlotHashGetValue(rec->slotHash, static_cast<u8*>(pbHashData), static_cast<u32*>(pulHashLen));
    return SkfFinishCall("QvSKF_Digest", rc, &lock);
}

// Finishes a hash fed through QvSKF_DigestUpdate. A null pHashData only asks for the length and
// leaves the hash open, and so does a buffer that is too small.
ULONG QvSKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen)
{
    u32 lock = 0;
    BlkSkfHashTag* rec = nullptr;
    u32 rc = SkfAcquire(SkfHandleValue(hHash), &rec, &lock);
    if (rc == 0) rc = CheckRoom(rec, pHashData, pulHashLen);
    if (rc == 0 && pHashData) {
        // A Z still pending is the whole message: SM3(Z) of an empty one.
        rc = rec->zPending ? XSlotHashData(rec->slotHash, static_cast<const u8*>(rec->z), kSm2Len, 1u)
                           : XSlotHashData(rec->slotHash, static_cast<const u8*>(nullptr), 0u, 1u);
        // Z has now gone in as the final piece, so it is dropped from the record and must not be
        // fed again.
        if (rc == 0 && rec->zPending) {
            rec->zPending = 0;
            QvMemSafeClear(rec->z, sizeof rec->z);
        }
    }
    if (rc == 0) rc = XSlotHashGetValue(rec->slotHash, static_cast<u8*>(pHashData), static_cast<u32*>(pulHashLen));
    return SkfFinishCall("QvSKF_DigestFinal", rc, &lock);
}

// ---- SM2 key agreement ---------------------------------------------------------------------------------

ULONG QvSKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                         BYTE* pbID, ULONG ulIDLen, HANDLE* phAgreementHandle)
{
    // The sponsor's first step: the token makes a temporary key pair, whose public half goes to
    // the caller for the peer, and the state of the agreement is kept under a handle.
    // QvSKF_GenerateKeyWithECC needs that handle once the peer has answered.
    static const char kName[] = "QvSKF_GenerateAgreementDataWithECC";
    if (!pbID || !pTempECCPubKeyBlob || !phAgreementHandle || !IdLenOk(ulIDLen)) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    BlkSkfAgreementTag rec;
    memset(&rec, 0, sizeof rec);
    // The algorithm and mode of the future session key are fixed here and kept in the record, as
    // the last step does not ask for them.
    if (rc == 0) rc = SkfSymmAlgToSlot(ulAlgId, &rec.slotAlg, &rec.slotMode);
    BlkAsymKeyTag* temp = nullptr;
    if (rc == 0 && QvMemAlloc(reinterpret_cast<void**>(&temp), nullptr, sizeof *temp) != 0) rc = SAR_MEMORYERR;
    if (rc == 0) {
        memset(temp, 0, sizeof *temp);
        rc = XSlotSm2KeyAgreeGenData(cnt->slotCntId, kKeyAgreeSponsor, rec.slotAlg, rec.slotMode,
                                     static_cast<const u8*>(pbID), static_cast<u32>(ulIDLen), temp,
                                     &rec.slotAgreement);
    }
    if (rc == 0) rc = SkfKeyToBlob(temp, SGD_SM2, 0, pTempECCPubKeyBlob);
    if (rc == 0) {
        // The owners are noted so that the session key made later can be entered under the same
        // device, application and container.
        rec.devHandle = cnt->devHandle;
        rec.appHandle = cnt->appHandle;
        rec.cntHandle = cnt->handle;
        rec.slotId = cnt->slotId;
        rc = SkfNewAgreementHandle(&rec);
        if (rc == 0) *phAgreementHandle = SkfHandleOf(rec.handle);
    }
    // Reached with the temporary key filled, unfilled or never allocated, since the steps above
    // skip on an error instead of returning.
    QvMemFree(&temp);
    return SkfFinishCall(kName, rc, &lock);
}

// The responder's only step: it already has the sponsor's two public keys, so it makes its own
// temporary key and the session key together. It returns a key handle and the temporary public key
// for the sponsor, with no agreement handle in between.
ULONG QvSKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                               ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                               ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                               ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                               BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle)
{
    static const char kName[] = "QvSKF_GenerateAgreementDataAndKeyWithECC";
    if (!pSponsorECCPubKeyBlob || !pSponsorTempECCPubKeyBlob || !pTempECCPubKeyBlob || !pbID || !pbSponsorID ||
        !phKeyHandle || pSponsorECCPubKeyBlob->BitLen != kSm2Bits || pSponsorTempECCPubKeyBlob->BitLen != kSm2Bits ||
        !IdLenOk(ulIDLen) || !IdLenOk(ulSponsorIDLen))
        return SAR_INVALIDPARAMERR;
    BlkSkfKeyTag rec;
    memset(&rec, 0, sizeof rec);
    // Done before the container is acquired, so an unsupported algorithm returns without a lock to
    // give back.
    u32 rc = SkfSymmAlgToSlot(ulAlgId, &rec.slotAlg, &rec.slotMode);
    if (rc) return SkfFinishCall(kName, rc, nullptr);
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    // The sponsor's key, its temporary key and the own temporary key.
    BlkAsymKeyTag* keys = nullptr;
    // One block holds all three keys, so a single free at the end covers every path.
    if (rc == 0 && QvMemAlloc(reinterpret_cast<void**>(&keys), nullptr, 3 * sizeof *keys) != 0) rc = SAR_MEMORYERR;
    if (rc == 0) rc = SkfBlobToKey(pSponsorECCPubKeyBlob, SGD_SM2, 0, &keys[0]);
    if (rc == 0) rc = SkfBlobToKey(pSponsorTempECCPubKeyBlob, SGD_SM2, 0, &keys[1]);
    if (rc == 0) {
        // The third key is output only; the first two were filled from the caller's blobs.
        memset(&keys[2], 0, sizeof keys[2]);
        const u32 sponsorIdLen = ulSponsorIDLen;
        rc = XSlotSm2KeyAgreeGenDataAndKey(cnt->slotCntId, kKeyAgreeSponsor, rec.slotAlg, rec.slotMode,
                                           static_cast<const u8*>(pbID), static_cast<u32>(ulIDLen),
                                           static_cast<const BlkAsymKeyTag*>(&keys[0]),
                                           static_cast<const BlkAsymKeyTag*>(&keys[1]), &keys[2],
                                           static_cast<const u8*>(pbSponsorID), &sponsorIdLen,
                                           static_cast<void*>(nullptr), &rec.slotKey);
    }
    if (rc == 0) {
        rec.devHandle = cnt->devHandle;
        rec.appHandle = cnt->appHandle;
        rec.cntHandle = cnt->handle;
        rec.slotId = cnt->slotId;
        rc = SkfNewKeyHandle(&rec);
        // The session key has no handle at this point, so it is destroyed here or nothing could
        // refer to it any more.
        if (rc) {
            XSlotSKeyDestroy(rec.slotKey);
        } else {
            // A failed conversion leaves the key's handle in the table, where
            // closing its container finds it.
            rc = SkfKeyToBlob(&keys[2], SGD_SM2, 0, pTempECCPubKeyBlob);
            *phKeyHandle = SkfHandleOf(rec.handle);
        }
    }
    QvMemFree(&keys);
    return SkfFinishCall(kName, rc, &lock);
}

// The sponsor's last step: it joins the agreement kept by QvSKF_GenerateAgreementDataWithECC with
// the responder's two public keys and id, and returns a handle to the session key. The agreement
// handle is not closed here.
ULONG QvSKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                               ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen, HANDLE* phKeyHandle)
{
    static const char kName[] = "QvSKF_GenerateKeyWithECC";
    if (!pECCPubKeyBlob || !pTempECCPubKeyBlob || !pbID || !phKeyHandle || !IdLenOk(ulIDLen))
        return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfAgreementTag* a = nullptr;
    u32 rc = SkfAcquire(SkfHandleValue(hAgreementHandle), &a, &lock);
    // The responder's key and its temporary key, back to back as the Slot
    // layer takes them.
    BlkAsymKeyTag* peer = nullptr;
    if (rc == 0 && QvMemAlloc(reinterpret_cast<void**>(&peer), nullptr, 2 * sizeof *peer) != 0) rc = SAR_MEMORYERR;
    if (rc == 0) rc = SkfBlobToKey(pECCPubKeyBlob, SGD_SM2, 0, &peer[0]);
    if (rc == 0) rc = SkfBlobToKey(pTempECCPubKeyBlob, SGD_SM2, 0, &peer[1]);
    BlkSkfKeyTag rec;
    memset(&rec, 0, sizeof rec);
    if (rc == 0) {
        // The pair is passed as plain bytes with its total length, so the order matters: the
        // responder's lasting key first, its temporary key second.
        rc = XSlotSm2KeyAgreeGenKey(a->slotAgreement, reinterpret_cast<const u8*>(peer),
                                    static_cast<u32>(2 * sizeof *peer), static_cast<const u8*>(pbID),
                                    static_cast<u32>(ulIDLen), &rec.slotKey);
        rec.devHandle = a->devHandle;
        rec.appHandle = a->appHandle;
        rec.cntHandle = a->cntHandle;
        rec.slotId = a->slotId;
        // Taken from the agreement, so the session key has the algorithm and mode chosen in the
        // first step.
        rec.slotAlg = a->slotAlg;
        rec.slotMode = a->slotMode;
    }
    if (rc == 0) {
        rc = SkfNewKeyHandle(&rec);
        // As in the responder's step, a session key that got no handle is destroyed; *phKeyHandle
        // is written only on success.
        if (rc)
            XSlotSKeyDestroy(rec.slotKey);
        else
            *phKeyHandle = SkfHandleOf(rec.handle);
    }
    QvMemFree(&peer);
    return SkfFinishCall(kName, rc, &lock);
}
