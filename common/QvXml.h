// Plain functions over TinyXML for reading small XML documents and for
// building, printing and saving them.  Callers see opaque node handles and
// result codes; a parse failure is QV_ERR_XML_PARSE.
//
// Documents come from QvXmlParse, QvXmlLoadFile and QvXmlDocNew and are
// released with QvXmlFree; every other node, and every string handed out,
// lives inside its document.
#pragma once
#include "QvTypes.h"

typedef struct QvXmlNodeTag* QvXmlNode;

struct QvXmlAttrPair {
    const char* name;
    const char* value;
};

// Declaration encodings of QvXmlDocNew / QvXmlGetEncoding.
enum : u32 {
    QV_XML_UTF8 = 0,
    QV_XML_GBK = 1,
    QV_XML_GB18030 = 2,
    QV_XML_GB2312 = 3,
};

// The process-wide white-space condensing of the parser (1: on).  Switching
// waits for parses in progress, so none sees the switch half-way.
QvErrorCode QvXmlSetCondenseWhiteSpace(u32 flag);
QvErrorCode QvXmlGetCondenseWhiteSpace(u32* flag);

// size 0: up to the first zero byte; otherwise exactly size bytes.
// Elements nested deeper than 256 levels are refused as a parse error, so
// that hostile text cannot exhaust the parser's stack.
QvErrorCode QvXmlParse(const char* text, u32 size, QvXmlNode* out);
QvErrorCode QvXmlLoadFile(const char* path, QvXmlNode* out);
QvErrorCode QvXmlSaveFile(QvXmlNode doc, const char* path);
// A document holding only the declaration version "1.0" with the encoding.
QvErrorCode QvXmlDocNew(u32 encoding, QvXmlNode* out);
QvErrorCode QvXmlFree(QvXmlNode doc);

// Element children in document order (size query on *count).
QvErrorCode QvXmlGetChildElements(QvXmlNode node, QvXmlNode* children, u32* count);
QvErrorCode QvXmlGetElementName(QvXmlNode node, const char** name);
// The first child's text when it is a text node, else null.
QvErrorCode QvXmlGetElementText(QvXmlNode node, const char** text);
// First child whose value (an element's tag name) equals name, or null.
QvErrorCode QvXmlFindChild(QvXmlNode node, const char* name, QvXmlNode* out);
QvErrorCode QvXmlGetEncoding(QvXmlNode node, u32* encoding);
// QV_ERR_INVALID_DATA when the attribute is absent.
QvErrorCode QvXmlGetAttribute(QvXmlNode node, const char* name, const char** value);
QvErrorCode QvXmlGetAttributes(QvXmlNode node, QvXmlAttrPair* pairs, u32* count);
QvErrorCode QvXmlSetAttribute(QvXmlNode node, const char* name, const char* value);
// Sets the value of the element's first child (whatever kind it is), or
// appends a text child.
QvErrorCode QvXmlSetElementText(QvXmlNode node, const char* text);
QvErrorCode QvXmlAddChildElement(QvXmlNode parent, const char* name, const char* text, QvXmlNode* out);
// Four-blank indent, "\n" line breaks; size query on *length (text + NUL).
QvErrorCode QvXmlPrint(QvXmlNode doc, char* out, u32* length);
