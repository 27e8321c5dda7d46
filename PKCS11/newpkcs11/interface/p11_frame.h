// The call frame every C_* export shares: the function list, the provider's
// initialised state, the global mutex with the per-call slot lock, and the
// one translation of internal results into CK_RV.
#pragma once
#include <atomic>

#include "p11_types.h"

// The 68 functions of the v2.20 CK_FUNCTION_LIST, in its order.  The function
// list is generated from this table, and so is its test.
#define P11_FUNCTIONS(X)                                                                                          \
    X(C_Initialize) X(C_Finalize) X(C_GetInfo) X(C_GetFunctionList) X(C_GetSlotList) X(C_GetSlotInfo)            \
    X(C_GetTokenInfo) X(C_GetMechanismList) X(C_GetMechanismInfo) X(C_InitToken) X(C_InitPIN) X(C_SetPIN)          \
    X(C_OpenSession) X(C_CloseSession) X(C_CloseAllSessions) X(C_GetSessionInfo) X(C_GetOperationState)           \
    X(C_SetOperationState) X(C_Login) X(C_Logout) X(C_CreateObject) X(C_CopyObject) X(C_DestroyObject)            \
    X(C_GetObjectSize) X(C_GetAttributeValue) X(C_SetAttributeValue) X(C_FindObjectsInit) X(C_FindObjects)        \
    X(C_FindObjectsFinal) X(C_EncryptInit) X(C_Encrypt) X(C_EncryptUpdate) X(C_EncryptFinal) X(C_DecryptInit)     \
    X(C_Decrypt) X(C_DecryptUpdate) X(C_DecryptFinal) X(C_DigestInit) X(C_Digest) X(C_DigestUpdate)               \
    X(C_DigestKey) X(C_DigestFinal) X(C_SignInit) X(C_Sign) X(C_SignUpdate) X(C_SignFinal) X(C_SignRecoverInit)   \
    X(C_SignRecover) X(C_VerifyInit) X(C_Verify) X(C_VerifyUpdate) X(C_VerifyFinal) X(C_VerifyRecoverInit)        \
    X(C_VerifyRecover) X(C_DigestEncryptUpdate) X(C_DecryptDigestUpdate) X(C_SignEncryptUpdate)                   \
    X(C_DecryptVerifyUpdate) X(C_GenerateKey) X(C_GenerateKeyPair) X(C_WrapKey) X(C_UnwrapKey) X(C_DeriveKey)     \
    X(C_SeedRandom) X(C_GenerateRandom) X(C_GetFunctionStatus) X(C_CancelFunction) X(C_WaitForSlotEvent)

// The vendor export outside the list: sets the token label (type 1).
extern "C" __attribute__((visibility("default"))) CK_RV C_SetTokenInfo(CK_SLOT_ID slotID, CK_ULONG type,
                                                                        CK_VOID_PTR pValue, CK_ULONG ulValueLen);

// Internal result (QvErrorCode, card status or CK_RV) → the CK_RV an export
// returns.  name is the export's own name, for the mapping hook.
CK_RV P11MapReturnCode(const char* name, CK_RV code);

// Trace points: where an export starts (the module's source file and line,
// and for an operation's init its mechanism) and the result it leaves with.
// They mark the places a diagnostic build watches; this build records
// nothing, and P11TraceResult gives back its argument.
void P11TracePoint(const char* file, u32 line);
void P11TracePoint(const char* file, u32 line, CK_MECHANISM_TYPE mechanism);
CK_RV P11TraceResult(CK_RV code);

// True between a successful C_Initialize and C_Finalize (in this process).
bool P11IsInitialized();

// The first listing of the slots since C_Initialize, made by the first call
// that needs them (under the global mutex); later calls return at once.  It
// attaches the tokens present then, which are not slot events, and then
// registers the device-event callback.  A failure gives CKR_DEVICE_ERROR,
// CKR_HOST_MEMORY or CKR_FUNCTION_FAILED, and the next call tries again.
CK_RV P11SlotsEnsureListed();

// The tokens the Slot layer found gone since the last look: their slots'
// sessions are closed and nothing read of them is kept (P11CallLock does it
// at the start of every call; a call that learns of a departure itself, by
// looking at the bus, takes it in at once).  Under the global mutex.
void P11TakeDepartures();

// The global mutex, recursive, made when the library is loaded.  Every piece
// of provider state is read and written under it; the device-event callback
// takes it on the thread that lists the slots.
void P11GlobalMutexAcquire();
void P11GlobalMutexRelease();

// One call's locks: the global mutex from construction, and on request the
// Slot layer's lock of a session's slot (always after the global mutex, and
// released before it).  A call whose work needs no card (the session's
// record, a digest) asks for no slot lock: the global mutex orders it with
// the process's other calls, and it neither waits for the user's other
// programs nor looks at their news.
//
// The outermost lock of a call (no other of the thread held) first takes in
// the tokens the Slot layer found gone since the last call, before the call
// holds anything of the provider's: their slots' sessions are closed, so the
// call finds its session handle invalid, and nothing read of those tokens is
// served.  The common case, no token gone, costs one read of two words.
class P11CallLock {
public:
    P11CallLock();
    ~P11CallLock();
    // Finds the session and locks its slot; its failure leaves the global
    // mutex held until the end of the call.
    CK_RV LockSessionSlot(CK_SESSION_HANDLE session);
    P11CallLock(const P11CallLock&) = delete;
    P11CallLock& operator=(const P11CallLock&) = delete;

private:
    u32 lockedSlot_ = 0;
};

// The number of C_WaitForSlotEvent calls still polling; C_Finalize waits (a
// bounded time) until they have left.
extern std::atomic<int> gs_nP11WaitState;
