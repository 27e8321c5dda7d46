// LZ4 compression wrapper: round trips, exchange with an independent LZ4
// implementation (python3-lz4) in both directions, the size query and the
// guards on contexts and buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvCompress.h"
#include "peer_process.h"

namespace {

// Checks the LZ4 wrapper from both ends: data must survive its own round trip and also pass to and
// from a separate implementation, so an error made alike in both directions cannot hide. The
// fixture creates one context per test and frees it afterwards; compression and its size query
// need that context, decompression does not. The length argument works both ways, carrying the
// room in the destination in and the bytes produced out, which is why the tests set it again
// before they reuse it. The later cases cover refusals: short, null or overlapping buffers, an
// altered context and damaged input.
class Lz4 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QvLz4New(&ctx_), QV_OK); }
    void TearDown() override { EXPECT_EQ(QvLz4Free(&ctx_), QV_OK); }

    // Two calls: with a null destination the first only reports the room needed, the second
    // compresses into a buffer of that size and sets len to the bytes really written. The result
    // is cut to len, since spare bytes at the end would not be part of the block.
    std::vector<u8> Compress(const std::vector<u8>& in, int accel = 1)
    {
        u32 len = 0;
        EXPECT_EQ(QvLz4Compress(ctx_, accel, in.data(), static_cast<u32>(in.size()), nullptr, &len), QV_OK);
        std::vector<u8> out(len);
        EXPECT_EQ(QvLz4Compress(ctx_, accel, in.data(), static_cast<u32>(in.size()), out.data(), &len), QV_OK);
        out.resize(len);
        return out;
    }

    BlkLz4CtxTag* ctx_ = nullptr;
};

// Inputs that exercise literals only, long matches and a mix.
std::vector<std::vector<u8>> Samples()
{
    std::vector<std::vector<u8>> s;
    s.push_back({0x42});
    // 70000 random bytes offer next to no matches and reach past LZ4's 64 KB match window.
    std::vector<u8> rnd(70000);
    QvGetRand(rnd.data(), static_cast<u32>(rnd.size()));
    s.push_back(rnd);
    s.push_back(std::vector<u8>(100000, 0xAB));
    std::string text;
    // i % 37 repeats the wording every 37 tokens, which gives matches at a distance with differing
    // numbers in between.
    for (int i = 0; i < 2000; ++i) text += "token " + std::to_string(i % 37) + " slot; ";
    s.emplace_back(text.begin(), text.end());
    return s;
}

// Decompresses (mode d, with the expected size) or compresses (mode c) one
// raw LZ4 block read from stdin.
const char kPyLz4[] = R"(
import sys, lz4.block
data = sys.stdin.buffer.read()
if sys.argv[1] == 'd':
    out = lz4.block.decompress(data, uncompressed_size=int(sys.argv[2]))
else:
    out = lz4.block.compress(data, store_size=False)
sys.stdout.buffer.write(out)
)";

}  // namespace

TEST_F(Lz4, RoundTripsAtSeveralAccelerations)
{
    for (const auto& in : Samples())
        for (int accel : {1, 8, 65537}) {
            SCOPED_TRACE(in.size());
            const std::vector<u8> packed = Compress(in, accel);
            std::vector<u8> back(in.size());
            // The exact original size is offered as room, so a decoder that needed slack at the
            // end would fail here.
            u32 len = static_cast<u32>(back.size());
            ASSERT_EQ(QvLz4Decompress(packed.data(), static_cast<u32>(packed.size()), back.data(), &len), QV_OK);
            EXPECT_EQ(len, in.size());
            EXPECT_EQ(back, in);
        }
}

TEST_F(Lz4, ExchangesBlocksWithPythonLz4)
{
    for (const auto& in : Samples()) {
        SCOPED_TRACE(in.size());
        const std::vector<u8> ours = Compress(in);
        std::string plain;
        // A raw block does not record its unpacked size, so the script gets it as an argument.
        ASSERT_EQ(peer::Python(kPyLz4, std::string(ours.begin(), ours.end()), &plain,
                               {"d", std::to_string(in.size())}),
                  0)
            << "python3-lz4 must be installed";
        EXPECT_EQ(std::vector<u8>(plain.begin(), plain.end()), in) << "theirs decompressing ours";

        std::string theirs;
        // Mode c compresses with store_size=False; otherwise python3-lz4 would put a size header
        // before the block and the wrapper would read it as data.
        ASSERT_EQ(peer::Python(kPyLz4, std::string(in.begin(), in.end()), &theirs, {"c"}), 0);
        std::vector<u8> back(in.size());
        u32 len = static_cast<u32>(back.size());
        ASSERT_EQ(QvLz4Decompress(theirs.data(), static_cast<u32>(theirs.size()), back.data(), &len), QV_OK);
        EXPECT_EQ(len, in.size());
        EXPECT_EQ(back, in) << "ours decompressing theirs";
    }
}

