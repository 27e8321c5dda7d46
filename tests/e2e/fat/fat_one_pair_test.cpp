// A FAT product whose containers hold one key pair (the built-in profile's
// single-key switch), end to end against vtoken's FAT card: a generation or
// key write that would put a second pair beside the container's one, or an
// exchange pair in the signature pair's place, is refused before the card
// is touched, and the signature pair the container held still signs what
// openssl verifies.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/QvAsymKey.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "fat_e2e_support.h"
#include "slot/SlotKeys.h"
#include "tests/support/openssl_peer.h"

namespace {

using Bytes = std::vector<u8>;
using openssltest::Openssl;
using openssltest::WriteFile;

constexpr u32 kSign = 2, kExchange = 1, kSm2 = 2;
constexpr u32 kOneKeyPair = 0xE060310F;

class FatOnePairE2e : public fate2e::FatCardTest {
protected:
    FatOnePairE2e() : FatCardTest("fatonepair") {}
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartLoggedIn([](BlkProductCfgTag& p) {
            p.devCfg.tableId = fate2e::OwnTableId(0x0E000000u);
            ASSERT_EQ(p.singleKeyUsage, 1u) << "the built-in profile is a one-pair product";
        }));
    }


    // An SM2 signature of text by the container's signature pair, checked
    // by openssl against the public key given (the default user id).
    void SignsForOpenssl(u32 cnt, const BlkAsymKeyTag& pub, const std::string& text)
    {
        ASSERT_TRUE(fate2e::PublicPem(pub, Path("sign.pem")));
        const Bytes data(text.begin(), text.end());
        u8 z[32];
        ASSERT_EQ(QvSm2GetZa(nullptr, pub.sm2.x, pub.sm2.y, z), 0u);
        Bytes zm(z, z + 32);
        zm.insert(zm.end(), data.begin(), data.end());
        Bytes digest(32);
        unsigned n = 0;
        ASSERT_EQ(EVP_Digest(zm.data(), zm.size(), digest.data(), &n, EVP_sm3(), nullptr), 1);
        u32 h = 0;
        ASSERT_EQ(XSlotHashInit(slot, QV_HASH_SM3, &h), 0u);
        u8 sig[64];
        u32 len = sizeof sig;
        u32 rc = XSlotHashSetValue(h, digest.data());
        if (rc == 0) rc = XSlotCntSignHash(cnt, kSign, h, sig, &len, nullptr, nullptr);
        XSlotHashRelease(h);
        ASSERT_EQ(rc, 0u);
        ASSERT_EQ(len, 64u);
        using openssltest::DerItem;
        Bytes body = DerItem(0x02, Bytes(sig, sig + 32));
        const Bytes s = DerItem(0x02, Bytes(sig + 32, sig + 64));
        body.insert(body.end(), s.begin(), s.end());
        WriteFile(Path("data"), data);
        WriteFile(Path("sig"), DerItem(0x30, body));
        std::string out;
        EXPECT_EQ(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", Path("sign.pem"), "-rawin", "-digest", "sm3",
                           "-pkeyopt", "distid:1234567812345678", "-in", Path("data"), "-sigfile", Path("sig")},
                          &out),
                  0)
            << out;
    }

    // Card commands that change keys or records: generations and writes.
    long Writes() { return Cmds("8046") + Cmds("80D6"); }
};

// A container that holds its signature pair refuses an exchange pair,
// generated or written, with one code; nothing reaches the card and the
// signature pair keeps signing.
TEST_F(FatOnePairE2e, AnExchangePairBesideTheSignaturePairIsRefusedAndTheSignatureStillVerifies)
{
    const u32 cnt = Container("one");
    ASSERT_EQ(XSlotCntGenKey(cnt, kSign, kSm2, 256, 0, nullptr), 0u);
    const BlkAsymKeyTag before = PublicKey(cnt, kSign);
    ASSERT_EQ(before.keyType, QV_ASYM_SM2);
    ASSERT_NO_FATAL_FAILURE(SignsForOpenssl(cnt, before, "signed before the refusals"));

    BlkAsymKeyTag other;
    std::memset(&other, 0, sizeof other);
    ASSERT_EQ(XSlotGenTempAsymKey2(slot, kSm2, 256, &other), 0u);
    const long writes = Writes();
    const long generations = Cmds("8046");
    EXPECT_EQ(XSlotCntGenKey(cnt, kExchange, kSm2, 256, 0, nullptr), kOneKeyPair);
    EXPECT_EQ(XSlotCntWriteAsymKey(cnt, kExchange, 0, &other), kOneKeyPair);
    EXPECT_EQ(Writes(), writes) << "nothing written";
    EXPECT_EQ(Cmds("8046"), generations) << "no generation sent";

    BlkSlotCntInfoTag info;
    ASSERT_EQ(XSlotCntGetInfo(cnt, &info), 0u);
    EXPECT_EQ(info.exchange.keyBits, 0u) << "no exchange pair";
    const BlkAsymKeyTag after = PublicKey(cnt, kSign);
    EXPECT_EQ(std::memcmp(after.sm2.x, before.sm2.x, 32), 0);
    EXPECT_EQ(std::memcmp(after.sm2.y, before.sm2.y, 32), 0);
    ASSERT_NO_FATAL_FAILURE(SignsForOpenssl(cnt, before, "signed after the refusals"));

    // The signature pair itself can still be replaced, as on any product.
    ASSERT_EQ(XSlotCntGenKey(cnt, kSign, kSm2, 256, 0, nullptr), 0u);
    const BlkAsymKeyTag fresh = PublicKey(cnt, kSign);
    EXPECT_NE(std::memcmp(fresh.sm2.x, before.sm2.x, 32), 0);
    ASSERT_NO_FATAL_FAILURE(SignsForOpenssl(cnt, fresh, "signed by the new pair"));
}

// An exchange pair asked for in an empty container is refused as well: the
// product would put it in the signature slot, where its caller never looks
// for it; the container stays empty for the signature pair that follows.
TEST_F(FatOnePairE2e, AnExchangePairIsRefusedInAnEmptyContainerWhichThenTakesTheSignaturePair)
{
    const u32 cnt = Container("empty");
    const long writes = Writes();
    EXPECT_EQ(XSlotCntGenKey(cnt, kExchange, kSm2, 256, 0, nullptr), kOneKeyPair);
    EXPECT_EQ(Writes(), writes);
    BlkSlotCntInfoTag info;
    ASSERT_EQ(XSlotCntGetInfo(cnt, &info), 0u);
    EXPECT_EQ(info.sign.keyBits, 0u);
    EXPECT_EQ(info.exchange.keyBits, 0u);
    ASSERT_EQ(XSlotCntGenKey(cnt, kSign, kSm2, 256, 0, nullptr), 0u);
    ASSERT_NO_FATAL_FAILURE(SignsForOpenssl(cnt, PublicKey(cnt, kSign), "the container's one pair"));
}

}  // namespace
