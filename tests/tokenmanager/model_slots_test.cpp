// The main tool model's operations that no window of the tool calls,
// called as members: formatting with an initialisation record and the
// signing time-out against vtoken's tokens (the tokenui stand-in answering
// the dialogs), the customer pages, certificate registration without a
// certificate store, and the operations the tool does not offer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/QvErrors.h"
#include "common/QvSettings.h"
#include "drivers/gm/GmHooks.h"
#include "slot/SlotKeys.h"
#include "slot/SlotPin.h"
#include "slot/QvTokenFunList.h"
#include "tests/support/spawn.h"
#include "tests/support/uistub_captures.h"
#include "tm_fixture.h"
#include "tokenmanager/MainToolManager.h"
#include "tokenmanager/ManagerSystem.h"

namespace {

using namespace quorvex;
using tmtest::ManagerTest;

constexpr u32 kCfgDefaultUserPin = 0x00000012;
constexpr u32 kCfgDefaultSoPin = 0x00000015;
constexpr u32 kKindSignTimeOut = 8;  // PromptMsg's kind for the signing time-out

struct Ids {
    u32 type, titleId, textId;
    bool operator==(const Ids& o) const { return type == o.type && titleId == o.titleId && textId == o.textId; }
};

// The model as a window uses it: the selection is what the test sets, and
// the messages and customer pages it asks for are recorded.
class Model : public CMainToolManager {
public:
    explicit Model(IConfig* config) : CMainToolManager(config) {}

    ICryptDevice* GetSelectedDevice() override
    {
        if (device) device->AddRef();
        return device;
    }
    ICert* GetSelectedCert() override
    {
        if (cert) cert->AddRef();
        return cert;
    }
    using CMainToolManager::PromptMessage;
    u32 PromptMessage(u32 type, u32 titleId, u32 textId) override
    {
        ids.push_back({type, titleId, textId});
        return CMainToolManager::PromptMessage(type, titleId, textId);
    }
    u32 PromptMessage(u32 type, const char* title, const char* text) override
    {
        texts.emplace_back(std::string(title) + " | " + text);
        return CMainToolManager::PromptMessage(type, title, text);
    }
    u32 OpenCustomerMainPage(EnUserTypeTag type) override
    {
        pages.push_back(type);
        return CMainToolManager::OpenCustomerMainPage(type);
    }

