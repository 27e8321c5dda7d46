// A search that meets one bad answer of the card, against a private vtoken.
// The card refuses, cuts short or garbles exactly one read about one object: the
// first the search makes of it, in a program that has read nothing of the
// token yet.  The search then lists every object or fails
// (CKR_DEVICE_ERROR); it never answers CKR_OK without one.  The same
// session's next search, the card answering well again, lists them all:
// nothing of the bad answer was kept as the object's absence.  Only the
// card's "no such file" makes an object absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_hooks.h"
#include "common/QvScopedOverride.h"
#include "tests/support/openssl_peer.h"
#include "bad_answers.h"

namespace {

using p11test::Fault;
using p11test::Tmpl;

class P11OneBadAnswer : public p11test::BadAnswerSession {
protected:
    // A fault, where a search by label looks for one object and any other
    // search for all of them.
    struct Row {
        const char* what;
        Fault fault;
        bool byLabel;
    };

    // For each row, a fresh program's search (the template, with the
    // label where the row says) meeting the fault, then the same session's
    // next search: the first lists what it looks for or fails, the next
    // lists it.
    void ExpectWholeOrFailed(const std::vector<Row>& rows, const Tmpl& base, const std::string& label,
                             const std::vector<std::string>& all)
    {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + " (" + r.fault.kind + " " + r.fault.arg + ")");
            Tmpl t = base;
            if (r.byLabel) t.Text(CKA_LABEL, label);
            const std::vector<std::string> want = r.byLabel ? std::vector<std::string>{label} : all;
            ASSERT_NO_FATAL_FAILURE(FreshProgram());
            ASSERT_NO_FATAL_FAILURE(Arm(r.fault));
            const Found first = Search(t);
            if (first.rv == CKR_OK)
                EXPECT_EQ(first.labels, want) << "CKR_OK without every object";
            else
                EXPECT_EQ(first.rv, CKR_DEVICE_ERROR);
            const Found next = Search(t);
            EXPECT_EQ(next.rv, CKR_OK);
            EXPECT_EQ(next.labels, want) << "the next search misses what the bad answer hid";
        }
    }
};

// ---- data objects: each one a file of the application ----------------------------------------

class P11OneBadAnswerData : public P11OneBadAnswer {
protected:
    void SetUp() override
    {
        P11OneBadAnswer::SetUp();
        if (HasFatalFailure()) return;
        // G1 first: the card lists its files as they were made, and a
        // search reads G1's file information, then its record, before G2's.
        for (const char* label : {"G1", "G2"})
            ASSERT_NE(Create(std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, label)
                                           .Fill(CKA_VALUE, 64, 'v'))),
                      0u);
    }
};

TEST_F(P11OneBadAnswerData, ASearchListsEveryObjectOrFails)
{
    ExpectWholeOrFailed({{"G1's file information refused", {"fail-command", "36=6F00"}, false},
                         {"G1's file information refused", {"fail-command", "36=6581"}, false},
                         {"G1's file information refused", {"fail-command", "36=6A80"}, false},
                         {"G1's file information refused", {"fail-command", "36=6700"}, false},
                         {"G1's file information refused", {"fail-command", "36=6B00"}, false},
                         {"G1's file information cut short", {"cut-command", "36=4"}, false},
                         {"G1's file information refused, a search by its label", {"fail-command", "36=6F00"}, true},
                         {"G1's record cut short", {"cut-command", "38=0"}, false},
                         {"G1's record cut short", {"cut-command", "38=4"}, false},
                         {"G1's record cut short", {"cut-command", "38=20"}, false},
                         {"G1's record cut short, a search by its label", {"cut-command", "38=4"}, true},
                         {"G1's record refused", {"fail-command", "38=6F00"}, false},
                         {"G1's record refused", {"fail-command", "38=6581"}, false},
                         {"G1's record refused", {"fail-command", "38=6A80"}, false},
                         {"G1's record refused", {"fail-command", "38=6700"}, false},
                         {"G1's record refused", {"fail-command", "38=6B00"}, false}},
                        std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA)), "G1", {"G1", "G2"});
}

