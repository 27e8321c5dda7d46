// The threads of this process, as /proc lists them: a case whose code under
// test starts threads checks that none outlives the call.
#pragma once
#include <dirent.h>
#include <unistd.h>

#include <cstddef>

namespace testthreads {

inline size_t Threads()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Whether this process is back to at most n threads: a thread just joined
// may still be listed for a moment, one left running stays.
inline bool ThreadsBackTo(size_t n)
{
    for (int i = 0; i < 300 && Threads() > n; ++i) usleep(10000);
    return Threads() <= n;
}

}  // namespace testthreads
