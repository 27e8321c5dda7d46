// The built-in configuration data set: every item a program reads is there
// with its type, every text has its three languages and expands cleanly.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "QvCfgItems.h"
#include "cfg_test_util.h"
#include "common/QvSettings.h"

using namespace cfgtest;

namespace {

// Checks the compiled-in configuration bytes in two independent ways: a small walker here splits
// the area into records, and a handle reads the same items through the QvCfg calls. Comparing the
// two shows whether an item is missing, has another type or is malformed inside. Further cases pin
// the values and texts that programs depend on, and the last one scans the source tree for literal
// ids and looks each up among the walked records. An id carries its type, so the same group and
// index under another type counts as a different record.
u32 Le32(const u8* p)
{
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

// Every record of the built-in area, walked independently of the parser.
std::map<u32, Bytes> BuiltinRecords()
{
    std::map<u32, Bytes> out;
    // The first four bytes hold the length of the area and belong to no record.
    const u8* area = g_pu1ConfigProjTKX + 4;
    const u32 len = g_u4ConfigProjTKXSize - 4;
    // Each record is an 8-byte header, id and then payload length, both little-endian, followed by
    // the payload. The loop goes on only while a whole header still fits.
    for (u32 pos = 0; pos + 8 <= len;) {
        const u32 id = Le32(area + pos), n = Le32(area + pos + 4);
        // The map keeps one payload per id, so a repeated id would replace the earlier one and
        // make the total in the length test come out short.
        out[id] = Bytes(area + pos + 8, area + pos + 8 + n);
        pos += 8 + n;
    }
    return out;
}

// Adds two readers to the shared fixture, which supplies the open handle cfg. Text leaves the
// handle in the language it was asked for, so a later language-dependent read must set its own.
class Builtin : public cfgtest::BuiltinCfgTest {
protected:
    std::string Text(u32 id, u32 lang)
    {
        QvCfgSetLangId(cfg, lang);
        char buf[4096];
        u32 len = sizeof buf;
        const QvErrorCode rc = QvCfgGetString(cfg, id, buf, &len);
        // The length returned includes the closing NUL, which is dropped here. A failed read gives
        // the word "error", so a comparison with the expected text fails visibly.
        return rc ? "error" : std::string(buf, len - 1);
    }
    u32 Number(u32 id)
    {
        // A start value that no expected number uses, so a read that leaves v unwritten cannot
        // look like a correct 0.
        u32 v = 0xDEADBEEF;
        EXPECT_EQ(QvCfgGetU4(cfg, id, &v), QV_OK) << std::hex << id;
        return v;
    }
};

TEST_F(Builtin, LengthWordIsBigEndianAndCoversTheRecords)
{
    // Big-endian, unlike the little-endian words inside the records; the count leaves out its own
    // four bytes.
    const u32 len = static_cast<u32>(g_pu1ConfigProjTKX[0]) << 24 | g_pu1ConfigProjTKX[1] << 16 |
                    g_pu1ConfigProjTKX[2] << 8 | g_pu1ConfigProjTKX[3];
    EXPECT_EQ(len + 4, g_u4ConfigProjTKXSize);
    u32 walked = 0;
    // Adds the 8 header bytes to each payload. A gap, a leftover tail or a duplicate id makes the
    // sum differ from the length word.
    for (const auto& r : BuiltinRecords()) walked += 8 + static_cast<u32>(r.second.size());
    EXPECT_EQ(walked, len) << "the records fill the area exactly";
}

// The items the programs read, with the type each reader expects: the product
// profile, the result messages, tokenui's dialogs and PIN rules, and the
// manager tool's windows.
const u32 kItemsRead[] = {
    // product profile, in field order
    0x0004000E, 0x00020010, 0x00020011, 0x00000012, 0x00020013, 0x00020014, 0x00000015, 0x00020016,
    0x00020017, 0x00000018, 0x00020019, 0x0002001A, 0x0001001B, 0x00120006, 0x00120033, 0x00120032,
    0x00120007, 0x00040001, 0x00120009, 0x00120037, 0x0012000B, 0x00120039, 0x0012000C, 0x0012003A,
    0x0012000D, 0x0012003B, 0x0012000E, 0x0012003C, 0x0012000A, 0x00120038, 0x00120035, 0x0012003D,
    0x00140001, 0x00110002, 0x00120010, 0x00120011, 0x0014001F, 0x00140013, 0x00140014, 0x00140015,
    0x00140012, 0x00140016, 0x0014001D, 0x0014001C, 0x0001000F, 0x00140022, 0x00140023, 0x00140024,
    0x00140021, 0x00140025, 0x00140020, 0x00140026, 0x00140030, 0x00110031, 0x0001000B, 0x00010007,
    0x00010006, 0x0011002D, 0x0011002E, 0x0010002F, 0x0012003F, 0x00120040, 0x00120041, 0x00120042,
    0x00120043, 0x00120044, 0x00140045, 0x00140047, 0x00140046, 0x00140048, 0x00140049,
    // result messages
    0x0001001D, 0x0001001E, 0x0001001F, 0x00010020, 0x00010021, 0x00010022, 0x00010023, 0x00010024,
    0x00010025, 0x00010026, 0x00010027, 0x00010028, 0x00010029, 0x0001002A, 0x0001002B, 0x0001002C,
    0x0001002D, 0x0001002E, 0x0001002F, 0x00010030, 0x00010031, 0x00010032, 0x00010033, 0x00010034,
    0x00010035, 0x00010036, 0x00010037, 0x00010038, 0x00010039, 0x0001003A, 0x0001003B, 0x0001003D,
    0x0001003E, 0x0001003F, 0x00010040, 0x00010041, 0x00010043, 0x00010045, 0x00010046, 0x00010047,
    0x00010048, 0x00010049, 0x0001004C, 0x00010053, 0x00010055, 0x00010057, 0x00010059, 0x0001005A,
    0x0001005B, 0x0021012E, 0x00210051, 0x0021012C,
    // tokenui dialogs
    0x00210011, 0x00210012, 0x00210013, 0x00210014, 0x00210085, 0x00210106, 0x0021007A, 0x0021007E,
    0x0021007F, 0x00210082, 0x00210084, 0x0021007D, 0x0021007C, 0x0021007B, 0x00210081, 0x00210080,
    0x00210083, 0x00210099, 0x0021009A, 0x00210001, 0x00210002, 0x00210070, 0x00210072, 0x0021006F,
    0x0021006D, 0x00210073, 0x00210074, 0x00010044, 0x00210075, 0x00210076, 0x0021006E, 0x00210122,
    0x00210123, 0x00210124, 0x00210125, 0x00210126, 0x00010056, 0x00210121, 0x0021006C, 0x0021009C,
    0x00210077, 0x00210120,
    // PIN rules
    0x00210089, 0x0021008A, 0x0021008B, 0x0021008C, 0x0021008D, 0x0021008E, 0x0021008F, 0x00210092,
    0x00210093, 0x00210091, 0x00220005,
    // manager tool
    0x0001000D, 0x00210016, 0x00210017, 0x0021001A, 0x00210025, 0x00210026, 0x00210028, 0x0021002E,
    0x002100CC, 0x00210042, 0x00210044, 0x00210045, 0x00210046, 0x00210047, 0x0021006A, 0x0021005E,
    0x0021005F, 0x00210061, 0x00210062, 0x00210063, 0x00210064, 0x00210065, 0x00210066, 0x00210067,
    0x00210069, 0x002100D8, 0x00210185, 0x00210186, 0x00210187,
};

// Ids are built as group << 20, type << 16 and index, so 0x00210089 is group 2, type 1, index
// 0x089. An item stored under another type therefore fails both checks, first in the raw records
// and then through the handle.
TEST_F(Builtin, EveryItemReadExistsWithItsType)
{
    const auto records = BuiltinRecords();
    for (u32 id : kItemsRead) {
        SCOPED_TRACE(testing::Message() << std::hex << "item 0x" << id);
        EXPECT_EQ(records.count(id), 1u);
        u32 len = 0;
        // With a null buffer the call only reports the length, so items of any size can be checked
        // without storage.
        EXPECT_EQ(QvCfgGetValue(cfg, id, nullptr, &len), QV_OK) << "present in the reader's column, same type";
    }
}

// The readers rely on these being absent: the deny filter, the second-chance
// PIN message, and two confirmation texts (the dialog keeps its own text).
TEST_F(Builtin, ItemsTheReadersExpectMissingAreMissing)
{
    for (u32 id : {0x00110003u, 0x0001004Du, 0x00210078u, 0x00210079u}) {
        u32 len = 0;
        EXPECT_EQ(QvCfgGetValue(cfg, id, nullptr, &len), QV_ERR_NOT_FOUND) << std::hex << id;
    }
}

// The printf conversions of a text, in order ("%%" is not one).
std::vector<std::string> Conversions(const std::string& text)
{
    std::vector<std::string> out;
    for (size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i)) {
        // Skips flags, width, precision and length modifiers to reach the conversion letter: in
        // "0x%08x!" the search passes 0 and 8, stops at x and yields "%08x".
        size_t j = text.find_first_not_of("-+ #0123456789.hlzjt", i + 1);
        // A percent sign with no conversion letter after it ends the scan.
        if (j == std::string::npos) break;
        if (text[j] != '%') out.push_back(text.substr(i, j + 1 - i));
        // Goes on after the conversion letter. For "%%" this steps over both signs, so the second
        // is not taken as the start of a new conversion.
        i = j + 1;
    }
    return out;
}

TEST_F(Builtin, EveryStringHasThreeLanguagesThatExpandAlike)
{
    for (const auto& r : BuiltinRecords()) {
        if (CfgItemType(r.first) != CFG_TYPE_STRING) continue;
        SCOPED_TRACE(testing::Message() << std::hex << "item 0x" << r.first);
        // Collects the language bytes met in this record; a failed insert means that a language
        // occurs twice.
        std::set<u8> columns;
        const Bytes& v = r.second;
        // A string payload is a row of entries, each with one language byte, a little-endian
        // length of four bytes and the text. The length includes the closing NUL.
        for (size_t pos = 0; pos + 5 <= v.size();) {
            const u32 t = Le32(&v[pos + 1]);
            // Has to stop the test rather than just report, because the lines below index the
            // payload with t.
            ASSERT_LE(pos + 5 + t, v.size());
            EXPECT_TRUE(columns.insert(v[pos]).second) << "one entry per language";
            // With t at 0 the next check would look at the last byte of the length word instead of
            // the end of a text.
            ASSERT_GT(t, 0u);
            // The text starts at pos + 5, so its last byte is at pos + 5 + t - 1.
            EXPECT_EQ(v[pos + 4 + t], 0) << "text ends in NUL";
            EXPECT_EQ(strlen(reinterpret_cast<const char*>(&v[pos + 5])), t - 1) << "no NUL inside";
            pos += 5 + t;
        }
        // Equality rejects a missing language and also an unknown fourth one.
        EXPECT_EQ(columns, (std::set<u8>{0, 1, 2}));

        const std::string en = Text(r.first, 1);
        const std::string zh = Text(r.first, 0);
        const std::string tw = Text(r.first, 2);
        for (const std::string* t : {&en, &zh, &tw}) {
            EXPECT_NE(*t, "error");
            // References to other items are written $(0x...); one left in the expanded text means
            // that it was not resolved.
            EXPECT_EQ(t->find("$(0x"), std::string::npos) << *t;
        }
        // Callers pass the same arguments whatever the language. A translation with %s where the
        // English has %d, or with the two swapped, would make printf read an argument as the wrong
        // type.
        EXPECT_EQ(Conversions(zh), Conversions(en)) << zh;
        EXPECT_EQ(Conversions(tw), Conversions(en)) << tw;
    }
}

TEST_F(Builtin, ProductProfileValues)
{
    const struct {
        u32 id, value;
    } numbers[] = {
        {0x0004000E, 0x00584B54}, {0x00020010, 8},     {0x00020011, 16},     {0x00020013, 8},
        {0x00020014, 16},         {0x00020016, 6},     {0x00020017, 16},     {0x00020019, 2},
        {0x0002001A, 16},         {0x00120006, 0},     {0x00120033, 1},      {0x00120032, 1},
        {0x00120007, 1},          {0x00040001, 0},     {0x00120009, 0},      {0x00120037, 2},
        {0x0012000B, 0},          {0x00120039, 0},     {0x0012000C, 1},      {0x0012003A, 2},
        {0x0012000D, 1},          {0x0012003B, 2},     {0x0012000E, 2},      {0x0012003C, 2},
        {0x0012000A, 1},          {0x00120038, 2},     {0x00120035, 1},      {0x0012003D, 2},
        {0x00140001, 1},          {0x00120010, 0},     {0x00120011, 1},      {0x0014001F, 0xA020},
        {0x00140013, 300},        {0x00140014, 300},   {0x00140015, 300},    {0x00140012, 300},
        {0x00140016, 300},        {0x0014001D, 300},   {0x0014001C, 300},    {0x00140022, 0x3E00},
        {0x00140023, 0xBE00},     {0x00140024, 0x800F}, {0x00140021, 0x6621}, {0x00140025, 0x6623},
        {0x00140020, 0x6633},     {0x00140026, 2},     {0x00140030, 0x401},  {0x0012003F, 1},
        {0x00120040, 1},          {0x00120041, 1},     {0x00120042, 2},      {0x00120043, 2},
        {0x00120044, 2},          {0x00140045, 120},   {0x00140047, 120},    {0x00140046, 30},
        {0x00140048, 30},         {0x00140049, 3},     {0x00220005, 0},
    };
    // Number reads through QvCfgGetU4 whatever type the id carries, so the table can mix types.
    for (const auto& n : numbers) EXPECT_EQ(Number(n.id), n.value) << std::hex << n.id;

    // Read in the OS language column: identifiers, the same in every column.
    EXPECT_EQ(Text(0x0001001B, 0), "QVKey");
    EXPECT_EQ(Text(0x0001000F, 0), "Quorvex CSP V6.0 support Linux for TKX");
    EXPECT_EQ(Text(0x0001000D, 0), "6.3.1.0");
    EXPECT_EQ(Text(0x00110031, 1), "JITAPPLICATION_SM2");
    EXPECT_EQ(Text(0x0001000B, 1), "RHM Certificate Authority");
    EXPECT_EQ(Text(0x00010007, 1), "Quorvex Ltd.");
    EXPECT_EQ(Text(0x00010006, 1), "Quorvex");
    EXPECT_EQ(Text(0x0011002D, 1), "Quorvex PKCS11 library");
    EXPECT_EQ(Text(0x0011002E, 1), "Quorvex USBKey");
    char filter[64];
    // The vendor part comes from the build constant, padded to four hex digits, so the expected
    // text follows the constant when it changes.
    snprintf(filter, sizeof filter, "HID=%04XC11F", CFG_BUILTIN_MAKER_VID);
    EXPECT_EQ(Text(0x00110002, 0), filter);
}

TEST_F(Builtin, BuiltInSecretsAndPinFormValue)
{
    // Returns just the bytes reported, so the comparisons below pin the length as well as the
    // content. Raw items have no language column and no added NUL.
    auto raw = [&](u32 id) {
        u8 buf[64];
        u32 len = sizeof buf;
        EXPECT_EQ(QvCfgGetValue(cfg, id, buf, &len), QV_OK);
        return Bytes(buf, buf + len);
    };
    EXPECT_EQ(raw(0x00000012), Bytes({'4', '7', '2', '0', '3', '9', '5', '8'}));
    EXPECT_EQ(raw(0x00000015), Bytes({'3', '0', '9', '2', '7', '6', '1', '7'}));
    EXPECT_EQ(raw(0x00000018), Bytes({0x3A, 0x91, 0xC5, 0xE7, 0x24, 0x0B, 0x6D, 0xF8, 0x19, 0x3E, 0x5A, 0x7C,
                                      0x2B, 0x60, 0x4D, 0x8F}));
    EXPECT_EQ(raw(0x0010002F), Bytes({0x01, 0x08, '8', '6', '0', '2', '9', '3', '7', '1'}));
}

TEST_F(Builtin, EnglishTextsAsTheProgramsShowThem)
{
    const struct {
        u32 id;
        const char* text;
    } texts[] = {
        {0x0001001D, "Change PIN successfully!"},
        {0x00010023, "Failed to wait mutex!"},
        {0x00010029, "Invalid parameter(s)!"},
        {0x0001002B, "Item was not found!"},
        {0x00010043, "Your PIN is wrong,you have %d chance(s) left to retry, continue?"},
        {0x00010049, "Your %s PIN has been locked, please contact the bank to unblock it!"},
        {0x00010048, "Unknown error, error code: 0x%08x!"},
        {0x0021007E, "Please input Device %s PIN (8-16 chars)"},
        {0x0021007A, "Verify EKey PIN"},
        {0x00210106, "Verify EKey Admin PIN"},
        {0x00210080, "AdminPIN:"},
        {0x00210083, "New UserPIN:"},
        {0x0021006C, "Message"},
        {0x0021006F, "PIN verification confirmation, %d time(s) left before EKey being locked."},
        {0x0021006D, "You are going to change the PIN of your EKey.\r\nPress \"OK\" button on the EKey if you want to "
                     "continue.\r\nPress \"C\" button to cancel the operation."},
        {0x00210089, "Invalid PIN！"},
        {0x00210017, "TKX EKey Management Tool(Quorvex R Type)"},
        {0x00210025, "Change USBKey PIN"},
        {0x00210026, "EKey Info"},
        {0x00210016, "Logo_Long.bmp"},
        {0x00210051, "The PIN of your EKey isn't set, please set it on the EKey!"},
        {0x00010059, "You don't need to unblock the EKey PIN if it is not locked"},
    };
    // Compares expanded texts, in which references to other items have already been replaced.
    for (const auto& t : texts) EXPECT_EQ(Text(t.id, 1), t.text) << std::hex << t.id;
    // The stored form keeps its references.
    char stored[64];
    u32 len = sizeof stored;
    // Text has changed the language on this handle, so it is set again to read the English column
    // directly.
    QvCfgSetLangId(cfg, 1);
    ASSERT_EQ(QvCfgGetValue(cfg, 0x0001001D, stored, &len), QV_OK);
    // QvCfgGetValue returns the text as stored while QvCfgGetString fills in the reference:
    // $(0x00010003) becomes "PIN", as the first row of the table above shows. Writing the word out
    // in the data would pass that table and fail here.
    EXPECT_STREQ(stored, "Change $(0x00010003) successfully!");
    EXPECT_EQ(Text(0x0021007E, 0), "请输入设备%s的PIN码（8-16个字符）");
    EXPECT_EQ(Text(0x0021007E, 2), "請輸入裝置%s的PIN碼（8-16個字元）");
}

// The source scan below finds only ids written as numbers. Code that uses these names depends on
// the constants, so their values are pinned here.
TEST_F(Builtin, NamedIdsAreTheTableIds)
{
    EXPECT_EQ(CFG_CUSTOMER_TAG, 0x0004000Eu);
    EXPECT_EQ(CFG_DEFAULT_USER_PIN, 0x00000012u);
    EXPECT_EQ(CFG_PIN_FORM_VALUE, 0x0010002Fu);
    EXPECT_EQ(CFG_USB_ALLOW_FILTER, 0x00110002u);
    EXPECT_EQ(CFG_PIN_ALLOW_ONE_CLASS, 0x00220005u);
}

// ---- the source tree ----------------------------------------------------------------------

void SourceFiles(const std::string& dir, std::vector<std::string>* out)
{
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened adds no files and raises no error.
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // The leading dot covers "." and "..", without which the recursion would never end, and
        // hidden directories. Names starting with "build" are left out as well.
        if (name[0] == '.' || name.rfind("build", 0) == 0) continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        // lstat reports a link as a link, so a linked directory is not entered and a link cycle
        // cannot trap the walk.
        if (lstat(path.c_str(), &st)) continue;
        if (S_ISDIR(st.st_mode))
            SourceFiles(path, out);
        else if (name.size() > 2 && (name.substr(name.size() - 2) == ".h" || name.substr(name.size() - 4) == ".cpp"))
            out->push_back(path);
    }
    closedir(d);
}

