/*
 * Runs elliptic-curve work on raw fixed-width byte strings over OpenSSL: key generation and
 * checks, point arithmetic, signatures, SM2 encryption and key-agreement helpers. A tinyEcc_st
 * context owns a BN_CTX and an EC_KEY, and borrows the group copy inside that key; scalars,
 * coordinates and signature halves are curveLen bytes wide, the length of the group order. Named
 * groups come from one locked table that tinyEccAllocGroups must open first, while contexts keep
 * working after tinyEccFreeGroups because they hold copies. SM2 signs and verifies through the
 * sm2_ functions, and other curves go through ECDSA with the digest realigned by EngineDigest.
 */
#include "tinyEcc.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <pthread.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "QvCommon.h"
#include "QvHash.h"
#include "QvSm3.h"

namespace {

// The curves the API names, in the order their groups are built.
struct CurveRow {
    u32 id;
    int nid;
};
const CurveRow kCurves[] = {
    {QV_ASYM_SM2, NID_sm2},
    {QV_ASYM_PRIME192V1, NID_X9_62_prime192v1},
    {QV_ASYM_SECP224R1, NID_secp224r1},
    {QV_ASYM_PRIME256V1, NID_X9_62_prime256v1},
    {QV_ASYM_SECP384R1, NID_secp384r1},
    {QV_ASYM_SECP521R1, NID_secp521r1},
    {QV_ASYM_SECP192K1, NID_secp192k1},
    {QV_ASYM_SECP224K1, NID_secp224k1},
    {QV_ASYM_SECP256K1, NID_secp256k1},
};
constexpr int kCurveCount = sizeof kCurves / sizeof kCurves[0];

// The groups of the named curves, each built at its first use while the
// groups are open (from tinyEccAllocGroups to tinyEccFreeGroups: the common
// library's first init to its last release): most starts of the library
// never compute on these curves in software, and building all nine took a
// good part of the library's initialisation.  One lock covers opening,
// building, every copy taken of a group and freeing, so that a use racing
// the last release either gets its copy first or is refused: nothing is
// built after the release, and nothing freed is read.
std::mutex g_groupsLock;
bool g_groupsOpen = false;
EC_GROUP* g_groups[kCurveCount];

// A fork while another thread holds the lock would leave it held for ever
// in the child: the forking thread takes it across the fork instead.
struct GroupsForkHandlers {
    GroupsForkHandlers()
    {
        // The three handlers run before the fork, in the parent and in the child; each side
        // releases the lock the forking thread took, so both processes go on with it free.
        pthread_atfork([] { g_groupsLock.lock(); }, [] { g_groupsLock.unlock(); }, [] { g_groupsLock.unlock(); });
    }
} g_groupsForkHandlers;

// Runs use(group) for curve i under the lock; use takes a copy of what it
// keeps (EC_KEY_set_group copies).  False when the groups are closed or the
// group cannot be built, else use's result.
template <class Use>
bool WithGroup(int i, Use use)
{
    // The mutex is not recursive: use runs with it held, so it must not call WithGroup or another
    // function that takes this lock. A failed build leaves the entry NULL and is tried again at
    // the next use.
    std::lock_guard<std::mutex> hold(g_groupsLock);
    if (!g_groupsOpen) return false;
    if (!g_groups[i]) g_groups[i] = EC_GROUP_new_by_curve_name(kCurves[i].nid);
    return g_groups[i] && use(g_groups[i]);
}

int CurveIndex(u32 id)
{
    for (int i = 0; i < kCurveCount; ++i)
        if (kCurves[i].id == id) return i;
    return -1;
}

struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct KeyFree {
    void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
using KeyPtr = std::unique_ptr<EC_KEY, KeyFree>;

struct EccCtx {
    tinyEcc_st* c;
    explicit EccCtx(tinyEcc_st* p) : c(p) {}
    ~EccCtx() { tinyEccFree(&c); }
};

u32 FieldLen(const tinyEcc_st* ctx) { return static_cast<u32>(ec_field_size(ctx->group)); }

BIGNUM* Bin(const u8* p, u32 len) { return p ? BN_bin2bn(p, static_cast<int>(len), nullptr) : nullptr; }

bool IsSm2(const tinyEcc_st* ctx) { return ctx->curveId == QV_ASYM_SM2; }

// Private keys of a curve are 1 <= d < bound: the bound is the group order
// n, and n - 1 on SM2, whose signature needs 1 + d invertible mod n (with
// d = n - 1 no s exists, and every retry would draw a new k in vain).
BnPtr PrivateBound(const tinyEcc_st* ctx)
{
    BnPtr bound(BN_dup(EC_GROUP_get0_order(ctx->group)));
    if (bound && IsSm2(ctx) && !BN_sub_word(bound.get(), 1)) bound.reset();
    return bound;
}

// A context on its own copy of group (its key's): the caller keeps group.
tinyEcc_st* NewCtx(u32 id, const EC_GROUP* group, const char* name)
{
    tinyEcc_st* ctx = nullptr;
    if (QvMemAlloc(reinterpret_cast<void**>(&ctx), nullptr, sizeof *ctx) != QV_OK) return nullptr;
    ctx->curveId = id;
    ctx->bnCtx = BN_CTX_new();
    ctx->key = EC_KEY_new();
    // Sizes come from the order, not the prime, so that a scalar fits. An order of 521 bits gives
    // (521 + 7) / 8 = 66 bytes.
    const int bits = BN_num_bits(EC_GROUP_get0_order(group));
    ctx->orderBits = static_cast<u16>(bits);
    ctx->curveLen = static_cast<u16>((bits + 7) / 8);
    if (name) memcpy(ctx->name, name, strnlen(name, sizeof ctx->name - 1));
    // EC_KEY_set_group copies the group, and ctx->group then borrows that copy: it lives as long
    // as the key and must not be freed separately.
    if (!ctx->bnCtx || !ctx->key || !EC_KEY_set_group(ctx->key, group))
        tinyEccFree(&ctx);
    else
        ctx->group = EC_KEY_get0_group(ctx->key);
    return ctx;
}

// A digest value the engine will read as exactly e: ECDSA keeps only the
// leftmost order-bits of its input, so a value that fits in those bits is
// handed over left-aligned in ceil(bits/8) bytes.  Leading zeros of a wider
// value are dropped, as before.
std::vector<u8> EngineDigest(const tinyEcc_st* ctx, const u8* e)
{
    const u32 L = ctx->curveLen;
    BnPtr v(Bin(e, L));
    std::vector<u8> out;
    if (!v) return out;
    // Unused high bits in the first byte: 0 for a 256-bit order, 8*66 - 521 = 7 for a 521-bit one.
    const int shift = 8 * static_cast<int>(L) - ctx->orderBits;
    if (BN_num_bits(v.get()) <= ctx->orderBits) {
        // ECDSA takes the leftmost orderBits bits, which for a 521-bit order means shifting the 66
        // input bytes right by 7. Shifting left by 7 first cancels that, so the engine works with
        // e itself.
        if (shift > 0) BN_lshift(v.get(), v.get(), shift);
        out.resize(L);
        BN_bn2binpad(v.get(), out.data(), static_cast<int>(L));
    } else {
        // A value with more bits than the order is left for ECDSA to cut. The loop stops before
        // the last byte, so at least one byte is handed over.
        u32 i = 0;
        while (i + 1 < L && e[i] == 0) ++i;
        out.assign(e + i, e + L);
    }
    return out;
}

QvErrorCode SigOut(const tinyEcc_st* ctx, const ECDSA_SIG* sig, u8* out)
{
    const BIGNUM *r, *s;
    ECDSA_SIG_get0(sig, &r, &s);
    const int L = ctx->curveLen;
    if (BN_bn2binpad(r, out, L) != L || BN_bn2binpad(s, out + L, L) != L) return QV_ERR_INVALID_DATA;
    return QV_OK;
}

// Field, coefficients, generator, order and cofactor compared by value: the
// engine's own group compare fails across its point representations (a
// named curve may use a specialised method).
bool SameCurve(const EC_GROUP* a, const EC_GROUP* b, BN_CTX* c)
{
    BN_CTX_start(c);
    BIGNUM* v[10];
    // Slots 0 to 4 hold p, a, b, Gx and Gy of the first group, 5 to 9 those of the second. Once
    // BN_CTX_get fails it keeps failing, so testing v[9] covers all ten.
    for (BIGNUM*& x : v) x = BN_CTX_get(c);
    bool same = v[9] && EC_GROUP_get_curve(a, v[0], v[1], v[2], c) && EC_GROUP_get_curve(b, v[5], v[6], v[7], c) &&
                !BN_cmp(v[0], v[5]) && !BN_cmp(v[1], v[6]) && !BN_cmp(v[2], v[7]) &&
                EC_POINT_get_affine_coordinates(a, EC_GROUP_get0_generator(a), v[3], v[4], c) &&
                EC_POINT_get_affine_coordinates(b, EC_GROUP_get0_generator(b), v[8], v[9], c) &&
                !BN_cmp(v[3], v[8]) && !BN_cmp(v[4], v[9]) &&
                !BN_cmp(EC_GROUP_get0_order(a), EC_GROUP_get0_order(b)) &&
                !BN_cmp(EC_GROUP_get0_cofactor(a), EC_GROUP_get0_cofactor(b));
    BN_CTX_end(c);
    return same;
}

}  // namespace

// ---- groups and contexts -------------------------------------------------------------

QvErrorCode tinyEccAllocGroups()
{
    std::lock_guard<std::mutex> hold(g_groupsLock);
    g_groupsOpen = true;
    return QV_OK;
}

void tinyEccFreeGroups()
{
    std::lock_guard<std::mutex> hold(g_groupsLock);
    // Closing and freeing happen under one hold of the lock, so no WithGroup can rebuild an entry
    // in between. Contexts and keys made earlier hold copies and are not affected.
    g_groupsOpen = false;
    for (EC_GROUP*& g : g_groups) {
        EC_GROUP_free(g);
        g = nullptr;
    }
}

bool tinyEccGroupsOpen()
{
    std::lock_guard<std::mutex> hold(g_groupsLock);
    return g_groupsOpen;
}

u32 tinyEccGroupsBuilt()
{
    std::lock_guard<std::mutex> hold(g_groupsLock);
    u32 n = 0;
    for (const EC_GROUP* g : g_groups) n += g != nullptr;
    return n;
}

// NULL for an id outside kCurves, for closed groups and for a failed allocation of the record
// alike. The context is made inside the lambda, while the lock still protects the shared group it
// copies.
tinyEcc_st* tinyEccInit(u32 id)
{
    const int i = CurveIndex(id);
    tinyEcc_st* ctx = nullptr;
    if (i >= 0)
        WithGroup(i, [&](const EC_GROUP* g) { return (ctx = NewCtx(id, g, OBJ_nid2sn(kCurves[i].nid))) != nullptr; });
    return ctx;
}

void tinyEccFree(tinyEcc_st** pctx)
{
    if (!pctx || !*pctx) return;
    tinyEcc_st* ctx = *pctx;
    BN_CTX_free(ctx->bnCtx);
    EC_KEY_free(ctx->key);  // and with it the context's group
    // Overwrites the record before it is released; the key and scratch context are freed first,
    // because their pointers are in it.
    QvMemSafeClear(ctx, sizeof *ctx);
    QvMemFree(pctx);
}

tinyEcc_st* tinyEccInitWithCurve(const BlkEccCurveTag* rec)
{
    if (!rec || rec->reserved != 0 || rec->byteLen > 256 || rec->byteLen != (rec->bitLen + 7) / 8 || !rec->byteLen)
        return nullptr;
    // strnlen reaching room means there is no terminator inside the field, and BN_hex2bn would
    // read past it. BN_hex2bn returns the number of digits it used, with 0 meaning failure.
    auto hex = [](const char* s, size_t room) -> BIGNUM* {
        if (strnlen(s, room) == room) return nullptr;  // not terminated
        BIGNUM* b = nullptr;
        return BN_hex2bn(&b, s) > 0 ? b : nullptr;
    };
    BnPtr p(hex(rec->p, sizeof rec->p)), a(hex(rec->a, sizeof rec->a)), b(hex(rec->b, sizeof rec->b)),
        gx(hex(rec->Gx, sizeof rec->Gx)), gy(hex(rec->Gy, sizeof rec->Gy)), n(hex(rec->n, sizeof rec->n)),
        h(BN_new());
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> c(BN_CTX_new(), BN_CTX_free);
    if (!p || !a || !b || !gx || !gy || !n || !h || !c || !BN_set_word(h.get(), rec->cofactor)) return nullptr;
    ERR_set_mark();
    EC_GROUP* g = EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), c.get());
    PointPtr G(g ? EC_POINT_new(g) : nullptr);
    // A curve from outside is only used when it is a sound group: prime
    // field, non-singular, generator on the curve and of the given order.
    bool ok = G && EC_POINT_set_affine_coordinates(g, G.get(), gx.get(), gy.get(), c.get()) &&
              EC_GROUP_set_generator(g, G.get(), n.get(), h.get()) && EC_GROUP_check(g, c.get()) == 1;
    ERR_pop_to_mark();
    if (!ok) {
        EC_GROUP_free(g);
        return nullptr;
    }
    // A named curve given by its parameters is that curve.
    tinyEcc_st* ctx = nullptr;
    // A match takes the table's id, so SM2 given by its parameters also gets SM2 signatures and
    // the lower private-key bound. With the groups closed each lookup is refused and the curve
    // stays an explicit one. named is set even if NewCtx fails, which ends the search without
    // falling back to an explicit context.
    bool named = false;
    for (int i = 0; i < kCurveCount && !named; ++i) {
        WithGroup(i, [&](const EC_GROUP* known) {
            named = SameCurve(known, g, c.get());
            if (named) ctx = NewCtx(kCurves[i].id, known, OBJ_nid2sn(kCurves[i].nid));
            return named;
        });
    }
    if (!named) {
        char name[65] = {};
        memcpy(name, rec->name, strnlen(rec->name, sizeof name - 1));
        ctx = NewCtx(QV_ASYM_EXPLICIT_CURVE, g, name);
    }
    EC_GROUP_free(g);
    return ctx;
}

