// What the card answers about a container, and what a call makes of it,
// against a private vtoken: a refused read of what a half holds is the
// call's failure (never taken for "not this half's"), a certificate kept in
// files beside a container takes the emptied container with it whatever a
// later look would say, and a card that does not know the command that
// reads a container's record lengths, in any of the ways it can say so,
// keeps no records (its keys read what their half gives them), while any
// other refusal of it fails the search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_hooks.h"
#include "PKCS11/newpkcs11/interface/p11_token.h"
#include "PKCS11/newpkcs11/interface/p11_tokobj.h"
#include "common/QvScopedOverride.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "tests/support/openssl_peer.h"
#include "bad_answers.h"

namespace {

using p11test::Bytes;
using p11test::Fault;
using p11test::Tmpl;

class P11ContainerReads : public p11test::BadAnswerSession {
protected:
    void ClearFaults()
    {
        int status = -1;
        vt.Ctl({"fault", "--serial", serial, "clear"}, &status);
        ASSERT_EQ(status, 0);
    }
    // The card commands since the last call.
    std::string Trace() { return vt.Ctl({"trace", "--serial", serial}); }

    // A self-signed certificate (DER) of a key openssl makes, or of the key
    // in keyFile where it is there already.
    Bytes Certificate(const std::string& keyFile, const std::string& cn)
    {
        const std::string key = vt.dir + "/" + keyFile, out = vt.dir + "/" + cn + ".der";
        const std::string subject = "/CN=" + cn;
        if (access(key.c_str(), R_OK) == 0) {
            EXPECT_EQ(openssltest::Openssl({"req", "-x509", "-nodes", "-outform", "DER", "-out", out, "-days", "2",
                                            "-subj", subject, "-key", key}),
                      0);
        } else {
            EXPECT_EQ(openssltest::Openssl({"req", "-x509", "-nodes", "-outform", "DER", "-out", out, "-days", "2",
                                            "-subj", subject, "-newkey", "rsa:1024", "-keyout", key}),
                      0);
        }
        return openssltest::ReadFile(out);
    }
    // A certificate object under a container's label and its signature
    // half's id.
    CK_RV CreateCert(const std::string& label, const Bytes& der, CK_OBJECT_HANDLE* h)
    {
        Tmpl t;
        t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
        t.Text(CKA_LABEL, label).Text(CKA_ID, label + "#1").Text(CKA_SUBJECT, "s").Data(CKA_VALUE, der);
        auto v = t.Get();
        *h = 0;
        return C_CreateObject(session, v.data(), v.size(), h);
    }
    // The values of the certificates listed under a label.
    std::vector<Bytes> CertsLabelled(const std::string& label)
    {
        std::vector<Bytes> out;
        for (CK_OBJECT_HANDLE h : Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_CERTIFICATE).Text(CKA_LABEL, label))))
            out.push_back(Attr(h, CKA_VALUE));
        return out;
    }
    // The names of the provider application's containers, as the card
    // lists them now.
    std::set<std::string> ContainerNames()
    {
        char appName[64] = {};
        u32 len = sizeof appName, app = 0;
        std::vector<u32> cnts;
        std::set<std::string> names;
        EXPECT_EQ(P11TokenGetAppName(appName, &len), 0u);
        EXPECT_EQ(P11TokenOpenApp(static_cast<u32>(slot), appName, &app), 0u);
        EXPECT_EQ(P11TokenListContainers(app, &cnts), 0u);
        for (u32 c : cnts) {
            BlkSlotCntInfoTag info;
            memset(&info, 0, sizeof info);
            EXPECT_EQ(XSlotCntGetInfo(c, &info), 0u);
            names.insert(std::string(info.name, strnlen(info.name, sizeof info.name)));
        }
        return names;
    }
};

