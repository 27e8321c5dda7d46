// Hex text, wildcards, lookups, and character-set conversion checked
// against the iconv command line.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/QvErrors.h"
#include "common/QvString.h"
#include "peer_util.h"

// Calls the hex, search, wildcard and character-set helpers on fixed inputs, and checks
// conversions against what the iconv command makes of the same bytes. For those, IconvPeer runs
// the command on a temporary file, while ToMulti makes the library's two calls, a size query and
// then the conversion, and strips the terminator so that both results compare directly. Calls that
// fill a text buffer take its capacity in the length argument and hand back a size that counts the
// terminator, so the tests set the length again before a call that depends on it.
TEST(Hex, SizeQueryAndStrictDecoding)
{
    const u8 bytes[] = {0x0A, 0xFF};
    char out[8];
    // One short of the four digits and the NUL. The failed call puts 5 in len, and the second call
    // succeeds with that value unchanged.
    u32 len = 4;
    EXPECT_EQ(QvHexToAscA(bytes, 2, out, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(QvHexToAscA(bytes, 2, out, &len), QV_OK);
    EXPECT_STREQ(out, "0AFF");
    EXPECT_EQ(QvHexToAscA(nullptr, 2, out, &len), QV_ERR_INVALID_PARAM);
    wchar_t wout[8];
    len = 8;
    EXPECT_EQ(QvHexToAscW(bytes, 2, wout, &len), QV_OK);
    EXPECT_EQ(wcscmp(wout, L"0AFF"), 0);

    u8 dec[4] = {0x55, 0x55, 0x55, 0x55};
    u32 n = 0;
    // A length of -1 reads up to the terminator.
    EXPECT_EQ(QvAscToHexA("abC", -1, dec, &n), QV_ERR_INVALID_DATA);
    EXPECT_EQ(dec[0], 0x55) << "odd length is refused before anything is written";
    EXPECT_EQ(QvAscToHexA("a1B2", -1, nullptr, &n), QV_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(QvAscToHexA("a1B2", -1, dec, &n), QV_OK);
    EXPECT_EQ(dec[0], 0xA1);
    EXPECT_EQ(dec[1], 0xB2);
    EXPECT_EQ(QvAscToHexA("a1zz", -1, dec, &n), QV_ERR_INVALID_DATA);
    EXPECT_EQ(n, 1u) << "count of bytes decoded before the bad digit";
    // n enters as 1 and the two bytes still decode, so it is not taken as a capacity. The caller
    // has to provide one byte for every two digits.
    EXPECT_EQ(QvAscToHexW(L"ff00", 4, dec, &n), QV_OK);
    EXPECT_EQ(dec[0], 0xFF);
    EXPECT_EQ(QvAscToHexA("", 0, dec, &n), QV_ERR_INVALID_PARAM);

    u8 loose[3] = {};
    // The loose decoder accepts an odd count: the last digit becomes the high half of a byte, so
    // ABC gives AB C0.
    EXPECT_EQ(QvAsc2Hex("ABC", loose), 2u);
    EXPECT_EQ(loose[0], 0xAB);
    EXPECT_EQ(loose[1], 0xC0);
    EXPECT_EQ(QvAsc2Hex("g1", loose), 1u);
    EXPECT_EQ(loose[0], 0x01) << "a non-hex character counts as 0";

    const u8 lead[] = {0, 0, 0x12};
    // The return value counts characters, not bytes: two zero bytes are dropped and 0x12 gives 2.
    EXPECT_EQ(QvHex2AscNoZeroLeading(lead, 3, out), 2u);
    EXPECT_STREQ(out, "12");
    EXPECT_EQ(QvHex2Asc(bytes, 2, out), 4u);
    EXPECT_STREQ(out, "0AFF");

    EXPECT_EQ(QvIsHexrStringA("09afAF", -1), 1);
    EXPECT_EQ(QvIsHexrStringA("09ag", -1), 0);
    // An empty string passes when its length is found from the terminator, but an explicit length
    // of 0 is refused.
    EXPECT_EQ(QvIsHexrStringA("", -1), 1);
    EXPECT_EQ(QvIsHexrStringA("", 0), 0);
    EXPECT_EQ(QvIsHexStringW(L"12x", 2), 1);
}

TEST(Text, SearchTrimAndTables)
{
    EXPECT_STREQ(QvStrTrimLeftA(" \t\r\nabc "), "abc ");
    EXPECT_STREQ(QvStrTrimLeftA("\xE4\xB8\xAD"), "\xE4\xB8\xAD") << "high bytes are text, not blanks";
    EXPECT_EQ(wcscmp(QvStrTrimLeftW(L"  x"), L"x"), 0);
    // The earliest match in the text wins, not the order of the set: '/' is found first although
    // the set lists '\\' before it.
    EXPECT_STREQ(QvStrFindOneOfCharA("path/to\\file", "\\/"), "/to\\file");
    EXPECT_EQ(QvStrFindOneOfCharA("abc", ""), nullptr);
    EXPECT_EQ(QvStrFindOneOfCharA("abc", "xyz"), nullptr);
    // The line ending is not counted, and a text without one gives its whole length.
    EXPECT_EQ(QvStrGetOneLineLengthA("ab\r\ncd"), 2u);
    EXPECT_EQ(QvStrGetOneLineLengthW(L"abc"), 3u);

    // No count is passed, so the last entry has to mark the end of the table. With id 2 present
    // twice, the lookup by id gives the first name, while either name leads back to 2.
    const BlkIdNameTag names[] = {{1, "one"}, {2, "two"}, {2, "deux"}, {0, ""}};
    EXPECT_STREQ(QvFindNameViaId(2, names), "two");
    EXPECT_EQ(QvFindNameViaId(3, names), nullptr);
    EXPECT_EQ(QvFindIdViaName("deux", names), 2u);
    EXPECT_EQ(QvFindIdViaName("three", names), 0xFFFFFFFFu);
    const BlkIdValueTag values[] = {{1, 10}, {2, 20}, {0xFFFFFFFF, 0xFFFFFFFF}};
    EXPECT_EQ(QvFindValueViaId(2, values), 20u);
    EXPECT_EQ(QvFindIdViaValue(10, values), 1u);
    EXPECT_EQ(QvFindValueViaId(9, values), 0xFFFFFFFFu);

    char out[8];
    u32 len = 3;
    EXPECT_EQ(QvChar2Char("abc", out, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(QvChar2Char("abc", out, &len), QV_OK);
    EXPECT_STREQ(out, "abc");
}

TEST(Text, WildcardMatch)
{
    struct Case {
        const char* pattern;
        const char* text;
        int ignoreCase;
        int match;
    };
    // The less obvious rows: a reversed range such as [C-A] works like [A-C], a backslash at the
    // very end stands for itself, and a class that is never closed still matches its members.
    const Case cases[] = {
        {"*.cer", "a.cer", 0, 1},     {"*.cer", ".cer", 0, 1},     {"*.cer", "a.cert", 0, 0},
        {"a?c", "ac", 0, 0},          {"a?c", "abc", 0, 1},        {"[^0-9]x", "ax", 0, 1},
        {"[^0-9]x", "5x", 0, 0},      {"[A-C]", "b", 1, 1},        {"[A-C]", "b", 0, 0},
        {"[C-A]", "B", 0, 1},         {"a\\*", "a*", 0, 1},        {"a\\*", "ab", 0, 0},
        {"a\\", "a\\", 0, 1},         {"**", "", 0, 1},            {"a*", "a", 0, 1},
        {"*b*", "abc", 0, 1},         {"ABC", "abc", 1, 1},        {"ABC", "abc", 0, 0},
        {"[\\]]", "]", 0, 1},         {"[ab", "a", 0, 1},          {"a*b*c", "aXbYbZc", 0, 1},
        {"", "", 0, 1},               {"", "a", 0, 0},             {"?", "", 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QvStrMatch(c.pattern, c.text, c.ignoreCase), c.match) << c.pattern << " vs " << c.text;
    EXPECT_EQ(QvStrMatch(nullptr, "a", 0), 0);
    EXPECT_EQ(QvStrMatchLen("abc", 2, "abX", 2, 0), 1) << "lengths bound both strings";
}

TEST(Text, VidPidAndProgramPath)
{
    u32 id = 0;
    // The vendor id fills the upper 16 bits and the product id the lower: 0x1A2B and 0x3C4D give
    // 0x1A2B3C4D.
    EXPECT_EQ(QvGetVidPidFromName("\\\\?\\hid#VID_1A2B&PID_3C4D#7&1", &id), 1);
    EXPECT_EQ(id, 0x1A2B3C4Du);
    id = 0x55;
    EXPECT_EQ(QvGetVidPidFromName("usb/no-ids", &id), 0);
    EXPECT_EQ(id, 0x55u);
    // With only a vendor id the call returns 0 but still stores 0xABCD, unshifted. Callers must
    // therefore look at the return value before using id.
    EXPECT_EQ(QvGetVidPidFromName("vid_abcd only", &id), 0);
    EXPECT_EQ(id, 0xABCDu);

    char path[4096];
    ASSERT_EQ(QvGetCurrentPath(path), QV_OK);
    ASSERT_GT(strlen(path), 1u);
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(path[strlen(path) - 1], '/');
}

namespace {

// Chinese text in UTF-8: simplified, traditional, and a character outside
// the BMP (U+20BB7), which GB18030 encodes in four bytes.
const std::vector<std::string> kTexts = {
    "\xE4\xB8\xAD\xE6\x96\x87 PIN \xE7\xA0\x81",                 // 中文 PIN 码
    "\xE7\xB9\x81\xE9\xAB\x94\xE4\xB8\xAD\xE6\x96\x87",         // 繁體中文
    "ASCII only",
    "\xE2\x82\xAC\xE5\x8F\xA3\xF0\xA0\xAE\xB7",                 // €口𠮷
};

// The bytes travel through a file, so they need no shell quoting. Error text is discarded, and
// callers learn of a failure from status.
std::string IconvPeer(const peer::TempDir& dir, const std::string& from, const std::string& to,
                      const std::string& bytes, int* status)
{
    const std::string in = dir / "in.txt";
    peer::WriteFile(in, bytes);
    return peer::Run("iconv -f " + from + " -t " + to + " '" + in + "' 2>/dev/null", status);
}

// Converts with a size query first. The queried length may be larger than needed, so the second
// call's length decides where the result ends. On failure the string is empty and rc holds the
// reason.
std::string ToMulti(const std::string& text, u32 src, u32 dst, QvErrorCode* rc)
{
    u32 len = 0;
    *rc = QvMultiByteToMultiByte(text.c_str(), src, dst, nullptr, &len);
    if (*rc != QV_OK) return {};
    std::string out(len, '\0');
    *rc = QvMultiByteToMultiByte(text.c_str(), src, dst, &out[0], &len);
    if (*rc != QV_OK) return {};
    EXPECT_GE(len, 1u);
    EXPECT_EQ(out[len - 1], '\0') << "the length counts the terminator";
    out.resize(len - 1);
    return out;
}

}  // namespace

TEST(Charset, Gb18030AndCp950AgainstIconv)
{
    peer::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    for (const std::string& text : kTexts) {
        int st = -1;
        QvErrorCode rc;
        const std::string gb = ToMulti(text, QV_CP_UTF8, QV_CP_GB18030, &rc);
        ASSERT_EQ(rc, QV_OK) << text;
        EXPECT_EQ(gb, IconvPeer(dir, "UTF-8", "GB18030", text, &st)) << text;
        EXPECT_EQ(st, 0);
        // Converting back to QV_CP_DEFAULT must give the original UTF-8 bytes, so the default page
        // is expected to be UTF-8.
        EXPECT_EQ(ToMulti(gb, QV_CP_GB18030, QV_CP_DEFAULT, &rc), text);
        EXPECT_EQ(rc, QV_OK);

        const std::string big5Peer = IconvPeer(dir, "UTF-8", "CP950", text, &st);
        const std::string big5 = ToMulti(text, QV_CP_UTF8, QV_CP_BIG5, &rc);
        // The command's exit status decides which outcome is expected, so no list of characters
        // that Big5 can hold is needed here.
        if (st == 0) {
            ASSERT_EQ(rc, QV_OK) << text;
            EXPECT_EQ(big5, big5Peer);
            EXPECT_EQ(ToMulti(big5, QV_CP_BIG5, QV_CP_UTF8, &rc), text);
        } else {
            // Characters Big5 lacks (simplified forms, U+20BB7) are refused
            // by both sides alike.
            EXPECT_EQ(rc, QV_ERR_INVALID_DATA) << text;
        }
    }
}

TEST(Charset, WideRoundTripAgainstIconv)
{
    peer::TempDir dir;
    for (const std::string& text : kTexts) {
        u32 n = 0;
        ASSERT_EQ(QvMultiByteToWideChar(text.c_str(), QV_CP_UTF8, nullptr, &n), QV_OK);
        // The query gives an upper bound of one wide character per byte plus the terminator. The
        // first text has 14 bytes, so 15 is returned, while the conversion below reports 9.
        EXPECT_EQ(n, text.size() + 1);
        std::vector<wchar_t> w(n);
        ASSERT_EQ(QvMultiByteToWideChar(text.c_str(), QV_CP_UTF8, w.data(), &n), QV_OK);
        EXPECT_EQ(n, wcslen(w.data()) + 1);
        int st = -1;
        const std::string utf32 = IconvPeer(dir, "UTF-8", "UTF-32LE", text, &st);
        ASSERT_EQ(st, 0);
        // The comparison relies on a 4-byte little-endian wchar_t, as on common Linux targets.
        // Checking the size first keeps memcmp inside both buffers.
        ASSERT_EQ(utf32.size(), (n - 1) * 4);
        EXPECT_EQ(memcmp(utf32.data(), w.data(), utf32.size()), 0);

        u32 m = 0;
        ASSERT_EQ(QvWideCharToMultiByte(w.data(), QV_CP_GB18030, nullptr, &m), QV_OK);
        std::string gb(m, '\0');
        ASSERT_EQ(QvWideCharToMultiByte(w.data(), QV_CP_GB18030, &gb[0], &m), QV_OK);
        gb.resize(m - 1);
        EXPECT_EQ(gb, IconvPeer(dir, "UTF-8", "GB18030", text, &st));

        // A character takes at least one byte in UTF-8, so the UTF-8 size plus one is enough room.
        std::vector<wchar_t> back(text.size() + 1);
        u32 k = static_cast<u32>(back.size());
        ASSERT_EQ(QvMultiByteToWideChar(gb.c_str(), QV_CP_GB18030, back.data(), &k), QV_OK);
        EXPECT_EQ(wcscmp(back.data(), w.data()), 0);
    }
}

TEST(Charset, ErrorsAndSizeQuery)
{
    u32 len = 64;
    char out[64];
    // Broken UTF-8, a truncated GB18030 sequence, a lone continuation byte.
    for (const char* bad : {"\xE4\xB8", "ok\xC3(", "\x80"}) {
        // A failed call may have changed len, so the capacity is set again for each input.
        len = sizeof out;
        EXPECT_EQ(QvMultiByteToMultiByte(bad, QV_CP_UTF8, QV_CP_GB18030, out, &len), QV_ERR_INVALID_DATA);
    }
    len = sizeof out;
    EXPECT_EQ(QvMultiByteToMultiByte("\x81", QV_CP_GB18030, QV_CP_UTF8, out, &len), QV_ERR_INVALID_DATA);
    wchar_t w[16];
    len = 16;
    EXPECT_EQ(QvMultiByteToWideChar("\xFF\xFE", QV_CP_UTF8, w, &len), QV_ERR_INVALID_DATA);
    // One past 0x10FFFF, the last Unicode code point.
    const wchar_t badWide[] = {0x110000, 0};
    len = sizeof out;
    EXPECT_EQ(QvWideCharToMultiByte(badWide, QV_CP_UTF8, out, &len), QV_ERR_INVALID_DATA);
    // Big5 has no form for an emoji.
    const wchar_t emoji[] = {0x1F600, 0};
    len = sizeof out;
    EXPECT_EQ(QvWideCharToMultiByte(emoji, QV_CP_BIG5, out, &len), QV_ERR_INVALID_DATA);

    // Invalid arguments.
    len = sizeof out;
    EXPECT_EQ(QvMultiByteToMultiByte("", QV_CP_UTF8, QV_CP_GB18030, out, &len), QV_ERR_INVALID_PARAM);
    // 1252 and 437 are real code pages but not supported here, which counts as a bad argument and
    // not as bad data.
    EXPECT_EQ(QvMultiByteToMultiByte("a", 1252, QV_CP_GB18030, out, &len), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvMultiByteToWideChar("a", 437, w, &len), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvWideCharToMultiByte(L"", QV_CP_UTF8, out, &len), QV_ERR_INVALID_PARAM);

    // Equal code pages copy without validating; 65001 -> 0 goes through iconv.
    len = sizeof out;
    EXPECT_EQ(QvMultiByteToMultiByte("\xFF", QV_CP_UTF8, QV_CP_UTF8, out, &len), QV_OK);
    EXPECT_EQ(len, 2u);
    len = sizeof out;
    EXPECT_EQ(QvMultiByteToMultiByte("\xFF", QV_CP_UTF8, QV_CP_DEFAULT, out, &len), QV_ERR_INVALID_DATA);
    len = sizeof out;
    EXPECT_EQ(QvMultiByteToMultiByte("abc", QV_CP_UTF8, QV_CP_DEFAULT, out, &len), QV_OK);
    EXPECT_STREQ(out, "abc");

    // Too small: the estimate comes back.
    const char* zh = "\xE4\xB8\xAD\xE6\x96\x87";
    len = 2;
    EXPECT_EQ(QvMultiByteToMultiByte(zh, QV_CP_UTF8, QV_CP_GB18030, out, &len), QV_ERR_BUFFER_TOO_SMALL);
    // The estimate allows 4 bytes for each of the 6 source bytes and 4 for the terminator, 28 in
    // all, although 5 are enough.
    EXPECT_EQ(len, 4 * 6u + 4);
    len = 2;
    EXPECT_EQ(QvMultiByteToWideChar(zh, QV_CP_UTF8, w, &len), QV_ERR_BUFFER_TOO_SMALL);
    // Six source bytes plus the NUL, although only 3 wide characters are needed.
    EXPECT_EQ(len, 7u);
    len = 3;  // exactly enough: two characters and the NUL
    EXPECT_EQ(QvMultiByteToWideChar(zh, QV_CP_UTF8, w, &len), QV_OK);
    EXPECT_EQ(len, 3u);
    len = 5;  // GB18030 needs 4 bytes and the NUL; the estimate is not required
    EXPECT_EQ(QvMultiByteToMultiByte(zh, QV_CP_UTF8, QV_CP_GB18030, out, &len), QV_OK);
    EXPECT_EQ(len, 5u);

    u32 used = 0;
    EXPECT_EQ(iconv_convert("NO-SUCH-CHARSET", "UTF-8", "a", 1, out, sizeof out, &used), QV_ERR_INVALID_PARAM);
    // This character takes two bytes in GB18030. One byte is too small and two fit exactly,
    // because this function counts no terminator.
    EXPECT_EQ(iconv_convert("UTF-8", "GB18030", "\xE4\xB8\xAD", 3, out, 1, &used), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(iconv_convert("UTF-8", "GB18030", "\xE4\xB8\xAD", 3, out, 2, &used), QV_OK);
    EXPECT_EQ(used, 2u);
}

TEST(Text, WildcardManyStarsStaysFast)
{
    // Exponential backtracking would take far longer than the test timeout.
    const std::string text(4000, 'a');
    std::string pattern;
    for (int i = 0; i < 40; ++i) pattern += "*a";
    // The final b never occurs, so a matcher that retries every placement of 40 stars over 4000
    // characters would not finish in reasonable time.
    EXPECT_EQ(QvStrMatch((pattern + "b").c_str(), text.c_str(), 0), 0);
    // The same prefix matches once the b is gone, so the result above comes from the b alone.
    EXPECT_EQ(QvStrMatch((pattern + "*").c_str(), text.c_str(), 0), 1);
    // The first star takes xx, the digit class 5, the question mark Z and the last class b,
    // leaving nothing for the final star.
    EXPECT_EQ(QvStrMatch("*[0-9]?[a-c]*", "xx5Zb", 1), 1);
}
