// The cryptographic exports: encrypt, decrypt, digest, sign, verify and
// random numbers.  Each decides its argument checks, which session context
// it uses, which locks it holds and when the operation ends; the work is the
// workers' (p11_ops.cpp).
#include <algorithm>
#include <functional>

#include "common/QvCommon.h"
#include "p11_frame.h"
#include "p11_keyref.h"
#include "p11_mech.h"
#include "p11_ops.h"
#include "p11_session.h"
#include "p11_token.h"

namespace {

// Where a call's work goes.  A call that may reach the token holds its
// slot's lock, which the user's other processes share and which takes in
// what they and the other users changed.  A call whose work is the host's
// alone (a digest: the session's own hash) needs neither: the global mutex
// orders it with the process's other calls on the session (a close,
// C_Finalize), and the departures it takes in close the sessions of a token
// gone.  It waits for no other program and, its mutex free, makes no system
// call.
enum class P11Reach { kToken, kHost };

// One row per export that can end an operation: its context, its rule and
// its reach.
struct BlkP11ExportRuleTag {
    const char* name;
    P11OpKind context;
    P11EndRule end;
    P11Reach reach;
};

#define P11_EXPORT_RULES(X)                                                   \
    X(C_Encrypt, kP11OpEncrypt, kP11EndOnOutput, kToken)                      \
    X(C_EncryptUpdate, kP11OpEncrypt, kP11EndOnHardFailure, kToken)           \
    X(C_EncryptFinal, kP11OpEncrypt, kP11EndOnOutputOrEmpty, kToken)          \
    X(C_Decrypt, kP11OpDecrypt, kP11EndOnOutput, kToken)                      \
    X(C_DecryptUpdate, kP11OpDecrypt, kP11EndOnHardFailure, kToken)           \
    X(C_DecryptFinal, kP11OpDecrypt, kP11EndOnOutputOrEmpty, kToken)          \
    X(C_Digest, kP11OpDigest, kP11EndOnOutput, kHost)                         \
    X(C_DigestUpdate, kP11OpDigest, kP11EndOnFailure, kHost)                  \
    X(C_DigestKey, kP11OpDigest, kP11EndOnFailure, kToken)                    \
    X(C_DigestFinal, kP11OpDigest, kP11EndOnOutput, kHost)                    \
    X(C_Sign, kP11OpSign, kP11EndOnOutput, kToken)                            \
    X(C_SignUpdate, kP11OpSign, kP11EndOnFailure, kToken)                     \
    X(C_SignFinal, kP11OpSign, kP11EndOnOutput, kToken)                       \
    X(C_SignRecover, kP11OpSignRecover, kP11EndOnOutput, kToken)              \
    X(C_Verify, kP11OpVerify, kP11EndAlways, kToken)                          \
    X(C_VerifyUpdate, kP11OpVerify, kP11EndOnFailure, kToken)                 \
    X(C_VerifyFinal, kP11OpVerify, kP11EndAlways, kToken)                     \
    X(C_VerifyRecover, kP11OpVerifyRecover, kP11EndOnOutput, kToken)

#define P11_RULE_ROW(name, context, end, reach) \
    const BlkP11ExportRuleTag k##name = {#name, context, end, P11Reach::reach};
P11_EXPORT_RULES(P11_RULE_ROW)
#undef P11_RULE_ROW

// The call's locks for its reach: the slot's only where the work may reach
// the token.
CK_RV LockFor(P11Reach reach, P11CallLock& lock, CK_SESSION_HANDLE session)
{
    return reach == P11Reach::kToken ? lock.LockSessionSlot(session) : CKR_OK;
}

using Work = std::function<CK_RV(CK_SLOT_ID, BlkP11SessionTag*)>;

// A call that may end its operation.  check: the result of the export's own
// argument and initialisation checks (a failure ends the operation of the
// session hSession names too).  outLen: the length the call reports, read
// after the work.
CK_RV EndingCall(const BlkP11ExportRuleTag& rule, CK_SESSION_HANDLE hSession, CK_RV check, bool outputGiven,
                 const CK_ULONG* outLen, const Work& work)
{
    if (check != CKR_OK) {
        if (P11IsInitialized()) {
            P11CallLock lock;
            BlkP11SessionTag* session = nullptr;
            if (P11SessionFind(hSession, nullptr, &session) == CKR_OK) {
                P11OpFree(session, rule.context);
                P11KeyRelease(session, rule.context);
            }
        }
        return P11MapReturnCode(rule.name, check);
    }
    P11CallLock lock;
    if (CK_RV rc = LockFor(rule.reach, lock, hSession)) return P11MapReturnCode(rule.name, rc);
    BlkP11SlotTag* slot = nullptr;
    BlkP11SessionTag* session = nullptr;
    if (CK_RV rc = P11SessionFind(hSession, &slot, &session)) return P11MapReturnCode(rule.name, rc);
    CK_RV rc;
    {
        // The key the operation's init read serves its parts.
        P11KeyHold hold(session, rule.context, P11KeyHold::kReuse);
        rc = work(slot->slotId, session);
    }
    if (P11OpShouldEnd(rule.end, rc, outputGiven, outLen ? *outLen : 0)) P11OpFree(session, rule.context);
    // The key read at init does not outlive its operation.
    if (!session->opActive[rule.context]) P11KeyRelease(session, rule.context);
    return P11MapReturnCode(rule.name, rc);
}

// An export whose work is the output worker of its rule's context: the
// operation ends by the rule, judged on the output it was given.
CK_RV OutputCall(const BlkP11ExportRuleTag& rule, CK_SESSION_HANDLE hSession, CK_RV check, u32 stage, u8* out,
                 CK_ULONG* outLen, const u8* in, CK_ULONG inLen)
{
    return EndingCall(rule, hSession, check, out != nullptr, outLen, [&](CK_SLOT_ID slot, BlkP11SessionTag* s) {
        return P11OpOutWorker(slot, s, rule.context, stage, out, outLen, in, inLen);
    });
}

// A part of a multi-part signature or verification: taken in, nothing out;
// the context remembers that a part came.
CK_RV PartCall(const BlkP11ExportRuleTag& rule, CK_SESSION_HANDLE hSession, CK_RV check, const u8* part,
               CK_ULONG partLen)
{
    return EndingCall(rule, hSession, check, false, nullptr, [&](CK_SLOT_ID slot, BlkP11SessionTag* s) {
        const CK_RV rc = P11OpOutWorker(slot, s, rule.context, kP11StageUpdate, nullptr, nullptr, part, partLen);
        if (rc == CKR_OK) P11OpContext(s, rule.context)->updated = true;
        return rc;
    });
}

// An init call: under the locks of its reach, the mechanism known, the
// context started.
CK_RV InitCall(const char* name, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key,
               P11OpKind context, P11Reach reach = P11Reach::kToken)
{
    P11TracePoint(__FILE__, __LINE__, mechanism->mechanism);
    P11CallLock lock;
    if (CK_RV rc = LockFor(reach, lock, hSession)) return P11MapReturnCode(name, rc);
    BlkP11SlotTag* slot = nullptr;
    BlkP11SessionTag* session = nullptr;
    if (CK_RV rc = P11SessionFind(hSession, &slot, &session)) return P11MapReturnCode(name, rc);
    if (CK_RV rc = P11MechIsKnown(mechanism->mechanism)) return P11MapReturnCode(name, rc);
    // A signature or decryption keeps the token key its init reads for the
    // parts that follow.
    const bool keepsKey = context == kP11OpDecrypt || context == kP11OpSign;
    P11KeyHold hold(keepsKey ? session : nullptr, context, P11KeyHold::kCapture);
    CK_RV rc = P11OpInit(slot->slotId, session, context, key, mechanism, P11OpUseOf(context));
    if (rc == CKR_OK) hold.Keep(key);
    // The key a handle names is missing (or went, with another process): the
    // key handle is what was wrong.
    const bool noKey = rc == CKR_OBJECT_HANDLE_INVALID || rc == kP11TokenNoObject || rc == SLOT_ERR_NOT_FOUND;
    if (context != kP11OpDigest && noKey) rc = CKR_KEY_HANDLE_INVALID;
    return P11MapReturnCode(name, rc);
}

// Checks of the key inits: init; session 0; mechanism; key.
CK_RV KeyInitChecks(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key)
{
    if (!P11IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (h == 0) return CKR_SESSION_HANDLE_INVALID;
    if (!m) return CKR_MECHANISM_INVALID;
    if (key == 0) return CKR_KEY_HANDLE_INVALID;
    return CKR_OK;
}

// An input may be empty (NULL with length 0); a length without data is not.
bool InputBad(const void* p, CK_ULONG len) { return !p && len != 0; }

CK_RV Initialised() { return P11IsInitialized() ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED; }

}  // namespace

extern "C" {

// ---- encryption ------------------------------------------------------------------------------------

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    if (CK_RV rc = KeyInitChecks(hSession, pMechanism, hKey)) return P11MapReturnCode("C_EncryptInit", rc);
    return InitCall("C_EncryptInit", hSession, pMechanism, hKey, kP11OpEncrypt);
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen)
{
    CK_RV check = Initialised();
    if (!check && hSession == 0) check = CKR_SESSION_HANDLE_INVALID;
    if (!check && (!pulEncryptedDataLen || InputBad(pData, ulDataLen))) check = CKR_ARGUMENTS_BAD;
    return OutputCall(kC_Encrypt, hSession, check, kP11StageSingle,
                      pEncryptedData, pulEncryptedDataLen, pData, ulDataLen);
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG_PTR pulEncryptedPartLen)
{
    CK_RV check = hSession == 0 ? CKR_SESSION_HANDLE_INVALID : CKR_OK;
    if (!check && (!pulEncryptedPartLen || InputBad(pPart, ulPartLen))) check = CKR_ARGUMENTS_BAD;
    if (!check) check = Initialised();
    return OutputCall(kC_EncryptUpdate, hSession, check, kP11StageUpdate,
                      pEncryptedPart, pulEncryptedPartLen, pPart, ulPartLen);
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen)
{
    CK_RV check = hSession == 0 ? CKR_SESSION_HANDLE_INVALID : CKR_OK;
    if (!check && !pulLastEncryptedPartLen) check = CKR_ARGUMENTS_BAD;
    if (!check) check = Initialised();
    return OutputCall(kC_EncryptFinal, hSession, check, kP11StageFinal,
                      pLastEncryptedPart, pulLastEncryptedPartLen, nullptr, 0);
}

// ---- decryption ------------------------------------------------------------------------------------

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    if (!P11IsInitialized()) return P11MapReturnCode("C_DecryptInit", CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!pMechanism || !hSession || !hKey) return P11MapReturnCode("C_DecryptInit", CKR_ARGUMENTS_BAD);
    return InitCall("C_DecryptInit", hSession, pMechanism, hKey, kP11OpDecrypt);
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    CK_RV check = !pEncryptedData || !hSession || !pulDataLen ? CKR_ARGUMENTS_BAD : CKR_OK;
    if (!check) check = Initialised();
    return OutputCall(kC_Decrypt, hSession, check, kP11StageSingle,
                      pData, pulDataLen, pEncryptedData, ulEncryptedDataLen);
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                      CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    CK_RV check = !pEncryptedPart || !hSession || !pulPartLen || !ulEncryptedPartLen ? CKR_ARGUMENTS_BAD : CKR_OK;
    if (!check) check = Initialised();
    return OutputCall(kC_DecryptUpdate, hSession, check, kP11StageUpdate,
                      pPart, pulPartLen, pEncryptedPart, ulEncryptedPartLen);
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    CK_RV check = !pulLastPartLen ? CKR_ARGUMENTS_BAD : hSession == 0 ? CKR_SESSION_HANDLE_INVALID : CKR_OK;
    if (!check) check = Initialised();
    return OutputCall(kC_DecryptFinal, hSession, check, kP11StageFinal, pLastPart, pulLastPartLen, nullptr, 0);
}

