// Growable array: growth steps, guard bytes, removals.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/QvArray.h"
#include "common/QvErrors.h"

// Drives a growable byte array through its whole life, once for growth and once for removals. Each
// case carries one array from init to release, so an expectation depends on all the calls before
// it. Size counts bytes while count goes up by one per append, and the removals show that count
// can reach 0 while bytes are still held.
TEST(Array, GrowthSteps)
{
    BlkArrayTag* a = nullptr;
    ASSERT_EQ(QvArrayInit(&a), QV_OK);
    ASSERT_EQ(QvArrayAppend(a, "hello", 5), QV_OK);
    EXPECT_EQ(a->capacity, 50u);
    EXPECT_EQ(a->growStep, 50u);
    EXPECT_EQ(QvArrayGetSize(a), 5u);
    EXPECT_EQ(QvArrayGetData(a)[5], 0);
    EXPECT_EQ(QvArrayGetData(a)[6], 0);
    EXPECT_STREQ(reinterpret_cast<char*>(QvArrayGetData(a)), "hello");

    std::vector<u8> big(5000, 0x5A);
    ASSERT_EQ(QvArrayAppend(a, big.data(), 500), QV_OK);
    EXPECT_EQ(a->growStep, 4096u);
    const u32 cap = a->capacity;
    // The piece is larger than the 4096 step, so the piece sets the growth: cap + 5000, not cap +
    // 4096.
    ASSERT_EQ(QvArrayAppend(a, big.data(), 5000), QV_OK);
    EXPECT_EQ(a->capacity, cap + 5000) << "growth is the larger of the step and the piece";
    EXPECT_EQ(QvArrayGetSize(a), 5505u);
    EXPECT_EQ(QvArrayGetCount(a), 3u);

    // A null source is accepted with length 0 and still counts as an append; with length 3 it is
    // refused.
    ASSERT_EQ(QvArrayAppend(a, nullptr, 0), QV_OK);
    EXPECT_EQ(QvArrayGetCount(a), 4u);
    EXPECT_EQ(QvArrayAppend(a, nullptr, 3), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvArrayAppend(nullptr, "x", 1), QV_ERR_INVALID_PARAM);
    QvArrayReleaseEx(&a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(QvArrayReleaseEx(&a), QV_OK);
}

TEST(Array, Removals)
{
    BlkArrayTag* a = nullptr;
    ASSERT_EQ(QvArrayAssureInit(&a), QV_OK);
    BlkArrayTag* same = a;
    ASSERT_EQ(QvArrayAssureInit(&a), QV_OK);
    EXPECT_EQ(a, same);
    ASSERT_EQ(QvArrayAppend(a, "0123456789", 10), QV_OK);

    // Offset 7 plus 3 ends exactly at size 10. The one counted append is used up, though seven
    // bytes remain.
    EXPECT_EQ(QvArrayRemoveData(a, 7, 3), QV_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(QvArrayGetData(a)), "0123456");
    EXPECT_EQ(QvArrayGetCount(a), 0u);
    ASSERT_EQ(QvArrayAppend(a, "789", 3), QV_OK);

    char head[4] = {};
    EXPECT_EQ(QvArrayRemoveHead(a, head, 4), QV_OK);
    EXPECT_EQ(memcmp(head, "0123", 4), 0);
    EXPECT_EQ(QvArrayGetSize(a), 6u);
    EXPECT_STREQ(reinterpret_cast<char*>(QvArrayGetData(a)), "456789");

    EXPECT_EQ(QvArrayRemoveHead(a, head, 4), QV_ERR_NOT_FOUND) << "count reached 0";
    // Lifts the count to 1 and leaves the 6 bytes alone, so the next call fails on its length, 7
    // against 6, and not with QV_ERR_NOT_FOUND.
    ASSERT_EQ(QvArrayAppend(a, "", 0), QV_OK);
    EXPECT_EQ(QvArrayRemoveHead(a, head, 7), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvArrayRemoveData(a, 6, 1), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvArrayRemoveData(a, 4, 3), QV_ERR_INVALID_PARAM);

    EXPECT_EQ(QvArrayRemoveElement(a, QvArrayGetData(a) + 2, 2), QV_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(QvArrayGetData(a)), "4589");
    ASSERT_EQ(QvArrayAppend(a, "x", 1), QV_OK);
    EXPECT_EQ(QvArrayRemoveElement(a, QvArrayGetData(a) + 5, 1), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvArrayRemoveElement(a, QvArrayGetData(a) + 4, 2), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvArrayRemoveElement(nullptr, "x", 1), QV_ERR_INVALID_HANDLE);
    EXPECT_EQ(QvArrayRemoveHead(nullptr, head, 1), QV_ERR_INVALID_HANDLE);

    EXPECT_EQ(QvArrayClear(a), QV_OK);
    EXPECT_EQ(QvArrayGetSize(a), 0u);
    EXPECT_EQ(QvArrayGetCount(a), 0u);
    EXPECT_EQ(QvArrayGetData(a)[0], 0);
    EXPECT_EQ(QvArrayClear(nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvArrayGetData(nullptr), nullptr);
    EXPECT_EQ(QvArrayGetSize(nullptr), 0u);
    QvArrayReleaseEx(&a);
}
