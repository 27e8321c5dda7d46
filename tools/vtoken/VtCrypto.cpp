/*
 * Wraps OpenSSL's SM2, SM3 and SM4 calls so that callers see raw fixed-width values rather than
 * DER. Points travel as X and Y of 32 bytes each, signatures as r then s, and ciphertexts as X, Y,
 * C3, C2. OpenSSL produces signatures and ciphertexts in DER, so both pass through one small
 * reader that strips tags and pads integers. Failure shows as false, a null key or empty bytes,
 * without a reason.
 */
#include "VtCrypto.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>

namespace vt {
namespace {

struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// One DER element at p: tag and content bounds; false when malformed.
bool DerNext(const uint8_t*& p, const uint8_t* end, uint8_t tag, const uint8_t** body, size_t* len) {
    if (end - p < 2 || p[0] != tag) return false;
    size_t n = p[1];
    const uint8_t* q = p + 2;
    // Long form: the low seven bits count the length bytes that follow, so 81 90 means 144. The
    // indefinite form (80) and counts above two are refused, which caps an element at 65535 bytes.
    if (n & 0x80) {
        size_t k = n & 0x7F;
        if (k == 0 || k > 2 || static_cast<size_t>(end - q) < k) return false;
        n = 0;
        for (size_t i = 0; i < k; i++) n = n << 8 | *q++;
    }
    if (static_cast<size_t>(end - q) < n) return false;
    *body = q;
    *len = n;
    // The cursor moves only on success, past this element, so calls in a row walk the siblings.
    p = q + n;
    return true;
}

// A DER INTEGER as a fixed 32-byte big-endian field.
bool DerInt32(const uint8_t*& p, const uint8_t* end, uint8_t* out) {
    const uint8_t* b;
    size_t n;
    if (!DerNext(p, end, 0x02, &b, &n)) return false;
    // DER puts a 00 before a value whose top bit is set, so a 32-byte number may arrive as 33
    // bytes. Shorter ones, say 31 bytes, get zeros in front below.
    while (n > 0 && *b == 0) { b++; n--; }
    if (n > 32) return false;
    memset(out, 0, 32 - n);
    memcpy(out + 32 - n, b, n);
    return true;
}

}  // namespace

Bytes Sm3(const Bytes& data) {
    Bytes out(32);
    unsigned int n = 0;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr) || n != 32) return {};
    return out;
}

bool RandomBytes(uint8_t* p, size_t n) { return RAND_bytes(p, static_cast<int>(n)) == 1; }

PKey Sm2Generate() {
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* k = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_generate(ctx.get(), &k) <= 0) return nullptr;
    return PKey(k);
}

PKey Sm2FromPrivateDer(const Bytes& der) {
    const unsigned char* p = der.data();
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    // The decoder accepts other key types too; those are freed here, as no PKey owns them yet.
    if (k && !EVP_PKEY_is_a(k, "SM2")) { EVP_PKEY_free(k); k = nullptr; }
    return PKey(k);
}

Bytes Sm2PrivateDer(EVP_PKEY* key) {
    unsigned char* p = nullptr;
    int n = i2d_PrivateKey(key, &p);
    if (n <= 0) return {};
    Bytes out(p, p + n);
    // The buffer OpenSSL allocated holds the private key, so it is wiped before being freed.
    OPENSSL_clear_free(p, n);
    return out;
}

PKey Sm2FromPublic(const uint8_t xy[64]) {
    uint8_t pt[65];
    // 04 marks an uncompressed point, X and Y in full.
    pt[0] = 4;
    memcpy(pt + 1, xy, 64);
    char group[] = "SM2";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt),
        OSSL_PARAM_construct_end(),
    };
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* k = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        return nullptr;
    // fromdata accepts points off the curve; a check keeps a bad host key out.
    PCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) { EVP_PKEY_free(k); return nullptr; }
    return PKey(k);
}

