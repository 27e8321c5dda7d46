// A token whose interface another program holds (a process of another
// user, any libusb program) is busy, not gone: a new process waits for it
// and then uses it, the token never leaves the slot list, and the kernel's
// HID driver is given back after the concurrent use.  The other program is
// a second process on the virtual bus; vtoken's counters show what the
// token saw.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "PKCS11/newpkcs11/interface/p11_types.h"

#include "tests/slot/usb/busy/probe_child.h"
#include "tests/support/vtoken_fixture.h"

namespace {

using probetest::Child;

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

// Through PKCS#11: the start and the slot list answer without waiting for
// the held token (one claim tried by each, none repeated), the token is
// listed, and the first call that needs it waits its bound once and says
// the device failed, not that the token is absent.
TEST_F(BusyPastTheBound, Pkcs11ListsAtOnceAndTheOperationAnswersBusy)
{
    Child holder({BUSY_PROBE, "hold"});
    ASSERT_EQ(holder.Line(), "held");
    Child app({BUSY_PROBE, "p11"});
    EXPECT_EQ(app.Line(), "init 0");
    EXPECT_EQ(app.Line(), "slots 1 0") << "a busy token stays in the list";
    EXPECT_LE(vt.Counter(serial, "claim_conflicts"), 2) << "a listing waited for the claim";
    app.Say("go");
    long rc = -1, ms = -1;
    ASSERT_EQ(sscanf(app.Line().c_str(), "open %lx %ld", &rc, &ms), 2);
    EXPECT_EQ(rc, static_cast<long>(CKR_DEVICE_ERROR));
    EXPECT_GE(ms, 300) << "the operation gave up before its wait";
    EXPECT_GT(vt.Counter(serial, "claim_conflicts"), 2) << "the operation never waited";
    EXPECT_EQ(app.Line(), "info 30") << "still busy: a device error, never absent";
    EXPECT_EQ(app.Wait(), 0);

    // Once free, the same token attaches at its first use.
    holder.Say("go");
    EXPECT_EQ(holder.Line(), "released");
    Child after({BUSY_PROBE, "p11"});
    EXPECT_EQ(after.Line(), "init 0");
    EXPECT_EQ(after.Line(), "slots 1 0");
    after.Say("go");
    ASSERT_EQ(sscanf(after.Line().c_str(), "open %lx %ld", &rc, &ms), 2);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(after.Line(), "info 0");
    EXPECT_EQ(after.Wait(), 0);
}

}  // namespace
