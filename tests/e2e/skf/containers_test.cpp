// An application with hundreds of containers through the smart-token
// interface: every container the card holds is listed (size query, then the
// list), found and used, across the sizes where a fixed host buffer once cut
// the list; a container that would make the list longer than the library
// reads is refused before anything is sent to make it.  vtoken fills the
// application in one step (its `containers` setting), so no test makes
// hundreds of containers one by one; a forked child reads everything back.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <cstdio>

#include "skf_token.h"

namespace skfe2e {
namespace {

constexpr ULONG kSgdSm2_1 = 0x00020100;
constexpr ULONG kReachMaxContainerCount = 0x0A000032;  // SAR_REACH_MAX_CONTAINER_COUNT
// The longest container list the library reads: one extended-length answer.
constexpr ULONG kListMax = 65536;
// Data bytes of one answer before the card continues with 61xx (vtoken).
constexpr long kPiece = 256;

// The name vtoken gives its i-th filler container (PROTOCOL.md, `containers`).
std::string FillerName(unsigned i)
{
    char name[40];
    snprintf(name, sizeof name, "%08x-0000-4000-8000-%012x", i, i);
    return name;
}

// A name of n characters no filler has.
std::string OwnName(size_t n, char c = 'k') { return std::string(n, c); }

// The 36-character name a client gives its key's container.
const std::string kUuid = "5c3e9a41-7d2b-4f60-9e8c-2a1b3c4d5e6f";

// The list through the interface as a caller reads it: the size, then the
// names into a buffer of that size.
struct Listing {
    ULONG queryRc = 1, fillRc = 1, size = 0;
    std::vector<std::string> names;
};
Listing ListContainers(SkfClient& skf, HAPPLICATION app)
{
    Listing l;
    l.queryRc = skf.SKF_EnumContainer(app, nullptr, &l.size);
    if (l.queryRc != SAR_OK) return l;
    std::vector<char> buf(l.size + 1, 0);
    ULONG n = l.size;
    l.fillRc = skf.SKF_EnumContainer(app, buf.data(), &n);
    if (l.fillRc == SAR_OK) l.names = NameList(buf.data(), n);
    return l;
}

// SM2 over a 32-byte digest, checked by OpenSSL with the exported key.
bool OpensslVerifiesDigest(const ECCPUBLICKEYBLOB& pub, const Bytes& e, const ECCSIGNATUREBLOB& sig)
{
    EVP_PKEY* key = Sm2Of(pub);
    bool ok = key != nullptr;
    ECDSA_SIG* rs = ECDSA_SIG_new();
    ECDSA_SIG_set0(rs, BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
    unsigned char* derBytes = nullptr;
    const int derLen = i2d_ECDSA_SIG(rs, &derBytes);
    const Bytes der = derLen > 0 ? Bytes(derBytes, derBytes + derLen) : Bytes();
    OPENSSL_free(derBytes);
    ECDSA_SIG_free(rs);
    EVP_PKEY_CTX* verify = ok ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    ok = verify && EVP_PKEY_verify_init(verify) == 1 &&
         EVP_PKEY_verify(verify, der.data(), der.size(), e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(verify);
    EVP_PKEY_free(key);
    return ok;
}

class SkfContainers : public SkfToken {
protected:
    // The application holds n containers, those missing made by vtoken.
    void Fill(const std::string& app, unsigned n)
    {
        ASSERT_EQ(vt.FillContainers(serial, app, n), 0) << "vtoken could not fill " << app;
    }
    long Commands() { return vt.Counter(serial, "commands"); }
    // Whether the card was asked to make a container since the last look.
    bool CreateSent()
    {
        const std::string trace = vt.Ctl({"trace", "--serial", serial});
        return trace.find("80 40 00 00") != std::string::npos;
    }
    // What the card answers for a list of size bytes: the first piece and
    // one GET RESPONSE per further piece.
    static long ListCommands(ULONG size) { return (static_cast<long>(size) + kPiece - 1) / kPiece; }

    // In a second process: the application's list is `want`, the container
    // `name` opens and signs with its SM2 key, which OpenSSL verifies.
    int ReadBackInChild(const std::string& appName, const std::vector<std::string>& want, const std::string& name)
    {
        return InChild([&] {
            DEVHANDLE d = ConnectAgain(skf);
            if (!d) return 2;
            HAPPLICATION a = nullptr;
            if (skf.SKF_OpenApplication(d, const_cast<char*>(appName.c_str()), &a) != SAR_OK) return 3;
            const Listing l = ListContainers(skf, a);
            if (l.queryRc != SAR_OK || l.fillRc != SAR_OK) return 4;
            if (l.names != want) return 5;
            HCONTAINER c = nullptr;
            if (skf.SKF_OpenContainer(a, const_cast<char*>(name.c_str()), &c) != SAR_OK) return 6;
            ULONG retry = 0;
            if (skf.SKF_VerifyPIN(a, 1, const_cast<char*>("87654321"), &retry) != SAR_OK) return 7;
            ECCPUBLICKEYBLOB pub{};
            ULONG n = sizeof pub;
            if (skf.SKF_ExportPublicKey(c, 1, reinterpret_cast<BYTE*>(&pub), &n) != SAR_OK) return 8;
            Bytes e(32);
            for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<unsigned char>(i * 7 + 1);
            ECCSIGNATUREBLOB sig{};
            if (skf.SKF_ECCSignData(c, e.data(), 32, &sig) != SAR_OK) return 9;
            if (!OpensslVerifiesDigest(pub, e, sig)) return 10;
            return skf.SKF_DisConnectDev(d) == SAR_OK ? 0 : 11;
        });
    }
};

// Across the sizes where the list outgrew a 4 KiB answer (110 / 111 names
// of 36 characters) and a 512-name list (512 / 513): the last container,
// made through the interface, is listed after all the others, found and
// signs; a listing costs one reading of the card's list each time.
TEST_F(SkfContainers, EveryContainerIsListedFoundAndSignsAcrossTheOldBounds)
{
    for (unsigned count : {110u, 111u, 512u, 513u}) {
        SCOPED_TRACE(count);
        const std::string appName = "MANY" + std::to_string(count);
        HAPPLICATION app = CreateApp(appName.c_str());
        ASSERT_NE(app, nullptr);
        ASSERT_EQ(LoginUser(app), SAR_OK);
        ASSERT_NO_FATAL_FAILURE(Fill(appName, count - 1));
        HCONTAINER cnt = nullptr;
        ASSERT_EQ(skf.SKF_CreateContainer(app, const_cast<char*>(kUuid.c_str()), &cnt), SAR_OK);
        ECCPUBLICKEYBLOB pub{};
        ASSERT_EQ(skf.SKF_GenECCKeyPair(cnt, kSgdSm2_1, &pub), SAR_OK);

        std::vector<std::string> want;
        for (unsigned i = 1; i < count; ++i) want.push_back(FillerName(i));
        want.push_back(kUuid);
        const ULONG size = static_cast<ULONG>(count * 37 + 1);

        const long before = Commands();
        const Listing l = ListContainers(skf, app);
        const long spent = Commands() - before;
        ASSERT_EQ(l.queryRc, SAR_OK);
        ASSERT_EQ(l.fillRc, SAR_OK);
        EXPECT_EQ(l.size, size);
        EXPECT_EQ(l.names, want);
        // The size query and the list: each one reading of the card's list.
        EXPECT_EQ(spent, 2 * ListCommands(size));

        EXPECT_EQ(ReadBackInChild(appName, want, kUuid), 0) << "the child's failing step, or 1000 + signal";
    }
}

// The list the library reads holds 65536 bytes.  With 1770 containers of
// 36 characters it holds 65491: a 45-character name would make it 65537
// and is refused with nothing sent to make it; a 44-character one fills it
// to the byte and is made, listed with a 64 KiB buffer, found and used;
// after it, even a one-character name is refused.
TEST_F(SkfContainers, AContainerThatWouldOutgrowTheListIsRefusedBeforeItIsMade)
{
    const std::string appName = "FULL";
    HAPPLICATION app = CreateApp(appName.c_str());
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(LoginUser(app), SAR_OK);
    ASSERT_NO_FATAL_FAILURE(Fill(appName, 1770));
    std::vector<std::string> want;
    for (unsigned i = 1; i <= 1770; ++i) want.push_back(FillerName(i));

    struct Case {
        std::string name;
        ULONG rc;
        ULONG sizeAfter;
    };
    const Case cases[] = {
        {OwnName(45), kReachMaxContainerCount, 65491},
        {OwnName(44), SAR_OK, kListMax},
        {OwnName(1, 'z'), kReachMaxContainerCount, kListMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        CreateSent();  // the trace starts here
        HCONTAINER h = nullptr;
        EXPECT_EQ(skf.SKF_CreateContainer(app, const_cast<char*>(c.name.c_str()), &h), c.rc);
        EXPECT_EQ(CreateSent(), c.rc == SAR_OK);
        if (c.rc == SAR_OK) {
            want.push_back(c.name);
            ECCPUBLICKEYBLOB pub{};
            ASSERT_EQ(skf.SKF_GenECCKeyPair(h, kSgdSm2_1, &pub), SAR_OK);
        } else {
            EXPECT_EQ(h, nullptr);
        }
        ULONG size = 0;
        ASSERT_EQ(skf.SKF_EnumContainer(app, nullptr, &size), SAR_OK);
        EXPECT_EQ(size, c.sizeAfter) << "nothing is left behind";
    }
    // A caller's 64 KiB buffer holds the whole list.
    std::vector<char> buf(kListMax);
    ULONG n = kListMax;
    ASSERT_EQ(skf.SKF_EnumContainer(app, buf.data(), &n), SAR_OK);
    EXPECT_EQ(n, kListMax);
    EXPECT_EQ(NameList(buf.data(), n), want);

    EXPECT_EQ(ReadBackInChild(appName, want, OwnName(44)), 0) << "the child's failing step, or 1000 + signal";
}

}  // namespace
}  // namespace skfe2e
