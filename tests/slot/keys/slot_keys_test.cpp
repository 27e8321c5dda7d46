// The Slot functions on containers and key pairs, over a stand-in driver
// whose operations record what the Slot layer hands them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/slot/keys_fixture.h"

namespace {

// ---- containers ------------------------------------------------------------------------------------

TEST_F(SlotKeys, ContainerNamesAndSelectorsAreChecked)
{
    // A name may have 1 to 64 characters. The driver answers 0x8005 for whatever name it gets, and
    // the layer packs that with the slot and the application index.
    u32 out = 0;
    EXPECT_EQ(SlotCntFind(app, std::string(64, 'n').c_str(), &out), 0u);
    EXPECT_EQ(out, SlotHandlePack(slot, 0, 0x8005));
    EXPECT_EQ(SlotCntFind(app, std::string(65, 'n').c_str(), &out), kErrParam);
    EXPECT_EQ(SlotCntFind(app, "", &out), kErrParam);
    EXPECT_EQ(SlotCntCreate(app, "c", nullptr), kErrParam);
    for (u32 ok : {0x33u, 0x01u, 0x12u, 0x1001u, 0x2002u}) EXPECT_EQ(SlotCntDelete(cnt, ok), 0u) << ok;
    for (u32 bad : {0x40u, 0x1003u, 0u, 0x3001u}) EXPECT_EQ(SlotCntDelete(cnt, bad), kErrParam) << bad;
    // The five accepted selectors reached the driver; the four refused ones were stopped before
    // it.
    EXPECT_EQ(g.deletes.size(), 5u);
}

TEST_F(SlotKeys, ListedContainersCarryTheCallersSlotAndApplication)
{
    // The slot sits in the low byte and the application index above it, here 3. The driver lists
    // the bare ids 0x8000 and 0x8001, so slot and index in the results must come from this handle.
    const u32 appHandle = slot | (3 << 8);
    u32 list[4];
    u32 n = 4;
    ASSERT_EQ(SlotCntList(appHandle, list, &n), 0u);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(list[0], SlotHandlePack(slot, 3, 0x8000));
    EXPECT_EQ(list[1], SlotHandlePack(slot, 3, 0x8001));
    // With room for one of two entries the call fails but reports 2, the count the caller needs
    // for another try.
    n = 1;
    EXPECT_EQ(SlotCntList(appHandle, list, &n), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
}

TEST_F(SlotKeys, CertificatePresenceAndLength)
{
    u32 len = 0;
    EXPECT_EQ(SlotCntReadCert(cnt, 2, nullptr, &len), kErrNoCert);
    // The bytes come from the driver's certificate read, the length and the presence flag from its
    // container info, so a test has to set both sides.
    g.cert.assign(300, 0x30);
    g.info.sign.certLen = 300;
    g.info.sign.flags = kCntHalfCertPresent;
    ASSERT_EQ(SlotCntReadCert(cnt, 2, nullptr, &len), 0u);
    EXPECT_EQ(len, 300u);
    std::vector<u8> buf(300);
    // One byte too few: the call fails and puts the needed 300 back into the length.
    len = 299;
    EXPECT_EQ(SlotCntReadCert(cnt, 2, buf.data(), &len), kErrSmall);
    EXPECT_EQ(len, 300u);
    len = 300;
    ASSERT_EQ(SlotCntReadCert(cnt, 2, buf.data(), &len), 0u);
    EXPECT_EQ(buf, g.cert);
    // Selector 2 is the signing half, the only one given a certificate; selector 1 still reports
    // none.
    EXPECT_EQ(SlotCntReadCert(cnt, 1, buf.data(), &len), kErrNoCert);
}

TEST_F(SlotKeys, FailingCertificateWriteAnnouncesOnlyItsStart)
{
    const u8 cert[4] = {0x30, 0x02, 0x05, 0x00};
    u32 bits = 0;
    // Takes the events already pending from the setup, so that the bits read later belong to the
    // write.
    SlotGetEvent(slot, &bits);
    g.writeCertRc = 0xE0616A80;
    EXPECT_EQ(SlotCntWriteCert(cnt, 2, cert, sizeof cert), 0xE0616A80u);
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    // A refused write leaves 0x80 alone; a successful one adds 0x10 and 0x100, which together give
    // 0x190.
    EXPECT_EQ(bits & 0x190, 0x80u);
    g.writeCertRc = 0;
    ASSERT_EQ(SlotCntWriteCert(cnt, 2, cert, sizeof cert), 0u);
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits & 0x190, 0x190u);
    EXPECT_EQ(SlotCntWriteCert(cnt, 2, cert, 0), kErrParam);
}

// ---- key pairs -----------------------------------------------------------------------------------

TEST_F(SlotKeys, KeyGenerationRefusesUnsupportedSizesBeforeAnyEvent)
{
    u32 bits = 0;
    // Clears pending events, so that a 0x40 bit seen later must come from a key generation.
    SlotGetEvent(slot, &bits);
    EXPECT_EQ(SlotCntGenKey(cnt, 2, 1, 3072, 0, nullptr), kErrParam);
    EXPECT_EQ(SlotCntGenKey(cnt, 2, 2, 512, 0, nullptr), kErrParam);
    // Type 2 with 256 bits is accepted below, so it is the half selector 3 that is refused here.
    EXPECT_EQ(SlotCntGenKey(cnt, 3, 2, 256, 0, nullptr), kErrParam);
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits & 0x40, 0u);
    EXPECT_EQ(g.genKeys, 0u);
    EXPECT_EQ(SlotCntGenKey(cnt, 2, 2, 256, 0, nullptr), 0u);
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits & 0x40, 0x40u);
    EXPECT_EQ(g.genKeys, 1u);
}

