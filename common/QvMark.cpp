#include "QvMark.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "LinuxGlobalApi.h"
#include "QvErrors.h"
#include "QvString.h"
#include "UnixIpc.h"

namespace {

// A mark may carry the description of what its work was to write (a
// token object's attributes, 60 KiB at most, in hex).
constexpr size_t kTextMax = 128 * 1024;
// The longest name: "mark.", the name and the ".new" of the temporary file
// stay one file name within NAME_MAX (255).
constexpr size_t kNameMax = 240;
const char kPrefix[] = "mark.";
const char kTallyPrefix[] = "tally.";
const char kTempSuffix[] = ".new";
// What a mark left to the others carries after its owner part: no running
// process's owner part ends so.
const char kLeftSuffix[] = ".left";

// The name with every character outside [A-Za-z0-9._-] as '_'.  Not
// FileName2Path's rule, on purpose: that one keeps every byte but blank, '/'
// and '\' and checks only the whole path against a buffer, and the lock
// files that running processes use are named by it, so it stays as it is.
// A mark's name comes from card data (a serial, a file name): it keeps to the
// portable file-name characters, and its temporary twin is one file name too.
std::string Portable(const std::string& name)
{
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        out += plain ? c : '_';
    }
    return out;
}

// "mark." (or another prefix) and the portable name, in the IPC directory
// that UnixIpcDir gives and checks (ours, 0700, not a link).
QvErrorCode PathOf(const std::string& name, std::string* path, const char* prefix = kPrefix)
{
    if (name.empty() || name.size() > kNameMax) return QV_ERR_INVALID_PARAM;
    std::string dir;
    if (const QvErrorCode rc = UnixIpcDir(&dir)) return rc;
    *path = dir + prefix + Portable(name);
    return QV_OK;
}

// An open entry that is a regular file of this user's.
bool OwnRegular(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

// A tally's file, opened for reading and writing, and its record: a
// regular file of ours, never one a link points at.  One that is missing,
// or cut short (its maker ended before writing it), is started afresh at a
// random figure.
int OpenTally(const std::string& name, QvMarkTallyTag* tally)
{
    std::string path;
    if (PathOf(name, &path, kTallyPrefix) != QV_OK) return -1;
    // The file is there at every use but the first: open it as it stands,
    // and make it only when it is missing (another process may make it at
    // the same instant).
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) fd = open(path.c_str(), kFlags);
    if (fd < 0) return -1;
    bool ok = OwnRegular(fd);
    if (ok && lseek(fd, 0, SEEK_END) == static_cast<off_t>(sizeof *tally) &&
        pread(fd, tally, sizeof *tally, 0) == static_cast<ssize_t>(sizeof *tally)) {
        tally->writer[sizeof tally->writer - 1] = 0;
        return fd;
    }
    memset(tally, 0, sizeof *tally);
    ok = ok && getrandom(&tally->count, sizeof tally->count, 0) == static_cast<ssize_t>(sizeof tally->count);
    tally->runStart = tally->count;
    ok = ok && ftruncate(fd, 0) == 0 && pwrite(fd, tally, sizeof *tally, 0) == static_cast<ssize_t>(sizeof *tally);
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

QvErrorCode QvMarkSet(const std::string& name, const std::string& text)
{
    if (text.size() > kTextMax) return QV_ERR_INVALID_PARAM;
    std::string path;
    if (const QvErrorCode rc = PathOf(name, &path)) return rc;
    // Written whole under a temporary name and renamed: a mark is there with
    // its whole text or not at all.
    const std::string temp = path + kTempSuffix;
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return QV_ERR_SYSCALL;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return QV_ERR_SYSCALL;
    }
    return QV_OK;
}

