// Events of the runtime: an auto-resetting flag that one thread or process
// sets and another waits for.  A named event is a System V semaphore set of
// this user (mode 0600, under a random key recorded in the IPC directory as
// "sem.<name>"; set and record go with the last close); an unnamed one is
// private to the process.  One set releases at most one waiter; a
// successful wait consumes the signal.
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
// Whether the system has a semaphore set to give a new event now: QV_OK, or
// QV_ERR_IPC_CREATE when its table of sets is full (the table is the host's,
// shared by every user and program).
QvErrorCode QvEventCanCreate();

// ---- the Unix back end behind them ---------------------------------------------
QvErrorCode UnixEventCreate(const char* name, u32* created, QvEventHandle* out);
QvErrorCode UnixEventOpen(const char* name, QvEventHandle* out);
QvErrorCode UnixEventSet(QvEventHandle h);
QvErrorCode UnixEventReset(QvEventHandle h);
QvErrorCode UnixEventWait(QvEventHandle h, u32 ms);
QvErrorCode UnixEventClose(QvEventHandle h);
QvErrorCode UnixEventCanCreate();
// The System V key recorded for a named event's set, 0 when there is none.
u32 UnixEventKey(const char* name);
// The key of the set behind a named handle; 0 for an unnamed or bad one.
u32 UnixEventKeyOf(QvEventHandle h);
// Removes the key record at path, and its set, when both are left over: the
// set gone, abandoned by every holder or not ours, or the record never
// finished.  A record whose lock anyone holds, or that is not a plain file
// of ours, is left alone.
void UnixEventSweepRecord(const char* path);
// Replaces semget for the whole process (nullptr restores it): a test plays
// a system that has no set to give.
typedef int (*UnixSemGetProc)(int key, int nsems, int flags);
void UnixEventSetTestSemGet(UnixSemGetProc proc);
// One decrement of semaphore num of set id (undo on exit when asked).  A set
// that vanished gives QV_ERR_IPC_MISSING, other system failures
// QV_ERR_SYSCALL: never a bare errno.
QvErrorCode UnixSemTimedWait(int id, u16 num, bool undo, u32 ms);