TEST_F(SlotKeys, CompactPublicKeyOfAnRsa2048Key)
{
    g.key.keyType = QV_ASYM_RSA;
    // The length is in bytes: 256 bytes are 2048 bits.
    g.key.keyLen = 256;
    g.key.rsa.exponentLen = 3;
    memcpy(g.key.rsa.exponent, "\x01\x00\x01", 3);
    // The values run from 1 to 255 and wrap to 0 at the last byte. No two positions match, so a
    // shifted or reversed copy would fail the comparison.
    for (u32 i = 0; i < 256; ++i) g.key.rsa.modulus[i] = static_cast<u8>(i + 1);
    BlkSlotKeyPairTag kp;
    memset(&kp, 0xEE, sizeof kp);
    ASSERT_EQ(SlotCntReadPubKey(cnt, 1, &kp), 0u);
    EXPECT_EQ(kp.keyLen, 256u);
    EXPECT_EQ(kp.rsa.exponentLen, 3u);
    EXPECT_EQ(0, memcmp(kp.rsa.modulus, g.key.rsa.modulus, 256));

    BlkAsymKeyTag wide;
    ASSERT_EQ(SlotKeyPairToAsymKey(&kp, &wide), 0u);
    EXPECT_EQ(0, memcmp(wide.rsa.modulus, g.key.rsa.modulus, 256));
    // 512 bytes would be a 4096-bit modulus, which the compact record's conversion refuses, as key
    // generation below refuses 4096 bits.
    kp.keyLen = 512;
    EXPECT_EQ(SlotKeyPairToAsymKey(&kp, &wide), kErrParam);
    EXPECT_EQ(SlotGenTempAsymKey(slot, 1, 4096, &kp), kErrParam);
}

