// GM containers, key pairs and certificates.
//
// A container handle (0x8000 + i) is per process; what is known of the
// container itself (card ids, key halves, public keys, certificate and
// object lengths) lives in the shared container record of the token cache,
// loaded from the card on first use, and certificates are cached in the
// attribute area.  One SM2 encryption state is kept per SM2 container.
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvList.h"
#include "crypto/QvAsymKey.h"
#include "drivers/gm/GmAnswers.h"
#include "drivers/gm/GmApdu.h"
#include "slot/QvSkfBlob.h"
#include "drivers/gm/GmTokenCnt.h"
#include "drivers/gm/GmTokenObject.h"
#include "slot/SlotKeys.h"

namespace {

constexpr u32 kPubKeyRecordSize = 1036;
constexpr u32 kCertBufferSize = 8192;

// Selector bits of CntDelete.
constexpr u32 kDelExchange = 0x01;
constexpr u32 kDelSign = 0x02;
constexpr u32 kDelCert = 0x10;
constexpr u32 kDelKeyPair = 0x20;
constexpr u32 kDelPubObject = 0x1000;
constexpr u32 kDelPriObject = 0x2000;
constexpr u32 kDelAll = kDelExchange | kDelSign | kDelCert | kDelKeyPair;  // 0x33
static_assert(kDelAll == 0x33, "the whole container is 0x33");

// Delete-item sizes of the EB/EC command.
constexpr u32 kItemCert = 16;
constexpr u32 kItemKeyPair = 32;

// ---- the token public-key record: the leading 1036 bytes of a wide key --------------------
void PubKeyToAsym(const u8* pub, BlkAsymKeyTag* out)
{
    std::memset(out, 0, sizeof(*out));
    u32 type;
    std::memcpy(&type, pub, 4);
    const u32 n = type == QV_ASYM_SM2 ? 8 + 64 : (type == QV_ASYM_RSA ? kPubKeyRecordSize : 8 + 512);
    std::memcpy(out, pub, n);
}

void AsymToPubKey(const BlkAsymKeyTag* key, u8* pub)
{
    std::memset(pub, 0, kPubKeyRecordSize);
    const u32 n = key->keyType == QV_ASYM_SM2 ? 8 + 64 : (key->keyType == QV_ASYM_RSA ? kPubKeyRecordSize : 8 + 512);
    std::memcpy(pub, key, n);
}

bool NameIs(const char* field, u32 size, const char* name)
{
    return field[0] != 0 && strnlen(name, size) < size && std::strncmp(field, name, size) == 0;
}

u32 NameLen(const char* name, u32 max) { return static_cast<u32>(strnlen(name, max + 1)); }

u32 HalfFlagKey(u32 spec) { return spec == 2 ? GM_CNT_SIGN_KEY : GM_CNT_EXCH_KEY; }
u32 HalfFlagCert(u32 spec) { return spec == 2 ? GM_CNT_SIGN_CERT : GM_CNT_EXCH_CERT; }
u32 SubKindCert(u32 spec) { return spec == 2 ? 6 : 3; }
u32 SubKindPub(u32 spec) { return spec == 2 ? 4 : 1; }
u32 SubKindPri(u32 spec) { return spec == 2 ? 5 : 2; }

BlkGmCntSharedTag* PseudoContainer()
{
    static BlkGmCntSharedTag rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.appId = GM_CNT_DEVICE;
    rec.cntId = GM_CNT_DEVICE;
    rec.flags = 0xFFFFFFFF;
    return &rec;
}

// ---- this process's handle table ---------------------------------------------------------------
void FillHandle(BlkGmCntHandleTag* h, const char* appName, const char* name)
{
    std::memset(h->name, 0, sizeof(h->name));
    std::memset(h->appName, 0, sizeof(h->appName));
    std::memcpy(h->name, name, NameLen(name, sizeof(h->name) - 1));
    std::memcpy(h->appName, appName, NameLen(appName, sizeof(h->appName) - 1));
}

u32 HandleCount(const BlkGmTokenCtxTag* ctx)
{
    return ctx->cntHandles != nullptr ? ctx->cntHandleBytes / static_cast<u32>(sizeof(BlkGmCntHandleTag)) : 0;
}

BlkGmCntHandleTag* HandleByValue(BlkGmTokenCtxTag* ctx, u32 handle, const char* appName)
{
    if (handle < GM_CNT_HANDLE_BASE || handle - GM_CNT_HANDLE_BASE >= HandleCount(ctx))
        return nullptr;
    BlkGmCntHandleTag* h = &ctx->cntHandles[handle - GM_CNT_HANDLE_BASE];
    if (h->name[0] == 0 || h->handle != handle || !NameIs(h->appName, sizeof(h->appName), appName))
        return nullptr;
    return h;
}

BlkGmCntHandleTag* HandleByName(BlkGmTokenCtxTag* ctx, const char* appName, const char* name)
{
    if (NameLen(name, GM_CNT_NAME_MAX) > GM_CNT_NAME_MAX)
        return nullptr;
    for (u32 i = 0, n = HandleCount(ctx); i < n; ++i) {
        BlkGmCntHandleTag& h = ctx->cntHandles[i];
        if (NameIs(h.name, sizeof(h.name), name) && NameIs(h.appName, sizeof(h.appName), appName))
            return &h;
    }
    return nullptr;
}

// A free handle record, the table grown (doubled) when every record is
// taken; NULL once all of 0x8000..0xFFFE are.  Growing moves the table:
// no record pointer is held across this call.
BlkGmCntHandleTag* FreeHandle(BlkGmTokenCtxTag* ctx)
{
    u32 count = HandleCount(ctx);
    u32 i = 0;
    while (i < count && ctx->cntHandles[i].name[0] != 0)
        ++i;
    if (i == count) {
        if (count >= GM_CNT_HANDLE_MAX)
            return nullptr;
        const u32 doubled = count * 2 < GM_CNT_HANDLE_MAX ? count * 2 : GM_CNT_HANDLE_MAX;
        const u32 grown = count == 0 ? GM_CNT_HANDLE_COUNT : doubled;
        void* table = ctx->cntHandles;
        u32 bytes = ctx->cntHandles != nullptr ? ctx->cntHandleBytes : 0;
        if (QvMemRealloc(&table, &bytes, grown * static_cast<u32>(sizeof(BlkGmCntHandleTag))) != 0)
            return nullptr;
        ctx->cntHandles = static_cast<BlkGmCntHandleTag*>(table);
        ctx->cntHandleBytes = grown * static_cast<u32>(sizeof(BlkGmCntHandleTag));
        count = grown;
    }
    BlkGmCntHandleTag& h = ctx->cntHandles[i];
    std::memset(&h, 0, sizeof(h));
    h.handle = GM_CNT_HANDLE_BASE + i;
    return &h;
}

// The handle of a container the card's own list names: this process's
// record for it, or a new one.  No card command: the name is the card's.
BlkGmCntHandleTag* HandleForListedName(BlkGmTokenCtxTag* ctx, const char* appName, const char* name)
{
    if (BlkGmCntHandleTag* h = HandleByName(ctx, appName, name))
        return h;
    BlkGmCntHandleTag* h = FreeHandle(ctx);
    if (h != nullptr)
        FillHandle(h, appName, name);
    return h;
}

void FillRecord(BlkGmCntSharedTag* rec, u32 appId, u32 cntId, const char* name)
{
    rec->appId = appId;
    rec->cntId = cntId;
    std::memset(rec->name, 0, sizeof(rec->name));
    std::memcpy(rec->name, name, NameLen(name, sizeof(rec->name) - 1));
}

// ---- records past the shared ones ----------------------------------------------------------
// A token may hold more containers than the image has shared records.  What
// this process read of a container that found them all taken is kept in a
// record of its own, while the token's count of object changes stays where
// it was (a change to a container, by any process, moves it) and the
// application stays open here.  Reusing shared records in turn instead made
// a token of 129 containers read every container again at every look.

// This process's records, emptied first when the count has moved since
// they were read.
BlkListTag* LocalRecords(BlkGmTokenCtxTag* ctx)
{
    if (ctx->cntLocal == nullptr)
        return nullptr;
    const u32 changes = GmTokenReadObjectChanges(ctx->image);
    if (changes != ctx->cntLocalChanges) {
        QvListRemoveAll(ctx->cntLocal, nullptr, nullptr);
        ctx->cntLocalChanges = changes;
    }
    return ctx->cntLocal;
}

int SameItem(void* item, void* key) { return item == key ? 0 : 1; }

bool IsLocal(BlkGmTokenCtxTag* ctx, const BlkGmCntSharedTag* rec)
{
    const std::less<const BlkGmCntSharedTag*> before;
    return before(rec, ctx->image->cnts) || !before(rec, ctx->image->cnts + GM_CNT_SHARED_COUNT);
}

// A record that holds no container any more: a shared one is cleared, one
// of this process's goes.
void DropRecord(BlkGmTokenCtxTag* ctx, BlkGmCntSharedTag* rec)
{
    if (IsLocal(ctx, rec) && ctx->cntLocal != nullptr)
        QvListRemoveAll(ctx->cntLocal, rec, SameItem);
    else
        QvMemSafeClear(rec, sizeof(*rec));
}

// Every record in use, the shared ones first.
template <class F>
void ForEachRecord(BlkGmTokenCtxTag* ctx, F visit)
{
    for (BlkGmCntSharedTag& r : ctx->image->cnts)
        if (r.name[0] != 0)
            visit(&r);
    BlkListTag* local = LocalRecords(ctx);
    void* item = nullptr;
    while (local != nullptr && QvListGetNext(local, item, &item) == 0)
        if (static_cast<BlkGmCntSharedTag*>(item)->name[0] != 0)
            visit(static_cast<BlkGmCntSharedTag*>(item));
}

BlkGmCntSharedTag* RecordByName(BlkGmTokenCtxTag* ctx, u32 appId, const char* name)
{
    for (BlkGmCntSharedTag& r : ctx->image->cnts)
        if (r.name[0] != 0 && r.appId == appId && NameIs(r.name, sizeof(r.name), name))
            return &r;
    BlkListTag* local = LocalRecords(ctx);
    if (local == nullptr || NameLen(name, GM_CNT_NAME_MAX) > GM_CNT_NAME_MAX)
        return nullptr;
    BlkGmCntSharedTag key;
    FillRecord(&key, appId, 0, name);
    void* item = nullptr;
    return QvListFind(local, &key, &item) == 0 ? static_cast<BlkGmCntSharedTag*>(item) : nullptr;
}

// A free record: a shared one, else (every one taken) a new one of this
// process's.  Callers fill it before they look for another.
BlkGmCntSharedTag* FreeRecord(BlkGmTokenCtxTag* ctx)
{
    for (BlkGmCntSharedTag& r : ctx->image->cnts)
        if (r.name[0] == 0) {
            QvMemSafeClear(&r, sizeof(r));
            return &r;
        }
    BlkListTag* local = LocalRecords(ctx);
    BlkGmCntSharedTag blank;
    std::memset(&blank, 0, sizeof(blank));
    void* item = nullptr;
    if (local == nullptr || QvListPrepend(local, &blank) != 0 || QvListGetNext(local, nullptr, &item) != 0)
        return nullptr;
    return static_cast<BlkGmCntSharedTag*>(item);
}

bool NameInList(const char* names, u32 len, const char* name, u32 nameSize)
{
    u32 at = 0;
    while (at < len && names[at] != 0) {
        const u32 n = static_cast<u32>(strnlen(names + at, len - at));
        if (n < nameSize && std::strncmp(names + at, name, nameSize) == 0 && name[n] == 0)
            return true;
        at += n + 1;
    }
    return false;
}

// The cached certificates and the six object attribute entries of a container.
void ForgetCachedContent(BlkGmTokenCtxTag* ctx, u32 appId, u32 cntId)
{
    for (u32 spec : {2u, 1u}) {
        GmTokenAttrDelete(ctx, appId, cntId, spec, 0);
        for (u32 cls : {GM_OBJ_CLASS_PUBKEY, GM_OBJ_CLASS_PRIKEY, GM_OBJ_CLASS_CERT})
            GmTokenAttrDelete(ctx, appId, cntId, spec, cls);
    }
}

// A key half's object record is deleted from the card only where one was
// stored (a non-zero record length).
QvErrorCode DeleteStoredObject(u32 slot, u16 appId, u16 cntId, u32 subKind, u32 recordLen)
{
    return recordLen != 0 ? GmApduObjectDelete(slot, appId, cntId, static_cast<u8>(subKind), 0) : 0;
}

// What the cache holds of a key half's private part, and of its public part,
// once the card has it no more.
void ForgetPrivatePart(BlkGmTokenCtxTag* ctx, BlkGmCntSharedTag* rec, u32 spec)
{
    GmTokenCntHalf(rec, spec)->usable = 0;
    GmTokenAttrDelete(ctx, rec->appId, rec->cntId, spec, GM_OBJ_CLASS_PRIKEY);
}

void ForgetPublicPart(BlkGmTokenCtxTag* ctx, BlkGmCntSharedTag* rec, u32 spec)
{
    BlkGmCntKeyTag* half = GmTokenCntHalf(rec, spec);
    half->present = 0;
    std::memset(half->pubKey, 0, sizeof(half->pubKey));
    rec->flags &= ~HalfFlagKey(spec);
    GmTokenAttrDelete(ctx, rec->appId, rec->cntId, spec, GM_OBJ_CLASS_PUBKEY);
}

// Session keys live in the context's list keyed by (key id, container handle,
// application index); those of a container go with it.
int SessionKeyOfContainer(void* item, void* key)
{
    u32 a[3], b[3];
    std::memcpy(a, item, sizeof(a));
    std::memcpy(b, key, sizeof(b));
    return (a[1] == b[1] && a[2] == b[2]) ? 0 : 1;
}

void ForgetSessionKeys(BlkGmTokenCtxTag* ctx, u32 index, u32 handle)
{
    if (ctx->skeyList == nullptr)
        return;
    u32 key[3] = {0, handle, index};
    QvListRemoveAll(ctx->skeyList, key, SessionKeyOfContainer);
}

// ---- SM2 encryption states ---------------------------------------------------------------------
void* Sm2KeyCopy(void* item)
{
    void* copy = nullptr;
    return QvMemAlloc(&copy, item, sizeof(BlkGmSm2KeyTag)) == 0 ? copy : nullptr;
}
void Sm2KeyFree(void* item)
{
    if (item) {
        QvMemSafeClear(item, sizeof(BlkGmSm2KeyTag));
        QvMemFree(&item);
    }
}
int Sm2KeyCompare(void* item, void* key)
{
    u32 a[2], b[2];
    std::memcpy(a, item, sizeof(a));
    std::memcpy(b, key, sizeof(b));
    return (a[0] == b[0] && a[1] == b[1]) ? 0 : 1;
}

BlkListTag* Sm2List(BlkGmTokenCtxTag* ctx)
{
    if (ctx->sm2KeyList == nullptr && QvListCreate(&ctx->sm2KeyList, Sm2KeyCopy, Sm2KeyFree, Sm2KeyCompare) != 0)
        return nullptr;
    QvListSetCopyFunc(ctx->sm2KeyList, Sm2KeyCopy);
    QvListSetFreeFunc(ctx->sm2KeyList, Sm2KeyFree);
    QvListSetCompareFunc(ctx->sm2KeyList, Sm2KeyCompare);
    return ctx->sm2KeyList;
}

// ---- key import ------------------------------------------------------------------------------------
// An SM2 envelope as the card's import commands take it: the Slot record's
// raw ciphertext (x || y || hash || cipher, 32-byte coordinates) and the
// public key, laid out as the GM/T 0016 enveloped key pair.
std::vector<u8> SkfEnvelopeOf(u32 cardAlg, const u8* cipher, u32 cipherLen, const BlkAsymKeyTag& pub, const u8* encPri)
{
    const u32 c2 = cipherLen - SKF_SM2_RAW_HEAD;
    std::vector<u8> raw(sizeof(BlkSkfEnvelopedKeyTag) + c2, 0);
    auto* env = reinterpret_cast<BlkSkfEnvelopedKeyTag*>(raw.data());
    env->Version = 1;
    env->ulSymmAlgID = cardAlg;
    env->ulBits = 256;
    std::memcpy(env->cbEncryptedPriKey, encPri, 32);
    env->PubKey.BitLen = 256;
    std::memcpy(env->PubKey.XCoordinate + 32, pub.sm2.x, 32);
    std::memcpy(env->PubKey.YCoordinate + 32, pub.sm2.y, 32);
    BlkSkfEccCipherTag& c = env->ECCCipherBlob;
    std::memcpy(c.XCoordinate + 32, cipher, 32);
    std::memcpy(c.YCoordinate + 32, cipher + 32, 32);
    std::memcpy(c.HASH, cipher + 64, 32);
    std::memcpy(raw.data() + offsetof(BlkSkfEnvelopedKeyTag, ECCCipherBlob) + offsetof(BlkSkfEccCipherTag, CipherLen),
                &c2, 4);
    std::memcpy(raw.data() + offsetof(BlkSkfEnvelopedKeyTag, ECCCipherBlob) + offsetof(BlkSkfEccCipherTag, Cipher),
                cipher + SKF_SM2_RAW_HEAD, c2);
    return raw;
}

// ---- the card's name list of an application ----------------------------------------------------
// One reading of the list (the card may answer it in many pieces), kept
// NUL-terminated past its length.  Every name of it ends with its zero
// byte: the builder refuses a list cut anywhere, so no name is ever taken
// without its end.
struct CardNames {
    std::vector<char> list;
    u32 length = 0;
    QvErrorCode Read(u32 slot, u32 appId)
    {
        list.assign(SLOT_CNT_NAMES_MAX + 1, 0);
        length = SLOT_CNT_NAMES_MAX;
        const QvErrorCode rc =
            GmApduEnumCnt(slot, static_cast<u16>(appId), reinterpret_cast<u8*>(list.data()), &length);
        if (rc != 0 || length > SLOT_CNT_NAMES_MAX)
            length = 0;
        list.resize(length + 1);
        return rc;
    }
};

// The list as this process last read it, kept per slot and application
// while the token's count of object changes (which every process's
// changes to containers, keys and objects advance, and no login does)
// stays where it was when the reading began.  A search lists the
// containers and then the public and the private stored objects, and the
// object listings walk the containers too: each cost a whole reading of
// the list (one command per 256 bytes of names).  The object listings take
// the kept list; a listing of the containers themselves always reads the
// card (and keeps what it read), as does making a container.
struct KeptNames {
    const BlkGmTokenCacheTag* image = nullptr;
    u32 changes = 0;
    CardNames names;
};
std::mutex gs_keptNamesLock;
// By (slot, application card id); made at the first listing, so loading
// the library builds nothing; never destroyed (see QvNoDestroy): what a
// slot kept goes with its context.
std::map<std::pair<u32, u32>, KeptNames>& KeptNamesOf()
{
    static QvNoDestroy<std::map<std::pair<u32, u32>, KeptNames>> kept;
    return *kept;
}

// The application's list: the kept one when that will do and there is
// one, else from the card (fresh: read now).
QvErrorCode ListedNames(const GmAppScope& op, bool keptWillDo, CardNames* out, bool* fresh)
{
    const u32 slot = op.ctx->device;
    const std::pair<u32, u32> key(slot, op.app->appId);
    const u32 changes = GmTokenReadObjectChanges(op.ctx->image);
    *fresh = false;
    if (keptWillDo) {
        std::lock_guard<std::mutex> hold(gs_keptNamesLock);
        const auto it = KeptNamesOf().find(key);
        if (it != KeptNamesOf().end() && it->second.image == op.ctx->image && it->second.changes == changes) {
            *out = it->second.names;
            return 0;
        }
    }
    if (QvErrorCode rc = out->Read(slot, op.app->appId))
        return rc;
    *fresh = true;
    std::lock_guard<std::mutex> hold(gs_keptNamesLock);
    KeptNames& k = KeptNamesOf()[key];
    k.image = op.ctx->image;
    k.changes = changes;
    k.names = *out;
    return 0;
}

// Drops what was kept of an application's list (GM_CNT_ALL_APPS: of every
// application of the slot): this process changed it, or forgets it.
void ForgetNames(u32 slot, u32 appId)
{
    std::lock_guard<std::mutex> hold(gs_keptNamesLock);
    auto& kept = KeptNamesOf();
    for (auto it = kept.begin(); it != kept.end();) {
        if (it->first.first == slot && (appId == GM_CNT_ALL_APPS || it->first.second == appId))
            it = kept.erase(it);
        else
            ++it;
    }
}

// ---- the frame of every container operation ------------------------------------------------------
// The application's scope, then the caller's arguments judged (argsOk),
// then the container record the handle names, loaded when it is not yet.
struct GmCntScope : GmAppScope {
    BlkGmCntSharedTag* rec = nullptr;
    GmCntScope(u32 slot, u8 index, u16 cnt, bool argsOk) : GmAppScope(slot, index)
    {
        if (rc == 0 && !argsOk)
            rc = SLOT_ERR_PARAM;
        if (rc == 0)
            rc = GmTokenCntResolve(ctx, app, cnt, &rec);
    }
};
}  // namespace

