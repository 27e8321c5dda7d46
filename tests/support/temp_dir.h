// Private directories for tests that run side by side.  Each is removed whole
// afterwards, so a failed mkdtemp gives no directory at all, never a shared
// one such as /tmp itself.
#pragma once
#include <stdlib.h>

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

// A whole file as text; "" when it cannot be read.
inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace testtmp
