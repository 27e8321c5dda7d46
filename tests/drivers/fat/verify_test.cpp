// Hook slots 14 and 15, the host verification of a signature over what a
// sign-data description covers, against signatures OpenSSL made: RSA
// PKCS#1 v1.5 with SHA-256, SM2 with SM3 over Z of the user id (or the
// default id) and the message.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/QvAsymKey.h"
#include "crypto/QvHash.h"
#include "crypto/tinyEcc.h"
#include "drivers/fat/FatHooks.h"
#include "slot/QvTokenFunList.h"

namespace {

using Bytes = std::vector<u8>;

struct PKey {
    EVP_PKEY* k = nullptr;
    ~PKey() { EVP_PKEY_free(k); }
};

// OpenSSL signs message (an SM2 key: over Z of id, then the message).
Bytes OpensslSign(EVP_PKEY* key, const EVP_MD* md, const Bytes& message, const std::string& id)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    if (!id.empty()) EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    size_t n = 0;
    Bytes sig;
    if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &n, message.data(), message.size()) == 1) {
        sig.resize(n);
        if (EVP_DigestSign(ctx, sig.data(), &n, message.data(), message.size()) == 1)
            sig.resize(n);
        else
            sig.clear();
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    return sig;
}

void BnTo(EVP_PKEY* k, const char* name, u8* out, u32 width, u32* len = nullptr)
{
    BIGNUM* bn = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(k, name, &bn), 1);
    const int n = BN_num_bytes(bn);
    if (len) {
        BN_bn2bin(bn, out);
        *len = static_cast<u32>(n);
    } else {
        BN_bn2binpad(bn, out, static_cast<int>(width));
    }
    BN_free(bn);
}

// DER ECDSA-Sig-Value to r || s.
Bytes RawSm2(const Bytes& der)
{
    const u8* p = der.data();
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    Bytes out(64);
    if (!s) return Bytes();
    BN_bn2binpad(ECDSA_SIG_get0_r(s), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), out.data() + 32, 32);
    ECDSA_SIG_free(s);
    return out;
}

BlkSignDescTag Desc(u32 hashAlg, const Bytes& message)
{
    static BlkSignDescTag d;
    std::memset(&d, 0, sizeof d);
    d.hashAlg = hashAlg;
    d.hashedCount = kSignDescNoCount;
    d.data = message.data();
    d.dataLen = static_cast<u32>(message.size());
    return d;
}

// The curves the crypto layer's library start-up builds.
class FatVerifyHooks : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(tinyEccAllocGroups(), 0u); }
    static void TearDownTestSuite() { tinyEccFreeGroups(); }
};

TEST_F(FatVerifyHooks, RsaSignaturesOfOpensslVerifyAndAnythingElseDoesNot)
{
    PKey rsa;
    rsa.k = EVP_RSA_gen(1024);
    ASSERT_NE(rsa.k, nullptr);
    static BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof key);
    key.keyType = QV_ASYM_RSA;
    key.keyLen = 128;
    BnTo(rsa.k, OSSL_PKEY_PARAM_RSA_N, key.rsa.modulus, 128);
    BnTo(rsa.k, OSSL_PKEY_PARAM_RSA_E, key.rsa.exponent, 0, &key.rsa.exponentLen);
    const Bytes message(1000, 0x42);
    Bytes sig = OpensslSign(rsa.k, EVP_sha256(), message, "");
    ASSERT_EQ(sig.size(), 128u);

    const BlkFatTokenHooksTag* hooks = FatTokenGetHooks();
    ASSERT_NE(hooks->RsaVerify, nullptr);
    BlkSignDescTag d = Desc(QV_HASH_SHA256, message);
    EXPECT_EQ(hooks->RsaVerify(1, &key, &d, sig.data(), 128), 0u);

    // The same message from a saved hash state after its first 64 bytes.
    QvHashHandle h = nullptr;
    ASSERT_EQ(QvHashInit(&h, nullptr, QV_HASH_SHA256), 0u);
    ASSERT_EQ(QvHashUpdate(h, message.data(), 64), 0u);
    u32 midLen = 0;
    ASSERT_EQ(QvHashGetInfo(h, nullptr, &midLen, nullptr), 0u);
    u32 count = 0;
    ASSERT_EQ(QvHashGetMidValue(h, d.value, &count), 0u);
    QvHashRelease(h);
    d.hashedCount = count;
    d.valueLen = midLen;
    d.data = message.data() + 64;
    d.dataLen = static_cast<u32>(message.size() - 64);
    EXPECT_EQ(hooks->RsaVerify(1, &key, &d, sig.data(), 128), 0u) << "from the saved state";

    d = Desc(QV_HASH_SHA256, message);
    EXPECT_EQ(hooks->RsaVerify(1, &key, &d, sig.data(), 127), QV_ERR_SIGNATURE) << "not modulus-long";
    sig[5] ^= 1;
    EXPECT_EQ(hooks->RsaVerify(1, &key, &d, sig.data(), 128), QV_ERR_SIGNATURE);
    sig[5] ^= 1;
    const Bytes other(1000, 0x43);
    d = Desc(QV_HASH_SHA256, other);
    EXPECT_EQ(hooks->RsaVerify(1, &key, &d, sig.data(), 128), QV_ERR_SIGNATURE);
    d = Desc(QV_HASH_SM3, message);
    EXPECT_NE(hooks->RsaVerify(1, &key, &d, sig.data(), 128), 0u) << "another hash";
}

