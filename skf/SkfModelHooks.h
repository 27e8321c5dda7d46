// Product decisions the provider leaves to a build-time table of optional
// functions, consulted at fixed points of its calls, and the checks it makes
// before a private key is used.  An empty member means "go on as if the hook
// agreed", except where a caller names the member as required (then
// QV_ERR_INVALID_DATA).
#pragma once
#include <cstddef>

#include "common/QvTypes.h"
#include "skf/SkfTypes.h"
#include "slot/QvTokenFunList.h"

// Each member has the type of the argument list its callers pass, so that
// it is called as the function it is.
using SkfHookKeyGenModeFn = u32 (*)(u32 slotId, u32 slotAppId, u32 slotCntId, u32 keySpec, u32 keyType, u32 bits,
                                    u32* mode);
using SkfHookCheckSignFn = u32 (*)(u32 slotId, u32 slotAppId, u32 slotCntId, u32 keySpec, u32 hashId, u32 slotHash);
using SkfHookKeyUseFn = u32 (*)(u32 slotId, u32 slotAppId, u32 kind);
using SkfHookMapCodeFn = u32 (*)(const char* function, u32 code, u32* out);
using SkfHookSessionKeyFn = u32 (*)(u32 slotId, u32 slotAppId, u32 slotCntId, BlkSKeyDescTag* params);
using SkfHookCheckPinFn = u32 (*)(u32 pinType, const char* pin);
using SkfHookWaitEventFn = u32 (*)(char* devName, ULONG* devNameLen, ULONG* event);
using SkfHookGenEccFn = u32 (*)(HCONTAINER container, ULONG keySpec, ULONG algId, ECCPUBLICKEYBLOB* blob);
using SkfHookVerifyPinFn = u32 (*)(u32 slotId, u32 slotAppId, u32 pinType, const char* pin);
using SkfHookAppCreateFn = u32 (*)(u32 slotId, const char* name, const u8* adminPin, u32 adminLen, u32 adminTries,
                                   const u8* userPin, u32 userLen, u32 userTries, u32 rights, u32* slotAppId);
using SkfHookWrappedKeyFn = u32 (*)(u32 slotId, u32 slotAppId, u32 slotCntId, const BlkSKeyDescTag* params,
                                    const u8* wrapped, u32 length, u8** out, u32* outLen);
using SkfHookRsaPriKeyEncryptFn = u32 (*)(u32 slotId, u32 slotAppId, u32 slotCntId, u32 keySpec, const u8* in,
                                          u32 length, u32* mode);

struct BlkSkfModelHooksTag {
    u64 size;
    SkfHookKeyGenModeFn pfnGetKeyGenMode;       // required by key-pair generation
    SkfHookCheckSignFn pfnCheckSignData;
    SkfHookCheckSignFn pfnCheckSignHash;
    SkfHookKeyUseFn pfnVerifyCachedPin;         // required by SkfCheckPrivKeyUse
    SkfHookMapCodeFn pfnMapReturnCode;          // returns 1 when its in/out code is final
    SkfHookSessionKeyFn pfnPrepareSessionKey;
    SkfHookCheckPinFn pfnCheckPin;
    SkfHookWaitEventFn pfnWaitForDevEvent;      // a non-zero result is the call's
    SkfHookGenEccFn pfnGenEccKeyPair;           // a non-zero result is the call's
    SkfHookVerifyPinFn pfnVerifyPin;
    SkfHookAppCreateFn pfnAppCreate;
    SkfHookWrappedKeyFn pfnPrepareWrappedKey;   // required by session-key import
    SkfHookRsaPriKeyEncryptFn pfnRsaPriKeyEncrypt;
};
constexpr u64 kSkfModelHooksSize = 112;
static_assert(sizeof(BlkSkfModelHooksTag) == kSkfModelHooksSize, "size word plus 13 members");
static_assert(offsetof(BlkSkfModelHooksTag, pfnMapReturnCode) == 8 * 5, "member n sits at 8 * n");
static_assert(offsetof(BlkSkfModelHooksTag, pfnRsaPriKeyEncrypt) == 8 * 13, "the last member is the 13th");

// The one table of this build.
extern const BlkSkfModelHooksTag gs_blkSkfModelHooks;

// The table the provider reads: this build's, unless a test installed
// another (tests use ScopedOverride; null puts the build's back, the replaced
// one is returned).
const BlkSkfModelHooksTag* SkfModelHooks();
const BlkSkfModelHooksTag* SkfModelHooksInstall(const BlkSkfModelHooksTag* hooks);

// Key-use kinds the callers of SkfCheckPrivKeyUse pass.
constexpr u32 kSkfUseGenKey = 1;
constexpr u32 kSkfUseDecrypt = 2;
constexpr u32 kSkfUseSign = 3;
constexpr u32 kSkfUseDeleteCnt = 5;
constexpr u32 kSkfUseCreateCnt = 6;
constexpr u32 kSkfUseImportKey = 8;

// The result of a key-use check when the user must change the PIN first;
// SkfFinishCall reports it as SAR_FAIL.
constexpr u32 kSkfErrPinMustChange = 0x60606001;

// Key-generation modes the token understands.
constexpr u32 kSkfKeyGenMode5 = 5;
constexpr u32 kSkfKeyGenMode6 = 6;
constexpr u32 kSkfKeyGenMode7 = 7;

// The checks before a private key is used.
u32 SkfCheckPrivKeyUse(u32 slotId, u32 slotAppId, u32 kind);
u32 SkfCheckKeyUse(u32 slotId, u32 policyKind);

extern "C" {
// The members of this build, with the argument lists their callers pass.
u32 SkfHookGetKeyGenMode(u32 slotId, u32 slotAppId, u32 slotCntId, u32 keySpec, u32 keyType, u32 bits, u32* mode);
u32 SkfHookCheckSign(u32 slotId, u32 slotAppId, u32 slotCntId, u32 keySpec, u32 hashId, u32 slotHash);
u32 SkfHookVerifyCachedPin(u32 slotId, u32 slotAppId, u32 kind);
// *out is allocated with QvMemAlloc and belongs to the caller (freed here on
// failure).
u32 SkfHookPrepareWrappedKey(u32 slotId, u32 slotAppId, u32 slotCntId, const BlkSKeyDescTag* params,
                             const u8* wrapped, u32 length, u8** out, u32* outLen);
}
