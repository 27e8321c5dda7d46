// The FAT driver context and the shared token image: opening a token binds
// this process's context to the user's image of it, reusing an image that
// another process stamped within the last 800 ms and rebuilding a stale one
// from the card (keeping its change counters, so that no event is lost).
#include "drivers/fat/FatImage.h"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "drivers/CardDevice.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatCosBuild.h"
#include "drivers/fat/FatErrors.h"
#include "drivers/fat/FatHooks.h"
#include "slot/QvTokenFunList.h"
#include "slot/TokenDrvReg.h"

using fat::GetBe16;

namespace {

// Reads byte by byte, so a field may sit at an odd header offset; the bytes 34 12 give 0x1234.
u32 Le16(const u8* p) { return p[0] | (static_cast<u32>(p[1]) << 8); }
u32 Le32(const u8* p) { return Le16(p) | (Le16(p + 2) << 16); }
// v & (v - 1) clears the lowest set bit, so the result is 0 when just one bit was set. Zero would
// pass that test too and is refused first, which keeps it from becoming a divisor.
bool PowerOfTwo(u32 v) { return v && !(v & (v - 1)); }
// Rounds up to a multiple of m: 100000 with m 16384 gives 7 * 16384 = 114688, and 0 stays 0. The
// addition can wrap for a huge v, so the caller bounds v first.
u32 RoundUp(u32 v, u32 m) { return (v + m - 1) / m * m; }

constexpr u32 kDevParamItem = 0x868E;
// FatTokenSetupPolicy reads this record up to byte 32, so the buffer must not shrink below 33
// bytes.
constexpr u32 kDevParamSize = 128;

}  // namespace

