// The provider as general-purpose clients meet it (GnuTLS, NSS, OpenSSH,
// pkcs11-tool), against a private vtoken: every threading flag of
// C_Initialize, the standard codes of a wrong signature and of a missing
// mechanism, the private-key attributes those clients read, key pairs whose
// CKA_ID the client chooses, and where a dialog can come and where not.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/LinuxGlobalApi.h"
#include "common/QvScopedOverride.h"
#include "common/QvSettings.h"
#include "slot/SlotCtx.h"
#include "slot/ui/QvUiClient.h"
#include "tests/support/display_socket.h"
#include "tests/support/hex.h"
#include "tests/support/openssl_keys.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/p11_token_session.h"
#include "tests/support/spawn.h"
#include "tests/support/uistub_standin.h"
#include "tests/support/xserver.h"

namespace {

using openssltest::Openssl;
using openssltest::WriteFile;
using p11test::Bytes;
using p11test::Str;
using p11test::Tmpl;
using p11test::TokenSlot;

const BlkP11VendorNumbersTag& Vendor() { return gs_blkP11VendorNumbers; }

// GnuTLS and p11-kit pass CKF_LIBRARY_CANT_CREATE_OS_THREADS with
// CKF_OS_LOCKING_OK; the provider starts no thread to serve calls, so every
// combination starts it.
TEST(P11InitializeFlags, EveryThreadingFlagStartsTheProvider)
{
    vtokentest::Vtoken vt;
    ASSERT_FALSE(vt.Insert("hid").empty());
    for (CK_FLAGS flags : {0UL, CKF_LIBRARY_CANT_CREATE_OS_THREADS, CKF_OS_LOCKING_OK,
                           CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK}) {
        CK_C_INITIALIZE_ARGS args;
        memset(&args, 0, sizeof args);
        args.flags = flags;
        ASSERT_EQ(C_Initialize(&args), CKR_OK) << "flags " << flags;
        EXPECT_NE(TokenSlot(), 0u) << "flags " << flags;
        EXPECT_EQ(C_Finalize(nullptr), CKR_OK) << "flags " << flags;
    }
}

// A private key imported onto the token is confirmed with the PIN in a
// dialog: the tokenui stand-in answers it.
class P11GeneralClients : public p11test::StandInSession {
protected:

    // A pair on the token; label or id left out when empty.  Extra entries
    // go into the private template.
    CK_RV Generate(CK_MECHANISM_TYPE mech, const std::string& label, const Bytes& id, CK_OBJECT_HANDLE* pub,
                   CK_OBJECT_HANDLE* priv, Tmpl privExtra = Tmpl())
    {
        Tmpl pt;
        Tmpl& vt_ = privExtra;
        pt.Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true).Bool(CKA_ENCRYPT, true);
        vt_.Bool(CKA_TOKEN, true).Bool(CKA_SIGN, true).Bool(CKA_DECRYPT, true);
        if (mech == CKM_RSA_PKCS_KEY_PAIR_GEN) {
            const u8 e[] = {1, 0, 1};
            pt.Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, e, sizeof e);
        }
        if (!label.empty()) {
            pt.Text(CKA_LABEL, label);
            vt_.Text(CKA_LABEL, label);
        }
        if (!id.empty()) {
            pt.Raw(CKA_ID, id.data(), id.size());
            vt_.Raw(CKA_ID, id.data(), id.size());
        }
        CK_MECHANISM m{mech, nullptr, 0};
        auto a = pt.Get();
        auto b = vt_.Get();
        return C_GenerateKeyPair(session, &m, a.data(), a.size(), b.data(), b.size(), pub, priv);
    }

    // The provider started afresh, as a second process would see the token:
    // nothing of the first start's tables is left.
    void Restart()
    {
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        slot = TokenSlot();
        ASSERT_NE(slot, 0u);
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
    }

    CK_RV ReadOne(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        CK_BBOOL b = 2;
        CK_ATTRIBUTE a{type, &b, sizeof b};
        return C_GetAttributeValue(session, h, &a, 1);
    }

    // A signature made and then damaged: C_Verify and C_VerifyFinal answer
    // CKR_SIGNATURE_INVALID and end their operation.
    void ExpectWrongSignatureRefused(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub)
    {
        Bytes msg = Str("the message that was signed");
        Bytes sig = Sign(type, priv, msg);
        ASSERT_FALSE(sig.empty());
        sig[sig.size() / 2] ^= 0x01;
        CK_MECHANISM m{type, nullptr, 0};
        ASSERT_EQ(C_VerifyInit(session, &m, pub), CKR_OK);
        EXPECT_EQ(C_Verify(session, msg.data(), msg.size(), sig.data(), sig.size()), CKR_SIGNATURE_INVALID);
        EXPECT_EQ(C_Verify(session, msg.data(), msg.size(), sig.data(), sig.size()), CKR_OPERATION_NOT_INITIALIZED);

        ASSERT_EQ(C_VerifyInit(session, &m, pub), CKR_OK);
        ASSERT_EQ(C_VerifyUpdate(session, msg.data(), msg.size()), CKR_OK);
        EXPECT_EQ(C_VerifyFinal(session, sig.data(), sig.size()), CKR_SIGNATURE_INVALID);
        EXPECT_EQ(C_VerifyFinal(session, sig.data(), sig.size()), CKR_OPERATION_NOT_INITIALIZED);

        // The undamaged signature still verifies: the refusal was the signature's.
        sig[sig.size() / 2] ^= 0x01;
        ASSERT_EQ(C_VerifyInit(session, &m, pub), CKR_OK);
        EXPECT_EQ(C_Verify(session, msg.data(), msg.size(), sig.data(), sig.size()), CKR_OK);
    }
};

TEST_F(P11GeneralClients, AWrongSignatureIsSignatureInvalidAndEndsTheOperation)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "V", Str("V#1"), &pub, &priv), CKR_OK);
    ExpectWrongSignatureRefused(CKM_SHA256_RSA_PKCS, priv, pub);
    ASSERT_EQ(Generate(Vendor().sm2KeyPairGen, "W", Str("W#1"), &pub, &priv), CKR_OK);
    ExpectWrongSignatureRefused(Vendor().sm2Sm3Sign, priv, pub);
}

