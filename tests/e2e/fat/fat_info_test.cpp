// What a FAT token says about itself, end to end against vtoken's FAT card:
// the token information record in both layouts (through the Slot function
// list and the driver), the user-PIN-to-be-changed rule by card OS version,
// an unformatted token's record, the label, random numbers, the warning
// message, the media id and raw APDUs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatErrors.h"
#include "drivers/fat/FatImage.h"
#include "drivers/fat/FatTokenInfo.h"
#include "fat_e2e_support.h"
#include "slot/QvDevSlot.h"
#include "slot/SlotClient.h"
#include "slot/SlotTokenInfo.h"
#include "slot/TokenDrvReg.h"
#include "tests/support/attached_slot.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using Bytes = std::vector<u8>;

// The FAT test profile with the switches a case sets.
using fate2e::g_profile;

template <class T>
T Val(T v)
{
    return v;
}

// The token-information file 0xF001 of vtoken's format: the first file of
// region 1 (cluster 0), its 17-byte directory entry first; flags at 44.
constexpr u32 kInfoFileFlags = 481 + 2 * 64 + 832 + 17 + 44;

class FatInfoE2e : public fate2e::FatCardTest {
protected:
    FatInfoE2e() : FatCardTest("") {}

    void SetUp() override
    {
        ASSERT_EQ(XSlotLibInit(), 0u);
        ASSERT_NO_FATAL_FAILURE(UseProfile([](BlkProductCfgTag& p) {
            p.customerTag = 0x5A51424B;  // none of the customers the flag rule names
        }));
        ASSERT_NO_FATAL_FAILURE(InsertCard());
        GiveMediaId();
    }

    BlkTokenInfoTag Info()
    {
        BlkTokenInfoTag info;
        SlotTokenInfoPrepare(&info);
        EXPECT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
        return info;
    }
    // The USB ids the device layer saw at enumeration.
    u32 DeviceIds()
    {
        u32 ids = 0, size = 4;
        EXPECT_EQ(QvDevGetAttr(slot, QV_ATTR_DEVICE_ID, &ids, &size), 0u);
        return ids;
    }
};

TEST_F(FatInfoE2e, TokenInformationInTheFullAndTheOlderLayout)
{
    Fault("format");
    Fault("card-serial", "0000A1B2C3D4E5F6");
    g_profile.snFromDeviceId = 0;
    Attach();
    const BlkTokenInfoTag info = Info();
    EXPECT_EQ(Val(info.size), kTokenInfoSize);
    EXPECT_EQ(Val(info.version), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), info.labelLen), "PLXCertKeyII");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.serial), info.serialLen), "A1B2C3D4E5F6")
        << "the card serial as hexadecimal text, leading zeros dropped";
    // With the profile's serial-source switch: the device identification.
    g_profile.snFromDeviceId = 1;
    const BlkTokenInfoTag byId = Info();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(byId.serial), byId.serialLen), "MEDIAID00001");
    g_profile.snFromDeviceId = 0;
    EXPECT_EQ(Val(info.userPinMin), 6u);
    EXPECT_EQ(Val(info.userPinMax), 20u);
    EXPECT_EQ(Val(info.userPinMaxTries), 6u);
    EXPECT_EQ(Val(info.userPinRemaining), 6u);
    EXPECT_EQ(Val(info.totalMemory), 65536u);
    // Region 1 and the unit store, region 2: vtoken's format geometry.
    EXPECT_EQ(Val(info.totalMemory2[0]), 22528u + 32 * 512);
    EXPECT_EQ(Val(info.totalMemory2[1]), 3072u);
    EXPECT_EQ(Val(info.freeMemory), info.freeMemory2[0] + info.freeMemory2[1]);
    EXPECT_EQ(Val(info.freeMemory2[1]), 3072u);
    EXPECT_LT(Val(info.freeMemory2[0]), 22528u) << "the two system files take clusters";
    EXPECT_EQ(Val(info.driverWord), 4u) << "container slots";
    EXPECT_EQ(info.flags & kTokenFlagInitialized, kTokenFlagInitialized);
    EXPECT_EQ(info.flags & kTokenFlagUserPinToBeChanged, kTokenFlagUserPinToBeChanged) << "a PIN never changed";
    EXPECT_EQ(Val(info.hwVersion), 0x0205u);
    EXPECT_EQ(Val(info.fwVersion), 0x0205u);
    EXPECT_EQ(static_cast<u32>(info.vendorId) << 16 | info.productId, DeviceIds());
    EXPECT_EQ(Val(info.driverWords[0]), 8u) << "certificate entries of the unit store";
    EXPECT_EQ(Val(info.driverWords[1]), 0xFFFFFFFFu);
    EXPECT_EQ(Val(info.defaultAppOpen), 1u);
    EXPECT_EQ(Val(info.tokenType), 1u);
    EXPECT_NE(info.deviceName[0], 0);

    // The older layout straight from the driver: 392 bytes, version 0, and
    // not a byte past them.
    ASSERT_EQ(XSlotLock(slot), 0u);
    BlkTokenInfoTag old;
    std::memset(&old, 0xEE, sizeof old);
    old.size = kTokenInfoSizeShort;
    EXPECT_EQ(FatTokenGetTokenInfo(slot, &old), 0u);
    XSlotUnlock(slot);
    EXPECT_EQ(Val(old.size), kTokenInfoSizeShort);
    EXPECT_EQ(Val(old.version), 0u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const u8*>(&old) + 8, reinterpret_cast<const u8*>(&info) + 8,
                          kTokenInfoSizeShort - 8),
              0);
    const u8* tail = reinterpret_cast<const u8*>(&old) + kTokenInfoSizeShort;
    for (u32 i = 0; i < kTokenInfoSize - kTokenInfoSizeShort; ++i) ASSERT_EQ(tail[i], 0xEE) << i;
}

