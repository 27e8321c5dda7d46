// CFCA key envelopes: the RSA form opened with the openssl command line, the
// SM2 form opened with our SM2 decryption, and the SM2 enveloped key given
// as consecutive elements.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QvAsymKey.h"
#include "QvBer.h"
#include "QvCommon.h"
#include "QvDer.h"
#include "QvDerKey.h"
#include "QvEcc.h"
#include "QvErrors.h"
#include "QvP12.h"
#include "QvP7.h"
#include "asym_test_util.h"

using namespace asymtest;

namespace {

// Zeroes the tag before filling it, so fields that the generator leaves alone hold zero. SM2 keys
// are generated straight into the tag's d, x and y arrays; other types go through
// QvAsymGenKeyPair, which gets the type and length in the tag itself. The checks are EXPECT and
// not ASSERT because a fatal gtest assertion may be used only in a function that returns void.
BlkAsymKeyTag NewKey(u32 type, u32 len)
{
    BlkAsymKeyTag k;
    memset(&k, 0, sizeof(k));
    k.keyType = type;
    k.keyLen = len;
    if (type == QV_ASYM_SM2) {
        EXPECT_EQ(QvSm2GenKey(k.sm2.d, k.sm2.x, k.sm2.y), 0u);
    } else {
        EXPECT_EQ(QvAsymGenKeyPair(&k), 0u);
    }
    return k;
}

// Holds copies of what the decoder returned, so its buffers can be freed at once. The -1 defaults
// show up in a comparison if the decoder leaves type or symm unwritten.
struct Envelope {
    int type = -1, symm = -1;
    Bytes key, data;
};

// Decodes der, requires the result code want, and moves the outputs into an Envelope. Callers that
// pass an error code use only the check and ignore the returned value.
Envelope Open(const Bytes& der, QvErrorCode want = 0)
{
    Envelope e;
    // A null pointer with length -1 marks an output that was not written. The check below builds
    // on this: on success without a wrapped key, the decoder must have set the key length to 0
    // itself.
    u8 *k = nullptr, *d = nullptr;
    int kLen = -1, dLen = -1;
    EXPECT_EQ(QvCfcaEnvelopDataDecode(der.data(), static_cast<int>(der.size()), &e.type, &e.symm, &k, &kLen, &d, &dLen),
              want);
    if (k) e.key.assign(k, k + kLen);
    if (d) e.data.assign(d, d + dLen);
    if (want == 0 && !k) {
        EXPECT_EQ(kLen, 0);
    }
    // QvMemFree takes the address of the pointer. Both calls are made without a test, also for the
    // SM2 form, where k is still null.
    QvMemFree(&k);
    QvMemFree(&d);
    return e;
}

// Builds an envelope that carries pair for recipient and returns it as a vector, releasing the
// library's buffer. A refused call that leaves out and outLen alone yields an empty vector besides
// the recorded failure.
Bytes Wrap(const BlkAsymKeyTag& recipient, int symm, const BlkAsymKeyTag& pair)
{
    u8* out = nullptr;
    int outLen = 0;
    EXPECT_EQ(QvCfcaEnvelopData(&recipient, symm, &pair, &out, &outLen), 0u);
    Bytes b(out, out + outLen);
    QvMemFree(&out);
    return b;
}

TEST(CfcaEnvelope, RsaFormOpensWithOpenssl)
{
    TempDir dir;
    // The recipient key comes from OpenSSL, so that OpenSSL can open the envelope.
    ASSERT_TRUE(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir.File("r.pem")));
    // The PEM key is rewritten as unencrypted PKCS#8 in DER, the form that the BER tree and
    // PKCS8_parse_prikey are given below. r.pem stays in place for the decryption with pkeyutl.
    ASSERT_TRUE(Shell("openssl pkcs8 -topk8 -nocrypt -in " + dir.File("r.pem") + " -outform DER -out " +
                      dir.File("r.p8")));
    const Bytes p8 = ReadFile(dir.File("r.p8"));
    BlkBerTreeTag* pki = nullptr;
    ASSERT_EQ(QvBerTreeDeflat(p8.data(), static_cast<u32>(p8.size()), &pki), 0u);
    BlkAsymKeyTag recipient;
    ASSERT_EQ(PKCS8_parse_prikey(pki, &recipient), 0u);
    // The tree goes away here while recipient is used to the end of the test, so the test relies
    // on the parsed key not pointing into the tree.
    QvBerTreeFree(pki);

