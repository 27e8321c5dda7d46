// The library's UI requests: builders that fill a request record from the
// dialog context a token driver prepares, hand it to the UI client and turn
// the answer into a result code; kept-open dialogs (confirmation on the key,
// key-generation progress) and the step runners that poll them.
#pragma once
#include "common/QvTypes.h"
#include "slot/ui/QvUiRecords.h"

// ---- life of the UI client -------------------------------------------------------------
// mode 0: UI through tokenui; 1: no UI (every builder returns at once);
// other values create no proxy.
u32 UiClientInit(u32 mode, u32 tableId, const char* reserved);
u32 UiClientFinal();
// In a child of fork: forgets the parent's proxy without I/O (UiProxyForgetAfterFork).
void UiClientForgetAfterFork();

// ---- one-shot requests -------------------------------------------------------------------
// PIN outputs are PIN fields (37 bytes), labels label fields (69 bytes).
u32 UiReqVerifyPin(const BlkUiContextTag* ctx, u32 pinType, u32 callerValue, u8* pin);
u32 UiReqNewPin(const BlkUiContextTag* ctx, u8* pin);
// message: the 1040-byte message record; result 0x60600001..4.
u32 UiReqPrompt(const BlkUiContextTag* ctx, const u8* message);
u32 UiReqChangePin(const BlkUiContextTag* ctx, u32 pinType, u8* oldPin, u8* newPin);
u32 UiReqChangePinEx(const BlkUiContextTag* ctx, u32 pinType, u8* oldPin, u8* newPin);
u32 UiReqUnblockPin(const BlkUiContextTag* ctx, u8* soPin, u8* userPin);
u32 UiReqChangeLabelWithPin(const BlkUiContextTag* ctx, u8* pin, u8* label);
u32 UiReqChangeLabel(const BlkUiContextTag* ctx, u8* label);
// buffer: 2308 bytes, NUL-separated token lines, then 260 bytes for the choice.
u32 UiReqSelectToken(u8* buffer);
u32 UiReqSetLanguage(u32 language);
u32 UiReqRemoteUnblock(const BlkUiContextTag* ctx, u8* pin, u8* data, u32* dataLength);

// ---- kept-open dialogs -------------------------------------------------------------------
u32 UiReqOpenConfirm(const BlkUiContextTag* ctx, const u8* payload, tagBlkUiParam** record);
u32 UiReqOpenKeygenProgress(const BlkUiContextTag* ctx, const u8* value, tagBlkUiParam** record);
u32 UiReqUpdateConfirm(tagBlkUiParam* record, const u8* payload);
u32 UiReqUpdateKeygenProgress(tagBlkUiParam* record, const u8* value);
u32 UiReqSendUpdate(tagBlkUiParam* record);
u32 UiReqPollStatus(tagBlkUiParam* record, u32 waitMs);
u32 UiReqTerminate(tagBlkUiParam* record);
u32 UiReqClose(tagBlkUiParam** record);
u32 UiReqCloseKeygenProgress(tagBlkUiParam** record);

// ---- step runners -------------------------------------------------------------------------
// A step: (slot, record or null, data, in/out length, out more); more = 1 asks
// to be called again.
typedef u32 (*UiStepProc)(u32 slot, tagBlkUiParam* record, void* data, u32* length, u32* more);
typedef void (*UiCancelHook)(u32 slot);
// With a dialog, only the last step ends the run well: the dialog closing
// first, with OK or cancel, runs the cancel hook and ends it as cancelled.
u32 UiReqRunSteps(u32 slot, tagBlkUiParam* record, UiStepProc step, UiCancelHook cancel, void* data, u32* length);
u32 UiRunStepsNoDialog(u32 slot, tagBlkUiParam* record, UiStepProc step, void* data, u32* length);
u32 UiRunSteps(u32 slot, tagBlkUiParam* record, UiStepProc step, void* data, u32* length);

// ---- internal steps, open for tests ---------------------------------------------------------
u32 UiReqInitHeader(u32 n, const BlkUiContextTag* ctx, tagBlkUiParam* record);
u32 UiReqExchange(u32 slot, tagBlkUiParam* record);
u32 UiReqMapStatus(u32 status);
// The device query behind UiDevStillPresent (null: the device slot
// manager's QvDevGetState); tests put a pulled token in its place.
typedef u32 (*UiDevStateProc)(u32 slot, u32* state);
void UiSetDevStateProc(UiDevStateProc proc);
bool UiDevStillPresent(u32 slot);
