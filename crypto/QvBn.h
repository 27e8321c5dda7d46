// Integer arithmetic straight on big-endian byte strings, so callers never
// handle big-number objects.  Every result is written at a width fixed by the
// call (zero-padded on the left, or cut to its low-order bytes), never by the
// value.  An operand that is NULL or of length 0 is "no number".
#pragma once
#include "QvErrors.h"
#include "QvTypes.h"

// 1 when bytes is NULL, len is 0 or every byte is zero.
int QvBnIsZero(const u8* bytes, u32 len);
// g = gcd(a, b) and a*x + b*y = g, each in len bytes.  x and y are signed:
// they are written in two's complement over len bytes (y is usually
// negative).
QvErrorCode QvBnGcd(const u8* a, const u8* b, u32 len, u8* x, u8* y, u8* g);
// out (max of the two lengths) ^= both operands right-aligned; pass a zeroed
// out to get a XOR b.
QvErrorCode QvBnXor(const u8* a, u32 aLen, const u8* b, u32 bLen, u8* out);
QvErrorCode QvBnInvMod(const u8* a, u32 aLen, const u8* m, u32 mLen, u8* out);
QvErrorCode QvBnExpMod(const u8* a, u32 aLen, const u8* e, u32 eLen, const u8* m, u32 mLen, u8* out);
QvErrorCode QvBnMulMod(const u8* a, u32 aLen, const u8* b, u32 bLen, const u8* m, u32 mLen, u8* out);
// (a - b) mod m, always the true residue in [0, m).
QvErrorCode QvBnSubMod(const u8* a, u32 aLen, const u8* b, u32 bLen, const u8* m, u32 mLen, u8* out);
QvErrorCode QvBnAddMod(const u8* a, u32 aLen, const u8* b, u32 bLen, const u8* m, u32 mLen, u8* out);
QvErrorCode QvBnMod(const u8* a, u32 aLen, const u8* m, u32 mLen, u8* out);
// Quotient in aLen bytes, remainder in dLen bytes.
QvErrorCode QvBnDiv(const u8* a, u32 aLen, const u8* d, u32 dLen, u8* quotient, u8* remainder);
QvErrorCode QvBnDivWord(const u8* a, u32 aLen, u32 w, u8* quotient, u8* remainder);
// Product in aLen + bLen bytes.
QvErrorCode QvBnMul(const u8* a, u32 aLen, const u8* b, u32 bLen, u8* out);
QvErrorCode QvBnMulWord(const u8* a, u32 aLen, u32 w, u8* out);
// a - b modulo 2^(8 max(aLen, bLen)), borrow 1 when a < b.
QvErrorCode QvBnSub(const u8* a, u32 aLen, const u8* b, u32 bLen, u8* borrow, u8* out);
QvErrorCode QvBnSubWord(const u8* a, u32 aLen, u32 w, u8* borrow, u8* out);
// a + b in max(aLen, bLen) bytes, carry 1 when the sum needs more.
QvErrorCode QvBnAdd(const u8* a, u32 aLen, const u8* b, u32 bLen, u8* carry, u8* out);
QvErrorCode QvBnAddWord(const u8* a, u32 aLen, u32 w, u8* carry, u8* out);
// -1, 0, 1; an empty operand is below every number, two empty ones are equal.
int QvBnCmp(const u8* a, u32 aLen, const u8* b, u32 bLen);
