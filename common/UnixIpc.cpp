#include "UnixIpc.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <openssl/evp.h>

#include "LinuxGlobalApi.h"
#include "QvCommon.h"
#include "QvEvent.h"
#include "QvMutex.h"
#include "QvSettings.h"

namespace {

// ---- the per-process registry ---------------------------------------------------

struct BlkFileDataTag {
    char path[4096];
    pthread_mutex_t* mtx;
    u32 refCount;
};

struct BlkSHFileDataTag {
    pthread_mutex_t* lock;  // recursive
    std::map<std::string, BlkFileInfoTag*> files;
    std::map<std::string, BlkFileDataTag*> txns;
    // Runtime copies of the process attached (atomic): it lives with the
    // registry, so a record file removed by hand loses no count.
    u32 attached = 0;
};

// The record through which every runtime copy of one process finds the
// registry.  It lives in a file of the private IPC directory named after the
// executable and the process id.  A file left by a crashed process with the
// same pid is recognised by its incarnation word (pid and start time) and is
// taken over instead of being followed.  The copies read and write it under
// a lock of the open file (each copy opens the file on its own), not through
// a shared mapping: a map, its first write and its unmap cost far more than
// the reads and writes, above all where page faults and unmaps are slow.
struct BlkSHDataTag {
    u32 tag;
    u32 state;
    u32 count;
    u32 lock;        // unused, 0 (the file's lock serialises the copies)
    u64 registry;
    i32 pid;
    u32 incarnation;
};
static_assert(sizeof(BlkSHDataTag) == 32, "shared registry record is 32 bytes");
static_assert(offsetof(BlkSHDataTag, state) == 4, "state at 4");
static_assert(offsetof(BlkSHDataTag, count) == 8, "count at 8");
static_assert(offsetof(BlkSHDataTag, lock) == 12, "lock at 12");
static_assert(offsetof(BlkSHDataTag, registry) == 16, "registry at 16");
static_assert(offsetof(BlkSHDataTag, pid) == 24, "pid at 24");
static_assert(offsetof(BlkSHDataTag, incarnation) == 28, "incarnation at 28");

constexpr u32 kSHDataTag = 0x53484400;
enum : u32 { kStateFresh = 0, kStateInUse = 1, kStateTornDown = 2 };

BlkSHFileDataTag* const kFinalised = reinterpret_cast<BlkSHFileDataTag*>(1);

BlkSHFileDataTag* gs_pblkSHFileData = nullptr;
// This copy's hold of the record: whether it is attached, and the file
// (opened again to detach: no descriptor stays open in the caller's process).
// The path is kept in place, never on the heap: the detach of a final called
// from an application's exit handler, or of the unload action after every
// handler, comes after the destructors run at exit.
constexpr size_t kRecordPathMax = 4096 + 16;  // a base name and ".<index>"
bool gs_bSHDataAttached = false;
dev_t gs_shDataDev = 0;
ino_t gs_shDataIno = 0;
char gs_shDataPath[kRecordPathMax] = "";
volatile u32 gs_u4ShareDataLock = 0;
std::mutex gs_mtx;
// Set in a child of fork: the registry it inherited has no record of the
// child's own to be found by (the record is the parent's); the next use
// makes one.
bool gs_bRecordToMake = false;

// Waits on locks held by a live process are bounded: a peer that stops in the
// middle of an open or close gives a time-out, never a hang.
constexpr u32 kSyncLockTries = 10000;  // ms
constexpr u32 kRecordLockTries = 5000;  // ms

u32 Hash131(u32 h, const char* s, size_t n)
{
    for (size_t i = 0; i < n; ++i) h = h * 131u + static_cast<unsigned char>(s[i]);
    return h;
}

const char* KeyPrefix(u32 kind)
{
    switch (kind) {
    case QV_IPC_KEY_S: return "s.";
    case QV_IPC_KEY_EVENT: return "e.";
    case QV_IPC_KEY_M: return "m.";
    default: return "";
    }
}

const char* FilePrefix(u32 kind)
{
    switch (kind) {
    case QV_IPC_FILE_MUTEX: return "mtx.";
    case QV_IPC_FILE_SHM: return "shm.";
    case QV_IPC_FILE_EVENT: return "sem.";
    default: return "";
    }
}

// A directory that only this user can have made and only this user can
// write in: a real directory (not a link) owned by the effective uid, mode
// 0700.  The login manager makes the runtime directory that way.
bool OwnPrivateDir(const std::string& path)
{
    struct stat st;
    return !path.empty() && path[0] == '/' && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == geteuid() && (st.st_mode & 0777) == 0700;
}

// A directory in which no other user can create a name: not a link, owned
// by us (or, when rootToo, by root), writable by no group and no one else.
bool ClosedDir(const std::string& path, bool rootToo)
{
    struct stat st;
    return !path.empty() && path[0] == '/' && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_uid == geteuid() || (rootToo && st.st_uid == 0)) && (st.st_mode & 0022) == 0;
}

// The user's home directory from the password database (not $HOME, which
// any caller can point anywhere).  Looked up once per effective uid: the
// directory is found again for every object, and a read of the password
// database each time is slow.
std::mutex gs_homeLock;  // made afresh in a child of fork
uid_t gs_homeUid = static_cast<uid_t>(-1);
char gs_home[4096];

