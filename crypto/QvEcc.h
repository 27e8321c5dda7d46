// SM2 (GM/T 0003) and ECDSA on the named prime curves: keys, points,
// signatures over a digest or a message (SM2 with the signer's identity hash
// Z), SM2 encryption in one call or as a stream, and curves from explicit
// parameters.  Points are x || y and signatures r || s, each value big-endian
// in a field of the curve length (the byte length of the group order).
#pragma once
#include "QvAsymKey.h"
#include "QvErrors.h"
#include "QvTypes.h"

struct tinyEcc_st;  // a curve context; see tinyEcc.h

// Explicit curve parameters (hexadecimal text, upper case when written).
struct BlkEccCurveTag {
    u32 reserved;    // 0
    u16 bitLen;      // of the field prime
    u16 byteLen;     // bitLen rounded up, at most 256
    u16 fieldType;   // 1 = prime field
    char p[257];
    char a[257];
    char b[257];
    char Gx[257];
    char Gy[257];
    char n[513];     // group order
    u8 cofactor;
    char name[65];
};
static_assert(sizeof(BlkEccCurveTag) == 1876, "BlkEccCurveTag layout");
static_assert(offsetof(BlkEccCurveTag, p) == 10 && offsetof(BlkEccCurveTag, n) == 1295 &&
                  offsetof(BlkEccCurveTag, name) == 1809,
              "BlkEccCurveTag layout");

// State of a streamed SM2 encryption: caller-owned, zero before the first
// piece, wiped again after the last.
struct BlkSm2EncCtxTag {
    u32 started;   // bit 0 started; bit 1 a non-zero key-stream byte was seen
    u8 x2[32];
    u8 y2[32];
    u32 kdfCounter;
    // The SM3 state of C3, kept as chaining value, block count and the pending bytes.
    u8 sm3Chain[32];
    u32 sm3Blocks;
    u8 sm3Pending[64];
    u32 sm3PendingLen;
};
static_assert(sizeof(BlkSm2EncCtxTag) == 176, "BlkSm2EncCtxTag layout");

// ---- curve contexts ---------------------------------------------------------------
// A context of a named curve; QV_ERR_NOT_INITIALIZED outside the common
// library's init and last release.  A context stays usable until its release.
QvErrorCode QvEccInit(u32 id, tinyEcc_st** out);
QvErrorCode QvEccRelease(tinyEcc_st** ctx);
// Named parameters give the named id; others 0x1FF with the record's name.
QvErrorCode QvEccInitWithCurve(const BlkEccCurveTag* curve, tinyEcc_st** out);
QvErrorCode QvEccGetCurveParam(const tinyEcc_st* ctx, u32* id, BlkEccCurveTag* curve);
u32 QvEccGetModLen(u32 id);
u32 QvEccGetModBitLen(u32 id);

// ---- keys and points ------------------------------------------------------------------
QvErrorCode QvEccGenKey(tinyEcc_st* ctx, u8* d, u8* point);
QvErrorCode QvEccGetPubKey(tinyEcc_st* ctx, const u8* d, u8* point);
QvErrorCode QvEccPointAdd(tinyEcc_st* ctx, const u8* P, const u8* Q, u8* out);
QvErrorCode QvEccPointMul(tinyEcc_st* ctx, const u8* k, const u8* P, u8* out);
QvErrorCode QvEccPointCheck(tinyEcc_st* ctx, const u8* P, u32 len);
QvErrorCode QvSm2GenKey(u8* d, u8* x, u8* y);
QvErrorCode QvSm2ExportPubKey(const u8* d, u8* x, u8* y);
// 0 when the 32 bytes d are an SM2 private key, 1 <= d <= n - 2; else
// 0xE0600007 (0xE0600002 when no curve context can be made).  Every private
// value the library is handed in the clear is checked with it before it is
// used or sent anywhere: d + n gives the point of d, and n - 1 a point but
// no signature at all.
QvErrorCode QvSm2CheckPrivateKey(const u8* d);

// ---- digests and signatures ------------------------------------------------------------
// e for signing: SM2 + SM3 = SM3(Z || data) with the default ID; otherwise
// the leftmost order-bits of the digest, in curve-length bytes.
QvErrorCode QvEccGenSignData(u32 id, u32 hashAlg, const u8* x, const u8* y, const u8* data, u32 dataLen,
                             u8* e);
QvErrorCode QvEccSign(tinyEcc_st* ctx, const u8* d, const u8* e, u8* sig);
QvErrorCode QvEccSignMsg(tinyEcc_st* ctx, const u8* d, u32 hashAlg, const u8* data, u32 dataLen, u8* sig);
QvErrorCode QvEccVerify(tinyEcc_st* ctx, const u8* point, const u8* e, const u8* sig);
QvErrorCode QvEccVerifySignatureMsg(tinyEcc_st* ctx, const u8* point, u32 hashAlg, const u8* data,
                                    u32 dataLen, const u8* sig);
QvErrorCode QvSm2Sign(const u8* d, const u8* e, u8* r, u8* s);
QvErrorCode QvSm2Verify(const u8* x, const u8* y, const u8* e, const u8* r, const u8* s);
QvErrorCode QvSm2SignMsg(const u8* d, const u8* data, u32 dataLen, u8* sig, i32* sigLen);
// id: NUL-terminated; NULL or "" is the default user ID.
QvErrorCode QvSm2GetZa(const char* id, const u8* x, const u8* y, u8* z);
// SM3 of data (flag 0) or SM3(Z || data) with the key record's point and the
// default ID (flag non-zero; the record must be SM2).  Returns 32, or 0.
u32 QvSm3Hash(u32 flag, const BlkAsymKeyTag* key, const u8* data, u32 len, u8* out);

// ---- SM2 encryption --------------------------------------------------------------------
enum : u32 { QV_SM2_C1C2C3 = 1, QV_SM2_C1C3C2 = 2 };
// What SM2 encryption adds to the message: the point C1 (x, y) and the hash C3.
constexpr u32 QV_SM2_CIPHER_OVERHEAD = 96;
QvErrorCode QvSm2EncWithMode(const u8* x, const u8* y, const u8* msg, u32 msgLen, u8* out, u32* outLen,
                             u32 mode);
QvErrorCode QvSm2Enc(const u8* x, const u8* y, const u8* msg, u32 msgLen, u8* out, u32* outLen);
QvErrorCode QvSm2DecWithMode(const u8* d, const u8* in, u32 inLen, u8* out, u32* outLen, u32 mode);
// C1 || C3 || C2, and failing that C1 || C2 || C3.
QvErrorCode QvSm2Dec(const u8* d, const u8* in, u32 inLen, u8* out, u32* outLen);
// One piece per call (non-final pieces a multiple of 64 bytes); the joined
// output is C1 || C2 || C3.
QvErrorCode QvSm2EncEx(const u8* x, const u8* y, u32 final, BlkSm2EncCtxTag* ctx, const u8* data, u32 dataLen,
                       u8* out, u32* outLen);
