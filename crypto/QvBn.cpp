/*
 * Turns big-endian byte strings into BIGNUMs, runs a tinyBn operation and writes the result back
 * at a fixed width; QvBnXor and QvBnIsZero work on the bytes directly. No state outlives a call: a
 * local Nums owns the numbers while they are converted, computed on and padded into the caller's
 * buffer. The modular calls with two operands and a modulus share ModCall, and the Word variants
 * spell their u32 as four bytes and use the general call. Refused arguments give
 * QV_ERR_INVALID_PARAM before any output is written, while a null from a tinyBn operation gives
 * QV_ERR_INVALID_DATA.
 */
#include "QvBn.h"

#include <cstring>

#include "tinyBn.h"

namespace {

// Owns the numbers of one call and clears them on every path.
struct Nums {
    // Keep does no bounds check, so one call may register at most six numbers; QvBnGcd comes
    // closest with five.
    BIGNUM* v[6] = {};
    int n = 0;
    BIGNUM* Keep(BIGNUM* b)
    {
        v[n++] = b;
        return b;
    }
    ~Nums()
    {
        for (int i = 0; i < n; ++i) tinyBnFree(v[i]);
    }
};

// Shifts make the order independent of the host: 0x01020304 becomes 01 02 03 04.
void PutWord(u32 w, u8 out[4])
{
    out[0] = static_cast<u8>(w >> 24);
    out[1] = static_cast<u8>(w >> 16);
    out[2] = static_cast<u8>(w >> 8);
    out[3] = static_cast<u8>(w);
}

bool Empty(const u8* p, u32 len) { return !p || !len; }

// Converts the operands of a modular call; the checks above it have ruled out
// empty operands, so a failure here is a lack of memory.
using ModOp = BIGNUM* (*)(const BIGNUM*, const BIGNUM*, const BIGNUM*, BIGNUM*);

QvErrorCode ModCall(ModOp op, const u8* a, u32 aLen, const u8* b, u32 bLen, const u8* m, u32 mLen,
                    u8* out)
{
    // Only the modulus must be nonzero in value; a and b may be zero as long as they are present.
    if (Empty(a, aLen) || Empty(b, bLen) || QvBnIsZero(m, mLen) || !out) return QV_ERR_INVALID_PARAM;
    Nums k;
    // Each number goes to k before the null test below, so those that were converted are still
    // freed when another one failed.
    BIGNUM* A = k.Keep(tinyBN_bin2bn(a, aLen, nullptr));
    BIGNUM* B = k.Keep(tinyBN_bin2bn(b, bLen, nullptr));
    BIGNUM* M = k.Keep(tinyBN_bin2bn(m, mLen, nullptr));
    if (!A || !B || !M) return QV_ERR_NO_MEMORY;
    BIGNUM* R = k.Keep(op(A, B, M, nullptr));
    if (!R) return QV_ERR_INVALID_DATA;
    return tinyBn_bn2binpad(R, out, mLen);
}

// Fits tinyBnSubMod to the four-argument ModOp shape that ModCall expects, with 0 for the two
// extra arguments.
BIGNUM* SubModOp(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BIGNUM* r)
{
    return tinyBnSubMod(a, 0, b, 0, m, r);
}

// Writes a signed number in two's complement over len bytes.
QvErrorCode PutSigned(const BIGNUM* v, u8* out, u32 len)
{
    QvErrorCode rc = tinyBn_bn2binpad(v, out, len);  // magnitude
    if (rc != QV_OK || !BN_is_negative(v)) return rc;
    // Negation is invert and add one, from the last byte upwards. For -3 in two bytes the
    // magnitude 00 03 becomes FC + 1 = FD with no carry, then FF, giving FF FD.
    unsigned carry = 1;
    for (u32 i = len; i-- > 0;) {
        // The cast drops the high bits that ~ sets after promotion to int; without it the carry
        // would be wrong.
        const unsigned t = static_cast<u8>(~out[i]) + carry;
        out[i] = static_cast<u8>(t);
        carry = t >> 8;
    }
    return QV_OK;
}

}  // namespace

int QvBnIsZero(const u8* bytes, u32 len)
{
    if (Empty(bytes, len)) return 1;
    // ORs all bytes together with no early exit, so the loop count depends on len alone.
    u8 acc = 0;
    for (u32 i = 0; i < len; ++i) acc |= bytes[i];
    return acc == 0;
}

QvErrorCode QvBnGcd(const u8* a, const u8* b, u32 len, u8* x, u8* y, u8* g)
{
    if (!len || !a || !b || !x || !y || !g) return QV_ERR_INVALID_PARAM;
    Nums k;
    BIGNUM* A = k.Keep(tinyBN_bin2bn(a, len, nullptr));
    BIGNUM* B = k.Keep(tinyBN_bin2bn(b, len, nullptr));
    BIGNUM* X = k.Keep(tinyBnNew());
    BIGNUM* Y = k.Keep(tinyBnNew());
    if (!A || !B || !X || !Y) return QV_ERR_NO_MEMORY;
    BIGNUM* G = k.Keep(tinyBnGcd(A, B, nullptr, X, Y));
    if (!G) return QV_ERR_INVALID_DATA;
    // The outputs are written in the order x, y, g, so a failure part-way leaves the earlier ones
    // filled. With len 1, a = 6 and b = 4, the pair 1 and -1 would be written as 01 and FF, with g
    // = 02.
    QvErrorCode rc = PutSigned(X, x, len);
    if (rc == QV_OK) rc = PutSigned(Y, y, len);
    if (rc == QV_OK) rc = tinyBn_bn2binpad(G, g, len);
    return rc;
}