std::string HomeDir()
{
    const uid_t uid = geteuid();
    std::lock_guard<std::mutex> g(gs_homeLock);
    if (uid != gs_homeUid) {
        struct passwd pw;
        struct passwd* found = nullptr;
        std::vector<char> buf(16384);
        const bool ok = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
                        strlen(found->pw_dir) < sizeof gs_home;
        if (!ok) return "";  // not kept: a passing failure is asked again
        memcpy(gs_home, found->pw_dir, strlen(found->pw_dir) + 1);
        gs_homeUid = uid;
    }
    return gs_home;
}

// Where the objects of this user live unless "ipc.dir" says otherwise.  The
// place must be one that no other user can create first (a name made there
// by someone else would lock this user out until root removed it), and the
// same for every process of the user, so that they share one slot table:
//   1. $XDG_RUNTIME_DIR, when it is our own 0700 directory;
//   2. /run/user/<uid>, the same directory for processes started without
//      the variable (cron, su), when the login manager made it;
//   3. for root, /run, which only root can write;
//   4. ~/.cache of the password database's home, when nobody else can write
//      in the home directory;
//   5. the shared /dev/shm as a last resort: a directory squatted there is
//      still refused, with a clear error.
}  // namespace

std::string UnixIpcDefaultDir()
{
    const char* leaf = "com.quorv.ipc/";
    const uid_t uid = geteuid();
    if (const char* xdg = secure_getenv("XDG_RUNTIME_DIR")) {
        std::string runtime = xdg;
        while (runtime.size() > 1 && runtime.back() == '/') runtime.pop_back();
        if (OwnPrivateDir(runtime)) return runtime + "/" + leaf;
    }
    const std::string perUser = "/run/user/" + std::to_string(uid);
    if (OwnPrivateDir(perUser)) return perUser + "/" + leaf;
    if (uid == 0 && ClosedDir("/run", true)) return "/run/com.quorv.ipc-0/";
    const std::string home = HomeDir();
    if (home.size() > 1 && ClosedDir(home, true)) {
        const std::string cache = home + "/.cache";
        if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) {
            // fall through to the last resort
        } else if (ClosedDir(cache, false)) {
            return cache + "/" + leaf;
        }
    }
    return "/dev/shm/com.quorv.ipc-" + std::to_string(uid) + "/";
}

namespace {

std::string ConfiguredDir()
{
    std::string dir = QvSettingString("ipc.dir", "");
    if (dir.empty()) dir = UnixIpcDefaultDir();
    if (dir.back() != '/') dir += '/';
    return dir;
}

// Identity of a process incarnation: the pid and the kernel's start time,
// so that a record left by an earlier process with the same pid differs.
// 0 when the process does not exist.
u32 IncarnationOf(pid_t pid)
{
    u64 start = 0;
    if (pid <= 0 || !QvOsProcStat(static_cast<u32>(pid), nullptr, &start)) return 0;
    u32 h = Hash131(0, reinterpret_cast<const char*>(&start), sizeof start);
    h = Hash131(h, reinterpret_cast<const char*>(&pid), sizeof pid);
    return h ? h : 1;
}

// This process's id and incarnation, found once: the record's name, its
// owner check and the sweep all need them.  A child of fork finds its
// own (see RegistryAfterForkChild).
pid_t gs_selfPid = 0;
u32 gs_selfIncarnation = 0;

pid_t SelfPid()
{
    pid_t pid = __atomic_load_n(&gs_selfPid, __ATOMIC_RELAXED);
    if (pid == 0) {
        pid = getpid();
        __atomic_store_n(&gs_selfPid, pid, __ATOMIC_RELAXED);
    }
    return pid;
}

u32 Incarnation()
{
    u32 self = __atomic_load_n(&gs_selfIncarnation, __ATOMIC_RELAXED);
    if (self == 0) {
        self = IncarnationOf(SelfPid());
        if (self == 0) self = 1;
        __atomic_store_n(&gs_selfIncarnation, self, __ATOMIC_RELAXED);
    }
    return self;
}

bool OwnedRegularFile(int fd, struct stat* st)
{
    return fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_uid == geteuid();
}

// Locks the record's file for this copy.  An open-file lock: the copies of
// one process each open the file, and a process's classic record locks would
// not keep them apart.  Held for one read and one write; a holder that
// never lets go gives a time-out, not a hang.
bool RecordLock(int fd)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    for (u32 tries = 0; tries < kRecordLockTries;) {
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EACCES) return false;
        ++tries;
        QvOsSleep(1);
    }
    return false;
}

void RecordUnlock(int fd)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd, F_OFD_SETLK, &fl) != 0 && errno == EINTR) {
    }
}

// A file shorter than a record (its creator has not written it yet, or died
// doing so) reads as zeros: a fresh record.
bool RecordRead(int fd, BlkSHDataTag* rec)
{
    memset(rec, 0, sizeof *rec);
    ssize_t n;
    do {
        n = pread(fd, rec, sizeof *rec, 0);
    } while (n < 0 && errno == EINTR);
    return n >= 0;
}

bool RecordWrite(int fd, const BlkSHDataTag& rec)
{
    ssize_t n;
    do {
        n = pwrite(fd, &rec, sizeof rec, 0);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof rec);
}

// The names the record of this process may take: "qv.<exe key>.<pid>", and
// past entries there that are not ours, the same with ".1" to ".7".
constexpr u32 kRecordNames = 8;

bool SHDataBaseName(char* buf, u32 size);

// An entry this process steps around: anything but a plain file of ours (a
// link, a FIFO, a directory, another owner's file: things only the user or
// root can put in the private directory).  It is never opened, followed or
// removed; the record takes the next name.
bool NotOursToUse(const struct stat& st) { return !S_ISREG(st.st_mode) || st.st_uid != geteuid(); }

