// Hook slots 14 and 15, the host verification of a signature over what a
// sign-data description covers, against signatures OpenSSL made: RSA
// PKCS#1 v1.5 with SHA-256, SM2 with SM3 over Z of the user id (or the
// default id) and the message.  Beside them the editions' verifiers: the RSA
// check that removes the padding, and the double SM2 check over two blocks
// laid out here.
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

// Owns one OpenSSL key and frees it when a test's scope ends, also when a failed ASSERT returns
// early. A copy would share the pointer and free it twice, so the helpers take the struct by
// address.
struct PKey {
    EVP_PKEY* k = nullptr;
    ~PKey() { EVP_PKEY_free(k); }
};

// OpenSSL signs message (an SM2 key: over Z of id, then the message).
Bytes OpensslSign(EVP_PKEY* key, const EVP_MD* md, const Bytes& message, const std::string& id)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    // The id goes into the key context before a message byte is hashed, because SM2 hashes Z,
    // which covers the id, ahead of the message. RSA callers pass an empty id and the context
    // keeps its defaults.
    if (!id.empty()) EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    size_t n = 0;
    Bytes sig;
    // The first EVP_DigestSign, with a null buffer, gives an upper bound for the length and the
    // second gives the true one. A DER SM2 signature varies in length with r and s, so the buffer
    // is cut again to n. A failure returns an empty vector, which the callers' size assertions
    // catch.
    if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &n, message.data(), message.size()) == 1) {
        sig.resize(n);
        if (EVP_DigestSign(ctx, sig.data(), &n, message.data(), message.size()) == 1)
            sig.resize(n);
        else
            sig.clear();
    }
    // The digest context borrows pctx and does not free it, so both are released here, the
    // borrower first.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    return sig;
}

// Copies a key number big-endian in one of two forms. With len it is written without leading
// zeros, its length is reported and width is ignored: exponent 65537 becomes 01 00 01 with length
// 3. Without len it is left-padded to width, so a fixed field such as the 128-byte modulus stays
// aligned.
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

// An RSA key of OpenSSL's (1024 bits) and the token's record of its public
// half.
void NewRsaKey(PKey* rsa, BlkAsymKeyTag* key)
{
    rsa->k = EVP_RSA_gen(1024);
    // A failed ASSERT leaves just this helper, not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE to stop before using a missing key.
    ASSERT_NE(rsa->k, nullptr);
    std::memset(key, 0, sizeof *key);
    key->keyType = QV_ASYM_RSA;
    key->keyLen = 128;
    BnTo(rsa->k, OSSL_PKEY_PARAM_RSA_N, key->rsa.modulus, 128);
    BnTo(rsa->k, OSSL_PKEY_PARAM_RSA_E, key->rsa.exponent, 0, &key->rsa.exponentLen);
}

// An SM2 key of OpenSSL's and the token's record of its public point.
void NewSm2Key(PKey* sm2, BlkAsymKeyTag* key)
{
    sm2->k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(sm2->k, nullptr);
    std::memset(key, 0, sizeof *key);
    key->keyType = QV_ASYM_SM2;
    key->keyLen = 32;
    u8 point[65];
    size_t n = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(sm2->k, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n), 1);
    ASSERT_EQ(n, 65u);
    // The public point comes uncompressed: one form byte, then x and y of 32 bytes each, 65 in
    // all. So x starts at offset 1 and y at 33.
    std::memcpy(key->sm2.x, point + 1, 32);
    std::memcpy(key->sm2.y, point + 33, 32);
}

// DER ECDSA-Sig-Value to r || s.
Bytes RawSm2(const Bytes& der)
{
    const u8* p = der.data();
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    Bytes out(64);
    // Empty or malformed DER ends here as an empty vector, so a failed signing shows up in the
    // caller's length check.
    if (!s) return Bytes();
    // DER drops leading zeros, so r can be shorter than 32 bytes. Padding it keeps s at offset 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(s), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), out.data() + 32, 32);
    ECDSA_SIG_free(s);
    return out;
}

