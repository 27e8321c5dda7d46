/*
 * Wraps OpenSSL into the digest, cipher, RSA and SM2 operations that the card commands call, using
 * raw byte strings and fixed-size coordinates at the interface. Numeric codes are turned into
 * OpenSSL algorithms in two lookup functions, and an unknown code makes the caller return empty,
 * zero, null or false. Failures are reported the same way, without exceptions or status words, so
 * callers must test each result. Stored keys travel as DER and are parsed again for use, and no
 * state is kept between calls: a CBC chaining value belongs to the caller and is updated in place.
 */
#include "VtGmCrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

namespace vt {
namespace {

// These deleters let the many early returns below release their OpenSSL objects without explicit
// cleanup.
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct BnFree {
    // The clearing form of free is used because some of these numbers are private scalars or RSA
    // factors.
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The code 0xFF, meaning no hash, is not known here; the RSA sign and verify functions handle it
// before they ask.
const EVP_MD* MdByCode(uint8_t code) {
    switch (code) {
    case 0x01: return EVP_sm3();
    case 0x02: return EVP_sha1();
    case 0x03: return EVP_sha256();
    case 0x04: return EVP_sha384();
    case 0x05: return EVP_sha512();
    default: return nullptr;
    }
}

// The low byte must be zero in alg, because session-key codes carry the cipher mode there and
// callers mask it off first. The cbc flag chooses between the two modes.
const EVP_CIPHER* CipherOf(uint32_t alg, bool cbc) {
    switch (alg) {
    case 0x00000400: return cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
    // Stand-in for the vendor 16-byte cipher (Slot algorithm 256), whose
    // definition is not public: SM4 has its key and block sizes, so the
    // token's session-key commands run end to end.  Not the real cipher.
    case 0x00000200: return cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
    case 0x80000200: return cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb();
    case 0x80000400: return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    case 0x80000800: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 0x80001000: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case 0x80002000: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    default: return nullptr;
    }
}

// A length of 100 is written as 64, 200 as 81 C8 and 300 as 82 01 2C. Two length bytes are the
// longest form, so a body may have at most 65535 bytes.
void PutDerLength(Bytes* out, size_t n) {
    if (n < 0x80) {
        out->push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out->push_back(0x81);
        out->push_back(static_cast<uint8_t>(n));
    } else {
        out->push_back(0x82);
        out->push_back(static_cast<uint8_t>(n >> 8));
        out->push_back(static_cast<uint8_t>(n));
    }
}

void PutDer(Bytes* out, uint8_t tag, const Bytes& body) {
    out->push_back(tag);
    PutDerLength(out, body.size());
    out->insert(out->end(), body.begin(), body.end());
}

// A DER INTEGER must be minimal and is signed, so leading zeros go and one zero returns when the
// top bit is set: 00 00 8F becomes 00 8F, and all zeros become a single 00. The input needs at
// least one byte.
Bytes DerUnsigned(const uint8_t* p, size_t n) {
    while (n > 1 && *p == 0) { p++; n--; }
    Bytes v;
    if (*p & 0x80) v.push_back(0);
    v.insert(v.end(), p, p + n);
    return v;
}

}  // namespace

Bytes Sha1(const Bytes& data) { return DigestByCode(0x02, data); }

// A successful digest has at least one byte, so an empty result can only mean an unknown code or a
// failure. DigestInit uses this to test a code with empty data.
Bytes DigestByCode(uint8_t code, const Bytes& data) {
    const EVP_MD* md = MdByCode(code);
    if (!md) return {};
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr)) return {};
    out.resize(n);
    return out;
}

Bytes PinKey(const Bytes& pin) {
    Bytes d = Sha1(pin);
    // SHA-1 gives 20 bytes, and the first 16 become the SM4 key.
    d.resize(16);
    return d;
}

Bytes Sm4Mac4(const uint8_t key[16], const uint8_t iv[16], const Bytes& data) {
    Bytes padded = data;
    // The 80 byte is added even when the data already fills whole blocks, so 16 bytes of data are
    // processed as 32.
    padded.push_back(0x80);
    while (padded.size() % 16) padded.push_back(0);
    // SymmRun overwrites the chaining value, so it works on a copy and the caller's iv stays as it
    // was.
    Bytes chain(iv, iv + 16), out;
    if (!SymmRun(0x400, true, true, Bytes(key, key + 16), &chain, padded, &out) || out.size() < 16) return {};
    // The MAC is the first 4 bytes of the last cipher block.
    return Bytes(out.end() - 16, out.end() - 12);
}

