// The object store end to end: session objects shared by the sessions of a
// slot, the object functions and search, against a private vtoken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_frame.h"
#include <openssl/x509.h>

#include "PKCS11/newpkcs11/interface/p11_object.h"
#include "PKCS11/newpkcs11/interface/p11_token.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "tests/support/openssl_peer.h"
#include "crypto/QvEcc.h"
#include "tests/support/temp_dir.h"
#include "slot/QvProductCfg.h"
#include "tests/support/vtoken_fixture.h"

namespace {

CK_UTF8CHAR_PTR Pin(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data())); }

class P11ObjectsE2E : public testing::Test {
protected:
    explicit P11ObjectsE2E(const std::string& settings = "") : vt(settings) {}

    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        const BlkProductCfgTag* cfg = nullptr;
        ASSERT_EQ(GetProductConfig(&cfg), 0u);
        userPin.assign(reinterpret_cast<const char*>(cfg->defaultUserPin.data), cfg->defaultUserPin.length);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        initialised = true;
        for (int i = 0; i < 100 && slot == 0; ++i) {
            CK_SLOT_ID ids[32];
            CK_ULONG n = 32;
            CK_TOKEN_INFO info;
            if (C_GetSlotList(CK_TRUE, ids, &n) == CKR_OK && n > 0 && C_GetTokenInfo(ids[0], &info) == CKR_OK)
                slot = ids[0];
            else
                usleep(100000);
        }
        ASSERT_NE(slot, 0u) << "no token showed up";
    }
    void TearDown() override
    {
        if (initialised) C_Finalize(nullptr);
    }

    CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_RV Login(CK_SESSION_HANDLE h) { return C_Login(h, CKU_USER, Pin(userPin), userPin.size()); }

    // A data object; token and private as asked.
    CK_RV MakeData(CK_SESSION_HANDLE s, const std::string& label, bool token, bool priv, CK_OBJECT_HANDLE* h,
                   const std::string& value = "value")
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL tok = token, pri = priv;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &tok, 1},
                            {CKA_PRIVATE, &pri, 1},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
        return C_CreateObject(s, t, 5, h);
    }
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, CK_ATTRIBUTE* t = nullptr, CK_ULONG n = 0)
    {
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(C_FindObjectsInit(s, t, n), CKR_OK);
        CK_OBJECT_HANDLE buf[64];
        CK_ULONG got = 0;
        do {
            EXPECT_EQ(C_FindObjects(s, buf, 64, &got), CKR_OK);
            out.insert(out.end(), buf, buf + got);
        } while (got == 64);
        EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
        return out;
    }
    std::string Label(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_RV* rv = nullptr)
    {
        char buf[256];
        CK_ATTRIBUTE a{CKA_LABEL, buf, sizeof buf};
        const CK_RV rc = C_GetAttributeValue(s, h, &a, 1);
        if (rv) *rv = rc;
        if (rc != CKR_OK) return "";
        return std::string(buf, a.ulValueLen);
    }

    vtokentest::Vtoken vt;
    std::string serial, userPin;
    CK_SLOT_ID slot = 0;
    bool initialised = false;
};

