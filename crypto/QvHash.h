// Hash and HMAC API of the crypto layer.
//
// Hashes are chosen by QvHashAlgId.  A hash handle can export its mid-state
// (the engine's chaining value plus the number of message bytes it covers)
// and a fresh handle can load it and finish the digest, so that a message can
// be hashed partly here and partly elsewhere.  Mid values are exchanged at
// block boundaries; bytes of a partial block stay in the exporting handle.
#pragma once
#include "QvErrors.h"
#include "QvTypes.h"

enum QvHashAlgId : u32 {
    QV_HASH_MD5 = 0x80000001,
    QV_HASH_SHA1 = 0x80000002,
    QV_HASH_SHA256 = 0x80000003,
    QV_HASH_SHA384 = 0x80000004,
    QV_HASH_SHA512 = 0x80000005,
    QV_HASH_SM3 = 0x80000006,
    QV_HASH_MD5_SHA1 = 0x80000007,  // lengths only: signers build MD5 || SHA-1 themselves
    QV_HASH_RIPEMD160 = 0x80000008,
    QV_HASH_SHA3_224 = 0x80000009,
    QV_HASH_SHA3_256 = 0x8000000A,
    QV_HASH_SHA3_384 = 0x8000000B,
    QV_HASH_SHA3_512 = 0x8000000C,
    QV_HASH_KECCAK_224 = 0x8000000D,
    QV_HASH_KECCAK_256 = 0x8000000E,
    QV_HASH_KECCAK_384 = 0x8000000F,
    QV_HASH_KECCAK_512 = 0x80000010,
    QV_HASH_RAW = 0x800000FF,  // carries a digest computed elsewhere (up to 508 bytes)
};

constexpr u32 QV_HASH_MAX_DIGEST = 64;
constexpr u32 QV_HASH_MAX_MID = 200;
constexpr u32 QV_HASH_RAW_MAX = 508;

struct BlkHashCtxTag;
struct BlkHmacCtxTag;
typedef BlkHashCtxTag* QvHashHandle;
typedef BlkHmacCtxTag* QvHmacHandle;

// ---- one-shot digest -----------------------------------------------------------
// Returns the digest length written to out, or 0 (out NULL, data NULL with a
// non-zero len, or an id without an engine).  An empty message has a digest.
u32 QvHashData(u32 alg, const void* data, u32 len, u8* out);

// ---- hash handles ------------------------------------------------------------------
// iv, when given, is a chaining value (mid-state length bytes) loaded with a
// count of 0.  Unknown ids are refused without allocating.
QvErrorCode QvHashInit(QvHashHandle* out, const u8* iv, u32 alg);
QvErrorCode QvHashUpdate(QvHashHandle h, const void* data, u32 len);
// Writes the digest (digest length bytes); afterwards the handle is only released.
QvErrorCode QvHashFinal(QvHashHandle h, u8* out);
QvErrorCode QvHashRelease(QvHashHandle h);
QvErrorCode QvHashGetAlgId(QvHashHandle h, u32* alg);
QvErrorCode QvHashGetInfo(QvHashHandle h, u32* block, u32* midLen, u32* digestLen);
QvErrorCode QvHashGetParam(u32 alg, u32* block, u32* midLen, u32* digestLen);
// Loads a chaining value and the byte count it covers; pending bytes are
// discarded.  For QV_HASH_RAW, count bytes of value become the digest.
QvErrorCode QvHashSetMidValue(QvHashHandle h, const u8* value, u32 count);
// Writes the chaining value and the byte count it covers; the handle goes on
// unchanged.  For QV_HASH_RAW, *count enters as the room of out.
QvErrorCode QvHashGetMidValue(QvHashHandle h, u8* out, u32* count);

// ---- HMAC (RFC 2104 over any id with an engine) ---------------------------------------
QvErrorCode HmacKeyConvert(const u8* key, u32 keyLen, u32 alg, u32 block, u8* out, u32* outLen);
QvErrorCode Hmac2Msg(u32 alg, const void* first, u32 firstLen, const void* second, u32 secondLen, u8* out);
QvErrorCode QvHmacInit(u32 alg, const u8* iv, const u8* key, u32 keyLen, QvHmacHandle* out);
QvErrorCode QvHmacUpdate(QvHmacHandle h, const void* data, u32 len);
QvErrorCode QvHmacFinal(QvHmacHandle h, u8* out, u32* outLen);
QvErrorCode QvHmacOperation(QvHmacHandle h, const void* data, u32 len, u8* out, u32* outLen);
QvErrorCode QvHmacRelease(QvHmacHandle h);
// With *outLen below the digest length: the digest length and QV_ERR_INVALID_PARAM.
QvErrorCode QvHmac(u32 alg, const u8* key, u32 keyLen, const void* data, u32 dataLen, u8* out, u32* outLen);

// ---- dispatchers behind the Qv calls -----------------------------------------------------
u32 tinyHashData(u32 alg, const void* data, u32 len, u8* out);
QvErrorCode tinyHashInit(QvHashHandle* out, const u8* iv, u32 alg);
QvErrorCode tinyHashUpdate(QvHashHandle h, const void* data, u32 len);
QvErrorCode tinyHashFinal(QvHashHandle h, u8* out);
QvErrorCode tinyHashRelease(QvHashHandle h);
QvErrorCode tinyHashGetAlgId(QvHashHandle h, u32* alg);
QvErrorCode tinyHashGetInfo(QvHashHandle h, u32* block, u32* midLen, u32* digestLen);
QvErrorCode tinyHashSetMidValue(QvHashHandle h, const u8* value, u32 count);
QvErrorCode tinyHashGetMidValue(QvHashHandle h, u8* out, u32* count);
