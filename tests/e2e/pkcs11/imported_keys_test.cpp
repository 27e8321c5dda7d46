// Private keys the host hands to the token, against a private vtoken: the
// card keeps their parts and never gives them back, so every private key on
// the token reads CKA_SENSITIVE true and CKA_EXTRACTABLE false and answers
// CKR_ATTRIBUTE_SENSITIVE for its parts, whatever template brought it there
// (Java's keytool sends none of the flags, NSS's pk12util CKA_SENSITIVE
// true); a template asking for the opposite is refused before the card.
// Session keys keep their parts.  Signatures of the imported keys are
// checked by openssl with the key it made.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_token.h"
#include "PKCS11/newpkcs11/interface/p11_tokobj.h"
#include "common/QvScopedOverride.h"
#include "common/QvSettings.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "slot/TokenDrvReg.h"
#include "tests/e2e/users/user_program.h"
#include "tests/support/openssl_keys.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/other_user.h"
#include "tests/support/p11_token_session.h"
#include "tests/support/sm2_bad_scalars.h"
#include "tests/support/uistub_standin.h"

namespace {

using openssltest::Openssl;
using openssltest::WriteFile;
using p11test::Bytes;
using p11test::Str;
using p11test::Tmpl;

const BlkP11VendorNumbersTag& Vendor() { return gs_blkP11VendorNumbers; }

using p11test::kRsaPartTypes;

// The user confirms an import with the PIN in a dialog: the tokenui
// stand-in answers it.
class P11ImportedKeys : public p11test::StandInSession {
protected:
    void SetUp() override
    {
        StandInSession::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(NewRsaKey());
    }
    // A new RSA key of openssl's, the one the next templates carry (a key
    // goes to the token once: its half of a container is then taken).
    void NewRsaKey()
    {
        const std::string pem = vt.dir + "/rsa.pem";
        ASSERT_EQ(Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", pem}), 0);
        ASSERT_EQ(Openssl({"pkey", "-in", pem, "-pubout", "-out", vt.dir + "/rsa.pub"}), 0);
        ASSERT_TRUE(openssltest::RsaPrivateParts(pem, &parts));
        ASSERT_EQ(parts.size(), 8u);
    }
    // An RSA private key template with the eight parts (the key's, or
    // those given) and the entries given.
    Tmpl RsaKey(Tmpl t) { return RsaKeyOf(std::move(t), parts); }
    static Tmpl RsaKeyOf(Tmpl t, const std::vector<Bytes>& with)
    {
        t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA);
        return t.RsaParts(with);
    }
    CK_RV Create(Tmpl t, CK_OBJECT_HANDLE* h)
    {
        auto v = t.Get();
        *h = 0;
        return C_CreateObject(session, v.data(), v.size(), h);
    }
    long Commands() { return vt.Counter(serial, "commands"); }

    // The provider started afresh: what a second process reads.
    void Restart()
    {
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        slot = p11test::TokenSlot();
        ASSERT_NE(slot, 0u);
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
    }

    // The answer to reading one attribute, and the length it reports.
    CK_RV Read(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_ULONG* length = nullptr)
    {
        u8 buf[1024];
        CK_ATTRIBUTE a{type, buf, sizeof buf};
        const CK_RV rv = C_GetAttributeValue(session, h, &a, 1);
        if (length) *length = a.ulValueLen;
        return rv;
    }

    // What a private key on the token answers: the four flags of an
    // imported key (or of a generated one), its secret parts refused.
    void ExpectTokenKey(const std::string& what, CK_OBJECT_HANDLE h, const std::vector<CK_ATTRIBUTE_TYPE>& secret,
                        bool generated = false)
    {
        EXPECT_TRUE(Flag(h, CKA_SENSITIVE)) << what;
        EXPECT_FALSE(Flag(h, CKA_EXTRACTABLE)) << what;
        EXPECT_EQ(Flag(h, CKA_ALWAYS_SENSITIVE), generated) << what;
        EXPECT_EQ(Flag(h, CKA_NEVER_EXTRACTABLE), generated) << what;
        for (CK_ATTRIBUTE_TYPE t : secret) {
            CK_ULONG n = 0;
            EXPECT_EQ(Read(h, t, &n), CKR_ATTRIBUTE_SENSITIVE) << what << ": part 0x" << std::hex << t;
            EXPECT_EQ(n, CK_UNAVAILABLE_INFORMATION) << what << ": part 0x" << std::hex << t;
        }
    }
    void ExpectOpensslVerifies(const std::string& what, CK_OBJECT_HANDLE h)
    {
        const Bytes msg = Str("signed by a key openssl made");
        CK_RV rv = CKR_OK;
        const Bytes sig = Sign(CKM_SHA256_RSA_PKCS, h, msg, &rv);
        ASSERT_EQ(rv, CKR_OK) << what;
        WriteFile(vt.dir + "/msg", msg);
        WriteFile(vt.dir + "/sig", sig);
        EXPECT_EQ(Openssl({"dgst", "-sha256", "-verify", vt.dir + "/rsa.pub", "-signature", vt.dir + "/sig",
                           vt.dir + "/msg"}),
                  0)
            << what;
    }