// Turns the raw header into checked sizes and image offsets, without card access. g is cleared
// first and filled as the checks go on, so after an error it may be half filled and must not be
// used. capacity matters only for an unformatted token.
QvErrorCode FatFsCheckHeader(const u8* h, u32 capacity, BlkFatGeometryTag* g)
{
    if (!h || !g) return QV_ERR_INVALID_PARAM;
    std::memset(g, 0, sizeof *g);
    g->formatted = Le16(h + FAT_HDR_MAGIC) == FAT_MAGIC;
    g->offHeader = FAT_IMAGE_HEAD;
    if (!g->formatted) {
        // An unformatted token: the image holds the head and room for what
        // initialisation writes, sized from the card's capacity and never
        // below the largest formatted image, so that the re-read after a
        // format fits without the token being inserted again.
        if (capacity > FAT_MAX_CAPACITY) return FAT_ERR_BAD_HEADER;
        // A capacity of 100000 gives 114688 + 23928 = 138616 bytes, used only if that exceeds
        // FAT_MAX_IMAGE_SIZE. When the capacity could not be read it is 0, and the larger of
        // 0x5D78 and that maximum is taken.
        const u32 sized = RoundUp(capacity, 16384) + 0x5D78;
        g->imageSize = sized > FAT_MAX_IMAGE_SIZE ? sized : FAT_MAX_IMAGE_SIZE;
        return 0;
    }
    g->keyCount = h[FAT_HDR_KEYCOUNT];
    g->n = h[FAT_HDR_N];
    g->a = Le16(h + FAT_HDR_A);
    g->r1 = Le32(h + FAT_HDR_R1);
    g->r2 = Le32(h + FAT_HDR_R2);
    g->cluster = Le16(h + FAT_HDR_CLUSTER);
    g->unitEntries = h[FAT_HDR_UNITS];
    g->unitCount = h[FAT_HDR_UNITS + FAT_UNITS_COUNT_AT];
    g->unitSize = Le16(h + FAT_HDR_UNITS + FAT_UNITS_SIZE_AT);
    // Every size below is what the scans, the cluster cache and the 16-bit
    // card offsets rely on; a header outside them is refused before any
    // buffer is sized or indexed from it.
    if (!PowerOfTwo(g->cluster) || g->cluster < FAT_MIN_CLUSTER_SIZE || g->cluster > FAT_MAX_CLUSTER_SIZE)
        return FAT_ERR_BAD_HEADER;
    // These divisions rely on the check above having refused a cluster size of zero. A remainder
    // smaller than one cluster is not counted: 16500 bytes in clusters of 512 give 32.
    g->c1 = g->r1 / g->cluster;
    g->c2 = g->r2 / g->cluster;
    const u32 clusters = g->c1 + g->c2;
    if (clusters == 0 || clusters > FAT_MAX_CLUSTERS) return FAT_ERR_BAD_HEADER;
    // Each bitmap needs one bit per cluster and the chain table two bytes: 100 clusters need n of
    // at least 13 and a of at least 200. Smaller tables would let a cluster number index past
    // their end.
    if (g->n * 8 < clusters || g->a < 2 * clusters) return FAT_ERR_BAD_HEADER;
    if (g->keyCount > FAT_MAX_KEYS || g->unitEntries > 8 || g->unitCount > 32) return FAT_ERR_BAD_HEADER;
    // Card files are addressed with 16-bit offsets.
    if (FAT_BITMAP_AT + 2 * g->n + g->a + g->r1 > 0x10000 || g->r2 > 0x10000) return FAT_ERR_BAD_HEADER;
    // The first check above takes the bitmaps, the chain table and region 1 as one run from the
    // file's start, while region 2 and the units are each measured from zero.
    if (g->unitCount * g->unitSize > 0x10000) return FAT_ERR_BAD_HEADER;
    // Room for FAT_MIN_PUBKEYS records is kept even when the header names fewer keys.
    g->pubKeyCount = g->keyCount > FAT_MIN_PUBKEYS ? g->keyCount : FAT_MIN_PUBKEYS;
    // The sections lie back to back, each starting where the one before ends. With n = 16 and a =
    // 256, bitmap B starts 16 bytes after bitmap A, the chain table 32 and region 1 288.
    // FatFsRebindImage compares these results with the offsets stored in the head, so a change of
    // order or size makes existing images fail that check.
    g->offBitmapA = FAT_IMAGE_HEAD + FAT_BITMAP_AT;
    g->offBitmapB = g->offBitmapA + g->n;
    g->offChain = g->offBitmapB + g->n;
    g->offRegion1 = g->offChain + g->a;
    g->offRegion2 = g->offRegion1 + g->r1;
    g->offUnits = g->offRegion2 + g->r2;
    g->offPubKeys = g->offUnits + g->unitCount * g->unitSize;
    g->imageSize = g->offPubKeys + g->pubKeyCount * FAT_PUBKEY_RECORD;  // bounded by the checks
    if (g->imageSize > FAT_MAX_IMAGE_SIZE) return FAT_ERR_BAD_HEADER;   // cannot happen past the checks above
    return 0;
}

namespace {

// Expects a zeroed head: for an unformatted token only offHeader is set, and the other offsets and
// the flag stay zero.
void FillHeadOffsets(BlkFatTokenCacheTag* head, const BlkFatGeometryTag& g)
{
    head->offHeader = g.offHeader;
    if (!g.formatted) return;
    head->flags |= FAT_IMAGE_FLAG_FORMATTED;
    head->offBitmapA = g.offBitmapA;
    head->offBitmapB = g.offBitmapB;
    head->offChain = g.offChain;
    head->offRegion1 = g.offRegion1;
    head->offRegion2 = g.offRegion2;
    head->offUnits = g.offUnits;
    head->offPubKeys = g.offPubKeys;
    head->c1 = g.c1;
    head->c2 = g.c2;
}

// The image itself stores offsets, because processes may map the shared block at different
// addresses; the pointers belong to this process's context alone. They must be bound again
// whenever the image is rebuilt, since the geometry may have changed.
void BindPointers(BlkFatTokenCtxTag* ctx, const BlkFatGeometryTag& g)
{
    u8* base = ctx->image;
    ctx->geo = g;
    ctx->header = base + FAT_IMAGE_HEAD;
    ctx->certList = ctx->header + FAT_CERTLIST_AT;
    ctx->keyArea = ctx->header + FAT_KEYAREA_AT;
    if (!g.formatted) {
        // The null pointers are what FatTokenGetFsCtx and PubKeyCacheable test to refuse an image
        // without a file system. The header, certificate list and key area stay bound.
        ctx->bitmapA = ctx->bitmapB = ctx->chain = ctx->region1 = ctx->region2 = ctx->units = ctx->pubKeys = nullptr;
        return;
    }
    ctx->bitmapA = base + g.offBitmapA;
    ctx->bitmapB = base + g.offBitmapB;
    ctx->chain = base + g.offChain;
    ctx->region1 = base + g.offRegion1;
    ctx->region2 = base + g.offRegion2;
    ctx->units = base + g.offUnits;
    ctx->pubKeys = base + g.offPubKeys;
}

// Gives 0 without a handle or when the size cannot be read, so the size checks that use it refuse
// the image instead of writing into a block of unknown length.
u32 BlockSize(BlkFatTokenCtxTag* ctx)
{
    u32 size = 0;
    return ctx->shm && QvShareMemGetSize(ctx->shm, &size) == 0 ? size : 0;
}

}  // namespace

