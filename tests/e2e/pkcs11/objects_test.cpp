// The object store end to end: session objects shared by the sessions of a
// slot, the object functions and search, against a private vtoken.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_frame.h"
#include "PKCS11/newpkcs11/interface/p11_hooks.h"
#include "PKCS11/newpkcs11/interface/p11_journal.h"
#include "PKCS11/newpkcs11/interface/p11_object.h"
#include "PKCS11/newpkcs11/interface/p11_token.h"
#include "PKCS11/newpkcs11/interface/p11_tokobj.h"
#include "common/QvScopedOverride.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvEcc.h"
#include "crypto/QvSymm.h"
#include "drivers/fat/FatCnt.h"
#include "drivers/fat/FatDriver.h"
#include "slot/QvTokenFunList.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "slot/TokenDrvReg.h"
#include "tests/e2e/fat/fat_e2e_support.h"
#include "tests/support/openssl_keys.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/p11_token_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uistub_standin.h"

namespace {

// The shared token fixture without its session: these tests open their
// own sessions and log in when they mean to.
class P11ObjectsE2E : public p11test::TokenSession {
protected:
    P11ObjectsE2E() { sessionAtSetUp = false; }

    CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_RV Login(CK_SESSION_HANDLE h) { return C_Login(h, CKU_USER, Pin(), userPin.size()); }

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
    EXPECT_EQ(C_Login(s, CKU_USER, Pin(), userPin.size()), CKR_FUNCTION_FAILED)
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

// A secret key neither private nor sensitive is stored public: listed and
// read without the user too.
TEST_F(P11ObjectsE2E, APublicSecretKeyIsListedWithoutTheUser)
{
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s), CKR_OK);
    p11test::Tmpl t;
    t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false)
        .Bool(CKA_SENSITIVE, false).Fill(CKA_VALUE, 16).Text(CKA_LABEL, "open key");
    std::vector<CK_ATTRIBUTE> v = t.Get();
    CK_OBJECT_HANDLE k = 0;
    ASSERT_EQ(C_CreateObject(s, v.data(), v.size(), &k), CKR_OK);
    EXPECT_FALSE(k & 0x10000) << "stored public";
    ASSERT_EQ(C_Logout(s), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE byClass{CKA_CLASS, &cls, sizeof cls};
    EXPECT_EQ(Find(s, &byClass, 1), std::vector<CK_OBJECT_HANDLE>{k});
    EXPECT_EQ(Label(s, k), "open key");
}

// A stored object whose record is no object's is skipped, and the objects
// around it are found: one that does not parse, and what a write cut short
// leaves where another program finds it before the write is put right (a
// pending copy, as a card that gives copies ids of their own keeps it; a
// record never finished; one that names its class twice).
TEST_F(P11ObjectsE2E, AnUnreadableObjectIsSkippedWhereverItStands)
{
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s), CKR_OK);
    char appName[64] = {};
    u32 len = sizeof appName, app = 0;
    ASSERT_EQ(P11TokenGetAppName(appName, &len), 0u);
    ASSERT_EQ(P11TokenOpenApp(static_cast<u32>(slot), appName, &app), 0u);
    // A data object's record as the library writes it.
    std::vector<u8> record;
    P11RecordAppendU32(&record, CKA_CLASS, CKO_DATA);
    const u8 yes = 1;
    P11RecordAppend(&record, CKA_TOKEN, &yes, 1);
    P11RecordAppend(&record, CKA_LABEL, "left", 4);
    P11RecordAppend(&record, CKA_VALUE, "value", 5);
    struct Case {
        const char* what;
        std::vector<u8> bytes;
    };
    std::vector<u8> copy, twice = record;
    {
        u8 head[36] = {};
        P11RecordAppend(&copy, static_cast<u32>(kP11PendingCopyAttribute), head, sizeof head);
        copy.insert(copy.end(), record.begin(), record.end());
        P11RecordAppendU32(&twice, CKA_CLASS, CKO_DATA);
    }
    std::vector<u8> unfinished(record.size(), 0);
    std::copy(record.begin() + 16, record.end(), unfinished.begin() + 16);
    const Case cases[] = {
        {"junk", {1, 2, 3, 4, 5}},
        {"a pending copy", copy},
        {"a record never finished", unfinished},
        {"a class named twice", twice},
    };
    for (const Case& c : cases) {
        CK_OBJECT_HANDLE before = 0, after = 0;
        ASSERT_EQ(MakeData(s, "around", true, false, &before), CKR_OK);
        u32 bad = 0;
        const u32 n = static_cast<u32>(c.bytes.size());
        ASSERT_EQ(XSlotObjectCreate(app, 0u, n, &bad), 0u) << c.what;
        ASSERT_EQ(XSlotObjectWrite(app, bad, c.bytes.data(), n), 0u) << c.what;
        ASSERT_EQ(MakeData(s, "around", true, false, &after), CKR_OK);
        CK_OBJECT_CLASS data = CKO_DATA;
        CK_ATTRIBUTE byClass{CKA_CLASS, &data, sizeof data};
        std::vector<CK_OBJECT_HANDLE> found = Find(s, &byClass, 1);
        std::sort(found.begin(), found.end());
        std::vector<CK_OBJECT_HANDLE> want = {before, after};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(found, want) << c.what;
        CK_RV rv = CKR_OK;
        Label(s, bad, &rv);
        EXPECT_NE(rv, CKR_OK) << c.what << " itself";
        EXPECT_EQ(XSlotObjectDelete(app, bad), 0u);
        EXPECT_EQ(C_DestroyObject(s, before), CKR_OK);
        EXPECT_EQ(C_DestroyObject(s, after), CKR_OK);
    }
}

