// Token initialisation's format step and the bank editions' format routines
// end to end against vtoken's FAT card: the format-PIN switch, the bank
// header on an older card OS, the format unlocked by the diversified device
// key (its key derived here with openssl, independently), and the remote
// change of the user PIN (80 3B 01), in the shipped recipe and in the SM4
// one a card may expect, with 80 30 beside it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/QvScopedOverride.h"
#include "drivers/fat/FatCnt.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatEdition.h"
#include "drivers/fat/FatFs.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/fat/FatPin.h"
#include "drivers/fat/FatToken.h"
#include "fat_e2e_support.h"
#include "slot/QvDevPolicy.h"
#include "slot/TokenDrvReg.h"
#include "tests/support/attached_slot.h"
#include "tests/support/hex.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uistub_standin.h"

namespace {

using Bytes = std::vector<u8>;
using testhex::Hex;
using testhex::ToHex;

using fate2e::kUserPin;  // vtoken's format default
const char kRoot[] = "K3y-Root/Bank.01", kText[] = "BNK7";

using fate2e::g_profile;

Bytes Des2Ecb(const Bytes& key, const Bytes& in)
{
    Bytes out(in.size() + 16);
    int n = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_des_ede_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n));
    return out;
}

Bytes WithComplement(const Bytes& v)
{
    Bytes out = v;
    for (u8 b : v) out.push_back(static_cast<u8>(~b));
    return out;
}

BlkInitTokenParamTag Init(const std::string& soPin = "")
{
    BlkInitTokenParamTag p;
    std::memset(&p, 0, sizeof p);
    p.labelLen = kInitTokenNoLength;
    p.pinLen = soPin.empty() ? kInitTokenNoLength : static_cast<u32>(soPin.size());
    std::memcpy(p.pin, soPin.data(), soPin.size());
    return p;
}

class FatEditionE2e : public fate2e::FatCardTest {
protected:
    FatEditionE2e()
        : FatCardTest("fatedit", 5000, "* ok\n",
                      std::string("fat.devkey_root = ") + kRoot + "\nfat.devkey_text = " + kText + "\n")
    {
    }

    void SetUp() override
    {
        ASSERT_EQ(XSlotLibInit(), 0u);
        ASSERT_NO_FATAL_FAILURE(
            UseProfile([](BlkProductCfgTag& p) { p.devCfg.tableId = fate2e::OwnTableId(0x0F000000u); }));
        ASSERT_NO_FATAL_FAILURE(InsertCard());
    }
    void TearDown() override
    {
        format_.reset();
        FatCardTest::TearDown();
    }

    // The card's settings before the driver first opens it, then formatted and attached.
    void Attach()
    {
        GiveMediaId();
        Fault("format");
        FatCardTest::Attach();
    }
    void UseFormat(FatHookFormat format)
    {
        format_.reset();
        format_.emplace(*FatTokenGetHooks(), [format](BlkFatTokenHooksTag& t) { t.FormatToken = format; });
    }
    std::optional<ScopedPatch<FatTokenInstallHooks>> format_;
    Bytes CardSerial()
    {
        u8 s[32];
        u32 n = sizeof s;
        EXPECT_EQ(XSlotLock(slot), 0u);
        EXPECT_EQ(FatCosGetSerial(slot, s, &n), 0u);
        XSlotUnlock(slot);
        return Bytes(s, s + n);
    }
    // Bytes of a card file as the card holds them.
    Bytes CardFile(u16 id, u32 offset, u32 length)
    {
        Bytes out(length);
        EXPECT_EQ(XSlotLock(slot), 0u);
        EXPECT_EQ(FatCosSelect(slot, id), 0u);
        EXPECT_EQ(FatCosReadBinary(slot, offset, length, out.data()), 0u);
        XSlotUnlock(slot);
        return out;
    }
};

TEST_F(FatEditionE2e, TheFormatPinSwitch)
{
    Attach();
    u32 file = 0;
    ASSERT_EQ(XSlotFileCreateViaName(slot, "before", 10u, 1u, &file), 0u);
    // Off: the format code alone; the card's default PINs again.
    g_profile.formatSetsPin = 0;
    BlkInitTokenParamTag p = Init("55667788");
    ASSERT_EQ(XSlotInitToken(slot, &p), 0u);
    EXPECT_EQ(Verify(kUserPin), 0u);
    EXPECT_EQ(XSlotFileCreateViaName(slot, "before", 10u, 1u, &file), 0u) << "re-read: the old file went";
    // On, with an SO-PIN field other than the default user PIN: the format
    // carries the change to that PIN.
    g_profile.formatSetsPin = 1;
    ASSERT_EQ(XSlotInitToken(slot, &p), 0u);
    EXPECT_EQ(Verify("55667788"), 0u) << "the new user PIN";
    EXPECT_TRUE(QvIsPinRetry(Verify(kUserPin)));
    // On, with the default user PIN in the field: the format code.
    p = Init(kUserPin);
    ASSERT_EQ(XSlotInitToken(slot, &p), 0u);
    EXPECT_EQ(Verify(kUserPin), 0u);
}