    std::vector<std::vector<u8>> parts;
};

const std::vector<CK_ATTRIBUTE_TYPE> kRsaSecret(kRsaPartTypes + 2, kRsaPartTypes + 8);

TEST_F(P11ImportedKeys, TokenPrivateKeysAreSensitiveWhateverTheTemplateLeftOut)
{
    const Bytes nssId = {0x3c, 0x5f, 0x11, 0x9a, 0x02, 0x00, 0x7e, 0xd4, 0x61, 0x88,
                         0x90, 0x13, 0xfe, 0x21, 0x45, 0x0b, 0x7c, 0x33, 0x66, 0xa1};
    struct Row {
        const char* what;
        Tmpl extra;
    } rows[] = {
        // SunPKCS11 (keytool -genkeypair, -importkeystore): no CKA_SENSITIVE,
        // no CKA_EXTRACTABLE, its alias as the id.
        {"Java-like", std::move(Tmpl().Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Text(CKA_ID, "mykey"))},
        // pk12util: CKA_SENSITIVE true, no CKA_EXTRACTABLE, the key's hash as the id.
        {"NSS-like", std::move(Tmpl()
                                   .Bool(CKA_TOKEN, true)
                                   .Bool(CKA_PRIVATE, true)
                                   .Bool(CKA_SENSITIVE, true)
                                   .Text(CKA_LABEL, "nss")
                                   .Raw(CKA_ID, nssId.data(), nssId.size())
                                   .Bool(CKA_SIGN, true))},
    };
    std::vector<CK_OBJECT_HANDLE> made;
    for (Row& r : rows) {
        ASSERT_NO_FATAL_FAILURE(NewRsaKey());
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(Create(RsaKey(std::move(r.extra)), &h), CKR_OK) << r.what;
        ExpectTokenKey(r.what, h, kRsaSecret);
        EXPECT_EQ(Attr(h, CKA_MODULUS), parts[0]) << r.what << ": the public parts stay readable";
        EXPECT_EQ(Attr(h, CKA_PUBLIC_EXPONENT), parts[1]) << r.what;
        ExpectOpensslVerifies(r.what, h);
        made.push_back(h);
    }

    // Asking for what the token cannot honour, or parts that make no key
    // (checked as the key that does not parse): refused before the card.
    // The parts are the key's with one changed (index, new value), or as
    // they are (index 8).
    auto changed = [&](size_t i, Bytes value) {
        std::vector<Bytes> p = parts;
        if (i < p.size()) p[i] = std::move(value);
        return p;
    };
    auto flipped = [&](size_t i) {
        Bytes v = parts[i];
        v.back() ^= 0x02;
        return changed(i, v);
    };
    struct Refused {
        const char* what;
        Tmpl extra;
        std::vector<Bytes> parts;
        CK_RV want;
    } refused[] = {
        {"CKA_SENSITIVE false", std::move(Tmpl().Bool(CKA_TOKEN, true).Bool(CKA_SENSITIVE, false).Text(CKA_ID, "r1")),
         parts, CKR_ATTRIBUTE_VALUE_INVALID},
        {"CKA_EXTRACTABLE true", std::move(Tmpl().Bool(CKA_TOKEN, true).Bool(CKA_EXTRACTABLE, true).Text(CKA_ID, "r2")),
         parts, CKR_ATTRIBUTE_VALUE_INVALID},
        {"both", std::move(Tmpl()
                               .Bool(CKA_TOKEN, true)
                               .Bool(CKA_SENSITIVE, false)
                               .Bool(CKA_EXTRACTABLE, true)
                               .Text(CKA_ID, "r3")),
         parts, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a first prime of another key", std::move(Tmpl().Bool(CKA_TOKEN, true).Text(CKA_ID, "r4")), flipped(3),
         CKR_MECHANISM_INVALID},
        {"a private exponent of another key", std::move(Tmpl().Bool(CKA_TOKEN, true).Text(CKA_ID, "r5")), flipped(2),
         CKR_MECHANISM_INVALID},
        {"a coefficient of another key", std::move(Tmpl().Bool(CKA_TOKEN, true).Text(CKA_ID, "r6")), flipped(7),
         CKR_MECHANISM_INVALID},
        {"a modulus of another key", std::move(Tmpl().Bool(CKA_TOKEN, true).Text(CKA_ID, "r7")), flipped(0),
         CKR_MECHANISM_INVALID},
        {"an empty first prime", std::move(Tmpl().Bool(CKA_TOKEN, true).Text(CKA_ID, "r8")), changed(3, {}),
         CKR_MECHANISM_INVALID},
        {"an empty private exponent", std::move(Tmpl().Bool(CKA_TOKEN, true).Text(CKA_ID, "r9")), changed(2, {}),
         CKR_MECHANISM_INVALID},
        {"an all-zero coefficient", std::move(Tmpl().Bool(CKA_TOKEN, true).Text(CKA_ID, "r10")),
         changed(7, Bytes(parts[7].size(), 0)), CKR_MECHANISM_INVALID},
        {"an empty second exponent", std::move(Tmpl().Bool(CKA_TOKEN, true).Text(CKA_LABEL, "r11").Text(CKA_ID, "r11#1")),
         changed(6, {}), CKR_MECHANISM_INVALID},
    };
    const size_t before = Find(Tmpl()).size();
    for (Refused& r : refused) {
        const long commands = Commands();
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(Create(RsaKeyOf(std::move(r.extra), r.parts), &h), r.want) << r.what;
        EXPECT_EQ(h, 0u) << r.what;
        EXPECT_EQ(Commands(), commands) << r.what << ": nothing reached the card";
    }
    EXPECT_EQ(Find(Tmpl()).size(), before) << "nothing of the refused keys is on the token";

    // A session key keeps its parts and the defaults.
    CK_OBJECT_HANDLE inSession = 0;
    ASSERT_EQ(Create(RsaKey(std::move(Tmpl().Bool(CKA_TOKEN, false))), &inSession), CKR_OK);
    EXPECT_FALSE(Flag(inSession, CKA_SENSITIVE));
    EXPECT_TRUE(Flag(inSession, CKA_EXTRACTABLE));
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(Attr(inSession, kRsaPartTypes[i]), parts[i]) << "session key part " << i;
    CK_OBJECT_HANDLE sensitiveSession = 0;
    ASSERT_EQ(Create(RsaKey(std::move(Tmpl().Bool(CKA_TOKEN, false).Bool(CKA_EXTRACTABLE, true))), &sensitiveSession),
              CKR_OK)
        << "a session key may be extractable";

    // A key made on the token stays always sensitive and never extractable.
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    {
        const u8 e[] = {1, 0, 1};
        Tmpl pt, vt_;
        pt.Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, e, 3).Text(CKA_LABEL, "G");
        pt.Text(CKA_ID, "G#1");
        vt_.Bool(CKA_TOKEN, true).Bool(CKA_SIGN, true).Text(CKA_LABEL, "G").Text(CKA_ID, "G#1");
        auto a = pt.Get();
        auto b = vt_.Get();
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        ASSERT_EQ(C_GenerateKeyPair(session, &m, a.data(), a.size(), b.data(), b.size(), &pub, &priv), CKR_OK);
    }
    ExpectTokenKey("generated", priv, kRsaSecret, true);