bool QvMarkGet(const std::string& name, std::string* text)
{
    std::string path;
    if (PathOf(name, &path) != QV_OK) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = OwnRegular(fd);
    std::string out;
    while (ok && out.size() <= kTextMax) {
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        ok = n >= 0;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ok = ok && out.size() <= kTextMax;
    close(fd);
    if (ok && text) *text = out;
    return ok;
}

void QvMarkClear(const std::string& name)
{
    std::string path;
    if (PathOf(name, &path) != QV_OK) return;
    unlink(path.c_str());
    // A writer killed between writing the temporary file and renaming it
    // leaves that file; whoever clears the mark clears it too.
    unlink((path + kTempSuffix).c_str());
}

QvErrorCode QvMarkLeave(const std::string& name)
{
    std::string text;
    if (!QvMarkGet(name, &text)) return QV_ERR_NOT_FOUND;
    // Set under the new name before the old one goes: a kill in between
    // leaves the work named twice, never not at all.
    if (const QvErrorCode rc = QvMarkSet(name + kLeftSuffix, text)) return rc;
    QvMarkClear(name);
    return QV_OK;
}

std::string QvMarkHex(const void* data, size_t length)
{
    std::string out(2 * length + 1, '\0');
    QvHex2Asc(static_cast<const u8*>(data), static_cast<u32>(length), &out[0]);
    out.resize(2 * length);
    return out;
}

std::vector<std::string> QvMarkList(const std::string& prefix)
{
    std::vector<std::string> names;
    std::string dir;
    if (UnixIpcDir(&dir) != QV_OK) return names;
    // The directory UnixIpcDir checked, opened without following a link put
    // in its place since (a trailing '/' would follow it).
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return names;
    }
    const std::string lead = kPrefix + Portable(prefix);
    const size_t tempLen = sizeof kTempSuffix - 1;
    while (const dirent* e = readdir(d)) {
        const std::string file = e->d_name;
        if (file.compare(0, lead.size(), lead) != 0 || file.size() == sizeof kPrefix - 1) continue;
        // A mark being written is not one yet.
        if (file.size() >= tempLen && file.compare(file.size() - tempLen, tempLen, kTempSuffix) == 0) continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        names.push_back(file.substr(sizeof kPrefix - 1));
    }
    closedir(d);
    return names;
}

QvErrorCode QvMarkTallyRead(const std::string& name, QvMarkTallyTag* tally)
{
    const int fd = OpenTally(name, tally);
    if (fd < 0) return QV_ERR_SYSCALL;
    close(fd);
    return QV_OK;
}

QvErrorCode QvMarkTallyAdd(const std::string& name)
{
    QvMarkTallyTag tally;
    const int fd = OpenTally(name, &tally);
    if (fd < 0) return QV_ERR_SYSCALL;
    const std::string self = QvMarkOwner();
    if (self != tally.writer) {
        tally.runStart = tally.count;
        memset(tally.writer, 0, sizeof tally.writer);
        memcpy(tally.writer, self.data(), std::min(self.size(), sizeof tally.writer - 1));
    }
    ++tally.count;
    const bool ok = pwrite(fd, &tally, sizeof tally, 0) == static_cast<ssize_t>(sizeof tally);
    close(fd);
    return ok ? QV_OK : QV_ERR_SYSCALL;
}

bool QvMarkTallyOnlyBy(const QvMarkTallyTag& now, u64 then, const std::string& owner)
{
    // Differences, so that a count that wraps reads the same.
    const u64 since = now.count - then;
    return since == 0 || (!owner.empty() && owner == now.writer && since <= now.count - now.runStart);
}

std::string QvMarkOwner()
{
    // Read once per process (a child of fork reads its own): every add to a
    // tally names its writer.  Nothing here is destroyed at exit, so that an
    // exit handler's last writes still name theirs.
    static std::mutex lock;
    static u32 pid = 0;
    static char owner[32];
    std::lock_guard<std::mutex> hold(lock);
    const u32 now = QvOsGetCurrentPid();
    if (now != pid) {
        u64 start = 0;
        QvOsProcStat(now, nullptr, &start);
        snprintf(owner, sizeof owner, "%u.%llu", now, static_cast<unsigned long long>(start));
        pid = now;
    }
    return owner;
}

bool QvMarkOwnerRuns(const std::string& owner)
{
    unsigned long pid = 0;
    unsigned long long start = 0;
    int used = 0;
    if (sscanf(owner.c_str(), "%lu.%llu%n", &pid, &start, &used) != 2 || static_cast<size_t>(used) != owner.size() ||
        pid == 0 || pid > 0xFFFFFFFFUL)
        return false;
    char state = 0;
    u64 now = 0;
    if (!QvOsProcStat(static_cast<u32>(pid), &state, &now)) return false;
    return now == start && state != 'Z' && state != 'X';
}