TEST_F(FatEditionE2e, TheBankFormatLaysDownItsHeaderOnAnOlderCard)
{
    Fault("cos-version", "0x1FF");
    Attach();
    UseFormat(FatTokenBankFormat);
    const long writes = Cmds("80D6");
    const BlkInitTokenParamTag p = Init();
    ASSERT_EQ(XSlotInitToken(slot, &p), 0u);
    EXPECT_GE(Cmds("80D6") - writes, 3) << "header, token information, container table";
    // The header as the bank edition gives it.
    Bytes expected(FAT_HEADER_SIZE, 0);
    auto put = [&](size_t at, const Bytes& v) { std::copy(v.begin(), v.end(), expected.begin() + at); };
    put(0, {1});
    put(8, CardSerial());
    put(41, Bytes{'Q', 'v', 'k', 'T', 'o', 'k', 'e', 'n'});
    put(57, Hex("08 40 4003 00580000 000C0000 4000"));
    put(73, Bytes{'P', 'L', 'X', 'C', 'e', 'r', 't', 'K', 'e', 'y', 'I', 'I'});
    put(151, Hex("AA55 08 20 0002"));
    EXPECT_EQ(ToHex(CardFile(FAT_FILE_HEADER, 0, FAT_HEADER_SIZE)), ToHex(expected));
    // The token works on the laid-down file system: files and the default PIN.
    EXPECT_EQ(Verify(kUserPin), 0u);
    u32 file = 0;
    EXPECT_EQ(XSlotFileCreateViaName(slot, "after", 10u, 1u, &file), 0u);
    u32 cnt = 0;
    ASSERT_EQ(XSlotLock(slot), 0u);
    EXPECT_EQ(FatTokenCntCreate(slot, 0, "bank", &cnt), 0u);
    XSlotUnlock(slot);
    EXPECT_EQ(cnt, 1u);
}

TEST_F(FatEditionE2e, ANewerCardKeepsTheHeaderItsFormatMade)
{
    Attach();
    UseFormat(FatTokenBankFormat);
    const Bytes before = CardFile(FAT_FILE_HEADER, 0, FAT_HEADER_SIZE);
    const long writes = Cmds("80D6");
    const BlkInitTokenParamTag p = Init();
    ASSERT_EQ(XSlotInitToken(slot, &p), 0u);
    EXPECT_EQ(Cmds("80D6"), writes);
    EXPECT_EQ(CardFile(FAT_FILE_HEADER, 0, FAT_HEADER_SIZE), before);
}

TEST_F(FatEditionE2e, TheDiversifiedDeviceKeyUnlocksTheFormat)
{
    // Policy bytes 256..259 are bytes 15..18 of the card's device record.
    Bytes record(128, 0);
    const Bytes tag = Hex("5A51424B");
    std::copy(tag.begin(), tag.end(), record.begin() + 15);
    Fault("data-item", "868E:" + ToHex(record));
    Attach();
    // The key the card must hold, derived here: D = text, policy bytes 259..256.
    Bytes d(kText, kText + 4);
    d.insert(d.end(), {0x5A, 0x51, 0x42, 0x4B});
    const Bytes root(kRoot, kRoot + 16);
    const Bytes serial8 = CardSerial();
    ASSERT_GE(serial8.size(), 8u);
    const Bytes key =
        Des2Ecb(Des2Ecb(root, WithComplement(d)), WithComplement(Bytes(serial8.begin(), serial8.begin() + 8)));

    // The driver reads the record's bytes as the policy's, and derives as openssl does.
    ASSERT_EQ(XSlotLock(slot), 0u);
    BlkDevPolicyTag* policy = nullptr;
    EXPECT_EQ(SlotGetDevPolicy(slot, &policy), 0u);
    // (the record's big-endian tag, kept as a native word)
    const u8* raw = reinterpret_cast<const u8*>(policy);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(ToHex(Bytes(raw + 256, raw + 260)), "4b42515a");
    u8 derived[16];
    EXPECT_EQ(FatTokenDevKeyDerive(d.data(), serial8.data(), derived), 0u);
    XSlotUnlock(slot);
    EXPECT_EQ(ToHex(Bytes(derived, derived + 16)), ToHex(key));

    UseFormat(FatTokenFormatUnlocked);
    const BlkInitTokenParamTag p = Init();
    // A card whose device-key PIN is another key refuses the proof: no format.
    Fault("device-key-pin", ToHex(Bytes(16, 0x42)));
    u32 file = 0;
    ASSERT_EQ(XSlotFileCreateViaName(slot, "kept", 10u, 1u, &file), 0u);
    EXPECT_TRUE(QvIsPinRetry(XSlotInitToken(slot, &p)));
    EXPECT_NE(XSlotFileCreateViaName(slot, "kept", 10u, 1u, &file), 0u) << "not formatted: the file is still there";
    // The derived key: authenticated, unlocked, formatted.
    Fault("device-key-pin", ToHex(key));
    ASSERT_EQ(XSlotInitToken(slot, &p), 0u);
    EXPECT_EQ(XSlotFileCreateViaName(slot, "kept", 10u, 1u, &file), 0u) << "formatted";
}

