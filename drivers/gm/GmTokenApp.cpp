// Applications of the GM driver.  Each application has a record in this
// process (open references, locally cached PINs) and a record in the token
// cache that every process shares (card id, PIN information, shared cached
// PINs, the reference count over all processes).  The last process to
// release an application closes it on the card.
#include "drivers/gm/GmTokenApp.h"

#include <cstddef>
#include <cstring>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvSafeStr.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmHooks.h"
#include "drivers/gm/GmTokenCnt.h"
#include "slot/QvProductCfg.h"
#include "slot/TokenDrvReg.h"

namespace {

// The card's fields of an application record are at most this long; a longer
// PIN would be cut by the card's record while verification proves the whole
// PIN, leaving an application nobody can log in to.
constexpr u32 kCardPinMax = 16;
// A name of 32 characters fills its field of the create record completely, with no terminator.
constexpr u32 kCardRecordName = 32;

// Stops counting at 33, so any overlong name yields 33 and fails a check against GM_APP_NAME_MAX
// (32). NULL counts as empty.
size_t NameLen(const char* name) { return name ? strnlen(name, GM_APP_NAME_MAX + 1) : 0; }

// An empty, NULL or overlong name matches nothing, and neither does a record with an empty name.
// The lookups built on this therefore return neither a free record nor record 255, whose name
// stays empty.
bool NameMatches(const char* recordName, const char* name)
{
    const size_t len = NameLen(name);
    if (len == 0 || len > GM_APP_NAME_MAX || recordName[0] == 0) return false;
    return QvStrCmp(recordName, name) == 0;
}

// The name must already be known to have at most 32 characters; the zero fill then guarantees the
// terminator. It must not point into dst, which is erased before the copy.
void CopyName(char (&dst)[33], const char* name)
{
    memset(dst, 0, sizeof dst);
    memcpy(dst, name, NameLen(name));
}

// The wipe takes the cached PINs with it. The index is put back because GmTokenAppAcquire accepts
// a record only when its index equals its position in the table.
void ClearLocal(BlkGmAppLocalTag* local, u32 index)
{
    QvMemSafeClear(local, sizeof *local);
    local->index = index;
}

void ClearShared(BlkGmAppSharedTag* shared) { QvMemSafeClear(shared, sizeof *shared); }

// Expects a non-NULL name. The comparison is bounded by the size of the configuration field, so a
// field without a terminator is not read past its end.
bool IsDefaultApp(const BlkProductCfgTag* cfg, const char* name)
{
    return cfg && cfg->defaultAppNamePresent == 1 && NameLen(name) <= GM_APP_NAME_MAX &&
           strncmp(cfg->defaultAppName, name, sizeof cfg->defaultAppName) == 0;
}

// Called only after GmTokenAppFindLocal found no record of the name. The record returned has no
// name yet, and the caller writes one to take it. NULL means that the table is full or the product
// configuration could not be read.
BlkGmAppLocalTag* FreeLocal(BlkGmTokenCtxTag* ctx, const char* name)
{
    const BlkProductCfgTag* cfg = nullptr;
    if (TokenDrvGetProductConfig(&cfg) != 0 || cfg == nullptr) return nullptr;
    // The product's default application always takes index 0.
    if (IsDefaultApp(cfg, name)) {
        ctx->apps[0].index = 0;
        return &ctx->apps[0];
    }
    // Record 0 is skipped even when it is free, so another application cannot take the default
    // application's index. Record 255 belongs to the device-level pseudo application.
    for (u32 i = 1; i < GM_APP_DEVICE; ++i)
        if (ctx->apps[i].name[0] == 0) {
            ClearLocal(&ctx->apps[i], i);
            return &ctx->apps[i];
        }
    return nullptr;
}

// Takes the first free record, whatever the application's index in this process: the two tables
// are matched by name, not by position. Nothing marks the record as taken until GmTokenAppCardOpen
// writes a name into it, so a caller that gives up before then has nothing to undo.
BlkGmAppSharedTag* FreeShared(BlkGmTokenCtxTag* ctx)
{
    for (u32 i = 0; i < GM_APP_DEVICE; ++i)
        if (ctx->image->apps[i].name[0] == 0) {
            ClearShared(&ctx->image->apps[i]);
            return &ctx->image->apps[i];
        }
    return nullptr;
}

bool Stale(const BlkGmAppSharedTag* shared) { return (shared->flags & GM_APP_STALE) != 0; }

// Whether the shared record counts this process's reference: it is the
// record of the application this process opened, not of another one made
// under the same name since.
bool CountsUs(const BlkGmAppLocalTag* local, const BlkGmAppSharedTag* shared)
{
    return shared->appId == local->cardId;
}

// Ties the local record to the shared record's application.  What this
// process kept of an earlier application of the name (file and key records,
// container handles, cached PINs) belonged to an application that is gone:
// it is dropped, so that nothing of it reaches the new one.
void Bind(BlkGmTokenCtxTag* ctx, BlkGmAppLocalTag* local, const BlkGmAppSharedTag* shared, bool fresh)
{
    // GmTokenAppForget finds the container records by the old cardId, so the new id may be stored
    // only after it. With cardId 5 here and appId 9 in the shared record, what was kept under 5
    // goes first, then cardId becomes 9. A fresh local record has nothing to forget.
    if (!fresh && local->cardId != shared->appId) GmTokenAppForget(ctx, local, true);
    local->cardId = shared->appId;
}

// skeyList records begin with key id, container handle, application index.
int SKeyOfApp(void* item, void* key)
{
    u32 words[3];
    memcpy(words, item, sizeof words);
    u32 index;
    memcpy(&index, key, sizeof index);
    // Returns 0 for a match, in the manner of a comparison function.
    return words[2] == index ? 0 : 1;
}

}  // namespace

