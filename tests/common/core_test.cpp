// Result codes, the size-query convention, memory helpers, atomics and random.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "common/QvCommon.h"

// The length argument runs both ways: it brings in the buffer's capacity and takes back the size
// of the data. The test walks one length variable through the stages of a size query: no buffer, a
// buffer one byte short, then a large enough one.
TEST(SizeQuery, AbsentBufferShortBufferAndCopy)
{
    const char src[] = "hello";
    u32 len = 0;
    EXPECT_EQ(QvGetReturnData(src, 5, nullptr, &len), QV_OK);
    EXPECT_EQ(len, 5u);

    char buf[8];
    memset(buf, 'x', sizeof buf);
    // One byte less than the five needed. The call must fail yet still store 5, so that a caller
    // can allocate that much and try again.
    len = 4;
    EXPECT_EQ(QvGetReturnData(src, 5, buf, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(buf[0], 'x') << "a short buffer is left untouched";

    // The capacity 8 goes in and 5 comes back, so the length afterwards counts the bytes copied
    // and not the room available.
    len = sizeof buf;
    EXPECT_EQ(QvGetReturnData(src, 5, buf, &len), QV_OK);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(memcmp(buf, "hello", 5), 0);

    EXPECT_EQ(QvGetReturnData(src, 5, buf, nullptr), QV_ERR_INVALID_PARAM);
}

TEST(SizeQuery, StringNeedsRoomForTerminator)
{
    char buf[8];
    // Five bytes would hold the letters but not the terminator, so the call fails and reports 6,
    // which the next call passes as its capacity.
    u32 len = 5;
    EXPECT_EQ(QvGetReturnString("abcde", 5, buf, &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 6u);
    len = 6;
    EXPECT_EQ(QvGetReturnString("abcde", 5, buf, &len), QV_OK);
    EXPECT_STREQ(buf, "abcde");
}

TEST(SizeQuery, CountIsInElements)
{
    const u32 src[3] = {1, 2, 3};
    u32 dst[3] = {};
    // The failed call raises n from 2 to 3, and the second call reuses that n as its capacity.
    // Both numbers count elements; the last argument gives the element size in bytes.
    u32 n = 2;
    EXPECT_EQ(QvGetReturnCount(src, 3, dst, &n, sizeof(u32)), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(QvGetReturnCount(src, 3, dst, &n, sizeof(u32)), QV_OK);
    EXPECT_EQ(dst[2], 3u);
}

TEST(Memory, CopyRules)
{
    EXPECT_EQ(QvMemCpy(nullptr, 0, "x", 0), QV_OK) << "nothing to copy needs no destination";
    char dst[4] = {'a', 'b', 'c', 'd'};
    // Six bytes do not fit in four. The destination must end up all zero instead of holding the
    // first four bytes of the source.
    EXPECT_EQ(QvMemCpy(dst, 4, "123456", 6), QV_ERR_INVALID_LENGTH);
    EXPECT_EQ(QvMemCmpValue(dst, 0, 4), 0u) << "a short destination is zeroed";
    // Refilled with a non-zero byte, so the zeros checked below can come only from the call with
    // the null source.
    memset(dst, 'z', 4);
    EXPECT_EQ(QvMemCpy(dst, 4, nullptr, 2), QV_ERR_INVALID_DATA);
    EXPECT_EQ(QvMemCmpValue(dst, 0, 4), 0u);
    EXPECT_EQ(QvMemCpy(nullptr, 4, "ab", 2), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvMemCpy(dst, 4, "ab", 2), QV_OK);
    EXPECT_EQ(memcmp(dst, "ab", 2), 0);
}

// The block pointer and its capacity travel together and are both updated by the call. Growth from
// 4 to 4096 must keep the first 4 bytes and zero the other 4092; a request for 16 keeps the
// capacity at 4096.
TEST(Memory, ReallocKeepsContentAndZeroesTheRest)
{
    void* block = nullptr;
    u32 cap = 0;
    ASSERT_EQ(QvMemRealloc(&block, &cap, 4), QV_OK);
    EXPECT_EQ(cap, 4u);
    EXPECT_EQ(QvMemCmpValue(block, 0, 4), 0u);
    memcpy(block, "wxyz", 4);
    ASSERT_EQ(QvMemRealloc(&block, &cap, 4096), QV_OK);
    EXPECT_EQ(cap, 4096u);
    EXPECT_EQ(memcmp(block, "wxyz", 4), 0);
    EXPECT_EQ(QvMemCmpValue(static_cast<u8*>(block) + 4, 0, 4092), 0u);
    ASSERT_EQ(QvMemRealloc(&block, &cap, 16), QV_OK) << "shrinking is a no-op";
    EXPECT_EQ(cap, 4096u);
    EXPECT_EQ(QvMemRealloc(&block, &cap, 0), QV_ERR_INVALID_PARAM);
    QvMemFree(&block);
    EXPECT_EQ(block, nullptr);
    QvMemFree(&block);  // freeing twice through the cleared pointer is harmless
}

TEST(Memory, AllocCopiesOrZeroes)
{
    void* p = nullptr;
    ASSERT_EQ(QvMemAlloc(&p, "abc", 3), QV_OK);
    EXPECT_EQ(memcmp(p, "abc", 3), 0);
    QvMemFree(&p);
    // With no source to copy from, the same call hands back zeroed memory, so a null source is a
    // valid argument here while a null output pointer is not.
    ASSERT_EQ(QvMemAlloc(&p, nullptr, 32), QV_OK);
    EXPECT_EQ(QvMemCmpValue(p, 0, 32), 0u);
    QvMemFree(&p);
    EXPECT_EQ(QvMemAlloc(nullptr, nullptr, 1), QV_ERR_INVALID_PARAM);
}

TEST(Memory, ByteHelpers)
{
    u8 b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The buffer length must be a multiple of the word size: 6 is not a multiple of 4, and a word
    // size of 0 is refused too. Success returns the position just past the converted bytes, except
    // for word size 1, which returns the start.
    EXPECT_EQ(QvEndianConvert(b, 4, 6), nullptr);
    EXPECT_EQ(QvEndianConvert(b, 0, 8), nullptr);
    EXPECT_EQ(QvEndianConvert(b, 4, 8), b + 8);
    const u8 swapped[8] = {4, 3, 2, 1, 8, 7, 6, 5};
    EXPECT_EQ(memcmp(b, swapped, 8), 0);
    EXPECT_EQ(QvEndianConvert(b, 1, 8), b);

    u8 r[5] = {1, 2, 3, 4, 5};
    QvMemRev(r, 5);
    EXPECT_EQ(r[0], 5);
    EXPECT_EQ(r[4], 1);
    u8 rc[5];
    // The source comes first here. r is already reversed to 5..1, so the reversed copy is back in
    // the order 1..5.
    QvMemRevCpy(r, rc, 5);
    EXPECT_EQ(rc[0], 1);
    EXPECT_EQ(rc[4], 5);

    u8 x[2] = {0xF0, 0x0F};
    const u8 k[2] = {0xFF, 0xFF};
    QvMemXor(k, x, 2);
    EXPECT_EQ(x[0], 0x0F);
    // This inverts bits and does not negate arithmetically: 0x0F becomes 0xF0, where a two's
    // complement negation would give 0xF1.
    QvMemNeg(x, 2);
    EXPECT_EQ(x[0], 0xF0);
    EXPECT_EQ(x[1], 0x0F);

    EXPECT_EQ(QvMemCmpValue(nullptr, 7, 0), 0u);
    const u8 sevens[3] = {7, 7, 7};
    EXPECT_EQ(QvMemCmpValue(sevens, 0x107, 3), 0u) << "only the low byte of value counts";
    EXPECT_EQ(QvMemCmpValue(sevens, 8, 3), 0xFFFFFFFFu);

    char out[8];
    QvStringReplaceChar("a/b\\c", out);
    EXPECT_STREQ(out, "aAbAc");
    EXPECT_STREQ(QvCommonVersion(), "6.4.0.2");
}

// The CASVal form returns the value found before the call, whether or not it swapped; the CAS form
// returns 1 for a swap and 0 otherwise. Add and Sub return the old value as well: v goes 1, 3, 0
// while the calls return 1 and 3.
TEST(Atomics, CompareAndSwapAndAdd)
{
    u32 v = 5;
    EXPECT_EQ(QvAtomicCASVal32(&v, 4, 9), 5u);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(QvAtomicCASVal32(&v, 5, 9), 5u);
    EXPECT_EQ(v, 9u);
    EXPECT_EQ(QvAtomicCAS32(&v, 9, 1), 1u);
    EXPECT_EQ(QvAtomicCAS32(&v, 9, 1), 0u);
    EXPECT_EQ(QvAtomicAdd32(&v, 2), 1u);
    EXPECT_EQ(QvAtomicSub32(&v, 3), 3u);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(QvAtomicCAS32(nullptr, 0, 1), 0u);
}

TEST(Atomics, SpinLockExcludesThreads)
{
    u32 lock = 0;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                QvAtomicGetLock(&lock);
                long c = counter;
                // Yielding between the read and the write invites another thread in. Without
                // mutual exclusion two threads would read the same count and one increment would
                // be lost, leaving less than 4 * 200 = 800.
                std::this_thread::yield();
                counter = c + 1;
                QvAtomicReleaseLock(&lock);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 800);
    EXPECT_EQ(QvAtomicReleaseLock(&lock), 0u) << "releasing a free lock reports it was not held";
}

TEST(Random, BytesAndArguments)
{
    EXPECT_EQ(tinyRandBytes(nullptr, 4), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(tinyRandBytesEx(nullptr, 4), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(tinyRandSeed("x", 0), QV_ERR_INVALID_PARAM);
    std::array<u8, 64> a{}, b{};
    ASSERT_EQ(tinyRandBytes(a.data(), a.size()), QV_OK);
    ASSERT_EQ(tinyRandBytesEx(b.data(), b.size()), QV_OK);
    // Both arrays start zeroed, so they would compare equal if neither call wrote anything. Two
    // random 64-byte blocks match by chance with a probability of 2^-512.
    EXPECT_NE(a, b);
}

TEST(Random, NoZeroNeverYieldsZero)
{
    // Uniform bytes would hold about 65536 / 256 = 256 zeros, so a buffer of this size without one
    // cannot be put down to luck.
    std::vector<u8> buf(1 << 16);
    QvGetRandNoZero(buf.data(), buf.size());
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 0);
}

TEST(Random, CountIsAnUnbiasedPermutation)
{
    u8 buf[256];
    memset(buf, 0xAA, sizeof buf);
    QvGetRandCount(buf, 256);
    EXPECT_EQ(buf[0], 0xAA) << "count 256 has a zero low byte: nothing happens";

    QvGetRandCount(buf, 3);
    std::vector<u8> got(buf, buf + 3);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<u8>{1, 2, 3}));

    // The first swap picks from 200 positions with one random byte: "byte
    // mod 200" would land values 1..56 in the last place 44% of the time
    // instead of 28%.
    constexpr int kRuns = 4000, kN = 200;
    int lowFirst = 0;
    for (int r = 0; r < kRuns; ++r) {
        QvGetRandCount(buf, kN);
        if (buf[kN - 1] <= 56) ++lowFirst;
    }
    const double expected = kRuns * 56.0 / kN;  // 1120, sd about 28
    // The tolerance of 112 is about four standard deviations, so a fair shuffle rarely fails,
    // while the biased pick would give about 1750 and miss by far.
    EXPECT_NEAR(lowFirst, expected, expected * 0.1);
}

TEST(Debug, DumpBytesLineLayout)
{
    testing::internal::CaptureStdout();
    // One byte more than a full line of 32, so the dump has to wrap and put the last byte, 0x20,
    // on a line of its own.
    u8 bytes[33];
    for (int i = 0; i < 33; ++i) bytes[i] = static_cast<u8>(i);
    QvDebugDumpBytes("cap", bytes, 33);
    QvDebugPrintCode("rc=", 0xE0600005);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "cap\n000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\n20\n"
              "rc=E0600005");
}
