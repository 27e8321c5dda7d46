// The GM hook table: the build-dependent behaviours the GM driver reaches
// only through it (how commands reach the card, PIN proofs, random numbers,
// token initialisation, the wait-for-the-user step and a few product values).
// A NULL slot means no hook: readers answer QV_ERR_INVALID_DATA, except UiNotify (the
// notification is skipped) and GetInitDefaults (built-in defaults).
#pragma once
#include <cstddef>

#include "common/QvTypes.h"

struct BlkGmTokenHooksTag {
    u64 size;  // sizeof(BlkGmTokenHooksTag)
    u32 (*Transmit)(u32 slot, const u8* command, u32 length, u8* answer, u32* answerLength);
    u32 (*GetDevInfo)(u32 slot, u8* out, u32* length);
    u32 (*GetRandom)(u32 slot, u32 flag, u8* buffer, u32 count);
    u32 (*EncodePin)(u32 slot, const u8* pin, u32 length, u8* out, u32* outLength);
    u32 (*BuildPinCmd)(u32 slot, u32 app, u32 pinType, const u8* pin, u32 pinLen, u8* command, u32* length);
    u32 (*BuildPinCmdEx)(u32 slot, u32 app, u32 pinType, const u8* oldPin, u32 oldLen, const u8* newPin,
                         u32 newLen, u8* command, u32* length);
    u32 (*InitTokenHook)(u32 slot, const void* block);
    u32 (*GetTokenInfoBlob)(u32 slot, u32 app, u32 flags, u8* text, u16* length);
    u32 (*GetAppCreateExtra)(u32 slot, const char* name, u32* first, u32* second);
    u32 (*GetConfigPair)(u32 slot, u32 kind, u32* first, u32* second);
    u32 (*UiNotify)(u32 slot, u32 value, void* uiRecord);
    u32 (*GetInitDefaults)(u32 slot, void* record);
};
static_assert(sizeof(BlkGmTokenHooksTag) == 0x68, "the GM hook table is 104 bytes");

// The table in force: the library's own unless a test installed another
// (tests use ScopedOverride; null puts the library's own back, the replaced
// one is returned).
const BlkGmTokenHooksTag* GmTokenGetHooks();
const BlkGmTokenHooksTag* GmTokenInstallHooks(const BlkGmTokenHooksTag* hooks);

// Members of the library's table.
u32 GmTokenTransmit(u32 slot, const u8* command, u32 length, u8* answer, u32* answerLength);
u32 GmTokenTransmitMode3(u32 slot, const u8* command, u32 length, u8* answer, u32* answerLength);
u32 GmTokenGetDevInfo(u32 slot, u8* out, u32* length);
u32 GmTokenGetRandom(u32 slot, u32 flag, u8* buffer, u32 count);
u32 GmTokenEncodePinHook(u32 slot, const u8* pin, u32 length, u8* out, u32* outLength);
u32 GmTokenGetAppCreateExtra(u32 slot, const char* name, u32* first, u32* second);
// The token's label for dialogs.
u32 GetTokenInfoBlob(u32 slot, u32 app, u32 flags, u8* text, u16* length);

// Token-initialisation defaults (GetInitDefaults; the first 256 bytes are
// cleared before filling).  Packed: integers at their byte offsets.
#pragma pack(push, 1)
struct BlkGmInitRecordTag {
    char appName[33];
    u8 userPin[64];
    u32 userPinLen;
    u32 userPinMin;
    u32 userPinMax;
    u32 userPinRetries;
    u8 soPin[64];
    u32 soPinLen;
    u32 soPinMin;
    u32 soPinMax;
    u32 soPinRetries;
    u32 fileRights;
    u8 reserved[59];
};
#pragma pack(pop)
static_assert(sizeof(BlkGmInitRecordTag) == 256, "the initialisation record is 256 bytes");
static_assert(offsetof(BlkGmInitRecordTag, userPinLen) == 97 && offsetof(BlkGmInitRecordTag, userPinRetries) == 109 &&
                  offsetof(BlkGmInitRecordTag, soPin) == 113 && offsetof(BlkGmInitRecordTag, soPinLen) == 177 &&
                  offsetof(BlkGmInitRecordTag, soPinRetries) == 189 && offsetof(BlkGmInitRecordTag, fileRights) == 193,
              "BlkGmInitRecordTag layout");

// The caller's block of InitTokenHook: only kind 3 carries overrides; a
// NULL entry takes the default.
struct BlkGmInitBlockTag {
    u32 kind;
    u32 reserved;
    const char* label;
    const char* appName;
    const u8* soPin;
    u32 soPinLen;
    u32 soPinRetries;
    const u8* userPin;
    u32 userPinLen;
    u32 userPinRetries;
};
static_assert(sizeof(BlkGmInitBlockTag) == 56, "the initialisation block is 8 bytes and 48 of overrides");

// PIN proofs: the verify command (25 bytes) and the change command (at most
// 77 bytes) into the caller's buffer, *length its room in and the command's
// length out (a room too small: QV_APDU_ERR_SMALL, the length needed, nothing
// written); pinType kPinUser, kPinSo or kPinDevice.
u32 GmTokenBuildPinCmd(u32 slot, u32 app, u32 pinType, const u8* pin, u32 pinLen, u8* command, u32* length);
u32 GmTokenBuildPinCmdEx(u32 slot, u32 app, u32 pinType, const u8* oldPin, u32 oldLen, const u8* newPin,
                         u32 newLen, u8* command, u32* length);
u32 GmTokenInitTokenHook(u32 slot, const void* block /* BlkGmInitBlockTag */);
// kind 15 and 16: two product values and their enable bits; others 0.
u32 GmTokenGetConfigPair(u32 slot, u32 kind, u32* first, u32* second);
// Shows a progress value of the token in the open confirmation dialog: the
// value and the dialog's new deadline go out as an update of a copy of the
// dialog record.  0 unless the record is missing (SLOT_ERR_PARAM).
u32 GmTokenUiNotify(u32 slot, u32 value, void* uiRecord /* tagBlkUiParam */);
// The library's defaults when the table has no GetInitDefaults.
u32 GmTokenGetInitDefaults(u32 slot, void* record /* BlkGmInitRecordTag */);

// Waiting for the user at the token.  state: 0 failed, 1 busy, 2 timed out,
// 3 done, 4 cancelled.  *answerLength: capacity in, length out.
u32 GmTokenPollStatus(u32 slot, u32* state, u8* answer, u32* answerLength);
// One poll of the wait loop: *keepWaiting set while the token is still busy.
u32 GmTokenWaitUserStep(u32 slot, void* dialog, u8* answer, u32* answerLength, u32* keepWaiting);

// Members with no caller in the library.
u32 GmTokenReadTagD1(u32 slot, u8* out, u32* length);
u32 GmTokenSendParamReset(u32 slot);
u32 GmTokenGetPinInfoFwd(u32 slot, u8 app, u32 pinType, u32* maxRetries, u32* remaining, u32* defaultPin);
// Bytes 196-197 of the device information, high byte first.
u32 GmTokenGetHwVersion(u32 slot, u16* out);
// The label of the token information (out null: its length only).
u32 GmTokenGetLabel(u32 slot, u8* out, u32* length);
