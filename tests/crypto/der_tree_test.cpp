// The BER/DER node tree: parsing, serialising, INTEGER and string readers,
// BIT STRING content, and refusal of malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QvBer.h"
#include "QvCommon.h"
#include "QvDer.h"
#include "der_test_util.h"

using dertest::Bytes;
using dertest::Hex;
using dertest::ToHex;

namespace {

// Parses short hex literals into node trees, checks the fields and serialises them back to hex for
// comparison. The small owner type frees its root when a test ends, even after a failed assertion,
// and its null default covers a parse that produced nothing. Where a test joins nodes by hand, it
// uses raw pointers, because a parent takes over its children and only the topmost node may be
// freed. Sizes follow one pattern: a null output asks for the size, and a second call with enough
// room writes.
struct Tree {
    BlkBerTreeTag* root = nullptr;
    ~Tree() { QvBerTreeFree(root); }
};

// Failure gives the word "error", which no expected hex string equals, so the comparison shows it.
std::string Flat(const BlkBerTreeTag* n)
{
    u32 len = 0;
    if (QvBerTreeFlat(n, nullptr, &len) != QV_OK) return "error";
    Bytes b(len);
    if (QvBerTreeFlat(n, b.data(), &len) != QV_OK) return "error";
    return ToHex(b.data(), len);
}

}  // namespace

