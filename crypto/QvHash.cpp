// Hash and HMAC API: one dispatcher over the engines by QvHashAlgId.  MD5,
// SHA-1, SHA-2 and RIPEMD-160 are OpenSSL's; SM3, SHA-3 and Keccak are ours.
#include "QvHash.h"

#include <cstddef>
#include <cstring>

#include "QvCommon.h"
#include "QvHashMid.h"
#include "QvSha3.h"
#include "QvSm3.h"

// Computes digests and HMACs by keeping an algorithm id beside a union of engine contexts and
// switching on that id at every engine step. The Qv hash calls forward to the tiny dispatchers,
// which check the handle, the buffers and the id before they reach an engine. A handle goes
// through init, an optional mid-value load, updates, final and release. HMAC is built on two such
// handles: the inner one takes a padded key and the message, the outer one a second padded key and
// the inner digest. The MD5_SHA1 and raw ids have table entries but no engine.
struct BlkHashCtxTag {
    u32 alg;
    union {
        MD5_CTX md5;
        SHA_CTX sha1;
        SHA256_CTX sha256;
        SHA512_CTX sha512;
        SM3_CTX sm3;
        RIPEMD160_CTX ripemd160;
        KECCAK1600_CTX keccak;
        struct {
            // Serves as both the mid length and the digest length of a raw handle, so it must
            // never exceed QV_HASH_RAW_MAX.
            u32 len;
            u8 data[QV_HASH_RAW_MAX];
        } raw;
    } u;
};
// The id takes 8 bytes including the padding for the union's 64-bit alignment, and the raw member
// takes 4 + 508 = 512, which gives 520. An engine context larger than 512 bytes would trip this.
static_assert(sizeof(BlkHashCtxTag) == 520, "one fixed-size record per hash handle");

// Both handles use the same algorithm and already hold their padded key block when QvHmacInit
// hands the record out. Message data goes to inner alone; outer waits for QvHmacFinal.
struct BlkHmacCtxTag {
    QvHashHandle inner;
    QvHashHandle outer;
};

