// The test's own cryptography, libcrypto's, for what the table checks
// against the token: a signature that verifies with the public key the
// token gives, a ciphertext for the token to open, a
// certificate of the token's key.
#pragma once
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "tests/support/openssl_keys.h"

namespace answers {

using Bytes = std::vector<unsigned char>;

using openssltest::RsaPublicKey;
using openssltest::Sm2PublicKey;

// Whether sig is a signature of the key over data: RSA PKCS#1 v1.5 with
// SHA-256 over the data, SM2 (DER) over data taken as the digest.
inline bool Verifies(EVP_PKEY* key, const Bytes& data, const Bytes& sig)
{
    if (!key) return false;
    bool ok = false;
    if (EVP_PKEY_is_a(key, "RSA")) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
             EVP_DigestVerify(md, sig.data(), sig.size(), data.data(), data.size()) == 1;
        EVP_MD_CTX_free(md);
    } else {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
        ok = c && EVP_PKEY_verify_init(c) == 1 &&
             EVP_PKEY_verify(c, sig.data(), sig.size(), data.data(), data.size()) == 1;
        EVP_PKEY_CTX_free(c);
    }
    return ok;
}

// data enciphered to the key: RSA PKCS#1 v1.5, or SM2 as its DER.
inline Bytes Encrypt(EVP_PKEY* key, const Bytes& data)
{
    EVP_PKEY_CTX* c = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    Bytes out(data.size() + 1024);
    size_t n = out.size();
    bool ok = c && EVP_PKEY_encrypt_init(c) == 1;
    if (ok && EVP_PKEY_is_a(key, "RSA")) ok = EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1;
    ok = ok && EVP_PKEY_encrypt(c, out.data(), &n, data.data(), data.size()) == 1;
    EVP_PKEY_CTX_free(c);
    out.resize(ok ? n : 0);
    return out;
}

// The parts of a private key made here for the token to import: RSA's
// eight (n, e, d, p, q, dp, dq, qinv), SM2's scalar and point (d, x, y).
inline std::vector<Bytes> PrivateParts(EVP_PKEY* key)
{
    std::vector<Bytes> parts;
    if (!key) return parts;
    if (EVP_PKEY_is_a(key, "RSA")) {
        static const char* const kNames[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                             OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                             OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                             OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
        for (const char* name : kNames) {
            BIGNUM* bn = nullptr;
            if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
            Bytes v(static_cast<size_t>(BN_num_bytes(bn)));
            BN_bn2bin(bn, v.data());
            BN_clear_free(bn);
            parts.push_back(v);
        }
        return parts;
    }
    BIGNUM* d = nullptr;
    unsigned char point[65] = {};
    size_t pointLen = 0;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen) == 1 &&
        pointLen == 65 && point[0] == 0x04) {
        parts.assign(1, Bytes(32));
        if (BN_bn2binpad(d, parts[0].data(), 32) != 32) parts.clear();
        else parts.insert(parts.end(), {Bytes(point + 1, point + 33), Bytes(point + 33, point + 65)});
    }
    BN_clear_free(d);
    return parts;
}

// A certificate (DER) of a public key, named CN=cn, signed by a key made
// for it.
inline Bytes CertificateOf(EVP_PKEY* key, const std::string& cn)
{
    EVP_PKEY* issuer = EVP_RSA_gen(1024);
    X509* x = X509_new();
    Bytes out;
    if (issuer && x && key) {
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        if (X509_sign(x, issuer, EVP_sha256()) > 0) {
            const int n = i2d_X509(x, nullptr);
            if (n > 0) {
                out.resize(static_cast<size_t>(n));
                unsigned char* p = out.data();
                i2d_X509(x, &p);
            }
        }
    }
    X509_free(x);
    EVP_PKEY_free(issuer);
    return out;
}

}  // namespace answers
