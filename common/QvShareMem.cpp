/*
 * Maps file-backed blocks of memory under a name and lends them out through a handle, with a
 * cross-process lock, bounds-checked copies and a direct pointer. The UnixShm functions do the
 * work on a QvShareMemRec; the QvShareMem functions lead to them, and their read and write hold
 * the lock around the copy. The start-up pair at the end brings up the IPC back end, then the
 * marker, then the log, and takes them down in the opposite order.
 */
#include "QvShareMem.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

#include "QvCommon.h"
#include "QvCommunication.h"
#include "UnixIpc.h"

// One open of a block. UnixShmOpen allocates the record and UnixShmClose frees it, together with
// the mapping at data.
struct QvShareMemRec {
    u32 tag;
    u8* data;
    BlkFileInfoTag* info;  // size and descriptor of the backing file
    // Lock state of this one handle; the wait, release and drop calls on the file mutex are all
    // given it.
    BlkMtxOwnerTag owner;
    u32 size;              // bytes mapped by this handle
};

namespace {

constexpr u32 kShmTag = 0x5353484D;
constexpr const char* kMarkerName = "{8A2004A0-F603-4236-A2AB-66-MXProject}";

// The runtime's marker, a one-byte block that nothing reads or writes: its
// file exists exactly while some process has the runtime started.  Only its
// lock file is held; a mapping that nobody uses would cost a map and an
// unmap at every start and stop.
BlkFileInfoTag* gs_hMap = nullptr;

// Gate for the UnixShm calls that take a handle. It reads through h, so h must be NULL or a handle
// that is still open.
QvErrorCode CheckHandle(QvShareMemHandle h)
{
    if (!h || h->tag != kShmTag || !h->data || !h->info) return QV_ERR_INVALID_PARAM;
    return QV_OK;
}

bool InBlock(QvShareMemHandle h, u32 offset, u32 len)
{
    // The sum is made in 64 bits: offset 0xFFFFFFF0 with len 0x20 gives 0x100000010 and is
    // refused, where 32 bits would wrap to 0x10 and pass. A len of 0 at offset == size is inside.
    return static_cast<u64>(offset) + len <= h->size;
}

}  // namespace

QvErrorCode UnixShmOpen(const char* name, u32 size, QvShareMemHandle* out)
{
    auto* h = new (std::nothrow) QvShareMemRec();
    if (!h) return QV_ERR_NO_MEMORY;
    char path[4096];
    QvErrorCode rc = out ? FileName2PathEx(name, QV_IPC_FILE_SHM, path, sizeof path) : QV_ERR_INVALID_PARAM;
    if (rc != QV_OK) {
        delete h;
        // Callers see two outcomes of the name step: a bad argument, or for any other failure a
        // block that could not be created.
        return rc == QV_ERR_INVALID_PARAM ? QV_ERR_INVALID_PARAM : QV_ERR_IPC_CREATE;
    }
    u32 created = 0;
    h->info = FileOpenMapped(path, size, &created, &rc);
    if (!h->info) {
        delete h;
        // A length conflict keeps its own code. Otherwise the requested size tells the cases
        // apart: with 0 the caller wanted an existing block, so the answer is "missing".
        if (rc == QV_ERR_INVALID_LENGTH) return rc;
        return size ? QV_ERR_IPC_CREATE : QV_ERR_IPC_MISSING;
    }
    h->tag = kShmTag;
    // The size comes from the backing file's record, not from the argument, so an open with size 0
    // also learns how much to map.
    h->size = h->info->size;
    // mmap refuses a length of 0, so an empty block takes the same failure path without the call.
    void* map = h->size ? mmap(nullptr, h->size, PROT_READ | PROT_WRITE, MAP_SHARED, h->info->fd, 0) : MAP_FAILED;
    if (map == MAP_FAILED) {
        FileClose(h->info);
        delete h;
        return QV_ERR_IPC_CREATE;
    }
    h->data = static_cast<u8*>(map);
    *out = h;
    return QV_OK;
}

QvErrorCode UnixShmLock(QvShareMemHandle h, u32 ms)
{
    const QvErrorCode rc = CheckHandle(h);
    return rc != QV_OK ? rc : FileMutexWait(h->info, &h->owner, ms);
}

QvErrorCode UnixShmUnlock(QvShareMemHandle h)
{
    const QvErrorCode rc = CheckHandle(h);
    return rc != QV_OK ? rc : FileMutexRelease(h->info, &h->owner);
}

QvErrorCode UnixShmRead(QvShareMemHandle h, u32 offset, void* buf, u32 len)
{
    QvErrorCode rc = CheckHandle(h);
    if (rc == QV_OK && !buf) rc = QV_ERR_INVALID_PARAM;
    if (rc != QV_OK) return rc;
    // Checked before the copy, so a range that is partly outside moves no bytes at all.
    if (!InBlock(h, offset, len)) return QV_ERR_NO_MEMORY;
    memcpy(buf, h->data + offset, len);
    return QV_OK;
}

