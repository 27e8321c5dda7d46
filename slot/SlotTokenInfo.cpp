// Token information, initialisation, label and the parameter channels that
// pass through to the driver.
#include "slot/SlotTokenInfo.h"

#include <cstring>

#include "common/QvCommon.h"
#include "slot/QvDevSlot.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotLib.h"
#include "slot/SlotCtx.h"
#include "slot/TokenDrvReg.h"
#include "slot/SlotPin.h"

// Until the hash family supplies the real lookup, no handle names a record.

namespace {


// Accepts 0 to 64, or the one marker value that stands for "no length given". 64 passes, 65 fails
// unless it is the marker, so code that goes on to use a length must treat the marker apart from a
// real count.
bool LengthOk(u32 len) { return len <= 64 || len == kInitTokenNoLength; }

// After a successful initialisation: cached PINs belong to the old token.
void DropAllCachedPins(BlkSlotCtxTag* ctx, u32 slot)
{
    // Both results are dropped: the token is already initialised by now, and a failed clear must
    // not turn that into an error. The caller must still hold the slot, since the context is used
    // directly.
    SlotOp(ctx->ops.CachePinClrAll, slot, kPinUser, 0u);
    SlotOp(ctx->ops.CachePinClrAll, slot, kPinFpUser, 0u);
}

}  // namespace

QV_EXPORT u32 SlotGetTokenInfo(u32 slot, BlkTokenInfoTag* info)
{
    // The slot is taken before the pointer is looked at, so a bad slot is reported ahead of a null
    // record.
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (!info) return SLOT_ERR_PARAM;
    // The record's own size word says how much the caller has: the whole
    // record, or the short layout that ends before the default-application
    // word.  A record that is not set up at all (size 0) is taken as whole,
    // as callers have always passed it.  Any other size fits no layout.
    u32 size = 0;
    // Only the leading size word is read here, because a short caller's buffer ends before the
    // full structure does.
    std::memcpy(&size, info, sizeof size);
    if (size == kTokenInfoSize || size == 0) return SlotOp(g->ops.GetTokenInfo, slot, info);
    if (size != kTokenInfoSizeShort) return SLOT_ERR_PARAM;
    // The driver fills a whole record, which would run past the end of a 392-byte buffer, so it
    // writes to a local one. If it fails, the caller's record is left untouched.
    BlkTokenInfoTag whole;
    SlotTokenInfoPrepare(&whole);
    if (u32 rc = SlotOp(g->ops.GetTokenInfo, slot, &whole)) return rc;
    u8* out = reinterpret_cast<u8*>(info);
    // Copies 392 - 8 = 384 bytes from offset 8. The caller's size word must survive, or the same
    // record passed in again would be taken for the other layout.
    std::memcpy(out + 8, reinterpret_cast<const u8*>(&whole) + 8, kTokenInfoSizeShort - 8);  // size and version stay
    return 0;
}

// The order matters: checks, begin hook, driver, cache clearing, end hook, caching of the new PIN,
// event. An error at any step up to the end hook returns at once and skips the rest.
QV_EXPORT u32 SlotInitToken(u32 slot, const BlkInitTokenParamTag* p)
{
    if (u32 rc = SlotGuardedEnter(slot, p)) return rc;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (!p || p->kind > 3) return SLOT_ERR_PARAM;
    // Kinds 1 to 3 drop the cached PINs in every case; only kind 0 can keep them.
    bool clearCaches = true;
    if (p->kind == 0) {
        if (!LengthOk(p->pinLen) || !LengthOk(p->labelLen)) return SLOT_ERR_PARAM;
        // With the marker in both lengths the call brings neither a PIN nor a label, and the
        // cached PINs stay. A pinLen of 8 with the marker as labelLen still clears them.
        clearCaches = !(p->pinLen == kInitTokenNoLength && p->labelLen == kInitTokenNoLength);
    } else if (p->kind == 1) {
        // Kind 1 has plain upper limits, without the marker's exception that LengthOk makes.
        if (p->pinLen > 64 || p->furtherLen > 32) return SLOT_ERR_PARAM;
    }
    // The hook is optional, and its error stops the call before the driver is asked to change the
    // token.
    if (SlotModelHooks()->pfnInitTokenBegin)
        if (u32 rc = SlotModelHooks()->pfnInitTokenBegin(slot, p)) return rc;
    if (u32 rc = SlotOp(g->ops.InitToken, slot, p)) return rc;
    if (clearCaches) DropAllCachedPins(g.ctx, slot);
    if (SlotModelHooks()->pfnInitTokenEnd)
        if (u32 rc = SlotModelHooks()->pfnInitTokenEnd(slot, p)) return rc;
    // Must come after DropAllCachedPins, which would otherwise throw away the PIN just stored. A
    // failure to cache is ignored, as the token itself is ready.
    if (p->kind == 1 && p->cachePin) SlotCachePinSetEx(slot, 1, p->pin, p->pinLen);
    SlotOp(g->ops.SetEvent, slot, SLOT_EVENT_INITIALISED);
    return 0;
}

