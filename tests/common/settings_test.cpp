// Local settings: file overrides, fallbacks, malformed values.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/QvSettings.h"
#include "tests/support/bounded_child.h"

namespace {

// Runs the settings lookups against a private file in a fresh temporary directory, which the
// library finds through the TOKENP11_SETTINGS variable. SetUp points the variable there and
// reloads, Write replaces the file and reloads, and the tests then compare lookups with either the
// file's value or the fallback passed in. The variable and the loaded settings belong to the whole
// process, so a change to the file or its name needs QvSettingsReload before the next lookup, and
// TearDown clears both for the next test.
class SettingsFile : public testing::Test {
protected:
    std::string dir, path;
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qvsettings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/settings";
        setenv("TOKENP11_SETTINGS", path.c_str(), 1);
        QvSettingsReload();
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so the file goes first. A test that wrote no file
        // makes unlink fail, which does no harm.
        unlink(path.c_str());
        rmdir(dir.c_str());
        unsetenv("TOKENP11_SETTINGS");
        QvSettingsReload();
    }
    void Write(const std::string& text)
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the reload reads it.
        std::ofstream(path) << text;
        QvSettingsReload();
    }
};

TEST_F(SettingsFile, MissingFileMeansDefaults)
{
    EXPECT_EQ(QvSettingsPath(), path);
    EXPECT_EQ(QvSettingString("pin.default_user", "12345678"), "12345678");
    EXPECT_EQ(QvSettingU32("usb.maker_vid", 0x1234), 0x1234u);
    std::vector<u8> key;
    ASSERT_TRUE(QvSettingHex("device.default_auth_key", "0102 0A0b", &key));
    EXPECT_EQ(key, (std::vector<u8>{1, 2, 10, 11}));
}

TEST_F(SettingsFile, FileOverridesBuiltInValues)
{
    Write("# local overrides\n"
          "  pin.default_user =  87654321  \n"
          "usb.maker_vid = 0x2F0A   # hex\n"
          "ipc.dir=/tmp/x=y\n"
          "device.default_auth_key = 00:11:22:33\n"
          "unknown.key = ignored\n"
          "no equals sign here\n");
    EXPECT_EQ(QvSettingString("pin.default_user", "12345678"), "87654321");
    EXPECT_EQ(QvSettingU32("usb.maker_vid", 0), 0x2F0Au);
    EXPECT_EQ(QvSettingString("ipc.dir", ""), "/tmp/x=y") << "only the first '=' separates";
    std::vector<u8> key;
    ASSERT_TRUE(QvSettingHex("device.default_auth_key", "FF", &key));
    EXPECT_EQ(key, (std::vector<u8>{0x00, 0x11, 0x22, 0x33}));
    EXPECT_EQ(QvSettingString("pin.default_so", "so-default"), "so-default");
}

TEST_F(SettingsFile, MalformedValuesFallBack)
{
    // Each value breaks one rule: 12ab has letters without a 0x prefix, 0x100000000 is one above
    // the largest u32, -1 carries a sign, 0G has a bad digit and ABC has an odd digit count.
    Write("usb.maker_vid = 12ab\n"
          "big = 0x100000000\n"
          "neg = -1\n"
          "device.default_auth_key = 0G\n"
          "odd = ABC\n");
    EXPECT_EQ(QvSettingU32("usb.maker_vid", 7), 7u);
    EXPECT_EQ(QvSettingU32("big", 7), 7u);
    EXPECT_EQ(QvSettingU32("neg", 7), 7u);
    std::vector<u8> key;
    ASSERT_TRUE(QvSettingHex("device.default_auth_key", "AA", &key));
    EXPECT_EQ(key, (std::vector<u8>{0xAA}));
    ASSERT_TRUE(QvSettingHex("odd", "BB", &key));
    EXPECT_EQ(key, (std::vector<u8>{0xBB}));
    EXPECT_FALSE(QvSettingHex("odd", "B", &key)) << "a bad built-in value is reported, not guessed";
}

TEST_F(SettingsFile, DirectoryInPlaceOfFileIsIgnored)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    QvSettingsReload();
    EXPECT_EQ(QvSettingString("ipc.dir", "default"), "default");
    // The fixture's unlink cannot remove a directory, and its rmdir would fail while this one is
    // still inside.
    rmdir(path.c_str());
}

TEST_F(SettingsFile, MakerVendorIdOutOfRangeKeepsTheDefault)
{
    struct Case {
        const char* line;
        u16 vid;
    };
    // 0xFFFF is the largest u16 and 0 counts as a real value. Cut to 16 bits, 0x10000 would read
    // as 0, so expecting the default tells rejection from truncation.
    const Case cases[] = {
        {"", QV_DEFAULT_MAKER_VID},
        {"usb.maker_vid = 0x2F0A\n", 0x2F0A},
        {"usb.maker_vid = 0xFFFF\n", 0xFFFF},
        {"usb.maker_vid = 0x0\n", 0x0000},
        {"usb.maker_vid = 0x10000\n", QV_DEFAULT_MAKER_VID},
        {"usb.maker_vid = 0x1FFFF\n", QV_DEFAULT_MAKER_VID},  // not 0xFFFF: never masked
        {"usb.maker_vid = 0xFFFFFFFF\n", QV_DEFAULT_MAKER_VID},
        {"usb.maker_vid = 12ab\n", QV_DEFAULT_MAKER_VID},
    };
    for (const Case& c : cases) {
        Write(c.line);
        EXPECT_EQ(QvSettingMakerVid(), c.vid) << c.line;
    }
}

// A FIFO (also behind a link), or a device that never ends, named as the
// settings file: the defaults, at once.  Read in a child with an alarm, so a
// regression fails by that bound instead of hanging the test.
TEST_F(SettingsFile, OnlyRegularFilesAreReadAndNothingBlocks)
{
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const std::string link = dir + "/link";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    for (const std::string& named : {path, link, std::string("/dev/zero"), std::string("/dev/tty")}) {
        setenv("TOKENP11_SETTINGS", named.c_str(), 1);
        EXPECT_EQ(testbound::InChild([] {
                      QvSettingsReload();
                      const bool defaults = QvSettingString("ipc.dir", "default") == "default" &&
                                            QvSettingMakerVid() == QV_DEFAULT_MAKER_VID;
                      return std::string(defaults ? "defaults" : "read");
                  }),
                  "defaults")
            << named;
    }
    // TearDown knows only about path; a link left behind would keep the directory from being
    // removed.
    unlink(link.c_str());
    setenv("TOKENP11_SETTINGS", path.c_str(), 1);
}

// A file too large to be settings is not read at all: cut short, its last
// line could give a value cut short.
TEST_F(SettingsFile, OversizedFileMeansDefaults)
{
    const std::string line = "pin.default_user = 87654321\n";
    std::string text;
    while (text.size() <= (1u << 20)) text += line;
    // The line is 28 bytes, so the loop stops at 37450 copies, 1048600 bytes, just over 1 MiB.
    Write(text);
    EXPECT_EQ(QvSettingString("pin.default_user", "12345678"), "12345678");
    // The same line alone is honoured, so size and not content caused the fallback above.
    Write(line);
    EXPECT_EQ(QvSettingString("pin.default_user", "12345678"), "87654321");
}

}  // namespace
