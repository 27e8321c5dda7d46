// Reference-counted start and stop of the common library.  Its own program:
// the other crypto tests hold the library open for their whole run.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "QvCommonLib.h"
#include "QvEcc.h"

namespace {

// Tells whether the library is up by trying to open a curve. The handle starts null and is
// released whether or not the open worked, so probing holds nothing afterwards.
bool CurvesReady()
{
    tinyEcc_st* c = nullptr;
    const bool ok = QvEccInit(QV_ASYM_PRIME256V1, &c) == QV_OK;
    QvEccRelease(&c);
    return ok;
}

TEST(CommonLibInit, NestedInitAndReleaseShareOneSetup)
{
    EXPECT_FALSE(CurvesReady());
    // A release without an init is refused, and the init that follows still works, so the count
    // has not gone below zero.
    EXPECT_EQ(QvCommonLibRelease(), 0xFFFFFFFFu);  // nothing to release
    ASSERT_EQ(QvCommonLibInit(), QV_OK);
    EXPECT_TRUE(CurvesReady());
    ASSERT_EQ(QvCommonLibInit(), QV_OK);
    EXPECT_EQ(QvCommonLibRelease(), QV_OK);
    EXPECT_TRUE(CurvesReady());  // still held by the first init
    EXPECT_EQ(QvCommonLibRelease(), QV_OK);
    EXPECT_FALSE(CurvesReady());
    EXPECT_EQ(QvCommonLibRelease(), 0xFFFFFFFFu);
    // A later init builds everything again.
    ASSERT_EQ(QvCommonLibInit(), QV_OK);
    EXPECT_TRUE(CurvesReady());
    EXPECT_EQ(QvCommonLibRelease(), QV_OK);
}

TEST(CommonLibInit, CountIsExactAcrossThreads)
{
    // This hold keeps the count at one or more, so no thread's release can take the library down
    // under another.
    ASSERT_EQ(QvCommonLibInit(), QV_OK);  // held while the threads churn
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (QvCommonLibInit() != QV_OK) ++failures;
                if (!CurvesReady()) ++failures;
                if (QvCommonLibRelease() != QV_OK) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    // All 400 pairs must have cancelled out. A lost or extra count would show below, either as
    // curves still ready or as a refused release.
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(CurvesReady());
    EXPECT_EQ(QvCommonLibRelease(), QV_OK);
    EXPECT_FALSE(CurvesReady());
    EXPECT_EQ(QvCommonLibRelease(), 0xFFFFFFFFu);
}

TEST(CommonLibInit, Sm9IsNotSupported)
{
    using Fn = QvErrorCode (*)(...);
    // The array takes the functions without a cast, so each must be declared with a bare (...)
    // parameter list. That is why the loop can call them with no arguments or with any.
    const Fn entries[] = {QvSm9Init,       QvSm9Release,        QvSM9GenMasterSignKey, QvSM9GenUserSignKey,
                          QvSM9GenMasterEncKey, QvSM9GenUserEncKey, QvSM9Sign,       QvSM9Verify,
                          QvSM9VerifyPre,  QvSM9Verify2,        QvSM9Enc,              QvSM9Dec,
                          QvSM9KeyEncap,   QvSM9KeyDecap,       QvSM9KeyExA1,          QvSM9KeyExB1,
                          QvSM9KeyExA2,    QvSM9KeyExB2};
    for (Fn f : entries) {
        EXPECT_EQ(f(), QV_ERR_NOT_SUPPORTED);
        EXPECT_EQ(f(nullptr, 1, 2), QV_ERR_NOT_SUPPORTED);
    }
}

}  // namespace
