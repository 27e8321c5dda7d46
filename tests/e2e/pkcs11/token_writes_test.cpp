// What a write reports is what the token then holds: public key objects only
// describe a pair a container holds, a public key is not destroyed apart
// from its private key, an update keeps the handle of every process, and a
// new object goes to the application the model names for its record.  Read
// back here, from a forked process and through pkcs11-tool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_hooks.h"
#include "PKCS11/newpkcs11/interface/p11_token.h"
#include "PKCS11/newpkcs11/interface/p11_tokobj.h"
#include "common/QvScopedOverride.h"
#include "crypto/QvAsymKey.h"
#include "slot/SlotClient.h"
#include "tests/support/hex.h"
#include "tests/support/openssl_keys.h"
#include "tests/support/p11_token_session.h"

namespace {

using p11test::Bytes;
using p11test::Tmpl;

class P11TokenWrites : public p11test::TokenSession {
protected:
    void SetUp() override
    {
        TokenSession::SetUp();
        if (HasFatalFailure()) return;
        char name[64] = {};
        u32 len = sizeof name;
        ASSERT_EQ(P11TokenGetAppName(name, &len), 0u);
        ASSERT_EQ(P11TokenOpenApp(static_cast<u32>(slot), name, &app), 0u);
        // A sanitised library needs its runtime loaded into pkcs11-tool.
        preload = vtokentest::SanitizerPreload();
    }

    // pkcs11-tool, logged in, with the library: its exit code, output in *out.
    int Tool(std::vector<std::string> args, std::string* out = nullptr)
    {
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), preload.begin(), preload.end());
        argv.insert(argv.end(), {"/usr/bin/pkcs11-tool", "--module", TOKENP11_LIB_PATH, "--login", "--pin", userPin});
        argv.insert(argv.end(), args.begin(), args.end());
        std::string text;
        const int rc = vtokentest::Run(argv, &text);
        if (out) *out = text;
        return rc;
    }
    // The objects a fresh process lists (pkcs11-tool -O).
    std::string Listed()
    {
        std::string out;
        EXPECT_EQ(Tool({"-O"}, &out), 0) << out;
        return out;
    }

    // A container with a key pair in its signature half, made on the card
    // alone: no stored records, so its public key object is still to write.
    u32 PairOnCard(const char* name, u32 alg, u32 bits, BlkAsymKeyTag* pub)
    {
        u32 cnt = 0;
        EXPECT_EQ(XSlotCntCreate(app, name, &cnt), 0u);
        EXPECT_EQ(XSlotCntGenKey(cnt, 2u, alg, bits, alg == 1 ? 7u : 6u, static_cast<void*>(nullptr)), 0u);
        memset(pub, 0, sizeof *pub);
        EXPECT_EQ(XSlotCntReadPubKey2(cnt, 2u, pub), 0u);
        return cnt;
    }
    bool HasContainer(const char* name)
    {
        u32 cnt = 0;
        return XSlotCntFind(app, name, &cnt) == 0;
    }

    u32 app = 0;
    std::vector<std::string> preload;
};

