// Applications and containers below a device, and the containers'
// certificates.  The token keeps the objects; a handle record keeps the
// Slot ids, and closing or deleting a parent closes what hangs on it.
#include <cstring>

#include "common/QvErrors.h"
#include "skf/SkfExports.h"
#include "skf/SkfFrame.h"
#include "skf/SkfModelHooks.h"
#include "skf/SkfObjects.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "slot/SlotTokenInfo.h"

namespace {

// Longest name, in characters, that NewApp copies into a handle record; a 40-character name keeps
// its first 32.
constexpr u32 kAppNameMax = 32;

// Selectors of a container deletion.
constexpr u32 kDeleteWholeContainer = 51;
// The two certificate selectors must agree with KeySpec: with the sign flag set, an import deletes
// with 18 and writes under key specification 2, otherwise with 17 and 1.
constexpr u32 kDeleteExchangeCert = 17;
constexpr u32 kDeleteSignCert = 18;

// Key specifications: 1 the exchange pair, 2 the signature pair.
u32 KeySpec(BOOL signFlag) { return signFlag ? 2 : 1; }

// A null PIN counts as length 0, so strlen never sees it and the Slot layer is handed a null
// pointer with 0 bytes.
u32 PinLen(const char* pin) { return pin ? static_cast<u32>(strlen(pin)) : 0; }
const u8* PinBytes(const char* pin) { return reinterpret_cast<const u8*>(pin); }

// A new application handle for an application the token opened.
u32 NewApp(const BlkSkfDevTag& dev, const char* name, u32 slotAppId, HAPPLICATION* out)
{
    // Built on the stack and zeroed first, so that fields not set here reach SkfNewAppHandle as 0.
    BlkSkfAppTag rec;
    memset(&rec, 0, sizeof rec);
    rec.devHandle = dev.handle;
    rec.slotId = dev.slotId;
    // strncpy adds no terminator once the name has 32 characters or more. The end of the string
    // then comes from the zero fill above, so rec.name has to be longer than kAppNameMax.
    strncpy(rec.name, name, kAppNameMax);
    rec.slotAppId = slotAppId;
    // The handle value is read back from rec.handle after this call. On failure *out stays
    // untouched, and the caller has to close the application it opened on the token.
    if (u32 rc = SkfNewAppHandle(&rec)) return rc;
    *out = SkfHandleOf(rec.handle);
    return 0;
}

// Makes a container handle for a container the token already created or found. Device, application
// and Slot ids are copied from the application's record, so later container calls need only the
// container handle.
u32 NewCnt(const BlkSkfAppTag& app, u32 slotCntId, HCONTAINER* out)
{
    BlkSkfCntTag rec;
    memset(&rec, 0, sizeof rec);
    rec.devHandle = app.devHandle;
    rec.appHandle = app.handle;
    rec.slotId = app.slotId;
    rec.slotAppId = app.slotAppId;
    rec.slotCntId = slotCntId;
    if (u32 rc = SkfNewCntHandle(&rec)) return rc;
    *out = SkfHandleOf(rec.handle);
    return 0;
}

}  // namespace

// Accepts an exact list, not a bit mask: 0x01 and 0x10 pass alone or combined as 0x11, and so do 0
// and 0xFF, while 0x02 or 0x03 is refused.
bool SkfRightsValid(u32 rights)
{
    return rights == 0 || rights == 0x01 || rights == 0x10 || rights == 0x11 || rights == 0xFF;
}

// Asks the token for its type, which decides how a certificate is replaced. On failure *family is
// left as it was, so the result has to be checked first.
u32 SkfTokenFamily(u32 slotId, u32* family)
{
    BlkTokenInfoTag info;
    SlotTokenInfoPrepare(&info);
    if (u32 rc = XSlotGetTokenInfo(slotId, &info)) return rc;
    *family = info.tokenType;
    return 0;
}

