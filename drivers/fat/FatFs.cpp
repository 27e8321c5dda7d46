// The on-card FAT file system over the shared token image.
//
// The card is not trusted: every chain walk is bounded by the number of
// clusters and checked against its region, and a cluster counts as a file
// only when its directory entry carries the mark, its own region and its
// own first cluster.  A new chain is written whole (its last entry exactly
// 0x3FFF, bit 15 on its first entry only), so a create cut off before its
// bitmaps leaves nothing a later file could share.
#include "drivers/fat/FatFs.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/QvCommon.h"
#include "drivers/CardDevice.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatErrors.h"

namespace {

using Ctx = BlkFatTokenCtxTag;

// These helpers go byte by byte, so the card's little-endian fields can be read and written at odd
// addresses and on a host of either byte order.
u32 Le16(const u8* p) { return p[0] | (static_cast<u32>(p[1]) << 8); }
u32 Le32(const u8* p) { return Le16(p) | (Le16(p + 2) << 16); }
void PutLe16(u8* p, u32 v) { p[0] = static_cast<u8>(v), p[1] = static_cast<u8>(v >> 8); }
void PutLe32(u8* p, u32 v) { PutLe16(p, v), PutLe16(p + 2, v >> 16); }

// Bits count from the lowest of each byte: number 10 is bit 2 of byte 1, mask 0x04. The allocation
// bitmaps, the cluster cache map and the key map all use this order.
bool Bit(const u8* map, u32 i) { return (map[i / 8] >> (i % 8)) & 1; }
void SetBit(u8* map, u32 i, bool on)
{
    if (on)
        map[i / 8] |= static_cast<u8>(1u << (i % 8));
    else
        map[i / 8] &= static_cast<u8>(~(1u << (i % 8)));
}

BlkFatTokenCacheTag* Head(Ctx* ctx) { return FatImageHead(ctx); }
u32 Clusters(const Ctx* ctx) { return ctx->geo.c1 + ctx->geo.c2; }
u32 Chain(const u8* chain, u32 i) { return Le16(chain + 2 * i); }
// Masking removes the first-cluster mark, so callers can compare the result directly. The only
// cluster of a one-cluster file holds 0xBFFF and yields 0x3FFF, the end of the chain.
u32 Next(const Ctx* ctx, u32 i) { return Chain(ctx->chain, i) & FAT_CHAIN_END; }
// Clusters are numbered through both regions: with c1 = 352 and c2 = 48, region 1 holds 0 to 351
// and region 2 holds 352 to 399.
u32 RegionOf(const Ctx* ctx, u32 cluster) { return cluster < ctx->geo.c1 ? 1 : 2; }
u32 RegionBegin(const Ctx* ctx, u32 region) { return region == 1 ? 0 : ctx->geo.c1; }
u32 RegionEnd(const Ctx* ctx, u32 region) { return region == 1 ? ctx->geo.c1 : Clusters(ctx); }
u16 RegionFile(u32 region) { return region == 1 ? FAT_FILE_HEADER : FAT_FILE_DATA; }
u32 ChainTableAt(const Ctx* ctx) { return FAT_BITMAP_AT + 2 * ctx->geo.n; }
// Card offset of a cluster in its region's file.
u32 CardOffset(const Ctx* ctx, u32 i)
{
    // Region 1 lies in the header file behind the chain table, region 2 starts at offset 0 of the
    // data file. The offset therefore means something only while the file RegionFile names is
    // selected. With c1 = 352 and 64-byte clusters, cluster 353 is at offset 64 of the data file.
    const u32 cs = ctx->geo.cluster;
    return i < ctx->geo.c1 ? ChainTableAt(ctx) + ctx->geo.a + i * cs : (i - ctx->geo.c1) * cs;
}
u8* ImageCluster(Ctx* ctx, u32 i)
{
    // Clusters with consecutive numbers in one region are adjacent here just as they are on the
    // card. The run-by-run reads and writes below depend on that.
    const u32 cs = ctx->geo.cluster;
    return i < ctx->geo.c1 ? ctx->region1 + i * cs : ctx->region2 + (i - ctx->geo.c1) * cs;
}
bool Cached(Ctx* ctx, u32 i) { return Bit(Head(ctx)->clusterCached, i); }
void SetCached(Ctx* ctx, u32 i, bool on) { SetBit(Head(ctx)->clusterCached, i, on); }

// The entry of a cluster in the image, if it is the head of a file of that
// region: mark, region and first cluster agree, and the name fits the cluster.
const u8* EntryOf(Ctx* ctx, u32 i, u32 region)
{
    const u8* e = ImageCluster(ctx, i);
    if (e[FAT_DIR_MARK_AT] != FAT_DIR_MARK || Le32(e) != region || Le32(e + FAT_DIR_FIRST_AT) != i) return nullptr;
    // Without this limit a damaged length byte would let a name comparison, or a listed name, run
    // past the end of the cluster.
    if (e[FAT_DIR_NAMELEN_AT] > ctx->geo.cluster - FAT_DIR_ENTRY) return nullptr;
    return e;
}

// Walks the clusters of a region that start a file, reading uncached ones.
// visit returns true to stop.  stopOnGone: a removed device ends the scan.
template <typename Visit>
QvErrorCode Scan(Ctx* ctx, u32 region, bool stopOnGone, Visit visit)
{
    // The caller must have selected the region's file, because the reads here use plain offsets.
    // Entries passed to visit point into the image.
    const u32 cs = ctx->geo.cluster;
    for (u32 i = RegionBegin(ctx, region); i < RegionEnd(ctx, region); ++i) {
        // A cluster is a candidate only if the chain table marks it as a first cluster and the
        // bitmap says it is allocated. This keeps half-made and freed files out of the scan and
        // saves reading the other clusters.
        if (!(Chain(ctx->chain, i) & FAT_CHAIN_FIRST) || !Bit(ctx->bitmapA, i)) continue;
        if (!Cached(ctx, i)) {
            const QvErrorCode rc = FatCosReadBinary(ctx->slot, CardOffset(ctx, i), cs, ImageCluster(ctx, i));
            if (rc == QV_DEV_ERR_GONE && stopOnGone) return rc;
            // A cluster that cannot be read is passed over and stays uncached, so it hides only
            // its own file and is tried again by the next scan.
            if (rc) continue;
            SetCached(ctx, i, true);
        }
        if (const u8* e = EntryOf(ctx, i, region))
            if (visit(i, e)) return 0;
    }
    return 0;
}

// Private copies of the first bitmap and the chain table. Create and delete plan their changes
// here, so an error found while planning leaves the image and the card as they were.
struct Work {
    std::unique_ptr<u8[]> bitmap, chain;
    bool Make(const Ctx* ctx)
    {
        bitmap.reset(new (std::nothrow) u8[ctx->geo.n]);
        chain.reset(new (std::nothrow) u8[ctx->geo.a]);
        if (!bitmap || !chain) return false;
        std::memcpy(bitmap.get(), ctx->bitmapA, ctx->geo.n);
        std::memcpy(chain.get(), ctx->chain, ctx->geo.a);
        return true;
    }
};

// Sends only the span in which fresh differs from the image, and selects nothing when they are
// equal. The image is changed after the card has accepted the bytes, so a failed update does not
// make it run ahead of the card.
QvErrorCode WriteDiff(Ctx* ctx, u32 cardAt, u8* image, const u8* fresh, u32 length)
{
    u32 d = length;
    const u32 s = FatFsDiffRange(fresh, image, &d);
    if (d == 0) return 0;
    if (QvErrorCode rc = FatFsSelectCtx(ctx, FAT_FILE_HEADER)) return rc;
    if (QvErrorCode rc = FatCosUpdateBinary(ctx->slot, fresh + s, cardAt + s, d)) return rc;
    std::memcpy(image + s, fresh + s, d);
    return 0;
}

}  // namespace

