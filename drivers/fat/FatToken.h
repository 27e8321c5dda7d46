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
// path.  0xE0616FF8 comes back as SLOT_ERR_CANCELLED.
using FatConfirmSend = QvErrorCode (*)(u32 slot, void* arg);
QvErrorCode FatTokenConfirm(u32 slot, u32 app, u32 kind, u32 value, FatConfirmSend send, void* arg);

// ---- the stub's signature per table field -------------------------------------------------
template <class P>
struct FatTokenStub;
template <class... A>
struct FatTokenStub<u32 (*)(A...)> {
    static u32 NotSupported(A...) { return FatTokenNotSupported(); }
};