    const BlkAsymKeyTag rsaPair = NewKey(QV_ASYM_RSA, 128);
    const BlkAsymKeyTag sm2Pair = NewKey(QV_ASYM_SM2, 32);
    // The recipient's key type picks the envelope form, not the type of the pair inside. Both an
    // RSA and an SM2 pair must therefore come out in the RSA form.
    for (const BlkAsymKeyTag* pair : {&rsaPair, &sm2Pair}) {
        SCOPED_TRACE(pair->keyType);
        const Bytes der = Wrap(recipient, 4, *pair);
        // SEQUENCE { 1, rsaEncryption, 3DES, ... }
        EXPECT_NE(ToHex(der).find("020101"
                                  "06092A864886F70D010101"
                                  "06092B06010401A6410107"),
                  std::string::npos);
        const Envelope e = Open(der);
        EXPECT_EQ(e.type, 1);
        EXPECT_EQ(e.symm, 4);
        // An RSA ciphertext is as long as the modulus: 2048 bits / 8 = 256 bytes.
        ASSERT_EQ(e.key.size(), 256u);
        WriteFile(dir.File("key.bin"), e.key);
        WriteFile(dir.File("data.bin"), e.data);
        // pkeyutl decrypts with PKCS#1 v1.5 padding unless told otherwise, so the session key has
        // to be wrapped with that padding to come back here.
        ASSERT_TRUE(Shell("openssl pkeyutl -decrypt -inkey " + dir.File("r.pem") + " -in " + dir.File("key.bin") +
                          " -out " + dir.File("session.bin")));
        const Bytes session = ReadFile(dir.File("session.bin"));
        // Three DES keys of 8 bytes each make 24.
        ASSERT_EQ(session.size(), 24u);
        // The cipher name des-ede3 without a mode means ECB, so no IV is passed. enc also strips
        // the block padding, which leaves the bare DER in pri.der.
        ASSERT_TRUE(Shell("openssl enc -d -des-ede3 -K " + ToHex(session) + " -in " + dir.File("data.bin") +
                          " -out " + dir.File("pri.der")));
        // The private key inside is the pair's own DER.
        u8 want[4096];
        // Goes in as the room in want and comes back as the number of bytes written.
        u32 wantLen = sizeof(want);
        ASSERT_EQ(QvDerEncodePriKey(pair, want, &wantLen), 0u);
        EXPECT_EQ(ReadFile(dir.File("pri.der")), Bytes(want, want + wantLen));
        // The rsa command reads RSA keys, so the SM2 pair is covered by the byte comparison alone.
        // With -check OpenSSL also tests that the numbers of the key fit together.
        if (pair->keyType == QV_ASYM_RSA) {
            EXPECT_TRUE(Shell("openssl rsa -inform DER -in " + dir.File("pri.der") + " -check -noout"));
        }
    }
    // Two envelopes of one pair differ: a fresh session key each time.
    EXPECT_NE(Wrap(recipient, 4, rsaPair), Wrap(recipient, 4, rsaPair));
    // Only three-key 3DES is known for RSA recipients.
    u8* out = nullptr;
    int outLen = 0;
    for (int symm : {1, 2, 8, 32, 1024})
        EXPECT_EQ(QvCfcaEnvelopData(&recipient, symm, &rsaPair, &out, &outLen), QV_ERR_INVALID_PARAM) << symm;
    // The five refused calls share out without a reset, so it must still be null after the last
    // one.
    EXPECT_EQ(out, nullptr);
}

