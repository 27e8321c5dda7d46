#include "QvEvent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/random.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <string>

#include "QvCommon.h"
#include "UnixIpc.h"

struct QvEventRec {
    u32 tag = 0;
    i32 id = -1;  // semaphore set
    u8 unnamed = 0;
    u8 created = 0;
    // A named event: the key its set was found or made under, and the path
    // of the record that names the set, so that the last close removes both
    // (the record is looked for where it was, whatever the settings say by
    // then).
    key_t key = 0;
    std::string record;
};

namespace {

constexpr u32 kEventTag = 0x5156454D;
constexpr u32 kForever = 0xFFFFFFFFu;
// Semaphore 0: the state (1 signalled); semaphore 1: handles open on the set
// in every process, given back by the kernel when a holder dies.
constexpr unsigned short kState = 0;
constexpr unsigned short kOpenCount = 1;

union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

QvErrorCode CheckHandle(QvEventHandle h)
{
    if (!h) return QV_ERR_INVALID_PARAM;
    if (h->tag != kEventTag) return QV_ERR_INVALID_HANDLE;
    return QV_OK;
}

bool Vanished(int err) { return err == EIDRM || err == EINVAL; }

// Every semget goes through here, so that a test can play a system whose
// table of sets is full.
std::atomic<UnixSemGetProc> gs_semGet{nullptr};

int SemGet(key_t key, int nsems, int flags)
{
    const UnixSemGetProc proc = gs_semGet.load(std::memory_order_acquire);
    return proc ? proc(key, nsems, flags) : semget(key, nsems, flags);
}

enum class OpenResult { Ok, NotFound, Abandoned, Foreign, Failed };

// A set is used only when it is ours: made by this user, owned by this user,
// mode 0600.  Anything else under our key is another user's doing.
bool IsOurs(const struct semid_ds& ds)
{
    const uid_t me = geteuid();
    return ds.sem_perm.uid == me && ds.sem_perm.cuid == me && (ds.sem_perm.mode & 0777) == 0600 &&
           ds.sem_nsems == 2;
}

// What stands under a key, without joining it.
enum class SetState { Gone, Foreign, SettingUp, Abandoned, InUse, Unknown };

SetState Inspect(key_t key, int* id)
{
    *id = SemGet(key, 0, 0);
    if (*id < 0) return errno == ENOENT ? SetState::Gone : SetState::Foreign;
    struct semid_ds ds;
    union semun arg;
    arg.buf = &ds;
    if (semctl(*id, 0, IPC_STAT, arg) != 0) {
        if (Vanished(errno)) return SetState::Gone;
        // A set we may not even look at is another user's.
        return errno == EACCES ? SetState::Foreign : SetState::Unknown;
    }
    if (!IsOurs(ds)) return SetState::Foreign;
    if (ds.sem_otime == 0) return SetState::SettingUp;  // its creator is still setting it up
    const int count = semctl(*id, kOpenCount, GETVAL);
    if (count < 0) return Vanished(errno) ? SetState::Gone : SetState::Unknown;
    return count == 0 ? SetState::Abandoned : SetState::InUse;  // Abandoned: every holder is gone
}

OpenResult SemOpen(key_t key, int* id)
{
    *id = -1;
    if (key == 0) return OpenResult::Failed;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt) QvOsSleep(100);
        int sid = -1;
        switch (Inspect(key, &sid)) {
        case SetState::Gone: return OpenResult::NotFound;
        case SetState::Foreign: return OpenResult::Foreign;
        case SetState::Unknown: return OpenResult::Failed;
        case SetState::SettingUp: continue;
        case SetState::Abandoned: *id = sid; return OpenResult::Abandoned;
        case SetState::InUse: break;
        }
        struct sembuf up = {kOpenCount, 1, SEM_UNDO};
        if (semop(sid, &up, 1) == 0) {
            *id = sid;
            return OpenResult::Ok;
        }
        if (!Vanished(errno)) return OpenResult::Failed;
        // Removed since it was looked at: looked at again.
    }
    return OpenResult::Failed;
}