TEST_F(P11GeneralClients, WrapAndUnwrapWithoutAMechanismAreMechanismInvalid)
{
    CK_ULONG n = 0;
    EXPECT_EQ(C_WrapKey(session, nullptr, 1, 2, nullptr, &n), CKR_MECHANISM_INVALID);
    u8 blob[16] = {};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_UnwrapKey(session, nullptr, 1, blob, sizeof blob, nullptr, 0, &h), CKR_MECHANISM_INVALID);
    EXPECT_EQ(h, 0u);
}

// What PKCS#11 v2.20 asks of a pair made on the token, and CKA_ALWAYS_AUTHENTICATE
// (read by OpenSSH and pkcs11-tool for every private key) on generated,
// imported and session keys; the token's values read back after a restart.
TEST_F(P11GeneralClients, PrivateKeyAttributesAfterGenerationAndImport)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "A", Str("A#1"), &pub, &priv), CKR_OK);

    // An RSA private key imported from openssl, on the token and in the session.
    const std::string pem = vt.dir + "/imported.pem";
    ASSERT_EQ(Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", pem}), 0);
    std::vector<std::vector<u8>> parts;
    ASSERT_TRUE(openssltest::RsaPrivateParts(pem, &parts));
    ASSERT_EQ(parts.size(), 8u);
    auto import = [&](bool token, const std::string& id) {
        Tmpl t;
        // Sensitive and unextractable from now on; it was outside the token
        // before, so never "always sensitive" nor "never extractable".
        t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, token).Bool(CKA_SIGN, true);
        t.Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false);
        t.Text(CKA_LABEL, "I").Text(CKA_ID, id);
        t.RsaParts(parts);
        auto v = t.Get();
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(C_CreateObject(session, v.data(), v.size(), &h), CKR_OK) << (token ? "token" : "session");
        return h;
    };
    const CK_OBJECT_HANDLE imported = import(true, "I#1");
    const CK_OBJECT_HANDLE inSession = import(false, "S#1");
    ASSERT_NE(imported, 0u);
    ASSERT_NE(inSession, 0u);

    struct Row {
        const char* what;
        CK_OBJECT_HANDLE h;
        bool alwaysSensitive, neverExtractable;
    };
    auto check = [&](const std::vector<Row>& rows) {
        for (const Row& r : rows) {
            EXPECT_TRUE(Flag(r.h, CKA_SENSITIVE)) << r.what;
            EXPECT_FALSE(Flag(r.h, CKA_EXTRACTABLE)) << r.what;
            EXPECT_EQ(Flag(r.h, CKA_ALWAYS_SENSITIVE), r.alwaysSensitive) << r.what;
            EXPECT_EQ(Flag(r.h, CKA_NEVER_EXTRACTABLE), r.neverExtractable) << r.what;
            EXPECT_EQ(Attr(r.h, CKA_ALWAYS_AUTHENTICATE), Bytes{CK_FALSE}) << r.what;
        }
    };
    // Generated on the token: sensitive and unextractable from the start.
    // Imported: its value was outside the token once, so neither.
    check({{"generated", priv, true, true}, {"imported", imported, false, false}});
    check({{"session", inSession, false, false}});
    EXPECT_EQ(ReadOne(pub, CKA_ALWAYS_AUTHENTICATE), CKR_ATTRIBUTE_TYPE_INVALID) << "a private-key attribute";

    ASSERT_NO_FATAL_FAILURE(Restart());
    const auto gen = Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_ID, "A#1")));
    const auto imp = Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_ID, "I#1")));
    ASSERT_EQ(gen.size(), 1u);
    ASSERT_EQ(imp.size(), 1u);
    check({{"generated, read again", gen[0], true, true}, {"imported, read again", imp[0], false, false}});
}

TEST_F(P11GeneralClients, AlwaysAuthenticateCanOnlyBeAskedFalse)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    const long before = vt.Counter(serial, "commands");
    EXPECT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "T", Str("T#1"), &pub, &priv,
                       std::move(Tmpl().Bool(CKA_ALWAYS_AUTHENTICATE, true))),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(vt.Counter(serial, "commands"), before) << "refused before the card";
    EXPECT_TRUE(Find(std::move(Tmpl().Text(CKA_LABEL, "T"))).empty());
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "T", Str("T#1"), &pub, &priv,
                       std::move(Tmpl().Bool(CKA_ALWAYS_AUTHENTICATE, false))),
              CKR_OK);
    EXPECT_EQ(Attr(priv, CKA_ALWAYS_AUTHENTICATE), Bytes{CK_FALSE});
    const CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE set{CKA_ALWAYS_AUTHENTICATE, const_cast<CK_BBOOL*>(&yes), 1};
    EXPECT_EQ(C_SetAttributeValue(session, priv, &set, 1), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Attr(priv, CKA_ALWAYS_AUTHENTICATE), Bytes{CK_FALSE});
}

// The id a pair made without one reads: SHA-1 of its RSA modulus or of its
// SM2 point 04 || X || Y, as NSS and OpenSC compute a key's id (computed
// here by OpenSSL from the values the public key reads).
Bytes KeyHash(const Bytes& value)
{
    Bytes md(SHA_DIGEST_LENGTH);
    SHA1(value.data(), value.size(), md.data());
    return md;
}

