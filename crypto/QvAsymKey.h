// One record for every asymmetric key (RSA, SM2 or a named prime curve), the
// calls that act on such a record whatever its type, and the RSA side of the
// crypto API: PKCS#1 v1.5 blocks, DigestInfo prefixes, raw RSA, key
// generation, keys from primes and PSS.
//
// Keys, points and signatures cross this API as fixed-width big-endian byte
// strings; SM2 ciphertext is raw C1 (x || y) || C3 || C2, signatures r || s.
#pragma once
#include "QvErrors.h"
#include "QvTypes.h"

// ---- key types (QvAsymAlgId) ------------------------------------------------
enum : u32 {
    QV_ASYM_RSA = 1,
    QV_ASYM_SM2 = 2,
    QV_ASYM_ECC = 3,  // "some elliptic-curve key" in the certificate and DER code
    // Named prime curves carry bit 0x100.
    QV_ASYM_CURVE_FLAG = 0x100,
    QV_ASYM_PRIME192V1 = 0x101,
    QV_ASYM_SECP224R1 = 0x102,
    QV_ASYM_PRIME256V1 = 0x103,
    QV_ASYM_SECP384R1 = 0x104,
    QV_ASYM_SECP521R1 = 0x105,
    QV_ASYM_SECP192K1 = 0x111,
    QV_ASYM_SECP224K1 = 0x112,
    QV_ASYM_SECP256K1 = 0x113,
    // Explicit curve parameters that match none of the named curves.
    QV_ASYM_EXPLICIT_CURVE = 0x1FF,
};

// ---- the key record -----------------------------------------------------------
// Every value is big-endian from the first byte of its field; only the first
// L (modulus), L/2 (CRT values) or exponentLen bytes are used.
struct BlkRsaKeyTag {
    u32 exponentLen;  // 1..4; generation writes 4 (65537 = 00 01 00 01)
    u8 exponent[512];
    u8 modulus[512];
    u8 privateExponent[512];
    u8 prime1[256];       // p
    u8 prime2[256];       // q
    u8 exponent1[256];    // d mod (p-1)
    u8 exponent2[256];    // d mod (q-1)
    u8 coefficient[256];  // q^-1 mod p
};

struct BlkSm2KeyTag {
    u8 x[32];
    u8 y[32];
    u8 d[32];
};

// Values in the first curve-length bytes of each field.
struct BlkEccKeyTag {
    u8 x[256];
    u8 y[256];
    u8 d[256];
};

// Zeroed by whoever fills it; a public key has its private part zero.
struct BlkAsymKeyTag {
    u32 keyType;  // QvAsymAlgId
    u32 keyLen;   // RSA modulus bytes (128/256/512); SM2 32; a curve: its length
    union {
        BlkRsaKeyTag rsa;
        BlkSm2KeyTag sm2;
        BlkEccKeyTag ecc;
    };
};

static_assert(sizeof(BlkRsaKeyTag) == 2820, "BlkRsaKeyTag layout");
static_assert(offsetof(BlkRsaKeyTag, modulus) == 516, "BlkRsaKeyTag layout");
static_assert(offsetof(BlkRsaKeyTag, prime1) == 1540, "BlkRsaKeyTag layout");
static_assert(offsetof(BlkRsaKeyTag, coefficient) == 2564, "BlkRsaKeyTag layout");
static_assert(sizeof(BlkAsymKeyTag) == 2828, "BlkAsymKeyTag layout");
static_assert(offsetof(BlkAsymKeyTag, rsa) == 8, "BlkAsymKeyTag layout");
static_assert(offsetof(BlkAsymKeyTag, sm2) == 8, "BlkAsymKeyTag layout");

// ---- DigestInfo prefixes and PKCS#1 v1.5 blocks --------------------------------
// Length of the DER DigestInfo prefix of a hash id (up to and including the
// OCTET STRING header; its last byte is the digest length), 0 when the id has
// none.  Copies it to out (room for 19 bytes) when out is given.
u32 QvHashGetOid(u32 hashAlg, u8* out);
// Hashes data and writes the modulus-length type-1 block
// 00 01 FF..FF 00 || prefix || digest; the digest too when digest is given.
QvErrorCode QvRsaGenSignData(u32 modLen, u32 hashAlg, const u8* data, u32 dataLen, u8* block,
                             u8* digest);
// Signs a prepared digest (its length taken from the prefix) with an RSA record.
QvErrorCode QvRsaSign(const BlkAsymKeyTag* key, u32 hashAlg, const u8* digest, u8* sig, i32* sigLen);

