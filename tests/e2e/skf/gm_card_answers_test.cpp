// The GM card's answers held to their commands' rules, through the smart
// token interface: a name list cut inside a name, or before the zero byte
// that ends it, is no list (SAR_FAIL), and an RSA signature cut short is no
// signature; the next call, the card answering well again, answers what the
// token holds.  Each row checks in the card's trace that its command was
// sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "skf_token.h"

namespace skfe2e {
namespace {

struct Fault {
    const char* kind;  // fail-command or cut-command
    const char* arg;   // INS=SW or INS=N
    const char* ins;   // the instruction as the trace writes it
};

class SkfGmCardAnswers : public SkfToken {
protected:
    HAPPLICATION app = nullptr;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SkfToken::SetUp());
        // Files anyone may make: no login for the file rows.
        app = CreateApp("CARDANSWERS", 0xFF);
        ASSERT_NE(app, nullptr);
    }

    void Arm(const Fault& f)
    {
        ASSERT_EQ(vt.ArmAimed(serial, f.kind, f.arg), 0) << f.kind << " " << f.arg;
    }
    void ExpectSent(const Fault& f)
    {
        EXPECT_GE(vtokentest::TracedCommands(vt.Ctl({"trace", "--serial", serial}), "80", f.ins), 1)
            << "no " << f.ins << " was sent";
    }

    // A list by the interface's two calls (its size, then the list).
    struct Listed {
        ULONG rc = SAR_OK;
        std::vector<std::string> names;
    };
    static Listed List(const std::function<ULONG(LPSTR, ULONG*)>& call)
    {
        Listed l;
        std::vector<char> buf(4096, 0);
        ULONG size = static_cast<ULONG>(buf.size());
        l.rc = call(buf.data(), &size);
        if (l.rc == SAR_OK) l.names = NameList(buf.data(), size);
        return l;
    }

    // Each fault met by the list: SAR_FAIL (never SAR_OK with a name cut
    // short); the next list holds the name whole.
    void ExpectNoCutList(const std::vector<Fault>& faults, const std::function<ULONG(LPSTR, ULONG*)>& call,
                         const std::string& name)
    {
        for (const Fault& f : faults) {
            SCOPED_TRACE(std::string(f.kind) + " " + f.arg);
            ASSERT_NO_FATAL_FAILURE(Arm(f));
            const Listed first = List(call);
            ExpectSent(f);
            EXPECT_EQ(first.rc, SAR_FAIL) << "a list of " << first.names.size() << " names";
            const Listed next = List(call);
            ASSERT_EQ(next.rc, SAR_OK);
            EXPECT_NE(std::find(next.names.begin(), next.names.end(), name), next.names.end()) << name;
        }
    }
};

TEST_F(SkfGmCardAnswers, ApplicationContainerAndFileListsCutShortAreNoLists)
{
    HCONTAINER cnt = nullptr;
    ASSERT_EQ(LoginUser(app), SAR_OK);
    ASSERT_EQ(skf.SKF_CreateContainer(app, const_cast<char*>("CONTAINERONE"), &cnt), SAR_OK);
    ASSERT_EQ(skf.SKF_CreateFile(app, const_cast<char*>("FILEONE"), 16, 0xFF, 0xFF), SAR_OK);
    // The application's name is the card's first; the container's and the
    // file's are the only ones of their lists.
    ExpectNoCutList({{"cut-command", "22=4", "22"}, {"cut-command", "22=0", "22"}},
                    [&](LPSTR b, ULONG* n) { return skf.SKF_EnumApplication(dev, b, n); }, "CARDANSWERS");
    ExpectNoCutList({{"cut-command", "46=4", "46"}, {"cut-command", "46=12", "46"}, {"cut-command", "46=13", "46"},
                     {"fail-command", "46=6A82", "46"}},
                    [&](LPSTR b, ULONG* n) { return skf.SKF_EnumContainer(app, b, n); }, "CONTAINERONE");
    ExpectNoCutList({{"cut-command", "34=4", "34"}, {"cut-command", "34=7", "34"}, {"fail-command", "34=6A93", "34"}},
                    [&](LPSTR b, ULONG* n) { return skf.SKF_EnumFiles(app, b, n); }, "FILEONE");
}

// An RSA-1024 signature the card cuts short (80 58) is no signature.
TEST_F(SkfGmCardAnswers, ACutRsaSignatureIsNoSignature)
{
    HCONTAINER cnt = nullptr;
    ASSERT_EQ(LoginUser(app), SAR_OK);
    ASSERT_EQ(skf.SKF_CreateContainer(app, const_cast<char*>("rsa"), &cnt), SAR_OK);
    RSAPUBLICKEYBLOB pub{};
    ASSERT_EQ(skf.SKF_GenRSAKeyPair(cnt, 1024, &pub), SAR_OK);
    Bytes digest(32, 0x5D);
    for (const Fault& f : {Fault{"cut-command", "58=0", "58"}, Fault{"cut-command", "58=127", "58"},
                           Fault{"fail-command", "58=6A94", "58"}}) {
        SCOPED_TRACE(std::string(f.kind) + " " + f.arg);
        ASSERT_NO_FATAL_FAILURE(Arm(f));
        Bytes sig(256);
        ULONG n = static_cast<ULONG>(sig.size());
        EXPECT_EQ(skf.SKF_RSASignData(cnt, digest.data(), static_cast<ULONG>(digest.size()), sig.data(), &n), SAR_FAIL)
            << "a signature of " << n << " bytes";
        ExpectSent(f);
        n = static_cast<ULONG>(sig.size());
        ASSERT_EQ(skf.SKF_RSASignData(cnt, digest.data(), static_cast<ULONG>(digest.size()), sig.data(), &n), SAR_OK);
        ASSERT_EQ(n, 128u);
        EXPECT_EQ(skf.SKF_RSAVerify(dev, &pub, digest.data(), static_cast<ULONG>(digest.size()), sig.data(), n),
                  SAR_OK);
    }
    skf.SKF_CloseContainer(cnt);
}

}  // namespace
}  // namespace skfe2e