// The capability word at 552: the asymmetric code of the profile's
// algorithm word above its hash code.  A word whose asymmetric part has no
// code is "not supported" from the driver; one whose hash byte has none
// answers the code the record's rules give for it.
TEST_F(FatInfoE2e, TheCapabilityCodesOfTheAlgorithmWord)
{
    Fault("format");
    Attach();
    struct Row {
        u32 word;
        QvErrorCode rc;
        u32 code;
    };
    const Row rows[] = {
        {0x401, 0, 0x40000},          {0x102, 0, 0x20001},         {0x210, 0, 0x10004},
        {0x80000201, 0, 0x200},       {0x80000410, 0, 0x404},      {0x80000101, 0, 0x100},
        {0x403, FAT_ERR_HASH_CAPABILITY, 0}, {0x400, FAT_ERR_HASH_CAPABILITY, 0},
        {0x801, SLOT_ERR_NOT_SUPPORTED, 0},  {0x80000801, SLOT_ERR_NOT_SUPPORTED, 0},
    };
    const u32 kept = g_profile.hostCipherAlg;
    for (const Row& row : rows) {
        g_profile.hostCipherAlg = row.word;
        BlkTokenInfoTag info;
        SlotTokenInfoPrepare(&info);
        ASSERT_EQ(XSlotLock(slot), 0u);
        EXPECT_EQ(FatTokenGetTokenInfo(slot, &info), row.rc) << std::hex << row.word;
        XSlotUnlock(slot);
        if (row.rc == 0) {
            EXPECT_EQ(Val(info.devAuthAlg), row.code) << std::hex << row.word;
        }
    }
    g_profile.hostCipherAlg = kept;
}

// Cards above OS 0x1FF report the user-PIN-to-be-changed flag from the PIN
// state; older ones from the token-information file.  Both see a file whose
// flag is clear and a PIN never changed.
TEST_F(FatInfoE2e, TheChangePinFlagFollowsThePinStateOnNewerCardsOnly)
{
    Fault("format");
    Fault("file-write", "1C4D:" + std::to_string(kInfoFileFlags) + ":0D048000");  // 0x0080040D: the flag clear
    Attach();
    EXPECT_EQ(Info().flags & kTokenFlagUserPinToBeChanged, kTokenFlagUserPinToBeChanged) << "OS 0x205";
}

TEST_F(FatInfoE2e, AnOlderCardReportsTheFlagOfItsFile)
{
    Fault("format");
    Fault("file-write", "1C4D:" + std::to_string(kInfoFileFlags) + ":0D048000");
    Fault("cos-version", "257");  // 0x101
    Attach();
    const BlkTokenInfoTag info = Info();
    EXPECT_EQ(Val(info.hwVersion), 0x0101u);
    EXPECT_EQ(info.flags & kTokenFlagUserPinToBeChanged, 0u) << "OS 0x101";
    EXPECT_EQ(info.flags & kTokenFlagInitialized, kTokenFlagInitialized);
}

// A token without a file system still answers success, so the record must
// not keep what the caller left in it (that would pass for the token's): it
// is zeroed and carries what the card knows, not initialised.
TEST_F(FatInfoE2e, AnUnformattedTokenReportsItselfNotInitialised)
{
    Attach();
    BlkTokenInfoTag info;
    std::memset(&info, 0xEE, sizeof info);
    info.size = kTokenInfoSize;
    info.version = 2;
    ASSERT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
    EXPECT_EQ(info.flags & kTokenFlagInitialized, 0u);
    EXPECT_EQ(Val(info.labelLen), 0u);
    EXPECT_EQ(info.label[0], 0);
    EXPECT_GT(Val(info.serialLen), 0u);
    EXPECT_EQ(Val(info.hwVersion), 0x0205u);
    EXPECT_EQ(static_cast<u32>(info.vendorId) << 16 | info.productId, DeviceIds());
    EXPECT_EQ(Val(info.tokenType), 1u);
    EXPECT_EQ(Val(info.userPinMaxTries), 0u);
    EXPECT_EQ(Val(info.manufacturerLen), 0u);
    u32 n = 99;
    EXPECT_EQ(Locked([&] { return FatTokenGetTokenInfoRecord(slot, nullptr, &n); }), 0u);
    EXPECT_EQ(n, 0u) << "no label without a file system";
}