QV_EXPORT u32 SlotInitTokenRemote(u32 slot, const BlkRemoteAuthTag* auth, const BlkInitTokenParamTag* p, u32 extra1,
                                  u32 extra2)
{
    if (u32 rc = SlotGuardedEnter(slot, auth, p, extra1, extra2)) return rc;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    // Narrower than SlotInitToken: only kind 0 is taken, for the parameters and for the
    // authentication record alike, and dataA must be present.
    if (!p || !auth || p->kind != 0 || !LengthOk(p->pinLen) || !LengthOk(p->labelLen) || auth->kind != 0 ||
        !auth->dataA)
        return SLOT_ERR_PARAM;
    if (SlotModelHooks()->pfnInitTokenBegin)
        if (u32 rc = SlotModelHooks()->pfnInitTokenBegin(slot, p)) return rc;
    if (u32 rc = SlotOp(g->ops.InitTokenRemote, slot, auth, p, extra1, extra2)) return rc;
    // Unconditional here, even when both lengths are the marker, unlike the kind 0 case of
    // SlotInitToken.
    DropAllCachedPins(g.ctx, slot);
    if (SlotModelHooks()->pfnInitTokenEnd)
        if (u32 rc = SlotModelHooks()->pfnInitTokenEnd(slot, p)) return rc;
    SlotOp(g->ops.SetEvent, slot, SLOT_EVENT_INITIALISED);
    return 0;
}

QV_EXPORT u32 SlotGetRemoteAuthParamEx(u32 handle, u32 kind, u8* buffer, u32 inLen, u32* outLen, void* extra)
{
    if (!outLen || !buffer) return SLOT_ERR_PARAM;
    if (u32 rc = SlotGuardedEnter(handle, kind, buffer, inLen, outLen, extra)) return rc;
    // The low byte of the handle is the slot and the next byte the application: 0x0203 is
    // application 2 on slot 3.
    const u32 slot = handle & 0xFF;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    // 255 is what the driver receives when the handle names no application.
    u32 app = 255;
    // Only kind 1 on a GM token reads an application from the handle. In all other cases the
    // handle must be a bare slot number, so 0x0203 is refused there.
    if (kind == 1 && g->tokenType == QV_TOKEN_TYPE_GM)
        app = (handle >> 8) & 0xFF;
    else if (handle > 255)
        return SLOT_ERR_PARAM;
    // The last argument of the function, extra, goes no further than the entry check; the driver
    // does not get it.
    return SlotOp(g->ops.GetRemoteAuthParam, slot, static_cast<u8>(app), kind, buffer, inLen, outLen);
}

QV_EXPORT u32 SlotGetRemoteAuthParam(u32 handle, u32 kind, u8* buffer, u32* outLen, void* extra)
{
    // Passes an input length of 0, so the buffer serves for output only.
    return SlotGetRemoteAuthParamEx(handle, kind, buffer, 0, outLen, extra);
}

