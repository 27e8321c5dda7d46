// The GM driver frame: the operations table, the per-device context and the
// lifecycle operations Open, Close and Release.
#include "drivers/gm/GmToken.h"

#include <cstring>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "drivers/gm/GmDevice.h"

namespace {

// A table field takes its own function when the types match, and the
// not-supported answer of the field's signature when given GmTokenNotSupported.
template <class P>
P GmTokenOpPointer(P function)
{
    return function;
}
template <class P>
P GmTokenOpPointer(u32 (*)())
{
    return &GmTokenStub<P>::NotSupported;
}

}  // namespace

QvErrorCode GmTokenNotSupported() { return GM_ERR_NOT_SUPPORTED; }

QvErrorCode GmTokenGenTempAsymKey(u32, u32, u32, BlkAsymKeyTag*) { return QV_ERR_NOT_SUPPORTED; }

QvErrorCode GmTokenGetFunctionList(BlkTokenFunListTag* list)
{
    if (list == nullptr)
        return GM_ERR_PARAM;
#define GM_TOKEN_OP(n, field, function) \
    list->field = GmTokenOpPointer<decltype(list->field)>(function);
#define GM_TOKEN_TODO(n, field, function) \
    list->field = GmTokenOpPointer<decltype(list->field)>(GmTokenNotSupported);
#define GM_TOKEN_NS(n, field) list->field = GmTokenOpPointer<decltype(list->field)>(GmTokenNotSupported);
#include "drivers/gm/GmTokenOps.h"
#undef GM_TOKEN_OP
#undef GM_TOKEN_TODO
#undef GM_TOKEN_NS
    return 0;
}

QvErrorCode GmTokenCtxGet(u32 slot, BlkGmTokenCtxTag** ctx)
{
    if (ctx == nullptr)
        return GM_ERR_PARAM;
    *ctx = nullptr;
    void* blob = nullptr;
    u32 size = 0;
    if (const u32 rc = GmDevGetBlob(slot, GM_DEV_ATTR_GM_CONTEXT, &blob, &size))
        return rc;
    // Attribute 261 is ours alone, but a blob of the wrong size is not a context.
    if (size != sizeof(BlkGmTokenCtxTag))
        return GM_ERR_NO_CACHE;
    *ctx = static_cast<BlkGmTokenCtxTag*>(blob);
    return 0;
}

QvErrorCode GmTokenCtxGetBound(u32 slot, BlkGmTokenCtxTag** ctx)
{
    if (const u32 rc = GmTokenCtxGet(slot, ctx))
        return rc;
    if ((*ctx)->cache == nullptr || (*ctx)->image == nullptr)
        return GM_ERR_NO_CACHE;
    return 0;
}

// Provisional lifecycle: the context and the cache follow.
QvErrorCode GmTokenOpen(u32, BlkTokenHeaderTag*, BlkTokenDevInfoTag*) { return GM_ERR_NOT_SUPPORTED; }
QvErrorCode GmTokenClose(u32, u32) { return GM_ERR_NOT_SUPPORTED; }
QvErrorCode GmTokenRelease(u32) { return 0; }
QvErrorCode GmTokenGetEvent(u32, u32, u32* bits)
{
    if (bits != nullptr)
        *bits = 0;
    return 0;
}
QvErrorCode GmTokenSetEvent(u32, u32) { return 0; }
QvErrorCode GmTokenHandleEvent(u32, u32) { return 0; }

// The application code replaces these two with its own (strong) definitions.
__attribute__((weak)) QvErrorCode GmTokenAppRelease(BlkGmTokenCtxTag* ctx, u32 index, u32, u32)
{
    if (ctx != nullptr && index < GM_APP_COUNT) {
        BlkGmAppLocalTag& app = ctx->apps[index];
        QvMemSafeClear(&app, sizeof(app));
        app.index = index;
    }
    return 0;
}
__attribute__((weak)) QvErrorCode GmTokenOpenDefaultApp(BlkGmTokenCtxTag*) { return 0; }
