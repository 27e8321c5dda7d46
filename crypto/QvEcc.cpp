// The SM2 and elliptic-curve API over the curve-context facade.
#include "QvEcc.h"

#include <cstring>
#include <vector>

#include "QvCommon.h"
#include "QvHash.h"
#include "tinyEcc.h"

namespace {

// Checks arguments, manages contexts and arranges buffers around the tinyEcc and tinySM2 calls
// that do the curve arithmetic. Callers either hold a context from QvEccInit or QvEccInitWithCurve
// and give it back through QvEccRelease, or use the SM2 functions, which need none; where those
// open a context themselves, EccCtx frees it on every return path. SM2 coordinates and signature
// halves are 32 bytes each and are joined to 64 bytes for the lower layer. Encryption and
// decryption also convert between the two ciphertext orders.
struct EccCtx {
    // Owned, and null when the init call failed. An EccCtx must not be copied, since each copy
    // would free the same pointer.
    tinyEcc_st* c;
    explicit EccCtx(tinyEcc_st* p) : c(p) {}
    ~EccCtx() { tinyEccFree(&c); }
};

// Serves for r || s as well as x || y; it fits 32-byte halves only.
void Join(const u8* x, const u8* y, u8 xy[64])
{
    memcpy(xy, x, 32);
    memcpy(xy + 32, y, 32);
}

}  // namespace

QvErrorCode QvEccInit(u32 id, tinyEcc_st** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = tinyEccInit(id);
    if (*out) return QV_OK;
    // A null context has two causes: with the groups open the id is to blame, otherwise the
    // library has not been initialized.
    return tinyEccGroupsOpen() ? QV_ERR_INVALID_PARAM : QV_ERR_NOT_INITIALIZED;
}

QvErrorCode QvEccRelease(tinyEcc_st** ctx)
{
    tinyEccFree(ctx);
    return QV_OK;
}

QvErrorCode QvEccInitWithCurve(const BlkEccCurveTag* curve, tinyEcc_st** out)
{
    if (!curve || !out) return QV_ERR_INVALID_PARAM;
    *out = tinyEccInitWithCurve(curve);
    // The init call reports failure only as null, so every cause comes back as
    // QV_ERR_INVALID_PARAM.
    return *out ? QV_OK : QV_ERR_INVALID_PARAM;
}

QvErrorCode QvEccGetCurveParam(const tinyEcc_st* ctx, u32* id, BlkEccCurveTag* curve)
{
    return tinyEccGetCurve(ctx, id, curve);
}

u32 QvEccGetModLen(u32 id)
{
    // Opens a context just for this query and frees it on return, so callers asking often should
    // keep the result.
    EccCtx c(tinyEccInit(id));
    return tinyEccGetModLen(c.c);
}

u32 QvEccGetModBitLen(u32 id)
{
    EccCtx c(tinyEccInit(id));
    return tinyEccGetModBitLen(c.c);
}

// This and the next four wrappers add no checks; the layer below decides what it refuses.
QvErrorCode QvEccGenKey(tinyEcc_st* ctx, u8* d, u8* point) { return tinyEccGenKey(ctx, d, point); }
QvErrorCode QvEccGetPubKey(tinyEcc_st* ctx, const u8* d, u8* point) { return tinyEccCalcPubKey(ctx, d, point); }
QvErrorCode QvEccPointAdd(tinyEcc_st* ctx, const u8* P, const u8* Q, u8* out) { return tinyEccPointAdd(ctx, P, Q, out); }
QvErrorCode QvEccPointMul(tinyEcc_st* ctx, const u8* k, const u8* P, u8* out) { return tinyEccPointMul(ctx, k, P, out); }
QvErrorCode QvEccPointCheck(tinyEcc_st* ctx, const u8* P, u32 len) { return tinyEccPointCheck(ctx, P, len); }