// pkcs11-tool generates without an id, NSS with none and sets a hash of the
// key afterwards: each pair gets a container of its own, keeps the id the
// client gave or, given none, takes its key's, and signs.
TEST_F(P11GeneralClients, PairsWithoutAKeySpecificationGetAContainerEach)
{
    const Bytes sha1Like = {0x5a, 0x17, 0x00, 0xfe, 0x23, 0x31, 0x88, 0x09, 0x10, 0x42,
                            0x7f, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    struct Row {
        const char* what;
        CK_MECHANISM_TYPE mech;
        std::string label;
        Bytes id;  // empty: none given, the key's hash expected
    } rows[] = {
        {"no label, no id", CKM_RSA_PKCS_KEY_PAIR_GEN, "", {}},
        {"no label, no id, again", CKM_RSA_PKCS_KEY_PAIR_GEN, "", {}},
        {"a label, no id", CKM_RSA_PKCS_KEY_PAIR_GEN, "A", {}},
        {"a label and a 20-byte id", CKM_RSA_PKCS_KEY_PAIR_GEN, "nss", sha1Like},
        {"the same label and a text id", CKM_RSA_PKCS_KEY_PAIR_GEN, "nss", Str("mykey")},
        {"SM2, no id", Vendor().sm2KeyPairGen, "", {}},
    };
    std::vector<Bytes> ids;
    for (const Row& r : rows) {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(Generate(r.mech, r.label, r.id, &pub, &priv), CKR_OK) << r.what;
        Bytes expect = r.id;
        if (expect.empty() && r.mech == CKM_RSA_PKCS_KEY_PAIR_GEN) expect = KeyHash(Attr(pub, CKA_MODULUS));
        if (expect.empty()) {
            Bytes point = {0x04};
            for (CK_ATTRIBUTE_TYPE t : {Vendor().attrSm2X, Vendor().attrSm2Y}) {
                const Bytes c = Attr(pub, t);
                ASSERT_EQ(c.size(), 32u) << r.what;
                point.insert(point.end(), c.begin(), c.end());
            }
            expect = KeyHash(point);
        }
        EXPECT_EQ(Attr(pub, CKA_ID), expect) << r.what;
        EXPECT_EQ(Attr(priv, CKA_ID), expect) << r.what;
        ids.push_back(expect);
        // No label given, none made up: NSS names such a key after its certificate.
        EXPECT_EQ(Text(priv, CKA_LABEL), r.label) << r.what;
        EXPECT_EQ(Text(pub, CKA_LABEL), r.label) << r.what;
        CK_RV rv = CKR_OK;
        const CK_MECHANISM_TYPE signMech = r.mech == CKM_RSA_PKCS_KEY_PAIR_GEN ? CKM_SHA256_RSA_PKCS : Vendor().sm2Sm3Sign;
        EXPECT_FALSE(Sign(signMech, priv, Str("signed"), &rv).empty()) << r.what << ": " << rv;
    }
    EXPECT_EQ(std::set<Bytes>(ids.begin(), ids.end()).size(), ids.size()) << "no two pairs share an id";

    // Every pair is still there for a second process, found by its id, one
    // key of each class, and signs.
    ASSERT_NO_FATAL_FAILURE(Restart());
    EXPECT_EQ(Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY))).size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        const Bytes& id = ids[i];
        const auto priv = Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Raw(CKA_ID, id.data(), id.size())));
        EXPECT_EQ(Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Raw(CKA_ID, id.data(), id.size()))).size(),
                  1u)
            << rows[i].what;
        ASSERT_EQ(priv.size(), 1u) << rows[i].what;
        const CK_MECHANISM_TYPE signMech =
            rows[i].mech == CKM_RSA_PKCS_KEY_PAIR_GEN ? CKM_SHA256_RSA_PKCS : Vendor().sm2Sm3Sign;
        CK_RV rv = CKR_OK;
        EXPECT_FALSE(Sign(signMech, priv[0], Str("signed again"), &rv).empty()) << rows[i].what << ": " << rv;
    }
    const u8 one = 0x01;
    EXPECT_TRUE(Find(std::move(Tmpl().Raw(CKA_ID, &one, 1))).empty()) << "no pair reads the id 01";
}

// Only the stored record can report an id of the client's own: where the
// card refuses it, the pair is refused and nothing of it stays.
TEST_F(P11GeneralClients, AClientsIdTheCardCannotStoreIsDeviceMemory)
{
    int status = -1;
    vt.Ctl({"fault", "--serial", serial, "fail-command", "33.E8=6A80"}, &status);
    ASSERT_EQ(status, 0);
    const size_t before = Find(Tmpl()).size();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "", Str("nss-id"), &pub, &priv), CKR_DEVICE_MEMORY);
    EXPECT_EQ(Find(Tmpl()).size(), before);
    ASSERT_NO_FATAL_FAILURE(Restart());
    EXPECT_EQ(Find(Tmpl()).size(), before) << "nothing of the pair is on the token";
}

