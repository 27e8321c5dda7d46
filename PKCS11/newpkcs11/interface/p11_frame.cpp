// The call frame: function list, initialisation and finalisation, the global
// mutex and per-call locks, the result mapping, C_GetInfo, C_SetTokenInfo
// and the functions the provider does not support.
#include "p11_frame.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "common/QvCommon.h"
#include "p11_hooks.h"
#include "p11_session.h"
#include "p11_token.h"

std::atomic<int> gs_nP11WaitState{0};

namespace {

// Made at load, so that concurrent C_Initialize calls serialise on it: one
// starts the provider, the others find it started.
alignas(std::recursive_mutex) unsigned char gs_mutexStorage[sizeof(std::recursive_mutex)];
std::recursive_mutex* gs_hP11Mutex = new (gs_mutexStorage) std::recursive_mutex();

std::atomic<bool> gs_bP11Initialized{false};
// Whether the slots were listed since C_Initialize (under the global mutex).
bool gs_bP11SlotsListed = false;
// How deep the holder of the global mutex holds it through P11CallLock
// (only the holder changes it).
u32 gs_u32P11CallDepth = 0;

// After fork the child starts afresh: the parent's sessions are dropped
// without a word to the token, and the next C_Initialize binds anew.
void BeforeFork() { gs_hP11Mutex->lock(); }
void AfterForkParent() { gs_hP11Mutex->unlock(); }
void AfterForkChild()
{
    gs_hP11Mutex = new (gs_mutexStorage) std::recursive_mutex();
    gs_bP11Initialized = false;
    gs_bP11SlotsListed = false;
    gs_u32P11CallDepth = 0;
    gs_nP11WaitState = 0;
    P11SlotsForget();
    P11TokenForgetAfterFork();
}
struct ForkHandlers {
    ForkHandlers() { pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild); }
} gs_forkHandlers;

// Every CK_RV of v2.20 from CKR_OK to CKR_MUTEX_NOT_LOCKED, and the vendor
// values the provider passes on.
const CK_RV kPassUnchanged[] = {
    0x00,  0x01,  0x02,  0x03,  0x05,  0x06,  0x07,  0x08,  0x09,  0x0A,  0x10,  0x11,  0x12,  0x13,
    0x20,  0x21,  0x30,  0x31,  0x32,  0x40,  0x41,  0x50,  0x51,  0x54,  0x60,  0x62,  0x63,  0x64,
    0x65,  0x66,  0x67,  0x68,  0x69,  0x6A,  0x70,  0x71,  0x82,  0x90,  0x91,  0xA0,  0xA1,  0xA2,
    0xA3,  0xA4,  0xB0,  0xB1,  0xB3,  0xB4,  0xB5,  0xB6,  0xB7,  0xB8,  0xC0,  0xC1,  0xD0,  0xD1,
    0xE0,  0xE1,  0xE2,  0xF0,  0xF1,  0xF2,  0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x110, 0x112,
    0x113, 0x114, 0x115, 0x120, 0x121, 0x130, 0x150, 0x160, 0x170, 0x180, 0x190, 0x191, 0x1A0, 0x1A1,
    0x80000000, 0x80000001, 0x80601C00,
};