TEST_F(P11ObjectsE2E, SessionObjectsAreSharedBySessionsOfTheSlot)
{
    const CK_SESSION_HANDLE a = Open(), b = Open();
    CK_OBJECT_HANDLE h1 = 0, h2 = 0;
    ASSERT_EQ(MakeData(a, "one", false, false, &h1), CKR_OK);
    EXPECT_EQ(h1, 0x80000001u) << "the first session object of a slot";
    ASSERT_EQ(MakeData(b, "two", false, false, &h2), CKR_OK);
    EXPECT_EQ(h2, 0x80000002u) << "numbers run across the sessions of the slot";

    EXPECT_EQ(Label(b, h1), "one");
    CK_RV wide = CKR_OK;
    Label(b, h1 | (CK_OBJECT_HANDLE(1) << 32), &wide);
    EXPECT_EQ(wide, CKR_OBJECT_HANDLE_INVALID) << "handles are 32-bit values";
    std::vector<CK_OBJECT_HANDLE> found = Find(b);
    EXPECT_EQ(found, (std::vector<CK_OBJECT_HANDLE>{h1, h2}));
    CK_ULONG size = 0;
    EXPECT_EQ(C_GetObjectSize(b, h1, &size), CKR_OK);
    EXPECT_GT(size, 24u * 5);

    ASSERT_EQ(C_DestroyObject(b, h2), CKR_OK) << "destroyed from another session of the slot";
    EXPECT_EQ(C_CloseSession(a), CKR_OK);
    CK_RV rv = CKR_OK;
    Label(b, h1, &rv);
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID) << "the object went with its session";
}

TEST_F(P11ObjectsE2E, PlacementRulesAndPrivateObjects)
{
    const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION), rw = Open();
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(MakeData(ro, "t", true, false, &h), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(MakeData(rw, "p", false, true, &h), CKR_USER_NOT_LOGGED_IN);

    // A private key that says it is not private is refused.
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = CKK_RSA;
    CK_BBOOL no = CK_FALSE;
    u8 part[4] = {1, 2, 3, 4};
    std::vector<CK_ATTRIBUTE> pk = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &kt, sizeof kt},
                                    {CKA_PRIVATE, &no, 1}};
    for (CK_ATTRIBUTE_TYPE t = CKA_MODULUS; t <= CKA_COEFFICIENT; ++t)
        if (t != CKA_MODULUS_BITS) pk.push_back({t, part, sizeof part});
    EXPECT_EQ(C_CreateObject(rw, pk.data(), pk.size(), &h), CKR_TEMPLATE_INCONSISTENT);

    ASSERT_EQ(Login(rw), CKR_OK);
    CK_OBJECT_HANDLE priv = 0, pub = 0;
    ASSERT_EQ(MakeData(rw, "secret", false, true, &priv), CKR_OK);
    ASSERT_EQ(MakeData(rw, "open", false, false, &pub), CKR_OK);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE privOnly{CKA_PRIVATE, &yes, 1};
    EXPECT_EQ(Find(ro, &privOnly, 1), std::vector<CK_OBJECT_HANDLE>{priv}) << "the user is logged in on the slot";

    ASSERT_EQ(C_Logout(rw), CKR_OK);
    CK_RV rv = CKR_OK;
    Label(rw, priv, &rv);
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID) << "private session objects go at logout";
    EXPECT_EQ(Find(rw), std::vector<CK_OBJECT_HANDLE>{pub});
}

