#include "QvNews.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "QvErrors.h"
#include "QvSettings.h"
#include "QvString.h"

namespace {

const char kSystemDir[] = "/dev/shm";
const char kPrefix[] = "com.quorv.news.";

// "com.quorv.news.<key>.": every file of the token's news, of any user.
std::string TokenPrefix(const std::string& key) { return kPrefix + key + "."; }

bool KeyValid(const std::string& key)
{
    return !key.empty() && key.size() <= 64 && key.find_first_not_of("0123456789ABCDEF") == std::string::npos;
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
        return nullptr;
    }
    return d;
}

// The entry named, opened for writing when it is a regular file of ours.
int OpenOwn(int dirFd, const std::string& name, int extra)
{
    const int fd = openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

// Our news file for the token: "<prefix><uid>", or where another user has
// taken that name first, one of ours under "<prefix><uid>.<random>" (found
// again by its owner, or made).
int OpenNewsFile(DIR* dir, const std::string& key)
{
    const int dirFd = dirfd(dir);
    const std::string own = TokenPrefix(key) + std::to_string(geteuid());
    int fd = OpenOwn(dirFd, own, O_CREAT);
    if (fd >= 0) return fd;
    const std::string lead = own + ".";
    while (const dirent* e = readdir(dir)) {
        if (strncmp(e->d_name, lead.c_str(), lead.size()) != 0) continue;
        if ((fd = OpenOwn(dirFd, e->d_name, 0)) >= 0) return fd;
    }
    u8 random[8];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    char hex[2 * sizeof random + 1];
    QvHex2Asc(random, sizeof random, hex);
    return OpenOwn(dirFd, lead + hex, O_CREAT | O_EXCL);
}

// What a reader compares of one file: all that stat shows that a write, a
// new file or a file made again changes.
struct Seen {
    std::string name;
    u64 words[8];
};

void Put(std::vector<u8>* out, const void* data, size_t n)
{
    const u8* p = static_cast<const u8*>(data);
    out->insert(out->end(), p, p + n);
}

// One entry of the directory, when it is another user's: false for ours
// and for one that is gone.
bool Look(int dirFd, const char* name, uid_t self, Seen* s)
{
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == self) return false;
    *s = {name,
          {static_cast<u64>(st.st_ino), static_cast<u64>(st.st_uid), static_cast<u64>(st.st_mode),
           static_cast<u64>(st.st_size), static_cast<u64>(st.st_mtim.tv_sec), static_cast<u64>(st.st_mtim.tv_nsec),
           static_cast<u64>(st.st_ctim.tv_sec), static_cast<u64>(st.st_ctim.tv_nsec)}};
    return true;
}

// What this process last found of a token's news in a directory: the
// directory as it stood just before the reading, when the reading began,
// and the other users' files it held.
struct Found {
    bool usable = false;
    struct stat dirSt {};
    timespec readAt{};
    std::vector<std::string> names;
};
// By directory and key, made at the first look and freed by the module's
// last finaliser, as the settings store is: a module unloaded leaves nothing
// behind, and at process exit a thread still inside the library finds it
// gone and reads the directory.  The lock lives as long as the module.
std::mutex g_foundLock;
std::map<std::string, Found>* g_found = nullptr;  // under g_foundLock
bool g_foundFreed = false;                         // under g_foundLock

// Under g_foundLock: null once freed.
std::map<std::string, Found>* FoundMap()
{
    if (!g_found && !g_foundFreed) g_found = new (std::nothrow) std::map<std::string, Found>;
    return g_found;
}

