// BER/DER elements and node trees: parser, serialiser, tree plumbing, string
// and INTEGER readers, BIT STRING content.
#include "QvBer.h"

#include <cstring>

#include "QvCommon.h"
#include "QvDer.h"

namespace {

// Characters per content byte of the ASN.1 string types, indexed by tag:
// 0 UTF-8, 1 one byte each, 2 BMP, 4 universal, -1 not a string.
const i32 gs_pu4Tag2nbyte[31] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 0-9
    -1, -1, 0,  -1, -1, -1, -1, -1, 1,  1,   // 10-19: 12 UTF8String, 18 Numeric, 19 Printable
    1,  -1, 1,  1,  1,  -1, 1,  -1, 4,  -1,  // 20-29: T61, IA5, UTC, Generalized, Visible, Universal
    2,                                       // 30: BMPString
};

// In a two-byte tag the first identifier octet is the high byte, so its constructed bit moves from
// 0x20 to 0x2000. Tag 0x9F21 is therefore primitive, even though its low byte has 0x20 set.
bool TagIsConstructed(u16 tag)
{
    return tag < 256 ? (tag & 0x20) != 0 : (tag & 0x2000) != 0;
}

// Only tag, constructed and headLen are set here; the zero length and null links depend on
// QvMemAlloc clearing memory when it gets no source. The header size is computed for length 0 and
// must be refreshed when the length changes.
QvErrorCode NewNode(u16 tag, BlkBerTreeTag** out)
{
    void* p = nullptr;
    if (QvMemAlloc(&p, nullptr, sizeof(BlkBerTreeTag)) != QV_OK) return QV_ERR_NO_MEMORY;
    BlkBerTreeTag* n = static_cast<BlkBerTreeTag*>(p);
    n->tag = tag;
    n->constructed = TagIsConstructed(tag) ? 1 : 0;
    QvBerCalcTagLenSize(n);
    *out = n;
    return QV_OK;
}

// Releases this record alone. Children are neither visited nor unlinked, so the caller must have
// dealt with them first.
void FreeOne(BlkBerTreeTag* n)
{
    if (n->content) {
        // The content goes before the record, because wiping the record also clears the pointer
        // and length needed here.
        QvMemSafeClear(n->content, n->length);
        QvMemFree(&n->content);
    }
    QvMemSafeClear(n, sizeof(*n));
    QvMemFree(&n);
}

QvErrorCode ParseElement(const u8* p, u32 avail, u32 depth, BlkBerTreeTag** out, u32* used);

// Reads a run of complete elements as the children of node.
QvErrorCode ParseChildren(BlkBerTreeTag* node, const u8* p, u32 len, u32 depth)
{
    u32 pos = 0;
    while (pos < len) {
        BlkBerTreeTag* child = nullptr;
        u32 used = 0;
        QvErrorCode rc = ParseElement(p + pos, len - pos, depth, &child, &used);
        // Children attached so far stay with node; both callers free node on failure, which
        // releases them too.
        if (rc != QV_OK) return rc;
        rc = QvBerTreeAddChild(node, child);
        if (rc != QV_OK) {
            // A refused child has no owner yet, so freeing node would not reach it.
            QvBerTreeFree(child);
            return rc;
        }
        pos += used;
    }
    return QV_OK;
}

// One element at p.  The position after it is taken from the header as it was
// encoded, so a non-minimal length form cannot misplace the next sibling.
QvErrorCode ParseElement(const u8* p, u32 avail, u32 depth, BlkBerTreeTag** out, u32* used)
{
    // QvBerTreeDeflat starts at depth 1, so 64 nested levels are accepted and the 65th is refused.
    if (depth > QV_BER_MAX_DEPTH) return QV_ERR_INVALID_DATA;
    BlkBerTag h{};
    QvErrorCode rc = QvBerParse(p, avail, &h);
    if (rc != QV_OK) return rc;
    BlkBerTreeTag* node = nullptr;
    rc = NewNode(h.tag, &node);
    if (rc != QV_OK) return rc;
    const u8* content = p + h.headLen;
    if (node->constructed) {
        // The node's length is not copied from the header: it starts at 0 and grows as children
        // are added, counted with minimal headers. For 30 04 02 81 01 05 the header says 4, but
        // the node ends with length 3, since the INTEGER's header shrinks from three bytes to two.
        rc = ParseChildren(node, content, h.length, depth + 1);
    } else if (h.length) {
        void* copy = nullptr;
        rc = QvMemAlloc(&copy, content, h.length);
        if (rc == QV_OK) {
            node->content = static_cast<u8*>(copy);
            node->length = h.length;
            QvBerCalcTagLenSize(node);
        }
    }
    // Reached by failures in the children and in the content copy alike; the tree free copes with
    // a partly built node.
    if (rc != QV_OK) {
        QvBerTreeFree(node);
        return rc;
    }
    *out = node;
    *used = h.headLen + h.length;
    return QV_OK;
}

