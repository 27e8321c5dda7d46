// Keyed singly linked list of opaque items, and unique 24-bit ids.
//
// By convention every item begins with a u32 holding its key or handle;
// handles are (kind << 24) | id with the id from QvListGenId.  The list has
// no lock: each user guards its list with its own mutex.
#pragma once
#include "QvTypes.h"

// Copy on insertion (null: the item pointer itself is stored; a null result
// means out of memory), free on removal (null: items are not released),
// compare item against key (0: equal; null: same pointer only).
typedef void* (*QvListCopyFunc)(void* item);
typedef void (*QvListFreeFunc)(void* item);
typedef int (*QvListCompareFunc)(void* item, void* key);
// Visitor for QvListForEach; a non-zero result stops the walk.
typedef long (*QvListVisitFunc)(void* item, void* user);

struct BlkListNodeTag {
    void* item;
    BlkListNodeTag* next;
};

struct BlkListTag {
    u32 count;
    BlkListNodeTag* head;
    QvListCopyFunc copy;
    QvListFreeFunc free;
    QvListCompareFunc compare;
};

QvErrorCode QvListCreate(BlkListTag** out, QvListCopyFunc copy, QvListFreeFunc free, QvListCompareFunc compare);
QvErrorCode QvListDestroy(BlkListTag* list);
QvErrorCode QvListSetCopyFunc(BlkListTag* list, QvListCopyFunc f);
QvErrorCode QvListSetFreeFunc(BlkListTag* list, QvListFreeFunc f);
QvErrorCode QvListSetCompareFunc(BlkListTag* list, QvListCompareFunc f);

// Insertions refuse null items; on QV_ERR_NO_MEMORY the list is unchanged.
QvErrorCode QvListAppend(BlkListTag* list, void* item);
QvErrorCode QvListPrepend(BlkListTag* list, void* item);
// Before the first item that compares greater (after equal ones); without a
// compare callback at the head.
QvErrorCode QvListInsertSorted(BlkListTag* list, void* item);
// The stored item itself.  QV_ERR_NOT_FOUND when none equals the key.
QvErrorCode QvListFind(BlkListTag* list, void* key, void** out);
// prev null: the first item; else the one after prev (found by pointer).
// QV_ERR_NO_MORE_ITEMS at the end, QV_ERR_NOT_FOUND when prev is not listed.
QvErrorCode QvListGetNext(BlkListTag* list, void* prev, void** out);
long QvListForEach(BlkListTag* list, QvListVisitFunc visit, void* user);
// Replaces the first item equal to the new one in place, else appends.
QvErrorCode QvListReplace(BlkListTag* list, void* item);
// QvListReplace into dst for every item of src, in order.
QvErrorCode QvListMerge(BlkListTag* src, BlkListTag* dst);
QvErrorCode QvListRemove(BlkListTag* list, void* key);
// Every item equal to key (null key: every item), compared with cmp, else
// the list's callback, else by pointer.
QvErrorCode QvListRemoveAll(BlkListTag* list, void* key, QvListCompareFunc cmp);

// A random id in 1..0xFFFFFE that no item's low 24 bits hold.
QvErrorCode QvListGenId(BlkListTag* list, u32* out);
// The same with a given source of candidates (tests, reproducible runs);
// draw returns 0 on success.
typedef QvErrorCode (*QvListDrawFunc)(void* ctx, u32* candidate);
QvErrorCode QvListGenIdWith(BlkListTag* list, QvListDrawFunc draw, void* ctx, u32* out);
