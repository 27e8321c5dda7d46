// Operation contexts, the init sequence with its key checks and default
// parameters, the workers, the teardown and the end-of-operation rules.
#include "p11_ops.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/QvCommon.h"
#include "p11_frame.h"
#include "p11_object.h"
#include "p11_tokencrypto.h"

namespace {

// Carries a session's cryptographic operations from start to end. P11OpInit checks the mechanism,
// the key and the login, lets the serving table prepare its state, and marks the context active
// only as the last step, through P11OpRecord. The workers refuse a context that is not active and
// choose the table again from the mechanism stored in it. Between calls only the key's handle is
// kept, so a worker that needs the key fetches it anew. Workers free nothing themselves:
// P11OpShouldEnd gives the verdict and P11OpFree does the teardown, which clears the context
// together with the session's opActive flag.
const BlkP11VendorNumbersTag& Vendor() { return gs_blkP11VendorNumbers; }

bool IsAny(CK_MECHANISM_TYPE m, std::initializer_list<CK_MECHANISM_TYPE> list)
{
    return std::find(list.begin(), list.end(), m) != list.end();
}

// Zero marks a vendor number that is not set. Without the first test, mechanism 0, which is the
// standard CKM_RSA_PKCS_KEY_PAIR_GEN, would match every unset entry in the list.
bool IsVendor(CK_MECHANISM_TYPE m, std::initializer_list<CK_MECHANISM_TYPE> list)
{
    return m != 0 && IsAny(m, list);
}

// The standard CBC mechanisms, whose IV is one block.
CK_ULONG StandardCbcBlock(CK_MECHANISM_TYPE m)
{
    if (IsAny(m, {CKM_DES_CBC, CKM_DES3_CBC, CKM_DES_CBC_PAD, CKM_DES3_CBC_PAD, CKM_CDMF_CBC, CKM_CDMF_CBC_PAD}))
        return 8;
    if (IsAny(m, {CKM_AES_CBC, CKM_AES_CBC_PAD})) return 16;
    // Zero means that no fixed IV length applies, and P11OpInit then skips its length check. The
    // configured vendor CBC numbers end here too.
    return 0;
}

void Wipe(std::vector<u8>& v)
{
    // The bytes are overwritten while they still count as elements; clear() alone would leave them
    // in the heap block that shrink_to_fit may hand back.
    if (!v.empty()) QvMemSafeClear(v.data(), static_cast<u32>(v.size()));
    v.clear();
    v.shrink_to_fit();
}

// Brings a context back to its idle state, whatever group of fields was in use. Each handle is
// zeroed after its release, so a second call on the same context releases nothing twice. With
// tokenReachable false the token hash number is dropped without a call to the Slot layer.
void FreeContext(BlkP11OpCtxTag* ctx, bool tokenReachable)
{
    if (ctx->tokenHash && tokenReachable) P11TokenDigestRelease(ctx->tokenHash);
    ctx->tokenHash = 0;
    if (ctx->hmac) QvHmacRelease(ctx->hmac);
    ctx->hmac = nullptr;
    if (ctx->hash) QvHashRelease(ctx->hash);
    ctx->hash = nullptr;
    Wipe(ctx->param);
    Wipe(ctx->pending);
    QvMemSafeClear(ctx->carry, sizeof ctx->carry);
    ctx->paramLen = ctx->carryLen = ctx->digestLen = ctx->macLen = 0;
    ctx->mechanism = ctx->digestMech = 0;
    ctx->key = 0;
    ctx->updated = ctx->active = false;
}

}  // namespace

void P11OpContextsDeleter::operator()(BlkP11OpCtxTag* contexts) const
{
    // After fork or finalisation the Slot layer's hash objects are gone with
    // the binding: only host state is released then.
    const bool reachable = P11IsInitialized();
    // A deleter receives only the pointer, so the loop relies on P11OpContext having allocated
    // exactly kP11OpKinds entries with new[].
    for (int i = 0; i < kP11OpKinds; ++i) FreeContext(&contexts[i], reachable);
    delete[] contexts;
}

