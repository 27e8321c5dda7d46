// Session keys: set in plain, imported wrapped under a container's key, made
// by the token and handed out wrapped under a caller's public key, or drawn
// on the host for export by handle; and their use for block ciphers and MACs.
// Keys live on the token and every cipher call is a Slot session-key
// operation, except on a file-based token, where an ECB key of the product's
// host-cipher algorithm encrypts on the host with a carry buffer in its
// record.  Host copies of key values and plain text are wiped after use.
#include "skf/SkfSessionKeys.h"

#include <cstring>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvSymm.h"
#include "slot/QvSgd.h"
#include "slot/QvSkfBlob.h"
#include "skf/SkfExports.h"
#include "skf/SkfFrame.h"
#include "skf/SkfKeys.h"
#include "skf/SkfModelHooks.h"
#include "skf/SkfObjects.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "slot/SlotSKey.h"

namespace {

// ---- the SGD algorithm table -------------------------------------------------------------------------

struct FamilyRow {
    u32 family;  // the SGD id with its low byte cleared
    u32 alg;     // QvSymmAlgId, which is also the Slot algorithm code
};
constexpr FamilyRow kFamilies[] = {
    {0x00000000, QV_SYMM_3DES_2KEY},  // ids 0x01-0xFF
    {SGD_SM1, QV_SYMM_SM1},
    {SGD_SSF33, QV_SYMM_SSF33},
    {SGD_SMS4, QV_SYMM_SM4},
    {SGD_QV_DES, QV_SYMM_DES},
    {SGD_QV_3DES_2KEY, QV_SYMM_3DES_2KEY},
    {SGD_QV_3DES_3KEY, QV_SYMM_3DES_3KEY},
    {SGD_QV_DES_F1, QV_SYMM_DES},
    {SGD_QV_3DES_3KEY_F2, QV_SYMM_3DES_3KEY},
};

struct ModeRow {
    u8 sgd;     // the id's low byte
    u32 slot;   // Slot mode code
    u32 crypt;  // the crypto layer's name of it
};
constexpr ModeRow kModes[] = {
    {SGD_ECB, kSkfSlotModeEcb, kSkfSlotModeEcb},
    {SGD_CBC, kSkfSlotModeCbc, kSkfSlotModeCbc},
    {SGD_CFB, kSkfSlotModeCfb, kSkfSlotModeCfb},
    {SGD_OFB, kSkfSlotModeOfb, kSkfSlotModeOfb},
    {SGD_MAC, kSkfSlotModeMac, 8},
};

// Splits an SGD id into its family and its low byte and needs a match for both; an SM4 CBC id,
// 0x402, gives family 0x400 and mode 0x02. An unknown half makes the whole id unsupported and
// leaves the outputs untouched.
u32 Lookup(u32 sgdId, u32* alg, const ModeRow** mode)
{
    const FamilyRow* f = nullptr;
    for (const FamilyRow& r : kFamilies)
        if (r.family == (sgdId & ~SGD_MODE_MASK)) f = &r;
    const ModeRow* m = nullptr;
    for (const ModeRow& r : kModes)
        if (r.sgd == (sgdId & 0xFF)) m = &r;
    if (!f || !m) return SAR_NOTSUPPORTYETERR;
    *alg = f->alg;
    *mode = m;
    return 0;
}

// ---- parameters of the Slot calls ------------------------------------------------------------------------

constexpr u32 kKindPlain = 1;
constexpr u32 kKindWrapped = 2;
constexpr u32 kSpecExchange = 1;
constexpr u32 kSpecNone = 0;
constexpr u32 kPlainMax = 256;    // what a container key unwraps at most
constexpr u32 kRsaExponentLen = 4;
constexpr u32 kMacFinalMax = 256;

BlkSKeyDescTag Desc(u32 kind, u32 keySpec, u32 alg, u32 mode)
{
    BlkSKeyDescTag d;
    memset(&d, 0, sizeof d);
    d.length = sizeof d;
    d.mode = kind;
    d.keySpec = keySpec;
    d.symmAlg = alg;
    memcpy(d.driverData, &mode, sizeof mode);  // the key's mode, after the five words the Slot layer reads
    return d;
}

// The operation parameters of a cipher or MAC: the IV bounded by the
// interface's 32-byte field, whatever length the caller claims.
u32 OpParam(u32 alg, u32 encrypt, u32 mode, u32 padding, const BLOCKCIPHERPARAM& p, BlkSymmParamTag* out)
{
    if (p.IVLen > kSkfMaxIvLen) return SAR_INVALIDPARAMERR;
    memset(out, 0, sizeof *out);
    out->symmAlg = alg;
    out->encrypt = encrypt;
    out->mode = mode;
    out->padding = padding;
    out->ivLen = p.IVLen;
    memcpy(out->iv, p.IV, p.IVLen);
    return 0;
}

// A heap buffer wiped and freed on every way out.
struct Secret {
    u8* p = nullptr;
    u32 n = 0;
    explicit Secret(u32 size)
    {
        if (size && QvMemAlloc(reinterpret_cast<void**>(&p), nullptr, size) == 0) n = size;
    }
    ~Secret()
    {
        if (p) QvMemSafeClear(p, n);
        QvMemFree(&p);
    }
    // A copy would free the same buffer twice.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
};

// ---- records -----------------------------------------------------------------------------------------------

// A key that only the host holds has no operation on the token.
u32 TokenKey(const BlkSkfKeyTag* k) { return k->slotKey ? 0 : SAR_NOTSUPPORTYETERR; }

// The other functions here that make keys leave hostCipher at 0, so their keys go to the token.
// CipherInit and CipherStep both ask this and must agree: init starts no token operation when such
// a key encrypts, so its data must not be sent to the token.
bool HostEcb(const BlkSkfKeyTag* k) { return k->hostCipher == 1 && k->slotMode == kSkfSlotModeEcb; }

// Inserts a key record and hands out its handle; a Slot key that cannot be
// kept is destroyed again.
u32 NewKey(BlkSkfKeyTag* rec, HANDLE* out)
{
    const u32 rc = SkfNewKeyHandle(rec);
    if (rc) {
        if (rec->slotKey) XSlotSKeyDestroy(rec->slotKey);
        return rc;
    }
    *out = SkfHandleOf(rec->handle);
    return 0;
}

// Ties the key to the device, application and container it was made under. A key set directly on a
// device skips this and keeps 0 for the last two.
void FromCnt(const BlkSkfCntTag& c, BlkSkfKeyTag* rec)
{
    rec->devHandle = c.devHandle;
    rec->appHandle = c.appHandle;
    rec->cntHandle = c.handle;
    rec->slotId = c.slotId;
}

// ---- the host cipher -----------------------------------------------------------------------------------------

u32 HostBlock(const BlkSkfKeyTag* k, u32* alg, u32* b)
{
    if (SkfCheckSymmAlgId(k->slotAlg, alg) != 0) return SAR_NOTSUPPORTYETERR;
    return SkfSymmBlock(*alg, b, nullptr);
}

// Streams ECB encryption: encrypts as many whole blocks as the carry and the new input make
// together and keeps the tail for the next call. With 16-byte blocks, 5 bytes carried and 30 bytes
// given, whole is 32: 11 bytes complete the first block, 16 are encrypted straight from the input
// and 3 are carried on.
u32 HostEncryptUpdate(BlkSkfKeyTag* k, const u8* in, u32 inLen, u8* out, ULONG* outLen)
{
    u32 alg = 0, b = 0;
    if (u32 rc = HostBlock(k, &alg, &b)) return rc;
    // The first test keeps b minus carryLen from wrapping below; the second keeps inLen plus
    // carryLen from overflowing.
    if (k->carryLen >= b || inLen > 0xFFFFFFFFu - b) return SAR_INVALIDPARAMERR;
    const u32 whole = (inLen + k->carryLen) / b * b;
    if (!out) {
        *outLen = whole;
        return 0;
    }
    // Refused before the carry is touched, so the caller can repeat the call with the same input
    // and more room.
    if (*outLen < whole) {
        *outLen = whole;
        return SAR_BUFFER_TOO_SMALL;
    }
    const u32 take = inLen < b - k->carryLen ? inLen : b - k->carryLen;
    memcpy(k->carry + k->carryLen, in, take);
    // Still short of a block: whole was 0, nothing is written, and the input waits in the carry.
    if (k->carryLen + take < b) {
        k->carryLen += take;
        *outLen = 0;
        return 0;
    }
    u32 n = b;
    if (u32 rc = QvSymmEncEcb(alg, k->key, k->carry, b, out, &n)) return rc;
    const u32 rest = inLen - take;
    const u32 direct = rest / b * b;
    u32 m = direct;
    if (direct) {
        if (u32 rc = QvSymmEncEcb(alg, k->key, in + take, direct, out + b, &m)) return rc;
    }
    // The old carry is now encrypted; the wipe removes its plain text before a shorter tail is
    // stored.
    QvMemSafeClear(k->carry, sizeof k->carry);
    k->carryLen = rest - direct;
    memcpy(k->carry, in + take + direct, k->carryLen);
    *outLen = b + direct;
    return 0;
}

// Ends a streamed host encryption by encrypting the carry. With padding there is always one block
// to write: for 16-byte blocks, 3 carried bytes get 13 bytes of value 13, and an empty carry
// becomes a full block of padding. Without padding only an empty carry is accepted, and the result
// has length 0.
u32 HostEncryptFinal(BlkSkfKeyTag* k, u8* out, ULONG* outLen)
{
    if (!outLen) return SAR_INDATALENERR;
    u32 alg = 0, b = 0;
    if (u32 rc = HostBlock(k, &alg, &b)) return rc;
    if (k->carryLen >= b) return SAR_INVALIDPARAMERR;
    u8 last[2 * 16];
    u32 lastLen = k->carryLen;
    if (k->padding) {
        lastLen = sizeof last;
        if (u32 rc = QvPadding(k->carry, k->carryLen, QV_PAD_PKCS5, b, last, &lastLen)) return rc;
    } else if (k->carryLen % b != 0) {
        return SAR_INDATALENERR;
    }
    u32 rc = 0;
    if (!out) {
        *outLen = lastLen;
    } else if (*outLen < lastLen) {
        *outLen = lastLen;
        rc = SAR_BUFFER_TOO_SMALL;
    } else {
        u32 n = lastLen;
        rc = lastLen ? QvSymmEncEcb(alg, k->key, last, lastLen, out, &n) : 0;
        if (rc == 0) {
            *outLen = lastLen;
            // The carry is dropped only after success; a size query or a short buffer leaves it
            // for the next try.
            QvMemSafeClear(k->carry, sizeof k->carry);
            k->carryLen = 0;
        }
    }
    QvMemSafeClear(last, sizeof last);
    return rc;
}

// One-shot ECB: whole blocks straight from the input, then, with padding, one last block from the
// remainder. For 20 bytes and 16-byte blocks that is 16 bytes plus a block of 4 data and 12
// padding bytes, 32 in all. The function does not report the length; CipherStep takes it from
// WholeSize, which has also checked the room for the whole blocks.
u32 HostEncrypt(const BlkSkfKeyTag* k, u32 alg, u32 b, const u8* in, u32 inLen, u8* out, u32 outLen)
{
    const u32 r = inLen % b;
    if (r != 0 && !k->padding) return SAR_INVALIDPARAMERR;
    const u32 whole = inLen - r;
    u32 n = whole;
    if (whole) {
        if (u32 rc = QvSymmEncEcb(alg, k->key, in, whole, out, &n)) return rc;
    }
    if (!k->padding) return 0;
    u8 last[2 * 16];
    u32 lastLen = sizeof last;
    u32 rc = QvPadding(in + whole, r, QV_PAD_PKCS5, b, last, &lastLen);
    // The sum cannot wrap, because WholeSize has capped inLen two blocks below the u32 limit.
    if (rc == 0 && whole + lastLen > outLen) rc = SAR_BUFFER_TOO_SMALL;
    u32 m = lastLen;
    if (rc == 0) rc = QvSymmEncEcb(alg, k->key, last, lastLen, out + whole, &m);
    QvMemSafeClear(last, sizeof last);
    return rc;
}

// Shared by both directions. It throws away whatever an earlier unfinished encryption left in the
// carry and records the padding choice, which the host functions read later. Encryption with a
// host ECB key needs no token operation, so only the IV length is checked; decryption with the
// same key goes on to start one.
u32 CipherInit(HANDLE hKey, const BLOCKCIPHERPARAM& p, u32 encrypt, u32* lock)
{
    if (p.PaddingType > 1) return SAR_INVALIDPARAMERR;
    BlkSkfKeyTag* k = nullptr;
    if (u32 rc = SkfAcquire(SkfHandleValue(hKey), &k, lock)) return rc;
    QvMemSafeClear(k->carry, sizeof k->carry);
    k->carryLen = 0;
    k->padding = p.PaddingType != 0 ? 1 : 0;
    if (encrypt && HostEcb(k)) return p.IVLen > kSkfMaxIvLen ? SAR_INVALIDPARAMERR : 0;
    // Keys from QvSKF_Ex_GenerateKey stop here, as they have no Slot key.
    if (u32 rc = TokenKey(k)) return rc;
    BlkSymmParamTag param;
    if (u32 rc = OpParam(k->slotAlg, encrypt, k->slotMode, k->padding, p, &param)) return rc;
    const u32 rc = XSlotSKeyOperationInit(k->slotKey, static_cast<const BlkSymmParamTag*>(&param));
    QvMemSafeClear(&param, sizeof param);
    return rc;
}

// Update into out, then the final step, whose result must fit in the room
// the update left.  The Slot layer asks room for the most a final can give
// (a block) even when nothing is left, so the final writes into scratch of
// that size first.
constexpr u32 kFinalScratch = 512;

u32 UpdateAndFinal(u64 slotKey, const u8* in, u32 inLen, u8* out, ULONG* outLen)
{
    const u32 room = *outLen;
    u32 n = room;
    if (u32 rc = XSlotSKeyOperationUpdate(slotKey, in, inLen, out, &n)) return rc;
    // Without this, room minus n below could wrap and let the copy run past out.
    if (n > room) return SAR_BUFFER_TOO_SMALL;
    u8 last[kFinalScratch];
    u32 m = sizeof last;
    u32 rc = XSlotSKeyOperationFinal(slotKey, last, &m);
    if (rc == 0 && m > room - n) rc = SAR_BUFFER_TOO_SMALL;
    if (rc == 0) {
        memcpy(out + n, last, m);
        *outLen = n + m;
    }
    QvMemSafeClear(last, sizeof last);
    return rc;
}

}  // namespace

