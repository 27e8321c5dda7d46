/*
 * Performs raw, unpadded RSA on blocks exactly as long as the modulus and converts keys between
 * byte arrays, the BlkRsaKeyTag record and OpenSSL RSA objects. Public and private calls build an
 * engine key from whatever form the caller has, then pass it to one shared routine that runs the
 * operation and maps the result to an error code. Record-based private calls go through a small
 * mutex-guarded cache, which lasts until it is flushed. A key with no public exponent bypasses the
 * engine's RSA calls and does its own blinded exponentiation. Generation and rebuilding from two
 * primes end in the same record export.
 */
#include "tinyRsa.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace {

// RSA_free drops one reference, so an RsaPtr may hold a key that the cache also holds.
struct RsaFree {
    void operator()(RSA* r) const { RSA_free(r); }
};
using RsaPtr = std::unique_ptr<RSA, RsaFree>;
// Clears the value before freeing it, since many of these numbers are private key parts.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<BN_CTX, CtxFree>;

// Modulus length in bytes: 1024, 2048 or 4096 bits.
bool ValidLen(u32 len) { return len == 128 || len == 256 || len == 512; }

// Reads big-endian bytes. A null or empty input gives nullptr, just as an allocation failure does,
// so callers need one test for both.
BIGNUM* Bin(const u8* p, u32 len) { return (p && len) ? BN_bin2bn(p, static_cast<int>(len), nullptr) : nullptr; }

BIGNUM* Word(u32 w)
{
    BIGNUM* b = BN_new();
    if (b && !BN_set_word(b, w)) {
        BN_free(b);
        return nullptr;
    }
    return b;
}

// ORs all bytes instead of stopping at the first nonzero one, so the number of steps does not
// depend on the prime being tested.
bool AllZero(const u8* p, u32 len)
{
    u8 acc = 0;
    for (u32 i = 0; i < len; ++i) acc |= p[i];
    return acc == 0;
}

// The engine's error queue is per thread and nobody reads it here: keep it
// from growing with every refused operation.
QvErrorCode RawOp(RSA* rsa, bool priv, u32 len, const u8* in, u8* out)
{
    // Callers pass the result of a key builder straight in, so a key that could not be built is
    // reported here as an invalid parameter.
    if (!rsa) return QV_ERR_INVALID_PARAM;
    // RSA_size counts the modulus without leading zero bytes, so a modulus whose top byte is zero
    // is refused: the block and the modulus must have the same length.
    if (!in || !out || static_cast<u32>(RSA_size(rsa)) != len) return QV_ERR_INVALID_PARAM;
    ERR_set_mark();
    // With RSA_NO_PADDING, signing and decrypting are the same m^d mod n, so one private call
    // serves both. An input not below the modulus makes the engine fail, which becomes
    // QV_ERR_INVALID_DATA.
    const int got = priv ? RSA_private_encrypt(static_cast<int>(len), in, out, rsa, RSA_NO_PADDING)
                         : RSA_public_encrypt(static_cast<int>(len), in, out, rsa, RSA_NO_PADDING);
    ERR_pop_to_mark();
    return got == static_cast<int>(len) ? QV_OK : QV_ERR_INVALID_DATA;
}

// Sets the CRT factors of rsa (takes ownership of all five numbers).
bool SetCrt(RSA* rsa, BIGNUM* p, BIGNUM* q, BIGNUM* dp, BIGNUM* dq, BIGNUM* qinv)
{
    // RSA_set0_factors takes p and q only when it succeeds, so up to this point all five numbers
    // are still ours to free.
    if (!p || !q || !dp || !dq || !qinv || !RSA_set0_factors(rsa, p, q)) {
        BN_clear_free(p);
        BN_clear_free(q);
        BN_clear_free(dp);
        BN_clear_free(dq);
        BN_clear_free(qinv);
        return false;
    }
    // p and q now belong to rsa and go with it; only the three CRT values are still ours if this
    // fails.
    if (!RSA_set0_crt_params(rsa, dp, dq, qinv)) {
        BN_clear_free(dp);
        BN_clear_free(dq);
        BN_clear_free(qinv);
        return false;
    }
    return true;
}

