// DER on buffers, the one-call element writer, ECC/SM2 signature encodings,
// Base64 and Base58.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "QvCommon.h"
#include "QvDer.h"
#include "der_test_util.h"

using dertest::Bytes;
using dertest::Hex;
using dertest::TempDir;
using dertest::ToHex;

// Runs hand-built bytes, and some that openssl produced, through the encoders and decoders and
// compares the results with known literals or with a round trip. The length argument is mostly
// both input and output: it holds the room before a call and the used or needed size after it, so
// the tests set it again before reusing a buffer. The INTEGER readers also advance a shared
// pointer and remaining count, which makes the order of calls in that test matter. The one-call
// writer and the Base64 functions return a plain count instead, where zero means refusal.
TEST(DerCodec, TagAndLengthOfElements)
{
    // 82 announces two length octets, 010A, which is 266 content bytes. With the four header bytes
    // the element takes exactly 270, so a buffer of 269 must be refused.
    Bytes d = Hex("3082010A");
    d.resize(270);
    u16 tag = 0;
    u32 c = 0, h = 0;
    EXPECT_EQ(QvDerGetTagAndLen(d.data(), 270, &tag, &c, &h), QV_OK);
    EXPECT_EQ(tag, 0x30);
    EXPECT_EQ(c, 266u);
    EXPECT_EQ(h, 4u);
    EXPECT_EQ(QvDerGetTagAndLen(d.data(), 269, &tag, &c, &h), QV_ERR_INVALID_DATA);
    EXPECT_EQ(QvDerGetTagAndLen(nullptr, 4, &tag, &c, &h), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvDerGetTagAndLen(d.data(), 0, &tag, &c, &h), QV_ERR_INVALID_PARAM);

    // This call gets no buffer size, so it can only report what the header claims. The result
    // covers header and content, while octets counts the whole length field: the 82 and its two
    // bytes make 3.
    u32 octets = 0;
    EXPECT_EQ(QvDerGetElementLen(d.data(), &octets), 270u);
    EXPECT_EQ(octets, 3u);
    Bytes indef = Hex("3080");
    EXPECT_EQ(QvDerGetElementLen(indef.data(), &octets), 0u);
    // Five length octets spell 0x100000000, one more than a u32 can hold. The result is zero, the
    // same as for the indefinite form above.
    Bytes huge = Hex("04850100000000");
    EXPECT_EQ(QvDerGetElementLen(huge.data(), nullptr), 0u);
}

