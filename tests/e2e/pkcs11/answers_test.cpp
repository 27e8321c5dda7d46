// What the provider answers where a caller must decide what to do next: a
// signature init on a session already signing, and the user PIN's state in
// the token information as wrong PINs wear it down to the lock.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/p11_token_session.h"

namespace {

using p11test::Tmpl;

class P11Answers : public p11test::TokenSession {};

// A second C_SignInit while the first signature is still active is refused
// at once; the first one goes on to a signature as if nothing happened.
TEST_F(P11Answers, SignInitOnAnActiveSignatureAnswersAtOnce)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(p11test::GenerateRsaPair(session, 1024, "S", "S#1", &pub, &priv), CKR_OK);

    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_SignInit(session, &m, priv), CKR_OK);
    const long before = vt.Counter(serial, "commands");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(C_SignInit(session, &m, priv), CKR_OPERATION_ACTIVE);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Not a speed figure: the refusal used to come only after a 15 s retry
    // loop, and any bound well below that tells the two apart.
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(vt.Counter(serial, "commands"), before) << "the refusal reached the card";

    u8 data[] = "still signing";
    u8 sig[256];
    CK_ULONG n = sizeof sig;
    EXPECT_EQ(C_Sign(session, data, sizeof data, sig, &n), CKR_OK);
    EXPECT_EQ(n, 128u);
}

class P11PinState : public p11test::TokenSession {
protected:
    P11PinState() { loginAtSetUp = false; }
    CK_FLAGS PinFlags()
    {
        CK_TOKEN_INFO info;
        EXPECT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
        return info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    }
};

// The token allows six tries.  Each row: the wrong PINs given so far, what
// the last one answered and the PIN-state flags after it.
TEST_F(P11PinState, FlagsFollowTheTriesLeft)
{
    EXPECT_EQ(PinFlags(), 0u) << "no wrong PIN yet";
    struct Row {
        int wrong;
        CK_RV answer;
        CK_FLAGS flags;
    };
    const Row rows[] = {
        {1, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {2, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {3, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {4, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {5, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {6, CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
    };
    std::string wrong = userPin;
    wrong[0] = wrong[0] == '9' ? '8' : '9';
    for (const Row& r : rows) {
        EXPECT_EQ(C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&wrong[0]), wrong.size()), r.answer)
            << r.wrong;
        EXPECT_EQ(PinFlags(), r.flags) << "after " << r.wrong << " wrong PINs";
    }
    // Locked: the right PIN no longer opens it, and the flags stay.
    EXPECT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_PIN_LOCKED);
    EXPECT_EQ(PinFlags(), CKF_USER_PIN_LOCKED);
}

// The right PIN before the last try clears the count again.
TEST_F(P11PinState, RightPinClearsTheCount)
{
    std::string wrong = userPin;
    wrong[0] = wrong[0] == '9' ? '8' : '9';
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&wrong[0]), wrong.size()),
                  CKR_PIN_INCORRECT);
    EXPECT_EQ(PinFlags(), CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
    ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
    EXPECT_EQ(PinFlags(), 0u);
}

}  // namespace