BlkGmAppLocalTag* GmTokenAppFindLocal(BlkGmTokenCtxTag* ctx, const char* name)
{
    for (u32 i = 0; i < GM_APP_COUNT; ++i)
        if (NameMatches(ctx->apps[i].name, name)) return &ctx->apps[i];
    return nullptr;
}

BlkGmAppSharedTag* GmTokenAppFindShared(BlkGmTokenCtxTag* ctx, const char* name)
{
    if (!ctx->image) return nullptr;
    for (u32 i = 0; i < GM_APP_COUNT; ++i)
        if (NameMatches(ctx->image->apps[i].name, name)) return &ctx->image->apps[i];
    return nullptr;
}

// Opens the application on the card and fills the shared record from the answer. When the card
// refuses, the record is left as it was, so a stale one stays stale and is tried again at the next
// use. Success always adds one to refCount; callers that already held the application take that
// one back.
QvErrorCode GmTokenAppCardOpen(u32 slot, const char* name, BlkGmAppSharedTag* shared)
{
    u8 r[GM_APP_RECORD_SIZE] = {};
    const QvErrorCode rc = GmApduOpenApp(slot, name, static_cast<u32>(NameLen(name)), r);
    if (rc) return rc;
    u32 word0, extended, byte11;
    u16 word6, appId;
    // The multi-byte fields lie at offsets 0, 6, 8, 10 and 14 of the answer buffer, some of them
    // unaligned for their type, hence memcpy.
    memcpy(&word0, r, 4);
    memcpy(&word6, r + 6, 2);
    memcpy(&appId, r + 8, 2);
    memcpy(&extended, r + 10, 4);
    memcpy(&byte11, r + 14, 4);
    // A stale record opened again on the same application keeps the PINs
    // kept for it (the news of another user's write marked it stale; a PIN
    // change, a deletion or an initialisation would have dropped them).
    const bool sameApp = Stale(shared) && NameMatches(shared->name, name) && appId == shared->appId;
    // From here on the old id, flags and name are overwritten; sameApp depends on all three and
    // has to be settled before.
    shared->appId = appId;
    shared->openAnswer0 = word0;
    shared->openAnswer4 = r[4];
    shared->openAnswer5 = r[5];
    shared->openAnswer6 = word6;
    shared->extended = extended;
    shared->answerByte11 = byte11;
    CopyName(shared->name, name);
    // Drops the stale mark and both PIN information flags, so the PIN information cleared below is
    // not taken for valid. Flags 0xD (logged in, stale, user-PIN information) become 8 on the same
    // application and 0 on another one.
    shared->flags = sameApp ? (shared->flags & GM_APP_LOGGED_IN) : 0;
    QvMemSafeClear(&shared->userPinInfo, sizeof shared->userPinInfo);
    QvMemSafeClear(&shared->fpPinInfo, sizeof shared->fpPinInfo);
    if (!sameApp) {
        QvMemSafeClear(&shared->userPin, sizeof shared->userPin);
        QvMemSafeClear(&shared->fpPin, sizeof shared->fpPin);
    }
    shared->refCount = shared->refCount + 1;
    return 0;
}