QvErrorCode QvSm2GenKey(u8* d, u8* x, u8* y)
{
    if (!d || !x || !y) return QV_ERR_INVALID_PARAM;
    EccCtx c(tinyEccInit(QV_ASYM_SM2));
    // The id is fixed here, so a null context is reported as lack of memory rather than as a bad
    // parameter.
    if (!c.c) return QV_ERR_NO_MEMORY;
    u8 xy[64];
    const QvErrorCode rc = tinyEccGenKey(c.c, d, xy);
    // x and y are written only on success, because the point is first built in xy.
    if (rc == QV_OK) tinyEccPointSplit(xy, 32, x, y);
    return rc;
}

QvErrorCode QvSm2ExportPubKey(const u8* d, u8* x, u8* y)
{
    if (!d || !x || !y) return QV_ERR_INVALID_PARAM;
    EccCtx c(tinyEccInit(QV_ASYM_SM2));
    if (!c.c) return QV_ERR_NO_MEMORY;
    u8 xy[64];
    const QvErrorCode rc = tinyEccCalcPubKey(c.c, d, xy);
    if (rc == QV_OK) tinyEccPointSplit(xy, 32, x, y);
    return rc;
}

QvErrorCode QvSm2CheckPrivateKey(const u8* d)
{
    if (!d) return QV_ERR_INVALID_PARAM;
    EccCtx c(tinyEccInit(QV_ASYM_SM2));
    if (!c.c) return QV_ERR_NO_MEMORY;
    return tinyEccCheckPrivateKey(c.c, d);
}

QvErrorCode QvEccGenSignData(u32 id, u32 hashAlg, const u8* x, const u8* y, const u8* data, u32 dataLen, u8* e)
{
    EccCtx c(tinyEccInit(id));
    if (!c.c) return QV_ERR_INVALID_PARAM;
    const u32 L = c.c->curveLen;
    std::vector<u8> pt;
    // Both coordinates are needed for the key to be passed on; if either is null, the call goes
    // ahead with a null point.
    if (x && y) {
        pt.resize(2 * L);
        tinyEccPointMerge(x, y, L, pt.data());
    }
    return tinyEccGenSignData(c.c, pt.empty() ? nullptr : pt.data(), 1, hashAlg, data, dataLen, e);
}

QvErrorCode QvEccSign(tinyEcc_st* ctx, const u8* d, const u8* e, u8* sig)
{
    if (!ctx || !d || !e || !sig) return QV_ERR_INVALID_PARAM;
    // tinyEccSign is given no key, so the key must be set in ctx first. The call changes ctx, so
    // threads must not share one without locking.
    QvErrorCode rc = tinyEccSetKey(ctx, d, 0);
    if (rc == QV_OK) rc = tinyEccSign(ctx, e, sig);
    return rc;
}

QvErrorCode QvEccSignMsg(tinyEcc_st* ctx, const u8* d, u32 hashAlg, const u8* data, u32 dataLen, u8* sig)
{
    if (!ctx || !d || !sig) return QV_ERR_INVALID_PARAM;
    QvErrorCode rc = tinyEccSetKey(ctx, d, 1);
    if (rc == QV_OK) rc = tinyEccSignMsg(ctx, hashAlg, data, dataLen, sig);
    return rc;
}

QvErrorCode QvEccVerify(tinyEcc_st* ctx, const u8* point, const u8* e, const u8* sig)
{
    return tinyEccVerifyEx(ctx, point, e, sig);
}

QvErrorCode QvEccVerifySignatureMsg(tinyEcc_st* ctx, const u8* point, u32 hashAlg, const u8* data, u32 dataLen,
                                    const u8* sig)
{
    if (!ctx || !point || !sig) return QV_ERR_INVALID_PARAM;
    u8 e[66];
    // e is derived with the same point that then checks the signature; if this step fails, its
    // error is returned and nothing is verified.
    QvErrorCode rc = tinyEccGenSignData(ctx, point, 1, hashAlg, data, dataLen, e);
    if (rc == QV_OK) rc = tinyEccVerifyEx(ctx, point, e, sig);
    return rc;
}