// Whether the file at path holds the live record of this process.  A hint
// read without the lock: the attach reads it again under the lock.
bool HoldsRecordOf(const char* path, pid_t pid, u32 incarnation)
{
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    BlkSHDataTag rec;
    const bool ok = OwnedRegularFile(fd, &st) && RecordRead(fd, &rec) && rec.tag == kSHDataTag &&
                    rec.state == kStateInUse && rec.pid == pid && rec.incarnation == incarnation;
    close(fd);
    return ok;
}

enum class AttachResult { Attached, StepAround, Failed };

// Attaches this copy through the record at path: the registry of the record
// when it is this process's, else mine, which the record then names.
// publishOnly (a child of fork, whose copies are all counted already) only
// makes the record name the registry.
AttachResult SHDataAttachAt(const char* path, BlkSHFileDataTag* mine, bool publishOnly, BlkSHFileDataTag** out)
{
    const u32 self = Incarnation();
    const pid_t pid = SelfPid();
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat st;
        if (fd >= 0) {
            // Made by this call, so ours and plain: only its rights may have
            // been cut by the umask.
            if (fchmod(fd, 0600) != 0 || fstat(fd, &st) != 0) {
                close(fd);
                return AttachResult::Failed;
            }
        } else {
            if (errno != EEXIST) return AttachResult::Failed;
            fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) {
                if (errno == ENOENT) continue;  // removed meanwhile
                return AttachResult::StepAround;  // a link, a directory, another owner's file
            }
            if (!OwnedRegularFile(fd, &st)) {
                close(fd);
                return AttachResult::StepAround;
            }
            // Ours and plain: 0600 whatever the umask made of it.
            if ((st.st_mode & 0777) != 0600 && fchmod(fd, 0600) != 0) {
                close(fd);
                return AttachResult::Failed;
            }
        }
        BlkSHDataTag rec;
        if (!RecordLock(fd)) {
            close(fd);
            continue;
        }
        if (!RecordRead(fd, &rec)) {
            close(fd);
            return AttachResult::Failed;
        }
        if (rec.state == kStateTornDown) {  // its last copy is removing it
            RecordUnlock(fd);
            close(fd);
            continue;
        }
        const bool ours = rec.tag == kSHDataTag && rec.state == kStateInUse && rec.pid == pid &&
                          rec.incarnation == self && rec.registry != 0 && rec.count > 0;
        if (!ours) {
            memset(&rec, 0, sizeof rec);
            rec.tag = kSHDataTag;
            rec.state = kStateInUse;
            rec.registry = reinterpret_cast<u64>(mine);
            rec.pid = pid;
            rec.incarnation = self;
        }
        auto* reg = reinterpret_cast<BlkSHFileDataTag*>(rec.registry);
        // Counted under the record's lock: a last copy detaching meanwhile
        // has either torn the record down already or not begun.
        rec.count = publishOnly ? __atomic_load_n(&reg->attached, __ATOMIC_ACQUIRE)
                                : __atomic_add_fetch(&reg->attached, 1, __ATOMIC_ACQ_REL);
        const bool written = RecordWrite(fd, rec);
        RecordUnlock(fd);
        close(fd);
        if (!written) {
            if (!publishOnly) __atomic_sub_fetch(&reg->attached, 1, __ATOMIC_ACQ_REL);
            return AttachResult::Failed;
        }
        gs_bSHDataAttached = true;
        gs_shDataDev = st.st_dev;
        gs_shDataIno = st.st_ino;
        snprintf(gs_shDataPath, sizeof gs_shDataPath, "%s", path);
        *out = reg;
        return AttachResult::Attached;
    }
    return AttachResult::Failed;
}

// Attaches this copy to the registry of its process through the record.
// The record is where another copy of this process made it (past a stray
// entry it may have a later name, and the entry may have gone since), else
// at the first name that no stray entry holds.
BlkSHFileDataTag* SHDataInit(BlkSHFileDataTag* mine, bool publishOnly = false)
{
    std::lock_guard<std::mutex> guard(gs_mtx);
    const pid_t pid = SelfPid();
    const u32 self = Incarnation();
    char base[4096];
    if (!SHDataBaseName(base, sizeof base)) return nullptr;
    for (int round = 0; round < 2; ++round) {
        int target = -1;
        char path[kRecordPathMax];
        for (u32 index = 0; index < kRecordNames; ++index) {
            snprintf(path, sizeof path, index ? "%s.%u" : "%s", base, index);
            struct stat st;
            if (lstat(path, &st) != 0) {
                if (target < 0) target = static_cast<int>(index);
                continue;
            }
            if (NotOursToUse(st)) continue;
            if (HoldsRecordOf(path, pid, self)) {
                target = static_cast<int>(index);
                break;
            }
            if (target < 0) target = static_cast<int>(index);  // a file of ours left over: taken over
        }
        if (target < 0) return nullptr;
        snprintf(path, sizeof path, target ? "%s.%d" : "%s", base, target);
        BlkSHFileDataTag* reg = nullptr;
        switch (SHDataAttachAt(path, mine, publishOnly, &reg)) {
        case AttachResult::Attached: return reg;
        case AttachResult::Failed: return nullptr;
        case AttachResult::StepAround: break;  // an entry put there meanwhile: look again
        }
    }
    return nullptr;
}

