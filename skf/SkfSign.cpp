// Private-key operations with container keys (signing data, signing a
// prepared hash, decrypting), verification through the token, and the
// external-key functions that run on the host with keys the caller hands
// over.  Signing always goes through a Slot hash object: the token applies
// its padding and its key-use policy to the hash it is given.
#include <cstring>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "slot/QvSgd.h"
#include "slot/QvSkfBlob.h"
#include "skf/SkfExports.h"
#include "skf/SkfFrame.h"
#include "skf/SkfKeys.h"
#include "skf/SkfModelHooks.h"
#include "skf/SkfSign.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"

namespace {

// These are the codes the token reports in a container's key halves. They differ from the 1 and 2
// that SkfSignAlgToSlot gives for RSA and SM2, so QvSKF_SignData pairs 0 with 1 and 1 with 2
// instead of comparing the two directly.
constexpr u32 kCntKeyRsa = 0;  // a container half's key type
constexpr u32 kCntKeyEcc = 1;
// The least a PKCS#1 v1.5 block adds to its data: the bytes 00 01, eight padding bytes and a 00
// separator. A 256-byte modulus therefore leaves room for at most 245 bytes of input.
constexpr u32 kPkcs1Overhead = 11;
// Bounds the verify and sign copies as well as the padded block in SetHashValue. Its buffer is
// this size plus 4 for the length word, so raising the limit of one means raising them all.
constexpr u32 kVerifyDataMax = 512;
constexpr u32 kSm2Sig = 64;  // r || s
constexpr u32 kSm2Half = 32;
// Room for any signature the token gives.
constexpr u32 kSigBuffer = 1024;

// The key pair a selector names: a non-zero low byte the signature pair.
u32 SpecOf(ULONG selector) { return (selector & 0xFF) ? kSkfSignSpec : kSkfExchangeSpec; }

// r || s into the right halves of a zeroed signature blob.
void ToSignatureBlob(const u8* rs, ECCSIGNATUREBLOB* blob)
{
    // Each field is 64 bytes wide and the values are 32, big-endian and right-aligned. Zeroing
    // first makes bytes 0 to 31 of r and s read as leading zeros; r then lands at offset 32 of its
    // field, and s likewise.
    memset(blob, 0, sizeof *blob);
    memcpy(blob->r + sizeof blob->r - kSm2Half, rs, kSm2Half);
    memcpy(blob->s + sizeof blob->s - kSm2Half, rs + kSm2Half, kSm2Half);
}

// The inverse of ToSignatureBlob: it joins the right halves of r and s into the 64 bytes the token
// verifies. The caller provides room for kSm2Sig bytes.
void FromSignatureBlob(const ECCSIGNATUREBLOB* blob, u8* rs)
{
    memcpy(rs, blob->r + sizeof blob->r - kSm2Half, kSm2Half);
    memcpy(rs + kSm2Half, blob->s + sizeof blob->s - kSm2Half, kSm2Half);
}

// Finds an n-byte number right-aligned in a blob field of the given width. A 1024-bit modulus in a
// 256-byte field starts at 256 - 128 = 128. Since n and width are unsigned, n must not exceed
// width or the offset wraps.
const u8* Right(const u8* field, u32 width, u32 n) { return field + (width - n); }
u8* Right(u8* field, u32 width, u32 n) { return field + (width - n); }

// A Slot hash object released when the call leaves.
struct SlotHash {
    // Zero means no object is held, so a failed or skipped XSlotHashInit leaves nothing to
    // release. The struct has no copy protection: a copy would release the same handle a second
    // time.
    u32 handle = 0;
    ~SlotHash()
    {
        if (handle) XSlotHashRelease(handle);
    }
};

// How raw data (no DigestInfo) reaches the token: as a PKCS#1 type-1 block
// of the modulus length, or as it stands (the token then works on the data
// itself, right-aligned in a block of zeros).
enum class RawData { kPadded, kAsItStands };

// The value a hash object takes for a parsed RSA input: the digest, or for
// raw data {u32 length, the data padded as raw says}.
u32 RsaHashValue(const SkfDigestInfo& d, u32 modLen, RawData raw, u8* value /* 4 + 512 */)
{
    // A recognised digest goes in without a length word, as the hash algorithm already fixes its
    // size. Only raw data carries the four-byte length in front.
    if (d.hashId != QV_HASH_RAW) {
        memcpy(value, d.digest, d.digestLen);
        return 0;
    }
    u32 n = modLen;
    // The padded form writes a whole modulus length behind the length word, so this bound keeps it
    // inside the caller's 4 + 512 bytes. It also stops a key without a known length.
    if (modLen == 0 || modLen > kVerifyDataMax) return SAR_INVALIDPARAMERR;
    // With a 256-byte modulus and 20 bytes of raw data, this form stores the length 20 and the 20
    // bytes, while the padded form stores the length 256 and a full type-1 block.
    if (raw == RawData::kAsItStands) {
        if (d.digestLen > modLen || d.digestLen > QV_HASH_RAW_MAX) return SAR_INVALIDPARAMERR;
        n = d.digestLen;
        memcpy(value + 4, d.digest, n);
    } else if (u32 rc = QvPadding(d.digest, d.digestLen, QV_PAD_PKCS1_TYPE1, modLen, value + 4, &n)) {
        return rc;
    }
    // Written last because n is final only now: QvPadding may set it in the padded form, and the
    // other form replaces it with the data length. The word is in host byte order.
    memcpy(value, &n, 4);
    return 0;
}

// Creates the hash object and loads it with a ready value, so the token hashes nothing itself. The
// handle is stored in the caller's SlotHash at once, which means that a later failure here still
// gets it released when that object leaves scope.
u32 SetHashValue(u32 slotId, const SkfDigestInfo& d, u32 modLen, SlotHash* hash, RawData raw = RawData::kPadded)
{
    if (u32 rc = XSlotHashInit(slotId, d.hashId, &hash->handle)) return rc;
    u8 value[4 + kVerifyDataMax];
    u32 rc = RsaHashValue(d, modLen, raw, value);
    if (rc == 0) rc = XSlotHashSetValue(hash->handle, static_cast<const u8*>(value));
    // The buffer can hold the caller's raw data, so it is wiped on success and on failure alike.
    QvMemSafeClear(value, sizeof value);
    return rc;
}

// Gives the model's hook the chance to refuse a signature before the token makes it. A model
// without the hook accepts, and a non-zero answer of the hook becomes the result of the call.
u32 CheckSignData(const BlkSkfCntTag& cnt, u32 keySpec, u32 hashId, u32 slotHash)
{
    if (const auto hook = SkfModelHooks()->pfnCheckSignData) {
        if (u32 rc = hook(cnt.slotId, cnt.slotAppId, cnt.slotCntId, keySpec, hashId, slotHash)) return rc;
    }
    return 0;
}

}  // namespace

