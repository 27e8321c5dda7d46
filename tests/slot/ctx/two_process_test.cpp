// One slot table seen by two processes: the same numbering, and a slot
// locked by one process is waited for by the other.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/spawn.h"
#include "slot_layer_fixture.h"

namespace {

using slottest::List;
using slottest::SlotLayer;

constexpr u32 kNoToken = 0xE0603000;

// slotctx_probe with a pipe to its standard input and one from its output.
class Probe {
public:
    explicit Probe(const std::vector<std::string>& args)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]), close(in[1]);
            return;
        }
        std::vector<std::string> argv{SLOTCTX_PROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        testspawn::Stdio io;
        io.in = in[0];
        io.out = out[1];
        pid_ = testspawn::Spawn(argv, io);
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~Probe()
    {
        if (toChild_ >= 0) close(toChild_);
        if (fromChild_ >= 0) close(fromChild_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The next line of output, "" at its end or after timeoutMs.
    std::string ReadLine(int timeoutMs = 20000)
    {
        std::string line;
        for (;;) {
            const size_t nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                return line;
            }
            pollfd p{fromChild_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return "";
            char buf[512];
            const ssize_t n = read(fromChild_, buf, sizeof buf);
            if (n <= 0) return "";
            buffered_.append(buf, static_cast<size_t>(n));
        }
    }
    // Whether a whole line is already waiting, without blocking.
    bool HasLine()
    {
        pollfd p{fromChild_, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            char buf[512];
            const ssize_t n = read(fromChild_, buf, sizeof buf);
            if (n > 0) buffered_.append(buf, static_cast<size_t>(n));
        }
        return buffered_.find('\n') != std::string::npos;
    }
    void Send(const std::string& text)
    {
        const ssize_t n = write(toChild_, text.data(), text.size());
        (void)n;
    }
    int Wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    std::string buffered_;
};

TEST_F(SlotLayer, TwoProcessesNumberTheSlotsAlike)
{
    const u32 a = InsertAndList();
    const u32 b = InsertAndList();
    ASSERT_GE(a, 1u);
    ASSERT_GE(b, 1u);
    std::ostringstream mine;
    for (u32 slot : List()) {
        BlkSlotInfoTag info;
        ASSERT_EQ(SlotGetInfo(slot, &info), 0u);
        mine << slot << ' ' << info.name << '\n';
    }
    Probe probe({"list"});
    std::string theirs;
    for (std::string line = probe.ReadLine(); !line.empty(); line = probe.ReadLine()) theirs += line + '\n';
    EXPECT_EQ(probe.Wait(), 0);
    EXPECT_EQ(theirs, mine.str());
}

TEST_F(SlotLayer, SlotLockedByAnotherProcessIsWaitedFor)
{
    const u32 slot = InsertAndList();
    ASSERT_GE(slot, 1u);
    Probe holder({"hold", std::to_string(slot)});
    ASSERT_EQ(holder.ReadLine(), "locked");

    // A bounded wait ends with the time-out code once its bound has passed.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SlotLockTimeout(slot, 300), kNoToken);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(SlotLockTimeout(slot, 0), kNoToken) << "0 tries once";

    // An unbounded wait lasts until the holder lets go.
    std::atomic<bool> done{false};
    std::atomic<u32> rc{1};
    bool releasedFirst = false;
    std::thread waiter([&] {
        rc = SlotLock(slot);
        // The holder announces its release before it unlocks, so the line
        // is there by the time the lock is ours.
        releasedFirst = holder.HasLine();
        done = true;
        if (rc == 0) SlotUnlock(slot);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done) << "still waiting while the other process holds the slot";
    holder.Send("go\n");
    waiter.join();
    EXPECT_EQ(rc, 0u);
    EXPECT_TRUE(releasedFirst);
    EXPECT_EQ(holder.ReadLine(), "releasing");
    EXPECT_EQ(holder.ReadLine(), "unlocked 00000000");
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(SlotLockTimeout(slot, 0), 0u) << "free again";
    EXPECT_EQ(SlotUnlock(slot), 0u);
}

}  // namespace