size_t SymmBlock(uint32_t alg) {
    const EVP_CIPHER* c = CipherOf(alg, false);
    return c ? static_cast<size_t>(EVP_CIPHER_get_block_size(c)) : 0;
}

// Zero means an unknown algorithm; the key agreement relies on this to refuse a code before it
// derives a key.
size_t SymmKeyLength(uint32_t alg) {
    const EVP_CIPHER* c = CipherOf(alg, false);
    return c ? static_cast<size_t>(EVP_CIPHER_get_key_length(c)) : 0;
}

// The input must be whole blocks, since padding is left to the callers. In CBC mode iv is both
// input and output, so a message split over several calls gives the same bytes as one call. The in
// and out arguments must be different objects, because out is overwritten before in is read.
bool SymmRun(uint32_t alg, bool cbc, bool encrypt, const Bytes& key, Bytes* iv, const Bytes& in, Bytes* out) {
    const EVP_CIPHER* c = CipherOf(alg, cbc);
    if (!c) return false;
    size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(c));
    if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(c)) || in.size() % block) return false;
    if (cbc && (!iv || iv->size() < block)) return false;
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    if (!x) return false;
    out->assign(in.size() + block, 0);
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherInit_ex(x, c, nullptr, key.data(), cbc ? iv->data() : nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(x, 0) == 1 &&
              EVP_CipherUpdate(x, out->data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(x, out->data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(x);
    // On failure out is left empty, so partial output does not reach the caller.
    out->resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    if (ok && cbc && !in.empty()) {
        // The next chaining value is the last ciphertext block, which is the output when
        // encrypting and the input when decrypting. For 32 bytes decrypted with a 16-byte block it
        // is input bytes 16 to 31. Empty input leaves iv unchanged.
        const Bytes& last = encrypt ? *out : in;
        iv->assign(last.end() - static_cast<long>(block), last.end());
    }
    return ok;
}

PKey RsaGenerate(unsigned bits) {
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* k = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0 ||
        EVP_PKEY_generate(ctx.get(), &k) <= 0)
        return nullptr;
    return PKey(k);
}

PKey RsaFromPublic(const Bytes& modulus, const Bytes& exponent) {
    Bn n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    Bn e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    // Empty input converts to the number zero, so this test refuses missing values as well as zero
    // ones.
    if (!n || !e || !b || BN_is_zero(n.get()) || BN_is_zero(e.get()) ||
        !OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e.get())) {
        OSSL_PARAM_BLD_free(b);
        return nullptr;
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    // The finished parameter array has its own copy of the numbers, so the builder can go now; n
    // and e had to live until the conversion.
    OSSL_PARAM_BLD_free(b);
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* k = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0) EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    return PKey(k);
}

bool RsaPublic(EVP_PKEY* key, Bytes* modulus, Bytes* exponent) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // An exponent longer than 4 bytes is refused because the output field for it has a fixed
    // width. OpenSSL allocates n and e here, so they are freed on both outcomes.
    bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) &&
              BN_num_bytes(e) <= 4;
    if (ok) {
        modulus->assign(static_cast<size_t>(BN_num_bytes(n)), 0);
        BN_bn2bin(n, modulus->data());
        exponent->assign(4, 0);
        // The exponent is padded on the left: 65537 becomes 00 01 00 01. The modulus is written at
        // its natural length.
        BN_bn2binpad(e, exponent->data(), 4);
    }
    BN_free(n);
    BN_free(e);
    return ok;
}

// This is the bare private-key operation, reached through decryption without padding. The input
// must be exactly as long as the modulus, and any padding is the caller's concern.
bool RsaRawPrivate(EVP_PKEY* key, const Bytes& in, Bytes* out) {
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t n = static_cast<size_t>(EVP_PKEY_get_size(key));
    if (!ctx || in.size() != n || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0)
        return false;
    out->assign(n, 0);
    if (EVP_PKEY_decrypt(ctx.get(), out->data(), &n, in.data(), in.size()) <= 0) return false;
    out->resize(n);
    return true;
}

