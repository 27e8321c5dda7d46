// PKCS#12 files, their key derivations and PKCS#8 keys, checked against
// OpenSSL: the library's own derivations and files that `openssl pkcs12`
// writes in its current and its legacy form.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "QvCert.h"
#include "QvCommon.h"
#include "QvDer.h"
#include "QvErrors.h"
#include "QvHash.h"
#include "QvP12.h"
#include "QvP7.h"
#include "asym_test_util.h"

using namespace asymtest;

namespace {

// ---- derivations against OpenSSL ------------------------------------------------------

struct GenKeyCase {
    const char* pass;
    // The purpose byte of the PKCS#12 derivation: 1 for a cipher key, 2 for an IV, 3 for a MAC
    // key. It feeds the hash, so the same password and salt give unrelated bytes for each.
    int id;
    int outLen;
    u32 hash;
    // OpenSSL's name for the digest that `hash` selects; the two must agree in each row or the
    // comparison means nothing.
    const char* md;
};

TEST(Pkcs12GenKey, MatchesOpenssl)
{
    const Bytes salt = Hex("0A58CF64530D823F");
    // Each character becomes two bytes and a two-byte terminator follows, so 40 characters make 82
    // bytes, more than the 64-byte block of SHA-1. The table keeps a pointer into this string,
    // which must therefore outlive it.
    const std::string pass40(40, 'q');
    const GenKeyCase cases[] = {
        {"s", 1, 24, QV_HASH_SHA1, "SHA1"},
        {"s", 2, 8, QV_HASH_SHA1, "SHA1"},
        {pass40.c_str(), 1, 24, QV_HASH_SHA1, "SHA1"},  // the password covers two blocks
        {"queeg", 3, 32, QV_HASH_SHA256, "SHA256"},
        {"queeg", 1, 100, QV_HASH_SHA512, "SHA512"},     // several output blocks
    };
    for (const GenKeyCase& c : cases) {
        SCOPED_TRACE(std::string(c.md) + " id " + std::to_string(c.id));
        Bytes ours(c.outLen), ref(c.outLen);
        // A length of 0xFFFFFFFF stands for "up to the terminating zero"; the OpenSSL call below
        // gets strlen for the same password.
        ASSERT_EQ(PKCS12_gen_key(c.pass, 0xFFFFFFFF, salt.data(), static_cast<int>(salt.size()), c.id, 2048, c.hash,
                                 ours.data(), c.outLen),
                  0u);
        ASSERT_EQ(PKCS12_key_gen_asc(c.pass, static_cast<int>(strlen(c.pass)), const_cast<u8*>(salt.data()),
                                     static_cast<int>(salt.size()), c.id, 2048, c.outLen, ref.data(),
                                     EVP_get_digestbyname(c.md)),
                  1);
        EXPECT_EQ(ToHex(ours), ToHex(ref));
    }
    // No password at all: OpenSSL's NULL password.
    Bytes ours(20), ref(20);
    // No password differs from an empty one: an empty password still contributes its two
    // terminator bytes, a null one nothing at all. The reference uses the variant that takes raw
    // two-byte characters, so that no terminator is added.
    ASSERT_EQ(PKCS12_gen_key(nullptr, 0, salt.data(), 8, 3, 1, QV_HASH_SHA1, ours.data(), 20), 0u);
    ASSERT_EQ(PKCS12_key_gen_uni(nullptr, 0, const_cast<u8*>(salt.data()), 8, 3, 1, 20, ref.data(), EVP_sha1()), 1);
    EXPECT_EQ(ToHex(ours), ToHex(ref));
    EXPECT_EQ(PKCS12_gen_key("a", 1, salt.data(), 8, 1, 1, 0x12345678, ours.data(), 20), QV_ERR_NOT_SUPPORTED);
}

TEST(Pbkdf2, MatchesOpensslForLongKeys)
{
    const Bytes salt = Hex("73616C74");
    struct {
        u32 hash;
        const EVP_MD* md;
        // Lengths of 20, 32 and 64 are exactly one digest. 24 bytes from SHA-1 need a second block
        // cut to 4 bytes, and 70 from SHA-256 need a third cut to 6.
        u32 len;
    } cases[] = {{QV_HASH_SHA1, EVP_sha1(), 24}, {QV_HASH_SHA1, EVP_sha1(), 20}, {QV_HASH_SHA256, EVP_sha256(), 32},
                 {QV_HASH_SHA256, EVP_sha256(), 70}, {QV_HASH_SHA512, EVP_sha512(), 64}};
    for (const auto& c : cases) {
        Bytes ours(c.len), ref(c.len);
        ASSERT_EQ(QvPbkdf2(c.hash, "password", 8, salt.data(), 4, 4096, ours.data(), c.len), 0u);
        ASSERT_EQ(PKCS5_PBKDF2_HMAC("password", 8, salt.data(), 4, 4096, c.md, static_cast<int>(c.len), ref.data()),
                  1);
        EXPECT_EQ(ToHex(ours), ToHex(ref)) << c.len;
    }
    // RFC 6070 test vector 2.
    Bytes dk(20);
    // A published value checks the result without relying on the linked OpenSSL.
    ASSERT_EQ(QvPbkdf2(QV_HASH_SHA1, "password", 8, salt.data(), 4, 2, dk.data(), 20), 0u);
    EXPECT_EQ(ToHex(dk), "EA6C014DC72D6F8CCD1ED92ACE1D41F0D8DE8957");
}

// A PBES2 AlgorithmIdentifier as OpenSSL writes it.
Bytes Pbes2Alg(const EVP_CIPHER* cipher, int prfNid)
{
    u8 salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // With a null IV OpenSSL picks a random one, so the encoding differs from run to run and a
    // test can predict only the IV's length.
    X509_ALGOR* a = PKCS5_pbe2_set_iv(cipher, 2048, salt, 8, nullptr, prfNid);
    u8* der = nullptr;
    const int n = i2d_X509_ALGOR(a, &der);
    // A failed encoding returns a negative count, which becomes an empty result here.
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_ALGOR_free(a);
    return out;
}

TEST(Pbes2, KeyAndIvForAesAndTripleDes)
{
    struct {
        const EVP_CIPHER* cipher;
        int prf;
        u32 symm;
        // The key length has to follow from the cipher in the parameters: 24 bytes for 3DES,
        // although the SHA-1 in that row yields 20 at a time.
        u32 keyLen;
    } cases[] = {{EVP_aes_256_cbc(), NID_hmacWithSHA256, 32, 32},
                 {EVP_des_ede3_cbc(), NID_hmacWithSHA1, 4, 24},  // longer than one SHA-1 block
                 {EVP_aes_128_cbc(), NID_hmacWithSHA512, 8, 16}};
    for (const auto& c : cases) {
        const Bytes der = Pbes2Alg(c.cipher, c.prf);
        BlkBerTreeTag* alg = nullptr;
        ASSERT_EQ(QvBerTreeDeflat(der.data(), static_cast<u32>(der.size()), &alg), 0u);
        int symm = 0, mode = 0;
        u8 key[64], iv[64];
        u32 keyLen = sizeof(key), ivLen = sizeof(iv);
        ASSERT_EQ(QvPKCS5_v2_PBE_keyivgen(alg, "pw", &symm, &mode, key, &keyLen, iv, &ivLen), 0u);
        EXPECT_EQ(static_cast<u32>(symm), c.symm);
        EXPECT_EQ(mode, 1);
        ASSERT_EQ(keyLen, c.keyLen);
        Bytes ref(keyLen);
        const u8 salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // The reference repeats the password, salt and 2048 rounds used by Pbes2Alg, so a change
        // there has to be made here too. The digest is the one inside the row's HMAC.
        PKCS5_PBKDF2_HMAC("pw", 2, salt, 8, 2048, EVP_get_digestbynid(c.prf == NID_hmacWithSHA256 ? NID_sha256
                                                                       : c.prf == NID_hmacWithSHA1 ? NID_sha1
                                                                                                   : NID_sha512),
                          static_cast<int>(keyLen), ref.data());
        EXPECT_EQ(ToHex(key, keyLen), ToHex(ref));
        // Only the length is compared, because the IV itself is random.
        EXPECT_EQ(ivLen, static_cast<u32>(EVP_CIPHER_iv_length(c.cipher)));
        // Size query, then a short buffer.
        u32 k2 = 0, i2 = 0;
        EXPECT_EQ(QvPKCS5_v2_PBE_keyivgen(alg, "pw", &symm, &mode, nullptr, &k2, nullptr, &i2), 0u);
        EXPECT_EQ(k2, c.keyLen);
        // One byte too little for the key with ample room for the IV, so the refusal can come only
        // from the key's length.
        k2 = c.keyLen - 1;
        i2 = sizeof(iv);
        EXPECT_EQ(QvPKCS5_v2_PBE_keyivgen(alg, "pw", &symm, &mode, key, &k2, iv, &i2), QV_ERR_BUFFER_TOO_SMALL);
        QvBerTreeFree(alg);
    }
}

// ---- whole files from openssl pkcs12 -----------------------------------------------------

class Pfx : public ::testing::Test {
protected:
    // GoogleTest runs this once before the first test of the suite, so the three key pairs are
    // generated once and shared.
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        ASSERT_TRUE(dir_->ok());
        // An empty name yields the directory prefix that the file names are appended to. The
        // result must equal what F gives for the same name, because the tests reopen these files
        // through F.
        const std::string d = dir_->File("");
        ASSERT_TRUE(Shell("openssl req -x509 -newkey rsa:1024 -nodes -keyout " + d + "rsa.key -out " + d +
                          "rsa.crt -subj /CN=pfx-rsa -days 30"));
        ASSERT_TRUE(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                          "ec.key -out " + d + "ec.crt -subj /CN=pfx-ec -days 30"));
        ASSERT_TRUE(Shell("openssl req -x509 -newkey rsa:1024 -nodes -keyout " + d + "ca.key -out " + d +
                          "ca.crt -subj /CN=chain -days 30"));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        // Cleared so that a repeated run of the suite starts from null again.
        dir_ = nullptr;
    }
    static std::string F(const char* name) { return dir_->File(name); }
    static Bytes CertDer(const std::string& pem)
    {
        // The DER copy is written next to the PEM file, and its bytes are the reference for the
        // certificate taken from the .p12.
        const std::string out = pem + ".der";
        EXPECT_TRUE(Shell("openssl x509 -in " + pem + " -outform DER -out " + out));
        return ReadFile(out);
    }
    static std::string ModulusHex(const std::string& keyFile)
    {
        const std::string out = keyFile + ".mod";
        EXPECT_TRUE(Shell("openssl rsa -in " + keyFile + " -noout -modulus -out " + out));
        std::string s;
        for (u8 c : ReadFile(out)) s += static_cast<char>(c);
        // OpenSSL prints "Modulus=" followed by upper-case hex and a newline. The part after the
        // equals sign is kept and line ends are dropped; without an equals sign the result is
        // empty and cannot match a key.
        const size_t eq = s.find('=');
        s = eq == std::string::npos ? "" : s.substr(eq + 1);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    // One directory serves the whole suite, so files written by one test stay there for the next,
    // and a reused name overwrites the older file.
    static TempDir* dir_;
};
TempDir* Pfx::dir_ = nullptr;

