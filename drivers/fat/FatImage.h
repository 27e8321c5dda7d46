// The FAT driver's per-device context (device attribute 257, this process
// only) and the shared token image (named shared memory, every process of
// the user): a mirror of the card's file system that all processes read and
// write under the slot's cross-process device mutex.  Another process wrote
// the image, so its offsets are checked against the block before use.
#pragma once
#include <cstddef>

#include "common/QvShareMem.h"
#include "common/QvTypes.h"

// ---- the card's header file ------------------------------------------------------------------
constexpr u16 FAT_FILE_HEADER = 0x1C4D;
constexpr u16 FAT_FILE_DATA = 0x1000;
constexpr u16 FAT_FILE_UNITS = 0x5555;
// The records of the header file (little-endian; the driver reads and
// writes them byte by byte, so they only fix where each field lies).
#pragma pack(push, 1)
// FatFsUnitTable: the unit store's entries.  Entry e (1-based) holds the
// units whose bits its mask sets, in ascending order, unit u at u x unit
// size of the unit store; a size of 0 marks a free entry.
struct FatFsUnitEntry {
    u32 units;
    u32 size;
};
struct FatFsUnitTable {
    u8 entries;     // at most 8
    u8 unitCount;   // at most 32
    u16 unitSize;
    u32 usedUnits;  // bit u: unit u belongs to an entry
    FatFsUnitEntry entry[8];
};
// FatFsHeader: the first 225 bytes of the header file.  Token
// initialisation writes the bytes the file system does not read.
struct FatFsHeader {
    u8 init0[57];
    u8 keyCount;        // key numbers (the key map's and the public-key cache's capacity)
    u8 bitmapBytes;     // N: one allocation bitmap
    u16 chainBytes;     // A: the chain table
    u32 region1Bytes;   // R1
    u32 region2Bytes;   // R2
    u16 clusterSize;    // a power of two, at most 256
    u8 init71[80];
    u16 magic;          // FAT_MAGIC once formatted
    FatFsUnitTable units;
};
#pragma pack(pop)
static_assert(sizeof(FatFsUnitTable) == 72 && offsetof(FatFsUnitTable, unitSize) == 2 &&
                  offsetof(FatFsUnitTable, usedUnits) == 4 && offsetof(FatFsUnitTable, entry) == 8,
              "FatFsUnitTable layout");
static_assert(sizeof(FatFsHeader) == 225 && offsetof(FatFsHeader, keyCount) == 57 &&
                  offsetof(FatFsHeader, bitmapBytes) == 58 && offsetof(FatFsHeader, chainBytes) == 59 &&
                  offsetof(FatFsHeader, region1Bytes) == 61 && offsetof(FatFsHeader, region2Bytes) == 65 &&
                  offsetof(FatFsHeader, clusterSize) == 69 && offsetof(FatFsHeader, magic) == 151 &&
                  offsetof(FatFsHeader, units) == 153,
              "FatFsHeader layout");
constexpr u32 FAT_HEADER_SIZE = sizeof(FatFsHeader);
constexpr u32 FAT_CERTLIST_AT = FAT_HEADER_SIZE;  // 128 bytes
constexpr u32 FAT_KEYAREA_AT = 353;               // 128 bytes, the key map in its first 4
constexpr u32 FAT_BITMAP_AT = 481;
constexpr u32 FAT_HDR_KEYCOUNT = offsetof(FatFsHeader, keyCount), FAT_HDR_N = offsetof(FatFsHeader, bitmapBytes),
              FAT_HDR_A = offsetof(FatFsHeader, chainBytes), FAT_HDR_R1 = offsetof(FatFsHeader, region1Bytes),
              FAT_HDR_R2 = offsetof(FatFsHeader, region2Bytes), FAT_HDR_CLUSTER = offsetof(FatFsHeader, clusterSize),
              FAT_HDR_MAGIC = offsetof(FatFsHeader, magic), FAT_HDR_UNITS = offsetof(FatFsHeader, units);
constexpr u16 FAT_MAGIC = 0x55AA;
constexpr u32 FAT_UNIT_TABLE_SIZE = sizeof(FatFsUnitTable);
// Fields of the unit table, from its start.
constexpr u32 FAT_UNITS_COUNT_AT = offsetof(FatFsUnitTable, unitCount), FAT_UNITS_SIZE_AT = offsetof(FatFsUnitTable, unitSize),
              FAT_UNITS_USED_AT = offsetof(FatFsUnitTable, usedUnits), FAT_UNITS_ENTRY_AT = offsetof(FatFsUnitTable, entry);