// The attribute that marks a pending copy is the library's own: a client's
// template that names it is refused (an object made with it would read as
// none, and never be found again), and nothing is made or changed.
TEST_F(P11ObjectsE2E, TheLibrarysOwnCopyMarkerIsNoClientsAttribute)
{
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s), CKR_OK);
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(MakeData(s, "marked", true, false, &h), CKR_OK);
    const u8 id[4] = {};
    CK_ATTRIBUTE marker{kP11PendingCopyAttribute, const_cast<u8*>(id), sizeof id};
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE create[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, marker};
    CK_OBJECT_HANDLE made = 0, copied = 0;
    EXPECT_EQ(C_CreateObject(s, create, 3, &made), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(C_SetAttributeValue(s, h, &marker, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(C_CopyObject(s, h, &marker, 1, &copied), CKR_ATTRIBUTE_TYPE_INVALID);
    CK_ATTRIBUTE byClass{CKA_CLASS, &cls, sizeof cls};
    EXPECT_EQ(Find(s, &byClass, 1), std::vector<CK_OBJECT_HANDLE>{h});
    EXPECT_EQ(Label(s, h), "marked");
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

    // Destroying every object of the container removes the container.  A
    // public key is refused while its private key is there (the card keeps
    // the pair), and goes with it.
    std::vector<CK_OBJECT_HANDLE> all = Find(s);
    std::string label = "C";
    CK_ATTRIBUTE byLabel{CKA_LABEL, &label[0], 1};
    all = Find(s, &byLabel, 1);
    EXPECT_EQ(all.size(), 6u);
    for (CK_OBJECT_HANDLE h : all) {
        CK_OBJECT_CLASS cls = 0;
        CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
        ASSERT_EQ(C_GetAttributeValue(s, h, &a, 1), CKR_OK);
        const bool pub = cls == CKO_PUBLIC_KEY;
        EXPECT_EQ(C_DestroyObject(s, h), pub ? CKR_ACTION_PROHIBITED : CKR_OK);
    }
    EXPECT_TRUE(Find(s, &byLabel, 1).empty());
    u32 found = 0;
    EXPECT_NE(XSlotCntFind(app, "C", &found), 0u) << "the empty container went too";
    testtmp::RemoveTempDir(dir);
}

// An SM2 private key from C_CreateObject goes into its container in an
// envelope, and the signature pair made for it goes again; a signature pair
// the card makes in the container reads as the fixed SM2 sets.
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

    // The signature pair the import made first went again once the key was
    // in; one the card makes there alone has no stored record.
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE byId[] = {{CKA_CLASS, &pubClass, sizeof pubClass}, {CKA_ID, const_cast<char*>("S#1"), 3}};
    EXPECT_TRUE(Find(s, byId, 2).empty()) << "the import left the pair its envelope needed";
    char appName[64] = {};
    u32 len = sizeof appName;
    u32 app = 0, cnt = 0;
    ASSERT_EQ(P11TokenGetAppName(appName, &len), 0u);
    ASSERT_EQ(P11TokenOpenApp(static_cast<u32>(slot), appName, &app), 0u);
    ASSERT_EQ(XSlotCntFind(app, "S", &cnt), 0u);
    ASSERT_EQ(XSlotCntGenKey(cnt, 2u, 2u, 256u, 7u, static_cast<void*>(nullptr)), 0u);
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
    ASSERT_EQ(XSlotCntCreate(app, "U", &cnt), 0u);
    ASSERT_EQ(XSlotCntGenKey(cnt, 2u, 2u, 256u, 7u, static_cast<void*>(nullptr)), 0u);
    // A whole key, so that only its algorithm stands against it.
    u8 n[128], e[4], d2[128], p[64], q[64], dp[64], dq[64], qi[64];
    ASSERT_EQ(QvRsaGen(1024, n, e, d2, p, q, dp, dq, qi), 0u);
    CK_KEY_TYPE rsa = CKK_RSA;
    std::vector<CK_ATTRIBUTE> rt = {{CKA_CLASS, &cls, sizeof cls},          {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                    {CKA_TOKEN, &yes, 1},                   {CKA_PRIVATE, &yes, 1},
                                    {CKA_LABEL, const_cast<char*>("U"), 1}, {CKA_ID, const_cast<char*>("U#2"), 3},
                                    {CKA_MODULUS, n, sizeof n},             {CKA_PUBLIC_EXPONENT, e, sizeof e},
                                    {CKA_PRIVATE_EXPONENT, d2, sizeof d2},  {CKA_PRIME_1, p, sizeof p},
                                    {CKA_PRIME_2, q, sizeof q},             {CKA_EXPONENT_1, dp, sizeof dp},
                                    {CKA_EXPONENT_2, dq, sizeof dq},        {CKA_COEFFICIENT, qi, sizeof qi}};
    EXPECT_EQ(C_CreateObject(s, rt.data(), rt.size(), &h), CKR_KEY_TYPE_INCONSISTENT);
    byId[1].pValue = const_cast<char*>("U#1");
    EXPECT_EQ(Find(s, byId, 2).size(), 1u) << "the SM2 signature pair is still there";
}

// ---- certificates kept in files beside a container ---------------------------------------------

namespace {

// A product's hook that puts certificates into the files beside their
// container (key specification 0); the default hook never names it.
u32 CertFilesHook(u32 slot, u32 app, CK_OBJECT_CLASS cls, const u8* rec, u32 len, u32* cnt, u32* spec)
{
    const u32 rc = P11HookGetObjectContainer(slot, app, cls, rec, len, cnt, spec);
    if (rc == 0 && cls == CKO_CERTIFICATE) *spec = 0;
    return rc;
}

std::vector<u8> NameDer(X509_NAME* n)
{
    unsigned char* out = nullptr;
    const int k = i2d_X509_NAME(n, &out);
    std::vector<u8> v(out, out + (k > 0 ? k : 0));
    OPENSSL_free(out);
    return v;
}

// A whole file of an application by name; empty when it is not there.
std::vector<u8> FileBytes(u32 app, const std::string& name, u32* rc = nullptr)
{
    u32 file = 0;
    u8 attrs[QV_TOKEN_FILEATTR_SIZE] = {};
    u32 r = XSlotFileFindEx(app, name.c_str(), &file);
    if (r == 0) r = XSlotFileGetAttrEx(app, file, static_cast<u8*>(attrs));
    u32 size = 0;
    memcpy(&size, attrs + 36, 4);
    std::vector<u8> out(size);
    if (r == 0 && size) r = XSlotFileRead(app, file, out.data(), 0u, size);
    if (rc) *rc = r;
    return r == 0 ? out : std::vector<u8>();
}

}  // namespace

// "<name>Cert0" holds the certificate, "<name>CertA0" its stored record:
// made by C_CreateObject, listed and read as a certificate of the container,
// relabelled with the certificate kept, and destroyed with its container.
TEST_F(P11ObjectsE2E, CertificateFilesBesideAContainer)
{
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s), CKR_OK);
    const std::string dir = testtmp::MakeTempDir("p11certfile");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(openssltest::Openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", dir + "/k.pem",
                                    "-outform", "DER", "-out", dir + "/c.der", "-days", "2", "-subj",
                                    "/CN=Certificate File/O=Quorv"}),
              0);
    const std::vector<u8> der = openssltest::ReadFile(dir + "/c.der");
    testtmp::RemoveTempDir(dir);
    const u8* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    const std::vector<u8> subject = NameDer(X509_get_subject_name(x));
    X509_free(x);

    ScopedPatch<P11HooksInstall> hooks(P11Hooks(),
                                       [](BlkP11ModelHooksTag& h) { h.pfnGetObjectContainer = CertFilesHook; });
    p11test::Tmpl t;
    t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true)
        .Text(CKA_LABEL, "F").Text(CKA_ID, "F#1").Raw(CKA_SUBJECT, subject.data(), subject.size())
        .Raw(CKA_VALUE, der.data(), der.size());
    std::vector<CK_ATTRIBUTE> tv = t.Get();
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(C_CreateObject(s, tv.data(), tv.size(), &h), CKR_OK);
    CK_OBJECT_HANDLE again = 0;
    EXPECT_NE(C_CreateObject(s, tv.data(), tv.size(), &again), CKR_OK) << "the files exist already";

    // What the token holds: the certificate, and its record without it.
    char appName[64] = {};
    u32 len = sizeof appName, app = 0, cnt = 0;
    ASSERT_EQ(P11TokenGetAppName(appName, &len), 0u);
    ASSERT_EQ(P11TokenOpenApp(static_cast<u32>(slot), appName, &app), 0u);
    EXPECT_EQ(FileBytes(app, "FCert0"), der);
    const std::vector<u8> stored = FileBytes(app, "FCertA0");
    const u8* v = nullptr;
    u32 n = 0;
    EXPECT_FALSE(P11RecordFind(stored.data(), stored.size(), CKA_VALUE, &v, &n));
    ASSERT_TRUE(P11RecordFind(stored.data(), stored.size(), CKA_ID, &v, &n));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), n), "F#1");
    ASSERT_EQ(XSlotCntFind(app, "F", &cnt), 0u) << "the container the label names";

    // Listed (also without the user: a certificate is public) and read.
    ASSERT_EQ(C_Logout(s), CKR_OK);
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE byLabel[] = {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_LABEL, const_cast<char*>("F"), 1}};
    EXPECT_EQ(Find(s, byLabel, 2), std::vector<CK_OBJECT_HANDLE>{h});
    EXPECT_EQ(BytesAttr(s, h, CKA_VALUE), der);
    EXPECT_EQ(BytesAttr(s, h, CKA_SUBJECT), subject);
    ASSERT_EQ(Login(s), CKR_OK);

    // A new label rewrites the record; the certificate stays as it was.
    const std::string label = "relabelled";
    CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
    ASSERT_EQ(C_SetAttributeValue(s, h, &a, 1), CKR_OK);
    EXPECT_EQ(Label(s, h), label);
    EXPECT_EQ(BytesAttr(s, h, CKA_VALUE), der);
    EXPECT_EQ(FileBytes(app, "FCert0"), der);

    // Destroyed: both files go, and the container that held nothing else.
    ASSERT_EQ(C_DestroyObject(s, h), CKR_OK);
    u32 rc = 0;
    FileBytes(app, "FCert0", &rc);
    EXPECT_NE(rc, 0u);
    FileBytes(app, "FCertA0", &rc);
    EXPECT_NE(rc, 0u);
    EXPECT_NE(XSlotCntFind(app, "F", &cnt), 0u);
    EXPECT_TRUE(Find(s, byLabel, 1).empty()) << "no certificate is left";
}

