// The GM driver frame: the operations table, the per-device context and the
// lifecycle operations Open, Close and Release.
#include "drivers/gm/GmToken.h"

#include <cstring>
#include <initializer_list>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvSafeStr.h"
#include "drivers/CardDevice.h"
#include "drivers/gm/GmTokenCnt.h"
#include "drivers/gm/GmTokenObject.h"
#include "slot/QvProductCfg.h"
#include "slot/TokenDrvReg.h"

namespace {

// A table field takes its own function when the types match, and the
// not-supported answer of the field's signature when given GmTokenNotSupported.
template <class P>
P GmTokenOpPointer(P function)
{
    return function;
}
// Taken for GmTokenNotSupported: a u32 (*)() does not convert to a field's pointer type with other
// parameters, so the overload above drops out. The stub is instantiated for P and so has the
// field's exact signature, with no cast.
template <class P>
P GmTokenOpPointer(u32 (*)())
{
    return &GmTokenStub<P>::NotSupported;
}

// ---- the context's lists ----------------------------------------------------------------

template <class T>
void* CopyRecord(void* item)
{
    void* copy = nullptr;
    return QvMemAlloc(&copy, item, sizeof(T)) == 0 ? copy : nullptr;
}

// The address passed is that of the local parameter, so the caller's own pointer is not cleared.
void FreeRecord(void* item) { QvMemFree(&item); }

// Session-key records hold plaintext of unfinished blocks: wiped before
// they go.
void FreeSKeyRecord(void* item)
{
    if (item != nullptr) QvMemSafeClear(item, sizeof(BlkGmSKeyTag));
    QvMemFree(&item);
}

// Reads the 32-bit word number index, so index 2 covers bytes 8 to 11; memcpy keeps this
// independent of the record's type and alignment.
u32 FirstWord(const void* record, u32 index)
{
    u32 v;
    std::memcpy(&v, static_cast<const u8*>(record) + 4 * index, 4);
    return v;
}

// Zero means a match. A named record is compared by name whenever the key's name is at most
// GM_APP_NAME_MAX long, and that includes an empty one, which then matches no named record.
// Handles decide only for unnamed records or a longer key name.
int CompareFile(void* item, void* key)
{
    const auto* record = static_cast<const BlkGmFileTag*>(item);
    const auto* wanted = static_cast<const BlkGmFileTag*>(key);
    const size_t keyLen = strnlen(wanted->name, sizeof(wanted->name));
    if (record->name[0] != 0 && keyLen <= GM_APP_NAME_MAX)
        return strncmp(record->name, wanted->name, sizeof(record->name)) == 0 ? 0 : 1;
    return record->handle == wanted->handle ? 0 : 1;
}

int CompareSKey(void* item, void* key)
{
    // The first three words together identify a session key; the rest of the record plays no part
    // in a search.
    for (u32 i = 0; i < 3; ++i)
        if (FirstWord(item, i) != FirstWord(key, i))
            return 1;
    return 0;
}

int CompareSm2Key(void* item, void* key)
{
    return FirstWord(item, 0) == FirstWord(key, 0) && FirstWord(item, 1) == FirstWord(key, 1) ? 0 : 1;
}

// Container records: the application's card id and the name.
int CompareCntRecord(void* item, void* key)
{
    const auto* record = static_cast<const BlkGmCntSharedTag*>(item);
    const auto* wanted = static_cast<const BlkGmCntSharedTag*>(key);
    // A record without a name never matches, even when the key's name is empty too.
    return record->appId == wanted->appId && record->name[0] != 0 &&
                   strncmp(record->name, wanted->name, sizeof(record->name)) == 0
               ? 0
               : 1;
}

// Creates only the lists that are still null. After a failure the lists already made stay in the
// context, and the caller has to destroy them.
QvErrorCode CreateLists(BlkGmTokenCtxTag* ctx)
{
    QvErrorCode rc = 0;
    if (ctx->fileList == nullptr)
        rc = QvListCreate(&ctx->fileList, CopyRecord<BlkGmFileTag>, FreeRecord, CompareFile);
    if (rc == 0 && ctx->skeyList == nullptr)
        rc = QvListCreate(&ctx->skeyList, CopyRecord<BlkGmSKeyTag>, FreeSKeyRecord, CompareSKey);
    if (rc == 0 && ctx->sm2KeyList == nullptr)
        rc = QvListCreate(&ctx->sm2KeyList, CopyRecord<BlkGmSm2KeyTag>, FreeRecord, CompareSm2Key);
    if (rc == 0 && ctx->cntLocal == nullptr)
        rc = QvListCreate(&ctx->cntLocal, CopyRecord<BlkGmCntSharedTag>, FreeRecord, CompareCntRecord);
    return rc;
}

// Destroys the lists in order; the first failure stops and is returned.
QvErrorCode DestroyLists(BlkGmTokenCtxTag* ctx)
{
    for (BlkListTag** list : {&ctx->skeyList, &ctx->fileList, &ctx->sm2KeyList, &ctx->cntLocal}) {
        if (*list == nullptr)
            continue;
        // Each pointer is nulled only after its list is gone, so a repeated call skips the
        // finished lists and resumes at the one that failed.
        if (const QvErrorCode rc = QvListDestroy(*list))
            return rc;
        *list = nullptr;
    }
    return 0;
}

QvErrorCode CloseCache(BlkGmTokenCtxTag* ctx)
{
    if (ctx->cache != nullptr) {
        // On failure all three pointers stay as they were, so the context still counts as bound
        // and the close can be repeated.
        if (const QvErrorCode rc = QvShareMemClose(ctx->cache))
            return rc;
    }
    ctx->cache = nullptr;
    ctx->image = nullptr;
    ctx->attrArea = nullptr;
    return 0;
}

// What a context holds that the zero-filling of attribute 261 would lose:
// a new Open releases the old context's cache and lists first (no card
// command: the applications' records go with the old context).
void DiscardOldContext(u32 slot)
{
    BlkGmTokenCtxTag* old = nullptr;
    if (GmTokenCtxGet(slot, &old) == 0 && old != nullptr)
        GmTokenCtxFree(old, 1);
}

}  // namespace

