// The FAT driver end to end: the Slot layer, the device layer's HID framing A
// and a private vtoken playing the FAT card.  vtoken's command counters are
// the judge of how many card commands each file-system step costs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatErrors.h"
#include "fat_e2e_support.h"
#include "drivers/fat/FatFs.h"
#include "drivers/fat/FatToken.h"
#include "slot/QvDevSlot.h"
#include "slot/SlotClient.h"
#include "tests/support/attached_slot.h"
#include "tests/support/hex.h"
#include "tests/support/spawn.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using Bytes = std::vector<u8>;

template <class T>
T Val(T v)
{
    return v;
}

class FatE2e : public ::testing::Test {
protected:
    vtokentest::Vtoken vt;
    std::string serial;
    u32 slot = 0;

    void SetUp() override
    {
        ASSERT_EQ(XSlotLibInit(), 0u);
        serial = vt.Ctl({"insert", "--transport", "hid", "--card", "fat"});
        ASSERT_FALSE(serial.empty());
        GiveMediaId();
    }

    void GiveMediaId() { fate2e::GiveMediaId(vt, serial); }
    void TearDown() override { XSlotLibFinal(); }

    void Fault(const std::string& kind, const std::string& arg = "")
    {
        int status = 0;
        const std::string out = vt.Ctl({"fault", "--serial", serial, kind, arg}, &status);
        ASSERT_EQ(status, 0) << kind << ": " << out;
    }
    void Attach()
    {
        slot = e2etest::AttachedSlot(false);
        ASSERT_NE(slot, 0u);
    }
    // A counter vtoken has not started yet is absent: 0.
    long Count(const std::string& name) { return std::max(0L, vt.Counter(serial, name)); }
    long Cmds(const std::string& ins) { return Count("fat_cmd_" + ins); }
    // All card commands the counters know of.
    long AllCmds()
    {
        long n = 0;
        for (const char* ins : {"00A4", "80B0", "80D6", "8033", "0084"}) n += std::max(0L, Cmds(ins));
        return n;
    }

    // Runs f with the file system's context under the slot lock.
    QvErrorCode WithFs(const std::function<QvErrorCode(BlkFatTokenCtxTag*)>& f)
    {
        if (u32 rc = XSlotLock(slot)) return rc;
        BlkFatTokenCtxTag* ctx = nullptr;
        QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx);
        if (rc == 0) rc = f(ctx);
        XSlotUnlock(slot);
        return rc;
    }

    // Every file's chain ends in its region on allocated clusters, none shared.
    void ExpectSoundChains()
    {
        ASSERT_EQ(WithFs([](BlkFatTokenCtxTag* ctx) -> QvErrorCode {
                      std::set<u32> owned;
                      for (u32 region = 1; region <= 2; ++region) {
                          std::vector<FatFsItem> items(FAT_LIST_MAX);
                          u32 n = FAT_LIST_MAX;
                          if (QvErrorCode rc = FatFsEnumRegion(ctx, region, items.data(), &n)) return rc;
                          for (u32 i = 0; i < n; ++i) {
                              u32 c = Val(items[i].cluster);
                              for (u32 steps = 0;; ++steps) {
                                  EXPECT_LT(steps, 1200u);
                                  if (steps >= 1200) return 1;
                                  EXPECT_TRUE((ctx->bitmapA[c / 8] >> (c % 8)) & 1) << "cluster " << c;
                                  EXPECT_TRUE(owned.insert(c).second) << "cluster " << c << " shared";
                                  const u32 next = (ctx->chain[2 * c] | (ctx->chain[2 * c + 1] << 8)) & 0x3FFF;
                                  if (next == 0x3FFF) break;
                                  if (next >= ctx->geo.c1 + ctx->geo.c2) return 2;
                                  c = next;
                              }
                          }
                      }
                      return 0;
                  }),
                  0u);
    }

    // Removes the token and inserts it again; the slot layer sees both.
    void Reinsert()
    {
        vt.Ctl({"remove", "--serial", serial});
        for (int i = 0; i < 50; ++i) {
            u32 ids[32], n = 32;
            if (XSlotList(1u, ids, &n) == 0 && n == 0) break;
            usleep(100000);
        }
        vt.Ctl({"insert", "--transport", "hid", "--card", "fat", "--serial", serial});
        Attach();
    }
};

