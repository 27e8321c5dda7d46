// Every answer a handle over the built-in data set gives, pinned: each item
// under every type its id can name, in every language, and nothing where the
// data set holds no item.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <set>
#include <string>

#include "cfg_answers_probe.h"
#include "cfg_test_util.h"
#include "common/QvSettings.h"

using namespace cfgtest;

namespace {

struct Answer {
    u32 id;
    const char* answers;
};

const Answer kBuiltinAnswers[] = {
#include "cfg_builtin_answers.inc"
};

using BuiltinAnswers = cfgtest::BuiltinCfgTest;

TEST_F(BuiltinAnswers, EveryItemAnswersAsPinned)
{
    for (const Answer& a : kBuiltinAnswers) EXPECT_EQ(ProbeItem(cfg, a.id), a.answers) << std::hex << a.id;
}

TEST_F(BuiltinAnswers, EveryOtherGroupAndIndexIsNotFound)
{
    std::set<u32> held;
    for (const Answer& a : kBuiltinAnswers) held.insert(CfgItemGroup(a.id) << 12 | CfgItemIndex(a.id));
    u32 found = 0;
    for (u32 group = 0; group < CFG_GROUPS; ++group) {
        for (u32 index = 0; index < CFG_INDEXES; ++index) {
            if (held.count(group << 12 | index)) continue;
            for (u32 type : {CFG_TYPE_RAW, CFG_TYPE_STRING, CFG_TYPE_U32}) {
                u32 len = 0;
                if (QvCfgGetValue(cfg, group << 20 | type << 16 | index, nullptr, &len) != QV_ERR_NOT_FOUND) ++found;
            }
        }
    }
    EXPECT_EQ(found, 0u);
}

// A handle over a copy of the built-in bytes answers the same (without the
// local settings, which only the built-in data set takes).
TEST_F(BuiltinAnswers, CopyOfTheBuiltInBytesAnswersTheSame)
{
    const Bytes copy(g_pu1ConfigProjTKX + 4, g_pu1ConfigProjTKX + g_u4ConfigProjTKXSize);
    BlkCfgTag* other = nullptr;
    ASSERT_EQ(QvCfgInit(copy.data(), static_cast<u32>(copy.size()), &other), QV_OK);
    for (const Answer& a : kBuiltinAnswers) EXPECT_EQ(ProbeItem(other, a.id), a.answers) << std::hex << a.id;
    QvCfgRelease(other);
}

// A part of the built-in area (what a caller may hand QvCfgInit with a
// shorter length) is checked and read like any other area.
TEST_F(BuiltinAnswers, PartOfTheBuiltInAreaIsReadByItsOwnRecords)
{
    const u8* area = g_pu1ConfigProjTKX + 4;
    constexpr size_t kKept = 10;
    ASSERT_GT(std::size(kBuiltinAnswers), kKept);
    u32 cut = 0;
    for (size_t i = 0; i < kKept; ++i) {
        const u32 n = static_cast<u32>(area[cut + 4]) | area[cut + 5] << 8 | area[cut + 6] << 16 |
                      static_cast<u32>(area[cut + 7]) << 24;
        cut += 8 + n;
    }
    BlkCfgTag* part = nullptr;
    ASSERT_EQ(QvCfgInit(area, cut, &part), QV_OK);
    for (size_t i = 0; i < kKept; ++i)
        EXPECT_EQ(ProbeItem(part, kBuiltinAnswers[i].id), kBuiltinAnswers[i].answers) << i;
    u32 len = 0;
    QvCfgSetLangId(part, 1);
    EXPECT_EQ(QvCfgGetValue(part, kBuiltinAnswers[kKept].id, nullptr, &len), QV_ERR_NOT_FOUND);
    QvCfgRelease(part);

    part = reinterpret_cast<BlkCfgTag*>(1);
    EXPECT_EQ(QvCfgInit(area, cut + 3, &part), QV_ERR_INVALID_DATA) << "a cut inside a record";
    EXPECT_EQ(part, nullptr);
}

}  // namespace
