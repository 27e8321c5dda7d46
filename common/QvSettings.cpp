#include "QvSettings.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <type_traits>

#include "QvCommon.h"
#include "QvErrors.h"
#include "QvFile.h"

namespace {

// The build names the system file from its install prefix.
#ifndef TOKENP11_SETTINGS_FILE
#define TOKENP11_SETTINGS_FILE "/etc/tokenp11/settings"
#endif
constexpr const char* kDefaultPath = TOKENP11_SETTINGS_FILE;
constexpr size_t kMaxFileSize = 1 << 20;

struct Settings {
    bool loaded = false;
    std::map<std::string, std::string> values;
};

// The store is made at the first read and freed by the last finaliser of
// the module that holds it: the library's own unload finalisers (the device
// close of its stop at process exit) still read settings, and a module that
// is unloaded leaves nothing behind.  A read after that gives the built-in
// default.  At process exit that finaliser runs while threads of the
// application may still be inside the library, reading settings: the lock
// is therefore not part of the store but lives as long as the module (a
// mutex needs no destruction), and the store is freed under it.
std::mutex g_lock;
Settings* g_store = nullptr;  // under g_lock
bool g_storeFreed = false;    // under g_lock

// Under g_lock.
Settings* Store()
{
    if (!g_store && !g_storeFreed) g_store = new (std::nothrow) Settings;
    return g_store;
}

// Destructor priorities run from the highest number down, after every
// finaliser without one: 101 is the last.
__attribute__((destructor(101))) void FreeStore()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_storeFreed = true;
    delete g_store;
    g_store = nullptr;
}
static_assert(std::is_trivially_destructible_v<std::mutex>, "the lock outlives every reader at exit");

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Only a regular file is read, and nothing waits on a FIFO or a device
// named as the settings file.  A file too large to be settings is not read
// at all: cut short, its last line could give a value cut short.
std::string ReadFile(const std::string& path) { return QvFileReadTextUpToA(path.c_str(), kMaxFileSize); }

void Parse(const std::string& text, std::map<std::string, std::string>* out)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = Trim(line.substr(0, eq));
        if (key.empty()) continue;
        (*out)[key] = Trim(line.substr(eq + 1));
    }
}

bool Lookup(const char* key, std::string* value)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Settings* s = Store();
    if (!s) return false;
    if (!s->loaded) {
        Parse(ReadFile(QvSettingsPath()), &s->values);
        s->loaded = true;
    }
    auto it = s->values.find(key ? key : "");
    if (it == s->values.end()) return false;
    *value = it->second;
    return true;
}

bool ParseHex(const std::string& text, std::vector<u8>* out)
{
    std::vector<u8> bytes;
    int hi = -1;
    for (char c : text) {
        if (isspace(static_cast<unsigned char>(c)) || c == ':') {
            if (hi >= 0) return false;  // a digit pair split by a separator
            continue;
        }
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return false;
        if (hi < 0) {
            hi = v;
        } else {
            bytes.push_back(static_cast<u8>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) return false;
    out->swap(bytes);
    return true;
}

}  // namespace

std::string QvSettingsPath()
{
    // secure_getenv: a set-uid program never takes its settings from the
    // environment of whoever started it.
    const char* env = secure_getenv("TOKENP11_SETTINGS");
    return env && *env ? env : kDefaultPath;
}

std::string QvSettingString(const char* key, const char* def)
{
    std::string value;
    if (Lookup(key, &value)) return value;
    return def ? def : "";
}

u32 QvSettingU32(const char* key, u32 def)
{
    std::string value;
    if (!Lookup(key, &value) || value.empty()) return def;
    errno = 0;
    char* end = nullptr;
    const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    const unsigned long long v = strtoull(value.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    if (errno || !end || *end || v > 0xFFFFFFFFull || value[hex ? 2 : 0] == '-') return def;
    return static_cast<u32>(v);
}

u16 QvSettingMakerVid()
{
    const u32 vid = QvSettingU32("usb.maker_vid", QV_DEFAULT_MAKER_VID);
    return vid <= 0xFFFF ? static_cast<u16>(vid) : QV_DEFAULT_MAKER_VID;
}

bool QvSettingHex(const char* key, const char* defHex, std::vector<u8>* out)
{
    if (!out) return false;
    std::string value;
    if (Lookup(key, &value) && ParseHex(value, out)) return true;
    return ParseHex(defHex ? defHex : "", out);
}

namespace {
std::atomic<u32> g_generation{0};
}  // namespace

void QvSettingsReload()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_generation.fetch_add(1, std::memory_order_relaxed);
    Settings* s = g_store;
    if (!s) return;
    s->values.clear();
    s->loaded = false;
}

u32 QvSettingsGeneration() { return g_generation.load(std::memory_order_relaxed); }
