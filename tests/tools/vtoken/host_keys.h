// The host side of the key tests: OpenSSL key objects built from what a
// card answers, PEM files for the openssl command line, SM2 signatures and
// ciphertexts in the card's raw layouts.
#pragma once
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>

#include "vt_client.h"

namespace vtc {

// OpenSSL key objects for the host side.
inline EVP_PKEY* Sm2Pub(const Bytes& xy) {
    // The key parameter wants an uncompressed point: a 04 byte, then x and y. The 64 bytes of xy
    // so become 65. k stays null if OpenSSL refuses the point, and the caller frees the key.
    Bytes pt = Cat({{0x04}, xy});
    char group[] = "SM2";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size()),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_fromdata_init(c);
    EVP_PKEY_fromdata(c, &k, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(c);
    return k;
}

inline EVP_PKEY* RsaPub(const Bytes& n, const Bytes& e) {
    // The builder only refers to the numbers until OSSL_PARAM_BLD_to_param has copied them, so bn
    // and be must outlive that call and are freed at the end. The caller owns the returned key.
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* p = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_fromdata_init(c);
    EVP_PKEY_fromdata(c, &k, EVP_PKEY_PUBLIC_KEY, p);
    EVP_PKEY_CTX_free(c);
    OSSL_PARAM_free(p);
    OSSL_PARAM_BLD_free(b);
    BN_free(bn);
    BN_free(be);
    return k;
}

inline std::string PemOf(EVP_PKEY* k, const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    PEM_write_PUBKEY(f, k);
    fclose(f);
    return path;
}

inline Bytes DerSig(const uint8_t* rs) {
    ECDSA_SIG* s = ECDSA_SIG_new();
    // set0 hands both numbers over to s, so ECDSA_SIG_free releases them as well; rs must hold 64
    // bytes.
    ECDSA_SIG_set0(s, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
    unsigned char* p = nullptr;
    // With p null, OpenSSL allocates the output itself, so it is copied and then given to
    // OPENSSL_free.
    int n = i2d_ECDSA_SIG(s, &p);
    Bytes out(p, p + n);
    OPENSSL_free(p);
    ECDSA_SIG_free(s);
    return out;
}

// SM2 encryption by OpenSSL, as raw C1 (x || y) || C3 || C2.
inline Bytes Sm2Enc(EVP_PKEY* pub, const Bytes& msg) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr);
    size_t n = 0;
    EVP_PKEY_encrypt_init(c);
    // The first call, without a buffer, gives only an upper bound; the second sets n to the true
    // length, hence the resize afterwards.
    EVP_PKEY_encrypt(c, nullptr, &n, msg.data(), msg.size());
    Bytes der(n);
    EVP_PKEY_encrypt(c, der.data(), &n, msg.data(), msg.size());
    EVP_PKEY_CTX_free(c);
    der.resize(n);
    // SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }
    size_t at = 2 + ((der[1] & 0x80) ? (der[1] & 0x7F) : 0);
    // Copies one element's content and steps past it. A length byte with the top bit set counts
    // the length bytes after it: 81 90 gives k = 1, len = 144 and a 3-byte header.
    auto next = [&](Bytes* v) {
        size_t len = der[at + 1];
        size_t hdr = 2;
        if (len & 0x80) {
            size_t k = len & 0x7F;
            len = 0;
            for (size_t i = 0; i < k; i++) len = len << 8 | der[at + 2 + i];
            hdr += k;
        }
        v->assign(der.begin() + static_cast<long>(at + hdr), der.begin() + static_cast<long>(at + hdr + len));
        at += hdr + len;
    };
    Bytes x, y, c3, c2;
    next(&x);
    next(&y);
    next(&c3);
    next(&c2);
    // DER integers drop leading zeros and gain a 00 before a high top bit, so a coordinate may
    // have 31 or 33 bytes; raw C1 needs exactly 32.
    auto fix = [](Bytes v) {
        while (v.size() > 32) v.erase(v.begin());
        while (v.size() < 32) v.insert(v.begin(), 0);
        return v;
    };
    return Cat({fix(x), fix(y), c3, c2});
}

}  // namespace vtc