QvErrorCode GmTokenNotSupported() { return SLOT_ERR_NOT_SUPPORTED; }

// Answers QV_ERR_NOT_SUPPORTED, not the SLOT_ERR_NOT_SUPPORTED of GmTokenNotSupported above.
QvErrorCode GmTokenGenTempAsymKey(u32, u32, u32, BlkAsymKeyTag*) { return QV_ERR_NOT_SUPPORTED; }

QvErrorCode GmTokenGetFunctionList(BlkTokenFunListTag* list)
{
    if (list == nullptr)
        return SLOT_ERR_PARAM;
// GmTokenOps.h expands to one assignment per listed slot. decltype takes the type from the field
// itself, so a driver function with a wrong signature fails to compile.
#define GM_TOKEN_OP(n, field, function) list->field = GmTokenOpPointer<decltype(list->field)>(function);
#define GM_TOKEN_NS(n, field) list->field = GmTokenOpPointer<decltype(list->field)>(GmTokenNotSupported);
#include "drivers/gm/GmTokenOps.h"
#undef GM_TOKEN_OP
#undef GM_TOKEN_NS
    return 0;
}

// Hands out the stored context itself, not a copy: Open and Free change the device's context
// through this pointer. On failure *ctx is null.
QvErrorCode GmTokenCtxGet(u32 slot, BlkGmTokenCtxTag** ctx)
{
    if (ctx == nullptr)
        return SLOT_ERR_PARAM;
    *ctx = nullptr;
    void* blob = nullptr;
    u32 size = 0;
    if (const u32 rc = CardDevGetBlob(slot, QV_ATTR_GM_CONTEXT, &blob, &size))
        return rc;
    // Attribute 261 is the driver's alone, but a blob of another size is no context.
    if (size != sizeof(BlkGmTokenCtxTag))
        return SLOT_ERR_NO_CACHE;
    *ctx = static_cast<BlkGmTokenCtxTag*>(blob);
    return 0;
}

QvErrorCode GmTokenCtxGetBound(u32 slot, BlkGmTokenCtxTag** ctx)
{
    if (const u32 rc = GmTokenCtxGet(slot, ctx))
        return rc;
    // A context that GmTokenCtxFree has cleared still exists at its full size, so GmTokenCtxGet
    // accepts it; this test is what turns it away.
    if ((*ctx)->cache == nullptr || (*ctx)->image == nullptr)
        return SLOT_ERR_NO_CACHE;
    return 0;
}