// The card's own "no such file" about G1 is taken: G1 is not listed, and the
// search answers the rest.
TEST_F(P11OneBadAnswerData, TheCardsNoSuchFileLeavesTheObjectOut)
{
    for (const Fault& f : {Fault{"fail-command", "36=6A82"}, Fault{"fail-command", "38=6A82"}}) {
        SCOPED_TRACE(f.arg);
        ASSERT_NO_FATAL_FAILURE(FreshProgram());
        ASSERT_NO_FATAL_FAILURE(Arm(f));
        const Found first = Search(std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA)));
        EXPECT_EQ(first.rv, CKR_OK);
        EXPECT_EQ(first.labels, std::vector<std::string>{"G2"});
    }
}

// ---- a container's objects: its key's record, a certificate in files beside it ---------------

// A product's hook that puts certificates into the files beside their
// container (key specification 0); the default hook never names it.
u32 CertFilesHook(u32 slot, u32 app, CK_OBJECT_CLASS cls, const u8* rec, u32 len, u32* cnt, u32* spec)
{
    const u32 rc = P11HookGetObjectContainer(slot, app, cls, rec, len, cnt, spec);
    if (rc == 0 && cls == CKO_CERTIFICATE) *spec = 0;
    return rc;
}

class P11OneBadAnswerContainer : public P11OneBadAnswer {
protected:
    // An SM2 pair whose label ("Kl") only its records keep (an id of the
    // client's own puts it in a container of a name of the token's, under
    // which the key reads without them), then a certificate ("Kc") in the
    // files beside its container (which its label names).  A search reads
    // the containers' record lengths and looks for the certificate files
    // (the pair's container, named by a UUID, has none), then reads the
    // public key's record.
    void SetUp() override
    {
        P11OneBadAnswer::SetUp();
        if (HasFatalFailure()) return;
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(p11test::GenerateSm2Pair(session, "Kl", "kid", &pub, &priv), CKR_OK);
        ASSERT_EQ(openssltest::Openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", vt.dir + "/c.key",
                                        "-outform", "DER", "-out", vt.dir + "/c.der", "-days", "2", "-subj", "/CN=Kc"}),
                  0);
        const p11test::Bytes der = openssltest::ReadFile(vt.dir + "/c.der");
        ScopedPatch<P11HooksInstall> hooks(P11Hooks(),
                                           [](BlkP11ModelHooksTag& h) { h.pfnGetObjectContainer = CertFilesHook; });
        ASSERT_NE(Create(std::move(Tmpl()
                                       .Ulong(CKA_CLASS, CKO_CERTIFICATE)
                                       .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                                       .Bool(CKA_TOKEN, true)
                                       .Text(CKA_LABEL, "Kc")
                                       .Text(CKA_ID, "Kc#1")
                                       .Text(CKA_SUBJECT, "s")
                                       .Data(CKA_VALUE, der))),
                  0u);
    }
};

TEST_F(P11OneBadAnswerContainer, ASearchListsEveryObjectOrFails)
{
    ExpectWholeOrFailed({{"the container's record lengths refused", {"fail-command", "33.E6=6F00"}, true},
                         {"the container's record lengths refused", {"fail-command", "33.E6=6581"}, false},
                         {"the public key's record cut short", {"cut-command", "33.E7=4"}, true},
                         {"the public key's record cut short", {"cut-command", "33.E7=20"}, true},
                         {"the look for the certificate file answered short", {"cut-command", "36=4"}, false},
                         {"the look for the certificate file refused", {"fail-command", "36=6F00"}, false},
                         {"the container list cut inside its first name", {"cut-command", "46=4"}, false},
                         {"the container list cut inside a name", {"cut-command", "46=20"}, false},
                         {"the container list cut inside a name, a search by label", {"cut-command", "46=20"}, true},
                         {"the first container's open refused", {"fail-command", "42=6F00"}, false},
                         {"the second container's open refused", {"fail-command", "42=6F00@1"}, true},
                         {"the second container's information refused", {"fail-command", "4A=6F00@1"}, false},
                         {"the first container's information cut short", {"cut-command", "4A=4"}, true},
                         {"the public key refused", {"fail-command", "88=6F00"}, false},
                         {"the public key cut short", {"cut-command", "88=4"}, true}},
                        Tmpl(), "Kl", {"Kc", "Kl"});
}

