// Named and unnamed mutexes: recursion, ownership, handles sharing one path,
// and exclusion between real processes, also when the holder is killed.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/QvMutex.h"
#include "common/UnixIpc.h"
#include "ipc_test_util.h"

using ipctest::IpcTest;
using ipctest::Peer;

namespace {

// Whether another process could take the named mutex right now.
std::string OtherProcessTries(const char* name)
{
    Peer p;
    if (!p.Start({"mutex-try", name, "0"})) return "no peer";
    const std::string rc = p.ReadLine();
    p.Wait();
    return rc;
}

const std::string kFree = "00000000";
const std::string kBusy = "E060000B";

}  // namespace

TEST_F(IpcTest, NamedMutexIsRecursiveAndOwned)
{
    QvMutexHandle h = nullptr;
    u32 created = 0;
    ASSERT_EQ(QvMutexCreateEx("m", &created, &h), QV_OK);
    EXPECT_EQ(created, 1u);
    EXPECT_TRUE(Exists(ipcDir + "/mtx.m"));
    EXPECT_EQ(QvMutexWait(h, 0xFFFFFFFF), QV_OK);
    EXPECT_EQ(QvMutexWait(h, 0), QV_OK);
    EXPECT_EQ(OtherProcessTries("m"), kBusy);

    std::thread other([h] {
        EXPECT_EQ(QvMutexRelease(h), QV_ERR_MUTEX_NOT_OWNED);
        EXPECT_EQ(QvMutexWait(h, 20), QV_ERR_TIMEOUT);
    });
    other.join();

    EXPECT_EQ(QvMutexRelease(h), QV_OK);
    EXPECT_EQ(OtherProcessTries("m"), kBusy) << "held until the second release";
    EXPECT_EQ(QvMutexRelease(h), QV_OK);
    EXPECT_EQ(OtherProcessTries("m"), kFree);
    EXPECT_EQ(QvMutexRelease(h), QV_ERR_MUTEX_NOT_OWNED);
    EXPECT_EQ(QvMutexDestroy(h), QV_OK);
    EXPECT_FALSE(Exists(ipcDir + "/mtx.m"));
}

// fcntl locks belong to the process: releasing one handle must not drop the
// exclusion that the same thread still holds through another.
TEST_F(IpcTest, ReleaseThroughOneHandleKeepsTheOthersHold)
{
    QvMutexHandle a = nullptr, b = nullptr;
    ASSERT_EQ(QvMutexCreate("two", &a), QV_OK);
    u32 created = 9;
    ASSERT_EQ(QvMutexCreateEx("two", &created, &b), QV_OK);
    EXPECT_EQ(created, 0u);
    ASSERT_EQ(QvMutexWait(a, 0xFFFFFFFF), QV_OK);
    ASSERT_EQ(QvMutexWait(b, 0xFFFFFFFF), QV_OK);
    EXPECT_EQ(QvMutexRelease(b), QV_OK);
    EXPECT_EQ(OtherProcessTries("two"), kBusy);
    EXPECT_EQ(QvMutexRelease(b), QV_ERR_MUTEX_NOT_OWNED);
    EXPECT_EQ(QvMutexRelease(a), QV_OK);
    EXPECT_EQ(OtherProcessTries("two"), kFree);

    // Destroying one handle (its close of the shared record) keeps the other.
    ASSERT_EQ(QvMutexWait(a, 0), QV_OK);
    EXPECT_EQ(QvMutexDestroy(b), QV_OK);
    EXPECT_EQ(OtherProcessTries("two"), kBusy);
    EXPECT_EQ(QvMutexRelease(a), QV_OK);
    EXPECT_EQ(QvMutexDestroy(a), QV_OK);
}

TEST_F(IpcTest, ThreadsOfOneProcessExcludeEachOther)
{
    QvMutexHandle a = nullptr, b = nullptr;
    ASSERT_EQ(QvMutexCreate("threads", &a), QV_OK);
    ASSERT_EQ(QvMutexCreate("threads", &b), QV_OK);
    std::atomic<int> inside{0}, worst{0};
    auto work = [&](QvMutexHandle h) {
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(QvMutexWait(h, 0xFFFFFFFF), QV_OK);
            const int now = ++inside;
            if (now > worst) worst = now;
            --inside;
            ASSERT_EQ(QvMutexRelease(h), QV_OK);
        }
    };
    std::thread t1(work, a), t2(work, b), t3(work, a);
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(worst.load(), 1);
    EXPECT_EQ(QvMutexDestroy(a), QV_OK);
    EXPECT_EQ(QvMutexDestroy(b), QV_OK);
}

