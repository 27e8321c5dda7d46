// A login the card forgot (another host's program closed the application),
// proved again from the kept PIN when the card refuses a command for want of
// it: a read as a signature, the proof made once and the command sent once
// more; where that proof fails on its way, the signature's answer and the
// session's login agree.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/openssl_peer.h"
#include "tests/support/product_pins.h"
#include "bad_answers.h"

namespace {

using p11test::Bytes;

class KeptPinProof : public p11test::TokenSession {
protected:
    void SetUp() override
    {
        TokenSession::SetUp();
        if (HasFatalFailure()) return;
        CK_OBJECT_HANDLE pubKey = 0;
        ASSERT_EQ(p11test::GenerateSm2Pair(session, "R", "R#1", &pubKey, &key), CKR_OK);
    }

    CK_RV SignOnce()
    {
        CK_RV rv = CKR_OK;
        Sign(gs_blkP11VendorNumbers.sm2Sign, key, Bytes(32, 0x5A), &rv);
        return rv;
    }

    CK_OBJECT_HANDLE key = 0;
};

// The card refuses its count of tries (80 14), which the proof reads before
// it presents the PIN: the proof failed on its way and ends nothing.  The
// signature answers the device's error, not "not logged in" beside a login
// the session still shows and a C_Login refused as made already; the next
// signature proves the login and signs.  No PIN was presented meanwhile.
TEST_F(KeptPinProof, ACountOfTriesTheCardRefusesIsADeviceErrorAndTheLoginStays)
{
    for (const char* refusal : {"14=6A80", "14=6F00", "14=6982"}) {
        SCOPED_TRACE(std::string("80 ") + refusal);
        ASSERT_EQ(vt.Ctl({"fault", "--serial", serial, "logout"}), "");
        ASSERT_EQ(vt.Ctl({"fault", "--serial", serial, "fail-command", refusal}), "");
        vt.Ctl({"trace", "--serial", serial});
        EXPECT_EQ(SignOnce(), CKR_DEVICE_ERROR);
        EXPECT_EQ(vtokentest::TracedCommands(vt.Ctl({"trace", "--serial", serial}), "80", "18"), 0)
            << "a PIN was presented";
        CK_SESSION_INFO info;
        ASSERT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
        EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
        EXPECT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_USER_ALREADY_LOGGED_IN);
        EXPECT_EQ(SignOnce(), CKR_OK) << "the login proved again at the next signature";
    }
}

// The token holds an SM2 pair, a certificate in a container of its own,
// a public and a private data object and a secret key.  A program that
// logged in, and has read nothing of the token yet, searches each class
// while the card refuses one of the reads the search makes for want of a
// login: the kept PIN proves the login again (one verification, 80 18),
// the read goes once more, and the search lists everything of the class,
// its session still the user's.
class LoggedInReads : public p11test::BadAnswerSession {
protected:
    void SetUp() override
    {
        BadAnswerSession::SetUp();
        if (HasFatalFailure()) return;
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(p11test::GenerateSm2Pair(session, "K", "K#1", &pub, &priv), CKR_OK);
        const std::string der = vt.dir + "/c.der";
        ASSERT_EQ(openssltest::Openssl({"req", "-x509", "-nodes", "-outform", "DER", "-out", der, "-days", "2", "-subj",
                                        "/CN=c", "-newkey", "rsa:1024", "-keyout", vt.dir + "/c.pem"}),
                  0);
        p11test::Tmpl cert;
        cert.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
        cert.Text(CKA_LABEL, "C").Text(CKA_ID, "C#1").Text(CKA_SUBJECT, "s");
        cert.Data(CKA_VALUE, openssltest::ReadFile(der));
        ASSERT_NE(Create(std::move(cert)), 0u);
        for (bool priv : {false, true})
            ASSERT_NE(Create(std::move(p11test::Tmpl().Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true)
                                           .Bool(CKA_PRIVATE, priv).Text(CKA_LABEL, priv ? "P" : "D")
                                           .Fill(CKA_VALUE, 16, 'v'))),
                      0u);
        ASSERT_NE(Create(std::move(p11test::Tmpl().Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES)
                                       .Bool(CKA_TOKEN, true).Text(CKA_LABEL, "S").Fill(CKA_VALUE, 16, 'k'))),
                  0u);
    }

    std::string Trace() { return vt.Ctl({"trace", "--serial", serial}); }
};

