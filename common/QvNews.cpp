#include "QvNews.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QvErrors.h"
#include "QvSettings.h"
#include "QvString.h"

namespace {

const char kSystemDir[] = "/dev/shm";
const char kPrefix[] = "com.quorv.news.";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;
// What a news file holds: this line, then one byte for each PIN change
// (counted modulo kPinWrap), so that its size tells PIN changes apart
// from the other writes, which move only its times.
const char kHeader[] = "com.quorv.news 1\n";
constexpr off_t kHeaderLen = sizeof kHeader - 1;
constexpr off_t kPinWrap = off_t(1) << 20;
// Names of a token's files the kernel told of, kept until the token is
// looked at; past this many the directory is read again instead.
constexpr size_t kDirtyMax = 1024;
// How long a reader without a kernel queue waits before it tries to get
// one again (another program of the user may have given theirs back).
constexpr time_t kQueueRetrySec = 10;

// "com.quorv.news.<key>.": every file of the token's news, of any user.
std::string TokenPrefix(const std::string& key) { return kPrefix + key + "."; }

// A key as QvNewsKey writes it: upper-case hex digits, nothing that could
// lead a name out of the directory.
bool KeyValid(const char* key)
{
    if (!key || !*key) return false;
    size_t n = 0;
    for (; key[n]; ++n)
        if (n == 64 || !((key[n] >= '0' && key[n] <= '9') || (key[n] >= 'A' && key[n] <= 'F'))) return false;
    return true;
}

// Whether a directory is one that no user can take from another: root's
// and sticky.
bool Trusted(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX); }

// The directory opened for reading its entries when it is to be trusted,
// and what stat shows of it as it was opened (in *st, unless null).
// Opened and closed as a directory stream all along: a process may run
// under a preload (umockdev's, in tests) that keeps track of the files it
// opens and would not see a close made inside closedir.
DIR* OpenTrusted(const char* dir, struct stat* st = nullptr)
{
    struct stat own;
    if (!st) st = &own;
    DIR* d = opendir(dir);
    if (d && (fstat(dirfd(d), st) != 0 || !Trusted(*st))) {
        closedir(d);
        errno = EPERM;
        return nullptr;
    }
    return d;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
bool Before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void Put(std::vector<u8>* out, const void* data, size_t n)
{
    const u8* p = static_cast<const u8*>(data);
    out->insert(out->end(), p, p + n);
}

// ---- the writer -------------------------------------------------------------------------

// Whether fd is a news file this user made: a plain file of ours with the
// owner's mode, one link, and the header.  A file another user linked or
// moved to our name (one of ours from elsewhere) is none: it is never
// written.
bool IsOurs(int fd, struct stat* st)
{
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_uid != geteuid() || st->st_nlink != 1 ||
        (st->st_mode & 07777) != 0600 || st->st_size < kHeaderLen)
        return false;
    char head[kHeaderLen];
    return pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
           memcmp(head, kHeader, sizeof head) == 0;
}

