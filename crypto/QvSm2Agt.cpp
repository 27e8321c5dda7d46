/*
 * Runs both sides of an SM2 key agreement. The sponsor first obtains a context with Z_A and t_A,
 * passes on its temporary public key, and later turns the responder's two public keys into the
 * shared key; the responder does its whole part in one call. Both sides end in the same helper,
 * each with its own t and the other side's points, and Z_A precedes Z_B on both so that the keys
 * match. The sponsor's context lasts until the final call wipes and frees it.
 */
#include "QvSm2Agt.h"

#include <cstring>

#include "QvCommon.h"
#include "tinyEcc.h"

namespace {

constexpr u32 kStartTag = 0x41475458;
constexpr u32 kEndTag = 0x54544741;

// Looks at the record's type and length only; a point off the curve is found later, in SharedKey.
bool IsSm2(const BlkAsymKeyTag* k) { return k && k->keyType == QV_ASYM_SM2 && k->keyLen == 32; }

void Point(const BlkAsymKeyTag* k, u8 xy[64])
{
    memcpy(xy, k->sm2.x, 32);
    memcpy(xy + 32, k->sm2.y, 32);
}

// xbar as a 32-byte scalar: 2^127 + (x mod 2^127).
void XBar(const u8* x, u8 out[32])
{
    memset(out, 0, 16);
    memcpy(out + 16, x + 16, 16);
    // Byte 16 holds bits 127 to 120, so this sets bit 127 whatever x had there: 0x35 becomes 0xB5,
    // and 0xB5 stays.
    out[16] |= 0x80;
}

// [t](P + [xbar_R] R), then K = KDF(x || y || Z_A || Z_B, keyLen).
QvErrorCode SharedKey(const u8* t, const BlkAsymKeyTag* P, const BlkAsymKeyTag* R, const u8* zA, const u8* zB,
                      u32 keyLen, u8* key)
{
    tinyEcc_st* c = tinyEccInit(QV_ASYM_SM2);
    if (!c) return QV_ERR_NO_MEMORY;
    u8 p[64], r[64], xbar[32], q[64], z[128];
    Point(P, p);
    Point(R, r);
    XBar(R->sm2.x, xbar);
    // Each step checks that its input points lie on the curve; the point at
    // infinity has no affine form and fails the last step.
    QvErrorCode rc = tinyEccPointMul(c, xbar, r, q);
    if (rc == QV_OK) rc = tinyEccPointAdd(c, p, q, q);
    if (rc == QV_OK) rc = tinyEccPointMul(c, t, q, z);
    // Freed before rc is examined, so success and failure both release the curve context.
    tinyEccFree(&c);
    if (rc != QV_OK) return QV_ERR_INVALID_DATA;
    memcpy(z + 64, zA, 32);
    memcpy(z + 96, zB, 32);
    rc = tinySM3_KDF(z, sizeof z, nullptr, keyLen, key);
    QvMemSafeClear(z, sizeof z);
    QvMemSafeClear(q, sizeof q);
    return rc;
}

QvErrorCode Za(const char* id, const BlkAsymKeyTag* k, u8 z[32])
{
    u8 xy[64];
    Point(k, xy);
    return tinySM2CalcZa(id, xy, z);
}

}  // namespace

