// Key encodings against the openssl command line: PKCS#1 RSA keys, raw
// points and SubjectPublicKeyInfo of every named curve and SM2.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "QvCommon.h"
#include "QvCommonLib.h"
#include "QvDer.h"
#include "QvDerKey.h"
#include "der_test_util.h"

using dertest::Bytes;
using dertest::Hex;
using dertest::TempDir;
using dertest::ToHex;

namespace {

// Decodes keys into a key record, encodes them again and compares the bytes with what openssl
// wrote or with literals. The fixture starts the common library before each test and releases it
// afterwards. Two routes lead from a SubjectPublicKeyInfo to a record, one from bytes and one from
// a parsed tree, and they must agree. The helpers call the encoders twice, first with a null
// buffer for the size and then to write, and return an empty buffer on failure so that a
// comparison with real bytes fails.
class DerKey : public ::testing::Test {
protected:
    // Curve lengths come from the curve groups the common library builds.
    void SetUp() override { ASSERT_EQ(QvCommonLibInit(), QV_OK); }
    void TearDown() override { QvCommonLibRelease(); }
};

// Gives the DER bytes of a tree and leaves the tree with the caller.
Bytes Flat(const BlkBerTreeTag* n)
{
    u32 len = 0;
    if (QvBerTreeFlat(n, nullptr, &len) != QV_OK) return {};
    Bytes b(len);
    if (QvBerTreeFlat(n, b.data(), &len) != QV_OK) return {};
    return b;
}

Bytes EncodePub(const BlkAsymKeyTag& k)
{
    u32 len = 0;
    if (QvDerEncodePubKey(&k, nullptr, &len) != QV_OK) return {};
    Bytes b(len);
    if (QvDerEncodePubKey(&k, b.data(), &len) != QV_OK) return {};
    // The second call reports what it really wrote, and the buffer is cut to that.
    b.resize(len);
    return b;
}

// SubjectPublicKeyInfo built with the builders from a key record.
Bytes BuildSpki(const BlkAsymKeyTag& k)
{
    BlkBerTreeTag *alg = nullptr, *pub = nullptr;
    if (QvDerTreeNewSignOid(k.keyType, 0, &alg) != QV_OK) return {};
    // For a curve key this node is already the BIT STRING with the point. For RSA it is the
    // RSAPublicKey SEQUENCE, which still has to be wrapped.
    if (QvDerTreeNewPubKey(&k, &pub) != QV_OK) {
        QvBerTreeFree(alg);
        return {};
    }
    if (k.keyType == QV_ASYM_RSA) {
        // RSA keys travel as RSAPublicKey inside the BIT STRING.
        Bytes inner = Flat(pub);
        // The bytes are in inner by now, so the node can go and its pointer can be reused for the
        // wrapping BIT STRING.
        QvBerTreeFree(pub);
        pub = nullptr;
        if (QvDerTreeNewBitString(inner.data(), inner.size(), &pub) != QV_OK) return {};
    }
    // On return alg points to the new SEQUENCE, with the algorithm first and the key second. It
    // owns both nodes, so the single free below releases everything.
    QvDerTreeNewParent2(QV_TAG_SEQUENCE, &pub, &alg);
    Bytes out = Flat(alg);
    QvBerTreeFree(alg);
    return out;
}

}  // namespace

