// Bounded string functions: truncation, termination, null handling.
#include <gtest/gtest.h>

#include <cstring>

#include "common/QvSafeStr.h"

// Checks the bounded string and memory helpers on exact results, in places passing a capacity
// below the real buffer size so that a stray write shows. The copy, append and narrow format
// helpers return 1 for a complete result and 0 for a truncated one, which is still written and
// terminated. The length and comparison helpers take a null pointer as an empty string.
TEST(SafeStr, CopyTruncatesAndTerminates)
{
    char buf[8];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(QvStrCopy(buf, 4, "abcdef"), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'x') << "nothing written past the capacity";
    // Capacity 7 is the tightest fit, six characters and the terminator, so this counts as
    // complete.
    EXPECT_EQ(QvStrCopy(buf, 7, "abcdef"), 1);
    EXPECT_STREQ(buf, "abcdef");

    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(QvStrCopy(buf, 0, "a"), 0);
    EXPECT_EQ(QvStrCopy(nullptr, 4, "a"), 0);
    EXPECT_EQ(QvStrCopy(buf, 4, nullptr), 0);
    EXPECT_EQ(buf[0], 'x') << "bad arguments write nothing";

    wchar_t w[4];
    // Wide capacities count characters, not bytes: 4 leaves room for three and the terminator.
    EXPECT_EQ(QvWcsCopy(w, 4, L"\x4E2D\x6587\x5B57\x7B26"), 0);
    EXPECT_EQ(wcscmp(w, L"\x4E2D\x6587\x5B57"), 0);
}

TEST(SafeStr, CatRespectsCapacity)
{
    char buf[8] = "ab";
    EXPECT_EQ(QvStrCat(buf, sizeof buf, "cd"), 1);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(QvStrCat(buf, sizeof buf, ""), 1);
    // The joined text needs 9 characters with its terminator and the buffer has 8, so "efg" is
    // kept, "h" is dropped and the result is 0.
    EXPECT_EQ(QvStrCat(buf, sizeof buf, "efgh"), 0);
    EXPECT_STREQ(buf, "abcdefg");

    // A destination not terminated inside its capacity is left alone.
    char full[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(QvStrCat(full, sizeof full, "a"), 0);
    EXPECT_EQ(memcmp(full, "wxyz", 4), 0);

    wchar_t w[5] = L"ab";
    EXPECT_EQ(QvWcsCat(w, 5, L"cdef"), 0);
    EXPECT_EQ(wcscmp(w, L"abcd"), 0);
}

TEST(SafeStr, PrintfTruncation)
{
    char buf[8];
    EXPECT_EQ(QvStrPrintf(buf, 3, "%s", "hello"), 0);
    EXPECT_STREQ(buf, "he");
    EXPECT_EQ(QvStrPrintf(buf, sizeof buf, "%d-%s", 42, "x"), 1);
    EXPECT_STREQ(buf, "42-x");
    EXPECT_EQ(QvStrPrintf(nullptr, 3, "x"), 0);

    wchar_t w[8];
    EXPECT_EQ(QvWcsPrintf(w, 3, L"%ls", L"hello"), 1) << "the wide form reports success after truncating";
    // Capacity 3 leaves two characters and the terminator. The return value does not show the cut,
    // so a caller has to look at the text.
    EXPECT_EQ(w[2], L'\0');
    EXPECT_LE(wcslen(w), 2u);
    EXPECT_EQ(QvWcsPrintf(w, 8, L"%d", 7), 1);
    EXPECT_EQ(wcscmp(w, L"7"), 0);
    EXPECT_EQ(QvWcsPrintf(w, 0, L"%d", 7), 0);
}

TEST(SafeStr, Compare)
{
    struct Case {
        const char* a;
        int aLen;
        const char* b;
        int bLen;
        int sign;
    };
    // The rows fix three rules: a null pointer is empty whatever length comes with it, a prefix
    // sorts before the longer text, and bytes compare unsigned, so 0x80 is above 0x01.
    const Case cases[] = {
        {nullptr, 0, "a", 1, -1}, {"a", 1, nullptr, 5, 1},  {"ab", 2, "abc", 3, -1},
        {"abc", 3, "abc", 3, 0},  {"\x80", 1, "\x01", 1, 1}, {"", 0, nullptr, 0, 0},
    };
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const Case& c : cases) EXPECT_EQ(sign(QvMemCmp(c.a, c.aLen, c.b, c.bLen)), c.sign) << c.a;
    EXPECT_EQ(QvMemICmp("AbC", 3, "aBc", 3), 0);
    EXPECT_NE(QvMemICmp("AbD", 3, "aBc", 3), 0);

    EXPECT_EQ(QvStrCmp(nullptr, ""), 0);
    EXPECT_LT(QvStrCmp(nullptr, "a"), 0);
    EXPECT_EQ(QvStrICmp("HeLLo", "hello"), 0);
    EXPECT_EQ(QvWcsICmp(L"HeLLo", L"hello"), 0);
    EXPECT_EQ(QvWcsCmp(nullptr, L""), 0);
}

TEST(SafeStr, LengthsCaseAndMoves)
{
    EXPECT_EQ(QvStrnlen("abc", 2), 2u);
    EXPECT_EQ(QvStrnlen(nullptr, 2), 0u);
    EXPECT_EQ(QvStrnlen("abc", 0), 0u);
    EXPECT_EQ(QvWcsnlen(L"abc", 10), 3u);
    EXPECT_EQ(QvStrlen(nullptr), 0u);

    char s[] = "abc-XYZ";
    QvStrUpper(s, 3);
    EXPECT_STREQ(s, "ABC-XYZ");
    QvStrLower(s, sizeof s);
    EXPECT_STREQ(s, "abc-xyz");
    wchar_t w[] = L"ab\x4E2D";
    QvWcsUpper(w, 3);
    EXPECT_EQ(wcscmp(w, L"AB\x4E2D"), 0);

    char m[6] = "abcde";
    // Source and destination overlap by three bytes. A plain forward copy would read bytes it had
    // just overwritten and give "aaaaa".
    EXPECT_EQ(QvMemMove(m + 1, 5, m, 4), 1);
    EXPECT_EQ(memcmp(m, "aabcd", 5), 0);
    // Unlike QvMemCopy below, a refused move leaves the destination as it was.
    EXPECT_EQ(QvMemMove(m, 2, "xyz", 3), 0);
    EXPECT_EQ(m[0], 'a');
    EXPECT_EQ(QvMemMove(nullptr, 0, nullptr, 0), 1);

    char d[4] = "zzz";
    EXPECT_EQ(QvMemCopy(d, 2, "abc", 3), 0);
    EXPECT_EQ(d[0], 0) << "a failed copy zeroes the destination";
    wchar_t wd[3];
    EXPECT_EQ(QvWMemCopy(wd, 3, L"xyz", 3), 1);
    EXPECT_EQ(wd[2], L'z');

    char tok[] = "a,b;;c";
    char* ctx = nullptr;
    EXPECT_STREQ(QvStrTok(tok, ",;", &ctx), "a");
    // A null string continues from the position kept in ctx. The two semicolons count as one
    // separator, so no empty token appears between b and c.
    EXPECT_STREQ(QvStrTok(nullptr, ",;", &ctx), "b");
    EXPECT_STREQ(QvStrTok(nullptr, ",;", &ctx), "c");
    EXPECT_EQ(QvStrTok(nullptr, ",;", &ctx), nullptr);
    char* none = nullptr;
    EXPECT_EQ(QvStrTok(nullptr, ",", &none), nullptr);
}
