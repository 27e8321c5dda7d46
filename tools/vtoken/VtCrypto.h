// The token's own cryptography, straight on OpenSSL's EVP interface: SM2
// signatures over plain SM3 digests, SM2 encryption, SM4-ECB, random bytes.
#pragma once
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "VtWire.h"

namespace vt {

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

Bytes Sm3(const Bytes& data);
bool RandomBytes(uint8_t* p, size_t n);

PKey Sm2Generate();
PKey Sm2FromPrivateDer(const Bytes& der);  // PKCS#8 DER
Bytes Sm2PrivateDer(EVP_PKEY* key);
PKey Sm2FromPublic(const uint8_t xy[64]);
bool Sm2PublicXY(EVP_PKEY* key, uint8_t xy[64]);
PKey LoadPrivatePem(const std::string& path);
// Whether d is an SM2 private key: 1 <= d <= n - 2.  OpenSSL's signing
// draws a new nonce for as long as s comes out 0, and with d = n - 1 (1 + d
// not invertible) it always does: a card holding such a key would never
// answer.  Keys are refused when they come in, and signing checks again.
bool Sm2ScalarInRange(const BIGNUM* d);
bool Sm2KeyInRange(EVP_PKEY* key);
// Signs the 32-byte digest as it stands (no signer identity): r || s.
bool Sm2SignDigest(EVP_PKEY* key, const Bytes& digest, uint8_t rs[64]);
// Encrypts to the public key; out = C1 (x || y) || C3 || C2.
bool Sm2Encrypt(EVP_PKEY* pub, const Bytes& msg, Bytes* out);
// SM4-ECB without padding; the length must be whole 16-byte blocks.
bool Sm4Ecb(bool encrypt, const uint8_t key[16], const Bytes& in, Bytes* out);

}  // namespace vt
