// News files of a token's other users, made by root for tests: as many
// users as a test needs, none of them an account.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace testnews {

// The news files of n users (uids from first on), each as its writer makes
// it: owned by the uid its name names, one link, the owner's mode, the
// header, and a PIN change in those whose uid is a multiple of 100.  Only
// root can give files away.
inline bool MakeFilesOfUsers(const std::string& dir, const std::string& key, uid_t first, unsigned n)
{
    static const char kHeader[] = "com.quorv.news 1\n";
    constexpr size_t kHeaderLen = sizeof kHeader - 1;
    for (unsigned i = 0; i < n; ++i) {
        const uid_t uid = first + i;
        const std::string name = dir + "/com.quorv.news." + key + "." + std::to_string(uid);
        const int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        const off_t size = static_cast<off_t>(kHeaderLen + (uid % 100 == 0 ? 1 : 0));
        const bool made = fd >= 0 && write(fd, kHeader, kHeaderLen) == static_cast<ssize_t>(kHeaderLen) &&
                          ftruncate(fd, size) == 0 && fchmod(fd, 0600) == 0 && fchown(fd, uid, uid) == 0;
        if (fd >= 0) close(fd);
        if (!made) return false;
    }
    return true;
}

}  // namespace testnews
