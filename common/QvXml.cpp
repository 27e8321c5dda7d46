/*
 * Wraps TinyXML by casting its node pointers to opaque handles and back, with no table of live
 * handles, so a handle is good only while its node exists. Incoming text is first scanned for
 * nesting depth, then parsed under a shared lock, and the document is handed out only when TinyXML
 * reports no error. Node functions check the kind of node through Element or Document before they
 * read or change the tree. Functions that allocate run their work inside Guard, which turns
 * exceptions into result codes. The one lock covers the condensing flag; the trees themselves have
 * none.
 */
#include "QvXml.h"

#include <strings.h>
#include <tinyxml.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "QvCommon.h"

namespace {

// The position in this table is the encoding number callers use, so the order must match the
// QV_XML_ constants: 1 is "gbk" in both.
const char* const kEncodings[] = {"utf-8", "gbk", "GB18030", "gb2312"};

// TinyXML's condensing is one process-wide flag read while parsing:
// parses share the lock, a switch takes it alone.
std::shared_mutex& CondenseLock()
{
    // Built on the first call, so it is ready even for a caller that runs during static
    // initialisation.
    static std::shared_mutex m;
    return m;
}

// TinyXML parses nested elements recursively; refuse nesting that could
// exhaust the stack before handing the text over.
constexpr u32 kMaxDepth = 256;

// Works on byte pairs, without building a tree: "<x" goes one level down, "</" and "/>" one level
// up. For "<a><b/></a>" the depth runs 1, 2, 1, 0.
bool NestingWithinLimit(const char* p, size_t n)
{
    u32 depth = 0;
    // Written as i + 1 < n because n - 1 would wrap for empty input.
    for (size_t i = 0; i + 1 < n; ++i) {
        if (p[i] == '<') {
            const char c = p[i + 1];
            if (c == '/') {
                // A closing tag with nothing open must not wrap the unsigned depth round to a huge
                // value.
                if (depth) --depth;
            } else if (c != '!' && c != '?') {
                // 256 open elements pass; the 257th ends the scan.
                if (++depth > kMaxDepth) return false;
            }
        } else if (p[i] == '/' && p[i + 1] == '>') {
            if (depth) --depth;
        }
    }
    return true;
}

TiXmlNode* Node(QvXmlNode n) { return reinterpret_cast<TiXmlNode*>(n); }
QvXmlNode Handle(TiXmlNode* n) { return reinterpret_cast<QvXmlNode>(n); }

// Gives null both for a null handle and for a node of another kind, so callers need one test for
// the two.
TiXmlElement* Element(QvXmlNode n) { return n ? Node(n)->ToElement() : nullptr; }
TiXmlDocument* Document(QvXmlNode n) { return n ? Node(n)->ToDocument() : nullptr; }

// No exception leaves this layer: TinyXML's std::string use can throw.
template <typename F>
QvErrorCode Guard(F f)
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return QV_ERR_NO_MEMORY;
    } catch (...) {
        return QV_ERR_GENERIC;
    }
}

// Needs zero-terminated text, and writes *out only on success.
QvErrorCode ParseInto(const char* text, QvXmlNode* out)
{
    if (!NestingWithinLimit(text, strlen(text))) return QV_ERR_XML_PARSE;
    TiXmlDocument* doc = new (std::nothrow) TiXmlDocument();
    if (!doc) return QV_ERR_NO_MEMORY;
    {
        // Held just for the parse, which reads the flag; the error check below needs no lock.
        std::shared_lock<std::shared_mutex> lock(CondenseLock());
        doc->Parse(text, nullptr, TIXML_DEFAULT_ENCODING);
    }
    if (doc->Error()) {
        // No handle has been given out yet, so the document must be deleted here.
        delete doc;
        return QV_ERR_XML_PARSE;
    }
    *out = Handle(doc);
    return QV_OK;
}

}  // namespace

QvErrorCode QvXmlSetCondenseWhiteSpace(u32 flag)
{
    std::unique_lock<std::shared_mutex> lock(CondenseLock());
    // Only 1 turns condensing on; 0, 2 or any other value turns it off.
    TiXmlBase::SetCondenseWhiteSpace(flag == 1);
    return QV_OK;
}

QvErrorCode QvXmlGetCondenseWhiteSpace(u32* flag)
{
    if (!flag) return QV_ERR_INVALID_PARAM;
    std::shared_lock<std::shared_mutex> lock(CondenseLock());
    *flag = TiXmlBase::IsWhiteSpaceCondensed() ? 1 : 0;
    return QV_OK;
}