// Describes the whole message with no saved hash state, no user id and sm2ZFlag 0. It stores a
// pointer into message, which must outlive the description. The static is scratch space cleared on
// each call; callers receive a copy, so two descriptions can be held side by side.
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
    static BlkAsymKeyTag key;
    ASSERT_NO_FATAL_FAILURE(NewRsaKey(&rsa, &key));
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
    // 64 bytes are one full SHA-256 block, so the state exported here has no partly filled block
    // to carry along.
    ASSERT_EQ(QvHashGetMidValue(h, d.value, &count), 0u);
    QvHashRelease(h);
    d.hashedCount = count;
    d.valueLen = midLen;
    // The description now covers the remaining 1000 - 64 = 936 bytes. The signature verifies if
    // hashing resumes from value; hashing these bytes alone would give another digest.
    d.data = message.data() + 64;
    d.dataLen = static_cast<u32>(message.size() - 64);
    EXPECT_EQ(hooks->RsaVerify(1, &key, &d, sig.data(), 128), 0u) << "from the saved state";

    d = Desc(QV_HASH_SHA256, message);
    EXPECT_EQ(hooks->RsaVerify(1, &key, &d, sig.data(), 127), QV_ERR_SIGNATURE) << "not modulus-long";
    sig[5] ^= 1;
    EXPECT_EQ(hooks->RsaVerify(1, &key, &d, sig.data(), 128), QV_ERR_SIGNATURE);
    // Flipping the same bit again restores the valid signature, so the next refusals are owed to
    // the message and then to the hash, not to leftover damage.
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
    static BlkAsymKeyTag key;
    ASSERT_NO_FATAL_FAILURE(NewSm2Key(&sm2, &key));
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
    // userIdLen stays 0 here while OpenSSL signed under the id spelt out above, so the two agree
    // when the verifier puts in the default itself.
    BlkSignDescTag plain = Desc(QV_HASH_SM3, message);
    plain.sm2ZFlag = 1;
    EXPECT_EQ(hooks->Sm2Verify(1, &key, &plain, byDefault.data(), 64), 0u);

    EXPECT_EQ(hooks->Sm2Verify(1, &key, &d, sig.data(), 63), QV_ERR_SIGNATURE) << "not 64 bytes";
    EXPECT_EQ(hooks->Sm2Verify(1, &key, &plain, sig.data(), 64), QV_ERR_SIGNATURE) << "another id";
    // With the flag off the digest is SM3 over "abc" alone, while the signature covers Z and then
    // "abc". The flag is set again so that the next case fails for its damaged byte, index 40,
    // which lies in s.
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

// ---- the editions' verifiers -------------------------------------------------------------------

// The private operation on a whole block, no padding added: signatures
// whose block the test lays out itself.
Bytes RawRsaSign(EVP_PKEY* key, const Bytes& block)
{
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    size_t n = block.size();
    Bytes sig(n);
    // RSA without padding needs a block exactly as long as the modulus and smaller than it as a
    // number. The blocks passed here are 128 bytes and begin with 00, which meets both.
    if (EVP_PKEY_sign_init(c) != 1 || EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING) != 1 ||
        EVP_PKEY_sign(c, sig.data(), &n, block.data(), block.size()) != 1)
        sig.clear();
    EVP_PKEY_CTX_free(c);
    return sig;
}

// An SM2 signature (r || s) over a 32-byte value taken as the digest itself.
Bytes Sm2SignValue(EVP_PKEY* key, const Bytes& e)
{
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    size_t n = 0;
    Bytes der;
    // EVP_PKEY_sign hashes nothing and adds no Z, so e is signed as it stands.
    if (EVP_PKEY_sign_init(c) == 1 && EVP_PKEY_sign(c, nullptr, &n, e.data(), e.size()) == 1) {
        der.resize(n);
        if (EVP_PKEY_sign(c, der.data(), &n, e.data(), e.size()) == 1)
            der.resize(n);
        else
            der.clear();
    }
    EVP_PKEY_CTX_free(c);
    return der.empty() ? der : RawSm2(der);
}