QvErrorCode QvSm2AgtSponsorInit(const char* idA, const BlkAsymKeyTag* sponsorKey, BlkAsymKeyTag* tempKey,
                                BlkSm2AgtCtxTag** out)
{
    BlkSm2AgtCtxTag* ctx = nullptr;
    QvErrorCode rc = QvMemAlloc(reinterpret_cast<void**>(&ctx), nullptr, sizeof *ctx);
    if (rc != QV_OK) return rc;
    // The context already exists at this point, so a rejected parameter has to free it as well.
    if (!IsSm2(sponsorKey) || !tempKey || !out || (tempKey->keyType != 0 && !IsSm2(tempKey))) {
        QvMemFree(&ctx);
        return QV_ERR_INVALID_PARAM;
    }
    *out = nullptr;
    rc = Za(idA, sponsorKey, ctx->zA);
    if (rc == QV_OK && tempKey->keyType == 0) {
        memset(tempKey, 0, sizeof *tempKey);
        tempKey->keyType = QV_ASYM_SM2;
        tempKey->keyLen = 32;
        rc = QvAsymGenKeyPair(tempKey);
    }
    // A key pair supplied by the caller must still hold its private half, which is used here and
    // wiped after success; a further agreement therefore needs a new pair.
    if (rc == QV_OK) rc = tinySM2AgtCalcT(sponsorKey->sm2.d, tempKey->sm2.x, tempKey->sm2.d, ctx->tA);
    if (rc != QV_OK) {
        QvMemSafeClear(ctx, sizeof *ctx);
        QvMemFree(&ctx);
        return rc;
    }
    // r_A is only needed inside t_A: the caller keeps R_A, never r_A.
    QvMemSafeClear(tempKey->sm2.d, sizeof tempKey->sm2.d);
    // The tags mark a completed context, and QvSm2AgtSponsorGenSKey refuses one that lacks either.
    ctx->startTag = kStartTag;
    ctx->endTag = kEndTag;
    *out = ctx;
    return QV_OK;
}

QvErrorCode QvSm2AgtSponsorGenSKey(const BlkSm2AgtCtxTag* ctx, const char* idB, const BlkAsymKeyTag* responderPub,
                                   const BlkAsymKeyTag* responderTempPub, u32 keyLen, u8* key)
{
    if (!ctx || ctx->startTag != kStartTag || ctx->endTag != kEndTag || !IsSm2(responderPub) ||
        !IsSm2(responderTempPub) || !key || !keyLen)
        return QV_ERR_INVALID_PARAM;
    u8 zB[32];
    // Z_B is bound to the responder's permanent key, not the temporary one.
    const QvErrorCode rc = Za(idB, responderPub, zB);
    if (rc != QV_OK) return rc;
    return SharedKey(ctx->tA, responderPub, responderTempPub, ctx->zA, zB, keyLen, key);
}

QvErrorCode QvSm2AgtResponderGenSKey(const char* idA, const BlkAsymKeyTag* sponsorPub,
                                     const BlkAsymKeyTag* sponsorTempPub, const char* idB,
                                     const BlkAsymKeyTag* responderKey, u32 keyLen, BlkAsymKeyTag* outTemp, u8* key)
{
    if (!IsSm2(sponsorPub) || !IsSm2(sponsorTempPub) || !IsSm2(responderKey) || !outTemp || !key || !keyLen)
        return QV_ERR_INVALID_PARAM;
    // Cleared before the sponsor's records are read, so outTemp must not be one of the input
    // records.
    memset(outTemp, 0, sizeof *outTemp);
    outTemp->keyType = QV_ASYM_SM2;
    outTemp->keyLen = 32;
    QvErrorCode rc = QvAsymGenKeyPair(outTemp);
    u8 zA[32], zB[32], tB[32];
    if (rc == QV_OK) rc = Za(idA, sponsorPub, zA);
    if (rc == QV_OK) rc = Za(idB, responderKey, zB);
    if (rc == QV_OK) rc = tinySM2AgtCalcT(responderKey->sm2.d, outTemp->sm2.x, outTemp->sm2.d, tB);
    if (rc == QV_OK) rc = SharedKey(tB, sponsorPub, sponsorTempPub, zA, zB, keyLen, key);
    // Reached after a failed step too, so t_B is wiped either way.
    QvMemSafeClear(tB, sizeof tB);
    return rc;
}

QvErrorCode QvSm2AgtSponsorFinal(BlkSm2AgtCtxTag** ctx)
{
    // A null pointer or an already empty handle counts as success.
    if (ctx && *ctx) {
        QvMemSafeClear(*ctx, sizeof **ctx);
        QvMemFree(ctx);
    }
    return QV_OK;
}