QvErrorCode QvBnXor(const u8* a, u32 aLen, const u8* b, u32 bLen, u8* out)
{
    if (Empty(a, aLen) || Empty(b, bLen) || !out) return QV_ERR_INVALID_PARAM;
    const u8* lng = aLen >= bLen ? a : b;
    const u8* sht = aLen >= bLen ? b : a;
    const u32 L = aLen >= bLen ? aLen : bLen;
    const u32 S = aLen >= bLen ? bLen : aLen;
    // Right-aligns the shorter operand in out; the L - S bytes before it keep the caller's content
    // and enter the XOR. With out zeroed, 12 34 and 56 give 00 56, then 12 62. The longer operand
    // is read after this copy, so it must not share memory with out.
    memmove(out + (L - S), sht, S);
    for (u32 i = 0; i < L; ++i) out[i] ^= lng[i];
    return QV_OK;
}

QvErrorCode QvBnInvMod(const u8* a, u32 aLen, const u8* m, u32 mLen, u8* out)
{
    // Zero has no inverse, so it is refused here. A nonzero value can still share a factor with m,
    // as 2 does with 4; that is left to tinyBnInvMod.
    if (QvBnIsZero(a, aLen) || QvBnIsZero(m, mLen) || !out) return QV_ERR_INVALID_PARAM;
    Nums k;
    BIGNUM* A = k.Keep(tinyBN_bin2bn(a, aLen, nullptr));
    BIGNUM* M = k.Keep(tinyBN_bin2bn(m, mLen, nullptr));
    if (!A || !M) return QV_ERR_NO_MEMORY;
    BIGNUM* R = k.Keep(tinyBnInvMod(A, M, nullptr));
    if (!R) return QV_ERR_INVALID_DATA;
    return tinyBn_bn2binpad(R, out, mLen);
}

QvErrorCode QvBnExpMod(const u8* a, u32 aLen, const u8* e, u32 eLen, const u8* m, u32 mLen, u8* out)
{
    // Stricter than ModCall in one point: the base must be nonzero too. An exponent of value zero
    // is let through.
    if (QvBnIsZero(a, aLen) || Empty(e, eLen) || QvBnIsZero(m, mLen) || !out)
        return QV_ERR_INVALID_PARAM;
    return ModCall(tinyBnExpMod, a, aLen, e, eLen, m, mLen, out);
}

QvErrorCode QvBnMulMod(const u8* a, u32 aLen, const u8* b, u32 bLen, const u8* m, u32 mLen, u8* out)
{
    return ModCall(tinyBnMulMod, a, aLen, b, bLen, m, mLen, out);
}

QvErrorCode QvBnSubMod(const u8* a, u32 aLen, const u8* b, u32 bLen, const u8* m, u32 mLen, u8* out)
{
    return ModCall(SubModOp, a, aLen, b, bLen, m, mLen, out);
}

QvErrorCode QvBnAddMod(const u8* a, u32 aLen, const u8* b, u32 bLen, const u8* m, u32 mLen, u8* out)
{
    return ModCall(tinyBnAddMod, a, aLen, b, bLen, m, mLen, out);
}

QvErrorCode QvBnMod(const u8* a, u32 aLen, const u8* m, u32 mLen, u8* out)
{
    if (Empty(a, aLen) || QvBnIsZero(m, mLen) || !out) return QV_ERR_INVALID_PARAM;
    Nums k;
    BIGNUM* A = k.Keep(tinyBN_bin2bn(a, aLen, nullptr));
    BIGNUM* M = k.Keep(tinyBN_bin2bn(m, mLen, nullptr));
    if (!A || !M) return QV_ERR_NO_MEMORY;
    BIGNUM* R = k.Keep(tinyBnMod(A, M, nullptr));
    if (!R) return QV_ERR_INVALID_DATA;
    return tinyBn_bn2binpad(R, out, mLen);
}

QvErrorCode QvBnDiv(const u8* a, u32 aLen, const u8* d, u32 dLen, u8* quotient, u8* remainder)
{
    if (Empty(a, aLen) || QvBnIsZero(d, dLen) || !quotient || !remainder) return QV_ERR_INVALID_PARAM;
    Nums k;
    BIGNUM* A = k.Keep(tinyBN_bin2bn(a, aLen, nullptr));
    BIGNUM* D = k.Keep(tinyBN_bin2bn(d, dLen, nullptr));
    BIGNUM* Q = k.Keep(tinyBnNew());
    BIGNUM* R = k.Keep(tinyBnNew());
    if (!A || !D || !Q || !R) return QV_ERR_NO_MEMORY;
    QvErrorCode rc = tinyBnDiv(Q, R, A, D);
    // A quotient is never larger than a and a remainder is always smaller than d, so these widths
    // lose nothing.
    if (rc == QV_OK) rc = tinyBn_bn2binpad(Q, quotient, aLen);
    if (rc == QV_OK) rc = tinyBn_bn2binpad(R, remainder, dLen);
    return rc;
}

