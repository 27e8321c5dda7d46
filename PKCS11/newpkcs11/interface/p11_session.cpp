// The slot table, the session records and the session exports: open,
// close, information, login, logout and the two PIN changes.
#include "p11_session.h"

#include <array>
#include <cstring>
#include <new>

#include "common/QvCommon.h"
#include "crypto/QvSymm.h"
#include "p11_frame.h"
#include "p11_tokcache.h"
#include "p11_token.h"
#include "slot/SlotLib.h"

namespace {

// The 33rd record is spare.  Made at the first use, so loading the library
// builds nothing; never destroyed, as C_Finalize from an exit handler still
// reads them (the final empties them).
using SlotRecords = std::array<BlkP11SlotTag, kP11SlotCount + 1>;
SlotRecords& Slots()
{
    static QvNoDestroy<SlotRecords> records;
    return *records;
}

constexpr u32 kCacheAlg = 2;  // two-key 3DES, ECB
constexpr u32 kCacheKeyLen = 16;
constexpr u32 kCacheBlock = 16;
constexpr u32 kPaddingPkcs7 = 5;

void FreeWiped(u8*& p, u32 len)
{
    if (!p) return;
    QvMemSafeClear(p, len);
    delete[] p;
    p = nullptr;
}

void SessionFree(std::unique_ptr<BlkP11SessionTag>& s)
{
    if (!s) return;
    P11SessionObjectsFree(s.get());
    s.reset();
}

}  // namespace

bool BlkP11SessionTag::Busy() const
{
    if (findActive) return true;
    for (bool active : opActive)
        if (active) return true;
    return false;
}

BlkP11SlotTag* P11SlotRecord(CK_SLOT_ID slotId)
{
    if (slotId < 1 || slotId > kP11SlotCount) return nullptr;
    return &Slots()[slotId - 1];
}

CK_RV P11SlotGet(CK_SLOT_ID slotId, BlkP11SlotTag** out)
{
    BlkP11SlotTag* slot = P11SlotRecord(slotId);
    if (!slot) return CKR_SLOT_ID_INVALID;
    if (CK_RV rc = P11SlotsEnsureListed()) return rc;
    // The bus is looked at for the slot (at most once a second): a token
    // pulled is gone before anything is asked of it, and one the bus shows
    // in a slot the last listing found empty, put back say, is taken up by a
    // listing, as C_GetSlotList would.
    const u32 id = static_cast<u32>(slotId);
    P11SlotLookAtBus(id);
    if (!P11TokenListedPresent(id) && P11TokenShowsPresent(id)) {
        CK_ULONG count = kP11SlotCount;
        P11TokenListSlots(true, nullptr, &count);
    }
    if (!slot->confirmed) {
        const u32 probe = P11TokenProbeSlot(static_cast<u32>(slotId));
        if (probe == 0) {
            slot->slotId = slotId;
            slot->confirmed = true;
            slot->slotEvent = 0;
        }
        // Another program holds the token through the whole wait, or the
        // token is refused here (an IPC name it needs is taken): it is there
        // but cannot be used, which the caller learns instead of "no token".
        if (probe == QV_DEV_ERR_BUSY_TIMEOUT || SlotRefusedHere(probe)) return probe;
    }
    *out = slot;
    return CKR_OK;
}

CK_RV P11SlotFindFree(CK_ULONG* index)
{
    for (CK_ULONG i = 0; i < kP11SlotCount; ++i)
        if (Slots()[i].slotId == 0) {
            *index = i;
            return CKR_OK;
        }
    *index = ~CK_ULONG{0};
    return CKR_GENERAL_ERROR;
}

