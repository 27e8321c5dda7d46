// Result codes only the GM driver produces: the command-building codes
// (0xE0602xxx) of its card command builders, and the card status words its
// command set gives a meaning of its own.  The codes the driver shares with
// the Slot layer and the providers (0xE0603xxx, device and common codes) are
// in common/QvErrors.h.
#pragma once
#include "common/QvErrors.h"

// ---- command building ----------------------------------------------------------
constexpr QvErrorCode GM_ERR_APDU_ARG = 0xE0602000;       // bad argument, nothing sent
constexpr QvErrorCode GM_ERR_APDU_ANSWER = 0xE0602001;    // the answer has the wrong shape or length
constexpr QvErrorCode GM_ERR_APDU_SMALL = 0xE0602002;     // caller's buffer smaller than the answer
constexpr QvErrorCode GM_ERR_APDU_TOO_LONG = 0xE0602003;  // the data does not fit in one command

// ---- card status words of the GM command set -------------------------------------
constexpr QvErrorCode GM_SW_NO_CONTAINER = QvCardStatus(0x6A94);  // no such container (an empty object store)
// Answers of the wait-for-the-user poll.
constexpr QvErrorCode GM_SW_USER_CANCELLED = QvCardStatus(0x6FF8);  // the user cancelled at the token
constexpr QvErrorCode GM_SW_USER_TIMEOUT = QvCardStatus(0x6FF9);    // the user did not answer in time
// The card waits for fingers to be laid on it (an enrolment in progress).
constexpr bool GmIsFpWaiting(QvErrorCode rc) { return rc >= QV_DEV_ERR_TOKEN + 0xE0 && rc <= QV_DEV_ERR_TOKEN + 0xEA; }
