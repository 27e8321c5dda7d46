// A token holding more key pairs than a listing of stored objects first
// makes room for (512): the RSA-1024 pairs make_pairs generated once
// through PKCS#11 for the test run (label and CKA_ID "key-<n>"), on a
// vtoken of each case's own over a copy of that token's state.  A search
// lists every object, however many; on an unchanged token a search with a
// template not used before sends nothing to the card, before a login and
// after one.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_types.h"
#include "tests/support/p11_token_session.h"

namespace {

using p11test::Tmpl;

constexpr int kPairs = MANY_PAIRS;

std::string Label(int i) { return "key-" + std::to_string(i); }

class P11ManyPairs : public p11test::TokenSession {
protected:
    P11ManyPairs() { loginAtSetUp = false; }

    std::string InsertToken() override
    {
        std::string made;
        std::ifstream(std::string(MANY_PAIRS_DIR) + "/serial") >> made;
        if (made.empty()) {
            ADD_FAILURE() << "no token made in " << MANY_PAIRS_DIR << " (the fixture P11ManyPairs.Make)";
            return "";
        }
        std::ifstream in(std::string(MANY_PAIRS_DIR) + "/" + made + ".state", std::ios::binary);
        std::ofstream out(vt.state + "/" + made + ".state", std::ios::binary);
        out << in.rdbuf();
        out.close();
        if (!in.good() || !out.good()) {
            ADD_FAILURE() << "cannot copy the state of token " << made;
            return "";
        }
        return vt.Insert("hid", made);
    }

    void Login() { ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK); }

    long Commands() { return vt.Counter(serial, "commands"); }

    // Readings of the card's container list (one enumerate command each,
    // however many pieces its answer comes in) since the last call.
    int ContainerListReads() { return vtokentest::TracedCommands(vt.Ctl({"trace", "--serial", serial}), "80", "46"); }

    // What a search with the template found, by class and label; the search's
    // own result codes are checked.
    std::map<CK_OBJECT_CLASS, std::multiset<std::string>> Search(Tmpl t)
    {
        auto v = t.Get();
        std::map<CK_OBJECT_CLASS, std::multiset<std::string>> found;
        EXPECT_EQ(C_FindObjectsInit(session, v.data(), v.size()), CKR_OK);
        CK_OBJECT_HANDLE hs[100];
        CK_ULONG n = 0;
        CK_RV rv;
        while ((rv = C_FindObjects(session, hs, 100, &n)) == CKR_OK && n > 0)
            for (CK_ULONG i = 0; i < n; ++i) found[Ulong(hs[i], CKA_CLASS)].insert(Text(hs[i], CKA_LABEL));
        EXPECT_EQ(rv, CKR_OK);
        EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
        return found;
    }

    static std::multiset<std::string> AllLabels()
    {
        std::multiset<std::string> all;
        for (int i = 0; i < kPairs; ++i) all.insert(Label(i));
        return all;
    }
};

TEST_F(P11ManyPairs, AnEmptyTemplateListsEveryObject)
{
    auto found = Search(Tmpl());
    EXPECT_EQ(found.size(), 1u) << "a public session sees the public keys alone";
    EXPECT_EQ(found[CKO_PUBLIC_KEY], AllLabels());

    Login();
    found = Search(Tmpl());
    EXPECT_EQ(found.size(), 2u) << "public and private keys, nothing else";
    EXPECT_EQ(found[CKO_PUBLIC_KEY], AllLabels());
    EXPECT_EQ(found[CKO_PRIVATE_KEY], AllLabels());
}

// A first search, then searches with templates not used before: what the
// first read serves them all, however they ask (by class, by id, by label,
// for no object at all), before a login and after one; nor does the
// first search after the login read the container list again.
TEST_F(P11ManyPairs, ATemplateNotUsedBeforeSendsNoCardCommand)
{
    struct Case {
        const char* what;
        Tmpl t;
        size_t privateKeys, publicKeys;  // privateKeys: logged in
    };
    std::vector<Case> cases;
    cases.push_back({"private keys", Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY), kPairs, 0});
    cases.push_back({"public keys", Tmpl().Ulong(CKA_CLASS, CKO_PUBLIC_KEY), 0, kPairs});
    cases.push_back({"certificates", Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE), 0, 0});
    cases.push_back({"data objects", Tmpl().Ulong(CKA_CLASS, CKO_DATA), 0, 0});
    cases.push_back({"secret keys", Tmpl().Ulong(CKA_CLASS, CKO_SECRET_KEY), 0, 0});
    cases.push_back({"by id", Tmpl().Text(CKA_ID, Label(kPairs - 7)), 1, 1});
    cases.push_back({"a private key by label", Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_LABEL, Label(513)), 1, 0});
    cases.push_back({"RSA keys", Tmpl().Ulong(CKA_KEY_TYPE, CKK_RSA), kPairs, kPairs});

    ASSERT_EQ(Search(Tmpl())[CKO_PUBLIC_KEY].size(), static_cast<size_t>(kPairs)) << "the first search";
    ContainerListReads();
    for (bool user : {false, true}) {
        if (user) {
            Login();
            ASSERT_EQ(Search(Tmpl())[CKO_PRIVATE_KEY].size(), static_cast<size_t>(kPairs)) << "the first after the login";
        }
        for (Case& c : cases) {
            const long before = Commands();
            auto found = Search(c.t);
            EXPECT_EQ(Commands() - before, 0) << c.what << (user ? ", logged in" : "");
            EXPECT_EQ(found[CKO_PRIVATE_KEY].size(), user ? c.privateKeys : 0) << c.what;
            EXPECT_EQ(found[CKO_PUBLIC_KEY].size(), c.publicKeys) << c.what;
        }
        EXPECT_EQ(ContainerListReads(), 0) << (user ? "logged in" : "before the login");
    }
}

}  // namespace