QvErrorCode GmTokenCtxOpen(u32 slot)
{
    DiscardOldContext(slot);
    QvErrorCode rc = CardDevSetBlob(slot, QV_ATTR_GM_CONTEXT, nullptr, 0);
    if (rc == 0)
        rc = CardDevSetBlob(slot, QV_ATTR_GM_CONTEXT, nullptr, sizeof(BlkGmTokenCtxTag));
    BlkGmTokenCtxTag* ctx = nullptr;
    if (rc == 0)
        rc = GmTokenCtxGet(slot, &ctx);
    if (rc != 0)
        return rc;

    if (ctx->cfgTag == 0) {
        const BlkProductCfgTag* cfg = nullptr;
        // No list exists yet at this point, so a failure can return without cleaning up.
        if ((rc = TokenDrvGetProductConfig(&cfg)) != 0)
            return rc;
        ctx->cfgTag = cfg->customerTag;
    }
    if ((rc = CreateLists(ctx)) != 0) {
        // Copes with a partly built set, since null entries are skipped; the creation error is
        // returned, not the result of this call.
        DestroyLists(ctx);
        return rc;
    }
    ctx->device = slot;

    BlkGmTokenCacheTag* scratch = nullptr;
    // Only the head of an image is built here (a bind usually finds the image
    // of a living process and uses none of it).
    rc = QvMemAlloc(reinterpret_cast<void**>(&scratch), nullptr, GM_CACHE_HEAD_SIZE);
    // Filled in by the loading of scratch and used up to the bind, so scratch must not be freed
    // before that.
    BlkGmDevInfoTag* devInfo = nullptr;
    if (rc == 0)
        rc = GmTokenLoadDevInfo(slot, scratch, &devInfo);
    if (rc == 0)
        rc = GmTokenDevPolicyInit(ctx, devInfo);
    if (rc == 0)
        rc = GmTokenNewsKeySet(ctx, devInfo);
    // Remembers whether a cache was there before the bind, so that the failure path closes only
    // one that this call attached.
    const bool hadCache = ctx->cache != nullptr;
    if (rc == 0)
        rc = GmTokenCacheBind(ctx, scratch, devInfo);
    if (rc == 0) {
        // A successful bind is not enough: the image must also belong to a GM token and to this
        // slot. An image recorded for device 1 but bound for slot 2 ends in
        // SLOT_ERR_CACHE_FOREIGN.
        if (ctx->cache == nullptr || ctx->image == nullptr)
            rc = SLOT_ERR_NO_CACHE;
        else if (ctx->image->tokenType != QV_TOKEN_TYPE_GM)
            rc = SLOT_ERR_NOT_SUPPORTED;
        else if (ctx->image->device != slot)
            rc = SLOT_ERR_CACHE_FOREIGN;
    }
    if (rc == 0) {
        // The counters found in the image become this context's starting point.
        GmTokenReadCounters(ctx->image, ctx->seenCounters);
        GmTokenCacheStamp(ctx);
    }
    if (scratch != nullptr) {
        QvMemSafeClear(scratch, GM_CACHE_HEAD_SIZE);
        QvMemFree(&scratch);
    }
    if (rc != 0) {
        if (!hadCache)
            CloseCache(ctx);
        DestroyLists(ctx);
    }
    return rc;
}

// Takes a context apart in a fixed order: application records while cache and lists still exist,
// then the cache, the lists and the container handles, and last the clearing that erases the
// pointers to them all. A failing cache or list step returns early with the context uncleared, so
// what remains can still be reached.
QvErrorCode GmTokenCtxFree(BlkGmTokenCtxTag* ctx, u32 mode)
{
    if (ctx == nullptr)
        return SLOT_ERR_PARAM;
    GmTokenObjFileInfoForget(ctx->device);
    // An empty name marks an unused entry. Results of the releases are ignored, so one failure
    // does not keep the others from being released.
    for (u32 i = 0; i < GM_APP_COUNT; ++i)
        if (ctx->apps[i].name[0] != 0)
            GmTokenAppRelease(ctx, i, mode, 1);
    if (const QvErrorCode rc = CloseCache(ctx))
        return rc;
    if (const QvErrorCode rc = DestroyLists(ctx))
        return rc;
    GmTokenCntFreeHandles(ctx);
    // The context stays allocated, zero-filled (cached PINs wiped with it).
    QvMemSafeClear(ctx, sizeof(*ctx));
    return 0;
}

QvErrorCode GmTokenOpen(u32 slot, BlkTokenHeaderTag* header, BlkTokenDevInfoTag* devInfo)
{
    if (header == nullptr || devInfo == nullptr)
        return SLOT_ERR_PARAM;
    const BlkProductCfgTag* cfg = nullptr;
    if (const u32 rc = TokenDrvGetProductConfig(&cfg))
        return rc;
    // Cleared before the context is opened, so a failed open leaves a zero header; devInfo is
    // written only after success.
    std::memset(header, 0, sizeof(*header));
    if (const QvErrorCode rc = GmTokenCtxOpen(slot))
        return rc;
    BlkGmTokenCtxTag* ctx = nullptr;
    if (const QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx))
        return rc;
    // The image begins with the token header, so its first bytes are the caller's answer.
    std::memcpy(header, ctx->image, sizeof(*header));
    std::memset(devInfo, 0, sizeof(*devInfo));
    devInfo->last = 1;
    // The default application is a convenience: Open succeeds without it.
    if (cfg->defaultAppNamePresent == 1)
        GmTokenOpenDefaultApp(ctx);
    return 0;
}

QvErrorCode GmTokenClose(u32 slot, u32 mode)
{
    void* blob = nullptr;
    u32 size = 0;
    if (const u32 rc = CardDevGetOps()->getAttr(slot, QV_ATTR_GM_CONTEXT, &blob, &size))
        return rc;
    // Having no context is not an error here, unlike in GmTokenCtxGet: there is nothing to close,
    // and the answer is 0.
    if (blob == nullptr || size != sizeof(BlkGmTokenCtxTag))
        return 0;
    return GmTokenCtxFree(static_cast<BlkGmTokenCtxTag*>(blob), mode);
}

// Only stamps the cache; the context, its lists and the attached cache stay in place for further
// operations, and GmTokenClose is what gives them up.
QvErrorCode GmTokenRelease(u32 slot)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (const QvErrorCode rc = GmTokenCtxGet(slot, &ctx))
        return rc;
    GmTokenCacheStamp(ctx);
    return 0;
}
