// The UI-channel key derivation and authentication blob.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "crypto/QvSafeCommunication.h"
#include "ui_test_util.h"

// Pins the UI channel's hash, key derivation, payload cipher, authentication blob and random bytes
// to fixed values, to properties, or to results computed outside the library. The outside results
// come from shell pipelines, so python3, openssl and xxd must be installed. Length arguments
// passed by reference carry the buffer's capacity in and the size out, so the tests set them again
// before relying on them. No state passes from one test to the next.
TEST(SafeCommunication, SimpleHash)
{
    const u8 abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(SafeCommunication::SimpleHash(abc, 3), 0x031018A3u);
    EXPECT_EQ(QvSimpleHash(abc, 3), 0x031018A3u);
    EXPECT_EQ(SafeCommunication::SimpleHash(abc, 0), 0u);
}

TEST(SafeCommunication, KeyDerivationRefusesShortSeedOrKey)
{
    u8 seed[20];
    for (int i = 0; i < 20; ++i) seed[i] = static_cast<u8>(i * 7 + 1);
    u8 key[24];
    // The filler makes a write by a refused call visible: all 24 bytes must still read 0xEE after
    // the three refusals.
    memset(key, 0xEE, sizeof key);
    int len = 24;
    EXPECT_FALSE(SafeCommunication::TripleDes168GenKey(seed, 15, key, len));
    len = 23;
    EXPECT_FALSE(SafeCommunication::TripleDes168GenKey(seed, 16, key, len));
    EXPECT_FALSE(SafeCommunication::TripleDes168GenKey(nullptr, 16, key, len));
    for (u8 b : key) EXPECT_EQ(b, 0xEE);
    EXPECT_EQ(len, 23);
}

TEST(SafeCommunication, KeyDerivationMatchesAnOutsideComputation)
{
    u8 seed[20];
    for (int i = 0; i < 20; ++i) seed[i] = static_cast<u8>(0xA0 + i);
    u8 key16[24], key20[24];
    // The capacity of 30 must come back as 24, which shows that the length is overwritten with the
    // key's size.
    int len16 = 24, len20 = 30;
    ASSERT_TRUE(SafeCommunication::TripleDes168GenKey(seed, 16, key16, len16));
    ASSERT_TRUE(QvTripleDesDeriveKey(seed, 20, key20, len20));
    EXPECT_EQ(len16, 24);
    EXPECT_EQ(len20, 24);
    EXPECT_EQ(0, memcmp(key16, key20, 24)) << "bytes past the 16th do not count";
    // The Python side hashes the seed's first 16 bytes and ends with a 20-byte SHA-1 digest plus 4
    // bytes of the first hash, which gives the 24 key bytes, or 48 hex digits.
    EXPECT_EQ(UiTest::Hex(key16, 24), UiTest::PythonDeriveKey(UiTest::Hex(seed, 16)));
}

// The payload cipher both ends of the UI channel use: three-key 3DES in ECB
// under the derived key, as the openssl command line computes it; what it
// refuses it leaves as it was.
TEST(SafeCommunication, PayloadCipherMatchesOpenssl)
{
    u8 seed[16];
    for (int i = 0; i < 16; ++i) seed[i] = static_cast<u8>(0x31 * i + 5);
    std::vector<u8> payload(64);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<u8>(i * 11 + 3);
    // The cipher works in place, so the plaintext is copied first, both as openssl's input and to
    // check the decryption.
    const std::vector<u8> plain = payload;
    ASSERT_TRUE(SafeCommunication::CipherPayload(seed, 16, payload.data(), 64, true));
    const std::string key = UiTest::PythonDeriveKey(UiTest::Hex(seed, 16));
    // With -nopad openssl needs whole 8-byte blocks, and 64 bytes are eight. xxd -p breaks its
    // output into lines of 60 digits, so tr must join the 128 digits before they can equal Hex's
    // single string.
    const std::string outside = UiTest::Run("echo " + UiTest::Hex(plain.data(), 64) +
                                            " | xxd -r -p | openssl enc -des-ede3 -nopad -K " + key +
                                            " | xxd -p | tr -d '\\n'");
    EXPECT_EQ(UiTest::Hex(payload.data(), 64), outside);
    ASSERT_TRUE(SafeCommunication::CipherPayload(seed, 16, payload.data(), 64, false));
    EXPECT_EQ(payload, plain);

    // An empty payload and partial blocks are refused. 63 is seven blocks and 7 bytes, so the
    // comparison inside the loop also shows that the whole blocks were not encrypted before the
    // refusal.
    for (u32 bad : {0u, 7u, 63u}) {
        EXPECT_FALSE(SafeCommunication::CipherPayload(seed, 16, payload.data(), bad, true)) << bad;
        EXPECT_EQ(payload, plain);
    }
    EXPECT_FALSE(SafeCommunication::CipherPayload(seed, 15, payload.data(), 64, true)) << "a short seed";
    EXPECT_FALSE(SafeCommunication::CipherPayload(seed, 16, nullptr, 64, true));
    EXPECT_EQ(payload, plain);
}

