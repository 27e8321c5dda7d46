// Mutexes of the runtime.  A named mutex excludes the threads of every
// process of this user that opens the same name; an unnamed one is a
// process-local mutex.  Both are recursive for the thread that holds them.
// A process that dies while holding a named mutex frees it at once.
#pragma once
#include <pthread.h>

#include "QvErrors.h"
#include "QvTypes.h"

struct QvMutexRec;
typedef QvMutexRec* QvMutexHandle;

// NULL or empty name: an unnamed mutex.  *created is 1 when this call made the
// named mutex (or took over one that every holder had left).
QvErrorCode QvMutexCreate(const char* name, QvMutexHandle* out);
QvErrorCode QvMutexCreateEx(const char* name, u32* created, QvMutexHandle* out);
// flag: a namespace flag that this platform does not offer (non-zero refused).
QvErrorCode QvMutexCreate2(u32 flag, const char* name, u32* created, QvMutexHandle* out);
// Opens a named mutex that some process holds open (QV_ERR_IPC_MISSING if none).
QvErrorCode QvMutexOpen(const char* name, QvMutexHandle* out);
QvErrorCode QvMutexOpen2(u32 flag, const char* name, QvMutexHandle* out);
// ms 0xFFFFFFFF waits without limit, 0 tries once; QV_ERR_TIMEOUT otherwise.
QvErrorCode QvMutexWait(QvMutexHandle h, u32 ms);
// QV_ERR_MUTEX_NOT_OWNED when the calling thread does not hold it.
QvErrorCode QvMutexRelease(QvMutexHandle h);
QvErrorCode QvMutexDestroy(QvMutexHandle h);

// ---- the Unix back end behind them ---------------------------------------------
QvErrorCode UnixMtxCreate(const char* name, u32* created, QvMutexHandle* out);
QvErrorCode UnixMtxOpen(const char* name, QvMutexHandle* out);
QvErrorCode UnixMtxWait(QvMutexHandle h, u32 ms);
QvErrorCode UnixMtxRelease(QvMutexHandle h);
QvErrorCode UnixMtxDestroy(QvMutexHandle h);
QvErrorCode UnixMtxGetFlag(QvMutexHandle h, u32* created);

// A process-local lock in one zero-initialised u32 word, for the locks that
// must work before any set-up has run (the word is 0 when free, else the
// process id of the holder).  A word naming another process was copied into
// a child of fork while the parent held it: nobody here will release it, so
// it is taken over.  Not recursive; a waiter tries again every 10 ms.  (The
// 0/1 word of QvAtomicGetLock, QvCommon.h, knows no holder and is not taken
// over; it stays for the common library's own start.)
void QvSpinLock(u32* word);
// Frees the word when this process holds it.
void QvSpinUnlock(u32* word);

// Process-local recursive mutexes.
pthread_mutex_t* UnixNamelessMtxInit();
pthread_mutex_t* UnixNamelessMtxInitEx(pthread_mutex_t* storage);
QvErrorCode UnixNamelessMtxLock(pthread_mutex_t* m, u32 ms);
QvErrorCode UnixNamelessMtxUnlock(pthread_mutex_t* m);
QvErrorCode UnixNamelessMtxDeinit(pthread_mutex_t** m);