// Encoded size of the subtree, checking that every constructed node's length
// is the sum of its children (a tree grown in the wrong order is refused
// rather than serialised with a header that lies).
QvErrorCode CheckedSize(const BlkBerTreeTag* n, u32 depth, u64* size)
{
    // Trees joined by hand can be deeper than parsed ones, hence the wider limit; it also bounds
    // the recursion of WriteNode, which runs only after this check.
    if (depth > QV_BER_MAX_DEPTH * 4) return QV_ERR_INVALID_DATA;
    // A constructed node that has content but no children is treated as raw bytes. WriteNode and
    // QvBerTreeCompare use the same condition, and the three must stay in step or the computed
    // size will not match the bytes written.
    if (n->constructed && (n->children || !n->content)) {
        u64 sum = 0;
        for (const BlkBerTreeTag* c = n->children; c; c = c->next) {
            u64 s = 0;
            QvErrorCode rc = CheckedSize(c, depth + 1, &s);
            if (rc != QV_OK) return rc;
            sum += s;
        }
        // Example: an empty SEQUENCE is added to an outer one, whose length becomes 2. Adding a
        // three-byte INTEGER to the inner one afterwards makes that child 5 bytes long, but the
        // outer length is still 2, so the tree is refused.
        if (sum != n->length) return QV_ERR_INVALID_DATA;
    } else if (n->length && !n->content) {
        return QV_ERR_INVALID_DATA;
    }
    *size = QvBerEncodeTag(n->tag, nullptr) + QvBerEncodeLen(n->length, nullptr) + static_cast<u64>(n->length);
    return QV_OK;
}

// Writes header then content and returns the position after the subtree, which is where the next
// sibling goes. It checks neither space nor lengths; QvBerTreeFlat does both through CheckedSize
// before calling it.
u8* WriteNode(const BlkBerTreeTag* n, u8* out)
{
    out += QvBerEncodeTag(n->tag, out);
    out += QvBerEncodeLen(n->length, out);
    if (n->constructed && (n->children || !n->content)) {
        for (const BlkBerTreeTag* c = n->children; c; c = c->next) out = WriteNode(c, out);
    } else if (n->length) {
        memcpy(out, n->content, n->length);
        out += n->length;
    }
    return out;
}