QvErrorCode QvBnDivWord(const u8* a, u32 aLen, u32 w, u8* quotient, u8* remainder)
{
    u8 d[4];
    // A zero w becomes four zero bytes, which QvBnDiv refuses as a zero divisor. The remainder
    // always takes four bytes.
    PutWord(w, d);
    return QvBnDiv(a, aLen, d, 4, quotient, remainder);
}

QvErrorCode QvBnMul(const u8* a, u32 aLen, const u8* b, u32 bLen, u8* out)
{
    // The last test keeps aLen + bLen from wrapping. That width always suffices: FF times FF is FE
    // 01, two bytes from one and one.
    if (Empty(a, aLen) || Empty(b, bLen) || !out || aLen > UINT32_MAX - bLen) return QV_ERR_INVALID_PARAM;
    Nums k;
    BIGNUM* A = k.Keep(tinyBN_bin2bn(a, aLen, nullptr));
    BIGNUM* B = k.Keep(tinyBN_bin2bn(b, bLen, nullptr));
    if (!A || !B) return QV_ERR_NO_MEMORY;
    BIGNUM* R = k.Keep(tinyBnMul(A, B, nullptr));
    if (!R) return QV_ERR_INVALID_DATA;
    return tinyBn_bn2binpad(R, out, aLen + bLen);
}

QvErrorCode QvBnMulWord(const u8* a, u32 aLen, u32 w, u8* out)
{
    u8 b[4];
    PutWord(w, b);
    return QvBnMul(a, aLen, b, 4, out);
}

QvErrorCode QvBnSub(const u8* a, u32 aLen, const u8* b, u32 bLen, u8* borrow, u8* out)
{
    if (!out || !borrow) return QV_ERR_INVALID_PARAM;
    Nums k;
    BIGNUM* A = k.Keep(tinyBN_bin2bn(a, aLen, nullptr));
    BIGNUM* B = k.Keep(tinyBN_bin2bn(b, bLen, nullptr));
    // Operands are not checked beforehand here, so a failed conversion is reported as a bad
    // parameter, unlike in QvBnMul.
    if (!A || !B) return QV_ERR_INVALID_PARAM;
    BIGNUM* R = k.Keep(tinyBnSub(A, aLen, B, bLen, nullptr, borrow));
    if (!R) return QV_ERR_INVALID_DATA;
    return tinyBn_bn2binpad(R, out, aLen > bLen ? aLen : bLen);
}

QvErrorCode QvBnSubWord(const u8* a, u32 aLen, u32 w, u8* borrow, u8* out)
{
    // The word counts as a four-byte operand, so out needs at least four bytes even when aLen is 1
    // or 2.
    u8 b[4];
    PutWord(w, b);
    return QvBnSub(a, aLen, b, 4, borrow, out);
}

QvErrorCode QvBnAdd(const u8* a, u32 aLen, const u8* b, u32 bLen, u8* carry, u8* out)
{
    if (!out || !carry) return QV_ERR_INVALID_PARAM;
    Nums k;
    BIGNUM* A = k.Keep(tinyBN_bin2bn(a, aLen, nullptr));
    BIGNUM* B = k.Keep(tinyBN_bin2bn(b, bLen, nullptr));
    if (!A || !B) return QV_ERR_INVALID_PARAM;
    BIGNUM* R = k.Keep(tinyBnAdd(A, B, nullptr));
    if (!R) return QV_ERR_INVALID_DATA;
    // The carry comes from comparing the sum's natural length with the output width: FF + 01 is 01
    // 00, two bytes against one, so carry is 1 and out is 00.
    const u32 width = aLen > bLen ? aLen : bLen;
    *carry = static_cast<u32>(tinyBn_num_bytes(R)) > width ? 1 : 0;
    return tinyBn_bn2binpad(R, out, width);
}

QvErrorCode QvBnAddWord(const u8* a, u32 aLen, u32 w, u8* carry, u8* out)
{
    u8 b[4];
    PutWord(w, b);
    return QvBnAdd(a, aLen, b, 4, carry, out);
}

int QvBnCmp(const u8* a, u32 aLen, const u8* b, u32 bLen)
{
    // There is no error code to return, so conversion results go to tinyBnCmp unchecked and the
    // ranking of empty operands is decided there.
    Nums k;
    BIGNUM* A = k.Keep(tinyBN_bin2bn(a, aLen, nullptr));
    BIGNUM* B = k.Keep(tinyBN_bin2bn(b, bLen, nullptr));
    return tinyBnCmp(A, B);
}