struct CodeMapping {
    CK_RV internal;
    CK_RV result;
};
const CodeMapping kTranslated[] = {
    {QV_ERR_NO_MEMORY, CKR_HOST_MEMORY},         {QV_DEV_ERR_NO_MEMORY, CKR_HOST_MEMORY},
    {QV_ERR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL},    {QV_APDU_ERR_SMALL, CKR_BUFFER_TOO_SMALL},
    {QV_ERR_NO_TOKEN, CKR_TOKEN_NOT_PRESENT},   {QV_DEV_ERR_BAD_SLOT, CKR_SLOT_ID_INVALID},
    {SLOT_ERR_NO_TOKEN, CKR_SLOT_ID_INVALID},     {SLOT_ERR_CANCELLED, CKR_CANCEL},
    {SLOT_ERR_NO_LOGIN, CKR_USER_NOT_LOGGED_IN},  {QV_SW_NOT_VERIFIED, CKR_USER_NOT_LOGGED_IN},
    {SLOT_ERR_SIGNATURE, CKR_SIGNATURE_INVALID},   {QV_ERR_SIGNATURE, CKR_SIGNATURE_INVALID},   {SLOT_ERR_PIN_LOCKED, CKR_PIN_LOCKED},
    {QV_SW_BLOCKED, CKR_PIN_LOCKED},          {SLOT_ERR_NO_FREE, CKR_DEVICE_MEMORY},
    {kP11KeyUseRefused, CKR_P11_KEY_USE_REFUSED},     {SLOT_ERR_ONE_KEY_PAIR, CKR_TEMPLATE_INCONSISTENT},
    // The device has gone (removed before the next listing closes its
    // sessions, or during the exchange): the caller learns the token went,
    // not a vendor number.
    {QV_DEV_ERR_NOT_OPEN, CKR_DEVICE_REMOVED},  {QV_DEV_ERR_GONE, CKR_DEVICE_REMOVED},
    // A handle whose object went meanwhile (with its key pair, from another
    // session or process): the handle no longer names anything.
    {SLOT_ERR_NOT_FOUND, CKR_OBJECT_HANDLE_INVALID},
    // An answer of the wrong shape or cut short is the device's fault, as
    // any other status word below.
    {QV_APDU_ERR_ANSWER, CKR_DEVICE_ERROR},     {SLOT_ERR_SHORT_READ, CKR_DEVICE_ERROR},
    // A dialog that could not come (tokenui missing, its display gone, no
    // semaphore set to be had for its channel): the function failed, in
    // PKCS#11's own words.
    {SLOT_ERR_UI_FAILED, CKR_FUNCTION_FAILED},
    // A named IPC object of the user that could not be had (a token refused
    // because an entry of the wrong kind holds its device lock's or its
    // cache's name): the function failed, as the first listing says when
    // the slot table's name is taken.
    {QV_ERR_IPC_CREATE, CKR_FUNCTION_FAILED},
    // A write the other users of the machine could not hear of (no news
    // file to be had in the news directory): refused before it began.
    {SLOT_ERR_NO_NEWS, CKR_FUNCTION_FAILED},
};

}  // namespace

void P11GlobalMutexAcquire() { gs_hP11Mutex->lock(); }
void P11GlobalMutexRelease() { gs_hP11Mutex->unlock(); }

bool P11IsInitialized() { return gs_bP11Initialized.load(); }

// The slot-event callback and the departures (p11_slot.cpp).
void P11SlotEventCallback(u32 slotId, u32 event);
void P11SlotTokenGone(u32 slotId);

// Before the first listing no token of this process can have gone.
void P11TakeDepartures()
{
    if (!gs_bP11SlotsListed || !gs_bP11Initialized) return;
    u32 gone = P11TokenTakeDepartures();
    for (u32 slot = 1; gone != 0; ++slot, gone >>= 1)
        if (gone & 1) P11SlotTokenGone(slot);
}

P11CallLock::P11CallLock()
{
    P11GlobalMutexAcquire();
    if (gs_u32P11CallDepth++ == 0) P11TakeDepartures();
}

P11CallLock::~P11CallLock()
{
    if (lockedSlot_) P11SlotUnlock(lockedSlot_);
    --gs_u32P11CallDepth;
    P11GlobalMutexRelease();
}

CK_RV P11CallLock::LockSessionSlot(CK_SESSION_HANDLE session)
{
    BlkP11SlotTag* slot = nullptr;
    if (CK_RV rc = P11SessionFind(session, &slot, nullptr)) return rc;
    const u32 id = static_cast<u32>(slot->slotId);
    if (CK_RV rc = P11SlotLock(id)) return rc;
    lockedSlot_ = id;
    return CKR_OK;
}

void P11TracePoint(const char*, u32) {}
void P11TracePoint(const char*, u32, CK_MECHANISM_TYPE) {}
CK_RV P11TraceResult(CK_RV code) { return code; }