    // What a second process reads of them.
    ASSERT_NO_FATAL_FAILURE(Restart());
    const auto java = Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_ID, "mykey")));
    const auto nss = Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Raw(CKA_ID, nssId.data(), nssId.size())));
    const auto gen = Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_ID, "G#1")));
    ASSERT_EQ(java.size(), 1u);
    ASSERT_EQ(nss.size(), 1u);
    ASSERT_EQ(gen.size(), 1u);
    ExpectTokenKey("Java-like, read again", java[0], kRsaSecret);
    ExpectTokenKey("NSS-like, read again", nss[0], kRsaSecret);
    ExpectTokenKey("generated, read again", gen[0], kRsaSecret, true);
    ExpectOpensslVerifies("NSS-like, read again", nss[0]);
    // Nor does it wrap: the token never hands the key out.
    CK_MECHANISM wrapMech{CKM_AES_CBC_PAD, nullptr, 0};
    CK_ULONG n = 0;
    Tmpl aes;
    const Bytes value(16, 0x24);
    aes.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Raw(CKA_VALUE, value.data(), value.size());
    CK_OBJECT_HANDLE wrapping = 0;
    ASSERT_EQ(Create(std::move(aes), &wrapping), CKR_OK);
    EXPECT_EQ(C_WrapKey(session, &wrapMech, wrapping, java[0], nullptr, &n), CKR_KEY_UNEXTRACTABLE);
}

// A record an import wrote before imported keys were marked sensitive still
// reads sensitive: no private key on the token gives its parts.
TEST_F(P11ImportedKeys, AnOlderRecordSayingOtherwiseReadsSensitive)
{
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(Create(RsaKey(std::move(Tmpl().Bool(CKA_TOKEN, true).Text(CKA_ID, "old"))), &h), CKR_OK);
    std::vector<u8> record;
    ASSERT_EQ(P11TokenReadObject(static_cast<u32>(slot), h, &record), 0u);
    const u8 no = 0, yes = 1;
    P11RecordSet(&record, CKA_SENSITIVE, &no, 1);
    P11RecordSet(&record, CKA_EXTRACTABLE, &yes, 1);
    ASSERT_EQ(P11TokenUpdateObject(static_cast<u32>(slot), h, record.data(), static_cast<u32>(record.size())), 0u);
    ASSERT_NO_FATAL_FAILURE(Restart());
    const auto found = Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_ID, "old")));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(Flag(found[0], CKA_SENSITIVE));
    EXPECT_FALSE(Flag(found[0], CKA_EXTRACTABLE));
    EXPECT_EQ(Read(found[0], CKA_PRIVATE_EXPONENT), CKR_ATTRIBUTE_SENSITIVE);
}

// An SM2 key, a session key copied to the token and a key unwrapped into it
// take the same way.
TEST_F(P11ImportedKeys, Sm2CopiedAndUnwrappedKeysToo)
{
    const BlkP11VendorNumbersTag& v = Vendor();
    const std::string sm2Pem = vt.dir + "/sm2.pem";
    ASSERT_EQ(Openssl({"genpkey", "-algorithm", "SM2", "-out", sm2Pem}), 0);
    Bytes d, x, y;
    ASSERT_TRUE(openssltest::Sm2PrivateParts(sm2Pem, &d, &x, &y));
    auto sm2 = [&](Tmpl t) {
        t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, v.keySm2).Bool(CKA_PRIVATE, true);
        t.Raw(v.attrSm2X, x.data(), x.size()).Raw(v.attrSm2Y, y.data(), y.size()).Raw(v.attrSm2Private, d.data(), d.size());
        return t;
    };
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(Create(sm2(std::move(Tmpl().Bool(CKA_TOKEN, true).Text(CKA_ID, "sm2"))), &h), CKR_OK);
    ExpectTokenKey("SM2", h, {v.attrSm2Private});
    const Bytes msg = Str("SM2 with SM3 over Z and the message");
    const Bytes sig = Sign(v.sm2Sm3Sign, h, msg);
    ASSERT_FALSE(sig.empty());
    WriteFile(vt.dir + "/msg", msg);
    WriteFile(vt.dir + "/sig", sig);
    ASSERT_EQ(Openssl({"pkey", "-in", sm2Pem, "-pubout", "-out", vt.dir + "/sm2.pub"}), 0);
    EXPECT_EQ(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", vt.dir + "/sm2.pub", "-rawin", "-digest", "sm3",
                       "-pkeyopt", "distid:1234567812345678", "-in", vt.dir + "/msg", "-sigfile", vt.dir + "/sig"}),
              0);
    const long commands = Commands();
    EXPECT_EQ(Create(sm2(std::move(Tmpl().Bool(CKA_TOKEN, true).Bool(CKA_SENSITIVE, false).Text(CKA_ID, "sm2b"))), &h),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Commands(), commands);
    // A point that is not the private value's, and a private value of
    // zero: no key, refused as one that does not parse, before the card.
    const Bytes goodY = y, goodD = d;
    y.back() ^= 0x01;
    EXPECT_EQ(Create(sm2(std::move(Tmpl().Bool(CKA_TOKEN, true).Text(CKA_ID, "sm2c"))), &h), CKR_MECHANISM_INVALID);
    y = goodY;
    d.assign(32, 0);
    EXPECT_EQ(Create(sm2(std::move(Tmpl().Bool(CKA_TOKEN, true).Text(CKA_ID, "sm2d"))), &h), CKR_MECHANISM_INVALID);
    d = goodD;
    EXPECT_EQ(Commands(), commands);

    // A session key copied onto the token.
    CK_OBJECT_HANDLE inSession = 0, copy = 0;
    ASSERT_EQ(Create(RsaKey(std::move(Tmpl().Bool(CKA_TOKEN, false).Text(CKA_ID, "copied"))), &inSession), CKR_OK);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE toToken{CKA_TOKEN, &yes, 1};
    ASSERT_EQ(C_CopyObject(session, inSession, &toToken, 1, &copy), CKR_OK);
    ExpectTokenKey("copied", copy, kRsaSecret);

    // A key unwrapped on the host into the token, under a session AES key.
    ASSERT_NO_FATAL_FAILURE(NewRsaKey());
    ASSERT_EQ(Create(RsaKey(std::move(Tmpl().Bool(CKA_TOKEN, false))), &inSession), CKR_OK);
    const Bytes kek(16, 0x5a);
    CK_OBJECT_HANDLE wrapping = 0;
    ASSERT_EQ(Create(std::move(Tmpl()
                                   .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                                   .Ulong(CKA_KEY_TYPE, CKK_AES)
                                   .Raw(CKA_VALUE, kek.data(), kek.size())),
                     &wrapping),
              CKR_OK);
    CK_MECHANISM cbcPad{CKM_AES_CBC_PAD, const_cast<u8*>(kek.data()), 16};
    Bytes wrapped(2048);
    CK_ULONG wrappedLen = wrapped.size();
    ASSERT_EQ(C_WrapKey(session, &cbcPad, wrapping, inSession, wrapped.data(), &wrappedLen), CKR_OK);
    auto unwrap = [&](Tmpl t, CK_OBJECT_HANDLE* out) {
        t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_TOKEN, true);
        auto u = t.Get();
        return C_UnwrapKey(session, &cbcPad, wrapping, wrapped.data(), wrappedLen, u.data(), u.size(), out);
    };
    CK_OBJECT_HANDLE unwrapped = 0;
    ASSERT_EQ(unwrap(std::move(Tmpl().Text(CKA_ID, "unwrapped").Bool(CKA_SIGN, true)), &unwrapped), CKR_OK);
    ExpectTokenKey("unwrapped", unwrapped, kRsaSecret);
    const long beforeRefusal = Commands();
    EXPECT_EQ(unwrap(std::move(Tmpl().Text(CKA_ID, "unwrapped2").Bool(CKA_EXTRACTABLE, true)), &unwrapped),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Commands(), beforeRefusal);
}