// ---- selects -----------------------------------------------------------------------------------

QvErrorCode FatFsSelectCtx(Ctx* ctx, u16 id)
{
    if (!ctx || !ctx->image) return FatCosSelect(ctx ? ctx->slot : 0, id);
    BlkFatTokenCacheTag* head = Head(ctx);
    // A selected value of 0 means that the current file is not known, which is why id 0 never
    // counts as a hit and is always sent.
    if (head->selected == id && id != 0) return 0;
    head->selected = 0;  // unknown until the card confirms
    if (QvErrorCode rc = FatCosSelect(ctx->slot, id)) return rc;
    head->selected = id;
    return 0;
}

QvErrorCode FatFsSelect(u32 slot, u16 id)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    // Without a context or an image there is no record of the selected file, so the select goes
    // straight to the card.
    if (FatTokenGetCtx(slot, &ctx) != 0 || !ctx->image) return FatCosSelect(slot, id);
    return FatFsSelectCtx(ctx, id);
}

// ---- find, create, delete -------------------------------------------------------------------------

const u8* FatFsFindInRegion(Ctx* ctx, u16 id, u32 region, const u8* name, u32 nameLen, QvErrorCode* scanRc)
{
    const u8* found = nullptr;
    // With a name length the name decides and id is ignored; without one the id decides. A hit
    // makes the file the current one, while a miss leaves the earlier current file in place.
    // scanRc lets the caller tell a removed device from a file that is not there.
    const QvErrorCode rc = Scan(ctx, region, true, [&](u32 i, const u8* e) {
        const bool match = nameLen ? e[FAT_DIR_NAMELEN_AT] == nameLen && std::memcmp(e + FAT_DIR_ENTRY, name, nameLen) == 0
                                   : Le16(e + FAT_DIR_ID_AT) == id;
        if (match) {
            found = e;
            // Stored one higher than the cluster number, because 0 means no current file and
            // cluster 0 can start a file.
            Head(ctx)->current = i + 1;
        }
        return match;
    });
    if (scanRc) *scanRc = rc;
    return found;
}

