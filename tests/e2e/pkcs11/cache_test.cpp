// What a repeated search and a repeated signature cost on the card, counted
// by a private vtoken, and that what a process keeps of the token follows
// every change another process makes: a second process creates, changes
// and destroys objects between two searches and two signatures of the
// first, and the first then reads once and answers what the token holds.
// Logins and logouts, in this process or another, read nothing again, and
// show no private object to a process that is not logged in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_types.h"
#include "slot/SlotClient.h"
#include "slot/SlotTokenInfo.h"
#include "tests/support/p11_token_session.h"

namespace {

using p11test::Bytes;
using p11test::Str;
using p11test::Tmpl;

// Card commands of a search besides those of its objects: the key of the
// cache is read with none, the lists of containers, objects and files.
constexpr long kSearchBase = 12;
// Card commands a first search may spend on each data object.
constexpr long kPerObject = 2;

struct Cost {
    long commands = 0, transfers = 0;
};

class P11Cache : public p11test::TokenSession {
protected:
    Cost Counters()
    {
        const std::vector<long> c = vt.Counters(serial, {"commands", "usb_transfers"});
        return {c[0], c[1]};
    }
    // What fn sent to the card.
    Cost CostOf(const std::function<void()>& fn)
    {
        const Cost before = Counters();
        fn();
        const Cost after = Counters();
        return {after.commands - before.commands, after.transfers - before.transfers};
    }

    CK_OBJECT_HANDLE NewData(const std::string& label, const std::string& value)
    {
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, label).Text(CKA_VALUE, value);
        auto v = t.Get();
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(C_CreateObject(session, v.data(), v.size(), &h), CKR_OK) << label;
        return h;
    }

    std::vector<CK_OBJECT_HANDLE> FindData(const std::string& label = "")
    {
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_DATA);
        if (!label.empty()) t.Text(CKA_LABEL, label);
        return Find(t);
    }

    // The labels of the data objects a search finds, sorted.
    std::vector<std::string> DataLabels()
    {
        std::vector<std::string> out;
        for (CK_OBJECT_HANDLE h : FindData()) out.push_back(Text(h, CKA_LABEL));
        std::sort(out.begin(), out.end());
        return out;
    }

    // The token's private keys, in session s (this test's by default).
    std::vector<CK_OBJECT_HANDLE> FindPrivateKeys(CK_SESSION_HANDLE s = 0)
    {
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
        return Find(t, s);
    }

    CK_OBJECT_HANDLE NewPrivateData(const std::string& label, const std::string& value)
    {
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Text(CKA_LABEL, label);
        t.Text(CKA_VALUE, value);
        return Create(t);
    }

    // The token's count of login changes, read with no card command.
    u32 LoginCount()
    {
        u32 n = 0, length = sizeof n;
        EXPECT_EQ(XSlotGetParamEx(static_cast<u32>(slot), kParamExLoginCount, reinterpret_cast<u8*>(&n), &length, 0u),
                  0u);
        return n;
    }
    BlkSlotChangeKeyTag ChangeKey()
    {
        BlkSlotChangeKeyTag key{};
        u32 length = sizeof key;
        EXPECT_EQ(
            XSlotGetParamEx(static_cast<u32>(slot), kParamExChangeKey, reinterpret_cast<u8*>(&key), &length, 0u), 0u);
        return key;
    }

    // A key pair made on the token, its private half returned.
    CK_OBJECT_HANDLE NewKeyPair(bool sm2, const std::string& label)
    {
        Tmpl pub, priv;
        if (sm2) {
            pub.Bool(CKA_VERIFY, true);
        } else {
            const u8 e[] = {1, 0, 1};
            pub.Bool(CKA_VERIFY, true).Ulong(CKA_MODULUS_BITS, 2048).Raw(CKA_PUBLIC_EXPONENT, e, 3);
        }
        priv.Bool(CKA_SIGN, true);
        for (Tmpl* t : {&pub, &priv}) t->Text(CKA_LABEL, label).Text(CKA_ID, label + "#1");
        CK_MECHANISM m{sm2 ? gs_blkP11VendorNumbers.sm2KeyPairGen : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        auto a = pub.Get();
        auto b = priv.Get();
        CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
        EXPECT_EQ(C_GenerateKeyPair(session, &m, a.data(), a.size(), b.data(), b.size(), &hPub, &hPriv), CKR_OK);
        return hPriv;
    }
};