QvErrorCode Bn2HexString(const BIGNUM* n, u32 width, char* out, u32 room)
{
    // Two digits per byte and the terminator: width 32 needs room for 65 characters. Values
    // shorter than width get leading zeros, and longer ones fail.
    if (!n || !out || room < 2 * width + 1) return QV_ERR_INVALID_PARAM;
    std::vector<u8> bytes(width);
    if (BN_bn2binpad(n, bytes.data(), static_cast<int>(width)) != static_cast<int>(width)) return QV_ERR_INVALID_DATA;
    static const char* digits = "0123456789ABCDEF";
    for (u32 i = 0; i < width; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * width] = '\0';
    return QV_OK;
}

QvErrorCode tinyEccGetCurve(const tinyEcc_st* ctx, u32* id, BlkEccCurveTag* rec)
{
    if (!ctx) return QV_ERR_INVALID_PARAM;
    if (id) *id = ctx->curveId;
    if (!rec) return QV_OK;
    memset(rec, 0, sizeof *rec);
    BnPtr p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
    if (!p || !a || !b || !x || !y) return QV_ERR_NO_MEMORY;
    const EC_GROUP* g = ctx->group;
    if (!EC_GROUP_get_curve(g, p.get(), a.get(), b.get(), ctx->bnCtx) ||
        !EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x.get(), y.get(), ctx->bnCtx))
        return QV_ERR_INVALID_DATA;
    const u32 bits = static_cast<u32>(BN_num_bits(p.get())), fl = (bits + 7) / 8;
    rec->bitLen = static_cast<u16>(bits);
    rec->byteLen = static_cast<u16>(fl);
    rec->fieldType = 1;
    QvErrorCode rc = Bn2HexString(p.get(), fl, rec->p, sizeof rec->p);
    if (rc == QV_OK) rc = Bn2HexString(a.get(), fl, rec->a, sizeof rec->a);
    if (rc == QV_OK) rc = Bn2HexString(b.get(), fl, rec->b, sizeof rec->b);
    if (rc == QV_OK) rc = Bn2HexString(x.get(), fl, rec->Gx, sizeof rec->Gx);
    if (rc == QV_OK) rc = Bn2HexString(y.get(), fl, rec->Gy, sizeof rec->Gy);
    // The order is written at curveLen, not at the prime's length fl, because it can be a byte
    // longer, as on secp224k1 with 29 against 28.
    if (rc == QV_OK) rc = Bn2HexString(EC_GROUP_get0_order(g), ctx->curveLen, rec->n, sizeof rec->n);
    if (rc != QV_OK) return rc;
    const BIGNUM* h = EC_GROUP_get0_cofactor(g);
    rec->cofactor = h ? static_cast<u8>(BN_get_word(h)) : 0;
    memcpy(rec->name, ctx->name, sizeof rec->name);
    return QV_OK;
}

