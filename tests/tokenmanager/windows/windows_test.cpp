// The seven built-in window descriptions hold the widgets the windows look
// up, and the window base loads them as the tool does.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "tokenmanager/GladeSet.h"
#include "tokenmanager/Window.h"
#include "tokenui/LsanGtk.h"

namespace {

// Holds no state of its own. Its only work is to start GTK once for the whole suite, because
// building a description creates real widgets, and these need a display.
class Windows : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // gtk_init_check reports an unreachable display by returning FALSE, where gtk_init would
        // end the process, so the failure shows up as a test result.
        int argc = 0;
        ASSERT_TRUE(gtk_init_check(&argc, nullptr)) << "a display";
    }
};

TEST_F(Windows, EachDescriptionHasTheIdsTheWindowsUse)
{
    // The position in the outer list is the index into g_GtkGladeSet, so the lists must stay in
    // the table's order. The list at index 4 asks for its window alone.
    const std::vector<std::vector<const char*>> ids = {
        {"WINDOW_MAIN", "liststore1", "FIXED_MAIN", "IMAGE_LOGO", "FRAM_MAIN", "FRAM_LABEL", "SCROLLED_WINDOW",
         "TREEVIEW_DEV_INFO", "BUTTON_BOX", "BUTTON_CHANGE_USER_PASSWORD", "BUTTON_VIEW_USBKEY_INFO",
         "BUTTON_VIEW_CERTIFICATE", "BUTTON_CHANGE_LABEL", "BUTTON_SETURL"},
        {"WINDOW_MAIN", "table1", "table2", "SYS_VERSION_LABEL", "MANAGER_TOOL_VERSION_LABEL", "USBKEY_STATUS_LABEL",
         "USBKEY_MODEL_NUM_LABEL", "USBKEY_SERIAL_NUM_LABEL", "PIN_REMAINDER_LABEL", "SYS_VERSION_TEXT",
         "MANAGER_TOOL_VERSION_TEXT", "USBKEY_STATUS_TEXT", "USBKEY_MODEL_NUM_TEXT", "USBKEY_SERIAL_NUM_TEXT",
         "PIN_REMAINDER_TEXT"},
        {"WINDOW_MAIN", "BUTTON_FP1", "BUTTON_FP10", "LEFT_HAND_IMAGE", "RIGHT_HAND_IMAGE", "USER_TYPE_COMBOBX",
         "MAX_RETRY_LABEL", "REMAINDE_TIMES_LABEL", "MAX_RETRY_TEXT", "REMAINDE_TIMES_TEXT",
         "BUTTON_DEL_ALL_FINGER_PRINT", "BUTTON_VERIFY_FINGER_PRINT", "BUTTON_UNLOCK_FINGER_PRINT"},
        {"WINDOW_MAIN", "NOTE_BOOK", "TABLE_LABEL_COMMON", "TABLE_LABEL_DETAIL", "CERT_LOGO", "SUBJECT_LABEL",
         "ISSURE_LABEL", "VALIDITY_LABEL", "SUBJECT_LABEL_TEXT", "ISSURE_LABEL_TEXT", "VALIDITY_LABEL_TEXT",
         "FRAM_TREE_VIEW_LABEL", "SCROLLED_WINDOW_TABLE", "TREE_VIEW_CERT_INFO", "FRAM_TEXT_VIEW_LABEL",
         "SCROLLED_WINDOW_TEXT", "TEXT_VIEW_TEXT"},
        {"WINDOW_MAIN"},
        {"WINDOW_MAIN", "FIXED_URLSET", "CHK1_URLSET", "URL_URLSET", "CHK1_URLSET1", "IDOK_URLSET", "IDCANCEL_URLSET"},
        {"WINDOW_MAIN", "FIXED_TIPS", "IMAGE_TIPS", "LABEL_TIPS", "IDOK_TIPS"},
    };
    // A fatal check, because the loop below indexes ids by set and would run past its end if the
    // table had grown.
    ASSERT_EQ(ids.size(), static_cast<size_t>(g_GtkGladeSetNum));
    for (int set = 0; set < g_GtkGladeSetNum; ++set) {
        SCOPED_TRACE(set);
        GtkBuilder* b = gtk_builder_new();
        GError* error = nullptr;
        // A length of -1, cast to gsize, tells GtkBuilder that the text ends at its NUL.
        ASSERT_TRUE(gtk_builder_add_from_string(b, g_GtkGladeSet[set], static_cast<gsize>(-1), &error))
            << (error ? error->message : "");
        for (const char* id : ids[static_cast<size_t>(set)]) EXPECT_NE(gtk_builder_get_object(b, id), nullptr) << id;
        // GTK itself holds a reference to a toplevel window, so releasing the builder alone would
        // leave the window alive.
        gtk_widget_destroy(GTK_WIDGET(gtk_builder_get_object(b, "WINDOW_MAIN")));
        g_object_unref(b);
    }
}

TEST_F(Windows, WindowsRequestTheirSizes)
{
    // Not resizable: GTK gives each window the size its contents request.
    const int sizes[][3] = {{0, 490, 500}, {1, 560, 290}, {3, 460, 420}, {5, 350, 180}, {6, 350, 160}};
    // Each row is the description's index, then the expected width and height in pixels. The
    // indexes 2 and 4 are not measured.
    for (const auto& s : sizes) {
        SCOPED_TRACE(s[0]);
        CWindow w(s[0], nullptr);
        ASSERT_EQ(w.Create(s[0], nullptr), 1);
        GtkRequisition r;
        // The size request is worked out from the contents alone, so the window need not be shown
        // and no window manager can influence the numbers.
        gtk_widget_size_request(w.WindowWidget(), &r);
        EXPECT_EQ(r.width, s[1]);
        EXPECT_EQ(r.height, s[2]);
        gtk_widget_destroy(w.WindowWidget());
    }
}

TEST_F(Windows, CreateRefusesIndexesOutsideTheTableAndRunsOnce)
{
    CWindow w;
    // With seven descriptions the valid indexes are 0 to 6, so 7 is the first one past the end and
    // -1 the first one before the start.
    EXPECT_EQ(w.Create(7, nullptr), 0);
    EXPECT_EQ(w.Create(-1, nullptr), 0);
    EXPECT_EQ(w.GetBuilder(), nullptr) << "the builder is untouched";
    ASSERT_EQ(w.Create(6, nullptr), 1);
    GtkWidget* first = w.WindowWidget();
    EXPECT_EQ(w.Create(6, nullptr), 1);
    EXPECT_EQ(w.WindowWidget(), first) << "a second Create adds nothing";
    gtk_widget_destroy(first);
}

}  // namespace
