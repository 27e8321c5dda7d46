// The two halves of a private key the host hands to the token read as one
// pair, as those of a pair generated on it do: the public half takes the
// private key's label and id (and the rest the halves share), whatever a
// client writes before or after the key (its certificate, its public key
// object).  And every object the token lists answers each attribute
// PKCS#11 gives its class, with the default where the object holds none,
// so pkcs11-tool lists the token without a warning, as it lists SoftHSM2's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_token.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "tests/support/openssl_keys.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/p11_token_session.h"

namespace {

using openssltest::Openssl;
using p11test::Bytes;
using p11test::Str;
using p11test::Tmpl;

constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

class P11KeyHalves : public p11test::StandInSession {
protected:
    void SetUp() override
    {
        StandInSession::SetUp();
        if (HasFatalFailure()) return;
        char name[64] = {};
        u32 len = sizeof name;
        ASSERT_EQ(P11TokenGetAppName(name, &len), 0u);
        ASSERT_EQ(P11TokenOpenApp(static_cast<u32>(slot), name, &app), 0u);
    }

    // A new RSA key of openssl's at dir/name.pem, with a certificate of it
    // (name.der) and its eight parts.
    void RsaKey(const std::string& name, std::vector<Bytes>* parts = nullptr)
    {
        const std::string pem = vt.dir + "/" + name + ".pem";
        ASSERT_EQ(Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", pem}), 0);
        ASSERT_EQ(Openssl({"req", "-new", "-x509", "-key", pem, "-subj", "/CN=" + name, "-days", "2", "-outform", "DER",
                           "-out", vt.dir + "/" + name + ".der"}),
                  0);
        if (parts) {
            ASSERT_TRUE(openssltest::RsaPrivateParts(pem, parts));
        }
    }

    // pkcs11-tool on a module (ours: with the sanitiser runtime a sanitised
    // build needs; SoftHSM2: with its own configuration), both of its
    // streams in *out.
    int Tool(const std::string& module, const std::vector<std::string>& args, std::string* out)
    {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", "/usr/bin/env"};
        if (module == kSoftHsm) {
            argv.insert(argv.end(), {"LD_PRELOAD=", "SOFTHSM2_CONF=" + vt.dir + "/softhsm2.conf"});
        } else {
            const std::vector<std::string> preload = vtokentest::SanitizerPreload();
            argv.insert(argv.end(), preload.begin(), preload.end());
        }
        argv.insert(argv.end(), {"/usr/bin/pkcs11-tool", "--module", module});
        argv.insert(argv.end(), args.begin(), args.end());
        return vtokentest::Run(argv, out);
    }
    int LoggedIn(const std::string& module, std::vector<std::string> args, std::string* out)
    {
        args.insert(args.begin(), {"--login", "--pin", userPin});
        return Tool(module, args, out);
    }
    // A SoftHSM2 token with the user PIN of ours.
    void SoftHsmToken()
    {
        ASSERT_EQ(mkdir((vt.dir + "/softhsm").c_str(), 0700), 0);
        std::ofstream(vt.dir + "/softhsm2.conf")
            << "directories.tokendir = " << vt.dir << "/softhsm\nobjectstore.backend = file\nlog.level = ERROR\n";
        std::string out;
        EXPECT_EQ(vtokentest::Run({"/usr/bin/env", "LD_PRELOAD=", "SOFTHSM2_CONF=" + vt.dir + "/softhsm2.conf",
                                   "/usr/bin/softhsm2-util", "--init-token", "--free", "--label", "reference",
                                   "--so-pin", "12345678", "--pin", userPin},
                                  &out),
                  0)
            << out;
    }

    // A container whose signature half holds a pair the card made alone:
    // no stored record, so the token synthesises both halves' attributes.
    u32 PairOnCard(const char* name)
    {
        u32 cnt = 0;
        EXPECT_EQ(XSlotCntCreate(app, name, &cnt), 0u);
        EXPECT_EQ(XSlotCntGenKey(cnt, 2u, 1u, 1024u, 7u, static_cast<void*>(nullptr)), 0u);
        return cnt;
    }

    // The one object of a class under an id (0 and a failure where there
    // is none or more than one).
    CK_OBJECT_HANDLE One(CK_OBJECT_CLASS cls, const Bytes& id, CK_SESSION_HANDLE s = 0)
    {
        const auto found = Find(std::move(Tmpl().Ulong(CKA_CLASS, cls).Data(CKA_ID, id)), s);
        EXPECT_EQ(found.size(), 1u) << "class " << cls << ", id " << std::string(id.begin(), id.end());
        return found.size() == 1 ? found[0] : 0;
    }

    // A private key template of an RSA key's parts, signing.
    static Tmpl RsaPrivate(const std::vector<Bytes>& parts, const std::string& label, const Bytes& id)
    {
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
        t.Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true).Text(CKA_LABEL, label).Data(CKA_ID, id);
        return std::move(t.RsaParts(parts));
    }
    // A certificate as pkcs11-tool --write-object writes one.
    Tmpl Certificate(const std::string& name, const std::string& label, const Bytes& id)
    {
        const Bytes der = openssltest::ReadFile(vt.dir + "/" + name + ".der");
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
        t.Text(CKA_LABEL, label).Data(CKA_ID, id).Text(CKA_SUBJECT, "s").Data(CKA_VALUE, der);
        return t;
    }