// SM2 private values that are no key (0, n - 1, n, n + 1, 2^256 - 1), each
// with the point its value gives where there is one: refused as a key that
// does not parse, with nothing sent to the card, whether the key is created
// on the token or in a session (or, were a session to hold one, copied onto
// the token).  n - 2 is a key, in both.
TEST_F(P11ImportedKeys, Sm2PrivateValuesOutsideTheRangeNeverReachTheCard)
{
    const BlkP11VendorNumbersTag& v = Vendor();
    auto sm2 = [&](const sm2test::BadScalar& k, bool token, const std::string& id) {
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, v.keySm2).Bool(CKA_PRIVATE, true);
        t.Bool(CKA_TOKEN, token).Text(CKA_LABEL, id).Text(CKA_ID, id + "#1");
        t.Raw(v.attrSm2X, k.x.data(), k.x.size()).Raw(v.attrSm2Y, k.y.data(), k.y.size());
        t.Raw(v.attrSm2Private, k.d.data(), k.d.size());
        return t;
    };
    const struct {
        const char* entry;
        std::function<CK_RV(const sm2test::BadScalar&, const std::string&, CK_OBJECT_HANDLE*)> make;
    } entries[] = {
        {"C_CreateObject",
         [&](const sm2test::BadScalar& k, const std::string& id, CK_OBJECT_HANDLE* h) {
             return Create(sm2(k, true, id), h);
         }},
        {"C_CreateObject of a session key",
         [&](const sm2test::BadScalar& k, const std::string& id, CK_OBJECT_HANDLE* h) {
             return Create(sm2(k, false, id), h);
         }},
        {"C_CopyObject of a session key",
         [&](const sm2test::BadScalar& k, const std::string& id, CK_OBJECT_HANDLE* h) {
             CK_OBJECT_HANDLE inSession = 0;
             *h = 0;
             if (CK_RV rv = Create(sm2(k, false, id), &inSession)) return rv;
             CK_BBOOL yes = CK_TRUE;
             CK_ATTRIBUTE toToken{CKA_TOKEN, &yes, 1};
             const CK_RV rv = C_CopyObject(session, inSession, &toToken, 1, h);
             C_DestroyObject(session, inSession);
             return rv;
         }},
    };
    const auto rows = sm2test::BadScalars();
    ASSERT_EQ(rows.size(), 5u);
    const size_t before = Find(Tmpl()).size();
    int n = 0;
    for (const auto& e : entries)
        for (const sm2test::BadScalar& row : rows) {
            const long commands = Commands();
            CK_OBJECT_HANDLE h = 0;
            EXPECT_EQ(e.make(row, "bad" + std::to_string(++n), &h), CKR_MECHANISM_INVALID) << e.entry << ", d = "
                                                                                          << row.what;
            EXPECT_EQ(h, 0u) << e.entry << ", d = " << row.what;
            EXPECT_EQ(Commands(), commands) << e.entry << ", d = " << row.what << ": nothing reached the card";
        }
    EXPECT_EQ(Find(Tmpl()).size(), before) << "nothing of the refused keys is on the token";

    CK_OBJECT_HANDLE h = 0;
    const sm2test::BadScalar largest = sm2test::LargestScalar();
    ASSERT_EQ(Create(sm2(largest, false, "largest in the session"), &h), CKR_OK);
    ASSERT_EQ(Create(sm2(largest, true, "largest"), &h), CKR_OK);
    const Bytes sig = Sign(v.sm2Sm3Sign, h, Str("signed with d = n - 2"));
    EXPECT_FALSE(sig.empty());
}

