/*
 * Carries out SM2 encryption, signing and their inverses on OpenSSL curve objects, with SM3 as the
 * hash. Encryption derives a key stream from a shared point through the KDF and adds a hash that
 * decryption checks before it reports success. Signing and verification take a finished digest:
 * sm2_compute_msg_sm3hash builds it from the signer's identity, curve and public key, then the
 * message, and both sides must use the same identity. The functions share only constants, and each
 * keeps its temporary numbers in a BN_CTX.
 */
#include "sm2_core.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>
#include <memory>
#include <vector>

#include "QvHash.h"
#include "QvSm3.h"

const u8 QvSm2DefaultId[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

namespace {

struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<BN_CTX, CtxFree>;
// Uses the clearing form of free because some of these points are secret, such as the shared point
// in encryption.
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

// Bounds message and KDF lengths. 2^30 bytes are 2^25 hash blocks, so a counter that starts at 1
// cannot wrap, and the size sums stay small.
constexpr size_t kMaxLen = size_t(1) << 30;
constexpr int kMaxTries = 64;  // a retry is needed with probability ~2^-250

// Reads all n bytes without an early exit, so the running time does not show where the first
// non-zero byte lies. An empty range counts as all zero, which is why callers test the length
// first.
bool AllZero(const u8* p, size_t n)
{
    u8 acc = 0;
    for (size_t i = 0; i < n; ++i) acc |= p[i];
    return acc == 0;
}

// x || y of an affine point, each left-padded to fs bytes.
bool PointBytes(const EC_GROUP* g, const EC_POINT* p, size_t fs, u8* x, u8* y, BN_CTX* ctx)
{
    BN_CTX_start(ctx);
    BIGNUM* bx = BN_CTX_get(ctx);
    BIGNUM* by = BN_CTX_get(ctx);
    // Once BN_CTX_get fails, later calls on that context fail too, so testing the last result
    // covers both. The same holds for the similar checks below.
    const bool ok = by && EC_POINT_get_affine_coordinates(g, p, bx, by, ctx) &&
                    BN_bn2binpad(bx, x, static_cast<int>(fs)) == static_cast<int>(fs) &&
                    BN_bn2binpad(by, y, static_cast<int>(fs)) == static_cast<int>(fs);
    BN_CTX_end(ctx);
    return ok;
}

}  // namespace

// Returns 0 if the random generator fails or if every try gives zero; k must not be used then.
int sm2_rand_scalar(BIGNUM* k, const BIGNUM* order)
{
    for (int i = 0; i < kMaxTries; ++i) {
        if (!BN_priv_rand_range(k, order)) return 0;
        if (!BN_is_zero(k)) return 1;  // the nonce comes from [1, n-1], never 0
    }
    return 0;
}

// Field size in bytes, rounded up: a 256-bit prime gives 32. The result is 0 for a null group or a
// failed lookup, and callers treat that as an error.
size_t ec_field_size(const EC_GROUP* group)
{
    if (!group) return 0;
    BIGNUM* p = BN_new();
    size_t fs = 0;
    if (p && EC_GROUP_get_curve(group, p, nullptr, nullptr, nullptr)) fs = (BN_num_bits(p) + 7) / 8;
    BN_free(p);
    return fs;
}

int sm2_ciphertext_size(const EC_KEY* key, size_t msgLen, size_t* ctSize)
{
    const size_t fs = key ? ec_field_size(EC_KEY_get0_group(key)) : 0;
    if (!fs || !ctSize) return 0;
    *ctSize = msgLen + 2 * fs + 32;
    return 1;
}

// Takes off the point (2 * fs) and the 32-byte hash. With a 32-byte field, 100 bytes of ciphertext
// hold 4 bytes of message, and 96 or fewer are refused.
int sm2_plaintext_size(const EC_KEY* key, size_t ctLen, size_t* ptSize)
{
    const size_t fs = key ? ec_field_size(EC_KEY_get0_group(key)) : 0;
    if (!fs || !ptSize || ctLen <= 2 * fs + 32) return 0;
    *ptSize = ctLen - 2 * fs - 32;
    return 1;
}

// Output block i is SM3(Z || counter), with the counter as four big-endian bytes. For outLen = 40
// the counters 1 and 2 are used, giving 32 and then 8 bytes. With a counter pointer the first
// block uses *counter + 1 and the last value used is stored back, so a later call goes on with the
// next whole block.
int sm2_dh_KDF_X9_63(u8* out, size_t outLen, u32* counter, const u8* Z, size_t zLen)
{
    if (zLen > kMaxLen || outLen > kMaxLen || (outLen && !out) || (zLen && !Z)) return 0;
    u32 ct = counter ? *counter + 1 : 1;
    SM3_CTX base, c;
    SM3_Init(&base);
    SM3_Update(&base, Z, zLen);  // Z is the same for every block: absorb it once
    u8 block[32];
    for (;;) {
        // Copying the state after Z saves hashing Z again for each block.
        c = base;
        const u8 be[4] = {static_cast<u8>(ct >> 24), static_cast<u8>(ct >> 16), static_cast<u8>(ct >> 8),
                          static_cast<u8>(ct)};
        SM3_Update(&c, be, 4);
        SM3_Final(&c, block);
        const size_t take = outLen < 32 ? outLen : 32;
        memcpy(out, block, take);
        out += take;
        outLen -= take;
        if (!outLen) break;
        ++ct;
    }
    if (counter) *counter = ct;
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(&base, sizeof base);
    OPENSSL_cleanse(&c, sizeof c);
    return 1;
}

// Writes x1 || y1, then the SM3 hash, then the masked message, with no 04 byte in front of the
// point. With a 32-byte field, a 10-byte message gives 64 + 32 + 10 = 106 bytes. On entry *outLen
// is the capacity, and that many bytes of out are cleared before msg is read, so the buffers must
// not overlap.
int sm2_encrypt(const EC_KEY* key, const u8* msg, size_t msgLen, u8* out, size_t* outLen)
{
    if (!key || !out || !outLen || (msgLen && !msg) || msgLen > kMaxLen) return 0;
    const EC_GROUP* g = EC_KEY_get0_group(key);
    const EC_POINT* P = EC_KEY_get0_public_key(key);
    const size_t fs = ec_field_size(g);
    if (!fs || !P) return 0;
    memset(out, 0, *outLen);
    const size_t need = msgLen + 2 * fs + 32;
    if (*outLen < need) return 0;

    CtxPtr ctx(BN_CTX_new());
    PointPtr C1(EC_POINT_new(g)), S(EC_POINT_new(g));
    std::vector<u8> xy(2 * fs);
    if (!ctx || !C1 || !S) return 0;
    BN_CTX_start(ctx.get());
    BIGNUM* k = BN_CTX_get(ctx.get());
    const BIGNUM* n = EC_GROUP_get0_order(g);
    u8* c2 = out + 2 * fs + 32;
    bool ok = false;
    for (int tries = 0; k && tries < kMaxTries; ++tries) {
        // C1 = k * G goes to the receiver, while S = k * P is the shared point. The receiver gets
        // the same S as d * C1. The key stream is written straight into the place of the masked
        // message.
        if (!sm2_rand_scalar(k, n) || !EC_POINT_mul(g, C1.get(), k, nullptr, nullptr, ctx.get()) ||
            !EC_POINT_mul(g, S.get(), nullptr, P, k, ctx.get()) ||
            !PointBytes(g, S.get(), fs, xy.data(), xy.data() + fs, ctx.get()) ||
            !sm2_dh_KDF_X9_63(c2, msgLen, nullptr, xy.data(), 2 * fs))
            break;
        // An all-zero key stream would send the message in clear: new k.
        if (msgLen && AllZero(c2, msgLen)) continue;
        ok = PointBytes(g, C1.get(), fs, out, out + fs, ctx.get());
        break;
    }
    if (ok) {
        for (size_t i = 0; i < msgLen; ++i) c2[i] ^= msg[i];
        SM3_CTX h;
        SM3_Init(&h);
        // The hash covers x2 || message || y2, so it depends on both the plaintext and the shared
        // point.
        SM3_Update(&h, xy.data(), fs);
        SM3_Update(&h, msg, msgLen);
        SM3_Update(&h, xy.data() + fs, fs);
        SM3_Final(&h, out + 2 * fs);
        *outLen = need;
    } else {
        // A failed attempt may have left key stream in out, so the whole capacity is cleared.
        memset(out, 0, *outLen);
    }
    BN_clear(k);
    BN_CTX_end(ctx.get());
    OPENSSL_cleanse(xy.data(), xy.size());
    return ok ? 1 : 0;
}

// Accepts the layout written by sm2_encrypt, for 32-byte fields only: 64 bytes of point, 32 of
// hash, then the message. The key stream is written to out before ct is fully read, so the two
// must not overlap.
int sm2_decrypt(const EC_KEY* key, const u8* ct, size_t ctLen, u8* out, size_t* outLen)
{
    if (!out || !outLen) return 0;
    const size_t cap = *outLen;
    // Clears the full capacity, not just the message length, and so also removes plaintext whose
    // hash did not match.
    auto fail = [&]() {
        memset(out, 0, cap);
        return 0;
    };
    if (!key || !ct) return fail();
    const EC_GROUP* g = EC_KEY_get0_group(key);
    const BIGNUM* d = EC_KEY_get0_private_key(key);
    if (ec_field_size(g) != 32 || ctLen < 96 || !d) return fail();
    const size_t msgLen = ctLen - 96;
    if (cap < msgLen) return fail();

    CtxPtr ctx(BN_CTX_new());
    PointPtr C1(EC_POINT_new(g)), S(EC_POINT_new(g));
    if (!ctx || !C1 || !S) return fail();
    u8 c1[65], xy[64], c3[32];
    // The ciphertext stores bare coordinates, so the uncompressed-point prefix is put back for
    // OpenSSL.
    c1[0] = 0x04;
    memcpy(c1 + 1, ct, 64);
    // Errors raised by malformed input are taken off the OpenSSL queue again at the matching pop,
    // so the return value is the only report.
    ERR_set_mark();
    bool ok = EC_POINT_oct2point(g, C1.get(), c1, sizeof c1, ctx.get()) &&
              EC_POINT_is_on_curve(g, C1.get(), ctx.get()) == 1 &&
              EC_POINT_mul(g, S.get(), nullptr, C1.get(), d, ctx.get()) &&
              PointBytes(g, S.get(), 32, xy, xy + 32, ctx.get()) &&
              sm2_dh_KDF_X9_63(out, msgLen, nullptr, xy, 64) && !(msgLen && AllZero(out, msgLen));
    ERR_pop_to_mark();
    if (ok) {
        for (size_t i = 0; i < msgLen; ++i) out[i] ^= ct[96 + i];
        SM3_CTX h;
        SM3_Init(&h);
        SM3_Update(&h, xy, 32);
        SM3_Update(&h, out, msgLen);
        SM3_Update(&h, xy + 32, 32);
        SM3_Final(&h, c3);
        // The comparison takes the same time wherever the first difference lies. *outLen is set
        // only after it succeeds.
        ok = CRYPTO_memcmp(c3, ct + 64, 32) == 0;
    }
    OPENSSL_cleanse(xy, sizeof xy);
    if (!ok) return fail();
    *outLen = msgLen;
    return 1;
}

// Computes priv * G. The caller owns the returned point and must free it. ctx may be null, in
// which case a temporary one is made.
EC_POINT* EC_GROUP_calc_pubkey(const EC_GROUP* group, const BIGNUM* priv, BN_CTX* ctx)
{
    if (!group || !priv) return nullptr;
    CtxPtr own(ctx ? nullptr : BN_CTX_new());
    if (!ctx && !own) return nullptr;
    EC_POINT* p = EC_POINT_new(group);
    if (p && !EC_POINT_mul(group, p, priv, nullptr, nullptr, ctx ? ctx : own.get())) {
        EC_POINT_free(p);
        return nullptr;
    }
    return p;
}

// Returns a signature that the caller must free, or null on failure. e is the digest as a number
// and need not be below n, since r = (e + x1) mod n reduces it.
ECDSA_SIG* sm2_sig_gen(const EC_KEY* key, const BIGNUM* e)
{
    const EC_GROUP* g = key ? EC_KEY_get0_group(key) : nullptr;
    const BIGNUM* d = key ? EC_KEY_get0_private_key(key) : nullptr;
    if (!g || !d || !e) return nullptr;
    const BIGNUM* n = EC_GROUP_get0_order(g);
    CtxPtr ctx(BN_CTX_new());
    PointPtr kG(EC_POINT_new(g));
    if (!ctx || !kG) return nullptr;
    BN_CTX* c = ctx.get();
    BN_CTX_start(c);
    BIGNUM* k = BN_CTX_get(c);
    BIGNUM* x1 = BN_CTX_get(c);
    BIGNUM* t = BN_CTX_get(c);
    BIGNUM* inv = BN_CTX_get(c);
    BIGNUM* r = BN_new();
    BIGNUM* s = BN_new();
    ECDSA_SIG* sig = nullptr;
    ERR_set_mark();
    // (1 + d)^-1 mod n, once per signature, in constant time.
    bool ok = inv && r && s && BN_copy(t, d) && BN_add_word(t, 1);
    if (ok) {
        BN_set_flags(t, BN_FLG_CONSTTIME);
        // Fails when d = n - 1, because 1 + d is then 0 mod n and has no inverse; no signature is
        // made for such a key.
        ok = BN_mod_inverse(inv, t, n, c) != nullptr;
    }
    for (int tries = 0; ok && tries < kMaxTries; ++tries) {
        ok = sm2_rand_scalar(k, n) && EC_POINT_mul(g, kG.get(), k, nullptr, nullptr, c) &&
             EC_POINT_get_affine_coordinates(g, kG.get(), x1, nullptr, c) && BN_mod_add(r, e, x1, n, c);
        if (!ok) break;
        if (BN_is_zero(r)) continue;
        // r and k are both below n, so their plain sum is below 2n and is 0 mod n only when it
        // equals n. That case needs a new k, since s would then equal r times a factor that anyone
        // can work out, as k = n - r.
        if (!BN_add(t, r, k)) {
            ok = false;
            break;
        }
        if (BN_cmp(t, n) == 0) continue;
        // s = (1 + d)^-1 (k - r d) mod n
        ok = BN_mod_mul(t, r, d, n, c) && BN_mod_sub(t, k, t, n, c) && BN_mod_mul(s, inv, t, n, c);
        if (!ok) break;
        if (BN_is_zero(s)) continue;
        sig = ECDSA_SIG_new();
        if (sig && ECDSA_SIG_set0(sig, r, s)) {
            // The signature now owns both numbers; clearing the pointers keeps the frees below
            // from releasing them a second time.
            r = s = nullptr;
        } else {
            ECDSA_SIG_free(sig);
            sig = nullptr;
        }
        break;
    }
    ERR_pop_to_mark();
    // Whoever knows k and the signature can work out the private key, so k and the values derived
    // from it or from d are cleared before the context is released.
    BN_clear(k);
    BN_clear(t);
    BN_clear(inv);
    BN_CTX_end(c);
    BN_free(r);
    BN_free(s);
    return sig;
}

ECDSA_SIG* sm2_do_sign(const EC_KEY* key, const u8* digest, int digestLen)
{
    if (!digest || digestLen <= 0) return nullptr;
    BIGNUM* e = BN_bin2bn(digest, digestLen, nullptr);
    ECDSA_SIG* sig = e ? sm2_sig_gen(key, e) : nullptr;
    BN_free(e);
    return sig;
}

// Writes r || s, each padded on the left to the byte length of the order: 64 bytes for a 256-bit
// order. Returns 1 or -1, and *sigLen must hold the capacity on entry.
int sm2_sign(const u8* digest, int digestLen, u8* sig, unsigned int* sigLen, const EC_KEY* key)
{
    if (!sig || !sigLen || !key) return -1;
    const int half = (BN_num_bits(EC_GROUP_get0_order(EC_KEY_get0_group(key))) + 7) / 8;
    if (*sigLen < static_cast<unsigned>(2 * half)) return -1;  // the capacity is checked, not assumed
    ECDSA_SIG* s = sm2_do_sign(key, digest, digestLen);
    if (!s) return -1;
    const BIGNUM *r, *ss;
    ECDSA_SIG_get0(s, &r, &ss);
    const bool ok = BN_bn2binpad(r, sig, half) == half && BN_bn2binpad(ss, sig + half, half) == half;
    ECDSA_SIG_free(s);
    if (!ok) return -1;
    *sigLen = static_cast<unsigned>(2 * half);
    return 1;
}

// Computes s * G + t * P with t = r + s, which gives back k * G for a genuine signature, and then
// checks that e + x1 equals r mod n.
int sm2_sig_verify(const EC_KEY* key, const ECDSA_SIG* sig, const BIGNUM* e)
{
    const EC_GROUP* g = key ? EC_KEY_get0_group(key) : nullptr;
    const EC_POINT* P = key ? EC_KEY_get0_public_key(key) : nullptr;
    if (!g || !P || !sig || !e) return 0;
    const BIGNUM* n = EC_GROUP_get0_order(g);
    const BIGNUM *r, *s;
    ECDSA_SIG_get0(sig, &r, &s);
    // Both values must lie in 1 to n - 1. Without this check, r + n would pass as a second form of
    // the same signature.
    if (BN_is_negative(r) || BN_is_negative(s) || BN_is_zero(r) || BN_is_zero(s) || BN_cmp(r, n) >= 0 ||
        BN_cmp(s, n) >= 0)
        return 0;
    CtxPtr ctx(BN_CTX_new());
    PointPtr pt(EC_POINT_new(g));
    if (!ctx || !pt) return 0;
    BN_CTX* c = ctx.get();
    BN_CTX_start(c);
    BIGNUM* t = BN_CTX_get(c);
    BIGNUM* x1 = BN_CTX_get(c);
    ERR_set_mark();
    bool ok = x1 && BN_mod_add(t, r, s, n, c) && !BN_is_zero(t) && EC_POINT_mul(g, pt.get(), s, P, t, c) &&
              EC_POINT_get_affine_coordinates(g, pt.get(), x1, nullptr, c) && BN_mod_add(t, e, x1, n, c) &&
              BN_cmp(t, r) == 0;
    ERR_pop_to_mark();
    BN_CTX_end(c);
    return ok ? 1 : 0;
}

int sm2_do_verify(const EC_KEY* key, const ECDSA_SIG* sig, const u8* digest, int digestLen)
{
    if (!digest || digestLen <= 0) return 0;
    BIGNUM* e = BN_bin2bn(digest, digestLen, nullptr);
    const int ok = e ? sm2_sig_verify(key, sig, e) : 0;
    BN_free(e);
    return ok;
}

// Returns 1 for a valid signature, 0 for one that does not verify and -1 for a malformed length or
// a failed allocation, so callers must compare with 1. Each half of sig is one number, r first.
int sm2_verify(const u8* digest, int digestLen, const u8* sig, int sigLen, const EC_KEY* key)
{
    if (!sig || sigLen <= 0 || (sigLen & 1)) return -1;
    const int half = sigLen / 2;
    ECDSA_SIG* s = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(sig, half, nullptr);
    BIGNUM* ss = BN_bin2bn(sig + half, half, nullptr);
    if (!s || !r || !ss || !ECDSA_SIG_set0(s, r, ss)) {
        // Ownership has not passed to s on this path, so all three objects are freed separately.
        ECDSA_SIG_free(s);
        BN_free(r);
        BN_free(ss);
        return -1;
    }
    const int ok = sm2_do_verify(key, s, digest, digestLen);
    ECDSA_SIG_free(s);
    return ok;
}

// Hashes the identity's bit length in two bytes, the identity, a, b, the base point and the public
// key. A 16-byte identity on a 256-bit curve starts with 00 80 and fills 2 + 16 + 6 * 32 = 210
// bytes. A null or empty id selects the default one, so it gives the same digest as passing that
// id.
int sm2_compute_z_digest(const EC_KEY* key, const u8* id, size_t idLen, u8 out[32])
{
    if (!key || !out) return 0;
    if (!id || !idLen) {
        id = QvSm2DefaultId;
        idLen = sizeof QvSm2DefaultId;
    }
    // 8 * 8190 = 65520 still fits in the two length bytes.
    if (idLen > 8190) return 0;  // ENTL is a 16-bit bit count
    const EC_GROUP* g = EC_KEY_get0_group(key);
    const EC_POINT* P = EC_KEY_get0_public_key(key);
    if (!g || !P) return 0;
    CtxPtr ctx(BN_CTX_new());
    if (!ctx) return 0;
    BN_CTX* c = ctx.get();
    BN_CTX_start(c);
    BIGNUM* p = BN_CTX_get(c);
    BIGNUM* a = BN_CTX_get(c);
    BIGNUM* b = BN_CTX_get(c);
    BIGNUM* x = BN_CTX_get(c);
    BIGNUM* y = BN_CTX_get(c);
    const size_t pl = ec_field_size(g);
    std::vector<u8> buf(2 + idLen + 6 * pl);
    u8* w = buf.data();
    *w++ = static_cast<u8>((8 * idLen) >> 8);
    *w++ = static_cast<u8>(8 * idLen);
    memcpy(w, id, idLen);
    w += idLen;
    const int L = static_cast<int>(pl);
    // Each value is padded on the left to the field size; dropping leading zeros would shift later
    // fields and change the digest.
    bool ok = y && pl && EC_GROUP_get_curve(g, p, a, b, c) && BN_bn2binpad(a, w, L) == L &&
              BN_bn2binpad(b, w + pl, L) == L &&
              EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, c) &&
              BN_bn2binpad(x, w + 2 * pl, L) == L && BN_bn2binpad(y, w + 3 * pl, L) == L &&
              EC_POINT_get_affine_coordinates(g, P, x, y, c) && BN_bn2binpad(x, w + 4 * pl, L) == L &&
              BN_bn2binpad(y, w + 5 * pl, L) == L;
    BN_CTX_end(c);
    if (!ok) return 0;
    QvHashHandle h = nullptr;
    ok = QvHashInit(&h, nullptr, QV_HASH_SM3) == QV_OK &&
         QvHashUpdate(h, buf.data(), static_cast<u32>(buf.size())) == QV_OK && QvHashFinal(h, out) == QV_OK;
    if (h) QvHashRelease(h);
    return ok ? 1 : 0;
}

// Gives SM3(Z || message), the digest that sm2_sign and sm2_verify expect. An empty message is
// allowed and hashes Z alone.
int sm2_compute_msg_sm3hash(const EC_KEY* key, const u8* id, size_t idLen, const u8* msg, size_t msgLen,
                            u8 out[32])
{
    u8 z[32];
    // The hash call takes a 32-bit length, so longer messages are refused instead of being cut
    // short by the cast.
    if (!out || (msgLen && !msg) || msgLen > 0xFFFFFFFFu || !sm2_compute_z_digest(key, id, idLen, z)) return 0;
    QvHashHandle h = nullptr;
    bool ok = QvHashInit(&h, nullptr, QV_HASH_SM3) == QV_OK && QvHashUpdate(h, z, 32) == QV_OK &&
              (msgLen == 0 || QvHashUpdate(h, msg, static_cast<u32>(msgLen)) == QV_OK) &&
              QvHashFinal(h, out) == QV_OK;
    // The handle is released on failure as well, as long as it was created.
    if (h) QvHashRelease(h);
    return ok ? 1 : 0;
}
