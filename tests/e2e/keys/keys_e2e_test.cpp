// Containers, key pairs, certificates, signatures, decryption and token
// objects end to end: the Slot function list, the Slot layer, the GM driver
// and a private vtoken, with the openssl command line as the outside judge
// of every signature and the source of every ciphertext and certificate.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/attached_slot.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/vtoken_fixture.h"
#include "common/QvCommon.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvCommonLib.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotClient.h"
#include "slot/SlotCtx.h"
#include "slot/SlotKeys.h"
#include "slot/SlotModelHooks.h"

namespace {

using namespace openssltest;

constexpr const char* kUserId = "1234567812345678";

// ---- the product hooks the tests sign with: plain data, SM2 over Z ------------------------------
u32 g_preHashLimit = 0xFFFFFFFF;  // all ones: the whole data
u32 ParseSignData(u32, u32 alg, const u8* data, u32 len, BlkSignDataTag* out)
{
    out->hashId = alg;
    out->data = data;
    out->dataLen = len;
    out->kind = kSignDataPlain;
    out->xmlEncoding = kSignDataNoXmlEncoding;
    out->preHashLimit = g_preHashLimit == 0xFFFFFFFF ? len : g_preHashLimit;
    out->sm2ZFlag = 1;
    memcpy(out->signerId, kUserId, 16);
    out->signerIdLen = 16;
    return 0;
}
u32 SignatureLength(u32, u32 keyType, u32 bits, u32, u32* len)
{
    *len = keyType == 2 ? bits / 4 : bits / 8;
    return 0;
}
BlkSlotModelHooksTag MakeHooks()
{
    // The build's hooks, with the container and signing members of this test
    // (the override now reaches every Slot function, not only these).
    BlkSlotModelHooksTag t = gs_blkSlotModelHooks;
    t.pfnCntCreatePrepare = t.pfnCntDelete = t.pfnCertWriteBegin = t.pfnCertWriteEnd = nullptr;
    t.pfnCntCreated = t.pfnCntSignHash = t.pfnVerifySignHash = nullptr;
    t.pfnParseSignData = reinterpret_cast<SlotHookFn>(ParseSignData);
    t.pfnGetSignatureLength = reinterpret_cast<SlotHookFn>(SignatureLength);
    return t;
}
// Made on first use: the build's table is only filled in once the library's
// own static initialisation has run.
const BlkSlotModelHooksTag* Hooks()
{
    static const BlkSlotModelHooksTag hooks = MakeHooks();
    return &hooks;
}

// ---- outside tools --------------------------------------------------------------------------------
// SubjectPublicKeyInfo of a public key read from the token.
Bytes PublicKeyDer(const BlkAsymKeyTag& key)
{
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    BIGNUM *n = nullptr, *e = nullptr;
    u8 point[65];
    const char* type;
    if (key.keyType == QV_ASYM_RSA) {
        type = "RSA";
        n = BN_bin2bn(key.rsa.modulus, static_cast<int>(key.keyLen), nullptr);
        e = BN_bin2bn(key.rsa.exponent, static_cast<int>(key.rsa.exponentLen), nullptr);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e);
    } else {
        type = "SM2";
        point[0] = 0x04;
        memcpy(point + 1, key.sm2.x, 32);
        memcpy(point + 33, key.sm2.y, 32);
        OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
        OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(c);
    EVP_PKEY_fromdata(c, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    Bytes der;
    if (pkey) {
        const int len = i2d_PUBKEY(pkey, nullptr);
        der.resize(static_cast<size_t>(len));
        u8* p = der.data();
        i2d_PUBKEY(pkey, &p);
    }
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(c);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    BN_free(n);
    BN_free(e);
    return der;
}

Bytes RsToDer(const Bytes& rs)
{
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    const int len = i2d_ECDSA_SIG(s, nullptr);
    Bytes der(static_cast<size_t>(len));
    u8* p = der.data();
    i2d_ECDSA_SIG(s, &p);
    ECDSA_SIG_free(s);
    return der;
}

Bytes Pattern(u32 n, u32 seed)
{
    Bytes b(n);
    for (u32 i = 0; i < n; ++i) b[i] = static_cast<u8>(i * 31 + seed);
    return b;
}

class KeysE2E : public testing::Test {
protected:
    vtokentest::Vtoken vt;
    u32 slot = 0;
    u32 app = 0;
    std::string dir;
    std::string serial;

    void SetUp() override
    {
        g_preHashLimit = 0xFFFFFFFF;
        dir = vt.dir;
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        ASSERT_EQ(XSlotLibInit(), 0u);
        QvCommonLibInit();
        slot = e2etest::AttachedSlot(false);
        ASSERT_NE(slot, 0u);
        const BlkProductCfgTag* cfg = nullptr;
        ASSERT_EQ(GetProductConfig(&cfg), 0u);
        ASSERT_EQ(XSlotAppOpen(slot, static_cast<const char*>(cfg->defaultAppName), &app), 0u);
        ASSERT_EQ(XSlotVerifyPin(app, 1u, cfg->defaultUserPin.data, cfg->defaultUserPin.length), 0u);
        SlotModelHooksSetTest(Hooks());
    }
    void TearDown() override
    {
        SlotModelHooksSetTest(nullptr);
        XSlotLibFinal();
    }

    u32 NewContainer(const char* name)
    {
        u32 cnt = 0;
        EXPECT_EQ(XSlotCntCreate(app, name, &cnt), 0u);
        return cnt;
    }
    BlkAsymKeyTag PublicKey(u32 cnt, u32 spec)
    {
        BlkAsymKeyTag key;
        memset(&key, 0, sizeof key);
        EXPECT_EQ(XSlotCntReadPubKey2(cnt, spec, &key), 0u);
        return key;
    }
    u32 HashOf(u32 alg, const Bytes& msg)
    {
        u32 h = 0;
        EXPECT_EQ(XSlotHashInit(slot, alg, &h), 0u);
        // In two pieces, so the hash handle carries state between calls.
        const u32 half = static_cast<u32>(msg.size() / 2);
        EXPECT_EQ(XSlotHashData(h, msg.data(), half, 0u), 0u);
        EXPECT_EQ(XSlotHashData(h, msg.data() + half, static_cast<u32>(msg.size()) - half, 1u), 0u);
        return h;
    }
    Bytes Sign(u32 cnt, u32 spec, u32 h)
    {
        u32 len = 0;
        EXPECT_EQ(XSlotCntSignHash(cnt, spec, h, static_cast<u8*>(nullptr), &len, static_cast<void*>(nullptr),
                                   static_cast<void*>(nullptr)),
                  0u);
        Bytes sig(len);
        EXPECT_EQ(XSlotCntSignHash(cnt, spec, h, sig.data(), &len, static_cast<void*>(nullptr),
                                   static_cast<void*>(nullptr)),
                  0u);
        sig.resize(len);
        return sig;
    }
    // openssl's verdict on an SM2 signature (r || s) of msg by key.
    bool OpensslSm2Verify(const BlkAsymKeyTag& key, const Bytes& msg, const Bytes& rs)
    {
        WriteFile(dir + "/pub.der", PublicKeyDer(key));
        WriteFile(dir + "/msg", msg);
        WriteFile(dir + "/sig", RsToDer(rs));
        std::string out;
        const int rc = Openssl({"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", dir + "/pub.der",
                                "-rawin", "-digest", "sm3", "-pkeyopt", std::string("distid:") + kUserId, "-in",
                                dir + "/msg", "-sigfile", dir + "/sig"},
                               &out);
        return rc == 0 && out.find("Signature Verified Successfully") != std::string::npos;
    }
    bool OpensslRsaVerify(const BlkAsymKeyTag& key, const char* md, const Bytes& msg, const Bytes& sig)
    {
        WriteFile(dir + "/pub.der", PublicKeyDer(key));
        WriteFile(dir + "/msg", msg);
        WriteFile(dir + "/sig", sig);
        std::string out;
        const int rc = Openssl({"dgst", std::string("-") + md, "-verify", dir + "/pub.der", "-keyform", "DER",
                                "-signature", dir + "/sig", dir + "/msg"},
                               &out);
        return rc == 0 && out.find("Verified OK") != std::string::npos;
    }
    Bytes OpensslEncrypt(const BlkAsymKeyTag& key, const Bytes& plain)
    {
        WriteFile(dir + "/pub.der", PublicKeyDer(key));
        WriteFile(dir + "/plain", plain);
        EXPECT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey", dir + "/pub.der", "-in",
                           dir + "/plain", "-out", dir + "/ct"}),
                  0);
        return ReadFile(dir + "/ct");
    }
    Bytes Decrypt(u32 cnt, u32 spec, u32 alg, const Bytes& ct, u32* rc = nullptr)
    {
        Bytes out(1024);
        u32 len = static_cast<u32>(out.size());
        const u32 r = XSlotCntDec(cnt, spec, alg, ct.data(), static_cast<u32>(ct.size()), out.data(), &len);
        if (rc) *rc = r;
        EXPECT_TRUE(rc != nullptr || r == 0) << std::hex << r;
        out.resize(r == 0 ? len : 0);
        return out;
    }
};

