// News of writes to a token between the users of one machine.
//
// Everything a user's processes keep of a token is shared in that user's
// private IPC directory, so another user's writes never reach it.  Each
// user therefore leaves news of its own writes where every user can see it
// and none can touch another's: a file per user and token in /dev/shm (the
// system's directory: root's, sticky, open to all), owned by its writer and
// readable by no one else.  A write moves the file's modification time
// forward, always by at least a nanosecond; the reader looks only at what
// stat shows of the files of other users (their owner, inode and times), so
// another user learns from them no more than that the token was written.
// The "news.dir" setting names another directory of that kind (tests use
// one of their own); every user of a token must see the same one.
//
// Safe against other users: no one can change or remove another's file
// (sticky directory), nor make a file of another owner, nor set one's times
// back to what they were.  A file of their own can at most make a reader
// take the token's news as new, and read the token again.
#pragma once
#include <string>

#include "QvTypes.h"

// The key of a token's news: hex digits of a digest of the token's type and
// serial, so that the serial itself is not shown.
std::string QvNewsKey(u32 tokenType, const u8* serial, u32 length);

// This user wrote to the token.  Fails only where no news can be left (the
// directory is not the system's, the file cannot be made).
QvErrorCode QvNewsAnnounce(const std::string& key);

// A value that moves with every write the other users of the machine have
// announced for the token (0 while none has).  Fails where the directory
// cannot be trusted; past kQvNewsFilesMax files of other users (someone
// filling the directory) the value is a fresh random one at each call, so
// that the reader reads the token again rather than keep a stale copy.
constexpr u32 kQvNewsFilesMax = 256;
QvErrorCode QvNewsOthers(const std::string& key, u64* value);

// The same in a directory named here; it must be root's and sticky as the
// system's is.
QvErrorCode QvNewsAnnounceIn(const char* dir, const std::string& key);
QvErrorCode QvNewsOthersIn(const char* dir, const std::string& key, u64* value);