    u32 app = 0;
};

// Lines of pkcs11-tool's output that say a call failed ("warning: PKCS11
// function C_GetAttributeValue(DERIVE) failed: rv = CKR_ATTRIBUTE_TYPE_INVALID"
// and the like).
std::string Complaints(const std::string& out)
{
    static const std::regex complaint("warning|error|invalid|failed", std::regex::icase);
    std::istringstream in(out);
    std::string lines;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, complaint)) lines += line + "\n";
    return lines;
}

// The label of the object of a kind ("Public Key Object") whose ID line
// reads id in a listing of pkcs11-tool's; "?" where there is none.
std::string ListedLabel(const std::string& listing, const std::string& kind, const std::string& id)
{
    std::istringstream in(listing);
    std::string object, label;
    auto valueOf = [](const std::string& line) {
        const size_t at = line.find_first_not_of(' ', line.find(':') + 1);
        return at == std::string::npos ? std::string() : line.substr(at);
    };
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != ' ') {
            object = line;
            label.clear();
        } else if (line.rfind("  label:", 0) == 0) {
            label = valueOf(line);
        } else if (line.rfind("  ID:", 0) == 0 && object.rfind(kind, 0) == 0 && valueOf(line) == id) {
            return label;
        }
    }
    return "?";
}

// pkcs11-tool writes a private key (then its certificate), generates a
// pair and writes data objects, on our token and on SoftHSM2's; lists
// both, logged in and not, without a warning; and reads the public half of
// the key it wrote by the id it gave it, which SoftHSM2 (keeping no public
// half of an imported key) cannot.  Ours also holds a pair without stored
// records and a secret key.
TEST_F(P11KeyHalves, PkcsToolListsEveryClassWithoutAWarningAndReadsTheImportedKeysPublicHalf)
{
    ASSERT_NO_FATAL_FAILURE(RsaKey("k3"));
    ASSERT_NO_FATAL_FAILURE(SoftHsmToken());
    openssltest::WriteFile(vt.dir + "/data", Str("a data object's value"));
    PairOnCard("bare");
    Tmpl aes;
    aes.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "S5");
    aes.Fill(CKA_VALUE, 16);
    ASSERT_NE(Create(std::move(aes)), 0u);

    const std::string key = vt.dir + "/k3.pem", cert = vt.dir + "/k3.der", data = vt.dir + "/data";
    for (const std::string& module : {std::string(TOKENP11_LIB_PATH), std::string(kSoftHsm)}) {
        SCOPED_TRACE(module);
        const std::vector<std::vector<std::string>> writes = {
            {"--write-object", key, "--type", "privkey", "--id", "03", "--label", "K3"},
            {"--write-object", cert, "--type", "cert", "--id", "03", "--label", "K3"},
            {"--keypairgen", "--key-type", "rsa:1024", "--id", "04", "--label", "G4"},
            {"--write-object", data, "--type", "data", "--label", "D1"},
            {"--write-object", data, "--type", "data", "--label", "D2", "--private"},
            {"--write-object", data, "--type", "data", "--label", "D3", "--application-label", "app",
             "--application-id", "1.2.3.4"},
        };
        for (const auto& w : writes) {
            std::string out;
            EXPECT_EQ(LoggedIn(module, w, &out), 0) << w[0] << " " << w[1] << ":\n" << out;
        }
        std::string all, open;
        EXPECT_EQ(LoggedIn(module, {"-O"}, &all), 0) << all;
        EXPECT_EQ(Tool(module, {"--list-objects"}, &open), 0) << open;
        EXPECT_EQ(Complaints(all), "") << all;
        EXPECT_EQ(Complaints(open), "") << open;
        EXPECT_NE(all.find("Data object"), std::string::npos) << all;
        EXPECT_NE(all.find("Certificate Object"), std::string::npos) << all;
        EXPECT_EQ(ListedLabel(all, "Private Key Object", "03"), "K3") << all;
        EXPECT_EQ(ListedLabel(all, "Public Key Object", "04"), "G4") << all;
        if (module == kSoftHsm) continue;
        EXPECT_EQ(ListedLabel(all, "Public Key Object", "03"), "K3") << all;
        EXPECT_NE(all.find("Secret Key Object"), std::string::npos) << all;
    }

    // The public half of the key pkcs11-tool wrote, by its id: the key's.
    std::string out;
    ASSERT_EQ(Tool(TOKENP11_LIB_PATH, {"--read-object", "--type", "pubkey", "--id", "03", "--output-file",
                                       vt.dir + "/back.der"},
                   &out),
              0)
        << out;
    std::string mine, read;
    EXPECT_EQ(Openssl({"pkey", "-in", key, "-pubout"}, &mine), 0);
    EXPECT_EQ(Openssl({"pkey", "-pubin", "-inform", "DER", "-in", vt.dir + "/back.der"}, &read), 0);
    EXPECT_FALSE(mine.empty());
    EXPECT_EQ(read, mine);
}