// ---- the key record -------------------------------------------------------------
// The key of a named set is drawn at random when the set is made and kept in
// a 0600 file of the private directory ("sem.<name>"), which every process of
// the user reads to find the set.  The system's table shows every key to
// every user, so a key once seen could be taken by another user after our
// set is gone; a set found taken, foreign or abandoned under the recorded key
// is therefore made afresh under a new random key, and nothing another user
// creates stays in the way.
//
// The record lives exactly as long as its set: the close that removes the
// set removes the record too, so a directory holds one record per event in
// use (and none for the many short-lived session channels that have ended).
// The record's flock orders everything done to one name: makers and the
// closers that remove hold it exclusively, openers shared.  A set is joined
// (its open count raised) only under the lock, and the count a closer reads
// under it can only fall meanwhile, so a closer never removes a set that
// another process has just joined.  A record removed while someone waited
// for its lock is found out after the lock is taken (the path no longer
// names the file locked), and the waiter starts again from the path.
constexpr u32 kRecordLockMs = 5000;
constexpr int kRecordReopens = 100;
constexpr int kFreshKeyTries = 64;

class KeyRecord {
public:
    enum Mode {
        kRead,   // shared lock: to open the event
        kWrite,  // exclusive lock: to remove the set and the record
        kMake,   // exclusive lock, the record made when missing
    };
    ~KeyRecord()
    {
        if (fd_ >= 0) close(fd_);  // drops the flock
    }
    // Opens and locks the record at path: QV_ERR_NOT_FOUND when there is
    // none (kRead, kWrite), QV_ERR_TIMEOUT when the lock did not come within
    // waitMs, QV_ERR_IPC_CREATE for anything that is not a record of ours (a
    // link, a FIFO, another owner's or a world-readable file).
    QvErrorCode Open(const std::string& path, Mode mode, u32 waitMs = kRecordLockMs)
    {
        path_ = path;
        const int flags = (mode == kRead ? O_RDONLY : O_RDWR) | (mode == kMake ? O_CREAT : 0);
        for (int attempt = 0; attempt < kRecordReopens; ++attempt) {
            // Non-blocking: a FIFO planted under the name must not hang us.
            fd_ = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
            if (fd_ < 0) return errno == ENOENT ? QV_ERR_NOT_FOUND : QV_ERR_IPC_CREATE;
            struct stat st;
            if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077))
                return QV_ERR_IPC_CREATE;
            const int op = mode == kRead ? LOCK_SH : LOCK_EX;
            for (u32 waited = 0; flock(fd_, op | LOCK_NB) != 0; ++waited) {
                if (errno != EWOULDBLOCK && errno != EINTR) return QV_ERR_IPC_CREATE;
                if (waited >= waitMs) return QV_ERR_TIMEOUT;
                QvOsSleep(1);
            }
            struct stat now;
            if (lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
                return QV_OK;
            // Removed (or removed and made again) while we waited.
            close(fd_);
            fd_ = -1;
        }
        return QV_ERR_TIMEOUT;
    }
    // The recorded key; 0 when none (a new or damaged record).
    key_t Key() const
    {
        u32 key = 0;
        if (pread(fd_, &key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) return 0;
        return static_cast<key_t>(key & 0x7FFFFFFFu);
    }
    bool Write(key_t key) const
    {
        const u32 v = static_cast<u32>(key);
        return pwrite(fd_, &v, sizeof v, 0) == static_cast<ssize_t>(sizeof v) && ftruncate(fd_, sizeof v) == 0;
    }
    // Takes the record (opened kWrite or kMake) out of the directory; anyone
    // waiting for its lock then finds the path changed and starts again.
    void Remove() const { unlink(path_.c_str()); }

private:
    int fd_ = -1;
    std::string path_;
};

// A random key that is neither IPC_PRIVATE nor negative.
key_t RandomKey()
{
    u32 v = 0;
    while (v == 0) {
        if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) return 0;
        v &= 0x7FFFFFFFu;
    }
    return static_cast<key_t>(v);
}