// Turns an application index into its two records, provided this process holds the application.
// With reopen set, the shared record is made usable first: it is opened again on the card when
// missing or stale. With reopen 0 no card command is sent, and *shared may come back NULL or stale
// although the result is 0.
QvErrorCode GmTokenAppAcquire(BlkGmTokenCtxTag* ctx, u32 index, u32 reopen, BlkGmAppLocalTag** local,
                              BlkGmAppSharedTag** shared)
{
    if (!ctx) return SLOT_ERR_PARAM;
    if (index > GM_APP_DEVICE) return SLOT_ERR_RANGE;
    // Cleared before any further check, so that a failure from here on leaves no old pointer with
    // the caller.
    if (local) *local = nullptr;
    if (shared) *shared = nullptr;
    if (!ctx->image) return SLOT_ERR_NO_CACHE;
    // The pseudo application is never opened on the card: both its records are rebuilt at each
    // call. The count 0xFFFFFFFF keeps it looking held, and its name stays empty so that no lookup
    // by name finds it.
    if (index == GM_APP_DEVICE) {
        BlkGmAppLocalTag& l = ctx->apps[GM_APP_DEVICE];
        ClearLocal(&l, GM_APP_DEVICE);
        l.openCount = 0xFFFFFFFF;
        BlkGmAppSharedTag& s = ctx->image->apps[GM_APP_DEVICE];
        ClearShared(&s);
        s.appId = 0xFFFF;
        s.flags = 0xFFFFFFFF;
        s.refCount = 0xFFFFFFFF;
        if (local) *local = &l;
        if (shared) *shared = &s;
        return 0;
    }
    BlkGmAppLocalTag* l = &ctx->apps[index];
    // An unused record of the zero-filled context has index 0, so the index test alone rejects it
    // at every position but 0; the name and the count cover the rest.
    if (l->index != index || l->name[0] == 0 || l->openCount == 0) return SLOT_ERR_NOT_FOUND;
    BlkGmAppSharedTag* s = GmTokenAppFindShared(ctx, l->name);
    if (reopen) {
        if (!s) {
            // The shared record is gone, for instance because another process deleted the
            // application or the cache was rebuilt. A new one starts from refCount 0, and the card
            // open makes it 1 for this process.
            s = FreeShared(ctx);
            if (!s) return SLOT_ERR_NOT_FOUND;
            if (QvErrorCode rc = GmTokenAppCardOpen(ctx->device, l->name, s)) return rc;
            Bind(ctx, l, s, false);
        } else if (Stale(s)) {
            if (QvErrorCode rc = GmTokenAppCardOpen(ctx->device, l->name, s)) return rc;
            // Opening a stale record again is no new process reference.
            if (s->refCount > 1) s->refCount = s->refCount - 1;
            Bind(ctx, l, s, false);
        } else if (!CountsUs(l, s)) {
            // Another application of the name, made since: this process
            // holds it from now on.
            s->refCount = s->refCount + 1;
            Bind(ctx, l, s, false);
        }
    }
    if (local) *local = l;
    if (shared) *shared = s;
    return 0;
}

