// Small pure pieces of the Slot layer: language ids and the hash-handle
// list's comparison.
#include <gtest/gtest.h>

#include "slot/SlotCtx.h"
#include "slot/SlotLib.h"

namespace {

// Exercises plain conversions and a comparison with fixed values, with no library start and no
// token. Unknown inputs fall back to index 0 or language id 2052, so 1029 becomes 0 and then 2052.
TEST(SlotLangIds, BothDirections)
{
    const struct {
        u32 langId;
        u32 index;
    } toIndex[] = {{1028, 2}, {1033, 1}, {2052, 0}, {0, 0}, {1029, 0}, {0xFFFFFFFF, 0}};
    for (const auto& c : toIndex) EXPECT_EQ(SlotLangIdToIndex(c.langId), c.index) << c.langId;
    const struct {
        u8 index;
        u32 langId;
    } toLang[] = {{0, 2052}, {1, 1033}, {2, 1028}, {3, 2052}, {255, 2052}};
    for (const auto& c : toLang) EXPECT_EQ(SlotIndexToLangId(c.index), c.langId) << int(c.index);
}

TEST(SlotHashList, RecordsCompareByTheirLeadingHandle)
{
    // The key is a bare u32 while the record goes on after its handle, so the comparison may read
    // only the first four bytes.
    struct Record {
        u32 handle;
        u32 other;
    } r{0x03000010, 7};
    u32 equal = 0x03000010, below = 0x0300000F, above = 0x03000011;
    EXPECT_EQ(SlotHashRecordCompare(&r, &equal), 0);
    EXPECT_GT(SlotHashRecordCompare(&r, &below), 0);
    EXPECT_LT(SlotHashRecordCompare(&r, &above), 0);
    EXPECT_NE(SlotHashRecordCompare(&r, nullptr), 0);
    EXPECT_EQ(SlotHashRecordCompare(nullptr, nullptr), 0);
}

}  // namespace