// Counts this copy out of the registry; *last when it was the last copy,
// which also tears the record down and removes it.  A record removed by
// hand (or never made, in a child of fork that did not use the registry
// since) changes nothing of the count.
void SHDataDeinit(BlkSHFileDataTag* reg, bool* last)
{
    std::lock_guard<std::mutex> guard(gs_mtx);
    gs_bSHDataAttached = false;
    int fd = gs_shDataPath[0] == 0 ? -1 : open(gs_shDataPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_dev != gs_shDataDev || st.st_ino != gs_shDataIno)) {
        close(fd);  // another record made since: not this copy's to change
        fd = -1;
    }
    const bool locked = fd >= 0 && RecordLock(fd);
    u32 left = __atomic_load_n(&reg->attached, __ATOMIC_ACQUIRE);
    while (left > 0 && !__atomic_compare_exchange_n(&reg->attached, &left, left - 1, false, __ATOMIC_ACQ_REL,
                                                    __ATOMIC_ACQUIRE)) {
    }
    if (left > 0) left -= 1;
    *last = left == 0;
    BlkSHDataTag rec;
    if (locked && RecordRead(fd, &rec) && rec.tag == kSHDataTag && rec.pid == SelfPid() &&
        rec.incarnation == Incarnation()) {
        rec.count = left;
        if (left == 0) {
            // Torn down before it goes: a copy that opened it meanwhile sees
            // that and makes a new one.
            rec.state = kStateTornDown;
            rec.registry = 0;
        }
        RecordWrite(fd, rec);
        if (left == 0) unlink(gs_shDataPath);
    }
    if (locked) RecordUnlock(fd);
    if (fd >= 0) close(fd);
}

// The pid in a registry record's name ("qv.<exe key>.<pid>", perhaps with
// ".<n>" after it); 0 when the name is not one.
int RecordNamePid(const char* name)
{
    unsigned hash = 0;
    int pid = 0, used = 0;
    if (sscanf(name, "qv.%8x.%d%n", &hash, &pid, &used) != 2 || pid <= 0) return 0;
    const char* rest = name + used;
    if (*rest == '\0') return pid;
    if (*rest++ != '.' || *rest == '\0') return 0;
    for (; *rest; ++rest)
        if (!isdigit(static_cast<unsigned char>(*rest))) return 0;
    return pid;
}

// Removes what processes that ended without closing left behind (killed,
// crashed, or never calling the final function), which nothing else would
// ever remove:
// - the registry records: one is left per such process.  A record is stale
//   when the pid of its name no longer runs, or runs as another incarnation
//   than the one the record holds.  A record still being written by a live
//   process (no tag yet) is left alone;
// - the key records of named events whose sets every holder left, and those
//   sets (UnixEventSweepRecord).
// Only plain files of ours are looked at: an entry that is not (a link, a
// FIFO, a directory, another owner's file) is left as it is.
void SweepStaleRecords()
{
    // The directory of this process's record, just checked to make it.
    const std::string path = gs_shDataPath;
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    if (dir.empty()) return;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    const pid_t self = SelfPid();
    while (const struct dirent* e = readdir(d)) {
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
        if (strncmp(e->d_name, "sem.", 4) == 0) {
            UnixEventSweepRecord((dir + e->d_name).c_str());
            continue;
        }
        const int pid = RecordNamePid(e->d_name);
        if (pid == 0 || pid == self) continue;
        const std::string path = dir + e->d_name;
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st;
        BlkSHDataTag rec;
        memset(&rec, 0, sizeof rec);
        const bool ours = OwnedRegularFile(fd, &st);
        const bool readable = ours && pread(fd, &rec, sizeof rec, 0) == static_cast<ssize_t>(sizeof rec);
        close(fd);
        if (!ours) continue;
        const u32 now = IncarnationOf(pid);
        bool stale = now == 0;  // nobody runs under that pid
        if (!stale && readable && rec.tag == kSHDataTag && rec.pid == pid && rec.incarnation != 0)
            stale = rec.incarnation != now;
        if (stale) unlink(path.c_str());
    }
    closedir(d);
}

void DestroyRegistry(BlkSHFileDataTag* reg)
{
    if (!reg) return;
    UnixNamelessMtxDeinit(&reg->lock);
    delete reg;
}

// Attaches this runtime copy to the registry of its process.
BlkSHFileDataTag* SHFileDataInit(bool allowRebuild)
{
    QvAtomicGetLock(&gs_u4ShareDataLock);
    BlkSHFileDataTag* result = nullptr;
    if (gs_pblkSHFileData && gs_pblkSHFileData != kFinalised) {
        result = gs_pblkSHFileData;
        if (gs_bRecordToMake) {
            // Its other runtime copies find the registry through a record
            // under this pid, made on first use.
            gs_bRecordToMake = false;
            SHDataInit(result, true);
        }
    } else if (gs_pblkSHFileData != kFinalised || allowRebuild) {
        auto* mine = new (std::nothrow) BlkSHFileDataTag;
        if (mine && (mine->lock = UnixNamelessMtxInit()) != nullptr) {
            result = SHDataInit(mine);
            const bool first = result == mine;
            if (!first) DestroyRegistry(mine);
            // The first runtime copy of the process tidies up after dead ones.
            if (first) SweepStaleRecords();
            if (result) gs_pblkSHFileData = result;
        } else {
            delete mine;
        }
    }
    QvAtomicReleaseLock(&gs_u4ShareDataLock);
    return result;
}

