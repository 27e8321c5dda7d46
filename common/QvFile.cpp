#include "QvFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LinuxGlobalApi.h"
#include "QvCommon.h"
#include "QvSafeStr.h"
#include "QvString.h"

#if defined(__LP64__)
static_assert(sizeof(BlkFileSearchTag) == 12304, "search record layout");
#endif

namespace {

constexpr size_t kMaxPath = 4096;

// Copies a path turning '\' into '/'; false when it does not fit.
bool CopySlashed(char* dst, size_t cap, const char* src)
{
    if (!QvStrCopy(dst, cap, src)) return false;
    for (char* p = dst; *p; ++p)
        if (*p == '\\') *p = '/';
    return true;
}

u32 LastError()
{
    const u32 e = QvOsGetLastError();
    return e ? e : static_cast<u32>(EIO);
}

// Exactly n bytes from the descriptor's position.
bool ReadAll(int fd, u8* buf, size_t n)
{
    while (n > 0) {
        const ssize_t r = read(fd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        buf += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// All n bytes to the descriptor.
bool WriteAll(int fd, const u8* buf, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, buf, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        buf += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A path named where a file belongs is opened only when it is a regular
// file (links followed), and the open never waits: a FIFO would hold it
// until a peer came, a device might never end.  The entry is looked at
// before the open, so no device is ever opened (some act on an open), and
// the open file again, for an entry swapped in meanwhile (the open does not
// block on a FIFO either).  Missing: QV_ERR_IPC_CREATE (O_CREAT makes it);
// of another kind: QV_ERR_INVALID_PARAM.
int OpenRegular(const char* path, int flags, struct stat* st, QvErrorCode* rc)
{
    *rc = QV_ERR_INVALID_PARAM;
    if (stat(path, st) == 0) {
        if (!S_ISREG(st->st_mode)) return -1;
    } else if (errno != ENOENT || !(flags & O_CREAT)) {
        *rc = QV_ERR_IPC_CREATE;  // missing, or out of reach
        return -1;
    }
    const int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        // ENXIO: a FIFO without a reader, swapped in for a file to write.
        if (errno != ENXIO && errno != EISDIR) *rc = QV_ERR_IPC_CREATE;
        return -1;
    }
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        return -1;
    }
    *rc = QV_OK;
    return fd;
}

}  // namespace

u32 QvFileIsExistA(const char* path) { return (path && *path && access(path, F_OK) == 0) ? 1 : 0; }

bool QvFileIsRegularA(const char* path)
{
    struct stat st;
    return path && *path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool QvFileIsProgramA(const char* path)
{
    return path && path[0] == '/' && QvFileIsRegularA(path) && access(path, X_OK) == 0;
}

QvErrorCode QvFileIsDirectoryA(const char* path, u32* isDir)
{
    if (!path || !*path || !isDir) return QV_ERR_INVALID_PARAM;
    *isDir = 0;
    struct stat st;
    if (lstat(path, &st) != 0) return QV_ERR_INVALID_PARAM;
    *isDir = S_ISDIR(st.st_mode) ? 1 : 0;
    return QV_OK;
}

QvErrorCode QvFileOpenA(FILE** out, const char* path, const char* mode)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = (path && mode) ? fopen(path, mode) : nullptr;
    return *out ? QV_OK : QV_ERR_IPC_CREATE;
}

QvErrorCode QvFileClose(FILE** h)
{
    if (h && *h) {
        fclose(*h);
        *h = nullptr;
    }
    return QV_OK;
}

QvErrorCode qvFileWrite(FILE* h, const void* data, u32 len, u32 mode)
{
    if (!h || (!data && len)) return QV_ERR_INVALID_PARAM;
    if (fseek(h, 0, mode == 1 ? SEEK_END : SEEK_SET) != 0) return QV_ERR_SYSCALL;
    if (len && fwrite(data, 1, len, h) != len) return QV_ERR_SYSCALL;
    return fflush(h) == 0 ? QV_OK : QV_ERR_SYSCALL;
}

QvErrorCode QvFileReadA(const char* path, u8** out, u32* len) { return QvFileReadUpToA(path, UINT32_MAX - 1, out, len); }

QvErrorCode QvFileReadUpToA(const char* path, u32 maxLen, u8** out, u32* len)
{
    if (!path || !out || !len || maxLen == UINT32_MAX) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    struct stat st;
    QvErrorCode rc;
    const int fd = OpenRegular(path, O_RDONLY, &st, &rc);
    if (fd < 0) return rc;
    u8* buf = nullptr;
    if (static_cast<unsigned long long>(st.st_size) > maxLen) {
        rc = QV_ERR_INVALID_LENGTH;
    } else {
        const u32 size = static_cast<u32>(st.st_size);
        rc = QvMemAlloc(reinterpret_cast<void**>(&buf), nullptr, size + 1);
        if (rc == QV_OK && !ReadAll(fd, buf, size)) {
            rc = QV_ERR_SYSCALL;  // the file shrank or could not be read
            QvMemFree(&buf);
        }
        if (rc == QV_OK) {
            buf[size] = 0;
            *out = buf;
            *len = size;
        }
    }
    close(fd);
    return rc;
}

std::string QvFileReadTextUpToA(const char* path, u32 maxLen)
{
    u8* data = nullptr;
    u32 len = 0;
    if (QvFileReadUpToA(path, maxLen, &data, &len) != QV_OK) return std::string();
    std::string text(reinterpret_cast<const char*>(data), len);
    QvMemSafeClear(data, len);
    QvMemFree(&data);
    return text;
}

QvErrorCode QvFileReadPartA(const char* path, u32 offset, void* buf, u32 len)
{
    if (!path || !buf || !len) return QV_ERR_INVALID_PARAM;
    struct stat st;
    QvErrorCode rc;
    const int fd = OpenRegular(path, O_RDONLY, &st, &rc);
    if (fd < 0) return rc;
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 || !ReadAll(fd, static_cast<u8*>(buf), len))
        rc = QV_ERR_INVALID_DATA;
    close(fd);
    return rc;
}

QvErrorCode QvFileWriteA(const char* path, const void* data, u32 len, u32 mode)
{
    if (!path || !data || !len) return QV_ERR_INVALID_PARAM;
    struct stat st;
    QvErrorCode rc;
    const int fd = OpenRegular(path, O_WRONLY | O_CREAT | (mode == 1 ? O_APPEND : 0), &st, &rc);
    if (fd < 0) return rc;
    // Truncated only once known to be a regular file.
    bool ok = (mode == 1 || ftruncate(fd, 0) == 0) && WriteAll(fd, static_cast<const u8*>(data), len);
    ok = (close(fd) == 0) && ok;
    return ok ? QV_OK : QV_ERR_SYSCALL;
}

QvErrorCode QvFileWritePartA(const char* path, u32 offset, const void* data, u32 len)
{
    if (!path || !data || !len) return QV_ERR_INVALID_PARAM;
    // Replace the file a link points to, not the link.
    char* real = realpath(path, nullptr);
    if (!real) return QV_ERR_IPC_CREATE;
    const std::string target(real);
    free(real);

    struct stat st;
    QvErrorCode rc;
    const int in = OpenRegular(target.c_str(), O_RDONLY, &st, &rc);
    if (in < 0) return rc;
    const u64 oldSize = static_cast<u64>(st.st_size);
    const u64 newSize = oldSize > u64{offset} + len ? oldSize : u64{offset} + len;
    if (newSize >= UINT32_MAX) {
        close(in);
        return QV_ERR_INVALID_LENGTH;
    }
    u8* buf = nullptr;
    rc = QvMemAlloc(reinterpret_cast<void**>(&buf), nullptr, static_cast<u32>(newSize));
    if (rc == QV_OK && !ReadAll(in, buf, static_cast<size_t>(oldSize))) rc = QV_ERR_INVALID_DATA;
    close(in);
    if (rc != QV_OK) {
        QvMemFree(&buf);
        return rc;
    }
    memcpy(buf + offset, data, len);

    std::string tmp = target + ".XXXXXX";
    const int fd = mkstemp(&tmp[0]);
    if (fd < 0) {
        QvMemFree(&buf);
        return QV_ERR_IPC_CREATE;
    }
    // The replacement keeps the old file's owner (where we may set it) and mode.
    (void)!fchown(fd, st.st_uid, st.st_gid);
    bool ok = fchmod(fd, st.st_mode & 07777) == 0 && WriteAll(fd, buf, static_cast<size_t>(newSize));
    ok = ok && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    QvMemFree(&buf);
    return ok ? QV_OK : QV_ERR_SYSCALL;
}

u32 qv_create_dirA(const char* path)
{
    if (!path) return QV_ERR_INVALID_PARAM;
    return mkdir(path, 0777) == 0 ? 0 : LastError();
}

u32 QvFileCreateA(const char* path, u32 isDir)
{
    if (!path || !*path) return QV_ERR_INVALID_PARAM;
    char p[kMaxPath + 1];
    if (!CopySlashed(p, sizeof p, path)) return QV_ERR_INVALID_PARAM;  // a cut path names another file
    for (char* s = strchr(p + (p[0] == '/' ? 1 : 0), '/'); s; s = strchr(s + 1, '/')) {
        *s = '\0';
        const bool missing = p[0] && !QvFileIsExistA(p);
        const u32 rc = missing ? qv_create_dirA(p) : 0;
        *s = '/';
        if (rc) return rc;
    }
    if (QvFileIsExistA(p)) return 0;
    if (isDir) return qv_create_dirA(p);
    const int fd = open(p, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return LastError();
    close(fd);
    return 0;
}

QvErrorCode QvFileSearchInitA(const char* dir, const char* pattern, BlkFileSearchTag** out)
{
    if (!dir || !*dir || !out) return QV_ERR_INVALID_PARAM;
    BlkFileSearchTag* s = nullptr;
    QvErrorCode rc = QvMemAlloc(reinterpret_cast<void**>(&s), nullptr, sizeof *s);
    if (rc != QV_OK) return rc;
    if (!CopySlashed(s->dirPath, sizeof s->dirPath, dir) ||
        (s->dirPath[strlen(s->dirPath) - 1] != '/' && !QvStrCat(s->dirPath, sizeof s->dirPath, "/")) ||
        (pattern && !QvStrCopy(s->pattern, sizeof s->pattern, pattern))) {
        QvMemFree(&s);
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    s->dir = opendir(s->dirPath);
    if (!s->dir) {
        QvMemFree(&s);
        return QV_ERR_INVALID_PARAM;
    }
    *out = s;
    return QV_OK;
}

const char* QvFileSearchFirstA(BlkFileSearchTag* s)
{
    if (!s || !s->dir) return nullptr;
    while (const struct dirent* e = readdir(static_cast<DIR*>(s->dir))) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (s->pattern[0] && !QvStrMatch(s->pattern, e->d_name, 0)) continue;
        // A path that does not fit could only be handed out cut short.
        if (!QvStrPrintf(s->result, sizeof s->result, "%s%s", s->dirPath, e->d_name)) continue;
        return s->result;
    }
    return nullptr;
}

const char* QvFileSearchNextA(BlkFileSearchTag* s) { return QvFileSearchFirstA(s); }

QvErrorCode QvFileSearchReleaseA(BlkFileSearchTag** s)
{
    if (!s || !*s) return QV_OK;
    if ((*s)->dir) closedir(static_cast<DIR*>((*s)->dir));
    QvMemFree(s);
    return QV_OK;
}
