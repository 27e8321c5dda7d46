// The token adapter: binding the Slot client, the per-call slot lock, the
// slot list, the cache of opened applications, the information summaries
// and the PIN operations.
#include "p11_token.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/LinuxGlobalApi.h"
#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvSettings.h"
#include "p11_hooks.h"
#include "p11_session.h"
#include "p11_tokcache.h"
#include "p11_tokobj.h"
#include "slot/SlotApp.h"
#include "slot/SlotClient.h"
#include "slot/SlotLib.h"
#include "slot/SlotPin.h"
#include "slot/TokenDrvReg.h"
#include "slot/ui/QvUiClient.h"

namespace {

constexpr u32 kEventCallbackIndex = 2;  // the PKCS#11 provider's index in the Slot layer
constexpr u32 kAppInfoSize = 49;
constexpr u32 kAppInfoNameAt = 8;
constexpr u32 kSlotNoDevice = SLOT_ERR_NO_TOKEN;  // a slot in range without a device

struct BlkP11AppCacheItemTag {
    u32 slot;
    char serial[51];
    char appName[33];
    u32 handle;
};

bool gs_bP11TokenReady = false;

// Whether tokenui's dialogs can be shown in this process.  "auto" decides in
// two steps: at the adapter's start (a display named, the program there),
// then, at the first call that needs the answer, whether an X server
// answers on that display (a socket that takes connections and says
// nothing would hold tokenui, and the login that waits for it); the start
// itself never reaches the display (p11-kit starts every module in every
// GnuTLS program).
enum class P11Dialogs { kOff, kOn, kIfDisplayAnswers };
P11Dialogs gs_eP11Dialogs = P11Dialogs::kOn;  // decided at each start of the adapter
constexpr u32 kDisplayAnswerMs = 500;

// The setting "pkcs11.dialogs" says "on" or "off"; else ("auto") a display
// must be named and tokenui must be a program that can start.  A process
// without a display (a terminal, an SSH session), or whose tokenui is
// missing, is never made to wait for a dialog nobody can see.
P11Dialogs DecideDialogs()
{
    const std::string mode = QvSettingString("pkcs11.dialogs", "auto");
    if (mode == "on") return P11Dialogs::kOn;
    if (mode == "off") return P11Dialogs::kOff;
    if (!UiCallerHasDisplay() || !UiProgramRunnable()) return P11Dialogs::kOff;
    return P11Dialogs::kIfDisplayAnswers;
}

// Slots (bit n for slot n) that held a token at this process's last
// listing: slot information answers from it without reaching the token.
u64 gs_u64P11ListedPresent = 0;
// Slots whose device the bus showed at its last look, since the last
// listing: a token put back shows in its slot before a listing takes it up.
u64 gs_u64P11BusShown = 0;
// When the bus was last looked at for each slot (coarse monotonic ms; 0
// never), so that a tight loop of slot information looks once a second.
u64 gs_au64P11BusLookMs[33] = {};
constexpr u64 kBusLookEveryMs = 1000;
// The Slot layer's count of tokens found gone, as last taken in.
u32 gs_u32P11DeparturesSeen = 0;

// Newest first; made at the first use, so loading the library builds
// nothing; never destroyed (see QvNoDestroy), released by the final.
std::vector<BlkP11AppCacheItemTag>& AppCache()
{
    static QvNoDestroy<std::vector<BlkP11AppCacheItemTag>> items;
    return *items;
}

// The slot lock for one adapter operation, released on every way out.
class SlotHold {
public:
    explicit SlotHold(u32 slot) : slot_(slot), rc(XSlotLock(slot)) {}
    ~SlotHold()
    {
        if (rc == 0) XSlotUnlock(slot_);
    }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;

private:
    u32 slot_;

public:
    const u32 rc;
};

u32 Profile(const BlkProductCfgTag** out)
{
    *out = nullptr;
    const u32 rc = TokenDrvGetProductConfig(out);
    if (rc == 0 && !*out) return kP11HookMissing;
    return rc;
}

// A text field of a summary from a NUL-terminated profile text.
void PadFromText(char* field, size_t fieldLen, const char* text, size_t textCapacity)
{
    P11PadText(field, fieldLen, text, strnlen(text, textCapacity));
}

}  // namespace

void P11PadText(char* field, size_t fieldLen, const char* text, size_t textLen)
{
    memset(field, ' ', fieldLen);
    if (text) memcpy(field, text, std::min(fieldLen, textLen));
}

