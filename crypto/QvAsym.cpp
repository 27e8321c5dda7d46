// Calls on a key record, dispatched by its type.
#include <openssl/crypto.h>

#include <cstring>

#include "QvAsymKey.h"
#include "QvCommon.h"
#include "QvEcc.h"
#include "QvHash.h"
#include "RsaInternal.h"
#include "tinyEcc.h"
#include "tinyRsa.h"

namespace {

// Generates keys, signs, verifies, encrypts and decrypts with one key record, choosing the RSA,
// SM2 or named-curve code from its keyType. Each call checks the key length against the type,
// settles the output size where it is fixed, and then runs the primitive. The message-level calls
// hash first; for RSA and SM2 they then go through the digest-level calls, while curves go
// straight to the ECC message functions. Curve operations build a temporary context that is
// released on every return path. Types without support for an operation get QV_ERR_NOT_SUPPORTED.
bool IsRsa(const BlkAsymKeyTag* k) { return k->keyType == QV_ASYM_RSA; }
bool IsSm2(const BlkAsymKeyTag* k) { return k->keyType == QV_ASYM_SM2; }
bool IsCurve(const BlkAsymKeyTag* k)
{
    // Clearing the low byte must leave exactly 0x100: 0x103 passes, while the generic type 3 does
    // not. 0x1FF would pass the mask but names no curve, so it is excluded separately.
    return (k->keyType & 0xFFFFFF00u) == QV_ASYM_CURVE_FLAG && k->keyType != QV_ASYM_EXPLICIT_CURVE;
}
bool ValidRsaLen(u32 len) { return len == 128 || len == 256 || len == 512; }

// Owns the curve context for one scope. Callers must test c for null before use, and the object
// must not be copied, since both copies would free the same context.
struct EccCtx {
    tinyEcc_st* c;
    explicit EccCtx(u32 id) : c(tinyEccInit(id)) {}
    ~EccCtx() { tinyEccFree(&c); }
};

// Size query on an output of fixed length: out NULL reports it, a short
// *outLen gets it with QV_ERR_BUFFER_TOO_SMALL.  true when out may be written.
bool RoomFor(u32 need, const u8* out, u32* outLen, QvErrorCode* rc)
{
    *rc = QV_OK;
    // A size query returns false with QV_OK, so callers return rc at once and the query counts as
    // success.
    if (!out) {
        if (!outLen) *rc = QV_ERR_INVALID_PARAM;
        else *outLen = need;
        return false;
    }
    // Without outLen there is no capacity to check, and the caller must provide need bytes. On
    // success *outLen is left for the caller to set once the operation has worked.
    if (outLen && *outLen < need) {
        *outLen = need;
        *rc = QV_ERR_BUFFER_TOO_SMALL;
        return false;
    }
    return true;
}

QvErrorCode RsaPublic(const BlkAsymKeyTag* key, const u8* in, u8* out)
{
    // An exponent longer than four bytes cannot fit in a u32, so its length is passed as 0. A zero
    // result is refused.
    const u32 e = tinyRsaConvertE(key->rsa.exponent, key->rsa.exponentLen > 4 ? 0 : key->rsa.exponentLen);
    if (!e) return QV_ERR_INVALID_PARAM;
    return tinyRsaPublicEncrypt(key->keyLen, key->rsa.modulus, e, in, out);
}

// The record's public point as x || y in curve-length halves.
void CurvePoint(const BlkAsymKeyTag* key, u32 L, u8* xy)
{
    memcpy(xy, key->ecc.x, L);
    memcpy(xy + L, key->ecc.y, L);
}

}  // namespace

