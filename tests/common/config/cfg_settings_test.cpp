// Local settings in place of the built-in defaults of the configuration data,
// and the rule that a secret is never printed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "QvCfgItems.h"
#include "cfg_test_util.h"
#include "common/QvSettings.h"

using namespace cfgtest;

namespace {

// These four differ from the values ExpectBuiltIn checks, so a read tells which source it came
// from. The hex is upper case because Hex prints upper case and the two are compared as text.
const char* const kUserPin = "51836204";
const char* const kSoPin = "77461029";
const char* const kAuthKeyHex = "00112233445566778899AABBCCDDEEFF";
const char* const kFormHex = "0106393133373734";  // 01 06 "913774"

// Each test points TOKENP11_SETTINGS at a path of its own, fills it with Write or leaves it
// absent, then calls Open for a new handle on the built-in data. Raw, Hex and Filter read through
// that handle, so they need Open first.
class LocalSettings : public testing::Test {
protected:
    std::string dir, path;
    BlkCfgTag* cfg = nullptr;

    void SetUp() override
    {
        char tmpl[] = "/tmp/qvcfg-settings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/settings";
        setenv("TOKENP11_SETTINGS", path.c_str(), 1);
        QvSettingsReload();
    }
    void TearDown() override
    {
        QvCfgRelease(cfg);
        // The path may be a file, a directory or absent, so both calls are made and their results
        // ignored. If it stayed, the rmdir of dir would fail on a directory that is not empty.
        unlink(path.c_str());
        rmdir(path.c_str());
        rmdir(dir.c_str());
        // The environment belongs to the whole process, so later tests would otherwise still be
        // pointed at this path.
        unsetenv("TOKENP11_SETTINGS");
        QvSettingsReload();
    }
    void Write(const std::string& text)
    {
        std::ofstream(path) << text;
        QvSettingsReload();
    }
    void Open()
    {
        QvCfgRelease(cfg);
        // Cleared so that cfg does not keep a released handle if the next call fails, as TearDown
        // releases it again. ASSERT_EQ leaves only this helper, not the test that called it.
        cfg = nullptr;
        ASSERT_EQ(QvCfgInitBuiltin(&cfg), QV_OK);
    }
    std::string Raw(u32 id)
    {
        char buf[128];
        u32 len = sizeof buf;
        EXPECT_EQ(QvCfgGetValue(cfg, id, buf, &len), QV_OK);
        return std::string(buf, len);
    }
    std::string Hex(u32 id)
    {
        std::string hex;
        char two[3];
        // The unsigned type matters: where char is signed, byte 0x91 would widen to FFFFFF91 and
        // the three-byte buffer would keep FF.
        for (unsigned char c : Raw(id)) {
            snprintf(two, sizeof two, "%02X", c);
            hex += two;
        }
        return hex;
    }
    std::string Filter(u32 lang)
    {
        QvCfgSetLangId(cfg, lang);
        char buf[256];
        u32 len = sizeof buf;
        EXPECT_EQ(QvCfgGetString(cfg, CFG_USB_ALLOW_FILTER, buf, &len), QV_OK);
        return buf;
    }
    void ExpectBuiltIn()
    {
        EXPECT_EQ(Raw(CFG_DEFAULT_USER_PIN), "47203958");
        EXPECT_EQ(Raw(CFG_DEFAULT_SO_PIN), "30927617");
        EXPECT_EQ(Hex(CFG_DEFAULT_DEVICE_AUTH_KEY), "3A64DF045B17B043B058D2A40A994986");
        EXPECT_EQ(Hex(CFG_PIN_FORM_VALUE), "01083836303239333731");
        char filter[32];
        snprintf(filter, sizeof filter, "HID=%04XC11F", CFG_BUILTIN_MAKER_VID);
        EXPECT_EQ(Filter(1), filter);
    }
};

TEST_F(LocalSettings, MissingFileKeepsTheBuiltInValues)
{
    Open();
    ExpectBuiltIn();
}

TEST_F(LocalSettings, UnreadableFileKeepsTheBuiltInValues)
{
    // Reading a directory as a file fails even for root, whom a file of mode 0 would not stop.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // a directory where the file should be
    QvSettingsReload();
    Open();
    ExpectBuiltIn();
}

TEST_F(LocalSettings, FileReplacesTheBuiltInValues)
{
    Write(std::string("pin.default_user = ") + kUserPin + "\npin.default_so = " + kSoPin +
          "\ndevice.default_auth_key = " + kAuthKeyHex + "\npin.form_value = " + kFormHex +
          "\nusb.maker_vid = 0x1234\n");
    Open();
    EXPECT_EQ(Raw(CFG_DEFAULT_USER_PIN), kUserPin);
    EXPECT_EQ(Raw(CFG_DEFAULT_SO_PIN), kSoPin);
    EXPECT_EQ(Hex(CFG_DEFAULT_DEVICE_AUTH_KEY), kAuthKeyHex);
    EXPECT_EQ(Hex(CFG_PIN_FORM_VALUE), kFormHex);
    // The setting supplies the four digits after HID= and C11F stays, in all three languages.
    for (u32 lang : {0u, 1u, 2u}) EXPECT_EQ(Filter(lang), "HID=1234C11F");
    // Untouched items keep their values.
    u32 v = 0;
    ASSERT_EQ(QvCfgGetU4(cfg, CFG_USER_PIN_MAX_LEN, &v), QV_OK);
    EXPECT_EQ(v, 16u);
}

TEST_F(LocalSettings, MalformedValuesKeepTheBuiltInValues)
{
    Write("pin.default_user = " + std::string(65, '1') +  // over the 64 bytes readers take
          "\ndevice.default_auth_key = 3A9\n"              // odd digits
          "pin.form_value = zz\n"
          "usb.maker_vid = 0x10000\n");
    Open();
    ExpectBuiltIn();
}

TEST_F(LocalSettings, OnlyTheBuiltInDataSetIsOverridden)
{
    Write(std::string("pin.default_user = ") + kUserPin + "\n");
    // A caller's own copy of the data is read as it stands.
    const Bytes copy(g_pu1ConfigProjTKX + 4, g_pu1ConfigProjTKX + g_u4ConfigProjTKXSize);
    // The copy skips the 4 length bytes at the front of the built-in data, because QvCfgInit takes
    // the bare record area.
    Handle h(copy);
    ASSERT_EQ(h.rc, QV_OK);
    char buf[16];
    u32 len = sizeof buf;
    ASSERT_EQ(QvCfgGetValue(h.cfg, CFG_DEFAULT_USER_PIN, buf, &len), QV_OK);
    EXPECT_EQ(std::string(buf, len), "47203958");
}

// Runs fn with stdout and stderr going to a file; returns what was written.
std::string CaptureOutput(const std::function<void()>& fn)
{
    char tmpl[] = "/tmp/qvcfg-out-XXXXXX";
    const int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    // Text still buffered from before would otherwise come out during the redirect and count as
    // fn's.
    fflush(stdout);
    fflush(stderr);
    // Descriptors 1 and 2 themselves are switched, so output that bypasses stdio lands in the file
    // as well.
    const int savedOut = dup(1), savedErr = dup(2);
    dup2(fd, 1);
    dup2(fd, 2);
    fn();
    // Flushed before the old descriptors return; text left in the buffers would go to the real
    // output and be missed.
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    // Opened anew by name, so reading starts at the first byte, while fd stands at the end of what
    // was written.
    std::ifstream in(tmpl);
    std::stringstream ss;
    ss << in.rdbuf();
    close(fd);
    unlink(tmpl);
    return ss.str();
}

TEST_F(LocalSettings, SecretsAreNeverPrinted)
{
    Write(std::string("pin.default_user = ") + kUserPin + "\npin.default_so = " + kSoPin +
          "\ndevice.default_auth_key = " + kAuthKeyHex + "\npin.form_value = " + kFormHex + "\n");
    const std::string out = CaptureOutput([&] {
        // Opening and releasing happen inside the capture, so whatever they print is searched too.
        Open();
        for (u32 id : {CFG_DEFAULT_USER_PIN, CFG_DEFAULT_SO_PIN, CFG_DEFAULT_DEVICE_AUTH_KEY, CFG_PIN_FORM_VALUE}) {
            // The 8-digit PINs just fit 8 bytes and the 16-byte key does not, so the loop covers
            // success as well as failure. Results go unchecked, since the output is what counts.
            u8 buf[8];
            u32 len = sizeof buf;  // too small: the failure path must stay silent too
            QvCfgGetValue(cfg, id, buf, &len);
            char text[8];
            len = sizeof text;
            QvCfgGetString(cfg, id, text, &len);
        }
        QvCfgRelease(cfg);
        cfg = nullptr;
    });
    // The short literal is the text part of the form value, which would show if the bytes were
    // printed raw instead of as hex. The last two are built-in PINs, which must stay out of the
    // output as well.
    for (const char* secret : {kUserPin, kSoPin, kAuthKeyHex, "913774", "47203958", "30927617"})
        EXPECT_EQ(out.find(secret), std::string::npos) << "printed: " << secret;
}

TEST_F(LocalSettings, TheGeneratorDoesNotEchoRecordValues)
{
    // A table with a fault next to a secret: the build stops with a line
    // number and the reason, never the value.
    const std::string table = dir + "/records.txt";
    std::ofstream(table) << "0x00000012 raw DEFAULT_USER_PIN\n    value = \"" << kUserPin
                         << "\"\n0x00000012 raw DEFAULT_SO_PIN\n    value = \"" << kSoPin << "\"\n";
    const std::string cmd = std::string("/usr/bin/python3 ") + TOKENP11_SOURCE_DIR +
                            "/common/cfgdata/gen_cfgdata.py " + table + " " + dir + "/out 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_NE(pclose(p), 0);
    EXPECT_NE(out.find("records.txt:3:"), std::string::npos) << out;
    EXPECT_EQ(out.find(kUserPin), std::string::npos) << out;
    EXPECT_EQ(out.find(kSoPin), std::string::npos) << out;
    // TearDown removes dir with rmdir, which needs it empty.
    unlink(table.c_str());
}

}  // namespace
