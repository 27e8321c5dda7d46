// User files and stored objects of a FAT token.  A file handle is the file
// id with bit 31 for region 2 (the private area); an object handle is the
// object's file id, whose range says the object's type and region.
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "common/QvCommon.h"
#include "drivers/fat/FatCnt.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatFs.h"
#include "drivers/fat/FatToken.h"
#include "slot/SlotObject.h"

namespace {

using Ctx = BlkFatTokenCtxTag;

// Bit 31 of a file handle. The file id fills the low 16 bits and bits 16 to 30 stay zero, so id
// 0x3001 is handle 0x3001 in region 1 and 0x80003001 in region 2.
constexpr u32 kRegion2Bit = 0x80000000u;
constexpr u32 kBankTag = 0x5A51424B;
// Stands for "accept whatever type the handle has". It cannot be 0, because 0 is an object type of
// its own (ids 0x2300 to 0x23FF).
constexpr u32 kAnyType = 0xFFFFFFFFu;
constexpr u32 kObjectIds = 1;  // listing class: ids 0x2000..0x25FF
constexpr u32 kUserFiles = 0;  // listing class: user files

// Put together byte by byte, so a directory entry may lie at an odd address and the host's byte
// order does not matter.
u32 Le16(const u8* p) { return p[0] | (static_cast<u32>(p[1]) << 8); }
u32 Le32(const u8* p) { return Le16(p) | (Le16(p + 2) << 16); }

// The id ranges leave out 0x2000 to 0x2FFF and 0x5000 to 0x7FFF, where the object ids lie. A file
// handle therefore cannot reach a stored object, and objects keep to their own functions. Id 0 is
// refused as well.
bool UserFileId(Ctx* ctx, u32 id)
{
    if ((id >= 0x0001 && id <= 0x1FFF) || (id >= 0x3000 && id <= 0x4FFF) || (id >= 0x8000 && id <= 0xEFFF)) return true;
    // The token information and container table files are admitted only when both the customer tag
    // and the COS version match. Since such a token lets callers write them, FatTokenFileWrite has
    // to drop the cached copies of both.
    return (id == FAT_FILE_TOKEN_INFO || id == FAT_FILE_CNT_TABLE) && ctx->customerTag == kBankTag &&
           ctx->cosVersion == 1;
}

// The reverse of FatFileHandleParse: what this builds, the parser takes apart again.
u32 HandleOf(u32 id, u32 region) { return region == 2 ? id | kRegion2Bit : id; }

// The context of a formatted token, after the application check.
QvErrorCode FsCtx(u32 slot, u32 app, Ctx** ctx)
{
    // The application number is checked before the context is fetched, so a wrong number fails
    // without touching the token.
    if (QvErrorCode rc = FatTokenCheckApp(app)) return rc;
    return FatTokenGetFsCtx(slot, ctx);
}

// Parses a file handle and makes its file the current one.
QvErrorCode FindFile(Ctx* ctx, u32 handle, u16* id, u32* region, const u8** entry)
{
    if (QvErrorCode rc = FatFileHandleParse(ctx, handle, id, region)) return rc;
    // The later read, write and delete calls rely on this lookup: FatFsFileRead and FatFsFileWrite
    // name no file and act on the one found here. Only the region in the handle is searched; there
    // is no second try in the other one.
    return FatFsFind(ctx, *id, nullptr, 0, *region, entry);
}

// The container record field an object of a container stands for.
struct Bound {
    // Type is 1 certificate, 2 public key, 3 private key; container counts from 1; usage is 1 or 2
    // and picks the key record and lengths. FatObjectHandleContainer fills all three from a
    // handle.
    u32 type = 0, container = 0, usage = 0;
};

// Records in the container table that an object now has this length; 0 means it is gone.
// FatTokenObjectList goes by these lengths, so a write or delete that skipped this step would
// leave the listing wrong.
QvErrorCode MarkObject(Ctx* ctx, const Bound& b, u32 length)
{
    BlkFatCntRecTag r;
    u32 index = 0;
    // Found by number, without a name. The lookup fills a local copy of the record and gives the
    // table index that the write back needs.
    if (QvErrorCode rc = FatTokenGetContainer(ctx->slot, nullptr, &r, b.container, &index)) return rc;
    BlkFatKeyRecTag& ks = FatCntKey(r, b.usage);
    BlkFatObjLensTag& lens = FatCntLens(r, b.usage);
    // Both pointers lead into the local copy r, so nothing reaches the token until the record is
    // written back. Types other than 1 and 2 fall to the private key fields.
    u8* presence = b.type == 1 ? &ks.cert : b.type == 2 ? &ks.pub : &ks.pri;
    u32* len = b.type == 1 ? &lens.cert : b.type == 2 ? &lens.pub : &lens.pri;
    *len = length;
    // Only the bit of value 2 is touched and the others keep their state: a presence byte of 1
    // becomes 3 with a length, and 1 again with length 0.
    if (length) *presence |= 2;
    else *presence &= ~2u;
    return FatTokenWriteContainer(ctx, index, &r);
}

}  // namespace