// The names of the containers of the provider's application, as the
// calling process reads them from the token.
std::set<std::string> ContainerNames(CK_SLOT_ID slot)
{
    const std::set<std::string> unreadable = {"(unreadable)"};
    char appName[64] = {};
    u32 len = sizeof appName, app = 0;
    std::vector<u32> cnts;
    if (P11TokenGetAppName(appName, &len) != 0 || P11TokenOpenApp(static_cast<u32>(slot), appName, &app) != 0 ||
        P11TokenListContainers(app, &cnts) != 0)
        return unreadable;
    std::set<std::string> names;
    for (u32 c : cnts) {
        BlkSlotCntInfoTag info;
        memset(&info, 0, sizeof info);
        if (XSlotCntGetInfo(c, &info) != 0) return unreadable;
        names.insert(std::string(info.name, strnlen(info.name, sizeof info.name)));
    }
    return names;
}

// A profile whose import policy asks the user for the PIN each time,
// rather than presenting the one cached at the login.
BlkProductCfgTag g_askAtImport;
u32 AskAtImportProfile(const BlkProductCfgTag** out)
{
    *out = &g_askAtImport;
    return 0;
}

// An import into a container without a signature pair has the card make
// one first, the key's envelope being wrapped to it.  A failure after that
// (the card refusing the next command, or the import itself; a wrong PIN at
// the confirmation) leaves nothing new listed under the template's label
// or id, as a second process reads the token, and no container the call
// made; a container that was there keeps what it held.  An exchange key the
// card took leaves no signature pair beside it (the one its envelope needed
// went once the key was in).
TEST_F(P11ImportedKeys, AFailedImportTakesBackWhatTheCardMadeForIt)
{
    const BlkProductCfgTag* cfg = nullptr;
    ASSERT_EQ(GetProductConfig(&cfg), 0u);
    g_askAtImport = *cfg;
    g_askAtImport.keyUse[6].mode = 2;  // the policy of imports: the user is asked
    const ScopedOverride<TokenDrvRegSetTestProductConfig> profile(AskAtImportProfile);
    const u8 f4[] = {1, 0, 1};
    {
        // A container that was there: an exchange pair, the signature half free.
        Tmpl pt, st;
        pt.Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, f4, 3);
        st.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, true);
        for (Tmpl* t : {&pt, &st}) t->Text(CKA_LABEL, "kept").Text(CKA_ID, "kept#2");
        auto a = pt.Get();
        auto b = st.Get();
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(C_GenerateKeyPair(session, &m, a.data(), a.size(), b.data(), b.size(), &pub, &priv), CKR_OK);
    }
    const auto byLabel = [](const std::string& l) { return std::move(Tmpl().Text(CKA_LABEL, l)); };
    const auto byId = [](const std::string& id) { return std::move(Tmpl().Text(CKA_ID, id)); };
    const std::vector<CK_OBJECT_HANDLE> kept = Find(byLabel("kept"));
    ASSERT_EQ(kept.size(), 2u);
    const std::set<std::string> containers = ContainerNames(slot);
    ASSERT_EQ(containers.count("kept"), 1u);

    auto fault = [&](const std::string& kind, const std::string& arg) {
        int status = -1;
        vt.Ctl({"fault", "--serial", serial, kind, arg}, &status);
        ASSERT_EQ(status, 0) << kind << " " << arg;
    };
    // The PIN the dialog is answered with; a wrong one is not tried again
    // (the message that says so is closed).
    auto answerWith = [&](const std::string& pin) {
        std::ofstream(vt.dir + "/script") << "0x10001 pin " << pin << "\n0x10003 choose 0\n";
    };
    const struct {
        const char* what;
        std::string kind, arg, pin;
        CK_RV want;
    } failures[] = {
        {"the card refusing the command after the generation", "status-after", "8054:6A80", userPin,
         CKR_DEVICE_ERROR},
        {"the card refusing the import", "status-after", "8018:6A80", userPin, CKR_DEVICE_ERROR},
        {"a wrong PIN at the confirmation", "", "", "000000", CKR_DEVICE_ERROR},
    };
    // Where the key goes: label and id (an empty label: none), and whether
    // it signs (a client's id without a half: the half follows CKA_SIGN).
    const struct {
        const char* what;
        std::string label, id;
        bool signs;
    } places[] = {
        {"the signature half of a container the label names", "new1", "new1#1", true},
        {"the exchange half of a container the label names", "new2", "new2#2", false},
        {"the free signature half of a container that was there", "kept", "kept#1", true},
        {"an id of the client's own", "", "own", false},
    };
    for (const auto& place : places)
        for (const auto& failure : failures) {
            SCOPED_TRACE(std::string(failure.what) + ", " + place.what);
            Tmpl t;
            t.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, place.signs).Text(CKA_ID, place.id);
            if (!place.label.empty()) t.Text(CKA_LABEL, place.label);
            if (!failure.kind.empty()) {
                ASSERT_NO_FATAL_FAILURE(fault(failure.kind, failure.arg));
            }
            answerWith(failure.pin);
            vt.Ctl({"trace", "--serial", serial});
            CK_OBJECT_HANDLE h = 0;
            EXPECT_EQ(Create(RsaKey(std::move(t)), &h), failure.want);
            EXPECT_EQ(h, 0u);
            EXPECT_NE(vt.Ctl({"trace", "--serial", serial}).find(" 80 54 "), std::string::npos)
                << "the card made the signature pair first";
            ASSERT_NO_FATAL_FAILURE(fault("clear", ""));
            answerWith(userPin);

            const std::string label = place.label.empty() ? place.id : place.label;
            const int status = StatusInAnotherProcess([&](CK_SESSION_HANDLE s) {
                if (!Find(byId(place.id), s).empty()) return 21;
                if (label == "kept") {
                    if (Find(byLabel(label), s) != kept) return 22;
                } else if (!Find(byLabel(label), s).empty()) {
                    return 23;
                }
                return ContainerNames(slot) == containers ? 0 : 24;
            });
            EXPECT_EQ(status, 0) << "21: listed under the id, 22: the container that was there changed, "
                                    "23: listed under the label, 24: the containers changed";
        }

    // An SM2 key: its signature pair made with the other command.
    {
        const std::string sm2Pem = vt.dir + "/sm2.pem";
        ASSERT_EQ(Openssl({"genpkey", "-algorithm", "SM2", "-out", sm2Pem}), 0);
        Bytes d, x, y;
        ASSERT_TRUE(openssltest::Sm2PrivateParts(sm2Pem, &d, &x, &y));
        const BlkP11VendorNumbersTag& v = Vendor();
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, v.keySm2).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true);
        t.Text(CKA_LABEL, "new3").Text(CKA_ID, "new3#2");
        t.Raw(v.attrSm2X, x.data(), x.size()).Raw(v.attrSm2Y, y.data(), y.size()).Raw(v.attrSm2Private, d.data(), d.size());
        ASSERT_NO_FATAL_FAILURE(fault("status-after", "8070:6A80"));
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(Create(std::move(t), &h), CKR_DEVICE_ERROR);
        ASSERT_NO_FATAL_FAILURE(fault("clear", ""));
        EXPECT_TRUE(InAnotherProcess([&](CK_SESSION_HANDLE s) {
            return Find(byLabel("new3"), s).empty() && ContainerNames(slot) == containers;
        }));
    }

    // Taken: into the free signature half of the container that was there
    // (the pair made for the envelope replaced by the key), and as the
    // exchange key of a new container, whose signature pair went again.
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(Create(RsaKey(std::move(Tmpl().Bool(CKA_TOKEN, true).Text(CKA_LABEL, "kept").Text(CKA_ID, "kept#1"))), &h),
              CKR_OK);
    ExpectOpensslVerifies("into the container that was there", h);
    ASSERT_NO_FATAL_FAILURE(NewRsaKey());
    ASSERT_EQ(Create(RsaKey(std::move(Tmpl().Bool(CKA_TOKEN, true).Text(CKA_LABEL, "new2").Text(CKA_ID, "new2#2"))), &h),
              CKR_OK);
    EXPECT_TRUE(InAnotherProcess([&](CK_SESSION_HANDLE s) {
        auto privateKeys = [&](const std::string& id) {
            return Find(std::move(Tmpl().Text(CKA_ID, id).Ulong(CKA_CLASS, CKO_PRIVATE_KEY)), s).size();
        };
        return Find(byLabel("kept"), s).size() == 4 && privateKeys("new2#2") == 1 && privateKeys("new2#1") == 0;
    })) << "both halves of the container that was there; the new key alone";
}

