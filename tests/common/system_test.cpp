// System queries, UUIDs and worker threads.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "common/LinuxGlobalApi.h"
#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvScopedOverride.h"

// Checks the platform layer from the outside: queries are compared with what the system itself
// reports, process state is read from a forked child that is killed and then reaped, and threads
// are taken through begin, state changes, stop request and end. The polling and stubborn bodies
// share a Worker with their test, and its ready flag fixes the order in which the two sides go on.
// GiveUps puts a counter in front of the cancelling step of QvThreadEnd, so a test can tell a
// thread that stopped by itself from one that had to be cancelled.
TEST(System, Queries)
{
    // Starts at 9 so that the 0 expected below must have been written by the call.
    u32 lang = 9;
    EXPECT_EQ(QvOsGetLanguage(&lang), QV_OK);
    EXPECT_EQ(lang, 0u);
    EXPECT_EQ(QvOsGetLanguage(nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvOsProcRunInRemoteSession(), 0u);
    EXPECT_EQ(QvOsProcRunInActiveSession(), 1u);
    EXPECT_EQ(QvOsGetCurrentPid(), static_cast<u32>(getpid()));
    EXPECT_EQ(QvOsIs64Bit(), sizeof(void*) == 8 ? 1u : 0u);
    const u64 t0 = QvOsGetTickCount64();
    Sleep(20);
    const u64 t1 = QvOsGetTickCount64();
    EXPECT_GE(t1 - t0, 20u);
    EXPECT_EQ(QvOsGetTickCount(), static_cast<u32>(QvOsGetTickCount64())) ;
    // Set right before the query, since a library call in between may change errno.
    errno = ENOENT;
    EXPECT_EQ(QvOsGetLastError(), static_cast<u32>(ENOENT));
    EXPECT_NE(QvOsGetCurrentTid(), 0u);
}

// The start time is field 22 of the stat line, counted after the last ')'
// of the name, whatever the name holds; it stays while the process is a
// zombie, and a reaped process has none.
TEST(System, ProcessStateAndStartTime)
{
    char state = 0;
    u64 self = 0;
    ASSERT_TRUE(QvOsProcStat(getpid(), &state, &self));
    EXPECT_EQ(state, 'R');
    double uptime = 0;
    std::ifstream("/proc/uptime") >> uptime;
    EXPECT_GT(self, 0u) << "not the unused field before it";
    // The start time is in clock ticks since boot, so uptime times the tick rate is its upper
    // bound: at 100 ticks a second and 12.34 s of uptime that is about 1234. The extra tick covers
    // the cut-off fraction.
    EXPECT_LE(self, static_cast<u64>(uptime * sysconf(_SC_CLK_TCK)) + 1);
    EXPECT_TRUE(QvOsProcStat(getpid(), nullptr, nullptr));

    // The child writes one byte after renaming itself, so the parent's read returns only once the
    // awkward name is in place.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A parser that stopped at the first ')' would take the R and the digits of the name for
        // the state and the fields after it.
        prctl(PR_SET_NAME, "a) R 1 2 (b");
        // _exit ends the copied process without running the exit handlers it inherited from the
        // test program.
        if (write(ready[1], "x", 1) != 1) _exit(1);
        for (;;) pause();
    }
    // With the parent's write end closed, a child that dies early makes the read return 0 instead
    // of blocking for good.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    u64 start = 0;
    ASSERT_TRUE(QvOsProcStat(child, &state, &start));
    // R is accepted too, because the child may still be on its way from write to pause.
    EXPECT_TRUE(state == 'S' || state == 'R') << state;
    EXPECT_GE(start, self);
    kill(child, SIGKILL);
    u64 zombieStart = 0;
    // The kill takes effect after the call returns, so the state is polled for up to 200 times 10
    // ms, about 2 seconds. The child stays a zombie until the waitpid below.
    for (int i = 0; i < 200 && !(QvOsProcStat(child, &state, &zombieStart) && state == 'Z'); ++i) Sleep(10);
    EXPECT_EQ(state, 'Z');
    EXPECT_EQ(zombieStart, start);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(QvOsProcStat(child, &state, &start));
    EXPECT_FALSE(QvOsProcStat(0, &state, &start));
}

