// Node builders, object identifiers, the algorithm maps, KeyUsage, and X.509
// names in both directions; what the builders write is checked with
// `openssl asn1parse`.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "QvCommon.h"
#include "QvDer.h"
#include "der_test_util.h"

using dertest::Bytes;
using dertest::Hex;
using dertest::TempDir;
using dertest::ToHex;

namespace {

// Owns a parsed or built tree for the length of a scope. The destructor also runs when a failing
// ASSERT leaves the test early, and when a builder failed and root is still null.
struct Tree {
    BlkBerTreeTag* root = nullptr;
    ~Tree() { QvBerTreeFree(root); }
};

// Returns an empty vector on failure. That cannot be mistaken for a result, since even the
// smallest node encodes to two bytes, a tag and a length.
Bytes Flat(const BlkBerTreeTag* n)
{
    u32 len = 0;
    if (QvBerTreeFlat(n, nullptr, &len) != QV_OK) return {};
    Bytes b(len);
    if (QvBerTreeFlat(n, b.data(), &len) != QV_OK) return {};
    return b;
}

// Parses the DER, asks for the text's length, then fetches the text. Each step runs only while r
// is still QV_OK, so rc receives the first failure and the text comes back empty.
std::string DnText(const Bytes& der, QvErrorCode* rc = nullptr)
{
    Tree t;
    QvErrorCode r = QvBerTreeDeflat(der.data(), der.size(), &t.root);
    u32 len = 0;
    if (r == QV_OK) r = QvDerTreeGetDnFromSubject(t.root, nullptr, &len);
    std::string s(len, '\0');
    if (r == QV_OK) r = QvDerTreeGetDnFromSubject(t.root, &s[0], &len);
    if (rc) *rc = r;
    if (r != QV_OK) return "";
    // The reported length includes the terminating NUL: "CN=a" is reported as 5 and trimmed to 4.
    s.resize(len ? len - 1 : 0);
    return s;
}

// One RDN SET { SEQUENCE { OID, value } } as DER.
Bytes Rdn(const std::string& oidHex, u8 valueTag, const std::string& value)
{
    Bytes oid = Hex(oidHex);
    // Lengths are written as single bytes, which is valid DER only below 128, so values must stay
    // short. For 550403 with "Test" the pair takes 11 bytes, giving 30 0B around it and 31 0D
    // around that.
    Bytes atv = {0x06, static_cast<u8>(oid.size())};
    atv.insert(atv.end(), oid.begin(), oid.end());
    atv.push_back(valueTag);
    atv.push_back(static_cast<u8>(value.size()));
    atv.insert(atv.end(), value.begin(), value.end());
    // Header and content in one allocation: GCC 12 misreads an insert after a two-byte list.
    const auto wrap = [](u8 tag, const Bytes& content) {
        Bytes out(2 + content.size());
        out[0] = tag;
        out[1] = static_cast<u8>(content.size());
        std::copy(content.begin(), content.end(), out.begin() + 2);
        return out;
    };
    return wrap(0x31, wrap(0x30, atv));
}

// Joins ready-made RDNs in the given order under one SEQUENCE. The length goes through
// QvBerEncodeLen, so unlike a single Rdn the whole name may pass 127 bytes; five bytes hold the
// longest form, a count byte and four length bytes.
Bytes Name(const std::vector<Bytes>& rdns)
{
    Bytes body;
    for (const Bytes& r : rdns) body.insert(body.end(), r.begin(), r.end());
    Bytes out = {0x30};
    u8 len[5];
    const u32 n = QvBerEncodeLen(body.size(), len);
    out.insert(out.end(), len, len + n);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

TEST(DerBuild, IntegersAreMinimalAndNonNegative)
{
    // Leading zeros go, but one returns when the top bit would make the number negative: 000080
    // becomes 80, then 00 80. Zero and empty input still need one content byte, hence 020100.
    struct Case {
        const char* in;
        const char* der;
    } cases[] = {{"000080", "02020080"}, {"0000", "020100"}, {"", "020100"}, {"7F", "02017F"}, {"0100", "02020100"}};
    for (const Case& c : cases) {
        Bytes in = Hex(c.in);
        Tree t;
        // Empty input is passed as a null pointer with length 0, so the builder has to accept that
        // pair as zero.
        ASSERT_EQ(QvDerTreeNewBigInt(in.empty() ? nullptr : in.data(), in.size(), &t.root), QV_OK);
        EXPECT_EQ(ToHex(Flat(t.root)), c.der);
    }
    Tree t;
    ASSERT_EQ(QvDerTreeNewInteger(0xFFFFFFFF, &t.root), QV_OK);
    // Four FF bytes would read as -1, so a fifth byte, 00, goes in front.
    EXPECT_EQ(ToHex(Flat(t.root)), "020500FFFFFFFF");
}

TEST(DerOid, TextAndDerBothWays)
{
    u8 der[64];
    u32 len = 0;
    // len goes in as 0 and the call still succeeds, so it is purely an output here; the caller has
    // to provide enough room in der.
    ASSERT_EQ(QvDerOidStr2Hex("1.2.840.113549.1.1.1", der, &len), QV_OK);
    EXPECT_EQ(ToHex(der, len), "06092A864886F70D010101");
    char text[64];
    // This decoder takes the content alone, so the tag and the one-byte length are skipped.
    // QvDerOidHex2Str below takes the full encoding and reads the length from it.
    ASSERT_EQ(QvDerOidHexValue2Str(der + 2, len - 2, text, sizeof(text)), QV_OK);
    EXPECT_STREQ(text, "1.2.840.113549.1.1.1");
    ASSERT_EQ(QvDerOidHex2Str(der, text, sizeof(text)), QV_OK);
    EXPECT_STREQ(text, "1.2.840.113549.1.1.1");

    // Arcs above 39 under 2, and large arcs.
    ASSERT_EQ(QvDerOidStr2Hex("2.999.2147483647", der, &len), QV_OK);
    // The first two arcs share one number: 2*40+999 = 1079 = 8*128+55, written 88 37. The last arc
    // has 31 bits and needs five groups of seven, 87 FF FF FF 7F.
    EXPECT_EQ(ToHex(der, len), "0607883787FFFFFF7F");
    ASSERT_EQ(QvDerOidHexValue2Str(der + 2, len - 2, text, sizeof(text)), QV_OK);
    EXPECT_STREQ(text, "2.999.2147483647");

    const std::string longOid = "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.25";
    // Each arc in this text is valid, so its length alone must cause the refusal; the check keeps
    // the text above 63 characters if someone edits it.
    ASSERT_GT(longOid.size(), 63u);
    // Besides broken syntax, the list covers the arc limits: a first arc above 2, a second arc
    // above 39 under 0, and 2147483648, one more than the largest arc accepted above.
    for (const char* bad : {"1", "", "1..2", "1.2.", ".1.2", "1.2.x", "3.1", "0.40", "1.2.2147483648",
                            longOid.c_str()})
        EXPECT_EQ(QvDerOidStr2Hex(bad, der, &len), QV_ERR_INVALID_DATA) << bad;

    // Malformed content and text that would not fit are reported.
    Bytes cut = Hex("2A86");
    // The last byte, 86, has its continuation bit set but nothing follows it, so the arc is
    // unfinished.
    EXPECT_EQ(QvDerOidHexValue2Str(cut.data(), cut.size(), text, sizeof(text)), QV_ERR_INVALID_DATA);
    Bytes ok = Hex("2A864886F70D010101");
    EXPECT_EQ(QvDerOidHexValue2Str(ok.data(), ok.size(), text, 8), QV_ERR_BUFFER_TOO_SMALL);
    // Cut-off text is still terminated inside the buffer: seven characters plus the NUL fill the 8
    // bytes.
    EXPECT_EQ(strlen(text), 7u);

    char code[16];
    // Each byte becomes four characters, so two bytes return 8; the NUL is written but not
    // counted.
    EXPECT_EQ(QvHex2Code(Hex("06AB").data(), 2, code), 8u);
    EXPECT_STREQ(code, "\\x06\\xAB");
}

TEST(DerOid, AlgorithmMaps)
{
    // A zero marks the half an identifier says nothing about: a bare digest has no key type, and a
    // curve has no hash.
    struct Case {
        const char* oid;
        u32 keyType;
        u32 hashId;
    } cases[] = {
        {"1.2.840.10045.4.3.2", 3, 0x80000003}, {"1.2.840.113549.1.1.11", 1, 0x80000003},
        {"1.2.840.113549.2.5", 0, 0x80000001},  {"1.2.156.10197.1.501", 2, 0x80000006},
        {"1.3.132.0.32", 0x112, 0},             {"1.2.840.113549.1.1.4", 1, 0x80000001},
    };
    for (const Case& c : cases) {
        Tree t;
        ASSERT_EQ(QvDerTreeNewOid(c.oid, &t.root), QV_OK);
        // 99 is not an expected value in the table, so an output the map forgot to write shows up.
        // Starting from 0 would hide that in the rows that expect 0.
        u32 k = 99, h = 99;
        ASSERT_EQ(QvDerOid2QvAlgId(t.root, &k, &h), QV_OK) << c.oid;
        EXPECT_EQ(k, c.keyType) << c.oid;
        EXPECT_EQ(h, c.hashId) << c.oid;
    }
    Tree unknown;
    ASSERT_EQ(QvDerTreeNewOid("1.2.3.4", &unknown.root), QV_OK);
    u32 k, h, s, m = 0;
    EXPECT_EQ(QvDerOid2QvAlgId(unknown.root, &k, &h), QV_ERR_INVALID_DATA);
    EXPECT_EQ(QvDerOid2PBEQvAlgId(unknown.root, &h, &s, &m), QV_ERR_INVALID_DATA);
    // The third output is written even though the lookup fails: it started at 0 and must now be 1.
    // The AES lookup below has to bring it back to 0.
    EXPECT_EQ(m, 1u);
    Tree aes;
    ASSERT_EQ(QvDerTreeNewOid("2.16.840.1.101.3.4.1.41", &aes.root), QV_OK);
    ASSERT_EQ(QvDerOid2PBEQvAlgId(aes.root, &h, &s, &m), QV_OK);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(s, 32u);
    EXPECT_EQ(m, 0u);
}

TEST(DerOid, AlgorithmIdentifiers)
{
    // With id-ecPublicKey the parameters decide the key type; with none the call succeeds and
    // reports 0. The ECDSA-with-SHA-256 identifier yields only its hash here, although
    // QvDerOid2QvAlgId gives key type 3 for the same OID.
    struct Case {
        const char* der;
        QvErrorCode rc;
        u32 keyType;
        u32 hashId;
    } cases[] = {
        {"3013 06072A8648CE3D0201 06082A811CCF5501822D", QV_OK, 2, 0},
        {"300A 06082A8648CE3D040302", QV_OK, 0, 0x80000003},
        {"3013 06072A8648CE3D0201 06082A8648CE3D030107", QV_OK, 0x103, 0},
        {"300D 06092A864886F70D01010B 0500", QV_OK, 1, 0x80000003},
        {"3009 06072A8648CE3D0201", QV_OK, 0, 0},
        {"3010 06072A8648CE3D0201 0605 2B81040099", QV_ERR_INVALID_DATA, 0, 0},
        {"3000", QV_ERR_INVALID_DATA, 0, 0},
    };
    for (const Case& c : cases) {
        Bytes d = Hex(c.der);
        Tree t;
        ASSERT_EQ(QvBerTreeDeflat(d.data(), d.size(), &t.root), QV_OK) << c.der;
        u32 k = 99, h = 99;
        EXPECT_EQ(QvDerGetAlgIdFromAlgSequence(t.root, &k, &h), c.rc) << c.der;
        // Outputs are compared only on success, so callers should not rely on what they hold after
        // an error.
        if (c.rc == QV_OK) {
            EXPECT_EQ(k, c.keyType) << c.der;
            EXPECT_EQ(h, c.hashId) << c.der;
        }
    }
    // The key-type decoders want a curve behind id-ecPublicKey.
    Bytes sm2 = Hex("3013 06072A8648CE3D0201 06082A811CCF5501822D");
    u32 k = 0;
    EXPECT_EQ(QvDerGetAsymAlgIdFromSequence(sm2.data(), sm2.size(), &k), QV_OK);
    EXPECT_EQ(k, 2u);
    Bytes bare = Hex("3009 06072A8648CE3D0201");
    // The sequence reader above accepts this same input and reports key type 0; here a missing
    // curve is an error.
    EXPECT_EQ(QvDerGetAsymAlgIdFromSequence(bare.data(), bare.size(), &k), QV_ERR_INVALID_DATA);
    // One byte short, the outer length claims more than the buffer holds.
    EXPECT_EQ(QvDerGetAsymAlgIdFromSequence(sm2.data(), sm2.size() - 1, &k), QV_ERR_INVALID_DATA);
    EXPECT_EQ(QvDerGetAsymAlgIdFromSequence(sm2.data(), sm2.size(), nullptr), QV_ERR_INVALID_PARAM);

    // Flat AlgorithmIdentifier, with NULL parameters by default.
    u8 out[32];
    u32 len = 0;
    ASSERT_EQ(QvDerEncodeAlg("1.2.840.113549.1.1.1", nullptr, 0, nullptr, &len), QV_OK);
    // Two bytes of header, eleven for the OID and two for NULL make 15.
    EXPECT_EQ(len, 15u);
    EXPECT_EQ(QvDerEncodeAlg("1.2.840.113549.1.1.1", nullptr, 0, out, &(len = 14)), QV_ERR_BUFFER_TOO_SMALL);
    // len is used as the refused call left it. Starting from 14, this succeeds only because the
    // refusal stored the needed size.
    ASSERT_EQ(QvDerEncodeAlg("1.2.840.113549.1.1.1", nullptr, 0, out, &len), QV_OK);
    EXPECT_EQ(ToHex(out, len), "300D06092A864886F70D0101010500");
    Bytes curve = Hex("06082A8648CE3D030107");
    len = sizeof(out);
    // The parameters must already be DER; they replace the default NULL and are copied in
    // unchanged, 9+10 = 19 bytes, or 0x13.
    ASSERT_EQ(QvDerEncodeAlg("1.2.840.10045.2.1", curve.data(), curve.size(), out, &len), QV_OK);
    EXPECT_EQ(ToHex(out, len), "301306072A8648CE3D020106082A8648CE3D030107");
}

TEST(DerOid, SignOidsByKeyType)
{
    // The hash picks the OID only for RSA, where 0 means plain rsaEncryption. For SM2 and the
    // curves the result is id-ecPublicKey plus the curve, whatever hash is passed.
    struct Case {
        u32 keyType;
        u32 hashId;
        const char* der;
    } cases[] = {
        {1, 0, "300D06092A864886F70D0101010500"},
        {1, 0x80000003, "300D06092A864886F70D01010B0500"},
        {1, 0x80000001, "300D06092A864886F70D0101040500"},
        {2, 0x80000006, "301306072A8648CE3D020106082A811CCF5501822D"},
        {0x103, 0x80000003, "301306072A8648CE3D020106082A8648CE3D030107"},
        {0x112, 0, "301006072A8648CE3D020106052B81040020"},
    };
    for (const Case& c : cases) {
        Tree t;
        ASSERT_EQ(QvDerTreeNewSignOid(c.keyType, c.hashId, &t.root), QV_OK) << c.keyType;
        EXPECT_EQ(ToHex(Flat(t.root)), c.der);
    }
    BlkBerTreeTag* none = nullptr;
    // Key type 3 is what the OID map reports for ECDSA with SHA-256, but it cannot be turned back
    // into an identifier.
    EXPECT_EQ(QvDerTreeNewSignOid(3, 0, &none), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvDerTreeNewSignOid(0x1FF, 0, &none), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvDerTreeNewSignOid(1, 0x80000009, &none), QV_ERR_INVALID_PARAM);
    // A refused build leaves the output null, so the caller has nothing to free.
    EXPECT_EQ(none, nullptr);
}

TEST(DerKeyUsage, BitsFromTheExtension)
{
    // [3] { SEQUENCE { Extension { 2.5.29.15, critical, OCTET STRING { 03 02 06 C0 } } } }
    Bytes ext = Hex("A312 3010 300E 0603551D0F 0101FF 0404 030206C0");
    Tree t;
    ASSERT_EQ(QvBerTreeDeflat(ext.data(), ext.size(), &t.root), QV_OK);
    u32 bits = 0;
    EXPECT_EQ(QvDerTreeGetKeyUsage(t.root, &bits), QV_OK);
    // C0 sets the first two bits of the string, and the first maps to the lowest result bit: 1+2 =
    // 3.
    EXPECT_EQ(bits, 3u);

    // decipherOnly sits in the second byte; other extensions are passed over.
    Bytes two = Hex("A31A 3018 3008 0603551D13 0401 00 300C 0603551D0F 0405 0303008080");
    Tree t2;
    ASSERT_EQ(QvBerTreeDeflat(two.data(), two.size(), &t2.root), QV_OK);
    bits = 0;
    EXPECT_EQ(QvDerTreeGetKeyUsage(t2.root, &bits), QV_OK);
    // The first 80 gives bit 0 and the second gives bit 8, so the result is 0x001+0x100.
    EXPECT_EQ(bits, 0x101u);

    Bytes none = Hex("A30C 300A 3008 0603551D13 040100");
    Tree t3;
    ASSERT_EQ(QvBerTreeDeflat(none.data(), none.size(), &t3.root), QV_OK);
    bits = 0x55;
    EXPECT_EQ(QvDerTreeGetKeyUsage(t3.root, &bits), QV_OK);
    // Without the extension the call succeeds and leaves bits alone. A caller has to preset the
    // value it wants to see for "not stated".
    EXPECT_EQ(bits, 0x55u);

    // Each entry is well-formed DER with the wrong shape: a NULL where an extension, a list or an
    // OCTET STRING belongs, a doubled value, a doubled critical flag, and a bit string with three
    // data bytes where two are enough for nine usages.
    for (const char* bad : {"A304 3002 0500", "A302 0500", "A30B 3009 3007 0603551D0F 0500",
                            "A30F 300D 300B 0603551D0F 040100 040100",
                            "A312 3010 300E 0603551D0F 010100 010100 040100",
                            "A311 300F 300D 0603551D0F 0406 030400010203"}) {
        Bytes b = Hex(bad);
        Tree tb;
        // Parsing has to succeed first, so that the failure below comes from the KeyUsage reader
        // and not from the BER parser.
        ASSERT_EQ(QvBerTreeDeflat(b.data(), b.size(), &tb.root), QV_OK) << bad;
        EXPECT_NE(QvDerTreeGetKeyUsage(tb.root, &bits), QV_OK) << bad;
    }
}

TEST(DerName, NamesAsText)
{
    Bytes cn = Rdn("550403", 0x0C, "Test");
    Bytes o = Rdn("55040A", 0x13, "Org");
    EXPECT_EQ(DnText(Name({cn, o})), "CN=Test,O=Org");
    // An attribute type with no short name is shown by its dotted OID behind "OID.".
    EXPECT_EQ(DnText(Name({Rdn("550463", 0x0C, "x")})), "OID.2.5.4.99=x");
    EXPECT_EQ(DnText(Name({Rdn("2A864886F70D010901", 0x16, "a@b.c")})), "E=a@b.c");
    EXPECT_EQ(DnText(Name({Rdn("550408", 0x0C, "Hubei")})), "S=Hubei");

    QvErrorCode rc = 0;
    // Three names that cannot be shown as text: one with no RDNs, one whose RDN is an empty SET,
    // and one whose value is an OCTET STRING and not a string type.
    DnText(Hex("3000"), &rc);
    EXPECT_EQ(rc, QV_ERR_INVALID_DATA);
    DnText(Hex("3002 3100"), &rc);
    EXPECT_EQ(rc, QV_ERR_INVALID_DATA);
    DnText(Name({Rdn("550403", 0x04, "bin")}), &rc);
    EXPECT_EQ(rc, QV_ERR_INVALID_DATA);

    // A multi-valued RDN reads differently from two RDNs.
    Bytes multi = Hex("3119 300B 0603550403 0C0454657374 300A 060355040A 0C034F7267");
    EXPECT_EQ(DnText(Name({multi})), "CN=Test+O=Org");
}

TEST(DerName, ValuesAreEscapedSoNoNameImitatesAnother)
{
    // Some escapes depend on position: a space is escaped at either end but not inside, and # is
    // escaped at the start. A control character becomes a backslash and two hex digits.
    struct Case {
        const char* value;
        const char* text;
    } cases[] = {
        {"a,O=b", "CN=a\\,O\\=b"},
        {"x+y", "CN=x\\+y"},
        {" lead", "CN=\\ lead"},
        {"trail ", "CN=trail\\ "},
        {"#h", "CN=\\#h"},
        {"q\"uote\\", "CN=q\\\"uote\\\\"},
        {"a;b<c>", "CN=a\\;b\\<c\\>"},
        {"line\nbreak", "CN=line\\0Abreak"},
        {"in side", "CN=in side"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DnText(Name({Rdn("550403", 0x0C, c.value)})), c.text) << c.value;
    // Unescaped, both names would read CN=a,O=b, and a comparison by text could not tell one RDN
    // from two.
    EXPECT_NE(DnText(Name({Rdn("550403", 0x0C, "a,O=b")})),
              DnText(Name({Rdn("550403", 0x0C, "a"), Rdn("55040A", 0x0C, "b")})));
}

TEST(DerName, TextToName)
{
    Tree t;
    const char text[] = "CN=a,O=c";
    ASSERT_EQ(QvDerTreeNewSubjectSequence(text, strlen(text), &t.root), QV_OK);
    // Values are written as UTF8String (0C). Each RDN takes 12 bytes, so the outer length is 24,
    // or 0x18.
    EXPECT_EQ(ToHex(Flat(t.root)), "3018310A300806035504030C0161310A3008060355040A0C0163");
    EXPECT_EQ(DnText(Flat(t.root)), "CN=a,O=c");

    Tree c;
    ASSERT_EQ(QvDerTreeNewSubjectSequence("C=CN", 4, &c.root), QV_OK);
    // The country is the exception and is written as PrintableString (13), which is also why a
    // non-ASCII country is refused below.
    EXPECT_EQ(ToHex(Flat(c.root)), "300D310B300906035504061302434E");

    Tree names;
    const char all[] = "commonName=x,ST=y,S=z,e=m@n,OID.1.2.3=v,GN=g";
    ASSERT_EQ(QvDerTreeNewSubjectSequence(all, strlen(all), &names.root), QV_OK);
    // Several spellings are accepted on input, but reading back gives one form per attribute: ST
    // and S both become S, GN becomes G, and a lower-case e becomes E. Text may therefore change
    // on a round trip.
    EXPECT_EQ(DnText(Flat(names.root)), "CN=x,S=y,S=z,E=m@n,OID.1.2.3=v,G=g");

    Tree empty;
    ASSERT_EQ(QvDerTreeNewSubjectSequence("", 0, &empty.root), QV_OK);
    // Empty text builds an empty name, which the reader in the other direction refuses, so this
    // one does not round-trip.
    EXPECT_EQ(ToHex(Flat(empty.root)), "3000");

    // An RDN that cannot be built fails the whole name.
    for (const char* bad : {"CN=a,X=b,O=c", "CN=a,junk", "C=\xC3\xA9", "CN=\xFF", "OID.1=x", "=v"}) {
        BlkBerTreeTag* n = nullptr;
        EXPECT_NE(QvDerTreeNewSubjectSequence(bad, strlen(bad), &n), QV_OK) << bad;
        EXPECT_EQ(n, nullptr) << bad;
    }
    BlkBerTreeTag* n = nullptr;
    EXPECT_EQ(QvDerTreeNewSubject("X", 1, "b", &n), QV_ERR_INVALID_PARAM);

    // ParseName works through a char* cursor, so the text sits in a writable array and not in a
    // literal.
    char buf[] = "CN=a b,O= c";
    char* cursor = buf;
    char *name, *value;
    u32 vlen;
    ASSERT_EQ(ParseName(&cursor, &name, &value, &vlen), QV_OK);
    EXPECT_STREQ(name, "CN");
    EXPECT_STREQ(value, "a b");
    EXPECT_EQ(vlen, 3u);
    ASSERT_EQ(ParseName(&cursor, &name, &value, &vlen), QV_OK);
    // The space after "=" belongs to the value and is kept.
    EXPECT_STREQ(value, " c");
    // After the last pair the cursor becomes null, which is how a loop knows to stop; one more
    // call reports invalid data.
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(ParseName(&cursor, &name, &value, &vlen), QV_ERR_INVALID_DATA);
}

// Everything the builders make is DER that openssl reads, and that parses
// back into the same tree.
TEST(DerBuild, OpensslAcceptsWhatTheBuildersWrite)
{
    // A plain pointer is used in place of Tree because the end of the test frees the root itself
    // and checks that it is reset.
    BlkBerTreeTag* root = nullptr;
    ASSERT_EQ(QvDerTreeNewSequence(&root), QV_OK);
    BlkBerTreeTag* n = nullptr;
    // Each builder result becomes the next child of root.
    auto add = [&](QvErrorCode rc) {
        ASSERT_EQ(rc, QV_OK);
        ASSERT_EQ(QvBerTreeAddChild(root, n), QV_OK);
        // The node now belongs to root and is freed with it, so n is cleared before the next
        // builder writes to it.
        n = nullptr;
    };
    // 300 bytes of C3 exercise two rules at once: the high bit adds a leading 00, and the
    // resulting 301 content bytes need the long length form 82 01 2D.
    Bytes big(300, 0xC3);
    // The builder runs while the argument is evaluated, so n is already filled when the body of
    // add reads it by reference.
    add(QvDerTreeNewBigInt(big.data(), big.size(), &n));
    add(QvDerTreeNewInteger(65537, &n));
    add(QvDerTreeNewOid("1.2.156.10197.1.301", &n));
    add(QvDerTreeNewNull(&n));
    add(QvDerTreeNewOctString(big.data(), 200, &n));
    add(QvDerTreeNewBitString(big.data(), 20, &n));
    add(QvDerTreeNewUtf8("\xE4\xB8\xAD", 3, &n));
    add(QvDerTreeNewPrintableString("Printable", &n));
    add(QvDerTreeNewUtc("260101000000Z", &n));
    add(QvDerTreeNewGeneralizedTime("20500101000000Z", &n));
    add(QvDerTreeNewSet(&n));
    add(QvDerTreeNewSignOid(0x104, 0, &n));
    add(QvDerTreeNewSignOid(1, 0x80000005, &n));
    // 40 is the length of this text counted by hand and has to change with it; a smaller number
    // would cut off the country.
    add(QvDerTreeNewSubjectSequence("CN=Zhang San,OU=R&D,O=Quorv,L=Wuhan,C=CN", 40, &n));
    BlkBerTreeTag* inner = nullptr;
    ASSERT_EQ(QvDerTreeNew(0x04, "ab", 2, &inner), QV_OK);
    // Wrapping happens in place: inner goes in as the child and comes out as the new [0] parent
    // that holds it.
    ASSERT_EQ(QvDerTreeNewParent(0xA0, &inner), QV_OK);
    n = inner;
    add(QV_OK);
    BlkBerTreeTag *first = nullptr, *second = nullptr;
    ASSERT_EQ(QvDerTreeNewInteger(1, &first), QV_OK);
    ASSERT_EQ(QvDerTreeNewInteger(2, &second), QV_OK);
    // An INTEGER cannot hold children, so the call is refused, and both nodes must survive it
    // because the next call uses them again.
    EXPECT_EQ(QvDerTreeNewParent2(0x02, &second, &first), QV_ERR_INVALID_PARAM);
    // On success the first node's pointer becomes the new parent and the other is set to null,
    // which leaves a single owner.
    ASSERT_EQ(QvDerTreeNewParent2(0x30, &second, &first), QV_OK);
    EXPECT_EQ(second, nullptr);
    n = first;
    add(QV_OK);

    Bytes der = Flat(root);
    ASSERT_FALSE(der.empty());
    TempDir dir;
    dertest::WriteFile(dir / "b.der", der);
    std::string dump;
    ASSERT_EQ(TempDir::Run("openssl asn1parse -inform DER -in '" + (dir / "b.der") + "'", &dump), 0);
    // These strings follow the column layout of asn1parse, including its padding. :010001 is 65537
    // in hex, and cont [ 0 ] is the wrapper built above.
    for (const char* want : {"INTEGER", ":010001", "OBJECT            :sm2", "NULL", "OCTET STRING", "BIT STRING",
                             "UTF8STRING", "PRINTABLESTRING   :Printable", "UTCTIME           :260101000000Z",
                             "GENERALIZEDTIME", "SET", ":secp384r1", ":sha512WithRSAEncryption",
                             ":countryName", "PRINTABLESTRING   :CN", "cont [ 0 ]"})
        EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;

    Tree again;
    ASSERT_EQ(QvBerTreeDeflat(der.data(), der.size(), &again.root), QV_OK);
    // The comparison returns 1 for equal trees, not 0 as memcmp would.
    EXPECT_EQ(QvBerTreeCompare(root, again.root), 1);
    QvDerTreeFree(&root);
    EXPECT_EQ(root, nullptr);
}

TEST(DerOid, CatalogueFile)
{
    TempDir dir;
    const std::string path = dir / "oids.txt";
    ASSERT_EQ(QvBuildAlgOidList(path.c_str()), QV_OK);
    std::ifstream f(path);
    std::string line;
    int rows = 0;
    std::string first, pkcs7;
    while (std::getline(f, line)) {
        ++rows;
        if (rows == 1) first = line;
        // rfind with position 0 tests for a prefix only, so a row that merely mentions PKCS_7
        // further on does not match.
        if (line.rfind("{\"PKCS_7\",", 0) == 0) pkcs7 = line;
    }
    // Every line counts as a row, so this number changes whenever the catalogue gains or loses an
    // entry.
    EXPECT_EQ(rows, 150);
    // Guards the substr calls below, which throw when their start lies beyond the end of the
    // string.
    ASSERT_GE(first.size(), 100u);
    EXPECT_EQ(first.substr(0, 7), "{\"RSA\",");
    // Columns are fixed: the name starts at 0, the dotted OID at 48 and the escaped bytes at 96.
    EXPECT_EQ(first.substr(48, 17), "\"1.2.840.113549\",");
    // getline removes only the newline, so the carriage return of the file's CRLF line ending
    // stays at the end of the row.
    EXPECT_EQ(first.substr(96), "\"\\x06\\x06\\x2A\\x86\\x48\\x86\\xF7\\x0D\"},\r");
    EXPECT_NE(pkcs7.find("\"1.2.840.113549.1.7\","), std::string::npos);
    // The parent directory does not exist, so the file cannot be created and the call has to
    // report it.
    EXPECT_NE(QvBuildAlgOidList((dir / "missing/x").c_str()), QV_OK);
}