// The container list (80 46) garbled inside a name, its shape whole: one
// bit of one name flipped, so that the list names a container the card
// does not hold and its open fails.  The search fails; the list it read is
// not kept, so the next search reads it again and lists every object.
TEST_F(P11OneBadAnswerContainer, AListNamingAContainerThatDoesNotOpenIsReadAgain)
{
    // The list: the pair's container (a UUID, 36 characters), 00, "Kc", 00,
    // and the closing 00.
    struct Garble {
        const char* what;
        const char* at;  // the answer's byte whose lowest bit flips
    };
    const Garble garbles[] = {{"the first name's first byte", "0"},
                              {"inside the first name", "20"},
                              {"the second name's first byte", "37"},
                              {"the second name's last byte", "38"}};
    for (const Garble& g : garbles) {
        for (const bool byLabel : {false, true}) {
            SCOPED_TRACE(std::string(g.what) + (byLabel ? ", a search by label" : ""));
            ASSERT_NO_FATAL_FAILURE(FreshProgram());
            vt.Ctl({"trace", "--serial", serial});
            // The next answer of the card: the search's first command is
            // the container list's.
            ASSERT_NO_FATAL_FAILURE(Arm({"tamper", g.at}));
            Tmpl t;
            if (byLabel) t.Text(CKA_LABEL, "Kl");
            const std::vector<std::string> want = byLabel ? std::vector<std::string>{"Kl"}
                                                          : std::vector<std::string>{"Kc", "Kl"};
            const Found first = Search(t);
            const std::string trace = vt.Ctl({"trace", "--serial", serial});
            ASSERT_EQ(trace.rfind("plain 80 46 ", 0), 0u) << "the garbled answer was not the list's:\n" << trace;
            EXPECT_EQ(first.rv, CKR_DEVICE_ERROR) << "a list naming a container the card does not hold";
            const Found next = Search(t);
            EXPECT_EQ(vtokentest::TracedCommands(vt.Ctl({"trace", "--serial", serial}), "80", "46"), 1)
                << "the next search did not read the list again";
            EXPECT_EQ(next.rv, CKR_OK);
            EXPECT_EQ(next.labels, want) << "the next search used the garbled list";
        }
    }
}

// ---- a destroy that meets one bad answer ------------------------------------------------------

// The last object of a container goes with the container, but only once
// the card said that no certificate file stands beside it: where the card
// refuses that look, the destroy answers the failure and the object stays,
// for the next destroy.
TEST_F(P11OneBadAnswer, ADestroyWhoseFileLookIsRefusedLeavesTheObject)
{
    ASSERT_EQ(openssltest::Openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", vt.dir + "/d.key",
                                    "-outform", "DER", "-out", vt.dir + "/d.der", "-days", "2", "-subj", "/CN=Dc"}),
              0);
    const Tmpl cert = std::move(Tmpl()
                                    .Ulong(CKA_CLASS, CKO_CERTIFICATE)
                                    .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                                    .Bool(CKA_TOKEN, true)
                                    .Text(CKA_LABEL, "Dc")
                                    .Text(CKA_ID, "Dc#1")
                                    .Text(CKA_SUBJECT, "s")
                                    .Data(CKA_VALUE, openssltest::ReadFile(vt.dir + "/d.der")));
    const CK_OBJECT_HANDLE h = Create(cert);
    ASSERT_NE(h, 0u);
    ASSERT_NO_FATAL_FAILURE(Arm({"fail-command", "36=6F00"}));
    EXPECT_EQ(C_DestroyObject(session, h), CKR_DEVICE_ERROR);
    EXPECT_EQ(Search(std::move(Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE))).labels, std::vector<std::string>{"Dc"});
    EXPECT_EQ(C_DestroyObject(session, h), CKR_OK);
    EXPECT_TRUE(Search(std::move(Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE))).labels.empty());
}

}  // namespace