// The data is a finished digest and is not hashed here; its length must match the hash named. With
// 0xFF no hash is set, so the bytes go under the type 1 padding as they are, without a DigestInfo
// around them.
bool RsaSignPkcs1(EVP_PKEY* key, uint8_t hashCode, const Bytes& data, Bytes* sig) {
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    const EVP_MD* md = hashCode == 0xFF ? nullptr : MdByCode(hashCode);
    if (!ctx || (hashCode != 0xFF && (!md || static_cast<size_t>(EVP_MD_get_size(md)) != data.size())) ||
        EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0))
        return false;
    // n enters the call as the buffer size and comes back as the number of bytes written, hence
    // the resize after it.
    size_t n = static_cast<size_t>(EVP_PKEY_get_size(key));
    sig->assign(n, 0);
    if (EVP_PKEY_sign(ctx.get(), sig->data(), &n, data.data(), data.size()) <= 0) return false;
    sig->resize(n);
    return true;
}

// The padding takes at least 11 bytes, so a 2048-bit key accepts up to 245 bytes. It is random, so
// the same input encrypts differently each time.
bool RsaEncryptPkcs1(EVP_PKEY* pub, const Bytes& in, Bytes* out) {
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr));
    size_t n = static_cast<size_t>(EVP_PKEY_get_size(pub));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return false;
    out->assign(n, 0);
    if (EVP_PKEY_encrypt(ctx.get(), out->data(), &n, in.data(), in.size()) <= 0) return false;
    out->resize(n);
    return true;
}

bool RsaDecryptPkcs1(EVP_PKEY* key, const Bytes& in, Bytes* out) {
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t n = static_cast<size_t>(EVP_PKEY_get_size(key));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return false;
    // The buffer starts at modulus size, the upper limit, and shrinks to the length found once the
    // padding is removed.
    out->assign(n, 0);
    if (EVP_PKEY_decrypt(ctx.get(), out->data(), &n, in.data(), in.size()) <= 0) return false;
    out->resize(n);
    return true;
}

bool RsaVerifyPkcs1(EVP_PKEY* pub, uint8_t hashCode, const Bytes& data, const Bytes& sig) {
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr));
    const EVP_MD* md = hashCode == 0xFF ? nullptr : MdByCode(hashCode);
    // The digest length rule mirrors RsaSignPkcs1. The final result must be exactly 1, since 0 is
    // a wrong signature and negative values are errors.
    return ctx && (hashCode == 0xFF || (md && static_cast<size_t>(EVP_MD_get_size(md)) == data.size())) &&
           EVP_PKEY_verify_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
           (!md || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0) &&
           EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// The bare public-key operation undoes RsaRawPrivate and has the same rule: the input is exactly
// as long as the modulus.
bool RsaRawPublic(EVP_PKEY* pub, const Bytes& in, Bytes* out) {
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr));
    size_t n = static_cast<size_t>(EVP_PKEY_get_size(pub));
    if (!ctx || in.size() != n || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0)
        return false;
    out->assign(n, 0);
    if (EVP_PKEY_encrypt(ctx.get(), out->data(), &n, in.data(), in.size()) <= 0) return false;
    out->resize(n);
    return true;
}

PKey RsaFromPkcs1Der(const Bytes& der) {
    const unsigned char* p = der.data();
    EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    PCtx check(k ? EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr) : nullptr);
    // The parser moves p past what it read, so p short of the end means trailing bytes and the key
    // is refused. The pairwise check then confirms that the private and public numbers belong
    // together.
    if (k && (p != der.data() + der.size() || !check || EVP_PKEY_pairwise_check(check.get()) != 1)) {
        EVP_PKEY_free(k);
        k = nullptr;
    }
    return PKey(k);
}