CK_RV P11SessionFind(CK_SESSION_HANDLE handle, BlkP11SlotTag** slotOut, BlkP11SessionTag** sessionOut)
{
    if ((handle & 0xFFFF) == 0 || (handle >> 16) > kP11SlotCount - 1) return CKR_SESSION_HANDLE_INVALID;
    BlkP11SlotTag& slot = Slots()[handle >> 16];
    auto it = slot.sessions.find(handle);
    if (it == slot.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
    if (slotOut) *slotOut = &slot;
    if (sessionOut) *sessionOut = it->second.get();
    return CKR_OK;
}

bool P11SlotHasSessionOfKind(const BlkP11SlotTag& slot, int kind)
{
    for (const auto& entry : slot.sessions) {
        const CK_STATE s = entry.second->state;
        switch (kind) {
        case 1:
            if (s == CKS_RW_SO_FUNCTIONS) return true;
            break;
        case 2:
            if (s == CKS_RO_USER_FUNCTIONS || s == CKS_RW_USER_FUNCTIONS) return true;
            break;
        case 3:
            if (s == CKS_RO_PUBLIC_SESSION || s == CKS_RW_PUBLIC_SESSION) return true;
            break;
        default:
            if (s == CKS_RO_PUBLIC_SESSION || s == CKS_RO_USER_FUNCTIONS) return true;
        }
    }
    return false;
}

void P11SlotLoginKind(const BlkP11SlotTag& slot, bool* user, bool* so)
{
    *user = *so = false;
    for (const auto& entry : slot.sessions) {
        const CK_STATE s = entry.second->state;
        if (s == CKS_RO_USER_FUNCTIONS || s == CKS_RW_USER_FUNCTIONS) {
            *user = true;
            return;
        }
        if (s == CKS_RW_SO_FUNCTIONS) {
            *so = true;
            return;
        }
    }
}

CK_RV P11SessionNewNumber(const BlkP11SlotTag& slot, CK_ULONG* n)
{
    if (slot.sessions.empty()) {
        *n = 1;
        return CKR_OK;
    }
    const CK_ULONG highest = slot.sessions.rbegin()->first & 0xFFFF;
    if (highest < kP11MaxSessionNumber) {
        *n = highest + 1;
        return CKR_OK;
    }
    // The numbers ran up to the top: the lowest free one, below the lowest
    // in use too.  The handles are sorted, so the first gap is the answer.
    CK_ULONG expect = 1;
    for (const auto& entry : slot.sessions) {
        const CK_ULONG number = entry.first & 0xFFFF;
        if (number != expect) break;
        ++expect;
    }
    if (expect > kP11MaxSessionNumber) return CKR_SESSION_COUNT;
    *n = expect;
    return CKR_OK;
}

void P11SlotApplyLogin(BlkP11SlotTag* slot, CK_USER_TYPE type, bool login)
{
    for (auto& entry : slot->sessions) {
        CK_STATE& s = entry.second->state;
        if (type == CKU_USER) {
            if (login) {
                if (s == CKS_RO_PUBLIC_SESSION) s = CKS_RO_USER_FUNCTIONS;
                else if (s == CKS_RW_PUBLIC_SESSION) s = CKS_RW_USER_FUNCTIONS;
            } else {
                if (s == CKS_RW_USER_FUNCTIONS) s = CKS_RW_PUBLIC_SESSION;
                else if (s == CKS_RO_USER_FUNCTIONS) s = CKS_RO_PUBLIC_SESSION;
            }
        } else {
            s = login ? CKS_RW_SO_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
        }
    }
}

void P11SlotLoginEnded(CK_SLOT_ID slotId)
{
    BlkP11SlotTag* slot = P11SlotRecord(slotId);
    if (!slot || !P11SlotHasSessionOfKind(*slot, 2)) return;
    P11SlotApplyLogin(slot, CKU_USER, false);
    P11SlotDropPrivateSessionObjects(slot);
    P11TokenCacheLoggedOut(static_cast<u32>(slotId));
}

void P11SlotCountSessions(const BlkP11SlotTag& slot, CK_ULONG* rw, CK_ULONG* total)
{
    *rw = 0;
    *total = slot.sessions.size();
    for (const auto& entry : slot.sessions) {
        const CK_STATE s = entry.second->state;
        if (s == CKS_RW_PUBLIC_SESSION || s == CKS_RW_USER_FUNCTIONS || s == CKS_RW_SO_FUNCTIONS) ++*rw;
    }
}

CK_RV P11SlotCachePin(BlkP11SlotTag* slot, const u8* pin, CK_ULONG len)
{
    if (len > 48) return CKR_PIN_LEN_RANGE;
    FreeWiped(slot->cachedPin, slot->cachedPinLen);
    slot->cachedPinLen = 0;
    if (!slot->cacheKey) {
        u8* key = new (std::nothrow) u8[kCacheKeyLen];
        if (!key) return CKR_HOST_MEMORY;
        // The key comes from the token's random source, or the host's for a
        // token that gives none; a token that left during the read is gone
        // for the call that read it.
        const u32 got = P11TokenGenerateRandom(static_cast<u32>(slot->slotId), key, kCacheKeyLen);
        if (QvIsDeviceGone(got)) {
            FreeWiped(key, kCacheKeyLen);
            return got;
        }
        if (got != 0) QvGetRand(key, kCacheKeyLen);
        slot->cacheKey = key;
    }
    u8 padded[64];
    u32 paddedLen = sizeof padded;
    CK_RV rc = QvPadding(pin, static_cast<u32>(len), kPaddingPkcs7, kCacheBlock, padded, &paddedLen);
    if (rc == 0) {
        slot->cachedPin = new (std::nothrow) u8[paddedLen];
        u32 outLen = paddedLen;
        if (!slot->cachedPin) rc = CKR_HOST_MEMORY;
        else if ((rc = QvSymmEncEcb(kCacheAlg, slot->cacheKey, padded, paddedLen, slot->cachedPin, &outLen)) != 0)
            FreeWiped(slot->cachedPin, paddedLen);
        else slot->cachedPinLen = outLen;
    }
    QvMemSafeClear(padded, sizeof padded);
    return rc;
}

CK_RV P11SlotCachedPinGet(BlkP11SlotTag* slot, u8 pin[64], CK_ULONG* len)
{
    if (!slot->cachedPin || !slot->cacheKey) return CKR_USER_NOT_LOGGED_IN;
    u8 plain[64];
    u32 plainLen = sizeof plain;
    CK_RV rc = QvSymmDecEcb(kCacheAlg, slot->cacheKey, slot->cachedPin, slot->cachedPinLen, plain, &plainLen);
    if (rc == 0) {
        u32 outLen = 64;
        rc = QvPaddingRemove(plain, plainLen, kPaddingPkcs7, kCacheBlock, pin, &outLen);
        if (rc == 0) *len = outLen;
    }
    QvMemSafeClear(plain, sizeof plain);
    return rc;
}

void P11SlotClearPinCache(BlkP11SlotTag* slot)
{
    FreeWiped(slot->cachedPin, slot->cachedPinLen);
    slot->cachedPinLen = 0;
    FreeWiped(slot->cacheKey, kCacheKeyLen);
}

void P11SlotCloseSession(BlkP11SlotTag* slot, CK_SESSION_HANDLE handle)
{
    auto it = slot->sessions.find(handle);
    if (it == slot->sessions.end()) return;
    SessionFree(it->second);
    slot->sessions.erase(it);
}

void P11SlotCloseAllSessions(BlkP11SlotTag* slot)
{
    for (auto& entry : slot->sessions) SessionFree(entry.second);
    slot->sessions.clear();
}

void P11SlotDropPrivateSessionObjects(BlkP11SlotTag* slot)
{
    for (auto& entry : slot->sessions) P11SessionObjectsDropPrivate(entry.second.get());
}

void P11SlotRelease(BlkP11SlotTag* slot)
{
    P11SlotClearPinCache(slot);
    P11SlotCloseAllSessions(slot);
    *slot = BlkP11SlotTag();
}

void P11SlotSessionsEnded(BlkP11SlotTag* slot)
{
    // No session carries the login any more.
    P11SlotClearPinCache(slot);
    P11TokenCacheLoggedOut(static_cast<u32>(slot->slotId));
    P11TokenLoginOver(static_cast<u32>(slot->slotId));
    P11AppCacheCloseSlot(static_cast<u32>(slot->slotId));
}

void P11SlotsReleaseAll()
{
    for (CK_SLOT_ID id = 1; id <= kP11SlotCount; ++id) P11SlotRelease(&Slots()[id - 1]);
    Slots()[kP11SlotCount] = BlkP11SlotTag();
}

void P11SlotsForget()
{
    // The parent's sessions are not the child's: the records go, the token
    // hears nothing of it.
    for (BlkP11SlotTag& slot : Slots()) P11SlotRelease(&slot);
}

CK_RV P11WrongPinTranslate(BlkP11SessionTag* session, CK_RV rc)
{
    if ((rc & 0xFFFFFFF0UL) != kP11WrongPinBase) return rc;
    if (session) session->deviceError = rc;
    // No try left: the PIN is blocked now.
    return rc == kP11WrongPinBase ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
}

// ---- exports ---------------------------------------------------------------------

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession)
{
    static const char kName[] = "C_OpenSession";
    if (!(flags & CKF_SERIAL_SESSION)) return P11MapReturnCode(kName, CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!phSession) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    P11CallLock lock;
    BlkP11SlotTag* slot = nullptr;
    if (CK_RV rc = P11SlotGet(slotID, &slot)) return P11MapReturnCode(kName, rc);
    // A session needs a token: a slot the Slot layer does not confirm has none.
    if (!slot->confirmed) return P11MapReturnCode(kName, CKR_TOKEN_NOT_PRESENT);
    const bool rw = (flags & CKF_RW_SESSION) != 0;
    if (!rw && P11SlotHasSessionOfKind(*slot, 1)) return P11MapReturnCode(kName, CKR_SESSION_READ_WRITE_SO_EXISTS);

    bool user = false, so = false;
    P11SlotLoginKind(*slot, &user, &so);
    std::unique_ptr<BlkP11SessionTag> session(new (std::nothrow) BlkP11SessionTag());
    if (!session) return P11MapReturnCode(kName, CKR_HOST_MEMORY);
    session->state = user ? (rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS)
                          : so ? CKS_RW_SO_FUNCTIONS : rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    session->application = pApplication;
    session->notify = Notify;
    CK_ULONG n = 0;
    if (CK_RV rc = P11SessionNewNumber(*slot, &n)) return P11MapReturnCode(kName, rc);
    session->flags = flags;
    session->slot = slot;
    session->handle = P11SessionHandle(slotID, n);
    const CK_SESSION_HANDLE handle = session->handle;
    try {
        slot->sessions.emplace(handle, std::move(session));
    } catch (const std::bad_alloc&) {
        return P11MapReturnCode(kName, CKR_HOST_MEMORY);
    }
    *phSession = handle;
    return P11MapReturnCode(kName, CKR_OK);
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    static const char kName[] = "C_CloseSession";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    P11CallLock lock;
    BlkP11SlotTag* slot = nullptr;
    if (CK_RV rc = P11SessionFind(hSession, &slot, nullptr)) return P11MapReturnCode(kName, rc);
    P11SlotCloseSession(slot, hSession);
    if (slot->sessions.empty()) P11SlotSessionsEnded(slot);
    return P11MapReturnCode(kName, CKR_OK);
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    static const char kName[] = "C_CloseAllSessions";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (slotID == 0) return P11MapReturnCode(kName, CKR_SLOT_ID_INVALID);
    P11CallLock lock;
    BlkP11SlotTag* slot = nullptr;
    if (CK_RV rc = P11SlotGet(slotID, &slot)) return P11MapReturnCode(kName, rc);
    P11SlotCloseAllSessions(slot);
    P11SlotSessionsEnded(slot);
    return P11MapReturnCode(kName, CKR_OK);
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    static const char kName[] = "C_GetSessionInfo";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!pInfo) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    // The session's own record is all this call reads: the global mutex
    // orders it with the process's other calls, and no other process can
    // change it, so the slot's cross-process lock is not taken.  (A login
    // that another user's PIN change ended shows from the session's next
    // call that uses the token on.)
    P11CallLock lock;
    BlkP11SlotTag* slot = nullptr;
    BlkP11SessionTag* session = nullptr;
    if (CK_RV rc = P11SessionFind(hSession, &slot, &session)) return P11MapReturnCode(kName, rc);
    pInfo->slotID = slot->slotId;
    pInfo->state = session->state;
    pInfo->flags = session->flags;
    pInfo->ulDeviceError = session->deviceError;
    return P11MapReturnCode(kName, CKR_OK);
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    static const char kName[] = "C_Login";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (ulPinLen > kP11MaxPinLen) return P11MapReturnCode(kName, CKR_PIN_LEN_RANGE);
    P11CallLock lock;
    BlkP11SlotTag* slot = nullptr;
    BlkP11SessionTag* session = nullptr;
    if (CK_RV rc = P11SessionFind(hSession, &slot, &session)) return P11MapReturnCode(kName, rc);
    CK_USER_TYPE type = userType;
    if (type > CKU_USER) {
        u32 kind = 0;
        if (CK_RV rc = P11TokenMapUserType(static_cast<u32>(slot->slotId), userType, &kind))
            return P11MapReturnCode(kName, rc);
        type = kind == 0 ? CKU_SO : CKU_USER;
    }
    if (session->Busy()) return P11MapReturnCode(kName, CKR_FUNCTION_FAILED);
    {
        // A login another user's PIN change ended is over before the
        // states are asked: a login with the new PIN is taken.
        P11SlotHold look(static_cast<u32>(slot->slotId));
    }
    if (type == CKU_USER) {
        if (P11SlotHasSessionOfKind(*slot, 2)) return P11MapReturnCode(kName, CKR_USER_ALREADY_LOGGED_IN);
        if (P11SlotHasSessionOfKind(*slot, 1)) return P11MapReturnCode(kName, CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    } else {
        if (P11SlotHasSessionOfKind(*slot, 2)) return P11MapReturnCode(kName, CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
        if (P11SlotHasSessionOfKind(*slot, 1)) return P11MapReturnCode(kName, CKR_USER_ALREADY_LOGGED_IN);
        if (P11SlotHasSessionOfKind(*slot, 0)) return P11MapReturnCode(kName, CKR_SESSION_READ_ONLY_EXISTS);
    }
    CK_RV rc = P11TokenLogin(static_cast<u32>(slot->slotId), pPin, static_cast<u8>(ulPinLen), type);
    // The SO PIN is kept for C_InitPIN: a login whose PIN could not be kept
    // (no memory, the token gone while its key was read) is refused as the
    // keeping failed, and shows in no session.
    if (rc == CKR_OK && type == CKU_SO && pPin) rc = P11SlotCachePin(slot, pPin, ulPinLen);
    if (rc == CKR_OK) {
        slot->loginUserType = type;
        P11SlotApplyLogin(slot, type, true);
    }
    return P11MapReturnCode(kName, P11WrongPinTranslate(session, rc));
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    static const char kName[] = "C_Logout";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    P11CallLock lock;
    if (CK_RV rc = lock.LockSessionSlot(hSession)) return P11MapReturnCode(kName, rc);
    BlkP11SlotTag* slot = nullptr;
    BlkP11SessionTag* session = nullptr;
    if (CK_RV rc = P11SessionFind(hSession, &slot, &session)) return P11MapReturnCode(kName, rc);
    if (session->Busy()) return P11MapReturnCode(kName, CKR_FUNCTION_FAILED);
    if (P11SlotHasSessionOfKind(*slot, 3)) return P11MapReturnCode(kName, CKR_USER_NOT_LOGGED_IN);
    // The token keeps its authentication state: nothing is sent to it.
    P11SlotClearPinCache(slot);
    P11SlotApplyLogin(slot, slot->loginUserType, false);
    P11SlotDropPrivateSessionObjects(slot);
    P11TokenCacheLoggedOut(static_cast<u32>(slot->slotId));
    P11TokenLoginOver(static_cast<u32>(slot->slotId));
    return P11MapReturnCode(kName, CKR_OK);
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    static const char kName[] = "C_InitPIN";
    if (!pPin || ulPinLen < 1 || ulPinLen > kP11MaxPinLen) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    P11CallLock lock;
    if (CK_RV rc = lock.LockSessionSlot(hSession)) return P11MapReturnCode(kName, rc);
    BlkP11SlotTag* slot = nullptr;
    BlkP11SessionTag* session = nullptr;
    if (CK_RV rc = P11SessionFind(hSession, &slot, &session)) return P11MapReturnCode(kName, rc);
    if (session->state != CKS_RW_SO_FUNCTIONS) return P11MapReturnCode(kName, CKR_USER_NOT_LOGGED_IN);
    if (slot->loginUserType != CKU_SO) return P11MapReturnCode(kName, CKR_USER_TYPE_INVALID);
    u8 soPin[64];
    CK_ULONG soLen = 0;
    CK_RV rc = P11SlotCachedPinGet(slot, soPin, &soLen);
    if (rc == CKR_OK)
        rc = P11TokenInitPin(static_cast<u32>(slot->slotId), soPin, static_cast<u8>(soLen), pPin,
                             static_cast<u8>(ulPinLen));
    QvMemSafeClear(soPin, sizeof soPin);
    return P11MapReturnCode(kName, P11WrongPinTranslate(session, rc));
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
               CK_ULONG ulNewLen)
{
    static const char kName[] = "C_SetPIN";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    P11CallLock lock;
    if (CK_RV rc = lock.LockSessionSlot(hSession)) return P11MapReturnCode(kName, rc);
    BlkP11SlotTag* slot = nullptr;
    BlkP11SessionTag* session = nullptr;
    if (CK_RV rc = P11SessionFind(hSession, &slot, &session)) return P11MapReturnCode(kName, rc);
    const CK_STATE state = session->state;
    if (state != CKS_RW_PUBLIC_SESSION && state != CKS_RW_USER_FUNCTIONS && state != CKS_RW_SO_FUNCTIONS)
        return P11MapReturnCode(kName, CKR_SESSION_READ_ONLY);
    const CK_USER_TYPE type = state == CKS_RW_PUBLIC_SESSION ? CKU_USER : slot->loginUserType;
    if (ulOldLen > kP11MaxPinLen || ulNewLen > kP11MaxPinLen) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    if ((ulOldLen && !pOldPin) || (ulNewLen && !pNewPin)) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    const CK_RV rc = P11TokenSetPin(static_cast<u32>(slot->slotId), type, pOldPin, static_cast<u8>(ulOldLen),
                                    pNewPin, static_cast<u8>(ulNewLen));
    return P11MapReturnCode(kName, P11WrongPinTranslate(session, rc));
}

}  // extern "C"
