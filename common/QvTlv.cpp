/*
 * Builds, edits, parses and serialises tag-length-value trees, reaching header bytes only through
 * the three callbacks of a codec. Parsing turns a buffer into linked nodes that own copies of
 * their bytes, and flattening first measures a chain and then writes it with freshly encoded
 * headers. The editing calls relink sibling chains, then walk the parent links so that stored
 * lengths above the change follow it. Stored lengths serve editing and comparison, while output
 * sizes are measured again from the leaves. Parsing, measuring and comparing recurse up to a fixed
 * depth; freeing uses a loop instead.
 */
#include "QvTlv.h"

#include <cstdlib>
#include <cstring>

#include "QvCommon.h"

namespace {

bool CodecOk(const BlkTlvCodecTag* c) { return c && c->parseHeader && c->encodeTag && c->encodeLen; }

// Passing null to the encoders only counts bytes. With the default codec, tag 0x9F27 and length
// 300 give 2 + 4 = 6.
u8 HeaderLen(const BlkTlvCodecTag* c, u32 tag, u32 length)
{
    return static_cast<u8>(c->encodeTag(tag, nullptr) + c->encodeLen(length, nullptr));
}

// Refreshes one node from the stored sizes of its direct children, so those must already be right.
// A leaf with content is left alone, and a node with neither children nor content drops to length
// 0, which is what happens when its last child is removed.
void Recompute(const BlkTlvCodecTag* c, BlkTlvNodeTag* n)
{
    if (n->child) {
        u64 sum = 0;
        for (const BlkTlvNodeTag* k = n->child; k; k = k->next) sum += u64{k->headerLen} + k->length;
        // Saturates instead of wrapping, so an oversized tree never shows a small length.
        // Flattening does its own 64-bit sum and refuses such a tree.
        n->length = sum > UINT32_MAX ? UINT32_MAX : static_cast<u32>(sum);
        n->headerLen = HeaderLen(c, n->tag, n->length);
    } else if (!n->content) {
        n->length = 0;
        n->headerLen = HeaderLen(c, n->tag, 0);
    }
}

// Goes from the changed node towards the root, since each parent's sum needs its child's new
// length and header size. A null start, as for a top-level chain, does nothing.
void RecomputeUp(const BlkTlvCodecTag* c, BlkTlvNodeTag* n)
{
    for (; n; n = n->parent) Recompute(c, n);
}

void FreeNode(BlkTlvNodeTag* n)
{
    // The wipe relies on length still being the byte count of content, so code that changes length
    // must deal with content first.
    if (n->content) {
        QvMemSafeClear(n->content, n->length);
        free(n->content);
    }
    QvMemSafeClear(n, sizeof *n);
    free(n);
}

// Frees a chain with all descendants, without recursion: each child chain
// is spliced in behind its parent before the parent goes.
void FreeChain(BlkTlvNodeTag* n)
{
    while (n) {
        if (n->child) {
            // With A holding B and C and followed by D, C is linked to D and A to B, giving A, B,
            // C, D. Each child chain is walked once for this, and stack use stays constant however
            // deep the tree is.
            BlkTlvNodeTag* last = n->child;
            while (last->next) last = last->next;
            last->next = n->next;
            n->next = n->child;
            n->child = nullptr;
        }
        BlkTlvNodeTag* next = n->next;
        FreeNode(n);
        n = next;
    }
}

// The link that points at n inside its parent's child chain, or null.
BlkTlvNodeTag** LinkInParent(BlkTlvNodeTag* n)
{
    for (BlkTlvNodeTag** at = &n->parent->child; *at; at = &(*at)->next)
        if (*at == n) return at;
    return nullptr;
}

bool InChainFrom(const BlkTlvNodeTag* start, const BlkTlvNodeTag* x)
{
    for (; start; start = start->next)
        if (start == x) return true;
    return false;
}

// Would hanging b's chain below or beside `anchor` make a node its own
// ancestor or sibling?
bool MakesCycle(const BlkTlvNodeTag* anchor, const BlkTlvNodeTag* b)
{
    // Checks the anchor and each of its ancestors against b's whole chain, because the siblings
    // after b move with it. If r holds c and c holds g, hanging r under g is refused when the walk
    // from g reaches r.
    for (const BlkTlvNodeTag* x = anchor; x; x = x->parent)
        if (InChainFrom(b, x)) return true;
    return false;
}

// Cuts b (and the siblings after it) out of its parent's chain.
QvErrorCode Detach(const BlkTlvCodecTag* c, BlkTlvNodeTag* b)
{
    if (!b->parent) return QV_OK;
    BlkTlvNodeTag* parent = b->parent;
    BlkTlvNodeTag** at = LinkInParent(b);
    if (!at) return QV_ERR_INVALID_DATA;
    *at = nullptr;
    // The siblings after b go with it, so they lose the parent link too. Only then are the former
    // parent and its ancestors measured again, without the chain that was cut.
    for (BlkTlvNodeTag* k = b; k; k = k->next) k->parent = nullptr;
    RecomputeUp(c, parent);
    return QV_OK;
}

// Encoded content size of n as the codec will write it (its children's real
// headers, not the stored ones).
bool ContentSize(const BlkTlvCodecTag* c, const BlkTlvNodeTag* n, u32 depth, u64* out);

// Adds up a chain in 64 bits and fails once it passes 32 bits, or when nesting exceeds the limit.
// Because of the check after each sibling, a size that comes back from here fits the u32 the
// length encoder takes.
bool ChainSize(const BlkTlvCodecTag* c, const BlkTlvNodeTag* n, u32 depth, u64* out)
{
    if (depth > QV_TLV_MAX_DEPTH) return false;
    u64 total = 0;
    for (; n; n = n->next) {
        u64 cs;
        if (!ContentSize(c, n, depth, &cs)) return false;
        total += c->encodeTag(n->tag, nullptr) + c->encodeLen(static_cast<u32>(cs), nullptr) + cs;
        if (total > UINT32_MAX) return false;
    }
    *out = total;
    return true;
}

// Recurses with ChainSize, one depth step per child chain. A constructed node's stored length is
// ignored, because children parsed with short length forms can take more bytes once the codec
// writes them again.
bool ContentSize(const BlkTlvCodecTag* c, const BlkTlvNodeTag* n, u32 depth, u64* out)
{
    if (n->child) return ChainSize(c, n->child, depth + 1, out);
    if (n->length && !n->content) return false;  // a leaf must hold its bytes
    *out = n->length;
    return true;
}

// Writes each node as tag, length and content, measuring the content first because the length
// precedes it. The caller supplies the exact room, and pos never passes it.
bool WriteChain(const BlkTlvCodecTag* c, const BlkTlvNodeTag* n, u32 depth, u8* out, u64 room, u64* written)
{
    u64 pos = 0;
    for (; n; n = n->next) {
        u64 cs;
        if (!ContentSize(c, n, depth, &cs)) return false;
        const u32 len = static_cast<u32>(cs);
        const u32 th = c->encodeTag(n->tag, nullptr);
        const u32 lh = c->encodeLen(len, nullptr);
        // Compared by subtraction before anything of this node is written; pos is at most room, so
        // the difference cannot wrap.
        if (room - pos < u64{th} + lh + cs) return false;
        c->encodeTag(n->tag, out + pos);
        pos += th;
        c->encodeLen(len, out + pos);
        pos += lh;
        if (n->child) {
            u64 w = 0;
            // The children get exactly the measured size as their room and must fill it, otherwise
            // the length already written would not match the bytes after it.
            if (!WriteChain(c, n->child, depth + 1, out + pos, cs, &w) || w != cs) return false;
        } else if (len) {
            memcpy(out + pos, n->content, len);
        }
        pos += cs;
    }
    *written = pos;
    return true;
}

// Reads one header and copies the content into a node of its own, so the input buffer may go
// afterwards. *out is set only on success.
QvErrorCode ParseOne(const BlkTlvCodecTag* c, const u8* buf, u32 n, BlkTlvNodeTag** out, bool* constructed)
{
    u32 tag = 0, length = 0, cons = 0;
    // The codec's results are checked here again, as a custom callback need not do it. With h = 4
    // and length = 0xFFFFFFFE the 32-bit sum would wrap to 2 and look as if it fitted. The 0xFF
    // bound is there because headerLen is a u8.
    const u32 h = c->parseHeader(buf, n, &tag, &length, &cons);
    // Checked by subtraction: h + length may not fit 32 bits.
    if (h == 0 || h > n || length > n - h || h > 0xFF) return QV_ERR_INVALID_DATA;
    BlkTlvNodeTag* node = static_cast<BlkTlvNodeTag*>(calloc(1, sizeof(BlkTlvNodeTag)));
    if (!node) return QV_ERR_NO_MEMORY;
    node->tag = tag;
    node->length = length;
    node->headerLen = static_cast<u8>(h);
    if (length) {
        node->content = static_cast<u8*>(malloc(length));
        if (!node->content) {
            free(node);
            return QV_ERR_NO_MEMORY;
        }
        memcpy(node->content, buf + h, length);
    }
    if (constructed) *constructed = cons != 0;
    *out = node;
    return QV_OK;
}

QvErrorCode DeflatChain(const BlkTlvCodecTag* c, const u8* buf, u32 n, BlkTlvNodeTag* parent, u32 depth,
                        BlkTlvNodeTag** out)
{
    // The top chain has depth 0, so 65 levels of chains are accepted with the limit at 64.
    if (depth > QV_TLV_MAX_DEPTH) return QV_ERR_INVALID_DATA;
    BlkTlvNodeTag* first = nullptr;
    BlkTlvNodeTag** tail = &first;
    u32 used = 0;
    while (used < n) {
        BlkTlvNodeTag* node = nullptr;
        bool cons = false;
        QvErrorCode rc = ParseOne(c, buf + used, n - used, &node, &cons);
        // An empty constructed node opens no further level and stays a node without content or
        // children.
        if (rc == QV_OK && cons && node->length) {
            BlkTlvNodeTag* kids = nullptr;
            // The children are parsed out of this node's own copy, so that copy can be wiped and
            // freed only after the recursion returns.
            rc = DeflatChain(c, node->content, node->length, node, depth + 1, &kids);
            if (rc == QV_OK) {
                QvMemSafeClear(node->content, node->length);
                free(node->content);
                node->content = nullptr;
                node->child = kids;
            }
        }
        // Linked even when its children failed to parse, so that the FreeChain below releases it
        // with everything read before it. If ParseOne itself failed there is no node to link.
        if (node) {
            node->parent = parent;
            *tail = node;
            tail = &node->next;
        }
        if (rc != QV_OK) {
            FreeChain(first);
            return rc;
        }
        used += node->headerLen + node->length;  // fits: ParseOne checked it against n - used
    }
    *out = first;
    return QV_OK;
}

// Compares two nodes and their descendants, not the siblings of the two roots. Stored lengths
// count for constructed nodes as well, but headerLen does not. Beyond the depth limit the answer
// is false even for identical trees.
bool EqualTrees(const BlkTlvNodeTag* a, const BlkTlvNodeTag* b, u32 depth)
{
    if (!a || !b || depth > QV_TLV_MAX_DEPTH) return false;
    if (a->tag != b->tag || a->length != b->length) return false;
    if (!a->child && !b->child) {
        if (!a->length) return true;
        return a->content && b->content && memcmp(a->content, b->content, a->length) == 0;
    }
    // Children must match in order and number; a leaf against a node with children fails because
    // one chain ends first.
    const BlkTlvNodeTag* x = a->child;
    const BlkTlvNodeTag* y = b->child;
    for (; x && y; x = x->next, y = y->next)
        if (!EqualTrees(x, y, depth + 1)) return false;
    return !x && !y;
}

}  // namespace

