// XML wrapper: parse, query, build, print and save; printed documents are
// checked by xmllint and parsed back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/QvErrors.h"
#include "common/QvXml.h"
#include "peer_util.h"

namespace {

// Drives the QvXml calls through their contract: each returns a code and hands its result back
// through an out pointer. Print asks for the size with a null buffer, fills a string of that size
// and drops the terminator, so printed documents compare as plain strings. Doc owns a document
// until its scope ends, while element nodes are borrowed from it and never freed. The last test
// changes a condense setting shared by all threads, and must leave it at 1 for whatever parses
// next.
std::string Print(QvXmlNode doc)
{
    u32 len = 0;
    EXPECT_EQ(QvXmlPrint(doc, nullptr, &len), QV_OK);
    std::string s(len, '\0');
    EXPECT_EQ(QvXmlPrint(doc, &s[0], &len), QV_OK);
    s.resize(len - 1);
    return s;
}

// Frees the document on any way out of a test, including the early return of a failed ASSERT. A
// null handle is skipped, so a Doc whose parse failed needs no care. Don't copy one: both copies
// would free the same handle.
struct Doc {
    QvXmlNode d = nullptr;
    ~Doc()
    {
        if (d) QvXmlFree(d);
    }
};

// The root mixes text, a comment and two elements, so child queries have something to skip. The
// escaped bytes are two three-byte UTF-8 characters.
const char kSample[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<sign alg=\"SM2\" ver=\"2\">before<item name=\"amount\">100.00</item>"
    "<!-- note --><item name=\"payee\">\xE5\xBC\xA0\xE4\xB8\x89</item></sign>";

}  // namespace

TEST(Xml, ParseAndQuery)
{
    Doc doc;
    // A length of 0 means the text runs up to its terminator.
    ASSERT_EQ(QvXmlParse(kSample, 0, &doc.d), QV_OK);
    QvXmlNode root = nullptr;
    ASSERT_EQ(QvXmlFindChild(doc.d, "sign", &root), QV_OK);
    ASSERT_NE(root, nullptr);
    const char* s = nullptr;
    ASSERT_EQ(QvXmlGetElementName(root, &s), QV_OK);
    EXPECT_STREQ(s, "sign");
    // Only the root's own leading text is returned; the text inside the two items is not joined to
    // it.
    ASSERT_EQ(QvXmlGetElementText(root, &s), QV_OK);
    EXPECT_STREQ(s, "before");

    u32 n = 0;
    ASSERT_EQ(QvXmlGetChildElements(root, nullptr, &n), QV_OK);
    EXPECT_EQ(n, 2u) << "text and comment children are skipped";
    QvXmlNode items[2];
    // Room for one of two children is refused, and the count stays at the 1 passed in rather than
    // becoming the 2 that are needed.
    u32 one = 1;
    EXPECT_EQ(QvXmlGetChildElements(root, items, &one), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(one, 1u);
    ASSERT_EQ(QvXmlGetChildElements(root, items, &n), QV_OK);
    ASSERT_EQ(QvXmlGetAttribute(items[1], "name", &s), QV_OK);
    EXPECT_STREQ(s, "payee");
    ASSERT_EQ(QvXmlGetElementText(items[1], &s), QV_OK);
    EXPECT_STREQ(s, "\xE5\xBC\xA0\xE4\xB8\x89");
    // A missing attribute is an error and also clears s, so the pointer from the previous query
    // does not linger.
    EXPECT_EQ(QvXmlGetAttribute(items[1], "missing", &s), QV_ERR_INVALID_DATA);
    EXPECT_EQ(s, nullptr);

    QvXmlAttrPair pairs[2];
    u32 np = 0;
    ASSERT_EQ(QvXmlGetAttributes(root, nullptr, &np), QV_OK);
    ASSERT_EQ(np, 2u);
    // np still holds the 2 from the size query and now serves as the capacity. Pairs come in
    // document order: alg, then ver.
    ASSERT_EQ(QvXmlGetAttributes(root, pairs, &np), QV_OK);
    EXPECT_STREQ(pairs[0].name, "alg");
    EXPECT_STREQ(pairs[1].value, "2");

    u32 enc = 9;
    // The encoding belongs to the document's declaration, but any node of the document may be
    // asked for it.
    ASSERT_EQ(QvXmlGetEncoding(items[0], &enc), QV_OK);
    EXPECT_EQ(enc, QV_XML_UTF8) << "compared without regard to case";
    QvXmlNode none = nullptr;
    // An absent child is not an error, unlike an absent attribute: the code is QV_OK and the node
    // is null. Callers have to test both.
    ASSERT_EQ(QvXmlFindChild(root, "absent", &none), QV_OK);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(QvXmlGetElementName(doc.d, &s), QV_ERR_INVALID_PARAM) << "a document is no element";
    EXPECT_EQ(QvXmlFree(root), QV_ERR_INVALID_PARAM) << "only documents are freed";
}

TEST(Xml, ParseBoundsAndErrors)
{
    // Exactly 10 bytes, not terminated, followed by bytes that would break it.
    const char text[] = "<a>xyz</a>JUNK<";
    Doc doc;
    // 10 counts "<a>" (3), "xyz" (3) and "</a>" (4); reading one byte more would reach the junk.
    ASSERT_EQ(QvXmlParse(text, 10, &doc.d), QV_OK);
    QvXmlNode a = nullptr;
    ASSERT_EQ(QvXmlFindChild(doc.d, "a", &a), QV_OK);
    ASSERT_NE(a, nullptr);

    for (const char* bad : {"<a><b></a>", "<a", "", "<a x=\"1></a>", "text only"}) {
        // A non-null start value shows that a failed parse clears the output rather than leaving
        // it alone. The pointer is only compared, never used as a node.
        QvXmlNode d = reinterpret_cast<QvXmlNode>(&doc);
        EXPECT_EQ(QvXmlParse(bad, 0, &d), QV_ERR_XML_PARSE) << bad;
        EXPECT_EQ(d, nullptr);
    }
    // Nesting deep enough to exhaust the parser's stack is refused.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    QvXmlNode d = nullptr;
    EXPECT_EQ(QvXmlParse(deep.c_str(), 0, &d), QV_ERR_XML_PARSE);
    std::string nested;
    // A hundred balanced levels must still parse, so the depth limit cannot be set too low.
    for (int i = 0; i < 100; ++i) nested += "<e>";
    for (int i = 0; i < 100; ++i) nested += "</e>";
    Doc ok;
    EXPECT_EQ(QvXmlParse(nested.c_str(), 0, &ok.d), QV_OK);

    EXPECT_EQ(QvXmlParse(nullptr, 0, &d), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvXmlParse("<a/>", 0, nullptr), QV_ERR_INVALID_PARAM);
    peer::TempDir dir;
    // A file that cannot be opened gives the same code as malformed text.
    EXPECT_EQ(QvXmlLoadFile((dir / "missing.xml").c_str(), &d), QV_ERR_XML_PARSE);
    EXPECT_EQ(d, nullptr);
}

TEST(Xml, BuildPrintAndXmllint)
{
    Doc doc;
    ASSERT_EQ(QvXmlDocNew(QV_XML_UTF8, &doc.d), QV_OK);
    QvXmlNode root = nullptr, item = nullptr;
    ASSERT_EQ(QvXmlAddChildElement(doc.d, "request", nullptr, &root), QV_OK);
    ASSERT_EQ(QvXmlSetAttribute(root, "id", "a<b & \"c\""), QV_OK);
    ASSERT_EQ(QvXmlAddChildElement(root, "payee", "\xE5\xBC\xA0\xE4\xB8\x89 & <Co>", &item), QV_OK);
    // Null text makes an element without text, and a null out pointer is allowed when the new node
    // is not wanted.
    ASSERT_EQ(QvXmlAddChildElement(root, "empty", nullptr, nullptr), QV_OK);
    // Setting an attribute twice replaces it; the xpath query below must see this second value
    // with its quotes unescaped.
    ASSERT_EQ(QvXmlSetAttribute(root, "id", "replaced & \"quoted\""), QV_OK);
    const std::string printed = Print(doc.d);
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(printed.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n", 0), 0u) << printed;
    EXPECT_NE(printed.find("\n    <payee>"), std::string::npos) << "four-blank indent";

    peer::TempDir dir;
    const std::string file = dir / "printed.xml";
    peer::WriteFile(file, printed);
    int st = -1;
    const std::string lint = peer::Run("xmllint --noout '" + file + "' 2>&1", &st);
    EXPECT_EQ(st, 0) << lint << printed;
    const std::string value = peer::Run("xmllint --xpath 'string(/request/@id)' '" + file + "' 2>&1", &st);
    EXPECT_EQ(peer::Trim(value), "replaced & \"quoted\"");

    Doc back;
    ASSERT_EQ(QvXmlParse(printed.c_str(), static_cast<u32>(printed.size()), &back.d), QV_OK);
    QvXmlNode r2 = nullptr, p2 = nullptr;
    ASSERT_EQ(QvXmlFindChild(back.d, "request", &r2), QV_OK);
    ASSERT_EQ(QvXmlFindChild(r2, "payee", &p2), QV_OK);
    const char* text = nullptr;
    ASSERT_EQ(QvXmlGetElementText(p2, &text), QV_OK);
    EXPECT_STREQ(text, "\xE5\xBC\xA0\xE4\xB8\x89 & <Co>");
    // The indentation added by the first print must not come back as text and grow in the second.
    EXPECT_EQ(Print(back.d), printed) << "printing is stable";

    // Save and load through a file.
    const std::string saved = dir / "saved.xml";
    ASSERT_EQ(QvXmlSaveFile(doc.d, saved.c_str()), QV_OK);
    EXPECT_EQ(peer::Run("xmllint --noout '" + saved + "' 2>&1", &st), "");
    EXPECT_EQ(st, 0);
    Doc loaded;
    ASSERT_EQ(QvXmlLoadFile(saved.c_str(), &loaded.d), QV_OK);
    EXPECT_EQ(Print(loaded.d), printed);
    EXPECT_EQ(QvXmlSaveFile(doc.d, (dir / "no/such/dir.xml").c_str()), QV_ERR_GENERIC);
    EXPECT_EQ(QvXmlSaveFile(root, saved.c_str()), QV_ERR_INVALID_PARAM);

    // The buffer really has room for the terminator; only the stated length is short, and it is
    // left unchanged on failure.
    u32 len = static_cast<u32>(printed.size());  // one short for the terminator
    std::vector<char> buf(printed.size() + 1);
    EXPECT_EQ(QvXmlPrint(doc.d, buf.data(), &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, printed.size());
}

TEST(Xml, EncodingsAndSetText)
{
    for (u32 e : {QV_XML_UTF8, QV_XML_GBK, QV_XML_GB18030, QV_XML_GB2312}) {
        Doc doc;
        ASSERT_EQ(QvXmlDocNew(e, &doc.d), QV_OK);
        QvXmlNode el = nullptr;
        ASSERT_EQ(QvXmlAddChildElement(doc.d, "x", "t", &el), QV_OK);
        u32 got = 99;
        ASSERT_EQ(QvXmlGetEncoding(el, &got), QV_OK);
        EXPECT_EQ(got, e);
    }
    Doc gb;
    ASSERT_EQ(QvXmlDocNew(QV_XML_GB18030, &gb.d), QV_OK);
    EXPECT_NE(Print(gb.d).find("encoding=\"GB18030\""), std::string::npos);
    QvXmlNode out = nullptr;
    EXPECT_EQ(QvXmlDocNew(4, &out), QV_ERR_INVALID_PARAM);

    Doc other;
    ASSERT_EQ(QvXmlParse("<?xml version=\"1.0\" encoding=\"latin1\"?><r/>", 0, &other.d), QV_OK);
    u32 got = 0;
    ASSERT_EQ(QvXmlGetEncoding(other.d, &got), QV_OK);
    // A declared but unknown encoding succeeds with all bits set, while a document without a
    // declaration, below, is an error.
    EXPECT_EQ(got, 0xFFFFFFFFu);
    Doc bare;
    ASSERT_EQ(QvXmlParse("<r/>", 0, &bare.d), QV_OK);
    EXPECT_EQ(QvXmlGetEncoding(bare.d, &got), QV_ERR_INVALID_DATA);

    Doc doc;
    ASSERT_EQ(QvXmlParse("<r><first/><t>old</t><e/></r>", 0, &doc.d), QV_OK);
    QvXmlNode r = nullptr, t = nullptr, e = nullptr, renamed = nullptr;
    ASSERT_EQ(QvXmlFindChild(doc.d, "r", &r), QV_OK);
    ASSERT_EQ(QvXmlFindChild(r, "t", &t), QV_OK);
    ASSERT_EQ(QvXmlSetElementText(t, "new"), QV_OK);
    const char* s = nullptr;
    ASSERT_EQ(QvXmlGetElementText(t, &s), QV_OK);
    EXPECT_STREQ(s, "new");
    ASSERT_EQ(QvXmlFindChild(r, "e", &e), QV_OK);
    ASSERT_EQ(QvXmlSetElementText(e, "filled"), QV_OK);
    ASSERT_EQ(QvXmlGetElementText(e, &s), QV_OK);
    EXPECT_STREQ(s, "filled");
    // The first child of r is an element: setting r's text renames it.
    ASSERT_EQ(QvXmlSetElementText(r, "renamed"), QV_OK);
    ASSERT_EQ(QvXmlFindChild(r, "renamed", &renamed), QV_OK);
    EXPECT_NE(renamed, nullptr);
    EXPECT_EQ(QvXmlSetElementText(doc.d, "x"), QV_ERR_INVALID_PARAM);
}

TEST(Xml, CondenseSwitchIsSafeAcrossThreads)
{
    u32 flag = 9;
    ASSERT_EQ(QvXmlGetCondenseWhiteSpace(&flag), QV_OK);
    EXPECT_EQ(flag, 1u) << "TinyXML condenses by default";
    EXPECT_EQ(QvXmlGetCondenseWhiteSpace(nullptr), QV_ERR_INVALID_PARAM);

    // The switch acts at parse time, so it has to be set before the parse whose text is examined.
    ASSERT_EQ(QvXmlSetCondenseWhiteSpace(0), QV_OK);
    Doc kept;
    ASSERT_EQ(QvXmlParse("<a>x   y</a>", 0, &kept.d), QV_OK);
    QvXmlNode a = nullptr;
    const char* s = nullptr;
    ASSERT_EQ(QvXmlFindChild(kept.d, "a", &a), QV_OK);
    ASSERT_EQ(QvXmlGetElementText(a, &s), QV_OK);
    EXPECT_STREQ(s, "x   y");
    ASSERT_EQ(QvXmlSetCondenseWhiteSpace(7), QV_OK);  // anything but 1 switches it off
    ASSERT_EQ(QvXmlGetCondenseWhiteSpace(&flag), QV_OK);
    EXPECT_EQ(flag, 0u);
    ASSERT_EQ(QvXmlSetCondenseWhiteSpace(1), QV_OK);

    // Parsers and a switching thread at once (for the thread sanitizer's
    // and ASan's eyes): each parse sees one setting throughout.
    std::thread switcher([] {
        // The last round has i = 199, so the switcher finishes with the setting at 1.
        for (int i = 0; i < 200; ++i) QvXmlSetCondenseWhiteSpace(i % 2);
    });
    std::vector<std::thread> parsers;
    for (int t = 0; t < 3; ++t)
        parsers.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                QvXmlNode d = nullptr;
                // A failed ASSERT leaves only this lambda, so the joins below still run.
                ASSERT_EQ(QvXmlParse("<a>x   y</a>", 0, &d), QV_OK);
                QvXmlNode a = nullptr;
                const char* s = nullptr;
                QvXmlFindChild(d, "a", &a);
                QvXmlGetElementText(a, &s);
                const std::string v = s;
                // Three blanks become one or stay three; anything else would mean the setting
                // changed in the middle of a parse.
                EXPECT_TRUE(v == "x y" || v == "x   y") << v;
                QvXmlFree(d);
            }
        });
    // Each thread must be joined before its object goes away, or the program terminates. The final
    // set comes after the joins, so no thread can undo it.
    switcher.join();
    for (auto& p : parsers) p.join();
    QvXmlSetCondenseWhiteSpace(1);
}