// The parts come in the order of the names table: modulus, public exponent, private exponent, two
// primes, two CRT exponents and the coefficient. Changing either order alone would assign numbers
// to the wrong roles.
PKey RsaFromParts(const std::vector<Bytes>& parts) {
    static const char* const names[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    if (parts.size() != 8) return nullptr;
    // The builder refers to these numbers until the array is made, so the vector keeps them alive
    // beyond the loop.
    std::vector<Bn> bns;
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    bool ok = b != nullptr;
    for (size_t i = 0; ok && i < 8; i++) {
        bns.emplace_back(BN_bin2bn(parts[i].data(), static_cast<int>(parts[i].size()), nullptr));
        ok = bns.back() && !BN_is_zero(bns.back().get()) && OSSL_PARAM_BLD_push_BN(b, names[i], bns.back().get());
    }
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(b) : nullptr;
    OSSL_PARAM_BLD_free(b);
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* k = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0) EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_KEYPAIR, params);
    OSSL_PARAM_free(params);
    // The parts must make a working key: a check catches a wrong part.
    PCtx check(k ? EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr) : nullptr);
    if (k && (!check || EVP_PKEY_pairwise_check(check.get()) != 1)) {
        EVP_PKEY_free(k);
        k = nullptr;
    }
    return PKey(k);
}

// Computes the SM2 identity hash: SM3 over the id length in bits, the id, the curve parameters a,
// b, Gx, Gy and the public point. An empty result stands for failure, which callers must test.
Bytes Sm2Z(const Bytes& id, const uint8_t xy[64]) {
    static const char* const kParams =
        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"   // a
        "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"   // b
        "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"   // Gx
        "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";  // Gy
    // The length field is 16 bits and counts bits: 0x1FFF bytes are 65528 bits and fit, one byte
    // more would not. A 16-byte id is written as 00 80.
    if (id.size() > 0x1FFF) return {};
    Bytes in;
    uint32_t entl = static_cast<uint32_t>(id.size() * 8);
    in.push_back(static_cast<uint8_t>(entl >> 8));
    in.push_back(static_cast<uint8_t>(entl));
    in.insert(in.end(), id.begin(), id.end());
    Bytes p;
    FromHex(kParams, &p);
    in.insert(in.end(), p.begin(), p.end());
    in.insert(in.end(), xy, xy + 64);
    return Sm3(in);
}

Bytes HmacSha256(const Bytes& key, const Bytes& data) {
    Bytes out(32);
    size_t n = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data.data(), data.size(),
                   out.data(), out.size(), &n) || n != 32)
        return {};
    return out;
}

// The public point is computed from the scalar as d times the generator, since the key is built
// from both halves. A scalar that Sm2ScalarInRange refuses gives a null key.
PKey Sm2FromPrivate(const uint8_t d[32]) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    Bn k(BN_bin2bn(d, 32, nullptr));
    EC_POINT* pt = g ? EC_POINT_new(g) : nullptr;
    uint8_t pub[65];
    EVP_PKEY* key = nullptr;
    bool ok = g && k && pt && Sm2ScalarInRange(k.get()) &&
              EC_POINT_mul(g, pt, k.get(), nullptr, nullptr, nullptr) == 1 &&
              EC_POINT_point2oct(g, pt, POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr) == sizeof pub;
    if (ok) {
        OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
        OSSL_PARAM* params = nullptr;
        if (b && OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) &&
            OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, k.get()) &&
            OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub))
            params = OSSL_PARAM_BLD_to_param(b);
        OSSL_PARAM_BLD_free(b);
        PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
        if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0) EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params);
        OSSL_PARAM_free(params);
    }
    EC_POINT_free(pt);
    EC_GROUP_free(g);
    return PKey(key);
}

bool Sm2SignWithId(EVP_PKEY* key, const Bytes& id, const Bytes& msg, uint8_t rs[64]) {
    if (!Sm2KeyInRange(key)) return false;
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_PKEY_CTX* p = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    uint8_t sig[128];
    size_t n = sizeof sig;
    // The id must be set before the signing starts, because OpenSSL hashes the identity value in
    // front of the message.
    bool ok = m && p && EVP_PKEY_CTX_set1_id(p, id.data(), static_cast<int>(id.size())) > 0;
    if (ok) {
        EVP_MD_CTX_set_pkey_ctx(m, p);
        ok = EVP_DigestSignInit(m, nullptr, EVP_sm3(), nullptr, key) == 1 &&
             EVP_DigestSign(m, sig, &n, msg.data(), msg.size()) == 1;
    }
    // A key context attached by set_pkey_ctx still belongs to the caller, so freeing m does not
    // free p.
    EVP_MD_CTX_free(m);
    EVP_PKEY_CTX_free(p);
    if (!ok) return false;
    const unsigned char* q = sig;
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(n));
    // OpenSSL returns DER with integers of varying length, while the card answers r and s as 32
    // bytes each, padded on the left with zeros.
    ok = s && BN_bn2binpad(ECDSA_SIG_get0_r(s), rs, 32) == 32 && BN_bn2binpad(ECDSA_SIG_get0_s(s), rs + 32, 32) == 32;
    ECDSA_SIG_free(s);
    return ok;
}