QvErrorCode FatFsFind(Ctx* ctx, u16 id, const u8* name, u32 nameLen, u32 flags, const u8** entry)
{
    if (!ctx || !ctx->chain || (nameLen && !name)) return QV_ERR_INVALID_PARAM;
    for (u32 region = 1; region <= 2; ++region) {
        // The region numbers serve as flag bits: 1 searches region 1, 2 searches region 2, and 3
        // searches both, region 1 first.
        if (!(flags & region)) continue;
        if (QvErrorCode rc = FatFsSelectCtx(ctx, RegionFile(region))) return rc;
        QvErrorCode scanRc = 0;
        if (const u8* e = FatFsFindInRegion(ctx, id, region, name, nameLen, &scanRc)) {
            if (entry) *entry = e;
            return 0;
        }
        if (scanRc) return scanRc;
    }
    return SLOT_ERR_MISSING;
}

// Writes the directory entry first, then the chain, then the bitmaps. Until the bitmaps are
// written a scan takes no notice of the new file, and its clusters can be picked again. Only the
// id is checked for duplicates, and only within the region; a name already in use is not noticed.
// On success the new file is the current one, ready for FatFsFileWrite.
QvErrorCode FatFsCreate(Ctx* ctx, u16 id, u32 size, u32 region, const u8* name, u32 nameLen)
{
    if (!ctx || !ctx->chain || (region != 1 && region != 2) || (nameLen && !name)) return QV_ERR_INVALID_PARAM;
    const u32 cs = ctx->geo.cluster;
    // Entries are one cluster: the name must fit behind the entry's head.
    if (nameLen > cs - FAT_DIR_ENTRY) return SLOT_ERR_PARAM;
    // Must come before the clusters are picked: another user may have taken some of them, and the
    // image's bitmap would still show them as free.
    if (QvErrorCode rc = FatFsCheckFresh(ctx)) return rc;
    if (QvErrorCode rc = FatFsSelectCtx(ctx, RegionFile(region))) return rc;
    QvErrorCode scanRc = 0;
    if (FatFsFindInRegion(ctx, id, region, nullptr, 0, &scanRc)) return SLOT_ERR_EXISTS;
    if (scanRc) return scanRc;

    Work w;
    if (!w.Make(ctx)) return QV_ERR_NO_MEMORY;
    // Rounds up to whole clusters, with the entry's head and the name counted in since they share
    // the first cluster with the data. A total of 130 bytes in 64-byte clusters gives (130 + 63) /
    // 64 = 3. The 64-bit sum keeps a huge size from wrapping to a small need.
    const u64 need = (static_cast<u64>(size) + nameLen + FAT_DIR_ENTRY + cs - 1) / cs;
    u32 picked[FAT_MAX_CLUSTERS];
    u32 count = 0;
    // Takes the lowest free clusters in ascending order. The single chain-table write below relies
    // on this, as it spans from the first pick to the last.
    for (u32 i = RegionBegin(ctx, region); i < RegionEnd(ctx, region) && count < need; ++i)
        if (!Bit(w.bitmap.get(), i)) picked[count++] = i;
    if (count < need) return SLOT_ERR_LIST_FULL;
    // Picks 5, 6 and 9 give the entries 5: 0x8006, 6: 0x0009 and 9: 0x3FFF.
    for (u32 k = 0; k < count; ++k) {
        SetBit(w.bitmap.get(), picked[k], true);
        u32 v = k + 1 < count ? picked[k + 1] : FAT_CHAIN_END;
        if (k == 0) v |= FAT_CHAIN_FIRST;
        PutLe16(w.chain.get() + 2 * picked[k], v);
    }
    const u32 first = picked[0], last = picked[count - 1];

    u8 entry[FAT_MAX_CLUSTER_SIZE] = {};
    PutLe32(entry, region);
    PutLe32(entry + FAT_DIR_SIZE_AT, size);
    PutLe16(entry + FAT_DIR_ID_AT, id);
    PutLe32(entry + FAT_DIR_FIRST_AT, first);
    entry[FAT_DIR_MARK_AT] = FAT_DIR_MARK;
    entry[FAT_DIR_NAMELEN_AT] = static_cast<u8>(nameLen);
    entry[16] = 0;
    if (nameLen) std::memcpy(entry + FAT_DIR_ENTRY, name, nameLen);
    // The image may still hold bytes of an earlier owner of these clusters, so they must not pass
    // for cached copies of the new file.
    for (u32 k = 0; k < count; ++k) SetCached(ctx, picked[k], false);

    if (QvErrorCode rc = FatFsSelectCtx(ctx, RegionFile(region))) return rc;
    // A whole cluster is written, so nothing of an earlier file stays behind the entry. The file's
    // other clusters are not touched until data is written to them.
    if (QvErrorCode rc = FatCosUpdateBinary(ctx->slot, entry, CardOffset(ctx, first), cs)) return rc;
    std::memcpy(ImageCluster(ctx, first), entry, cs);
    SetCached(ctx, first, true);

    if (QvErrorCode rc = FatFsSelectCtx(ctx, FAT_FILE_HEADER)) return rc;
    // For picks 5, 6 and 9 this is 10 bytes, entries 5 to 9. Entries 7 and 8 belong to other files
    // and go back with the values they already had.
    const u32 span = 2 * (last - first + 1);
    if (QvErrorCode rc = FatCosUpdateBinary(ctx->slot, w.chain.get() + 2 * first, ChainTableAt(ctx) + 2 * first, span))
        return rc;
    std::memcpy(ctx->chain + 2 * first, w.chain.get() + 2 * first, span);
    if (QvErrorCode rc = FatFsWriteBitmaps(ctx, w.bitmap.get())) return rc;
    Head(ctx)->current = first + 1;
    return 0;
}

