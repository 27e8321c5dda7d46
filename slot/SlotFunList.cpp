// The Slot function list and the by-name table, both generated from
// SlotFunctionTable.h.
#include <cstring>

#include "../common/QvErrors.h"
#include "SlotApi.h"

// Every Slot function is declared here with an opaque signature: the list
// only carries addresses.  The real prototypes live with each family.
#define QV_DECLARE_SLOT_FN(n, name, frame, client, manager) extern "C" void name();
QV_SLOT_FUNCTIONS(QV_DECLARE_SLOT_FN)
#undef QV_DECLARE_SLOT_FN

namespace {

constexpr BlkSlotFunListTag BuildList()
{
    BlkSlotFunListTag list{};
    list.size = kSlotFunListSize;
    list.version = kSlotFunListVersion;
    return list;
}

const BlkSlotFunListTag& CompleteList()
{
    static const BlkSlotFunListTag list = [] {
        BlkSlotFunListTag l = BuildList();
#define QV_FILL_ENTRY(n, name, frame, client, manager) l.entries[(n)-1] = reinterpret_cast<void*>(&name);
        QV_SLOT_FUNCTIONS(QV_FILL_ENTRY)
#undef QV_FILL_ENTRY
        return l;
    }();
    return list;
}

const SlotFunInfo gs_slotFunInfo[] = {
#define QV_INFO_ROW(n, name, frame, client, manager) {n, #name, SlotFrameKind::frame},
    QV_SLOT_FUNCTIONS(QV_INFO_ROW)
#undef QV_INFO_ROW
};
static_assert(sizeof(gs_slotFunInfo) / sizeof(gs_slotFunInfo[0]) == kSlotFunctionCount, "one row per Slot function");

// By-name rows, closed by an all-zero row.  Built at the first lookup by
// name, as the list is: 142 addresses fewer to relocate at every load.
struct NamedRows {
    BlkSlotNamedFunTag rows[kSlotFunctionCount + 1];
};

const BlkSlotNamedFunTag* SlotNamedFuns()
{
    static const NamedRows gs_blkSlotNamedFuns = [] {
        NamedRows t{};
        for (u32 n = 1; n <= kSlotFunctionCount; ++n) {
            t.rows[n - 1].pfn = CompleteList().entries[n - 1];
            memcpy(t.rows[n - 1].name, gs_slotFunInfo[n - 1].name, kSlotFunNameLen);
        }
        return t;
    }();
    return gs_blkSlotNamedFuns.rows;
}

}  // namespace

u32 SlotCallGuard() { return 0; }

const SlotFunInfo* SlotFunctionInfo(u32 entry)
{
    if (entry < 1 || entry > kSlotFunctionCount) return nullptr;
    return &gs_slotFunInfo[entry - 1];
}

QV_EXPORT u32 SlotGetFunctionList(BlkSlotFunListTag* list)
{
    if (u32 rc = SlotCallGuard()) return rc;
    if (!list) return SLOT_ERR_PARAM;

    const BlkSlotFunListTag& full = CompleteList();
    u32 size;
    memcpy(&size, &list->size, sizeof size);

    if (size >= kSlotFunListSize) {
        memset(list, 0, size);
        memcpy(list, &full, kSlotFunListSize);
        return 0;
    }
    // A short list receives its leading entries only.  A size that ends
    // inside an entry would hand out half a pointer: refuse it rather than
    // let the caller jump through a torn address.
    if (size > 8 && size % 8 != 0) return QV_ERR_INVALID_PARAM;
    u32 version;
    memcpy(&version, &list->version, sizeof version);
    memset(list, 0, size);
    memcpy(list, &full, size);
    if (size >= 4) memcpy(&list->size, &size, sizeof size);
    if (size >= 8) memcpy(&list->version, &version, sizeof version);
    return 0;
}

QV_EXPORT void* SlotGetFunction(const char* name)
{
    if (SlotCallGuard()) return nullptr;
    if (!name) return nullptr;
    const size_t len = strnlen(name, 65);
    if (len == 0 || len > 64) return nullptr;
    for (const BlkSlotNamedFunTag* row = SlotNamedFuns(); row->pfn; ++row)
        if (strcmp(row->name, name) == 0) return row->pfn;
    return nullptr;
}
