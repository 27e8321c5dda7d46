// C_GenerateKey through the exports against a private vtoken: each row of
// the generation table makes a session key of its type and length, marked
// local, which the host ciphers then use, checked by the openssl command
// line; and the template and mechanism refusals as a table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_frame.h"
#include "PKCS11/newpkcs11/interface/p11_types.h"
#include "slot/QvProductCfg.h"
#include "tests/support/hex.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/p11_token_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using openssltest::Bytes;
using openssltest::ReadFile;
using openssltest::WriteFile;

// Sets up a logged-in read-write session on a virtual token for each test, generates keys in it
// and judges the results independently. Templates start from Usable(), which keeps CKA_VALUE
// readable; Generate() passes them to C_GenerateKey, and Attr() and Ulong() read the results back.
// That readable value lets OpensslEnc() encrypt with the same key as Encrypt(), so the two
// ciphertexts can be compared. The helpers share the fixture's session and temporary directory, so
// SetUp() has to succeed before a test can use them.
CK_UTF8CHAR_PTR Pin(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data())); }
std::string Hex(const Bytes& b) { return testhex::ToHex(b); }

using p11test::Tmpl;

// A readable session key that may encrypt and sign.
Tmpl Usable()
{
    // CKA_SENSITIVE has to be false, or the tests could not read CKA_VALUE back. No key type or
    // length is named: the mechanism implies the type, and a test adds CKA_VALUE_LEN where the
    // mechanism needs one.
    return std::move(Tmpl()
                         .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                         .Bool(CKA_TOKEN, false)
                         .Bool(CKA_SENSITIVE, false)
                         .Bool(CKA_ENCRYPT, true)
                         .Bool(CKA_DECRYPT, true));
}

class P11KeyGen : public testing::Test {
protected:
    // The token is inserted before C_Initialize and the slot is looked up after it, since the
    // session and the login need that slot. An ASSERT ends SetUp() at the first failure;
    // GoogleTest then skips the test body but still runs TearDown().
    void SetUp() override
    {
        dir = testtmp::MakeTempDir("p11keygen");
        ASSERT_FALSE(dir.empty());
        ASSERT_FALSE(vt.Insert("hid").empty());
        const BlkProductCfgTag* cfg = nullptr;
        ASSERT_EQ(GetProductConfig(&cfg), 0u);
        userPin.assign(reinterpret_cast<const char*>(cfg->defaultUserPin.data), cfg->defaultUserPin.length);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        // Set at once, so that a failure in a later step still gets its C_Finalize.
        initialised = true;
        slot = p11test::TokenSlot();
        ASSERT_NE(slot, 0u) << "no token showed up";
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        ASSERT_EQ(C_Login(session, CKU_USER, Pin(userPin), userPin.size()), CKR_OK);
    }
    // C_Finalize runs only if C_Initialize succeeded. It comes before the fixture's members are
    // destroyed, so the library is shut down while vt still exists.
    void TearDown() override
    {
        if (initialised) C_Finalize(nullptr);
        testtmp::RemoveTempDir(dir);
    }