TEST_F(DerKey, PublicKeysToldByTheirFormat)
{
    // 65 bytes that begin with 04 are 1 + 2 * 32, an uncompressed point. With no curve named, such
    // a point is taken as SM2.
    Bytes point(65, 0x11);
    point[0] = 0x04;
    BlkAsymKeyTag k;
    ASSERT_EQ(QvDerDecodePubKey(point.data(), point.size(), &k), QV_OK);
    EXPECT_EQ(k.keyType, QV_ASYM_SM2);
    EXPECT_EQ(k.keyLen, 32u);
    EXPECT_EQ(k.sm2.y[31], 0x11);
    Bytes longer(66, 0x04);
    EXPECT_EQ(QvDerDecodePubKey(longer.data(), longer.size(), &k), QV_ERR_INVALID_DATA);

    // The 00 before C5A1 is only a sign byte, so the modulus counts as two bytes. Encoding has to
    // put it back because C5 has its top bit set.
    Bytes rsa = Hex("300A 0203 00C5A1 0203 010001");
    ASSERT_EQ(QvDerDecodePubKey(rsa.data(), rsa.size(), &k), QV_OK);
    EXPECT_EQ(k.keyType, QV_ASYM_RSA);
    EXPECT_EQ(k.keyLen, 2u);
    EXPECT_EQ(ToHex(k.rsa.modulus, 2), "C5A1");
    EXPECT_EQ(k.rsa.exponentLen, 3u);
    EXPECT_EQ(ToHex(EncodePub(k)), "300A020300C5A10203010001");
    // The refused forms are an exponent with the wrong tag, a SEQUENCE without an exponent, and a
    // bare INTEGER without its SEQUENCE.
    for (const char* bad : {"300A 0203 00C5A1 0403 010001", "3005 0203 00C5A1", "0203 010001"}) {
        Bytes b = Hex(bad);
        EXPECT_EQ(QvDerDecodePubKey(b.data(), b.size(), &k), QV_ERR_INVALID_DATA) << bad;
    }
    // 57 bytes are 1 + 2 * 28. The group order of secp224k1 has 225 bits, so its key length is 29
    // although its coordinates have 28 bytes. They sit at the right end of a 29-byte field, which
    // leaves x[0] zero, and encoding must drop that byte again.
    Bytes point57(57, 0x22);
    point57[0] = 0x04;
    EXPECT_EQ(QvDerDecodePubKeyEx(point57.data(), 57, QV_ASYM_SECP224K1, &k), QV_OK);
    EXPECT_EQ(k.keyLen, 29u);
    EXPECT_EQ(k.ecc.x[0], 0);
    EXPECT_EQ(k.ecc.x[1], 0x22);
    EXPECT_EQ(ToHex(EncodePub(k)), ToHex(point57));
    EXPECT_EQ(QvDerDecodePubKeyEx(point57.data(), 57, QV_ASYM_SECP224R1, &k), QV_OK);
    // A 256-bit curve needs 65 bytes. The general type QV_ASYM_ECC is refused as well, even though
    // 57 bytes would suit a 224-bit curve.
    EXPECT_EQ(QvDerDecodePubKeyEx(point57.data(), 57, QV_ASYM_PRIME256V1, &k), QV_ERR_INVALID_DATA);
    EXPECT_EQ(QvDerDecodePubKeyEx(point57.data(), 57, QV_ASYM_ECC, &k), QV_ERR_INVALID_DATA);
}

