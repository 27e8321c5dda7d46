// The GM driver's file handles, command sizes and the block bookkeeping of
// session-key updates, without a token: the context's lists are made here.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "common/QvCommon.h"
#include "common/QvList.h"
#include "drivers/gm/GmTokenApp.h"
#include "drivers/gm/GmTokenFile.h"
#include "drivers/gm/GmTokenSKey.h"

namespace {

// The lists are given this as their copy function, which lets AddFile append a record from its own
// stack. A failed allocation comes back as null.
template <class T>
void* Copy(void* item)
{
    void* copy = nullptr;
    return QvMemAlloc(&copy, item, sizeof(T)) == 0 ? copy : nullptr;
}
void Free(void* item) { QvMemFree(&item); }

// Holds a context with just the two lists these tests need. The destructor body runs before the
// members go, so the lists are destroyed while the context that points to them still exists.
struct Ctx {
    std::unique_ptr<BlkGmTokenCtxTag> ctx{new BlkGmTokenCtxTag()};
    Ctx()
    {
        QvListCreate(&ctx->fileList, Copy<BlkGmFileTag>, Free, nullptr);
        QvListCreate(&ctx->sm2KeyList, Copy<BlkGmSm2KeyTag>, Free, nullptr);
    }
    ~Ctx()
    {
        QvListDestroy(ctx->fileList);
        QvListDestroy(ctx->sm2KeyList);
    }
    void AddFile(u32 handle, const char* name, const char* app)
    {
        // Zeroed first so the fields not set here have a known value. The names are copied
        // unchecked and must fit the record's arrays.
        BlkGmFileTag f;
        memset(&f, 0, sizeof f);
        f.handle = handle;
        strcpy(f.name, name);
        strcpy(f.appName, app);
        ASSERT_EQ(QvListAppend(ctx->fileList, &f), 0u);
    }
};

// ---- command sizes ---------------------------------------------------------------------------------

TEST(GmFileChunks, SmallCardsNeitherUnderflowNorLoop)
{
    // A write loses 41 bytes to its header, so 64 leaves 23 and 41 leaves nothing, while a read
    // may use the whole size. Above that the caps hold: 4094 for a read, 4048 for a write.
    struct {
        u32 maxData, read, write;
    } cases[] = {
        {0, 0, 0},            // a card that claims nothing: refused, not looped on
        {41, 41, 0},          // the write header alone fills the command
        {42, 42, 1},
        {64, 64, 23},
        {2048, 2048, 2007},
        {0xFFFF, 4094, 4048},  // bounded by one command and one answer buffer
        {0xFFFFFFFF, 4094, 4048},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GmTokenFileReadChunk(c.maxData), c.read) << c.maxData;
        EXPECT_EQ(GmTokenFileWriteChunk(c.maxData), c.write) << c.maxData;
    }
}

