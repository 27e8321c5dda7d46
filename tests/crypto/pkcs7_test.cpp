// PKCS#7 signed-data and signature algorithm names: messages we build are
// verified by `openssl cms`, messages `openssl cms -sign` makes are read and
// their signatures checked with our own verifier.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QvAsymKey.h"
#include "QvCert.h"
#include "QvCertBuild.h"
#include "QvCommon.h"
#include "QvDer.h"
#include "QvEcc.h"
#include "QvErrors.h"
#include "QvHash.h"
#include "QvP12.h"
#include "QvP7.h"
#include "asym_test_util.h"

using namespace asymtest;

namespace {

// Runs a table of key type and hash pairs through the lookup and compares the dotted text. Hash 0
// asks for the name without a digest: type 1 gives 1.2.840.113549.1.1.1, the plain RSA key
// algorithm, while adding SHA-256 gives the signature algorithm ending in .11. A key type without
// rows of its own falls back to the hash's OID, and with hash 0 or an unknown hash there is
// nothing to fall back to, so the result is QV_ERR_NOT_FOUND. A known key type with an unsupported
// hash gives QV_ERR_INVALID_PARAM instead.
TEST(AlgId2StrOid, TableAndHashOids)
{
    struct {
        // The 0x10x values are EC key types. Their OIDs name ECDSA and the hash but not the curve,
        // so the expected text changes with the hash column.
        int type;
        u32 hash;
        const char* oid;  // nullptr: the code below
        QvErrorCode rc;
    } cases[] = {
        {1, 0, "1.2.840.113549.1.1.1", 0},
        {1, QV_HASH_MD5, "1.2.840.113549.1.1.4", 0},
        {1, QV_HASH_SHA1, "1.2.840.113549.1.1.5", 0},
        {1, QV_HASH_SHA256, "1.2.840.113549.1.1.11", 0},
        {1, QV_HASH_SHA384, "1.2.840.113549.1.1.12", 0},
        {1, QV_HASH_SHA512, "1.2.840.113549.1.1.13", 0},
        {1, QV_HASH_SM3, "1.2.156.10197.1.504", 0},
        {2, 0, "1.2.156.10197.1.301.1", 0},
        {2, QV_HASH_SM3, "1.2.156.10197.1.501", 0},
        {0x103, 0, "1.2.840.10045.4.3", 0},
        {0x103, QV_HASH_SHA1, "1.2.840.10045.4.1", 0},
        {0x101, QV_HASH_SHA256, "1.2.840.10045.4.3.2", 0},
        {0x104, QV_HASH_SHA384, "1.2.840.10045.4.3.3", 0},
        {0x105, QV_HASH_SHA512, "1.2.840.10045.4.3.4", 0},
        // Other key types: the hash's own OID.
        {0, QV_HASH_SHA256, "2.16.840.1.101.3.4.2.1", 0},
        {0, QV_HASH_SHA1, "1.3.14.3.2.26", 0},
        {0, QV_HASH_MD5, "1.2.840.113549.2.5", 0},
        {7, QV_HASH_SHA512, "2.16.840.1.101.3.4.2.3", 0},
        // Combinations the table does not have.
        {2, QV_HASH_SHA256, nullptr, QV_ERR_INVALID_PARAM},
        {1, QV_HASH_RIPEMD160, nullptr, QV_ERR_INVALID_PARAM},
        {0x103, QV_HASH_SM3, nullptr, QV_ERR_INVALID_PARAM},
        {0, 0, nullptr, QV_ERR_NOT_FOUND},
        {0, 0x80000099, nullptr, QV_ERR_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.hash));
        // Refilled for each row, so a call that reports success without writing fails the text
        // comparison instead of matching the previous row's OID.
        char text[64] = "unchanged";
        EXPECT_EQ(QvAlgId2StrOid(c.type, c.hash, text, sizeof(text)), c.rc);
        if (c.oid) {
            EXPECT_STREQ(text, c.oid);
        }
    }
    // The OID 1.2.840.113549.1.1.11 has 21 characters and needs 22 bytes with its terminator, far
    // more than 8.
    char tiny[8];
    EXPECT_EQ(QvAlgId2StrOid(1, QV_HASH_SHA256, tiny, sizeof(tiny)), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(QvAlgId2StrOid(1, 0, nullptr, 64), QV_ERR_INVALID_PARAM);
}

// ---- signed-data against openssl cms ----------------------------------------------------------

struct Decoded {
    QvErrorCode rc = 0;
    Bytes content, certs, sig;
    // The starting values -1 and 99 are results the tests do not expect, so an output the decoder
    // left untouched cannot pass for a real 0. That matters for certificate bags, where key type 0
    // and hash 0 are the correct answers.
    int certCount = -1;
    u32 keyType = 99, hashId = 99;
};

// Decodes in two passes: the first has null buffers and only collects the lengths, the second
// fills vectors of exactly those sizes. The vectors are not trimmed afterwards, so a wrong length
// from the first pass shows up when a test compares whole vectors. If the first pass fails, its
// code is returned and the vectors stay empty.
Decoded Decode(const Bytes& der)
{
    Decoded d;
    u32 contentLen = 0, certsLen = 0, sigLen = 0;
    d.rc = QvP7DecodeSignedData(der.data(), static_cast<int>(der.size()), nullptr, &contentLen, nullptr, &certsLen,
                                &d.certCount, &d.keyType, &d.hashId, nullptr, &sigLen);
    if (d.rc != QV_OK) return d;
    d.content.resize(contentLen);
    d.certs.resize(certsLen);
    d.sig.resize(sigLen);
    d.rc = QvP7DecodeSignedData(der.data(), static_cast<int>(der.size()), d.content.data(), &contentLen,
                                d.certs.data(), &certsLen, &d.certCount, &d.keyType, &d.hashId, d.sig.data(), &sigLen);
    return d;
}

// A null content builds a detached message and a null sig builds a certificate bag without signer.
// Failure is recorded with EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value; out then stays null with length 0 unless the call changed them, and the result
// is empty.
Bytes Encode(int type, u32 hash, const Bytes* content, const Bytes& cert, const Bytes* sig)
{
    void* out = nullptr;
    int outLen = 0;
    EXPECT_EQ(QvP7EncodeSignedData(type, hash, content ? content->data() : nullptr,
                                   content ? static_cast<int>(content->size()) : 0, cert.data(),
                                   static_cast<int>(cert.size()), sig ? sig->data() : nullptr,
                                   sig ? static_cast<int>(sig->size()) : 0, &out, &outLen),
              0u);
    Bytes der(static_cast<u8*>(out), static_cast<u8*>(out) + outLen);
    // The encoder allocates the message and the caller owns it, so it is released with QvMemFree
    // once the bytes have been copied into der.
    QvMemFree(&out);
    return der;
}

// Keys and certificates are generated once for the whole suite, since making RSA keys is slow, and
// are shared through one temporary directory. The tests write their own files there too, so a new
// test must pick file names that do not clash with the key and certificate files or with names
// that another test still needs.
class SignedData : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // This has to come first: F() goes through dir_, and every command below builds its paths
        // with F().
        dir_ = new TempDir;
        ASSERT_TRUE(dir_->ok());
        // The 2048-bit size is relied on elsewhere: it makes every RSA signature 256 bytes long,
        // the number the short buffer test expects.
        ASSERT_TRUE(Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + F("rsa.key") + " -out " +
                          F("rsa.pem") + " -subj /CN=p7-rsa/O=Quorv -days 30"));
        ASSERT_TRUE(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                          F("ec.key") + " -out " + F("ec.pem") + " -subj /CN=p7-ec -days 30"));
        // This certificate only travels along as an extra one in messages signed by the RSA key;
        // its own key signs nothing.
        ASSERT_TRUE(Shell("openssl req -x509 -newkey rsa:1024 -nodes -keyout " + F("other.key") + " -out " +
                          F("other.pem") + " -subj /CN=other -days 30"));
        // The DER forms are what our encoder and parser take and what decoded certificates are
        // compared with, while the openssl signing commands use the PEM files.
        ASSERT_TRUE(Shell("openssl x509 -in " + F("rsa.pem") + " -outform DER -out " + F("rsa.der")));
        ASSERT_TRUE(Shell("openssl x509 -in " + F("ec.pem") + " -outform DER -out " + F("ec.der")));
        ASSERT_TRUE(Shell("openssl x509 -in " + F("other.pem") + " -outform DER -out " + F("other.der")));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string F(const char* name) { return dir_->File(name); }
    // A private key file made by OpenSSL, read through PKCS#8.
    static BlkAsymKeyTag Key(const char* pem)
    {
        const std::string der = F(pem) + ".p8";
        EXPECT_TRUE(Shell("openssl pkcs8 -topk8 -nocrypt -in " + F(pem) + " -outform DER -out " + der));
        const Bytes b = ReadFile(der);
        BlkBerTreeTag* pki = nullptr;
        EXPECT_EQ(QvBerTreeDeflat(b.data(), static_cast<u32>(b.size()), &pki), 0u);
        BlkAsymKeyTag k;
        memset(&k, 0, sizeof(k));
        EXPECT_EQ(PKCS8_parse_prikey(pki, &k), 0u);
        QvBerTreeFree(pki);
        return k;
    }
    static TempDir* dir_;
};
TempDir* SignedData::dir_ = nullptr;

