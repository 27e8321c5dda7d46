// A file system of a test's own, mounted on a private directory and made
// as the system's news directory is (root's, sticky, open to all): a
// tmpfs that holds only a few files, or an ext4 of 128-byte inodes, whose
// times are whole seconds.  Only root can mount: Made() is false with why
// elsewhere, and the test skips.
#pragma once
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "spawn.h"
#include "temp_dir.h"

namespace testmount {

class MountedDir {
public:
    enum Kind { kFewInodes, kWholeSeconds };
    // On a directory of its own, or over the one named (a test's news
    // directory, so that every settings file that names it names the new
    // file system).
    explicit MountedDir(Kind kind, unsigned inodes = 16, const std::string& over = "")
    {
        if (geteuid() != 0) {
            why_ = "mounting needs root";
            return;
        }
        if (over.empty()) {
            base_ = testtmp::MakeTempDir("mounted");
            if (base_.empty() || chmod(base_.c_str(), 0755) != 0) {
                why_ = "no directory to mount on";
                return;
            }
            dir = base_ + "/fs";
            if (mkdir(dir.c_str(), 0755) != 0) return;
        } else {
            dir = over;
        }
        if (kind == kFewInodes) {
            const std::string options = "nr_inodes=" + std::to_string(inodes) + ",mode=1777,size=1m";
            mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        } else {
            const std::string image = base_ + "/ext4.img";
            std::string out;
            mounted_ = testspawn::Run({"/usr/bin/truncate", "-s", "8M", image}, &out) == 0 &&
                       testspawn::Run({"/sbin/mkfs.ext4", "-q", "-I", "128", image}, &out) == 0 &&
                       testspawn::Run({"/bin/mount", "-o", "loop,nosuid,nodev", image, dir}, &out) == 0;
        }
        if (!mounted_ || chmod(dir.c_str(), 01777) != 0) why_ = "the test's file system could not be mounted";
    }
    ~MountedDir()
    {
        if (mounted_) umount2(dir.c_str(), MNT_DETACH);
        testtmp::RemoveTempDir(base_);
    }
    MountedDir(const MountedDir&) = delete;
    MountedDir& operator=(const MountedDir&) = delete;

    bool Made() const { return mounted_ && why_.empty(); }
    // A user takes every inode left (a tmpfs of few inodes): files are made
    // as uid until the file system has no room for one.
    bool FillAs(uid_t uid) const
    {
        // Opened before the uid changes: the directory may lie below one
        // the other uid cannot pass (a checkout in a 0700 mktemp -d).
        const int at = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (at < 0) return false;
        const pid_t pid = fork();
        if (pid == 0) {
            if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
            for (int i = 0;; ++i) {
                const int fd = openat(at, ("fill" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
                if (fd < 0) _exit(errno == ENOSPC ? 0 : 1);
                close(fd);
            }
        }
        close(at);
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const std::string& why() const { return why_; }
    std::string dir;

private:
    std::string base_, why_;
    bool mounted_ = false;
};

}  // namespace testmount
