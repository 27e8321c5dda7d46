// Block and stream ciphers and the symmetric API: known answers from the
// standards, the portable AES against the AES instructions, the openssl
// command line as a peer, and the API's argument rules.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "HexBytes.h"
#include "QvCipher.h"
#include "QvSymm.h"

using namespace qvtest;

namespace {

// Makes one ECB call through the public API and returns as many bytes as went in. A wrong code or
// length marks the test failed without leaving it, so the caller still gets a buffer to compare.
// Nothing is padded here: for a block cipher the input must be whole blocks.
Bytes Ecb(u32 alg, const Bytes& key, const Bytes& in, bool decrypt) {
    Bytes out(in.size());
    // Goes in as the room in out and comes back as the number of bytes written.
    u32 len = static_cast<u32>(out.size());
    const QvErrorCode rc = decrypt ? QvSymmDecEcb(alg, key.data(), in.data(), static_cast<u32>(in.size()), out.data(), &len)
                                   : QvSymmEncEcb(alg, key.data(), in.data(), static_cast<u32>(in.size()), out.data(), &len);
    EXPECT_EQ(rc, QV_OK);
    EXPECT_EQ(len, in.size());
    return out;
}

// The CBC twin of Ecb. iv is a bare pointer so that a caller can pass null, which the RC4 test and
// CbcStartsFromTheGivenIvEveryCall both do.
Bytes Cbc(u32 alg, const Bytes& key, const u8* iv, const Bytes& in, bool decrypt) {
    Bytes out(in.size());
    u32 len = static_cast<u32>(out.size());
    const QvErrorCode rc =
        decrypt ? QvSymmDecCbc(alg, key.data(), iv, in.data(), static_cast<u32>(in.size()), out.data(), &len)
                : QvSymmEncCbc(alg, key.data(), iv, in.data(), static_cast<u32>(in.size()), out.data(), &len);
    EXPECT_EQ(rc, QV_OK);
    return out;
}

// Runs a test body once with the AES instructions and once without.
template <typename F> void WithEachAesImplementation(F body) {
    for (bool hw : {true, false}) {
        // Without the instructions the body runs once, on the portable code alone.
        if (hw && !AesHardwareAvailable()) continue;
        // The switch takes no handle and stays as set after the call, so every AES call the body
        // makes follows it.
        AesSetHardwareEnabled(hw);
        SCOPED_TRACE(hw ? "AES instructions" : "portable AES");
        body();
    }
    // The portable pass runs last and leaves the instructions off. Without this line the tests
    // that follow in the same process would run on the portable code.
    AesSetHardwareEnabled(true);
}

// One known answer for a single ECB call, as hex strings. The API takes the key as a pointer with
// no length, so key must spell out as many bytes as the cipher reads.
struct BlockVector {
    const char* name;
    u32 alg;
    const char* key;
    const char* plain;
    const char* cipher;
};

// Every plaintext is a whole number of blocks, as Ecb needs: 16 bytes for AES and SM4, 8 for DES
// and RC2, and 24 bytes, three blocks, for TDEA.
const BlockVector kBlockVectors[] = {
    // FIPS 197 appendices B and C
    {"AES-128 B", QV_SYMM_AES128, "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"AES-128 C.1", QV_SYMM_AES128, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"AES-192 C.2", QV_SYMM_AES192, "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"AES-256 C.3", QV_SYMM_AES256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    // FIPS 46-3 worked example and the classic "Now is t"
    {"DES", QV_SYMM_DES, "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {"DES 2", QV_SYMM_DES, "0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
    // SP 800-67 example (three-key, three blocks)
    {"TDEA", QV_SYMM_3DES_3KEY, "0123456789abcdef23456789abcdef01456789abcdef0123",
     "5468652071756663 6b2062726f776e20 666f78206a756d70", "a826fd8ce53b855f cce21c8112256fe6 68d5c05dd9b6b900"},
    // GB/T 32907 example 1
    {"SM4", QV_SYMM_SM4, "0123456789abcdeffedcba9876543210", "0123456789abcdeffedcba9876543210",
     "681edf34d206965e86b3e94f536e4246"},
    // RFC 2268 section 5, the vectors whose effective key bits equal the key bits
    {"RC2 64 a", QV_SYMM_RC2_64, "ffffffffffffffff", "ffffffffffffffff", "278b27e42e2f0d49"},
    {"RC2 64 b", QV_SYMM_RC2_64, "3000000000000000", "1000000000000001", "30649edf9be7d2c2"},
    {"RC2 128", QV_SYMM_RC2_128, "88bca90e90875a7f0f79c384627bafb2", "0000000000000000", "2269552ab0f85ca6"},
};

}  // namespace

TEST(CipherKnownAnswers, StandardVectorsBothDirections) {
    WithEachAesImplementation([] {
        for (const BlockVector& v : kBlockVectors) {
            SCOPED_TRACE(v.name);
            const Bytes key = Hex(v.key), plain = Hex(v.plain), cipher = Hex(v.cipher);
            // The expected text goes through Hex and ToHex as well, because the TDEA row has
            // spaces in its strings and would not match ToHex output as written.
            EXPECT_EQ(ToHex(Ecb(v.alg, key, plain, false)), ToHex(cipher));
            EXPECT_EQ(ToHex(Ecb(v.alg, key, cipher, true)), ToHex(plain));
        }
    });
}

TEST(CipherKnownAnswers, Sm4MillionfoldIteration) {
    const Bytes key = Hex("0123456789abcdeffedcba9876543210");
    // The key bytes serve as the first plaintext too.
    Bytes block = key;
    u32 len = 16;
    // Encrypts the block in place, so each output is the next input and a single wrong result
    // would carry through to the end. ASSERT stops at the first failing call instead of reporting
    // up to a million of them.
    for (int i = 0; i < 1000000; ++i) ASSERT_EQ(SM4EncDec(0, 0, key.data(), nullptr, block.data(), 16, block.data(), &len), QV_OK);
    EXPECT_EQ(ToHex(block), "595298c7c6fd271f0402f804c33d3f66");
}

TEST(CipherKnownAnswers, Rc2AllRfcVectors) {
    // bits is the effective key length, set apart from the number of key bytes. One byte, 88, is
    // used with 64 bits, and the same 16-byte key gives 1a807d27... with 64 bits but 2269552a...
    // with 128.
    const struct {
        const char* key;
        u32 bits;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
        {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
        {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
        {"88", 64, "0000000000000000", "61a8a244adacccf0"},
        {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
        {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
        {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
        {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
         "5b78d3a43dfff1f1"},
    };
    for (const auto& c : cases) {
        const Bytes key = Hex(c.key), plain = Hex(c.plain);
        // The expanded key. One table serves both directions, so the decryption below also shows
        // that encrypting left it usable.
        u32 table[64] = {0};
        ASSERT_EQ(QvRC2SetKeyBits(key.data(), static_cast<int>(key.size()), c.bits, table), QV_OK);
        Bytes out(8), back(8);
        ASSERT_EQ(QvRC2EncEcb(table, plain.data(), 8, out.data()), QV_OK);
        EXPECT_EQ(ToHex(out), c.cipher) << c.key;
        ASSERT_EQ(QvRC2DecEcb(table, out.data(), 8, back.data()), QV_OK);
        EXPECT_EQ(back, plain);
    }
    // A 5-byte key uses 40 effective bits.
    const Bytes k5 = Hex("0102030405");
    // Both tables start zeroed because the memcmp below covers all 64 entries; an entry the key
    // setup did not write would otherwise hold a chance value.
    u32 a[64] = {0}, b[64] = {0};
    ASSERT_EQ(QvRC2SetKey(k5.data(), 5, a), QV_OK);
    ASSERT_EQ(QvRC2SetKeyBits(k5.data(), 5, 40, b), QV_OK);
    EXPECT_EQ(0, memcmp(a, b, sizeof(a)));
    // A key of no bytes and a null key are both refused.
    EXPECT_EQ(QvRC2SetKey(k5.data(), 0, a), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvRC2SetKey(nullptr, 5, a), QV_ERR_INVALID_PARAM);
    u8 buf[16] = {0};
    EXPECT_EQ(QvRC2EncCbc(a, buf, 12, nullptr, buf), QV_ERR_INVALID_PARAM);
}

TEST(CipherKnownAnswers, Rc4Rfc6229) {
    const struct {
        const char* key;
        const char* at0;
        const char* at16;
        const char* at4096;
    } cases[] = {
        {"0102030405", "b2396305f03dc027ccc3524a0a1118a8", "6982944f18fc82d589c403a47a0d0919",
         "ff25b58995996707e51fbdf08b34d875"},
        {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b97", "5248c4959014126a6e8a84f11d1a9e1c",
         "a36a4c301ae8ac13610ccbc12256cacc"},
    };
    for (const auto& c : cases) {
        const Bytes key = Hex(c.key);
        Rc4State st;
        QvRc4Setup(&st, key.data(), static_cast<u32>(key.size()));
        // RC4 XORs its keystream into the data, so zeros come out as the keystream itself. 4112 is
        // 4096 + 16, just enough for the last window checked.
        Bytes stream(4112, 0);
        // In uneven pieces: the state carries on between calls.
        QvRc4Crypt(&st, stream.data(), 7);
        // The pieces are 7 + 4000 + 105 = 4112 bytes. The first cut falls inside the window at
        // offset 0, so a call that restarted the keystream would spoil at0.
        QvRc4Crypt(&st, stream.data() + 7, 4000);
        QvRc4Crypt(&st, stream.data() + 4007, 105);
        EXPECT_EQ(ToHex(stream.data(), 16), c.at0);
        EXPECT_EQ(ToHex(stream.data() + 16, 16), c.at16);
        EXPECT_EQ(ToHex(stream.data() + 4096, 16), c.at4096);
        if (key.size() == 16) {  // the API keys RC4 with 16 bytes
            const Bytes zeros(32, 0);
            // Each API call sets up the key afresh, so the 32 zeros give the first two windows
            // joined together.
            EXPECT_EQ(ToHex(Ecb(QV_SYMM_RC4, key, zeros, false)), std::string(c.at0) + c.at16);
            // Through the CBC entry with a null IV, RC4 gives the same bytes as through the ECB
            // entry.
            EXPECT_EQ(Cbc(QV_SYMM_RC4, key, nullptr, zeros, false), Ecb(QV_SYMM_RC4, key, zeros, false));
        }
    }
}

// Two-key triple DES encrypts with K1, decrypts with K2 and encrypts with K1 again. When K2 equals
// K1 the first two steps cancel, which leaves a single DES encryption.
TEST(CipherKnownAnswers, TripleDesWithEqualKeysIsDes) {
    std::mt19937 rng(21);
    const Bytes k1 = Random(rng, 8);
    Bytes k2 = k1;
    // The bytes come from k1 and not from k2 itself, since insert must not take its range from the
    // vector it is growing.
    k2.insert(k2.end(), k1.begin(), k1.end());
    const Bytes msg = Random(rng, 64);
    EXPECT_EQ(Ecb(QV_SYMM_3DES_2KEY, k2, msg, false), Ecb(QV_SYMM_DES, k1, msg, false));
    const u8 iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Cbc(QV_SYMM_3DES_2KEY, k2, iv, msg, false), Cbc(QV_SYMM_DES, k1, iv, msg, false));
}

// The processor's own answer, as the kernel reports it: the hardware path is
// taken exactly when the three instruction sets it uses are there.
TEST(Aes, HardwareDetectionMatchesTheKernelsCpuFlags) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    // rfind with position 0 matches only at the start of the line, so the loop stops at the first
    // processor's flags line. If the file cannot be opened, line stays empty and the test is
    // skipped.
    while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
    }
    if (line.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    // Splits what follows the colon into whole words, so that looking up "aes" is not answered by
    // a longer flag such as "vaes".
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    const bool expected = flags.count("aes") && flags.count("sse4_1") && flags.count("ssse3");
    EXPECT_EQ(AesHardwareAvailable(), expected);
}

// The AES instructions and the portable tables agree on every key size and
// mode, in place and out of place.
TEST(Aes, HardwareAndPortableAgree) {
    if (!AesHardwareAvailable()) GTEST_SKIP() << "no AES instructions on this processor";
    std::mt19937 rng(17);
    for (u32 alg : {QV_SYMM_AES128, QV_SYMM_AES192, QV_SYMM_AES256}) {
        // Key bytes for the three sizes: 16, 24 and 32.
        const Bytes key = Random(rng, alg == QV_SYMM_AES128 ? 16 : alg == QV_SYMM_AES192 ? 24 : 32);
        const Bytes iv = Random(rng, 16);
        // The counts lie on both sides of 8, at 2 * 8 + 1 and at 8 * 8. Code that takes eight
        // blocks at a time would move between its batch and its remainder there.
        for (size_t blocks : {1, 7, 8, 9, 17, 64}) {
            const Bytes msg = Random(rng, 16 * blocks);
            // Indexed by implementation (0 portable, 1 instructions), then by operation: ECB
            // encrypt, ECB decrypt, CBC encrypt, CBC decrypt in place.
            Bytes results[2][4];
            for (int hw = 0; hw < 2; ++hw) {
                AesSetHardwareEnabled(hw == 1);
                results[hw][0] = Ecb(alg, key, msg, false);
                // Decrypts the random message itself rather than the ciphertext from the line
                // above. Any whole blocks are valid input, so the decrypt result does not depend
                // on encryption being right.
                results[hw][1] = Ecb(alg, key, msg, true);
                results[hw][2] = Cbc(alg, key, iv.data(), msg, false);
                Bytes inPlace = msg;
                u32 len = static_cast<u32>(inPlace.size());
                // len is passed by value as the input length and by address as the room, which are
                // the same here because input and output share one buffer.
                EXPECT_EQ(QvSymmDecCbc(alg, key.data(), iv.data(), inPlace.data(), len, inPlace.data(), &len), QV_OK);
                results[hw][3] = inPlace;
            }
            AesSetHardwareEnabled(true);
            for (int k = 0; k < 4; ++k) EXPECT_EQ(results[0][k], results[1][k]) << alg << " " << blocks << " " << k;
            // The loop above compares in-place decryption only with itself on the other
            // implementation; this ties it to decryption into a separate buffer.
            EXPECT_EQ(results[1][3], Cbc(alg, key, iv.data(), msg, true));
        }
    }
}

TEST(Aes, MacRoutines) {
    const Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    AesKeySchedule ks;
    // The key schedule is for the reference values worked out with AesEncrypt. The MAC routines
    // take the raw key and its length in bits.
    AesSetEncryptKey(key.data(), 128, &ks);
    // Final flag on an empty message: exactly one block 80 00 .. 00.
    u8 state[16] = {0}, expect[16] = {0x80};
    // The state starts at zero, so XORing the block 80 00 .. 00 into it gives that same block. The
    // expected MAC is therefore just its encryption.
    AesMac(state, nullptr, 0, key.data(), 1, 128);
    AesEncrypt(expect, expect, &ks);
    EXPECT_EQ(0, memcmp(state, expect, 16));

    std::mt19937 rng(2);
    const Bytes msg = Random(rng, 33);
    // Reference CBC-MAC with a zero start value. The input must already be padded to a multiple of
    // 16, because the inner loop reads 16 bytes at every step.
    auto cbcMac = [&](Bytes padded) {
        u8 s[16] = {0};
        for (size_t off = 0; off < padded.size(); off += 16) {
            for (int i = 0; i < 16; ++i) s[i] ^= padded[off + i];
            AesEncrypt(s, s, &ks);
        }
        return Bytes(s, s + 16);
    };
    Bytes aligned(msg.begin(), msg.begin() + 32);
    Bytes withBlock = aligned;
    withBlock.push_back(0x80);
    // 32 message bytes, the 0x80 and 15 zeros make 48, so the padding fills a block of its own.
    withBlock.resize(48, 0);
    u8 s0[16] = {0}, s1[16] = {0}, s2[16] = {0};
    EXPECT_EQ(AesMacExtend(s0, aligned.data(), 32, key.data(), 128, 0), 0u);  // adds a block
    EXPECT_EQ(Bytes(s0, s0 + 16), cbcMac(withBlock));
    EXPECT_EQ(AesMacExtend(s1, aligned.data(), 32, key.data(), 128, 1), 0u);  // adds nothing
    EXPECT_EQ(Bytes(s1, s1 + 16), cbcMac(aligned));
    // The same 17 bytes are accepted further down with a last argument of 1, so it is the 2 that
    // is refused.
    EXPECT_EQ(AesMacExtend(s2, msg.data(), 17, key.data(), 128, 2), 0xFFFFFFFFu);
    Bytes partial(msg.begin(), msg.begin() + 17);
    partial.push_back(0x80);
    partial.resize(32, 0);
    u8 s3[16] = {0};
    // With a last argument of 1 a partial block is still padded: 17 bytes, the 0x80 and 14 zeros
    // make 32. Only a message of whole blocks, as in the s1 case, goes in without padding.
    EXPECT_EQ(AesMacExtend(s3, msg.data(), 17, key.data(), 128, 1), 0u);
    EXPECT_EQ(Bytes(s3, s3 + 16), cbcMac(partial));
    // Whole blocks fed in two calls equal one call.
    u8 a[16] = {0}, b[16] = {0};
    AesMac(a, msg.data(), 32, key.data(), 0, 128);
    // The second call on b starts from the state the first one left, which is how the chaining
    // value crosses from one call to the next. The fifth argument is 0 here, so no padding block
    // is added.
    AesMac(b, msg.data(), 16, key.data(), 0, 128);
    AesMac(b, msg.data() + 16, 16, key.data(), 0, 128);
    EXPECT_EQ(0, memcmp(a, b, 16));
}

// ---- the openssl command line as a peer ----------------------------------------------------------

namespace {

// Pairs one of our algorithm ids with the names openssl enc knows it by. A null name means that
// mode is not compared, as for RC2 with 64 and 40 bits in ECB.
struct EncPeer {
    u32 alg;
    const char* ecb;  // openssl enc cipher names
    const char* cbc;
    // Set for ciphers that OpenSSL 3 keeps in its legacy provider, which is not loaded unless
    // asked for.
    bool legacy;
};

// The names des-ede3 and des-ede, with no mode at the end, are openssl's ECB forms.
const EncPeer kPeers[] = {
    {QV_SYMM_AES128, "aes-128-ecb", "aes-128-cbc", false}, {QV_SYMM_AES192, "aes-192-ecb", "aes-192-cbc", false},
    {QV_SYMM_AES256, "aes-256-ecb", "aes-256-cbc", false}, {QV_SYMM_SM4, "sm4-ecb", "sm4-cbc", false},
    {QV_SYMM_3DES_3KEY, "des-ede3", "des-ede3-cbc", false}, {QV_SYMM_3DES_2KEY, "des-ede", "des-ede-cbc", false},
    {QV_SYMM_DES, "des-ecb", "des-cbc", true},              {QV_SYMM_RC2_128, "rc2-ecb", "rc2-cbc", true},
    {QV_SYMM_RC2_64, nullptr, "rc2-64-cbc", true},          {QV_SYMM_RC2_40, nullptr, "rc2-40-cbc", true},
};

// Pads through the library's own routine. Padding adds between one byte and a whole block, hence
// the extra room: 5 bytes under a block of 8 become 8, and 8 bytes become 16. len goes in as 0
// here, so it carries no capacity and the buffer has to be large enough beforehand.
Bytes Pkcs7(const Bytes& msg, u32 block) {
    Bytes out(msg.size() + block);
    u32 len = 0;
    EXPECT_EQ(QvPadding(msg.data(), static_cast<u32>(msg.size()), QV_PAD_PKCS5, block, out.data(), &len), QV_OK);
    out.resize(len);
    return out;
}

}  // namespace

TEST(CipherCrossCheck, RandomRoundTripsAgainstOpensslEnc) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::mt19937 rng(99);
    for (const EncPeer& p : kPeers) {
        u32 block = 0, keyLen = 0;
        ASSERT_EQ(QvSymmGetInfo(p.alg, &block, &keyLen), QV_OK);
        // Key and IV sizes are taken from QvSymmGetInfo, so its answers are put to use here as
        // well as compared in the catalogue test.
        const Bytes key = Random(rng, keyLen), iv = Random(rng, block);
        for (int cbc = 0; cbc < 2; ++cbc) {
            const char* name = cbc ? p.cbc : p.ecb;
            if (name == nullptr) continue;
            for (bool pad : {false, true}) {
                // A padded message may have any length from 1 to 300 bytes. Without padding it
                // must be whole blocks, here 1 to 40 of them. It is never empty, as the API
                // refuses a length of 0.
                const Bytes msg = Random(rng, pad ? 1 + rng() % 300 : block * (1 + rng() % 40));
                SCOPED_TRACE(std::string(name) + (pad ? " padded" : " no padding"));
                // Only our side gets the padded bytes. The file for openssl holds the bare
                // message, so openssl adds its own padding and the two paddings are compared along
                // with the ciphers.
                const Bytes plain = pad ? Pkcs7(msg, block) : msg;
                const Bytes ours = cbc ? Cbc(p.alg, key, iv.data(), plain, false) : Ecb(p.alg, key, plain, false);

                WriteFile(dir.File("plain"), msg);
                // The key goes in as hex with -K, so openssl derives nothing from a password. Once
                // any provider is named the default one is no longer loaded by itself, which is
                // why the legacy case names both. The same arguments serve the decryption below,
                // with -d added.
                std::string args = std::string("enc -") + name + " -K " + ToHex(key) + (cbc ? " -iv " + ToHex(iv) : "") +
                                   (pad ? "" : " -nopad") + (p.legacy ? " -provider legacy -provider default" : "");
                ASSERT_TRUE(RunOpenssl(args + " -in '" + dir.File("plain") + "' -out '" + dir.File("enc") + "'"));
                EXPECT_EQ(ToHex(ReadFile(dir.File("enc"))), ToHex(ours));

                // And back: openssl deciphers ours, we decipher openssl's.
                WriteFile(dir.File("ours"), ours);
                ASSERT_TRUE(RunOpenssl(args + " -d -in '" + dir.File("ours") + "' -out '" + dir.File("dec") + "'"));
                // openssl strips the padding itself when it is in use, so its output is compared
                // with the bare message in both cases.
                EXPECT_EQ(ReadFile(dir.File("dec")), msg);
                const Bytes back = cbc ? Cbc(p.alg, key, iv.data(), ReadFile(dir.File("enc")), true)
                                       : Ecb(p.alg, key, ReadFile(dir.File("enc")), true);
                Bytes unpadded(back.size());
                u32 len = static_cast<u32>(unpadded.size());
                if (pad) {
                    // Our decryption leaves the padding in place, so it is removed as a separate
                    // step. len goes in as the room and comes back as the message length.
                    ASSERT_EQ(QvPaddingRemove(back.data(), static_cast<u32>(back.size()), QV_PAD_PKCS5, block,
                                              unpadded.data(), &len),
                              QV_OK);
                    unpadded.resize(len);
                } else {
                    // Nothing was added in this case, so the deciphered bytes already are the
                    // message.
                    unpadded = back;
                }
                EXPECT_EQ(unpadded, msg);
            }
        }
    }
}

TEST(CipherCrossCheck, Rc4AgainstOpensslEnc) {
    TempDir dir;
    std::mt19937 rng(5);
    const Bytes key = Random(rng, 16), msg = Random(rng, 1000);
    WriteFile(dir.File("plain"), msg);
    // RC4 works on single bytes, so the 1000-byte message needs neither padding nor -nopad, and no
    // IV is given.
    ASSERT_TRUE(RunOpenssl("enc -rc4 -K " + ToHex(key) + " -provider legacy -provider default -in '" +
                           dir.File("plain") + "' -out '" + dir.File("enc") + "'"));
    EXPECT_EQ(Ecb(QV_SYMM_RC4, key, msg, false), ReadFile(dir.File("enc")));
    EXPECT_EQ(Ecb(QV_SYMM_RC4, key, ReadFile(dir.File("enc")), true), msg);
}

// ---- the API's argument rules --------------------------------------------------------------------------

TEST(SymmApi, CatalogueAndArguments) {
    // The ids are written as plain numbers, which pins their values as well as the sizes. Each is
    // a single bit, and a block of 1 marks an id that works byte by byte.
    const struct {
        u32 alg, block, key;
    } rows[] = {{1, 8, 8},     {2, 8, 16},    {4, 8, 24},      {8, 16, 16},     {16, 16, 24},
                {32, 16, 32},  {256, 16, 16}, {512, 16, 16},   {1024, 16, 16},  {2048, 1, 16},
                {4096, 1, 5},  {0x2000, 8, 16}, {0x4000, 8, 8}, {0x8000, 8, 5}};
    for (const auto& r : rows) {
        u32 block = 0, key = 0;
        EXPECT_EQ(QvSymmGetInfo(r.alg, &block, &key), QV_OK);
        EXPECT_EQ(block, r.block);
        EXPECT_EQ(key, r.key);
    }
    // Both start at 9 so that the zeros checked below must have been written by the refusing call.
    u32 block = 9, key = 9;
    // 3 is the bits of ids 1 and 2 together, which is not an id.
    EXPECT_EQ(QvSymmGetInfo(3, &block, &key), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(block, 0u);
    EXPECT_EQ(key, 0u);

    u8 k[32] = {0}, buf[64] = {0};
    u32 len = 64;
    // 12 bytes are one and a half of id 1's 8-byte blocks.
    EXPECT_EQ(QvSymmEncEcb(1, k, buf, 12, buf, &len), QV_ERR_INVALID_LENGTH);
    // A null output asks for the size alone: the call succeeds and len drops from 64 to the 16
    // bytes needed.
    EXPECT_EQ(QvSymmEncEcb(1, k, buf, 16, nullptr, &len), QV_OK);
    EXPECT_EQ(len, 16u);
    len = 15;
    // One byte too little room. The call is refused, but len is still set to the length needed.
    EXPECT_EQ(QvSymmEncEcb(8, k, buf, 16, buf, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16u);
    // len is 16 at this point, enough for the output, so the null key is what is refused.
    EXPECT_EQ(QvSymmEncEcb(8, nullptr, buf, 16, buf, &len), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSymmEncEcb(8, k, buf, 0, buf, &len), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSymmEncEcb(3, k, buf, 16, buf, &len), QV_ERR_INVALID_PARAM);
    len = 64;
    // Id 4096 has sizes in the table above, yet both encrypt entries refuse it.
    EXPECT_EQ(QvSymmEncEcb(4096, k, buf, 5, buf, &len), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSymmEncCbc(4096, k, nullptr, buf, 5, buf, &len), QV_ERR_INVALID_PARAM);
    const u8 iv[16] = {1};
    // With an IV given, this id of block size 1 is answered with 0xFFFFFFFF rather than one of the
    // named codes.
    EXPECT_EQ(QvSymmEncCbc(2048, k, iv, buf, 5, buf, &len), 0xFFFFFFFFu);
    // Ids 256 and 512 have sizes but no cipher until one is registered. These two checks need both
    // slots empty, and OutsideCipherSlots empties them again at its end, so the order of the tests
    // does not matter.
    EXPECT_EQ(QvSymmEncEcb(256, k, buf, 16, buf, &len), QV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(QvSymmEncEcb(512, k, buf, 16, buf, &len), QV_ERR_NOT_SUPPORTED);
}

TEST(SymmApi, CbcStartsFromTheGivenIvEveryCall) {
    std::mt19937 rng(4);
    for (u32 alg : {QV_SYMM_DES, QV_SYMM_3DES_2KEY, QV_SYMM_3DES_3KEY, QV_SYMM_AES128, QV_SYMM_AES256, QV_SYMM_SM4,
                    QV_SYMM_RC2_128, QV_SYMM_RC2_40}) {
        u32 block = 0, keyLen = 0;
        QvSymmGetInfo(alg, &block, &keyLen);
        // Four blocks, so that each half used below is two whole blocks.
        const Bytes key = Random(rng, keyLen), msg = Random(rng, 4 * block);
        const Bytes zeroIv(block, 0), iv = Random(rng, block);
        // A null IV gives the same result as an IV of zeros.
        EXPECT_EQ(Cbc(alg, key, nullptr, msg, false), Cbc(alg, key, zeroIv.data(), msg, false)) << alg;
        // Two calls on the halves do not chain: the second starts again from iv.
        const Bytes whole = Cbc(alg, key, iv.data(), msg, false);
        const Bytes second = Cbc(alg, key, iv.data(), Bytes(msg.begin() + 2 * block, msg.end()), false);
        EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 2 * block), Cbc(alg, key, iv.data(), Bytes(msg.begin(), msg.begin() + 2 * block), false));
        // In one call the third block is XORed with the second ciphertext block; in the separate
        // call it is XORed with iv. If the API kept its chaining value between calls, the two
        // results would be equal.
        EXPECT_NE(Bytes(whole.begin() + 2 * block, whole.end()), second) << alg;
        // The IV buffer is only read, and in-place decryption works.
        const Bytes ivCopy = iv;
        // CBC decryption needs each ciphertext block again for the block after it. Working in
        // place therefore only succeeds if that block is kept before it is overwritten.
        Bytes inPlace = whole;
        u32 len = static_cast<u32>(inPlace.size());
        ASSERT_EQ(QvSymmDecCbc(alg, key.data(), iv.data(), inPlace.data(), len, inPlace.data(), &len), QV_OK);
        EXPECT_EQ(inPlace, msg) << alg;
        EXPECT_EQ(iv, ivCopy);
    }
}

namespace {

u32 g_extCalls = 0;
// 9 is neither of the two flag values, so a 0 or 1 found later must have been stored by a call.
u32 g_extLastCbc = 9, g_extLastEncrypt = 9;

QvErrorCode FakeExtCipher(u32, u32 cbc, u32 encrypt, const u8*, const u8*, const u8* in, u32 inLen, u8* out,
                          u32* outLen) {
    ++g_extCalls;
    g_extLastCbc = cbc;
    g_extLastEncrypt = encrypt;
    for (u32 i = 0; i < inLen; ++i) out[i] = in[i] ^ 0x5A;
    *outLen = inLen;
    return QV_OK;
}

}  // namespace

// Registered ciphers stay in place after the call that sets them, so this test has to empty its
// slots before it ends.
TEST(SymmApi, OutsideCipherSlots) {
    u8 k[16] = {0}, buf[16] = {0}, out[16];
    u32 len = 16;
    // Not every known id can be filled from outside: 1024 is in the catalogue but is refused here.
    EXPECT_EQ(QvSymmSetExternImpl(1024, 0, FakeExtCipher), QV_ERR_INVALID_PARAM);
    ASSERT_EQ(QvSymmSetExternImpl(256, 0, FakeExtCipher), QV_OK);
    EXPECT_EQ(QvSymmDecEcb(256, k, buf, 16, out, &len), QV_OK);
    EXPECT_EQ(g_extCalls, 1u);
    EXPECT_EQ(g_extLastCbc, 0u);
    EXPECT_EQ(g_extLastEncrypt, 0u);
    // The input is all zeros, so the fake's output is 0 ^ 0x5A.
    EXPECT_EQ(out[0], 0x5A);
    // The cipher was registered with flags of 0, which covers ECB only. CBC stays unsupported
    // although the slot is filled.
    EXPECT_EQ(QvSymmEncCbc(256, k, nullptr, buf, 16, out, &len), QV_ERR_NOT_SUPPORTED);
    // The slots are separate: filling 256 leaves 512 empty.
    EXPECT_EQ(QvSymmEncEcb(512, k, buf, 16, out, &len), QV_ERR_NOT_SUPPORTED);
    ASSERT_EQ(QvSymmSetExternImpl(512, QV_SYMM_EXT_CBC, FakeExtCipher), QV_OK);
    EXPECT_EQ(QvSymmEncCbc(512, k, nullptr, buf, 16, out, &len), QV_OK);
    EXPECT_EQ(g_extLastCbc, 1u);
    EXPECT_EQ(g_extLastEncrypt, 1u);
    // A null function empties the slot again, as the last check confirms for 256.
    ASSERT_EQ(QvSymmSetExternImpl(256, 0, nullptr), QV_OK);
    ASSERT_EQ(QvSymmSetExternImpl(512, 0, nullptr), QV_OK);
    EXPECT_EQ(QvSymmEncEcb(256, k, buf, 16, out, &len), QV_ERR_NOT_SUPPORTED);
}

namespace {

// Reference encryption by libcrypto, without padding, so the input must be whole blocks. An empty
// iv is passed on as null, for ECB.
Bytes EvpCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EXPECT_NE(c, nullptr) << name;
    if (c == nullptr) return {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // EVP may ask for up to a block more room than the input; the 32 spare bytes cover the ciphers
    // used here.
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
    // Padding is on by default and would add a whole block to input that is already aligned, so 16
    // bytes under AES would come out as 32.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    // A fetched cipher belongs to the caller and is freed separately from the context.
    EVP_CIPHER_free(c);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// Makes one MAC call with exactly the 4 bytes of room the result needs.
Bytes Mac(u32 alg, const Bytes& key, const Bytes& iv, const Bytes& data) {
    u8 out[4];
    u32 len = 4;
    EXPECT_EQ(QvSymmMac(alg, key.data(), iv.data(), data.data(), static_cast<u32>(data.size()), out, &len), QV_OK);
    EXPECT_EQ(len, 4u);
    return Bytes(out, out + 4);
}

// Appends 0x80 and then zeros up to the block boundary. The 0x80 is added even to aligned data, so
// under a block of 8 a 7-byte message becomes 8 bytes and an 8-byte one becomes 16.
Bytes Iso9797Pad2(Bytes data, size_t block) {
    data.push_back(0x80);
    while (data.size() % block) data.push_back(0);
    return data;
}

}  // namespace

TEST(SymmMac, RetailMacAndCbcMacAgainstOpenssl) {
    std::mt19937 rng(8);
    // Under 8-byte blocks these pad to 8, 8, 16, 24 and 24 bytes. The first two leave a single
    // block, so the chained stage below is skipped for them.
    for (size_t len : {size_t(1), size_t(7), size_t(8), size_t(16), size_t(23)}) {
        // Id 2: single-DES CBC over all but the last block, then K1-K2-K1 on the last.
        const Bytes key = Random(rng, 16), iv = Random(rng, 8), data = Random(rng, len);
        const Bytes padded = Iso9797Pad2(data, 8);
        const Bytes k1(key.begin(), key.begin() + 8);
        Bytes k111 = k1;
        // K1 three times over turns triple DES into single DES. OpenSSL 3 has single DES only in
        // its legacy provider, while the triple form is in the default one.
        k111.insert(k111.end(), k1.begin(), k1.end());
        k111.insert(k111.end(), k1.begin(), k1.end());
        // With a single block there is nothing to chain, and the IV itself goes into that block.
        Bytes h = iv;
        if (padded.size() > 8) {
            const Bytes head(padded.begin(), padded.end() - 8);
            const Bytes chained = EvpCipher("DES-EDE3-CBC", k111, iv, head);
            // The last ciphertext block is the chaining value for the final step.
            h.assign(chained.end() - 8, chained.end());
        }
        Bytes last(padded.end() - 8, padded.end());
        // The chaining is done by hand because the final block goes through a different cipher,
        // called in ECB mode.
        for (int i = 0; i < 8; ++i) last[i] ^= h[i];
        const Bytes expect = EvpCipher("DES-EDE-ECB", key, {}, last);
        // The MAC is the first 4 bytes of the final 8-byte block.
        EXPECT_EQ(Mac(QV_SYMM_3DES_2KEY, key, iv, data), Bytes(expect.begin(), expect.begin() + 4)) << len;

        // SM4 and AES: a CBC-MAC over the padded message.
        for (u32 alg : {QV_SYMM_SM4, QV_SYMM_AES128}) {
            const Bytes k = Random(rng, 16), iv16 = Random(rng, 16);
            const Bytes enc = EvpCipher(alg == QV_SYMM_SM4 ? "SM4-CBC" : "AES-128-CBC", k, iv16, Iso9797Pad2(data, 16));
            // The first 4 bytes of the last 16-byte ciphertext block.
            EXPECT_EQ(Mac(alg, k, iv16, data), Bytes(enc.end() - 16, enc.end() - 12)) << alg << " " << len;
        }
    }
    // A 16-byte message under id 2 covers two data blocks and one padding block.
    const Bytes key = Random(rng, 16), iv(8, 0), data = Random(rng, 16);
    Bytes withPad = data;
    withPad.push_back(0x80);
    withPad.resize(24, 0);
    // These are the message, 0x80 and six zeros, 23 bytes in all. Padding adds another 0x80 as
    // byte 24, where the padded 16-byte message has a zero, so the MACs must differ.
    Bytes truncated(withPad.begin(), withPad.begin() + 23);  // differs only in the padding
    EXPECT_NE(Mac(2, key, iv, data), Mac(2, key, iv, truncated));

    u8 out[4];
    u32 len = 3;
    // One byte too little room is refused, and len reports the 4 bytes needed.
    EXPECT_EQ(QvSymmMac(2, key.data(), iv.data(), data.data(), 16, out, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4u);
    len = 4;
    EXPECT_EQ(QvSymmMac(2, key.data(), iv.data(), data.data(), 0, out, &len), QV_ERR_INVALID_PARAM);
    // Unlike the CBC calls, which take a null IV as zeros, the MAC insists on one.
    EXPECT_EQ(QvSymmMac(2, key.data(), nullptr, data.data(), 16, out, &len), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSymmMac(2, key.data(), iv.data(), data.data(), 16, nullptr, &len), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvSymmMac(3, key.data(), iv.data(), data.data(), 16, out, &len), QV_ERR_INVALID_PARAM);
    // A known id, unlike the 3 above, but one with no MAC, so the code differs.
    EXPECT_EQ(QvSymmMac(2048, key.data(), iv.data(), data.data(), 16, out, &len), QV_ERR_NOT_SUPPORTED);
    // Every message byte counts, also for the ciphers chained with themselves.
    const Bytes key24 = Random(rng, 24);
    Bytes changed = data;
    // Flips the lowest bit of the last message byte.
    changed[15] ^= 1;
    EXPECT_NE(Mac(4, key24, iv, data), Mac(4, key24, iv, changed));
    EXPECT_NE(Mac(0x8000, key24, iv, data), Mac(0x8000, key24, iv, changed));
}
