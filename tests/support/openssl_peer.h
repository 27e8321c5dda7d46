// What the end-to-end tests need to hand data to the openssl command line
// and take its output back: files, the command itself, and the DER form of
// SM2 ciphertext (SEQUENCE of x, y, hash, cipher) that openssl speaks while
// the token speaks the raw x || y || hash || cipher.
#pragma once
#include <openssl/evp.h>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "common/QvTypes.h"
#include "vtoken_fixture.h"

namespace openssltest {

using Bytes = std::vector<u8>;

constexpr const char* kOpenssl = "/usr/bin/openssl";

inline void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs openssl with the arguments (no shell); its standard output to *out.
inline int Openssl(std::initializer_list<std::string> args, std::string* out = nullptr)
{
    std::vector<std::string> argv = {kOpenssl};
    argv.insert(argv.end(), args.begin(), args.end());
    return vtokentest::Run(argv, out);
}

inline Bytes DerLength(size_t n)
{
    if (n < 0x80) return {static_cast<u8>(n)};
    if (n < 0x100) return {0x81, static_cast<u8>(n)};
    return {0x82, static_cast<u8>(n >> 8), static_cast<u8>(n)};
}

// One DER element; an INTEGER's value is made minimal and non-negative.
inline Bytes DerItem(u8 tag, Bytes v)
{
    if (tag == 0x02) {
        while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
        if (v[0] & 0x80) v.insert(v.begin(), 0);
    }
    Bytes out = {tag};
    const Bytes len = DerLength(v.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

// One DER element's content at *at (tag checked), moving past it.
inline Bytes DerTake(const Bytes& d, size_t* at, u8 tag)
{
    if (*at + 2 > d.size() || d[*at] != tag) return Bytes();
    size_t len = d[*at + 1], head = 2;
    if (len & 0x80) {
        const size_t n = len & 0x7F;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | d[*at + 2 + i];
        head += n;
    }
    if (*at + head + len > d.size()) return Bytes();
    Bytes out(d.begin() + static_cast<long>(*at + head), d.begin() + static_cast<long>(*at + head + len));
    *at += head + len;
    return out;
}

// The token's raw SM2 ciphertext (C1 C3 C2) as openssl's DER.
inline Bytes Sm2RawToDer(const Bytes& raw)
{
    Bytes body;
    for (const Bytes& item : {DerItem(0x02, Bytes(raw.begin(), raw.begin() + 32)),
                              DerItem(0x02, Bytes(raw.begin() + 32, raw.begin() + 64)),
                              DerItem(0x04, Bytes(raw.begin() + 64, raw.begin() + 96)),
                              DerItem(0x04, Bytes(raw.begin() + 96, raw.end()))})
        body.insert(body.end(), item.begin(), item.end());
    return DerItem(0x30, body);
}

// The token's raw SM2 ciphertext (C1 C3 C2) opened by libcrypto with an SM2
// private key; empty when it does not open.
inline Bytes Sm2DecryptRaw(EVP_PKEY* key, const Bytes& raw)
{
    const Bytes der = Sm2RawToDer(raw);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(raw.size());
    size_t n = out.size();
    const bool ok = c && EVP_PKEY_decrypt_init(c) == 1 && EVP_PKEY_decrypt(c, out.data(), &n, der.data(), der.size()) == 1;
    EVP_PKEY_CTX_free(c);
    out.resize(ok ? n : 0);
    return out;
}

// openssl's SM2 ciphertext as the raw C1 C3 C2 the token takes.
inline Bytes Sm2DerToRaw(const Bytes& der)
{
    size_t at = 0;
    const Bytes seq = DerTake(der, &at, 0x30);
    size_t in = 0;
    const Bytes parts[4] = {DerTake(seq, &in, 0x02), DerTake(seq, &in, 0x02), DerTake(seq, &in, 0x04),
                            DerTake(seq, &in, 0x04)};
    Bytes raw;
    for (int i = 0; i < 2; ++i) {
        Bytes v = parts[i];
        while (v.size() > 32 && v[0] == 0) v.erase(v.begin());
        raw.insert(raw.end(), 32 - v.size(), 0);
        raw.insert(raw.end(), v.begin(), v.end());
    }
    raw.insert(raw.end(), parts[2].begin(), parts[2].end());
    raw.insert(raw.end(), parts[3].begin(), parts[3].end());
    return raw;
}

}  // namespace openssltest