// Engine key from the CRT values only.  The public exponent is what both
// half-exponents invert to: e = dp^-1 mod (p-1) = dq^-1 mod (q-1), joined
// modulo lcm(p-1, q-1); d = e^-1 mod lcm.  Blinding and the engine's own
// result check then hold for whatever exponent the key was made with.
RSA* CrtToRsa(u32 len, const u8* p, const u8* q, const u8* dp, const u8* dq, const u8* qinv)
{
    const u32 h = len / 2;
    BnPtr P(Bin(p, h)), Q(Bin(q, h)), DP(Bin(dp, h)), DQ(Bin(dq, h)), QI(Bin(qinv, h));
    CtxPtr ctx(BN_CTX_new());
    if (!P || !Q || !DP || !DQ || !QI || !ctx || BN_is_zero(P.get()) || BN_is_zero(Q.get())) return nullptr;
    BN_CTX* c = ctx.get();
    BN_CTX_start(c);
    BIGNUM* p1 = BN_CTX_get(c);
    BIGNUM* q1 = BN_CTX_get(c);
    BIGNUM* g = BN_CTX_get(c);
    BIGNUM* e1 = BN_CTX_get(c);
    BIGNUM* e2 = BN_CTX_get(c);
    BIGNUM* t = BN_CTX_get(c);
    BIGNUM* u = BN_CTX_get(c);
    BIGNUM* lcm = BN_CTX_get(c);
    BnPtr N(BN_new()), E(BN_new()), D(BN_new());
    ERR_set_mark();
    // BN_CTX_get keeps failing once it has failed, so testing lcm, the last one taken, covers the
    // others. The zero remainder u proves e1 and e2 agree modulo g; otherwise no common e exists.
    // Example: p=7, q=11, dp=1, dq=3 give e1=1, e2=7, g=2, t=3, u=5; (6/2)^-1 mod 5 = 2, so t =
    // 3*2 mod 5 = 1, e = 1+6*1 = 7, lcm = 6*5 = 30 and d = 13.
    bool ok = lcm && N && E && D && BN_sub(p1, P.get(), BN_value_one()) &&
              BN_sub(q1, Q.get(), BN_value_one()) && BN_mod_inverse(e1, DP.get(), p1, c) &&
              BN_mod_inverse(e2, DQ.get(), q1, c) && BN_gcd(g, p1, q1, c) &&
              // t = ((e2 - e1) / g) * ((p-1)/g)^-1 mod ((q-1)/g)
              BN_sub(t, e2, e1) && BN_div(t, u, t, g, c) && BN_is_zero(u) && BN_div(u, nullptr, q1, g, c) &&
              BN_div(lcm, nullptr, p1, g, c) && BN_mod_inverse(lcm, lcm, u, c) &&
              BN_mod_mul(t, t, lcm, u, c) && BN_mul(t, t, p1, c) && BN_add(E.get(), e1, t) &&
              BN_mul(lcm, p1, u, c) && BN_is_odd(E.get()) && !BN_is_one(E.get()) &&
              BN_mod_inverse(D.get(), E.get(), lcm, c) && BN_mul(N.get(), P.get(), Q.get(), c);
    ERR_pop_to_mark();
    BN_CTX_end(c);
    if (!ok || static_cast<u32>(BN_num_bytes(N.get())) != len) return nullptr;
    RsaPtr rsa(RSA_new());
    if (!rsa || !RSA_set0_key(rsa.get(), N.get(), E.get(), D.get())) return nullptr;
    // RSA_set0_key succeeded and owns the three numbers, so the smart pointers must let go or they
    // would be freed twice.
    N.release();
    E.release();
    D.release();
    if (!SetCrt(rsa.get(), P.release(), Q.release(), DP.release(), DQ.release(), QI.release())) return nullptr;
    return rsa.release();
}

// Consumes one reference to rsa, on failure too. For a cached key that is the caller's reference;
// the cache keeps its own.
QvErrorCode PrivateWith(RSA* rsa, u32 len, const u8* in, u8* out)
{
    RsaPtr owner(rsa);
    return RawOp(rsa, true, len, in, out);
}

// Engine keys of the last few key records used for private operations.  A
// fresh engine key pays for its Montgomery set-up and its blinding values
// (a modular inverse) on every call, which costs as much as the operation
// itself; kept, they are reused and refreshed by the engine.  Entries are
// found by a SHA-256 of the whole record, hold no copy of it, and are freed
// (values cleared) when the common library is released.
struct CachedKey {
    u8 id[SHA256_DIGEST_LENGTH];
    // The cache's own reference; null marks an empty slot.
    RSA* rsa;
};
constexpr int kCacheSize = 4;
std::mutex g_cacheLock;
CachedKey g_cache[kCacheSize];
// Slot to overwrite next, in the order 0, 1, 2, 3, 0, whether or not a slot was used recently.
// Guarded by g_cacheLock, like g_cache.
int g_cacheNext = 0;