TEST(DerCodec, SkipAndReadIntegers)
{
    // Two INTEGERs are followed by an OCTET STRING. The first has a leading 00 that only keeps the
    // value positive, so 008001 comes out as 8001. The INTEGER 00 has nothing left after stripping
    // and comes out with length zero.
    Bytes d = Hex("0203008001 020100 0401AA");
    const u8* p = d.data();
    u32 remain = d.size();
    u8 out[4];
    u32 len = sizeof(out);
    EXPECT_EQ(QvDerDecodeBigInt(&p, &remain, out, &len), QV_OK);
    EXPECT_EQ(ToHex(out, len), "8001");
    len = sizeof(out);
    EXPECT_EQ(QvDerDecodeBigInt(&p, &remain, out, &len), QV_OK);
    EXPECT_EQ(len, 0u);
    // The next element has tag 04. Both wrong-tag calls must leave the pointer and the remaining
    // count alone, or the skip with the right tag could not succeed afterwards.
    EXPECT_EQ(QvDerDecodeBigInt(&p, &remain, out, &len), QV_ERR_INVALID_DATA);
    EXPECT_EQ(QvDerSkipTlv(&p, &remain, 0x02), QV_ERR_INVALID_DATA);
    EXPECT_EQ(QvDerSkipTlv(&p, &remain, 0x04), QV_OK);
    EXPECT_EQ(remain, 0u);

    // The pointer moves past an INTEGER even when the output is too small.
    Bytes big = Hex("0203123456");
    p = big.data();
    remain = big.size();
    // Three significant bytes do not fit in two. The length stays at the caller's 2 here and does
    // not report the size needed.
    len = 2;
    EXPECT_EQ(QvDerDecodeBigInt(&p, &remain, out, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(remain, 0u);
}

TEST(DerCodec, EncodeWritesOneElement)
{
    // An empty der column means refusal. In the OID rows 1.2 packs into 1*40+2 = 2A, and 2.999
    // into 80+999 = 1079, which in base 128 is 88 37. The refused ones have a single arc, a
    // non-digit, a first arc above 2, or a second arc of 40 under 1. An INTEGER loses its extra
    // zeros but gets one back when the top bit is set, so 000080 becomes 0080. Tag 3 gains a zero
    // count of unused bits in front.
    struct Case {
        u16 tag;
        const char* data;  // hex, or dotted text for tag 6
        const char* der;
    } cases[] = {
        {6, "1.2.840.113549.1.1.1", "06092A864886F70D010101"},
        {6, "2.999.3", "0603883703"},
        {2, "000080", "02020080"},
        {2, "0000", "020100"},
        {2, "7F", "02017F"},
        {3, "AB", "030200AB"},
        {4, "", "0400"},
        {0x9F22, "01", "9F220101"},
        {6, "1", ""},
        {6, "1.2.a", ""},
        {6, "3.1", ""},
        {6, "1.40", ""},
        {0x1234, "01", ""},
    };
    for (const Case& c : cases) {
        u8 out[64] = {};
        Bytes data = Hex(c.data);
        const void* src = c.tag == 6 ? static_cast<const void*>(c.data) : data.data();
        // Empty content goes in as a null source with size zero, which has to give a bare header
        // such as 0400 and not a refusal.
        const u32 n = QvDerEncode(c.tag, data.empty() && c.tag != 6 ? nullptr : src, data.size(), out);
        EXPECT_EQ(ToHex(out, n), c.der) << c.data;
    }
    EXPECT_EQ(QvDerEncode(4, "x", 1, nullptr), 0u);
    // 300 is 0x012C and needs the long form 82 01 2C, so the total is 1 + 3 + 300 = 304.
    Bytes big(300, 0x41);
    Bytes out(310);
    EXPECT_EQ(QvDerEncode(4, big.data(), big.size(), out.data()), 304u);
    EXPECT_EQ(ToHex(out.data(), 4), "0482012C");
}

TEST(DerSignature, DecodesToRawHalves)
{
    // r is 32 bytes of FF behind the 00 that DER needs for a set top bit, and s is one byte short
    // of 32. Decoding must strip the first and pad the second on the left to land both in 32-byte
    // halves.
    Bytes r33 = Hex("00" + std::string(64, 'F'));
    Bytes s31(31, 0x11);
    // Writes single-octet lengths, so 4 + r + s has to stay below 128. The largest use here is 4 +
    // 33 + 31 = 68.
    auto seq = [](const Bytes& r, const Bytes& s) {
        Bytes out;
        out.push_back(0x30);
        out.push_back(static_cast<u8>(4 + r.size() + s.size()));
        out.push_back(0x02);
        out.push_back(static_cast<u8>(r.size()));
        out.insert(out.end(), r.begin(), r.end());
        out.push_back(0x02);
        out.push_back(static_cast<u8>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
        return out;
    };
    Bytes der = seq(r33, s31);
    u8 raw[128];
    u32 len = sizeof(raw);
    ASSERT_EQ(QvDerDecodeSm2Signature(der.data(), der.size(), raw, &len), QV_OK);
    ASSERT_EQ(len, 64u);
    EXPECT_EQ(ToHex(raw, 32), std::string(64, 'F'));
    EXPECT_EQ(raw[32], 0);
    EXPECT_EQ(raw[33], 0x11);
    len = sizeof(raw);
    EXPECT_EQ(QvDerDecodeEccSignature(der.data(), der.size(), raw, &len), QV_OK);
    EXPECT_EQ(len, 64u);

    // The first of these 33 bytes is 7F, not a removable zero, so the value really is too wide for
    // an SM2 half.
    Bytes wide = seq(Bytes(33, 0x7F), s31);
    len = sizeof(raw);
    EXPECT_EQ(QvDerDecodeSm2Signature(wide.data(), wide.size(), raw, &len), QV_ERR_INVALID_DATA);

    // Without a given width the halves take the longer of the two values: 20 and 21 bytes give 2 *
    // 21 = 42, and r gets one zero in front. A null output asks for that size. The short buffer of
    // 41 also reports 42, which the next call then uses as its room.
    Bytes narrow = seq(Bytes(20, 0x22), Bytes(21, 0x33));
    len = 0;
    EXPECT_EQ(QvDerDecodeEccSignature(narrow.data(), narrow.size(), nullptr, &len), QV_OK);
    EXPECT_EQ(len, 42u);
    len = 41;
    EXPECT_EQ(QvDerDecodeEccSignature(narrow.data(), narrow.size(), raw, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 42u);
    ASSERT_EQ(QvDerDecodeEccSignature(narrow.data(), narrow.size(), raw, &len), QV_OK);
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(raw[1], 0x22);

    // Among these are an OCTET STRING in place of s, an outer length past the data, a missing s, a
    // NULL after s, and a SET as the outer tag.
    for (const char* bad : {"3006020101040101", "300602010102", "3003020101", "3008020101020101 0500",
                            "3100", "30060200020101"}) {
        Bytes b = Hex(bad);
        len = sizeof(raw);
        EXPECT_EQ(QvDerDecodeEccSignature(b.data(), b.size(), raw, &len), QV_ERR_INVALID_DATA) << bad;
    }
}

TEST(DerSignature, EncodesAndPads)
{
    // The 80 in front makes r take a 00, so it is 33 bytes while s stays at 32. The content is 2 +
    // 33 + 2 + 32 = 69, or 0x45, and the whole encoding 71.
    Bytes raw(64, 0x01);
    raw[0] = 0x80;
    u8 der[80];
    u32 len = sizeof(der);
    ASSERT_EQ(QvDerEncodeSm2Signature(raw.data(), raw.size(), der, &len), QV_OK);
    EXPECT_EQ(ToHex(der, 5), "3045022100");
    EXPECT_EQ(len, 71u);
    u8 back[64];
    u32 blen = sizeof(back);
    ASSERT_EQ(QvDerDecodeSm2Signature(der, len, back, &blen), QV_OK);
    EXPECT_EQ(Bytes(back, back + 64), raw);
    len = sizeof(der);
    EXPECT_EQ(QvDerEncodeSm2Signature(raw.data(), 63, der, &len), QV_ERR_INVALID_DATA);
    // Halves this long are refused even when only the size is asked for.
    Bytes huge(2 * 508, 0x01);
    EXPECT_EQ(QvDerEncodeEccSignature(huge.data(), huge.size(), nullptr, &len), QV_ERR_INVALID_DATA);

    // The values count from 1 so that positions show where bytes moved. Each 20-byte half gets 12
    // zeros in front: 1 lands at index 12, and 21, the start of the second half, at 32 + 12 = 44.
    Bytes forty(40);
    for (int i = 0; i < 40; ++i) forty[i] = static_cast<u8>(i + 1);
    u8 padded[64];
    u32 plen = sizeof(padded);
    ASSERT_EQ(innerPaddingEccSignature(32, forty.data(), 40, padded, &plen), QV_OK);
    EXPECT_EQ(plen, 64u);
    EXPECT_EQ(ToHex(padded, 12), std::string(24, '0'));
    EXPECT_EQ(padded[12], 1);
    EXPECT_EQ(padded[44], 21);
    EXPECT_EQ(innerPaddingEccSignature(32, forty.data(), 66, padded, &plen), QV_ERR_INVALID_DATA);
    EXPECT_EQ(innerPaddingEccSignature(0, forty.data(), 40, padded, &plen), QV_ERR_INVALID_PARAM);
}

// DER signatures made by openssl decode and re-encode to the same bytes.
TEST(DerSignature, RoundTripsOpensslSignatures)
{
    TempDir dir;
    const std::string key = dir / "k.pem", msg = dir / "m", sig = dir / "s";
    ASSERT_EQ(TempDir::Run("openssl ecparam -name secp521r1 -genkey -noout -out '" + key + "'"), 0);
    dertest::WriteFile(msg, Hex("0102030405"));
    // ECDSA signatures normally differ from run to run, so repeated signing of one message gives
    // varied r and s, some of which may be shorter.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(TempDir::Run("openssl dgst -sha256 -sign '" + key + "' -out '" + sig + "' '" + msg + "'"), 0);
        Bytes der = dertest::ReadFile(sig);
        u8 raw[160];
        u32 len = sizeof(raw);
        // The width of 66 is passed in because 521 bits fill 66 bytes, and a short r and s would
        // otherwise produce narrower halves. Encoding strips the padding again, which is why the
        // bytes can match.
        ASSERT_EQ(QvDerDecodeEccSignatureEx(der.data(), der.size(), 66, raw, &len), QV_OK);
        ASSERT_EQ(len, 132u);
        u8 again[160];
        u32 alen = sizeof(again);
        ASSERT_EQ(QvDerEncodeEccSignature(raw, len, again, &alen), QV_OK);
        EXPECT_EQ(ToHex(again, alen), ToHex(der));
    }
}

TEST(Base64, EncodesAndDecodesRfc4648Vectors)
{
    // The lengths cover the three possible remainders: one leftover byte ends in two padding
    // signs, two end in one, and a full group has none.
    struct Case {
        const char* plain;
        const char* b64;
    } cases[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const Case& c : cases) {
        char out[16];
        const u32 n = QvBase64Encode(reinterpret_cast<const u8*>(c.plain), strlen(c.plain), out, sizeof(out));
        EXPECT_EQ(n, strlen(c.b64));
        EXPECT_STREQ(out, c.b64);
        u8 back[16];
        const u32 m = QvBase64Decode(c.b64, strlen(c.b64), back, sizeof(back));
        ASSERT_EQ(m, strlen(c.plain));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), m), c.plain);
        EXPECT_EQ(back[m], 0);
    }
    // Eight characters fit, but their terminating zero does not. The call then leaves an empty
    // string, not a partial one.
    char small[8];
    EXPECT_EQ(QvBase64Encode(reinterpret_cast<const u8*>("foobar"), 6, small, 8), 0u);
    EXPECT_STREQ(small, "");
}

