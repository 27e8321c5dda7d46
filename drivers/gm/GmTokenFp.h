// Fingerprints of the GM driver.  Fingers are enrolled per application in
// two groups: the user's fingerprint PIN (type 6, whose finger list the
// token cache keeps for every process) and a second kind (type 7, read from
// the card each time).  Enrolment and verification need the user at the
// key: the card answers "waiting for a finger", a confirmation dialog shows
// in tokenui, and the calling thread polls the card until it is done.
#pragma once
#include "common/QvTypes.h"
#include "drivers/gm/GmToken.h"

constexpr u32 GM_FP_TYPE_USER = 6;
constexpr u32 GM_FP_TYPE_SECOND = 7;
constexpr u32 GM_FP_MAX_FINGER = 9;
constexpr u32 GM_FP_ALIAS_MAX = 16;  // characters

// The confirmation dialog of a finger wait: its payload fields (offsets
// from the payload's start).  The kind is also the product-value pair the
// wait's time-out and value come from.
constexpr u32 GM_FP_DIALOG_REGISTER = 15;
constexpr u32 GM_FP_DIALOG_VERIFY = 16;
constexpr u32 GM_FP_PAYLOAD_KIND = 0;
constexpr u32 GM_FP_PAYLOAD_VALUE = 4;
constexpr u32 GM_FP_PAYLOAD_DEADLINE = 8;   // u32 milliseconds, see GmTokenFpDeadline
constexpr u32 GM_FP_PAYLOAD_STATUS = 12;    // the card's progress while it waits
constexpr u32 GM_FP_PAYLOAD_REMAINING = 16;
constexpr u32 GM_FP_PAYLOAD_ATTEMPT = 20;
constexpr u32 GM_FP_PAYLOAD_POLICY = 3096;
constexpr u32 GM_FP_PAYLOAD_TIMEOUT = 3100;  // u32 seconds the dialog waits

// The dialog's end of a wait of timeoutSeconds from now, as it keeps it: a
// u32 of milliseconds whose arithmetic wraps at 32 bits.
u32 GmTokenFpDeadline(u32 timeoutSeconds);

// The finger list of an application: for the type-6 group (fpUser 1) the
// cached one when there is one, else the card's, which is then cached in
// the first free record.
QvErrorCode GmTokenFpListRead(BlkGmTokenCtxTag* ctx, const BlkGmAppSharedTag* app, u32 fpUser,
                              BlkGmFpListTag* out);
// Forgets every cached finger list of the application.
void GmTokenFpListDrop(BlkGmTokenCtxTag* ctx, const BlkGmAppSharedTag* app);

// The cancel hook of the finger wait: stops whatever the sensor is doing.
// "Cancelled" and "nothing running" both mean the sensor is idle: 0.
QvErrorCode GmTokenFpPoll(u32 slot);

// The two user-at-the-key workers.  index: application index; fpUser: 1 for
// the type-6 group, 0 for type 7.
QvErrorCode GmTokenFpRegisterRun(BlkGmTokenCtxTag* ctx, u32 index, u32 fpUser, u8 fingerId, u32 value,
                                 const char* alias);
// *valueLen: capacity in (64 is enough), value length out (0 when the card
// gave none or the product does not cache PINs).
QvErrorCode GmTokenFpVerifyRun(BlkGmTokenCtxTag* ctx, u32 index, u32 fpUser, u32 attempts, u8* value,
                               u32* valueLen);