// The caller sets keyType beforehand, and keyLen too for RSA. A curve's keyLen is filled in here
// from its context.
QvErrorCode QvAsymGenKeyPair(BlkAsymKeyTag* key)
{
    if (!key) return QV_ERR_INVALID_PARAM;
    if (IsRsa(key)) {
        if (!ValidRsaLen(key->keyLen)) return QV_ERR_INVALID_PARAM;
        BlkRsaKeyTag& r = key->rsa;
        r.exponentLen = 4;
        // The generator takes bits while the record counts bytes: keyLen 256 asks for a 2048-bit
        // key.
        return QvRsaGen(8 * key->keyLen, r.modulus, r.exponent, r.privateExponent, r.prime1, r.prime2,
                        r.exponent1, r.exponent2, r.coefficient);
    }
    if (IsSm2(key)) return QvSm2GenKey(key->sm2.d, key->sm2.x, key->sm2.y);
    if (IsCurve(key)) {
        EccCtx c(key->keyType);
        if (!c.c) return QV_ERR_NO_MEMORY;
        const u32 L = c.c->curveLen;
        key->keyLen = L;
        // 66 bytes hold one 521-bit coordinate, the largest of the named curves.
        u8 xy[2 * 66];
        const QvErrorCode rc = tinyEccGenKey(c.c, key->ecc.d, xy);
        if (rc == QV_OK) tinyEccPointSplit(xy, L, key->ecc.x, key->ecc.y);
        return rc;
    }
    return QV_ERR_NOT_SUPPORTED;
}

// Signs what it is given without hashing: a padded modulus-length block for RSA, a digest for SM2
// and curves. Either out or outLen may be null, but not both.
QvErrorCode QvAsymSign(const BlkAsymKeyTag* key, const u8* in, u8* out, u32* outLen)
{
    if (!key || !in || (!out && !outLen)) return QV_ERR_INVALID_PARAM;
    QvErrorCode rc;
    if (IsRsa(key)) {
        if (!ValidRsaLen(key->keyLen)) return QV_ERR_INVALID_PARAM;
        if (!RoomFor(key->keyLen, out, outLen, &rc)) return rc;
        rc = tinyRsaPrivateEncrypt3(key->keyLen, &key->rsa, in, out);
        if (rc == QV_OK && outLen) *outLen = key->keyLen;
        return rc;
    }
    if (IsSm2(key)) {
        if (key->keyLen != 32) return QV_ERR_INVALID_PARAM;
        if (!RoomFor(64, out, outLen, &rc)) return rc;
        rc = QvSm2Sign(key->sm2.d, in, out, out + 32);
        if (rc == QV_OK && outLen) *outLen = 64;
        return rc;
    }
    if (IsCurve(key)) {
        EccCtx c(key->keyType);
        if (!c.c) return QV_ERR_INVALID_PARAM;
        const u32 L = c.c->curveLen;
        if (key->keyLen != L) return QV_ERR_INVALID_PARAM;
        // Answered before the private key is loaded, so a size query never needs a valid d.
        if (!RoomFor(2 * L, out, outLen, &rc)) return rc;
        if (tinyEccSetKey(c.c, key->ecc.d, 0) != QV_OK) return QV_ERR_INVALID_PARAM;
        rc = tinyEccSign(c.c, in, out);
        if (rc == QV_OK && outLen) *outLen = 2 * L;
        return rc;
    }
    return QV_ERR_NOT_SUPPORTED;
}

QvErrorCode QvAsymEnc(const BlkAsymKeyTag* key, const u8* in, u32 inLen, u8* out, u32* outLen)
{
    if (!key || !in || !outLen) return QV_ERR_INVALID_PARAM;
    if (IsRsa(key)) {
        // Raw RSA works on exactly one modulus-length block, so shorter input must be padded by
        // the caller.
        if (!ValidRsaLen(key->keyLen) || inLen != key->keyLen) return QV_ERR_INVALID_PARAM;
        QvErrorCode rc;
        if (!RoomFor(key->keyLen, out, outLen, &rc)) return rc;
        rc = RsaPublic(key, in, out);
        if (rc == QV_OK) *outLen = key->keyLen;
        return rc;
    }
    // SM2 output length depends on the input, so the size handling is left to QvSm2Enc. A record
    // whose keyLen is not 32 falls through to QV_ERR_NOT_SUPPORTED.
    if (IsSm2(key) && key->keyLen == 32) return QvSm2Enc(key->sm2.x, key->sm2.y, in, inLen, out, outLen);
    return QV_ERR_NOT_SUPPORTED;
}