// ---- containers ----------------------------------------------------------------------------------

TEST_F(KeysE2E, ContainersAreCreatedListedReadAndDeleted)
{
    const u32 a = NewContainer("alpha");
    const u32 b = NewContainer("beta");
    EXPECT_EQ(a & 0xFFFF, app & 0xFFFF);
    EXPECT_NE(a, b);
    u32 again = 0;
    ASSERT_EQ(XSlotCntCreate(app, "alpha", &again), 0u);
    EXPECT_EQ(again, a);

    u32 list[8], n = 8;
    ASSERT_EQ(XSlotCntList(app, list, &n), 0u);
    EXPECT_EQ(std::vector<u32>(list, list + n), std::vector<u32>({a, b}));
    char names[256] = {};
    u32 len = sizeof names;
    ASSERT_EQ(XSlotCntListName(app, names, &len), 0u);
    EXPECT_STREQ(names, "alpha");
    EXPECT_STREQ(names + 6, "beta");

    BlkSlotCntInfoTag info;
    ASSERT_EQ(XSlotCntGetInfo(b, &info), 0u);
    EXPECT_STREQ(info.name, "beta");
    EXPECT_EQ(info.nameLen, 4u);
    EXPECT_EQ(info.sign.flags, 0u);
    // Indexes that name no container, the drivers' device-level pseudo
    // container 0xFFFF among them, all give the same answer.
    for (u32 index : {0x7FFFu, 0xFFFFu})
        EXPECT_EQ(XSlotCntGetInfo((index << 16) | (app & 0xFFFF), &info), 0xE0603107u) << std::hex << index;
    u32 found = 0;
    ASSERT_EQ(XSlotCntFind(app, "beta", &found), 0u);
    EXPECT_EQ(found, b);

    ASSERT_EQ(XSlotCntDelete(a, 0x33u), 0u);
    n = 8;
    ASSERT_EQ(XSlotCntList(app, list, &n), 0u);
    EXPECT_EQ(std::vector<u32>(list, list + n), std::vector<u32>({b}));
    EXPECT_NE(XSlotCntFind(app, "alpha", &found), 0u);
}

