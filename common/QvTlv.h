// Tag-length-value trees with a pluggable header codec.
//
// A tree is a chain of sibling nodes, each a leaf with content bytes or a
// constructed node with a chain of children.  The codec reads and writes
// headers; the tree code links, keeps lengths, parses and serialises.  The
// default codec reads BER-like headers (1- or 2-byte tags, short or 0x81..0x84
// lengths) and always writes long-form lengths (0x83 + 3 bytes, or 0x84 + 4).
//
// Input is untrusted: every length is checked against what remains, and
// nesting deeper than QV_TLV_MAX_DEPTH is refused with QV_ERR_INVALID_DATA.
#pragma once
#include "QvTypes.h"

constexpr u32 QV_TLV_MAX_DEPTH = 64;

struct BlkTlvNodeTag {
    u32 tag;
    u32 length;     // content bytes; for a constructed node its children's encoded size
    u8* content;    // owned; null when empty and for a parsed constructed node
    u8 headerLen;   // tag bytes + length bytes the codec writes for this node
    BlkTlvNodeTag* next;
    BlkTlvNodeTag* child;
    BlkTlvNodeTag* parent;  // null at the top level
};

// Header length read, 0 on failure.
typedef u32 (*QvTlvParseHeaderFunc)(const u8* buf, u32 avail, u32* tag, u32* length, u32* constructed);
// Bytes of the encoding; out may be null to only count them.
typedef u32 (*QvTlvEncodeTagFunc)(u32 tag, u8* out);
typedef u32 (*QvTlvEncodeLenFunc)(u32 length, u8* out);

struct BlkTlvCodecTag {
    QvTlvParseHeaderFunc parseHeader;
    QvTlvEncodeTagFunc encodeTag;
    QvTlvEncodeLenFunc encodeLen;
};

u32 QvTlvDefaultParseHeader(const u8* buf, u32 avail, u32* tag, u32* length, u32* constructed);
u32 QvTlvDefaultEncodeTag(u32 tag, u8* out);
u32 QvTlvDefaultEncodeLen(u32 length, u8* out);

// All three callbacks null: the default codec.
QvErrorCode QvTlvCodecCreate(QvTlvParseHeaderFunc parse, QvTlvEncodeTagFunc encTag, QvTlvEncodeLenFunc encLen,
                             BlkTlvCodecTag** out);
QvErrorCode QvTlvCodecFree(BlkTlvCodecTag* codec);
// Size-query style: null out gives the count in *len.
QvErrorCode QvTlvEncodeTag(const BlkTlvCodecTag* codec, u32 tag, u8* out, u8* len);
QvErrorCode QvTlvEncodeLen(const BlkTlvCodecTag* codec, u32 length, u8* out, u8* len);

// A detached node holding a copy of the content.
QvErrorCode QvTlvTreeNew(const BlkTlvCodecTag* codec, u32 tag, u32 length, const u8* content,
                         BlkTlvNodeTag** out);
// Frees the node, its content, its children and its following siblings.
QvErrorCode QvTlvTreeFree(BlkTlvNodeTag** node);
// The first node with the tag among node and its following siblings.
BlkTlvNodeTag* QvTlvTreeFind(BlkTlvNodeTag* node, u32 tag);
BlkTlvNodeTag* QvTlvTreeFindTag(BlkTlvNodeTag* node, u32 tag);
// 1 when both trees hold the same tags, lengths and bytes.
int QvTlvTreeCompare(const BlkTlvNodeTag* a, const BlkTlvNodeTag* b);

// Appends b (with the siblings that follow it) after a's last sibling, or
// as p's last child; b leaves its former parent.  Lengths are recomputed up
// to the root.  Linking a node under itself is refused.
QvErrorCode QvTlvTreeAddSibling(const BlkTlvCodecTag* codec, BlkTlvNodeTag* a, BlkTlvNodeTag* b);
QvErrorCode QvTlvTreeAddChild(const BlkTlvCodecTag* codec, BlkTlvNodeTag* p, BlkTlvNodeTag* b);
// Deletes every node with the tag from the chain; *head moves on when the
// head itself goes.
QvErrorCode QvTlvTreeDeleteByTag(const BlkTlvCodecTag* codec, BlkTlvNodeTag** head, u32 tag);
QvErrorCode QvTlvTreeDeleteChildByTag(const BlkTlvCodecTag* codec, BlkTlvNodeTag* node, u32 tag);

// Serialises the node and its following siblings with the headers the codec
// writes for them (size query: null out gives the size).
QvErrorCode QvTlvTreeFlat(const BlkTlvCodecTag* codec, const BlkTlvNodeTag* node, u8* out, u32* len);
// One node, without descending.
QvErrorCode QvTlvNodeParse(const BlkTlvCodecTag* codec, const u8* buf, u32 len, BlkTlvNodeTag** out);
// A whole buffer into a tree; the chain must cover the buffer exactly.
QvErrorCode QvTlvTreeDeflat(const BlkTlvCodecTag* codec, const u8* buf, u32 len, BlkTlvNodeTag** out);
