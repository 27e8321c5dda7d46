// The FAT driver on the in-process card, with a private IPC directory so
// that the shared token images of tests running side by side never meet.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <string>

#include "common/QvSettings.h"
#include "common/QvShareMem.h"
#include "drivers/fat/FatFs.h"
#include "drivers/fat/FatImage.h"
#include "drivers/fat/FatToken.h"
#include "fake_fat_card.h"
#include "tests/support/temp_dir.h"

namespace fattest {

constexpr u32 kFatSlot = 6;

// A field of a packed record, copied out (gtest would bind a reference to
// it, which may be misaligned).
template <class T>
T Val(T v)
{
    return v;
}

class FatFixture : public ::testing::Test {
protected:
    std::string dir;
    FakeFatCard& card = FakeFatCard::Get();

    void SetUp() override
    {
        dir = testtmp::MakeTempDir("fattoken");
        ASSERT_FALSE(dir.empty());
        std::ofstream(dir + "/settings") << "ipc.dir = " << dir << "/ipc\n";
        setenv("TOKENP11_SETTINGS", (dir + "/settings").c_str(), 1);
        QvSettingsReload();
        ASSERT_EQ(QvOsCommonLibInit(), QV_OK);
        card.Install();
    }

    void TearDown() override
    {
        FatTokenClose(kFatSlot, 1);
        card.Uninstall();
        QvOsCommonLibFinal();
        testtmp::RemoveTempDir(dir);
        unsetenv("TOKENP11_SETTINGS");
        QvSettingsReload();
    }

    // Opens the token and returns its context (nullptr on failure).
    BlkFatTokenCtxTag* Open(QvErrorCode expect = 0)
    {
        BlkTokenHeaderTag header;
        BlkTokenDevInfoTag info;
        EXPECT_EQ(FatTokenOpen(kFatSlot, &header, &info), expect) << std::hex;
        if (expect) return nullptr;
        EXPECT_EQ(header.tokenType, 1u);
        BlkFatTokenCtxTag* ctx = nullptr;
        EXPECT_EQ(FatTokenGetCtx(kFatSlot, &ctx), 0u);
        return ctx;
    }

    // As after a removal and a later insertion: this process's context goes,
    // the image grows stale, and the next open rebuilds it from the card.
    BlkFatTokenCtxTag* Reinsert(BlkFatTokenCtxTag* ctx)
    {
        FatImageHead(ctx)->stamp = 0;
        FatTokenClose(kFatSlot, 1);
        card.failAfter = -1;
        card.selected = 0;
        return Open();
    }

    // Every file of both regions, checked against the card's own bitmaps:
    // each chain ends, stays in its region, uses only allocated clusters,
    // and no cluster belongs to two files.
    static void ExpectSoundChains(BlkFatTokenCtxTag* ctx, u32* files = nullptr)
    {
        std::set<u32> owned;
        u32 total = 0;
        for (u32 region = 1; region <= 2; ++region) {
            FatFsItem items[FAT_LIST_MAX];
            u32 n = FAT_LIST_MAX;
            ASSERT_EQ(FatFsEnumRegion(ctx, region, items, &n), 0u);
            total += n;
            for (u32 i = 0; i < n; ++i) {
                FatFsItem it;
                std::memcpy(&it, &items[i], sizeof it);
                u32 c = it.cluster, steps = 0;
                for (;;) {
                    ASSERT_LT(steps++, 1200u);
                    EXPECT_TRUE((ctx->bitmapA[c / 8] >> (c % 8)) & 1) << "cluster " << c << " of a file is free";
                    EXPECT_TRUE(owned.insert(c).second) << "cluster " << c << " shared by two files";
                    const u32 next = (ctx->chain[2 * c] | (ctx->chain[2 * c + 1] << 8)) & 0x3FFF;
                    if (next == 0x3FFF) break;
                    ASSERT_LT(next, ctx->geo.c1 + ctx->geo.c2);
                    EXPECT_EQ(next < ctx->geo.c1, c < ctx->geo.c1) << "a chain crosses regions";
                    c = next;
                }
            }
        }
        if (files) *files = total;
    }
};

}  // namespace fattest