TEST_F(Pfx, CurrentAndLegacyFilesYieldKeyAndCertificate)
{
    const Bytes cert = CertDer(F("rsa.crt"));
    const std::string modulus = ModulusHex(F("rsa.key"));
    struct {
        const char* name;
        const char* options;
    } forms[] = {
        {"default.p12", ""},
        {"legacy.p12", " -legacy"},
        {"chain.p12", " -certfile CA"},  // a CA certificate bag without attributes comes first
        {"sha1mac.p12", " -macalg sha1 -keypbe AES-128-CBC -certpbe AES-128-CBC"},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.name);
        std::string opts = f.options;
        // CA in the options is only a mark, replaced here by the real path, which is not known
        // until the directory exists.
        const size_t ca = opts.find("CA");
        if (ca != std::string::npos) opts.replace(ca, 2, F("ca.crt"));
        ASSERT_TRUE(Shell("openssl pkcs12 -export -inkey " + F("rsa.key") + " -in " + F("rsa.crt") + " -out " +
                          F(f.name) + " -passout pass:s3cret" + opts));
        BlkAsymKeyTag key;
        memset(&key, 0, sizeof(key));
        u32 len = 0;
        // A null certificate buffer makes this a size query, yet the key is still passed and the
        // password is still needed.
        ASSERT_EQ(QvPfxParse(F(f.name).c_str(), "s3cret", &key, nullptr, &len), 0u);
        EXPECT_EQ(len, cert.size());
        Bytes got(len);
        ASSERT_EQ(QvPfxParse(F(f.name).c_str(), "s3cret", &key, got.data(), &len), 0u);
        // In chain.p12 the CA certificate comes first, so equality shows that the certificate
        // belonging to the key is chosen and not simply the first one found.
        EXPECT_EQ(got, cert);
        EXPECT_EQ(key.keyType, 1u);
        ASSERT_EQ(key.keyLen, 128u);
        EXPECT_EQ(ToHex(key.rsa.modulus, 128), modulus);
        // A short buffer is reported with the length.
        len = 10;
        EXPECT_EQ(QvPfxParse(F(f.name).c_str(), "s3cret", &key, got.data(), &len), QV_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, cert.size());
        // A wrong password is refused by the MAC.
        len = static_cast<u32>(got.size());
        EXPECT_EQ(QvPfxParse(F(f.name).c_str(), "s3creT", &key, got.data(), &len), QV_ERR_INVALID_DATA);
    }
}

