// The provider's private-key DER codec: element headers as a table of
// cases byte for byte, the INTEGER sign rule both ways, malformed input,
// and round trips against real peers: an `openssl genrsa` key read and
// written back byte for byte, our output accepted by `openssl pkey`,
// `openssl asn1parse` (no negative INTEGER) and Python's `cryptography`.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_der.h"
#include "tests/support/hex.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using openssltest::Bytes;
using openssltest::Openssl;
using openssltest::ReadFile;
using openssltest::WriteFile;

std::string Hex(const u8* p, size_t n) { return testhex::ToHex(p, n, testhex::Case::Upper); }
std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }
Bytes Unhex(const std::string& s) { return testhex::Hex(s); }

const CK_ATTRIBUTE_TYPE kRsaTypes[8] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                        CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};

Bytes AttrBytes(const BlkP11AttrListTag& list, CK_ATTRIBUTE_TYPE type)
{
    const BlkP11AttrTag* a = nullptr;
    if (!P11AttrFind(&list, type, &a)) return Bytes();
    return Bytes(a->Bytes(), a->Bytes() + a->ulValueLen);
}

// ---- writers: the header of each content length, byte for byte ----------------------

using Writer = CK_RV (*)(bool, const u8*, size_t, std::vector<u8>*, size_t*);

struct WriteCase {
    const char* name;
    Writer write;
    size_t length;
    u8 first;           // the content's first byte (the rest is 0x11)
    const char* head;   // expected bytes before the content
};

const WriteCase kWriteCases[] = {
    {"integer 200", P11DerWriteInteger, 200, 0x11, "02 81 C8"},
    {"sequence 200", P11DerWriteSequence, 200, 0x11, "30 81 C8"},
    {"octet string 5", P11DerWriteOctetString, 5, 0x11, "04 05"},
    {"short form ends at 127", P11DerWriteOctetString, 127, 0x11, "04 7F"},
    {"0x81 from 128", P11DerWriteOctetString, 128, 0x11, "04 81 80"},
    {"0x82 from 256", P11DerWriteSequence, 256, 0x11, "30 82 01 00"},
    {"sequence 300", P11DerWriteSequence, 300, 0x11, "30 82 01 2C"},
    {"integer 300", P11DerWriteInteger, 300, 0x11, "02 82 01 2C"},
    {"0x83 from 65536", P11DerWriteOctetString, 65536, 0x11, "04 83 01 00 00"},
    {"sequence 70000", P11DerWriteSequence, 70000, 0x11, "30 83 01 11 70"},
    // A modulus whose high bit is set gets its sign byte: never negative.
    {"integer high bit", P11DerWriteInteger, 256, 0xC3, "02 82 01 01 00"},
    {"integer 0x80 at 127", P11DerWriteInteger, 127, 0x80, "02 81 80 00"},
    {"integer 0x7F stays bare", P11DerWriteInteger, 127, 0x7F, "02 7F"},
    // A sequence's content is never signed.
    {"sequence high bit", P11DerWriteSequence, 3, 0xC3, "30 03"},
};

TEST(DerWriter, HeadersAndSizeOnly)
{
    for (const WriteCase& c : kWriteCases) {
        SCOPED_TRACE(c.name);
        Bytes content(c.length, 0x11);
        content[0] = c.first;
        size_t sized = 0;
        ASSERT_EQ(c.write(true, content.data(), content.size(), nullptr, &sized), CKR_OK);
        std::vector<u8> out;
        size_t total = 0;
        ASSERT_EQ(c.write(false, content.data(), content.size(), &out, &total), CKR_OK);
        const Bytes head = Unhex(c.head);
        EXPECT_EQ(total, out.size());
        EXPECT_EQ(sized, total);
        EXPECT_EQ(total, head.size() + c.length);
        EXPECT_EQ(Hex(out.data(), std::min(out.size(), head.size())), Hex(head));
        EXPECT_TRUE(std::equal(content.begin(), content.end(), out.end() - static_cast<long>(c.length)));
    }
}