// ---- internal ----------------------------------------------------------------------------------


BlkGmCntKeyTag* GmTokenCntHalf(BlkGmCntSharedTag* rec, u32 spec) { return spec == 2 ? &rec->signKey : &rec->exchKey; }

QvErrorCode GmTokenCntLoad(BlkGmTokenCtxTag* ctx, u32 appId, const char* name, BlkGmCntSharedTag* rec)
{
    const u32 slot = ctx->device;
    const u32 nameLen = NameLen(name, GM_CNT_NAME_MAX);
    if (nameLen == 0 || nameLen > GM_CNT_NAME_MAX)
        return SLOT_ERR_PARAM;
    if (rec->cntId == 0) {
        u16 id = 0;
        if (QvErrorCode rc = GmApduOpenCnt(slot, static_cast<u16>(appId), name, nameLen, &id))
            return rc;
        rec->cntId = id;
    }
    FillRecord(rec, appId, rec->cntId, name);
    const u16 app16 = static_cast<u16>(appId);
    const u16 cnt16 = static_cast<u16>(rec->cntId);

    u8 info[GM_CNT_RECORD_SIZE] = {};
    if (QvErrorCode rc = GmApduGetCntInfo(slot, app16, name, nameLen, info))
        return rc;
    u32 signBits, exchBits, signCertLen, exchCertLen;
    std::memcpy(&signBits, info + 1, 4);
    std::memcpy(&exchBits, info + 5, 4);
    std::memcpy(&signCertLen, info + 11, 4);
    std::memcpy(&exchCertLen, info + 15, 4);
    const bool signCert = info[9] != 0, exchCert = info[10] != 0;

    // The lengths of the records that describe the container's keys and
    // certificates.  A card that keeps no object items (it knows neither the
    // command nor the item) has no records; any other refusal says nothing
    // of them, and the load fails: loaded without them, the keys would read
    // as if they had none until the token changes.
    u32 words[7] = {};
    if (QvErrorCode rc = GmApduObjectInfo(slot, app16, cnt16, words)) {
        if (!GmNoObjectItems(rc))
            return rc;
        std::memset(words, 0, sizeof(words));
    }
    rec->exchKey.pubAttrLen = words[0];
    rec->exchKey.priAttrLen = words[1];
    rec->exchKey.certAttrLen = words[2];
    rec->signKey.pubAttrLen = words[3];
    rec->signKey.priAttrLen = words[4];
    rec->signKey.certAttrLen = words[5];

    for (u32 spec : {2u, 1u}) {
        if ((spec == 2 ? signBits : exchBits) == 0)
            continue;
        BlkGmCntKeyTag* half = GmTokenCntHalf(rec, spec);
        BlkAsymKeyTag key;
        std::memset(&key, 0, sizeof(key));
        if (QvErrorCode rc = GmApduExportPublicKey(slot, app16, cnt16, spec, &key))
            return rc;
        AsymToPubKey(&key, half->pubKey);
        half->present = 1;
        half->usable = 1;
        half->keyLen = static_cast<u16>(key.keyLen);
        half->keyType = key.keyType == QV_ASYM_SM2 ? 1 : 0;
        rec->flags |= HalfFlagKey(spec);
    }
    for (u32 spec : {2u, 1u}) {
        if (!(spec == 2 ? signCert : exchCert))
            continue;
        (void)signCertLen;
        (void)exchCertLen;
        u8* buf = nullptr;
        if (QvMemAlloc(reinterpret_cast<void**>(&buf), nullptr, kCertBufferSize) != 0 || buf == nullptr)
            return QV_ERR_NO_MEMORY;
        u32 len = kCertBufferSize;
        QvErrorCode rc = GmApduExportCert(slot, app16, cnt16, spec, buf, &len);
        if (rc == 0) {
            BlkGmCntKeyTag* half = GmTokenCntHalf(rec, spec);
            rec->flags |= HalfFlagCert(spec);
            half->certPresent = 1;
            half->certLen = len;
            GmTokenAttrPut(ctx, appId, rec->cntId, spec, 0, buf, len);
        }
        QvMemFree(&buf);
        if (rc)
            return rc;
    }
    // Marked loaded only now: a load that failed half-way is tried again.
    rec->flags |= GM_CNT_LOADED;
    return 0;
}