// ---- fork --------------------------------------------------------------------------
// A child of fork inherits the registry as the parent had it: descriptors it
// shares with the parent, byte-2 ownership recorded for the parent's threads
// (the child holds none of the parent's fcntl locks, and a thread of the
// child may even get the pthread_self of a parent thread that held one),
// process-local mutexes copied in whatever state, and the parent's registry
// record.  The child makes it its own without touching the parent's files
// or locks:
// - every process-local mutex starts afresh and no lock counts as held (no
//   lock is taken across fork: a prepare step waiting for the registry could
//   deadlock against a thread that holds the provider's lock);
// - every file kept open is marked in use by this process too (the shared
//   byte-1 lock), so that nobody zeroes a block the child still maps once
//   the parent has ended;
// - the parent's record is let go; one under the child's pid is made at the
//   next use.
// Descriptors stay open: handles that other layers inherited still name them.
void RegistryAfterForkChild()
{
    new (&gs_mtx) std::mutex();
    new (&gs_homeLock) std::mutex();
    gs_selfPid = 0;
    gs_selfIncarnation = 0;
    BlkSHFileDataTag* reg = gs_pblkSHFileData;
    if (reg && reg != kFinalised) {
        UnixNamelessMtxInitEx(reg->lock);
        for (auto& kv : reg->files) {
            BlkFileInfoTag* info = kv.second;
            if (info->mtx) UnixNamelessMtxInitEx(info->mtx);
            info->ownerTid = 0;
            info->ownerDepth = 0;
            if (info->fd >= 0) FileRecordLockGet(info->fd, F_RDLCK, 1, 1);
        }
        for (auto& kv : reg->txns)
            if (kv.second->mtx) UnixNamelessMtxInitEx(kv.second->mtx);
        // Every copy of the child is counted in the registry it inherited.
        if (gs_bSHDataAttached) gs_bRecordToMake = true;
    }
    gs_shDataPath[0] = 0;
    gs_u4ShareDataLock = 0;
}

struct RegistryForkHandlers {
    RegistryForkHandlers() { pthread_atfork(nullptr, nullptr, RegistryAfterForkChild); }
} gs_registryForkHandlers;

class RegistryGuard {
public:
    explicit RegistryGuard(BlkSHFileDataTag* reg) : reg_(reg) { pthread_mutex_lock(reg_->lock); }
    ~RegistryGuard() { pthread_mutex_unlock(reg_->lock); }
    RegistryGuard(const RegistryGuard&) = delete;
    RegistryGuard& operator=(const RegistryGuard&) = delete;

private:
    BlkSHFileDataTag* reg_;
};

// ---- transactions: one open or close of a path at a time in the process ----------

QvErrorCode FileDataRelease(BlkFileDataTag* entry)
{
    BlkSHFileDataTag* reg = SHFileDataInit(false);
    if (!entry || !reg) return QV_ERR_INVALID_PARAM;
    RegistryGuard g(reg);
    if (--entry->refCount == 0) {
        reg->txns.erase(entry->path);
        UnixNamelessMtxDeinit(&entry->mtx);
        delete entry;
    }
    return QV_OK;
}

QvErrorCode FileTransactionBegin(const char* path, BlkFileDataTag** out)
{
    BlkSHFileDataTag* reg = SHFileDataInit(false);
    if (!reg || !path || !*path || strlen(path) >= sizeof(BlkFileDataTag::path)) return QV_ERR_NO_MEMORY;
    BlkFileDataTag* entry = nullptr;
    {
        RegistryGuard g(reg);
        auto it = reg->txns.find(path);
        if (it != reg->txns.end()) {
            entry = it->second;
            entry->refCount += 1;
        } else {
            entry = new (std::nothrow) BlkFileDataTag;
            if (!entry) return QV_ERR_NO_MEMORY;
            snprintf(entry->path, sizeof entry->path, "%s", path);
            entry->mtx = UnixNamelessMtxInit();
            entry->refCount = 1;
            if (!entry->mtx) {
                delete entry;
                return QV_ERR_NO_MEMORY;
            }
            reg->txns.emplace(path, entry);
        }
    }
    const QvErrorCode rc = UnixNamelessMtxLock(entry->mtx, 0xFFFFFFFF);
    if (rc != QV_OK) {
        FileDataRelease(entry);
        return rc;
    }
    *out = entry;
    return QV_OK;
}

void FileTransactionEnd(BlkFileDataTag* entry)
{
    if (!entry) return;
    UnixNamelessMtxUnlock(entry->mtx);
    FileDataRelease(entry);
}

void DestroyFileInfo(BlkFileInfoTag** info)
{
    if (!info || !*info) return;
    UnixNamelessMtxDeinit(&(*info)->mtx);
    QvMemSafeClear(*info, sizeof(BlkFileInfoTag));
    delete *info;
    *info = nullptr;
}

// ---- blocks behind a mapping -------------------------------------------------------

// How a lock file is used: its bytes kept when every holder has left it,
// zeroed then, or also mapped (zeroed, and every byte backed by blocks).
enum class FileUse { Kept, Zeroed, Mapped };

// Every fallocate of a mapped file goes through here, so that a test can
// play a file system that cannot allocate.
std::atomic<UnixFallocateProc> gs_fallocate{nullptr};

int Fallocate(int fd, off_t from, off_t len)
{
    const UnixFallocateProc proc = gs_fallocate.load(std::memory_order_acquire);
    return proc ? proc(fd, 0, from, len) : fallocate(fd, 0, from, len);
}

bool WriteZeros(int fd, off_t from, off_t to)
{
    static const char kZeros[65536] = {};
    while (from < to) {
        const size_t n = static_cast<size_t>(std::min<off_t>(to - from, sizeof kZeros));
        const ssize_t done = pwrite(fd, kZeros, n, from);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        from += done;
    }
    return true;
}

