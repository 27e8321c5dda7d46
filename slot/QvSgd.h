// Algorithm identifiers of the SKF interface: the GM/T 0006 SGD ids, and the
// ids this product adds for the international ciphers and hashes.  A
// symmetric id is a family (low byte clear) with one mode bit; a signature id
// is a key family with one hash id in its low byte.
#pragma once
#include "common/QvTypes.h"

// ---- symmetric ciphers ------------------------------------------------------------------
// The low byte of a symmetric id: its mode.
constexpr u32 SGD_MODE_MASK = 0x000000FF;
constexpr u32 SGD_ECB = 0x01;
constexpr u32 SGD_CBC = 0x02;
constexpr u32 SGD_CFB = 0x04;
constexpr u32 SGD_OFB = 0x08;
constexpr u32 SGD_MAC = 0x10;
constexpr u32 SGD_ALL_MODES = SGD_ECB | SGD_CBC | SGD_CFB | SGD_OFB | SGD_MAC;

// GM/T 0006 families: SGD_SM1_ECB is SGD_SM1 | SGD_ECB, and so on.
constexpr u32 SGD_SM1 = 0x00000100;
constexpr u32 SGD_SSF33 = 0x00000200;
constexpr u32 SGD_SMS4 = 0x00000400;
constexpr u32 SGD_SMS4_ECB = SGD_SMS4 | SGD_ECB;
constexpr u32 SGD_SMS4_CBC = SGD_SMS4 | SGD_CBC;

// The product's families, marked by the high bit.
constexpr u32 SGD_QV_DES = 0x80000100;
constexpr u32 SGD_QV_3DES_2KEY = 0x80000200;
constexpr u32 SGD_QV_3DES_3KEY = 0x80000400;
constexpr u32 SGD_QV_AES128 = 0x80000800;
constexpr u32 SGD_QV_AES192 = 0x80001000;
constexpr u32 SGD_QV_AES256 = 0x80002000;
// Second ids the interface takes for DES and three-key 3DES.
constexpr u32 SGD_QV_DES_F1 = 0xF1000000;
constexpr u32 SGD_QV_3DES_3KEY_F2 = 0xF2000000;

// ---- public-key algorithms --------------------------------------------------------------
constexpr u32 SGD_RSA = 0x00010000;
constexpr u32 SGD_SM2 = 0x00020100;    // the SM2 algorithm; the id the SM2 blobs carry
constexpr u32 SGD_SM2_1 = 0x00020200;  // SM2 signature
constexpr u32 SGD_SM2_2 = 0x00020400;  // SM2 key exchange
constexpr u32 SGD_SM2_3 = 0x00020800;  // SM2 encryption

// ---- hashes, also the low byte of a signature id ----------------------------------------
constexpr u32 SGD_SM3 = 0x00000001;
constexpr u32 SGD_SHA1 = 0x00000002;
constexpr u32 SGD_SHA256 = 0x00000004;
constexpr u32 SGD_QV_SHA384 = 0x00000010;
constexpr u32 SGD_QV_SHA512 = 0x00000020;
constexpr u32 SGD_HASH_MASK = 0x000000FF;

// Signatures: a key family with a hash.
constexpr u32 SGD_SHA1_RSA = SGD_RSA | SGD_SHA1;
constexpr u32 SGD_SHA256_RSA = SGD_RSA | SGD_SHA256;
constexpr u32 SGD_SM3_SM2 = SGD_SM2_1 | SGD_SM3;
