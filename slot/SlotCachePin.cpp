// Cached PINs: the last good user PIN (and fingerprint match value) of an
// application, kept by the driver in card form under the PIN-protection
// cipher, so that a key operation can verify it again without the user.
#include <cstring>

#include "common/QvCommon.h"
#include "common/QvNews.h"
#include "slot/QvPinProtect.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotCtx.h"
#include "slot/TokenDrvReg.h"
#include "slot/SlotPin.h"
#include "slot/SlotTokenInfo.h"

namespace {

// PIN types the cache takes, indexed by type - 1: 0 accepted.
constexpr u32 kCacheableTypes[17] = {
    0,              SLOT_ERR_PARAM, SLOT_ERR_PARAM, SLOT_ERR_PARAM, SLOT_ERR_PARAM, 0,
    SLOT_ERR_PARAM, SLOT_ERR_PARAM, SLOT_ERR_PARAM, SLOT_ERR_PARAM, SLOT_ERR_PARAM, SLOT_ERR_PARAM,
    SLOT_ERR_PARAM, SLOT_ERR_PARAM, SLOT_ERR_PARAM, SLOT_ERR_PARAM, 0,
};

struct Wiped {
    u8* p;
    u32 n;
    ~Wiped() { QvMemSafeClear(p, n); }
};

constexpr u32 kMaxFingers = 32;

u8& KeptAtTries(BlkSlotCtxTag* ctx, u32 app, u32 type) { return ctx->keptAtTries[app & 0xFF][type == kPinFpUser]; }

}  // namespace

u32 SlotCtxCachePin(BlkSlotCtxTag* ctx, u32 app, u32 type, const u8* value, u32 len)
{
    if (type - 1 > 16) return SLOT_ERR_PARAM;
    if (kCacheableTypes[type - 1]) return kCacheableTypes[type - 1];
    if (!ctx) return SLOT_ERR_PARAM;
    const BlkProductCfgTag* cfg = nullptr;
    if (u32 rc = TokenDrvGetProductConfig(&cfg)) return rc;

    const u32 slot = ctx->slotId;
    u8 encoded[QV_TOKEN_PINVALUE_SIZE];
    u32 encodedLen = sizeof encoded;
    BlkCachedPinRecTag rec;
    memset(&rec, 0, sizeof rec);
    Wiped w1{encoded, sizeof encoded}, w2{reinterpret_cast<u8*>(&rec), sizeof rec};

    if (u32 rc = SlotOp(ctx->ops.EncodePin, slot, &type, value, len, encoded, &encodedLen)) return rc;
    rec.length = sizeof rec.value;
    if (u32 rc = P11PinProtectEncrypt(slot, encoded, encodedLen, rec.value, &rec.length)) return rc;
    rec.deadline = P11DeadlineFromNow(cfg->cachedPinLifetime);

    BlkCachedPinTag out;
    Wiped w3{out.data, sizeof out.data};
    memcpy(out.data, &rec, sizeof out.data);
    const u32 stored = type == kPinFpUser ? kPinFpUser : kPinUser;
    const u32 rc = SlotOp(ctx->ops.CachePinSet, slot, static_cast<u8>(app), type, static_cast<const BlkCachedPinTag*>(&out));
    if (rc == 0) KeptAtTries(ctx, app, stored) = 0;  // the callers keep values that proved the login
    return rc;
}

QV_EXPORT u32 SlotCachePinSetEx(u32 handle, u32 form, const u8* pin, u32 len)
{
    if (u32 rc = SlotGuardedEnter(handle, form, pin, len)) return rc;
    SlotCtxGuard g(handle & 0xFF);
    if (g.rc) return g.rc;
    const u32 app = (handle >> 8) & 0xFF;
    if (u32 rc = SlotCtxCachePin(g.ctx, app, form == 1 ? kPinUser : kPinUserEncoded, pin, len)) return rc;
    // A value put in the cache unproved is presented while the count of
    // tries stands where it stands now (the user's processes' copy of it:
    // one that is stale shows a count that later reads lower, and the value
    // is dropped unsent).
    u32 remaining = 0;
    if (SlotOp(g->ops.GetPinInfo, handle & 0xFF, static_cast<u8>(app), kPinUser, static_cast<u32*>(nullptr),
               &remaining, static_cast<u32*>(nullptr)) == 0 &&
        remaining < 0xFF)
        KeptAtTries(g.ctx, app, kPinUser) = static_cast<u8>(remaining + 1);
    return 0;
}

QV_EXPORT u32 SlotCachePinSet(u32 handle, const u8* pin, u32 len) { return SlotCachePinSetEx(handle, 1, pin, len); }