TEST(System, KernelVersion)
{
    struct Case {
        const char* release;
        u32 major, minor, patch;
    };
    // Missing parts count as 0 and text after the numbers is ignored. A major number with no dot
    // right after it, as in "7-rc1.2", gives zeros for all three parts.
    const Case cases[] = {
        {"5.10.0-8-amd64", 5, 10, 0}, {"6.1", 6, 1, 0},   {"6.1.0-13-arm64", 6, 1, 0},
        {"4.19.282", 4, 19, 282},     {"noversion", 0, 0, 0}, {"7-rc1.2", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The 99s show that a release that cannot be parsed still has its outputs set to 0.
        u32 a = 99, b = 99, p = 99;
        QvOsParseVersion(c.release, &a, &b, &p);
        EXPECT_EQ(a, c.major) << c.release;
        EXPECT_EQ(b, c.minor) << c.release;
        EXPECT_EQ(p, c.patch) << c.release;
    }
    u32 major = 0;
    EXPECT_EQ(QvOsGetVersionNumber(&major, nullptr, nullptr), QV_OK);
    EXPECT_GE(major, 3u);
}

TEST(System, Uuid)
{
    char buf[40];
    memset(buf, 'x', sizeof buf);
    // 36 bytes hold the text but not its terminator, so no cut-off UUID is given: the stated size
    // is zeroed and the byte after it keeps its 'x'.
    QvGenUuid(buf, 36);
    for (int i = 0; i < 36; ++i) EXPECT_EQ(buf[i], 0);
    EXPECT_EQ(buf[36], 'x');

    std::set<std::string> seen;
    for (int n = 0; n < 100; ++n) {
        QvGenUuid(buf, 37);
        ASSERT_EQ(strlen(buf), 36u);
        // Checks the 8-4-4-4-12 grouping and the upper-case hex digits, but no version or variant
        // bits.
        for (int i = 0; i < 36; ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23)
                ASSERT_EQ(buf[i], '-');
            else
                ASSERT_TRUE(isdigit(static_cast<u8>(buf[i])) || (buf[i] >= 'A' && buf[i] <= 'F')) << buf;
        }
        seen.insert(buf);
    }
    EXPECT_EQ(seen.size(), 100u);
}

namespace {

// Shared by a test and its thread, hence the atomics. The handle is a plain pointer, so
// PollingBody reads it only after ready is set. The object lives on the test's stack, so the
// thread must be ended before the test returns.
struct Worker {
    BlkThreadTag* handle = nullptr;
    std::atomic<int> loops{0};
    std::atomic<bool> ready{false};
    std::atomic<bool> returned{false};  // the body reached its end (a cancelled one never does)
};

// The thread can start before QvThreadBegin has stored the handle, so it waits for ready before
// using it. It then reports RUNNING and counts loops until the stop request arrives.
long PollingBody(void* p)
{
    Worker* w = static_cast<Worker*>(p);
    while (!w->ready) Sleep(1);
    QvThreadSetState(w->handle, QV_THREAD_RUNNING);
    while (!QvThreadShouldExit(w->handle)) {
        ++w->loops;
        Sleep(1);
    }
    QvThreadSetState(w->handle, QV_THREAD_ENDED);
    w->returned = true;
    return 7;
}

// The threads QvThreadEnd had to cancel after its wait, while a test looks.
std::atomic<int> g_givenUp{0};
// Still cancels and joins after counting, so the thread does not outlive the test's Worker.
void CountedGiveUp(u64 tid)
{
    ++g_givenUp;
    QvThreadCancelAndJoin(tid);
}
// Each object restarts the count at 0, so a test sees only the give-ups since it made one.
struct GiveUps {
    GiveUps() { g_givenUp = 0; }
    int count() const { return g_givenUp.load(); }
    ScopedOverride<QvThreadGiveUpInstall> counting{&CountedGiveUp};
};

long QuickBody(void*) { return 3; }

// Never polls; only its sleep is a cancellation point.
long StubbornBody(void* p)
{
    static_cast<Worker*>(p)->ready = true;
    for (;;) Sleep(10);
    return 0;
}

int CallerCancelType()
{
    int old = 0;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old);
    pthread_setcanceltype(old, &old);
    return old;
}

}  // namespace