TEST_F(Pfx, ReadKeySignsLikeTheOriginal)
{
    // The private key read from the file must work: sign and check with OpenSSL.
    ASSERT_TRUE(Shell("openssl pkcs12 -export -inkey " + F("rsa.key") + " -in " + F("rsa.crt") + " -out " +
                      F("sign.p12") + " -passout pass:x"));
    BlkAsymKeyTag key;
    // Room for the whole certificate in one call, without a size query first.
    u32 len = 4096;
    Bytes cert(len);
    ASSERT_EQ(QvPfxParse(F("sign.p12").c_str(), "x", &key, cert.data(), &len), 0u);
    const Bytes msg = Random(100, 7);
    u8 sig[512];
    u32 sigLen = sizeof(sig);
    // The message goes in unhashed and is digested during signing, as `openssl dgst -sha256` does
    // when it verifies the same file.
    ASSERT_EQ(QvAsymSignMsg(&key, QV_HASH_SHA256, msg.data(), 100, sig, &sigLen), 0u);
    WriteFile(F("msg"), msg);
    WriteFile(F("msg.sig"), Bytes(sig, sig + sigLen));
    // The public key comes from the certificate, so a good signature also proves that the private
    // key read from the file belongs to it.
    ASSERT_TRUE(Shell("openssl x509 -in " + F("rsa.crt") + " -pubkey -noout -out " + F("rsa.pub")));
    EXPECT_TRUE(Shell("openssl dgst -sha256 -verify " + F("rsa.pub") + " -signature " + F("msg.sig") + " " + F("msg")));
}