// Checks the whole chain before the first write, then zeroes the clusters, clears the start entry
// and frees the bitmap bits last. If it is cut off in between, the clusters stay marked as
// allocated, so no new file can receive them while they are still being wiped.
QvErrorCode FatFsDelete(Ctx* ctx, u16 id, u32 region)
{
    if (!ctx || !ctx->chain || (region != 1 && region != 2)) return QV_ERR_INVALID_PARAM;
    if (QvErrorCode rc = FatFsCheckFresh(ctx)) return rc;
    if (QvErrorCode rc = FatFsSelectCtx(ctx, RegionFile(region))) return rc;
    QvErrorCode scanRc = 0;
    const u8* e = FatFsFindInRegion(ctx, id, region, nullptr, 0, &scanRc);
    if (!e) return scanRc ? scanRc : SLOT_ERR_MISSING;
    // Copied out now because e points into the image, and the wipe below zeroes the entry.
    const u32 first = Le32(e + FAT_DIR_FIRST_AT);
    Work w;
    if (!w.Make(ctx)) return QV_ERR_NO_MEMORY;

    // Walk the chain in the region, at most one step per cluster.
    const u32 begin = RegionBegin(ctx, region), end = RegionEnd(ctx, region);
    bool ended = false;
    u32 steps = 0;
    // The step limit ends a chain that loops, and the range test ends one that leaves the region.
    // In both cases ended stays false and the delete fails with nothing written.
    for (u32 i = first; i >= begin && i < end && steps <= end - begin; ++steps) {
        SetBit(w.bitmap.get(), i, false);
        const u32 next = Next(ctx, i);
        if (next == FAT_CHAIN_END) {
            ended = true;
            break;
        }
        i = next;
    }
    if (!ended) return SLOT_ERR_FS_CHAIN;

    // Wipe the clusters, run by run, at most 1024 bytes a command.
    const u32 cs = ctx->geo.cluster;
    // With 64-byte clusters this allows runs of up to 16 clusters in one command.
    const u32 perCmd = 1024 / cs;
    static const u8 kZeros[1024] = {};
    if (QvErrorCode rc = FatFsSelectCtx(ctx, RegionFile(region))) return rc;
    // This second walk still follows ctx->chain, so the start entry there may be cleared only
    // after the loop.
    for (u32 i = first;;) {
        u32 run = 1;
        while (run < perCmd && Next(ctx, i + run - 1) == i + run) ++run;
        if (QvErrorCode rc = FatCosUpdateBinary(ctx->slot, kZeros, CardOffset(ctx, i), run * cs)) return rc;
        for (u32 k = 0; k < run; ++k) {
            std::memset(ImageCluster(ctx, i + k), 0, cs);
            // Card and image now both hold zeros, so the clusters count as cached.
            SetCached(ctx, i + k, true);
        }
        const u32 next = Next(ctx, i + run - 1);
        if (next == FAT_CHAIN_END) break;
        i = next;  // checked in the walk above
    }

    if (QvErrorCode rc = FatFsSelectCtx(ctx, FAT_FILE_HEADER)) return rc;
    // Only the first entry is cleared. The later ones keep their old links, but without the
    // first-cluster mark no scan starts from them, and a create overwrites the entry of each
    // cluster it takes.
    PutLe16(w.chain.get() + 2 * first, 0);
    if (QvErrorCode rc = FatCosUpdateBinary(ctx->slot, w.chain.get() + 2 * first, ChainTableAt(ctx) + 2 * first, 2))
        return rc;
    PutLe16(ctx->chain + 2 * first, 0);
    if (QvErrorCode rc = FatFsWriteBitmaps(ctx, w.bitmap.get())) return rc;
    Head(ctx)->current = 0;  // the file is gone: no read or write may reach its freed clusters
    return 0;
}

// ---- file data -----------------------------------------------------------------------------------------