TEST(Base64, DecodingSkipsLineBreaksAndRefusesJunk)
{
    u8 out[32];
    const char pem[] = "Zm9v\r\nYmFy\n  Zm8=\n";
    EXPECT_EQ(QvBase64Decode(pem, strlen(pem), out, sizeof(out)), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), "foobarfo");
    // Besides foreign characters, these hold data after padding, too much padding, or a lone
    // digit, whose 6 bits cannot make a byte.
    for (const char* bad : {"Zm9v!mFy", "Zm=v", "Zg===", "Z===", "Zm9v\x01", "Z=", "====", "Zg==Zg=="})
        EXPECT_EQ(QvBase64Decode(bad, strlen(bad), out, sizeof(out)), 0u) << bad;
    // Room for the data and its terminating zero is required.
    EXPECT_EQ(QvBase64Decode("Zm9vYmFy", 8, out, 6), 0u);
    EXPECT_EQ(QvBase64Decode("Zm9vYmFy", 8, out, 7), 6u);
    EXPECT_EQ(QvBase64Decode("Zm8", 3, out, sizeof(out)), 2u);  // padding may be left out
}

TEST(Base64, AgreesWithOpensslOnRandomData)
{
    TempDir dir;
    std::mt19937 rng(8);
    // 48 bytes fill one 64-character line of openssl output exactly, 47 fill it with padding, and
    // 100 need a second, shorter line.
    for (u32 size : {1u, 2u, 3u, 47u, 48u, 100u, 1000u}) {
        Bytes data(size);
        for (u8& b : data) b = static_cast<u8>(rng());
        dertest::WriteFile(dir / "in", data);
        std::string theirs;
        ASSERT_EQ(TempDir::Run("openssl base64 -A -in '" + (dir / "in") + "'", &theirs), 0);
        std::string ours(4 * (size + 2) / 3 + 8, '\0');
        const u32 n = QvBase64Encode(data.data(), size, &ours[0], ours.size());
        EXPECT_EQ(ours.substr(0, n), theirs);
        // openssl's wrapped form decodes through the line breaks.
        std::string wrapped;
        ASSERT_EQ(TempDir::Run("openssl base64 -in '" + (dir / "in") + "'", &wrapped), 0);
        // The decoder needs one more byte for its terminating zero, which is dropped before the
        // comparison.
        Bytes back(size + 1);
        EXPECT_EQ(QvBase64Decode(wrapped.data(), wrapped.size(), back.data(), back.size()), size);
        back.resize(size);
        EXPECT_EQ(back, data);
    }
}