// A read of the card: its instruction and, for 80 33, its tag.
struct Read {
    const char* ins;
    const char* tag;
    // The one refusal aimed at it, as vtoken's fail-command takes it.
    std::string Refused() const { return std::string(ins) + (*tag ? "." : "") + tag + "=6982"; }
};

TEST_F(LoggedInReads, ARefusedReadProvesTheLoginOnceAndTheSearchListsAll)
{
    struct Want {
        CK_OBJECT_CLASS cls;
        std::vector<std::string> labels;
    };
    const Want cert{CKO_CERTIFICATE, {"C"}}, pub{CKO_PUBLIC_KEY, {"K"}}, priv{CKO_PRIVATE_KEY, {"K"}},
        data{CKO_DATA, {"D", "P"}}, secret{CKO_SECRET_KEY, {"S"}};
    struct Row {
        Read read;
        std::vector<Want> searches;
    };
    // A search of the container classes opens each container and reads its
    // information, its object items' lengths, its public keys and its
    // certificates, then the keys' records; one of the stored classes reads
    // the files' descriptions and contents.
    const Row rows[] = {
        {{"42", ""}, {cert, pub, priv}}, {{"4A", ""}, {cert, pub, priv}}, {{"33", "E6"}, {cert, pub, priv}},
        {{"88", ""}, {cert, pub, priv}}, {{"4E", ""}, {cert, pub, priv}}, {{"33", "E7"}, {cert, pub, priv}},
        {{"36", ""}, {data, secret}},    {{"38", ""}, {data, secret}},
    };
    for (const Row& r : rows)
        for (const Want& w : r.searches) {
            SCOPED_TRACE("80 " + r.read.Refused() + ", class " + std::to_string(w.cls));
            ASSERT_NO_FATAL_FAILURE(FreshProgram(true));
            Trace();
            ASSERT_NO_FATAL_FAILURE(Arm({"fail-command", r.read.Refused().c_str()}));
            const Found found = Search(std::move(p11test::Tmpl().Ulong(CKA_CLASS, w.cls)));
            const std::string sent = Trace();
            EXPECT_EQ(found.rv, CKR_OK) << sent;
            EXPECT_EQ(found.labels, w.labels);
            EXPECT_GE(vtokentest::TracedCommands(sent, "80", r.read.ins, r.read.tag), 2)
                << "the refused read, and again:\n" << sent;
            EXPECT_EQ(vtokentest::TracedCommands(sent, "80", "18"), 1) << "the login proved once:\n" << sent;
            CK_SESSION_INFO info;
            ASSERT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
            EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
            vt.Ctl({"fault", "--serial", serial, "fail-command", "none"});
        }
}

// The same refusals in a program whose kept PIN may not go: a wrong PIN
// presented elsewhere (another program's C_Login) lowered the card's count
// of tries since.  The PIN is dropped unsent and the login is over: the
// search answers CKR_USER_NOT_LOGGED_IN, never a shorter list, the session
// turns public, and a login with the PIN is taken and lists everything.
TEST_F(LoggedInReads, WithoutAPinThatMayGoARefusedReadEndsTheLogin)
{
    for (const Read& read : {Read{"42", ""}, Read{"4A", ""}, Read{"33", "E6"}, Read{"88", ""}, Read{"4E", ""}}) {
        SCOPED_TRACE("80 " + read.Refused());
        ASSERT_NO_FATAL_FAILURE(FreshProgram(true));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CK_SESSION_HANDLE s = 0;
            CK_UTF8CHAR wrong[] = "00000000";
            const bool refused = C_Initialize(nullptr) == CKR_OK &&
                                 C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) == CKR_OK &&
                                 C_Login(s, CKU_USER, wrong, sizeof wrong - 1) == CKR_PIN_INCORRECT;
            C_Finalize(nullptr);
            _exit(refused ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the wrong PIN was not refused";
        Trace();
        ASSERT_NO_FATAL_FAILURE(Arm({"fail-command", read.Refused().c_str()}));
        const Found found = Search(std::move(p11test::Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY)));
        const std::string sent = Trace();
        EXPECT_EQ(found.rv, CKR_USER_NOT_LOGGED_IN) << found.labels.size() << " listed:\n" << sent;
        EXPECT_EQ(vtokentest::TracedCommands(sent, "80", "18"), 0) << "a PIN was presented:\n" << sent;
        CK_SESSION_INFO info;
        ASSERT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
        EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
        vt.Ctl({"fault", "--serial", serial, "fail-command", "none"});
        ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
        EXPECT_EQ(Search(std::move(p11test::Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY))).labels,
                  std::vector<std::string>{"K"});
    }
}

