// A scripted card behind the driver with a private IPC directory, so the
// shared token caches of tests running side by side never meet.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "tests/support/vtoken_fixture.h"
#include "common/QvSettings.h"
#include "common/QvShareMem.h"
#include "drivers/gm/GmToken.h"
#include "slot/TokenDrvReg.h"
#include "fake_card.h"

namespace gmtest {

constexpr u32 kTokenSlot = 5;

// A field of a packed cache record, copied out (gtest would bind a
// reference to it, which may be misaligned).
template <class T>
T Val(T v)
{
    return v;
}

class TokenFixture : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/gmtoken-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir + "/settings") << "ipc.dir = " << dir << "/ipc\nnews.dir = " << testtmp::MakeNewsDir(dir)
                                         << "\n";
        setenv("TOKENP11_SETTINGS", (dir + "/settings").c_str(), 1);
        QvSettingsReload();
        ASSERT_EQ(QvOsCommonLibInit(), QV_OK);
        FakeCard::Get().Install();
    }

    void TearDown() override
    {
        for (u32 slot : {kTokenSlot, kTokenSlot + 1})
            GmTokenClose(slot, 1);
        FakeCard::Get().Uninstall();
        QvOsCommonLibFinal();
        vtokentest::Run({"/bin/rm", "-rf", dir});
        unsetenv("TOKENP11_SETTINGS");
        QvSettingsReload();
    }

    // Opens the token of a slot on the scripted card (one answer: the
    // device information record) and returns its bound context.
    static BlkGmTokenCtxTag* Open(u32 slot = kTokenSlot, const Bytes& devInfo = FakeCard::DevInfo(256))
    {
        FakeCard::Get().Queue(devInfo);
        BlkTokenHeaderTag header;
        BlkTokenDevInfoTag info;
        EXPECT_EQ(GmTokenOpen(slot, &header, &info), 0u);
        BlkGmTokenCtxTag* ctx = nullptr;
        EXPECT_EQ(GmTokenCtxGetBound(slot, &ctx), 0u);
        return ctx;
    }

    static std::string CacheName(const std::string& serial)
    {
        char name[128];
        EXPECT_EQ(TokenCacheMakeName(QV_TOKEN_TYPE_GM, reinterpret_cast<const u8*>(serial.data()),
                                       static_cast<u32>(serial.size()), name, sizeof name),
                  0u);
        return name;
    }
};

}  // namespace gmtest
