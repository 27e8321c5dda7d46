// Events of the runtime: an auto-resetting flag that one thread or process
// sets and another waits for.  A named event is a System V semaphore set of
// this user (mode 0600, key from the uid, the IPC directory and the name);
// an unnamed one is private to the process.  One set releases at most one
// waiter; a successful wait consumes the signal.
#pragma once
#include "QvErrors.h"
#include "QvTypes.h"

struct QvEventRec;
typedef QvEventRec* QvEventHandle;

// Creating an event that exists opens it and reports *created = 0.
QvErrorCode QvEventCreate(const char* name, QvEventHandle* out);
QvErrorCode QvEventCreateEx(const char* name, u32* created, QvEventHandle* out);
// flag: a namespace flag that this platform does not offer (non-zero refused).
QvErrorCode QvEventCreate2(u32 flag, const char* name, u32* created, QvEventHandle* out);
QvErrorCode QvEventOpen(const char* name, QvEventHandle* out);
QvErrorCode QvEventOpen2(u32 flag, const char* name, QvEventHandle* out);
QvErrorCode QvEventSet(QvEventHandle h);
QvErrorCode QvEventReset(QvEventHandle h);
// ms 0xFFFFFFFF waits without limit, 0 tries once; QV_ERR_TIMEOUT otherwise.
QvErrorCode QvEventWait(QvEventHandle h, u32 ms);
QvErrorCode QvEventClose(QvEventHandle h);

// ---- the Unix back end behind them ---------------------------------------------
QvErrorCode UnixEventCreate(const char* name, u32* created, QvEventHandle* out);
QvErrorCode UnixEventOpen(const char* name, QvEventHandle* out);
QvErrorCode UnixEventSet(QvEventHandle h);
QvErrorCode UnixEventReset(QvEventHandle h);
QvErrorCode UnixEventWait(QvEventHandle h, u32 ms);
QvErrorCode UnixEventClose(QvEventHandle h);
// The System V key recorded for a named event's set, 0 when there is none.
u32 UnixEventKey(const char* name);
// One decrement of semaphore num of set id (undo on exit when asked).  A set
// that vanished gives QV_ERR_IPC_MISSING, other system failures
// QV_ERR_SYSCALL: never a bare errno.
QvErrorCode UnixSemTimedWait(int id, u16 num, bool undo, u32 ms);