// Gives bytes [from, to) of a file that is to be mapped real blocks.  The
// file is sized sparse, and a store through a mapping into a hole that the
// file system has no room for kills the process with SIGBUS: a full file
// system must cost the open an error instead.  A file system that cannot
// allocate ahead gets zeros written, but only where unmapped says that no
// process maps the range (a write elsewhere could undo a peer's store
// through its mapping); elsewhere the file's maker wrote them.  The
// fallocate call itself, not posix_fallocate: where it is unsupported,
// glibc's stand-in writes into the range whether or not it is mapped.
bool BackWithBlocks(int fd, off_t from, off_t to, bool unmapped)
{
    if (to <= from) return true;
    int rc;
    while ((rc = Fallocate(fd, from, to - from)) != 0 && errno == EINTR) {
    }
    if (rc == 0) return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
    return !unmapped || WriteZeros(fd, from, to);
}

// Opens an existing lock file under the sync lock.  want > 0 extends a
// smaller file to that size while the sync lock is held, so two processes
// growing it at once never shrink it under a third one's mapping.  A file
// to be mapped gets blocks for every byte first (BackWithBlocks).
int OpenExisting(const char* path, bool failIfUnused, FileUse use, u32 want, u32* size, u32* firstUser,
                 QvErrorCode* rc)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt) QvOsSleep(10);
        const int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            *rc = (errno == ENOENT) ? QV_ERR_IPC_MISSING : QV_ERR_IPC_CREATE;
            return -1;
        }
        struct stat fst;
        if (!OwnedRegularFile(fd, &fst)) {
            close(fd);
            *rc = QV_ERR_IPC_CREATE;
            return -1;
        }
        if ((fst.st_mode & 0777) != 0600) fchmod(fd, 0600);
        const QvErrorCode locked = SetSyncLock(fd);
        if (locked != QV_OK) {
            close(fd);
            *rc = locked;
            return -1;
        }
        struct stat pst;
        if (lstat(path, &pst) != 0 || pst.st_dev != fst.st_dev || pst.st_ino != fst.st_ino) {
            close(fd);  // removed and made again meanwhile
            continue;
        }
        u32 first = 0;
        const int users = CheckShareLock(fd);
        if (users < 0) {
            close(fd);
            continue;
        }
        if (users == 0) {
            if (pst.st_size <= 0) {  // its creator has not sized it yet
                close(fd);
                continue;
            }
            if (failIfUnused) {
                close(fd);
                *rc = QV_ERR_IPC_MISSING;
                return -1;
            }
            if (use != FileUse::Kept && (ftruncate(fd, 0) != 0 || ftruncate(fd, pst.st_size) != 0)) {
                close(fd);
                *rc = QV_ERR_IPC_CREATE;
                return -1;
            }
            first = 1;
        }
        off_t have = pst.st_size;
        if (want > 0 && have < static_cast<off_t>(want)) {
            if (ftruncate(fd, want) != 0) {
                close(fd);
                *rc = QV_ERR_IPC_CREATE;
                return -1;
            }
            have = want;
        }
        // Nobody maps a file that every holder left, nor any byte past the
        // size it had.
        const off_t mappedTo = first ? 0 : pst.st_size;
        if (have > static_cast<off_t>(0xFFFFFFFFu) ||
            (use == FileUse::Mapped &&
             (!BackWithBlocks(fd, 0, mappedTo, false) || !BackWithBlocks(fd, mappedTo, have, true)))) {
            if (have != pst.st_size) ftruncate(fd, pst.st_size);  // not grown: its holders see it as it was
            close(fd);
            *rc = QV_ERR_IPC_CREATE;
            return -1;
        }
        if (SetShareLock(fd) != QV_OK) {
            close(fd);
            *rc = QV_ERR_IPC_CREATE;
            return -1;
        }
        ReleaseSyncLock(fd);
        *size = static_cast<u32>(have);
        *firstUser = first;
        return fd;
    }
    *rc = QV_ERR_WRONG_STATE;  // kept being replaced, or never got sized
    return -1;
}

// Creates the lock file, or joins / takes over an existing one.
int CreateOrJoin(const char* path, u32 size, FileUse use, u32* created, QvErrorCode* rc)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (fchmod(fd, 0600) == 0 && SetSyncLock(fd) == QV_OK && SetShareLock(fd) == QV_OK &&
                ftruncate(fd, size) == 0 && (use != FileUse::Mapped || BackWithBlocks(fd, 0, size, true))) {
                ReleaseSyncLock(fd);
                *created = 1;
                return fd;
            }
            unlink(path);
            close(fd);
            *rc = QV_ERR_IPC_CREATE;
            return -1;
        }
        if (errno != EEXIST) {
            *rc = QV_ERR_IPC_CREATE;
            return -1;
        }
        u32 have = 0, first = 0;
        QvErrorCode why = QV_OK;
        const int joined = OpenExisting(path, false, use, size, &have, &first, &why);
        if (joined >= 0) {
            *created = first;
            return joined;
        }
        // A file that vanished or is still being made is tried again; a
        // link, a file of another owner or a lock that never came is final.
        if (why != QV_ERR_IPC_MISSING && why != QV_ERR_WRONG_STATE) {
            *rc = why;
            return -1;
        }
        QvOsSleep(10);
    }
    *rc = QV_ERR_IPC_CREATE;
    return -1;
}

}  // namespace

// ---- names -----------------------------------------------------------------------

u32 UnixName2Key(u32 kind, const char* name)
{
    if (!name || !*name) return 0;
    const char* prefix = KeyPrefix(kind);
    u32 h = Hash131(0, prefix, strlen(prefix));
    h = Hash131(h, name, strlen(name));
    return h & 0x7FFFFFFFu;
}

