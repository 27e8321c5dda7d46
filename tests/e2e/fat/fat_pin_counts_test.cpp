// The FAT user PIN's remote operations and its counters, end to end against
// vtoken's FAT card: a remote-authentication block the card could not take
// is refused before anything is sent, a good one reaches the missing
// remote command of this configuration; and the token information reads
// the PIN counters through the image's cache, so that a login and a
// signature ask the card for them once, while what they report still
// follows the card.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "crypto/QvAsymKey.h"
#include "crypto/QvHash.h"
#include "fat_e2e_support.h"
#include "slot/SlotKeys.h"
#include "slot/SlotPin.h"
#include "slot/SlotTokenInfo.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u32 kNoMember = 0xE0600003;  // the configuration has no remote command
constexpr u32 kBadBlock = 0xE0603004;

class FatPinCountsE2e : public fate2e::FatCardTest {
protected:
    FatPinCountsE2e() : FatCardTest("fatpincounts") {}

    void SetUp() override
    {
        ASSERT_EQ(XSlotLibInit(), 0u);
        ASSERT_NO_FATAL_FAILURE(UseProfile([](BlkProductCfgTag& p) {
            p.devCfg.tableId = fate2e::OwnTableId(0x0C000000u);
        }));
        ASSERT_NO_FATAL_FAILURE(InsertFormatted());
        ASSERT_NO_FATAL_FAILURE(Attach());
        ASSERT_NO_FATAL_FAILURE(StartStandIn());
    }

    long Commands() { return Count("commands"); }

    // The card commands since the last look, as vtoken traced them.
    std::vector<std::string> Trace()
    {
        std::istringstream in(vt.Ctl({"trace", "--serial", serial}));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    static size_t PinInfoReads(const std::vector<std::string>& trace)
    {
        size_t n = 0;
        for (const std::string& line : trace) n += line.find("tag=B9") != std::string::npos;
        return n;
    }

    BlkTokenInfoTag Info()
    {
        BlkTokenInfoTag info;
        SlotTokenInfoPrepare(&info);
        EXPECT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
        return info;
    }
};

// Each remote operation: a block of kind 1, or whose hash has no card code
// for the product's key family (SM2), is refused with nothing sent; a good
// block (kind 0, SM3) gets as far as the remote command, which this
// configuration does not have: it answers before any card command and
// before any dialog.
TEST_F(FatPinCountsE2e, RemoteBlocksAreCheckedBeforeAnythingIsSent)
{
    const Bytes random(8, 0x5A), proof(32, 0xA5);
    const std::string newPin = "13572468";
    auto block = [&](u32 kind, u32 hash) {
        BlkRemoteAuthTag b{};
        b.kind = kind;
        b.hashAlg = hash;
        b.dataA = proof.data();
        b.dataALen = static_cast<u32>(proof.size());
        b.dataB = random.data();
        b.dataBLen = static_cast<u32>(random.size());
        return b;
    };
    auto unblock = [&](const BlkRemoteAuthTag& b) {
        return XSlotUnblockPinRemote(slot, &b, 1u, reinterpret_cast<const u8*>(newPin.data()),
                                     static_cast<u32>(newPin.size()), static_cast<void*>(nullptr));
    };
    auto init = [&](const BlkRemoteAuthTag& b) {
        BlkInitTokenParamTag param{};
        param.pinLen = kInitTokenNoLength;  // the default PIN
        param.labelLen = kInitTokenNoLength;
        return XSlotInitTokenRemote(slot, &b, &param, 0u, 0u);
    };
    const struct {
        const char* name;
        bool init;
        u32 kind, hash;
        u32 rc;
    } rows[] = {
        {"unblock, good block", false, 0, QV_HASH_SM3, kNoMember},
        {"unblock, SHA-256 under SM2", false, 0, QV_HASH_SHA256, kNoMember},
        {"unblock, kind 1", false, 1, QV_HASH_SM3, kBadBlock},
        {"unblock, SHA-1 under SM2", false, 0, QV_HASH_SHA1, kBadBlock},
        {"unblock, unknown hash", false, 0, 0x12345678, kBadBlock},
        {"init, good block", true, 0, QV_HASH_SM3, kNoMember},
        {"init, SHA-1 under SM2", true, 0, QV_HASH_SHA1, kBadBlock},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const long before = Commands();
        const BlkRemoteAuthTag b = block(r.kind, r.hash);
        EXPECT_EQ(r.init ? init(b) : unblock(b), r.rc);
        EXPECT_EQ(Commands(), before) << "nothing sent";
    }
    EXPECT_EQ(uistubtest::CapturedCount(ui.dir + "/cap", UI_REQ_CONFIRM), 0u) << "no dialog was opened";
    u8 buffer[256];
    u32 len = sizeof buffer;
    const long before = Commands();
    EXPECT_EQ(XSlotGetRemoteAuthParam(slot, 1u, buffer, &len, static_cast<void*>(nullptr)), kNoMember);
    EXPECT_EQ(Commands(), before);
    // The user PIN still holds, untouched by any of them.
    EXPECT_EQ(Verify(fate2e::kUserPin), 0u);
}

// A login, a signature and the token information read around them (as a
// PKCS#11 client reads it) ask the card for the user PIN's counters once;
// a wrong PIN then shows in the token information without another read.
TEST_F(FatPinCountsE2e, LoginAndSignatureReadThePinCountersOnce)
{
    const u32 cnt = Container("count");
    Login();
    ASSERT_EQ(XSlotCntGenKey(cnt, 2u, 2u, 256u, 0u, nullptr), 0u);
    Trace();

    for (int i = 0; i < 4; ++i) Info();
    Login();
    for (int i = 0; i < 4; ++i) Info();
    Bytes digest(32, 0x42);
    u32 h = 0;
    ASSERT_EQ(XSlotHashInit(slot, QV_HASH_SM3, &h), 0u);
    ASSERT_EQ(XSlotHashSetValue(h, digest.data()), 0u);
    u8 sig[64];
    u32 len = sizeof sig;
    EXPECT_EQ(XSlotCntSignHash(cnt, 2u, h, sig, &len, nullptr, nullptr), 0u);
    XSlotHashRelease(h);
    BlkTokenInfoTag info = Info();
    const std::vector<std::string> trace = Trace();
    bool signed_ = false;
    for (const std::string& line : trace) signed_ = signed_ || line.find(" 80 38 ") != std::string::npos;
    EXPECT_TRUE(signed_) << "the trace holds the signature";
    EXPECT_LE(PinInfoReads(trace), 1u) << "the counters come from the cache";
    const u32 max = info.userPinMaxTries;
    EXPECT_GT(max, 1u);
    EXPECT_EQ(info.userPinRemaining, max);

    // A wrong PIN: the card's answer sets the cached count.
    EXPECT_NE(Verify("00000000"), 0u);
    info = Info();
    EXPECT_EQ(info.userPinRemaining, max - 1);
    EXPECT_EQ(PinInfoReads(Trace()), 0u);
    Login();
    EXPECT_EQ(Info().userPinRemaining, max);
}

}  // namespace
