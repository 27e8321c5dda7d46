// Keys between the tests and openssl: public keys written as PEM for the
// openssl command line (from the raw values the token and the PKCS#11
// attributes hold), and the components of an RSA private key openssl made.
#pragma once
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/QvTypes.h"
#include "crypto/QvAsymKey.h"

namespace openssltest {

inline bool WritePublicPem(EVP_PKEY* key, const std::string& path)
{
    if (!key) return false;
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    const bool ok = PEM_write_PUBKEY(f, key) == 1;
    fclose(f);
    return ok;
}

// A public key of the type given from the parameters built (which it
// frees), as OpenSSL's key (the caller frees it); nullptr when they make none.
inline EVP_PKEY* PublicKeyFromParams(const char* type, OSSL_PARAM_BLD* bld)
{
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

// An RSA public key from its big-endian modulus and exponent, as OpenSSL's
// key (the caller frees it); nullptr when the values make none.
inline EVP_PKEY* RsaPublicKey(const std::vector<u8>& modulus, const std::vector<u8>& exponent)
{
    if (modulus.empty() || exponent.empty()) return nullptr;
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    EVP_PKEY* key = PublicKeyFromParams("RSA", bld);
    BN_free(n);
    BN_free(e);
    return key;
}

// An SM2 public key from its point's coordinates (32 bytes each), as
// OpenSSL's key (the caller frees it); nullptr when they make none.
inline EVP_PKEY* Sm2PublicKey(const std::vector<u8>& x, const std::vector<u8>& y)
{
    if (x.size() != 32 || y.size() != 32) return nullptr;
    std::vector<u8> point = {0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    return PublicKeyFromParams("SM2", bld);
}

// The same key written as PEM.
inline bool RsaPublicPem(const std::vector<u8>& modulus, const std::vector<u8>& exponent, const std::string& path)
{
    EVP_PKEY* key = RsaPublicKey(modulus, exponent);
    const bool ok = key && WritePublicPem(key, path);
    EVP_PKEY_free(key);
    return ok;
}

inline bool RsaPublicPem(const BlkAsymKeyTag& pub, const std::string& path)
{
    return RsaPublicPem(std::vector<u8>(pub.rsa.modulus, pub.rsa.modulus + pub.keyLen),
                        std::vector<u8>(pub.rsa.exponent, pub.rsa.exponent + pub.rsa.exponentLen), path);
}

// An SM2 public key from its 32-byte coordinates.
inline bool Sm2PublicPem(const u8* x, const u8* y, const std::string& path)
{
    u8 point[65] = {0x04};
    memcpy(point + 1, x, 32);
    memcpy(point + 33, y, 32);
    char group[] = "SM2";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    const bool made = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
                      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    const bool ok = made && WritePublicPem(key, path);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

inline bool Sm2PublicPem(const BlkAsymKeyTag& pub, const std::string& path)
{
    return Sm2PublicPem(pub.sm2.x, pub.sm2.y, path);
}

// The eight components of an RSA private key in a PEM file, big-endian, in
// the order n, e, d, p, q, dp, dq, qinv.
inline bool RsaPrivateParts(const std::string& pemPath, std::vector<std::vector<u8>>* parts)
{
    FILE* f = fopen(pemPath.c_str(), "r");
    if (!f) return false;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!key) return false;
    static const char* const kNames[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    parts->clear();
    bool ok = true;
    for (const char* name : kNames) {
        BIGNUM* bn = nullptr;
        if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
            ok = false;
            break;
        }
        std::vector<u8> v(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, v.data());
        BN_clear_free(bn);
        parts->push_back(v);
    }
    EVP_PKEY_free(key);
    return ok;
}

// The scalar and the public point of an SM2 private key in a PEM file.
inline bool Sm2PrivateParts(const std::string& pemPath, std::vector<u8>* d, std::vector<u8>* x, std::vector<u8>* y)
{
    FILE* f = fopen(pemPath.c_str(), "r");
    if (!f) return false;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!key) return false;
    BIGNUM* bn = nullptr;
    u8 point[65] = {};
    size_t pointLen = 0;
    bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &bn) == 1 &&
              EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen) == 1 &&
              pointLen == 65 && point[0] == 0x04;
    if (ok) {
        d->assign(32, 0);
        ok = BN_bn2binpad(bn, d->data(), 32) == 32;
        x->assign(point + 1, point + 33);
        y->assign(point + 33, point + 65);
    }
    BN_clear_free(bn);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace openssltest