TEST_F(Pfx, EcKeyAndEmptyPassword)
{
    const Bytes cert = CertDer(F("ec.crt"));
    // Both current and legacy, with an empty password.
    for (const char* opt : {"", " -legacy"}) {
        SCOPED_TRACE(opt);
        ASSERT_TRUE(Shell("openssl pkcs12 -export -inkey " + F("ec.key") + " -in " + F("ec.crt") + " -out " +
                          F("ec.p12") + " -passout pass:" + opt));
        BlkAsymKeyTag key;
        u32 len = 4096;
        Bytes got(len);
        // An empty string is a real password here. The derivation treats it differently from a
        // null one, so the two must not be swapped on the way down.
        ASSERT_EQ(QvPfxParse(F("ec.p12").c_str(), "", &key, got.data(), &len), 0u);
        got.resize(len);
        EXPECT_EQ(got, cert);
        EXPECT_EQ(key.keyType, 0x103u);
        EXPECT_EQ(key.keyLen, 32u);
        // The public point was computed from d: it matches the certificate's.
        BlkCertInfoTag info;
        memset(&info, 0, sizeof(info));
        // The certificate is parsed on its own, which gives a public point that did not pass
        // through the .p12 reader.
        ASSERT_EQ(QvCertParse(cert.data(), static_cast<int>(cert.size()), nullptr, 0, &info), 0u);
        EXPECT_EQ(ToHex(key.ecc.x, 32), ToHex(info.publicKey.ecc.x, 32));
        EXPECT_EQ(ToHex(key.ecc.y, 32), ToHex(info.publicKey.ecc.y, 32));
        // The other direction: a file with an empty password must not open with a non-empty one.
        EXPECT_EQ(QvPfxParse(F("ec.p12").c_str(), "x", &key, got.data(), &len), QV_ERR_INVALID_DATA);
    }
}

