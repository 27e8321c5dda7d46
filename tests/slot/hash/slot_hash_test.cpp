// The Slot hash handles and what a signature covers, over a stand-in driver
// whose operations record what the Slot layer hands them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/slot/keys_fixture.h"
#include "tests/support/hex.h"

namespace {

using testhex::Hex;

// Z of GM/T 0009 for the default signer id, computed here from the curve's
// published constants with OpenSSL's SM3.
std::vector<u8> Sm2Z(const u8* x, const u8* y)
{
    // The identity's length in bits, high byte first: 16 characters are 128 bits, 0x0080.
    std::vector<u8> m = {0x00, 0x80};
    const char* id = "1234567812345678";
    m.insert(m.end(), id, id + 16);
    // The order is part of the definition: the curve constants follow the identity and come before
    // the public key's x and y. A swap would give another Z.
    for (const char* c : {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
                          "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
                          "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
                          "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"}) {
        const std::vector<u8> v = Hex(c);
        m.insert(m.end(), v.begin(), v.end());
    }
    m.insert(m.end(), x, x + 32);
    m.insert(m.end(), y, y + 32);
    std::vector<u8> z(32);
    unsigned n = 0;
    EVP_Digest(m.data(), m.size(), z.data(), &n, EVP_sm3(), nullptr);
    return z;
}

// A one-shot digest from OpenSSL, independent of the hash code under test, used as the reference
// for what the driver was handed.
std::vector<u8> Sm3(const std::vector<u8>& m)
{
    std::vector<u8> d(32);
    unsigned n = 0;
    EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sm3(), nullptr);
    return d;
}

// ---- hash handles -------------------------------------------------------------------------------

