// A certificate kept in the files beside a container (its own, which its
// label names), destroyed while the token is pulled after each of the
// destruction's USB transfers, then put back: this program's next search,
// which puts right what a cut write of its own left, finds the certificate
// whole (listed, its container there with both its files) or gone with its
// container and both files: never a container left without it, nor one of
// its files alone (which would stand in the way of the next certificate of
// that name).  The same holds for a certificate of another application,
// reached by its handle: the destruction's entry names that application.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_token.h"
#include "PKCS11/newpkcs11/interface/p11_tokobj.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/p11_token_session.h"
#include "tests/support/vtoken_control.h"
#include "cert_files_hook.h"

namespace {

using p11test::Tmpl;

class P11CertFiles : public p11test::TokenSession {
protected:
    void SetUp() override
    {
        TokenSession::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(openssltest::Openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", vt.dir + "/c.key",
                                        "-outform", "DER", "-out", vt.dir + "/c.der", "-days", "2", "-subj", "/CN=F"}),
                  0);
        der = openssltest::ReadFile(vt.dir + "/c.der");
    }

    CK_OBJECT_HANDLE MakeCertificate(const std::string& label)
    {
        p11test::CertsInFiles inFiles;
        // Into the application otherApp names, where one is named.
        ScopedPatch<P11HooksInstall> inApp(P11Hooks(), [](BlkP11ModelHooksTag& h) {
            if (!g_otherApp.empty()) h.pfnGetObjectAppName = OtherAppName;
        });
        return Create(std::move(Tmpl()
                                    .Ulong(CKA_CLASS, CKO_CERTIFICATE)
                                    .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                                    .Bool(CKA_TOKEN, true)
                                    .Text(CKA_LABEL, label)
                                    .Text(CKA_ID, label + "#1")
                                    .Text(CKA_SUBJECT, "s")
                                    .Data(CKA_VALUE, der)));
    }

    // The token back, its slot found again, a new session logged in (and the
    // user of the other application, where there is one).
    void PutBack()
    {
        ASSERT_EQ(vt.Insert("hid", serial), serial);
        slot = p11test::TokenSlot();
        ASSERT_NE(slot, 0u) << "the token did not come back";
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        ASSERT_EQ(C_Login(session, CKU_USER, Pin(), userPin.size()), CKR_OK);
        if (!g_otherApp.empty()) {
            ASSERT_NO_FATAL_FAILURE(LogInto(g_otherApp));
        }
    }

    // An application of the token besides the provider's, with the user's
    // PIN, its user logged in: certificates are made there from then on.
    void UseOtherApp(const std::string& name)
    {
        u32 handle = 0;
        const u8* pin = reinterpret_cast<const u8*>(userPin.data());
        const u8 so[] = "12345678";
        ASSERT_EQ(XSlotAppCreate(static_cast<u32>(slot), name.c_str(), so, 8u, 5u, pin,
                                 static_cast<u32>(userPin.size()), 5u, 0x11u, &handle),
                  0u);
        g_otherApp = name;
        ASSERT_NO_FATAL_FAILURE(LogInto(name));
    }
    void LogInto(const std::string& name)
    {
        u32 handle = 0;
        ASSERT_EQ(P11TokenOpenApp(static_cast<u32>(slot), name.c_str(), &handle), 0u);
        ASSERT_EQ(XSlotVerifyPin(handle, 1u, reinterpret_cast<const u8*>(userPin.data()),
                                 static_cast<u32>(userPin.size())),
                  0u);
    }
    void TearDown() override
    {
        g_otherApp.clear();
        TokenSession::TearDown();
    }
    static std::string g_otherApp;
    static u32 OtherAppName(const u8*, u32, char* name, u32* nameLength)
    {
        if (*nameLength <= g_otherApp.size()) return CKR_BUFFER_TOO_SMALL;
        memcpy(name, g_otherApp.c_str(), g_otherApp.size() + 1);
        *nameLength = static_cast<u32>(g_otherApp.size() + 1);
        return 0;
    }

    // What the token holds of the certificate under a label, as a search
    // lists it and as the application's containers and files show.
    struct Held {
        bool listed = false, container = false, file = false, recordFile = false;
        std::string Text() const
        {
            return std::string(listed ? "listed" : "not listed") + (container ? ", its container" : "") +
                   (file ? ", its file" : "") + (recordFile ? ", its record's file" : "");
        }
    };
    // A certificate of another application is not listed: its file tells
    // whether it stands.
    Held Look(const std::string& label)
    {
        Held h;
        h.listed = Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE).Text(CKA_LABEL, label))).size() == 1;
        char appName[64] = {};
        u32 len = sizeof appName, app = 0, file = 0;
        EXPECT_EQ(P11TokenGetAppName(appName, &len), 0u);
        if (!g_otherApp.empty()) snprintf(appName, sizeof appName, "%s", g_otherApp.c_str());
        EXPECT_EQ(P11TokenOpenApp(static_cast<u32>(slot), appName, &app), 0u);
        std::vector<u32> cnts;
        EXPECT_EQ(P11TokenListContainers(app, &cnts), 0u);
        for (u32 c : cnts) {
            BlkSlotCntInfoTag info;
            memset(&info, 0, sizeof info);
            EXPECT_EQ(XSlotCntGetInfo(c, &info), 0u);
            h.container = h.container || p11tok::CntName(info) == label;
        }
        h.file = XSlotFileFindEx(app, (label + "Cert0").c_str(), &file) == 0;
        h.recordFile = XSlotFileFindEx(app, (label + "CertA0").c_str(), &file) == 0;
        if (!g_otherApp.empty()) {
            EXPECT_FALSE(h.listed) << "a certificate of another application is listed";
            h.listed = h.file;
        }
        return h;
    }

    // Destroys a certificate while the token is pulled after 0, 1, 2, ...
    // transfers until a destruction gets through.
    void DestroyPulledAtEachTransfer();

    p11test::Bytes der;
};

