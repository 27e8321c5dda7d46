// A system whose table of semaphore sets is full, which any local user can
// bring about: while a TableFull lives, every new set the process asks for
// is refused as the kernel refuses it (ENOSPC), and sets that exist are
// still found.  A seam of the event layer plays it; the host's real table
// is never filled.
#pragma once
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>

#include "common/QvEvent.h"

namespace semtest {

inline int NoSetLeft(int key, int nsems, int flags)
{
    if (flags & IPC_CREAT) {
        errno = ENOSPC;
        return -1;
    }
    return semget(key, nsems, flags);
}

struct TableFull {
    TableFull() { UnixEventSetTestSemGet(NoSetLeft); }
    ~TableFull() { UnixEventSetTestSemGet(nullptr); }
    TableFull(const TableFull&) = delete;
    TableFull& operator=(const TableFull&) = delete;
};

}  // namespace semtest
