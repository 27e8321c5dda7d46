// Slot functions on containers and their certificates.  They check names,
// selectors and certificate presence, run the product's model hooks around
// creation, deletion and certificate writing, announce certificate changes
// to other processes, and otherwise forward to the slot's token driver.
// Whatever reaches the card runs through SlotWithLogin, reads as writes: a
// card that forgot the login (another process's logout) refuses a
// container's open, its information, its certificate or its key as it
// refuses a write, and a program that holds the login proves it again
// rather than tell its caller to log in.
#include <cstring>

#include "common/QvCommon.h"
#include "slot/SlotApi.h"
#include "slot/SlotCtx.h"
#include "slot/SlotKeys.h"
#include "slot/SlotModelHooks.h"
#include "slot/SlotPin.h"

namespace {

// The device-level pseudo container of the drivers: no container a caller
// can ask about.
constexpr u16 kPseudoContainer = 0xFFFF;

constexpr u32 kMaxCntName = 64;

// Change events announced around a certificate write.

bool CntNameOk(const char* name)
{
    if (name == nullptr)
        return false;
    const size_t n = strnlen(name, kMaxCntName + 1);
    return n >= 1 && n <= kMaxCntName;
}

bool SelectorOk(u32 what)
{
    if (what == 0x1001 || what == 0x1002 || what == 0x2001 || what == 0x2002)
        return true;
    return what != 0 && (what & ~0x33u) == 0;
}

bool SpecOk(u32 spec) { return spec == 1 || spec == 2; }

u8 App(u32 h) { return static_cast<u8>(SlotHandleAppIndex(h)); }
u16 Cnt(u32 h) { return static_cast<u16>(SlotHandleContainerId(h)); }

}  // namespace