// Every object of every class the token lists (data objects, certificates
// with and without a stored record, public and private keys generated,
// imported or made on the card alone, secret keys) answers each attribute
// PKCS#11 gives its class: held, or its default (CKA_DERIVE false,
// CKA_LOCAL false unless the token made the key, a data object's empty
// CKA_OBJECT_ID); one of another class stays invalid.  A search that names
// such an attribute finds what the reads say.
TEST_F(P11KeyHalves, EveryObjectAnswersTheAttributesOfItsClass)
{
    std::vector<Bytes> parts;
    ASSERT_NO_FATAL_FAILURE(RsaKey("imported", &parts));
    ASSERT_NO_FATAL_FAILURE(RsaKey("bare"));
    const Bytes importedId = Str("imported");
    ASSERT_NE(Create(RsaPrivate(parts, "I", importedId)), 0u);
    ASSERT_NE(Create(Certificate("imported", "I", importedId)), 0u);
    CK_OBJECT_HANDLE genPub = 0, genPriv = 0;
    {
        const u8 f4[] = {1, 0, 1};
        Tmpl pt, st;
        pt.Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, f4, 3).Bool(CKA_VERIFY, true);
        st.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
        for (Tmpl* t : {&pt, &st}) t->Text(CKA_LABEL, "G").Text(CKA_ID, "G#1");
        auto a = pt.Get();
        auto b = st.Get();
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        ASSERT_EQ(C_GenerateKeyPair(session, &m, a.data(), a.size(), b.data(), b.size(), &genPub, &genPriv), CKR_OK);
    }
    // The card's own pair, and a certificate written beside it alone.
    const u32 cnt = PairOnCard("bare");
    const Bytes bareDer = openssltest::ReadFile(vt.dir + "/bare.der");
    ASSERT_EQ(XSlotCntWriteCert(cnt, 2u, bareDer.data(), static_cast<u32>(bareDer.size())), 0u);
    const Bytes value = Str("value");
    const CK_OBJECT_HANDLE data = Create(std::move(
        Tmpl().Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "D").Data(CKA_VALUE, value)));
    const CK_OBJECT_HANDLE privateData = Create(std::move(Tmpl()
                                                              .Ulong(CKA_CLASS, CKO_DATA)
                                                              .Bool(CKA_TOKEN, true)
                                                              .Bool(CKA_PRIVATE, true)
                                                              .Text(CKA_LABEL, "P")
                                                              .Data(CKA_VALUE, value)));
    const CK_OBJECT_HANDLE secret = Create(std::move(Tmpl()
                                                         .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                                                         .Ulong(CKA_KEY_TYPE, CKK_AES)
                                                         .Bool(CKA_TOKEN, true)
                                                         .Fill(CKA_VALUE, 16)));
    const Bytes bareId = Str("bare#1");

    const std::vector<CK_ATTRIBUTE_TYPE> storage = {CKA_CLASS,    CKA_TOKEN,    CKA_PRIVATE,   CKA_MODIFIABLE,
                                                    CKA_LABEL,    CKA_COPYABLE, CKA_DESTROYABLE};
    const std::vector<CK_ATTRIBUTE_TYPE> dataSet = {CKA_APPLICATION, CKA_OBJECT_ID, CKA_VALUE};
    const std::vector<CK_ATTRIBUTE_TYPE> certSet = {
        CKA_CERTIFICATE_TYPE, CKA_TRUSTED,   CKA_CERTIFICATE_CATEGORY, CKA_START_DATE,
        CKA_END_DATE,         CKA_PUBLIC_KEY_INFO, CKA_SUBJECT,        CKA_ID,
        CKA_ISSUER,           CKA_SERIAL_NUMBER,   CKA_VALUE,          CKA_URL,
        CKA_HASH_OF_SUBJECT_PUBLIC_KEY, CKA_HASH_OF_ISSUER_PUBLIC_KEY, CKA_JAVA_MIDP_SECURITY_DOMAIN,
        CKA_NAME_HASH_ALGORITHM};
    const std::vector<CK_ATTRIBUTE_TYPE> keySet = {CKA_KEY_TYPE, CKA_ID,    CKA_START_DATE,       CKA_END_DATE,
                                                   CKA_DERIVE,   CKA_LOCAL, CKA_KEY_GEN_MECHANISM};
    const std::vector<CK_ATTRIBUTE_TYPE> pubSet = {CKA_SUBJECT, CKA_ENCRYPT,         CKA_VERIFY,
                                                   CKA_VERIFY_RECOVER, CKA_WRAP,     CKA_TRUSTED,
                                                   CKA_PUBLIC_KEY_INFO, CKA_MODULUS, CKA_MODULUS_BITS,
                                                   CKA_PUBLIC_EXPONENT};
    const std::vector<CK_ATTRIBUTE_TYPE> privSet = {
        CKA_SUBJECT,         CKA_SENSITIVE,     CKA_DECRYPT,        CKA_SIGN,
        CKA_SIGN_RECOVER,    CKA_UNWRAP,        CKA_EXTRACTABLE,    CKA_ALWAYS_SENSITIVE,
        CKA_NEVER_EXTRACTABLE, CKA_WRAP_WITH_TRUSTED, CKA_ALWAYS_AUTHENTICATE, CKA_PUBLIC_KEY_INFO,
        CKA_MODULUS,         CKA_PUBLIC_EXPONENT};
    const std::vector<CK_ATTRIBUTE_TYPE> secretSet = {
        CKA_SENSITIVE,    CKA_ENCRYPT,          CKA_DECRYPT,           CKA_SIGN,
        CKA_VERIFY,       CKA_WRAP,             CKA_UNWRAP,            CKA_EXTRACTABLE,
        CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_WRAP_WITH_TRUSTED, CKA_TRUSTED,
        CKA_VALUE,        CKA_VALUE_LEN};
    auto join = [&](std::initializer_list<const std::vector<CK_ATTRIBUTE_TYPE>*> sets) {
        std::vector<CK_ATTRIBUTE_TYPE> all = storage;
        for (const auto* s : sets) all.insert(all.end(), s->begin(), s->end());
        return all;
    };
    // Attributes that belong to other classes only.
    const std::vector<CK_ATTRIBUTE_TYPE> notData = {CKA_KEY_TYPE, CKA_DERIVE, CKA_CERTIFICATE_TYPE, CKA_ID};
    const std::vector<CK_ATTRIBUTE_TYPE> notCert = {CKA_KEY_TYPE, CKA_DERIVE, CKA_OBJECT_ID, CKA_APPLICATION};
    const std::vector<CK_ATTRIBUTE_TYPE> notPub = {CKA_ALWAYS_AUTHENTICATE, CKA_OBJECT_ID, CKA_CERTIFICATE_TYPE,
                                                   CKA_VALUE_LEN, CKA_SIGN};
    const std::vector<CK_ATTRIBUTE_TYPE> notPriv = {CKA_OBJECT_ID, CKA_CERTIFICATE_TYPE, CKA_VALUE_LEN,
                                                    CKA_MODULUS_BITS, CKA_VERIFY};
    const std::vector<CK_ATTRIBUTE_TYPE> notSecret = {CKA_OBJECT_ID, CKA_MODULUS, CKA_SUBJECT};

    const struct Row {
        const char* what;
        CK_OBJECT_HANDLE h;
        std::vector<CK_ATTRIBUTE_TYPE> has, hasNot;
        bool local;
    } rows[] = {
        {"a data object", data, join({&dataSet}), notData, false},
        {"a private data object", privateData, join({&dataSet}), notData, false},
        {"a certificate with its record", One(CKO_CERTIFICATE, importedId), join({&certSet}), notCert, false},
        {"a certificate without a record", One(CKO_CERTIFICATE, bareId), join({&certSet}), notCert, false},
        {"a generated public key", genPub, join({&keySet, &pubSet}), notPub, true},
        {"a generated private key", genPriv, join({&keySet, &privSet}), notPriv, true},
        {"an imported private key", One(CKO_PRIVATE_KEY, importedId), join({&keySet, &privSet}), notPriv, false},
        {"an imported key's public half", One(CKO_PUBLIC_KEY, importedId), join({&keySet, &pubSet}), notPub, false},
        {"a public key without a record", One(CKO_PUBLIC_KEY, bareId), join({&keySet, &pubSet}), notPub, false},
        {"a private key without a record", One(CKO_PRIVATE_KEY, bareId), join({&keySet, &privSet}), notPriv, false},
        {"a secret key", secret, join({&keySet, &secretSet}), notSecret, false},
    };
    auto read = [&](CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, Bytes* out) {
        Bytes buf(8192);
        CK_ATTRIBUTE a{type, buf.data(), buf.size()};
        const CK_RV rv = C_GetAttributeValue(session, h, &a, 1);
        if (rv == CKR_OK) buf.resize(a.ulValueLen);
        if (out) *out = rv == CKR_OK ? buf : Bytes();
        return rv;
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_NE(r.h, 0u);
        for (CK_ATTRIBUTE_TYPE type : r.has)
            EXPECT_EQ(read(r.h, type, nullptr), CKR_OK) << "attribute 0x" << std::hex << type;
        for (CK_ATTRIBUTE_TYPE type : r.hasNot)
            EXPECT_EQ(read(r.h, type, nullptr), CKR_ATTRIBUTE_TYPE_INVALID) << "attribute 0x" << std::hex << type;
        Bytes v;
        if (read(r.h, CKA_KEY_TYPE, nullptr) == CKR_OK) {
            EXPECT_EQ(read(r.h, CKA_DERIVE, &v), CKR_OK);
            EXPECT_EQ(v, Bytes{CK_FALSE});
            EXPECT_EQ(read(r.h, CKA_LOCAL, &v), CKR_OK);
            EXPECT_EQ(v, Bytes{static_cast<u8>(r.local ? CK_TRUE : CK_FALSE)});
        }
    }
    Bytes oid;
    EXPECT_EQ(read(data, CKA_OBJECT_ID, &oid), CKR_OK);
    EXPECT_TRUE(oid.empty());

    // A search names what the reads answer.
    const auto local = Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Bool(CKA_LOCAL, true)));
    EXPECT_EQ(local, std::vector<CK_OBJECT_HANDLE>{genPub});
    const auto notLocal = Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Bool(CKA_LOCAL, false)));
    EXPECT_EQ(notLocal.size(), 2u) << "the imported key's public half and the card's own";
    const auto noOid = Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA).Raw(CKA_OBJECT_ID, nullptr, 0)));
    EXPECT_EQ(noOid.size(), 2u);
}

