// Helpers for the asymmetric-crypto tests: hex, private temp dirs, files and
// the openssl command line as an outside peer.
#pragma once
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QvCommonLib.h"
#include "QvSettings.h"
#include "QvTypes.h"
#include "tests/support/hex.h"

namespace asymtest {

using Bytes = std::vector<u8>;

using testhex::Hex;

inline std::string ToHex(const u8* p, size_t n) { return testhex::ToHex(p, n, testhex::Case::Upper); }
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// A private directory removed with its content at the end of the test.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/qvasym-XXXXXX";
        const char* p = mkdtemp(tmpl);
        if (p) path_ = p;
    }
    ~TempDir()
    {
        if (!path_.empty()) (void)!system(("rm -rf '" + path_ + "'").c_str());
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const Bytes& b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs a command line (test-built text only), output discarded; true on exit 0.
inline bool Shell(const std::string& cmd)
{
    const int rc = system((cmd + " >/dev/null 2>&1").c_str());
    return rc == 0;
}

inline Bytes Digest(const char* name, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr);
    out.resize(n);
    return out;
}

inline Bytes Random(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = static_cast<u8>(seed >> 16);
    }
    return b;
}

// The curve groups live from the common library's init to its release; its
// OS part works in a private IPC directory of this test process.
class CommonLibEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        std::ofstream(dir_.File("settings")) << "ipc.dir = " << dir_.File("ipc") << "\n";
        setenv("TOKENP11_SETTINGS", dir_.File("settings").c_str(), 1);
        QvSettingsReload();
        ASSERT_EQ(QvCommonLibInit(), 0u);
    }
    void TearDown() override
    {
        QvCommonLibRelease();
        unsetenv("TOKENP11_SETTINGS");
        QvSettingsReload();
    }

private:
    TempDir dir_;
};
inline ::testing::Environment* const kCommonLibEnv = ::testing::AddGlobalTestEnvironment(new CommonLibEnv);

}  // namespace asymtest