// NSS writes a certificate with the id it gave the key (a hash of the key):
// the certificate finds the key's container by the key itself.
TEST_F(P11GeneralClients, ObjectsWithTheClientsIdFindTheirKey)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    const Bytes keyId = {0xb6, 0xf8, 0xe3, 0x48, 0x09, 0x9d, 0x44, 0xf0, 0xac, 0xe1,
                         0xbb, 0x4e, 0x3d, 0x4b, 0xfd, 0x4d, 0xe4, 0x05, 0x93, 0xab};
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "", keyId, &pub, &priv), CKR_OK);
    const std::string pem = vt.dir + "/key.pem", ca = vt.dir + "/ca", der = vt.dir + "/cert.der";
    ASSERT_TRUE(openssltest::RsaPublicPem(Attr(pub, CKA_MODULUS), Attr(pub, CKA_PUBLIC_EXPONENT), pem));
    ASSERT_EQ(Openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", ca + ".key", "-out", ca + ".pem",
                       "-subj", "/CN=test CA", "-days", "2"}),
              0);
    ASSERT_EQ(Openssl({"x509", "-new", "-force_pubkey", pem, "-subj", "/CN=on the token", "-CA", ca + ".pem", "-CAkey",
                       ca + ".key", "-days", "2", "-outform", "DER", "-out", der}),
              0);
    ASSERT_EQ(Openssl({"x509", "-in", ca + ".pem", "-outform", "DER", "-out", ca + ".der"}), 0);
    auto cert = [&](const std::string& path, const Bytes& id, const std::string& label) {
        const Bytes value = openssltest::ReadFile(path);
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
        t.Text(CKA_LABEL, label).Raw(CKA_ID, id.data(), id.size()).Text(CKA_SUBJECT, "s");
        t.Raw(CKA_VALUE, value.data(), value.size());
        auto v = t.Get();
        CK_OBJECT_HANDLE h = 0;
        const CK_RV rv = C_CreateObject(session, v.data(), v.size(), &h);
        return std::make_pair(rv, h);
    };
    const auto mine = cert(der, keyId, "nss-client");
    ASSERT_EQ(mine.first, CKR_OK);
    EXPECT_EQ(Attr(mine.second, CKA_ID), keyId);
    EXPECT_EQ(Text(mine.second, CKA_LABEL), "nss-client");
    // A certificate whose key the token does not hold gets a container of its own.
    const auto caCert = cert(ca + ".der", Str("the CA"), "ca");
    ASSERT_EQ(caCert.first, CKR_OK);
    // An id ending "#3" names a half no container has.
    EXPECT_EQ(cert(der, Str("C#3"), "C").first, CKR_ATTRIBUTE_VALUE_INVALID);

    // A public key that matches no key on the token (nor the key of a
    // certificate there) is refused, writing nothing.
    const long before = Find(Tmpl()).size();
    ASSERT_EQ(Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", vt.dir + "/l.pem"}),
              0);
    std::vector<std::vector<u8>> parts;
    ASSERT_TRUE(openssltest::RsaPrivateParts(vt.dir + "/l.pem", &parts));
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true).Text(CKA_ID, "loose");
    t.Raw(CKA_MODULUS, parts[0].data(), parts[0].size()).Raw(CKA_PUBLIC_EXPONENT, parts[1].data(), parts[1].size());
    auto v = t.Get();
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(session, v.data(), v.size(), &h), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(static_cast<long>(Find(Tmpl()).size()), before);

    // What a second process sees: the certificate with the key's id, the key
    // still with it, the CA certificate with its own.
    ASSERT_NO_FATAL_FAILURE(Restart());
    const auto byId = Find(std::move(Tmpl().Raw(CKA_ID, keyId.data(), keyId.size())));
    std::set<CK_ULONG> classes;
    for (CK_OBJECT_HANDLE o : byId) classes.insert(Ulong(o, CKA_CLASS));
    EXPECT_EQ(byId.size(), 3u);
    EXPECT_EQ(classes, (std::set<CK_ULONG>{CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}));
    EXPECT_EQ(Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE).Text(CKA_ID, "the CA"))).size(), 1u);
    EXPECT_TRUE(Find(std::move(Tmpl().Text(CKA_ID, "loose"))).empty());
}

// The card keeps one certificate per key half: a renewed certificate for a
// key that has one (NSS's certutil -A, by the id it gave the key; or by the
// container's label and id) takes the old one's place, for this process and
// for a second one, which may renew it again.  A certificate of another key
// never takes a key's half, whether it holds a certificate or not, and a
// renewal the card refuses, or
// whose description cannot be written, leaves the old certificate and its
// description as they were.
TEST_F(P11GeneralClients, ARenewedCertificateTakesTheOldOnesPlace)
{
    const std::string ca = vt.dir + "/ca";
    ASSERT_EQ(Openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", ca + ".key", "-out", ca + ".pem",
                       "-subj", "/CN=test CA", "-days", "2"}),
              0);
    ASSERT_EQ(Openssl({"x509", "-in", ca + ".pem", "-outform", "DER", "-out", ca + ".der"}), 0);
    const Bytes anotherKeys = openssltest::ReadFile(ca + ".der");
    const struct {
        const char* what;
        std::string label;  // the container's, or "" for an id of the client's own
        Bytes id;
    } rows[] = {
        {"by_the_keys_own_id", "", {0x3c, 0x51, 0x0e, 0x77, 0x9a, 0x12, 0xd4, 0x60, 0x05, 0xbb,
                                   0x8f, 0x21, 0x6e, 0x93, 0x4a, 0xc7, 0x18, 0xe2, 0x5d, 0x01}},
        {"by_the_containers_label_and_id", "R", Str("R#1")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, r.label, r.id, &pub, &priv), CKR_OK);
        const std::string pem = vt.dir + "/key.pem", der = vt.dir + "/cert.der";
        ASSERT_TRUE(openssltest::RsaPublicPem(Attr(pub, CKA_MODULUS), Attr(pub, CKA_PUBLIC_EXPONENT), pem));
        // Certificates of the key, one per subject name.
        auto issue = [&](const std::string& cn) {
            EXPECT_EQ(Openssl({"x509", "-new", "-force_pubkey", pem, "-subj", "/CN=" + cn, "-CA", ca + ".pem",
                               "-CAkey", ca + ".key", "-days", "2", "-outform", "DER", "-out", der}),
                      0);
            return openssltest::ReadFile(der);
        };
        // Written with the name as its CKA_SUBJECT (which only the stored
        // description keeps) and, where the id is the client's own, as its
        // label too.
        auto labelOf = [&](const std::string& cn) { return r.label.empty() ? cn : r.label; };
        auto cert = [&](const Bytes& value, const std::string& cn, CK_SESSION_HANDLE s) {
            Tmpl t;
            t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
            t.Text(CKA_LABEL, labelOf(cn)).Raw(CKA_ID, r.id.data(), r.id.size()).Text(CKA_SUBJECT, cn);
            t.Raw(CKA_VALUE, value.data(), value.size());
            auto v = t.Get();
            CK_OBJECT_HANDLE h = 0;
            return C_CreateObject(s, v.data(), v.size(), &h);
        };
        // The key's certificates as a session finds them: their values.
        auto held = [&](CK_SESSION_HANDLE s) {
            std::vector<Bytes> values;
            for (CK_OBJECT_HANDLE h :
                 Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE).Raw(CKA_ID, r.id.data(), r.id.size())), s))
                values.push_back(Attr(h, CKA_VALUE, s));
            return values;
        };
        // The label and subject of the key's certificate.
        auto described = [&] {
            const auto h = Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE).Raw(CKA_ID, r.id.data(),
                                                                                       r.id.size())));
            if (h.size() != 1) return std::string("(not one certificate)");
            return Text(h[0], CKA_LABEL) + " / " + Text(h[0], CKA_SUBJECT);
        };
        auto as = [&](const std::string& cn) { return labelOf(cn) + " / " + cn; };

        const Bytes first = issue("first"), renewed = issue("renewed"), again = issue("renewed again");
        // A certificate of another key named to the key's half before it
        // holds a certificate: refused too, and nothing is left of it.
        if (!r.label.empty()) {
            EXPECT_EQ(cert(anotherKeys, "another key", session), CKR_FUNCTION_FAILED);
            EXPECT_TRUE(held(session).empty());
        }
        ASSERT_EQ(cert(first, "first", session), CKR_OK);
        ASSERT_EQ(held(session), std::vector<Bytes>{first});
        ASSERT_EQ(cert(renewed, "renewed", session), CKR_OK);
        EXPECT_EQ(held(session), std::vector<Bytes>{renewed}) << "the old certificate is gone";
        EXPECT_EQ(described(), as("renewed"));
        EXPECT_TRUE(Find(std::move(Tmpl().Raw(CKA_VALUE, first.data(), first.size()))).empty());

        // A second process sees the renewed one alone, and renews it again;
        // this process, which read the token before, then reads the newest.
        EXPECT_TRUE(InAnotherProcess([&](CK_SESSION_HANDLE s) {
            return held(s) == std::vector<Bytes>{renewed} && cert(again, "renewed again", s) == CKR_OK &&
                   held(s) == std::vector<Bytes>{again};
        }));
        EXPECT_EQ(held(session), std::vector<Bytes>{again});
        EXPECT_EQ(described(), as("renewed again"));

        // A renewal the card refuses, and one whose description the card
        // refuses after taking the certificate: the newest stays, with its
        // description (an id of the client's own lives there alone).
        const Bytes refused = issue("refused");
        for (const char* fault : {"4C=6A84", "33.E8=6581"}) {
            int status = -1;
            vt.Ctl({"fault", "--serial", serial, "fail-command", fault}, &status);
            ASSERT_EQ(status, 0);
            EXPECT_NE(cert(refused, "refused", session), CKR_OK) << fault;
            EXPECT_EQ(held(session), std::vector<Bytes>{again}) << fault;
            EXPECT_EQ(described(), as("renewed again")) << fault;
        }
        EXPECT_TRUE(InAnotherProcess([&](CK_SESSION_HANDLE s) { return held(s) == std::vector<Bytes>{again}; }));

        // A certificate of another key named to the half by its label and
        // id: the half's own certificate stays.  (By an id of the client's
        // own, such a certificate finds a place of its own.)
        if (!r.label.empty()) {
            EXPECT_EQ(cert(anotherKeys, "another key", session), CKR_FUNCTION_FAILED);
            EXPECT_EQ(held(session), std::vector<Bytes>{again});
        }
    }
}

