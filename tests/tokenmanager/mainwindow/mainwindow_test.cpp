// The main window's handlers that its description has no widgets for,
// called once each within the real GTK main loop of this process, which
// runs the real main window against the real library, a private vtoken
// whose token holds a certificate, and the tokenui stand-in.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/QvErrors.h"
#include "slot/SlotDevice.h"
#include "slot/SlotKeys.h"
#include "slot/ui/QvUiRecords.h"
#include "tests/support/gtk_loop.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/signing_cert.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uistub_captures.h"
#include "tests/support/uistub_standin.h"
#include "tests/support/vtoken_fixture.h"
#include "tokenmanager/MainWindow.h"
#include "tokenmanager/SlotLibBinding.h"

// Besides what GTK keeps: the token library's start allocates a few records
// that its finalisation keeps in static storage, which look leaked once the
// library is unloaded.
#define QV_LSAN_MORE_SUPPRESSIONS "leak:CallEntry\n"
#include "tokenui/LsanGtk.h"

namespace {

using namespace quorvex;
using gtktest::RunUntil;

constexpr u32 kCfgDefaultUserPin = 0x00000012;

class MainWindowHandlers : public testing::Test {
protected:
    void SetUp() override
    {
        int argc = 0;
        ASSERT_TRUE(gtk_init_check(&argc, nullptr)) << "a display";
        snprintf(g_szExePath, sizeof g_szExePath, "%s/tokenmanager/", TOKENP11_BINARY_DIR);
        // The user's own web-page settings: no page is opened on insertion.
        mkdir(home.c_str(), 0700);
        std::ofstream(home + "/.TKXInfo.ini") << "bAutoOpenURL=0\nWEBURL=https://a.example/\nbCloseURL=0\n";
        if (const char* h = getenv("HOME")) savedHome = h;
        setenv("HOME", home.c_str(), 1);
        setenv("TOKENMANAGER_TRACE", trace.c_str(), 1);

        // A token with a certificate, made by another process.
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        std::string der;
        ASSERT_NO_FATAL_FAILURE(testcert::WriteSigningCertificate(
            vt.dir, std::string(TOKENP11_BINARY_DIR) + "/tools/tmcert/tmcert", &der));

        config = Ref<IConfig>(IManagerFactory::GetInstance()->CreateConfig(1));
        window = new CMainToolManagerStd(config.get(), 0, nullptr);
        window->AddRef();
        ASSERT_EQ(window->DoModal(0), 1);
        ASSERT_TRUE(RunUntil([&] { return !Lines("cert ").empty(); })) << Trace();
    }

    void TearDown() override
    {
        if (window) {
            if (window->WindowWidget()) window->DoDestroy();
            window->Release();
        }
        uistubtest::StopStandIns(ui + "/log");
        testtmp::RemoveTempDir(ui);
        if (!savedHome.empty()) setenv("HOME", savedHome.c_str(), 1);
        unsetenv("TOKENMANAGER_TRACE");
    }

    std::string Trace() { return testtmp::ReadText(trace); }
    // The trace's lines that start with prefix.
    std::vector<std::string> Lines(const std::string& prefix)
    {
        std::vector<std::string> out;
        std::istringstream in(Trace());
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }
    bool Selected(const std::string& prefix)
    {
        const std::vector<std::string> rows = Lines(prefix);
        return rows.size() == 1 && rows[0].find(" selected ") != std::string::npos;
    }

    // Runs f from the main loop, as a signal's handler runs.
    void InLoop(const std::function<void()>& f)
    {
        struct Call {
            const std::function<void()>* f;
            bool done = false;
        } call{&f};
        g_idle_add(
            [](gpointer p) -> gboolean {
                auto* c = static_cast<Call*>(p);
                (*c->f)();
                c->done = true;
                return FALSE;
            },
            &call);
        ASSERT_TRUE(RunUntil([&] { return call.done; }));
    }

    // The invisible window that blocks the main window while an operation
    // runs: a pop-up shown above it.
    bool BlockerShown()
    {
        bool shown = false;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
            GtkWindow* w = GTK_WINDOW(l->data);
            GtkWindowType type = GTK_WINDOW_TOPLEVEL;
            g_object_get(w, "type", &type, nullptr);
            if (type == GTK_WINDOW_POPUP && gtk_window_get_transient_for(w) == window->Gtk() &&
                gtk_widget_get_visible(GTK_WIDGET(w)))
                shown = true;
        }
        g_list_free(all);
        return shown;
    }

    void SelectTheCertificate()
    {
        InLoop([&] {
            ModelLock lock(window);
            ASSERT_EQ(window->DeviceCount(), 1u);
            ASSERT_EQ(window->Record(0).certs.size(), 1u);
            window->SetSelectedCert(window->Record(0).certs[0].cert);
        });
        ASSERT_TRUE(RunUntil([&] { return Selected("cert "); })) << Trace();
    }

    void Script(const std::string& rules) { std::ofstream(ui + "/script") << rules; }
    size_t Captured(u32 type) { return uistubtest::CapturedCount(ui + "/cap", type); }

    // Objects pkcs11-tool, a second process, lists without a login.
    std::string ListedObjects()
    {
        std::string out;
        EXPECT_EQ(vtokentest::Pkcs11Tool(TOKENP11_LIB_PATH, {"-O"}, &out), 0) << out;
        return out;
    }

    // Declared first: the token's settings name the stand-in's files here.
    std::string ui = testtmp::MakeTempDir("tmmainui");
    vtokentest::Vtoken vt{uistubtest::StandInSettings(ui, 30000) + "manager.library = " + std::string(TOKENP11_LIB_PATH) +
                          "\nmanager.browser = /bin/true\nmanager.language = 1\n"};
    std::string home = vt.dir + "/home";
    std::string trace = vt.dir + "/trace";
    std::string savedHome;
    std::string serial;
    Ref<IConfig> config;
    CMainToolManagerStd* window = nullptr;
};

