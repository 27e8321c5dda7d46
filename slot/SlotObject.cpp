// Slot functions on stored objects and the handle translations (plain frame).
// Every operation that reaches the card's objects (or the containers that
// hold their keys) runs through SlotWithLogin: private ones stay within a
// login's reach after another process's logout.
#include "slot/SlotObject.h"

#include <algorithm>
#include <vector>

#include "common/QvCommon.h"
#include "slot/SlotCtx.h"
#include "slot/SlotKeys.h"
#include "slot/SlotPin.h"

namespace {
// The room a listing starts with; a token that stores more gets more.
constexpr u32 kObjectListMax = 512;
// More objects than any token can list (six per container of the longest
// container list, with room for the stored objects beside them): a driver
// that answers more is out of order.
constexpr u32 kObjectListLimit = 6 * SLOT_CNT_LIST_MAX;
constexpr u32 kObjectIdBits = 0xFFFFF;

u8 App(u32 handle) { return static_cast<u8>(SlotHandleAppIndex(handle)); }
u16 Cnt(u32 handle) { return static_cast<u16>(SlotHandleContainerId(handle)); }
u32 Slot(u32 handle) { return SlotHandleSlotId(handle); }

bool ObjectKindOk(u32 kind) { return kind <= 4 || kind == 0x8000 || kind == 0x8004; }

}  // namespace

u32 SlotObjectHandleMake(u32 appIndex, u32 kind, u32 objectId, u32* handle)
{
    if (handle == nullptr || kind != kSlotObjectHandleKind || objectId > kObjectIdBits || appIndex > 0xFF)
        return SLOT_ERR_PARAM;
    *handle = 0x90000000u | (appIndex << 20) | objectId;
    return 0;
}

u32 SlotObjectHandleParse(u32 slotId, u32 handle, u32* kind, u32* objectId, u32* appHandle)
{
    u32 k;
    u32 id;
    if (handle & 0x80000000u) {
        if ((handle >> 28) != 9) return SLOT_ERR_PARAM;
        k = kSlotObjectHandleKind;
        // Only the object bits: the application index travels in the
        // application handle, so a made handle parses back to its parts.
        id = handle & kObjectIdBits;
    } else {
        k = handle >> 28;
        if ((handle & 0x10000u) && (k == 0 || k == 4)) k += 0x8000;
        id = handle;
    }
    if (kind) *kind = k;
    if (objectId) *objectId = id;
    if (appHandle) *appHandle = (((handle >> 20) & 0xFF) << 8) | (slotId & 0xFF);
    return 0;
}

QV_EXPORT u32 SlotObjectList(u32 appHandle, u32 privateFlag, u32* ids, u32* count)
{
    if (count == nullptr) return SLOT_ERR_PARAM;
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    // The driver lists into room of ours, never into the caller's buffer,
    // which a short answer leaves untouched: the usual room, or the
    // caller's when larger, so that a caller ready for a long list gets it
    // from one listing.
    const u32 room = std::max(kObjectListMax, ids ? std::min(*count, kObjectListLimit) : 0u);
    std::vector<u32> scratch(room, 0);
    u32 n = room;
    const u32 rc = SlotWithLogin(Slot(appHandle), App(appHandle), [&] {
        n = room;
        return SlotOp(g->ops.ObjectList, Slot(appHandle), App(appHandle), privateFlag, scratch.data(), &n);
    });
    if ((rc == QV_ERR_BUFFER_TOO_SMALL || rc == SLOT_ERR_OUTPUT_SMALL) && n > room) {
        // More objects than our room: the count the caller needs, as a size
        // query answers it (our room holds whatever the caller's buffer did).
        if (n > kObjectListLimit) return SLOT_ERR_PARAM;
        *count = n;
        return ids ? QV_ERR_BUFFER_TOO_SMALL : 0;
    }
    if (rc) return rc;
    if (n > room) return SLOT_ERR_PARAM;
    return QvGetReturnCount(scratch.data(), n, ids, count, sizeof(u32));
}

QV_EXPORT u32 SlotObjectCreate(u32 appHandle, u32 kind, u32 size, u32* object)
{
    if (!ObjectKindOk(kind) || object == nullptr) return SLOT_ERR_PARAM;
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    const u32 asked = *object;  // 0 asks for a new id
    return SlotWithLogin(Slot(appHandle), App(appHandle), [&] {
        *object = asked;
        return SlotOp(g->ops.ObjectCreate, Slot(appHandle), App(appHandle), kind, size, object);
    });
}

QV_EXPORT u32 SlotObjectDelete(u32 appHandle, u32 object)
{
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    return SlotWithLogin(Slot(appHandle), App(appHandle),
                         [&] { return SlotOp(g->ops.ObjectDelete, Slot(appHandle), App(appHandle), object); });
}

