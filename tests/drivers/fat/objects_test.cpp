// User files and stored objects of the FAT driver on the in-process card:
// handle rules, the region a file is found in, the ids new objects get, and
// container-bound objects kept in step with their container record.
#include <cstring>

#include "cnt_fixture.h"
#include "drivers/fat/FatDriver.h"
#include "drivers/fat/FatErrors.h"

using namespace fattest;

namespace {

using FatObjects = FatCntFixture;

// Handles are checked by parsing alone, with no file or object created first. The file table runs
// before the object table, and both reuse the same context.
TEST_F(FatObjects, FileHandlesAndObjectHandlesAreChecked)
{
    struct FileCase {
        u32 handle;
        QvErrorCode rc;
        u16 id;
        u32 region;
    };
    // Bit 31 picks the region and the low 16 bits are the id, so 0x80000001 is id 1 in region 2.
    // Other high bits are refused, as are id 0, ids from the object ranges such as 0x2000 and
    // 0x5000, and 0xF001, while 0xEFFF still passes.
    const FileCase files[] = {
        {0x00000001, 0, 0x0001, 1},        {0x80000001, 0, 0x0001, 2},         {0x8000EFFF, 0, 0xEFFF, 2},
        {0x00010001, SLOT_ERR_RANGE, 0, 0}, {0x40000001, SLOT_ERR_RANGE, 0, 0}, {0x00000000, SLOT_ERR_RANGE, 0, 0},
        {0x00002000, SLOT_ERR_RANGE, 0, 0}, {0x0000F001, SLOT_ERR_RANGE, 0, 0}, {0x00005000, SLOT_ERR_RANGE, 0, 0},
    };
    for (const FileCase& c : files) {
        SCOPED_TRACE(testing::Message() << std::hex << c.handle);
        u16 id = 0;
        u32 region = 0;
        EXPECT_EQ(FatFileHandleParse(ctx, c.handle, &id, &region), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(id, c.id);
            EXPECT_EQ(region, c.region);
        }
    }
    // The bank edition of card OS version 1 also opens the system files.
    ctx->customerTag = 0x5A51424B;
    // Kept so that the object cases below run with the version the card was opened with.
    const u16 version = ctx->cosVersion;
    ctx->cosVersion = 1;
    u16 id = 0;
    u32 region = 0;
    EXPECT_EQ(FatFileHandleParse(ctx, 0xF001, &id, &region), 0u);
    ctx->cosVersion = version;
    ctx->customerTag = 0;

    struct ObjectCase {
        u32 expected, handle;
        QvErrorCode rc;
        u32 type, region;
    };
    // An expected value of 0xFFFFFFFF accepts any container. Otherwise the low byte plus one must
    // equal it: 0x5101 has index 1, so it belongs to container 2 and is refused for 3. The range
    // check wins over this match, since 0x7301 expected in container 1 gives SLOT_ERR_RANGE, not
    // SLOT_ERR_PARAM.
    const ObjectCase objects[] = {
        {0xFFFFFFFF, 0x2300, 0, 0, 1},       {0xFFFFFFFF, 0x2201, 0, 4, 2},
        {0xFFFFFFFF, 0x24FF, 0, 0x8000, 2},  {0xFFFFFFFF, 0x7203, 0, 1, 1},
        {2, 0x5101, 0, 2, 1},                {3, 0x5101, SLOT_ERR_PARAM, 0, 0},
        {1, 0x7301, SLOT_ERR_RANGE, 0, 0},   {1, 0x7104, SLOT_ERR_RANGE, 0, 0},  // usage 3; index past 4 containers
        {0xFFFFFFFF, 0x2500, SLOT_ERR_PARAM, 0, 0}, {0xFFFFFFFF, 0x10000, SLOT_ERR_PARAM, 0, 0},
    };
    for (const ObjectCase& c : objects) {
        SCOPED_TRACE(testing::Message() << std::hex << c.handle);
        // No case expects 99, so a parse that succeeds without writing the type fails the check,
        // even where the expected type is 0.
        u32 type = 99;
        EXPECT_EQ(FatObjectHandleParse(c.expected, ctx, c.handle, &id, &region, &type), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(region, c.region);
        }
    }
}

TEST_F(FatObjects, FilesInBothRegionsAreFoundInRegionOneFirst)
{
    // The record is little-endian: four bytes of region, four of size, two of id, so 0x34, 0x12
    // reads as 0x1234.
    const u8 rec1[10] = {1, 0, 0, 0, 16, 0, 0, 0, 0x34, 0x12};  // region 1, 16 bytes, id 0x1234
    const u8 rec2[10] = {2, 0, 0, 0, 8, 0, 0, 0, 0x34, 0x12};
    const u8 rec3[10] = {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0x30};   // only in region 2
    ASSERT_EQ(FatTokenFileCreate(kFatSlot, rec1, 1), 0u);
    // The same id may exist once in each region, so this create must not report a duplicate.
    ASSERT_EQ(FatTokenFileCreate(kFatSlot, rec2, 1), 0u);
    ASSERT_EQ(FatTokenFileCreate(kFatSlot, rec3, 1), 0u);
    const u8 bad[10] = {1, 0, 0, 0, 8, 0, 0, 0, 0x00, 0x20};    // an object id
    EXPECT_EQ(FatTokenFileCreate(kFatSlot, bad, 1), SLOT_ERR_PARAM);
    u32 h = 0;
    // Both regions hold 0x1234; the handle without bit 31 shows that region 1 was searched first.
    ASSERT_EQ(FatTokenFileFind(kFatSlot, 0x1234, &h), 0u);
    EXPECT_EQ(h, 0x1234u);
    ASSERT_EQ(FatTokenFileFind(kFatSlot, 0x3000, &h), 0u);
    EXPECT_EQ(h, 0x80003000u);
    EXPECT_EQ(FatTokenFileFind(kFatSlot, 0x3001, &h), SLOT_ERR_MISSING);

    // Writing the region-2 copy leaves the region-1 one alone.
    const u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(FatTokenFileWrite(kFatSlot, 0, 0x80001234, data, 0, 8), 0u);
    u8 back[8] = {};
    ASSERT_EQ(FatTokenFileRead(kFatSlot, 0, 0x80001234, back, 0, 8), 0u);
    EXPECT_EQ(std::memcmp(back, data, 8), 0);
    u8 attrs[QV_TOKEN_FILEATTR_SIZE];
    // The size tells the two copies apart: 16 bytes in region 1, 8 in region 2.
    ASSERT_EQ(FatTokenFileGetAttr(kFatSlot, 0x1234, attrs), 0u);
    u32 region = 0, size = 0;
    std::memcpy(&region, attrs, 4);
    std::memcpy(&size, attrs + 4, 4);
    EXPECT_EQ(region, 1u);
    EXPECT_EQ(size, 16u);
    // The rights of each region.
    u32 rights = 0;
    ASSERT_EQ(FatTokenFileGetAttrEx(kFatSlot, 0, 0x80003000, attrs), 0u);
    std::memcpy(&rights, attrs + 40, 4);
    EXPECT_EQ(rights, 0x11u);
    ASSERT_EQ(FatTokenFileGetAttrEx(kFatSlot, 0, 0x1234, attrs), 0u);
    std::memcpy(&rights, attrs + 44, 4);
    EXPECT_EQ(rights, 0xFFu);

    // Region 2's handles carry bit 31; a short buffer learns the length.
    u32 list[4], n = 4;
    ASSERT_EQ(FatTokenFileEnum(kFatSlot, 2, list, &n), 0u);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(list[0] & 0x80000000u, 0x80000000u);
    EXPECT_EQ(list[1] & 0x80000000u, 0x80000000u);
    n = 1;
    EXPECT_EQ(FatTokenFileEnum(kFatSlot, 2, list, &n), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(FatTokenFileEnum(kFatSlot, 3, list, &n), SLOT_ERR_PARAM);

    ASSERT_EQ(FatTokenFileDelete(kFatSlot, 0, 0x1234), 0u);
    ASSERT_EQ(FatTokenFileFind(kFatSlot, 0x1234, &h), 0u);
    EXPECT_EQ(h, 0x80001234u) << "only the region-2 copy is left";
    // The file still exists here, so the refusal comes from the second argument, 3, where the
    // earlier calls pass 0.
    EXPECT_EQ(FatTokenFileRead(kFatSlot, 3, 0x80001234, back, 0, 8), SLOT_ERR_RANGE);
}

TEST_F(FatObjects, NewObjectsTakeTheNextFreeIdOfTheirRegion)
{
    // The handle is read as well as written: zero asks the driver to choose an id, any other value
    // asks for that id. Without the reset before each create, the 0x2200 just returned would be
    // requested again and refused as existing.
    u32 h = 0;
    ASSERT_EQ(FatTokenObjectCreate(kFatSlot, 0, 4, 10, &h), 0u);
    EXPECT_EQ(h, 0x2200u);
    h = 0;
    ASSERT_EQ(FatTokenObjectCreate(kFatSlot, 0, 4, 10, &h), 0u);
    EXPECT_EQ(h, 0x2201u);
    h = 0;
    ASSERT_EQ(FatTokenObjectCreate(kFatSlot, 0, 4, 10, &h), 0u);
    EXPECT_EQ(h, 0x2202u);
    // Type 0 is public (region 1), type 0x8000 private (region 2).
    h = 0;
    ASSERT_EQ(FatTokenObjectCreate(kFatSlot, 0, 0, 10, &h), 0u);
    EXPECT_EQ(h, 0x2300u);
    EXPECT_EQ(FatFsFind(ctx, 0x2300, nullptr, 0, 1, nullptr), 0u);
    h = 0;
    // Each type counts from its own base, so the first private object is 0x2400 although region 2
    // already holds three objects of type 4.
    ASSERT_EQ(FatTokenObjectCreate(kFatSlot, 0, 0x8000, 10, &h), 0u);
    EXPECT_EQ(h, 0x2400u);
    EXPECT_EQ(FatFsFind(ctx, 0x2400, nullptr, 0, 2, nullptr), 0u);
    EXPECT_EQ(FatFsFind(ctx, 0x2400, nullptr, 0, 1, nullptr), SLOT_ERR_MISSING);

    u32 list[16], n = 16;
    ASSERT_EQ(FatTokenObjectList(kFatSlot, 0, 1, list, &n), 0u);
    // The four are 0x2200, 0x2201, 0x2202 and 0x2400.
    EXPECT_EQ(n, 4u) << "class 1: the region-2 objects";
    n = 16;
    ASSERT_EQ(FatTokenObjectList(kFatSlot, 0, 0, list, &n), 0u);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(list[0], 0x2300u);

    h = 0;
    EXPECT_EQ(FatTokenObjectCreate(kFatSlot, 0, 5, 10, &h), SLOT_ERR_PARAM);
    h = 0x7301;  // a certificate object of usage 3
    EXPECT_EQ(FatTokenObjectCreate(kFatSlot, 0, 1, 10, &h), SLOT_ERR_RANGE);
    h = 0x2201;
    EXPECT_EQ(FatTokenObjectCreate(kFatSlot, 0, 4, 10, &h), SLOT_ERR_EXISTS);

    // The filter works in place: handles of type 2 move to the front in their old order, the freed
    // places become zero and the count shrinks to 2. An unknown handle such as 0x9999 is dropped
    // without failing the call.
    u32 mixed[5] = {0x5101, 0x2300, 0x5200, 0x9999, 0x7100};
    n = 5;
    ASSERT_EQ(FatTokenObjectFilter(kFatSlot, 0, 2, mixed, &n), 0u);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(mixed[0], 0x5101u);
    EXPECT_EQ(mixed[1], 0x5200u);
    EXPECT_EQ(mixed[2], 0u);
    EXPECT_EQ(mixed[4], 0u);
}

TEST_F(FatObjects, ContainerObjectsKeepTheRecordInStep)
{
    u32 c = 0;
    ASSERT_EQ(FatTokenCntCreate(kFatSlot, 0, "objects", &c), 0u);
    ASSERT_EQ(c, 1u);
    u32 pub = 0, pri = 0, cert = 0;
    // The ids are computed from container and usage: 0x5000, 0x6000 or 0x7000, plus usage times
    // 0x100, plus the container number less one. Container 1 with usage 2 gives 0x5200 for the
    // public key.
    ASSERT_EQ(FatTokenObjectGetKeyPairId(kFatSlot, 0, 1, 2, &pub, &pri, &cert), 0u);
    EXPECT_EQ(pub, 0x5200u);
    EXPECT_EQ(pri, 0x6200u);
    EXPECT_EQ(cert, 0x7200u);
    // A container-bound object is created under its computed id, so the handle goes in filled.
    u32 h = cert;
    ASSERT_EQ(FatTokenObjectCreate(kFatSlot, 0, 1, 40, &h), 0u);
    const Bytes data(40, 0x6C);
    ASSERT_EQ(FatTokenObjectWrite(kFatSlot, 0, cert, data.data(), 40), 0u);
    BlkFatCntRecTag r = CardRecord(1);
    EXPECT_EQ(r.lens2.cert, 40u);
    EXPECT_EQ(r.sign.cert, 2);
    u32 list[8], n = 8;
    ASSERT_EQ(FatTokenObjectList(kFatSlot, 0, 0, list, &n), 0u);
    // Asking for the key pair ids created nothing, so the certificate is the one object listed.
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(list[0], 0x7200u);
    u8 back[64];
    u32 len = sizeof back;
    ASSERT_EQ(FatTokenObjectRead(kFatSlot, 0, cert, back, &len), 0u);
    EXPECT_EQ(Bytes(back, back + len), data);
    u16 cnt = 0;
    u32 usage = 0;
    // This is the way back from id to container and usage; 0x2300 below belongs to no container
    // and is refused.
    ASSERT_EQ(FatTokenObjectGetCntHandle(kFatSlot, 0, cert, &cnt, &usage), 0u);
    EXPECT_EQ(cnt, 1u);
    EXPECT_EQ(usage, 2u);
    EXPECT_EQ(FatTokenObjectGetCntHandle(kFatSlot, 0, 0x2300, &cnt, &usage), SLOT_ERR_RANGE);

    ASSERT_EQ(FatTokenObjectDelete(kFatSlot, 0, cert), 0u);
    // The record is a copy, so it must be fetched again to see what the delete changed. Both the
    // length and the certificate mark have to be cleared along with the file.
    r = CardRecord(1);
    EXPECT_EQ(r.lens2.cert, 0u);
    EXPECT_EQ(r.sign.cert, 0);
    EXPECT_EQ(FatFsFind(ctx, 0x7200, nullptr, 0, 1, nullptr), SLOT_ERR_MISSING);
}

// The table's select and its second entry: any card file, one command per
// change of file (the select cache is the token's, shared by both), and a
// file the card refuses is asked for again.
TEST_F(FatObjects, BothSelectEntriesSelectThroughTheCache)
{
    BlkTokenFunListTag list;
    std::memset(&list, 0, sizeof list);
    ASSERT_EQ(FatTokenGetFunctionList(&list), 0u);
    ASSERT_EQ(list.SelectFile, &FatTokenSelectFile);
    struct Entry {
        const char* name;
        PFN_TokenSelectFile select, other;
    };
    const Entry entries[] = {{"the table's", list.SelectFile, FatTokenSelectFile2},
                             {"the second", FatTokenSelectFile2, list.SelectFile}};
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        // Selecting a different file first makes the next select of FAT_FILE_DATA a real change,
        // whatever was selected before.
        ASSERT_EQ(e.select(kFatSlot, FAT_FILE_UNITS), 0u);
        card.Mark();
        EXPECT_EQ(e.select(kFatSlot, FAT_FILE_DATA), 0u);
        EXPECT_EQ(e.select(kFatSlot, FAT_FILE_DATA), 0u);
        // The other entry must find the file already selected; a cache of its own would send a
        // second command here.
        EXPECT_EQ(e.other(kFatSlot, FAT_FILE_DATA), 0u);
        EXPECT_EQ(card.selected, FAT_FILE_DATA);
        EXPECT_EQ(e.select(kFatSlot, FAT_FILE_HEADER), 0u);
        // The refused id must not enter the cache, or the repeat would succeed without asking the
        // card.
        EXPECT_EQ(e.select(kFatSlot, 0x7777), QvCardStatus(0x6A82));
        EXPECT_EQ(e.select(kFatSlot, 0x7777), QvCardStatus(0x6A82));
        EXPECT_EQ(e.select(kFatSlot, FAT_FILE_HEADER), 0u) << "after a refusal the card's file is not known";
        std::vector<Bytes> sent;
        for (size_t i = card.mark; i < card.sent.size(); ++i) sent.push_back(card.sent[i].bytes);
        auto select = [](u16 id) {
            // The id travels high byte first, unlike in the file records above.
            return Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<u8>(id >> 8), static_cast<u8>(id)};
        };
        // Seven selects after the mark give five commands: the two repeats of FAT_FILE_DATA are
        // answered from the cache, while the second 0x7777 and the return to FAT_FILE_HEADER are
        // sent.
        EXPECT_EQ(sent, (std::vector<Bytes>{select(FAT_FILE_DATA), select(FAT_FILE_HEADER), select(0x7777),
                                            select(0x7777), select(FAT_FILE_HEADER)}));
    }
}

}  // namespace