QvErrorCode UnixIpcDir(std::string* out)
{
    std::string dir = ConfiguredDir();
    std::string bare = dir;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    // Every object's name comes here: the usual case, the directory already
    // there as it must be, takes one look.  Anything else (missing, a link,
    // not ours, other rights) goes the long way below.
    if (OwnPrivateDir(bare)) {
        if (out) *out = dir;
        return QV_OK;
    }
    if (mkdir(bare.c_str(), 0700) != 0 && errno != EEXIST) return QV_ERR_IPC_CREATE;
    // Checked on a descriptor of the directory itself: a link or someone
    // else's directory is never used.
    const int fd = open(bare.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return QV_ERR_IPC_CREATE;
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                    ((st.st_mode & 0777) == 0700 || fchmod(fd, 0700) == 0);
    close(fd);
    if (!ok) return QV_ERR_IPC_CREATE;
    if (out) *out = dir;
    return QV_OK;
}

QvErrorCode FileName2PathEx(const char* name, u32 kind, char* buf, u32 size)
{
    std::string dir;
    const QvErrorCode rc = UnixIpcDir(&dir);
    if (rc != QV_OK) return rc;
    if (!name || !*name || !buf) return QV_ERR_INVALID_PARAM;
    const char* prefix = FilePrefix(kind);
    const size_t need = dir.size() + strlen(prefix) + strlen(name) + 1;
    if (need > size) return QV_ERR_INVALID_PARAM;
    char* p = buf;
    memcpy(p, dir.data(), dir.size());
    p += dir.size();
    memcpy(p, prefix, strlen(prefix));
    p += strlen(prefix);
    for (const char* s = name; *s; ++s) *p++ = (*s == ' ' || *s == '/' || *s == '\\') ? '_' : *s;
    *p = '\0';
    return QV_OK;
}

char* FileName2Path(const char* name, u32 kind, char* buf, u32 size)
{
    return FileName2PathEx(name, kind, buf, size) == QV_OK ? buf : nullptr;
}

u32 GetExecutableFilePath(char* buf, u32 size)
{
    if (!buf || size == 0) return 0;
    const ssize_t n = readlink("/proc/self/exe", buf, size - 1);
    buf[(n > 0) ? n : 0] = '\0';
    return 0;
}

char* GetSHDataName(char* buf, u32 size) { return SHDataBaseName(buf, size) ? buf : nullptr; }

namespace {

bool SHDataBaseName(char* buf, u32 size)
{
    std::string dir;
    if (!buf || UnixIpcDir(&dir) != QV_OK) return false;
    // The executable of a process does not change (an exec starts every
    // runtime afresh): its key is found once.
    static u32 exeKey = 0;
    static bool exeKnown = false;
    if (!__atomic_load_n(&exeKnown, __ATOMIC_ACQUIRE)) {
        char exe[4096];
        GetExecutableFilePath(exe, sizeof exe);
        __atomic_store_n(&exeKey, UnixName2Key(0, exe), __ATOMIC_RELAXED);
        __atomic_store_n(&exeKnown, true, __ATOMIC_RELEASE);
    }
    const int n = snprintf(buf, size, "%sqv.%08x.%d", dir.c_str(), __atomic_load_n(&exeKey, __ATOMIC_RELAXED),
                           static_cast<int>(SelfPid()));
    return n > 0 && static_cast<u32>(n) < size;
}

}  // namespace

QvErrorCode UnixIpcInit() { return SHFileDataInit(true) ? QV_OK : QV_ERR_NOT_INITIALIZED; }

QvErrorCode UnixIpcDeinit()
{
    if (!QvAtomicGetLock(&gs_u4ShareDataLock)) return QV_ERR_LOCK;
    if (gs_bSHDataAttached) {
        bool last = false;
        if (gs_pblkSHFileData && gs_pblkSHFileData != kFinalised) SHDataDeinit(gs_pblkSHFileData, &last);
        gs_bSHDataAttached = false;
        gs_bRecordToMake = false;
        if (last && gs_pblkSHFileData != kFinalised) {
            // Lock files still open keep their own records; only the maps go.
            DestroyRegistry(gs_pblkSHFileData);
            gs_pblkSHFileData = kFinalised;
        } else if (!last && gs_pblkSHFileData != kFinalised) {
            // The registry now belongs to the copies still attached, and the
            // last of them destroys it: this copy must not keep a pointer
            // that would dangle then.  A later use attaches it again.
            gs_pblkSHFileData = nullptr;
        }
    }
    QvAtomicReleaseLock(&gs_u4ShareDataLock);
    return QV_OK;
}

// ---- record locks ---------------------------------------------------------------

QvErrorCode FileRecordLockGet(int fd, short lockType, u32 offset, u32 tries)
{
    if (lockType != F_RDLCK && lockType != F_WRLCK) return QV_ERR_INVALID_PARAM;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = lockType;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    if (tries == 0xFFFFFFFFu) {
        for (;;) {
            if (fcntl(fd, F_SETLKW, &fl) == 0) return QV_OK;
            if (errno == EINTR) continue;
            // The kernel's deadlock check also fires for threads of one
            // process waiting on different files: back off and try again.
            if (errno == EDEADLK) {
                QvOsSleep(1);
                continue;
            }
            return QV_ERR_LOCK;
        }
    }
    if (tries == 0) tries = 1;
    for (u32 done = 0; done < tries;) {
        if (fcntl(fd, F_SETLK, &fl) == 0) return QV_OK;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EACCES && errno != EDEADLK) return QV_ERR_LOCK;
        ++done;
        QvOsSleep(1);
    }
    return QV_ERR_TIMEOUT;
}

