/*
 * Wraps OpenSSL's BIGNUM arithmetic behind calls that reject NULL arguments and zero moduli and
 * report failure as NULL or a QvErrorCode. The arithmetic calls with an optional output number
 * route it through Out, which remembers whether the call created the number and so has to free it
 * when a step fails. Byte strings enter through tinyBN_bin2bn and leave through tinyBn_bn2binpad
 * at a fixed width. No state is shared between calls: one that needs a BN_CTX makes its own and
 * frees it on return.
 */
#include "tinyBn.h"

#include <openssl/err.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<BN_CTX, CtxFree>;

// Output number: the caller's, or a fresh one that Fail() frees again.
struct Out {
    BIGNUM* bn;
    bool owned;
    // There is no destructor, so a path that gives up after this point has to return through
    // Fail(), or a number created here leaks. The exception is bn itself being NULL after a failed
    // BN_new, where nothing exists to free.
    explicit Out(BIGNUM* r) : bn(r ? r : BN_new()), owned(!r) {}
    BIGNUM* Fail()
    {
        if (owned) BN_clear_free(bn);
        return nullptr;
    }
};

}  // namespace

BIGNUM* tinyBnNew() { return BN_new(); }

void tinyBnFree(BIGNUM* n) { BN_clear_free(n); }

BIGNUM* tinyBN_bin2bn(const u8* bytes, u32 len, BIGNUM* r)
{
    if (!bytes || !len || len > INT32_MAX) return nullptr;
    return BN_bin2bn(bytes, static_cast<int>(len), r);
}

QvErrorCode tinyBn_bn2binpad(const BIGNUM* n, u8* out, u32 len)
{
    if (!n || !out || len > INT32_MAX) return QV_ERR_INVALID_PARAM;
    memset(out, 0, len);
    const u32 have = static_cast<u32>(BN_num_bytes(n));
    if (have <= len) {
        return BN_bn2binpad(n, out, static_cast<int>(len)) == static_cast<int>(len) ? QV_OK
                                                                                   : QV_ERR_INVALID_DATA;
    }
    // Longer than the field: keep the low-order bytes only.
    u8 stackBuf[4096];
    std::vector<u8> heap;
    u8* scratch = stackBuf;
    if (have > sizeof stackBuf) {
        try {
            heap.resize(have);
        } catch (...) {
            return QV_ERR_NO_MEMORY;
        }
        scratch = heap.data();
    }
    if (BN_bn2bin(n, scratch) != static_cast<int>(have)) return QV_ERR_INVALID_DATA;
    // Skips the high-order bytes: 0x010203 has have = 3, and with len = 2 the copy starts at
    // offset 1 and yields 02 03.
    memcpy(out, scratch + (have - len), len);
    OPENSSL_cleanse(scratch, have);
    return QV_OK;
}

int tinyBn_num_bits(const BIGNUM* n) { return n ? BN_num_bits(n) : 0; }
int tinyBn_num_bytes(const BIGNUM* n) { return n ? BN_num_bytes(n) : 0; }
int tinyBnIsZero(const BIGNUM* n) { return n ? BN_is_zero(n) : 1; }