// ---- family and digest tables -------------------------------------------------------------

bool P11MechIsHmac(CK_MECHANISM_TYPE m)
{
    return IsAny(m, {CKM_MD2_HMAC, CKM_MD2_HMAC_GENERAL, CKM_MD5_HMAC, CKM_MD5_HMAC_GENERAL, CKM_SHA_1_HMAC,
                     CKM_SHA_1_HMAC_GENERAL, CKM_SHA256_HMAC, CKM_SHA256_HMAC_GENERAL, CKM_SHA384_HMAC,
                     CKM_SHA384_HMAC_GENERAL, CKM_SHA512_HMAC, CKM_SHA512_HMAC_GENERAL});
}

// The first match wins, so the order matters where a configured number equals a standard one: an
// SM2 number is tested before the MAC and RSA lists and takes precedence over them. A match names
// only the serving table. CKM_MD2_RSA_PKCS, for instance, has a family here and is still refused
// by CheckHashSign.
const BlkP11MechOpsTag* P11MechFamilyOps(CK_MECHANISM_TYPE m)
{
    const BlkP11VendorNumbersTag& v = Vendor();
    if (IsAny(m, {CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD, CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD,
                  CKM_CDMF_ECB, CKM_CDMF_CBC, CKM_CDMF_CBC_PAD, CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD}) ||
        IsVendor(m, {v.b16Ecb, v.b16Cbc, v.b16CbcPad, v.b16Extra, v.b32Ecb, v.b32Cbc, v.b32CbcPad, v.b32Extra}))
        return &gs_blkP11SymmOps;
    if (IsVendor(m, {v.sm2Sign, v.sm2Sm3Sign, v.sm2Encrypt, v.sm2EncryptAlt})) return &gs_blkP11Sm2Ops;
    if (P11MechIsHmac(m)) return &gs_blkP11HmacOps;
    if (IsAny(m, {CKM_SSL3_MD5_MAC, CKM_SSL3_SHA1_MAC})) return &gs_blkP11Ssl3Ops;
    if (IsAny(m, {CKM_RSA_PKCS, CKM_RSA_X_509, CKM_MD2_RSA_PKCS, CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS,
                  CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS}))
        return &gs_blkP11RsaOps;
    // Plain digests also get null here, since they are served by the separate table of
    // P11MechDigestOps.
    return nullptr;
}

// Either output pointer may be null when the caller wants only the yes or no. On false both
// outputs keep their old values. Example: CKM_SHA256 gives QV_HASH_SHA256 and length 32.
bool P11DigestHashOf(CK_MECHANISM_TYPE m, u32* hashId, CK_ULONG* length)
{
    // The configured SM3 number is tested first: it may coincide with a
    // standard one.
    struct Row {
        CK_MECHANISM_TYPE mech;
        u32 id;
        CK_ULONG len;
    };
    // Built anew on each call, not static, because the SM3 number comes from the configuration
    // block at run time.
    const Row rows[] = {{Vendor().sm3, QV_HASH_SM3, 32},    {CKM_MD5, QV_HASH_MD5, 16},
                        {CKM_SHA_1, QV_HASH_SHA1, 20},       {CKM_SHA256, QV_HASH_SHA256, 32},
                        {CKM_SHA384, QV_HASH_SHA384, 48},    {CKM_SHA512, QV_HASH_SHA512, 64}};
    // The test against 0 keeps an unset SM3 number from claiming mechanism 0.
    for (const Row& r : rows)
        if (r.mech != 0 && r.mech == m) {
            if (hashId) *hashId = r.id;
            if (length) *length = r.len;
            return true;
        }
    return false;
}

const BlkP11DigestOpsTag* P11MechDigestOps(CK_MECHANISM_TYPE m)
{
    // Membership is asked of the same rows that give the hash id, so a digest added there is
    // accepted here as well.
    return P11DigestHashOf(m, nullptr, nullptr) ? &gs_blkP11DigestOps : nullptr;
}