// Returns a reference the caller must free, or nullptr when the record is refused; a refused
// record is not cached.
RSA* RecordKey(u32 len, const BlkRsaKeyTag* key)
{
    if (!key) return nullptr;
    u8 id[SHA256_DIGEST_LENGTH];
    SHA256_CTX h;
    SHA256_Init(&h);
    // The length is part of the identity because the same record read with another length yields a
    // different key.
    SHA256_Update(&h, &len, sizeof len);
    // Bytes beyond those the length uses count too, so records that differ only there take
    // separate slots.
    SHA256_Update(&h, key, sizeof *key);
    SHA256_Final(id, &h);
    // The hash state has absorbed private key bytes.
    OPENSSL_cleanse(&h, sizeof h);
    {
        std::lock_guard<std::mutex> lock(g_cacheLock);
        for (CachedKey& c : g_cache) {
            if (c.rsa && CRYPTO_memcmp(c.id, id, sizeof id) == 0) {
                // Taken while the lock is held, so an eviction or flush in another thread cannot
                // free the key before the caller uses it.
                RSA_up_ref(c.rsa);
                return c.rsa;
            }
        }
    }
    // Built outside the lock so that other threads are not held up by the big-number work. Two
    // threads missing on the same record may both store it; the lookup then simply returns the
    // first match.
    RSA* rsa = PriKeytoRsa(len, key);
    if (!rsa) return nullptr;
    std::lock_guard<std::mutex> lock(g_cacheLock);
    CachedKey& slot = g_cache[g_cacheNext];
    g_cacheNext = (g_cacheNext + 1) % kCacheSize;
    // Drops only the cache's reference: an operation still running on the evicted key holds its
    // own.
    RSA_free(slot.rsa);
    memcpy(slot.id, id, sizeof id);
    slot.rsa = rsa;
    // The first reference now belongs to the slot, this second one to the caller.
    RSA_up_ref(rsa);
    return rsa;
}

}  // namespace

// Big-endian bytes to a word. Returns 0 for null, empty or too wide input, and the key builders
// refuse an exponent of 0. Example: 00 01 00 01 skips one byte, then v runs 1, 256, 65537.
u32 tinyRsaConvertE(const u8* bytes, u32 len)
{
    if (!bytes || !len) return 0;
    u32 i = 0;
    while (i < len && bytes[i] == 0) ++i;  // leading zero bytes do not widen the value
    if (len - i > 4) return 0;
    u32 v = 0;
    for (; i < len; ++i) v = (v << 8) | bytes[i];
    return v;
}

// Any length is accepted here; RawOp later insists that the modulus fills it.
RSA* PubKeytoRsa(u32 len, const u8* n, u32 e)
{
    BnPtr N(Bin(n, len)), E(Word(e));
    RsaPtr rsa(RSA_new());
    if (!N || !E || !rsa || !e || !RSA_set0_key(rsa.get(), N.get(), E.get(), nullptr)) return nullptr;
    N.release();
    E.release();
    return rsa.release();
}

RSA* PriKeytoRsa(u32 len, const u8* n, u32 e, const u8* d)
{
    BnPtr N(Bin(n, len)), E(Word(e)), D(Bin(d, len));
    RsaPtr rsa(RSA_new());
    if (!N || !E || !D || !rsa || !e || !RSA_set0_key(rsa.get(), N.get(), E.get(), D.get())) return nullptr;
    N.release();
    E.release();
    D.release();
    return rsa.release();
}

// Takes the exponent, modulus and d from the record and adds the CRT factors when both primes are
// nonzero, which makes private operations faster.
RSA* PriKeytoRsa(u32 len, const BlkRsaKeyTag* key)
{
    if (!key || !ValidLen(len) || key->exponentLen == 0 || key->exponentLen > 4) return nullptr;
    const u32 e = tinyRsaConvertE(key->exponent, key->exponentLen);
    RsaPtr rsa(PriKeytoRsa(len, key->modulus, e, key->privateExponent));
    if (!rsa) return nullptr;
    const u32 h = len / 2;
    // A record without its CRT half is still a usable key through d.
    if (!AllZero(key->prime1, h) && !AllZero(key->prime2, h)) {
        if (!SetCrt(rsa.get(), Bin(key->prime1, h), Bin(key->prime2, h), Bin(key->exponent1, h),
                    Bin(key->exponent2, h), Bin(key->coefficient, h)))
            return nullptr;
    }
    return rsa.release();
}