u32 tinyEccGetModLen(const tinyEcc_st* ctx) { return ctx ? ctx->curveLen : 0; }
u32 tinyEccGetModBitLen(const tinyEcc_st* ctx) { return ctx ? ctx->orderBits : 0; }

void tinyEccPointMerge(const u8* x, const u8* y, u32 len, u8* out)
{
    // memmove allows x to lie already in out, but this half is written before y is read, so y must
    // not overlap out's first len bytes. In tinyEccPointSplit, likewise, the x destination must
    // not cover the second half of point.
    memmove(out, x, len);
    memmove(out + len, y, len);
}

void tinyEccPointSplit(const u8* point, u32 len, u8* x, u8* y)
{
    memmove(x, point, len);
    memmove(y, point + len, len);
}

EC_POINT* Oct2Point(const tinyEcc_st* ctx, const u8* point)
{
    if (!ctx || !point) return nullptr;
    // L is the width of each half in the caller's bytes, F the width OpenSSL expects. A prime
    // longer in bytes than the order does not fit this form and is refused.
    const u32 L = ctx->curveLen, F = FieldLen(ctx);
    if (!F || F > L) return nullptr;
    // Bytes of a half beyond the field length must be zero.
    for (u32 i = 0; i < L - F; ++i)
        if (point[i] || point[L + i]) return nullptr;
    std::vector<u8> oct(1 + 2 * F);
    // 04 marks an uncompressed point, followed by x and y of F bytes each. On secp224k1 L is 29
    // and F is 28, so one zero byte is dropped from each half and 57 bytes are decoded.
    oct[0] = 0x04;
    memcpy(&oct[1], point + (L - F), F);
    memcpy(&oct[1 + F], point + L + (L - F), F);
    EC_POINT* p = EC_POINT_new(ctx->group);
    ERR_set_mark();
    // The decoder also verifies the curve equation, so a returned point lies on the curve;
    // membership in the subgroup of order n is tinyEccPointCheck's test. The caller frees the
    // point.
    const bool ok = p && EC_POINT_oct2point(ctx->group, p, oct.data(), oct.size(), ctx->bnCtx);
    ERR_pop_to_mark();
    if (!ok) {
        EC_POINT_free(p);
        return nullptr;
    }
    return p;
}