// Code that reads an item by a literal id (rather than by its CFG_ name)
// must name one that exists.
TEST_F(Builtin, EveryLiteralIdReadBySourceCodeExists)
{
    std::vector<std::string> files;
    // The tests directory is not in the list, so ids that tests probe because they are absent do
    // not count as errors.
    for (const char* dir : {"common", "crypto", "slot", "drivers", "PKCS11", "skf", "tokenui", "tokenmanager", "tools"})
        SourceFiles(std::string(TOKENP11_SOURCE_DIR) + "/" + dir, &files);
    // Without this a wrong source path would let the test pass with nothing scanned.
    ASSERT_FALSE(files.empty());
    const auto records = BuiltinRecords();
    // The cast matters for bytes above 0x7F, as in UTF-8 text: passing a negative char to isxdigit
    // is undefined.
    auto isHex = [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (const std::string& f : files) {
        std::ifstream in(f);
        std::stringstream ss;
        // Reads the whole file at once, so a call spread over several lines is still seen as one.
        ss << in.rdbuf();
        const std::string src = ss.str();
        for (const char* fn : {"QvCfgGetValue", "QvCfgGetString", "QvCfgGetU1", "QvCfgGetU2", "QvCfgGetU4",
                               "GetString", "GetU4", "GetValue"}) {
            const size_t n = strlen(fn);
            for (size_t at = src.find(fn); at != std::string::npos; at = src.find(fn, at + n)) {
                // Accepts only the start of a name. "GetValue" inside "QvCfgGetValue" follows a
                // letter and is skipped, as the longer name has its own turn.
                if (at && (isalnum(static_cast<unsigned char>(src[at - 1])) || src[at - 1] == '_')) continue;
                size_t open = src.find_first_not_of(" \t\n", at + n);
                // A longer name that merely begins with fn, or a mention without a call, has no
                // opening bracket next and is passed over.
                if (open == std::string::npos || src[open] != '(') continue;
                // Takes everything up to the next semicolon, so ids inside nested expressions,
                // such as a conditional argument, are found too.
                const std::string args = src.substr(open, src.find(';', open) - open);
                for (size_t l = args.find("0x00"); l != std::string::npos; l = args.find("0x00", l + 1)) {
                    // An id is exactly ten characters, 0x and eight digits. A literal cut off by
                    // the end of the text or running on into more hex digits is not one.
                    if (l + 10 > args.size() || (l + 10 < args.size() && isHex(args[l + 10]))) continue;
                    const std::string lit = args.substr(l, 10);
                    if (!std::all_of(lit.begin() + 2, lit.end(), isHex)) continue;
                    const u32 id = static_cast<u32>(std::stoul(lit, nullptr, 16));
                    // Drops constants that cannot be item ids: 0x0000F000 sets bits between type
                    // and index, and 0x000F0000 would be type 15, above the highest type 4.
                    if (id & 0xFF00F000 || CfgItemGroup(id) > 7 || CfgItemType(id) > 4) continue;
                    EXPECT_EQ(records.count(id), 1u) << f << " reads " << lit;
                }
            }
        }
    }
}

}  // namespace