TEST_F(FatE2e, TheFormattedCardOpensOverFramingAAndKeepsFiles)
{
    Fault("format");
    Attach();
    // vtoken's format laid out the token-information file and the container table.
    ASSERT_EQ(WithFs([](BlkFatTokenCtxTag* ctx) { return FatFsFind(ctx, 0xF001, nullptr, 0, 1, nullptr); }), 0u);
    ASSERT_EQ(WithFs([](BlkFatTokenCtxTag* ctx) { return FatFsFind(ctx, 0xF002, nullptr, 0, 1, nullptr); }), 0u);
    Bytes data(700);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 13);
    const u8 name[] = {'f', 'i', 'l', 'e'};
    ASSERT_EQ(WithFs([&](BlkFatTokenCtxTag* ctx) {
                  QvErrorCode rc = FatFsCreate(ctx, 0xAC00, 700, 2, name, 4);
                  return rc ? rc : FatFsFileWrite(ctx, 0, 700, data.data());
              }),
              0u);
    Reinsert();
    Bytes back(700);
    ASSERT_EQ(WithFs([&](BlkFatTokenCtxTag* ctx) {
                  QvErrorCode rc = FatFsFind(ctx, 0, name, 4, 3, nullptr);
                  return rc ? rc : FatFsFileRead(ctx, 0, 700, back.data());
              }),
              0u);
    EXPECT_EQ(back, data);
    ExpectSoundChains();
}

TEST_F(FatE2e, FileSystemEdgeCasesCostExactlyTheirCommands)
{
    Fault("format");
    Attach();
    const u8 abc[] = {'a', 'b', 'c'};
    // An empty file with a 3-byte name: one cluster, 2 chain bytes, the
    // changed bitmap byte twice; before them one select and one bitmap read
    // that look for another user's changes.
    long d6 = Cmds("80D6"), written = Count("fat_written_bytes"), b0 = Cmds("80B0"), a4 = Cmds("00A4");
    ASSERT_EQ(WithFs([&](BlkFatTokenCtxTag* ctx) { return FatFsCreate(ctx, 0x0101, 0, 1, abc, 3); }), 0u);
    EXPECT_EQ(Cmds("80D6") - d6, 4);
    EXPECT_EQ(Count("fat_written_bytes") - written, 64 + 2 + 1 + 1);
    EXPECT_EQ(Cmds("00A4") - a4, 1);
    EXPECT_GE(Cmds("80B0") - b0, 1);  // the bitmap, and clusters of region 1 not read yet

    // The same id again: refused, nothing written.
    d6 = Cmds("80D6");
    EXPECT_EQ(WithFs([&](BlkFatTokenCtxTag* ctx) { return FatFsCreate(ctx, 0x0101, 5, 1, nullptr, 0); }),
              SLOT_ERR_EXISTS);
    EXPECT_EQ(Cmds("80D6"), d6);

    // Reads outside a 100-byte file; a read of 0 bytes sends nothing.
    ASSERT_EQ(WithFs([&](BlkFatTokenCtxTag* ctx) { return FatFsCreate(ctx, 0x0102, 100, 1, nullptr, 0); }), 0u);
    const long before = AllCmds();
    u8 buf[8];
    EXPECT_EQ(WithFs([&](BlkFatTokenCtxTag* ctx) { return FatFsFileRead(ctx, 100, 1, buf); }), SLOT_ERR_SHORT_READ);
    EXPECT_EQ(WithFs([&](BlkFatTokenCtxTag* ctx) { return FatFsFileRead(ctx, 0, 101, buf); }), SLOT_ERR_SHORT_READ);
    EXPECT_EQ(WithFs([&](BlkFatTokenCtxTag* ctx) { return FatFsFileRead(ctx, 99, 0, buf); }), 0u);
    EXPECT_EQ(AllCmds(), before);

    // A 40-cluster file deleted: wipes of 1024, 1024 and 512 bytes, its first
    // chain entry, and the bitmaps.
    ASSERT_EQ(WithFs([&](BlkFatTokenCtxTag* ctx) { return FatFsCreate(ctx, 0x0103, 40 * 64 - 17, 1, nullptr, 0); }),
              0u);
    d6 = Cmds("80D6");
    written = Count("fat_written_bytes");
    ASSERT_EQ(WithFs([&](BlkFatTokenCtxTag* ctx) { return FatFsDelete(ctx, 0x0103, 1); }), 0u);
    EXPECT_EQ(Cmds("80D6") - d6, 3 + 1 + 2);
    // F001, F002, 0x0101 and 0x0102 take clusters 0-12: the file's 13-52
    // span bitmap bytes 1-6.
    EXPECT_EQ(Count("fat_written_bytes") - written, 2560 + 2 + 2 * 6);
    ExpectSoundChains();
}

