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

// Whether an open directory is one that no user can take from another:
// root's and sticky.
bool Trusted(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX);
}

// The directory opened for reading its entries when it is to be trusted.
// Opened and closed as a directory stream all along: a process may run
// under a preload (umockdev's, in tests) that keeps track of the files it
// opens and would not see a close made inside closedir.
DIR* OpenTrusted(const char* dir)
{
    DIR* d = opendir(dir);
    if (d && !Trusted(dirfd(d))) {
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
    DIR* d = OpenTrusted(dir);
    if (!d) return QV_ERR_NOT_SUPPORTED;
    const std::string lead = TokenPrefix(key);
    const uid_t self = geteuid();
    std::vector<Seen> seen;
    bool tooMany = false;
    while (const dirent* e = readdir(d)) {
        if (strncmp(e->d_name, lead.c_str(), lead.size()) != 0) continue;
        struct stat st;
        // Gone meanwhile: it is the next look's.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == self) continue;
        if (seen.size() == kQvNewsFilesMax) {
            tooMany = true;
            break;
        }
        seen.push_back({e->d_name,
                        {static_cast<u64>(st.st_ino), static_cast<u64>(st.st_uid), static_cast<u64>(st.st_mode),
                         static_cast<u64>(st.st_size), static_cast<u64>(st.st_mtim.tv_sec),
                         static_cast<u64>(st.st_mtim.tv_nsec), static_cast<u64>(st.st_ctim.tv_sec),
                         static_cast<u64>(st.st_ctim.tv_nsec)}});
    }
    closedir(d);
    if (tooMany) {
        // Too many to look at: as if every call brought news.
        return getrandom(value, sizeof *value, 0) == static_cast<ssize_t>(sizeof *value) ? QV_OK : QV_ERR_RANDOM;
    }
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
