// Small helpers shared by the hash and cipher tests: hex text, patterned and
// random buffers, and running the openssl command line on private files.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "QvTypes.h"
#include "tests/support/hex.h"

namespace qvtest {

using Bytes = std::vector<u8>;

using testhex::Hex;
using testhex::ToHex;


inline Bytes Ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(i);
    return b;
}

inline Bytes Random(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<u8>(rng());
    return b;
}

// A private directory removed with its files when the object goes away.
class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/qvcrypto-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs an openssl command line (arguments built by the test itself); true on exit status 0.
inline bool RunOpenssl(const std::string& args) {
    const std::string cmd = "openssl " + args + " 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace qvtest
