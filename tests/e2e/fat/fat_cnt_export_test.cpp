// What a FAT container's key pairs give out besides signatures on demand,
// end to end against vtoken's FAT card: RSA decryption of what openssl
// encrypted (the card answers the raw block, the Slot layer removes the
// padding), device signatures in their three modes checked by openssl, and
// the public keys the card exports, in plain and enciphered under the
// device key (opened here with OpenSSL's own SM3 and SM4).
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "crypto/QvAsymKey.h"
#include "crypto/QvHash.h"
#include "drivers/fat/FatCnt.h"
#include "fat_e2e_support.h"
#include "slot/SlotKeys.h"
#include "slot/TokenDrvReg.h"
#include "tests/support/attached_slot.h"
#include "tests/support/openssl_keys.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uistub_standin.h"

namespace {

using Bytes = std::vector<u8>;
using openssltest::Openssl;
using openssltest::ReadFile;
using openssltest::WriteFile;

// r || s as openssl's DER signature.
Bytes Sm2SigToDer(const Bytes& sig)
{
    using openssltest::DerItem;
    Bytes body = DerItem(0x02, Bytes(sig.begin(), sig.begin() + 32));
    const Bytes s = DerItem(0x02, Bytes(sig.begin() + 32, sig.begin() + 64));
    body.insert(body.end(), s.begin(), s.end());
    return DerItem(0x30, body);
}

Bytes Sm4Ecb(bool enc, const Bytes& key, const Bytes& in)
{
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr, enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// The card's public-key layout of a key read through the Slot layer.
Bytes Layout(const BlkAsymKeyTag& k)
{
    if (k.keyType == QV_ASYM_SM2) {
        Bytes out = {0x00, 0x01, 0x00, 0x01};
        out.insert(out.end(), k.sm2.x, k.sm2.x + 32);
        out.insert(out.end(), k.sm2.y, k.sm2.y + 32);
        return out;
    }
    Bytes out = {0x02, static_cast<u8>(k.keyLen >> 8), static_cast<u8>(k.keyLen), 0x00};
    out.insert(out.end(), k.rsa.modulus, k.rsa.modulus + k.keyLen);
    out.insert(out.end(), 4 - k.rsa.exponentLen, 0);
    out.insert(out.end(), k.rsa.exponent, k.rsa.exponent + k.rsa.exponentLen);
    return out;
}

class FatExportE2e : public fate2e::FatCardTest {
protected:
    FatExportE2e() : FatCardTest("fatexport") {}
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartLoggedIn([](BlkProductCfgTag& p) {
            p.devCfg.tableId = fate2e::OwnTableId(0x0E000000u);
            p.singleKeyUsage = 0;
        }));
    }

    BlkAsymKeyTag Generate(u32 cnt, u32 spec, u32 type, u32 bits)
    {
        EXPECT_EQ(XSlotCntGenKey(cnt, spec, type, bits, 0, nullptr), 0u);
        BlkAsymKeyTag key;
        std::memset(&key, 0, sizeof key);
        EXPECT_EQ(XSlotCntReadPubKey2(cnt, spec, &key), 0u);
        return key;
    }
    // openssl's verdict on a signature of the card over data.
    int Verify(const BlkAsymKeyTag& key, const char* digest, const Bytes& data, const Bytes& sig)
    {
        const std::string pem = Path("verify.pem");
        if (!fate2e::PublicPem(key, pem)) return -1;
        WriteFile(Path("signed"), data);
        std::string out;
        if (key.keyType == QV_ASYM_SM2) {
            WriteFile(Path("sig"), Sm2SigToDer(sig));
            return Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", pem, "-rawin", "-digest", digest, "-pkeyopt",
                            "distid:1234567812345678", "-in", Path("signed"), "-sigfile", Path("sig")},
                           &out);
        }
        WriteFile(Path("sig"), sig);
        return Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", pem, "-rawin", "-digest", digest, "-in",
                        Path("signed"), "-sigfile", Path("sig")},
                       &out);
    }
    static std::unique_ptr<BlkFatDevSigRecTag> Record(u32 mode, u32 hash = 0)
    {
        std::unique_ptr<BlkFatDevSigRecTag> r(new BlkFatDevSigRecTag());
        r->mode = mode;
        r->hashAlg = hash;
        return r;
    }
    static Bytes Field(const u8* p, u32 n) { return Bytes(p, p + n); }
};

