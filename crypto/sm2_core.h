// Arithmetic core of SM2 (GM/T 0003) over OpenSSL's curve and big-number
// objects.  Ciphertexts are raw C1 (x || y) || C3 || C2 without DER or a 04
// byte; signatures raw r || s; signing and verification take the digest e.
// Results follow the engine's style: 1 success, 0 failure (-1 where noted).
#pragma once
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY is the key object this core works on
#endif
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstddef>

#include "QvTypes.h"

// GM/T 0009 default user ID: "1234567812345678".
extern const u8 QvSm2DefaultId[16];

// Byte length of the curve prime, 0 when unreadable.
size_t ec_field_size(const EC_GROUP* group);
int sm2_ciphertext_size(const EC_KEY* key, size_t msgLen, size_t* ctSize);
int sm2_plaintext_size(const EC_KEY* key, size_t ctLen, size_t* ptSize);
// SM3 key derivation: blocks SM3(Z || ct), ct from 1 (or *counter + 1);
// *counter keeps the last value used so a later call resumes at the next
// whole block.  0 when either length exceeds 2^30.
int sm2_dh_KDF_X9_63(u8* out, size_t outLen, u32* counter, const u8* Z, size_t zLen);
// *outLen: capacity in, ciphertext length out.
int sm2_encrypt(const EC_KEY* key, const u8* msg, size_t msgLen, u8* out, size_t* outLen);
// *outLen: capacity in, plaintext length out.  The output is zeroed on failure.
int sm2_decrypt(const EC_KEY* key, const u8* ct, size_t ctLen, u8* out, size_t* outLen);
EC_POINT* EC_GROUP_calc_pubkey(const EC_GROUP* group, const BIGNUM* priv, BN_CTX* ctx);
ECDSA_SIG* sm2_sig_gen(const EC_KEY* key, const BIGNUM* e);
ECDSA_SIG* sm2_do_sign(const EC_KEY* key, const u8* digest, int digestLen);
// *sigLen: capacity in, signature length out; 1 or -1.
int sm2_sign(const u8* digest, int digestLen, u8* sig, unsigned int* sigLen, const EC_KEY* key);
int sm2_sig_verify(const EC_KEY* key, const ECDSA_SIG* sig, const BIGNUM* e);
int sm2_do_verify(const EC_KEY* key, const ECDSA_SIG* sig, const u8* digest, int digestLen);
// 1 valid, 0 invalid, -1 when the signature cannot be decoded.
int sm2_verify(const u8* digest, int digestLen, const u8* sig, int sigLen, const EC_KEY* key);
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA); a NULL or empty ID is the default.
int sm2_compute_z_digest(const EC_KEY* key, const u8* id, size_t idLen, u8 out[32]);
int sm2_compute_msg_sm3hash(const EC_KEY* key, const u8* id, size_t idLen, const u8* msg, size_t msgLen,
                            u8 out[32]);
// A random scalar in [1, n-1].
int sm2_rand_scalar(BIGNUM* k, const BIGNUM* order);
