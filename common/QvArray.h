// A growable byte buffer that also counts the pieces appended to it.  Its
// block always ends in two zero bytes after the used ones, so collected
// text reads as a NUL-terminated (also 16-bit) string.
#pragma once
#include "QvTypes.h"

struct BlkArrayTag {
    u8* data;       // null until the first append
    u32 capacity;   // usable bytes; the block holds two more
    u32 used;
    u32 growStep;   // minimum growth, remembered between appends
    u32 count;      // appends minus removals
};

QvErrorCode QvArrayInit(BlkArrayTag** out);
// Creates the array only while *pp is still null.
QvErrorCode QvArrayAssureInit(BlkArrayTag** pp);
QvErrorCode QvArrayAppend(BlkArrayTag* a, const void* data, u32 len);
u8* QvArrayGetData(BlkArrayTag* a);
u32 QvArrayGetSize(BlkArrayTag* a);
u32 QvArrayGetCount(BlkArrayTag* a);
QvErrorCode QvArrayRemoveData(BlkArrayTag* a, u32 pos, u32 len);
QvErrorCode QvArrayRemoveElement(BlkArrayTag* a, const void* at, u32 len);
// Copies the first len bytes to dst (may be null) and removes them.
QvErrorCode QvArrayRemoveHead(BlkArrayTag* a, void* dst, u32 len);
QvErrorCode QvArrayClear(BlkArrayTag* a);
QvErrorCode QvArrayRelease(BlkArrayTag* a);
QvErrorCode QvArrayReleaseEx(BlkArrayTag** pp);