namespace {

// Lengths in bytes. midLen is the width of the chaining value, which can exceed the digest:
// SHA-384 carries 64 bytes and outputs 48. For the Keccak family the state is 200 bytes and block
// is 200 minus twice the digest, e.g. 200 - 2 * 32 = 136.
struct HashInfo {
    u32 alg;
    u32 block;
    u32 midLen;
    u32 digestLen;
};

// What each id reports; the raw id's lengths depend on what it holds.
constexpr HashInfo kHashInfo[] = {
    {QV_HASH_MD5, 64, 16, 16},        {QV_HASH_SHA1, 64, 20, 20},
    {QV_HASH_SHA256, 64, 32, 32},     {QV_HASH_SHA384, 128, 64, 48},
    {QV_HASH_SHA512, 128, 64, 64},    {QV_HASH_SM3, 64, 32, 32},
    {QV_HASH_MD5_SHA1, 64, 36, 36},   {QV_HASH_RIPEMD160, 64, 20, 20},
    {QV_HASH_SHA3_224, 144, 200, 28}, {QV_HASH_SHA3_256, 136, 200, 32},
    {QV_HASH_SHA3_384, 104, 200, 48}, {QV_HASH_SHA3_512, 72, 200, 64},
    {QV_HASH_KECCAK_224, 144, 200, 28}, {QV_HASH_KECCAK_256, 136, 200, 32},
    {QV_HASH_KECCAK_384, 104, 200, 48}, {QV_HASH_KECCAK_512, 72, 200, 64},
    {QV_HASH_RAW, 64, 0, 0},
};

const HashInfo* FindInfo(u32 alg) {
    for (const HashInfo& i : kHashInfo)
        if (i.alg == alg) return &i;
    // Null marks an unknown id; callers that dereference the result directly have passed HasEngine
    // or IsKeccak first.
    return nullptr;
}

// Relies on the eight SHA-3 and Keccak ids being consecutive, 0x80000009 to 0x80000010. A new id
// placed inside that range would be treated as Keccak.
bool IsKeccak(u32 alg) { return alg >= QV_HASH_SHA3_224 && alg <= QV_HASH_KECCAK_512; }

// Ids backed by an engine that digests messages.
bool HasEngine(u32 alg) { return FindInfo(alg) != nullptr && alg != QV_HASH_MD5_SHA1 && alg != QV_HASH_RAW; }

// Dispatches on c->alg, so the id must be set before the call. SHA-384 shares the sha512 member,
// and what sets the two apart is the init function used here.
void EngineInit(BlkHashCtxTag* c) {
    switch (c->alg) {
    case QV_HASH_MD5: MD5_Init(&c->u.md5); break;
    case QV_HASH_SHA1: SHA1_Init(&c->u.sha1); break;
    case QV_HASH_SHA256: SHA256_Init(&c->u.sha256); break;
    case QV_HASH_SHA384: SHA384_Init(&c->u.sha512); break;
    case QV_HASH_SHA512: SHA512_Init(&c->u.sha512); break;
    case QV_HASH_SM3: SM3_Init(&c->u.sm3); break;
    case QV_HASH_RIPEMD160: RIPEMD160_Init(&c->u.ripemd160); break;
    default:
        // The digest length selects the variant, and the id order selects the padding: ids up to
        // QV_HASH_SHA3_512 get SHA3_PAD, the four after it KECCAK_PAD.
        if (IsKeccak(c->alg))
            SHA3_Init(&c->u.keccak, FindInfo(c->alg)->digestLen, c->alg <= QV_HASH_SHA3_512 ? SHA3_PAD : KECCAK_PAD);
        break;
    }
}

// The default branch assumes a Keccak context without testing for it, so callers must rule out ids
// without an engine through HasEngine. The final and mid-state switches depend on the same check.
void EngineUpdate(BlkHashCtxTag* c, const void* data, size_t len) {
    switch (c->alg) {
    case QV_HASH_MD5: MD5_Update(&c->u.md5, data, len); break;
    case QV_HASH_SHA1: SHA1_Update(&c->u.sha1, data, len); break;
    case QV_HASH_SHA256: SHA256_Update(&c->u.sha256, data, len); break;
    case QV_HASH_SHA384: SHA384_Update(&c->u.sha512, data, len); break;
    case QV_HASH_SHA512: SHA512_Update(&c->u.sha512, data, len); break;
    case QV_HASH_SM3: SM3_Update(&c->u.sm3, data, len); break;
    case QV_HASH_RIPEMD160: RIPEMD160_Update(&c->u.ripemd160, data, len); break;
    default: SHA3_Update(&c->u.keccak, data, len); break;
    }
}

void EngineFinal(BlkHashCtxTag* c, u8* out) {
    switch (c->alg) {
    case QV_HASH_MD5: MD5_Final(out, &c->u.md5); break;
    case QV_HASH_SHA1: SHA1_Final(out, &c->u.sha1); break;
    case QV_HASH_SHA256: SHA256_Final(out, &c->u.sha256); break;
    case QV_HASH_SHA384: SHA384_Final(out, &c->u.sha512); break;
    case QV_HASH_SHA512: SHA512_Final(out, &c->u.sha512); break;
    // SM3_Final and SHA3_Final take the context first, while the OpenSSL functions take the output
    // first.
    case QV_HASH_SM3: SM3_Final(&c->u.sm3, out); break;
    case QV_HASH_RIPEMD160: RIPEMD160_Final(out, &c->u.ripemd160); break;
    default: SHA3_Final(&c->u.keccak, out); break;
    }
}

// Exports from a copy, so the handle keeps its pending bytes and goes on.
void EngineGetIv(const BlkHashCtxTag* c, u8* out, u64* count) {
    // The GetIv functions for the OpenSSL engines reinitialise the context they are given, so
    // running them on c itself would lose the message hashed so far.
    BlkHashCtxTag copy;
    std::memcpy(&copy, c, sizeof(copy));
    switch (c->alg) {
    case QV_HASH_MD5: MD5_GetIv(&copy.u.md5, out, count); break;
    case QV_HASH_SHA1: SHA1_GetIv(&copy.u.sha1, out, count); break;
    case QV_HASH_SHA256: SHA256_GetIv(&copy.u.sha256, out, count); break;
    case QV_HASH_SHA384: SHA384_GetIv(&copy.u.sha512, out, count); break;
    case QV_HASH_SHA512: SHA512_GetIv(&copy.u.sha512, out, count); break;
    case QV_HASH_SM3: SM3_GetIv(&copy.u.sm3, out, count); break;
    case QV_HASH_RIPEMD160: RIPEMD160_GetIv(&copy.u.ripemd160, out, count); break;
    default: SHA3_GetIv(&copy.u.keccak, out, count); break;
    }
    // The copy holds chaining words and pending message bytes, which must not stay on the stack.
    QvMemSafeClear(&copy, sizeof(copy));
}

void EngineSetIv(BlkHashCtxTag* c, const u8* in, u64 count) {
    switch (c->alg) {
    case QV_HASH_MD5: MD5_SetIv(&c->u.md5, in, count); break;
    case QV_HASH_SHA1: SHA1_SetIv(&c->u.sha1, in, count); break;
    case QV_HASH_SHA256: SHA256_SetIv(&c->u.sha256, in, count); break;
    case QV_HASH_SHA384: SHA384_SetIv(&c->u.sha512, in, count); break;
    case QV_HASH_SHA512: SHA512_SetIv(&c->u.sha512, in, count); break;
    case QV_HASH_SM3: SM3_SetIv(&c->u.sm3, in, count); break;
    case QV_HASH_RIPEMD160: RIPEMD160_SetIv(&c->u.ripemd160, in, count); break;
    default: SHA3_SetIv(&c->u.keccak, in, count); break;
    }
}

}  // namespace

