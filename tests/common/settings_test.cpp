// Local settings: file overrides, fallbacks, malformed values.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/QvSettings.h"

namespace {

class SettingsFile : public testing::Test {
protected:
    std::string dir, path;
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvsettings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/settings";
        setenv("TOKENP11_SETTINGS", path.c_str(), 1);
        QvSettingsReload();
    }
    void TearDown() override
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
        unsetenv("TOKENP11_SETTINGS");
        QvSettingsReload();
    }
    void Write(const std::string& text)
    {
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
    rmdir(path.c_str());
}

}  // namespace