QvErrorCode GmTokenCntResolve(BlkGmTokenCtxTag* ctx, const BlkGmAppSharedTag* app, u32 handle,
                              BlkGmCntSharedTag** out)
{
    *out = nullptr;
    if (handle == GM_CNT_DEVICE) {
        *out = PseudoContainer();
        return 0;
    }
    const BlkGmCntHandleTag* h = HandleByValue(ctx, handle, app->name);
    if (h == nullptr)
        return SLOT_ERR_NOT_FOUND;
    BlkGmCntSharedTag* rec = RecordByName(ctx, app->appId, h->name);
    if (rec != nullptr) {
        if ((rec->flags & GM_CNT_LOADED) == 0) {
            if (QvErrorCode rc = GmTokenCntLoad(ctx, app->appId, h->name, rec))
                return rc;
        }
    } else {
        rec = FreeRecord(ctx);
        if (rec == nullptr)
            return SLOT_ERR_NOT_FOUND;
        if (QvErrorCode rc = GmTokenCntLoad(ctx, app->appId, h->name, rec)) {
            DropRecord(ctx, rec);
            return rc;
        }
    }
    *out = rec;
    return 0;
}

QvErrorCode GmTokenCntResolveByName(BlkGmTokenCtxTag* ctx, const BlkGmAppLocalTag* local,
                                    const BlkGmAppSharedTag* shared, const char* name, BlkGmCntHandleTag** handle,
                                    BlkGmCntSharedTag** rec)
{
    const u32 nameLen = NameLen(name, GM_CNT_NAME_MAX);
    if (nameLen == 0 || nameLen > GM_CNT_NAME_MAX)
        return SLOT_ERR_PARAM;
    BlkGmCntHandleTag* h = HandleByName(ctx, local->name, name);
    if (h != nullptr) {
        BlkGmCntSharedTag* r = RecordByName(ctx, shared->appId, name);
        if (r != nullptr) {
            *handle = h;
            *rec = r;
            return 0;
        }
    } else {
        h = FreeHandle(ctx);
        if (h == nullptr)
            return SLOT_ERR_NO_FREE;
        BlkGmCntSharedTag* r = RecordByName(ctx, shared->appId, name);
        if (r != nullptr) {
            FillHandle(h, local->name, name);
            *handle = h;
            *rec = r;
            return 0;
        }
    }
    BlkGmCntSharedTag* r = FreeRecord(ctx);
    if (r == nullptr) {
        std::memset(h->name, 0, sizeof(h->name));
        return SLOT_ERR_NO_FREE;
    }
    u16 id = 0;
    if (QvErrorCode rc = GmApduOpenCnt(ctx->device, static_cast<u16>(shared->appId), name, nameLen, &id)) {
        QvMemSafeClear(h, sizeof(*h));
        DropRecord(ctx, r);
        return rc;
    }
    FillRecord(r, shared->appId, id, name);
    r->flags = 0;
    FillHandle(h, local->name, name);
    *handle = h;
    *rec = r;
    return 0;
}