// ---- dispatchers -----------------------------------------------------------------------

u32 tinyHashData(u32 alg, const void* data, u32 len, u8* out) {
    // A null data pointer is accepted with length 0, because the empty message has a digest too.
    // Every refusal returns 0, which is no engine's digest length.
    if (out == nullptr || (data == nullptr && len != 0) || !HasEngine(alg)) return 0;
    BlkHashCtxTag ctx;
    ctx.alg = alg;
    EngineInit(&ctx);
    if (len != 0) EngineUpdate(&ctx, data, len);
    EngineFinal(&ctx, out);
    QvMemSafeClear(&ctx, sizeof(ctx));
    return FindInfo(alg)->digestLen;
}

QvErrorCode tinyHashInit(QvHashHandle* out, const u8* iv, u32 alg) {
    // Any id in the table gets a handle, even one without an engine, since such handles still
    // report lengths or carry raw bytes.
    if (out == nullptr || FindInfo(alg) == nullptr) return QV_ERR_INVALID_PARAM;
    // MD5_SHA1 has no engine that could load a chaining value.
    if (alg == QV_HASH_MD5_SHA1 && iv != nullptr) return QV_ERR_INVALID_PARAM;
    void* mem = nullptr;
    if (QvMemAlloc(&mem, nullptr, sizeof(BlkHashCtxTag)) != QV_OK || mem == nullptr) return QV_ERR_NO_MEMORY;
    auto* ctx = static_cast<BlkHashCtxTag*>(mem);
    // Zeroing also sets raw.len to 0, so a new raw handle reports lengths of 0 until a value is
    // stored.
    std::memset(ctx, 0, sizeof(*ctx));
    ctx->alg = alg;
    if (HasEngine(alg)) {
        EngineInit(ctx);
        // The load has to follow EngineInit: it replaces chaining words, counters and pending
        // bytes, but not md_len, from which OpenSSL's SHA-2 final takes the output length.
        if (iv != nullptr) EngineSetIv(ctx, iv, 0);
    }
    *out = ctx;
    return QV_OK;
}

QvErrorCode tinyHashUpdate(QvHashHandle h, const void* data, u32 len) {
    if (h == nullptr || data == nullptr) return QV_ERR_INVALID_PARAM;
    // An empty update succeeds before the engine check, so it returns QV_OK even on a raw or
    // MD5_SHA1 handle.
    if (len == 0) return QV_OK;
    if (!HasEngine(h->alg)) return QV_ERR_INVALID_PARAM;
    EngineUpdate(h, data, len);
    return QV_OK;
}

// There is no length argument: out must have room for the digest length that tinyHashGetInfo
// reports.
QvErrorCode tinyHashFinal(QvHashHandle h, u8* out) {
    if (h == nullptr || out == nullptr || !HasEngine(h->alg)) return QV_ERR_INVALID_PARAM;
    EngineFinal(h, out);
    return QV_OK;
}

QvErrorCode tinyHashRelease(QvHashHandle h) {
    if (h == nullptr) return QV_ERR_INVALID_PARAM;
    // Wiped before the memory goes back, as it may hold message bytes or keyed HMAC state. h is
    // passed by value, so the caller's own variable still has the old address afterwards.
    QvMemSafeClear(h, sizeof(*h));
    QvMemFree(&h);
    return QV_OK;
}

