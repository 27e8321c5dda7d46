// Operation contexts and the crypto workers: a session keeps one context
// per kind of operation; a worker checks the context's state, fetches the
// key, finds the family that serves the mechanism and calls the family's
// entry for that stage.  The families (digests, MACs, symmetric ciphers,
// RSA, SM2) each fill one operations table.
#pragma once
#include <vector>

#include "crypto/QvHash.h"
#include "p11_keyref.h"
#include "p11_session.h"
#include "p11_types.h"

// Operation kinds as the workers and families name them.
enum P11OpKindCode : u32 {
    kP11KindEncrypt = 1,
    kP11KindDecrypt = 2,
    kP11KindSign = 5,
    kP11KindVerify = 6,
    kP11KindDigest = 13,
};
enum P11OpStage : u32 {
    kP11StageInit = 1,
    kP11StageSingle = 2,
    kP11StageUpdate = 3,
    kP11StageFinal = 4,
    kP11StageRecover = 5,
};

// Room every owned parameter copy has: a CBC IV is written back into it.
constexpr CK_ULONG kP11ParamRoom = 64;
constexpr CK_ULONG kP11CarryRoom = 256;

// One record serves every kind; each kind uses its own group of fields.
struct BlkP11OpCtxTag {
    // common to every group
    CK_MECHANISM_TYPE mechanism = 0;
    std::vector<u8> param;  // owned copy, at least kP11ParamRoom bytes while active
    CK_ULONG paramLen = 0;
    bool updated = false;
    bool active = false;
    CK_OBJECT_HANDLE key = 0;
    // cipher group
    u8 carry[kP11CarryRoom] = {};
    CK_ULONG carryLen = 0;  // the SM2 family's streaming flag too
    std::vector<u8> pending;  // the SM2 family's held-back input
    // digest group (also the SSL3 MAC's inner hash)
    CK_MECHANISM_TYPE digestMech = 0;
    CK_ULONG digestLen = 0;
    QvHashHandle hash = nullptr;
    CK_ULONG macLen = 0;
    QvHmacHandle hmac = nullptr;
    // sign/verify group
    u32 tokenHash = 0;  // 0: none
};

// What every family entry receives.
struct BlkP11OpCallTag {
    CK_SLOT_ID slot;
    BlkP11SessionTag* session;
    BlkP11OpCtxTag* ctx;
    const P11KeyObject* key;
    u32 kind;
};

// Output entries: (out, in/out length, in, in length).  Updates of sign and
// verify get no output; finals get no input; verify-recover gets the
// signature as its input.
using PFN_P11OpOut = CK_RV (*)(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG inLen);
// Checking entries: (data, data length, signature, signature length); the
// final gets no data.
using PFN_P11OpCheck = CK_RV (*)(BlkP11OpCallTag& call, const u8* data, CK_ULONG dataLen, const u8* sig,
                                 CK_ULONG sigLen);
using PFN_P11OpInit = CK_RV (*)(BlkP11OpCallTag& call, const CK_MECHANISM& mechanism, bool recover);

struct BlkP11MechOpsTag {
    u32 capability;  // a bit mask per family; informational
    PFN_P11OpInit pfnInit;
    PFN_P11OpOut pfnEncrypt, pfnEncryptUpdate, pfnEncryptFinal;
    PFN_P11OpOut pfnDecrypt, pfnDecryptUpdate, pfnDecryptFinal;
    PFN_P11OpOut pfnSign, pfnSignUpdate, pfnSignFinal;
    PFN_P11OpCheck pfnVerify;
    PFN_P11OpOut pfnVerifyUpdate;
    PFN_P11OpCheck pfnVerifyFinal;
    PFN_P11OpOut pfnSignRecover, pfnVerifyRecover;
};

struct BlkP11DigestOpsTag {
    CK_RV (*pfnInit)(BlkP11OpCtxTag* ctx, CK_MECHANISM_TYPE mechanism);
    CK_RV (*pfnDigest)(BlkP11OpCtxTag* ctx, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG inLen);
    CK_RV (*pfnUpdate)(BlkP11OpCtxTag* ctx, const u8* in, CK_ULONG inLen);
    CK_RV (*pfnFinal)(BlkP11OpCtxTag* ctx, u8* out, CK_ULONG* outLen);
};

// The five families and the digest table.
extern const BlkP11MechOpsTag gs_blkP11SymmOps;
extern const BlkP11MechOpsTag gs_blkP11HmacOps;
extern const BlkP11MechOpsTag gs_blkP11Ssl3Ops;
extern const BlkP11MechOpsTag gs_blkP11RsaOps;
extern const BlkP11MechOpsTag gs_blkP11Sm2Ops;
extern const BlkP11DigestOpsTag gs_blkP11DigestOps;

