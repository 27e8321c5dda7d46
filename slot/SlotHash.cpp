// Hash handles and signing: the hash-then-sign engine of the library.
//
// A hash handle lives in the slot context's list and hashes on the host (or,
// for the algorithm codes 1 to 6, on the token in whole blocks).  It keeps a
// copy of every byte hashed, so that when a signature is asked for the
// product's hook can describe the data (for example the display text of an
// XML transaction) and the Slot layer can decide how much the host hashes
// and what the token signs: a plain digest, or the data itself from an
// intermediate hash state, with the SM2 Z value in front for SM2 keys.
#include <cstring>

#include "common/QvArray.h"
#include "common/QvCommon.h"
#include "common/QvList.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvDer.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "slot/QvDevPolicy.h"
#include "slot/QvDevSlot.h"
#include "slot/SlotApi.h"
#include "slot/SlotCtx.h"
#include "slot/SlotKeys.h"
#include "slot/SlotTokenInfo.h"
#include "slot/SlotModelHooks.h"
#include "slot/SlotPin.h"

namespace {

constexpr u32 kSignDataSize = 2152;  // the hook's record, with room to spare
static_assert(sizeof(BlkSignDataTag) <= kSignDataSize, "the sign-data record fits its buffer");

// Decides where a record's bytes are hashed: SlotHashData sends them to the token for these codes
// and to the host hash for other values. Code 6 and id 0x80000006 therefore name the same
// algorithm to HashIdOf, but the second one is hashed on the host.
bool IsTokenCode(u32 alg) { return alg >= 1 && alg <= 6; }
// The hash algorithm id of a record (codes 1..6 name 0x80000001..6).
u32 HashIdOf(u32 alg) { return IsTokenCode(alg) ? 0x80000000u | alg : alg; }
bool SpecOk(u32 spec) { return spec == 1 || spec == 2; }
u8 App(u32 h) { return static_cast<u8>(SlotHandleAppIndex(h)); }
u16 Cnt(u32 h) { return static_cast<u16>(SlotHandleContainerId(h)); }

// The slot's list, made on first use when attach left none, and always with
// this file's callbacks (the records are only understood here).
BlkListTag* HashList(BlkSlotCtxTag* ctx)
{
    // A null return means the list could not be made. The lookups report that as SLOT_ERR_RANGE,
    // the same as an unknown handle, while SlotHashInit reports QV_ERR_NO_MEMORY.
    if (ctx->hashHandles == nullptr &&
        QvListCreate(&ctx->hashHandles, SlotHashRecordCopy, SlotHashRecordFree, SlotHashRecordCompare) != 0)
        return nullptr;
    QvListSetCopyFunc(ctx->hashHandles, SlotHashRecordCopy);
    QvListSetFreeFunc(ctx->hashHandles, SlotHashRecordFree);
    QvListSetCompareFunc(ctx->hashHandles, SlotHashRecordCompare);
    return ctx->hashHandles;
}

// The context of a hash handle's slot and its record.
struct HashLookup {
    BlkSlotCtxTag* ctx = nullptr;
    BlkSlotHashTag* rec = nullptr;
    // Has to stay declared after ctx: members are initialised in declaration order, and the
    // acquire call that sets rc also writes ctx. Declared earlier, it would have its context
    // overwritten by ctx's own null initialiser.
    u32 rc;
    // The top byte of a handle is its slot, so 0x02000005 leads to slot 2. The search in that
    // slot's list then uses the whole handle as its key.
    explicit HashLookup(u32 handle) : rc(SlotCtxAcquire(handle >> 24, &ctx))
    {
        if (rc)
            return;
        BlkListTag* list = HashList(ctx);
        void* item = nullptr;
        u32 key = handle;
        if (list == nullptr || QvListFind(list, &key, &item) != 0 || item == nullptr)
            rc = SLOT_ERR_RANGE;
        else
            rec = static_cast<BlkSlotHashTag*>(item);
    }
    ~HashLookup() { SlotCtxRelease(ctx); }
    // A copy would release the same context a second time.
    HashLookup(const HashLookup&) = delete;
    HashLookup& operator=(const HashLookup&) = delete;
};

// A host hash released at scope end.
struct HostHash {
    QvHashHandle h = nullptr;
    ~HostHash()
    {
        if (h)
            QvHashRelease(h);
    }
};

// An all-zero description has to read as kSignDescNone, because PrepareSignData and
// SlotHashFinishForSign test for that type to learn whether a description must still be made.
void DescClear(BlkSignDescTag* d) { std::memset(d, 0, sizeof(*d)); }

// The plain form keeps the data and the Z flag; the token signs a digest.
void DescMakePlain(BlkSignDescTag* d)
{
    d->type = kSignDescPlain;
    d->charSet = kSignDescNoCharSet;
    d->displayText[0] = 0;
    // With the limit equal to the length, the test preHashLimit < dataLen in SlotHashFinishForSign
    // fails, which leads the data into the branch that produces a complete digest.
    d->preHashLimit = d->dataLen;
}

// Data kept by a record changed: a description settled over the old bytes
// would point into memory that is gone or describe a value no longer meant.
void DescForget(BlkSlotHashTag* rec)
{
    DescClear(&rec->desc);
    // Without this, SlotHashFinishForSign would return at once and the signature would cover the
    // value settled earlier.
    rec->signReady = 0;
}

// Clears the whole capacity, not just the bytes in use, before the memory goes back. The null left
// behind makes a second call harmless and tells PrepareSignData that just the digest is left to
// sign.
void KeptRelease(BlkSlotHashTag* rec)
{
    if (rec->kept) {
        QvMemSafeClear(rec->kept->data, rec->kept->capacity);
        QvArrayRelease(rec->kept);
        rec->kept = nullptr;
    }
}

// On-token hashing: whole blocks go to the token, the rest waits.
u32 TokenStep(BlkSlotCtxTag* ctx, BlkSlotHashTag* rec, const u8* data, u32 len, u32 final)
{
    // Codes 4 and 5 are SHA-384 and SHA-512, which work in 128-byte blocks; the other token codes
    // use 64.
    const u32 block = (rec->alg == 4 || rec->alg == 5) ? 128 : 64;
    const u32 total = rec->pendingLen + len;
    u8* joined = nullptr;
    const u8* bytes = data;
    // With nothing waiting, the caller's buffer is used directly. A joined copy is needed just
    // when waiting bytes and new bytes must reach the token as one run.
    if (rec->pendingLen != 0) {
        if (len == 0) {
            bytes = rec->pending;
        } else {
            if (QvMemAlloc(reinterpret_cast<void**>(&joined), nullptr, total) != 0 || joined == nullptr)
                return QV_ERR_NO_MEMORY;
            std::memcpy(joined, rec->pending, rec->pendingLen);
            std::memcpy(joined + rec->pendingLen, data, len);
            bytes = joined;
        }
    }
    u32 rc = 0;
    u32 outLen = sizeof(rec->value);
    if (!final) {
        // With a 64-byte block, 40 waiting bytes and 100 new ones make 140: 128 go to the token
        // and 12 wait. When the total is below one block, nothing is sent and the bytes just
        // accumulate.
        const u32 send = total - total % block;
        if (send != 0)
            rc = SlotOp(ctx->ops.HashUpdate, ctx->slotId, rec->alg, bytes, send, rec->value, &outLen);
        // After a failed update the waiting bytes and their count stay as they were.
        if (rc == 0) {
            const u32 rest = total - send;
            std::memmove(rec->pending, bytes + send, rest);
            rec->pendingLen = rest;
        }
    } else {
        // The last call carries everything left, whole blocks included, and the digest arrives in
        // rec->value. An empty message is sent as a null pointer with length 0.
        rc = SlotOp(ctx->ops.HashFinal, ctx->slotId, rec->alg, total ? bytes : nullptr, total, rec->value, &outLen);
        rec->pendingLen = 0;
        rec->finalSent = 1;
    }
    if (joined) {
        QvMemSafeClear(joined, total);
        QvMemFree(&joined);
    }
    return rc;
}

// Makes the description once from the kept bytes and returns early on later calls, until
// DescForget clears it. It does not require a finished hash, so SlotHashGetDataType can ask in the
// middle of hashing; data added afterwards discards the answer.
u32 PrepareSignData(u32 slot, BlkSlotHashTag* rec)
{
    BlkSignDescTag* d = &rec->desc;
    if (d->type != kSignDescNone)
        return 0;
    const u32 keptSize = rec->kept ? QvArrayGetSize(rec->kept) : 0;
    // Nothing is kept when the message was empty, when the copy was dropped for lack of memory, or
    // when SlotHashSetValue supplied the digest. The description then has null data and a zero Z
    // flag, so the digest is signed as it stands.
    if (keptSize == 0) {
        DescClear(d);
        d->type = kSignDescPlain;
        d->hashAlg = HashIdOf(rec->alg);
        d->charSet = kSignDescNoCharSet;
        d->hashedCount = kSignDescNoCount;
        return 0;
    }
    const BlkSlotModelHooksTag* hooks = SlotModelHooks();
    if (hooks->pfnParseSignData == nullptr)
        return QV_ERR_INVALID_DATA;
    const u8* kept = QvArrayGetData(rec->kept);
    alignas(8) u8 raw[kSignDataSize];
    // Fields the hook leaves alone then read as zero or empty text instead of stack contents.
    std::memset(raw, 0, sizeof(raw));
    auto* sd = reinterpret_cast<BlkSignDataTag*>(raw);
    if (u32 rc = hooks->pfnParseSignData(slot, HashIdOf(rec->alg), kept, keptSize, sd))
        return rc;
    // The description may only point into the kept bytes it was made from.
    if (sd->data != nullptr &&
        (sd->data < kept || sd->data > kept + keptSize || sd->dataLen > keptSize - static_cast<u32>(sd->data - kept)))
        return QV_ERR_INVALID_DATA;
    // A length without data must be refused here, because SlotHashFinishForSign hashes d->data for
    // an SM2 key whenever dataLen is not zero.
    if (sd->data == nullptr && sd->dataLen != 0)
        return QV_ERR_INVALID_DATA;
    DescClear(d);
    d->type = sd->kind;
    d->hashAlg = sd->hashId;
    d->charSet = sd->xmlEncoding;
    d->sm2ZFlag = sd->sm2ZFlag;
    const u32 idLen = sd->signerIdLen < sizeof(d->userId) ? sd->signerIdLen : sizeof(d->userId);
    std::memcpy(d->userId, sd->signerId, idLen);
    d->userIdLen = idLen;
    d->data = sd->data;
    d->dataLen = sd->dataLen;
    d->preHashLimit = sd->preHashLimit;
    // Stops one short of the field's size, so a text without a terminator is cut and there is
    // still room for the NUL added below.
    const u32 textLen = static_cast<u32>(strnlen(sd->displayText, sizeof(sd->displayText) - 1));
    std::memcpy(d->displayText, sd->displayText, textLen);
    d->displayText[textLen] = 0;
    d->valueLen = 0;
    d->hashedCount = kSignDescNoCount;
    return 0;
}

// Feeds the SM2 Z value, a 32-byte SM3 digest over the signer id and the public key, into a hash.
// It must be called before any message byte, since the signed digest is taken over Z followed by
// the message.
u32 HashSm2Z(QvHashHandle hash, const char* id, u32 idLen, const BlkAsymKeyTag* key)
{
    u32 alg = 0;
    if (QvHashGetAlgId(hash, &alg) != 0 || alg != QV_HASH_SM3)
        return SLOT_ERR_PARAM;
    // QvSm2GetZa takes the id without a length, so it needs a terminated copy; ids longer than 64
    // bytes are cut.
    char idText[65];
    const u32 n = idLen < 64 ? idLen : 64;
    std::memcpy(idText, id, n);
    idText[n] = 0;
    u8 z[32];
    if (u32 rc = QvSm2GetZa(idText, key->sm2.x, key->sm2.y, z))
        return rc;
    return QvHashUpdate(hash, z, sizeof(z));
}

// Data that is one whole DER element is signed as a digest when the caller
// does not insist on the data form.
bool IsOneDerElement(const u8* data, u32 len)
{
    // 0x30 is the DER tag of a SEQUENCE.
    if (data == nullptr || len == 0 || data[0] != 0x30)
        return false;
    u16 tag = 0;
    u32 content = 0, head = 0;
    if (QvDerGetTagAndLen(data, len, &tag, &content, &head) != 0)
        return false;
    // The bytes 30 03 02 01 05 pass, with a head of 2 and a content of 3 making 5; one more byte
    // behind them would fail. The sum is 64 bits wide so that a huge encoded length cannot wrap
    // round to a match.
    return static_cast<u64>(head) + content == len;
}

}  // namespace