// The data objects of a search in another process's session.
std::vector<CK_OBJECT_HANDLE> FindDataIn(CK_SESSION_HANDLE s, const std::string& label)
{
    std::vector<CK_ATTRIBUTE> t;
    CK_OBJECT_CLASS cls = CKO_DATA;
    t.push_back({CKA_CLASS, &cls, sizeof cls});
    if (!label.empty()) t.push_back({CKA_LABEL, const_cast<char*>(label.data()), label.size()});
    return p11test::FindAll(s, t.data(), t.size());
}

// A public data object made in another process's session.
bool CreateDataIn(CK_SESSION_HANDLE s, const std::string& label)
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_OBJECT_HANDLE h = 0;
    return C_CreateObject(s, t, 3, &h) == CKR_OK;
}

TEST_F(P11Cache, ARepeatedSearchOnAnUnchangedTokenSendsNoCardCommand)
{
    constexpr int kObjects = 6;
    for (int i = 0; i < kObjects; ++i) NewData("cached-" + std::to_string(i), "value " + std::to_string(i));

    std::vector<CK_OBJECT_HANDLE> first;
    const Cost firstCost = CostOf([&] { first = FindData(); });
    ASSERT_EQ(first.size(), static_cast<size_t>(kObjects));
    EXPECT_LE(firstCost.commands, kSearchBase + kPerObject * kObjects) << "the first search reads each object once";

    struct Case {
        const char* what;
        std::string label;
        size_t found;
    };
    const Case cases[] = {
        {"the same search again", "", kObjects},
        {"a search by label", "cached-3", 1},
        {"a search by a label no object has", "none", 0},
    };
    for (const Case& c : cases) {
        std::vector<CK_OBJECT_HANDLE> got;
        const Cost cost = CostOf([&] { got = FindData(c.label); });
        EXPECT_EQ(got.size(), c.found) << c.what;
        EXPECT_EQ(cost.commands, 0) << c.what;
    }
    std::vector<CK_OBJECT_HANDLE> again;
    CostOf([&] { again = FindData(); });
    EXPECT_EQ(again, first) << "the same handles";
    EXPECT_EQ(CostOf([&] { EXPECT_EQ(Text(first[2], CKA_VALUE), "value 2"); }).commands, 0)
        << "reading an attribute of a found object";
}

