// Named shared memory of the runtime: a block of fixed size that every
// process of this user opening the same name maps, with a cross-process lock
// (recursive for the holding thread).  Also the runtime's OS start-up, which
// brings up the IPC back end.
#pragma once
#include "QvErrors.h"
#include "QvTypes.h"

struct QvShareMemRec;
typedef QvShareMemRec* QvShareMemHandle;

// size > 0 creates the block (zero-filled), joins it while another process
// holds it, or takes over a block that every holder left (zero-filled again).
// size 0 opens only a block that some process holds (QV_ERR_IPC_MISSING).
// A second open in one process shares the first one's size; asking for more
// than that gives QV_ERR_INVALID_LENGTH.  The block's file has real blocks
// behind every byte before the open answers: a file system without room
// for them refuses the open (QV_ERR_IPC_CREATE), never a later store.
QvErrorCode QvShareMemOpen(const char* name, u32 size, QvShareMemHandle* out);
// flag: a namespace flag that this platform does not offer (non-zero refused).
QvErrorCode QvShareMemCreate2(const void* ignored, u32 flag, const char* name, u32 size, QvShareMemHandle* out);
QvErrorCode QvShareMemOpen2(u32 flag, const char* name, QvShareMemHandle* out);
QvErrorCode QvShareMemLockTimeout(QvShareMemHandle h, u32 ms);
QvErrorCode QvShareMemLock(QvShareMemHandle h);
QvErrorCode QvShareMemUnlock(QvShareMemHandle h);
// Locked copies in and out; bytes outside the block give QV_ERR_NO_MEMORY
// and nothing is copied.
QvErrorCode QvShareMemRead(QvShareMemHandle h, u32 offset, void* buf, u32 len);
QvErrorCode QvShareMemWrite(QvShareMemHandle h, u32 offset, const void* data, u32 len);
QvErrorCode QvShareMemGetSize(QvShareMemHandle h, u32* size);
// Direct access: the caller locks around every use.
QvErrorCode QvShareMemGetData(QvShareMemHandle h, void** data);
QvErrorCode QvShareMemClose(QvShareMemHandle h);

// ---- the Unix back end behind them ---------------------------------------------
QvErrorCode UnixShmOpen(const char* name, u32 size, QvShareMemHandle* out);
QvErrorCode UnixShmLock(QvShareMemHandle h, u32 ms);
QvErrorCode UnixShmUnlock(QvShareMemHandle h);
QvErrorCode UnixShmRead(QvShareMemHandle h, u32 offset, void* buf, u32 len);
QvErrorCode UnixShmWrite(QvShareMemHandle h, u32 offset, const void* data, u32 len);
QvErrorCode UnixShmGetSize(QvShareMemHandle h, u32* size);
QvErrorCode UnixShmGetData(QvShareMemHandle h, void** data);
QvErrorCode UnixShmClose(QvShareMemHandle h);

// ---- the runtime's OS start-up ------------------------------------------------------
// Starts the IPC back end and opens the marker block that exists while some
// process runs the runtime; the first failure is returned and what was
// started is undone.
QvErrorCode QvOsCommonLibInit();
QvErrorCode QvOsCommonLibFinal();
// 0x06040002: version 6.4.0.2, major first.
u32 QvCommonVersionNumber();