// Certificate writes into a key's half, by the id they carry and the key
// they are of, where the half holds a certificate and where it holds none.
// The card keeps one certificate per half: only a renewal (the half's key,
// under the key's own id) replaces it; under another id or none the write is
// refused and the half keeps its certificate, so that clients pairing key
// and certificate by id keep the pair.  A half without a certificate takes
// one of its key whatever its id (pkcs11-tool and p11tool write so), and a
// certificate of a key the token does not hold goes into a container of
// its own.  What the token keeps is read back after each write and by a
// second process at the end: no certificate goes behind CKR_OK but the one
// a renewal replaced.
TEST_F(P11GeneralClients, OnlyARenewalUnderTheKeysIdReplacesAHalfsCertificate)
{
    const std::string ca = vt.dir + "/ca";
    ASSERT_EQ(Openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", ca + ".key", "-out", ca + ".pem",
                       "-subj", "/CN=test CA", "-days", "2"}),
              0);
    enum class Id { kKeys, kOther, kNone };
    enum class Outcome { kRefused, kAdded, kReplaces };
    const struct {
        const char* what;
        bool holds;    // the half holds a certificate of its key, under the key's id
        Id id;         // the written certificate's: the key's, another free one, none
        bool sameKey;  // of the half's key, else of a key the token does not hold
        Outcome outcome;
    } rows[] = {
        {"holds one: the key's certificate under the key's id (a renewal)", true, Id::kKeys, true, Outcome::kReplaces},
        {"holds one: the key's certificate under another id", true, Id::kOther, true, Outcome::kRefused},
        {"holds one: the key's certificate under no id", true, Id::kNone, true, Outcome::kRefused},
        {"holds one: another key's certificate under the key's id", true, Id::kKeys, false, Outcome::kAdded},
        {"holds one: another key's certificate under another id", true, Id::kOther, false, Outcome::kAdded},
        {"holds one: another key's certificate under no id", true, Id::kNone, false, Outcome::kAdded},
        {"empty: the key's certificate under the key's id", false, Id::kKeys, true, Outcome::kAdded},
        {"empty: the key's certificate under another id", false, Id::kOther, true, Outcome::kAdded},
        {"empty: the key's certificate under no id", false, Id::kNone, true, Outcome::kAdded},
        {"empty: another key's certificate under the key's id", false, Id::kKeys, false, Outcome::kAdded},
        {"empty: another key's certificate under another id", false, Id::kOther, false, Outcome::kAdded},
        {"empty: another key's certificate under no id", false, Id::kNone, false, Outcome::kAdded},
    };
    // A certificate written as pkcs11-tool --write-object does: a label, a
    // subject, the id given (none: no CKA_ID at all).
    auto write = [&](const Bytes& value, const Bytes* id) {
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
        t.Text(CKA_LABEL, "written").Text(CKA_SUBJECT, "s").Raw(CKA_VALUE, value.data(), value.size());
        if (id) t.Raw(CKA_ID, id->data(), id->size());
        auto v = t.Get();
        CK_OBJECT_HANDLE h = 0;
        return C_CreateObject(session, v.data(), v.size(), &h);
    };
    // The certificates the test made, by name, and every certificate on the
    // token as "name, id hex" (a value the test did not make: "?").
    std::map<Bytes, std::string> names;
    auto entry = [&](const Bytes& value, const Bytes& id) {
        const auto name = names.find(value);
        return (name == names.end() ? std::string("?") : name->second) + ", id " + testhex::ToHex(id);
    };
    auto held = [&](CK_SESSION_HANDLE s) {
        std::multiset<std::string> out;
        for (CK_OBJECT_HANDLE h : Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE)), s))
            out.insert(entry(Attr(h, CKA_VALUE, s), Attr(h, CKA_ID, s)));
        return out;
    };
    const size_t before = Find(Tmpl()).size();
    std::multiset<std::string> expected = held(session);
    const size_t certsBefore = expected.size();
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const auto& r = rows[i];
        SCOPED_TRACE(r.what);
        const std::string n = std::to_string(i), pem = vt.dir + "/key" + n + ".pem", der = vt.dir + "/cert.der";
        const Bytes keyId = {0x4b, static_cast<u8>(i)}, otherId = {0x09, static_cast<u8>(i)};
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "", keyId, &pub, &priv), CKR_OK);
        ASSERT_TRUE(openssltest::RsaPublicPem(Attr(pub, CKA_MODULUS), Attr(pub, CKA_PUBLIC_EXPONENT), pem));
        // A certificate of the key, or of a key of openssl's own, named.
        auto made = [&](const std::string& name) {
            const Bytes value = openssltest::ReadFile(der);
            names[value] = name;
            return value;
        };
        auto ofTheKey = [&](const std::string& cn) {
            EXPECT_EQ(Openssl({"x509", "-new", "-force_pubkey", pem, "-subj", "/CN=" + cn, "-CA", ca + ".pem",
                               "-CAkey", ca + ".key", "-days", "2", "-outform", "DER", "-out", der}),
                      0);
            return made(cn);
        };
        const Bytes first = r.holds ? ofTheKey("first " + n) : Bytes();
        if (r.holds) {
            ASSERT_EQ(write(first, &keyId), CKR_OK);
            expected.insert(entry(first, keyId));
        }
        Bytes value;
        if (r.sameKey) {
            value = ofTheKey("written " + n);
        } else {
            ASSERT_EQ(Openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", vt.dir + "/other.key",
                               "-subj", "/CN=another key " + n, "-days", "2", "-outform", "DER", "-out", der}),
                      0);
            value = made("another key " + n);
        }
        const Bytes* id = r.id == Id::kKeys ? &keyId : r.id == Id::kOther ? &otherId : nullptr;
        EXPECT_EQ(write(value, id), r.outcome == Outcome::kRefused ? CKR_FUNCTION_FAILED : CKR_OK);
        if (r.outcome == Outcome::kReplaces) expected.erase(entry(first, keyId));
        if (r.outcome != Outcome::kRefused) expected.insert(entry(value, id ? *id : Bytes()));
        EXPECT_EQ(held(session), expected);
        // No key went, and a refusal left nothing behind.
        EXPECT_EQ(Find(Tmpl()).size(), before + 2 * (i + 1) + expected.size() - certsBefore);
    }
    EXPECT_TRUE(InAnotherProcess([&](CK_SESSION_HANDLE s) { return held(s) == expected; }))
        << "a second process reads the same certificates";
}

