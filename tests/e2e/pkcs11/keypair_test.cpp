// Key pairs on the token through the exports, against a private vtoken:
// C_GenerateKeyPair into the container the label names (key specification
// from the id's "#1"/"#2"), checked by openssl verifying the signatures of
// the new keys; the template refusals that never reach the card; and the
// enveloped import of C_UnwrapKey with blobs built by openssl, including
// malformed ones that import nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_frame.h"
#include "PKCS11/newpkcs11/interface/p11_keypair.h"
#include "PKCS11/newpkcs11/interface/p11_tokencrypto.h"
#include "PKCS11/newpkcs11/interface/p11_tokobj.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "tests/support/hex.h"
#include "tests/support/openssl_keys.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/p11_token_session.h"

namespace {

using openssltest::Openssl;
using openssltest::ReadFile;
using openssltest::WriteFile;
using p11test::Bytes;
using p11test::Str;
using p11test::Tmpl;

const BlkP11VendorNumbersTag& Vendor() { return gs_blkP11VendorNumbers; }

class P11KeyPair : public p11test::TokenSession {
protected:
    // Generates a pair; label or id left out when empty.
    CK_RV Generate(CK_MECHANISM_TYPE mech, const std::string& label, const std::string& id, CK_ULONG bits,
                   CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv, CK_SESSION_HANDLE s = 0)
    {
        Tmpl pt, vt_;
        pt.Bool(CKA_VERIFY, true).Bool(CKA_ENCRYPT, true);
        vt_.Bool(CKA_SIGN, true).Bool(CKA_DECRYPT, true);
        if (mech == CKM_RSA_PKCS_KEY_PAIR_GEN) {
            const u8 e[] = {1, 0, 1};
            pt.Ulong(CKA_MODULUS_BITS, bits).Raw(CKA_PUBLIC_EXPONENT, e, sizeof e);
        }
        if (!label.empty()) {
            pt.Text(CKA_LABEL, label);
            vt_.Text(CKA_LABEL, label);
        }
        if (!id.empty()) {
            pt.Text(CKA_ID, id);
            vt_.Text(CKA_ID, id);
        }
        return GenerateWith(mech, pt, vt_, pub, priv, s);
    }
    CK_RV GenerateWith(CK_MECHANISM_TYPE mech, Tmpl pt, Tmpl vt_, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv,
                       CK_SESSION_HANDLE s = 0)
    {
        CK_MECHANISM m{mech, nullptr, 0};
        auto a = pt.Get();
        auto b = vt_.Get();
        return C_GenerateKeyPair(s ? s : session, &m, a.data(), a.size(), b.data(), b.size(), pub, priv);
    }
    long Commands() { return vt.Counter(serial, "commands"); }

    // An RSA public key object as a PEM file for openssl.
    std::string RsaPem(CK_OBJECT_HANDLE pub, const std::string& name)
    {
        const std::string path = vt.dir + "/" + name;
        EXPECT_TRUE(openssltest::RsaPublicPem(Attr(pub, CKA_MODULUS), Attr(pub, CKA_PUBLIC_EXPONENT), path));
        return path;
    }
    // openssl checks an RSA SHA-256 signature made through the exports.
    void ExpectRsaSignatureVerifies(CK_OBJECT_HANDLE priv, const std::string& pem)
    {
        const Bytes msg = Str("signed by a key made on the token");
        const Bytes sig = Sign(CKM_SHA256_RSA_PKCS, priv, msg);
        ASSERT_FALSE(sig.empty());
        WriteFile(vt.dir + "/msg", msg);
        WriteFile(vt.dir + "/sig", sig);
        EXPECT_EQ(Openssl({"dgst", "-sha256", "-verify", pem, "-signature", vt.dir + "/sig", vt.dir + "/msg"}), 0);
    }
    void ExpectSm2SignatureVerifies(CK_OBJECT_HANDLE priv, const std::string& pem)
    {
        const Bytes msg = Str("SM2 with SM3 over Z and the message");
        const Bytes sig = Sign(Vendor().sm2Sm3Sign, priv, msg);
        ASSERT_FALSE(sig.empty());
        WriteFile(vt.dir + "/msg", msg);
        WriteFile(vt.dir + "/sig", sig);
        EXPECT_EQ(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", pem, "-rawin", "-digest", "sm3", "-pkeyopt",
                           "distid:1234567812345678", "-in", vt.dir + "/msg", "-sigfile", vt.dir + "/sig"}),
                  0);
    }
};