TEST(CfcaEnvelope, Sm2FormCarriesThePair)
{
    const BlkAsymKeyTag recipient = NewKey(QV_ASYM_SM2, 32);
    const BlkAsymKeyTag pair = NewKey(QV_ASYM_SM2, 32);
    // The SM2 form encrypts the pair directly with the recipient's public key. No symmetric
    // algorithm takes part, which is why symm is 0 here and reads back as 0 with an empty key.
    const Bytes der = Wrap(recipient, 0, pair);
    ASSERT_GT(der.size(), 2u);
    EXPECT_EQ(der[0], QV_TAG_OCTET_STRING);
    const Envelope e = Open(der);
    EXPECT_EQ(e.type, 2);
    EXPECT_EQ(e.symm, 0);
    EXPECT_TRUE(e.key.empty());
    u8 plain[200];
    u32 plainLen = sizeof(plain);
    ASSERT_EQ(QvSm2Dec(recipient.sm2.d, e.data.data(), static_cast<u32>(e.data.size()), plain, &plainLen), 0u);
    // 32 bytes each for x, y and d. The public point comes first and the private number last.
    ASSERT_EQ(plainLen, 96u);
    EXPECT_EQ(ToHex(plain, 96), ToHex(pair.sm2.x, 32) + ToHex(pair.sm2.y, 32) + ToHex(pair.sm2.d, 32));
    // Only an SM2 pair fits the SM2 form.
    const BlkAsymKeyTag rsa = NewKey(QV_ASYM_RSA, 128);
    u8* out = nullptr;
    int outLen = 0;
    EXPECT_EQ(QvCfcaEnvelopData(&recipient, 0, &rsa, &out, &outLen), QV_ERR_INVALID_PARAM);
    // Curve recipients have no envelope form.
    BlkAsymKeyTag curve = recipient;
    // The copy keeps the SM2 key bytes and changes just the type, so the refusal comes from
    // keyType and not from bad key material.
    curve.keyType = QV_ASYM_PRIME256V1;
    EXPECT_EQ(QvCfcaEnvelopData(&curve, 0, &pair, &out, &outLen), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvCfcaEnvelopData(nullptr, 0, &pair, &out, &outLen), QV_ERR_INVALID_PARAM);
}

TEST(CfcaEnvelope, DecodeShapesAndArguments)
{
    // A single OCTET STRING: the SM2 form.
    const Bytes single = Hex("0405AABBCCDDEE");
    // Tag 04, length 05, then five content bytes. They come back unchanged as data, since decoding
    // does not decrypt.
    const Envelope e = Open(single);
    EXPECT_EQ(e.type, 2);
    EXPECT_EQ(ToHex(e.data), "AABBCCDDEE");
    EXPECT_TRUE(e.key.empty());
    // id-ecPublicKey in the RSA form's place is reported as SM2.
    const Bytes ecForm = Hex("3020 020101 06072A8648CE3D0201 06092B06010401A6410107 0402 0102 0403 030405");
    // The outer length 0x20 is 32 = 3 + 9 + 11 + 4 + 5, the encoded sizes of the five elements.
    // Unlike the single OCTET STRING, this shape has a wrapped key, so type 2 does not imply an
    // empty key.
    const Envelope ec = Open(ecForm);
    EXPECT_EQ(ec.type, 2);
    EXPECT_EQ(ec.symm, 4);
    EXPECT_EQ(ToHex(ec.key), "0102");
    EXPECT_EQ(ToHex(ec.data), "030405");
    // Missing or mistyped elements.
    for (const char* bad : {"3019 020101 06092A864886F70D010101 06092B06010401A6410107",
                            "301D 020101 06092A864886F70D010101 06092B06010401A6410107 0402 0102",
                            "3020 020101 06092A864886F70D010101 06092B06010401A6410107 0402 0102 0201 05",
                            "301E 020101 06092A864886F70D010101 0607 2A864886F70D07 0402 0102 0401 05", "0400"}) {
        // In order: no key and no data, no data, an INTEGER where the data belongs, another
        // identifier in place of the 3DES one, and an empty OCTET STRING. The outer lengths are
        // right (0x19 = 3 + 11 + 11), so the contents are what gets refused.
        SCOPED_TRACE(bad);
        Open(Hex(bad), QV_ERR_INVALID_PARAM);
    }
    // Every truncation of a real envelope: a code and nothing handed out.
    const BlkAsymKeyTag recipient = NewKey(QV_ASYM_RSA, 128);
    const Bytes whole = Wrap(recipient, 4, NewKey(QV_ASYM_RSA, 128));
    // Samples the prefixes of 1, 12, 23 and so on bytes. The bound is strict because the complete
    // envelope would decode.
    for (size_t cut = 1; cut < whole.size(); cut += 11) {
        // Declared inside the loop so that both pointers start null for each cut.
        u8 *k = nullptr, *d = nullptr;
        int t = 0, s = 0, kl = 0, dl = 0;
        EXPECT_EQ(QvCfcaEnvelopDataDecode(whole.data(), static_cast<int>(cut), &t, &s, &k, &kl, &d, &dl),
                  QV_ERR_INVALID_PARAM)
            << cut;
        EXPECT_EQ(k, nullptr);
        EXPECT_EQ(d, nullptr);
    }
    int t = 0, s = 0, kl = 0, dl = 0;
    u8 *k = nullptr, *d = nullptr;
    // The input is the valid seven-byte envelope from above, so each refusal is due to the one
    // null argument: the type output, the data output, then the input itself.
    EXPECT_EQ(QvCfcaEnvelopDataDecode(single.data(), 7, nullptr, &s, &k, &kl, &d, &dl), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvCfcaEnvelopDataDecode(single.data(), 7, &t, &s, &k, &kl, nullptr, &dl), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvCfcaEnvelopDataDecode(nullptr, 7, &t, &s, &k, &kl, &d, &dl), QV_ERR_INVALID_PARAM);
}