QV_EXPORT u32 SlotCachePinClr(u32 handle)
{
    const u32 slot = handle & 0xFF;
    const u8 app = static_cast<u8>((handle >> 8) & 0xFF);
    // Clearing must not poll for events: it runs from event handling itself.
    BlkSlotCtxTag* ctx = nullptr;
    if (u32 rc = SlotCtxAcquireEx(slot, 0, &ctx, 0xFFFFFFFF)) return rc;
    u32 rc = SlotCallGuard();
    if (rc == 0) rc = SlotModelHooks()->pfnPreCall ? SlotModelHooks()->pfnPreCall() : QV_ERR_INVALID_DATA;
    if (rc == 0) rc = SlotOp(ctx->ops.CachePinClr, slot, app, kPinUser);
    if (rc == 0) rc = SlotOp(ctx->ops.CachePinClr, slot, app, kPinFpUser);
    SlotCtxRelease(ctx);
    return rc;
}

namespace {

// The kept value of type t is gone in this process, and, where the card
// refused it, in every process of the user: the PIN was changed where none
// of them could hear of it (another news directory, a program without this
// library, another machine), and each of them would present the old value
// once.  The machine's other users hear of it as of a PIN change, so that
// theirs go too: a changed PIN costs the token one wrong try, however many
// processes kept the old one.
void ForgetCached(BlkSlotCtxTag* ctx, u32 slot, u8 app, u32 t, bool refused)
{
    SlotOp(ctx->ops.CachePinClr, slot, app, t);
    if (!refused) return;
    SlotOp(ctx->ops.SetEvent, slot, SLOT_EVENT_PIN_CHANGED | SLOT_EVENT_LOGINS_CHANGED);
    ctx->newsPending |= kQvNewsWrite | kQvNewsPin;
}

// Presents a kept value of type t (its record rec) to the card, where the
// card's own count of tries stands where it stood when the value was kept:
// SLOT_ERR_NO_LOGIN when it may not go, else the card's answer.  The count
// is the card's, not the copy the user's processes share: the tries another
// user or another machine spent show only there.  A proof fills the count,
// so a count below where it stood means a wrong PIN was presented since: the
// PIN may have changed, and the value is dropped without a try.
u32 PresentKept(BlkSlotCtxTag* ctx, u32 slot, u8 app, u32 t, const BlkCachedPinRecTag& rec, u8* work, u32 workCap)
{
    u32 maxTries = 0, remaining = 0;
    if (u32 rc = SlotOp(ctx->ops.GetPinInfo, slot, app, t | kPinInfoFromCard, &maxTries, &remaining,
                        static_cast<u32*>(nullptr)))
        return rc;
    const u8 keptAt = KeptAtTries(ctx, app, t);
    if (remaining == 0 || remaining < (keptAt == 0 ? maxTries : keptAt - 1u)) {
        ForgetCached(ctx, slot, app, t, false);
        return SLOT_ERR_NO_LOGIN;
    }
    u32 len = workCap;
    if (P11PinProtectDecrypt(slot, rec.value, rec.length, work, &len) || len == 0) return SLOT_ERR_NO_LOGIN;
    const u32 rc = t == kPinFpUser
                       ? SlotOp(ctx->ops.CachePinVerifyEx, slot, app, kPinFpUser, static_cast<const u8*>(work), len)
                       : SlotOp(ctx->ops.VerifyPin, slot, app, kPinUser, static_cast<const u8*>(work), len);
    if (QvIsPinRetry(rc) || rc == QV_SW_BLOCKED) ForgetCached(ctx, slot, app, t, true);
    return rc;
}

// One attempt with a cached value of type t: SLOT_ERR_NO_LOGIN when the
// cache cannot help, anything else is the call's answer.
u32 TryCached(BlkSlotCtxTag* ctx, u32 slot, u8 app, u32 t, u32 mode, u8* work, u32 workCap)
{
    BlkCachedPinTag raw;
    Wiped w{raw.data, sizeof raw.data};
    u32 rc = SlotOp(ctx->ops.CachePinGet, slot, app, t, mode, &raw);
    if (rc == SLOT_ERR_NO_LOGIN) return rc;
    if (rc) return rc;
    BlkCachedPinRecTag rec;
    Wiped w2{reinterpret_cast<u8*>(&rec), sizeof rec};
    memcpy(&rec, raw.data, sizeof rec);
    // A length beyond the value field can only come from a damaged cache.
    if (rec.length == 0 || rec.length > sizeof rec.value || P11DeadlineExpired(rec.deadline))
        return SLOT_ERR_NO_LOGIN;
    return PresentKept(ctx, slot, app, t, rec, work, workCap);
}

u32 VerifyFromCache(BlkSlotCtxTag* ctx, u32 slot, u8 app, u32 flags, const BlkProductCfgTag* cfg, u8* work)
{
    const u32 cap = QV_TOKEN_PINVALUE_SIZE;
    u32 rc;
    if (cfg->customerTag == kCustomerSharedPinCache) {
        BlkCachedPinTag raw;
        Wiped w{raw.data, sizeof raw.data};
        if ((rc = SlotOp(ctx->ops.CachePinGet, slot, app, kPinUser, 2u, &raw))) return rc;
        BlkCachedPinRecTag rec;
        Wiped w2{reinterpret_cast<u8*>(&rec), sizeof rec};
        memcpy(&rec, raw.data, sizeof rec);
        if (rec.length != 0) {
            if (rec.length > sizeof rec.value || P11DeadlineExpired(rec.deadline)) return SLOT_ERR_NO_LOGIN;
            return PresentKept(ctx, slot, app, kPinUser, rec, work, cap);
        }
    }
    const u32 mode = cfg->pinCacheMode;
    if (mode == 0) return SLOT_ERR_NO_LOGIN;

    BlkTokenInfoTag info;
    SlotTokenInfoPrepare(&info);
    if ((rc = SlotOp(ctx->ops.GetTokenInfo, slot, &info))) return rc;

    u32 first = kPinUser;
    if ((flags & 1) && info.verifyMethod == kTokenVerifyFingerprint) {
        u8 fingers[kMaxFingers];
        u32 count = kMaxFingers;
        if ((rc = SlotOp(ctx->ops.FpEnum, slot, app, kPinFpUser, fingers, &count))) return rc;
        if (count > 0) first = kPinFpUser;
    }
    if (first == kPinFpUser) {
        rc = TryCached(ctx, slot, app, kPinFpUser, mode, work, cap);
        if (rc != SLOT_ERR_NO_LOGIN) return rc;
    }
    return TryCached(ctx, slot, app, kPinUser, mode, work, cap);
}

}  // namespace