void GmTokenCntReconcile(BlkGmTokenCtxTag* ctx, u32 index, const BlkGmAppLocalTag* local,
                         const BlkGmAppSharedTag* shared, const char* names, u32 len)
{
    for (u32 i = 0, n = HandleCount(ctx); i < n; ++i) {
        BlkGmCntHandleTag& h = ctx->cntHandles[i];
        if (h.name[0] == 0 || !NameIs(h.appName, sizeof(h.appName), local->name))
            continue;
        if (NameInList(names, len, h.name, sizeof(h.name)))
            continue;
        GmTokenSm2KeyRemove(ctx, index, h.handle);
        ForgetSessionKeys(ctx, index, h.handle);
        QvMemSafeClear(&h, sizeof(h));
    }
    std::vector<BlkGmCntSharedTag*> gone;
    ForEachRecord(ctx, [&](BlkGmCntSharedTag* r) {
        if (r->appId == shared->appId && !NameInList(names, len, r->name, sizeof(r->name)))
            gone.push_back(r);
    });
    for (BlkGmCntSharedTag* r : gone) {
        ForgetCachedContent(ctx, r->appId, r->cntId);
        DropRecord(ctx, r);
    }
}

QvErrorCode GmTokenCntCheckAlg(const BlkGmCntSharedTag* rec, u32 sm2Flag, u32 spec)
{
    const BlkGmCntKeyTag& other = spec == 2 ? rec->exchKey : rec->signKey;
    const bool occupied = (other.present & 1) || (other.usable & 1) || (other.certPresent & 1);
    if (occupied && other.keyType != 0xFF && other.keyType != (sm2Flag ? 1 : 0))
        return SLOT_ERR_KEY_ALG;
    return 0;
}

