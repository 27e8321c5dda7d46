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
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/attached_slot.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/sm2_bad_scalars.h"
#include "tests/support/vtoken_fixture.h"
#include "common/QvCommon.h"
#include "common/QvScopedOverride.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvCommonLib.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotClient.h"
#include "slot/SlotCtx.h"
#include "slot/SlotKeys.h"
#include "slot/SlotModelHooks.h"
#include "slot/SlotTokenInfo.h"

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
// The build's hooks, with the container and signing members of this test
// (the override reaches every Slot function, not only these).
void PatchHooks(BlkSlotModelHooksTag& t)
{
    t.pfnCntCreatePrepare = nullptr;
    t.pfnCntDelete = nullptr;
    t.pfnCertWriteBegin = t.pfnCertWriteEnd = nullptr;
    t.pfnCntCreated = nullptr;
    t.pfnCntSignHash = t.pfnVerifySignHash = nullptr;
    t.pfnParseSignData = &ParseSignData;
    t.pfnGetSignatureLength = &SignatureLength;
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

// A key pair made by the openssl command line, read into the key record:
// RSA-2048 (exponent 65537) or SM2.
BlkAsymKeyTag OpensslKeyPair(const std::string& dir, u32 type)
{
    const std::string pem = dir + "/pair.pem";
    if (type == QV_ASYM_RSA)
        EXPECT_EQ(Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pem}), 0);
    else
        EXPECT_EQ(Openssl({"genpkey", "-algorithm", "SM2", "-out", pem}), 0);
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof key);
    FILE* f = fopen(pem.c_str(), "re");
    EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    EXPECT_NE(k, nullptr);
    if (!k) return key;
    auto put = [k](const char* name, u8* out, int width) {
        BIGNUM* bn = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &bn), 1) << name;
        EXPECT_EQ(BN_bn2binpad(bn, out, width), width) << name;
        BN_clear_free(bn);
    };
    key.keyType = type;
    if (type == QV_ASYM_RSA) {
        key.keyLen = 256;
        key.rsa.exponentLen = 4;
        put(OSSL_PKEY_PARAM_RSA_E, key.rsa.exponent, 4);
        put(OSSL_PKEY_PARAM_RSA_N, key.rsa.modulus, 256);
        put(OSSL_PKEY_PARAM_RSA_D, key.rsa.privateExponent, 256);
        put(OSSL_PKEY_PARAM_RSA_FACTOR1, key.rsa.prime1, 128);
        put(OSSL_PKEY_PARAM_RSA_FACTOR2, key.rsa.prime2, 128);
        put(OSSL_PKEY_PARAM_RSA_EXPONENT1, key.rsa.exponent1, 128);
        put(OSSL_PKEY_PARAM_RSA_EXPONENT2, key.rsa.exponent2, 128);
        put(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, key.rsa.coefficient, 128);
    } else {
        key.keyLen = 32;
        put(OSSL_PKEY_PARAM_PRIV_KEY, key.sm2.d, 32);
        u8 point[65];
        size_t n = 0;
        EXPECT_EQ(EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n), 1);
        EXPECT_EQ(n, 65u);
        memcpy(key.sm2.x, point + 1, 32);
        memcpy(key.sm2.y, point + 33, 32);
    }
    EVP_PKEY_free(k);
    return key;
}

// An entry of the bound Slot function list that the client offers no
// wrapper for, called with the type of its function.
template <u32 Entry, typename Fn>
Fn ListEntry(Fn)
{
    return reinterpret_cast<Fn>(XSlotBoundList()->entries[Entry - 1]);
}

// The public half of a key record.
BlkAsymKeyTag PublicHalf(const BlkAsymKeyTag& pair)
{
    BlkAsymKeyTag pub;
    memset(&pub, 0, sizeof pub);
    pub.keyType = pair.keyType;
    pub.keyLen = pair.keyLen;
    if (pair.keyType == QV_ASYM_RSA) {
        pub.rsa.exponentLen = pair.rsa.exponentLen;
        memcpy(pub.rsa.exponent, pair.rsa.exponent, sizeof pub.rsa.exponent);
        memcpy(pub.rsa.modulus, pair.rsa.modulus, sizeof pub.rsa.modulus);
    } else {
        memcpy(pub.sm2.x, pair.sm2.x, 32);
        memcpy(pub.sm2.y, pair.sm2.y, 32);
    }
    return pub;
}

