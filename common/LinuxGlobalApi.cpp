/*
 * Gives the runtime sleeping, clocks, process queries and worker threads on top of POSIX. A thread
 * id travels as a u64 in which 0 means no thread, and is turned back into a pthread_t just before
 * a pthread call. QvThreadBegin pairs such an id with a state word on the heap: the thread body
 * polls that word through QvThreadShouldExit, while QvThreadEnd sets it, waits, and falls back on
 * a replaceable give-up step. A handle must go to either QvThreadEnd or QvThreadCloseHandle, once,
 * because both free it.
 */
#include "LinuxGlobalApi.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "QvCommon.h"
#include "QvSafeStr.h"
#include "QvScopedOverride.h"

static_assert(sizeof(pthread_t) <= sizeof(u64), "a thread id must fit the handle");

namespace {

// Copies bytes rather than casting, since POSIX leaves the type of pthread_t open; the inverse of
// FromPthread.
pthread_t ToPthread(u64 tid)
{
    pthread_t t;
    memset(&t, 0, sizeof t);
    memcpy(&t, &tid, sizeof t);
    return t;
}

u64 FromPthread(pthread_t t)
{
    // Starts from zero so that the bytes a smaller pthread_t does not fill are the same every
    // time, and equal threads give equal numbers.
    u64 v = 0;
    memcpy(&v, &t, sizeof t);
    return v;
}

}  // namespace

// ---- Win32-style layer -------------------------------------------------------

void Sleep(u32 ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // An interrupted nanosleep writes the time still left into ts, so the next round sleeps only
    // the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

u32 GetLastError() { return static_cast<u32>(errno); }
u64 GetCurrentThreadId() { return FromPthread(pthread_self()); }
namespace {

// The process id, asked of the kernel once per process: every release of a
// token stamps its cache with it.  A child of fork asks again.
std::atomic<u32> g_pid{0};
void ForgetPid() { g_pid.store(0, std::memory_order_relaxed); }
struct PidForgottenAtFork {
    // Registers the child handler alone, when the static object is constructed; the parent's
    // cached id stays valid across a fork.
    PidForgottenAtFork() { pthread_atfork(nullptr, nullptr, ForgetPid); }
} g_pidForgottenAtFork;

}  // namespace

u32 GetCurrentProcessId()
{
    // Zero stands for "not asked yet". Threads that race here all store the same id, so relaxed
    // order is enough.
    u32 pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<u32>(getpid());
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

u64 GetTickCount64()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Rounds down to whole milliseconds: 12 s and 345678901 ns give 12345.
    return static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
}

u32 GetTickCount() { return static_cast<u32>(GetTickCount64()); }

// The word size is the build's own; a library has no business starting a
// shell to ask.
int LinuxIs64bit() { return sizeof(long) * CHAR_BIT == 64 ? 1 : 0; }

namespace {

// Carries the body and its argument to the new thread. It lives on the heap because
// LinuxBeginthreadex may return before the thread has read it.
struct StartBlock {
    QvThreadProc proc;
    void* arg;
};

void* Trampoline(void* p)
{
    // Copied and freed before the body runs, so the block does not leak when the body is cancelled
    // or never returns.
    StartBlock sb = *static_cast<StartBlock*>(p);
    free(p);
    const long rv = sb.proc(sb.arg);
    return reinterpret_cast<void*>(static_cast<intptr_t>(rv));
}

}  // namespace

u64 LinuxBeginthreadex(QvThreadProc proc, void* arg)
{
    if (!proc) return 0;
    StartBlock* sb = static_cast<StartBlock*>(malloc(sizeof(StartBlock)));
    if (!sb) return 0;
    sb->proc = proc;
    sb->arg = arg;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        free(sb);
        return 0;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    pthread_t t;
    // On success the start block belongs to Trampoline; on failure no thread exists to free it, so
    // it is freed here.
    const int rc = pthread_create(&t, &attr, Trampoline, sb);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        free(sb);
        return 0;
    }
    return FromPthread(t);
}

int LinuxThreadIsRunning(u64 tid)
{
    if (!tid) return 0;
    return pthread_kill(ToPthread(tid), 0) == ESRCH ? 0 : 1;
}

int LinuxSetThreadExitState(u64 tid) { return tid ? pthread_cancel(ToPthread(tid)) : ESRCH; }

