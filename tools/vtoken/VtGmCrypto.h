// The cryptography of the GM command set, on OpenSSL's EVP interface: PIN
// keys and MACs, the card's symmetric ciphers, RSA and SM2 key pairs.
#pragma once
#include <string>

#include "VtCrypto.h"

namespace vt {

Bytes Sha1(const Bytes& data);
// Digest by the card's hash code (01 SM3, 02 SHA-1, 03 SHA-256, 04 SHA-384,
// 05 SHA-512); empty for an unknown code.
Bytes DigestByCode(uint8_t code, const Bytes& data);
// The PIN key: the first 16 bytes of SHA-1 of the PIN.
Bytes PinKey(const Bytes& pin);
// SM4 CBC-MAC with ISO/IEC 9797-1 padding method 2; the first 4 bytes.
Bytes Sm4Mac4(const uint8_t key[16], const uint8_t iv[16], const Bytes& data);

// The card's symmetric algorithms by the algorithm part of their code
// (0x400 SM4, 0x80000200 / 0x80000400 triple DES, 0x80000800/1000/2000 AES);
// block size 0 for an algorithm the card does not have.
size_t SymmBlock(uint32_t alg);
size_t SymmKeyLength(uint32_t alg);
// ECB or CBC (cbc true) over whole blocks, no padding; iv is updated to the
// last cipher block for CBC.
bool SymmRun(uint32_t alg, bool cbc, bool encrypt, const Bytes& key, Bytes* iv, const Bytes& in, Bytes* out);

// Key pairs.
PKey RsaGenerate(unsigned bits);
PKey RsaFromPublic(const Bytes& modulus, const Bytes& exponent);
bool RsaPublic(EVP_PKEY* key, Bytes* modulus, Bytes* exponent);  // big-endian, exponent 4 bytes
// Private-key operation without padding: in must be as long as the modulus.
bool RsaRawPrivate(EVP_PKEY* key, const Bytes& in, Bytes* out);
// PKCS#1 v1.5 signature of a digest (DigestInfo of the hash code added
// when code is 02..05; code FF signs the data as it stands).
bool RsaSignPkcs1(EVP_PKEY* key, uint8_t hashCode, const Bytes& data, Bytes* sig);
bool RsaEncryptPkcs1(EVP_PKEY* pub, const Bytes& in, Bytes* out);
// Checks a PKCS#1 v1.5 signature of a digest (hash code as for signing).
bool RsaVerifyPkcs1(EVP_PKEY* pub, uint8_t hashCode, const Bytes& data, const Bytes& sig);
// Public-key operation without padding: in must be as long as the modulus.
bool RsaRawPublic(EVP_PKEY* pub, const Bytes& in, Bytes* out);
// An RSA private key from PKCS#1 RSAPrivateKey DER, all of it, checked.
PKey RsaFromPkcs1Der(const Bytes& der);
bool RsaDecryptPkcs1(EVP_PKEY* key, const Bytes& in, Bytes* out);

// An RSA private key from its parts (big-endian): n, e, d, p, q, dp, dq, qinv.
PKey RsaFromParts(const std::vector<Bytes>& parts);
// SM3(ENTL || id || a || b || Gx || Gy || x || y), the SM2 signer digest prefix.
Bytes Sm2Z(const Bytes& id, const uint8_t xy[64]);
Bytes HmacSha256(const Bytes& key, const Bytes& data);

PKey Sm2FromPrivate(const uint8_t d[32]);
// Signs SM3(Z(id, public key) || msg) (GM/T 0003 with signer identity).
bool Sm2SignWithId(EVP_PKEY* key, const Bytes& id, const Bytes& msg, uint8_t rs[64]);
// Checks r || s over a 32-byte digest as it stands (no signer identity).
bool Sm2VerifyDigest(EVP_PKEY* pub, const Bytes& digest, const uint8_t rs[64]);
// Decrypts C1 (x || y) || C3 || C2.
bool Sm2Decrypt(EVP_PKEY* key, const Bytes& c1c3c2, Bytes* out);

// SM2 key agreement (GM/T 0003.3), one side of it.  ownD is the own static
// private scalar, ownR the own temporary key pair (tempD its scalar, tempXY
// its point); peerP and peerR are the peer's static and temporary public
// points.  The shared point is [t]((peerP) + [xbar(peerR)] peerR) with
// t = (ownD + xbar(ownR) * tempD) mod n, and the key is
// KDF(x || y || zSponsor || zResponder, keyLen) with the SM3 KDF.  False
// when a peer point is not on the curve or the shared point is at infinity.
bool Sm2AgreeKey(const uint8_t ownD[32], const uint8_t tempD[32], const uint8_t tempXY[64], const uint8_t peerP[64],
                 const uint8_t peerR[64], const Bytes& zSponsor, const Bytes& zResponder, size_t keyLen, Bytes* key);
// The private scalar of an SM2 key, 32 bytes big-endian.
bool Sm2PrivateScalar(EVP_PKEY* key, uint8_t d[32]);
// The SM3 key derivation function of GM/T 0003: SM3(z || ct) for ct = 1, 2, ...
Bytes Sm3Kdf(const Bytes& z, size_t keyLen);

Bytes PrivateDer(EVP_PKEY* key);
Bytes PublicDer(EVP_PKEY* key);
PKey KeyFromPrivateDer(const Bytes& der);
PKey KeyFromPublicDer(const Bytes& der);

}  // namespace vt