// ---- raw RSA on whole modulus-length blocks (no padding added or checked) -------
// modLen 128, 256 or 512; the input must be numerically below n.
QvErrorCode QvRsaEnc(u32 modLen, const u8* n, const u8* e, u32 eLen, const u8* in, u8* out);
QvErrorCode QvRsaPubKeyDec(u32 modLen, const u8* n, const u8* e, u32 eLen, const u8* in, u8* out);
// Opens the signature and checks that it is exactly the type-1 block of
// expected.  expected may be the bare digest or the whole DigestInfo: a bare
// digest also matches the block of a known DigestInfo prefix for its length.
// Mismatch QV_ERR_SIGNATURE.
QvErrorCode QvRsaVerify(u32 modLen, const u8* n, const u8* e, u32 eLen, const u8* expected,
                        u32 expectedLen, const u8* sig, u32 sigLen);
// Private operation from n and d alone (any public exponent).
QvErrorCode QvRsaDecD(u32 modLen, const u8* n, const u8* d, const u8* in, u8* out);
// Private operation from the CRT values, each modLen/2 bytes (any public exponent).
QvErrorCode QvRsaDec(u32 modLen, const u8* p, const u8* q, const u8* dp, const u8* dq, const u8* qinv,
                     const u8* in, u8* out);
// bits 1024, 2048 or 4096, e = 65537: n, d in bits/8 bytes, e in 4, CRT values in bits/16.
QvErrorCode QvRsaGen(u32 bits, u8* n, u8* e, u8* d, u8* p, u8* q, u8* dp, u8* dq, u8* qinv);
// Zeroes out and fills the whole RSA key from p, q (modLen/2 bytes each) and e.
QvErrorCode QvRsaPQGetKey(u32 e, const u8* p, const u8* q, u32 modLen, BlkAsymKeyTag* out);
// Whether the parts of an RSA record make one key: none of n, e, p, q, dP,
// dQ, qInv zero, n = p*q, e*dP = 1 (mod p-1), e*dQ = 1 (mod q-1),
// q*qInv = 1 (mod p), and a private exponent that is not zero e*d = 1
// modulo p-1 and q-1.  QV_ERR_INVALID_DATA when they do not.
QvErrorCode QvRsaCheckKey(const BlkAsymKeyTag* key);

// ---- calls on a key record (dispatch by its type) -------------------------------------
QvErrorCode QvAsymGenKeyPair(BlkAsymKeyTag* key);
// RSA: raw private operation on a padded block; SM2 / curve: signs the
// prepared digest, output r || s.  Size query on out / *outLen.
QvErrorCode QvAsymSign(const BlkAsymKeyTag* key, const u8* in, u8* out, u32* outLen);
QvErrorCode QvAsymEnc(const BlkAsymKeyTag* key, const u8* in, u32 inLen, u8* out, u32* outLen);
QvErrorCode QvAsymDec(const BlkAsymKeyTag* key, const u8* in, u32 inLen, u8* out, u32* outLen);
QvErrorCode QvAsymVerifySignature(const BlkAsymKeyTag* key, u32 hashAlg, const u8* digest,
                                  const u8* sig, u32 sigLen);
// SM2: identityFlag non-zero hashes SM3(Z || data) with the default user ID.
QvErrorCode QvAsymVerifySignatureMsg(const BlkAsymKeyTag* key, u32 identityFlag, u32 hashAlg,
                                     const u8* data, u32 dataLen, const u8* sig, u32 sigLen);
QvErrorCode QvAsymSignMsg(const BlkAsymKeyTag* key, u32 hashAlg, const u8* data, u32 dataLen, u8* out,
                          u32* outLen);


// ---- PSS (RFC 8017 EMSA-PSS with MGF1) ---------------------------------------------
QvErrorCode PKCS1_MGF1(u32 hashAlg, const u8* seed, u32 seedLen, u8* mask, u32 maskLen);
// mode must be 1; saltLen -1 = digest length, -2 = the largest that fits.
QvErrorCode QvRsaPadding_PKCS1_PSS(const u8* n, u32 modLen, u32 hashAlg, u32 mode, i32 saltLen,
                                   const u8* msg, u32 msgLen, u8* em);
QvErrorCode QvRsaVerify_PKCS1_PSS(const u8* n, u32 modLen, u32 hashAlg, u32 mode, i32 saltLen,
                                  const u8* msg, u32 msgLen, const u8* em);