u32 P11TokenInit()
{
    if (gs_bP11TokenReady) return 0;
    gs_eP11Dialogs = DecideDialogs();
    gs_u64P11ListedPresent = 0;
    gs_u64P11BusShown = 0;
    memset(gs_au64P11BusLookMs, 0, sizeof gs_au64P11BusLookMs);
    if (u32 rc = XSlotLibInit()) return rc;  // a failed init holds nothing
    gs_bP11TokenReady = true;
    return 0;
}

bool P11TokenCanShowDialogs()
{
    if (gs_eP11Dialogs == P11Dialogs::kIfDisplayAnswers)
        gs_eP11Dialogs = UiDisplayAnswers(kDisplayAnswerMs) ? P11Dialogs::kOn : P11Dialogs::kOff;
    return gs_eP11Dialogs == P11Dialogs::kOn;
}

u32 P11TokenFinal()
{
    if (!gs_bP11TokenReady) return 0;
    P11TokenUnregisterEvents();
    for (const BlkP11AppCacheItemTag& item : AppCache()) XSlotAppClose(item.handle);
    QvReleaseStorage(AppCache());
    P11TokenCacheDropAll();
    P11FileObjectsForget();
    XSlotLibFinal();
    gs_bP11TokenReady = false;
    return 0;
}

namespace {

// Per slot, under the global mutex: how deep the provider holds the slot
// lock, and the count of the ends of the user's login behind the provider's
// back (kParamExLoginEnds: another user's PIN change taken in, a login the
// card lost that no kept PIN could prove again) when the user logged in,
// while that login lasts.
struct SlotLogin {
    u32 lockDepth = 0;
    bool userLogin = false;  // the user logged in here, and has not logged out
    bool endsKnown = false;
    u32 app = 0;  // the application handle logged in to
    u32 endsAtLogin = 0;
};
std::array<SlotLogin, kP11SlotCount + 1>& SlotLogins()
{
    static std::array<SlotLogin, kP11SlotCount + 1> logins;
    return logins;
}

u32 LoginEndsCount(u32 slot, u32 app, u32* count)
{
    u32 length = sizeof *count;
    const u32 rc = XSlotGetParamEx(slot, kParamExLoginEnds, reinterpret_cast<u8*>(count), &length, app);
    return rc == 0 && length != sizeof *count ? static_cast<u32>(CKR_FUNCTION_FAILED) : rc;
}

// The user's login on the slot ended behind the provider's back: the
// sessions say so from now on, and a login with the new PIN is taken.
// Under the slot lock.
void EndLoginIfOver(u32 slot)
{
    SlotLogin& l = SlotLogins()[slot];
    u32 now = 0;
    if (!l.endsKnown || LoginEndsCount(slot, l.app, &now) != 0 || now == l.endsAtLogin) return;
    l = SlotLogin{l.lockDepth};
    P11SlotLoginEnded(slot);
}

}  // namespace

void P11TokenForgetAfterFork()
{
    AppCache().clear();
    SlotLogins().fill(SlotLogin());
    P11TokenCacheDropAll();
    gs_bP11TokenReady = false;
    // The Slot client and its device connections are the parent's too: the
    // child's C_Initialize binds a fresh Slot layer (whichever fork handler
    // runs first does the forgetting).
    XSlotForgetAfterFork();
}

u32 P11TokenRegisterEvents(void (*callback)(u32 slot, u32 event))
{
    return XSlotRegDevEventCallback(kEventCallbackIndex, 1u, callback);
}

u32 P11TokenUnregisterEvents()
{
    return XSlotRegDevEventCallback(kEventCallbackIndex, 0u, static_cast<SlotDevEventCallback>(nullptr));
}