// ---- shared tables ---------------------------------------------------------------------------------

u32 SkfParseDigestInfo(const u8* in, u32 len, SkfDigestInfo* out)
{
    // The order does not decide between these, since a prefix must match in full. The two kinds
    // without a DigestInfo prefix, QV_HASH_MD5_SHA1 and QV_HASH_RAW, are told apart by length
    // after the loop.
    static const u32 kIds[] = {QV_HASH_MD5, QV_HASH_SHA1, QV_HASH_SHA256, QV_HASH_SHA384, QV_HASH_SHA512, QV_HASH_SM3};
    for (u32 id : kIds) {
        u8 prefix[32];
        // The last prefix byte is the length of the digest that follows. For SHA-256 the prefix
        // has 19 bytes and ends in 32, so only a 51-byte input matches; with 50 or 52 bytes the
        // same start is treated as plain data. The output points into the input, which must
        // outlive it.
        const u32 n = QvHashGetOid(id, prefix);
        // A prefix decides only when the digest after it has the length the
        // prefix names; anything else is data, not a DigestInfo (a short
        // tail would have the hash object read past the input).
        if (n == 0 || n > len || memcmp(prefix, in, n) != 0 || len - n != prefix[n - 1]) continue;
        *out = {id, in + n, len - n};
        return 0;
    }
    // Without a prefix only the length is left to go by: 36 bytes are an MD5 digest of 16 joined
    // to a SHA-1 digest of 20, and 32 bytes count as SM3. A bare SHA-256 digest is therefore taken
    // for SM3; a caller who means SHA-256 must send the DigestInfo.
    if (len == 36) *out = {QV_HASH_MD5_SHA1, in, len};
    else if (len == 32) *out = {QV_HASH_SM3, in, len};
    else *out = {QV_HASH_RAW, in, len};
    return 0;
}

// Splits the identifier into a key family and a hash part and translates each. The key type is
// written before the hash is looked at, so the outputs count only when the result is 0.
u32 SkfSignAlgToSlot(u32 sgdAlg, u32* keyType, u32* hashId)
{
    const u32 family = sgdAlg & ~SGD_HASH_MASK;
    if (family == SGD_RSA) *keyType = 1;
    else if (family == SGD_SM2_1) *keyType = 2;
    else return SAR_NOTSUPPORTYETERR;
    switch (sgdAlg & SGD_HASH_MASK) {
    case SGD_SHA1: *hashId = QV_HASH_SHA1; break;
    case SGD_SHA256: *hashId = QV_HASH_SHA256; break;
    case SGD_SM3: *hashId = QV_HASH_SM3; break;
    default: return SAR_NOTSUPPORTYETERR;
    }
    return 0;
}

// ---- signing with container keys --------------------------------------------------------------------------