extern "C" {

QV_EXPORT u32 SlotCntFind(u32 appHandle, const char* name, u32* cntHandle)
{
    SlotCtxGuard g(SlotHandleSlotId(appHandle));
    if (g.rc)
        return g.rc;
    if (!CntNameOk(name) || cntHandle == nullptr)
        return SLOT_ERR_PARAM;
    *cntHandle = 0;
    u32 index = 0;
    if (u32 rc = SlotWithLogin(g->slotId, App(appHandle),
                               [&] { return SlotOp(g->ops.CntFind, g->slotId, App(appHandle), name, &index); }))
        return rc;
    *cntHandle = (index << 16) | (appHandle & 0xFFFF);
    return 0;
}

QV_EXPORT u32 SlotCntCreate(u32 appHandle, const char* name, u32* cntHandle)
{
    SlotCtxGuard g(SlotHandleSlotId(appHandle));
    if (g.rc)
        return g.rc;
    if (!CntNameOk(name) || cntHandle == nullptr)
        return SLOT_ERR_PARAM;
    *cntHandle = 0;
    const BlkSlotModelHooksTag* hooks = SlotModelHooks();
    if (hooks->pfnCntCreatePrepare) {
        if (u32 rc = hooks->pfnCntCreatePrepare(appHandle, name))
            return rc;
    }
    u32 index = 0;
    if (u32 rc = SlotWithLogin(g->slotId, App(appHandle),
                               [&] { return SlotOp(g->ops.CntCreate, g->slotId, App(appHandle), name, &index); }))
        return rc;
    *cntHandle = SlotHandlePack(g->slotId, App(appHandle), index);
    if (hooks->pfnCntCreated)
        return hooks->pfnCntCreated(appHandle, name, *cntHandle);
    return 0;
}

QV_EXPORT u32 SlotCntDelete(u32 cntHandle, u32 what)
{
    SlotCtxGuard g(SlotHandleSlotId(cntHandle));
    if (g.rc)
        return g.rc;
    if (!SelectorOk(what))
        return SLOT_ERR_PARAM;
    const BlkSlotModelHooksTag* hooks = SlotModelHooks();
    if (hooks->pfnCntDelete) {
        if (u32 rc = hooks->pfnCntDelete(cntHandle, what))
            return rc;
    }
    return SlotWithLogin(g->slotId, App(cntHandle),
                         [&] { return SlotOp(g->ops.CntDelete, g->slotId, App(cntHandle), Cnt(cntHandle), what); });
}

QV_EXPORT u32 SlotCntList(u32 appHandle, u32* handles, u32* count)
{
    SlotCtxGuard g(SlotHandleSlotId(appHandle));
    if (g.rc)
        return g.rc;
    if (count == nullptr)
        return SLOT_ERR_PARAM;
    // The driver lists into the caller's room (and counts, without one):
    // one listing whatever the number of containers.
    const u32 capacity = *count;
    u32 n = capacity;
    u32 rc = SlotWithLogin(g->slotId, App(appHandle), [&] {
        n = capacity;
        return SlotOp(g->ops.CntList, g->slotId, App(appHandle), handles, &n);
    });
    if (rc == SLOT_ERR_OUTPUT_SMALL || rc == QV_ERR_BUFFER_TOO_SMALL) {
        *count = n;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    if (rc)
        return rc;
    if (handles != nullptr) {
        if (n > capacity)
            n = capacity;  // a driver may not claim more than it was given room for
        for (u32 i = 0; i < n; ++i)
            handles[i] = ((handles[i] & 0xFFFF) << 16) | (appHandle & 0xFFFF);
    }
    *count = n;
    return 0;
}

QV_EXPORT u32 SlotCntListName(u32 appHandle, char* names, u32* length)
{
    SlotCtxGuard g(SlotHandleSlotId(appHandle));
    if (g.rc)
        return g.rc;
    if (length == nullptr)
        return SLOT_ERR_PARAM;
    // Room for the longest list a driver answers: one reading of the card.
    char* buf = nullptr;
    if (QvMemAlloc(reinterpret_cast<void**>(&buf), nullptr, SLOT_CNT_NAMES_MAX))
        return QV_ERR_NO_MEMORY;
    u32 n = SLOT_CNT_NAMES_MAX;
    u32 rc = SlotWithLogin(g->slotId, App(appHandle), [&] {
        n = SLOT_CNT_NAMES_MAX;
        return SlotOp(g->ops.CntListName, g->slotId, App(appHandle), buf, &n);
    });
    if (rc == 0) {
        if (n > SLOT_CNT_NAMES_MAX)
            n = SLOT_CNT_NAMES_MAX;
        if (n <= 1) {
            *length = 0;  // an empty list, with or without its closing NUL
        } else {
            rc = QvGetReturnData(buf, n, names, length);
        }
    }
    QvMemFree(&buf);
    return rc;
}

QV_EXPORT u32 SlotCntGetInfo(u32 cntHandle, BlkSlotCntInfoTag* info)
{
    SlotCtxGuard g(SlotHandleSlotId(cntHandle));
    if (g.rc)
        return g.rc;
    if (info == nullptr)
        return SLOT_ERR_PARAM;
    // The driver answers the pseudo container with an empty record and
    // success; like every other index that names no container, it is none.
    if (Cnt(cntHandle) == kPseudoContainer)
        return SLOT_ERR_NOT_FOUND;
    return SlotWithLogin(g->slotId, App(cntHandle), [&] {
        return SlotOp(g->ops.CntGetInfo, g->slotId, App(cntHandle), Cnt(cntHandle), reinterpret_cast<u8*>(info));
    });
}

QV_EXPORT u32 SlotCntReadCert(u32 cntHandle, u32 spec, u8* cert, u32* length)
{
    SlotCtxGuard g(SlotHandleSlotId(cntHandle));
    if (g.rc)
        return g.rc;
    if (!SpecOk(spec) || length == nullptr)
        return SLOT_ERR_PARAM;
    const u32 room = *length;
    return SlotWithLogin(g->slotId, App(cntHandle), [&]() -> u32 {
        *length = room;
        BlkSlotCntInfoTag info;
        std::memset(&info, 0, sizeof(info));
        if (u32 rc =
                SlotOp(g->ops.CntGetInfo, g->slotId, App(cntHandle), Cnt(cntHandle), reinterpret_cast<u8*>(&info)))
            return rc;
        const BlkSlotCntHalfTag& half = spec == 2 ? info.sign : info.exchange;
        if (half.certLen == 0 || (half.flags & kCntHalfCertPresent) == 0)
            return SLOT_ERR_NO_CERT;
        if (cert == nullptr) {
            *length = half.certLen;
            return 0;
        }
        if (room < half.certLen) {
            *length = half.certLen;
            return SLOT_ERR_OUTPUT_SMALL;
        }
        return SlotOp(g->ops.CntReadCert, g->slotId, App(cntHandle), Cnt(cntHandle), spec, cert, length);
    });
}

QV_EXPORT u32 SlotCntWriteCert(u32 cntHandle, u32 spec, const u8* cert, u32 length)
{
    if (u32 rc = SlotGuardedEnter(cntHandle, spec, cert, length))
        return rc;
    if (!SpecOk(spec) || length == 0 || cert == nullptr)
        return SLOT_ERR_PARAM;
    SlotCtxGuard g(SlotHandleSlotId(cntHandle));
    if (g.rc)
        return g.rc;
    const u32 slot = g->slotId;
    SlotOp(g->ops.SetEvent, slot, SLOT_EVENT_CERT_WRITING);
    const BlkSlotModelHooksTag* hooks = SlotModelHooks();
    if (hooks->pfnCertWriteBegin) {
        if (u32 rc = hooks->pfnCertWriteBegin(cntHandle, spec, cert, length))
            return rc;
    }
    if (u32 rc = SlotWithLogin(slot, App(cntHandle), [&] {
            return SlotOp(g->ops.CntWriteCert, slot, App(cntHandle), Cnt(cntHandle), spec, cert, length);
        }))
        return rc;
    if (hooks->pfnCertWriteEnd) {
        if (u32 rc = hooks->pfnCertWriteEnd(cntHandle, spec, cert, length))
            return rc;
    }
    SlotOp(g->ops.SetEvent, slot, SLOT_EVENT_CERT_WRITTEN);
    SlotOp(g->ops.SetEvent, slot, SLOT_EVENT_DATA_CHANGED);
    return 0;
}

QV_EXPORT u32 SlotCntCheckKeypairMatch(u32 cntHandle, u32 spec, const BlkAsymKeyTag* key)
{
    SlotCtxGuard g(SlotHandleSlotId(cntHandle));
    if (g.rc)
        return g.rc;
    if (key == nullptr || !SpecOk(spec))
        return SLOT_ERR_PARAM;
    return SlotWithLogin(g->slotId, App(cntHandle), [&] {
        return SlotOp(g->ops.CntCheckKeypairMatch, g->slotId, App(cntHandle), Cnt(cntHandle), spec, key);
    });
}

// The further pointers are the caller's for its pre-call hook.
QV_EXPORT u32 SlotCntGetDevSignature(u32 cntHandle, u32 value, void* record, void* extra1, void* extra2)
{
    if (u32 rc = SlotGuardedEnter(cntHandle, value, record, extra1, extra2))
        return rc;
    SlotCtxGuard g(SlotHandleSlotId(cntHandle));
    if (g.rc)
        return g.rc;
    if (record == nullptr)
        return SLOT_ERR_PARAM;
    u32 kind;
    std::memcpy(&kind, static_cast<const u8*>(record) + 12, sizeof(kind));
    if (kind != 0 && kind != 1 && kind != 0x7000)
        return SLOT_ERR_PARAM;
    return SlotOp(g->ops.CntGetDevSignature, g->slotId, App(cntHandle), Cnt(cntHandle), value, record);
}

}  // extern "C"