// ---- default codec ----------------------------------------------------------------

u32 QvTlvDefaultParseHeader(const u8* p, u32 n, u32* tag, u32* length, u32* constructed)
{
    if (!p || !tag || !length || !constructed || n < 2) return 0;
    u32 i;
    // All five low bits set mean a second tag byte, kept in the value as read: 9F 27 becomes
    // 0x9F27. Exactly one more byte is taken.
    if ((p[0] & 0x1F) == 0x1F) {
        *tag = u32{p[0]} << 8 | p[1];
        i = 2;
    } else {
        *tag = p[0];
        i = 1;
    }
    *constructed = (p[0] & 0x20) ? 1 : 0;
    if (i >= n) return 0;
    const u8 l = p[i++];
    u32 len;
    // Below 0x80 the byte is the length itself; 0x80 reads as length 0.
    if (l <= 0x80) {
        len = l & 0x7F;
    } else if (l <= 0x84) {
        // The count of length bytes is at most 4, so the shifts fit a u32. For example, 82 01 00
        // gives k = 2 and length 256.
        const u32 k = l - 0x80u;
        if (n - i < k) return 0;
        len = 0;
        for (u32 j = 0; j < k; ++j) len = len << 8 | p[i + j];
        i += k;
    } else {
        return 0;
    }
    // Content that runs past the buffer fails here already, so a header is accepted only when its
    // whole value is present.
    if (n - i < len) return 0;
    *length = len;
    return i;
}