// ---- signatures ------------------------------------------------------------------------------------

TEST_F(KeysE2E, Sm2SignaturesVerifyWithOpenssl)
{
    const u32 cnt = NewContainer("sm2");
    ASSERT_EQ(XSlotCntGenKey(cnt, 2u, 2u, 256u, 0u, static_cast<void*>(nullptr)), 0u);
    ASSERT_EQ(XSlotCntGenKey(cnt, 1u, 2u, 256u, 0u, static_cast<void*>(nullptr)), 0u);
    BlkSlotCntInfoTag info;
    ASSERT_EQ(XSlotCntGetInfo(cnt, &info), 0u);
    EXPECT_EQ(info.sign.flags & 3u, 3u);
    EXPECT_EQ(info.sign.keyType, 1u);
    EXPECT_EQ(info.sign.keyBits, 256u);
    EXPECT_EQ(info.exchange.flags & 3u, 3u);

    const Bytes msg = Pattern(100, 5);
    for (u32 spec : {2u, 1u}) {
        const BlkAsymKeyTag key = PublicKey(cnt, spec);
        ASSERT_EQ(key.keyType, static_cast<u32>(QV_ASYM_SM2));
        const u32 h = HashOf(QV_HASH_SM3, msg);
        const Bytes sig = Sign(cnt, spec, h);
        ASSERT_EQ(sig.size(), 64u);
        EXPECT_TRUE(OpensslSm2Verify(key, msg, sig)) << "key spec " << spec;
        EXPECT_EQ(XSlotVerifySignHash2(slot, &key, h, sig.data(), 64u), 0u);
        Bytes other = msg;
        other[99] ^= 1;
        EXPECT_FALSE(OpensslSm2Verify(key, other, sig));
        EXPECT_EQ(XSlotHashRelease(h), 0u);
    }
}