TEST(GmSKeyChunks, WholeBlocksOnlyAndNothingForACardWithoutRoom)
{
    // 32 bytes are set aside and the rest is rounded down to whole blocks: 47 leaves 15, which is
    // no block of 16, and 48 leaves exactly one. A block size of 0 gives 0 instead of a division
    // by zero.
    struct {
        u32 maxData, block, chunk;
    } cases[] = {
        {0, 16, 0}, {32, 16, 0}, {47, 16, 0}, {48, 16, 16}, {64, 16, 32}, {64, 8, 32},
        {2048, 16, 2016}, {2048, 8, 2016}, {0xFFFFFFFF, 16, 4080}, {100, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(GmTokenSKeyChunk(c.maxData, c.block), c.chunk) << c.maxData << "/" << c.block;
}

TEST(GmSKeySplit, WholeBlocksGoAndTheLastWaitsWhereTheFinalNeedsIt)
{
    // The two parts always add up to the total. With keepLast a full last block is held back too:
    // 24 bytes in blocks of 8 send 16 and keep 8, where 19 send 16 and keep 3.
    struct {
        u32 total, block;
        bool keepLast;
        u32 send, keep;
    } cases[] = {
        {20, 16, false, 16, 4},  // encryption: the partial block waits
        {32, 16, false, 32, 0},
        {0, 16, false, 0, 0},
        {32, 16, true, 16, 16},  // decryption that strips padding, and MACs
        {16, 16, true, 0, 16},
        {5, 16, true, 0, 5},
        {0, 16, true, 0, 0},
        {19, 8, true, 16, 3},
        {24, 8, true, 16, 8},
    };
    for (const auto& c : cases) {
        const GmSKeySplit s = GmTokenSKeySplit(c.total, c.block, c.keepLast);
        EXPECT_EQ(s.send, c.send) << c.total << "/" << c.block << "/" << c.keepLast;
        EXPECT_EQ(s.keep, c.keep) << c.total << "/" << c.block << "/" << c.keepLast;
    }
}

// ---- file handles ----------------------------------------------------------------------------------

TEST(GmFileHandles, CarryTheApplicationIndexAndNeverRepeatOrVanishIntoZero)
{
    Ctx c;
    std::set<u32> seen;
    // Each handle goes into the list before the next is asked for, so the driver can see which are
    // taken. The index sits in bits 20 to 27, which cuts 0x1A3 to 0xA3, and the low 16 bits are
    // never zero, so even index 0 gives a handle other than 0.
    for (int i = 0; i < 300; ++i) {
        u32 h = 0;
        ASSERT_EQ(GmTokenFileNewHandle(c.ctx.get(), i % 2 ? 0u : 0x1A3u, &h), 0u);
        EXPECT_EQ(h & 0xF00F0000u, 0u);
        EXPECT_EQ(h >> 20, i % 2 ? 0u : 0xA3u);  // eight bits of the index
        EXPECT_NE(h & 0xFFFF, 0u);
        EXPECT_TRUE(seen.insert(h).second);
        c.AddFile(h, "f", "app");
    }
    EXPECT_EQ(GmTokenFileNewHandle(nullptr, 0, nullptr), 0xE0603004u);
}

TEST(GmForgetApp, DropsOnlyThatApplicationsFilesAndSm2States)
{
    Ctx c;
    c.AddFile(0x100001, "a", "first");
    c.AddFile(0x200002, "b", "second");
    c.AddFile(0x100003, "c", "first");
    // As with the files above, the survivor stands between two entries to drop, so a removal that
    // stopped at the first match or lost its place would be seen. Files are matched by application
    // name, these states by index.
    for (u32 app : {1u, 2u, 1u}) {
        BlkGmSm2KeyTag k;
        memset(&k, 0, sizeof k);
        k.app = app;
        k.container = 0x8000 + app;
        ASSERT_EQ(QvListAppend(c.ctx->sm2KeyList, &k), 0u);
    }
    GmTokenFilesForgetApp(c.ctx.get(), "first");
    GmTokenSm2KeysForgetApp(c.ctx.get(), 1u);
    ASSERT_EQ(c.ctx->fileList->count, 1u);
    EXPECT_STREQ(static_cast<BlkGmFileTag*>(c.ctx->fileList->head->item)->appName, "second");
    ASSERT_EQ(c.ctx->sm2KeyList->count, 1u);
    EXPECT_EQ(static_cast<BlkGmSm2KeyTag*>(c.ctx->sm2KeyList->head->item)->app, 2u);
    // Nothing to drop is no fault.
    GmTokenFilesForgetApp(c.ctx.get(), "none");
    GmTokenSm2KeysForgetApp(c.ctx.get(), 9u);
    // This context has no lists at all, and both calls must accept that.
    BlkGmTokenCtxTag empty{};
    GmTokenFilesForgetApp(&empty, "first");
    GmTokenSm2KeysForgetApp(&empty, 1u);
}

}  // namespace