// ---- handles ----------------------------------------------------------------------------------------------

QvErrorCode FatFileHandleParse(Ctx* ctx, u32 handle, u16* id, u32* region)
{
    // All outputs are required here, unlike in FatObjectHandleParse, where each one but the
    // context may be left out.
    if (!ctx || !id || !region) return QV_ERR_INVALID_PARAM;
    const u32 v = handle & 0xFFFF;
    // Bits 16 to 30 must be clear, otherwise several handles would mean the same file: 0x00013001
    // is refused although its low half, 0x3001, is a valid id. The outputs are written only after
    // this check.
    if ((handle & 0x7FFF0000u) || !UserFileId(ctx, v)) return SLOT_ERR_RANGE;
    *id = static_cast<u16>(v);
    *region = (handle & kRegion2Bit) ? 2 : 1;
    return 0;
}

// Works out type and region from the id range alone, then checks container objects against the
// token. Handle 0x6103 gives type 3, region 1, usage 1 and container index 3, and passes if the
// token has more than three containers.
QvErrorCode FatObjectHandleParse(u32 expectedType, Ctx* ctx, u32 handle, u16* id, u32* region, u32* type)
{
    if (!ctx) return QV_ERR_INVALID_PARAM;
    // An object handle carries no region bit. A region 2 file handle such as 0x80003001 therefore
    // ends here.
    if (handle > 0xFFFF) return SLOT_ERR_PARAM;
    u32 t = 0, g = 1;
    // Ids 0x2000 to 0x21FF and 0x2500 to 0x25FF belong to the listing class of objects but have no
    // type here, so they end in SLOT_ERR_PARAM.
    if (handle >= 0x2400 && handle <= 0x24FF) t = 0x8000, g = 2;
    else if (handle >= 0x2200 && handle <= 0x22FF) t = 4, g = 2;
    else if (handle >= 0x2300 && handle <= 0x23FF) t = 0, g = 1;
    else if ((handle >> 12) == 5) t = 2;
    else if ((handle >> 12) == 6) t = 3;
    else if ((handle >> 12) == 7) t = 1;
    else return SLOT_ERR_PARAM;
    if (t >= 1 && t <= 3) {
        const u32 usage = (handle >> 8) & 0xF;
        // The container count is read from the cached token information, which has to be loaded
        // first. Only types 1 to 3 need it.
        if (QvErrorCode rc = FatTokenLoadInfoFile(ctx)) return rc;
        const u32 count = FatImageHead(ctx)->tokenInfo[FAT_TOKEN_INFO_CNT_COUNT];
        // The low byte is an index from 0, so with a count of 4 handle 0x7103 is the last one
        // valid for usage 1 and 0x7104 gives SLOT_ERR_RANGE.
        if ((usage != 1 && usage != 2) || (handle & 0xFF) >= count) return SLOT_ERR_RANGE;
    }
    // Compared after the range check: a container handle beyond the count gives SLOT_ERR_RANGE
    // whatever type was expected.
    if (expectedType != kAnyType && expectedType != t) return SLOT_ERR_PARAM;
    if (id) *id = static_cast<u16>(handle);
    if (region) *region = g;
    if (type) *type = t;
    return 0;
}

