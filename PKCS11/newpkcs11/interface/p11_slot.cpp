// Slots, tokens and slot events: the listing and information exports, token
// initialisation, the mechanism exports, and the device-event callback that
// the Slot layer calls from inside a slot listing.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/QvCommon.h"
#include "p11_frame.h"
#include "p11_mech.h"
#include "p11_session.h"
#include "p11_tokcache.h"
#include "p11_token.h"

constexpr u32 kP11EventInserted = 1;
constexpr u32 kP11EventRemoved = 2;
constexpr u32 kP11WaitPollMs = 100;

// The slot's token is gone: its sessions are closed (their handles answer
// CKR_SESSION_HANDLE_INVALID), the login and the PIN kept go with them, and
// nothing read of the token is kept.  The slot is confirmed again only once
// a token is there.  Under the global mutex.
void P11SlotTokenGone(u32 slotId)
{
    BlkP11SlotTag* slot = P11SlotRecord(slotId);
    if (!slot) return;
    P11SlotRelease(slot);
    slot->slotId = slotId;
    P11AppCacheDropSlot(slotId);
    P11TokenCacheDrop(slotId);
}

// The bus looked at for the slot, at most once a second per slot: a token
// pulled closes its sessions and leaves the slot empty, one put back shows
// in it, with no card command and no wait for a token another program holds.
// Under the global mutex.
void P11SlotLookAtBus(u32 slotId)
{
    u32 present = 0;
    if (!P11TokenLookAtBus(slotId, &present)) return;
    P11TakeDepartures();
    P11TokenBusShows(slotId, present != 0);
}

// Runs on the thread that lists the slots, which holds the global mutex
// already (every listing is made under it); taking it again is allowed.
void P11SlotEventCallback(u32 slotId, u32 event)
{
    P11CallLock lock;
    BlkP11SlotTag* slot = P11SlotRecord(slotId);
    if (!slot) return;
    if (event == kP11EventInserted) {
        slot->slotEvent = kP11EventInserted;
    } else if (event == kP11EventRemoved) {
        P11SlotTokenGone(slotId);
        slot->slotEvent = kP11EventRemoved;
    }
}