// A certificate written into a half that holds a certificate and no key is
// compared with the key of the one there.  Where the card refuses that
// certificate's read (on a GM card it is read as the container is opened,
// and the comparison reads what was kept of it), the write answers the
// read's failure (CKR_DEVICE_ERROR), not "another key's certificate", and
// the half keeps what it held; with the card answering, a renewal of the
// same key takes the old one's place and another key's certificate is
// refused.
TEST_F(P11ContainerReads, ACertificateIntoAHalfWhoseReadFailsAnswersTheRead)
{
    const Bytes first = Certificate("k.pem", "first"), renewed = Certificate("k.pem", "renewed"),
                other = Certificate("other.pem", "other");
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(CreateCert("Cx", first, &h), CKR_OK);
    for (const Fault& f : {Fault{"fail-command", "4E=6F00"}, Fault{"fail-command", "4E=6581"}})
        for (const Bytes* der : {&renewed, &other}) {
            SCOPED_TRACE(std::string(f.arg) + (der == &renewed ? ", a renewal" : ", another key's"));
            ASSERT_NO_FATAL_FAILURE(FreshProgram(true));
            ASSERT_NO_FATAL_FAILURE(Arm(f));
            Trace();
            EXPECT_EQ(CreateCert("Cx", *der, &h), CKR_DEVICE_ERROR);
            EXPECT_NE(Trace().find(" 80 4E "), std::string::npos) << "the half's certificate was read";
            ASSERT_NO_FATAL_FAILURE(ClearFaults());
            EXPECT_EQ(CertsLabelled("Cx"), std::vector<Bytes>{first}) << "the half keeps its certificate";
        }
    EXPECT_EQ(CreateCert("Cx", other, &h), CKR_FUNCTION_FAILED);
    EXPECT_EQ(CreateCert("Cx", renewed, &h), CKR_OK);
    EXPECT_EQ(CertsLabelled("Cx"), std::vector<Bytes>{renewed});

    // The comparison itself: a half whose certificate or key cannot be read
    // (here, its container gone since its information was read) answers the
    // read's failure, and says nothing of whose certificate it is.
    char appName[64] = {};
    u32 len = sizeof appName, app = 0, cnt = 0;
    ASSERT_EQ(P11TokenGetAppName(appName, &len), 0u);
    ASSERT_EQ(P11TokenOpenApp(static_cast<u32>(slot), appName, &app), 0u);
    ASSERT_EQ(P11FindContainerNamed(app, "Cx", &cnt), 0u);
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    ASSERT_EQ(XSlotCntGetInfo(cnt, &info), 0u);
    std::vector<u8> record;
    P11RecordAppend(&record, CKA_VALUE, renewed.data(), static_cast<u32>(renewed.size()));
    bool isFor = false;
    ASSERT_EQ(P11CertIsForHalf(cnt, info, 2, record.data(), static_cast<u32>(record.size()), &isFor), 0u);
    EXPECT_TRUE(isFor);
    ASSERT_EQ(XSlotCntDelete(cnt, kP11CntDeleteAll), 0u);
    isFor = true;
    EXPECT_NE(P11CertIsForHalf(cnt, info, 2, record.data(), static_cast<u32>(record.size()), &isFor), 0u);
    EXPECT_FALSE(isFor);
}

// A product's hook that puts certificates into the files beside their
// container (key specification 0); the default hook never names it.
u32 CertFilesHook(u32 slot, u32 app, CK_OBJECT_CLASS cls, const u8* rec, u32 len, u32* cnt, u32* spec)
{
    const u32 rc = P11HookGetObjectContainer(slot, app, cls, rec, len, cnt, spec);
    if (rc == 0 && cls == CKO_CERTIFICATE) *spec = 0;
    return rc;
}