namespace {

CK_RV MapCode(const char* name, CK_RV code)
{
    if (const auto hook = P11Hooks().pfnMapReturnCode) {
        CK_RV out = CKR_P11_VENDOR_GENERIC;
        if (hook(name, code, &out) == 1) return out;
    }
    for (CK_RV pass : kPassUnchanged)
        if (code == pass) return code;
    for (const CodeMapping& m : kTranslated)
        if (code == m.internal) return m.result;
    const CK_RV high = code >> 16;
    // Whatever else the token or its link answered (a status word the table
    // above does not name, a malformed or refused exchange, a busy token
    // past its wait): PKCS#11's meaning is a device error; the exact code
    // stays in the session's ulDeviceError where a PIN call recorded it.
    if (code <= 0xFFFFFFFFu && (QvIsCardStatus(static_cast<QvErrorCode>(code)) ||
                                QvIsDeviceLayerCode(static_cast<QvErrorCode>(code))))
        return CKR_DEVICE_ERROR;
    if (high == 0xE060 || high == 0x6060) return CKR_P11_VENDOR_GENERIC | (code & 0xFFFF);
    return code;
}

}  // namespace

// Every export's result leaves through here.
CK_RV P11MapReturnCode(const char* name, CK_RV code) { return P11TraceResult(MapCode(name, code)); }

namespace {

// Binds the Slot layer and reads the vendor numbers.  The slots are not
// listed here: a listing opens every token (device information, the default
// application), and most programs that initialise the provider never use
// one (p11-kit's proxy initialises every module in every GnuTLS program).
// The first call that needs the slots lists them (P11SlotsEnsureListed).
CK_RV SlotsInit()
{
    for (CK_SLOT_ID id = 1; id <= kP11SlotCount; ++id) *P11SlotRecord(id) = BlkP11SlotTag();
    gs_bP11SlotsListed = false;
    if (P11TokenInit() != 0) return CKR_GENERAL_ERROR;
    BlkP11VendorConfigTag record;
    memset(&record, 0, sizeof record);
    if (P11VendorConfigRead(&record) != 0) return CKR_GENERAL_ERROR;
    P11VendorNumbersApply(record);
    return CKR_OK;
}

// What the caller of the first listing learns when it failed: the device's
// fault where the device layer or the card says so, else the function's.
CK_RV FirstListingFailure(u32 rc)
{
    if (rc == QV_ERR_NO_MEMORY || rc == QV_DEV_ERR_NO_MEMORY) return CKR_HOST_MEMORY;
    if (QvIsDeviceLayerCode(rc) || QvIsCardStatus(rc)) return CKR_DEVICE_ERROR;
    return CKR_FUNCTION_FAILED;
}

void SlotEventCallbackThunk(u32 slot, u32 event);

}  // namespace

namespace {
void SlotEventCallbackThunk(u32 slot, u32 event) { P11SlotEventCallback(slot, event); }
}  // namespace

CK_RV P11SlotsEnsureListed()
{
    // Before C_Initialize (C_SetTokenInfo does not test it) and after
    // C_Finalize there is no Slot layer to list: the caller's own Slot call
    // reports that.
    if (gs_bP11SlotsListed || !gs_bP11Initialized) return CKR_OK;
    CK_SLOT_ID ids[kP11SlotCount];
    CK_ULONG count = kP11SlotCount;
    // A failure lists nothing and is tried again by the next call.
    if (const u32 rc = P11TokenListSlots(false, ids, &count)) return FirstListingFailure(rc);
    for (CK_ULONG i = 0; i < count && i < kP11SlotCount; ++i)
        if (BlkP11SlotTag* slot = P11SlotRecord(ids[i])) slot->slotId = ids[i];
    // Registered after the first listing: the tokens it found were there
    // before the application looked, and are no slot events.
    P11TokenRegisterEvents(SlotEventCallbackThunk);
    gs_bP11SlotsListed = true;
    return CKR_OK;
}