u32 P11TokenListSlots(bool tokenPresent, CK_SLOT_ID* ids, CK_ULONG* count)
{
    // Every listing asks for the slots with a token, so that the slot
    // information knows them whichever list the caller wanted.  All slots
    // are the 32 numbers; only when no token shows (the product may hide
    // them all) is the Slot layer asked for that list itself.
    u32 raw[32] = {};
    u32 n = 32;
    if (u32 rc = XSlotList(1u, raw, &n)) return rc;
    n = std::min<u32>(n, 32);
    gs_u64P11ListedPresent = 0;
    gs_u64P11BusShown = 0;
    for (u32 i = 0; i < n; ++i)
        if (raw[i] >= 1 && raw[i] <= 32) gs_u64P11ListedPresent |= u64{1} << raw[i];
    if (!tokenPresent && n > 0) {
        n = 32;
        for (u32 i = 0; i < n; ++i) raw[i] = i + 1;
    } else if (!tokenPresent) {
        n = 32;
        if (u32 rc = XSlotList(0u, raw, &n)) return rc;
        n = std::min<u32>(n, 32);
    }
    if (ids) {
        if (*count < n) {
            *count = n;
            return CKR_BUFFER_TOO_SMALL;
        }
        for (u32 i = 0; i < n; ++i) ids[i] = raw[i];
    }
    *count = n;
    return 0;
}

u32 P11TokenTakeDepartures()
{
    BlkSlotDeparturesTag departures{};
    u32 length = sizeof departures;
    if (XSlotGetParamEx(0u, kParamExDepartures, reinterpret_cast<u8*>(&departures), &length, 0u) != 0 ||
        length != sizeof departures || departures.count == gs_u32P11DeparturesSeen)
        return 0;
    gs_u32P11DeparturesSeen = departures.count;
    // No token there any more, whatever the last listing or look found.
    gs_u64P11ListedPresent &= ~(u64{departures.goneSlots} << 1);
    gs_u64P11BusShown &= ~(u64{departures.goneSlots} << 1);
    return departures.goneSlots;
}

bool P11TokenLookAtBus(u32 slot, u32* present)
{
    if (slot < 1 || slot > 32) return false;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const u64 now = static_cast<u64>(ts.tv_sec) * 1000 + static_cast<u64>(ts.tv_nsec) / 1000000 + 1;
    u64& last = gs_au64P11BusLookMs[slot];
    if (last != 0 && now - last < kBusLookEveryMs) return false;
    last = now;
    u32 length = sizeof *present;
    *present = 0;
    return XSlotGetParamEx(slot, kParamExBusLook, reinterpret_cast<u8*>(present), &length, 0u) == 0 &&
           length == sizeof *present;
}

void P11TokenBusShows(u32 slot, bool present)
{
    if (slot < 1 || slot > 32) return;
    const u64 bit = u64{1} << slot;
    if (present && !(gs_u64P11ListedPresent & bit))
        gs_u64P11BusShown |= bit;
    else
        gs_u64P11BusShown &= ~bit;
}

bool P11TokenListedPresent(u32 slot) { return slot >= 1 && slot <= 32 && (gs_u64P11ListedPresent >> slot & 1); }

bool P11TokenShowsPresent(u32 slot)
{
    return slot >= 1 && slot <= 32 && ((gs_u64P11ListedPresent | gs_u64P11BusShown) >> slot & 1);
}

u32 P11TokenProbeSlot(u32 slot)
{
    SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    BlkSlotInfoTag info;
    return XSlotGetInfo(slot, &info);
}

u32 P11TokenLockProbe(u32 slot)
{
    SlotHold hold(slot);
    return hold.rc;
}

void P11AppCacheCloseSlot(u32 slot)
{
    auto& c = AppCache();
    for (const BlkP11AppCacheItemTag& item : c)
        if (item.slot == slot) XSlotAppClose(item.handle);
    c.erase(std::remove_if(c.begin(), c.end(), [slot](const BlkP11AppCacheItemTag& i) { return i.slot == slot; }),
            c.end());
}

void P11AppCacheDropSlot(u32 slot)
{
    auto& c = AppCache();
    c.erase(std::remove_if(c.begin(), c.end(), [slot](const BlkP11AppCacheItemTag& i) { return i.slot == slot; }),
            c.end());
}


u32 P11SlotLock(u32 slot)
{
    if (slot == 0) return CKR_ARGUMENTS_BAD;
    const u32 rc = XSlotLock(slot);
    if (rc != 0 || slot > kP11SlotCount) return rc;
    // Once per call (the outermost lock): another user's PIN change ends
    // the user's login here, as the token's driver has dropped the PIN it
    // kept.
    if (SlotLogins()[slot].lockDepth++ == 0) EndLoginIfOver(slot);
    return rc;
}

u32 P11SlotUnlock(u32 slot)
{
    if (slot == 0) return CKR_ARGUMENTS_BAD;
    // And as the call ends: a login the card refused during the call, that
    // no kept PIN could prove again, shows in the sessions at once.
    if (slot <= kP11SlotCount && SlotLogins()[slot].lockDepth > 0 && --SlotLogins()[slot].lockDepth == 0)
        EndLoginIfOver(slot);
    return XSlotUnlock(slot);
}