TEST(BerTree, ParsesFlattensAndReadsInteger)
{
    Bytes in = Hex("3003020105");
    Tree t;
    ASSERT_EQ(QvBerTreeDeflat(in.data(), in.size(), &t.root), QV_OK);
    EXPECT_EQ(t.root->tag, 0x30);
    EXPECT_EQ(t.root->length, 3u);
    // A constructed node keeps no content pointer. Its bytes live in the children, while length
    // still counts all 3 of them.
    EXPECT_EQ(t.root->content, nullptr);
    ASSERT_NE(t.root->children, nullptr);
    EXPECT_EQ(t.root->children->parent, t.root);
    EXPECT_EQ(Flat(t.root), "3003020105");
    i32 v = 0;
    EXPECT_EQ(QvBerGetInteger(t.root->children, &v), QV_OK);
    EXPECT_EQ(v, 5);

    u32 len = 0;
    EXPECT_EQ(QvBerTreeFlat(t.root, nullptr, &len), QV_OK);
    EXPECT_EQ(len, 5u);
    u8 small[4];
    // Five bytes are needed and four offered. The length keeps the caller's value and does not
    // report the need.
    len = sizeof(small);
    EXPECT_EQ(QvBerTreeFlat(t.root, small, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4u);
}

TEST(BerTree, RefusesMalformedElements)
{
    // Each row breaks one rule. In the first, 3003020105 is complete and the final 00 is left
    // over. The row with 85 has the length 0x100000000, too large for 32 bits. In the nested row
    // the second child announces one byte, but its parent's five are used up. In 1F81 the top bit
    // of 81 says that the identifier goes on to a third byte.
    struct Case {
        const char* hex;
        const char* why;
    } cases[] = {
        {"300302010500", "one byte past the element"},
        {"30030201", "content cut short"},
        {"3004020105", "length past the data"},
        {"0485010000000003414243", "five significant length octets"},
        {"0480", "indefinite length"},
        {"3080020105 0000", "indefinite constructed"},
        {"30050201050201", "child cut short inside its parent"},
        {"1F810104", "identifier longer than two bytes"},
        {"30", "header only"},
        {"", "nothing"},
    };
    for (const Case& c : cases) {
        Bytes in = Hex(c.hex);
        // The pointer starts at a non-null value to prove that a refusal sets it to null and does
        // not just leave it alone.
        BlkBerTreeTag* t = reinterpret_cast<BlkBerTreeTag*>(1);
        EXPECT_EQ(QvBerTreeDeflat(in.data(), in.size(), &t), QV_ERR_INVALID_DATA) << c.why;
        EXPECT_EQ(t, nullptr) << c.why;
    }
}

TEST(BerTree, NonMinimalLengthsAreReadAtTheirTrueSize)
{
    // 82 0003 spends three octets on a length that fits in one. The plain parser reports the
    // header as it stands, 4 bytes, while the tree stores the minimal one, 2 bytes, and serialises
    // with that.
    Bytes in = Hex("04820003414243");
    BlkBerTag h{};
    ASSERT_EQ(QvBerParse(in.data(), in.size(), &h), QV_OK);
    EXPECT_EQ(h.length, 3u);
    EXPECT_EQ(h.headLen, 4u);

    Tree t;
    ASSERT_EQ(QvBerTreeDeflat(in.data(), in.size(), &t.root), QV_OK);
    EXPECT_EQ(t.root->headLen, 2u);
    EXPECT_EQ(Flat(t.root), "0403414243");

    // A non-minimal first child must not shift the second.
    Bytes seq = Hex("3008 0482000141 040142");
    Tree s;
    ASSERT_EQ(QvBerTreeDeflat(seq.data(), seq.size(), &s.root), QV_OK);
    u32 n = 0;
    EXPECT_EQ(QvBerTreeGetChildren(s.root, nullptr, &n), QV_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(s.root->children->content[0], 'A');
    EXPECT_EQ(s.root->children->next->content[0], 'B');
    EXPECT_EQ(Flat(s.root), "3006040141040142");
}

TEST(BerTree, NestingIsBounded)
{
    // Wraps a NULL in the given number of SEQUENCEs, so the tree has depth + 1 levels. The five
    // bytes for the length are one lead octet and up to four more.
    auto nested = [](u32 depth) {
        Bytes b = Hex("0500");
        for (u32 i = 0; i < depth; ++i) {
            Bytes outer = {0x30};
            u8 len[5];
            const u32 n = QvBerEncodeLen(static_cast<u32>(b.size()), len);
            outer.insert(outer.end(), len, len + n);
            outer.insert(outer.end(), b.begin(), b.end());
            b.swap(outer);
        }
        return b;
    };
    // With the NULL inside, this makes exactly QV_BER_MAX_DEPTH levels, the deepest that is
    // accepted.
    Bytes ok = nested(QV_BER_MAX_DEPTH - 1);
    Tree t;
    EXPECT_EQ(QvBerTreeDeflat(ok.data(), ok.size(), &t.root), QV_OK);
    // This depth has to end in a result code and a null tree.
    Bytes deep = nested(5000);
    BlkBerTreeTag* d = nullptr;
    EXPECT_EQ(QvBerTreeDeflat(deep.data(), deep.size(), &d), QV_ERR_INVALID_DATA);
    EXPECT_EQ(d, nullptr);
}

TEST(BerTree, IntegersAsSigned32Bit)
{
    // The top bit of the first byte is the sign: 80 is -128, and 128 needs the 00 in front. Five
    // bytes are more than 32 bits and give their own code, and empty content reads as zero.
    struct Case {
        const char* content;
        QvErrorCode rc;
        i32 value;
    } cases[] = {
        {"FF", QV_OK, -1}, {"0080", QV_OK, 128}, {"80", QV_OK, -128}, {"7FFFFFFF", QV_OK, 0x7FFFFFFF},
        {"0102030405", 0xFFFFFFFFu, 0}, {"", QV_OK, 0},
    };
    for (const Case& c : cases) {
        Bytes content = Hex(c.content);
        Tree t;
        ASSERT_EQ(QvBerTreeNew(QV_TAG_INTEGER, content.size(), content.data(), &t.root), QV_OK);
        i32 v = 12345;
        EXPECT_EQ(QvBerGetInteger(t.root, &v), c.rc) << c.content;
        // After a failure the value is not checked.
        if (c.rc == QV_OK) {
            EXPECT_EQ(v, c.value) << c.content;
        }
    }
    Tree os;
    ASSERT_EQ(QvBerTreeNew(QV_TAG_OCTET_STRING, 1, Hex("05").data(), &os.root), QV_OK);
    i32 v;
    EXPECT_EQ(QvBerGetInteger(os.root, &v), QV_ERR_INVALID_DATA);
}

TEST(BerTree, StringsToText)
{
    Tree bmp;
    // Two UTF-16BE characters, which become the two bytes "AB" in UTF-8. The reported size of 3
    // includes the terminating zero.
    Bytes ab = Hex("00410042");
    ASSERT_EQ(QvBerTreeNew(QV_TAG_BMP, ab.size(), ab.data(), &bmp.root), QV_OK);
    u32 len = 0;
    EXPECT_EQ(QvBerCopySTRING(bmp.root, QV_BER_TEXT_UTF8, nullptr, &len), QV_OK);
    EXPECT_EQ(len, 3u);
    char text[8];
    len = sizeof(text);
    EXPECT_EQ(QvBerCopySTRING(bmp.root, QV_BER_TEXT_UTF8, text, &len), QV_OK);
    EXPECT_STREQ(text, "AB");
    // For UTF-16BE output the length counts 16-bit units, not bytes. Two characters and the
    // terminator are 3 units, which fill the 6 bytes of wide.
    len = 0;
    EXPECT_EQ(QvBerCopySTRING(bmp.root, QV_BER_TEXT_UTF16BE, nullptr, &len), QV_OK);
    EXPECT_EQ(len, 3u);
    u8 wide[6];
    len = 3;
    EXPECT_EQ(QvBerCopySTRING(bmp.root, QV_BER_TEXT_UTF16BE, wide, &len), QV_OK);
    EXPECT_EQ(ToHex(wide, 6), "004100420000");
    // Two units leave no room for the terminator. Here the size needed, 3, is reported back.
    len = 2;
    EXPECT_EQ(QvBerCopySTRING(bmp.root, QV_BER_TEXT_UTF16BE, wide, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 3u);

    // The tag decides how content is cut into characters: 0x1C takes four bytes each, so 0001F600
    // is one character and becomes four bytes of UTF-8. E9 under 0x14 is U+00E9 and becomes C3 A9.
    // An OCTET STRING is not text and is refused whatever it holds.
    struct Case {
        u16 tag;
        const char* content;
        QvErrorCode rc;
        const char* utf8;
    } cases[] = {
        {QV_TAG_UTF8, "E4B8AD E69687", QV_OK, "\xE4\xB8\xAD\xE6\x96\x87"},
        {QV_TAG_PRINTABLE, "4142", QV_OK, "AB"},
        {0x14, "E9", QV_OK, "\xC3\xA9"},  // T61String, one byte a character
        {0x1C, "0001F600", QV_OK, "\xF0\x9F\x98\x80"},
        {QV_TAG_UTF8, "C0AF", QV_ERR_INVALID_DATA, nullptr},    // overlong
        {QV_TAG_UTF8, "EDA080", QV_ERR_INVALID_DATA, nullptr},  // surrogate
        {QV_TAG_UTF8, "E4B8", QV_ERR_INVALID_DATA, nullptr},    // cut off
        {QV_TAG_BMP, "004100", QV_ERR_INVALID_DATA, nullptr},   // odd length
        {0x1C, "00110000", QV_ERR_INVALID_DATA, nullptr},       // past U+10FFFF
        {QV_TAG_OCTET_STRING, "41", QV_ERR_INVALID_DATA, nullptr},
        {QV_TAG_UTF8, "", QV_OK, ""},
    };
    for (const Case& c : cases) {
        Bytes content = Hex(c.content);
        Tree t;
        ASSERT_EQ(QvBerTreeNew(c.tag, content.size(), content.data(), &t.root), QV_OK);
        char out[32];
        len = sizeof(out);
        EXPECT_EQ(QvBerCopySTRING(t.root, QV_BER_TEXT_UTF8, out, &len), c.rc) << c.content;
        if (c.rc == QV_OK) {
            EXPECT_STREQ(out, c.utf8);
            EXPECT_EQ(len, strlen(c.utf8) + 1);
        }
    }
}

TEST(BerTree, BitStrings)
{
    // The first byte says how many low bits of the last one are unused. With 03 the mask is F8, so
    // FF comes out as F8 too. Counts above 7 are refused, and so is a count of 1 with no data to
    // apply it to. A lone 00 is a valid empty string.
    struct Case {
        const char* content;
        QvErrorCode rc;
        const char* bits;
    } cases[] = {
        {"03F8", QV_OK, "F8"}, {"03FF", QV_OK, "F8"}, {"0800", QV_ERR_INVALID_DATA, ""},
        {"00", QV_OK, ""},     {"01", QV_ERR_INVALID_DATA, ""}, {"000102", QV_OK, "0102"},
    };
    for (const Case& c : cases) {
        Bytes content = Hex(c.content);
        u8 out[8];
        u32 len = sizeof(out);
        EXPECT_EQ(DerBitStringRemovePadding(content.data(), content.size(), out, &len), c.rc) << c.content;
        if (c.rc == QV_OK) {
            EXPECT_EQ(ToHex(out, len), c.bits);
        }
    }
    // These readers start from a complete element and have to check the tag first: the same
    // content under 04 is refused.
    Bytes der = Hex("030203F8");
    u8 out[4];
    u32 len = sizeof(out);
    EXPECT_EQ(QvDerGetBitString2(der.data(), der.size(), out, &len), QV_OK);
    EXPECT_EQ(ToHex(out, len), "F8");
    Bytes notBits = Hex("040203F8");
    EXPECT_EQ(QvDerGetBitString2(notBits.data(), notBits.size(), out, &len), QV_ERR_INVALID_DATA);
    Tree t;
    ASSERT_EQ(QvBerTreeDeflat(der.data(), der.size(), &t.root), QV_OK);
    len = 0;
    EXPECT_EQ(QvDerGetBitString(t.root, nullptr, &len), QV_OK);
    EXPECT_EQ(len, 1u);
}

TEST(BerTree, BuildsBottomUpAndComparesDeeply)
{
    BlkBerTreeTag *seq = nullptr, *inner = nullptr, *leaf = nullptr;
    ASSERT_EQ(QvBerTreeNew(0x30, 0, nullptr, &seq), QV_OK);
    ASSERT_EQ(QvBerTreeNew(0x31, 0, nullptr, &inner), QV_OK);
    // The Hex temporary is gone after this statement, so the later output depends on the node
    // having its own copy.
    ASSERT_EQ(QvBerTreeNew(0x04, 2, Hex("AABB").data(), &leaf), QV_OK);
    // The parent is the first argument. A refused call leaves inner unattached, so it can still be
    // added properly below.
    EXPECT_EQ(QvBerTreeAddChild(leaf, inner), QV_ERR_INVALID_PARAM);  // primitive parent
    // The order matters. inner must have its leaf, and so its length of 4, before seq takes it in
    // and counts 2 + 4 = 6.
    ASSERT_EQ(QvBerTreeAddChild(inner, leaf), QV_OK);
    ASSERT_EQ(QvBerTreeAddChild(seq, inner), QV_OK);
    EXPECT_EQ(Flat(seq), "300631040402AABB");

    // Growing an attached node changes it alone; the tree then no longer
    // serialises, rather than writing a header that lies.
    BlkBerTreeTag* extra = nullptr;
    ASSERT_EQ(QvBerTreeNew(0x05, 0, nullptr, &extra), QV_OK);
    ASSERT_EQ(QvBerTreeAddChild(inner, extra), QV_OK);
    // inner grew from 4 to 6 bytes, but seq still says 6 where it would now need 8. Serialising
    // from seq fails on that mismatch, while inner alone is consistent and still works.
    EXPECT_EQ(inner->length, 6u);
    EXPECT_EQ(seq->length, 6u);
    u32 len = 0;
    EXPECT_EQ(QvBerTreeFlat(seq, nullptr, &len), QV_ERR_INVALID_DATA);
    EXPECT_EQ(Flat(inner), "31060402AABB0500");

    // The inputs differ only in the last byte of the innermost node, so a comparison that stopped
    // at the upper levels would miss it. The result is 1 for equal and 0 for different.
    Bytes a = Hex("3009 3107 0405 0102030405");
    Bytes b = Hex("3009 3107 0405 0102030406");
    Tree ta, tb, tc;
    ASSERT_EQ(QvBerTreeDeflat(a.data(), a.size(), &ta.root), QV_OK);
    ASSERT_EQ(QvBerTreeDeflat(b.data(), b.size(), &tb.root), QV_OK);
    ASSERT_EQ(QvBerTreeDeflat(a.data(), a.size(), &tc.root), QV_OK);
    EXPECT_EQ(QvBerTreeCompare(ta.root, tb.root), 0);
    EXPECT_EQ(QvBerTreeCompare(ta.root, tc.root), 1);
    // Freeing the root also releases inner, leaf and extra, which were attached to it.
    QvBerTreeFree(seq);
}

TEST(BerTree, MergeChildrenAndConstructedContent)
{
    BlkBerTreeTag *a = nullptr, *b = nullptr, *m = nullptr;
    ASSERT_EQ(QvBerTreeNew(0x02, 1, Hex("01").data(), &a), QV_OK);
    ASSERT_EQ(QvBerTreeNew(0x02, 1, Hex("02").data(), &b), QV_OK);
    // A primitive tag cannot hold children. After the refusal a and b still belong to the test,
    // and the next call uses them again.
    EXPECT_EQ(QvBerTreeMerge(0x04, a, b, &m), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(m, nullptr);
    ASSERT_EQ(QvBerTreeMerge(0x30, a, b, &m), QV_OK);
    EXPECT_EQ(Flat(m), "3006020101020102");

    // The array is one short: the first child is stored anyway and the count is set to the 2 that
    // are needed. The pointers are the original nodes, not copies.
    BlkBerTreeTag* kids[1];
    u32 n = 1;
    EXPECT_EQ(QvBerTreeGetChildren(m, kids, &n), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(kids[0], a);
    BlkBerTreeTag** all = nullptr;
    ASSERT_EQ(QvBerTreeGetChildrenEx(m, &all, &n), QV_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(all[1], b);
    // Only the array is released here. The nodes in it belong to m, which is freed next.
    QvMemFree(&all);
    QvBerTreeFree(m);

    // Content given for a constructed tag becomes its children.
    Tree c;
    Bytes body = Hex("020101020102");
    ASSERT_EQ(QvBerTreeNew(0x30, body.size(), body.data(), &c.root), QV_OK);
    EXPECT_EQ(Flat(c.root), "3006020101020102");
    BlkBerTreeTag* bad = nullptr;
    // The child announces five bytes and none follow, so no node is created.
    Bytes junk = Hex("0205");
    EXPECT_EQ(QvBerTreeNew(0x30, junk.size(), junk.data(), &bad), QV_ERR_INVALID_DATA);
    EXPECT_EQ(bad, nullptr);
}

TEST(BerTree, FlatHeaderRecordAndEncoders)
{
    BlkBerTag* rec = nullptr;
    Bytes in = Hex("0403414243");
    ASSERT_EQ(QvBerNew(in.data(), in.size(), &rec), QV_OK);
    EXPECT_EQ(rec->length, 3u);
    EXPECT_EQ(memcmp(rec->content, "ABC", 3), 0);
    QvBerFree(rec);
    // No input at all is accepted and gives an empty record, which still has to be freed.
    ASSERT_EQ(QvBerNew(nullptr, 0, &rec), QV_OK);
    EXPECT_EQ(rec->length, 0u);
    QvBerFree(rec);

    // BF has its low five bits set, so 21 belongs to the identifier and the tag is the two-byte
    // value BF21. Bit 20 in BF marks it as constructed.
    Bytes two = Hex("BF2103010203");
    BlkBerTag h{};
    ASSERT_EQ(QvBerParse(two.data(), two.size(), &h), QV_OK);
    EXPECT_EQ(h.tag, 0xBF21);
    EXPECT_EQ(h.constructed, 1u);

    // The rows sit on both sides of the points where the field grows. Up to 7F the length is its
    // own octet, and from 80 on a lead octet counts the bytes that follow, so 0x100 is 82 01 00.
    struct Case {
        u32 length;
        const char* octets;
    } lens[] = {{0x7F, "7F"}, {0x80, "8180"}, {0xFF, "81FF"}, {0x100, "820100"},
                {0xFFFF, "82FFFF"}, {0x10000, "83010000"}, {0x1000000, "8401000000"}};
    for (const Case& c : lens) {
        u8 out[5];
        const u32 n = QvBerEncodeLen(c.length, out);
        // A null output returns the count without writing, so a caller can size a header first.
        EXPECT_EQ(n, QvBerEncodeLen(c.length, nullptr));
        EXPECT_EQ(ToHex(out, n), c.octets);
    }
    u8 t[2];
    EXPECT_EQ(QvBerEncodeTag(0x30, t), 1u);
    EXPECT_EQ(QvBerEncodeTag(0x9F22, t), 2u);
    EXPECT_EQ(ToHex(t, 2), "9F22");
}
