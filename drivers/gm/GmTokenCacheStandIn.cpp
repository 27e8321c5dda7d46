// Stand-ins for the token-cache bookkeeping the operations call, in force
// only until the token cache module supplies its own definitions.
#include "common/QvCommon.h"
#include "drivers/gm/GmDevice.h"
#include "drivers/gm/GmToken.h"

// Keeps the cached device info, event counters and cached PINs of a token in step with changes.
// Bit 0 of devInfoFlags in the shared image marks the device info as usable: the loader hands out
// a pointer into the image only while it is set, and content or security changes clear it. Being
// weak, each function yields at link time to an ordinary definition with the same signature.
__attribute__((weak)) QvErrorCode GmTokenLoadDevInfo(u32, BlkGmTokenCacheTag* image, BlkGmDevInfoTag** out)
{
    if (!image || !out || !(image->devInfoFlags & 1)) return GM_ERR_NO_CACHE;
    *out = &image->devInfo;
    return 0;
}

__attribute__((weak)) void GmTokenDevInfoChanged(BlkGmTokenCtxTag* ctx)
{
    if (!ctx || !ctx->image) return;
    ctx->image->devInfoFlags = ctx->image->devInfoFlags & ~1u;
    GmDevSetBlob(ctx->device, GM_DEV_ATTR_DEVINFO, nullptr, 0);
}

// Every matching kind raises its own counter and the total, so a mask matching two kinds adds two
// to the total.
__attribute__((weak)) void GmTokenCountEvent(BlkGmTokenCtxTag* ctx, u32 bits)
{
    if (!ctx || !ctx->image) return;
    const struct {
        u32 bit, counter;
    } kinds[] = {{GM_EVENT_CONTENT_8, GM_COUNTER_CONTENT_8}, {GM_EVENT_CONTENT, GM_COUNTER_CONTENT},
                 {GM_EVENT_SECURITY, GM_COUNTER_SECURITY}, {GM_EVENT_CHANGE_200, GM_COUNTER_200},
                 {GM_EVENT_CHANGE_400, GM_COUNTER_400}};
    for (const auto& k : kinds) {
        if (!(bits & k.bit)) continue;
        ctx->image->counters[k.counter] = ctx->image->counters[k.counter] + 1;
        ctx->image->counters[GM_COUNTER_TOTAL] = ctx->image->counters[GM_COUNTER_TOTAL] + 1;
        // Only the content kinds invalidate the device info here.
        if (k.bit == GM_EVENT_CONTENT_8 || k.bit == GM_EVENT_CONTENT) GmTokenDevInfoChanged(ctx);
    }
}

__attribute__((weak)) void GmTokenSecurityChanged(BlkGmTokenCtxTag* ctx, BlkGmAppSharedTag* app)
{
    if (!ctx || !ctx->image) return;
    // A null app skips just this step; invalidation and counting still follow.
    if (app) app->flags = app->flags & ~GM_APP_USER_PIN_INFO;
    GmTokenDevInfoChanged(ctx);
    GmTokenCountEvent(ctx, GM_EVENT_CONTENT | GM_EVENT_SECURITY);
    ctx->image->counters[GM_COUNTER_SECURITY] = ctx->image->counters[GM_COUNTER_SECURITY] + 1;
}

// Placement 1 wipes this context's copies, 2 those in the shared image, across all application
// slots; other values wipe nothing.
__attribute__((weak)) void GmTokenClearPinCaches(BlkGmTokenCtxTag* ctx, u32 pinType, u32 placement)
{
    if (!ctx || (pinType != 1 && pinType != 6)) return;
    for (u32 i = 0; i < GM_APP_COUNT; ++i) {
        if (placement == 1) {
            BlkCachedPinTag& v = pinType == 1 ? ctx->apps[i].userPinCache : ctx->apps[i].fpPinCache;
            QvMemSafeClear(&v, sizeof v);
        } else if (placement == 2 && ctx->image) {
            BlkGmAppSharedTag& a = ctx->image->apps[i];
            QvMemSafeClear(pinType == 1 ? &a.userPin : &a.fpPin, sizeof(BlkCachedPinTag));
        }
    }
}