    // A session of 0, which PKCS#11 never gives out as a valid handle, selects the fixture's own
    // session. The template is taken by value, so a const table row can be passed and is copied.
    // The return code goes back unchecked, because the refusal tests need it.
    CK_RV Generate(CK_MECHANISM_TYPE type, Tmpl t, CK_OBJECT_HANDLE* h, const void* param = nullptr,
                   CK_ULONG paramLen = 0, CK_SESSION_HANDLE s = 0)
    {
        CK_MECHANISM m{type, const_cast<void*>(param), paramLen};
        auto v = t.Get();
        return C_GenerateKey(s ? s : session, &m, v.data(), v.size(), h);
    }
    Bytes Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        u8 buf[512];
        CK_ATTRIBUTE a{type, buf, sizeof buf};
        EXPECT_EQ(C_GetAttributeValue(session, h, &a, 1), CKR_OK) << std::hex << type;
        // On failure PKCS#11 sets the length to CK_UNAVAILABLE_INFORMATION, all bits set, which
        // would run far past buf. The failed EXPECT above does not stop the function, so this line
        // has to.
        if (a.ulValueLen > sizeof buf) return Bytes();
        return Bytes(buf, buf + a.ulValueLen);
    }
    CK_ULONG Ulong(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes b = Attr(h, type);
        // All bits set is the answer for a value that is not exactly one CK_ULONG wide, so a wrong
        // width fails the caller's comparison instead of giving a half-filled number.
        CK_ULONG v = ~0UL;
        if (b.size() == sizeof v) memcpy(&v, b.data(), sizeof v);
        return v;
    }
    // The data encrypted under the key through the exports.
    Bytes Encrypt(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data)
    {
        CK_MECHANISM m{type, nullptr, 0};
        EXPECT_EQ(C_EncryptInit(session, &m, key), CKR_OK);
        Bytes out(data.size() + 32);
        // n goes in as the room in out and comes back as the bytes written. For 32 bytes of data
        // the buffer holds 64, and ECB without padding fills 32 of them.
        CK_ULONG n = out.size();
        EXPECT_EQ(C_Encrypt(session, const_cast<u8*>(data.data()), data.size(), out.data(), &n), CKR_OK);
        out.resize(n);
        return out;
    }
    // The same by `openssl enc` (no padding) with the key's value.
    Bytes OpensslEnc(const std::string& cipher, const Bytes& key, const Bytes& data, bool legacy)
    {
        // With -nopad the data must be a whole number of cipher blocks. The in and out files are
        // overwritten by each call, so a result must be read before the next call.
        WriteFile(dir + "/in", data);
        std::vector<std::string> argv = {openssltest::kOpenssl, "enc", cipher, "-K", Hex(key), "-nopad",
                                         "-in", dir + "/in", "-out", dir + "/out"};
        // OpenSSL 3 keeps single DES in its legacy provider. Naming a provider stops the default
        // one from loading by itself, so it is named as well.
        if (legacy) argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
        EXPECT_EQ(vtokentest::Run(argv), 0);
        return ReadFile(dir + "/out");
    }

    vtokentest::Vtoken vt;
    std::string dir, userPin;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    bool initialised = false;
};

TEST_F(P11KeyGen, EachTableRowMakesALocalKeyTheHostCiphersUse)
{
    const struct {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        CK_ULONG valueLen;  // given in the template when non-zero
        CK_KEY_TYPE keyType;
        size_t length;
        CK_MECHANISM_TYPE cipher;  // 0: no host cipher to try
        const char* openssl;
        bool legacy;
    } rows[] = {
        {"DES", CKM_DES_KEY_GEN, 0, CKK_DES, 8, CKM_DES_ECB, "-des-ecb", true},
        {"DES2", CKM_DES2_KEY_GEN, 0, CKK_DES2, 16, CKM_DES3_ECB, "-des-ede-ecb", false},
        {"DES3", CKM_DES3_KEY_GEN, 0, CKK_DES3, 24, CKM_DES3_ECB, "-des-ede3-ecb", false},
        {"AES-128", CKM_AES_KEY_GEN, 16, CKK_AES, 16, CKM_AES_ECB, "-aes-128-ecb", false},
        {"AES-192", CKM_AES_KEY_GEN, 24, CKK_AES, 24, CKM_AES_ECB, "-aes-192-ecb", false},
        {"AES-256", CKM_AES_KEY_GEN, 32, CKK_AES, 32, CKM_AES_ECB, "-aes-256-ecb", false},
        {"generic 20", CKM_GENERIC_SECRET_KEY_GEN, 20, CKK_GENERIC_SECRET, 20, 0, "", false},
        {"B16", gs_blkP11VendorNumbers.b16KeyGen, 0, gs_blkP11VendorNumbers.keyB16, 16, 0, "", false},
        {"B32", gs_blkP11VendorNumbers.b32KeyGen, 0, gs_blkP11VendorNumbers.keyB32, 32, 0, "", false},
    };
    // 32 bytes are four DES blocks or two AES blocks, so every cipher in the table can run without
    // padding.
    const Bytes data = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                        0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB,
                        0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    Bytes previous;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Tmpl t = Usable();
        if (r.valueLen) t.Ulong(CKA_VALUE_LEN, r.valueLen);
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(Generate(r.mechanism, std::move(t), &key), CKR_OK);
        // The top four bits of the low 32 tell the kinds apart: a handle such as 0x80000005 masks
        // to 0x80000000 and is a session object.
        EXPECT_EQ(key & 0xF0000000UL, 0x80000000UL) << "a session object";
        EXPECT_EQ(Ulong(key, CKA_KEY_TYPE), r.keyType);
        EXPECT_EQ(Ulong(key, CKA_CLASS), CKO_SECRET_KEY);
        EXPECT_EQ(Attr(key, CKA_LOCAL), Bytes{1});
        const Bytes value = Attr(key, CKA_VALUE);
        ASSERT_EQ(value.size(), r.length);
        EXPECT_NE(value, previous) << "each key is drawn afresh";
        previous = value;
        if (r.cipher) {
            EXPECT_EQ(Hex(Encrypt(r.cipher, key, data)), Hex(OpensslEnc(r.openssl, value, data, r.legacy)));
        }
        EXPECT_EQ(C_DestroyObject(session, key), CKR_OK);
    }
}