namespace {

// SKF_RSASignData and its twin that hands raw data over unpadded: the input
// is parsed, its length checked against the signature key, and the token
// signs the hash object it makes.
u32 RsaSignData(const char* name, RawData raw, HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen,
                BYTE* pbSignature, ULONG* pulSignLen)
{
    // A null pbSignature is allowed and asks for the length, but the data must be given even then,
    // because it is parsed and loaded into a hash object in both cases.
    if (!pbData || ulDataLen == 0 || !pulSignLen) return SAR_INVALIDPARAMERR;
    SkfDigestInfo d{};
    SkfParseDigestInfo(pbData, ulDataLen, &d);
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    BlkSlotCntInfoTag info;
    // If the container cannot be acquired, info is still read below for modLen. The zeroes make
    // that read well defined, and rc keeps the value from being used.
    memset(&info, 0, sizeof info);
    if (rc == 0) rc = XSlotCntGetInfo(cnt->slotCntId, &info);
    // Counted without subtraction: a container without a signature key has
    // a bit length of 0.  Raw data the token takes as it stands needs no
    // room for padding, only a block to sit in.
    const u32 modLen = info.sign.keyBits / 8;
    // The whole input counts, including a DigestInfo prefix. For a 2048-bit key the padded form
    // takes up to 245 bytes and the unpadded raw form up to 256. A recognised digest keeps the 11
    // bytes of room in either form, as the token pads it.
    const u64 room = raw == RawData::kAsItStands && d.hashId == QV_HASH_RAW ? 0 : kPkcs1Overhead;
    if (rc == 0 && static_cast<u64>(ulDataLen) + room > modLen) rc = SAR_INVALIDPARAMERR;
    {
        // This scope ends before SkfFinishCall, so the hash object is released while the call
        // still holds its lock. Moving the object out to function level would reverse that order.
        SlotHash hash;
        if (rc == 0) rc = SetHashValue(cnt->slotId, d, modLen, &hash, raw);
        // The hook and the key-use check come before the token signs and are skipped for a length
        // query, which makes no signature. The hook needs the hash handle, so it cannot run before
        // SetHashValue.
        if (rc == 0 && pbSignature) rc = CheckSignData(*cnt, kSkfSignSpec, d.hashId, hash.handle);
        if (rc == 0 && pbSignature) rc = SkfCheckPrivKeyUse(cnt->slotId, cnt->slotAppId, kSkfUseSign);
        if (rc == 0)
            rc = XSlotCntSignHash(cnt->slotCntId, kSkfSignSpec, hash.handle, static_cast<u8*>(pbSignature),
                                  static_cast<u32*>(pulSignLen), static_cast<void*>(nullptr),
                                  static_cast<void*>(nullptr));
    }
    return SkfFinishCall(name, rc, &lock);
}

}  // namespace

ULONG SkfRsaSignDataBody(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen)
{
    return RsaSignData("SKF_RSASignData", RawData::kPadded, hContainer, pbData, ulDataLen, pbSignature, pulSignLen);
}

ULONG QvSKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen)
{
    // Worked on from a copy of its own: no key this provider signs with
    // takes more than a 4096-bit block.
    u8 copy[kVerifyDataMax];
    if (pbData && ulDataLen > sizeof copy) return SAR_INVALIDPARAMERR;
    if (pbData) memcpy(copy, pbData, ulDataLen);
    // A null input is passed on as null so that RsaSignData rejects it, instead of signing the
    // uninitialised copy. The parsed digest points into the copy, which is why it is wiped only
    // after the call returns.
    const u32 rc = RsaSignData("QvSKF_RSASignData", RawData::kAsItStands, hContainer, pbData ? copy : nullptr,
                               ulDataLen, pbSignature, pulSignLen);
    QvMemSafeClear(copy, sizeof copy);
    return rc;
}

namespace {

// The work of SKF_SignData once the key and the algorithm agree; the hash
// object goes before the call's lock does.
u32 SignDataWork(const BlkSkfCntTag& cnt, u32 hashId, bool sm2, const BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                 ULONG* pulSignLen)
{
    // Unlike the RSASignData path, this one gives the token the message itself to hash. The object
    // then serves two signing calls: one without an output to learn the size, and one that signs.
    SlotHash hash;
    u32 rc = XSlotHashInit(cnt.slotId, hashId, &hash.handle);
    if (rc == 0) rc = XSlotHashData(hash.handle, static_cast<const u8*>(pbData), static_cast<u32>(ulDataLen), 1u);
    u32 size = 0;
    if (rc == 0)
        rc = XSlotCntSignHash(cnt.slotCntId, kSkfSignSpec, hash.handle, static_cast<u8*>(nullptr), &size,
                              static_cast<void*>(nullptr), static_cast<void*>(nullptr));
    // For SM2 the caller receives a blob, not the token's bytes, so the query answers the blob
    // size: two 64-byte fields, 128 bytes, where the token gives 64. An RSA query answers the
    // token's own size.
    if (rc == 0 && !pbSignature) {
        *pulSignLen = sm2 ? sizeof(ECCSIGNATUREBLOB) : size;
    } else if (rc == 0) {
        rc = CheckSignData(cnt, kSkfSignSpec, hashId, hash.handle);
        // The token signs into a local buffer because its 64-byte SM2 result has to be spread over
        // the wider blob. The caller's buffer is written only once its length is known to suffice.
        u8 sig[kSigBuffer];
        u32 n = sizeof sig;
        if (rc == 0)
            rc = XSlotCntSignHash(cnt.slotCntId, kSkfSignSpec, hash.handle, static_cast<u8*>(sig), &n,
                                  static_cast<void*>(nullptr), static_cast<void*>(nullptr));
        if (rc == 0 && sm2) {
            if (*pulSignLen < sizeof(ECCSIGNATUREBLOB)) rc = SAR_BUFFER_TOO_SMALL;
            else if (n < kSm2Sig) rc = SAR_INVALIDPARAMERR;
            else {
                ToSignatureBlob(sig, reinterpret_cast<ECCSIGNATUREBLOB*>(pbSignature));
                *pulSignLen = sizeof(ECCSIGNATUREBLOB);
            }
        } else if (rc == 0) {
            if (*pulSignLen < n) rc = SAR_BUFFER_TOO_SMALL;
            else {
                memcpy(pbSignature, sig, n);
                *pulSignLen = n;
            }
        }
    }
    return rc;
}

}  // namespace