// Writes each number big-endian and left-padded with zeros to its fixed width. On
// QV_ERR_INVALID_DATA some fields may already have been written.
QvErrorCode RsatoRsaKey(const RSA* rsa, u32 len, BlkRsaKeyTag* out)
{
    if (!rsa || !out || !ValidLen(len)) return QV_ERR_INVALID_PARAM;
    const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qi;
    RSA_get0_key(rsa, &n, &e, &d);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dp, &dq, &qi);
    if (!n || !e || BN_num_bytes(n) > 512 || static_cast<u32>(BN_num_bytes(n)) > len || BN_num_bytes(e) > 4)
        return QV_ERR_INVALID_PARAM;
    const u32 h = len / 2;
    u32 eLen = static_cast<u32>(BN_num_bytes(e));
    // Pads short exponents to four bytes: 65537 needs three and is stored as 00 01 00 01, which
    // tinyRsaConvertE reads back unchanged.
    if (eLen < 4) eLen = 4;
    out->exponentLen = eLen;
    bool ok = BN_bn2binpad(e, out->exponent, static_cast<int>(eLen)) > 0 &&
              BN_bn2binpad(n, out->modulus, static_cast<int>(len)) > 0;
    // A number the key lacks leaves its field untouched and is no error; one too wide for its
    // field fails the export and stops later writes.
    auto put = [&](const BIGNUM* v, u8* field, u32 width) {
        if (v && static_cast<u32>(BN_num_bytes(v)) <= width)
            ok = ok && BN_bn2binpad(v, field, static_cast<int>(width)) > 0;
        else if (v)
            ok = false;
    };
    put(d, out->privateExponent, len);
    put(p, out->prime1, h);
    put(q, out->prime2, h);
    put(dp, out->exponent1, h);
    put(dq, out->exponent2, h);
    put(qi, out->coefficient, h);
    return ok ? QV_OK : QV_ERR_INVALID_DATA;
}

QvErrorCode tinyRsaPublicEncrypt(u32 len, const u8* n, u32 e, const u8* in, u8* out)
{
    RsaPtr rsa(PubKeytoRsa(len, n, e));
    return RawOp(rsa.get(), false, len, in, out);
}

QvErrorCode tinyRsaPublicDecrypt(u32 len, const u8* n, u32 e, const u8* in, u8* out)
{
    return tinyRsaPublicEncrypt(len, n, e, in, out);  // the same raw public operation
}

// Note the order: d comes before n here, but after n and e in PriKeytoRsa.
QvErrorCode tinyRsaPrivateDecrypt(u32 len, const u8* d, const u8* n, u32 e, const u8* in, u8* out)
{
    return PrivateWith(PriKeytoRsa(len, n, e, d), len, in, out);
}

QvErrorCode tinyRsaPrivateEncrypt(u32 len, const u8* d, const u8* n, u32 e, const u8* in, u8* out)
{
    return tinyRsaPrivateDecrypt(len, d, n, e, in, out);
}

// Needs neither modulus nor exponents, since CrtToRsa derives them, but repeats that derivation on
// each call because nothing is cached.
QvErrorCode tinyRsaPrivateDecrypt2(u32 len, const u8* p, const u8* q, const u8* dp, const u8* dq,
                                   const u8* qinv, const u8* in, u8* out)
{
    if (!ValidLen(len)) return QV_ERR_INVALID_PARAM;
    return PrivateWith(CrtToRsa(len, p, q, dp, dq, qinv), len, in, out);
}

QvErrorCode tinyRsaPrivateEncrypt2(u32 len, const u8* p, const u8* q, const u8* dp, const u8* dq,
                                   const u8* qinv, const u8* in, u8* out)
{
    return tinyRsaPrivateDecrypt2(len, p, q, dp, dq, qinv, in, out);
}

QvErrorCode tinyRsaPrivateDecrypt3(u32 len, const BlkRsaKeyTag* key, const u8* in, u8* out)
{
    return PrivateWith(RecordKey(len, key), len, in, out);
}

