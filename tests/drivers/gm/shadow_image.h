// A GM file write's shadow as the tests read its form, made apart from the
// driver (SM3 by OpenSSL), so that the driver settles shadows it did not
// make itself: the name, "QVOBJW" and the first 12 bytes of the SM3 of the
// file's name in hex; the content, a digest of all that follows it, "QVSW",
// version 2, the name's length, the size of the write's pieces (two bytes),
// the name in 32 bytes, offset and length, the SM3 of each piece of the
// range as it was before the write, then the new bytes; integers
// big-endian.
#pragma once
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/QvTypes.h"

namespace gmshadow {

using Bytes = std::vector<u8>;

inline Bytes Sm3(const u8* data, size_t n)
{
    Bytes d(32);
    unsigned len = 0;
    EVP_Digest(data, n, d.data(), &len, EVP_sm3(), nullptr);
    return d;
}

inline std::string ShadowName(const std::string& target)
{
    const Bytes d = Sm3(reinterpret_cast<const u8*>(target.data()), target.size());
    std::string name = "QVOBJW";
    char two[3];
    for (size_t i = 0; i < 12; ++i) {
        snprintf(two, sizeof two, "%02X", d[i]);
        name += two;
    }
    return name;
}

// The shadow of a write of data at offset into target over the bytes old,
// in pieces of piece bytes.
inline Bytes ShadowBytes(const std::string& target, u32 offset, u32 piece, const Bytes& old, const Bytes& data)
{
    Bytes b(32);
    b.insert(b.end(), {'Q', 'V', 'S', 'W', 2, static_cast<u8>(target.size()), static_cast<u8>(piece >> 8),
                       static_cast<u8>(piece)});
    Bytes name(32, 0);
    memcpy(name.data(), target.data(), target.size());
    b.insert(b.end(), name.begin(), name.end());
    for (u32 v : {offset, static_cast<u32>(data.size())})
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<u8>(v >> shift));
    for (size_t at = 0; at < old.size(); at += piece) {
        const Bytes d = Sm3(old.data() + at, std::min<size_t>(piece, old.size() - at));
        b.insert(b.end(), d.begin(), d.end());
    }
    b.insert(b.end(), data.begin(), data.end());
    const Bytes d = Sm3(b.data() + 32, b.size() - 32);
    memcpy(b.data(), d.data(), 32);
    return b;
}

}  // namespace gmshadow
