// SM2 and ECDSA: the GB/T 32918 worked examples on its test curve, the API's
// own behaviour, and interoperation with the openssl command line.
#define OPENSSL_SUPPRESS_DEPRECATED  // the core is exercised with EC_KEY objects
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>

#include "QvAsymKey.h"
#include "QvEcc.h"
#include "QvHash.h"
#include "asym_test_util.h"
#include "tests/support/sm2_bad_scalars.h"
#include "sm2_core.h"
#include "tinyEcc.h"

using namespace asymtest;

namespace {

// ---- the GB/T 32918 test curve and its worked examples ------------------------------

const char* kP = "8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3";
const char* kA = "787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498";
const char* kB = "63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A";
const char* kGx = "421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D";
const char* kGy = "0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2";
const char* kN = "8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7";

// Each number is hex text of 64 digits, two per byte of byteLen. Zeroing the record first matters
// because QvEccInitWithCurve refuses a non-zero reserved word, as ContextsAndExplicitParameters
// checks.
BlkEccCurveTag TestCurve()
{
    BlkEccCurveTag c = {};
    c.bitLen = 256;
    c.byteLen = 32;
    c.fieldType = 1;
    strcpy(c.p, kP);
    strcpy(c.a, kA);
    strcpy(c.b, kB);
    strcpy(c.Gx, kGx);
    strcpy(c.Gy, kGy);
    strcpy(c.n, kN);
    c.cofactor = 1;
    strcpy(c.name, "sm2-test-fp256");
    return c;
}

struct EccCtxDel {
    // tinyEccFree takes the address of a pointer, so the deleter passes its own parameter.
    // unique_ptr skips the deleter when it holds null.
    void operator()(tinyEcc_st* c) const { tinyEccFree(&c); }
};
using EccCtxPtr = std::unique_ptr<tinyEcc_st, EccCtxDel>;

EccCtxPtr Ctx(u32 id)
{
    tinyEcc_st* c = nullptr;
    EXPECT_EQ(QvEccInit(id, &c), QV_OK) << std::hex << id;
    return EccCtxPtr(c);
}

// An engine key on a context's group with the given private key and/or point.
EC_KEY* KeyOn(const tinyEcc_st* ctx, const Bytes& d, const Bytes& xy)
{
    // The caller owns the returned key and must release it with EC_KEY_free.
    EC_KEY* k = EC_KEY_new();
    // EC_KEY_set_group stores a copy, so the key does not lean on the context's group afterwards.
    EC_KEY_set_group(k, ctx->group);
    // An empty d leaves a key that can only verify. The setter copies the number, which is why bd
    // is freed right here.
    if (!d.empty()) {
        BIGNUM* bd = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
        EC_KEY_set_private_key(k, bd);
        BN_free(bd);
    }
    if (!xy.empty()) {
        // Oct2Point is given no length, so xy must hold exactly x and y at the curve's field size,
        // 64 bytes on a 256-bit curve.
        EC_POINT* p = Oct2Point(ctx, xy.data());
        EC_KEY_set_public_key(k, p);
        EC_POINT_free(p);
    }
    return k;
}

TEST(Sm2StandardExamples, SignatureOnTheTestCurve)
{
    const BlkEccCurveTag curve = TestCurve();
    tinyEcc_st* raw = nullptr;
    ASSERT_EQ(QvEccInitWithCurve(&curve, &raw), QV_OK);
    EccCtxPtr ctx(raw);
    // These parameters belong to no curve with an id, so the context reports the explicit-curve id
    // and takes its name from the record.
    EXPECT_EQ(ctx->curveId, QV_ASYM_EXPLICIT_CURVE);
    EXPECT_STREQ(ctx->name, "sm2-test-fp256");

    const Bytes d = Hex("128B2FA8BD433C6C068C8D803DFF79792A519A55171B1B650C23661D15897263");
    const Bytes xy = Hex("0AE4C7798AA0F119471BEE11825BE46202BB79E2A5844495E97C04FF4DF2548A"
                         "7C0240F88F1CD4E16352A73C17B7F16F07353E53A176D684A9FE0C6BB798E857");
    u8 pub[64];
    // Deriving the point from d first ties the two constants together, so a later mismatch points
    // at the signature code and not at a mistyped key.
    ASSERT_EQ(QvEccGetPubKey(ctx.get(), d.data(), pub), QV_OK);
    EXPECT_EQ(ToHex(pub, 64), ToHex(xy));

    EC_KEY* key = KeyOn(ctx.get(), d, xy);
    const std::string id = "ALICE123@YAHOO.COM";
    u8 z[32], e[32];
    // Z covers the id, the curve's constants and the public point, so a wrong a, b or G shows here
    // before any signature is looked at.
    ASSERT_EQ(sm2_compute_z_digest(key, reinterpret_cast<const u8*>(id.data()), id.size(), z), 1);
    EXPECT_EQ(ToHex(z, 32), "F4A38489E32B45B6F876E3AC2168CA392362DC8F23459C1D1146FC3DBFB7BC9A");
    const std::string msg = "message digest";
    ASSERT_EQ(sm2_compute_msg_sm3hash(key, reinterpret_cast<const u8*>(id.data()), id.size(),
                                      reinterpret_cast<const u8*>(msg.data()), msg.size(), e),
              1);
    EXPECT_EQ(ToHex(e, 32), "B524F552CD82B8B028476E005C377FB19A87E6FC682D48BB5D42E3D9B9EFFE76");

    // The published (r, s) verifies; our own signatures of e verify too.
    Bytes sig = Hex("40F1EC59F793D9F49E09DCEF49130D4194F79FB1EED2CAA55BACDB49C4E755D1"
                    "6FC6DAC32C5D5CF10C77DFB20F7C2EB667A457872FB09EC56327A67EC7DEEBE7");
    EXPECT_EQ(sm2_verify(e, 32, sig.data(), 64, key), 1);
    // Byte 5 lies in r, the first 32 of the 64 bytes; one flipped bit must give 0, a clean
    // mismatch, and not the -1 of a bad call.
    sig[5] ^= 1;
    EXPECT_EQ(sm2_verify(e, 32, sig.data(), 64, key), 0);
    u8 mine[64];
    // len carries the capacity in and the length written out. Signing draws its own k, so the
    // result cannot be compared with the published pair and is verified instead.
    unsigned int len = sizeof mine;
    ASSERT_EQ(sm2_sign(e, 32, mine, &len, key), 1);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(sm2_verify(e, 32, mine, 64, key), 1);
    len = 63;
    EXPECT_EQ(sm2_sign(e, 32, mine, &len, key), -1);  // capacity is checked
    EC_KEY_free(key);
}

TEST(Sm2StandardExamples, EncryptionOnTheTestCurve)
{
    const BlkEccCurveTag curve = TestCurve();
    tinyEcc_st* raw = nullptr;
    ASSERT_EQ(QvEccInitWithCurve(&curve, &raw), QV_OK);
    EccCtxPtr ctx(raw);
    // Only decryption is checked against the example, since sm2_encrypt takes no k from its caller
    // and could not repeat the published bytes.
    const Bytes d = Hex("1649AB77A00637BD5E2EFE283FBF353534AA7F7CB89463F208DDBC2920BB0DA0");
    const Bytes xy = Hex("435B39CCA8F3B508C1488AFC67BE491A0F7BA07E581A0E4849A5CF70628A7E0A"
                         "75DDBA78F15FEECB4C7895E2C1CDF5FE01DEBB2CDBADF45399CCF77BBA076A42");
    u8 pub[64];
    ASSERT_EQ(QvEccGetPubKey(ctx.get(), d.data(), pub), QV_OK);
    EXPECT_EQ(ToHex(pub, 64), ToHex(xy));
    // C1 || C3 || C2 of "encryption standard" with the example's k.
    const Bytes ct = Hex("245C26FB68B1DDDDB12C4B6BF9F2B6D5FE60A383B0D18D1C4144ABF17F6252E7"
                         "76CB9264C2A7E88E52B19903FDC47378F605E36811F5C07423A24B84400F01B8"
                         "9C3D7360C30156FAB7C80A0276712DA9D8094A634B766D3A285E07480653426D"
                         "650053A89B41C418B0C3AAD00D886C00286467");
    EC_KEY* key = KeyOn(ctx.get(), d, xy);
    u8 out[64];
    // The ciphertext has 64 + 32 + 19 = 115 bytes, so len goes in as 64 and must come back as 19.
    size_t len = sizeof out;
    ASSERT_EQ(sm2_decrypt(key, ct.data(), ct.size(), out, &len), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "encryption standard");
    EC_KEY_free(key);
}

// ---- the SM2 core's edges ----------------------------------------------------------------

TEST(Sm2Core, KdfResumesAtWholeBlocks)
{
    const Bytes z = Random(64, 5);
    u8 whole[64], a[32], b[32], c[20], dd[20];
    ASSERT_EQ(sm2_dh_KDF_X9_63(whole, 64, nullptr, z.data(), 64), 1);
    // The counter lives with the caller: the first call uses one 32-byte block and leaves ct ready
    // for the second, so the two halves join into the same stream as one 64-byte call.
    u32 ct = 0;
    ASSERT_EQ(sm2_dh_KDF_X9_63(a, 32, &ct, z.data(), 64), 1);
    ASSERT_EQ(sm2_dh_KDF_X9_63(b, 32, &ct, z.data(), 64), 1);
    EXPECT_EQ(ToHex(a, 32) + ToHex(b, 32), ToHex(whole, 64));
    // A 20-byte request still uses up a whole block. Its last 12 bytes are dropped, so the next
    // call starts at byte 32 of the stream, not at byte 20.
    ct = 0;
    ASSERT_EQ(sm2_dh_KDF_X9_63(c, 20, &ct, z.data(), 64), 1);
    ASSERT_EQ(sm2_dh_KDF_X9_63(dd, 20, &ct, z.data(), 64), 1);
    EXPECT_EQ(ToHex(c, 20), ToHex(whole, 20));
    EXPECT_EQ(ToHex(dd, 20), ToHex(whole + 32, 20));
    // The shared input may be no longer than 2^30 bytes. One more is refused by its length,
    // although z really holds only 64.
    EXPECT_EQ(sm2_dh_KDF_X9_63(a, 32, nullptr, z.data(), (size_t(1) << 30) + 1), 0);
}

TEST(Sm2Core, DecryptRefusesDamageAndZeroesItsOutput)
{
    u8 d[32], x[32], y[32];
    ASSERT_EQ(QvSm2GenKey(d, x, y), QV_OK);
    EccCtxPtr ctx = Ctx(QV_ASYM_SM2);
    // KeyOn wants one 64-byte string, so the two coordinates from QvSm2GenKey are joined with x
    // first.
    Bytes xy(x, x + 32);
    xy.insert(xy.end(), y, y + 32);
    EC_KEY* key = KeyOn(ctx.get(), Bytes(d, d + 32), xy);

    size_t sz = 0;
    // C1 and C3 take 64 + 32 = 96 bytes, so 97 is the shortest size with a plaintext byte. This
    // call refuses 96, while sm2_decrypt below accepts it as the empty message.
    EXPECT_EQ(sm2_plaintext_size(key, 96, &sz), 0);
    ASSERT_EQ(sm2_plaintext_size(key, 97, &sz), 1);
    EXPECT_EQ(sz, 1u);

    const Bytes msg = Random(40, 9);
    // 64 bytes of C1, 32 of C3 and 40 of C2 make 136, so the buffer fits exactly.
    u8 ct[136];
    size_t ctLen = sizeof ct;
    ASSERT_EQ(sm2_encrypt(key, msg.data(), msg.size(), ct, &ctLen), 1);
    ASSERT_EQ(ctLen, 136u);

    u8 out[64];
    // Each case breaks one thing. Offset 70 falls in C3 (64 to 95), offset 10 in the x of C1 (0 to
    // 31), and a capacity of 39 is one byte short of the 40-byte message.
    struct Case {
        const char* what;
        size_t len, cap;
        int flip;  // byte to damage, -1 none
    } cases[] = {{"short", 95, 64, -1}, {"C3", 136, 64, 70}, {"C1 off the curve", 136, 64, 10},
                 {"small buffer", 136, 39, -1}};
    for (const Case& c : cases) {
        u8 copy[136];
        memcpy(copy, ct, sizeof copy);
        if (c.flip >= 0) copy[c.flip] ^= 0x01;
        // The 0xEE fill tells zeroed bytes from untouched ones. With a capacity of 39, bytes 0 to
        // 38 must turn to 0 and bytes 39 to 63 must still read 0xEE.
        memset(out, 0xEE, sizeof out);
        size_t len = c.cap;
        EXPECT_EQ(sm2_decrypt(key, copy, c.len, out, &len), 0) << c.what;
        // A failed call leaves len at the capacity, so callers must go by the return value and not
        // by len.
        EXPECT_EQ(len, c.cap) << c.what;
        for (size_t i = 0; i < c.cap; ++i) ASSERT_EQ(out[i], 0) << c.what;
        for (size_t i = c.cap; i < sizeof out; ++i) ASSERT_EQ(out[i], 0xEE) << c.what;  // nothing beyond
    }
    // The empty message: exactly 96 bytes, and back to nothing.
    u8 empty[96];
    size_t n = sizeof empty;
    ASSERT_EQ(sm2_encrypt(key, nullptr, 0, empty, &n), 1);
    EXPECT_EQ(n, 96u);
    // A capacity of 0 is enough here because no plaintext byte is to be written.
    size_t back = 0;
    EXPECT_EQ(sm2_decrypt(key, empty, 96, out, &back), 1);
    EXPECT_EQ(back, 0u);

    // A signature of the wrong length gives -1, unlike a well-formed one that does not match,
    // which gives 0. The ciphertext merely lends 32 bytes as a digest.
    const u8 odd[63] = {};
    EXPECT_EQ(sm2_verify(ct, 32, odd, 63, key), -1);
    EC_KEY_free(key);
}

TEST(Sm2Core, VerifyRefusesOutOfRangeValues)
{
    EccCtxPtr ctx = Ctx(QV_ASYM_SM2);
    u8 d[32], x[32], y[32], e[32] = {1, 2, 3};
    ASSERT_EQ(QvSm2GenKey(d, x, y), QV_OK);
    Bytes xy(x, x + 32);
    xy.insert(xy.end(), y, y + 32);
    // The key has no private value, which also shows that verifying does not need one.
    EC_KEY* key = KeyOn(ctx.get(), {}, xy);
    u8 sig[64];
    ASSERT_EQ(QvSm2Sign(d, e, sig, sig + 32), QV_OK);
    EXPECT_EQ(sm2_verify(e, 32, sig, 64, key), 1);
    u8 bad[64];
    memcpy(bad, sig, 64);
    // Both r and s must lie in 1 to n - 1. Zero tests the lower end of that range for r.
    memset(bad, 0, 32);  // r = 0
    EXPECT_EQ(sm2_verify(e, 32, bad, 64, key), 0);
    memcpy(bad, sig, 64);
    // s = n is the first value above the range and equals 0 mod n, so it must be refused as it
    // stands and not reduced first. The order is borrowed from the group and is not freed.
    BN_bn2binpad(EC_GROUP_get0_order(ctx->group), bad + 32, 32);  // s = n
    EXPECT_EQ(sm2_verify(e, 32, bad, 64, key), 0);
    EC_KEY_free(key);
}

TEST(Sm2Core, ZWithNoIdIsTheDefaultIdAndLongIdsFail)
{
    u8 d[32], x[32], y[32], z1[32], z2[32], z3[32];
    ASSERT_EQ(QvSm2GenKey(d, x, y), QV_OK);
    ASSERT_EQ(QvSm2GetZa(nullptr, x, y, z1), QV_OK);
    // The sixteen-character id spelled out here is the default that a null id stands for, so z1
    // and z2 must be equal.
    ASSERT_EQ(QvSm2GetZa("1234567812345678", x, y, z2), QV_OK);
    ASSERT_EQ(QvSm2GetZa("", x, y, z3), QV_OK);
    EXPECT_EQ(ToHex(z1, 32), ToHex(z2, 32));
    EXPECT_EQ(ToHex(z1, 32), ToHex(z3, 32));
    ASSERT_EQ(QvSm2GetZa("ALICE", x, y, z2), QV_OK);
    EXPECT_NE(ToHex(z1, 32), ToHex(z2, 32));
    // 8191 characters are 65528 bits, which would still fit the two-byte bit length inside Z, so
    // the call's own limit is a little tighter than that field.
    const std::string longId(8191, 'a');
    EXPECT_EQ(QvSm2GetZa(longId.c_str(), x, y, z2), QV_ERR_INVALID_DATA);
    x[3] ^= 1;  // off the curve
    EXPECT_EQ(QvSm2GetZa(nullptr, x, y, z2), QV_ERR_INVALID_DATA);
}

// ---- the SM2 API ------------------------------------------------------------------------------

TEST(Sm2Api, EncryptDecryptInBothOrders)
{
    u8 d[32], x[32], y[32];
    ASSERT_EQ(QvSm2GenKey(d, x, y), QV_OK);
    const Bytes msg = Random(100, 11);
    u32 len = 0;
    // A null output only asks for the size: 100 bytes of message plus 96 for C1 and C3.
    ASSERT_EQ(QvSm2Enc(x, y, msg.data(), 100, nullptr, &len), QV_OK);
    EXPECT_EQ(len, 196u);
    Bytes c132(196), c123(196);
    // One byte too few is refused, yet len comes back as the needed 196, which is why the next
    // call can use it without setting it again.
    len = 195;
    EXPECT_EQ(QvSm2Enc(x, y, msg.data(), 100, c132.data(), &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 196u);
    ASSERT_EQ(QvSm2Enc(x, y, msg.data(), 100, c132.data(), &len), QV_OK);
    len = 196;
    ASSERT_EQ(QvSm2EncWithMode(x, y, msg.data(), 100, c123.data(), &len, QV_SM2_C1C2C3), QV_OK);

    Bytes out(100);
    len = 100;
    // QvSm2Dec is told no order. It tries C1 C3 C2 first and then C1 C2 C3, so both ciphertexts
    // open with the same call.
    ASSERT_EQ(QvSm2Dec(d, c132.data(), 196, out.data(), &len), QV_OK);
    EXPECT_EQ(out, msg);
    len = 100;
    ASSERT_EQ(QvSm2Dec(d, c123.data(), 196, out.data(), &len), QV_OK);  // second attempt
    EXPECT_EQ(out, msg);
    len = 100;
    // With the order named there is no second attempt: the first 32 bytes of C2 are taken for C3
    // and the check fails.
    EXPECT_EQ(QvSm2DecWithMode(d, c123.data(), 196, out.data(), &len, QV_SM2_C1C3C2), QV_ERR_INVALID_DATA);
    len = 100;
    ASSERT_EQ(QvSm2DecWithMode(d, c123.data(), 196, out.data(), &len, QV_SM2_C1C2C3), QV_OK);

    EXPECT_EQ(QvSm2Dec(d, c132.data(), 95, out.data(), &len), QV_ERR_INVALID_PARAM);
    len = 0;
    // The size query works from the length alone, 100 - 96 = 4, and does not notice that the
    // ciphertext is cut short.
    EXPECT_EQ(QvSm2Dec(d, c132.data(), 100, nullptr, &len), QV_OK);
    EXPECT_EQ(len, 4u);
    // len still holds 4, far below the 196 needed, and yet the unknown mode is what gets reported.
    EXPECT_EQ(QvSm2EncWithMode(x, y, msg.data(), 100, c123.data(), &len, 3), QV_ERR_INVALID_PARAM);
}

TEST(Sm2Api, StreamedEncryptionJoinsItsPieces)
{
    u8 d[32], x[32], y[32];
    ASSERT_EQ(QvSm2GenKey(d, x, y), QV_OK);
    const Bytes msg = Random(202, 13);
    BlkSm2EncCtxTag st = {};
    Bytes out;
    // Pieces before the last must fill whole key-stream blocks, so 64 and 128 are allowed in the
    // middle while 10 can only come at the end.
    const u32 pieces[] = {64, 128, 10};
    u32 off = 0;
    for (int i = 0; i < 3; ++i) {
        const u32 fin = i == 2;
        u32 len = 0;
        // The size query must leave st as it was, because the same piece is passed again right
        // after it. If the query moved the state on, the joined output would not decrypt.
        ASSERT_EQ(QvSm2EncEx(x, y, fin, &st, msg.data() + off, pieces[i], nullptr, &len), QV_OK);
        Bytes piece(len);
        ASSERT_EQ(QvSm2EncEx(x, y, fin, &st, msg.data() + off, pieces[i], piece.data(), &len), QV_OK);
        out.insert(out.end(), piece.begin(), piece.begin() + len);
        off += pieces[i];
    }
    // The 96 extra bytes are C1, sent with the first piece, and C3, sent with the last.
    ASSERT_EQ(out.size(), 202u + 96u);
    for (size_t i = 0; i < sizeof st; ++i) ASSERT_EQ(reinterpret_cast<u8*>(&st)[i], 0);  // wiped
    // C1 || C2 || C3 is the mode-1 form of the one-call encryption.
    Bytes plain(202);
    u32 len = 202;
    ASSERT_EQ(QvSm2DecWithMode(d, out.data(), static_cast<u32>(out.size()), plain.data(), &len, QV_SM2_C1C2C3),
              QV_OK);
    EXPECT_EQ(plain, msg);

    BlkSm2EncCtxTag st2 = {};
    u8 buf[200];
    len = sizeof buf;
    // 65 bytes are refused only because this call is not the final one. The refusal leaves st2
    // unstarted, so the next call can still open and close a message with it.
    EXPECT_EQ(QvSm2EncEx(x, y, 0, &st2, msg.data(), 65, buf, &len), QV_ERR_INVALID_PARAM);
    len = sizeof buf;
    ASSERT_EQ(QvSm2EncEx(x, y, 1, &st2, nullptr, 0, buf, &len), QV_OK);
    EXPECT_EQ(len, 96u);  // C1 || C3 of the empty message
    len = 0;
    EXPECT_EQ(QvSm2DecWithMode(d, buf, 96, nullptr, &len, QV_SM2_C1C2C3), QV_OK);
    EXPECT_EQ(len, 0u);
}

// A message ended in the call that makes C1 (every message shorter than a
// piece) takes another k when its key stream is all zeros, as the one-call
// form does: for one byte that is once in 256, and it must neither fail nor
// send the byte in clear (C2 equal to the message).
TEST(Sm2Api, StreamedShortMessagesNeverFailOnAZeroKeyStream)
{
    u8 d[32], x[32], y[32];
    ASSERT_EQ(QvSm2GenKey(d, x, y), QV_OK);
    int failed = 0, clear = 0;
    // One message byte makes 64 + 1 + 32 = 97.
    u8 c[97];
    // At one zero stream in 256, 2048 messages should meet about eight. A build without the retry
    // would slip through with a chance of about (255/256)^2048, or 1 in 3000.
    for (int i = 0; i < 2048; ++i) {
        const u8 m = static_cast<u8>(i);
        BlkSm2EncCtxTag st = {};
        u32 len = sizeof c;
        if (QvSm2EncEx(x, y, 1, &st, &m, 1, c, &len) != QV_OK || len != 97) {
            ++failed;
            continue;
        }
        // C2 is the message XOR the key stream, so c[64] equals m exactly when the stream byte was
        // 0.
        if (c[64] == m) ++clear;  // C1 || C2 || C3
        if (i % 256 == 0) {
            u8 back = 0;
            u32 n = 1;
            ASSERT_EQ(QvSm2DecWithMode(d, c, 97, &back, &n, QV_SM2_C1C2C3), QV_OK);
            EXPECT_EQ(back, m);
        }
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(clear, 0);
}

TEST(Sm2Api, SignVerifyAndKeyRecordCalls)
{
    u8 d[32], x[32], y[32], e[32], r[32], s[32];
    ASSERT_EQ(QvSm2GenKey(d, x, y), QV_OK);
    u8 x2[32], y2[32];
    ASSERT_EQ(QvSm2ExportPubKey(d, x2, y2), QV_OK);
    EXPECT_EQ(ToHex(x2, 32) + ToHex(y2, 32), ToHex(x, 32) + ToHex(y, 32));
    // QvSm2Sign takes the 32-byte digest as it is, so any fixed pattern will do in its place.
    memset(e, 0x5A, sizeof e);
    ASSERT_EQ(QvSm2Sign(d, e, r, s), QV_OK);
    EXPECT_EQ(QvSm2Verify(x, y, e, r, s), QV_OK);
    e[0] ^= 1;
    EXPECT_EQ(QvSm2Verify(x, y, e, r, s), QV_ERR_SIGNATURE);

    BlkAsymKeyTag key = {};
    key.keyType = QV_ASYM_SM2;
    key.keyLen = 32;
    ASSERT_EQ(QvAsymGenKeyPair(&key), QV_OK);
    const Bytes msg = Random(300, 17);
    u8 sig[64];
    u32 sigLen = 0;
    ASSERT_EQ(QvAsymSignMsg(&key, QV_HASH_SM3, msg.data(), 300, nullptr, &sigLen), QV_OK);
    EXPECT_EQ(sigLen, 64u);
    ASSERT_EQ(QvAsymSignMsg(&key, QV_HASH_SM3, msg.data(), 300, sig, &sigLen), QV_OK);
    EXPECT_EQ(QvAsymVerifySignatureMsg(&key, 1, QV_HASH_SM3, msg.data(), 300, sig, 64), QV_OK);
    // The flag is part of what was signed: QvAsymSignMsg's signature verifies with 1, and the same
    // bytes must fail with 0.
    EXPECT_EQ(QvAsymVerifySignatureMsg(&key, 0, QV_HASH_SM3, msg.data(), 300, sig, 64), QV_ERR_SIGNATURE);
    // An SM2 record accepts SM3 alone. sigLen is 64 by now, so the buffer size cannot be the cause
    // of the refusal.
    EXPECT_EQ(QvAsymSignMsg(&key, QV_HASH_SHA256, msg.data(), 300, sig, &sigLen), QV_ERR_INVALID_PARAM);
    u8 digest[32];
    // With the flag at 1 and the key given, this yields the digest that QvAsymSignMsg signed, so
    // the digest form of verify accepts the same signature. The return value is the digest length,
    // with 0 for failure.
    ASSERT_EQ(QvSm3Hash(1, &key, msg.data(), 300, digest), 32u);
    EXPECT_EQ(QvAsymVerifySignature(&key, QV_HASH_SM3, digest, sig, 64), QV_OK);
    EXPECT_EQ(QvAsymVerifySignature(&key, QV_HASH_SHA256, digest, sig, 64), QV_ERR_INVALID_PARAM);

    BlkAsymKeyTag rsa = {};
    rsa.keyType = QV_ASYM_RSA;
    rsa.keyLen = 128;
    EXPECT_EQ(QvSm3Hash(1, &rsa, msg.data(), 300, digest), 0u);

    // The record's encrypt/decrypt go through the one-call SM2.
    u8 ct[100 + 96], pt[100];
    u32 len = sizeof ct;
    ASSERT_EQ(QvAsymEnc(&key, msg.data(), 100, ct, &len), QV_OK);
    len = sizeof pt;
    ASSERT_EQ(QvAsymDec(&key, ct, sizeof ct, pt, &len), QV_OK);
    EXPECT_EQ(ToHex(pt, 100), ToHex(msg.data(), 100));
}

// Private values outside 1..n-2 are no key: the check refuses them, and so
// does every call that would use one (with n - 1 no signature exists; the
// values above n act as d mod n, whose point they give).  n - 2 is a key.
TEST(Sm2Api, PrivateValuesOutsideTheRangeAreRefused)
{
    // Signing needs the inverse of 1 + d mod n. For d = n - 2 that sum is n - 1, which is its own
    // inverse, while d = n - 1 would make it 0.
    const sm2test::BadScalar largest = sm2test::LargestScalar();
    EXPECT_EQ(QvSm2CheckPrivateKey(largest.d.data()), QV_OK);
    u8 one[32] = {};
    one[31] = 1;
    EXPECT_EQ(QvSm2CheckPrivateKey(one), QV_OK);
    u8 e[32], r[32], s[32];
    memset(e, 0x3C, sizeof e);
    ASSERT_EQ(QvSm2Sign(largest.d.data(), e, r, s), QV_OK);
    EXPECT_EQ(QvSm2Verify(largest.x.data(), largest.y.data(), e, r, s), QV_OK);
    EXPECT_EQ(QvSm2CheckPrivateKey(nullptr), QV_ERR_INVALID_PARAM);

    const auto rows = sm2test::BadScalars();
    // The count is asserted so that an empty or shortened table cannot let the loop below pass
    // without testing anything.
    ASSERT_EQ(rows.size(), 5u);
    for (const sm2test::BadScalar& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(QvSm2CheckPrivateKey(row.d.data()), QV_ERR_INVALID_PARAM);
        EXPECT_NE(QvSm2Sign(row.d.data(), e, r, s), QV_OK);
        u8 sig[64];
        i32 sigLen = 0;
        EXPECT_NE(QvSm2SignMsg(row.d.data(), e, sizeof e, sig, &sigLen), QV_OK);
        u8 ct[32 + QV_SM2_CIPHER_OVERHEAD], pt[32];
        u32 len = sizeof ct;
        // Encrypting to the row's point has to work, so that the failure of the decryption below
        // can only come from the private value.
        ASSERT_EQ(QvSm2Enc(row.x.data(), row.y.data(), e, sizeof e, ct, &len), QV_OK);
        len = sizeof pt;
        EXPECT_NE(QvSm2Dec(row.d.data(), ct, sizeof ct, pt, &len), QV_OK);
    }
}

// ---- interoperation with the openssl command line ---------------------------------------------

std::string Q(const std::string& s) { return "'" + s + "'"; }

struct RawKey {
    Bytes d, xy;  // xy without the 04 byte
};

RawKey ReadKey(const std::string& pem, size_t fieldLen)
{
    BIO* bio = BIO_new_file(pem.c_str(), "r");
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    RawKey k;
    // A PEM that cannot be read gives empty fields, which callers catch by checking the size of
    // xy.
    if (!pkey) return k;
    // Starting from null makes OpenSSL allocate the number, so it is freed here after the copy.
    // The padded copy keeps leading zero bytes, which a plain conversion would drop.
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    k.d.resize(fieldLen);
    BN_bn2binpad(d, k.d.data(), static_cast<int>(fieldLen));
    BN_free(d);
    u8 pub[200];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &n);
    // pub[0] is the format byte of the uncompressed point, so the coordinates start at 1.
    k.xy.assign(pub + 1, pub + n);
    EVP_PKEY_free(pkey);
    return k;
}

// A key pair (or its public half) as PEM, for curve `group` ("SM2" or a short name).
void WriteKeyPem(const char* alg, const char* group, const Bytes& d, const Bytes& xy, const std::string& path,
                 bool priv)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    Bytes pub{0x04};
    pub.insert(pub.end(), xy.begin(), xy.end());
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    // bd stays null for a public key; BN_free accepts null, so the cleanup is the same on both
    // paths.
    BIGNUM* bd = priv ? BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr) : nullptr;
    if (bd) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bd);
    // The builder only keeps pointers to pub and bd until this call copies them, so neither may be
    // released earlier.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    // A failed assert leaves this helper only; the calling test runs on and meets the missing file
    // later.
    ASSERT_EQ(EVP_PKEY_fromdata(ctx, &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params), 1) << group;
    BIO* bio = BIO_new_file(path.c_str(), "w");
    if (priv)
        PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PUBKEY(bio, pkey);
    BIO_free(bio);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bd);
}

