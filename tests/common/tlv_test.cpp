// TLV tree codec: default encodings, tree editing, parsing of hostile
// input, and trees accepted by `openssl asn1parse`.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/QvErrors.h"
#include "common/QvTlv.h"
#include "peer_util.h"

namespace {

using Bytes = std::vector<u8>;

// Three null callbacks select the built-in codec. The constructor uses EXPECT because ASSERT
// returns from the function, which a constructor does not allow.
struct Codec {
    BlkTlvCodecTag* c = nullptr;
    Codec() { EXPECT_EQ(QvTlvCodecCreate(nullptr, nullptr, nullptr, &c), QV_OK); }
    ~Codec() { QvTlvCodecFree(c); }
};

// Owns the tree under n and frees it at the end of the scope, also when an ASSERT leaves the test
// early. It must not be copied, as both copies would free the same nodes.
struct Tree {
    BlkTlvNodeTag* n = nullptr;
    ~Tree() { QvTlvTreeFree(&n); }
};

// The content goes by size and not by terminator, so it may hold zero bytes. The node belongs to
// the caller until it is linked into a tree.
BlkTlvNodeTag* Leaf(const BlkTlvCodecTag* c, u32 tag, const std::string& content)
{
    BlkTlvNodeTag* n = nullptr;
    EXPECT_EQ(QvTlvTreeNew(c, tag, static_cast<u32>(content.size()),
                           reinterpret_cast<const u8*>(content.data()), &n),
              QV_OK);
    return n;
}

// Asks for the size with a null buffer, then writes into exactly that much room. The size reported
// by the second call must agree with the first.
Bytes Flat(const BlkTlvCodecTag* c, const BlkTlvNodeTag* n)
{
    u32 len = 0;
    EXPECT_EQ(QvTlvTreeFlat(c, n, nullptr, &len), QV_OK);
    Bytes out(len);
    EXPECT_EQ(QvTlvTreeFlat(c, n, out.data(), &len), QV_OK);
    EXPECT_EQ(len, out.size());
    return out;
}

Bytes Nested(u32 levels)
{
    // levels constructed SEQUENCEs around one OCTET STRING, long-form lengths.
    Bytes b;
    // Each level costs 6 bytes, 0x30, 0x84 and four length bytes, and the innermost leaf takes 3.
    b.reserve(6 * static_cast<size_t>(levels) + 3);
    for (u32 i = 0; i < levels; ++i) {
        // For 3 levels the lengths are 15, 9 and 3, and the whole encoding is 21 bytes. Written
        // outermost first in a loop, so even 20000 levels need no recursion here.
        const u32 n = 6 * (levels - 1 - i) + 3;  // what this level encloses
        for (u8 x : {u8(0x30), u8(0x84), u8(n >> 24), u8(n >> 16), u8(n >> 8), u8(n)}) b.push_back(x);
    }
    for (u8 x : {u8(0x04), u8(0x01), u8(0xAA)}) b.push_back(x);
    return b;
}

}  // namespace

