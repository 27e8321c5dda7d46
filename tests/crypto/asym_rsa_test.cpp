// RSA: the key record, raw operations, PKCS#1 v1.5 blocks and keys from
// primes, checked against OpenSSL's command line and key files.
#define OPENSSL_SUPPRESS_DEPRECATED  // RSA_PQGetKey hands out the engine's RSA object
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "QvAsymKey.h"
#include "asym_test_util.h"
#include "tinyRsa.h"

using namespace asymtest;

namespace {

// Tests RSA from key records down to padded blocks, with OpenSSL as the independent judge. Keys
// come from NewRsa, which uses the code under test, or from the openssl command line, read back at
// fixed widths by GetBn. Keys, digests and signatures cross between the two sides through files in
// a temporary directory. Other cases change one thing, such as a signature bit, a key part or a
// length, and pin the error code. Record lengths are in bytes, openssl key sizes in bits.
constexpr u32 kSha256 = 0x80000003;

// modLen is in bytes, so 256 asks for a 2048-bit key. Type and length are all the generator needs;
// it fills in the public exponent as well. A failed generation is recorded but does not stop the
// caller, which still receives the record.
std::unique_ptr<BlkAsymKeyTag> NewRsa(u32 modLen)
{
    auto k = std::make_unique<BlkAsymKeyTag>();
    memset(k.get(), 0, sizeof *k);
    k->keyType = QV_ASYM_RSA;
    k->keyLen = modLen;
    EXPECT_EQ(QvAsymGenKeyPair(k.get()), QV_OK);
    return k;
}

// The record's public half as a PEM file for the command line.
void WritePublicPem(const BlkAsymKeyTag& k, const std::string& path)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* n = BN_bin2bn(k.rsa.modulus, static_cast<int>(k.keyLen), nullptr);
    BIGNUM* e = BN_bin2bn(k.rsa.exponent, static_cast<int>(k.rsa.exponentLen), nullptr);
    // The builder keeps only the pointers until OSSL_PARAM_BLD_to_param reads them, so n and e
    // must stay alive until then.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    // ASSERT is possible because this function returns void, but it ends only this helper and not
    // the test that called it.
    ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params), 1);
    BIO* bio = BIO_new_file(path.c_str(), "w");
    PEM_write_bio_PUBKEY(bio, pkey);
    // Freeing the BIO closes the file, which puts the whole PEM on disk before openssl is started
    // on it.
    BIO_free(bio);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
}

// Pads the value on the left to a fixed width. Key parts can have leading zero bytes that BIGNUM
// drops; without the padding such a part would come out short and shift when copied into the
// record or compared with it.
Bytes GetBn(EVP_PKEY* pkey, const char* name, size_t width)
{
    // Starting from null makes OpenSSL allocate the number, so it is freed here. If the query
    // fails, b stays null and the caller gets zeros.
    BIGNUM* b = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &b), 1) << name;
    Bytes out(width);
    if (b) BN_bn2binpad(b, out.data(), static_cast<int>(width));
    BN_free(b);
    return out;
}

// Big-endian parts at the record's widths: n and d are as long as the modulus, e has four bytes,
// and the rest are half the modulus.
struct OpensslKey {
    Bytes n, e, d, p, q, dp, dq, qi;
};

// A key made by `openssl genrsa`, read back field by field.
OpensslKey GenWithOpenssl(const TempDir& dir, u32 bits, u32 e)
{
    const std::string pem = dir.File("genrsa.pem");
    EXPECT_TRUE(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
                    " -pkeyopt rsa_keygen_pubexp:" + std::to_string(e) + " -out " + pem));
    BIO* bio = BIO_new_file(pem.c_str(), "r");
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    OpensslKey k;
    // ASSERT cannot be used in a function that returns a value, so a failure hands back an empty
    // key. Callers check the size of n before they use any part.
    if (!pkey) {
        ADD_FAILURE() << "no key";
        return k;
    }
    // For 1024 bits L is 128 and h is 64.
    const size_t L = bits / 8, h = L / 2;
    k.n = GetBn(pkey, OSSL_PKEY_PARAM_RSA_N, L);
    k.e = GetBn(pkey, OSSL_PKEY_PARAM_RSA_E, 4);
    k.d = GetBn(pkey, OSSL_PKEY_PARAM_RSA_D, L);
    k.p = GetBn(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, h);
    k.q = GetBn(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, h);
    k.dp = GetBn(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, h);
    k.dq = GetBn(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, h);
    k.qi = GetBn(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h);
    EVP_PKEY_free(pkey);
    return k;
}