TEST_F(FatE2e, AHostileHeaderGivesACode)
{
    Fault("format");
    Attach();
    // Cluster size 96: not a power of two.
    Fault("file-write", "1C4D:69:6000");
    EXPECT_EQ(WithFs([&](BlkFatTokenCtxTag*) { return FatTokenHandleEvent(slot, 4); }), FAT_ERR_BAD_HEADER);
    // 2000 clusters.
    Fault("file-write", "1C4D:69:4000");
    Fault("file-write", "1C4D:61:00F40100");
    EXPECT_EQ(WithFs([&](BlkFatTokenCtxTag*) { return FatTokenHandleEvent(slot, 4); }), FAT_ERR_BAD_HEADER);
}

TEST_F(FatE2e, AnUnformattedTokenOpensAndItsFileOperationsSayNotFormatted)
{
    Attach();
    ASSERT_EQ(XSlotLock(slot), 0u);
    BlkFatTokenCtxTag* ctx = nullptr;
    EXPECT_EQ(FatTokenGetFsCtx(slot, &ctx), SLOT_ERR_NOT_FORMATTED);
    EXPECT_EQ(FatTokenGetCtx(slot, &ctx), 0u);
    XSlotUnlock(slot);
    std::string out;
    testspawn::Run({FAT_PEER, "list"}, &out);
    EXPECT_EQ(out, "rc=e0603100 files=0\n");
}

// The card formats itself (format code 6B2F) under a token that opened
// unformatted: the image is re-read into the block it has, at once.
TEST_F(FatE2e, AFormatFitsTheImageOfAnUnformattedTokenAtOnce)
{
    Attach();
    ASSERT_EQ(XSlotLock(slot), 0u);
    BlkFatTokenCtxTag* ctx = nullptr;
    ASSERT_EQ(FatTokenGetCtx(slot, &ctx), 0u);
    u8 answer[64];
    u32 len = sizeof answer;
    EXPECT_EQ(FatCosGetInfoItem88(slot, 0x6B2F, answer, &len), 0u);
    EXPECT_EQ(FatFsReloadImage(ctx), 0u);
    XSlotUnlock(slot);
    const u8 abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(WithFs([&](BlkFatTokenCtxTag* fs) { return FatFsCreate(fs, 0x0201, 100, 1, abc, 3); }), 0u);
    ExpectSoundChains();
    std::string out;
    testspawn::Run({FAT_PEER, "list"}, &out);
    EXPECT_NE(out.find("rc=0 "), std::string::npos) << out;
}

