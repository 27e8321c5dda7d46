/*
 * Puts two back ends behind one handle type: a process-local recursive pthread mutex for an
 * unnamed mutex, and for a named one that kind of mutex plus an fcntl lock on a lock file. A named
 * wait takes the pthread mutex first and the file lock second, and a release gives them back in
 * the reverse order, so the threads of one process settle their turn before the file lock is
 * touched. Holds are counted twice, in the handle's owner and in the file info that the handles of
 * a path share. Small one-word spin locks at the end stand apart from all this.
 */
#include "QvMutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "LinuxGlobalApi.h"
#include "QvCommon.h"
#include "UnixIpc.h"

// What a handle points to. The unnamed field selects which of nameless and info is set; the other
// stays null.
struct QvMutexRec {
    u32 tag;
    u32 created;
    u32 unnamed;
    pthread_mutex_t* nameless;  // unnamed only
    BlkFileInfoTag* info;       // named only
    // This handle's share of the hold. The total over all handles of the path is info->ownerDepth.
    BlkMtxOwnerTag owner;
};

namespace {

constexpr u32 kMutexTag = 0x004D5458;
constexpr u32 kForever = 0xFFFFFFFFu;

// Callers may use nameless or info, whichever unnamed selects, without a null check once this has
// returned QV_OK.
QvErrorCode CheckHandle(QvMutexHandle h)
{
    if (!h) return QV_ERR_INVALID_PARAM;
    if (h->tag != kMutexTag) return QV_ERR_INVALID_HANDLE;
    if (h->unnamed ? !h->nameless : !h->info) return QV_ERR_INVALID_DATA;
    return QV_OK;
}

u64 NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
}

}  // namespace

// An owner id of 0 means that nobody holds the mutex, so a thread never goes by 0.
u64 UnixCurrentTid()
{
    const u64 tid = QvOsGetCurrentTid();
    return tid ? tid : 1;
}

// ---- process-local recursive mutexes ------------------------------------------------