QV_EXPORT u32 SlotObjectGetKeyPairId(u32 cntHandle, u32 keySpec, u32* pubKeyObject, u32* priKeyObject,
                                     u32* certObject)
{
    if (keySpec > 2) return SLOT_ERR_PARAM;
    SlotCtxGuard g(Slot(cntHandle));
    if (g.rc) return g.rc;
    if (keySpec == 0 && g->tokenType != QV_TOKEN_TYPE_GM) return SLOT_ERR_PARAM;
    u32 pub = 0, pri = 0, cert = 0;
    if (u32 rc = SlotWithLogin(Slot(cntHandle), App(cntHandle), [&] {
            return SlotOp(g->ops.ObjectGetKeyPairId, Slot(cntHandle), App(cntHandle), Cnt(cntHandle), keySpec, &pub,
                          &pri, &cert);
        }))
        return rc;
    if (pubKeyObject) *pubKeyObject = pub;
    if (priKeyObject) *priKeyObject = pri;
    if (certObject) *certObject = cert;
    return 0;
}

QV_EXPORT u32 SlotObjectRead(u32 appHandle, u32 object, u8* buffer, u32* length)
{
    if (length == nullptr) return SLOT_ERR_PARAM;
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    const u32 room = *length;
    return SlotWithLogin(Slot(appHandle), App(appHandle), [&] {
        *length = room;
        return SlotOp(g->ops.ObjectRead, Slot(appHandle), App(appHandle), object, buffer, length);
    });
}

QV_EXPORT u32 SlotObjectWrite(u32 appHandle, u32 object, const u8* data, u32 length)
{
    if (data == nullptr || length == 0) return SLOT_ERR_PARAM;
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    return SlotWithLogin(Slot(appHandle), App(appHandle), [&] {
        return SlotOp(g->ops.ObjectWrite, Slot(appHandle), App(appHandle), object, data, length);
    });
}

QV_EXPORT u32 SlotObjectFilter(u32 appHandle, u32 kind, u32* list, u32* count)
{
    if (list == nullptr || count == nullptr) return SLOT_ERR_PARAM;
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    return SlotOp(g->ops.ObjectFilter, Slot(appHandle), App(appHandle), kind, list, count);
}

QV_EXPORT u32 SlotObjectGetCntHandle(u32 appHandle, u32 object, u32* cntHandle, u32* keySpec)
{
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    u16 index = 0;
    u32 spec = 0;
    if (u32 rc = SlotWithLogin(Slot(appHandle), App(appHandle), [&] {
            return SlotOp(g->ops.ObjectGetCntHandle, Slot(appHandle), App(appHandle), object, &index, &spec);
        }))
        return rc;
    if (cntHandle) *cntHandle = (static_cast<u32>(index) << 16) | (appHandle & 0xFFFF);
    if (keySpec) *keySpec = spec;
    return 0;
}

QV_EXPORT u32 SlotObjectGetHandle(u32 appHandle, u32 kind, u32 objectId, u32* handle)
{
    if (handle == nullptr) return SLOT_ERR_PARAM;
    SlotCtxGuard g(Slot(appHandle));
    if (g.rc) return g.rc;
    if (g->tokenType != QV_TOKEN_TYPE_GM) return SLOT_ERR_NOT_SUPPORTED;
    return SlotObjectHandleMake(SlotHandleAppIndex(appHandle), kind, objectId, handle);
}

QV_EXPORT u32 SlotObjectParseHandle(u32 slotId, u32 handle, u32* kind, u32* objectId, u32* appHandle)
{
    SlotCtxGuard g(slotId);
    if (g.rc) return g.rc;
    if (g->tokenType != QV_TOKEN_TYPE_GM) return SLOT_ERR_NOT_SUPPORTED;
    return SlotObjectHandleParse(slotId, handle, kind, objectId, appHandle);
}

QV_EXPORT u32 SlotGetIdViaHandle(u32 handle, u32 handleKind, u32 idKind, u32* id)
{
    if (id == nullptr || handleKind > 1 || idKind > 2 || (idKind == 2 && handleKind != 1)) return QV_ERR_INVALID_PARAM;
    SlotCtxGuard g(Slot(handle));
    if (g.rc) return g.rc;
    switch (idKind) {
    case 0:
        *id = Slot(handle);
        return 0;
    case 1:
        return SlotOp(g->ops.AppGetId, Slot(handle), App(handle), id);
    default:
        return SlotOp(g->ops.CntGetId, Slot(handle), App(handle), Cnt(handle), id);
    }
}