TEST_F(P11Cache, AChangeByThisProcessIsSeenAtOnce)
{
    const CK_OBJECT_HANDLE a = NewData("mine-a", "1");
    NewData("mine-b", "2");
    ASSERT_EQ(DataLabels(), (std::vector<std::string>{"mine-a", "mine-b"}));

    NewData("mine-c", "3");
    EXPECT_EQ(DataLabels(), (std::vector<std::string>{"mine-a", "mine-b", "mine-c"})) << "after a create";
    const std::string v = "changed";
    CK_ATTRIBUTE set{CKA_VALUE, const_cast<char*>(v.data()), v.size()};
    ASSERT_EQ(C_SetAttributeValue(session, a, &set, 1), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> found = FindData("mine-a");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(Text(found[0], CKA_VALUE), "changed") << "after a change";
    ASSERT_EQ(C_DestroyObject(session, found[0]), CKR_OK);
    EXPECT_EQ(DataLabels(), (std::vector<std::string>{"mine-b", "mine-c"})) << "after a destroy";
}

TEST_F(P11Cache, ALogoutHidesWhatTheUserSawAndALoginShowsItAgain)
{
    const CK_OBJECT_HANDLE h = NewPrivateData("secret", "only the user");
    ASSERT_NE(h, 0u);
    ASSERT_EQ(FindData("secret").size(), 1u);
    ASSERT_EQ(FindData("secret").size(), 1u) << "from the cache";

    ASSERT_EQ(C_Logout(session), CKR_OK);
    EXPECT_TRUE(FindData("secret").empty()) << "a public session finds no private object";
    EXPECT_TRUE(Attr(h, CKA_VALUE).empty()) << "nor reads it";
    ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
    EXPECT_EQ(FindData("secret").size(), 1u);
    EXPECT_EQ(Text(h, CKA_VALUE), "only the user");
}

// A login and a logout leave the token as it was: what this process read
// stays, and a search after them sends nothing beyond the login's own
// commands, also when the session closes between (what GnuTLS does for
// each key: a session, a login, a search, a close).  A key found from the
// cache after its application was closed and opened again still signs.
// (Private data objects are read again after a logout: the next case.)
TEST_F(P11Cache, ALoginOrLogoutOnAnUnchangedTokenReadsNothingAgain)
{
    const CK_OBJECT_HANDLE key = NewKeyPair(true, "login-key");
    NewData("login-open", "public");
    ASSERT_EQ(FindPrivateKeys().size(), 1u);
    ASSERT_EQ(Find(Tmpl()).size(), 3u) << "the pair and the data object";

    struct Step {
        const char* what;
        std::function<void()> run;
        bool user;  // logged in after it
    };
    const Step steps[] = {
        {"a logout", [&] { ASSERT_EQ(C_Logout(session), CKR_OK); }, false},
        {"a login", [&] { ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK); }, true},
    };
    // The first round reads what a public session lists; the next ones read
    // nothing at all.
    for (int round = 0; round < 3; ++round)
        for (const Step& step : steps) {
            const long login = CostOf(step.run).commands;
            const Cost keys = CostOf([&] { EXPECT_EQ(FindPrivateKeys().size(), step.user ? 1u : 0u); });
            const Cost open = CostOf([&] { EXPECT_EQ(FindData("login-open").size(), 1u); });
            if (round == 0) continue;
            EXPECT_EQ(keys.commands, 0) << "a search after " << step.what << " (which sent " << login << ")";
            EXPECT_EQ(open.commands, 0) << step.what;
        }

    // The pattern of a client that opens a session for each key.
    ASSERT_EQ(C_CloseSession(session), CKR_OK);
    session = 0;
    long firstLogin = -1;
    for (int round = 0; round < 3; ++round) {
        CK_SESSION_HANDLE s = 0;
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
        const long login =
            CostOf([&] { ASSERT_EQ(C_Login(s, CKU_USER, Pin(), userPin.size()), CKR_OK); }).commands;
        if (firstLogin < 0) firstLogin = login;
        EXPECT_EQ(login, firstLogin) << "round " << round << ": the login's own commands, every time";
        std::vector<CK_OBJECT_HANDLE> keys;
        EXPECT_EQ(CostOf([&] { keys = FindPrivateKeys(s); }).commands, 0) << "round " << round;
        EXPECT_EQ(keys, std::vector<CK_OBJECT_HANDLE>{key}) << "round " << round;
        if (round == 2) {
            session = s;
            const Bytes msg = Str("signed with a handle kept across closed sessions");
            const Bytes sig = Sign(gs_blkP11VendorNumbers.sm2Sm3Sign, keys[0], msg);
            ASSERT_FALSE(sig.empty());
            Tmpl t;
            t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Text(CKA_LABEL, "login-key");
            const std::vector<CK_OBJECT_HANDLE> pub = Find(t);
            ASSERT_EQ(pub.size(), 1u);
            CK_MECHANISM m{gs_blkP11VendorNumbers.sm2Sm3Sign, nullptr, 0};
            ASSERT_EQ(C_VerifyInit(session, &m, pub[0]), CKR_OK);
            EXPECT_EQ(C_Verify(session, const_cast<u8*>(msg.data()), msg.size(), const_cast<u8*>(sig.data()),
                               sig.size()),
                      CKR_OK);
            break;
        }
        ASSERT_EQ(C_CloseSession(s), CKR_OK);
    }
}