// Fills only the caller's buffers, so a failing card leaves the shared image as it was. On success
// the header file is still selected, and FatFsLoadImage reads on from it without a select of its
// own.
QvErrorCode FatFsLoadHeader(u32 slot, u8* header, BlkFatTokenCacheTag* head, BlkFatGeometryTag* geo)
{
    std::memset(header, 0, FAT_HEADER_SIZE);
    std::memset(head, 0, sizeof *head);
    head->slot = slot;
    head->tokenType = QV_TOKEN_TYPE_FAT;
    if (QvErrorCode rc = FatCosSelect(slot, FAT_FILE_HEADER)) return rc;
    head->selected = FAT_FILE_HEADER;
    if (QvErrorCode rc = FatCosReadBinary(slot, 0, FAT_HEADER_SIZE, header)) return rc;
    BlkFatCosInfoTag* info = nullptr;
    // A failure here does not stop the load, because the capacity only sizes the image of an
    // unformatted token.
    const u32 capacity = FatCosGetInfo(slot, &info) == 0 ? info->capacity : 0;
    if (QvErrorCode rc = FatFsCheckHeader(header, capacity, geo)) return rc;
    FillHeadOffsets(head, *geo);
    return 0;
}

// Must follow FatFsLoadHeader with no other select in between. The regions, units and public keys
// are not read here; the fresh head's cacheFlags are zero, so FatImageGetPubKey reports no cached
// record until one is put.
QvErrorCode FatFsLoadImage(BlkFatTokenCtxTag* ctx, const u8* header, const BlkFatTokenCacheTag* head,
                           const BlkFatGeometryTag* geo)
{
    // Checked before the first write, since the geometry comes from the card and the block may
    // have been created for a smaller image.
    if (geo->imageSize > BlockSize(ctx)) return QV_ERR_NOT_SUPPORTED;
    QvErrorCode rc = 0;
    if (geo->formatted) {
        // The rest of the header file's fixed part: certificate list, key
        // area, both bitmaps and the chain table (still selected).
        const u32 n = 256 + 2 * geo->n + geo->a;
        // The 256 bytes are the certificate list and key area; with n = 16 and a = 512 the read is
        // 256 + 32 + 512 = 800 bytes.
        rc = FatCosReadBinary(ctx->slot, FAT_HEADER_SIZE, n, ctx->image + FAT_IMAGE_HEAD + FAT_CERTLIST_AT);
    }
    // Head and header are stored even when the read above failed. The formatted flag has to be
    // cleared after this copy, which would otherwise set it again.
    std::memcpy(ctx->image, head, sizeof *head);
    std::memcpy(ctx->image + FAT_IMAGE_HEAD, header, FAT_HEADER_SIZE);
    BlkFatGeometryTag g = *geo;
    if (rc != 0) {
        // Without its bitmaps and chain the image holds no file system.
        FatImageHead(ctx)->flags &= ~FAT_IMAGE_FLAG_FORMATTED;
        g.formatted = 0;
    }
    // The context is bound after a failed read too, as an unformatted image, while the caller
    // still gets the read's error.
    BindPointers(ctx, g);
    return rc;
}