TEST_F(Lz4, SizeQueryAndShortDestination)
{
    std::vector<u8> src(1000, 7);
    u32 len = 0;
    ASSERT_EQ(QvLz4Compress(ctx_, 1, src.data(), 1000, nullptr, &len), QV_OK);
    // LZ4's worst case for n bytes is n + n / 255 + 16, here 1000 + 3 + 16 = 1019.
    EXPECT_EQ(len, 1019u);

    // One byte less than the worst case is refused up front, although 1000 equal bytes would pack
    // into far less. The needed size still comes back in len, and the 0xEE fill shows that the
    // buffer was not touched.
    std::vector<u8> dst(1018, 0xEE);
    len = 1018;
    EXPECT_EQ(QvLz4Compress(ctx_, 1, src.data(), 1000, dst.data(), &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 1019u);
    EXPECT_EQ(QvMemCmpValue(dst.data(), 0xEE, 1018), 0u) << "nothing compressed into a short buffer";
}

TEST_F(Lz4, CompressRefusesBadArguments)
{
    std::vector<u8> src(64, 1), dst(256);
    u32 len = 256;
    EXPECT_EQ(QvLz4Compress(nullptr, 1, src.data(), 64, dst.data(), &len), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvLz4Compress(ctx_, 1, nullptr, 64, dst.data(), &len), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvLz4Compress(ctx_, 1, src.data(), 0, dst.data(), &len), QV_ERR_INVALID_PARAM);
    // The limit also holds for a size query. src has only 64 bytes, so the length must be refused
    // before the source is read.
    EXPECT_EQ(QvLz4Compress(ctx_, 1, src.data(), QV_LZ4_MAX_INPUT + 1, nullptr, &len), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvLz4Compress(ctx_, 1, src.data(), 64, dst.data(), nullptr), QV_ERR_INVALID_PARAM);
    // Source and destination sharing bytes.
    EXPECT_EQ(QvLz4Compress(ctx_, 1, dst.data(), 64, dst.data(), &len), QV_ERR_INVALID_PARAM);
    // A partial overlap: the source covers bytes 8 to 71 of the 256-byte destination.
    EXPECT_EQ(QvLz4Compress(ctx_, 1, dst.data() + 8, 64, dst.data(), &len), QV_ERR_INVALID_PARAM);
}

TEST_F(Lz4, OverwrittenMagicIsRefused)
{
    std::vector<u8> src(64, 1), dst(256);
    u32 len = 256;
    // The value is kept because TearDown expects QvLz4Free to succeed, which it does not with a
    // changed magic.
    const u32 saved = ctx_->magic;
    ctx_->magic = 0x12345678;
    EXPECT_EQ(QvLz4Compress(ctx_, 1, src.data(), 64, dst.data(), &len), QV_ERR_INVALID_PARAM);
    BlkLz4CtxTag* alias = ctx_;
    EXPECT_EQ(QvLz4Free(&alias), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(alias, ctx_) << "nothing freed";
    ctx_->magic = saved;  // TearDown frees it

    // Compares the bytes as they lie in memory, so the byte order is pinned along with the value.
    const u8 bytes[4] = {0x00, 0x4C, 0x5A, 0x34};
    EXPECT_EQ(memcmp(&ctx_->magic, bytes, 4), 0);
    BlkLz4CtxTag* none = nullptr;
    EXPECT_EQ(QvLz4Free(&none), QV_OK);
    EXPECT_EQ(QvLz4Free(nullptr), QV_OK);
    EXPECT_EQ(QvLz4New(nullptr), QV_ERR_INVALID_PARAM);
}

TEST_F(Lz4, DecompressRefusesBadBuffersAndData)
{
    std::vector<u8> in(4000);
    // Runs of seven equal bytes, with the value wrapping to 0 after 256 * 7 = 1792 bytes.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<u8>(i / 7);
    std::vector<u8> packed = Compress(in);
    const u32 plen = static_cast<u32>(packed.size());

    std::vector<u8> out(in.size());
    u32 len = static_cast<u32>(out.size());
    EXPECT_EQ(QvLz4Decompress(packed.data(), plen, nullptr, &len), QV_ERR_INVALID_PARAM) << "null destination";
    EXPECT_EQ(QvLz4Decompress(nullptr, plen, out.data(), &len), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvLz4Decompress(packed.data(), 0, out.data(), &len), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvLz4Decompress(packed.data(), plen, out.data(), nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvLz4Decompress(packed.data(), plen, packed.data(), &len), QV_ERR_INVALID_PARAM);

    // A destination one byte short, exactly right, and truncated input.
    std::vector<u8> small(in.size() - 1);
    len = static_cast<u32>(small.size());
    // The result is QV_ERR_INVALID_DATA, not QV_ERR_BUFFER_TOO_SMALL as in compression: a raw
    // block that does not fit the room given is treated as bad data.
    EXPECT_EQ(QvLz4Decompress(packed.data(), plen, small.data(), &len), QV_ERR_INVALID_DATA);
    len = static_cast<u32>(out.size());
    EXPECT_EQ(QvLz4Decompress(packed.data(), plen, out.data(), &len), QV_OK);
    EXPECT_EQ(out, in);
    len = static_cast<u32>(out.size());
    EXPECT_EQ(QvLz4Decompress(packed.data(), plen - 3, out.data(), &len), QV_ERR_INVALID_DATA);

    // Garbage never reads or writes out of bounds (ASan watches).
    for (int round = 0; round < 200; ++round) {
        std::vector<u8> junk(1 + round % 97);
        QvGetRand(junk.data(), static_cast<u32>(junk.size()));
        // Sizes run from 0 to 49, so some rounds offer no room at all.
        std::vector<u8> sink(round % 50);
        u32 cap = static_cast<u32>(sink.size());
        u8 dummy;
        // An empty vector may return a null pointer, which would be refused before any decoding;
        // dummy gives a valid address with capacity 0. The result is ignored because random bytes
        // may happen to form a valid block.
        QvLz4Decompress(junk.data(), static_cast<u32>(junk.size()), sink.empty() ? &dummy : sink.data(), &cap);
    }
}