// The digest is taken as final, so the caller must already have hashed the identity value and the
// message into it.
bool Sm2VerifyDigest(EVP_PKEY* pub, const Bytes& digest, const uint8_t rs[64]) {
    ECDSA_SIG* s = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(rs, 32, nullptr);
    BIGNUM* v = BN_bin2bn(rs + 32, 32, nullptr);
    unsigned char* der = nullptr;
    int n = 0;
    if (s && r && v && ECDSA_SIG_set0(s, r, v) == 1) {
        r = v = nullptr;  // owned by s now
        n = i2d_ECDSA_SIG(s, &der);
    }
    // If set0 did not take the numbers they are freed here; otherwise both pointers are null and
    // these calls do nothing.
    BN_free(r);
    BN_free(v);
    ECDSA_SIG_free(s);
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr));
    bool ok = n > 0 && ctx && digest.size() == 32 && EVP_PKEY_verify_init(ctx.get()) > 0 &&
              EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(n), digest.data(), digest.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

// The input is X, Y, a 32-byte hash and then the ciphertext, without a 04 prefix. OpenSSL expects
// a DER sequence of two integers and two octet strings, so one is built first. At least one
// ciphertext byte is required, hence the minimum of 97.
bool Sm2Decrypt(EVP_PKEY* key, const Bytes& c, Bytes* out) {
    if (c.size() < 96 + 1) return false;
    Bytes body, der;
    PutDer(&body, 0x02, DerUnsigned(c.data(), 32));
    PutDer(&body, 0x02, DerUnsigned(c.data() + 32, 32));
    PutDer(&body, 0x04, Bytes(c.begin() + 64, c.begin() + 96));
    PutDer(&body, 0x04, Bytes(c.begin() + 96, c.end()));
    PutDer(&der, 0x30, body);
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t n = 0;
    // The first decrypt call has no output buffer and just obtains the size to allocate; the
    // second does the work and sets the real length.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || EVP_PKEY_decrypt(ctx.get(), nullptr, &n, der.data(), der.size()) <= 0)
        return false;
    out->assign(n, 0);
    if (EVP_PKEY_decrypt(ctx.get(), out->data(), &n, der.data(), der.size()) <= 0) return false;
    out->resize(n);
    return true;
}

bool Sm2PrivateScalar(EVP_PKEY* key, uint8_t d[32]) {
    BIGNUM* b = nullptr;
    // A key without a private part fails here. Padding to 32 bytes keeps leading zeros of the
    // scalar, which callers rely on for a fixed width.
    bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &b) && BN_bn2binpad(b, d, 32) == 32;
    BN_clear_free(b);
    return ok;
}

// Each round hashes z followed by a big-endian counter that starts at 1, and the outputs are
// joined and cut. A 16-byte key needs one round; 48 bytes would need two, with 16 of the 64 bytes
// dropped.
Bytes Sm3Kdf(const Bytes& z, size_t keyLen) {
    Bytes out, in = z;
    in.resize(z.size() + 4);
    for (uint32_t ct = 1; out.size() < keyLen; ct++) {
        for (int i = 0; i < 4; i++) in[z.size() + i] = static_cast<uint8_t>(ct >> (24 - 8 * i));
        Bytes h = Sm3(in);
        if (h.size() != 32) return {};
        out.insert(out.end(), h.begin(), h.end());
    }
    OPENSSL_cleanse(in.data(), in.size());
    out.resize(keyLen);
    return out;
}