// A new set of ours under a fresh random key, set up and counted once.  A
// system whose table of sets is full fails here at once.
QvErrorCode SemMakeFresh(key_t* key, int* id)
{
    for (int attempt = 0; attempt < kFreshKeyTries; ++attempt) {
        const key_t k = RandomKey();
        if (k == 0) return QV_ERR_RANDOM;
        const int sid = SemGet(k, 2, IPC_CREAT | IPC_EXCL | 0600);
        if (sid < 0) {
            if (errno == EEXIST) continue;  // taken by anyone: draw again
            return QV_ERR_IPC_CREATE;
        }
        union semun arg;
        arg.val = 0;
        // The ready call: it marks the set as set up (last-operation time)
        // and counts this handle.
        struct sembuf ready[2] = {{kState, 0, 0}, {kOpenCount, 1, SEM_UNDO}};
        if (semctl(sid, kState, SETVAL, arg) != 0 || semop(sid, ready, 2) != 0) {
            semctl(sid, 0, IPC_RMID);
            return QV_ERR_IPC_CREATE;
        }
        *key = k;
        *id = sid;
        return QV_OK;
    }
    return QV_ERR_IPC_CREATE;
}

// A named set is joined where its record says, as long as the set there is
// ours and in use; otherwise it is made afresh and the record rewritten.
QvErrorCode SemCreate(const std::string& record, int* id, key_t* keyOut, u8* created)
{
    *created = 0;
    if (record.empty()) {
        const int sid = SemGet(IPC_PRIVATE, 1, IPC_CREAT | 0600);
        if (sid < 0) return QV_ERR_IPC_CREATE;
        *id = sid;
        *created = 1;
        return QV_OK;
    }
    KeyRecord rec;
    if (rec.Open(record, KeyRecord::kMake) != QV_OK) return QV_ERR_IPC_CREATE;
    if (const key_t key = rec.Key()) {
        int found = -1;
        switch (SemOpen(key, &found)) {
        case OpenResult::Ok:
            *id = found;
            *keyOut = key;
            return QV_OK;
        case OpenResult::Abandoned:
            if (semctl(found, 0, IPC_RMID) != 0 && !Vanished(errno)) return QV_ERR_IPC_CREATE;
            break;
        case OpenResult::Failed: return QV_ERR_IPC_CREATE;
        case OpenResult::NotFound:
        case OpenResult::Foreign: break;  // gone, or taken by someone else meanwhile
        }
    }
    key_t key = 0;
    int sid = -1;
    if (SemMakeFresh(&key, &sid) != QV_OK || !rec.Write(key)) {
        if (sid >= 0) semctl(sid, 0, IPC_RMID);
        // What the record named (if anything) is gone: no record stays
        // behind a failure, not even an empty one.
        rec.Remove();
        return QV_ERR_IPC_CREATE;
    }
    *id = sid;
    *keyOut = key;
    *created = 1;
    return QV_OK;
}

// The path of a named event's record; empty for an unnamed event.
QvErrorCode RecordPath(const char* name, std::string* path)
{
    path->clear();
    if (!name || !*name) return QV_OK;
    char buf[4096];
    if (!FileName2Path(name, QV_IPC_FILE_EVENT, buf, sizeof buf)) return QV_ERR_IPC_CREATE;
    path->assign(buf);
    return QV_OK;
}

}  // namespace