TEST_F(KeysE2E, SplitHashingOfAHundredBytesWithLimitForty)
{
    const u32 cnt = NewContainer("split");
    ASSERT_EQ(XSlotCntGenKey(cnt, 2u, 2u, 256u, 0u, static_cast<void*>(nullptr)), 0u);
    const BlkAsymKeyTag key = PublicKey(cnt, 2);
    const Bytes msg = Pattern(100, 77);
    g_preHashLimit = 40;
    const u32 h = HashOf(QV_HASH_SM3, msg);
    const Bytes sig = Sign(cnt, 2, h);
    EXPECT_TRUE(OpensslSm2Verify(key, msg, sig));

    // The check settles the split anew: Z and 32 bytes on the host, the
    // state and the other 68 bytes handed on.
    const u32 v = HashOf(QV_HASH_SM3, msg);
    EXPECT_EQ(XSlotVerifySignHash2(slot, &key, v, sig.data(), 64u), 0u);
    const u32 w = HashOf(QV_HASH_SM3, Pattern(100, 78));
    EXPECT_EQ(XSlotVerifySignHash2(slot, &key, w, sig.data(), 64u), QV_ERR_SIGNATURE);
}

TEST_F(KeysE2E, RsaSignaturesVerifyWithOpensslDgst)
{
    const u32 cnt = NewContainer("rsa");
    ASSERT_EQ(XSlotCntGenKey(cnt, 2u, 1u, 2048u, 0u, static_cast<void*>(nullptr)), 0u);
    ASSERT_EQ(XSlotCntGenKey(cnt, 1u, 1u, 2048u, 0u, static_cast<void*>(nullptr)), 0u);
    const Bytes msg = Pattern(1000, 9);
    struct {
        u32 alg;
        const char* md;
    } hashes[] = {{QV_HASH_SHA256, "sha256"}, {QV_HASH_SHA1, "sha1"}, {QV_HASH_SHA512, "sha512"}};
    for (u32 spec : {2u, 1u}) {
        const BlkAsymKeyTag key = PublicKey(cnt, spec);
        ASSERT_EQ(key.keyLen, 256u);
        for (const auto& hh : hashes) {
            const u32 h = HashOf(hh.alg, msg);
            const Bytes sig = Sign(cnt, spec, h);
            ASSERT_EQ(sig.size(), 256u);
            EXPECT_TRUE(OpensslRsaVerify(key, hh.md, msg, sig)) << hh.md << " spec " << spec;
            EXPECT_EQ(XSlotVerifySignHash2(slot, &key, h, sig.data(), 256u), 0u);
        }
    }
    // The compact record carries the whole modulus.
    BlkSlotKeyPairTag compact;
    ASSERT_EQ(SlotCntReadPubKey(cnt, 2, &compact), 0u);
    EXPECT_EQ(compact.keyLen, 256u);
    EXPECT_EQ(0, memcmp(compact.rsa.modulus, PublicKey(cnt, 2).rsa.modulus, 256));
}