QvErrorCode QvSm2Sign(const u8* d, const u8* e, u8* r, u8* s)
{
    if (!d || !e || !r || !s) return QV_ERR_INVALID_PARAM;
    u8 sig[64];
    QvErrorCode rc = tinyEccSignEx(QV_ASYM_SM2, d, e, sig);
    if (rc == QV_ERR_INVALID_PARAM) rc = QV_ERR_INVALID_DATA;  // a refused key or engine failure
    // The signature goes through a local buffer, so r and s stay untouched on failure.
    if (rc == QV_OK) tinyEccPointSplit(sig, 32, r, s);
    return rc;
}

QvErrorCode QvSm2Verify(const u8* x, const u8* y, const u8* e, const u8* r, const u8* s)
{
    if (!x || !y || !e || !r || !s) return QV_ERR_INVALID_PARAM;
    EccCtx c(tinyEccInit(QV_ASYM_SM2));
    if (!c.c) return QV_ERR_NO_MEMORY;
    u8 xy[64], sig[64];
    Join(x, y, xy);
    Join(r, s, sig);
    return tinyEccVerifyEx(c.c, xy, e, sig);
}

QvErrorCode QvSm2SignMsg(const u8* d, const u8* data, u32 dataLen, u8* sig, i32* sigLen)
{
    if (!d || !sig) return QV_ERR_INVALID_PARAM;
    EccCtx c(tinyEccInit(QV_ASYM_SM2));
    if (!c.c) return QV_ERR_NO_MEMORY;
    QvErrorCode rc = tinyEccSetKey(c.c, d, 1);
    if (rc == QV_OK) rc = tinyEccSignMsg(c.c, QV_HASH_SM3, data, dataLen, sig);
    // sigLen is optional and is set only on success; it is not read as a capacity, so sig must
    // already have room for 64 bytes.
    if (rc == QV_OK && sigLen) *sigLen = 64;
    return rc;
}

QvErrorCode QvSm2GetZa(const char* id, const u8* x, const u8* y, u8* z)
{
    if (!x || !y || !z) return QV_ERR_INVALID_PARAM;
    u8 xy[64];
    Join(x, y, xy);
    const QvErrorCode rc = tinySM2CalcZa(id, xy, z);
    // Success and lack of memory pass through; all other errors become QV_ERR_INVALID_DATA.
    return rc == QV_ERR_NO_MEMORY ? rc : (rc == QV_OK ? QV_OK : QV_ERR_INVALID_DATA);
}

// Returns the digest length, 32, or 0 for any failure, including empty input. With flag 0 the key
// is ignored and the data hashed directly; otherwise an SM2 key of length 32 is required, and its
// public point goes into the hash.
u32 QvSm3Hash(u32 flag, const BlkAsymKeyTag* key, const u8* data, u32 len, u8* out)
{
    if (!data || !out || !len) return 0;
    if (!flag) return QvHashData(QV_HASH_SM3, data, len, out) == 32 ? 32 : 0;
    if (!key || key->keyType != QV_ASYM_SM2 || key->keyLen != 32) return 0;
    u8 xy[64];
    Join(key->sm2.x, key->sm2.y, xy);
    return tinySM3HashWithZa(xy, 1, data, len, out) == QV_OK ? 32 : 0;
}

