// The Slot model hook table of this build.
#include "SlotModelHooks.h"

extern "C" u32 SlotHookPreCallDefault(...) { return 0; }

// Members left null are decisions this product does not take: their callers
// skip the step.  The product's own members join as they are built.
const BlkSlotModelHooksTag gs_blkSlotModelHooks = [] {
    BlkSlotModelHooksTag t{};
    t.size = kSlotModelHooksSize;
    t.pfnPreCall = SlotHookPreCallDefault;
    return t;
}();