TEST(RsaPrefix, DigestInfoPrefixes)
{
    u8 out[19];
    // The return value is the prefix length, which differs between hashes (19 here, 18 below), so
    // it is also the offset where the digest goes. 0 means there is no prefix or no place to write
    // it.
    ASSERT_EQ(QvHashGetOid(kSha256, out), 19u);
    EXPECT_EQ(ToHex(out, 19), "3031300D060960864801650304020105000420");
    EXPECT_EQ(QvHashGetOid(0x80000006, out), 18u);
    EXPECT_EQ(ToHex(out, 18), "3030300C06082A811CCF550183110500" "0420");
    EXPECT_EQ(QvHashGetOid(0x80000008, out), 0u);  // RIPEMD-160 has none
    EXPECT_EQ(QvHashGetOid(0x80000007, nullptr), 0u);
}

TEST(RsaKeyRecord, GenerationFillsTheRecord)
{
    u8 big[512];
    // This call counts the modulus in bits and the record in bytes: 3072 here and 384 below are
    // the same size, refused by both.
    EXPECT_EQ(QvRsaGen(3072, big, big, big, big, big, big, big, big), QV_ERR_INVALID_PARAM);
    auto k = NewRsa(128);
    EXPECT_EQ(k->rsa.exponentLen, 4u);
    EXPECT_EQ(ToHex(k->rsa.exponent, 4), "00010001");
    // With the top bit set the modulus has exactly 1024 bits. Other tests rely on this when they
    // choose blocks that must be smaller than it.
    EXPECT_GE(k->rsa.modulus[0], 0x80);  // a full 1024-bit modulus
    BlkAsymKeyTag bad = {};
    bad.keyType = QV_ASYM_RSA;
    bad.keyLen = 384;
    EXPECT_EQ(QvAsymGenKeyPair(&bad), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvAsymGenKeyPair(nullptr), QV_ERR_INVALID_PARAM);
}

TEST(RsaSign, SignVerifyRoundTripAndOpensslAgrees)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    auto k = NewRsa(256);
    const Bytes msg = Random(1000, 7);
    const Bytes digest = Digest("SHA256", msg);

    u8 sig[256];
    i32 sigLen = 0;
    // QvRsaSign takes the digest, not the message, and adds the PKCS#1 v1.5 padding itself. sigLen
    // is purely an output here.
    ASSERT_EQ(QvRsaSign(k.get(), kSha256, digest.data(), sig, &sigLen), QV_OK);
    ASSERT_EQ(sigLen, 256);
    EXPECT_EQ(QvAsymVerifySignature(k.get(), kSha256, digest.data(), sig, 256), QV_OK);
    // Accepted with the bare digest and with the whole DigestInfo.
    u8 info[19 + 32];
    QvHashGetOid(kSha256, info);
    memcpy(info + 19, digest.data(), 32);
    EXPECT_EQ(QvRsaVerify(256, k->rsa.modulus, k->rsa.exponent, 4, digest.data(), 32, sig, 256), QV_OK);
    EXPECT_EQ(QvRsaVerify(256, k->rsa.modulus, k->rsa.exponent, 4, info, sizeof info, sig, 256), QV_OK);
    // A wrong signature length is a parameter error, kept apart from a signature that has the
    // right length but does not match.
    EXPECT_EQ(QvRsaVerify(256, k->rsa.modulus, k->rsa.exponent, 4, digest.data(), 32, sig, 255),
              QV_ERR_INVALID_PARAM);

    WritePublicPem(*k, dir.File("pub.pem"));
    WriteFile(dir.File("digest.bin"), digest);
    WriteFile(dir.File("sig.bin"), Bytes(sig, sig + 256));
    // pkeyutl is given the digest itself and wraps it for SHA-256, so the prefix written by our
    // side must match the one openssl builds.
    EXPECT_TRUE(Shell("openssl pkeyutl -verify -pubin -inkey " + dir.File("pub.pem") + " -in " +
                    dir.File("digest.bin") + " -sigfile " + dir.File("sig.bin") + " -pkeyopt digest:sha256"));

    // One flipped bit leaves the length valid, so both verify calls have to reach the comparison
    // and report a signature error.
    sig[100] ^= 1;
    EXPECT_EQ(QvAsymVerifySignature(k.get(), kSha256, digest.data(), sig, 256), QV_ERR_SIGNATURE);
    EXPECT_EQ(QvRsaVerify(256, k->rsa.modulus, k->rsa.exponent, 4, digest.data(), 32, sig, 256),
              QV_ERR_SIGNATURE);
}