// ---- a token without applications: vtoken's FAT card ------------------------------------------

namespace {

// The card side of an import under a temporary key pair.  vtoken's FAT card
// makes the pair (and, as that card does, answers its private half too) but
// takes a key only in the clear or wrapped for a key file of a container;
// this stand-in plays the card's unwrapping: it keeps the pair, opens the
// envelope the provider made with it, and hands the card the plain key.
struct TempKeyCard {
    BlkAsymKeyTag temp{};
    u32 format = 0xFFFFFFFF, kind = 0xFFFFFFFF, wrapping = 0xFFFFFFFF, wrappedLen = 0;
    bool publicKeyPassed = false;
    std::vector<u8> plain;  // what the envelope held
};
TempKeyCard g_card;

u32 CardGenTemp(u32 slot, u32 keyType, u32 bits, BlkAsymKeyTag* key)
{
    const u32 rc = FatTokenGenTempAsymKey(slot, keyType, bits, key);
    if (rc == 0) g_card.temp = *key;
    return rc;
}

u32 CardEnvImport(u32 slot, u8 app, u16 cnt, u32 spec, u32 wrapping, const BlkSkfEnvelopedKeyTag* envelope,
                  const BlkAsymKeyTag* pub)
{
    BlkSlotEnvelopeTag e;
    memcpy(&e, envelope, sizeof e);
    g_card.format = e.algorithm;
    g_card.kind = e.keyKind;
    g_card.wrapping = wrapping;
    g_card.wrappedLen = e.wrappedKeyLen;
    g_card.publicKeyPassed = pub != nullptr;
    g_card.plain.clear();
    const BlkAsymKeyTag& t = g_card.temp;
    std::vector<u8> out(e.encryptedPriKeyLen + 64);
    u32 n = static_cast<u32>(out.size());
    if (e.keyKind == 0x80) {
        if (QvSm2Dec(t.sm2.d, e.encryptedPriKey, e.encryptedPriKeyLen, out.data(), &n)) return QvCardStatus(0x6A80);
        g_card.plain.assign(out.begin(), out.begin() + n);
        if (n != 96) return QvCardStatus(0x6A80);
        const BlkSlotEnvelopeTag clear{0, 0x80, nullptr, 0, g_card.plain.data() + 64, 32};
        return FatTokenCntEnvImportAsymKey(slot, app, cnt, spec, 0,
                                           reinterpret_cast<const BlkSkfEnvelopedKeyTag*>(&clear), nullptr);
    }
    // RSA: the session key from its PKCS#1 block, then the DER under 3DES.
    std::vector<u8> block(t.keyLen), session(t.keyLen);
    u32 sessionLen = t.keyLen;
    if (e.wrappedKeyLen != t.keyLen ||
        QvRsaDec(t.keyLen, t.rsa.prime1, t.rsa.prime2, t.rsa.exponent1, t.rsa.exponent2, t.rsa.coefficient,
                 e.wrappedKey, block.data()) ||
        QvPaddingRemove(block.data(), t.keyLen, QV_PAD_PKCS1_TYPE2, t.keyLen, session.data(), &sessionLen) ||
        sessionLen != 24)
        return QvCardStatus(0x6A80);
    std::vector<u8> padded(e.encryptedPriKeyLen);
    u32 paddedLen = static_cast<u32>(padded.size());
    if (QvSymmDecEcb(QV_SYMM_3DES_3KEY, session.data(), e.encryptedPriKey, e.encryptedPriKeyLen, padded.data(),
                     &paddedLen) ||
        QvPaddingRemove(padded.data(), paddedLen, QV_PAD_PKCS5, 8, out.data(), &n))
        return QvCardStatus(0x6A80);
    g_card.plain.assign(out.begin(), out.begin() + n);
    const BlkSlotEnvelopeTag clear{0, e.keyKind, nullptr, 0, g_card.plain.data(), n};
    return FatTokenCntEnvImportAsymKey(slot, app, cnt, spec, 0, reinterpret_cast<const BlkSkfEnvelopedKeyTag*>(&clear),
                                       nullptr);
}

u32 FatWithTempKeyCard(BlkTokenFunListTag* list)
{
    const u32 rc = FatTokenGetFunctionList(list);
    list->GenTempAsymKey = CardGenTemp;
    list->CntEnvImportAsymKey = CardEnvImport;
    return rc;
}

// PKCS#11 on a formatted FAT card of vtoken: the slot is the application.
class P11Model1E2E : public testing::Test {
protected:
    const std::string uiDir = testtmp::MakeTempDir("p11fat");
    vtokentest::Vtoken vt{uistubtest::StandInSettings(uiDir, 20000)};
    const std::string pin = "47203958";  // the FAT card's user PIN after "format"
    std::string serial;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE s = 0;
    bool initialised = false;

