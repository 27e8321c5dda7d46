// The token adapter: every way the provider reaches a token, through the
// library's internal Slot client.  Results are internal codes or CKR_*
// values; the exports map them.  Runs under the global mutex.
#pragma once
#include <string>

#include "p11_types.h"
#include "slot/SlotTokenInfo.h"

// Summaries the information exports copy from; texts blank-padded.
struct BlkP11TokenSummaryTag {
    CK_FLAGS flags;
    char label[32];
    char manufacturer[32];
    char serial[16];
    u8 maxPinLen;
    u8 minPinLen;
    u16 hwVersion;  // major << 8 | minor
    u16 fwVersion;
    CK_ULONG totalPublicMemory, freePublicMemory, totalPrivateMemory, freePrivateMemory;
};
struct BlkP11SlotSummaryTag {
    char description[64];
    char manufacturer[32];
    CK_FLAGS flags;
    u16 hwVersion;
    u16 fwVersion;
};
struct BlkP11LibrarySummaryTag {
    u8 major, minor;
    char manufacturer[32];
    char description[32];
};
struct BlkP11InitTokenRequestTag {
    const u8* soPin;
    u8 soPinLen;
    u8 label[32];  // blank-padded
};

// Copies text into a blank-padded field, cut to the field when longer.
void P11PadText(char* field, size_t fieldLen, const char* text, size_t textLen);

u32 P11TokenInit();
u32 P11TokenFinal();
// Whether a dialog can come in this process: the "pkcs11.dialogs" setting;
// for "auto", an X display named and tokenui an executable file when the
// adapter last started, and an X server answering there when first asked
// here (at most once per process; never at the start).
bool P11TokenCanShowDialogs();
// After fork: the parent's binding and caches are forgotten, without a call
// that would reach the parent's devices, so that the next init binds anew.
void P11TokenForgetAfterFork();
u32 P11TokenRegisterEvents(void (*callback)(u32 slot, u32 event));
u32 P11TokenUnregisterEvents();
// SlotList; the device-event callbacks run inside it, on this thread.  The
// slots with a token are noted for P11TokenGetSlotInfo.
u32 P11TokenListSlots(bool tokenPresent, CK_SLOT_ID* ids, CK_ULONG* count);
// The slots (bit n - 1 for slot n) whose token the Slot layer found gone
// since the last call here, or 0: one call that reads two words of the
// process, no card command and no lock.  Their presence from the last
// listing is withdrawn (P11TokenGetSlotInfo).
u32 P11TokenTakeDepartures();
// Looks at the bus for the slot, at most once a second per slot (a client
// that polls the slot information in a tight loop pays a clock read between
// two looks): true when it looked, with *present what the bus showed.  A
// token of the slot found gone counts among the departures
// (P11TokenTakeDepartures).  No card command, and no wait for a token
// another program holds.
bool P11TokenLookAtBus(u32 slot, u32* present);
// What the look showed, taken in after the departures: a slot the last
// listing found empty shows a token the bus shows there (put back, say)
// until the next listing takes it up.
void P11TokenBusShows(u32 slot, bool present);
// Whether the last listing found a token in the slot that has not gone since.
bool P11TokenListedPresent(u32 slot);
// Whether the slot shows a token: listed, or shown by the bus since.
bool P11TokenShowsPresent(u32 slot);
u32 P11TokenProbeSlot(u32 slot);
// Takes the slot lock and gives it back at once: the lock's result.
u32 P11TokenLockProbe(u32 slot);
void P11AppCacheCloseSlot(u32 slot);
void P11AppCacheDropSlot(u32 slot);

// The slot lock.  The outermost lock of a call also ends the user's login
// (P11SlotLoginEnded) where another user's PIN change was taken in since.
u32 P11SlotLock(u32 slot);
u32 P11SlotUnlock(u32 slot);
// The user's login on the slot ended here (a logout, the last session
// closed): no PIN change of another user is looked for any more.
void P11TokenLoginOver(u32 slot);

// The slot lock around one operation, released on every way out (recursive:
// the exports may hold it already).
class P11SlotHold {
public:
    explicit P11SlotHold(u32 slot) : slot_(slot), rc(P11SlotLock(slot)) {}
    ~P11SlotHold()
    {
        if (rc == 0) P11SlotUnlock(slot_);
    }
    P11SlotHold(const P11SlotHold&) = delete;
    P11SlotHold& operator=(const P11SlotHold&) = delete;

private:
    u32 slot_;

public:
    const u32 rc;
};

u32 P11TokenGetAppName(char* name, u32* length);
// The application an object described by a stored record (or key template)
// goes to: the model hook pfnGetObjectAppName's answer when it has one,
// else the provider's application (P11TokenGetAppName).
u32 P11TokenGetObjectAppName(const u8* record, u32 length, char* name, u32* nameLength);
u32 P11TokenResolveUser(u32 slot, CK_USER_TYPE userType, u32* kind, char* appName, u32* length);
u32 P11TokenMapUserType(u32 slot, CK_USER_TYPE userType, u32* kind);
u32 P11TokenOpenApp(u32 slot, const char* appName, u32* appHandle);
// The name of an open application (a handle P11TokenOpenApp gave, or one a
// token object's handle names).
u32 P11TokenAppName(u32 appHandle, std::string* name);
u32 P11TokenReadInfo(u32 slot, BlkTokenInfoTag* info);

// From the last listing and the bus's last look, without reaching the token.
u32 P11TokenGetSlotInfo(u32 slot, BlkP11SlotSummaryTag* out);
u32 P11TokenGetTokenInfo(u32 slot, BlkP11TokenSummaryTag* out);
u32 P11TokenGetLibraryInfo(BlkP11LibrarySummaryTag* out);

u32 P11TokenLogin(u32 slot, const u8* pin, u8 pinLen, CK_USER_TYPE userType);
u32 P11TokenSetPin(u32 slot, CK_USER_TYPE userType, const u8* oldPin, u8 oldLen, const u8* newPin, u8 newLen);
u32 P11TokenInitPin(u32 slot, const u8* soPin, u8 soLen, const u8* newPin, u8 newLen);
u32 P11TokenInitToken(u32 slot, const BlkP11InitTokenRequestTag* request);
u32 P11TokenSetLabel(u32 slot, CK_ULONG flag, const char* label, CK_ULONG capacity);
u32 P11TokenGenerateRandom(u32 slot, u8* buffer, u32 length);
// When the token says its user PIN must be changed (the token-information
// flag CKF_USER_PIN_TO_BE_CHANGED), the change-PIN dialog for the user PIN
// of the token's application, as C_SetPIN opens it; else 0 at once.
u32 P11TokenUiChangePinIfRequired(u32 slot);
// A fresh UUID text in out (size bytes; empty when size is below 37 or no
// random bytes could be had), for names the provider makes up.
void P11GenUuid(char* out, u32 size);
// Ends a worker thread (QvThreadEnd: asked to stop, waited for, joined);
// always 0.
struct BlkThreadTag;
u32 P11TokenEndThread(BlkThreadTag* thread);
u32 P11VendorConfigRead(BlkP11VendorConfigTag* record);
