/*
 * Keeps one token's settings as a sorted in-memory map and mirrors them in a text file. Load fills
 * the map and fixes the path and directory that Save uses, so it has to run before Save. Set
 * changes memory only; Save then rewrites the whole file from the map, so blank and # lines read
 * by Load are not kept. CleanTemporaries deletes by the name prefix Save gives its temporary
 * files, so it must not run while another save in that directory is under way.
 */
#include "VtState.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vt {
namespace {

constexpr const char* kHeader = "vtoken-state 1";
constexpr const char* kTempPrefix = ".tmp-";

// Keeping spaces, '=' and '#' out of keys lets Load find the separator and tell entries from
// comment lines.
bool KeyOk(const std::string& k) {
    if (k.empty() || k.size() > 128) return false;
    for (char c : k)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

// A newline in a value would become a second line of the file. The unsigned loop variable lets
// bytes from 0x80 up, such as UTF-8, pass the control-character test.
bool ValueOk(const std::string& v) {
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

bool CardState::Load(const std::string& dir, const std::string& serial, std::string* err) {
    dir_ = dir;
    serial_ = serial;
    path_ = dir + "/" + serial + ".state";
    kv_.clear();
    std::ifstream in(path_);
    existed_ = static_cast<bool>(in);
    if (!existed_) return true;
    std::string line;
    if (!std::getline(in, line) || line != kHeader) {
        *err = "state file " + path_ + " is not a vtoken state file";
        return false;
    }
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The first separator splits the line, so "a = b = c" gives key "a" and value "b = c".
        size_t eq = line.find(" = ");
        if (eq == std::string::npos || !KeyOk(line.substr(0, eq))) {
            *err = "state file " + path_ + " has a malformed line";
            return false;
        }
        // A repeated key keeps its last value.
        kv_[line.substr(0, eq)] = line.substr(eq + 3);
    }
    return true;
}

std::string CardState::Get(const std::string& key) const {
    auto it = kv_.find(key);
    return it == kv_.end() ? std::string() : it->second;
}

bool CardState::Set(const std::string& key, const std::string& value) {
    if (!KeyOk(key) || !ValueOk(value)) return false;
    kv_[key] = value;
    return true;
}

bool CardState::Save(std::string* err) {
    std::ostringstream os;
    os << kHeader << "\n";
    for (const auto& kv : kv_) os << kv.first << " = " << kv.second << "\n";
    const std::string text = os.str();

    // The temporary file sits in the target directory because rename cannot cross file systems.
    std::string tmpl = dir_ + "/" + kTempPrefix + serial_ + ".state-XXXXXX";
    int fd = mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot create a temporary state file: " + std::string(strerror(errno));
        return false;
    }
    size_t half = slowWriteMs_ ? text.size() / 2 : text.size();
    bool ok = WriteAll(fd, text.data(), half);
    if (ok && slowWriteMs_) {
        fsync(fd);
        usleep(slowWriteMs_ * 1000u);
        ok = WriteAll(fd, text.data() + half, text.size() - half);
    }
    // The pause applies to one save only, whether or not it succeeds.
    slowWriteMs_ = 0;
    ok = ok && fsync(fd) == 0;
    // close comes first in the expression so the descriptor is released even after a failed write.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmpl.c_str(), path_.c_str()) != 0) {
        *err = "cannot write " + path_ + ": " + strerror(errno);
        unlink(tmpl.c_str());
        return false;
    }
    int dfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    existed_ = true;
    return true;
}

void CardState::CleanTemporaries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d))
        if (strncmp(e->d_name, kTempPrefix, strlen(kTempPrefix)) == 0) unlinkat(dirfd(d), e->d_name, 0);
    closedir(d);
}

}  // namespace vt
