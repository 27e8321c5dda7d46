// Hash engines and the hash API: standard known answers, cross-checks with
// OpenSSL in process and on the command line, and mid-state export/import.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <random>
#include <string>

#include "HexBytes.h"
#include "QvHash.h"
#include "QvSha3.h"
#include "QvSm3.h"

using namespace qvtest;

namespace {

// One-shot digest, trimmed to the length that QvHashData returns. A refusal is reported as length
// 0, so the result is then empty and cannot equal an expected digest.
Bytes Digest(u32 alg, const Bytes& msg) {
    Bytes out(QV_HASH_MAX_DIGEST);
    const u32 n = QvHashData(alg, msg.data(), static_cast<u32>(msg.size()), out.data());
    out.resize(n);
    return out;
}

// Feeds msg to a fresh handle in the given piece sizes (cycled) and finishes it.
Bytes DigestInPieces(u32 alg, const Bytes& msg, const std::vector<size_t>& pieces) {
    QvHashHandle h = nullptr;
    EXPECT_EQ(QvHashInit(&h, nullptr, alg), QV_OK);
    size_t off = 0, k = 0;
    // An empty message skips the loop, so Final runs on a handle that was never updated and must
    // give the digest of nothing.
    while (off < msg.size()) {
        // Takes the next size from the cycle, cut to what is left. With pieces {3, 61, 1, 200} and
        // 100 bytes the updates get 3, 61, 1 and 35. A size of 0 on its own would loop forever.
        const size_t n = std::min(pieces[k++ % pieces.size()], msg.size() - off);
        EXPECT_EQ(QvHashUpdate(h, msg.data() + off, static_cast<u32>(n)), QV_OK);
        off += n;
    }
    u32 digestLen = 0;
    // The buffer is sized from the handle's own report, since Final has no length argument to
    // limit what it writes.
    EXPECT_EQ(QvHashGetInfo(h, nullptr, nullptr, &digestLen), QV_OK);
    Bytes out(digestLen);
    EXPECT_EQ(QvHashFinal(h, out.data()), QV_OK);
    EXPECT_EQ(QvHashRelease(h), QV_OK);
    return out;
}

// Gives the name under which OpenSSL knows the algorithm. The Keccak ids with the original padding
// fall through to nullptr, and the cross-check loops use that to skip them.
const char* EvpName(u32 alg) {
    switch (alg) {
    case QV_HASH_MD5: return "MD5";
    case QV_HASH_SHA1: return "SHA1";
    case QV_HASH_SHA256: return "SHA256";
    case QV_HASH_SHA384: return "SHA384";
    case QV_HASH_SHA512: return "SHA512";
    case QV_HASH_SM3: return "SM3";
    case QV_HASH_RIPEMD160: return "RIPEMD160";
    case QV_HASH_SHA3_224: return "SHA3-224";
    case QV_HASH_SHA3_256: return "SHA3-256";
    case QV_HASH_SHA3_384: return "SHA3-384";
    case QV_HASH_SHA3_512: return "SHA3-512";
    default: return nullptr;
    }
}

// OpenSSL's digest of msg, or empty when this OpenSSL lacks the algorithm.
Bytes EvpDigest(u32 alg, const Bytes& msg) {
    // The fetch returns null when no loaded provider has the algorithm, which callers see as an
    // empty digest. A fetched EVP_MD is a reference that must be freed. Callers rule out a null
    // name before coming here.
    EVP_MD* md = EVP_MD_fetch(nullptr, EvpName(alg), nullptr);
    if (md == nullptr) return {};
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(msg.data(), msg.size(), out.data(), &n, md, nullptr);
    EVP_MD_free(md);
    out.resize(n);
    return out;
}

// The algorithms that can process data. QV_HASH_MD5_SHA1 and QV_HASH_RAW are left out because
// their handles refuse Update and Final, so loops over this list would fail on them.
const u32 kEngineIds[] = {QV_HASH_MD5,       QV_HASH_SHA1,       QV_HASH_SHA256,     QV_HASH_SHA384,
                          QV_HASH_SHA512,    QV_HASH_SM3,        QV_HASH_RIPEMD160,  QV_HASH_SHA3_224,
                          QV_HASH_SHA3_256,  QV_HASH_SHA3_384,   QV_HASH_SHA3_512,   QV_HASH_KECCAK_224,
                          QV_HASH_KECCAK_256, QV_HASH_KECCAK_384, QV_HASH_KECCAK_512};

// The digest is written in lower-case hex, as it is compared directly with the text from ToHex.
struct KnownAnswer {
    u32 alg;
    std::string message;
    const char* digest;
};

// These strings must stay above kKnownAnswers. The table copies them while it is initialised, and
// dynamic initialisation within one source file runs in order of definition.
const std::string kAbc = "abc";
// 56 bytes. With the 0x80 byte and the 8-byte length this needs 65 bytes, one more than a 64-byte
// block, so padding spills into a second block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The same case for 128-byte blocks: 112 + 1 + 16 = 129 bytes.
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// The SHA-3 and Keccak rows share messages and differ in the padding byte, so an engine that uses
// the wrong one for its id fails here.
const KnownAnswer kKnownAnswers[] = {
    // RFC 1321
    {QV_HASH_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {QV_HASH_MD5, kAbc, "900150983cd24fb0d6963f7d28e17f72"},
    {QV_HASH_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {QV_HASH_MD5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    // RFC 3174 / FIPS 180-4
    {QV_HASH_SHA1, kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {QV_HASH_SHA1, k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {QV_HASH_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {QV_HASH_SHA256, kAbc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {QV_HASH_SHA256, k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {QV_HASH_SHA384, kAbc,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {QV_HASH_SHA384, k896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {QV_HASH_SHA512, kAbc,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {QV_HASH_SHA512, k896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    // GB/T 32905 samples
    {QV_HASH_SM3, kAbc, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    {QV_HASH_SM3, "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
     "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    {QV_HASH_SM3, "", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
    {QV_HASH_RIPEMD160, "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
    {QV_HASH_RIPEMD160, kAbc, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    // FIPS 202
    {QV_HASH_SHA3_224, "", "6b4e03423667dbb73b6e15454f0eb1abd4597f9a1b078e3f5b5a6bc7"},
    {QV_HASH_SHA3_224, kAbc, "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
    {QV_HASH_SHA3_256, "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
    {QV_HASH_SHA3_256, kAbc, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
    {QV_HASH_SHA3_384, kAbc,
     "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf228376d25"},
    {QV_HASH_SHA3_512, kAbc,
     "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
    // Keccak reference (pad 0x01)
    {QV_HASH_KECCAK_224, "", "f71837502ba8e10837bdd8d365adb85591895602fc552b48b7390abd"},
    {QV_HASH_KECCAK_224, kAbc, "c30411768506ebe1c2871b1ee2e87d38df342317300a9b97a95ec6a8"},
    {QV_HASH_KECCAK_256, "", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
    {QV_HASH_KECCAK_256, kAbc, "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
    {QV_HASH_KECCAK_384, "",
     "2c23146a63a29acf99e73b88f8c24eaa7dc60aa771780ccc006afbfa8fe2479b2dd2b21362337441ac12b515911957ff"},
    {QV_HASH_KECCAK_384, kAbc,
     "f7df1165f033337be098e7d288ad6a2f74409d7a60b49c36642218de161b1f99f8c681e4afaf31a34db29fb763e3c28e"},
    {QV_HASH_KECCAK_512, "",
     "0eab42de4c3ceb9235fc91acffe746b29c29a8c366b7c60e4e67c466f36a4304c00fa9caf9d87976ba469bcbe06713b435f091ef2769fb160cdab33d3670680e"},
    {QV_HASH_KECCAK_512, kAbc,
     "18587dc2ea106b9a1563e32b3312421ca164c7f1f07bc922a9c83d77cea3a1e5d0c69910739025372dc14ac9642629379540c17e2a65b19d77aa511a9d00bb96"},
};

}  // namespace

// Runs each vector in one call and again byte by byte. The second way sends the whole message
// through the handle's pending buffer, so blocks are completed there rather than read straight
// from the input.
TEST(HashKnownAnswers, OneShotAndByteAtATime) {
    for (const KnownAnswer& ka : kKnownAnswers) {
        const Bytes msg = Ascii(ka.message);
        SCOPED_TRACE(std::to_string(ka.alg) + " '" + ka.message + "'");
        EXPECT_EQ(ToHex(Digest(ka.alg, msg)), ka.digest);
        EXPECT_EQ(ToHex(DigestInPieces(ka.alg, msg, {1})), ka.digest);
    }
}

// Feeds one million bytes as 1000 updates of 1000. As 1000 is not a multiple of the 64-byte or
// 136-byte block, the updates begin at changing offsets within a block.
TEST(HashKnownAnswers, MillionA) {
    const Bytes chunk(1000, 'a');
    const struct {
        u32 alg;
        const char* digest;
    } cases[] = {
        {QV_HASH_SHA1, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {QV_HASH_SHA3_256, "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
        {QV_HASH_SM3, "c8aaf89429554029e231941a2acc0ad61ff2a5acd8fadd25847a3a732b3b02c3"},
    };
    for (const auto& c : cases) {
        QvHashHandle h = nullptr;
        ASSERT_EQ(QvHashInit(&h, nullptr, c.alg), QV_OK);
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(QvHashUpdate(h, chunk.data(), 1000), QV_OK);
        // 32 bytes hold the longest of the three digests. The resize below then trims to half the
        // length of the hex text, for example 40 / 2 = 20 for SHA-1.
        Bytes out(32);
        ASSERT_EQ(QvHashFinal(h, out.data()), QV_OK);
        QvHashRelease(h);
        out.resize(strlen(c.digest) / 2);
        EXPECT_EQ(ToHex(out), c.digest) << c.alg;
    }
}

// The rates are 200 - 2 * 32 = 136 and 200 - 2 * 64 = 72 bytes. One byte below the rate, the first
// and last padding bits share a single byte; at exactly the rate, a further block of padding alone
// is needed; one above leaves one message byte in the second block.
TEST(HashKnownAnswers, KeccakAtRateBoundaries) {
    const struct {
        u32 alg;
        size_t len;
        const char* digest;
    } cases[] = {
        {QV_HASH_KECCAK_256, 135, "cbdfd9dee5faad3818d6b06f95a219fd290b0e1706f6a82e5a595b9ce9faca62"},
        {QV_HASH_KECCAK_256, 136, "7ce759f1ab7f9ce437719970c26b0a66ff11fe3e38e17df89cf5d29c7d7f807e"},
        {QV_HASH_KECCAK_256, 137, "ac73d4fae68b8453f764007c1a20ce95994187861f0c3227a3a8e99a73a3b1db"},
        {QV_HASH_KECCAK_512, 71,
         "fe0953f9afdffed7ff9764c2590ff0e6af1b0689e42ddca68d6ef003ddce2671b806e0d2e6d57117bb75ad6166e2e990ca662b6a7f8945584f5308459eabae15"},
        {QV_HASH_KECCAK_512, 72,
         "76fa23369085405345fe6a2831f334113bee6b111056e21072082af56e7c1ab4458858dbdb5f88e0d86d38ca654310c9a30712319c1f4f9783fe9f3ac0469527"},
        {QV_HASH_KECCAK_512, 73,
         "e417b9573c871d948d48f62f6b16ea6cd1f1557a462ff5c1ae276d14d2fb43cd7084631656bf60f4ceb881133113d304335bd93487e8ec3e845ebc3c1877ca12"},
    };
    for (const auto& c : cases) EXPECT_EQ(ToHex(Digest(c.alg, Pattern(c.len))), c.digest) << c.len;
}

// Lengths around every block and padding boundary, fed in uneven pieces,
// against OpenSSL's own implementation in this process.
TEST(HashCrossCheck, BoundaryLengthsAgainstOpenssl) {
    // The fixed seed gives the same numbers on each run, so a failing length can be reproduced.
    std::mt19937 rng(7);
    for (u32 alg : kEngineIds) {
        if (EvpName(alg) == nullptr) continue;
        u32 block = 0;
        ASSERT_EQ(QvHashGetParam(alg, &block, nullptr, nullptr), QV_OK);
        const size_t b = block;
        // b - 9 is the longest message whose padding fits into one 64-byte block (55 + 1 + 8 =
        // 64), and b - 8 the first that needs another. b - 17 is the same limit for 128-byte
        // blocks with a 16-byte length (111 + 1 + 16 = 128).
        for (size_t len : {size_t(0), size_t(1), b - 17, b - 9, b - 8, b - 1, b, b + 1, 2 * b - 1, 2 * b, 3 * b + 17,
                           size_t(1000)}) {
            const Bytes msg = Random(rng, len);
            const Bytes expect = EvpDigest(alg, msg);
            // The other lengths would fail to fetch as well, so the loop moves on to the next
            // algorithm.
            if (expect.empty()) break;  // not in this OpenSSL's default provider
            SCOPED_TRACE(std::string(EvpName(alg)) + " len " + std::to_string(len));
            EXPECT_EQ(Digest(alg, msg), expect);
            // 3 + 61 fills a 64-byte block exactly, the single byte then leaves one pending, and
            // 200 has to top that up before whole blocks can be taken from the input.
            EXPECT_EQ(DigestInPieces(alg, msg, {3, 61, 1, 200}), expect);
        }
    }
}

TEST(HashCrossCheck, OpensslCommandLine) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::mt19937 rng(11);
    // The odd length is no multiple of the block sizes, which are even, so the last block is a
    // partial one for each algorithm.
    const Bytes msg = Random(rng, 100003);
    WriteFile(dir.File("msg"), msg);
    const struct {
        u32 alg;
        const char* option;
    } cases[] = {{QV_HASH_MD5, "-md5"},        {QV_HASH_SHA1, "-sha1"},         {QV_HASH_SHA256, "-sha256"},
                 {QV_HASH_SHA512, "-sha512"},  {QV_HASH_SM3, "-sm3"},           {QV_HASH_SHA3_256, "-sha3-256"},
                 {QV_HASH_SHA3_512, "-sha3-512"}};
    for (const auto& c : cases) {
        // The option doubles as a unique file name, such as d-sha256.
        const std::string out = dir.File(std::string("d") + c.option);
        // With -binary OpenSSL writes the raw digest, which can be compared without parsing text.
        ASSERT_TRUE(RunOpenssl(std::string("dgst ") + c.option + " -binary -out '" + out + "' '" + dir.File("msg") + "'"))
            << c.option;
        EXPECT_EQ(Digest(c.alg, msg), ReadFile(out)) << c.option;
    }
}

TEST(HashApi, ArgumentsAndIdsWithoutEngine) {
    u8 out[64];
    const u8 data[3] = {'a', 'b', 'c'};
    // QvHashData has no error code: a refusal shows as a returned length of 0. A null message is
    // refused with length 3 but accepted with length 0.
    EXPECT_EQ(QvHashData(QV_HASH_SHA256, data, 3, nullptr), 0u);
    EXPECT_EQ(QvHashData(QV_HASH_SHA256, nullptr, 3, out), 0u);
    EXPECT_EQ(QvHashData(QV_HASH_SHA256, nullptr, 0, out), 32u);  // the empty message
    EXPECT_EQ(QvHashData(QV_HASH_MD5_SHA1, data, 3, out), 0u);
    EXPECT_EQ(QvHashData(QV_HASH_RAW, data, 3, out), 0u);
    EXPECT_EQ(QvHashData(0x80000011, data, 3, out), 0u);

    QvHashHandle h = nullptr;
    // A refused Init must leave the handle null, so a caller can test it afterwards.
    EXPECT_EQ(QvHashInit(nullptr, nullptr, QV_HASH_SM3), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvHashInit(&h, nullptr, 0x12345), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(h, nullptr);
    // With an initial value this id is refused, while the same id without one gets a handle just
    // below.
    EXPECT_EQ(QvHashInit(&h, out, QV_HASH_MD5_SHA1), QV_ERR_INVALID_PARAM);

    // This handle only describes sizes: 36 = 16 bytes of MD5 + 20 of SHA-1. Querying it and
    // releasing it work, whereas hashing and both mid-state calls are refused.
    ASSERT_EQ(QvHashInit(&h, nullptr, QV_HASH_MD5_SHA1), QV_OK);
    u32 block = 0, mid = 0, digest = 0, alg = 0;
    EXPECT_EQ(QvHashGetInfo(h, &block, &mid, &digest), QV_OK);
    EXPECT_EQ(block, 64u);
    EXPECT_EQ(mid, 36u);
    EXPECT_EQ(digest, 36u);
    EXPECT_EQ(QvHashGetAlgId(h, &alg), QV_OK);
    EXPECT_EQ(alg, u32(QV_HASH_MD5_SHA1));
    EXPECT_EQ(QvHashUpdate(h, data, 3), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvHashFinal(h, out), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvHashGetMidValue(h, out, &mid), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvHashSetMidValue(h, out, 0), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvHashRelease(h), QV_OK);

    ASSERT_EQ(QvHashInit(&h, nullptr, QV_HASH_SM3), QV_OK);
    // A null pointer with a nonzero length is an error, but a length of 0 is a valid update that
    // adds nothing.
    EXPECT_EQ(QvHashUpdate(h, nullptr, 3), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvHashUpdate(h, data, 0), QV_OK);
    EXPECT_EQ(QvHashUpdate(nullptr, data, 3), QV_ERR_INVALID_PARAM);
    // Refused calls do not use up the handle. It still answers queries and is released normally at
    // the end.
    EXPECT_EQ(QvHashFinal(h, nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvHashGetAlgId(h, nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvHashGetInfo(nullptr, &block, nullptr, nullptr), QV_ERR_INVALID_PARAM);
    // The three outputs are optional one by one, so asking for none of them succeeds too.
    EXPECT_EQ(QvHashGetInfo(h, nullptr, nullptr, nullptr), QV_OK);
    EXPECT_EQ(QvHashRelease(h), QV_OK);
    // Releasing a null hash handle is an error. QvHmacRelease differs: it accepts null.
    EXPECT_EQ(QvHashRelease(nullptr), QV_ERR_INVALID_PARAM);
}

TEST(HashApi, GetParamReportsTheTable) {
    // mid is the size of the chaining state and not of the digest. SHA-384 keeps the 64-byte
    // SHA-512 state for a 48-byte digest, and the sponge engines keep 200 bytes. Their block is
    // 200 - 2 * digest, for example 200 - 2 * 28 = 144.
    const struct {
        u32 alg, block, mid, digest;
    } rows[] = {{QV_HASH_MD5, 64, 16, 16},         {QV_HASH_SHA1, 64, 20, 20},       {QV_HASH_SHA256, 64, 32, 32},
                {QV_HASH_SHA384, 128, 64, 48},     {QV_HASH_SHA512, 128, 64, 64},    {QV_HASH_SM3, 64, 32, 32},
                {QV_HASH_MD5_SHA1, 64, 36, 36},    {QV_HASH_RIPEMD160, 64, 20, 20},  {QV_HASH_SHA3_224, 144, 200, 28},
                {QV_HASH_SHA3_256, 136, 200, 32},  {QV_HASH_SHA3_384, 104, 200, 48}, {QV_HASH_SHA3_512, 72, 200, 64},
                {QV_HASH_KECCAK_224, 144, 200, 28}, {QV_HASH_KECCAK_256, 136, 200, 32},
                {QV_HASH_KECCAK_384, 104, 200, 48}, {QV_HASH_KECCAK_512, 72, 200, 64}, {QV_HASH_RAW, 64, 0, 0}};
    for (const auto& r : rows) {
        // Starting from 1 makes an output that was not written differ from the table, including
        // the zeros expected for QV_HASH_RAW.
        u32 block = 1, mid = 1, digest = 1;
        ASSERT_EQ(QvHashGetParam(r.alg, &block, &mid, &digest), QV_OK) << r.alg;
        EXPECT_EQ(block, r.block) << r.alg;
        EXPECT_EQ(mid, r.mid) << r.alg;
        EXPECT_EQ(digest, r.digest) << r.alg;
    }
    EXPECT_EQ(QvHashGetParam(0x80000000, nullptr, nullptr, nullptr), QV_ERR_INVALID_PARAM);
}

// A raw handle does not hash; it stores a digest computed elsewhere. For it, the last argument of
// QvHashSetMidValue is the length of that digest, not a count of bytes already hashed.
TEST(HashApi, RawHandleCarriesACallerDigest) {
    QvHashHandle h = nullptr;
    ASSERT_EQ(QvHashInit(&h, nullptr, QV_HASH_RAW), QV_OK);
    Bytes big(509, 0x5A);
    // One byte above the limit of 508. The refusal leaves the handle usable for the load that
    // follows.
    EXPECT_EQ(QvHashSetMidValue(h, big.data(), 509), QV_ERR_INVALID_LENGTH);
    const Bytes digest = Pattern(32);
    ASSERT_EQ(QvHashSetMidValue(h, digest.data(), 32), QV_OK);
    u32 block = 0, mid = 0, dlen = 0;
    // After the load, mid and digest report the stored length of 32. QvHashGetParam, which sees
    // just the id, reports 0 for both.
    EXPECT_EQ(QvHashGetInfo(h, &block, &mid, &dlen), QV_OK);
    EXPECT_EQ(block, 64u);
    EXPECT_EQ(mid, 32u);
    EXPECT_EQ(dlen, 32u);
    Bytes out(64, 0);
    // For a raw handle the count argument is the room in the buffer on entry and the stored length
    // on return. With too little room the call fails but still reports the 32 bytes needed.
    u32 room = 16;
    EXPECT_EQ(QvHashGetMidValue(h, out.data(), &room), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(room, 32u);
    EXPECT_EQ(QvHashGetMidValue(h, out.data(), nullptr), QV_ERR_INVALID_PARAM);
    room = 64;
    EXPECT_EQ(QvHashGetMidValue(h, out.data(), &room), QV_OK);
    EXPECT_EQ(room, 32u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), digest);
    // Loading a digest does not turn the handle into a hashing one.
    EXPECT_EQ(QvHashUpdate(h, digest.data(), 32), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvHashFinal(h, out.data()), QV_ERR_INVALID_PARAM);
    // The largest digest it takes still fits.
    EXPECT_EQ(QvHashSetMidValue(h, big.data(), 508), QV_OK);
    QvHashRelease(h);
}

// ---- mid-state ---------------------------------------------------------------------------

namespace {

// Exports the chaining value and trims it to the size the handle reports. For hashing engines,
// count is purely an output holding the bytes covered by the value, so no room is passed in and
// the buffer has to hold the largest state. A raw handle reads count as room and does not fit this
// helper.
Bytes ExportMid(QvHashHandle h, u32* count) {
    Bytes out(QV_HASH_MAX_MID);
    u32 mid = 0;
    EXPECT_EQ(QvHashGetInfo(h, nullptr, &mid, nullptr), QV_OK);
    EXPECT_EQ(QvHashGetMidValue(h, out.data(), count), QV_OK);
    out.resize(mid);
    return out;
}

// Finishes msg[from..] on a fresh handle loaded with (mid, count).
Bytes FinishFrom(u32 alg, const Bytes& mid, u32 count, const Bytes& msg, size_t from) {
    QvHashHandle h = nullptr;
    EXPECT_EQ(QvHashInit(&h, nullptr, alg), QV_OK);
    // The padding encodes the total message length in most of these engines, so the handle must
    // know how many bytes the loaded value covers. To continue a real message, count and from have
    // to be equal.
    EXPECT_EQ(QvHashSetMidValue(h, mid.data(), count), QV_OK);
    // When nothing is left, Update is skipped and Final alone pads the loaded state.
    if (from < msg.size()) {
        EXPECT_EQ(QvHashUpdate(h, msg.data() + from, static_cast<u32>(msg.size() - from)), QV_OK);
    }
    Bytes out(QV_HASH_MAX_DIGEST);
    u32 digestLen = 0;
    QvHashGetInfo(h, nullptr, nullptr, &digestLen);
    EXPECT_EQ(QvHashFinal(h, out.data()), QV_OK);
    QvHashRelease(h);
    out.resize(digestLen);
    return out;
}

}  // namespace

// Checks the byte order of exported words as well as their values. MD5 and RIPEMD-160 words come
// out little-endian, so 0x67452301 reads 01234567, while SHA-1 writes the same word as 67452301.
TEST(HashMidState, FreshHandleExportsTheInitialValue) {
    const struct {
        u32 alg;
        const char* iv;
    } cases[] = {
        {QV_HASH_MD5, "0123456789abcdeffedcba9876543210"},
        {QV_HASH_SHA1, "67452301efcdab8998badcfe10325476c3d2e1f0"},
        {QV_HASH_SHA256, "6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19"},
        {QV_HASH_SHA384,
         "cbbb9d5dc1059ed8629a292a367cd5079159015a3070dd17152fecd8f70e593967332667ffc00b318eb44a8768581511db0c2e0d64f98fa747b5481dbefa4fa4"},
        {QV_HASH_SHA512,
         "6a09e667f3bcc908bb67ae8584caa73b3c6ef372fe94f82ba54ff53a5f1d36f1510e527fade682d19b05688c2b3e6c1f1f83d9abfb41bd6b5be0cd19137e2179"},
        {QV_HASH_SM3, "7380166f4914b2b9172442d7da8a0600a96f30bc163138aae38dee4db0fb0e4e"},
        {QV_HASH_RIPEMD160, "0123456789abcdeffedcba9876543210f0e1d2c3"},
        {QV_HASH_SHA3_256, nullptr},
    };
    for (const auto& c : cases) {
        QvHashHandle h = nullptr;
        ASSERT_EQ(QvHashInit(&h, nullptr, c.alg), QV_OK);
        // Starts at 99 so that the expected 0 proves the export wrote it.
        u32 count = 99;
        const Bytes mid = ExportMid(h, &count);
        EXPECT_EQ(count, 0u);
        // The sponge state starts as 200 zero bytes, which is 400 hex digits. A null iv in the
        // table selects this case.
        EXPECT_EQ(ToHex(mid), c.iv ? std::string(c.iv) : std::string(400, '0')) << c.alg;
        QvHashRelease(h);
    }
}

// The first block of the two-block examples (the 448-bit message of FIPS
// 180-4, the 512-bit message of GB/T 32905) gives the published intermediate
// chaining value; a second handle loaded with it finishes correctly.
TEST(HashMidState, PublishedIntermediateValues) {
    Bytes fipsBlock = Ascii(k448);
    // Pads by hand: 56 message bytes, 0x80 and seven zeros give 64. The length field belongs to
    // the second block, so these bytes are exactly the first block that the standard's example
    // processes.
    fipsBlock.push_back(0x80);
    fipsBlock.resize(64, 0);
    const Bytes sm3Block = Ascii("abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd");
    const struct {
        u32 alg;
        const Bytes* block;
        const char* h1;
    } cases[] = {
        {QV_HASH_SHA1, &fipsBlock, "f4286818c37b27ae0408f581846771484a566572"},
        {QV_HASH_SHA256, &fipsBlock, "85e655d6417a17953363376a624cde5c76e09589cac5f811cc4b32c1f20e533a"},
        {QV_HASH_SM3, &sm3Block, "5950de81468664eb42fd4c861e7ca00ac0a5910bae9a55ea1adb8d17763ca222"},
    };
    for (const auto& c : cases) {
        QvHashHandle h = nullptr;
        ASSERT_EQ(QvHashInit(&h, nullptr, c.alg), QV_OK);
        // Exactly one block goes in, so the state holds the published value with nothing pending.
        ASSERT_EQ(QvHashUpdate(h, c.block->data(), 64), QV_OK);
        u32 count = 0;
        const Bytes mid = ExportMid(h, &count);
        EXPECT_EQ(ToHex(mid), c.h1) << c.alg;
        EXPECT_EQ(count, 64u);
        QvHashRelease(h);

        // The block counts as plain message data here, including the padding bytes put in by hand.
        // Finishing from the exported value with the tail must equal hashing block and tail in one
        // call.
        Bytes msg = *c.block;
        const Bytes tail = Ascii("the rest of the message");
        msg.insert(msg.end(), tail.begin(), tail.end());
        EXPECT_EQ(FinishFrom(c.alg, mid, count, msg, 64), Digest(c.alg, msg)) << c.alg;
    }
    // The SM3 sample ends after its first block: finishing the loaded state
    // with no further bytes gives the published digest.
    const Bytes v1 = Hex("5950de81468664eb42fd4c861e7ca00ac0a5910bae9a55ea1adb8d17763ca222");
    // from equals the message size, so no bytes are fed. Final pads using the count of 64 alone; a
    // count of 0 would encode the wrong length and change the digest.
    EXPECT_EQ(ToHex(FinishFrom(QV_HASH_SM3, v1, 64, sm3Block, 64)),
              "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
}

// Exports after one, two and three whole blocks, then finishes the message twice: on the exporting
// handle and on a fresh one loaded with the exported state. Both must match the one-shot digest.
TEST(HashMidState, SplitAtBlockBoundaryEveryEngine) {
    std::mt19937 rng(3);
    for (u32 alg : kEngineIds) {
        u32 block = 0;
        ASSERT_EQ(QvHashGetParam(alg, &block, nullptr, nullptr), QV_OK);
        // 29 bytes remain after the third block, so even the last split leaves data to feed.
        const Bytes msg = Random(rng, 3 * block + 29);
        for (u32 blocks : {1u, 2u, 3u}) {
            QvHashHandle h = nullptr;
            ASSERT_EQ(QvHashInit(&h, nullptr, alg), QV_OK);
            ASSERT_EQ(QvHashUpdate(h, msg.data(), blocks * block), QV_OK);
            u32 count = 0;
            const Bytes mid = ExportMid(h, &count);
            EXPECT_EQ(count, blocks * block);
            // The exporting handle goes on as if nothing happened.
            ASSERT_EQ(QvHashUpdate(h, msg.data() + blocks * block, static_cast<u32>(msg.size() - blocks * block)), QV_OK);
            Bytes direct(QV_HASH_MAX_DIGEST);
            ASSERT_EQ(QvHashFinal(h, direct.data()), QV_OK);
            QvHashRelease(h);
            const Bytes expect = Digest(alg, msg);
            // Final filled just the front of the maximum-sized buffer, so it is cut to the digest
            // length before comparing.
            direct.resize(expect.size());
            EXPECT_EQ(direct, expect) << alg;
            EXPECT_EQ(FinishFrom(alg, mid, count, msg, blocks * block), expect) << alg << " after " << blocks;
        }
    }
}

// An export in the middle of a block keeps the pending bytes in the handle
// and reports a count that covers exactly the chaining value.
TEST(HashMidState, ExportWithPendingBytesLosesNothing) {
    std::mt19937 rng(5);
    for (u32 alg : kEngineIds) {
        u32 block = 0;
        ASSERT_EQ(QvHashGetParam(alg, &block, nullptr, nullptr), QV_OK);
        // One full block and six more bytes. For SHA-256 that is 70 bytes, of which 64 are in the
        // chaining value and 6 are pending.
        const Bytes msg = Random(rng, block + 6);
        QvHashHandle h = nullptr;
        ASSERT_EQ(QvHashInit(&h, nullptr, alg), QV_OK);
        ASSERT_EQ(QvHashUpdate(h, msg.data(), static_cast<u32>(msg.size())), QV_OK);
        u32 count = 0;
        const Bytes mid = ExportMid(h, &count);
        // The count leaves the pending six bytes out, because the exported value does not contain
        // them.
        EXPECT_EQ(count, block) << alg;
        Bytes out(QV_HASH_MAX_DIGEST);
        // Final on the same handle must still include the pending bytes, so exporting may neither
        // drop nor absorb them.
        ASSERT_EQ(QvHashFinal(h, out.data()), QV_OK);
        QvHashRelease(h);
        const Bytes expect = Digest(alg, msg);
        out.resize(expect.size());
        EXPECT_EQ(out, expect) << alg;
        // The fresh handle resumes at count, so the six bytes are fed to it again. Resuming at the
        // end of the message would lose them.
        EXPECT_EQ(FinishFrom(alg, mid, count, msg, count), expect) << alg;
    }
}

TEST(HashMidState, InitWithIvAndSha384Lengths) {
    // A handle created with H(1) as its initial value equals one loaded with count 0.
    const Bytes h1 = Hex("85e655d6417a17953363376a624cde5c76e09589cac5f811cc4b32c1f20e533a");
    const Bytes rest = Ascii("continued elsewhere");
    QvHashHandle a = nullptr;
    // The second argument replaces the standard initial value. It carries no byte count, so the
    // padding covers just the 19 bytes of rest and not the 64 behind h1. The result therefore
    // matches a load with count 0, not the digest of a longer message.
    ASSERT_EQ(QvHashInit(&a, h1.data(), QV_HASH_SHA256), QV_OK);
    ASSERT_EQ(QvHashUpdate(a, rest.data(), static_cast<u32>(rest.size())), QV_OK);
    Bytes out(32);
    ASSERT_EQ(QvHashFinal(a, out.data()), QV_OK);
    QvHashRelease(a);
    EXPECT_EQ(out, FinishFrom(QV_HASH_SHA256, h1, 0, rest, 0));

    std::mt19937 rng(9);
    const Bytes msg = Random(rng, 300);
    QvHashHandle h = nullptr;
    ASSERT_EQ(QvHashInit(&h, nullptr, QV_HASH_SHA384), QV_OK);
    ASSERT_EQ(QvHashUpdate(h, msg.data(), 128), QV_OK);
    u32 count = 0;
    const Bytes mid = ExportMid(h, &count);
    // The export has all 64 bytes of state although the digest has 48. The truncated form would
    // not be enough to continue from.
    EXPECT_EQ(mid.size(), 64u);
    QvHashRelease(h);
    const Bytes fin = FinishFrom(QV_HASH_SHA384, mid, count, msg, 128);
    EXPECT_EQ(fin.size(), 48u);
    EXPECT_EQ(fin, Digest(QV_HASH_SHA384, msg));
}

TEST(Sm3Engine, ExportWithoutCountReinitialisesAndFinalBoundaries) {
    SM3_CTX c;
    SM3_Init(&c);
    const Bytes msg = Pattern(100);
    SM3_Update(&c, msg.data(), msg.size());
    u8 mid[32];
    // With a null count the export also resets the context, discarding both the processed block
    // and the 36 bytes still pending from the 100.
    SM3_GetIv(&c, mid, nullptr);
    u8 a[32], b[32];
    SM3_Final(&c, a);  // a fresh context: the digest of nothing
    EXPECT_EQ(QvHashData(QV_HASH_SM3, nullptr, 0, b), 32u);
    EXPECT_EQ(0, memcmp(a, b, 32));
    // 55 pending bytes need no extra block at Final, 56 do.
    for (size_t len : {55, 56, 64 + 55, 64 + 56}) EXPECT_EQ(Digest(QV_HASH_SM3, Pattern(len)), EvpDigest(QV_HASH_SM3, Pattern(len)));
}

TEST(Sha3Engine, InitRefusesLengthsThatDoNotFit) {
    KECCAK1600_CTX c;
    // The fill pattern makes a write by a refused Init visible in pad.
    memset(&c, 0xAB, sizeof(c));
    // The second argument is the digest length in bytes, and the rate is 200 minus twice that. 101
    // would make it negative, 8 gives 184, and 30 gives 140, which is not divisible by the 8-byte
    // lane. The function returns 1 on success and 0 on refusal.
    EXPECT_EQ(SHA3_Init(&c, 101, SHA3_PAD), 0);
    EXPECT_EQ(c.pad, 0xAB);  // untouched
    EXPECT_EQ(SHA3_Init(&c, 8, SHA3_PAD), 0);   // rate above the pending buffer
    EXPECT_EQ(SHA3_Init(&c, 30, SHA3_PAD), 0);  // rate not a whole number of lanes
    EXPECT_EQ(SHA3_Init(&c, 32, SHA3_PAD), 1);
    // 200 - 2 * 32 = 136.
    EXPECT_EQ(c.rate, 136u);
    u64 count = 1;
    SHA3_Update(&c, "abc", 3);
    // The three bytes are below the rate of 136, so nothing has been absorbed and the count is 0.
    // The reset drops them as well, which is why Final gives the digest of the empty message.
    SHA3_GetIv(&c, nullptr, &count);  // count only, then a fresh SHA3-256
    EXPECT_EQ(count, 0u);
    u8 out[32];
    SHA3_Final(&c, out);
    EXPECT_EQ(ToHex(out, 32), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
}

// ---- HMAC ---------------------------------------------------------------------------------------

namespace {

// One published vector. The mac is lower-case hex, compared with ToHex output and also used as the
// trace text when a case fails.
struct HmacCase {
    u32 alg;
    Bytes key;
    Bytes data;
    const char* mac;
};

// Builds the published vectors, sharing the keys and messages that recur between algorithms. The
// keys of 80 and 131 bytes are longer than the 64-byte block and so exercise the rule that such a
// key is hashed first.
std::vector<HmacCase> HmacCases() {
    const Bytes jefe = Ascii("Jefe");
    const Bytes what = Ascii("what do ya want for nothing?");
    const Bytes hiThere = Ascii("Hi There");
    const Bytes dd(50, 0xDD), cd(50, 0xCD);
    Bytes key25;
    // The key is the bytes 0x01 to 0x19, 25 in number.
    for (int i = 1; i <= 25; ++i) key25.push_back(static_cast<u8>(i));
    const Bytes longKeyFirst = Ascii("Test Using Larger Than Block-Size Key - Hash Key First");
    const Bytes longBoth = Ascii("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
    const Bytes rfc4231Long = Ascii(
        "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
        "hashed before being used by the HMAC algorithm.");
    return {
        // RFC 2202
        {QV_HASH_MD5, Bytes(16, 0x0B), hiThere, "9294727a3638bb1c13f48ef8158bfc9d"},
        {QV_HASH_MD5, jefe, what, "750c783e6ab0b503eaa86e310a5db738"},
        {QV_HASH_MD5, Bytes(16, 0xAA), dd, "56be34521d144c88dbb8c733f0e8b3f6"},
        {QV_HASH_MD5, key25, cd, "697eaf0aca3a3aea3a75164746ffaa79"},
        {QV_HASH_MD5, Bytes(80, 0xAA), longKeyFirst, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {QV_HASH_MD5, Bytes(80, 0xAA), longBoth, "6f630fad67cda0ee1fb1f562db3aa53e"},
        {QV_HASH_SHA1, Bytes(20, 0x0B), hiThere, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {QV_HASH_SHA1, jefe, what, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {QV_HASH_SHA1, Bytes(20, 0xAA), dd, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {QV_HASH_SHA1, key25, cd, "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {QV_HASH_SHA1, Bytes(80, 0xAA), longKeyFirst, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {QV_HASH_SHA1, Bytes(80, 0xAA), longBoth, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        // RFC 4231
        {QV_HASH_SHA256, Bytes(20, 0x0B), hiThere, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {QV_HASH_SHA256, jefe, what, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {QV_HASH_SHA256, Bytes(20, 0xAA), dd, "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {QV_HASH_SHA256, key25, cd, "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {QV_HASH_SHA256, Bytes(131, 0xAA), longKeyFirst,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {QV_HASH_SHA256, Bytes(131, 0xAA), rfc4231Long,
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {QV_HASH_SHA384, Bytes(20, 0x0B), hiThere,
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {QV_HASH_SHA384, jefe, what,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {QV_HASH_SHA512, Bytes(20, 0x0B), hiThere,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {QV_HASH_SHA512, jefe, what,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    };
}

// Computes the MAC through the handle calls: Init takes the key, Update the first half of the
// data, and QvHmacOperation adds the second half and finishes in one step. The result must equal
// HmacOneCall for the same input.
Bytes HmacByHandle(u32 alg, const Bytes& key, const Bytes& data) {
    QvHmacHandle h = nullptr;
    // An empty key is passed as null with length 0, which Init has to accept.
    EXPECT_EQ(QvHmacInit(alg, nullptr, key.empty() ? nullptr : key.data(), static_cast<u32>(key.size()), &h), QV_OK);
    // For one byte of data half is 0, so Update gets nothing and Operation the whole message. For
    // data that is not empty, the second part has at least one byte.
    const size_t half = data.size() / 2;
    EXPECT_EQ(QvHmacUpdate(h, data.data(), static_cast<u32>(half)), QV_OK);
    Bytes out(QV_HASH_MAX_DIGEST);
    // Goes in as the room in out and comes back as the MAC length, which the resize uses.
    u32 len = static_cast<u32>(out.size());
    EXPECT_EQ(QvHmacOperation(h, data.data() + half, static_cast<u32>(data.size() - half), out.data(), &len), QV_OK);
    QvHmacRelease(h);
    out.resize(len);
    return out;
}

// The same MAC through the single call. It needs nonempty data, since QvHmac refuses a data length
// of 0.
Bytes HmacOneCall(u32 alg, const Bytes& key, const Bytes& data) {
    Bytes out(QV_HASH_MAX_DIGEST);
    u32 len = static_cast<u32>(out.size());
    EXPECT_EQ(QvHmac(alg, key.empty() ? nullptr : key.data(), static_cast<u32>(key.size()), data.data(),
                     static_cast<u32>(data.size()), out.data(), &len),
              QV_OK);
    out.resize(len);
    return out;
}

Bytes OpensslHmac(u32 alg, const Bytes& key, const Bytes& data) {
    EVP_MD* md = EVP_MD_fetch(nullptr, EvpName(alg), nullptr);
    if (md == nullptr) return {};
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    // Stands in for the data pointer of an empty key, so HMAC gets a non-null pointer with length
    // 0.
    static const u8 none = 0;
    HMAC(md, key.empty() ? &none : key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
    EVP_MD_free(md);
    out.resize(n);
    return out;
}

}  // namespace

TEST(Hmac, RfcTestCases) {
    // HmacCases returns a temporary vector. The range-for keeps it alive for the whole loop, so
    // the reference c stays valid.
    for (const HmacCase& c : HmacCases()) {
        SCOPED_TRACE(c.mac);
        EXPECT_EQ(ToHex(HmacOneCall(c.alg, c.key, c.data)), c.mac);
        EXPECT_EQ(ToHex(HmacByHandle(c.alg, c.key, c.data)), c.mac);
    }
}

// Our own engines (SM3, SHA-3) and key lengths around the block size,
// including the empty key, against OpenSSL's HMAC.
TEST(Hmac, AgreesWithOpensslOnEveryEngine) {
    std::mt19937 rng(13);
    for (u32 alg : kEngineIds) {
        if (EvpName(alg) == nullptr) {
            continue;
        }
        u32 block = 0;
        QvHashGetParam(alg, &block, nullptr, nullptr);
        // Keys up to the block size are padded with zeros, and from block + 1 on they are hashed
        // first. 200 is longer than the largest block here, the 144 bytes of SHA3-224.
        for (size_t keyLen : {size_t(0), size_t(1), size_t(block - 1), size_t(block), size_t(block + 1), size_t(200)}) {
            const Bytes key = Random(rng, keyLen);
            // Gives 1 to 300 bytes. The 1 + keeps out empty data, which QvHmac refuses.
            const Bytes data = Random(rng, 1 + rng() % 300);
            const Bytes expect = OpensslHmac(alg, key, data);
            if (expect.empty()) break;
            SCOPED_TRACE(std::string(EvpName(alg)) + " key " + std::to_string(keyLen));
            EXPECT_EQ(HmacOneCall(alg, key, data), expect);
            EXPECT_EQ(HmacByHandle(alg, key, data), expect);
        }
    }
}

TEST(Hmac, LengthQueriesAndShortRoom) {
    const Bytes key = Ascii("key"), data = Ascii("data");
    u32 len = 0;
    // A null output with a length pointer is a size query: it succeeds and reports 32.
    EXPECT_EQ(QvHmac(QV_HASH_SM3, key.data(), 3, data.data(), 4, nullptr, &len), QV_OK);
    EXPECT_EQ(len, 32u);
    u8 out[64];
    len = 31;
    // QvHmac reports short room as an invalid parameter, unlike QvHmacFinal below, which returns a
    // buffer error. Both still store the needed length.
    EXPECT_EQ(QvHmac(QV_HASH_SM3, key.data(), 3, data.data(), 4, out, &len), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(QvHmac(QV_HASH_SM3, key.data(), 3, data.data(), 0, out, &len), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvHmac(0x1234, key.data(), 3, data.data(), 4, out, &len), QV_ERR_INVALID_PARAM);

    QvHmacHandle h = nullptr;
    EXPECT_EQ(QvHmacInit(QV_HASH_SHA256, nullptr, key.data(), 3, nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvHmacInit(QV_HASH_RAW, nullptr, key.data(), 3, &h), QV_ERR_INVALID_PARAM);
    ASSERT_EQ(QvHmacInit(QV_HASH_SHA256, nullptr, key.data(), 3, &h), QV_OK);
    len = 0;
    // The query must not take in the data it is handed. The comparison below expects the MAC of a
    // single copy of data, the one given to Update.
    EXPECT_EQ(QvHmacOperation(h, data.data(), 4, nullptr, &len), QV_OK);  // query only
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(QvHmacUpdate(h, data.data(), 4), QV_OK);
    len = 31;
    // Short room must leave the computation unfinished and intact, so that a second Final can
    // succeed. The 32 stored in len by this failure serves as the room for that call.
    EXPECT_EQ(QvHmacFinal(h, out, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(QvHmacFinal(h, out, nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvHmacFinal(h, out, &len), QV_OK);
    EXPECT_EQ(Bytes(out, out + 32), OpensslHmac(QV_HASH_SHA256, key, data));
    EXPECT_EQ(QvHmacRelease(h), QV_OK);
    EXPECT_EQ(QvHmacRelease(nullptr), QV_OK);

    // Keys longer than the block are hashed; short ones pass through under the size-query rule.
    u8 k[64];
    u32 kLen = sizeof(k);
    const Bytes longKey(100, 0x11);
    // The 100-byte key exceeds the block size of 64, so its 20-byte SHA-1 digest is returned
    // instead.
    EXPECT_EQ(HmacKeyConvert(longKey.data(), 100, QV_HASH_SHA1, 64, k, &kLen), QV_OK);
    EXPECT_EQ(Bytes(k, k + kLen), Digest(QV_HASH_SHA1, longKey));
    kLen = 2;
    // The three-byte key would pass unchanged, but there is room for two. The needed length of 3
    // is stored in kLen.
    EXPECT_EQ(HmacKeyConvert(key.data(), 3, QV_HASH_SHA1, 64, k, &kLen), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(kLen, 3u);
    // A null key with length 0 is valid and converts to an empty key.
    EXPECT_EQ(HmacKeyConvert(nullptr, 0, QV_HASH_SHA1, 64, k, &kLen), QV_OK);
    EXPECT_EQ(kLen, 0u);
    // A null output is refused here, so unlike QvHmac this function offers no size query that way.
    EXPECT_EQ(HmacKeyConvert(key.data(), 3, QV_HASH_SHA1, 64, nullptr, &kLen), QV_ERR_INVALID_PARAM);
}