// Operations in progress hold their own references, so their keys are freed only when they finish.
void tinyRsaFlushKeys()
{
    std::lock_guard<std::mutex> lock(g_cacheLock);
    for (CachedKey& c : g_cache) {
        RSA_free(c.rsa);  // clears the private values
        c.rsa = nullptr;
        OPENSSL_cleanse(c.id, sizeof c.id);
    }
}

QvErrorCode tinyRsaPrivateEncrypt3(u32 len, const BlkRsaKeyTag* key, const u8* in, u8* out)
{
    return tinyRsaPrivateDecrypt3(len, key, in, out);
}

// Without e the engine cannot blind (r^e is unknown), so blind the base with
// r and unblind with (r^-1)^d: out = (m r)^d (r^-1)^d = m^d.  Both
// exponentiations run in constant time.
QvErrorCode tinyRsaPrivateNoE(u32 len, const u8* n, const u8* d, const u8* in, u8* out)
{
    if (!ValidLen(len) || !n || !d || !in || !out) return QV_ERR_INVALID_PARAM;
    BnPtr N(Bin(n, len)), D(Bin(d, len)), M(Bin(in, len));
    CtxPtr ctx(BN_CTX_new());
    if (!N || !D || !M || !ctx) return QV_ERR_NO_MEMORY;
    // Montgomery arithmetic needs an odd modulus.
    if (static_cast<u32>(BN_num_bytes(N.get())) != len || !BN_is_odd(N.get()) || BN_is_zero(D.get()))
        return QV_ERR_INVALID_PARAM;
    if (BN_cmp(M.get(), N.get()) >= 0) return QV_ERR_INVALID_DATA;
    BN_set_flags(D.get(), BN_FLG_CONSTTIME);
    BN_CTX* c = ctx.get();
    BN_CTX_start(c);
    BIGNUM* r = BN_CTX_get(c);
    BIGNUM* rinv = BN_CTX_get(c);
    BIGNUM* a = BN_CTX_get(c);
    BIGNUM* b = BN_CTX_get(c);
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    ERR_set_mark();
    bool ok = b && mont && BN_MONT_CTX_set(mont, N.get(), c);
    // A draw of zero, or one sharing a factor with n, has no inverse and is repeated, up to eight
    // draws in all. A failing random generator ends the loop at once.
    for (int tries = 0; ok && tries < 8; ++tries) {
        ok = BN_priv_rand_range(r, N.get());
        if (ok && !BN_is_zero(r) && BN_mod_inverse(rinv, r, N.get(), c)) break;
        if (tries == 7) ok = false;
    }
    // Example with n=33, d=7, m=2, r=5: rinv=20, a = 2*5 = 10, a^7 = 10, b = 20^7 = 26, and 10*26
    // mod 33 = 29, which equals 2^7 mod 33.
    ok = ok && BN_mod_mul(a, M.get(), r, N.get(), c) &&
         BN_mod_exp_mont_consttime(a, a, D.get(), N.get(), c, mont) &&
         BN_mod_exp_mont_consttime(b, rinv, D.get(), N.get(), c, mont) && BN_mod_mul(a, a, b, N.get(), c) &&
         BN_bn2binpad(a, out, static_cast<int>(len)) == static_cast<int>(len);
    ERR_pop_to_mark();
    BN_MONT_CTX_free(mont);
    // These numbers go back to the context's pool, so the blinding values and the result are wiped
    // first.
    BN_clear(r);
    BN_clear(rinv);
    BN_clear(a);
    BN_clear(b);
    BN_CTX_end(c);
    // After a failed computation the caller gets a zero block; the earlier parameter checks return
    // without touching out.
    if (!ok) memset(out, 0, len);
    return ok ? QV_OK : QV_ERR_INVALID_DATA;
}

QvErrorCode tinyRsaGen(u32 len, u32 e, BlkRsaKeyTag* out)
{
    // An even exponent can have no inverse, because p-1 and q-1 are even.
    if (!out || !ValidLen(len) || e < 3 || !(e & 1)) return QV_ERR_INVALID_PARAM;
    RsaPtr rsa(RSA_new());
    BnPtr E(Word(e));
    if (!rsa || !E) return QV_ERR_NO_MEMORY;
    ERR_set_mark();
    const int ok = RSA_generate_key_ex(rsa.get(), static_cast<int>(8 * len), E.get(), nullptr);
    ERR_pop_to_mark();
    if (!ok) return QV_ERR_GENERIC;
    return RsatoRsaKey(rsa.get(), len, out);
}

