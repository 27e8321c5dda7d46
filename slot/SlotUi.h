// The Slot functions that ask the user through tokenui: enter, verify and
// change PINs, unblock the user PIN, change the label, show a message, pick
// one of several tokens and switch the dialogs' language.  The dialogs run
// without the slot's lock; PINs that come back are encoded for the card,
// used, and wiped.
#pragma once
#include <cstddef>

#include "common/QvErrors.h"
#include "slot/SlotApi.h"

struct BlkUiContextTag;

// Request numbers of the dialog contexts the drivers prepare.
constexpr u32 kUiCtxVerifyPin = 1;
constexpr u32 kUiCtxNewPin = 2;
constexpr u32 kUiCtxMessage = 3;
constexpr u32 kUiCtxChangePin = 5;
constexpr u32 kUiCtxChangeDefaultPin = 6;
constexpr u32 kUiCtxUnblockPin = 7;
constexpr u32 kUiCtxChangeLabel = 8;
constexpr u32 kUiCtxRemoteUnblock = 12;

// SlotUiPrompt's message code SLOT_ERR_UI_PROMPT carries a prompt input record as data.
// Kind of a prompt input record: a message about a token.
constexpr u32 kUiPromptAboutToken = 1;
// The value of a wrong-finger message: this mark, OR the tries it used.
constexpr u32 kUiPromptFingerMark = 0xB0000;

struct BlkUiPromptInputTag {
    u32 size;  // 40
    u32 kind;
    u32 slotId;
    u32 code;
    u32 value;
    u32 reserved;
    const u8* extra;
    u32 extraLen;
};
static_assert(sizeof(BlkUiPromptInputTag) == 40, "the prompt input record is 40 bytes");
static_assert(offsetof(BlkUiPromptInputTag, extra) == 24, "BlkUiPromptInputTag layout");
static_assert(offsetof(BlkUiPromptInputTag, extraLen) == 32, "BlkUiPromptInputTag layout");

// The message record of UiReqPrompt (1040 bytes).
constexpr u32 kUiMessageDataMax = 1024;
struct BlkUiMessageTag {
    u32 code;
    u32 value;
    u8 data[kUiMessageDataMax];
    u32 dataLen;
    u32 answer;
};
static_assert(sizeof(BlkUiMessageTag) == 1040, "the message record is 1040 bytes");
static_assert(offsetof(BlkUiMessageTag, dataLen) == 1032, "BlkUiMessageTag layout");

// What SlotUiVerifyPin is asked for: the policy class (0 and 2 consult the
// key-use policy of the operation kind first) and the operation kind.
struct BlkUiVerifyPolicyTag {
    u32 policyClass;
    u32 operationKind;
};
static_assert(sizeof(BlkUiVerifyPolicyTag) == 8, "the policy pair is two words");

// The text of a token in SlotUiSelToken's list.
constexpr char kUiTokenLineFormat[] = "SN: %s Name: %s";

// The driver's dialog context for a slot, an application index and a
// request number (takes and releases the slot).
u32 SlotGetUiContext(u32 slotId, u32 app, u32 request, BlkUiContextTag* out);
u32 SlotGetUiContextDefault(u32 slotId, u32 request, BlkUiContextTag* out);

QV_EXPORT u32 SlotUiGetPin(u32 handle, u32 pinType, u32 mode, u8* pin, u32* length, void* reserved);
QV_EXPORT u32 SlotUiVerifyPin(u32 handle, u32 pinType, const BlkUiVerifyPolicyTag* policy, void* hookArg);
QV_EXPORT u32 SlotUiChangePin(u32 handle, u32 pinType, void* hookArg);
QV_EXPORT u32 SlotUiChangeLabel(u32 slotId, void* hookArg);
QV_EXPORT u32 SlotUiPrompt(u32 code, u32 value, const void* data, u32 length);
QV_EXPORT u32 SlotUiSelToken(u32* slotId, void* hookArg);
QV_EXPORT u32 SlotUiSetLang(u32 language, void* reserved);
QV_EXPORT u32 SlotUiUnblockPin(u32 handle, void* hookArg);
QV_EXPORT u32 SlotUiGetRemoteUnblockPin(u32 handle, u8* pin, u32* pinLength, u8* data, u32* dataLength,
                                        void* reserved);