TEST_F(IpcTest, DestroyWhileHeldGivesTheHoldBack)
{
    QvMutexHandle a = nullptr, b = nullptr;
    ASSERT_EQ(QvMutexCreate("dropped", &a), QV_OK);
    ASSERT_EQ(QvMutexCreate("dropped", &b), QV_OK);
    ASSERT_EQ(QvMutexWait(a, 0), QV_OK);
    ASSERT_EQ(QvMutexWait(a, 0), QV_OK);
    EXPECT_EQ(QvMutexDestroy(a), QV_OK);
    std::thread other([b] {
        EXPECT_EQ(QvMutexWait(b, 1000), QV_OK);
        EXPECT_EQ(QvMutexRelease(b), QV_OK);
    });
    other.join();
    EXPECT_EQ(QvMutexDestroy(b), QV_OK);
}

TEST_F(IpcTest, MutexOpenAndHandleErrors)
{
    QvMutexHandle h = nullptr;
    EXPECT_EQ(QvMutexOpen("nobody", &h), QV_ERR_IPC_MISSING);
    EXPECT_EQ(QvMutexOpen("", &h), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(QvMutexCreate("x", nullptr), QV_ERR_INVALID_PARAM);
    u32 created = 0;
    EXPECT_EQ(QvMutexCreate2(1, "x", &created, &h), QV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(QvMutexOpen2(1, "x", &h), QV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(QvMutexWait(nullptr, 0), QV_ERR_INVALID_PARAM);
    u32 notAMutex[8] = {0x5156454D, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(QvMutexDestroy(reinterpret_cast<QvMutexHandle>(notAMutex)), QV_ERR_INVALID_HANDLE);

    ASSERT_EQ(QvMutexCreate("opened", &h), QV_OK);
    QvMutexHandle o = nullptr;
    EXPECT_EQ(QvMutexOpen("opened", &o), QV_OK);
    EXPECT_EQ(UnixMtxGetFlag(h, &created), QV_OK);
    EXPECT_EQ(created, 1u);
    EXPECT_EQ(UnixMtxGetFlag(o, &created), QV_OK);
    EXPECT_EQ(created, 0u);
    EXPECT_EQ(QvMutexDestroy(o), QV_OK);
    EXPECT_EQ(QvMutexDestroy(h), QV_OK);
}

TEST_F(IpcTest, UnnamedMutexIsRecursiveAndLocal)
{
    QvMutexHandle h = nullptr;
    u32 created = 9;
    ASSERT_EQ(QvMutexCreateEx(nullptr, &created, &h), QV_OK);
    EXPECT_EQ(created, 0u);
    EXPECT_EQ(QvMutexWait(h, 0xFFFFFFFF), QV_OK);
    EXPECT_EQ(QvMutexWait(h, 0), QV_OK);
    std::thread other([h] {
        EXPECT_EQ(QvMutexWait(h, 0), QV_ERR_TIMEOUT);
        EXPECT_EQ(QvMutexWait(h, 30), QV_ERR_TIMEOUT);
    });
    other.join();
    EXPECT_EQ(QvMutexRelease(h), QV_OK);
    EXPECT_EQ(QvMutexRelease(h), QV_OK);
    EXPECT_EQ(QvMutexDestroy(h), QV_OK);
}

TEST_F(IpcTest, KilledHolderFreesTheMutex)
{
    Peer holder;
    ASSERT_TRUE(holder.Start({"mutex-hold", "device"}));
    ASSERT_EQ(holder.ReadLine(), "held");
    QvMutexHandle h = nullptr;
    u32 created = 9;
    ASSERT_EQ(QvMutexCreateEx("device", &created, &h), QV_OK);
    EXPECT_EQ(created, 0u);
    EXPECT_EQ(QvMutexWait(h, 0), QV_ERR_TIMEOUT);
    EXPECT_EQ(QvMutexWait(h, 50), QV_ERR_TIMEOUT);

    // Wait without limit while the holder is killed.
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        EXPECT_EQ(QvMutexWait(h, 0xFFFFFFFF), QV_OK);
        got = true;
        EXPECT_EQ(OtherProcessTries("device"), kBusy) << "now ours";
        EXPECT_EQ(QvMutexRelease(h), QV_OK);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    holder.Kill();
    holder.Wait();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(OtherProcessTries("device"), kFree);
    EXPECT_EQ(QvMutexDestroy(h), QV_OK);
}

TEST_F(IpcTest, MutexSharedWithSecondRuntimeCopy)
{
    void* lib = dlopen(IPC_COPY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto create = reinterpret_cast<u32 (*)(const char*, void**)>(dlsym(lib, "CopyMutexCreate"));
    auto wait = reinterpret_cast<u32 (*)(void*, u32)>(dlsym(lib, "CopyMutexWait"));
    auto release = reinterpret_cast<u32 (*)(void*)>(dlsym(lib, "CopyMutexRelease"));
    auto destroy = reinterpret_cast<u32 (*)(void*)>(dlsym(lib, "CopyMutexDestroy"));
    ASSERT_TRUE(create && wait && release && destroy);
    // The two copies meet in the registry of this test's directory, not in
    // one that an earlier test of this process started elsewhere.
    ASSERT_EQ(UnixIpcDeinit(), QV_OK);
    ASSERT_EQ(UnixIpcInit(), QV_OK);
    QvMutexHandle mine = nullptr;
    void* theirs = nullptr;
    ASSERT_EQ(QvMutexCreate("copies", &mine), QV_OK);
    ASSERT_EQ(create("copies", &theirs), QV_OK);
    ASSERT_EQ(QvMutexWait(mine, 0), QV_OK);
    std::thread other([&] { EXPECT_EQ(wait(theirs, 20), QV_ERR_TIMEOUT) << "the copies exclude each other"; });
    other.join();
    EXPECT_EQ(wait(theirs, 0), QV_OK) << "and share the holder's recursion";
    EXPECT_EQ(release(theirs), QV_OK);
    EXPECT_EQ(OtherProcessTries("copies"), kBusy);
    EXPECT_EQ(destroy(theirs), QV_OK);
    EXPECT_EQ(OtherProcessTries("copies"), kBusy) << "the other copy's close keeps our lock";
    EXPECT_EQ(QvMutexRelease(mine), QV_OK);
    EXPECT_EQ(QvMutexDestroy(mine), QV_OK);
    // The copy joined this process's registry on first use; it leaves it
    // before it is unloaded, so the registry's count stays true.
    auto copyDeinit = reinterpret_cast<u32 (*)()>(dlsym(lib, "CopyIpcDeinit"));
    ASSERT_NE(copyDeinit, nullptr);
    EXPECT_EQ(copyDeinit(), QV_OK);
    dlclose(lib);
}

// A child of fork inherits the registry with a parent thread recorded as the
// holder of a named mutex, and that thread's process-local lock copied in
// its held state.  None of it is the child's: while the parent's thread
// holds the mutex the child is refused (at once and after a bounded wait,
// never hung on the copied lock); once the parent lets go the child takes
// it, and then the parent is refused until the child lets go.  The test forks
// on purpose (fork is its subject); the child _exits with a code per step.
TEST_F(IpcTest, ForkedChildIsExcludedByAParentThreadsHoldNotBlockedByIt)
{
    QvMutexHandle h = nullptr;
    ASSERT_EQ(QvMutexCreate("forked", &h), QV_OK);
    std::atomic<bool> held{false}, letGo{false};
    std::thread holder([&] {
        ASSERT_EQ(QvMutexWait(h, 0xFFFFFFFF), QV_OK);
        held = true;
        while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(QvMutexRelease(h), QV_OK);
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    auto readByte = [](int fd, int ms) {
        pollfd p = {fd, POLLIN, 0};
        char c = 0;
        return poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1 ? c : '\0';
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (QvMutexWait(h, 0) != QV_ERR_TIMEOUT) _exit(10);
        if (QvMutexWait(h, 100) != QV_ERR_TIMEOUT) _exit(11);
        if (write(toParent[1], "1", 1) != 1) _exit(12);
        if (QvMutexWait(h, 30000) != QV_OK) _exit(13);
        if (write(toParent[1], "2", 1) != 1) _exit(14);
        if (readByte(toChild[0], 30000) != 'c') _exit(15);
        if (QvMutexRelease(h) != QV_OK) _exit(16);
        _exit(0);
    }
    EXPECT_EQ(readByte(toParent[0], 30000), '1');
    letGo = true;
    holder.join();
    EXPECT_EQ(readByte(toParent[0], 30000), '2');
    EXPECT_EQ(QvMutexWait(h, 0), QV_ERR_TIMEOUT) << "the child holds it now";
    EXPECT_EQ(write(toChild[1], "c", 1), 1);
    int status = -1;
    for (int i = 0; i < 600 && waitpid(child, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(child, nullptr, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step the child failed";
    EXPECT_EQ(QvMutexWait(h, 1000), QV_OK) << "free again once the child let go";
    EXPECT_EQ(QvMutexRelease(h), QV_OK);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
    EXPECT_EQ(QvMutexDestroy(h), QV_OK);
}

// The word lock: threads of one process take turns, only the holding process
// frees it, and a child of fork takes over a word its parent held.
TEST(SpinLock, ExcludesThreadsAndIsTakenOverAfterFork)
{
    static u32 word = 0;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                QvSpinLock(&word);
                const int seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                QvSpinUnlock(&word);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, 200);
    EXPECT_EQ(word, 0u);

    word = static_cast<u32>(getpid()) + 1;  // another process's hold
    QvSpinUnlock(&word);
    EXPECT_EQ(word, static_cast<u32>(getpid()) + 1) << "not ours to free";
    word = 0;

    QvSpinLock(&word);
    EXPECT_EQ(word, static_cast<u32>(getpid()));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(5);
        QvSpinLock(&word);
        const bool ours = word == static_cast<u32>(getpid());
        QvSpinUnlock(&word);
        _exit(ours && word == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child took the lock over";
    EXPECT_EQ(word, static_cast<u32>(getpid())) << "the parent's hold is its own";
    QvSpinUnlock(&word);
    EXPECT_EQ(word, 0u);
}
