// Slot functions on enrolled fingerprints.
#include "slot/SlotFp.h"

#include <cstring>

#include "common/QvCommon.h"
#include "slot/SlotCtx.h"
#include "slot/SlotPin.h"

namespace {

bool TypeOk(u32 pinType) { return pinType == kPinFpUser || pinType == kPinFpSo; }
u8 App(u32 handle) { return static_cast<u8>(SlotHandleAppIndex(handle)); }
u32 Slot(u32 handle) { return SlotHandleSlotId(handle); }

// The enrolled finger ids of an application; *count holds how many.
u32 Enrolled(const BlkSlotCtxTag* ctx, u32 handle, u32 pinType, u8 (&ids)[kSlotFpListMax], u32* count)
{
    std::memset(ids, 0, sizeof(ids));
    *count = kSlotFpListMax;
    // count carries the capacity, 16, into the driver and the number of ids back out. The test
    // below refuses a larger number, so callers can walk ids up to count without a bound of their
    // own.
    u32 rc = SlotOp(ctx->ops.FpEnum, Slot(handle), App(handle), pinType, ids, count);
    if (rc == 0 && *count > kSlotFpListMax) rc = SLOT_ERR_PARAM;
    return rc;
}

}  // namespace

QV_EXPORT u32 SlotFpRegister(u32 appHandle, u32 pinType, u32 fingerId, u32 value, const char* alias,
                             void* hookArg1, void* hookArg2)
{
    // Only the low byte selects the finger: 0x103 means finger 3. SlotGuardedEnter still receives
    // the full fingerId.
    const u32 finger = fingerId & 0xFF;
    if (alias == nullptr || !TypeOk(pinType) || finger > kSlotFpMaxFinger) return SLOT_ERR_PARAM;
    if (u32 rc = SlotGuardedEnter(appHandle, pinType, fingerId, value, alias, hookArg1, hookArg2)) return rc;
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    // An alias of 16 characters passes and one of 17 is refused. The scan reads at most 17
    // characters, even when the alias has no NUL.
    if (strnlen(alias, kSlotFpAliasMax + 1) > kSlotFpAliasMax) return SLOT_ERR_PARAM;
    u8 ids[kSlotFpListMax];
    u32 n;
    if (u32 rc = Enrolled(g.ctx, appHandle, pinType, ids, &n)) return rc;
    // A finger already in the list for this application and PIN type is refused, not overwritten;
    // it has to be unregistered first. The list is read and the registration made under the same
    // SlotCtxGuard.
    for (u32 i = 0; i < n; ++i)
        if (ids[i] == finger) return SLOT_ERR_EXISTS;
    return SlotOp(g->ops.FpRegister, Slot(appHandle), App(appHandle), pinType, static_cast<u8>(finger), value, alias);
}

QV_EXPORT u32 SlotFpUnregister(u32 appHandle, u32 pinType, u32 fingerId)
{
    const u32 finger = fingerId & 0xFF;
    // 0 to 9 select one finger and 255 all of them; 10 to 254 are refused.
    if (!TypeOk(pinType) || (finger > kSlotFpMaxFinger && finger != kSlotFpAllFingers)) return SLOT_ERR_PARAM;
    if (u32 rc = SlotGuardedEnter(appHandle, pinType, fingerId)) return rc;
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    u8 ids[kSlotFpListMax];
    u32 n;
    if (u32 rc = Enrolled(g.ctx, appHandle, pinType, ids, &n)) return rc;
    if (n == 0) return 0;
    // With fingers 1 and 3 enrolled, a request for 2 ends here with success and no driver call to
    // unregister. 255 skips this lookup and goes to the driver as a single call.
    if (finger != kSlotFpAllFingers && std::memchr(ids, static_cast<int>(finger), n) == nullptr)
        return 0;  // nothing to remove
    return SlotOp(g->ops.FpUnregister, Slot(appHandle), App(appHandle), pinType, static_cast<u8>(finger));
}

QV_EXPORT u32 SlotFpEnum(u32 appHandle, u32 pinType, u8* ids, u32* count)
{
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    if (count == nullptr) return SLOT_ERR_PARAM;
    u8 list[kSlotFpListMax];
    u32 n;
    if (u32 rc = Enrolled(g.ctx, appHandle, pinType, list, &n)) return rc;
    return QvGetReturnCount(list, n, ids, count, 1);
}

QV_EXPORT u32 SlotFpEnumAlias(u32 appHandle, u32 pinType, BlkFpEnumInfoTag* info)
{
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    if (info == nullptr || !TypeOk(pinType)) return SLOT_ERR_PARAM;
    u32 capacity;
    // The caller must set info->size before the call, as it is read here as the capacity. The byte
    // copy means that info need not be aligned.
    std::memcpy(&capacity, reinterpret_cast<const u8*>(info) + offsetof(BlkFpEnumInfoTag, size), 4);
    if (capacity < kSlotFpEnumInfoSize) return SLOT_ERR_OUTPUT_SMALL;
    BlkFpEnumInfoTag local;
    std::memset(&local, 0, sizeof(local));
    local.size = kSlotFpEnumInfoSize;
    if (u32 rc = SlotOp(g->ops.FpEnumAlias, Slot(appHandle), App(appHandle), pinType, &local)) return rc;
    // The driver had the whole record to write to, so size is set again before the copy. info is
    // written only after the driver call has succeeded; on an error it keeps what the caller put
    // there.
    local.size = kSlotFpEnumInfoSize;
    std::memcpy(info, &local, sizeof(local));
    return 0;
}

QV_EXPORT u32 SlotFpGetAlias(u32 appHandle, u32 pinType, u32 fingerId, char* alias, u32* length)
{
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    if (length == nullptr || !TypeOk(pinType)) return SLOT_ERR_PARAM;
    if (alias == nullptr) {
        *length = QV_TOKEN_FPALIAS_SIZE;
        return 0;
    }
    // One byte more than the driver is offered: even if it fills all 17, the zero after them ends
    // the string.
    char scratch[QV_TOKEN_FPALIAS_SIZE + 1] = {};
    u32 n = QV_TOKEN_FPALIAS_SIZE;
    if (u32 rc = SlotOp(g->ops.FpGetAlias, Slot(appHandle), App(appHandle), pinType, static_cast<u8>(fingerId),
                      scratch, &n))
        return rc;
    // The length is taken from the text itself, up to its first NUL, not from the n that the
    // driver call may have changed.
    return QvGetReturnString(scratch, static_cast<u32>(strnlen(scratch, QV_TOKEN_FPALIAS_SIZE)), alias, length);
}