    void SetUp() override
    {
        std::ofstream(uiDir + "/script") << "* pin " << pin << "\n";
        TokenDrvRegSetTestFiller(QV_TOKEN_TYPE_FAT, FatWithTempKeyCard);
        g_card = TempKeyCard();
        ASSERT_EQ(XSlotLibInit(), 0u);
        serial = vt.Ctl({"insert", "--transport", "hid", "--card", "fat"});
        ASSERT_FALSE(serial.empty());
        fate2e::GiveMediaId(vt, serial);
        int status = -1;
        vt.Ctl({"fault", "--serial", serial, "format", ""}, &status);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        initialised = true;
        slot = p11test::TokenSlot();
        ASSERT_NE(slot, 0u) << "no token showed up";
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
        u32 model = 0, app = 0;
        ASSERT_EQ(P11TokenObjectApp(static_cast<u32>(slot), &model, &app), 0u);
        ASSERT_EQ(model, 1u) << "a token without applications";
        ASSERT_EQ(Login(), CKR_OK);
    }
    void TearDown() override
    {
        if (initialised) C_Finalize(nullptr);
        XSlotLibFinal();
        TokenDrvRegSetTestFiller(QV_TOKEN_TYPE_FAT, FatTokenGetFunctionList);
        uistubtest::StopStandIns(uiDir + "/log");
        testtmp::RemoveTempDir(uiDir);
    }
    CK_RV Login()
    {
        return C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
    }