TEST_F(P11KeyPair, RsaPairLandsInTheLabelledContainerAndOpensslVerifiesIt)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "C", "C#1", 2048, &pub, &priv), CKR_OK);
    ASSERT_NE(pub, 0u);
    ASSERT_NE(priv, 0u);

    // Both halves are token objects of container C with the signature id.
    const auto found = Find(std::move(Tmpl().Text(CKA_LABEL, "C")));
    EXPECT_EQ(found.size(), 2u);
    for (CK_OBJECT_HANDLE h : {pub, priv}) {
        EXPECT_EQ(Text(h, CKA_LABEL), "C");
        EXPECT_EQ(Text(h, CKA_ID), "C#1");
        EXPECT_TRUE(Flag(h, CKA_TOKEN));
        EXPECT_TRUE(Flag(h, CKA_LOCAL));
    }
    EXPECT_EQ(Ulong(pub, CKA_CLASS), CKO_PUBLIC_KEY);
    EXPECT_EQ(Ulong(priv, CKA_CLASS), CKO_PRIVATE_KEY);
    EXPECT_TRUE(Flag(priv, CKA_PRIVATE));
    EXPECT_TRUE(Flag(priv, CKA_SENSITIVE));
    EXPECT_FALSE(Flag(priv, CKA_EXTRACTABLE));
    EXPECT_EQ(Attr(pub, CKA_MODULUS).size(), 256u);
    EXPECT_EQ(Attr(priv, CKA_MODULUS), Attr(pub, CKA_MODULUS)) << "the private record carries the public values";

    ExpectRsaSignatureVerifies(priv, RsaPem(pub, "c.pem"));

    // The exchange pair of the same container sits beside it.
    CK_OBJECT_HANDLE pub2 = 0, priv2 = 0;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "C", "C#2", 1024, &pub2, &priv2), CKR_OK);
    EXPECT_EQ(Find(std::move(Tmpl().Text(CKA_LABEL, "C"))).size(), 4u);
    EXPECT_EQ(Text(pub2, CKA_ID), "C#2");
    EXPECT_EQ(Attr(pub2, CKA_MODULUS).size(), 128u);
    ExpectRsaSignatureVerifies(priv2, RsaPem(pub2, "c2.pem"));
}

TEST_F(P11KeyPair, AnIdWithoutALabelMakesAContainerWithAUuidName)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "", "X#2", 1024, &pub, &priv), CKR_OK);
    const std::string label = Text(pub, CKA_LABEL);
    ASSERT_EQ(label.size(), 36u) << label;
    EXPECT_EQ(label[8], '-');
    EXPECT_EQ(label[23], '-');
    EXPECT_EQ(Text(priv, CKA_LABEL), label);
    EXPECT_EQ(Text(priv, CKA_ID), "X#2");
    EXPECT_EQ(Find(std::move(Tmpl().Text(CKA_LABEL, label))).size(), 2u);
}

