// A PKCS#11 session on a private vtoken for end-to-end tests: the token
// inserted, the library initialised, a read-write session with the user
// logged in, and small helpers to build templates and read attributes.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_frame.h"
#include "PKCS11/newpkcs11/interface/p11_types.h"
#include "slot/QvProductCfg.h"
#include "p11_template.h"
#include "uistub_standin.h"
#include "vtoken_fixture.h"

namespace p11test {

inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The slot of the first token a listing shows, 0 when none shows in 10 s.
inline CK_SLOT_ID TokenSlot()
{
    for (int i = 0; i < 100; ++i) {
        CK_SLOT_ID ids[32];
        CK_ULONG n = 32;
        CK_TOKEN_INFO info;
        if (C_GetSlotList(CK_TRUE, ids, &n) == CKR_OK && n > 0 && C_GetTokenInfo(ids[0], &info) == CKR_OK)
            return ids[0];
        usleep(100000);
    }
    return 0;
}

// The tokenui stand-in as the tokenui the library of vt's settings starts,
// answering every dialog with pin (an import the user confirms with the
// PIN, say).  The settings are read again by QvSettingsReload.
inline void StandInAnswersWithPin(const vtokentest::Vtoken& vt, const std::string& pin)
{
    std::ofstream(vt.settings, std::ios::app) << uistubtest::StandInSettings(vt.dir, 20000);
    std::ofstream(vt.dir + "/script") << "* pin " << pin << "\n";
}

// An SM2 pair made on the token through a session: a public half that
// verifies and a private one that signs, under a label and an id where they
// are given (without them the token names the pair's container).
inline CK_RV GenerateSm2Pair(CK_SESSION_HANDLE session, const std::string& label, const std::string& id,
                             CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv)
{
    Tmpl pubTmpl, privTmpl;
    pubTmpl.Bool(CKA_VERIFY, true);
    privTmpl.Bool(CKA_SIGN, true).Bool(CKA_PRIVATE, true);
    for (Tmpl* t : {&pubTmpl, &privTmpl}) {
        if (!label.empty()) t->Text(CKA_LABEL, label);
        if (!id.empty()) t->Text(CKA_ID, id);
    }
    CK_MECHANISM gen{gs_blkP11VendorNumbers.sm2KeyPairGen, nullptr, 0};
    auto a = pubTmpl.Get();
    auto b = privTmpl.Get();
    return C_GenerateKeyPair(session, &gen, a.data(), a.size(), b.data(), b.size(), pub, priv);
}

// An RSA pair of the size given (exponent 65537) made on the token through
// a session, its halves under the label and id given: a public half that
// verifies and a private one that signs.
inline CK_RV GenerateRsaPair(CK_SESSION_HANDLE session, CK_ULONG bits, const std::string& label,
                             const std::string& id, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv)
{
    const u8 e[] = {1, 0, 1};
    Tmpl pubTmpl, privTmpl;
    pubTmpl.Ulong(CKA_MODULUS_BITS, bits).Raw(CKA_PUBLIC_EXPONENT, e, sizeof e).Text(CKA_LABEL, label).Text(CKA_ID, id);
    privTmpl.Text(CKA_LABEL, label).Text(CKA_ID, id).Bool(CKA_SIGN, true);
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    auto a = pubTmpl.Get();
    auto b = privTmpl.Get();
    return C_GenerateKeyPair(session, &gen, a.data(), a.size(), b.data(), b.size(), pub, priv);
}

class TokenSession : public testing::Test {
protected:
    void SetUp() override
    {
        serial = InsertToken();
        ASSERT_FALSE(serial.empty());
        const BlkProductCfgTag* cfg = nullptr;
        ASSERT_EQ(GetProductConfig(&cfg), 0u);
        userPin.assign(reinterpret_cast<const char*>(cfg->defaultUserPin.data), cfg->defaultUserPin.length);
        BeforeInitialize();
        if (HasFatalFailure()) return;
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        initialised = true;
        slot = TokenSlot();
        ASSERT_NE(slot, 0u) << "no token showed up";
        if (!sessionAtSetUp) return;
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        if (!loginAtSetUp) return;
        ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
    }
    void TearDown() override
    {
        if (initialised) C_Finalize(nullptr);
    }

    // The token of the case, inserted: a fresh one, unless the fixture
    // brings one of its own (a prepared state, say).  Its serial.
    virtual std::string InsertToken() { return vt.Insert("hid"); }
    // What a fixture does before the library starts (a test seam set, say).
    virtual void BeforeInitialize() {}