// ---- list callbacks -------------------------------------------------------------------

void* SlotHashRecordCopy(void* record)
{
    // The copy is shallow: it shares the hash and kept pointers with its source. The list's copy
    // becomes their owner, so the source must not release them once the record has been added.
    void* copy = nullptr;
    if (record == nullptr || QvMemAlloc(&copy, record, sizeof(BlkSlotHashTag)) != 0)
        return nullptr;
    return copy;
}

void SlotHashRecordFree(void* record)
{
    auto* rec = static_cast<BlkSlotHashTag*>(record);
    if (rec == nullptr)
        return;
    KeptRelease(rec);
    if (rec->hash)
        QvHashRelease(rec->hash);
    // Comes after the releases above, because it also wipes the pointers they need.
    QvMemSafeClear(rec, sizeof(*rec));
    QvMemFree(&rec);
}



// ---- settling what a signature covers ------------------------------------------------------

u32 SlotHashFinishForSign(u32 slot, BlkSlotHashTag* rec, const BlkAsymKeyTag* key, u32 mode, u32 flag)
{
    // Until the hash is finished, rec->value does not hold the final digest that the plain form
    // signs.
    if (!rec->finished)
        return SLOT_ERR_SIGNATURE;
    // A size query and the signing call after it share one settled description. Running the steps
    // below twice would move d->data forward again and skip bytes.
    if (rec->signReady)
        return 0;
    BlkSignDescTag* d = &rec->desc;
    if (d->type == kSignDescNone) {
        if (u32 rc = PrepareSignData(slot, rec))
            return rc;
    }
    // Bit 2 of the mode permits signing the data itself. Without it, the description is reduced to
    // a digest, whatever the hook made of the data.
    if ((mode & 2) == 0) {
        DescMakePlain(d);
    } else if (IsOneDerElement(d->data, d->dataLen) && flag == 0) {
        DescMakePlain(d);
    } else if (d->type == kSignDescAsGiven) {
        return SLOT_ERR_SIGNATURE;
    }

    u32 block = 0, midLen = 0, digestLen = 0;
    if (u32 rc = QvHashGetInfo(rec->hash, &block, &midLen, &digestLen))
        return rc;
    // The number of bytes that stand in front of the message: 32 for Z, or none.
    const u32 h = (key != nullptr && key->keyType == QV_ASYM_SM2 && d->sm2ZFlag == 1) ? 32 : 0;

    if (d->data != nullptr && d->preHashLimit < d->dataLen) {
        const u32 m = d->preHashLimit;
        // The host can hand over a state only after a whole block. With SM3, Z and a limit of 20
        // make 52, less than 64, so the token gets all the data, and the Z flag and user id stay
        // in the description for it.
        if (block == 0 || h + m < block) {
            d->hashedCount = kSignDescNoCount;  // the token hashes all of it
            d->preHashLimit = 0;
        } else {
            HostHash hh;
            if (u32 rc = QvHashInit(&hh.h, nullptr, d->hashAlg))
                return rc;
            if (h == 32) {
                if (u32 rc = HashSm2Z(hh.h, d->userId, d->userIdLen, key))
                    return rc;
            }
            // Rounds down to a block boundary, where the chaining value alone describes what was
            // hashed. With h = 32, m = 100 and a block of 64, covered is 128 and t is 96.
            const u32 covered = (h + m) - (h + m) % block;
            const u32 t = covered - h;
            if (u32 rc = QvHashUpdate(hh.h, d->data, t))
                return rc;
            u32 count = sizeof(d->value);
            if (u32 rc = QvHashGetMidValue(hh.h, d->value, &count))
                return rc;
            u32 stateLen = 0;
            QvHashGetInfo(hh.h, nullptr, &stateLen, nullptr);
            d->data += t;
            d->dataLen -= t;
            // The limit counts from the start of the data, which has just moved: in the example
            // above, 100 becomes 4.
            d->preHashLimit -= t;
            // Includes the 32 bytes of Z, as the hash's final padding encodes the length of
            // everything hashed, not just of the message.
            d->hashedCount = covered;
            d->valueLen = stateLen;  // the whole chaining value, which may exceed the digest
        }
    } else {
        // rec->value covers the message alone, so for SM2 the digest is computed afresh from the
        // kept bytes with Z in front. An empty message gives the digest of Z by itself.
        if (h == 32) {
            HostHash hh;
            if (u32 rc = QvHashInit(&hh.h, nullptr, d->hashAlg))
                return rc;
            if (u32 rc = HashSm2Z(hh.h, d->userId, d->userIdLen, key))
                return rc;
            if (d->dataLen != 0) {
                if (u32 rc = QvHashUpdate(hh.h, d->data, d->dataLen))
                    return rc;
            }
            u32 n = 0;
            QvHashGetInfo(hh.h, nullptr, nullptr, &n);
            if (u32 rc = QvHashFinal(hh.h, d->value))
                return rc;
            d->valueLen = n;
        } else {
            const u32 n = digestLen < sizeof(d->value) ? digestLen : sizeof(d->value);
            std::memcpy(d->value, rec->value, n);
            d->valueLen = n;
        }
        d->type = kSignDescPlain;
        d->charSet = kSignDescNoCharSet;
        // Z is already part of the value now, so the flag and the id must not ask for it again.
        d->sm2ZFlag = 0;
        std::memset(d->userId, 0, sizeof(d->userId));
        d->userIdLen = 0;
        d->displayText[0] = 0;
        d->hashedCount = kSignDescNoCount;
        // Null data is what makes SlotCntSignHash and SlotVerifySignHash2 pick the digest call
        // over the data call.
        d->data = nullptr;
        d->dataLen = 0;
        d->preHashLimit = 0;
    }
    rec->signReady = 1;
    return 0;
}

