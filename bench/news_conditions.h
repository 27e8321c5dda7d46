// The news directory of the library (its "news.dir" setting) under the
// conditions the benchmarks measure the calls that need no card in, shared
// by bench_p11 and bench_slot:
//   - no other user's news (the directory holds the benchmark's own files);
//   - 10 other users' news of writes to the token, each file made as its
//     user makes it: a child of fork under a uid of its own that calls the
//     library's own announcement, so that the files follow the library's
//     format, whatever it is;
//   - a busy directory, as /dev/shm is on a desktop: 300 files that are no
//     news, and one more made and removed every 50 ms for as long as the
//     condition holds (by a thread of the benchmark, which loads the other
//     module's rows alike).
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/QvErrors.h"
#include "common/QvNews.h"
#include "slot/QvTokenFunList.h"

namespace benchnews {

enum class News { None, OtherUsers, Busy };

// One condition: the suffix of its rows' names (none for the plain rows) and
// what the rows measure under it.
struct Condition {
    News news;
    const char* suffix;
    const char* what;
};

constexpr int kOtherUsers = 10;
constexpr uid_t kFirstOtherUid = 54321;  // the other users: 54321 .. 54330
constexpr int kUnrelatedFiles = 300;
constexpr int kChurnMs = 50;
constexpr std::chrono::seconds kSettle{2};

constexpr Condition kConditions[] = {
    {News::None, "", "no other user's news"},
    {News::OtherUsers, "_news10", "10 other users' news files of the token"},
    {News::Busy, "_busynews", "a busy news directory: 300 unrelated files, one made and removed every 50 ms"},
};

// The key the GM driver gives the token's news: the card's serial as it
// reports it, which is the serial vtoken inserted it with.
inline std::string GmKey(const std::string& serial)
{
    return QvNewsKey(QV_TOKEN_TYPE_GM, reinterpret_cast<const u8*>(serial.data()), static_cast<u32>(serial.size()));
}

// The names the benchmark gives what is no news: far from the library's.
constexpr char kUnrelatedPrefix[] = "bench-unrelated.";

class NewsDir {
public:
    ~NewsDir() { StopChurn(); }

    // Brings the directory to a condition for the token of key (nothing when
    // it is there already); "" when done, else why not.  The library's next
    // call may find news in the change: the caller makes one, untimed.
    std::string Set(News news, const std::string& dir, const std::string& key)
    {
        if (news == now_ && dir == dir_ && key == key_) return "";
        StopChurn();
        bool changed = Clear(dir);
        now_ = News::None;
        dir_ = dir;
        key_ = key;
        if (news == News::OtherUsers) {
            if (std::string why = MakeOtherUsers(); !why.empty()) return why;
            changed = true;
        }
        // Other users' files are older than the calls that find them, and a
        // reader may look at a directory that has just changed more closely:
        // a quiet condition's rows begin well after its change.
        if (changed && news != News::Busy) std::this_thread::sleep_for(kSettle);
        if (news == News::Busy) {
            for (int i = 0; i < kUnrelatedFiles; ++i)
                if (!Touch(std::to_string(i))) return "cannot make the unrelated files in " + dir;
            stop_ = false;
            churn_ = std::thread([this] { Churn(); });
        }
        now_ = news;
        return "";
    }

private:
    News now_ = News::None;
    std::string dir_, key_;
    std::thread churn_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;  // under lock_

    void StopChurn()
    {
        if (!churn_.joinable()) return;
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        churn_.join();
    }

    bool Touch(const std::string& name)
    {
        const int fd = open((dir_ + "/" + kUnrelatedPrefix + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        close(fd);
        return true;
    }

    // A file made and the one before removed, every kChurnMs.
    void Churn()
    {
        std::unique_lock<std::mutex> hold(lock_);
        for (unsigned long n = 0;; ++n) {
            Touch("churn." + std::to_string(n));
            if (n > 0) unlink((dir_ + "/" + kUnrelatedPrefix + "churn." + std::to_string(n - 1)).c_str());
            if (wake_.wait_for(hold, std::chrono::milliseconds(kChurnMs), [this] { return stop_; })) {
                unlink((dir_ + "/" + kUnrelatedPrefix + "churn." + std::to_string(n)).c_str());
                return;
            }
        }
    }

    // The directory as the benchmark found it: only the files of its own
    // user that are not the benchmark's unrelated ones.  Whether it removed
    // anything.
    static bool Clear(const std::string& dir)
    {
        DIR* d = opendir(dir.c_str());
        if (!d) return false;
        std::vector<std::string> gone;
        while (const dirent* e = readdir(d)) {
            struct stat st;
            if (e->d_name[0] == '.' || fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (st.st_uid != geteuid() || strncmp(e->d_name, kUnrelatedPrefix, sizeof kUnrelatedPrefix - 1) == 0)
                gone.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
        for (const std::string& path : gone) unlink(path.c_str());
        return !gone.empty();
    }

    // What of the directory is the token's news: the entries whose name holds
    // the key, by owner.
    std::vector<uid_t> Owners() const
    {
        std::vector<uid_t> owners;
        DIR* d = opendir(dir_.c_str());
        if (!d) return owners;
        while (const dirent* e = readdir(d)) {
            struct stat st;
            if (strstr(e->d_name, key_.c_str()) && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                owners.push_back(st.st_uid);
        }
        closedir(d);
        return owners;
    }

    std::string MakeOtherUsers()
    {
        if (geteuid() != 0)
            return "skipped: other users' news files need root (this benchmark runs as uid " +
                   std::to_string(geteuid()) + ")";
        // The key must be the one the library gives the token: its own news,
        // left by the benchmark's writes to the token, carries it.
        bool own = false;
        for (uid_t owner : Owners()) own = own || owner == geteuid();
        if (!own) return "no news file of the library's own in " + dir_ + " holds the key " + key_;
        // The other users reach the directory through the benchmark's own.
        const std::string parent = dir_.substr(0, dir_.rfind('/'));
        struct stat st;
        if (stat(parent.c_str(), &st) != 0 || chmod(parent.c_str(), (st.st_mode & 07777) | 0011) != 0)
            return "cannot open " + parent + " to other users";
        for (int i = 0; i < kOtherUsers; ++i) {
            const uid_t uid = kFirstOtherUid + static_cast<uid_t>(i);
            const pid_t pid = fork();
            if (pid == 0)
                _exit(setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0 &&
                              QvNewsAnnounceIn(dir_.c_str(), key_.c_str()) == QV_OK
                          ? 0
                          : 1);
            int status = 0;
            if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return "user " + std::to_string(uid) + " could not leave its news in " + dir_;
        }
        int others = 0;
        for (uid_t owner : Owners()) others += owner >= kFirstOtherUid && owner < kFirstOtherUid + kOtherUsers;
        if (others < kOtherUsers) return "the other users' news files are not in " + dir_;
        return "";
    }
};

}  // namespace benchnews
