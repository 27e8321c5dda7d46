// One private vtoken with one token, the library loaded through the C
// client as an application loads it, and the tokenui stand-in for the
// confirmation the fingerprint sensor shows.  The library stays loaded for
// the whole process and reads its settings once: the bus and the stand-in's
// directory are the process's, and each case has a server of its own.
#pragma once
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/skf/skf_e2e.h"
#include "tests/skf/skf_std.h"
#include "tests/support/process_vtoken.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uistub_standin.h"

namespace skfe2e {

using Bytes = std::vector<unsigned char>;

// The blank card's device key, which the settings file names for the test.
constexpr char kCardKeyHex[] = "31323334353637383132333435363738";
inline Bytes CardKey() { return Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'}; }

constexpr ULONG kSecurityStatus = 0x0A100016;  // the card's security status is not met
constexpr ULONG kPinIncorrect = 0x0A000024;
constexpr ULONG kPinLocked = 0x0A000025;
constexpr ULONG kPinLenRange = 0x0A000027;
constexpr ULONG kUserTypeInvalid = 0x0A00002A;
constexpr ULONG kFileExists = 0x0A00002F;

// SM4 in ECB over whole blocks, no padding (OpenSSL, the test's own peer).
inline Bytes Sm4Ecb(const Bytes& key, const Bytes& in)
{
    Bytes out(in.size() + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// The last block of SM4-CBC from iv over in (whole blocks).
inline Bytes Sm4CbcMac(const Bytes& key, const Bytes& iv, const Bytes& in)
{
    Bytes out(in.size() + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_EncryptInit_ex(c, EVP_sm4_cbc(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    return Bytes(out.begin() + (n + m - 16), out.begin() + (n + m));
}

// ISO/IEC 9797-1 padding method 2 to whole 16-byte blocks.
inline Bytes Pad80(Bytes b)
{
    b.push_back(0x80);
    while (b.size() % 16) b.push_back(0);
    return b;
}

inline std::vector<std::string> NameList(const char* list, ULONG size)
{
    std::vector<std::string> out;
    for (ULONG at = 0; at < size && list[at];) {
        out.emplace_back(list + at);
        at += static_cast<ULONG>(out.back().size()) + 1;
    }
    return out;
}

// The public half of a container key as OpenSSL's key: an SM2 point or an
// RSA modulus and exponent, from the interface's blob.  The caller frees it.
inline EVP_PKEY* FromParams(const char* type, OSSL_PARAM_BLD* b)
{
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(c) != 1 || EVP_PKEY_fromdata(c, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
    EVP_PKEY_CTX_free(c);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    return key;
}

inline EVP_PKEY* Sm2Of(const ECCPUBLICKEYBLOB& blob)
{
    Bytes point = {0x04};
    point.insert(point.end(), blob.XCoordinate + 32, blob.XCoordinate + 64);
    point.insert(point.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    return FromParams("SM2", b);
}

inline EVP_PKEY* RsaOf(const RSAPUBLICKEYBLOB& blob)
{
    BIGNUM* n = BN_bin2bn(blob.Modulus + 256 - blob.BitLen / 8, static_cast<int>(blob.BitLen / 8), nullptr);
    BIGNUM* e = BN_bin2bn(blob.PublicExponent, 4, nullptr);
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e);
    EVP_PKEY* key = FromParams("RSA", b);
    BN_free(n);
    BN_free(e);
    return key;
}

// Runs body in a child process made by fork (a second process of the user,
// which starts the library afresh), so that a crash fails the test instead
// of ending it; the child's result is its exit status (0 passes), 1000 and
// the signal when one ended it (SIGALRM after 120 s).  The child leaves with
// _exit: nothing of the parent's runs twice.
inline int InChild(const std::function<int()>& body)
{
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        alarm(120);
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Connects the library's one token from scratch: what a child must do.
inline DEVHANDLE ConnectAgain(SkfClient& skf)
{
    for (int i = 0; i < 500; ++i) {
        char list[256];
        ULONG size = sizeof list;
        DEVHANDLE h = nullptr;
        if (skf.SKF_EnumDev(1, list, &size) == SAR_OK && size == 17 && skf.SKF_ConnectDev(list, &h) == SAR_OK)
            return h;
        usleep(20000);
    }
    return nullptr;
}

// The stand-in's directory and the bus that the settings name, one pair for
// the process (vtokentest::ProcessVtoken), removed at exit.
struct SkfPlace {
    std::string uiDir = testtmp::MakeTempDir("skfe2e");
    vtokentest::Vtoken& vt = vtokentest::ProcessVtoken(uistubtest::StandInSettings(uiDir, 5000) +
                                                       "device.default_auth_key = " + kCardKeyHex + "\n");
    ~SkfPlace()
    {
        uistubtest::StopStandIns(uiDir + "/log");
        testtmp::RemoveTempDir(uiDir);
    }
    static SkfPlace& Get()
    {
        static SkfPlace place;
        return place;
    }
};

class SkfToken : public ::testing::Test {
protected:
    std::string uiDir = SkfPlace::Get().uiDir;
    vtokentest::Vtoken& vt = SkfPlace::Get().vt;
    SkfClient skf{};
    std::string serial;
    DEVHANDLE dev = nullptr;

    void SetUp() override
    {
        vtokentest::FreshServer(vt);
        ASSERT_GT(vt.server, 0) << "vtoken did not start";
        // The confirmation stays up while the card waits for the finger.
        std::ofstream(uiDir + "/script") << "0x10004 delay=60000 ok\n* ok\n";
        char missing[2048];
        ASSERT_EQ(skf_client_open(&skf, TOKENP11_LIB_PATH, missing, sizeof missing), SKF_STD_FUNCTION_COUNT)
            << "missing: " << missing;
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        ASSERT_NO_FATAL_FAILURE(ConnectWhenListed());
    }
    // The case's token goes with its server, and the next case begins once
    // the library has seen it go.
    void TearDown() override
    {
        if (dev) skf.SKF_DisConnectDev(dev);
        uistubtest::StopStandIns(uiDir + "/log");
        vt.Stop();
        if (skf.SKF_EnumDev) {
            EXPECT_TRUE(skftest::NoDeviceListed(skf)) << "the case's token is still listed";
        }
    }
    // The library stays loaded until the process ends, as applications
    // keep it.

    // Connects the one token once the library lists it (20 s at most).
    void ConnectWhenListed()
    {
        for (int i = 0; i < 2000; ++i) {
            char list[256];
            ULONG size = sizeof list;
            DEVHANDLE h = nullptr;
            if (skf.SKF_EnumDev(1, list, &size) == SAR_OK && size == 17 && skf.SKF_ConnectDev(list, &h) == SAR_OK) {
                dev = h;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the token was not listed";
    }

    // vtoken stops and starts again with the same card; the library keeps
    // running and finds it on the new bus.
    void RestartToken()
    {
        skf.SKF_DisConnectDev(dev);
        dev = nullptr;
        vt.Stop();
        vt.Start();
        ASSERT_EQ(vt.Insert("hid", serial), serial);
        // The old token must have left the list before the new one counts.
        ASSERT_NO_FATAL_FAILURE(ConnectWhenListed());
        BYTE r[8];
        for (int i = 0; i < 200 && skf.SKF_GenRandom(dev, r, sizeof r) != SAR_OK; ++i) {
            skf.SKF_DisConnectDev(dev);
            dev = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_NO_FATAL_FAILURE(ConnectWhenListed());
        }
    }

    void Finger(const std::string& event) { vt.Ctl({"fault", "--serial", serial, "finger", event}); }

    // Device authentication with a key: the card's challenge enciphered.
    ULONG DevAuth(const Bytes& key)
    {
        Bytes challenge(8);
        if (ULONG rc = skf.SKF_GenRandom(dev, challenge.data(), 8)) return rc;
        challenge.resize(16, 0);
        Bytes answer = Sm4Ecb(key, challenge);
        return skf.SKF_DevAuth(dev, answer.data(), static_cast<ULONG>(answer.size()));
    }

    // A fresh application with known PINs (6 tries each) and its handle.
    HAPPLICATION CreateApp(const char* name, DWORD fileRights = 0x11)
    {
        HAPPLICATION h = nullptr;
        EXPECT_EQ(skf.SKF_CreateApplication(dev, const_cast<char*>(name), const_cast<char*>("12345678"), 6,
                                            const_cast<char*>("87654321"), 6, fileRights, &h),
                  SAR_OK)
            << name;
        return h;
    }

    ULONG LoginUser(HAPPLICATION app, const char* pin = "87654321")
    {
        ULONG retry = 0;
        return skf.SKF_VerifyPIN(app, 1, const_cast<char*>(pin), &retry);
    }
};

}  // namespace skfe2e
