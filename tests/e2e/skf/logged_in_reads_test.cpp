// A program that verified the user PIN through the smart token interface,
// whose read the card refuses once for want of that login (the card forgot
// it: another host's last program closed the application).  As a signature
// or a write would, the read proves the login again from the kept PIN, once,
// and goes once more: every call answers what the token holds.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"
#include "skf_token.h"

namespace skfe2e {
namespace {

constexpr ULONG kSgdSm2_1 = 0x00020100;
constexpr ULONG kUserPin = 1;

class SkfLoggedInReads : public SkfToken {
protected:
    HAPPLICATION app = nullptr;
    Bytes cert;
    ECCPUBLICKEYBLOB key{};

    // An application with a container holding an SM2 pair and a signing
    // certificate, and a file only the user reads.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SkfToken::SetUp());
        app = CreateApp("READS");
        ASSERT_NE(app, nullptr);
        ASSERT_EQ(LoginUser(app), SAR_OK);
        HCONTAINER c = nullptr;
        ASSERT_EQ(skf.SKF_CreateContainer(app, const_cast<char*>("R"), &c), SAR_OK);
        ASSERT_EQ(skf.SKF_GenECCKeyPair(c, kSgdSm2_1, &key), SAR_OK);
        const std::string dir = testtmp::MakeTempDir("skfreads");
        ASSERT_EQ(testspawn::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout",
                                  dir + "/key.pem", "-out", dir + "/cert.der", "-outform", "DER", "-days", "2",
                                  "-subj", "/CN=reads"}),
                  0);
        std::ifstream in(dir + "/cert.der", std::ios::binary);
        cert.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        testtmp::RemoveTempDir(dir);
        ASSERT_FALSE(cert.empty());
        ASSERT_EQ(skf.SKF_ImportCertificate(c, 1, cert.data(), static_cast<ULONG>(cert.size())), SAR_OK);
        ASSERT_EQ(skf.SKF_CloseContainer(c), SAR_OK);
        ASSERT_EQ(skf.SKF_CreateFile(app, const_cast<char*>("F"), 16, 0x10, 0x10), SAR_OK);
    }

    // A list of names by the interface's two calls (its size, then the list).
    static std::vector<std::string> Listed(const std::function<ULONG(LPSTR, ULONG*)>& call)
    {
        std::vector<char> buf(1024, 0);
        ULONG size = static_cast<ULONG>(buf.size());
        if (call(buf.data(), &size) != SAR_OK) return {"(failed)"};
        return NameList(buf.data(), size);
    }

    // The library meets the token anew (nothing of it read yet) and the
    // user's PIN is verified again.
    void AfreshLoggedIn()
    {
        skf.SKF_CloseApplication(app);
        app = nullptr;
        ASSERT_NO_FATAL_FAILURE(RestartToken());
        ASSERT_EQ(skf.SKF_OpenApplication(dev, const_cast<char*>("READS"), &app), SAR_OK);
        ASSERT_EQ(LoginUser(app), SAR_OK);
    }

    std::string Trace() { return vt.Ctl({"trace", "--serial", serial}); }
};

// Each read refused once: the container's open (80 42), its information
// (80 4A), its object items (80 33 E6), its public key (80 88), its
// certificate (80 4E), the PIN information (80 14), the lists of containers
// (80 46) and files (80 34) and a file's description (80 36).  The calls
// that reach them answer what the token holds, after one proof of the
// login.
TEST_F(SkfLoggedInReads, ARefusedReadProvesTheLoginOnceAndAnswersWhatTheTokenHolds)
{
    const struct {
        const char* ins;
        const char* tag;
    } reads[] = {{"42", ""}, {"4A", ""}, {"33", "E6"}, {"88", ""}, {"4E", ""},
                 {"14", ""}, {"46", ""}, {"34", ""}, {"36", ""}};
    for (const auto& read : reads) {
        const std::string refused = std::string(read.ins) + (*read.tag ? "." : "") + read.tag + "=6982";
        SCOPED_TRACE("80 " + refused);
        ASSERT_NO_FATAL_FAILURE(AfreshLoggedIn());
        Trace();
        ASSERT_EQ(vt.Ctl({"fault", "--serial", serial, "fail-command", refused}), "");
        HCONTAINER c = nullptr;
        const ULONG opened = skf.SKF_OpenContainer(app, const_cast<char*>("R"), &c);
        EXPECT_EQ(opened, SAR_OK);
        if (opened == SAR_OK) {
            ULONG type = 0;
            EXPECT_EQ(skf.SKF_GetContainerType(c, &type), SAR_OK);
            EXPECT_EQ(type, 2u) << "an SM2 container";
            Bytes got(4096);
            ULONG len = static_cast<ULONG>(got.size());
            EXPECT_EQ(skf.SKF_ExportCertificate(c, 1, got.data(), &len), SAR_OK);
            got.resize(len);
            EXPECT_EQ(got, cert);
            ECCPUBLICKEYBLOB pub{};
            len = sizeof pub;
            EXPECT_EQ(skf.SKF_ExportPublicKey(c, 1, reinterpret_cast<BYTE*>(&pub), &len), SAR_OK);
            EXPECT_EQ(len, sizeof pub);
            EXPECT_EQ(memcmp(&pub, &key, sizeof pub), 0) << "the container's public key";
            skf.SKF_CloseContainer(c);
        }
        ULONG maxTries = 0, left = 0;
        BOOL isDefault = 1;
        EXPECT_EQ(skf.SKF_GetPINInfo(app, kUserPin, &maxTries, &left, &isDefault), SAR_OK);
        EXPECT_EQ(maxTries, 6u);
        EXPECT_EQ(left, 6u);
        using Names = std::vector<std::string>;
        EXPECT_EQ(Listed([&](LPSTR l, ULONG* n) { return skf.SKF_EnumContainer(app, l, n); }), Names{"R"});
        EXPECT_EQ(Listed([&](LPSTR l, ULONG* n) { return skf.SKF_EnumFiles(app, l, n); }), Names{"F"});
        FILEATTRIBUTE attr{};
        EXPECT_EQ(skf.SKF_GetFileInfo(app, const_cast<char*>("F"), &attr), SAR_OK);
        EXPECT_EQ(attr.FileSize, 16u);
        const std::string sent = Trace();
        EXPECT_GE(vtokentest::TracedCommands(sent, "80", read.ins, read.tag), 2) << "the refused read, and again:\n"
                                                                                 << sent;
        EXPECT_EQ(vtokentest::TracedCommands(sent, "80", "18"), 1) << "the login proved once:\n" << sent;
        vt.Ctl({"fault", "--serial", serial, "fail-command", "none"});
    }
}

}  // namespace
}  // namespace skfe2e