QvErrorCode UnixSemTimedWait(int id, u16 num, bool undo, u32 ms)
{
    struct sembuf op = {num, -1, static_cast<short>(undo ? SEM_UNDO : 0)};
    auto fail = [](int err) { return Vanished(err) ? QV_ERR_IPC_MISSING : QV_ERR_SYSCALL; };
    if (ms == kForever) {
        while (semop(id, &op, 1) != 0) {
            if (errno != EINTR) return fail(errno);
        }
        return QV_OK;
    }
    if (ms == 0) {
        op.sem_flg |= IPC_NOWAIT;
        if (semop(id, &op, 1) == 0) return QV_OK;
        if (errno == EINTR) return QV_ERR_TIMEOUT;
        if (errno != EAGAIN) return fail(errno);
        QvOsSleep(1);
        return QV_ERR_TIMEOUT;
    }
    struct timespec now, end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += ms / 1000;
    end.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec += 1;
        end.tv_nsec -= 1000000000L;
    }
    struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    for (;;) {
        if (semtimedop(id, &op, 1, &left) == 0) return QV_OK;
        if (errno == EAGAIN) return QV_ERR_TIMEOUT;
        if (errno != EINTR) return fail(errno);
        // Interrupted: wait only for what is left of the time-out.
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long ns = (end.tv_sec - now.tv_sec) * 1000000000LL + (end.tv_nsec - now.tv_nsec);
        if (ns <= 0) return QV_ERR_TIMEOUT;
        left.tv_sec = static_cast<time_t>(ns / 1000000000LL);
        left.tv_nsec = static_cast<long>(ns % 1000000000LL);
    }
}

QvErrorCode UnixEventCreate(const char* name, u32* created, QvEventHandle* out)
{
    if (!created || !out) return QV_ERR_INVALID_PARAM;
    auto* h = new (std::nothrow) QvEventRec();
    if (!h) return QV_ERR_NO_MEMORY;
    h->tag = kEventTag;
    h->unnamed = !name || !*name;
    int id = -1;
    if (RecordPath(name, &h->record) != QV_OK || SemCreate(h->record, &id, &h->key, &h->created) != QV_OK) {
        delete h;
        return QV_ERR_IPC_CREATE;
    }
    h->id = id;
    *created = h->created;
    *out = h;
    return QV_OK;
}

QvErrorCode UnixEventOpen(const char* name, QvEventHandle* out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    if (!name || !*name) return QV_ERR_NOT_FOUND;
    auto* h = new (std::nothrow) QvEventRec();
    if (!h) return QV_ERR_NO_MEMORY;
    h->tag = kEventTag;
    {
        KeyRecord record;
        const key_t key = RecordPath(name, &h->record) == QV_OK &&
                                  record.Open(h->record, KeyRecord::kRead) == QV_OK
                              ? record.Key()
                              : 0;
        if (key == 0 || SemOpen(key, &h->id) != OpenResult::Ok) {
            delete h;
            return QV_ERR_IPC_CREATE;
        }
        h->key = key;
    }
    *out = h;
    return QV_OK;
}

QvErrorCode UnixEventSet(QvEventHandle h)
{
    const QvErrorCode rc = CheckHandle(h);
    if (rc != QV_OK) return rc;
    union semun arg;
    arg.val = 1;
    return semctl(h->id, kState, SETVAL, arg) == 0 ? QV_OK : QV_ERR_SYSCALL;
}

QvErrorCode UnixEventReset(QvEventHandle h)
{
    const QvErrorCode rc = CheckHandle(h);
    if (rc != QV_OK) return rc;
    union semun arg;
    arg.val = 0;
    return semctl(h->id, kState, SETVAL, arg) == 0 ? QV_OK : QV_ERR_SYSCALL;
}

QvErrorCode UnixEventWait(QvEventHandle h, u32 ms)
{
    const QvErrorCode rc = CheckHandle(h);
    if (rc != QV_OK) return rc;
    return UnixSemTimedWait(h->id, kState, false, ms);
}