// ---- where a dialog can come, and where none can ----------------------------------------------

// DISPLAY, WAYLAND_DISPLAY and XAUTHORITY unset for the scope, then given back.
class DisplayEnv {
public:
    DisplayEnv()
    {
        for (const char* name : kNames) {
            if (const char* v = getenv(name)) saved_.emplace_back(name, v);
            unsetenv(name);
        }
    }
    ~DisplayEnv()
    {
        for (const char* name : kNames) unsetenv(name);
        for (const auto& v : saved_) setenv(v.first.c_str(), v.second.c_str(), 1);
    }
    DisplayEnv(const DisplayEnv&) = delete;
    DisplayEnv& operator=(const DisplayEnv&) = delete;

private:
    static constexpr const char* kNames[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

enum class Display {
    kNone,            // neither variable set
    kNoListener,      // DISPLAY names a socket path where nothing listens
    kFullQueue,       // DISPLAY ":N", whose socket file takes no one
    kSilentTcp,       // DISPLAY names a TCP display whose connection never completes
    kSilentPath,      // DISPLAY ":N", whose socket file takes connections and never answers
    kSilentAbstract,  // DISPLAY ":N", whose abstract socket takes connections and never answers
    kWaylandOnly,     // only WAYLAND_DISPLAY, naming a socket that takes connections
    kRefusingX,       // DISPLAY ":N", whose socket file answers as an X server refusing us ("failed")
    kAuthenticatingX, // DISPLAY ":N", whose socket file answers as an X server asking for more authentication
    kAcceptingX,      // DISPLAY ":N", whose socket file answers as an X server taking us
    kX,               // DISPLAY names a running X server
};

struct DialogCase {
    const char* name;
    const char* setting;  // pkcs11.dialogs
    Display display;
    bool tokenui;         // the stand-in is tokenui; else tokenui.path names a FIFO, no program
    bool claimed;         // CKF_PROTECTED_AUTHENTICATION_PATH reported
    CK_RV noPinLogin;     // C_Login as the user with no PIN
    int reached;          // connections the check made to the display's socket
};
void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.name; }

// The settings of the stand-in as tokenui, answering a PIN dialog with pin;
// or of a tokenui that is not there: the path names a FIFO, no program.
void TokenUiSettings(const vtokentest::Vtoken& vt, bool present, const std::string& pin)
{
    if (present) {
        p11test::StandInAnswersWithPin(vt, pin);
        return;
    }
    const std::string fifo = vt.dir + "/no-tokenui";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0700), 0);
    std::ofstream(vt.settings, std::ios::app) << "tokenui.path = " << fifo << "\n";
}

