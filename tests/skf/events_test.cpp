// Device events as an application waits for them: insertions and removals
// of vtoken's tokens, and the cancel.
#include <strings.h>

#include <future>

#include "skf_e2e.h"
#include "tests/support/own_process.h"

namespace {

using skftest::SkfE2e;
using skftest::SlotName;

struct Event {
    ULONG rc = 0xFFFFFFFF;
    std::string name;
    ULONG nameLen = 0;
    ULONG event = 0;
};

class SkfEvents : public SkfE2e {
protected:
    std::future<Event> StartWaiter()
    {
        return std::async(std::launch::async, [this] {
            Event e;
            char name[64];
            memset(name, 0x5A, sizeof name);
            e.nameLen = sizeof name;
            e.rc = skf.SKF_WaitForDevEvent(name, &e.nameLen, &e.event);
            if (e.rc == SAR_OK) e.name.assign(name, strnlen(name, sizeof name));
            return e;
        });
    }

    // The waiter's result; a waiter that got nothing within a minute is
    // cancelled so that the test fails instead of hanging.
    Event Finish(std::future<Event>& waiter)
    {
        if (waiter.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no event within a minute";
            while (waiter.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
                skf.SKF_CancelWaitForDevEvent();
        }
        return waiter.get();
    }
};

TEST_F(SkfEvents, WaiterSeesInsertionAndRemovalUnderTheSlotName)
{
    // The library keeps the events it noticed for its next waiter.
    if (testproc::RanInOwnProcess()) return;
    ULONG size = 0;
    ASSERT_EQ(skf.SKF_EnumDev(1, nullptr, &size), SAR_OK);
    ASSERT_EQ(size, 0u);

    auto waiter = StartWaiter();
    const std::string serial = vt.Insert();
    ASSERT_FALSE(serial.empty());
    Event arrived = Finish(waiter);
    ASSERT_EQ(arrived.rc, SAR_OK);
    EXPECT_EQ(arrived.event, 1u);
    EXPECT_EQ(strcasecmp(arrived.name.c_str(), SlotName(1).c_str()), 0) << arrived.name;
    EXPECT_EQ(arrived.name, "ZUZORAR00000001");
    EXPECT_EQ(arrived.nameLen, 16u);

    // Either spelling connects.
    DEVHANDLE h = nullptr;
    ASSERT_EQ(skf.SKF_ConnectDev(const_cast<char*>(arrived.name.c_str()), &h), SAR_OK);
    EXPECT_EQ(skf.SKF_DisConnectDev(h), SAR_OK);

    auto second = StartWaiter();
    vt.Ctl({"remove", "--serial", serial.substr(0, serial.find('\n'))});
    Event removed = Finish(second);
    ASSERT_EQ(removed.rc, SAR_OK);
    EXPECT_EQ(removed.event, 2u);
    EXPECT_EQ(strcasecmp(removed.name.c_str(), SlotName(1).c_str()), 0) << removed.name;
}

TEST_F(SkfEvents, SizeQueryAndArgumentChecks)
{
    ULONG len = 0, event = 9;
    EXPECT_EQ(skf.SKF_WaitForDevEvent(nullptr, &len, &event), SAR_OK);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(event, 0u);
    char name[16];
    len = 15;
    EXPECT_EQ(skf.SKF_WaitForDevEvent(name, &len, &event), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(skf.SKF_WaitForDevEvent(name, nullptr, &event), SAR_INVALIDPARAMERR);
    len = sizeof name;
    EXPECT_EQ(skf.SKF_WaitForDevEvent(name, &len, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(SkfEvents, CancelEndsOneWaiterAndIsNotRememberedWithoutOne)
{
    // The waiters see no event an earlier case left with the library.
    if (testproc::RanInOwnProcess()) return;
    // A cancel with nobody waiting...
    ASSERT_EQ(skf.SKF_CancelWaitForDevEvent(), SAR_OK);
    // ...does not end a later wait: this one ends with the insertion.
    auto waiter = StartWaiter();
    ASSERT_FALSE(vt.Insert().empty());
    Event arrived = Finish(waiter);
    EXPECT_EQ(arrived.rc, SAR_OK);
    EXPECT_EQ(arrived.event, 1u);

    // A waiter with nothing to come: cancels until it has seen one.
    auto idle = StartWaiter();
    int cancels = 0;
    while (idle.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready && cancels < 3000) {
        ASSERT_EQ(skf.SKF_CancelWaitForDevEvent(), SAR_OK);
        ++cancels;
    }
    Event cancelled = Finish(idle);
    EXPECT_EQ(cancelled.rc, SAR_NOT_EVENTERR);
}

}  // namespace