QvErrorCode Point2Oct(const tinyEcc_st* ctx, const EC_POINT* p, u8* out)
{
    if (!ctx || !p || !out) return QV_ERR_INVALID_PARAM;
    const u32 L = ctx->curveLen;
    BnPtr x(BN_new()), y(BN_new());
    if (!x || !y) return QV_ERR_NO_MEMORY;
    // The point at infinity has no affine coordinates, so it fails here. That is how
    // tinyEccPointAdd of P and -P, and tinyEccPointMul by zero, end in QV_ERR_INVALID_DATA.
    if (!EC_POINT_get_affine_coordinates(ctx->group, p, x.get(), y.get(), ctx->bnCtx) ||
        BN_bn2binpad(x.get(), out, static_cast<int>(L)) != static_cast<int>(L) ||
        BN_bn2binpad(y.get(), out + L, static_cast<int>(L)) != static_cast<int>(L))
        return QV_ERR_INVALID_DATA;
    return QV_OK;
}

QvErrorCode tinyEccPointAdd(tinyEcc_st* ctx, const u8* P, const u8* Q, u8* out)
{
    if (!ctx || !P || !Q || !out) return QV_ERR_INVALID_PARAM;
    // Both inputs are decoded before anything is written, so out may be the same buffer as P or Q.
    PointPtr a(Oct2Point(ctx, P)), b(Oct2Point(ctx, Q)), r(EC_POINT_new(ctx->group));
    if (!a || !b || !r) return QV_ERR_INVALID_DATA;
    if (!EC_POINT_add(ctx->group, r.get(), a.get(), b.get(), ctx->bnCtx)) return QV_ERR_INVALID_DATA;
    return Point2Oct(ctx, r.get(), out);
}

QvErrorCode tinyEccPointMul(tinyEcc_st* ctx, const u8* k, const u8* P, u8* out)
{
    if (!ctx || !k || !P || !out) return QV_ERR_INVALID_PARAM;
    PointPtr a(Oct2Point(ctx, P)), r(EC_POINT_new(ctx->group));
    BnPtr K(Bin(k, ctx->curveLen));
    if (!a || !r || !K) return QV_ERR_INVALID_DATA;
    if (!EC_POINT_mul(ctx->group, r.get(), nullptr, a.get(), K.get(), ctx->bnCtx)) return QV_ERR_INVALID_DATA;
    return Point2Oct(ctx, r.get(), out);
}

QvErrorCode tinyEccPointCheck(tinyEcc_st* ctx, const u8* P, u32 len)
{
    if (!ctx) return QV_ERR_INVALID_PARAM;
    if (!P || len != 2u * ctx->curveLen) return QV_ERR_INVALID_DATA;
    PointPtr p(Oct2Point(ctx, P)), t(EC_POINT_new(ctx->group));
    BnPtr x(BN_new()), y(BN_new());
    if (!p || !t || !x || !y) return QV_ERR_INVALID_DATA;
    const BIGNUM* n = EC_GROUP_get0_order(ctx->group);
    // Beyond the curve equation both coordinates must be below n, and n*P must be infinity. The
    // multiplication excludes points outside the generator's subgroup, which exist only when the
    // cofactor is above 1.
    const bool ok = EC_POINT_is_on_curve(ctx->group, p.get(), ctx->bnCtx) == 1 &&
                    EC_POINT_get_affine_coordinates(ctx->group, p.get(), x.get(), y.get(), ctx->bnCtx) &&
                    BN_cmp(x.get(), n) < 0 && BN_cmp(y.get(), n) < 0 &&
                    EC_POINT_mul(ctx->group, t.get(), nullptr, p.get(), n, ctx->bnCtx) &&
                    EC_POINT_is_at_infinity(ctx->group, t.get()) == 1;
    return ok ? QV_OK : QV_ERR_INVALID_DATA;
}

QvErrorCode tinyEccCheckPrivateKey(const tinyEcc_st* ctx, const u8* d)
{
    if (!ctx || !d) return QV_ERR_INVALID_PARAM;
    BnPtr D(Bin(d, ctx->curveLen)), bound(PrivateBound(ctx));
    if (!D || !bound) return QV_ERR_NO_MEMORY;
    // Zero is rejected, as is the bound itself: the largest key is n - 1, or n - 2 on SM2.
    return !BN_is_zero(D.get()) && BN_cmp(D.get(), bound.get()) < 0 ? QV_OK : QV_ERR_INVALID_PARAM;
}

