/*
 * Keeps opaque items in a singly linked chain and draws ids that none of them uses. The three
 * callbacks kept in the list record decide how items are copied, released and matched. The
 * inserting calls get their node from MakeNode and splice it in through Link, while removals and
 * the final teardown go through Unlink, so the count follows the chain. Nothing here locks, so a
 * search and the change based on it must run under the caller's own mutex.
 */
#include "QvList.h"

#include <cstdlib>
#include <cstring>

#include "QvCommon.h"

namespace {

// Only the low 24 bits identify an item: 0x02000005 and 0x07000005 both count as id 5.
constexpr u32 kIdMask = 0xFFFFFF;
// Bounds the draws, so a crowded list or a source that repeats itself ends in an error, not an
// endless loop.
constexpr u32 kMaxRejections = 0xF00000;

// The item goes first and the key second. QvListReplace passes a whole item as the key, so a
// compare callback used there must accept that too.
bool Equal(const BlkListTag* list, QvListCompareFunc cmp, void* item, void* key)
{
    if (!cmp) cmp = list->compare;
    return cmp ? cmp(item, key) == 0 : item == key;
}

void ReleaseItem(const BlkListTag* list, void* item)
{
    if (list->free) list->free(item);
}

// A node holding the item (or its copy); null when memory runs out, and
// then nothing is left behind.
QvErrorCode MakeNode(BlkListTag* list, void* item, BlkListNodeTag** out)
{
    // Append, Prepend and InsertSorted touch the list only after this check has passed, and rely
    // on it for their own null arguments.
    if (!list || !item) return QV_ERR_INVALID_PARAM;
    void* stored = item;
    if (list->copy) {
        stored = list->copy(item);
        if (!stored) return QV_ERR_NO_MEMORY;
    }
    BlkListNodeTag* node = static_cast<BlkListNodeTag*>(malloc(sizeof(BlkListNodeTag)));
    if (!node) {
        // The copy is ours: release it the way the list releases items.
        if (list->copy) {
            // Without a free callback the copy goes to the C library, so a copy callback used
            // alone must return malloc memory.
            if (list->free)
                list->free(stored);
            else
                free(stored);
        }
        return QV_ERR_NO_MEMORY;
    }
    node->item = stored;
    node->next = nullptr;
    *out = node;
    return QV_OK;
}

// Takes the address of the link to change, either head or some node's next, so an empty list and
// the front need no special case.
void Link(BlkListTag* list, BlkListNodeTag** at, BlkListNodeTag* node)
{
    node->next = *at;
    *at = node;
    list->count++;
}

// Afterwards *at already holds the successor, so a loop must not advance past it. The node leaves
// the chain and the count before the free callback runs.
void Unlink(BlkListTag* list, BlkListNodeTag** at)
{
    BlkListNodeTag* node = *at;
    *at = node->next;
    list->count--;
    ReleaseItem(list, node->item);
    free(node);
}

// Every item must have at least four readable bytes at its start.
u32 ItemId(const void* item)
{
    u32 word;
    memcpy(&word, item, sizeof word);  // items need not be aligned
    return word & kIdMask;
}

// Joins the bytes high byte first and drops the top one: 12 34 56 78 (hex) gives 0x345678.
QvErrorCode DrawRandom(void*, u32* candidate)
{
    u8 r[4];
    const QvErrorCode rc = tinyRandBytesEx(r, sizeof r);
    if (rc != QV_OK) return rc;
    *candidate = (u32{r[0]} << 24 | u32{r[1]} << 16 | u32{r[2]} << 8 | r[3]) & kIdMask;
    return QV_OK;
}

}  // namespace

QvErrorCode QvListCreate(BlkListTag** out, QvListCopyFunc copy, QvListFreeFunc freeFn, QvListCompareFunc compare)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    BlkListTag* list = static_cast<BlkListTag*>(calloc(1, sizeof(BlkListTag)));
    if (!list) return QV_ERR_NO_MEMORY;
    list->copy = copy;
    list->free = freeFn;
    list->compare = compare;
    *out = list;
    return QV_OK;
}

QvErrorCode QvListDestroy(BlkListTag* list)
{
    if (!list) return QV_ERR_INVALID_PARAM;
    while (list->head) Unlink(list, &list->head);
    free(list);
    return QV_OK;
}

QvErrorCode QvListSetCopyFunc(BlkListTag* list, QvListCopyFunc f)
{
    if (!list) return QV_ERR_INVALID_PARAM;
    list->copy = f;
    return QV_OK;
}

// Applies to items already stored as well, so the new callback must suit the way those were
// allocated.
QvErrorCode QvListSetFreeFunc(BlkListTag* list, QvListFreeFunc f)
{
    if (!list) return QV_ERR_INVALID_PARAM;
    list->free = f;
    return QV_OK;
}

// Does not reorder the chain; sorted insertion afterwards relies on it already following the new
// order.
QvErrorCode QvListSetCompareFunc(BlkListTag* list, QvListCompareFunc f)
{
    if (!list) return QV_ERR_INVALID_PARAM;
    list->compare = f;
    return QV_OK;
}

QvErrorCode QvListAppend(BlkListTag* list, void* item)
{
    BlkListNodeTag* node;
    const QvErrorCode rc = MakeNode(list, item, &node);
    if (rc != QV_OK) return rc;
    // There is no tail pointer, so each append walks the whole chain to its null link.
    BlkListNodeTag** at = &list->head;
    while (*at) at = &(*at)->next;
    Link(list, at, node);
    return QV_OK;
}

QvErrorCode QvListPrepend(BlkListTag* list, void* item)
{
    BlkListNodeTag* node;
    const QvErrorCode rc = MakeNode(list, item, &node);
    if (rc != QV_OK) return rc;
    Link(list, &list->head, node);
    return QV_OK;
}

