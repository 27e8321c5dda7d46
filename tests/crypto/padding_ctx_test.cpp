// Block and PKCS#1 padding, and the streaming block-cipher context.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "HexBytes.h"
#include "QvSymm.h"

using namespace qvtest;

namespace {

// Exercises the padding functions and the streaming cipher context by comparing several routes to
// the same bytes. Pad and Unpad wrap QvPadding and QvPaddingRemove, and Pad asks for the length
// with a null output before it fills a buffer. The context tests feed a message through Update in
// pieces, close it with Final, and compare the result with one QvSymmCtxCrypt call on a separate
// context. Decryption must then return the original message. CtxGuard owns each context in those
// tests, so an ASSERT that leaves a test early still frees it.
Bytes Pad(const Bytes& in, u32 mode, u32 w, QvErrorCode expectRc = QV_OK) {
    u32 len = 0;
    EXPECT_EQ(QvPadding(in.data(), static_cast<u32>(in.size()), mode, w, nullptr, &len), expectRc);
    // For an expected error the helper stops after the size query, so the refusal cases exercise
    // only the call with a null output.
    if (expectRc != QV_OK) return {};
    Bytes out(len + 1, 0xEE);
    // len2 goes in as 0 and the call must still succeed. The length is therefore an output only,
    // and the caller has to size the buffer from the earlier query.
    u32 len2 = 0;
    EXPECT_EQ(QvPadding(in.data(), static_cast<u32>(in.size()), mode, w, out.data(), &len2), QV_OK);
    EXPECT_EQ(len2, len);
    EXPECT_EQ(out[len], 0xEE);  // nothing beyond the padded length
    out.resize(len);
    return out;
}

// Here the length goes in as the room available and comes out as the data size. The spare byte
// keeps the buffer non-empty for empty input. *data is assigned only on QV_OK, so after a failure
// the caller still sees the value from the previous call.
QvErrorCode Unpad(const Bytes& in, u32 mode, u32 w, Bytes* data) {
    Bytes out(in.size() + 1);
    u32 len = static_cast<u32>(in.size());
    const QvErrorCode rc = QvPaddingRemove(in.data(), static_cast<u32>(in.size()), mode, w, out.data(), &len);
    if (rc == QV_OK) data->assign(out.begin(), out.begin() + len);
    return rc;
}

}  // namespace

