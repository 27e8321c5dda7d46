// Certificate parsing against `openssl x509`: certificates made by
// `openssl req -x509` with RSA-2048, every named curve and SM2 give the same
// serial, subject, issuer, validity and key usage that openssl prints, and
// verify with their own key.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string>

#include "QvCert.h"
#include "QvCommon.h"
#include "QvCommonLib.h"
#include "QvDer.h"
#include "der_test_util.h"

using dertest::Bytes;
using dertest::Hex;
using dertest::TempDir;
using dertest::ToHex;

namespace {

// Brackets each Cert test with library init and release, so a test must finish its parsing and
// signature checks before TearDown. The CertFields test at the end does not use this fixture, so
// the field parsers there run without an init from it.
class Cert : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QvCommonLibInit(), QV_OK); }
    void TearDown() override { QvCommonLibRelease(); }
};

// Turns the text printed by openssl into a map from field name to value. Key usage takes two
// lines, a heading and then an indented value, so the usage flag carries the state from one line
// to the next.
std::map<std::string, std::string> OpensslFields(const std::string& certPath)
{
    std::string out;
    // The name options join RDNs with a comma and the values inside one RDN with a plus, escape as
    // RFC 2253 does, and leave non-ASCII bytes unescaped. The result can then be compared with the
    // library's text character by character.
    TempDir::Run("openssl x509 -inform DER -in '" + certPath +
                     "' -noout -serial -subject -issuer -dates -ext keyUsage"
                     " -nameopt sep_comma_plus,esc_2253,utf8,-esc_msb",
                 &out);
    std::map<std::string, std::string> f;
    std::istringstream in(out);
    std::string line;
    bool usage = false;
    while (std::getline(in, line)) {
        if (usage) {
            f["keyUsage"] = line.substr(line.find_first_not_of(' '));
            usage = false;
        } else if (line.rfind("X509v3 Key Usage", 0) == 0) {
            usage = true;
        } else if (line.find('=') != std::string::npos) {
            // Splits at the first equals sign, because names hold more of them: "subject=C=CN,S=x"
            // gives the key "subject" and the value "C=CN,S=x".
            f[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        }
    }
    return f;
}

// openssl's attribute names as this library shows them.
std::string AsOurNames(std::string dn)
{
    for (auto [from, to] : {std::pair<std::string, std::string>{"ST=", "S="}, {"emailAddress=", "E="}}) {
        // A match counts just at the start of the name or after a separator, so the "ST=" inside
        // "O=TEST=1" stays as it is. The search goes on behind the shorter replacement text.
        for (size_t at = 0; (at = dn.find(from, at)) != std::string::npos; at += to.size())
            if (at == 0 || dn[at - 1] == ',' || dn[at - 1] == '+') dn.replace(at, from.size(), to);
    }
    return dn;
}

// The table order is the bit order: the index of a name is its bit number. "Digital Signature, Key
// Encipherment, Certificate Sign" sets bits 0, 2 and 5, which is 1 + 4 + 32 = 0x25.
u32 UsageBits(const std::string& text)
{
    static const char* names[] = {"Digital Signature", "Non Repudiation", "Key Encipherment", "Data Encipherment",
                                  "Key Agreement",     "Certificate Sign", "CRL Sign",        "Encipher Only",
                                  "Decipher Only"};
    u32 bits = 0;
    for (u32 i = 0; i < 9; ++i)
        if (text.find(names[i]) != std::string::npos) bits |= 1u << i;
    return bits;
}

// "Dec 14 05:54:54 2026 GMT" as local YYYYMMDDHHMMSS.
std::string LocalDigits(const std::string& gmt)
{
    struct tm tm {};
    if (!strptime(gmt.c_str(), "%b %d %H:%M:%S %Y GMT", &tm)) return "bad";
    // timegm reads the fields as UTC whatever zone the process runs in, and localtime_r then moves
    // them to the local zone. In a UTC+8 zone 05:54:54 GMT becomes 13:54:54, so the expected text
    // follows the machine's zone.
    time_t t = timegm(&tm);
    struct tm lt {};
    localtime_r(&t, &lt);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &lt);
    return buf;
}