// The inverse of the parser's tag value: 0x9F27 is written as 9F 27, and values below 0x100 take
// one byte.
u32 QvTlvDefaultEncodeTag(u32 tag, u8* out)
{
    if (tag < 0x100) {
        if (out) out[0] = static_cast<u8>(tag);
        return 1;
    }
    if (out) {
        out[0] = static_cast<u8>(tag >> 8);
        out[1] = static_cast<u8>(tag);
    }
    return 2;
}

u32 QvTlvDefaultEncodeLen(u32 length, u8* out)
{
    // The width is fixed below 2^24, so a parent's header keeps its size while its content changes
    // within that range. Length 300 is written as 83 00 01 2C, and the result is 4.
    const u32 k = length < (1u << 24) ? 3 : 4;
    if (out) {
        out[0] = static_cast<u8>(0x80 + k);
        for (u32 j = 0; j < k; ++j) out[1 + j] = static_cast<u8>(length >> (8 * (k - 1 - j)));
    }
    return k + 1;
}

QvErrorCode QvTlvCodecCreate(QvTlvParseHeaderFunc parse, QvTlvEncodeTagFunc encTag, QvTlvEncodeLenFunc encLen,
                             BlkTlvCodecTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    // Either a full set or none: a parser and encoders from different codecs might not agree on
    // the header format.
    const int given = (parse != nullptr) + (encTag != nullptr) + (encLen != nullptr);
    if (given != 0 && given != 3) return QV_ERR_INVALID_PARAM;
    BlkTlvCodecTag* c = static_cast<BlkTlvCodecTag*>(calloc(1, sizeof(BlkTlvCodecTag)));
    if (!c) return QV_ERR_NO_MEMORY;
    c->parseHeader = given ? parse : QvTlvDefaultParseHeader;
    c->encodeTag = given ? encTag : QvTlvDefaultEncodeTag;
    c->encodeLen = given ? encLen : QvTlvDefaultEncodeLen;
    *out = c;
    return QV_OK;
}