// ---- digests ----------------------------------------------------------------------------------------

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    if (!P11IsInitialized()) return P11MapReturnCode("C_DigestInit", CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!pMechanism) return P11MapReturnCode("C_DigestInit", CKR_MECHANISM_INVALID);
    // No key: the session's hash alone.
    return InitCall("C_DigestInit", hSession, pMechanism, 0, kP11OpDigest, P11Reach::kHost);
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen)
{
    CK_RV check = Initialised();
    if (!check && (!pulDigestLen || InputBad(pData, ulDataLen))) check = CKR_ARGUMENTS_BAD;
    return EndingCall(kC_Digest, hSession, check, pDigest != nullptr, pulDigestLen,
                      [&](CK_SLOT_ID, BlkP11SessionTag* s) {
                          return P11DigestWorker(s, kP11StageSingle, pDigest, pulDigestLen, pData, ulDataLen);
                      });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    CK_RV check = Initialised();
    if (!check && InputBad(pPart, ulPartLen)) check = CKR_ARGUMENTS_BAD;
    return EndingCall(kC_DigestUpdate, hSession, check, false, nullptr, [&](CK_SLOT_ID, BlkP11SessionTag* s) {
        return P11DigestWorker(s, kP11StageUpdate, nullptr, nullptr, pPart, ulPartLen);
    });
}

CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    CK_RV check = hKey == 0 ? CKR_KEY_HANDLE_INVALID : Initialised();
    return EndingCall(kC_DigestKey, hSession, check, false, nullptr, [&](CK_SLOT_ID slot, BlkP11SessionTag* s) {
        P11KeyObject key;
        if (CK_RV rc = P11KeyGet(slot, s, hKey, &key))
            return rc == CKR_OBJECT_HANDLE_INVALID || rc == SLOT_ERR_NOT_FOUND ? CKR_KEY_HANDLE_INVALID : rc;
        CK_ULONG cls = 0;
        const std::vector<u8>* value = key.Find(CKA_VALUE);
        if (!key.Ulong(CKA_CLASS, &cls) || cls != CKO_SECRET_KEY || !value) return CKR_KEY_INDIGESTIBLE;
        return P11DigestWorker(s, kP11StageUpdate, nullptr, nullptr, value->data(), value->size());
    });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    CK_RV check = !pulDigestLen ? CKR_ARGUMENTS_BAD : Initialised();
    return EndingCall(kC_DigestFinal, hSession, check, pDigest != nullptr, pulDigestLen,
                      [&](CK_SLOT_ID, BlkP11SessionTag* s) {
                          return P11DigestWorker(s, kP11StageFinal, pDigest, pulDigestLen, nullptr, 0);
                      });
}