ULONG QvSKF_SignData(ULONG ulAlgId, HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                     ULONG* pulSignLen)
{
    // Only these three combinations are accepted, although SkfSignAlgToSlot could translate
    // others, such as SM3 with RSA.
    if ((ulAlgId != SGD_SHA1_RSA && ulAlgId != SGD_SHA256_RSA && ulAlgId != SGD_SM3_SM2) || !pbData || ulDataLen == 0 ||
        !pulSignLen)
        return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (rc == 0) rc = XSlotCntGetInfo(cnt->slotCntId, &info);
    u32 keyType = 0, hashId = 0;
    if (rc == 0) rc = SkfSignAlgToSlot(ulAlgId, &keyType, &hashId);
    const bool sm2 = info.sign.keyType == kCntKeyEcc;
    // The requested family must match the type of the container's signature key. For an SM2 key
    // the hash must also be SM3; for an RSA key either of the two RSA algorithms admitted above
    // will do.
    if (rc == 0 && !((info.sign.keyType == kCntKeyRsa && keyType == 1) ||
                     (sm2 && keyType == 2 && hashId == QV_HASH_SM3)))
        rc = SAR_INVALIDPARAMERR;
    if (rc == 0) rc = SignDataWork(*cnt, hashId, sm2, pbData, ulDataLen, pbSignature, pulSignLen);
    return SkfFinishCall("QvSKF_SignData", rc, &lock);
}

ULONG QvSKF_ECCSignData(HCONTAINER hContainer, BYTE* pbDigest, ULONG ulDigestLen, ECCSIGNATUREBLOB* pSignature)
{
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    // The arguments are checked after the container, so a bad handle is reported ahead of a bad
    // argument. The 32 bytes must already be the finished digest: they are set as the hash value
    // and not hashed again.
    if (rc == 0 && (ulDigestLen != 32 || !pbDigest || !pSignature)) rc = SAR_INVALIDPARAMERR;
    {
        SlotHash hash;
        if (rc == 0) rc = XSlotHashInit(cnt->slotId, static_cast<u32>(QV_HASH_SM3), &hash.handle);
        if (rc == 0) rc = XSlotHashSetValue(hash.handle, static_cast<const u8*>(pbDigest));
        if (rc == 0) rc = CheckSignData(*cnt, kSkfSignSpec, QV_HASH_SM3, hash.handle);
        if (rc == 0) rc = SkfCheckPrivKeyUse(cnt->slotId, cnt->slotAppId, kSkfUseSign);
        u8 sig[256];
        u32 n = sizeof sig;
        if (rc == 0)
            rc = XSlotCntSignHash(cnt->slotCntId, kSkfSignSpec, hash.handle, static_cast<u8*>(sig), &n,
                                  static_cast<void*>(nullptr), static_cast<void*>(nullptr));
        // The blob is filled only from a complete r || s pair. On any failure the caller's blob
        // stays as it was.
        if (rc == 0 && n != kSm2Sig) rc = SAR_INVALIDPARAMERR;
        if (rc == 0) ToSignatureBlob(sig, pSignature);
    }
    return SkfFinishCall("QvSKF_ECCSignData", rc, &lock);
}

namespace {

// The two sign-hash forms: the container, then the hash handle under the
// same lock word.  With an output the hook may refuse first.
u32 SignHash(HCONTAINER hContainer, ULONG selector, HANDLE hHash, u8* out, u32* outLen, u32* lock,
             const BlkSkfCntTag** cntOut)
{
    // Early returns in this function leave the lock word set. Both callers pass it to
    // SkfFinishCall whatever the result, and a new caller has to do the same.
    BlkSkfCntTag* cnt = nullptr;
    if (u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, lock)) return rc;
    *cntOut = cnt;
    const u64 h = SkfHandleValue(hHash);
    // The type is checked before the lookup because SkfFindRecord returns an untyped pointer. The
    // cast to BlkSkfHashTag below relies on the handle being of the hash kind.
    if (SkfHandleTypeOf(h) != kSkfHash) return SAR_INVALIDHANDLEERR;
    void* found = nullptr;
    if (u32 rc = SkfFindRecord(h, &found)) return rc;
    const auto* hash = static_cast<const BlkSkfHashTag*>(found);
    // A hash object lives in its own slot's list.
    if (hash->slotId != cnt->slotId || hash->slotHash == 0) return SAR_INVALIDHANDLEERR;
    const u32 spec = SpecOf(selector);
    u32 size = 0;
    // This runs for both forms: it yields the answer to a size query, and it lets the token turn
    // down an unsuitable key or hash before the hook is asked.
    if (u32 rc = XSlotCntSignHash(cnt->slotCntId, spec, hash->slotHash, static_cast<u8*>(nullptr), &size,
                                  static_cast<void*>(nullptr), static_cast<void*>(nullptr)))
        return rc;
    if (!out) {
        *outLen = size;
        return 0;
    }
    if (const auto hook = SkfModelHooks()->pfnCheckSignHash) {
        if (u32 rc = hook(cnt->slotId, cnt->slotAppId, cnt->slotCntId, spec, hash->hashAlg, hash->slotHash))
            return rc;
    }
    // On entry outLen is the capacity of out, and the token replaces it with the signature length.
    // The size found above is not compared with it here; the capacity goes to the token as the
    // caller gave it.
    return XSlotCntSignHash(cnt->slotCntId, spec, hash->slotHash, out, outLen, static_cast<void*>(nullptr),
                            static_cast<void*>(nullptr));
}

}  // namespace