// Answers 1 or 0, not an error code: 1 if the handle belongs to a container object. It works on
// the number alone and does not compare it with the container count; write and delete have
// FatObjectHandleParse do that first.
u32 FatObjectHandleContainer(Ctx*, u32 handle, u32* type, u32* container, u32* usage)
{
    u32 t = 0;
    if (handle >= 0x5000 && handle <= 0x52FF) t = 2;
    else if (handle >= 0x6000 && handle <= 0x62FF) t = 3;
    else if (handle >= 0x7000 && handle <= 0x72FF) t = 1;
    else return 0;
    if (type) *type = t;
    // Container numbers start at 1 while the handle's low byte starts at 0: 0x7203 is the
    // certificate of usage 2 in container 4.
    if (container) *container = (handle & 0xFF) + 1;
    if (usage) *usage = (handle >> 8) & 0xF;
    return 1;
}

// ---- files -------------------------------------------------------------------------------------------------

QvErrorCode FatTokenSelectFile(u32 slot, u16 id) { return FatFsSelect(slot, id); }

QvErrorCode FatTokenSelectFile2(u32 slot, u16 id) { return FatTokenSelectFile(slot, id); }
static_assert(std::is_same_v<decltype(&FatTokenSelectFile2), PFN_TokenSelectFile>,
              "the second entry fits the table's select slot");

// Takes the region, size and id from the first ten bytes of the record, at offsets 0, 4 and 8.
// FatTokenFileGetAttr gives back the same layout.
QvErrorCode FatTokenFileCreate(u32 slot, const void* record, u32)
{
    if (!record) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    u32 region = 0, size = 0;
    u16 id = 0;
    std::memcpy(&region, record, 4);
    std::memcpy(&size, static_cast<const u8*>(record) + 4, 4);
    std::memcpy(&id, static_cast<const u8*>(record) + 8, 2);
    if (!UserFileId(ctx, id) || (region != 1 && region != 2)) return SLOT_ERR_PARAM;
    return FatFsCreate(ctx, id, size, region, nullptr, 0);
}

QvErrorCode FatTokenFileDelete(u32 slot, u8 app, u32 handle)
{
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FsCtx(slot, app, &ctx)) return rc;
    u16 id = 0;
    u32 region = 0;
    // The lookup comes first, so a missing file is reported before anything is deleted. The region
    // comes from the handle, and a file of the same id in the other region stays.
    if (QvErrorCode rc = FindFile(ctx, handle, &id, &region, nullptr)) return rc;
    return FatFsDelete(ctx, id, region);
}

// Looks in region 1 first and then in region 2, so an id present in both gives the region 1
// handle. Id 0x3001 found only in region 2 gives 0x80003001.
QvErrorCode FatTokenFileFind(u32 slot, u16 id, u32* handle)
{
    if (!handle) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    if (!UserFileId(ctx, id)) return SLOT_ERR_PARAM;
    const QvErrorCode rc = FatFsFind(ctx, id, nullptr, 0, 1, nullptr);
    // Only a missing file leads on to region 2; another error from region 1 is returned as it is.
    if (rc == SLOT_ERR_MISSING) {
        if (QvErrorCode rc2 = FatFsFind(ctx, id, nullptr, 0, 2, nullptr)) return rc2;
        *handle = HandleOf(id, 2);
        return 0;
    }
    *handle = id;
    return rc;
}