QvErrorCode tinyEccSetKey(tinyEcc_st* ctx, const u8* d, int computePublic)
{
    if (QvErrorCode rc = tinyEccCheckPrivateKey(ctx, d)) return rc;
    BnPtr D(Bin(d, ctx->curveLen));
    if (!D) return QV_ERR_NO_MEMORY;
    ERR_set_mark();
    const int set = EC_KEY_set_private_key(ctx->key, D.get());
    ERR_pop_to_mark();
    if (!set) return QV_ERR_INVALID_PARAM;
    // Without computePublic the key's public half is not recalculated. That is enough for
    // tinyEccSign; tinyEccSignMsg derives a missing one when SM2 needs it.
    if (!computePublic) return QV_OK;
    PointPtr pub(EC_GROUP_calc_pubkey(ctx->group, D.get(), ctx->bnCtx));
    if (!pub || !EC_KEY_set_public_key(ctx->key, pub.get())) return QV_ERR_INVALID_DATA;
    return QV_OK;
}

QvErrorCode tinyEccCalcPubKey(tinyEcc_st* ctx, const u8* d, u8* point)
{
    if (!ctx || !d || !point) return QV_ERR_INVALID_PARAM;
    BnPtr D(Bin(d, ctx->curveLen));
    if (!D) return QV_ERR_NO_MEMORY;
    PointPtr pub(EC_GROUP_calc_pubkey(ctx->group, D.get(), ctx->bnCtx));
    if (!pub) return QV_ERR_INVALID_DATA;
    return Point2Oct(ctx, pub.get(), point);
}

QvErrorCode tinyEccGenKey(tinyEcc_st* ctx, u8* d, u8* point)
{
    if (!ctx || !d || !point) return QV_ERR_INVALID_PARAM;
    BnPtr D(BN_secure_new()), bound(PrivateBound(ctx));
    if (!D || !bound) return QV_ERR_NO_MEMORY;
    // The scalar is drawn from [1, bound - 1], the same range tinyEccCheckPrivateKey accepts, so a
    // generated key can be loaded again. It lives in a number from BN_secure_new and is cleared on
    // release.
    if (!sm2_rand_scalar(D.get(), bound.get())) return QV_ERR_INVALID_DATA;
    PointPtr pub(EC_GROUP_calc_pubkey(ctx->group, D.get(), ctx->bnCtx));
    if (!pub) return QV_ERR_INVALID_DATA;
    const int L = ctx->curveLen;
    if (BN_bn2binpad(D.get(), d, L) != L) return QV_ERR_INVALID_DATA;
    return Point2Oct(ctx, pub.get(), point);
}

QvErrorCode tinyEccGenSignData(tinyEcc_st* ctx, const u8* point, int zFlag, u32 hashAlg, const u8* data,
                               u32 dataLen, u8* e)
{
    if (!ctx || !e || (dataLen && !data)) return QV_ERR_INVALID_PARAM;
    if (IsSm2(ctx) && hashAlg == QV_HASH_SM3) {
        if (!zFlag) return QvHashData(QV_HASH_SM3, data, dataLen, e) == 32 ? QV_OK : QV_ERR_INVALID_PARAM;
        KeyPtr tmp;
        // A given point goes into a temporary key, so Z can be computed for another signer's
        // public key without changing ctx->key. Without a point the context's own public key is
        // used and must be set.
        const EC_KEY* key = ctx->key;
        if (point) {
            PointPtr P(Oct2Point(ctx, point));
            tmp.reset(EC_KEY_new());
            if (!P || !tmp || !EC_KEY_set_group(tmp.get(), ctx->group) || !EC_KEY_set_public_key(tmp.get(), P.get()))
                return QV_ERR_INVALID_PARAM;
            key = tmp.get();
        } else if (!EC_KEY_get0_public_key(key)) {
            return QV_ERR_INVALID_PARAM;
        }
        return sm2_compute_msg_sm3hash(key, nullptr, 0, data, dataLen, e) ? QV_OK : QV_ERR_INVALID_DATA;
    }
    u32 digestLen = 0;
    if (QvHashGetParam(hashAlg, nullptr, nullptr, &digestLen) != QV_OK || !digestLen) return QV_ERR_INVALID_PARAM;
    u8 dg[QV_HASH_MAX_DIGEST];
    if (QvHashData(hashAlg, data, dataLen, dg) != digestLen) return QV_ERR_INVALID_PARAM;
    BnPtr v(Bin(dg, digestLen));
    if (!v) return QV_ERR_NO_MEMORY;
    // Keeps the leftmost orderBits bits, as ECDSA does: a 64-byte digest on a 256-bit order is
    // shifted right by 512 - 256 = 256. A shorter digest keeps its value and is padded to curveLen
    // below.
    if (8 * digestLen > ctx->orderBits) BN_rshift(v.get(), v.get(), static_cast<int>(8 * digestLen - ctx->orderBits));
    return BN_bn2binpad(v.get(), e, ctx->curveLen) == ctx->curveLen ? QV_OK : QV_ERR_INVALID_DATA;
}

QvErrorCode tinyEccSign(tinyEcc_st* ctx, const u8* e, u8* sig)
{
    if (!ctx || !e || !sig) return QV_ERR_INVALID_PARAM;
    if (!EC_KEY_get0_private_key(ctx->key)) return QV_ERR_INVALID_PARAM;
    ECDSA_SIG* s = nullptr;
    ERR_set_mark();
    if (IsSm2(ctx)) {
        s = sm2_do_sign(ctx->key, e, ctx->curveLen);
    } else {
        const std::vector<u8> dg = EngineDigest(ctx, e);
        if (!dg.empty()) s = ECDSA_do_sign(dg.data(), static_cast<int>(dg.size()), ctx->key);
    }
    ERR_pop_to_mark();
    if (!s) return QV_ERR_INVALID_DATA;
    const QvErrorCode rc = SigOut(ctx, s, sig);
    ECDSA_SIG_free(s);
    return rc;
}

