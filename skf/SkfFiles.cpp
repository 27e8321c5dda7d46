// Files inside an application.  On a file-based token the driver keeps its
// own objects in files whose names begin with the product's application
// prefix: the interface may neither list, create, write nor delete those.
#include <cstdlib>
#include <cstring>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "skf/SkfExports.h"
#include "skf/SkfFrame.h"
#include "skf/SkfObjects.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotClient.h"
#include "slot/TokenDrvReg.h"

namespace {

constexpr u32 kFileNameMax = 32;

// The extended file attributes the Slot layer fills.
constexpr u32 kAttrSize = 176;
constexpr u32 kAttrFileSize = 36;
constexpr u32 kAttrReadRights = 40;
constexpr u32 kAttrWriteRights = 44;

// How often the list is asked again when it grew between the size query
// and the read (another process made a file).
constexpr int kListAttempts = 3;

bool NameOk(const char* name) { return name && strnlen(name, kFileNameMax + 1) <= kFileNameMax; }

u32 Word(const u8* attrs, u32 at)
{
    u32 v = 0;
    memcpy(&v, attrs + at, sizeof v);
    return v;
}

const char* ProtectedPrefix()
{
    const BlkProductCfgTag* profile = nullptr;
    if (TokenDrvGetProductConfig(&profile) != 0 || !profile) return nullptr;
    return profile->appNamePrefix;
}

// The family-1 rule on reserved names, for functions that change a file.
u32 CheckReserved(u32 slotId, const char* name)
{
    u32 family = 0;
    if (u32 rc = SkfTokenFamily(slotId, &family)) return rc;
    return family == QV_TOKEN_TYPE_FAT && SkfIsProtectedFileName(name) ? SAR_NOTSUPPORTYETERR : 0;
}

// The list of a file-based token without the driver's own files.  The
// buffer is sized from the Slot layer's own size query, so a full list
// fits with its terminator.
u32 EnumVisibleFiles(u32 slotAppId, char* out, ULONG* outSize)
{
    const BlkProductCfgTag* profile = nullptr;
    if (TokenDrvGetProductConfig(&profile) != 0 || !profile) return QV_ERR_INVALID_DATA;
    const char* prefix = profile->appNamePrefix;

    char* list = nullptr;
    u32 n = 0;
    u32 rc = 0;
    for (int attempt = 0; attempt < kListAttempts; ++attempt) {
        free(list);
        list = nullptr;
        n = 0;
        if ((rc = XSlotFileEnumName(slotAppId, static_cast<char*>(nullptr), &n)) != 0) return rc;
        list = static_cast<char*>(calloc(n + 2, 1));
        if (!list) return QV_ERR_NO_MEMORY;
        rc = XSlotFileEnumName(slotAppId, list, &n);
        if (rc != QV_ERR_BUFFER_TOO_SMALL && rc != SLOT_ERR_OUTPUT_SMALL) break;
    }
    if (rc) {
        free(list);
        return rc;
    }
    if (n) list[n++] = 0;  // the Slot list ends with the caller's terminator too

    const size_t prefixLen = strnlen(prefix, sizeof profile->appNamePrefix);
    u32 length = n;
    char* shown = nullptr;
    if (prefixLen && n) {
        shown = static_cast<char*>(calloc(n + 1, 1));
        if (!shown) {
            free(list);
            return QV_ERR_NO_MEMORY;
        }
        u32 copied = 0;
        for (u32 at = 0; at < n && list[at];) {
            const u32 len = static_cast<u32>(strnlen(list + at, n - at));
            if (strncmp(list + at, prefix, prefixLen) != 0) {
                memcpy(shown + copied, list + at, len);
                copied += len + 1;  // with its NUL (calloc)
            }
            at += len + 1;
        }
        length = copied + 1;
    }
    rc = QvGetReturnData(shown ? shown : list, length, out, static_cast<u32*>(outSize));
    free(shown);
    free(list);
    return rc;
}

}  // namespace

bool SkfIsProtectedFileName(const char* name)
{
    const char* prefix = ProtectedPrefix();
    if (!prefix || !name) return false;
    const size_t n = strnlen(prefix, sizeof(BlkProductCfgTag{}.appNamePrefix));
    return n != 0 && strncmp(name, prefix, n) == 0;
}

ULONG QvSKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                       ULONG ulWriteRights)
{
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    if (rc == 0 && (!NameOk(szFileName) || !szFileName[0])) rc = SAR_INVALIDPARAMERR;
    if (rc == 0 && (!SkfRightsValid(ulReadRights) || !SkfRightsValid(ulWriteRights))) rc = SAR_INVALIDPARAMERR;
    if (rc == 0) rc = CheckReserved(app->slotId, szFileName);
    u32 file = 0;
    if (rc == 0)
        rc = XSlotFileCreateViaNameEx(app->slotAppId, static_cast<const char*>(szFileName), ulFileSize, ulReadRights,
                                      ulWriteRights, &file);
    // "The object exists", as the file-based driver says it and as the GM
    // card says it of a file.
    if (rc == SLOT_ERR_FILE_EXISTS || rc == QV_SW_EXISTS) rc = SAR_FILE_ALREADY_EXIST;
    return SkfFinishCall("QvSKF_CreateFile", rc, &lock);
}