QvErrorCode QvAsymDec(const BlkAsymKeyTag* key, const u8* in, u32 inLen, u8* out, u32* outLen)
{
    if (!key || !in || !outLen) return QV_ERR_INVALID_PARAM;
    if (IsRsa(key)) {
        if (!ValidRsaLen(key->keyLen) || inLen != key->keyLen) return QV_ERR_INVALID_PARAM;
        QvErrorCode rc;
        if (!RoomFor(key->keyLen, out, outLen, &rc)) return rc;
        rc = tinyRsaPrivateDecrypt3(key->keyLen, &key->rsa, in, out);
        if (rc == QV_OK) *outLen = key->keyLen;
        return rc;
    }
    // Uses only the private scalar d; as in encryption, out and outLen go straight to the SM2
    // code.
    if (IsSm2(key) && key->keyLen == 32) return QvSm2Dec(key->sm2.d, in, inLen, out, outLen);
    return QV_ERR_NOT_SUPPORTED;
}

QvErrorCode QvAsymVerifySignature(const BlkAsymKeyTag* key, u32 hashAlg, const u8* digest, const u8* sig,
                                  u32 sigLen)
{
    if (!key || !digest || !sig) return QV_ERR_INVALID_PARAM;
    if (IsRsa(key)) {
        const u32 modLen = key->keyLen;
        if (!ValidRsaLen(modLen) || sigLen != modLen) return QV_ERR_INVALID_PARAM;
        // Room for the longest DigestInfo prefix, 19 bytes, and a 64-byte digest.
        u8 t[19 + 64];
        u32 tLen = QvHashGetOid(hashAlg, t);
        if (tLen) {
            // The prefix ends with the digest length, so it also says how much to copy: SHA-256
            // gives 19 + 32 = 51 bytes.
            const u32 dLen = t[tLen - 1];
            memcpy(t + tLen, digest, dLen);
            tLen += dLen;
        } else if (hashAlg == QV_HASH_MD5_SHA1) {  // no DigestInfo: the 36 bytes alone
            memcpy(t, digest, 36);
            tLen = 36;
        } else {
            return QV_ERR_INVALID_PARAM;
        }
        u8 opened[512], want[512];
        QvErrorCode rc = RsaPublic(key, sig, opened);
        if (rc != QV_OK) return rc;
        // Builds the block a correct signature must open to instead of parsing the opened one, so
        // padding, prefix and digest are all covered by a single comparison.
        if (!QvRsaBuildType1Block(modLen, t, tLen, want)) return QV_ERR_INVALID_PARAM;
        // The whole block, not a tail of it.
        return CRYPTO_memcmp(opened, want, modLen) == 0 ? QV_OK : QV_ERR_SIGNATURE;
    }
    if (IsSm2(key)) {
        // The signature is r || s, 32 bytes each, and only an SM3 digest is accepted.
        if (sigLen != 64 || hashAlg != QV_HASH_SM3) return QV_ERR_INVALID_PARAM;
        return QvSm2Verify(key->sm2.x, key->sm2.y, digest, sig, sig + 32);
    }
    if (IsCurve(key)) {
        EccCtx c(key->keyType);
        if (!c.c) return QV_ERR_INVALID_PARAM;
        const u32 L = c.c->curveLen;
        // Both lengths must fit the curve, for example 96 signature bytes and keyLen 48 on a
        // 384-bit curve.
        if (sigLen != 2 * L || key->keyLen != L) return QV_ERR_INVALID_PARAM;
        u8 xy[2 * 66];
        CurvePoint(key, L, xy);
        return tinyEccVerifyEx(c.c, xy, digest, sig);
    }
    return QV_ERR_NOT_SUPPORTED;
}

