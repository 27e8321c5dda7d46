// The FAT driver's frame: opening, closing and releasing a token, the change
// events between processes, the UI context of dialogs, and the operations
// the token family does not offer.
#pragma once
#include "slot/QvTokenFunList.h"

QvErrorCode FatTokenOpen(u32 slot, BlkTokenHeaderTag* header, BlkTokenDevInfoTag* info);
QvErrorCode FatTokenClose(u32 slot, u32 deviceGone);
QvErrorCode FatTokenRelease(u32 slot);
QvErrorCode FatTokenGetEvent(u32 slot, u32 onlyReinit, u32* bits);
QvErrorCode FatTokenSetEvent(u32 slot, u32 bits);
QvErrorCode FatTokenHandleEvent(u32 slot, u32 bits);
QvErrorCode FatTokenUiGetContext(u32 slot, u8 app, u32 flags, BlkUiContextTag* ui);
QvErrorCode FatTokenAppGetInfo(u32 slot, u8 app, u8* record);
QvErrorCode FatTokenNotSupported();
// The application index rule: 0 or 255, else SLOT_ERR_RANGE.
QvErrorCode FatTokenCheckApp(u32 app);

// The confirmation-on-the-token frame: opens the dialog of a confirmation
// kind, runs send (which may answer a confirmation status), waits for the
// press through the wait and cancel steps, and closes the dialog on every
// path.  The card's status 6FF8 (QvCardStatus(0x6FF8)) comes back as
// SLOT_ERR_CANCELLED.
using FatConfirmSend = QvErrorCode (*)(u32 slot, void* arg);
QvErrorCode FatTokenConfirm(u32 slot, u32 app, u32 kind, u32 value, FatConfirmSend send, void* arg);

// The pieces of that frame for operations that open the dialog at their own
// moment (the PIN operations): the payload's fields, and the wait, which
// updates the open dialog with the payload and polls the card until its
// final answer (its data into answer, when given).
constexpr u32 FAT_PAYLOAD_KIND = 0, FAT_PAYLOAD_FLAG = 4, FAT_PAYLOAD_DEADLINE = 8, FAT_PAYLOAD_VALUE = 12,
              FAT_PAYLOAD_POLICY = 3096, FAT_PAYLOAD_TIMEOUT = 3100;
struct tagBlkUiParam;
QvErrorCode FatTokenConfirmWait(u32 slot, tagBlkUiParam* record, const u8* payload, u8* answer, u32* answerLen);

// ---- the stub's signature per table field -------------------------------------------------
template <class P>
struct FatTokenStub;
template <class... A>
struct FatTokenStub<u32 (*)(A...)> {
    static u32 NotSupported(A...) { return FatTokenNotSupported(); }
};