TEST(RsaSign, OpensslSignatureVerifiesHere)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + dir.File("k.pem")));
    const Bytes msg = Random(77, 3);
    WriteFile(dir.File("msg.bin"), msg);
    // dgst -sign hashes the message itself and uses PKCS#1 v1.5 padding by default, so the raw
    // message is what goes into the file.
    ASSERT_TRUE(Shell("openssl dgst -sha256 -sign " + dir.File("k.pem") + " -out " + dir.File("sig.bin") + " " +
                    dir.File("msg.bin")));
    BIO* bio = BIO_new_file(dir.File("k.pem").c_str(), "r");
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_TRUE(pkey);
    // Only the public half is filled in and everything else stays zero: verifying must not depend
    // on any private part.
    BlkAsymKeyTag pub = {};
    pub.keyType = QV_ASYM_RSA;
    pub.keyLen = 128;
    pub.rsa.exponentLen = 4;
    Bytes n = GetBn(pkey, OSSL_PKEY_PARAM_RSA_N, 128), e = GetBn(pkey, OSSL_PKEY_PARAM_RSA_E, 4);
    EVP_PKEY_free(pkey);
    memcpy(pub.rsa.modulus, n.data(), 128);
    memcpy(pub.rsa.exponent, e.data(), 4);
    const Bytes sig = ReadFile(dir.File("sig.bin"));
    ASSERT_EQ(sig.size(), 128u);
    EXPECT_EQ(QvAsymVerifySignature(&pub, kSha256, Digest("SHA256", msg).data(), sig.data(), 128), QV_OK);
}

// A block with junk between the padding and the digest opens to the right
// tail; only a whole-block compare refuses it.
TEST(RsaSign, GarbageBeforeTheDigestIsRefused)
{
    auto k = NewRsa(128);
    const Bytes digest = Digest("SHA256", Random(10, 1));
    u8 block[128];
    // Layout of the 128 bytes: 00 01, eight FF (the least PKCS#1 v1.5 allows), 00 at offset 10, 85
    // bytes of AB from 11 to 95, and the digest from 96 to the end.
    block[0] = 0;
    block[1] = 1;
    memset(block + 2, 0xFF, 8);
    block[10] = 0;
    memset(block + 11, 0xAB, 128 - 11 - 32);
    memcpy(block + 96, digest.data(), 32);
    u8 sig[128];
    u32 sigLen = sizeof sig;
    // QvAsymSign is the bare private operation and adds no padding, so the public operation opens
    // this signature to exactly the block built above.
    ASSERT_EQ(QvAsymSign(k.get(), block, sig, &sigLen), QV_OK);
    EXPECT_EQ(QvRsaVerify(128, k->rsa.modulus, k->rsa.exponent, 4, digest.data(), 32, sig, 128),
              QV_ERR_SIGNATURE);
    EXPECT_EQ(QvAsymVerifySignature(k.get(), kSha256, digest.data(), sig, 128), QV_ERR_SIGNATURE);
}