QV_EXPORT u32 SlotChangeLabel(u32 slot, const char* label)
{
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    const BlkProductCfgTag* cfg = nullptr;
    if (u32 rc = TokenDrvGetProductConfig(&cfg)) return rc;
    if (!label) return SLOT_ERR_PARAM;
    // Looks at one character more than allowed, which tells "too long" from "just fits" without
    // running on through an unterminated string. With labelMax 32 a longer label yields 33 and
    // fails the next check.
    const size_t len = strnlen(label, static_cast<size_t>(cfg->labelMax) + 1);
    if (len < cfg->labelMin || len > cfg->labelMax) return SLOT_ERR_PARAM;
    const u32 rc = SlotOp(g->ops.ChangeLabel, slot, label, static_cast<u32>(len));
    // Announced only after success, and its own result is ignored so that the caller sees that of
    // the label change.
    if (rc == 0) SlotOp(g->ops.SetEvent, slot, SLOT_EVENT_DATA_CHANGED);
    return rc;
}

QV_EXPORT u32 SlotGetParam(u32 slot, void* record)
{
    if (u32 rc = SlotGuardedEnter(slot, record)) return rc;
    if (!record) return SLOT_ERR_PARAM;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    return SlotOp(g->ops.GetParam, slot, record);
}

QV_EXPORT u32 SlotSetParam(u32 slot, const void* record)
{
    if (u32 rc = SlotGuardedEnter(slot, record)) return rc;
    if (!record) return SLOT_ERR_PARAM;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    return SlotOp(g->ops.SetParam, slot, record);
}

// Each case takes the slot for itself instead of one guard at the top, because the departures and
// bus queries must work without holding it. An id that ignores extra would hide a caller's
// mistake, so most cases insist on 0.
QV_EXPORT u32 SlotGetParamEx(u32 slot, u32 id, u8* out, u32* length, u32 extra)
{
    if (u32 rc = SlotGuardedEnter(slot, id, out, length, extra)) return rc;
    if (!length) return SLOT_ERR_PARAM;
    switch (id) {
    case kParamExDepartures: {
        if (extra != 0) return SLOT_ERR_PARAM;
        BlkSlotDeparturesTag departures;
        departures.count = QvDevDepartures(&departures.goneSlots);
        return QvGetReturnData(&departures, sizeof departures, out, length);
    }
    case kParamExBusLook: {
        if (extra != 0) return SLOT_ERR_PARAM;
        u32 present = 0;
        if (u32 rc = SlotLookAtBus(slot, &present)) return rc;
        return QvGetReturnData(&present, sizeof present, out, length);
    }
    case kParamExRecord: {
        SlotCtxGuard g(slot);
        if (g.rc) return g.rc;
        // Checked before the driver is called, so a buffer that is too small costs no exchange
        // with it.
        if (*length < QV_TOKEN_PARAMEX_SIZE) return SLOT_ERR_OUTPUT_SMALL;
        u8 record[QV_TOKEN_PARAMEX_SIZE] = {};
        if (u32 rc = SlotOp(g->ops.GetParamEx, slot, record)) return rc;
        return QvGetReturnData(record, sizeof record, out, length);
    }
    case kParamExHashData: {
        SlotCtxGuard g(slot);
        if (g.rc) return g.rc;
        const u8* data = nullptr;
        u32 n = 0;
        // Here extra is the hash handle. The data is reached through a pointer the context
        // supplies, so it has to be copied out while g still holds the slot.
        if (u32 rc = SlotHashKeptData(g.ctx, extra, &data, &n)) return rc;
        return QvGetReturnData(data, n, out, length);
    }
    case kParamExAttachId: {
        if (extra != 0) return SLOT_ERR_PARAM;
        SlotCtxGuard g(slot);
        if (g.rc) return g.rc;
        return QvGetReturnData(g->attachId, sizeof g->attachId, out, length);
    }
    case kParamExChangeKey: {
        if (extra != 0) return SLOT_ERR_PARAM;
        SlotCtxGuard g(slot);
        if (g.rc) return g.rc;
        BlkSlotChangeKeyTag key;
        // The attachment id and the change count are read under one guard, so that the two halves
        // of the key describe the same attachment.
        memcpy(key.attachId, g->attachId, sizeof key.attachId);
        if (u32 rc = SlotCtxObjectChanges(g.ctx, &key.objectChanges)) return rc;
        return QvGetReturnData(&key, sizeof key, out, length);
    }
    case kParamExWriteTally: {
        if (extra != 0) return SLOT_ERR_PARAM;
        SlotCtxGuard g(slot);
        if (g.rc) return g.rc;
        QvMarkTallyTag tally;
        if (u32 rc = QvDevTallyRead(slot, &tally)) return rc;
        return QvGetReturnData(&tally, sizeof tally, out, length);
    }
    case kParamExOthersNews: {
        if (extra != 0) return SLOT_ERR_PARAM;
        SlotCtxGuard g(slot);
        if (g.rc) return g.rc;
        u64 news = 0;
        if (u32 rc = QvDevOthersNews(slot, &news)) return rc;
        return QvGetReturnData(&news, sizeof news, out, length);
    }
    case kParamExLoginCount:
    case kParamExLoginEnds: {
        const bool ends = id == kParamExLoginEnds;
        // For the login ends, extra is an application handle of at most 16 bits whose low byte
        // must equal the slot. On slot 3, 0x0203 asks about application 2, while 0x0204 and
        // 0x10203 are refused. The login count takes no argument.
        if (ends ? (extra & ~0xFFFFu) != 0 || (extra & 0xFF) != (slot & 0xFF) : extra != 0) return SLOT_ERR_PARAM;
        SlotCtxGuard g(slot);
        if (g.rc) return g.rc;
        u32 count = 0;
        const u32 rc = ends ? SlotCtxLoginEnds(g.ctx, extra >> 8, &count) : SlotCtxLoginChanges(g.ctx, &count);
        if (rc) return rc;
        return QvGetReturnData(&count, sizeof count, out, length);
    }
    default: return SLOT_ERR_PARAM;
    }
}