// Each request shows the blocker, reaches the token's dialog through the
// task thread (the stand-in cancels it or says no), and the blocker goes.
TEST_F(MainWindowHandlers, EachRequestHandlerRunsItsOperationBehindTheBlocker)
{
    SelectTheCertificate();
    const struct {
        const char* name;
        void (*handler)(GtkWidget*, gpointer);
        const char* script;
        u32 request;
    } cases[] = {
        {"OnClickButtonVerifyUserPassword", CMainToolManagerStd::OnClickButtonVerifyUserPassword, "0x10001 cancel\n",
         UI_REQ_VERIFY_PIN},
        {"OnClickButtonInitializeUsbKey", CMainToolManagerStd::OnClickButtonInitializeUsbKey, "0x10003 choose 2\n",
         UI_REQ_PROMPT},
        {"OnClickButtonUnlockUserPin", CMainToolManagerStd::OnClickButtonUnlockUserPin, "0x10007 cancel\n",
         UI_REQ_UNBLOCK_PIN},
        {"OnClickButtonChangeSoPin", CMainToolManagerStd::OnClickButtonChangeSoPin, "0x10005 cancel\n",
         UI_REQ_CHANGE_PIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script(c.script);
        const size_t before = Captured(c.request);
        bool blocked = false;
        InLoop([&] {
            c.handler(nullptr, window);
            blocked = BlockerShown();
        });
        EXPECT_TRUE(blocked) << "the blocker is up at once";
        EXPECT_TRUE(RunUntil([&] { return Captured(c.request) == before + 1; })) << "the operation's dialog";
        EXPECT_TRUE(RunUntil([&] { return !BlockerShown(); })) << "the blocker goes when the operation ended";
    }
    EXPECT_TRUE(Selected("cert ")) << "the selection stays";
    EXPECT_NE(ListedObjects().find("Certificate Object"), std::string::npos) << "the token is as it was";
}

// The certificate goes from the token, and its token's row is selected
// when the tree is built again.
TEST_F(MainWindowHandlers, DeleteCertificateRemovesItAndSelectsItsToken)
{
    SelectTheCertificate();
    ASSERT_NE(ListedObjects().find("Certificate Object"), std::string::npos);
    Ref<IConfig> cfg(IManagerFactory::GetInstance()->CreateConfig(1));
    char pin[65] = {};
    u32 pinLength = sizeof pin - 1;
    ASSERT_EQ(cfg->GetValue(kCfgDefaultUserPin, reinterpret_cast<u8*>(pin), &pinLength), 0u);
    Script(std::string("0x10001 pin ") + pin + "\n* choose 0\n");
    InLoop([&] { CMainToolManagerStd::OnClickButtonDeleteCertificate(nullptr, window); });
    EXPECT_TRUE(RunUntil([&] { return Lines("cert ").empty() && Selected("device "); }, 30000)) << Trace();
    EXPECT_TRUE(RunUntil([&] { return !BlockerShown(); }));
    gtktest::Shot("main-after-delete");
    EXPECT_EQ(ListedObjects().find("Certificate Object"), std::string::npos) << "gone from the token";
}

TEST_F(MainWindowHandlers, TrayHandlersShowTheWindowAndExitEndsTheTool)
{
    GtkWidget* top = window->WindowWidget();
    const struct {
        const char* name;
        std::function<void()> call;
    } shows[] = {
        {"OnTrayViewIcon", [&] { CMainToolManagerStd::OnTrayViewIcon(nullptr, window); }},
        {"OnTrayIconActivate", [&] { CMainToolManagerStd::OnTrayIconActivate(nullptr, window); }},
    };
    for (const auto& s : shows) {
        SCOPED_TRACE(s.name);
        gtk_widget_hide(top);
        ASSERT_TRUE(RunUntil([&] { return !gtk_widget_get_mapped(top); }));
        InLoop(s.call);
        EXPECT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(top) != 0; })) << "shown again";
        gtktest::Shot(std::string("main-from-") + s.name);
    }

    // Exit from the tray ends the main loop the tool runs, and unbinds the
    // library.
    u32 slot = 0;
    {
        ModelLock lock(window);
        ASSERT_EQ(window->DeviceCount(), 1u);
        slot = window->Record(0).device->GetSlotId();
    }
    u8 id[64];
    u32 length = sizeof id;
    ASSERT_EQ(SlotGetMediaId(slot, id, &length), 0u);
    struct Run {
        CMainToolManagerStd* window;
        bool timedOut = false;
    } run{window};
    g_idle_add(
        [](gpointer p) -> gboolean {
            CMainToolManagerStd::OnTrayExitIcon(nullptr, static_cast<Run*>(p)->window);
            return FALSE;
        },
        &run);
    const guint guard = g_timeout_add(
        20000,
        [](gpointer p) -> gboolean {
            static_cast<Run*>(p)->timedOut = true;
            gtk_main_quit();
            return FALSE;
        },
        &run);
    gtk_main();
    EXPECT_FALSE(run.timedOut) << "the main loop ended by itself";
    if (!run.timedOut) g_source_remove(guard);
    EXPECT_EQ(window->WindowWidget(), nullptr) << "the window is gone";
    length = sizeof id;
    EXPECT_EQ(SlotGetMediaId(slot, id, &length), QV_ERR_NOT_INITIALIZED) << "the library is unbound";
}

}  // namespace