QvErrorCode GmTokenCntReadKey(BlkGmTokenCtxTag* ctx, u32 index, u32 handle, BlkGmCntSharedTag* rec, u32 spec,
                              BlkAsymKeyTag* out)
{
    if (spec != 1 && spec != 2)
        return SLOT_ERR_PARAM;
    const BlkGmCntKeyTag* half = GmTokenCntHalf(rec, spec);
    if ((half->present & 1) == 0)
        return SLOT_ERR_MISSING;
    PubKeyToAsym(half->pubKey, out);
    if (out->keyType == QV_ASYM_SM2 && GmTokenSm2KeyFind(ctx, index, handle) == nullptr) {
        BlkListTag* list = Sm2List(ctx);
        if (list != nullptr) {
            BlkGmSm2KeyTag r;
            std::memset(&r, 0, sizeof(r));
            r.app = index;
            r.container = handle;
            r.keySpec = spec;
            QvListPrepend(list, &r);
        }
    }
    return 0;
}

BlkGmSm2KeyTag* GmTokenSm2KeyFind(BlkGmTokenCtxTag* ctx, u32 index, u32 handle)
{
    BlkListTag* list = Sm2List(ctx);
    u32 key[2] = {index, handle};
    void* item = nullptr;
    if (list == nullptr || QvListFind(list, key, &item) != 0)
        return nullptr;
    return static_cast<BlkGmSm2KeyTag*>(item);
}

QvErrorCode GmTokenSm2KeyReplace(BlkGmTokenCtxTag* ctx, u32 index, u32 handle, u32 spec)
{
    BlkListTag* list = Sm2List(ctx);
    if (list == nullptr)
        return QV_ERR_NO_MEMORY;
    BlkGmSm2KeyTag r;
    std::memset(&r, 0, sizeof(r));
    r.app = index;
    r.container = handle;
    r.keySpec = spec;
    return QvListReplace(list, &r);
}

void GmTokenSm2KeyRemove(BlkGmTokenCtxTag* ctx, u32 index, u32 handle)
{
    BlkListTag* list = Sm2List(ctx);
    u32 key[2] = {index, handle};
    if (list != nullptr)
        QvListRemoveAll(list, key, nullptr);
}

void GmTokenCntForgetHandles(BlkGmTokenCtxTag* ctx, const char* appName)
{
    for (u32 i = 0, n = HandleCount(ctx); i < n; ++i) {
        BlkGmCntHandleTag& h = ctx->cntHandles[i];
        if (h.name[0] != 0 && (appName == nullptr || NameIs(h.appName, sizeof(h.appName), appName))) {
            std::memset(h.name, 0, sizeof(h.name));
            std::memset(h.appName, 0, sizeof(h.appName));
        }
    }
}

void GmTokenCntForgetRecords(BlkGmTokenCtxTag* ctx, u32 appId)
{
    ForgetNames(ctx->device, appId);
    if (ctx->cntLocal == nullptr)
        return;
    QvListRemoveAll(ctx->cntLocal, &appId, [](void* item, void* key) {
        u32 wanted;
        std::memcpy(&wanted, key, 4);
        return wanted == GM_CNT_ALL_APPS || static_cast<const BlkGmCntSharedTag*>(item)->appId == wanted ? 0 : 1;
    });
}

void GmTokenCntFreeHandles(BlkGmTokenCtxTag* ctx)
{
    ForgetNames(ctx->device, GM_CNT_ALL_APPS);
    QvMemFree(&ctx->cntHandles);
    ctx->cntHandleBytes = 0;
}

// ---- driver operations ------------------------------------------------------------------------

QvErrorCode GmTokenCntGetId(u32 slot, u8 app, u16 cnt, u32* cardId)
{
    GmCntScope op(slot, app, cnt, cardId != nullptr);
    if (op.rc)
        return op.rc;
    BlkGmCntSharedTag* rec = op.rec;
    *cardId = rec->cntId;
    return 0;
}

QvErrorCode GmTokenCntListName(u32 slot, u8 app, char* names, u32* length)
{
    GmAppScope op(slot, app);
    if (op.rc)
        return op.rc;
    if (length == nullptr)
        return SLOT_ERR_PARAM;
    if (names != nullptr)
        std::memset(names, 0, *length);
    const u32 capacity = *length;
    QvErrorCode rc = GmApduEnumCnt(slot, static_cast<u16>(op.app->appId), reinterpret_cast<u8*>(names), length);
    if (rc == 0 && names != nullptr)
        GmTokenCntReconcile(op.ctx, app, op.local, op.app, names, *length < capacity ? *length : capacity);
    return rc;
}

QvErrorCode GmTokenCntHandles(u32 slot, u8 app, std::vector<u32>* handles, bool keptWillDo)
{
    GmAppScope op(slot, app);
    if (op.rc)
        return op.rc;
    if (handles == nullptr)
        return SLOT_ERR_PARAM;
    handles->clear();
    CardNames names;
    bool fresh = false;
    if (QvErrorCode rc = ListedNames(op, keptWillDo, &names, &fresh))
        return rc;
    // A kept list was reconciled when it was read, and nothing changed since.
    if (fresh)
        GmTokenCntReconcile(op.ctx, app, op.local, op.app, names.list.data(), names.length);
    for (u32 at = 0; at < names.length && names.list[at] != 0;) {
        const char* name = names.list.data() + at;
        const u32 nl = static_cast<u32>(strnlen(name, names.length - at));
        at += nl + 1;
        // A name no container can have is the card's fault, and the list is refused.
        if (nl > GM_CNT_NAME_MAX)
            return QV_APDU_ERR_ANSWER;
        BlkGmCntHandleTag* h = HandleForListedName(op.ctx, op.local->name, name);
        if (h == nullptr)
            return SLOT_ERR_NO_FREE;
        handles->push_back(h->handle);
    }
    return 0;
}

QvErrorCode GmTokenCntList(u32 slot, u8 app, u32* list, u32* count)
{
    if (count == nullptr)
        return SLOT_ERR_PARAM;
    std::vector<u32> found;
    if (QvErrorCode rc = GmTokenCntHandles(slot, app, &found, false))
        return rc;
    const u32 n = static_cast<u32>(found.size());
    if (list == nullptr || n > *count) {
        *count = n;
        return list == nullptr ? 0 : SLOT_ERR_OUTPUT_SMALL;
    }
    if (n != 0)
        std::memcpy(list, found.data(), n * sizeof(u32));
    *count = n;
    return 0;
}

