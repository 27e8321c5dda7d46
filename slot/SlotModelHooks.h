// Product-specific decisions the Slot functions leave to a table of optional
// functions.  A null member means "no hook": each caller tests it first and
// either skips the step or fails with QV_ERR_INVALID_DATA, as that caller
// documents.  The table is fixed at build time and never changes.
#pragma once
#include <cstddef>

#include "../common/QvTypes.h"

struct BlkAsymKeyTag;
struct BlkInitTokenParamTag;
struct BlkSignDataTag;
struct BlkSignDescTag;

// Each member has the type of the one argument list its callers pass, so
// that it is called as the function it is.  pfnPreCall alone is variadic: it
// sees every Slot function's own arguments, and its members are variadic too.
using SlotHookNoArgsFn = u32 (*)();
using SlotHookInitTokenFn = u32 (*)(u32 slot, const BlkInitTokenParamTag* param);
using SlotHookCntCreatePrepareFn = u32 (*)(u32 appHandle, const char* name);
using SlotHookCntDeleteFn = u32 (*)(u32 cntHandle, u32 what);
using SlotHookCertWriteFn = u32 (*)(u32 cntHandle, u32 keySpec, const u8* cert, u32 length);
using SlotHookParseSignDataFn = u32 (*)(u32 slot, u32 hashId, const u8* data, u32 length, BlkSignDataTag* out);
using SlotHookSignHashFn = u32 (*)(u32 slot, const BlkAsymKeyTag* key, const BlkSignDescTag* desc);
using SlotHookKeyUsePolicyFn = u32 (*)(u32 slot, u32 kind, u32* word1, u32* word2, u32* word3);
using SlotHookConfigValueFn = u32 (*)(u32 ignored, u32 query, u32* value);
using SlotHookUiVerifyPinFn = u32 (*)(u32 handle, u32 pinType, u32 mode);
using SlotHookUiChangePinFn = u32 (*)(u32 handle, u32 pinType);
using SlotHookSignatureLengthFn = u32 (*)(u32 slot, u32 keyType, u32 keyBits, u32 descType, u32* length);
using SlotHookCntCreatedFn = u32 (*)(u32 appHandle, const char* name, u32 cntHandle);
using SlotHookPreCallFn = u32 (*)(...);
using SlotHookUiModeFn = u32 (*)(u32* mode);
using SlotHookVerifyPinFn = u32 (*)(u32 slot, u32 app, u32 pinType, const u8* pin, u32 length);

struct BlkSlotModelHooksTag {
    u64 size;
    SlotHookNoArgsFn pfnLibInitDone;
    SlotHookNoArgsFn pfnLibFinal;
    SlotHookInitTokenFn pfnInitTokenBegin;
    SlotHookInitTokenFn pfnInitTokenEnd;
    SlotHookCntCreatePrepareFn pfnCntCreatePrepare;
    SlotHookCntDeleteFn pfnCntDelete;
    SlotHookCertWriteFn pfnCertWriteBegin;
    SlotHookCertWriteFn pfnCertWriteEnd;
    SlotHookParseSignDataFn pfnParseSignData;
    SlotHookSignHashFn pfnCntSignHash;
    SlotHookSignHashFn pfnVerifySignHash;
    SlotHookKeyUsePolicyFn pfnGetKeyUsePolicy;
    SlotHookConfigValueFn pfnGetConfigValue;
    SlotHookUiVerifyPinFn pfnUiVerifyPin;
    SlotHookUiChangePinFn pfnUiChangePin;
    SlotHookNoArgsFn reserved16;
    SlotHookSignatureLengthFn pfnGetSignatureLength;
    SlotHookCntCreatedFn pfnCntCreated;
    SlotHookPreCallFn pfnPreCall;
    SlotHookUiModeFn pfnUiModeOverride;
    SlotHookVerifyPinFn pfnVerifyPinOverride;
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
// unless a test installed another (tests use ScopedOverride; null puts the
// build's own back, the replaced one is returned).
const BlkSlotModelHooksTag* SlotModelHooks();
const BlkSlotModelHooksTag* SlotModelHooksInstall(const BlkSlotModelHooksTag* hooks);

// Lets every Slot function go on: takes the caller's arguments, reads none.
extern "C" u32 SlotHookPreCallDefault(...);