QvErrorCode tinyHashGetAlgId(QvHashHandle h, u32* alg) {
    if (h == nullptr || alg == nullptr) return QV_ERR_INVALID_PARAM;
    *alg = h->alg;
    return QV_OK;
}

// Each output pointer may be null when that length is not wanted.
QvErrorCode tinyHashGetInfo(QvHashHandle h, u32* block, u32* midLen, u32* digestLen) {
    if (h == nullptr) return QV_ERR_INVALID_PARAM;
    const HashInfo* info = FindInfo(h->alg);
    if (info == nullptr) return QV_ERR_INVALID_PARAM;
    const u32 mid = h->alg == QV_HASH_RAW ? h->u.raw.len : info->midLen;
    const u32 digest = h->alg == QV_HASH_RAW ? h->u.raw.len : info->digestLen;
    if (block) *block = info->block;
    if (midLen) *midLen = mid;
    if (digestLen) *digestLen = digest;
    return QV_OK;
}

// count has two meanings: for a raw handle it is the number of bytes to copy from value, for an
// engine the number of message bytes the chaining value already covers.
QvErrorCode tinyHashSetMidValue(QvHashHandle h, const u8* value, u32 count) {
    if (h == nullptr || value == nullptr) return QV_ERR_INVALID_PARAM;
    if (h->alg == QV_HASH_RAW) {
        if (count > QV_HASH_RAW_MAX) return QV_ERR_INVALID_LENGTH;
        std::memcpy(h->u.raw.data, value, count);
        h->u.raw.len = count;
        return QV_OK;
    }
    if (!HasEngine(h->alg)) return QV_ERR_INVALID_PARAM;
    EngineSetIv(h, value, count);
    return QV_OK;
}

// For an engine, out needs the full mid length, which is not checked here, and count may be null.
// A raw handle requires count, because it carries the room in and the stored length out.
QvErrorCode tinyHashGetMidValue(QvHashHandle h, u8* out, u32* count) {
    if (h == nullptr || out == nullptr) return QV_ERR_INVALID_PARAM;
    if (h->alg == QV_HASH_RAW) {
        if (count == nullptr) return QV_ERR_INVALID_PARAM;
        const u32 stored = h->u.raw.len;
        const u32 room = *count;
        *count = stored;
        // *count already holds the needed length here, so the caller can allocate that much and
        // call again.
        if (room < stored) return QV_ERR_BUFFER_TOO_SMALL;
        std::memcpy(out, h->u.raw.data, stored);
        return QV_OK;
    }
    if (!HasEngine(h->alg)) return QV_ERR_INVALID_PARAM;
    u64 covered = 0;
    EngineGetIv(h, out, &covered);
    if (count) *count = static_cast<u32>(covered);
    return QV_OK;
}

// ---- public hash calls --------------------------------------------------------------------

u32 QvHashData(u32 alg, const void* data, u32 len, u8* out) { return tinyHashData(alg, data, len, out); }
QvErrorCode QvHashInit(QvHashHandle* out, const u8* iv, u32 alg) { return tinyHashInit(out, iv, alg); }
QvErrorCode QvHashUpdate(QvHashHandle h, const void* data, u32 len) { return tinyHashUpdate(h, data, len); }
QvErrorCode QvHashFinal(QvHashHandle h, u8* out) { return tinyHashFinal(h, out); }
QvErrorCode QvHashRelease(QvHashHandle h) { return tinyHashRelease(h); }
QvErrorCode QvHashGetAlgId(QvHashHandle h, u32* alg) { return tinyHashGetAlgId(h, alg); }
QvErrorCode QvHashGetInfo(QvHashHandle h, u32* block, u32* midLen, u32* digestLen) {
    return tinyHashGetInfo(h, block, midLen, digestLen);
}
QvErrorCode QvHashSetMidValue(QvHashHandle h, const u8* value, u32 count) {
    return tinyHashSetMidValue(h, value, count);
}
QvErrorCode QvHashGetMidValue(QvHashHandle h, u8* out, u32* count) { return tinyHashGetMidValue(h, out, count); }

// Makes a temporary handle just to read its lengths, so the call can also fail for lack of memory.
// For QV_HASH_RAW the mid and digest lengths come back as 0.
QvErrorCode QvHashGetParam(u32 alg, u32* block, u32* midLen, u32* digestLen) {
    QvHashHandle h = nullptr;
    QvErrorCode rc = QvHashInit(&h, nullptr, alg);
    if (rc != QV_OK) return rc;
    rc = QvHashGetInfo(h, block, midLen, digestLen);
    QvHashRelease(h);
    return rc;
}