// The family serving a mechanism; null for none.
const BlkP11MechOpsTag* P11MechFamilyOps(CK_MECHANISM_TYPE mechanism);
// The digest table for the six digest mechanisms; null for every other.
const BlkP11DigestOpsTag* P11MechDigestOps(CK_MECHANISM_TYPE mechanism);
// Host hash id and length of a digest mechanism; false for none (MD2).
bool P11DigestHashOf(CK_MECHANISM_TYPE mechanism, u32* hashId, CK_ULONG* length);
// The digest mechanism inside a hash-and-sign or MAC mechanism.
CK_RV P11OpHashMechOf(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_TYPE* digest);
bool P11MechIsHmac(CK_MECHANISM_TYPE mechanism);
// Whether a key of the RSA or SM2 family can serve an operation of a kind
// (recover: verify-recover), asked at init so that a key no path can use is
// refused there: decryption and signatures need a private key the token
// holds (else CKR_KEY_FUNCTION_NOT_PERMITTED); encryption and verification
// with public values the host takes, unless the token's container supplies
// them (CKR_KEY_SIZE_RANGE, CKR_KEY_TYPE_INCONSISTENT).
CK_RV P11AsymKeyCheck(const P11KeyObject& key, u32 kind, bool recover);

// Common size rule: NULL output → n; capacity below n → n and
// CKR_BUFFER_TOO_SMALL; else copied.
CK_RV P11CopyOut(u8* out, CK_ULONG* outLen, const u8* src, CK_ULONG n);

// ---- contexts and workers -----------------------------------------------------------
// The session's context of a context index (P11OpKind of p11_session.h),
// made on first use; null only when memory runs out.
BlkP11OpCtxTag* P11OpContext(BlkP11SessionTag* session, P11OpKind index);
u32 P11OpKindOf(P11OpKind index);

CK_RV P11OpCheckStage(const BlkP11OpCtxTag* ctx, u32 stage, u32 kind);
// The use (a boolean key attribute) the key of an operation of a context
// must read true: CKA_ENCRYPT for an encryption, CKA_SIGN_RECOVER for a
// signature with recovery, and so on (0 for a digest, which has no key).
CK_ATTRIBUTE_TYPE P11OpUseOf(P11OpKind index);
// Starts an operation with a key that must read the use true, else
// CKR_KEY_FUNCTION_NOT_PERMITTED: P11OpUseOf(index), or the use of a call
// that runs the operation for its own ends (C_WrapKey enciphers with a key
// that must wrap, C_UnwrapKey deciphers with one that must unwrap).
CK_RV P11OpInit(CK_SLOT_ID slot, BlkP11SessionTag* session, P11OpKind index, CK_OBJECT_HANDLE key,
                const CK_MECHANISM* mechanism, CK_ATTRIBUTE_TYPE use);
CK_RV P11OpRecord(BlkP11SessionTag* session, P11OpKind index, CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism);
void P11OpFree(BlkP11SessionTag* session, P11OpKind index);
// Starts (or restarts) a host digest on a context, used by the SSL3 MAC.
CK_RV P11OpDigestStart(BlkP11OpCtxTag* ctx, CK_MECHANISM_TYPE digest);

CK_RV P11OpOutWorker(CK_SLOT_ID slot, BlkP11SessionTag* session, P11OpKind index, u32 stage, u8* out,
                     CK_ULONG* outLen, const u8* in, CK_ULONG inLen);
CK_RV P11OpCheckWorker(CK_SLOT_ID slot, BlkP11SessionTag* session, u32 stage, const u8* data, CK_ULONG dataLen,
                       const u8* sig, CK_ULONG sigLen);
CK_RV P11DigestWorker(BlkP11SessionTag* session, u32 stage, u8* out, CK_ULONG* outLen, const u8* in,
                      CK_ULONG inLen);

// ---- end of an operation ----------------------------------------------------------------
enum P11EndRule : u8 {
    kP11EndOnOutput,         // single parts, finals: not on a size query or a buffer too small
    kP11EndOnOutputOrEmpty,  // cipher finals: as above, and also after a query answering 0 bytes
    kP11EndAlways,           // C_Verify, C_VerifyFinal
    kP11EndOnHardFailure,    // cipher updates: any failure but a buffer too small
    kP11EndOnFailure,        // digest, sign and verify updates, C_DigestKey
};
bool P11OpShouldEnd(P11EndRule rule, CK_RV rc, bool outputGiven, CK_ULONG outLen);
