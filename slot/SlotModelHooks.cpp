// The Slot model hook table of this build.
#include "SlotModelHooks.h"

#include "SlotHooks.h"
#include "common/QvScopedOverride.h"

extern "C" u32 SlotHookPreCallDefault(...) { return 0; }

// Members left null are decisions this product does not take: their callers
// skip the step (or refuse, where the step cannot be skipped).
const BlkSlotModelHooksTag gs_blkSlotModelHooks = [] {
    BlkSlotModelHooksTag t{};
    t.size = kSlotModelHooksSize;
    t.pfnCntCreatePrepare = &SlotHookCntCreatePrepare;
    t.pfnParseSignData = &SlotHookParseSignData;
    t.pfnGetKeyUsePolicy = &SlotHookGetKeyUsePolicy;
    t.pfnGetConfigValue = &SlotHookGetConfigValue;
    t.pfnUiVerifyPin = &SlotHookUiVerifyPin;
    t.pfnUiChangePin = &SlotHookUiChangePin;
    t.pfnGetSignatureLength = &SlotHookGetSignatureLength;
    t.pfnPreCall = SlotHookPreCallDefault;
    return t;
}();

namespace {
QvOverridable<const BlkSlotModelHooksTag*> g_hooks{&gs_blkSlotModelHooks};
}  // namespace

const BlkSlotModelHooksTag* SlotModelHooks() { return g_hooks.Current(); }
const BlkSlotModelHooksTag* SlotModelHooksInstall(const BlkSlotModelHooksTag* hooks) { return g_hooks.Install(hooks); }