pthread_mutex_t* UnixNamelessMtxInitEx(pthread_mutex_t* storage)
{
    if (!storage) return nullptr;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return nullptr;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(storage, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0 ? storage : nullptr;
}

pthread_mutex_t* UnixNamelessMtxInit()
{
    auto* m = new (std::nothrow) pthread_mutex_t;
    if (m && !UnixNamelessMtxInitEx(m)) {
        delete m;
        m = nullptr;
    }
    return m;
}

// Waits by one of three routes: a plain lock without limit, a single try for 0, or a timed lock.
QvErrorCode UnixNamelessMtxLock(pthread_mutex_t* m, u32 ms)
{
    if (!m) return QV_ERR_INVALID_PARAM;
    if (ms == kForever) return pthread_mutex_lock(m) == 0 ? QV_OK : QV_ERR_LOCK;
    if (ms == 0) {
        const int rc = pthread_mutex_trylock(m);
        if (rc == 0) return QV_OK;
        if (rc != EBUSY && rc != EAGAIN) return QV_ERR_LOCK;
        // A short pause before the answer keeps a caller that polls with 0 from spinning at full
        // speed.
        QvOsSleep(1);
        return QV_ERR_TIMEOUT;
    }
    // A monotonic deadline: setting the wall clock never stretches a wait.
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // tv_nsec must stay below one second. With 1500 ms from 10 s and 700000000 ns, the sums are 11
    // s and 1200000000 ns, carried to 12 s and 200000000 ns. One carry is enough, since both parts
    // were below a second.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    const int rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
    if (rc == 0) return QV_OK;
    return rc == ETIMEDOUT ? QV_ERR_TIMEOUT : QV_ERR_LOCK;
}

QvErrorCode UnixNamelessMtxUnlock(pthread_mutex_t* m)
{
    if (!m || pthread_mutex_unlock(m) != 0) return QV_ERR_INVALID_PARAM;
    return QV_OK;
}

// Takes the pointer's address so that it can be nulled; a second call then does nothing. The mutex
// must come from UnixNamelessMtxInit, since it is deleted here, not from storage handed to
// UnixNamelessMtxInitEx.
QvErrorCode UnixNamelessMtxDeinit(pthread_mutex_t** m)
{
    if (!m) return QV_ERR_INVALID_PARAM;
    if (*m) {
        pthread_mutex_destroy(*m);
        delete *m;
        *m = nullptr;
    }
    return QV_OK;
}

// ---- the byte-2 lock of a lock file -------------------------------------------------
//
// fcntl locks belong to the process, so the hold is counted per path across
// all handles of the process: a release through one handle never drops the
// exclusion that the same thread still holds through another.
//
// Threads may share a handle: one that waits reads the handle's owner while
// the holder writes it.  The owner's thread id is therefore read and written
// atomically; the depth is touched only by the thread that holds the mutex.

namespace {
// Relaxed order is enough: a thread only asks whether the value is its own id, which no other
// thread stores.
u64 OwnerTid(const BlkMtxOwnerTag* owner) { return __atomic_load_n(&owner->tid, __ATOMIC_RELAXED); }
void SetOwnerTid(BlkMtxOwnerTag* owner, u64 tid) { __atomic_store_n(&owner->tid, tid, __ATOMIC_RELAXED); }
}  // namespace

QvErrorCode FileMutexWait(BlkFileInfoTag* info, BlkMtxOwnerTag* owner, u32 ms)
{
    if (!info || !owner) return QV_ERR_INVALID_PARAM;
    const u64 tid = UnixCurrentTid();
    // Taken again through the same handle: only the counts rise. A thread that waits twice through
    // one handle and once through another has depths 2 and 1, and an ownerDepth of 3.
    if (OwnerTid(owner) == tid && owner->depth > 0) {
        owner->depth += 1;
        info->ownerDepth += 1;
        return QV_OK;
    }
    if (__atomic_load_n(&info->ownerTid, __ATOMIC_ACQUIRE) == tid) {
        // Held by this thread through another handle of the path.
        SetOwnerTid(owner, tid);
        owner->depth = 1;
        info->ownerDepth += 1;
        return QV_OK;
    }
    const u64 start = (ms == kForever) ? 0 : NowMs();
    QvErrorCode rc = UnixNamelessMtxLock(info->mtx, ms);
    if (rc != QV_OK) return rc;
    // Both locks share one time limit. With 500 ms, of which the mutex took 200, the file lock
    // gets 300; when nothing is left it gets 1.
    u32 tries = ms;
    if (ms != kForever && ms != 0) {
        const u64 spent = NowMs() - start;
        tries = spent >= ms ? 1 : static_cast<u32>(ms - spent);
    }
    rc = FileRecordLockGet(info->fd, F_WRLCK, 2, tries);
    if (rc != QV_OK) {
        // Without the file lock the mutex must go back too, or the other threads of this process
        // would stay shut out.
        UnixNamelessMtxUnlock(info->mtx);
        return rc;
    }
    // The shared fields are written only once both locks are held.
    info->ownerDepth = 1;
    __atomic_store_n(&info->ownerTid, tid, __ATOMIC_RELEASE);
    SetOwnerTid(owner, tid);
    owner->depth = 1;
    return QV_OK;
}

QvErrorCode FileMutexRelease(BlkFileInfoTag* info, BlkMtxOwnerTag* owner)
{
    if (!info || !owner) return QV_ERR_INVALID_PARAM;
    const u64 tid = UnixCurrentTid();
    if (OwnerTid(owner) != tid) return QV_ERR_MUTEX_NOT_OWNED;
    if (owner->depth == 0 || info->ownerDepth == 0) return QV_ERR_GENERIC;
    // Not the last hold on the path: both locks stay. A handle whose own depth reaches 0 gives up
    // its owner id, while another handle keeps the exclusion.
    if (info->ownerDepth > 1) {
        info->ownerDepth -= 1;
        if (--owner->depth == 0) SetOwnerTid(owner, 0);
        return QV_OK;
    }
    // The file lock goes while the mutex is still held. The other way round, another thread could
    // take both in between, and this unlock would drop its file lock, since fcntl locks belong to
    // the process. On failure nothing has changed and the mutex is still held.
    if (FileRecordUnlock(info->fd, 2) != QV_OK) return QV_ERR_RELEASE;
    info->ownerDepth = 0;
    __atomic_store_n(&info->ownerTid, 0, __ATOMIC_RELEASE);
    owner->depth = 0;
    SetOwnerTid(owner, 0);
    if (UnixNamelessMtxUnlock(info->mtx) != QV_OK) {
        info->ownerDepth = 1;
        __atomic_store_n(&info->ownerTid, tid, __ATOMIC_RELEASE);
        owner->depth = 1;
        SetOwnerTid(owner, tid);
        return QV_ERR_INVALID_PARAM;
    }
    return QV_OK;
}

// Each successful release lowers the handle's depth by one, so the loop ends at 0 or at the first
// error. Holds of other threads, or through other handles, are untouched.
void FileMutexDropOwner(BlkFileInfoTag* info, BlkMtxOwnerTag* owner)
{
    if (!info || !owner || OwnerTid(owner) != UnixCurrentTid()) return;
    while (owner->depth > 0 && FileMutexRelease(info, owner) == QV_OK) {
    }
}

// ---- named and unnamed mutexes ------------------------------------------------------------

QvErrorCode UnixMtxCreate(const char* name, u32* created, QvMutexHandle* out)
{
    if (!created || !out) return QV_ERR_INVALID_PARAM;
    // The parentheses zero the fields, so the handle starts with no owner and depth 0.
    auto* h = new (std::nothrow) QvMutexRec();
    if (!h) return QV_ERR_INVALID_PARAM;
    h->tag = kMutexTag;
    if (name && *name) {
        char path[4096];
        QvErrorCode rc = FileName2PathEx(name, QV_IPC_FILE_MUTEX, path, sizeof path);
        if (rc != QV_OK) {
            delete h;
            return rc == QV_ERR_INVALID_PARAM ? QV_ERR_INVALID_PARAM : QV_ERR_IPC_CREATE;
        }
        u32 made = 0;
        h->info = FileOpen(path, 3, false, &made, &rc);
        if (!h->info) {
            delete h;
            return QV_ERR_IPC_CREATE;
        }
        h->created = made;
    } else {
        h->unnamed = 1;
        h->nameless = UnixNamelessMtxInit();
        if (!h->nameless) {
            delete h;
            return QV_ERR_IPC_CREATE;
        }
    }
    *created = h->created;
    *out = h;
    return QV_OK;
}

QvErrorCode UnixMtxOpen(const char* name, QvMutexHandle* out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    char path[4096];
    const QvErrorCode rc = FileName2PathEx(name, QV_IPC_FILE_MUTEX, path, sizeof path);
    if (rc != QV_OK) return rc == QV_ERR_INVALID_PARAM ? QV_ERR_INVALID_PARAM : QV_ERR_IPC_CREATE;
    auto* h = new (std::nothrow) QvMutexRec();
    if (!h) return QV_ERR_INVALID_PARAM;
    h->tag = kMutexTag;
    u32 made = 0;
    h->info = FileOpen(path, 0, false, &made);
    if (!h->info) {
        delete h;
        return QV_ERR_IPC_MISSING;
    }
    *out = h;
    return QV_OK;
}

QvErrorCode UnixMtxWait(QvMutexHandle h, u32 ms)
{
    const QvErrorCode rc = CheckHandle(h);
    if (rc != QV_OK) return rc;
    // The pthread mutex counts its own recursion, so the owner field serves named mutexes only.
    if (h->unnamed) return UnixNamelessMtxLock(h->nameless, ms);
    return FileMutexWait(h->info, &h->owner, ms);
}

QvErrorCode UnixMtxRelease(QvMutexHandle h)
{
    const QvErrorCode rc = CheckHandle(h);
    if (rc != QV_OK) return rc;
    if (h->unnamed) return UnixNamelessMtxUnlock(h->nameless);
    return FileMutexRelease(h->info, &h->owner);
}

QvErrorCode UnixMtxDestroy(QvMutexHandle h)
{
    QvErrorCode rc = CheckHandle(h);
    if (rc != QV_OK) return rc;
    if (h->unnamed) {
        UnixNamelessMtxDeinit(&h->nameless);
    } else {
        // What this thread still holds through the handle is given back
        // first, so other handles of the path are not left locked out.
        FileMutexDropOwner(h->info, &h->owner);
        // When the close fails the handle is not freed and remains the caller's, though this
        // thread's holds through it have been given back.
        if ((rc = FileClose(h->info)) != QV_OK) return rc;
    }
    QvMemSafeClear(h, sizeof *h);
    delete h;
    return QV_OK;
}

QvErrorCode UnixMtxGetFlag(QvMutexHandle h, u32* created)
{
    const QvErrorCode rc = CheckHandle(h);
    if (rc != QV_OK) return rc;
    if (!created) return QV_ERR_INVALID_PARAM;
    *created = h->created ? 1 : 0;
    return QV_OK;
}

// ---- the runtime's API -----------------------------------------------------------------

QvErrorCode QvMutexCreate(const char* name, QvMutexHandle* out)
{
    // UnixMtxCreate refuses a null created, so a local takes the answer nobody asked for.
    u32 created = 0;
    return UnixMtxCreate(name, &created, out);
}

QvErrorCode QvMutexCreateEx(const char* name, u32* created, QvMutexHandle* out)
{
    return UnixMtxCreate(name, created, out);
}

QvErrorCode QvMutexCreate2(u32 flag, const char* name, u32* created, QvMutexHandle* out)
{
    if (flag) return QV_ERR_NOT_SUPPORTED;
    return UnixMtxCreate(name, created, out);
}

QvErrorCode QvMutexOpen(const char* name, QvMutexHandle* out) { return UnixMtxOpen(name, out); }

QvErrorCode QvMutexOpen2(u32 flag, const char* name, QvMutexHandle* out)
{
    if (flag) return QV_ERR_NOT_SUPPORTED;
    return UnixMtxOpen(name, out);
}

QvErrorCode QvMutexWait(QvMutexHandle h, u32 ms) { return UnixMtxWait(h, ms); }
QvErrorCode QvMutexRelease(QvMutexHandle h) { return UnixMtxRelease(h); }
QvErrorCode QvMutexDestroy(QvMutexHandle h) { return UnixMtxDestroy(h); }

void QvSpinLock(u32* word)
{
    const u32 self = QvOsGetCurrentPid();
    for (;;) {
        // A failed exchange writes the value it found here, so this is set to 0 again for each
        // try.
        u32 holder = 0;
        if (__atomic_compare_exchange_n(word, &holder, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
        // Frees the word only if it still holds the id just seen, so a lock taken meanwhile is not
        // wiped. In process 900 a word of 812 goes to 0 here, and a later try sets it to 900.
        if (holder != self) __atomic_compare_exchange_n(word, &holder, 0u, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
        Sleep(10);
    }
}

void QvSpinUnlock(u32* word)
{
    // A local copy, because a failed exchange overwrites it. A word that is 0 or names another
    // process stays as it is.
    u32 self = QvOsGetCurrentPid();
    __atomic_compare_exchange_n(word, &self, 0u, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}