TEST_F(SlotKeys, RsaDecryptionRemovesThePaddingUnlessRawIsAsked)
{
    g.key.keyType = QV_ASYM_RSA;
    g.key.keyLen = 128;
    // The block is 00 02, then 118 bytes of padding at 2 to 119, a zero at 120 and the message at
    // 121 to 127. The driver returns it whatever the input, so the layer is what strips it.
    std::vector<u8> block(128, 0x77);
    block[0] = 0x00;
    block[1] = 0x02;
    block[120] = 0x00;  // 7 bytes of message follow
    g.decOut = block;
    const std::vector<u8> in(128, 0x01);
    u8 out[256];
    u32 len = sizeof out;
    ASSERT_EQ(SlotCntDec(cnt, 1, 0, in.data(), 128, out, &len), 0u);
    EXPECT_EQ(len, 7u);
    len = sizeof out;
    // This flag asks for the raw result: all 128 bytes, padding included.
    ASSERT_EQ(SlotCntDec(cnt, 1, 0x80000000, in.data(), 128, out, &len), 0u);
    EXPECT_EQ(std::vector<u8>(out, out + len), block);
    len = 3;
    EXPECT_EQ(SlotCntDec(cnt, 1, 0, in.data(), 128, out, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 7u);

    // Every malformed block answers alike.
    std::vector<u32> codes;
    for (int kind = 0; kind < 3; ++kind) {
        std::vector<u8> bad = block;
        if (kind == 0) bad[1] = 0x01;                            // wrong block type
        if (kind == 1) std::fill(bad.begin() + 2, bad.end(), 0x55);  // no separator
        // Cutting the block to 100 bytes also drops the zero at 120.
        if (kind == 2) bad.resize(100);                          // short block
        g.decOut = bad;
        len = sizeof out;
        codes.push_back(SlotCntDec(cnt, 1, 0, in.data(), 128, out, &len));
    }
    // One shared code, so the answer does not tell the caller which check failed.
    EXPECT_EQ(codes, std::vector<u32>(3, QV_ERR_BAD_CIPHERTEXT));
    EXPECT_EQ(SlotCntDec(cnt, 1, 0x100, in.data(), 128, out, &len), kErrParam);
}

TEST_F(SlotKeys, Sm2DecryptionRefusedForTheMissingPinIsNotRetried)
{
    Sm2Key(&g.key);
    g.decRc = 0xE0616982;
    std::vector<u8> in(120, 0x21);
    u8 out[64];
    u32 len = sizeof out;
    EXPECT_EQ(SlotCntDec(cnt, 1, 1, in.data(), 120, out, &len), 0xE0616982u);
    // Exactly one driver call: the refusal goes straight back to the caller.
    EXPECT_EQ(g.decCalls, 1u);
}

TEST(SlotKeyRecords, Sm2CiphertextOrders)
{
    // The parts are 64, 5 and 32 bytes long, filled with 1, 2 and 3 so that each byte shows where
    // it came from.
    std::vector<u8> c123(64 + 5 + 32);
    for (u32 i = 0; i < 64; ++i) c123[i] = 1;
    for (u32 i = 64; i < 69; ++i) c123[i] = 2;
    for (u32 i = 69; i < 101; ++i) c123[i] = 3;
    std::vector<u8> c132(c123.size()), back(c123.size());
    // Direction 1 moves the 32-byte part ahead of the message: it takes bytes 64 to 95 and the
    // message starts at 96. Direction 0 turns this back.
    ASSERT_EQ(SlotSm2CipherReorder(c123.data(), 101, 1, c132.data()), 0u);
    EXPECT_EQ(c132[63], 1);
    EXPECT_EQ(c132[64], 3);
    EXPECT_EQ(c132[95], 3);
    EXPECT_EQ(c132[96], 2);
    ASSERT_EQ(SlotSm2CipherReorder(c132.data(), 101, 0, back.data()), 0u);
    EXPECT_EQ(back, c123);
    // 95 bytes cannot hold the two fixed parts, 64 + 32 = 96.
    EXPECT_EQ(SlotSm2CipherReorder(c123.data(), 95, 1, back.data()), kErrParam);
}

}  // namespace
