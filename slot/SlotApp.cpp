// Applications.  GM tokens (type 2) keep applications on the card and the
// functions pass through to the driver.  FAT tokens (type 1) hold one real
// application; the profile's mapping word says how the Slot layer shows it:
// as the default application alone, or as named applications whose record
// files it keeps on the token through the Slot file functions (the driver's
// file operations do the card work).
#include "slot/SlotApp.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/QvCommon.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotCtx.h"
#include "slot/SlotFile.h"
#include "slot/SlotKeys.h"
#include "slot/SlotPin.h"
#include "slot/SlotTokenInfo.h"
#include "slot/TokenDrvReg.h"

namespace {

// Kind-1 files looked at when searching for records.
constexpr u32 kAppFileScan = 512;
// What an application delete drops of each container.
constexpr u32 kCntDeleteWhole = 0x33;

size_t NameLen(const char* name) { return strnlen(name, kAppNameMax + 1); }

bool IsDefaultApp(const BlkProductCfgTag* cfg, const char* name)
{
    return name && strncmp(name, cfg->defaultAppName, sizeof cfg->defaultAppName) == 0;
}

size_t DefaultAppLen(const BlkProductCfgTag* cfg)
{
    return strnlen(cfg->defaultAppName, sizeof cfg->defaultAppName - 1);
}

// FAT tokens: 0 for the two mappings this layer knows; any other value in
// the profile makes every application function refuse.
u32 FatMappingOk(const BlkProductCfgTag* cfg)
{
    return cfg->appNameMapping == kAppMappingSingleApp || cfg->appNameMapping == kAppMappingRecordFiles
               ? 0
               : SLOT_ERR_PARAM;
}

// ---- record files -----------------------------------------------------------------------------

struct Prefix {
    const char* text;
    size_t len;
};
Prefix PrefixOf(const BlkProductCfgTag* cfg)
{
    return {cfg->appNamePrefix, strnlen(cfg->appNamePrefix, sizeof cfg->appNamePrefix)};
}

// Whether a file name is that of an application record: the prefix and at
// least one character more.  A name that holds a NUL names no application.
bool IsRecordName(const Prefix& p, const char* name, u32 len)
{
    return len > p.len && memcmp(name, p.text, p.len) == 0 && !memchr(name, '\0', len);
}

// prefix + name into out; SLOT_ERR_PARAM when the two exceed 32 characters.
u32 RecordFileName(const BlkProductCfgTag* cfg, const char* name, char (&out)[kAppNameMax + 1])
{
    const Prefix p = PrefixOf(cfg);
    const size_t n = NameLen(name);
    if (p.len + n > kAppNameMax) return SLOT_ERR_PARAM;
    memcpy(out, p.text, p.len);
    memcpy(out + p.len, name, n);
    out[p.len + n] = '\0';
    return 0;
}

// Calls visit(file id, name, name length) for each kind-1 file whose name can
// be read, in the card's order.  visit answers 0 to go on, kStop to end the
// walk with 0, or an error that ends it with that error.
constexpr u32 kStop = 1;
template <typename F>
u32 ForEachNamedFile(u32 slot, F visit)
{
    std::unique_ptr<u32[]> ids(new (std::nothrow) u32[kAppFileScan]);
    if (!ids) return QV_ERR_NO_MEMORY;
    u32 n = kAppFileScan;
    if (u32 rc = SlotFileEnum(slot, kAppRecordFileKind, ids.get(), &n)) return rc;
    for (u32 i = 0; i < n && i < kAppFileScan; ++i) {
        char name[QV_TOKEN_FILENAME_SIZE];
        u32 len = sizeof name;
        if (SlotFileGetName(slot, ids[i], name, &len) != 0 || len > sizeof name) continue;
        if (u32 rc = visit(ids[i], name, len)) return rc == kStop ? 0 : rc;
    }
    return 0;
}

u32 ReadRecord(u32 slot, u32 file, BlkAppRecordTag* rec)
{
    memset(rec, 0, sizeof *rec);
    return SlotFileRead(slot, file, reinterpret_cast<u8*>(rec), 0, sizeof *rec);
}

u32 ReadFlags(u32 slot, u32 file, u8* flags)
{
    *flags = 0;
    return SlotFileRead(slot, file, flags, offsetof(BlkAppRecordTag, flags), 1);
}

// A new record file (the caller made sure no file of that name is left).
u32 WriteNewRecord(u32 slot, const char* fileName, u32 soRetries, u8 flags)
{
    BlkAppRecordTag rec;
    memset(&rec, 0, sizeof rec);
    rec.soRetries = static_cast<u8>(soRetries);
    rec.version = kAppRecordVersion;
    rec.flags = flags;
    u32 file = 0;
    if (u32 rc = SlotFileCreateViaName(slot, fileName, sizeof rec, kAppRecordFileKind, &file)) return rc;
    return SlotFileWrite(slot, file, reinterpret_cast<const u8*>(&rec), 0, sizeof rec);
}

// The application list of a token with record files, in work (kAppListWork
// bytes): live applications' names, each ended by a NUL, then one more NUL;
// with no record at all, the default application alone.  *used: the bytes of
// the list, or on SLOT_ERR_LIST_FULL the bytes gathered plus one.
u32 RecordAppList(u32 slot, const BlkProductCfgTag* cfg, char* work, u32* used)
{
    const Prefix p = PrefixOf(cfg);
    u32 pos = 0;
    bool anyRecord = false;
    const u32 rc = ForEachNamedFile(slot, [&](u32 file, const char* name, u32 len) -> u32 {
        if (!IsRecordName(p, name, len)) return 0;
        BlkAppRecordTag rec;
        if (u32 rc = ReadRecord(slot, file, &rec)) return rc;
        anyRecord = true;
        if (rec.flags & kAppRecordDeleted) return 0;
        const u32 appLen = len - static_cast<u32>(p.len);
        if (pos + appLen + 1 + 2 > kAppListWork) {
            *used = pos + 1;
            return SLOT_ERR_LIST_FULL;
        }
        memcpy(work + pos, name + p.len, appLen);
        pos += appLen;
        work[pos++] = '\0';
        return 0;
    });
    if (rc) return rc;
    if (!anyRecord) {
        const size_t n = DefaultAppLen(cfg);
        memcpy(work, cfg->defaultAppName, n);
        pos = static_cast<u32>(n);
        if (n) work[pos++] = '\0';
    }
    work[pos++] = '\0';
    *used = pos;
    return 0;
}

// A work buffer for the list, released at the end of the scope.
struct ListWork {
    char* p = nullptr;
    ListWork() { QvMemAlloc(reinterpret_cast<void**>(&p), nullptr, kAppListWork); }
    ~ListWork() { QvMemFree(&p); }
    ListWork(const ListWork&) = delete;
    ListWork& operator=(const ListWork&) = delete;
};

// Whether the token shows the default application although it has no
// record file of its own: so it does while no record file exists at all,
// live or deleted.
u32 DefaultAppShown(u32 slot, const BlkProductCfgTag* cfg, bool* shown)
{
    const Prefix p = PrefixOf(cfg);
    bool record = false;
    const u32 rc = ForEachNamedFile(slot, [&](u32, const char* name, u32 len) -> u32 {
        record = IsRecordName(p, name, len);
        return record ? kStop : 0;
    });
    if (rc) return rc;
    *shown = !record && DefaultAppLen(cfg) > 0;
    return 0;
}

// ---- the record-file steps of each function ---------------------------------------------------

u32 CreateWithRecord(u32 slot, const BlkProductCfgTag* cfg, const char* name, const u8* soPin, u32 soPinLen,
                     u32 soRetries, const u8* userPin, u32 userPinLen, u32 userRetries)
{
    char fileName[kAppNameMax + 1] = {};
    const bool named = name && name[0];
    if (named) {
        if (u32 rc = RecordFileName(cfg, name, fileName)) return rc;
        u32 file = 0;
        u32 rc = SlotAppFileFind(slot, fileName, &file);
        if (rc == 0) {
            // A record that cannot be read is no live application: it is made anew below.
            u8 flags = 0;
            if (ReadFlags(slot, file, &flags) == 0 && !(flags & kAppRecordDeleted)) return SLOT_ERR_EXISTS;
        } else if (rc != SLOT_ERR_MISSING) {
            return rc;
        }
    }

    // The token is initialised anew, keeping its label.
    BlkTokenInfoTag info;
    SlotTokenInfoPrepare(&info);
    if (u32 rc = SlotGetTokenInfo(slot, &info)) return rc;
    BlkInitTokenParamTag init;
    memset(&init, 0, sizeof init);
    init.kind = 0;
    const u32 labelLen = info.labelLen < sizeof info.label ? info.labelLen : sizeof info.label;
    memcpy(init.label, info.label, labelLen);
    init.labelLen = labelLen;
    init.pinLen = 0;
    init.userPinRetries = static_cast<u8>(userRetries);
    if (u32 rc = SlotInitToken(slot, &init)) return rc;

    if (soPin && soPinLen)
        if (u32 rc = SlotChangePin(slot, kPinSo, cfg->defaultSoPin.data, cfg->defaultSoPin.length, soPin, soPinLen))
            return rc;
    if (u32 rc = SlotChangePin(slot, kPinUser, cfg->defaultUserPin.data, cfg->defaultUserPin.length, userPin,
                               userPinLen))
        return rc;

    if (named) {
        u32 file = 0;
        const u32 rc = SlotAppFileFind(slot, fileName, &file);
        if (rc == 0) {
            if (u32 rc2 = SlotFileDelete(slot, file)) return rc2;
        } else if (rc != SLOT_ERR_MISSING) {
            return rc;
        }
        if (u32 rc2 = WriteNewRecord(slot, fileName, soRetries, 0)) return rc2;
    }
    return 0;
}

u32 EnumWithRecords(u32 slot, const BlkProductCfgTag* cfg, char* list, u32* length)
{
    ListWork work;
    if (!work.p) return QV_ERR_NO_MEMORY;
    u32 used = 0;
    const u32 rc = RecordAppList(slot, cfg, work.p, &used);
    if (rc == SLOT_ERR_LIST_FULL) *length = used;
    if (rc) return rc;
    if (used <= 1) {
        // No application: length 0, which a caller sizing its buffer by a
        // query may pass back as it is.
        if (list && *length >= 1) list[0] = '\0';
        *length = 0;
        return 0;
    }
    return QvGetReturnData(work.p, used, list, length);
}

u32 OpenWithRecord(u32 slot, const BlkProductCfgTag* cfg, const char* name)
{
    char fileName[kAppNameMax + 1] = {};
    if (u32 rc = RecordFileName(cfg, name, fileName)) return rc;
    u32 file = 0;
    const u32 rc = SlotAppFileFind(slot, fileName, &file);
    if (rc == 0) {
        BlkAppRecordTag rec;
        if (u32 rc2 = ReadRecord(slot, file, &rec)) return rc2;
        return (rec.flags & kAppRecordDeleted) ? SLOT_ERR_MISSING : 0;
    }
    if (rc != SLOT_ERR_MISSING) return rc;
    // No record: only the default application of a token without records opens.
    bool shown = false;
    if (u32 rc2 = DefaultAppShown(slot, cfg, &shown)) return rc2;
    return shown && IsDefaultApp(cfg, name) ? 0 : SLOT_ERR_MISSING;
}

u32 DeleteWithRecord(u32 slot, const BlkProductCfgTag* cfg, const char* name)
{
    char fileName[kAppNameMax + 1] = {};
    if (u32 rc = RecordFileName(cfg, name, fileName)) return rc;
    u32 file = 0;
    const u32 rc = SlotAppFileFind(slot, fileName, &file);
    if (rc == SLOT_ERR_MISSING) {
        // The default application without a record of its own exists only
        // while the token has no record at all: deleting it leaves a record
        // that says so.  Otherwise there is nothing of that name to delete
        // (and the containers of another application stay).
        bool shown = false;
        if (u32 rc2 = DefaultAppShown(slot, cfg, &shown)) return rc2;
        if (!shown || !IsDefaultApp(cfg, name)) return SLOT_ERR_MISSING;
        if (u32 rc2 = WriteNewRecord(slot, fileName, 0, kAppRecordDeleted)) return rc2;
    } else if (rc) {
        return rc;
    } else {
        u8 flags = 0;
        if (u32 rc2 = ReadFlags(slot, file, &flags)) return rc2;
        if (flags & kAppRecordDeleted) return SLOT_ERR_MISSING;
        flags |= kAppRecordDeleted;
        if (u32 rc2 = SlotFileWrite(slot, file, &flags, offsetof(BlkAppRecordTag, flags), 1)) return rc2;
    }

    // The token's one real application goes with it: all its containers.
    // The count and the listing are read under the slot's lock this call
    // holds, so no other process adds one between them.
    u32 count = 0;
    if (u32 rc2 = SlotCntList(slot, nullptr, &count)) return rc2;
    std::vector<u32> handles(count);
    if (u32 rc2 = SlotCntList(slot, handles.data(), &count)) return rc2;
    for (u32 i = 0; i < count && i < handles.size(); ++i)
        if (u32 rc2 = SlotCntDelete(handles[i], kCntDeleteWhole)) return rc2;
    return 0;
}

}  // namespace