int LinuxWaitThreadToExit(u64 tid, int* exitValue)
{
    if (!tid) return ESRCH;
    void* rv = nullptr;
    const int rc = pthread_join(ToPthread(tid), &rv);
    // A cancelled thread has no exit value, so the caller's variable keeps what it held.
    if (rc == 0 && exitValue && rv != PTHREAD_CANCELED)
        *exitValue = static_cast<int>(reinterpret_cast<intptr_t>(rv));
    return rc;
}

// ---- queries -----------------------------------------------------------------

QvErrorCode QvOsGetLanguage(u32* lang)
{
    if (!lang) return QV_ERR_INVALID_PARAM;
    *lang = 0;
    return QV_OK;
}

u32 QvOsProcRunInRemoteSession() { return 0; }
u32 QvOsProcRunInActiveSession() { return 1; }
u32 QvOsGetLastError() { return GetLastError(); }
u64 QvOsGetCurrentTid() { return GetCurrentThreadId(); }
u32 QvOsGetCurrentPid() { return GetCurrentProcessId(); }

bool QvOsProcStat(u32 pid, char* state, u64* startTime)
{
    if (pid == 0) return false;
    char path[48];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    // One read takes the whole line (the kernel makes it in one go), with
    // none of a stream's set-up: every start of the runtime reads its own.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    ssize_t n;
    do {
        n = read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    // "pid (comm) state ...": the name may hold anything, so the fields are
    // counted from its last ')'; each blank after it starts the next field.
    const char* p = strrchr(text, ')');
    // The state must be a character right behind ") ", which rules out a line cut off at the name.
    if (p == nullptr || p[1] != ' ' || p[2] == '\0') return false;
    const char letter = p[2];
    // The ')' closes field 2. The blank after it makes the count 3, and the 20th blank makes it
    // 22, which leaves p on the first character of the start time.
    int field = 2;
    for (++p; *p != '\0' && field < 22; ++p)
        if (*p == ' ') ++field;
    if (field < 22 || *p < '0' || *p > '9') return false;
    // Outputs are written only after every check, so a false result leaves both untouched.
    if (state) *state = letter;
    if (startTime) *startTime = strtoull(p, nullptr, 10);
    return true;
}
u64 QvOsGetTickCount64() { return GetTickCount64(); }
u32 QvOsGetTickCount() { return GetTickCount(); }
u32 QvOsIs64Bit() { return LinuxIs64bit() == 1 ? 1 : 0; }

void QvOsParseVersion(const char* release, u32* major, u32* minor, u32* patch)
{
    u32 v[3] = {0, 0, 0};
    if (release && strchr(release, '.')) {
        char text[sizeof(utsname::release)];
        QvStrCopy(text, sizeof text, release);
        char* dash = strchr(text, '-');
        // Cuts the build suffix so that its digits and dots are not read as version parts:
        // "5.10.0-8-amd64" becomes "5.10.0".
        if (dash) *dash = '\0';
        const char* p = text;
        for (int i = 0; i < 3 && p; ++i) {
            v[i] = static_cast<u32>(strtoul(p, nullptr, 10));
            // With no further dot p becomes null and the loop ends, so "6.1" gives 6, 1, 0.
            p = strchr(p, '.');
            if (p) ++p;
        }
        // The first test may have seen a dot that stood only behind the dash: "5-rc.2" is cut to
        // "5" and counts as no version, 0, 0, 0.
        if (!strchr(text, '.')) v[0] = v[1] = v[2] = 0;
    }
    if (major) *major = v[0];
    if (minor) *minor = v[1];
    if (patch) *patch = v[2];
}

QvErrorCode QvOsGetVersionNumber(u32* major, u32* minor, u32* patch)
{
    struct utsname u;
    if (uname(&u) != 0) return QV_ERR_SYSCALL;
    QvOsParseVersion(u.release, major, minor, patch);
    return QV_OK;
}

void QvGenUuid(char* out, u32 size)
{
    if (!out || !size) return;
    memset(out, 0, size);
    // 32 hex digits, 4 dashes and the NUL need 37 bytes; a smaller buffer just stays zeroed.
    if (size < 37) return;
    u8 r[16];
    if (tinyRandBytesEx(r, sizeof r) != QV_OK) return;
    snprintf(out, 37, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", r[0], r[1],
             r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15]);
}

