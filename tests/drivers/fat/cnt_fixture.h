// The FAT driver's containers on the in-process card: a formatted card with
// the token-information file and the container table, confirmations without
// dialogs (UI mode 1), and the key commands the card plays for these tests
// (generation answers a fixed public key, signing a fixed signature, the
// range-list wipe and key checks succeed), each recorded in sent.
#pragma once
#include <cstring>
#include <map>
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

    // The signature length of each private-key file's key (SM2 64, RSA its
    // modulus), as generation left it; the key of the signing running.
    std::map<u16, u32> signatureLength;
    u16 signingKey = 0;

    // The signature a sign command (80 38 01, or the first piece of a display
    // signing) answers for its key: a fixed one of the key's length.
    Bytes Signature(const Bytes& c)
    {
        if (c.size() > 8 && (c[2] == 0x01 || c[2] == 0x04 || c[2] == 0x81)) {
            // C0 02 keyRef follows the header (and a B0 or B1 item, when there is one).
            for (size_t at = c[4] == 0 ? 7 : 5; at + 3 < c.size(); ++at)
                if (c[at] == 0xC0 && c[at + 1] == 0x02) {
                    signingKey = static_cast<u16>(c[at + 2] << 8 | c[at + 3]);
                    break;
                }
        }
        const auto it = signatureLength.find(signingKey);
        return Bytes(it == signatureLength.end() ? 64 : it->second, 0x5A);
    }

    bool KeyCommand(const Bytes& c, Reply* r)
    {
        if (c.size() < 2 || c[0] != 0x80) return false;
        switch (c[1]) {
        case 0x46: {  // generation: the public layout of the algorithm in P2 (a temporary pair: and the private)
            const bool temporary = c[2] == 0x03;
            const u32 m = c[3] == 1 ? 64 : c[3] == 16 ? 128 : c[3] == 56 ? 512 : 256;
            Bytes answer;
            if (c[3] == 1) {
                answer = Sm2PublicLayout(0x11);
                if (temporary) {
                    for (u8 b : {0x80, 0x01, 0x00, 0x01}) answer.push_back(b);
                    answer.resize(answer.size() + 32, 0xDD);
                }
            } else {
                answer = {0x02, static_cast<u8>(m >> 8), static_cast<u8>(m), 0x00};
                answer.resize(4 + m, 0xC3);
                for (u8 b : {0x00, 0x01, 0x00, 0x01}) answer.push_back(b);
                if (temporary) {
                    for (u8 b : {u8{0x85}, static_cast<u8>(m >> 8), static_cast<u8>(m), u8{0x00}}) answer.push_back(b);
                    answer.resize(answer.size() + 5 * (m / 2), 0xD5);
                }
            }
            if (!temporary && c.size() >= 9) signatureLength[static_cast<u16>(c[7] << 8 | c[8])] = m;
            *r = Ok(answer);
            return true;
        }
        case 0x38:  // signing: a fixed signature of the key's length
            *r = Ok(Signature(c));
            return true;
        case 0x37:  // key checks: the signing mode, or the pair's match
            *r = c[2] == 0x03 ? Ok(Bytes(2, 0)) : Ok();
            return true;
        case 0xFA:  // envelope import
        case 0x39:  // range-list wipe
            *r = Ok();
            return true;
        default:
            return false;
        }
    }
};

}  // namespace fattest
