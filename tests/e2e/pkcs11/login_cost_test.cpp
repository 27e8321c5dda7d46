// What clients that log in again and again cost on the card, counted by a
// private vtoken, each program a process of its own started after the
// token holds a key pair: a login proves the PIN (the challenge and the
// PIN) and a logout sends nothing, however often a program repeats them;
// the token's information asked again sends nothing, in a program that
// holds no session (the first ask opened the default application, which
// the program holds from then on); and a program started afresh for each
// login, search and signature costs the same each time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/p11_token_session.h"

namespace {

using p11test::Bytes;
using p11test::Str;
using p11test::Tmpl;

// Card commands of a login to the user once the program read the PIN's
// information: the challenge and the PIN.
constexpr long kLoginCommands = 2;

class P11LoginCost : public p11test::TokenSession {
protected:
    void SetUp() override
    {
        TokenSession::SetUp();
        if (HasFatalFailure()) return;
        Tmpl pt, st;
        const u8 e[] = {1, 0, 1};
        pt.Bool(CKA_VERIFY, true).Ulong(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, e, 3);
        st.Bool(CKA_SIGN, true);
        for (Tmpl* t : {&pt, &st}) t->Text(CKA_LABEL, "again").Text(CKA_ID, "again#1");
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        auto a = pt.Get();
        auto b = st.Get();
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(C_GenerateKeyPair(session, &m, a.data(), a.size(), b.data(), b.size(), &pub, &priv), CKR_OK);
        // The programs below are the token's only ones.
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
        initialised = false;
    }

    long Commands() { return vt.Counter(serial, "commands"); }

    // A program of its own (a child started with no library state) runs
    // steps, which note counts in *counts: whether it ran them all.
    bool Program(const std::function<bool(std::vector<long>*)>& steps, std::vector<long>* counts = nullptr)
    {
        int fds[2];
        if (pipe(fds) != 0) return false;
        const pid_t child = fork();
        if (child < 0) return false;
        if (child == 0) {
            close(fds[0]);
            std::vector<long> counts;
            const bool ok = C_Initialize(nullptr) == CKR_OK && (slot = p11test::TokenSlot()) != 0 && steps(&counts);
            C_Finalize(nullptr);
            if (ok && write(fds[1], counts.data(), counts.size() * sizeof(long)) < 0) _exit(2);
            _exit(ok ? 0 : 1);
        }
        close(fds[1]);
        long n = 0;
        while (read(fds[0], &n, sizeof n) == sizeof n)
            if (counts) counts->push_back(n);
        close(fds[0]);
        int status = -1;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Login, a search for the private key and a signature, in a session of
    // the program's: whether all answered CKR_OK.
    bool LoginSearchSign(CK_SESSION_HANDLE s)
    {
        if (C_Login(s, CKU_USER, Pin(), userPin.size()) != CKR_OK) return false;
        const std::vector<CK_OBJECT_HANDLE> keys = Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_PRIVATE_KEY)), s);
        if (keys.size() != 1) return false;
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        Bytes msg = Str("signed by a program of its own"), sig(256);
        CK_ULONG n = sig.size();
        return C_SignInit(s, &m, keys[0]) == CKR_OK && C_Sign(s, msg.data(), msg.size(), sig.data(), &n) == CKR_OK;
    }
};

TEST_F(P11LoginCost, ALoginAndALogoutAgainCostTheProofAlone)
{
    constexpr int kRounds = 5;
    std::vector<long> counts;
    ASSERT_TRUE(Program([&](std::vector<long>* c) {
        CK_SESSION_HANDLE s = 0;
        if (C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return false;
        // The first login reads the PIN's information too.
        if (C_Login(s, CKU_USER, Pin(), userPin.size()) != CKR_OK || C_Logout(s) != CKR_OK) return false;
        for (int i = 0; i < kRounds; ++i) {
            long at = Commands();
            if (C_Login(s, CKU_USER, Pin(), userPin.size()) != CKR_OK) return false;
            c->push_back(Commands() - at);
            at = Commands();
            if (C_Logout(s) != CKR_OK) return false;
            c->push_back(Commands() - at);
        }
        return true;
    }, &counts));
    ASSERT_EQ(counts.size(), 2u * kRounds);
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(counts[2 * i], kLoginCommands) << "login " << i + 2;
        EXPECT_EQ(counts[2 * i + 1], 0) << "logout " << i + 2;
    }
}

TEST_F(P11LoginCost, TheTokensInformationAgainSendsNothingInAProgramWithoutASession)
{
    std::vector<long> counts;
    ASSERT_TRUE(Program([&](std::vector<long>* c) {
        // The program's first ask (in TokenSlot) opened the default
        // application; each ask after it reads what the program holds.
        for (int i = 0; i < 5; ++i) {
            const long at = Commands();
            CK_TOKEN_INFO info;
            if (C_GetTokenInfo(slot, &info) != CKR_OK || !(info.flags & CKF_TOKEN_INITIALIZED)) return false;
            c->push_back(Commands() - at);
        }
        return true;
    }, &counts));
    EXPECT_EQ(counts, std::vector<long>(5, 0));
}

TEST_F(P11LoginCost, AProgramStartedAfreshForEachSignatureCostsTheSameEachTime)
{
    std::vector<long> costs;
    for (int run = 0; run < 3; ++run) {
        const long at = Commands();
        ASSERT_TRUE(Program([&](std::vector<long>*) {
            CK_SESSION_HANDLE s = 0;
            return C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) == CKR_OK &&
                   LoginSearchSign(s);
        })) << "run " << run;
        costs.push_back(Commands() - at);
    }
    std::printf("a fresh program's login, search and signature: %ld, %ld, %ld commands\n", costs[0], costs[1],
                costs[2]);
    EXPECT_EQ(costs[1], costs[0]);
    EXPECT_EQ(costs[2], costs[0]);
}

}  // namespace