// ---- the algorithm maps -------------------------------------------------------------------------------------

u32 SkfSymmAlgToSlot(u32 sgdId, u32* slotAlg, u32* slotMode)
{
    u32 alg = 0;
    const ModeRow* m = nullptr;
    if (u32 rc = Lookup(sgdId, &alg, &m)) return rc;
    if (slotAlg) *slotAlg = alg;
    if (slotMode) *slotMode = m->slot;
    return 0;
}

u32 SkfSymmAlgToInternal(u32 sgdId, u32* alg, u32* mode)
{
    u32 a = 0;
    const ModeRow* m = nullptr;
    if (u32 rc = Lookup(sgdId, &a, &m)) return rc;
    if (alg) *alg = a;
    if (mode) *mode = m->crypt;
    return 0;
}

// Block sizes above 16 are refused here, and the 32-byte scratch buffers of the host cipher rely
// on that limit; zero is refused because callers divide by the block size.
u32 SkfSymmBlock(u32 slotAlg, u32* blockLen, u32* keyLen)
{
    u32 b = 0, k = 0;
    if (QvSymmGetInfo(slotAlg, &b, &k) != 0 || b == 0 || b > 16) return SAR_NOTSUPPORTYETERR;
    if (blockLen) *blockLen = b;
    if (keyLen) *keyLen = k;
    return 0;
}