TEST(Padding, Layouts) {
    const Bytes eight(8, 0x11);
    Bytes p = Pad(eight, QV_PAD_PKCS5, 8);
    ASSERT_EQ(p.size(), 16u);
    // Data that already fills a block gets a whole block of padding: 8 bytes become 16, the last
    // eight being 08. Without it, removal could not tell a data byte from a pad count.
    EXPECT_EQ(Bytes(p.begin() + 8, p.end()), Bytes(8, 0x08));
    // The pad count must fit in one byte, so 255 is the widest block: 3 data bytes take 252 pad
    // bytes. Widths 256 and 0 are refused.
    EXPECT_EQ(Pad(Bytes(3, 1), QV_PAD_PKCS5, 255).size(), 255u);
    Pad(eight, QV_PAD_PKCS5, 256, QV_ERR_INVALID_PARAM);
    Pad(eight, QV_PAD_PKCS5, 0, QV_ERR_INVALID_PARAM);

    const Bytes sixteen = Pattern(16);
    // This mode adds nothing to a non-empty whole block, while empty input still grows to one full
    // block.
    EXPECT_EQ(Pad(sixteen, QV_PAD_80, 16), sixteen);
    EXPECT_EQ(ToHex(Pad({}, QV_PAD_80, 16)), "80000000000000000000000000000000");
    // 17 bytes round up to 32: the marker sits at index 17 and the 14 bytes from 18 to 31 are
    // zero.
    const Bytes p80 = Pad(Pattern(17), QV_PAD_80, 16);
    ASSERT_EQ(p80.size(), 32u);
    EXPECT_EQ(p80[17], 0x80);
    EXPECT_EQ(Bytes(p80.begin() + 18, p80.end()), Bytes(14, 0));

    // 125 bytes is the most that fits in 128, because 00, the type and the 00 separator take
    // three. No filler is left between 01 and 00, and one more data byte is refused.
    const Bytes d125(125, 0x42);
    const Bytes t1 = Pad(d125, QV_PAD_PKCS1_TYPE1, 128);
    EXPECT_EQ(ToHex(Bytes(t1.begin(), t1.begin() + 3)), "000100");
    Pad(Bytes(126, 0x42), QV_PAD_PKCS1_TYPE1, 128, QV_ERR_INVALID_PARAM);
    // 32 - 10 - 3 leaves 19 filler bytes, which is 38 hex digits. The separator is then at index
    // 21, the last of the 22 bytes compared.
    const Bytes t9 = Pad(Bytes(10, 0x42), QV_PAD_PKCS1_TYPE9, 32);
    EXPECT_EQ(ToHex(Bytes(t9.begin(), t9.begin() + 22)), "0009" + std::string(38, 'f') + "00");
    // 64 - 10 - 3 leaves 51 random bytes at indexes 2 to 52. None may be zero, since removal would
    // take the first zero for the separator at index 53.
    const Bytes t2 = Pad(Bytes(10, 0x42), QV_PAD_PKCS1_TYPE2, 64);
    EXPECT_EQ(t2[0], 0);
    EXPECT_EQ(t2[1], 2);
    for (size_t i = 2; i < 53; ++i) EXPECT_NE(t2[i], 0) << i;
    EXPECT_EQ(t2[53], 0);
    EXPECT_EQ(Pad(Hex("1234"), QV_PAD_ZERO_LEFT, 4), Hex("00001234"));
    Pad(Pattern(5), QV_PAD_ZERO_LEFT, 4, QV_ERR_INVALID_PARAM);
    Pad(eight, 3, 16, QV_ERR_INVALID_PARAM);

    // In place: the data is moved before the padding is written.
    Bytes buf(16, 0);
    memcpy(buf.data(), "abcd", 4);
    u32 len = 0;
    // Input and output are the same buffer, and the four bytes have to travel from offset 0 to
    // offset 12. Writing the zeros first would wipe them out.
    ASSERT_EQ(QvPadding(buf.data(), 4, QV_PAD_ZERO_LEFT, 16, buf.data(), &len), QV_OK);
    EXPECT_EQ(ToHex(buf), "00000000000000000000000061626364");
    // The previous call left zeros at the front, so the input has to be put back.
    memcpy(buf.data(), "abcd", 4);
    ASSERT_EQ(QvPadding(buf.data(), 4, QV_PAD_PKCS5, 8, buf.data(), &len), QV_OK);
    EXPECT_EQ(ToHex(Bytes(buf.begin(), buf.begin() + 8)), "6162636404040404");
}

