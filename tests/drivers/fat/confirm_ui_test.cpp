// The confirmation frame with dialogs: the scripted tokenui stand-in shows
// the confirmation while the in-process card waits for a press.  Every path
// that opened the dialog closes it (a terminate request for each dialog).
#include <dirent.h>

#include <cstring>
#include <fstream>
#include <string>

#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatErrors.h"
#include "drivers/fat/FatHooks.h"
#include "fat_fixture.h"
#include "slot/ui/QvUiRequest.h"
#include "tests/support/uistub_standin.h"

using namespace fattest;

namespace {

// Sends one fixed command through the installed hook table, so the first scripted reply of a case
// decides whether the frame starts to wait. The answer bytes are dropped; only the code goes back.
QvErrorCode AskForAPress(u32 slot, void*)
{
    static const u8 cmd[] = {0x80, 0x38, 0x01, 0x00, 0x00};
    u8 answer[64];
    u32 n = sizeof answer;
    return FatTokenGetHooks()->Transmit(slot, cmd, sizeof cmd, answer, &n);
}

class FatConfirmUiTest : public FatFixture {
protected:
    std::string ui;

    void SetUp() override
    {
        ui = testtmp::MakeTempDir("fatui");
        ASSERT_FALSE(ui.empty());
        FatFixture::SetUp();
        // Appended, so the settings already in the file stay in force. The reload after it is
        // needed before the client starts.
        std::ofstream(dir + "/settings", std::ios::app) << uistubtest::StandInSettings(ui, 5000);
        QvSettingsReload();
        Script("0x10004 delay=60000 ok");
        // The low 24 bits of the process id go under a fixed top byte, so test processes running
        // side by side get different tables: pid 0x1234 gives 0x0E001234.
        const u32 tableId = 0x0E000000u | (static_cast<u32>(getpid()) & 0x00FFFFFFu);
        UiClientInit(0, tableId, nullptr);
        card.Format(Geometry());
        ASSERT_NE(Open(), nullptr);
        u8 wait = 0;
        ASSERT_EQ(FatCosGetParamE1(kFatSlot, &wait), 0u);
    }
    void TearDown() override
    {
        UiClientFinal();
        uistubtest::StopStandIns(ui + "/log");
        FatFixture::TearDown();
        testtmp::RemoveTempDir(ui);
    }
    // Opening the stream truncates the file, so each call replaces the earlier rule. The second
    // line answers every other request with ok.
    void Script(const std::string& rule) { std::ofstream(ui + "/script") << rule << "\n* ok\n"; }
    size_t Captured(const std::string& prefix)
    {
        size_t n = 0;
        // A missing directory counts as no captures. The rfind at position 0 is a starts-with test
        // that adds 0 or 1.
        if (DIR* d = opendir((ui + "/cap").c_str())) {
            while (dirent* e = readdir(d)) n += std::string(e->d_name).rfind(prefix + "-", 0) == 0;
            closedir(d);
        }
        return n;
    }
};

TEST_F(FatConfirmUiTest, TheDialogClosesOnEveryPath)
{
    struct Case {
        const char* name;
        const char* rule;
        std::vector<Reply> replies;
        QvErrorCode rc;
    };
    // The delay of 60000 keeps the dialog silent while the card decides. In the last case the
    // dialog cancels, and the card's later 9000 must not turn that into success.
    const Case cases[] = {
        {"pressed", "0x10004 delay=60000 ok", {Sw(0x9081), Sw(0x90F0), Ok(Hex("0102"))}, 0},
        {"cancelled on the token", "0x10004 delay=60000 ok", {Sw(0x9081), Sw(0x6FF8)}, SLOT_ERR_CANCELLED},
        {"the card's time-out", "0x10004 delay=60000 ok", {Sw(0x9081), Sw(0x6FF9)}, SLOT_ERR_TIMEOUT},
        {"no press needed", "0x10004 delay=60000 ok", {Ok()}, 0},
        {"a card error", "0x10004 delay=60000 ok", {Sw(0x6A80)}, QvCardStatus(0x6A80)},
        {"cancelled in the dialog", "0x10004 cancel", {Sw(0x9081), Ok()}, SLOT_ERR_CANCELLED},
    };
    // Captures are not removed between cases, so the expected number grows by one with each case.
    size_t opened = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script(c.rule);
        card.Script(c.replies);
        EXPECT_EQ(FatTokenConfirm(kFatSlot, 0, 3, 0, AskForAPress, nullptr), c.rc) << std::hex;
        ++opened;
        // The stand-in stores a request as it arrives, on its own thread.
        for (int i = 0; i < 100 && Captured("00002") < opened; ++i) usleep(30000);
        EXPECT_EQ(Captured("00002"), opened) << "the dialog of every operation was closed";
    }
}

}  // namespace