QvErrorCode tinyEccSignMsg(tinyEcc_st* ctx, u32 hashAlg, const u8* data, u32 dataLen, u8* sig)
{
    if (!ctx) return QV_ERR_INVALID_PARAM;
    u8 e[66];
    if (IsSm2(ctx) && !EC_KEY_get0_public_key(ctx->key)) {
        // Z needs the signer's public key: derive it from the private one.
        const BIGNUM* d = EC_KEY_get0_private_key(ctx->key);
        PointPtr pub(d ? EC_GROUP_calc_pubkey(ctx->group, d, ctx->bnCtx) : nullptr);
        if (!pub || !EC_KEY_set_public_key(ctx->key, pub.get())) return QV_ERR_INVALID_PARAM;
    }
    QvErrorCode rc = tinyEccGenSignData(ctx, nullptr, 1, hashAlg, data, dataLen, e);
    if (rc == QV_OK) rc = tinyEccSign(ctx, e, sig);
    return rc;
}

QvErrorCode tinyEccSignEx(u32 id, const u8* d, const u8* e, u8* sig)
{
    EccCtx c(tinyEccInit(id));
    if (!c.c) return QV_ERR_INVALID_PARAM;
    // No public key is computed: e is ready-made, and signing it needs the private key only.
    QvErrorCode rc = tinyEccSetKey(c.c, d, 0);
    if (rc == QV_OK) rc = tinyEccSign(c.c, e, sig);
    return rc;
}

QvErrorCode tinyEccVerify(tinyEcc_st* ctx, const u8* e, const u8* sig)
{
    if (!ctx || !e || !sig) return QV_ERR_INVALID_PARAM;
    const EC_POINT* P = EC_KEY_get0_public_key(ctx->key);
    if (!P) return QV_ERR_INVALID_PARAM;
    std::vector<u8> pt(2u * ctx->curveLen);
    if (Point2Oct(ctx, P, pt.data()) != QV_OK) return QV_ERR_INVALID_PARAM;
    return tinyEccVerifyEx(ctx, pt.data(), e, sig);
}

QvErrorCode tinyEccVerifyEx(tinyEcc_st* ctx, const u8* point, const u8* e, const u8* sig)
{
    if (!ctx || !point || !e || !sig) return QV_ERR_INVALID_PARAM;
    PointPtr P(Oct2Point(ctx, point));
    if (!P) return QV_ERR_INVALID_PARAM;
    KeyPtr key(EC_KEY_new());
    if (!key || !EC_KEY_set_group(key.get(), ctx->group) || !EC_KEY_set_public_key(key.get(), P.get()))
        return QV_ERR_INVALID_PARAM;
    const int L = ctx->curveLen;
    ECDSA_SIG* s = ECDSA_SIG_new();
    BIGNUM* r = Bin(sig, L);
    BIGNUM* ss = Bin(sig + L, L);
    // ECDSA_SIG_set0 takes ownership of r and ss only when it succeeds. The frees in this branch
    // run when it did not, so nothing is released twice; after success ECDSA_SIG_free releases all
    // three.
    if (!s || !r || !ss || !ECDSA_SIG_set0(s, r, ss)) {
        ECDSA_SIG_free(s);
        BN_free(r);
        BN_free(ss);
        return QV_ERR_NO_MEMORY;
    }
    int ok;
    ERR_set_mark();
    if (IsSm2(ctx)) {
        ok = sm2_do_verify(key.get(), s, e, L);
    } else {
        const std::vector<u8> dg = EngineDigest(ctx, e);
        ok = dg.empty() ? 0 : ECDSA_do_verify(dg.data(), static_cast<int>(dg.size()), s, key.get());
    }
    ERR_pop_to_mark();
    ECDSA_SIG_free(s);
    // ECDSA_do_verify answers 1 for valid, 0 for invalid and -1 for an error; anything but 1
    // becomes QV_ERR_SIGNATURE.
    return ok == 1 ? QV_OK : QV_ERR_SIGNATURE;
}

EC_KEY* Alg2ECKEY(u32 id)
{
    // The key gets its own copy of the group and no key values; the caller frees it. An unknown id
    // or closed groups give NULL.
    const int i = CurveIndex(id);
    EC_KEY* k = i < 0 ? nullptr : EC_KEY_new();
    if (k && !WithGroup(i, [&](const EC_GROUP* g) { return EC_KEY_set_group(k, g) == 1; })) {
        EC_KEY_free(k);
        return nullptr;
    }
    return k;
}

EC_KEY* tinySM2_New_Key() { return Alg2ECKEY(QV_ASYM_SM2); }

u32 getModLen(const EC_KEY* key)
{
    const EC_GROUP* g = key ? EC_KEY_get0_group(key) : nullptr;
    return g ? static_cast<u32>((BN_num_bits(EC_GROUP_get0_order(g)) + 7) / 8) : 0;
}

u32 getModBitLen(const EC_KEY* key)
{
    const EC_GROUP* g = key ? EC_KEY_get0_group(key) : nullptr;
    return g ? static_cast<u32>(BN_num_bits(EC_GROUP_get0_order(g))) : 0;
}

// ---- SM2 encryption, Z and key derivation ------------------------------------------------

QvErrorCode tinySM2Encrypt(const u8* point, const u8* msg, u32 msgLen, u8* out, u32* len)
{
    if (!point || !out || !len) return QV_ERR_INVALID_PARAM;
    EccCtx c(tinyEccInit(QV_ASYM_SM2));
    if (!c.c) return QV_ERR_NO_MEMORY;
    PointPtr P(Oct2Point(c.c, point));
    if (!P || !EC_KEY_set_public_key(c.c->key, P.get())) return QV_ERR_INVALID_DATA;
    size_t n = *len;
    if (!sm2_encrypt(c.c->key, msg, msgLen, out, &n)) return QV_ERR_INVALID_DATA;
    *len = static_cast<u32>(n);
    return QV_OK;
}