TEST(Padding, RemovalRoundTripsEveryMode) {
    // The fixed seed makes each run draw the same data, so a failure can be repeated.
    std::mt19937 rng(1);
    for (u32 mode : {QV_PAD_PKCS1_TYPE1, QV_PAD_PKCS1_TYPE2, QV_PAD_PKCS1_TYPE9}) {
        const Bytes d = Random(rng, 20);
        Bytes back;
        ASSERT_EQ(Unpad(Pad(d, mode, 128), mode, 128, &back), QV_OK);
        EXPECT_EQ(back, d);
    }
    // The lengths sit around the block size of 16: 15 bytes take a single pad byte, 16 take a full
    // extra block and 17 spill into a second one.
    for (size_t n : {0, 1, 15, 16, 17}) {
        const Bytes d = Random(rng, n);
        Bytes back;
        if (n) {
            ASSERT_EQ(Unpad(Pad(d, QV_PAD_PKCS5, 16), QV_PAD_PKCS5, 16, &back), QV_OK);
            EXPECT_EQ(back, d);
        }
    }
    Bytes back;
    // The separator directly follows the block type, so the search for it has to begin at index 2.
    EXPECT_EQ(Unpad(Hex("0002004142"), QV_PAD_PKCS1_TYPE2, 5, &back), QV_OK);  // no minimum of random bytes
    EXPECT_EQ(back, Hex("4142"));
    // Removal drops each leading zero, so data that itself began with 00 would come back shorter.
    // The mode suits values such as big-endian numbers, where leading zeros carry nothing; an
    // all-zero block comes back empty.
    EXPECT_EQ(Unpad(Hex("00001234"), QV_PAD_ZERO_LEFT, 4, &back), QV_OK);
    EXPECT_EQ(back, Hex("1234"));
    EXPECT_EQ(Unpad(Hex("00000000"), QV_PAD_ZERO_LEFT, 4, &back), QV_OK);
    EXPECT_TRUE(back.empty());
    // The input must be exactly w bytes long. Three bytes for a width of 4 is an argument error,
    // not a data error.
    EXPECT_EQ(Unpad(Hex("001234"), QV_PAD_ZERO_LEFT, 4, &back), QV_ERR_INVALID_PARAM);

    // 0x80 removal: a block ending 41 00 00 is data; 80 then zeros is padding.
    const Bytes dataEnd = Hex("0102030405060708090a0b0c0d410000");
    // Going back from the end, the first byte that is not zero is 41 rather than 80, so the whole
    // block is returned. This mirrors the padder, which leaves full blocks unmarked.
    EXPECT_EQ(Unpad(dataEnd, QV_PAD_80, 16, &back), QV_OK);
    EXPECT_EQ(back, dataEnd);
    EXPECT_EQ(Unpad(Hex("0102030405060708090a0b0c0d800000"), QV_PAD_80, 16, &back), QV_OK);
    EXPECT_EQ(back, Hex("0102030405060708090a0b0c0d"));
    // A block with no marker and no other non-zero byte is neither data nor padding, so it is
    // refused instead of being returned whole.
    EXPECT_EQ(Unpad(Bytes(16, 0), QV_PAD_80, 16, &back), QV_ERR_INVALID_DATA);
    // The marker is at index 0 with 31 zeros behind it, but padding for w = 16 can never be longer
    // than 16 bytes.
    Bytes twoBlocks = Hex("80");
    twoBlocks.resize(32, 0);
    EXPECT_EQ(Unpad(twoBlocks, QV_PAD_80, 16, &back), QV_ERR_INVALID_DATA);  // more than w zeros
    u32 len = 2;
    u8 small[2];
    // The short buffer is refused and the length is set to the 16 bytes needed, so the caller can
    // retry.
    EXPECT_EQ(QvPaddingRemove(dataEnd.data(), 16, QV_PAD_80, 16, small, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(QvPaddingRemove(dataEnd.data(), 16, QV_PAD_80, 16, small, nullptr), QV_ERR_INVALID_PARAM);
}

// Every kind of bad padding gives the same answer and writes nothing.
TEST(Padding, BadPaddingGivesOneAnswer) {
    // Each block has the right length, so only its contents are at fault. Sharing one code keeps
    // the result from telling which check failed, and so from saying anything about the decrypted
    // bytes.
    const struct {
        u32 mode;
        u32 w;
        const char* block;
    } bad[] = {
        {QV_PAD_PKCS5, 8, "4142434445464700"},      // pad value 0
        {QV_PAD_PKCS5, 8, "4142434445464709"},      // larger than the block
        {QV_PAD_PKCS5, 8, "4142434403030304"},      // 4 claimed, one byte differs
        {QV_PAD_PKCS5, 8, "4142434402040404"},      // every pad byte is checked
        {QV_PAD_PKCS5, 8, "0808080808080807"},
        {QV_PAD_PKCS1_TYPE2, 8, "0102414243440045"},  // wrong first byte
        {QV_PAD_PKCS1_TYPE2, 8, "0001414243440045"},  // wrong block type
        {QV_PAD_PKCS1_TYPE2, 8, "0002414243444546"},  // no separator
        {QV_PAD_PKCS1_TYPE2, 8, "0002414243444500"},  // separator too late: no data
        {QV_PAD_PKCS1_TYPE1, 8, "0001ff41ff000102"},  // a filler byte that is not FF
        {QV_PAD_PKCS1_TYPE1, 8, "0001ffffffffffff"},
    };
    for (const auto& b : bad) {
        const Bytes in = Hex(b.block);
        // The 0xEE bytes and the length of 99 are markers: a removal that copied data or set the
        // length before finishing its checks would change them.
        Bytes out(8, 0xEE);
        u32 len = 99;
        EXPECT_EQ(QvPaddingRemove(in.data(), 8, b.mode, b.w, out.data(), &len), QV_ERR_INVALID_DATA) << b.block;
        EXPECT_EQ(out, Bytes(8, 0xEE)) << b.block;
        EXPECT_EQ(len, 99u) << b.block;
    }
    // Faulty arguments keep a code of their own, apart from the one for bad padding.
    EXPECT_EQ(QvPaddingRemove(nullptr, 8, QV_PAD_PKCS5, 8, nullptr, nullptr), QV_ERR_INVALID_PARAM);
    const Bytes x(12, 4);
    EXPECT_EQ(QvPaddingRemove(x.data(), 12, QV_PAD_PKCS5, 8, nullptr, nullptr), QV_ERR_INVALID_PARAM);
}

// ---- streaming context ---------------------------------------------------------------------------------

namespace {

// Do not copy a guard: both copies would free the same context. One that was never filled holds
// null, which QvSymmCtxFree accepts.
struct CtxGuard {
    BlkSymmCtxTag* ctx = nullptr;
    ~CtxGuard() { QvSymmCtxFree(ctx); }
};

// The first call, with a null output, must report the length without taking in the piece. If it
// changed the context, the second call would see the piece twice and the lengths or bytes would
// differ.
Bytes Update(BlkSymmCtxTag* ctx, int encrypt, const Bytes& piece, size_t expectLen) {
    u32 len = 0;
    EXPECT_EQ(QvSymmCtxUpdate(ctx, encrypt, nullptr, &len, piece.data(), static_cast<u32>(piece.size())), QV_OK);
    EXPECT_EQ(len, expectLen);
    // The extra 64 bytes keep the output pointer non-null when no output is expected. A null
    // pointer would turn this call into another size query and the piece would never be processed.
    Bytes out(len + 64);
    len = static_cast<u32>(out.size());
    EXPECT_EQ(QvSymmCtxUpdate(ctx, encrypt, out.data(), &len, piece.data(), static_cast<u32>(piece.size())), QV_OK);
    EXPECT_EQ(len, expectLen);
    out.resize(len);
    return out;
}

Bytes Final(BlkSymmCtxTag* ctx, int encrypt, QvErrorCode expectRc = QV_OK) {
    Bytes out(64);
    u32 len = static_cast<u32>(out.size());
    EXPECT_EQ(QvSymmCtxFinal(ctx, encrypt, out.data(), &len), expectRc);
    // After an expected refusal the result is empty, so callers never see leftover buffer bytes.
    out.resize(expectRc == QV_OK ? len : 0);
    return out;
}

// The range is not checked: from + n must not exceed the size of b.
Bytes Slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

}  // namespace

TEST(SymmCtx, TripleDesCbcInPiecesEqualsOneCall) {
    std::mt19937 rng(6);
    const Bytes key = Random(rng, 24), iv = Random(rng, 8), msg = Random(rng, 36);
    CtxGuard enc, one, dec;
    ASSERT_EQ(QvSymmCtxNew(7, QV_SYMM_3DES_3KEY, 8, key.data(), 24, iv.data(), 8, QV_SYMM_MODE_CBC, 1, &enc.ctx), QV_OK);
    ASSERT_EQ(QvSymmCtxNew(7, QV_SYMM_3DES_3KEY, 8, key.data(), 24, iv.data(), 8, QV_SYMM_MODE_CBC, 1, &one.ctx), QV_OK);
    // With a block of 8, 5 bytes give nothing. Adding 11 makes 16 and releases two blocks at once,
    // and the next 20 release two more and leave 4 pending.
    Bytes cipher = Update(enc.ctx, 1, Slice(msg, 0, 5), 0);
    const Bytes c2 = Update(enc.ctx, 1, Slice(msg, 5, 11), 16);
    const Bytes c3 = Update(enc.ctx, 1, Slice(msg, 16, 20), 16);
    u32 need = 0;
    // Asks what the closing call will produce with no further input: the 4 pending bytes are
    // padded to one block of 8.
    EXPECT_EQ(QvSymmCtxEncryptLen(enc.ctx, &need, 0, 1), QV_OK);
    EXPECT_EQ(need, 8u);
    const Bytes c4 = Final(enc.ctx, 1);
    EXPECT_EQ(c4.size(), 8u);
    cipher.insert(cipher.end(), c2.begin(), c2.end());
    cipher.insert(cipher.end(), c3.begin(), c3.end());
    cipher.insert(cipher.end(), c4.begin(), c4.end());

    Bytes whole(48);
    u32 len = static_cast<u32>(whole.size());
    ASSERT_EQ(QvSymmCtxCrypt(one.ctx, 1, whole.data(), &len, msg.data(), 36), QV_OK);
    whole.resize(len);
    EXPECT_EQ(cipher, whole);
    // And the same as the stateless API with the padding applied first.
    Bytes padded(40);
    u32 plen = 0;
    ASSERT_EQ(QvPadding(msg.data(), 36, QV_PAD_PKCS5, 8, padded.data(), &plen), QV_OK);
    Bytes expect(40);
    u32 elen = 40;
    // The stateless call adds no padding, so it needs the message already brought from 36 to 40
    // bytes.
    ASSERT_EQ(QvSymmEncCbc(QV_SYMM_3DES_3KEY, key.data(), iv.data(), padded.data(), 40, expect.data(), &elen), QV_OK);
    EXPECT_EQ(cipher, expect);

    // Decrypting in pieces of 8, 8, 24 holds the last block back for the padding.
    ASSERT_EQ(QvSymmCtxNew(7, QV_SYMM_3DES_3KEY, 8, key.data(), 24, iv.data(), 8, QV_SYMM_MODE_CBC, 1, &dec.ctx), QV_OK);
    // With padding on, the newest whole block might be the last one and carry the pad bytes, so a
    // first block of 8 yields nothing yet.
    EXPECT_EQ(QvSymmCtxDecryptLen(dec.ctx, &need, 8, 0), QV_OK);
    EXPECT_EQ(need, 0u);
    Bytes plain = Update(dec.ctx, 0, Slice(cipher, 0, 8), 0);
    // The second block proves that the first was not the last, so the first is released. The next
    // 24 bytes join the held 8, giving 24 out and 8 held again.
    const Bytes p2 = Update(dec.ctx, 0, Slice(cipher, 8, 8), 8);
    const Bytes p3 = Update(dec.ctx, 0, Slice(cipher, 16, 24), 24);
    const Bytes p4 = Final(dec.ctx, 0);
    // The held block contains 4 message bytes and 4 pad bytes.
    EXPECT_EQ(p4.size(), 4u);
    for (const Bytes* p : {&p2, &p3, &p4}) plain.insert(plain.end(), p->begin(), p->end());
    EXPECT_EQ(plain, msg);
}

TEST(SymmCtx, RandomPiecesEveryCipherAndMode) {
    std::mt19937 rng(12);
    for (u32 alg : {QV_SYMM_AES128, QV_SYMM_SM4, QV_SYMM_DES, QV_SYMM_RC2_64}) {
        u32 block = 0, keyLen = 0;
        // Block and key sizes are looked up, because the list mixes ciphers with blocks of 8 and
        // 16 bytes.
        QvSymmGetInfo(alg, &block, &keyLen);
        for (u32 mode : {QV_SYMM_MODE_ECB, QV_SYMM_MODE_CBC})
            for (u32 padding : {0u, 1u}) {
                SCOPED_TRACE(std::to_string(alg) + " mode " + std::to_string(mode) + " padding " + std::to_string(padding));
                const Bytes key = Random(rng, keyLen), iv = Random(rng, block);
                // With padding any length from 1 to 200 will do. Without it the message must be 1
                // to 12 whole blocks, since Final refuses a partial block.
                const Bytes msg = Random(rng, padding ? 1 + rng() % 200 : block * (1 + rng() % 12));
                CtxGuard e, d, one;
                ASSERT_EQ(QvSymmCtxNew(0, alg, block, key.data(), keyLen, iv.data(), block, mode, padding, &e.ctx), QV_OK);
                ASSERT_EQ(QvSymmCtxNew(0, alg, block, key.data(), keyLen, iv.data(), block, mode, padding, &d.ctx), QV_OK);
                ASSERT_EQ(QvSymmCtxNew(0, alg, block, key.data(), keyLen, iv.data(), block, mode, padding, &one.ctx), QV_OK);
                Bytes cipher;
                for (size_t off = 0; off < msg.size();) {
                    // Pieces of 1 to 37 bytes range from less than a block to more than two, and
                    // the last is cut to what remains.
                    const size_t n = std::min<size_t>(1 + rng() % 37, msg.size() - off);
                    u32 need = 0;
                    // Must run before Update: the prediction depends on the bytes now pending,
                    // which Update changes.
                    ASSERT_EQ(QvSymmCtxEncryptLen(e.ctx, &need, static_cast<u32>(n), 0), QV_OK);
                    const Bytes part = Update(e.ctx, 1, Slice(msg, off, n), need);
                    cipher.insert(cipher.end(), part.begin(), part.end());
                    off += n;
                }
                const Bytes fin = Final(e.ctx, 1);
                cipher.insert(cipher.end(), fin.begin(), fin.end());
                Bytes whole(msg.size() + block);
                u32 len = static_cast<u32>(whole.size());
                ASSERT_EQ(QvSymmCtxCrypt(one.ctx, 1, whole.data(), &len, msg.data(), static_cast<u32>(msg.size())), QV_OK);
                whole.resize(len);
                EXPECT_EQ(cipher, whole) << alg << " " << mode << " " << padding;

                Bytes plain;
                for (size_t off = 0; off < cipher.size();) {
                    // The cut points are drawn afresh, so decryption does not follow the
                    // boundaries used for encryption.
                    const size_t n = std::min<size_t>(1 + rng() % 37, cipher.size() - off);
                    u32 need = 0;
                    ASSERT_EQ(QvSymmCtxDecryptLen(d.ctx, &need, static_cast<u32>(n), 0), QV_OK);
                    const Bytes part = Update(d.ctx, 0, Slice(cipher, off, n), need);
                    plain.insert(plain.end(), part.begin(), part.end());
                    off += n;
                }
                const Bytes last = Final(d.ctx, 0);
                plain.insert(plain.end(), last.begin(), last.end());
                EXPECT_EQ(plain, msg) << alg << " " << mode << " " << padding;

                Bytes oneCall(cipher.size());
                len = static_cast<u32>(oneCall.size());
                // The context that encrypted the message now decrypts it. Each one-call operation
                // has to start from the original IV, or the first CBC block would come out wrong.
                ASSERT_EQ(QvSymmCtxCrypt(one.ctx, 0, oneCall.data(), &len, cipher.data(), static_cast<u32>(cipher.size())), QV_OK);
                oneCall.resize(len);
                EXPECT_EQ(oneCall, msg);
            }
    }
}

// A final block whose padding is wrong in any way gives one answer.
TEST(SymmCtx, BadPaddingAtFinalIsRefused) {
    const Bytes key(24, 0x33), iv(8, 0);
    // The claimed counts are 9 in a block of 8, then 0, then twice 4 with a pad byte that differs.
    for (const char* lastBlock : {"4142434445464709", "4142434445464700", "4142434403030304", "4142434402040404"}) {
        const Bytes plain = Hex(lastBlock);
        Bytes cipher(8);
        u32 len = 8;
        // The stateless call encrypts the block as it stands, which is the way to get a ciphertext
        // whose plaintext ends in chosen bad padding.
        ASSERT_EQ(QvSymmEncCbc(QV_SYMM_3DES_3KEY, key.data(), iv.data(), plain.data(), 8, cipher.data(), &len), QV_OK);
        CtxGuard d;
        ASSERT_EQ(QvSymmCtxNew(0, QV_SYMM_3DES_3KEY, 8, key.data(), 24, iv.data(), 8, QV_SYMM_MODE_CBC, 1, &d.ctx), QV_OK);
        // The only block is held back, so Update succeeds with no output and the refusal comes at
        // Final. The context reports QV_ERR_INVALID_LENGTH here, unlike QvPaddingRemove with its
        // QV_ERR_INVALID_DATA.
        Update(d.ctx, 0, cipher, 0);
        Final(d.ctx, 0, QV_ERR_INVALID_LENGTH);
        CtxGuard one;
        ASSERT_EQ(QvSymmCtxNew(0, QV_SYMM_3DES_3KEY, 8, key.data(), 24, iv.data(), 8, QV_SYMM_MODE_CBC, 1, &one.ctx), QV_OK);
        Bytes out(8);
        len = 8;
        EXPECT_EQ(QvSymmCtxCrypt(one.ctx, 0, out.data(), &len, cipher.data(), 8), QV_ERR_INVALID_LENGTH) << lastBlock;
    }
}

TEST(SymmCtx, CreationAndArgumentRules) {
    const Bytes key(32, 1), iv(16, 0);
    BlkSymmCtxTag* ctx = nullptr;
    EXPECT_EQ(QvSymmCtxNew(0, QV_SYMM_RC4, 1, key.data(), 16, nullptr, 0, 0, 0, &ctx), QV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(QvSymmCtxNew(0, 3, 8, key.data(), 8, nullptr, 0, 0, 0, &ctx), QV_ERR_INVALID_PARAM);
    // Three-key 3DES takes 24 key bytes, not 16. The next call fails because the stated block of 8
    // does not match the 16 of AES.
    EXPECT_EQ(QvSymmCtxNew(0, QV_SYMM_3DES_3KEY, 8, key.data(), 16, nullptr, 0, 0, 0, &ctx), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSymmCtxNew(0, QV_SYMM_AES128, 8, key.data(), 16, nullptr, 0, 0, 0, &ctx), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSymmCtxNew(0, QV_SYMM_AES128, 16, key.data(), 16, iv.data(), 65, 1, 0, &ctx), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSymmCtxNew(0, QV_SYMM_AES128, 16, key.data(), 16, nullptr, 0, 2, 0, &ctx), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSymmCtxNew(0, QV_SYMM_AES128, 16, nullptr, 16, nullptr, 0, 0, 0, &ctx), QV_ERR_INVALID_PARAM);
    // No failed creation may leave a pointer behind.
    EXPECT_EQ(ctx, nullptr);
    ASSERT_EQ(QvSymmCtxNew(0, QV_SYMM_AES128, 16, key.data(), 16, nullptr, 0, 0, 0, &ctx), QV_OK);
    u8 buf[32] = {0};
    u32 len = 32;
    EXPECT_EQ(QvSymmCtxUpdate(ctx, 1, buf, &len, buf, 0), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSymmCtxUpdate(ctx, 1, buf, nullptr, buf, 5), QV_ERR_INVALID_PARAM);
    // 20 input bytes complete one block, so 16 bytes of room are needed and 15 fall short.
    len = 15;
    EXPECT_EQ(QvSymmCtxUpdate(ctx, 1, buf, &len, buf, 20), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16u);
    len = 32;
    // No output shows that the refused 20 bytes were not kept: together with these 5 they would
    // have completed a block.
    EXPECT_EQ(QvSymmCtxUpdate(ctx, 1, buf, &len, buf, 5), QV_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(QvSymmCtxFinal(ctx, 1, buf, &len), QV_ERR_INVALID_LENGTH);  // 5 bytes pending, no padding
    u32 need = 0;
    EXPECT_EQ(QvSymmCtxEncryptLen(ctx, &need, 0, 1), QV_ERR_INVALID_LENGTH);
    EXPECT_EQ(QvSymmCtxEncryptLen(ctx, nullptr, 0, 1), QV_ERR_INVALID_PARAM);
    len = 32;
    // Without padding, 17 bytes are not a whole number of 16-byte blocks.
    EXPECT_EQ(QvSymmCtxCrypt(ctx, 1, buf, &len, buf, 17), QV_ERR_INVALID_LENGTH);
    EXPECT_EQ(QvSymmCtxFree(ctx), QV_OK);
    EXPECT_EQ(QvSymmCtxFree(nullptr), QV_OK);

    u8 out[16];
    u32 olen = 4;
    // 5 bytes pad to 8, more than the 4 on offer. A full 8 bytes pad to 16, here as a size query.
    EXPECT_EQ(QvSymmCtxPad(8, buf, 5, out, &olen), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(olen, 8u);
    EXPECT_EQ(QvSymmCtxPad(8, buf, 8, nullptr, &olen), QV_OK);
    EXPECT_EQ(olen, 16u);
}