QvErrorCode QvTlvCodecFree(BlkTlvCodecTag* codec)
{
    if (!codec) return QV_ERR_INVALID_PARAM;
    QvMemSafeClear(codec, sizeof *codec);
    free(codec);
    return QV_OK;
}

// Shared by the tag and length calls. When the buffer is too small nothing is written to it, and
// *len returns the count needed.
static QvErrorCode Encode(u32 (*enc)(u32, u8*), u32 value, u8* out, u8* len)
{
    const u32 count = enc(value, nullptr);
    if (!out) {
        *len = static_cast<u8>(count);
        return QV_OK;
    }
    if (*len < count) {
        *len = static_cast<u8>(count);
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    enc(value, out);
    *len = static_cast<u8>(count);
    return QV_OK;
}

QvErrorCode QvTlvEncodeTag(const BlkTlvCodecTag* codec, u32 tag, u8* out, u8* len)
{
    if (!CodecOk(codec) || !len) return QV_ERR_INVALID_PARAM;
    return Encode(codec->encodeTag, tag, out, len);
}

QvErrorCode QvTlvEncodeLen(const BlkTlvCodecTag* codec, u32 length, u8* out, u8* len)
{
    if (!CodecOk(codec) || !len) return QV_ERR_INVALID_PARAM;
    return Encode(codec->encodeLen, length, out, len);
}

// ---- trees ------------------------------------------------------------------------

QvErrorCode QvTlvTreeNew(const BlkTlvCodecTag* codec, u32 tag, u32 length, const u8* content,
                         BlkTlvNodeTag** out)
{
    if (!CodecOk(codec) || !out || (!content && length)) return QV_ERR_INVALID_PARAM;
    BlkTlvNodeTag* n = static_cast<BlkTlvNodeTag*>(calloc(1, sizeof(BlkTlvNodeTag)));
    if (!n) return QV_ERR_NO_MEMORY;
    // Content of length 0 allocates nothing, so content stays null for an empty node.
    if (length) {
        n->content = static_cast<u8*>(malloc(length));
        if (!n->content) {
            free(n);
            return QV_ERR_NO_MEMORY;
        }
        memcpy(n->content, content, length);
    }
    n->tag = tag;
    n->length = length;
    n->headerLen = HeaderLen(codec, tag, length);
    *out = n;
    return QV_OK;
}

// Does not unlink the node from a parent, so it is meant for top-level chains; use the delete
// calls for nodes inside a tree.
QvErrorCode QvTlvTreeFree(BlkTlvNodeTag** node)
{
    if (!node) return QV_ERR_INVALID_PARAM;
    FreeChain(*node);
    *node = nullptr;
    return QV_OK;
}

BlkTlvNodeTag* QvTlvTreeFind(BlkTlvNodeTag* node, u32 tag)
{
    for (; node; node = node->next)
        if (node->tag == tag) return node;
    return nullptr;
}

BlkTlvNodeTag* QvTlvTreeFindTag(BlkTlvNodeTag* node, u32 tag) { return QvTlvTreeFind(node, tag); }

int QvTlvTreeCompare(const BlkTlvNodeTag* a, const BlkTlvNodeTag* b) { return EqualTrees(a, b, 0) ? 1 : 0; }

QvErrorCode QvTlvTreeAddSibling(const BlkTlvCodecTag* codec, BlkTlvNodeTag* a, BlkTlvNodeTag* b)
{
    if (!CodecOk(codec) || !a || !b) return QV_ERR_INVALID_PARAM;
    // All refusals come before the first change, so a rejected call leaves both trees as they
    // were.
    if (b->parent && !LinkInParent(b)) return QV_ERR_INVALID_DATA;
    // b's chain may not hold a or one of a's ancestors, and a top-level b
    // may not already follow a.
    if (MakesCycle(a, b) || (!b->parent && InChainFrom(a, b))) return QV_ERR_INVALID_PARAM;
    QvErrorCode rc = Detach(codec, b);
    if (rc != QV_OK) return rc;
    // Looked up only after the detach: if b came after a in the same chain, the end is now b's
    // former predecessor, and b goes back to where it was.
    BlkTlvNodeTag* last = a;
    while (last->next) last = last->next;
    last->next = b;
    for (BlkTlvNodeTag* k = b; k; k = k->next) k->parent = last->parent;
    // Only the new ancestors are left to do, as Detach has already updated the old ones.
    RecomputeUp(codec, last->parent);
    return QV_OK;
}

QvErrorCode QvTlvTreeAddChild(const BlkTlvCodecTag* codec, BlkTlvNodeTag* p, BlkTlvNodeTag* b)
{
    if (!CodecOk(codec) || !p || !b) return QV_ERR_INVALID_PARAM;
    if (b->parent && !LinkInParent(b)) return QV_ERR_INVALID_DATA;
    if (MakesCycle(p, b)) return QV_ERR_INVALID_PARAM;
    QvErrorCode rc = Detach(codec, b);
    if (rc != QV_OK) return rc;
    BlkTlvNodeTag** at = &p->child;
    while (*at) at = &(*at)->next;
    *at = b;
    for (BlkTlvNodeTag* k = b; k; k = k->next) k->parent = p;
    if (p->content) {
        // A node becoming constructed keeps no stale content of its own.
        QvMemSafeClear(p->content, p->length);
        free(p->content);
        p->content = nullptr;
    }
    RecomputeUp(codec, p);
    return QV_OK;
}

QvErrorCode QvTlvTreeDeleteByTag(const BlkTlvCodecTag* codec, BlkTlvNodeTag** head, u32 tag)
{
    if (!CodecOk(codec) || !head) return QV_ERR_INVALID_PARAM;
    if (!*head) return QV_OK;
    BlkTlvNodeTag* parent = (*head)->parent;
    BlkTlvNodeTag** link = head;
    if (parent) {
        // Starts at the link inside the parent, so that removing the head also updates the
        // parent's child pointer. Siblings before *head are not searched.
        link = LinkInParent(*head);
        if (!link) return QV_ERR_INVALID_DATA;
    }
    while (*link) {
        BlkTlvNodeTag* n = *link;
        if (n->tag != tag) {
            link = &n->next;
            continue;
        }
        *link = n->next;
        // Needed when link lies inside the parent and *head is a separate variable; at the top
        // level the two are the same and *head has already moved on.
        if (*head == n) *head = n->next;
        // Cut off first, since FreeChain would otherwise release the following siblings as well.
        // link stays in place, so adjacent matches are caught too.
        n->next = nullptr;
        FreeChain(n);
    }
    RecomputeUp(codec, parent);
    return QV_OK;
}

QvErrorCode QvTlvTreeDeleteChildByTag(const BlkTlvCodecTag* codec, BlkTlvNodeTag* node, u32 tag)
{
    if (!CodecOk(codec) || !node) return QV_ERR_INVALID_PARAM;
    // A local copy is enough: the delete call finds the real link through the parent and updates
    // node->child there.
    BlkTlvNodeTag* head = node->child;
    return QvTlvTreeDeleteByTag(codec, &head, tag);
}

QvErrorCode QvTlvTreeFlat(const BlkTlvCodecTag* codec, const BlkTlvNodeTag* node, u8* out, u32* len)
{
    if (!CodecOk(codec) || !node || !len) return QV_ERR_INVALID_PARAM;
    u64 total = 0;
    // Measuring the whole chain first checks depth, total size and leaf content before a byte is
    // written.
    if (!ChainSize(codec, node, 0, &total)) return QV_ERR_INVALID_DATA;
    if (total == 0 || !out) {
        *len = static_cast<u32>(total);
        return QV_OK;
    }
    // *len is not changed on this path; the needed size comes from a call with null out.
    if (*len < total) return QV_ERR_BUFFER_TOO_SMALL;
    u64 written = 0;
    if (!WriteChain(codec, node, 0, out, total, &written) || written != total) return QV_ERR_INVALID_DATA;
    *len = static_cast<u32>(total);
    return QV_OK;
}

QvErrorCode QvTlvNodeParse(const BlkTlvCodecTag* codec, const u8* buf, u32 len, BlkTlvNodeTag** out)
{
    if (!CodecOk(codec) || !buf || !out) return QV_ERR_INVALID_PARAM;
    // The constructed flag is dropped, so even a constructed node comes back with its raw content
    // and no children.
    return ParseOne(codec, buf, len, out, nullptr);
}

QvErrorCode QvTlvTreeDeflat(const BlkTlvCodecTag* codec, const u8* buf, u32 len, BlkTlvNodeTag** out)
{
    if (!CodecOk(codec) || !buf || !len || !out) return QV_ERR_INVALID_PARAM;
    return DeflatChain(codec, buf, len, nullptr, 0, out);
}