TEST_F(Pfx, Sm2Pkcs8Key)
{
    ASSERT_TRUE(Shell("openssl genpkey -algorithm SM2 -out " + F("sm2.pem")));
    ASSERT_TRUE(Shell("openssl pkcs8 -topk8 -nocrypt -in " + F("sm2.pem") + " -outform DER -out " + F("sm2.der")));
    ASSERT_TRUE(Shell("openssl pkey -in " + F("sm2.pem") + " -pubout -outform DER -out " + F("sm2pub.der")));
    const Bytes der = ReadFile(F("sm2.der"));
    const Bytes pub = ReadFile(F("sm2pub.der"));
    BlkBerTreeTag* pki = nullptr;
    ASSERT_EQ(QvBerTreeDeflat(der.data(), static_cast<u32>(der.size()), &pki), 0u);
    BlkAsymKeyTag key;
    // The code is kept so that the tree can be freed before an ASSERT may leave the test.
    const QvErrorCode rc = PKCS8_parse_prikey(pki, &key);
    QvBerTreeFree(pki);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(key.keyType, 2u);
    ASSERT_GE(pub.size(), 64u);
    // The encoded public key ends with the uncompressed point, so its last 64 bytes are x followed
    // by y, 32 bytes each.
    EXPECT_EQ(ToHex(key.sm2.x, 32) + ToHex(key.sm2.y, 32), ToHex(pub.data() + pub.size() - 64, 64));
}

TEST_F(Pfx, ExplicitCurveParametersFindTheBuiltInCurve)
{
    struct {
        const char* curve;
        u32 type;
        QvErrorCode rc;
    } cases[] = {
        {"prime256v1", QV_ASYM_PRIME256V1, 0},
        {"secp384r1", QV_ASYM_SECP384R1, 0},
        {"secp521r1", QV_ASYM_SECP521R1, 0},
        {"secp256k1", QV_ASYM_SECP256K1, 0},
        {"SM2", QV_ASYM_SM2, 0},
        {"brainpoolP256r1", 0, QV_ERR_NOT_SUPPORTED},  // a sound curve, but not one of ours
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.curve);
        const std::string f = F("explicit-") + c.curve;
        // With explicit encoding the key carries the prime, the coefficients, the base point and
        // the order instead of a curve OID, so the parser has to recognise the curve from its
        // numbers.
        ASSERT_TRUE(Shell(std::string("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") + c.curve +
                          " -pkeyopt ec_param_enc:explicit -out " + f + ".pem"));
        ASSERT_TRUE(Shell("openssl pkcs8 -topk8 -nocrypt -in " + f + ".pem -outform DER -out " + f + ".p8"));
        ASSERT_TRUE(Shell("openssl pkey -in " + f + ".pem -pubout -outform DER -out " + f + ".pub"));
        const Bytes der = ReadFile(f + ".p8");
        const Bytes pub = ReadFile(f + ".pub");
        // The parameters really are spelled out: the prime-field OID is there.
        EXPECT_NE(ToHex(der).find("06072A8648CE3D0101"), std::string::npos);
        BlkBerTreeTag* pki = nullptr;
        ASSERT_EQ(QvBerTreeDeflat(der.data(), static_cast<u32>(der.size()), &pki), 0u);
        BlkAsymKeyTag key;
        memset(&key, 0, sizeof(key));
        const QvErrorCode rc = PKCS8_parse_prikey(pki, &key);
        QvBerTreeFree(pki);
        ASSERT_EQ(rc, c.rc);
        // The unsupported curve ends here, as a refused key has no fields to compare.
        if (rc != QV_OK) continue;
        EXPECT_EQ(key.keyType, c.type);
        // keyLen is the width of one coordinate: with 32 for prime256v1, the last 64 bytes of the
        // public key are the point.
        const u32 L = key.keyLen;
        ASSERT_GE(pub.size(), 2u * L);
        // An SM2 key keeps its point in a member of its own, apart from the other curves.
        const u8* x = c.type == QV_ASYM_SM2 ? key.sm2.x : key.ecc.x;
        const u8* y = c.type == QV_ASYM_SM2 ? key.sm2.y : key.ecc.y;
        EXPECT_EQ(ToHex(x, L) + ToHex(y, L), ToHex(pub.data() + pub.size() - 2 * L, 2 * L));
    }

    // A whole .pfx around a key with explicit parameters.
    const std::string f = F("explicit-prime256v1");
    // Uses the prime256v1 key file that the loop above wrote, so that row has to stay in the
    // table.
    ASSERT_TRUE(Shell("openssl req -x509 -key " + f + ".pem -out " + f + ".crt -subj /CN=explicit -days 30"));
    ASSERT_TRUE(Shell("openssl pkcs12 -export -inkey " + f + ".pem -in " + f + ".crt -out " + f +
                      ".p12 -passout pass:pw"));
    BlkAsymKeyTag key;
    u32 len = 4096;
    Bytes cert(len);
    ASSERT_EQ(QvPfxParse((f + ".p12").c_str(), "pw", &key, cert.data(), &len), 0u);
    EXPECT_EQ(key.keyType, QV_ASYM_PRIME256V1);
}