constexpr u32 FAT_UNIT_ENTRY_SIZE_AT = offsetof(FatFsUnitEntry, size);
// Entry e (1-based, at most 8) of a 72-byte unit table.
inline u8* FatFsUnitEntryAt(u8* table, u32 e) { return table + FAT_UNITS_ENTRY_AT + sizeof(FatFsUnitEntry) * (e - 1); }
constexpr u32 FAT_MAX_CLUSTERS = 1200;
constexpr u32 FAT_MAX_CLUSTER_SIZE = 256;
constexpr u32 FAT_MIN_CLUSTER_SIZE = 32;  // a directory entry and a short name fit one cluster
constexpr u32 FAT_MAX_KEYS = 32;          // the key map has 32 bits
constexpr u32 FAT_MIN_PUBKEYS = 16;
constexpr u32 FAT_PUBKEY_RECORD = 2828;   // sizeof(BlkAsymKeyTag)
// An unformatted token's image is sized from the card capacity; larger
// capacities than this are refused rather than mapped.
constexpr u32 FAT_MAX_CAPACITY = 4u << 20;
// The largest image a header the driver accepts can describe: the header
// file (header, lists, bitmaps, chain table and region 1) and region 2 and
// the unit store each within the 64 KiB a card file addresses, and the
// public-key cache for every key number.  An unformatted token's image is
// never smaller, so whatever format the card makes fits the block at once
// (the block is shared by every process and cannot grow under them).
constexpr u32 FAT_IMAGE_HEAD_SIZE = 1304;
constexpr u32 FAT_MAX_IMAGE_SIZE = FAT_IMAGE_HEAD_SIZE + 3 * 0x10000 + FAT_MAX_KEYS * FAT_PUBKEY_RECORD;

// What the header describes, checked (FatFsCheckHeader).
struct BlkFatGeometryTag {
    u32 formatted;
    u32 keyCount;     // header byte 57
    u32 pubKeyCount;  // max(16, keyCount)
    u32 n, a, r1, r2, cluster;
    u32 c1, c2;
    u32 unitEntries, unitCount, unitSize;
    // Offsets in the image.
    u32 offHeader, offBitmapA, offBitmapB, offChain, offRegion1, offRegion2, offUnits, offPubKeys;
    u32 imageSize;
};

// ---- the shared image's head ------------------------------------------------------------------
#pragma pack(push, 1)
struct BlkFatTokenCacheTag {
    u32 size;
    u32 tokenType;
    u32 flags;  // bit 0 formatted, bit 1 card kind 4
    u32 slot;
    u64 stamp;
    u64 pid;
    // Count of changes to the token's files and keys by any process (event
    // SLOT_EVENT_OBJECTS_CHANGED); caches of the token's objects are keyed
    // on it.  Kept across a rebuild.
    u32 objectChanges;
    // Count of changes to the card's login state, apart from the objects
    // (event SLOT_EVENT_LOGINS_CHANGED).  Kept across a rebuild.
    u32 loginChanges;
    u32 counters[6];  // event bits 0x10, 8, 0x20, 0x200, 0x400, total
    u32 pinInfo[3];
    u8 cachedPin[72];
    u32 offHeader, offBitmapA, offBitmapB, offChain, offRegion1, offRegion2, offUnits, offPubKeys;
    u32 c1, c2;
    u32 current;  // first cluster + 1, 0 none
    u16 selected;
    u32 cacheFlags;
    u32 unitCached;
    u8 tokenInfo[56];
    u8 cntTable[8 * 112];
    u8 clusterCached[150];
};
#pragma pack(pop)
static_assert(sizeof(BlkFatTokenCacheTag) == FAT_IMAGE_HEAD_SIZE, "the image head is 1304 bytes");
static_assert(offsetof(BlkFatTokenCacheTag, objectChanges) == 32 && offsetof(BlkFatTokenCacheTag, loginChanges) == 36 &&
                  offsetof(BlkFatTokenCacheTag, counters) == 40 && offsetof(BlkFatTokenCacheTag, cachedPin) == 76 &&
                  offsetof(BlkFatTokenCacheTag, offHeader) == 148 && offsetof(BlkFatTokenCacheTag, c1) == 180 &&
                  offsetof(BlkFatTokenCacheTag, current) == 188 && offsetof(BlkFatTokenCacheTag, selected) == 192 &&
                  offsetof(BlkFatTokenCacheTag, cacheFlags) == 194 && offsetof(BlkFatTokenCacheTag, unitCached) == 198 &&
                  offsetof(BlkFatTokenCacheTag, tokenInfo) == 202 && offsetof(BlkFatTokenCacheTag, cntTable) == 258 &&
                  offsetof(BlkFatTokenCacheTag, clusterCached) == 1154,
              "BlkFatTokenCacheTag layout");