// ---- making session keys ---------------------------------------------------------------------------------

ULONG QvSKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey)
{
    static const char kName[] = "QvSKF_SetSymmKey";
    // pbKey comes without a length: the algorithm decides how many bytes are read, 16 for SM4, so
    // the caller must supply at least that many.
    if (!pbKey || !phKey) return SAR_INVALIDPARAMERR;
    // From here each step runs only while rc is 0, so every path reaches the wipe and
    // SkfFinishCall, which is given the lock.
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    u32 family = 0;
    if (rc == 0) rc = SkfTokenFamily(dev->slotId, &family);
    BlkSkfKeyTag rec;
    memset(&rec, 0, sizeof rec);
    u32 internal = 0;
    if (rc == 0) rc = SkfSymmAlgToInternal(ulAlgID, &internal, nullptr);
    if (rc == 0) rc = SkfSymmBlock(internal, nullptr, &rec.keyLen);
    if (rc == 0 && rec.keyLen > sizeof rec.key) rc = SAR_INVALIDPARAMERR;
    if (rc == 0) rc = SkfSymmAlgToSlot(ulAlgID, &rec.slotAlg, &rec.slotMode);
    if (rc == 0) {
        rec.devHandle = dev->handle;
        rec.slotId = dev->slotId;
        // The value stays in the record on each kind of token, which is what lets the by-handle
        // exports wrap it later.
        memcpy(rec.key, pbKey, rec.keyLen);
        const BlkSkfHostCipherTag* host = SkfHostCipher();
        // Host encryption needs all four: a file-based token, the host-cipher algorithm, ECB mode
        // and the permission flag.
        rec.hostCipher = family == QV_TOKEN_TYPE_FAT && ulAlgID == host->softAlgId &&
                                 rec.slotMode == kSkfSlotModeEcb && host->softAlgAllowed == 1
                             ? 1
                             : 0;
        const BlkSKeyDescTag desc = Desc(kKindPlain, kSpecNone, rec.slotAlg, rec.slotMode);
        // Imported even when the host encrypts, because decryption uses the Slot key.
        rc = XSlotSKeyImport(dev->slotId, &desc, static_cast<const u8*>(rec.key), rec.keyLen, &rec.slotKey);
    }
    if (rc == 0) rc = NewKey(&rec, phKey);
    // Wiped last, since NewKey still reads the record.
    QvMemSafeClear(&rec, sizeof rec);
    return SkfFinishCall(kName, rc, &lock);
}