// Writes *digest only on success. Mechanisms without an inner hash, such as CKM_RSA_PKCS, get
// CKR_MECHANISM_INVALID. MD2 is named here although the hash rows of P11DigestHashOf lack it, so a
// caller must still check that the digest can be computed.
CK_RV P11OpHashMechOf(CK_MECHANISM_TYPE m, CK_MECHANISM_TYPE* digest)
{
    if (m != 0 && m == Vendor().sm2Sm3Sign) *digest = Vendor().sm3;
    else if (IsAny(m, {CKM_MD2_RSA_PKCS, CKM_MD2_HMAC, CKM_MD2_HMAC_GENERAL})) *digest = CKM_MD2;
    else if (IsAny(m, {CKM_MD5_RSA_PKCS, CKM_MD5_HMAC, CKM_MD5_HMAC_GENERAL, CKM_SSL3_MD5_MAC})) *digest = CKM_MD5;
    else if (IsAny(m, {CKM_SHA1_RSA_PKCS, CKM_SHA_1_HMAC, CKM_SHA_1_HMAC_GENERAL, CKM_SSL3_SHA1_MAC}))
        *digest = CKM_SHA_1;
    else if (IsAny(m, {CKM_SHA256_RSA_PKCS, CKM_SHA256_HMAC, CKM_SHA256_HMAC_GENERAL})) *digest = CKM_SHA256;
    else if (IsAny(m, {CKM_SHA384_RSA_PKCS, CKM_SHA384_HMAC, CKM_SHA384_HMAC_GENERAL})) *digest = CKM_SHA384;
    else if (IsAny(m, {CKM_SHA512_RSA_PKCS, CKM_SHA512_HMAC, CKM_SHA512_HMAC_GENERAL})) *digest = CKM_SHA512;
    else return CKR_MECHANISM_INVALID;
    return CKR_OK;
}

