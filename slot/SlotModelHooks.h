// Product-specific decisions the Slot functions leave to a table of optional
// functions.  A null member means "no hook": each caller tests it first and
// either skips the step or fails with QV_ERR_INVALID_DATA, as that caller
// documents.  The table is fixed at build time and never changes.
#pragma once
#include <cstddef>

#include "../common/QvTypes.h"

// Hooks receive the calling Slot function's own arguments, which differ from
// caller to caller, so the members are typed as variadic functions; each
// caller passes exactly its own argument list.
using SlotHookFn = u32 (*)(...);

struct BlkSlotModelHooksTag {
    u64 size;
    SlotHookFn pfnLibInitDone;
    SlotHookFn pfnLibFinal;
    SlotHookFn pfnInitTokenBegin;
    SlotHookFn pfnInitTokenEnd;
    SlotHookFn pfnCntCreatePrepare;
    SlotHookFn pfnCntDelete;
    SlotHookFn pfnCertWriteBegin;
    SlotHookFn pfnCertWriteEnd;
    SlotHookFn pfnParseSignData;
    SlotHookFn pfnCntSignHash;
    SlotHookFn pfnVerifySignHash;
    SlotHookFn pfnGetKeyUsePolicy;
    SlotHookFn pfnGetConfigValue;
    SlotHookFn pfnUiVerifyPin;
    SlotHookFn pfnUiChangePin;
    SlotHookFn reserved16;
    SlotHookFn pfnGetSignatureLength;
    SlotHookFn pfnCntCreated;
    SlotHookFn pfnPreCall;
    SlotHookFn pfnUiModeOverride;
    SlotHookFn pfnVerifyPinOverride;
};
constexpr u64 kSlotModelHooksSize = 176;
static_assert(sizeof(BlkSlotModelHooksTag) == kSlotModelHooksSize, "size word plus 21 members");
static_assert(offsetof(BlkSlotModelHooksTag, pfnPreCall) == 8 * 19, "member n sits at 8 * n");
static_assert(offsetof(BlkSlotModelHooksTag, pfnVerifyPinOverride) == 8 * 21, "last member is the 21st");

// A slot handle as the hooks receive it.
constexpr u32 SlotHandleSlotId(u32 h) { return h & 0xFF; }
constexpr u32 SlotHandleAppIndex(u32 h) { return (h >> 8) & 0xFF; }
constexpr u32 SlotHandleContainerId(u32 h) { return (h >> 16) & 0xFFFF; }
constexpr u32 SlotHandlePack(u32 slot, u32 app, u32 cnt)
{
    return (slot & 0xFF) | ((app & 0xFF) << 8) | ((cnt & 0xFFFF) << 16);
}

// Data to be signed, as described to the Slot layer by pfnParseSignData.
constexpr u32 kSignDataPlain = 1;
constexpr u32 kSignDataXml = 2;
constexpr u32 kSignDataNoXmlEncoding = 0xFFFFFFFF;
struct BlkSignDataTag {
    u32 hashId;
    const u8* data;
    u32 dataLen;
    u32 kind;
    u32 xmlEncoding;
    u32 preHashLimit;
    u32 sm2ZFlag;
    char signerId[64];
    u32 signerIdLen;
    char displayText[2048];
};

// The one table of this build.
extern const BlkSlotModelHooksTag gs_blkSlotModelHooks;

// The table every Slot function reads its hooks through: the build's own,
// unless a test put another in its place (NULL restores the build's own).
const BlkSlotModelHooksTag* SlotModelHooks();
void SlotModelHooksSetTest(const BlkSlotModelHooksTag* hooks);

// Lets every Slot function go on: takes the caller's arguments, reads none.
extern "C" u32 SlotHookPreCallDefault(...);