// The last handle of all processes removes the set, and with it the record
// that names it.  Under the record's lock nobody joins meanwhile; without a
// record (removed, or naming another set by now) nobody can join at all.
// When the lock cannot be had, the handle only gives its count back: a set
// left with none is replaced by the next create of the name, or removed by
// the next start's sweep, never removed under a process joining it.
QvErrorCode UnixEventClose(QvEventHandle h)
{
    const QvErrorCode rc = CheckHandle(h);
    if (rc != QV_OK) return rc;
    if (h->unnamed) {
        semctl(h->id, 0, IPC_RMID);
    } else {
        KeyRecord record;
        const QvErrorCode opened = record.Open(h->record, KeyRecord::kWrite);
        const bool locked = opened == QV_OK;
        const bool mayRemove = locked || opened == QV_ERR_NOT_FOUND;
        const bool named = locked && record.Key() == h->key;
        bool gone = false;
        const int count = semctl(h->id, kOpenCount, GETVAL);
        if (count < 0) {
            if (!Vanished(errno)) return QV_ERR_GENERIC;
            gone = true;
        } else if (count < 2 && mayRemove) {
            gone = semctl(h->id, 0, IPC_RMID) == 0 || Vanished(errno);
        } else {
            struct sembuf down = {kOpenCount, -1, SEM_UNDO};
            if (semop(h->id, &down, 1) != 0) {
                if (!Vanished(errno)) return QV_ERR_SYSCALL;
                gone = true;
            } else if (mayRemove && semctl(h->id, kOpenCount, GETVAL) == 0) {
                // The other holders died meanwhile: this was the last one.
                gone = semctl(h->id, 0, IPC_RMID) == 0 || Vanished(errno);
            }
        }
        if (gone && named) record.Remove();
    }
    h->tag = 0;
    delete h;
    return QV_OK;
}

u32 UnixEventKey(const char* name)
{
    std::string path;
    if (!name || !*name || RecordPath(name, &path) != QV_OK) return 0;
    KeyRecord record;
    return record.Open(path, KeyRecord::kRead) == QV_OK ? static_cast<u32>(record.Key()) : 0;
}

u32 UnixEventKeyOf(QvEventHandle h)
{
    return CheckHandle(h) == QV_OK && !h->unnamed ? static_cast<u32>(h->key) : 0;
}

QvErrorCode UnixEventCanCreate()
{
    // A set of the size a named event takes, given back at once.
    const int sid = SemGet(IPC_PRIVATE, 2, IPC_CREAT | 0600);
    if (sid < 0) return QV_ERR_IPC_CREATE;
    semctl(sid, 0, IPC_RMID);
    return QV_OK;
}

void UnixEventSweepRecord(const char* path)
{
    if (!path || !*path) return;
    KeyRecord record;
    // A record in use by anyone (its lock held) is passed over.
    if (record.Open(path, KeyRecord::kWrite, 0) != QV_OK) return;
    const key_t key = record.Key();
    int id = -1;
    switch (key ? Inspect(key, &id) : SetState::Gone) {
    case SetState::InUse:
    case SetState::SettingUp:
    case SetState::Unknown: return;
    case SetState::Abandoned:
        if (semctl(id, 0, IPC_RMID) != 0 && !Vanished(errno)) return;
        break;
    case SetState::Gone:     // never finished by its maker, or removed by hand
    case SetState::Foreign:  // a create would replace it anyway
        break;
    }
    record.Remove();
}

void UnixEventSetTestSemGet(UnixSemGetProc proc) { gs_semGet.store(proc, std::memory_order_release); }

QvErrorCode QvEventCanCreate() { return UnixEventCanCreate(); }

QvErrorCode QvEventCreate(const char* name, QvEventHandle* out)
{
    u32 created = 0;
    return UnixEventCreate(name, &created, out);
}

QvErrorCode QvEventCreateEx(const char* name, u32* created, QvEventHandle* out)
{
    return UnixEventCreate(name, created, out);
}

QvErrorCode QvEventCreate2(u32 flag, const char* name, u32* created, QvEventHandle* out)
{
    if (flag) return QV_ERR_NOT_SUPPORTED;
    return UnixEventCreate(name, created, out);
}

QvErrorCode QvEventOpen(const char* name, QvEventHandle* out) { return UnixEventOpen(name, out); }

QvErrorCode QvEventOpen2(u32 flag, const char* name, QvEventHandle* out)
{
    if (flag) return QV_ERR_NOT_SUPPORTED;
    return UnixEventOpen(name, out);
}

QvErrorCode QvEventSet(QvEventHandle h) { return UnixEventSet(h); }
QvErrorCode QvEventReset(QvEventHandle h) { return UnixEventReset(h); }
QvErrorCode QvEventWait(QvEventHandle h, u32 ms) { return UnixEventWait(h, ms); }
QvErrorCode QvEventClose(QvEventHandle h) { return UnixEventClose(h); }