    CK_OBJECT_HANDLE Create(p11test::Tmpl t, CK_RV* rv = nullptr)
    {
        std::vector<CK_ATTRIBUTE> v = t.Get();
        CK_OBJECT_HANDLE h = 0;
        const CK_RV rc = C_CreateObject(s, v.data(), v.size(), &h);
        if (rv) *rv = rc;
        else EXPECT_EQ(rc, CKR_OK);
        return h;
    }
    std::vector<CK_OBJECT_HANDLE> Find(p11test::Tmpl t)
    {
        std::vector<CK_ATTRIBUTE> v = t.Get();
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(C_FindObjectsInit(s, v.data(), v.size()), CKR_OK);
        CK_OBJECT_HANDLE buf[64];
        CK_ULONG got = 0;
        while (C_FindObjects(s, buf, 64, &got) == CKR_OK && got > 0) out.insert(out.end(), buf, buf + got);
        EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
        return out;
    }
    std::string Label(CK_OBJECT_HANDLE h, CK_RV* rv = nullptr)
    {
        const std::vector<u8> b = BytesAttr(s, h, CKA_LABEL, rv);
        return std::string(b.begin(), b.end());
    }
};

bool Has(const std::vector<CK_OBJECT_HANDLE>& v, CK_OBJECT_HANDLE h)
{
    return std::find(v.begin(), v.end(), h) != v.end();
}

}  // namespace

// Data objects and secret keys stored on the card: handles of the first
// model (kind in the top byte), privacy kept across updates, private ones
// neither listed nor read without the user.
TEST_F(P11Model1E2E, StoredObjectsAndTheirPrivacy)
{
    auto data = [](const std::string& label, bool priv) {
        p11test::Tmpl t;
        t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, priv).Text(CKA_LABEL, label)
            .Text(CKA_VALUE, label + " bytes");
        return t;
    };
    const CK_OBJECT_HANDLE pub = Create(data("open", false)), priv = Create(data("closed", true));
    p11test::Tmpl key;
    key.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false)
        .Text(CKA_LABEL, "aes").Fill(CKA_VALUE, 16, '\x42');
    const CK_OBJECT_HANDLE secret = Create(key);
    ASSERT_TRUE(pub && priv && secret);
    EXPECT_EQ(pub >> 24, 0u);
    EXPECT_EQ(priv >> 24, 0u);
    EXPECT_EQ(secret >> 24, 4u) << "kind in the top byte";
    EXPECT_NE(pub, priv);

    const std::vector<CK_OBJECT_HANDLE> all = Find(p11test::Tmpl());
    EXPECT_TRUE(Has(all, pub) && Has(all, priv) && Has(all, secret));
    EXPECT_EQ(BytesAttr(s, priv, CKA_VALUE), p11test::Str("closed bytes"));
    p11test::Tmpl bySecretClass;
    bySecretClass.Ulong(CKA_CLASS, CKO_SECRET_KEY);
    EXPECT_EQ(Find(bySecretClass), std::vector<CK_OBJECT_HANDLE>{secret}) << "a secret key is found again";

    for (CK_OBJECT_HANDLE h : {priv, secret}) {
        const std::string label = "after";
        CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
        ASSERT_EQ(C_SetAttributeValue(s, h, &a, 1), CKR_OK);
        EXPECT_EQ(Label(h), label) << "the same handle reads the changed object";
    }
    EXPECT_EQ(BytesAttr(s, priv, CKA_PRIVATE), std::vector<u8>{CK_TRUE});
    EXPECT_EQ(BytesAttr(s, priv, CKA_VALUE), p11test::Str("closed bytes"));

    ASSERT_EQ(C_Logout(s), CKR_OK);
    EXPECT_EQ(Find(p11test::Tmpl()), std::vector<CK_OBJECT_HANDLE>{pub}) << "the card keeps secret keys private";
    for (CK_OBJECT_HANDLE h : {priv, secret}) {
        CK_RV rv = CKR_OK;
        Label(h, &rv);
        EXPECT_EQ(rv, CKR_USER_NOT_LOGGED_IN);
    }
    EXPECT_EQ(Label(pub), "open");
    ASSERT_EQ(Login(), CKR_OK);
    for (CK_OBJECT_HANDLE h : {pub, priv, secret}) EXPECT_EQ(C_DestroyObject(s, h), CKR_OK);
    EXPECT_TRUE(Find(p11test::Tmpl()).empty());
    // A handle of an object that went names nothing.
    for (CK_OBJECT_HANDLE h : {pub, priv, secret}) {
        CK_RV rv = CKR_OK;
        Label(h, &rv);
        EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
        EXPECT_EQ(C_DestroyObject(s, h), CKR_OBJECT_HANDLE_INVALID);
    }
}

