// SKF blob converters: layouts, right alignment, round trips and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/QvAsymKey.h"
#include "slot/QvSkfBlob.h"

namespace {

// Checks the converters between raw key or ciphertext bytes and the SKF blob structures, along
// with the filter for symmetric algorithm ids. Values are placed in wider fixed fields,
// right-aligned behind zeros, so the tests look at the bytes on both sides of each boundary.
// Ciphertext is also converted back and compared with its source. Refusals cover unsupported ids,
// missing arguments, short input or output, and keys larger than their field; where an output is
// preset, it must stay as it was.
TEST(SkfBlob, SymmetricIdFilter)
{
    struct Row {
        u32 id;
        u32 rc;
    };
    const Row rows[] = {{1, 0}, {2, 0}, {4, 0}, {256, 0}, {512, 0}, {1024, 0},
                        {8, SAR_NOTSUPPORTYETERR}, {16, SAR_NOTSUPPORTYETERR}, {32, SAR_NOTSUPPORTYETERR},
                        {2048, SAR_NOTSUPPORTYETERR}, {0, SAR_NOTSUPPORTYETERR}};
    for (const Row& r : rows) {
        u32 out = 0xDEAD;
        EXPECT_EQ(SkfCheckSymmAlgId(r.id, &out), r.rc) << r.id;
        EXPECT_EQ(out, r.rc == 0 ? r.id : 0xDEADu) << r.id;
    }
    EXPECT_EQ(SkfCheckSymmAlgId(1024, nullptr), 0u);
}

TEST(SkfBlob, Sm2CiphertextRoundTrip)
{
    // 32 bytes each of x, y and hash, then 16 bytes of cipher text. The values 1 to 112 are
    // distinct and nonzero, so a shifted copy or a zero left in place shows up.
    std::vector<u8> raw(96 + 16);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<u8>(i + 1);
    // The fixed part takes 164 bytes: 64 for x, 64 for y, 32 for the hash and 4 for the cipher
    // length. The cipher text follows it, so the storage has to be larger than that.
    std::vector<u8> storage(164 + 16, 0xEE);
    auto* blob = reinterpret_cast<BlkSkfEccCipherTag*>(storage.data());
    ASSERT_EQ(SkfRawEccCipherToBlob(raw.data(), static_cast<u32>(raw.size()), blob), 0u);
    u32 cipherLen;
    std::memcpy(&cipherLen, storage.data() + 160, 4);
    EXPECT_EQ(cipherLen, 16u);
    EXPECT_EQ(storage[0], 0);         // leading half of X zero
    EXPECT_EQ(storage[32], raw[0]);   // x right-aligned
    EXPECT_EQ(storage[96], raw[32]);  // y right-aligned
    EXPECT_EQ(storage[128], raw[64]); // hash
    EXPECT_EQ(storage[164], raw[96]); // cipher
    // A null output asks for the length: 96 + 16 = 112.
    u32 len = 0;
    ASSERT_EQ(SkfEccBlobToRawCipher(blob, nullptr, &len), 0u);
    EXPECT_EQ(len, 112u);
    std::vector<u8> back(112);
    // One byte short: refused, and unlike the null query the length is not updated.
    len = 111;
    EXPECT_EQ(SkfEccBlobToRawCipher(blob, back.data(), &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 111u);
    len = 112;
    ASSERT_EQ(SkfEccBlobToRawCipher(blob, back.data(), &len), 0u);
    EXPECT_EQ(back, raw);
    // Shorter than its fixed part, or missing arguments.
    EXPECT_EQ(SkfRawEccCipherToBlob(raw.data(), 95, blob), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SkfRawEccCipherToBlob(nullptr, 112, blob), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SkfEccBlobToRawCipher(nullptr, back.data(), &len), SAR_INVALIDPARAMERR);
}

TEST(SkfBlob, KeysToBlobs)
{
    BlkAsymKeyTag rsa = {};
    rsa.keyType = QV_ASYM_RSA;
    rsa.keyLen = 128;
    std::memset(rsa.rsa.modulus, 0xAA, 128);
    // The exponent is 01 00 01, its middle byte zero from the initialiser; right-aligned in four
    // bytes it becomes 00 01 00 01.
    rsa.rsa.exponentLen = 3;
    rsa.rsa.exponent[0] = 0x01;
    rsa.rsa.exponent[2] = 0x01;
    std::memset(rsa.rsa.privateExponent, 0xDD, 128);
    std::memset(rsa.rsa.prime1, 0x11, 64);
    std::memset(rsa.rsa.coefficient, 0xCC, 64);

    BlkSkfRsaPublicKeyTag pub;
    // Filled with ones so that the zeros in front of the modulus must have been written by the
    // converter.
    std::memset(&pub, 0xFF, sizeof(pub));
    ASSERT_EQ(SkfKeyToBlob(&rsa, SGD_RSA, 0, &pub), 0u);
    EXPECT_EQ(pub.AlgID, SGD_RSA);
    EXPECT_EQ(pub.BitLen, 1024u);
    EXPECT_EQ(pub.Modulus[127], 0);
    // A 128-byte modulus in a 256-byte field starts at 256 - 128 = 128.
    EXPECT_EQ(pub.Modulus[128], 0xAA);
    const u8 e[4] = {0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(pub.PublicExponent, e, 4), 0);

    BlkSkfRsaPrivateKeyTag priv;
    ASSERT_EQ(SkfKeyToBlob(&rsa, SGD_RSA, 1, &priv), 0u);
    EXPECT_EQ(priv.PrivateExponent[128], 0xDD);
    EXPECT_EQ(priv.Prime1[63], 0);
    // The primes have 64 bytes in a 128-byte field, so they start at 64.
    EXPECT_EQ(priv.Prime1[64], 0x11);
    EXPECT_EQ(priv.Coefficient[127], 0xCC);

    BlkAsymKeyTag sm2 = {};
    sm2.keyType = QV_ASYM_SM2;
    sm2.keyLen = 32;
    std::memset(sm2.sm2.x, 0x01, 32);
    std::memset(sm2.sm2.y, 0x02, 32);
    std::memset(sm2.sm2.d, 0x03, 32);
    // 4 bytes of bit length, then 64 each for x and y. A 32-byte x starts at 4 + 32 = 36, and y at
    // 68 + 32 = 100.
    u8 eccPub[132];
    ASSERT_EQ(SkfKeyToBlob(&sm2, SGD_SM2, 0, eccPub), 0u);
    u32 bits;
    std::memcpy(&bits, eccPub, 4);
    EXPECT_EQ(bits, 256u);
    EXPECT_EQ(eccPub[35], 0);
    EXPECT_EQ(eccPub[36], 0x01);  // x in bytes 36-67
    EXPECT_EQ(eccPub[67], 0x01);
    EXPECT_EQ(eccPub[100], 0x02);  // y in bytes 100-131
    EXPECT_EQ(eccPub[131], 0x02);
    BlkSkfEccPrivateKeyTag eccPriv;
    ASSERT_EQ(SkfKeyToBlob(&sm2, SGD_SM2, 1, &eccPriv), 0u);
    EXPECT_EQ(eccPriv.PrivateKey[32], 0x03);

    // Refusals: unknown algorithm or flag, keys the blobs cannot hold.
    EXPECT_EQ(SkfKeyToBlob(&sm2, 0x00020200, 0, eccPub), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SkfKeyToBlob(&sm2, SGD_SM2, 2, eccPub), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SkfKeyToBlob(nullptr, SGD_SM2, 0, eccPub), SAR_INVALIDPARAMERR);
    // 512 bytes do not fit the 256-byte modulus field.
    rsa.keyLen = 512;
    EXPECT_EQ(SkfKeyToBlob(&rsa, SGD_RSA, 0, &pub), SAR_INVALIDPARAMERR);
    // Two bytes more than the 64-byte coordinate field holds.
    sm2.keyLen = 66;
    EXPECT_EQ(SkfKeyToBlob(&sm2, SGD_SM2, 0, eccPub), SAR_INVALIDPARAMERR);

    // Preset to something other than 1, so the check proves that the stub writes its answer.
    u64 word = 7;
    EXPECT_EQ(SkfDeviceStateStub(&word), 0u);
    EXPECT_EQ(word, 1u);
}

}  // namespace