// A search reads the card's container list once at most on a token another
// process changed, before a login and after one, and not at all on an
// unchanged token, whatever its template.
TEST_F(P11Cache, ASearchReadsTheContainerListOnceAtMost)
{
    NewKeyPair(true, "list-a");
    NewKeyPair(true, "list-b");
    NewPrivateData("list-private", "p");
    ASSERT_EQ(C_Logout(session), CKR_OK);
    struct Step {
        const char* what;
        bool change, login;
        Tmpl t;
        size_t found;
        int reads;  // at most
    };
    std::vector<Step> steps;
    steps.push_back({"a first search", false, false, Tmpl(), 2, 1});
    steps.push_back({"the same again", false, false, Tmpl(), 2, 0});
    steps.push_back({"by class", false, false, Tmpl().Ulong(CKA_CLASS, CKO_PUBLIC_KEY), 2, 0});
    steps.push_back({"data objects", false, false, Tmpl().Ulong(CKA_CLASS, CKO_DATA), 0, 0});
    steps.push_back({"after a change", true, false, Tmpl(), 3, 1});
    steps.push_back({"by label after it", false, false, Tmpl().Text(CKA_LABEL, "list-b"), 1, 0});
    steps.push_back({"after the login", false, true, Tmpl(), 6, 0});
    steps.push_back({"private keys", false, false, Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY), 2, 0});
    steps.push_back({"after a change, logged in", true, false, Tmpl(), 7, 1});
    steps.push_back({"data objects after it", false, false, Tmpl().Ulong(CKA_CLASS, CKO_DATA), 3, 0});
    vt.Ctl({"trace", "--serial", serial});
    int changes = 0;
    for (Step& step : steps) {
        if (step.login) {
            ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
        }
        if (step.change) {
            // Another process of the user writes to the token.
            const std::string label = "list-change-" + std::to_string(++changes);
            ASSERT_TRUE(InAnotherProcess([&](CK_SESSION_HANDLE other) { return CreateDataIn(other, label); }))
                << step.what;
            vt.Ctl({"trace", "--serial", serial});
        }
        EXPECT_EQ(Find(step.t).size(), step.found) << step.what;
        EXPECT_LE(vtokentest::TracedCommands(vt.Ctl({"trace", "--serial", serial}), "80", "46"), step.reads)
            << step.what;
    }
}

// Private objects are kept while no user is logged in, but never shown: a
// logged-out session, or another session opened then, lists none and reads
// none, even while another process of the user has the card logged in.
TEST_F(P11Cache, APrivateObjectIsNeverListedOrReadWhileLoggedOut)
{
    const CK_OBJECT_HANDLE data = NewPrivateData("hidden", "not for the public");
    const CK_OBJECT_HANDLE key = NewKeyPair(true, "hidden-key");
    ASSERT_NE(data, 0u);
    ASSERT_NE(key, 0u);
    // Read while logged in, so that the process holds both descriptions.
    ASSERT_EQ(Find(Tmpl()).size(), 3u);
    ASSERT_EQ(Text(data, CKA_VALUE), "not for the public");
    ASSERT_EQ(Text(key, CKA_LABEL), "hidden-key");
    ASSERT_EQ(C_Logout(session), CKR_OK);

    auto checkHidden = [&](const char* when) {
        CK_SESSION_HANDLE other = 0;
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
        for (CK_SESSION_HANDLE s : {session, other}) {
            std::vector<Tmpl> searches(4);
            searches[1].Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
            searches[2].Bool(CKA_PRIVATE, true);
            searches[3].Ulong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "hidden");
            for (const Tmpl& t : searches) {
                const std::vector<CK_OBJECT_HANDLE> found = Find(t, s);
                EXPECT_EQ(std::count(found.begin(), found.end(), data), 0) << when;
                EXPECT_EQ(std::count(found.begin(), found.end(), key), 0) << when;
            }
            for (CK_OBJECT_HANDLE h : {data, key})
                for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_VALUE, CKA_CLASS}) {
                    u8 buffer[256];
                    CK_ATTRIBUTE a{type, buffer, sizeof buffer};
                    EXPECT_EQ(C_GetAttributeValue(s, h, &a, 1), static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN))
                        << when << ": attribute 0x" << std::hex << type;
                }
            CK_MECHANISM m{gs_blkP11VendorNumbers.sm2Sm3Sign, nullptr, 0};
            EXPECT_NE(C_SignInit(s, &m, key), static_cast<CK_RV>(CKR_OK)) << when;
        }
        ASSERT_EQ(C_CloseSession(other), CKR_OK);
    };
    checkHidden("after the logout");
    ASSERT_EQ(StatusInAnotherProcess([](CK_SESSION_HANDLE) { return 0; }), 0) << "another process logs in";
    checkHidden("with the card logged in by another process");
}