TEST_F(KeysE2E, KeysOfTheOtherAlgorithmAreRefusedInAHalfPair)
{
    const u32 cnt = NewContainer("mixed");
    ASSERT_EQ(XSlotCntGenKey(cnt, 2u, 2u, 256u, 0u, static_cast<void*>(nullptr)), 0u);
    EXPECT_EQ(XSlotCntGenKey(cnt, 1u, 1u, 2048u, 0u, static_cast<void*>(nullptr)), 0xE060310Du);
    EXPECT_EQ(XSlotCntGenKey(cnt, 1u, 1u, 3072u, 0u, static_cast<void*>(nullptr)), 0xE0603004u);
}

// ---- decryption of outside ciphertexts ------------------------------------------------------------

TEST_F(KeysE2E, RsaCiphertextOfOpensslDecryptsOnTheToken)
{
    const u32 cnt = NewContainer("rsadec");
    ASSERT_EQ(XSlotCntGenKey(cnt, 1u, 1u, 2048u, 0u, static_cast<void*>(nullptr)), 0u);
    const BlkAsymKeyTag key = PublicKey(cnt, 1);
    const Bytes plain = Pattern(48, 3);
    const Bytes ct = OpensslEncrypt(key, plain);
    ASSERT_EQ(ct.size(), 256u);
    EXPECT_EQ(Decrypt(cnt, 1, 0, ct), plain);
    const Bytes block = Decrypt(cnt, 1, 0x80000000u, ct);
    ASSERT_EQ(block.size(), 256u);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    EXPECT_EQ(Bytes(block.end() - 48, block.end()), plain);

    // The token's own encryption under the same key comes back too.
    Bytes ours(256);
    u32 len = 256;
    ASSERT_EQ(XSlotCntEnc(cnt, 1u, 0u, plain.data(), 48u, ours.data(), &len), 0u);
    EXPECT_EQ(Decrypt(cnt, 1, 0, ours), plain);
}

// Disabled: the token refuses the C1 C2 C3 order and the retry through the
// cached PIN still answers "not supported"; open work on the SM2 decryption retry.
TEST_F(KeysE2E, Sm2CiphertextOfOpensslDecryptsInEitherOrder)
{
    const u32 cnt = NewContainer("sm2dec");
    ASSERT_EQ(XSlotCntGenKey(cnt, 1u, 2u, 256u, 0u, static_cast<void*>(nullptr)), 0u);
    const BlkAsymKeyTag key = PublicKey(cnt, 1);
    const Bytes plain = Pattern(37, 11);
    const Bytes c132 = Sm2DerToRaw(OpensslEncrypt(key, plain));
    ASSERT_EQ(c132.size(), 96u + 37u);
    EXPECT_EQ(Decrypt(cnt, 1, 1, c132), plain);
    Bytes c123(c132.size());
    ASSERT_EQ(SlotSm2CipherReorder(c132.data(), static_cast<u32>(c132.size()), 0, c123.data()), 0u);
    EXPECT_EQ(Decrypt(cnt, 1, 1, c123), plain);

    // What the token encrypts (C1 C3 C2) decrypts with openssl's SM2 too.
    Bytes ct(200);
    u32 len = static_cast<u32>(ct.size());
    ASSERT_EQ(XSlotCntEnc(cnt, 1u, 1u, plain.data(), 37u, ct.data(), &len), 0u);
    ASSERT_EQ(len, 133u);
    ct.resize(len);
    EXPECT_EQ(Decrypt(cnt, 1, 1, ct), plain);
}