TEST_F(FatExportE2e, RsaDecryptsWhatOpensslEncryptedAndGivesTheRawBlockWhenAsked)
{
    const u32 cnt = Container("rsa-exchange");
    const BlkAsymKeyTag pub = Generate(cnt, 1, 1, 2048);
    ASSERT_EQ(pub.keyLen, 256u);
    ASSERT_TRUE(fate2e::PublicPem(pub, Path("rsa.pem")));

    // PKCS#1 v1.5: the Slot layer removes the padding of the card's block.
    const std::string text = "a secret for the FAT card's RSA key";
    WriteFile(Path("msg"), Bytes(text.begin(), text.end()));
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", Path("rsa.pem"), "-in", Path("msg"), "-out",
                       Path("ct")}),
              0);
    const Bytes ct = ReadFile(Path("ct"));
    ASSERT_EQ(ct.size(), 256u);
    u8 plain[512];
    u32 len = sizeof plain;
    ASSERT_EQ(XSlotCntDec(cnt, 1, 1, ct.data(), 256, plain, &len), 0u);
    EXPECT_EQ(std::string(plain, plain + len), text);

    // The raw block as it stands: type 2, random non-zero padding, the text.
    len = sizeof plain;
    ASSERT_EQ(XSlotCntDec(cnt, 1, 0x80000001u, ct.data(), 256, plain, &len), 0u);
    ASSERT_EQ(len, 256u);
    EXPECT_EQ(plain[0], 0x00);
    EXPECT_EQ(plain[1], 0x02);
    EXPECT_EQ(plain[256 - text.size() - 1], 0x00);
    EXPECT_EQ(std::string(plain + 256 - text.size(), plain + 256), text);

    // openssl without padding: any block below the modulus comes back whole.
    Bytes block(256);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<u8>(i * 13 + 5);
    block[0] = 0x00;
    WriteFile(Path("block"), block);
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", Path("rsa.pem"), "-pkeyopt",
                       "rsa_padding_mode:none", "-in", Path("block"), "-out", Path("ct2")}),
              0);
    const Bytes ct2 = ReadFile(Path("ct2"));
    len = sizeof plain;
    ASSERT_EQ(XSlotCntDec(cnt, 1, 0x80000001u, ct2.data(), 256, plain, &len), 0u);
    EXPECT_EQ(Bytes(plain, plain + len), block);
    // Unpadded, that block is no PKCS#1 message: refused, not guessed at.
    len = sizeof plain;
    EXPECT_EQ(XSlotCntDec(cnt, 1, 1, ct2.data(), 256, plain, &len), QV_ERR_BAD_CIPHERTEXT);
}