TEST(SafeCommunication, AuthenticationBlob)
{
    u8 data[16];
    for (int i = 0; i < 16; ++i) data[i] = static_cast<u8>(i);
    int len = 0;
    // A null output asks for the size: 16 data bytes need 80.
    ASSERT_TRUE(SafeCommunication::SetAuthenticationParam(data, 16, nullptr, len));
    EXPECT_EQ(len, 80);
    std::vector<u8> blob(80);
    int small = 79;
    EXPECT_FALSE(SafeCommunication::SetAuthenticationParam(data, 16, blob.data(), small));
    EXPECT_FALSE(SafeCommunication::SetAuthenticationParam(data, 15, nullptr, len));
    len = 80;
    ASSERT_TRUE(SafeCommunication::SetAuthenticationParam(data, 16, blob.data(), len));
    u32 w[4];
    memcpy(&w[0], &blob[0], 4);
    memcpy(&w[1], &blob[4], 4);
    memcpy(&w[2], &blob[24], 4);
    memcpy(&w[3], &blob[28], 4);
    EXPECT_EQ(w[0], 17u);
    EXPECT_EQ(w[1], 16u);
    EXPECT_EQ(w[2], 34u);
    // The 16 at offset 4 is the data's length and the data fills bytes 8 to 23. The 48 at offset
    // 28 covers the rest, since 32 + 48 = 80, which is why a blob cut to 79 is refused below.
    EXPECT_EQ(w[3], 48u);
    EXPECT_EQ(0, memcmp(&blob[8], data, 16));
    EXPECT_TRUE(SafeCommunication::VerifyAuthenticationParam(blob.data(), 80));
    EXPECT_FALSE(SafeCommunication::VerifyAuthenticationParam(blob.data(), 79)) << "stated lengths overrun";

    std::vector<u8> changed = blob;
    // Byte 10 lies within the data and both lengths stay intact, so the refusal has to come from
    // checking the content.
    changed[10] ^= 1;
    EXPECT_FALSE(SafeCommunication::VerifyAuthenticationParam(changed.data(), 80)) << "changed data byte";
    std::vector<u8> huge = blob;
    // This length is still positive as a signed 32-bit value, but adding the 32 bytes around the
    // data passes 0x7FFFFFFF, so a bounds check that adds first could wrap.
    const u32 big = 0x7FFFFFF0;
    memcpy(&huge[4], &big, 4);
    EXPECT_FALSE(SafeCommunication::VerifyAuthenticationParam(huge.data(), 80));
}

TEST(SafeCommunication, AuthenticationBlobAge)
{
    u8 data[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    // Offsets are seconds relative to now. A stamp 110 seconds old passes and one 200 seconds old
    // fails, and a stamp 200 seconds ahead fails too.
    struct Case {
        long long offset;
        bool accepted;
    } cases[] = {{-60, true}, {-110, true}, {-200, false}, {+200, false}};
    for (const Case& c : cases) {
        u8 blob[80];
        int len = 80;
        // The age is counted from the clock read just before, so that a busy
        // machine does not age the blob on its way to the check.
        const long long now = time(nullptr);
        ASSERT_TRUE(SafeCommunication::SetAuthenticationParamAt(data, 16, now + c.offset, blob, len));
        EXPECT_EQ(SafeCommunication::VerifyAuthenticationParam(blob, 80), c.accepted) << c.offset;
    }
}

TEST(SafeCommunication, RandomBytes)
{
    // Both buffers start as zeros, so a generator that reported success without writing would
    // leave them equal and fail the last check.
    u8 a[32] = {}, b[32] = {};
    EXPECT_FALSE(SafeCommunication::GenRand(nullptr, 4));
    ASSERT_TRUE(SafeCommunication::GenRand(a, 32));
    ASSERT_TRUE(SafeCommunication::GenRand(b, 32));
    EXPECT_NE(0, memcmp(a, b, 32));
}