TEST_F(P11TokenWrites, APublicKeyObjectIsAcceptedOnlyForThePairItsContainerHolds)
{
    BlkAsymKeyTag rsa, sm2;
    PairOnCard("K", 1u, 1024u, &rsa);
    PairOnCard("S", 2u, 256u, &sm2);
    ASSERT_FALSE(HasFatalFailure());
    const Bytes n(rsa.rsa.modulus, rsa.rsa.modulus + rsa.keyLen);
    const Bytes e(rsa.rsa.exponent, rsa.rsa.exponent + rsa.rsa.exponentLen);
    const Bytes x(sm2.sm2.x, sm2.sm2.x + 32), y(sm2.sm2.y, sm2.sm2.y + 32);
    Bytes otherN = n, otherY = y, paddedN = n;
    otherN[n.size() - 1] ^= 2;
    otherY[5] ^= 1;
    paddedN.insert(paddedN.begin(), 0);
    const Bytes three{3};
    const CK_ATTRIBUTE_TYPE sm2X = gs_blkP11VendorNumbers.attrSm2X, sm2Y = gs_blkP11VendorNumbers.attrSm2Y;

    struct Row {
        const char* what;
        const char* label;
        const char* id;
        bool isSm2;
        Bytes first, second;  // modulus and exponent, or X and Y
        CK_RV expect;
    };
    const Row rows[] = {
        {"a label that names no container", "P", "P#1", false, n, e, CKR_TEMPLATE_INCONSISTENT},
        {"the container's empty exchange half", "K", "K#2", false, n, e, CKR_TEMPLATE_INCONSISTENT},
        {"another modulus", "K", "K#1", false, otherN, e, CKR_TEMPLATE_INCONSISTENT},
        {"another exponent", "K", "K#1", false, n, three, CKR_TEMPLATE_INCONSISTENT},
        {"another SM2 point", "S", "S#1", true, x, otherY, CKR_TEMPLATE_INCONSISTENT},
        {"an RSA key where the pair is SM2", "S", "S#1", false, n, e, CKR_TEMPLATE_INCONSISTENT},
        {"the pair's modulus (with a leading zero) and exponent", "K", "K#1", false, paddedN, e, CKR_OK},
        {"the pair's SM2 point", "S", "S#1", true, x, y, CKR_OK},
        {"a second public key of a described pair", "K", "K#1", false, n, e, CKR_FUNCTION_FAILED},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Bool(CKA_TOKEN, true).Text(CKA_LABEL, r.label).Text(CKA_ID, r.id);
        t.Ulong(CKA_KEY_TYPE, r.isSm2 ? gs_blkP11VendorNumbers.keySm2 : CKK_RSA);
        t.Raw(r.isSm2 ? sm2X : CKA_MODULUS, r.first.data(), r.first.size());
        t.Raw(r.isSm2 ? sm2Y : CKA_PUBLIC_EXPONENT, r.second.data(), r.second.size());
        auto v = t.Get();
        const size_t before = Find(Tmpl().Text(CKA_LABEL, r.label)).size();
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(C_CreateObject(session, v.data(), v.size(), &h), r.expect);
        if (r.expect != CKR_OK) {
            EXPECT_EQ(h, 0u);
            EXPECT_EQ(Find(Tmpl().Text(CKA_LABEL, r.label)).size(), before) << "nothing was written";
            EXPECT_FALSE(HasContainer("P")) << "no container was made";
            continue;
        }
        // The handle names the pair's public key: its values read back, a
        // search finds it, and so does another process.
        EXPECT_EQ(Attr(h, r.isSm2 ? sm2X : CKA_MODULUS), r.isSm2 ? x : n);
        EXPECT_EQ(Text(h, CKA_LABEL), r.label);
        EXPECT_EQ(Find(Tmpl().Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Text(CKA_ID, r.id)),
                  std::vector<CK_OBJECT_HANDLE>{h});
        std::string out;
        EXPECT_EQ(Tool({"--list-objects", "--type", "pubkey", "--id", testhex::ToHex(p11test::Str(r.id))}, &out), 0);
        EXPECT_NE(out.find(std::string("label:      ") + r.label), std::string::npos) << out;
    }

    // A copy under another label describes no pair there: refused, and no
    // container is made for it.
    const std::vector<CK_OBJECT_HANDLE> pub = Find(Tmpl().Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Text(CKA_ID, "K#1"));
    ASSERT_EQ(pub.size(), 1u);
    CK_OBJECT_HANDLE copy = 0;
    Tmpl otherT, sameT;
    auto other = otherT.Text(CKA_LABEL, "Q").Text(CKA_ID, "Q#1").Get();
    EXPECT_EQ(C_CopyObject(session, pub[0], other.data(), other.size(), &copy), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(copy, 0u);
    EXPECT_FALSE(HasContainer("Q"));
    EXPECT_TRUE(Find(Tmpl().Text(CKA_LABEL, "Q")).empty());
    auto same = sameT.Text(CKA_LABEL, "K").Text(CKA_ID, "K#1").Get();
    EXPECT_EQ(C_CopyObject(session, pub[0], same.data(), same.size(), &copy), CKR_FUNCTION_FAILED)
        << "the pair's public key is described already";
}

// pkcs11-tool writes a public key object: refused where no container holds
// the pair, and nothing is left behind for a reader to miss.
TEST_F(P11TokenWrites, PkcsToolWritingAPublicKeyOfNoPairIsRefused)
{
    BlkAsymKeyTag rsa;
    const u32 cnt = PairOnCard("W", 1u, 1024u, &rsa);
    ASSERT_FALSE(HasFatalFailure());
    // The card's own public key, as DER, under a label that names no container.
    BlkAsymKeyTag other;
    ASSERT_EQ(XSlotCntReadPubKey2(cnt, 2u, &other), 0u);
    const std::string der = vt.dir + "/pub.der";
    {
        std::vector<std::string> argv = {"/usr/bin/openssl", "rsa", "-pubin", "-inform", "PEM", "-in",
                                         vt.dir + "/pub.pem", "-outform", "DER", "-out", der};
        ASSERT_TRUE(openssltest::RsaPublicPem(other, vt.dir + "/pub.pem"));
        ASSERT_EQ(vtokentest::Run(argv), 0);
    }
    std::string out;
    EXPECT_NE(Tool({"--write-object", der, "--type", "pubkey", "--label", "P", "--id", "502331"}, &out), 0) << out;
    EXPECT_EQ(Tool({"--read-object", "--type", "pubkey", "--id", "502331", "--output-file", vt.dir + "/back"}), 1);
    EXPECT_FALSE(HasContainer("P"));
    // Under the label and id of its own pair it is taken.
    EXPECT_EQ(Tool({"--write-object", der, "--type", "pubkey", "--label", "W", "--id", "572331"}, &out), 0) << out;
    EXPECT_EQ(Tool({"--read-object", "--type", "pubkey", "--id", "572331", "--output-file", vt.dir + "/back"}), 0);
}

TEST_F(P11TokenWrites, APublicKeyGoesOnlyWithItsPrivateKey)
{
    CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    const u8 e[] = {1, 0, 1};
    Tmpl pubT, privT;
    pubT.Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, e, sizeof e);
    pubT.Text(CKA_LABEL, "G").Text(CKA_ID, "G#1");
    privT.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Text(CKA_LABEL, "G").Text(CKA_ID, "G#1");
    auto pv = pubT.Get(), kv = privT.Get();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(C_GenerateKeyPair(session, &mech, pv.data(), pv.size(), kv.data(), kv.size(), &pub, &priv), CKR_OK);
    const Bytes modulus = Attr(pub, CKA_MODULUS);
    ASSERT_EQ(modulus.size(), 128u);

    // The card cannot delete the public key alone: refused, and it is still
    // there, here and for a new process.
    EXPECT_EQ(C_DestroyObject(session, pub), CKR_ACTION_PROHIBITED);
    EXPECT_EQ(Attr(pub, CKA_MODULUS), modulus);
    EXPECT_NE(Listed().find("label:      G"), std::string::npos);
    // The private key takes the pair, and the container with it.
    EXPECT_EQ(C_DestroyObject(session, priv), CKR_OK);
    EXPECT_TRUE(Attr(pub, CKA_MODULUS).empty());
    EXPECT_TRUE(Find(Tmpl().Text(CKA_LABEL, "G")).empty());
    EXPECT_FALSE(HasContainer("G"));
    EXPECT_EQ(Listed().find("label:      G"), std::string::npos);

    // pkcs11-tool deleting the public key first, then the private key: the
    // first is refused, the second leaves nothing of the pair.
    std::string out;
    ASSERT_EQ(Tool({"--keypairgen", "--key-type", "rsa:1024", "--label", "T", "--id", "542331"}, &out), 0) << out;
    EXPECT_NE(Tool({"--delete-object", "--type", "pubkey", "--id", "542331"}, &out), 0) << out;
    EXPECT_NE(Listed().find("label:      T"), std::string::npos) << "the refused public key is still listed";
    EXPECT_EQ(Tool({"--delete-object", "--type", "privkey", "--id", "542331"}, &out), 0) << out;
    EXPECT_EQ(Listed().find("label:      T"), std::string::npos);
    EXPECT_FALSE(HasContainer("T"));
}

