// Password-based keys: the PKCS#12 key derivation and MAC, the PKCS#12 and
// PBES2/PBKDF2 derivations of cipher key and IV, PKCS#8 private keys (RSA,
// SM2 and the named prime curves), SafeBags and whole .pfx files.
//
// Outputs (out or NULL, in/out length) follow the size-query rule.
#pragma once
#include "QvAsymKey.h"
#include "QvBer.h"

// Derivation purposes of PKCS12_gen_key (the ID byte).
enum : int { QV_P12_ID_KEY = 1, QV_P12_ID_IV = 2, QV_P12_ID_MAC = 3 };

// Parse flags of PKCS12_parse_bag.
enum : int { QV_P12_HAVE_KEY = 1, QV_P12_HAVE_CERT = 2 };

// RFC 7292 appendix B.2.  passLen 0xFFFFFFFF: up to the NUL.  A NULL or
// empty password has no password part at all.
QvErrorCode PKCS12_gen_key(const char* pass, u32 passLen, const u8* salt, int saltLen, int id, int iterations,
                           u32 hashId, u8* out, int outLen);
// RFC 8018 PBKDF2 with HMAC over hashId, as many blocks as outLen needs.
QvErrorCode QvPbkdf2(u32 hashId, const void* pass, u32 passLen, const u8* salt, u32 saltLen, u32 iterations,
                     u8* out, u32 outLen);
// 0 when the MAC of the authSafe data matches, else QV_ERR_INVALID_DATA.
QvErrorCode PKCS12_verify_mac(const BlkBerTreeTag* authSafe, const BlkBerTreeTag* macData, const char* pass,
                              int passLen);
// Key and IV for a PKCS#12 PBE AlgorithmIdentifier / for PBES2.
QvErrorCode QvPKCS12_PBE_keyivgen(const BlkBerTreeTag* alg, const char* pass, int* symmId, int* mode, u8* key,
                                  u32* keyLen, u8* iv, u32* ivLen);
QvErrorCode QvPKCS5_v2_PBE_keyivgen(const BlkBerTreeTag* alg, const char* pass, int* symmId, int* mode, u8* key,
                                    u32* keyLen, u8* iv, u32* ivLen);
// PrivateKeyInfo into a key record (public point computed for curves).
QvErrorCode PKCS8_parse_prikey(const BlkBerTreeTag* pki, BlkAsymKeyTag* key);
// Reads every bag of a SafeContents: a key sets QV_P12_HAVE_KEY, a
// certificate replaces *cert (a QvMemAlloc block) and sets QV_P12_HAVE_CERT.
QvErrorCode PKCS12_parse_bag(const BlkBerTreeTag* safeContents, const char* pass, BlkAsymKeyTag* key, u8** cert,
                             int* certLen, int* flags);
// The key pair and certificate of a .pfx file.
QvErrorCode QvPfxParse(const char* path, const char* pass, BlkAsymKeyTag* key, u8* cert, u32* certLen);