extern "C" {

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    static CK_FUNCTION_LIST gs_blkP11FunctionList = {
        {2, 20},
#define P11_LIST_ENTRY(name) name,
        P11_FUNCTIONS(P11_LIST_ENTRY)
#undef P11_LIST_ENTRY
    };
    if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &gs_blkP11FunctionList;
    return CKR_OK;
}

CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    static const char kName[] = "C_Initialize";
    P11TracePoint(__FILE__, __LINE__);
    P11CallLock lock;
    if (gs_bP11Initialized) return P11MapReturnCode(kName, CKR_CRYPTOKI_ALREADY_INITIALIZED);
    if (pInitArgs) {
        const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
        if (args->pReserved) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
        const int given = !!args->CreateMutex + !!args->DestroyMutex + !!args->LockMutex + !!args->UnlockMutex;
        if (given != 0 && given != 4) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
        // The callbacks are never called: the provider locks with its own.
        // CKF_LIBRARY_CANT_CREATE_OS_THREADS is accepted: the provider starts
        // no thread of its own to serve calls.  GnuTLS and p11-kit always pass
        // it; only libusb's own event thread remains on the real-USB road.
    }
    if (SlotsInit() != CKR_OK) {
        P11TokenFinal();
        return P11MapReturnCode(kName, CKR_FUNCTION_FAILED);
    }
    gs_bP11Initialized = true;
    return P11MapReturnCode(kName, CKR_OK);
}

CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    static const char kName[] = "C_Finalize";
    P11TracePoint(__FILE__, __LINE__);
    {
        P11CallLock lock;
        if (!gs_bP11Initialized) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
        if (pReserved) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
        gs_bP11Initialized = false;
        gs_bP11SlotsListed = false;
        P11TokenFinal();
        P11SlotsReleaseAll();
    }
    // A waiter sees the flag at its next poll (within about 100 ms) and
    // leaves; it is given 5 s.
    for (int i = 0; i < 100 && gs_nP11WaitState != 0; ++i) QvOsSleep(50);
    return P11MapReturnCode(kName, CKR_OK);
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    static const char kName[] = "C_GetInfo";
    P11TracePoint(__FILE__, __LINE__);
    if (!pInfo) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    P11CallLock lock;
    BlkP11LibrarySummaryTag lib;
    if (CK_RV rc = P11TokenGetLibraryInfo(&lib)) return P11MapReturnCode(kName, rc);
    memset(pInfo, 0, sizeof *pInfo);
    pInfo->cryptokiVersion = {2, 20};
    memcpy(pInfo->manufacturerID, lib.manufacturer, sizeof pInfo->manufacturerID);
    pInfo->flags = 0;
    memcpy(pInfo->libraryDescription, lib.description, sizeof pInfo->libraryDescription);
    pInfo->libraryVersion = {lib.major, lib.minor};
    return P11MapReturnCode(kName, CKR_OK);
}

__attribute__((visibility("default"))) CK_RV C_SetTokenInfo(CK_SLOT_ID slotID, CK_ULONG type, CK_VOID_PTR pValue,
                                                             CK_ULONG ulValueLen)
{
    static const char kName[] = "C_SetTokenInfo";
    P11TracePoint(__FILE__, __LINE__);
    P11CallLock lock;
    BlkP11SlotTag* slot = nullptr;
    if (CK_RV rc = P11SlotGet(slotID, &slot)) return P11MapReturnCode(kName, rc);
    const CK_RV rc = P11TokenSetLabel(static_cast<u32>(slotID), type, static_cast<const char*>(pValue), ulValueLen);
    return P11MapReturnCode(kName, rc);
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }
CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }
CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return P11MapReturnCode("C_DigestEncryptUpdate", CKR_FUNCTION_NOT_SUPPORTED);
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return P11MapReturnCode("C_DecryptDigestUpdate", CKR_FUNCTION_NOT_SUPPORTED);
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return P11MapReturnCode("C_SignEncryptUpdate", CKR_FUNCTION_NOT_SUPPORTED);
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return P11MapReturnCode("C_DecryptVerifyUpdate", CKR_FUNCTION_NOT_SUPPORTED);
}

}  // extern "C"