// A write cut short on this card leaves its pending copy under an id the
// card gave it, which no other home's listing or write finds: another
// program gives the object a newer value meanwhile.  The cut write's
// recovery then meets its copy, whole, beside a whole object that is no
// longer the one it took a copy for: the copy is spent and goes, and the
// newer value stands.  (This process takes up an entry of its own at its
// next call: the entry is declared after the other write, as the cut
// write's home finds it when it opens.)
TEST_F(P11Model1E2E, ACutWritesCopyBesideANewerValueIsSpent)
{
    p11test::Tmpl data;
    data.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false).Text(CKA_LABEL, "D");
    const CK_OBJECT_HANDLE d = Create(std::move(data.Text(CKA_VALUE, "old")));
    ASSERT_NE(d, 0u);
    p11tok::TokenCtx t;
    t.slot = static_cast<u32>(slot);
    ASSERT_EQ(P11TokenObjectApp(t.slot, &t.model, &t.app, &t.serial), 0u);
    const u32 id = static_cast<u32>(d & 0xFFFFFF);
    // The cut write's new record, whole in its copy.
    std::vector<u8> record;
    P11RecordAppendU32(&record, CKA_CLASS, CKO_DATA);
    const u8 yes = 1;
    P11RecordAppend(&record, CKA_TOKEN, &yes, 1);
    P11RecordAppend(&record, CKA_LABEL, "cut", 3);
    const P11Wiped copy = P11PendingCopyOf(id, record.data(), static_cast<u32>(record.size()));
    const u32 size = static_cast<u32>(copy.size());
    u32 copyId = 0;
    ASSERT_EQ(XSlotObjectCreate(t.app, p11tok::kTypeData, size, &copyId), 0u);
    ASSERT_EQ(XSlotObjectWrite(t.app, copyId, copy.data(), size), 0u);
    CK_ATTRIBUTE newer{CKA_VALUE, const_cast<char*>("newer"), 5};
    ASSERT_EQ(C_SetAttributeValue(s, d, &newer, 1), CKR_OK);
    {
        P11WriteJournal cut(t, P11WriteKind::kReplace);
        ASSERT_EQ(cut.Replace(p11tok::kTypeData, id, 0, size), 0u);
        ASSERT_EQ(cut.ReplaceCopy(copyId), 0u);
    }
    p11test::Tmpl all;
    const std::vector<CK_OBJECT_HANDLE> found = Find(std::move(all.Ulong(CKA_CLASS, CKO_DATA)));
    EXPECT_EQ(found, std::vector<CK_OBJECT_HANDLE>{d});
    EXPECT_EQ(Label(d), "D");
    EXPECT_EQ(BytesAttr(s, d, CKA_VALUE), std::vector<u8>({'n', 'e', 'w', 'e', 'r'}));
    u32 length = 0;
    const u32 rc = XSlotObjectRead(t.app, copyId, static_cast<u8*>(nullptr), &length);
    EXPECT_EQ(p11tok::NoSuchObject(rc), SLOT_ERR_NOT_FOUND) << "the spent copy stays";
}

// Private keys from openssl imported into a container of the FAT card under
// a temporary key pair the card makes: the envelope holds exactly the key
// (RSA: its DER under 3DES, the 3DES key to the pair; SM2: X, Y and the
// private value to the pair), and the card then signs for openssl.
TEST_F(P11Model1E2E, PrivateKeysImportedUnderATemporaryKeyPair)
{
    const std::string dir = uiDir + "/keys";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(openssltest::Openssl({"genrsa", "-out", dir + "/rsa.pem", "1024"}), 0);
    ASSERT_EQ(openssltest::Openssl({"rsa", "-in", dir + "/rsa.pem", "-traditional", "-outform", "DER", "-out",
                                    dir + "/rsa.der"}),
              0);
    std::vector<std::vector<u8>> parts;
    ASSERT_TRUE(openssltest::RsaPrivateParts(dir + "/rsa.pem", &parts));
    p11test::Tmpl rsa;
    rsa.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true)
        .Text(CKA_LABEL, "R").Text(CKA_ID, "R#2");
    rsa.RsaParts(parts);
    CK_RV rv = CKR_OK;
    const CK_OBJECT_HANDLE priv = Create(rsa, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(priv >> 24, 3u);
    EXPECT_EQ(g_card.format, 1u);
    EXPECT_EQ(g_card.kind, 0u) << "RSA-1024";
    EXPECT_EQ(g_card.wrapping, 0u) << "the temporary pair, no container key";
    EXPECT_EQ(g_card.wrappedLen, 128u);
    EXPECT_FALSE(g_card.publicKeyPassed);
    EXPECT_EQ(g_card.plain, openssltest::ReadFile(dir + "/rsa.der")) << "the envelope holds the key's DER";

    // The card's key, as PKCS#11 shows it, signs for openssl.
    p11test::Tmpl byId;
    byId.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Text(CKA_ID, "R#2");
    const std::vector<CK_OBJECT_HANDLE> pub = Find(byId);
    ASSERT_EQ(pub.size(), 1u);
    EXPECT_EQ(BytesAttr(s, pub[0], CKA_MODULUS), parts[0]);
    const std::string msg = "signed on the FAT card";
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_SignInit(s, &m, priv), CKR_OK);
    std::vector<u8> sig(256);
    CK_ULONG sigLen = sig.size();
    ASSERT_EQ(C_Sign(s, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(msg.data())), msg.size(), sig.data(), &sigLen),
              CKR_OK);
    sig.resize(sigLen);
    openssltest::WriteFile(dir + "/msg", std::vector<u8>(msg.begin(), msg.end()));
    openssltest::WriteFile(dir + "/sig", sig);
    ASSERT_EQ(openssltest::Openssl({"rsa", "-in", dir + "/rsa.pem", "-pubout", "-out", dir + "/rsa.pub"}), 0);
    EXPECT_EQ(openssltest::Openssl({"dgst", "-sha256", "-verify", dir + "/rsa.pub", "-signature", dir + "/sig",
                                    dir + "/msg"}),
              0);

    // SM2: no session key; the key itself goes to the pair.
    const BlkP11VendorNumbersTag& vn = gs_blkP11VendorNumbers;
    ASSERT_EQ(openssltest::Openssl({"genpkey", "-algorithm", "SM2", "-out", dir + "/sm2.pem"}), 0);
    std::vector<u8> d, x, y;
    ASSERT_TRUE(openssltest::Sm2PrivateParts(dir + "/sm2.pem", &d, &x, &y));
    p11test::Tmpl sm2;
    sm2.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, vn.keySm2).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true)
        .Bool(CKA_SENSITIVE, true)
        .Text(CKA_LABEL, "S").Text(CKA_ID, "S#2").Raw(vn.attrSm2X, x.data(), 32).Raw(vn.attrSm2Y, y.data(), 32)
        .Raw(vn.attrSm2Private, d.data(), 32);
    const CK_OBJECT_HANDLE sm2Priv = Create(sm2, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(g_card.format, 0u);
    EXPECT_EQ(g_card.kind, 0x80u);
    EXPECT_EQ(g_card.wrappedLen, 0u) << "no session key";
    std::vector<u8> xyd = x;
    xyd.insert(xyd.end(), y.begin(), y.end());
    xyd.insert(xyd.end(), d.begin(), d.end());
    EXPECT_EQ(g_card.plain, xyd);
    CK_RV hidden = CKR_OK;
    BytesAttr(s, sm2Priv, vn.attrSm2Private, &hidden);
    EXPECT_EQ(hidden, CKR_ATTRIBUTE_SENSITIVE);
    byId = p11test::Tmpl();
    byId.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Text(CKA_ID, "S#2");
    const std::vector<CK_OBJECT_HANDLE> sm2Pub = Find(byId);
    ASSERT_EQ(sm2Pub.size(), 1u);
    EXPECT_EQ(BytesAttr(s, sm2Pub[0], vn.attrSm2X), x) << "the card holds the imported point";
}

