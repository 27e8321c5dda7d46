// A local user made for one test (useradd, as root only) and removed again
// (userdel) when the test ends, so that tests can act as a second real uid
// and leave the machine as they found it.  useradd and userdel lock the
// user database: a test running beside another that does the same retries
// for a bounded while.
#pragma once
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "spawn.h"

namespace testuser {

inline bool CanMakeUsers()
{
    return geteuid() == 0 && access("/usr/sbin/useradd", X_OK) == 0 && access("/usr/sbin/userdel", X_OK) == 0 &&
           access("/usr/bin/setpriv", X_OK) == 0;
}

class TempUser {
public:
    TempUser() = default;
    TempUser(const TempUser&) = delete;
    TempUser& operator=(const TempUser&) = delete;
    ~TempUser() { Remove(); }

    // Makes a system user (no home made, no login shell, no lastlog entry)
    // whose home is the given path.  False when it could not be made.
    bool Make(const std::string& home)
    {
        static std::atomic<int> serial{0};
        name_ = "qvt" + std::to_string(getpid()) + "x" + std::to_string(serial++);
        if (!Retry({"/usr/sbin/useradd", "--system", "--no-create-home", "--no-log-init", "--user-group", "--home-dir",
                    home, "--shell", "/usr/sbin/nologin", name_})) {
            name_.clear();
            return false;
        }
        struct passwd pw;
        struct passwd* found = nullptr;
        std::vector<char> buf(16384);
        if (getpwnam_r(name_.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
            Remove();
            return false;
        }
        uid_ = found->pw_uid;
        gid_ = found->pw_gid;
        return true;
    }

    void Remove()
    {
        if (name_.empty()) return;
        Retry({"/usr/sbin/userdel", name_});
        name_.clear();
    }

    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::string& name() const { return name_; }

private:
    // Exit code 10 of useradd/userdel is "cannot lock the user database":
    // another test holds it for a moment.
    static bool Retry(const std::vector<std::string>& argv)
    {
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::string out;
            const int rc = testspawn::Run(argv, &out, {testspawn::kDevNull, testspawn::kInherit, testspawn::kDevNull},
                                          60000);
            if (rc == 0) return true;
            if (rc != 10 && rc != 1) return false;
            usleep(200000);
        }
        return false;
    }

    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace testuser
