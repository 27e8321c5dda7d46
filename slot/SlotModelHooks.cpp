// The Slot model hook table of this build.
#include "SlotModelHooks.h"

#include "SlotHooks.h"

extern "C" u32 SlotHookPreCallDefault(...) { return 0; }

namespace {

// The members keep their own argument lists; the table holds every member in
// one variadic form, and each caller passes the list its member takes.
template <typename R, typename... A>
SlotHookFn AsHook(R (*fn)(A...))
{
    return reinterpret_cast<SlotHookFn>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace

// Members left null are decisions this product does not take: their callers
// skip the step (or refuse, where the step cannot be skipped).
const BlkSlotModelHooksTag gs_blkSlotModelHooks = [] {
    BlkSlotModelHooksTag t{};
    t.size = kSlotModelHooksSize;
    t.pfnCntCreatePrepare = AsHook(&SlotHookCntCreatePrepare);
    t.pfnParseSignData = AsHook(&SlotHookParseSignData);
    t.pfnGetKeyUsePolicy = AsHook(&SlotHookGetKeyUsePolicy);
    t.pfnGetConfigValue = AsHook(&SlotHookGetConfigValue);
    t.pfnUiVerifyPin = AsHook(&SlotHookUiVerifyPin);
    t.pfnUiChangePin = AsHook(&SlotHookUiChangePin);
    t.pfnGetSignatureLength = AsHook(&SlotHookGetSignatureLength);
    t.pfnPreCall = SlotHookPreCallDefault;
    return t;
}();

namespace {
const BlkSlotModelHooksTag* g_testHooks = nullptr;
}  // namespace

const BlkSlotModelHooksTag* SlotModelHooks() { return g_testHooks ? g_testHooks : &gs_blkSlotModelHooks; }
void SlotModelHooksSetTest(const BlkSlotModelHooksTag* hooks) { g_testHooks = hooks; }