// A private data object's value is read again after a logout and a login:
// the logout wiped it (a private key's description, which holds nothing
// secret, stays).
TEST_F(P11Cache, APrivateDataObjectsValueIsNotKeptAfterALogout)
{
    const CK_OBJECT_HANDLE data = NewPrivateData("wiped", "read again");
    const CK_OBJECT_HANDLE key = NewKeyPair(true, "kept-key");
    ASSERT_EQ(Text(data, CKA_VALUE), "read again");
    ASSERT_EQ(Text(key, CKA_LABEL), "kept-key");
    ASSERT_EQ(CostOf([&] { EXPECT_EQ(Text(data, CKA_VALUE), "read again"); }).commands, 0) << "kept while logged in";

    ASSERT_EQ(C_Logout(session), CKR_OK);
    ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
    EXPECT_EQ(CostOf([&] { EXPECT_EQ(Text(key, CKA_LABEL), "kept-key"); }).commands, 0) << "the key's description";
    EXPECT_GT(CostOf([&] { EXPECT_EQ(Text(data, CKA_VALUE), "read again"); }).commands, 0) << "the value";

    // The same when the last session closes (which ends the login).
    ASSERT_EQ(C_CloseSession(session), CKR_OK);
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
    EXPECT_EQ(CostOf([&] { EXPECT_EQ(Text(key, CKA_LABEL), "kept-key"); }).commands, 0);
    EXPECT_GT(CostOf([&] { EXPECT_EQ(Text(data, CKA_VALUE), "read again"); }).commands, 0);
}

TEST_F(P11Cache, ARepeatedSignatureSendsOnlyTheSigningCommand)
{
    struct Case {
        const char* what;
        bool sm2;
        CK_MECHANISM_TYPE mech;
        long transfersMax;  // of the signing command alone
    };
    const Case cases[] = {
        {"SM2", true, gs_blkP11VendorNumbers.sm2Sm3Sign, 3},
        {"RSA-2048", false, CKM_SHA256_RSA_PKCS, 0},
    };
    const Bytes msg = Str("signed twice, the key read once");
    for (const Case& c : cases) {
        const CK_OBJECT_HANDLE key = NewKeyPair(c.sm2, std::string("again-") + c.what);
        // The first use reads the key; the signature's own cost is measured
        // on the second, which reads nothing else.
        const Cost first = CostOf([&] { EXPECT_FALSE(Sign(c.mech, key, msg).empty()) << c.what; });
        const Cost second = CostOf([&] { EXPECT_FALSE(Sign(c.mech, key, msg).empty()) << c.what; });
        const Cost third = CostOf([&] { EXPECT_FALSE(Sign(c.mech, key, msg).empty()) << c.what; });
        EXPECT_LT(second.commands, first.commands) << c.what << ": the key is not read again";
        EXPECT_EQ(third.commands, second.commands) << c.what;
        EXPECT_EQ(third.transfers, second.transfers) << c.what;
        if (c.transfersMax) {
            EXPECT_LE(second.transfers, c.transfersMax) << c.what;
        }
        std::printf("%s: first %ld commands / %ld transfers, again %ld / %ld\n", c.what, first.commands,
                    first.transfers, second.commands, second.transfers);
        // C_SignInit alone reads nothing once the key was used.
        CK_MECHANISM m{c.mech, nullptr, 0};
        EXPECT_EQ(CostOf([&] { ASSERT_EQ(C_SignInit(session, &m, key), CKR_OK); }).commands, 0) << c.what;
        Bytes sig(512);
        CK_ULONG n = sig.size();
        ASSERT_EQ(C_Sign(session, const_cast<u8*>(msg.data()), msg.size(), sig.data(), &n), CKR_OK) << c.what;
    }
}

