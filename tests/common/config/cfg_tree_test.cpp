// The configuration tree: parsing, typed reads, language columns, reference
// expansion and the record builders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "cfg_test_util.h"
#include "common/QvCommon.h"

using namespace cfgtest;

namespace {

// In an id, bits 0-11 are the index, bits 16-19 the type and bits 20-23 the group, which must be
// below 8. The types used here are 0 raw, 1 string, 2 u8, 3 u16 and 4 u32, so 0x00010003 is the
// string with index 3 in group 0.
const u32 kPin = 0x00010003;     // string "PIN"
const u32 kChange = 0x0001001D;  // string referring to kPin
const u32 kMinLen = 0x00020010;  // u8 8

// The items have different indexes, because the type does not tell two items apart. The 4-byte raw
// record has to stay last: the case that cuts 3 bytes off the end expects to cut into its value.
Bytes SampleArea()
{
    return Cat({
        Str(kPin, {{0, "PIN"}, {1, "PIN码"}, {2, "PIN碼"}}),
        Str(kChange, {{0, "Change $(0x00010003) successfully!"},
                      {1, "修改$(0x00010003)成功！"},
                      {2, "變更$(0x00010003)成功！"}}),
        Num(kMinLen, 8, 1),
        Num(0x00030020, 0xBEEF, 2),
        Num(0x00040021, 0xFFFFFFFF, 4),
        Record(0x00000012, {'4', '7', '2', '0'}),
    });
}

// ---- parsing ---------------------------------------------------------------------------

struct BadArea {
    const char* what;
    Bytes area;
};

TEST(CfgParse, MalformedAreasAreRefusedAndLeaveNoHandle)
{
    const Bytes good = Num(kMinLen, 8, 1);
    Bytes truncated = good;
    truncated.pop_back();
    Bytes lengthPastEnd = Record(0x00040001, {1, 2, 3, 4});
    // Byte 4 is the low byte of the length, right after the 4-byte id. 5 claims one byte more than
    // the area has left.
    lengthPastEnd[4] = 5;
    Bytes entryPastEnd = Str(kPin, {{0, "PIN"}});
    // Bytes 0-7 are the record header, byte 8 the column and bytes 9-12 the text length. 0x7F
    // claims 127 bytes where 4 remain.
    entryPastEnd[9] = 0x7F;  // the entry claims more text than the set holds
    // The last 3 bytes are too few for a 5-byte entry header.
    Bytes setLeftover = Record(kPin, Cat({Entry(0, "PIN"), Bytes{1, 0, 0}}));
    const Bytes sample = SampleArea();
    Bytes lengthAllOnes = Record(0x00040001, {1, 2, 3, 4});
    // Added to an offset in 32 bits, this length would wrap: 8 + 0xFFFFFFFF gives 7, which would
    // pass a check of offset plus length against the size.
    std::fill(lengthAllOnes.begin() + 4, lengthAllOnes.begin() + 8, 0xFF);

    // An empty value or text is refused when it ends its area or set. OddButWellFormedAreas shows
    // both accepted when more bytes follow.
    const BadArea cases[] = {
        {"1 spare byte after the last record", Cat({good, Bytes(1, 0)})},
        {"8 spare bytes (an empty last record)", Cat({good, Record(0x00040002, {})})},
        {"record cut short", truncated},
        {"length beyond the area", lengthPastEnd},
        {"same item twice", Cat({good, good})},
        {"same group and index with another type", Cat({good, Num(0x00040010, 1, 4)})},
        {"one language twice", Str(kPin, {{0, "PIN"}, {0, "PIN"}})},
        {"string entry beyond its set", entryPastEnd},
        {"bytes left over in a string set", setLeftover},
        {"group 8", Num(0x00840001, 1, 4)},
        {"group 15 (high bits of the id)", Num(0x00F40001, 1, 4)},
        {"group 8 in a string set", Str(0x00810001, {{0, "x"}})},
        {"column 64", Str(kPin, {{64, "x"}})},
        {"column 255", Str(kPin, {{1, "x"}, {255, "y"}})},
        {"only a record header", Bytes(8, 0)},
        {"a header cut after the id", Bytes{0x10, 0x00, 0x02, 0x00, 0x01}},
        {"length word 0xFFFFFFFF", lengthAllOnes},
        {"a string entry header without its text", Record(kPin, Cat({Entry(0, "PIN"), Bytes{1, 1, 0, 0, 0}}))},
        {"a string set of one entry header", Record(kPin, Bytes{0, 0, 0, 0, 0})},
        {"string entry length 0xFFFFFFFF", Record(kPin, Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF, 'x', 0})},
        {"a good area cut in its last record", Bytes(sample.begin(), sample.end() - 3)},
        {"a good area cut in a string set", Bytes(sample.begin(), sample.begin() + 20)},
    };
    for (const BadArea& c : cases) {
        SCOPED_TRACE(c.what);
        Handle h(c.area);
        EXPECT_EQ(h.rc, QV_ERR_INVALID_DATA);
        EXPECT_EQ(h.cfg, nullptr);
        // The tree takes the same data by the same rules.
        BlkCfgTreeTag* tree = reinterpret_cast<BlkCfgTreeTag*>(1);
        // The pointer goes in non-null, so a null afterwards proves that the failing call cleared
        // it.
        EXPECT_EQ(CfgTreeParse(c.area.data(), static_cast<u32>(c.area.size()), &tree), QV_ERR_INVALID_DATA);
        EXPECT_EQ(tree, nullptr);
    }
}

