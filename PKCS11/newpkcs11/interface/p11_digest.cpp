// The software families that need no token: digests, HMAC and the SSL 3.0
// MAC.  Their state lives in the operation context's digest group.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "common/QvCommon.h"
#include "p11_ops.h"

namespace {

// Empty input is a message too; the hash layer wants a pointer all the same.
const u8 kNoData = 0;
// The hash layer takes u32 lengths while CK_ULONG may be 64 bits wide, so input goes down in
// pieces of at most 2^30 bytes: 2.5 GiB becomes calls of 1, 1 and 0.5 GiB.
constexpr CK_ULONG kChunk = 1u << 30;

// Feeds a buffer of arbitrary CK_ULONG length. A null pointer counts as empty input whatever len
// says. On an error the pieces already fed stay in the hash, so the state is no longer usable for
// this message.
QvErrorCode FeedHash(QvHashHandle h, const u8* data, CK_ULONG len)
{
    if (!data || len == 0) return QvHashUpdate(h, &kNoData, 0);
    for (CK_ULONG done = 0; done < len;) {
        const u32 n = static_cast<u32>(std::min(len - done, kChunk));
        if (QvErrorCode rc = QvHashUpdate(h, data + done, n)) return rc;
        done += n;
    }
    return QV_OK;
}

// The same splitting as FeedHash, for the keyed state.
QvErrorCode FeedHmac(QvHmacHandle h, const u8* data, CK_ULONG len)
{
    if (!data || len == 0) return QvHmacUpdate(h, &kNoData, 0);
    for (CK_ULONG done = 0; done < len;) {
        const u32 n = static_cast<u32>(std::min(len - done, kChunk));
        if (QvErrorCode rc = QvHmacUpdate(h, data + done, n)) return rc;
        done += n;
    }
    return QV_OK;
}

// ---- digests ------------------------------------------------------------------------------------

CK_RV DigestInit(BlkP11OpCtxTag* ctx, CK_MECHANISM_TYPE mechanism)
{
    u32 id = 0;
    CK_ULONG len = 0;
    // An unknown mechanism is refused before the context is touched, so a hash already there
    // survives.
    if (!P11DigestHashOf(mechanism, &id, &len)) return CKR_MECHANISM_INVALID;
    // The context owns its hash handle; starting again without this release would leak the earlier
    // one.
    if (ctx->hash) QvHashRelease(ctx->hash);
    ctx->hash = nullptr;
    if (QvHashInit(&ctx->hash, nullptr, id) != QV_OK || !ctx->hash) return CKR_HOST_MEMORY;
    // Kept for later steps: Ssl3Outer reads both to start its second hash with the same algorithm
    // and to know how much of the inner result to feed.
    ctx->digestMech = mechanism;
    ctx->digestLen = len;
    return CKR_OK;
}

// A null out or a short buffer is answered with the needed length before the hash is finished, so
// the caller can come back with a larger buffer.
CK_RV DigestFinal(BlkP11OpCtxTag* ctx, u8* out, CK_ULONG* outLen)
{
    if (!out) {
        *outLen = ctx->digestLen;
        return CKR_OK;
    }
    if (*outLen < ctx->digestLen) {
        *outLen = ctx->digestLen;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (QvHashFinal(ctx->hash, out) != QV_OK) return CKR_FUNCTION_FAILED;
    *outLen = ctx->digestLen;
    return CKR_OK;
}

CK_RV DigestUpdate(BlkP11OpCtxTag* ctx, const u8* in, CK_ULONG inLen)
{
    return FeedHash(ctx->hash, in, inLen) == QV_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV DigestOnce(BlkP11OpCtxTag* ctx, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG inLen)
{
    // Has to be tested before any data is fed. Otherwise a length query followed by the real call
    // would hash the message twice. DigestFinal gives only the length answer on this path.
    if (!out || *outLen < ctx->digestLen) return DigestFinal(ctx, out, outLen);
    if (CK_RV rc = DigestUpdate(ctx, in, inLen)) return rc;
    return DigestFinal(ctx, out, outLen);
}

// ---- HMAC -----------------------------------------------------------------------------------------

bool IsGeneralHmac(CK_MECHANISM_TYPE m)
{
    return m == CKM_MD5_HMAC_GENERAL || m == CKM_SHA_1_HMAC_GENERAL || m == CKM_SHA256_HMAC_GENERAL ||
           m == CKM_SHA384_HMAC_GENERAL || m == CKM_SHA512_HMAC_GENERAL || m == CKM_MD2_HMAC_GENERAL;
}

CK_RV HmacInit(BlkP11OpCallTag& call, const CK_MECHANISM& mechanism, bool)
{
    CK_MECHANISM_TYPE digest = 0;
    u32 hashId = 0;
    CK_ULONG hashLen = 0;
    // MD2 has no implementation: its MACs are listed and refused.
    if (P11OpHashMechOf(mechanism.mechanism, &digest) || !P11DigestHashOf(digest, &hashId, &hashLen))
        return CKR_MECHANISM_INVALID;
    // The plain mechanisms give the full digest length; the general ones replace it with the
    // caller's.
    CK_ULONG macLen = hashLen;
    if (IsGeneralHmac(mechanism.mechanism)) {
        if (!mechanism.pParameter || mechanism.ulParameterLen != sizeof(CK_ULONG))
            return CKR_MECHANISM_PARAM_INVALID;
        // Copied bytewise, since the caller's parameter pointer need not be aligned for a
        // CK_ULONG.
        memcpy(&macLen, mechanism.pParameter, sizeof macLen);
        // For SHA-256 this admits 1 to 32; 0 and 33 are refused.
        if (macLen == 0 || macLen > hashLen) return CKR_MECHANISM_PARAM_INVALID;
    } else if (mechanism.pParameter || mechanism.ulParameterLen) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    CK_ULONG type = 0;
    if (!call.key->Ulong(CKA_KEY_TYPE, &type) || type != CKK_GENERIC_SECRET) return CKR_KEY_TYPE_INCONSISTENT;
    const std::vector<u8>* value = call.key->Find(CKA_VALUE);
    if (!value) return CKR_KEY_SIZE_RANGE;
    BlkP11OpCtxTag* ctx = call.ctx;
    // Mechanism, parameter and key have been checked by now, so a refused call leaves the previous
    // HMAC state in place.
    if (ctx->hmac) QvHmacRelease(ctx->hmac);
    ctx->hmac = nullptr;
    // A key of zero length still gets a valid pointer, as data() of an empty vector may be null.
    if (QvHmacInit(hashId, nullptr, value->empty() ? &kNoData : value->data(), static_cast<u32>(value->size()),
                   &ctx->hmac) != QV_OK) {
        QvHmacRelease(ctx->hmac);
        ctx->hmac = nullptr;
        return CKR_FUNCTION_FAILED;
    }
    ctx->macLen = macLen;
    ctx->digestLen = hashLen;
    return CKR_OK;
}

// The whole MAC into mac (room for 64 bytes).
CK_RV HmacFinish(BlkP11OpCtxTag* ctx, u8* mac)
{
    // Goes in as the room in mac and comes back as the length written.
    u32 n = QV_HASH_MAX_DIGEST;
    if (QvHmacFinal(ctx->hmac, mac, &n) != QV_OK) return CKR_FUNCTION_FAILED;
    // A result shorter than macLen would have the callers copy or compare bytes of mac that were
    // never set.
    return n < ctx->macLen ? CKR_SIGNATURE_LEN_RANGE : CKR_OK;
}

CK_RV HmacSignFinal(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8*, CK_ULONG)
{
    if (!outLen) return CKR_ARGUMENTS_BAD;
    BlkP11OpCtxTag* ctx = call.ctx;
    if (!out) return P11CopyOut(nullptr, outLen, nullptr, ctx->macLen);
    // Like the null query above, this leaves the HMAC unfinished, so the call can be repeated.
    if (*outLen < ctx->macLen) {
        *outLen = ctx->macLen;
        return CKR_BUFFER_TOO_SMALL;
    }
    // The full MAC goes to a local buffer because the caller's may have room for macLen bytes
    // only.
    u8 mac[QV_HASH_MAX_DIGEST];
    CK_RV rc = HmacFinish(ctx, mac);
    if (rc == CKR_OK) rc = P11CopyOut(out, outLen, mac, ctx->macLen);
    OPENSSL_cleanse(mac, sizeof mac);
    return rc;
}

CK_RV HmacSign(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG inLen)
{
    // Feeds the data only when HmacSignFinal will go on to finish. With macLen 16 and *outLen 8
    // nothing is fed, and the retry with a larger buffer starts from the same state.
    if (out && *outLen >= call.ctx->macLen && FeedHmac(call.ctx->hmac, in, inLen) != QV_OK)
        return CKR_FUNCTION_FAILED;
    return HmacSignFinal(call, out, outLen, nullptr, 0);
}

CK_RV HmacUpdate(BlkP11OpCallTag& call, u8*, CK_ULONG*, const u8* in, CK_ULONG inLen)
{
    return FeedHmac(call.ctx->hmac, in, inLen) == QV_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Serves both the one-call verify and the end of a multi-part one; with no data passed, it
// finishes over what HmacUpdate has fed.
CK_RV HmacVerify(BlkP11OpCallTag& call, const u8* data, CK_ULONG dataLen, const u8* sig, CK_ULONG sigLen)
{
    BlkP11OpCtxTag* ctx = call.ctx;
    if (data || dataLen)
        if (FeedHmac(ctx->hmac, data, dataLen) != QV_OK) return CKR_FUNCTION_FAILED;
    u8 mac[QV_HASH_MAX_DIGEST];
    CK_RV rc = HmacFinish(ctx, mac);
    if (rc == CKR_OK && sigLen != ctx->macLen) rc = CKR_SIGNATURE_LEN_RANGE;
    // The lengths are equal by now, so sigLen stays within mac. CRYPTO_memcmp takes the same time
    // wherever the first difference lies, which a plain memcmp would reveal.
    if (rc == CKR_OK && CRYPTO_memcmp(mac, sig, sigLen) != 0) rc = CKR_SIGNATURE_INVALID;
    OPENSSL_cleanse(mac, sizeof mac);
    return rc;
}

// ---- SSL 3.0 MAC -------------------------------------------------------------------------------------
// MAC = first m bytes of H(secret ‖ pad2 ‖ H(secret ‖ pad1 ‖ data)).

CK_ULONG Ssl3Length(const BlkP11OpCtxTag* ctx)
{
    // The requested MAC length is stored as raw bytes in param, so it is copied out rather than
    // read through a cast pointer.
    CK_ULONG m = 0;
    if (ctx->param.size() >= sizeof m) memcpy(&m, ctx->param.data(), sizeof m);
    return m;
}

CK_ULONG Ssl3PadCount(const BlkP11OpCtxTag* ctx) { return ctx->mechanism == CKM_SSL3_MD5_MAC ? 48 : 40; }

// Puts the secret and the pad into the current hash: 0x36 opens the inner hash, 0x5C the outer. It
// must come before any message data or inner digest.
CK_RV Ssl3FeedSecretAndPad(BlkP11OpCallTag& call, u8 padByte)
{
    const std::vector<u8>* secret = call.key->Find(CKA_VALUE);
    if (!secret) return CKR_KEY_SIZE_RANGE;
    // Sized for the longer MD5 pad; the other mechanism feeds the first 40 bytes.
    u8 pad[48];
    memset(pad, padByte, sizeof pad);
    if (FeedHash(call.ctx->hash, secret->data(), secret->size()) != QV_OK ||
        FeedHash(call.ctx->hash, pad, Ssl3PadCount(call.ctx)) != QV_OK)
        return CKR_FUNCTION_FAILED;
    return CKR_OK;
}

// Finishes the inner hash (started and fed by the caller) and computes the
// whole outer hash into mac (64 bytes).
CK_RV Ssl3Outer(BlkP11OpCallTag& call, u8* mac)
{
    BlkP11OpCtxTag* ctx = call.ctx;
    u8 inner[QV_HASH_MAX_DIGEST];
    // Taken before the digest is started again, so the inner result's length and algorithm do not
    // depend on what the restart does to the context.
    const CK_ULONG n = ctx->digestLen;
    const CK_MECHANISM_TYPE digest = ctx->digestMech;
    CK_RV rc = QvHashFinal(ctx->hash, inner) == QV_OK ? CKR_OK : CKR_FUNCTION_FAILED;
    // The finished inner hash cannot take more input; the outer one needs a fresh state in the
    // same context.
    if (rc == CKR_OK) rc = P11OpDigestStart(ctx, digest);
    if (rc == CKR_OK) rc = Ssl3FeedSecretAndPad(call, 0x5C);
    if (rc == CKR_OK && FeedHash(ctx->hash, inner, n) != QV_OK) rc = CKR_FUNCTION_FAILED;
    if (rc == CKR_OK && QvHashFinal(ctx->hash, mac) != QV_OK) rc = CKR_FUNCTION_FAILED;
    // A requested length above the digest, such as 20 with MD5's 16, is refused here, before a
    // caller takes that many bytes from mac.
    if (rc == CKR_OK && n < Ssl3Length(ctx)) rc = CKR_SIGNATURE_LEN_RANGE;
    OPENSSL_cleanse(inner, sizeof inner);
    return rc;
}

// The null handle marks the operation as over: Ssl3Compute and Ssl3Update both refuse to run on
// it.
void Ssl3Release(BlkP11OpCtxTag* ctx)
{
    if (ctx->hash) QvHashRelease(ctx->hash);
    ctx->hash = nullptr;
}

// The MAC of everything fed so far (single part: data given here).  A
// multi-part MAC without any update still covers the secret and pad1.
CK_RV Ssl3Compute(BlkP11OpCallTag& call, const u8* data, CK_ULONG dataLen, bool single, u8* mac)
{
    BlkP11OpCtxTag* ctx = call.ctx;
    if (!ctx->hash) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rc = CKR_OK;
    // After an update the secret and pad1 are already in the hash, and feeding them again would
    // change the MAC.
    if (single || !ctx->updated) rc = Ssl3FeedSecretAndPad(call, 0x36);
    if (rc == CKR_OK && single && FeedHash(ctx->hash, data, dataLen) != QV_OK) rc = CKR_FUNCTION_FAILED;
    if (rc == CKR_OK) rc = Ssl3Outer(call, mac);
    // Reached on success and failure alike, so a computed MAC ends the operation and a second
    // attempt gets CKR_OPERATION_NOT_INITIALIZED.
    Ssl3Release(ctx);
    return rc;
}

// Length queries and short buffers return before Ssl3Compute, which consumes the hash, so the
// caller may repeat the call with enough room.
CK_RV Ssl3SignAny(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG inLen, bool single)
{
    const CK_ULONG m = Ssl3Length(call.ctx);
    if (!out) return P11CopyOut(nullptr, outLen, nullptr, m);
    if (*outLen < m) {
        *outLen = m;
        return CKR_BUFFER_TOO_SMALL;
    }
    u8 mac[QV_HASH_MAX_DIGEST];
    CK_RV rc = Ssl3Compute(call, in, inLen, single, mac);
    if (rc == CKR_OK) rc = P11CopyOut(out, outLen, mac, m);
    OPENSSL_cleanse(mac, sizeof mac);
    return rc;
}

CK_RV Ssl3Sign(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG inLen)
{
    return Ssl3SignAny(call, out, outLen, in, inLen, true);
}
CK_RV Ssl3SignFinal(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8*, CK_ULONG)
{
    return Ssl3SignAny(call, out, outLen, nullptr, 0, false);
}

CK_RV Ssl3Update(BlkP11OpCallTag& call, u8*, CK_ULONG*, const u8* in, CK_ULONG inLen)
{
    BlkP11OpCtxTag* ctx = call.ctx;
    if (!ctx->hash) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rc = CKR_OK;
    // The first update opens the inner hash with the secret and pad1; later ones add message data
    // only.
    if (!ctx->updated) rc = Ssl3FeedSecretAndPad(call, 0x36);
    if (rc == CKR_OK && FeedHash(ctx->hash, in, inLen) != QV_OK) rc = CKR_FUNCTION_FAILED;
    // Set after the data went in. A failed update drops the hash instead, so that a later call
    // cannot produce a MAC over part of the message.
    if (rc == CKR_OK) ctx->updated = true;
    else Ssl3Release(ctx);
    return rc;
}

// Computes first and compares afterwards, so a wrong signature length also ends the operation.
CK_RV Ssl3VerifyAny(BlkP11OpCallTag& call, const u8* data, CK_ULONG dataLen, const u8* sig, CK_ULONG sigLen,
                    bool single)
{
    u8 mac[QV_HASH_MAX_DIGEST];
    const CK_ULONG m = Ssl3Length(call.ctx);
    CK_RV rc = Ssl3Compute(call, data, dataLen, single, mac);
    // Must precede the comparison, which reads m bytes from sig.
    if (rc == CKR_OK && sigLen != m) rc = CKR_SIGNATURE_LEN_RANGE;
    if (rc == CKR_OK && CRYPTO_memcmp(mac, sig, m) != 0) rc = CKR_SIGNATURE_INVALID;
    OPENSSL_cleanse(mac, sizeof mac);
    return rc;
}
CK_RV Ssl3Verify(BlkP11OpCallTag& call, const u8* data, CK_ULONG dataLen, const u8* sig, CK_ULONG sigLen)
{
    return Ssl3VerifyAny(call, data, dataLen, sig, sigLen, true);
}
// The message has already gone through Ssl3Update, so just the signature is passed on.
CK_RV Ssl3VerifyFinal(BlkP11OpCallTag& call, const u8*, CK_ULONG, const u8* sig, CK_ULONG sigLen)
{
    return Ssl3VerifyAny(call, nullptr, 0, sig, sigLen, false);
}

// Init step for the SSL 3.0 MAC, with no checks of its own: the functions above expect the hash
// and param to be set in the context when they run, and the length is judged in Ssl3Outer.
CK_RV AlwaysOk(BlkP11OpCallTag&, const CK_MECHANISM&, bool) { return CKR_OK; }

}  // namespace

const BlkP11DigestOpsTag gs_blkP11DigestOps = {DigestInit, DigestOnce, DigestUpdate, DigestFinal};

// Entries are matched by position, so their order must follow the struct. HmacUpdate stands for
// both the signing and the verifying update, and HmacVerify for both the one-call and the final
// verify.
const BlkP11MechOpsTag gs_blkP11HmacOps = {
    0xF0,        HmacInit,      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    HmacSign,    HmacUpdate,    HmacSignFinal, HmacVerify, HmacUpdate, HmacVerify, nullptr, nullptr,
};

// Differs from the HMAC table in having a separate Ssl3VerifyFinal, because Ssl3Compute must be
// told whether the secret and pad1 are still to be fed.
const BlkP11MechOpsTag gs_blkP11Ssl3Ops = {
    0xF0,     AlwaysOk,   nullptr,       nullptr,    nullptr,     nullptr,         nullptr, nullptr,
    Ssl3Sign, Ssl3Update, Ssl3SignFinal, Ssl3Verify, Ssl3Update, Ssl3VerifyFinal, nullptr, nullptr,
};