// The caller must already hold the context. The pointer returned belongs to the record and goes
// stale when more data is hashed, a value is set or the handle is released. A record that keeps
// nothing yields null and length 0.
u32 SlotHashKeptData(BlkSlotCtxTag* ctx, u32 hashHandle, const u8** data, u32* length)
{
    if (ctx == nullptr || data == nullptr || length == nullptr)
        return SLOT_ERR_PARAM;
    BlkListTag* list = HashList(ctx);
    void* item = nullptr;
    u32 key = hashHandle;
    if (list == nullptr || QvListFind(list, &key, &item) != 0 || item == nullptr)
        return SLOT_ERR_RANGE;
    const auto* rec = static_cast<const BlkSlotHashTag*>(item);
    *data = rec->kept ? static_cast<const u8*>(QvArrayGetData(rec->kept)) : nullptr;
    *length = rec->kept ? QvArrayGetSize(rec->kept) : 0;
    return 0;
}

extern "C" {

QV_EXPORT u32 SlotHashInit(u32 slot, u32 alg, u32* hashHandle)
{
    if (hashHandle == nullptr)
        return SLOT_ERR_PARAM;
    SlotCtxGuard g(slot);
    if (g.rc)
        return g.rc;
    BlkListTag* list = HashList(g.ctx);
    if (list == nullptr)
        return QV_ERR_NO_MEMORY;
    BlkSlotHashTag rec;
    std::memset(&rec, 0, sizeof(rec));
    u32 id = 0;
    if (u32 rc = QvListGenId(list, &id))
        return rc;
    // Token codes get a host hash as well, because SlotHashGetValue and SlotHashFinishForSign ask
    // it for the block and digest sizes.
    if (u32 rc = QvHashInit(&rec.hash, nullptr, HashIdOf(alg)))
        return rc;
    if (IsTokenCode(alg)) {
        u32 rc = SlotOp(g->ops.HashInit, slot, alg, 0u, 0u);
        if (rc) {
            QvHashRelease(rec.hash);
            return rc;
        }
    }
    if (QvArrayInit(&rec.kept) != 0)
        rec.kept = nullptr;  // signing then works from the digest only
    rec.alg = alg;
    // Slot 2 and id 5 give 0x02000005; the mask keeps the id out of the slot byte.
    rec.handle = (slot << 24) | (id & 0xFFFFFF);
    // On success the list's copy owns the hash and the kept array; on failure they still belong to
    // this function and are released here.
    if (u32 rc = QvListPrepend(list, &rec)) {
        KeptRelease(&rec);
        QvHashRelease(rec.hash);
        return rc;
    }
    *hashHandle = rec.handle;
    return 0;
}

QV_EXPORT u32 SlotHashData(u32 hashHandle, const u8* data, u32 len, u32 final)
{
    HashLookup l(hashHandle);
    if (l.rc)
        return l.rc;
    BlkSlotHashTag* rec = l.rec;
    if (rec->finished)
        return SLOT_ERR_HASH_FINISHED;
    if (len != 0) {
        if (data == nullptr)
            return SLOT_ERR_PARAM;
        u32 rc = IsTokenCode(rec->alg) ? TokenStep(l.ctx, rec, data, len, final) : QvHashUpdate(rec->hash, data, len);
        if (rc)
            return rc;
        // Bytes are kept only after they were hashed, so the copy does not run ahead of the
        // digest.
        if (rec->kept) {
            DescForget(rec);
            // An incomplete copy would describe less than the digest covers, so it is dropped
            // whole, later data is no longer kept, and signing uses the digest.
            if (QvArrayAppend(rec->kept, data, len) != 0)
                KeptRelease(rec);
        }
    }
    if (final) {
        if (IsTokenCode(rec->alg)) {
            // A final call that brought data has already closed the token's hash in the step
            // above; one without data must still send the waiting bytes.
            if (!rec->finalSent) {
                if (u32 rc = TokenStep(l.ctx, rec, nullptr, 0, 1))
                    return rc;
            }
            rec->finalSent = 1;
        } else {
            if (u32 rc = QvHashFinal(rec->hash, rec->value))
                return rc;
        }
        rec->finished = 1;
    }
    return 0;
}

QV_EXPORT u32 SlotHashGetValue(u32 hashHandle, u8* out, u32* len)
{
    HashLookup l(hashHandle);
    if (l.rc)
        return l.rc;
    if (len == nullptr)
        return SLOT_ERR_PARAM;
    BlkSlotHashTag* rec = l.rec;
    u32 n = 0;
    if (u32 rc = QvHashGetInfo(rec->hash, nullptr, nullptr, &n))
        return rc;
    if (n > sizeof(rec->value))
        n = sizeof(rec->value);
    // A null buffer asks for the size alone.
    if (out == nullptr) {
        *len = n;
        return 0;
    }
    if (*len < n) {
        *len = n;
        return SLOT_ERR_OUTPUT_SMALL;
    }
    if (!rec->finished) {
        u32 count = sizeof(rec->value);
        if (u32 rc = QvHashGetMidValue(rec->hash, rec->value, &count))
            return rc;
    }
    std::memcpy(out, rec->value, n);
    *len = n;
    return 0;
}

QV_EXPORT u32 SlotHashSetValue(u32 hashHandle, const u8* value)
{
    HashLookup l(hashHandle);
    if (l.rc)
        return l.rc;
    if (value == nullptr)
        return SLOT_ERR_PARAM;
    BlkSlotHashTag* rec = l.rec;
    // A raw value starts with its own length as four bytes in host order, followed by that many
    // bytes. For other algorithms the caller must supply a full digest, as no length is passed.
    if (rec->alg == QV_HASH_RAW) {
        u32 n;
        std::memcpy(&n, value, sizeof(n));
        if (n > QV_HASH_RAW_MAX)
            return SLOT_ERR_PARAM;  // the value field holds no more
        std::memcpy(rec->value, value + 4, n);
        if (u32 rc = QvHashSetMidValue(rec->hash, rec->value, n))
            return rc;
    } else {
        u32 n = 0;
        if (u32 rc = QvHashGetInfo(rec->hash, nullptr, nullptr, &n))
            return rc;
        if (n > sizeof(rec->value))
            return SLOT_ERR_PARAM;
        std::memcpy(rec->value, value, n);
    }
    rec->finished = 1;
    // The value no longer comes from the kept bytes. For an SM2 key it is signed as given, so Z
    // must already be part of it.
    KeptRelease(rec);
    DescForget(rec);
    return 0;
}

QV_EXPORT u32 SlotHashGetDataType(u32 hashHandle, u32* type)
{
    HashLookup l(hashHandle);
    if (l.rc)
        return l.rc;
    if (type == nullptr)
        return SLOT_ERR_PARAM;
    BlkDevPolicyTag* policy = nullptr;
    if (u32 rc = SlotGetDevPolicy(l.ctx->slotId, &policy))
        return rc;
    if (u32 rc = PrepareSignData(l.ctx->slotId, l.rec))
        return rc;
    *type = (policy != nullptr && (policy->flags & 1)) ? 1 : l.rec->desc.type;
    return 0;
}

QV_EXPORT u32 SlotHashRelease(u32 hashHandle)
{
    HashLookup l(hashHandle);
    if (l.rc)
        return l.rc;
    u32 key = hashHandle;
    // l.rec must not be used after this call.
    return QvListRemove(HashList(l.ctx), &key);
}

// The further pointers are the caller's for its pre-call hook.
QV_EXPORT u32 SlotCntSignHash(u32 cntHandle, u32 spec, u32 hashHandle, u8* sig, u32* sigLen, void* extra1,
                              void* extra2)
{
    if (u32 rc = SlotGuardedEnter(cntHandle, spec, hashHandle, sig, sigLen, extra1, extra2))
        return rc;
    SlotCtxGuard g(SlotHandleSlotId(cntHandle));
    if (g.rc)
        return g.rc;
    if (sigLen == nullptr || !SpecOk(spec))
        return SLOT_ERR_PARAM;
    const u32 slot = g->slotId;
    const u8 app = App(cntHandle);
    const u16 cnt = Cnt(cntHandle);

    BlkSlotCntInfoTag info;
    std::memset(&info, 0, sizeof(info));
    if (u32 rc = SlotWithLogin(slot, app,
                               [&] { return SlotOp(g->ops.CntGetInfo, slot, app, cnt, reinterpret_cast<u8*>(&info)); }))
        return rc;
    // Spec 2 selects the container's signing half and spec 1 its exchange half.
    const BlkSlotCntHalfTag& half = spec == 2 ? info.sign : info.exchange;
    if ((half.flags & kCntHalfKeyUsable) == 0)
        return SLOT_ERR_NO_SIGN_KEY;

    BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof(key));
    if (u32 rc = SlotWithLogin(slot, app, [&] { return SlotOp(g->ops.CntReadPubKey, slot, app, cnt, spec, &key); }))
        return rc;

    // These values stand when the token cannot report a mode and no policy changes them: bit 2 is
    // set, so data may be signed as data.
    u32 mode = 7, flag = 0;
    u32 rc = SlotOp(g->ops.CntGetSignMode, slot, app, cnt, spec, &mode);
    if (rc == SLOT_ERR_NOT_SUPPORTED) {
        BlkDevPolicyTag* policy = nullptr;
        if (u32 prc = SlotGetDevPolicy(slot, &policy))
            return prc;
        if (policy != nullptr && (policy->flags & 1)) {
            // Turns 7 into 5, which forces the digest form.
            mode &= ~2u;
            flag = 0;
        } else {
            // A flag of 1 keeps data that is a single DER element in the data form instead of
            // reducing it to a digest.
            flag = (half.keyType == 1 && policy != nullptr && policy->dataForm != 0) ? 1 : 0;
        }
    } else if (rc) {
        return rc;
    }

    void* item = nullptr;
    u32 key32 = hashHandle;
    BlkListTag* list = HashList(g.ctx);
    // Searches the list of the container's own slot, so a hash handle made on another slot is not
    // found.
    if (list == nullptr || QvListFind(list, &key32, &item) != 0 || item == nullptr)
        return SLOT_ERR_RANGE;
    auto* rec = static_cast<BlkSlotHashTag*>(item);
    if (u32 frc = SlotHashFinishForSign(slot, rec, &key, mode, flag))
        return frc;
    const BlkSignDescTag* d = &rec->desc;

    const BlkSlotModelHooksTag* hooks = SlotModelHooks();
    if (hooks->pfnGetSignatureLength == nullptr)
        return QV_ERR_INVALID_DATA;
    u32 needed = 0;
    // The length may depend on the description's type, so even a size query settles the
    // description first. With SlotHookGetSignatureLength, key type 2 and a 32-byte key, 256 bits
    // give 64 bytes.
    if (u32 hrc = hooks->pfnGetSignatureLength(slot, key.keyType, key.keyLen * 8, d->type, &needed))
        return hrc;
    if (sig == nullptr) {
        *sigLen = needed;
        return 0;
    }
    if (*sigLen < needed) {
        *sigLen = needed;
        return SLOT_ERR_PARAM;
    }
    // The product's hook sees the settled description and can still stop the signature before the
    // token is asked.
    if (hooks->pfnCntSignHash) {
        if (u32 hrc = hooks->pfnCntSignHash(slot, &key, d))
            return hrc;
    }
    if (d->charSet != kSignDescNoCharSet) {
        if (u32 crc = SlotOp(g->ops.SetCharSet, slot, d->charSet))
            return crc;
    }
    // The signing call writes *sigLen, so the caller's size is saved and put back at the start of
    // each attempt that SlotWithLogin makes.
    const u32 room = *sigLen;
    auto sign = [&] {
        *sigLen = room;
        if (d->data != nullptr)
            return SlotOp(g->ops.CntSignHashEx, slot, app, cnt, spec, d, sig, sigLen);
        return SlotOp(g->ops.CntSignHash, slot, app, cnt, spec, HashIdOf(rec->alg), d->value, d->valueLen, 0, sig,
                      sigLen);
    };
    return SlotWithLogin(slot, app, sign);
}