QvErrorCode FileRecordUnlock(int fd, u32 offset)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    while (fcntl(fd, F_SETLK, &fl) != 0) {
        if (errno != EINTR) return QV_ERR_RELEASE;
    }
    return QV_OK;
}

QvErrorCode SetSyncLock(int fd) { return FileRecordLockGet(fd, F_WRLCK, 0, kSyncLockTries); }
QvErrorCode ReleaseSyncLock(int fd) { return FileRecordUnlock(fd, 0); }
QvErrorCode SetShareLock(int fd) { return FileRecordLockGet(fd, F_RDLCK, 1, kSyncLockTries); }

int CheckShareLock(int fd)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 1;
    fl.l_len = 1;
    if (fcntl(fd, F_GETLK, &fl) != 0) return -1;
    return fl.l_type == F_UNLCK ? 0 : 1;
}

// ---- lock files -----------------------------------------------------------------------

namespace {

BlkFileInfoTag* OpenLockFile(const char* path, u32 size, FileUse use, u32* created, QvErrorCode* rcOut)
{
    QvErrorCode dummy;
    QvErrorCode* rc = rcOut ? rcOut : &dummy;
    *rc = QV_OK;
    if (!created || !path || !*path || strlen(path) >= sizeof(BlkFileInfoTag::path)) {
        *rc = QV_ERR_INVALID_PARAM;
        return nullptr;
    }
    BlkFileDataTag* txn = nullptr;
    if ((*rc = FileTransactionBegin(path, &txn)) != QV_OK) return nullptr;
    BlkSHFileDataTag* reg = SHFileDataInit(false);
    BlkFileInfoTag* info = nullptr;
    if (!reg) {
        *rc = QV_ERR_NO_MEMORY;
        FileTransactionEnd(txn);
        return nullptr;
    }
    {
        RegistryGuard g(reg);
        auto it = reg->files.find(path);
        if (it != reg->files.end()) {
            info = it->second;
            // The block is mapped only as far as the first open recorded:
            // a larger request would let its caller write past the end.
            if (size > info->size) {
                *rc = QV_ERR_INVALID_LENGTH;
                info = nullptr;
            } else {
                info->refCount += 1;
                *created = 0;
            }
            FileTransactionEnd(txn);
            return info;
        }
    }
    int fd;
    u32 recorded = size;
    u32 made = 0;
    if (size > 0) {
        fd = CreateOrJoin(path, size, use, &made, rc);
    } else {
        fd = OpenExisting(path, true, use, 0, &recorded, &made, rc);
    }
    if (fd < 0) {
        if (*rc == QV_ERR_WRONG_STATE) *rc = size ? QV_ERR_IPC_CREATE : QV_ERR_IPC_MISSING;
        FileTransactionEnd(txn);
        return nullptr;
    }
    info = new (std::nothrow) BlkFileInfoTag;
    if (info) {
        memset(info, 0, sizeof *info);
        info->mtx = UnixNamelessMtxInit();
        if (!info->mtx) {
            delete info;
            info = nullptr;
        }
    }
    if (!info) {
        if (made) unlink(path);
        close(fd);
        *rc = QV_ERR_NO_MEMORY;
        FileTransactionEnd(txn);
        return nullptr;
    }
    snprintf(info->path, sizeof info->path, "%s", path);
    info->size = recorded;
    info->fd = fd;
    info->refCount = 1;
    {
        RegistryGuard g(reg);
        reg->files[path] = info;
    }
    *created = made;
    FileTransactionEnd(txn);
    return info;
}

}  // namespace

BlkFileInfoTag* FileOpen(const char* path, u32 size, bool zeroIfUnused, u32* created, QvErrorCode* rc)
{
    return OpenLockFile(path, size, zeroIfUnused ? FileUse::Zeroed : FileUse::Kept, created, rc);
}

BlkFileInfoTag* FileOpenMapped(const char* path, u32 size, u32* created, QvErrorCode* rc)
{
    return OpenLockFile(path, size, FileUse::Mapped, created, rc);
}

void UnixIpcSetTestFallocate(UnixFallocateProc proc) { gs_fallocate.store(proc, std::memory_order_release); }

QvErrorCode FileClose(BlkFileInfoTag* info)
{
    if (!info) return QV_ERR_INVALID_PARAM;
    BlkFileDataTag* txn = nullptr;
    QvErrorCode rc = FileTransactionBegin(info->path, &txn);
    if (rc != QV_OK) return rc;
    if (info->refCount < 2) {
        if ((rc = SetSyncLock(info->fd)) != QV_OK) {
            FileTransactionEnd(txn);
            return rc;
        }
        if (CheckShareLock(info->fd) == 0) unlink(info->path);
        close(info->fd);  // drops every lock of this process on the file
        info->fd = -1;
    }
    BlkSHFileDataTag* reg = SHFileDataInit(false);
    bool destroy = false;
    if (reg) pthread_mutex_lock(reg->lock);
    if (--info->refCount == 0) {
        if (reg) {
            auto it = reg->files.find(info->path);
            if (it != reg->files.end() && it->second == info) reg->files.erase(it);
        }
        destroy = true;
    }
    if (reg) pthread_mutex_unlock(reg->lock);
    FileTransactionEnd(txn);
    if (destroy) DestroyFileInfo(&info);
    return QV_OK;
}
