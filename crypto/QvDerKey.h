// Public and private keys between the key record (BlkAsymKeyTag) and their
// encodings: PKCS#1 RSAPublicKey / RSAPrivateKey, the raw point 04 || x || y,
// the SM2 private INTEGER, SubjectPublicKeyInfo, and signature values.
//
// Output parameters (out or NULL, in/out length) follow the size-query rule.
#pragma once
#include "QvAsymKey.h"
#include "QvBer.h"

// ---- flat encodings ------------------------------------------------------------------
// RSAPublicKey DER, or a 65-byte SM2 point; the format is told by the data.
QvErrorCode QvDerDecodePubKey(const u8* data, u32 length, BlkAsymKeyTag* key);
// The caller names the key type (RSA, SM2 or a named curve).
QvErrorCode QvDerDecodePubKeyEx(const u8* data, u32 length, u32 keyType, BlkAsymKeyTag* key);
// RSAPrivateKey (SEQUENCE) or an SM2 private INTEGER.
QvErrorCode QvDerDecodePriKey(const u8* data, u32 length, BlkAsymKeyTag* key);
QvErrorCode QvDerEncodePubKey(const BlkAsymKeyTag* key, u8* out, u32* length);
QvErrorCode QvDerEncodePriKey(const BlkAsymKeyTag* key, u8* out, u32* length);

// ---- trees -----------------------------------------------------------------------------
// The public-key node of a SubjectPublicKeyInfo: RSAPublicKey SEQUENCE or a
// BIT STRING holding the point.
QvErrorCode QvDerTreeNewPubKey(const BlkAsymKeyTag* key, BlkBerTreeTag** out);
QvErrorCode QvDerTreeGetPublicKey(const BlkBerTreeTag* spki, BlkAsymKeyTag* key);
QvErrorCode QvDerGetPubKeyViaSequence(const u8* der, u32 length, BlkAsymKeyTag* key);
QvErrorCode QvDerTreeGetPubKeyFromBitString(const BlkBerTreeTag* bits, u32 keyType, BlkAsymKeyTag* key);
// A signatureValue BIT STRING: RSA unchanged, ECC and SM2 as r || s padded
// to the curve length when the key type tells it.
QvErrorCode QvDerTreeGetSignature(const BlkBerTreeTag* bits, u32 keyType, u8* out, u32* length);