ULONG QvSKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName)
{
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    if (rc == 0 && !NameOk(szFileName)) rc = SAR_INVALIDPARAMERR;
    if (rc == 0) rc = CheckReserved(app->slotId, szFileName);
    u32 file = 0;
    if (rc == 0) rc = XSlotFileFindEx(app->slotAppId, static_cast<const char*>(szFileName), &file);
    if (rc == 0) rc = XSlotFileDelete(app->slotAppId, file);
    return SkfFinishCall("QvSKF_DeleteFile", rc, &lock);
}

ULONG QvSKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize)
{
    if (!pulSize) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    u32 family = 0;
    if (rc == 0) rc = SkfTokenFamily(app->slotId, &family);
    if (rc == 0)
        rc = family == QV_TOKEN_TYPE_FAT
                 ? EnumVisibleFiles(app->slotAppId, szFileList, pulSize)
                 : XSlotFileEnumName(app->slotAppId, static_cast<char*>(szFileList), static_cast<u32*>(pulSize));
    return SkfFinishCall("QvSKF_EnumFiles", rc, &lock);
}

ULONG QvSKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo)
{
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    if (rc == 0 && (!NameOk(szFileName) || !pFileInfo)) rc = SAR_INVALIDPARAMERR;
    u32 file = 0;
    if (rc == 0) rc = XSlotFileFindEx(app->slotAppId, static_cast<const char*>(szFileName), &file);
    u8 attrs[kAttrSize];
    memset(attrs, 0, sizeof attrs);
    if (rc == 0) rc = XSlotFileGetAttrEx(app->slotAppId, file, static_cast<u8*>(attrs));
    if (rc == 0) {
        FILEATTRIBUTE out;
        memset(&out, 0, sizeof out);
        memcpy(out.FileName, szFileName, strnlen(szFileName, kFileNameMax));
        out.FileSize = Word(attrs, kAttrFileSize);
        out.ReadRights = Word(attrs, kAttrReadRights);
        out.WriteRights = Word(attrs, kAttrWriteRights);
        memcpy(pFileInfo, &out, sizeof out);
    }
    return SkfFinishCall("QvSKF_GetFileInfo", rc, &lock);
}

ULONG QvSKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                     ULONG* pulOutLen)
{
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    if (rc == 0 && (!NameOk(szFileName) || !pbOutData || !pulOutLen || ulSize == 0)) rc = SAR_INVALIDPARAMERR;
    // The caller's buffer must hold what was asked, even of a shorter file.
    if (rc == 0 && *pulOutLen < ulSize) rc = SAR_BUFFER_TOO_SMALL;
    u32 file = 0;
    if (rc == 0) rc = XSlotFileFindEx(app->slotAppId, static_cast<const char*>(szFileName), &file);
    if (rc == 0) {
        // The size and the read belong together: nobody may shorten the
        // file in between.
        rc = XSlotLock(app->slotId);
        if (rc == 0) {
            u8 attrs[kAttrSize];
            memset(attrs, 0, sizeof attrs);
            rc = XSlotFileGetAttrEx(app->slotAppId, file, static_cast<u8*>(attrs));
            u32 size = ulSize;
            const u32 fileSize = Word(attrs, kAttrFileSize);
            if (rc == 0 && ulOffset < fileSize && fileSize - ulOffset < size) size = fileSize - ulOffset;
            if (rc == 0) rc = XSlotFileRead(app->slotAppId, file, static_cast<u8*>(pbOutData), ulOffset, size);
            if (rc == 0) *pulOutLen = size;
            XSlotUnlock(app->slotId);
        }
    }
    return SkfFinishCall("QvSKF_ReadFile", rc, &lock);
}

ULONG QvSKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize)
{
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    if (rc == 0 && (!pbData || !NameOk(szFileName) || ulSize == 0)) rc = SAR_INVALIDPARAMERR;
    if (rc == 0) rc = CheckReserved(app->slotId, szFileName);
    u32 file = 0;
    if (rc == 0) rc = XSlotFileFindEx(app->slotAppId, static_cast<const char*>(szFileName), &file);
    if (rc == 0)
        rc = XSlotFileWrite(app->slotAppId, file, static_cast<const u8*>(pbData), static_cast<u32>(ulOffset),
                            static_cast<u32>(ulSize));
    return SkfFinishCall("QvSKF_WriteFile", rc, &lock);
}