u32 SlotAppCheckName(u32 tokenType, const char* name, u32 creating)
{
    if (!name) {
        if (creating && tokenType == QV_TOKEN_TYPE_FAT) {
            const BlkProductCfgTag* cfg = nullptr;
            if (TokenDrvGetProductConfig(&cfg) == 0 && cfg->appNameMapping == kAppMappingRecordFiles) return 0;
        }
        return SLOT_ERR_PARAM;
    }
    const size_t len = NameLen(name);
    return len == 0 || len > kAppNameMax ? SLOT_ERR_PARAM : 0;
}

u32 SlotAppFileFind(u32 slot, const char* fileName, u32* fileId)
{
    if (!fileName || !fileId) return SLOT_ERR_PARAM;
    const size_t want = NameLen(fileName);
    if (want == 0 || want > kAppNameMax) return SLOT_ERR_PARAM;
    bool found = false;
    const u32 rc = ForEachNamedFile(slot, [&](u32 file, const char* name, u32 len) -> u32 {
        if (len != want || memcmp(name, fileName, want) != 0) return 0;
        *fileId = file;
        found = true;
        return kStop;
    });
    if (rc) return rc;
    return found ? 0 : SLOT_ERR_MISSING;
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
    if (u32 rc = FatMappingOk(cfg)) return rc;
    if (cfg->appNameMapping == kAppMappingSingleApp) {
        if (!IsDefaultApp(cfg, name)) return SLOT_ERR_NOT_SUPPORTED;
    } else if (u32 rc = CreateWithRecord(slot, cfg, name, soPin, soPinLen, soRetries, userPin, userPinLen,
                                         userRetries)) {
        return rc;
    }
    *handle = slot;
    return 0;
}

