// The Slot layer over a private vtoken whose tokens the scripted driver
// answers for, with the scripted tokenui stand-in as the UI process.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_token_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uistub_standin.h"
#include "tests/support/vtoken_fixture.h"
#include "scripted_token.h"
#include "slot/SlotLib.h"
#include "slot/SlotModelHooks.h"
#include "slot/ui/QvUiRequest.h"

namespace slotui {

class UiSlot : public testing::Test {
protected:
    std::string dir = testtmp::MakeTempDir("slotui");
    vtokentest::Vtoken vt{uistubtest::StandInSettings(dir, 30000)};
    faketoken::Driver drv;
    bool started = false;

    void SetUp() override
    {
        scripted::Install(drv);
        Script("* ok");
        ASSERT_EQ(SlotLibInit(), 0u);
        started = true;
        // The stand-in starts on the first request; on a busy machine that
        // can outlast the client's retries, so it is started here, before
        // the requests a test counts.
        u32 rc = 1;
        for (int i = 0; i < 6 && rc != 0; ++i) rc = UiReqSetLanguage(1);
        ASSERT_EQ(rc, 0u) << "the tokenui stand-in did not start";
    }

    void TearDown() override
    {
        if (started) SlotLibFinal();
        uistubtest::StopStandIns(dir + "/log");
        testtmp::RemoveTempDir(dir);
    }

    // The rules the stand-in answers with (read again at every request).
    void Script(const std::string& text) { std::ofstream(dir + "/script") << text << "\n"; }

    // Requests of a type the stand-in received so far.
    u32 Requests(u32 type)
    {
        char prefix[16];
        snprintf(prefix, sizeof prefix, "%05X-", type);
        std::string out;
        vtokentest::Run({"/bin/ls", dir + "/cap"}, &out);
        u32 n = 0;
        size_t at = 0;
        while ((at = out.find(prefix, at)) != std::string::npos) {
            ++n;
            at += strlen(prefix);
        }
        return n;
    }

    // Plugs a token in; the slot the Slot layer attached it to.
    u32 Insert()
    {
        std::vector<u32> before = Listed();
        if (vt.Insert("hid").empty()) return 0;
        for (int i = 0; i < 50; ++i) {
            for (u32 id : Listed())
                if (std::find(before.begin(), before.end(), id) == before.end()) return id;
            usleep(100000);
        }
        return 0;
    }

    std::vector<u32> Listed()
    {
        u32 ids[32];
        u32 n = 32;
        if (SlotList(1, ids, &n) != 0) return {};
        return std::vector<u32>(ids, ids + n);
    }
};

// UiSlot with one scripted token plugged in: its slot, the handle of its
// first application and a copy of what the token saw.
class TokenSlot : public UiSlot {
protected:
    u32 slot = 0;
    u32 app = 0;

    void SetUp() override
    {
        UiSlot::SetUp();
        slot = Insert();
        ASSERT_NE(slot, 0u);
        app = SlotHandlePack(slot, 1, 0);
    }

    scripted::Token Token() { return scripted::With(slot, [](scripted::Token& t) { return t; }); }
};

}  // namespace slotui