ULONG QvSKF_RSASignHash(HCONTAINER hContainer, ULONG ulKeySelector, HANDLE hHash, BYTE* pbSignature,
                        ULONG* pulSignLen)
{
    if (!pulSignLen) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    const BlkSkfCntTag* cnt = nullptr;
    const u32 rc = SignHash(hContainer, ulKeySelector, hHash, static_cast<u8*>(pbSignature),
                            static_cast<u32*>(pulSignLen), &lock, &cnt);
    return SkfFinishCall("QvSKF_RSASignHash", rc, &lock);
}

ULONG QvSKF_ECCSignHash(HCONTAINER hContainer, ULONG ulKeySelector, HANDLE hHash, ECCSIGNATUREBLOB* pSignature)
{
    if (!pSignature) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    const BlkSkfCntTag* cnt = nullptr;
    u8 sig[256];
    u32 n = sizeof sig;
    // The output is a local buffer and never null, so this call cannot become a size query. The
    // raw result is needed here anyway, as the caller's blob has a different layout.
    u32 rc = SignHash(hContainer, ulKeySelector, hHash, sig, &n, &lock, &cnt);
    if (rc == 0 && n < kSm2Sig) rc = SAR_INVALIDPARAMERR;
    if (rc == 0) ToSignatureBlob(sig, pSignature);
    return SkfFinishCall("QvSKF_ECCSignHash", rc, &lock);
}

// ---- verification through the token -----------------------------------------------------------------

ULONG QvSKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                      BYTE* pbSignature, ULONG ulSignLen)
{
    if (!pRSAPubKeyBlob || !pbData || ulDataLen == 0 || ulDataLen > kVerifyDataMax || !pbSignature || ulSignLen == 0)
        return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    u8 data[kVerifyDataMax];
    // The parsed digest points into this copy, so the copy has to live until SetHashValue has
    // loaded it. The 512-byte bound was checked on entry.
    if (rc == 0) memcpy(data, pbData, ulDataLen);
    SkfDigestInfo d{};
    if (rc == 0) SkfParseDigestInfo(data, ulDataLen, &d);
    BlkAsymKeyTag key;
    if (rc == 0) rc = SkfBlobToKey(pRSAPubKeyBlob, SGD_RSA, 0, &key);
    {
        SlotHash hash;
        // Raw data is padded to the length of the caller's key, because a signature made through
        // the padded form recovers to just such a type-1 block. Data that carries a DigestInfo is
        // loaded as its digest alone.
        if (rc == 0) rc = SetHashValue(dev->slotId, d, key.keyLen, &hash);
        if (rc == 0)
            rc = XSlotVerifySignHash2(dev->slotId, static_cast<const BlkAsymKeyTag*>(&key), hash.handle,
                                      static_cast<const u8*>(pbSignature), static_cast<u32>(ulSignLen));
    }
    return SkfFinishCall("QvSKF_RSAVerify", rc, &lock);
}

ULONG QvSKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                      ECCSIGNATUREBLOB* pSignature)
{
    if (!pbData || !pECCPubKeyBlob || !pSignature || ulDataLen != 32) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    BlkAsymKeyTag key;
    if (rc == 0) rc = SkfBlobToKey(pECCPubKeyBlob, SGD_SM2, 0, &key);
    {
        SlotHash hash;
        if (rc == 0) rc = XSlotHashInit(dev->slotId, static_cast<u32>(QV_HASH_SM3), &hash.handle);
        if (rc == 0) rc = XSlotHashSetValue(hash.handle, static_cast<const u8*>(pbData));
        // The token takes the signature as 64 contiguous bytes, so the blob's fields are packed
        // first. This may run even after a failure, since pSignature was checked on entry.
        u8 rs[kSm2Sig];
        FromSignatureBlob(pSignature, rs);
        if (rc == 0)
            rc = XSlotVerifySignHash2(dev->slotId, static_cast<const BlkAsymKeyTag*>(&key), hash.handle,
                                      static_cast<const u8*>(rs), kSm2Sig);
    }
    return SkfFinishCall("QvSKF_ECCVerify", rc, &lock);
}

// ---- decryption with container keys -----------------------------------------------------------------

