// Helpers for the DER, name and certificate tests: hex, private temp
// directories, running the openssl command line, and making certificates.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "QvTypes.h"
#include "tests/support/hex.h"

namespace dertest {

using Bytes = std::vector<u8>;

using testhex::Hex;

inline std::string ToHex(const u8* p, size_t n) { return testhex::ToHex(p, n, testhex::Case::Upper); }
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// A private directory removed when the object goes away.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/qvder-XXXXXX";
        const char* d = mkdtemp(tmpl);
        path_ = d ? d : "";
    }
    ~TempDir()
    {
        if (!path_.empty()) Run("rm -rf '" + path_ + "'");
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Runs a shell command (test-controlled text only); returns the exit code
    // and, when asked, what it printed on standard output.
    static int Run(const std::string& cmd, std::string* output = nullptr)
    {
        FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
        if (!p) return -1;
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        const int st = pclose(p);
        if (output) *output = out;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    std::string path_;
};

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const u8* p, size_t n)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
}
inline void WriteFile(const std::string& path, const Bytes& b) { WriteFile(path, b.data(), b.size()); }

// One self-signed certificate made by `openssl req -x509`, in DER.
struct CertCase {
    std::string name;     // label
    std::string keyArgs;  // -newkey argument and options
    std::string extra;    // further req options
};

inline std::vector<CertCase> CertCases()
{
    std::vector<CertCase> v = {
        {"rsa2048", "-newkey rsa:2048", "-sha256"},
    };
    for (const char* c : {"prime192v1", "secp224r1", "prime256v1", "secp384r1", "secp521r1", "secp192k1",
                          "secp224k1", "secp256k1"})
        v.push_back({c, std::string("-newkey ec -pkeyopt ec_paramgen_curve:") + c, "-sha256"});
    v.push_back({"sm2", "-newkey sm2", "-sm3 -sigopt distid:1234567812345678"});
    return v;
}

// Makes the certificate (and its key, key.pem) in dir; returns its DER.
inline Bytes MakeCert(const TempDir& dir, const CertCase& c, const std::string& subject,
                      const std::string& more = "")
{
    const std::string key = dir / (c.name + ".key.pem");
    const std::string der = dir / (c.name + ".der");
    const std::string cmd = "openssl req -x509 " + c.keyArgs + " " + c.extra + " -nodes -keyout '" + key +
                            "' -subj '" + subject + "' -days 400 -outform DER -out '" + der +
                            "' -addext 'keyUsage=critical,digitalSignature,keyEncipherment,keyCertSign' " + more;
    if (TempDir::Run(cmd) != 0) return {};
    return ReadFile(der);
}

}  // namespace dertest
