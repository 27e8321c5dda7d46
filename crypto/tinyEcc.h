// Facade of curve contexts over OpenSSL's EC objects, shared by the SM2/ECC
// API, the key record calls and SM2 key agreement.
#pragma once
#include "QvEcc.h"
#include "sm2_core.h"

struct tinyEcc_st {
    u32 curveId;
    u16 spare;       // 0
    u16 curveLen;    // byte length of the group order
    u16 orderBits;
    BN_CTX* bnCtx;
    EC_KEY* key;     // holds the group and, once set, the private and/or public key
    const EC_GROUP* group; // the key's own group: a context outlives the library's release
    char name[65];
};

// The nine named groups may be used from tinyEccAllocGroups (the common
// library's first init) to tinyEccFreeGroups (its last release), which frees
// them; each is built at its first use in between.  Outside that, no context
// of a named curve is made (tinyEccInit gives NULL); a context made before
// the release works on its own copy and stays usable until tinyEccFree.
QvErrorCode tinyEccAllocGroups();
void tinyEccFreeGroups();
bool tinyEccGroupsOpen();
// How many named groups are built now (0 after the last release).
u32 tinyEccGroupsBuilt();

tinyEcc_st* tinyEccInit(u32 id);
tinyEcc_st* tinyEccInitWithCurve(const BlkEccCurveTag* curve);
void tinyEccFree(tinyEcc_st** ctx);
QvErrorCode tinyEccGetCurve(const tinyEcc_st* ctx, u32* id, BlkEccCurveTag* curve);
u32 tinyEccGetModLen(const tinyEcc_st* ctx);
u32 tinyEccGetModBitLen(const tinyEcc_st* ctx);
void tinyEccPointMerge(const u8* x, const u8* y, u32 len, u8* out);
void tinyEccPointSplit(const u8* point, u32 len, u8* x, u8* y);
// x || y (curve-length halves; coordinates from the last field-length bytes) <-> point.
EC_POINT* Oct2Point(const tinyEcc_st* ctx, const u8* point);
QvErrorCode Point2Oct(const tinyEcc_st* ctx, const EC_POINT* p, u8* out);
QvErrorCode tinyEccPointAdd(tinyEcc_st* ctx, const u8* P, const u8* Q, u8* out);
QvErrorCode tinyEccPointMul(tinyEcc_st* ctx, const u8* k, const u8* P, u8* out);
QvErrorCode tinyEccPointCheck(tinyEcc_st* ctx, const u8* P, u32 len);
// 0 when d (curve-length bytes) is a private key of the curve: 1 <= d < n,
// and d <= n - 2 on SM2; 0xE0600007 when it is not.
QvErrorCode tinyEccCheckPrivateKey(const tinyEcc_st* ctx, const u8* d);
// Refuses (0xE0600007) a d that tinyEccCheckPrivateKey refuses.
QvErrorCode tinyEccSetKey(tinyEcc_st* ctx, const u8* d, int computePublic);
QvErrorCode tinyEccCalcPubKey(tinyEcc_st* ctx, const u8* d, u8* point);
QvErrorCode tinyEccGenKey(tinyEcc_st* ctx, u8* d, u8* point);
QvErrorCode tinyEccGenSignData(tinyEcc_st* ctx, const u8* point, int zFlag, u32 hashAlg, const u8* data,
                               u32 dataLen, u8* e);
QvErrorCode tinyEccSign(tinyEcc_st* ctx, const u8* e, u8* sig);
QvErrorCode tinyEccSignMsg(tinyEcc_st* ctx, u32 hashAlg, const u8* data, u32 dataLen, u8* sig);
QvErrorCode tinyEccSignEx(u32 id, const u8* d, const u8* e, u8* sig);
QvErrorCode tinyEccVerify(tinyEcc_st* ctx, const u8* e, const u8* sig);
QvErrorCode tinyEccVerifyEx(tinyEcc_st* ctx, const u8* point, const u8* e, const u8* sig);
EC_KEY* Alg2ECKEY(u32 id);
EC_KEY* tinySM2_New_Key();
u32 getModLen(const EC_KEY* key);
u32 getModBitLen(const EC_KEY* key);
QvErrorCode Bn2HexString(const BIGNUM* n, u32 width, char* out, u32 room);
// One-call SM2 (C1 || C3 || C2); *len: capacity in, length out.
QvErrorCode tinySM2Encrypt(const u8* point, const u8* msg, u32 msgLen, u8* out, u32* len);
QvErrorCode tinySM2Decrypt(const u8* d, const u8* in, u32 inLen, u8* out, u32* len);
QvErrorCode tinySM2Enc(const u8* x, const u8* y, u32 final, BlkSm2EncCtxTag* ctx, const u8* data, u32 dataLen,
                       u8* out, u32* outLen);
QvErrorCode tinySM2CalcZa(const char* id, const u8* point, u8* z);
QvErrorCode tinySM3HashWithZa(const u8* point, int zFlag, const u8* data, u32 dataLen, u8* out);
QvErrorCode tinySM3_KDF(const u8* z, u32 zLen, u32* counter, u32 outLen, u8* out);
// t = (d + xbar * r) mod n on the SM2 curve, xbar = 2^127 + (x mod 2^127).
QvErrorCode tinySM2AgtCalcT(const u8* d, const u8* x, const u8* r, u8* t);
