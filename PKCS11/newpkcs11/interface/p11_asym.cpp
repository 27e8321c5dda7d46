// The public-key families.  Private-key work happens on the token (hashing
// on the token's hash object, signing, decrypting); RSA public-key
// encryption and verify-recover run on the host with the key object's
// modulus and exponent, and so does SM2 encryption to a key the token does
// not hold, with the object's point.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/QvCommon.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvDer.h"
#include "crypto/QvEcc.h"
#include "crypto/QvSymm.h"
#include "p11_ops.h"
#include "p11_session.h"
#include "p11_tokencrypto.h"

namespace {

constexpr CK_ULONG kSm2SignatureQuery = 72;  // DER of r and s, 32 bytes each, high bits set
constexpr CK_ULONG kSm2SignatureMin = 8;     // DER of r and s, one byte each
constexpr CK_ULONG kTokenAnswerRoom = 1024;

const BlkP11VendorNumbersTag& Vendor() { return gs_blkP11VendorNumbers; }

// The size rule before any work: true when the call ends here, with *rc.
bool SizeOnly(u8* out, CK_ULONG* outLen, CK_ULONG need, CK_RV* rc)
{
    if (out && *outLen >= need) return false;
    *rc = out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    *outLen = need;
    return true;
}

// The token's codes for a wrong PIN become the session's device error.
CK_RV TokenResult(BlkP11OpCallTag& call, CK_RV rc) { return P11WrongPinTranslate(call.session, rc); }

bool IsHashSign(CK_MECHANISM_TYPE m)
{
    return m == CKM_MD2_RSA_PKCS || m == CKM_MD5_RSA_PKCS || m == CKM_SHA1_RSA_PKCS || m == CKM_SHA256_RSA_PKCS ||
           m == CKM_SHA384_RSA_PKCS || m == CKM_SHA512_RSA_PKCS;
}

// A big-endian value without its leading zero bytes.
const u8* Magnitude(const std::vector<u8>& v, size_t* n)
{
    size_t skip = 0;
    while (skip < v.size() && v[skip] == 0) ++skip;
    *n = v.size() - skip;
    return v.data() + skip;
}

CK_ULONG ModulusLength(const P11KeyObject& key)
{
    const std::vector<u8>* n = key.Find(CKA_MODULUS);
    size_t k = 0;
    if (n) Magnitude(*n, &k);
    if (k) return k;
    CK_ULONG bits = 0;
    return key.Ulong(CKA_MODULUS_BITS, &bits) ? (bits + 7) / 8 : 0;
}

// The host's RSA takes the moduli the token makes: 1024, 2048 and 4096 bits.
bool HostRsaModulus(size_t k) { return k == 128 || k == 256 || k == 512; }

// An object's own public key, as the host's public-key operations take it:
// the RSA modulus and exponent, or the SM2 point.  CKR_KEY_SIZE_RANGE for a
// modulus of another size; CKR_KEY_TYPE_INCONSISTENT for values that are
// missing or make no key of the object's type.
CK_RV ObjectPublicKey(const P11KeyObject& key, BlkAsymKeyTag* pub)
{
    memset(pub, 0, sizeof *pub);
    CK_ULONG type = 0;
    if (!key.Ulong(CKA_KEY_TYPE, &type)) return CKR_KEY_TYPE_INCONSISTENT;
    if (type == CKK_RSA) {
        const std::vector<u8>* n = key.Find(CKA_MODULUS);
        const std::vector<u8>* e = key.Find(CKA_PUBLIC_EXPONENT);
        if (!n || !e) return CKR_KEY_TYPE_INCONSISTENT;
        size_t nLen = 0, eLen = 0;
        const u8* nv = Magnitude(*n, &nLen);
        const u8* ev = Magnitude(*e, &eLen);
        // An exponent of 1 or an even one opens nothing; the host's RSA takes
        // exponents of up to 32 bits.
        if (eLen == 0 || eLen > 4 || (ev[eLen - 1] & 1) == 0 || (eLen == 1 && ev[0] == 1))
            return CKR_KEY_TYPE_INCONSISTENT;
        if (!HostRsaModulus(nLen)) return nLen ? CKR_KEY_SIZE_RANGE : CKR_KEY_TYPE_INCONSISTENT;
        pub->keyType = QV_ASYM_RSA;
        pub->keyLen = static_cast<u32>(nLen);
        memcpy(pub->rsa.modulus, nv, nLen);
        pub->rsa.exponentLen = static_cast<u32>(eLen);
        memcpy(pub->rsa.exponent, ev, eLen);
        return CKR_OK;
    }
    if (type != 0 && type == Vendor().keySm2) {
        // The store keeps each coordinate without its leading zero bytes.
        const std::vector<u8>* x = key.Find(Vendor().attrSm2X);
        const std::vector<u8>* y = key.Find(Vendor().attrSm2Y);
        if (!x || !y) return CKR_KEY_TYPE_INCONSISTENT;
        size_t xLen = 0, yLen = 0;
        const u8* xv = Magnitude(*x, &xLen);
        const u8* yv = Magnitude(*y, &yLen);
        constexpr size_t kHalf = sizeof pub->sm2.x;
        if (xLen > kHalf || yLen > kHalf) return CKR_KEY_TYPE_INCONSISTENT;
        // All zeros (both coordinates empty once stripped): the point at
        // infinity, no public key.  One empty coordinate is a zero the
        // curve check decides on.
        if (xLen == 0 && yLen == 0) return CKR_KEY_TYPE_INCONSISTENT;
        pub->keyType = QV_ASYM_SM2;
        pub->keyLen = kHalf;
        if (xLen) memcpy(pub->sm2.x + kHalf - xLen, xv, xLen);
        if (yLen) memcpy(pub->sm2.y + kHalf - yLen, yv, yLen);
        u8 point[2 * kHalf];
        memcpy(point, pub->sm2.x, kHalf);
        memcpy(point + kHalf, pub->sm2.y, kHalf);
        tinyEcc_st* curve = nullptr;
        QvErrorCode rc = QvEccInit(QV_ASYM_SM2, &curve);
        if (rc == QV_OK) rc = QvEccPointCheck(curve, point, sizeof point);
        if (curve) QvEccRelease(&curve);
        return rc == QV_OK ? CKR_OK : CKR_KEY_TYPE_INCONSISTENT;  // not a point of the curve
    }
    return CKR_KEY_TYPE_INCONSISTENT;
}

// ---- DigestInfo recognition ---------------------------------------------------------------------

struct DigestInfoRow {
    CK_MECHANISM_TYPE mechanism;
    u32 hashId;
};
const DigestInfoRow gs_blkP11DigestInfoPrefixes[] = {
    {CKM_MD5, QV_HASH_MD5},       {CKM_SHA_1, QV_HASH_SHA1},     {CKM_SHA256, QV_HASH_SHA256},
    {CKM_SHA384, QV_HASH_SHA384}, {CKM_SHA512, QV_HASH_SHA512},
};

// A DigestInfo a caller of the raw mechanisms hands in: its digest
// mechanism and the bare digest.  A complete type-1 block is unpadded first.
bool ParseDigestInfo(const u8* data, CK_ULONG n, CK_MECHANISM_TYPE* mech, const u8** digest, CK_ULONG* digestLen,
                     std::vector<u8>* scratch)
{
    if (n == 128 || n == 256 || n == 512) {
        scratch->assign(n, 0);
        u32 len = static_cast<u32>(n);
        if (QvPaddingRemove(data, static_cast<u32>(n), QV_PAD_PKCS1_TYPE1, static_cast<u32>(n), scratch->data(),
                            &len) == QV_OK) {
            data = scratch->data();
            n = len;
        }
    }
    for (const DigestInfoRow& row : gs_blkP11DigestInfoPrefixes) {
        u8 prefix[32];
        const u32 p = QvHashGetOid(row.hashId, prefix);
        if (p == 0 || n != p + prefix[p - 1] || memcmp(data, prefix, p) != 0) continue;
        *mech = row.mechanism;
        *digest = data + p;
        *digestLen = n - p;
        return true;
    }
    return false;
}

// ---- RSA ---------------------------------------------------------------------------------------------

CK_RV RsaInit(BlkP11OpCallTag& call, const CK_MECHANISM& mechanism, bool)
{
    if (mechanism.pParameter || mechanism.ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG type = 0;
    if (!call.key->Ulong(CKA_KEY_TYPE, &type) || type != CKK_RSA) return CKR_KEY_TYPE_INCONSISTENT;
    if (call.kind != kP11KindEncrypt && call.kind != kP11KindDecrypt && call.kind != kP11KindSign &&
        call.kind != kP11KindVerify)
        return CKR_GENERAL_ERROR;
    return CKR_OK;
}

CK_RV RsaEncrypt(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG n)
{
    BlkAsymKeyTag pub;
    if (CK_RV rc = ObjectPublicKey(*call.key, &pub)) return rc;
    const CK_ULONG k = pub.keyLen;
    const CK_MECHANISM_TYPE m = call.ctx->mechanism;
    if (m == CKM_RSA_PKCS) {
        if (k < 11 || n > k - 11) return CKR_DATA_LEN_RANGE;
    } else if (m == CKM_RSA_X_509) {
        if (n > k) return CKR_DATA_LEN_RANGE;
    } else if (!IsHashSign(m)) {
        return CKR_MECHANISM_INVALID;
    }
    if (CK_RV rc; SizeOnly(out, outLen, k, &rc)) return rc;
    u8 block[512];
    u32 len = static_cast<u32>(k);
    QvErrorCode rc;
    if (m == CKM_RSA_X_509) {
        memset(block, 0, k - n);
        if (n) memcpy(block + (k - n), in, n);
        rc = QV_OK;
    } else {
        rc = QvPadding(n ? in : block, static_cast<u32>(n), QV_PAD_PKCS1_TYPE2, static_cast<u32>(k), block, &len);
    }
    u32 produced = static_cast<u32>(*outLen > 0xFFFFFFFFu ? 0xFFFFFFFFu : *outLen);
    if (rc == QV_OK) rc = QvAsymEnc(&pub, block, static_cast<u32>(k), out, &produced);
    OPENSSL_cleanse(block, sizeof block);
    if (rc != QV_OK) return rc;
    *outLen = produced;
    return CKR_OK;
}

CK_RV RsaDecrypt(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG n)
{
    // Only the token holds private keys: a key elsewhere cannot decrypt.
    if (!call.key->IsToken()) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    const CK_ULONG k = ModulusLength(*call.key);
    if (k == 0) return CKR_GENERAL_ERROR;
    if (n != k) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (!out) return P11CopyOut(nullptr, outLen, nullptr, k);  // at most k bytes: nothing is decrypted to say so
    u8 block[kTokenAnswerRoom];
    u64 len = sizeof block;
    // The raw block comes back: the padding is checked here, once.
    CK_RV rc = TokenResult(call, P11TokenDecrypt(static_cast<u32>(call.slot), call.ctx->key, block, &len, in, n,
                                                 true, true));
    if (rc == CKR_OK) {
        const u8* plain = block;
        CK_ULONG plainLen = len;
        if (len == n && call.ctx->mechanism == CKM_RSA_PKCS) {
            u32 got = static_cast<u32>(len);
            if (QvPaddingRemove(block, static_cast<u32>(len), QV_PAD_PKCS1_TYPE2, static_cast<u32>(k), block, &got) !=
                QV_OK)
                rc = CKR_DATA_INVALID;  // one answer for every malformed block
            plainLen = got;
        }
        if (rc == CKR_OK) rc = P11CopyOut(out, outLen, plain, plainLen);
    }
    OPENSSL_cleanse(block, sizeof block);
    return rc;
}

// The token hash of the context, made on first use.
CK_RV TokenHash(BlkP11OpCallTag& call, CK_MECHANISM_TYPE kind)
{
    if (call.ctx->tokenHash) return CKR_OK;
    u32 h = 0;
    if (u32 rc = P11TokenDigestInit(static_cast<u32>(call.slot), kind, &h)) return rc;
    call.ctx->tokenHash = h;
    return CKR_OK;
}

// What a signature covers: a hash kind, and either data the token hashes or
// a value set on the hash object.
struct SignInput {
    CK_MECHANISM_TYPE kind = kP11HashKindNone;
    bool hashData = false;
    std::vector<u8> value;
    ~SignInput()
    {
        if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
    }
};

CK_RV RsaSignInput(CK_MECHANISM_TYPE m, CK_ULONG k, const u8* data, CK_ULONG n, SignInput* s)
{
    if (m == CKM_RSA_PKCS && (k < 11 || n > k - 11)) return CKR_DATA_LEN_RANGE;
    if (m == CKM_RSA_X_509 && n > k) return CKR_DATA_LEN_RANGE;
    if (IsHashSign(m)) {
        P11OpHashMechOf(m, &s->kind);
        s->hashData = true;
        return CKR_OK;
    }
    if (m != CKM_RSA_PKCS && m != CKM_RSA_X_509) {
        s->value.assign(data, data + n);
        return CKR_OK;
    }
    if (n == 36) {
        s->kind = kP11HashKindMd5Sha1;
        s->value.assign(data, data + n);
        return CKR_OK;
    }
    std::vector<u8> scratch;
    const u8* digest = nullptr;
    CK_ULONG digestLen = 0;
    if (ParseDigestInfo(data, n, &s->kind, &digest, &digestLen, &scratch)) {
        s->value.assign(digest, digest + digestLen);
        if (!scratch.empty()) OPENSSL_cleanse(scratch.data(), scratch.size());
        return CKR_OK;
    }
    // A pre-formatted block: a 32-bit length in host order, then the block.
    s->kind = kP11HashKindBlock;
    const u32 k32 = static_cast<u32>(k);
    s->value.assign(4 + k, 0);
    memcpy(s->value.data(), &k32, 4);
    u8* block = s->value.data() + 4;
    if (m == CKM_RSA_PKCS) {
        u32 len = k32;
        if (QvPadding(n ? data : block, static_cast<u32>(n), QV_PAD_PKCS1_TYPE1, k32, block, &len) != QV_OK)
            return CKR_DATA_INVALID;
    } else if (n) {
        memcpy(block + (k - n), data, n);
    }
    return CKR_OK;
}

// Feeds the token hash: the data, or the value.
CK_RV FeedTokenHash(BlkP11OpCallTag& call, const SignInput& s, const u8* data, CK_ULONG n)
{
    if (CK_RV rc = TokenHash(call, s.kind)) return rc;
    if (s.hashData) {
        if (u32 rc = P11TokenDigestUpdate(call.ctx->tokenHash, data, n)) return rc;
        return P11TokenDigestFinal(call.ctx->tokenHash, nullptr, nullptr);
    }
    return P11TokenDigestSetValue(call.ctx->tokenHash, s.value.data());
}

// The check of a signature over the context's hash object.  A key the token
// holds is checked with its container's public key; any other key (a session
// key a client made from a certificate, say) with its own public values.
// Both are the Slot layer's host verification, with no login; the second
// sends the card nothing.
CK_RV VerifyHash(BlkP11OpCallTag& call, const u8* sig, CK_ULONG sigLen)
{
    const u32 slot = static_cast<u32>(call.slot);
    if (call.key->IsToken())
        return TokenResult(call, P11TokenVerify(slot, call.ctx->key, call.ctx->tokenHash, sig, sigLen));
    BlkAsymKeyTag pub;
    if (CK_RV rc = ObjectPublicKey(*call.key, &pub)) return rc;
    return P11TokenVerifyWithKey(slot, &pub, call.ctx->tokenHash, sig, sigLen);
}

CK_RV RsaSign(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG n)
{
    const CK_ULONG k = ModulusLength(*call.key);
    if (k == 0) return CKR_GENERAL_ERROR;
    if (!out) return P11CopyOut(nullptr, outLen, nullptr, k);
    const CK_MECHANISM_TYPE m = call.ctx->mechanism;
    SignInput s;
    if (m == CKM_RSA_PKCS && (k < 11 || n > k - 11)) return CKR_DATA_LEN_RANGE;
    if (m == CKM_RSA_X_509 && n > k) return CKR_DATA_LEN_RANGE;
    if (*outLen < k) {
        *outLen = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (CK_RV rc = RsaSignInput(m, k, in, n, &s)) return rc;
    if (!call.key->IsToken()) return CKR_GENERAL_ERROR;
    if (CK_RV rc = FeedTokenHash(call, s, in, n)) return TokenResult(call, rc);
    return TokenResult(call, P11TokenSign(s.kind, static_cast<u32>(call.slot), call.ctx->key, call.ctx->tokenHash,
                                          out, outLen));
}

CK_RV RsaHashUpdate(BlkP11OpCallTag& call, u8*, CK_ULONG*, const u8* in, CK_ULONG n)
{
    const CK_MECHANISM_TYPE m = call.ctx->mechanism;
    // The raw mechanisms are single-part.
    if (!IsHashSign(m)) return CKR_FUNCTION_NOT_SUPPORTED;
    CK_MECHANISM_TYPE digest = 0;
    P11OpHashMechOf(m, &digest);
    if (CK_RV rc = TokenHash(call, digest)) return TokenResult(call, rc);
    return TokenResult(call, P11TokenDigestUpdate(call.ctx->tokenHash, in, n));
}

CK_RV RsaVerify(BlkP11OpCallTag& call, const u8* data, CK_ULONG n, const u8* sig, CK_ULONG sigLen)
{
    const CK_ULONG k = ModulusLength(*call.key);
    if (k == 0) return CKR_GENERAL_ERROR;
    if (sigLen != k) return CKR_SIGNATURE_LEN_RANGE;
    SignInput s;
    if (CK_RV rc = RsaSignInput(call.ctx->mechanism, k, data, n, &s)) return rc;
    if (CK_RV rc = FeedTokenHash(call, s, data, n)) return TokenResult(call, rc);
    return VerifyHash(call, sig, sigLen);
}

CK_RV RsaVerifyRecover(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8* sig, CK_ULONG sigLen)
{
    const CK_ULONG k = ModulusLength(*call.key);
    if (k == 0) return CKR_GENERAL_ERROR;
    if (sigLen != k) return CKR_SIGNATURE_LEN_RANGE;
    BlkAsymKeyTag pub;
    if (CK_RV rc = ObjectPublicKey(*call.key, &pub)) return rc;
    const CK_MECHANISM_TYPE m = call.ctx->mechanism;
    if (m != CKM_RSA_PKCS && m != CKM_RSA_X_509 && !IsHashSign(m)) return CKR_MECHANISM_INVALID;
    u8 block[512];
    u32 len = sizeof block;
    if (QvAsymEnc(&pub, sig, static_cast<u32>(sigLen), block, &len) != QV_OK) return CKR_SIGNATURE_INVALID;
    if (m != CKM_RSA_X_509) {
        u32 got = len;
        if (QvPaddingRemove(block, len, QV_PAD_PKCS1_TYPE1, static_cast<u32>(k), block, &got) != QV_OK)
            return CKR_SIGNATURE_INVALID;
        len = got;
    }
    return P11CopyOut(out, outLen, block, len);
}

CK_RV NotSupported(BlkP11OpCallTag&, u8*, CK_ULONG*, const u8*, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

// ---- SM2 --------------------------------------------------------------------------------------------

bool IsSm2Cipher(CK_MECHANISM_TYPE m)
{
    return m != 0 && (m == Vendor().sm2Encrypt || m == Vendor().sm2EncryptAlt);
}

CK_RV Sm2Init(BlkP11OpCallTag& call, const CK_MECHANISM& mechanism, bool)
{
    if (mechanism.pParameter || mechanism.ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG type = 0;
    if (!call.key->Ulong(CKA_KEY_TYPE, &type) || type != Vendor().keySm2) return CKR_KEY_TYPE_INCONSISTENT;
    if (call.kind != kP11KindEncrypt && call.kind != kP11KindDecrypt && call.kind != kP11KindSign &&
        call.kind != kP11KindVerify)
        return CKR_GENERAL_ERROR;
    // A signature mechanism enciphers nothing: refused here, not at the call
    // that would encipher.
    if ((call.kind == kP11KindEncrypt || call.kind == kP11KindDecrypt) && !IsSm2Cipher(mechanism.mechanism))
        return CKR_MECHANISM_INVALID;
    return CKR_OK;
}

CK_RV Sm2SignInput(CK_MECHANISM_TYPE m, const u8* data, CK_ULONG n, bool final, SignInput* s)
{
    s->kind = Vendor().sm3;
    if (m == Vendor().sm2Sm3Sign) {
        s->hashData = true;
        return CKR_OK;
    }
    if (m == Vendor().sm2Sign) {
        if (final || n != 32) return CKR_DATA_INVALID;
        s->value.assign(data, data + n);
        return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
}

CK_RV Sm2SignAny(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG n, bool final)
{
    if (CK_RV rc; SizeOnly(out, outLen, kSm2SignatureQuery, &rc)) return rc;
    SignInput s;
    if (CK_RV rc = Sm2SignInput(call.ctx->mechanism, in, n, final, &s)) return rc;
    if (!call.key->IsToken()) return CKR_GENERAL_ERROR;
    if (CK_RV rc = FeedTokenHash(call, s, in, n)) return TokenResult(call, rc);
    u8 raw[128];
    CK_ULONG rawLen = sizeof raw;
    CK_RV rc = TokenResult(call, P11TokenSign(s.kind, static_cast<u32>(call.slot), call.ctx->key, call.ctx->tokenHash,
                                              raw, &rawLen));
    if (rc == CKR_OK) {
        u32 len = static_cast<u32>(std::min<CK_ULONG>(*outLen, 0xFFFFFFFFu));
        if (QvErrorCode e = QvDerEncodeSm2Signature(raw, static_cast<u32>(rawLen), out, &len)) rc = e;
        else *outLen = len;
    }
    return rc;
}
CK_RV Sm2Sign(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG n)
{
    return Sm2SignAny(call, out, outLen, in, n, false);
}
CK_RV Sm2SignFinal(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8*, CK_ULONG)
{
    return Sm2SignAny(call, out, outLen, nullptr, 0, true);
}

CK_RV Sm2HashUpdate(BlkP11OpCallTag& call, u8*, CK_ULONG*, const u8* in, CK_ULONG n)
{
    // The plain SM2 signature takes one 32-byte digest: it has no parts.
    if (call.ctx->mechanism != Vendor().sm2Sm3Sign) return CKR_FUNCTION_NOT_SUPPORTED;
    if (CK_RV rc = TokenHash(call, Vendor().sm3)) return TokenResult(call, rc);
    return TokenResult(call, P11TokenDigestUpdate(call.ctx->tokenHash, in, n));
}

CK_RV Sm2VerifyAny(BlkP11OpCallTag& call, const u8* data, CK_ULONG n, const u8* sig, CK_ULONG sigLen, bool final)
{
    SignInput s;
    if (CK_RV rc = Sm2SignInput(call.ctx->mechanism, data, n, final, &s)) return rc;
    // No DER SEQUENCE of two INTEGERs below 2^256 is shorter or longer.
    if (sigLen < kSm2SignatureMin || sigLen > kSm2SignatureQuery) return CKR_SIGNATURE_LEN_RANGE;
    if (CK_RV rc = FeedTokenHash(call, s, data, n)) return TokenResult(call, rc);
    u8 raw[128];
    u32 rawLen = sizeof raw;
    // A signature that is no such SEQUENCE is a wrong signature.
    if (QvDerDecodeSm2Signature(sig, static_cast<u32>(sigLen), raw, &rawLen) != QV_OK) return CKR_SIGNATURE_INVALID;
    return VerifyHash(call, raw, rawLen);
}
CK_RV Sm2Verify(BlkP11OpCallTag& call, const u8* data, CK_ULONG n, const u8* sig, CK_ULONG sigLen)
{
    return Sm2VerifyAny(call, data, n, sig, sigLen, false);
}
CK_RV Sm2VerifyFinal(BlkP11OpCallTag& call, const u8*, CK_ULONG, const u8* sig, CK_ULONG sigLen)
{
    return Sm2VerifyAny(call, nullptr, 0, sig, sigLen, true);
}

// Encryption to a key the token does not hold: the object's point, on the
// host, in the form the token's own encryption gives (C1 C3 C2), which the
// token's decryption takes.  No card command and no login.
CK_RV Sm2HostEncrypt(const P11KeyObject& key, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG n)
{
    BlkAsymKeyTag pub;
    if (CK_RV rc = ObjectPublicKey(key, &pub)) return rc;
    constexpr CK_ULONG kHead = 96;  // C1 (64) and C3 (32)
    if (n == 0) return CKR_DATA_LEN_RANGE;
    if (n > 0xFFFFFFFFu - kHead) return CKR_DATA_LEN_RANGE;
    if (CK_RV rc; SizeOnly(out, outLen, n + kHead, &rc)) return rc;
    u32 len = static_cast<u32>(n + kHead);
    if (QvErrorCode rc = QvSm2EncWithMode(pub.sm2.x, pub.sm2.y, in, static_cast<u32>(n), out, &len, QV_SM2_C1C3C2))
        return rc;
    *outLen = len;
    return CKR_OK;
}

// One piece through the token; an encryption to a key the token does not
// hold runs on the host.
CK_RV Sm2Piece(BlkP11OpCallTag& call, bool encrypt, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG n, bool last)
{
    if (encrypt && !call.key->IsToken()) return Sm2HostEncrypt(*call.key, out, outLen, in, n);
    if (!encrypt && !call.key->IsToken()) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    u64 len = *outLen;
    const u32 slot = static_cast<u32>(call.slot);
    const u32 rc = encrypt ? P11TokenEncrypt(slot, call.ctx->key, out, &len, in, n, last)
                           : P11TokenDecrypt(slot, call.ctx->key, out, &len, in, n, last, false);
    if (rc == 0 || rc == CKR_BUFFER_TOO_SMALL) *outLen = static_cast<CK_ULONG>(len);
    return TokenResult(call, rc);
}

CK_RV Sm2Encrypt(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG n)
{
    if (!IsSm2Cipher(call.ctx->mechanism)) return CKR_MECHANISM_INVALID;
    return Sm2Piece(call, true, out, outLen, in, n, true);
}

CK_RV Sm2Decrypt(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG n)
{
    if (!IsSm2Cipher(call.ctx->mechanism)) return CKR_MECHANISM_INVALID;
    if (!call.key->IsToken()) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (!out) return P11CopyOut(nullptr, outLen, nullptr, n);
    return Sm2Piece(call, false, out, outLen, in, n, true);
}

// An SM2 message goes to the token whole: its cipher text puts the hash C3
// before C2, and the card checks C3 over all of C2 before it gives any
// plaintext.  Updates gather the parts and produce nothing; the final call
// sends them as one piece, so that a message of any length the single-part
// call takes gives what that call gives.
CK_RV Sm2Update(BlkP11OpCallTag& call, bool, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG n)
{
    if (!IsSm2Cipher(call.ctx->mechanism)) return CKR_MECHANISM_INVALID;
    BlkP11OpCtxTag* ctx = call.ctx;
    *outLen = 0;
    if (!out || n == 0) return CKR_OK;  // a size query consumes nothing
    try {
        // Grown by hand so that no copy of the parts is left behind uncleared.
        std::vector<u8> all;
        all.reserve(ctx->pending.size() + n);
        all.assign(ctx->pending.begin(), ctx->pending.end());
        all.insert(all.end(), in, in + n);
        if (!ctx->pending.empty()) OPENSSL_cleanse(ctx->pending.data(), ctx->pending.size());
        ctx->pending.swap(all);
        return CKR_OK;
    } catch (const std::bad_alloc&) {
        if (!ctx->pending.empty()) OPENSSL_cleanse(ctx->pending.data(), ctx->pending.size());
        ctx->pending.clear();
        return CKR_HOST_MEMORY;
    }
}
CK_RV Sm2EncryptUpdate(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG n)
{
    return Sm2Update(call, true, out, outLen, in, n);
}
CK_RV Sm2DecryptUpdate(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8* in, CK_ULONG n)
{
    return Sm2Update(call, false, out, outLen, in, n);
}

CK_RV Sm2Final(BlkP11OpCallTag& call, bool encrypt, u8* out, CK_ULONG* outLen)
{
    if (!IsSm2Cipher(call.ctx->mechanism)) return CKR_MECHANISM_INVALID;
    BlkP11OpCtxTag* ctx = call.ctx;
    if (ctx->pending.empty()) return encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (!out) {
        // An upper bound: the ciphertext adds C1 and C3 to the plaintext.
        *outLen = ctx->pending.size() + (encrypt ? 97 : 0);
        return CKR_OK;
    }
    const CK_RV rc = Sm2Piece(call, encrypt, out, outLen, ctx->pending.data(), ctx->pending.size(), true);
    if (rc != CKR_BUFFER_TOO_SMALL) {
        OPENSSL_cleanse(ctx->pending.data(), ctx->pending.size());
        ctx->pending.clear();
    }
    return rc;
}
CK_RV Sm2EncryptFinal(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8*, CK_ULONG)
{
    return Sm2Final(call, true, out, outLen);
}
CK_RV Sm2DecryptFinal(BlkP11OpCallTag& call, u8* out, CK_ULONG* outLen, const u8*, CK_ULONG)
{
    return Sm2Final(call, false, out, outLen);
}

}  // namespace

CK_RV P11AsymKeyCheck(const P11KeyObject& key, u32 kind, bool recover)
{
    CK_ULONG cls = 0, type = 0;
    key.Ulong(CKA_CLASS, &cls);
    key.Ulong(CKA_KEY_TYPE, &type);
    // Private-key work is the token's: only a private key it holds decrypts
    // or signs (its public half would reach the private one without the
    // login a private key asks).
    if (kind == kP11KindDecrypt || kind == kP11KindSign)
        return key.IsToken() && cls == CKO_PRIVATE_KEY ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED;
    // A key the token holds verifies and SM2-encrypts with its container's
    // public key, read at the call.  RSA encryption and verify-recover take
    // the object's own values, as does every key the token does not hold:
    // those must make a key the host's arithmetic takes.
    if (key.IsToken() && !recover && !(kind == kP11KindEncrypt && type == CKK_RSA)) return CKR_OK;
    BlkAsymKeyTag pub;
    return ObjectPublicKey(key, &pub);
}

const BlkP11MechOpsTag gs_blkP11RsaOps = {
    0x3F3,         RsaInit,      RsaEncrypt, NotSupported,  NotSupported, RsaDecrypt,
    NotSupported,  NotSupported, RsaSign,    RsaHashUpdate, RsaSign,      RsaVerify,
    RsaHashUpdate, RsaVerify,    RsaSign,    RsaVerifyRecover,
};

const BlkP11MechOpsTag gs_blkP11Sm2Ops = {
    0x3F3,           Sm2Init,         Sm2Encrypt, Sm2EncryptUpdate, Sm2EncryptFinal, Sm2Decrypt,
    Sm2DecryptUpdate, Sm2DecryptFinal, Sm2Sign,    Sm2HashUpdate,    Sm2SignFinal,    Sm2Verify,
    Sm2HashUpdate,   Sm2VerifyFinal,  nullptr,    nullptr,  // no recovery: refused at its init
};