TEST_F(P11KeyGen, Ssl3PreMasterSecretStartsWithTheVersion)
{
    // CK_VERSION is two bytes, major then minor, and they become the first two bytes of the
    // 48-byte secret.
    const CK_VERSION version{3, 0};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(Generate(CKM_SSL3_PRE_MASTER_KEY_GEN, Usable(), &key, &version, sizeof version), CKR_OK);
    const Bytes value = Attr(key, CKA_VALUE);
    ASSERT_EQ(value.size(), 48u);
    EXPECT_EQ(value[0], 3);
    EXPECT_EQ(value[1], 0);
    EXPECT_EQ(Ulong(key, CKA_VALUE_LEN), 48u);
    EXPECT_EQ(Ulong(key, CKA_KEY_TYPE), CKK_GENERIC_SECRET);
    EXPECT_EQ(Attr(key, CKA_LOCAL), Bytes{1});
}

TEST_F(P11KeyGen, TokenKeyIsStoredOnTheTokenAndUsable)
{
    CK_OBJECT_HANDLE key = 0;
    Tmpl t = Usable();
    // Usable() has already put CKA_TOKEN false in the template, so the test relies on this later
    // true taking effect.
    t.Bool(CKA_TOKEN, true).Ulong(CKA_VALUE_LEN, 16);
    ASSERT_EQ(Generate(CKM_AES_KEY_GEN, std::move(t), &key), CKR_OK);
    EXPECT_NE(key & 0xF0000000UL, 0x80000000UL) << "a token object";
    EXPECT_EQ(Attr(key, CKA_LOCAL), Bytes{1});
    const Bytes value = Attr(key, CKA_VALUE);
    ASSERT_EQ(value.size(), 16u);
    const Bytes data(32, 0x5A);
    EXPECT_EQ(Hex(Encrypt(CKM_AES_ECB, key, data)), Hex(OpensslEnc("-aes-128-ecb", value, data, false)));
    // Another session reads the same key back from the token.
    CK_SESSION_HANDLE other = 0;
    // Opened read-only and without a login of its own: PKCS#11 shares the login state among an
    // application's sessions on one token.
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
    u8 buf[64];
    CK_ATTRIBUTE a{CKA_VALUE, buf, sizeof buf};
    ASSERT_EQ(C_GetAttributeValue(other, key, &a, 1), CKR_OK);
    EXPECT_EQ(Bytes(buf, buf + a.ulValueLen), value);
    // The key is destroyed through the first session, since PKCS#11 lets only a read-write session
    // change token objects.
    EXPECT_EQ(C_DestroyObject(session, key), CKR_OK);
}

