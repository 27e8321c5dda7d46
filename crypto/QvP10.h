// PKCS#10 certification requests for RSA, SM2 and named-curve keys, built in
// two steps (the signature is made elsewhere, on the token) and read back with
// their signature checked.  A request may carry a second public key (for a
// dual-certificate issue) in an attribute.
//
// Outputs (out or NULL, in/out length) follow the size-query rule.
#pragma once
#include "QvAsymKey.h"
#include "QvBer.h"

struct BlkP10ReqTag;

// Setting that overrides the challengePassword text written beside a second key.
constexpr const char* QV_P10_CHALLENGE_SETTING = "p10.challenge";
constexpr const char* QV_P10_CHALLENGE_DEFAULT = "123456";

QvErrorCode QvP10ReqNew(BlkP10ReqTag** out);
void QvP10ReqFree(BlkP10ReqTag* req);
QvErrorCode QvP10ReqSetSubject(BlkP10ReqTag* req, const char* dn);
QvErrorCode QvP10ReqSetKey(BlkP10ReqTag* req, const BlkAsymKeyTag* key);
QvErrorCode QvP10ReqSetSecondKey(BlkP10ReqTag* req, const BlkAsymKeyTag* key);
QvErrorCode QvP10ReqSetSignature(BlkP10ReqTag* req, const u8* sig, u32 hashId);
QvErrorCode QvP10ReqGetInfo(BlkP10ReqTag* req, u8* out, u32* length);
QvErrorCode QvP10ReqGetSignedRequest(BlkP10ReqTag* req, u8* out, u32* length);

QvErrorCode QvP10MakeRequestInfo(const BlkAsymKeyTag* key, const BlkAsymKeyTag* second, const char* dn, u8* out,
                                 u32* length);
QvErrorCode QvP10MakeRequestInfoEx(u32 mode, const BlkAsymKeyTag* key, const BlkAsymKeyTag* second, const char* dn,
                                   u8* out, u32* length);
QvErrorCode QvP10BuildSignedRequest(const u8* info, u32 infoLen, const u8* sig, u32 hashId, u8* out, u32* length);
QvErrorCode QvP10ParseRequest(const u8* der, int length, BlkAsymKeyTag* key, BlkAsymKeyTag* second, char* dn,
                              u32* dnLen);

// Pieces.
const char* QvP10SignAlgOid(u32 keyType, u32 hashId);
QvErrorCode QvP10NewPubKeyInfo(const BlkAsymKeyTag* key, int param, BlkBerTreeTag** out);
QvErrorCode QvP10BuildAttributes(u32 mode, const BlkAsymKeyTag* second, BlkBerTreeTag** out);
QvErrorCode QvP10NewAttributes(const BlkAsymKeyTag* second, BlkBerTreeTag** out);
QvErrorCode QvP10GetPubKey(const u8* info, int length, BlkAsymKeyTag* key);
u32 QvP10EncodeAlgId(const char* oid, u8* out);
QvErrorCode QvP10SplitRequest(const BlkBerTreeTag* req, const BlkBerTreeTag** info, const BlkBerTreeTag** alg,
                              const BlkBerTreeTag** sig);
QvErrorCode QvP10CheckSequence(const BlkBerTreeTag* node);
// The request's header length and the whole length (header and content) of
// its first child, the CertificationRequestInfo.
QvErrorCode QvP10GetInfoSpan(const BlkBerTreeTag* req, int* headerLen, int* infoLen);