bool Sm2PublicXY(EVP_PKEY* key, uint8_t xy[64]) {
    uint8_t pt[65];
    size_t n = 0;
    if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &n) || n != 65 || pt[0] != 4)
        return false;
    memcpy(xy, pt + 1, 64);
    return true;
}

PKey LoadPrivatePem(const std::string& path) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return nullptr;
    // With no callback given, OpenSSL's default one asks for a passphrase on the terminal if the
    // PEM is encrypted. The key type is not checked here.
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return PKey(k);
}

// Accepts 1 to n - 2. Signing inverts 1 + d modulo n, and d = n - 1 would make that zero. If the
// bound could not be made, every scalar is refused.
bool Sm2ScalarInRange(const BIGNUM* d) {
    // n - 1, made once: every signature asks.
    static const BIGNUM* const bound = [] {
        EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
        BIGNUM* b = g ? BN_dup(EC_GROUP_get0_order(g)) : nullptr;
        if (b && BN_sub_word(b, 1) != 1) {
            BN_free(b);
            b = nullptr;
        }
        EC_GROUP_free(g);
        return b;
    }();
    return d && bound && !BN_is_zero(d) && !BN_is_negative(d) && BN_cmp(d, bound) < 0;
}

bool Sm2KeyInRange(EVP_PKEY* key) {
    BIGNUM* d = nullptr;
    const bool ok = key && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 && Sm2ScalarInRange(d);
    BN_clear_free(d);
    return ok;
}

// Signs the digest as given, without hashing it again. The DER form takes at most 72 bytes (two
// 33-byte integers with their headers), so sig has room. On failure rs may already hold r.
bool Sm2SignDigest(EVP_PKEY* key, const Bytes& digest, uint8_t rs[64]) {
    if (!Sm2KeyInRange(key)) return false;
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    uint8_t sig[128];
    size_t n = sizeof sig;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), sig, &n, digest.data(), digest.size()) <= 0)
        return false;
    const uint8_t* p = sig;
    const uint8_t* end = sig + n;
    const uint8_t* body;
    size_t len;
    if (!DerNext(p, end, 0x30, &body, &len)) return false;
    const uint8_t* q = body;
    return DerInt32(q, body + len, rs) && DerInt32(q, body + len, rs + 32) && q == body + len;
}

bool Sm2Encrypt(EVP_PKEY* pub, const Bytes& msg, Bytes* out) {
    PCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr));
    size_t n = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &n, msg.data(), msg.size()) <= 0)
        return false;
    Bytes der(n);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &n, msg.data(), msg.size()) <= 0) return false;
    // SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }
    const uint8_t* p = der.data();
    // The first call gave only an upper size; the second set n to the bytes written, so the end
    // comes from n.
    const uint8_t* end = p + n;
    const uint8_t* body;
    size_t len;
    if (!DerNext(p, end, 0x30, &body, &len)) return false;
    const uint8_t* q = body;
    const uint8_t* qend = body + len;
    out->assign(64, 0);
    if (!DerInt32(q, qend, out->data()) || !DerInt32(q, qend, out->data() + 32)) return false;
    const uint8_t* c3;
    size_t c3n;
    const uint8_t* c2;
    size_t c2n;
    if (!DerNext(q, qend, 0x04, &c3, &c3n) || c3n != 32 || !DerNext(q, qend, 0x04, &c2, &c2n) ||
        c2n != msg.size())
        return false;
    // The result is 96 bytes longer than the message: 16 bytes become 112.
    out->insert(out->end(), c3, c3 + c3n);
    out->insert(out->end(), c2, c2 + c2n);
    return true;
}

// in and out must be different objects, since out is overwritten before in is read. A length that
// is not a multiple of 16 leaves out untouched; a cipher failure empties it.
bool Sm4Ecb(bool encrypt, const uint8_t key[16], const Bytes& in, Bytes* out) {
    if (in.size() % 16) return false;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (!c) return false;
    out->assign(in.size() + 16, 0);
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherInit_ex(c, EVP_sm4_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
              EVP_CipherUpdate(c, out->data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(c, out->data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(c);
    out->resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    return ok;
}

}  // namespace vt