QV_EXPORT u32 SlotAppEnum(u32 slot, char* list, u32* length)
{
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (!length) return SLOT_ERR_PARAM;
    if (g->tokenType == QV_TOKEN_TYPE_GM) {
        ListWork work;
        if (!work.p) return QV_ERR_NO_MEMORY;
        u32 n = kAppListWork;
        u32 rc = SlotOp(g->ops.AppEnum, slot, work.p, &n);
        if (rc == 0) rc = QvGetReturnData(work.p, n < kAppListWork ? n : kAppListWork, list, length);
        return rc;
    }
    const BlkProductCfgTag* cfg = nullptr;
    if (u32 rc = TokenDrvGetProductConfig(&cfg)) return rc;
    if (u32 rc = FatMappingOk(cfg)) return rc;
    if (cfg->appNameMapping == kAppMappingRecordFiles) return EnumWithRecords(slot, cfg, list, length);
    // The default application alone: name, NUL, NUL.
    char one[sizeof cfg->defaultAppName + 1] = {};
    const size_t n = DefaultAppLen(cfg);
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
    if (u32 rc = FatMappingOk(cfg)) return rc;
    if (cfg->appNameMapping == kAppMappingSingleApp) return 0;
    return DeleteWithRecord(slot, cfg, name);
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
    if (u32 rc = FatMappingOk(cfg)) return rc;
    if (cfg->appNameMapping == kAppMappingSingleApp) {
        if (!IsDefaultApp(cfg, name)) return SLOT_ERR_MISSING;
    } else if (u32 rc = OpenWithRecord(slot, cfg, name)) {
        return rc;
    }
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