TEST(Pkcs8, DamagedExplicitParametersAreRefused)
{
    // prime256v1 parameters, spelled out, around a private key of 32 bytes.
    const std::string p = "00FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
    const std::string a = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC";
    const std::string b = "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B";
    // Uncompressed form: 04, then x and y with 64 hex digits each.
    const std::string g = "046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
                          "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
    // The leading 00 keeps the INTEGER positive, because the first byte of the number has its top
    // bit set; the prime above needs it for the same reason.
    const std::string n = "00FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";
    // Writes tag, length and content as hex, choosing the shortest length form: 100 bytes give 64,
    // 200 give 81C8 and 300 give 82012C. Nested calls work from the inside out, so each outer
    // length counts the finished inner encoding.
    auto tlv = [](const std::string& tag, const std::string& hex) {
        const size_t len = hex.size() / 2;
        char head[16];
        if (len < 128)
            snprintf(head, sizeof(head), "%02X", static_cast<unsigned>(len));
        else if (len < 256)
            snprintf(head, sizeof(head), "81%02X", static_cast<unsigned>(len));
        else
            snprintf(head, sizeof(head), "82%04X", static_cast<unsigned>(len));
        return tag + head + hex;
    };
    // Joins the parts in the order the standard fixes: version, field, curve, base point, order,
    // cofactor. `cof` is passed as a complete element, so an empty string leaves the optional
    // cofactor out altogether.
    auto build = [&](const std::string& pv, const std::string& gv, const std::string& cof) {
        const std::string field = tlv("30", "06072A8648CE3D0101" + tlv("02", pv));
        const std::string curve = tlv("30", tlv("04", a) + tlv("04", b));
        const std::string params =
            tlv("30", "020101" + field + curve + tlv("04", gv) + tlv("02", n) + cof);
        const std::string alg = tlv("30", "06072A8648CE3D0201" + params);
        // 62 digits of 1 and then 02 make 32 bytes, a private value that is non-zero and below the
        // order.
        const std::string ec = tlv("30", "020101" + tlv("04", std::string(62, '1') + "02"));
        return Hex(tlv("30", "020100" + alg + tlv("04", ec)));
    };
    // Each refused row alters one parameter and leaves the rest sound. The compressed base is
    // filled with zeros to its former 65 bytes, and the last one but one changes only the final
    // byte of y, from F5 to F6.
    struct {
        const char* name;
        Bytes der;
        QvErrorCode rc;
    } cases[] = {
        {"sound", build(p, g, "020101"), 0},
        {"no cofactor", build(p, g, ""), 0},
        {"other prime", build("00FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFD", g, "020101"),
         QV_ERR_NOT_SUPPORTED},
        {"compressed base", build(p, "02" + g.substr(2, 64) + std::string(64, '0'), "020101"), QV_ERR_NOT_SUPPORTED},
        {"zero prime", build("00", g, "020101"), QV_ERR_NOT_SUPPORTED},
        {"base off the curve", build(p, g.substr(0, g.size() - 2) + "F6", "020101"), QV_ERR_NOT_SUPPORTED},
        {"cofactor 0", build(p, g, "020100"), QV_ERR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlkBerTreeTag* pki = nullptr;
        ASSERT_EQ(QvBerTreeDeflat(c.der.data(), static_cast<u32>(c.der.size()), &pki), 0u);
        BlkAsymKeyTag key;
        // Damaged parameters get the same code as an unknown curve: they match none of the
        // built-in ones.
        EXPECT_EQ(PKCS8_parse_prikey(pki, &key), c.rc);
        if (c.rc == QV_OK) {
            EXPECT_EQ(key.keyType, QV_ASYM_PRIME256V1);
        }
        QvBerTreeFree(pki);
    }
}

TEST_F(Pfx, MalformedAndMissingFilesGiveCodes)
{
    BlkAsymKeyTag key;
    u32 len = 0;
    EXPECT_NE(QvPfxParse(F("absent.p12").c_str(), "x", &key, nullptr, &len), 0u);
    EXPECT_EQ(QvPfxParse(nullptr, "x", &key, nullptr, &len), QV_ERR_INVALID_PARAM);
    ASSERT_TRUE(Shell("openssl pkcs12 -export -inkey " + F("rsa.key") + " -in " + F("rsa.crt") + " -out " +
                      F("cut.p12") + " -passout pass:x"));
    Bytes whole = ReadFile(F("cut.p12"));
    // Every truncation and a byte flip at many places: a code, never a crash.
    for (size_t cut = 0; cut < whole.size(); cut += 97) {
        WriteFile(F("bad.p12"), Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
        len = 0;
        EXPECT_NE(QvPfxParse(F("bad.p12").c_str(), "x", &key, nullptr, &len), 0u);
    }
    for (size_t at = 0; at < whole.size(); at += 61) {
        Bytes b = whole;
        // Flipping a bit guarantees that the byte changes, whatever it was. A hit in the protected
        // contents upsets the MAC; a hit elsewhere upsets the encoding or the values the MAC is
        // computed from.
        b[at] ^= 0x40;
        WriteFile(F("bad.p12"), b);
        len = 0;
        EXPECT_NE(QvPfxParse(F("bad.p12").c_str(), "x", &key, nullptr, &len), 0u) << at;
    }
}

// Re-encodes DER with every INTEGER whose content is `from` written as `to`,
// looking inside constructed elements (not inside OCTET STRINGs), and every
// enclosing length made to fit.
Bytes SwapInteger(const u8* p, size_t n, const Bytes& from, const Bytes& to)
{
    Bytes out;
    size_t at = 0;
    // An element needs at least a tag and a length byte, so a single leftover byte ends the loop.
    while (at + 2 <= n) {
        const u8 tag = p[at++];
        size_t len = p[at++];
        if (len & 0x80) {
            // Long form: the low seven bits tell how many length bytes follow. 82 01 2C has two
            // and gives 1 * 256 + 44 = 300.
            const size_t k = len & 0x7F;
            len = 0;
            for (size_t i = 0; i < k && at < n; ++i) len = len << 8 | p[at++];
        }
        // An element that claims more than is left stops the walk, and the result holds only what
        // was complete before it.
        if (at + len > n) break;
        Bytes content(p + at, p + at + len);
        // Bit 0x20 marks a constructed element, such as SEQUENCE or a context tag like A0. Its
        // content is rewritten by the same function, so changes in size work their way outwards.
        if (tag & 0x20)
            content = SwapInteger(content.data(), content.size(), from, to);
        else if (tag == 0x02 && content == from)
            content = to;
        at += len;
        out.push_back(tag);
        // The length is taken from the rewritten content, which may have grown or shrunk. Below
        // 128 it is one byte; otherwise it takes the fewest bytes that hold it, so 200 becomes 81
        // C8 and DER input stays DER.
        const size_t cl = content.size();
        if (cl < 0x80) {
            out.push_back(static_cast<u8>(cl));
        } else {
            Bytes lb;
            for (size_t v = cl; v; v >>= 8) lb.insert(lb.begin(), static_cast<u8>(v));
            out.push_back(static_cast<u8>(0x80 | lb.size()));
            out.insert(out.end(), lb.begin(), lb.end());
        }
        out.insert(out.end(), content.begin(), content.end());
    }
    return out;
}

// The processor time this thread has used.
double ThreadCpuSeconds()
{
    timespec t{};
    // Counts only time this thread spends on the processor, so waiting for other processes does
    // not add to it.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A file that asks for 2^31-1 MAC rounds (minutes of CPU), or writes its
// count with padding that DER forbids, is refused before any round runs.
TEST_F(Pfx, HostileIterationCountsAreRefusedAtOnce)
{
    ASSERT_TRUE(Shell("openssl pkcs12 -export -inkey " + F("rsa.key") + " -in " + F("rsa.crt") + " -out " +
                      F("iter.p12") + " -passout pass:x -iter 2048"));
    const Bytes whole = ReadFile(F("iter.p12"));
    // 2048 is 0x0800, the value given to -iter above. The MAC count lies in the outer structure,
    // where SwapInteger can reach it. Counts inside the OCTET STRING stay as they are, and so do
    // the bytes the MAC protects.
    const Bytes macIter = {0x08, 0x00};  // 2048
    // 0F 42 41 is 1,000,001. 00 08 00 still means 2048, but the first byte is superfluous because
    // 08 has its top bit clear. FF 88 00 likewise has a byte too many, and is negative.
    struct {
        const char* what;
        Bytes count;
        QvErrorCode want;
    } cases[] = {
        {"the same count, re-encoded", macIter, 0},
        {"2^31-1", {0x7F, 0xFF, 0xFF, 0xFF}, QV_ERR_INVALID_DATA},
        {"just above the cap", {0x0F, 0x42, 0x41}, QV_ERR_INVALID_DATA},
        {"a leading zero", {0x00, 0x08, 0x00}, QV_ERR_INVALID_DATA},
        {"a leading FF", {0xFF, 0x88, 0x00}, QV_ERR_INVALID_DATA},
        {"empty", {}, QV_ERR_INVALID_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes hostile = SwapInteger(whole.data(), whole.size(), macIter, c.count);
        // Equality in the first row shows that re-encoding alone leaves the file as it was.
        // Inequality in the others shows that the count was really found and replaced; otherwise
        // they would be testing a sound file.
        if (c.count == macIter)
            ASSERT_EQ(hostile, whole) << "the rewriter changes nothing else";
        else
            ASSERT_NE(hostile, whole);
        WriteFile(F("hostile.p12"), hostile);
        BlkAsymKeyTag key;
        u8 cert[4096];
        u32 len = sizeof cert;
        const double start = ThreadCpuSeconds();
        // The password is correct in each row, so the count alone decides the outcome, and the
        // unchanged row must still open.
        EXPECT_EQ(QvPfxParse(F("hostile.p12").c_str(), "x", &key, cert, &len), c.want);
        // The work done, not the time on the clock: 2^31-1 rounds are minutes
        // of CPU, a refusal next to none, however busy the machine is.
        EXPECT_LT(ThreadCpuSeconds() - start, 10.0);
    }
}

// The same bounds on the key-encryption counts of PBES2.
TEST(Pbes2, HostileIterationCountsAreRefused)
{
    u8 salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The largest signed 32-bit value, and 1,000,001, the same number that the MAC test refuses.
    for (long iter : {2147483647L, 1000001L}) {
        X509_ALGOR* a = PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), static_cast<int>(iter), salt, 8, nullptr,
                                          NID_hmacWithSHA256);
        ASSERT_NE(a, nullptr);
        u8* der = nullptr;
        const int n = i2d_X509_ALGOR(a, &der);
        X509_ALGOR_free(a);
        ASSERT_GT(n, 0);
        BlkBerTreeTag* alg = nullptr;
        ASSERT_EQ(QvBerTreeDeflat(der, static_cast<u32>(n), &alg), 0u);
        // The tree is still used after this, so it must not refer to the DER buffer.
        OPENSSL_free(der);
        int symm = 0, mode = 0;
        u8 key[64], iv[64];
        u32 keyLen = sizeof(key), ivLen = sizeof(iv);
        EXPECT_EQ(QvPKCS5_v2_PBE_keyivgen(alg, "pw", &symm, &mode, key, &keyLen, iv, &ivLen), QV_ERR_INVALID_DATA)
            << iter;
        QvBerTreeFree(alg);
    }
}

TEST(P7Data, EncodeDecodeAndTypes)
{
    const Bytes data = Random(300, 3);
    void* der = nullptr;
    int derLen = 0;
    // The function allocates the output itself, and the caller releases it with QvMemFree, which
    // takes the address of the pointer. The same holds for the decoded data below.
    ASSERT_EQ(QvP7EncodeData(data.data(), 300, &der, &derLen), 0u);
    int type = 0;
    EXPECT_EQ(QvP7GetDataType(static_cast<u8*>(der), derLen, &type), 0u);
    EXPECT_EQ(type, 1);
    void* back = nullptr;
    int backLen = 0;
    ASSERT_EQ(QvP7DecodeData(static_cast<u8*>(der), derLen, &back, &backLen), 0u);
    EXPECT_EQ(Bytes(static_cast<u8*>(back), static_cast<u8*>(back) + backLen), data);
    QvMemFree(&back);
    QvMemFree(&der);
    // The type is read from the last byte of the OID, 03 here, even though the content is empty.
    // An OID ending in 09 is not accepted as a type.
    const Bytes enveloped = Hex("300D06092A864886F70D010703A000");
    EXPECT_EQ(QvP7GetDataType(enveloped.data(), static_cast<int>(enveloped.size()), &type), 0u);
    EXPECT_EQ(type, 3);
    const Bytes other = Hex("300D06092A864886F70D010709A000");
    EXPECT_EQ(QvP7GetDataType(other.data(), static_cast<int>(other.size()), &type), QV_ERR_INVALID_DATA);
    // Decoding takes only the plain data type: the enveloped message has a recognised type and is
    // still refused.
    EXPECT_EQ(QvP7DecodeData(enveloped.data(), static_cast<int>(enveloped.size()), &back, &backLen),
              QV_ERR_INVALID_DATA);
}

}  // namespace