QV_EXPORT u32 SlotCachePinVerifyEx(u32 handle, u32 flags)
{
    if (u32 rc = SlotGuardedEnter(handle, flags)) return rc;
    const u32 slot = handle & 0xFF;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    const BlkProductCfgTag* cfg = nullptr;
    if (u32 rc = TokenDrvGetProductConfig(&cfg)) return rc;
    u8* work = nullptr;
    if (u32 rc = QvMemAlloc(reinterpret_cast<void**>(&work), nullptr, QV_TOKEN_PINVALUE_SIZE)) return rc;
    const u32 rc = VerifyFromCache(g.ctx, slot, static_cast<u8>((handle >> 8) & 0xFF), flags, cfg, work);
    QvMemSafeClear(work, QV_TOKEN_PINVALUE_SIZE);
    QvMemFree(&work);
    return rc;
}

QV_EXPORT u32 SlotCachePinVerify(u32 handle) { return SlotCachePinVerifyEx(handle, 0); }

u32 SlotReproveAfterLogout(u32 refused, u32 slot, u32 app)
{
    if (refused != QV_SW_NOT_VERIFIED) return refused;
    const u32 handle = (slot & 0xFF) | (app & 0xFF) << 8;
    const u32 proved = SlotCachePinVerifyEx(handle, 1);
    if (proved == 0) return 0;
    // No kept PIN proves the login any more (none kept, dropped, refused):
    // the login is over, and the process's callers are told so
    // (SlotCtxLoginEnds), rather than keep a login the card refuses.
    if (proved == SLOT_ERR_NO_LOGIN || QvIsPinRetry(proved) || proved == QV_SW_BLOCKED) {
        SlotCtxGuard g(slot & 0xFF);
        if (g.rc == 0) SlotCtxLoginLost(g.ctx, app);
        return refused;
    }
    // A proof that failed on its way, at the device or the card, ends
    // nothing, and its own failure is the answer: "not logged in" beside a
    // login that stays would send the caller to a login the provider
    // refuses as made already.  A count of tries refused for want of a
    // login is no answer that command has.
    if (proved == QV_SW_NOT_VERIFIED) return QV_APDU_ERR_ANSWER;
    if (QvIsDeviceLayerCode(proved) || QvIsCardStatus(proved) || proved == QV_APDU_ERR_ANSWER) return proved;
    return refused;
}
