// A stand-in token library for the manager's binding tests: it exports only
// SlotGetFunctionList and misbehaves in the one way its build asks for
// (STUB_MODE):
//   1  entry 1 (SlotLibInit) fails with SLOT_ERR_NOT_SUPPORTED
//   2  entries 1 and 19 work, entry 2 (SlotLibFinal) is missing
//   3  SlotGetFunctionList itself fails with SLOT_ERR_PARAM
//   4  SlotGetFunctionList is not exported at all
#include <cstring>

#include "slot/SlotApi.h"

#if STUB_MODE != 4
namespace {

u32 InitFails() { return 0xE0603001; }
u32 InitWorks() { return 0; }
u32 RegisterWorks(u32, u32, void*) { return 0; }
u32 ListNone(u32, u32*, u32* count)
{
    if (count) *count = 0;
    return 0;
}

}  // namespace

QV_EXPORT u32 SlotGetFunctionList(BlkSlotFunListTag* list)
{
    if (STUB_MODE == 3) return 0xE0603004;
    memset(list->entries, 0, sizeof list->entries);
    list->entries[0] = reinterpret_cast<void*>(STUB_MODE == 1 ? &InitFails : &InitWorks);
    list->entries[2] = reinterpret_cast<void*>(&ListNone);
    list->entries[18] = reinterpret_cast<void*>(&RegisterWorks);
    return 0;
}
#else
QV_EXPORT u32 SlotListOnly() { return 0; }
#endif