// Opens an application for this process and counts it twice over: openCount for each open here,
// refCount once for each process. If process A opens it twice and process B once, A has openCount
// 2, B has 1, and refCount is 2. The card is asked only when there is no shared record or it is
// stale.
QvErrorCode GmTokenAppOpenByName(BlkGmTokenCtxTag* ctx, const char* name, BlkGmAppLocalTag** local,
                                 BlkGmAppSharedTag** shared)
{
    if (!ctx || !ctx->image) return SLOT_ERR_NO_CACHE;
    const size_t len = NameLen(name);
    if (len == 0 || len > GM_APP_NAME_MAX) return SLOT_ERR_PARAM;
    BlkGmAppLocalTag* l = GmTokenAppFindLocal(ctx, name);
    BlkGmAppSharedTag* s = GmTokenAppFindShared(ctx, name);
    bool tookLocal = false, tookShared = false, cardOpen = false, localRefAdded = false;

    if (l && s) {
        // Counted before the card is asked; localRefAdded records this so that a failed card open
        // can take it back.
        l->openCount = l->openCount + 1;
        localRefAdded = true;
        cardOpen = Stale(s);
        // Another application of the name, made since: held from now on.
        if (!cardOpen && !CountsUs(l, s)) s->refCount = s->refCount + 1;
    } else if (l) {
        // This process holds the application but its shared record is gone. The local count is
        // raised only after the card open succeeds, so localRefAdded stays false.
        s = FreeShared(ctx);
        if (!s) return SLOT_ERR_NO_FREE;
        tookShared = cardOpen = true;
    } else if (s) {
        l = FreeLocal(ctx, name);
        if (!l) return SLOT_ERR_NO_FREE;
        tookLocal = true;
        CopyName(l->name, name);
        // Another process has the application open. A valid shared record needs no card command,
        // only one more process reference; for a stale one GmTokenAppCardOpen adds that reference.
        l->openCount = 1;
        localRefAdded = true;
        if (Stale(s))
            cardOpen = true;
        else
            s->refCount = s->refCount + 1;
    } else {
        s = FreeShared(ctx);
        if (!s) return SLOT_ERR_NO_FREE;
        l = FreeLocal(ctx, name);
        if (!l) return SLOT_ERR_NO_FREE;  // the shared record taken is still empty, so still free
        tookShared = tookLocal = cardOpen = true;
    }

    if (cardOpen) {
        const bool wasStaleHeldHere = !tookShared && !tookLocal;
        if (QvErrorCode rc = GmTokenAppCardOpen(ctx->device, name, s)) {
            // Undoes just what this call did: records taken here become free again, and a record
            // held before gets its old openCount back.
            if (tookShared) ClearShared(s);
            if (tookLocal) ClearLocal(l, l->index);
            else if (localRefAdded) l->openCount = l->openCount - 1;
            return rc;
        }
        // This process held the application already: the card open is no
        // new process reference.
        if (wasStaleHeldHere && s->refCount > 1) s->refCount = s->refCount - 1;
        CopyName(l->name, name);
        if (!localRefAdded) l->openCount = l->openCount + 1;
    }
    // Must come after the card open, which may have put a different card id into the shared
    // record.
    Bind(ctx, l, s, tookLocal);
    if (local) *local = l;
    if (shared) *shared = s;
    return 0;
}

// Drops what this process keeps under the application, using the record's name, index and cardId
// as keys. It must therefore run before the record is cleared or given a new cardId. The name and
// openCount are left to the caller. Callers pass handlesToo when the application itself is gone or
// replaced, and not on a plain release, which keeps the container handles.
void GmTokenAppForget(BlkGmTokenCtxTag* ctx, BlkGmAppLocalTag* local, bool handlesToo)
{
    if (!ctx || !local) return;
    GmTokenFilesForgetApp(ctx, local->name);
    if (ctx->skeyList) {
        u32 index = local->index;
        QvListRemoveAll(ctx->skeyList, &index, SKeyOfApp);
    }
    GmTokenSm2KeysForgetApp(ctx, local->index);
    GmTokenCntForgetRecords(ctx, local->cardId);
    if (handlesToo) GmTokenCntForgetHandles(ctx, local->name);
    QvMemSafeClear(&local->userPinCache, sizeof local->userPinCache);
    QvMemSafeClear(&local->fpPinCache, sizeof local->fpPinCache);
}