// Turns a key wrapped for the container's exchange key pair into a token session key. The hooks
// first adjust the description and bring the wrapped bytes into the token's form; for a file-based
// token the key is then also decrypted into the host's record; last the wrapped bytes are imported
// and the handle is made.
ULONG QvSKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                             HANDLE* phKey)
{
    static const char kName[] = "QvSKF_ImportSessionKey";
    if (!pbWrapedData || ulWrapedLen == 0 || !phKey) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (rc == 0) rc = XSlotCntGetInfo(cnt->slotCntId, &info);
    BlkSkfKeyTag rec;
    memset(&rec, 0, sizeof rec);
    if (rc == 0) rc = SkfSymmAlgToSlot(ulAlgId, &rec.slotAlg, &rec.slotMode);
    BlkSKeyDescTag desc = Desc(kKindWrapped, kSpecExchange, rec.slotAlg, rec.slotMode);
    const BlkSkfModelHooksTag* hooks = SkfModelHooks();
    // Runs before desc is used, because it may change the description, including the kind tested
    // further down.
    if (rc == 0 && hooks->pfnPrepareSessionKey)
        rc = hooks->pfnPrepareSessionKey(cnt->slotId, cnt->slotAppId, cnt->slotCntId, &desc);
    // Unlike the hook above, this one is required, because nothing else here produces the bytes to
    // import.
    if (rc == 0 && !hooks->pfnPrepareWrappedKey) rc = QV_ERR_INVALID_DATA;
    u8* wrapped = nullptr;
    u32 wrappedLen = 0;
    if (rc == 0)
        rc = hooks->pfnPrepareWrappedKey(cnt->slotId, cnt->slotAppId, cnt->slotCntId,
                                         static_cast<const BlkSKeyDescTag*>(&desc),
                                         static_cast<const u8*>(pbWrapedData), static_cast<u32>(ulWrapedLen),
                                         &wrapped, &wrappedLen);
    Secret plain(kPlainMax);
    u32 family = 0;
    if (rc == 0 && desc.mode == kKindWrapped) rc = SkfTokenFamily(cnt->slotId, &family);
    if (rc == 0 && desc.mode == kKindWrapped && family == QV_TOKEN_TYPE_FAT) {
        // A file-based token cannot give the value out later: the host keeps it.
        if (!plain.p) rc = SAR_MEMORYERR;
        // The decryption just below uses the container's private key, so the PIN check has to pass
        // first.
        if (rc == 0) rc = SkfCheckPrivKeyUse(cnt->slotId, cnt->slotAppId, kSkfUseDecrypt);
        u32 n = plain.n;
        if (rc == 0)
            rc = XSlotCntDec(cnt->slotCntId, kSpecExchange, 1u, static_cast<const u8*>(wrapped), wrappedLen, plain.p,
                             &n);
        // What the unwrapping gave must fit the record before it is copied.
        if (rc == 0 && n > sizeof rec.key) rc = SAR_INVALIDPARAMERR;
        if (rc == 0) {
            memcpy(rec.key, plain.p, n);
            rec.keyLen = n;
        }
    }
    if (rc == 0) {
        FromCnt(*cnt, &rec);
        // The import also works under the container's key, so the check is made for tokens that
        // skipped the branch above; a file-based token passes it twice.
        rc = SkfCheckPrivKeyUse(cnt->slotId, cnt->slotAppId, kSkfUseDecrypt);
    }
    if (rc == 0)
        rc = XSlotSKeyImport(cnt->slotCntId, static_cast<const BlkSKeyDescTag*>(&desc),
                             static_cast<const u8*>(wrapped), wrappedLen, &rec.slotKey);
    if (rc == 0) rc = NewKey(&rec, phKey);
    // The buffer made by the hook belongs to this call and is released on success and failure
    // alike.
    if (wrapped) {
        QvMemSafeClear(wrapped, wrappedLen);
        QvMemFree(&wrapped);
    }
    QvMemSafeClear(&rec, sizeof rec);
    QvMemSafeClear(&desc, sizeof desc);
    return SkfFinishCall(kName, rc, &lock);
}