namespace {

// The selected half must hold a private key of the type (and, for RSA, the
// modulus length) the call needs.
u32 CheckDecryptKey(const BlkSkfCntTag& cnt, u32 spec, u32 keyType, u32 rsaLen)
{
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = XSlotCntGetInfo(cnt.slotCntId, &info)) return rc;
    // The selector decides which half is examined, so a container with only a signature pair fails
    // here when its exchange pair is asked for. A missing key and a key of the wrong type or size
    // have separate error codes.
    const BlkSlotCntHalfTag* half = SkfCntHalf(info, spec);
    if (!(half->flags & kCntHalfKeyUsable)) return SAR_KEYNOTFOUNTERR;
    // rsaLen is in bytes: a 2048-bit key needs 256. For an ECC key it is not compared, so
    // QvSKF_ECCDecrypt passes 0.
    if (half->keyType != keyType || (keyType == kCntKeyRsa && half->keyBits / 8 != rsaLen)) return SAR_KEYINFOTYPEERR;
    return 0;
}

// Where the mode word of an RSA private-key operation comes from: always
// the plain decryption (1), or what the model's hook says.
enum class RsaMode { kDecrypt, kAskHook };

// An RSA operation with a container's private key on a block of the
// modulus length (QvSKF_RSADecrypt and its twin QvSKF_Ex_RsaPriKeyEncrypt).
u32 RsaPrivateOp(const char* name, RsaMode how, HCONTAINER hContainer, ULONG ulKeySelector, const BYTE* pbIn,
                 ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen)
{
    // The input must be exactly one block of a 1024-bit or 2048-bit key. That also makes the
    // 256-byte plain buffer large enough for any result.
    if (!pbIn || !pulOutLen || (ulInLen != 128 && ulInLen != 256)) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    const u32 spec = SpecOf(ulKeySelector);
    if (rc == 0) rc = CheckDecryptKey(*cnt, spec, kCntKeyRsa, ulInLen);
    if (rc == 0) rc = SkfCheckPrivKeyUse(cnt->slotId, cnt->slotAppId, kSkfUseDecrypt);
    // The hook may change this word through its last argument. Without a hook, or for plain
    // decryption, it stays 1.
    u32 mode = 1;
    // A refusal of the hook is the call's answer: the token is not asked.
    if (const auto hook = SkfModelHooks()->pfnRsaPriKeyEncrypt; rc == 0 && how == RsaMode::kAskHook && hook)
        rc = hook(cnt->slotId, cnt->slotAppId, cnt->slotCntId, spec, pbIn, static_cast<u32>(ulInLen), &mode);
    u8 plain[256];
    u32 n = sizeof plain;
    // The private-key operation runs even when pbOut is null, because the true output length is
    // known only afterwards. A size query therefore passes the same key-use check and costs as
    // much as the real call.
    if (rc == 0) rc = XSlotCntDec(cnt->slotCntId, spec, mode, static_cast<const u8*>(pbIn), static_cast<u32>(ulInLen),
                                  static_cast<u8*>(plain), &n);
    if (rc == 0 && !pbOut) {
        *pulOutLen = n;
    } else if (rc == 0 && *pulOutLen < n) {
        *pulOutLen = n;
        rc = SAR_BUFFER_TOO_SMALL;
    } else if (rc == 0) {
        memcpy(pbOut, plain, n);
        *pulOutLen = n;
    }
    // Wiped on every path, since the result is there even when the caller only asked for the
    // length or gave too small a buffer.
    QvMemSafeClear(plain, sizeof plain);
    return SkfFinishCall(name, rc, &lock);
}

}  // namespace

ULONG QvSKF_RSADecrypt(HCONTAINER hContainer, ULONG ulKeySelector, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                       ULONG* pulOutLen)
{
    return RsaPrivateOp("QvSKF_RSADecrypt", RsaMode::kDecrypt, hContainer, ulKeySelector, pbIn, ulInLen, pbOut,
                        pulOutLen);
}

ULONG QvSKF_Ex_RsaPriKeyEncrypt(HCONTAINER hContainer, ULONG ulKeySelector, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                                ULONG* pulOutLen)
{
    return RsaPrivateOp("QvSKF_Ex_RsaPriKeyEncrypt", RsaMode::kAskHook, hContainer, ulKeySelector, pbIn, ulInLen,
                        pbOut, pulOutLen);
}

ULONG QvSKF_ECCDecrypt(HCONTAINER hContainer, ULONG ulKeySelector, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                       ULONG* pulPlainTextLen)
{
    if (!pulPlainTextLen || !pCipherText) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    const u32 spec = SpecOf(ulKeySelector);
    if (rc == 0) rc = CheckDecryptKey(*cnt, spec, kCntKeyEcc, 0);
    // The length word sizes the raw copy: bounded before it is added to.
    const ULONG cipherLen = pCipherText->CipherLen;
    if (rc == 0 && cipherLen > kSkfEccCipherMax) rc = SAR_INVALIDPARAMERR;
    // The size query answers without using the private key: the encrypted part of an SM2
    // ciphertext is as long as its plaintext, so CipherLen is already the answer.
    if (rc == 0 && !pbPlainText) {
        *pulPlainTextLen = cipherLen;
    } else if (rc == 0) {
        u8* raw = nullptr;
        u32 rawLen = 0;
        // The token takes one contiguous ciphertext, so the blob is converted into an allocated
        // copy, which this function owns and frees below.
        rc = SkfEccBlobToRawAlloc(pCipherText, &raw, &rawLen);
        if (rc == 0) rc = SkfCheckPrivKeyUse(cnt->slotId, cnt->slotAppId, kSkfUseDecrypt);
        if (rc == 0)
            rc = XSlotCntDec(cnt->slotCntId, spec, 1u, static_cast<const u8*>(raw), rawLen,
                             static_cast<u8*>(pbPlainText), static_cast<u32*>(pulPlainTextLen));
        QvMemFree(&raw);
    }
    return SkfFinishCall("QvSKF_ECCDecrypt", rc, &lock);
}

