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

// The OID of a signature algorithm as text: key type 1 RSA, 2 SM2 or a named
// curve with a hash id (0: the key itself); any other key type gives the
// hash's own OID.  size is the room of text (64 is enough).
QvErrorCode QvAlgId2StrOid(int keyType, u32 hashId, char* text, u32 size);

// ---- signed-data ----------------------------------------------------------------------------
// A signedData message around a signature the caller computed over content
// (no authenticated attributes).  content NULL: detached; sig NULL: a bare
// certificate bag with empty digestAlgorithms and signerInfos.  RSA
// signatures are put as they are, SM2 and curve signatures (r || s) as
// SEQUENCE { r, s }.  Hash SM3 writes the SM2 content-type OIDs.
QvErrorCode QvP7EncodeSignedData(int keyType, u32 hashId, const u8* content, int contentLen, const u8* cert,
                                 int certLen, const u8* sig, int sigLen, void** out, int* outLen);
// Reads a signedData message.  Each output follows the size-query rule on its
// own length: content, the certificates (their DER one after another) and the
// signature (r || s for SM2 and curves).  When any buffer is short nothing is
// copied and every length is set.  A message without a signer gives key type,
// hash id and signature length 0; a detached one a content length of 0.
QvErrorCode QvP7DecodeSignedData(const u8* der, int length, u8* content, u32* contentLen, u8* certs, u32* certsLen,
                                 int* certCount, u32* keyType, u32* hashId, u8* sig, u32* sigLen);

// ---- CFCA key envelopes --------------------------------------------------------------------
// Wraps keyPair for recipient: an RSA recipient (symmId must be 4, three-key
// 3DES) gets SEQUENCE { 1, rsaEncryption, 3DES OID, encrypted session key,
// 3DES-ECB encrypted private key DER }; an SM2 recipient gets an OCTET STRING
// with the SM2 encryption of the SM2 pair's x || y || d.
QvErrorCode QvCfcaEnvelopData(const BlkAsymKeyTag* recipient, int symmId, const BlkAsymKeyTag* keyPair, u8** out,
                              int* outLen);
// Reads either envelope form.  The SM2 form reports type 2, symmetric id 0
// and no encrypted key (NULL, 0).
QvErrorCode QvCfcaEnvelopDataDecode(const u8* der, int length, int* asymType, int* symmId, u8** encKey,
                                    int* encKeyLen, u8** encData, int* encDataLen);
// An SM2 enveloped key given as seven consecutive elements: algorithm OID,
// x, y, hash, ciphertext, public key BIT STRING, encrypted private key.  The
// SM2 ciphertext comes back as x || y || ciphertext || hash (C1 C2 C3), the
// public key as x || y (64 bytes), the encrypted private key as 32 bytes.
QvErrorCode QvCfcaSm2EnvelopDataDecode(const u8* der, int length, int* algorithm, u8** sm2Cipher, u32* sm2CipherLen,
                                       u8** pubKey, int* pubKeyLen, u8** encPriKey, int* encPriKeyLen);
