// What a repeated search and a repeated signature cost on the card, counted
// by a private vtoken, and that what a process keeps of the token follows
// every change another process makes: a second process creates, changes
// and destroys objects between two searches and two signatures of the
// first, and the first then reads once and answers what the token holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_types.h"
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
        return {vt.Counter(serial, "commands"), vt.Counter(serial, "usb_transfers")};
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
    std::vector<CK_OBJECT_HANDLE> out;
    if (C_FindObjectsInit(s, t.data(), t.size()) != CKR_OK) return out;
    CK_OBJECT_HANDLE hs[64];
    CK_ULONG n = 0;
    while (C_FindObjects(s, hs, 64, &n) == CKR_OK && n > 0) out.insert(out.end(), hs, hs + n);
    C_FindObjectsFinal(s);
    return out;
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
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Text(CKA_LABEL, "secret");
    t.Text(CKA_VALUE, "only the user");
    auto v = t.Get();
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(C_CreateObject(session, v.data(), v.size(), &h), CKR_OK);
    ASSERT_EQ(FindData("secret").size(), 1u);
    ASSERT_EQ(FindData("secret").size(), 1u) << "from the cache";

    ASSERT_EQ(C_Logout(session), CKR_OK);
    EXPECT_TRUE(FindData("secret").empty()) << "a public session finds no private object";
    EXPECT_TRUE(Attr(h, CKA_VALUE).empty()) << "nor reads it";
    ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
    EXPECT_EQ(FindData("secret").size(), 1u);
    EXPECT_EQ(Text(h, CKA_VALUE), "only the user");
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

}  // namespace

// What one key-pair generation sends to the card.  The token's information
// (its serial names the generation's mark) is read once per call: a
// generation that changes the token on the way, as one replacing the pair
// of an existing container does, would otherwise read it from the card
// again to take its mark off.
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