std::string P11CertFiles::g_otherApp;

TEST_F(P11CertFiles, ADestructionPulledAtEachTransferLeavesTheCertificateWholeOrGone)
{
    DestroyPulledAtEachTransfer();
}

TEST_F(P11CertFiles, SoDoesOneOfACertificateOfAnotherApplication)
{
    ASSERT_NO_FATAL_FAILURE(UseOtherApp("OTHER"));
    DestroyPulledAtEachTransfer();
}

void P11CertFiles::DestroyPulledAtEachTransfer()
{
    vtokentest::VtControl link(vt.socket);
    std::set<std::string> seen;
    for (long n = 0;; ++n) {
        const std::string label = "F" + std::to_string(n);
        SCOPED_TRACE("the token pulled after " + std::to_string(n) + " transfers");
        const CK_OBJECT_HANDLE h = MakeCertificate(label);
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(link.Fault(serial, "remove-after", std::to_string(n)));
        const CK_RV rv = C_DestroyObject(session, h);
        Held held;
        if (rv == CKR_OK) {
            ASSERT_TRUE(link.Fault(serial, "clear"));
            held = Look(label);
            EXPECT_FALSE(held.listed || held.container || held.file || held.recordFile) << held.Text();
            break;
        }
        EXPECT_EQ(rv, CKR_DEVICE_REMOVED);
        ASSERT_NO_FATAL_FAILURE(PutBack());
        held = Look(label);
        if (held.listed) {
            EXPECT_TRUE(held.container && held.file && held.recordFile) << held.Text();
        } else {
            EXPECT_FALSE(held.container || held.file || held.recordFile) << held.Text();
        }
        seen.insert(held.listed ? "stays" : "gone");
        ASSERT_LT(n, 60) << "the destruction never got through";
    }
    EXPECT_EQ(seen.size(), 2u) << "pulls that left the certificate and pulls that took it";
}

}  // namespace