// ---- host-side operations with the caller's keys ---------------------------------------------------------

ULONG QvSKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText, ULONG ulPlainTextLen,
                          ECCCIPHERBLOB* pCipherText)
{
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    if (rc == 0 && (!pECCPubKeyBlob || !pbPlainText || pECCPubKeyBlob->BitLen != 256 || !pCipherText ||
                    ulPlainTextLen == 0 || ulPlainTextLen > kSkfEccCipherMax))
        rc = SAR_INVALIDPARAMERR;
    u8* raw = nullptr;
    // The raw ciphertext is the plaintext length plus a fixed head. The sum is formed before rc is
    // looked at but used only once the plaintext length has passed its bound.
    const u32 rawLen = ulPlainTextLen + SKF_SM2_RAW_HEAD;
    if (rc == 0 && (QvMemAlloc(reinterpret_cast<void**>(&raw), nullptr, rawLen) != 0 || !raw)) rc = SAR_MEMORYERR;
    u32 n = rawLen;
    if (rc == 0)
        rc = QvSm2Enc(Right(pECCPubKeyBlob->XCoordinate, 64, kSm2Half),
                      Right(pECCPubKeyBlob->YCoordinate, 64, kSm2Half),
                      pbPlainText, ulPlainTextLen, raw, &n);
    if (rc == 0 && n != rawLen) rc = SAR_INVALIDPARAMERR;
    // No capacity is passed for the output blob, so the caller must have allocated it with room
    // for ulPlainTextLen cipher bytes.
    if (rc == 0) rc = SkfRawEccCipherToBlob(raw, n, reinterpret_cast<BlkSkfEccCipherTag*>(pCipherText));
    if (raw) QvMemFree(&raw);
    return SkfFinishCall("QvSKF_ExtECCEncrypt", rc, &lock);
}

ULONG QvSKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, ECCCIPHERBLOB* pCipherText,
                          BYTE* pbPlainText, ULONG* pulPlainTextLen)
{
    const u8* d = nullptr;
    if (!pECCPriKeyBlob || !pCipherText || pECCPriKeyBlob->BitLen != 256 || !pulPlainTextLen)
        return SAR_INVALIDPARAMERR;
    if (u32 rc = SkfSm2PrivateValue(pECCPriKeyBlob->PrivateKey, sizeof pECCPriKeyBlob->PrivateKey, &d)) return rc;
    const ULONG cipherLen = pCipherText->CipherLen;
    if (cipherLen > kSkfEccCipherMax) return SAR_INVALIDPARAMERR;
    // Everything up to here needs no device, so a size query returns without taking the lock and
    // without checking hDev.
    if (!pbPlainText) {
        *pulPlainTextLen = cipherLen;
        return SAR_OK;
    }
    if (*pulPlainTextLen < cipherLen) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    u8* raw = nullptr;
    u32 rawLen = 0;
    if (rc == 0) rc = SkfEccBlobToRawAlloc(pCipherText, &raw, &rawLen);
    // A local copy carries the capacity in and the length out, so the caller's length word changes
    // only on success.
    u32 n = *pulPlainTextLen;
    if (rc == 0)
        rc = QvSm2Dec(d, raw, rawLen, pbPlainText, &n);
    if (rc == 0) *pulPlainTextLen = n;
    if (raw) QvMemFree(&raw);
    return SkfFinishCall("QvSKF_ExtECCDecrypt", rc, &lock);
}

ULONG QvSKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                       ECCSIGNATUREBLOB* pSignature)
{
    // The data is the digest e itself, 32 bytes: a shorter input would be
    // read past its end.
    const u8* d = nullptr;
    if (!pECCPriKeyBlob || !pbData || pECCPriKeyBlob->BitLen != 256 || !pSignature || ulDataLen != kSm2Half)
        return SAR_INVALIDPARAMERR;
    if (u32 rc = SkfSm2PrivateValue(pECCPriKeyBlob->PrivateKey, sizeof pECCPriKeyBlob->PrivateKey, &d)) return rc;
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    if (rc == 0) {
        // Zeroing comes before signing because QvSm2Sign fills only the right 32 bytes of each
        // 64-byte field. Done afterwards it would erase the signature.
        memset(pSignature, 0, sizeof *pSignature);
        rc = QvSm2Sign(d, pbData, Right(pSignature->r, 64, kSm2Half), Right(pSignature->s, 64, kSm2Half));
    }
    return SkfFinishCall("QvSKF_ExtECCSign", rc, &lock);
}