    ICryptDevice* device = nullptr;  // borrowed
    ICert* cert = nullptr;           // borrowed
    std::vector<Ids> ids;
    std::vector<std::string> texts;
    std::vector<u32> pages;
};

Ref<Model> NewModel(IConfig* config)
{
    Ref<Model> m(new Model(config));
    m->AddRef();
    return m;
}

// The prompt records the stand-in received: (message code, kind).
std::vector<std::pair<u32, u32>> Prompts(const std::string& ui)
{
    std::vector<std::pair<u32, u32>> out;
    for (const tagBlkUiParam& r : uistubtest::Captured(ui + "/cap", UI_REQ_PROMPT))
        out.emplace_back(UiGet32(&r, UiOff::Prompt), UiGet32(&r, UiOff::Prompt + 4));
    return out;
}

// The request types the stand-in received (as their capture prefixes), in
// the order they arrived.
std::vector<std::string> Arrivals(const std::string& ui)
{
    std::vector<std::pair<long, std::string>> files;
    if (DIR* d = opendir((ui + "/cap").c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            const size_t dash = name.find('-');
            if (dash != std::string::npos && name.rfind("main-", 0) != 0)
                files.emplace_back(atol(name.c_str() + dash + 1), name.substr(0, dash + 1));
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.second);
    return out;
}

// ---- without a token ----------------------------------------------------------------

TEST(ModelSlots, RegistrationWithoutACertificateStoreFailsAndSaysSo)
{
    Ref<IConfig> config(IManagerFactory::GetInstance()->CreateConfig(1));  // English
    Ref<ICert> cert(IManagerFactory::GetInstance()->CreateCert(nullptr, 0x00010101, 2));
    const struct {
        const char* name;
        u32 (CMainToolManager::*op)();
        u32 textId;
        const char* text;
    } cases[] = {
        {"RegisterCert", &CMainToolManager::RegisterCert, 0x00210044, "Failed to register the selected certificate!"},
        {"UnregisterCert", &CMainToolManager::UnregisterCert, 0x00210046,
         "Failed to unregister the selected certificate!"},
        {"ReverseCertRegisterState", &CMainToolManager::ReverseCertRegisterState, 0x00210044,
         "Failed to register the selected certificate!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<Model> m = NewModel(config.get());
        EXPECT_EQ((m.get()->*c.op)(), QV_ERR_NO_TOKEN) << "nothing selected";
        EXPECT_TRUE(m->ids.empty()) << "and nothing said";
        m->cert = cert.get();
        EXPECT_EQ((m.get()->*c.op)(), QV_ERR_NOT_SUPPORTED);
        EXPECT_EQ(m->ids, (std::vector<Ids>{{2, 0x00210017, c.textId}}));
        ASSERT_EQ(m->texts.size(), 1u);
        EXPECT_EQ(m->texts[0], std::string("TKX EKey Management Tool(Quorvex R Type) | ") + c.text);
    }
}

TEST(ModelSlots, FormatWithARecordNeedsTheRecordAndASelection)
{
    Ref<IConfig> config(IManagerFactory::GetInstance()->CreateConfig(1));
    Ref<Model> m = NewModel(config.get());
    BlkInitTokenParamTag param;
    memset(&param, 0, sizeof param);
    EXPECT_EQ(m->FormatDevice(&param), QV_ERR_NO_TOKEN);
    EXPECT_EQ(m->FormatDevice(nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(m->Set2GSignTimeOut(30), QV_ERR_NO_TOKEN);
}

// ---- against vtoken ------------------------------------------------------------------

class ModelSlotsToken : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        device = InsertDevice();
        ASSERT_TRUE(device);
        model = NewModel(config.get());
        model->device = device.get();
        serial = vt.Ctl({"list"}).substr(0, vt.Ctl({"list"}).find_first_of(" \n\t"));
    }

    u32 Verify(const std::string& pin)
    {
        return SlotVerifyPin(device->GetSlotId(), 1u, reinterpret_cast<const u8*>(pin.data()),
                             static_cast<u32>(pin.size()));
    }

    Ref<ICryptDevice> device;
    Ref<Model> model;
    std::string serial;
};

TEST_F(ModelSlotsToken, FormatWithARecordLeavesTheTokenAsTheRecordSays)
{
    const std::string soPin = DefaultPin(kCfgDefaultSoPin), userPin = DefaultPin(kCfgDefaultUserPin);
    ASSERT_FALSE(soPin.empty());
    // The container made here goes with the format.
    u32 app = 0, cnt = 0;
    {
        Ref<IApplication> a(device->GetDefaultApp());
        ASSERT_TRUE(a);
        app = a->GetAppHandle();
    }
    ASSERT_EQ(SlotVerifyPin(app, 1u, reinterpret_cast<const u8*>(userPin.data()), static_cast<u32>(userPin.size())),
              0u);
    ASSERT_EQ(SlotCntCreate(app, "before-format", &cnt), 0u);

    // The GM driver's override form: a label and a user PIN of the caller's.
    static const char kLabel[] = "Formatted by the model";
    static const u8 kNewUserPin[] = "31415926";
    BlkGmInitBlockTag block;
    memset(&block, 0, sizeof block);
    block.kind = 3;
    block.label = kLabel;
    block.userPin = kNewUserPin;
    block.userPinLen = 8;
    block.userPinRetries = 6;
    BlkInitTokenParamTag param;
    memset(&param, 0, sizeof param);
    memcpy(&param, &block, sizeof block);

    // Yes to the question, the SO PIN to its dialog, and the result seen.
    Script("0x10003 choose 1\n0x10001 pin " + soPin + "\n");
    EXPECT_EQ(model->FormatDevice(&param), 0u);
    EXPECT_EQ(Requests("10001"), 1) << "the SO PIN was asked for";
    EXPECT_EQ(Prompts(ui), (std::vector<std::pair<u32, u32>>{{0x60606002, 0}, {0, 3}}))
        << "the question, then the result";

    char label[65] = {};
    ASSERT_EQ(device->GetLabel(label, sizeof label), 0u);
    EXPECT_STREQ(label, kLabel);
    EXPECT_EQ(Verify("31415926"), 0u);
    u32 maxTries = 0;
    ASSERT_EQ(device->GetPinInfo(1u, &maxTries, nullptr, nullptr), 0u);
    EXPECT_EQ(maxTries, 6u);
    // The device object learns the new application from the token's
    // change events (the monitor's next rounds).
    Ref<IApplication> fresh;
    for (int i = 0; i < 200 && !fresh; ++i) {
        fresh = Ref<IApplication>(device->GetDefaultApp());
        if (!fresh) usleep(50000);
    }
    ASSERT_TRUE(fresh);
    u32 handles[8], n = 8;
    ASSERT_EQ(SlotCntList(fresh->GetAppHandle(), handles, &n), 0u);
    EXPECT_EQ(n, 0u) << "the container made before is gone";

    // A second process reads the token as the card now holds it.
    std::string out;
    ASSERT_EQ(vtokentest::Pkcs11Tool(TOKENP11_LIB_PATH, {"-L"}, &out), 0) << out;
    EXPECT_NE(out.find(kLabel), std::string::npos) << out;
}

TEST_F(ModelSlotsToken, SignTimeOutOnAGmTokenIsReportedAsNotSupported)
{
    // GM tokens have no signing time-out: the user is told, and the model
    // answers what the user answered to that message.
    Script("0x10003 choose 0\n");
    EXPECT_EQ(model->Set2GSignTimeOut(30), QV_UI_PROMPT_ANSWER1);
    EXPECT_EQ(Prompts(ui), (std::vector<std::pair<u32, u32>>{{SLOT_ERR_NOT_SUPPORTED, kKindSignTimeOut}}));
    EXPECT_EQ(Requests("10004"), 0) << "no confirmation on the token was asked for";
}

TEST_F(ModelSlotsToken, CustomerPagesOpenNothing)
{
    // A browser that leaves a mark when it runs.
    const std::string mark = vt.dir + "/browser-ran";
    const std::string browser = vt.dir + "/browser";
    std::ofstream(browser) << "#!/bin/sh\ntouch " << mark << "\n";
    chmod(browser.c_str(), 0700);
    std::ofstream(vt.settings, std::ios::app) << "manager.browser = " << browser << "\n";
    QvSettingsReload();
    ASSERT_EQ(TmBrowserPath(), browser);

    const struct {
        const char* name;
        u32 (CMainToolManager::*page)();
        u32 type;
    } cases[] = {
        {"GotoPersonalBankPage", &CMainToolManager::GotoPersonalBankPage, kUserPersonal},
        {"GotoEnterpriseBankPage", &CMainToolManager::GotoEnterpriseBankPage, kUserEnterprise},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->pages.clear();
        EXPECT_EQ((model.get()->*c.page)(), 0xE0FFFFFFu);
        EXPECT_EQ(model->pages, std::vector<u32>{c.type});
    }
    EXPECT_EQ(TmChildrenRunning(), 0);
    struct stat st;
    EXPECT_NE(stat(mark.c_str(), &st), 0) << "no browser ran";
}

TEST_F(ModelSlotsToken, OperationsTheToolDoesNotOfferDoNothing)
{
    const struct {
        const char* name;
        u32 (CMainToolManager::*op)();
    } cases[] = {
        {"EditUserProfile", &CMainToolManager::EditUserProfile},
        {"FingerPrintManager", &CMainToolManager::FingerPrintManager},
        {"ChangeAuthPin", &CMainToolManager::ChangeAuthPin},
    };
    for (const auto& c : cases) EXPECT_EQ((model.get()->*c.op)(), 0u) << c.name;
    EXPECT_TRUE(Arrivals(ui).empty()) << "no dialog and no message";
    EXPECT_TRUE(model->ids.empty());
}

// ---- a FAT token, with the FAT test library as the manager's library ---------------

class ModelSlotsFat : public testing::Test {
protected:
    void SetUp() override
    {
        std::ofstream(ui + "/script") << "0x10004 delay=60000 ok\n* choose 0\n";
        // A formatted FAT card, there before the library starts.
        serial = vt.Ctl({"insert", "--transport", "hid", "--card", "fat"});
        ASSERT_FALSE(serial.empty());
        int status = -1;
        vt.Ctl({"fault", "--serial", serial, "format", ""}, &status);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(TmLibraryPath(), FAT_TEST_LIBRARY) << "the manager.library setting";
        config = Ref<IConfig>(IManagerFactory::GetInstance()->CreateConfig(1));
        manager = Ref<IDeviceManager>(IManagerFactory::GetInstance()->GetSingletonDeviceManager(config.get()));
        ASSERT_EQ(manager->Init(TmLibraryPath().c_str()), 0u);
        for (int i = 0; i < 400 && !device; ++i) {
            u32 pos = 0;
            device = Ref<ICryptDevice>(manager->EnumDevice(&pos));
            if (!device) usleep(50000);
        }
        ASSERT_TRUE(device) << "the FAT token never showed up";
        // As the main window does before its first operation: the dialogs'
        // language, which starts tokenui (the library gives it a while).
        u32 rc = 1;
        for (int tries = 0; tries < 6 && rc != 0; ++tries) rc = manager->SetUiLangId(1);
        ASSERT_EQ(rc, 0u) << "the tokenui stand-in did not start";
        model = NewModel(config.get());
        model->device = device.get();
    }

    void TearDown() override
    {
        device = Ref<ICryptDevice>();
        if (manager) {
            manager->Final();
            manager->UnregisterAllHandler();
        }
        uistubtest::StopStandIns(ui + "/log");
        testtmp::RemoveTempDir(ui);
    }

    std::string ui = testtmp::MakeTempDir("tmfatui");
    vtokentest::Vtoken vt{uistubtest::StandInSettings(ui, 20000) + "manager.library = " + std::string(FAT_TEST_LIBRARY) + "\n"};
    std::string serial;
    Ref<IConfig> config;
    Ref<IDeviceManager> manager;
    Ref<ICryptDevice> device;
    Ref<Model> model;
};

TEST_F(ModelSlotsFat, SignTimeOutReachesTheCardAfterTheConfirmation)
{
    vt.Ctl({"trace", "--serial", serial});  // what went before
    EXPECT_EQ(model->Set2GSignTimeOut(45), QV_UI_PROMPT_ANSWER1) << "the answer to the result message";
    EXPECT_EQ(Prompts(ui), (std::vector<std::pair<u32, u32>>{{0, kKindSignTimeOut}})) << "success, reported";
    // The driver opens the confirmation on the token before the command and
    // closes it after (the card here takes the value at once, so the dialog
    // is closed before it needed showing): the close came before the result.
    const std::vector<std::string> arrived = Arrivals(ui);
    const auto close = std::find(arrived.begin(), arrived.end(), uistubtest::CapturePrefix(UI_CTRL_TERMINATE));
    const auto result = std::find(arrived.begin(), arrived.end(), uistubtest::CapturePrefix(UI_REQ_PROMPT));
    EXPECT_TRUE(close < result) << testing::PrintToString(arrived);
    const std::string trace = vt.Ctl({"trace", "--serial", serial});
    EXPECT_NE(trace.find("33 00 00 lc=4 tag=D4"), std::string::npos) << trace;
}

}  // namespace
