// Helpers of the UI tests: hex, outside computations through python3 and
// the openssl command line, and a private environment for the stand-in.
#pragma once
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/QvTypes.h"
#include "tests/support/hex.h"

namespace UiTest {

// The derivation constant the library and tokenui share.
constexpr const char* kDeriveConstant = "QvUiChannelKy";

inline std::string Hex(const u8* p, size_t n) { return testhex::ToHex(p, n); }

inline std::string Run(const std::string& cmd)
{
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        pclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The payload key from a seed, computed by Python's hashlib.
inline std::string PythonDeriveKey(const std::string& seedHex)
{
    const std::string py =
        "import hashlib,sys\n"
        "s=bytes.fromhex(sys.argv[1])[:16]\n"
        "a=hashlib.sha1(s).digest()[:16]\n"
        "b=hashlib.sha1(sys.argv[2].encode()).digest()[6:20]\n"
        "h=hashlib.sha1(a+b+a+b).digest()\n"
        "print((h+a[12:16]).hex())\n";
    return Run("/usr/bin/python3 -c '" + py + "' " + seedHex + " " + kDeriveConstant);
}

}  // namespace UiTest