// Areas of odd shape that the format allows, and what reading them gives.
TEST(CfgParse, OddButWellFormedAreas)
{
    u32 len = 0, v = 0;
    u8 buf[16] = {};
    {
        SCOPED_TRACE("a value type the reads do not know");
        Handle h(Record(0x00090005, {7, 7}));
        ASSERT_EQ(h.rc, QV_OK);
        // The length goes in as the buffer's capacity and comes back as the value's size, so it is
        // set again before a read into a buffer.
        len = sizeof buf;
        EXPECT_EQ(QvCfgGetValue(h.cfg, 0x00090005, buf, &len), QV_OK);
        EXPECT_EQ(len, 2u);
        EXPECT_EQ(QvCfgGetU4(h.cfg, 0x00090005, &v), QV_ERR_INVALID_PARAM);
        EXPECT_EQ(QvCfgGetValue(h.cfg, 0x00040005, buf, &len), QV_ERR_INVALID_DATA) << "stored under type 9";
    }
    {
        SCOPED_TRACE("bits 12-15 and 24-31 of an id do not name the item");
        // Without 0xA5 at the top and the 7 in bits 12-15, 0xA5027005 is type 2, group 0, index 5,
        // the same item as 0x00020005. The generator refuses bits 12-15 in a table; the parser
        // lets them pass.
        Handle h(Num(0xA5027005, 9, 1));
        ASSERT_EQ(h.rc, QV_OK);
        EXPECT_EQ(QvCfgGetU4(h.cfg, 0x00020005, &v), QV_OK);
        EXPECT_EQ(v, 9u);
        Handle twice(Cat({Num(0xA5027005, 9, 1), Num(0x00020005, 9, 1)}));
        EXPECT_EQ(twice.rc, QV_ERR_INVALID_DATA) << "the same item twice";
    }
    {
        SCOPED_TRACE("an empty string set holds no item");
        Handle h(Cat({Record(kPin, {}), Num(0x00020003, 4, 1)}));
        ASSERT_EQ(h.rc, QV_OK);
        // A new handle reads column 1, which is empty for this item. Language 1 selects column 0,
        // where the number with the same group and index sits, so the next lookup finds a value
        // and fails on its type instead.
        EXPECT_EQ(QvCfgGetValue(h.cfg, kPin, nullptr, &len), QV_ERR_NOT_FOUND);
        QvCfgSetLangId(h.cfg, 1);
        EXPECT_EQ(QvCfgGetValue(h.cfg, kPin, nullptr, &len), QV_ERR_INVALID_DATA) << "the number in column 0";
        EXPECT_EQ(QvCfgGetU4(h.cfg, 0x00020003, &v), QV_OK);
        EXPECT_EQ(v, 4u);
    }
    {
        SCOPED_TRACE("two sets of one item with different languages");
        // Duplicates are judged by column, so two records may fill one item between them as long
        // as no column comes twice.
        Handle h(Cat({Str(kPin, {{0, "PIN"}}), Str(kPin, {{1, "PIN码"}})}));
        ASSERT_EQ(h.rc, QV_OK);
        EXPECT_EQ(h.Text(kPin), "PIN码");
        QvCfgSetLangId(h.cfg, 1);
        EXPECT_EQ(h.Text(kPin), "PIN");
    }
    {
        SCOPED_TRACE("an empty text and an empty number in the middle");
        Handle h(Cat({Record(kPin, Cat({Entry(1, "", false), Entry(0, "PIN")})), Record(0x00040007, {}),
                      Num(0x00020001, 1, 1)}));
        ASSERT_EQ(h.rc, QV_OK);
        EXPECT_EQ(QvCfgGetValue(h.cfg, kPin, nullptr, &len), QV_OK);
        EXPECT_EQ(len, 0u);
        // The stored entry has no bytes at all, yet QvCfgGetString counts a NUL of its own: it
        // returns length 1, and Text takes that 1 off again.
        EXPECT_EQ(h.Text(kPin), "");
        len = sizeof buf;
        EXPECT_EQ(QvCfgGetValue(h.cfg, 0x00040007, buf, &len), QV_OK);
        EXPECT_EQ(len, 0u);
        // Starts nonzero, so the 0 below must have been written by the read.
        v = 5;
        EXPECT_EQ(QvCfgGetU4(h.cfg, 0x00040007, &v), QV_OK);
        EXPECT_EQ(v, 0u);
    }
}