// Removes the application from the image for every process: its attributes, container records,
// fingerprint lists and finally its own record. These are tied to it by card id, so the record is
// cleared last.
void GmTokenAppDropShared(BlkGmTokenCtxTag* ctx, BlkGmAppSharedTag* shared)
{
    if (!ctx || !shared || !ctx->image) return;
    GmTokenAttrDeleteApp(ctx, shared->appId);
    const u32 appId = shared->appId;
    // Containers are matched by card id, and the second half of the test passes over records that
    // are already free.
    for (BlkGmCntSharedTag& c : ctx->image->cnts)
        if (c.appId == appId && (c.name[0] != 0 || c.cntId != 0)) QvMemSafeClear(&c, sizeof c);
    shared->flags = shared->flags & ~GM_APP_FP_PIN_INFO;
    for (BlkGmFpListTag& f : ctx->image->fpLists)
        if (f.name[0] != 0 && f.appId == appId) QvMemSafeClear(&f, sizeof f);
    ClearShared(shared);
}

// Gives up one open of this process, or all of them when forced or mode is set. Only the last one
// touches the shared count, and only a shared count falling from 1 to 0 closes the application on
// the card. With refCount 2, the first process to finish leaves 1 and the application stays open;
// the second closes it and drops the shared record.
QvErrorCode GmTokenAppRelease(BlkGmTokenCtxTag* ctx, u32 index, u32 mode, u32 forced)
{
    BlkGmAppLocalTag* l = nullptr;
    BlkGmAppSharedTag* s = nullptr;
    // With reopen 0 a release does not open a stale application again just to close it. An
    // application not held here counts as released, so a repeated call does no harm.
    if (GmTokenAppAcquire(ctx, index, 0, &l, &s) != 0 || !l) return 0;
    if (l->openCount == 0) {
        ClearLocal(l, index);
        return 0;
    }
    if (forced || mode) {
        l->openCount = 0;
    } else {
        l->openCount = l->openCount - 1;
        if (l->openCount > 0) return 0;
    }
    // Has to precede ClearLocal, which erases the name, index and card id it works with.
    GmTokenAppForget(ctx, l, false);
    // The record of another application of the name is not this process's to
    // count down, nor to close on the card.
    if (s && !CountsUs(l, s)) s = nullptr;
    if (s && s->refCount != 0) {
        const u32 was = s->refCount;
        s->refCount = was - 1;
        if (was == 1) {
            // The result is not looked at: the records are dropped whether or not the card
            // accepted the close.
            if (!mode) GmApduCloseApp(ctx->device, static_cast<u16>(s->appId));
            GmTokenAppDropShared(ctx, s);
        }
    } else if (s) {
        ClearShared(s);
    }
    ClearLocal(l, index);
    return 0;
}

// ---- the operations ----------------------------------------------------------------------