class KeysE2E : public testing::Test {
protected:
    vtokentest::Vtoken vt;
    u32 slot = 0;
    u32 app = 0;
    std::string dir;
    std::string serial;
    std::optional<ScopedPatch<SlotModelHooksInstall>> hooks;

    void SetUp() override
    {
        g_preHashLimit = 0xFFFFFFFF;
        dir = vt.dir;
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        const BlkProductCfgTag* cfg = nullptr;
        ASSERT_EQ(e2etest::OpenDefaultApp(&slot, &app, &cfg), 0u);
        ASSERT_EQ(XSlotVerifyPin(app, 1u, cfg->defaultUserPin.data, cfg->defaultUserPin.length), 0u);
        hooks.emplace(*SlotModelHooks(), PatchHooks);
    }
    void TearDown() override
    {
        hooks.reset();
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

// A token with more containers than the token cache has shared records
// (128).  What this process read of each container stays while the token is
// unchanged: a look at all of them again reads nothing (reusing shared
// records in turn read every container again at every look).  A change to
// the token reads again only the containers past the shared records.
TEST_F(KeysE2E, ContainersPastTheSharedRecordsAreReadOnceWhileTheTokenIsUnchanged)
{
    constexpr u32 kContainers = 131;
    const BlkProductCfgTag* cfg = nullptr;
    ASSERT_EQ(GetProductConfig(&cfg), 0u);
    ASSERT_EQ(vt.FillContainers(serial, cfg->defaultAppName, kContainers, true), 0);
    std::vector<u32> cnts(SLOT_CNT_LIST_MAX);
    u32 n = static_cast<u32>(cnts.size());
    ASSERT_EQ(XSlotCntList(app, cnts.data(), &n), 0u);
    ASSERT_EQ(n, kContainers);
    cnts.resize(n);
    auto readAll = [&] {
        const long before = vt.Counter(serial, "commands");
        for (u32 cnt : cnts) {
            BlkSlotCntInfoTag info;
            EXPECT_EQ(XSlotCntGetInfo(cnt, &info), 0u);
            EXPECT_NE(info.sign.flags, 0u) << info.name;
            BlkAsymKeyTag key;
            memset(&key, 0, sizeof key);
            EXPECT_EQ(XSlotCntReadPubKey2(cnt, 2u, &key), 0u) << info.name;
            EXPECT_EQ(key.keyType, static_cast<u32>(QV_ASYM_SM2)) << info.name;
        }
        return vt.Counter(serial, "commands") - before;
    };
    const long first = readAll();
    EXPECT_GE(first, static_cast<long>(kContainers)) << "each container is read once";
    EXPECT_EQ(readAll(), 0) << "and kept while the token is unchanged";
    EXPECT_EQ(readAll(), 0);

    // A change to the token, by this process or any other.
    NewContainer("one more");
    const long afterChange = readAll();
    const long past = kContainers - 128;
    EXPECT_GT(afterChange, 0) << "the containers past the shared records are read again";
    EXPECT_LE(afterChange, (first / kContainers + 1) * past) << "and only those";
    EXPECT_EQ(readAll(), 0);
}

// A container handle outlives its application's close: a caller that kept
// it (a PKCS#11 object handle keeps it) reaches the same container after the
// application is opened again, even where a container before it was
// deleted, without listing the containers first.  (The product's own
// application stays open while the token is attached: this one is closed
// on the card.)
TEST_F(KeysE2E, AContainerHandleOutlivesItsApplicationsClose)
{
    const auto pin = [](const char* text) { return reinterpret_cast<const u8*>(text); };
    u32 other = 0;
    ASSERT_EQ(XSlotAppCreate(slot, "SECOND", pin("12345678"), 8u, 5u, pin("87654321"), 8u, 5u, 0x11u, &other), 0u);
    ASSERT_EQ(XSlotVerifyPin(other, 1u, pin("87654321"), 8u), 0u);
    u32 cnt[3] = {};
    const char* names[3] = {"first", "gone", "last"};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(XSlotCntCreate(other, names[i], &cnt[i]), 0u) << names[i];
    ASSERT_EQ(XSlotCntDelete(cnt[1], 0x33u), 0u);
    ASSERT_EQ(XSlotAppClose(other), 0u);
    u32 again = 0;
    ASSERT_EQ(XSlotAppOpen(slot, "SECOND", &again), 0u);
    ASSERT_EQ(again, other) << "opened at the same index";
    BlkSlotCntInfoTag info;
    ASSERT_EQ(XSlotCntGetInfo(cnt[2], &info), 0u);
    EXPECT_STREQ(info.name, "last");
    u32 list[8], n = 8;
    ASSERT_EQ(XSlotCntList(other, list, &n), 0u);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(list[0], cnt[0]);
    EXPECT_EQ(list[1], cnt[2]) << "a listing gives the same handles";
    EXPECT_EQ(XSlotAppClose(other), 0u);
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

// The card keeps one login per application for everyone: another user's last
// process closing the application (vtoken's `logout`) logs this one out too.
// A signature or decryption refused for it is sent again once the cached PIN
// has proved the login; without a cached PIN the refusal stands.
TEST_F(KeysE2E, ALoginTheCardForgotIsProvedAgainFromTheCachedPin)
{
    const u32 cnt = NewContainer("relogin");
    ASSERT_EQ(XSlotCntGenKey(cnt, 2u, 2u, 256u, 0u, static_cast<void*>(nullptr)), 0u);
    ASSERT_EQ(XSlotCntGenKey(cnt, 1u, 2u, 256u, 0u, static_cast<void*>(nullptr)), 0u);
    const Bytes msg = Pattern(64, 9);
    const BlkAsymKeyTag key = PublicKey(cnt, 2);

    vt.Ctl({"fault", "--serial", serial, "logout"});
    const u32 h = HashOf(QV_HASH_SM3, msg);
    const Bytes sig = Sign(cnt, 2, h);
    EXPECT_TRUE(OpensslSm2Verify(key, msg, sig));
    EXPECT_EQ(XSlotHashRelease(h), 0u);

    const Bytes secret = Pattern(24, 3);
    const Bytes ct = Sm2DerToRaw(OpensslEncrypt(PublicKey(cnt, 1), secret));
    vt.Ctl({"fault", "--serial", serial, "logout"});
    EXPECT_EQ(Decrypt(cnt, 1, 1, ct), secret);

    // No cached PIN: the card's refusal reaches the caller.
    ASSERT_EQ(XSlotCachePinClr(app), 0u);
    vt.Ctl({"fault", "--serial", serial, "logout"});
    const u32 h2 = HashOf(QV_HASH_SM3, msg);
    u32 len = 64;
    Bytes refused(64);
    EXPECT_EQ(XSlotCntSignHash(cnt, 2u, h2, refused.data(), &len, static_cast<void*>(nullptr),
                               static_cast<void*>(nullptr)),
              QV_SW_NOT_VERIFIED);
    EXPECT_EQ(XSlotHashRelease(h2), 0u);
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

// The enveloped pair through each entry that takes one: the wide public-key
// record with a key specification (129), the compact record with one (98)
// and the compact record into the exchange half (62).
TEST_F(KeysE2E, EnvelopedSm2KeyPairImportsAndSigns)
{
    for (const u32 entry : {kXEntry_SlotCntEnvImportAsymKey2, kXEntry_SlotCntEnvImportAsymKeyWithKeySpec,
                            kXEntry_SlotCntEnvImportAsymKey}) {
        SCOPED_TRACE(entry);
        const u32 cnt = NewContainer(("envelope" + std::to_string(entry)).c_str());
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
        BlkSlotKeyPairTag compactPub;
        ASSERT_EQ(SlotAsymKeyToKeyPair(&pub, &compactPub), 0u);
        if (entry == kXEntry_SlotCntEnvImportAsymKey2)
            ASSERT_EQ(XSlotCntEnvImportAsymKey2(cnt, 1u, 1u, &env, &pub), 0u);
        else if (entry == kXEntry_SlotCntEnvImportAsymKeyWithKeySpec)
            ASSERT_EQ(ListEntry<kXEntry_SlotCntEnvImportAsymKeyWithKeySpec>(&SlotCntEnvImportAsymKeyWithKeySpec)(
                          cnt, 1u, 1u, &env, &compactPub),
                      0u);
        else
            ASSERT_EQ(ListEntry<kXEntry_SlotCntEnvImportAsymKey>(&SlotCntEnvImportAsymKey)(cnt, 1u, &env, &compactPub),
                      0u);

        const BlkAsymKeyTag imported = PublicKey(cnt, 1);
        EXPECT_EQ(0, memcmp(imported.sm2.x, pair.sm2.x, 32));
        const Bytes msg = Pattern(64, 21);
        const u32 h = HashOf(QV_HASH_SM3, msg);
        const Bytes sig = Sign(cnt, 1, h);
        EXPECT_TRUE(OpensslSm2Verify(pub, msg, sig));
    }
}

// ---- plain key pairs made outside the token ------------------------------------------------------

// A key pair of openssl written into a container's exchange half signs what
// openssl verifies and decrypts what openssl encrypts to it.
TEST_F(KeysE2E, PlainKeyPairsOfOpensslImportSignAndDecrypt)
{
    const struct {
        u32 type;
        const char* name;
        u32 hash;
        u32 decAlg;  // 0 RSA PKCS#1 v1.5, 1 SM2
    } cases[] = {{QV_ASYM_RSA, "import-rsa", QV_HASH_SHA256, 0}, {QV_ASYM_SM2, "import-sm2", QV_HASH_SM3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BlkAsymKeyTag pair = OpensslKeyPair(dir, c.type);
        const BlkAsymKeyTag pub = PublicHalf(pair);
        const u32 cnt = NewContainer(c.name);
        EXPECT_EQ(XSlotCntWriteAsymKey(cnt, 2u, 0u, &pair), 0xE0603004u) << "plain import fills the exchange half";
        ASSERT_EQ(XSlotCntWriteAsymKey(cnt, 1u, 0u, &pair), 0u);

        const BlkAsymKeyTag back = PublicKey(cnt, 1);
        EXPECT_EQ(back.keyType, c.type);
        EXPECT_EQ(0, memcmp(c.type == QV_ASYM_RSA ? back.rsa.modulus : back.sm2.x,
                            c.type == QV_ASYM_RSA ? pair.rsa.modulus : pair.sm2.x, c.type == QV_ASYM_RSA ? 256 : 32));

        const Bytes msg = Pattern(100, 7);
        const Bytes sig = Sign(cnt, 1, HashOf(c.hash, msg));
        if (c.type == QV_ASYM_RSA)
            EXPECT_TRUE(OpensslRsaVerify(pub, "sha256", msg, sig));
        else
            EXPECT_TRUE(OpensslSm2Verify(pub, msg, sig));

        const Bytes plain = Pattern(40, 9);
        const Bytes ct = OpensslEncrypt(pub, plain);
        EXPECT_EQ(Decrypt(cnt, 1, c.decAlg, c.type == QV_ASYM_RSA ? ct : Sm2DerToRaw(ct)), plain);
    }
}

// SM2 private values that are no key, each with the point its value gives:
// the plain import refuses them as a bad argument before any card command,
// in both record forms.
TEST_F(KeysE2E, PlainSm2ImportsOutsideTheRangeNeverReachTheCard)
{
    const u32 cnt = NewContainer("range");
    const auto rows = sm2test::BadScalars();
    ASSERT_EQ(rows.size(), 5u);
    for (const sm2test::BadScalar& row : rows) {
        BlkAsymKeyTag pair;
        memset(&pair, 0, sizeof pair);
        pair.keyType = QV_ASYM_SM2;
        pair.keyLen = 32;
        memcpy(pair.sm2.d, row.d.data(), 32);
        memcpy(pair.sm2.x, row.x.data(), 32);
        memcpy(pair.sm2.y, row.y.data(), 32);
        BlkSlotKeyPairTag compact;
        ASSERT_EQ(SlotAsymKeyToKeyPair(&pair, &compact), 0u);
        const long before = vt.Counter(serial, "commands");
        EXPECT_EQ(XSlotCntWriteAsymKey(cnt, 1u, 0u, &pair), 0xE0603004u) << row.what;
        EXPECT_EQ(ListEntry<kXEntry_SlotCntWritePriKey>(&SlotCntWritePriKey)(cnt, 1u, &compact), 0xE0603004u)
            << row.what;
        EXPECT_EQ(vt.Counter(serial, "commands"), before) << row.what << ": nothing reached the card";
    }
}

// The compact record forms: the public key first (the container then holds
// a key it cannot use), then the whole pair.
TEST_F(KeysE2E, CompactKeyRecordsWritePublicThenPrivate)
{
    const BlkAsymKeyTag pair = OpensslKeyPair(dir, QV_ASYM_RSA);
    BlkSlotKeyPairTag compact;
    ASSERT_EQ(SlotAsymKeyToKeyPair(&pair, &compact), 0u);
    BlkSlotKeyPairTag compactPub;
    memset(&compactPub, 0, sizeof compactPub);
    compactPub.keyType = compact.keyType;
    compactPub.keyLen = compact.keyLen;
    compactPub.rsa.exponentLen = compact.rsa.exponentLen;
    memcpy(compactPub.rsa.exponent, compact.rsa.exponent, sizeof compactPub.rsa.exponent);
    memcpy(compactPub.rsa.modulus, compact.rsa.modulus, sizeof compactPub.rsa.modulus);

    const u32 cnt = NewContainer("compact");
    ASSERT_EQ(ListEntry<kXEntry_SlotCntWritePubKey>(&SlotCntWritePubKey)(cnt, 1u, &compactPub), 0u);
    BlkSlotKeyPairTag read;
    memset(&read, 0, sizeof read);
    ASSERT_EQ(ListEntry<kXEntry_SlotCntReadPubKey>(&SlotCntReadPubKey)(cnt, 1u, &read), 0u);
    EXPECT_EQ(0, memcmp(read.rsa.modulus, compact.rsa.modulus, 256));
    const Bytes plain = Pattern(32, 5);
    const Bytes ct = OpensslEncrypt(PublicHalf(pair), plain);
    u32 rc = 0;
    Decrypt(cnt, 1, 0, ct, &rc);
    EXPECT_NE(rc, 0u) << "no private key yet";

    ASSERT_EQ(ListEntry<kXEntry_SlotCntWritePriKey>(&SlotCntWritePriKey)(cnt, 1u, &compact), 0u);
    EXPECT_EQ(Decrypt(cnt, 1, 0, ct), plain);
}

// Signatures checked by the token with a key the caller hands over, and the
// kind of data a hash handle holds.
TEST_F(KeysE2E, VerifySignHashWithTheCallersKey)
{
    const u32 cnt = NewContainer("verify");
    ASSERT_EQ(XSlotCntGenKey(cnt, 2u, 2u, 256u, 0u, static_cast<void*>(nullptr)), 0u);
    BlkSlotKeyPairTag key;
    memset(&key, 0, sizeof key);
    ASSERT_EQ(ListEntry<kXEntry_SlotCntReadPubKey>(&SlotCntReadPubKey)(cnt, 2u, &key), 0u);
    const auto verify = ListEntry<kXEntry_SlotVerifySignHash>(&SlotVerifySignHash);
    const Bytes msg = Pattern(90, 13);
    const u32 signHash = HashOf(QV_HASH_SM3, msg);
    u32 type = 99;
    ASSERT_EQ(XSlotHashGetDataType(signHash, &type), 0u);
    EXPECT_EQ(type, kSignDataPlain) << "what the product hook made of the data";
    EXPECT_EQ(XSlotHashGetDataType(signHash, static_cast<u32*>(nullptr)), 0xE0603004u);
    Bytes sig = Sign(cnt, 2, signHash);

    const u32 good = HashOf(QV_HASH_SM3, msg);
    EXPECT_EQ(verify(slot, &key, good, sig.data(), static_cast<u32>(sig.size())), 0u);
    sig[10] ^= 0x01;
    const u32 bad = HashOf(QV_HASH_SM3, msg);
    EXPECT_NE(verify(slot, &key, bad, sig.data(), static_cast<u32>(sig.size())), 0u);
    EXPECT_EQ(verify(slot, nullptr, bad, sig.data(), static_cast<u32>(sig.size())), 0xE0603004u);
}

// A GM token makes no temporary key pairs; the Slot frame still checks
// what it can before asking it.
TEST_F(KeysE2E, TemporaryKeyPairsAreNotMadeByAGmToken)
{
    BlkAsymKeyTag wide;
    memset(&wide, 0, sizeof wide);
    EXPECT_EQ(XSlotGenTempAsymKey2(slot, 2u, 256u, &wide), 0xE0600013u);
    EXPECT_EQ(XSlotGenTempAsymKey2(slot, 2u, 256u, static_cast<BlkAsymKeyTag*>(nullptr)), 0xE0603004u);
    const auto gen = ListEntry<kXEntry_SlotGenTempAsymKey>(&SlotGenTempAsymKey);
    BlkSlotKeyPairTag compact;
    EXPECT_EQ(gen(slot, 1u, 4096u, &compact), 0xE0603004u) << "the compact record holds at most 2048 bits";
    EXPECT_EQ(gen(slot, 1u, 2048u, &compact), 0xE0600013u);
}

// Sign mode 1 (the extended signing commands) chosen through the device
// parameters, and the parameter writes that reach the token.
TEST_F(KeysE2E, ExtendedSignModeAndDeviceParameters)
{
    const u32 cnt = NewContainer("mode1");
    ASSERT_EQ(XSlotCntGenKey(cnt, 2u, 2u, 256u, 0u, static_cast<void*>(nullptr)), 0u);
    const u32 one = 1, zero = 0;
    ASSERT_EQ(XSlotSetParamEx(slot, kParamExValue, reinterpret_cast<const u8*>(&one), 4u, 0u,
                              static_cast<void*>(nullptr)),
              0u);
    const Bytes msg = Pattern(77, 3);
    const Bytes sig = Sign(cnt, 2, HashOf(QV_HASH_SM3, msg));
    EXPECT_TRUE(OpensslSm2Verify(PublicKey(cnt, 2), msg, sig));
    ASSERT_EQ(XSlotSetParamEx(slot, kParamExValue, reinterpret_cast<const u8*>(&zero), 4u, 0u,
                              static_cast<void*>(nullptr)),
              0u);
    EXPECT_EQ(XSlotSetParamEx(slot, kParamExValue, reinterpret_cast<const u8*>(&one), 3u, 0u,
                              static_cast<void*>(nullptr)),
              0xE0603004u);

    // Parameter data: a word, then whole SM4 blocks; the parameter command resets them.
    const Bytes data(4 + 16, 0x11);
    const long before = vt.Counter(serial, "commands");
    EXPECT_EQ(XSlotSetParamEx(slot, kParamExData, data.data(), 20u, 0u, static_cast<void*>(nullptr)), 0u);
    EXPECT_GT(vt.Counter(serial, "commands"), before);
    EXPECT_EQ(XSlotSetParamEx(slot, kParamExData, data.data(), 19u, 0u, static_cast<void*>(nullptr)), 0xE0603004u);
    EXPECT_EQ(XSlotSetParamEx(slot, kParamExCommand, static_cast<const u8*>(nullptr), 0u, 0u,
                              static_cast<void*>(nullptr)),
              0u);
    EXPECT_EQ(XSlotSetWarningMsg(slot, "Check the amount"), 0u);
    EXPECT_EQ(XSlotSetWarningMsg(slot, ""), 0xE0603004u);
}

// ---- token objects ---------------------------------------------------------------------------------------
// Through the Slot function list, as the PKCS#11 token objects use them: the
// Slot frame's checks before the driver, and the driver's store behind it.

using ObjectsE2E = KeysE2E;

std::vector<u32> ObjectIds(u32 app, u32 privateFlag)
{
    u32 n = 0;
    EXPECT_EQ(XSlotObjectList(app, privateFlag, static_cast<u32*>(nullptr), &n), 0u);
    std::vector<u32> ids(n);
    EXPECT_EQ(XSlotObjectList(app, privateFlag, ids.data(), &n), 0u);
    ids.resize(n);
    return ids;
}

TEST_F(ObjectsE2E, DataObjectsAreStoredAndReadBack)
{
    const Bytes pubData = Pattern(50, 1), privData = Pattern(70, 2);
    u32 pubObj = 0, privObj = 0;
    ASSERT_EQ(XSlotObjectCreate(app, 0u, 50u, &pubObj), 0u);
    ASSERT_EQ(XSlotObjectCreate(app, 0x8000u, 70u, &privObj), 0u);
    EXPECT_EQ(pubObj >> 16, (app >> 8 & 0xFF) << 4);
    EXPECT_EQ(privObj & 0x10000, 0x10000u);
    ASSERT_EQ(XSlotObjectWrite(app, pubObj, pubData.data(), 50u), 0u);
    ASSERT_EQ(XSlotObjectWrite(app, privObj, privData.data(), 70u), 0u);
    u32 len = 0;
    ASSERT_EQ(XSlotObjectRead(app, pubObj, static_cast<u8*>(nullptr), &len), 0u);
    EXPECT_EQ(len, 50u) << "a size query";
    Bytes back(100);
    len = 100;
    ASSERT_EQ(XSlotObjectRead(app, privObj, back.data(), &len), 0u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + len), privData);

    EXPECT_EQ(ObjectIds(app, 0), std::vector<u32>({pubObj}));
    EXPECT_EQ(ObjectIds(app, 1), std::vector<u32>({privObj}));
    u32 one = 0, count = 0;
    ASSERT_EQ(XSlotObjectList(app, 0u, static_cast<u32*>(nullptr), &count), 0u);
    count = 0;
    EXPECT_EQ(XSlotObjectList(app, 0u, &one, &count), 0xE0600005u) << "a list that does not fit";
    EXPECT_EQ(count, 1u);

    // The handle form of the object and back.
    u32 handle = 0, kind = 0, id = 0, owner = 0;
    ASSERT_EQ(XSlotObjectGetHandle(app, 0x80000001u, 5u, &handle), 0u);
    EXPECT_EQ(handle, 0x90000005u | (app >> 8 & 0xFF) << 20);
    ASSERT_EQ(XSlotObjectParseHandle(slot, handle, &kind, &id, &owner), 0u);
    EXPECT_EQ(kind, 0x80000001u);
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(owner, app);
    ASSERT_EQ(XSlotObjectParseHandle(slot, privObj, &kind, &id, &owner), 0u);
    EXPECT_EQ(kind, 0x8000u);

    // A list filtered down to one kind, in place.
    u32 mixed[2] = {pubObj, privObj};
    u32 n = 2;
    ASSERT_EQ(XSlotObjectFilter(app, 0x8000u, mixed, &n), 0u);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(mixed[0], privObj);

    ASSERT_EQ(XSlotObjectDelete(app, pubObj), 0u);
    EXPECT_TRUE(ObjectIds(app, 0).empty());
    EXPECT_EQ(ObjectIds(app, 1), std::vector<u32>({privObj}));
}

// What this process keeps of an object file (its size and rights) goes
// when the library stops: started again, the library asks the card, also
// when the token image it maps anew starts from the count of changes the
// kept answers were read at (each image made afresh starts from 1).
TEST_F(ObjectsE2E, WhatWasKeptOfAnObjectFileGoesWhenTheLibraryStops)
{
    u32 obj = 0;
    ASSERT_EQ(XSlotObjectCreate(app, 0u, 16u, &obj), 0u);
    ASSERT_EQ(XSlotObjectWrite(app, obj, Pattern(16, 3).data(), 16u), 0u);
    // The file information commands (INS 36) of a size query of the object.
    auto asked = [&] {
        vt.Ctl({"trace", "--serial", serial});
        u32 len = 0;
        EXPECT_EQ(XSlotObjectRead(app, obj, static_cast<u8*>(nullptr), &len), 0u);
        EXPECT_EQ(len, 16u);
        const std::string trace = vt.Ctl({"trace", "--serial", serial});
        int n = 0;
        for (size_t at = trace.find(" 80 36 "); at != std::string::npos; at = trace.find(" 80 36 ", at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(asked(), 1);
    EXPECT_EQ(asked(), 0) << "kept";
    const BlkProductCfgTag* cfg = nullptr;
    ASSERT_EQ(GetProductConfig(&cfg), 0u);
    for (int restart = 1; restart <= 2; ++restart) {
        XSlotLibFinal();
        ASSERT_EQ(XSlotLibInit(), 0u);
        slot = e2etest::AttachedSlot(false);
        ASSERT_NE(slot, 0u);
        ASSERT_EQ(XSlotAppOpen(slot, static_cast<const char*>(cfg->defaultAppName), &app), 0u);
        EXPECT_EQ(asked(), 1) << "asked again after restart " << restart;
    }
}

// The Slot frame refuses what it can judge before any card command.
TEST_F(ObjectsE2E, TheFrameChecksArgumentsBeforeTheCard)
{
    u32 obj = 0;
    const u8 data[4] = {1, 2, 3, 4};
    const long before = vt.Counter(serial, "commands");
    EXPECT_EQ(XSlotObjectCreate(app, 5u, 10u, &obj), 0xE0603004u) << "an unknown kind";
    EXPECT_EQ(XSlotObjectCreate(app, 0u, 10u, static_cast<u32*>(nullptr)), 0xE0603004u);
    EXPECT_EQ(XSlotObjectWrite(app, 1u, data, 0u), 0xE0603004u);
    EXPECT_EQ(XSlotObjectWrite(app, 1u, static_cast<const u8*>(nullptr), 4u), 0xE0603004u);
    EXPECT_EQ(XSlotObjectRead(app, 1u, static_cast<u8*>(nullptr), static_cast<u32*>(nullptr)), 0xE0603004u);
    EXPECT_EQ(XSlotObjectList(app, 0u, static_cast<u32*>(nullptr), static_cast<u32*>(nullptr)), 0xE0603004u);
    EXPECT_EQ(XSlotObjectFilter(app, 0u, static_cast<u32*>(nullptr), &obj), 0xE0603004u);
    EXPECT_EQ(XSlotObjectGetKeyPairId(app, 3u, &obj, &obj, &obj), 0xE0603004u);
    EXPECT_EQ(XSlotObjectGetHandle(app, 1u, 5u, &obj), 0xE0603004u) << "only the object handle kind";
    EXPECT_EQ(XSlotObjectParseHandle(slot, 0xA0000001u, &obj, &obj, &obj), 0xE0603004u);
    EXPECT_EQ(vt.Counter(serial, "commands"), before);
    EXPECT_EQ(XSlotObjectCreate(0x7Fu << 8 | 0x1Fu, 0u, 10u, &obj), 0xE0603000u) << "a slot nobody attached";
}

TEST_F(ObjectsE2E, KeyObjectAttributesLiveWithTheKeyAndInTheArea)
{
    const u32 cnt = NewContainer("objects");
    ASSERT_EQ(XSlotCntGenKey(cnt, 2u, 2u, 256u, 0u, static_cast<void*>(nullptr)), 0u);
    u32 pubId = 0, priId = 0, certId = 0;
    ASSERT_EQ(XSlotObjectGetKeyPairId(cnt, 2u, &pubId, &priId, &certId), 0u);
    u32 onlyPub = 0;
    ASSERT_EQ(XSlotObjectGetKeyPairId(cnt, 2u, &onlyPub, static_cast<u32*>(nullptr), static_cast<u32*>(nullptr)),
              0u);
    EXPECT_EQ(onlyPub, pubId);
    const Bytes pubAttrs = Pattern(120, 40), priAttrs = Pattern(90, 41);
    for (auto [id, data] : {std::make_pair(pubId, &pubAttrs), std::make_pair(priId, &priAttrs)}) {
        u32 obj = id;
        ASSERT_EQ(XSlotObjectCreate(app, 0u, static_cast<u32>(data->size()), &obj), 0u);
        ASSERT_EQ(XSlotObjectWrite(app, id, data->data(), static_cast<u32>(data->size())), 0u);
    }
    BlkSlotCntInfoTag info;
    ASSERT_EQ(XSlotCntGetInfo(cnt, &info), 0u);
    EXPECT_EQ(info.sign.pubObjLen, 120u);
    EXPECT_EQ(info.sign.priObjLen, 90u);

    // An object of a key names its container and key half.
    u32 owner = 0, spec = 0;
    ASSERT_EQ(XSlotObjectGetCntHandle(app, priId, &owner, &spec), 0u);
    EXPECT_EQ(owner, cnt);
    EXPECT_EQ(spec, 2u);

    for (auto [id, data] : {std::make_pair(pubId, &pubAttrs), std::make_pair(priId, &priAttrs)}) {
        Bytes back(200);
        u32 len = 0;
        ASSERT_EQ(XSlotObjectRead(app, id, static_cast<u8*>(nullptr), &len), 0u);
        EXPECT_EQ(len, data->size());
        len = 200;
        ASSERT_EQ(XSlotObjectRead(app, id, back.data(), &len), 0u);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + len), *data);
    }
    // Public attributes come from the token cache after the first read:
    // a second read sends nothing to the card.
    const long before = vt.Counter(serial, "commands");
    Bytes again(200);
    u32 againLen = 200;
    ASSERT_EQ(XSlotObjectRead(app, pubId, again.data(), &againLen), 0u);
    EXPECT_EQ(vt.Counter(serial, "commands"), before);
    EXPECT_EQ(Bytes(again.begin(), again.begin() + againLen), pubAttrs);

    EXPECT_EQ(ObjectIds(app, 0), std::vector<u32>({pubId}));
    EXPECT_EQ(ObjectIds(app, 1), std::vector<u32>({priId}));

    ASSERT_EQ(XSlotObjectDelete(app, pubId), 0u);
    ASSERT_EQ(XSlotCntGetInfo(cnt, &info), 0u);
    EXPECT_EQ(info.sign.pubObjLen, 0u);
}

}  // namespace
