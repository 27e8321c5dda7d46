// The build step that turns the table of records into the data set: exact
// bytes for a small table, and a refusal for every kind of faulty table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "cfg_test_util.h"

using namespace cfgtest;

namespace {

// Each test gets its own scratch directory. Run writes the table there as records.txt and starts
// the script on it, and Read then picks up what the script left under out, so a Read before a Run
// finds nothing.
class Generator : public testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvcfg-gen-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        const std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Runs the generator on the table; returns its exit status and output.
    int Run(const std::string& table, std::string* out)
    {
        // The stream is a temporary that closes at the end of this statement, so the table is on
        // disk before the script opens it.
        std::ofstream(dir + "/records.txt") << table;
        // popen hands over stdout alone; with stderr folded in, the refusal test can search the
        // message whichever stream it goes to.
        const std::string cmd = std::string("/usr/bin/python3 ") + TOKENP11_SOURCE_DIR +
                                "/common/cfgdata/gen_cfgdata.py " + dir + "/records.txt " + dir + "/out 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return -1;
        char buf[512];
        out->clear();
        while (fgets(buf, sizeof buf, p)) *out += buf;
        // This is a wait status, not a bare exit code; 0 means a normal exit with code 0. The -1
        // above is nonzero too, but then out stays empty and the message checks of the refusal
        // test fail.
        return pclose(p);
    }
    std::string Read(const std::string& name)
    {
        std::ifstream in(dir + "/out/" + name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// Both tests put this record first, and the four digits after HID= are the ones expected back as
// CFG_BUILTIN_MAKER_VID.
const char* const kFilter =
    "0x00110002 str USB_ALLOW_FILTER\n"
    "    en = HID=12345678\n    zh-CN = HID=12345678\n    zh-TW = HID=12345678\n";

TEST_F(Generator, SmallTableGivesExactBytes)
{
    std::string out;
    ASSERT_EQ(Run(std::string(kFilter) +
                      "# a comment\n"
                      "0x00010003 str PIN_NOUN\n"
                      "    en    = A\\r\\n$(0x00020010)\n"
                      "    zh-CN = 码\n"
                      "    zh-TW = \\sx\\s\n"
                      "0x00020010 u8 MIN\n    value = 8\n"
                      "0x00040001 u32 WORD\n    value = 0xA020\n"
                      "0x00000012 raw PIN\n    value = 01 08 \"86\"\n",
                  &out),
              0)
        << out;
    // The expected area keeps the order of the table. The reference stays as text, since it is
    // expanded on reading, and each \s of the table has become a space.
    const Bytes area = Cat({Str3(0x00110002, "HID=12345678"),
                            Str(0x00010003, {{0, "A\r\n$(0x00020010)"}, {1, "码"}, {2, " x "}}),
                            Num(0x00020010, 8, 1), Num(0x00040001, 0xA020, 4),
                            Record(0x00000012, {0x01, 0x08, '8', '6'})});
    std::string want;
    char hex[8];
    const u32 len = static_cast<u32>(area.size());
    // The length ahead of the area is big-endian, unlike the little-endian words inside the
    // records. Here the records take 62 + 48 + 9 + 12 + 12 = 143 bytes, so the list starts 0x00,
    // 0x00, 0x00, 0x8F.
    for (u8 b : Bytes{u8(len >> 24), u8(len >> 16), u8(len >> 8), u8(len)}) {
        snprintf(hex, sizeof hex, "0x%02X", b);
        want += want.empty() ? hex : std::string(", ") + hex;
    }
    for (u8 b : area) {
        snprintf(hex, sizeof hex, "0x%02X", b);
        want += std::string(", ") + hex;
    }
    // The record array has to be the first braced list in the file, because the search below stops
    // at the first { and the first }.
    std::string got = Read("QvCfgData.cpp");
    // Join the array's lines into one list to compare.
    const size_t open = got.find('{'), close = got.find('}');
    ASSERT_NE(open, std::string::npos);
    // Line breaks go and runs of spaces shrink to one, so the line length of the array is free;
    // the bytes and the separators must agree.
    std::string list;
    for (char c : got.substr(open + 1, close - open - 1))
        if (c != '\n') list += c;
    while (list.find("  ") != std::string::npos) list.erase(list.find("  "), 1);
    list.erase(0, list.find_first_not_of(' '));
    if (!list.empty() && list.back() == ',') list.pop_back();
    EXPECT_EQ(list, want);
    // The cells a handle finds values by ({group, index, column, type},
    // length, offset in the area), sorted: the first record's English text
    // (group 1, index 2) is 13 bytes at offset 13 and sorts after group 0.
    const size_t cells = got.find("g_CfgBuiltinCells[] = {");
    ASSERT_NE(cells, std::string::npos);
    // The first number packs group << 22 | index << 10 | column << 4 | type. Index 3, column 0 and
    // type 1 give 0xC00 + 1 = 0xC01; the length 17 is 16 characters plus the NUL.
    const size_t pin = got.find("{0x0000C01, 17, ", cells);  // group 0, index 3, column 0, type 1
    const size_t pinTw = got.find("{0x0000C21, 4, ", cells);  // column 2: " x " and its NUL
    const size_t min = got.find("{0x0004002, 1, ", cells);    // group 0, index 0x10, type 2
    // Offset 13 is the 8-byte record header plus the 5-byte entry header; the 4 length bytes ahead
    // of the area are not counted.
    const size_t filter = got.find("{0x0400801, 13, 13}", cells);
    ASSERT_NE(pin, std::string::npos);
    ASSERT_NE(pinTw, std::string::npos);
    ASSERT_NE(min, std::string::npos);
    ASSERT_NE(filter, std::string::npos);
    EXPECT_LT(pin, pinTw);
    EXPECT_LT(pinTw, min);
    EXPECT_LT(min, filter);

    const std::string items = Read("QvCfgItems.h");
    EXPECT_NE(items.find("CFG_PIN_NOUN"), std::string::npos);
    EXPECT_NE(items.find("= 0x00010003u;"), std::string::npos);
    EXPECT_NE(items.find("CFG_BUILTIN_MAKER_VID = 0x1234;"), std::string::npos);
}

TEST_F(Generator, FaultyTablesAreRefusedWithTheirLine)
{
    const struct {
        const char* what;
        std::string table;
        const char* line;  // "records.txt:N:"
        const char* reason;
    } cases[] = {
        {"missing language", "0x00010003 str A\n    en = a\n    zh-CN = b\n", ":1:", "lacks column(s) zh-TW"},
        {"duplicate group and index", "0x00020010 u8 A\n    value = 1\n0x00040010 u32 B\n    value = 1\n", ":3:",
         "already used"},
        {"duplicate name", "0x00020010 u8 A\n    value = 1\n0x00020011 u8 A\n    value = 1\n", ":3:",
         "name A already used"},
        {"type bits disagree", "0x00020010 u32 A\n    value = 1\n", ":1:", "type does not match"},
        {"reserved bits", "0x00021010 u8 A\n    value = 1\n", ":1:", "bits 12-15"},
        {"group 8", "0x00820010 u8 A\n    value = 1\n", ":1:", "group must be"},
        {"number too big", "0x00020010 u8 A\n    value = 256\n", ":2:", "does not fit"},
        {"bad raw", "0x00000012 raw A\n    value = 3A9\n", ":2:", "hex byte pairs"},
        {"bad escape", "0x00010003 str A\n    en = a\\q\n    zh-CN = b\n    zh-TW = c\n", ":2:", "unknown escape"},
        {"reference to a missing item",
         "0x00010003 str A\n    en = $(0x00010004)\n    zh-CN = b\n    zh-TW = c\n", ":2:", "missing item"},
        {"reference to a raw item",
         "0x00000012 raw P\n    value = 00\n0x00010003 str A\n    en = $(0x00000012)\n    zh-CN = b\n    zh-TW = c\n",
         ":4:", "raw item"},
        {"malformed reference", "0x00010003 str A\n    en = $(0xZZ)\n    zh-CN = b\n    zh-TW = c\n", ":2:",
         "malformed reference"},
        {"unterminated reference", "0x00010003 str A\n    en = $(0x1\n    zh-CN = b\n    zh-TW = c\n", ":2:",
         "unterminated"},
        {"reference loop",
         "0x00010003 str A\n    en = $(0x00010004)\n    zh-CN = a\n    zh-TW = a\n"
         "0x00010004 str B\n    en = $(0x00010003)\n    zh-CN = b\n    zh-TW = b\n",
         ":1:", "reference loop"},
        {"conversions differ", "0x00010003 str A\n    en = %d of %s\n    zh-CN = %s的%d\n    zh-TW = %d %s\n", ":3:",
         "conversions"},
        {"malformed id", "0x10003 str A\n    en = a\n    zh-CN = b\n    zh-TW = c\n", ":1:", "8 hex digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_NE(Run(std::string(kFilter) + c.table, &out), 0);
        // The filter record takes the first 4 lines.
        const int line = atoi(c.line + 1) + 4;
        EXPECT_NE(out.find("records.txt:" + std::to_string(line) + ":"), std::string::npos) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        struct stat st;
        // The cases share one directory that is not emptied between them, so a file written for
        // one faulty table would fail the later cases too.
        EXPECT_NE(stat((dir + "/out/QvCfgData.cpp").c_str(), &st), 0) << "no output from a faulty table";
    }
}

}  // namespace