// A private key a client writes reads as one pair with its public half,
// under the key's label and id, whatever the client writes before or after
// it: the key's certificate, or its public key object (which describes the
// half in the place of what the import derived; a second one is refused).
// As another process reads it.
TEST_F(P11KeyHalves, AnImportedKeysPublicHalfTakesItsLabelAndIdWhateverTheOrder)
{
    enum class Also { kNothing, kCertificateFirst, kCertificateAfter, kPublicKeyAfter };
    const struct {
        const char* what;
        std::string label, id;
        Also also;
        bool sm2;
    } rows[] = {
        {"the key alone", "K1", "k1", Also::kNothing, false},
        {"an id that names its half", "K2", "K2#1", Also::kNothing, false},
        {"its certificate first", "K3", "k3", Also::kCertificateFirst, false},
        {"its certificate after", "K4", "k4", Also::kCertificateAfter, false},
        {"its public key object after", "K5", "k5", Also::kPublicKeyAfter, false},
        {"an SM2 key alone", "K6", "k6", Also::kNothing, true},
    };
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string name = "key" + std::to_string(++n);
        const Bytes id = Str(r.id);
        Tmpl key;
        Bytes publicValue;
        if (r.sm2) {
            const std::string pem = vt.dir + "/" + name + ".pem";
            ASSERT_EQ(Openssl({"genpkey", "-algorithm", "SM2", "-out", pem}), 0);
            Bytes d, x, y;
            ASSERT_TRUE(openssltest::Sm2PrivateParts(pem, &d, &x, &y));
            key.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, v.keySm2).Bool(CKA_TOKEN, true);
            key.Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true).Text(CKA_LABEL, r.label).Data(CKA_ID, id);
            key.Data(v.attrSm2X, x).Data(v.attrSm2Y, y).Data(v.attrSm2Private, d);
            publicValue = x;
        } else {
            std::vector<Bytes> parts;
            ASSERT_NO_FATAL_FAILURE(RsaKey(name, &parts));
            key = RsaPrivate(parts, r.label, id);
            publicValue = parts[0];
        }
        if (r.also == Also::kCertificateFirst) {
            ASSERT_NE(Create(Certificate(name, r.label, id)), 0u);
        }
        ASSERT_NE(Create(std::move(key)), 0u);
        if (r.also == Also::kCertificateAfter) {
            ASSERT_NE(Create(Certificate(name, r.label, id)), 0u);
        }
        if (r.also == Also::kPublicKeyAfter) {
            const CK_OBJECT_HANDLE half = One(CKO_PUBLIC_KEY, id);
            auto pub = [&] {
                Tmpl t;
                t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
                t.Text(CKA_LABEL, r.label).Data(CKA_ID, id).Bool(CKA_VERIFY, true).Bool(CKA_ENCRYPT, true);
                t.Data(CKA_MODULUS, publicValue).Data(CKA_PUBLIC_EXPONENT, Attr(half, CKA_PUBLIC_EXPONENT));
                return t;
            };
            Tmpl first = pub(), second = pub();
            auto a = first.Get();
            CK_OBJECT_HANDLE h = 0;
            EXPECT_EQ(C_CreateObject(session, a.data(), a.size(), &h), CKR_OK);
            EXPECT_EQ(h, half) << "the key's one public half";
            EXPECT_TRUE(Flag(h, CKA_ENCRYPT)) << "described as the client wrote it";
            auto b = second.Get();
            EXPECT_EQ(C_CreateObject(session, b.data(), b.size(), &h), CKR_FUNCTION_FAILED)
                << "the half is the client's own already";
        }
        const size_t objects = r.also == Also::kNothing || r.also == Also::kPublicKeyAfter ? 2 : 3;
        const int status = StatusInAnotherProcess([&](CK_SESSION_HANDLE s) {
            if (Find(std::move(Tmpl().Data(CKA_ID, id)), s).size() != objects) return 21;
            if (Find(std::move(Tmpl().Text(CKA_LABEL, r.label)), s).size() != objects) return 22;
            const CK_OBJECT_HANDLE pub = One(CKO_PUBLIC_KEY, id, s);
            if (Attr(pub, r.sm2 ? v.attrSm2X : CKA_MODULUS, s) != publicValue) return 23;
            if (Attr(pub, CKA_LOCAL, s) != Bytes{CK_FALSE} || Attr(pub, CKA_VERIFY, s) != Bytes{CK_TRUE}) return 24;
            if (r.sm2 && Attr(pub, v.attrSm2Curve, s) != Str("ChinaSM2Curve")) return 25;
            return 0;
        });
        EXPECT_EQ(status, 0) << "21: not every object under the id, 22: not under the label, 23: another key, "
                                "24: not described as the private key, 25: no curve";
    }
}

}  // namespace