QvErrorCode QvXmlParse(const char* text, u32 size, QvXmlNode* out)
{
    if (!text || !out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    return Guard([&] {
        // With "<a/>", size 4 ends in '>' and takes the copy, while size 5 includes the terminator
        // and is parsed in place.
        if (size != 0 && text[size - 1] != '\0') {
            // Not terminated inside the given size: parse a terminated copy
            // and never look past the caller's bytes.
            std::string copy(text, size);
            return ParseInto(copy.c_str(), out);
        }
        return ParseInto(text, out);
    });
}

// The bytes read here serve the depth check; TinyXML then loads the path itself. A file that
// cannot be opened gives the same code as malformed XML.
QvErrorCode QvXmlLoadFile(const char* path, QvXmlNode* out)
{
    if (!path || !out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    return Guard([&] {
        FILE* f = fopen(path, "rbe");
        if (!f) return QV_ERR_XML_PARSE;
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        // fread returns 0 at the end of the file and on an error alike, and the stream can be
        // asked which only before fclose.
        const bool failed = ferror(f) != 0;
        fclose(f);
        if (failed || !NestingWithinLimit(text.data(), text.size())) return QV_ERR_XML_PARSE;
        TiXmlDocument* doc = new (std::nothrow) TiXmlDocument();
        if (!doc) return QV_ERR_NO_MEMORY;
        bool loaded;
        {
            std::shared_lock<std::shared_mutex> lock(CondenseLock());
            loaded = doc->LoadFile(path, TIXML_DEFAULT_ENCODING);
        }
        if (!loaded || doc->Error()) {
            delete doc;
            return QV_ERR_XML_PARSE;
        }
        *out = Handle(doc);
        return QV_OK;
    });
}

QvErrorCode QvXmlSaveFile(QvXmlNode doc, const char* path)
{
    TiXmlDocument* d = Document(doc);
    if (!d || !path) return QV_ERR_INVALID_PARAM;
    return Guard([&] { return d->SaveFile(path) ? QV_OK : QV_ERR_GENERIC; });
}

QvErrorCode QvXmlDocNew(u32 encoding, QvXmlNode* out)
{
    // The number indexes kEncodings, so 4 and above are refused.
    if (!out || encoding >= sizeof kEncodings / sizeof kEncodings[0]) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    return Guard([&] {
        TiXmlDocument* doc = new (std::nothrow) TiXmlDocument();
        TiXmlDeclaration* decl = new (std::nothrow) TiXmlDeclaration("1.0", kEncodings[encoding], "");
        // Either allocation may have failed; deleting a null pointer does nothing, so both can be
        // deleted without a test.
        if (!doc || !decl) {
            delete doc;
            delete decl;
            return QV_ERR_NO_MEMORY;
        }
        // The document owns the declaration from here on and deletes it with itself.
        doc->LinkEndChild(decl);
        *out = Handle(doc);
        return QV_OK;
    });
}

QvErrorCode QvXmlFree(QvXmlNode doc)
{
    // Handles of elements and other inner nodes are refused, since their document still owns them.
    TiXmlDocument* d = Document(doc);
    if (!d) return QV_ERR_INVALID_PARAM;
    delete d;
    return QV_OK;
}

QvErrorCode QvXmlGetChildElements(QvXmlNode node, QvXmlNode* children, u32* count)
{
    if (!node || !count) return QV_ERR_INVALID_PARAM;
    u32 n = 0;
    for (TiXmlElement* e = Node(node)->FirstChildElement(); e; e = e->NextSiblingElement()) ++n;
    if (!children) {
        *count = n;
        return QV_OK;
    }
    // On entry *count is the capacity of children. With three elements and room for two, nothing
    // is written and *count stays 2.
    if (*count < n) return QV_ERR_BUFFER_TOO_SMALL;
    u32 i = 0;
    for (TiXmlElement* e = Node(node)->FirstChildElement(); e; e = e->NextSiblingElement()) children[i++] = Handle(e);
    *count = n;
    return QV_OK;
}

QvErrorCode QvXmlGetElementName(QvXmlNode node, const char** name)
{
    TiXmlElement* e = Element(node);
    if (!e || !name) return QV_ERR_INVALID_PARAM;
    *name = e->Value();
    return QV_OK;
}

QvErrorCode QvXmlGetElementText(QvXmlNode node, const char** text)
{
    TiXmlElement* e = Element(node);
    if (!e || !text) return QV_ERR_INVALID_PARAM;
    // Only the first child counts: an empty element, or one starting with a comment, gives null
    // and still QV_OK.
    TiXmlNode* first = e->FirstChild();
    *text = (first && first->ToText()) ? first->Value() : nullptr;
    return QV_OK;
}

QvErrorCode QvXmlFindChild(QvXmlNode node, const char* name, QvXmlNode* out)
{
    if (!node || !name || !out) return QV_ERR_INVALID_PARAM;
    *out = Handle(Node(node)->FirstChild(name));
    return QV_OK;
}

QvErrorCode QvXmlGetEncoding(QvXmlNode node, u32* encoding)
{
    if (!node || !encoding) return QV_ERR_INVALID_PARAM;
    // Climbs through the parents, so any node of a document will do.
    TiXmlDocument* doc = Node(node)->GetDocument();
    if (!doc) return QV_ERR_INVALID_PARAM;
    // The declaration must be the very first child; a comment before it leads to
    // QV_ERR_INVALID_DATA.
    TiXmlNode* first = doc->FirstChild();
    TiXmlDeclaration* decl = first ? first->ToDeclaration() : nullptr;
    if (!decl) return QV_ERR_INVALID_DATA;
    *encoding = 0xFFFFFFFFu;
    // Case is ignored, so "GBK" gives 1. A name not in the table leaves 0xFFFFFFFF with QV_OK.
    for (u32 i = 0; i < sizeof kEncodings / sizeof kEncodings[0]; ++i)
        if (strcasecmp(decl->Encoding(), kEncodings[i]) == 0) *encoding = i;
    return QV_OK;
}

QvErrorCode QvXmlGetAttribute(QvXmlNode node, const char* name, const char** value)
{
    TiXmlElement* e = Element(node);
    if (!e || !name || !value) return QV_ERR_INVALID_PARAM;
    *value = e->Attribute(name);
    // When the attribute is absent, *value has already been set to null.
    return *value ? QV_OK : QV_ERR_INVALID_DATA;
}

QvErrorCode QvXmlGetAttributes(QvXmlNode node, QvXmlAttrPair* pairs, u32* count)
{
    TiXmlElement* e = Element(node);
    if (!e || !count) return QV_ERR_INVALID_PARAM;
    u32 n = 0;
    for (TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) ++n;
    if (!pairs) {
        *count = n;
        return QV_OK;
    }
    // Same convention as QvXmlGetChildElements: a short array is refused before anything is
    // written.
    if (*count < n) return QV_ERR_BUFFER_TOO_SMALL;
    u32 i = 0;
    for (TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) pairs[i++] = {a->Name(), a->Value()};
    *count = n;
    return QV_OK;
}

QvErrorCode QvXmlSetAttribute(QvXmlNode node, const char* name, const char* value)
{
    TiXmlElement* e = Element(node);
    if (!e || !name || !value) return QV_ERR_INVALID_PARAM;
    return Guard([&] {
        // Replaces an existing value, so a pointer got earlier from QvXmlGetAttribute for this
        // name must be fetched again.
        e->SetAttribute(name, value);
        return QV_OK;
    });
}

QvErrorCode QvXmlSetElementText(QvXmlNode node, const char* text)
{
    TiXmlElement* e = Element(node);
    if (!e || !text) return QV_ERR_INVALID_PARAM;
    return Guard([&] {
        if (TiXmlNode* first = e->FirstChild()) {
            // On an element child this changes the tag: <a><b/></a> with text "c" becomes
            // <a><c/></a>.
            first->SetValue(text);
            return QV_OK;
        }
        TiXmlText* t = new (std::nothrow) TiXmlText(text);
        if (!t) return QV_ERR_NO_MEMORY;
        e->LinkEndChild(t);
        return QV_OK;
    });
}

QvErrorCode QvXmlAddChildElement(QvXmlNode parent, const char* name, const char* text, QvXmlNode* out)
{
    if (!parent || !name) return QV_ERR_INVALID_PARAM;
    return Guard([&] {
        TiXmlElement* e = new (std::nothrow) TiXmlElement(name);
        if (!e) return QV_ERR_NO_MEMORY;
        if (text) {
            TiXmlText* t = new (std::nothrow) TiXmlText(text);
            if (!t) {
                // Not linked to the parent yet, so nothing else would free it.
                delete e;
                return QV_ERR_NO_MEMORY;
            }
            e->LinkEndChild(t);
        }
        // Linked last, after every allocation here has succeeded, so running out of memory for the
        // element or its text leaves the parent unchanged.
        Node(parent)->LinkEndChild(e);
        if (out) *out = Handle(e);
        return QV_OK;
    });
}

QvErrorCode QvXmlPrint(QvXmlNode doc, char* out, u32* length)
{
    TiXmlDocument* d = Document(doc);
    if (!d || !length) return QV_ERR_INVALID_PARAM;
    return Guard([&] {
        // Every call prints the whole document, size queries included, so a length holds only
        // while the tree stays unchanged.
        TiXmlPrinter printer;
        printer.SetIndent("    ");
        printer.SetLineBreak("\n");
        d->Accept(&printer);
        const std::string& text = printer.Str();
        // Leaves room for the terminator: the size plus one must still fit in a u32.
        if (text.size() >= UINT32_MAX) return QV_ERR_INVALID_LENGTH;
        const u32 need = static_cast<u32>(text.size() + 1);
        if (!out) {
            *length = need;
            return QV_OK;
        }
        // *length keeps the caller's capacity here; the needed size comes from a call with out
        // null.
        if (*length < need) return QV_ERR_BUFFER_TOO_SMALL;
        memcpy(out, text.c_str(), need);
        *length = need;
        return QV_OK;
    });
}
