// PKCS#7 messages: content types, data, signed-data and password-encrypted
// data; the two CFCA key-envelope forms; small X.509 v3 certificates signed
// by a given CA key.
//
// Blocks handed back through void** / u8** come from QvMemAlloc; the caller
// releases them with QvMemFree.
#pragma once
#include "QvAsymKey.h"
#include "QvBer.h"

// Content types of a ContentInfo.
enum : int {
    QV_P7_DATA = 1,
    QV_P7_SIGNED = 2,
    QV_P7_ENVELOPED = 3,
    QV_P7_SIGNED_ENVELOPED = 4,
    QV_P7_DIGESTED = 5,
    QV_P7_ENCRYPTED = 6,
};

QvErrorCode P7GetDataType(const BlkBerTreeTag* oid, int* type);
QvErrorCode QvP7GetDataType(const u8* der, int length, int* type);

// ---- data and encrypted-data ------------------------------------------------------------
QvErrorCode innerP7DecodeData(const BlkBerTreeTag* contentInfo, void** out, int* outLen);
QvErrorCode QvP7DecodeData(const u8* der, int length, void** out, int* outLen);
QvErrorCode QvP7Decode(const u8* der, int length, void** out, int* outLen);
QvErrorCode QvP7EncodeData(const u8* data, int length, void** out, int* outLen);
// Decrypts the content that follows the encryptionAlgorithm node, with the
// PKCS#12 derivation or else PBES2, and removes the PKCS#5 padding.
QvErrorCode innerP7DecryptData(const BlkBerTreeTag* alg, const char* pass, void** out, int* outLen);
QvErrorCode innerP7DecodeEncryptedData(const BlkBerTreeTag* contentInfo, const char* pass, void** out,
                                       int* outLen);
QvErrorCode QvP7DecodeEncryptedData(const u8* der, int length, const char* pass, void** out, int* outLen);