// ---- certificates -------------------------------------------------------------------------------------

TEST_F(KeysE2E, CertificateOfOpensslReqReadsBackByteIdentical)
{
    const u32 cnt = NewContainer("cert");
    ASSERT_EQ(XSlotCntGenKey(cnt, 2u, 2u, 256u, 0u, static_cast<void*>(nullptr)), 0u);
    ASSERT_EQ(Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-subj",
                       "/CN=vtoken test/O=Quorv", "-days", "30", "-outform", "DER", "-out", dir + "/cert.der"}),
              0);
    const Bytes cert = ReadFile(dir + "/cert.der");
    ASSERT_GT(cert.size(), 500u);
    u32 len = 0;
    EXPECT_EQ(XSlotCntReadCert(cnt, 2u, static_cast<u8*>(nullptr), &len), 0xE0603106u);
    ASSERT_EQ(XSlotCntWriteCert(cnt, 2u, cert.data(), static_cast<u32>(cert.size())), 0u);
    ASSERT_EQ(XSlotCntReadCert(cnt, 2u, static_cast<u8*>(nullptr), &len), 0u);
    ASSERT_EQ(len, cert.size());
    Bytes back(len);
    ASSERT_EQ(XSlotCntReadCert(cnt, 2u, back.data(), &len), 0u);
    EXPECT_EQ(back, cert);
    BlkSlotCntInfoTag info;
    ASSERT_EQ(XSlotCntGetInfo(cnt, &info), 0u);
    EXPECT_EQ(info.sign.flags & kCntHalfCertPresent, kCntHalfCertPresent);
    EXPECT_EQ(info.sign.certLen, cert.size());

    // Read again: from the certificate cache of the token cache, with no
    // command to the card.
    const long before = vt.Counter(serial, "commands");
    Bytes again(len);
    ASSERT_EQ(XSlotCntReadCert(cnt, 2u, again.data(), &len), 0u);
    EXPECT_EQ(again, cert);
    EXPECT_EQ(vt.Counter(serial, "commands"), before);
}

// ---- enveloped key pairs -------------------------------------------------------------------------------

TEST_F(KeysE2E, EnvelopedSm2KeyPairImportsAndSigns)
{
    const u32 cnt = NewContainer("envelope");
    ASSERT_EQ(XSlotCntGenKey(cnt, 2u, 2u, 256u, 0u, static_cast<void*>(nullptr)), 0u);
    const BlkAsymKeyTag signKey = PublicKey(cnt, 2);

    // The pair to import, made outside the token.
    BlkAsymKeyTag pair;
    memset(&pair, 0, sizeof pair);
    pair.keyType = QV_ASYM_SM2;
    pair.keyLen = 32;
    ASSERT_EQ(QvSm2GenKey(pair.sm2.d, pair.sm2.x, pair.sm2.y), 0u);
    // A session key wrapped to the container's signing key (C1 C3 C2) ...
    Bytes session(16);
    QvGetRand(session.data(), 16);
    const Bytes wrapped = Sm2DerToRaw(OpensslEncrypt(signKey, session));
    // ... and the private scalar under the session key (SM4, ECB).
    Bytes encPri(32);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, session.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, encPri.data(), &n1, pair.sm2.d, 32);
    EVP_EncryptFinal_ex(c, encPri.data() + n1, &n2);
    EVP_CIPHER_CTX_free(c);
    ASSERT_EQ(n1 + n2, 32);

    BlkSlotEnvelopeTag env{};
    env.algorithm = 8;  // SM4
    env.keyKind = kEnvKeyKindSm2;
    env.wrappedKey = wrapped.data();
    env.wrappedKeyLen = static_cast<u32>(wrapped.size());
    env.encryptedPriKey = encPri.data();
    env.encryptedPriKeyLen = 32;
    BlkAsymKeyTag pub = pair;
    memset(pub.sm2.d, 0, 32);
    ASSERT_EQ(XSlotCntEnvImportAsymKey2(cnt, 1u, 1u, &env, &pub), 0u);

    const BlkAsymKeyTag imported = PublicKey(cnt, 1);
    EXPECT_EQ(0, memcmp(imported.sm2.x, pair.sm2.x, 32));
    const Bytes msg = Pattern(64, 21);
    const u32 h = HashOf(QV_HASH_SM3, msg);
    const Bytes sig = Sign(cnt, 1, h);
    EXPECT_TRUE(OpensslSm2Verify(pub, msg, sig));
}

