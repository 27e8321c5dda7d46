// The further PIN cryptogram forms end to end: the test points hook slot 7,
// 8 or 10 at a form, as an edition would, and vtoken's FAT card, told which
// recipe it expects (`pin-form`), checks the proof or the change with its own
// OpenSSL code.  The same form against a card that expects another recipe
// fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/QvScopedOverride.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/fat/FatPin.h"
#include "fat_e2e_support.h"
#include "slot/SlotPin.h"
#include "tests/support/hex.h"

namespace {

using Bytes = std::vector<u8>;
using fate2e::kUserPin;

class FatPinFormsE2e : public fate2e::FatCardTest {
protected:
    FatPinFormsE2e() : FatCardTest("fatformsui", 20000) {}

    void SetUp() override
    {
        ASSERT_EQ(XSlotLibInit(), 0u);
        ASSERT_NO_FATAL_FAILURE(InsertFormatted());
        ASSERT_NO_FATAL_FAILURE(Attach());
        ASSERT_NO_FATAL_FAILURE(StartStandIn());
    }
    u32 Change(const std::string& from, const std::string& to)
    {
        return XSlotChangePin(slot, 1u, reinterpret_cast<const u8*>(from.data()), static_cast<u32>(from.size()),
                              reinterpret_cast<const u8*>(to.data()), static_cast<u32>(to.size()));
    }
};

TEST_F(FatPinFormsE2e, EachFormPassesTheCardThatExpectsItAndNoOther)
{
    struct Row {
        const char* name;
        FatHookPinCmd verify;
        FatHookChangeCmd change;
        const char* form;
        QvErrorCode otherwise;  // against the card expecting the standard recipe
    };
    // The XOR form comes last: a card of the standard recipe cannot see the
    // XOR inside the cryptogram, takes the change and keeps a key that no
    // PIN gives.
    const Row rows[] = {
        {"verify, SM4", FatTokenVerifyCmdSm4, nullptr, "verify-sm4", QvCardStatus(0x6700)},
        {"verify, 00 82 triple DES", FatTokenVerifyCmdDes, nullptr, "verify-des", QvCardStatus(0x6A86)},
        {"change, no session key", nullptr, FatTokenChangeCmdNoSession, "change-plain", QV_SW_PIN_RETRY | 5},
        {"change, SM4", nullptr, FatTokenChangeCmdSm4, "change-sm4", QV_SW_PIN_RETRY | 5},
        {"change, SM4 and SM3", nullptr, FatTokenChangeCmdSm4Sm3, "change-sm4-sm3", QvCardStatus(0x6700)},
        {"change, XOR", nullptr, FatTokenChangeCmdXor, "change-xor", 0},
    };
    std::string pin = kUserPin;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Row* r = &row;
        const std::string next = "1357246" + std::to_string(n++);
        {
            ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(), [r](BlkFatTokenHooksTag& t) {
                if (r->verify) t.BuildVerifyCmd = r->verify;
                if (r->change) t.BuildChangeCmd = r->change;
            });
            Fault("pin-form", row.form);
            if (row.verify) {
                EXPECT_EQ(Verify(pin), 0u);
                EXPECT_EQ(Verify("00000000"), QV_SW_PIN_RETRY | 5) << "a wrong PIN in the same form";
                EXPECT_EQ(Verify(pin), 0u);
                Fault("pin-form", "standard");
                EXPECT_EQ(Verify(pin), row.otherwise);
            } else {
                // The card's standard verify proves the new PIN.
                ASSERT_EQ(Change(pin, next), 0u);
                EXPECT_EQ(Verify(pin), QV_SW_PIN_RETRY | 5);
                EXPECT_EQ(Verify(next), 0u);
                pin = next;
                Fault("pin-form", "standard");
                EXPECT_EQ(Change(pin, "24682468"), row.otherwise);
            }
        }
        if (row.otherwise) {
            EXPECT_EQ(Verify(pin), 0u) << "the standard recipe, the PIN unchanged";
        }
    }
    EXPECT_EQ(Verify("24682468"), QV_SW_PIN_RETRY | 5) << "the XOR went into the key";
    EXPECT_EQ(Verify(pin), QV_SW_PIN_RETRY | 4);
}

// The masked form of the reference-2 proof: the caller's 32 bytes are the
// PIN and the value it is XORed with, and the card holds their XOR.
TEST_F(FatPinFormsE2e, TheMaskedDeviceKeyProofIsTheXorOfItsTwoHalves)
{
    const Bytes key = testhex::Hex("00112233445566778899AABBCCDDEEFF");
    const Bytes mask = testhex::Hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    Bytes both = key, held(16);
    both.insert(both.end(), mask.begin(), mask.end());
    for (size_t i = 0; i < 16; ++i) held[i] = static_cast<u8>(key[i] ^ mask[i]);
    Fault("device-key-pin", testhex::ToHex(held));
    auto verify = [&](const Bytes& v) { return XSlotVerifyPin(slot, 3u, v.data(), static_cast<u32>(v.size())); };
    {
        ScopedPatch<FatTokenInstallHooks> hooks(
            *FatTokenGetHooks(), [](BlkFatTokenHooksTag& t) { t.BuildVerifyCmdRef2 = FatTokenVerifyCmdRef2Masked; });
        EXPECT_EQ(verify(both), 0u);
        Bytes wrong = both;
        wrong[31] ^= 0x01;
        EXPECT_EQ(verify(wrong), QV_SW_PIN_RETRY | 5) << "another value";
        EXPECT_EQ(verify(both), 0u);
        EXPECT_EQ(verify(held), SLOT_ERR_PARAM) << "16 bytes carry no value";
    }
    EXPECT_EQ(verify(held), 0u) << "the standard proof with the XOR itself";
    EXPECT_EQ(verify(both), SLOT_ERR_PARAM);
}

}  // namespace