namespace {

// Maps the file offset to a place in the cluster chain, then moves the data in runs of
// neighbouring clusters with one card command at most for the main transfer of each run. It works
// on the current file that a find or create has set.
QvErrorCode FatFsFileIo(Ctx* ctx, u32 offset, u32 length, u8* buffer, bool read)
{
    if (!ctx || !ctx->chain) return SLOT_ERR_NOT_FORMATTED;
    const u32 current = Head(ctx)->current;
    if (current == 0 || current > Clusters(ctx)) return SLOT_ERR_NO_CURRENT_FILE;
    const u32 first = current - 1;
    const u32 region = RegionOf(ctx, first);
    // The current cluster number comes from the shared image, so the entry is checked again on
    // each call, and a file that has since been deleted is refused.
    const u8* e = EntryOf(ctx, first, region);
    if (!e || !Cached(ctx, first)) return SLOT_ERR_NO_CURRENT_FILE;
    const u32 size = Le32(e + FAT_DIR_SIZE_AT);
    // Written as a subtraction so that offset + length cannot overflow. For a size of 100, offset
    // 90 with length 10 passes and length 11 fails; offset 100 fails even with length 0.
    if (offset >= size || length > size - offset) return SLOT_ERR_SHORT_READ;
    if (length && !buffer) return QV_ERR_INVALID_PARAM;
    if (QvErrorCode rc = FatFsSelectCtx(ctx, RegionFile(region))) return rc;

    const u32 cs = ctx->geo.cluster;
    const u32 begin = RegionBegin(ctx, region), end = RegionEnd(ctx, region);
    // File offsets do not count the entry's head and the name, which come before the data in the
    // first cluster. With 64-byte clusters a position p of 150 means two hops along the chain and
    // t = 22 inside the third cluster.
    const u64 p = static_cast<u64>(offset) + FAT_DIR_ENTRY + e[FAT_DIR_NAMELEN_AT];
    u32 cur = first;
    for (u64 hop = p / cs; hop > 0; --hop) {
        cur = Next(ctx, cur);
        if (cur < begin || cur >= end) return SLOT_ERR_FS_CHAIN;
    }
    // Masking stands in for the remainder, so the cluster size has to be a power of two.
    u32 t = static_cast<u32>(p & (cs - 1));
    u32 done = 0;
    while (done < length) {
        const u32 remaining = length - done;
        // The run of chain-consecutive clusters, no longer than needed.
        const bool cached = Cached(ctx, cur);
        // A run grows while the next cluster in the chain is also the next in number, because only
        // then is it adjacent on the card and in the image. For reads the clusters of a run must
        // also agree in being cached or not, so cached ones are not fetched again. With t = 22 and
        // 100 bytes left, two 64-byte clusters are enough.
        u32 run = 1;
        while (run * cs - t < remaining && Next(ctx, cur + run - 1) == cur + run && cur + run < end &&
               (!read || Cached(ctx, cur + run) == cached))
            ++run;
        const u32 k = run * cs - t < remaining ? run * cs - t : remaining;
        if (read) {
            if (!cached) {
                // Whole clusters are fetched even for a partial request, since the cache map can
                // only mark complete clusters as valid.
                if (QvErrorCode rc = FatCosReadBinary(ctx->slot, CardOffset(ctx, cur), run * cs, ImageCluster(ctx, cur)))
                    return rc;
                for (u32 j = 0; j < run; ++j) SetCached(ctx, cur + j, true);
            }
            std::memcpy(buffer + done, ImageCluster(ctx, cur) + t, k);
        } else {
            // Counts the clusters the write reaches: t = 22 and k = 100 give (122 + 63) / 64 = 2.
            const u32 touched = (t + k + cs - 1) / cs;
            const bool firstCached = Cached(ctx, cur), lastCached = Cached(ctx, cur + touched - 1);
            // The marks are dropped before the card is written, so an update that fails part way
            // leaves these clusters to be read again. That is why the earlier state is saved in
            // the line above.
            for (u32 j = 0; j < touched; ++j) SetCached(ctx, cur + j, false);
            if (QvErrorCode rc = FatCosUpdateBinary(ctx->slot, buffer + done, CardOffset(ctx, cur) + t, k)) return rc;
            // The image follows the card: written bytes from the caller, the
            // rest of a partly written cluster from the image when it held
            // the card's bytes already, else read back.
            const bool partFirst = t != 0, partLast = (t + k) % cs != 0;
            if (partFirst && !firstCached)
                if (QvErrorCode rc = FatCosReadBinary(ctx->slot, CardOffset(ctx, cur), cs, ImageCluster(ctx, cur)))
                    return rc;
            const u32 lastC = cur + touched - 1;
            // When the write begins and ends inside one cluster, the read for the first part has
            // already fetched it; the last condition avoids a second read.
            if (partLast && !lastCached && (touched > 1 || !partFirst))
                if (QvErrorCode rc = FatCosReadBinary(ctx->slot, CardOffset(ctx, lastC), cs, ImageCluster(ctx, lastC)))
                    return rc;
            std::memcpy(ImageCluster(ctx, cur) + t, buffer + done, k);
            for (u32 j = 0; j < touched; ++j) SetCached(ctx, cur + j, true);
        }
        done += k;
        if (done == length) break;
        const u32 next = Next(ctx, cur + run - 1);
        // A chain that ends before the file size is reached yields 0x3FFF, which lies outside the
        // region and is reported here.
        if (next < begin || next >= end) return SLOT_ERR_FS_CHAIN;
        cur = next;
        // Only the first run can start inside a cluster; each later one starts at a cluster's
        // first byte.
        t = 0;
    }
    return 0;
}

}  // namespace

QvErrorCode FatFsFileRead(Ctx* ctx, u32 offset, u32 length, u8* buffer)
{
    return FatFsFileIo(ctx, offset, length, buffer, true);
}

QvErrorCode FatFsFileWrite(Ctx* ctx, u32 offset, u32 length, const u8* buffer)
{
    // Casting the const away is harmless because the write path only reads from the buffer.
    return FatFsFileIo(ctx, offset, length, const_cast<u8*>(buffer), false);
}

