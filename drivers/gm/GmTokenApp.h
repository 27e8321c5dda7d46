// Applications of the GM driver: how an application index resolves to this
// process's record and to the shared record of the token cache, how
// applications are opened, released, forgotten and dropped.  Every
// application-scoped operation of the driver starts with GmTokenAppAcquire.
#pragma once
#include "common/QvTypes.h"
#include "drivers/gm/GmErrors.h"
#include "drivers/gm/GmToken.h"

// Resolves index to both records.  reopen 1 opens the application on the
// card again when the shared record is missing or stale; with reopen 0 the
// shared record may come back NULL.  Index 255 is the device level.
// SLOT_ERR_RANGE for an index above 255, SLOT_ERR_NOT_FOUND when the
// application is not open in this process.
QvErrorCode GmTokenAppAcquire(BlkGmTokenCtxTag* ctx, u32 index, u32 reopen, BlkGmAppLocalTag** local,
                              BlkGmAppSharedTag** shared);
// The start of an application-scoped operation: the slot's bound context and
// both records of the application, opened again on the card when needed.
// rc is 0 or the first failure; an application without records is
// SLOT_ERR_NOT_FOUND.
struct GmAppScope {
    BlkGmTokenCtxTag* ctx = nullptr;
    BlkGmAppLocalTag* local = nullptr;
    BlkGmAppSharedTag* app = nullptr;
    QvErrorCode rc;
    GmAppScope(u32 slot, u32 index) : rc(GmTokenCtxGetBound(slot, &ctx))
    {
        if (rc == 0) rc = GmTokenAppAcquire(ctx, index, 1, &local, &app);
        if (rc == 0 && (app == nullptr || local == nullptr)) rc = SLOT_ERR_NOT_FOUND;
    }
};

// Opens the application on the card and fills the shared record (one more
// process reference).
QvErrorCode GmTokenAppCardOpen(u32 slot, const char* name, BlkGmAppSharedTag* shared);
// Opens or reuses an application by name; the index is (*local)->index.
QvErrorCode GmTokenAppOpenByName(BlkGmTokenCtxTag* ctx, const char* name, BlkGmAppLocalTag** local,
                                 BlkGmAppSharedTag** shared);
// Drops this process's state of an application (its files, session keys,
// container records and locally cached PINs), and its container handles
// when the application itself is gone (handlesToo).  An application only
// closed keeps them: a handle names a container by its application's name
// and its own, the caller may hold it across the close (a PKCS#11 object
// handle holds it), and it resolves through the card when next used.
void GmTokenAppForget(BlkGmTokenCtxTag* ctx, BlkGmAppLocalTag* local, bool handlesToo);
// Drops the cached content of an application shared by all processes.
void GmTokenAppDropShared(BlkGmTokenCtxTag* ctx, BlkGmAppSharedTag* shared);

// Lookups; NULL when none.  Names longer than 32 characters never match.
BlkGmAppLocalTag* GmTokenAppFindLocal(BlkGmTokenCtxTag* ctx, const char* name);
BlkGmAppSharedTag* GmTokenAppFindShared(BlkGmTokenCtxTag* ctx, const char* name);

// What other families of the driver drop when an application goes away.
// The file and session-key families define them.
void GmTokenFilesForgetApp(BlkGmTokenCtxTag* ctx, const char* appName);
void GmTokenSm2KeysForgetApp(BlkGmTokenCtxTag* ctx, u32 index);
QvErrorCode GmTokenAttrDeleteApp(BlkGmTokenCtxTag* ctx, u32 appId);
