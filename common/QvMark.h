// Marks of unfinished work: a piece of work that takes several card
// commands, which the card cannot make one transaction of, leaves a mark in
// this user's private IPC directory from before its first command to after
// its last.  A mark that a later call finds names work that a kill or a
// crash cut short, so that the call can report it or clear up after it.
//
// A mark is a small 0600 file, never followed through a link; its name is
// built by the caller from what identifies the work (the token's serial,
// the object).  Only the user's own processes see it.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "QvTypes.h"

// Records the mark with its text (replacing one of the same name).
QvErrorCode QvMarkSet(const std::string& name, const std::string& text);
// True, with its text, when the mark is there.
bool QvMarkGet(const std::string& name, std::string* text);
// Removes the mark, and the half-written one that a writer killed while
// replacing it left.
void QvMarkClear(const std::string& name);
// Hands the work a mark names to the other processes of the user: the mark
// is named anew so that its owner part names no running process (its owner
// found it cannot finish the work, which a later process must).  Its text
// stays.  QV_ERR_NOT_FOUND when there is no such mark.
QvErrorCode QvMarkLeave(const std::string& name);
// Bytes of any kind (a card's serial, a file name) as a part of a mark's
// name: hex, so that no two parts meet in one name.
std::string QvMarkHex(const void* data, size_t length);
// The names of the marks there are whose name begins with prefix, in no
// particular order.
std::vector<std::string> QvMarkList(const std::string& prefix);

// Work that another process of the user may find half done while it is
// still being done names its owner in its mark: "<pid>.<start time>", which
// no later process that gets the same pid shares.
std::string QvMarkOwner();
// Whether the process an owner part names still runs (this one included).
// A process that has ended but not been reaped yet no longer runs.
bool QvMarkOwnerRuns(const std::string& owner);

// A tally: a count that the user's processes advance together and that
// outlives every one of them, kept beside the marks ("tally.<name>").  It
// starts at a random figure when it is made, so that a tally made again
// (its file removed meanwhile) does not give an earlier one's figures.
// It also names the process whose adds came last: the adds from runStart
// to count are all that process's.  The file holds this record as it is.
// Callers serialise the processes that use one tally (a device lock).
#pragma pack(push, 1)
struct QvMarkTallyTag {
    u64 count;
    u64 runStart;
    char writer[32];  // its owner part (QvMarkOwner), NUL-terminated; empty before the first add
};
#pragma pack(pop)
static_assert(sizeof(QvMarkTallyTag) == 48, "a tally is 48 bytes");
// Read makes the tally when it is missing.
QvErrorCode QvMarkTallyRead(const std::string& name, QvMarkTallyTag* tally);
QvErrorCode QvMarkTallyAdd(const std::string& name);
// Whether no process but the one owner names has added to the tally since
// it stood at `then`.
bool QvMarkTallyOnlyBy(const QvMarkTallyTag& now, u64 then, const std::string& owner);