QvErrorCode QvAsymVerifySignatureMsg(const BlkAsymKeyTag* key, u32 identityFlag, u32 hashAlg, const u8* data,
                                     u32 dataLen, const u8* sig, u32 sigLen)
{
    if (!key || !data || !dataLen) return QV_ERR_INVALID_PARAM;
    if (IsCurve(key)) {
        EccCtx c(key->keyType);
        if (!c.c) return QV_ERR_INVALID_PARAM;
        const u32 L = c.c->curveLen;
        // The curve path does not pass through QvAsymVerifySignature, so it makes its own checks
        // on sig and the lengths.
        if (!sig || sigLen != 2 * L || key->keyLen != L) return QV_ERR_INVALID_PARAM;
        u8 xy[2 * 66];
        CurvePoint(key, L, xy);
        return QvEccVerifySignatureMsg(c.c, xy, hashAlg, data, dataLen, sig);
    }
    u8 digest[QV_HASH_MAX_DIGEST];
    if (IsSm2(key) && hashAlg == QV_HASH_SM3) {
        // Only this branch uses identityFlag. An SM2 key with another hash is hashed normally
        // below and then refused by QvAsymVerifySignature.
        if (QvSm3Hash(identityFlag, key, data, dataLen, digest) != 32) return QV_ERR_INVALID_PARAM;
    } else if (hashAlg == QV_HASH_MD5_SHA1) {
        // The two digests lie side by side, MD5 in bytes 0 to 15 and SHA-1 in 16 to 35, the
        // 36-byte form the RSA check expects.
        if (QvHashData(QV_HASH_MD5, data, dataLen, digest) != 16 ||
            QvHashData(QV_HASH_SHA1, data, dataLen, digest + 16) != 20)
            return QV_ERR_INVALID_PARAM;
    } else if (!QvHashData(hashAlg, data, dataLen, digest)) {
        return QV_ERR_INVALID_PARAM;
    }
    return QvAsymVerifySignature(key, hashAlg, digest, sig, sigLen);
}

QvErrorCode QvAsymSignMsg(const BlkAsymKeyTag* key, u32 hashAlg, const u8* data, u32 dataLen, u8* out, u32* outLen)
{
    if (!key || !outLen) return QV_ERR_INVALID_PARAM;
    if (IsRsa(key)) {
        if (!ValidRsaLen(key->keyLen)) return QV_ERR_INVALID_PARAM;
        u8 block[512];
        QvErrorCode rc = QvRsaGenSignData(key->keyLen, hashAlg, data, dataLen, block, nullptr);
        // The padded block goes through the raw private operation, which also handles size
        // queries. The message is therefore hashed even when only the size is wanted.
        if (rc == QV_OK) rc = QvAsymSign(key, block, out, outLen);
        return rc;
    }
    if (IsSm2(key)) {
        u8 e[32];
        // The flag is fixed at 1, so the digest includes the user ID hash; verifying such a
        // signature needs a non-zero identityFlag.
        if (hashAlg != QV_HASH_SM3 || QvSm3Hash(1, key, data, dataLen, e) != 32) return QV_ERR_INVALID_PARAM;
        return QvAsymSign(key, e, out, outLen);
    }
    if (IsCurve(key)) {
        QvErrorCode rc;
        // A size query is answered from keyLen alone, before any context is built or data hashed;
        // keyLen is matched against the curve only when a signature is to be written.
        if (!RoomFor(2 * key->keyLen, out, outLen, &rc)) return rc;
        EccCtx c(key->keyType);
        if (!c.c || key->keyLen != c.c->curveLen) return QV_ERR_INVALID_PARAM;
        rc = QvEccSignMsg(c.c, key->ecc.d, hashAlg, data, dataLen, out);
        if (rc == QV_OK) *outLen = 2 * key->keyLen;
        return rc;
    }
    return QV_ERR_NOT_SUPPORTED;
}