QvErrorCode QvListInsertSorted(BlkListTag* list, void* item)
{
    BlkListNodeTag* node;
    const QvErrorCode rc = MakeNode(list, item, &node);
    if (rc != QV_OK) return rc;
    BlkListNodeTag** at = &list->head;
    // Inserting 3 into 1, 3, 5 passes 1 and 3 (results <= 0) and stops at 5, giving 1, 3, 3, 5.
    if (list->compare)
        while (*at && list->compare((*at)->item, node->item) <= 0) at = &(*at)->next;
    Link(list, at, node);
    return QV_OK;
}

// The list still owns the result, which stays valid only until that item is removed or replaced.
QvErrorCode QvListFind(BlkListTag* list, void* key, void** out)
{
    if (!list || !out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    for (BlkListNodeTag* n = list->head; n; n = n->next)
        if (Equal(list, nullptr, n->item, key)) {
            *out = n->item;
            return QV_OK;
        }
    return QV_ERR_NOT_FOUND;
}

QvErrorCode QvListGetNext(BlkListTag* list, void* prev, void** out)
{
    if (!list || !out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    if (!list->head) return QV_ERR_NO_MORE_ITEMS;
    if (!prev) {
        *out = list->head->item;
        return QV_OK;
    }
    // The search restarts from the head each time, so prev must still be listed, and must be the
    // stored pointer, not the original of a copied item.
    for (BlkListNodeTag* n = list->head; n; n = n->next)
        if (n->item == prev) {
            if (!n->next) return QV_ERR_NO_MORE_ITEMS;
            *out = n->next->item;
            return QV_OK;
        }
    return QV_ERR_NOT_FOUND;
}

long QvListForEach(BlkListTag* list, QvListVisitFunc visit, void* user)
{
    if (!list || !visit) return static_cast<long>(QV_ERR_INVALID_PARAM);
    // The next link is read after the visit, so a visitor must not remove the item it was given.
    for (BlkListNodeTag* n = list->head; n; n = n->next) {
        const long r = visit(n->item, user);
        if (r) return r;
    }
    return 0;
}

QvErrorCode QvListReplace(BlkListTag* list, void* item)
{
    if (!list || !item) return QV_ERR_INVALID_PARAM;
    BlkListNodeTag** at = &list->head;
    while (*at && !Equal(list, nullptr, (*at)->item, item)) at = &(*at)->next;
    if (!*at) return QvListAppend(list, item);
    // Replacing an item by itself: releasing it would leave a dangling entry.
    if (!list->copy && (*at)->item == item) return QV_OK;
    // The new node is made before the old item goes, so running out of
    // memory leaves the list as it was.
    BlkListNodeTag* node;
    const QvErrorCode rc = MakeNode(list, item, &node);
    if (rc != QV_OK) return rc;
    // One node takes the other's place, so the count stays as it is and Link and Unlink are
    // bypassed.
    BlkListNodeTag* old = *at;
    node->next = old->next;
    *at = node;
    ReleaseItem(list, old->item);
    free(old);
    return QV_OK;
}

QvErrorCode QvListMerge(BlkListTag* src, BlkListTag* dst)
{
    if (!src || !dst) return QV_ERR_INVALID_PARAM;
    for (BlkListNodeTag* n = src->head; n; n = n->next) {
        // dst applies its own copy callback; without one, both lists hold the same pointers. A
        // failure keeps the items merged so far.
        const QvErrorCode rc = QvListReplace(dst, n->item);
        if (rc != QV_OK) return rc;
    }
    return QV_OK;
}

QvErrorCode QvListRemove(BlkListTag* list, void* key)
{
    if (!list) return QV_ERR_INVALID_PARAM;
    for (BlkListNodeTag** at = &list->head; *at; at = &(*at)->next)
        if (Equal(list, nullptr, (*at)->item, key)) {
            Unlink(list, at);
            return QV_OK;
        }
    return QV_ERR_NOT_FOUND;
}

QvErrorCode QvListRemoveAll(BlkListTag* list, void* key, QvListCompareFunc cmp)
{
    if (!list) return QV_ERR_INVALID_PARAM;
    BlkListNodeTag** at = &list->head;
    while (*at) {
        // Steps forward only past a kept item: removing 4 from 4, 4, 7 unlinks twice at the same
        // link, then moves beyond 7.
        if (!key || Equal(list, cmp, (*at)->item, key))
            Unlink(list, at);
        else
            at = &(*at)->next;
    }
    return QV_OK;
}

// The id is not reserved: the caller must insert its item before releasing its lock, or a second
// call may return the same id.
QvErrorCode QvListGenIdWith(BlkListTag* list, QvListDrawFunc draw, void* ctx, u32* out)
{
    if (!list || !draw || !out) return QV_ERR_INVALID_PARAM;
    for (u32 rejected = 0; rejected < kMaxRejections; ++rejected) {
        u32 c = 0;
        const QvErrorCode rc = draw(ctx, &c);
        if (rc != QV_OK) return rc;  // a failing source must not spin
        // A supplied source may set higher bits: 0x05000001 becomes 1.
        c &= kIdMask;
        if (c == 0 || c == kIdMask) continue;
        bool taken = false;
        for (BlkListNodeTag* n = list->head; n && !taken; n = n->next) taken = ItemId(n->item) == c;
        if (!taken) {
            *out = c;
            return QV_OK;
        }
    }
    return QV_ERR_GENERAL;
}

QvErrorCode QvListGenId(BlkListTag* list, u32* out) { return QvListGenIdWith(list, DrawRandom, nullptr, out); }