// The card's refusal of a PIN (a wrong one, or any once the PIN is
// blocked): many cards drop the application's login then, and what the
// driver recorded of it goes.  A search without the login that meets the
// card's refusal of the private file's description passes over that file at
// once, as where no login was ever proved: it does not take the refusal for
// a login the card forgot, seek a proof and list the files again.
class RecordedLogin : public p11test::TokenSession {};

TEST_F(RecordedLogin, ARefusedPinEndsIt)
{
    auto login = [&](CK_USER_TYPE who, const std::string& pin) {
        return C_Login(session, who, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
    };
    auto put = [&](const std::string& label, bool isPrivate) {
        return Create(std::move(p11test::Tmpl().Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true)
                                    .Bool(CKA_PRIVATE, isPrivate).Text(CKA_LABEL, label).Fill(CKA_VALUE, 8)));
    };
    // The private object first: its description is a listing's first.
    ASSERT_NE(put("mine", true), 0u);
    std::vector<std::string> shown;
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "a blocked PIN" : "a wrong PIN");
        // A write, so that the search lists the token again, and a logout,
        // which sends nothing: the login stays proved.
        if (blocked) {
            ASSERT_EQ(login(CKU_USER, userPin), CKR_OK);
        }
        shown.push_back(blocked ? "w2" : "w1");
        ASSERT_NE(put(shown.back(), false), 0u);
        ASSERT_EQ(C_Logout(session), CKR_OK);
        if (blocked) {
            // Every try spent; the administrator's login is a login proved.
            CK_RV rv = CKR_OK;
            for (int i = 0; i < 16 && rv != CKR_PIN_LOCKED; ++i) rv = login(CKU_USER, "00000000");
            ASSERT_EQ(rv, CKR_PIN_LOCKED);
            ASSERT_EQ(login(CKU_SO, testpins::DefaultSoPin()), CKR_OK);
            ASSERT_EQ(C_Logout(session), CKR_OK);
        }
        vt.Ctl({"trace", "--serial", serial});
        EXPECT_EQ(login(CKU_USER, blocked ? userPin : "00000000"), blocked ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT);
        EXPECT_EQ(vtokentest::TracedCommands(vt.Ctl({"trace", "--serial", serial}), "80", "18"), 1)
            << "the card refused the PIN";
        ASSERT_EQ(vt.Ctl({"fault", "--serial", serial, "fail-command", "36=6982"}), "");
        std::vector<std::string> labels;
        CK_RV rv = CKR_OK;
        for (CK_OBJECT_HANDLE h : p11test::FindAll(session, nullptr, 0, &rv)) labels.push_back(Text(h, CKA_LABEL));
        const std::string sent = vt.Ctl({"trace", "--serial", serial});
        EXPECT_EQ(rv, CKR_OK);
        std::sort(labels.begin(), labels.end());
        EXPECT_EQ(labels, shown);
        EXPECT_EQ(vtokentest::TracedCommands(sent, "80", "34"), 1) << "the files listed again:\n" << sent;
        for (const char* proof : {"14", "18", "57"})
            EXPECT_EQ(vtokentest::TracedCommands(sent, "80", proof), 0) << "a login sought (80 " << proof << "):\n"
                                                                         << sent;
        vt.Ctl({"fault", "--serial", serial, "fail-command", "none"});
    }
}

}  // namespace