TEST_F(DerKey, Sm2PrivateInteger)
{
    // The INTEGER has 31 bytes because DER drops leading zeros. It is placed at the right end of
    // the 32-byte field, so d[0] is zero and the value begins at d[1].
    Bytes d = Hex("021F" + std::string(62, '5'));
    BlkAsymKeyTag k;
    memset(&k, 0, sizeof(k));
    k.sm2.x[0] = 0x77;  // the public half the caller already holds stays
    ASSERT_EQ(QvDerDecodePriKey(d.data(), d.size(), &k), QV_OK);
    EXPECT_EQ(k.keyType, QV_ASYM_SM2);
    EXPECT_EQ(k.sm2.d[0], 0);
    EXPECT_EQ(k.sm2.d[1], 0x55);
    EXPECT_EQ(k.sm2.x[0], 0x77);
    u8 out[40];
    u32 len = sizeof(out);
    ASSERT_EQ(QvDerEncodePriKey(&k, out, &len), QV_OK);
    EXPECT_EQ(ToHex(out, len), ToHex(d));
    // 33 bytes that start with AA hold no removable zero and cannot fit the field.
    Bytes tooLong = Hex("0221" + std::string(66, 'A'));
    EXPECT_EQ(QvDerDecodePriKey(tooLong.data(), tooLong.size(), &k), QV_ERR_INVALID_DATA);
    // Of the curve keys, this type shows that a bare private INTEGER is not written for a named
    // curve. The length is set to zero so that no old size is left standing.
    k.keyType = QV_ASYM_PRIME256V1;
    EXPECT_EQ(QvDerEncodePriKey(&k, out, &len), QV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(len, 0u);
}

TEST_F(DerKey, RsaKeysRoundTripWithOpenssl)
{
    TempDir dir;
    const std::string pem = dir / "k.pem";
    for (int bits : {1024, 2048}) {
        ASSERT_EQ(TempDir::Run("openssl genrsa -out '" + pem + "' " + std::to_string(bits)), 0);
        // The -traditional form is the plain PKCS#1 structure, which is what the private key
        // decoder reads. The next two commands write the same public key as bare RSAPublicKey and
        // as SubjectPublicKeyInfo.
        ASSERT_EQ(TempDir::Run("openssl rsa -in '" + pem + "' -traditional -outform DER -out '" + (dir / "k.der") + "'"), 0);
        ASSERT_EQ(TempDir::Run("openssl rsa -in '" + pem + "' -RSAPublicKey_out -outform DER -out '" + (dir / "p.der") + "'"), 0);
        ASSERT_EQ(TempDir::Run("openssl rsa -in '" + pem + "' -pubout -outform DER -out '" + (dir / "s.der") + "'"), 0);
        Bytes pri = dertest::ReadFile(dir / "k.der"), pub = dertest::ReadFile(dir / "p.der");
        Bytes spki = dertest::ReadFile(dir / "s.der");

        BlkAsymKeyTag k;
        ASSERT_EQ(QvDerDecodePriKey(pri.data(), pri.size(), &k), QV_OK);
        EXPECT_EQ(k.keyType, QV_ASYM_RSA);
        EXPECT_EQ(k.keyLen, static_cast<u32>(bits / 8));
        u32 len = 0;
        ASSERT_EQ(QvDerEncodePriKey(&k, nullptr, &len), QV_OK);
        Bytes again(len);
        ASSERT_EQ(QvDerEncodePriKey(&k, again.data(), &len), QV_OK);
        // Equal bytes mean that the CRT values and the leading zero bytes all survived the record.
        EXPECT_EQ(ToHex(again), ToHex(pri));
        dertest::WriteFile(dir / "ours.der", again);
        EXPECT_EQ(TempDir::Run("openssl rsa -inform DER -in '" + (dir / "ours.der") + "' -check -noout"), 0);

        BlkAsymKeyTag p;
        ASSERT_EQ(QvDerDecodePubKey(pub.data(), pub.size(), &p), QV_OK);
        EXPECT_EQ(ToHex(EncodePub(p)), ToHex(pub));
        EXPECT_EQ(memcmp(p.rsa.modulus, k.rsa.modulus, k.keyLen), 0);
        EXPECT_EQ(ToHex(BuildSpki(p)), ToHex(spki));
        BlkAsymKeyTag s;
        ASSERT_EQ(QvDerGetPubKeyViaSequence(spki.data(), spki.size(), &s), QV_OK);
        // The comparison spans the entire record, including bytes past the used lengths. Both
        // decoders therefore have to fill unused parts of these uninitialised locals in the same
        // way.
        EXPECT_EQ(memcmp(&s, &p, sizeof(s)), 0);
    }
    // A private key whose CRT value is longer than half the modulus is refused.
    Bytes bad = Hex("3019 020100 020300C5A1 0203010001 020200AA 02020101 02020102 02020103 02020104 0203010203");
    BlkAsymKeyTag k;
    EXPECT_EQ(QvDerDecodePriKey(bad.data(), bad.size(), &k), QV_ERR_INVALID_DATA);
}

TEST_F(DerKey, CurvePublicKeysMatchOpensslSpki)
{
    TempDir dir;
    // The coordinate width is listed separately because it cannot be taken from keyLen: for
    // secp224k1 the record says 29 and the point uses 28.
    struct Curve {
        const char* gen;
        u32 type;
        u32 coord;
    } curves[] = {
        {"ecparam -name prime192v1 -genkey -noout", QV_ASYM_PRIME192V1, 24},
        {"ecparam -name secp224r1 -genkey -noout", QV_ASYM_SECP224R1, 28},
        {"ecparam -name prime256v1 -genkey -noout", QV_ASYM_PRIME256V1, 32},
        {"ecparam -name secp384r1 -genkey -noout", QV_ASYM_SECP384R1, 48},
        {"ecparam -name secp521r1 -genkey -noout", QV_ASYM_SECP521R1, 66},
        {"ecparam -name secp192k1 -genkey -noout", QV_ASYM_SECP192K1, 24},
        {"ecparam -name secp224k1 -genkey -noout", QV_ASYM_SECP224K1, 28},
        {"ecparam -name secp256k1 -genkey -noout", QV_ASYM_SECP256K1, 32},
        {"genpkey -algorithm sm2", QV_ASYM_SM2, 32},
    };
    for (const Curve& c : curves) {
        const std::string key = dir / "ec.pem", spkiPath = dir / "ec.spki";
        ASSERT_EQ(TempDir::Run(std::string("openssl ") + c.gen + " -out '" + key + "'"), 0) << c.gen;
        ASSERT_EQ(TempDir::Run("openssl pkey -in '" + key + "' -pubout -outform DER -out '" + spkiPath + "'"), 0);
        Bytes spki = dertest::ReadFile(spkiPath);

        BlkAsymKeyTag k;
        ASSERT_EQ(QvDerGetPubKeyViaSequence(spki.data(), spki.size(), &k), QV_OK) << c.gen;
        EXPECT_EQ(k.keyType, c.type);
        BlkBerTreeTag* tree = nullptr;
        // The same key is read a second time through the tree, and the two records must match byte
        // for byte.
        ASSERT_EQ(QvBerTreeDeflat(spki.data(), spki.size(), &tree), QV_OK);
        BlkAsymKeyTag t;
        ASSERT_EQ(QvDerTreeGetPublicKey(tree, &t), QV_OK);
        EXPECT_EQ(memcmp(&t, &k, sizeof(t)), 0);
        QvBerTreeFree(tree);

        Bytes point = EncodePub(k);
        // The point is one 04 byte and two coordinates, for example 2 * 66 + 1 = 133 bytes for
        // secp521r1.
        EXPECT_EQ(point.size(), 2 * c.coord + 1) << c.gen;
        // The BIT STRING comes last in the structure, so the point is its tail. The offset is
        // doubled because each byte is two hex digits.
        EXPECT_EQ(ToHex(point), ToHex(spki).substr(2 * (spki.size() - point.size())));
        Bytes ours = BuildSpki(k);
        EXPECT_EQ(ToHex(ours), ToHex(spki)) << c.gen;
        dertest::WriteFile(dir / "ours.spki", ours);
        EXPECT_EQ(TempDir::Run("openssl pkey -pubin -inform DER -in '" + (dir / "ours.spki") + "' -noout"), 0);
    }
}

TEST_F(DerKey, SpkiShapesThatAreRefused)
{
    // rsaEncryption around a 65-byte point.
    Bytes point(65, 0x01);
    point[0] = 0x04;
    BlkBerTreeTag *alg = nullptr, *bits = nullptr;
    ASSERT_EQ(QvDerTreeNewSignOid(QV_ASYM_RSA, 0, &alg), QV_OK);
    ASSERT_EQ(QvDerTreeNewBitString(point.data(), point.size(), &bits), QV_OK);
    ASSERT_EQ(QvDerTreeNewParent2(QV_TAG_SEQUENCE, &bits, &alg), QV_OK);
    BlkAsymKeyTag k;
    // The algorithm says RSA, so the BIT STRING has to hold an RSAPublicKey, and a point is not
    // one. The tree reader and the byte reader must both notice.
    EXPECT_EQ(QvDerTreeGetPublicKey(alg, &k), QV_ERR_INVALID_DATA);
    Bytes der = Flat(alg);
    EXPECT_EQ(QvDerGetPubKeyViaSequence(der.data(), der.size(), &k), QV_ERR_INVALID_DATA);
    QvBerTreeFree(alg);

    // A key whose record does not fit its encoding is refused by the builders.
    memset(&k, 0, sizeof(k));
    k.keyType = QV_ASYM_SECP224K1;
    k.keyLen = 29;
    k.ecc.x[0] = 1;  // wider than the curve's 28-byte coordinates
    BlkBerTreeTag* n = nullptr;
    EXPECT_EQ(QvDerTreeNewPubKey(&k, &n), QV_ERR_INVALID_PARAM);
    // An unknown key type is an error for the builder, but the encoder below returns QV_OK with
    // length zero. A caller of the encoder has to look at the length as well as the result.
    k.keyType = 7;
    EXPECT_EQ(QvDerTreeNewPubKey(&k, &n), QV_ERR_INVALID_PARAM);
    u32 len = 99;
    EXPECT_EQ(QvDerEncodePubKey(&k, nullptr, &len), QV_OK);
    EXPECT_EQ(len, 0u);
}

TEST_F(DerKey, SignatureValues)
{
    // r is 1 and s is 2, each in a single byte, so the output shows how far each key type pads
    // them.
    Bytes sig = Hex("3006 020101 020102");
    BlkBerTreeTag* bits = nullptr;
    ASSERT_EQ(QvDerTreeNewBitString(sig.data(), sig.size(), &bits), QV_OK);
    u8 out[160];
    u32 len = sizeof(out);
    ASSERT_EQ(QvDerTreeGetSignature(bits, QV_ASYM_SM2, out, &len), QV_OK);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(out[31], 1);
    EXPECT_EQ(out[63], 2);
    len = sizeof(out);
    // The type alone sets the width: 32 bytes a half for SM2 put the values at 31 and 63, and
    // secp521r1 gives 2 * 66 = 132. QV_ASYM_ECC names no curve, so the halves are as wide as the
    // longer value, here one byte. For RSA the content is returned as it is.
    ASSERT_EQ(QvDerTreeGetSignature(bits, QV_ASYM_SECP521R1, out, &len), QV_OK);
    EXPECT_EQ(len, 132u);
    len = sizeof(out);
    ASSERT_EQ(QvDerTreeGetSignature(bits, QV_ASYM_ECC, out, &len), QV_OK);
    EXPECT_EQ(ToHex(out, len), "0102");
    len = sizeof(out);
    ASSERT_EQ(QvDerTreeGetSignature(bits, QV_ASYM_RSA, out, &len), QV_OK);
    EXPECT_EQ(ToHex(out, len), ToHex(sig));
    QvBerTreeFree(bits);
}

// Mutated keys from openssl are refused with a code or decode into records
// whose lengths stay inside their fields.
TEST_F(DerKey, MutatedKeysAreRefusedOrDecodeSafely)
{
    TempDir dir;
    ASSERT_EQ(TempDir::Run("openssl genrsa -out '" + (dir / "k.pem") + "' 1024"), 0);
    ASSERT_EQ(TempDir::Run("openssl rsa -in '" + (dir / "k.pem") + "' -traditional -outform DER -out '" +
                           (dir / "k.der") + "'"),
              0);
    ASSERT_EQ(TempDir::Run("openssl ecparam -name secp224k1 -genkey -noout -out '" + (dir / "e.pem") + "'"), 0);
    ASSERT_EQ(TempDir::Run("openssl pkey -in '" + (dir / "e.pem") + "' -pubout -outform DER -out '" +
                           (dir / "e.der") + "'"),
              0);
    const Bytes seeds[2] = {dertest::ReadFile(dir / "k.der"), dertest::ReadFile(dir / "e.der")};
    std::mt19937 rng(0x6e7);
    for (int i = 0; i < 3000; ++i) {
        Bytes m = seeds[i % 2];
        // The bound is drawn again on each pass, which still gives between one and three edits.
        for (int e = 0; e < 1 + static_cast<int>(rng() % 3); ++e) {
            const size_t at = rng() % m.size();
            // Keeping at + 1 bytes leaves at least one, so the modulo above does not divide by
            // zero.
            if (rng() % 3 == 0) m.resize(at + 1);
            else m[at] = static_cast<u8>(rng());
        }
        // A cut vector keeps its old capacity. The fresh copy is normally allocated at its exact
        // size, so ASan can see a read just past the end.
        const Bytes exact(m);
        BlkAsymKeyTag k;
        // The type is looked at only after success, since a refused key may leave the record
        // unset.
        if (QvDerDecodePriKey(exact.data(), exact.size(), &k) == QV_OK && k.keyType == QV_ASYM_RSA) {
            ASSERT_LE(k.keyLen, 512u);
            ASSERT_LE(k.rsa.exponentLen, 512u);
            u32 len = 0;
            QvDerEncodePriKey(&k, nullptr, &len);
        }
        if (QvDerDecodePubKey(exact.data(), exact.size(), &k) == QV_OK) {
            ASSERT_LE(k.keyLen, 512u);
        }
        if (QvDerGetPubKeyViaSequence(exact.data(), exact.size(), &k) == QV_OK) {
            ASSERT_LE(k.keyLen, 256u);
            u32 len = 0;
            QvDerEncodePubKey(&k, nullptr, &len);
        }
        // Only a successful parse yields a tree to free. Reading the key from it may fail, and
        // that result is ignored.
        BlkBerTreeTag* t = nullptr;
        if (QvBerTreeDeflat(exact.data(), exact.size(), &t) == QV_OK) {
            QvDerTreeGetPublicKey(t, &k);
            QvBerTreeFree(t);
        }
    }
}
