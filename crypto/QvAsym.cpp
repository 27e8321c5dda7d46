// Calls on a key record, dispatched by its type.
#include <openssl/crypto.h>

#include <cstring>

#include "QvAsymKey.h"
#include "QvCommon.h"
#include "RsaInternal.h"
#include "tinyRsa.h"

namespace {

bool IsRsa(const BlkAsymKeyTag* k) { return k->keyType == QV_ASYM_RSA; }
bool ValidRsaLen(u32 len) { return len == 128 || len == 256 || len == 512; }

// Size query on an output of fixed length: out NULL reports it, a short
// *outLen gets it with QV_ERR_BUFFER_TOO_SMALL.  true when out may be written.
bool RoomFor(u32 need, const u8* out, u32* outLen, QvErrorCode* rc)
{
    *rc = QV_OK;
    if (!out) {
        if (!outLen) *rc = QV_ERR_INVALID_PARAM;
        else *outLen = need;
        return false;
    }
    if (outLen && *outLen < need) {
        *outLen = need;
        *rc = QV_ERR_BUFFER_TOO_SMALL;
        return false;
    }
    return true;
}

QvErrorCode RsaPublic(const BlkAsymKeyTag* key, const u8* in, u8* out)
{
    const u32 e = tinyRsaConvertE(key->rsa.exponent, key->rsa.exponentLen > 4 ? 0 : key->rsa.exponentLen);
    if (!e) return QV_ERR_INVALID_PARAM;
    return tinyRsaPublicEncrypt(key->keyLen, key->rsa.modulus, e, in, out);
}

}  // namespace

QvErrorCode QvAsymGenKeyPair(BlkAsymKeyTag* key)
{
    if (!key) return QV_ERR_INVALID_PARAM;
    if (IsRsa(key)) {
        if (!ValidRsaLen(key->keyLen)) return QV_ERR_INVALID_PARAM;
        BlkRsaKeyTag& r = key->rsa;
        r.exponentLen = 4;
        return QvRsaGen(8 * key->keyLen, r.modulus, r.exponent, r.privateExponent, r.prime1, r.prime2,
                        r.exponent1, r.exponent2, r.coefficient);
    }
    return QV_ERR_NOT_SUPPORTED;
}

QvErrorCode QvAsymSign(const BlkAsymKeyTag* key, const u8* in, u8* out, u32* outLen)
{
    if (!key || !in || (!out && !outLen)) return QV_ERR_INVALID_PARAM;
    if (IsRsa(key)) {
        if (!ValidRsaLen(key->keyLen)) return QV_ERR_INVALID_PARAM;
        QvErrorCode rc;
        if (!RoomFor(key->keyLen, out, outLen, &rc)) return rc;
        rc = tinyRsaPrivateEncrypt3(key->keyLen, &key->rsa, in, out);
        if (rc == QV_OK && outLen) *outLen = key->keyLen;
        return rc;
    }
    return QV_ERR_NOT_SUPPORTED;
}

QvErrorCode QvAsymEnc(const BlkAsymKeyTag* key, const u8* in, u32 inLen, u8* out, u32* outLen)
{
    if (!key || !in || !outLen) return QV_ERR_INVALID_PARAM;
    if (IsRsa(key)) {
        if (!ValidRsaLen(key->keyLen) || inLen != key->keyLen) return QV_ERR_INVALID_PARAM;
        QvErrorCode rc;
        if (!RoomFor(key->keyLen, out, outLen, &rc)) return rc;
        rc = RsaPublic(key, in, out);
        if (rc == QV_OK) *outLen = key->keyLen;
        return rc;
    }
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
    return QV_ERR_NOT_SUPPORTED;
}

QvErrorCode QvAsymVerifySignature(const BlkAsymKeyTag* key, u32 hashAlg, const u8* digest, const u8* sig,
                                  u32 sigLen)
{
    if (!key || !digest || !sig) return QV_ERR_INVALID_PARAM;
    if (IsRsa(key)) {
        const u32 modLen = key->keyLen;
        if (!ValidRsaLen(modLen) || sigLen != modLen) return QV_ERR_INVALID_PARAM;
        u8 t[19 + 64];
        u32 tLen = QvHashGetOid(hashAlg, t);
        if (tLen) {
            const u32 dLen = t[tLen - 1];
            memcpy(t + tLen, digest, dLen);
            tLen += dLen;
        } else if (hashAlg == 0x80000007) {  // MD5 || SHA-1, no DigestInfo
            memcpy(t, digest, 36);
            tLen = 36;
        } else {
            return QV_ERR_INVALID_PARAM;
        }
        u8 opened[512], want[512];
        QvErrorCode rc = RsaPublic(key, sig, opened);
        if (rc != QV_OK) return rc;
        if (!QvRsaBuildType1Block(modLen, t, tLen, want)) return QV_ERR_INVALID_PARAM;
        // The whole block, not a tail of it.
        return CRYPTO_memcmp(opened, want, modLen) == 0 ? QV_OK : QV_ERR_SIGNATURE;
    }
    return QV_ERR_NOT_SUPPORTED;
}
