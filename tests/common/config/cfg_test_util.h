// Builds configuration record areas byte by byte, independently of the
// module's own builders, so tests can hand QvCfgInit exact bytes.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/QvCfg.h"
#include "common/QvSettings.h"

namespace cfgtest {

using Bytes = std::vector<u8>;

inline void PutLe32(Bytes* b, u32 v)
{
    for (int i = 0; i < 4; ++i) b->push_back(static_cast<u8>(v >> (8 * i)));
}

inline Bytes Record(u32 id, const Bytes& value)
{
    Bytes b;
    PutLe32(&b, id);
    PutLe32(&b, static_cast<u32>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

inline Bytes Entry(u8 column, const std::string& text, bool nul = true)
{
    // Sized once and filled in place: GCC 12 misreads growth from a one-byte
    // vector as an overflow.
    const u32 length = static_cast<u32>(text.size() + (nul ? 1 : 0));
    Bytes b(5 + length, 0);
    b[0] = column;
    for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<u8>(length >> (8 * i));
    std::copy(text.begin(), text.end(), b.begin() + 5);
    return b;
}

// A string set with the given (column, text) entries.
inline Bytes Str(u32 id, const std::vector<std::pair<u8, std::string>>& texts)
{
    Bytes v;
    for (const auto& t : texts) {
        const Bytes e = Entry(t.first, t.second);
        v.insert(v.end(), e.begin(), e.end());
    }
    return Record(id, v);
}

// The same text in all three columns.
inline Bytes Str3(u32 id, const std::string& text)
{
    return Str(id, {{0, text}, {1, text}, {2, text}});
}

inline Bytes Num(u32 id, u32 value, int width)
{
    Bytes v;
    for (int i = 0; i < width; ++i) v.push_back(static_cast<u8>(value >> (8 * i)));
    return Record(id, v);
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A handle over an area; released when the holder goes.
struct Handle {
    BlkCfgTag* cfg = nullptr;
    QvErrorCode rc = 0;
    explicit Handle(const Bytes& area)
    {
        static const u8 kEmpty = 0;
        rc = QvCfgInit(area.empty() ? &kEmpty : area.data(), static_cast<u32>(area.size()), &cfg);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { QvCfgRelease(cfg); }

    // The expanded text, or the error code as text.
    std::string Text(u32 id) const
    {
        char buf[8192];
        u32 len = sizeof buf;
        const QvErrorCode r = QvCfgGetString(cfg, id, buf, &len);
        if (r) {
            char code[32];
            snprintf(code, sizeof code, "error %08X", r);
            return code;
        }
        return std::string(buf, len - 1);
    }
};

// A handle on the built-in data with no settings file: the built-in values
// themselves.
class BuiltinCfgTest : public testing::Test {
protected:
    BlkCfgTag* cfg = nullptr;
    void SetUp() override
    {
        setenv("TOKENP11_SETTINGS", "/nonexistent/tokenp11-settings", 1);
        QvSettingsReload();
        ASSERT_EQ(QvCfgInitBuiltin(&cfg), QV_OK);
    }
    void TearDown() override
    {
        QvCfgRelease(cfg);
        unsetenv("TOKENP11_SETTINGS");
        QvSettingsReload();
    }
};

}  // namespace cfgtest