// The token makes the key, returns it wrapped under the caller's RSA key in pbData and keeps it as
// a Slot key. The value is not put in the host's record, so keyLen stays 0 and the by-handle
// exports refuse such a key.
ULONG QvSKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                ULONG* pulDataLen, HANDLE* phSessionKey)
{
    static const char kName[] = "QvSKF_RSAExportSessionKey";
    // There is no size query: the buffer must be there and hold a full modulus, 256 bytes for a
    // 2048-bit key. The null tests stand first because the last test reads through two of the
    // pointers.
    if (!pPubKey || !pbData || !pulDataLen || !phSessionKey || *pulDataLen < pPubKey->BitLen / 8)
        return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    BlkSkfKeyTag rec;
    memset(&rec, 0, sizeof rec);
    if (rc == 0) rc = SkfSymmAlgToSlot(ulAlgId, &rec.slotAlg, &rec.slotMode);
    BlkAsymKeyTag* key = nullptr;
    if (rc == 0 && QvMemAlloc(reinterpret_cast<void**>(&key), nullptr, sizeof *key) != 0) rc = SAR_MEMORYERR;
    if (rc == 0) rc = SkfBlobToKey(pPubKey, SGD_RSA, 0, key);
    if (rc == 0)
        rc = XSlotSKeyCreate(cnt->slotCntId, rec.slotAlg, rec.slotMode, static_cast<const BlkAsymKeyTag*>(key),
                             static_cast<u8*>(pbData), static_cast<u32*>(pulDataLen), &rec.slotKey);
    if (rc == 0) {
        FromCnt(*cnt, &rec);
        rc = NewKey(&rec, phSessionKey);
    }
    QvMemFree(&key);
    return SkfFinishCall(kName, rc, &lock);
}

// The SM2 counterpart of QvSKF_RSAExportSessionKey: the token answers in raw form, which is then
// rewritten as the caller's blob. Here the handle is checked before the other arguments, so a bad
// handle is reported ahead of a null pointer.
ULONG QvSKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData,
                                HANDLE* phSessionKey)
{
    static const char kName[] = "QvSKF_ECCExportSessionKey";
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    if (rc == 0 && (!pPubKey || !pData || !phSessionKey)) rc = SAR_INVALIDPARAMERR;
    BlkSkfKeyTag rec;
    memset(&rec, 0, sizeof rec);
    if (rc == 0) rc = SkfSymmAlgToSlot(ulAlgId, &rec.slotAlg, &rec.slotMode);
    u32 keyLen = 0;
    if (rc == 0) rc = SkfSymmBlock(rec.slotAlg, nullptr, &keyLen);
    BlkAsymKeyTag* key = nullptr;
    if (rc == 0 && QvMemAlloc(reinterpret_cast<void**>(&key), nullptr, sizeof *key) != 0) rc = SAR_MEMORYERR;
    if (rc == 0) rc = SkfBlobToKey(pPubKey, SGD_SM2, 0, key);
    // Room for the wrapped key plus the fixed parts of the blob.
    Secret raw(keyLen + sizeof(ECCCIPHERBLOB));
    if (rc == 0 && !raw.p) rc = SAR_MEMORYERR;
    u32 rawLen = raw.n;
    if (rc == 0)
        rc = XSlotSKeyCreate(cnt->slotCntId, rec.slotAlg, rec.slotMode, static_cast<const BlkAsymKeyTag*>(key), raw.p,
                             &rawLen, &rec.slotKey);
    if (rc == 0) {
        FromCnt(*cnt, &rec);
        // NewKey destroys the Slot key itself when it fails; if the conversion fails NewKey is
        // never called, so the key is destroyed here.
        rc = SkfRawEccCipherToBlob(raw.p, rawLen, reinterpret_cast<BlkSkfEccCipherTag*>(pData));
        if (rc == 0)
            rc = NewKey(&rec, phSessionKey);
        else
            XSlotSKeyDestroy(rec.slotKey);
    }
    QvMemFree(&key);
    return SkfFinishCall(kName, rc, &lock);
}

// Makes a handle for a session key that the Slot layer finds by the description, which the
// optional hook may change first. No value reaches the record, so keyLen stays 0 and the key
// cannot be exported by handle.
ULONG QvSKF_Ex_GetSessionKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE* phKey)
{
    static const char kName[] = "QvSKF_Ex_GetSessionKey";
    if (!phKey) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    BlkSkfKeyTag rec;
    memset(&rec, 0, sizeof rec);
    if (rc == 0) rc = SkfSymmAlgToSlot(ulAlgId, &rec.slotAlg, &rec.slotMode);
    BlkSKeyDescTag desc = Desc(kKindWrapped, kSpecExchange, rec.slotAlg, rec.slotMode);
    const auto prepare = SkfModelHooks()->pfnPrepareSessionKey;
    if (rc == 0 && prepare) rc = prepare(cnt->slotId, cnt->slotAppId, cnt->slotCntId, &desc);
    if (rc == 0) rc = XSlotSKeyFind(cnt->slotCntId, static_cast<const BlkSKeyDescTag*>(&desc), &rec.slotKey);
    if (rc == 0) {
        FromCnt(*cnt, &rec);
        rc = NewKey(&rec, phKey);
    }
    return SkfFinishCall(kName, rc, &lock);
}