Bytes SigToDer(const u8* sig, size_t half)
{
    ECDSA_SIG* s = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes over both numbers, so ECDSA_SIG_free releases them and freeing them
    // here as well would be a double free.
    ECDSA_SIG_set0(s, BN_bin2bn(sig, static_cast<int>(half), nullptr), BN_bin2bn(sig + half, static_cast<int>(half), nullptr));
    // A null der makes OpenSSL allocate the output, which must go back through OPENSSL_free.
    u8* der = nullptr;
    const int n = i2d_ECDSA_SIG(s, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    return out;
}

Bytes DerToSig(const Bytes& der, size_t half)
{
    // d2i moves the pointer it is given, so it works on a copy.
    const u8* p = der.data();
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    Bytes out(2 * half);
    // Unreadable DER gives an all-zero signature, whose r = 0 no verifier accepts, so the caller's
    // check fails.
    if (!s) return out;
    // DER drops leading zeros. Padding restores the fixed width: an r of 31 bytes gets one zero
    // byte in front.
    BN_bn2binpad(ECDSA_SIG_get0_r(s), out.data(), static_cast<int>(half));
    BN_bn2binpad(ECDSA_SIG_get0_s(s), out.data() + half, static_cast<int>(half));
    ECDSA_SIG_free(s);
    return out;
}

void DerItem(Bytes& out, u8 tag, const Bytes& v)
{
    out.push_back(tag);
    // DER wants the shortest length form: 31 is written 1F, 200 is 81 C8 and 300 is 82 01 2C. The
    // last form holds lengths up to 65535.
    if (v.size() < 128) {
        out.push_back(static_cast<u8>(v.size()));
    } else if (v.size() < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<u8>(v.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<u8>(v.size() >> 8));
        out.push_back(static_cast<u8>(v.size()));
    }
    out.insert(out.end(), v.begin(), v.end());
}

Bytes DerInteger(const u8* p, size_t n)
{
    // A DER integer is signed and as short as possible. 00 7F shrinks to 7F, but 00 80 keeps its
    // zero, since 80 alone would read as negative. The loop leaves at least one byte, so zero
    // stays 00.
    Bytes v(p, p + n);
    while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    return v;
}

// SM2 ciphertext as OpenSSL writes it: SEQUENCE { x, y, C3, C2 }.
Bytes CipherToDer(const Bytes& c132)
{
    // The body is built first because the outer header needs its finished length.
    Bytes body;
    DerItem(body, 0x02, DerInteger(c132.data(), 32));
    DerItem(body, 0x02, DerInteger(c132.data() + 32, 32));
    DerItem(body, 0x04, Bytes(c132.begin() + 64, c132.begin() + 96));
    DerItem(body, 0x04, Bytes(c132.begin() + 96, c132.end()));
    Bytes out;
    DerItem(out, 0x30, body);
    return out;
}

// Reads one item at pos. Only on success does value receive the contents and pos move past them,
// so consecutive calls walk through a sequence.
bool DerNext(const Bytes& in, size_t& pos, u8 tag, Bytes& value)
{
    if (pos + 2 > in.size() || in[pos] != tag) return false;
    size_t len = in[pos + 1], hdr = 2;
    // In the long form the low seven bits count the length bytes. For 82 01 2C that is 2, the
    // length becomes 1 * 256 + 44 = 300, and the header is 4 bytes.
    if (len & 0x80) {
        const size_t n = len & 0x7F;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | in[pos + 2 + i];
        hdr += n;
    }
    value.assign(in.begin() + pos + hdr, in.begin() + pos + hdr + len);
    pos += hdr + len;
    return true;
}

Bytes DerToCipher(const Bytes& der)
{
    size_t pos = 0;
    Bytes seq, x, y, c3, c2;
    if (!DerNext(der, pos, 0x30, seq)) return {};
    // The position starts again at 0 because the next calls read inside seq and no longer in der.
    pos = 0;
    if (!DerNext(seq, pos, 0x02, x) || !DerNext(seq, pos, 0x02, y) || !DerNext(seq, pos, 0x04, c3) ||
        !DerNext(seq, pos, 0x04, c2))
        return {};
    auto fit = [](Bytes v) {
        while (v.size() > 32) v.erase(v.begin());
        // This undoes DerInteger: a 33-byte value has lost its sign byte in the loop above, and a
        // 31-byte one gets its leading zero back here.
        v.insert(v.begin(), 32 - v.size(), 0);
        return v;
    };
    Bytes out = fit(x);
    Bytes yy = fit(y);
    out.insert(out.end(), yy.begin(), yy.end());
    out.insert(out.end(), c3.begin(), c3.end());
    out.insert(out.end(), c2.begin(), c2.end());
    return out;
}

// The openssl command is given the same id that our calls use when none is passed; with another id
// the two sides would sign different digests. The leading space lets the text be appended to a
// command.
const std::string kDistId = " -pkeyopt distid:1234567812345678";

TEST(Sm2Openssl, SignaturesInBothDirections)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string keyPem = dir.File("k.pem"), pubPem = dir.File("pub.pem"), msgFile = dir.File("m.bin");
    ASSERT_TRUE(Shell("openssl genpkey -algorithm SM2 -out " + Q(keyPem)));
    ASSERT_TRUE(Shell("openssl pkey -in " + Q(keyPem) + " -pubout -out " + Q(pubPem)));
    const RawKey k = ReadKey(keyPem, 32);
    ASSERT_EQ(k.xy.size(), 64u);
    BlkAsymKeyTag key = {};
    key.keyType = QV_ASYM_SM2;
    key.keyLen = 32;
    memcpy(key.sm2.d, k.d.data(), 32);
    memcpy(key.sm2.x, k.xy.data(), 32);
    memcpy(key.sm2.y, k.xy.data() + 32, 32);
    const Bytes msg = Random(333, 21);
    WriteFile(msgFile, msg);

    // Ours -> openssl.
    u8 sig[64];
    i32 sigLen = 0;
    ASSERT_EQ(QvSm2SignMsg(key.sm2.d, msg.data(), 333, sig, &sigLen), QV_OK);
    ASSERT_EQ(sigLen, 64);
    // openssl reads and writes signatures as DER, while our calls use the bare 64 bytes of r and
    // s, so each direction needs a conversion.
    WriteFile(dir.File("ours.der"), SigToDer(sig, 32));
    EXPECT_TRUE(Shell("openssl pkeyutl -verify -pubin -inkey " + Q(pubPem) + " -rawin -digest sm3 -in " +
                      Q(msgFile) + " -sigfile " + Q(dir.File("ours.der")) + kDistId));

    // openssl -> ours, through the record and through the digest.
    ASSERT_TRUE(Shell("openssl pkeyutl -sign -inkey " + Q(keyPem) + " -rawin -digest sm3 -in " + Q(msgFile) +
                      " -out " + Q(dir.File("theirs.der")) + kDistId));
    const Bytes theirs = DerToSig(ReadFile(dir.File("theirs.der")), 32);
    EXPECT_EQ(QvAsymVerifySignatureMsg(&key, 1, QV_HASH_SM3, msg.data(), 333, theirs.data(), 64), QV_OK);
    u8 e[32];
    // Here the digest is built from the public point and the message in a separate step, so both
    // routes must arrive at the same e.
    ASSERT_EQ(QvEccGenSignData(QV_ASYM_SM2, QV_HASH_SM3, key.sm2.x, key.sm2.y, msg.data(), 333, e), QV_OK);
    EXPECT_EQ(QvSm2Verify(key.sm2.x, key.sm2.y, e, theirs.data(), theirs.data() + 32), QV_OK);
}