// Templates the provider refuses before any card command.
TEST_F(P11KeyPair, TemplateRefusalsReachNoCard)
{
    const CK_MECHANISM_TYPE rsa = CKM_RSA_PKCS_KEY_PAIR_GEN;
    const u8 e[] = {1, 0, 1};
    auto rsaPub = [&](const std::string& label, const std::string& id) {
        return std::move(Tmpl().Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, e, 3).Text(CKA_LABEL, label)
                             .Text(CKA_ID, id));
    };
    auto priv = [](const std::string& label, const std::string& id) {
        return std::move(Tmpl().Text(CKA_LABEL, label).Text(CKA_ID, id));
    };
    struct Row {
        const char* what;
        CK_MECHANISM_TYPE mech;
        Tmpl pub, priv;
        CK_RV expect;
    } rows[] = {
        {"id ending #3", rsa, rsaPub("R", "R#3"), priv("R", "R#3"), CKR_TEMPLATE_INCONSISTENT},
        {"id ending #0", rsa, rsaPub("R", "R#0"), priv("R", "R#0"), CKR_TEMPLATE_INCONSISTENT},
        {"ids differ", rsa, rsaPub("R", "R#1"), priv("R", "R#2"), CKR_TEMPLATE_INCONSISTENT},
        {"labels differ", rsa, rsaPub("R", "R#1"), priv("S", "R#1"), CKR_TEMPLATE_INCONSISTENT},
        {"public class", rsa, std::move(rsaPub("R", "R#1").Ulong(CKA_CLASS, CKO_PRIVATE_KEY)), priv("R", "R#1"),
         CKR_TEMPLATE_INCONSISTENT},
        {"private class", rsa, rsaPub("R", "R#1"), std::move(priv("R", "R#1").Ulong(CKA_CLASS, CKO_SECRET_KEY)),
         CKR_TEMPLATE_INCONSISTENT},
        {"SM2 key type under the RSA mechanism", rsa, rsaPub("R", "R#1"),
         std::move(priv("R", "R#1").Ulong(CKA_KEY_TYPE, Vendor().keySm2)), CKR_TEMPLATE_INCONSISTENT},
        {"no modulus size", rsa, std::move(Tmpl().Raw(CKA_PUBLIC_EXPONENT, e, 3).Text(CKA_LABEL, "R").Text(CKA_ID, "R#1")),
         priv("R", "R#1"), CKR_TEMPLATE_INCOMPLETE},
        {"a modulus size off the byte", rsa,
         std::move(Tmpl().Ulong(CKA_MODULUS_BITS, 1001).Raw(CKA_PUBLIC_EXPONENT, e, 3).Text(CKA_LABEL, "R")
                       .Text(CKA_ID, "R#1")),
         priv("R", "R#1"), CKR_ATTRIBUTE_VALUE_INVALID},
        {"a modulus size the token has not", rsa,
         std::move(Tmpl().Ulong(CKA_MODULUS_BITS, 3072).Raw(CKA_PUBLIC_EXPONENT, e, 3).Text(CKA_LABEL, "R")
                       .Text(CKA_ID, "R#1")),
         priv("R", "R#1"), CKR_KEY_SIZE_RANGE},
        {"not a key-pair mechanism", CKM_AES_KEY_GEN, rsaPub("R", "R#1"), priv("R", "R#1"), CKR_MECHANISM_INVALID},
    };
    for (Row& r : rows) {
        const long before = Commands();
        CK_OBJECT_HANDLE pub = 7, prv = 7;
        EXPECT_EQ(GenerateWith(r.mech, r.pub, r.priv, &pub, &prv), r.expect) << r.what;
        EXPECT_EQ(pub, 0u) << r.what;
        EXPECT_EQ(prv, 0u) << r.what;
        EXPECT_EQ(Commands(), before) << r.what << ": the card was reached";
    }
    EXPECT_TRUE(Find(std::move(Tmpl().Text(CKA_LABEL, "R"))).empty());
}

