// Reference-counted start and stop of the common library.  Its own program:
// the other crypto tests hold the library open for their whole run.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "QvCommonLib.h"
#include "QvEcc.h"
#include "QvSettings.h"

namespace {

// Each test runs its OS part in its own IPC directory.
class CommonLibInit : public ::testing::Test {
protected:
    std::string base;
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvlibinit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        UseIpcDir(base + "/ipc");
    }
    void TearDown() override
    {
        unsetenv("TOKENP11_SETTINGS");
        QvSettingsReload();
        if (system(("rm -rf '" + base + "'").c_str()) != 0) ADD_FAILURE() << base;
    }
    void UseIpcDir(const std::string& dir)
    {
        std::ofstream(base + "/settings") << "ipc.dir = " << dir << "\n";
        setenv("TOKENP11_SETTINGS", (base + "/settings").c_str(), 1);
        QvSettingsReload();
    }
};

bool CurvesReady()
{
    tinyEcc_st* c = nullptr;
    const bool ok = QvEccInit(QV_ASYM_PRIME256V1, &c) == QV_OK;
    QvEccRelease(&c);
    return ok;
}

TEST_F(CommonLibInit, NestedInitAndReleaseShareOneSetup)
{
    EXPECT_FALSE(CurvesReady());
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

TEST_F(CommonLibInit, CountIsExactAcrossThreads)
{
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
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(CurvesReady());
    EXPECT_EQ(QvCommonLibRelease(), QV_OK);
    EXPECT_FALSE(CurvesReady());
    EXPECT_EQ(QvCommonLibRelease(), 0xFFFFFFFFu);
}

// The OS part cannot start (its IPC directory would be a regular file): the
// failure is reported, nothing stays built, and a later init starts over.
TEST_F(CommonLibInit, FailureOfTheOsPartIsReported)
{
    std::ofstream(base + "/notadir") << "x";
    UseIpcDir(base + "/notadir");
    EXPECT_NE(QvCommonLibInit(), QV_OK);
    EXPECT_FALSE(CurvesReady());
    EXPECT_EQ(QvCommonLibRelease(), 0xFFFFFFFFu);
    UseIpcDir(base + "/ipc");
    ASSERT_EQ(QvCommonLibInit(), QV_OK);
    EXPECT_TRUE(CurvesReady());
    EXPECT_EQ(QvCommonLibRelease(), QV_OK);
}

TEST(CommonLibSm9, IsNotSupported)
{
    using Fn = QvErrorCode (*)(...);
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