TEST(Sm2Openssl, CiphertextsInBothDirections)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string keyPem = dir.File("k.pem"), pubPem = dir.File("pub.pem");
    ASSERT_TRUE(Shell("openssl genpkey -algorithm SM2 -out " + Q(keyPem)));
    ASSERT_TRUE(Shell("openssl pkey -in " + Q(keyPem) + " -pubout -out " + Q(pubPem)));
    const RawKey k = ReadKey(keyPem, 32);
    ASSERT_EQ(k.xy.size(), 64u);
    // One byte is the shortest message with a C2, 31 stays just inside one 32-byte key-stream
    // block, and 200 needs seven blocks and the longer DER length forms.
    for (size_t msgLen : {1u, 31u, 200u}) {
        const Bytes msg = Random(msgLen, static_cast<unsigned>(msgLen));
        Bytes ct(msgLen + 96);
        u32 len = static_cast<u32>(ct.size());
        ASSERT_EQ(QvSm2Enc(k.xy.data(), k.xy.data() + 32, msg.data(), static_cast<u32>(msgLen), ct.data(), &len),
                  QV_OK);
        WriteFile(dir.File("ours.der"), CipherToDer(ct));
        ASSERT_TRUE(Shell("openssl pkeyutl -decrypt -inkey " + Q(keyPem) + " -in " + Q(dir.File("ours.der")) +
                          " -out " + Q(dir.File("plain.bin"))));
        EXPECT_EQ(ReadFile(dir.File("plain.bin")), msg) << msgLen;

        WriteFile(dir.File("msg.bin"), msg);
        ASSERT_TRUE(Shell("openssl pkeyutl -encrypt -pubin -inkey " + Q(pubPem) + " -in " + Q(dir.File("msg.bin")) +
                          " -out " + Q(dir.File("theirs.der"))));
        const Bytes theirs = DerToCipher(ReadFile(dir.File("theirs.der")));
        // An unreadable DER comes back empty and is stopped here, before its bytes are passed to
        // the decryption.
        ASSERT_EQ(theirs.size(), msgLen + 96);
        Bytes plain(msgLen);
        len = static_cast<u32>(msgLen);
        ASSERT_EQ(QvSm2Dec(k.d.data(), theirs.data(), static_cast<u32>(theirs.size()), plain.data(), &len), QV_OK);
        EXPECT_EQ(plain, msg) << msgLen;
    }
}