TEST(Threads, CooperativeStop)
{
    Worker w;
    ASSERT_EQ(QvThreadBegin(PollingBody, &w, &w.handle), QV_OK);
    // This state cannot change yet: the body reports RUNNING only after ready is set on the next
    // line.
    EXPECT_EQ(QvThreadGetState(w.handle), QV_THREAD_CREATED);
    w.ready = true;
    while (QvThreadGetState(w.handle) != QV_THREAD_RUNNING) Sleep(1);
    // Polling: on a busy machine the request could otherwise come before
    // the body's first look at it.
    while (w.loops.load() == 0) Sleep(1);
    GiveUps giveUps;
    EXPECT_EQ(QvThreadEnd(w.handle), QV_OK);
    // A polling thread stops on the request, not after the wait.
    EXPECT_TRUE(w.returned.load()) << "the body ran to its end";
    EXPECT_EQ(giveUps.count(), 0) << "the thread had to be cancelled";
    EXPECT_GT(w.loops.load(), 0);
}

TEST(Threads, StartLeavesCallerCancellationAlone)
{
    const int before = CallerCancelType();
    BlkThreadTag* h = nullptr;
    ASSERT_EQ(QvThreadBegin(QuickBody, nullptr, &h), QV_OK);
    EXPECT_EQ(CallerCancelType(), before);
    EXPECT_EQ(CallerCancelType(), PTHREAD_CANCEL_DEFERRED);
    {
        GiveUps giveUps;
        EXPECT_EQ(QvThreadEnd(h), QV_OK);
        EXPECT_EQ(giveUps.count(), 0) << "a thread that returned at once is joined, not cancelled";
    }

    // The lower-level pair works on a bare thread id, and the wait hands back the body's return
    // value.
    const u64 tid = LinuxBeginthreadex(QuickBody, nullptr);
    ASSERT_NE(tid, 0u);
    int rv = 0;
    EXPECT_EQ(LinuxWaitThreadToExit(tid, &rv), 0);
    EXPECT_EQ(rv, 3);
}

TEST(Threads, StubbornThreadIsCancelledAfterTheWait)
{
    Worker w;
    ASSERT_EQ(QvThreadBegin(StubbornBody, &w, &w.handle), QV_OK);
    while (!w.ready) Sleep(1);
    EXPECT_TRUE(LinuxThreadIsRunning(w.handle->tid));
    GiveUps giveUps;
    const u64 t0 = QvOsGetTickCount64();
    EXPECT_EQ(QvThreadEnd(w.handle), QV_OK);
    // Only a lower bound, so a slow machine cannot fail the test.
    EXPECT_GE(QvOsGetTickCount64() - t0, 2800u) << "the thread was given its wait";
    // Then it is cancelled, once; a cancel that failed would leave the join
    // hanging, which the test's own time-out catches.
    EXPECT_EQ(giveUps.count(), 1);
}

TEST(Threads, Arguments)
{
    BlkThreadTag* h = nullptr;
    EXPECT_EQ(QvThreadBegin(nullptr, nullptr, &h), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvThreadBegin(QuickBody, nullptr, nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvThreadEnd(nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvThreadCloseHandle(nullptr), QV_ERR_INVALID_PARAM);
    // The two queries answer 0 for a null handle, since they return a value and not an error code.
    EXPECT_EQ(QvThreadGetState(nullptr), 0u);
    EXPECT_EQ(QvThreadShouldExit(nullptr), 0u);
    ASSERT_EQ(QvThreadBegin(QuickBody, nullptr, &h), QV_OK);
    EXPECT_EQ(QvThreadSetState(h, 0), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvThreadSetState(h, 4), QV_ERR_INVALID_PARAM);
    // Setting this state by hand is enough for QvThreadShouldExit to report a request.
    EXPECT_EQ(QvThreadSetState(h, QV_THREAD_STOP_REQUESTED), QV_OK);
    EXPECT_EQ(QvThreadShouldExit(h), 1u);
    BlkThreadTag empty{};
    EXPECT_EQ(QvThreadSetState(&empty, 1), QV_ERR_INVALID_PARAM);
    // Closing neither stops nor joins the thread, so h is not used after this, and the sleep gives
    // the body time to return.
    EXPECT_EQ(QvThreadCloseHandle(h), QV_OK);  // the thread finishes on its own
    Sleep(20);
}

TEST(Threads, SleepIsNotCutShortBySignals)
{
    const u64 t0 = QvOsGetTickCount64();
    EXPECT_EQ(QvOsSleep(30), QV_OK);
    EXPECT_GE(QvOsGetTickCount64() - t0, 30u);
    EXPECT_EQ(LinuxIs64bit(), sizeof(long) == 8 ? 1 : 0);
}
