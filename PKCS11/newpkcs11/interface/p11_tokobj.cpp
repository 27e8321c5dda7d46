// Token objects through the Slot interface (first step: none yet).
#include "p11_tokobj.h"

#include <cstring>

u32 P11TokenReadObject(u32, CK_OBJECT_HANDLE, std::vector<u8>*) { return CKR_OBJECT_HANDLE_INVALID; }
u32 P11TokenObjectClass(u32, CK_OBJECT_HANDLE, CK_OBJECT_CLASS*, bool*) { return CKR_OBJECT_HANDLE_INVALID; }
u32 P11TokenCreateObject(u32, CK_OBJECT_CLASS, const u8*, u32, CK_OBJECT_HANDLE*) { return CKR_FUNCTION_NOT_SUPPORTED; }
u32 P11TokenUpdateObject(u32, CK_OBJECT_HANDLE, const u8*, u32) { return CKR_FUNCTION_NOT_SUPPORTED; }
u32 P11TokenDestroyObject(u32, CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }
u32 P11TokenListObjects(u32, std::vector<CK_OBJECT_HANDLE>* handles, CK_ULONG, u32)
{
    handles->clear();
    return 0;
}
u32 P11ObjectResolveKey(u32, CK_OBJECT_HANDLE, u32*, u32*, CK_OBJECT_CLASS*, u32*) { return CKR_KEY_HANDLE_INVALID; }

void P11RecordAppend(std::vector<u8>* record, u32 type, const void* value, u32 length)
{
    const size_t at = record->size();
    record->resize(at + 8 + length);
    memcpy(record->data() + at, &type, 4);
    memcpy(record->data() + at + 4, &length, 4);
    if (length) memcpy(record->data() + at + 8, value, length);
}

void P11RecordAppendU32(std::vector<u8>* record, u32 type, u32 value) { P11RecordAppend(record, type, &value, 4); }
