// Certificates we build, checked by `openssl verify` against the issuer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QvAsymKey.h"
#include "QvCert.h"
#include "QvCertBuild.h"
#include "QvDer.h"
#include "QvEcc.h"
#include "QvErrors.h"
#include "QvP12.h"
#include "asym_test_util.h"

using namespace asymtest;

namespace {

// Sizes the DER with a null buffer, then fills one of exactly that length; the tree is freed once
// its bytes are copied out. The check is an EXPECT because gtest's ASSERT macros need a function
// returning void.
Bytes Name(const char* text)
{
    BlkBerTreeTag* n = nullptr;
    EXPECT_EQ(QvDerTreeNewSubjectSequence(text, static_cast<u32>(strlen(text)), &n), 0u);
    u32 len = 0;
    QvBerTreeFlat(n, nullptr, &len);
    Bytes b(len);
    QvBerTreeFlat(n, b.data(), &len);
    QvBerTreeFree(n);
    return b;
}

TEST(CertConstruct, OpensslVerifiesAgainstTheIssuer)
{
    TempDir dir;
    // The issuing CA comes from OpenSSL (a CA certificate with keyCertSign);
    // its key reaches us through a .pfx.
    ASSERT_TRUE(Shell("openssl req -x509 -newkey rsa:1024 -nodes -keyout " + dir.File("ca.key") + " -out " +
                      dir.File("ca.pem") + " -subj /CN=TestCA/O=Quorv -days 30"));
    ASSERT_TRUE(Shell("openssl pkcs12 -export -inkey " + dir.File("ca.key") + " -in " + dir.File("ca.pem") +
                      " -out " + dir.File("ca.p12") + " -passout pass:ca"));
    BlkAsymKeyTag ca, user;
    // Only user is cleared: its fields are set by hand below, while ca is filled by QvPfxParse.
    memset(&user, 0, sizeof(user));
    Bytes caCert(4096);
    u32 caLen = 4096;
    ASSERT_EQ(QvPfxParse(dir.File("ca.p12").c_str(), "ca", &ca, caCert.data(), &caLen), 0u);
    // caLen went in as the capacity, 4096, and came back as the certificate's length, so the
    // unused tail is dropped before parsing.
    caCert.resize(caLen);
    BlkCertInfoTag caInfo;
    memset(&caInfo, 0, sizeof(caInfo));
    ASSERT_EQ(QvCertParse(caCert.data(), static_cast<int>(caLen), nullptr, 0, &caInfo), 0u);
    // The issuer name is taken from the CA certificate itself, because openssl verify looks up the
    // issuer by matching this name against the CA's subject.
    const Bytes caName(caInfo.subject, caInfo.subject + caInfo.subjectLen);
    user.keyType = QV_ASYM_RSA;
    // keyLen counts bytes: 128 stands for a 1024-bit modulus, as 32 does for the 256-bit SM2 keys
    // further down.
    user.keyLen = 128;
    ASSERT_EQ(QvAsymGenKeyPair(&user), 0u);
    const Bytes userName = Name("CN=user,O=Quorv");
    Bytes first(4096), second(4096);
    int l1 = 4096, l2 = 4096;
    // Both calls get identical inputs, so a difference between first and second has to come from
    // the builder. The serial comparison below relies on that.
    ASSERT_EQ(CertConstruct(&ca, caName.data(), static_cast<int>(caName.size()), &user, userName.data(),
                            static_cast<int>(userName.size()), 2, first.data(), &l1),
              0u);
    ASSERT_EQ(CertConstruct(&ca, caName.data(), static_cast<int>(caName.size()), &user, userName.data(),
                            static_cast<int>(userName.size()), 2, second.data(), &l2),
              0u);
    first.resize(static_cast<size_t>(l1));
    second.resize(static_cast<size_t>(l2));
    WriteFile(dir.File("user.der"), first);
    // The conversion already shows that openssl can read the structure, so a failure in the next
    // step points at the name, signature or dates.
    ASSERT_TRUE(Shell("openssl x509 -inform DER -in " + dir.File("user.der") + " -out " + dir.File("user.pem")));
    EXPECT_TRUE(Shell("openssl verify -CAfile " + dir.File("ca.pem") + " " + dir.File("user.pem")));
    // Our own parser checks the signature too; serials differ for one subject.
    BlkCertInfoTag a, b;
    memset(&a, 0, sizeof(a));
    memset(&b, 0, sizeof(b));
    // depth is set after the memset, which would clear it, and before the parse that receives the
    // structure.
    a.depth = b.depth = 2;
    // This time the CA key is passed with a count of 1; the parse of the CA certificate above
    // passed no key and only collected its fields.
    ASSERT_EQ(QvCertParse(first.data(), l1, &ca, 1, &a), 0u);
    ASSERT_EQ(QvCertParse(second.data(), l2, &ca, 1, &b), 0u);
    EXPECT_NE(ToHex(a.serial, a.serialLen), ToHex(b.serial, b.serialLen));
    u32 bits = 0;
    ASSERT_EQ(QvCertParseKeyUsage(a.extensions, static_cast<int>(a.extensionsLen), &bits), 0u);
    // The first bit of the KeyUsage string is the lowest bit here, so digitalSignature (1) plus
    // nonRepudiation (2) gives 3.
    EXPECT_EQ(bits, 3u);
    // A short buffer is refused with the size.
    int small = 10;
    EXPECT_EQ(CertConstruct(&ca, caName.data(), static_cast<int>(caName.size()), &user, userName.data(),
                            static_cast<int>(userName.size()), 2, first.data(), &small),
              QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_GT(small, 10);
    // A copy of the working CA key in which only keyType changes, to a value the builder has to
    // reject with a parameter error.
    BlkAsymKeyTag bad = ca;
    bad.keyType = 9;
    EXPECT_EQ(CertConstruct(&bad, caName.data(), 3, &user, userName.data(), 3, 0, nullptr, &small),
              QV_ERR_INVALID_PARAM);
}

TEST(CertConstruct, CurveAndSm2IssuersVerifyWithOpenssl)
{
    TempDir dir;
    // newkey is spliced into the openssl req command, and caType is the type the parsed private
    // key must report. vfy is appended straight after "openssl verify", so it brings its own
    // leading space. SM2 hashes the signer's ID into what it signs, so request and verification
    // must name the same one.
    struct {
        const char* name;
        const char* newkey;
        u32 caType;
        const char* vfy;  // SM2 signatures are made with the default user ID
    } cases[] = {
        {"ec", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1", QV_ASYM_PRIME256V1, ""},
        {"ec384", "-newkey ec -pkeyopt ec_paramgen_curve:secp384r1", QV_ASYM_SECP384R1, ""},
        {"sm2", "-newkey sm2 -sm3 -sigopt distid:1234567812345678", QV_ASYM_SM2, " -vfyopt distid:1234567812345678"},
    };
    // Both subject keys are generated once and reused by each issuer. Three issuers times two
    // subjects gives six leaves, so the issuer's algorithm also gets paired with a subject key of
    // a different kind.
    BlkAsymKeyTag subjects[2];
    memset(subjects, 0, sizeof(subjects));
    subjects[0].keyType = QV_ASYM_SM2;
    subjects[0].keyLen = 32;
    ASSERT_EQ(QvSm2GenKey(subjects[0].sm2.d, subjects[0].sm2.x, subjects[0].sm2.y), 0u);
    subjects[1].keyType = QV_ASYM_RSA;
    subjects[1].keyLen = 128;
    ASSERT_EQ(QvAsymGenKeyPair(&subjects[1]), 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ca = dir.File(c.name);
        ASSERT_TRUE(Shell(std::string("openssl req -x509 ") + c.newkey + " -nodes -keyout " + ca + ".key -out " + ca +
                          ".pem -subj /CN=" + c.name + "CA/O=Quorv -days 30"));
        // The key is exported as unencrypted PKCS#8 DER, the form that can be deflated into a tree
        // and handed to PKCS8_parse_prikey.
        ASSERT_TRUE(Shell("openssl pkcs8 -topk8 -nocrypt -in " + ca + ".key -outform DER -out " + ca + ".p8"));
        ASSERT_TRUE(Shell("openssl x509 -in " + ca + ".pem -outform DER -out " + ca + ".der"));
        const Bytes p8 = ReadFile(ca + ".p8");
        const Bytes caCert = ReadFile(ca + ".der");
        BlkBerTreeTag* pki = nullptr;
        ASSERT_EQ(QvBerTreeDeflat(p8.data(), static_cast<u32>(p8.size()), &pki), 0u);
        BlkAsymKeyTag caKey;
        // The result is kept and checked only after the tree is freed, since a failing ASSERT
        // returns from the test at once.
        const QvErrorCode rc = PKCS8_parse_prikey(pki, &caKey);
        QvBerTreeFree(pki);
        ASSERT_EQ(rc, 0u);
        ASSERT_EQ(caKey.keyType, c.caType);
        for (const BlkAsymKeyTag& subject : subjects) {
            const Bytes userName = Name("CN=leaf,O=Quorv,C=CN");
            Bytes cert(4096);
            int len = 4096;
            // Here the issuer is given as its whole certificate, where CertConstruct takes just
            // the issuer's name.
            ASSERT_EQ(QvCertConstructEx(&caKey, caCert.data(), static_cast<int>(caCert.size()), &subject,
                                        userName.data(), static_cast<int>(userName.size()), 1, cert.data(), &len),
                      0u);
            cert.resize(static_cast<size_t>(len));
            // The key type in the file name keeps the two leaves of one CA from overwriting each
            // other.
            const std::string leaf = ca + "-leaf" + std::to_string(subject.keyType);
            WriteFile(leaf + ".der", cert);
            ASSERT_TRUE(Shell("openssl x509 -inform DER -in " + leaf + ".der -out " + leaf + ".pem"));
            EXPECT_TRUE(Shell("openssl verify" + std::string(c.vfy) + " -CAfile " + ca + ".pem " + leaf + ".pem"));
            // A changed signature does not verify.
            Bytes tampered = cert;
            // A certificate ends with its signature, here a DER pair of integers, so the fifth
            // byte from the end lies inside the second integer. Flipping one bit changes that
            // number but no tag or length.
            tampered[tampered.size() - 5] ^= 0x10;
            WriteFile(leaf + "-bad.der", tampered);
            // If openssl already refuses to read the altered certificate there is nothing left to
            // verify, so the check runs only when the conversion succeeds.
            if (Shell("openssl x509 -inform DER -in " + leaf + "-bad.der -out " + leaf + "-bad.pem")) {
                EXPECT_FALSE(Shell("openssl verify" + std::string(c.vfy) + " -CAfile " + ca + ".pem " + leaf + "-bad.pem"));
            }
        }
    }
}

}  // namespace

namespace {

TEST(CertConstruct, ValidityIsThirtyYearsInTheRightTimeType)
{
    // One tag serves both dates, because they share a time type chosen by notAfter: 2021 would fit
    // UTCTime, yet it is written as GeneralizedTime when notAfter falls in 2051. The time is
    // passed in, so the results do not depend on the clock.
    struct {
        time_t now;
        const char* notBefore;
        const char* notAfter;
        u8 tag;
    } cases[] = {
        {1433160000, "150601120000Z", "450601120000Z", QV_TAG_UTCTIME},        // 2015-06-01 12:00
        {1614861296, "20210304123456Z", "20510304123456Z", QV_TAG_GENTIME},    // notAfter in 2051
        {1456741230, "160229102030Z", "460301102030Z", QV_TAG_UTCTIME},        // no February 29 in 2046
        {1582971630, "20200229102030Z", "20500301102030Z", QV_TAG_GENTIME},    // 2050 is GeneralizedTime
        {1330516800, "120229120000Z", "420301120000Z", QV_TAG_UTCTIME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notBefore);
        u32 len = 0;
        ASSERT_EQ(CertBuildValidity(c.now, nullptr, &len), 0u);
        Bytes der(len);
        ASSERT_EQ(CertBuildValidity(c.now, der.data(), &len), 0u);
        const std::string a(c.notBefore), b(c.notAfter);
        // The 4 covers two headers of tag and length. UTCTime gives 4+13+13 = 30 and
        // GeneralizedTime 4+15+15 = 34, both below 128, so one length byte is enough.
        Bytes want{QV_TAG_SEQUENCE, static_cast<u8>(4 + a.size() + b.size()), c.tag, static_cast<u8>(a.size())};
        want.insert(want.end(), a.begin(), a.end());
        want.push_back(c.tag);
        want.push_back(static_cast<u8>(b.size()));
        want.insert(want.end(), b.begin(), b.end());
        EXPECT_EQ(ToHex(der), ToHex(want));
    }
}

TEST(CertConstruct, StoredCaParameters)
{
    BlkAsymKeyTag ca;
    memset(&ca, 0, sizeof(ca));
    ca.keyType = QV_ASYM_SM2;
    ca.keyLen = 32;
    ASSERT_EQ(QvSm2GenKey(ca.sm2.d, ca.sm2.x, ca.sm2.y), 0u);
    // The CA parameters are held between calls, so they are released first; the next call must
    // then find none and report the wrong state.
    QvCaReleaseParam();
    int len = 4096;
    Bytes out(4096);
    EXPECT_EQ(QvCertConstruct(&ca, "CN=u", 0, 1, out.data(), &len), QV_ERR_WRONG_STATE);
    // This size is in bits, unlike ca.keyLen: 256 matches the 32-byte SM2 key, and 257 is refused.
    EXPECT_EQ(QvCaSetParam(&ca, "CN=SM2 CA", 257), QV_ERR_INVALID_PARAM);
    ASSERT_EQ(QvCaSetParam(&ca, "CN=SM2 CA", 256), 0u);
    // len is not reset after the refused call above, so that call must have left a usable capacity
    // in it.
    ASSERT_EQ(QvCertConstruct(&ca, "CN=u,O=Quorv", 0, 1, out.data(), &len), 0u);
    BlkCertInfoTag info;
    memset(&info, 0, sizeof(info));
    info.depth = 2;
    EXPECT_EQ(QvCertParse(out.data(), len, &ca, 1, &info), 0u);
    EXPECT_EQ(info.sigKeyType, 2u);
    // Released again so that later tests in the same process do not inherit this CA.
    QvCaReleaseParam();
}

}  // namespace