// ---- listing -------------------------------------------------------------------------------------------

QvErrorCode FatFsEnumRegion(Ctx* ctx, u32 region, FatFsItem* items, u32* count)
{
    if (!ctx || !ctx->chain || !count || (region != 1 && region != 2)) return QV_ERR_INVALID_PARAM;
    if (QvErrorCode rc = FatFsSelectCtx(ctx, RegionFile(region))) return rc;
    const u32 capacity = items ? *count : 0;
    u32 found = 0;
    // The result is not needed: with stopOnGone false a scan skips unreadable clusters and returns
    // 0. When items is full the scan stops, and the call still succeeds with the number stored.
    Scan(ctx, region, false, [&](u32 i, const u8* e) {
        if (items) {
            if (found >= capacity) return true;
            FatFsItem item;
            item.cluster = i;
            item.id = static_cast<u16>(Le16(e + FAT_DIR_ID_AT));
            item.nameLen = e[FAT_DIR_NAMELEN_AT];
            // The name is not copied but points into the image, so it holds only as long as that
            // cluster stays unchanged there.
            item.name = e + FAT_DIR_ENTRY;
            std::memcpy(&items[found], &item, sizeof item);
        }
        ++found;
        return false;
    });
    *count = found;
    return 0;
}

namespace {

bool Keep(u32 kind, u32 id)
{
    // Kind 1 keeps 0x2000 to 0x25FF, and other kinds keep what lies outside the three ranges
    // below. Some ids are kept by neither: 0x2600 is beyond the first range but inside the
    // excluded 0x2000 to 0x2FFF.
    if (kind == 1) return id >= 0x2000 && id <= 0x25FF;
    return !((id >= 0x2000 && id <= 0x2FFF) || (id >= 0x5000 && id <= 0x7FFF) || id >= 0xF000);
}

}  // namespace