QvErrorCode UnixShmWrite(QvShareMemHandle h, u32 offset, const void* data, u32 len)
{
    QvErrorCode rc = CheckHandle(h);
    if (rc == QV_OK && !data) rc = QV_ERR_INVALID_PARAM;
    if (rc != QV_OK) return rc;
    if (!InBlock(h, offset, len)) return QV_ERR_NO_MEMORY;
    memcpy(h->data + offset, data, len);
    return QV_OK;
}

QvErrorCode UnixShmGetSize(QvShareMemHandle h, u32* size)
{
    const QvErrorCode rc = CheckHandle(h);
    // Any handle error is reported as an invalid parameter here, as is a NULL result pointer.
    if (rc != QV_OK || !size) return QV_ERR_INVALID_PARAM;
    *size = h->size;
    return QV_OK;
}

QvErrorCode UnixShmGetData(QvShareMemHandle h, void** data)
{
    const QvErrorCode rc = CheckHandle(h);
    if (rc != QV_OK || !data) return QV_ERR_INVALID_PARAM;
    *data = h->data;
    return QV_OK;
}

QvErrorCode UnixShmClose(QvShareMemHandle h)
{
    QvErrorCode rc = CheckHandle(h);
    if (rc != QV_OK) return rc;
    // Must come while info is still open, because the lock state is tied to that file.
    FileMutexDropOwner(h->info, &h->owner);
    // If the close fails the record and mapping are kept, so the handle stays usable for another
    // attempt. Unmapping afterwards is fine: a mapping outlives its descriptor.
    if ((rc = FileClose(h->info)) != QV_OK) return rc;
    munmap(h->data, h->size);
    QvMemSafeClear(h, sizeof *h);
    delete h;
    return QV_OK;
}

// ---- the runtime's API -----------------------------------------------------------------

QvErrorCode QvShareMemOpen(const char* name, u32 size, QvShareMemHandle* out)
{
    return UnixShmOpen(name, size, out);
}

QvErrorCode QvShareMemCreate2(const void*, u32 flag, const char* name, u32 size, QvShareMemHandle* out)
{
    if (flag) return QV_ERR_NOT_SUPPORTED;
    return UnixShmOpen(name, size, out);
}

QvErrorCode QvShareMemOpen2(u32 flag, const char* name, QvShareMemHandle* out)
{
    return QvShareMemCreate2(nullptr, flag, name, 0, out);
}

QvErrorCode QvShareMemLockTimeout(QvShareMemHandle h, u32 ms) { return UnixShmLock(h, ms); }
QvErrorCode QvShareMemLock(QvShareMemHandle h) { return UnixShmLock(h, 0xFFFFFFFFu); }
QvErrorCode QvShareMemUnlock(QvShareMemHandle h) { return UnixShmUnlock(h); }

QvErrorCode QvShareMemRead(QvShareMemHandle h, u32 offset, void* buf, u32 len)
{
    // The lock is recursive for its thread, so a caller that already holds it may still call this.
    // When the lock is not obtained nothing is copied.
    QvErrorCode rc = UnixShmLock(h, 0xFFFFFFFFu);
    if (rc != QV_OK) return rc;
    rc = UnixShmRead(h, offset, buf, len);
    UnixShmUnlock(h);
    return rc;
}

QvErrorCode QvShareMemWrite(QvShareMemHandle h, u32 offset, const void* data, u32 len)
{
    QvErrorCode rc = UnixShmLock(h, 0xFFFFFFFFu);
    if (rc != QV_OK) return rc;
    rc = UnixShmWrite(h, offset, data, len);
    UnixShmUnlock(h);
    return rc;
}

QvErrorCode QvShareMemGetSize(QvShareMemHandle h, u32* size) { return UnixShmGetSize(h, size); }
QvErrorCode QvShareMemGetData(QvShareMemHandle h, void** data) { return UnixShmGetData(h, data); }
QvErrorCode QvShareMemClose(QvShareMemHandle h) { return UnixShmClose(h); }

// ---- the runtime's OS start-up ------------------------------------------------------

QvErrorCode QvOsCommonLibInit()
{
    QvErrorCode rc = UnixIpcInit();
    if (rc != QV_OK) return rc;
    char path[4096];
    u32 created = 0;
    // The marker needs the IPC back end, so it comes second, and its failure stops the back end
    // again. The log starts last and needs no undoing.
    if (FileName2PathEx(kMarkerName, QV_IPC_FILE_SHM, path, sizeof path) != QV_OK ||
        (gs_hMap = FileOpen(path, 1, true, &created)) == nullptr) {
        UnixIpcDeinit();
        return QV_ERR_IPC_CREATE;
    }
    QvLogInit();
    return QV_OK;
}

QvErrorCode QvOsCommonLibFinal()
{
    QvLogFinal();
    QvErrorCode rc = QV_OK;
    // The pointer is cleared only after a successful close, so a failed one can be tried again by
    // a later call.
    if (gs_hMap && (rc = FileClose(gs_hMap)) == QV_OK) gs_hMap = nullptr;
    QvCommReleaseIfIdle();
    const QvErrorCode ipc = UnixIpcDeinit();
    // The back end is stopped even when the marker did not close; the earlier error is the one
    // reported.
    return rc != QV_OK ? rc : ipc;
}

u32 QvCommonVersionNumber() { return 0x06040002u; }
