// The FAT driver's containers on the in-process card: a formatted card with
// the token-information file and the container table, confirmations without
// dialogs (UI mode 1), and the key commands the card plays for these tests
// (generation answers a fixed public key, signing a fixed signature, the
// range-list wipe and key checks succeed), each recorded in sent.
#pragma once
#include <cstring>
#include <string>

#include "common/QvScopedOverride.h"
#include "drivers/fat/FatCnt.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatHooks.h"
#include "fat_fixture.h"
#include "slot/QvProductCfg.h"
#include "slot/TokenDrvReg.h"
#include "slot/ui/QvUiRequest.h"

namespace fattest {

class FatCntFixture : public FatFixture {
protected:
    BlkFatTokenCtxTag* ctx = nullptr;
    u32 containers = 4;

    void SetUp() override
    {
        FatFixture::SetUp();
        // The built-in profile puts every key into the signature slot; these
        // tests use both slots, and one of them switches it back on.
        const BlkProductCfgTag* builtIn = nullptr;
        ASSERT_EQ(GetProductConfig(&builtIn), 0u);
        Profile() = *builtIn;
        Profile().singleKeyUsage = 0;
        TokenDrvRegSetTestProductConfig(ProfileGetter);
        UiClientInit(1, 0, nullptr);
        card.Format(Geometry());
        card.extra = [this](const Bytes& c, Reply* r) { return KeyCommand(c, r); };
        ctx = Open();
        ASSERT_NE(ctx, nullptr);
        MakeTokenFiles(containers);
    }
    void TearDown() override
    {
        UiClientFinal();
        TokenDrvRegClearTestOverrides();
        FatFixture::TearDown();
    }

    static BlkProductCfgTag& Profile()
    {
        static BlkProductCfgTag profile;
        return profile;
    }
    static u32 ProfileGetter(const BlkProductCfgTag** out)
    {
        *out = &Profile();
        return 0;
    }

    // The two files of a formatted token, as token initialisation leaves them.
    void MakeTokenFiles(u32 count)
    {
        Bytes info(FAT_TOKEN_INFO_SIZE, 0);
        info[0] = 1;
        info[FAT_TOKEN_INFO_CNT_COUNT] = static_cast<u8>(count);
        const Bytes table(count * FAT_CNT_RECORD, 0);
        ASSERT_EQ(FatFsCreate(ctx, FAT_FILE_TOKEN_INFO, FAT_TOKEN_INFO_SIZE, 1, nullptr, 0), 0u);
        ASSERT_EQ(FatFsFileWrite(ctx, 0, FAT_TOKEN_INFO_SIZE, info.data()), 0u);
        ASSERT_EQ(FatFsCreate(ctx, FAT_FILE_CNT_TABLE, static_cast<u32>(table.size()), 1, nullptr, 0), 0u);
        ASSERT_EQ(FatFsFileWrite(ctx, 0, static_cast<u32>(table.size()), table.data()), 0u);
        FatImageHead(ctx)->cacheFlags &= ~(FAT_CACHE_TOKEN_INFO | FAT_CACHE_CNT_TABLE);
    }

    // The record of a container as the card holds it (read through the file system).
    BlkFatCntRecTag CardRecord(u32 container)
    {
        BlkFatCntRecTag r;
        std::memset(&r, 0xEE, sizeof r);
        EXPECT_EQ(FatFsFind(ctx, FAT_FILE_CNT_TABLE, nullptr, 0, 1, nullptr), 0u);
        EXPECT_EQ(FatFsFileRead(ctx, (container - 1) * FAT_CNT_RECORD, FAT_CNT_RECORD, reinterpret_cast<u8*>(&r)), 0u);
        return r;
    }

    u32 DataEvents() { return FatImageHead(ctx)->counters[0]; }
    bool KeyTaken(u32 k) { return (ctx->keyArea[k / 8] >> (k % 8)) & 1; }

    // Commands of an instruction since Mark(), with their transmit modes.
    std::vector<Sent> Commands(u8 ins) const
    {
        std::vector<Sent> out;
        for (size_t i = card.mark; i < card.sent.size(); ++i)
            if (card.sent[i].bytes.size() > 1 && card.sent[i].bytes[1] == ins) out.push_back(card.sent[i]);
        return out;
    }

    static Bytes Sm2PublicLayout(u8 fill) { return Hex("00 0100 01" + std::string(128, fill == 0x11 ? '1' : '2')); }

    bool KeyCommand(const Bytes& c, Reply* r)
    {
        if (c.size() < 2 || c[0] != 0x80) return false;
        switch (c[1]) {
        case 0x46:  // generation: the public layout of the algorithm in P2
            if (c[3] == 1) {
                *r = Ok(Sm2PublicLayout(0x11));
            } else {
                const u32 m = c[3] == 16 ? 128 : c[3] == 56 ? 512 : 256;
                Bytes pub = {0x02, static_cast<u8>(m >> 8), static_cast<u8>(m), 0x00};
                pub.resize(4 + m, 0xC3);
                for (u8 b : {0x00, 0x01, 0x00, 0x01}) pub.push_back(b);
                *r = Ok(pub);
            }
            return true;
        case 0x38:  // signing: a fixed signature
            *r = Ok(Bytes(64, 0x5A));
            return true;
        case 0xFA:  // envelope import
        case 0x39:  // range-list wipe
        case 0x37:  // key checks
            *r = Ok();
            return true;
        default:
            return false;
        }
    }
};

}  // namespace fattest