TEST_F(P11ObjectsE2E, AttributeValueRules)
{
    const CK_SESSION_HANDLE s = Open();
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(MakeData(s, "label", false, false, &h, "0123456789"), CKR_OK);

    char small[2];
    CK_ATTRIBUTE two[] = {{CKA_VALUE, small, sizeof small}, {CKA_MODULUS, nullptr, 0}};
    EXPECT_EQ(C_GetAttributeValue(s, h, two, 2), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(two[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(two[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    CK_ATTRIBUTE len{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(s, h, &len, 1), CKR_OK);
    EXPECT_EQ(len.ulValueLen, 10u);

    // A sensitive secret key hides its value.
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE kt = CKK_AES;
    CK_BBOOL yes = CK_TRUE;
    u8 key[16] = {1, 2, 3};
    CK_ATTRIBUTE st[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &kt, sizeof kt},
                         {CKA_VALUE, key, sizeof key}, {CKA_SENSITIVE, &yes, 1}};
    CK_OBJECT_HANDLE k = 0;
    ASSERT_EQ(C_CreateObject(s, st, 4, &k), CKR_OK);
    u8 out[16];
    CK_ATTRIBUTE v{CKA_VALUE, out, sizeof out};
    EXPECT_EQ(C_GetAttributeValue(s, k, &v, 1), CKR_ATTRIBUTE_SENSITIVE);

    // Set: a label changes in place; a class never; a non-modifiable object not at all.
    std::string nl = "renamed";
    CK_ATTRIBUTE lab{CKA_LABEL, &nl[0], nl.size()};
    ASSERT_EQ(C_SetAttributeValue(s, h, &lab, 1), CKR_OK);
    EXPECT_EQ(Label(s, h), "renamed");
    CK_ATTRIBUTE c{CKA_CLASS, &cls, sizeof cls};
    EXPECT_EQ(C_SetAttributeValue(s, h, &c, 1), CKR_ATTRIBUTE_READ_ONLY);
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE fixed[] = {{CKA_CLASS, &data, sizeof data}, {CKA_MODIFIABLE, &no, 1}};
    CK_OBJECT_HANDLE f = 0;
    ASSERT_EQ(C_CreateObject(s, fixed, 2, &f), CKR_OK);
    EXPECT_EQ(C_SetAttributeValue(s, f, &lab, 1), CKR_ATTRIBUTE_READ_ONLY);

    // Copy: restating the class is fine, changing it is not.
    CK_OBJECT_HANDLE copy = 0;
    CK_ATTRIBUTE same{CKA_CLASS, &data, sizeof data};
    EXPECT_EQ(C_CopyObject(s, h, &same, 1, &copy), CKR_OK);
    EXPECT_EQ(Label(s, copy), "renamed");
    CK_ATTRIBUTE other{CKA_CLASS, &cls, sizeof cls};
    EXPECT_EQ(C_CopyObject(s, h, &other, 1, &copy), CKR_ATTRIBUTE_READ_ONLY);
}

TEST_F(P11ObjectsE2E, SearchStates)
{
    const CK_SESSION_HANDLE s = Open();
    EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK) << "without a search";
    CK_OBJECT_HANDLE buf[4];
    CK_ULONG n = 9;
    EXPECT_EQ(C_FindObjects(s, buf, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(MakeData(s, "x", false, false, &h), CKR_OK);
    std::string label = "x";
    CK_ATTRIBUTE t{CKA_LABEL, &label[0], label.size()};
    ASSERT_EQ(C_FindObjectsInit(s, &t, 1), CKR_OK);
    EXPECT_EQ(C_FindObjectsInit(s, &t, 1), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(C_FindObjects(s, buf, 0, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(C_FindObjects(s, buf, 4, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(buf[0], h);
    EXPECT_EQ(C_Login(s, CKU_USER, Pin(userPin), userPin.size()), CKR_FUNCTION_FAILED)
        << "a session with an active search is busy";
    EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
}

// A search for CKA_TOKEN false finds the session objects and sends the card
// nothing; CKA_TOKEN true finds the token object and lists the token.
TEST_F(P11ObjectsE2E, ASessionOnlySearchLeavesTheTokenAlone)
{
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s), CKR_OK);
    CK_OBJECT_HANDLE session = 0, token = 0;
    ASSERT_EQ(MakeData(s, "twin", false, false, &session), CKR_OK);
    ASSERT_EQ(MakeData(s, "twin", true, false, &token), CKR_OK);
    std::string label = "twin";
    for (const CK_BBOOL onToken : {CK_FALSE, CK_TRUE}) {
        CK_BBOOL want = onToken;
        CK_ATTRIBUTE t[] = {{CKA_TOKEN, &want, 1}, {CKA_LABEL, &label[0], label.size()}};
        const long before = vt.Counter(serial, "commands");
        EXPECT_EQ(Find(s, t, 2), std::vector<CK_OBJECT_HANDLE>{onToken ? token : session}) << int(onToken);
        const long sent = vt.Counter(serial, "commands") - before;
        if (onToken) EXPECT_GT(sent, 0) << "the token's objects are listed";
        else EXPECT_EQ(sent, 0) << "no card command for session objects";
    }
}

}  // namespace

// ---- token objects ----------------------------------------------------------------------------

namespace {

std::vector<u8> BytesAttr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE t, CK_RV* rv = nullptr)
{
    CK_ATTRIBUTE a{t, nullptr, 0};
    CK_RV rc = C_GetAttributeValue(s, h, &a, 1);
    if (rc == CKR_OK && a.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
        std::vector<u8> v(a.ulValueLen);
        a.pValue = v.data();
        rc = C_GetAttributeValue(s, h, &a, 1);
        if (rv) *rv = rc;
        v.resize(a.ulValueLen);
        return v;
    }
    if (rv) *rv = rc;
    return {};
}

bool BoolAttr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE t)
{
    CK_BBOOL v = 2;
    CK_ATTRIBUTE a{t, &v, 1};
    EXPECT_EQ(C_GetAttributeValue(s, h, &a, 1), CKR_OK) << t;
    return v == CK_TRUE;
}

}  // namespace

TEST_F(P11ObjectsE2E, TokenDataObjectsAndPrivacy)
{
    const CK_SESSION_HANDLE s = Open();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(Login(s), CKR_OK);
    ASSERT_EQ(MakeData(s, "public data", true, false, &pub, "open bytes"), CKR_OK);
    ASSERT_EQ(MakeData(s, "private data", true, true, &priv, "closed bytes"), CKR_OK);
    EXPECT_FALSE(P11HandleIsSession(pub));
    EXPECT_EQ(Label(s, pub), "public data");
    EXPECT_EQ(BytesAttr(s, priv, CKA_VALUE), std::vector<u8>({'c', 'l', 'o', 's', 'e', 'd', ' ', 'b', 'y', 't', 'e', 's'}));
    std::vector<CK_OBJECT_HANDLE> all = Find(s);
    EXPECT_NE(std::find(all.begin(), all.end(), pub), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), priv), all.end());

    ASSERT_EQ(C_Logout(s), CKR_OK);
    all = Find(s);
    EXPECT_NE(std::find(all.begin(), all.end(), pub), all.end());
    EXPECT_EQ(std::find(all.begin(), all.end(), priv), all.end()) << "private objects are not listed without the user";
    CK_RV rv = CKR_OK;
    Label(s, priv, &rv);
    EXPECT_EQ(rv, CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(C_DestroyObject(s, priv), CKR_USER_NOT_LOGGED_IN);

    // They survive a restart of the token and of the provider.
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    initialised = false;
    vt.Stop();
    vt.Start();
    vt.Ctl({"insert", "--transport", "hid", "--serial", serial});
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    initialised = true;
    CK_SESSION_HANDLE s2 = 0;
    for (int i = 0; i < 100 && C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s2) != CKR_OK; ++i) {
        CK_ULONG n = 0;
        C_GetSlotList(CK_TRUE, nullptr, &n);
        usleep(100000);
    }
    ASSERT_NE(s2, 0u);
    ASSERT_EQ(Login(s2), CKR_OK);
    EXPECT_EQ(Label(s2, priv), "private data");
    EXPECT_EQ(Label(s2, pub), "public data");
    EXPECT_EQ(C_DestroyObject(s2, priv), CKR_OK);
    EXPECT_EQ(C_DestroyObject(s2, pub), CKR_OK);
    all = Find(s2);
    EXPECT_EQ(std::find(all.begin(), all.end(), pub), all.end());
}

// Records far longer than one card command carries (the card takes at most
// its largest command data at once): written and read in pieces.
TEST_F(P11ObjectsE2E, RecordsLongerThanACommandAreWrittenAndReadWhole)
{
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s), CKR_OK);
    for (size_t size : {2100u, 9000u}) {
        std::string value(size, 0);
        for (size_t i = 0; i < size; ++i) value[i] = static_cast<char>((i * 131 + size) & 0xFF);
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(MakeData(s, "long", true, true, &h, value), CKR_OK) << size;
        EXPECT_EQ(BytesAttr(s, h, CKA_VALUE), std::vector<u8>(value.begin(), value.end())) << size;
        // An update rewrites the whole record.
        const std::string label(200, 'L');
        CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
        ASSERT_EQ(C_SetAttributeValue(s, h, &a, 1), CKR_OK) << size;
        EXPECT_EQ(Label(s, h), label);
        EXPECT_EQ(BytesAttr(s, h, CKA_VALUE), std::vector<u8>(value.begin(), value.end())) << size;
        EXPECT_EQ(C_DestroyObject(s, h), CKR_OK);
    }
}

// An update writes the new record before the old one goes: when the card
// refuses the new one, the old object stays readable under its handle.
TEST_F(P11ObjectsE2E, AFailedRecreationLeavesTheOldObject)
{
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s), CKR_OK);
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(MakeData(s, "kept", true, true, &h, "kept bytes"), CKR_OK);
    for (const char* fault : {"30=6A84", "3A=6581"}) {  // the new file is not made; made but not written
        int status = -1;
        vt.Ctl({"fault", "--serial", serial, "fail-command", fault}, &status);
        ASSERT_EQ(status, 0);
        const std::string label = "renamed";
        CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
        EXPECT_NE(C_SetAttributeValue(s, h, &a, 1), CKR_OK) << fault;
        EXPECT_EQ(Label(s, h), "kept") << fault;
        EXPECT_EQ(BytesAttr(s, h, CKA_VALUE), std::vector<u8>({'k', 'e', 'p', 't', ' ', 'b', 'y', 't', 'e', 's'}));
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
        EXPECT_EQ(Find(s, t, 1).size(), 1u) << fault << ": a half-made object is left behind";
    }
}