// The entry named, opened when it is a news file of ours, else -1 with
// nothing of it changed.
int OpenOurs(int dirFd, const char* name, struct stat* st)
{
    const int fd = openat(dirFd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!IsOurs(fd, st)) {
        close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

// A new news file where nothing is, its header written before it is taken
// for one.  A file that cannot be made whole goes again.
int MakeOurs(int dirFd, const char* name, struct stat* st)
{
    const int fd = openat(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // The umask may have taken bits: the mode is exactly the owner's.
    errno = EIO;
    if (fchmod(fd, 0600) != 0 || pwrite(fd, kHeader, kHeaderLen, 0) != kHeaderLen || !IsOurs(fd, st)) {
        const int why = errno;
        // Ours alone to remove: nobody else can take a name in a sticky
        // directory from its owner.
        unlinkat(dirFd, name, 0);
        close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

// Our news file for the token: "<prefix><uid>", or where something not
// ours stands there, one of ours under "<prefix><uid>.<random>" (found
// again, or made).  -1 with errno where none can be had.
int OpenNewsFile(DIR* dir, const std::string& key, std::string* name, struct stat* st)
{
    const int dirFd = dirfd(dir);
    const std::string own = TokenPrefix(key) + std::to_string(geteuid());
    *name = own;
    int fd = MakeOurs(dirFd, own.c_str(), st);
    if (fd >= 0 || errno != EEXIST) return fd;
    // Something stands there: ours, or anything another user put there
    // (one we may not even open).
    if ((fd = OpenOurs(dirFd, own.c_str(), st)) >= 0) return fd;
    const std::string lead = own + ".";
    while (const dirent* e = readdir(dir)) {
        if (strncmp(e->d_name, lead.c_str(), lead.size()) != 0) continue;
        if ((fd = OpenOurs(dirFd, e->d_name, st)) >= 0) {
            *name = e->d_name;
            return fd;
        }
    }
    u8 random[8];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    char hex[2 * sizeof random + 1];
    QvHex2Asc(random, sizeof random, hex);
    *name = lead + hex;
    return MakeOurs(dirFd, name->c_str(), st);
}

// This process's news file of a token, kept open from the user's first
// look at the token on.
struct Own {
    int fd = -1;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

void Drop(Own* own)
{
    if (own->fd >= 0) close(own->fd);
    *own = Own();
}

// Whether the file is still ours as we made it: at its name, one link.
bool StillOurs(const Own& own)
{
    struct stat byFd, byName;
    // A process that took another uid since (a child of fork that gave up
    // its rights) has none of its own yet.
    return own.fd >= 0 && fstat(own.fd, &byFd) == 0 && byFd.st_nlink == 1 && byFd.st_uid == geteuid() &&
           lstat(own.path.c_str(), &byName) == 0 && byName.st_dev == own.dev && byName.st_ino == own.ino &&
           byFd.st_dev == own.dev && byFd.st_ino == own.ino;
}

QvErrorCode MakeOwn(const char* dir, const std::string& key, Own* own)
{
    DIR* d = OpenTrusted(dir);
    if (!d) return QV_ERR_NOT_SUPPORTED;
    std::string name;
    struct stat st;
    const int fd = OpenNewsFile(d, key, &name, &st);
    const int why = errno;
    closedir(d);
    if (fd < 0) {
        errno = why;
        return QV_ERR_SYSCALL;
    }
    own->fd = fd;
    own->path = std::string(dir) + "/" + name;
    own->dev = st.st_dev;
    own->ino = st.st_ino;
    return QV_OK;
}

bool Moved(const struct stat& a, const struct stat& b)
{
    return a.st_ino != b.st_ino || a.st_size != b.st_size || !SameTime(a.st_mtim, b.st_mtim) ||
           !SameTime(a.st_ctim, b.st_ctim);
}

// Moves what readers look at of the file.  Only the user's own processes
// write it, one at a time (under the user's lock of the device), so the
// times only ever go forward: each at least past the last, and by whole
// seconds where the file system keeps no finer time, until they move.
QvErrorCode Touch(int fd, u32 kinds)
{
    struct stat was;
    if (fstat(fd, &was) != 0) return QV_ERR_SYSCALL;
    if (kinds & kQvNewsPin) {
        const off_t count = was.st_size > kHeaderLen ? was.st_size - kHeaderLen : 0;
        if (ftruncate(fd, kHeaderLen + count % kPinWrap + 1) != 0) return QV_ERR_SYSCALL;
    }
    timespec next{};
    clock_gettime(CLOCK_REALTIME, &next);
    timespec least = was.st_mtim;
    if (++least.tv_nsec >= 1000000000L) {
        least.tv_nsec = 0;
        ++least.tv_sec;
    }
    if (Before(next, least)) next = least;
    // The clock's time, else 1, 2 and 4 whole seconds past the last write's
    // (a file system that keeps times in steps of 2 seconds, say).
    const time_t steps[] = {0, 1, 2, 4};
    for (const time_t step : steps) {
        if (step != 0) next = {was.st_mtim.tv_sec + step, 0};
        // Both times set: the kernel tells the directory's watchers of a
        // change of attributes (a change of the modification time alone
        // would be news of a write to the content, which they ignore).
        const timespec times[2] = {next, next};
        struct stat is;
        if (futimens(fd, times) != 0 || fstat(fd, &is) != 0) return QV_ERR_SYSCALL;
        if (Moved(is, was)) return QV_OK;
    }
    // A file system whose times did not move by seconds: no place for news.
    return QV_ERR_NOT_SUPPORTED;
}

// ---- the reader -------------------------------------------------------------------------

// What a reader compares of one counted file: all that stat shows that a
// write, a PIN change, a new file or a file made again changes.
struct Seen {
    uid_t uid = 0;
    timespec written{};  // the modification time: only the owner moves it
    u64 words[8] = {};   // inode, owner, mode, size, modification and change times
};

Seen SeenOf(const struct stat& st)
{
    Seen s;
    s.uid = st.st_uid;
    s.written = st.st_mtim;
    const u64 w[8] = {static_cast<u64>(st.st_ino),        static_cast<u64>(st.st_uid),
                      static_cast<u64>(st.st_mode),       static_cast<u64>(st.st_size),
                      static_cast<u64>(st.st_mtim.tv_sec), static_cast<u64>(st.st_mtim.tv_nsec),
                      static_cast<u64>(st.st_ctim.tv_sec), static_cast<u64>(st.st_ctim.tv_nsec)};
    memcpy(s.words, w, sizeof w);
    return s;
}

// The uid a name names: its digits after the token's prefix, up to the end
// or a '.', written as the writer writes them.
bool NamedUid(const char* rest, uid_t* uid)
{
    if (*rest < '0' || *rest > '9' || (rest[0] == '0' && rest[1] >= '0' && rest[1] <= '9')) return false;
    u64 v = 0;
    const char* p = rest;
    for (; *p >= '0' && *p <= '9'; ++p)
        if ((v = v * 10 + static_cast<u64>(*p - '0')) > UINT_MAX) return false;
    if (*p != '\0' && *p != '.') return false;
    *uid = static_cast<uid_t>(v);
    return true;
}

// A file counts for the user its name names when that user (not the
// reader) owns it, and it is a plain file with one link that only its
// owner can change.
bool Counted(const struct stat& st, uid_t named, uid_t self)
{
    return S_ISREG(st.st_mode) && st.st_uid == named && named != self && st.st_nlink == 1 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether a file holds news of a PIN change: more than the header.
bool HoldsPinChange(const Seen& s) { return static_cast<off_t>(s.words[3]) > kHeaderLen; }

// The order in which counted files are taken in where there are more than
// kQvNewsFilesMax: those with PIN changes first, then by name.  It depends
// on the files alone, not on the order the directory or the kernel gives
// them in, so that a look that reads the directory again takes in the files
// the last one took; and no file without a PIN change keeps one with a PIN
// change out.
using Rank = std::pair<bool, std::string>;  // no PIN change, name
Rank RankOf(const std::string& name, const Seen& s) { return {!HoldsPinChange(s), name}; }

// What this process knows of one token's news in one directory.
struct KeyState {
    std::map<std::string, Seen> files;  // the counted files, by name
    std::set<Rank> ranks;               // theirs: the last is the first to go
    // The names among them that each user fell back to (at most
    // kQvNewsFilesPerUser a user).
    std::map<uid_t, std::vector<std::string>> fallbacks;
    std::set<std::string> dirty;  // names to look at again
    bool rescan = true;           // the directory must be read for the token's names
    bool overfull = false;        // a counted file found no room in the table
    u64 unplaced = 0;             // counted names told of that found no room among their user's
    bool valueKnown = false;
    QvNewsSeen value{};
    // Without a kernel queue: the directory as it stood just before the
    // last reading, and when the reading began.
    struct stat dirSt {};
    timespec readAt{};
};

// What this process knows of one directory: the kernel's queue of its
// changes (inotify), and the tokens looked at there.
struct DirState {
    int queue = -1;
    bool trustUnknown = false;  // the directory's own attributes changed
    timespec queueTriedAt{};    // monotonic; zero before the first try
    std::map<std::string, KeyState, std::less<>> keys;
};

struct State {
    std::map<std::string, DirState, std::less<>> dirs;
    std::map<std::string, Own> own;  // by directory and key
    // The effective uid whose files are the reader's own, taken once (a
    // process that takes another uid later counts its files as news: the
    // token is read once more, never kept stale).
    uid_t self = 0;
    bool selfKnown = false;
    // The "news.dir" setting as the settings of dirGeneration had it.
    std::string dir;
    u32 dirGeneration = 0;
    bool dirKnown = false;
};

// Made at the first use and freed by the module's last finaliser, as the
// settings store is: a module unloaded leaves nothing behind, and at
// process exit a thread still inside the library finds it gone and does
// without (reads the directory, makes no file).  The lock lives as long as
// the module; a fork holds it so that the child starts with a state whole.
std::mutex g_lock;
State* g_state = nullptr;  // under g_lock
bool g_freed = false;      // under g_lock

void DropQueue(DirState* d)
{
    if (d->queue >= 0) close(d->queue);
    d->queue = -1;
    for (auto& k : d->keys) {
        k.second.rescan = true;
        k.second.dirty.clear();
    }
}

void ForkPrepare() { g_lock.lock(); }
void ForkParent() { g_lock.unlock(); }
// The child shares the parent's kernel queues: reading them would take the
// parent's news.  It gives its copies back and gets its own at its next
// look; its news files stay (the same files, the same user).
void ForkChild()
{
    if (g_state) {
        for (auto& d : g_state->dirs) {
            DropQueue(&d.second);
            d.second.queueTriedAt = {};
        }
        g_state->selfKnown = false;
    }
    g_lock.unlock();
}

// Under g_lock: null once freed.
State* StateOf()
{
    static std::once_flag atFork;
    if (!g_state && !g_freed) {
        g_state = new (std::nothrow) State;
        if (g_state) std::call_once(atFork, [] { pthread_atfork(ForkPrepare, ForkParent, ForkChild); });
    }
    return g_state;
}

__attribute__((destructor(101))) void FreeState()
{
    // A thread that holds the lock at exit keeps the state: the process ends.
    std::unique_lock<std::mutex> hold(g_lock, std::try_to_lock);
    if (!hold.owns_lock()) return;
    g_freed = true;
    if (!g_state) return;
    for (auto& d : g_state->dirs) DropQueue(&d.second);
    for (auto& o : g_state->own) Drop(&o.second);
    delete g_state;
    g_state = nullptr;
}

// Starts the kernel's queue of the directory's changes, where it gives one
// (not past the user's limit of queues, say): from then on a look reads
// the queue, not the directory.  Every token reads the directory once more.
void OpenQueue(const char* dir, DirState* d)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((d->queueTriedAt.tv_sec != 0 || d->queueTriedAt.tv_nsec != 0) &&
        now.tv_sec - d->queueTriedAt.tv_sec < kQueueRetrySec)
        return;
    d->queueTriedAt = now;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    const u32 mask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                     IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
    if (inotify_add_watch(fd, dir, mask) < 0) {
        close(fd);
        return;
    }
    DropQueue(d);
    d->queue = fd;
    // Whether it is still to be trusted is seen after the watch began.
    d->trustUnknown = true;
}

// One name the kernel told of: kept for the token it belongs to, if this
// process looks at that token's news.
void Note(DirState* d, const char* name)
{
    if (strncmp(name, kPrefix, kPrefixLen) != 0) return;
    const char* key = name + kPrefixLen;
    const char* dot = strchr(key, '.');
    if (!dot) return;
    const auto it = d->keys.find(std::string_view(key, static_cast<size_t>(dot - key)));
    if (it == d->keys.end() || it->second.rescan) return;
    KeyState& k = it->second;
    if (k.dirty.size() >= kDirtyMax) {
        k.rescan = true;
        k.dirty.clear();
        return;
    }
    k.dirty.insert(name);
}

// Takes in what the kernel queued of the directory since the last look.
void Drain(DirState* d)
{
    alignas(inotify_event) char buf[16384];
    for (;;) {
        const ssize_t n = read(d->queue, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            DropQueue(d);
            return;
        }
        for (const char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + e->len;
            if (e->mask & IN_Q_OVERFLOW) {
                // Events were lost: every token reads the directory again.
                for (auto& k : d->keys) {
                    k.second.rescan = true;
                    k.second.dirty.clear();
                }
            } else if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                DropQueue(d);
                return;
            } else if (e->len == 0) {
                d->trustUnknown = true;  // the directory's own mode or owner may have changed
            } else {
                Note(d, e->name);
            }
        }
    }
}

// A name of a user's own ("<prefix><uid>"), not one a writer falls back
// to where something else stands there ("<prefix><uid>.<random>").
bool OwnName(const std::string& name) { return name.find('.', kPrefixLen + 1) == name.rfind('.'); }

// Puts a counted file in the table, or its new state there.
void Hold(KeyState* k, const std::string& name, const Seen& s)
{
    const auto it = k->files.find(name);
    if (it != k->files.end()) {
        k->ranks.erase(RankOf(name, it->second));
        it->second = s;
    } else {
        k->files.emplace(name, s);
        if (!OwnName(name)) k->fallbacks[s.uid].push_back(name);
    }
    k->ranks.insert(RankOf(name, s));
}

// Takes a counted file out of the table.
void Forget(KeyState* k, const std::string& name)
{
    const auto it = k->files.find(name);
    if (it == k->files.end()) return;
    k->ranks.erase(RankOf(name, it->second));
    const auto held = k->fallbacks.find(it->second.uid);
    if (held != k->fallbacks.end()) {
        std::vector<std::string>& names = held->second;
        names.erase(std::remove(names.begin(), names.end(), name), names.end());
        if (names.empty()) k->fallbacks.erase(held);
    }
    k->files.erase(it);
}

// A file of the table went, counts no more or no longer holds a PIN
// change: past the limit, a file not taken in may now have a place, and
// the directory is read again for it.
void Lost(KeyState* k)
{
    if (k->overfull) k->rescan = true;
}

// Takes a counted file in, where there is room for it: of the names a user
// falls back to, the kQvNewsFilesPerUser written last (its writer writes
// one of them at a time, always later than the last); of all files, the
// first kQvNewsFilesMax in the order of RankOf.  A name the kernel told of
// (dir given: not one just read with the whole directory) that finds its
// user's room taken has the user's names held looked at again first: one
// that another user linked elsewhere, or that went, counts no more, and
// the kernel tells the directory's watchers nothing of a link made or
// removed in another.  A name that still finds no room among its user's is
// news itself, so that no write can go unheard.  True when what the value
// is made of changed.
bool Admit(KeyState* k, const std::string& name, const Seen& s, const char* dir, uid_t self)
{
    bool changed = false;
    std::string displaced;
    if (!OwnName(name)) {
        const auto held = [k, &s] {
            const auto at = k->fallbacks.find(s.uid);
            return at != k->fallbacks.end() ? at->second : std::vector<std::string>();
        };
        if (held().size() >= kQvNewsFilesPerUser && dir) {
            for (const std::string& n : held()) {
                struct stat st;
                if (fstatat(AT_FDCWD, (std::string(dir) + "/" + n).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !Counted(st, s.uid, self)) {
                    Forget(k, n);
                    Lost(k);
                    changed = true;
                    continue;
                }
                const Seen now = SeenOf(st);
                if (memcmp(now.words, k->files[n].words, sizeof now.words) != 0) {
                    Hold(k, n, now);
                    changed = true;
                }
            }
        }
        const std::vector<std::string> names = held();
        if (names.size() >= kQvNewsFilesPerUser) {
            const auto writtenOf = [k](const std::string& n) { return k->files[n].written; };
            const auto oldest = std::min_element(names.begin(), names.end(),
                                                 [&](const std::string& a, const std::string& b) {
                                                     return Before(writtenOf(a), writtenOf(b));
                                                 });
            if (!Before(writtenOf(*oldest), s.written)) {
                if (!dir) return changed;  // written before the others: no news of now
                ++k->unplaced;
                return true;
            }
            displaced = *oldest;
        }
    }
    if (displaced.empty() && k->files.size() >= kQvNewsFilesMax) {
        k->overfull = true;
        if (!(RankOf(name, s) < *k->ranks.rbegin())) return changed;
        displaced = k->ranks.rbegin()->second;
    }
    if (!displaced.empty()) Forget(k, displaced);
    Hold(k, name, s);
    return true;
}

// Reads the directory for the token's counted files; false where it cannot
// be trusted.
bool Rescan(const char* dir, const std::string& key, uid_t self, KeyState* k)
{
    const std::string lead = TokenPrefix(key);
    timespec readAt{};
    clock_gettime(CLOCK_REALTIME, &readAt);
    struct stat dirSt;
    DIR* d = OpenTrusted(dir, &dirSt);
    if (!d) return false;
    k->files.clear();
    k->ranks.clear();
    k->fallbacks.clear();
    k->dirty.clear();
    k->overfull = false;
    while (const dirent* e = readdir(d)) {
        if (strncmp(e->d_name, lead.c_str(), lead.size()) != 0) continue;
        uid_t named;
        struct stat st;
        // Gone meanwhile: it is the next look's.
        if (!NamedUid(e->d_name + lead.size(), &named) ||
            fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !Counted(st, named, self))
            continue;
        Admit(k, e->d_name, SeenOf(st), nullptr, self);
    }
    closedir(d);
    k->dirSt = dirSt;
    k->readAt = readAt;
    k->rescan = false;
    return true;
}

// Looks again at the names noted; true when anything counted changed.
bool LookAgain(const char* dir, const std::string& key, uid_t self, KeyState* k)
{
    bool changed = false;
    const size_t leadLen = kPrefixLen + key.size() + 1;
    for (const std::string& name : k->dirty) {
        uid_t named;
        if (name.size() <= leadLen || !NamedUid(name.c_str() + leadLen, &named)) continue;
        struct stat st;
        const bool counted = fstatat(AT_FDCWD, (std::string(dir) + "/" + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             Counted(st, named, self);
        const auto it = k->files.find(name);
        if (!counted) {
            if (it != k->files.end()) {
                Forget(k, name);
                Lost(k);
                changed = true;
            }
            continue;
        }
        const Seen s = SeenOf(st);
        if (it != k->files.end()) {
            if (memcmp(it->second.words, s.words, sizeof s.words) != 0) {
                if (HoldsPinChange(it->second) && !HoldsPinChange(s)) Lost(k);
                Hold(k, name, s);
                changed = true;
            }
        } else {
            changed |= Admit(k, name, s, dir, self);
        }
    }
    k->dirty.clear();
    return changed;
}

// The directory still holds the files of the last reading: it is the one
// read (still root's and sticky), and no file was made or removed there
// since.  A file made or removed changes the directory's times, but only to
// a clock that moves in steps of a few milliseconds: one made in the same
// step as the last change before the reading would leave them as they
// were.  So the times must stand well before the reading began.
bool DirAsRead(const char* dir, const KeyState& k, bool* trusted)
{
    constexpr time_t kClockStepMarginSec = 1;
    struct stat st;
    *trusted = stat(dir, &st) == 0 && Trusted(st);
    if (!*trusted || k.rescan) return false;
    const struct stat& was = k.dirSt;
    if (st.st_dev != was.st_dev || st.st_ino != was.st_ino || st.st_size != was.st_size ||
        st.st_nlink != was.st_nlink || !SameTime(st.st_mtim, was.st_mtim) || !SameTime(st.st_ctim, was.st_ctim))
        return false;
    const time_t latest = std::max(was.st_mtim.tv_sec, was.st_ctim.tv_sec);
    return latest + kClockStepMarginSec < k.readAt.tv_sec;
}

u64 Digest(const std::vector<u8>& text)
{
    if (text.empty()) return 0;
    u8 digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    u64 v = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) && n >= sizeof v)
        memcpy(&v, digest, sizeof v);
    return v != 0 ? v : 1;  // 0 stays "no news"
}

// One value over the files in name order, one over the PIN changes: no
// other user can choose files of their own that make either come out as
// it was before a write.
QvNewsSeen ValueOf(const KeyState& k)
{
    std::vector<u8> writes, pins;
    // First, where only names stand otherwise: no count reached spells
    // "com.quor", the first 8 bytes of every name.
    if (k.unplaced != 0) Put(&writes, &k.unplaced, sizeof k.unplaced);
    for (const auto& f : k.files) {
        Put(&writes, f.first.c_str(), f.first.size() + 1);
        Put(&writes, f.second.words, sizeof f.second.words);
        // A file with no PIN change in it is no news of one: a user who
        // comes to the token logs nobody out.
        if (static_cast<off_t>(f.second.words[3]) > kHeaderLen) {
            Put(&pins, &f.second.uid, sizeof f.second.uid);
            Put(&pins, &f.second.words[0], sizeof f.second.words[0]);
            Put(&pins, &f.second.words[3], sizeof f.second.words[3]);
        }
    }
    return {Digest(writes), Digest(pins)};
}

// Past kQvNewsFilesMax counted files some go unseen: the writes are a fresh
// value at each call, so that the reader reads the token again rather than
// keep a stale copy; the PIN changes stay those of the files taken in, so
// that the overflow alone never ends a login.
QvErrorCode Overfull(QvNewsSeen* seen)
{
    u64 fresh = 0;
    if (getrandom(&fresh, sizeof fresh, 0) != static_cast<ssize_t>(sizeof fresh)) return QV_ERR_RANDOM;
    seen->writes = fresh != 0 ? fresh : 1;
    return QV_OK;
}

}  // namespace

std::string QvNewsKey(u32 tokenType, const u8* serial, u32 length)
{
    std::vector<u8> text;
    static const char kLabel[] = "com.quorv.news";
    Put(&text, kLabel, sizeof kLabel);
    Put(&text, &tokenType, sizeof tokenType);
    if (serial && length) Put(&text, serial, length);
    u8 digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) || n < 16) return std::string();
    char hex[33];
    QvHex2Asc(digest, 16, hex);
    return std::string(hex, 32);
}

QvErrorCode QvNewsReadyIn(const char* dir, const char* key)
{
    if (!dir || !KeyValid(key)) return QV_ERR_INVALID_PARAM;
    std::lock_guard<std::mutex> hold(g_lock);
    State* s = StateOf();
    if (!s) return QV_ERR_NOT_SUPPORTED;  // the module is going: no more writes
    Own& own = s->own[std::string(dir) + '\0' + key];
    if (StillOurs(own)) return QV_OK;
    Drop(&own);
    return MakeOwn(dir, key, &own);
}

QvErrorCode QvNewsAnnounceIn(const char* dir, const char* key, u32 kinds)
{
    if (!dir || !KeyValid(key) || (kinds & ~(kQvNewsWrite | kQvNewsPin)) != 0 || kinds == 0)
        return QV_ERR_INVALID_PARAM;
    std::lock_guard<std::mutex> hold(g_lock);
    State* s = StateOf();
    Own once;
    Own* own = &once;
    if (s) own = &s->own[std::string(dir) + '\0' + key];
    // A file of ours removed or linked since (by its owner, or root)
    // is left as it is: the news goes to one made now.
    if (!StillOurs(*own)) {
        Drop(own);
        if (QvErrorCode rc = MakeOwn(dir, key, own)) return rc;
    }
    const QvErrorCode rc = Touch(own->fd, kinds);
    if (own == &once) Drop(own);
    return rc;
}

QvErrorCode QvNewsOthersIn(const char* dir, const char* key, QvNewsSeen* seen)
{
    if (!dir || !seen || !KeyValid(key)) return QV_ERR_INVALID_PARAM;
    *seen = {};
    std::unique_lock<std::mutex> hold(g_lock);
    State* s = StateOf();
    if (!s) {
        hold.unlock();
        KeyState once;
        if (!Rescan(dir, key, geteuid(), &once)) return QV_ERR_NOT_SUPPORTED;
        *seen = ValueOf(once);
        return once.overfull ? Overfull(seen) : QV_OK;
    }
    if (!s->selfKnown) {
        s->self = geteuid();
        s->selfKnown = true;
    }
    const uid_t self = s->self;
    auto dirAt = s->dirs.find(dir);
    if (dirAt == s->dirs.end()) dirAt = s->dirs.emplace(dir, DirState()).first;
    DirState& d = dirAt->second;
    auto keyAt = d.keys.find(key);
    if (keyAt == d.keys.end()) keyAt = d.keys.emplace(key, KeyState()).first;
    KeyState& k = keyAt->second;
    if (d.queue < 0) OpenQueue(dir, &d);
    if (d.queue >= 0) {
        // The usual look: one read of the queue, which holds nothing.
        Drain(&d);
        if (d.trustUnknown && d.queue >= 0) {
            struct stat st;
            if (stat(dir, &st) != 0 || !Trusted(st)) {
                DropQueue(&d);
                return QV_ERR_NOT_SUPPORTED;
            }
            d.trustUnknown = false;
        }
    }
    if (d.queue < 0) {
        // No queue: files made or removed show only in the directory's
        // times; while they stand, the counted files are looked at again.
        // Past the limit the directory is read again: a file not taken in
        // may have come to hold a PIN change.
        bool trusted = false;
        const bool asRead = DirAsRead(dir, k, &trusted);
        if (!trusted) return QV_ERR_NOT_SUPPORTED;
        if (asRead && !k.overfull) {
            for (const auto& f : k.files) k.dirty.insert(f.first);
        } else {
            k.rescan = true;
        }
    }
    bool changed = false;
    if (!k.rescan && !k.dirty.empty()) changed = LookAgain(dir, key, self, &k);
    if (k.rescan) {
        if (!Rescan(dir, key, self, &k)) return QV_ERR_NOT_SUPPORTED;
        changed = true;
    }
    if (changed || !k.valueKnown) {
        k.value = ValueOf(k);
        k.valueKnown = true;
    }
    *seen = k.value;
    return k.overfull ? Overfull(seen) : QV_OK;
}

std::string QvNewsDir()
{
    // Looked up again only after the settings were read again.
    const u32 now = QvSettingsGeneration();
    {
        std::lock_guard<std::mutex> hold(g_lock);
        State* s = StateOf();
        if (s && s->dirKnown && s->dirGeneration == now) return s->dir;
    }
    std::string dir = QvSettingString("news.dir", kSystemDir);
    std::lock_guard<std::mutex> hold(g_lock);
    if (State* s = StateOf()) {
        s->dir = dir;
        s->dirGeneration = now;
        s->dirKnown = true;
    }
    return dir;
}

QvErrorCode QvNewsReady(const char* key) { return QvNewsReadyIn(QvNewsDir().c_str(), key); }

QvErrorCode QvNewsAnnounce(const char* key, u32 kinds) { return QvNewsAnnounceIn(QvNewsDir().c_str(), key, kinds); }

QvErrorCode QvNewsOthers(const char* key, QvNewsSeen* seen) { return QvNewsOthersIn(QvNewsDir().c_str(), key, seen); }