QvErrorCode FatTokenFileFindEx(u32 slot, u8 app, const char* name, u32* handle)
{
    if (!name || !handle) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FsCtx(slot, app, &ctx)) return rc;
    // The scan stops at 240 bytes, so a name without a terminator is not read further. A result of
    // 240 means no end was found, and 239 is the longest name accepted.
    const u32 len = static_cast<u32>(strnlen(name, 240));
    if (len == 0 || len > 239) return SLOT_ERR_PARAM;
    const u8* entry = nullptr;
    u32 region = 1;
    // Id 0 is no user file, so the lookup goes by the name; the real id is then taken from the
    // directory entry.
    QvErrorCode rc = FatFsFind(ctx, 0, reinterpret_cast<const u8*>(name), len, 1, &entry);
    if (rc == SLOT_ERR_MISSING) {
        region = 2;
        rc = FatFsFind(ctx, 0, reinterpret_cast<const u8*>(name), len, 2, &entry);
    }
    if (rc) return rc;
    const u32 id = Le16(entry + FAT_DIR_ID_AT);
    // A name can belong to a file outside the user ranges. Its handle is withheld, since
    // FatFileHandleParse would refuse it anyway.
    if (!UserFileId(ctx, id)) {
        *handle = 0;
        return SLOT_ERR_PARAM;
    }
    *handle = HandleOf(id, region);
    return 0;
}

QvErrorCode FatTokenFileGetAttr(u32 slot, u32 handle, u8* record)
{
    if (!record) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    u16 id = 0;
    u32 region = 0;
    const u8* e = nullptr;
    if (QvErrorCode rc = FindFile(ctx, handle, &id, &region, &e)) return rc;
    // The region is taken from the entry's first word, and a value other than 2 is reported as 1.
    const u32 r = Le32(e) == 2 ? 2 : 1, size = Le32(e + FAT_DIR_SIZE_AT);
    std::memcpy(record, &r, 4);
    std::memcpy(record + 4, &size, 4);
    std::memcpy(record + 8, &id, 2);
    return 0;
}

QvErrorCode FatTokenFileGetAttrEx(u32 slot, u8 app, u32 handle, u8* record)
{
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FsCtx(slot, app, &ctx)) return rc;
    u16 id = 0;
    u32 region = 0;
    const u8* e = nullptr;
    if (QvErrorCode rc = FindFile(ctx, handle, &id, &region, &e)) return rc;
    const u32 nameLen = e[FAT_DIR_NAMELEN_AT];
    // The size starts at offset 36, so a name of at most 32 bytes leaves zero bytes behind it and
    // cannot run into the size.
    if (nameLen > 32) return QV_ERR_BUFFER_TOO_SMALL;
    // Without a record the call still tells whether the file exists and its name fits.
    if (!record) return 0;
    u8 attrs[QV_TOKEN_FILEATTR_SIZE] = {};
    std::memcpy(attrs, e + FAT_DIR_ENTRY, nameLen);
    // The rights follow from the handle's region, not from the entry, and the same value fills
    // both words.
    const u32 size = Le32(e + FAT_DIR_SIZE_AT), rights = region == 2 ? 0x11 : 0xFF;
    std::memcpy(attrs + 36, &size, 4);
    std::memcpy(attrs + 40, &rights, 4);
    std::memcpy(attrs + 44, &rights, 4);
    std::memcpy(record, attrs, sizeof attrs);
    return 0;
}

QvErrorCode FatTokenFileRead(u32 slot, u8 app, u32 handle, u8* buffer, u32 offset, u32 length)
{
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FsCtx(slot, app, &ctx)) return rc;
    u16 id = 0;
    u32 region = 0;
    if (QvErrorCode rc = FindFile(ctx, handle, &id, &region, nullptr)) return rc;
    // Reads from the file FindFile has just made current, so no other file may be selected between
    // the two calls.
    return FatFsFileRead(ctx, offset, length, buffer);
}

QvErrorCode FatTokenFileWrite(u32 slot, u8 app, u32 handle, const u8* data, u32 offset, u32 length)
{
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FsCtx(slot, app, &ctx)) return rc;
    u16 id = 0;
    u32 region = 0;
    if (QvErrorCode rc = FindFile(ctx, handle, &id, &region, nullptr)) return rc;
    // The result is kept rather than returned at once, because a write that failed midway may
    // already have changed the file and the cached copies below must go in that case too.
    const QvErrorCode rc = FatFsFileWrite(ctx, offset, length, data);
    // Without this, code such as FatObjectHandleParse would go on using the old container count
    // from the cache.
    if (id == FAT_FILE_TOKEN_INFO) FatImageHead(ctx)->cacheFlags &= ~FAT_CACHE_TOKEN_INFO;
    if (id == FAT_FILE_CNT_TABLE) FatImageHead(ctx)->cacheFlags &= ~FAT_CACHE_CNT_TABLE;
    return rc;
}