TEST(RsaRaw, SizeQueriesAndArgumentChecks)
{
    auto k = NewRsa(128);
    // The leading zero byte keeps the block below the modulus, whose first byte is at least 0x80.
    u8 in[128] = {0, 1, 2, 3}, out[128];
    u32 len = 0;
    // A null output only asks for the size.
    EXPECT_EQ(QvAsymSign(k.get(), in, nullptr, &len), QV_OK);
    EXPECT_EQ(len, 128u);
    // When the buffer is one byte short, the call fails and also writes the needed size back, so
    // len has to be set again before each further call.
    len = 127;
    EXPECT_EQ(QvAsymSign(k.get(), in, out, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);
    len = 128;
    // Input must be a whole modulus-sized block; the call does not pad a shorter one.
    EXPECT_EQ(QvAsymEnc(k.get(), in, 127, out, &len), QV_ERR_INVALID_PARAM);
    // Enc then Dec gives the block back.
    ASSERT_EQ(QvAsymEnc(k.get(), in, 128, out, &len), QV_OK);
    u8 back[128];
    len = 128;
    ASSERT_EQ(QvAsymDec(k.get(), out, 128, back, &len), QV_OK);
    EXPECT_EQ(0, memcmp(back, in, 128));
    // An input not below the modulus is refused.
    u8 high[128];
    // 128 bytes of FF are the largest 1024-bit number, so the value cannot lie below any modulus
    // of that size.
    memset(high, 0xFF, sizeof high);
    EXPECT_EQ(QvRsaEnc(128, k->rsa.modulus, k->rsa.exponent, 4, high, out), QV_ERR_INVALID_DATA);
    EXPECT_EQ(QvRsaEnc(100, k->rsa.modulus, k->rsa.exponent, 4, in, out), QV_ERR_INVALID_PARAM);
    // The public exponent may take up four bytes at most; a fifth is refused even though the value
    // itself is odd.
    const u8 wide[5] = {1, 0, 0, 0, 1};
    EXPECT_EQ(QvRsaEnc(128, k->rsa.modulus, wide, 5, in, out), QV_ERR_INVALID_PARAM);

    BlkAsymKeyTag curve = {};
    curve.keyType = QV_ASYM_PRIME256V1;
    curve.keyLen = 32;
    len = 64;
    // A known curve type and an unknown type number give the same code: these raw block calls
    // serve RSA keys only.
    EXPECT_EQ(QvAsymEnc(&curve, in, 32, out, &len), QV_ERR_NOT_SUPPORTED);
    curve.keyType = 77;
    EXPECT_EQ(QvAsymSign(&curve, in, out, &len), QV_ERR_NOT_SUPPORTED);
}

// Keys of `openssl genrsa`: the record built from its primes carries the
// same CRT values, and the private operations agree for e = 65537 and e = 3.
class RsaFromPrimes : public ::testing::TestWithParam<u32> {};

TEST_P(RsaFromPrimes, SameValuesAsOpenssl)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const u32 e = GetParam();
    const OpensslKey ok = GenWithOpenssl(dir, 2048, e);
    // Stops the test if key generation failed, since every part would then be empty and the reads
    // below would run past the ends.
    ASSERT_EQ(ok.n.size(), 256u);

    auto rec = std::make_unique<BlkAsymKeyTag>();
    // Both primes are passed as 128-byte halves, while the length argument is that of the whole
    // modulus.
    ASSERT_EQ(QvRsaPQGetKey(e, ok.p.data(), ok.q.data(), 256, rec.get()), QV_OK);
    EXPECT_EQ(rec->keyType, QV_ASYM_RSA);
    EXPECT_EQ(rec->keyLen, 256u);
    EXPECT_EQ(ToHex(rec->rsa.modulus, 256), ToHex(ok.n));
    // dp, dq and qi each belong to a particular prime, so equality also shows that p and q kept
    // their order. The private exponent is not compared, because the two sides may hold different
    // values that work equally well.
    EXPECT_EQ(ToHex(rec->rsa.exponent1, 128), ToHex(ok.dp));
    EXPECT_EQ(ToHex(rec->rsa.exponent2, 128), ToHex(ok.dq));
    EXPECT_EQ(ToHex(rec->rsa.coefficient, 128), ToHex(ok.qi));

    // Every private road gives m^d: check each by the public operation.
    Bytes m = Random(256, e);
    // A first byte of 01 puts m below the 2048-bit modulus; otherwise the public operation could
    // not return m itself.
    m[0] = 0x01;
    u8 viaRecord[256], viaCrt[256], viaD[256], back[256];
    u32 len = 256;
    ASSERT_EQ(QvAsymSign(rec.get(), m.data(), viaRecord, &len), QV_OK);
    // Three routes to one result: the record, the CRT parts alone, and the plain exponent d. Equal
    // outputs show that a caller may use whichever parts it has.
    ASSERT_EQ(QvRsaDec(256, ok.p.data(), ok.q.data(), ok.dp.data(), ok.dq.data(), ok.qi.data(), m.data(), viaCrt),
              QV_OK);
    ASSERT_EQ(QvRsaDecD(256, ok.n.data(), ok.d.data(), m.data(), viaD), QV_OK);
    EXPECT_EQ(ToHex(viaCrt, 256), ToHex(viaRecord, 256));
    EXPECT_EQ(ToHex(viaD, 256), ToHex(viaRecord, 256));
    ASSERT_EQ(QvRsaEnc(256, ok.n.data(), ok.e.data(), 4, viaRecord, back), QV_OK);
    EXPECT_EQ(ToHex(back, 256), ToHex(m));
}