// Binds to an image that is already in the block, without card I/O. Its geometry is worked out
// again from the stored header and compared with the head, so an image whose two parts disagree is
// refused before a pointer is taken from it.
QvErrorCode FatFsRebindImage(BlkFatTokenCtxTag* ctx)
{
    if (!ctx || !ctx->image) return SLOT_ERR_NO_CACHE;
    BlkFatTokenCacheTag* head = FatImageHead(ctx);
    const u32 blockSize = BlockSize(ctx);
    BlkFatGeometryTag g;
    const u32 capacity = *reinterpret_cast<const u32*>(ctx->cosInfo + 12);  // COS information byte 24
    if (head->tokenType != QV_TOKEN_TYPE_FAT || head->size > blockSize ||
        FatFsCheckHeader(ctx->image + FAT_IMAGE_HEAD, capacity, &g) != 0)
        return FAT_ERR_BAD_HEADER;
    if (head->flags & FAT_IMAGE_FLAG_FORMATTED) {
        if (!g.formatted || g.imageSize > blockSize || head->offHeader != g.offHeader ||
            head->offBitmapA != g.offBitmapA || head->offBitmapB != g.offBitmapB || head->offChain != g.offChain ||
            head->offRegion1 != g.offRegion1 || head->offRegion2 != g.offRegion2 || head->offUnits != g.offUnits ||
            head->offPubKeys != g.offPubKeys || head->c1 != g.c1 || head->c2 != g.c2)
            return FAT_ERR_BAD_HEADER;
    } else {
        // The head's flag outranks the header's magic. After a failed table read in FatFsLoadImage
        // the header may still carry the magic, yet the file-system pointers must stay null.
        g.formatted = 0;
    }
    BindPointers(ctx, g);
    return 0;
}

namespace {

// Builds a fresh head from the card, keeping what must outlive a rebuild.
QvErrorCode Rebuild(BlkFatTokenCtxTag* ctx, const BlkFatTokenCacheTag* keep)
{
    // Everything is read into locals first, so a failed header read or an image too large for the
    // block returns before the old image is wiped.
    u8 header[FAT_HEADER_SIZE];
    BlkFatTokenCacheTag head;
    BlkFatGeometryTag geo;
    if (QvErrorCode rc = FatFsLoadHeader(ctx->slot, header, &head, &geo)) return rc;
    const u32 blockSize = BlockSize(ctx);
    if (geo.imageSize > blockSize) return QV_ERR_NOT_SUPPORTED;
    // With keep the recorded size stays as it was, because the block does not grow when the
    // geometry changes.
    head.size = keep ? keep->size : geo.imageSize;
    if (keep) {
        head.stamp = keep->stamp;
        head.pid = keep->pid;
        // What was cached of the card is read again: a cache keyed on a
        // count must see it move.
        head.objectChanges = keep->objectChanges + 1;
        head.loginChanges = keep->loginChanges + 1;
        // The event counters are carried over unchanged, unlike the two change counts above:
        // objectChanges of 7 becomes 8, but a total of 7 stays 7.
        std::memcpy(head.counters, keep->counters, sizeof head.counters);
        std::memcpy(head.cachedPin, keep->cachedPin, sizeof head.cachedPin);
    }
    // The new head started zeroed, so this flag has to be worked out again from the COS
    // information.
    if (*reinterpret_cast<const u32*>(ctx->cosInfo + 16) == 4) head.flags |= FAT_IMAGE_FLAG_KIND4;
    // Nothing of the old image's data is valid any more.
    std::memset(ctx->image + FAT_IMAGE_HEAD, 0, blockSize - FAT_IMAGE_HEAD);
    return FatFsLoadImage(ctx, header, &head, &geo);
}

}  // namespace