// A key imported under an id of the client's own is placed by the key: a
// retry of the import (its answer lost, say) finds the half that holds the
// key with the very records it would write, answers CKR_OK and leaves one
// key.  Where the card answers the read of that half's public key badly, the
// import answers the failure: it is no proof that the key is not there, and
// a new container would hold a second copy of it.
TEST_F(P11ImportedKeys, ARetryLeavesOneKeyAndABadReadMakesNoSecond)
{
    const Tmpl key = RsaKey(std::move(Tmpl().Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Text(CKA_LABEL, "K3")
                                           .Data(CKA_ID, p11test::Bytes{0x03})));
    CK_OBJECT_HANDLE first = 0, again = 0;
    ASSERT_EQ(Create(key, &first), CKR_OK);
    ASSERT_EQ(Create(key, &again), CKR_OK);
    EXPECT_EQ(again, first);
    const std::set<std::string> containers = ContainerNames(slot);
    auto keys = [&](CK_SESSION_HANDLE s) {
        return Find(std::move(Tmpl().Data(CKA_ID, p11test::Bytes{0x03}).Ulong(CKA_CLASS, CKO_PRIVATE_KEY)), s).size();
    };
    EXPECT_EQ(keys(session), 1u);
    for (const char* bad : {"fail-command 88=6F00", "fail-command 88=6581", "fail-command 88=6A80",
                            "cut-command 88=10"}) {
        SCOPED_TRACE(bad);
        ASSERT_NO_FATAL_FAILURE(Restart());
        const std::string text = bad;
        int status = -1;
        vt.Ctl({"fault", "--serial", serial, text.substr(0, text.find(' ')), text.substr(text.find(' ') + 1)},
               &status);
        ASSERT_EQ(status, 0);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(Create(key, &h), CKR_DEVICE_ERROR);
        EXPECT_EQ(ContainerNames(slot), containers);
        EXPECT_EQ(Create(key, &h), CKR_OK);
        EXPECT_TRUE(InAnotherProcess([&](CK_SESSION_HANDLE s) { return keys(s) == 1; }));
    }
}

// ---- what an import leaves in its container -------------------------------------------------------

// A key of openssl's (RSA-1024 or SM2) as a private key template, with its
// public key in a file to check signatures by.
struct OwnKey {
    bool sm2 = false;
    std::vector<Bytes> parts;  // RSA: the eight parts; SM2: d, x, y
    std::string pub;           // the public key's PEM
};

