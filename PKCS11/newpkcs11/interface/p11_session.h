// The slot table and the sessions: per slot its open sessions, login state,
// cached SO PIN and pending slot event; per session its flags, state and the
// work in progress.  Every function here runs under the global mutex.
#pragma once
#include <map>
#include <memory>
#include <vector>

#include "p11_attr.h"
#include "p11_types.h"

constexpr u32 kP11SlotCount = 32;
constexpr CK_ULONG kP11MaxSessionNumber = 0xFFFE;
constexpr CK_ULONG kP11MaxPinLen = 32;

struct BlkP11SlotTag;
struct BlkP11OpCtxTag;
// Frees a session's operation contexts (p11_ops.cpp).
struct P11OpContextsDeleter {
    void operator()(BlkP11OpCtxTag* contexts) const;
};

struct P11HeldKeys;
// Frees the token keys a session's operations keep (p11_keyref.cpp).
struct P11HeldKeysDeleter {
    void operator()(P11HeldKeys* held) const;
};

// Operation kinds whose context a session keeps (the crypto entry points
// fill them as they land).
enum P11OpKind { kP11OpEncrypt, kP11OpDecrypt, kP11OpDigest, kP11OpSign, kP11OpVerify, kP11OpSignRecover,
                 kP11OpVerifyRecover, kP11OpKinds };

struct BlkP11SessionTag {
    CK_SESSION_HANDLE handle = 0;
    CK_FLAGS flags = 0;
    CK_STATE state = CKS_RO_PUBLIC_SESSION;
    CK_ULONG deviceError = 0;  // last wrong-PIN status (0xE06163Cx), reported as ulDeviceError
    void* application = nullptr;
    CK_NOTIFY notify = nullptr;  // kept, never called
    BlkP11SlotTag* slot = nullptr;
    bool findActive = false;
    std::vector<CK_OBJECT_HANDLE> findHandles;  // the snapshot of an active search
    size_t findPos = 0;
    bool opActive[kP11OpKinds] = {};
    // Session objects by object number (ascending), owned by the object store.
    std::map<CK_ULONG, std::unique_ptr<BlkP11AttrListTag>> objects;
    // One context per operation kind, in P11OpKind order; made on first use.
    std::unique_ptr<BlkP11OpCtxTag[], P11OpContextsDeleter> ops;
    // The token keys read at an operation's init for its later parts; made
    // on first use, each wiped when its operation ends.
    std::unique_ptr<P11HeldKeys, P11HeldKeysDeleter> heldKeys;

    bool Busy() const;
};

struct BlkP11SlotTag {
    CK_SLOT_ID slotId = 0;  // 0: record not in use
    CK_USER_TYPE loginUserType = CKU_SO;  // of the last successful C_Login; kept at logout
    u8* cachedPin = nullptr;              // SO PIN ciphertext after an SO login
    u32 cachedPinLen = 0;
    u8* cacheKey = nullptr;  // 16-byte key of the cache
    std::map<CK_SESSION_HANDLE, std::unique_ptr<BlkP11SessionTag>> sessions;  // ascending handles
    CK_ULONG slotEvent = 0;  // 0 none, 1 inserted, 2 removed
    bool confirmed = false;
};

// Session handle of number n on slot s: (s − 1) << 16 | n.
constexpr CK_SESSION_HANDLE P11SessionHandle(CK_SLOT_ID slot, CK_ULONG n) { return ((slot - 1) << 16) | n; }

// The record of slot id 1..32, or null.
BlkP11SlotTag* P11SlotRecord(CK_SLOT_ID slotId);
// CKR_SLOT_ID_INVALID outside 1..32; looks at the bus for the slot
// (P11SlotLookAtBus), lists the slots when the bus shows a token in a slot
// the last listing found empty, and confirms the slot with the Slot layer
// the first time (an unconfirmed slot is still returned).
CK_RV P11SlotGet(CK_SLOT_ID slotId, BlkP11SlotTag** out);
// Looks at the bus for the slot, at most once a second per slot
// (p11_slot.cpp): a token pulled is taken in as gone (its sessions closed),
// one put back shows in the slot information until a listing takes it up.
void P11SlotLookAtBus(u32 slotId);
// The index (slot id − 1) of the first of the 32 records not in use (slot
// id 0); all ones and CKR_GENERAL_ERROR when every one is.
CK_RV P11SlotFindFree(CK_ULONG* index);
CK_RV P11SessionFind(CK_SESSION_HANDLE handle, BlkP11SlotTag** slot, BlkP11SessionTag** session);

// kind 1: an SO session; 2: a user session (state 1 or 3); 3: a public one
// (0 or 2); other: a read-only one (0 or 1).
bool P11SlotHasSessionOfKind(const BlkP11SlotTag& slot, int kind);
void P11SlotLoginKind(const BlkP11SlotTag& slot, bool* user, bool* so);
CK_RV P11SessionNewNumber(const BlkP11SlotTag& slot, CK_ULONG* n);
void P11SlotApplyLogin(BlkP11SlotTag* slot, CK_USER_TYPE type, bool login);
// Another user changed the PIN: the user's sessions of the slot are logged
// out here, as by C_Logout (the token's driver dropped the PIN it kept).
void P11SlotLoginEnded(CK_SLOT_ID slotId);
void P11SlotCountSessions(const BlkP11SlotTag& slot, CK_ULONG* rw, CK_ULONG* total);

// The SO PIN kept for C_InitPIN, enciphered under a key of the slot's made
// at the first keeping from the token's random source (the host's for a
// token without one); a token gone during that read gives its code.
CK_RV P11SlotCachePin(BlkP11SlotTag* slot, const u8* pin, CK_ULONG len);
CK_RV P11SlotCachedPinGet(BlkP11SlotTag* slot, u8 pin[64], CK_ULONG* len);
void P11SlotClearPinCache(BlkP11SlotTag* slot);

void P11SlotCloseSession(BlkP11SlotTag* slot, CK_SESSION_HANDLE handle);
void P11SlotCloseAllSessions(BlkP11SlotTag* slot);
void P11SlotDropPrivateSessionObjects(BlkP11SlotTag* slot);
// Wipes the PIN cache, frees every session and zeroes the record.
void P11SlotRelease(BlkP11SlotTag* slot);
// The steps after a slot's last session went: the adapter's release, the PIN
// cache, the slot's cached applications.
void P11SlotSessionsEnded(BlkP11SlotTag* slot);
// Every record released (C_Finalize) or, after fork, forgotten without a word
// to the token.
void P11SlotsReleaseAll();
void P11SlotsForget();

// A wrong PIN (card status 63Cx) is kept in the session's device error word
// and becomes CKR_PIN_INCORRECT, or CKR_PIN_LOCKED when no try is left.
CK_RV P11WrongPinTranslate(BlkP11SessionTag* session, CK_RV rc);

// Session objects are the object store's (p11_object.cpp).
void P11SessionObjectsFree(BlkP11SessionTag* session);
void P11SessionObjectsDropPrivate(BlkP11SessionTag* session);