    CK_UTF8CHAR_PTR Pin() { return reinterpret_cast<CK_UTF8CHAR_PTR>(&userPin[0]); }

    // An attribute's value; empty when it cannot be read.
    Bytes Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_SESSION_HANDLE s = 0)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (C_GetAttributeValue(s ? s : session, h, &a, 1) != CKR_OK || a.ulValueLen > 0x10000) return Bytes();
        Bytes out(a.ulValueLen);
        a.pValue = out.data();
        if (C_GetAttributeValue(s ? s : session, h, &a, 1) != CKR_OK) return Bytes();
        out.resize(a.ulValueLen);
        return out;
    }
    std::string Text(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes b = Attr(h, type);
        return std::string(b.begin(), b.end());
    }
    CK_ULONG Ulong(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes b = Attr(h, type);
        CK_ULONG v = ~0UL;
        if (b.size() == sizeof v) memcpy(&v, b.data(), sizeof v);
        return v;
    }
    bool Flag(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes b = Attr(h, type);
        return b.size() == 1 && b[0] != 0;
    }

    // Every object matching the template.
    std::vector<CK_OBJECT_HANDLE> Find(Tmpl t, CK_SESSION_HANDLE s = 0)
    {
        auto v = t.Get();
        return FindAll(s ? s : session, v.data(), v.size());
    }

    // A new object of the session's; 0 (and a failed expectation) when refused.
    CK_OBJECT_HANDLE Create(Tmpl t)
    {
        auto v = t.Get();
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(C_CreateObject(session, v.data(), v.size(), &h), CKR_OK);
        return h;
    }

    // Runs steps in a second process of the user: a forked child that starts
    // the library afresh, opens a read-write session and logs in.  Gives the
    // child's exit status: what steps returned (0 passes), 90 to 92 when the
    // library, the session or the login failed, 1000 and the signal when one
    // ended it, -1 when it could not start or was still running after 120 s
    // (it is then killed).
    int StatusInAnotherProcess(const std::function<int(CK_SESSION_HANDLE)>& steps)
    {
        const pid_t child = fork();
        if (child < 0) return -1;
        if (child == 0) {
            if (C_Initialize(nullptr) != CKR_OK) _exit(90);
            CK_SESSION_HANDLE s = 0;
            if (C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) _exit(91);
            if (C_Login(s, CKU_USER, Pin(), userPin.size()) != CKR_OK) _exit(92);
            const int rc = steps(s);
            C_Finalize(nullptr);
            _exit(rc);
        }
        int status = -1;
        for (int i = 0; i < 1200 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(100000);
        if (waitpid(child, nullptr, WNOHANG) == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The same for steps that only pass or fail: true when they passed.
    bool InAnotherProcess(const std::function<bool(CK_SESSION_HANDLE)>& steps)
    {
        return StatusInAnotherProcess([&](CK_SESSION_HANDLE s) { return steps(s) ? 0 : 13; }) == 0;
    }

    // A single-part signature through the exports; empty on failure.
    Bytes Sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data, CK_RV* rv = nullptr)
    {
        CK_MECHANISM m{type, nullptr, 0};
        CK_RV rc = C_SignInit(session, &m, key);
        Bytes sig(1024);
        CK_ULONG n = sig.size();
        if (rc == CKR_OK) rc = C_Sign(session, const_cast<u8*>(data.data()), data.size(), sig.data(), &n);
        if (rv) *rv = rc;
        if (rc != CKR_OK) return Bytes();
        sig.resize(n);
        return sig;
    }

    // A fixture that opens its sessions and logs in itself clears this in its
    // constructor: SetUp then ends once the token shows.
    bool sessionAtSetUp = true;
    vtokentest::Vtoken vt;
    std::string serial, userPin;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    bool initialised = false;
    // False: the session is left public (a fixture that logs in itself).
    bool loginAtSetUp = true;
};

// A session whose dialogs the tokenui stand-in answers with the user PIN.
class StandInSession : public TokenSession {
protected:
    void BeforeInitialize() override
    {
        StandInAnswersWithPin(vt, userPin);
        QvSettingsReload();
    }
    void TearDown() override
    {
        TokenSession::TearDown();
        uistubtest::StopStandIns(vt.dir + "/log");
    }
};

}  // namespace p11test