QvErrorCode tinySM2Decrypt(const u8* d, const u8* in, u32 inLen, u8* out, u32* len)
{
    if (!d || !in || !out || !len) return QV_ERR_INVALID_PARAM;
    EccCtx c(tinyEccInit(QV_ASYM_SM2));
    if (!c.c) return QV_ERR_NO_MEMORY;
    if (tinyEccSetKey(c.c, d, 0) != QV_OK) {
        // sm2_decrypt zeroes the output when it fails, but it is not reached with a rejected key,
        // so the same is done here over the *len bytes of capacity.
        memset(out, 0, *len);
        return QV_ERR_INVALID_DATA;
    }
    size_t n = *len;
    if (!sm2_decrypt(c.c->key, in, inLen, out, &n)) return QV_ERR_INVALID_DATA;
    *len = static_cast<u32>(n);
    return QV_OK;
}

QvErrorCode tinySM3_KDF(const u8* z, u32 zLen, u32* counter, u32 outLen, u8* out)
{
    return sm2_dh_KDF_X9_63(out, outLen, counter, z, zLen) ? QV_OK : QV_ERR_INVALID_PARAM;
}

QvErrorCode tinySM2CalcZa(const char* id, const u8* point, u8* z)
{
    if (!point || !z) return QV_ERR_INVALID_PARAM;
    EccCtx c(tinyEccInit(QV_ASYM_SM2));
    if (!c.c) return QV_ERR_NO_MEMORY;
    PointPtr P(Oct2Point(c.c, point));
    if (!P || !EC_KEY_set_public_key(c.c->key, P.get())) return QV_ERR_INVALID_DATA;
    // A NULL id becomes length 0, which sm2_compute_z_digest takes as the default user ID.
    const size_t idLen = id ? strlen(id) : 0;
    return sm2_compute_z_digest(c.c->key, reinterpret_cast<const u8*>(id), idLen, z) ? QV_OK
                                                                                       : QV_ERR_INVALID_DATA;
}

QvErrorCode tinySM3HashWithZa(const u8* point, int zFlag, const u8* data, u32 dataLen, u8* out)
{
    if (!out || (dataLen && !data)) return QV_ERR_INVALID_PARAM;
    if (!zFlag) return QvHashData(QV_HASH_SM3, data, dataLen, out) == 32 ? QV_OK : QV_ERR_INVALID_DATA;
    u8 z[32];
    QvErrorCode rc = tinySM2CalcZa(nullptr, point, z);
    if (rc != QV_OK) return rc;
    QvHashHandle h = nullptr;
    rc = QvHashInit(&h, nullptr, QV_HASH_SM3);
    // The hash covers Z first and then the data; SM2 fixes this order, so swapping the updates
    // would change the digest. An empty message gives SM3(Z).
    if (rc == QV_OK) rc = QvHashUpdate(h, z, 32);
    if (rc == QV_OK && dataLen) rc = QvHashUpdate(h, data, dataLen);
    if (rc == QV_OK) rc = QvHashFinal(h, out);
    if (h) QvHashRelease(h);
    return rc;
}

QvErrorCode tinySM2AgtCalcT(const u8* d, const u8* x, const u8* r, u8* t)
{
    if (!d || !x || !r || !t) return QV_ERR_INVALID_PARAM;
    EccCtx c(tinyEccInit(QV_ASYM_SM2));
    if (!c.c) return QV_ERR_NO_MEMORY;
    u8 xbar[16];
    // Takes the low 16 bytes of the 32-byte x. Setting the top bit forces bit 127 to 1: a leading
    // byte 12 (hex) becomes 92.
    memcpy(xbar, x + 16, 16);
    xbar[0] |= 0x80;  // 2^127 + (x mod 2^127)
    BnPtr D(Bin(d, 32)), X(Bin(xbar, 16)), R(Bin(r, 32)), T(BN_new());
    if (!D || !X || !R || !T) return QV_ERR_NO_MEMORY;
    const BIGNUM* n = EC_GROUP_get0_order(c.c->group);
    // t = (d + xbar * r) mod n, the private share of SM2 key agreement. Both steps reduce, so t
    // fits 32 bytes.
    const bool ok = BN_mod_mul(T.get(), X.get(), R.get(), n, c.c->bnCtx) &&
                    BN_mod_add(T.get(), T.get(), D.get(), n, c.c->bnCtx) && BN_bn2binpad(T.get(), t, 32) == 32;
    return ok ? QV_OK : QV_ERR_INVALID_DATA;
}