int tinyBnCmp(const BIGNUM* a, const BIGNUM* b)
{
    if (!a && !b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    const int c = BN_cmp(a, b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

BIGNUM* tinyBnAdd(const BIGNUM* a, const BIGNUM* b, BIGNUM* r)
{
    if (!a || !b) return nullptr;
    Out o(r);
    if (!o.bn || !BN_add(o.bn, a, b)) return o.Fail();
    return o.bn;
}

BIGNUM* tinyBnAddNum(BIGNUM* n, u32 w)
{
    if (!n || !BN_add_word(n, w)) return nullptr;
    return n;
}

BIGNUM* tinyBnSub(const BIGNUM* a, u32 aLen, const BIGNUM* b, u32 bLen, BIGNUM* r, u8* borrow)
{
    if (!a || !b) return nullptr;
    Out o(r);
    if (!o.bn) return nullptr;
    if (BN_cmp(a, b) >= 0) {
        if (!BN_sub(o.bn, a, b)) return o.Fail();
        if (borrow) *borrow = 0;
        return o.bn;
    }
    // Wrap around at the common byte width, as a fixed-width subtraction would.
    u32 m = aLen > bLen ? aLen : bLen;
    const u32 aBytes = static_cast<u32>(BN_num_bytes(a));
    const u32 bBytes = static_cast<u32>(BN_num_bytes(b));
    // Widening to the values' own lengths makes 2^(8m) larger than b, so for non-negative inputs
    // the wrapped result cannot go below zero. With a = 3, b = 5 and both lengths 1, m stays 1 and
    // the result is 256 + 3 - 5 = 254 with borrow 1.
    if (m < aBytes) m = aBytes;
    if (m < bBytes) m = bBytes;
    BIGNUM* wrap = BN_new();
    const bool ok = wrap && BN_set_bit(wrap, static_cast<int>(8 * m)) && BN_add(wrap, wrap, a) &&
                    BN_sub(o.bn, wrap, b);
    BN_free(wrap);
    if (!ok) return o.Fail();
    if (borrow) *borrow = 1;
    return o.bn;
}

// For a = 3, b = 5, m = 7 this gives 5, where reducing the one-byte wrap-around 254 would give 2.
BIGNUM* tinyBnSubMod(const BIGNUM* a, u32 aLen, const BIGNUM* b, u32 bLen, const BIGNUM* m,
                     BIGNUM* r)
{
    (void)aLen;
    (void)bLen;
    if (!a || !b || !m || BN_is_zero(m)) return nullptr;
    Out o(r);
    CtxPtr ctx(BN_CTX_new());
    // The true residue of a - b: reducing a byte-width wrap-around instead
    // (a + 2^(8w) - b) is wrong whenever a < b and m does not divide 2^(8w).
    if (!o.bn || !ctx || !BN_mod_sub(o.bn, a, b, m, ctx.get())) return o.Fail();
    return o.bn;
}

BIGNUM* tinyBnMul(const BIGNUM* a, const BIGNUM* b, BIGNUM* r)
{
    if (!a || !b) return nullptr;
    Out o(r);
    CtxPtr ctx(BN_CTX_new());
    if (!o.bn || !ctx || !BN_mul(o.bn, a, b, ctx.get())) return o.Fail();
    return o.bn;
}

// BN_mod keeps the sign of a, so a negative input such as tinyBnGcd's y stays negative: -7 modulo
// 5 is -2 here, while tinyBnAddMod on -7 and 0 gives 3.
BIGNUM* tinyBnMod(const BIGNUM* a, const BIGNUM* m, BIGNUM* r)
{
    if (!a || !m || BN_is_zero(m)) return nullptr;
    Out o(r);
    CtxPtr ctx(BN_CTX_new());
    if (!o.bn || !ctx || !BN_mod(o.bn, a, m, ctx.get())) return o.Fail();
    return o.bn;
}

// Both outputs are required and must be different numbers; the quotient is truncated towards zero,
// so rem takes the sign of a.
QvErrorCode tinyBnDiv(BIGNUM* q, BIGNUM* rem, const BIGNUM* a, const BIGNUM* d)
{
    if (!q || !rem || !a || !d || BN_is_zero(d)) return QV_ERR_INVALID_PARAM;
    CtxPtr ctx(BN_CTX_new());
    if (!ctx) return QV_ERR_NO_MEMORY;
    return BN_div(q, rem, a, d, ctx.get()) ? QV_OK : QV_ERR_INVALID_DATA;
}

BIGNUM* tinyBnAddMod(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BIGNUM* r)
{
    if (!a || !b || !m || BN_is_zero(m)) return nullptr;
    Out o(r);
    CtxPtr ctx(BN_CTX_new());
    if (!o.bn || !ctx || !BN_mod_add(o.bn, a, b, m, ctx.get())) return o.Fail();
    return o.bn;
}

BIGNUM* tinyBnMulMod(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BIGNUM* r)
{
    if (!a || !b || !m || BN_is_zero(m)) return nullptr;
    Out o(r);
    CtxPtr ctx(BN_CTX_new());
    if (!o.bn || !ctx || !BN_mod_mul(o.bn, a, b, m, ctx.get())) return o.Fail();
    return o.bn;
}

BIGNUM* tinyBnExpMod(const BIGNUM* a, const BIGNUM* e, const BIGNUM* m, BIGNUM* r)
{
    if (!a || !e || !m || BN_is_zero(m)) return nullptr;
    Out o(r);
    CtxPtr ctx(BN_CTX_new());
    if (!o.bn || !ctx || !BN_mod_exp(o.bn, a, e, m, ctx.get())) return o.Fail();
    return o.bn;
}

BIGNUM* tinyBnInvMod(const BIGNUM* a, const BIGNUM* m, BIGNUM* r)
{
    if (!a || !m || BN_is_zero(m)) return nullptr;
    Out o(r);
    CtxPtr ctx(BN_CTX_new());
    if (!o.bn || !ctx) return o.Fail();
    ERR_set_mark();
    const bool ok = BN_mod_inverse(o.bn, a, m, ctx.get()) != nullptr;
    ERR_pop_to_mark();  // "no inverse" is an answer here, not an error to keep queued
    if (!ok) return o.Fail();
    return o.bn;
}

// BN_gcd writes g before a and b are divided by it, so g must be a separate number from both
// inputs when x or y is wanted.
BIGNUM* tinyBnGcd(const BIGNUM* a, const BIGNUM* b, BIGNUM* g, BIGNUM* x, BIGNUM* y)
{
    if (!a || !b) return nullptr;
    Out o(g);
    CtxPtr ctx(BN_CTX_new());
    if (!o.bn || !ctx) return o.Fail();
    BN_CTX* c = ctx.get();
    if (!BN_gcd(o.bn, a, b, c) || BN_is_zero(o.bn)) return o.Fail();  // gcd(0, 0) is undefined
    if (!x && !y) return o.bn;

    BN_CTX_start(c);
    BIGNUM* a1 = BN_CTX_get(c);
    BIGNUM* b1 = BN_CTX_get(c);
    BIGNUM* xx = BN_CTX_get(c);
    BIGNUM* yy = BN_CTX_get(c);
    BIGNUM* rem = BN_CTX_get(c);
    // After one failed BN_CTX_get the later ones fail too, so testing the last numbers covers the
    // earlier ones. Dividing by g leaves a1 and b1 coprime, which is what makes the inverse below
    // exist.
    bool ok = yy && rem && BN_div(a1, nullptr, a, o.bn, c) && BN_div(b1, nullptr, b, o.bn, c);
    if (ok) {
        if (BN_is_one(b1)) {
            // b divides a: a*0 + b*1 = b = g.
            BN_zero(xx);
            ok = BN_one(yy);
        } else {
            // x = (a/g)^-1 mod (b/g); y = (1 - (a/g)*x) / (b/g), an exact and
            // usually negative quotient: the sign is kept, not dropped.
            ERR_set_mark();
            // With a = 6 and b = 4: g = 2, a1 = 3 and b1 = 2, so xx = 1 and yy = (1 - 3) / 2 = -1,
            // and 6*1 + 4*(-1) = 2.
            ok = BN_mod_inverse(xx, a1, b1, c) != nullptr;
            ERR_pop_to_mark();
            ok = ok && BN_mul(yy, a1, xx, c) && BN_sub(yy, BN_value_one(), yy) &&
                 BN_div(yy, rem, yy, b1, c) && BN_is_zero(rem);
        }
    }
    ok = ok && (!x || BN_copy(x, xx)) && (!y || BN_copy(y, yy));
    BN_CTX_end(c);
    if (!ok) return o.Fail();
    return o.bn;
}
