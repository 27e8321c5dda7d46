// Facade over OpenSSL's RSA engine.  Every call builds a temporary engine key,
// runs one raw operation (no padding, blinding on) and frees the key.  Result
// 0 when the engine answers exactly the modulus length, QV_ERR_INVALID_DATA
// otherwise, QV_ERR_INVALID_PARAM when the key cannot be built.
#pragma once
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level RSA object is the engine used here
#endif
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include "QvAsymKey.h"

QvErrorCode tinyRsaPublicEncrypt(u32 len, const u8* n, u32 e, const u8* in, u8* out);
QvErrorCode tinyRsaPublicDecrypt(u32 len, const u8* n, u32 e, const u8* in, u8* out);
QvErrorCode tinyRsaPrivateDecrypt(u32 len, const u8* d, const u8* n, u32 e, const u8* in, u8* out);
QvErrorCode tinyRsaPrivateEncrypt(u32 len, const u8* d, const u8* n, u32 e, const u8* in, u8* out);
// From the CRT values alone (each len/2 bytes); the public exponent is
// recovered from them, so any exponent works.
QvErrorCode tinyRsaPrivateDecrypt2(u32 len, const u8* p, const u8* q, const u8* dp, const u8* dq,
                                   const u8* qinv, const u8* in, u8* out);
QvErrorCode tinyRsaPrivateEncrypt2(u32 len, const u8* p, const u8* q, const u8* dp, const u8* dq,
                                   const u8* qinv, const u8* in, u8* out);
// From a whole record (exponent length at most 4), with CRT.
QvErrorCode tinyRsaPrivateDecrypt3(u32 len, const BlkRsaKeyTag* key, const u8* in, u8* out);
QvErrorCode tinyRsaPrivateEncrypt3(u32 len, const BlkRsaKeyTag* key, const u8* in, u8* out);
// The record calls keep the engine keys of the last few records (found by a
// digest of the record) so that repeated use skips the set-up; this frees them.
void tinyRsaFlushKeys();
// Private operation from n and d without the public exponent.
QvErrorCode tinyRsaPrivateNoE(u32 len, const u8* n, const u8* d, const u8* in, u8* out);
// A key of 8 * len bits.
QvErrorCode tinyRsaGen(u32 len, u32 e, BlkRsaKeyTag* out);
QvErrorCode tinyRsaPQGetKey(u32 len, const u8* p, const u8* q, u32 e, BlkRsaKeyTag* out);

// Exponent bytes -> value; 0 when empty or wider than 32 bits.
u32 tinyRsaConvertE(const u8* bytes, u32 len);
// Engine keys from bytes or a record (NULL on failure).
RSA* PubKeytoRsa(u32 len, const u8* n, u32 e);
RSA* PriKeytoRsa(u32 len, const u8* n, u32 e, const u8* d);
RSA* PriKeytoRsa(u32 len, const BlkRsaKeyTag* key);
// Writes an engine key into a record (modulus at most 512 bytes).
QvErrorCode RsatoRsaKey(const RSA* rsa, u32 len, BlkRsaKeyTag* out);

// Completes a private key from its primes: n, d, dmp1, dmq1, iqmp.  NULL
// unless p and q are probable primes of bits/2 bits each and e is odd and > 1.
RSA* RSA_PQGetKey(const BIGNUM* p, const BIGNUM* q, const BIGNUM* e, int bits);