// Finds and closes one handle per round until the search answers 0. The loop ends only because
// each close takes away the record just found; the first error stops it and leaves the remaining
// handles open.
u32 SkfCloseAllAppHandles(u32 slotId, const char* name)
{
    // Every handle of the application in this process: a stale one could
    // reach an application made later under the same Slot id.
    for (;;) {
        u64 h = 0;
        if (u32 rc = SkfFindAppHandle(slotId, name, &h)) return rc;
        if (h == 0) return 0;
        if (u32 rc = SkfCloseAppHandles(h)) return rc;
    }
}

// The same loop for a container, searched by Slot id alone because that id is what a stale record
// would still point to.
u32 SkfCloseAllCntHandles(u32 slotCntId)
{
    for (;;) {
        u64 h = 0;
        if (u32 rc = SkfFindCntHandle(slotCntId, &h)) return rc;
        if (h == 0) return 0;
        if (u32 rc = SkfCloseCntHandles(h)) return rc;
    }
}

// ---- applications --------------------------------------------------------------------------------

ULONG QvSKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                              LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                              HAPPLICATION* phApplication)
{
    // Shared by the early refusals and the normal exit, so both report under one name.
    static const char kName[] = "QvSKF_CreateApplication";
    // The optional check runs before any argument check or lock, so the hook can be given a null
    // PIN. The types 0 and 1 are the interface's administrator and user. No lock is held yet,
    // hence the null passed to SkfFinishCall.
    if (const auto check = SkfModelHooks()->pfnCheckPin) {
        if (u32 rc = check(0u, static_cast<const char*>(szAdminPin))) return SkfFinishCall(kName, rc, nullptr);
        if (u32 rc = check(1u, static_cast<const char*>(szUserPin))) return SkfFinishCall(kName, rc, nullptr);
    }
    if (!phApplication || !SkfRightsValid(dwCreateFileRights)) return SAR_INVALIDPARAMERR;
    // From here on there are no early returns: each step runs only while rc is 0, and the single
    // exit hands the lock word to SkfFinishCall.
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    // Tested only after the device was acquired, so a bad device handle is reported ahead of a
    // missing name.
    if (rc == 0 && !szAppName) rc = SAR_INVALIDPARAMERR;
    u32 appId = 0;
    if (rc == 0) {
        // A model's own creation replaces the Slot layer's when the hook is set. Both take the
        // same arguments and must fill appId, which the new handle is built from.
        const auto create = SkfModelHooks()->pfnAppCreate;
        const char* name = szAppName;
        rc = create ? create(dev->slotId, name, PinBytes(szAdminPin), PinLen(szAdminPin), dwAdminPinRetryCount,
                             PinBytes(szUserPin), PinLen(szUserPin), dwUserPinRetryCount, dwCreateFileRights, &appId)
                    : XSlotAppCreate(dev->slotId, name, PinBytes(szAdminPin), PinLen(szAdminPin),
                                     static_cast<u32>(dwAdminPinRetryCount), PinBytes(szUserPin),
                                     PinLen(szUserPin), static_cast<u32>(dwUserPinRetryCount),
                                     static_cast<u32>(dwCreateFileRights), &appId);
    }
    if (rc == 0) {
        rc = NewApp(*dev, szAppName, appId, phApplication);
        // Without a handle the caller could never close the application, so it is closed here. The
        // result of that close is dropped to keep the error that caused it. The application itself
        // is not deleted.
        if (rc) XSlotAppClose(appId);
    }
    return SkfFinishCall(kName, rc, &lock);
}

ULONG QvSKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication)
{
    if (!phApplication) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    if (rc == 0 && !szAppName) rc = SAR_INVALIDPARAMERR;
    u32 appId = 0;
    if (rc == 0) rc = XSlotAppOpen(dev->slotId, static_cast<const char*>(szAppName), &appId);
    if (rc == 0) {
        // As after a creation: if no handle can be made, the application just opened is closed
        // again and the first error is returned.
        rc = NewApp(*dev, szAppName, appId, phApplication);
        if (rc) XSlotAppClose(appId);
    }
    return SkfFinishCall("QvSKF_OpenApplication", rc, &lock);
}