// Takes the slot itself, so callers such as SlotSetParamEx need not hold it.
u32 SlotCtxSetDrvParam(u32 slot, u32 id, const u8* data, u32 length, u32 extra)
{
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    return SlotOp(g->ops.SetDrvParam, slot, id, data, length, extra);
}

namespace {

// The fingerprint match of id 8: extra = type << 24 | attempts.
u32 FingerprintMatch(u32 handle, u32 extra)
{
    const u32 slot = handle & 0xFF;
    const u8 app = static_cast<u8>((handle >> 8) & 0xFF);
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (u32 rc = SlotGuardedEnter()) return rc;
    // An extra of 0x03000005 splits into type 3 and 5 attempts; bits 8 to 23 are not looked at.
    const u32 type = extra >> 24;
    if (type != kPinFpUser && type != kPinFpSo) return SLOT_ERR_PARAM;
    u8 value[QV_TOKEN_PINVALUE_SIZE] = {};
    u32 valueLen = sizeof value;
    const u32 rc = SlotOp(g->ops.FpVerify, slot, app, type, extra & 0xFF, value, &valueLen);
    // Only the user type touches the cache. A refused finger drops the cached value, a match
    // stores the new one, and any other error leaves the cache as it was.
    if (type == kPinFpUser) {
        if (QvIsPinRetry(rc))
            SlotOp(g->ops.CachePinClrAll, slot, kPinFpUser, 0u);
        else if (rc == 0)
            SlotCtxCachePin(g.ctx, app, kPinFpUser, value, valueLen);
    }
    // Done after the caching step, which still needs the value, and on success and failure alike.
    QvMemSafeClear(value, sizeof value);
    return rc;
}

u32 DrvParamForObject(u32 handle, const u8* data, u32 length, u32 extra)
{
    // Keeps length + 8 from wrapping: 0xFFFFFFF8 + 8 would be 0 in 32 bits, and the copy below
    // would overrun a tiny block. 0xFFFFFFF7 is the largest length let through.
    if (length > 0xFFFFFFFFu - 8) return SLOT_ERR_PARAM;
    u8* block = nullptr;
    if (QvMemAlloc(reinterpret_cast<void**>(&block), nullptr, length + 8)) return QV_ERR_NO_MEMORY;
    // The handle 0x00050203 gives slot 3, application 2 and cnt 5. The last two go in front of the
    // data as two 4-byte words in the machine's byte order.
    const u32 app = (handle >> 8) & 0xFF, cnt = (handle >> 16) & 0xFFFF;
    memcpy(block, &app, 4);
    memcpy(block + 4, &cnt, 4);
    if (length && data) memcpy(block + 8, data, length);
    const u32 rc = SlotCtxSetDrvParam(handle & 0xFF, kParamExDrv10, block, length + 8, extra);
    // The block may hold the caller's secret data, so it is wiped before it is freed, whatever the
    // driver answered.
    QvMemSafeClear(block, length + 8);
    QvMemFree(&block);
    return rc;
}

}  // namespace

