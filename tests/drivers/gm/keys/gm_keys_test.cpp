// The GM driver's attribute area, object handles and host-side signature
// checks, without a token: the area lives in a context made here, and the
// signatures come from OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/QvAsymKey.h"
#include "crypto/QvCommonLib.h"
#include "crypto/QvHash.h"
#include "drivers/gm/GmTokenObject.h"
#include "slot/SlotKeys.h"

namespace {

// Checks the parts of the GM driver that work without a card: a cache of attributes kept as a
// tag-length-value tree, the 32-bit object handles, and signature verification on the host. The
// area tests go through AreaCtx, which attaches an empty area to a context, and they inspect or
// damage the raw bytes where the layout matters. In the signature tests OpenSSL creates the key
// and signs, small helpers convert both into the driver's layout, and the two verify functions
// must accept the result and refuse altered input. The common library is initialised before each
// of those tests.
constexpr u32 kNotFound = 0xE0603107;
constexpr u32 kParam = 0xE0603004;

// Owns the context and the area; the context merely points at the area. Both are
// value-initialised, so a test starts with an area of length 0.
struct AreaCtx {
    std::unique_ptr<BlkGmTokenCtxTag> ctx{new BlkGmTokenCtxTag()};
    std::unique_ptr<BlkGmAttrAreaTag> area{new BlkGmAttrAreaTag()};
    AreaCtx() { ctx->attrArea = area.get(); }
    // Asks for the size with a null buffer first and then reads into a vector of that size. A
    // failure gives an empty vector, so a test that must know the reason passes rc.
    std::vector<u8> Get(u32 app, u32 cnt, u32 spec, u32 cls, u32* rc = nullptr)
    {
        u32 len = 0;
        u32 r = GmTokenAttrGet(ctx.get(), app, cnt, spec, cls, nullptr, &len);
        std::vector<u8> out(len);
        if (r == 0) r = GmTokenAttrGet(ctx.get(), app, cnt, spec, cls, out.data(), &len);
        if (rc) *rc = r;
        return r == 0 ? out : std::vector<u8>();
    }
};

// Goes through memcpy because a word inside the byte area need not be aligned, for instance after
// a 5-byte value. The word is read in host order, the order in which the area is written.
u32 Le32(const u8* p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

// ---- the attribute area -----------------------------------------------------------------------

TEST(GmAttrArea, OneCertificateIsOneApplicationNodeWithOneLeaf)
{
    AreaCtx a;
    const std::vector<u8> cert = {0x30, 0x03, 0x02, 0x01, 0x07};
    ASSERT_EQ(GmTokenAttrPut(a.ctx.get(), 0x12, 0x34, 2, 0, cert.data(), 5), 0u);
    // u32 tag and u32 length in host order, the application node around the leaf.
    ASSERT_EQ(a.area->length, 8u + 8u + 5u);
    // The application id is in the low bits under the top bit, and the length 13 is the leaf's
    // 8-byte header plus its 5 bytes, without the node's own header. In the leaf tag the container
    // 0x34 fills the low half and the spec 2 sits just above it.
    EXPECT_EQ(Le32(a.area->data), 0x80000012u);
    EXPECT_EQ(Le32(a.area->data + 4), 13u);
    EXPECT_EQ(Le32(a.area->data + 8), 0x10020034u);
    EXPECT_EQ(Le32(a.area->data + 12), 5u);
    EXPECT_EQ(std::vector<u8>(a.area->data + 16, a.area->data + 21), cert);
    EXPECT_EQ(a.Get(0x12, 0x34, 2, 0), cert);
}

TEST(GmAttrArea, EntriesOfSeveralApplicationsAreKeptApartAndReplaced)
{
    AreaCtx a;
    // Different lengths and fill bytes make a mixed-up entry visible. The first two entries differ
    // only in class, and the third repeats the first one's container and spec under another
    // application.
    const std::vector<u8> one(40, 1), two(70, 2), three(10, 3);
    ASSERT_EQ(GmTokenAttrPut(a.ctx.get(), 1, 7, 1, 0, one.data(), 40), 0u);
    ASSERT_EQ(GmTokenAttrPut(a.ctx.get(), 1, 7, 1, GM_OBJ_CLASS_PUBKEY, two.data(), 70), 0u);
    ASSERT_EQ(GmTokenAttrPut(a.ctx.get(), 2, 7, 1, 0, three.data(), 10), 0u);
    EXPECT_EQ(a.Get(1, 7, 1, 0), one);
    EXPECT_EQ(a.Get(1, 7, 1, GM_OBJ_CLASS_PUBKEY), two);
    EXPECT_EQ(a.Get(2, 7, 1, 0), three);
    u32 rc = 0;
    a.Get(2, 7, 2, 0, &rc);
    EXPECT_EQ(rc, kNotFound);
    ASSERT_EQ(GmTokenAttrPut(a.ctx.get(), 1, 7, 1, 0, three.data(), 10), 0u);
    EXPECT_EQ(a.Get(1, 7, 1, 0), three);
    // Two application headers and three leaf headers take 40 bytes and the values 10 + 70 + 10, so
    // 130 in all. Before the replacement it was 160: the old 40-byte value must be removed, not
    // left behind the new one.
    EXPECT_EQ(a.area->length, 3u * 8 + 10 + 70 + 8 + 8 + 10);
}

TEST(GmAttrArea, SizeQueryAndShortBuffers)
{
    AreaCtx a;
    const std::vector<u8> v(33, 9);
    ASSERT_EQ(GmTokenAttrPut(a.ctx.get(), 1, 1, 2, GM_OBJ_CLASS_CERT, v.data(), 33), 0u);
    u32 len = 0;
    EXPECT_EQ(GmTokenAttrGet(a.ctx.get(), 1, 1, 2, GM_OBJ_CLASS_CERT, nullptr, &len), 0u);
    EXPECT_EQ(len, 33u);
    u8 small[8];
    // The length goes in as the 8 bytes available and comes back as the 33 needed, so a caller can
    // allocate and try again.
    len = sizeof small;
    EXPECT_EQ(GmTokenAttrGet(a.ctx.get(), 1, 1, 2, GM_OBJ_CLASS_CERT, small, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 33u);
    EXPECT_EQ(GmTokenAttrGet(a.ctx.get(), 1, 1, 2, GM_OBJ_CLASS_CERT, small, nullptr), kParam);
}

TEST(GmAttrArea, DeletingTheLastEntryEmptiesTheArea)
{
    AreaCtx a;
    const std::vector<u8> v(20, 5);
    ASSERT_EQ(GmTokenAttrPut(a.ctx.get(), 3, 9, 1, 0, v.data(), 20), 0u);
    ASSERT_EQ(GmTokenAttrPut(a.ctx.get(), 3, 9, 2, 0, v.data(), 20), 0u);
    ASSERT_EQ(GmTokenAttrDelete(a.ctx.get(), 3, 9, 1, 0), 0u);
    EXPECT_EQ(a.Get(3, 9, 2, 0), v);
    ASSERT_EQ(GmTokenAttrDelete(a.ctx.get(), 3, 9, 2, 0), 0u);
    // The application node has to go with its last leaf; an empty node would leave its 8 header
    // bytes here.
    EXPECT_EQ(a.area->length, 0u);
    EXPECT_EQ(GmTokenAttrDelete(a.ctx.get(), 3, 9, 2, 0), 0u);  // a missing node is no error

    ASSERT_EQ(GmTokenAttrPut(a.ctx.get(), 3, 9, 1, 0, v.data(), 20), 0u);
    ASSERT_EQ(GmTokenAttrPut(a.ctx.get(), 4, 9, 1, 0, v.data(), 20), 0u);
    // Both applications use container 9, so this shows that the removal goes by application and
    // leaves the other one's entry alone.
    ASSERT_EQ(GmTokenAttrDeleteApp(a.ctx.get(), 3), 0u);
    u32 rc = 0;
    a.Get(3, 9, 1, 0, &rc);
    EXPECT_EQ(rc, kNotFound);
    EXPECT_EQ(a.Get(4, 9, 1, 0), v);
    GmTokenAttrClear(a.ctx.get());
    EXPECT_EQ(a.area->length, 0u);
}

TEST(GmAttrArea, ATreeThatDoesNotFitIsNotCached)
{
    AreaCtx a;
    const std::vector<u8> small(100, 1);
    ASSERT_EQ(GmTokenAttrPut(a.ctx.get(), 1, 1, 1, 0, small.data(), 100), 0u);
    // This value would fit into an empty area. Here the tree already takes 8 + 8 + 100 = 116
    // bytes, and the new leaf adds 8 + GM_ATTR_AREA_MAX - 100, which is 24 bytes too many.
    const std::vector<u8> big(GM_ATTR_AREA_MAX - 100, 2);
    // Success is returned although nothing was stored, since the area is a cache. A caller learns
    // of it only when a later read finds nothing, and the entries stored before must survive.
    EXPECT_EQ(GmTokenAttrPut(a.ctx.get(), 1, 1, 2, 0, big.data(), static_cast<u32>(big.size())), 0u);
    u32 rc = 0;
    a.Get(1, 1, 2, 0, &rc);
    EXPECT_EQ(rc, kNotFound);
    EXPECT_EQ(a.Get(1, 1, 1, 0), small);
    // Without an area nothing is stored, and nothing is found.
    BlkGmTokenCtxTag* ctx = a.ctx.get();
    // Only the context's pointer is cleared; the area itself still belongs to the fixture object.
    ctx->attrArea = nullptr;
    EXPECT_EQ(GmTokenAttrPut(ctx, 1, 1, 1, 0, small.data(), 100), 0u);
    u32 len = 0;
    EXPECT_EQ(GmTokenAttrGet(ctx, 1, 1, 1, 0, nullptr, &len), kNotFound);
}

TEST(GmAttrArea, DamagedAreasAreNeverReadPastTheirEnd)
{
    AreaCtx a;
    const std::vector<u8> v(16, 4);
    // Each case spoils one length in a tree of one node and one leaf. Offset 4 is the application
    // node's length and offset 12 the leaf's, whose parent holds just 8 + 16 = 24 bytes. A total
    // length of 6 cannot hold even one 8-byte header.
    struct Damage {
        const char* what;
        void (*apply)(BlkGmAttrAreaTag*);
    } cases[] = {
        {"length beyond the area", [](BlkGmAttrAreaTag* area) { area->length = GM_ATTR_AREA_MAX + 4; }},
        {"node longer than the area",
         [](BlkGmAttrAreaTag* area) {
             const u32 huge = 0x7FFFFFF0;
             memcpy(area->data + 4, &huge, 4);
         }},
        {"leaf longer than its parent",
         [](BlkGmAttrAreaTag* area) {
             const u32 huge = 5000;
             memcpy(area->data + 12, &huge, 4);
         }},
        {"truncated header", [](BlkGmAttrAreaTag* area) { area->length = 6; }},
    };
    for (const Damage& d : cases) {
        // Starts each case from an intact tree, so that the damage of one does not carry over into
        // the next.
        GmTokenAttrClear(a.ctx.get());
        ASSERT_EQ(GmTokenAttrPut(a.ctx.get(), 1, 2, 1, 0, v.data(), 16), 0u);
        d.apply(a.area.get());
        u32 rc = 0;
        a.Get(1, 2, 1, 0, &rc);
        EXPECT_EQ(rc, kNotFound) << d.what;
        // The next write starts the area again.
        ASSERT_EQ(GmTokenAttrPut(a.ctx.get(), 1, 2, 2, 0, v.data(), 16), 0u) << d.what;
        EXPECT_EQ(a.Get(1, 2, 2, 0), v) << d.what;
    }
}

// ---- object handles ---------------------------------------------------------------------------

TEST(GmObjectHandles, DecodeNamesAndSubKinds)
{
    char name[GM_OBJ_NAME_SIZE];
    u32 low = 0, spec = 9, sub = 0;
    // The name is built from the top digit 4, written with eight digits, and the low half 1A2B.
    // Such a handle is not a key, which the outputs show with all ones for the low part and
    // sub-kind and 0 for the spec.
    ASSERT_EQ(GmTokenKeyHandleDecode(0x40301A2B, &low, &spec, &sub, name, sizeof name), 0u);
    EXPECT_STREQ(name, "QVOBJ000000041A2B");
    EXPECT_EQ(low, 0xFFFFFFFFu);
    EXPECT_EQ(spec, 0u);
    EXPECT_EQ(sub, 0xFFFFFFFFu);
    // The low half is handed out as it is and the lowest digit of the upper half is the spec. The
    // sub-kind depends on the top digit and the spec together: 0x1032 gives 6, while 0x1031 gives
    // 3.
    struct {
        u32 handle, low, spec, sub;
    } keys[] = {
        {0x10328001, 0x8001, 2, 6}, {0x20318002, 0x8002, 1, 1}, {0x30328003, 0x8003, 2, 5},
        {0x10318004, 0x8004, 1, 3}, {0x20328005, 0x8005, 2, 4}, {0x30318006, 0x8006, 1, 2},
    };
    for (const auto& k : keys) {
        // For key handles no name is wanted, so a null buffer of size 0 is accepted.
        ASSERT_EQ(GmTokenKeyHandleDecode(k.handle, &low, &spec, &sub, nullptr, 0), 0u) << std::hex << k.handle;
        EXPECT_EQ(low, k.low);
        EXPECT_EQ(spec, k.spec);
        EXPECT_EQ(sub, k.sub);
    }
    // The first two have a top digit that is not accepted. The third has the accepted digit 1 but
    // a spec digit of 0, where 1 or 2 is needed.
    for (u32 bad : {0x50000001u, 0xF0000000u, 0x10308001u})
        EXPECT_EQ(GmTokenKeyHandleDecode(bad, &low, &spec, &sub, nullptr, 0), kParam) << std::hex << bad;
    u16 cnt = 0;
    EXPECT_EQ(GmTokenObjectGetCntHandle(1, 0, 0x50000001, &cnt, &spec), kParam);
    ASSERT_EQ(GmTokenObjectGetCntHandle(1, 0, 0x30328003, &cnt, &spec), 0u);
    EXPECT_EQ(cnt, 0x8003);
    EXPECT_EQ(spec, 2u);
}

TEST(GmObjectHandles, KeyPairIdsOfAContainerHalf)
{
    u32 pub = 0, pri = 0, cert = 0;
    // The three ids share the container in the low half and the spec 2; only the top digit
    // differs, 2 for the public key, 3 for the private key and 1 for the certificate.
    ASSERT_EQ(GmTokenObjectGetKeyPairId(1, 3, 0x8001, 2, &pub, &pri, &cert), 0u);
    EXPECT_EQ(pub, 0x20328001u);
    EXPECT_EQ(pri, 0x30328001u);
    EXPECT_EQ(cert, 0x10328001u);
}

TEST(GmObjectHandles, FilterKeepsOneKindOfObject)
{
    const std::vector<u32> all = {0x00300001, 0x00310002, 0x40300003, 0x40310004,
                                  0x10318001, 0x20318001, 0x30318001, 0x30328002};
    // The low digit of the kind is matched against the handle's top digit. For kinds 0 and 4 the
    // 0x8000 bit picks the handles with 31 in place of 30 in the middle, whereas kind 3 keeps
    // private keys of both specs.
    struct {
        u32 kind;
        std::vector<u32> kept;
    } cases[] = {
        {0, {0x00300001}},
        {0x8000, {0x00310002}},
        {4, {0x40300003}},
        {0x8004, {0x40310004}},
        {3, {0x30318001, 0x30328002}},
        {1, {0x10318001}},
    };
    for (const auto& c : cases) {
        // The filter compacts the list in place and lowers the count, so each case needs a fresh
        // copy of the full list.
        std::vector<u32> list = all;
        u32 n = static_cast<u32>(list.size());
        ASSERT_EQ(GmTokenObjectFilter(1, 0, c.kind, list.data(), &n), 0u) << c.kind;
        EXPECT_EQ(std::vector<u32>(list.begin(), list.begin() + n), c.kept) << c.kind;
    }
    std::vector<u32> list = all;
    u32 n = static_cast<u32>(list.size());
    // An unknown kind is an error and not an empty result.
    EXPECT_EQ(GmTokenObjectFilter(1, 0, 7, list.data(), &n), 0xE0603001u);
}

// ---- host-side signature checks against OpenSSL ------------------------------------------------

struct Pkey {
    EVP_PKEY* p = nullptr;
    // Freeing a null key is allowed, so a test that stops because key generation failed still
    // cleans up properly.
    ~Pkey() { EVP_PKEY_free(p); }
};

void RsaRecord(EVP_PKEY* pkey, BlkAsymKeyTag* key)
{
    memset(key, 0, sizeof *key);
    // Both must start as null: OpenSSL then allocates the numbers itself, and this function has to
    // free them.
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
    key->keyType = QV_ASYM_RSA;
    key->keyLen = static_cast<u32>(BN_num_bytes(n));
    BN_bn2binpad(n, key->rsa.modulus, static_cast<int>(key->keyLen));
    // The exponent is stored without padding, so its length is kept beside it; 65537 takes 3
    // bytes.
    key->rsa.exponentLen = static_cast<u32>(BN_num_bytes(e));
    BN_bn2bin(e, key->rsa.exponent);
    BN_free(n);
    BN_free(e);
}

void Sm2Record(EVP_PKEY* pkey, BlkAsymKeyTag* key)
{
    memset(key, 0, sizeof *key);
    u8 pub[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len);
    // An uncompressed point is one format byte followed by X and Y of 32 bytes each, which is why
    // X is copied from offset 1 and Y from 33.
    ASSERT_EQ(len, 65u);
    key->keyType = QV_ASYM_SM2;
    key->keyLen = 32;
    memcpy(key->sm2.x, pub + 1, 32);
    memcpy(key->sm2.y, pub + 33, 32);
}

// The driver takes r and s as 32 bytes each, but DER integers vary in length: leading zeros are
// dropped and a sign byte may be added. Writing with padding restores the fixed width.
std::vector<u8> DerToRs(const std::vector<u8>& der)
{
    const u8* p = der.data();
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    std::vector<u8> rs(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(s), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), rs.data() + 32, 32);
    ECDSA_SIG_free(s);
    return rs;
}

std::vector<u8> OpensslSign(EVP_PKEY* pkey, const EVP_MD* md, const std::vector<u8>& msg, bool sm2)
{
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    if (sm2) {
        pctx = EVP_PKEY_CTX_new(pkey, nullptr);
        // The signer's id goes into Z, so it has to equal the one in PlainDesc, and it must be set
        // before the signing is initialised.
        EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
        EVP_MD_CTX_set_pkey_ctx(m, pctx);
    }
    EVP_DigestSignInit(m, nullptr, md, nullptr, pkey);
    size_t len = 0;
    EVP_DigestSign(m, nullptr, &len, msg.data(), msg.size());
    std::vector<u8> sig(len);
    EVP_DigestSign(m, sig.data(), &len, msg.data(), msg.size());
    // The first call gives an upper limit. A DER signature may turn out shorter, so the vector is
    // cut to the length actually written.
    sig.resize(len);
    EVP_MD_CTX_free(m);
    // A key context attached by the caller is not freed with the digest context, so it is released
    // here. For RSA it is null, and the call does nothing.
    EVP_PKEY_CTX_free(pctx);
    return sm2 ? DerToRs(sig) : sig;
}

BlkSignDescTag PlainDesc(u32 alg, const std::vector<u8>& msg, u32 zFlag)
{
    BlkSignDescTag d{};
    d.type = kSignDescPlain;
    d.hashAlg = alg;
    d.charSet = kSignDescNoCharSet;
    d.sm2ZFlag = zFlag;
    memcpy(d.userId, "1234567812345678", 16);
    d.userIdLen = 16;
    d.hashedCount = kSignDescNoCount;
    // The descriptor points into the caller's message, which must outlive it. With no hashed count
    // set, the hash starts from the beginning of that data.
    d.data = msg.data();
    d.dataLen = static_cast<u32>(msg.size());
    d.preHashLimit = 0;
    return d;
}

class GmHostVerify : public testing::Test {
protected:
    void SetUp() override { QvCommonLibInit(); }
};

TEST_F(GmHostVerify, RsaSignaturesOfOpenssl)
{
    Pkey k;
    // The function is variadic and reads the key size as a size_t, so a plain int literal must be
    // cast.
    k.p = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    ASSERT_NE(k.p, nullptr);
    BlkAsymKeyTag key;
    RsaRecord(k.p, &key);
    const std::vector<u8> msg(300, 0x4D);
    std::vector<u8> sig = OpensslSign(k.p, EVP_sha256(), msg, false);
    u8 digest[32];
    QvHashData(QV_HASH_SHA256, msg.data(), 300, digest);
    // The same signature is checked in two ways: here the caller supplies the digest, and below
    // the driver hashes the message itself from the descriptor.
    EXPECT_EQ(GmTokenVerifySignHash(1, &key, QV_HASH_SHA256, digest, 32, sig.data(), 256), 0u);
    BlkSignDescTag d = PlainDesc(QV_HASH_SHA256, msg, 0);
    EXPECT_EQ(GmTokenVerifySignHash2(1, &key, &d, sig.data(), 256), 0u);
    sig[100] ^= 1;
    EXPECT_EQ(GmTokenVerifySignHash(1, &key, QV_HASH_SHA256, digest, 32, sig.data(), 256), QV_ERR_SIGNATURE);
    EXPECT_EQ(GmTokenVerifySignHash2(1, &key, &d, sig.data(), 256), QV_ERR_SIGNATURE);
    // One byte less than the modulus length is reported as a bad signature, not as a bad
    // parameter.
    EXPECT_EQ(GmTokenVerifySignHash2(1, &key, &d, sig.data(), 255), QV_ERR_SIGNATURE);
}

TEST_F(GmHostVerify, RawRsaValuesCompareOnlyTheTrailingBytes)
{
    Pkey k;
    k.p = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    ASSERT_NE(k.p, nullptr);
    BlkAsymKeyTag key;
    RsaRecord(k.p, &key);
    // A raw private operation of a block whose tail is the value.
    std::vector<u8> block(128, 0);
    // The first byte stays 0, which keeps the block below the modulus as a raw RSA operation
    // requires. The 0x11 lies outside the last 20 bytes and must not disturb the comparison.
    block[1] = 0x11;
    const std::vector<u8> value(20, 0x6C);
    memcpy(block.data() + 108, value.data(), 20);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k.p, nullptr);
    EVP_PKEY_sign_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
    std::vector<u8> sig(128);
    size_t len = sig.size();
    ASSERT_EQ(EVP_PKEY_sign(c, sig.data(), &len, block.data(), block.size()), 1);
    EVP_PKEY_CTX_free(c);
    EXPECT_EQ(GmTokenVerifySignHash(1, &key, QV_HASH_RAW, value.data(), 20, sig.data(), 128), 0u);
    std::vector<u8> other = value;
    // Changes the first byte of the value, at offset 108 of the block, to show that the comparison
    // covers the whole tail from its start.
    other[0] ^= 0xFF;
    EXPECT_EQ(GmTokenVerifySignHash(1, &key, QV_HASH_RAW, other.data(), 20, sig.data(), 128), QV_ERR_SIGNATURE);
    // The signature is now shorter than the 20-byte value as well as the 128-byte modulus, and it
    // must be refused.
    EXPECT_EQ(GmTokenVerifySignHash(1, &key, QV_HASH_RAW, value.data(), 20, sig.data(), 16), QV_ERR_SIGNATURE);
}

TEST_F(GmHostVerify, Sm2SignaturesOfOpensslWithZAndFromAHandedOverState)
{
    Pkey k;
    k.p = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(k.p, nullptr);
    BlkAsymKeyTag key;
    Sm2Record(k.p, &key);
    std::vector<u8> msg(100);
    for (u32 i = 0; i < 100; ++i) msg[i] = static_cast<u8>(3 * i);
    const std::vector<u8> sig = OpensslSign(k.p, EVP_sm3(), msg, true);

    BlkSignDescTag d = PlainDesc(QV_HASH_SM3, msg, 1);
    EXPECT_EQ(GmTokenVerifySignHash2(1, &key, &d, sig.data(), 64), 0u);
    d.sm2ZFlag = 0;  // without Z the digest differs
    EXPECT_EQ(GmTokenVerifySignHash2(1, &key, &d, sig.data(), 64), QV_ERR_SIGNATURE);

    // The state after Z and 32 data bytes, then the remaining 68 bytes.
    u8 z[32];
    ASSERT_EQ(QvSm2GetZa("1234567812345678", key.sm2.x, key.sm2.y, z), 0u);
    QvHashHandle h = nullptr;
    ASSERT_EQ(QvHashInit(&h, nullptr, QV_HASH_SM3), 0u);
    QvHashUpdate(h, z, 32);
    QvHashUpdate(h, msg.data(), 32);
    BlkSignDescTag mid = PlainDesc(QV_HASH_SM3, msg, 1);
    u32 count = 0;
    ASSERT_EQ(QvHashGetMidValue(h, mid.value, &count), 0u);
    QvHashRelease(h);
    // A saved state stands for the input alone only at a block boundary. Z and 32 message bytes
    // make exactly one 64-byte block, so nothing is left waiting in the hash's buffer.
    ASSERT_EQ(count, 64u);
    // With a count set, the driver continues from the saved state: 64 bytes done and 68 to come
    // make the 132 bytes of Z and message. Z is already in the state, so although the flag is
    // still 1 it must not be hashed again.
    mid.hashedCount = count;
    mid.valueLen = 32;
    mid.data = msg.data() + 32;
    mid.dataLen = 68;
    EXPECT_EQ(GmTokenVerifySignHash2(1, &key, &mid, sig.data(), 64), 0u);

    // The digest form.
    std::vector<u8> zm(z, z + 32);
    zm.insert(zm.end(), msg.begin(), msg.end());
    u8 e[32];
    // For SM2 the digest form expects the hash over Z and the message, so the caller has to put Z
    // in front; a hash of the message alone would not verify.
    QvHashData(QV_HASH_SM3, zm.data(), static_cast<u32>(zm.size()), e);
    EXPECT_EQ(GmTokenVerifySignHash(1, &key, QV_HASH_SM3, e, 32, sig.data(), 64), 0u);
    EXPECT_EQ(GmTokenVerifySignHash(1, &key, QV_HASH_SM3, e, 31, sig.data(), 64), QV_ERR_SIGNATURE);
    BlkAsymKeyTag odd = key;
    // An unknown key type has its own error code, so it can be told apart from a signature that
    // does not match.
    odd.keyType = 7;
    EXPECT_EQ(GmTokenVerifySignHash(1, &odd, QV_HASH_SM3, e, 32, sig.data(), 64), 0xE0603001u);
}

}  // namespace
