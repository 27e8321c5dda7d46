// One private vtoken with one token, the library loaded through the C
// client as an application loads it, and the tokenui stand-in for the
// confirmation the fingerprint sensor shows.  The library stays loaded for
// the whole process and reads its settings once: the bus and the stand-in's
// directory are the process's, and each case has a server of its own.
#pragma once
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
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