// ---- HMAC ------------------------------------------------------------------------------------

namespace {

// The largest block in the table is 144 and the largest digest 64. PadKey writes a full block
// without a bounds check, so this must stay above both.
constexpr u32 kHmacKeyRoom = 256;  // above every block length and digest length

// K padded with zeros to one block and XORed with the pad byte.
void PadKey(const u8* key, u32 keyLen, u32 block, u8 padByte, u8* out) {
    // Positions past the key get the bare pad byte: with a 20-byte key and a 64-byte block,
    // out[20] to out[63] are all padByte.
    for (u32 i = 0; i < block; ++i) out[i] = static_cast<u8>((i < keyLen ? key[i] : 0) ^ padByte);
}

}  // namespace

// Brings a key to at most one block. With SHA-256, a 64-byte key is passed on as it is, while a
// 65-byte key is replaced by its 32-byte digest.
QvErrorCode HmacKeyConvert(const u8* key, u32 keyLen, u32 alg, u32 block, u8* out, u32* outLen) {
    if (out == nullptr || outLen == nullptr) return QV_ERR_INVALID_PARAM;
    // A missing key is valid and gives length 0, which PadKey then turns into a block of pad
    // bytes.
    if (key == nullptr || keyLen == 0) {
        *outLen = 0;
        return QV_OK;
    }
    if (keyLen <= block) return QvGetReturnData(key, keyLen, out, outLen);
    u8 digest[QV_HASH_MAX_DIGEST];
    const u32 n = QvHashData(alg, key, keyLen, digest);
    if (n == 0) return QV_ERR_INVALID_PARAM;
    const QvErrorCode rc = QvGetReturnData(digest, n, out, outLen);
    QvMemSafeClear(digest, sizeof(digest));
    return rc;
}

// Hashes first || second through a fresh handle, which is released on success and failure alike.
// Both pointers must be non-null, since QvHashUpdate refuses null even with length 0.
QvErrorCode Hmac2Msg(u32 alg, const void* first, u32 firstLen, const void* second, u32 secondLen, u8* out) {
    QvHashHandle h = nullptr;
    QvErrorCode rc = QvHashInit(&h, nullptr, alg);
    if (rc != QV_OK) return rc;
    rc = QvHashUpdate(h, first, firstLen);
    if (rc == QV_OK) rc = QvHashUpdate(h, second, secondLen);
    if (rc == QV_OK) rc = QvHashFinal(h, out);
    QvHashRelease(h);
    return rc;
}

QvErrorCode QvHmacInit(u32 alg, const u8* iv, const u8* key, u32 keyLen, QvHmacHandle* out) {
    if (out == nullptr) return QV_ERR_INVALID_PARAM;
    void* mem = nullptr;
    if (QvMemAlloc(&mem, nullptr, sizeof(BlkHmacCtxTag)) != QV_OK || mem == nullptr) return QV_ERR_NO_MEMORY;
    auto* ctx = static_cast<BlkHmacCtxTag*>(mem);
    // Cleared before anything can fail, because QvHmacRelease on the error path tests both
    // pointers.
    ctx->inner = ctx->outer = nullptr;

    u8 k[kHmacKeyRoom];
    u8 pad[kHmacKeyRoom];
    u32 kLen = sizeof(k);
    u32 block = 0;
    // The same iv, if given, is loaded into both handles. The block length must then be known
    // before the key can be converted and padded.
    QvErrorCode rc = QvHashInit(&ctx->inner, iv, alg);
    if (rc == QV_OK) rc = QvHashInit(&ctx->outer, iv, alg);
    if (rc == QV_OK) rc = QvHashGetInfo(ctx->inner, &block, nullptr, nullptr);
    if (rc == QV_OK) rc = HmacKeyConvert(key, keyLen, alg, block, k, &kLen);
    if (rc == QV_OK) {
        PadKey(k, kLen, block, 0x36, pad);
        // Exactly one whole block goes in, so nothing is left pending. Ids without an engine are
        // refused at this update.
        rc = QvHashUpdate(ctx->inner, pad, block);
    }
    if (rc == QV_OK) {
        PadKey(k, kLen, block, 0x5C, pad);
        rc = QvHashUpdate(ctx->outer, pad, block);
    }
    QvMemSafeClear(k, sizeof(k));
    QvMemSafeClear(pad, sizeof(pad));
    if (rc != QV_OK) {
        QvHmacRelease(ctx);
        return rc;
    }
    *out = ctx;
    return QV_OK;
}

