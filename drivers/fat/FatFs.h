// The file system the driver keeps in three card files: a header file with
// the allocation bitmaps, the cluster chain table and region 1, a data file
// with region 2, and a unit store.  It works on the shared token image and
// reaches the card only through select, READ BINARY and UPDATE BINARY.
#pragma once
#include <cstddef>

#include "common/QvErrors.h"
#include "drivers/fat/FatImage.h"

// FatFsDirEntry: the head of every file, at the start of its first cluster
// (little-endian); the name follows it, then the file's data, in the chain.
#pragma pack(push, 1)
struct FatFsDirEntry {
    u32 region;        // 1 or 2
    u32 size;          // fixed when the file is created
    u16 id;
    u32 firstCluster;
    u8 mark;           // FAT_DIR_MARK
    u8 nameLen;        // 0 for files known by id only
    u8 zero;
};
#pragma pack(pop)
static_assert(sizeof(FatFsDirEntry) == 17 && offsetof(FatFsDirEntry, size) == 4 && offsetof(FatFsDirEntry, id) == 8 &&
                  offsetof(FatFsDirEntry, firstCluster) == 10 && offsetof(FatFsDirEntry, mark) == 14 &&
                  offsetof(FatFsDirEntry, nameLen) == 15,
              "FatFsDirEntry layout");
constexpr u32 FAT_DIR_ENTRY = sizeof(FatFsDirEntry);  // directory entry bytes before the name
constexpr u32 FAT_DIR_SIZE_AT = offsetof(FatFsDirEntry, size), FAT_DIR_ID_AT = offsetof(FatFsDirEntry, id),
              FAT_DIR_FIRST_AT = offsetof(FatFsDirEntry, firstCluster), FAT_DIR_MARK_AT = offsetof(FatFsDirEntry, mark),
              FAT_DIR_NAMELEN_AT = offsetof(FatFsDirEntry, nameLen);
constexpr u8 FAT_DIR_MARK = 0x5A;
constexpr u16 FAT_CHAIN_END = 0x3FFF;
constexpr u16 FAT_CHAIN_FIRST = 0x8000;
constexpr u32 FAT_LIST_MAX = 512;

#pragma pack(push, 1)
struct FatFsItem {
    u32 cluster;
    u16 id;
    u8 nameLen;
    const u8* name;  // inside the image's cluster copy
};
#pragma pack(pop)
static_assert(sizeof(FatFsItem) == 15, "an enumeration item is 15 bytes");

// Selects a card file through the image's select cache (when the slot has
// a bound image; else always sent).
QvErrorCode FatFsSelect(u32 slot, u16 id);
QvErrorCode FatFsSelectCtx(BlkFatTokenCtxTag* ctx, u16 id);

// flags bit 0 region 1, bit 1 region 2; name (nameLen > 0) or id.
QvErrorCode FatFsFind(BlkFatTokenCtxTag* ctx, u16 id, const u8* name, u32 nameLen, u32 flags, const u8** entry);
const u8* FatFsFindInRegion(BlkFatTokenCtxTag* ctx, u16 id, u32 region, const u8* name, u32 nameLen,
                            QvErrorCode* scanRc = nullptr);
QvErrorCode FatFsCreate(BlkFatTokenCtxTag* ctx, u16 id, u32 size, u32 region, const u8* name, u32 nameLen);
QvErrorCode FatFsDelete(BlkFatTokenCtxTag* ctx, u16 id, u32 region);
QvErrorCode FatFsFileRead(BlkFatTokenCtxTag* ctx, u32 offset, u32 length, u8* buffer);
QvErrorCode FatFsFileWrite(BlkFatTokenCtxTag* ctx, u32 offset, u32 length, const u8* buffer);
QvErrorCode FatFsEnumRegion(BlkFatTokenCtxTag* ctx, u32 region, FatFsItem* items, u32* count);
QvErrorCode FatFsListEntries(BlkFatTokenCtxTag* ctx, u32 region, u32 kind, FatFsItem* items, u32* count);
QvErrorCode FatFsListIds(BlkFatTokenCtxTag* ctx, u32 region, u32 kind, u32* ids, u32* count);
QvErrorCode FatFsNewFileId(BlkFatTokenCtxTag* ctx, u32 region, u16* id);
QvErrorCode FatFsFreeBytes(BlkFatTokenCtxTag* ctx, u32* free1, u32* free2);
QvErrorCode FatFsUnitRead(BlkFatTokenCtxTag* ctx, u32 entry, u8* buffer, u32 length);
QvErrorCode FatFsUnitWrite(BlkFatTokenCtxTag* ctx, u8* table /* 72 */, u32 entry, const u8* buffer, u32 length);
QvErrorCode FatFsWriteUnitTable(BlkFatTokenCtxTag* ctx, const u8* table);
QvErrorCode FatFsWriteKeyMap(BlkFatTokenCtxTag* ctx, const u8* map4);
// Stores the 128-byte certificate-information list, only its changed bytes.
constexpr u32 FAT_CERTLIST_SIZE = 128;
QvErrorCode FatFsWriteCertList(BlkFatTokenCtxTag* ctx, const u8* list);
QvErrorCode FatFsTakeKeyNumber(BlkFatTokenCtxTag* ctx, u32 keyNumber);
QvErrorCode FatFsFreeKeyNumber(BlkFatTokenCtxTag* ctx, u32 keyNumber);
QvErrorCode FatFsWriteBitmaps(BlkFatTokenCtxTag* ctx, const u8* newBitmap);
// Equal leading bytes; *length becomes the span from the first to the last
// differing byte (0 when equal).
u32 FatFsDiffRange(const u8* fresh, const u8* held, u32* length);
// Re-reads bitmap A from the card and, when it differs from the image (the
// token was changed by a user whose image this is not), rebuilds the image.
QvErrorCode FatFsCheckFresh(BlkFatTokenCtxTag* ctx);