// Each case signs the content with our code, wraps the signature both with and without the
// content, and lets OpenSSL judge the result. Only then is the message read back with our decoder,
// so an encoder and decoder that share the same mistake would still be caught.
TEST_F(SignedData, OpensslVerifiesWhatWeBuild)
{
    const Bytes content = Random(777, 11);
    WriteFile(F("content"), content);
    struct {
        const char* name;
        const char* key;
        const char* cert;
        u32 hash;
    } cases[] = {
        {"rsa-sha256", "rsa.key", "rsa.der", QV_HASH_SHA256},
        {"rsa-sha1", "rsa.key", "rsa.der", QV_HASH_SHA1},
        {"rsa-sha512", "rsa.key", "rsa.der", QV_HASH_SHA512},
        {"ec-sha256", "ec.key", "ec.der", QV_HASH_SHA256},
        {"ec-sha384", "ec.key", "ec.der", QV_HASH_SHA384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BlkAsymKeyTag key = Key(c.key);
        const Bytes cert = ReadFile(F(c.cert));
        u8 sig[512];
        // Capacity on the way in, actual length on the way out. RSA fills 256 bytes here, while
        // the length of an ECDSA signature varies from run to run, so the returned value must be
        // used.
        u32 sigLen = sizeof(sig);
        ASSERT_EQ(QvAsymSignMsg(&key, c.hash, content.data(), static_cast<u32>(content.size()), sig, &sigLen), 0u);
        const Bytes s(sig, sig + sigLen);
        const std::string f = F(c.name);

        // Content inside the message.
        WriteFile(f + ".p7", Encode(static_cast<int>(key.keyType), c.hash, &content, cert, &s));
        // The certificates are self-signed, so -noverify skips the check of the certificate chain;
        // the signature itself is still checked. Without -binary OpenSSL could translate line
        // endings in the random content and the digest would no longer match.
        ASSERT_TRUE(Shell("openssl cms -verify -noverify -binary -inform DER -in " + f + ".p7 -out " + f + ".out"));
        EXPECT_EQ(ReadFile(f + ".out"), content);
        // Detached: the verifier is given the content.
        WriteFile(f + ".det", Encode(static_cast<int>(key.keyType), c.hash, nullptr, cert, &s));
        EXPECT_TRUE(Shell("openssl cms -verify -noverify -binary -inform DER -in " + f + ".det -content " +
                          F("content") + " -out /dev/null"));
        // Another content does not verify.
        WriteFile(f + ".bad", Random(777, 12));
        // The message is the same detached one that verified above and only the content differs,
        // which shows that the earlier success depended on the content.
        EXPECT_FALSE(Shell("openssl cms -verify -noverify -binary -inform DER -in " + f + ".det -content " + f +
                           ".bad -out /dev/null"));

        // And we read our own message back.
        const Decoded d = Decode(ReadFile(f + ".p7"));
        ASSERT_EQ(d.rc, 0u);
        EXPECT_EQ(d.content, content);
        EXPECT_EQ(d.certs, cert);
        EXPECT_EQ(d.certCount, 1);
        EXPECT_EQ(d.hashId, c.hash);
        EXPECT_EQ(d.sig, s);
        // The decoder reports the key family, 1 for RSA and 3 for EC, so the expected value is
        // mapped here rather than compared with the key's own keyType.
        EXPECT_EQ(d.keyType, key.keyType == QV_ASYM_RSA ? 1u : 3u);
    }
}

// The opposite direction: OpenSSL signs and our code reads. The -noattr option is essential,
// because without it OpenSSL signs a set of attributes instead of the content, and the decoder
// refuses such messages.
TEST_F(SignedData, OpensslMessagesAreRead)
{
    const Bytes content = Random(1500, 21);
    WriteFile(F("in"), content);
    const Bytes otherCert = ReadFile(F("other.der"));
    struct {
        const char* name;
        // OTHER is a placeholder, as the path in the temporary directory is only known at run
        // time; the loop replaces its five characters with the real file name.
        const char* opts;
        const char* key;
        const char* cert;
        u32 hash;
        bool attached;
        int certs;
    } cases[] = {
        {"attached", " -nodetach -md sha256", "rsa.key", "rsa.pem", QV_HASH_SHA256, true, 1},
        {"detached", " -md sha1", "rsa.key", "rsa.pem", QV_HASH_SHA1, false, 1},
        {"chain", " -nodetach -md sha384 -certfile OTHER", "rsa.key", "rsa.pem", QV_HASH_SHA384, true, 2},
        {"ec", " -nodetach -md sha256", "ec.key", "ec.pem", QV_HASH_SHA256, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string opts = c.opts;
        const size_t at = opts.find("OTHER");
        if (at != std::string::npos) opts.replace(at, 5, F("other.pem"));
        const std::string f = F(c.name);
        ASSERT_TRUE(Shell("openssl cms -sign -noattr -binary -in " + F("in") + " -signer " + F(c.cert) + " -inkey " +
                          F(c.key) + " -outform DER -out " + f + opts));
        const Decoded d = Decode(ReadFile(f));
        ASSERT_EQ(d.rc, 0u);
        EXPECT_EQ(d.hashId, c.hash);
        EXPECT_EQ(d.certCount, c.certs);
        // OpenSSL leaves the content out unless -nodetach is given, so the detached case must
        // decode to an empty content.
        EXPECT_EQ(d.content, c.attached ? content : Bytes());
        // The signature is over the content itself: our verifier agrees.
        BlkCertInfoTag signer;
        memset(&signer, 0, sizeof(signer));
        // The first letter of the key file name selects the certificate: anything not starting
        // with r is taken as EC. A case with a new key file has to respect that here and in the
        // key type check below.
        const Bytes cert = ReadFile(F(c.key[0] == 'r' ? "rsa.der" : "ec.der"));
        ASSERT_EQ(QvCertParse(cert.data(), static_cast<int>(cert.size()), nullptr, 0, &signer), 0u);
        EXPECT_EQ(d.keyType, c.key[0] == 'r' ? 1u : 3u);
        EXPECT_EQ(QvAsymVerifySignatureMsg(&signer.publicKey, 0, c.hash, content.data(),
                                           static_cast<u32>(content.size()), d.sig.data(),
                                           static_cast<u32>(d.sig.size())),
                  0u);
        // Stops the test before the iterator arithmetic below could run past the end of a
        // certificate area that is too short.
        ASSERT_GE(d.certs.size(), cert.size());
        if (c.certs == 2) {
            // Both certificates, one after the other.
            const bool signerFirst = Bytes(d.certs.begin(), d.certs.begin() + static_cast<long>(cert.size())) == cert;
            EXPECT_EQ(d.certs.size(), cert.size() + otherCert.size());
            EXPECT_EQ(Bytes(d.certs.begin() + static_cast<long>(signerFirst ? cert.size() : otherCert.size()),
                            d.certs.end()),
                      signerFirst ? otherCert : cert);
        } else {
            EXPECT_EQ(d.certs, cert);
        }
    }
}

// When one buffer is too small the call fails, but it still sets every length to the size needed,
// also for the buffers that were large enough. A caller can therefore allocate and retry after a
// single failure.
TEST_F(SignedData, ShortBuffersCopyNothingAndTellEveryLength)
{
    const Bytes content = Random(64, 5);
    WriteFile(F("small"), content);
    ASSERT_TRUE(Shell("openssl cms -sign -noattr -binary -nodetach -in " + F("small") + " -signer " + F("rsa.pem") +
                      " -inkey " + F("rsa.key") + " -certfile " + F("other.pem") + " -outform DER -out " + F("s.p7")));
    const Bytes der = ReadFile(F("s.p7"));
    const Decoded whole = Decode(der);
    ASSERT_EQ(whole.rc, 0u);
    // Certificate room one byte short: refused, nothing written.
    Bytes certs(whole.certs.size() - 1, 0xEE), body(content.size()), sig(512);
    u32 certsLen = static_cast<u32>(certs.size()), bodyLen = static_cast<u32>(body.size()), sigLen = 512;
    int count = 0;
    u32 type = 0, hash = 0;
    EXPECT_EQ(QvP7DecodeSignedData(der.data(), static_cast<int>(der.size()), body.data(), &bodyLen, certs.data(),
                                   &certsLen, &count, &type, &hash, sig.data(), &sigLen),
              QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(certsLen, whole.certs.size());
    EXPECT_EQ(bodyLen, content.size());
    // The length went in as a capacity of 512 and comes back as the true size of a 2048-bit RSA
    // signature.
    EXPECT_EQ(sigLen, 256u);
    EXPECT_EQ(certs, Bytes(whole.certs.size() - 1, 0xEE));
    // A short signature buffer likewise.
    certs.assign(whole.certs.size(), 0);
    // Lengths are in and out parameters, so they are set again before the second call. bodyLen
    // needs no reset because the first call left it at the content size, which is also the size of
    // body.
    certsLen = static_cast<u32>(certs.size());
    // One byte less than the 256 needed, while the certificate buffer now fits exactly.
    sigLen = 255;
    EXPECT_EQ(QvP7DecodeSignedData(der.data(), static_cast<int>(der.size()), body.data(), &bodyLen, certs.data(),
                                   &certsLen, &count, &type, &hash, sig.data(), &sigLen),
              QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(sigLen, 256u);
}

// Leaving out -noattr makes OpenSSL add signed attributes. The signature then covers those
// attributes and not the content, so a caller verifying it over the content would get a wrong
// answer; the decoder refuses the message instead.
TEST_F(SignedData, AuthenticatedAttributesAreRefused)
{
    WriteFile(F("a"), Random(10, 1));
    ASSERT_TRUE(Shell("openssl cms -sign -binary -nodetach -in " + F("a") + " -signer " + F("rsa.pem") + " -inkey " +
                      F("rsa.key") + " -outform DER -out " + F("attr.p7")));
    EXPECT_EQ(Decode(ReadFile(F("attr.p7"))).rc, QV_ERR_INVALID_PARAM);
}

// Covers the SM2 variant, which uses content type OIDs of its own, and messages that carry
// certificates without any signature.
TEST_F(SignedData, Sm2WithSm3AndCertificateBags)
{
    // An SM2 certificate of our own making.
    BlkAsymKeyTag sm2;
    memset(&sm2, 0, sizeof(sm2));
    sm2.keyType = QV_ASYM_SM2;
    sm2.keyLen = 32;
    ASSERT_EQ(QvSm2GenKey(sm2.sm2.d, sm2.sm2.x, sm2.sm2.y), 0u);
    u8 name[256];
    u32 nameLen = sizeof(name);
    ASSERT_EQ(QvCertEncodeDn("CN=sm2 signer,O=Quorv", name, &nameLen), 0u);
    Bytes cert(4096);
    int certLen = 4096;
    // The same key and name are passed for both parties, which makes the certificate self-signed.
    ASSERT_EQ(CertConstruct(&sm2, name, static_cast<int>(nameLen), &sm2, name, static_cast<int>(nameLen), 2,
                            cert.data(), &certLen),
              0u);
    // certLen went in as the capacity and came back as the real size. The buffer must shrink to
    // it, or the trailing zeros would be encoded and compared as part of the certificate.
    cert.resize(static_cast<size_t>(certLen));

    const Bytes content = Random(300, 8);
    u8 sig[64];
    u32 sigLen = sizeof(sig);
    ASSERT_EQ(QvAsymSignMsg(&sm2, QV_HASH_SM3, content.data(), 300, sig, &sigLen), 0u);
    const Bytes s(sig, sig + sigLen);
    const Bytes der = Encode(QV_ASYM_SM2, QV_HASH_SM3, &content, cert, &s);
    // The SM2 content types name the message and its content.
    int type = 0;
    // The type query does not accept the SM2 content type and reports invalid data, although the
    // signed-data decoder reads the same message below.
    EXPECT_EQ(QvP7GetDataType(der.data(), static_cast<int>(der.size()), &type), QV_ERR_INVALID_DATA);
    const std::string hex = ToHex(der);
    // The searched text is the complete DER element: 06 is the OID tag, 0A the length of ten
    // bytes, 2A stands for 1.2 (1 * 40 + 2), 811C for 156 (1 * 128 + 28) and CF55 for 10197 (79 *
    // 128 + 85).
    EXPECT_NE(hex.find("060A2A811CCF550601040202"), std::string::npos);  // 1.2.156.10197.6.1.4.2.2
    EXPECT_NE(hex.find("060A2A811CCF550601040201"), std::string::npos);  // 1.2.156.10197.6.1.4.2.1
    EXPECT_NE(hex.find("06092A811CCF5501822D01"), std::string::npos);    // 1.2.156.10197.1.301.1
    const Decoded d = Decode(der);
    ASSERT_EQ(d.rc, 0u);
    EXPECT_EQ(d.keyType, 2u);
    EXPECT_EQ(d.hashId, QV_HASH_SM3);
    EXPECT_EQ(d.content, content);
    EXPECT_EQ(d.sig, s);
    EXPECT_EQ(QvAsymVerifySignatureMsg(&sm2, 1, QV_HASH_SM3, content.data(), 300, d.sig.data(), 64), 0u);

    // No signature: empty digestAlgorithms and signerInfos; read back as a
    // certificate bag with key type 0.
    const Bytes bag = Encode(QV_ASYM_SM2, QV_HASH_SHA256, nullptr, cert, nullptr);
    // 3100 is the empty SET. 300B is a sequence of 11 bytes, exactly filled by an OID of nine
    // bytes with its two header bytes, so the contentInfo has a type but no content. The SM2 types
    // above take ten bytes, so the bag does not use them.
    EXPECT_NE(ToHex(bag).find("3100300B0609"), std::string::npos);  // empty SET, then the contentInfo
    // The last two bytes of the message are the empty signerInfos.
    EXPECT_EQ(ToHex(bag).substr(ToHex(bag).size() - 4), "3100");
    const Decoded b = Decode(bag);
    ASSERT_EQ(b.rc, 0u);
    EXPECT_EQ(b.keyType, 0u);
    EXPECT_EQ(b.hashId, 0u);
    EXPECT_TRUE(b.sig.empty());
    EXPECT_TRUE(b.content.empty());
    EXPECT_EQ(b.certs, cert);
    // OpenSSL reads our certificate bag too.
    WriteFile(F("bag.p7"), bag);
    EXPECT_TRUE(Shell("openssl pkcs7 -inform DER -in " + F("bag.p7") + " -print_certs -out /dev/null"));
}

// Checks refusals in the encoder first, then feeds damaged and unsuitable messages to the decoder.
TEST_F(SignedData, BadArgumentsAndDamagedMessages)
{
    const Bytes cert = ReadFile(F("rsa.der"));
    const Bytes content = Random(40, 2);
    const Bytes sig = Random(256, 3);
    void* out = nullptr;
    int outLen = 0;
    // Not a certificate, a length beyond the buffer, a key type without a table row.
    Bytes notCert = cert;
    // A certificate is a SEQUENCE, tag 0x30; 0x31 turns the outer tag into a SET and leaves
    // everything else intact.
    notCert[0] = 0x31;
    EXPECT_EQ(QvP7EncodeSignedData(1, QV_HASH_SHA256, content.data(), 40, notCert.data(),
                                   static_cast<int>(cert.size()), sig.data(), 256, &out, &outLen),
              QV_ERR_INVALID_PARAM);
    // The certificate's own header now promises one byte more than the length passed in.
    EXPECT_NE(QvP7EncodeSignedData(1, QV_HASH_SHA256, content.data(), 40, cert.data(),
                                   static_cast<int>(cert.size()) - 1, sig.data(), 256, &out, &outLen),
              0u);
    // The name lookup falls back to the hash's OID for unknown key types, but the encoder must
    // still refuse such a type.
    EXPECT_EQ(QvP7EncodeSignedData(9, QV_HASH_SHA256, content.data(), 40, cert.data(), static_cast<int>(cert.size()),
                                   sig.data(), 256, &out, &outLen),
              QV_ERR_INVALID_PARAM);
    // Only 256 bytes stand behind the pointer, so the call has to be refused on the length alone,
    // before the signature is read.
    EXPECT_EQ(QvP7EncodeSignedData(1, QV_HASH_SHA256, content.data(), 40, cert.data(), static_cast<int>(cert.size()),
                                   sig.data(), 600, &out, &outLen),
              QV_ERR_INVALID_PARAM);
    // None of the four refusals may hand out a buffer, so there is nothing to free at this point.
    EXPECT_EQ(out, nullptr);

    // Every truncation and many flipped bytes: a code, never a crash.
    const Bytes whole = Encode(1, QV_HASH_SHA256, &content, cert, &sig);
    ASSERT_EQ(Decode(whole).rc, 0u);
    // Samples prefixes of 1, 38, 75 and so on bytes. Each is shorter than the outer length
    // promises, so success would be an error.
    for (size_t cut = 1; cut < whole.size(); cut += 37) {
        Bytes b(whole.begin(), whole.begin() + static_cast<long>(cut));
        EXPECT_NE(Decode(b).rc, 0u) << cut;
    }
    for (size_t at = 0; at < whole.size(); at += 13) {
        Bytes b = whole;
        // Flips two bits, turning for example the first byte 0x30 into 0x11. The result is ignored
        // on purpose: a change inside the content or the signature leaves a well-formed message
        // that may decode.
        b[at] ^= 0x21;
        (void)Decode(b);
    }
    // A data ContentInfo is not signed-data.
    void* data = nullptr;
    int dataLen = 0;
    ASSERT_EQ(QvP7EncodeData(content.data(), 40, &data, &dataLen), 0u);
    EXPECT_EQ(Decode(Bytes(static_cast<u8*>(data), static_cast<u8*>(data) + dataLen)).rc, QV_ERR_INVALID_PARAM);
    QvMemFree(&data);
    // Null buffers are allowed as a length query, but the length pointers are not optional: here
    // only the one for the content is missing. The other two may share l because their values are
    // not looked at.
    u32 l = 0;
    int n = 0;
    u32 t = 0, h = 0;
    EXPECT_EQ(QvP7DecodeSignedData(whole.data(), static_cast<int>(whole.size()), nullptr, nullptr, nullptr, &l, &n,
                                   &t, &h, nullptr, &l),
              QV_ERR_INVALID_PARAM);
}

}  // namespace