TEST_F(FatExportE2e, RsaDeviceSignaturesInEveryModeVerifyWithOpenssl)
{
    const u32 cnt = Container("rsa-device");
    const BlkAsymKeyTag pub = Generate(cnt, 2, 1, 2048);

    // Mode 1: fresh device data, signed with SHA-256 once the caller named
    // the container's own key.
    auto rec = Record(FAT_DEVSIG_MODE_PUBLIC);
    rec->publicKeyLen = pub.keyLen;
    std::memcpy(rec->publicKey, pub.rsa.modulus, pub.keyLen);
    ASSERT_EQ(XSlotCntGetDevSignature(cnt, 2, rec.get(), nullptr, nullptr), 0u);
    EXPECT_EQ(rec->hashAlg, static_cast<u32>(QV_HASH_SHA256));
    ASSERT_EQ(rec->sigLen, 256u);
    ASSERT_EQ(rec->deviceDataLen, 28u) << "ids, card serial and 16 fresh bytes";
    const Bytes device1 = Field(rec->deviceData, rec->deviceDataLen);
    EXPECT_EQ(Verify(pub, "sha256", device1, Field(rec->sig, rec->sigLen)), 0);
    ASSERT_EQ(XSlotCntGetDevSignature(cnt, 2, rec.get(), nullptr, nullptr), 0u);
    EXPECT_NE(Field(rec->deviceData, rec->deviceDataLen), device1) << "each signature over fresh data";

    // Another key than the container's: refused before the card signs.
    rec->publicKey[100] ^= 1;
    EXPECT_EQ(XSlotCntGetDevSignature(cnt, 2, rec.get(), nullptr, nullptr), SLOT_ERR_PARAM);

    // Mode 0x7000: the caller's items signed in one command, with SHA-256
    // and a second signature with SHA-384.
    const Bytes d1(600, 0x5A), d2 = {'t', 'w', 'o'};
    rec = Record(FAT_DEVSIG_MODE_TWO, QV_HASH_SHA256);
    rec->hashAlg2 = QV_HASH_SHA384;
    rec->data1 = d1.data(), rec->data1Len = static_cast<u32>(d1.size());
    rec->data2 = d2.data(), rec->data2Len = static_cast<u32>(d2.size());
    ASSERT_EQ(XSlotCntGetDevSignature(cnt, 2, rec.get(), nullptr, nullptr), 0u);
    const Bytes signedData = Field(rec->deviceData, rec->deviceDataLen);
    ASSERT_EQ(signedData.size(), 28 + d1.size() + d2.size());
    EXPECT_TRUE(std::equal(d1.begin(), d1.end(), signedData.begin() + 28));
    EXPECT_TRUE(std::equal(d2.begin(), d2.end(), signedData.end() - 3));
    EXPECT_EQ(Verify(pub, "sha256", signedData, Field(rec->sig, rec->sigLen)), 0);
    EXPECT_EQ(Verify(pub, "sha384", signedData, Field(rec->sig2, rec->sig2Len)), 0);

    // Mode 0: one signature only.
    rec = Record(FAT_DEVSIG_MODE_CARD, QV_HASH_SHA256);
    ASSERT_EQ(XSlotCntGetDevSignature(cnt, 2, rec.get(), nullptr, nullptr), 0u);
    EXPECT_EQ(rec->sig2Len, 0u);
    EXPECT_EQ(Verify(pub, "sha256", Field(rec->deviceData, rec->deviceDataLen), Field(rec->sig, rec->sigLen)), 0);

    // A hash the key family has no card code for, and an unknown mode.
    rec = Record(FAT_DEVSIG_MODE_CARD, QV_HASH_SM3);
    EXPECT_EQ(XSlotCntGetDevSignature(cnt, 2, rec.get(), nullptr, nullptr), SLOT_ERR_PARAM);
    rec = Record(2, QV_HASH_SHA256);
    EXPECT_EQ(XSlotCntGetDevSignature(cnt, 2, rec.get(), nullptr, nullptr), SLOT_ERR_PARAM);
}