TEST(Tlv, DefaultEncodings)
{
    Codec k;
    struct Case {
        bool isTag;
        u32 value;
        Bytes bytes;
    };
    // Tags are written in as few bytes as they need, but a length takes three bytes after 0x83
    // even for 5. Only from 0x1000000 on does it move to 0x84 and four bytes.
    const Case cases[] = {
        {true, 0x30, {0x30}},
        {true, 0x9F01, {0x9F, 0x01}},
        {false, 5, {0x83, 0, 0, 5}},
        {false, 0xFFFFFF, {0x83, 0xFF, 0xFF, 0xFF}},
        {false, 0x1000000, {0x84, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        u8 out[8];
        u8 len = 0;
        auto call = [&](u8* o, u8* l) {
            return c.isTag ? QvTlvEncodeTag(k.c, c.value, o, l) : QvTlvEncodeLen(k.c, c.value, o, l);
        };
        ASSERT_EQ(call(nullptr, &len), QV_OK);
        EXPECT_EQ(len, c.bytes.size());
        // One byte too few: the call refuses and puts the needed size in len, which then serves as
        // the capacity for the call that succeeds.
        len = static_cast<u8>(c.bytes.size() - 1);
        EXPECT_EQ(call(out, &len), QV_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, c.bytes.size());
        ASSERT_EQ(call(out, &len), QV_OK);
        EXPECT_EQ(Bytes(out, out + len), c.bytes) << c.value;
    }
    u8 len;
    EXPECT_EQ(QvTlvEncodeTag(nullptr, 1, nullptr, &len), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvTlvEncodeTag(k.c, 1, nullptr, nullptr), QV_ERR_INVALID_PARAM);

    BlkTlvCodecTag* c = nullptr;
    // The callbacks come as a set: either all three are given or none is.
    EXPECT_EQ(QvTlvCodecCreate(QvTlvDefaultParseHeader, nullptr, nullptr, &c), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvTlvCodecCreate(QvTlvDefaultParseHeader, QvTlvDefaultEncodeTag, nullptr, &c), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvTlvCodecCreate(nullptr, nullptr, nullptr, nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvTlvCodecFree(nullptr), QV_ERR_INVALID_PARAM);
}

TEST(Tlv, HeaderParsing)
{
    struct Case {
        Bytes in;
        u32 header;  // 0: refused
        u32 tag, length, constructed;
    };
    // 0x80 is read as length 0, not as the start of an indefinite form, and 0x81 0x02 is accepted
    // although one byte would do. In the wrapping case a header of 6 plus 0xFFFFFFFF is 5 in 32
    // bits, which would seem to fit into the 7 bytes given.
    const Case cases[] = {
        {{0x30, 0x80}, 2, 0x30, 0, 1},
        {{0x30, 0x85, 0, 0, 0, 0, 1}, 0, 0, 0, 0},
        {{0x9F, 0x01, 0x02, 0xAA, 0xBB}, 3, 0x9F01, 2, 0},
        {{0x04, 0x81, 0x02, 0xAA, 0xBB}, 3, 0x04, 2, 0},
        {{0x04, 0x82, 0x01}, 0, 0, 0, 0},                           // length bytes cut off
        {{0x04, 0x03, 0xAA}, 0, 0, 0, 0},                           // content cut off
        {{0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, 0, 0, 0, 0},   // would wrap h + length
        {{0x9F, 0x01}, 0, 0, 0, 0},                                 // no length byte
        {{0x04}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        u32 tag = 0, length = 0, cons = 0;
        const u32 h = QvTlvDefaultParseHeader(c.in.data(), static_cast<u32>(c.in.size()), &tag, &length, &cons);
        EXPECT_EQ(h, c.header) << testing::PrintToString(c.in);
        // The outputs are compared only for an accepted header.
        if (h) {
            EXPECT_EQ(tag, c.tag);
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(cons, c.constructed);
        }
    }
}

TEST(Tlv, EditingKeepsLengths)
{
    Codec k;
    Tree top;
    ASSERT_EQ(QvTlvTreeNew(k.c, 0x30, 0, nullptr, &top.n), QV_OK);
    BlkTlvNodeTag* mid = nullptr;
    ASSERT_EQ(QvTlvTreeNew(k.c, 0x31, 0, nullptr, &mid), QV_OK);
    ASSERT_EQ(QvTlvTreeAddChild(k.c, top.n, mid), QV_OK);
    // An empty child still costs its own header: 1 tag byte and 4 length bytes.
    EXPECT_EQ(top.n->length, 5u);
    ASSERT_EQ(QvTlvTreeAddChild(k.c, mid, Leaf(k.c, 0x04, "abc")), QV_OK);
    EXPECT_EQ(mid->length, 8u) << "3 content bytes + 1 tag byte + 4 length bytes";
    // The new length has to travel up to every ancestor: the 5 header bytes of mid plus its 8
    // bytes of content.
    EXPECT_EQ(top.n->length, 13u);
    EXPECT_EQ(top.n->headerLen, 5u);

    // A one-byte leaf takes 6 bytes, so mid goes from 8 to 14 and top from 13 to 19.
    ASSERT_EQ(QvTlvTreeAddSibling(k.c, mid->child, Leaf(k.c, 0x02, "\x05")), QV_OK);
    EXPECT_EQ(mid->length, 14u);
    EXPECT_EQ(top.n->length, 19u);
    EXPECT_EQ(mid->child->next->parent, mid);

    // Moving a node takes it (and the siblings after it) out of its parent.
    BlkTlvNodeTag* moved = mid->child;
    ASSERT_EQ(QvTlvTreeAddSibling(k.c, mid, moved), QV_OK);
    EXPECT_EQ(mid->child, nullptr);
    EXPECT_EQ(mid->length, 0u);
    // mid is now an empty 5, followed by the moved leaves of 8 and 6. The sum is 19 as before,
    // because the leaves only changed level.
    EXPECT_EQ(top.n->length, 5u + 8 + 6);
    EXPECT_EQ(QvTlvTreeFind(top.n->child, 0x02), moved->next);
    EXPECT_EQ(QvTlvTreeFindTag(top.n->child, 0x77), nullptr);

    // Deleting the head of a chain moves the caller's head.
    BlkTlvNodeTag* head = top.n->child;
    // Removes the empty mid, 5 of the 19 bytes. The parent's child pointer has to move along with
    // the caller's head.
    ASSERT_EQ(QvTlvTreeDeleteByTag(k.c, &head, 0x31), QV_OK);
    EXPECT_EQ(head, moved);
    EXPECT_EQ(top.n->child, moved);
    EXPECT_EQ(top.n->length, 14u);
    // Takes off the 6 bytes of the one-byte leaf; the next deletion takes the remaining 8.
    ASSERT_EQ(QvTlvTreeDeleteChildByTag(k.c, top.n, 0x02), QV_OK);
    EXPECT_EQ(top.n->length, 8u);
    ASSERT_EQ(QvTlvTreeDeleteChildByTag(k.c, top.n, 0x04), QV_OK);
    EXPECT_EQ(top.n->child, nullptr);
    EXPECT_EQ(top.n->length, 0u);
    // Without children the node is still written, as a header with length 0.
    EXPECT_EQ(Flat(k.c, top.n), (Bytes{0x30, 0x83, 0, 0, 0}));
}

TEST(Tlv, LinkingANodeUnderItselfIsRefused)
{
    Codec k;
    Tree top;
    ASSERT_EQ(QvTlvTreeNew(k.c, 0x30, 0, nullptr, &top.n), QV_OK);
    BlkTlvNodeTag* kid = Leaf(k.c, 0x04, "x");
    ASSERT_EQ(QvTlvTreeAddChild(k.c, top.n, kid), QV_OK);
    // Each of these links would close a loop, and a walk down the children or along the siblings
    // would then not end.
    EXPECT_EQ(QvTlvTreeAddChild(k.c, top.n, top.n), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvTlvTreeAddChild(k.c, kid, top.n), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvTlvTreeAddSibling(k.c, kid, top.n), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvTlvTreeAddSibling(k.c, top.n, top.n), QV_ERR_INVALID_PARAM);
    BlkTlvNodeTag* next = Leaf(k.c, 0x05, "");
    ASSERT_EQ(QvTlvTreeAddSibling(k.c, top.n, next), QV_OK);
    EXPECT_EQ(QvTlvTreeAddSibling(k.c, top.n, next), QV_ERR_INVALID_PARAM) << "already in the chain";
    // A node that claims a parent it is not listed under is a broken link.
    BlkTlvNodeTag* stray = Leaf(k.c, 0x04, "y");
    // Set by hand, so that the node points to a parent whose child list does not contain it.
    stray->parent = top.n;
    EXPECT_EQ(QvTlvTreeAddChild(k.c, top.n, stray), QV_ERR_INVALID_DATA);
    // The refused node still belongs to the test. Its false parent is cleared before it is freed.
    stray->parent = nullptr;
    QvTlvTreeFree(&stray);
    // A length of 3 with no bytes to copy is refused.
    EXPECT_EQ(QvTlvTreeNew(k.c, 1, 3, nullptr, &stray), QV_ERR_INVALID_PARAM);
}

TEST(Tlv, FlatSizeQueryAndDeflat)
{
    Codec k;
    // Two elements side by side with nothing around them, which parse into a chain of siblings.
    const Bytes two = {0x04, 0x01, 0xAA, 0x02, 0x02, 0x01, 0x00};
    Tree t;
    ASSERT_EQ(QvTlvTreeDeflat(k.c, two.data(), static_cast<u32>(two.size()), &t.n), QV_OK);
    ASSERT_NE(t.n, nullptr);
    ASSERT_NE(t.n->next, nullptr);
    EXPECT_EQ(t.n->next->next, nullptr);
    EXPECT_EQ(t.n->next->tag, 0x02u);

    // The added header promises 5 bytes that are not there. The whole input fails, and the two
    // good elements before it are not handed out.
    Bytes trailing = two;
    trailing.push_back(0x04);
    trailing.push_back(0x05);
    Tree bad;
    EXPECT_EQ(QvTlvTreeDeflat(k.c, trailing.data(), static_cast<u32>(trailing.size()), &bad.n),
              QV_ERR_INVALID_DATA);
    EXPECT_EQ(bad.n, nullptr);

    u32 len = 0;
    ASSERT_EQ(QvTlvTreeFlat(k.c, t.n, nullptr, &len), QV_OK);
    // Two headers of 5 bytes and contents of 1 and 2 bytes make 13, against 7 in the input.
    EXPECT_EQ(len, 2 * 5u + 1 + 2);
    // The four spare bytes hold a pattern that shows any write past the end.
    Bytes out(len + 4, 0xEE);
    // Unlike the tag and length encoders, which report the needed size, a refused flatten leaves
    // the length alone and writes nothing.
    u32 shortLen = len - 1;
    EXPECT_EQ(QvTlvTreeFlat(k.c, t.n, out.data(), &shortLen), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortLen, len - 1) << "the length is left as it was";
    EXPECT_EQ(out[0], 0xEE);
    u32 room = static_cast<u32>(out.size());
    ASSERT_EQ(QvTlvTreeFlat(k.c, t.n, out.data(), &room), QV_OK);
    EXPECT_EQ(room, len);
    EXPECT_EQ(out[len], 0xEE) << "nothing written past the reported size";

    BlkTlvNodeTag* one = nullptr;
    // Reads just the first element and ignores the bytes after it.
    ASSERT_EQ(QvTlvNodeParse(k.c, two.data(), static_cast<u32>(two.size()), &one), QV_OK);
    EXPECT_EQ(one->length, 1u);
    EXPECT_EQ(one->next, nullptr);
    QvTlvTreeFree(&one);
}

TEST(Tlv, ShortFormInputFlattensWithRealHeaderSizes)
{
    Codec k;
    // SEQUENCE { OCTET STRING AA, INTEGER 5 } with short-form lengths: the
    // stored header lengths (2) differ from what the default codec writes (5).
    const Bytes in = {0x30, 0x06, 0x04, 0x01, 0xAA, 0x02, 0x01, 0x05};
    Tree t;
    ASSERT_EQ(QvTlvTreeDeflat(k.c, in.data(), static_cast<u32>(in.size()), &t.n), QV_OK);
    EXPECT_EQ(t.n->headerLen, 2u);
    const Bytes out = Flat(k.c, t.n);
    // The outer length is 12, two leaves of 5 header bytes and 1 content byte. Using the stored
    // headers of 2 would give 6, and a reader would stop in the middle of the first leaf.
    const Bytes expect = {0x30, 0x83, 0, 0, 12, 0x04, 0x83, 0, 0, 1, 0xAA, 0x02, 0x83, 0, 0, 1, 0x05};
    EXPECT_EQ(out, expect);
    Tree again;
    ASSERT_EQ(QvTlvTreeDeflat(k.c, out.data(), static_cast<u32>(out.size()), &again.n), QV_OK);
    EXPECT_EQ(again.n->child->content[0], 0xAA);
    EXPECT_EQ(again.n->child->next->content[0], 0x05);
}

TEST(Tlv, OpenSslAcceptsDefaultCodecTrees)
{
    Codec k;
    Tree t;
    ASSERT_EQ(QvTlvTreeNew(k.c, 0x30, 0, nullptr, &t.n), QV_OK);
    // The explicit size keeps the zero byte in the middle, where a plain string literal would end.
    ASSERT_EQ(QvTlvTreeAddChild(k.c, t.n, Leaf(k.c, 0x02, std::string("\x01\x00\x01", 3))), QV_OK);
    BlkTlvNodeTag* set = nullptr;
    ASSERT_EQ(QvTlvTreeNew(k.c, 0x31, 0, nullptr, &set), QV_OK);
    ASSERT_EQ(QvTlvTreeAddChild(k.c, t.n, set), QV_OK);
    ASSERT_EQ(QvTlvTreeAddChild(k.c, set, Leaf(k.c, 0x0C, "\xE4\xB8\xAD\xE6\x96\x87")), QV_OK);
    ASSERT_EQ(QvTlvTreeAddChild(k.c, set, Leaf(k.c, 0x04, std::string(300, 'z'))), QV_OK);
    ASSERT_EQ(QvTlvTreeAddChild(k.c, t.n, Leaf(k.c, 0x9F21, "ctx")), QV_OK);
    const Bytes der = Flat(k.c, t.n);

    peer::TempDir dir;
    const std::string file = dir / "tree.der";
    peer::WriteFile(file, std::string(der.begin(), der.end()));
    int st = -1;
    // The error stream is joined to the output so that the search for "Error" below covers it.
    const std::string out = peer::Run("openssl asn1parse -inform DER -i -in '" + file + "' 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    // The INTEGER takes 8 bytes. The SET takes 5 plus 11 for the text and 305 for the OCTET
    // STRING, 321 in all. The last leaf takes 9, with its two tag bytes. Together that is 338.
    EXPECT_NE(out.find("d=0  hl=5 l= 338 cons: SEQUENCE"), std::string::npos) << out;
    EXPECT_NE(out.find("prim:  INTEGER           :010001"), std::string::npos) << out;
    EXPECT_NE(out.find("cons:  SET"), std::string::npos) << out;
    EXPECT_NE(out.find("UTF8STRING"), std::string::npos) << out;
    EXPECT_NE(out.find("l= 300 prim:   OCTET STRING"), std::string::npos) << out;
    // 0x9F announces a context tag whose number is in the next byte, and 0x21 is 33.
    EXPECT_NE(out.find("cont [ 33 ]"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;

    Tree back;
    ASSERT_EQ(QvTlvTreeDeflat(k.c, der.data(), static_cast<u32>(der.size()), &back.n), QV_OK);
    EXPECT_EQ(QvTlvTreeCompare(t.n, back.n), 1);
    // Flips one bit of the text leaf inside the SET, so the comparison has to go down two levels
    // to see it.
    back.n->child->next->child->content[0] ^= 1;
    EXPECT_EQ(QvTlvTreeCompare(t.n, back.n), 0);
    EXPECT_EQ(QvTlvTreeCompare(t.n, nullptr), 0);
}

TEST(Tlv, HostileInputIsRefused)
{
    Codec k;
    // Three levels make 21 bytes, so the cuts below run from 1 to 20 and fall in headers as well
    // as in content.
    const Bytes good = Nested(3);
    // Every truncation of a valid encoding is refused.
    for (size_t n = 1; n < good.size(); ++n) {
        Tree t;
        EXPECT_EQ(QvTlvTreeDeflat(k.c, good.data(), static_cast<u32>(n), &t.n), QV_ERR_INVALID_DATA) << n;
        EXPECT_EQ(t.n, nullptr);
    }
    // Over-long lengths, including ones where header + length wraps 32 bits.
    for (const Bytes& b : {Bytes{0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFC, 1, 2, 3, 4},
                           Bytes{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x00},
                           Bytes{0x30, 0x03, 0x04, 0x05, 0xAA}}) {
        // In the first input 6 + 0xFFFFFFFC is 2 in 32 bits, which would look as if it fitted. In
        // the last one the outer length is right, but the inner leaf claims 5 bytes and has 1.
        Tree t;
        EXPECT_EQ(QvTlvTreeDeflat(k.c, b.data(), static_cast<u32>(b.size()), &t.n), QV_ERR_INVALID_DATA);
    }
    // Nesting up to the limit parses; deeper is refused without exhausting the stack.
    {
        const Bytes ok = Nested(QV_TLV_MAX_DEPTH);
        Tree t;
        ASSERT_EQ(QvTlvTreeDeflat(k.c, ok.data(), static_cast<u32>(ok.size()), &t.n), QV_OK);
        const Bytes out = Flat(k.c, t.n);
        // Each level saves a byte by going from 0x84 to 0x83, while the leaf's length field grows
        // from one byte to four, hence the 3.
        EXPECT_EQ(out.size(), ok.size() - QV_TLV_MAX_DEPTH + 3) << "written with 0x83 lengths";
        Tree again;
        ASSERT_EQ(QvTlvTreeDeflat(k.c, out.data(), static_cast<u32>(out.size()), &again.n), QV_OK);
        // The comparison looks at the stored lengths too, so the same content read from a
        // different encoding does not count as equal. Flattening both gives the same bytes.
        EXPECT_EQ(QvTlvTreeCompare(t.n, again.n), 0) << "stored lengths differ";
        EXPECT_EQ(Flat(k.c, again.n), out);
    }
    // One step past the limit, and then far past it.
    for (u32 depth : {QV_TLV_MAX_DEPTH + 1, 20000u}) {
        const Bytes deep = Nested(depth);
        Tree t;
        EXPECT_EQ(QvTlvTreeDeflat(k.c, deep.data(), static_cast<u32>(deep.size()), &t.n), QV_ERR_INVALID_DATA);
    }
    EXPECT_EQ(QvTlvTreeDeflat(k.c, nullptr, 4, nullptr), QV_ERR_INVALID_PARAM);
}

TEST(Tlv, RandomInputNeverFaults)
{
    Codec k;
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(20261214);
    for (int i = 0; i < 3000; ++i) {
        Bytes b(1 + rng() % 64);
        for (u8& x : b) x = static_cast<u8>(rng());
        if (i % 2) b[0] |= 0x20;  // constructed, to reach the nested parser
        // Gives every third input a short-form length that matches its size: 10 bytes get the
        // length 8. Purely random lengths would seldom get past the header.
        if (i % 3 == 0 && b.size() > 2) b[1] = static_cast<u8>(b.size() - 2);
        Tree t;
        // A refusal is a fine outcome here. An accepted input must also flatten, first for its
        // size and then into a buffer of that size.
        if (QvTlvTreeDeflat(k.c, b.data(), static_cast<u32>(b.size()), &t.n) == QV_OK) {
            u32 len = 0;
            EXPECT_EQ(QvTlvTreeFlat(k.c, t.n, nullptr, &len), QV_OK);
            Bytes out(len);
            EXPECT_EQ(QvTlvTreeFlat(k.c, t.n, out.data(), &len), QV_OK);
        }
    }
}

namespace {
// A codec of one tag byte and a two-byte big-endian length.
u32 ParseTl2(const u8* p, u32 n, u32* tag, u32* len, u32* cons)
{
    // All three header bytes must be there before they are read.
    if (n < 3) return 0;
    *tag = p[0];
    *len = u32{p[1]} << 8 | p[2];
    *cons = p[0] >= 0x80;
    // Subtracting from n, which is at least 3 here, avoids a sum that could wrap. The result is
    // the header size, or 0 to refuse content that is cut off.
    return n - 3 >= *len ? 3 : 0;
}
// Returns the size even without a buffer, which is how the size is asked for. Only the low byte of
// the tag is written.
u32 EncTag1(u32 tag, u8* out)
{
    if (out) out[0] = static_cast<u8>(tag);
    return 1;
}
// Writes the low 16 bits, so this format carries lengths up to 65535.
u32 EncLen2(u32 len, u8* out)
{
    if (out) {
        out[0] = static_cast<u8>(len >> 8);
        out[1] = static_cast<u8>(len);
    }
    return 2;
}
}  // namespace

TEST(Tlv, CustomCodecAndFormerLeaf)
{
    BlkTlvCodecTag* c = nullptr;
    ASSERT_EQ(QvTlvCodecCreate(ParseTl2, EncTag1, EncLen2, &c), QV_OK);
    Tree t;
    // The tag has its top bit set, which ParseTl2 reads as constructed, so the encoding can be
    // parsed back into a parent with children.
    t.n = Leaf(c, 0x81, "old content that must not come back");
    // The first child turns the leaf into a parent, and its old text no longer counts: the length
    // becomes 5 for this child plus 3 for the empty one.
    ASSERT_EQ(QvTlvTreeAddChild(c, t.n, Leaf(c, 0x01, "ab")), QV_OK);
    ASSERT_EQ(QvTlvTreeAddChild(c, t.n, Leaf(c, 0x02, "")), QV_OK);
    EXPECT_EQ(t.n->length, 5u + 3);
    const Bytes out = Flat(c, t.n);
    EXPECT_EQ(out, (Bytes{0x81, 0, 8, 0x01, 0, 2, 'a', 'b', 0x02, 0, 0}));
    Tree back;
    ASSERT_EQ(QvTlvTreeDeflat(c, out.data(), static_cast<u32>(out.size()), &back.n), QV_OK);
    EXPECT_EQ(QvTlvTreeCompare(t.n, back.n), 1);
    // Once its children are gone the node is empty, not its old content.
    ASSERT_EQ(QvTlvTreeDeleteChildByTag(c, t.n, 0x01), QV_OK);
    ASSERT_EQ(QvTlvTreeDeleteChildByTag(c, t.n, 0x02), QV_OK);
    EXPECT_EQ(Flat(c, t.n), (Bytes{0x81, 0, 0}));
    // The trees are freed after the codec, which works because freeing a tree does not take one.
    QvTlvCodecFree(c);
}