// A display of each kind, named in the environment for its life (and the
// variables given back after it).  An X display ":N" of a socket stands at
// the name Xlib tries first, or at the file it tries next.
class DisplayOfKind {
public:
    bool Make(Display kind, const std::string& dir)
    {
        using testdisplay::Peer;
        using At = testdisplay::DisplaySocket::At;
        // No cookie file: the check's answer, kept in a process for each
        // set of these variables, is the case's own.
        if (!Set("XAUTHORITY", dir + "/no-xauthority")) return false;
        switch (kind) {
        case Display::kNone: return true;
        case Display::kNoListener: return Set("DISPLAY", dir + "/no-display");
        case Display::kFullQueue: return XSocket(Peer::kFullQueue, At::kFile);
        case Display::kSilentTcp:
            return Socket(Peer::kFullQueue).Tcp() && socket_->port >= 6000 &&
                   Set("DISPLAY", "127.0.0.1:" + std::to_string(socket_->port - 6000));
        case Display::kSilentPath: return XSocket(Peer::kSilent, At::kFile);
        case Display::kSilentAbstract: return XSocket(Peer::kSilent, At::kAbstract);
        case Display::kWaylandOnly: return Socket(Peer::kAnswers).Path(dir + "/wayland-0") &&
                                           Set("WAYLAND_DISPLAY", dir + "/wayland-0");
        case Display::kRefusingX: return XSocket(Peer::kAnswers, At::kFile, testdisplay::XRefusal());
        case Display::kAuthenticatingX: return XSocket(Peer::kAnswers, At::kFile, testdisplay::XAuthenticate());
        case Display::kAcceptingX: return XSocket(Peer::kAnswers, At::kFile, testdisplay::XAcceptance());
        case Display::kX:
            x_.reset(new testx::Xserver);
            return x_->Start(testx::kAnyNumber) && Set("DISPLAY", x_->Name());
        }
        return false;
    }
    // Connections made to the display's socket so far.
    int Taken() { return socket_ ? socket_->Taken() : 0; }

private:
    static bool Set(const char* name, const std::string& value) { return setenv(name, value.c_str(), 1) == 0; }
    testdisplay::DisplaySocket& Socket(testdisplay::Peer peer, const std::string& answer = testdisplay::XRefusal())
    {
        socket_.reset(new testdisplay::DisplaySocket(peer, answer));
        return *socket_;
    }
    bool XSocket(testdisplay::Peer peer, testdisplay::DisplaySocket::At at,
                 const std::string& answer = testdisplay::XRefusal())
    {
        int number = -1;
        return Socket(peer, answer).Display(at, &number) && Set("DISPLAY", ":" + std::to_string(number));
    }
    DisplayEnv env_;  // first: the variables are given back after the display is gone
    std::unique_ptr<testdisplay::DisplaySocket> socket_;
    std::unique_ptr<testx::Xserver> x_;
};

// Whether the library ever started a stand-in of this test (its log names each one's pid).
bool StandInStarted(const vtokentest::Vtoken& vt)
{
    std::ifstream in(vt.dir + "/log");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("pid ", 0) == 0) return true;
    return false;
}

// The pauses the UI client asks for while it looks for tokenui, counted.
std::atomic<int> g_uiPauses{0};
void CountedUiPause(u32 ms)
{
    ++g_uiPauses;
    Sleep(ms);
}

class P11Dialogs : public p11test::TokenSession, public testing::WithParamInterface<DialogCase> {
protected:
    P11Dialogs() { loginAtSetUp = false; }
    void BeforeInitialize() override
    {
        ASSERT_NO_FATAL_FAILURE(TokenUiSettings(vt, GetParam().tokenui, userPin));
        std::ofstream(vt.settings, std::ios::app) << "pkcs11.dialogs = " << GetParam().setting << "\n";
        QvSettingsReload();
        display_.reset(new DisplayOfKind);  // after the stand-in's settings, which name a display
        ASSERT_TRUE(display_->Make(GetParam().display, vt.dir));
    }
    void TearDown() override
    {
        p11test::TokenSession::TearDown();
        if (GetParam().tokenui) uistubtest::StopStandIns(vt.dir + "/log");
        display_.reset();
    }
    std::unique_ptr<DisplayOfKind> display_;
};