// A removal after N USB transfers of a create, a delete and a write:
// re-inserted, the token lists, reads and creates, and no cluster is shared.
TEST_F(FatE2e, RemovalInTheMiddleOfCreateDeleteAndWrite)
{
    Fault("format");
    Attach();
    const Bytes keep(150, 0x4B);
    const u8 abc[] = {'a', 'b', 'c'};
    ASSERT_EQ(WithFs([&](BlkFatTokenCtxTag* ctx) {
                  QvErrorCode rc = FatFsCreate(ctx, 0x0201, 150, 1, abc, 3);
                  return rc ? rc : FatFsFileWrite(ctx, 0, 150, keep.data());
              }),
              0u);
    u16 next = 0x0300;
    for (int op = 0; op < 3; ++op) {
        for (int transfers : {1, 3, 5, 9}) {
            SCOPED_TRACE(testing::Message() << "operation " << op << ", removed after " << transfers << " transfers");
            const u16 victim = next++;
            ASSERT_EQ(WithFs([&](BlkFatTokenCtxTag* ctx) { return FatFsCreate(ctx, victim, 300, 1, nullptr, 0); }), 0u);
            Fault("remove-after", std::to_string(transfers));
            const Bytes data(300, 0x77);
            WithFs([&](BlkFatTokenCtxTag* ctx) -> QvErrorCode {
                switch (op) {
                case 0: return FatFsCreate(ctx, next++, 400, 1, nullptr, 0);
                case 1: return FatFsDelete(ctx, victim, 1);
                default: {
                    QvErrorCode rc = FatFsFind(ctx, victim, nullptr, 0, 1, nullptr);
                    return rc ? rc : FatFsFileWrite(ctx, 0, 300, data.data());
                }
                }
            });
            Reinsert();
            ExpectSoundChains();
            Bytes back(150);
            ASSERT_EQ(WithFs([&](BlkFatTokenCtxTag* ctx) {
                          QvErrorCode rc = FatFsFind(ctx, 0, abc, 3, 1, nullptr);
                          return rc ? rc : FatFsFileRead(ctx, 0, 150, back.data());
                      }),
                      0u);
            EXPECT_EQ(back, keep);
            ASSERT_EQ(WithFs([&](BlkFatTokenCtxTag* ctx) { return FatFsCreate(ctx, next++, 200, 1, nullptr, 0); }),
                      0u);
            ExpectSoundChains();
        }
    }
}

// ---- two processes ------------------------------------------------------------------------

std::atomic<u32> g_dataEvents{0};
void CountEvents(u32, u32 code)
{
    if (code & 0x10) ++g_dataEvents;
}

TEST_F(FatE2e, AnOpenWithin800msReadsNoFileSystemData)
{
    Fault("format");
    Attach();
    u32 files = 0;
    ASSERT_EQ(WithFs([&](BlkFatTokenCtxTag* ctx) { return FatFsEnumRegion(ctx, 1, nullptr, &files); }), 0u);
    EXPECT_EQ(files, 2u);
    // This process keeps using the token, so its image stays fresh.
    std::atomic<bool> stop{false};
    std::thread keeper([&] {
        while (!stop) {
            if (XSlotLock(slot) == 0) {
                FatTokenRelease(slot);
                XSlotUnlock(slot);
            }
            usleep(50000);
        }
    });
    const long b0 = Cmds("80B0");
    std::string out;
    testspawn::Run({FAT_PEER, "list"}, &out);
    stop = true;
    keeper.join();
    EXPECT_EQ(out, "rc=0 files=2\n");
    EXPECT_EQ(Cmds("80B0"), b0) << "the peer bound the living image and read nothing of the file system";
}

TEST_F(FatE2e, AStaleImageReloadsAndKeepsItsCounters)
{
    Fault("format");
    Attach();
    u32 before[6];
    ASSERT_EQ(WithFs([&](BlkFatTokenCtxTag* ctx) {
                  FatTokenSetEvent(slot, 0x20);
                  u32 bits = 0;
                  FatTokenGetEvent(slot, 0, &bits);
                  std::memcpy(before, FatImageHead(ctx)->counters, sizeof before);
                  FatImageHead(ctx)->stamp = 0;  // nobody has used it for a while
                  return 0u;
              }),
              0u);
    const long b0 = Cmds("80B0");
    std::string out;
    testspawn::Run({FAT_PEER, "list"}, &out);
    EXPECT_EQ(out, "rc=0 files=2\n");
    EXPECT_GT(Cmds("80B0"), b0) << "the peer read the header again";
    ASSERT_EQ(WithFs([&](BlkFatTokenCtxTag* ctx) {
                  u32 now[6];
                  std::memcpy(now, FatImageHead(ctx)->counters, sizeof now);
                  EXPECT_EQ(0, std::memcmp(now, before, sizeof now)) << "counters kept";
                  u32 bits = 1;
                  EXPECT_EQ(FatTokenGetEvent(slot, 0, &bits), 0u);
                  EXPECT_EQ(bits, 0u) << "no spurious event";
                  return 0u;
              }),
              0u);
}

