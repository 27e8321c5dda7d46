// The Unix back end of the runtime's named IPC objects: object names and
// keys, the private IPC directory, lock files with their fcntl protocol, and
// the per-process registry of open lock files.
//
// Every object lives in one directory private to the user (the setting
// "ipc.dir", by default "com.quorv.ipc/" in the user's runtime directory,
// see UnixIpcDefaultDir): mode 0700, refused when it is a link or
// belongs to someone else.  Lock files are 0600 and never opened through a
// link.  Semaphore keys are random, drawn afresh whenever a set must be
// made, and recorded in that directory (see QvEvent.cpp), so no other user
// can compute them or keep them taken, and test runs with their own
// directory never meet ours.
//
// A lock file carries three one-byte record locks:
//   byte 0  exclusive  held while a process opens, creates or closes the file
//   byte 1  shared     held by every process that has the file open
//   byte 2  exclusive  the named mutex / shared-memory lock itself
// fcntl locks belong to the process, and closing any descriptor of a file
// drops all of them; so every runtime copy loaded in one process shares one
// descriptor per path through the registry, and the byte-2 lock is counted
// per path (BlkFileInfoTag), not per handle.
#pragma once
#include <pthread.h>
#include <sys/types.h>

#include <string>

#include "QvErrors.h"
#include "QvTypes.h"

// Kinds of FileName2Path: the lock-file prefix.
enum : u32 {
    QV_IPC_FILE_MUTEX = 1,  // "mtx."
    QV_IPC_FILE_SHM = 2,    // "shm."
    QV_IPC_FILE_EVENT = 3,  // "sem.": the key of a named event's semaphore set
};
// Kinds of UnixName2Key: the key prefix.
enum : u32 {
    QV_IPC_KEY_S = 1,      // "s."
    QV_IPC_KEY_EVENT = 2,  // "e."
    QV_IPC_KEY_M = 3,      // "m."
};

// One path open in this process (shared by every handle and every runtime
// copy of the process).  The owner fields belong to the byte-2 lock.
struct BlkFileInfoTag {
    pthread_mutex_t* mtx;  // recursive; held together with byte 2
    char path[4096];
    u32 size;
    i32 fd;
    u32 refCount;          // handles of this process on the path
    u64 ownerTid;          // thread holding byte 2 in this process, 0 none
    u32 ownerDepth;        // nested holds through all handles of the path
};

// A thread's hold of a named lock through one handle.
struct BlkMtxOwnerTag {
    u64 tid;    // 0 = none
    u32 depth;
};

// ---- names and keys --------------------------------------------------------
// The 131-multiplier hash of the kind prefix and the name, 31 bits; 0 for a
// NULL or empty name.
u32 UnixName2Key(u32 kind, const char* name);
// Where the IPC directory is when "ipc.dir" is not set, with a trailing
// '/'; nothing is made but, in the home fallback, ~/.cache.
std::string UnixIpcDefaultDir();
// The IPC directory with a trailing '/', created 0700 when missing.  A link,
// a non-directory or another owner is refused with QV_ERR_IPC_CREATE; a
// directory of ours with other rights (too wide, or cut by the umask) is set
// to 0700.
QvErrorCode UnixIpcDir(std::string* dir);
// The lock-file path of a named object: directory, kind prefix, the name with
// blank, '/' and '\' turned into '_'.  NULL when the directory is refused,
// the name is NULL or empty, or the path does not fit.
char* FileName2Path(const char* name, u32 kind, char* buf, u32 size);
// As FileName2Path, with the reason: QV_ERR_INVALID_PARAM for a bad or too
// long name, the directory's error otherwise.
QvErrorCode FileName2PathEx(const char* name, u32 kind, char* buf, u32 size);

// Target of /proc/self/exe; an empty string when it cannot be read.
u32 GetExecutableFilePath(char* buf, u32 size);
// Name of this process's registry record inside the IPC directory:
// "qv.<exe key>.<pid>".  Where an entry that is not a plain file of ours
// stands under it, the record takes the same name with ".1" to ".7" after it.
char* GetSHDataName(char* buf, u32 size);

// ---- runtime start-up of the back end -----------------------------------------
QvErrorCode UnixIpcInit();
QvErrorCode UnixIpcDeinit();

// ---- record locks ------------------------------------------------------------------
// lockType F_RDLCK or F_WRLCK on the byte at offset; tries 0xFFFFFFFF blocks,
// otherwise that many non-blocking attempts 1 ms apart (at least one).
QvErrorCode FileRecordLockGet(int fd, short lockType, u32 offset, u32 tries);
QvErrorCode FileRecordUnlock(int fd, u32 offset);
QvErrorCode SetSyncLock(int fd);
QvErrorCode ReleaseSyncLock(int fd);
QvErrorCode SetShareLock(int fd);
// 1 another process holds the file open, 0 none, -1 the query failed.
int CheckShareLock(int fd);

// ---- lock files -----------------------------------------------------------------------
// Opens (size 0: only a file some process holds open) or creates/joins (size
// > 0) the lock file, sharing one record per path in the process.  *created
// is 1 when this call made the file or took over an abandoned one.  A second
// open in the process that asks for more than the recorded size fails with
// QV_ERR_INVALID_LENGTH.  rc (optional) receives the reason of a NULL result.
BlkFileInfoTag* FileOpen(const char* path, u32 size, bool zeroIfUnused, u32* created,
                         QvErrorCode* rc = nullptr);
// FileOpen of a file its caller maps (zeroed when every holder left it):
// every byte has real blocks before it returns, so that no store through
// the mapping can find the file system full (SIGBUS).  Where the blocks
// cannot be had the open fails with QV_ERR_IPC_CREATE, and a file it was
// to grow keeps its size.
BlkFileInfoTag* FileOpenMapped(const char* path, u32 size, u32* created, QvErrorCode* rc = nullptr);
// Replaces fallocate for the whole process (nullptr restores it): a test
// plays a file system that cannot allocate ahead (EOPNOTSUPP).
typedef int (*UnixFallocateProc)(int fd, int mode, off_t offset, off_t len);
void UnixIpcSetTestFallocate(UnixFallocateProc proc);
QvErrorCode FileClose(BlkFileInfoTag* info);

// ---- the byte-2 lock shared by named mutexes and shared memory -----------------
// Recursive for the holding thread across every handle of the path.
QvErrorCode FileMutexWait(BlkFileInfoTag* info, BlkMtxOwnerTag* owner, u32 ms);
QvErrorCode FileMutexRelease(BlkFileInfoTag* info, BlkMtxOwnerTag* owner);
// Gives up whatever the calling thread still holds through this handle (a
// handle destroyed while held).
void FileMutexDropOwner(BlkFileInfoTag* info, BlkMtxOwnerTag* owner);

// The calling thread's id as the locks record it (never 0).
u64 UnixCurrentTid();