class P11ImportLeaves : public P11ImportedKeys {
protected:
    OwnKey MakeKey(bool sm2, const std::string& name)
    {
        OwnKey k;
        k.sm2 = sm2;
        const std::string pem = vt.dir + "/" + name + ".pem";
        k.pub = vt.dir + "/" + name + ".pub";
        EXPECT_EQ(Openssl({"genpkey", "-algorithm", sm2 ? "SM2" : "RSA", "-pkeyopt",
                           sm2 ? "ec_param_enc:named_curve" : "rsa_keygen_bits:1024", "-out", pem}),
                  0);
        EXPECT_EQ(Openssl({"pkey", "-in", pem, "-pubout", "-out", k.pub}), 0);
        if (sm2) {
            k.parts.resize(3);
            EXPECT_TRUE(openssltest::Sm2PrivateParts(pem, &k.parts[0], &k.parts[1], &k.parts[2]));
        } else {
            EXPECT_TRUE(openssltest::RsaPrivateParts(pem, &k.parts));
        }
        return k;
    }
    Tmpl KeyTemplate(const OwnKey& k, Tmpl t)
    {
        t.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true);
        if (!k.sm2) return RsaKeyOf(std::move(t), k.parts);
        const BlkP11VendorNumbersTag& v = Vendor();
        t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, v.keySm2);
        t.Data(v.attrSm2Private, k.parts[0]).Data(v.attrSm2X, k.parts[1]).Data(v.attrSm2Y, k.parts[2]);
        return t;
    }
    // Whether the key signs what openssl checks with the key's public half.
    bool SignsAs(const OwnKey& k, CK_OBJECT_HANDLE h)
    {
        const Bytes msg = Str("signed by the imported key");
        CK_RV rv = CKR_OK;
        const Bytes sig = Sign(k.sm2 ? Vendor().sm2Sm3Sign : CKM_SHA256_RSA_PKCS, h, msg, &rv);
        if (rv != CKR_OK) return false;
        WriteFile(vt.dir + "/msg", msg);
        WriteFile(vt.dir + "/sig", sig);
        if (!k.sm2)
            return Openssl({"dgst", "-sha256", "-verify", k.pub, "-signature", vt.dir + "/sig", vt.dir + "/msg"}) == 0;
        return Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", k.pub, "-rawin", "-digest", "sm3", "-pkeyopt",
                        "distid:1234567812345678", "-in", vt.dir + "/msg", "-sigfile", vt.dir + "/sig"}) == 0;
    }
    // The container a key sits in, by the key's handle: its name, and
    // whether its signature half holds a key.
    bool ContainerOf(CK_OBJECT_HANDLE h, std::string* name, bool* signPair)
    {
        u32 keySpec = 0, cnt = 0, app = 0;
        CK_OBJECT_CLASS cls = 0;
        if (P11ObjectResolveKey(static_cast<u32>(slot), h, &keySpec, &cnt, &cls, &app) != 0) return false;
        BlkSlotCntInfoTag info;
        memset(&info, 0, sizeof info);
        if (XSlotCntGetInfo(cnt, &info) != 0) return false;
        name->assign(info.name, strnlen(info.name, sizeof info.name));
        *signPair = (info.sign.flags & kCntHalfKeyPresent) != 0;
        return true;
    }
};

// A private key that does not sign goes to its container's exchange half,
// wrapped to a signature pair the card makes first where the container has
// none; that pair served the envelope alone and goes once the key is in:
// the container holds the key, and destroying the key takes the container
// with it.  A signature pair that was there before stays, through the
// import and the key's destruction.
TEST_F(P11ImportLeaves, AnImportLeavesNoSignaturePairMadeForItsEnvelope)
{
    {
        // A container with a signature pair of its own.
        const u8 f4[] = {1, 0, 1};
        Tmpl pt, st;
        pt.Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, f4, 3);
        st.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
        for (Tmpl* t : {&pt, &st}) t->Text(CKA_LABEL, "both").Text(CKA_ID, "both#1");
        auto a = pt.Get();
        auto b = st.Get();
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(C_GenerateKeyPair(session, &m, a.data(), a.size(), b.data(), b.size(), &pub, &priv), CKR_OK);
    }
    const Bytes bothModulus = Attr(Find(std::move(Tmpl().Text(CKA_ID, "both#1")))[0], CKA_MODULUS);
    const struct {
        const char* what;
        bool sm2;
        std::string label, id;  // no label: an id of the client's own
        bool pairBefore;        // the container had a signature pair
    } rows[] = {
        {"RSA, the exchange half of a new container", false, "ex", "ex#2", false},
        {"SM2, the exchange half of a new container", true, "sx", "sx#2", false},
        {"RSA, an id of the client's own", false, "", "own2", false},
        {"RSA, the exchange half of a container with a signature pair", false, "both", "both#2", true},
    };
    const std::set<std::string> before = ContainerNames(slot);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const OwnKey k = MakeKey(row.sm2, row.id);
        Tmpl t;
        t.Bool(CKA_SIGN, false).Text(CKA_ID, row.id);
        if (!row.label.empty()) t.Text(CKA_LABEL, row.label);
        vt.Ctl({"trace", "--serial", serial});
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(Create(KeyTemplate(k, std::move(t)), &h), CKR_OK);
        const std::string trace = vt.Ctl({"trace", "--serial", serial});
        EXPECT_EQ(trace.find(row.sm2 ? " 80 70 " : " 80 54 ") != std::string::npos, !row.pairBefore)
            << "the card made a signature pair for the envelope";
        std::string name;
        bool signPair = true;
        ASSERT_TRUE(ContainerOf(h, &name, &signPair));
        EXPECT_EQ(signPair, row.pairBefore) << name;
        // What another program lists: the key's two halves, and a signature
        // pair of the container (listed under its name and "#1") only where
        // it was there before.
        const int status = StatusInAnotherProcess([&](CK_SESSION_HANDLE s) {
            if (Find(std::move(Tmpl().Text(CKA_ID, row.id)), s).size() != 2) return 21;
            return Find(std::move(Tmpl().Text(CKA_ID, name + "#1")), s).size() == (row.pairBefore ? 2u : 0u) ? 0 : 22;
        });
        EXPECT_EQ(status, 0) << "21: the key's halves, 22: a signature pair beside it";
        EXPECT_EQ(C_DestroyObject(session, h), CKR_OK);
        EXPECT_EQ(ContainerNames(slot).count(name), row.pairBefore ? 1u : 0u) << name;
    }
    EXPECT_EQ(ContainerNames(slot), before) << "the imports' containers went with their keys";
    const auto both = Find(std::move(Tmpl().Text(CKA_ID, "both#1")));
    ASSERT_EQ(both.size(), 2u) << "the signature pair that was there";
    EXPECT_EQ(Attr(both[0], CKA_MODULUS), bothModulus);
}

