// The GM card's answers held to their commands' rules, end to end: a card
// that answers one command of a call cut short or refused makes the call fail
// (CKR_DEVICE_ERROR) or answer exactly what the token holds, never CKR_OK
// with a cut or missing result; and the same program's next call, the card
// answering well again, answers what the token holds.  Each row checks in
// the card's trace that its command was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bad_answers.h"

namespace {

using p11test::Tmpl;

struct Fault {
    const char* kind;  // fail-command or cut-command
    const char* arg;   // INS=SW or INS=N, as vtoken takes them
    const char* ins;   // the instruction as the trace writes it
};

class P11GmCardAnswers : public p11test::BadAnswerSession {
protected:
    void Arm(const Fault& f)
    {
        ASSERT_EQ(vt.ArmAimed(serial, f.kind, f.arg), 0) << f.kind << " " << f.arg;
    }
    // The armed command reached the card (and the fault is spent).
    void ExpectSent(const Fault& f)
    {
        EXPECT_GE(vtokentest::TracedCommands(vt.Ctl({"trace", "--serial", serial}), "80", f.ins), 1)
            << "no " << f.ins << " was sent";
    }

    // The library started again: a program that has read nothing of the
    // token; faults armed first meet its first commands.
    void FreshProgram(const std::vector<Fault>& before = {})
    {
        C_Finalize(nullptr);
        initialised = false;
        for (const Fault& f : before) ASSERT_NO_FATAL_FAILURE(Arm(f));
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        initialised = true;
        CK_ULONG n = 0;
        for (int i = 0; i < 100 && n == 0; ++i) {
            CK_SLOT_ID ids[32];
            n = 32;
            if (C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK) n = 0;
            if (n > 0) slot = ids[0];
            else usleep(100000);
        }
        ASSERT_GT(n, 0u) << "the token is not listed";
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    }

    // A search meeting the fault lists every object it looks for or fails
    // (a device error; where the card refused for want of a login and no
    // PIN kept proves it again, the login lost); the next one lists them.
    void ExpectWholeOrFailed(const Fault& f, const Tmpl& t, const std::vector<std::string>& want,
                             CK_RV alsoFails = CKR_DEVICE_ERROR)
    {
        SCOPED_TRACE(std::string(f.kind) + " " + f.arg);
        ASSERT_NO_FATAL_FAILURE(Arm(f));
        const Found first = Search(t);
        ExpectSent(f);
        if (first.rv == CKR_OK)
            EXPECT_EQ(first.labels, want) << "CKR_OK without every object";
        else
            EXPECT_TRUE(first.rv == CKR_DEVICE_ERROR || first.rv == alsoFails) << std::hex << first.rv;
        const Found next = Search(t);
        EXPECT_EQ(next.rv, CKR_OK);
        EXPECT_EQ(next.labels, want) << "the next search misses what the bad answer hid";
    }

    void MakeData(const std::vector<std::string>& labels)
    {
        for (const std::string& label : labels)
            ASSERT_NE(Create(std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, label)
                                           .Fill(CKA_VALUE, 32, 'v'))),
                      0u);
    }
};

// An RSA-1024 signature the card cuts short (80 58) is no signature: the
// call fails, and the next one signs whole.
TEST_F(P11GmCardAnswers, ACutRsaSignatureIsNoSignature)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(p11test::GenerateRsaPair(session, 1024, "R", "R#1", &pub, &priv), CKR_OK);
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    u8 data[] = "signed whole or not at all";
    auto sign = [&](std::vector<u8>* sig) {
        sig->assign(256, 0);
        CK_ULONG n = sig->size();
        CK_RV rv = C_SignInit(session, &m, priv);
        if (rv == CKR_OK) rv = C_Sign(session, data, sizeof data, sig->data(), &n);
        sig->resize(rv == CKR_OK ? n : 0);
        return rv;
    };
    for (const Fault& f : {Fault{"cut-command", "58=0", "58"}, Fault{"cut-command", "58=4", "58"},
                           Fault{"cut-command", "58=20", "58"}, Fault{"cut-command", "58=127", "58"},
                           Fault{"fail-command", "58=6F00", "58"}, Fault{"fail-command", "58=6A82", "58"}}) {
        SCOPED_TRACE(f.arg);
        ASSERT_NO_FATAL_FAILURE(Arm(f));
        std::vector<u8> sig;
        EXPECT_EQ(sign(&sig), CKR_DEVICE_ERROR) << "a signature of " << sig.size() << " bytes";
        ExpectSent(f);
        ASSERT_EQ(sign(&sig), CKR_OK);
        EXPECT_EQ(sig.size(), 128u);
        ASSERT_EQ(C_VerifyInit(session, &m, pub), CKR_OK);
        EXPECT_EQ(C_Verify(session, data, sizeof data, sig.data(), sig.size()), CKR_OK);
    }
}

