#include "VtFatCrypto.h"

#include <openssl/crypto.h>

#include "VtGmCrypto.h"

namespace vt {
namespace {
constexpr uint32_t kDes2Key = 0x80000200;
}

bool Des2Ecb(bool encrypt, const Bytes& key16, const Bytes& in, Bytes* out) {
    if (key16.size() != 16 || in.empty() || in.size() % 8) return false;
    return SymmRun(kDes2Key, false, encrypt, key16, nullptr, in, out);
}

Bytes RetailMac4(const Bytes& key16, const uint8_t iv[8], const Bytes& data) {
    if (key16.size() != 16) return {};
    Bytes padded = data;
    padded.push_back(0x80);
    while (padded.size() % 8) padded.push_back(0);
    // Single DES under the first half is triple DES with that half twice.
    Bytes k1;
    k1.reserve(16);
    k1.insert(k1.end(), key16.begin(), key16.begin() + 8);
    k1.insert(k1.end(), key16.begin(), key16.begin() + 8);
    Bytes chain(iv, iv + 8), out;
    Bytes head(padded.begin(), padded.end() - 8), last(padded.end() - 8, padded.end());
    if (!head.empty()) {
        if (!SymmRun(kDes2Key, true, true, k1, &chain, head, &out)) return {};
    }
    for (size_t i = 0; i < 8; i++) last[i] ^= chain[i];
    if (!Des2Ecb(true, key16, last, &out)) return {};
    OPENSSL_cleanse(k1.data(), k1.size());
    return Bytes(out.begin(), out.begin() + 4);
}

Bytes FatPinKey(const Bytes& pin, const Bytes& serial) {
    Bytes m = pin;
    m.insert(m.end(), serial.begin(), serial.end());
    Bytes h = Sm3(m);
    OPENSSL_cleanse(m.data(), m.size());
    Bytes key;
    bool ok = Sm4Ecb(true, h.data(), Bytes(h.begin() + 16, h.end()), &key);
    OPENSSL_cleanse(h.data(), h.size());
    return ok ? key : Bytes();
}

Bytes Md5(const Bytes& data) {
    Bytes o(16);
    unsigned n = 0;
    if (EVP_Digest(data.data(), data.size(), o.data(), &n, EVP_md5(), nullptr) != 1) return {};
    return o;
}

}  // namespace vt