QvErrorCode GmTokenCntFind(u32 slot, u8 app, const char* name, u32* cnt)
{
    GmAppScope op(slot, app);
    if (op.rc)
        return op.rc;
    if (name == nullptr || cnt == nullptr)
        return SLOT_ERR_PARAM;
    BlkGmCntHandleTag* h = nullptr;
    BlkGmCntSharedTag* r = nullptr;
    if (QvErrorCode rc = GmTokenCntResolveByName(op.ctx, op.local, op.app, name, &h, &r))
        return rc;
    *cnt = h->handle;
    return 0;
}

QvErrorCode GmTokenCntCreate(u32 slot, u8 app, const char* name, u32* cnt)
{
    GmAppScope op(slot, app);
    if (op.rc)
        return op.rc;
    if (name == nullptr || cnt == nullptr)
        return SLOT_ERR_PARAM;
    const u32 nameLen = NameLen(name, GM_CNT_NAME_MAX);
    if (nameLen == 0 || nameLen > GM_CNT_NAME_MAX)
        return SLOT_ERR_PARAM;
    BlkGmCntHandleTag* h = HandleByName(op.ctx, op.local->name, name);
    if (h != nullptr) {
        *cnt = h->handle;
        return 0;
    }
    if (RecordByName(op.ctx, op.app->appId, name) != nullptr) {
        h = FreeHandle(op.ctx);
        if (h == nullptr)
            return SLOT_ERR_NO_FREE;
        FillHandle(h, op.local->name, name);
        *cnt = h->handle;
        return 0;
    }
    // The application's list must still be readable whole with this name
    // in it: a container that would make it longer is not made (nothing is
    // sent to make it), since no listing could show it afterwards.
    CardNames names;
    if (QvErrorCode rc = names.Read(slot, op.app->appId))
        return rc;
    if (!NameInList(names.list.data(), names.length, name, GM_CNT_NAME_MAX + 1) &&
        names.length + nameLen + 1 > SLOT_CNT_NAMES_MAX)
        return SLOT_ERR_NO_FREE;
    h = FreeHandle(op.ctx);
    BlkGmCntSharedTag* rec = h ? FreeRecord(op.ctx) : nullptr;
    if (rec == nullptr)
        return SLOT_ERR_NO_FREE;
    u16 id = 0;
    if (QvErrorCode rc = GmApduCreateCnt(slot, static_cast<u16>(op.app->appId), name, nameLen, &id))
        return rc;
    ForgetNames(slot, op.app->appId);
    FillRecord(rec, op.app->appId, id, name);
    rec->flags = 0;
    FillHandle(h, op.local->name, name);
    *cnt = h->handle;
    GmTokenDevInfoChanged(op.ctx);
    return 0;
}

QvErrorCode GmTokenCntDelete(u32 slot, u8 app, u16 cnt, u32 what)
{
    GmCntScope op(slot, app, cnt, true);
    if (op.rc)
        return op.rc;
    BlkGmCntSharedTag* rec = op.rec;
    const u16 appId = static_cast<u16>(op.app->appId);
    const u16 cntId = static_cast<u16>(rec->cntId);
    BlkGmCntHandleTag* h = HandleByValue(op.ctx, cnt, op.app->name);

    if (what == kDelAll) {
        const char* name = h ? h->name : rec->name;
        if (QvErrorCode rc = GmApduDeleteCnt(slot, appId, name, NameLen(name, GM_CNT_NAME_MAX)))
            return rc;
        ForgetNames(slot, appId);
        ForgetCachedContent(op.ctx, rec->appId, rec->cntId);
        GmTokenSm2KeyRemove(op.ctx, app, cnt);
        ForgetSessionKeys(op.ctx, app, cnt);
        if (h)
            QvMemSafeClear(h, sizeof(*h));
        if (rec != PseudoContainer())
            DropRecord(op.ctx, rec);
    } else {
        const u32 spec = (what & kDelSign) ? 2 : 1;
        BlkGmCntKeyTag* half = GmTokenCntHalf(rec, spec);
        if (what & kDelCert) {
            if (half->certPresent & 1) {
                if (QvErrorCode rc = GmApduCntKeyDelete(slot, appId, cntId, kItemCert, spec))
                    return rc;
            }
            rec->flags &= ~HalfFlagCert(spec);
            half->certLen = 0;
            half->certPresent = 0;
            GmTokenAttrDelete(op.ctx, rec->appId, rec->cntId, spec, 0);
            if (half->certAttrLen != 0) {
                if (QvErrorCode rc = GmApduObjectDelete(slot, appId, cntId, static_cast<u8>(SubKindCert(spec)), 0))
                    return rc;
                GmTokenAttrDelete(op.ctx, rec->appId, rec->cntId, spec, GM_OBJ_CLASS_CERT);
                half->certAttrLen = 0;
            }
        }
        if ((what & kDelKeyPair) && (half->present & 1) && (half->usable & 1)) {
            if (QvErrorCode rc = GmApduCntKeyDelete(slot, appId, cntId, kItemKeyPair, spec))
                return rc;
            // The key's type and length go below, with both parts gone.
            ForgetPrivatePart(op.ctx, rec, spec);
            ForgetPublicPart(op.ctx, rec, spec);
        }
        // A key half without a stored record has no object on the card to
        // delete: only the half is marked gone.
        if ((what & kDelPriObject) && (half->usable & 1)) {
            if (QvErrorCode rc = DeleteStoredObject(slot, appId, cntId, SubKindPri(spec), half->priAttrLen))
                return rc;
            half->priAttrLen = 0;
            ForgetPrivatePart(op.ctx, rec, spec);
        }
        if ((what & kDelPubObject) && (half->present & 1)) {
            if (QvErrorCode rc = DeleteStoredObject(slot, appId, cntId, SubKindPub(spec), half->pubAttrLen))
                return rc;
            half->pubAttrLen = 0;
            ForgetPublicPart(op.ctx, rec, spec);
        }
        if (!(half->present & 1) && !(half->usable & 1)) {
            half->keyType = 0;
            half->keyLen = 0;
            half->zero = 0;
        }
        if (what & kDelKeyPair)
            GmTokenSm2KeyRemove(op.ctx, app, cnt);
    }
    GmTokenCountEvent(op.ctx, SLOT_EVENT_DATA_CHANGED);
    GmTokenDevInfoChanged(op.ctx);
    return 0;
}

QvErrorCode GmTokenCntGenKey(u32 slot, u8 app, u16 cnt, u32 spec, u32 keyType, u32 keyBits, u32)
{
    if (spec < 1 || spec > 2 || keyType < 1 || keyType > 2)
        return SLOT_ERR_PARAM;
    if ((keyType == 2) != (keyBits == 256))
        return QV_APDU_ERR_ARG;
    GmCntScope op(slot, app, cnt, true);
    if (op.rc)
        return op.rc;
    BlkGmCntSharedTag* rec = op.rec;
    if (QvErrorCode rc = GmTokenCntCheckAlg(rec, keyType == 2, spec))
        return rc;
    const u16 appId = static_cast<u16>(op.app->appId);
    const u16 cntId = static_cast<u16>(rec->cntId);
    BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof(key));
    QvErrorCode rc;
    if (op.ctx->signMode == 1)
        rc = GmApduGenKeyPairTlv(slot, appId, cntId, spec, keyBits, &key);
    else if (spec == 2 && keyType == 1)
        rc = GmApduGenRsaKeyPair(slot, appId, cntId, keyBits, &key);
    else if (spec == 2)
        rc = GmApduGenEccKeyPair(slot, appId, cntId, keyBits, &key);
    else
        rc = GmApduGenKeyPairTlv(slot, appId, cntId, 1, keyBits, &key);
    if (rc)
        return rc;
    BlkGmCntKeyTag* half = GmTokenCntHalf(rec, spec);
    half->present = 1;
    half->usable = 1;
    half->keyType = keyType == 2 ? 1 : 0;
    half->keyLen = static_cast<u16>(keyBits / 8);
    if (key.keyLen != 0) {
        AsymToPubKey(&key, half->pubKey);
        rec->flags |= HalfFlagKey(spec);
    }
    if (keyType == 2)
        GmTokenSm2KeyReplace(op.ctx, app, cnt, spec);
    GmTokenCountEvent(op.ctx, SLOT_EVENT_DATA_CHANGED);
    return 0;
}