// ---- worker threads ---------------------------------------------------------

namespace {
bool HasThread(const BlkThreadTag* h) { return h && h->tid; }
QvOverridable<QvThreadGiveUpProc> g_giveUp(&QvThreadCancelAndJoin);
}  // namespace

// Cancellation is deferred by default, so the join blocks until the thread reaches a cancellation
// point. The id must not be used afterwards.
void QvThreadCancelAndJoin(u64 tid)
{
    const pthread_t t = ToPthread(tid);
    pthread_cancel(t);
    pthread_join(t, nullptr);
}

QvThreadGiveUpProc QvThreadGiveUpInstall(QvThreadGiveUpProc proc) { return g_giveUp.Install(proc); }

// The body may already be running before *out is written, so it cannot count on finding its handle
// there at once.
QvErrorCode QvThreadBegin(QvThreadProc proc, void* arg, BlkThreadTag** out)
{
    if (!proc || !out) return QV_ERR_INVALID_PARAM;
    BlkThreadTag* h = static_cast<BlkThreadTag*>(calloc(1, sizeof(BlkThreadTag)));
    if (!h) return QV_ERR_NO_MEMORY;
    // Set before the thread starts, so that it cannot overwrite a state set later.
    h->state = QV_THREAD_CREATED;
    h->tid = LinuxBeginthreadex(proc, arg);
    if (!h->tid) {
        free(h);
        return QV_ERR_GENERIC;
    }
    *out = h;
    return QV_OK;
}

u32 QvThreadGetState(BlkThreadTag* h)
{
    return HasThread(h) ? __atomic_load_n(&h->state, __ATOMIC_ACQUIRE) : 0;
}

QvErrorCode QvThreadSetState(BlkThreadTag* h, u32 state)
{
    // CREATED is refused: a thread that has been started never goes back to it.
    if (!HasThread(h) || state < QV_THREAD_RUNNING || state > QV_THREAD_ENDED) return QV_ERR_INVALID_PARAM;
    __atomic_store_n(&h->state, state, __ATOMIC_RELEASE);
    return QV_OK;
}

u32 QvThreadShouldExit(BlkThreadTag* h)
{
    // Lets a polling loop that makes no other cancellable call still be ended by
    // QvThreadCancelAndJoin. It comes before the null check, so it works without a handle too.
    pthread_testcancel();
    if (!h) return 0;
    return __atomic_load_n(&h->state, __ATOMIC_ACQUIRE) == QV_THREAD_STOP_REQUESTED ? 1 : 0;
}

QvErrorCode QvThreadEnd(BlkThreadTag* h)
{
    if (!HasThread(h)) return QV_ERR_INVALID_PARAM;
    __atomic_store_n(&h->state, u32{QV_THREAD_STOP_REQUESTED}, __ATOMIC_RELEASE);
    // Up to 2.9 s for the thread to notice; the join returns as soon as it
    // ends, so a thread that stops at once is not waited for.
    const pthread_t t = ToPthread(h->tid);
    struct timespec deadline;
    // pthread_timedjoin_np takes an absolute time on the real-time clock, not a duration or a
    // monotonic time.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 2;
    deadline.tv_nsec += 900000000L;
    // The nanoseconds must stay below one second: 10.3 s plus 2.9 s is first 12 s and 1200000000
    // ns, then 13 s and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int rc;
    while ((rc = pthread_timedjoin_np(t, nullptr, &deadline)) == EINTR) {
    }
    // Any failed join, a timeout above all, lands here. The installed step must have joined the
    // thread when it returns, because the handle that the thread polls is freed next.
    if (rc != 0) g_giveUp.Current()(h->tid);
    __atomic_store_n(&h->state, u32{QV_THREAD_ENDED}, __ATOMIC_RELEASE);
    free(h);
    return QV_OK;
}

// The thread runs on while its handle is freed, so the body must not touch the handle from here
// on.
QvErrorCode QvThreadCloseHandle(BlkThreadTag* h)
{
    if (!HasThread(h)) return QV_ERR_INVALID_PARAM;
    // Nobody will join it any more: let the system reclaim it when it ends.
    pthread_detach(ToPthread(h->tid));
    free(h);
    return QV_OK;
}
