// SM2 key agreement: sponsor and responder meet on one key.
#include <gtest/gtest.h>

#include <cstring>

#include "QvSm2Agt.h"
#include "asym_test_util.h"

using namespace asymtest;

namespace {

BlkAsymKeyTag NewSm2()
{
    BlkAsymKeyTag k = {};
    k.keyType = QV_ASYM_SM2;
    k.keyLen = 32;
    // Expect is used in place of assert because gtest's ASSERT macros return without a value and
    // so do not compile in a function that returns a key.
    EXPECT_EQ(QvAsymGenKeyPair(&k), QV_OK);
    return k;
}

BlkAsymKeyTag PublicHalf(const BlkAsymKeyTag& k)
{
    // The copy is taken first, so the caller's key keeps its private value while the result still
    // carries the type, the length and the point.
    BlkAsymKeyTag p = k;
    memset(p.sm2.d, 0, sizeof p.sm2.d);
    return p;
}

struct Keys {
    Bytes kA, kB;
};

// idA is the name A gives itself and idAatB the name B holds for A, and likewise for idB and
// idBatA; the keys meet only if each pair matches. The order is fixed: the sponsor's init makes
// tempA, the responder turns it into tempB and its key, and the sponsor then finishes with tempB.
Keys Agree(const char* idA, const char* idB, const char* idAatB, const char* idBatA, u32 keyLen)
{
    const BlkAsymKeyTag a = NewSm2(), b = NewSm2();
    BlkAsymKeyTag tempA = {};
    BlkSm2AgtCtxTag* ctx = nullptr;
    EXPECT_EQ(QvSm2AgtSponsorInit(idA, &a, &tempA, &ctx), QV_OK);
    BlkAsymKeyTag tempB;
    Keys r{Bytes(keyLen), Bytes(keyLen)};
    EXPECT_EQ(QvSm2AgtResponderGenSKey(idAatB, &a /* only its point is read */, &tempA, idB, &b, keyLen, &tempB,
                                       r.kB.data()),
              QV_OK);
    // The sponsor is handed both of B's keys with the private values zeroed, so an equal key
    // cannot depend on them.
    const BlkAsymKeyTag tempBPub = PublicHalf(tempB), bPub = PublicHalf(b);
    EXPECT_EQ(QvSm2AgtSponsorGenSKey(ctx, idBatA, &bPub, &tempBPub, keyLen, r.kA.data()), QV_OK);
    QvSm2AgtSponsorFinal(&ctx);
    EXPECT_EQ(ctx, nullptr);
    return r;
}

TEST(Sm2Agreement, BothSidesDeriveTheSameKey)
{
    // 100 is no multiple of the 32-byte SM3 output: three blocks give 96 bytes and the last 4 come
    // from a fourth.
    for (u32 len : {16u, 32u, 100u}) {
        const Keys r = Agree(nullptr, nullptr, nullptr, nullptr, len);
        EXPECT_EQ(ToHex(r.kA), ToHex(r.kB)) << len;
        const Keys named = Agree("ALICE123@YAHOO.COM", "BILL456@YAHOO.COM", "ALICE123@YAHOO.COM",
                                "BILL456@YAHOO.COM", len);
        EXPECT_EQ(ToHex(named.kA), ToHex(named.kB)) << len;
    }
    // A side that names the other differently ends with another key.
    const Keys r = Agree("ALICE", nullptr, "MALLORY", nullptr, 32);
    EXPECT_NE(ToHex(r.kA), ToHex(r.kB));
}

TEST(Sm2Agreement, SponsorStateAndTemporaryKey)
{
    const BlkAsymKeyTag a = NewSm2(), b = NewSm2();
    BlkAsymKeyTag tempA = NewSm2();
    const BlkAsymKeyTag before = tempA;
    BlkSm2AgtCtxTag* ctx = nullptr;
    ASSERT_EQ(QvSm2AgtSponsorInit(nullptr, &a, &tempA, &ctx), QV_OK);
    // The given temporary key is used: its point stays, its private key is wiped.
    EXPECT_EQ(ToHex(tempA.sm2.x, 32), ToHex(before.sm2.x, 32));
    EXPECT_EQ(ToHex(tempA.sm2.y, 32), ToHex(before.sm2.y, 32));
    EXPECT_EQ(ToHex(tempA.sm2.d, 32), std::string(64, '0'));

    BlkAsymKeyTag tempB;
    u8 kB[48], kA[48], kA2[48];
    ASSERT_EQ(QvSm2AgtResponderGenSKey(nullptr, &a, &tempA, nullptr, &b, 48, &tempB, kB), QV_OK);
    ASSERT_EQ(QvSm2AgtSponsorGenSKey(ctx, nullptr, &b, &tempB, 48, kA), QV_OK);
    EXPECT_EQ(ToHex(kA, 48), ToHex(kB, 48));
    // The context stays valid for another derivation.
    ASSERT_EQ(QvSm2AgtSponsorGenSKey(ctx, nullptr, &b, &tempB, 48, kA2), QV_OK);
    EXPECT_EQ(ToHex(kA2, 48), ToHex(kA, 48));

    ctx->endTag ^= 1;
    EXPECT_EQ(QvSm2AgtSponsorGenSKey(ctx, nullptr, &b, &tempB, 48, kA), QV_ERR_INVALID_PARAM);
    // The same XOR again restores the tag; otherwise the calls below would be refused for the tag
    // and not for their own bad argument.
    ctx->endTag ^= 1;
    BlkAsymKeyTag off = tempB;
    off.sm2.y[7] ^= 1;  // a temporary point off the curve
    EXPECT_EQ(QvSm2AgtSponsorGenSKey(ctx, nullptr, &b, &off, 48, kA), QV_ERR_INVALID_DATA);
    BlkAsymKeyTag rsa = {};
    rsa.keyType = QV_ASYM_RSA;
    EXPECT_EQ(QvSm2AgtSponsorGenSKey(ctx, nullptr, &rsa, &tempB, 48, kA), QV_ERR_INVALID_PARAM);
    QvSm2AgtSponsorFinal(&ctx);

    // The RSA record now stands as the sponsor's own key, and the refused call must leave no
    // context behind.
    BlkSm2AgtCtxTag* none = nullptr;
    EXPECT_EQ(QvSm2AgtSponsorInit(nullptr, &rsa, &tempA, &none), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