TEST_F(P11KeyPair, OnlyAWritingUserSessionGenerates)
{
    CK_SESSION_HANDLE ro = 0;
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "P", "P#1", 1024, &pub, &priv, ro), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(C_Logout(session), CKR_OK);
    // Even a template asking for a public private key: the private half is
    // always private.
    Tmpl pt, vt_;
    const u8 e[] = {1, 0, 1};
    pt.Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, e, 3).Text(CKA_LABEL, "P").Text(CKA_ID, "P#1");
    vt_.Text(CKA_LABEL, "P").Text(CKA_ID, "P#1").Bool(CKA_PRIVATE, false);
    EXPECT_EQ(GenerateWith(CKM_RSA_PKCS_KEY_PAIR_GEN, pt, vt_, &pub, &priv), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(P11KeyPair, Sm2PairGivesItsPointAndOpensslVerifiesIt)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(Generate(Vendor().sm2KeyPairGen, "S", "S#1", 0, &pub, &priv), CKR_OK);
    const Bytes x = Attr(pub, Vendor().attrSm2X), y = Attr(pub, Vendor().attrSm2Y);
    ASSERT_EQ(x.size(), 32u);
    ASSERT_EQ(y.size(), 32u);
    EXPECT_EQ(Attr(priv, Vendor().attrSm2X), x);
    EXPECT_EQ(Attr(priv, Vendor().attrSm2Y), y);
    EXPECT_EQ(Ulong(pub, CKA_KEY_TYPE), Vendor().keySm2);
    const std::string pem = vt.dir + "/s.pem";
    ASSERT_TRUE(openssltest::Sm2PublicPem(x.data(), y.data(), pem));
    ExpectSm2SignatureVerifies(priv, pem);
}

// The point the adapter reads off the token for a key handle is the pair's
// public key: the same for either half, what the public key object shows,
// and the key openssl verifies the pair's signature with.  An RSA pair has
// no point.
TEST_F(P11KeyPair, PublicPointReadOffTheTokenIsThePairs)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(Generate(Vendor().sm2KeyPairGen, "Q", "Q#1", 0, &pub, &priv), CKR_OK);
    auto read = [&](CK_OBJECT_HANDLE key, Bytes* x, Bytes* y) {
        P11CallLock lock;
        u32 xl = static_cast<u32>(x->size()), yl = static_cast<u32>(y->size());
        const u32 rc = P11TokenReadPublicPoint(static_cast<u32>(slot), key, x->empty() ? nullptr : x->data(), &xl,
                                               y->empty() ? nullptr : y->data(), &yl);
        if (rc == 0) {
            x->resize(xl);
            y->resize(yl);
        }
        return rc;
    };
    Bytes x(64), y(64);
    ASSERT_EQ(read(pub, &x, &y), 0u);
    ASSERT_EQ(x.size(), 32u);
    ASSERT_EQ(y.size(), 32u);
    EXPECT_EQ(x, Attr(pub, Vendor().attrSm2X));
    EXPECT_EQ(y, Attr(pub, Vendor().attrSm2Y));
    Bytes px(32), py(32);
    ASSERT_EQ(read(priv, &px, &py), 0u);
    EXPECT_EQ(px, x) << "either half names the same pair";
    EXPECT_EQ(py, y);
    const std::string pem = vt.dir + "/q.pem";
    ASSERT_TRUE(openssltest::Sm2PublicPem(x.data(), y.data(), pem));
    ExpectSm2SignatureVerifies(priv, pem);

    // The size rule, per coordinate.
    Bytes none, noneY;
    EXPECT_EQ(read(pub, &none, &noneY), 0u);
    EXPECT_EQ(none.size(), 32u) << "no buffer: the length";
    Bytes shortX(31), fullY(32);
    EXPECT_EQ(read(pub, &shortX, &fullY), static_cast<u32>(CKR_BUFFER_TOO_SMALL));

    CK_OBJECT_HANDLE rsaPub = 0, rsaPriv = 0;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "QR", "QR#1", 1024, &rsaPub, &rsaPriv), CKR_OK);
    Bytes rx(64), ry(64);
    EXPECT_EQ(read(rsaPub, &rx, &ry), static_cast<u32>(CKR_KEY_TYPE_INCONSISTENT));
    EXPECT_EQ(read(0x3FFFFFFF, &rx, &ry), static_cast<u32>(CKR_KEY_HANDLE_INVALID));
}