// Makes a key with no Slot key behind it: the record holds only the value. TokenKey therefore
// refuses it for ciphers and MACs, and what remains is to wrap it with the two by-handle exports.
ULONG QvSKF_Ex_GenerateKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE* phKey)
{
    static const char kName[] = "QvSKF_Ex_GenerateKey";
    if (!phKey) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    BlkSkfKeyTag rec;
    memset(&rec, 0, sizeof rec);
    u32 internal = 0;
    if (rc == 0) rc = SkfSymmAlgToInternal(ulAlgId, &internal, nullptr);
    if (rc == 0) rc = SkfSymmBlock(internal, nullptr, &rec.keyLen);
    if (rc == 0 && rec.keyLen > sizeof rec.key) rc = SAR_INVALIDPARAMERR;
    if (rc == 0) rc = SkfSymmAlgToSlot(ulAlgId, &rec.slotAlg, &rec.slotMode);
    if (rc == 0) {
        // Held by the host only, for export by handle; no Slot key.
        QvGetRand(rec.key, rec.keyLen);
        FromCnt(*cnt, &rec);
        rc = NewKey(&rec, phKey);
    }
    QvMemSafeClear(&rec, sizeof rec);
    return SkfFinishCall(kName, rc, &lock);
}

// Pads the record's key value to the modulus size and encrypts it on the host with the caller's
// public key. It needs a key whose value the host holds: from QvSKF_SetSymmKey, from
// QvSKF_Ex_GenerateKey, or imported on a file-based token.
ULONG QvSKF_Ex_RSAExportSessionKeyByHandle(HANDLE hKey, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen)
{
    static const char kName[] = "QvSKF_Ex_RSAExportSessionKeyByHandle";
    if (!pPubKey || (pPubKey->BitLen != 1024 && pPubKey->BitLen != 2048) || !pulDataLen) return SAR_INVALIDPARAMERR;
    const u32 modLen = pPubKey->BitLen / 8;
    // Answered from the public key alone; the handle is not looked at for a size query.
    if (!pbData) {
        *pulDataLen = modLen;
        return SAR_OK;
    }
    if (*pulDataLen < modLen) return SAR_BUFFER_TOO_SMALL;
    u32 lock = 0;
    BlkSkfKeyTag* k = nullptr;
    u32 rc = SkfAcquire(SkfHandleValue(hKey), &k, &lock);
    // A key the host does not hold has no value to wrap.
    if (rc == 0 && k->keyLen == 0) rc = SAR_NOTSUPPORTYETERR;
    Secret block(modLen);
    if (rc == 0 && !block.p) rc = SAR_MEMORYERR;
    u32 n = modLen;
    // PKCS 1 type 2 fills the block: for a 16-byte key and a 1024-bit modulus, 3 fixed bytes, 109
    // random ones and the key make 128. The modulus is then read from the end of its field, where
    // a shorter one is right-aligned.
    if (rc == 0) rc = QvPadding(k->key, k->keyLen, QV_PAD_PKCS1_TYPE2, modLen, block.p, &n);
    if (rc == 0)
        rc = QvRsaEnc(modLen, pPubKey->Modulus + sizeof pPubKey->Modulus - modLen, pPubKey->PublicExponent,
                      kRsaExponentLen, block.p, pbData);
    if (rc == 0) *pulDataLen = modLen;
    return SkfFinishCall(kName, rc, &lock);
}

// The SM2 form of the export by handle. It leaves the encryption to QvSKF_ExtECCEncrypt on the
// key's device, and makes that call before SkfFinishCall is given the lock.
ULONG QvSKF_Ex_ECCExportSessionKeyByHandle(HANDLE hKey, ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData)
{
    static const char kName[] = "QvSKF_Ex_ECCExportSessionKeyByHandle";
    if (!pPubKey || !pData || pPubKey->BitLen != 256) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfKeyTag* k = nullptr;
    u32 rc = SkfAcquire(SkfHandleValue(hKey), &k, &lock);
    if (rc == 0 && k->keyLen == 0) rc = SAR_NOTSUPPORTYETERR;
    if (rc == 0) {
        // As large as the record's field, and the functions that fill keyLen refuse longer keys,
        // so the copy fits. It is wiped whatever the encryption returned.
        u8 value[sizeof k->key];
        memcpy(value, k->key, k->keyLen);
        rc = QvSKF_ExtECCEncrypt(SkfHandleOf(k->devHandle), pPubKey, value, k->keyLen, pData);
        QvMemSafeClear(value, sizeof value);
    }
    return SkfFinishCall(kName, rc, &lock);
}

// ---- encryption and decryption -------------------------------------------------------------------
//
// One cipher step serves both directions.  What differs between them:
//  - encryption with an ECB key of the product's host-cipher algorithm on a
//    file-based token runs on the host (init, one-shot, update, final);
//    decryption always runs on the token;
//  - the one-shot size: encryption knows its output (whole blocks, one block
//    more for padding of a whole input), answers a size query with it and
//    refuses less room before any work; decryption answers the input length
//    (the most it can give) and leaves the room to the token;
//  - the one-shot's algorithm check: an algorithm without a block size is
//    SAR_NOTSUPPORTYETERR for encryption, the crypto layer's code for
//    decryption;
//  - argument checks: decryption checks the update's arguments and the
//    final's length before the handle; encryption checks the update's after
//    it, and its final on the host answers a missing length with
//    SAR_INDATALENERR.