// The parts of an openssl key agree (its d is taken modulo lcm(p-1, q-1),
// the record's own modulo (p-1)(q-1)); any one part changed, or zero, and
// they no longer do.  A zero private exponent is no part (the CRT values
// serve).
TEST_P(RsaFromPrimes, PartsThatDisagreeAreFound)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const u32 e = GetParam();
    OpensslKey ok = GenWithOpenssl(dir, 1024, e);
    ASSERT_EQ(ok.n.size(), 128u);
    auto rec = std::make_unique<BlkAsymKeyTag>();
    // Clears and rebuilds the whole record each time, so a change made in one round cannot carry
    // over into the next.
    auto fill = [&](const OpensslKey& k) {
        memset(rec.get(), 0, sizeof *rec);
        rec->keyType = QV_ASYM_RSA;
        rec->keyLen = 128;
        rec->rsa.exponentLen = 4;
        memcpy(rec->rsa.exponent, k.e.data(), 4);
        memcpy(rec->rsa.modulus, k.n.data(), 128);
        memcpy(rec->rsa.privateExponent, k.d.data(), 128);
        memcpy(rec->rsa.prime1, k.p.data(), 64);
        memcpy(rec->rsa.prime2, k.q.data(), 64);
        memcpy(rec->rsa.exponent1, k.dp.data(), 64);
        memcpy(rec->rsa.exponent2, k.dq.data(), 64);
        memcpy(rec->rsa.coefficient, k.qi.data(), 64);
    };
    fill(ok);
    EXPECT_EQ(QvRsaCheckKey(rec.get()), QV_OK);
    ASSERT_EQ(QvRsaPQGetKey(e, ok.p.data(), ok.q.data(), 128, rec.get()), QV_OK);
    EXPECT_EQ(QvRsaCheckKey(rec.get()), QV_OK) << "the record made from the primes";

    // Pointers to members let one loop damage each part in turn. names must keep the same order,
    // since it labels the failures, and so must the index 2 that stands for d below.
    Bytes OpensslKey::*parts[] = {&OpensslKey::n, &OpensslKey::e, &OpensslKey::d, &OpensslKey::p,
                                  &OpensslKey::q, &OpensslKey::dp, &OpensslKey::dq, &OpensslKey::qi};
    const char* names[] = {"n", "e", "d", "p", "q", "dp", "dq", "qi"};
    for (size_t i = 0; i < 8; ++i) {
        // Flipping bit 1 keeps the parity, so an odd prime stays odd and evenness alone cannot
        // give the change away. For e, 65537 becomes 65539 and 3 becomes 1.
        OpensslKey k = ok;
        (k.*parts[i]).back() ^= 0x02;
        fill(k);
        EXPECT_EQ(QvRsaCheckKey(rec.get()), QV_ERR_INVALID_DATA) << names[i] << " changed";
        k = ok;
        std::fill((k.*parts[i]).begin(), (k.*parts[i]).end(), 0);
        fill(k);
        EXPECT_EQ(QvRsaCheckKey(rec.get()), i == 2 ? QV_OK : QV_ERR_INVALID_DATA) << names[i] << " zero";
    }
    OpensslKey swapped = ok;
    std::swap(swapped.p, swapped.q);
    fill(swapped);
    EXPECT_EQ(QvRsaCheckKey(rec.get()), QV_ERR_INVALID_DATA) << "primes swapped: the CRT values are the other's";
    fill(ok);
    // A length the record cannot have is a parameter error, distinct from parts of valid size that
    // contradict each other.
    rec->keyLen = 96;
    EXPECT_EQ(QvRsaCheckKey(rec.get()), QV_ERR_INVALID_PARAM);
    rec->keyType = QV_ASYM_SM2;
    EXPECT_EQ(QvRsaCheckKey(rec.get()), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvRsaCheckKey(nullptr), QV_ERR_INVALID_PARAM);
}

// Runs both parameterised tests once per exponent; the value reaches openssl as the public
// exponent and the record through QvRsaPQGetKey.
INSTANTIATE_TEST_SUITE_P(Exponents, RsaFromPrimes, ::testing::Values(65537u, 3u));