constexpr u32 FAT_IMAGE_HEAD = sizeof(BlkFatTokenCacheTag);
constexpr u32 FAT_IMAGE_FLAG_FORMATTED = 1;
constexpr u32 FAT_IMAGE_FLAG_KIND4 = 2;
// Counter indexes by event bit.
constexpr u32 FAT_EVENT_BITS[5] = {0x10, 0x8, 0x20, 0x200, 0x400};
constexpr u32 FAT_COUNTER_TOTAL = 5;

// ---- the per-device context ------------------------------------------------------------------
#pragma pack(push, 1)
struct BlkFatTokenCtxTag {
    u32 reserved0;
    u32 slot;
    u32 customerTag;
    QvShareMemHandle shm;
    u32 counters[6];
    u8 cosInfo[28];
    u16 cosVersion;
    u8 serial[32];
    u32 serialLen;
    u8 deviceId[64];
    u32 deviceIdLen;
    u8 lastChallenge[32];  // GenRand's first bytes, kept for a later proof
    u32 lastChallengeLen;
    u32 featureBit7;
    u8 cachedPin[72];
    u32 drvParam9;
    u32 deviceByte5;
    // Image pointers: base, header copy, certificate list, key area, bitmaps,
    // chain table, regions, unit cache, public-key cache.
    u8* image;
    u8* header;
    u8* certList;
    u8* keyArea;
    u8* bitmapA;
    u8* bitmapB;
    u8* chain;
    u8* region1;
    u8* region2;
    u8* units;
    u8* pubKeys;
    BlkFatGeometryTag geo;  // the checked geometry the pointers were bound from
    u8 reserved2[4416 - sizeof(BlkFatGeometryTag)];
    u8 sessionKeys[16 * 304];
};
#pragma pack(pop)
static_assert(sizeof(BlkFatTokenCtxTag) == 9666, "the FAT driver context is 9666 bytes");
static_assert(offsetof(BlkFatTokenCtxTag, image) == 298, "BlkFatTokenCtxTag layout");

inline BlkFatTokenCacheTag* FatImageHead(BlkFatTokenCtxTag* ctx)
{
    return reinterpret_cast<BlkFatTokenCacheTag*>(ctx->image);
}

// ---- interfaces ------------------------------------------------------------------------------
// The geometry a 225-byte header describes, or FAT_ERR_BAD_HEADER when it
// breaks a limit the driver relies on.  capacity sizes an unformatted image.
QvErrorCode FatFsCheckHeader(const u8* header, u32 capacity, BlkFatGeometryTag* geo);

QvErrorCode FatTokenCtxOpen(u32 slot);
QvErrorCode FatTokenCtxClose(u32 slot);
QvErrorCode FatTokenGetCtx(u32 slot, BlkFatTokenCtxTag** out);
QvErrorCode FatTokenGetFsCtx(u32 slot, BlkFatTokenCtxTag** out);
// Reads the header; header 225 bytes, head zeroed and filled.
QvErrorCode FatFsLoadHeader(u32 slot, u8* header, BlkFatTokenCacheTag* head, BlkFatGeometryTag* geo);
// Reads the fixed part after the header into the image and binds ctx.
QvErrorCode FatFsLoadImage(BlkFatTokenCtxTag* ctx, const u8* header, const BlkFatTokenCacheTag* head,
                           const BlkFatGeometryTag* geo);
// Re-points ctx into the image from the image's own header copy, checked
// against the block.  FAT_ERR_BAD_HEADER when the image is out of shape.
QvErrorCode FatFsRebindImage(BlkFatTokenCtxTag* ctx);
// Rebuilds the image from the card, keeping size word, stamp, counters and
// the shared cached PIN (token re-initialised, or changed under another user).
QvErrorCode FatFsReloadImage(BlkFatTokenCtxTag* ctx);
void FatTokenStampCache(BlkFatTokenCacheTag* head);
// The public-key cache of the image: record k - 1 for key number k.  The
// cache flags word has 16 bits for it, so key numbers past 16 are never
// cached (Get answers SLOT_ERR_NO_CACHE, Put keeps nothing and succeeds).
constexpr u32 FAT_PUBKEY_CACHE_FLAGS = 16;
QvErrorCode FatImageGetPubKey(BlkFatTokenCtxTag* ctx, u32 keyNumber, u8* record /* FAT_PUBKEY_RECORD */);
QvErrorCode FatImagePutPubKey(BlkFatTokenCtxTag* ctx, u32 keyNumber, const u8* record);
void FatImageDropPubKey(BlkFatTokenCtxTag* ctx, u32 keyNumber);
void FatFsBumpCounters(BlkFatTokenCtxTag* ctx, u32 bits);
QvErrorCode FatTokenSetupPolicy(BlkFatTokenCtxTag* ctx, u32 mode, const u8* record /* 128 */);
