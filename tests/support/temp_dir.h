// Private directories for tests that run side by side.  Each is removed whole
// afterwards, so a failed mkdtemp gives no directory at all, never a shared
// one such as /tmp itself.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "spawn.h"

namespace testtmp {

// A new directory /tmp/<prefix>-XXXXXX; "" when none could be made.
inline std::string MakeTempDir(const std::string& prefix)
{
    std::string path = "/tmp/" + prefix + "-XXXXXX";
    return mkdtemp(&path[0]) ? path : "";
}

// Removes a directory MakeTempDir made with all it holds; nothing for "".
inline void RemoveTempDir(const std::string& dir)
{
    if (!dir.empty()) testspawn::Run({"/bin/rm", "-rf", dir});
}

// A directory for the news of writes between users, made as the system's is
// (sticky and open to all; it serves only where the test runs as root) in a
// test's own directory, so that the test leaves no news in /dev/shm.  For
// the "news.dir" setting.
inline std::string MakeNewsDir(const std::string& base)
{
    const std::string dir = base + "/news";
    if (mkdir(dir.c_str(), 0700) == 0) chmod(dir.c_str(), 01777);
    return dir;
}

// A whole file as text; "" when it cannot be read.
inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace testtmp