// Edge cases of writing into a container that holds only a certificate of
// the exchange pair (put there through the Slot interface).
TEST_F(P11ObjectsE2E, WritingIntoAContainerWithOnlyACertificate)
{
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s), CKR_OK);
    const std::string dir = testtmp::MakeTempDir("p11edge");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(openssltest::Openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", dir + "/k.pem",
                                    "-outform", "DER", "-out", dir + "/c.der", "-days", "2", "-subj", "/CN=Edge"}),
              0);
    ASSERT_EQ(openssltest::Openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", dir + "/k2.pem",
                                    "-outform", "DER", "-out", dir + "/c2.der", "-days", "2", "-subj", "/CN=Other"}),
              0);
    ASSERT_EQ(openssltest::Openssl({"genrsa", "-out", dir + "/odd.pem", "1536"}), 0);
    const std::vector<u8> der = openssltest::ReadFile(dir + "/c.der");
    const std::vector<u8> otherKeys = openssltest::ReadFile(dir + "/c2.der");
    std::vector<std::vector<u8>> odd;
    ASSERT_TRUE(openssltest::RsaPrivateParts(dir + "/odd.pem", &odd));
    testtmp::RemoveTempDir(dir);
    char appName[64] = {};
    u32 len = sizeof appName, app = 0, cnt = 0;
    ASSERT_EQ(P11TokenGetAppName(appName, &len), 0u);
    ASSERT_EQ(P11TokenOpenApp(static_cast<u32>(slot), appName, &app), 0u);
    ASSERT_EQ(XSlotCntCreate(app, "E", &cnt), 0u);
    ASSERT_EQ(XSlotCntWriteCert(cnt, 1u, der.data(), static_cast<u32>(der.size())), 0u);

    CK_ATTRIBUTE byLabel{CKA_LABEL, const_cast<char*>("E"), 1};
    const std::vector<CK_OBJECT_HANDLE> only = Find(s, &byLabel, 1);
    ASSERT_EQ(only.size(), 1u) << "exactly the certificate";
    EXPECT_EQ(BytesAttr(s, only[0], CKA_ID), p11test::Str("E#2"));

    struct Row {
        const char* what;
        p11test::Tmpl tmpl;
        CK_RV expect;
    };
    std::vector<Row> rows;
    {
        // The half keeps one certificate: one of its key takes its place
        // (under the same handle), one of another key is refused.
        p11test::Tmpl t;
        t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true)
            .Text(CKA_LABEL, "E").Text(CKA_ID, "E#2").Text(CKA_SUBJECT, "s").Raw(CKA_VALUE, der.data(), der.size());
        rows.push_back({"the half's certificate again", std::move(t), CKR_OK});
        p11test::Tmpl other;
        other.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true)
            .Text(CKA_LABEL, "E").Text(CKA_ID, "E#2").Text(CKA_SUBJECT, "s")
            .Raw(CKA_VALUE, otherKeys.data(), otherKeys.size());
        rows.push_back({"a certificate of another key", std::move(other), CKR_FUNCTION_FAILED});
    }
    {
        p11test::Tmpl t;
        t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true)
            .Text(CKA_LABEL, "E").Text(CKA_ID, "E#1");
        t.RsaParts(odd);
        rows.push_back({"an RSA key of 1536 bits", std::move(t), CKR_MECHANISM_INVALID});
    }
    for (Row& r : rows) {
        std::vector<CK_ATTRIBUTE> v = r.tmpl.Get();
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(C_CreateObject(s, v.data(), v.size(), &h), r.expect) << r.what;
        EXPECT_EQ(Find(s, &byLabel, 1), only) << r.what << ": nothing was added";
        EXPECT_EQ(BytesAttr(s, only[0], CKA_VALUE), der) << r.what;
    }

    // Destroying its last object takes the container along.
    ASSERT_EQ(C_DestroyObject(s, only[0]), CKR_OK);
    u32 found = 0;
    EXPECT_NE(XSlotCntFind(app, "E", &found), 0u);
}

// ---- file objects: named files of the application as objects -------------------------------------