namespace {

// One pass of C_WaitForSlotEvent: list (the callbacks record what changed),
// then hand out the first pending event.
bool TakeEvent(CK_SLOT_ID* out)
{
    P11CallLock lock;
    if (!P11IsInitialized()) return false;
    CK_ULONG count = kP11SlotCount;
    CK_SLOT_ID ids[kP11SlotCount];
    P11TokenListSlots(true, ids, &count);
    for (CK_SLOT_ID id = 1; id <= kP11SlotCount; ++id) {
        BlkP11SlotTag* slot = P11SlotRecord(id);
        if (slot->slotEvent != 0) {
            slot->slotEvent = 0;
            *out = id;
            return true;
        }
    }
    return false;
}

CK_RV WaitSlotEvent(CK_SLOT_ID* slot, bool blocking)
{
    for (;;) {
        QvOsSleep(kP11WaitPollMs);
        if (!P11IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (TakeEvent(slot)) return CKR_OK;
        if (!P11IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (!blocking) return CKR_NO_EVENT;
    }
}

// PKCS#11 time: YYYYMMDDhhmmss00, no terminator.
void UtcTime(CK_CHAR out[16])
{
    const time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    char text[32];
    snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d00", (t.tm_year + 1900) % 10000, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    memcpy(out, text, 16);
}

}  // namespace

extern "C" {

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    static const char kName[] = "C_GetSlotList";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!pulCount) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    P11CallLock lock;
    if (CK_RV rc = P11SlotsEnsureListed()) return P11MapReturnCode(kName, rc);
    CK_SLOT_ID ids[kP11SlotCount];
    CK_ULONG count = kP11SlotCount;
    if (CK_RV rc = P11TokenListSlots(tokenPresent != CK_FALSE, ids, &count)) return P11MapReturnCode(kName, rc);
    for (CK_ULONG i = 0; i < count; ++i)
        if (BlkP11SlotTag* slot = P11SlotRecord(ids[i])) slot->slotId = ids[i];
    if (pSlotList) {
        if (*pulCount < count) {
            *pulCount = count;
            return P11MapReturnCode(kName, CKR_BUFFER_TOO_SMALL);
        }
        memcpy(pSlotList, ids, count * sizeof ids[0]);
    }
    *pulCount = count;
    return P11MapReturnCode(kName, CKR_OK);
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    static const char kName[] = "C_GetSlotInfo";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!pInfo) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    P11CallLock lock;
    // The slot's token is not reached: the information comes from the
    // listing and the bus, so a token that another program holds answers at
    // once, and a client that only polls this (NSS does) sees a token pulled
    // or put back within about a second.
    if (!P11SlotRecord(slotID)) return P11MapReturnCode(kName, CKR_SLOT_ID_INVALID);
    if (CK_RV rc = P11SlotsEnsureListed()) return P11MapReturnCode(kName, rc);
    P11SlotLookAtBus(static_cast<u32>(slotID));
    BlkP11SlotSummaryTag s;
    if (CK_RV rc = P11TokenGetSlotInfo(static_cast<u32>(slotID), &s)) return P11MapReturnCode(kName, rc);
    memset(pInfo, 0, sizeof *pInfo);
    memcpy(pInfo->slotDescription, s.description, sizeof pInfo->slotDescription);
    memcpy(pInfo->manufacturerID, s.manufacturer, sizeof pInfo->manufacturerID);
    pInfo->flags = s.flags;
    pInfo->hardwareVersion = {static_cast<CK_BYTE>(s.hwVersion >> 8), static_cast<CK_BYTE>(s.hwVersion)};
    pInfo->firmwareVersion = {static_cast<CK_BYTE>(s.fwVersion >> 8), static_cast<CK_BYTE>(s.fwVersion)};
    return P11MapReturnCode(kName, CKR_OK);
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    static const char kName[] = "C_GetTokenInfo";
    if (!pInfo) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    P11CallLock lock;
    BlkP11SlotTag* slot = nullptr;
    if (CK_RV rc = P11SlotGet(slotID, &slot)) return P11MapReturnCode(kName, rc);
    BlkP11TokenSummaryTag t;
    if (CK_RV rc = P11TokenGetTokenInfo(static_cast<u32>(slotID), &t)) return P11MapReturnCode(kName, rc);
    memset(pInfo, ' ', sizeof *pInfo);
    memcpy(pInfo->label, t.label, sizeof pInfo->label);
    memcpy(pInfo->manufacturerID, t.manufacturer, sizeof pInfo->manufacturerID);
    // No model string of its own: the manufacturer's first 16 bytes.
    memcpy(pInfo->model, t.manufacturer, sizeof pInfo->model);
    memcpy(pInfo->serialNumber, t.serial, sizeof pInfo->serialNumber);
    pInfo->flags = t.flags | CKF_RNG | CKF_LOGIN_REQUIRED;
    pInfo->ulMaxSessionCount = 0xFFFF;
    pInfo->ulMaxRwSessionCount = 0xFFFF;
    P11SlotCountSessions(*slot, &pInfo->ulRwSessionCount, &pInfo->ulSessionCount);
    pInfo->ulMaxPinLen = t.maxPinLen;
    pInfo->ulMinPinLen = t.minPinLen;
    pInfo->ulTotalPublicMemory = t.totalPublicMemory;
    pInfo->ulFreePublicMemory = t.freePublicMemory;
    pInfo->ulTotalPrivateMemory = t.totalPrivateMemory;
    pInfo->ulFreePrivateMemory = t.freePrivateMemory;
    pInfo->hardwareVersion = {static_cast<CK_BYTE>(t.hwVersion >> 8), static_cast<CK_BYTE>(t.hwVersion)};
    pInfo->firmwareVersion = {static_cast<CK_BYTE>(t.fwVersion >> 8), static_cast<CK_BYTE>(t.fwVersion)};
    UtcTime(pInfo->utcTime);
    return P11MapReturnCode(kName, CKR_OK);
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR)
{
    static const char kName[] = "C_WaitForSlotEvent";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!pSlot) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    {
        // Tokens present at the first listing are no events; one inserted
        // after it is.
        P11CallLock lock;
        if (CK_RV rc = P11SlotsEnsureListed()) return P11MapReturnCode(kName, rc);
    }
    ++gs_nP11WaitState;
    const CK_RV rc = WaitSlotEvent(pSlot, flags != CKF_DONT_BLOCK);
    --gs_nP11WaitState;
    return P11MapReturnCode(kName, rc);
}

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    static const char kName[] = "C_InitToken";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (ulPinLen > 0xFF || (ulPinLen && !pPin)) return P11MapReturnCode(kName, CKR_PIN_LEN_RANGE);
    P11CallLock lock;
    BlkP11SlotTag* slot = nullptr;
    if (CK_RV rc = P11SlotGet(slotID, &slot)) return P11MapReturnCode(kName, rc);
    // Initialising under this process's own sessions would pull the token
    // from under them.
    if (!slot->sessions.empty()) return P11MapReturnCode(kName, CKR_SESSION_EXISTS);

    BlkP11InitTokenRequestTag request{};
    std::unique_ptr<u8[]> pin;
    if (pPin) {
        pin.reset(new (std::nothrow) u8[ulPinLen + 1]);
        if (!pin) return P11MapReturnCode(kName, CKR_HOST_MEMORY);
        memcpy(pin.get(), pPin, ulPinLen);
        request.soPin = pin.get();
        request.soPinLen = static_cast<u8>(ulPinLen);
    }
    if (pLabel) memcpy(request.label, pLabel, sizeof request.label);
    const CK_RV rc = P11TokenInitToken(static_cast<u32>(slotID), &request);
    if (pin) QvMemSafeClear(pin.get(), static_cast<u32>(ulPinLen + 1));
    return P11MapReturnCode(kName, P11WrongPinTranslate(nullptr, rc));
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    static const char kName[] = "C_GetMechanismList";
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!pulCount) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    P11CallLock lock;
    BlkP11SlotTag* slot = nullptr;
    if (CK_RV rc = P11SlotGet(slotID, &slot)) return P11MapReturnCode(kName, rc);
    // The mechanisms are the token's: a slot without one has none to give.
    if (!slot->confirmed) return P11MapReturnCode(kName, CKR_TOKEN_NOT_PRESENT);
    return P11MapReturnCode(kName, P11MechList(pMechanismList, pulCount));
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    static const char kName[] = "C_GetMechanismInfo";
    if (!pInfo) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    P11CallLock lock;
    BlkP11SlotTag* slot = nullptr;
    if (CK_RV rc = P11SlotGet(slotID, &slot)) return P11MapReturnCode(kName, rc);
    if (!slot->confirmed) return P11MapReturnCode(kName, CKR_TOKEN_NOT_PRESENT);
    return P11MapReturnCode(kName, P11MechInfo(type, pInfo));
}

}  // extern "C"
