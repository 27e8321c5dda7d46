// The on-card file system over the shared image, against the in-process
// card: the edge cases with their exact card commands, hostile headers, and
// removals in the middle of a create, a delete and a write.
#include <cstring>

#include "drivers/fat/FatErrors.h"
#include "fat_fixture.h"

using namespace fattest;

namespace {

// This name goes into creates and finds below; in the expected commands it appears as 616263.
const u8 kAbc[] = {'a', 'b', 'c'};

// FatFsFileRead and FatFsFileWrite take no file id: they act on the current file, which a create
// or a find sets. The order of those calls therefore matters in the tests built on this fixture.
class FatFsTest : public FatFixture {
protected:
    BlkFatTokenCtxTag* ctx = nullptr;
    void Formatted(const Geometry& g = Geometry())
    {
        card.Format(g);
        ctx = Open();
        ASSERT_NE(ctx, nullptr);
    }
    // Offset in the header file where the cluster area begins, behind two bitmaps of n bytes and a
    // chain table of a bytes. With the default geometry that is 481 + 2 * 64 + 832 = 1441 (05A1),
    // where cluster 0 lies.
    u32 Cluster1Offset() const { return FAT_BITMAP_AT + 2 * ctx->geo.n + ctx->geo.a; }
};

TEST_F(FatFsTest, CreateOfAnEmptyFileWritesOneClusterTwoChainBytesAndTheBitmapsOnce)
{
    Formatted();
    card.Mark();
    ASSERT_EQ(FatFsCreate(ctx, 0x0101, 0, 1, kAbc, 3), 0u);
    const auto updates = card.Updates();
    ASSERT_EQ(updates.size(), 4u);
    // The cluster is sent whole, 0040 being its 64 bytes: an entry of 17 bytes (4, then 4 for the
    // size, 2 for the id, 4, the 5A and 2 for the name length), 3 bytes of name, and 44 zero bytes
    // to fill up.
    EXPECT_EQ(updates[0].bytes, Hex("80D6" + testhex::ToHex({static_cast<u8>(Cluster1Offset() >> 8),
                                                              static_cast<u8>(Cluster1Offset())}) +
                                     "00 0040 01000000 00000000 0101 00000000 5A 03 00 616263" +
                                     std::string(2 * (64 - 20), '0')));
    // The order matters as much as the bytes: contents, chain, then bitmaps. Until the bitmaps are
    // written, the card still counts the cluster as free, so a removal before that leaves no
    // half-made file in a used cluster.
    EXPECT_EQ(updates[1].bytes, Hex("80D6 0261 00 0002 FFBF")) << "chain entry of cluster 0 at 481+128";
    EXPECT_EQ(updates[2].bytes, Hex("80D6 01E1 00 0001 01")) << "bitmap A";
    EXPECT_EQ(updates[3].bytes, Hex("80D6 0221 00 0001 01")) << "bitmap B";
    // Besides them: the select and bitmap read that check for another
    // user's changes, and nothing else (the scan found no file to read).
    EXPECT_EQ(card.Since(), 6u);
    EXPECT_EQ(card.Count(0xA4), 1u);
    EXPECT_EQ(card.Count(0xB0), 1u);
    // current is the number of the first cluster plus one, so cluster 0 is kept as 1. Later tests
    // subtract one to get the cluster back.
    EXPECT_EQ(Val(FatImageHead(ctx)->current), 1u);
}

TEST_F(FatFsTest, AnIdTakenInTheRegionIsRefusedUnwrittenTheOtherRegionTakesIt)
{
    Formatted();
    ASSERT_EQ(FatFsCreate(ctx, 0x0102, 10, 1, nullptr, 0), 0u);
    card.Mark();
    EXPECT_EQ(FatFsCreate(ctx, 0x0102, 10, 1, kAbc, 3), SLOT_ERR_EXISTS);
    // The refusal may cost reads, but no update command may have gone out before it.
    EXPECT_EQ(card.Count(0xD6), 0u);
    EXPECT_EQ(FatFsCreate(ctx, 0x0102, 10, 2, nullptr, 0), 0u);
    u32 files = 0;
    ExpectSoundChains(ctx, &files);
    EXPECT_EQ(files, 2u);
}

TEST_F(FatFsTest, ARegionOneClusterShortRefusesTheFileAndKeepsBitmapsAndChain)
{
    Geometry g;
    g.r2 = 4 * 64;  // region 2: four clusters
    Formatted(g);
    // The entry takes 17 bytes, so 47 bytes of data without a name fill exactly one cluster of 64.
    ASSERT_EQ(FatFsCreate(ctx, 0xAC00, 64 - 17, 2, nullptr, 0), 0u);  // one cluster used, three free
    // Copies, because these pointers lead into the live image. A create that reserved clusters
    // there before running out would show up below even if it had sent nothing.
    const Bytes bitmap(ctx->bitmapA, ctx->bitmapA + ctx->geo.n);
    const Bytes chain(ctx->chain, ctx->chain + ctx->geo.a);
    card.Mark();
    // 239 bytes and the entry of 17 make 256, four clusters, with three free. The create below
    // needs 175 + 17 = 192, exactly those three.
    EXPECT_EQ(FatFsCreate(ctx, 0xAC01, 4 * 64 - 17, 2, nullptr, 0), SLOT_ERR_LIST_FULL);  // needs four
    EXPECT_EQ(card.Count(0xD6), 0u);
    EXPECT_EQ(Bytes(ctx->bitmapA, ctx->bitmapA + ctx->geo.n), bitmap);
    EXPECT_EQ(Bytes(ctx->chain, ctx->chain + ctx->geo.a), chain);
    EXPECT_EQ(FatFsCreate(ctx, 0xAC01, 3 * 64 - 17, 2, nullptr, 0), 0u) << "three fit";
}

TEST_F(FatFsTest, ReadsOutsideTheFileAreRefusedAndAnEmptyReadSendsNothing)
{
    Formatted();
    ASSERT_EQ(FatFsCreate(ctx, 0x0103, 100, 1, nullptr, 0), 0u);
    u8 buf[128];
    // The end of the range counts, not only its start: 100 + 1, 0 + 101 and 50 + 51 all reach 101
    // in a file of 100 bytes.
    EXPECT_EQ(FatFsFileRead(ctx, 100, 1, buf), SLOT_ERR_SHORT_READ);
    EXPECT_EQ(FatFsFileRead(ctx, 0, 101, buf), SLOT_ERR_SHORT_READ);
    EXPECT_EQ(FatFsFileRead(ctx, 50, 51, buf), SLOT_ERR_SHORT_READ);
    card.Mark();
    EXPECT_EQ(FatFsFileRead(ctx, 99, 0, buf), 0u);
    EXPECT_EQ(card.Since(), 0u) << "the header file is selected already";
    // An empty file admits no access.
    ASSERT_EQ(FatFsCreate(ctx, 0x0104, 0, 1, nullptr, 0), 0u);
    // Here even zero bytes at offset 0 are refused, while the empty read at 99 above succeeds
    // because that file has data.
    EXPECT_EQ(FatFsFileRead(ctx, 0, 0, buf), SLOT_ERR_SHORT_READ);
}

TEST_F(FatFsTest, WritesAndReadsAcrossClustersMatchTheCard)
{
    Formatted();
    // Entry, name and data come to 17 + 3 + 300 = 320 bytes, exactly five clusters, which is why
    // the comparison below runs over five.
    ASSERT_EQ(FatFsCreate(ctx, 0x0105, 300, 2, kAbc, 3), 0u);
    Bytes data(300);
    for (u32 i = 0; i < 300; ++i) data[i] = static_cast<u8>(i * 7);
    ASSERT_EQ(FatFsFileWrite(ctx, 0, 300, data.data()), 0u);
    // A write inside one cluster: the rest of that cluster's image stays the card's.
    const u8 patch[5] = {1, 2, 3, 4, 5};
    // Behind the 20 bytes of entry and name, offset 60 is byte 80 of the run. The 5 bytes thus lie
    // within the second cluster, bytes 64 to 127.
    ASSERT_EQ(FatFsFileWrite(ctx, 60, 5, patch), 0u);
    std::memcpy(&data[60], patch, 5);
    const u32 first = FatImageHead(ctx)->current - 1;
    const u32 cs = ctx->geo.cluster;
    const Bytes& dataFile = card.files[FAT_FILE_DATA];
    for (u32 k = 0; k < 5; ++k) {
        // Clusters are numbered through both regions, so region 2 starts at c1 and c - c1 is the
        // index into the data file. Counting on from first is good enough only because a freshly
        // formatted region gives out consecutive clusters; otherwise the chain would have to be
        // followed.
        const u32 c = first + k;
        EXPECT_EQ(Bytes(ctx->region2 + (c - ctx->geo.c1) * cs, ctx->region2 + (c - ctx->geo.c1 + 1) * cs),
                  Bytes(dataFile.begin() + (c - ctx->geo.c1) * cs, dataFile.begin() + (c - ctx->geo.c1 + 1) * cs))
            << "cluster " << c;
    }
    Bytes back(300);
    ASSERT_EQ(FatFsFileRead(ctx, 0, 300, back.data()), 0u);
    EXPECT_EQ(back, data);
    // From a rebuilt image, the whole run comes back in one read command.
    ctx = Reinsert(ctx);
    // An id of 0 with a name searches by the name. The find also makes the file current for the
    // read below.
    ASSERT_EQ(FatFsFind(ctx, 0, kAbc, 3, 2, nullptr), 0u);
    card.Mark();
    std::fill(back.begin(), back.end(), 0);
    ASSERT_EQ(FatFsFileRead(ctx, 0, 300, back.data()), 0u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(card.Count(0xB0), 1u) << "chain-consecutive clusters are read with one command";
}

TEST_F(FatFsTest, DeleteWipesInCommandsOfAtMost1024BytesAndLeavesLaterChainEntries)
{
    Formatted();
    // 2543 bytes and the entry of 17 make 2560, which the delete has to wipe as 1024 + 1024 + 512.
    ASSERT_EQ(FatFsCreate(ctx, 0x0106, 40 * 64 - 17, 1, nullptr, 0), 0u);  // 40 clusters
    const u32 first = FatImageHead(ctx)->current - 1;
    const Bytes chainBefore(ctx->chain, ctx->chain + ctx->geo.a);
    card.Mark();
    ASSERT_EQ(FatFsDelete(ctx, 0x0106, 1), 0u);
    const auto updates = card.Updates();
    ASSERT_EQ(updates.size(), 3u + 1u + 2u) << "wipes of 1024, 1024, 512 bytes; the chain entry; two bitmaps";
    EXPECT_EQ(updates[0].bytes.size(), 7u + 1024u);
    EXPECT_EQ(updates[1].bytes.size(), 7u + 1024u);
    EXPECT_EQ(updates[2].bytes.size(), 7u + 512u);
    // The chain table starts at 481 + 2 * 64 = 609 and has two bytes for each cluster, so the
    // entry of the first cluster is at 609 + 2 * first.
    EXPECT_EQ(updates[3].bytes, Hex("80D6 " + testhex::ToHex({static_cast<u8>((609 + 2 * first) >> 8),
                                                               static_cast<u8>(609 + 2 * first)}) +
                                    "00 0002 0000"));
    // With the first entry put back, the copy must equal the old table. The links of the other 39
    // clusters stay behind, so a chain entry alone does not show that a cluster is in use.
    Bytes chainAfter(ctx->chain, ctx->chain + ctx->geo.a);
    chainAfter[2 * first] = chainBefore[2 * first];
    chainAfter[2 * first + 1] = chainBefore[2 * first + 1];
    EXPECT_EQ(chainAfter, chainBefore) << "only the first entry changes";
    // The region argument is a mask here: 3 searches regions 1 and 2 together.
    EXPECT_EQ(FatFsFind(ctx, 0x0106, nullptr, 0, 3, nullptr), SLOT_ERR_MISSING);
    u8 b;
    EXPECT_EQ(FatFsFileRead(ctx, 0, 1, &b), SLOT_ERR_NO_CURRENT_FILE) << "no access to freed clusters";
}

TEST_F(FatFsTest, UnchangedBitmapsSendNothingAndNewIdsSkipUsedOnes)
{
    Formatted();
    card.Mark();
    const Bytes same(ctx->bitmapA, ctx->bitmapA + ctx->geo.n);
    EXPECT_EQ(FatFsWriteBitmaps(ctx, same.data()), 0u);
    EXPECT_EQ(card.Since(), 0u);
    ASSERT_EQ(FatFsCreate(ctx, 0xAC00, 1, 2, nullptr, 0), 0u);
    ASSERT_EQ(FatFsCreate(ctx, 0xAC01, 1, 2, nullptr, 0), 0u);
    u16 id = 0;
    // The two regions count from different starting ids, AC00 and AA00, and an id is only looked
    // at, not reserved: it is taken by the create that uses it.
    EXPECT_EQ(FatFsNewFileId(ctx, 2, &id), 0u);
    EXPECT_EQ(id, 0xAC02);
    EXPECT_EQ(FatFsNewFileId(ctx, 1, &id), 0u);
    EXPECT_EQ(id, 0xAA00);
    u32 free1 = 0, free2 = 0;
    EXPECT_EQ(FatFsFreeBytes(ctx, &free1, &free2), 0u);
    // Free space counts whole clusters without allowing for entries. Region 1 has 352 free
    // clusters of 64 bytes; region 2 has 48, less one for each file of 17 + 1 bytes.
    EXPECT_EQ(free1, 22528u);
    EXPECT_EQ(free2, 3072u - 128u);
}

TEST_F(FatFsTest, ANameLongerThanAClusterLess17IsRefused)
{
    Formatted();
    // The entry and the name must share the first cluster: 17 + 48 = 65 is one byte too many. With
    // 47 the cluster is full and the single data byte goes into a second one.
    const Bytes name(64 - 17 + 1, 'n');
    EXPECT_EQ(FatFsCreate(ctx, 0x0107, 1, 1, name.data(), static_cast<u32>(name.size())), SLOT_ERR_PARAM);
    EXPECT_EQ(FatFsCreate(ctx, 0x0107, 1, 1, name.data(), static_cast<u32>(name.size() - 1)), 0u);
}

TEST_F(FatFsTest, UnitsAndKeyMapWriteOnlyWhatChanged)
{
    Formatted();
    u8 table[FAT_UNIT_TABLE_SIZE];
    // Starting from the table in use keeps the other entries equal, so only the edited fields can
    // cause an update. Entry 1 begins at byte 8 with its unit mask and has its length at byte 12.
    std::memcpy(table, ctx->header + FAT_HDR_UNITS, sizeof table);
    table[8] = 0x06;  // entry 1: units 1 and 2
    FakeFatCard::PutLe32(table + 12, 700);
    const Bytes cert(700, 0xCE);
    card.Mark();
    ASSERT_EQ(FatFsUnitWrite(ctx, table, 1, cert.data(), 700), 0u);
    const auto updates = card.Updates();
    ASSERT_EQ(updates.size(), 2u);
    // Unit 1 starts at 0200, so units are 512 bytes here and 700 bytes (02BC) need two. The data
    // goes before the table: a removal between the two commands leaves the old table in place.
    EXPECT_EQ(Bytes(updates[0].bytes.begin(), updates[0].bytes.begin() + 7), Hex("80D6 0200 00 02BC"));
    // One update runs from the first changed byte to the last, from the mask at 8 to the second
    // length byte at 13, and carries the untouched bytes between them.
    EXPECT_EQ(updates[1].bytes, Hex("80D6 00A1 00 0006 06000000 BC02"));
    Bytes back(700);
    card.Mark();
    ASSERT_EQ(FatFsUnitRead(ctx, 1, back.data(), 700), 0u);
    EXPECT_EQ(back, cert);
    EXPECT_EQ(card.Since(), 0u) << "from the unit cache";
    // Entry 2 holds nothing, and entry 1 holds 700 bytes: a request for 701 gets the same code
    // instead of a shortened answer.
    EXPECT_EQ(FatFsUnitRead(ctx, 2, back.data(), 1), SLOT_ERR_NO_CERT);
    EXPECT_EQ(FatFsUnitRead(ctx, 1, back.data(), 701), SLOT_ERR_NO_CERT);

    card.Mark();
    EXPECT_EQ(FatFsTakeKeyNumber(ctx, 9), 0u);
    ASSERT_EQ(card.Updates().size(), 1u);
    // Key number 9 is bit 1 of byte 1 in the map (9 / 8 = 1, 9 % 8 = 1), so a single byte with the
    // value 02 is sent. Taking it again changes no bit and sends nothing.
    EXPECT_EQ(card.Updates()[0].bytes, Hex("80D6 0162 00 0001 02"));
    card.Mark();
    EXPECT_EQ(FatFsTakeKeyNumber(ctx, 9), 0u);
    EXPECT_EQ(card.Since(), 0u);
    EXPECT_EQ(FatFsTakeKeyNumber(ctx, 32), SLOT_ERR_PARAM);
}

TEST_F(FatFsTest, HostileHeadersGiveACode)
{
    struct Bad {
        const char* name;
        u32 at, width, value;
    };
    // Each row spoils one field of a valid header. The default geometry has 352 + 48 = 400
    // clusters, while a bitmap of 10 bytes has bits for only 80 and a chain table of 100 bytes has
    // entries for only 50.
    const Bad cases[] = {
        {"cluster not a power of two", FAT_HDR_CLUSTER, 2, 96},
        {"cluster above 256", FAT_HDR_CLUSTER, 2, 512},
        {"cluster 0", FAT_HDR_CLUSTER, 2, 0},
        {"more than 1200 clusters", FAT_HDR_R1, 4, 1300 * 64},
        {"bitmap too small", FAT_HDR_N, 1, 10},
        {"chain table too small", FAT_HDR_A, 2, 100},
        {"region 1 past 65535", FAT_HDR_R1, 4, 70000},
        {"region 2 past 65536", FAT_HDR_R2, 4, 0x10040},
        {"33 key numbers", FAT_HDR_KEYCOUNT, 1, 33},
        {"9 unit entries", FAT_HDR_UNITS, 1, 9},
        {"33 units", FAT_HDR_UNITS + 1, 1, 33},
        {"units past 65536", FAT_HDR_UNITS + 2, 2, 0x4000},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.name);
        card.Reset();
        card.Format(Geometry());
        Bytes& h = card.files[FAT_FILE_HEADER];
        // Header fields are stored low byte first, so 96 in a width of 2 becomes 60 00.
        for (u32 i = 0; i < b.width; ++i) h[b.at + i] = static_cast<u8>(b.value >> (8 * i));
        Open(FAT_ERR_BAD_HEADER);
        FatTokenClose(kFatSlot, 1);
    }
}

TEST_F(FatFsTest, AnUnformattedTokenOpensAndItsFileOperationsSayNotFormatted)
{
    card.Unformatted();
    ctx = Open();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(Val(FatImageHead(ctx)->size), FAT_MAX_IMAGE_SIZE) << "never below the largest formatted image";
    BlkFatTokenCtxTag* fs = nullptr;
    EXPECT_EQ(FatTokenGetFsCtx(kFatSlot, &fs), SLOT_ERR_NOT_FORMATTED);
    EXPECT_EQ(FatFsCreate(ctx, 1, 1, 1, nullptr, 0), QV_ERR_INVALID_PARAM);
    // The Slot layer asks for events at every acquisition: they still work.
    u32 bits = 1;
    EXPECT_EQ(FatTokenGetEvent(kFatSlot, 0, &bits), 0u);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(FatTokenRelease(kFatSlot), 0u);
    // A capacity no image should be sized from.
    FatTokenClose(kFatSlot, 1);
    card.Reset();
    card.Unformatted();
    card.capacity = 0x40000000;
    Open(FAT_ERR_BAD_HEADER);
}

TEST_F(FatFsTest, AFormatOfAnUnformattedTokenFitsItsImageAtOnce)
{
    // The card's default format, and the largest file system a header may
    // describe: after the format the image is re-read into the same block,
    // with no re-insertion.
    Geometry largest;
    // These sizes sit on the limit of 1200 clusters: 150 bitmap bytes give 1200 bits, and 2400
    // chain bytes give 1200 entries of two.
    largest.cluster = 256, largest.n = 150, largest.a = 2400, largest.keys = FAT_MAX_KEYS;
    // Region 1 shares the 65536 bytes of the header file with all that precedes it: 65536 - 481 -
    // 300 - 2400 = 62355, cut to whole clusters, is 243 * 256 = 62208.
    largest.r1 = (0x10000 - FAT_BITMAP_AT - 2 * largest.n - largest.a) / 256 * 256;
    largest.r2 = 0x10000, largest.unitCount = 32, largest.unitSize = 2048;
    for (const Geometry& g : {Geometry(), largest}) {
        SCOPED_TRACE(g.r2);
        card.Reset();
        card.Unformatted();
        ctx = Open();
        ASSERT_NE(ctx, nullptr);
        card.Format(g);
        // The format went straight to the card, so the open context still describes an unformatted
        // token until this reload.
        ASSERT_EQ(FatFsReloadImage(ctx), 0u);
        BlkFatTokenCtxTag* fs = nullptr;
        ASSERT_EQ(FatTokenGetFsCtx(kFatSlot, &fs), 0u);
        EXPECT_EQ(Val(fs->geo.cluster), g.cluster);
        ASSERT_EQ(FatFsCreate(fs, 0x0101, 3, 2, kAbc, 3), 0u);
        u32 files = 0;
        ExpectSoundChains(fs, &files);
        EXPECT_EQ(files, 1u);
        FatImageHead(fs)->stamp = 0;  // the next open reads the card again
        FatTokenClose(kFatSlot, 1);
    }
}

TEST_F(FatFsTest, ManyKeyNumbersEnlargeThePublicKeyCacheButOnly16AreCached)
{
    Geometry g;
    g.keys = 20;
    Formatted(g);
    EXPECT_EQ(Val(ctx->geo.pubKeyCount), 20u);
    EXPECT_EQ(Val(FatImageHead(ctx)->size), ctx->geo.offPubKeys + 20 * FAT_PUBKEY_RECORD);
    Bytes key(FAT_PUBKEY_RECORD, 0x3C), back(FAT_PUBKEY_RECORD);
    // Key numbers count from 1 here. 1 and 16 are the two ends of the range that has a cache flag.
    for (u32 k : {1u, 16u}) {
        EXPECT_EQ(FatImageGetPubKey(ctx, k, back.data()), SLOT_ERR_NO_CACHE);
        EXPECT_EQ(FatImagePutPubKey(ctx, k, key.data()), 0u);
        EXPECT_EQ(FatImageGetPubKey(ctx, k, back.data()), 0u);
        EXPECT_EQ(back, key);
    }
    // Key 17 has no cache flag: it is never taken from the image, and no
    // other key's flag is touched by it.
    const u32 flags = FatImageHead(ctx)->cacheFlags;
    // The put reports success although nothing can be fetched afterwards, so a caller must be
    // ready for a miss after a successful put.
    EXPECT_EQ(FatImagePutPubKey(ctx, 17, key.data()), 0u);
    EXPECT_EQ(FatImageGetPubKey(ctx, 17, back.data()), SLOT_ERR_NO_CACHE);
    EXPECT_EQ(Val(FatImageHead(ctx)->cacheFlags), flags);
    FatImageDropPubKey(ctx, 16);
    EXPECT_EQ(FatImageGetPubKey(ctx, 16, back.data()), SLOT_ERR_NO_CACHE);
}

// A removal after each possible command of an operation: re-inserted, the
// token lists, reads and creates; at worst clusters are lost, never shared.
TEST_F(FatFsTest, RemovalInTheMiddleOfCreateDeleteAndWrite)
{
    // The two files set up below take 3 and 4 of the 64 clusters in region 1. Even if a torn
    // create loses its 5, enough remain for the 9 clusters of the 500-byte file made after
    // re-insertion.
    Geometry g;
    g.r1 = 64 * 64;
    g.r2 = 32 * 64;
    enum Op { Create, Delete, Write };
    for (Op op : {Create, Delete, Write}) {
        for (long k = 0; k < 12; ++k) {
            SCOPED_TRACE(testing::Message() << "operation " << op << ", removed after " << k << " commands");
            card.Reset();
            card.Format(g);
            ctx = Open();
            ASSERT_NE(ctx, nullptr);
            Bytes keep(150, 0x4B);
            ASSERT_EQ(FatFsCreate(ctx, 0x0201, 150, 1, kAbc, 3), 0u);
            ASSERT_EQ(FatFsFileWrite(ctx, 0, 150, keep.data()), 0u);
            ASSERT_EQ(FatFsCreate(ctx, 0x0202, 200, 1, nullptr, 0), 0u);
            // Set only after the setup, so k counts the commands of the tested operation alone.
            // With 0 the first one fails; if k covers all the operation needs, it completes and rc
            // stays 0.
            card.failAfter = k;
            QvErrorCode rc = 0;
            const Bytes data(200, 0x77);
            switch (op) {
            case Create: rc = FatFsCreate(ctx, 0x0203, 300, 1, nullptr, 0); break;
            case Delete: rc = FatFsDelete(ctx, 0x0202, 1); break;
            case Write:
                rc = FatFsFind(ctx, 0x0202, nullptr, 0, 1, nullptr);
                if (rc == 0) rc = FatFsFileWrite(ctx, 0, 200, data.data());
                break;
            }
            const bool torn = rc != 0;
            ctx = Reinsert(ctx);
            ASSERT_NE(ctx, nullptr);
            ExpectSoundChains(ctx);
            Bytes back(150);
            ASSERT_EQ(FatFsFind(ctx, 0, kAbc, 3, 1, nullptr), 0u);
            ASSERT_EQ(FatFsFileRead(ctx, 0, 150, back.data()), 0u);
            EXPECT_EQ(back, keep) << "an untouched file keeps its data";
            EXPECT_EQ(FatFsCreate(ctx, 0x0204, 500, 1, nullptr, 0), 0u);
            ExpectSoundChains(ctx);
            // After a torn write the file may hold old and new bytes mixed, so its contents are
            // checked only when the write reported success.
            if (!torn && op == Write) {
                Bytes written(200);
                ASSERT_EQ(FatFsFind(ctx, 0x0202, nullptr, 0, 1, nullptr), 0u);
                ASSERT_EQ(FatFsFileRead(ctx, 0, 200, written.data()), 0u);
                EXPECT_EQ(written, data);
            }
            FatTokenClose(kFatSlot, 1);
        }
    }
}

// Another user's processes have an image of their own: a change they made
// is seen before this image allocates from its stale bitmap.
TEST_F(FatFsTest, AChangeUnderAnotherUsersImageIsSeenBeforeAllocating)
{
    Formatted();
    ASSERT_EQ(FatFsCreate(ctx, 0x0301, 10, 1, nullptr, 0), 0u);
    // The other user's create, straight on the card: cluster 1 with its entry.
    Bytes& h = card.files[FAT_FILE_HEADER];
    // Cluster 1 lies one cluster behind the start of the area: 481 + 128 + 832 + 64 = 1505.
    const u32 c1At = FAT_BITMAP_AT + 2 * 64 + 832 + 64;
    const Bytes entry = Hex("01000000 0A000000 0302 01000000 5A 00 00");  // id 0x0203
    std::copy(entry.begin(), entry.end(), h.begin() + c1At);
    // Bit 1 stands for cluster 1 and must be set in both bitmaps. Its chain entry, bytes 2 and 3
    // of the table, gets the same FFBF that a one-cluster create writes.
    h[FAT_BITMAP_AT] |= 2;
    h[FAT_BITMAP_AT + 64] |= 2;
    h[FAT_BITMAP_AT + 128 + 2] = 0xFF, h[FAT_BITMAP_AT + 128 + 3] = 0xBF;
    // This image still has cluster 1 down as free. Without first comparing bitmaps with the card,
    // the create would take that cluster and overwrite the file just placed there.
    ASSERT_EQ(FatFsCreate(ctx, 0x0302, 10, 1, nullptr, 0), 0u);
    ExpectSoundChains(ctx);
    EXPECT_EQ(FatFsFind(ctx, 0x0203, nullptr, 0, 1, nullptr), 0u) << "the other user's file is seen";
    EXPECT_EQ(FatFsCreate(ctx, 0x0203, 10, 1, nullptr, 0), SLOT_ERR_EXISTS);
}

}  // namespace