TEST_F(SlotKeys, HostHashGivesTheStandardDigest)
{
    const u32 h = NewHash(QV_HASH_SHA256);
    // The top byte of a hash handle is its slot number, which is how calls that take only the
    // handle find the slot.
    EXPECT_EQ(h >> 24, slot);
    // The last argument marks the final piece: 1 finishes the hash, 0 leaves it open for more
    // data.
    ASSERT_EQ(SlotHashData(h, reinterpret_cast<const u8*>("abc"), 3, 1), 0u);
    u8 out[32];
    u32 len = sizeof out;
    ASSERT_EQ(SlotHashGetValue(h, out, &len), 0u);
    EXPECT_EQ(std::vector<u8>(out, out + len),
              Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(SlotHashRelease(h), 0u);
}

TEST_F(SlotKeys, FinishedHashRefusesDataAndShortBuffersGetTheLength)
{
    const u32 h = NewHash(QV_HASH_SHA256);
    ASSERT_EQ(SlotHashData(h, reinterpret_cast<const u8*>("abc"), 3, 1), 0u);
    EXPECT_EQ(SlotHashData(h, reinterpret_cast<const u8*>("d"), 1, 0), kErrFinished);
    u8 small[16];
    u32 len = sizeof small;
    // A short buffer is an error but still reports the 32 bytes needed. A null buffer is a plain
    // length query and succeeds, even with a length of 0 coming in.
    EXPECT_EQ(SlotHashGetValue(h, small, &len), kErrSmall);
    EXPECT_EQ(len, 32u);
    len = 0;
    EXPECT_EQ(SlotHashGetValue(h, nullptr, &len), 0u);
    EXPECT_EQ(len, 32u);
}

TEST_F(SlotKeys, ValueBeforeTheEndIsTheIntermediateState)
{
    // Fewer bytes than a block leave the chaining value at SHA-256's initial value.
    const u32 h = NewHash(QV_HASH_SHA256);
    // 10 bytes do not fill a 64-byte block and the last argument is 0, so nothing has been
    // compressed or padded yet.
    ASSERT_EQ(SlotHashData(h, reinterpret_cast<const u8*>("0123456789"), 10, 0), 0u);
    u8 out[32];
    u32 len = sizeof out;
    ASSERT_EQ(SlotHashGetValue(h, out, &len), 0u);
    EXPECT_EQ(std::vector<u8>(out, out + 8), Hex("6a09e667bb67ae85"));
}

// The handle keeps the message itself beside the running digest, joined across calls: 6 + 5 = 11
// bytes. Releasing the handle ends access to it.
TEST_F(SlotKeys, ParameterTwoHandsOutTheDataKeptForSigning)
{
    const u32 h = NewHash(QV_HASH_SM3);
    ASSERT_EQ(SlotHashData(h, reinterpret_cast<const u8*>("hello "), 6, 0), 0u);
    ASSERT_EQ(SlotHashData(h, reinterpret_cast<const u8*>("world"), 5, 1), 0u);
    u32 len = 0;
    ASSERT_EQ(SlotGetParamEx(slot, 2, nullptr, &len, h), 0u);
    ASSERT_EQ(len, 11u);
    u8 out[16] = {};
    // 4 is less than 11, so the call fails and writes the needed length back, overwriting the 4.
    len = 4;
    EXPECT_EQ(SlotGetParamEx(slot, 2, out, &len, h), 0xE0600005u);
    EXPECT_EQ(len, 11u);
    len = sizeof out;
    ASSERT_EQ(SlotGetParamEx(slot, 2, out, &len, h), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "hello world");
    EXPECT_EQ(SlotGetParamEx(slot, 2, out, &len, h + 1), kErrBadHash);
    ASSERT_EQ(SlotHashRelease(h), 0u);
    EXPECT_EQ(SlotGetParamEx(slot, 2, out, &len, h), kErrBadHash);
}

TEST_F(SlotKeys, UnknownAndReleasedHandlesAreRefused)
{
    const u32 h = NewHash(QV_HASH_SM3);
    EXPECT_EQ(SlotHashRelease(h), 0u);
    EXPECT_EQ(SlotHashRelease(h), kErrBadHash);
    u32 len = 32;
    // The handle is checked even for a length query, so a released one does not yield a length.
    EXPECT_EQ(SlotHashGetValue(h, nullptr, &len), kErrBadHash);
    // The slot byte is right but the rest names no open hash, so a valid slot alone is not enough.
    EXPECT_EQ(SlotHashData((slot << 24) | 0x123456, reinterpret_cast<const u8*>("x"), 1, 0), kErrBadHash);
    EXPECT_EQ(SlotHashInit(slot, QV_HASH_SM3, nullptr), kErrParam);
}

TEST_F(SlotKeys, OnTokenHashingSendsWholeBlocksAndTheRestWithTheFinalStep)
{
    const u32 h = NewHash(3);  // SHA-256 on the token
    std::vector<u8> data(200, 0x61);
    ASSERT_EQ(SlotHashData(h, data.data(), 200, 0), 0u);
    // 200 bytes are three 64-byte blocks (192) and 8 left over. Only the whole blocks go out at
    // once; the 8 wait for the final step, which may come without data of its own.
    EXPECT_EQ(g.hashUpdates, std::vector<u32>({192}));
    ASSERT_EQ(SlotHashData(h, nullptr, 0, 1), 0u);
    EXPECT_EQ(g.hashFinals, std::vector<u32>({8}));
    u8 out[32];
    u32 len = sizeof out;
    ASSERT_EQ(SlotHashGetValue(h, out, &len), 0u);
    EXPECT_EQ(out[0], 0xAB);  // the token's answer

    // SHA-512 works in 128-byte blocks; pending bytes join the next piece.
    g.hashUpdates.clear();
    g.hashFinals.clear();
    const u32 h5 = NewHash(5);
    // 100 bytes are less than a block, so they stay pending. The second call brings the total to
    // 200 and also finishes, so all 200 travel in the final step and no update is sent, although a
    // whole block was available.
    ASSERT_EQ(SlotHashData(h5, data.data(), 100, 0), 0u);
    ASSERT_EQ(SlotHashData(h5, data.data(), 100, 1), 0u);
    EXPECT_EQ(g.hashUpdates, std::vector<u32>());
    EXPECT_EQ(g.hashFinals, std::vector<u32>({200}));
}

TEST_F(SlotKeys, SetValueIsBoundedByItsField)
{
    const u32 h = NewHash(QV_HASH_RAW);
    // For a raw hash the value starts with its length in 4 bytes. The buffer really holds 600
    // bytes after it, so the refusal comes from the length itself and not from missing data.
    std::vector<u8> v(4 + 600, 0x11);
    u32 n = 600;
    memcpy(v.data(), &n, 4);
    EXPECT_EQ(SlotHashSetValue(h, v.data()), kErrParam);
    n = 20;
    memcpy(v.data(), &n, 4);
    ASSERT_EQ(SlotHashSetValue(h, v.data()), 0u);
    u8 out[64];
    u32 len = sizeof out;
    ASSERT_EQ(SlotHashGetValue(h, out, &len), 0u);
    // The length reported is the one that was set, 20, not a fixed digest size.
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(out[19], 0x11);
}

// ---- settling what a signature covers ------------------------------------------------------------

TEST_F(SlotKeys, SplitExampleHashesZAndWholeBlocksOnTheHost)
{
    BlkAsymKeyTag key;
    Sm2Key(&key);
    std::vector<u8> msg(100);
    // Multiplying by 7 gives 100 different byte values, so data taken from a wrong offset would
    // show in the comparison below.
    for (u32 i = 0; i < msg.size(); ++i) msg[i] = static_cast<u8>(i * 7 + 1);
    // The limit counts message bytes only; the 32 bytes of Z come on top of it.
    g_preHashLimit = 40;
    const u32 h = NewHash(QV_HASH_SM3);
    ASSERT_EQ(SlotHashData(h, msg.data(), 100, 1), 0u);
    const u8 sig[64] = {};
    ASSERT_EQ(SlotVerifySignHash2(slot, &key, h, sig, sizeof sig), 0u);

    // Z (32) + 40 = 72: the host hashed Z and 32 data bytes, one 64-byte block.
    EXPECT_EQ(g.desc.hashedCount, 64u);
    // 100 - 32 = 68 message bytes are left for the token, and 40 - 32 = 8 of them are still within
    // the limit.
    EXPECT_EQ(g.desc.dataLen, 68u);
    EXPECT_EQ(g.desc.preHashLimit, 8u);
    EXPECT_EQ(g.descData, std::vector<u8>(msg.begin() + 32, msg.end()));
    ASSERT_EQ(g.desc.valueLen, 32u);

    // Continuing from the handed-over state gives SM3(Z || message).
    QvHashHandle cont = nullptr;
    ASSERT_EQ(QvHashInit(&cont, nullptr, QV_HASH_SM3), 0u);
    // The byte count goes in with the chaining value because the final padding encodes the total
    // length: 64 + 68 = 132, the same as 32 + 100.
    ASSERT_EQ(QvHashSetMidValue(cont, g.desc.value, g.desc.hashedCount), 0u);
    ASSERT_EQ(QvHashUpdate(cont, g.descData.data(), static_cast<u32>(g.descData.size())), 0u);
    u8 digest[32];
    ASSERT_EQ(QvHashFinal(cont, digest), 0u);
    QvHashRelease(cont);
    std::vector<u8> zm = Sm2Z(key.sm2.x, key.sm2.y);
    zm.insert(zm.end(), msg.begin(), msg.end());
    EXPECT_EQ(std::vector<u8>(digest, digest + 32), Sm3(zm));
}

TEST_F(SlotKeys, WholePreHashLimitSignsTheDigestOfZAndTheData)
{
    BlkAsymKeyTag key;
    Sm2Key(&key);
    std::vector<u8> msg(100, 0x42);
    // The limit equals the message length, so nothing is left for the token to hash. The driver
    // then receives a finished digest and its algorithm in place of a partial state.
    g_preHashLimit = 100;
    const u32 h = NewHash(QV_HASH_SM3);
    ASSERT_EQ(SlotHashData(h, msg.data(), 100, 1), 0u);
    const u8 sig[64] = {};
    ASSERT_EQ(SlotVerifySignHash2(slot, &key, h, sig, sizeof sig), 0u);
    std::vector<u8> zm = Sm2Z(key.sm2.x, key.sm2.y);
    zm.insert(zm.end(), msg.begin(), msg.end());
    EXPECT_EQ(g.verifyAlg, static_cast<u32>(QV_HASH_SM3));
    EXPECT_EQ(g.verifyValue, Sm3(zm));
}

TEST_F(SlotKeys, ShortPreHashLeavesAllDataToTheToken)
{
    BlkAsymKeyTag key;
    Sm2Key(&key);
    std::vector<u8> msg(100, 0x42);
    g_preHashLimit = 10;  // Z + 10 stays below one block
    const u32 h = NewHash(QV_HASH_SM3);
    ASSERT_EQ(SlotHashData(h, msg.data(), 100, 1), 0u);
    const u8 sig[64] = {};
    ASSERT_EQ(SlotVerifySignHash2(slot, &key, h, sig, sizeof sig), 0u);
    // 32 + 10 = 42 bytes fill no block, so there is no state to hand over. The marker value says
    // so, and the descriptor carries the message from its first byte.
    EXPECT_EQ(g.desc.hashedCount, kSignDescNoCount);
    EXPECT_EQ(g.desc.preHashLimit, 0u);
    EXPECT_EQ(g.descData, msg);
}

TEST_F(SlotKeys, SigningWithTheTokensModeHashesEverythingOnTheHost)
{
    Sm2Key(&g.key);
    g.info.sign.flags = kCntHalfKeyPresent | kCntHalfKeyUsable;
    g.info.sign.keyType = 1;
    std::vector<u8> msg(100, 0x37);
    // Even a limit of 0 does not move work to the token here: the value signed below is the digest
    // of Z and all 100 bytes.
    g_preHashLimit = 0;
    const u32 h = NewHash(QV_HASH_SM3);
    ASSERT_EQ(SlotHashData(h, msg.data(), 100, 1), 0u);
    u32 len = 0;
    ASSERT_EQ(SlotCntSignHash(cnt, 2, h, nullptr, &len, nullptr, nullptr), 0u);
    EXPECT_EQ(len, 64u);
    u8 sig[64];
    len = 10;
    // A short buffer gives kErrParam here, not the kErrSmall of SlotHashGetValue, but the needed
    // length is still written back, so the next call can reuse len.
    EXPECT_EQ(SlotCntSignHash(cnt, 2, h, sig, &len, nullptr, nullptr), kErrParam);
    EXPECT_EQ(len, 64u);
    ASSERT_EQ(SlotCntSignHash(cnt, 2, h, sig, &len, nullptr, nullptr), 0u);
    std::vector<u8> zm = Sm2Z(g.key.sm2.x, g.key.sm2.y);
    zm.insert(zm.end(), msg.begin(), msg.end());
    EXPECT_EQ(g.signValue, Sm3(zm));
    EXPECT_EQ(g.signAlg, static_cast<u32>(QV_HASH_SM3));
}

// Each step removes one obstacle, so the order of the calls shows which check comes first: the
// unusable key is reported while the hash is still unfinished.
TEST_F(SlotKeys, SigningChecksTheKeyTheHashAndTheHooks)
{
    Sm2Key(&g.key);
    const u32 h = NewHash(QV_HASH_SM3);
    u8 sig[64];
    u32 len = sizeof sig;
    // The half is not usable.
    EXPECT_EQ(SlotCntSignHash(cnt, 2, h, sig, &len, nullptr, nullptr), 0xE0603006u);
    g.info.sign.flags = kCntHalfKeyUsable;
    EXPECT_EQ(SlotCntSignHash(cnt, 2, h, sig, &len, nullptr, nullptr), 0xE060300Eu);  // not finished
    ASSERT_EQ(SlotHashData(h, reinterpret_cast<const u8*>("abc"), 3, 1), 0u);
    EXPECT_EQ(SlotCntSignHash(cnt, 3, h, sig, &len, nullptr, nullptr), kErrParam);
    // Flipping the lowest bit keeps the slot byte and gives a handle that was never opened.
    EXPECT_EQ(SlotCntSignHash(cnt, 2, h ^ 1, sig, &len, nullptr, nullptr), kErrBadHash);
    // With this hook missing from the table, signing must answer with an error instead of calling
    // through a null pointer.
    ScopedPatch<SlotModelHooksInstall> noParse(*SlotModelHooks(),
                                               [](BlkSlotModelHooksTag& t) { t.pfnParseSignData = nullptr; });
    EXPECT_EQ(SlotCntSignHash(cnt, 2, h, sig, &len, nullptr, nullptr), 0xE0600003u);
}

TEST_F(SlotKeys, SetValueAfterSigningIsSignedAnew)
{
    g.key.keyType = QV_ASYM_RSA;
    g.key.keyLen = 256;
    g.info.sign.flags = kCntHalfKeyUsable;
    const u32 h = NewHash(QV_HASH_SHA256);
    ASSERT_EQ(SlotHashData(h, reinterpret_cast<const u8*>("abc"), 3, 1), 0u);
    u8 sig[256];
    u32 len = sizeof sig;
    ASSERT_EQ(SlotCntSignHash(cnt, 2, h, sig, &len, nullptr, nullptr), 0u);
    // For an RSA key no Z is put in front: the value signed is the plain SHA-256 digest of "abc".
    EXPECT_EQ(g.signValue, Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    std::vector<u8> other(32, 0x99);
    // For SHA-256 the 32 bytes are the value itself, with no length in front as a raw hash has.
    // The earlier signature must not leave its digest behind: the next one has to cover the new
    // value.
    ASSERT_EQ(SlotHashSetValue(h, other.data()), 0u);
    len = sizeof sig;
    ASSERT_EQ(SlotCntSignHash(cnt, 2, h, sig, &len, nullptr, nullptr), 0u);
    EXPECT_EQ(g.signValue, other);
}

}  // namespace