// The default application's open refused when the program first meets the
// token (the attach goes on without it), and again when the token
// information opens it: the token information is read from the application
// opened, or the call fails; never an uninitialised token's flags for an
// initialised one, since only the card's own "no application" says it is
// not.  The token stays listed throughout.
TEST_F(P11GmCardAnswers, ARefusedApplicationOpenLeavesNoFlagsOut)
{
    const CK_FLAGS initialised = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    for (const Fault& f : {Fault{"fail-command", "26=6F00", "26"}, Fault{"fail-command", "26=6581", "26"},
                           Fault{"cut-command", "26=4", "26"}, Fault{"cut-command", "26=0", "26"}}) {
        for (const bool again : {false, true}) {
            SCOPED_TRACE(std::string(f.kind) + " " + f.arg + (again ? ", and to the token information's open" : ""));
            std::vector<Fault> faults = {f};
            if (again) faults.push_back(f);
            ASSERT_NO_FATAL_FAILURE(FreshProgram(faults));
            ExpectSent(f);
            CK_TOKEN_INFO info{};
            const CK_RV first = C_GetTokenInfo(slot, &info);
            // The token information opened the application itself (the
            // attach's open failed), and met the second fault there.
            EXPECT_EQ(vtokentest::TracedCommands(vt.Ctl({"trace", "--serial", serial}), "80", f.ins), 1)
                << "the token information did not open the application";
            if (again)
                EXPECT_EQ(first, CKR_DEVICE_ERROR) << "flags " << std::hex << info.flags;
            else if (first == CKR_OK)
                EXPECT_EQ(info.flags & initialised, initialised) << std::hex << info.flags;
            else
                EXPECT_EQ(first, CKR_DEVICE_ERROR);
            for (int i = 0; i < 2; ++i) {
                ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
                EXPECT_EQ(info.flags & initialised, initialised) << std::hex << info.flags;
            }
            CK_SLOT_ID ids[32];
            CK_ULONG n = 32;
            ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
            EXPECT_EQ(n, 1u) << "the token is listed";
        }
    }
}

// The card refuses a file's description with 6982 while the user is logged
// in: a refusal like any other, not a private file the public listing may
// pass over.  The search lists the public objects or fails, and the next
// one, by label too, lists them.
TEST_F(P11GmCardAnswers, ARefusedDescriptionWhileLoggedInHidesNoObject)
{
    ASSERT_NO_FATAL_FAILURE(MakeData({"D1", "D2"}));
    for (bool byLabel : {false, true}) {
        SCOPED_TRACE(byLabel ? "by label" : "all data objects");
        ASSERT_NO_FATAL_FAILURE(FreshProgram());
        ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_DATA);
        if (byLabel) t.Text(CKA_LABEL, "D1");
        ExpectWholeOrFailed({"fail-command", "36=6982", "36"}, t,
                            byLabel ? std::vector<std::string>{"D1"} : std::vector<std::string>{"D1", "D2"},
                            CKR_USER_NOT_LOGGED_IN);
    }
}

// The file list (80 34) and the container list (80 46) cut inside a name,
// or before the zero byte that ends the list: a search fails or lists all,
// and the next one lists all.
TEST_F(P11GmCardAnswers, AListCutInsideANameIsNoList)
{
    ASSERT_NO_FATAL_FAILURE(MakeData({"L1", "L2"}));
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(p11test::GenerateSm2Pair(session, "K", "", &pub, &priv), CKR_OK);
    const std::vector<Fault> rows = {
        {"cut-command", "34=4", "34"},  {"cut-command", "34=20", "34"}, {"cut-command", "34=35", "34"},
        {"cut-command", "46=4", "46"},  {"cut-command", "46=20", "46"}, {"cut-command", "46=36", "46"},
        {"fail-command", "34=6A88", "34"}, {"fail-command", "46=6A82", "46"},
    };
    for (const Fault& f : rows) {
        ASSERT_NO_FATAL_FAILURE(FreshProgram());
        ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
        const bool files = std::string(f.ins) == "34";
        Tmpl t;
        t.Ulong(CKA_CLASS, files ? CKO_DATA : CKO_PUBLIC_KEY);
        ExpectWholeOrFailed(f, t, files ? std::vector<std::string>{"L1", "L2"} : std::vector<std::string>{"K"});
    }
}

// A card that does not know the object-information command (80 33 tag
// E6), whichever way it says so, keeps no records: the keys read what their
// container gives them, and a search lists them.  A refusal says nothing of
// the records: the search fails, and the next lists the key under the label
// its records keep.
TEST_F(P11GmCardAnswers, ACardWithoutObjectItemsListsItsKeysAndARefusalFails)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(p11test::GenerateSm2Pair(session, "Kr", "krid", &pub, &priv), CKR_OK);
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY);
    for (const char* unknown : {"33.E6=6D00", "33.E6=6E00", "33.E6=6A81", "33.E6=6A86"}) {
        SCOPED_TRACE(unknown);
        ASSERT_NO_FATAL_FAILURE(FreshProgram());
        const Fault f{"fail-command", unknown, "33"};
        ASSERT_NO_FATAL_FAILURE(Arm(f));
        const Found found = Search(t);
        ExpectSent(f);
        EXPECT_EQ(found.rv, CKR_OK);
        EXPECT_EQ(found.labels.size(), 1u) << "the key, read without records";
    }
    ASSERT_NO_FATAL_FAILURE(FreshProgram());
    ExpectWholeOrFailed({"fail-command", "33.E6=6F00", "33"}, t, {"Kr"});
}

// The login's challenge (80 50) answered short: the device's fault, in
// PKCS#11's words, and the next login passes.
TEST_F(P11GmCardAnswers, AShortChallengeFailsTheLoginAsTheDevicesFault)
{
    for (const Fault& f : {Fault{"cut-command", "50=0", "50"}, Fault{"cut-command", "50=7", "50"},
                           Fault{"fail-command", "50=6A88", "50"}}) {
        SCOPED_TRACE(std::string(f.kind) + " " + f.arg);
        ASSERT_NO_FATAL_FAILURE(FreshProgram());
        ASSERT_NO_FATAL_FAILURE(Arm(f));
        EXPECT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_DEVICE_ERROR);
        ExpectSent(f);
        EXPECT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
    }
}

}  // namespace