// ---- ECDSA on the named curves ----------------------------------------------------------------

struct NamedCurve {
    u32 id;
    const char* name;
    // The length of one value in the API's records, wide enough for the curve's order as well as
    // its field. secp224k1 has a 225-bit order and so takes 29 bytes, and 521 bits take 66.
    u32 len;
};
const NamedCurve kNamed[] = {
    {QV_ASYM_PRIME192V1, "prime192v1", 24}, {QV_ASYM_SECP224R1, "secp224r1", 28},
    {QV_ASYM_PRIME256V1, "prime256v1", 32}, {QV_ASYM_SECP384R1, "secp384r1", 48},
    {QV_ASYM_SECP521R1, "secp521r1", 66},   {QV_ASYM_SECP192K1, "secp192k1", 24},
    {QV_ASYM_SECP224K1, "secp224k1", 29},   {QV_ASYM_SECP256K1, "secp256k1", 32},
};

class EcdsaNamed : public ::testing::TestWithParam<NamedCurve> {};

TEST_P(EcdsaNamed, SignaturesAgreeWithOpenssl)
{
    const NamedCurve nc = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(QvEccGetModLen(nc.id), nc.len);
    BlkAsymKeyTag key = {};
    // Only the type is set, since the curve fixes the length; generation fills in keyLen, which is
    // checked next.
    key.keyType = nc.id;
    ASSERT_EQ(QvAsymGenKeyPair(&key), QV_OK);
    ASSERT_EQ(key.keyLen, nc.len);

    // The engine's point is in field-length coordinates (28 bytes for secp224k1).
    EccCtxPtr ctx = Ctx(nc.id);
    // Coordinates sit at the right end of the record's nc.len bytes. For secp224k1 off is 29 - 28
    // = 1, and for a curve whose field fills the length it is 0.
    const u32 fl = static_cast<u32>(ec_field_size(ctx->group)), off = nc.len - fl;
    Bytes xy(key.ecc.x + off, key.ecc.x + nc.len);
    xy.insert(xy.end(), key.ecc.y + off, key.ecc.y + nc.len);
    // The private value keeps all nc.len bytes, because it ranges up to the order, which can be
    // longer than the field.
    Bytes d(key.ecc.d, key.ecc.d + nc.len);
    WriteKeyPem("EC", nc.name, d, xy, dir.File("pub.pem"), false);
    WriteKeyPem("EC", nc.name, d, xy, dir.File("key.pem"), true);

    for (int round = 0; round < 3; ++round) {
        const Bytes msg = Random(50 + round, nc.id + round);
        WriteFile(dir.File("m.bin"), msg);
        Bytes sig(2 * nc.len);
        u32 len = static_cast<u32>(sig.size());
        ASSERT_EQ(QvAsymSignMsg(&key, QV_HASH_SHA256, msg.data(), static_cast<u32>(msg.size()), sig.data(), &len),
                  QV_OK);
        WriteFile(dir.File("ours.der"), SigToDer(sig.data(), nc.len));
        EXPECT_TRUE(Shell("openssl dgst -sha256 -verify " + Q(dir.File("pub.pem")) + " -signature " +
                          Q(dir.File("ours.der")) + " " + Q(dir.File("m.bin"))))
            << nc.name;

        ASSERT_TRUE(Shell("openssl dgst -sha256 -sign " + Q(dir.File("key.pem")) + " -out " +
                          Q(dir.File("theirs.der")) + " " + Q(dir.File("m.bin"))));
        const Bytes theirs = DerToSig(ReadFile(dir.File("theirs.der")), nc.len);
        EXPECT_EQ(QvAsymVerifySignatureMsg(&key, 0, QV_HASH_SHA256, msg.data(), static_cast<u32>(msg.size()),
                                           theirs.data(), 2 * nc.len),
                  QV_OK)
            << nc.name;
        Bytes bad = theirs;
        // Byte 3 lies in r, so a signature that was just accepted must now fail as a mismatch and
        // not as a bad argument.
        bad[3] ^= 1;
        EXPECT_EQ(QvAsymVerifySignatureMsg(&key, 0, QV_HASH_SHA256, msg.data(), static_cast<u32>(msg.size()),
                                           bad.data(), 2 * nc.len),
                  QV_ERR_SIGNATURE);
    }
}