namespace {

enum class CipherStage { kWhole, kUpdate, kFinal };

// The one-shot's size rule; *answered when the call ends with it (a size
// query, or too little room).
u32 WholeSize(const BlkSkfKeyTag* k, u32 encrypt, u32 inLen, const u8* out, ULONG* outLen, u32* need,
              bool* answered)
{
    *answered = false;
    if (!encrypt) {
        if (u32 rc = QvSymmGetInfo(k->slotAlg, nullptr, nullptr)) return rc;
        if (out) return 0;
        *outLen = inLen;
        *answered = true;
        return 0;
    }
    u32 alg = 0, b = 0;
    if (u32 rc = HostBlock(k, &alg, &b)) return rc;
    // Keeps the rounding and the extra padding block below within a u32.
    if (inLen > 0xFFFFFFFFu - 2 * b) return SAR_INVALIDPARAMERR;
    // With 16-byte blocks and padding, 20 bytes need 32, 32 need 48 and an empty input needs 16;
    // without padding, 32 bytes need 32.
    const u32 r = inLen % b;
    *need = (inLen + b - 1) / b * b + (k->padding && r == 0 ? b : 0);
    // need is computed for token keys too, so both paths refuse a short buffer before any data is
    // processed.
    if (out && *outLen >= *need) return 0;
    *answered = true;
    const bool query = !out;
    *outLen = *need;
    return query ? 0 : SAR_BUFFER_TOO_SMALL;
}

// Finds the key, settles the size for a one-shot, then sends the work to the host cipher or the
// token. The padding and, for the token, the running operation come from the last init call on
// this key, so init has to come first.
u32 CipherStep(HANDLE hKey, u32 encrypt, CipherStage stage, const u8* in, u32 inLen, u8* out, ULONG* outLen,
               u32* lock)
{
    BlkSkfKeyTag* k = nullptr;
    if (u32 rc = SkfAcquire(SkfHandleValue(hKey), &k, lock)) return rc;
    if (stage == CipherStage::kUpdate && (!in || !outLen)) return SAR_INVALIDPARAMERR;
    u32 need = 0;
    if (stage == CipherStage::kWhole) {
        bool answered = false;
        if (u32 rc = WholeSize(k, encrypt, inLen, out, outLen, &need, &answered)) return rc;
        if (answered) return 0;
    }
    if (encrypt && HostEcb(k)) {
        if (stage == CipherStage::kUpdate) return HostEncryptUpdate(k, in, inLen, out, outLen);
        if (stage == CipherStage::kFinal) return HostEncryptFinal(k, out, outLen);
        u32 alg = 0, b = 0;
        if (u32 rc = HostBlock(k, &alg, &b)) return rc;
        // An input with a remainder and no padding is refused here, so after success need is the
        // exact length.
        if (u32 rc = HostEncrypt(k, alg, b, in, inLen, out, *outLen)) return rc;
        *outLen = need;
        return 0;
    }
    if (u32 rc = TokenKey(k)) return rc;
    switch (stage) {
    case CipherStage::kWhole: return UpdateAndFinal(k->slotKey, in, inLen, out, outLen);
    // The casts compile only while ULONG and u32 are the same type.
    case CipherStage::kUpdate: return XSlotSKeyOperationUpdate(k->slotKey, in, inLen, out, static_cast<u32*>(outLen));
    case CipherStage::kFinal: return XSlotSKeyOperationFinal(k->slotKey, out, static_cast<u32*>(outLen));
    }
    return SAR_INVALIDPARAMERR;
}

// Every encrypt and decrypt entry point but the inits comes through here. lock is filled by the
// acquire in CipherStep and handed to SkfFinishCall on failure as well as on success, so nothing
// in between may return early.
ULONG CipherCall(const char* name, HANDLE hKey, u32 encrypt, CipherStage stage, const BYTE* in, ULONG inLen,
                 BYTE* out, ULONG* outLen)
{
    u32 lock = 0;
    const u32 rc = CipherStep(hKey, encrypt, stage, in, inLen, out, outLen, &lock);
    return SkfFinishCall(name, rc, &lock);
}

}  // namespace

ULONG QvSKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam)
{
    u32 lock = 0;
    const u32 rc = CipherInit(hKey, EncryptParam, 1, &lock);
    return SkfFinishCall("QvSKF_EncryptInit", rc, &lock);
}

ULONG QvSKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen)
{
    if (!pbData || !pulEncryptedLen) return SAR_INVALIDPARAMERR;
    return CipherCall("QvSKF_Encrypt", hKey, 1, CipherStage::kWhole, pbData, ulDataLen, pbEncryptedData,
                      pulEncryptedLen);
}

ULONG QvSKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen)
{
    // Null arguments are left to CipherStep, so an invalid handle is reported first.
    return CipherCall("QvSKF_EncryptUpdate", hKey, 1, CipherStage::kUpdate, pbData, ulDataLen, pbEncryptedData,
                      pulEncryptedLen);
}

ULONG QvSKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen)
{
    // No input at this stage; what is left is in the carry or in the token's operation.
    return CipherCall("QvSKF_EncryptFinal", hKey, 1, CipherStage::kFinal, nullptr, 0, pbEncryptedData,
                      pulEncryptedDataLen);
}

ULONG QvSKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam)
{
    u32 lock = 0;
    const u32 rc = CipherInit(hKey, DecryptParam, 0, &lock);
    return SkfFinishCall("QvSKF_DecryptInit", rc, &lock);
}

ULONG QvSKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen)
{
    // pbData may be null for a size query; pulDataLen is needed even then, since it carries the
    // answer.
    if (!pbEncryptedData || !pulDataLen) return SAR_INVALIDPARAMERR;
    return CipherCall("QvSKF_Decrypt", hKey, 0, CipherStage::kWhole, pbEncryptedData, ulEncryptedLen, pbData,
                      pulDataLen);
}

ULONG QvSKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen)
{
    if (!pbEncryptedData || !pulDataLen) return SAR_INVALIDPARAMERR;
    return CipherCall("QvSKF_DecryptUpdate", hKey, 0, CipherStage::kUpdate, pbEncryptedData, ulEncryptedLen, pbData,
                      pulDataLen);
}