// One process changes a data object and a secret key; another process's
// handles to them name the changed objects.
TEST_F(P11TokenWrites, AnUpdateInOneProcessKeepsTheHandlesOfAnother)
{
    const Bytes key(16, 7);
    Tmpl dataT, secretT;
    auto data = dataT
                    .Ulong(CKA_CLASS, CKO_DATA)
                    .Bool(CKA_TOKEN, true)
                    .Bool(CKA_PRIVATE, true)
                    .Text(CKA_LABEL, "before-d")
                    .Text(CKA_VALUE, "data bytes")
                    .Get();
    auto secret = secretT
                      .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                      .Ulong(CKA_KEY_TYPE, CKK_AES)
                      .Bool(CKA_TOKEN, true)
                      .Raw(CKA_VALUE, key.data(), key.size())
                      .Text(CKA_LABEL, "before-k")
                      .Get();
    CK_OBJECT_HANDLE d = 0, k = 0;
    ASSERT_EQ(C_CreateObject(session, data.data(), data.size(), &d), CKR_OK);
    ASSERT_EQ(C_CreateObject(session, secret.data(), secret.size(), &k), CKR_OK);

    // A provider started afresh: finds each object by its label and
    // relabels it.
    const int failedStep = StatusInAnotherProcess([](CK_SESSION_HANDLE s) {
        int step = 13;
        for (const char* which : {"d", "k"}) {
            const std::string before = std::string("before-") + which, after = std::string("after-") + which;
            CK_ATTRIBUTE byLabel{CKA_LABEL, const_cast<char*>(before.data()), before.size()};
            CK_OBJECT_HANDLE h = 0;
            CK_ULONG n = 0;
            if (C_FindObjectsInit(s, &byLabel, 1) != CKR_OK || C_FindObjects(s, &h, 1, &n) != CKR_OK || n != 1 ||
                C_FindObjectsFinal(s) != CKR_OK)
                return step;
            CK_ATTRIBUTE label{CKA_LABEL, const_cast<char*>(after.data()), after.size()};
            if (C_SetAttributeValue(s, h, &label, 1) != CKR_OK) return step + 1;
            step += 2;
        }
        return 0;
    });
    ASSERT_EQ(failedStep, 0) << "the step the child failed";

    EXPECT_EQ(Text(d, CKA_LABEL), "after-d");
    EXPECT_EQ(Attr(d, CKA_VALUE), p11test::Str("data bytes"));
    EXPECT_EQ(Text(k, CKA_LABEL), "after-k");
    EXPECT_EQ(Attr(k, CKA_VALUE), key);
    // The same objects, one each: no copy was left behind.
    EXPECT_EQ(Find(Tmpl().Text(CKA_LABEL, "after-d")), std::vector<CK_OBJECT_HANDLE>{d});
    EXPECT_EQ(Find(Tmpl().Text(CKA_LABEL, "after-k")), std::vector<CK_OBJECT_HANDLE>{k});
    EXPECT_EQ(Find(Tmpl().Ulong(CKA_CLASS, CKO_DATA)).size(), 1u);
    EXPECT_EQ(Find(Tmpl().Ulong(CKA_CLASS, CKO_SECRET_KEY)).size(), 1u);
    // And this process's own update keeps its handle too.
    std::string again = "again-d";
    CK_ATTRIBUTE label{CKA_LABEL, &again[0], again.size()};
    ASSERT_EQ(C_SetAttributeValue(session, d, &label, 1), CKR_OK);
    EXPECT_EQ(Text(d, CKA_LABEL), "again-d");
}

}  // namespace