TEST(DerWriter, IntegersAreMinimal)
{
    const struct {
        const char* value;
        const char* der;
    } cases[] = {
        {"", "02 01 00"},               // zero
        {"00 00", "02 01 00"},          // zero, however long
        {"00 00 05", "02 01 05"},       // redundant zeros dropped
        {"00 C3 01", "02 03 00 C3 01"}, // a caller's sign byte is kept once...
        {"00 00 C3", "02 02 00 C3"},    // ...and never doubled
        {"01 00 01", "02 03 01 00 01"}, // 65537
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Bytes v = Unhex(c.value);
        std::vector<u8> out;
        size_t total = 0;
        ASSERT_EQ(P11DerWriteInteger(false, v.data(), v.size(), &out, &total), CKR_OK);
        EXPECT_EQ(Hex(out), Hex(Unhex(c.der)));
    }
}

TEST(DerWriter, RefusesWhatItCannotWrite)
{
    std::vector<u8> out;
    size_t total = 0;
    const u8 one = 1;
    EXPECT_EQ(P11DerWriteSequence(false, &one, 1, nullptr, &total), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(P11DerWriteInteger(false, &one, 1, &out, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(P11DerWriteOctetString(true, nullptr, 4, nullptr, &total), CKR_ARGUMENTS_BAD);
    // 2^24 bytes of content need a four-byte length, which is not spoken.
    EXPECT_EQ(P11DerWriteSequence(true, &one, kP11DerMaxContent, nullptr, &total), CKR_FUNCTION_FAILED);
    EXPECT_EQ(P11DerWriteSequence(true, &one, kP11DerMaxContent - 1, nullptr, &total), CKR_OK);
    EXPECT_EQ(total, kP11DerMaxContent - 1 + 5);
    // An empty content is a whole element.
    ASSERT_EQ(P11DerWriteOctetString(false, nullptr, 0, &out, &total), CKR_OK);
    EXPECT_EQ(Hex(out), "0400");
}

// ---- readers -----------------------------------------------------------------------------

TEST(DerReader, IntegerHeaders)
{
    const struct {
        const char* bytes;
        CK_RV rc;
        const char* content;  // the magnitude read
        size_t total;
    } cases[] = {
        {"02 01 05", CKR_OK, "05", 3},
        {"02 02 00 C3", CKR_OK, "C3", 4},          // the sign byte is dropped
        {"02 01 C3", CKR_OK, "C3", 3},             // the unsigned form is taken too
        {"02 02 00 05", CKR_OK, "0005", 4},        // a zero that is no sign byte stays
        {"02 01 00", CKR_OK, "00", 3},             // zero
        {"02 81 01 7F FF", CKR_OK, "7F", 4},       // long form; what follows is not read
        {"02 82 00 01 01", CKR_OK, "01", 5},
        {"02 83 00 00 01 09", CKR_OK, "09", 6},
        {"02 84 00 00 00 01 09", CKR_FUNCTION_FAILED, "", 0},  // four length bytes
        {"02 80 09 00 00", CKR_FUNCTION_FAILED, "", 0},        // indefinite length
        {"02 00", CKR_FUNCTION_FAILED, "", 0},                 // an INTEGER has content
        {"30 01 05", CKR_FUNCTION_FAILED, "", 0},              // another tag
        {"02 02 05", CKR_FUNCTION_FAILED, "", 0},              // past the end
        {"02 82 01", CKR_FUNCTION_FAILED, "", 0},              // length bytes cut off
        {"02", CKR_FUNCTION_FAILED, "", 0},
        {"", CKR_FUNCTION_FAILED, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes in = Unhex(c.bytes);
        BlkP11DerElemTag e{};
        ASSERT_EQ(P11DerReadInteger(in.empty() ? nullptr : in.data(), in.size(), &e), c.rc);
        if (c.rc != CKR_OK) continue;
        EXPECT_EQ(Hex(e.content, e.contentLen), c.content);
        EXPECT_EQ(e.totalLen, c.total);
    }
}

TEST(DerReader, SequenceAndOctetStringKeepTheirContent)
{
    const Bytes seq = Unhex("30 81 02 C3 00");
    BlkP11DerElemTag e{};
    ASSERT_EQ(P11DerReadSequence(seq.data(), seq.size(), &e), CKR_OK);
    EXPECT_EQ(Hex(e.content, e.contentLen), "C300");
    EXPECT_EQ(e.totalLen, 5u);
    EXPECT_EQ(P11DerReadOctetString(seq.data(), seq.size(), &e), CKR_FUNCTION_FAILED);
    EXPECT_EQ(P11DerReadSequence(seq.data(), seq.size() - 1, &e), CKR_FUNCTION_FAILED);
}

// A PrivateKeyInfo built by hand around a given RSAPrivateKey content.
Bytes Pkcs8Of(const Bytes& algorithmId, const Bytes& privateKey)
{
    std::vector<u8> out;
    EXPECT_EQ(P11DerWritePrivateKeyInfo(algorithmId.data(), algorithmId.size(), privateKey.data(),
                                        privateKey.size(), &out),
              CKR_OK);
    return out;
}

// The RSAPrivateKey of eight small components, INTEGERs as given.
Bytes RsaKeyOf(const std::vector<std::string>& integers)
{
    Bytes content = Unhex("02 01 00");
    for (const std::string& i : integers) {
        const Bytes b = Unhex(i);
        content.push_back(0x02);
        content.push_back(static_cast<u8>(b.size()));
        content.insert(content.end(), b.begin(), b.end());
    }
    Bytes seq = {0x30, static_cast<u8>(content.size())};
    seq.insert(seq.end(), content.begin(), content.end());
    return seq;
}

const Bytes kRsaAlg(kP11DerRsaAlgId, kP11DerRsaAlgId + sizeof kP11DerRsaAlgId);

TEST(DerReader, RsaKeyTakesBothIntegerForms)
{
    // The modulus in the form an older writer made (negative) and the exponent
    // with its sign byte: both read as the same magnitudes.
    const Bytes der = Pkcs8Of(kRsaAlg, RsaKeyOf({"C3 01", "01 00 01", "00 81", "0B", "0D", "05", "07", "00 F1"}));
    BlkP11AttrListTag key;
    ASSERT_EQ(P11DerReadRsaPrivateKey(der.data(), der.size(), &key), CKR_OK);
    const char* expect[8] = {"C301", "010001", "81", "0B", "0D", "05", "07", "F1"};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Hex(AttrBytes(key, kRsaTypes[i])), expect[i]) << i;
    EXPECT_EQ(key.items.size(), 8u);
}

TEST(DerReader, RefusesMalformedKeysAndChangesNothing)
{
    const Bytes good = RsaKeyOf({"C3", "03", "05", "0B", "0D", "05", "07", "09"});
    const Bytes ecAlg = Unhex("30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07");
    const Bytes shortAlg = Unhex("30 03 06 01 2A");
    Bytes sevenParts = RsaKeyOf({"C3", "03", "05", "0B", "0D", "05", "07"});
    Bytes noOctet = Unhex("30 14 02 01 00");
    noOctet.insert(noOctet.end(), kRsaAlg.begin(), kRsaAlg.end());
    noOctet.insert(noOctet.end(), {0x05, 0x00});
    // An INTEGER whose length reaches past its SEQUENCE but not past the buffer.
    Bytes spills = RsaKeyOf({"C3", "03", "05", "0B", "0D", "05", "07", "09"});
    spills[1] -= 1;
    const struct {
        const char* name;
        Bytes der;
    } cases[] = {
        {"id-ecPublicKey", Pkcs8Of(ecAlg, good)},
        {"algorithm shorter than the OID", Pkcs8Of(shortAlg, good)},
        {"seven components", Pkcs8Of(kRsaAlg, sevenParts)},
        {"component outside its sequence", Pkcs8Of(kRsaAlg, spills)},
        {"no octet string", noOctet},
        {"outer tag", Unhex("31 03 02 01 00")},
        {"empty", Bytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlkP11AttrListTag key;
        EXPECT_EQ(P11DerReadRsaPrivateKey(c.der.empty() ? nullptr : c.der.data(), c.der.size(), &key),
                  CKR_FUNCTION_FAILED);
        EXPECT_TRUE(key.items.empty());
    }
    // Every proper prefix of a good key is refused.
    const Bytes der = Pkcs8Of(kRsaAlg, good);
    for (size_t n = 0; n < der.size(); ++n) {
        BlkP11AttrListTag key;
        EXPECT_EQ(P11DerReadRsaPrivateKey(der.data(), n, &key), CKR_FUNCTION_FAILED) << n;
    }
}

TEST(DerCodec, TheMendedModulusRoundTrips)
{
    // A 2048-bit modulus starting C3: written with its sign byte, read back
    // as the same 256 bytes; every component round-trips.
    BlkP11AttrListTag key;
    std::mt19937 rng(41);
    std::vector<Bytes> values;
    for (int i = 0; i < 8; ++i) {
        Bytes v(i == 1 ? 3 : i == 0 || i == 2 ? 256 : 128);
        for (u8& b : v) b = static_cast<u8>(rng());
        v[0] = i == 0 ? 0xC3 : static_cast<u8>(v[0] | 1);
        values.push_back(v);
        ASSERT_EQ(P11AttrSetValue(&key, kRsaTypes[i], v.data(), v.size()), CKR_OK);
    }
    std::vector<u8> der;
    ASSERT_EQ(P11DerWriteRsaPrivateKey(&key, &der), CKR_OK);
    const std::string hex = Hex(der);
    EXPECT_NE(hex.find("02820101" "00C3" + Hex(values[0]).substr(2, 8)), std::string::npos);
    BlkP11AttrListTag back;
    ASSERT_EQ(P11DerReadRsaPrivateKey(der.data(), der.size(), &back), CKR_OK);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Hex(AttrBytes(back, kRsaTypes[i])), Hex(values[i])) << i;

    // A key missing a component, or with an empty one, is not written.
    BlkP11AttrListTag partial;
    ASSERT_EQ(P11AttrListAppendCopies(&partial, &key), CKR_OK);
    P11AttrRemove(&partial, CKA_EXPONENT_2);
    EXPECT_EQ(P11DerWriteRsaPrivateKey(&partial, &der), CKR_FUNCTION_FAILED);
    ASSERT_EQ(P11AttrSetValue(&partial, CKA_EXPONENT_2, nullptr, 0), CKR_OK);
    EXPECT_EQ(P11DerWriteRsaPrivateKey(&partial, &der), CKR_FUNCTION_FAILED);
}

// ---- against openssl and Python --------------------------------------------------------

class DerPeers : public testing::Test {
protected:
    void SetUp() override
    {
        dir = testtmp::MakeTempDir("p11der");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { testtmp::RemoveTempDir(dir); }
    std::string dir;
};

TEST_F(DerPeers, OpensslRsaKeyReadAndWrittenBack)
{
    const std::string pem = dir + "/key.pem", p8 = dir + "/key.p8", ours = dir + "/ours.p8";
    ASSERT_EQ(Openssl({"genrsa", "-out", pem, "2048"}), 0);
    // The PKCS#8 PrivateKeyInfo (`pkey -outform DER` writes bare PKCS#1 here).
    ASSERT_EQ(Openssl({"pkcs8", "-topk8", "-nocrypt", "-in", pem, "-outform", "DER", "-out", p8}), 0);
    const Bytes theirs = ReadFile(p8);
    ASSERT_FALSE(theirs.empty());

    BlkP11AttrListTag key;
    ASSERT_EQ(P11DerReadRsaPrivateKey(theirs.data(), theirs.size(), &key), CKR_OK);
    const Bytes modulus = AttrBytes(key, CKA_MODULUS);
    ASSERT_EQ(modulus.size(), 256u);  // the magnitude, without openssl's sign byte
    std::string text;
    ASSERT_EQ(Openssl({"rsa", "-in", pem, "-noout", "-modulus"}, &text), 0);
    EXPECT_EQ(text, "Modulus=" + Hex(modulus) + "\n");
    EXPECT_EQ(Hex(AttrBytes(key, CKA_PUBLIC_EXPONENT)), "010001");

    // Both minimal DER: what we write back is openssl's encoding byte for byte.
    std::vector<u8> written;
    ASSERT_EQ(P11DerWriteRsaPrivateKey(&key, &written), CKR_OK);
    EXPECT_EQ(Hex(written), Hex(theirs));
    WriteFile(ours, written);

    // openssl reads it as the same key ...
    std::string again;
    ASSERT_EQ(Openssl({"pkey", "-inform", "DER", "-in", ours, "-check", "-noout"}), 0);
    ASSERT_EQ(Openssl({"rsa", "-inform", "DER", "-in", ours, "-noout", "-modulus"}, &again), 0);
    EXPECT_EQ(again, text);
    // ... and no INTEGER in the RSAPrivateKey (the OCTET STRING at offset 22,
    // after the outer header, version and algorithm) is negative: asn1parse
    // shows those as ":-".
    std::string tree, inner;
    ASSERT_EQ(Openssl({"asn1parse", "-inform", "DER", "-in", ours}, &tree), 0);
    EXPECT_NE(tree.find("rsaEncryption"), std::string::npos);
    ASSERT_EQ(Openssl({"asn1parse", "-inform", "DER", "-in", ours, "-strparse", "22"}, &inner), 0);
    EXPECT_EQ(inner.find(":-"), std::string::npos) << inner;
    EXPECT_NE(inner.find("INTEGER"), std::string::npos);
}

TEST_F(DerPeers, PythonCryptographyLoadsWhatWeWrite)
{
    // OpenSSL 3.0 forgives a negative modulus; Python's strict DER parser
    // does not, so it shows that the sign byte is there.
    const std::string pem = dir + "/key.pem", p8 = dir + "/key.p8", ours = dir + "/ours.p8";
    ASSERT_EQ(Openssl({"genrsa", "-out", pem, "2048"}), 0);
    ASSERT_EQ(Openssl({"pkcs8", "-topk8", "-nocrypt", "-in", pem, "-outform", "DER", "-out", p8}), 0);
    const Bytes theirs = ReadFile(p8);
    BlkP11AttrListTag key;
    ASSERT_EQ(P11DerReadRsaPrivateKey(theirs.data(), theirs.size(), &key), CKR_OK);
    std::vector<u8> written;
    ASSERT_EQ(P11DerWriteRsaPrivateKey(&key, &written), CKR_OK);
    WriteFile(ours, written);
    const std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives.serialization import load_der_private_key\n"
        "k = load_der_private_key(open(sys.argv[1], 'rb').read(), None)\n"
        "print('%X' % k.private_numbers().public_numbers.n)\n";
    std::string out;
    ASSERT_EQ(vtokentest::Run({"/usr/bin/python3", "-c", script, ours}, &out), 0);
    EXPECT_EQ(out, Hex(AttrBytes(key, CKA_MODULUS)) + "\n");
}

TEST_F(DerPeers, SeededMutationsOfARealKeyNeverOverrun)
{
    // Under the sanitizer: random byte changes and cuts of a real key either
    // read as eight components inside the buffer or are refused.
    const std::string pem = dir + "/key.pem", p8 = dir + "/key.p8";
    ASSERT_EQ(Openssl({"genrsa", "-out", pem, "1024"}), 0);
    ASSERT_EQ(Openssl({"pkcs8", "-topk8", "-nocrypt", "-in", pem, "-outform", "DER", "-out", p8}), 0);
    const Bytes base = ReadFile(p8);
    ASSERT_FALSE(base.empty());
    std::mt19937 rng(0x41DE5);
    size_t accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes m = base;
        const int changes = 1 + static_cast<int>(rng() % 4);
        for (int c = 0; c < changes; ++c) m[rng() % m.size()] = static_cast<u8>(rng());
        if (rng() % 4 == 0) m.resize(rng() % m.size());
        // A buffer of exactly the length, so the sanitizer sees any read past it.
        std::unique_ptr<u8[]> exact(new u8[m.size() ? m.size() : 1]);
        std::copy(m.begin(), m.end(), exact.get());
        BlkP11AttrListTag key;
        const CK_RV rc = P11DerReadRsaPrivateKey(exact.get(), m.size(), &key);
        ASSERT_TRUE(rc == CKR_OK || rc == CKR_FUNCTION_FAILED) << rc;
        ASSERT_EQ(key.items.size(), rc == CKR_OK ? 8u : 0u);
        accepted += rc == CKR_OK;
    }
    EXPECT_GT(accepted, 0u);  // changes inside the values still read
}

}  // namespace