// A token without room for a record (6A80 on its write) keeps the key: the
// object's attributes are then synthesised from the container.
TEST_F(P11KeyPair, ARefusedRecordWriteKeepsTheKey)
{
    int status = -1;
    vt.Ctl({"fault", "--serial", serial, "fail-command", "33.E8=6A80"}, &status);
    ASSERT_EQ(status, 0);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "K", "K#1", 1024, &pub, &priv), CKR_OK);
    // The public record (written first) was refused: its set is the
    // synthesised one, which does not say local; the private record stands.
    EXPECT_EQ(Text(pub, CKA_LABEL), "K");
    EXPECT_EQ(Text(pub, CKA_ID), "K#1");
    EXPECT_FALSE(Flag(pub, CKA_LOCAL));
    EXPECT_TRUE(Flag(priv, CKA_LOCAL));
    EXPECT_EQ(Attr(pub, CKA_MODULUS).size(), 128u);
    ExpectRsaSignatureVerifies(priv, RsaPem(pub, "k.pem"));
}

// A generation the card refuses half way takes back at once what it made,
// as the next use of the token would after a kill: the container it made,
// the key it made, the records it began; a container that was there keeps
// its other pair.
TEST_F(P11KeyPair, ARefusalHalfWayTakesBackWhatTheGenerationMade)
{
    auto containers = [&] {
        std::vector<std::string> names;
        u32 model = 0, app = 0, cnts[64], n = 64;
        if (P11TokenObjectApp(static_cast<u32>(slot), &model, &app) != 0 || XSlotCntList(app, cnts, &n) != 0)
            return names;
        for (u32 i = 0; i < n && i < 64; ++i) {
            BlkSlotCntInfoTag info;
            memset(&info, 0, sizeof info);
            if (XSlotCntGetInfo(cnts[i], &info) == 0)
                names.emplace_back(info.name, strnlen(info.name, sizeof info.name));
        }
        return names;
    };
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(Generate(Vendor().sm2KeyPairGen, "H", "H#1", 0, &pub, &priv), CKR_OK);
    const struct {
        const char* refused;  // the command the card refuses, and how
        const char* label;    // "H": the container with a signature pair
        CK_MECHANISM_TYPE mech;
    } rows[] = {
        {"40=6A84", "F", CKM_RSA_PKCS_KEY_PAIR_GEN},    {"54=6A84", "F", CKM_RSA_PKCS_KEY_PAIR_GEN},
        {"33.E5=6A84", "F", CKM_RSA_PKCS_KEY_PAIR_GEN}, {"33.E8=6581", "F", CKM_RSA_PKCS_KEY_PAIR_GEN},
        {"33.EA=6A84", "H", Vendor().sm2KeyPairGen},     {"33.E8=6581", "H", Vendor().sm2KeyPairGen},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.refused);
        int status = -1;
        vt.Ctl({"fault", "--serial", serial, "fail-command", r.refused}, &status);
        ASSERT_EQ(status, 0);
        const std::string label = r.label;
        EXPECT_NE(Generate(r.mech, label, label + (label == "H" ? "#2" : "#1"), 1024, &pub, &priv), CKR_OK);
        vt.Ctl({"fault", "--serial", serial, "clear"});
        EXPECT_EQ(containers(), std::vector<std::string>{"H"});
        EXPECT_TRUE(Find(std::move(Tmpl().Text(CKA_LABEL, "F"))).empty());
        EXPECT_EQ(Find(std::move(Tmpl().Text(CKA_LABEL, "H"))).size(), 2u);
        EXPECT_EQ(Find(std::move(Tmpl().Text(CKA_ID, "H#1"))).size(), 2u) << "the other pair";
    }
}

// The mode rule of the default generation check (the GM card neither reports
// the parameter nor takes a mode, so it is shown on the rule itself).
TEST(P11KeyPairMode, ParameterByteFiveLetsTheContainerNameChoose)
{
    u8 set[512] = {}, clear[512] = {};
    set[5] = 1;
    struct Row {
        const u8* param;
        const char* name;
        u32 algorithm;
        u32 mode;
    } rows[] = {
        {set, "@1keys", 1, 5},  {set, "@2keys", 1, 6},  {set, "@3keys", 2, 7}, {set, "@4keys", 1, 7},
        {set, "plain", 2, 6},   {clear, "@2keys", 1, 7}, {clear, "@1keys", 2, 6}, {nullptr, "@2keys", 1, 7},
    };
    for (const Row& r : rows)
        EXPECT_EQ(P11KeyPairGenMode(r.param, r.param ? 512u : 0u, r.name, strlen(r.name), r.algorithm), r.mode)
            << r.name << " algorithm " << r.algorithm;
}