// A handle keeps what it read: the caller may reuse or free its bytes.
TEST(CfgParse, HandleOutlivesTheCallersBytes)
{
    Bytes area = SampleArea();
    BlkCfgTag* cfg = nullptr;
    ASSERT_EQ(QvCfgInit(area.data(), static_cast<u32>(area.size()), &cfg), QV_OK);
    // Overwritten before it is freed, so a handle still pointing into the area would read 0xEE
    // bytes even where the memory stayed readable.
    std::fill(area.begin(), area.end(), 0xEE);
    area.clear();
    area.shrink_to_fit();
    QvCfgSetLangId(cfg, 1);
    char text[64];
    u32 len = sizeof text;
    ASSERT_EQ(QvCfgGetString(cfg, kChange, text, &len), QV_OK);
    EXPECT_STREQ(text, "Change PIN successfully!");
    u32 v = 0;
    EXPECT_EQ(QvCfgGetU4(cfg, 0x00040021, &v), QV_OK);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    QvCfgRelease(cfg);
}

TEST(CfgParse, EmptyAreaGivesAHandleThatFindsNothing)
{
    // For an empty area Handle passes the address of a dummy byte, since QvCfgInit refuses a null
    // pointer even with length 0.
    Handle h(Bytes{});
    ASSERT_EQ(h.rc, QV_OK);
    u32 len = 0, v = 0;
    EXPECT_EQ(QvCfgGetValue(h.cfg, kPin, nullptr, &len), QV_ERR_NOT_FOUND);
    EXPECT_EQ(QvCfgGetU4(h.cfg, kMinLen, &v), QV_ERR_NOT_FOUND);
}