// Calls the parser twice: a null buffer asks for the length, the second call fills the string. The
// length counts the closing zero, which the resize drops. A failure returns "error", a text that
// matches none of the names expected here.
std::string Dn(const u8* p, u32 n)
{
    u32 len = 0;
    if (QvCertParseDn(p, static_cast<int>(n), nullptr, &len) != QV_OK) return "error";
    std::string s(len, '\0');
    if (QvCertParseDn(p, static_cast<int>(n), &s[0], &len) != QV_OK) return "error";
    s.resize(len - 1);
    return s;
}

// Rebuilds an element with new content (fixing its header).
Bytes Wrap(u8 tag, const Bytes& content)
{
    Bytes out = {tag};
    // Five bytes hold the longest length field of a 32-bit size: one byte for the count and four
    // for the value. DER writes 200, for example, as 81 C8.
    u8 len[5];
    const u32 n = QvBerEncodeLen(static_cast<u32>(content.size()), len);
    out.insert(out.end(), len, len + n);
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The elements inside a constructed element.
std::vector<Bytes> Elements(const Bytes& der)
{
    std::vector<Bytes> v;
    u32 c = 0, h = 0;
    // c receives the content length and h the header length, so the children start h bytes into
    // the input.
    QvDerGetTagAndLen(der.data(), der.size(), nullptr, &c, &h);
    const u8* p = der.data() + h;
    u32 remain = c;
    while (remain) {
        u32 ec = 0, eh = 0;
        if (QvDerGetTagAndLen(p, remain, nullptr, &ec, &eh) != QV_OK) break;
        // The copy includes the child's own header, so Join and Wrap can put the pieces back
        // together unchanged.
        v.emplace_back(p, p + eh + ec);
        p += eh + ec;
        // remain is unsigned, so the loop relies on the header call to refuse an element that
        // reaches past the remaining bytes; otherwise the subtraction would wrap.
        remain -= eh + ec;
    }
    return v;
}

Bytes Join(const std::vector<Bytes>& parts)
{
    Bytes out;
    for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace

TEST_F(Cert, EveryKeyTypeMatchesOpenssl)
{
    TempDir dir;
    // The comma in the organisation must come out escaped, and ST and emailAddress are the two
    // attributes whose names AsOurNames has to translate.
    const std::string subject = "/C=CN/ST=Hubei/L=Wuhan/O=Quorv, Inc./OU=R&D/CN=Zhang San/emailAddress=z@q.cn";
    for (const dertest::CertCase& c : dertest::CertCases()) {
        SCOPED_TRACE(c.name);
        Bytes der = dertest::MakeCert(dir, c, subject);
        ASSERT_FALSE(der.empty());
        auto want = OpensslFields(dir / (c.name + ".der"));

        BlkCertInfoTag info;
        memset(&info, 0, sizeof(info));
        // Depth 2 is needed for the checks below, which read both the extensions and the
        // signature. At depth 0 neither is filled in.
        info.depth = 2;
        ASSERT_EQ(QvCertParse(der.data(), static_cast<int>(der.size()), nullptr, 1, &info), QV_OK);

        u8 sn[64];
        u32 snLen = sizeof(sn);
        ASSERT_EQ(QvCertParseSn(info.serial, static_cast<int>(info.serialLen), sn, &snLen), QV_OK);
        std::string serial = ToHex(sn, snLen);
        // A DER integer whose top bit is set carries a leading 00 byte. QvCertParseSn keeps it and
        // openssl does not print it, so "0080" is cut to "80" before comparing.
        if (serial.size() > 2 && serial.substr(0, 2) == "00") serial = serial.substr(2);
        EXPECT_EQ(serial, want["serial"]);

        EXPECT_EQ(Dn(info.subject, info.subjectLen), AsOurNames(want["subject"]));
        EXPECT_EQ(Dn(info.issuer, info.issuerLen), AsOurNames(want["issuer"]));
        // The fixed text checks the result without going through openssl or AsOurNames.
        EXPECT_EQ(Dn(info.subject, info.subjectLen),
                  "C=CN,S=Hubei,L=Wuhan,O=Quorv\\, Inc.,OU=R&D,CN=Zhang San,E=z@q.cn");

        // Fourteen digits and the closing zero fill these 15 bytes exactly, which is why the
        // buffers can be read as C strings below.
        char nb[15], na[15];
        u32 nbLen = sizeof(nb), naLen = sizeof(na);
        ASSERT_EQ(QvCertParseValidity(info.validity, static_cast<int>(info.validityLen), nb, &nbLen, na, &naLen),
                  QV_OK);
        EXPECT_EQ(std::string(nb), LocalDigits(want["notBefore"]));
        EXPECT_EQ(std::string(na), LocalDigits(want["notAfter"]));

        ASSERT_NE(info.extensions, nullptr);
        u32 bits = 0;
        ASSERT_EQ(QvCertParseKeyUsage(info.extensions, static_cast<int>(info.extensionsLen), &bits), QV_OK);
        EXPECT_EQ(bits, UsageBits(want["keyUsage"]));
        EXPECT_EQ(bits, 0x25u);

        // The certificate verifies with its own key; a changed byte does not.
        const BlkAsymKeyTag self = info.publicKey;
        BlkCertInfoTag again;
        memset(&again, 0, sizeof(again));
        again.depth = 2;
        EXPECT_EQ(QvCertParse(der.data(), static_cast<int>(der.size()), &self, 1, &again), QV_OK);
        // Kept before the structure is cleared for the forged run. Given the issuer key, the
        // parser reports that key's exact type here, while the first parse without a key knew just
        // the general ECC type.
        const u32 verifiedSigType = again.sigKeyType;
        Bytes forged = der;
        // Turns the pointer into an offset and flips the low bit of the last subject byte, so the
        // "n" of "q.cn" becomes "o". Tags and lengths stay intact, so parsing gets as far as the
        // signature check instead of stopping with QV_ERR_INVALID_DATA.
        forged[info.subject - der.data() + info.subjectLen - 1] ^= 0x01;
        // Clearing also sets the depth to 0, so this run shows that the signature is checked even
        // when it is not handed out.
        memset(&again, 0, sizeof(again));
        EXPECT_EQ(QvCertParse(forged.data(), static_cast<int>(forged.size()), &self, 1, &again),
                  QV_ERR_SIGNATURE);

        if (c.name == "rsa2048") {
            EXPECT_EQ(info.publicKey.keyType, QV_ASYM_RSA);
            EXPECT_EQ(info.publicKey.keyLen, 256u);
            EXPECT_EQ(info.sigKeyType, QV_ASYM_RSA);
            EXPECT_EQ(info.sigHashId, 0x80000003u);
            EXPECT_EQ(info.signatureLen, 256u);
        } else if (c.name == "sm2") {
            EXPECT_EQ(info.publicKey.keyType, QV_ASYM_SM2);
            EXPECT_EQ(info.sigKeyType, QV_ASYM_SM2);
            EXPECT_EQ(info.sigHashId, 0x80000006u);
            EXPECT_EQ(info.signatureLen, 64u);
        } else {
            // The public key names its curve, but the signature algorithm does not, so sigKeyType
            // stays at the general ECC value until an issuer key is supplied.
            EXPECT_TRUE(info.publicKey.keyType & QV_ASYM_CURVE_FLAG);
            EXPECT_EQ(info.sigKeyType, QV_ASYM_ECC);
            EXPECT_EQ(info.sigHashId, 0x80000003u);
            EXPECT_EQ(verifiedSigType, info.publicKey.keyType);
        }

        u8 type[4];
        u32 typeLen = 0;
        // A null buffer asks for the size, and the next call fetches the value. Parameter 2 is the
        // signature key type as a native 4-byte integer, and parameter 1 further down is the
        // notAfter text.
        ASSERT_EQ(QvCertGetParam(der.data(), 2, nullptr, &typeLen), QV_OK);
        EXPECT_EQ(typeLen, 4u);
        ASSERT_EQ(QvCertGetParam(der.data(), 2, type, &typeLen), QV_OK);
        u32 t;
        memcpy(&t, type, 4);
        EXPECT_EQ(t, info.sigKeyType);
        u8 text[15];
        u32 textLen = sizeof(text);
        ASSERT_EQ(QvCertGetParam(der.data(), 1, text, &textLen), QV_OK);
        EXPECT_STREQ(reinterpret_cast<char*>(text), na);
        EXPECT_EQ(QvCertGetParam(der.data(), 3, text, &textLen), QV_ERR_INVALID_PARAM);
    }
}

TEST_F(Cert, NamesWithMultiValuedRdnsAndEscapes)
{
    TempDir dir;
    dertest::CertCase c{"multi", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1", "-sha256 -multivalue-rdn"};
    // The plus puts CN and OU into one RDN. The comma inside the CN value and the leading space of
    // L both need a backslash in the output. The attributes used have the same names in openssl
    // and here, so AsOurNames is not needed.
    Bytes der = dertest::MakeCert(dir, c, "/O=Quorv/CN=a\\, b+OU=Unit/L= lead");
    ASSERT_FALSE(der.empty());
    auto want = OpensslFields(dir / "multi.der");
    BlkCertInfoTag info;
    memset(&info, 0, sizeof(info));
    ASSERT_EQ(QvCertParse(der.data(), static_cast<int>(der.size()), nullptr, 1, &info), QV_OK);
    EXPECT_EQ(Dn(info.subject, info.subjectLen), want["subject"]);
    EXPECT_EQ(Dn(info.subject, info.subjectLen), "O=Quorv,CN=a\\, b+OU=Unit,L=\\ lead");
}

TEST_F(Cert, VersionOneAndUniqueIds)
{
    TempDir dir;
    const std::string key = dir / "v1.key", csr = dir / "v1.csr", out = dir / "v1.der";
    ASSERT_EQ(TempDir::Run("openssl req -new -newkey rsa:1024 -nodes -keyout '" + key + "' -subj '/CN=V1' -out '" +
                           csr + "'"),
              0);
    ASSERT_EQ(TempDir::Run("openssl x509 -req -in '" + csr + "' -signkey '" + key + "' -days 10 -outform DER -out '" +
                           out + "'"),
              0);
    Bytes v1 = dertest::ReadFile(out);
    BlkCertInfoTag info;
    memset(&info, 0, sizeof(info));
    info.depth = 2;
    ASSERT_EQ(QvCertParse(v1.data(), static_cast<int>(v1.size()), nullptr, 1, &info), QV_OK);
    EXPECT_EQ(Dn(info.subject, info.subjectLen), "CN=V1");
    EXPECT_EQ(info.extensions, nullptr);
    const BlkAsymKeyTag self = info.publicKey;
    // The issuer key has to be a separate copy, because info is the output of this same call.
    EXPECT_EQ(QvCertParse(v1.data(), static_cast<int>(v1.size()), &self, 1, &info), QV_OK);

    // issuerUniqueID and subjectUniqueID before the extensions.
    Bytes v3 = dertest::MakeCert(dir, dertest::CertCases()[1], "/CN=Ids");
    std::vector<Bytes> top = Elements(v3);
    ASSERT_EQ(top.size(), 3u);
    std::vector<Bytes> tbs = Elements(top[0]);
    ASSERT_EQ(tbs.back()[0], 0xA3);
    // Both ids go in just before the last element, which keeps the order [1], [2], [3]. This one
    // is a primitive bit string with no unused bits and one data byte, 55; the next uses the
    // constructed form, with an octet string inside.
    tbs.insert(tbs.end() - 1, Hex("81020055"));
    tbs.insert(tbs.end() - 1, Hex("A2030401AA"));
    // Wrap recomputes both outer lengths after the insertion. The old signature no longer covers
    // these bytes, so the certificate is parsed without an issuer key.
    Bytes cert = Wrap(0x30, Join({Wrap(0x30, Join(tbs)), top[1], top[2]}));
    memset(&info, 0, sizeof(info));
    info.depth = 1;
    ASSERT_EQ(QvCertParse(cert.data(), static_cast<int>(cert.size()), nullptr, 1, &info), QV_OK);
    ASSERT_NE(info.extensions, nullptr);
    // The pointer starts at the A3 header, not behind it, and QvCertParseKeyUsage expects it that
    // way.
    EXPECT_EQ(info.extensions[0], 0xA3);
    u32 bits = 0;
    EXPECT_EQ(QvCertParseKeyUsage(info.extensions, static_cast<int>(info.extensionsLen), &bits), QV_OK);
    EXPECT_EQ(bits, 0x25u);

    // Depth 0 leaves the extensions out.
    memset(&info, 0, sizeof(info));
    ASSERT_EQ(QvCertParse(cert.data(), static_cast<int>(cert.size()), nullptr, 1, &info), QV_OK);
    EXPECT_EQ(info.extensions, nullptr);
    EXPECT_EQ(info.signatureLen, 0u);
}

TEST_F(Cert, ShapesThatAreRefused)
{
    TempDir dir;
    Bytes der = dertest::MakeCert(dir, dertest::CertCases()[0], "/CN=Shapes");
    std::vector<Bytes> top = Elements(der);
    BlkCertInfoTag info;
    // Clears info before each shape so nothing carries over, and passes no issuer key, so a
    // refusal comes from the structure and not from a failed signature check.
    auto parse = [&](const Bytes& b) {
        memset(&info, 0, sizeof(info));
        info.depth = 2;
        return QvCertParse(b.data(), static_cast<int>(b.size()), nullptr, 1, &info);
    };
    // A signature algorithm that names only a hash needs the issuer key.
    Bytes sha256 = Hex("300D 0609608648016503040201 0500");
    EXPECT_EQ(parse(Wrap(0x30, Join({top[0], sha256, top[2]}))), QV_ERR_INVALID_DATA);
    EXPECT_EQ(parse(Wrap(0x30, Join({top[0], top[1]}))), QV_ERR_INVALID_DATA);
    EXPECT_EQ(parse(Wrap(0x31, Join(top))), QV_ERR_INVALID_DATA);
    std::vector<Bytes> tbs = Elements(top[0]);
    std::vector<Bytes> noSerial = tbs;
    // Index 0 is the explicit version, so the serial is at index 1.
    noSerial.erase(noSerial.begin() + 1);
    EXPECT_EQ(parse(Wrap(0x30, Join({Wrap(0x30, Join(noSerial)), top[1], top[2]}))), QV_ERR_INVALID_DATA);
    // The first six elements are version, serial, signature algorithm, issuer, validity and
    // subject; the public key would be the seventh.
    std::vector<Bytes> noKey(tbs.begin(), tbs.begin() + 6);
    EXPECT_EQ(parse(Wrap(0x30, Join({Wrap(0x30, Join(noKey)), top[1], top[2]}))), QV_ERR_INVALID_DATA);
    Bytes longer = der;
    longer.push_back(0);
    EXPECT_EQ(parse(longer), QV_ERR_INVALID_DATA);
    EXPECT_EQ(parse(Bytes()), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvCertParse(der.data(), -1, nullptr, 1, &info), QV_ERR_INVALID_PARAM);
    // The untouched certificate still parses, which ties the refusals above to the edits.
    EXPECT_EQ(parse(der), QV_OK);
}

TEST(CertFields, SerialKeyUsageAndTimes)
{
    Bytes sn = Hex("02020080");
    u8 out[4];
    u32 len = sizeof(out);
    ASSERT_EQ(QvCertParseSn(sn.data(), 4, out, &len), QV_OK);
    EXPECT_EQ(ToHex(out, len), "0080");
    // A short buffer is refused, and the length is set to the 2 bytes needed, so a caller can
    // retry.
    len = 1;
    EXPECT_EQ(QvCertParseSn(sn.data(), 4, out, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(QvCertParseSn(Hex("0400").data(), 2, out, &len), QV_ERR_INVALID_DATA);
    EXPECT_EQ(QvCertParseSn(Hex("0200").data(), 2, out, &len), QV_ERR_INVALID_DATA);

    // The bit string 03 02 06 C0 has six unused bits, and C0 starts with two set bits. Key usage
    // counts from the top bit, so these are bits 0 and 1, giving 3.
    Bytes ext = Hex("A312 3010 300E 0603551D0F 0101FF 0404 030206C0");
    u32 bits = 0;
    EXPECT_EQ(QvCertParseKeyUsage(ext.data(), static_cast<int>(ext.size()), &bits), QV_OK);
    EXPECT_EQ(bits, 3u);
    // Extensions without a key usage give QV_OK and leave the output alone, so a caller must set a
    // start value of its own; the 7 shows that it survives.
    bits = 7;
    EXPECT_EQ(QvCertParseKeyUsage(Hex("A300").data(), 2, &bits), QV_OK);
    EXPECT_EQ(bits, 7u);

    auto local = [](int y, int mo, int d, int h, int mi, int s) {
        struct tm tm {};
        tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
        time_t t = timegm(&tm);
        struct tm lt {};
        localtime_r(&t, &lt);
        char buf[32];
        strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &lt);
        return std::string(buf);
    };
    // Two-digit years turn at 50: 49 means 2049 and 50 means 1950. Seconds may be left out of a
    // UTCTime and count as 00. Fractions, an odd digit count, letters, zone offsets, other tags
    // and empty text are refused.
    struct Case {
        u16 tag;
        const char* text;
        QvErrorCode rc;
        std::string want;
    } cases[] = {
        {QV_TAG_UTCTIME, "491231235959Z", QV_OK, local(2049, 12, 31, 23, 59, 59)},
        {QV_TAG_UTCTIME, "500101000000Z", QV_OK, local(1950, 1, 1, 0, 0, 0)},
        {QV_TAG_UTCTIME, "2601021530Z", QV_OK, local(2026, 1, 2, 15, 30, 0)},
        {QV_TAG_GENTIME, "20500101120000Z", QV_OK, local(2050, 1, 1, 12, 0, 0)},
        {QV_TAG_GENTIME, "20500101120000.5Z", QV_ERR_INVALID_DATA, ""},
        {QV_TAG_UTCTIME, "26010215300Z", QV_ERR_INVALID_DATA, ""},
        {QV_TAG_UTCTIME, "2601021530a0Z", QV_ERR_INVALID_DATA, ""},
        {QV_TAG_UTCTIME, "260102153000+0800", QV_ERR_INVALID_DATA, ""},
        {QV_TAG_PRINTABLE, "260102153000Z", QV_ERR_INVALID_DATA, ""},
        {QV_TAG_UTCTIME, "", QV_ERR_INVALID_DATA, ""},
    };
    for (const Case& c : cases) {
        BlkBerTreeTag* n = nullptr;
        ASSERT_EQ(QvDerTreeNew(c.tag, c.text, static_cast<u32>(strlen(c.text)), &n), QV_OK);
        char text[15];
        u32 tlen = 0;
        // The length query already validates the text, so a bad time fails here without a buffer.
        EXPECT_EQ(X509ParseTime(n, nullptr, &tlen), c.rc) << c.text;
        if (c.rc == QV_OK) {
            EXPECT_EQ(tlen, 15u);
            ASSERT_EQ(X509ParseTime(n, text, &tlen), QV_OK);
            EXPECT_EQ(std::string(text), c.want) << c.text;
        }
        QvBerTreeFree(n);
    }
}