Bytes Digest(const EVP_MD* md, const Bytes& m)
{
    Bytes h(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(m.data(), m.size(), h.data(), &n, md, nullptr);
    h.resize(n);
    return h;
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(FatVerifyHooks, TheUnpaddingRsaCheckTakesExactlyTheDigestInfoBlock)
{
    PKey rsa;
    static BlkAsymKeyTag key;
    ASSERT_NO_FATAL_FAILURE(NewRsaKey(&rsa, &key));
    const Bytes message(300, 0x42);
    const Bytes good = OpensslSign(rsa.k, EVP_sha256(), message, "");
    ASSERT_EQ(good.size(), 128u);
    // The SHA-256 DigestInfo prefix, as PKCS#1 gives it.
    const Bytes info = Cat({0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
                            0x05, 0x00, 0x04, 0x20},
                           Digest(EVP_sha256(), message));
    // Fills the padding so that the block is 128 bytes whatever the tail's length. A DigestInfo of
    // 19 + 32 = 51 bytes gives 00 01, 74 bytes of FF, 00 and the tail: 2 + 74 + 1 + 51 = 128. Two
    // extra bytes in the tail leave 72 of FF.
    auto block = [](const Bytes& tail) {
        Bytes b = {0x00, 0x01};
        b.resize(128 - tail.size() - 1, 0xFF);
        b.push_back(0x00);
        return Cat(b, tail);
    };
    Bytes damaged = good;
    damaged[60] ^= 0x01;
    const Bytes other(300, 0x43);
    // The laid-out blocks go through a correct private operation, so the refused ones fail on
    // their layout and not on the arithmetic. A row points at its message, which must outlive the
    // loop.
    const struct {
        const char* name;
        Bytes sig;
        const Bytes* message;
        u32 hash;
        QvErrorCode rc;
    } rows[] = {
        {"openssl's PKCS#1 v1.5 signature", good, &message, QV_HASH_SHA256, 0},
        {"the block laid out here", RawRsaSign(rsa.k, block(info)), &message, QV_HASH_SHA256, 0},
        {"a damaged signature", damaged, &message, QV_HASH_SHA256, QV_ERR_SIGNATURE},
        {"another message", good, &other, QV_HASH_SHA256, QV_ERR_SIGNATURE},
        {"bytes between padding and DigestInfo", RawRsaSign(rsa.k, block(Cat({0xAA, 0xBB}, info))), &message,
         QV_HASH_SHA256, QV_ERR_SIGNATURE},
        {"the digest without its DigestInfo", RawRsaSign(rsa.k, block(Digest(EVP_sha256(), message))), &message,
         QV_HASH_SHA256, QV_ERR_SIGNATURE},
        {"a type-2 block", [&] { Bytes b = block(info); b[1] = 2; return RawRsaSign(rsa.k, b); }(), &message,
         QV_HASH_SHA256, QV_ERR_SIGNATURE},
        {"not modulus-long", Bytes(good.begin(), good.end() - 1), &message, QV_HASH_SHA256, QV_ERR_SIGNATURE},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        BlkSignDescTag d = Desc(r.hash, *r.message);
        EXPECT_EQ(FatTokenHookRsaVerifyUnpad(1, &key, &d, r.sig.data(), static_cast<u32>(r.sig.size())), r.rc);
        // The double check hands RSA keys to slot 14's member, which agrees.
        EXPECT_EQ(FatTokenHookDoubleVerify(1, &key, &d, r.sig.data(), static_cast<u32>(r.sig.size())), r.rc);
    }
}

TEST_F(FatVerifyHooks, TheDoubleSm2CheckVerifiesBothBlocks)
{
    PKey sm2;
    static BlkAsymKeyTag key;
    ASSERT_NO_FATAL_FAILURE(NewSm2Key(&sm2, &key));
    const Bytes message(500, 0x61);
    // The two blocks as the editions lay them out.
    const Bytes sm3Prefix = {0x00, 0x09, 0xFF, 0xFF, 0xFF, 0x00, 0x30, 0x38, 0x30, 0x0C, 0x06, 0x08,
                             0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x28};
    const Bytes sha256Prefix = {0x00, 0x09, 0xFF, 0xFF, 0x00, 0x30, 0x39, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x28};
    const Bytes marker = {0x00, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    // The 32-byte digest is split 8 + 24 and each part completed to a 32-byte block: a 24-byte
    // prefix with the first 8 bytes, the 8-byte marker with the last 24. The blocks are signed
    // with no further hash, and the two 64-byte signatures are joined to 128 bytes.
    auto doubleSig = [&](const Bytes& prefix, const Bytes& digest) {
        const Bytes first = Cat(prefix, Bytes(digest.begin(), digest.begin() + 8));
        const Bytes second = Cat(marker, Bytes(digest.begin() + 8, digest.end()));
        return Cat(Sm2SignValue(sm2.k, first), Sm2SignValue(sm2.k, second));
    };
    const Bytes bySm3 = doubleSig(sm3Prefix, Digest(EVP_sm3(), message));
    const Bytes bySha256 = doubleSig(sha256Prefix, Digest(EVP_sha256(), message));
    ASSERT_EQ(bySm3.size(), 128u);
    ASSERT_EQ(bySha256.size(), 128u);
    Bytes secondDamaged = bySm3;
    // Byte 100 lies in the second signature (64 to 127), so the first stays valid and a verifier
    // that stopped after it would accept this row.
    secondDamaged[100] ^= 0x01;
    const Bytes swapped = Cat(Bytes(bySm3.begin() + 64, bySm3.end()), Bytes(bySm3.begin(), bySm3.begin() + 64));
    // Both hashes give 32 bytes, so the lengths are right here and the prefix alone is wrong.
    const Bytes wrongPrefix = doubleSig(sha256Prefix, Digest(EVP_sm3(), message));
    const struct {
        const char* name;
        Bytes sig;
        u32 hash;
        QvErrorCode rc;
    } rows[] = {
        {"SM3", bySm3, QV_HASH_SM3, 0},
        {"SHA-256", bySha256, QV_HASH_SHA256, 0},
        {"the second signature damaged", secondDamaged, QV_HASH_SM3, QV_ERR_SIGNATURE},
        {"the halves swapped", swapped, QV_HASH_SM3, QV_ERR_SIGNATURE},
        {"the other hash's prefix", wrongPrefix, QV_HASH_SM3, QV_ERR_SIGNATURE},
        {"a description of the other hash", bySm3, QV_HASH_SHA256, QV_ERR_SIGNATURE},
        {"a 64-byte signature", Bytes(bySm3.begin(), bySm3.begin() + 64), QV_HASH_SM3, QV_ERR_SIGNATURE},
        {"SHA-384 is not taken", bySm3, QV_HASH_SHA384, SLOT_ERR_NOT_SUPPORTED},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        BlkSignDescTag d = Desc(r.hash, message);
        EXPECT_EQ(FatTokenHookDoubleVerify(1, &key, &d, r.sig.data(), static_cast<u32>(r.sig.size())), r.rc);
    }
    BlkSignDescTag d = Desc(QV_HASH_SM3, message);
    EXPECT_EQ(FatTokenHookRsaVerifyUnpad(1, &key, &d, bySm3.data(), 128), SLOT_ERR_PARAM) << "an SM2 key";
}

}  // namespace