// The seven elements of an SM2 enveloped key, in the layout GM/T 0010 uses.
Bytes Sm2Elements(const Bytes& x, const Bytes& y, const Bytes& hash, const Bytes& cipher, const BlkAsymKeyTag& pub,
                  const Bytes& encPri)
{
    // Encodes one element with a one-byte length below 128 and the form 82 hi lo from there on.
    // The 600-byte ciphertext used below gets 82 02 58, since 0x0258 = 600.
    auto tlv = [](u8 tag, const Bytes& v) {
        Bytes out{tag};
        if (v.size() >= 128) {
            out.push_back(0x82);
            out.push_back(static_cast<u8>(v.size() >> 8));
        }
        out.push_back(static_cast<u8>(v.size()));
        out.insert(out.end(), v.begin(), v.end());
        return out;
    };
    // The first octet of a BIT STRING counts unused bits, and 04 marks an uncompressed point. With
    // x and y the content is 2 + 64 = 66 bytes.
    Bytes point{0x00, 0x04};
    point.insert(point.end(), pub.sm2.x, pub.sm2.x + 32);
    point.insert(point.end(), pub.sm2.y, pub.sm2.y + 32);
    // The elements simply follow each other; there is no outer SEQUENCE around them. The
    // identifier takes the first 10 bytes, which the last refusal case below cuts off.
    Bytes all = Hex("06082A811CCF5501822D");  // 1.2.156.10197.1.301
    for (const Bytes& b : {tlv(0x02, x), tlv(0x02, y), tlv(0x04, hash), tlv(0x04, cipher), tlv(0x03, point),
                           tlv(0x03, encPri)})
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

// Builds the elements from a real encryption, decodes them, and decrypts the joined result. The
// pair's d goes in unencrypted, because the decoder only has to extract that field.
TEST(CfcaSm2Envelope, ElementsJoinIntoADecryptableCiphertext)
{
    const BlkAsymKeyTag recipient = NewKey(QV_ASYM_SM2, 32);
    const BlkAsymKeyTag pair = NewKey(QV_ASYM_SM2, 32);
    const Bytes secret = Random(16, 4);
    // C1 || C3 || C2 from our SM2 encryption, spread over the elements.
    u8 c[200];
    u32 cLen = sizeof(c);
    ASSERT_EQ(QvSm2Enc(recipient.sm2.x, recipient.sm2.y, secret.data(), 16, c, &cLen), 0u);
    ASSERT_EQ(cLen, 64u + 32u + 16u);
    Bytes x(c, c + 32), y(c + 32, c + 64), hash(c + 64, c + 96), ct(c + 96, c + 112);
    // INTEGERs keep a leading zero when the top bit is set; the private key
    // BIT STRING has its unused-bit octet.
    Bytes xInt = x, yInt(1 + y.size(), 0x00), encPri(1 + 32, 0x00);
    // y becomes 33 bytes with a leading zero while x stays at 32. The decoder has to drop the
    // extra byte, or the joined ciphertext would be 113 bytes instead of 112.
    std::copy(y.begin(), y.end(), yInt.begin() + 1);
    std::copy(pair.sm2.d, pair.sm2.d + 32, encPri.begin() + 1);
    const Bytes der = Sm2Elements(xInt, yInt, hash, ct, pair, encPri);

    int alg = 0, pubLen = 0, priLen = 0;
    u8 *cipher = nullptr, *pub = nullptr, *pri = nullptr;
    u32 cipherLen = 0;
    ASSERT_EQ(QvCfcaSm2EnvelopDataDecode(der.data(), static_cast<int>(der.size()), &alg, &cipher, &cipherLen, &pub,
                                         &pubLen, &pri, &priLen),
              0u);
    EXPECT_EQ(alg, 2);
    ASSERT_EQ(cipherLen, 112u);
    // The encryption put the hash before the ciphertext; the decoder puts it last.
    EXPECT_EQ(ToHex(cipher, 112), ToHex(x) + ToHex(y) + ToHex(ct) + ToHex(hash));
    // The 66-byte BIT STRING content loses its unused-bits octet and the 04 marker, leaving x and
    // y.
    ASSERT_EQ(pubLen, 64);
    EXPECT_EQ(ToHex(pub, 64), ToHex(pair.sm2.x, 32) + ToHex(pair.sm2.y, 32));
    ASSERT_EQ(priLen, 32);
    EXPECT_EQ(ToHex(pri, 32), ToHex(pair.sm2.d, 32));
    // x || y || ciphertext || hash is C1 C2 C3, which the SM2 decryption reads.
    u8 plain[64];
    u32 plainLen = sizeof(plain);
    ASSERT_EQ(QvSm2Dec(recipient.sm2.d, cipher, cipherLen, plain, &plainLen), 0u);
    EXPECT_EQ(Bytes(plain, plain + plainLen), secret);
    // The same three pointers receive the next decode's buffers, so these have to be freed first.
    QvMemFree(&cipher);
    QvMemFree(&pub);
    QvMemFree(&pri);

    // A long ciphertext is joined whole, however long it is.
    const Bytes longCt = Random(600, 9);
    // Here y goes in at its bare 32 bytes, so both integer widths are accepted.
    const Bytes big = Sm2Elements(x, y, hash, longCt, pair, encPri);
    ASSERT_EQ(QvCfcaSm2EnvelopDataDecode(big.data(), static_cast<int>(big.size()), &alg, &cipher, &cipherLen, &pub,
                                         &pubLen, &pri, &priLen),
              0u);
    EXPECT_EQ(cipherLen, 64u + 600u + 32u);
    EXPECT_EQ(ToHex(cipher + 64, 600), ToHex(longCt));
    QvMemFree(&cipher);
    QvMemFree(&pub);
    QvMemFree(&pri);

    // Wrong sizes and cut inputs are refused with nothing handed out.
    const Bytes shortHash(hash.begin(), hash.begin() + 20);
    const Bytes wide(40, 1);
    // In order: a 20-byte hash, a 40-byte x, a 40-byte private key field, a one-byte ciphertext,
    // the last byte missing, and the leading identifier missing.
    for (const Bytes& bad : {Sm2Elements(x, y, shortHash, ct, pair, encPri), Sm2Elements(wide, y, hash, ct, pair, encPri),
                             Sm2Elements(x, y, hash, ct, pair, wide), Sm2Elements(x, y, hash, Bytes{7}, pair, encPri),
                             Bytes(der.begin(), der.end() - 1), Bytes(der.begin() + 10, der.end())}) {
        cipher = pub = pri = nullptr;
        EXPECT_EQ(QvCfcaSm2EnvelopDataDecode(bad.data(), static_cast<int>(bad.size()), &alg, &cipher, &cipherLen, &pub,
                                             &pubLen, &pri, &priLen),
                  QV_ERR_INVALID_PARAM);
        EXPECT_EQ(cipher, nullptr);
        EXPECT_EQ(pub, nullptr);
        EXPECT_EQ(pri, nullptr);
    }
}

}  // namespace
