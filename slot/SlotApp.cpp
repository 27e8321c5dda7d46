// Applications.  GM tokens (type 2) keep applications on the card and the
// functions pass through to the driver.  FAT tokens (type 1) hold one real
// application; with the product's single-application mapping the Slot layer
// shows it under the default application name.
#include "slot/SlotApp.h"

#include <cstring>

#include "common/QvCommon.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotCtx.h"
#include "slot/TokenDrvReg.h"

namespace {

// Application-name mappings of FAT tokens.
constexpr u32 kMappingSingleApp = 2;
constexpr u32 kMappingRecordFiles = 0;

size_t NameLen(const char* name) { return strnlen(name, kAppNameMax + 1); }

bool IsDefaultApp(const BlkProductCfgTag* cfg, const char* name)
{
    return strncmp(name, cfg->defaultAppName, sizeof cfg->defaultAppName) == 0;
}

// FAT tokens: which model applies.  Named applications kept as record files
// need the token-file family of a FAT driver, which this build does not
// register: such a token answers "not supported".
u32 FatMapping(const BlkProductCfgTag* cfg)
{
    if (cfg->appNameMapping == kMappingSingleApp) return 0;
    return cfg->appNameMapping == kMappingRecordFiles ? SLOT_ERR_NOT_SUPPORTED : SLOT_ERR_PARAM;
}

}  // namespace

u32 SlotAppCheckName(u32 tokenType, const char* name, u32 creating)
{
    if (!name) {
        if (creating && tokenType == QV_TOKEN_TYPE_FAT) {
            const BlkProductCfgTag* cfg = nullptr;
            if (TokenDrvGetProductConfig(&cfg) == 0 && cfg->appNameMapping == kMappingRecordFiles) return 0;
        }
        return SLOT_ERR_PARAM;
    }
    const size_t len = NameLen(name);
    return len == 0 || len > kAppNameMax ? SLOT_ERR_PARAM : 0;
}

QV_EXPORT u32 SlotAppCreate(u32 slot, const char* name, const u8* soPin, u32 soPinLen, u32 soRetries,
                            const u8* userPin, u32 userPinLen, u32 userRetries, u32 fileRights, u32* handle)
{
    if (u32 rc = SlotGuardedEnter(slot, name, soPin, soPinLen, soRetries, userPin, userPinLen, userRetries,
                                  fileRights, handle))
        return rc;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (u32 rc = SlotAppCheckName(g->tokenType, name, 1)) return rc;
    if (!handle || !userPin || userPinLen == 0 || userPinLen > 64) return SLOT_ERR_PARAM;
    const BlkProductCfgTag* cfg = nullptr;
    if (u32 rc = TokenDrvGetProductConfig(&cfg)) return rc;

    if (g->tokenType == QV_TOKEN_TYPE_GM) {
        if (!soPin || soPinLen < cfg->soPinMin || soPinLen > cfg->soPinMax || userPinLen < cfg->userPinMin ||
            userPinLen > cfg->userPinMax)
            return SLOT_ERR_PARAM;
        u32 index = 0;
        if (u32 rc = SlotOp(g->ops.AppCreate, slot, name, soPin, soPinLen, soRetries, userPin, userPinLen,
                            userRetries, fileRights, &index))
            return rc;
        *handle = SlotAppHandle(slot, index);
        return 0;
    }
    if (u32 rc = FatMapping(cfg)) return rc;
    if (!name || !IsDefaultApp(cfg, name)) return SLOT_ERR_NOT_SUPPORTED;
    *handle = slot;
    return 0;
}

QV_EXPORT u32 SlotAppEnum(u32 slot, char* list, u32* length)
{
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (!length) return SLOT_ERR_PARAM;
    if (g->tokenType == QV_TOKEN_TYPE_GM) {
        char* work = nullptr;
        if (QvMemAlloc(reinterpret_cast<void**>(&work), nullptr, kAppListWork)) return QV_ERR_NO_MEMORY;
        u32 n = kAppListWork;
        u32 rc = SlotOp(g->ops.AppEnum, slot, work, &n);
        if (rc == 0) rc = QvGetReturnData(work, n < kAppListWork ? n : kAppListWork, list, length);
        QvMemFree(&work);
        return rc;
    }
    const BlkProductCfgTag* cfg = nullptr;
    if (u32 rc = TokenDrvGetProductConfig(&cfg)) return rc;
    if (u32 rc = FatMapping(cfg)) return rc;
    // The default application alone: name, NUL, NUL.
    char one[sizeof cfg->defaultAppName + 1] = {};
    const size_t n = strnlen(cfg->defaultAppName, sizeof cfg->defaultAppName - 1);
    memcpy(one, cfg->defaultAppName, n);
    u32 rc = QvGetReturnData(one, static_cast<u32>(n + 2), list, length);
    if (rc == 0 && *length <= 1) *length = 0;
    return rc;
}

QV_EXPORT u32 SlotAppDelete(u32 slot, const char* name)
{
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (u32 rc = SlotAppCheckName(g->tokenType, name, 0)) return rc;
    if (g->tokenType == QV_TOKEN_TYPE_GM) {
        // Opened first so that the driver knows the application it drops.
        SlotOp(g->ops.AppOpen, slot, name, static_cast<u32*>(nullptr));
        if (u32 rc = SlotOp(g->ops.AppDelete, slot, name)) return rc;
        return SlotOp(g->ops.SetEvent, slot, SLOT_EVENT_APP_DELETED);
    }
    const BlkProductCfgTag* cfg = nullptr;
    if (u32 rc = TokenDrvGetProductConfig(&cfg)) return rc;
    return FatMapping(cfg);
}

QV_EXPORT u32 SlotAppOpen(u32 slot, const char* name, u32* handle)
{
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (u32 rc = SlotAppCheckName(g->tokenType, name, 0)) return rc;
    if (!handle) return SLOT_ERR_PARAM;
    if (g->tokenType == QV_TOKEN_TYPE_GM) {
        u32 index = 0;
        if (u32 rc = SlotOp(g->ops.AppOpen, slot, name, &index)) return rc;
        *handle = SlotAppHandle(slot, index);
        return 0;
    }
    const BlkProductCfgTag* cfg = nullptr;
    if (u32 rc = TokenDrvGetProductConfig(&cfg)) return rc;
    if (u32 rc = FatMapping(cfg)) return rc;
    if (!IsDefaultApp(cfg, name)) return SLOT_ERR_MISSING;
    *handle = slot;
    return 0;
}

QV_EXPORT u32 SlotAppClose(u32 handle)
{
    const u32 slot = handle & 0xFF;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    return SlotOp(g->ops.AppClose, slot, static_cast<u8>((handle >> 8) & 0xFF));
}

QV_EXPORT u32 SlotAppGetInfo(u32 handle, u8* record)
{
    const u32 slot = handle & 0xFF;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (!record) return SLOT_ERR_PARAM;
    return SlotOp(g->ops.AppGetInfo, slot, static_cast<u8>((handle >> 8) & 0xFF), record);
}