// Either side calls this with its own private values and the other's public points. The sponsor
// multiplies (P + [x2]R) of the responder by its own t, the responder does the mirror image, and
// both reach the same point. The two identity hashes keep the order sponsor, responder on both
// sides, or the keys would differ.
bool Sm2AgreeKey(const uint8_t ownD[32], const uint8_t tempD[32], const uint8_t tempXY[64], const uint8_t peerP[64],
                 const uint8_t peerR[64], const Bytes& zSponsor, const Bytes& zResponder, size_t keyLen, Bytes* key) {
    // xbar(x) = 2^127 + (x mod 2^127): the low 16 bytes of x with the top bit set.
    auto xbar = [](const uint8_t* x) {
        uint8_t v[16];
        memcpy(v, x + 16, 16);
        v[0] |= 0x80;
        return Bn(BN_bin2bn(v, 16, nullptr));
    };
    auto point = [](const EC_GROUP* g, const uint8_t xy[64], BN_CTX* c) {
        uint8_t oct[65] = {0x04};
        memcpy(oct + 1, xy, 64);
        EC_POINT* p = EC_POINT_new(g);
        if (p && EC_POINT_oct2point(g, p, oct, sizeof oct, c) != 1) {  // also checks that it is on the curve
            EC_POINT_free(p);
            p = nullptr;
        }
        return p;
    };
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* c = BN_CTX_secure_new();
    Bn d(BN_bin2bn(ownD, 32, nullptr)), r(BN_bin2bn(tempD, 32, nullptr)), t(BN_secure_new());
    // x1 comes from the caller's own temporary point and x2 from the peer's, so the two swap
    // places on the other side.
    Bn x1 = xbar(tempXY), x2 = xbar(peerR);
    EC_POINT* P = g ? point(g, peerP, c) : nullptr;
    EC_POINT* R = g ? point(g, peerR, c) : nullptr;
    EC_POINT* U = g ? EC_POINT_new(g) : nullptr;
    uint8_t uxy[65];
    // t = (d + xbar1 * r) mod n; U = [t](P + [xbar2] R)
    bool ok = g && c && d && r && t && x1 && x2 && P && R && U &&
              BN_mod_mul(t.get(), x1.get(), r.get(), EC_GROUP_get0_order(g), c) == 1 &&
              BN_mod_add(t.get(), t.get(), d.get(), EC_GROUP_get0_order(g), c) == 1 &&
              EC_POINT_mul(g, U, nullptr, R, x2.get(), c) == 1 && EC_POINT_add(g, U, U, P, c) == 1 &&
              EC_POINT_mul(g, U, nullptr, U, t.get(), c) == 1 && !EC_POINT_is_at_infinity(g, U) &&
              EC_POINT_point2oct(g, U, POINT_CONVERSION_UNCOMPRESSED, uxy, sizeof uxy, c) == sizeof uxy &&
              zSponsor.size() == 32 && zResponder.size() == 32;
    if (ok) {
        // The leading 04 byte is left out: the key is derived from X, Y and the two identity
        // hashes, 128 bytes in all.
        Bytes z(uxy + 1, uxy + 65);
        z.insert(z.end(), zSponsor.begin(), zSponsor.end());
        z.insert(z.end(), zResponder.begin(), zResponder.end());
        *key = Sm3Kdf(z, keyLen);
        OPENSSL_cleanse(z.data(), z.size());
        ok = key->size() == keyLen;
    }
    // The shared point is wiped on success and failure alike, as the session key can be computed
    // from it.
    OPENSSL_cleanse(uxy, sizeof uxy);
    EC_POINT_clear_free(U);
    EC_POINT_free(R);
    EC_POINT_free(P);
    BN_CTX_free(c);
    EC_GROUP_free(g);
    return ok;
}

Bytes PrivateDer(EVP_PKEY* key) {
    unsigned char* p = nullptr;
    int n = i2d_PrivateKey(key, &p);
    if (n <= 0) return {};
    Bytes out(p, p + n);
    // OpenSSL allocated this buffer and it holds the private key, so it is wiped as it is freed.
    // The returned copy is the caller's to clean.
    OPENSSL_clear_free(p, static_cast<size_t>(n));
    return out;
}

Bytes PublicDer(EVP_PKEY* key) {
    unsigned char* p = nullptr;
    int n = i2d_PUBKEY(key, &p);
    if (n <= 0) return {};
    Bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
}

// The key type is detected from the data, so RSA and SM2 halves are both read here. Unreadable
// data gives a null key, which callers must test.
PKey KeyFromPrivateDer(const Bytes& der) {
    const unsigned char* p = der.data();
    return PKey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

// This reads the form that PublicDer writes, and unreadable or empty data gives a null key.
PKey KeyFromPublicDer(const Bytes& der) {
    const unsigned char* p = der.data();
    return PKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace vt