// Builds a full key from two primes; p, q and e stay the caller's, since the key receives copies.
// Returns nullptr on any refusal.
RSA* RSA_PQGetKey(const BIGNUM* p, const BIGNUM* q, const BIGNUM* e, int bits)
{
    if (!p || !q || !e || !BN_is_odd(e) || BN_is_one(e)) return nullptr;
    // Two primes of exactly half the bits give a product at most one bit short: 512-bit primes
    // give 1023 or 1024 bits, still 128 bytes. Equal primes are refused because (p-1)(q-1) would
    // not be phi and q would have no inverse modulo p.
    if (bits != 2 * BN_num_bits(p) || bits != 2 * BN_num_bits(q) || BN_cmp(p, q) == 0) return nullptr;
    CtxPtr ctx(BN_CTX_new());
    if (!ctx) {
        ERR_raise(ERR_LIB_RSA, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    BN_CTX* c = ctx.get();
    ERR_set_mark();
    const bool primes = BN_check_prime(p, c, nullptr) == 1 && BN_check_prime(q, c, nullptr) == 1;
    ERR_pop_to_mark();
    if (!primes) return nullptr;

    BnPtr N(BN_new()), E(BN_dup(e)), D(BN_secure_new()), P(BN_dup(p)), Q(BN_dup(q)), DP(BN_secure_new()),
        DQ(BN_secure_new()), QI(BN_secure_new());
    BN_CTX_start(c);
    BIGNUM* p1 = BN_CTX_get(c);
    BIGNUM* q1 = BN_CTX_get(c);
    BIGNUM* phi = BN_CTX_get(c);
    if (!N || !E || !D || !P || !Q || !DP || !DQ || !QI || !phi) {
        BN_CTX_end(c);
        ERR_raise(ERR_LIB_RSA, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    BN_set_flags(P.get(), BN_FLG_CONSTTIME);
    BN_set_flags(Q.get(), BN_FLG_CONSTTIME);
    // Must be set before the inversion below, as BN_mod_inverse chooses its constant-time path by
    // this flag.
    BN_set_flags(phi, BN_FLG_CONSTTIME);
    ERR_set_mark();
    // The inversion fails when e shares a factor with p-1 or q-1. Example: p=11, q=7, e=7 give
    // phi=60, d=43, dp = 43 mod 10 = 3, dq = 43 mod 6 = 1 and qinv = 8, as 7*8 = 56 = 1 mod 11.
    bool ok = BN_mul(N.get(), p, q, c) && BN_sub(p1, p, BN_value_one()) && BN_sub(q1, q, BN_value_one()) &&
              BN_mul(phi, p1, q1, c) && BN_mod_inverse(D.get(), e, phi, c);
    if (ok) {
        BN_set_flags(D.get(), BN_FLG_CONSTTIME);
        ok = BN_mod(DP.get(), D.get(), p1, c) && BN_mod(DQ.get(), D.get(), q1, c) &&
             BN_mod_inverse(QI.get(), q, p, c);
    }
    ERR_pop_to_mark();
    BN_clear(p1);
    BN_clear(q1);
    BN_clear(phi);
    BN_CTX_end(c);
    if (!ok) return nullptr;
    RsaPtr rsa(RSA_new());
    if (!rsa) {
        ERR_raise(ERR_LIB_RSA, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    if (!RSA_set0_key(rsa.get(), N.get(), E.get(), D.get())) return nullptr;
    N.release();
    E.release();
    D.release();
    if (!SetCrt(rsa.get(), P.release(), Q.release(), DP.release(), DQ.release(), QI.release())) return nullptr;
    return rsa.release();
}

// p and q are len/2 bytes each. Whatever makes RSA_PQGetKey return nullptr, be it a composite, a
// wrong size or an unusable e, is reported as an invalid parameter.
QvErrorCode tinyRsaPQGetKey(u32 len, const u8* p, const u8* q, u32 e, BlkRsaKeyTag* out)
{
    if (!ValidLen(len) || !p || !q || !out) return QV_ERR_INVALID_PARAM;
    BnPtr P(Bin(p, len / 2)), Q(Bin(q, len / 2)), E(Word(e));
    if (!P || !Q || !E) return QV_ERR_NO_MEMORY;
    RsaPtr rsa(RSA_PQGetKey(P.get(), Q.get(), E.get(), static_cast<int>(8 * len)));
    if (!rsa) return QV_ERR_INVALID_PARAM;
    return RsatoRsaKey(rsa.get(), len, out);
}
