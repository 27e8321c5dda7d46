// Operating-system services: a thin Win32-style layer over POSIX (Sleep,
// GetLastError, tick counts, thread start/join) and the runtime's portable
// queries on top of it (QvOs*, QvThread*, QvGenUuid).
#pragma once
#include "QvTypes.h"

// ---- Win32-style layer -------------------------------------------------------
// Suspends the calling thread; a signal does not cut the sleep short.
void Sleep(u32 ms);
// The calling thread's errno.
u32 GetLastError();
u64 GetCurrentThreadId();  // pthread_self
u32 GetCurrentProcessId();
// Milliseconds of the monotonic clock.  Use the 64-bit form for deadlines;
// the 32-bit form wraps after 49.7 days.
u64 GetTickCount64();
u32 GetTickCount();
// 1 on a 64-bit build, 0 otherwise.
int LinuxIs64bit();

// A thread body: gets the caller's argument, returns an exit value.
typedef long (*QvThreadProc)(void* arg);

// Starts a joinable thread; the thread id, 0 on failure.  The caller's own
// cancellation settings are left as they are.
u64 LinuxBeginthreadex(QvThreadProc proc, void* arg);
// 0 once pthread_kill reports the thread gone.  The C library keeps a thread
// that has ended but not been joined, so this stays 1 until the join; use
// QvThreadEnd (which joins with a bound) to wait for a thread to finish.
// Only valid until the thread is joined.
int LinuxThreadIsRunning(u64 tid);
// Requests cancellation (deferred: acted on at the next cancellation point).
int LinuxSetThreadExitState(u64 tid);
// Joins the thread; stores its exit value when the join succeeds and the
// thread returned normally.  0 on success, else the pthread_join error.
int LinuxWaitThreadToExit(u64 tid, int* exitValue);

// ---- queries -----------------------------------------------------------------
QvErrorCode QvOsGetLanguage(u32* lang);  // always 0 (Simplified Chinese)
u32 QvOsProcRunInRemoteSession();        // always 0
u32 QvOsProcRunInActiveSession();        // always 1
u32 QvOsGetLastError();
u64 QvOsGetCurrentTid();
u32 QvOsGetCurrentPid();
// A process's state letter (field 3 of /proc/<pid>/stat) and start time
// (field 22, clock ticks after boot), which together with the pid tell one
// process from a later one that got the same pid.  False when the process
// does not exist or its line cannot be read.  Either output may be null.
bool QvOsProcStat(u32 pid, char* state, u64* startTime);
u64 QvOsGetTickCount64();
u32 QvOsGetTickCount();
u32 QvOsIs64Bit();
// Kernel version from uname's release text ("5.10.0-8-amd64" -> 5, 10, 0).
// Each output may be null.
QvErrorCode QvOsGetVersionNumber(u32* major, u32* minor, u32* patch);
// The parsing step of QvOsGetVersionNumber on a given release text.
void QvOsParseVersion(const char* release, u32* major, u32* minor, u32* patch);
// Clears size bytes; when size >= 37 writes a random 8-4-4-4-12 upper-case
// hex text.  Stays empty when the random source fails.
void QvGenUuid(char* out, u32 size);

// ---- worker threads ---------------------------------------------------------
enum : u32 {
    QV_THREAD_CREATED = 0,
    QV_THREAD_RUNNING = 1,         // set by the thread itself
    QV_THREAD_STOP_REQUESTED = 2,  // set by QvThreadEnd
    QV_THREAD_ENDED = 3,           // set by the thread on leaving, and by QvThreadEnd
};

struct BlkThreadTag {
    u64 tid;           // 0: no thread
    u64 reserved;
    u32 state;         // read and written atomically by both sides
};

QvErrorCode QvThreadBegin(QvThreadProc proc, void* arg, BlkThreadTag** out);
u32 QvThreadGetState(BlkThreadTag* h);
QvErrorCode QvThreadSetState(BlkThreadTag* h, u32 state);  // 1, 2 or 3
// For the thread's own loop: a cancellation point, then 1 once a stop has
// been requested.
u32 QvThreadShouldExit(BlkThreadTag* h);
// Asks the thread to stop, waits up to 2.9 s for it, cancels it if it is
// still running, joins it and frees the handle.  Call from another thread.
QvErrorCode QvThreadEnd(BlkThreadTag* h);
// How QvThreadEnd ends a thread that did not stop within its wait: cancel,
// then join.  A test installs another (ScopedOverride) to learn that a
// thread had to be ended so; a replacement must still end and join the
// thread.  Null puts QvThreadCancelAndJoin back; the replaced one is returned.
typedef void (*QvThreadGiveUpProc)(u64 tid);
void QvThreadCancelAndJoin(u64 tid);
QvThreadGiveUpProc QvThreadGiveUpInstall(QvThreadGiveUpProc proc);
// Frees the handle and leaves the thread running (detached).
QvErrorCode QvThreadCloseHandle(BlkThreadTag* h);