// Strict UTF-8 decoding (no overlong forms, surrogates or values past
// U+10FFFF); returns the bytes used or 0 for an invalid sequence.
u32 Utf8Get(const u8* p, u32 len, u32* value)
{
    // Needs at least one byte; ForEachChar guarantees that by calling only while i < len.
    const u8 c = p[0];
    u32 need, v, min;
    if (c < 0x80) {
        *value = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        need = 2, v = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        need = 3, v = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        need = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the content is invalid, and this must be known before the
    // continuation bytes are read.
    if (len < need) return 0;
    for (u32 i = 1; i < need; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    // min is the smallest value that needs this many bytes: C0 80 decodes to 0, which is below
    // 0x80, and is refused as overlong.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *value = v;
    return need;
}

// UTF-8 length of one character, 0 when it has no UTF-8 form.
u32 Utf8Size(u32 v)
{
    if (v < 0x80) return 1;
    if (v < 0x800) return 2;
    if (v < 0x10000) return (v >= 0xD800 && v <= 0xDFFF) ? 0 : 3;
    if (v <= 0x10FFFF) return 4;
    return 0;
}

u8* Utf8Put(u32 v, u8* out)
{
    // Callers must have ruled out size 0 beforehand, because such a value would fall into the
    // four-byte default. QvBerCopySTRING does so in its counting pass.
    switch (Utf8Size(v)) {
    case 1: *out++ = static_cast<u8>(v); break;
    case 2:
        *out++ = static_cast<u8>(0xC0 | (v >> 6));
        *out++ = static_cast<u8>(0x80 | (v & 0x3F));
        break;
    case 3:
        *out++ = static_cast<u8>(0xE0 | (v >> 12));
        *out++ = static_cast<u8>(0x80 | ((v >> 6) & 0x3F));
        *out++ = static_cast<u8>(0x80 | (v & 0x3F));
        break;
    default:
        *out++ = static_cast<u8>(0xF0 | (v >> 18));
        *out++ = static_cast<u8>(0x80 | ((v >> 12) & 0x3F));
        *out++ = static_cast<u8>(0x80 | ((v >> 6) & 0x3F));
        *out++ = static_cast<u8>(0x80 | (v & 0x3F));
        break;
    }
    return out;
}

// Walks the characters of string content of the given width; fn(value)
// returns false to stop with an error.
template <typename Fn> bool ForEachChar(const u8* p, u32 len, i32 width, Fn fn)
{
    // Widths 2 and 4 read whole units without a bounds check, so len must already be a multiple of
    // the width. Only UTF-8 can produce a zero step, which signals an invalid sequence.
    u32 i = 0;
    while (i < len) {
        u32 v = 0, step = 0;
        switch (width) {
        case 0: step = Utf8Get(p + i, len - i, &v); break;
        case 1: v = p[i], step = 1; break;
        case 2: v = (static_cast<u32>(p[i]) << 8) | p[i + 1], step = 2; break;
        default:
            v = (static_cast<u32>(p[i]) << 24) | (static_cast<u32>(p[i + 1]) << 16) |
                (static_cast<u32>(p[i + 2]) << 8) | p[i + 3];
            step = 4;
            break;
        }
        if (!step || !fn(v)) return false;
        i += step;
    }
    return true;
}

}  // namespace

// ---- flat element -------------------------------------------------------------------

QvErrorCode QvBerParse(const u8* data, u32 dataLen, BlkBerTag* hdr)
{
    if (!data || !hdr || dataLen < 2) return QV_ERR_INVALID_DATA;
    u32 idLen = 1;
    u16 tag = data[0];
    if ((data[0] & 0x1F) == 0x1F) {
        // Only one further identifier byte is supported; a continuation bit
        // there would mean a longer tag, which is refused rather than misread.
        if (data[1] & 0x80) return QV_ERR_INVALID_DATA;
        // The first octet becomes the high byte, so bytes 9F 21 give 0x9F21. Such a value is at
        // least 0x1F00 and cannot be confused with a one-byte tag.
        tag = static_cast<u16>((data[0] << 8) | data[1]);
        idLen = 2;
    }
    // After a two-byte identifier the initial test for two bytes no longer guarantees that a
    // length octet exists.
    if (dataLen <= idLen) return QV_ERR_INVALID_DATA;
    const u8 first = data[idLen];
    u32 headLen, length = 0;
    if (first < 0x80) {
        headLen = idLen + 1;
        length = first;
    } else if (first == 0x80) {
        return QV_ERR_INVALID_DATA;  // indefinite form
    } else {
        const u32 n = first & 0x7F;
        headLen = idLen + 1 + n;
        // Must come before the length octets are read through lp.
        if (headLen > dataLen) return QV_ERR_INVALID_DATA;
        const u8* lp = data + idLen + 1;
        u32 k = 0;
        while (k < n && lp[k] == 0) ++k;
        // Leading zeros are skipped first, so only significant bytes count towards the four that
        // fit a u32. Length octets 84 00 00 01 00 are accepted as 256.
        if (n - k > 4) return QV_ERR_INVALID_DATA;
        for (; k < n; ++k) length = (length << 8) | lp[k];
    }
    // Comparing by subtraction avoids the overflow that headLen + length could have, and the first
    // test keeps the subtraction from wrapping. Bytes after the element are allowed here;
    // QvBerTreeDeflat is the one that refuses them.
    if (dataLen < headLen || dataLen - headLen < length) return QV_ERR_INVALID_DATA;
    hdr->tag = tag;
    hdr->length = length;
    // At most 2 + 1 + 127 = 130, so the cast loses nothing.
    hdr->headLen = static_cast<u8>(headLen);
    hdr->constructed = (data[0] & 0x20) ? 1 : 0;
    return QV_OK;
}

QvErrorCode QvBerNew(const u8* data, u32 dataLen, BlkBerTag** out)
{
    if (!out) return QV_ERR_INVALID_DATA;
    *out = nullptr;
    // With null data this zeroed header becomes the record as it is.
    BlkBerTag h{};
    if (data) {
        QvErrorCode rc = QvBerParse(data, dataLen, &h);
        if (rc != QV_OK) return rc;
    }
    void* p = nullptr;
    if (QvMemAlloc(&p, &h, sizeof(h)) != QV_OK) return QV_ERR_NO_MEMORY;
    BlkBerTag* rec = static_cast<BlkBerTag*>(p);
    rec->content = nullptr;
    // The content of a constructed element is copied as raw bytes too; this flat form does not
    // split it into children.
    if (data && h.length) {
        void* c = nullptr;
        if (QvMemAlloc(&c, data + h.headLen, h.length) != QV_OK) {
            QvMemFree(&rec);
            return QV_ERR_NO_MEMORY;
        }
        rec->content = static_cast<u8*>(c);
    }
    *out = rec;
    return QV_OK;
}

void QvBerFree(BlkBerTag* rec)
{
    if (!rec) return;
    if (rec->content) {
        // The wipe uses rec->length as the size of the copy, so callers must not change that field
        // while content is set.
        QvMemSafeClear(rec->content, rec->length);
        QvMemFree(&rec->content);
    }
    QvMemSafeClear(rec, sizeof(*rec));
    QvMemFree(&rec);
}

u32 QvBerEncodeTag(u16 tag, u8* out)
{
    // The value itself tells the two forms apart, since a two-byte tag made by QvBerParse is at
    // least 0x1F00.
    if (tag < 256) {
        if (out) out[0] = static_cast<u8>(tag);
        return 1;
    }
    if (out) {
        out[0] = static_cast<u8>(tag >> 8);
        out[1] = static_cast<u8>(tag);
    }
    return 2;
}

// Below 128 the length is its own single octet; above that, a count octet precedes the fewest
// big-endian bytes that hold it. 300 is 0x12C and becomes 82 01 2C, returning 3. With a null out
// only the size is computed.
u32 QvBerEncodeLen(u32 length, u8* out)
{
    u32 n;
    if (length < 0x80) {
        if (out) out[0] = static_cast<u8>(length);
        return 1;
    }
    if (length < 0x100) n = 1;
    else if (length <= 0xFFFF) n = 2;
    else if (length < 0x1000000) n = 3;
    else n = 4;
    if (out) {
        out[0] = static_cast<u8>(0x80 | n);
        for (u32 i = 0; i < n; ++i) out[1 + i] = static_cast<u8>(length >> (8 * (n - 1 - i)));
    }
    return n + 1;
}

// ---- tree ----------------------------------------------------------------------------

QvErrorCode QvBerTreeNew(u16 tag, u32 length, const u8* content, BlkBerTreeTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    // A zero length needs no content and yields an empty node, whether primitive or constructed.
    if (length && !content) return QV_ERR_INVALID_PARAM;
    BlkBerTreeTag* n = nullptr;
    QvErrorCode rc = NewNode(tag, &n);
    if (rc != QV_OK) return rc;
    if (length) {
        if (n->constructed) {
            // A constructed node's bytes are its children.
            rc = ParseChildren(n, content, length, 1);
        } else {
            void* c = nullptr;
            rc = QvMemAlloc(&c, content, length);
            if (rc == QV_OK) {
                n->content = static_cast<u8*>(c);
                n->length = length;
                QvBerCalcTagLenSize(n);
            }
        }
        // Children parsed before the failure are already attached to n and go with it.
        if (rc != QV_OK) {
            QvBerTreeFree(n);
            return rc;
        }
    }
    *out = n;
    return QV_OK;
}

void QvBerTreeFree(BlkBerTreeTag* node)
{
    // Iterative post-order walk: trees built by hand may be deeper than any
    // the parser accepts, and freeing must not depend on the stack.
    BlkBerTreeTag* root = node;
    BlkBerTreeTag* cur = node;
    while (cur) {
        while (cur->children) cur = cur->children;
        // The walk ends at the node passed in and does not touch its parent or siblings. Call it
        // on a root or on a node never attached, since a parent's link to it is not removed.
        BlkBerTreeTag* up = cur == root ? nullptr : cur->parent;
        // Moving the parent's first-child link on to the next sibling makes the walk descend there
        // next; once no sibling is left, the parent itself is a leaf and is freed.
        if (up) up->children = cur->next;
        FreeOne(cur);
        cur = up;
    }
}

QvErrorCode QvBerTreeAddChild(BlkBerTreeTag* parent, BlkBerTreeTag* child)
{
    // A node belongs to at most one parent, as a second link would release it twice and overwrite
    // its next pointer. A parent holding raw content cannot take children either.
    if (!parent || !child || !parent->constructed || parent->content || child == parent || child->parent)
        return QV_ERR_INVALID_PARAM;
    const u64 add = static_cast<u64>(child->headLen) + child->length;
    // A header takes at most 7 bytes, so with this cap the parent's full encoded size still fits
    // in 32 bits.
    if (parent->length + add > 0xFFFFFFF0u) return QV_ERR_INVALID_PARAM;
    child->parent = parent;
    child->next = nullptr;
    // Appending at the tail keeps children in the order they were added, which is the order they
    // are serialised in.
    BlkBerTreeTag** link = &parent->children;
    while (*link) link = &(*link)->next;
    *link = child;
    parent->length += static_cast<u32>(add);
    // Has to follow the length update: growing from 127 to 128 turns a two-byte header into three,
    // and the parent's own parent will later add this headLen.
    QvBerCalcTagLenSize(parent);
    return QV_OK;
}

QvErrorCode QvBerTreeMerge(u16 tag, BlkBerTreeTag* first, BlkBerTreeTag* second, BlkBerTreeTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    BlkBerTreeTag* n = nullptr;
    if (NewNode(tag, &n) != QV_OK) return QV_ERR_NO_MEMORY;
    // On this refusal first and second remain the caller's. FreeOne is enough because n has no
    // children yet.
    if (!n->constructed || !first || !second) {
        FreeOne(n);
        return QV_ERR_INVALID_PARAM;
    }
    QvBerTreeAddChild(n, first);
    QvBerTreeAddChild(n, second);
    *out = n;
    return QV_OK;
}

// headLen is a cached value that QvBerTreeAddChild reads, so call this after every change to a
// node's tag or length.
void QvBerCalcTagLenSize(BlkBerTreeTag* node)
{
    if (node) node->headLen = QvBerTreeGetHeadLen(node);
}

u8 QvBerTreeGetHeadLen(const BlkBerTreeTag* node)
{
    if (!node) return 0;
    return static_cast<u8>(QvBerEncodeTag(node->tag, nullptr) + QvBerEncodeLen(node->length, nullptr));
}

QvErrorCode QvBerTreeGetChildren(const BlkBerTreeTag* node, BlkBerTreeTag** array, u32* count)
{
    if (!node || !count) return QV_ERR_INVALID_PARAM;
    u32 n = 0;
    for (const BlkBerTreeTag* c = node->children; c; c = c->next) ++n;
    // A null array makes this a pure count query, and the incoming *count is ignored.
    if (!array) {
        *count = n;
        return QV_OK;
    }
    u32 i = 0;
    // The pointers are borrowed from the tree. When the array is too short it receives the first
    // *count children, and the call then fails with the full number in *count.
    for (BlkBerTreeTag* c = node->children; c && i < *count; c = c->next) array[i++] = c;
    if (n > *count) {
        *count = n;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    *count = n;
    return QV_OK;
}

QvErrorCode QvBerTreeGetChildrenEx(const BlkBerTreeTag* node, BlkBerTreeTag*** array, u32* count)
{
    if (!node || !array || !count) return QV_ERR_INVALID_PARAM;
    *array = nullptr;
    u32 n = 0;
    // The result is not checked because node and the count pointer are known to be non-null, the
    // only things this query can refuse.
    QvBerTreeGetChildren(node, nullptr, &n);
    *count = 0;
    if (!n) return QV_OK;
    void* p = nullptr;
    // The outputs are already NULL and 0 here, so a failed allocation leaves them consistent. On
    // success the caller frees the array only; the nodes still belong to the tree.
    QvErrorCode rc = QvMemAlloc(&p, nullptr, n * sizeof(BlkBerTreeTag*));
    if (rc != QV_OK) return rc;
    BlkBerTreeTag** a = static_cast<BlkBerTreeTag**>(p);
    QvBerTreeGetChildren(node, a, &n);
    *array = a;
    *count = n;
    return QV_OK;
}

QvErrorCode QvBerTreeFlat(const BlkBerTreeTag* node, u8* out, u32* length)
{
    if (!node || !length) return QV_ERR_INVALID_PARAM;
    u64 size = 0;
    // Sizing validates the whole subtree first, so an inconsistent tree fails before any byte is
    // written.
    QvErrorCode rc = CheckedSize(node, 0, &size);
    if (rc != QV_OK) return rc;
    if (size > 0xFFFFFFFFu) return QV_ERR_INVALID_DATA;
    if (!out) {
        *length = static_cast<u32>(size);
        return QV_OK;
    }
    // Unlike QvBerCopySTRING, this leaves *length unchanged when the buffer is too small; the
    // needed size comes from a call with a null out.
    if (*length < size) return QV_ERR_BUFFER_TOO_SMALL;
    WriteNode(node, out);
    *length = static_cast<u32>(size);
    return QV_OK;
}

QvErrorCode QvBerTreeDeflat(const u8* data, u32 dataLen, BlkBerTreeTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    if (!data || !dataLen) return QV_ERR_INVALID_DATA;
    BlkBerTreeTag* root = nullptr;
    u32 used = 0;
    QvErrorCode rc = ParseElement(data, dataLen, 1, &root, &used);
    if (rc != QV_OK) return rc;
    // 05 00 00 parses as a two-byte NULL with one byte left over, and is refused.
    if (used != dataLen) {
        QvBerTreeFree(root);
        return QV_ERR_INVALID_DATA;
    }
    *out = root;
    return QV_OK;
}

int QvBerTreeCompare(const BlkBerTreeTag* a, const BlkBerTreeTag* b)
{
    // Returns 1 for equal, the reverse of memcmp's convention; two null pointers count as equal.
    if (!a || !b) return a == b;
    if (a->tag != b->tag || a->length != b->length) return 0;
    const bool ca = a->constructed && (a->children || !a->content);
    const bool cb = b->constructed && (b->children || !b->content);
    if (ca != cb) return 0;
    // Empty nodes have null content, so the length test keeps memcmp from being called on it.
    if (!ca) return a->length == 0 || memcmp(a->content, b->content, a->length) == 0;
    const BlkBerTreeTag* x = a->children;
    const BlkBerTreeTag* y = b->children;
    for (; x && y; x = x->next, y = y->next)
        if (!QvBerTreeCompare(x, y)) return 0;
    // Equal only if both child lists ran out together.
    return !x && !y;
}

QvErrorCode QvBerGetInteger(const BlkBerTreeTag* node, i32* out)
{
    if (!node || !out || node->tag != QV_TAG_INTEGER) return QV_ERR_INVALID_DATA;
    // An INTEGER without content reads as 0 instead of failing.
    if (!node->length || !node->content) {
        *out = 0;
        return QV_OK;
    }
    // The value is returned as the status itself, and *out is left untouched.
    if (node->length > 4) return 0xFFFFFFFFu;
    // Starting from all ones extends the sign: FF 7F ends as 0xFFFFFF7F, which is -129, while 00
    // 80 starts from 0 and gives 128.
    u32 v = (node->content[0] & 0x80) ? 0xFFFFFFFFu : 0;
    for (u32 i = 0; i < node->length; ++i) v = (v << 8) | node->content[i];
    *out = static_cast<i32>(v);
    return QV_OK;
}

QvErrorCode QvBerCopySTRING(const BlkBerTreeTag* node, u32 form, void* out, u32* length)
{
    if (!node || !length) return QV_ERR_INVALID_PARAM;
    // The table has 31 entries, so the range test must come before the lookup.
    if (node->tag > 30 || gs_pu4Tag2nbyte[node->tag] < 0) return QV_ERR_INVALID_DATA;
    const i32 width = gs_pu4Tag2nbyte[node->tag];
    // An unknown form is handled as UTF-8.
    const u32 unit = form == QV_BER_TEXT_UTF16BE ? 2 : form == QV_BER_TEXT_UCS4BE ? 4 : 1;
    const u8* p = node->content;
    const u32 len = p ? node->length : 0;
    // ForEachChar reads whole 2- or 4-byte units, so this is what keeps it inside the content.
    if ((width == 2 && len % 2) || (width == 4 && len % 4)) return QV_ERR_INVALID_DATA;

    // Count what the text needs, in output units, validating as we go.
    u64 need = 1;
    // Starts from one unit for the terminator. A single-byte type maps each byte to the code point
    // of the same value, so byte E9 needs two UTF-8 bytes and brings the count to 3. A surrogate
    // has size 0, which fails a UTF-8 request.
    bool ok = ForEachChar(p, len, width, [&](u32 v) {
        if (unit == 1) {
            const u32 s = Utf8Size(v);
            need += s;
            return s != 0;
        }
        need += 1;
        return true;
    });
    if (!ok || need > 0xFFFFFFFFu) return QV_ERR_INVALID_DATA;
    if (!out) {
        *length = static_cast<u32>(need);
        return QV_OK;
    }
    // *length is in units on input as well, so the buffer must hold *length * unit bytes: "AB" as
    // UCS-4 needs 3 units, or 12 bytes.
    if (*length < need) {
        *length = static_cast<u32>(need);
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    u8* w = static_cast<u8*>(out);
    // The result can be ignored because the counting pass has already accepted the same content.
    ForEachChar(p, len, width, [&](u32 v) {
        if (unit == 1) {
            w = Utf8Put(v, w);
        } else if (unit == 2) {
            *w++ = static_cast<u8>(v >> 8);
            *w++ = static_cast<u8>(v);
        } else {
            for (int s = 24; s >= 0; s -= 8) *w++ = static_cast<u8>(v >> s);
        }
        return true;
    });
    // The terminator is one whole output unit, so it is 1, 2 or 4 zero bytes.
    memset(w, 0, unit);
    *length = static_cast<u32>(need);
    return QV_OK;
}

// ---- BIT STRING ----------------------------------------------------------------------

QvErrorCode DerBitStringRemovePadding(const u8* content, u32 contentLen, u8* out, u32* length)
{
    if (!length) return QV_ERR_INVALID_PARAM;
    if (!content || !contentLen || content[0] > 7) return QV_ERR_INVALID_DATA;
    const u8 unused = content[0];
    // Only the count octet is present, so the string has no bits and cannot have unused ones.
    if (contentLen == 1) {
        if (unused) return QV_ERR_INVALID_DATA;
        *length = 0;
        return QV_OK;
    }
    QvErrorCode rc = QvGetReturnData(content + 1, contentLen - 1, out, length);
    // Index contentLen - 2 is the last bit byte, as the count octet was not copied. With 6 unused
    // bits the mask is C0, so a final FF becomes C0. A size query has no buffer to mask.
    if (rc == QV_OK && out) out[contentLen - 2] &= static_cast<u8>(0xFF << unused);
    return rc;
}

QvErrorCode QvDerGetBitString2(const u8* der, u32 derLen, u8* out, u32* length)
{
    u16 tag = 0;
    u32 clen = 0, hlen = 0;
    QvErrorCode rc = QvDerGetTagAndLen(der, derLen, &tag, &clen, &hlen);
    // Bad arguments to the header reader are reported as bad data; other errors pass through
    // unchanged.
    if (rc != QV_OK) return rc == QV_ERR_INVALID_PARAM ? QV_ERR_INVALID_DATA : rc;
    if (tag != QV_TAG_BIT_STRING) return QV_ERR_INVALID_DATA;
    return DerBitStringRemovePadding(der + hlen, clen, out, length);
}

QvErrorCode QvDerGetBitString(const BlkBerTreeTag* node, u8* out, u32* length)
{
    if (!node || !length) return QV_ERR_INVALID_PARAM;
    // Only the primitive form is read, because a constructed node keeps its bytes in children and
    // has no content to unpack.
    if (node->constructed || node->tag != QV_TAG_BIT_STRING) return QV_ERR_INVALID_DATA;
    return DerBitStringRemovePadding(node->content, node->length, out, length);
}
