// BER/DER elements and node trees.
//
// Every ASN.1 structure the library reads or writes passes through a flat
// header record for one element (BlkBerTag) or a tree of nodes
// (BlkBerTreeTag) that the parser builds from bytes and the serialiser turns
// back into DER.  Tag values are the identifier octets as they stand: one
// byte, or two when the low five bits of the first are all ones (then
// first * 256 + second).
#pragma once
#include "QvTypes.h"

// Deepest nesting the tree parser follows; real PKI data stays far below it,
// and a crafted input cannot exhaust the stack.
constexpr u32 QV_BER_MAX_DEPTH = 64;

struct BlkBerTag {
    u16 tag;          // identifier octets as a value
    u32 length;       // content length
    u8* content;      // private copy of the content, NULL when empty
    u8 headLen;       // identifier octets + length octets
    u32 constructed;  // 1 when the constructed bit is set
};

struct BlkBerTreeTag {
    u16 tag;
    u32 length;       // constructed: sum of the children's encoded sizes
    u8* content;      // primitive only; constructed nodes carry children
    u8 headLen;       // always the minimal (DER) header size
    u32 constructed;
    BlkBerTreeTag* next;      // next sibling
    BlkBerTreeTag* children;  // first child
    BlkBerTreeTag* parent;
};

// Output forms of QvBerCopySTRING.
enum : u32 {
    QV_BER_TEXT_UTF8 = 0,
    QV_BER_TEXT_UTF16BE = 2,
    QV_BER_TEXT_UCS4BE = 4,
};

// ---- flat element -------------------------------------------------------------
// Fills tag, length, header length (as encoded) and constructed flag; the
// element must fit in the data.  An indefinite length is refused: nothing in
// the library can find the end of such an element.
QvErrorCode QvBerParse(const u8* data, u32 dataLen, BlkBerTag* hdr);
// NULL data gives an empty record; otherwise header parsed, content copied.
QvErrorCode QvBerNew(const u8* data, u32 dataLen, BlkBerTag** out);
void QvBerFree(BlkBerTag* rec);
// Bytes of the identifier (1 or 2) / of the length octets (1 to 5), written
// to out when it is given.
u32 QvBerEncodeTag(u16 tag, u8* out);
u32 QvBerEncodeLen(u32 length, u8* out);

// ---- tree ----------------------------------------------------------------------
// A node with a copy of the content.  For a constructed tag the content is
// read as the node's children (it must be a run of complete elements).
QvErrorCode QvBerTreeNew(u16 tag, u32 length, const u8* content, BlkBerTreeTag** out);
// Releases the node and its whole subtree, wiping every record.
void QvBerTreeFree(BlkBerTreeTag* node);
// Appends child (which becomes owned by parent); only parent's own length
// changes, so trees are built bottom-up.
QvErrorCode QvBerTreeAddChild(BlkBerTreeTag* parent, BlkBerTreeTag* child);
QvErrorCode QvBerTreeMerge(u16 tag, BlkBerTreeTag* first, BlkBerTreeTag* second, BlkBerTreeTag** out);
void QvBerCalcTagLenSize(BlkBerTreeTag* node);
u8 QvBerTreeGetHeadLen(const BlkBerTreeTag* node);
QvErrorCode QvBerTreeGetChildren(const BlkBerTreeTag* node, BlkBerTreeTag** array, u32* count);
// Allocates (QvMemAlloc) an array of the child pointers; none gives NULL, 0.
QvErrorCode QvBerTreeGetChildrenEx(const BlkBerTreeTag* node, BlkBerTreeTag*** array, u32* count);
// Serialises the subtree as DER, by the size-query rule.
QvErrorCode QvBerTreeFlat(const BlkBerTreeTag* node, u8* out, u32* length);
// Parses exactly one complete element.
QvErrorCode QvBerTreeDeflat(const u8* data, u32 dataLen, BlkBerTreeTag** out);
// 1 when both subtrees encode to the same bytes.
int QvBerTreeCompare(const BlkBerTreeTag* a, const BlkBerTreeTag* b);
// A one- to four-byte INTEGER as a signed 32-bit value; longer: 0xFFFFFFFF.
QvErrorCode QvBerGetInteger(const BlkBerTreeTag* node, i32* out);
// An ASN.1 string node as text in the given form; *length counts output
// units (bytes, UTF-16 units or UCS-4 units) including the terminator.
QvErrorCode QvBerCopySTRING(const BlkBerTreeTag* node, u32 form, void* out, u32* length);

// ---- BIT STRING -----------------------------------------------------------------
// Content (unused-bit count first) to the bit bytes, unused bits cleared.
QvErrorCode DerBitStringRemovePadding(const u8* content, u32 contentLen, u8* out, u32* length);
QvErrorCode QvDerGetBitString2(const u8* der, u32 derLen, u8* out, u32* length);
QvErrorCode QvDerGetBitString(const BlkBerTreeTag* node, u8* out, u32* length);

// Common tag values.
enum : u16 {
    QV_TAG_BOOLEAN = 0x01,
    QV_TAG_INTEGER = 0x02,
    QV_TAG_BIT_STRING = 0x03,
    QV_TAG_OCTET_STRING = 0x04,
    QV_TAG_NULL = 0x05,
    QV_TAG_OID = 0x06,
    QV_TAG_UTF8 = 0x0C,
    QV_TAG_PRINTABLE = 0x13,
    QV_TAG_IA5 = 0x16,
    QV_TAG_UTCTIME = 0x17,
    QV_TAG_GENTIME = 0x18,
    QV_TAG_BMP = 0x1E,
    QV_TAG_SEQUENCE = 0x30,
    QV_TAG_SET = 0x31,
};
