// RSA side of the crypto API: DigestInfo prefixes, PKCS#1 v1.5 type-1
// blocks, raw public and private operations, key generation and keys from
// primes.
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "QvAsymKey.h"
#include "QvBn.h"
#include "QvCommon.h"
#include "QvHash.h"
#include "tinyRsa.h"

namespace {

// Lengths are in bytes, for 1024, 2048 and 4096 bits; 512 is also the size of the stack blocks
// used below.
bool ValidLen(u32 len) { return len == 128 || len == 256 || len == 512; }

// DER DigestInfo up to and including the OCTET STRING header (RFC 8017 9.2;
// SHA-3 with the NIST OIDs 2.16.840.1.101.3.4.2.7-10; SM3 1.2.156.10197.1.401).
struct OidPrefix {
    u32 hashAlg;
    // The last of the len bytes used in der is the OCTET STRING length, so der[len - 1] doubles as
    // the digest size.
    u8 len;
    u8 der[19];
};
// In each row the second byte counts everything after it, digest included: 0x31 = 49 is 17 more
// prefix bytes plus a 32-byte digest. A new row must fit 19 prefix bytes and a 64-byte digest, the
// size of the buffers t below.
const OidPrefix kPrefixes[] = {
    {0x80000001, 18, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
    {0x80000002, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
    {0x80000003, 19, {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
    {0x80000004, 19, {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}},
    {0x80000005, 19, {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}},
    {0x80000006, 18, {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20}},
    {0x80000009, 19, {0x30, 0x2D, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x07, 0x05, 0x00, 0x04, 0x1C}},
    {0x8000000A, 19, {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x08, 0x05, 0x00, 0x04, 0x20}},
    {0x8000000B, 19, {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x09, 0x05, 0x00, 0x04, 0x30}},
    {0x8000000C, 19, {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x0A, 0x05, 0x00, 0x04, 0x40}},
};

const OidPrefix* FindPrefix(u32 hashAlg)
{
    for (const OidPrefix& p : kPrefixes)
        if (p.hashAlg == hashAlg) return &p;
    return nullptr;
}

// 00 01 FF..FF 00 || t; t must leave room for at least eight FF bytes.
bool Type1Block(u32 modLen, const u8* t, u32 tLen, u8* block)
{
    // Eleven is three fixed bytes plus eight of FF. With modLen 256 and tLen 51, 202 bytes of FF
    // fill indices 2 to 203, the zero is at 204 and t starts at 205.
    if (tLen + 11 > modLen) return false;
    block[0] = 0x00;
    block[1] = 0x01;
    memset(block + 2, 0xFF, modLen - tLen - 3);
    block[modLen - tLen - 1] = 0x00;
    memcpy(block + modLen - tLen, t, tLen);
    return true;
}

}  // namespace

u32 QvHashGetOid(u32 hashAlg, u8* out)
{
    const OidPrefix* p = FindPrefix(hashAlg);
    if (!p) return 0;
    if (out) memcpy(out, p->der, p->len);
    return p->len;
}

// Exposed to the other asymmetric modules through RsaInternal.h.
bool QvRsaBuildType1Block(u32 modLen, const u8* t, u32 tLen, u8* block)
{
    return ValidLen(modLen) && t && block && Type1Block(modLen, t, tLen, block);
}

QvErrorCode QvRsaSign(const BlkAsymKeyTag* key, u32 hashAlg, const u8* digest, u8* sig, i32* sigLen)
{
    if (!key || !digest || !sig) return QV_ERR_INVALID_PARAM;
    const OidPrefix* p = FindPrefix(hashAlg);
    if (!p) return QV_ERR_INVALID_PARAM;
    const u32 modLen = key->keyLen;
    if (key->keyType != QV_ASYM_RSA || !ValidLen(modLen)) return QV_ERR_INVALID_PARAM;
    u8 t[19 + 64];
    // No digest length is passed in: exactly this many bytes are read from digest, which must be
    // the finished hash for hashAlg.
    const u32 dLen = p->der[p->len - 1];
    memcpy(t, p->der, p->len);
    memcpy(t + p->len, digest, dLen);
    u8 block[512];
    if (!Type1Block(modLen, t, p->len + dLen, block)) return QV_ERR_INVALID_PARAM;
    u32 outLen = modLen;
    const QvErrorCode rc = QvAsymSign(key, block, sig, &outLen);
    if (rc == QV_OK && sigLen) *sigLen = static_cast<i32>(outLen);
    return rc;
}

QvErrorCode QvRsaEnc(u32 modLen, const u8* n, const u8* e, u32 eLen, const u8* in, u8* out)
{
    if (!ValidLen(modLen) || !n || !in || !out) return QV_ERR_INVALID_PARAM;
    const u32 ev = tinyRsaConvertE(e, eLen);
    if (!ev) return QV_ERR_INVALID_PARAM;
    return tinyRsaPublicEncrypt(modLen, n, ev, in, out);
}

QvErrorCode QvRsaPubKeyDec(u32 modLen, const u8* n, const u8* e, u32 eLen, const u8* in, u8* out)
{
    return QvRsaEnc(modLen, n, e, eLen, in, out);
}

// The opened block must equal, byte for byte, the block we would have built:
// comparing only its tail let garbage stand between padding and digest, which
// makes signatures forgeable for small exponents.
QvErrorCode QvRsaVerify(u32 modLen, const u8* n, const u8* e, u32 eLen, const u8* expected,
                        u32 expectedLen, const u8* sig, u32 sigLen)
{
    if (!n || !e || !eLen || !expected || !expectedLen || !sig || !sigLen) return QV_ERR_INVALID_PARAM;
    // Keeps expectedLen no larger than modLen, so the sum in Type1Block cannot wrap. modLen itself
    // is checked in QvRsaEnc before opened is filled.
    if (sigLen != modLen || sigLen < expectedLen) return QV_ERR_INVALID_PARAM;
    u8 opened[512], want[512];
    QvErrorCode rc = QvRsaPubKeyDec(modLen, n, e, eLen, sig, opened);
    if (rc != QV_OK) return rc;
    bool match = Type1Block(modLen, expected, expectedLen, want) && CRYPTO_memcmp(opened, want, modLen) == 0;
    // A bare digest also stands for its DigestInfo under any known prefix.
    for (const OidPrefix& p : kPrefixes) {
        if (match) break;
        // Also bounds the copy into t. A 32-byte digest fits the rows 0x80000003, 0x80000006 and
        // 0x8000000A, which are tried in turn until one matches.
        if (p.der[p.len - 1] != expectedLen) continue;
        u8 t[19 + 64];
        memcpy(t, p.der, p.len);
        memcpy(t + p.len, expected, expectedLen);
        match = Type1Block(modLen, t, p.len + expectedLen, want) && CRYPTO_memcmp(opened, want, modLen) == 0;
    }
    QvMemSafeClear(opened, sizeof opened);
    return match ? QV_OK : QV_ERR_SIGNATURE;
}

QvErrorCode QvRsaDecD(u32 modLen, const u8* n, const u8* d, const u8* in, u8* out)
{
    return tinyRsaPrivateNoE(modLen, n, d, in, out);
}

QvErrorCode QvRsaDec(u32 modLen, const u8* p, const u8* q, const u8* dp, const u8* dq, const u8* qinv,
                     const u8* in, u8* out)
{
    if (!ValidLen(modLen) || !p || !q || !dp || !dq || !qinv || !in || !out) return QV_ERR_INVALID_PARAM;
    return tinyRsaPrivateDecrypt2(modLen, p, q, dp, dq, qinv, in, out);
}

// n and d need bits / 8 bytes, e needs 4 and the others half of bits / 8: for 2048 bits 256, 4 and
// 128. On failure none of them is written.
QvErrorCode QvRsaGen(u32 bits, u8* n, u8* e, u8* d, u8* p, u8* q, u8* dp, u8* dq, u8* qinv)
{
    if ((bits != 1024 && bits != 2048 && bits != 4096) || !n || !e || !d || !p || !q || !dp || !dq || !qinv)
        return QV_ERR_INVALID_PARAM;
    BlkRsaKeyTag* key = nullptr;
    if (QvMemAlloc(reinterpret_cast<void**>(&key), nullptr, sizeof *key) != QV_OK) return QV_ERR_NO_MEMORY;
    const u32 len = bits / 8, h = len / 2;
    QvErrorCode rc = tinyRsaGen(len, 65537, key);
    if (rc == QV_OK) {
        memcpy(n, key->modulus, len);
        memcpy(e, key->exponent, 4);
        memcpy(d, key->privateExponent, len);
        memcpy(p, key->prime1, h);
        memcpy(q, key->prime2, h);
        memcpy(dp, key->exponent1, h);
        memcpy(dq, key->exponent2, h);
        memcpy(qinv, key->coefficient, h);
    }
    // Runs after a failed generation too, as the structure may already hold prime material; it
    // must come before the free.
    QvMemSafeClear(key, sizeof *key);
    QvMemFree(&key);
    return rc;
}

QvErrorCode QvRsaPQGetKey(u32 e, const u8* p, const u8* q, u32 modLen, BlkAsymKeyTag* out)
{
    if (!p || !q || !out || !ValidLen(modLen)) return QV_ERR_INVALID_PARAM;
    // p and q must not point into out, which is zeroed before they are read.
    memset(out, 0, sizeof *out);
    const QvErrorCode rc = tinyRsaPQGetKey(modLen, p, q, e, &out->rsa);
    if (rc != QV_OK) {
        QvMemSafeClear(out, sizeof *out);
        return rc;
    }
    // Type and length are set only after success; a failed call leaves out cleared, which
    // QvRsaCheckKey refuses.
    out->keyType = QV_ASYM_RSA;
    out->keyLen = modLen;
    return QV_OK;
}

namespace {

// a*b = 1 (mod m), m of mLen bytes.
bool InverseOf(const u8* a, u32 aLen, const u8* b, u32 bLen, const u8* m, u32 mLen)
{
    std::vector<u8> r(mLen, 0);
    // The result is big-endian, so the value 1 is all zero bytes but for a last byte of 1. a and b
    // may be longer than m, as d is in QvRsaCheckKey.
    const bool one = QvBnMulMod(a, aLen, b, bLen, m, mLen, r.data()) == QV_OK &&
                     QvBnIsZero(r.data(), mLen - 1) && r[mLen - 1] == 1;
    QvMemSafeClear(r.data(), mLen);
    return one;
}

}  // namespace

// Unusable arguments give QV_ERR_INVALID_PARAM, parts that do not fit together
// QV_ERR_INVALID_DATA. What is tested is the arithmetic between the parts; primality is not.
QvErrorCode QvRsaCheckKey(const BlkAsymKeyTag* key)
{
    if (!key || key->keyType != QV_ASYM_RSA || !ValidLen(key->keyLen)) return QV_ERR_INVALID_PARAM;
    const BlkRsaKeyTag& k = key->rsa;
    const u32 L = key->keyLen, h = L / 2, eLen = k.exponentLen;
    if (eLen == 0 || eLen > 4) return QV_ERR_INVALID_DATA;
    for (const u8* half : {k.prime1, k.prime2, k.exponent1, k.exponent2, k.coefficient})
        if (QvBnIsZero(half, h)) return QV_ERR_INVALID_DATA;
    if (QvBnIsZero(k.modulus, L) || QvBnIsZero(k.exponent, eLen)) return QV_ERR_INVALID_DATA;
    std::vector<u8> n(L, 0), pLess(h, 0), qLess(h, 0);
    u8 borrow = 0;
    // The order matters: && stops at the first failure, and pLess and qLess must hold p - 1 and q
    // - 1 before InverseOf uses them. The relations are n = p*q, e*dp = 1 mod p-1, e*dq = 1 mod
    // q-1 and q*qinv = 1 mod p. For p = 11, q = 5, e = 3 that means n = 55, dp = 7, dq = 3, qinv =
    // 9.
    bool ok = QvBnMul(k.prime1, h, k.prime2, h, n.data()) == QV_OK && memcmp(n.data(), k.modulus, L) == 0 &&
              QvBnSubWord(k.prime1, h, 1, &borrow, pLess.data()) == QV_OK &&
              QvBnSubWord(k.prime2, h, 1, &borrow, qLess.data()) == QV_OK &&
              InverseOf(k.exponent, eLen, k.exponent1, h, pLess.data(), h) &&
              InverseOf(k.exponent, eLen, k.exponent2, h, qLess.data(), h) &&
              InverseOf(k.prime2, h, k.coefficient, h, k.prime1, h);
    // An all-zero d counts as absent, since the CRT parts are enough. Testing modulo p - 1 and q -
    // 1 accepts d however it was reduced: with the numbers above both 7 and 27 pass, as 21 and 81
    // leave 1 modulo 10 and modulo 4.
    if (ok && !QvBnIsZero(k.privateExponent, L))
        ok = InverseOf(k.exponent, eLen, k.privateExponent, L, pLess.data(), h) &&
             InverseOf(k.exponent, eLen, k.privateExponent, L, qLess.data(), h);
    QvMemSafeClear(pLess.data(), h);
    QvMemSafeClear(qLess.data(), h);
    return ok ? QV_OK : QV_ERR_INVALID_DATA;
}

QvErrorCode QvRsaGenSignData(u32 modLen, u32 hashAlg, const u8* data, u32 dataLen, u8* block, u8* digest)
{
    if (!ValidLen(modLen) || !data || !dataLen || !block) return QV_ERR_INVALID_PARAM;
    const OidPrefix* p = FindPrefix(hashAlg);
    if (!p) return QV_ERR_INVALID_PARAM;
    u8 t[19 + QV_HASH_MAX_DIGEST];
    memcpy(t, p->der, p->len);
    const u32 dLen = QvHashData(hashAlg, data, dataLen, t + p->len);
    // The hash is written right behind the prefix, so its length must agree with the one the
    // prefix states, or the DigestInfo would be malformed.
    if (!dLen || dLen != p->der[p->len - 1]) return QV_ERR_INVALID_PARAM;
    if (!Type1Block(modLen, t, p->len + dLen, block)) return QV_ERR_INVALID_PARAM;
    if (digest) memcpy(digest, t + p->len, dLen);
    return QV_OK;
}

// ---- PSS --------------------------------------------------------------------------------

QvErrorCode PKCS1_MGF1(u32 hashAlg, const u8* seed, u32 seedLen, u8* mask, u32 maskLen)
{
    u32 hLen = 0;
    if (!mask || (seedLen && !seed) || QvHashGetParam(hashAlg, nullptr, nullptr, &hLen) != QV_OK || !hLen)
        return QV_ERR_INVALID_PARAM;
    std::vector<u8> in(seedLen + 4);
    if (seedLen) memcpy(in.data(), seed, seedLen);
    u8 block[QV_HASH_MAX_DIGEST];
    for (u32 done = 0, i = 0; done < maskLen; ++i) {
        in[seedLen] = static_cast<u8>(i >> 24);
        in[seedLen + 1] = static_cast<u8>(i >> 16);
        in[seedLen + 2] = static_cast<u8>(i >> 8);
        in[seedLen + 3] = static_cast<u8>(i);
        if (QvHashData(hashAlg, in.data(), seedLen + 4, block) != hLen) return QV_ERR_INVALID_DATA;
        // The last digest is cut to fit: a 223-byte mask with a 32-byte hash takes six whole
        // digests and 31 bytes of a seventh.
        const u32 take = maskLen - done < hLen ? maskLen - done : hLen;
        memcpy(mask + done, block, take);
        done += take;
    }
    return QV_OK;
}

namespace {

struct PssShape {
    // emBits is one less than the bit length of n, so EM stays below n as a number. 2048 bits give
    // emBits 2047, emLen 256, lead 0; 2041 bits give 2040, 255 and 1.
    u32 hLen, emBits, emLen, sLen, lead;  // lead: the whole zero byte in front of EM, if any
};

QvErrorCode PssPrepare(const u8* n, u32 modLen, u32 hashAlg, u32 mode, i32 saltLen, const u8* msg, u32 msgLen,
                       const u8* em, PssShape* s, u8* mHash)
{
    if (!ValidLen(modLen) || !n || !msg || !msgLen || !em || mode != 1 || saltLen < -2) return QV_ERR_INVALID_PARAM;
    u32 bits = 8 * modLen;
    for (u32 i = 0; i < modLen && n[i] == 0; ++i) bits -= 8;
    if (bits < 8 * modLen - 7 || bits == 0) return QV_ERR_INVALID_PARAM;  // n does not fill its length
    // n[0] is non-zero after the test above, so the loop ends; n[0] = 0x01 takes seven shifts,
    // making 2048 into 2041.
    for (u8 top = n[0]; !(top & 0x80); top <<= 1) --bits;
    if (QvHashGetParam(hashAlg, nullptr, nullptr, &s->hLen) != QV_OK || !s->hLen) return QV_ERR_INVALID_PARAM;
    s->emBits = bits - 1;
    s->emLen = (s->emBits + 7) / 8;
    s->lead = modLen - s->emLen;
    // Comes first because the -2 case below subtracts hLen + 2, which would wrap.
    if (s->emLen < s->hLen + 2) return QV_ERR_INVALID_PARAM;
    // -1 means a salt as long as the hash, -2 the longest that fits: for 2048 bits and a 32-byte
    // hash 32 and 222. The checker applies the same rule and does not work the length out from EM.
    s->sLen = saltLen == -1 ? s->hLen : saltLen == -2 ? s->emLen - s->hLen - 2 : static_cast<u32>(saltLen);
    if (s->emLen < s->hLen + s->sLen + 2) return QV_ERR_INVALID_PARAM;
    return QvHashData(hashAlg, msg, msgLen, mHash) == s->hLen ? QV_OK : QV_ERR_INVALID_PARAM;
}

// H = Hash(00 x 8 || mHash || salt)
QvErrorCode PssH(u32 hashAlg, const u8* mHash, u32 hLen, const u8* salt, u32 sLen, u8* H)
{
    std::vector<u8> m(8 + hLen + sLen, 0);
    memcpy(&m[8], mHash, hLen);
    if (sLen) memcpy(&m[8 + hLen], salt, sLen);
    return QvHashData(hashAlg, m.data(), static_cast<u32>(m.size()), H) == hLen ? QV_OK : QV_ERR_INVALID_DATA;
}

}  // namespace

QvErrorCode QvRsaPadding_PKCS1_PSS(const u8* n, u32 modLen, u32 hashAlg, u32 mode, i32 saltLen, const u8* msg,
                                   u32 msgLen, u8* em)
{
    PssShape s;
    u8 mHash[QV_HASH_MAX_DIGEST];
    QvErrorCode rc = PssPrepare(n, modLen, hashAlg, mode, saltLen, msg, msgLen, em, &s, mHash);
    if (rc != QV_OK) return rc;
    memset(em, 0, modLen);
    u8* EM = em + s.lead;
    const u32 dbLen = s.emLen - s.hLen - 1;
    u8* salt = EM + dbLen - s.sLen;  // DB = PS || 01 || salt, built in place
    if (s.sLen && tinyRandBytes(salt, s.sLen) != QV_OK) return QV_ERR_RANDOM;
    u8* H = EM + dbLen;
    // Must hash the salt before the mask is laid over it; the mask in turn depends on H.
    rc = PssH(hashAlg, mHash, s.hLen, salt, s.sLen, H);
    if (rc != QV_OK) return rc;
    EM[dbLen - s.sLen - 1] = 0x01;
    std::vector<u8> mask(dbLen);
    rc = PKCS1_MGF1(hashAlg, H, s.hLen, mask.data(), dbLen);
    if (rc != QV_OK) return rc;
    for (u32 i = 0; i < dbLen; ++i) EM[i] ^= mask[i];
    // Clears the bits above emBits so that EM stays below n: the mask is 0x7F for 2048 bits and
    // 0xFF for 2041.
    EM[0] &= static_cast<u8>(0xFF >> (8 * s.emLen - s.emBits));
    EM[s.emLen - 1] = 0xBC;
    return QV_OK;
}

// em is the block recovered from the signature with the public key, modLen bytes long, not the
// signature itself.
QvErrorCode QvRsaVerify_PKCS1_PSS(const u8* n, u32 modLen, u32 hashAlg, u32 mode, i32 saltLen, const u8* msg,
                                  u32 msgLen, const u8* em)
{
    PssShape s;
    u8 mHash[QV_HASH_MAX_DIGEST];
    QvErrorCode rc = PssPrepare(n, modLen, hashAlg, mode, saltLen, msg, msgLen, em, &s, mHash);
    if (rc != QV_OK) return rc;
    if (s.lead && em[0] != 0) return QV_ERR_SIGNATURE;
    const u8* EM = em + s.lead;
    // The complement of the encoder's mask: one unused bit gives 0x80. With none, the shift by 8
    // leaves 0.
    const u8 topMask = static_cast<u8>(0xFF << (8 - (8 * s.emLen - s.emBits)));
    if ((8 * s.emLen - s.emBits) && (EM[0] & topMask)) return QV_ERR_SIGNATURE;
    if (EM[s.emLen - 1] != 0xBC) return QV_ERR_SIGNATURE;
    const u32 dbLen = s.emLen - s.hLen - 1;
    const u8* H = EM + dbLen;
    std::vector<u8> db(dbLen);
    rc = PKCS1_MGF1(hashAlg, H, s.hLen, db.data(), dbLen);
    if (rc != QV_OK) return rc;
    for (u32 i = 0; i < dbLen; ++i) db[i] ^= EM[i];
    // The encoder cleared these bits after masking, so here they hold mask bits and must go before
    // the search for 01.
    db[0] &= static_cast<u8>(0xFF >> (8 * s.emLen - s.emBits));
    u32 i = 0;
    while (i < dbLen && db[i] == 0) ++i;
    if (i == dbLen || db[i] != 0x01) return QV_ERR_SIGNATURE;
    if (dbLen - i - 1 != s.sLen) return QV_ERR_SIGNATURE;
    u8 H2[QV_HASH_MAX_DIGEST];
    rc = PssH(hashAlg, mHash, s.hLen, db.data() + i + 1, s.sLen, H2);
    if (rc != QV_OK) return rc;
    return CRYPTO_memcmp(H, H2, s.hLen) == 0 ? QV_OK : QV_ERR_SIGNATURE;
}