TEST_F(P11ObjectsE2E, TokenSecretKeysAndUpdatesKeepTheirHandle)
{
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE kt = CKK_AES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    u8 key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    std::string label = "aes key";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},  {CKA_KEY_TYPE, &kt, sizeof kt}, {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &no, 1},        {CKA_SENSITIVE, &yes, 1},      {CKA_VALUE, key, sizeof key},
                        {CKA_LABEL, &label[0], label.size()}};
    CK_OBJECT_HANDLE k = 0;
    ASSERT_EQ(C_CreateObject(s, t, 7, &k), CKR_OK);
    CK_ATTRIBUTE byClass{CKA_CLASS, &cls, sizeof cls};
    EXPECT_EQ(Find(s, &byClass, 1), std::vector<CK_OBJECT_HANDLE>{k}) << "a secret key is found again";
    EXPECT_TRUE(k & 0x10000) << "a sensitive secret key is stored private";

    CK_OBJECT_HANDLE d = 0;
    ASSERT_EQ(MakeData(s, "before", true, true, &d), CKR_OK);
    for (CK_OBJECT_HANDLE h : {d, k}) {
        std::string nl = "after";
        CK_ATTRIBUTE a{CKA_LABEL, &nl[0], nl.size()};
        ASSERT_EQ(C_SetAttributeValue(s, h, &a, 1), CKR_OK);
        EXPECT_EQ(Label(s, h), "after") << "the same handle reads the changed object";
    }
    EXPECT_TRUE(BoolAttr(s, d, CKA_PRIVATE));
    CK_ATTRIBUTE byLabel{CKA_LABEL, const_cast<char*>("after"), 5};
    EXPECT_EQ(Find(s, &byLabel, 1).size(), 2u);
    // Both stay where only the user reaches them.
    ASSERT_EQ(C_Logout(s), CKR_OK);
    for (CK_OBJECT_HANDLE h : {d, k}) {
        CK_RV rv = CKR_OK;
        Label(s, h, &rv);
        EXPECT_EQ(rv, CKR_USER_NOT_LOGGED_IN);
    }
    EXPECT_TRUE(Find(s, &byLabel, 1).empty());
    ASSERT_EQ(Login(s), CKR_OK);
    EXPECT_EQ(C_DestroyObject(s, d), CKR_OK);
    EXPECT_EQ(C_DestroyObject(s, k), CKR_OK);
    EXPECT_TRUE(Find(s, &byLabel, 1).empty());
}

