// The Slot layer started over a private vtoken, with the stand-in driver
// for GM tokens, and a recorder of the device-event callbacks.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_token_driver.h"
#include "tests/support/vtoken_fixture.h"
#include "slot/SlotCtx.h"
#include "slot/SlotLib.h"

namespace slottest {

using Event = std::pair<u32, u32>;  // slot, code

struct Recorder {
    std::mutex lock;
    std::vector<Event> events;
    static Recorder& Get()
    {
        static Recorder r;
        return r;
    }
    static void Callback(u32 slot, u32 code)
    {
        std::lock_guard<std::mutex> g(Get().lock);
        Get().events.emplace_back(slot, code);
    }
    std::vector<Event> Take()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Event> out;
        out.swap(events);
        return out;
    }
};

inline std::vector<u32> List(u32 mode = 1, u32* rc = nullptr)
{
    u32 ids[32];
    u32 n = 32;
    const u32 r = SlotList(mode, ids, &n);
    if (rc) *rc = r;
    EXPECT_EQ(r, 0u);
    return r ? std::vector<u32>() : std::vector<u32>(ids, ids + n);
}

class SlotLayer : public testing::Test {
protected:
    vtokentest::Vtoken vt;
    faketoken::Driver drv;
    bool started = false;

    // Runs ahead of the library start (a test profile, say).
    virtual void BeforeInit() {}

    void SetUp() override
    {
        Recorder::Get().Take();
        BeforeInit();
        ASSERT_EQ(SlotLibInit(), 0u);
        started = true;
        ASSERT_EQ(SlotRegDevEventCallback(1, 1, Recorder::Callback), 0u);
    }
    void TearDown() override
    {
        for (u32 i = 1; i <= kSlotEventCallbacks; ++i) SlotRegDevEventCallback(i, 0, nullptr);
        if (started) SlotLibFinal();
    }

    // Plugs a token in and lists the slots; the slot that joined the list.
    u32 InsertAndList(const std::string& transport = "hid", std::string* serial = nullptr)
    {
        const std::vector<u32> before = List();
        const std::string s = vt.Insert(transport);
        if (serial) *serial = s;
        const std::vector<u32> after = List();
        for (u32 id : after)
            if (std::find(before.begin(), before.end(), id) == before.end()) return id;
        return 0;
    }
};

}  // namespace slottest