// Copies the head out first, so that Rebuild takes the kept fields from one private copy. Region
// pointers taken from the context before this call may be wrong afterwards, because the geometry
// can differ. The image is not stamped here.
QvErrorCode FatFsReloadImage(BlkFatTokenCtxTag* ctx)
{
    if (!ctx || !ctx->image) return SLOT_ERR_NO_CACHE;
    BlkFatTokenCacheTag keep;
    std::memcpy(&keep, ctx->image, sizeof keep);
    return Rebuild(ctx, &keep);
}

// FatTokenCtxOpen tests this stamp to decide whether an image may be reused without card I/O. A
// null head is ignored.
void FatTokenStampCache(BlkFatTokenCacheTag* head)
{
    if (head) TokenCacheStamp(&head->stamp, &head->pid);
}

namespace {

// k counts from 1. It must have both a flag bit in the head and a record in the image, and pubKeys
// is null while no file system is bound.
bool PubKeyCacheable(BlkFatTokenCtxTag* ctx, u32 k)
{
    return ctx && ctx->pubKeys && k >= 1 && k <= FAT_PUBKEY_CACHE_FLAGS && k <= ctx->geo.pubKeyCount;
}

}  // namespace

QvErrorCode FatImageGetPubKey(BlkFatTokenCtxTag* ctx, u32 k, u8* record)
{
    if (!record) return QV_ERR_INVALID_PARAM;
    // Record k is marked by bit 15 + k of cacheFlags, so k = 1 uses bit 16 and k = 3 bit 18, while
    // its bytes start at record k - 1.
    if (!PubKeyCacheable(ctx, k) || !((FatImageHead(ctx)->cacheFlags >> (15 + k)) & 1)) return SLOT_ERR_NO_CACHE;
    std::memcpy(record, ctx->pubKeys + (k - 1) * FAT_PUBKEY_RECORD, FAT_PUBKEY_RECORD);
    return 0;
}

QvErrorCode FatImagePutPubKey(BlkFatTokenCtxTag* ctx, u32 k, const u8* record)
{
    if (!record) return QV_ERR_INVALID_PARAM;
    if (!PubKeyCacheable(ctx, k)) return 0;  // no flag to mark it: read from the card each time
    // The record is copied before its flag is set, so that the flag does not announce the bytes of
    // an earlier key.
    std::memcpy(ctx->pubKeys + (k - 1) * FAT_PUBKEY_RECORD, record, FAT_PUBKEY_RECORD);
    FatImageHead(ctx)->cacheFlags |= 1u << (15 + k);
    return 0;
}

// Clears only the flag and leaves the bytes; the next FatImageGetPubKey for k answers
// SLOT_ERR_NO_CACHE. An uncacheable k has no flag and is ignored.
void FatImageDropPubKey(BlkFatTokenCtxTag* ctx, u32 k)
{
    if (PubKeyCacheable(ctx, k)) FatImageHead(ctx)->cacheFlags &= ~(1u << (15 + k));
}

void FatFsBumpCounters(BlkFatTokenCtxTag* ctx, u32 bits)
{
    if (!ctx || !ctx->image) return;
    BlkFatTokenCacheTag* head = FatImageHead(ctx);
    // Each matching bit raises its own counter and the total, so a call with two of these bits
    // adds 2 to the total.
    for (u32 i = 0; i < 5; ++i)
        if (bits & FAT_EVENT_BITS[i]) ++head->counters[i], ++head->counters[FAT_COUNTER_TOTAL];
    // Not part of the total: GetEvent reports no bit for these.
    if (bits & SLOT_EVENT_OBJECTS_CHANGED) ++head->objectChanges;
    if (bits & SLOT_EVENT_LOGINS_CHANGED) ++head->loginChanges;
}