QvErrorCode QvSm2EncWithMode(const u8* x, const u8* y, const u8* msg, u32 msgLen, u8* out, u32* outLen, u32 mode)
{
    if ((mode != QV_SM2_C1C2C3 && mode != QV_SM2_C1C3C2) || !x || !y || !msg || !outLen || !msgLen)
        return QV_ERR_INVALID_PARAM;
    // Keeps the sum on the next line from wrapping to a small size that would pass the capacity
    // check.
    if (msgLen > 0xFFFFFFFFu - QV_SM2_CIPHER_OVERHEAD) return QV_ERR_INVALID_PARAM;
    const u32 need = msgLen + QV_SM2_CIPHER_OVERHEAD;
    if (!out) {
        *outLen = need;
        return QV_OK;
    }
    if (*outLen < need) {
        *outLen = need;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    u8 xy[64];
    Join(x, y, xy);
    u32 len = need;
    QvErrorCode rc = tinySM2Encrypt(xy, msg, msgLen, out, &len);
    if (rc == QV_ERR_NO_MEMORY) return rc;
    if (rc != QV_OK || len != need) return QV_ERR_INVALID_DATA;
    // The lower layer writes C1 (64 bytes), C3 (32), C2. For C1C2C3, C3 is saved first because
    // moving C2 down overwrites it, and memmove is needed as the ranges can overlap. With msgLen
    // 100, C2 moves from 96..195 to 64..163 and C3 lands at 164..195.
    if (mode == QV_SM2_C1C2C3) {
        u8 c3[32];
        memcpy(c3, out + 64, 32);
        memmove(out + 64, out + 96, msgLen);
        memcpy(out + 64 + msgLen, c3, 32);
    }
    *outLen = need;
    return QV_OK;
}

QvErrorCode QvSm2Enc(const u8* x, const u8* y, const u8* msg, u32 msgLen, u8* out, u32* outLen)
{
    return QvSm2EncWithMode(x, y, msg, msgLen, out, outLen, QV_SM2_C1C3C2);
}

QvErrorCode QvSm2DecWithMode(const u8* d, const u8* in, u32 inLen, u8* out, u32* outLen, u32 mode)
{
    if ((mode != QV_SM2_C1C2C3 && mode != QV_SM2_C1C3C2) || !d || !in || !outLen || inLen < QV_SM2_CIPHER_OVERHEAD)
        return QV_ERR_INVALID_PARAM;
    const u32 need = inLen - QV_SM2_CIPHER_OVERHEAD;
    if (!out) {
        *outLen = need;
        return QV_OK;
    }
    if (*outLen < need) {
        *outLen = need;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    std::vector<u8> tmp;
    const u8* src = in;
    // tinySM2Decrypt is given C1, C3, C2, so the other order is rearranged in a copy and in stays
    // unchanged. With C2 of 100 bytes, C3 is taken from offset 164 and put at 64, and C2 goes from
    // 64 to 96.
    if (mode == QV_SM2_C1C2C3) {
        try {
            tmp.resize(inLen);
        } catch (...) {
            return QV_ERR_NO_MEMORY;
        }
        memcpy(tmp.data(), in, 64);
        memcpy(tmp.data() + 64, in + inLen - 32, 32);
        memcpy(tmp.data() + 96, in + 64, need);
        src = tmp.data();
    }
    u32 len = *outLen;
    const QvErrorCode rc = tinySM2Decrypt(d, src, inLen, out, &len);
    if (rc == QV_ERR_NO_MEMORY) return rc;
    // Leaves *outLen as it was, which QvSm2Dec relies on to retry with the full capacity.
    if (rc != QV_OK) return QV_ERR_INVALID_DATA;
    *outLen = len;
    return QV_OK;
}

QvErrorCode QvSm2Dec(const u8* d, const u8* in, u32 inLen, u8* out, u32* outLen)
{
    // The order is not known, so C1C3C2 is tried first and C1C2C3 only after QV_ERR_INVALID_DATA.
    // Size queries and short buffers are answered by the first call, as the size is the same for
    // both orders.
    const QvErrorCode rc = QvSm2DecWithMode(d, in, inLen, out, outLen, QV_SM2_C1C3C2);
    if (rc != QV_ERR_INVALID_DATA) return rc;
    return QvSm2DecWithMode(d, in, inLen, out, outLen, QV_SM2_C1C2C3);
}

QvErrorCode QvSm2EncEx(const u8* x, const u8* y, u32 final, BlkSm2EncCtxTag* ctx, const u8* data, u32 dataLen,
                       u8* out, u32* outLen)
{
    return tinySM2Enc(x, y, final, ctx, data, dataLen, out, outLen);
}
