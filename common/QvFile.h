// File-system helpers: existence and directory tests, open/close, whole and
// partial reads and writes, directory creation along a path, and directory
// search with a wildcard pattern.  Paths are bytes; the search and the
// create function accept '\' as well as '/'.
#pragma once
#include <cstdio>
#include <string>

#include "QvTypes.h"

// The search record made by QvFileSearchInitA.
struct BlkFileSearchTag {
    void* dir;              // DIR*, null once closed
    char dirPath[4097];     // always ends in '/'
    char pattern[4097];     // empty: every entry
    char result[4097];      // last match: dirPath + entry name
};

// Files named by a setting or a caller are read (and written) only when
// they are regular files: a FIFO, a device or a directory in their place is
// refused at once, never opened in a way that waits.

u32 QvFileIsExistA(const char* path);
// The path names a regular file (links followed), judged without opening
// it: for a file handed to dlopen or exec, which would open (and wait on)
// a FIFO.
bool QvFileIsRegularA(const char* path);
// A program that may be started: an absolute path naming a regular file
// this process may execute.
bool QvFileIsProgramA(const char* path);
// *isDir = 1 when the path itself is a directory (a symbolic link is not
// followed).
QvErrorCode QvFileIsDirectoryA(const char* path, u32* isDir);
QvErrorCode QvFileOpenA(FILE** out, const char* path, const char* mode);
QvErrorCode QvFileClose(FILE** h);
// mode 1: at the end; otherwise at the start.
QvErrorCode qvFileWrite(FILE* h, const void* data, u32 len, u32 mode);
// The whole file in a new buffer with a terminating zero byte (free with
// QvMemFree); *len excludes the terminator.  Missing: QV_ERR_IPC_CREATE;
// not a regular file: QV_ERR_INVALID_PARAM.
QvErrorCode QvFileReadA(const char* path, u8** out, u32* len);
// The same for a file of at most maxLen bytes (below 4 GiB); a larger one
// gives QV_ERR_INVALID_LENGTH and nothing is read.
QvErrorCode QvFileReadUpToA(const char* path, u32 maxLen, u8** out, u32* len);
// The same as text: empty for a missing, larger or irregular file.  The
// read buffer is wiped, for files that may hold secrets.
std::string QvFileReadTextUpToA(const char* path, u32 maxLen);
// Exactly len bytes at offset; fewer: QV_ERR_INVALID_DATA.
QvErrorCode QvFileReadPartA(const char* path, u32 offset, void* buf, u32 len);
// mode 1 appends; any other mode replaces the file.  A missing file is made
// (0666 filtered by the umask); an entry of another kind is refused.
QvErrorCode QvFileWriteA(const char* path, const void* data, u32 len, u32 mode);
// Rewrites a region of an existing file (growing it with zeros when the
// offset lies beyond its end).  The new content goes to a temporary file
// that replaces the old one in one rename, so a crash never loses it.
QvErrorCode QvFileWritePartA(const char* path, u32 offset, const void* data, u32 len);
// One directory (0777 filtered by the umask); failure: the errno value.
u32 qv_create_dirA(const char* path);
// Creates the missing directories along the path, then the last component
// as a directory (isDir) or an empty file (0666 filtered by the umask).
// 0 when the path exists afterwards; failure: the errno value, or
// QV_ERR_INVALID_PARAM for a null or over-long path.
u32 QvFileCreateA(const char* path, u32 isDir);

QvErrorCode QvFileSearchInitA(const char* dir, const char* pattern, BlkFileSearchTag** out);
// Full path of the next entry matching the pattern ("." and ".." skipped),
// valid until the next call; null at the end.
const char* QvFileSearchFirstA(BlkFileSearchTag* s);
const char* QvFileSearchNextA(BlkFileSearchTag* s);
QvErrorCode QvFileSearchReleaseA(BlkFileSearchTag** s);