TEST(Base58, EncodesWithTheBitcoinAlphabet)
{
    // Each leading zero byte becomes one '1', the digit zero. 3A is 58 = 1*58 + 0, hence "21", and
    // FF is 255 = 4*58 + 23, hence "5Q". The returned length counts the terminating zero.
    struct Case {
        const char* hex;
        const char* text;
    } cases[] = {
        {"0000", "11"},
        {"3A", "21"},
        {"48656C6C6F20576F726C6421", "2NEpo7TZRRrLZSi2U"},
        {"00EB15231DFCEB60925886B67D065299925915AEB172C06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
        {"FF", "5Q"},
    };
    for (const Case& c : cases) {
        Bytes d = Hex(c.hex);
        char out[64];
        u32 len = sizeof(out);
        ASSERT_EQ(QvBase58Encode(d.data(), d.size(), out, &len), QV_OK) << c.hex;
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(len, strlen(c.text) + 1);
    }
    Bytes d = Hex("0000");
    char out[4];
    u32 len = 3;
    EXPECT_EQ(QvBase58Encode(d.data(), d.size(), out, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(QvBase58Encode(d.data(), 0, out, &len), QV_ERR_INVALID_PARAM);
    // Index 64 maps to the padding sign, but the reverse lookup gives -1 for it because it is no
    // digit. The last real digit is 63.
    EXPECT_EQ(GetB64Char(64), '=');
    EXPECT_EQ(GetB64Index('='), -1);
    EXPECT_EQ(GetB64Index('/'), 63);
}