ULONG QvSKF_CloseApplication(HAPPLICATION hApplication)
{
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    const u64 h = SkfHandleValue(hApplication);
    u32 rc = SkfAcquireApp(h, 1, &app, &lock);
    if (rc == 0) {
        // The token closes first. If it refuses, the handles stay and the caller can try again
        // with the same one.
        rc = XSlotAppClose(app->slotAppId);
        if (rc == 0) rc = SkfCloseAppHandles(h);
    } else if (rc == SAR_DEVICE_REMOVED && app) {
        // The token is gone: the handles here still go.
        rc = SkfCloseAppHandles(h);
    }
    return SkfFinishCall("QvSKF_CloseApplication", rc, &lock);
}

ULONG QvSKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName)
{
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    if (rc == 0 && !szAppName) rc = SAR_INVALIDPARAMERR;
    // The handles go only after the token has deleted the application; a refused deletion leaves
    // them usable.
    if (rc == 0) rc = XSlotAppDelete(dev->slotId, static_cast<const char*>(szAppName));
    if (rc == 0) rc = SkfCloseAllAppHandles(dev->slotId, szAppName);
    return SkfFinishCall("QvSKF_DeleteApplication", rc, &lock);
}

ULONG QvSKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize)
{
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    if (rc == 0 && !pulSize) rc = SAR_INVALIDPARAMERR;
    // Only pulSize is required here; a null szAppName is passed on to the Slot layer as it is.
    if (rc == 0) rc = XSlotAppEnum(dev->slotId, static_cast<char*>(szAppName), static_cast<u32*>(pulSize));
    return SkfFinishCall("QvSKF_EnumApplication", rc, &lock);
}

// ---- containers ------------------------------------------------------------------------------------

ULONG QvSKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)
{
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    if (rc == 0 && (!szContainerName || !phContainer)) rc = SAR_INVALIDPARAMERR;
    // Asked before the token is touched, so a refusal leaves no container behind.
    if (rc == 0) rc = SkfCheckPrivKeyUse(app->slotId, app->slotAppId, kSkfUseCreateCnt);
    u32 cntId = 0;
    if (rc == 0) rc = XSlotCntCreate(app->slotAppId, static_cast<const char*>(szContainerName), &cntId);
    // No room for one more container the application could still list: the
    // standard's own word for it.
    if (rc == SLOT_ERR_NO_FREE) rc = SAR_REACH_MAX_CONTAINER_COUNT;
    if (rc == 0) rc = NewCnt(*app, cntId, phContainer);
    return SkfFinishCall("QvSKF_CreateContainer", rc, &lock);
}

ULONG QvSKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)
{
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    if (rc == 0 && (!szContainerName || !phContainer)) rc = SAR_INVALIDPARAMERR;
    u32 cntId = 0;
    // Opening looks up the container's Slot id by name and wraps it in a new handle, so opening
    // the same name twice gives two records with one Slot id.
    if (rc == 0) rc = XSlotCntFind(app->slotAppId, static_cast<const char*>(szContainerName), &cntId);
    if (rc == 0) rc = NewCnt(*app, cntId, phContainer);
    return SkfFinishCall("QvSKF_OpenContainer", rc, &lock);
}

ULONG QvSKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName)
{
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    if (rc == 0 && !szContainerName) rc = SAR_INVALIDPARAMERR;
    u32 cntId = 0;
    // The name is resolved first because the id is needed twice: for the deletion and, afterwards,
    // to find the handles that point to it. An unknown name therefore fails before the key use
    // check.
    if (rc == 0) rc = XSlotCntFind(app->slotAppId, static_cast<const char*>(szContainerName), &cntId);
    if (rc == 0) rc = SkfCheckPrivKeyUse(app->slotId, app->slotAppId, kSkfUseDeleteCnt);
    if (rc == 0) rc = XSlotCntDelete(cntId, kDeleteWholeContainer);
    // Every handle of it in this process: a stale one could reach a
    // container made later under the same Slot id.
    if (rc == 0) rc = SkfCloseAllCntHandles(cntId);
    return SkfFinishCall("QvSKF_DeleteContainer", rc, &lock);
}