QvErrorCode GmTokenCntWriteCert(u32 slot, u8 app, u16 cnt, u32 spec, const u8* cert, u32 length)
{
    GmCntScope op(slot, app, cnt, spec == 1 || spec == 2);
    if (op.rc)
        return op.rc;
    BlkGmCntSharedTag* rec = op.rec;
    if (QvErrorCode rc =
            GmApduImportCert(slot, static_cast<u16>(op.app->appId), static_cast<u16>(rec->cntId), spec, cert, length))
        return rc;
    BlkGmCntKeyTag* half = GmTokenCntHalf(rec, spec);
    half->certPresent = 1;
    half->certLen = length;
    rec->flags |= HalfFlagCert(spec);
    GmTokenAttrPut(op.ctx, rec->appId, rec->cntId, spec, 0, cert, length);
    return 0;
}

QvErrorCode GmTokenCntReadCert(u32 slot, u8 app, u16 cnt, u32 spec, u8* cert, u32* length)
{
    GmCntScope op(slot, app, cnt, (spec == 1 || spec == 2) && length != nullptr);
    if (op.rc)
        return op.rc;
    BlkGmCntSharedTag* rec = op.rec;
    const QvErrorCode cached = GmTokenAttrGet(op.ctx, rec->appId, rec->cntId, spec, 0, cert, length);
    if (cached != SLOT_ERR_NOT_FOUND)
        return cached;
    QvErrorCode rc = GmApduExportCert(slot, static_cast<u16>(op.app->appId), static_cast<u16>(rec->cntId), spec,
                                      cert, length);
    if (rc)
        return rc;
    BlkGmCntKeyTag* half = GmTokenCntHalf(rec, spec);
    half->certPresent = 1;
    half->certLen = *length;
    rec->flags |= HalfFlagCert(spec);
    if (cert != nullptr)
        GmTokenAttrPut(op.ctx, rec->appId, rec->cntId, spec, 0, cert, *length);
    return 0;
}

QvErrorCode GmTokenCntGetInfo(u32 slot, u8 app, u16 cnt, u8* record)
{
    GmCntScope op(slot, app, cnt, record != nullptr);
    if (op.rc)
        return op.rc;
    BlkGmCntSharedTag* rec = op.rec;
    BlkSlotCntInfoTag info;
    std::memset(&info, 0, sizeof(info));
    const u32 nameLen = NameLen(rec->name, GM_CNT_NAME_MAX);
    std::memcpy(info.name, rec->name, nameLen > GM_CNT_NAME_MAX ? GM_CNT_NAME_MAX : nameLen);
    info.nameLen = nameLen > GM_CNT_NAME_MAX ? GM_CNT_NAME_MAX : nameLen;
    for (u32 spec : {2u, 1u}) {
        const BlkGmCntKeyTag* half = GmTokenCntHalf(rec, spec);
        BlkSlotCntHalfTag& out = spec == 2 ? info.sign : info.exchange;
        out.flags = ((half->present & 1) ? kCntHalfKeyPresent : 0) | ((half->usable & 1) ? kCntHalfKeyUsable : 0) |
                    ((half->certPresent & 1) ? kCntHalfCertPresent : 0);
        out.keyType = half->keyType;
        if (half->keyType == 0 || half->keyType == 1)
            out.keyBits = static_cast<u32>(half->keyLen) * 8;
        out.certLen = half->certLen;
        out.pubObjLen = half->pubAttrLen;
        out.priObjLen = half->priAttrLen;
        out.certObjLen = half->certAttrLen;
    }
    std::memcpy(record, &info, sizeof(info));
    return 0;
}

QvErrorCode GmTokenCntReadPubKey(u32 slot, u8 app, u16 cnt, u32 spec, BlkAsymKeyTag* key)
{
    GmCntScope op(slot, app, cnt, key != nullptr);
    if (op.rc)
        return op.rc;
    BlkGmCntSharedTag* rec = op.rec;
    return GmTokenCntReadKey(op.ctx, app, cnt, rec, spec, key);
}

QvErrorCode GmTokenCntWriteAsymKey(u32 slot, u8 app, u16 cnt, u32 spec, const BlkAsymKeyTag* key, u32 withPrivate)
{
    if (spec != 1 || withPrivate > 1 || key == nullptr)
        return SLOT_ERR_PARAM;
    GmCntScope op(slot, app, cnt, true);
    if (op.rc)
        return op.rc;
    BlkGmCntSharedTag* rec = op.rec;
    const bool sm2 = key->keyType == QV_ASYM_SM2;
    if (!sm2 && key->keyType != QV_ASYM_RSA)
        return SLOT_ERR_PARAM;
    if (QvErrorCode rc = GmTokenCntCheckAlg(rec, sm2, spec))
        return rc;
    const u32 n = key->keyLen;
    if ((sm2 && n != 32) || (!sm2 && GmRsaSizeCode(n) == 0))
        return SLOT_ERR_PARAM;

    // u32 bit length, then the key by mode (0x80 for SM2, plus 1 with the private part).
    const u32 blobSize = sm2 ? 108 : 2820;
    u8* blob = nullptr;
    if (QvMemAlloc(reinterpret_cast<void**>(&blob), nullptr, blobSize) != 0 || blob == nullptr)
        return QV_ERR_NO_MEMORY;
    const u32 mode = (sm2 ? 0x80 : 0) | withPrivate;
    const u32 bits = n * 8;
    std::memcpy(blob, &bits, 4);
    u32 e = 4;
    QvErrorCode rc = 0;
    if (sm2) {
        if (withPrivate) {
            std::memcpy(blob + e, key->sm2.d, 32);
            e += 32;
        } else {
            std::memcpy(blob + e, key->sm2.x, 32);
            std::memcpy(blob + e + 32, key->sm2.y, 32);
            e += 64;
        }
    } else if (key->rsa.exponentLen == 0 || key->rsa.exponentLen > 4) {
        rc = SLOT_ERR_PARAM;
    } else {
        std::memcpy(blob + e, key->rsa.modulus, n);
        e += n;
        std::memcpy(blob + e + 4 - key->rsa.exponentLen, key->rsa.exponent, key->rsa.exponentLen);
        e += 4;
        if (withPrivate) {
            const u32 h = n / 2;
            std::memcpy(blob + e, key->rsa.privateExponent, n);
            e += n;
            for (const u8* part : {key->rsa.prime1, key->rsa.prime2, key->rsa.exponent1, key->rsa.exponent2,
                                   key->rsa.coefficient}) {
                std::memcpy(blob + e, part, h);
                e += h;
            }
        }
    }
    if (rc == 0)
        rc = GmApduWriteAsymKeyTlv(slot, static_cast<u16>(op.app->appId), static_cast<u16>(rec->cntId), mode, blob, e);
    QvMemSafeClear(blob, blobSize);
    QvMemFree(&blob);
    if (rc)
        return rc;
    BlkGmCntKeyTag* half = &rec->exchKey;
    BlkAsymKeyTag pub;
    std::memset(&pub, 0, sizeof(pub));
    pub.keyType = key->keyType;
    pub.keyLen = n;
    if (sm2) {
        std::memcpy(pub.sm2.x, key->sm2.x, 32);
        std::memcpy(pub.sm2.y, key->sm2.y, 32);
    } else {
        pub.rsa.exponentLen = key->rsa.exponentLen;
        std::memcpy(pub.rsa.exponent, key->rsa.exponent, sizeof(pub.rsa.exponent));
        std::memcpy(pub.rsa.modulus, key->rsa.modulus, sizeof(pub.rsa.modulus));
    }
    AsymToPubKey(&pub, half->pubKey);
    half->present = 1;
    if (withPrivate)
        half->usable = 1;
    half->keyLen = static_cast<u16>(n);
    half->keyType = sm2 ? 1 : 0;
    rec->flags |= GM_CNT_EXCH_KEY;
    if (sm2)
        GmTokenSm2KeyReplace(op.ctx, app, cnt, 1);
    GmTokenCountEvent(op.ctx, SLOT_EVENT_DATA_CHANGED);
    return 0;
}