QvErrorCode GmTokenAppCreate(u32 slot, const char* name, const u8* soPin, u32 soPinLen, u32 soRetries,
                             const u8* userPin, u32 userPinLen, u32 userRetries, u32 fileRights, u32* app)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx)) return rc;
    const size_t nameLen = NameLen(name);
    if (nameLen == 0 || nameLen > kCardRecordName || !soPin || !userPin || soPinLen == 0 || userPinLen == 0 ||
        soPinLen > kCardPinMax || userPinLen > kCardPinMax)
        return SLOT_ERR_PARAM;
    BlkGmDevInfoTag* di = nullptr;
    if (QvErrorCode rc = GmTokenLoadDevInfo(slot, ctx->image, &di)) return rc;
    // Looks only at applications this process holds. For any other existing name, the outcome is
    // whatever the card's create command returns.
    if (GmTokenAppFindLocal(ctx, name)) return SLOT_ERR_EXISTS;
    const BlkProductCfgTag* cfg = nullptr;
    if (QvErrorCode rc = TokenDrvGetProductConfig(&cfg)) return rc;

    // Layout: name at 0, SO PIN at 32 with its retries at 48, user PIN at 52 with its retries at
    // 68, file rights at 72, then three values from the device information at 76, 77 and 78. The
    // zero fill pads short names and PINs.
    u8 record[GM_APP_CREATE_SIZE] = {};
    memcpy(record, name, nameLen);
    memcpy(record + 32, soPin, soPinLen);
    memcpy(record + 48, &soRetries, 4);
    memcpy(record + 52, userPin, userPinLen);
    memcpy(record + 68, &userRetries, 4);
    memcpy(record + 72, &fileRights, 4);
    // The device information stores a card value of 0 as 0xFFFFFFFF; the record needs the 0 back.
    const u32 wordA = di->word260, wordB = di->word264, wordC = di->word268;
    record[76] = static_cast<u8>(wordA == 0xFFFFFFFF ? 0 : wordA);
    record[77] = static_cast<u8>(wordB == 0xFFFFFFFF ? 0 : wordB);
    const u16 c16 = static_cast<u16>(wordC == 0xFFFFFFFF ? 0 : wordC);
    memcpy(record + 78, &c16, 2);

    QvErrorCode rc;
    // This command form carries two more words that only the hook table can supply. Without that
    // hook the creation fails here and nothing is sent to the card.
    if (IsDefaultApp(cfg, name) || ctx->signMode == 1) {
        const BlkGmTokenHooksTag* hooks = GmTokenGetHooks();
        u32 first = 0, second = 0;
        if (!hooks || !hooks->GetAppCreateExtra)
            rc = QV_ERR_INVALID_DATA;
        else if ((rc = hooks->GetAppCreateExtra(slot, name, &first, &second)) == 0)
            rc = GmApduCreateAppTlv(slot, record, first, second);
    } else {
        rc = GmApduCreateApp(slot, record);
    }
    // Holds both PINs in the clear, so it is wiped before the result is examined.
    QvMemSafeClear(record, sizeof record);
    if (rc) return rc;

    BlkGmAppLocalTag* l = nullptr;
    rc = GmTokenAppOpenByName(ctx, name, &l, nullptr);
    // Done even if the open failed: the application now exists on the card, and the cached device
    // information dates from before it.
    GmTokenDevInfoChanged(ctx);
    if (rc) return rc;
    if (app) *app = l->index;
    return 0;
}

// Needs the context but no bound cache, since the names come straight from the card through a work
// buffer. On entry n is the room in that buffer, and afterwards the length of the answer.
QvErrorCode GmTokenAppEnum(u32 slot, char* names, u32* length)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGet(slot, &ctx)) return rc;
    if (!length) return SLOT_ERR_PARAM;
    constexpr u32 kWork = 8449;
    u8* work = nullptr;
    if (QvMemAlloc(reinterpret_cast<void**>(&work), nullptr, kWork)) return QV_ERR_NO_MEMORY;
    u32 n = kWork;
    QvErrorCode rc = GmApduEnumApp(slot, work, &n);
    if (rc == 0) rc = QvGetReturnData(work, n, names, length);
    QvMemFree(&work);
    return rc;
}

// The card goes first: if it refuses, both records stay intact. After success the references are
// not counted down but dropped outright, whatever processes held them. Another process still has
// its local record, and its next GmTokenAppAcquire with reopen finds no shared record and asks the
// card again.
QvErrorCode GmTokenAppDelete(u32 slot, const char* name)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx)) return rc;
    const size_t len = NameLen(name);
    if (len == 0 || len > GM_APP_NAME_MAX) return SLOT_ERR_PARAM;
    if (QvErrorCode rc = GmApduDeleteApp(slot, name, static_cast<u32>(len))) return rc;
    if (BlkGmAppLocalTag* l = GmTokenAppFindLocal(ctx, name)) {
        // Forget before clear, because the cleared record no longer has the keys.
        GmTokenAppForget(ctx, l, true);
        ClearLocal(l, l->index);
    }
    if (BlkGmAppSharedTag* s = GmTokenAppFindShared(ctx, name)) GmTokenAppDropShared(ctx, s);
    GmTokenCountEvent(ctx, SLOT_EVENT_DATA_CHANGED);
    GmTokenDevInfoChanged(ctx);
    return 0;
}