TEST(CfgParse, NullArgumentsAreInvalidParameters)
{
    // Non-null at the start, so the check below shows that the refused call cleared it.
    BlkCfgTag* cfg = reinterpret_cast<BlkCfgTag*>(1);
    EXPECT_EQ(QvCfgInit(nullptr, 0, &cfg), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(cfg, nullptr);
    const u8 byte = 0;
    EXPECT_EQ(QvCfgInit(&byte, 0, nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvCfgSetLangId(nullptr, 1), QV_ERR_INVALID_PARAM);
    // TearDown and the destructor of Handle rely on this when opening failed and the handle is
    // still null.
    EXPECT_EQ(QvCfgRelease(nullptr), QV_OK);
    u32 len = 0;
    EXPECT_EQ(QvCfgGetValue(nullptr, kPin, nullptr, &len), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvCfgGetString(nullptr, kPin, nullptr, &len), QV_ERR_INVALID_PARAM);
}

// ---- typed reads ---------------------------------------------------------------------

TEST(CfgRead, NumbersAreWidenedOnlyByGetU4)
{
    Handle h(SampleArea());
    ASSERT_EQ(h.rc, QV_OK);
    // All ones, so a read that copied just one byte into the target would show as 0xFFFFFF08.
    u32 v = 0xFFFFFFFF;
    EXPECT_EQ(QvCfgGetU4(h.cfg, kMinLen, &v), QV_OK);
    EXPECT_EQ(v, 8u) << "high bytes of the target are not kept";
    EXPECT_EQ(QvCfgGetU4(h.cfg, 0x00030020, &v), QV_OK);
    EXPECT_EQ(v, 0xBEEFu);
    EXPECT_EQ(QvCfgGetU4(h.cfg, 0x00040021, &v), QV_OK);
    EXPECT_EQ(v, 0xFFFFFFFFu);

    u16 w = 0;
    EXPECT_EQ(QvCfgGetU2(h.cfg, 0x00030020, &w), QV_OK);
    EXPECT_EQ(w, 0xBEEF);
    u8 b = 0;
    EXPECT_EQ(QvCfgGetU1(h.cfg, kMinLen, &b), QV_OK);
    EXPECT_EQ(b, 8);

    // QvCfgGetU1 and QvCfgGetU2 each take ids of their own width, while QvCfgGetU4 takes all three
    // number types. The type bits of the id decide this, and a mismatch is a parameter error.
    EXPECT_EQ(QvCfgGetU1(h.cfg, 0x00040021, &b), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvCfgGetU2(h.cfg, kMinLen, &w), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvCfgGetU4(h.cfg, kPin, &v), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvCfgGetU4(h.cfg, kMinLen, nullptr), QV_ERR_INVALID_PARAM);
}

TEST(CfgRead, StoredTypeMustMatchTheIdsType)
{
    // Group and index alone address the item; the type bits of the id read
    // must agree with what is stored.
    Handle h(SampleArea());
    // 0x00040010 names the u8 item kMinLen with the type bits of a u32. QvCfgGetValue fills the
    // buffer and the length even though it returns the error, so a caller must go by the return
    // code and not by the length.
    u8 buf[8] = {};
    u32 len = sizeof buf;
    EXPECT_EQ(QvCfgGetValue(h.cfg, 0x00040010, buf, &len), QV_ERR_INVALID_DATA);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(buf[0], 8);
    u32 v = 0;
    EXPECT_EQ(QvCfgGetU4(h.cfg, 0x00040010, &v), QV_ERR_INVALID_DATA);
}

TEST(CfgRead, OverlongNumberIsBufferTooSmall)
{
    // The parser accepts a u8 record with two bytes; the size is checked when the number is read
    // into its one-byte target.
    Handle h(Record(0x00020001, {1, 2}));
    ASSERT_EQ(h.rc, QV_OK);
    u8 b = 0;
    EXPECT_EQ(QvCfgGetU1(h.cfg, 0x00020001, &b), QV_ERR_BUFFER_TOO_SMALL);
}

TEST(CfgRead, RawValueBySizeQuery)
{
    Handle h(SampleArea());
    // With a null buffer the call is a size query: it succeeds and returns the length needed,
    // whatever length went in.
    u32 len = 0;
    EXPECT_EQ(QvCfgGetValue(h.cfg, 0x00000012, nullptr, &len), QV_OK);
    EXPECT_EQ(len, 4u);
    u8 small[3] = {9, 9, 9};
    len = sizeof small;
    EXPECT_EQ(QvCfgGetValue(h.cfg, 0x00000012, small, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(small[0], 9) << "a short buffer stays untouched";
    u8 buf[4];
    len = sizeof buf;
    ASSERT_EQ(QvCfgGetValue(h.cfg, 0x00000012, buf, &len), QV_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "4720");
}

// ---- language columns --------------------------------------------------------------

TEST(CfgLanguage, ColumnFollowsTheLanguageId)
{
    Handle h(SampleArea());
    EXPECT_EQ(h.Text(kPin), "PIN码") << "a new handle reads Simplified Chinese";
    // Language ids and columns are numbered differently: id 0 reads column 1, id 1 reads column 0
    // and id 2 reads column 2. An id without a column of its own, such as 7, falls back to English
    // in column 0.
    const struct {
        u32 lang;
        const char* text;
    } cases[] = {{1, "PIN"}, {0, "PIN码"}, {2, "PIN碼"}, {7, "PIN"}};
    for (const auto& c : cases) {
        ASSERT_EQ(QvCfgSetLangId(h.cfg, c.lang), QV_OK);
        EXPECT_EQ(h.Text(kPin), c.text) << "language " << c.lang;
    }
    u8 column = 9;
    EXPECT_EQ(QvLang2CfgLang(2, &column), QV_OK);
    EXPECT_EQ(column, CFG_LANG_TRADITIONAL_CHINESE);
}

TEST(CfgLanguage, MissingColumnIsNotFound)
{
    // The set holds English alone, so the column 1 that a new handle reads is missing. A read does
    // not fall back to a language that is present.
    Handle h(Str(kPin, {{0, "PIN"}}));
    ASSERT_EQ(h.rc, QV_OK);
    u32 len = 0;
    EXPECT_EQ(QvCfgGetValue(h.cfg, kPin, nullptr, &len), QV_ERR_NOT_FOUND);
    QvCfgSetLangId(h.cfg, 1);
    EXPECT_EQ(QvCfgGetValue(h.cfg, kPin, nullptr, &len), QV_OK);
    EXPECT_EQ(len, 4u) << "the stored text counts its NUL";
}

// ---- reference expansion -------------------------------------------------------------

TEST(CfgExpand, ReferencesExpandInEveryLanguage)
{
    // The language is applied at read time and to the referenced item too, so one handle gives a
    // matching inner text after each switch.
    Handle h(SampleArea());
    QvCfgSetLangId(h.cfg, 1);
    EXPECT_EQ(h.Text(kChange), "Change PIN successfully!");
    QvCfgSetLangId(h.cfg, 0);
    EXPECT_EQ(h.Text(kChange), "修改PIN码成功！");
    QvCfgSetLangId(h.cfg, 2);
    EXPECT_EQ(h.Text(kChange), "變更PIN碼成功！");
}

TEST(CfgExpand, ReferenceForms)
{
    const u32 id = 0x00010040;
    // A reference that cannot be resolved stays as text and is no error. Numbers are printed as
    // signed decimals, so 0xFFFFFFFF comes out as -1. After a broken opening the scan goes on, so
    // a good reference later in the same text is still expanded.
    const struct {
        const char* stored;
        const char* expanded;
    } cases[] = {
        {"min $(0x00020010)", "min 8"},
        {"u16 $(0x00030020) u32 $(0x00040021)", "u16 48879 u32 -1"},
        {"lower case $(0x0001001d)", "lower case Change PIN successfully!"},
        {"short id $(0x10003)", "short id PIN"},
        {"not hex $(0x0001000G) stays", "not hex $(0x0001000G) stays"},
        {"not hex then $(0xZ$(0x00020010)", "not hex then $(0xZ8"},
        {"no close $(0x00010003", "no close $(0x00010003"},
        {"missing $(0x00010099) stays", "missing $(0x00010099) stays"},
        {"raw $(0x00000012) stays", "raw $(0x00000012) stays"},
        {"empty $(0x) is id 0, absent", "empty $(0x) is id 0, absent"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Handle h(Cat({SampleArea(), Str3(id, c.stored)}));
        ASSERT_EQ(h.rc, QV_OK);
        QvCfgSetLangId(h.cfg, 1);
        EXPECT_EQ(h.Text(id), c.expanded);
    }
}

TEST(CfgExpand, ChainsExpandAndLoopsAreRefused)
{
    // 0x0001010n refers to 0x0001010(n+1); the last one holds plain text.
    auto chain = [](int depth) {
        // chain(2), for example, gives "0$(0x00010101)", "1$(0x00010102)" and "end", so the
        // expanded text "01end" shows each step taken.
        Bytes area;
        for (int i = 0; i < depth; ++i) {
            char text[32];
            snprintf(text, sizeof text, "%d$(0x%08X)", i, 0x00010100 + i + 1);
            area = Cat({area, Str3(0x00010100 + i, text)});
        }
        return Cat({area, Str3(0x00010100 + depth, "end")});
    };
    {
        Handle h(chain(5));  // five references deep: within the pass bound
        QvCfgSetLangId(h.cfg, 1);
        EXPECT_EQ(h.Text(0x00010100), "01234end");
    }
    {
        Handle h(chain(6));
        QvCfgSetLangId(h.cfg, 1);
        EXPECT_EQ(h.Text(0x00010100), "error E0600003") << "too deep to finish: refused, not cut";
        // Starting one item further in leaves five references, which is within the bound. The
        // limit therefore applies to the single read and not to the area.
        EXPECT_EQ(h.Text(0x00010101), "12345end");
    }
    // The parser accepts these areas and the loop is found on reading, while the generator refuses
    // one at build time. Doubling text may fill the work buffers before the passes run out, so
    // either error will do.
    const struct {
        const char* what;
        Bytes area;
    } loops[] = {
        {"self", Str3(0x00010100, "a$(0x00010100)")},
        {"pair", Cat({Str3(0x00010100, "a$(0x00010101)"), Str3(0x00010101, "b$(0x00010100)")})},
        {"doubling", Str3(0x00010100, "$(0x00010100)$(0x00010100)")},
    };
    for (const auto& l : loops) {
        SCOPED_TRACE(l.what);
        Handle h(l.area);
        ASSERT_EQ(h.rc, QV_OK);
        char buf[4096];
        u32 len = sizeof buf;
        const QvErrorCode rc = QvCfgGetString(h.cfg, 0x00010100, buf, &len);
        EXPECT_TRUE(rc == QV_ERR_INVALID_DATA || rc == QV_ERR_BUFFER_TOO_SMALL) << std::hex << rc;
    }
}

TEST(CfgExpand, SizeQueryCountsTheExpandedText)
{
    Handle h(SampleArea());
    QvCfgSetLangId(h.cfg, 1);
    const std::string want = "Change PIN successfully!";
    u32 len = 0;
    ASSERT_EQ(QvCfgGetString(h.cfg, kChange, nullptr, &len), QV_OK);
    // The expanded text has 24 characters, so 25 with its NUL. The stored text with the reference
    // in it would take 35, so the query has to expand before it counts.
    EXPECT_EQ(len, want.size() + 1);
    char buf[64];
    memset(buf, 'x', sizeof buf);
    // 24 bytes hold the characters but not the NUL. The call must refuse, report 25 and write
    // nothing, not even a shortened text.
    len = static_cast<u32>(want.size());
    EXPECT_EQ(QvCfgGetString(h.cfg, kChange, buf, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, want.size() + 1);
    EXPECT_EQ(buf[0], 'x');
    len = sizeof buf;
    ASSERT_EQ(QvCfgGetString(h.cfg, kChange, buf, &len), QV_OK);
    EXPECT_STREQ(buf, want.c_str());
    EXPECT_EQ(QvCfgGetString(h.cfg, 0x00010099, buf, &len), QV_ERR_NOT_FOUND);
    EXPECT_EQ(QvCfgGetString(h.cfg, kMinLen, buf, &len), QV_ERR_INVALID_PARAM) << "only string ids";
}

TEST(CfgExpand, BoundsOfStoredAndExpandedText)
{
    const std::string big(2046, 'a');
    {
        Handle h(Str3(0x00010100, big));  // 2047 bytes with the NUL: the most a reader takes
        QvCfgSetLangId(h.cfg, 1);
        EXPECT_EQ(h.Text(0x00010100), big);
    }
    {
        // One more character makes 2048 bytes with the NUL, just over the limit.
        Handle h(Str3(0x00010100, big + "a"));
        QvCfgSetLangId(h.cfg, 1);
        EXPECT_EQ(h.Text(0x00010100), "error E0600005");
    }
    {
        // 150 references (1950 bytes) to a 30-byte text need 4500 bytes; the
        // work buffers hold twice the stored text, 3900 bytes.
        std::string refs;
        for (int i = 0; i < 150; ++i) refs += "$(0x00010101)";
        Handle h(Cat({Str3(0x00010100, refs), Str3(0x00010101, std::string(30, 'z'))}));
        QvCfgSetLangId(h.cfg, 1);
        EXPECT_EQ(h.Text(0x00010100), "error E0600005");
    }
    {
        // Referenced values above 1023 bytes stay as references.
        Handle h(Cat({Str3(0x00010100, "<$(0x00010101)>"), Str3(0x00010101, std::string(1100, 'z'))}));
        QvCfgSetLangId(h.cfg, 1);
        EXPECT_EQ(h.Text(0x00010100), "<$(0x00010101)>");
    }
}

TEST(CfgExpand, TextWithoutNulIsReadSafely)
{
    // The stored length is 3 and no NUL is stored. Text takes one off the returned length, so a
    // whole "abc" means the read added the NUL itself.
    Handle h(Record(0x00010100, Cat({Entry(0, "abc", false)})));
    ASSERT_EQ(h.rc, QV_OK);
    QvCfgSetLangId(h.cfg, 1);
    EXPECT_EQ(h.Text(0x00010100), "abc");
}

// ---- the tree itself -----------------------------------------------------------------

TEST(CfgTree, BoundsDuplicatesAndLookups)
{
    BlkCfgTreeTag* tree = nullptr;
    ASSERT_EQ(CfgTreeCreate(&tree), QV_OK);
    const u8 v[] = {1, 2, 3};
    u32 len = 0, type = 0;
    EXPECT_EQ(CfgTreeGetValue(tree, 0, 0, 0, &type, nullptr, &len), QV_ERR_NOT_FOUND);
    // One past each limit in turn: groups run to 7, indexes to 4095 and columns to 63. The add
    // that follows takes the highest value of all three.
    EXPECT_EQ(CfgTreeAddValue(tree, 8, 0, 0, 0, v, 3), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(CfgTreeAddValue(tree, 0, 4096, 0, 0, v, 3), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(CfgTreeAddValue(tree, 0, 0, 64, 0, v, 3), QV_ERR_INVALID_PARAM);
    ASSERT_EQ(CfgTreeAddValue(tree, 7, 4095, 63, 4, v, 3), QV_OK);
    // The tree calls a filled cell an invalid parameter; when an area holds the same duplicate,
    // CfgTreeParse reports QV_ERR_INVALID_DATA instead.
    EXPECT_EQ(CfgTreeAddValue(tree, 7, 4095, 63, 4, v, 3), QV_ERR_INVALID_PARAM);
    ASSERT_EQ(CfgTreeAddValue(tree, 7, 4094, 0, 0, v, 0), QV_OK);
    EXPECT_EQ(CfgTreeAddValue(tree, 7, 4094, 0, 0, v, 0), QV_ERR_INVALID_PARAM) << "an empty value fills its cell too";

    // Both lookups miss the stored cell by one, first in the column and then in the group, so a
    // partly matching path must not count as found.
    EXPECT_EQ(CfgTreeGetValue(tree, 7, 4095, 62, &type, nullptr, &len), QV_ERR_NOT_FOUND);
    EXPECT_EQ(CfgTreeGetValue(tree, 6, 4095, 63, &type, nullptr, &len), QV_ERR_NOT_FOUND);
    u8 buf[3];
    len = sizeof buf;
    ASSERT_EQ(CfgTreeGetValue(tree, 7, 4095, 63, &type, buf, &len), QV_OK);
    EXPECT_EQ(type, 4u);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(memcmp(buf, v, 3), 0);
    CfgTreeDestroy(tree);
    CfgTreeDestroy(nullptr);
}

// ---- building configuration data --------------------------------------------------------

Bytes Block(u8* p, u32 n)
{
    // Copies the builder's block and frees it. QvMemFree gets the address of the local pointer, so
    // the caller's out still holds the old address and must not be used until the next builder
    // call sets it.
    Bytes b(p, p + n);
    QvMemFree(&p);
    return b;
}

TEST(CfgBlob, BuildersMatchTheRecordFormat)
{
    u8* out = nullptr;
    // The builders return the size of a new block that the caller has to free, which Block does.
    // The results are compared with bytes put together by the test helpers.
    u32 n = CfgBuildItem(0x00020010, "\x08", 1, &out);
    EXPECT_EQ(Block(out, n), Num(0x00020010, 8, 1));
    // 7 is 3 bytes for PIN, 3 for the UTF-8 character and the NUL, which the caller has to count
    // in.
    n = CfgBuildStringEntry(2, "PIN碼", 7, &out);
    EXPECT_EQ(Block(out, n), Entry(2, "PIN碼"));
}

TEST(CfgBlob, SetStringReplacesAppendsAndRemoves)
{
    const Bytes set = Cat({Entry(0, "PIN"), Entry(1, "PIN码")});
    u8* out = nullptr;
    u32 n = CfgBlobSetString(set.data(), static_cast<u32>(set.size()), 0, "Pin", 4, &out);
    EXPECT_EQ(Block(out, n), Cat({Entry(0, "Pin"), Entry(1, "PIN码")})) << "replaced in place";
    n = CfgBlobSetString(set.data(), static_cast<u32>(set.size()), 2, "PIN碼", 7, &out);
    EXPECT_EQ(Block(out, n), Cat({set, Entry(2, "PIN碼")})) << "appended";
    // A null text with length 0 asks for removal.
    n = CfgBlobSetString(set.data(), static_cast<u32>(set.size()), 0, nullptr, 0, &out);
    EXPECT_EQ(Block(out, n), Entry(1, "PIN码")) << "removed";
    // out still holds the address of the block freed just before, so the null below shows that the
    // call wrote it. An empty result has no block to free.
    n = CfgBlobSetString(nullptr, 0, 0, nullptr, 0, &out);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out, nullptr);
}

TEST(CfgBlob, SetItemAndFind)
{
    const Bytes area = Cat({Num(0x00020010, 8, 1), Num(0x00020011, 16, 1)});
    const u32 len = static_cast<u32>(area.size());
    // Each record takes 8 + 1 = 9 bytes, so the second starts at offset 9. Its header ends at 17,
    // and the search needs no more than that: a hit does not promise that the whole value lies
    // inside the length given.
    EXPECT_EQ(CfgBlobFindItem(area.data(), len, 0x00020011), area.data() + 9);
    EXPECT_EQ(CfgBlobFindItem(area.data(), len, 0x00020012), nullptr);
    EXPECT_EQ(CfgBlobFindItem(area.data(), 17, 0x00020011), area.data() + 9) << "a whole header is enough";
    EXPECT_EQ(CfgBlobFindItem(area.data(), 16, 0x00020011), nullptr) << "a cut header is not";

    u8* out = nullptr;
    // Setting an item works like setting a string: a known id is replaced where it stands, a new
    // one goes to the end, and a null value removes it.
    u32 n = CfgBlobSetItem(area.data(), len, 0x00020010, "\x06", 1, &out);
    EXPECT_EQ(Block(out, n), Cat({Num(0x00020010, 6, 1), Num(0x00020011, 16, 1)}));
    n = CfgBlobSetItem(area.data(), len, 0x00020013, "\x08", 1, &out);
    EXPECT_EQ(Block(out, n), Cat({area, Num(0x00020013, 8, 1)}));
    n = CfgBlobSetItem(area.data(), len, 0x00020011, nullptr, 0, &out);
    EXPECT_EQ(Block(out, n), Num(0x00020010, 8, 1));

    const Bytes set = Cat({Entry(0, "a"), Entry(2, "b")});
    // The first entry takes 5 header bytes, one letter and the NUL, so column 2 starts at offset
    // 7.
    EXPECT_EQ(CfgBlobFindString(set.data(), static_cast<u32>(set.size()), 2), set.data() + 7);
    EXPECT_EQ(CfgBlobFindString(set.data(), static_cast<u32>(set.size()), 1), nullptr);
}

TEST(CfgBlob, MacroNamesAndCharacters)
{
    char name[16] = {};
    EXPECT_EQ(CfgMacroGetName("$(0x00010003) rest", name, sizeof name), QV_OK);
    EXPECT_STREQ(name, "0x00010003");
    memset(name, 0, sizeof name);
    EXPECT_EQ(CfgMacroGetName("$()", name, sizeof name), QV_OK);
    EXPECT_STREQ(name, "");
    // In order: no $ at the start, no closing bracket, a $ and then a ( inside the name, and a
    // name of 17 characters, too long for the 16-byte buffer and its NUL.
    for (const char* bad : {"(0x1)", "$(0x1", "$(0$x)", "$(a(b)", "$(0123456789abcdefg)"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(CfgMacroGetName(bad, name, sizeof name), QV_ERR_INVALID_PARAM);
    }
    const char* text = "ab)c";
    EXPECT_EQ(CfgStrFindChar(text, ')'), text + 2);
    // 0x100 + 'c' is 0x163; cut to its low byte it is 0x63, which is 'c' again.
    EXPECT_EQ(CfgStrFindChar(text, 0x100 + 'c'), text + 3) << "only the low byte counts";
    EXPECT_EQ(CfgStrFindChar(text, 'z'), nullptr);
}

}  // namespace