// ---- enveloped import -------------------------------------------------------------------------------

// The blob C_UnwrapKey takes: u16 format, u32 algorithm, u32 symmetric
// algorithm, u32 L1, the wrapped session key, u32 L2, the encrypted key.
Bytes Blob(u16 format, u32 algorithm, u32 symmetric, const Bytes& wrapped, const Bytes& encrypted)
{
    Bytes b(2 + 4 + 4);
    memcpy(b.data(), &format, 2);
    memcpy(b.data() + 2, &algorithm, 4);
    memcpy(b.data() + 6, &symmetric, 4);
    auto put = [&](const Bytes& part) {
        const u32 n = static_cast<u32>(part.size());
        const u8* p = reinterpret_cast<const u8*>(&n);
        b.insert(b.end(), p, p + 4);
        b.insert(b.end(), part.begin(), part.end());
    };
    put(wrapped);
    put(encrypted);
    return b;
}

class P11EnvelopedImport : public P11KeyPair {
protected:
    CK_RV Unwrap(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes& blob, CK_KEY_TYPE type,
                 const std::string& label, const std::string& id, CK_OBJECT_HANDLE* out)
    {
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, type).Bool(CKA_TOKEN, true).Text(CKA_LABEL, label);
        t.Text(CKA_ID, id).Bool(CKA_SIGN, true);
        auto v = t.Get();
        CK_MECHANISM m{mech, nullptr, 0};
        return C_UnwrapKey(session, &m, key, const_cast<u8*>(blob.data()), blob.size(), v.data(), v.size(), out);
    }
    std::string SessionKeyHex()
    {
        sessionKey = Bytes(16);
        for (size_t i = 0; i < 16; ++i) sessionKey[i] = static_cast<u8>(0xA5 ^ (i * 37));
        WriteFile(vt.dir + "/sk", sessionKey);
        return testhex::ToHex(sessionKey);
    }
    Bytes sessionKey;
};