TEST_F(P11Cache, ChangesByAnotherProcessAreReadOnceAndAnsweredAsTheTokenHoldsThem)
{
    const CK_OBJECT_HANDLE keep = NewData("kept", "old value");
    const CK_OBJECT_HANDLE gone = NewData("gone", "x");
    const CK_OBJECT_HANDLE key = NewKeyPair(true, "shared-key");
    const Bytes msg = Str("signed around another process's changes");
    ASSERT_FALSE(Sign(gs_blkP11VendorNumbers.sm2Sm3Sign, key, msg).empty());
    const Cost signAlone = CostOf([&] { ASSERT_FALSE(Sign(gs_blkP11VendorNumbers.sm2Sm3Sign, key, msg).empty()); });
    ASSERT_EQ(DataLabels(), (std::vector<std::string>{"gone", "kept"}));
    ASSERT_EQ(CostOf([&] { DataLabels(); }).commands, 0) << "served from this process's cache";

    // Another process searches too: its cache is its own, so it reads the
    // objects once (nothing of an object's description is kept in shared
    // memory) and then answers from its cache.  It then creates, changes and
    // destroys objects, and renames the key.
    const std::string label = "kept";
    ASSERT_TRUE(InAnotherProcess([&](CK_SESSION_HANDLE s) {
        if (FindDataIn(s, "").size() != 2) return false;
        const long before = vt.Counter(serial, "commands");
        if (FindDataIn(s, "").size() != 2 || vt.Counter(serial, "commands") != before) return false;
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        const std::string newLabel = "made elsewhere", value = "new value", keyLabel = "renamed-key";
        CK_ATTRIBUTE make[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_LABEL, const_cast<char*>(newLabel.data()), newLabel.size()},
                               {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
        CK_OBJECT_HANDLE made = 0;
        if (C_CreateObject(s, make, 4, &made) != CKR_OK) return false;
        const std::vector<CK_OBJECT_HANDLE> kept = FindDataIn(s, label);
        CK_ATTRIBUTE set{CKA_VALUE, const_cast<char*>(value.data()), value.size()};
        if (kept.size() != 1 || C_SetAttributeValue(s, kept[0], &set, 1) != CKR_OK) return false;
        const std::vector<CK_OBJECT_HANDLE> doomed = FindDataIn(s, "gone");
        if (doomed.size() != 1 || C_DestroyObject(s, doomed[0]) != CKR_OK) return false;
        CK_OBJECT_CLASS privCls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE byClass{CKA_CLASS, &privCls, sizeof privCls};
        CK_OBJECT_HANDLE keys[8];
        CK_ULONG n = 0;
        if (C_FindObjectsInit(s, &byClass, 1) != CKR_OK || C_FindObjects(s, keys, 8, &n) != CKR_OK) return false;
        C_FindObjectsFinal(s);
        CK_ATTRIBUTE rename{CKA_LABEL, const_cast<char*>(keyLabel.data()), keyLabel.size()};
        return n == 1 && C_SetAttributeValue(s, keys[0], &rename, 1) == CKR_OK;
    }));

    std::vector<std::string> labels;
    const Cost reread = CostOf([&] { labels = DataLabels(); });
    EXPECT_EQ(labels, (std::vector<std::string>{"kept", "made elsewhere"})) << "what the token holds";
    EXPECT_GT(reread.commands, 0) << "the change is read";
    EXPECT_EQ(CostOf([&] { EXPECT_EQ(DataLabels(), labels); }).commands, 0) << "once";
    const std::vector<CK_OBJECT_HANDLE> kept = FindData("kept");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(Text(kept[0], CKA_VALUE), "new value");
    (void)keep;
    (void)gone;

    // The key: read once more after the other process changed it.
    EXPECT_EQ(Text(key, CKA_LABEL), "renamed-key");
    const Cost afterChange = CostOf([&] { ASSERT_FALSE(Sign(gs_blkP11VendorNumbers.sm2Sm3Sign, key, msg).empty()); });
    const Cost again = CostOf([&] { ASSERT_FALSE(Sign(gs_blkP11VendorNumbers.sm2Sm3Sign, key, msg).empty()); });
    EXPECT_EQ(again.commands, signAlone.commands) << "the signature alone again";
    EXPECT_LE(afterChange.commands, signAlone.commands + 2) << "the key's description read at most once";
}

// Another process's login is counted as a login, not as a change of the
// objects: this process's next search sends nothing.
TEST_F(P11Cache, AnotherProcessLoggingInLeavesThisProcessesCopyInPlace)
{
    NewData("theirs-login", "x");
    NewKeyPair(true, "theirs-key");
    ASSERT_EQ(Find(Tmpl()).size(), 3u);
    ASSERT_EQ(FindPrivateKeys().size(), 1u);
    const u32 logins = LoginCount();
    const BlkSlotChangeKeyTag key = ChangeKey();

    ASSERT_EQ(StatusInAnotherProcess([&](CK_SESSION_HANDLE s) {
                  // A logout and a login more, and a search of its own.
                  if (C_Logout(s) != CKR_OK) return 1;
                  if (C_Login(s, CKU_USER, Pin(), userPin.size()) != CKR_OK) return 2;
                  return FindPrivateKeys(s).size() == 1 ? 0 : 3;
              }),
              0);
    EXPECT_GT(LoginCount(), logins) << "the other process's logins were counted";
    const BlkSlotChangeKeyTag after = ChangeKey();
    EXPECT_EQ(after.objectChanges, key.objectChanges) << "as logins only";
    EXPECT_EQ(CostOf([&] { EXPECT_EQ(Find(Tmpl()).size(), 3u); }).commands, 0);
    EXPECT_EQ(CostOf([&] { EXPECT_EQ(FindPrivateKeys().size(), 1u); }).commands, 0);
}

// A change another process makes while this one is logged out is seen at
// this process's next search after its login, and read once.
TEST_F(P11Cache, AChangeByAnotherProcessBetweenLoginsIsSeen)
{
    NewData("before", "1");
    ASSERT_EQ(DataLabels(), std::vector<std::string>{"before"});
    ASSERT_EQ(C_Logout(session), CKR_OK);
    ASSERT_TRUE(InAnotherProcess([](CK_SESSION_HANDLE s) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        const std::string label = "between", value = "2";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &yes, 1},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
        CK_OBJECT_HANDLE h = 0;
        return C_CreateObject(s, t, 5, &h) == CKR_OK;
    }));
    EXPECT_EQ(DataLabels(), std::vector<std::string>{"before"}) << "a public session: the private object stays hidden";
    ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
    std::vector<std::string> labels;
    EXPECT_GT(CostOf([&] { labels = DataLabels(); }).commands, 0) << "the change is read";
    EXPECT_EQ(labels, (std::vector<std::string>{"before", "between"}));
    EXPECT_EQ(CostOf([&] { EXPECT_EQ(DataLabels(), labels); }).commands, 0) << "once";
    const std::vector<CK_OBJECT_HANDLE> between = FindData("between");
    ASSERT_EQ(between.size(), 1u);
    EXPECT_EQ(Text(between[0], CKA_VALUE), "2");
}

}  // namespace