// The index handed out belongs to this process: another process may know the same application
// under a different one.
QvErrorCode GmTokenAppOpen(u32 slot, const char* name, u32* app)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx)) return rc;
    BlkGmAppLocalTag* l = nullptr;
    if (QvErrorCode rc = GmTokenAppOpenByName(ctx, name, &l, nullptr)) return rc;
    if (app) *app = l->index;
    return 0;
}

QvErrorCode GmTokenAppGetId(u32 slot, u8 app, u32* cardId)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx)) return rc;
    if (!cardId) return SLOT_ERR_PARAM;
    BlkGmAppSharedTag* s = nullptr;
    // Reopening matters here: a stale record could still carry the id of an application that has
    // since been replaced. Index 255 yields 0xFFFF.
    if (QvErrorCode rc = GmTokenAppAcquire(ctx, app, 1, nullptr, &s)) return rc;
    *cardId = s->appId;
    return 0;
}

QvErrorCode GmTokenAppClose(u32 slot, u8 app)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx)) return rc;
    return GmTokenAppRelease(ctx, app, 0, 0);
}

// Writes bytes 0 to 48 of the record: a zero word, the record size, the 33-byte name at 8, and two
// words of the open answer at 41 and 45. The buffer must have room for these, and bytes after them
// are not touched.
QvErrorCode GmTokenAppGetInfo(u32 slot, u8 app, u8* record)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx)) return rc;
    if (!record) return SLOT_ERR_PARAM;
    BlkGmAppLocalTag* l = nullptr;
    BlkGmAppSharedTag* s = nullptr;
    if (QvErrorCode rc = GmTokenAppAcquire(ctx, app, 1, &l, &s)) return rc;
    const u32 zero = 0, size = QV_TOKEN_APPINFO_SIZE, extended = s->extended, byte11 = s->answerByte11;
    memcpy(record, &zero, 4);
    memcpy(record + 4, &size, 4);
    memcpy(record + 8, l->name, 33);
    memcpy(record + 41, &extended, 4);
    memcpy(record + 45, &byte11, 4);
    return 0;
}

// ---- the default application at Open --------------------------------------------------