TEST_F(P11ObjectsE2E, ThreeHundredDataObjectsAreAllFound)
{
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s), CKR_OK);
    std::set<CK_OBJECT_HANDLE> made;
    for (int i = 0; i < 300; ++i) {
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(MakeData(s, "bulk", true, i % 2 == 1, &h, std::to_string(i)), CKR_OK) << i;
        made.insert(h);
    }
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data}, {CKA_LABEL, const_cast<char*>("bulk"), 4}};
    const std::vector<CK_OBJECT_HANDLE> found = Find(s, t, 2);
    EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(found.begin(), found.end()), made);
}

// Key pairs and certificates put into a container through the Slot
// interface read as objects of the container.
TEST_F(P11ObjectsE2E, ContainerKeysAndCertificatesReadAsObjects)
{
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s), CKR_OK);
    const std::string dir = testtmp::MakeTempDir("p11cert");
    ASSERT_FALSE(dir.empty());
    // One certificate per key specification: the signature one only signs,
    // the exchange one only enciphers keys.
    struct {
        u32 spec;
        const char* usage;
        std::string file;
    } certs[] = {{2, "keyUsage=critical,digitalSignature", dir + "/sign.der"},
                 {1, "keyUsage=critical,keyEncipherment", dir + "/exch.der"}};
    for (auto& c : certs)
        ASSERT_EQ(openssltest::Openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", dir + "/k.pem",
                                        "-outform", "DER", "-out", c.file, "-days", "2", "-subj",
                                        "/CN=Token Test/O=Quorv", "-addext", c.usage}),
                  0);

    char appName[64] = {};
    u32 len = sizeof appName;
    u32 app = 0, cnt = 0;
    ASSERT_EQ(P11TokenGetAppName(appName, &len), 0u);
    ASSERT_EQ(P11TokenOpenApp(static_cast<u32>(slot), appName, &app), 0u);
    ASSERT_EQ(XSlotCntCreate(app, "C", &cnt), 0u);
    for (auto& c : certs) {
        ASSERT_EQ(XSlotCntGenKey(cnt, c.spec, 1u, 1024u, 7u, static_cast<void*>(nullptr)), 0u) << c.spec;
        const std::vector<u8> der = openssltest::ReadFile(c.file);
        ASSERT_EQ(XSlotCntWriteCert(cnt, c.spec, der.data(), static_cast<u32>(der.size())), 0u);
    }

    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, privClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY;
    for (auto& c : certs) {
        const std::string id = c.spec == 2 ? "C#1" : "C#2";
        CK_ATTRIBUTE byId[] = {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_ID, const_cast<char*>(id.data()), 3}};
        const std::vector<CK_OBJECT_HANDLE> found = Find(s, byId, 2);
        ASSERT_EQ(found.size(), 1u) << id;
        const CK_OBJECT_HANDLE h = found[0];
        EXPECT_EQ(Label(s, h), "C");
        const std::vector<u8> der = openssltest::ReadFile(c.file);
        EXPECT_EQ(BytesAttr(s, h, CKA_VALUE), der) << "the certificate byte for byte";

        // Serial, subject and issuer as OpenSSL reads them.
        const u8* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(x, nullptr);
        auto nameDer = [](X509_NAME* n) {
            unsigned char* out = nullptr;
            const int k = i2d_X509_NAME(n, &out);
            std::vector<u8> v(out, out + (k > 0 ? k : 0));
            OPENSSL_free(out);
            return v;
        };
        EXPECT_EQ(BytesAttr(s, h, CKA_SUBJECT), nameDer(X509_get_subject_name(x)));
        EXPECT_EQ(BytesAttr(s, h, CKA_ISSUER), nameDer(X509_get_issuer_name(x)));
        X509_free(x);
        std::string serialText;
        ASSERT_EQ(openssltest::Openssl({"x509", "-inform", "DER", "-in", c.file, "-noout", "-serial"}, &serialText), 0);
        std::vector<u8> serial = BytesAttr(s, h, CKA_SERIAL_NUMBER);
        while (!serial.empty() && serial[0] == 0) serial.erase(serial.begin());
        std::string hex;
        for (u8 b : serial) {
            char two[3];
            snprintf(two, sizeof two, "%02X", b);
            hex += two;
        }
        EXPECT_EQ("serial=" + hex + "\n", serialText);

        // The keys of that specification, with the use their certificate allows.
        CK_ATTRIBUTE privById[] = {{CKA_CLASS, &privClass, sizeof privClass},
                                   {CKA_ID, const_cast<char*>(id.data()), 3}};
        const std::vector<CK_OBJECT_HANDLE> priv = Find(s, privById, 2);
        ASSERT_EQ(priv.size(), 1u);
        EXPECT_EQ(Label(s, priv[0]), "C");
        EXPECT_EQ(BoolAttr(s, priv[0], CKA_SIGN), c.spec == 2);
        EXPECT_EQ(BoolAttr(s, priv[0], CKA_DECRYPT), c.spec == 1);
        EXPECT_TRUE(BoolAttr(s, priv[0], CKA_SENSITIVE));
        CK_RV rv = CKR_OK;
        BytesAttr(s, priv[0], CKA_PRIVATE_EXPONENT, &rv);
        EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
        CK_ATTRIBUTE pubById[] = {{CKA_CLASS, &pubClass, sizeof pubClass}, {CKA_ID, const_cast<char*>(id.data()), 3}};
        const std::vector<CK_OBJECT_HANDLE> pub = Find(s, pubById, 2);
        ASSERT_EQ(pub.size(), 1u);
        EXPECT_EQ(BoolAttr(s, pub[0], CKA_VERIFY), c.spec == 2);
        EXPECT_EQ(BoolAttr(s, pub[0], CKA_ENCRYPT), c.spec == 1);
        CK_ULONG bits = 0;
        CK_ATTRIBUTE mb{CKA_MODULUS_BITS, &bits, sizeof bits};
        EXPECT_EQ(C_GetAttributeValue(s, pub[0], &mb, 1), CKR_OK);
        EXPECT_EQ(bits, 1024u) << "from the modulus when none is stored";
        EXPECT_EQ(BytesAttr(s, pub[0], CKA_MODULUS).size(), 128u);
    }

    // Destroying every object of the container removes the container.
    std::vector<CK_OBJECT_HANDLE> all = Find(s);
    std::string label = "C";
    CK_ATTRIBUTE byLabel{CKA_LABEL, &label[0], 1};
    all = Find(s, &byLabel, 1);
    EXPECT_EQ(all.size(), 6u);
    for (CK_OBJECT_HANDLE h : all) EXPECT_EQ(C_DestroyObject(s, h), CKR_OK);
    EXPECT_TRUE(Find(s, &byLabel, 1).empty());
    u32 found = 0;
    EXPECT_NE(XSlotCntFind(app, "C", &found), 0u) << "the empty container went too";
    testtmp::RemoveTempDir(dir);
}