QvErrorCode FatTokenFileEnum(u32 slot, u32 region, u32* list, u32* count)
{
    if (!count) return SLOT_ERR_PARAM;
    if (region != 1 && region != 2) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    std::unique_ptr<u32[]> ids(new (std::nothrow) u32[FAT_LIST_MAX]);
    if (!ids) return QV_ERR_NO_MEMORY;
    // Goes in as the room in the list and comes back as the number of ids found.
    u32 n = FAT_LIST_MAX;
    if (QvErrorCode rc = FatFsListIds(ctx, region, kUserFiles, ids.get(), &n)) return rc;
    // The region bit is added in place, so each entry can be handed straight to the functions that
    // take a file handle.
    for (u32 i = 0; i < n; ++i) ids[i] = HandleOf(ids[i], region);
    return QvGetReturnCount(ids.get(), n, list, count, sizeof(u32));
}

QvErrorCode FatTokenFileGetName(u32 slot, u8 app, u32 handle, char* name, u32* length)
{
    if (!length) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FsCtx(slot, app, &ctx)) return rc;
    u16 id = 0;
    u32 region = 0;
    const u8* e = nullptr;
    if (QvErrorCode rc = FindFile(ctx, handle, &id, &region, &e)) return rc;
    // FatTokenFileGetAttrEx meets the same limit with QV_ERR_BUFFER_TOO_SMALL; here it is
    // QV_ERR_GENERIC.
    if (e[FAT_DIR_NAMELEN_AT] > 32) return QV_ERR_GENERIC;
    return QvGetReturnData(e + FAT_DIR_ENTRY, e[FAT_DIR_NAMELEN_AT], name, length);
}

// ---- objects -----------------------------------------------------------------------------------------------

QvErrorCode FatTokenObjectList(u32 slot, u8 app, u32 objClass, u32* list, u32* count)
{
    if (!count) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FsCtx(slot, app, &ctx)) return rc;
    // Room for a full file listing plus the container objects: a container adds at most two ids in
    // the private class and four in the other.
    constexpr u32 kMax = FAT_LIST_MAX + 4 * FAT_MAX_CONTAINERS;
    std::unique_ptr<u32[]> ids(new (std::nothrow) u32[kMax]);
    if (!ids) return QV_ERR_NO_MEMORY;
    // No pending copies here: a listing asked for them too lists the objects.
    const bool privateClass = (objClass & ~kSlotObjectListCopies) == 1;
    u32 n = FAT_LIST_MAX;
    // The stored files come first; n is then their number, and the loop below appends the
    // container objects behind them.
    if (QvErrorCode rc = FatFsListIds(ctx, privateClass ? 2 : 1, kObjectIds, ids.get(), &n)) return rc;
    u8* table = nullptr;
    u8* info = nullptr;
    if (QvErrorCode rc = FatTokenLoadContainerTable(ctx, &table, &info)) return rc;
    for (u32 i = 0; i < info[FAT_TOKEN_INFO_CNT_COUNT]; ++i) {
        BlkFatCntRecTag r;
        std::memcpy(&r, table + i * FAT_CNT_RECORD, sizeof r);
        // A record without a name is an unused place. It is skipped but still counted in i, so the
        // containers behind it keep their handles.
        if (!r.name[0]) continue;
        struct Item {
            u32 len, id;
        };
        // The order matters to the loop below: entries 0 and 1 are the private keys, 2 to 5 the
        // public keys and certificates. For i = 3, a certificate of usage 2 gets FAT_OBJ_CERT_BASE
        // + 0x203.
        const Item items[] = {
            {r.lens2.pri, FAT_OBJ_PRI_BASE + 0x200u + i}, {r.lens1.pri, FAT_OBJ_PRI_BASE + 0x100u + i},
            {r.lens2.pub, FAT_OBJ_PUB_BASE + 0x200u + i}, {r.lens2.cert, FAT_OBJ_CERT_BASE + 0x200u + i},
            {r.lens1.pub, FAT_OBJ_PUB_BASE + 0x100u + i}, {r.lens1.cert, FAT_OBJ_CERT_BASE + 0x100u + i},
        };
        // A length of 0 means there is no such object; MarkObject keeps these lengths up to date.
        for (u32 j = privateClass ? 0 : 2; j < (privateClass ? 2u : 6u); ++j)
            if (items[j].len) ids[n++] = items[j].id;
    }
    return QvGetReturnCount(ids.get(), n, list, count, sizeof(u32));
}