// Destroying a certificate kept in files beside a container takes the
// container along where its halves hold nothing (it was made for the
// certificate), and leaves one that holds a key.  A card that refuses or
// cuts short a look for the files meanwhile never leaves the emptied
// container behind a destroy that answered CKR_OK: the call answers what it
// did.
TEST_F(P11ContainerReads, DestroyingACertificateKeptInFilesTakesTheContainerItEmptied)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(p11test::GenerateSm2Pair(session, "Dk", "Dk#1", &pub, &priv), CKR_OK);
    const struct {
        const char* what;
        Fault fault;
        std::string label;  // "Dk": beside the key pair's container
    } rows[] = {
        {"a container of its own, the file look refused", {"fail-command", "36=6F00"}, "Dc"},
        {"a container of its own, the file look refused", {"fail-command", "36=6581"}, "Dc"},
        {"a container of its own, the file look cut short", {"cut-command", "36=4"}, "Dc"},
        {"beside a key pair, the file look refused", {"fail-command", "36=6F00"}, "Dk"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.what) + " (" + row.fault.kind + " " + row.fault.arg + ")");
        const std::string name = "D" + std::to_string(++n);
        const Bytes der = Certificate(name + ".pem", name);
        CK_OBJECT_HANDLE h = 0;
        {
            ScopedPatch<P11HooksInstall> hooks(P11Hooks(),
                                               [](BlkP11ModelHooksTag& x) { x.pfnGetObjectContainer = CertFilesHook; });
            ASSERT_EQ(CreateCert(row.label, der, &h), CKR_OK);
        }
        ASSERT_EQ(CertsLabelled(row.label), std::vector<Bytes>{der});
        ASSERT_EQ(ContainerNames().count(row.label), 1u);
        ASSERT_NO_FATAL_FAILURE(Arm(row.fault));
        const CK_RV rv = C_DestroyObject(session, h);
        ASSERT_NO_FATAL_FAILURE(ClearFaults());
        if (rv != CKR_OK) {
            EXPECT_EQ(rv, CKR_DEVICE_ERROR);
            EXPECT_EQ(CertsLabelled(row.label), std::vector<Bytes>{der}) << "a failed destroy leaves the certificate";
            EXPECT_EQ(C_DestroyObject(session, h), CKR_OK);
        }
        EXPECT_TRUE(CertsLabelled(row.label).empty());
        const bool keyed = row.label == "Dk";
        EXPECT_EQ(ContainerNames().count(row.label), keyed ? 1u : 0u)
            << (keyed ? "the key pair's container went" : "the emptied container stays");
        if (keyed) {
            EXPECT_EQ(Find(std::move(Tmpl().Text(CKA_ID, "Dk#1"))).size(), 2u) << "the key pair stays";
        }
    }
}

// A card that does not know the command that reads a container's record
// lengths (80 33 tag E6), whichever way it says so (instruction, class,
// function or tag unknown), keeps no records: a search lists the key pair
// with what its half gives it (the container's name, its "#1" id).  Any
// other refusal of that read fails the search (CKR_DEVICE_ERROR), and the
// next search lists the pair as its records describe it.
TEST_F(P11ContainerReads, ACardWithoutObjectInformationKeepsNoRecords)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(p11test::GenerateSm2Pair(session, "Kl", "kid", &pub, &priv), CKR_OK);
    const struct {
        const char* sw;
        bool unknown;  // the card does not know the command
    } rows[] = {{"6D00", true}, {"6E00", true}, {"6A81", true}, {"6A86", true}, {"6F00", false}, {"6581", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sw);
        ASSERT_NO_FATAL_FAILURE(FreshProgram(true));
        const std::string arg = std::string("33.E6=") + row.sw;
        ASSERT_NO_FATAL_FAILURE(Arm({"fail-command", arg.c_str()}));
        Trace();
        CK_RV rv = CKR_OK;
        auto all = Tmpl();
        auto v = all.Get();
        const std::vector<CK_OBJECT_HANDLE> found = p11test::FindAll(session, v.data(), v.size(), &rv);
        EXPECT_NE(Trace().find("tag=E6"), std::string::npos) << "the record lengths were read";
        ASSERT_NO_FATAL_FAILURE(ClearFaults());
        if (!row.unknown) {
            EXPECT_EQ(rv, CKR_DEVICE_ERROR);
            EXPECT_TRUE(found.empty());
            std::vector<std::string> labels;
            for (CK_OBJECT_HANDLE h : Find(Tmpl())) labels.push_back(Text(h, CKA_LABEL));
            EXPECT_EQ(labels, (std::vector<std::string>{"Kl", "Kl"})) << "the next search";
            continue;
        }
        EXPECT_EQ(rv, CKR_OK);
        EXPECT_EQ(found.size(), 2u);
        for (CK_OBJECT_HANDLE h : found) {
            const std::string label = Text(h, CKA_LABEL);
            EXPECT_NE(label, "Kl") << "a record was read";
            EXPECT_EQ(ContainerNames().count(label), 1u) << label << " names the pair's container";
            EXPECT_EQ(Text(h, CKA_ID), label + "#1");
        }
    }
}

}  // namespace