namespace {

// A product's hooks that show the application's files named "fo-..." as
// objects, named by their CKA_LABEL.
u32 ListFoFiles(u32, u32 app, u32 privateFlag, u32* files, u32* count)
{
    char names[4096] = {};
    u32 len = sizeof names;
    if (u32 rc = XSlotFileEnumName(app, static_cast<char*>(names), &len)) return rc;
    u32 n = 0;
    for (const char* p = names; p < names + len && *p; p += strlen(p) + 1) {
        u32 file = 0;
        u8 attrs[QV_TOKEN_FILEATTR_SIZE] = {};
        if (strncmp(p, "fo-", 3) != 0 || XSlotFileFindEx(app, p, &file) != 0 ||
            XSlotFileGetAttrEx(app, file, static_cast<u8*>(attrs)) != 0)
            continue;
        u32 read = 0;
        memcpy(&read, attrs + 40, 4);
        if ((read != 0xFF) != (privateFlag != 0)) continue;
        if (n == *count) return SLOT_ERR_OUTPUT_SMALL;
        files[n++] = file;
    }
    *count = n;
    return 0;
}

u32 FoNameFromLabel(u32, const u8* record, u32 length, char* name, u32* capacity)
{
    const u8* v = nullptr;
    u32 n = 0;
    if (!P11RecordFind(record, length, CKA_LABEL, &v, &n) || n > *capacity) return CKR_FUNCTION_FAILED;
    memcpy(name, v, n);
    *capacity = n;
    return 0;
}

}  // namespace

// Made by C_CreateObject as files readable by anyone or by the user only,
// listed and read as data objects, rewritten under the same handle, never
// renamed, and deleted with their file.
TEST_F(P11ObjectsE2E, FileObjectsThroughTheProductsHooks)
{
    ScopedPatch<P11HooksInstall> hooks(P11Hooks(), [](BlkP11ModelHooksTag& h) {
        h.pfnListFileObjects = ListFoFiles;
        h.pfnGetFileObjectNameFromTemplate = FoNameFromLabel;
    });
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s), CKR_OK);
    auto make = [&](const std::string& name, bool priv, CK_OBJECT_HANDLE* h) {
        p11test::Tmpl t;
        t.Ulong(CKA_CLASS, kP11ClassFileObject).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, priv).Text(CKA_LABEL, name)
            .Text(CKA_VALUE, name + " bytes");
        std::vector<CK_ATTRIBUTE> v = t.Get();
        return C_CreateObject(s, v.data(), v.size(), h);
    };
    CK_OBJECT_HANDLE open = 0, closed = 0;
    ASSERT_EQ(make("fo-open", false, &open), CKR_OK);
    ASSERT_EQ(make("fo-closed", true, &closed), CKR_OK);
    EXPECT_EQ(open >> 28, 9u);
    EXPECT_EQ(closed >> 28, 9u);

    char appName[64] = {};
    u32 len = sizeof appName, app = 0;
    ASSERT_EQ(P11TokenGetAppName(appName, &len), 0u);
    ASSERT_EQ(P11TokenOpenApp(static_cast<u32>(slot), appName, &app), 0u);
    EXPECT_EQ(FileBytes(app, "fo-open"), p11test::Str("fo-open bytes"));
    u32 file = 0;
    u8 attrs[QV_TOKEN_FILEATTR_SIZE] = {};
    ASSERT_EQ(XSlotFileFindEx(app, "fo-closed", &file), 0u);
    ASSERT_EQ(XSlotFileGetAttrEx(app, file, static_cast<u8*>(attrs)), 0u);
    u32 read = 0;
    memcpy(&read, attrs + 40, 4);
    EXPECT_EQ(read, 0x10u) << "the user alone reads a private one";

    std::vector<CK_OBJECT_HANDLE> all = Find(s);
    EXPECT_NE(std::find(all.begin(), all.end(), open), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), closed), all.end());
    CK_ULONG cls = 9;
    CK_ATTRIBUTE c{CKA_CLASS, &cls, sizeof cls};
    ASSERT_EQ(C_GetAttributeValue(s, open, &c, 1), CKR_OK);
    EXPECT_EQ(cls, static_cast<CK_ULONG>(CKO_DATA)) << "a data object to its callers";
    EXPECT_EQ(Label(s, closed), "fo-closed");
    EXPECT_TRUE(BoolAttr(s, closed, CKA_PRIVATE));
    EXPECT_FALSE(BoolAttr(s, open, CKA_PRIVATE));

    // New content under the same handle; a new name is refused.
    const std::string value = "rewritten";
    CK_ATTRIBUTE nv{CKA_VALUE, const_cast<char*>(value.data()), value.size()};
    ASSERT_EQ(C_SetAttributeValue(s, open, &nv, 1), CKR_OK);
    EXPECT_EQ(BytesAttr(s, open, CKA_VALUE), p11test::Str(value));
    EXPECT_EQ(FileBytes(app, "fo-open"), p11test::Str(value));
    CK_ATTRIBUTE nl{CKA_LABEL, const_cast<char*>("fo-other"), 8};
    EXPECT_EQ(C_SetAttributeValue(s, open, &nl, 1), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(Label(s, open), "fo-open");

    ASSERT_EQ(C_Logout(s), CKR_OK);
    all = Find(s);
    EXPECT_NE(std::find(all.begin(), all.end(), open), all.end());
    EXPECT_EQ(std::find(all.begin(), all.end(), closed), all.end()) << "not listed without the user";
    CK_RV rv = CKR_OK;
    Label(s, closed, &rv);
    EXPECT_EQ(rv, CKR_USER_NOT_LOGGED_IN);

    ASSERT_EQ(Login(s), CKR_OK);
    EXPECT_EQ(C_DestroyObject(s, open), CKR_OK);
    EXPECT_EQ(C_DestroyObject(s, closed), CKR_OK);
    EXPECT_NE(XSlotFileFindEx(app, "fo-open", &file), 0u);
    Label(s, open, &rv);
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID) << "the handle names nothing more";
    all = Find(s);
    EXPECT_EQ(std::find(all.begin(), all.end(), closed), all.end());
}