TEST(RsaFromPrimesEngine, RefusesBadInput)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const OpensslKey ok = GenWithOpenssl(dir, 1024, 65537);
    BIGNUM* p = BN_bin2bn(ok.p.data(), 64, nullptr);
    BIGNUM* q = BN_bin2bn(ok.q.data(), 64, nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    // The returned RSA belongs to the caller, and so do p, q and e still: they are passed in again
    // below and freed at the end.
    RSA* good = RSA_PQGetKey(p, q, e, 1024);
    EXPECT_NE(good, nullptr);
    RSA_free(good);
    EXPECT_EQ(RSA_PQGetKey(p, q, e, 1026), nullptr);  // p not half the modulus
    // 65536 is even and shares the factor 2 with p - 1, so it has no inverse and no private
    // exponent exists. With e = 1, tried next, encryption would change nothing.
    BN_set_word(e, 65536);
    EXPECT_EQ(RSA_PQGetKey(p, q, e, 1024), nullptr);
    BN_set_word(e, 1);
    EXPECT_EQ(RSA_PQGetKey(p, q, e, 1024), nullptr);
    // Puts the good exponent back, so that the altered prime is the only thing left to object to.
    BN_set_word(e, 65537);
    BIGNUM* notPrime = BN_dup(p);
    // p + 2 is still odd, so a check of the lowest bit would not be enough to refuse it.
    BN_add_word(notPrime, 2);
    EXPECT_EQ(RSA_PQGetKey(notPrime, q, e, 1024), nullptr);
    BN_free(notPrime);
    BN_free(p);
    BN_free(q);
    BN_free(e);
}

}  // namespace

namespace {

// PSS: our encoding opened with the private key verifies under openssl, and
// openssl's PSS signatures decode and verify here, for several salt rules.
TEST(RsaPss, InteroperatesWithOpenssl)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (u32 modLen : {128u, 256u}) {
        auto k = NewRsa(modLen);
        WritePublicPem(*k, dir.File("pub.pem"));
        const Bytes msg = Random(123, modLen);
        WriteFile(dir.File("m.bin"), msg);
        // pkeyutl verifies from the digest, whereas our padding calls take the message and hash it
        // themselves.
        WriteFile(dir.File("d.bin"), Digest("SHA256", msg));
        // -1 means a salt as long as the digest and -2 the longest that fits. With SHA-256 that is
        // 128 - 32 - 2 = 94 bytes for the smaller key and 222 for the larger.
        for (i32 salt : {-1, -2, 20}) {
            Bytes em(modLen), sig(modLen);
            ASSERT_EQ(QvRsaPadding_PKCS1_PSS(k->rsa.modulus, modLen, kSha256, 1, salt, msg.data(), 123, em.data()),
                      QV_OK);
            EXPECT_EQ(QvRsaVerify_PKCS1_PSS(k->rsa.modulus, modLen, kSha256, 1, salt, msg.data(), 123, em.data()),
                      QV_OK);
            u32 len = modLen;
            // PSS clears the top bit of the encoded block, so it is below the modulus and can go
            // straight into the bare private operation.
            ASSERT_EQ(QvAsymSign(k.get(), em.data(), sig.data(), &len), QV_OK);
            WriteFile(dir.File("s.bin"), sig);
            const std::string saltOpt = salt == -1 ? "digest" : salt == -2 ? "max" : std::to_string(salt);
            EXPECT_TRUE(Shell("openssl pkeyutl -verify -pubin -inkey " + dir.File("pub.pem") + " -in " +
                              dir.File("d.bin") + " -sigfile " + dir.File("s.bin") +
                              " -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:" +
                              saltOpt))
                << modLen << " " << salt;
            Bytes bad = em;
            // A PSS block ends in the fixed byte BC. Changing only that byte leaves hash and mask
            // intact, so the trailer check itself must refuse it.
            bad[modLen - 1] = 0xBD;
            EXPECT_EQ(QvRsaVerify_PKCS1_PSS(k->rsa.modulus, modLen, kSha256, 1, salt, msg.data(), 123, bad.data()),
                      QV_ERR_SIGNATURE);
        }
        EXPECT_EQ(QvRsaVerify_PKCS1_PSS(k->rsa.modulus, modLen, kSha256, 2, -1, msg.data(), 123, msg.data()),
                  QV_ERR_INVALID_PARAM);
    }
}