ULONG QvSKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                         ECCSIGNATUREBLOB* pSignature)
{
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    if (rc == 0 &&
        (!pECCPubKeyBlob || !pbData || pECCPubKeyBlob->BitLen != 256 || !pSignature || ulDataLen != kSm2Half))
        rc = SAR_INVALIDPARAMERR;
    // Any non-zero result becomes the one verification error, so the caller cannot tell a wrong
    // signature from another failure of QvSm2Verify.
    if (rc == 0 && QvSm2Verify(Right(pECCPubKeyBlob->XCoordinate, 64, kSm2Half),
                               Right(pECCPubKeyBlob->YCoordinate, 64, kSm2Half), pbData,
                               Right(pSignature->r, 64, kSm2Half), Right(pSignature->s, 64, kSm2Half)) != 0)
        rc = SAR_VENDOR_VERIFY_FAILED;
    return SkfFinishCall("QvSKF_ExtECCVerify", rc, &lock);
}

namespace {

// The checks the two raw RSA operations share; 0 and the output length when
// the call goes on to the operation, SAR_OK with *done for a size query.
u32 RsaExtCheck(ULONG bits, const BYTE* in, ULONG inLen, const BYTE* out, ULONG* outLen, bool* done)
{
    *done = false;
    // The input must fill the whole block, 128 bytes for 1024 bits or 256 for 2048. No padding is
    // added or removed here; that is up to the caller.
    if ((bits != 1024 && bits != 2048) || !in || !outLen || inLen != bits / 8) return SAR_INVALIDPARAMERR;
    if (!out) {
        *outLen = inLen;
        *done = true;
        return SAR_OK;
    }
    return *outLen < inLen ? SAR_INVALIDPARAMERR : SAR_OK;
}

}  // namespace

ULONG QvSKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput, ULONG ulInputLen,
                                  BYTE* pbOutput, ULONG* pulOutputLen)
{
    if (!pRSAPubKeyBlob) return SAR_INVALIDPARAMERR;
    bool done = false;
    const ULONG bits = pRSAPubKeyBlob->BitLen;
    if (u32 rc = RsaExtCheck(bits, pbInput, ulInputLen, pbOutput, pulOutputLen, &done); rc || done) return rc;
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    const u32 n = bits / 8;
    // The device is acquired and locked, but its slot plays no part in the arithmetic, which uses
    // only the caller's blob. QvRsaEnc is given no output capacity, so it depends on the length
    // check in RsaExtCheck.
    if (rc == 0)
        rc = QvRsaEnc(n, Right(pRSAPubKeyBlob->Modulus, 256, n), pRSAPubKeyBlob->PublicExponent, 4, pbInput,
                      pbOutput);
    if (rc == 0) *pulOutputLen = n;
    return SkfFinishCall("QvSKF_ExtRSAPubKeyOperation", rc, &lock);
}

ULONG QvSKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput, ULONG ulInputLen,
                                  BYTE* pbOutput, ULONG* pulOutputLen)
{
    if (!pRSAPriKeyBlob) return SAR_INVALIDPARAMERR;
    bool done = false;
    const ULONG bits = pRSAPriKeyBlob->BitLen;
    if (u32 rc = RsaExtCheck(bits, pbInput, ulInputLen, pbOutput, pulOutputLen, &done); rc || done) return rc;
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    // The CRT values are half the modulus length. For 1024 bits h is 64, so each one starts at
    // offset 64 of its 128-byte field. The operation is given these five values, not the modulus
    // or the private exponent.
    const u32 n = bits / 8, h = n / 2;
    const RSAPRIVATEKEYBLOB& b = *pRSAPriKeyBlob;
    if (rc == 0)
        rc = QvRsaDec(n, Right(b.Prime1, 128, h), Right(b.Prime2, 128, h), Right(b.Prime1Exponent, 128, h),
                      Right(b.Prime2Exponent, 128, h), Right(b.Coefficient, 128, h), pbInput, pbOutput);
    if (rc == 0) *pulOutputLen = n;
    return SkfFinishCall("QvSKF_ExtRSAPriKeyOperation", rc, &lock);
}

ULONG QvSKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob)
{
    if ((ulBitsLen != 1024 && ulBitsLen != 2048) || !pBlob) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    if (rc == 0) {
        RSAPRIVATEKEYBLOB& b = *pBlob;
        // The numbers are written right-aligned, so for a 1024-bit key the left half of each large
        // field must already be zero. The header fields are set after this for the same reason:
        // clearing later would lose them.
        memset(&b, 0, sizeof b);
        b.AlgID = SGD_RSA;
        b.BitLen = ulBitsLen;
        const u32 n = ulBitsLen / 8, h = n / 2;
        rc = QvRsaGen(ulBitsLen, Right(b.Modulus, 256, n), b.PublicExponent, Right(b.PrivateExponent, 256, n),
                      Right(b.Prime1, 128, h), Right(b.Prime2, 128, h), Right(b.Prime1Exponent, 128, h),
                      Right(b.Prime2Exponent, 128, h), Right(b.Coefficient, 128, h));
        // A failed generation leaves no part of a key behind.
        if (rc) QvMemSafeClear(&b, sizeof b);
    }
    return SkfFinishCall("QvSKF_GenExtRSAKey", rc, &lock);
}
