// News of writes to a token between the users of one machine.
//
// Everything a user's processes keep of a token is shared in that user's
// private IPC directory, so another user's writes never reach it.  Each
// user therefore leaves news of its own writes where every user can see it
// and none can touch another's: a file per user and token in /dev/shm (the
// system's directory: root's, sticky, open to all), made by its writer,
// with one link, and readable by no one else.  The user's processes make it
// when they first open the token, so that a directory filled later cannot
// keep a write's news from being left.  A write moves the file's times
// forward (by a whole second where the file system keeps no finer time); a
// PIN change also makes the file one byte longer, so that readers can tell
// it from other writes.  The reader looks only at what stat shows of the
// files of other users (owner, links, inode, size and times), so another
// user learns from them no more than that the token was written.
// The "news.dir" setting names another directory of that kind (tests use
// one of their own); every user of a token must see the same one.
//
// Safe against other users: no one can change or remove another's file
// (sticky directory), nor make a file of another owner, nor set one's times
// back to what they were.  A file counts only for the user its name names
// and who owns it (its own name and the kQvNewsFilesPerUser names it fell
// back to last), so one account is one user's news however many files it
// makes; what it writes can at most
// make a reader read the token again (or, with a PIN change's news, ask for
// the PIN again).  A writer takes no file it did not make, nor one with
// other links (where users may link each other's files, another user's
// link moves it to a new name), and takes no lock: no other user can make
// it wait.
#pragma once
#include <string>

#include "QvTypes.h"

// The key of a token's news: hex digits of a digest of the token's type and
// serial, so that the serial itself is not shown.
std::string QvNewsKey(u32 tokenType, const u8* serial, u32 length);

// What a write announces: a write to the token, and a change of a PIN
// (which is also a write).
constexpr u32 kQvNewsWrite = 1;
constexpr u32 kQvNewsPin = 2;

// What the other users of the machine have announced for a token: values
// that move with every write (writes) and with every PIN change (pins);
// each 0 while there has been none.
struct QvNewsSeen {
    u64 writes;
    u64 pins;
};

// Names a user falls back to that count for its news (the ones it wrote
// last); past kQvNewsFilesMax counted files of all users together (someone
// with that many accounts filling the directory) writes is a fresh random
// value at each call, so that the reader reads the token again rather than
// keep a stale copy, while pins moves only with the PIN changes of the
// files taken in: the overflow ends no login.
constexpr u32 kQvNewsFilesPerUser = 4;
constexpr u32 kQvNewsFilesMax = 4096;

// Makes (or finds again) this user's news file for the token and keeps it
// open in the process.  QV_ERR_NOT_SUPPORTED where the directory is not
// the system's kind (no news is left or read there at all); another error
// where the file cannot be had, and then no write may go to the token.
QvErrorCode QvNewsReady(const char* key);

// This user wrote to the token (kinds: kQvNewsWrite, kQvNewsPin).  Fails
// where the news cannot be left.
QvErrorCode QvNewsAnnounce(const char* key, u32 kinds = kQvNewsWrite);

// What the other users have announced for the token.  Fails where the
// directory cannot be trusted.  A call costs one read of a kernel queue of
// the directory's changes where the kernel gives one (inotify), else a stat
// of the directory and of the other users' files.
QvErrorCode QvNewsOthers(const char* key, QvNewsSeen* seen);

// The directory of the news: the "news.dir" setting, else /dev/shm.
std::string QvNewsDir();

// The same in a directory named here; it must be root's and sticky as the
// system's is.
QvErrorCode QvNewsReadyIn(const char* dir, const char* key);
QvErrorCode QvNewsAnnounceIn(const char* dir, const char* key, u32 kinds = kQvNewsWrite);
QvErrorCode QvNewsOthersIn(const char* dir, const char* key, QvNewsSeen* seen);