TEST_F(P11KeyGen, RefusalsLeaveNoKey)
{
    const CK_VERSION version{3, 0};
    // The AES rows separate a wrong length (20 is not 16, 24 or 32), a missing one and a
    // contradicting key type. CKM_AES_ECB is a mechanism the token does support, for encryption,
    // and still gets the same code as an unknown one.
    const struct {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        Tmpl tmpl;
        const void* param;
        CK_ULONG paramLen;
        CK_RV expect;
    } cases[] = {
        // The object build refuses an AES length before the generation table does.
        {"AES length 20", CKM_AES_KEY_GEN, std::move(Usable().Ulong(CKA_VALUE_LEN, 20)), nullptr, 0,
         CKR_TEMPLATE_INCONSISTENT},
        {"AES without a length", CKM_AES_KEY_GEN, Usable(), nullptr, 0, CKR_TEMPLATE_INCOMPLETE},
        {"AES named DES", CKM_AES_KEY_GEN,
         std::move(Usable().Ulong(CKA_VALUE_LEN, 16).Ulong(CKA_KEY_TYPE, CKK_DES)), nullptr, 0,
         CKR_TEMPLATE_INCONSISTENT},
        {"not a secret key", CKM_DES_KEY_GEN, std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA)), nullptr, 0,
         CKR_TEMPLATE_INCONSISTENT},
        {"generic without a length", CKM_GENERIC_SECRET_KEY_GEN, Usable(), nullptr, 0, CKR_TEMPLATE_INCOMPLETE},
        {"pre-master without its version", CKM_SSL3_PRE_MASTER_KEY_GEN, Usable(), nullptr, 0,
         CKR_MECHANISM_PARAM_INVALID},
        {"pre-master with a short version", CKM_SSL3_PRE_MASTER_KEY_GEN, Usable(), &version, 1,
         CKR_MECHANISM_PARAM_INVALID},
        {"CDMF is announced nowhere", 0x140, Usable(), nullptr, 0, CKR_MECHANISM_INVALID},
        {"a cipher is no generator", CKM_AES_ECB, std::move(Usable().Ulong(CKA_VALUE_LEN, 16)), nullptr, 0,
         CKR_MECHANISM_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CK_OBJECT_HANDLE key = 0x1234;
        EXPECT_EQ(Generate(c.mechanism, c.tmpl, &key, c.param, c.paramLen), c.expect);
    }
    // Nothing was made: no object in the session's view.
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE find{CKA_CLASS, &cls, sizeof cls};
    ASSERT_EQ(C_FindObjectsInit(session, &find, 1), CKR_OK);
    CK_OBJECT_HANDLE found[8];
    CK_ULONG n = 0;
    ASSERT_EQ(C_FindObjects(session, found, 8, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(C_FindObjectsFinal(session), CKR_OK);

    // Arguments first.
    CK_MECHANISM m{CKM_DES_KEY_GEN, nullptr, 0};
    auto v = Usable().Get();
    EXPECT_EQ(C_GenerateKey(session, &m, v.data(), v.size(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GenerateKey(session, nullptr, v.data(), v.size(), &found[0]), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GenerateKey(0x7777, &m, v.data(), v.size(), &found[0]), CKR_SESSION_HANDLE_INVALID);

    // A token key from a read-only session is refused by the store's rule.
    CK_SESSION_HANDLE ro = 0;
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
    CK_OBJECT_HANDLE key = 0;
    // DES takes no length, so this template is complete and the read-only session is the only
    // ground for refusal.
    EXPECT_EQ(Generate(CKM_DES_KEY_GEN, std::move(Tmpl().Ulong(CKA_CLASS, CKO_SECRET_KEY).Bool(CKA_TOKEN, true)),
                       &key, nullptr, 0, ro),
              CKR_SESSION_READ_ONLY);
}

}  // namespace