// ---- signatures ---------------------------------------------------------------------------------------

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    if (CK_RV rc = KeyInitChecks(hSession, pMechanism, hKey)) return P11MapReturnCode("C_SignInit", rc);
    // A signature still active on the session answers CKR_OPERATION_ACTIVE
    // at once, as every other init does: the caller decides whether to wait.
    return InitCall("C_SignInit", hSession, pMechanism, hKey, kP11OpSign);
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen)
{
    CK_RV check = Initialised();
    if (!check && (!pulSignatureLen || InputBad(pData, ulDataLen))) check = CKR_ARGUMENTS_BAD;
    if (!check && hSession == 0) check = CKR_SESSION_HANDLE_INVALID;
    // The slot lock is held as by every other token call.
    return OutputCall(kC_Sign, hSession, check, kP11StageSingle, pSignature, pulSignatureLen, pData, ulDataLen);
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    CK_RV check = Initialised();
    if (!check && hSession == 0) check = CKR_SESSION_HANDLE_INVALID;
    if (!check && InputBad(pPart, ulPartLen)) check = CKR_ARGUMENTS_BAD;
    if (!check && ulPartLen == 0) return P11MapReturnCode("C_SignUpdate", CKR_OK);
    return PartCall(kC_SignUpdate, hSession, check, pPart, ulPartLen);
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    CK_RV check = Initialised();
    if (!check && hSession == 0) check = CKR_SESSION_HANDLE_INVALID;
    if (!check && !pulSignatureLen) check = CKR_ARGUMENTS_BAD;
    return OutputCall(kC_SignFinal, hSession, check, kP11StageFinal, pSignature, pulSignatureLen, nullptr, 0);
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    if (CK_RV rc = KeyInitChecks(hSession, pMechanism, hKey)) return P11MapReturnCode("C_SignRecoverInit", rc);
    return InitCall("C_SignRecoverInit", hSession, pMechanism, hKey, kP11OpSignRecover);
}

CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen)
{
    CK_RV check = Initialised();
    if (!check && hSession == 0) check = CKR_SESSION_HANDLE_INVALID;
    if (!check && (!pulSignatureLen || !pData || !ulDataLen)) check = CKR_ARGUMENTS_BAD;
    return OutputCall(kC_SignRecover, hSession, check, kP11StageRecover, pSignature, pulSignatureLen, pData, ulDataLen);
}

// ---- verification --------------------------------------------------------------------------------------

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    if (CK_RV rc = KeyInitChecks(hSession, pMechanism, hKey)) return P11MapReturnCode("C_VerifyInit", rc);
    return InitCall("C_VerifyInit", hSession, pMechanism, hKey, kP11OpVerify);
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen)
{
    CK_RV check = Initialised();
    if (!check && (!pSignature || !ulSignatureLen || InputBad(pData, ulDataLen))) check = CKR_ARGUMENTS_BAD;
    return EndingCall(kC_Verify, hSession, check, false, nullptr, [&](CK_SLOT_ID slot, BlkP11SessionTag* s) {
        return P11OpCheckWorker(slot, s, kP11StageSingle, pData, ulDataLen, pSignature, ulSignatureLen);
    });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    CK_RV check = Initialised();
    if (!check && hSession == 0) check = CKR_SESSION_HANDLE_INVALID;
    if (!check && InputBad(pPart, ulPartLen)) check = CKR_ARGUMENTS_BAD;
    return PartCall(kC_VerifyUpdate, hSession, check, pPart, ulPartLen);
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    CK_RV check = Initialised();
    if (!check && hSession == 0) check = CKR_SESSION_HANDLE_INVALID;
    if (!check && !pSignature) check = CKR_ARGUMENTS_BAD;
    return EndingCall(kC_VerifyFinal, hSession, check, false, nullptr, [&](CK_SLOT_ID slot, BlkP11SessionTag* s) {
        return P11OpCheckWorker(slot, s, kP11StageFinal, nullptr, 0, pSignature, ulSignatureLen);
    });
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    if (CK_RV rc = KeyInitChecks(hSession, pMechanism, hKey)) return P11MapReturnCode("C_VerifyRecoverInit", rc);
    return InitCall("C_VerifyRecoverInit", hSession, pMechanism, hKey, kP11OpVerifyRecover);
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                      CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    CK_RV check = Initialised();
    if (!check && hSession == 0) check = CKR_SESSION_HANDLE_INVALID;
    if (!check && (!pulDataLen || !pSignature || !ulSignatureLen)) check = CKR_ARGUMENTS_BAD;
    return OutputCall(kC_VerifyRecover, hSession, check, kP11StageRecover,
                      pData, pulDataLen, pSignature, ulSignatureLen);
}

// ---- random numbers ------------------------------------------------------------------------------------

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen)
{
    static const char kName[] = "C_GenerateRandom";
    if (hSession == 0) return P11MapReturnCode(kName, CKR_SESSION_HANDLE_INVALID);
    if (InputBad(pRandomData, ulRandomLen)) return P11MapReturnCode(kName, CKR_ARGUMENTS_BAD);
    if (!P11IsInitialized()) return P11MapReturnCode(kName, CKR_CRYPTOKI_NOT_INITIALIZED);
    P11CallLock lock;
    if (CK_RV rc = lock.LockSessionSlot(hSession)) return P11MapReturnCode(kName, rc);
    BlkP11SlotTag* slot = nullptr;
    if (CK_RV rc = P11SessionFind(hSession, &slot, nullptr)) return P11MapReturnCode(kName, rc);
    // Nothing asked, nothing sent to the token.
    for (CK_ULONG done = 0; done < ulRandomLen;) {
        const u32 n = static_cast<u32>(std::min<CK_ULONG>(ulRandomLen - done, 1u << 20));
        if (CK_RV rc = P11TokenGenerateRandom(static_cast<u32>(slot->slotId), pRandomData + done, n))
            return P11MapReturnCode(kName, rc);
        done += n;
    }
    return P11MapReturnCode(kName, CKR_OK);
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    static const char kName[] = "C_SeedRandom";
    if (hSession == 0) return P11MapReturnCode(kName, CKR_SESSION_HANDLE_INVALID);
    // The token's generator takes no seed: it is ignored.
    return P11MapReturnCode(kName, P11IsInitialized() ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED);
}

}  // extern "C"