QvErrorCode FatFsListEntries(Ctx* ctx, u32 region, u32 kind, FatFsItem* items, u32* count)
{
    if (!ctx || !ctx->chain || !count) return QV_ERR_INVALID_PARAM;
    if (QvErrorCode rc = FatFsSelectCtx(ctx, RegionFile(region))) return rc;
    std::unique_ptr<FatFsItem[]> all(new (std::nothrow) FatFsItem[FAT_LIST_MAX]);
    if (!all) return QV_ERR_NO_MEMORY;
    u32 n = FAT_LIST_MAX;
    if (QvErrorCode rc = FatFsEnumRegion(ctx, region, all.get(), &n)) return rc;
    const u32 capacity = items ? *count : 0;
    u32 kept = 0;
    for (u32 i = 0; i < n; ++i) {
        if (!Keep(kind, all[i].id)) continue;
        // Counting goes on past the capacity, so a caller with too little room gets the first
        // entries together with the full number needed.
        if (items && kept < capacity) items[kept] = all[i];
        ++kept;
    }
    if (items && kept > capacity) {
        *count = kept;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    *count = kept;
    return 0;
}

QvErrorCode FatFsListIds(Ctx* ctx, u32 region, u32 kind, u32* ids, u32* count)
{
    if (!count) return QV_ERR_INVALID_PARAM;
    std::unique_ptr<FatFsItem[]> all(new (std::nothrow) FatFsItem[FAT_LIST_MAX]);
    if (!all) return QV_ERR_NO_MEMORY;
    u32 n = FAT_LIST_MAX;
    if (QvErrorCode rc = FatFsListEntries(ctx, region, kind, all.get(), &n)) return rc;
    if (ids) {
        // Unlike FatFsListEntries, this copies nothing when the array is too small; it only
        // reports the count.
        if (*count < n) {
            *count = n;
            return QV_ERR_BUFFER_TOO_SMALL;
        }
        for (u32 i = 0; i < n; ++i) ids[i] = all[i].id;
    }
    *count = n;
    return 0;
}

QvErrorCode FatFsNewFileId(Ctx* ctx, u32 region, u16* id)
{
    if (!ctx || !ctx->chain || !id || (region != 1 && region != 2)) return QV_ERR_INVALID_PARAM;
    if (QvErrorCode rc = FatFsSelectCtx(ctx, RegionFile(region))) return rc;
    std::unique_ptr<FatFsItem[]> all(new (std::nothrow) FatFsItem[FAT_LIST_MAX]);
    if (!all) return QV_ERR_NO_MEMORY;
    u32 n = FAT_LIST_MAX;
    if (QvErrorCode rc = FatFsEnumRegion(ctx, region, all.get(), &n)) return rc;
    // Each region has a range of 256 ids, and the lowest free one is returned: with 0xAA00 and
    // 0xAA01 in use, region 1 gives 0xAA02. Nothing is reserved, so a second call before the file
    // is created returns the same id.
    const u32 base = region == 1 ? 0xAA00 : 0xAC00;
    for (u32 c = base; c <= base + 0xFF; ++c) {
        bool used = false;
        for (u32 i = 0; i < n && !used; ++i) used = all[i].id == c;
        if (!used) {
            *id = static_cast<u16>(c);
            return 0;
        }
    }
    return SLOT_ERR_NO_FREE;
}

QvErrorCode FatFsFreeBytes(Ctx* ctx, u32* free1, u32* free2)
{
    if (!ctx || !ctx->chain) return SLOT_ERR_NOT_FORMATTED;
    // Indexed by region number, so element 0 stays unused. The sums count whole free clusters from
    // the image's bitmap; a new file also needs room in them for its entry head and name.
    u32 f[3] = {};
    for (u32 i = 0; i < Clusters(ctx); ++i)
        if (!Bit(ctx->bitmapA, i)) ++f[RegionOf(ctx, i)];
    if (free1) *free1 = f[1] * ctx->geo.cluster;
    if (free2) *free2 = f[2] * ctx->geo.cluster;
    return 0;
}

// ---- header areas --------------------------------------------------------------------------------------

u32 FatFsDiffRange(const u8* fresh, const u8* held, u32* length)
{
    // Finds one span from the first to the last differing byte, including equal bytes between
    // them: 1 2 3 4 5 against 1 9 3 8 5 returns 1 with a length of 3. Equal inputs set the length
    // to 0, which callers test before sending anything.
    const u32 n = *length;
    u32 s = 0;
    while (s < n && fresh[s] == held[s]) ++s;
    if (s == n) {
        *length = 0;
        return s;
    }
    u32 e = n;
    while (e > s && fresh[e - 1] == held[e - 1]) --e;
    *length = e - s;
    return s;
}

QvErrorCode FatFsWriteBitmaps(Ctx* ctx, const u8* fresh)
{
    if (!ctx || !ctx->chain || !fresh) return QV_ERR_INVALID_PARAM;
    const u32 n = ctx->geo.n;
    u32 d = n;
    // The span is worked out against the first bitmap alone and then used for both, which relies
    // on the two copies holding the same bits. Each image copy is updated after its own card
    // write.
    const u32 s = FatFsDiffRange(fresh, ctx->bitmapA, &d);
    if (d == 0) return 0;
    if (QvErrorCode rc = FatFsSelectCtx(ctx, FAT_FILE_HEADER)) return rc;
    if (QvErrorCode rc = FatCosUpdateBinary(ctx->slot, fresh + s, FAT_BITMAP_AT + s, d)) return rc;
    std::memcpy(ctx->bitmapA, fresh, n);
    if (QvErrorCode rc = FatCosUpdateBinary(ctx->slot, fresh + s, FAT_BITMAP_AT + n + s, d)) return rc;
    std::memcpy(ctx->bitmapB, fresh, n);
    return 0;
}

QvErrorCode FatFsWriteUnitTable(Ctx* ctx, const u8* table)
{
    if (!ctx || !ctx->header || !table) return QV_ERR_INVALID_PARAM;
    return WriteDiff(ctx, FAT_HDR_UNITS, ctx->header + FAT_HDR_UNITS, table, FAT_UNIT_TABLE_SIZE);
}

QvErrorCode FatFsWriteKeyMap(Ctx* ctx, const u8* map4)
{
    if (!ctx || !ctx->keyArea || !map4) return QV_ERR_INVALID_PARAM;
    return WriteDiff(ctx, FAT_KEYAREA_AT, ctx->keyArea, map4, 4);
}

QvErrorCode FatFsWriteCertList(Ctx* ctx, const u8* list)
{
    if (!ctx || !ctx->certList || !list) return QV_ERR_INVALID_PARAM;
    return WriteDiff(ctx, FAT_CERTLIST_AT, ctx->certList, list, FAT_CERTLIST_SIZE);
}

QvErrorCode FatFsTakeKeyNumber(Ctx* ctx, u32 keyNumber)
{
    if (!ctx || !ctx->keyArea || keyNumber >= FAT_MAX_KEYS) return SLOT_ERR_PARAM;
    u8 map[4];
    std::memcpy(map, ctx->keyArea, 4);
    // Taking a number that is already taken changes nothing and still returns 0, because WriteDiff
    // finds no difference. A caller that needs a free number has to look at the map first.
    SetBit(map, keyNumber, true);
    return FatFsWriteKeyMap(ctx, map);
}

QvErrorCode FatFsFreeKeyNumber(Ctx* ctx, u32 keyNumber)
{
    if (!ctx || !ctx->keyArea || keyNumber >= FAT_MAX_KEYS) return SLOT_ERR_PARAM;
    u8 map[4];
    std::memcpy(map, ctx->keyArea, 4);
    SetBit(map, keyNumber, false);
    return FatFsWriteKeyMap(ctx, map);
}

// ---- the unit store ------------------------------------------------------------------------------------

namespace {

// Entries count from 1. The lowest units in the entry's mask hold the start of the data: with
// 512-byte units, a mask naming units 1, 2 and 4 and a length of 1200, units 1 and 2 carry 1024
// bytes and unit 4 the other 176. A write of length 0 stores the table only.
QvErrorCode FatFsUnitIo(Ctx* ctx, u8* table, u32 entry, u8* buffer, u32 length, bool write)
{
    if (!ctx || !ctx->chain) return SLOT_ERR_NOT_FORMATTED;
    const u32 count = table[0], unitSize = ctx->geo.unitSize, units = ctx->geo.unitCount;
    if (entry == 0 || entry > count || count > 8 || (length && !buffer)) return SLOT_ERR_NO_CERT;
    const u8* e = FatFsUnitEntryAt(table, entry);
    const u32 mask = Le32(e), size = Le32(e + FAT_UNIT_ENTRY_SIZE_AT);
    if (length > size) return SLOT_ERR_NO_CERT;
    // A mask naming units the store does not have is out of range.
    if (units < 32 && (mask >> units) != 0) return SLOT_ERR_NO_CERT;
    BlkFatTokenCacheTag* head = Head(ctx);
    u32 at = 0, done = 0;
    while (done < length) {
        while (at < 32 && !((mask >> at) & 1)) ++at;
        // The mask names fewer units than the length needs.
        if (at >= 32) return SLOT_ERR_NO_CERT;
        const bool cached = (head->unitCached >> at) & 1;
        u32 j = 1;
        while (at + j < 32 && ((mask >> (at + j)) & 1) && (((head->unitCached >> (at + j)) & 1) == cached) &&
               j * unitSize < length - done)
            ++j;
        const u32 k = j * unitSize < length - done ? j * unitSize : length - done;
        u8* cache = ctx->units + at * unitSize;
        // A shift by 32 is undefined in C++, so a run over all units is handled apart. A run of 2
        // units from unit 1 gives 0x6.
        const u32 runMask = (j >= 32 ? ~0u : ((1u << j) - 1)) << at;
        if (write) {
            if (QvErrorCode rc = FatFsSelectCtx(ctx, FAT_FILE_UNITS)) return rc;
            if (QvErrorCode rc = FatCosUpdateBinary(ctx->slot, buffer + done, at * unitSize, k)) return rc;
            std::memcpy(cache, buffer + done, k);
            // Units belong to one entry and are never read past its size, so
            // the tail of a partly written last unit is never served.
            head->unitCached |= runMask;
        } else {
            if (!cached) {
                if (QvErrorCode rc = FatFsSelectCtx(ctx, FAT_FILE_UNITS)) return rc;
                // Reads full units even when less is wanted, since the cache mask marks a unit
                // only as a whole.
                if (QvErrorCode rc = FatCosReadBinary(ctx->slot, at * unitSize, j * unitSize, cache)) return rc;
                head->unitCached |= runMask;
            }
            std::memcpy(buffer + done, cache, k);
        }
        done += k;
        at += j;
    }
    // The table goes last, so an entry does not appear on the card before the data it points to
    // has been written.
    if (write) return FatFsWriteUnitTable(ctx, table);
    return 0;
}

}  // namespace

QvErrorCode FatFsUnitRead(Ctx* ctx, u32 entry, u8* buffer, u32 length)
{
    if (!ctx || !ctx->header) return SLOT_ERR_NOT_FORMATTED;
    u8 table[FAT_UNIT_TABLE_SIZE];
    // A snapshot of the table keeps the mask and the size consistent for the whole read, even if
    // the shared header changes meanwhile.
    std::memcpy(table, ctx->header + FAT_HDR_UNITS, sizeof table);
    return FatFsUnitIo(ctx, table, entry, buffer, length, false);
}

QvErrorCode FatFsUnitWrite(Ctx* ctx, u8* table, u32 entry, const u8* buffer, u32 length)
{
    if (!table) return QV_ERR_INVALID_PARAM;
    return FatFsUnitIo(ctx, table, entry, const_cast<u8*>(buffer), length, true);
}

// ---- another user's changes -------------------------------------------------------------------------

QvErrorCode FatFsCheckFresh(Ctx* ctx)
{
    if (!ctx || !ctx->chain) return SLOT_ERR_NOT_FORMATTED;
    // Each user has an image of their own; what another user's processes did
    // to the token shows first in the allocation bitmap.  An explicit select
    // also puts the select cache right after another user's commands.
    u8 card[255];
    // Clearing the record forces a real select, even if the header file was the last one this
    // image knows of.
    Head(ctx)->selected = 0;
    if (QvErrorCode rc = FatFsSelectCtx(ctx, FAT_FILE_HEADER)) return rc;
    if (QvErrorCode rc = FatCosReadBinary(ctx->slot, FAT_BITMAP_AT, ctx->geo.n, card)) return rc;
    if (std::memcmp(card, ctx->bitmapA, ctx->geo.n) == 0) return 0;
    // The rebuilt image can differ in content and layout, so pointers to entries taken before this
    // call must not be used after it. Create and delete call it before they look anything up.
    if (QvErrorCode rc = FatFsReloadImage(ctx)) return rc;
    FatFsBumpCounters(ctx, 8);  // other processes of this user re-point into the rebuilt image
    Head(ctx)->selected = FAT_FILE_HEADER;
    // The reload may find no file system on the card any more, in which case there is no chain
    // table to work with.
    return ctx->chain ? 0 : SLOT_ERR_NOT_FORMATTED;
}