// Needs ctx->cosInfo to be filled already. In mode 1, rec must reach byte 32 and have its numbers
// at 15 and 26 in host byte order, which ReadIdentity sees to. In another mode, or without rec,
// the record's settings are skipped and only the feature check at the end applies.
QvErrorCode FatTokenSetupPolicy(BlkFatTokenCtxTag* ctx, u32 mode, const u8* rec)
{
    const BlkProductCfgTag* profile = nullptr;
    if (TokenDrvGetProductConfig(&profile) != 0 || !profile) return QV_ERR_INVALID_DATA;
    // The blob is set by size alone, then fetched again so that its fields can be written in
    // place.
    if (QvErrorCode rc = CardDevSetBlob(ctx->slot, QV_ATTR_POLICY, nullptr, 312)) return rc;
    void* blob = nullptr;
    u32 size = 0;
    if (QvErrorCode rc = CardDevGetBlob(ctx->slot, QV_ATTR_POLICY, &blob, &size)) return rc;
    if (size < 312) return QV_DEV_ERR_BAD_ARG;
    u8* p = static_cast<u8*>(blob);
    auto word = [p](u32 at, u32 v) { std::memcpy(p + at, &v, 4); };
    if (mode == 1 && rec) {
        // The three low bits do not land in order: rec[4] = 5 sets the words at 288 and 292 to 1
        // and the one at 284 to 0.
        word(288, rec[4] & 1);
        word(284, (rec[4] >> 1) & 1);
        word(292, (rec[4] >> 2) & 1);
        // Each pair of record bytes is a nine-bit mask spread over nine words, the ninth taken
        // from bit 0 of the second byte. For b = 2, rec[30] = 0x81 sets the words at 128 and 156,
        // and rec[31] bit 0 goes to 160. The pairs are not in ascending order: 30 comes before 12.
        const u32 pairs[4] = {8, 10, 30, 12};
        for (u32 b = 0; b < 4; ++b) {
            for (u32 bit = 0; bit < 8; ++bit) word(64 * b + 4 * bit, (rec[pairs[b]] >> bit) & 1);
            word(64 * b + 32, rec[pairs[b] + 1] & 1);
        }
        std::memcpy(p + 256, rec + 15, 8);
        std::memcpy(p + 264, rec + 24, 2);
        p[268] = rec[32];
        word(272, rec[23]);
        word(296, rec[1]);
        word(300, rec[2]);
        word(304, rec[3]);
        // Copied through a local because rec + 26 need not be aligned for a 32-bit read.
        u32 w308;
        std::memcpy(&w308, rec + 26, 4);
        word(308, w308);
    }
    // Has to stay after the record's values: when the feature bit is clear, it replaces the word
    // at 272 that was taken from rec[23].
    if (!(ctx->cosInfo[FAT_COS_FEATURE_AT - FAT_COS_INFO_COPY_AT] & 2)) word(272, 1);
    return 0;
}

// ---- opening and the accessors -------------------------------------------------------------------

QvErrorCode FatTokenGetCtx(u32 slot, BlkFatTokenCtxTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    void* blob = nullptr;
    u32 size = 0;
    if (QvErrorCode rc = CardDevGetBlob(slot, QV_ATTR_FAT_CONTEXT, &blob, &size)) return rc;
    if (size < sizeof(BlkFatTokenCtxTag)) return QV_DEV_ERR_BAD_ARG;
    BlkFatTokenCtxTag* ctx = static_cast<BlkFatTokenCtxTag*>(blob);
    // The version is fetched late if it is still 0. A failure is not reported; the value stays 0
    // and the next call asks again.
    if (ctx->cosVersion == 0) {
        u16 v = 0;
        if (FatCosGetVersion(slot, 0x0201, &v) == 0) ctx->cosVersion = v;
    }
    *out = ctx;
    return 0;
}

// Needs both the flag and the chain pointer, because the flag is shared between processes while
// the pointer is this context's own binding. Code that must also work on an unformatted token uses
// FatTokenGetCtx instead.
QvErrorCode FatTokenGetFsCtx(u32 slot, BlkFatTokenCtxTag** out)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    if (!ctx->image || !(FatImageHead(ctx)->flags & FAT_IMAGE_FLAG_FORMATTED) || !ctx->chain)
        return SLOT_ERR_NOT_FORMATTED;
    *out = ctx;
    return 0;
}