// The remote change of the user PIN: the card's challenge from its
// remote-authentication parameters, slot 19's cryptogram as C1, sent
// through the secure channel; the PIN the card then takes is the new one.
// And 80 30, which nothing else sends, reaches the card too.
TEST_F(FatEditionE2e, TheRemotePinChangeAndCommand30ReachTheCard)
{
    Attach();
    const std::string fresh = "86427531";
    const Bytes auth = Hex("A1A2A3A4");
    // Builds the command from old to new over fresh parameters and sends it.
    auto change = [&](const std::string& from, const std::string& to) {
        return Locked([&]() -> QvErrorCode {
            u8 oldKey[16], newKey[16];
            u32 n1 = 16, n2 = 16;
            if (QvErrorCode rc = FatTokenHookHashPin(slot, reinterpret_cast<const u8*>(from.data()),
                                                     static_cast<u32>(from.size()), oldKey, &n1))
                return rc;
            if (QvErrorCode rc = FatTokenHookHashPin(slot, reinterpret_cast<const u8*>(to.data()),
                                                     static_cast<u32>(to.size()), newKey, &n2))
                return rc;
            u8 params[16];
            u32 paramsLen = sizeof params;
            if (QvErrorCode rc = FatCosReadRemoteAuthParam(slot, params, &paramsLen)) return rc;
            BlkRemoteAuthTag record{};
            record.dataA = auth.data();
            record.dataALen = static_cast<u32>(auth.size());
            record.dataB = params;
            record.dataBLen = paramsLen;
            u8 cmd[64];
            u32 cmdLen = sizeof cmd;
            if (QvErrorCode rc = FatCosBuildRemotePinCmd(slot, FAT_REMOTE_RECORD_USER_PIN, &record, oldKey, 16,
                                                         newKey, 16, cmd, &cmdLen))
                return rc;
            u8 answer[16];
            u32 answerLen = sizeof answer;
            return FatCosSend(slot, FatRoute::Hook, cmd, cmdLen, answer, &answerLen);
        });
    };
    const long remote = Cmds("803B");
    EXPECT_TRUE(QvIsPinRetry(change("00000000", fresh))) << "a wrong old PIN: the card's cryptogram check fails";
    EXPECT_EQ(Verify(kUserPin), 0u) << "unchanged";
    ASSERT_EQ(change(kUserPin, fresh), 0u);
    EXPECT_EQ(Cmds("803B") - remote, 4) << "parameters and change, twice";
    EXPECT_EQ(Verify(fresh), 0u) << "the new PIN";
    EXPECT_TRUE(QvIsPinRetry(Verify(kUserPin)));

    // A card that expects the SM4 change recipe refuses slot 19's shipped
    // form and takes the SM4 form an edition puts in the slot.
    const std::string third = "97531864";
    Fault("pin-form", "change-sm4");
    EXPECT_TRUE(QvIsPinRetry(change(fresh, third)));
    EXPECT_EQ(Verify(fresh), 0u) << "unchanged";
    {
        ScopedPatch<FatTokenInstallHooks> sm4(*FatTokenGetHooks(), [](BlkFatTokenHooksTag& t) {
            t.BuildChangeCmdWithChallenge = FatTokenChangeCmdSm4WithChallenge;
        });
        ASSERT_EQ(change(fresh, third), 0u);
    }
    Fault("pin-form", "standard");
    EXPECT_EQ(Verify(third), 0u) << "the PIN the SM4 form carried";

    const long before = Cmds("8030");
    const Bytes a = Hex("A1A2"), b = Hex("B1B2B3");
    EXPECT_EQ(Locked([&] { return FatCosCommand30(slot, 0x0102, a.data(), 2, b.data(), 3); }), 0u);
    EXPECT_EQ(Cmds("8030") - before, 1);
}

}  // namespace