ULONG QvSKF_CloseContainer(HCONTAINER hContainer)
{
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    const u64 h = SkfHandleValue(hContainer);
    u32 rc = SkfAcquireCnt(h, 0, &cnt, &lock);
    // Only the handle goes: unlike closing an application, this makes no Slot layer close call.
    if (rc == 0) rc = SkfCloseCntHandles(h);
    return SkfFinishCall("QvSKF_CloseContainer", rc, &lock);
}

ULONG QvSKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize)
{
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    if (rc == 0 && !pulSize) rc = SAR_INVALIDPARAMERR;
    if (rc == 0)
        rc = XSlotCntListName(app->slotAppId, static_cast<char*>(szContainerName), static_cast<u32*>(pulSize));
    return SkfFinishCall("QvSKF_EnumContainer", rc, &lock);
}

ULONG QvSKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType)
{
    if (!pulContainerType) return SAR_INVALIDPARAMERR;
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (rc == 0) rc = XSlotCntGetInfo(cnt->slotCntId, &info);
    if (rc == 0) {
        // The signature pair decides when it holds a key, else the exchange
        // pair: 1 RSA, 2 ECC, 0 no key at all.
        constexpr u32 kHasKey = 0x3;
        // With sign.flags 0, exchange.flags 1 and an exchange keyType of 0 the answer is 1. If
        // both pairs hold keys, the exchange pair's type is not reported.
        const BlkSlotCntHalfTag* half = (info.sign.flags & kHasKey) ? &info.sign
                                        : (info.exchange.flags & kHasKey) ? &info.exchange
                                                                          : nullptr;
        *pulContainerType = !half ? 0 : half->keyType == 0 ? 1 : 2;
    }
    return SkfFinishCall("QvSKF_GetContainerType", rc, &lock);
}

// ---- certificates ------------------------------------------------------------------------------------

ULONG QvSKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen)
{
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    if (rc == 0 && (!pbCert || ulCertLen == 0)) rc = SAR_INVALIDPARAMERR;
    u32 family = 0;
    // The family has to be known before the write, since it decides whether the old certificate is
    // deleted first.
    if (rc == 0) rc = SkfTokenFamily(cnt->slotId, &family);
    // A file-based token keeps one certificate of each kind only when the
    // old one is removed first.
    if (rc == 0 && family == QV_TOKEN_TYPE_FAT)
        rc = XSlotCntDelete(cnt->slotCntId, bSignFlag ? kDeleteSignCert : kDeleteExchangeCert);
    // Skipped when the deletion above failed, so the new certificate is not written over one that
    // could not be removed.
    if (rc == 0)
        rc = XSlotCntWriteCert(cnt->slotCntId, KeySpec(bSignFlag), static_cast<const u8*>(pbCert),
                               static_cast<u32>(ulCertLen));
    return SkfFinishCall("QvSKF_ImportCertificate", rc, &lock);
}

ULONG QvSKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen)
{
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    // pbCert may be null and goes on to the Slot layer; only the length pointer is required,
    // because the length is written back through it.
    if (rc == 0 && !pulCertLen) rc = SAR_INVALIDPARAMERR;
    if (rc == 0)
        rc = XSlotCntReadCert(cnt->slotCntId, KeySpec(bSignFlag), static_cast<u8*>(pbCert),
                              static_cast<u32*>(pulCertLen));
    // The Slot layer says "too small" in its own code, with the length
    // written back: the caller is told so, not that the export failed.
    if (rc == SLOT_ERR_OUTPUT_SMALL) rc = SAR_BUFFER_TOO_SMALL;
    return SkfFinishCall("QvSKF_ExportCertificate", rc, &lock);
}
