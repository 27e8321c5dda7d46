// What a signature and a decryption cost on the card through the exports,
// counted by a private vtoken: the key object is read from the token once
// while the token is unchanged (the process keeps its description), the key
// the init took serves the parts that follow, and the cached PIN is
// presented only when the card refuses for want of a login.  The key kept
// from the init does not outlive its operation, nor does it outrun a logout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_keyref.h"
#include "PKCS11/newpkcs11/interface/p11_session.h"
#include "tests/support/openssl_keys.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/p11_token_session.h"

namespace {

using openssltest::Openssl;
using openssltest::ReadFile;
using openssltest::WriteFile;
using p11test::Bytes;
using p11test::Str;
using p11test::Tmpl;

// Card commands of one RSA-1024 signature once the session's first
// signature has read the PIN information and the key object (2 commands,
// read once while nothing changes the token): the signature alone (1: its
// 128 bytes need no GET RESPONSE).
constexpr long kSignatureCommands = 1;

class P11SignCost : public p11test::TokenSession {
protected:
    void SetUp() override
    {
        TokenSession::SetUp();
        if (HasFatalFailure()) return;
        // One RSA-1024 pair per test; it signs and decrypts.
        Tmpl pt, vt_;
        const u8 e[] = {1, 0, 1};
        pt.Bool(CKA_VERIFY, true).Bool(CKA_ENCRYPT, true).Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, e, 3);
        vt_.Bool(CKA_SIGN, true).Bool(CKA_DECRYPT, true);
        for (Tmpl* t : {&pt, &vt_}) t->Text(CKA_LABEL, "cost").Text(CKA_ID, "cost#1");
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        auto a = pt.Get();
        auto b = vt_.Get();
        ASSERT_EQ(C_GenerateKeyPair(session, &m, a.data(), a.size(), b.data(), b.size(), &pub, &priv), CKR_OK);
        pem = vt.dir + "/pub.pem";
        ASSERT_TRUE(openssltest::RsaPublicPem(Attr(pub, CKA_MODULUS), Attr(pub, CKA_PUBLIC_EXPONENT), pem));
    }

    long Commands() { return vt.Counter(serial, "commands"); }

    // openssl's word on an RSA SHA-256 signature of msg.
    bool Verifies(const Bytes& msg, const Bytes& sig)
    {
        WriteFile(vt.dir + "/msg", msg);
        WriteFile(vt.dir + "/sig", sig);
        return Openssl({"dgst", "-sha256", "-verify", pem, "-signature", vt.dir + "/sig", vt.dir + "/msg"}) == 0;
    }

    // A signature in parts: init, two updates, final.
    Bytes SignInParts(const Bytes& msg)
    {
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (C_SignInit(session, &m, priv) != CKR_OK) return Bytes();
        const size_t half = msg.size() / 2;
        Bytes first(msg.begin(), msg.begin() + static_cast<long>(half));
        Bytes second(msg.begin() + static_cast<long>(half), msg.end());
        if (C_SignUpdate(session, first.data(), first.size()) != CKR_OK) return Bytes();
        if (C_SignUpdate(session, second.data(), second.size()) != CKR_OK) return Bytes();
        Bytes sig(512);
        CK_ULONG n = sig.size();
        if (C_SignFinal(session, sig.data(), &n) != CKR_OK) return Bytes();
        sig.resize(n);
        return sig;
    }

    // Whether the session still keeps a key for its signing operation.
    bool SignKeyKept()
    {
        BlkP11SessionTag* s = nullptr;
        return P11SessionFind(session, nullptr, &s) == CKR_OK && P11KeyHeld(s, kP11OpSign);
    }

    CK_OBJECT_HANDLE pub = 0, priv = 0;
    std::string pem;
};