// The curve's name becomes the test's name suffix, which works because gtest allows letters,
// digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Curves, EcdsaNamed, ::testing::ValuesIn(kNamed),
                         [](const ::testing::TestParamInfo<NamedCurve>& i) { return std::string(i.param.name); });

TEST(EccCurves, ContextsAndExplicitParameters)
{
    tinyEcc_st* c = nullptr;
    ASSERT_EQ(QvEccInit(QV_ASYM_SECP384R1, &c), QV_OK);
    EXPECT_EQ(tinyEccGetModLen(c), 48u);
    BlkEccCurveTag rec;
    u32 id = 0;
    ASSERT_EQ(QvEccGetCurveParam(c, &id, &rec), QV_OK);
    EXPECT_EQ(id, QV_ASYM_SECP384R1);
    QvEccRelease(&c);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(QvEccInit(0x106, &c), QV_ERR_INVALID_PARAM);

    // prime256v1's own parameters are recognised as the named curve.
    ASSERT_EQ(QvEccInit(QV_ASYM_PRIME256V1, &c), QV_OK);
    ASSERT_EQ(QvEccGetCurveParam(c, &id, &rec), QV_OK);
    QvEccRelease(&c);
    EXPECT_EQ(rec.byteLen, 32);
    EXPECT_EQ(std::string(rec.p), "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
    // rec holds its text in arrays of its own, so it can be used after the context it came from is
    // released.
    ASSERT_EQ(QvEccInitWithCurve(&rec, &c), QV_OK);
    EXPECT_EQ(c->curveId, QV_ASYM_PRIME256V1);
    QvEccRelease(&c);

    // prime192v2 is a curve the engine knows but no id names.
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime192v2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    EC_GROUP_get_curve(g, p, a, b, nullptr);
    EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr);
    BlkEccCurveTag v2 = {};
    v2.bitLen = 192;
    v2.byteLen = 24;
    v2.fieldType = 1;
    v2.cofactor = 1;
    strcpy(v2.name, "prime192v2");
    // Each number is padded to 24 bytes, or 48 digits, to match byteLen; the last argument is the
    // size of the field written to.
    Bn2HexString(p, 24, v2.p, sizeof v2.p);
    Bn2HexString(a, 24, v2.a, sizeof v2.a);
    Bn2HexString(b, 24, v2.b, sizeof v2.b);
    Bn2HexString(x, 24, v2.Gx, sizeof v2.Gx);
    Bn2HexString(y, 24, v2.Gy, sizeof v2.Gy);
    Bn2HexString(EC_GROUP_get0_order(g), 24, v2.n, sizeof v2.n);
    ASSERT_EQ(QvEccInitWithCurve(&v2, &c), QV_OK);
    EXPECT_EQ(c->curveId, QV_ASYM_EXPLICIT_CURVE);
    EXPECT_STREQ(c->name, "prime192v2");
    // Keys and signatures work on it.
    u8 d[24], pt[48], e[24] = {9}, sig[48];
    ASSERT_EQ(QvEccGenKey(c, d, pt), QV_OK);
    ASSERT_EQ(QvEccSign(c, d, e, sig), QV_OK);
    EXPECT_EQ(QvEccVerify(c, pt, e, sig), QV_OK);
    QvEccRelease(&c);

    // Refused: reserved word, length mismatch, a generator off the curve.
    BlkEccCurveTag bad = v2;
    bad.reserved = 1;
    EXPECT_EQ(QvEccInitWithCurve(&bad, &c), QV_ERR_INVALID_PARAM);
    bad = v2;
    bad.byteLen = 25;
    EXPECT_EQ(QvEccInitWithCurve(&bad, &c), QV_ERR_INVALID_PARAM);
    bad = v2;
    // One digit is swapped for another valid one, so the text still parses as hex and only the
    // curve equation can refuse it.
    bad.Gy[5] = bad.Gy[5] == '1' ? '2' : '1';
    EXPECT_EQ(QvEccInitWithCurve(&bad, &c), QV_ERR_INVALID_PARAM);
    // The failed calls leave c null, so there is no context to release here.
    EXPECT_EQ(c, nullptr);
    BN_free(p);
    BN_free(a);
    BN_free(b);
    BN_free(x);
    BN_free(y);
    EC_GROUP_free(g);
}