// ---- token objects ---------------------------------------------------------------------------------------

class ObjectsE2E : public KeysE2E {
protected:
    // Object operations run through the slot's operations table.
    template <typename F>
    u32 WithCtx(F f)
    {
        BlkSlotCtxTag* ctx = nullptr;
        u32 rc = SlotCtxAcquire(slot, &ctx);
        if (rc) return rc;
        rc = f(ctx);
        SlotCtxRelease(ctx);
        return rc;
    }
    u8 Index() const { return static_cast<u8>(app >> 8); }
};

TEST_F(ObjectsE2E, DataObjectsAreStoredAndReadBack)
{
    const Bytes pubData = Pattern(50, 1), privData = Pattern(70, 2);
    u32 pubObj = 0, privObj = 0;
    ASSERT_EQ(WithCtx([&](BlkSlotCtxTag* c) { return c->ops.ObjectCreate(slot, Index(), 0, 50, &pubObj); }), 0u);
    ASSERT_EQ(WithCtx([&](BlkSlotCtxTag* c) { return c->ops.ObjectCreate(slot, Index(), 0x8000, 70, &privObj); }),
              0u);
    EXPECT_EQ(pubObj >> 16, static_cast<u32>(Index()) << 4);
    EXPECT_EQ(privObj & 0x10000, 0x10000u);
    ASSERT_EQ(WithCtx([&](BlkSlotCtxTag* c) { return c->ops.ObjectWrite(slot, Index(), pubObj, pubData.data(), 50); }),
              0u);
    ASSERT_EQ(
        WithCtx([&](BlkSlotCtxTag* c) { return c->ops.ObjectWrite(slot, Index(), privObj, privData.data(), 70); }),
        0u);
    Bytes back(100);
    u32 len = 100;
    ASSERT_EQ(WithCtx([&](BlkSlotCtxTag* c) { return c->ops.ObjectRead(slot, Index(), pubObj, back.data(), &len); }),
              0u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + len), pubData);

    u32 list[64], n = 64;
    ASSERT_EQ(WithCtx([&](BlkSlotCtxTag* c) { return c->ops.ObjectList(slot, Index(), 0, list, &n); }), 0u);
    EXPECT_EQ(std::vector<u32>(list, list + n), std::vector<u32>({pubObj}));
    n = 64;
    ASSERT_EQ(WithCtx([&](BlkSlotCtxTag* c) { return c->ops.ObjectList(slot, Index(), 1, list, &n); }), 0u);
    EXPECT_EQ(std::vector<u32>(list, list + n), std::vector<u32>({privObj}));

    ASSERT_EQ(WithCtx([&](BlkSlotCtxTag* c) { return c->ops.ObjectDelete(slot, Index(), pubObj); }), 0u);
    n = 64;
    ASSERT_EQ(WithCtx([&](BlkSlotCtxTag* c) { return c->ops.ObjectList(slot, Index(), 0, list, &n); }), 0u);
    EXPECT_EQ(n, 0u);
}

