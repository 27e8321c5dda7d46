// Big-number facade and byte-string arithmetic.
#include <gtest/gtest.h>

#include "QvBn.h"
#include "asym_test_util.h"
#include "tinyBn.h"

using namespace asymtest;

namespace {

// Checks two layers of big-number code: tinyBn calls on BIGNUM objects and QvBn calls on plain
// big-endian byte arrays. In the first, Num builds operands from hex and Bn owns them together
// with returned results, freeing them through tinyBnFree. In the second, the caller passes the
// operand lengths and gets fixed-width bytes, so the tests compare bytes, carry flags and error
// codes.
struct BnDel {
    void operator()(BIGNUM* b) const { tinyBnFree(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDel>;

// An empty string would give a null Bn, because a zero length is refused, as PadAndTruncate shows.
Bn Num(const std::string& hex)
{
    Bytes b = Hex(hex);
    return Bn(tinyBN_bin2bn(b.data(), static_cast<u32>(b.size()), nullptr));
}

TEST(TinyBn, PadAndTruncate)
{
    // 0102 gains leading zeros at four bytes and loses its high byte at one. Truncation still
    // reports QV_OK, so a caller must know the width it needs.
    Bn n = Num("0102");
    u8 out4[4], out1[1];
    EXPECT_EQ(tinyBn_bn2binpad(n.get(), out4, 4), QV_OK);
    EXPECT_EQ(ToHex(out4, 4), "00000102");
    EXPECT_EQ(tinyBn_bn2binpad(n.get(), out1, 1), QV_OK);
    EXPECT_EQ(ToHex(out1, 1), "02");
    // Longer than the 4096-byte scratch: the low-order bytes still come out.
    Bytes big(5000, 0x11);
    // The last two bytes become 11 42, which is what a two-byte output must hold.
    big[4999] = 0x42;
    Bn b(tinyBN_bin2bn(big.data(), 5000, nullptr));
    u8 tail[2];
    EXPECT_EQ(tinyBn_bn2binpad(b.get(), tail, 2), QV_OK);
    EXPECT_EQ(ToHex(tail, 2), "1142");
    EXPECT_EQ(tinyBN_bin2bn(nullptr, 3, nullptr), nullptr);
    EXPECT_EQ(tinyBN_bin2bn(big.data(), 0, nullptr), nullptr);
}

TEST(TinyBn, SubWrapsAtByteWidth)
{
    Bn a = Num("0001"), b = Num("0002");
    u8 borrow = 9;
    // At two bytes, 1 - 2 wraps to 10000 - 1 = FFFF in hex, and the borrow tells the caller that
    // it wrapped.
    Bn r(tinyBnSub(a.get(), 2, b.get(), 2, nullptr, &borrow));
    ASSERT_TRUE(r);
    u8 out[2];
    ASSERT_EQ(tinyBn_bn2binpad(r.get(), out, 2), QV_OK);
    EXPECT_EQ(ToHex(out, 2), "FFFF");
    EXPECT_EQ(borrow, 1);
}

TEST(TinyBn, GcdCoefficientsAreSigned)
{
    Bn a = Num("F0"), b = Num("2E");  // 240, 46
    Bn x(tinyBnNew()), y(tinyBnNew());
    // One pair that fits is x = 14, y = -73: 3360 - 3358 = 2. A y stripped of its sign would miss
    // the sum.
    Bn g(tinyBnGcd(a.get(), b.get(), nullptr, x.get(), y.get()));
    ASSERT_TRUE(g);
    EXPECT_TRUE(BN_is_word(g.get(), 2));
    // 240 x + 46 y must be exactly 2, signs included.
    Bn ax(tinyBnMul(a.get(), x.get(), nullptr)), by(tinyBnMul(b.get(), y.get(), nullptr));
    Bn sum(tinyBnAdd(ax.get(), by.get(), nullptr));
    EXPECT_EQ(tinyBnCmp(sum.get(), g.get()), 0);
    EXPECT_TRUE(BN_is_negative(y.get()));
}

TEST(TinyBn, DivAndCompare)
{
    Bn a = Num("0A"), zero = Num("00"), q(tinyBnNew()), r(tinyBnNew());
    EXPECT_EQ(tinyBnDiv(q.get(), r.get(), a.get(), zero.get()), QV_ERR_INVALID_PARAM);
    // Null sorts below any number here and equals another null.
    EXPECT_EQ(tinyBnCmp(nullptr, nullptr), 0);
    EXPECT_EQ(tinyBnCmp(nullptr, a.get()), -1);
    EXPECT_EQ(tinyBnCmp(a.get(), nullptr), 1);
    // 2 and 4 share the factor 2, so no inverse exists and the result is null.
    EXPECT_EQ(tinyBnInvMod(Num("02").get(), Num("04").get(), nullptr), nullptr);
}

TEST(QvBn, AddSubCarryAndBorrow)
{
    struct Case {
        const char *a, *b;
        bool add;
        const char* out;
        u8 flag;
    } cases[] = {
        {"FFFF", "0001", true, "0000", 1},
        {"0001", "0001", true, "0002", 0},
        {"0001", "0002", false, "FFFF", 1},
        {"0300", "01", false, "02FF", 0},
    };
    for (const Case& c : cases) {
        Bytes a = Hex(c.a), b = Hex(c.b);
        // The result is as wide as the longer operand, and what does not fit goes to the flag:
        // FFFF + 0001 gives 0000 and 1. A shorter operand is aligned at the low end, so 0300 - 01
        // is 02FF.
        Bytes out(std::max(a.size(), b.size()));
        u8 flag = 7;
        QvErrorCode rc = c.add ? QvBnAdd(a.data(), a.size(), b.data(), b.size(), &flag, out.data())
                               : QvBnSub(a.data(), a.size(), b.data(), b.size(), &flag, out.data());
        EXPECT_EQ(rc, QV_OK) << c.a << " " << c.b;
        EXPECT_EQ(ToHex(out), c.out) << c.a << " " << c.b;
        EXPECT_EQ(flag, c.flag) << c.a << " " << c.b;
    }
    u8 flag, out[2];
    EXPECT_EQ(QvBnAdd(nullptr, 0, Hex("01").data(), 1, &flag, out), QV_ERR_INVALID_PARAM);
}

TEST(QvBn, ModularCallsAndTheirChecks)
{
    Bytes zero = Hex("0000"), two = Hex("02"), four = Hex("04"), ten = Hex("0000000A");
    u8 out[8];
    // A zero modulus is a bad parameter, while asking for the inverse of 2 modulo 4 is well formed
    // but has no answer, hence the different code.
    EXPECT_EQ(QvBnMod(ten.data(), 4, zero.data(), 2, out), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvBnInvMod(two.data(), 1, four.data(), 1, out), QV_ERR_INVALID_DATA);
    EXPECT_EQ(QvBnExpMod(zero.data(), 2, two.data(), 1, four.data(), 1, out), QV_ERR_INVALID_PARAM);

    Bytes ff = Hex("FF");
    // 255 times 255 is 65025, or FE01: one-byte factors need two bytes of output.
    EXPECT_EQ(QvBnMul(ff.data(), 1, ff.data(), 1, out), QV_OK);
    EXPECT_EQ(ToHex(out, 2), "FE01");

    u8 q[4], r[4];
    // 10 = 3 * 3 + 1; quotient and remainder both take the dividend's four-byte width.
    EXPECT_EQ(QvBnDivWord(ten.data(), 4, 3, q, r), QV_OK);
    EXPECT_EQ(ToHex(q, 4), "00000003");
    EXPECT_EQ(ToHex(r, 4), "00000001");

    // 3^5 mod 7 = 5, (5 - 6) mod 7 = 6, 3^-1 mod 7 = 5, (6 + 4) mod 7 = 3.
    Bytes three = Hex("03"), five = Hex("05"), six = Hex("06"), seven = Hex("07");
    EXPECT_EQ(QvBnExpMod(three.data(), 1, five.data(), 1, seven.data(), 1, out), QV_OK);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(QvBnSubMod(five.data(), 1, six.data(), 1, seven.data(), 1, out), QV_OK);
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(QvBnInvMod(three.data(), 1, seven.data(), 1, out), QV_OK);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(QvBnAddMod(six.data(), 1, four.data(), 1, seven.data(), 1, out), QV_OK);
    EXPECT_EQ(out[0], 3);
}

TEST(QvBn, CompareXorAndZero)
{
    Bytes one = Hex("01"), z = Hex("00");
    EXPECT_EQ(QvBnCmp(nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(QvBnCmp(nullptr, 0, one.data(), 1), -1);
    EXPECT_EQ(QvBnCmp(z.data(), 1, nullptr, 0), 1);
    EXPECT_EQ(QvBnIsZero(Hex("000000").data(), 3), 1);
    // A null pointer counts as zero whatever length comes with it.
    EXPECT_EQ(QvBnIsZero(nullptr, 5), 1);
    EXPECT_EQ(QvBnIsZero(Hex("0001").data(), 2), 0);

    Bytes a = Hex("F0F0F0"), b = Hex("0F0F");
    u8 out[3] = {};
    // The shorter operand lines up with the low bytes: the leading F0 passes through and F0 ^ 0F
    // gives FF twice.
    EXPECT_EQ(QvBnXor(a.data(), 3, b.data(), 2, out), QV_OK);
    EXPECT_EQ(ToHex(out, 3), "F0FFFF");
}

TEST(QvBn, GcdWritesTwosComplementCoefficients)
{
    Bytes a = Hex("00F0"), b = Hex("002E");
    u8 x[2], y[2], g[2];
    ASSERT_EQ(QvBnGcd(a.data(), b.data(), 2, x, y, g), QV_OK);
    EXPECT_EQ(ToHex(g, 2), "0002");
    // The cast restores the sign: bytes FF B7 are 65463 unsigned and -73 as int16_t.
    const int16_t xs = static_cast<int16_t>((x[0] << 8) | x[1]);
    const int16_t ys = static_cast<int16_t>((y[0] << 8) | y[1]);
    EXPECT_EQ(240 * xs + 46 * ys, 2);
    Bytes zero = Hex("0000");
    EXPECT_EQ(QvBnGcd(zero.data(), zero.data(), 2, x, y, g), QV_ERR_INVALID_DATA);
}

}  // namespace
