// Start and stop of the common library (runtime and crypto) in a process.
// Reference-counted: the first init builds the curve groups and starts the
// OS part, the last release undoes both; nested users share one setup.
#pragma once
#include "QvErrors.h"
#include "QvTypes.h"

// 0, or the failure of the first-time setup (the count then stays 0 and the
// next call starts over).
QvErrorCode QvCommonLibInit();
// 0, or 0xFFFFFFFF when there is no init to release.
QvErrorCode QvCommonLibRelease();

// SM9 (GM/T 0044) is part of the interface but not supported: every entry
// ignores its arguments and returns QV_ERR_NOT_SUPPORTED.
QvErrorCode QvSm9Init(...);
QvErrorCode QvSm9Release(...);
QvErrorCode QvSM9GenMasterSignKey(...);
QvErrorCode QvSM9GenUserSignKey(...);
QvErrorCode QvSM9GenMasterEncKey(...);
QvErrorCode QvSM9GenUserEncKey(...);
QvErrorCode QvSM9Sign(...);
QvErrorCode QvSM9Verify(...);
QvErrorCode QvSM9VerifyPre(...);
QvErrorCode QvSM9Verify2(...);
QvErrorCode QvSM9Enc(...);
QvErrorCode QvSM9Dec(...);
QvErrorCode QvSM9KeyEncap(...);
QvErrorCode QvSM9KeyDecap(...);
QvErrorCode QvSM9KeyExA1(...);
QvErrorCode QvSM9KeyExB1(...);
QvErrorCode QvSM9KeyExA2(...);
QvErrorCode QvSM9KeyExB2(...);