TEST_F(FatExportE2e, Sm2DeviceSignaturesVerifyWithOpensslAndPublicKeysLeaveEnciphered)
{
    const u32 cnt = Container("sm2-device");
    const BlkAsymKeyTag sign = Generate(cnt, 2, 2, 256);
    const BlkAsymKeyTag exch = Generate(cnt, 1, 2, 256);

    auto rec = Record(FAT_DEVSIG_MODE_PUBLIC);
    rec->publicKeyLen = 64;
    std::memcpy(rec->publicKey, sign.sm2.x, 32);
    std::memcpy(rec->publicKey + 32, sign.sm2.y, 32);
    ASSERT_EQ(XSlotCntGetDevSignature(cnt, 2, rec.get(), nullptr, nullptr), 0u);
    EXPECT_EQ(rec->hashAlg, static_cast<u32>(QV_HASH_SM3));
    ASSERT_EQ(rec->sigLen, 64u);
    EXPECT_EQ(Verify(sign, "sm3", Field(rec->deviceData, rec->deviceDataLen), Field(rec->sig, 64)), 0);
    // The exchange slot holds another key than the one named.
    EXPECT_EQ(XSlotCntGetDevSignature(cnt, 1, rec.get(), nullptr, nullptr), SLOT_ERR_PARAM);

    const Bytes host = {'h', 'o', 's', 't'};
    rec = Record(FAT_DEVSIG_MODE_CARD, QV_HASH_SM3);
    rec->data1 = host.data(), rec->data1Len = 4;
    ASSERT_EQ(XSlotCntGetDevSignature(cnt, 1, rec.get(), nullptr, nullptr), 0u);
    EXPECT_EQ(Verify(exch, "sm3", Field(rec->deviceData, rec->deviceDataLen), Field(rec->sig, rec->sigLen)), 0);

    // The public keys of both slots, in the order asked: plain first.
    BlkFatEncPubKeyListTag list{};
    list.count = 2;
    list.entries[0] = {static_cast<u32>(cnt >> 16), 1};
    list.entries[1] = {static_cast<u32>(cnt >> 16), 2};
    Bytes layouts = Layout(exch);
    const Bytes second = Layout(sign);
    layouts.insert(layouts.end(), second.begin(), second.end());
    u8 out[512];
    u32 len = 0;
    ASSERT_EQ(XSlotCntReadEncryptedPubKey(slot, &list, sizeof list, nullptr, &len), 0u);
    ASSERT_EQ(len, layouts.size());
    len = 10;
    EXPECT_EQ(XSlotCntReadEncryptedPubKey(slot, &list, sizeof list, out, &len), QV_APDU_ERR_SMALL);
    EXPECT_EQ(len, layouts.size());
    len = sizeof out;
    ASSERT_EQ(XSlotCntReadEncryptedPubKey(slot, &list, sizeof list, out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + len), layouts);

    // Enciphered: ISO padding 2, SM4-ECB under the device key, or under a
    // key the card derives from the caller's word and 15 bytes.
    const Bytes deviceKey = testhex::Hex("000102030405060708090A0B0C0D0E0F");
    Fault("device-key-pin", "000102030405060708090A0B0C0D0E0F");
    Bytes padded = layouts;
    padded.push_back(0x80);
    padded.resize((padded.size() + 15) / 16 * 16, 0);
    list.mode = 1;
    len = sizeof out;
    ASSERT_EQ(XSlotCntReadEncryptedPubKey(slot, &list, sizeof list, out, &len), 0u);
    EXPECT_EQ(Sm4Ecb(false, deviceKey, Bytes(out, out + len)), padded);

    list.word = 0x0102;
    for (u8 i = 0; i < 15; ++i) list.extra[i] = static_cast<u8>(0xE0 + i);
    Bytes seed = {0x01, 0x02};
    seed.insert(seed.end(), list.extra, list.extra + 15);
    u8 h[32];
    unsigned hLen = 0;
    ASSERT_EQ(EVP_Digest(seed.data(), seed.size(), h, &hLen, EVP_sm3(), nullptr), 1);
    const Bytes derived = Sm4Ecb(true, deviceKey, Bytes(h, h + 16));
    len = sizeof out;
    ASSERT_EQ(XSlotCntReadEncryptedPubKey(slot, &list, sizeof list, out, &len), 0u);
    EXPECT_EQ(Sm4Ecb(false, derived, Bytes(out, out + len)), padded);

    // A slot without a key, a list the record cannot hold, a short record.
    const u32 empty = Container("empty");
    list.entries[1] = {static_cast<u32>(empty >> 16), 2};
    len = sizeof out;
    EXPECT_EQ(XSlotCntReadEncryptedPubKey(slot, &list, sizeof list, out, &len), SLOT_ERR_MISSING);
    list.count = 13;
    EXPECT_EQ(XSlotCntReadEncryptedPubKey(slot, &list, sizeof list, out, &len), SLOT_ERR_PARAM);
    list.count = 1;
    EXPECT_EQ(XSlotCntReadEncryptedPubKey(slot, &list, sizeof list - 1, out, &len), SLOT_ERR_PARAM);
}

}  // namespace
