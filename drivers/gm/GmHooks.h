// The GM hook table: the build-dependent behaviours the GM driver reaches
// only through it (how commands reach the card, PIN proofs, random numbers,
// token initialisation, the wait-for-the-user step and a few product values).
// A NULL slot means no hook: readers answer 0xE0600003, except UiNotify (the
// notification is skipped) and GetInitDefaults (built-in defaults).
#pragma once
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

// The table in force: the library's own unless GmTokenSetHooks installed
// another (NULL puts the library's own back; the replaced one is returned).
const BlkGmTokenHooksTag* GmTokenGetHooks();
const BlkGmTokenHooksTag* GmTokenSetHooks(const BlkGmTokenHooksTag* hooks);

// Members of the library's table.
u32 GmTokenTransmit(u32 slot, const u8* command, u32 length, u8* answer, u32* answerLength);
u32 GmTokenTransmitMode3(u32 slot, const u8* command, u32 length, u8* answer, u32* answerLength);
u32 GmTokenGetDevInfo(u32 slot, u8* out, u32* length);
u32 GmTokenGetRandom(u32 slot, u32 flag, u8* buffer, u32 count);
u32 GmTokenEncodePinHook(u32 slot, const u8* pin, u32 length, u8* out, u32* outLength);
u32 GmTokenGetAppCreateExtra(u32 slot, const char* name, u32* first, u32* second);
// The token's label for dialogs.
u32 GetTokenInfoBlob(u32 slot, u32 app, u32 flags, u8* text, u16* length);