TEST_F(P11EnvelopedImport, RsaBlobImportsAndSignsAndMalformedOnesImportNothing)
{
    // The container's signature pair receives the session key.
    CK_OBJECT_HANDLE signPub = 0, signPriv = 0;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "E", "E#1", 1024, &signPub, &signPriv), CKR_OK);
    const std::string signPem = RsaPem(signPub, "sign.pem");

    // openssl makes the new key and the envelope: the PKCS#1 key under SM4-CBC
    // (zero IV), the session key under the signature key.
    const std::string d = vt.dir;
    ASSERT_EQ(Openssl({"genrsa", "-out", d + "/new.pem", "1024"}), 0);
    ASSERT_EQ(Openssl({"rsa", "-in", d + "/new.pem", "-traditional", "-outform", "DER", "-out", d + "/new.der"}), 0);
    const std::string sk = SessionKeyHex();
    ASSERT_EQ(Openssl({"enc", "-sm4-cbc", "-K", sk, "-iv", std::string(32, '0'), "-in", d + "/new.der", "-out",
                       d + "/enc"}),
              0);
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", signPem, "-in", d + "/sk", "-out", d + "/wk"}), 0);
    const Bytes wrapped = ReadFile(d + "/wk"), encrypted = ReadFile(d + "/enc");
    ASSERT_EQ(wrapped.size(), 128u);
    const u32 sym = static_cast<u32>(Vendor().further[1]);
    const Bytes good = Blob(1, 1, sym, wrapped, encrypted);

    Bytes tooLong = good;
    tooLong.push_back(0);
    Bytes hugeL1 = good;
    const u32 huge = 0xFFFFFFF0u;
    memcpy(hugeL1.data() + 10, &huge, 4);
    struct Row {
        const char* what;
        Bytes blob;
        CK_RV expect;
    } rows[] = {
        {"a byte too long", tooLong, CKR_WRAPPED_KEY_LEN_RANGE},
        {"shorter than the fixed fields", Bytes(good.begin(), good.begin() + 18), CKR_WRAPPED_KEY_LEN_RANGE},
        {"L1 beyond the end", hugeL1, CKR_WRAPPED_KEY_LEN_RANGE},
        {"format 2", Blob(2, 1, sym, wrapped, encrypted), CKR_WRAPPED_KEY_INVALID},
        {"SM2 algorithm for an RSA key", Blob(1, static_cast<u32>(Vendor().sm2Encrypt), sym, wrapped, encrypted),
         CKR_WRAPPED_KEY_INVALID},
        {"another symmetric algorithm", Blob(1, 1, sym + 1, wrapped, encrypted), CKR_WRAPPED_KEY_INVALID},
        {"L1 not an RSA size", Blob(1, 1, sym, Bytes(wrapped.begin(), wrapped.begin() + 100), encrypted),
         CKR_WRAPPED_KEY_INVALID},
    };
    for (const Row& r : rows) {
        CK_OBJECT_HANDLE h = 7;
        EXPECT_EQ(Unwrap(CKM_RSA_PKCS, signPriv, r.blob, CKK_RSA, "E", "E#2", &h), r.expect) << r.what;
        EXPECT_EQ(h, 0u) << r.what;
        EXPECT_TRUE(Find(std::move(Tmpl().Text(CKA_ID, "E#2"))).empty()) << r.what << ": something was imported";
    }
    // A signature key that reads CKA_UNWRAP false opens no envelope.
    for (const CK_BBOOL unwraps : {CK_FALSE, CK_TRUE}) {
        CK_ATTRIBUTE use{CKA_UNWRAP, const_cast<CK_BBOOL*>(&unwraps), 1};
        ASSERT_EQ(C_SetAttributeValue(session, signPriv, &use, 1), CKR_OK);
        if (unwraps) break;
        CK_OBJECT_HANDLE h = 7;
        EXPECT_EQ(Unwrap(CKM_RSA_PKCS, signPriv, good, CKK_RSA, "E", "E#2", &h), CKR_KEY_FUNCTION_NOT_PERMITTED);
        EXPECT_EQ(h, 0u);
        EXPECT_TRUE(Find(std::move(Tmpl().Text(CKA_ID, "E#2"))).empty()) << "something was imported";
    }

    // The container is the one named exactly: "EX" names none (a prefix
    // match would take "E"); a label counted with its NUL names "E".
    CK_OBJECT_HANDLE imported = 0;
    EXPECT_EQ(Unwrap(CKM_RSA_PKCS, signPriv, good, CKK_RSA, "EX", "E#2", &imported), CKR_DEVICE_ERROR);
    EXPECT_TRUE(Find(std::move(Tmpl().Text(CKA_ID, "E#2"))).empty());
    const std::string counted("E", 2);
    ASSERT_EQ(Unwrap(CKM_RSA_PKCS, signPriv, good, CKK_RSA, counted, "E#2", &imported), CKR_OK);
    EXPECT_EQ(Ulong(imported, CKA_CLASS), CKO_PRIVATE_KEY);
    EXPECT_TRUE(Flag(imported, CKA_SENSITIVE));
    EXPECT_FALSE(Flag(imported, CKA_EXTRACTABLE));
    EXPECT_EQ(Text(imported, CKA_LABEL), counted);
    const auto pair = Find(std::move(Tmpl().Text(CKA_ID, "E#2")));
    EXPECT_EQ(pair.size(), 2u);
    // openssl checks the imported key's signature with the key it made.
    ASSERT_EQ(Openssl({"pkey", "-in", d + "/new.pem", "-pubout", "-out", d + "/newpub.pem"}), 0);
    ExpectRsaSignatureVerifies(imported, d + "/newpub.pem");
}