// What one key-pair generation sends to the card.  The token's information
// (its serial names the generation's mark) is read once per call: a
// generation that changes the token on the way, as one replacing the pair
// of an existing container does, would otherwise read it from the card
// again to take its mark off.
// A key's new label or id costs the rewrite of its record (the old record
// goes, the new one is made and written) and what its journal needs to
// know the key: the record the client just read is not read again.
TEST_F(P11Cache, AKeysLabelOrIdChangeSendsTheRecordsRewriteAlone)
{
    const CK_OBJECT_HANDLE priv = NewKeyPair(true, "renamed");
    ASSERT_NE(priv, 0u);
    struct Case {
        const char* what;
        CK_ATTRIBUTE_TYPE type;
        const char* value;
    };
    const Case cases[] = {{"label", CKA_LABEL, "renamed again"}, {"id", CKA_ID, "another id"}};
    for (const Case& c : cases) {
        EXPECT_FALSE(Text(priv, c.type).empty()) << c.what;
        CK_ATTRIBUTE set{c.type, const_cast<char*>(c.value), strlen(c.value)};
        const Cost cost = CostOf([&] { EXPECT_EQ(C_SetAttributeValue(session, priv, &set, 1), CKR_OK) << c.what; });
        EXPECT_LE(cost.commands, 3) << c.what;
        std::printf("%s: %ld commands\n", c.what, cost.commands);
        EXPECT_EQ(Text(priv, c.type), c.value) << c.what;
    }
}

TEST_F(P11Cache, AKeyPairGenerationReadsTheTokenInformationOnce)
{
    struct Case {
        const char* what;
        bool sm2;
        const char* label;
        long commandsMax;
    };
    // A new container costs one reading of the application's container list
    // first (one command for a short list): the list must still hold it.
    const Case cases[] = {
        {"SM2, in a new container", true, "gen-sm2", 19},
        {"RSA-2048, in a new container", false, "gen-rsa", 19},
        {"SM2, replacing the pair of an existing container", true, "gen-sm2", 15},
    };
    NewKeyPair(true, "warm");  // the first use reads the token's lists
    for (const Case& c : cases) {
        const Cost cost = CostOf([&] { EXPECT_NE(NewKeyPair(c.sm2, c.label), 0u) << c.what; });
        EXPECT_LE(cost.commands, c.commandsMax) << c.what;
        std::printf("%s: %ld commands / %ld transfers\n", c.what, cost.commands, cost.transfers);
    }
    // What the calls reported is on the token: one pair under each label.
    for (const char* label : {"gen-sm2", "gen-rsa"}) {
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_LABEL, label);
        EXPECT_EQ(Find(t).size(), 1u) << label;
    }
}