// Streamed SM2 encryption: C1 first, then C2 piece by piece with the key
// stream resumed through the context's counter, C3 at the end.
namespace {

// One step of tinySM2Enc; *zeroStream: the message's whole key stream was
// zeros (out and the context are cleared then).
QvErrorCode Sm2EncStep(const u8* x, const u8* y, u32 final, BlkSm2EncCtxTag* st, const u8* data, u32 dataLen,
                       u8* out, u32* outLen, bool* zeroStream)
{
    if (!st || !outLen) return QV_ERR_INVALID_PARAM;
    // A piece before the last must be a multiple of 64 bytes: the key stream comes in 32-byte
    // blocks and the counter resumes only at a whole block, so a partial block would lose its
    // remaining stream bytes.
    if (!final && (!data || dataLen % 64 != 0)) return QV_ERR_INVALID_PARAM;
    if (dataLen && !data) return QV_ERR_INVALID_PARAM;
    const bool started = st->started & 1;
    if (!started && (!x || !y)) return QV_ERR_INVALID_PARAM;
    // C1 adds 64 bytes at the first piece and C3 adds 32 at the last: 10 bytes sent in one call
    // need 10 + 64 + 32 = 106. The 64-bit sum exposes totals beyond u32.
    const u64 need64 = u64(dataLen) + (started ? 0 : 64) + (final ? 32 : 0);
    if (need64 > 0xFFFFFFFFu) return QV_ERR_INVALID_PARAM;
    const u32 need = static_cast<u32>(need64);
    // A size query or a short buffer returns before st is touched, so the same piece can be sent
    // again.
    if (!out) {
        *outLen = need;
        return QV_OK;
    }
    if (*outLen < need) {
        *outLen = need;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    u8* w = out;
    SM3_CTX h;
    if (!started) {
        EccCtx c(tinyEccInit(QV_ASYM_SM2));
        if (!c.c) return QV_ERR_NO_MEMORY;
        u8 xy[64];
        memcpy(xy, x, 32);
        memcpy(xy + 32, y, 32);
        PointPtr P(Oct2Point(c.c, xy)), C1(EC_POINT_new(c.c->group)), S(EC_POINT_new(c.c->group));
        BnPtr k(BN_secure_new());
        if (!P || !C1 || !S || !k) return QV_ERR_INVALID_DATA;
        u8 s[64];
        // C1 = k*G goes to the output, and S = k*P supplies x2 and y2 for the key stream and C3. k
        // is drawn new for each message and not kept.
        if (!sm2_rand_scalar(k.get(), EC_GROUP_get0_order(c.c->group)) ||
            !EC_POINT_mul(c.c->group, C1.get(), k.get(), nullptr, nullptr, c.c->bnCtx) ||
            !EC_POINT_mul(c.c->group, S.get(), nullptr, P.get(), k.get(), c.c->bnCtx) ||
            Point2Oct(c.c, C1.get(), w) != QV_OK || Point2Oct(c.c, S.get(), s) != QV_OK)
            return QV_ERR_INVALID_DATA;
        w += 64;
        memset(st, 0, sizeof *st);
        memcpy(st->x2, s, 32);
        memcpy(st->y2, s + 32, 32);
        OPENSSL_cleanse(s, sizeof s);
        st->started = 1;
        SM3_Init(&h);
        // C3 is SM3(x2 || message || y2): x2 goes in now and y2 at the final step.
        SM3_Update(&h, st->x2, 32);
    } else {
        // Resume the C3 hash from the saved chaining value and pending bytes.
        SM3_Init(&h);
        // The count handed over covers whole blocks only; the pending bytes are fed again by the
        // next call. After x2's 32 bytes and one 64-byte piece, that is 1 block and 32 pending
        // bytes.
        SM3_SetIv(&h, st->sm3Chain, u64(st->sm3Blocks) * 64);
        SM3_Update(&h, st->sm3Pending, st->sm3PendingLen);
    }
    if (dataLen) {
        u8 xy[64];
        memcpy(xy, st->x2, 32);
        memcpy(xy + 32, st->y2, 32);
        // The key stream is written to the output first and the data is read afterwards, so the
        // output must not overlap data. A 64-byte first piece uses counter values 1 and 2, the
        // next one continues at 3.
        const bool ok = sm2_dh_KDF_X9_63(w, dataLen, &st->kdfCounter, xy, 64);
        OPENSSL_cleanse(xy, sizeof xy);
        if (!ok) return QV_ERR_RELEASE;
        u8 acc = 0;
        for (u32 i = 0; i < dataLen; ++i) acc |= w[i];
        // The bit of value 2 records across pieces that a non-zero stream byte was seen; the bit
        // of value 1 marks C1 as made.
        if (acc) st->started |= 2;
        SM3_Update(&h, data, dataLen);
        for (u32 i = 0; i < dataLen; ++i) w[i] ^= data[i];
        w += dataLen;
    }
    if (final) {
        SM3_Update(&h, st->y2, 32);
        SM3_Final(&h, w);
        // The non-zero counter shows that stream was produced at all; an empty message has none
        // and is not treated as an all-zero stream. Both values are read before the record is
        // cleared.
        const bool streamZero = !(st->started & 2) && st->kdfCounter != 0;
        QvMemSafeClear(st, sizeof *st);
        OPENSSL_cleanse(&h, sizeof h);
        // An all-zero key stream would have left the message in clear.
        if (streamZero) {
            memset(out, 0, need);
            *zeroStream = true;
            return QV_ERR_RELEASE;
        }
        *outLen = need;
        return QV_OK;
    }
    // Save the C3 state in the record's compact form.
    st->sm3PendingLen = h.num;
    memcpy(st->sm3Pending, h.data, sizeof st->sm3Pending);
    u64 count = 0;
    SM3_GetIv(&h, st->sm3Chain, &count);
    st->sm3Blocks = static_cast<u32>(count / 64);
    OPENSSL_cleanse(&h, sizeof h);
    *outLen = need;
    return QV_OK;
}

}  // namespace

QvErrorCode tinySM2Enc(const u8* x, const u8* y, u32 final, BlkSm2EncCtxTag* st, const u8* data, u32 dataLen,
                       u8* out, u32* outLen)
{
    // A key stream of all zeros is answered with another k, as the one-call
    // form does.  That is possible where this call makes C1 and also ends
    // the message: every message shorter than a piece, whose few bytes of
    // stream are all zeros once in 256 for one byte.  Over earlier pieces
    // (at least 64 bytes of stream) it cannot happen in practice, and C1 is
    // already gone: the message fails.
    const bool whole = st && !(st->started & 1) && final;
    // whole is taken before the loop because an all-zero try clears st, and the cleared record
    // lets the next try start with a new k from x and y. Up to 64 tries are made, then the last
    // result is returned.
    for (int tries = 0;; ++tries) {
        bool zeroStream = false;
        const QvErrorCode rc = Sm2EncStep(x, y, final, st, data, dataLen, out, outLen, &zeroStream);
        if (!zeroStream || !whole || tries == 63) return rc;
    }
}