namespace {

// What the model hook for an object's application was asked, and the name
// it answers ("" for the provider's own).
struct ObjectAppSeen {
    int calls = 0;
    std::string label;  // CKA_LABEL of the record it was given
    std::string answer;
} g_objectApp;

u32 ObjectAppName(const u8* record, u32 length, char* name, u32* nameLength)
{
    ++g_objectApp.calls;
    const u8* label = nullptr;
    u32 labelLen = 0;
    if (P11RecordFind(record, length, CKA_LABEL, &label, &labelLen))
        g_objectApp.label.assign(reinterpret_cast<const char*>(label), labelLen);
    if (g_objectApp.answer.empty()) return P11TokenGetAppName(name, nameLength);
    if (*nameLength <= g_objectApp.answer.size()) return CKR_BUFFER_TOO_SMALL;
    memcpy(name, g_objectApp.answer.c_str(), g_objectApp.answer.size() + 1);
    *nameLength = static_cast<u32>(g_objectApp.answer.size() + 1);
    return 0;
}

}  // namespace

// A token object and a key pair go to the application the model hook names
// for their record (the private template's, for a pair); without the hook,
// to the provider's.  A name the token has no application for makes nothing.
TEST_F(P11TokenWrites, TheRecordsApplicationComesFromTheHookWhenOneIsInstalled)
{
    g_objectApp = ObjectAppSeen();
    ScopedPatch<P11HooksInstall> hooks(P11Hooks(),
                                       [](BlkP11ModelHooksTag& t) { t.pfnGetObjectAppName = &ObjectAppName; });
    auto data = [&](const std::string& label) {
        CK_OBJECT_HANDLE h = 0;
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, label).Text(CKA_VALUE, "v");
        auto v = t.Get();
        return C_CreateObject(session, v.data(), v.size(), &h);
    };
    ASSERT_EQ(data("routed"), CKR_OK);
    EXPECT_EQ(g_objectApp.calls, 1);
    EXPECT_EQ(g_objectApp.label, "routed");
    EXPECT_EQ(Find(std::move(Tmpl().Text(CKA_LABEL, "routed"))).size(), 1u);

    CK_MECHANISM gen{gs_blkP11VendorNumbers.sm2KeyPairGen, nullptr, 0};
    Tmpl pairTemplate;
    pairTemplate.Text(CKA_LABEL, "routedpair").Text(CKA_ID, "routedpair#1").Bool(CKA_TOKEN, true);
    auto pt = pairTemplate.Get(), kt = pairTemplate.Get();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(C_GenerateKeyPair(session, &gen, pt.data(), pt.size(), kt.data(), kt.size(), &pub, &priv), CKR_OK);
    EXPECT_EQ(g_objectApp.calls, 2) << "the pair's application is asked once";
    EXPECT_EQ(g_objectApp.label, "routedpair");

    g_objectApp.answer = "NOSUCHAPPLICATION";
    EXPECT_NE(data("nowhere"), CKR_OK);
    EXPECT_TRUE(Find(std::move(Tmpl().Text(CKA_LABEL, "nowhere"))).empty()) << "nothing made anywhere";
    EXPECT_NE(C_GenerateKeyPair(session, &gen, pt.data(), pt.size(), kt.data(), kt.size(), &pub, &priv), CKR_OK);
    EXPECT_EQ(Find(std::move(Tmpl().Text(CKA_LABEL, "routedpair"))).size(), 2u) << "the first pair only";
    EXPECT_EQ(Listed().find("nowhere"), std::string::npos) << "a fresh process sees nothing of it either";
}
