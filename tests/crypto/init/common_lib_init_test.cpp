// Reference-counted start and stop of the common library.  Its own program:
// the other crypto tests hold the library open for their whole run.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "QvCommonLib.h"
#include "QvEcc.h"
#include "QvSettings.h"
#include "tinyEcc.h"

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

// A context made while the library was held stays whole after the last
// release (it works on its own copy of the curve); a new one is refused with
// a clear code, and no group is built again until the next init.
TEST_F(CommonLibInit, CurvesAfterTheLastRelease)
{
    ASSERT_EQ(QvCommonLibInit(), QV_OK);
    tinyEcc_st* kept = nullptr;
    ASSERT_EQ(QvEccInit(QV_ASYM_SM2, &kept), QV_OK);
    EXPECT_EQ(tinyEccGroupsBuilt(), 1u) << "built at its first use";
    ASSERT_EQ(QvCommonLibRelease(), QV_OK);
    EXPECT_EQ(tinyEccGroupsBuilt(), 0u) << "the release frees what was built";

    u8 d[32], xy[64], again[64];
    EXPECT_EQ(QvEccGenKey(kept, d, xy), QV_OK);
    EXPECT_EQ(QvEccGetPubKey(kept, d, again), QV_OK);
    EXPECT_EQ(memcmp(xy, again, sizeof xy), 0);
    QvEccRelease(&kept);

    tinyEcc_st* late = nullptr;
    EXPECT_EQ(QvEccInit(QV_ASYM_PRIME256V1, &late), QV_ERR_NOT_INITIALIZED);
    EXPECT_EQ(late, nullptr);
    u8 x[32], y[32];
    EXPECT_NE(QvSm2GenKey(d, x, y), QV_OK);
    EXPECT_EQ(QvEccGetModLen(QV_ASYM_SECP384R1), 0u);
    EXPECT_EQ(tinyEccGroupsBuilt(), 0u) << "nothing built after the release";

    ASSERT_EQ(QvCommonLibInit(), QV_OK);
    EXPECT_EQ(QvEccGetModLen(QV_ASYM_SECP384R1), 48u);
    EXPECT_EQ(QvCommonLibRelease(), QV_OK);
    EXPECT_EQ(tinyEccGroupsBuilt(), 0u);
}

// Threads that use the curves without holding the library race its init and
// last release: each gets a whole context or a refusal, never a group being
// freed, and the last release leaves no group behind.
TEST_F(CommonLibInit, FirstUsesRacingTheLastReleaseKeepNothing)
{
    const u32 curves[] = {QV_ASYM_SM2, QV_ASYM_PRIME256V1, QV_ASYM_SECP384R1, QV_ASYM_SECP256K1};
    std::atomic<bool> stop{false};
    std::atomic<int> made{0}, broken{0};
    std::vector<std::thread> users;
    for (u32 t = 0; t < 4; ++t) {
        users.emplace_back([&, t] {
            u8 d[48], xy[96];
            for (u32 n = 0; !stop.load(); ++n) {
                tinyEcc_st* c = nullptr;
                if (QvEccInit(curves[(t + n) % 4], &c) == QV_OK) {
                    ++made;
                    if (QvEccGenKey(c, d, xy) != QV_OK) ++broken;
                }
                QvEccRelease(&c);
            }
        });
    }
    int cycles = 0;
    for (; cycles < 100; ++cycles) {
        if (QvCommonLibInit() != QV_OK) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (QvCommonLibRelease() != QV_OK) break;
    }
    stop = true;
    for (auto& th : users) th.join();
    EXPECT_EQ(cycles, 100);
    EXPECT_GT(made.load(), 0);
    EXPECT_EQ(broken.load(), 0) << "a context made in the race works";
    EXPECT_EQ(tinyEccGroupsBuilt(), 0u) << "no group built after the last release";
}

// A child forked while other threads open curve contexts can open its own:
// the groups' lock is never left held by a thread the child does not have.
TEST_F(CommonLibInit, ForksWhileOtherThreadsUseCurves)
{
#if defined(__SANITIZE_ADDRESS__)
    // This compiler's AddressSanitizer allocator is not forked safely: a
    // child can stop in malloc on the allocator's own lock.
    GTEST_SKIP() << "not under AddressSanitizer";
#endif
    ASSERT_EQ(QvCommonLibInit(), QV_OK);
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t) {
        users.emplace_back([&] {
            while (!stop.load()) {
                tinyEcc_st* c = nullptr;
                if (QvEccInit(QV_ASYM_SM2, &c) == QV_OK) QvEccRelease(&c);
            }
        });
    }
    int stuck = 0, failed = 0;
    for (int i = 0; i < 50; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            alarm(10);  // a child stuck on the lock ends by the signal
            tinyEcc_st* c = nullptr;
            const bool ok = QvEccInit(QV_ASYM_SM2, &c) == QV_OK;
            QvEccRelease(&c);
            _exit(ok ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status)) ++stuck;
        else if (WEXITSTATUS(status) != 0) ++failed;
    }
    stop = true;
    for (auto& th : users) th.join();
    EXPECT_EQ(stuck, 0) << "children left waiting on the groups' lock";
    EXPECT_EQ(failed, 0);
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
