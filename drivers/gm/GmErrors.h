// Result codes only the GM driver produces: the card status words its command
// set gives a meaning of its own.  The codes the driver shares with the Slot
// layer, the other driver and the providers (command building 0xE0602xxx,
// 0xE0603xxx, device and common codes) are in common/QvErrors.h.
#pragma once
#include "common/QvErrors.h"

// ---- card status words of the GM command set -------------------------------------
// Answers of the wait-for-the-user poll.
constexpr QvErrorCode GM_SW_USER_CANCELLED = QvCardStatus(0x6FF8);  // the user cancelled at the token
constexpr QvErrorCode GM_SW_USER_TIMEOUT = QvCardStatus(0x6FF9);    // the user did not answer in time
// The card waits for fingers to be laid on it (an enrolment in progress).
constexpr bool GmIsFpWaiting(QvErrorCode rc) { return rc >= QV_DEV_ERR_TOKEN + 0xE0 && rc <= QV_DEV_ERR_TOKEN + 0xEA; }