QV_EXPORT u32 SlotSetParamEx(u32 handle, u32 id, const u8* data, u32 length, u32 extra, void* further)
{
    if (u32 rc = SlotGuardedEnter(handle, id, data, length, extra, further)) return rc;
    switch (id) {
    case kParamExClearCache: return SlotCachePinClr(handle);
    case kParamExValue: case kParamExCommand: case kParamExData: case kParamExDataChanged: {
        SlotCtxGuard g(handle);
        if (g.rc) return g.rc;
        // Answered before the token type is checked, so this id works on any type of token while
        // the three beside it need a GM token.
        if (id == kParamExDataChanged) return SlotOp(g->ops.SetEvent, handle, SLOT_EVENT_DATA_CHANGED);
        if (id == kParamExValue && (length < 4 || !data)) return SLOT_ERR_PARAM;
        if (id == kParamExData && (!data || !length)) return SLOT_ERR_PARAM;
        if (g->tokenType != QV_TOKEN_TYPE_GM) return SLOT_ERR_NOT_SUPPORTED;
        if (id == kParamExValue) {
            u32 value;
            // Copied rather than read through a cast pointer, since data need not be aligned.
            // Bytes after the first four are ignored.
            memcpy(&value, data, 4);
            return SlotOp(g->ops.SetParamExValue, handle, value);
        }
        if (id == kParamExCommand) return SlotOp(g->ops.SetParamExCommand, handle);
        return SlotOp(g->ops.SetParamExData, handle, data, length);
    }
    case kParamExClearPinState: {
        const u32 slot = handle & 0xFF;
        const u8 app = static_cast<u8>((handle >> 8) & 0xFF);
        BlkSlotCtxTag* ctx = nullptr;
        // The context is acquired by hand here, so once this succeeds every path must reach
        // SlotCtxRelease below; do not add an early return.
        if (u32 rc = SlotCtxAcquireEx(slot, 0, &ctx, 0xFFFFFFFF)) return rc;
        u32 rc = SlotGuardedEnter();
        if (rc == 0) rc = SlotOp(ctx->ops.ClearPinState, slot, app, kPinUser);
        // Runs only if the user PIN's state was cleared; the first failure is the one returned.
        if (rc == 0) rc = SlotOp(ctx->ops.ClearPinState, slot, app, kPinFpUser);
        SlotCtxRelease(ctx);
        return rc;
    }
    case kParamExFpMatch: return FingerprintMatch(handle, extra);
    case kParamExDrv9: return SlotCtxSetDrvParam(handle, kParamExDrv9, data, length, extra);
    // The handle goes in whole, because its upper bits name the object; DrvParamForObject takes
    // the slot out of it.
    case kParamExDrv10: return DrvParamForObject(handle, data, length, extra);
    default: return SLOT_ERR_PARAM;
    }
}
