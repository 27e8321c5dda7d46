// Card hashing and the files created and listed by name.
#include <cstring>
#include <memory>
#include <new>

#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatFs.h"
#include "drivers/fat/FatMaps.h"
#include "drivers/fat/FatSKey.h"
#include "drivers/fat/FatToken.h"

// ---- hashing on the card ---------------------------------------------------------------------------

QvErrorCode FatTokenHashInit(u32 slot, u32 hashAlg, u32, u32)
{
    u8 card = 0;
    // An algorithm without a card index fails here, before FatCosHashInit is called.
    if (QvErrorCode rc = FatHashIndexToCard(hashAlg, &card)) return rc;
    return FatCosHashInit(slot, card, nullptr, 0);
}

QvErrorCode FatTokenHashUpdate(u32 slot, u32 hashAlg, const u8* data, u32 len, u8* out, u32* outLen)
{
    u8 card = 0;
    if (QvErrorCode rc = FatHashIndexToCard(hashAlg, &card)) return rc;
    // The 0 marks a block that others may follow; FatTokenHashFinal passes 1 in the same place to
    // end the hash.
    return FatCosHashData(slot, card, 0, data, len, out, outLen);
}

QvErrorCode FatTokenHashFinal(u32 slot, u32 hashAlg, const u8* data, u32 len, u8* out, u32* outLen)
{
    u8 card = 0;
    if (QvErrorCode rc = FatHashIndexToCard(hashAlg, &card)) return rc;
    const QvErrorCode rc = FatCosHashData(slot, card, 1, data, len, out, outLen);
    // The card layer's short-buffer code becomes the slot layer's here, while FatTokenHashUpdate
    // passes codes on as they come.
    return rc == QV_APDU_ERR_SMALL ? SLOT_ERR_OUTPUT_SMALL : rc;
}

// ---- files by name ---------------------------------------------------------------------------------

namespace {

constexpr u32 kNameMax = 32;
// Marks region 2 in the file id handed to callers: id 0x0012 becomes 0x80000012 there and stays
// 0x12 for region 1. Card ids have 16 bits, so the flag cannot collide with one.
constexpr u32 kRegion2Bit = 0x80000000u;

QvErrorCode NameOf(const char* name, u32* len)
{
    if (!name) return SLOT_ERR_PARAM;
    // The scan stops after 33 bytes even without a terminator; 32 characters pass, 33 or none are
    // refused.
    const size_t n = strnlen(name, kNameMax + 1);
    if (n == 0 || n > kNameMax) return SLOT_ERR_PARAM;
    *len = static_cast<u32>(n);
    return 0;
}

}  // namespace

// Adds one zero-terminated name to a packed list and advances *used; with names null it only
// counts. "ab" and then "cde" bring *used from 0 to 3 to 7. On an error *used stays as it was.
QvErrorCode FatTokenAppendName(const u8* name, u32 nameLen, char* names, u32 capacity, u32* used)
{
    if (!used) return SLOT_ERR_PARAM;
    if (!name || nameLen == 0 || nameLen > kNameMax) return SLOT_ERR_FS_CHAIN;
    if (names) {
        // The first test keeps the subtraction from wrapping. With capacity 10 and 7 used, a
        // two-byte name and its zero still fit, a three-byte name does not.
        if (*used > capacity || capacity - *used < nameLen + 1) return SLOT_ERR_LIST_FULL;
        std::memcpy(names + *used, name, nameLen);
        names[*used + nameLen] = 0;
    }
    *used += nameLen + 1;
    return 0;
}

QvErrorCode FatTokenFileCreateViaName(u32 slot, const char* name, u32 size, u32 region, u32* fileId)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    if (region != 1 && region != 2) return SLOT_ERR_PARAM;
    u32 nameLen = 0;
    if (QvErrorCode rc = NameOf(name, &nameLen)) return rc;
    if (!fileId) return SLOT_ERR_PARAM;
    const u8* n = reinterpret_cast<const u8*>(name);
    if (QvErrorCode rc = FatFsSelectCtx(ctx, region == 1 ? FAT_FILE_HEADER : FAT_FILE_DATA)) return rc;
    QvErrorCode scan = 0;
    if (FatFsFindInRegion(ctx, 0, region, n, nameLen, &scan)) return SLOT_ERR_FILE_EXISTS;
    // A null result alone does not prove the name is free: the search may have failed. Going on
    // here could create a second file of the same name.
    if (scan) return scan;
    u16 id = 0;
    if (QvErrorCode rc = FatFsNewFileId(ctx, region, &id)) return rc;
    if (QvErrorCode rc = FatFsCreate(ctx, id, size, region, n, nameLen)) return rc;
    *fileId = id | (region == 2 ? kRegion2Bit : 0);
    return 0;
}

QvErrorCode FatTokenFileCreateViaNameEx(u32 slot, u8 app, const char* name, u32 size, u32 readRights,
                                        u32 writeRights, u32* fileId)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    const bool open = readRights == 0xFF && writeRights == 0xFF;
    // 0xFF contains both tested bits, so the pair 0xFF/0xFF needs its own exception to land in
    // region 1. Rights 0xFF/0x10 give region 2, and 0x02/0x00 give region 1.
    const bool guarded = ((readRights | writeRights) & 0x11) != 0;
    return FatTokenFileCreateViaName(slot, name, size, guarded && !open ? 2 : 1, fileId);
}

QvErrorCode FatTokenFileEnumName(u32 slot, u8 app, char* names, u32* len)
{
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    if (!len) return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    std::unique_ptr<FatFsItem[]> items(new (std::nothrow) FatFsItem[FAT_LIST_MAX]);
    if (!items) return QV_ERR_NO_MEMORY;
    const u32 capacity = names ? *len : 0;
    u32 used = 0;
    for (u32 region = 1; region <= 2; ++region) {
        // The count goes in as room and comes back as the number found, so it is set again for
        // each region.
        u32 n = FAT_LIST_MAX;
        if (QvErrorCode rc = FatFsListEntries(ctx, region, 0, items.get(), &n)) return rc;
        for (u32 i = 0; i < n; ++i) {
            FatFsItem it;
            std::memcpy(&it, &items[i], sizeof it);
            if (it.nameLen == 0) continue;  // a file without a name
            if (QvErrorCode rc = FatTokenAppendName(it.name, it.nameLen, names, capacity, &used)) return rc;
        }
    }
    *len = used;
    return 0;
}