TEST_F(P11SignCost, ARepeatedRsaSignatureReadsNoKeyAndProvesNoPin)
{
    const Bytes msg = Str("one signature, counted on the card");
    ASSERT_TRUE(Verifies(msg, Sign(CKM_SHA256_RSA_PKCS, priv, msg))) << "the session's first signature";

    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    long before = Commands();
    ASSERT_EQ(C_SignInit(session, &m, priv), CKR_OK);
    const long initCost = Commands() - before;
    Bytes single(128);
    CK_ULONG n = single.size();
    before = Commands();
    ASSERT_EQ(C_Sign(session, const_cast<u8*>(msg.data()), msg.size(), single.data(), &n), CKR_OK);
    const long signCost = Commands() - before;
    EXPECT_TRUE(Verifies(msg, single));
    EXPECT_EQ(initCost, 0) << "C_SignInit reads the key object it read before on an unchanged token";
    EXPECT_EQ(signCost, kSignatureCommands) << "C_Sign reads nothing again and proves no PIN";

    before = Commands();
    const Bytes parts = SignInParts(msg);
    const long partsCost = Commands() - before;
    EXPECT_TRUE(Verifies(msg, parts));
    EXPECT_EQ(partsCost, kSignatureCommands) << "C_SignInit + 2 x C_SignUpdate + C_SignFinal";
    EXPECT_FALSE(SignKeyKept()) << "the key went with its operation";

    // A size query keeps the operation and its key; the signature ends both.
    ASSERT_EQ(C_SignInit(session, &m, priv), CKR_OK);
    EXPECT_TRUE(SignKeyKept());
    n = 0;
    ASSERT_EQ(C_Sign(session, const_cast<u8*>(msg.data()), msg.size(), nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 128u);
    EXPECT_TRUE(SignKeyKept());
    Bytes sig(n);
    ASSERT_EQ(C_Sign(session, const_cast<u8*>(msg.data()), msg.size(), sig.data(), &n), CKR_OK);
    EXPECT_TRUE(Verifies(msg, sig));
    EXPECT_FALSE(SignKeyKept());
}

// Another process closing the application logs this one out of the card:
// the signature and the decryption refused for it are sent again once the
// cached PIN proved the login.
TEST_F(P11SignCost, ALoginTheCardForgotIsProvedAgainWhenTheCardRefuses)
{
    const Bytes msg = Str("signed after the card forgot the login");
    vt.Ctl({"fault", "--serial", serial, "logout"});
    EXPECT_TRUE(Verifies(msg, Sign(CKM_SHA256_RSA_PKCS, priv, msg)));

    const Bytes secret = Str("a secret for the exchange key");
    WriteFile(vt.dir + "/plain", secret);
    ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", pem, "-in", vt.dir + "/plain", "-out",
                       vt.dir + "/ct"}),
              0);
    Bytes ct = ReadFile(vt.dir + "/ct");
    vt.Ctl({"fault", "--serial", serial, "logout"});
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_DecryptInit(session, &m, priv), CKR_OK);
    Bytes out(256);
    CK_ULONG n = out.size();
    ASSERT_EQ(C_Decrypt(session, ct.data(), ct.size(), out.data(), &n), CKR_OK);
    out.resize(n);
    EXPECT_EQ(out, secret);
}

// A private key checked at C_SignInit still needs the user's login at
// C_Sign: the copy kept from the init answers a session logged out since
// (by another session: a busy one cannot log out) as the object store
// does, and the failed signature ends the operation.
TEST_F(P11SignCost, TheKeyKeptFromTheInitStillNeedsTheLogin)
{
    const Bytes msg = Str("no signature without the login");
    CK_SESSION_HANDLE other = 0;
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &other), CKR_OK);
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_SignInit(session, &m, priv), CKR_OK);
    ASSERT_TRUE(SignKeyKept());
    ASSERT_EQ(C_Logout(other), CKR_OK);
    Bytes sig(256);
    CK_ULONG n = sig.size();
    EXPECT_EQ(C_Sign(session, const_cast<u8*>(msg.data()), msg.size(), sig.data(), &n), CKR_USER_NOT_LOGGED_IN);
    EXPECT_FALSE(SignKeyKept());
    ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
    n = sig.size();
    EXPECT_EQ(C_Sign(session, const_cast<u8*>(msg.data()), msg.size(), sig.data(), &n),
              CKR_OPERATION_NOT_INITIALIZED);

    // The same for a decryption.
    CK_MECHANISM d{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_DecryptInit(session, &d, priv), CKR_OK);
    ASSERT_EQ(C_Logout(other), CKR_OK);
    Bytes ct(128, 0x11), out(128);
    n = out.size();
    EXPECT_EQ(C_Decrypt(session, ct.data(), ct.size(), out.data(), &n), CKR_USER_NOT_LOGGED_IN);
}

}  // namespace