namespace {

// Used only where no hook supplies the initialisation defaults.
constexpr u32 kDefaultUserRetries = 6, kDefaultSoRetries = 14, kDefaultFileRights = 0x11;

// The token-initialisation defaults record (256 bytes, integers at their
// byte offsets), as the hook table's GetInitDefaults fills it.
#pragma pack(push, 1)
struct InitDefaults {
    char appName[33];
    u8 userPin[64];
    u32 userPinLen;
    u32 userPinMin, userPinMax;
    u32 userPinRetries;
    u8 soPin[64];
    u32 soPinLen;
    u32 soPinMin, soPinMax;
    u32 soPinRetries;
    u32 fileRights;
    u8 reserved[59];
};
#pragma pack(pop)
static_assert(sizeof(InitDefaults) == 256, "the initialisation defaults record is 256 bytes");
static_assert(offsetof(InitDefaults, userPinLen) == 97 && offsetof(InitDefaults, soPin) == 113 &&
                  offsetof(InitDefaults, soPinRetries) == 189 && offsetof(InitDefaults, fileRights) == 193,
              "InitDefaults layout");

// Expects a zeroed record: the application name is copied without its terminator, and bytes that
// are not copied must read as 0. PINs are cut to the 64 bytes of their fields.
QvErrorCode BuiltinDefaults(InitDefaults* r)
{
    const BlkProductCfgTag* cfg = nullptr;
    if (QvErrorCode rc = TokenDrvGetProductConfig(&cfg)) return rc;
    memcpy(r->appName, cfg->defaultAppName, strnlen(cfg->defaultAppName, GM_APP_NAME_MAX));
    const u32 userLen = cfg->defaultUserPin.length < 64 ? cfg->defaultUserPin.length : 64;
    const u32 soLen = cfg->defaultSoPin.length < 64 ? cfg->defaultSoPin.length : 64;
    memcpy(r->userPin, cfg->defaultUserPin.data, userLen);
    r->userPinLen = userLen;
    r->userPinMin = cfg->userPinMin;
    r->userPinMax = cfg->userPinMax;
    r->userPinRetries = kDefaultUserRetries;
    memcpy(r->soPin, cfg->defaultSoPin.data, soLen);
    r->soPinLen = soLen;
    r->soPinMin = cfg->soPinMin;
    r->soPinMax = cfg->soPinMax;
    r->soPinRetries = kDefaultSoRetries;
    r->fileRights = kDefaultFileRights;
    return 0;
}

// A hook, when there is one, replaces the product configuration entirely. The record may hold PINs
// even after an error, so callers wipe it on every path.
QvErrorCode Defaults(u32 slot, InitDefaults* r)
{
    memset(r, 0, sizeof *r);
    const BlkGmTokenHooksTag* hooks = GmTokenGetHooks();
    const QvErrorCode rc = hooks && hooks->GetInitDefaults ? hooks->GetInitDefaults(slot, r) : BuiltinDefaults(r);
    // Whatever filled it, the lengths stay within their fields.
    if (r->userPinLen > sizeof r->userPin) r->userPinLen = sizeof r->userPin;
    if (r->soPinLen > sizeof r->soPin) r->soPinLen = sizeof r->soPin;
    r->appName[GM_APP_NAME_MAX] = 0;
    return rc;
}

}  // namespace

// Success with nothing opened when the product names no default application. A PIN of more than 16
// bytes in the defaults does not stop the open, but makes a needed creation fail with
// SLOT_ERR_PARAM.
QvErrorCode GmTokenOpenDefaultApp(BlkGmTokenCtxTag* ctx)
{
    if (!ctx) return SLOT_ERR_PARAM;
    const BlkProductCfgTag* cfg = nullptr;
    if (QvErrorCode rc = TokenDrvGetProductConfig(&cfg)) return rc;
    if (cfg->defaultAppNamePresent != 1) return 0;
    InitDefaults r;
    QvErrorCode rc = Defaults(ctx->device, &r);
    if (rc == 0) {
        rc = GmTokenAppOpenByName(ctx, r.appName, nullptr, nullptr);
        // Only this answer leads to a creation. Any other failure is returned, so a passing error
        // does not make a new application.
        if (rc == QV_SW_NO_DATA) {
            u32 index = 0;
            rc = GmTokenAppCreate(ctx->device, r.appName, r.soPin, r.soPinLen, r.soPinRetries, r.userPin,
                                  r.userPinLen, r.userPinRetries, r.fileRights, &index);
        }
    }
    QvMemSafeClear(&r, sizeof r);
    return rc;
}

QvErrorCode GmTokenDefaultAppHold(BlkGmTokenCtxTag* ctx, BlkGmAppSharedTag** shared)
{
    if (!ctx || !shared) return SLOT_ERR_PARAM;
    *shared = nullptr;
    BlkGmAppLocalTag& l = ctx->apps[0];
    // Held already: no new reference is taken, but a stale or missing shared record is opened
    // again. The open by name below does add a reference, which GmTokenAppRelease gives back.
    if (l.index == 0 && l.name[0] != 0 && l.openCount != 0) return GmTokenAppAcquire(ctx, 0, 1, nullptr, shared);
    InitDefaults r;
    QvErrorCode rc = Defaults(ctx->device, &r);
    if (rc == 0) rc = GmTokenAppOpenByName(ctx, r.appName, nullptr, shared);
    QvMemSafeClear(&r, sizeof r);
    return rc;
}