// An SM2 private key from C_CreateObject goes into its container in an
// envelope; the container's own signature pair reads as the fixed SM2 sets.
TEST_F(P11ObjectsE2E, Sm2PrivateKeyImportAndTheSm2Sets)
{
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s), CKR_OK);
    u8 d[32], x[32], y[32];
    ASSERT_EQ(QvSm2GenKey(d, x, y), 0u);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = v.keySm2;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},        {CKA_KEY_TYPE, &kt, sizeof kt},
                        {CKA_TOKEN, &yes, 1},                 {CKA_PRIVATE, &yes, 1},
                        {CKA_LABEL, const_cast<char*>("S"), 1}, {CKA_ID, const_cast<char*>("S#2"), 3},
                        {v.attrSm2X, x, 32},                  {v.attrSm2Y, y, 32},
                        {v.attrSm2Private, d, 32}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(C_CreateObject(s, t, 9, &h), CKR_OK);
    EXPECT_EQ(Label(s, h), "S");
    std::vector<u8> gotX = BytesAttr(s, h, v.attrSm2X);
    std::vector<u8> wantX(x, x + 32);
    while (!wantX.empty() && wantX[0] == 0) wantX.erase(wantX.begin());
    EXPECT_EQ(gotX, wantX) << "the stored record carries the public point";

    // The signature pair the import made first, with no stored record.
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE byId[] = {{CKA_CLASS, &pubClass, sizeof pubClass}, {CKA_ID, const_cast<char*>("S#1"), 3}};
    const std::vector<CK_OBJECT_HANDLE> pub = Find(s, byId, 2);
    ASSERT_EQ(pub.size(), 1u);
    const std::vector<u8> curve = BytesAttr(s, pub[0], v.attrSm2Curve);
    EXPECT_EQ(std::string(curve.begin(), curve.end()), "ChinaSM2Curve");
    EXPECT_EQ(BytesAttr(s, pub[0], v.attrSm2Y).size(), 32u);
    byId[0].pValue = &cls;
    const std::vector<CK_OBJECT_HANDLE> priv = Find(s, byId, 2);
    ASSERT_EQ(priv.size(), 1u);
    CK_RV rv = CKR_OK;
    BytesAttr(s, priv[0], v.attrSm2Private, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE) << "a sensitive SM2 private key keeps its private value hidden";

    // An RSA key for a container whose signature pair is SM2 would need that
    // pair replaced (its key and any certificate lost): refused, pair kept.
    char appName[64] = {};
    u32 len = sizeof appName;
    u32 app = 0, cnt = 0;
    ASSERT_EQ(P11TokenGetAppName(appName, &len), 0u);
    ASSERT_EQ(P11TokenOpenApp(static_cast<u32>(slot), appName, &app), 0u);
    ASSERT_EQ(XSlotCntCreate(app, "U", &cnt), 0u);
    ASSERT_EQ(XSlotCntGenKey(cnt, 2u, 2u, 256u, 7u, static_cast<void*>(nullptr)), 0u);
    std::vector<u8> part(128, 0x11);
    CK_KEY_TYPE rsa = CKK_RSA;
    std::vector<CK_ATTRIBUTE> rt = {{CKA_CLASS, &cls, sizeof cls},          {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                    {CKA_TOKEN, &yes, 1},                   {CKA_PRIVATE, &yes, 1},
                                    {CKA_LABEL, const_cast<char*>("U"), 1}, {CKA_ID, const_cast<char*>("U#2"), 3}};
    u8 e[3] = {1, 0, 1};
    for (CK_ATTRIBUTE_TYPE a = CKA_MODULUS; a <= CKA_COEFFICIENT; ++a) {
        if (a == CKA_MODULUS_BITS) continue;
        if (a == CKA_PUBLIC_EXPONENT) rt.push_back({a, e, sizeof e});
        else rt.push_back({a, part.data(), a == CKA_MODULUS || a == CKA_PRIVATE_EXPONENT ? 128u : 64u});
    }
    EXPECT_EQ(C_CreateObject(s, rt.data(), rt.size(), &h), CKR_KEY_TYPE_INCONSISTENT);
    byId[1].pValue = const_cast<char*>("U#1");
    EXPECT_EQ(Find(s, byId, 2).size(), 1u) << "the SM2 signature pair is still there";
}