// vtoken's default GM token has a fingerprint sensor, whose path to the PIN
// is protected: it is claimed only where a dialog can come.  Where none can,
// a login with no PIN is refused at once, with no tokenui started and no
// wait for one, and the client passes the PIN itself; where one can, the
// dialog's PIN logs in.
TEST_P(P11Dialogs, ProtectedPathAndALoginWithNoPin)
{
    CK_TOKEN_INFO info;
    ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_EQ((info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0, GetParam().claimed);
    const long before = vt.Counter(serial, "commands");
    g_uiPauses = 0;
    CK_RV login;
    {
        ScopedOverride<UiClientPauseInstall> counting(&CountedUiPause);
        login = C_Login(session, CKU_USER, nullptr, 0);
    }
    ASSERT_EQ(login, GetParam().noPinLogin);
    EXPECT_EQ(display_->Taken(), GetParam().reached) << "the display is looked at once in a process, if at all";
    CK_SESSION_INFO state;
    if (GetParam().noPinLogin == CKR_OK) {
        ASSERT_EQ(C_GetSessionInfo(session, &state), CKR_OK);
        EXPECT_EQ(state.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
        return;
    }
    EXPECT_FALSE(StandInStarted(vt)) << "a tokenui was started for a dialog that cannot come";
    EXPECT_EQ(g_uiPauses.load(), 0) << "the login waited for a tokenui that cannot come";
    if (GetParam().noPinLogin == CKR_PIN_INVALID) {
        EXPECT_EQ(vt.Counter(serial, "commands"), before) << "nothing asked of the card";
    }
    EXPECT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK) << "the PIN typed in the terminal";
}

INSTANTIATE_TEST_SUITE_P(
    Setting, P11Dialogs,
    testing::Values(
        // Dialogs on whatever the process has: without a display the dialog
        // cannot come, and says so in a standard code.
        DialogCase{"on_without_a_display", "on", Display::kNone, true, true, CKR_FUNCTION_FAILED, 0},
        DialogCase{"off_on_a_display", "off", Display::kX, true, false, CKR_PIN_INVALID, 0},
        DialogCase{"auto_without_a_display", "auto", Display::kNone, true, false, CKR_PIN_INVALID, 0},
        // tokenui draws through Xlib: a Wayland socket is no display for it.
        DialogCase{"auto_on_wayland_alone", "auto", Display::kWaylandOnly, true, false, CKR_PIN_INVALID, 0},
        DialogCase{"auto_with_no_tokenui_program", "auto", Display::kAcceptingX, false, false, CKR_PIN_INVALID, 0},
        // Dialogs forced on where tokenui.path names no program: the dialog
        // fails at once, with no wait for a tokenui that cannot start.
        DialogCase{"on_with_no_tokenui_program", "on", Display::kAcceptingX, false, true, CKR_FUNCTION_FAILED, 0},
        DialogCase{"auto_where_nothing_listens", "auto", Display::kNoListener, true, false, CKR_PIN_INVALID, 0},
        DialogCase{"auto_on_a_display_that_takes_no_one", "auto", Display::kFullQueue, true, false,
                   CKR_PIN_INVALID, 0},
        DialogCase{"auto_on_a_tcp_display_that_never_answers", "auto", Display::kSilentTcp, true, false,
                   CKR_PIN_INVALID, 0},
        // A socket that takes the connection and never answers would hold
        // tokenui in its display connection: no dialog there.
        DialogCase{"auto_on_a_display_socket_that_never_answers", "auto", Display::kSilentPath, true, false,
                   CKR_PIN_INVALID, 1},
        DialogCase{"auto_on_an_abstract_display_that_never_answers", "auto", Display::kSilentAbstract, true, false,
                   CKR_PIN_INVALID, 1},
        // Only an X server that takes the client is a display tokenui can
        // open: one that refuses it (a stale or missing cookie) or asks for
        // more authentication would end tokenui at its start.
        DialogCase{"auto_on_an_x_server_that_refuses_us", "auto", Display::kRefusingX, true, false,
                   CKR_PIN_INVALID, 1},
        DialogCase{"auto_on_an_x_server_that_asks_for_more_authentication", "auto", Display::kAuthenticatingX, true,
                   false, CKR_PIN_INVALID, 1},
        DialogCase{"auto_on_an_x_server_that_takes_us", "auto", Display::kAcceptingX, true, true, CKR_OK, 1},
        DialogCase{"auto_on_an_x_server", "auto", Display::kX, true, true, CKR_OK, 0}),
    [](const testing::TestParamInfo<DialogCase>& info) { return std::string(info.param.name); });

// A token whose path to the PIN is protected, the stand-in as its tokenui and
// a display of the given kind; the library started and the token listed.
class P11DisplayCheck : public testing::Test {
protected:
    void Start(const std::string& pin, Display kind)
    {
        ASSERT_FALSE(vt.Insert("hid").empty());
        TokenUiSettings(vt, true, pin);
        QvSettingsReload();
        display.reset(new DisplayOfKind);  // after the stand-in's settings, which name a display
        ASSERT_TRUE(display->Make(kind, vt.dir));
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID ids[32];
        CK_ULONG n = 32;
        ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
        ASSERT_EQ(n, 1u);
        slot = ids[0];
    }
    void TearDown() override
    {
        C_Finalize(nullptr);  // a case that stopped half way leaves the library started
        uistubtest::StopStandIns(vt.dir + "/log");
        display.reset();
    }
    vtokentest::Vtoken vt;
    std::unique_ptr<DisplayOfKind> display;
    CK_SLOT_ID slot = 0;
};

// The display is reached when the protected path is first reported, never by
// C_Initialize or a listing (p11-kit starts every module in every GnuTLS
// program), and once in a process however often the answer is needed.
TEST_F(P11DisplayCheck, NeverAtTheStartAndOnceInAProcess)
{
    const BlkProductCfgTag* cfg = nullptr;
    ASSERT_EQ(GetProductConfig(&cfg), 0u);
    ASSERT_NO_FATAL_FAILURE(Start(std::string(reinterpret_cast<const char*>(cfg->defaultUserPin.data),
                                              cfg->defaultUserPin.length),
                                  Display::kAcceptingX));
    CK_SLOT_INFO si;
    ASSERT_EQ(C_GetSlotInfo(slot, &si), CKR_OK);
    EXPECT_EQ(display->Taken(), 0) << "the start or the listing reached the display";

    CK_TOKEN_INFO info;
    ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_NE(info.flags & CKF_PROTECTED_AUTHENTICATION_PATH, 0u);
    EXPECT_EQ(display->Taken(), 1);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    EXPECT_EQ(C_Login(session, CKU_USER, nullptr, 0), CKR_OK) << "the stand-in's dialog gives the PIN";
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_NE(info.flags & CKF_PROTECTED_AUTHENTICATION_PATH, 0u);
    EXPECT_EQ(display->Taken(), 1) << "asked again in the same process";
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

// While the display is looked for, another thread tries the token's slot
// (standing for the other programs of the token): how often, and how often
// it found the slot free.
CK_SLOT_ID g_lookedForSlot = 0;
std::atomic<int> g_slotTries{0}, g_slotFree{0};
void TrySlotMeanwhile(u32 ms)
{
    const u32 slot = static_cast<u32>(g_lookedForSlot);
    const u32 rc = std::async(std::launch::async, [slot] {
                       const u32 taken = SlotLockTimeout(slot, 0);
                       if (taken == 0) SlotUnlock(slot);
                       return taken;
                   }).get();
    ++g_slotTries;
    if (rc == 0) ++g_slotFree;
    Sleep(ms);
}

// A display whose queue is full keeps the first look waiting until its
// bound: the token's slot is free meanwhile, so that no program of the
// token waits for a display that the token's information does not need.
TEST_F(P11DisplayCheck, MadeWithTheTokenFree)
{
    ASSERT_NO_FATAL_FAILURE(Start("", Display::kFullQueue));
    g_lookedForSlot = slot;
    g_slotTries = g_slotFree = 0;
    CK_TOKEN_INFO info;
    {
        ScopedOverride<UiClientPauseInstall> meanwhile(&TrySlotMeanwhile);
        ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
    }
    EXPECT_EQ(info.flags & CKF_PROTECTED_AUTHENTICATION_PATH, 0u) << "a display that takes no one";
    EXPECT_GT(g_slotTries.load(), 0) << "the full queue was not waited for";
    EXPECT_EQ(g_slotFree.load(), g_slotTries.load()) << "the slot was held while the display was looked for";
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

}  // namespace