void P11TokenLoginOver(u32 slot)
{
    if (slot < 1 || slot > kP11SlotCount || !SlotLogins()[slot].userLogin) return;
    SlotLogins()[slot] = SlotLogin{SlotLogins()[slot].lockDepth};
    // The PIN the Slot layer keeps for the user's application goes too: a
    // logged-out process proves nothing again when the card forgets a login.
    char appName[64] = {};
    u32 length = sizeof appName, kind = 0, app = 0;
    if (P11TokenResolveUser(slot, CKU_USER, &kind, appName, &length) == 0 && P11TokenOpenApp(slot, appName, &app) == 0)
        XSlotCachePinClr(app);
}

u32 P11TokenReadInfo(u32 slot, BlkTokenInfoTag* info)
{
    SlotTokenInfoPrepare(info);
    return XSlotGetTokenInfo(slot, info);
}

u32 P11TokenGetAppName(char* name, u32* length)
{
    if (const auto hook = P11Hooks().pfnGetAppName) return hook(name, length);
    const BlkProductCfgTag* profile = nullptr;
    if (u32 rc = Profile(&profile)) return rc;
    const u32 need = static_cast<u32>(strnlen(profile->defaultAppName, sizeof profile->defaultAppName)) + 1;
    if (!name) {
        *length = need;
        return 0;
    }
    if (*length < need) {
        *length = need;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    memcpy(name, profile->defaultAppName, need - 1);
    name[need - 1] = 0;
    *length = need;
    return 0;
}

u32 P11TokenGetObjectAppName(const u8* record, u32 length, char* name, u32* nameLength)
{
    if (const auto hook = P11Hooks().pfnGetObjectAppName) return hook(record, length, name, nameLength);
    return P11TokenGetAppName(name, nameLength);
}

u32 P11TokenResolveUser(u32 slot, CK_USER_TYPE userType, u32* kind, char* appName, u32* length)
{
    *kind = 0xFFFFFFFF;
    if (const auto hook = P11Hooks().pfnMapUserType) {
        if (u32 rc = hook(slot, userType, kind, appName, length)) return rc;
    } else {
        if (userType > CKU_USER) return CKR_USER_TYPE_INVALID;
        *kind = static_cast<u32>(userType);
        if (u32 rc = P11TokenGetAppName(appName, length)) return rc;
    }
    if (*kind == 0xFFFFFFFF) return CKR_USER_TYPE_INVALID;
    if (appName && *length > 0 && appName[0] == 0) *length = 0;
    return 0;
}

u32 P11TokenMapUserType(u32 slot, CK_USER_TYPE userType, u32* kind)
{
    char name[64] = {};
    u32 length = sizeof name;
    return P11TokenResolveUser(slot, userType, kind, name, &length);
}

u32 P11TokenOpenApp(u32 slot, const char* appName, u32* appHandle)
{
    BlkTokenInfoTag info;
    if (u32 rc = P11TokenReadInfo(slot, &info)) return rc;
    if (info.tokenType == 1) {
        *appHandle = slot;
        return 0;
    }
    if (info.tokenType != 2) return SLOT_ERR_NOT_SUPPORTED;
    if (!appName || !appName[0]) return CKR_USER_TYPE_INVALID;

    char serial[51] = {};
    memcpy(serial, info.serial, std::min<size_t>(info.serialLen, 50));
    for (BlkP11AppCacheItemTag& item : AppCache()) {
        if (strcmp(item.serial, serial) != 0 || strncmp(item.appName, appName, 32) != 0) continue;
        // A handle gone stale (the token was reinserted) is opened again.
        u8 record[kAppInfoSize] = {};
        const bool fresh = XSlotAppGetInfo(item.handle, record) == 0 &&
                           strncmp(reinterpret_cast<const char*>(record + kAppInfoNameAt), item.appName, 32) == 0;
        if (!fresh) {
            u32 handle = 0;
            if (u32 rc = XSlotAppOpen(slot, appName, &handle)) return rc;
            item.handle = handle;
            item.slot = slot;
            P11TokenCacheAppOpened(slot, handle);
        }
        *appHandle = item.handle;
        return 0;
    }
    BlkP11AppCacheItemTag item{};
    item.slot = slot;
    memcpy(item.serial, serial, sizeof item.serial);
    strncpy(item.appName, appName, 32);
    if (u32 rc = XSlotAppOpen(slot, appName, &item.handle)) return rc;
    AppCache().insert(AppCache().begin(), item);
    P11TokenCacheAppOpened(slot, item.handle);
    *appHandle = item.handle;
    return 0;
}

u32 P11TokenAppName(u32 appHandle, std::string* name)
{
    u8 record[kAppInfoSize] = {};
    if (u32 rc = XSlotAppGetInfo(appHandle, record)) return rc;
    const char* at = reinterpret_cast<const char*>(record + kAppInfoNameAt);
    name->assign(at, strnlen(at, 32));
    return name->empty() ? static_cast<u32>(CKR_DEVICE_ERROR) : 0;
}

u32 P11TokenGetSlotInfo(u32 slot, BlkP11SlotSummaryTag* out)
{
    // Answered from what the last listing found and the bus showed since,
    // without the slot lock: a token that another program holds would keep
    // the caller waiting for its claim, and listing clients (pkcs11-tool -L,
    // p11-kit, NSS) read every slot's information.  An empty slot is an
    // empty reader.
    const BlkProductCfgTag* profile = nullptr;
    if (Profile(&profile)) return CKR_GENERAL_ERROR;
    PadFromText(out->description, sizeof out->description, profile->tokenModel, sizeof profile->tokenModel);
    PadFromText(out->manufacturer, sizeof out->manufacturer, profile->makerShortName,
                sizeof profile->makerShortName);
    out->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    if (P11TokenShowsPresent(slot)) out->flags |= CKF_TOKEN_PRESENT;
    out->hwVersion = out->fwVersion = 0;
    return 0;
}

namespace {

// The user PIN's state from the tries the token reported (none when no
// application is open): a client can tell a PIN that wrong entries have
// worn down, its last try and a locked PIN before it tries again.
CK_FLAGS PinStateFlags(const BlkTokenInfoTag& info)
{
    if (info.userPinMaxTries == 0) return 0;
    if (info.userPinRemaining == 0) return CKF_USER_PIN_LOCKED;
    CK_FLAGS flags = 0;
    if (info.userPinRemaining < info.userPinMaxTries) flags |= CKF_USER_PIN_COUNT_LOW;
    if (info.userPinRemaining == 1) flags |= CKF_USER_PIN_FINAL_TRY;
    return flags;
}

}  // namespace

u32 P11TokenGetTokenInfo(u32 slot, BlkP11TokenSummaryTag* out)
{
    BlkTokenInfoTag info;
    {
        // The slot is held only while the token is read: the first answer
        // on the protected path may look for the display below, which other
        // processes of the token must not wait for.
        SlotHold hold(slot);
        if (hold.rc == kSlotNoDevice || QvIsDeviceGone(hold.rc)) return CKR_TOKEN_NOT_PRESENT;
        if (hold.rc) return hold.rc;
        if (u32 rc = P11TokenReadInfo(slot, &info)) return QvIsDeviceGone(rc) ? CKR_TOKEN_NOT_PRESENT : rc;
    }
    const BlkProductCfgTag* profile = nullptr;
    if (Profile(&profile)) return CKR_GENERAL_ERROR;
    out->flags = info.flags | PinStateFlags(info);
    // A protected path that only a dialog could offer is not claimed where
    // no dialog can come: the client asks for the PIN itself.
    if ((out->flags & kTokenFlagProtectedAuthPath) && !P11TokenCanShowDialogs())
        out->flags &= ~static_cast<CK_FLAGS>(kTokenFlagProtectedAuthPath);
    P11PadText(out->label, sizeof out->label, reinterpret_cast<const char*>(info.label),
               std::min<size_t>(info.labelLen, sizeof info.label));
    PadFromText(out->manufacturer, sizeof out->manufacturer, profile->makerShortName,
                sizeof profile->makerShortName);
    P11PadText(out->serial, sizeof out->serial, reinterpret_cast<const char*>(info.serial),
               std::min<size_t>(info.serialLen, sizeof info.serial));
    out->maxPinLen = static_cast<u8>(std::min<u32>(info.userPinMax, 0xFF));
    out->minPinLen = static_cast<u8>(std::min<u32>(info.userPinMin, 0xFF));
    out->hwVersion = 1;
    out->fwVersion = 1;
    out->totalPublicMemory = info.totalMemory2[0];
    out->freePublicMemory = info.freeMemory2[0];
    out->totalPrivateMemory = info.totalMemory2[1];
    out->freePrivateMemory = info.freeMemory2[1];
    return 0;
}

u32 P11TokenGetLibraryInfo(BlkP11LibrarySummaryTag* out)
{
    const BlkProductCfgTag* profile = nullptr;
    if (Profile(&profile)) return CKR_GENERAL_ERROR;
    out->major = 1;
    out->minor = 2;
    PadFromText(out->manufacturer, sizeof out->manufacturer, profile->makerShortName,
                sizeof profile->makerShortName);
    PadFromText(out->description, sizeof out->description, profile->p11LibraryDescription,
                sizeof profile->p11LibraryDescription);
    return 0;
}

u32 P11TokenLogin(u32 slot, const u8* pin, u8 pinLen, CK_USER_TYPE userType)
{
    u32 kind = 0;
    char appName[64] = {};
    u32 length = sizeof appName;
    if (u32 rc = P11TokenResolveUser(slot, userType, &kind, appName, &length)) return rc;
    u32 app = 0;
    if (u32 rc = P11TokenOpenApp(slot, appName, &app)) return rc;
    const auto login = P11Hooks().pfnLogin;
    if (!login) return kP11HookMissing;
    // Read before the PIN goes: a PIN change of another user taken in, or
    // a login lost to the card, from here on ends this login.
    u32 ends = 0;
    const bool user = kind == 1 && slot <= kP11SlotCount;
    const bool known = user && LoginEndsCount(slot, app, &ends) == 0;
    const u32 rc = login(slot, app, kind, pin, pinLen);
    if (rc == 0 && user) {
        SlotLogin& l = SlotLogins()[slot];
        l.userLogin = true;
        l.endsKnown = known;
        l.app = app;
        l.endsAtLogin = ends;
    }
    return rc;
}

u32 P11TokenSetPin(u32 slot, CK_USER_TYPE userType, const u8* oldPin, u8 oldLen, const u8* newPin, u8 newLen)
{
    SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    u32 kind = 0;
    char appName[64] = {};
    u32 length = sizeof appName;
    if (u32 rc = P11TokenResolveUser(slot, userType, &kind, appName, &length)) return rc;
    u32 app = 0;
    if (u32 rc = P11TokenOpenApp(slot, appName, &app)) return rc;
    const u32 pinType = kind == 1 ? kPinUser : kind == 0 ? kPinSo : 0;
    if (oldLen == 0 && newLen == 0) return XSlotUiChangePin(app, pinType, static_cast<void*>(nullptr));

    u32 minLen = 0, maxLen = 0;
    const BlkProductCfgTag* profile = nullptr;
    if (Profile(&profile) == 0) {
        if (pinType == kPinUser) {
            minLen = profile->userPinMin;
            maxLen = profile->userPinMax;
        } else if (pinType == kPinSo) {
            minLen = profile->soPinMin;
            maxLen = profile->soPinMax;
        }
    }
    if (newLen < minLen || newLen > maxLen) return CKR_PIN_LEN_RANGE;
    return XSlotChangePin(app, pinType, oldPin, static_cast<u32>(oldLen), newPin, static_cast<u32>(newLen));
}

u32 P11TokenInitPin(u32 slot, const u8* soPin, u8 soLen, const u8* newPin, u8 newLen)
{
    SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    return XSlotUnblockPin(slot, soPin, static_cast<u32>(soLen), newPin, static_cast<u32>(newLen));
}

namespace {

// The token driver makes the token with the product's default label and SO
// PIN; the label and SO PIN the caller gave are then put in their place, so
// that the token carries what C_InitToken was told.  The label is cut to the
// product's longest; the SO PIN is changed only when it is not the default,
// so no wrong PIN is ever presented.
u32 ApplyInitRequest(u32 slot, const BlkInitTokenParamTag& param)
{
    const BlkProductCfgTag* profile = nullptr;
    if (u32 rc = Profile(&profile)) return rc;
    if (param.labelLen != kInitTokenNoLength && param.labelLen > 0) {
        const size_t len = std::min<size_t>({param.labelLen, sizeof param.label, profile->labelMax});
        const std::string label(param.label, len);
        if (u32 rc = XSlotChangeLabel(slot, label.c_str())) return rc;
    }
    const BlkCfgValue64& def = profile->defaultSoPin;
    if (param.pinLen == kInitTokenNoLength || param.pinLen == 0) return 0;
    if (param.pinLen == def.length && memcmp(param.pin, def.data, def.length) == 0) return 0;
    char appName[64] = {};
    u32 length = sizeof appName;
    u32 kind = 0, app = 0;
    if (u32 rc = P11TokenResolveUser(slot, CKU_SO, &kind, appName, &length)) return rc;
    if (u32 rc = P11TokenOpenApp(slot, appName, &app)) return rc;
    return XSlotChangePin(app, kPinSo, static_cast<const u8*>(def.data), def.length,
                          static_cast<const u8*>(param.pin), param.pinLen);
}

}  // namespace

u32 P11TokenInitToken(u32 slot, const BlkP11InitTokenRequestTag* request)
{
    SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    const auto make = P11Hooks().pfnMakeInitTokenParam;
    if (!make) return kP11HookMissing;

    // The SO PIN given becomes the token's: one it cannot keep is refused
    // before anything changes.
    const BlkProductCfgTag* profile = nullptr;
    if (u32 rc = Profile(&profile)) return rc;
    if (request->soPin && request->soPinLen &&
        (request->soPinLen < profile->soPinMin || request->soPinLen > profile->soPinMax))
        return CKR_PIN_LEN_RANGE;

    // An initialised token is initialised again only by its SO: the PIN
    // given must be the current SO PIN.
    BlkTokenInfoTag info;
    if (u32 rc = P11TokenReadInfo(slot, &info)) return rc;
    if (info.flags & kTokenFlagInitialized) {
        if (!request->soPin || request->soPinLen == 0) return CKR_PIN_INCORRECT;
        char appName[64] = {};
        u32 length = sizeof appName;
        u32 kind = 0, app = 0;
        if (u32 rc = P11TokenResolveUser(slot, CKU_SO, &kind, appName, &length)) return rc;
        if (u32 rc = P11TokenOpenApp(slot, appName, &app)) return rc;
        if (u32 rc = XSlotVerifyPin(app, kPinSo, request->soPin, static_cast<u32>(request->soPinLen))) return rc;
    }

    BlkInitTokenParamTag param;
    if (u32 rc = make(slot, request, &param)) return rc;
    u32 rc = XSlotInitToken(slot, static_cast<const BlkInitTokenParamTag*>(&param));
    // The token's applications were made anew: cached handles are stale.
    P11AppCacheDropSlot(slot);
    if (rc == 0) rc = ApplyInitRequest(slot, param);
    QvMemSafeClear(&param, sizeof param);
    return rc;
}

u32 P11TokenSetLabel(u32 slot, CK_ULONG flag, const char* label, CK_ULONG capacity)
{
    if (flag != 1 || !label) return CKR_ARGUMENTS_BAD;
    // The label is a C string: it is read up to its terminator or one byte
    // past the capacity, whichever comes first, and the Slot layer gets a
    // bounded copy.
    const size_t len = strnlen(label, capacity);
    if (len == capacity && label[capacity] != 0) return CKR_DATA_LEN_RANGE;
    const std::string copy(label, len);
    SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    return XSlotChangeLabel(slot, copy.c_str());
}

u32 P11TokenGenerateRandom(u32 slot, u8* buffer, u32 length)
{
    SlotHold hold(slot);
    if (hold.rc) return hold.rc;
    return XSlotGenRand(slot, buffer, length);
}

u32 P11TokenUiChangePinIfRequired(u32 slot)
{
    BlkTokenInfoTag info;
    if (u32 rc = P11TokenReadInfo(slot, &info)) return rc;
    if (!(info.flags & CKF_USER_PIN_TO_BE_CHANGED)) return 0;
    // The dialog C_SetPIN opens when given no PINs: on the token's
    // application (the slot itself on a token without applications).
    return P11TokenSetPin(slot, CKU_USER, nullptr, 0, nullptr, 0);
}

void P11GenUuid(char* out, u32 size) { QvGenUuid(out, size); }

u32 P11TokenEndThread(BlkThreadTag* thread)
{
    QvThreadEnd(thread);
    return 0;
}

u32 P11VendorConfigRead(BlkP11VendorConfigTag* record)
{
    const auto hook = P11Hooks().pfnGetVendorConfig;
    if (!hook) return 0;
    record->size = sizeof *record;
    const u32 rc = hook(record);
    if (rc) record->size = 0;
    return rc;
}
