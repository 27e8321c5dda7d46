// A second local user of a test's token: a real uid with its own home,
// settings and IPC directory, on the same virtual bus as the test.
// Programs run as it through setpriv.  Made only where the test runs as
// root with useradd, userdel and setpriv at hand; removed with its home
// when the test ends.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "temp_user.h"
#include "vtoken_fixture.h"

namespace testuser {

class OtherUser {
public:
    OtherUser() = default;
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;
    ~OtherUser()
    {
        user_.Remove();
        testtmp::RemoveTempDir(home_);
    }
    // False with why when the machine cannot give one.  The programs named
    // must be reachable by the other user (every directory above them open
    // to others).
    bool Make(const vtokentest::Vtoken& vt, const std::vector<std::string>& programs, std::string* why)
    {
        if (!CanMakeUsers()) {
            *why = "a second user needs root, useradd, userdel and setpriv";
            return false;
        }
        for (const std::string& program : programs) {
            for (std::string dir = program; dir.size() > 1;) {
                dir = dir.substr(0, std::max<size_t>(dir.rfind('/'), 1));
                struct stat st;
                if (stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) {
                    *why = "another user cannot reach the build below " + dir;
                    return false;
                }
            }
        }
        home_ = testtmp::MakeTempDir("otheruser");
        if (home_.empty() || !user_.Make(home_) || chown(home_.c_str(), user_.uid(), user_.gid()) != 0 ||
            chmod(vt.dir.c_str(), 0711) != 0 || chmod(vt.socket.c_str(), 0666) != 0) {
            *why = "the second user could not be set up";
            return false;
        }
        settings_ = home_ + "/settings";
        std::ofstream(settings_) << "virtual_bus.socket = " << vt.socket << "\nipc.dir = " << home_
                                 << "/ipc\nnews.dir = " << vt.news << "\n";
        return chown(settings_.c_str(), user_.uid(), user_.gid()) == 0;
    }
    // The command line that runs argv as the other user.
    std::vector<std::string> As(const std::vector<std::string>& argv) const
    {
        std::vector<std::string> all = {"/usr/bin/setpriv",
                                        "--reuid=" + std::to_string(user_.uid()),
                                        "--regid=" + std::to_string(user_.gid()),
                                        "--clear-groups",
                                        "/usr/bin/env",
                                        "-u",
                                        "XDG_RUNTIME_DIR",
                                        "HOME=" + home_,
                                        "TOKENP11_SETTINGS=" + settings_};
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }

private:
    TempUser user_;
    std::string home_, settings_;
};

}  // namespace testuser