TEST_F(FatVerifyHooks, Sm2SignaturesOfOpensslVerifyWithTheirUserId)
{
    PKey sm2;
    sm2.k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(sm2.k, nullptr);
    static BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof key);
    key.keyType = QV_ASYM_SM2;
    key.keyLen = 32;
    u8 point[65];
    size_t n = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(sm2.k, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n), 1);
    ASSERT_EQ(n, 65u);
    std::memcpy(key.sm2.x, point + 1, 32);
    std::memcpy(key.sm2.y, point + 33, 32);
    const Bytes message = {'a', 'b', 'c'};
    const std::string id = "ALICE123@YAHOO.COM";
    Bytes sig = RawSm2(OpensslSign(sm2.k, EVP_sm3(), message, id));
    ASSERT_EQ(sig.size(), 64u);

    const BlkFatTokenHooksTag* hooks = FatTokenGetHooks();
    ASSERT_NE(hooks->Sm2Verify, nullptr);
    BlkSignDescTag d = Desc(QV_HASH_SM3, message);
    d.sm2ZFlag = 1;
    std::memcpy(d.userId, id.data(), id.size());
    d.userIdLen = static_cast<u32>(id.size());
    EXPECT_EQ(hooks->Sm2Verify(1, &key, &d, sig.data(), 64), 0u);

    // The default id, "1234567812345678", is what an empty id means.
    const Bytes byDefault = RawSm2(OpensslSign(sm2.k, EVP_sm3(), message, "1234567812345678"));
    BlkSignDescTag plain = Desc(QV_HASH_SM3, message);
    plain.sm2ZFlag = 1;
    EXPECT_EQ(hooks->Sm2Verify(1, &key, &plain, byDefault.data(), 64), 0u);

    EXPECT_EQ(hooks->Sm2Verify(1, &key, &d, sig.data(), 63), QV_ERR_SIGNATURE) << "not 64 bytes";
    EXPECT_EQ(hooks->Sm2Verify(1, &key, &plain, sig.data(), 64), QV_ERR_SIGNATURE) << "another id";
    d.sm2ZFlag = 0;
    EXPECT_EQ(hooks->Sm2Verify(1, &key, &d, sig.data(), 64), QV_ERR_SIGNATURE) << "without Z";
    d.sm2ZFlag = 1;
    sig[40] ^= 1;
    EXPECT_EQ(hooks->Sm2Verify(1, &key, &d, sig.data(), 64), QV_ERR_SIGNATURE);
    BlkAsymKeyTag rsa = {};
    rsa.keyType = QV_ASYM_RSA;
    EXPECT_EQ(hooks->Sm2Verify(1, &rsa, &d, sig.data(), 64), SLOT_ERR_PARAM);
    EXPECT_EQ(hooks->RsaVerify(1, &key, &d, sig.data(), 64), SLOT_ERR_PARAM);
}

}  // namespace