TEST_F(FatE2e, AnotherProcesssDataChangeIsSeenOnce)
{
    Fault("format");
    Attach();
    g_dataEvents = 0;
    ASSERT_EQ(XSlotRegDevEventCallback(6, 1, CountEvents), 0u);
    std::string out;
    testspawn::Run({FAT_PEER, "setevent"}, &out);
    EXPECT_EQ(out, "rc=0\n");
    for (int i = 0; i < 100 && g_dataEvents == 0; ++i) {
        u32 bits = 0;
        XSlotGetEvent(slot, &bits);
        usleep(20000);
    }
    for (int i = 0; i < 5; ++i) {
        u32 bits = 0;
        XSlotGetEvent(slot, &bits);
    }
    EXPECT_EQ(g_dataEvents.load(), 1u);
    XSlotRegDevEventCallback(6, 0, nullptr);
}

}  // namespace

namespace {

// ---- HID framing A's session -----------------------------------------------------------------------

class FatHidSession : public FatE2e {
protected:
    // One command in transmit mode 1 (the HID session) under the device lock.
    u32 Mode1(const Bytes& cmd, Bytes* answer)
    {
        if (u32 rc = QvDevLock(slot, 10000)) return rc;
        u8 buf[512];
        u32 len = sizeof buf;
        const u32 rc = QvDevTransmit(slot, 1, cmd.data(), static_cast<u32>(cmd.size()), buf, &len);
        QvDevUnlock(slot);
        answer->assign(buf, buf + (len <= sizeof buf ? len : 0));
        return rc;
    }
};

TEST_F(FatHidSession, Mode1GoesEncipheredOverOneKeyExchange)
{
    Fault("format");
    Attach();
    const Bytes version = testhex::Hex("80330000 04 BD02 0201");
    Bytes answer;
    // USB transfers per call, with vtoken's counters of the HID session, tell
    // the frames apart: the key exchange costs a report each way, the command
    // one each way (its answer fits the report the exchange was read with).
    auto transfers = [&] { return Count("usb_transfers"); };
    const long x = Count("hid_key_exchanges"), e = Count("hid_enciphered");
    long t = transfers();
    ASSERT_EQ(Mode1(version, &answer), 0u);
    EXPECT_EQ(answer, testhex::Hex("BD02 0205"));
    EXPECT_EQ(transfers() - t, 2 + 2) << "key exchange, then the enciphered command";
    EXPECT_EQ(Count("hid_key_exchanges") - x, 1);
    EXPECT_EQ(Count("hid_enciphered") - e, 1) << "the command went in a type-36 frame";
    t = transfers();
    ASSERT_EQ(Mode1(version, &answer), 0u);
    EXPECT_EQ(transfers() - t, 2) << "the session is kept";
    EXPECT_EQ(Count("hid_key_exchanges") - x, 1);
    // A long answer (61xx pieces) comes back enciphered as well.
    ASSERT_EQ(Mode1(testhex::Hex("00A4000002 1C4D"), &answer), 0u);
    ASSERT_EQ(Mode1(testhex::Hex("80B0000000 00E1"), &answer), 0u);
    ASSERT_EQ(answer.size(), 225u);
    EXPECT_EQ(answer[151], 0xAA);
    EXPECT_EQ(answer[152], 0x55);
    // The driver's own paths stay on plain type-4 frames and the mode-4 channel.
    EXPECT_EQ(WithFs([&](BlkFatTokenCtxTag* ctx) { return FatFsFind(ctx, 0xF001, nullptr, 0, 1, nullptr); }), 0u);
}

// The token forgets the session (vtoken's lose-session): 6FFB in a plain
// frame, the engine tries once more, and the transport exchanges keys again.
TEST_F(FatHidSession, ALostSessionIsSetUpAgain)
{
    Attach();
    const Bytes version = testhex::Hex("80330000 04 BD02 0201");
    Bytes answer;
    ASSERT_EQ(Mode1(version, &answer), 0u);
    ASSERT_EQ(Count("hid_key_exchanges"), 1);
    Fault("lose-session");
    const long t = Count("usb_transfers"), e = Count("hid_enciphered");
    ASSERT_EQ(Mode1(version, &answer), 0u);
    EXPECT_EQ(answer, testhex::Hex("BD02 0205"));
    EXPECT_EQ(Count("usb_transfers") - t, 2 + 2 + 2) << "6FFB, a new exchange, the command again";
    EXPECT_EQ(Count("hid_key_exchanges"), 2);
    EXPECT_EQ(Count("hid_enciphered") - e, 1) << "the refused frame is not served; the repeat is";
}

}  // namespace