QV_EXPORT u32 SlotVerifySignHash2(u32 slot, const BlkAsymKeyTag* key, u32 hashHandle, const u8* sig, u32 sigLen)
{
    SlotCtxGuard g(slot);
    if (g.rc)
        return g.rc;
    void* item = nullptr;
    u32 key32 = hashHandle;
    BlkListTag* list = HashList(g.ctx);
    if (list == nullptr || QvListFind(list, &key32, &item) != 0 || item == nullptr)
        return SLOT_ERR_RANGE;
    if (sig == nullptr || key == nullptr || (key->keyType != 1 && key->keyType != 2))
        return SLOT_ERR_PARAM;
    auto* rec = static_cast<BlkSlotHashTag*>(item);
    // Mode 3 has bit 2 set, as the default 7 does in signing, so the data form is chosen here too
    // unless the data is one DER element.
    if (u32 rc = SlotHashFinishForSign(slot, rec, key, 3, 0))
        return rc;
    const BlkSignDescTag* d = &rec->desc;
    const BlkSlotModelHooksTag* hooks = SlotModelHooks();
    if (hooks->pfnVerifySignHash) {
        if (u32 rc = hooks->pfnVerifySignHash(slot, key, d))
            return rc;
    }
    if (d->data != nullptr)
        return SlotOp(g->ops.VerifySignHash2, slot, key, d, sig, sigLen);
    return SlotOp(g->ops.VerifySignHash, slot, key, HashIdOf(rec->alg), d->value, d->valueLen, sig, sigLen);
}

QV_EXPORT u32 SlotVerifySignHash(u32 slot, const BlkSlotKeyPairTag* key, u32 hashHandle, const u8* sig, u32 sigLen)
{
    if (key == nullptr)
        return SLOT_ERR_PARAM;
    BlkAsymKeyTag wide;
    std::memset(&wide, 0, sizeof(wide));
    if (u32 rc = SlotKeyPairToAsymKey(key, &wide))
        return rc;
    // The key is only converted here; the wide copy lives on this stack frame for the length of
    // the call.
    return SlotVerifySignHash2(slot, &wide, hashHandle, sig, sigLen);
}

}  // extern "C"