TEST(RsaPss, OpensslSignatureDecodesHere)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir.File("k.pem")));
    const Bytes msg = Random(64, 99);
    WriteFile(dir.File("m.bin"), msg);
    // The salt of 32 bytes equals the SHA-256 digest length, so -1 below accepts the signature and
    // an explicit 20 must not.
    ASSERT_TRUE(Shell("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sign " +
                      dir.File("k.pem") + " -out " + dir.File("s.bin") + " " + dir.File("m.bin")));
    BIO* bio = BIO_new_file(dir.File("k.pem").c_str(), "r");
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_TRUE(pkey);
    const Bytes n = GetBn(pkey, OSSL_PKEY_PARAM_RSA_N, 256), e = GetBn(pkey, OSSL_PKEY_PARAM_RSA_E, 4);
    EVP_PKEY_free(pkey);
    const Bytes sig = ReadFile(dir.File("s.bin"));
    u8 em[256];
    // Verification takes two steps here: the public operation recovers the encoded block, then the
    // PSS check compares it with the message.
    ASSERT_EQ(QvRsaPubKeyDec(256, n.data(), e.data(), 4, sig.data(), em), QV_OK);
    EXPECT_EQ(QvRsaVerify_PKCS1_PSS(n.data(), 256, kSha256, 1, -1, msg.data(), 64, em), QV_OK);
    EXPECT_EQ(QvRsaVerify_PKCS1_PSS(n.data(), 256, kSha256, 1, 20, msg.data(), 64, em), QV_ERR_SIGNATURE);
}

TEST(RsaPss, Mgf1IsBlockwiseHashOfSeedAndCounter)
{
    const Bytes seed = Random(20, 4);
    // 107 is no multiple of SHA-1's 20 bytes: six blocks are needed and the last gives only 7,
    // which tests the cut at the end.
    u8 mask[107];
    ASSERT_EQ(PKCS1_MGF1(0x80000002, seed.data(), 20, mask, sizeof mask), QV_OK);
    Bytes expect;
    // Each block is the hash of the seed followed by a four-byte big-endian counter. The loop
    // stops at 120 bytes with the counter at 5 at most, so its low byte is enough.
    for (u8 i = 0; expect.size() < sizeof mask; ++i) {
        Bytes in = seed;
        in.insert(in.end(), {0, 0, 0, i});
        const Bytes h = Digest("SHA1", in);
        expect.insert(expect.end(), h.begin(), h.end());
    }
    EXPECT_EQ(ToHex(mask, sizeof mask), ToHex(expect.data(), sizeof mask));
}

TEST(RsaSign, MessageSignaturesVerifyWithOpenssl)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    auto k = NewRsa(256);
    WritePublicPem(*k, dir.File("pub.pem"));
    const Bytes msg = Random(500, 8);
    WriteFile(dir.File("m.bin"), msg);
    struct {
        u32 alg;
        // The name serves both as the openssl dgst option and as the label of a failure.
        const char* name;
    } hashes[] = {{0x80000002, "sha1"}, {kSha256, "sha256"}, {0x80000005, "sha512"}, {0x8000000A, "sha3-256"}};
    for (const auto& h : hashes) {
        u8 sig[256];
        u32 len = sizeof sig;
        // The message calls hash the data themselves, so both sides start from the same 500 bytes
        // and must agree on digest and prefix for each algorithm.
        ASSERT_EQ(QvAsymSignMsg(k.get(), h.alg, msg.data(), 500, sig, &len), QV_OK) << h.name;
        WriteFile(dir.File("s.bin"), Bytes(sig, sig + 256));
        EXPECT_TRUE(Shell(std::string("openssl dgst -") + h.name + " -verify " + dir.File("pub.pem") + " -signature " +
                          dir.File("s.bin") + " " + dir.File("m.bin")))
            << h.name;
        EXPECT_EQ(QvAsymVerifySignatureMsg(k.get(), 0, h.alg, msg.data(), 500, sig, 256), QV_OK) << h.name;
    }
    u8 block[256];
    // This hash has no DigestInfo prefix, as DigestInfoPrefixes shows, so no signature block can
    // be built for it. An empty message is refused as well.
    EXPECT_EQ(QvRsaGenSignData(256, 0x80000008, msg.data(), 500, block, nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvRsaGenSignData(256, kSha256, msg.data(), 0, block, nullptr), QV_ERR_INVALID_PARAM);
}

}  // namespace