TEST_F(P11EnvelopedImport, Sm2BlobImportsAndSigns)
{
    CK_OBJECT_HANDLE signPub = 0, signPriv = 0;
    ASSERT_EQ(Generate(Vendor().sm2KeyPairGen, "F", "F#1", 0, &signPub, &signPriv), CKR_OK);
    const std::string d = vt.dir;
    ASSERT_TRUE(openssltest::Sm2PublicPem(Attr(signPub, Vendor().attrSm2X).data(),
                                          Attr(signPub, Vendor().attrSm2Y).data(), d + "/sign.pem"));

    // openssl makes the new key, enciphers its scalar under the session key
    // (SM4-ECB) and the session key to the signature key (SM2).
    ASSERT_EQ(Openssl({"genpkey", "-algorithm", "SM2", "-out", d + "/new.pem"}), 0);
    Bytes scalar, x, y;
    ASSERT_TRUE(openssltest::Sm2PrivateParts(d + "/new.pem", &scalar, &x, &y));
    WriteFile(d + "/scalar", scalar);
    const std::string sk = SessionKeyHex();
    ASSERT_EQ(Openssl({"enc", "-sm4-ecb", "-nopad", "-K", sk, "-in", d + "/scalar", "-out", d + "/enc"}), 0);
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", d + "/sign.pem", "-in", d + "/sk", "-out",
                       d + "/wk"}),
              0);
    const Bytes wrapped = openssltest::Sm2DerToRaw(ReadFile(d + "/wk"));
    Bytes encrypted = ReadFile(d + "/enc");
    ASSERT_EQ(encrypted.size(), 32u);
    encrypted.insert(encrypted.end(), x.begin(), x.end());
    encrypted.insert(encrypted.end(), y.begin(), y.end());
    const Bytes blob =
        Blob(1, static_cast<u32>(Vendor().sm2Encrypt), static_cast<u32>(Vendor().further[1]), wrapped, encrypted);

    CK_OBJECT_HANDLE imported = 0;
    // A template asking for what the card cannot honour is refused before it.
    const long before = Commands();
    {
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, Vendor().keySm2).Bool(CKA_TOKEN, true);
        t.Text(CKA_LABEL, "F").Text(CKA_ID, "F#2").Bool(CKA_EXTRACTABLE, true);
        auto v = t.Get();
        CK_MECHANISM m{Vendor().sm2Encrypt, nullptr, 0};
        EXPECT_EQ(C_UnwrapKey(session, &m, signPriv, const_cast<u8*>(blob.data()), blob.size(), v.data(), v.size(),
                              &imported),
                  CKR_ATTRIBUTE_VALUE_INVALID);
    }
    EXPECT_EQ(Commands(), before);
    ASSERT_EQ(Unwrap(Vendor().sm2Encrypt, signPriv, blob, Vendor().keySm2, "F", "F#2", &imported), CKR_OK);
    // The card keeps the key's parts: sensitive, unextractable, imported.
    EXPECT_TRUE(Flag(imported, CKA_SENSITIVE));
    EXPECT_FALSE(Flag(imported, CKA_EXTRACTABLE));
    EXPECT_FALSE(Flag(imported, CKA_ALWAYS_SENSITIVE));
    CK_ATTRIBUTE scalarAttr{Vendor().attrSm2Private, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(session, imported, &scalarAttr, 1), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(Attr(imported, Vendor().attrSm2X), x);
    EXPECT_EQ(Attr(imported, Vendor().attrSm2Y), y);
    const auto pubs = Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Text(CKA_ID, "F#2")));
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(Text(pubs[0], Vendor().attrSm2Curve), "ChinaSM2Curve");
    ASSERT_TRUE(openssltest::Sm2PublicPem(x.data(), y.data(), d + "/newpub.pem"));
    ExpectSm2SignatureVerifies(imported, d + "/newpub.pem");
}

}  // namespace