QvErrorCode FatTokenObjectFilter(u32 slot, u8 app, u32 type, u32* list, u32* count)
{
    if (!list || !count) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FsCtx(slot, app, &ctx)) return rc;
    u32 kept = 0;
    // Compacts the list in place; kept never runs ahead of i, so no handle is overwritten before
    // it is looked at. With type 0, the list 0x2301, 0x7100, 0x2302 becomes 0x2301, 0x2302, 0 and
    // the count 2.
    for (u32 i = 0; i < *count; ++i) {
        u32 t = 0;
        // A handle that does not parse is dropped from the list, not reported as an error.
        if (FatObjectHandleParse(kAnyType, ctx, list[i], nullptr, nullptr, &t) == 0 && t == type)
            list[kept++] = list[i];
    }
    for (u32 i = kept; i < *count; ++i) list[i] = 0;
    *count = kept;
    return 0;
}

QvErrorCode FatTokenObjectRead(u32 slot, u8 app, u32 handle, u8* buffer, u32* length)
{
    if (!length) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FsCtx(slot, app, &ctx)) return rc;
    u16 id = 0;
    u32 region = 0;
    if (QvErrorCode rc = FatObjectHandleParse(kAnyType, ctx, handle, &id, &region, nullptr)) return rc;
    const u8* e = nullptr;
    if (QvErrorCode rc = FatFsFind(ctx, id, nullptr, 0, region, &e)) return rc;
    const u32 size = Le32(e + FAT_DIR_SIZE_AT);
    // The card addresses 16 bits: a larger size is not a file it holds.
    if (size > 0xFFFF) return QV_ERR_INVALID_DATA;
    // The extra byte keeps the allocation from being empty when the object has size 0.
    std::unique_ptr<u8[]> data(new (std::nothrow) u8[size + 1]);
    if (!data) return SLOT_ERR_LIST_FULL;
    if (size) {
        if (QvErrorCode rc = FatFsFileRead(ctx, 0, size, data.get())) return rc;
    }
    // The object has been read in full by now, even when the caller only asks for its length. The
    // result is held back so that the copy, which may be private data, is wiped before it is
    // freed.
    const QvErrorCode rc = QvGetReturnData(data.get(), size, buffer, length);
    QvMemSafeClear(data.get(), size + 1);
    return rc;
}

QvErrorCode FatTokenObjectWrite(u32 slot, u8 app, u32 handle, const u8* data, u32 length)
{
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FsCtx(slot, app, &ctx)) return rc;
    u16 id = 0;
    u32 region = 0;
    if (QvErrorCode rc = FatObjectHandleParse(kAnyType, ctx, handle, &id, &region, nullptr)) return rc;
    if (QvErrorCode rc = FatFsFind(ctx, id, nullptr, 0, region, nullptr)) return rc;
    // The file is written before the container record is marked, so a failed write leaves the
    // recorded length as it was.
    if (QvErrorCode rc = FatFsFileWrite(ctx, 0, length, data)) return rc;
    Bound b;
    // Objects of types 0, 4 and 0x8000 belong to no container, so for them the work ends here.
    if (!FatObjectHandleContainer(ctx, handle, &b.type, &b.container, &b.usage)) return 0;
    // Records the length just written, not the size of the file: 900 bytes written to 0x7100 set
    // the certificate length of container 1, usage 1, to 900.
    return MarkObject(ctx, b, length);
}

