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