// Programs that stay loaded, this one and another user's, each having
// listed the token (the empty listing kept), see another program's import
// as it left the token: the key's two halves, and no signature pair the
// card made for its envelope; then this program's destruction of the key,
// which takes its container.
TEST_F(P11ImportLeaves, LoadedProgramsSeeAnotherProgramsImportWithoutItsEnvelopePair)
{
    testuser::OtherUser other;
    std::string why;
    std::unique_ptr<userprobe::User> theirs;
    if (other.Make(vt, {USER_PROBE}, &why)) {
        theirs.reset(new userprobe::User(other.As({USER_PROBE, "serve"})));
        ASSERT_TRUE(theirs->ready());
        ASSERT_EQ(theirs->Do("login " + userPin), "0");
        EXPECT_TRUE(theirs->List().empty());
    }
    const std::set<std::string> before = ContainerNames(slot);
    EXPECT_TRUE(Find(Tmpl()).empty());
    const OwnKey k = MakeKey(false, "shared");
    const int status = StatusInAnotherProcess([&](CK_SESSION_HANDLE s) {
        Tmpl t;
        t.Bool(CKA_SIGN, false).Text(CKA_LABEL, "ex").Text(CKA_ID, "ex#2");
        Tmpl key = KeyTemplate(k, std::move(t));
        auto v = key.Get();
        CK_OBJECT_HANDLE h = 0;
        return C_CreateObject(s, v.data(), v.size(), &h) == CKR_OK ? 0 : 21;
    });
    ASSERT_EQ(status, 0) << "the import in another program";
    const std::vector<CK_OBJECT_HANDLE> key = Find(std::move(Tmpl().Text(CKA_ID, "ex#2")));
    EXPECT_EQ(key.size(), 2u) << "the key's halves";
    EXPECT_EQ(Find(Tmpl()).size(), 2u) << "more than the key's halves";
    EXPECT_TRUE(Find(std::move(Tmpl().Text(CKA_ID, "ex#1"))).empty()) << "the envelope's signature pair";
    if (theirs) {
        EXPECT_EQ(theirs->List(), (std::vector<std::string>{"ex", "ex"})) << "another user's loaded program";
    }
    CK_OBJECT_HANDLE priv = 0;
    for (CK_OBJECT_HANDLE h : key)
        if (Ulong(h, CKA_CLASS) == CKO_PRIVATE_KEY) priv = h;
    ASSERT_NE(priv, 0u);
    EXPECT_EQ(C_DestroyObject(session, priv), CKR_OK);
    EXPECT_EQ(ContainerNames(slot), before) << "the import's container stayed";
    if (theirs) {
        EXPECT_TRUE(theirs->List().empty()) << "another user's loaded program";
    }
    if (!theirs) GTEST_SKIP() << "checked in this program only: " << why;
}

// A half that holds a private key takes no other import: another key, or
// the same key with other records (another subject, other uses), is
// refused with CKR_FUNCTION_FAILED and nothing changes: the half's key
// reads as it did and still signs, in this program and in another.  Only
// the very import the half holds (a retry) answers CKR_OK, with that key.
TEST_F(P11ImportLeaves, AnImportIntoAHalfThatHoldsAKeyIsRefusedAndChangesNothing)
{
    for (const char* id : {"H#1", "X#2"}) {
        SCOPED_TRACE(id);
        const std::string label(id, 1);
        const OwnKey held = MakeKey(false, label + "held"), other = MakeKey(false, label + "other");
        auto tmpl = [&](const OwnKey& k, const std::string& subject, bool decrypt) {
            return KeyTemplate(k, std::move(Tmpl()
                                                .Text(CKA_LABEL, label)
                                                .Text(CKA_ID, id)
                                                .Text(CKA_SUBJECT, subject)
                                                .Bool(CKA_SIGN, true)
                                                .Bool(CKA_DECRYPT, decrypt)));
        };
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(Create(tmpl(held, "held", true), &h), CKR_OK);
        const auto objects = Find(Tmpl());
        const std::set<std::string> containers = ContainerNames(slot);
        const struct {
            const char* what;
            Tmpl t;
        } refused[] = {
            {"another key", tmpl(other, "held", true)},
            {"the same key, another subject", tmpl(held, "other", true)},
            {"the same key, other uses", tmpl(held, "held", false)},
        };
        for (const auto& r : refused) {
            SCOPED_TRACE(r.what);
            CK_OBJECT_HANDLE again = 0;
            EXPECT_EQ(Create(r.t, &again), CKR_FUNCTION_FAILED);
            EXPECT_EQ(again, 0u);
            EXPECT_EQ(Find(Tmpl()), objects) << "the token's objects changed";
            EXPECT_EQ(ContainerNames(slot), containers);
            EXPECT_EQ(Text(h, CKA_SUBJECT), "held");
            EXPECT_EQ(Attr(h, CKA_MODULUS), held.parts[0]);
            EXPECT_TRUE(Flag(h, CKA_DECRYPT));
            EXPECT_TRUE(SignsAs(held, h));
        }
        EXPECT_TRUE(InAnotherProcess([&](CK_SESSION_HANDLE s) {
            const auto keys = Find(std::move(Tmpl().Text(CKA_ID, id).Ulong(CKA_CLASS, CKO_PRIVATE_KEY)), s);
            return keys.size() == 1 && Attr(keys[0], CKA_SUBJECT, s) == Str("held") &&
                   Attr(keys[0], CKA_MODULUS, s) == held.parts[0];
        })) << "what another program reads of the half";
        CK_OBJECT_HANDLE retried = 0;
        EXPECT_EQ(Create(tmpl(held, "held", true), &retried), CKR_OK) << "the import the half holds";
        EXPECT_EQ(retried, h);
        EXPECT_EQ(Find(Tmpl()), objects);
    }
}

}  // namespace