// The label alone, read from a record the driver builds, with the
// size-query rule; the label written before is what comes back.
TEST_F(FatInfoE2e, TheLabelOfTheTokenInformationRecord)
{
    Fault("format");
    Attach();
    const std::string label = "Quorv label";
    char out[64];
    u32 n = 0;
    EXPECT_EQ(Locked([&] {
                  if (QvErrorCode rc = FatTokenChangeLabel(slot, label.c_str(), 11)) return rc;
                  return FatTokenGetTokenInfoRecord(slot, nullptr, &n);
              }),
              0u);
    EXPECT_EQ(n, 11u) << "the length alone";
    n = 4;
    EXPECT_EQ(Locked([&] { return FatTokenGetTokenInfoRecord(slot, out, &n); }), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 11u);
    n = sizeof out;
    ASSERT_EQ(Locked([&] { return FatTokenGetTokenInfoRecord(slot, out, &n); }), 0u);
    EXPECT_EQ(std::string(out, n), label);
    EXPECT_EQ(Locked([&] { return FatTokenGetTokenInfoRecord(slot, out, nullptr); }), QV_ERR_INVALID_PARAM);
    n = sizeof out;
    EXPECT_NE(FatTokenGetTokenInfoRecord(slot == 1 ? 2 : 1, out, &n), 0u) << "a slot without a token";
}

TEST_F(FatInfoE2e, ALabelOf32BytesIsWrittenA33ByteOneRefused)
{
    Fault("format");
    Attach();
    const std::string label32(32, 'L');
    ASSERT_EQ(XSlotLock(slot), 0u);
    EXPECT_EQ(FatTokenChangeLabel(slot, label32.c_str(), 32), 0u);
    const std::string label33(33, 'M');
    EXPECT_EQ(FatTokenChangeLabel(slot, label33.c_str(), 33), SLOT_ERR_PARAM);
    XSlotUnlock(slot);
    const BlkTokenInfoTag info = Info();
    EXPECT_EQ(Val(info.labelLen), 32u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 32), label32);
    // Another process reads it from the card.
    XSlotLibFinal();
    ASSERT_EQ(XSlotLibInit(), 0u);
    Attach();
    EXPECT_EQ(Val(Info().labelLen), 32u);
}

TEST_F(FatInfoE2e, GenRandOf64FillsAllAndKeeps32)
{
    Fault("format");
    Attach();
    const long before = std::max(0L, vt.Counter(serial, "fat_cmd_0084"));
    u8 buf[64];
    std::memset(buf, 0, sizeof buf);
    ASSERT_EQ(XSlotGenRand(slot, buf, 64u), 0u);
    EXPECT_EQ(vt.Counter(serial, "fat_cmd_0084") - before, 2) << "two 32-byte challenges";
    const Bytes zeros(32, 0);
    EXPECT_NE(Bytes(buf + 32, buf + 64), zeros);
    ASSERT_EQ(XSlotLock(slot), 0u);
    BlkFatTokenCtxTag* ctx = nullptr;
    ASSERT_EQ(FatTokenGetCtx(slot, &ctx), 0u);
    EXPECT_EQ(Val(ctx->lastChallengeLen), 32u);
    EXPECT_EQ(std::memcmp(ctx->lastChallenge, buf, 32), 0);
    XSlotUnlock(slot);
}

TEST_F(FatInfoE2e, WarningMessageMediaIdAndRawApdus)
{
    Fault("format");
    Attach();
    ASSERT_EQ(XSlotSetWarningMsg(slot, "Mind the token"), 0u);
    ASSERT_EQ(XSlotLock(slot), 0u);
    u8 text[64];
    u32 n = sizeof text;
    EXPECT_EQ(FatTokenGetDevData(slot, text, &n), 0u);
    EXPECT_EQ(n, 15u);
    EXPECT_STREQ(reinterpret_cast<const char*>(text), "Mind the token");
    n = 4;
    EXPECT_EQ(FatTokenGetDevData(slot, text, &n), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 15u);
    const std::string tooLong(kFatWarningMax + 1, 'w');
    EXPECT_EQ(FatTokenSetWarningMsg(slot, tooLong.c_str()), SLOT_ERR_PARAM);
    XSlotUnlock(slot);

    u8 id[64];
    n = sizeof id;
    ASSERT_EQ(XSlotGetMediaId(slot, id, &n), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id), n), "MEDIAID00001");

    const Bytes version = testhex::Hex("80330000 04 BD02 0201");
    for (u32 viaHook : {0u, 1u}) {
        u8 answer[64];
        n = sizeof answer;
        ASSERT_EQ(XSlotSendApduPlus(slot, version.data(), static_cast<u32>(version.size()), answer, &n, viaHook), 0u)
            << viaHook;
        EXPECT_EQ(Bytes(answer, answer + n), testhex::Hex("BD02 0205")) << viaHook;
    }
}

}  // namespace
