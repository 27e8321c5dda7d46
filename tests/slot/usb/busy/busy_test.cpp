// A token whose interface another program holds (a process of another
// user, any libusb program) is busy, not gone: a new process waits for it
// and then uses it, the token never leaves the slot list, and the kernel's
// HID driver is given back after the concurrent use.  The other program is
// a second process on the virtual bus; vtoken's counters show what the
// token saw.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <string>

#include "tests/support/spawn.h"
#include "tests/support/vtoken_fixture.h"

namespace {

// A child with a pipe to its standard input and one from its output.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        testspawn::Stdio io;
        io.in = in[0];
        io.out = out[1];
        pid_ = testspawn::Spawn(argv, io);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Child()
    {
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            testspawn::Wait(pid_);
        }
        if (out_ >= 0) close(out_);
    }
    // The next line, "" at end of output or after timeoutMs.
    std::string Line(int timeoutMs = 60000)
    {
        for (;;) {
            const size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return "";
            char tmp[256];
            const ssize_t n = read(out_, tmp, sizeof tmp);
            if (n <= 0) return "";
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }
    void Say(const std::string& s) { ASSERT_EQ(write(in_, (s + "\n").data(), s.size() + 1), static_cast<ssize_t>(s.size() + 1)); }
    int Wait()
    {
        const int rc = testspawn::Wait(pid_);
        pid_ = -1;
        return rc;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buf_;
};

class BusyToken : public testing::Test {
protected:
    explicit BusyToken(const std::string& settings = "") : vt(settings) {}
    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
    }
    // Waits (bounded) until the token has refused a claim, i.e. the second
    // process is waiting for it.
    bool SawConflict()
    {
        for (int i = 0; i < 600; ++i) {
            if (vt.Counter(serial, "claim_conflicts") > 0) return true;
            usleep(50000);
        }
        return false;
    }
    vtokentest::Vtoken vt;
    std::string serial;
};

TEST_F(BusyToken, NewProcessWaitsForTheClaimThenSucceeds)
{
    Child holder({BUSY_PROBE, "hold"});
    ASSERT_EQ(holder.Line(), "held");
    ASSERT_EQ(vt.Counter(serial, "kernel_driver"), 0);

    Child lister({BUSY_PROBE, "list"});
    ASSERT_TRUE(SawConflict()) << "the new process never met the held interface";
    holder.Say("go");
    EXPECT_EQ(holder.Line(), "released");
    EXPECT_EQ(holder.Wait(), 0);

    EXPECT_EQ(lister.Line(), "count 1 rc 00000000") << "the token did not vanish from the list";
    EXPECT_EQ(lister.Line(), "info 00000000");
    EXPECT_EQ(lister.Wait(), 0);

    // The holder never gave the kernel driver back; the library did, at the
    // close after its own use, though its own handle found it detached.
    EXPECT_EQ(vt.Counter(serial, "kernel_driver"), 1);
}

TEST_F(BusyToken, TwoProcessesTakingTurnsLeaveTheKernelDriverAttached)
{
    // The holder gives the driver back itself this time; the library then
    // detaches it again for its own exchanges and gives it back at the end.
    Child holder({BUSY_PROBE, "hold", "keep-driver"});
    ASSERT_EQ(holder.Line(), "held");
    Child lister({BUSY_PROBE, "list"});
    ASSERT_TRUE(SawConflict());
    holder.Say("go");
    EXPECT_EQ(holder.Line(), "released");
    EXPECT_EQ(lister.Line(), "count 1 rc 00000000");
    EXPECT_EQ(lister.Line(), "info 00000000");
    EXPECT_EQ(lister.Wait(), 0);
    EXPECT_EQ(vt.Counter(serial, "kernel_driver"), 1);
    EXPECT_EQ(vt.Counter(serial, "kernel_detaches"), vt.Counter(serial, "kernel_attaches"));
}

class BusyPastTheBound : public BusyToken {
protected:
    BusyPastTheBound() : BusyToken("usb.claim_wait_ms = 300\n") {}
};

TEST_F(BusyPastTheBound, TokenStaysListedAndAttachesOnceFree)
{
    Child holder({BUSY_PROBE, "hold"});
    ASSERT_EQ(holder.Line(), "held");
    {
        // Held through the whole attach: listed all the same, not readable yet.
        Child lister({BUSY_PROBE, "list"});
        EXPECT_EQ(lister.Line(), "count 1 rc 00000000");
        EXPECT_NE(lister.Line(), "info 00000000");
        EXPECT_EQ(lister.Wait(), 1);
    }
    holder.Say("go");
    EXPECT_EQ(holder.Line(), "released");
    Child lister({BUSY_PROBE, "list"});
    EXPECT_EQ(lister.Line(), "count 1 rc 00000000");
    EXPECT_EQ(lister.Line(), "info 00000000");
    EXPECT_EQ(lister.Wait(), 0);
}

}  // namespace
