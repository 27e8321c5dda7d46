// Arbitrary-precision integers for code that needs modular arithmetic on
// byte strings: a thin layer over OpenSSL's BIGNUM.
//
// Ownership: a call taking an output number r fills r when given, otherwise
// creates the number and returns it.  On failure a number the call created is
// freed and NULL returned; a caller-supplied r is never freed.  Byte strings
// are unsigned big-endian.  Each arithmetic call uses its own scratch context.
#pragma once
#include <openssl/bn.h>

#include "QvErrors.h"
#include "QvTypes.h"

BIGNUM* tinyBnNew();
// Clears the value before freeing: numbers here are often key material.
void tinyBnFree(BIGNUM* n);
// NULL when bytes is NULL or len is 0.
BIGNUM* tinyBN_bin2bn(const u8* bytes, u32 len, BIGNUM* r);
// Writes n in exactly len bytes: zero-padded on the left when shorter, only
// its len lowest-order bytes when longer.
QvErrorCode tinyBn_bn2binpad(const BIGNUM* n, u8* out, u32 len);
int tinyBn_num_bits(const BIGNUM* n);
int tinyBn_num_bytes(const BIGNUM* n);
int tinyBnIsZero(const BIGNUM* n);
// -1, 0, 1; a NULL number is below every number, two NULLs are equal.
int tinyBnCmp(const BIGNUM* a, const BIGNUM* b);

BIGNUM* tinyBnAdd(const BIGNUM* a, const BIGNUM* b, BIGNUM* r);
BIGNUM* tinyBnAddNum(BIGNUM* n, u32 w);
// a - b modulo 2^(8m), m the widest of aLen, bLen and the two values' own
// byte lengths; *borrow (when given) is 1 when a < b.
BIGNUM* tinyBnSub(const BIGNUM* a, u32 aLen, const BIGNUM* b, u32 bLen, BIGNUM* r, u8* borrow);
// (a - b) mod m in [0, m); the byte widths are accepted for symmetry with
// tinyBnSub but do not change the residue.
BIGNUM* tinyBnSubMod(const BIGNUM* a, u32 aLen, const BIGNUM* b, u32 bLen, const BIGNUM* m,
                     BIGNUM* r);
BIGNUM* tinyBnMul(const BIGNUM* a, const BIGNUM* b, BIGNUM* r);
BIGNUM* tinyBnMod(const BIGNUM* a, const BIGNUM* m, BIGNUM* r);
QvErrorCode tinyBnDiv(BIGNUM* q, BIGNUM* rem, const BIGNUM* a, const BIGNUM* d);
BIGNUM* tinyBnAddMod(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BIGNUM* r);
BIGNUM* tinyBnMulMod(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BIGNUM* r);
BIGNUM* tinyBnExpMod(const BIGNUM* a, const BIGNUM* e, const BIGNUM* m, BIGNUM* r);
// NULL when a has no inverse modulo m.
BIGNUM* tinyBnInvMod(const BIGNUM* a, const BIGNUM* m, BIGNUM* r);
// g = gcd(a, b) with a*x + b*y = g.  x and y are signed numbers (y is
// usually negative); x and y may be NULL when not wanted.
BIGNUM* tinyBnGcd(const BIGNUM* a, const BIGNUM* b, BIGNUM* g, BIGNUM* x, BIGNUM* y);