TEST(EccCurves, PointsAndArguments)
{
    EccCtxPtr ctx = Ctx(QV_ASYM_PRIME256V1);
    u8 d[32], P[64], Q[64], sum[64], twice[64];
    ASSERT_EQ(QvEccGenKey(ctx.get(), d, P), QV_OK);
    EXPECT_EQ(QvEccPointCheck(ctx.get(), P, 64), QV_OK);
    EXPECT_EQ(QvEccPointCheck(ctx.get(), P, 63), QV_ERR_INVALID_DATA);
    EXPECT_EQ(QvEccPointCheck(nullptr, P, 64), QV_ERR_INVALID_PARAM);
    // Adding a point to itself is the special case of the addition formula, where the usual slope
    // would divide by zero. It must agree with multiplying by two.
    ASSERT_EQ(QvEccPointAdd(ctx.get(), P, P, sum), QV_OK);
    u8 two[32] = {};
    two[31] = 2;
    ASSERT_EQ(QvEccPointMul(ctx.get(), two, P, twice), QV_OK);
    EXPECT_EQ(ToHex(sum, 64), ToHex(twice, 64));
    // Inside this test Q is a byte array and hides the quoting helper. Byte 40 lies in y, so the
    // point keeps its x but leaves the curve.
    memcpy(Q, P, 64);
    Q[40] ^= 1;
    EXPECT_EQ(QvEccPointCheck(ctx.get(), Q, 64), QV_ERR_INVALID_DATA);
    EXPECT_EQ(QvEccPointAdd(ctx.get(), P, Q, sum), QV_ERR_INVALID_DATA);

    // Record calls that curves do not have.
    BlkAsymKeyTag key = {};
    key.keyType = QV_ASYM_PRIME256V1;
    ASSERT_EQ(QvAsymGenKeyPair(&key), QV_OK);
    u8 buf[128];
    u32 len = sizeof buf;
    EXPECT_EQ(QvAsymEnc(&key, buf, 32, buf, &len), QV_ERR_NOT_SUPPORTED);
    // A P-256 signature needs 64 bytes, so 63 is one short, and the refusal reports the needed
    // size through len.
    len = 63;
    EXPECT_EQ(QvAsymSignMsg(&key, QV_HASH_SHA256, buf, 10, buf, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 64u);
}

}  // namespace