__attribute__((destructor(101))) void FreeFound()
{
    // A thread that holds the lock at exit keeps the map: the process ends.
    std::unique_lock<std::mutex> hold(g_foundLock, std::try_to_lock);
    if (!hold.owns_lock()) return;
    g_foundFreed = true;
    delete g_found;
    g_found = nullptr;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The other users' files of the last reading, looked at again, when the
// directory still holds just those: it is the one read (still root's and
// sticky), and no file was made or removed there since.  A file made or
// removed changes the directory's times, but only to a clock that moves
// in steps of a few milliseconds: one made in the same step as the last
// change before the reading would leave them as they were.  So the times
// must stand well before the reading began.
bool SeenAgain(const char* dir, const Found& found, uid_t self, std::vector<Seen>* seen)
{
    constexpr time_t kClockStepMarginSec = 1;
    struct stat st;
    if (!found.usable || stat(dir, &st) != 0 || !Trusted(st)) return false;
    const struct stat& was = found.dirSt;
    if (st.st_dev != was.st_dev || st.st_ino != was.st_ino || st.st_size != was.st_size ||
        st.st_nlink != was.st_nlink || !SameTime(st.st_mtim, was.st_mtim) || !SameTime(st.st_ctim, was.st_ctim))
        return false;
    const time_t latest = std::max(was.st_mtim.tv_sec, was.st_ctim.tv_sec);
    if (latest + kClockStepMarginSec >= found.readAt.tv_sec) return false;
    for (const std::string& name : found.names) {
        Seen s;
        if (!Look(AT_FDCWD, (std::string(dir) + "/" + name).c_str(), self, &s)) return false;
        s.name = name;
        seen->push_back(std::move(s));
    }
    return true;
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

QvErrorCode QvNewsAnnounceIn(const char* dir, const std::string& key)
{
    if (!dir || !KeyValid(key)) return QV_ERR_INVALID_PARAM;
    DIR* d = OpenTrusted(dir);
    if (!d) return QV_ERR_NOT_SUPPORTED;
    const int fd = OpenNewsFile(d, key);
    closedir(d);
    if (fd < 0) return QV_ERR_SYSCALL;
    // Our processes move the time one after another, each past the last
    // one's, so that no two writes leave the file looking the same.
    bool ok = flock(fd, LOCK_EX) == 0;
    struct stat st;
    ok = ok && fstat(fd, &st) == 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (ok) {
        timespec next = st.st_mtim;
        if (++next.tv_nsec >= 1000000000L) {
            next.tv_nsec = 0;
            ++next.tv_sec;
        }
        if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec)) next = now;
        const timespec times[2] = {{0, UTIME_OMIT}, next};
        ok = futimens(fd, times) == 0;
    }
    close(fd);
    return ok ? QV_OK : QV_ERR_SYSCALL;
}

QvErrorCode QvNewsOthersIn(const char* dir, const std::string& key, u64* value)
{
    if (!dir || !value || !KeyValid(key)) return QV_ERR_INVALID_PARAM;
    *value = 0;
    const std::string lead = TokenPrefix(key);
    const uid_t self = geteuid();
    std::vector<Seen> seen;
    // Every call of the library looks: while the directory holds the same
    // files, only those of the other users are looked at again.  Another
    // thread looking at once (or a fork that left the lock held) makes
    // this call read the directory without the reading kept.
    std::unique_lock<std::mutex> hold(g_foundLock, std::try_to_lock);
    Found* found = nullptr;
    std::map<std::string, Found>* map = hold.owns_lock() ? FoundMap() : nullptr;
    if (map) {
        found = &(*map)[std::string(dir) + '\0' + key];
        if (!SeenAgain(dir, *found, self, &seen)) found->usable = false;
    }
    if (!found || !found->usable) {
        seen.clear();
        // When the reading began, and the directory as it stood then: a
        // file made or removed from here on changes what stat shows of it.
        Found fresh;
        clock_gettime(CLOCK_REALTIME, &fresh.readAt);
        DIR* d = OpenTrusted(dir, &fresh.dirSt);
        if (!d) return QV_ERR_NOT_SUPPORTED;
        bool tooMany = false;
        while (const dirent* e = readdir(d)) {
            if (strncmp(e->d_name, lead.c_str(), lead.size()) != 0) continue;
            Seen s;
            // Gone meanwhile: it is the next look's.
            if (!Look(dirfd(d), e->d_name, self, &s)) continue;
            if (seen.size() == kQvNewsFilesMax) {
                tooMany = true;
                break;
            }
            seen.push_back(std::move(s));
        }
        closedir(d);
        if (tooMany) {
            if (found) found->usable = false;
            // Too many to look at: as if every call brought news.
            return getrandom(value, sizeof *value, 0) == static_cast<ssize_t>(sizeof *value) ? QV_OK : QV_ERR_RANDOM;
        }
        if (found) {
            fresh.usable = true;
            for (const Seen& s : seen) fresh.names.push_back(s.name);
            *found = std::move(fresh);
        }
    }
    if (hold.owns_lock()) hold.unlock();
    if (seen.empty()) return QV_OK;
    // One digest over the files in name order: no other user can choose
    // files of their own that make it come out as it was before a write.
    std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.name < b.name; });
    std::vector<u8> text;
    for (const Seen& s : seen) {
        Put(&text, s.name.c_str(), s.name.size() + 1);
        Put(&text, s.words, sizeof s.words);
    }
    u8 digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) || n < sizeof *value)
        return QV_ERR_GENERAL;
    memcpy(value, digest, sizeof *value);
    if (*value == 0) *value = 1;  // 0 stays "no news"
    return QV_OK;
}

QvErrorCode QvNewsAnnounce(const std::string& key)
{
    return QvNewsAnnounceIn(QvSettingString("news.dir", kSystemDir).c_str(), key);
}

QvErrorCode QvNewsOthers(const std::string& key, u64* value)
{
    return QvNewsOthersIn(QvSettingString("news.dir", kSystemDir).c_str(), key, value);
}