namespace {

// The order matters: the COS information has to be in the context before FatTokenSetupPolicy tests
// its feature byte, and the serial before FatTokenCtxOpen builds the image's name from it.
QvErrorCode ReadIdentity(BlkFatTokenCtxTag* ctx)
{
    const u32 slot = ctx->slot;
    u16 version = 0;
    if (QvErrorCode rc = FatCosGetVersion(slot, 0x0201, &version)) return rc;
    ctx->cosVersion = version;
    if (QvErrorCode rc = FatCosCopyInfo(slot, ctx->cosInfo)) return rc;
    if (ctx->customerTag == 0) {
        const BlkProductCfgTag* profile = nullptr;
        if (TokenDrvGetProductConfig(&profile) != 0 || !profile) return QV_ERR_INVALID_DATA;
        ctx->customerTag = profile->customerTag;
    }
    // n carries the buffer's capacity in and the length out, so it is set again before the device
    // identification is read.
    u32 n = sizeof ctx->serial;
    if (QvErrorCode rc = FatCosGetSerial(slot, ctx->serial, &n)) return rc;
    ctx->serialLen = n;
    n = 32;
    if (QvErrorCode rc = FatCosGetDeviceId(slot, ctx->deviceId, &n)) return rc;
    ctx->deviceIdLen = n;
    ctx->featureBit7 = (ctx->cosInfo[FAT_COS_FEATURE_AT - FAT_COS_INFO_COPY_AT] >> 7) & 1;

    const FatHookReadRecord readDevInfo = FatTokenGetHooks()->ReadDevInfo;
    if (!readDevInfo) return QV_ERR_INVALID_DATA;
    u8 rec[kDevParamSize] = {};
    if (QvErrorCode rc = readDevInfo(slot, rec, sizeof rec)) return rc;
    // Reverses the four-byte numbers at 15 and 26, so 12 34 56 78 becomes 78 56 34 12. This must
    // come before FatTokenSetupPolicy, which copies them as host words.
    for (u32 at : {15u, 26u}) std::swap(rec[at], rec[at + 3]), std::swap(rec[at + 1], rec[at + 2]);
    if (QvErrorCode rc = FatTokenSetupPolicy(ctx, 1, rec)) return rc;
    void* policy = nullptr;
    u32 size = 0;
    if (QvErrorCode rc = CardDevGetBlob(slot, QV_ATTR_POLICY, &policy, &size)) return rc;
    ctx->deviceByte5 = rec[5];
    return 0;
}

}  // namespace