// The length pointer is read and written without a test, so it must be valid. Example: 32 bytes
// for a buffer of 20 sets *outLen to 32, leaves the buffer untouched and returns
// CKR_BUFFER_TOO_SMALL, so the caller can retry with enough room.
CK_RV P11CopyOut(u8* out, CK_ULONG* outLen, const u8* src, CK_ULONG n)
{
    if (!out) {
        *outLen = n;
        return CKR_OK;
    }
    if (*outLen < n) {
        *outLen = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    // With n of 0 the source may be null, and memcpy must not be given a null pointer even for no
    // bytes.
    if (n) memcpy(out, src, n);
    *outLen = n;
    return CKR_OK;
}

// ---- contexts -----------------------------------------------------------------------------

u32 P11OpKindOf(P11OpKind index)
{
    switch (index) {
    case kP11OpEncrypt: return kP11KindEncrypt;
    case kP11OpDecrypt: return kP11KindDecrypt;
    case kP11OpDigest: return kP11KindDigest;
    // Recovery has its own context index but shares the kind of plain signing or verifying. What
    // tells them apart later is the stage or the recover flag, not the kind.
    case kP11OpSign:
    case kP11OpSignRecover: return kP11KindSign;
    case kP11OpVerify:
    case kP11OpVerifyRecover: return kP11KindVerify;
    // P11OpCheckStage turns this 0 into CKR_MECHANISM_INVALID.
    default: return 0;
    }
}

BlkP11OpCtxTag* P11OpContext(BlkP11SessionTag* session, P11OpKind index)
{
    // A null session or an index out of range gives the same null as exhausted memory, and the
    // callers here report it as CKR_HOST_MEMORY.
    if (!session || index < 0 || index >= kP11OpKinds) return nullptr;
    // All contexts are made at once and the array is never resized, so a pointer to one stays good
    // as long as session->ops holds the array. The nothrow form gives null on failure instead of
    // an exception.
    if (!session->ops) session->ops.reset(new (std::nothrow) BlkP11OpCtxTag[kP11OpKinds]);
    return session->ops ? &session->ops[index] : nullptr;
}

CK_RV P11OpCheckStage(const BlkP11OpCtxTag* ctx, u32 stage, u32 kind)
{
    if (kind != kP11KindEncrypt && kind != kP11KindDecrypt && kind != kP11KindSign && kind != kP11KindVerify &&
        kind != kP11KindDigest)
        return CKR_MECHANISM_INVALID;
    switch (stage) {
    // Init is the one stage that demands an idle context; the others demand an active one.
    case kP11StageInit: return ctx->active ? CKR_OPERATION_ACTIVE : CKR_OK;
    case kP11StageSingle:
        if (!ctx->active) return CKR_OPERATION_NOT_INITIALIZED;
        // A single-part call cannot finish what updates have begun: after a successful
        // C_EncryptUpdate, C_Encrypt gets CKR_OPERATION_ACTIVE. A final without any update before
        // it is allowed.
        return ctx->updated ? CKR_OPERATION_ACTIVE : CKR_OK;
    case kP11StageUpdate:
    case kP11StageFinal:
    case kP11StageRecover: return ctx->active ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
    default: return CKR_FUNCTION_FAILED;
    }
}

// Builds the parameter copy in a local vector first and touches the context only when nothing can
// fail any more, so running out of memory leaves the context as it was. The copy is needed because
// the caller's parameter need not outlive the init call. It is a flat copy: pointers inside a
// parameter structure are not followed.
CK_RV P11OpRecord(BlkP11SessionTag* session, P11OpKind index, CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism)
{
    BlkP11OpCtxTag* ctx = P11OpContext(session, index);
    if (!ctx) return CKR_HOST_MEMORY;
    std::vector<u8> param;
    CK_ULONG paramLen = 0;
    try {
        if (mechanism.pParameter && mechanism.ulParameterLen) {
            paramLen = mechanism.ulParameterLen;
            // The buffer may be larger than the parameter, so paramLen and not param.size() tells
            // the real length. Example: a 16-byte IV gives 64 bytes of room with paramLen 16,
            // while a 100-byte parameter gets exactly 100.
            param.assign(std::max<CK_ULONG>(paramLen, kP11ParamRoom), 0);
            memcpy(param.data(), mechanism.pParameter, paramLen);
        } else if (IsAny(mechanism.mechanism, {CKM_DES_CBC, CKM_DES3_CBC, CKM_AES_CBC, CKM_DES_CBC_PAD,
                                               CKM_DES3_CBC_PAD, CKM_AES_CBC_PAD})) {
            // No IV given: the chain starts from zeros.
            param.assign(kP11ParamRoom, 0);
            // Only the forms without padding get a length for the zero IV; the _PAD forms have the
            // zeroed room while paramLen stays 0.
            if (IsAny(mechanism.mechanism, {CKM_DES_CBC, CKM_DES3_CBC})) paramLen = 8;
            if (mechanism.mechanism == CKM_AES_CBC) paramLen = 16;
        }
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    // From here on nothing throws, so the context and the session flag change together.
    ctx->param.swap(param);
    ctx->paramLen = paramLen;
    ctx->mechanism = mechanism.mechanism;
    ctx->key = index == kP11OpDigest ? 0 : key;
    ctx->updated = false;
    ctx->active = true;
    session->opActive[index] = true;
    return CKR_OK;
}

void P11OpFree(BlkP11SessionTag* session, P11OpKind index)
{
    if (!session || index < 0 || index >= kP11OpKinds) return;
    // The session flag is cleared even when no contexts were ever made.
    session->opActive[index] = false;
    if (!session->ops) return;
    // Takes the Slot layer as reachable without asking, unlike the deleter, so this is meant for
    // calls made while the library is initialised.
    FreeContext(&session->ops[index], true);
}

CK_RV P11OpDigestStart(BlkP11OpCtxTag* ctx, CK_MECHANISM_TYPE digest)
{
    // An earlier hash goes first, since its handle would be lost once a new one is stored in the
    // context.
    if (ctx->hash) QvHashRelease(ctx->hash);
    ctx->hash = nullptr;
    return gs_blkP11DigestOps.pfnInit(ctx, digest);
}

// ---- init ------------------------------------------------------------------------------------

namespace {

// A private key on the token serves only a session of a logged-in user: a
// card still verified for another process or session is not enough.
CK_RV LoginCheck(const BlkP11SessionTag* session, const P11KeyObject& key)
{
    // Both conditions must hold before a login matters: session keys and keys not marked private
    // pass at once.
    if (!key.IsToken() || !key.IsPrivate()) return CKR_OK;
    return P11StateIsUser(session->state) ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

// Stands in for a family init with the hash-and-sign mechanisms: it checks the digest, the
// parameter and the key, and starts no hash.
CK_RV CheckHashSign(const CK_MECHANISM& mechanism, const P11KeyObject& key)
{
    CK_MECHANISM_TYPE digest = 0;
    if (CK_RV rc = P11OpHashMechOf(mechanism.mechanism, &digest)) return rc;
    // A digest the Slot layer does not compute (MD2) serves no signature.
    u32 hashId = 0;
    if (P11TokenMechToHashAlg(digest, &hashId)) return CKR_MECHANISM_INVALID;
    const bool sm2 = mechanism.mechanism == Vendor().sm2Sm3Sign;
    // The RSA forms take no parameter, so one that is given is an error; the SM2 form may carry
    // one.
    if (!sm2 && mechanism.pParameter && mechanism.ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG cls = 0, type = 0;
    // Either half of a key pair passes here. Whether it suits the direction is settled by the use
    // attribute and by P11AsymKeyCheck.
    if (!key.Ulong(CKA_CLASS, &cls) || (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY))
        return CKR_KEY_TYPE_INCONSISTENT;
    // The key must be of the mechanism's algorithm.
    if (!key.Ulong(CKA_KEY_TYPE, &type) || type != (sm2 ? Vendor().keySm2 : CKK_RSA))
        return CKR_KEY_TYPE_INCONSISTENT;
    return CKR_OK;
}

// The parameter is the MAC length in bytes, from 4 up to the digest's full size, both ends
// included. Example: 20 is accepted for CKM_SSL3_SHA1_MAC and refused for CKM_SSL3_MD5_MAC, whose
// limit is 16.
CK_RV Ssl3CheckParams(const CK_MECHANISM& mechanism, const P11KeyObject& key)
{
    if (!mechanism.pParameter || mechanism.ulParameterLen != sizeof(CK_ULONG)) return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG m;
    // Copied rather than read through a cast, as the caller's pointer need not be aligned for a
    // CK_ULONG.
    memcpy(&m, mechanism.pParameter, sizeof m);
    const CK_ULONG most = mechanism.mechanism == CKM_SSL3_MD5_MAC ? 16 : 20;
    if (m < 4 || m > most) return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG cls = 0, type = 0;
    if (!key.Ulong(CKA_CLASS, &cls) || cls != CKO_SECRET_KEY || !key.Ulong(CKA_KEY_TYPE, &type) ||
        type != CKK_GENERIC_SECRET)
        return CKR_KEY_TYPE_INCONSISTENT;
    // A key object that does not carry its value cannot feed the MAC, so it is refused before any
    // hash starts.
    if (!key.Find(CKA_VALUE)) return CKR_KEY_HANDLE_INVALID;
    return CKR_OK;
}

}  // namespace

// Recovery has attributes of its own here, although P11OpKindOf folds it into sign and verify: a
// key with CKA_SIGN alone does not pass for a sign-recover.
CK_ATTRIBUTE_TYPE P11OpUseOf(P11OpKind index)
{
    switch (index) {
    case kP11OpEncrypt: return CKA_ENCRYPT;
    case kP11OpDecrypt: return CKA_DECRYPT;
    case kP11OpSign: return CKA_SIGN;
    case kP11OpSignRecover: return CKA_SIGN_RECOVER;
    case kP11OpVerify: return CKA_VERIFY;
    case kP11OpVerifyRecover: return CKA_VERIFY_RECOVER;
    default: return 0;
    }
}

// Checks run from cheap to costly, and those before a family's init return directly because
// nothing has been started yet. Once an init entry may have left state in the context, every
// failure must go through P11OpFree. For a digest, keyHandle and use are ignored.
CK_RV P11OpInit(CK_SLOT_ID slot, BlkP11SessionTag* session, P11OpKind index, CK_OBJECT_HANDLE keyHandle,
                const CK_MECHANISM* mechanism, CK_ATTRIBUTE_TYPE use)
{
    if (!session || !mechanism || slot == 0) return CKR_ARGUMENTS_BAD;
    BlkP11OpCtxTag* ctx = P11OpContext(session, index);
    if (!ctx) return CKR_HOST_MEMORY;
    const u32 kind = P11OpKindOf(index);
    // Returns without P11OpFree on purpose: the context belongs to an operation still running, and
    // freeing it would destroy that one.
    if (CK_RV rc = P11OpCheckStage(ctx, kP11StageInit, kind)) return rc;

    if (kind == kP11KindDigest) {
        const BlkP11DigestOpsTag* ops = P11MechDigestOps(mechanism->mechanism);
        if (!ops) return CKR_MECHANISM_INVALID;
        // The hash is prepared before P11OpRecord, so the context never turns active without it;
        // P11OpRecord leaves the hash fields alone.
        if (CK_RV rc = ops->pfnInit(ctx, mechanism->mechanism)) {
            P11OpFree(session, index);
            return rc;
        }
        const CK_RV rc = P11OpRecord(session, index, 0, *mechanism);
        if (rc) P11OpFree(session, index);
        return rc;
    }

    P11KeyObject key;
    if (CK_RV rc = P11KeyGet(slot, session, keyHandle, &key)) return rc;
    // A key does only what it reads.
    if (!key.Bool(use)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    // Only the directions that use the private half of a key pair ask for a login; encrypting and
    // verifying do not. Recovery is included, as its kind is sign.
    if (kind == kP11KindSign || kind == kP11KindDecrypt)
        if (CK_RV rc = LoginCheck(session, key)) return rc;

    // A CBC IV that is given is exactly one block.
    if (const CK_ULONG block = StandardCbcBlock(mechanism->mechanism))
        if (mechanism->pParameter && mechanism->ulParameterLen && mechanism->ulParameterLen != block)
            return CKR_MECHANISM_PARAM_INVALID;

    BlkP11OpCallTag call{slot, session, ctx, &key, kind};
    const bool recover = index == kP11OpSignRecover || index == kP11OpVerifyRecover;
    const CK_MECHANISM_TYPE m = mechanism->mechanism;
    const BlkP11MechOpsTag* family = P11MechFamilyOps(m);
    CK_RV rc = CKR_OK;
    if (recover && !(family && (index == kP11OpSignRecover ? family->pfnSignRecover : family->pfnVerifyRecover))) {
        // A family without recovery (SM2, the MACs) is refused here, not at
        // the recover call.
        rc = CKR_MECHANISM_INVALID;
    } else if (kind == kP11KindEncrypt || kind == kP11KindDecrypt) {
        // A direct return is enough, since no family code has run on the context.
        if (!family || !family->pfnInit) return CKR_MECHANISM_INVALID;
        rc = family->pfnInit(call, *mechanism, false);
    } else if (m != 0 && m == Vendor().sm2Sign) {
        rc = gs_blkP11Sm2Ops.pfnInit(call, *mechanism, recover);
    } else if ((m != 0 && m == Vendor().sm2Sm3Sign) ||
               IsAny(m, {CKM_MD2_RSA_PKCS, CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                         CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS})) {
        rc = CheckHashSign(*mechanism, key);
    } else if (IsAny(m, {CKM_RSA_PKCS, CKM_RSA_X_509})) {
        rc = gs_blkP11RsaOps.pfnInit(call, *mechanism, recover);
    } else if (P11MechIsHmac(m)) {
        rc = gs_blkP11HmacOps.pfnInit(call, *mechanism, recover);
    } else if (IsAny(m, {CKM_SSL3_MD5_MAC, CKM_SSL3_SHA1_MAC})) {
        CK_MECHANISM_TYPE digest = 0;
        rc = P11OpHashMechOf(m, &digest);
        // Parameters and key are checked before the digest starts, so a refused call leaves no
        // hash behind.
        if (!rc) rc = Ssl3CheckParams(*mechanism, key);
        if (!rc) rc = P11OpDigestStart(ctx, digest);
    } else {
        rc = CKR_MECHANISM_INVALID;
    }
    // A public-key operation whose key no path can use is refused here, not
    // at the call that would use the key.
    if (!rc && (family == &gs_blkP11RsaOps || family == &gs_blkP11Sm2Ops)) rc = P11AsymKeyCheck(key, kind, recover);
    // Recording comes last because it sets the active flag, which is what the workers take as
    // proof that all checks passed.
    if (!rc) rc = P11OpRecord(session, index, keyHandle, *mechanism);
    if (rc) P11OpFree(session, index);  // a failed init leaves the context idle
    return rc;
}

// ---- workers -----------------------------------------------------------------------------

namespace {

// Picks the table entry for a kind and stage. Null comes back both for a pair that has no output
// entry and for a field the family left empty; the worker answers either with
// CKR_MECHANISM_INVALID.
PFN_P11OpOut OutEntry(const BlkP11MechOpsTag& f, u32 kind, u32 stage)
{
    switch (kind) {
    case kP11KindEncrypt:
        return stage == kP11StageSingle ? f.pfnEncrypt : stage == kP11StageUpdate ? f.pfnEncryptUpdate
                                                     : stage == kP11StageFinal    ? f.pfnEncryptFinal
                                                                                  : nullptr;
    case kP11KindDecrypt:
        return stage == kP11StageSingle ? f.pfnDecrypt : stage == kP11StageUpdate ? f.pfnDecryptUpdate
                                                     : stage == kP11StageFinal    ? f.pfnDecryptFinal
                                                                                  : nullptr;
    case kP11KindSign:
        return stage == kP11StageSingle   ? f.pfnSign
               : stage == kP11StageUpdate ? f.pfnSignUpdate
               : stage == kP11StageFinal  ? f.pfnSignFinal
                                          : f.pfnSignRecover;
    case kP11KindVerify:
        // Single and final verification are absent because they take a signature to compare and go
        // through P11OpCheckWorker.
        return stage == kP11StageUpdate ? f.pfnVerifyUpdate : stage == kP11StageRecover ? f.pfnVerifyRecover
                                                                                        : nullptr;
    default: return nullptr;
    }
}

}  // namespace

// The index chooses the context, so a sign and a sign-recover can be active side by side in one
// session. The key's use attribute and the login are not checked again here; that was done at
// init.
CK_RV P11OpOutWorker(CK_SLOT_ID slot, BlkP11SessionTag* session, P11OpKind index, u32 stage, u8* out,
                     CK_ULONG* outLen, const u8* in, CK_ULONG inLen)
{
    BlkP11OpCtxTag* ctx = P11OpContext(session, index);
    if (!ctx) return CKR_HOST_MEMORY;
    const u32 kind = P11OpKindOf(index);
    if (CK_RV rc = P11OpCheckStage(ctx, stage, kind)) return rc;
    P11KeyObject key;
    // Fetched by handle on every call, so a key that can no longer be obtained makes the call fail
    // here, before the family is reached.
    if (CK_RV rc = P11KeyGet(slot, session, ctx->key, &key)) return rc;
    const BlkP11MechOpsTag* family = P11MechFamilyOps(ctx->mechanism);
    const PFN_P11OpOut entry = family ? OutEntry(*family, kind, stage) : nullptr;
    if (!entry) return CKR_MECHANISM_INVALID;
    BlkP11OpCallTag call{slot, session, ctx, &key, kind};
    const CK_RV rc = entry(call, out, outLen, in, inLen);
    // A failed update, such as one with a buffer too small, does not set the flag, so a
    // single-part call is still possible afterwards. Sign and verify updates do not set it here
    // either.
    if (rc == CKR_OK && stage == kP11StageUpdate && (kind == kP11KindEncrypt || kind == kP11KindDecrypt))
        ctx->updated = true;
    return rc;
}

// Serves plain verification only, so the context index is fixed; verify-recover yields data and
// goes through P11OpOutWorker.
CK_RV P11OpCheckWorker(CK_SLOT_ID slot, BlkP11SessionTag* session, u32 stage, const u8* data, CK_ULONG dataLen,
                       const u8* sig, CK_ULONG sigLen)
{
    BlkP11OpCtxTag* ctx = P11OpContext(session, kP11OpVerify);
    if (!ctx) return CKR_HOST_MEMORY;
    if (CK_RV rc = P11OpCheckStage(ctx, stage, kP11KindVerify)) return rc;
    P11KeyObject key;
    if (CK_RV rc = P11KeyGet(slot, session, ctx->key, &key)) return rc;
    const BlkP11MechOpsTag* family = P11MechFamilyOps(ctx->mechanism);
    // Every stage other than single is taken as the final, so callers should pass just these two.
    const PFN_P11OpCheck entry =
        !family ? nullptr : stage == kP11StageSingle ? family->pfnVerify : family->pfnVerifyFinal;
    if (!entry) return CKR_MECHANISM_INVALID;
    BlkP11OpCallTag call{slot, session, ctx, &key, kP11KindVerify};
    return entry(call, data, dataLen, sig, sigLen);
}

// Needs neither slot nor key: the whole state lies in the context, and the digest entries take
// that context directly.
CK_RV P11DigestWorker(BlkP11SessionTag* session, u32 stage, u8* out, CK_ULONG* outLen, const u8* in,
                      CK_ULONG inLen)
{
    BlkP11OpCtxTag* ctx = P11OpContext(session, kP11OpDigest);
    if (!ctx) return CKR_HOST_MEMORY;
    if (CK_RV rc = P11OpCheckStage(ctx, stage, kP11KindDigest)) return rc;
    const BlkP11DigestOpsTag* ops = P11MechDigestOps(ctx->mechanism);
    if (!ops) return CKR_MECHANISM_INVALID;
    CK_RV rc = CKR_OK;
    if (stage == kP11StageSingle) rc = ops->pfnDigest(ctx, out, outLen, in, inLen);
    else if (stage == kP11StageUpdate) rc = ops->pfnUpdate(ctx, in, inLen);
    else if (stage == kP11StageFinal) rc = ops->pfnFinal(ctx, out, outLen);
    else rc = CKR_FUNCTION_FAILED;
    // From now on a single-part digest on this context is refused by P11OpCheckStage until the
    // operation ends.
    if (rc == CKR_OK && stage == kP11StageUpdate) ctx->updated = true;
    return rc;
}

// Only decides; the caller does the freeing. outputGiven tells a real call from a size query, and
// outLen counts for just one rule, after a successful query.
bool P11OpShouldEnd(P11EndRule rule, CK_RV rc, bool outputGiven, CK_ULONG outLen)
{
    switch (rule) {
    case kP11EndOnOutput:
        if (rc == CKR_BUFFER_TOO_SMALL) return false;
        // A failure ends the operation, and so does success with output delivered. A successful
        // size query keeps it alive, because the caller will come back with a buffer.
        return !(rc == CKR_OK && !outputGiven);
    case kP11EndOnOutputOrEmpty:
        if (rc == CKR_BUFFER_TOO_SMALL) return false;
        // Example: a query answering 16 keeps the operation for the real call, while one answering
        // 0 ends it, as the caller has nothing left to fetch and may not call again.
        if (rc == CKR_OK && !outputGiven) return outLen == 0;
        return true;
    case kP11EndAlways: return true;
    // A buffer too small can be retried, and success means more parts may follow; both keep the
    // operation alive.
    case kP11EndOnHardFailure: return rc != CKR_OK && rc != CKR_BUFFER_TOO_SMALL;
    case kP11EndOnFailure: return rc != CKR_OK;
    }
    // A rule value outside the enumeration ends the operation rather than leaving it active.
    return true;
}