QvErrorCode FatTokenObjectCreate(u32 slot, u8 app, u32 type, u32 size, u32* handle)
{
    if (!handle) return SLOT_ERR_PARAM;
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FsCtx(slot, app, &ctx)) return rc;
    struct Row {
        u32 type, region, base;
    };
    // Region and first id for each type. They must agree with FatObjectHandleParse, or an object
    // would be created in one region and looked for in the other.
    static const Row rows[] = {{0, 1, 0x2300}, {4, 2, 0x2200}, {0x8000, 2, 0x2400},
                               {1, 1, FAT_OBJ_CERT_BASE}, {2, 1, FAT_OBJ_PUB_BASE}, {3, 1, FAT_OBJ_PRI_BASE}};
    const Row* row = nullptr;
    for (const Row& r : rows)
        if (r.type == type) row = &r;
    if (!row) return SLOT_ERR_PARAM;
    u32 id = 0;
    // Objects of a container must come with a handle, because the handle says which container and
    // usage they belong to. The other types may pass 0 and get a free id.
    if ((type >= 1 && type <= 3) || *handle != 0) {
        u16 given = 0;
        if (QvErrorCode rc = FatObjectHandleParse(type, ctx, *handle, &given, nullptr, nullptr)) return rc;
        id = given;
    } else {
        std::unique_ptr<u32[]> ids(new (std::nothrow) u32[FAT_LIST_MAX]);
        if (!ids) return QV_ERR_NO_MEMORY;
        u32 n = FAT_LIST_MAX;
        if (QvErrorCode rc = FatFsListIds(ctx, row->region, kObjectIds, ids.get(), &n)) return rc;
        // Takes the lowest free id of the 256 in the type's range; with 0x2300 and 0x2301 in use,
        // the new object gets 0x2302. An id of 0 can mean "none yet" because none of these ranges
        // contains it.
        for (u32 c = row->base; c <= row->base + 0xFF && !id; ++c) {
            bool used = false;
            for (u32 i = 0; i < n && !used; ++i) used = ids[i] == c;
            if (!used) id = c;
        }
        if (!id) return SLOT_ERR_NO_FREE;
    }
    // The container record is not touched here, so FatTokenObjectList leaves out a new container
    // object until a length is recorded for it.
    if (QvErrorCode rc = FatFsCreate(ctx, static_cast<u16>(id), size, row->region, nullptr, 0)) return rc;
    *handle = id;
    return 0;
}

QvErrorCode FatTokenObjectDelete(u32 slot, u8 app, u32 handle)
{
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FsCtx(slot, app, &ctx)) return rc;
    u16 id = 0;
    u32 region = 0;
    if (QvErrorCode rc = FatObjectHandleParse(kAnyType, ctx, handle, &id, &region, nullptr)) return rc;
    Bound b;
    if (FatObjectHandleContainer(ctx, handle, &b.type, &b.container, &b.usage)) {
        // The record is cleared before the file goes. If the delete then fails, a file is left
        // that the container no longer names, rather than a record that names a file already gone.
        if (QvErrorCode rc = MarkObject(ctx, b, 0)) return rc;
    }
    return FatFsDelete(ctx, id, region);
}

QvErrorCode FatTokenObjectGetCntHandle(u32 slot, u8 app, u32 handle, u16* cnt, u32* usage)
{
    Ctx* ctx = nullptr;
    if (QvErrorCode rc = FsCtx(slot, app, &ctx)) return rc;
    u32 container = 0, u = 0;
    // The answer comes from the handle's digits alone; whether the object exists is not looked up.
    // The container number counts from 1.
    if (!FatObjectHandleContainer(ctx, handle, nullptr, &container, &u)) return SLOT_ERR_RANGE;
    if (cnt) *cnt = static_cast<u16>(container);
    if (usage) *usage = u;
    return 0;
}