ULONG QvSKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen)
{
    if (!pulDecryptedDataLen) return SAR_INVALIDPARAMERR;
    return CipherCall("QvSKF_DecryptFinal", hKey, 0, CipherStage::kFinal, nullptr, 0, pbDecryptedData,
                      pulDecryptedDataLen);
}

// ---- MACs -----------------------------------------------------------------------------------------------------

ULONG QvSKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac)
{
    static const char kName[] = "QvSKF_MacInit";
    if (!phMac || !pMacParam) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfKeyTag* k = nullptr;
    u32 rc = SkfAcquire(SkfHandleValue(hKey), &k, &lock);
    // A key of another mode is accepted on tokens that are not GM, as the operation below asks for
    // MAC mode whatever the key's own mode is.
    if (rc == 0 && k->slotMode != kSkfSlotModeMac) {
        // A GM token computes MACs only with keys made for them.
        u32 family = 0;
        rc = SkfTokenFamily(k->slotId, &family);
        if (rc == 0 && family == QV_TOKEN_TYPE_GM) rc = SAR_NOTSUPPORTYETERR;
    }
    if (rc == 0) rc = TokenKey(k);
    BlkSymmParamTag param;
    if (rc == 0) rc = OpParam(k->slotAlg, 1, kSkfSlotModeMac, 0, *pMacParam, &param);
    if (rc == 0) rc = XSlotSKeyOperationInit(k->slotKey, static_cast<const BlkSymmParamTag*>(&param));
    if (rc == 0) {
        // The record remembers the key's handle and Slot key. Later MAC calls pass only that Slot
        // key to the Slot layer, so the progress of the MAC is kept there and not in this record.
        BlkSkfMacTag mac;
        memset(&mac, 0, sizeof mac);
        mac.keyHandle = k->handle;
        mac.devHandle = k->devHandle;
        mac.appHandle = k->appHandle;
        mac.cntHandle = k->cntHandle;
        mac.slotId = k->slotId;
        mac.slotKey = k->slotKey;
        rc = SkfNewMacHandle(&mac);
        if (rc == 0) *phMac = SkfHandleOf(mac.handle);
    }
    return SkfFinishCall(kName, rc, &lock);
}

namespace {

// An update of a MAC, given room for all it may write (the token's drivers
// differ: some hand back the chained blocks).
u32 MacUpdate(u64 slotKey, u32 b, const u8* in, u32 inLen)
{
    if (inLen > 0xFFFFFFFFu - 2 * b) return SAR_INVALIDPARAMERR;
    // Never a zero size, as b is at least 1, so an empty input still gets a buffer. What the token
    // writes is not handed to the caller; it is wiped with the buffer.
    Secret scratch(inLen + 2 * b);
    if (!scratch.p) return SAR_MEMORYERR;
    u32 n = scratch.n;
    return XSlotSKeyOperationUpdate(slotKey, in, inLen, scratch.p, &n);
}

// Reaches the key through the handle kept in the MAC record to learn the block size; MacUpdate
// sizes its scratch with it and QvSKF_Mac answers size queries with it.
u32 MacBlock(u64 keyHandle, u32* lock, u32* b)
{
    BlkSkfKeyTag* k = nullptr;
    if (u32 rc = SkfAcquire(keyHandle, &k, lock)) return rc;
    u32 alg = 0;
    if (SkfCheckSymmAlgId(k->slotAlg, &alg) != 0) return SAR_NOTSUPPORTYETERR;
    return SkfSymmBlock(alg, b, nullptr);
}

}  // namespace

// One-shot MAC: an update and the final in one call. It continues the operation begun by
// QvSKF_MacInit and does not start one itself, so data given before through QvSKF_MacUpdate counts
// too.
ULONG QvSKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen)
{
    static const char kName[] = "QvSKF_Mac";
    if (!pulMacLen || !pbData) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfMacTag* m = nullptr;
    u32 rc = SkfAcquire(SkfHandleValue(hMac), &m, &lock);
    u32 b = 0;
    if (rc == 0) rc = MacBlock(m->keyHandle, &lock, &b);
    // A size query answers one block and leaves the operation as it was. pbData has to be given
    // even here.
    if (rc == 0 && !pbMacData) {
        *pulMacLen = b;
    } else if (rc == 0) {
        rc = MacUpdate(m->slotKey, b, pbData, ulDataLen);
        u8 out[kMacFinalMax];
        u32 n = sizeof out;
        if (rc == 0) rc = XSlotSKeyOperationFinal(m->slotKey, out, &n);
        if (rc == 0) rc = QvGetReturnData(out, n, pbMacData, pulMacLen);
    }
    return SkfFinishCall(kName, rc, &lock);
}

ULONG QvSKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen)
{
    if (!pbData) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfMacTag* m = nullptr;
    u32 rc = SkfAcquire(SkfHandleValue(hMac), &m, &lock);
    u32 b = 0;
    if (rc == 0) rc = MacBlock(m->keyHandle, &lock, &b);
    if (rc == 0) rc = MacUpdate(m->slotKey, b, pbData, ulDataLen);
    return SkfFinishCall("QvSKF_MacUpdate", rc, &lock);
}

// Passes the caller's buffer straight on, so the Slot layer decides what a short length or a null
// pointer means.
ULONG QvSKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen)
{
    if (!pulMacDataLen) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfMacTag* m = nullptr;
    u32 rc = SkfAcquire(SkfHandleValue(hMac), &m, &lock);
    if (rc == 0)
        rc = XSlotSKeyOperationFinal(m->slotKey, static_cast<u8*>(pbMacData), static_cast<u32*>(pulMacDataLen));
    return SkfFinishCall("QvSKF_MacFinal", rc, &lock);
}