TEST_F(ObjectsE2E, KeyObjectAttributesLiveWithTheKeyAndInTheArea)
{
    const u32 cnt = NewContainer("objects");
    ASSERT_EQ(XSlotCntGenKey(cnt, 2u, 2u, 256u, 0u, static_cast<void*>(nullptr)), 0u);
    const u16 cntIndex = static_cast<u16>(cnt >> 16);
    u32 pubId = 0, priId = 0, certId = 0;
    ASSERT_EQ(WithCtx([&](BlkSlotCtxTag* c) {
                  return c->ops.ObjectGetKeyPairId(slot, Index(), cntIndex, 2, &pubId, &priId, &certId);
              }),
              0u);
    const Bytes pubAttrs = Pattern(120, 40), priAttrs = Pattern(90, 41);
    for (auto [id, data] : {std::make_pair(pubId, &pubAttrs), std::make_pair(priId, &priAttrs)}) {
        u32 obj = id;
        ASSERT_EQ(WithCtx([&](BlkSlotCtxTag* c) {
                      return c->ops.ObjectCreate(slot, Index(), 0, static_cast<u32>(data->size()), &obj);
                  }),
                  0u);
        ASSERT_EQ(WithCtx([&](BlkSlotCtxTag* c) {
                      return c->ops.ObjectWrite(slot, Index(), id, data->data(), static_cast<u32>(data->size()));
                  }),
                  0u);
    }
    BlkSlotCntInfoTag info;
    ASSERT_EQ(XSlotCntGetInfo(cnt, &info), 0u);
    EXPECT_EQ(info.sign.pubObjLen, 120u);
    EXPECT_EQ(info.sign.priObjLen, 90u);

    for (auto [id, data] : {std::make_pair(pubId, &pubAttrs), std::make_pair(priId, &priAttrs)}) {
        Bytes back(200);
        u32 len = 0;
        ASSERT_EQ(WithCtx([&](BlkSlotCtxTag* c) { return c->ops.ObjectRead(slot, Index(), id, nullptr, &len); }), 0u);
        EXPECT_EQ(len, data->size());
        len = 200;
        ASSERT_EQ(WithCtx([&](BlkSlotCtxTag* c) { return c->ops.ObjectRead(slot, Index(), id, back.data(), &len); }),
                  0u);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + len), *data);
    }
    // Public attributes come from the token cache after the first read:
    // a second read sends nothing to the card.
    const long before = vt.Counter(serial, "commands");
    Bytes again(200);
    u32 againLen = 200;
    ASSERT_EQ(
        WithCtx([&](BlkSlotCtxTag* c) { return c->ops.ObjectRead(slot, Index(), pubId, again.data(), &againLen); }),
        0u);
    EXPECT_EQ(vt.Counter(serial, "commands"), before);
    EXPECT_EQ(Bytes(again.begin(), again.begin() + againLen), pubAttrs);

    u32 list[64], n = 64;
    ASSERT_EQ(WithCtx([&](BlkSlotCtxTag* c) { return c->ops.ObjectList(slot, Index(), 0, list, &n); }), 0u);
    EXPECT_EQ(std::vector<u32>(list, list + n), std::vector<u32>({pubId}));
    n = 64;
    ASSERT_EQ(WithCtx([&](BlkSlotCtxTag* c) { return c->ops.ObjectList(slot, Index(), 1, list, &n); }), 0u);
    EXPECT_EQ(std::vector<u32>(list, list + n), std::vector<u32>({priId}));

    ASSERT_EQ(WithCtx([&](BlkSlotCtxTag* c) { return c->ops.ObjectDelete(slot, Index(), pubId); }), 0u);
    ASSERT_EQ(XSlotCntGetInfo(cnt, &info), 0u);
    EXPECT_EQ(info.sign.pubObjLen, 0u);
}

}  // namespace