QvErrorCode GmTokenCntEnvImportAsymKey(u32 slot, u8 app, u16 cnt, u32 spec, u32 usage,
                                       const BlkSkfEnvelopedKeyTag* envelope, const BlkAsymKeyTag* pubKey)
{
    if (spec < 1 || spec > 2 || envelope == nullptr)
        return SLOT_ERR_PARAM;
    GmCntScope op(slot, app, cnt, true);
    if (op.rc)
        return op.rc;
    BlkGmCntSharedTag* rec = op.rec;
    // The Slot layer's envelope record travels under the table's pointer type.
    const auto* env = reinterpret_cast<const BlkSlotEnvelopeTag*>(envelope);
    static const u32 kWrapCipher[] = {0, 4, 2, 256, 512, 8, 16, 32, 1024};
    const u32 algWord = env->algorithm & 0x7FFFFFFF;
    if (algWord == 0 || algWord >= sizeof(kWrapCipher) / sizeof(kWrapCipher[0]))
        return SLOT_ERR_PARAM;
    const u32 symmAlg = kWrapCipher[algWord];
    u32 keyBytes = 0;
    switch (env->keyKind) {
    case 0: keyBytes = 128; break;
    case 1: keyBytes = 256; break;
    case 2: keyBytes = 512; break;
    case kEnvKeyKindSm2: keyBytes = 32; break;
    default: return SLOT_ERR_PARAM;
    }
    const bool sm2 = env->keyKind == kEnvKeyKindSm2;
    if (QvErrorCode rc = GmTokenCntCheckAlg(rec, sm2, spec))
        return rc;
    const u32 use = usage == 2 ? 2 : 1;
    const u16 appId = static_cast<u16>(op.app->appId);
    const u16 cntId = static_cast<u16>(rec->cntId);

    QvErrorCode rc;
    if (sm2) {
        if (pubKey == nullptr || pubKey->keyType != QV_ASYM_SM2)
            return SLOT_ERR_PARAM;
        if (env->wrappedKey == nullptr || env->wrappedKeyLen < SKF_SM2_RAW_HEAD || env->encryptedPriKey == nullptr ||
            env->encryptedPriKeyLen < 32 || env->encryptedPriKeyLen > 64)
            return SLOT_ERR_PARAM;
        u32 cardAlg = 0;
        switch (symmAlg) {
        case 2: cardAlg = 0x80000401; break;
        case 4: cardAlg = 0x80000201; break;
        case 8: cardAlg = 0x80000801; break;
        case 16: cardAlg = 0x80001001; break;
        case 32: cardAlg = 0x80002001; break;
        case 256: cardAlg = 513; break;
        case 512: cardAlg = 257; break;
        case 1024: cardAlg = 1025; break;
        default: return SLOT_ERR_PARAM;
        }
        const std::vector<u8> skf =
            SkfEnvelopeOf(cardAlg, env->wrappedKey, env->wrappedKeyLen, *pubKey, env->encryptedPriKey);
        const auto* e = reinterpret_cast<const BlkSkfEnvelopedKeyTag*>(skf.data());
        // The signing half takes the envelope through the tagged command,
        // which names the half in its key-usage byte.
        if (spec == 2)
            rc = GmApduEnvImportEccTlv(slot, appId, cntId, 2, 2, e);
        else
            rc = GmApduImportEccKeyPair(slot, appId, cntId, op.ctx->image->devInfo.cosMajor, SGD_SM2, e);
    } else {
        const u32 bits = keyBytes * 8;
        if (env->wrappedKey == nullptr || env->encryptedPriKey == nullptr || GmSymmAlgCode(symmAlg, 1) == 0)
            return SLOT_ERR_PARAM;
        if (bits == 4096 || spec == 2)
            rc = GmApduEnvImportRsaTlv(slot, appId, cntId, use, spec, symmAlg, 1, env->wrappedKey, env->wrappedKeyLen,
                                       bits, env->encryptedPriKey, env->encryptedPriKeyLen);
        else
            rc = GmApduImportRsaKeyPair(slot, appId, cntId, symmAlg, 1, env->wrappedKey, env->wrappedKeyLen, bits,
                                        env->encryptedPriKey, env->encryptedPriKeyLen);
    }
    if (rc)
        return rc;

    BlkGmCntKeyTag* half = GmTokenCntHalf(rec, spec);
    rec->flags &= ~HalfFlagKey(spec);
    half->present = 1;
    half->usable = 1;
    half->keyLen = static_cast<u16>(keyBytes);
    half->keyType = sm2 ? 1 : 0;
    std::memset(half->pubKey, 0, sizeof(half->pubKey));
    if (pubKey != nullptr && pubKey->keyLen != 0) {
        AsymToPubKey(pubKey, half->pubKey);
    } else {
        BlkAsymKeyTag exported;
        std::memset(&exported, 0, sizeof(exported));
        if (QvErrorCode erc = GmApduExportPublicKey(slot, appId, cntId, spec, &exported))
            return erc;
        AsymToPubKey(&exported, half->pubKey);
    }
    rec->flags |= HalfFlagKey(spec);
    if (sm2)
        GmTokenSm2KeyReplace(op.ctx, app, cnt, spec);
    GmTokenCountEvent(op.ctx, SLOT_EVENT_DATA_CHANGED);
    return 0;
}

QvErrorCode GmTokenCntGetSignMode(u32, u8, u16, u32 spec, u32* mode)
{
    if (mode != nullptr)
        *mode = spec == 2 ? 1 : 4;
    return 0;
}

// Keeps the record lengths in step with the table's notion of a public key.
static_assert(kPubKeyRecordSize == sizeof(BlkGmCntKeyTag::pubKey), "a container half holds one token public key");
static_assert(kPubKeyRecordSize == offsetof(BlkAsymKeyTag, rsa) + 4 + 512 + 512,
              "the token public-key record is the leading part of a wide RSA key");