QvErrorCode QvHmacUpdate(QvHmacHandle h, const void* data, u32 len) {
    if (h == nullptr || data == nullptr) return QV_ERR_INVALID_PARAM;
    return QvHashUpdate(h->inner, data, len);
}

QvErrorCode QvHmacFinal(QvHmacHandle h, u8* out, u32* outLen) {
    if (h == nullptr || outLen == nullptr) return QV_ERR_INVALID_PARAM;
    u32 digestLen = 0;
    QvErrorCode rc = QvHashGetInfo(h->outer, nullptr, nullptr, &digestLen);
    if (rc != QV_OK) return rc;
    // A null out is a length query. It and the short-buffer case return before either hash is
    // touched, so the caller can call again with a proper buffer.
    if (out == nullptr) {
        *outLen = digestLen;
        return QV_OK;
    }
    if (*outLen < digestLen) {
        *outLen = digestLen;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    u8 inner[QV_HASH_MAX_DIGEST];
    rc = QvHashFinal(h->inner, inner);
    // The outer handle already holds its key block, so adding the inner digest completes its
    // input. Both handles are finished after this and fit just for release.
    if (rc == QV_OK) rc = QvHashUpdate(h->outer, inner, digestLen);
    if (rc == QV_OK) rc = QvHashFinal(h->outer, out);
    QvMemSafeClear(inner, sizeof(inner));
    if (rc == QV_OK) *outLen = digestLen;
    return rc;
}

QvErrorCode QvHmacOperation(QvHmacHandle h, const void* data, u32 len, u8* out, u32* outLen) {
    // With a null out, data is ignored and the digest length is returned, so a query followed by
    // the real call does not absorb the data twice.
    if (out == nullptr) return QvHmacFinal(h, nullptr, outLen);
    const QvErrorCode rc = QvHmacUpdate(h, data, len);
    return rc != QV_OK ? rc : QvHmacFinal(h, out, outLen);
}

QvErrorCode QvHmacRelease(QvHmacHandle h) {
    // Null counts as success here, unlike in QvHashRelease.
    if (h == nullptr) return QV_OK;
    if (h->inner) QvHashRelease(h->inner);
    if (h->outer) QvHashRelease(h->outer);
    QvMemFree(&h);
    return QV_OK;
}

QvErrorCode QvHmac(u32 alg, const u8* key, u32 keyLen, const void* data, u32 dataLen, u8* out, u32* outLen) {
    if (dataLen == 0 || data == nullptr || outLen == nullptr) return QV_ERR_INVALID_PARAM;
    u32 block = 0, digestLen = 0;
    QvErrorCode rc = QvHashGetParam(alg, &block, nullptr, &digestLen);
    if (rc != QV_OK) return rc;
    // The raw and MD5_SHA1 ids pass the parameter query above, so they have to be refused
    // separately, before a length is reported.
    if (!HasEngine(alg)) return QV_ERR_INVALID_PARAM;
    if (out == nullptr) {
        *outLen = digestLen;
        return QV_OK;
    }
    if (*outLen < digestLen) {
        *outLen = digestLen;
        return QV_ERR_INVALID_PARAM;
    }
    u8 k[kHmacKeyRoom];
    u8 pad[kHmacKeyRoom];
    u8 inner[QV_HASH_MAX_DIGEST];
    u32 kLen = sizeof(k);
    rc = HmacKeyConvert(key, keyLen, alg, block, k, &kLen);
    if (rc == QV_OK) {
        PadKey(k, kLen, block, 0x36, pad);
        // The inner pass hashes the 0x36 block and the data, the outer pass the 0x5C block and the
        // inner digest. pad is reused, so the inner pass must finish first.
        rc = Hmac2Msg(alg, pad, block, data, dataLen, inner);
    }
    if (rc == QV_OK) {
        PadKey(k, kLen, block, 0x5C, pad);
        rc = Hmac2Msg(alg, pad, block, inner, digestLen, out);
    }
    QvMemSafeClear(k, sizeof(k));
    QvMemSafeClear(pad, sizeof(pad));
    QvMemSafeClear(inner, sizeof(inner));
    if (rc == QV_OK) *outLen = digestLen;
    return rc;
}