// Starts from a new context, reads the card's identity, then finds the shared image by a name made
// from the serial. An existing block is reused or rebuilt; otherwise one is created. The identity
// is read from the card even when the image turns out to be fresh.
QvErrorCode FatTokenCtxOpen(u32 slot)
{
    CardDevSetBlob(slot, QV_ATTR_FAT_CONTEXT, nullptr, 0);
    if (QvErrorCode rc = CardDevSetBlob(slot, QV_ATTR_FAT_CONTEXT, nullptr, sizeof(BlkFatTokenCtxTag))) return rc;
    BlkFatTokenCtxTag* ctx = nullptr;
    {
        void* blob = nullptr;
        u32 size = 0;
        if (QvErrorCode rc = CardDevGetBlob(slot, QV_ATTR_FAT_CONTEXT, &blob, &size)) return rc;
        ctx = static_cast<BlkFatTokenCtxTag*>(blob);
    }
    ctx->slot = slot;
    if (QvErrorCode rc = ReadIdentity(ctx)) return rc;

    char name[128];
    if (QvErrorCode rc = TokenCacheMakeName(QV_TOKEN_TYPE_FAT, ctx->serial, ctx->serialLen, name, sizeof name))
        return rc;
    bool created = false;
    // The context is a packed record: handles go through a local.
    QvShareMemHandle shm = nullptr;
    // Size 0 asks for a block that already exists; if this fails, the branch below creates one
    // with the real size.
    QvErrorCode rc = QvShareMemOpen(name, 0, &shm);
    ctx->shm = shm;
    if (rc == 0) {
        void* data = nullptr;
        u32 blockSize = 0;
        if ((rc = QvShareMemGetData(ctx->shm, &data)) == 0) rc = QvShareMemGetSize(ctx->shm, &blockSize);
        // The block must at least hold a head before the head's fields are looked at.
        if (rc == 0 && blockSize < FAT_IMAGE_HEAD) rc = FAT_ERR_BAD_HEADER;
        if (rc == 0) {
            ctx->image = static_cast<u8*>(data);
            BlkFatTokenCacheTag* head = FatImageHead(ctx);
            // The cheap tests come first, and the binding is tried only for a fresh image of this
            // slot. If one of them fails, the image is rebuilt from the card.
            if (head->tokenType == QV_TOKEN_TYPE_FAT && head->slot == slot && TokenCacheIsFresh(head->stamp) &&
                FatFsRebindImage(ctx) == 0) {
                rc = 0;  // a living image: no card I/O
            } else {
                BlkFatTokenCacheTag keep;
                std::memcpy(&keep, head, sizeof keep);
                // The old head's size is not relied on; the block's real size goes into the new
                // head, where FatFsRebindImage later checks it.
                keep.size = blockSize;
                rc = Rebuild(ctx, &keep);
            }
        }
    } else {
        u8 header[FAT_HEADER_SIZE];
        BlkFatTokenCacheTag head;
        BlkFatGeometryTag geo;
        // The header is read before the block exists, because the geometry decides how large the
        // block must be. No handle is held yet, so the early returns have nothing to close.
        if ((rc = FatFsLoadHeader(slot, header, &head, &geo)) != 0) return rc;
        if ((rc = QvShareMemOpen(name, geo.imageSize, &shm)) != 0) return rc;
        ctx->shm = shm;
        created = true;
        void* data = nullptr;
        rc = QvShareMemGetData(ctx->shm, &data);
        if (rc == 0) {
            ctx->image = static_cast<u8*>(data);
            head.size = geo.imageSize;
            if (*reinterpret_cast<const u32*>(ctx->cosInfo + 16) == 4) head.flags |= FAT_IMAGE_FLAG_KIND4;
            rc = FatFsLoadImage(ctx, header, &head, &geo);
        }
    }
    if (rc != 0) {
        (void)created;  // a block of our own or a reused one: this process lets go of it either way
        if (ctx->shm) QvShareMemClose(ctx->shm);
        ctx->shm = nullptr;
        ctx->image = nullptr;
        return rc;
    }
    BlkFatTokenCacheTag* head = FatImageHead(ctx);
    // The card's selection does not survive a removal or another user's
    // commands; the first select after an open always goes to the card.
    head->selected = 0;
    // The counters at this moment become the context's starting point, so that later changes can
    // be told from earlier ones.
    std::memcpy(ctx->counters, head->counters, sizeof ctx->counters);
    // Stamped last, once the image is complete, so that a failed load is not marked fresh.
    FatTokenStampCache(head);
    return 0;
}

// The context lives inside the blob, so the handle is closed and the pointers cleared before the
// blob is dropped; ctx must not be used after that. The policy blob goes with it. The result is
// that of closing the shared memory, and a failure there does not stop the clean-up.
QvErrorCode FatTokenCtxClose(u32 slot)
{
    void* blob = nullptr;
    u32 size = 0;
    if (QvErrorCode rc = CardDevGetBlob(slot, QV_ATTR_FAT_CONTEXT, &blob, &size)) return rc;
    BlkFatTokenCtxTag* ctx = static_cast<BlkFatTokenCtxTag*>(blob);
    QvErrorCode rc = 0;
    if (ctx->shm) rc = QvShareMemClose(ctx->shm);
    ctx->shm = nullptr;
    ctx->image = nullptr;
    CardDevSetBlob(slot, QV_ATTR_FAT_CONTEXT, nullptr, 0);
    CardDevSetBlob(slot, QV_ATTR_POLICY, nullptr, 0);
    return rc;
}
